/*
 * Opens libavutil and then libavcodec by the major versions the program was built against, fills
 * the shared call table g_lib with every libav call the codecs use, and sends libav's error log to
 * the platform log. av_lib_load does this once per process under std::call_once and gives every
 * caller the stored result. av() hands out the table, whose calls can be used only after
 * av_lib_load has returned true.
 */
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

// Only errors and worse reach the log, since libav's levels grow less severe as their numbers
// grow. Text past 255 characters is cut off.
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
  // libavcodec is opened only once libavutil is, and the log names whichever one failed.
  void* codec = util ? dlopen(kAvcodecName, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (codec == nullptr) {
    platform_logf("[codec] cannot load %s: %s\n", util ? kAvcodecName : kAvutilName, dlerror());
    return false;
  }
  // Each call by its name, in the library that defines it.
#define AV_FIND(lib, fn) find(lib, #fn, g_lib.fn)
  // && stops at the first missing call, so only that one is logged and the later pointers stay
  // null.
  const bool ok = AV_FIND(codec, avcodec_find_decoder) && AV_FIND(codec, avcodec_find_encoder) &&
                  AV_FIND(codec, avcodec_alloc_context3) && AV_FIND(codec, avcodec_open2) &&
                  AV_FIND(codec, avcodec_free_context) && AV_FIND(codec, avcodec_flush_buffers) &&
                  AV_FIND(codec, avcodec_send_packet) && AV_FIND(codec, avcodec_receive_frame) &&
                  AV_FIND(codec, avcodec_send_frame) && AV_FIND(codec, avcodec_receive_packet) &&
                  AV_FIND(codec, av_packet_alloc) && AV_FIND(codec, av_packet_free) &&
                  AV_FIND(codec, av_packet_unref) && AV_FIND(codec, av_new_packet) &&
                  AV_FIND(util, av_frame_alloc) && AV_FIND(util, av_frame_free) && AV_FIND(util, av_frame_unref) &&
                  AV_FIND(util, av_frame_get_buffer) && AV_FIND(util, av_frame_make_writable) &&
                  AV_FIND(util, av_mallocz) && AV_FIND(util, av_channel_layout_default) &&
                  AV_FIND(util, av_channel_layout_copy) && AV_FIND(util, av_log_set_callback);
#undef AV_FIND
  if (ok)
    g_lib.av_log_set_callback(av_log_to_log);
  return ok;
}

}  // namespace

bool av_lib_load() {
  static std::once_flag once;
  // A failed load is not retried; every later call returns the same false.
  std::call_once(once, [] { g_loaded = load(); });
  return g_loaded;
}

const AvLib& av() { return g_lib; }
