/*
 * Keeps one failure slot per CodecCall in a global array. codec_fault_arm and codec_fault_arm_text
 * fill the slots, and each engine call asks codec_fault_hit whether to fail. A hit spends the
 * slot's skip count first and then its times count, each with a compare-exchange so concurrent
 * callers take distinct units. DVR_CODEC_FAULT is parsed once, at the first hit. Keys and log
 * names come from kCodecCalls, indexed by the enum.
 */
#include "platform/codec/codec_fault.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/platform_log.h"

namespace {

struct FaultSlot {
  std::atomic<int> skip{0};
  // times acts as the arming switch: zero means disarmed, so codec_fault_arm zeroes it before
  // rewriting thread and skip.
  std::atomic<int> times{0};
  // Only calls from threads whose name begins with this count ("" any).
  // Written while the slot is disarmed.
  char thread[16] = {};
};

FaultSlot g_faults[static_cast<int>(CodecCall::count_)];

// DVR_CODEC_FAULT arms calls of a whole program (tests that boot it).
void arm_from_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* faults = std::getenv("DVR_CODEC_FAULT");
    if (faults != nullptr && *faults != '\0' && codec_fault_arm_text(faults) != 0)
      platform_logf("[codec] DVR_CODEC_FAULT: cannot use \"%s\" (key[@thread][:skip[:times]], key one of %s)\n",
                    faults, codec_fault_keys().c_str());
  });
}

bool from_armed_thread(const FaultSlot& f) {
  if (!f.thread[0])
    return true;
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  // This is a prefix match: an armed "enc" matches a thread named "enc0". Thread names are read
  // into 16 bytes.
  return std::strncmp(name, f.thread, std::strlen(f.thread)) == 0;
}

}  // namespace

int codec_fault_arm_text(const char* faults) {
  std::string text(faults);
  size_t pos = 0;
  // Each item is armed as soon as it parses, so items before a bad one stay armed. An empty item,
  // as from a trailing comma, has an empty key and returns -1.
  while (pos <= text.size()) {
    size_t end = text.find(',', pos);
    if (end == std::string::npos)
      end = text.size();
    const std::string item = text.substr(pos, end - pos);
    const size_t c1 = item.find(':');
    std::string key = item.substr(0, c1);
    std::string thread;
    if (const size_t at = key.find('@'); at != std::string::npos) {
      thread = key.substr(at + 1);
      key.resize(at);
      if (thread.empty() || thread.size() >= sizeof FaultSlot{}.thread)
        return -1;
    }
    int skip = 0, times = 1;
    if (c1 != std::string::npos) {
      char* rest = nullptr;
      // For example, "videnc_process@enc:2:3" gives thread "enc", skip 2 and times 3. An item
      // without a colon gets skip 0 and times 1.
      skip = int(std::strtol(item.c_str() + c1 + 1, &rest, 10));
      if (rest != nullptr && *rest == ':')
        times = int(std::strtol(rest + 1, &rest, 10));
      if (rest == nullptr || *rest != '\0' || skip < 0 || times < 0)
        return -1;
    }
    CodecCall call;
    if (!codec_call_from_key(key.c_str(), &call))
      return -1;
    codec_fault_arm(call, skip, times, thread.empty() ? nullptr : thread.c_str());
    pos = end + 1;
  }
  return 0;
}

void codec_fault_arm(CodecCall call, int skip, int times, const char* thread) {
  FaultSlot& f = g_faults[static_cast<int>(call)];
  f.times.store(0);
  std::snprintf(f.thread, sizeof f.thread, "%s", thread ? thread : "");
  f.skip.store(skip < 0 ? 0 : skip);
  f.times.store(times < 0 ? 0 : times);
}

void codec_fault_clear() {
  for (FaultSlot& f : g_faults) {
    f.times.store(0);
    f.skip.store(0);
  }
}

bool codec_fault_hit(CodecCall call) {
  arm_from_environment();
  FaultSlot& f = g_faults[static_cast<int>(call)];
  if (f.times.load() <= 0 || !from_armed_thread(f))
    return false;
  // Calls to let through first.
  int s = f.skip.load();
  // A failed exchange reloads s, so each let-through call takes exactly one unit even when calls
  // race.
  while (s > 0) {
    if (f.skip.compare_exchange_weak(s, s - 1))
      return false;
  }
  int t = f.times.load();
  while (t > 0) {
    if (f.times.compare_exchange_weak(t, t - 1)) {
      platform_logf("[codec] injected failure of %s\n", codec_call_name(call));
      return true;
    }
  }
  return false;
}

bool codec_call_from_key(const char* key, CodecCall* call) {
  for (const CodecCallRow& r : kCodecCalls)
    if (std::strcmp(key, r.key) == 0) {
      *call = r.call;
      return true;
    }
  return false;
}

std::string codec_fault_keys() {
  std::string keys;
  for (const CodecCallRow& r : kCodecCalls) {
    if (!keys.empty())
      keys += ", ";
    keys += r.key;
  }
  return keys;
}

const char* codec_call_name(CodecCall call) {
  const int i = static_cast<int>(call);
  return i >= 0 && i < static_cast<int>(CodecCall::count_) ? kCodecCalls[i].name : "?";
}
