#include "platform/codec/codec_fault.h"

#include <atomic>

#include "core/log.h"

namespace {

struct FaultSlot {
  std::atomic<int> skip{0};
  std::atomic<int> times{0};
};

FaultSlot g_faults[static_cast<int>(CodecCall::count_)];

}  // namespace

void codec_fault_arm(CodecCall call, int skip, int times) {
  FaultSlot& f = g_faults[static_cast<int>(call)];
  f.times.store(0);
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
  FaultSlot& f = g_faults[static_cast<int>(call)];
  if (f.times.load() <= 0)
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
      log_printf("[codec] injected failure of %s\n", codec_call_name(call));
      return true;
    }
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
  case CodecCall::count_: break;
  }
  return "?";
}
