/*
 * Answers whether the name appears, whole and exact, in the comma-separated DVR_FAIL_POINTS list,
 * which is read from the environment again on each call.
 */
#include "platform/fail_point.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

bool fail_point(const char* name) {
  const char* list = std::getenv("DVR_FAIL_POINTS");
  if (list == nullptr || name == nullptr || *name == '\0')
    return false;
  std::string_view rest(list), want(name);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    if (item == want)
      return true;
    // The last item has no comma after it, so the scan ends here.
    if (comma == std::string_view::npos)
      break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}
