#include "platform/codec/av_lib.h"

#include <dlfcn.h>

extern "C" {
#include <libavcodec/version_major.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/version.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/platform_log.h"

namespace {

// The major versions the program was built against: their ABI.
constexpr const char* kAvcodecName = "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kAvutilName = "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

AvLib g_lib;
bool g_loaded = false;

void av_log_to_log(void* avcl, int level, const char* fmt, va_list args) {
  (void)avcl;
  if (level > AV_LOG_ERROR)
    return;
  char text[256];
  std::vsnprintf(text, sizeof text, fmt, args);
  platform_logf("[libav] %s", text);
}

// Looks each call up in the library that defines it; false when one is missing.
template <typename Fn>
bool find(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(lib, name));
  if (fn == nullptr)
    platform_logf("[codec] libav has no %s\n", name);
  return fn != nullptr;
}

bool load() {
  // Never closed: the codecs' contexts live as long as the process may use them.
  void* util = dlopen(kAvutilName, RTLD_NOW | RTLD_LOCAL);
  void* codec = util ? dlopen(kAvcodecName, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (codec == nullptr) {
    platform_logf("[codec] cannot load %s: %s\n", util ? kAvcodecName : kAvutilName, dlerror());
    return false;
  }
  AvLib& l = g_lib;
  const bool ok = find(codec, "avcodec_find_decoder", l.avcodec_find_decoder) &&
                  find(codec, "avcodec_find_encoder", l.avcodec_find_encoder) &&
                  find(codec, "avcodec_alloc_context3", l.avcodec_alloc_context3) &&
                  find(codec, "avcodec_open2", l.avcodec_open2) &&
                  find(codec, "avcodec_free_context", l.avcodec_free_context) &&
                  find(codec, "avcodec_flush_buffers", l.avcodec_flush_buffers) &&
                  find(codec, "avcodec_send_packet", l.avcodec_send_packet) &&
                  find(codec, "avcodec_receive_frame", l.avcodec_receive_frame) &&
                  find(codec, "avcodec_send_frame", l.avcodec_send_frame) &&
                  find(codec, "avcodec_receive_packet", l.avcodec_receive_packet) &&
                  find(codec, "av_packet_alloc", l.av_packet_alloc) &&
                  find(codec, "av_packet_free", l.av_packet_free) &&
                  find(codec, "av_packet_unref", l.av_packet_unref) &&
                  find(codec, "av_new_packet", l.av_new_packet) &&
                  find(util, "av_frame_alloc", l.av_frame_alloc) &&
                  find(util, "av_frame_free", l.av_frame_free) &&
                  find(util, "av_frame_unref", l.av_frame_unref) &&
                  find(util, "av_frame_get_buffer", l.av_frame_get_buffer) &&
                  find(util, "av_frame_make_writable", l.av_frame_make_writable) &&
                  find(util, "av_mallocz", l.av_mallocz) &&
                  find(util, "av_channel_layout_default", l.av_channel_layout_default) &&
                  find(util, "av_channel_layout_copy", l.av_channel_layout_copy) &&
                  find(util, "av_log_set_callback", l.av_log_set_callback);
  if (ok)
    l.av_log_set_callback(av_log_to_log);
  return ok;
}

}  // namespace

bool av_lib_load() {
  static std::once_flag once;
  std::call_once(once, [] { g_loaded = load(); });
  return g_loaded;
}

const AvLib& av() { return g_lib; }
