// Failure injection for the codec engine: a test arms a call with the number
// of successful calls to let through first and the number of calls to fail.
// The armed call then fails as the real codec would (a null handle, status
// XDM_EFAIL with an extended error), and logs that the failure was injected.
#pragma once

#include <cstdint>

enum class CodecCall : int {
  engine_open,
  videnc_create,
  videnc_setparams,
  videnc_getbufinfo,
  videnc_reset,
  videnc_process,
  imgenc_create,
  imgenc_setparams,
  imgenc_getbufinfo,
  imgenc_reset,
  imgenc_process,
  viddec_create,
  viddec_process,
  imgdec_create,
  imgdec_process,
  aenc_create,
  aenc_process,
  aenc_control,
  adec_create,
  adec_process,
  count_,
};

// Lets `skip` calls pass, then fails the next `times` calls; with a thread
// name, only calls from threads whose name begins with it count.
void codec_fault_arm(CodecCall call, int skip = 0, int times = 1, const char* thread = nullptr);
// Arms calls from text: "key[@thread][:skip[:times]]" items separated by commas, key
// one of engine_open, videnc_create, videnc_setparams, videnc_getbufinfo,
// videnc_reset, videnc_process, imgenc_create, imgenc_setparams,
// imgenc_getbufinfo, imgenc_reset, imgenc_process, aenc_create,
// aenc_process, aenc_control, adec_create, adec_process. 0, or -1 (from the
// first item that is not understood). The environment variable
// DVR_CODEC_FAULT is read this way at the first codec call.
int codec_fault_arm_text(const char* faults);
// Disarms every call.
void codec_fault_clear();
// Inside the engine: whether this call fails (consumes one armed failure).
bool codec_fault_hit(CodecCall call);
// The call a key of DVR_CODEC_FAULT names ("videnc_process"); false for none.
bool codec_call_from_key(const char* key, CodecCall* call);
// Name of a call for log lines.
const char* codec_call_name(CodecCall call);

// The extended error an injected failure reports.
constexpr uint32_t CODEC_ERR_INJECTED = 0x80FE;
