/*
 * Gives each CodecCall a test gate that can hold or delay it; all gates share one mutex and one
 * condition variable. codec_gate_enter, at the start of each engine call, first blocks while its
 * gate is held without a pass, then takes any delay. Tests steer the gate with hold, pass, wait_at
 * and release. Every change notifies all waiters, so engine threads and a test blocked in wait_at
 * wake on the same condition.
 */
#include "platform/codec/codec_gate.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform_log.h"

namespace {

struct Gate {
  bool held = false;
  int passes = 0;        // calls that may still go through
  int waiting = 0;       // calls at the gate now
  uint64_t passed = 0;   // calls through since the hold began
  int delay_ms = 0;
  int delay_skip = 0;    // calls to let through undelayed first
  int delay_times = -1;  // calls to delay after them (-1 every one)
  char hold_thread[16] = {};
  char delay_thread[16] = {};
};

std::mutex g_mutex;
std::condition_variable g_cond;
Gate g_gates[static_cast<int>(CodecCall::count_)];

Gate& gate(CodecCall call) { return g_gates[static_cast<int>(call)]; }

void set_prefix(char (&to)[16], const char* thread) { std::snprintf(to, sizeof to, "%s", thread ? thread : ""); }

bool from_thread(const char* prefix) {
  if (!prefix[0])
    return true;
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// DVR_CODEC_DELAY, read at the first call that comes to a gate.
void delay_from_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* text = std::getenv("DVR_CODEC_DELAY");
    if (text != nullptr && *text != '\0' && codec_gate_delay_text(text) != 0)
      platform_logf("[codec] DVR_CODEC_DELAY: cannot use \"%s\"\n", text);
  });
}

}  // namespace

void codec_gate_hold(CodecCall call, const char* thread) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Gate& g = gate(call);
  g.held = true;
  // A new hold forgets earlier passes and restarts the passed count. waiting is left alone because
  // it counts threads actually blocked.
  g.passes = 0;
  g.passed = 0;
  set_prefix(g.hold_thread, thread);
}

void codec_gate_pass(CodecCall call, int calls) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Zero or a negative count adds nothing. Passes accumulate, so two calls with 1 let two calls
    // through.
    gate(call).passes += calls > 0 ? calls : 0;
  }
  g_cond.notify_all();
}

bool codec_gate_wait_at(CodecCall call, uint64_t passed, int ms) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    const Gate& g = gate(call);
    // This becomes true once at least `passed` calls went through and another is blocked with no
    // pass left. For example, after a hold, wait_at(call, 2, ms) returns true when two calls
    // passed and a third waits.
    return g.passed >= passed && g.waiting > 0 && g.passes == 0;
  });
}

uint64_t codec_gate_passed(CodecCall call) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return gate(call).passed;
}

void codec_gate_release(CodecCall call) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    gate(call).held = false;
  }
  g_cond.notify_all();
}

void codec_gate_delay(CodecCall call, int ms, const char* thread, int skip, int times) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Gate& g = gate(call);
  g.delay_ms = ms > 0 ? ms : 0;
  g.delay_skip = skip > 0 ? skip : 0;
  // times is kept as given: -1 delays every call, 0 stops delaying, and a positive value counts
  // down in codec_gate_enter.
  g.delay_times = times;
  set_prefix(g.delay_thread, thread);
}

int codec_gate_delay_text(const char* text) {
  struct Item {
    CodecCall call;
    std::string thread;
    int ms, skip, times;
  };
  std::string rest(text);
  Item parsed[static_cast<int>(CodecCall::count_)];
  int n = 0;
  size_t pos = 0;
  // Every item is parsed into `parsed` before any is applied, so a bad item leaves all delays
  // unchanged. More items than there are calls are refused.
  while (pos <= rest.size()) {
    size_t end = rest.find(',', pos);
    if (end == std::string::npos)
      end = rest.size();
    const std::string item = rest.substr(pos, end - pos);
    const size_t colon = item.find(':');
    if (colon == std::string::npos || n >= static_cast<int>(CodecCall::count_))
      return -1;
    std::string key = item.substr(0, colon);
    std::string thread;
    if (const size_t at = key.find('@'); at != std::string::npos) {
      thread = key.substr(at + 1);
      key.resize(at);
      if (thread.empty() || thread.size() >= sizeof Gate{}.delay_thread)
        return -1;
    }
    // ms, then optionally skip and times.
    long numbers[3] = {0, 0, 1};
    int count = 0;
    const char* p = item.c_str() + colon;
    // Each number must be 0..100000, and ms at most 60000. "videnc_process@enc:50" delays every
    // call from "enc…" threads by 50 ms, "videnc_process:50:3" delays one call after three, and
    // "videnc_process:50:3:2" delays two after three.
    while (*p == ':' && count < 3) {
      char* tail = nullptr;
      numbers[count] = std::strtol(p + 1, &tail, 10);
      if (tail == p + 1 || numbers[count] < 0 || numbers[count] > 100000)
        return -1;
      count++;
      p = tail;
    }
    if (*p != '\0' || numbers[0] > 60000 || !codec_call_from_key(key.c_str(), &parsed[n].call))
      return -1;
    parsed[n].thread = thread;
    parsed[n].ms = int(numbers[0]);
    parsed[n].skip = int(numbers[1]);
    // With only ms, times is -1 (every call). Once a skip is given, it takes numbers[2], which
    // defaults to 1.
    parsed[n].times = count >= 2 ? int(numbers[2]) : -1;
    n++;
    pos = end + 1;
  }
  for (int i = 0; i < n; i++)
    codec_gate_delay(parsed[i].call, parsed[i].ms, parsed[i].thread.empty() ? nullptr : parsed[i].thread.c_str(),
                     parsed[i].skip, parsed[i].times);
  return 0;
}

void codec_gate_enter(CodecCall call) {
  delay_from_environment();
  int delay_ms = 0;
  bool counted = false;  // one of a counted number of delays: said in the log when over
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    Gate& g = gate(call);
    // waiting is raised and announced before blocking so that wait_at can see a call standing at
    // the gate.
    if (g.held && from_thread(g.hold_thread)) {
      g.waiting++;
      g_cond.notify_all();
      g_cond.wait(lock, [&] { return !g.held || g.passes > 0; });
      g.waiting--;
      // A pass is spent only while the gate is still held. Calls freed by release take none, but
      // they still count in passed.
      if (g.held)
        g.passes--;
      g.passed++;
      g_cond.notify_all();
    }
    if (g.delay_ms > 0 && g.delay_times != 0 && from_thread(g.delay_thread)) {
      if (g.delay_skip > 0) {
        g.delay_skip--;
      } else {
        delay_ms = g.delay_ms;
        counted = g.delay_times > 0;
        if (counted)
          g.delay_times--;
      }
    }
  }
  // The sleep happens after the lock is released, so other gates and the test keep running during
  // the delay.
  if (delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  if (counted) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    platform_logf("[codec] %s: a call delayed %d ms\n", name, delay_ms);
  }
}
