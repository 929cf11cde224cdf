// Failure injection for the codec engine: a test arms a call with the number
// of successful calls to let through first and the number of calls to fail.
// The armed call then fails as the real codec would (a null handle, status
// XDM_EFAIL with an extended error), and logs that the failure was injected.
//
// Every call that can fail is one row of kCodecCalls: its key (how a test
// names it in text), and the name its log line gives. Parsing, the error
// text of a bad key and the README's list all come from that table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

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

struct CodecCallRow {
  CodecCall call;
  const char* key;   // in DVR_CODEC_FAULT and codec_fault_arm_text
  const char* name;  // in the injected failure's log line
};

// One row per call, in the order of CodecCall.
inline constexpr CodecCallRow kCodecCalls[] = {
    {CodecCall::engine_open, "engine_open", "Engine_open"},
    {CodecCall::videnc_create, "videnc_create", "VIDENC1_create"},
    {CodecCall::videnc_setparams, "videnc_setparams", "VIDENC1_control(XDM_SETPARAMS)"},
    {CodecCall::videnc_getbufinfo, "videnc_getbufinfo", "VIDENC1_control(XDM_GETBUFINFO)"},
    {CodecCall::videnc_reset, "videnc_reset", "VIDENC1_control(XDM_RESET)"},
    {CodecCall::videnc_process, "videnc_process", "VIDENC1_process"},
    {CodecCall::imgenc_create, "imgenc_create", "IMGENC1_create"},
    {CodecCall::imgenc_setparams, "imgenc_setparams", "IMGENC1_control(XDM_SETPARAMS)"},
    {CodecCall::imgenc_getbufinfo, "imgenc_getbufinfo", "IMGENC1_control(XDM_GETBUFINFO)"},
    {CodecCall::imgenc_reset, "imgenc_reset", "IMGENC1_control(XDM_RESET)"},
    {CodecCall::imgenc_process, "imgenc_process", "IMGENC1_process"},
    {CodecCall::viddec_create, "viddec_create", "VIDDEC2_create"},
    {CodecCall::viddec_process, "viddec_process", "VIDDEC2_process"},
    {CodecCall::imgdec_create, "imgdec_create", "IMGDEC1_create"},
    {CodecCall::imgdec_process, "imgdec_process", "IMGDEC1_process"},
    {CodecCall::aenc_create, "aenc_create", "Aenc1_create"},
    {CodecCall::aenc_process, "aenc_process", "Aenc1_process"},
    {CodecCall::aenc_control, "aenc_control", "Aenc1_control(XDM_SETPARAMS)"},
    {CodecCall::adec_create, "adec_create", "Adec1_create"},
    {CodecCall::adec_process, "adec_process", "Adec1_process"},
};

namespace codec_fault_detail {
consteval bool rows_follow_the_calls() {
  for (size_t i = 0; i < std::size(kCodecCalls); ++i)
    if (kCodecCalls[i].call != static_cast<CodecCall>(i))
      return false;
  return std::size(kCodecCalls) == static_cast<size_t>(CodecCall::count_);
}
}  // namespace codec_fault_detail
static_assert(codec_fault_detail::rows_follow_the_calls(), "every CodecCall has its row, in order");

// Lets `skip` calls pass, then fails the next `times` calls; with a thread
// name, only calls from threads whose name begins with it count.
void codec_fault_arm(CodecCall call, int skip = 0, int times = 1, const char* thread = nullptr);
// Arms calls from text: "key[@thread][:skip[:times]]" items separated by
// commas, key one of kCodecCalls' keys. 0, or -1 (from the first item that
// is not understood). The environment variable DVR_CODEC_FAULT is read this
// way at the first codec call; a text it cannot use is logged with the keys.
int codec_fault_arm_text(const char* faults);
// The keys of every call, separated by ", " (for usage and error texts).
std::string codec_fault_keys();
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
