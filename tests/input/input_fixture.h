// The user interface on a board with simulated USB input devices: the test
// plays the gpio thread (keyboard_scan) and reads what the scan posted, typed
// and pointed at.
#pragma once

#include <linux/input.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/dvr_status.h"
#include "platform/clock.h"
#include "platform/sim/control.h"
#include "platform/sim/input_sim.h"
#include "core/dvr_status.h"
#include "tests/support/ui_fixture.h"
#include "ui/input_devices.h"
#include "ui/test_access.h"
#include "ui/text_entry.h"

namespace input_test {

class InputBoard : public osd_test::UiBoard {
 protected:
  void SetUp() override {
    UiBoard::SetUp();
    input_devices_reset();
    board.params.dvr_keyboard_layout = 0;
    ui_layout().key_mask.store(3);
    set_dvr_status(0, kDvrKeyboard, "test");
    end_text_entry();
    dvr_post_key_history_clear();
  }
  void TearDown() override {
    input_devices_reset();
    end_text_entry();
    UiBoard::TearDown();
  }

  // Plugs a device and lets a scan open it (events before that are lost, as on the board).
  static void plug(SimInputKind kind) {
    ASSERT_GE(sim_input_plug(kind), 0);
    keyboard_scan();
  }
  // A running text entry of size characters holding text, the cursor at cursor.
  static void start_text_entry(const char* text, int size, int cursor) {
    TextEntryState& t = text_entry_state();
    std::lock_guard<std::mutex> g(t.lock);
    std::memset(t.buffer, 0, sizeof t.buffer);
    std::strncpy(t.buffer, text, kTextEntryMax);
    t.size = uint8_t(size);
    t.cursor = uint8_t(cursor);
    t.active = true;
  }
  static void end_text_entry() {
    TextEntryState& t = text_entry_state();
    std::lock_guard<std::mutex> g(t.lock);
    t.active = false;
    t.cursor = 0;
    t.size = 0;
    std::memset(t.buffer, 0, sizeof t.buffer);
  }
  static std::string entry_text() {
    TextEntryState& t = text_entry_state();
    std::lock_guard<std::mutex> g(t.lock);
    return std::string(t.buffer);
  }
  static int entry_cursor() {
    TextEntryState& t = text_entry_state();
    std::lock_guard<std::mutex> g(t.lock);
    return t.cursor;
  }

  // Plays a key script on the keyboard and scans: words are Linux key names;
  // "+NAME" holds a key, "-NAME" releases it, "~NAME" is an auto-repeat of
  // it, a plain NAME is pressed and released.
  static void keys(const std::string& script) {
    std::istringstream in(script);
    std::string w;
    while (in >> w) {
      const char op = (w[0] == '+' || w[0] == '-' || w[0] == '~') ? w[0] : ' ';
      const int code = sim_input_key_code(op == ' ' ? w : w.substr(1));
      ASSERT_GE(code, 0) << w;
      const auto emit = [&](int value) {
        ASSERT_EQ(0, sim_input_emit(SimInputKind::kKeyboard, EV_KEY, uint16_t(code), value));
        ASSERT_EQ(0, sim_input_emit(SimInputKind::kKeyboard, EV_SYN, SYN_REPORT, 0));
      };
      if (op == '+' || op == ' ')
        emit(1);
      if (op == '~')
        emit(2);
      if (op == '-' || op == ' ')
        emit(0);
    }
    keyboard_scan();
  }
};

}  // namespace input_test
