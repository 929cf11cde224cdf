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
  std::atomic<int> times{0};
  // Only calls from threads whose name begins with this count ("" any).
  // Written while the slot is disarmed.
  char thread[16] = {};
};

FaultSlot g_faults[static_cast<int>(CodecCall::count_)];

struct CallName {
  const char* key;
  CodecCall call;
};
constexpr CallName kCallKeys[] = {
    {"engine_open", CodecCall::engine_open},
    {"videnc_create", CodecCall::videnc_create},
    {"videnc_setparams", CodecCall::videnc_setparams},
    {"videnc_getbufinfo", CodecCall::videnc_getbufinfo},
    {"videnc_reset", CodecCall::videnc_reset},
    {"videnc_process", CodecCall::videnc_process},
    {"imgenc_create", CodecCall::imgenc_create},
    {"imgenc_setparams", CodecCall::imgenc_setparams},
    {"imgenc_getbufinfo", CodecCall::imgenc_getbufinfo},
    {"imgenc_reset", CodecCall::imgenc_reset},
    {"imgenc_process", CodecCall::imgenc_process},
    {"aenc_create", CodecCall::aenc_create},
    {"aenc_process", CodecCall::aenc_process},
    {"aenc_control", CodecCall::aenc_control},
    {"adec_create", CodecCall::adec_create},
    {"adec_process", CodecCall::adec_process},
};

// DVR_CODEC_FAULT arms calls of a whole program (tests that boot it).
void arm_from_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* faults = std::getenv("DVR_CODEC_FAULT");
    if (faults != nullptr && *faults != '\0' && codec_fault_arm_text(faults) != 0)
      platform_logf("[codec] DVR_CODEC_FAULT: cannot use \"%s\"\n", faults);
  });
}

bool from_armed_thread(const FaultSlot& f) {
  if (!f.thread[0])
    return true;
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::strncmp(name, f.thread, std::strlen(f.thread)) == 0;
}

}  // namespace

int codec_fault_arm_text(const char* faults) {
  std::string text(faults);
  size_t pos = 0;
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
  for (const CallName& n : kCallKeys)
    if (std::strcmp(key, n.key) == 0) {
      *call = n.call;
      return true;
    }
  return false;
}

const char* codec_call_name(CodecCall call) {
  switch (call) {
  case CodecCall::engine_open: return "Engine_open";
  case CodecCall::videnc_create: return "VIDENC1_create";
  case CodecCall::videnc_setparams: return "VIDENC1_control(XDM_SETPARAMS)";
  case CodecCall::videnc_getbufinfo: return "VIDENC1_control(XDM_GETBUFINFO)";
  case CodecCall::videnc_reset: return "VIDENC1_control(XDM_RESET)";
  case CodecCall::videnc_process: return "VIDENC1_process";
  case CodecCall::imgenc_create: return "IMGENC1_create";
  case CodecCall::imgenc_setparams: return "IMGENC1_control(XDM_SETPARAMS)";
  case CodecCall::imgenc_getbufinfo: return "IMGENC1_control(XDM_GETBUFINFO)";
  case CodecCall::imgenc_reset: return "IMGENC1_control(XDM_RESET)";
  case CodecCall::imgenc_process: return "IMGENC1_process";
  case CodecCall::viddec_create: return "VIDDEC2_create";
  case CodecCall::viddec_process: return "VIDDEC2_process";
  case CodecCall::imgdec_create: return "IMGDEC1_create";
  case CodecCall::imgdec_process: return "IMGDEC1_process";
  case CodecCall::aenc_create: return "Aenc1_create";
  case CodecCall::aenc_process: return "Aenc1_process";
  case CodecCall::aenc_control: return "Aenc1_control(XDM_SETPARAMS)";
  case CodecCall::adec_create: return "Adec1_create";
  case CodecCall::adec_process: return "Adec1_process";
  case CodecCall::count_: break;
  }
  return "?";
}
