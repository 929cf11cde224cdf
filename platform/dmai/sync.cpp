// Rendezvous and pause gates.
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/dmai/dmai.h"

const Rendezvous_Attrs Rendezvous_Attrs_DEFAULT{};
const Pause_Attrs Pause_Attrs_DEFAULT{};

// met counts arrivals in the current round. Waiters remember round and leave when it changes,
// which a spurious wakeup cannot cause.
struct Rendezvous_Object {
  std::mutex lock;
  std::condition_variable cond;
  int32_t count = 0;
  int32_t met = 0;
  uint64_t round = 0;  // completed meetings
  bool forced = false;
};

struct Pause_Object {
  std::mutex lock;
  std::condition_variable cond;
  bool on = false;
};

Rendezvous_Handle Rendezvous_create(int32_t count, const Rendezvous_Attrs* attrs) {
  if (count <= 0)
    return nullptr;
  auto* r = new (std::nothrow) Rendezvous_Object;
  if (r)
    r->count = count;
  return r;
}

int Rendezvous_delete(Rendezvous_Handle r) {
  delete r;
  return Dmai_EOK;
}

void Rendezvous_meet(Rendezvous_Handle r) {
  std::unique_lock<std::mutex> lock(r->lock);
  if (r->forced)
    return;
  // The last arrival does not wait. With count 3, the third arrival sets met to 0, advances round
  // and releases the two waiters.
  if (++r->met >= r->count) {
    r->met = 0;
    r->round++;
    r->cond.notify_all();
    return;
  }
  const uint64_t round = r->round;
  // The wait is on round, not met, because met drops to 0 at once and new arrivals may raise it
  // again before the waiters run.
  r->cond.wait(lock, [&] { return r->forced || r->round != round; });
}

void Rendezvous_force(Rendezvous_Handle r) {
  std::lock_guard<std::mutex> lock(r->lock);
  r->forced = true;
  // Waiters leave through the forced flag. met is cleared so that counting starts again from 0
  // after Rendezvous_reset.
  r->met = 0;
  r->cond.notify_all();
}

void Rendezvous_reset(Rendezvous_Handle r) {
  std::lock_guard<std::mutex> lock(r->lock);
  r->forced = false;
  r->met = 0;
}

void Rendezvous_setCount(Rendezvous_Handle r, int32_t count) {
  std::lock_guard<std::mutex> lock(r->lock);
  // A count of 0 or less becomes 1. If parties are waiting and the new count is already reached,
  // the round ends here: with 3 waiting, Rendezvous_setCount(3) releases them.
  r->count = count > 0 ? count : 1;
  if (r->met > 0 && r->met >= r->count) {
    r->met = 0;
    r->round++;
    r->cond.notify_all();
  }
}

Pause_Handle Pause_create(const Pause_Attrs* attrs) { return new (std::nothrow) Pause_Object; }

int Pause_delete(Pause_Handle p) {
  delete p;
  return Dmai_EOK;
}

void Pause_test(Pause_Handle p) {
  std::unique_lock<std::mutex> lock(p->lock);
  // Returns at once when the gate is off. The condition is checked again on each wakeup, so a
  // spurious wakeup keeps the thread waiting.
  p->cond.wait(lock, [&] { return !p->on; });
}

void Pause_on(Pause_Handle p) {
  std::lock_guard<std::mutex> lock(p->lock);
  // No notify is needed, since waiters only wait for the gate to go off.
  p->on = true;
}

void Pause_off(Pause_Handle p) {
  std::lock_guard<std::mutex> lock(p->lock);
  p->on = false;
  p->cond.notify_all();
}
