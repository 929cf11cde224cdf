/*
 * Formats one line and passes it to the atomically stored sink, or to standard error while no sink
 * is installed.
 */
#include "platform/platform_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<PlatformLogSink> g_sink{nullptr};

}  // namespace

void platform_log_set_sink(PlatformLogSink sink) { g_sink.store(sink); }

void platform_logf(const char* fmt, ...) {
  // vsnprintf cuts a longer line to 255 characters, which drops its newline.
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (PlatformLogSink sink = g_sink.load())
    sink(line);
  else
    std::fputs(line, stderr);
}
