// The verdict on a record or snapshot key, handed from the overlay thread to
// the thread that posted the key.
#include "ui/ui_verdict.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

struct VerdictSlot {
  std::mutex lock;
  std::condition_variable cond;
  int verdict = kUiVerdictNone;
};

VerdictSlot& slot() {
  static VerdictSlot* s = new VerdictSlot;  // never destroyed: the overlay thread may publish at exit
  return *s;
}

}  // namespace

void ui_verdict_arm() {
  std::lock_guard<std::mutex> g(slot().lock);
  slot().verdict = kUiVerdictNone;
}

void ui_verdict_publish(bool started) {
  VerdictSlot& s = slot();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.verdict = started ? kUiVerdictStarted : kUiVerdictRefused;
  }
  s.cond.notify_all();
}

int ui_verdict_wait(int ms) {
  VerdictSlot& s = slot();
  std::unique_lock<std::mutex> lk(s.lock);
  s.cond.wait_for(lk, std::chrono::milliseconds(ms), [&s] { return s.verdict != kUiVerdictNone; });
  return s.verdict;
}
