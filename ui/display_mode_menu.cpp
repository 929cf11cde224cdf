// The display output mode menu: a forced output standard (the HD rows hidden
// until revealed) that the user must confirm within 14 seconds, else the old
// standard comes back.
#include <cstddef>
#include <cstdio>
#include <iterator>

#include "core/log.h"
#include "core/message_ids.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "display/display_wakeup.h"
#include "ui/menu.h"
#include "ui/osd_planes.h"
#include "ui/setup_internal.h"
#include "ui/ui_actions.h"
#include "ui/ui_core.h"
#include "ui/ui_keys.h"
#include "ui/ui_params.h"
#include "ui/ui_state.h"

namespace {

constexpr int kConfirmSeconds = 14;
constexpr uint8_t kOutputComposite = 0;
constexpr uint8_t kOutputDigital = 2;

// What a row of the menu sets.
struct OutputMode {
  const char* row;
  uint8_t standard;
  uint16_t width;  // channel 0's size (0: follows the input)
  uint16_t height;
  uint8_t output;
};

constexpr OutputMode kModes[] = {
    {"~Auto", 0, 0, 0, kOutputDigital},          {"~1080p60", 18, 0, 0, kOutputDigital},
    {"~1080p30", 14, 1920, 1080, kOutputDigital}, {"~1080p25", 15, 1920, 1080, kOutputDigital},
    {"~720p60", 9, 1280, 720, kOutputDigital},    {"~720p50", 10, 1280, 720, kOutputDigital},
    {"~576p50", 8, 720, 576, kOutputDigital},     {"~480p60", 7, 720, 480, kOutputDigital},
    {"NTSC-CVideo", 5, 720, 480, kOutputComposite}, {"PAL-CVideo", 6, 720, 576, kOutputComposite},
};

// The settings a mode change touches, to put them back.
struct OutputSettings {
  uint8_t standard;
  uint8_t output;
  uint16_t width;
  uint16_t height;
};

OutputSettings current_settings() {
  const ParamBlock& p = ui_params();
  return {p.display_standard, p.display_output, p.video[0].width, p.video[0].height};
}

// Stores the settings and resets the display with them.
void set_output(const OutputSettings& s) {
  ParamBlock& p = ui_params();
  constexpr size_t kChannel0 = offsetof(ParamBlock, video);
  ui_param_store(p, offsetof(ParamBlock, display_standard), s.standard);
  ui_param_store(p, offsetof(ParamBlock, display_output), s.output);
  ui_param_store(p, kChannel0 + offsetof(ChannelParams, width), s.width);
  ui_param_store(p, kChannel0 + offsetof(ChannelParams, height), s.height);
  if (DisplayEnv* d = getDisplayEnv()) {
    d->output.store(s.output);
    d->standard.store(s.standard);
    d->mode.store(kDisplayReset);
  }
  displayWakeup();
}

int row_of_standard(uint8_t standard) {
  for (int i = 0; i < int(std::size(kModes)); i++)
    if (kModes[i].standard == standard)
      return i + 1;
  return 1;
}

// Counts down in a box once a second until a key is pending; whether the key keeps the new mode.
bool confirmed() {
  ui_layout().message_box_timeout = 1;
  for (int left = kConfirmSeconds; left >= 1 && quit_code_get() == kQuitRunning; left--) {
    char text[80];
    std::snprintf(text, sizeof text, "%s %d", message_text(kMsgConfirm), left);
    message_box(text);
    if (ui_pending_key())
      break;
  }
  return (ui_pending_key() & MENU_KEY_SELECT) != 0;
}

// Forces mode m; kept when the user confirms it, else the settings before come back.
void force_mode(const OutputMode& m) {
  const OutputSettings before = current_settings();
  if (m.standard == before.standard && m.output == before.output)
    return;
  log_printf("%s: %s\n", "display_output_mode_menu", m.row);
  set_output({m.standard, m.output, m.width, m.height});
  if (confirmed()) {
    ui_update_layout();
  } else {
    set_output(before);
    quit_code_wait_ms(1000);
    message_menu(message_text(kMsgStandardReset));
  }
  ui_layout().message_box_timeout = 3;
  ui_pending_key_clear();
  overlay_notice(1);
  overlay_flip();
  param_save_and_apply();
}

// ---- the rows: one per mode (a "~" hides it until revealed); a choice ends the menu ------------

template <int I>
bool choose_mode() {
  force_mode(kModes[I]);
  return true;
}

constexpr SetupRow kModeRows[] = {
    {.choose = choose_mode<0>, .label = kModes[0].row}, {.choose = choose_mode<1>, .label = kModes[1].row},
    {.choose = choose_mode<2>, .label = kModes[2].row}, {.choose = choose_mode<3>, .label = kModes[3].row},
    {.choose = choose_mode<4>, .label = kModes[4].row}, {.choose = choose_mode<5>, .label = kModes[5].row},
    {.choose = choose_mode<6>, .label = kModes[6].row}, {.choose = choose_mode<7>, .label = kModes[7].row},
    {.choose = choose_mode<8>, .label = kModes[8].row}, {.choose = choose_mode<9>, .label = kModes[9].row},
};
static_assert(std::size(kModeRows) == std::size(kModes), "a mode without its row");

}  // namespace

const char* display_mode_name(int output, int standard) {
  if (output == kOutputComposite)
    return standard == 5 ? "NTSC-CVideo" : standard == 6 ? "PAL-CVideo" : "error";
  switch (standard) {
    case 0: return "Auto";
    case 18: return "1080p60";
    case 14: return "1080p30";
    case 15: return "1080p25";
    case 9: return "720p60";
    case 10: return "720p50";
    case 7: return "480p60";
    case 8: return "576p50";
    case 5: return "NTSC";
    case 6: return "PAL";
    default: return "error";
  }
}

void display_output_mode_menu() {
  setup_run_page(kMsgDisplayModeMenu, kModeRows, std::size(kModeRows), false,
                 row_of_standard(current_settings().standard));
}
