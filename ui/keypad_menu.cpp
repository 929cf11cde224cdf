// The keypad configuration menu of the K key: the action of each of the nine
// keypad input lines ("Keys.Map[0]" to "Keys.Map[8]"), a line may instead
// drive the recording LED, and the built-in wiring can be loaded back.
#include <algorithm>
#include <cstdio>

#include "core/message_text.h"
#include "core/param_store.h"
#include "ui/menu.h"
#include "ui/message_ids.h"
#include "ui/ui_actions.h"
#include "ui/ui_core.h"
#include "ui/ui_params.h"

namespace {

constexpr int kRowChars = 59;
constexpr int kLines = 9;
constexpr int kActions = 18;
constexpr uint8_t kLedActiveHigh = 17;
constexpr uint8_t kLedActiveLow = 18;
// The label of each action value 0-17 (17 and 18 both drive the recording LED).
constexpr int kActionMessages[kActions] = {
    kMsgKeyRecordPause, kMsgKeyStopBack,   kMsgSnapshot,         kMsgKeyDownMuteFf,    kMsgKeyMenuOk,
    kMsgKeyUpUnmuteRew, kMsgKeyUp,         kMsgKeyDown,          kMsgKeyMuteToggle,    kMsgKeyPlayPause,
    kMsgKeyRecStop,     kMsgKeyFfOk,       kMsgKeyRewBack,       kMsgUnused,           kMsgKeyResetEncoder1,
    kMsgKeyResetEncoder2, kMsgKeyUpSnapshot, kMsgKeyLedOutput};

const char* action_label(uint8_t value) {
  if (value == kLedActiveLow)
    return message_text(kActionMessages[kLedActiveHigh]);
  return value < kActions ? message_text(kActionMessages[value]) : "error";
}

// The LED's polarity: 17, 18, or -1 on Back.
int ask_led_polarity(uint8_t current) {
  const char* items[3] = {message_text(kMsgRecordingLedMenu), message_text(kMsgActiveHigh),
                          message_text(kMsgActiveLow)};
  const int r = show_menu(items, 3, current == kLedActiveLow ? 2 : 1);
  return r < 1 ? -1 : r == 1 ? kLedActiveHigh : kLedActiveLow;
}

void select_action(uint8_t& value) {
  const char* items[kActions + 1] = {message_text(kMsgSelectKeypadActionMenu)};
  for (int i = 0; i < kActions; i++)
    items[i + 1] = message_text(kActionMessages[i]);
  int choice = std::min<int>(value, kActions - 1) + 1;
  for (;;) {
    choice = show_menu(items, kActions + 1, choice);
    if (choice < 1)
      return;
    if (choice - 1 != kLedActiveHigh) {
      value = uint8_t(choice - 1);
      return;
    }
    const int led = ask_led_polarity(value);
    if (led >= 0) {
      value = uint8_t(led);
      return;
    }
  }
}

void load_default_keypad() {
  ParamBlock& p = ui_params();
  std::copy(std::begin(kParamDefaults.keys_map), std::end(kParamDefaults.keys_map), std::begin(p.keys_map));
  p.keys_menu_back_option = kParamDefaults.keys_menu_back_option;
}

}  // namespace

void keypad_gpio_menu() {
  char rows[kLines][kRowChars];
  int choice = 1;
  for (;;) {
    const char* items[kLines + 2] = {message_text(kMsgConfigureKeypadMenu)};
    for (int i = 0; i < kLines; i++) {
      std::snprintf(rows[i], sizeof rows[i], "DIO33V%d = %s", i, action_label(ui_params().keys_map[i]));
      items[i + 1] = rows[i];
    }
    items[kLines + 1] = "Load default keypad config";
    choice = show_menu(items, kLines + 2, choice);
    if (choice < 1)
      break;
    if (choice <= kLines)
      select_action(ui_params().keys_map[choice - 1]);
    else
      load_default_keypad();
  }
  param_save_and_apply();
  updateRecordingStatus();
}
