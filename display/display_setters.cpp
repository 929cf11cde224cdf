/*
 * Changes the display thread's environment words (mode, standard, output) from the stored
 * settings, the menus' text values and the power code, then wakes the display thread so it picks
 * the change up. The text parsers accept a decimal number only. A non-zero value stores the mode
 * both in the environment and in the parameter block. Zero falls back to Idle only where that mode
 * is still the current one, so a mode that another caller chose in the meantime stays. Idle also
 * clears the playback's pass-through word when a playback environment exists.
 */
#include "display/display_setters.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "capture/sound_env.h"
#include "core/log.h"
#include "core/param_store.h"
#include "core/soc.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "display/display_wakeup.h"

namespace {

bool parse_number(std::string_view text, long* out) {
  if (text.empty() || text.size() > 11)
    return false;
  // The view need not end in a null character, so strtol reads a terminated copy.
  std::string s(text);
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  // Any character left after the number fails the parse, e.g. "12x" stops at 'x'.
  if (*end != '\0')
    return false;
  *out = v;
  return true;
}

void set_passthru_word(int32_t value) {
  if (PlaybackEnv* pb = getDisplayEnv()->playback)
    pb->passthru.store(value);
}

const char* set_output_mode(std::string_view text, int32_t mode, const char* name) {
  long v = 0;
  if (!parse_number(text, &v))
    return "Invalid value";
  DisplayEnv* d = getDisplayEnv();
  ParamBlock* p = get_params();
  if (v != 0) {
    d->mode.store(mode);
    if (p)
      param_store(p->display_mode, static_cast<uint8_t>(mode));
  } else {
    // Compare-exchange from this mode only: "0" for Passthru while Colorbars is shown leaves
    // Colorbars.
    int32_t cur = mode;
    d->mode.compare_exchange_strong(cur, kDisplayIdle);
    // The display thread and boot touch it too.
    if (p && mode >= 0 && mode <= UINT8_MAX) {
      uint8_t was = static_cast<uint8_t>(mode);
      std::atomic_ref<uint8_t>(p->display_mode).compare_exchange_strong(was, 0);
    }
  }
  log_printf("%s: displayEnv.mode=%d\n", name, d->mode.load());
  displayWakeup();
  return nullptr;
}

}  // namespace

void updateDisplayFromParams() {
  DisplayEnv* d = getDisplayEnv();
  if (const ParamBlock* p = get_params()) {
    d->standard.store(p->display_standard);
    d->mode.store(param_load(p->display_mode));
    d->output.store(p->display_output);
  }
  displayWakeup();
  log_printf("%s: std=%d mode=%d output=%d\n", "updateDisplayFromParams", d->standard.load(), d->mode.load(),
             d->output.load());
}

void setDisplayPassthru() {
  getDisplayEnv()->mode.store(kDisplayPassthru);
  if (const ParamBlock* p = get_params())
    set_passthru_word(p->dvr_audio_passthru);
  displayWakeup();
}

void setDisplayStd(int std) {
  getDisplayEnv()->standard.store(std);
  log_printf("set display std %d\n", std);
  displayWakeup();
}

void set_display_power(int on) {
  soc_display_power(on);
  // Switching on reloads the settings' mode; switching off stores Power Off.
  if (on)
    updateDisplayFromParams();
  else
    setDisplayPowerOff();
}

void setDisplayPowerOff() {
  DisplayEnv* d = getDisplayEnv();
  d->mode.store(kDisplayPowerOff);
  log_printf("%s: displayEnv.mode=%d\n", "setDisplayPowerOff", d->mode.load());
  displayWakeup();
}

void setDisplayIdle() {
  DisplayEnv* d = getDisplayEnv();
  d->mode.store(kDisplayIdle);
  log_printf("%s: displayEnv.mode=%d\n", "setDisplayIdle", d->mode.load());
  set_passthru_word(0);
  displayWakeup();
}

int getDisplayMode() { return getDisplayEnv()->mode.load(); }

const char* setOutputPassthru(std::string_view text) { return set_output_mode(text, kDisplayPassthru, "setOutputPassthru"); }
const char* setOutputColorbars(std::string_view text) {
  return set_output_mode(text, kDisplayColorbars, "setOutputColorbars");
}
