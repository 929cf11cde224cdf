#include "display/display_setters.h"

#include <atomic>
#include <cstdlib>
#include <cstdint>
#include <string>

#include "core/log.h"
#include "core/param_store.h"

namespace {

struct DisplaySetterState {
  std::atomic<int> mode{1};
  std::atomic<int> last_std{-1};
};
DisplaySetterState g_disp;

bool parse_number(std::string_view text, long* out) {
  if (text.empty() || text.size() > 11)
    return false;
  std::string s(text);
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (*end != '\0')
    return false;
  *out = v;
  return true;
}

const char* set_output_mode(std::string_view text, int mode, const char* name) {
  long v = 0;
  if (!parse_number(text, &v))
    return "Invalid value";
  ParamBlock* p = get_params();
  if (v != 0) {
    g_disp.mode = mode;
    if (p)
      p->display_mode = static_cast<uint8_t>(mode);
  } else {
    int cur = mode;
    g_disp.mode.compare_exchange_strong(cur, 0);
    if (p && p->display_mode == mode)
      p->display_mode = 0;
  }
  log_printf("%s: displayEnv.mode=%d\n", name, g_disp.mode.load());
  return nullptr;
}

}  // namespace

// Placeholder until the display thread exists: the standard is only remembered.
void setDisplayStd(int std) {
  g_disp.last_std = std;
  log_printf("set display std %d\n", std);
}

// Placeholder until the display thread exists: the mode kept here.
int getDisplayMode() { return g_disp.mode.load(); }

// Placeholders until the display thread exists: they keep the mode here.
const char* setOutputPassthru(std::string_view text) { return set_output_mode(text, 1, "setOutputPassthru"); }
const char* setOutputColorbars(std::string_view text) { return set_output_mode(text, 2, "setOutputColorbars"); }

int display_last_std() { return g_disp.last_std.load(); }
