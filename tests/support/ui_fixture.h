// The user interface on a board with the OSD planes and the settings: a
// helper runs a call of the overlay thread (a menu, a dispatcher step) on a
// thread of its own while the test posts keys and reads the screen model.
#pragma once

#include <chrono>
#include <functional>
#include <future>

#include "capture/capture_mode.h"
#include "core/board.h"
#include "core/dvr_status.h"
#include "core/message_text.h"
#include "core/param_store.h"
#include "tests/support/eventually.h"
#include "tests/support/osd_fixture.h"
#include "record/filesys.h"
#include "ui/menu.h"
#include "ui/screen_model.h"
#include "ui/test_access.h"
#include "ui/ui_actions.h"
#include "ui/ui_core.h"
#include "ui/ui_keys.h"
#include "ui/ui_state.h"

namespace osd_test {

using ::eventually;

class UiBoard : public PlanesBoard {
 protected:
  void SetUp() override {
    PlanesBoard::SetUp();
    init_param(&board.params);
    board.params.keys_menu_back_option = 0;
    board.params.dvr_disable_ext_ports = 0;
    board.params.dvr_esc_disabled = 0;
    board.params.dvr_menu_alpha = 6;
    message_table_reset();
    ui_action_counts_reset();
    ui_pending_key_clear();
    UiState& s = ui_state();
    s.recording.store(false);
    s.paused.store(0);
    s.deferred_storage_message = -1;
    s.extra_return_mask = 0;
    s.pointer_click.store(false);
    ui_layout().current_overlay = 0;
    ui_layout().hide_counter = -1;
    ui_layout().message_box_timeout = 3;
    ui_update_layout();
    captureSetVideoStatus(0);
  }
  void TearDown() override {
    if (task_.valid()) {
      // A test that failed half-way leaves its call waiting for keys: quit ends it.
      quit_code_set(kQuitExit);
      task_.wait();
    }
    quit_code_set(0);
    dvr_set_recording_state(0, 0);
    ui_pending_key_clear();
    PlanesBoard::TearDown();
  }

  // Runs fn on a thread of its own; finish() waits for its result. One
  // std::async for every call (a template here compiled one per lambda).
  void run(std::function<int()> fn) { task_ = std::async(std::launch::async, std::move(fn)); }
  bool finished() { return task_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  int finish() {
    EXPECT_EQ(task_.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the call did not end";
    return task_.get();
  }
  // Posts a key once the slot is empty (an earlier key was taken).
  static void press(uint32_t key) {
    ASSERT_TRUE(eventually([] { return ui_pending_key() == 0; }));
    dvr_post_key(key);
  }
  static bool menu_titled(const std::string& title) {
    return eventually([&] { return ui_screen_model().title == title; });
  }
  // The row under the cursor ("" none), read from one copy of the model: the
  // UI thread may redraw between two reads.
  static std::string cursor_row() {
    const ScreenModel m = ui_screen_model();
    return m.cursor >= 0 && size_t(m.cursor) < m.rows.size() ? m.rows[size_t(m.cursor)] : std::string();
  }
  // Row i of the menu shown ("" none), likewise.
  static std::string row_at(size_t i) {
    const ScreenModel m = ui_screen_model();
    return i < m.rows.size() ? m.rows[i] : std::string();
  }

  std::future<int> task_;
};

}  // namespace osd_test
