/*
 * Installs, once per process, a libav log callback: messages at error level or worse are formatted
 * into a 256-byte buffer (longer text is cut) and written to the platform log.
 */
#include "platform/codec/av_log_route.h"

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/platform_log.h"

namespace {

void av_log_to_log(void* avcl, int level, const char* fmt, va_list args) {
  (void)avcl;
  // Lower libav levels are more severe, so anything above AV_LOG_ERROR is dropped.
  if (level > AV_LOG_ERROR)
    return;
  char text[256];
  std::vsnprintf(text, sizeof text, fmt, args);
  platform_logf("[libav] %s", text);
}

}  // namespace

void av_log_route() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(av_log_to_log); });
}
