#include "platform/platform_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<PlatformLogger> g_logger{nullptr};

}  // namespace

void platform_set_logger(PlatformLogger logger) { g_logger.store(logger, std::memory_order_release); }

void pf_log(const char* fmt, ...) {
  // The program's log keeps 254 characters of a line.
  char line[255];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (PlatformLogger logger = g_logger.load(std::memory_order_acquire))
    logger(line);
  else
    std::fputs(line, stderr);
}
