// Processor load of the program: its CPU time over the elapsed monotonic time
// since the previous reading.
#include <ctime>
#include <mutex>
#include <new>

#include "platform/dmai/dmai.h"

const Cpu_Attrs Cpu_Attrs_DEFAULT{};

// The readings taken at the previous call. The lock makes reading and replacing both of them one
// step, so concurrent callers each measure their own interval.
struct Cpu_Object {
  std::mutex lock;
  int64_t last_cpu_ns = 0;
  int64_t last_mono_ns = 0;
};

namespace {

int64_t now_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

Cpu_Handle Cpu_create(const Cpu_Attrs* attrs) {
  auto* c = new (std::nothrow) Cpu_Object;
  if (c) {
    c->last_cpu_ns = now_ns(CLOCK_PROCESS_CPUTIME_ID);
    c->last_mono_ns = now_ns(CLOCK_MONOTONIC);
  }
  return c;
}

int Cpu_delete(Cpu_Handle c) {
  delete c;
  return Dmai_EOK;
}

int Cpu_getLoad(Cpu_Handle c, int32_t* load) {
  if (!c || !load)
    return Dmai_EINVAL;
  std::lock_guard<std::mutex> lock(c->lock);
  int64_t cpu = now_ns(CLOCK_PROCESS_CPUTIME_ID), mono = now_ns(CLOCK_MONOTONIC);
  int64_t dcpu = cpu - c->last_cpu_ns, dmono = mono - c->last_mono_ns;
  c->last_cpu_ns = cpu;
  c->last_mono_ns = mono;
  // For example, 30 ms of CPU over 60 ms gives 50. Process CPU time adds up all threads, so two
  // busy threads can give more than 100, which is clamped. Two calls in the same nanosecond give
  // 0.
  int64_t pct = dmono > 0 ? dcpu * 100 / dmono : 0;
  *load = int32_t(pct < 0 ? 0 : pct > 100 ? 100 : pct);
  return Dmai_EOK;
}
