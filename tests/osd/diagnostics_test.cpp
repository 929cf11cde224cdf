// The Diagnostics Menu as the overlay thread runs it: its rows and screen,
// the register rows (a live register, a misaligned address, a poke), the
// throughput test on the simulated drives, the log viewer, the EDID mode list
// and the program reload.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/test_access.h"
#include "display/edid.h"
#include "platform/dev.h"
#include "platform/v4l2_board.h"
#include "platform/sim/card.h"
#include "platform/sim/control.h"
#include "platform/sim/display_sim.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "tests/support/host_file.h"
#include "tests/support/osd_screen_text.h"
#include "tests/support/run_tool.h"
#include "ui/diagnostics.h"
#include "ui/text_entry.h"
#include "ui/ui_storage.h"
#include "tests/support/ui_fixture.h"

namespace osd_test {
namespace {

// This exact title marks the Diagnostics Menu. It is also the sign, in row_after_redraw and the
// Escape test, that the menu was drawn again.
constexpr const char* kTitle = "== Diagnostics Menu ==";

// The fixture brings the storage layer, the register rows, the box timeout and the overlay buffers
// to a known state for each test. Its helpers drive menus and text entry by keys and read the
// screen model back.
class Diagnostics : public UiBoard {
 protected:
  void SetUp() override {
    UiBoard::SetUp();
    filesys_reset();
    // A short busy retry keeps waits on the storage lock brief in the throughput and log tests.
    filesys_set_busy_retry_ms(10);
    ui_set_started(true);
    diag_registers() = DiagRegisters{};
    ui_layout().message_box_timeout = 3;
    overlay_flip();  // the cleared buffer 1 on screen, drawing goes on on buffer 0's copy
    overlay_flip();
  }
  // The EDID mode list is cleared under its lock, so the next test's EDID menu finds no modes left
  // from this one.
  void TearDown() override {
    UiBoard::TearDown();
    ui_set_started(false);
    filesys_reset();
    std::lock_guard<std::mutex> g(edid_lock());
    edid_mode_list() = EdidModeList{};
  }

  // Puts the simulated drives in and mounts them.
  static void drives(const char* internal, const char* external) {
    if (internal)
      ASSERT_EQ(sim_drive_insert(kSimDriveUsbInt, internal), 0);
    if (external)
      ASSERT_EQ(sim_drive_insert(kSimDriveUsbExt, external), 0);
    // The drives are inserted first and the storage layer is reset after, because the reset is
    // what makes it find their devices.
    filesys_reset();  // the storage layer finds the drives' devices when it starts
    const int want_int = internal ? 1 : 0, want_ext = external ? 1 : 0;
    // Ticks the storage layer up to 20 times with an MMC recording device. It leaves early only
    // after two ticks, and only once both mount states match what was inserted. The ASSERTs report
    // a drive that never settled.
    for (int i = 0; i < 20; ++i) {
      if (i >= 2 && filesys_is_mounted(kSourceInternal) == want_int && filesys_is_mounted(kSourceExternal) == want_ext)
        break;
      ParamBlock p{};
      p.recording_storage_device = kStorageMmc;
      fileSysTick(&p);
    }
    ASSERT_EQ(filesys_is_mounted(kSourceInternal), want_int);
    ASSERT_EQ(filesys_is_mounted(kSourceExternal), want_ext);
  }
  static int writers(int source) {
    // Reads the writer count under the storage lock. It returns -1 when the source has no slot.
    FilesysLock guard("test", __LINE__);
    const int row = filesys_source_slot(source);
    return row < 0 ? -1 : filesys_slot(row)->writers;
  }
  static std::vector<std::string> rows() { return ui_screen_model().rows; }
  static bool message_shown(const std::string& text) {
    return eventually([&] { return ui_screen_model().message == text; });
  }
  // Moves the cursor of the menu shown to a row (0-based) and chooses it.
  static void choose(int row) {
    ASSERT_TRUE(eventually([] { return ui_screen_model().cursor >= 0; }));
    // Only DOWN is pressed, so the target row must be at or below the cursor. Otherwise the cursor
    // wait below fails.
    for (int i = ui_screen_model().cursor; i < row; ++i)
      press(KEYPAD_DOWN_MUTE_FF);
    ASSERT_TRUE(eventually([&] { return ui_screen_model().cursor == row; }));
    press(KEYPAD_MENU_OK);
  }
  static bool entry_active() {
    TextEntryState& t = text_entry_state();
    std::lock_guard<std::mutex> g(t.lock);
    return t.active;
  }
  // Replaces the text of the entry field that opens and confirms it.
  static void type_entry(const std::string& text) {
    ASSERT_TRUE(eventually(entry_active));
    // Twelve backspaces clear an old entry of up to 12 characters before the new text is typed. OK
    // confirms it.
    for (int i = 0; i < 12; ++i)
      keyboard_backspace();
    for (char c : text)
      keyboard_insert(c);
    press(KEYPAD_MENU_OK);
  }
  // The row shown at a 0-based index once the menu is drawn again.
  static std::string row_after_redraw(int menus_before, int row) {
    // Waits for a later menu draw with the Diagnostics title. The row is read after that draw, and
    // "" is returned when the index is out of range.
    EXPECT_TRUE(eventually([&] {
      const ScreenModel m = ui_screen_model();
      return m.menus_shown > menus_before && m.title == kTitle;
    }));
    const std::vector<std::string> r = rows();
    return size_t(row) < r.size() ? r[size_t(row)] : "";
  }
  bool on_drive(int drive, const std::string& name) const {
    return std::filesystem::exists(sim_drive_host_dir(drive) + "/" + name);
  }
};

TEST_F(Diagnostics, RowsScreenAndBack) {
  run([] { diagnostics_menu(); return 0; });
  ASSERT_TRUE(menu_titled(kTitle));
  char viddec[40];
  // The value row shows decoder register 0 as two lower-case hex digits, read the same way as
  // here.
  std::snprintf(viddec, sizeof viddec, "Viddec value   %02x", unsigned(captureReadDecoderReg(0)));
  EXPECT_EQ(rows(), (std::vector<std::string>{"dmesg log", "d7206 log", "reboot", "Memory address 00000000",
                                               "Memory value   00000000", "Viddec address 00", viddec,
                                               "test internal throughput", "test external throughput",
                                               "test int & ext throughput", "list EDID modes", "reload d7206",
                                               "view log"}));
  // The screenshot writes a PNG, which pngcheck must accept, and an attribute dump. The title must
  // be found in that dump in the 9 x 13 cell.
  ASSERT_EQ(sim_control_run("screenshot diag"), "ok");
  const ToolResult png = run_tool({"pngcheck", board_.host("/sim/diag.png")});
  EXPECT_EQ(png.status, 0) << png.out << png.err;
  EXPECT_TRUE(osd_find_text(osd_plane_from_dump(host_file_text(board_.host("/sim/diag.attr"))), kTitle, 9, 13));
  // A row's action returns to the menu on the same row; Back leaves it.
  choose(2);  // reboot
  // The reboot row sets the quit code and the menu call ends. The code is set back to 0 before the
  // menu is run again.
  ASSERT_TRUE(eventually([] { return quit_code_get() == kQuitReboot; }));
  EXPECT_EQ(finish(), 0);
  quit_code_set(0);
  run([] { diagnostics_menu(); return 0; });
  ASSERT_TRUE(menu_titled(kTitle));
  press(MENU_KEY_BACK);
  EXPECT_EQ(finish(), 0);
}

TEST_F(Diagnostics, LogSavesSayWhetherTheyWorked) {
  struct Case {
    int row;
    bool drive;  // an internal drive (otherwise no storage at all)
    const char* message;
    const char* file;
  } cases[] = {
      {0, false, "Failed to write dmesg", nullptr},
      {1, false, "Failed to save log", nullptr},
      {0, true, "Saved dmesg", "dmesg.txt"},
      {1, true, "Saved log", "log.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Without a drive there is no storage, so both saves fail. With a 16M internal drive each save
    // writes its file there.
    if (c.drive)
      drives("16M", nullptr);
    run([] { diagnostics_menu(); return 0; });
    ASSERT_TRUE(menu_titled(kTitle));
    choose(c.row);
    EXPECT_TRUE(message_shown(c.message));
    press(KEYPAD_STOP_BACK);  // closes the box; the key stays and leaves the menu too
    EXPECT_EQ(finish(), 0);
    if (c.file)
      EXPECT_TRUE(on_drive(kSimDriveUsbInt, c.file));
    // The leftover key is cleared and the drive is removed and reset, so the next case starts from
    // nothing.
    ui_pending_key_clear();
    sim_drive_remove(kSimDriveUsbInt);
    filesys_reset();
  }
}

TEST_F(Diagnostics, RegisterRowsPeekTheLiveClockRefuseMisalignedWordsAndPoke) {
  run([] { diagnostics_menu(); return 0; });
  ASSERT_TRUE(menu_titled(kTitle));
  int menus = ui_screen_model().menus_shown;
  choose(3);
  // Typed as "1c20810", the address is shown zero-padded to eight hex digits.
  type_entry("1c20810");
  const std::string first = row_after_redraw(menus, 4);
  EXPECT_EQ(rows()[3], "Memory address 01c20810");
  // Cancelled entries change nothing but redraw the menu: the clock has moved.
  std::string later;
  // Each cancelled entry redraws the menu and reads the register again. Up to 50 tries are made
  // until the value row differs from the first reading.
  for (int i = 0; i < 50 && (later.empty() || later == first); ++i) {
    menus = ui_screen_model().menus_shown;
    press(KEYPAD_MENU_OK);  // the address row again
    ASSERT_TRUE(eventually(entry_active));
    press(KEYPAD_STOP_BACK);
    later = row_after_redraw(menus, 4);
    EXPECT_EQ(rows()[3], "Memory address 01c20810");
  }
  EXPECT_NE(later, first) << "the media clock register is read at each redraw";

  // A misaligned address reads as no register; its poke is ignored.
  reg_write(0x01C70300, 0x600D);
  menus = ui_screen_model().menus_shown;
  press(KEYPAD_MENU_OK);
  type_entry("1c70302");
  // An address not on a 4-byte boundary shows "deadbeef" instead of a register value.
  EXPECT_EQ(row_after_redraw(menus, 4), "Memory value   deadbeef");
  menus = ui_screen_model().menus_shown;
  choose(4);
  type_entry("12345678");
  EXPECT_EQ(row_after_redraw(menus, 4), "Memory value   deadbeef");
  // The word at the aligned address below is unchanged, so the poke at the misaligned address was
  // not written.
  EXPECT_EQ(reg_read(0x01C70300), 0x600Du);

  // An aligned one is written and read back.
  menus = ui_screen_model().menus_shown;
  // After choose(4) the cursor is on the value row, so one UP returns to the address row.
  press(MENU_KEY_UP);
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 3; }));
  press(KEYPAD_MENU_OK);
  type_entry("1c70300");
  row_after_redraw(menus, 4);
  menus = ui_screen_model().menus_shown;
  choose(4);
  type_entry("abcd1234");
  EXPECT_EQ(row_after_redraw(menus, 4), "Memory value   abcd1234");
  EXPECT_EQ(reg_read(0x01C70300), 0xABCD1234u);
  press(KEYPAD_STOP_BACK);
  EXPECT_EQ(finish(), 0);
}

TEST_F(Diagnostics, DecoderRowsReadAndWriteThePublishedDecoder) {
  DevHandle fd(dev_open("/dev/v4l-subdev0", O_RDWR));
  ASSERT_GE(fd.get(), 0);
  // Publishes the opened subdevice as the decoder the rows read and write, and sets 0x5DD before
  // the menu opens.
  capture_publish_decoder(fd.get(), kAdv7842I2cAddr);
  ASSERT_EQ(captureWriteDecoderReg(0x5DD, 0x3C), 0);
  run([] { diagnostics_menu(); return 0; });
  ASSERT_TRUE(menu_titled(kTitle));
  int menus = ui_screen_model().menus_shown;
  choose(5);
  type_entry("5dd");
  // Unlike the memory rows, the decoder address is not zero-padded.
  EXPECT_EQ(row_after_redraw(menus, 5), "Viddec address 5dd");
  EXPECT_EQ(rows()[6], "Viddec value   3c");
  menus = ui_screen_model().menus_shown;
  choose(6);
  type_entry("bf");
  EXPECT_EQ(row_after_redraw(menus, 6), "Viddec value   bf");
  EXPECT_EQ(captureReadDecoderReg(0x5DD), 0xBF);
  press(KEYPAD_STOP_BACK);
  EXPECT_EQ(finish(), 0);
  // Publishing -1 leaves no decoder behind once this test's handle is gone.
  capture_publish_decoder(-1, kAdv7842I2cAddr);
}

// ---- throughput ----------------------------------------------------------------------

TEST_F(Diagnostics, AFullDriveEndsTheTestAndTheRateStaysUntilAKey) {
  // A 5M drive fills quickly, which ends the test. The rate then stays on the screen until a key
  // is pressed.
  drives("5M", nullptr);
  run([] { throughput_test(0); return 0; });
  ASSERT_TRUE(eventually([] { return log_peek_text().find("throughput test done: ") != std::string::npos; }))
      << log_peek_text();
  const std::string notice = ui_screen_model().notice;
  EXPECT_NE(notice.find(" MB/s"), std::string::npos) << notice;
  EXPECT_NE(log_peek_text().find("throughput test done: " + notice), std::string::npos);
  EXPECT_FALSE(finished()) << "the test waits for a key";
  // While the test waits for a key the file stays open, one writer on the internal source. It is
  // no longer on the drive.
  EXPECT_EQ(writers(kSourceInternal), 1);
  EXPECT_FALSE(on_drive(kSimDriveUsbInt, "tptest.tmp")) << "the file is unlinked once open";
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 0);
  const std::string log = log_peek_text();
  // The key ends the wait, and the log shows the files closed and the writer count back at 0.
  EXPECT_NE(log.find("key pressed\n"), std::string::npos);
  EXPECT_NE(log.find("files closed\n"), std::string::npos);
  EXPECT_EQ(ui_screen_model().notice, "");
  EXPECT_EQ(writers(kSourceInternal), 0);
}

TEST_F(Diagnostics, BothDrivesAreWrittenUntilTheSmallerIsFull) {
  // The internal drive is the smaller and fills first. Both files stay open until the key is
  // pressed.
  drives("4M", "64M");
  run([] { throughput_test(2); return 0; });
  ASSERT_TRUE(eventually([] { return log_peek_text().find("throughput test done: ") != std::string::npos; }));
  EXPECT_EQ(writers(kSourceInternal), 1);
  EXPECT_EQ(writers(kSourceExternal), 1);
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(writers(kSourceInternal), 0);
  EXPECT_EQ(writers(kSourceExternal), 0);
}

TEST_F(Diagnostics, ASourceThatIsNotThereDoesNothing) {
  struct Case {
    const char* what;
    const char* internal;
    const char* external;
    int source;
  } cases[] = {
      {"int & ext without an internal drive", nullptr, "16M", 2},
      {"int & ext without an external drive", "16M", nullptr, 2},
      {"internal without one", nullptr, "16M", 0},
      {"external without one", "16M", nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is started anew for each case, so the search below sees only this case's lines.
    log_init();
    drives(c.internal, c.external);
    // The run lambda captures nothing and reads the case's source from this static.
    static int source;
    source = c.source;
    const int boxes = ui_screen_model().boxes_shown;
    run([] { throughput_test(source); return 0; });
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(log_peek_text().find("init throughput test"), std::string::npos);
    // A missing source shows no box and writes no "init throughput test" line.
    EXPECT_EQ(ui_screen_model().boxes_shown, boxes);
    for (int s : {kSourceInternal, kSourceExternal})
      if (filesys_is_mounted(s))
        EXPECT_EQ(writers(s), 0);
    for (int d : {kSimDriveUsbInt, kSimDriveUsbExt})
      sim_drive_remove(d);
    filesys_reset();
  }
}

TEST_F(Diagnostics, AFileThatCannotBeOpenedIsShownAndNothingStaysOpen) {
  struct Case {
    int source;
    int protect;  // the drive made read-only
    const char* message;
  } cases[] = {
      {0, kSimDriveUsbInt, "Failed to open internal"},
      {1, kSimDriveUsbExt, "Failed to open external"},
      {2, kSimDriveUsbExt, "Failed to open external"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    drives("16M", "16M");
    // With one drive read-only, opening its file fails and the message names that drive. Case 2
    // shows the external failure, with both sources asked for.
    ASSERT_EQ(sim_drive_set_write_protect(c.protect, true), 0);
    static int source;
    source = c.source;
    run([] { throughput_test(source); return 0; });
    ASSERT_TRUE(message_shown(c.message));
    press(KEYPAD_MENU_OK);
    EXPECT_EQ(finish(), 0);
    ui_pending_key_clear();
    // After a failed open, no writer is left on either source and no test file remains on the
    // internal drive.
    EXPECT_EQ(writers(kSourceInternal), 0);
    EXPECT_EQ(writers(kSourceExternal), 0);
    EXPECT_NE(log_peek_text().find("files closed\n"), std::string::npos);
    EXPECT_FALSE(on_drive(kSimDriveUsbInt, "tptest.tmp"));
    // Write protection is removed before the drives are removed for the next case.
    ASSERT_EQ(sim_drive_set_write_protect(c.protect, false), 0);
    for (int d : {kSimDriveUsbInt, kSimDriveUsbExt})
      sim_drive_remove(d);
    filesys_reset();
  }
}

// ---- log viewer ------------------------------------------------------------------------

// Whether the shown attribute plane has text anywhere in the 9 x 13 cell.
bool shown(const std::string& text) { return osd_find_text(sim_osd_plane(1), text, 9, 13); }

TEST_F(Diagnostics, LogViewerScrollsJoinsPiecesAndLeavesFontAndReadPositionAsTheyWere) {
  // The menu font is set to size 2 first, so the font the viewer brings back can be checked
  // against it.
  board.params.dvr_menu_text_size = 2;
  osd_set_cell_size(2);
  for (int i = 0; i < 50; ++i)
    log_printf("viewer row %02d\n", i);
  // Saved so that the viewer can be shown to leave the log's read position unchanged.
  const uint32_t read_at = log_read_index();
  run([] { diag_log_viewer(); return 0; });
  ASSERT_TRUE(eventually([] { return shown("viewer row 49"); }));
  EXPECT_EQ(osd_char_w(), 9) << "the viewer draws in the smallest font";
  EXPECT_FALSE(shown("viewer row 00")) << "the first rows scrolled off the top";
  // An 8-byte piece with no newline is shown at once, and its later rest joins it on the same
  // line.
  log_it("a piece ", 8);
  ASSERT_TRUE(eventually([] { return shown("a piece"); }));
  log_it("and the rest\n", 13);
  ASSERT_TRUE(eventually([] { return shown("a piece and the rest"); }));
  // A line longer than the OSD is cut at its edge, not left out.
  log_printf("%s\n", std::string(100, 'W').c_str());
  ASSERT_TRUE(eventually([] { return shown(std::string(50, 'W')); }));  // 71 cells with the time stamp
  press(KEYPAD_MENU_OK);  // not a Back key: logged and shown
  ASSERT_TRUE(eventually([] { return shown("diag_log_viewer k=16"); }));
  press(MENU_KEY_BACK);
  EXPECT_EQ(finish(), 0);
  // Size 2 comes back as 12 x 16 once the viewer is left.
  EXPECT_EQ(osd_char_w(), 12);
  EXPECT_EQ(osd_font_h(), 16);
  EXPECT_EQ(log_read_index(), read_at);
  // A later save holds the lines the viewer showed.
  const std::string saved = board_.host("/saved-log.txt");
  // The save still holds the lines the viewer showed, including the first row, which had scrolled
  // off.
  ASSERT_EQ(log_save_to_file("/saved-log.txt"), 0);
  const std::string text = host_file_text(saved);
  EXPECT_NE(text.find("viewer row 00\n"), std::string::npos);
  EXPECT_NE(text.find("a piece and the rest\n"), std::string::npos);
}

TEST_F(Diagnostics, EscapeInTheLogViewerReturnsToTheMenuInItsFont) {
  board.params.dvr_menu_text_size = 3;
  osd_set_cell_size(3);
  run([] { diagnostics_menu(); return 0; });
  ASSERT_TRUE(menu_titled(kTitle));
  const int menus = ui_screen_model().menus_shown;
  choose(12);  // view log
  // The viewer switches to the 9-wide font. Escape then returns to the menu in size 3, which is 15
  // x 26.
  ASSERT_TRUE(eventually([] { return osd_char_w() == 9; }));
  press(0x1002);  // Escape
  ASSERT_TRUE(eventually([&] {
    const ScreenModel m = ui_screen_model();
    return m.menus_shown > menus && m.title == kTitle;
  }));
  // The menu comes back with the cursor on the view-log row, 12.
  EXPECT_EQ(ui_screen_model().cursor, 12);
  EXPECT_EQ(osd_char_w(), 15);
  EXPECT_EQ(osd_font_h(), 26);
  press(KEYPAD_STOP_BACK);
  EXPECT_EQ(finish(), 0);
}

// ---- EDID modes ----------------------------------------------------------------------

std::vector<std::string> parser_rows() {
  // Builds the expected rows from the parser's list under its lock. It stops at the first mode
  // with zero width or height, and bit 0 of flags selects 'i' over 'p'. For example, 1920, 1080,
  // flags 0 and 60 give "1920x1080p60".
  std::vector<std::string> out;
  std::lock_guard<std::mutex> g(edid_lock());
  for (const EdidMode& m : edid_mode_list().modes) {
    if (!m.width || !m.height)
      break;
    char row[32];
    std::snprintf(row, sizeof row, "%dx%d%c%d", m.width, m.height, (m.flags & 1) ? 'i' : 'p', m.refresh);
    out.push_back(row);
  }
  return out;
}

// Posts a key once the slot is empty.
void post(uint32_t key) {
  // Waits for an empty key slot, so each key goes into an empty slot and no two posts meet in it.
  ASSERT_TRUE(eventually([] { return ui_pending_key() == 0; }));
  dvr_post_key(key);
}

// Every row of the mode list, page after page ("..." goes on to the next).
std::vector<std::string> listed_rows() {
  std::vector<std::string> out;
  // Reads up to four pages. A last row of "..." means more rows follow and is left out of the
  // result.
  for (int page = 0; page < 4; ++page) {
    EXPECT_TRUE(eventually([] { return ui_screen_model().title.rfind("Monitor EDID modes", 0) == 0; }));
    std::vector<std::string> r = ui_screen_model().rows;
    const bool more = !r.empty() && r.back() == "...";
    if (more)
      r.pop_back();
    out.insert(out.end(), r.begin(), r.end());
    if (!more)
      break;
    const int menus = ui_screen_model().menus_shown;
    post(MENU_KEY_UP);  // from the first row to "..."
    EXPECT_TRUE(eventually([&] {
      const ScreenModel m = ui_screen_model();
      return m.cursor == int(m.rows.size()) - 1;
    }));
    post(KEYPAD_MENU_OK);
    // The next page counts as shown once menus_shown grows.
    EXPECT_TRUE(eventually([&] { return ui_screen_model().menus_shown > menus; }));
  }
  return out;
}

TEST_F(Diagnostics, EdidModesListTheParsersModesRowByRow) {
  for (size_t i = 0; i < kSimEdidFileCount; ++i) {
    const SimEdidFile& f = kSimEdidFiles[i];
    const std::string name = f.name;
    // Files whose names start with "bad_" are skipped, because the test needs a valid, non-empty
    // mode list.
    if (name.rfind("bad_", 0) == 0)
      continue;
    SCOPED_TRACE(name);
    edid_parse(std::span<const uint8_t>(f.data, f.size));
    const std::vector<std::string> want = parser_rows();
    ASSERT_FALSE(want.empty());
    run([] { diag_edid_modes_menu(); return 0; });
    EXPECT_EQ(listed_rows(), want);
    // Back is pressed every 20 ms until the call ends, however many pages are open.
    while (!finished()) {
      press(MENU_KEY_BACK);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(finish(), 0);
    // A Back left over after the call ended is cleared before the next file.
    ui_pending_key_clear();
  }
}

TEST_F(Diagnostics, EdidModesWithoutAValidListShowNothing) {
  {
    std::lock_guard<std::mutex> g(edid_lock());
    edid_mode_list() = EdidModeList{};
  }
  const int menus = ui_screen_model().menus_shown;
  run([] { diag_edid_modes_menu(); return 0; });
  // With no modes the call ends without showing any menu.
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(ui_screen_model().menus_shown, menus);
}

// ---- reload ----------------------------------------------------------------------------

TEST_F(Diagnostics, ReloadOnlyInDeveloperModeThenQuitsToLeaveTheProcess) {
  drives("16M", nullptr);
  // The internal drive holds the new program and /usr/bin holds the old one, so the file's text
  // shows which one is installed.
  std::ofstream(sim_drive_host_dir(kSimDriveUsbInt) + "/d7206", std::ios::binary) << "new program";
  std::filesystem::create_directories(board_.host("/usr/bin"));
  std::ofstream(board_.host("/usr/bin/d7206"), std::ios::binary) << "old program";

  board.params.developer_mode = 0;
  // Outside developer mode the reload shows a message, leaves the quit code at running, and keeps
  // the old file.
  run([] { diag_reload_program(); return 0; });
  ASSERT_TRUE(message_shown("DeveloperMode is not set"));
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(quit_code_get(), kQuitRunning) << "the program runs on";
  EXPECT_EQ(host_file_text(board_.host("/usr/bin/d7206")), "old program");
  ui_pending_key_clear();

  board.params.developer_mode = 1;
  run([] { diag_reload_program(); return 0; });
  // In developer mode the new program replaces the old one, no .new file is left, and the quit
  // code is set to exit.
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(quit_code_get(), kQuitExit);
  EXPECT_EQ(host_file_text(board_.host("/usr/bin/d7206")), "new program");
  EXPECT_FALSE(std::filesystem::exists(board_.host("/usr/bin/d7206.new")));
}

TEST_F(Diagnostics, AReloadThatFailsKeepsTheProgramAndRunsOn) {
  board.params.developer_mode = 1;
  std::filesystem::create_directories(board_.host("/usr/bin"));
  std::ofstream(board_.host("/usr/bin/d7206"), std::ios::binary) << "old program";
  // With no internal drive there is nothing to copy. The failure is shown, and the old program and
  // the running state are kept.
  run([] { diag_reload_program(); return 0; });  // no internal drive: nothing to copy
  ASSERT_TRUE(message_shown("Failed to reload d7206"));
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(quit_code_get(), kQuitRunning);
  EXPECT_EQ(host_file_text(board_.host("/usr/bin/d7206")), "old program");
}

}  // namespace
}  // namespace osd_test
