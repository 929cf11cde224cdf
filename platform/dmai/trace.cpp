// The framework's trace settings from the environment.
#include <cstdlib>
#include <mutex>

#include "platform/dmai/dmai.h"

int32_t Dmai_traceMask() {
  static int32_t mask = 0;
  static std::once_flag once;
  std::call_once(once, [] {
    const char* text = std::getenv("DMAI_DEBUG");
    mask = text ? int32_t(std::strtol(text, nullptr, 0)) : 0;
  });
  return mask;
}
