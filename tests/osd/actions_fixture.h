// The user interface with storage and the record, snapshot and output
// stream controls registered (no threads behind them: the test plays the
// record thread). Storage rows are either mounted for real (the SD card,
// through the storage tick) or entered in the table with made-up figures.
#pragma once

#include <string>

#include "core/stream.h"
#include "record/filesys.h"
#include "record/filesys_internal.h"
#include "record/record_name.h"
#include "tests/support/log_text.h"
#include "tests/support/ui_fixture.h"
#include "ui/ui_storage.h"

namespace osd_test {

// A free-space figure that the table cannot give (statfs failed).
constexpr int64_t kUnknownSpace = -1;

class ActionsBoard : public UiBoard {
 protected:
  void SetUp() override {
    UiBoard::SetUp();
    filesys_reset();
    filesys_set_busy_retry_ms(10);
    ui_set_started(true);
    for (int id : {int(RECORD_STREAM), int(SNAPSHOT_STREAM), int(OUTPUT_STREAM)})
      stream_register(&controls_[id], nullptr, id);
    record_status_set(0);
    record_snapshot_number_set(-1);
    ui_layout().message_box_timeout = 3;
  }
  void TearDown() override {
    UiBoard::TearDown();
    for (int id : {int(RECORD_STREAM), int(SNAPSHOT_STREAM), int(OUTPUT_STREAM)})
      stream_unregister(id);
    ui_set_started(false);
    filesys_reset();
  }

  // Enters a row in the storage table as mounted with the free bytes given
  // (kUnknownSpace: no figures), without a medium behind it.
  static void fake_mount(int source, int64_t free_bytes) {
    const int row = source == kSourceSdCard ? 0 : source == kSourceInternal ? 1 : 2;
    StorageSlot& s = fs_state().slots[row];
    FilesysLock guard("test", __LINE__);
    s.block_size = 1;
    s.avail_blocks = free_bytes < 0 ? kNoFigure : uint64_t(free_bytes);
    s.total_blocks = free_bytes < 0 ? kNoFigure : uint64_t(free_bytes) + 1000;
    s.mount_point.store(filesys_row_mount_point(row));
  }
  // Mounts the board's SD card through the storage tick.
  static void mount_card() {
    for (int i = 0; i < 3 && !filesys_is_mounted(kSourceSdCard); ++i)
      fileSysTick(&board.params);
    ASSERT_EQ(filesys_is_mounted(kSourceSdCard), 1) << log_peek_text();
  }

  // Runs fn on the UI's side and answers its first message box or menu with
  // key; the message or menu title it showed ("" none) and fn's result.
  template <typename Fn>
  std::string answer_first(Fn fn, uint32_t key, int* result = nullptr) {
    const ScreenModel before = ui_screen_model();
    const int boxes = before.boxes_shown, menus = before.menus_shown;
    run(fn);
    std::string shown;
    EXPECT_TRUE(eventually([&] {
      const ScreenModel m = ui_screen_model();
      if (m.boxes_shown != boxes && !m.message.empty())
        shown = m.message;
      else if (m.menus_shown != menus && !m.title.empty())
        shown = m.title;
      return !shown.empty() || finished();
    }));
    if (!shown.empty())
      press(key);
    const int r = finish();
    ui_pending_key_clear();  // a box leaves its closing key pending
    if (result)
      *result = r;
    return shown;
  }

  StreamControl controls_[16]{};
};

}  // namespace osd_test
