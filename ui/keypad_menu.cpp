// The keypad configuration menu of the K key: the action of each of the nine
// keypad input lines ("Keys.Map[0]" to "Keys.Map[8]"), a line may instead
// drive the recording LED, and the built-in wiring can be loaded back.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <iterator>
#include <type_traits>

#include "core/message_ids.h"
#include "core/param_store.h"
#include "ui/menu.h"
#include "ui/setup_internal.h"
#include "ui/ui_actions.h"
#include "ui/ui_core.h"
#include "ui/ui_params.h"

namespace {

// The row buffer is cut to this size, so a row's text shows at most 58 characters.
constexpr int kRowChars = 59;
// Actions 0-17 each have a label; value 18 exists only as the second LED polarity.
constexpr int kActions = 18;
constexpr uint8_t kLedActiveHigh = 17;
constexpr uint8_t kLedActiveLow = 18;
// The label of each action value 0-17 (17 and 18 both drive the recording LED).
constexpr int kActionMessages[kActions] = {
    kMsgKeyRecordPause, kMsgKeyStopBack,   kMsgSnapshot,         kMsgKeyDownMuteFf,    kMsgKeyMenuOk,
    kMsgKeyUpUnmuteRew, kMsgKeyUp,         kMsgKeyDown,          kMsgKeyMuteToggle,    kMsgKeyPlayPause,
    kMsgKeyRecStop,     kMsgKeyFfOk,       kMsgKeyRewBack,       kMsgUnused,           kMsgKeyResetEncoder1,
    kMsgKeyResetEncoder2, kMsgKeyUpSnapshot, kMsgKeyLedOutput};

// Value 18 (LED active low) shares the LED label of 17; anything above 18 shows "error".
const char* action_label(uint8_t value) {
  if (value == kLedActiveLow)
    return message_text(kActionMessages[kLedActiveHigh]);
  return value < kActions ? message_text(kActionMessages[value]) : "error";
}

// The LED's polarity: 17, 18, or -1 on Back.
int ask_led_polarity(uint8_t current) {
  const char* items[3] = {message_text(kMsgRecordingLedMenu), message_text(kMsgActiveHigh),
                          message_text(kMsgActiveLow)};
  // Row 2 is highlighted only for active low; any other current value starts on row 1, active
  // high.
  const int r = show_menu(items, 3, current == kLedActiveLow ? 2 : 1);
  // Back (r < 1) gives -1, row 1 gives 17 and row 2 gives 18.
  return r < 1 ? -1 : r == 1 ? kLedActiveHigh : kLedActiveLow;
}

void select_action(uint8_t& value) {
  const char* items[kActions + 1] = {message_text(kMsgSelectKeypadActionMenu)};
  for (int i = 0; i < kActions; i++)
    items[i + 1] = message_text(kActionMessages[i]);
  // The value is clamped so that 18 highlights the LED row: for example value 18 gives min(18, 17)
  // + 1 = row 18, and value 3 gives row 4.
  int choice = std::min<int>(value, kActions - 1) + 1;
  for (;;) {
    choice = show_menu(items, kActions + 1, choice);
    if (choice < 1)
      return;
    // Only the LED row opens the polarity menu; the other rows store their index directly.
    if (choice - 1 != kLedActiveHigh) {
      value = uint8_t(choice - 1);
      return;
    }
    // Back from the polarity menu returns to the action list with the LED row still highlighted,
    // and the value is left unchanged.
    const int led = ask_led_polarity(value);
    if (led >= 0) {
      value = uint8_t(led);
      return;
    }
  }
}

void load_default_keypad() {
  ParamBlock& p = ui_params();
  // This sets the in-memory parameters only: all nine lines and the back option.
  std::copy(std::begin(kParamDefaults.keys_map), std::end(kParamDefaults.keys_map), std::begin(p.keys_map));
  p.keys_menu_back_option = kParamDefaults.keys_menu_back_option;
}

// ---- the rows: one per input line, then the built-in wiring ------------------------------

template <int Line>
void line_row(char* out, size_t size) {
  const char* action = action_label(ui_params().keys_map[Line]);
  std::snprintf(out, std::min(size, size_t(kRowChars)), "DIO33V%d = %s", Line, action);
}
template <int Line>
bool choose_line() {
  select_action(ui_params().keys_map[Line]);
  // Returning false keeps the page open; the main menu's key rows return true to end theirs.
  return false;
}

bool choose_default() {
  load_default_keypad();
  return false;
}

constexpr SetupRow kKeypadRows[] = {
    {.text = line_row<0>, .choose = choose_line<0>},
    {.text = line_row<1>, .choose = choose_line<1>},
    {.text = line_row<2>, .choose = choose_line<2>},
    {.text = line_row<3>, .choose = choose_line<3>},
    {.text = line_row<4>, .choose = choose_line<4>},
    {.text = line_row<5>, .choose = choose_line<5>},
    {.text = line_row<6>, .choose = choose_line<6>},
    {.text = line_row<7>, .choose = choose_line<7>},
    {.text = line_row<8>, .choose = choose_line<8>},
    {.choose = choose_default, .label = "Load default keypad config"},
};
// Each keys_map entry needs its own row, plus the default row.
static_assert(std::size(kKeypadRows) == std::extent_v<decltype(ParamBlock::keys_map)> + 1,
              "an input line without its row");

}  // namespace

void keypad_gpio_menu() {
  setup_run_page(kMsgConfigureKeypadMenu, kKeypadRows, std::size(kKeypadRows), true);
  // The recording status is refreshed once the page closes, since a line may now drive the LED.
  updateRecordingStatus();
}
