// The file browser and file management on a board with the SD card and a USB
// drive in both positions: paging, next and previous files, copy and move
// with progress, overwrite, "Overwrite all" and "Skip", a full drive, a copy
// cut by quit, a source drive pulled and put back, delete with confirmation,
// group delete, rename, the File Management rows, and format_size.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sim/card.h"
#include "platform/sim/input_sim.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "ui/file_browser.h"
#include "tests/support/host_file.h"
#include "ui/input_devices.h"
#include "ui/text_entry.h"
#include "ui/ui_storage.h"
#include "tests/support/ui_fixture.h"

using namespace osd_test;

namespace {

// Drives the file browser and File Management screens against simulated drives. Each fixture test
// writes seeded byte patterns into a drive's DCIM folder with put(), starts a UI routine on the
// helper thread with run() or RUN_BROWSER, presses keys, and reads the drawn screen through
// ui_screen_model(). It then collects the routine's result with finish() and checks the host
// files. Most steps record menus() before the key that should redraw, because new_menu() only
// accepts a menu counted after that number, so an old drawing with the same title cannot pass.
// SetUp mounts all three sources, and TearDown clears failure injection, input devices and file
// system state so nothing carries into the next test.
constexpr int kInt = kSourceInternal;
constexpr int kExt = kSourceExternal;
constexpr int kSd = kSourceSdCard;

// format_size keeps three significant digits in steps of 1000 and rounds before it picks the unit.
// For example, 9995 is 9.995 KB, which rounds to 10.0 KB, and 999600 would round to 1000 KB, so it
// is shown as 1.00 MB instead. TB is the largest unit, so larger sizes print as a whole number of
// TB: UINT64_MAX divided by 10^12 gives 18446744 TB.
TEST(FormatSize, ThreeSignificantDigitsInDecimalUnits) {
  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.00 KB"},
      {9994, "9.99 KB"},
      {9995, "10.0 KB"},
      {12345, "12.3 KB"},
      {99949, "99.9 KB"},
      {99950, "100 KB"},
      {999499, "999 KB"},
      {999600, "1.00 MB"},
      {1048576, "1.05 MB"},
      {4294967295ull, "4.29 GB"},
      {999500000000ull, "1.00 TB"},
      {1234567890123ull, "1.23 TB"},
      {5000000000000000ull, "5000 TB"},
      {UINT64_MAX, "18446744 TB"},
  };
  // Streaming the byte count names the failing case in the test output.
  for (const auto& c : cases)
    EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

// Each name is checked against all four filters. The table expects a match on the final suffix
// whatever its case. "jpeg" matches nothing, a bare "mp4" with no dot matches nothing, and ".part"
// after ".mp4" hides the video suffix. Media accepts exactly the names that video or snapshot
// accepts.
TEST(FileFilters, SuffixesWithoutRegardToCase) {
  struct Case {
    const char* name;
    bool video, snapshot, media, text;
  };
  const Case cases[] = {
      {"a.mp4", true, false, true, false},   {"A.MP4", true, false, true, false},
      {"b.ts", true, false, true, false},    {"c.JPG", false, true, true, false},
      {"c.jpeg", false, false, false, false}, {"English.txt", false, false, false, true},
      {"mp4", false, false, false, false},   {"x.mp4.part", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_filter_match(kFilterVideo, c.name), c.video) << c.name;
    EXPECT_EQ(file_filter_match(kFilterSnapshot, c.name), c.snapshot) << c.name;
    EXPECT_EQ(file_filter_match(kFilterMedia, c.name), c.media) << c.name;
    EXPECT_EQ(file_filter_match(kFilterText, c.name), c.text) << c.name;
  }
}

// The bytes are fixed by size and seed, and different seeds give different content. Comparing with
// pattern() therefore tells a fresh copy apart from an old file of the same name. Each byte is the
// top eight bits of a linear congruential step, because the low bits of such a generator repeat
// quickly.
std::string pattern(size_t size, int seed) {
  std::string out(size, '\0');
  uint32_t x = 2654435761u * uint32_t(seed + 1);
  for (auto& ch : out) {
    x = x * 1664525u + 1013904223u;
    ch = char(x >> 24);
  }
  return out;
}

// Any source other than internal or external maps to the SD card drive.
int drive_of(int source) {
  return source == kInt ? kSimDriveUsbInt : source == kExt ? kSimDriveUsbExt : kSimDriveCard;
}

// What the tests' browser actions saw.
std::vector<std::string> g_seen;
// The script is indexed by the call count, not by the file name, so a test lists the answers in
// the order the browser calls the action.
std::vector<int> g_script;  // results the action gives, in turn (0 when used up)

// Example: with g_script {2, 3}, the first call returns 2, the second returns 3, and every later
// call returns 0 because its index runs past the script.
int scripted_action(const char* name) {
  g_seen.push_back(name);
  const size_t i = g_seen.size() - 1;
  return i < g_script.size() ? g_script[i] : 0;
}

class FileBrowserTest : public UiBoard {
 protected:
  // Both USB drives are inserted before the file system is reset. Three ticks then give the mount
  // logic time to bring up all three sources, which are asserted mounted before any test body
  // runs. Parameters start on copy, not move, with individual selection, and both action globals
  // are emptied so earlier tests leave no recorded calls.
  void SetUp() override {
    UiBoard::SetUp();
    for (int drive : {kSimDriveUsbInt, kSimDriveUsbExt})
      ASSERT_EQ(sim_drive_insert(drive, "16M"), 0);
    filesys_reset();
    filesys_set_busy_retry_ms(10);
    filesys_set_copy_recovery(20000, 5);
    ui_set_started(true);
    board.params.dvr_copy_or_move = 0;
    board.params.dvr_group_select = 0;
    for (int i = 0; i < 3; ++i)
      tick();
    for (int source : {kInt, kExt, kSd})
      ASSERT_EQ(filesys_is_mounted(source), 1);
    file_browser_set_max_rows(0);
    g_seen.clear();
    g_script.clear();
  }
  // Read and write failures are cleared on every simulated drive, including ones a test never
  // touched. An injected failure left with a count of -1 would otherwise break later tests.
  void TearDown() override {
    UiBoard::TearDown();
    for (int d = 0; d < kSimDrives; ++d) {
      sim_drive_fail_reads(d, 0, 0);
      sim_drive_fail_writes(d, 0, 0);
    }
    input_devices_reset();
    file_browser_set_max_rows(0);
    ui_set_started(false);
    filesys_reset();
  }

  // A zeroed ParamBlock apart from the recording device, passed to one file system tick. Mounts
  // and unmounts after a drive is inserted or removed only happen here.
  void tick() {
    ParamBlock p{};
    p.recording_storage_device = kStorageMmc;
    fileSysTick(&p);
  }
  std::string dir(int source) const { return sim_drive_host_dir(drive_of(source)) + "/DCIM"; }
  // After writing, the drive is rescanned and its free space recalculated. Without that, the
  // simulation and the "Insufficient space" checks would not see the new file. Existing files of
  // the same name are truncated, so put() can also reset a destination between loop cases.
  void put(int source, const std::string& name, size_t size, int seed = 1) {
    ::mkdir(dir(source).c_str(), 0755);
    std::ofstream f(dir(source) + "/" + name, std::ios::binary | std::ios::trunc);
    const std::string data = pattern(size, seed);
    f.write(data.data(), std::streamsize(data.size()));
    f.close();
    sim_drive_rescan(drive_of(source));
    filesys_recalculate_free_space(source);
  }
  // A missing file reads back as an empty string. Comparisons against a pattern then fail instead
  // of throwing.
  std::string bytes(int source, const std::string& name) const {
    std::ifstream f(dir(source) + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  bool exists(int source, const std::string& name) const {
    struct stat st{};
    return ::stat((dir(source) + "/" + name).c_str(), &st) == 0;
  }
  // The slot is read under the file system lock. The result is -1 when the source has no slot, and
  // after a finished or cut copy the tests expect 0, meaning no destination writer was left open.
  int writers(int source) const {
    FilesysLock guard("test", __LINE__);
    const int row = filesys_source_slot(source);
    return row < 0 ? -1 : filesys_slot(row)->writers;
  }
  // Waits for a menu with this title drawn after the menus counted in `after`.
  static bool new_menu(const std::string& title, int after) {
    // Polls, so the menu may appear some time after the key that caused it.
    return eventually([&] {
      const ScreenModel m = ui_screen_model();
      return m.menus_shown > after && m.title == title;
    });
  }
  static int menus() { return ui_screen_model().menus_shown; }
  static bool message_shown(const std::string& text) {
    return eventually([&] { return ui_screen_model().message == text; });
  }
  static bool notice_seen(const std::string& text) {
    const auto n = ui_screen_model().notices;
    return std::find(n.begin(), n.end(), text) != n.end();
  }
  // Moves the cursor down to a row and chooses it.
  static void choose_row(int row) {
    ASSERT_TRUE(eventually([] { return ui_screen_model().cursor >= 0; }));
    const int from = ui_screen_model().cursor;
    for (int i = from; i < row; ++i)
      press(KEYPAD_DOWN);
    ASSERT_TRUE(eventually([&] { return ui_screen_model().cursor == row; }));
    press(KEYPAD_MENU_OK);
  }
};

// Runs the browser on a source on the helper thread.
#define RUN_BROWSER(source, filter, action, group)                            \
  do {                                                                        \
    ui_layout().play_source = (source);                                       \
    run([] {                                                                  \
      file_browser("== Files ==", (filter), (action), 0, (group));            \
      return 0;                                                               \
    });                                                                       \
  } while (0)

// With max rows set to 4, the first page is expected to show two files, largest name first, and a
// "..." row. Only video names the file operations accept are listed, so notes.txt, the name with a
// newline and the folder ending in .mp4 are left out. Paging past either end redraws the same
// page.
TEST_F(FileBrowserTest, TwoRowsAPageWithFiveFiles) {
  for (int i = 1; i <= 5; ++i)
    put(kSd, "2026120" + std::to_string(i) + ".mp4", size_t(i) * 1000);
  put(kSd, "notes.txt", 10);
  put(kSd, "line\nbreak.mp4", 10);  // a name no file operation takes is not offered
  ::mkdir((dir(kSd) + "/folder.mp4").c_str(), 0755);
  file_browser_set_max_rows(4);
  RUN_BROWSER(kSd, kFilterVideo, scripted_action, nullptr);
  ASSERT_TRUE(menu_titled("== Files =="));
  EXPECT_EQ(ui_screen_model().rows,
            (std::vector<std::string>{"20261205.mp4 5.00 KB", "20261204.mp4 4.00 KB", "..."}));
  // Counted before the key so the redrawn page is told apart from the one already showing.
  int n = menus();
  press(DVR_KEY_PAGE_DOWN);
  ASSERT_TRUE(new_menu("== Files ==", n));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"20261203.mp4 3.00 KB", "20261202.mp4 2.00 KB",
                                                              "20261201.mp4 1.00 KB"}))
      << "a single file after a page's rows takes the place of \"...\"";
  n = menus();
  press(DVR_KEY_PAGE_DOWN);  // nothing follows
  ASSERT_TRUE(new_menu("== Files ==", n));
  EXPECT_EQ(ui_screen_model().rows.front(), "20261203.mp4 3.00 KB");
  n = menus();
  // Back on a later page returns to the previous page with the cursor on its last row, the "..."
  // at row 2.
  press(KEYPAD_STOP_BACK);  // a later page: back to the previous one, on its last row
  ASSERT_TRUE(new_menu("== Files ==", n));
  EXPECT_EQ(ui_screen_model().rows.front(), "20261205.mp4 5.00 KB");
  EXPECT_EQ(ui_screen_model().cursor, 2);
  n = menus();
  press(KEYPAD_MENU_OK);  // "..."
  ASSERT_TRUE(new_menu("== Files ==", n));
  EXPECT_EQ(ui_screen_model().rows.front(), "20261203.mp4 3.00 KB");
  n = menus();
  press(DVR_KEY_PAGE_UP);
  ASSERT_TRUE(new_menu("== Files ==", n));
  EXPECT_EQ(ui_screen_model().rows.front(), "20261205.mp4 5.00 KB");
  n = menus();
  press(DVR_KEY_PAGE_UP);  // not before the first
  ASSERT_TRUE(new_menu("== Files ==", n));
  EXPECT_EQ(ui_screen_model().rows.front(), "20261205.mp4 5.00 KB");
  press(KEYPAD_STOP_BACK);
  EXPECT_EQ(finish(), 0);
  // No file was chosen, so the action never ran.
  EXPECT_TRUE(g_seen.empty());
}

// Per the script comment, result 2 is taken as next file, 3 as previous file and 0 as return to
// the list. From clip4 the trace is: 2 to clip3, 2 to clip2, 2 to clip1, 3 back to clip2, then 0
// back to the list. The list reopens on the page holding clip2, which starts with clip3 and has
// clip2 at row 1.
TEST_F(FileBrowserTest, NextAndPreviousRunTheActionWithoutTheList) {
  for (int i = 1; i <= 5; ++i)
    put(kExt, "clip" + std::to_string(i) + ".ts", 100);
  file_browser_set_max_rows(4);
  g_script = {2, 2, 2, 3, 0};  // from clip4: clip3, clip2 (row 1 of page 2), clip1, back to clip2
  RUN_BROWSER(kExt, kFilterVideo, scripted_action, nullptr);
  ASSERT_TRUE(menu_titled("== Files =="));
  int n = menus();
  choose_row(1);  // clip4
  ASSERT_TRUE(new_menu("== Files ==", n));
  EXPECT_EQ(g_seen, (std::vector<std::string>{"clip4.ts", "clip3.ts", "clip2.ts", "clip1.ts", "clip2.ts"}));
  EXPECT_EQ(ui_screen_model().rows.front(), "clip3.ts 100 B") << "the list opens where the user ended";
  EXPECT_EQ(ui_screen_model().cursor, 1);
  // Next after the last file goes nowhere.
  g_seen.clear();
  g_script = {2};
  n = menus();
  // clip1 is the last file, so the scripted 2 finds no next file and the list returns after a
  // single call.
  choose_row(2);  // clip1
  ASSERT_TRUE(new_menu("== Files ==", n));
  EXPECT_EQ(g_seen, (std::vector<std::string>{"clip1.ts"}));
  // The first back leaves the later page and the second one ends the browser.
  press(KEYPAD_STOP_BACK);
  press(KEYPAD_STOP_BACK);
  EXPECT_EQ(finish(), 0);
}

// First case: the source is gone before the browser starts, so it only shows the message. The key
// that closes it must not be left pending for the next screen.
TEST_F(FileBrowserTest, ASourceThatIsMissingOrGoesEndsTheBrowser) {
  sim_drive_remove(kSimDriveUsbInt);
  tick();
  RUN_BROWSER(kInt, kFilterMedia, scripted_action, nullptr);
  ASSERT_TRUE(message_shown("Internal storage not present"));
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(ui_pending_key(), 0u) << "the closing key is cleared";

  put(kExt, "a.mp4", 10);
  g_script = {0};
  // Second case: the action itself pulls the drive and ticks, so the browser finds its source gone
  // when the action returns. It ends with the message instead of listing again.
  RUN_BROWSER(kExt, kFilterMedia,
              [](const char* name) {
                g_seen.push_back(name);
                sim_drive_remove(kSimDriveUsbExt);
                ParamBlock p{};
                fileSysTick(&p);
                return 0;
              },
              nullptr);
  ASSERT_TRUE(menu_titled("== Files =="));
  press(KEYPAD_MENU_OK);
  ASSERT_TRUE(message_shown("External storage not present"));
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 0);
}

// With play_source internal, copy_video_action writes to the external drive. The test expects a
// progress notice after the first of three MiB, so 33.3% is one third of the file.
TEST_F(FileBrowserTest, CopyWithProgressThenOverwriteOrCancelOnAnExistingFile) {
  put(kInt, "20261213-080000.mp4", 3 << 20, 1);
  ui_layout().play_source = kInt;
  run([] { return copy_video_action("20261213-080000.mp4"); });
  ASSERT_TRUE(message_shown("Copying video complete."));
  EXPECT_TRUE(notice_seen("Copying video... 33.3%")) << "after the first of three MiB";
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(ui_pending_key(), 0u);
  EXPECT_TRUE(same_bytes(bytes(kExt, "20261213-080000.mp4"), pattern(3 << 20, 1)));

  // Exists: the question starts on Cancel, which keeps the old file.
  put(kExt, "20261213-080000.mp4", 500, 2);
  // The destination now holds a different 500-byte file. The question opens on Cancel at row 1, so
  // a plain Ok keeps the old bytes.
  int n = menus();
  run([] { return copy_video_action("20261213-080000.mp4"); });
  ASSERT_TRUE(new_menu("Destination video exists.", n));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"Overwrite", "Cancel"}));
  EXPECT_EQ(ui_screen_model().cursor, 1);
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(same_bytes(bytes(kExt, "20261213-080000.mp4"), pattern(500, 2)));

  n = menus();
  run([] { return copy_video_action("20261213-080000.mp4"); });
  ASSERT_TRUE(new_menu("Destination video exists.", n));
  press(KEYPAD_UP);
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 0; }));
  // Overwrite removes the old file first, so a "Deleting..." notice appears before the copy
  // completes.
  press(KEYPAD_MENU_OK);
  ASSERT_TRUE(message_shown("Copying video complete."));
  EXPECT_TRUE(notice_seen("Deleting..."));
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(same_bytes(bytes(kExt, "20261213-080000.mp4"), pattern(3 << 20, 1)));
  // No writer is left open on the destination after the overwrite.
  EXPECT_EQ(writers(kExt), 0);
}

// dvr_copy_or_move 1 turns the copy action into a move, and the completion text says "Moving". A
// finish() result of 1 reports that the source directory changed.
TEST_F(FileBrowserTest, MoveDeletesTheSourceOnlyAfterACopyThatWorked) {
  board.params.dvr_copy_or_move = 1;
  put(kExt, "snap1.jpg", 2000, 3);
  ui_layout().play_source = kExt;
  run([] { return copy_snapshot_action("snap1.jpg"); });
  ASSERT_TRUE(message_shown("Moving snapshot complete"));
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 1) << "the directory changed";
  EXPECT_FALSE(exists(kExt, "snap1.jpg"));
  EXPECT_TRUE(same_bytes(bytes(kInt, "snap1.jpg"), pattern(2000, 3)));

  // A full destination: nothing moves.
  put(kExt, "big.mp4", 10 << 20, 4);
  put(kInt, "filler.bin", 12 << 20, 5);
  const int n = menus();
  run([] { return copy_video_action("big.mp4"); });
  ASSERT_TRUE(new_menu("Insufficient space on dest.", n));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"Close"}));
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(same_bytes(bytes(kExt, "big.mp4"), pattern(10 << 20, 4)));
  EXPECT_FALSE(exists(kInt, "big.mp4"));

  // A failing destination: the source stays too.
  sim_drive_fail_writes(kSimDriveUsbInt, EIO, -1);
  put(kExt, "small.mp4", 100, 6);
  const int m = menus();
  run([] { return copy_video_action("small.mp4"); });
  ASSERT_TRUE(new_menu("Copying video failed.", m));
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(exists(kExt, "small.mp4"));
  EXPECT_FALSE(exists(kInt, "small.mp4"));
}

// The browser lists v3, v2, v1, each row prefixed with a mark box, and choosing a row toggles its
// mark. v3 and v2 already exist on the external drive with other bytes. Each case restores those
// two files and deletes v1, so v1 is always a fresh copy with no question.
TEST_F(FileBrowserTest, GroupCopyWithOverwriteAllOrSkip) {
  board.params.dvr_group_select = 1;
  for (int i = 1; i <= 3; ++i)
    put(kInt, "v" + std::to_string(i) + ".mp4", 1000u * unsigned(i), i);
  put(kExt, "v3.mp4", 10, 9);
  put(kExt, "v2.mp4", 10, 9);
  struct Case {
    int answer_row;  // to "== v3.mp4 already exists ==": 0 Overwrite, 1 Overwrite all, 2 Skip
    bool v3_replaced, second_question, v2_replaced;
  };
  // Overwrite all replaces v3 and then v2 without asking again. Skip keeps v3, and the next
  // existing file, v2, gets its own question, answered with Overwrite.
  for (const Case c : {Case{1, true, false, true}, Case{2, false, true, true}}) {
    SCOPED_TRACE(c.answer_row);
    put(kExt, "v3.mp4", 10, 9);
    put(kExt, "v2.mp4", 10, 9);
    ::unlink((dir(kExt) + "/v1.mp4").c_str());
    RUN_BROWSER(kInt, kFilterVideo, copy_video_action, copy_files_action);
    ASSERT_TRUE(menu_titled("== Files =="));
    EXPECT_EQ(ui_screen_model().rows.front(), "[ ]v3.mp4 3.00 KB");
    for (int row = 0; row < 3; ++row) {
      const int n = menus();
      choose_row(row);  // marks it
      ASSERT_TRUE(new_menu("== Files ==", n));
    }
    EXPECT_EQ(ui_screen_model().rows.front(), "[x]v3.mp4 3.00 KB");
    int n = menus();
    // Back, with files marked, opens the group menu instead of leaving the browser.
    press(KEYPAD_STOP_BACK);  // the group action
    ASSERT_TRUE(new_menu("== 3 files selected ==", n));
    EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"Copy files", "Change selection", "Cancel"}));
    n = menus();
    press(KEYPAD_MENU_OK);
    ASSERT_TRUE(new_menu("== v3.mp4 already exists ==", n));
    EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"Overwrite", "Overwrite all", "Skip"}));
    n = menus();
    choose_row(c.answer_row);
    if (c.second_question) {
      ASSERT_TRUE(new_menu("== v2.mp4 already exists ==", n));
      choose_row(0);
    }
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(bytes(kExt, "v3.mp4"), c.v3_replaced ? pattern(3000, 3) : pattern(10, 9));
    EXPECT_EQ(bytes(kExt, "v2.mp4"), c.v2_replaced ? pattern(2000, 2) : pattern(10, 9));
    EXPECT_TRUE(same_bytes(bytes(kExt, "v1.mp4"), pattern(1000, 1)));
    EXPECT_TRUE(notice_seen("Copying v1.mp4..."));
    // After the group operation no multi-file source remains set, and no destination writer is
    // left open.
    EXPECT_EQ(filesys_multi_source(), -1);
    EXPECT_EQ(writers(kExt), 0);
  }
}

// Two 6 MiB files need 12 MiB, and the internal drive holds an 8 MiB filler out of 16M, so the
// whole group is refused before any copying starts. The marks survive the refusal: b.mp4, 6291456
// bytes shown as 6.29 MB, is still marked. Back from the list opens the group menu again.
TEST_F(FileBrowserTest, GroupCopyThatDoesNotFitReturnsToMarking) {
  board.params.dvr_group_select = 2;  // all marked, the group action at once
  put(kExt, "a.mp4", 6 << 20, 1);
  put(kExt, "b.mp4", 6 << 20, 2);
  put(kInt, "filler.bin", 8 << 20, 3);
  RUN_BROWSER(kExt, kFilterVideo, copy_video_action, copy_files_action);
  ASSERT_TRUE(menu_titled("== 2 files selected =="));
  int n = menus();
  press(KEYPAD_MENU_OK);
  ASSERT_TRUE(new_menu("Insufficient space on dest.", n));
  n = menus();
  press(KEYPAD_MENU_OK);
  ASSERT_TRUE(new_menu("== Files ==", n)) << "back to marking";
  EXPECT_EQ(ui_screen_model().rows.front(), "[x]b.mp4 6.29 MB");
  press(KEYPAD_STOP_BACK);
  ASSERT_TRUE(menu_titled("== 2 files selected =="));
  press(KEYPAD_UP);
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 2; }));
  press(KEYPAD_MENU_OK);  // Cancel
  EXPECT_EQ(finish(), 0);
  // The refused group left nothing on the destination.
  EXPECT_FALSE(exists(kInt, "a.mp4"));
}

// One read of the internal drive fails. The long second value given to filesys_set_copy_recovery
// means the failure is still waiting to be judged when quit arrives. The test expects the copy to
// log ERR_CANCELLED and show no menu or message box. The running quit code is restored so later UI
// in the same process still runs.
TEST_F(FileBrowserTest, GroupCopyCutByQuitShowsNoFailure) {
  board.params.dvr_group_select = 2;
  put(kInt, "a.mp4", 2000, 1);
  put(kInt, "b.mp4", 2000, 2);
  filesys_set_copy_recovery(20000, 60000);  // the read failure is judged long after
  sim_drive_fail_reads(kSimDriveUsbInt, EIO, 1);
  LogCapture log;
  RUN_BROWSER(kInt, kFilterVideo, copy_video_action, copy_files_action);
  ASSERT_TRUE(menu_titled("== 2 files selected =="));
  const int boxes = ui_screen_model().boxes_shown;
  const int n = menus();
  press(KEYPAD_MENU_OK);
  ASSERT_TRUE(log.wait_for("ERR_FILE_READ\n"));
  quit_code_set(kQuitExit);
  EXPECT_EQ(finish(), 0);
  quit_code_set(kQuitRunning);
  EXPECT_TRUE(log.has("ERR_CANCELLED\n"));
  EXPECT_EQ(ui_screen_model().menus_shown, n) << "no failure menu";
  EXPECT_EQ(ui_screen_model().boxes_shown, boxes);
  // The list order puts b.mp4 first, so only its partial copy exists and a.mp4 was never started.
  EXPECT_LT(bytes(kExt, "b.mp4").size(), 2000u) << "what the cut copy wrote may stay";
  EXPECT_FALSE(exists(kExt, "a.mp4")) << "the copy stopped at the first file";
  EXPECT_EQ(filesys_multi_source(), -1);
  EXPECT_EQ(writers(kExt), 0);
}

// The first read of the external drive fails, and the drive is then removed and ticked out. The
// copy logs that it waits for the drive. Ok during the wait brings up the cancel question, whose
// cursor starts on No at row 1, and No lets it keep waiting. After the drive is reinserted and
// mounted, the copy resumes at offset 0, because the failure hit the very first read. Both files
// then arrive whole, including long.mp4, which ends 99 bytes into a further step.
TEST_F(FileBrowserTest, ASourceDrivePulledAndPutBackDuringAGroupCopy) {
  board.params.dvr_group_select = 2;
  put(kExt, "long.mp4", (2 << 20) + 99, 1);
  put(kExt, "next.mp4", 5000, 2);
  // Long steps: the copy sees the drive go and come back at once, and asks
  // its progress callback once a step.
  filesys_set_copy_recovery(600000, 2000);
  sim_drive_fail_reads(kSimDriveUsbExt, EIO, 1);  // the first read fails, as a drive going away does
  LogCapture log;
  RUN_BROWSER(kExt, kFilterVideo, copy_video_action, copy_files_action);
  ASSERT_TRUE(menu_titled("== 2 files selected =="));
  press(KEYPAD_MENU_OK);
  ASSERT_TRUE(log.wait_for("ERR_FILE_READ\n"));
  // The drive is pulled; the main loop unmounts it.
  sim_drive_remove(kSimDriveUsbExt);
  tick();
  ASSERT_TRUE(log.wait_for("waiting for drive to come back\n"));
  // Menu/Ok while it waits asks whether to cancel; No goes on.
  int n = menus();
  dvr_post_key(KEYPAD_MENU_OK);
  ASSERT_TRUE(new_menu("Cancel Copy Operation?", n));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(ui_screen_model().cursor, 1);
  press(KEYPAD_MENU_OK);
  // Back in; the tick mounts it and the copy resumes.
  sim_drive_insert(kSimDriveUsbExt);
  tick();
  ASSERT_TRUE(log.wait_for("resuming copy operation at 0\n"));
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(same_bytes(bytes(kInt, "long.mp4"), pattern((2 << 20) + 99, 1)));
  EXPECT_TRUE(same_bytes(bytes(kInt, "next.mp4"), pattern(5000, 2)));
  EXPECT_EQ(writers(kInt), 0);
}

// A key already pending when the progress callback runs makes it ask whether to cancel. Yes makes
// it return -1 and show "Cancelling...".
TEST_F(FileBrowserTest, TheCancelQuestionYesCancels) {
  ui_layout().play_source = kSd;
  dvr_post_key(KEYPAD_MENU_OK);
  int n = menus();
  run([] { return copy_progress_callback(123); });
  ASSERT_TRUE(new_menu("Cancel Copy Operation?", n));
  press(KEYPAD_UP);
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 0; }));
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), -1);
  EXPECT_EQ(ui_screen_model().notice, "Cancelling...");
  // Without a pending key the callback only updates the notice and returns 0. Its argument is in
  // tenths of a percent: 505 shows as 50.5%.
  run([] { return copy_progress_callback(505); });
  EXPECT_EQ(finish(), 0) << "no key pending: only the progress";
  const std::string notice = ui_screen_model().notice;
  ASSERT_GE(notice.size(), 6u) << notice;
  EXPECT_EQ(notice.substr(notice.size() - 6), " 50.5%");
}

// The list holds keep.mp4 and then drop.mp4. No on the confirmation returns to the list with the
// file intact. Yes deletes the file and relists the folder, so only keep.mp4 remains. The card is
// expected to be read-only again once the browser ends.
TEST_F(FileBrowserTest, DeleteAsksAndNoKeepsTheFile) {
  put(kSd, "keep.mp4", 10);
  put(kSd, "drop.mp4", 10);
  RUN_BROWSER(kSd, kFilterMedia, delete_file_action, nullptr);
  ASSERT_TRUE(menu_titled("== Files =="));
  int n = menus();
  choose_row(0);  // keep.mp4
  ASSERT_TRUE(new_menu("Delete keep.mp4, confirm?", n));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"Yes", "No"}));
  n = menus();
  choose_row(1);
  ASSERT_TRUE(new_menu("== Files ==", n));
  EXPECT_TRUE(exists(kSd, "keep.mp4"));
  n = menus();
  choose_row(1);  // drop.mp4
  ASSERT_TRUE(new_menu("Delete drop.mp4, confirm?", n));
  n = menus();
  choose_row(0);
  ASSERT_TRUE(new_menu("== Files ==", n));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"keep.mp4 10 B"})) << "listed again";
  press(KEYPAD_STOP_BACK);
  EXPECT_EQ(finish(), 0);
  EXPECT_FALSE(exists(kSd, "drop.mp4"));
  EXPECT_TRUE(sim_card_read_only());
}

// With everything marked at once, the group menu opens on Change selection, so Up is needed to
// reach Delete files. Files go in list order g4, g3, g2, g1. Each notice shows the share already
// done out of four: 0/4 is 0.0%, 1/4 is 25.0% and 3/4 is 75.0%.
TEST_F(FileBrowserTest, GroupDeleteShowsProgressPerFile) {
  board.params.dvr_group_select = 2;
  for (const char* name : {"g1.jpg", "g2.jpg", "g3.jpg", "g4.mp4"})
    put(kSd, name, 10);
  RUN_BROWSER(kSd, kFilterMedia, delete_file_action, delete_files_action);
  ASSERT_TRUE(menu_titled("== 4 files selected =="));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"Delete files", "Change selection", "Cancel"}));
  EXPECT_EQ(ui_screen_model().cursor, 1) << "on Change selection";
  press(KEYPAD_UP);
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 0; }));
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(notice_seen("Deleting... g4.mp4 0.0%"));
  EXPECT_TRUE(notice_seen("Deleting... g3.jpg 25.0%"));
  EXPECT_TRUE(notice_seen("Deleting... g1.jpg 75.0%"));
  for (const char* name : {"g1.jpg", "g2.jpg", "g3.jpg", "g4.mp4"})
    EXPECT_FALSE(exists(kSd, name)) << name;
  EXPECT_EQ(filesys_multi_source(), -1);
  EXPECT_TRUE(sim_card_read_only());
}

// Replaces the text of the running text entry as the keyboard feed does.
void type_over(const std::string& text) {
  // The UI thread may not have opened the text entry yet, so this waits until it is active.
  ASSERT_TRUE(eventually([] {
    std::lock_guard<std::mutex> g(text_entry_state().lock);
    return text_entry_state().active;
  }));
  TextEntryState& s = text_entry_state();
  // Backspacing from the cursor to position 0 clears the old text before the new text is inserted.
  // All edits happen while holding the entry's lock.
  std::lock_guard<std::mutex> g(s.lock);
  while (s.cursor > 0)
    keyboard_backspace();
  for (char c : text)
    keyboard_insert(c);
}

TEST_F(FileBrowserTest, RenameKeepsTheExtensionAndRefusesNamesOutsideTheFolder) {
  struct Case {
    const char* typed;
    const char* result_menu;  // "" when it worked
    const char* becomes;      // the name afterwards
  };
  // "clip" gains the old ".mp4", while "clip2.MP4" already has a suffix and is kept as typed.
  // "../x" would leave the folder and is refused. "other" becomes other.mp4, which already exists,
  // so that rename is refused and other.mp4 keeps its bytes.
  const Case cases[] = {
      {"clip", "", "clip.mp4"},
      {"clip2.MP4", "", "clip2.MP4"},
      {"../x", "Renaming file failed", nullptr},
      {"other", "Renamed file already exists.", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Results of earlier cases are removed so each case renames from the same starting files.
    for (const auto& n : {"clip.mp4", "clip2.MP4"})
      ::unlink((dir(kSd) + "/" + n).c_str());
    put(kSd, "20261213-090000.mp4", 10, 1);
    put(kSd, "other.mp4", 10, 2);
    ui_layout().play_source = kSd;
    const int n = menus();
    run([] { return rename_file_action("20261213-090000.mp4"); });
    type_over(c.typed);
    press(KEYPAD_MENU_OK);
    // A refused rename shows a menu and returns 0 with the file left in place. A rename that works
    // returns 1, meaning the directory changed.
    if (*c.result_menu) {
      ASSERT_TRUE(new_menu(c.result_menu, n));
      press(KEYPAD_MENU_OK);
      EXPECT_EQ(finish(), 0);
      EXPECT_TRUE(exists(kSd, "20261213-090000.mp4"));
      EXPECT_TRUE(same_bytes(bytes(kSd, "other.mp4"), pattern(10, 2)));
    } else {
      EXPECT_EQ(finish(), 1);
      EXPECT_FALSE(exists(kSd, "20261213-090000.mp4"));
      EXPECT_TRUE(same_bytes(bytes(kSd, c.becomes), pattern(10, 1)));
    }
  }
  struct stat st{};
  // Checks the card's root above DCIM, where "../x" plus the kept extension would have landed.
  EXPECT_NE(::stat((sim_card_host_dir() + "/x.mp4").c_str(), &st), 0) << "nothing outside the folder";
  // Escape cancels; a name without a '.' in its last five characters keeps none.
  put(kSd, "recording", 10, 3);
  run([] { return rename_file_action("recording"); });
  type_over("renamed");
  press(KEYPAD_STOP_BACK);
  EXPECT_EQ(finish(), 0);
  EXPECT_TRUE(exists(kSd, "recording"));
  run([] { return rename_file_action("recording"); });
  type_over("renamed");
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 1);
  EXPECT_TRUE(exists(kSd, "renamed"));
  // The suffix check still works for names shorter than five bytes: ".ts" is kept, giving b.ts.
  put(kSd, "a.ts", 10, 4);  // shorter than five bytes
  run([] { return rename_file_action("a.ts"); });
  type_over("b");
  press(KEYPAD_MENU_OK);
  EXPECT_EQ(finish(), 1);
  EXPECT_TRUE(exists(kSd, "b.ts"));
}

TEST_F(FileBrowserTest, FileManagementRowsFollowTheMountedStorage) {
  // A keyboard is plugged and scanned so rename rows can appear in the cases below.
  sim_input_plug(SimInputKind::kKeyboard);
  keyboard_scan();
  ASSERT_TRUE(input_keyboard_present());
  struct Case {
    const char* what;
    bool internal, external;
    int disable_ext, move, select;
    std::vector<std::string> rows;
  };
  // The table expects copy and move rows and the toggle only with both USB drives mounted and
  // external ports enabled. With ports disabled, only the internal drive is offered. The SD card
  // appears only when no USB drive is mounted, and the last row always shows the selection mode.
  const std::vector<Case> cases = {
      {"both drives", true, true, 0, 0, 0,
       {"Copy video from internal", "Copy video from external", "Copy snapshots from internal",
        "Copy snapshots from external", "Delete files from internal", "Delete files from external",
        "Rename files on internal", "Rename files on external", "Toggle Copy or Move", "Select files : Individual"}},
      {"both drives, move, group", true, true, 0, 1, 1,
       {"Move video from internal", "Move video from external", "Move snapshots from internal",
        "Move snapshots from external", "Delete files from internal", "Delete files from external",
        "Rename files on internal", "Rename files on external", "Toggle Copy or Move", "Select files : Group"}},
      {"external ports disabled", true, true, 1, 0, 2,
       {"Delete files from internal", "Rename files on internal", "Select files : All"}},
      {"only external", false, true, 0, 0, 0,
       {"Delete files from external", "Rename files on external", "Select files : Individual"}},
      {"only the SD card", false, false, 0, 0, 0,
       {"Delete files from SD Card", "Rename files on SD Card", "Select files : Individual"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A drive is inserted or removed and ticked only when its mount state differs from the case.
    // This keeps one tick per change as the cases run in order.
    for (int source : {kInt, kExt}) {
      const bool want = source == kInt ? c.internal : c.external;
      if (want != bool(filesys_is_mounted(source))) {
        if (want)
          sim_drive_insert(drive_of(source));
        else
          sim_drive_remove(drive_of(source));
        tick();
      }
    }
    board.params.dvr_disable_ext_ports = uint8_t(c.disable_ext);
    board.params.dvr_copy_or_move = uint8_t(c.move);
    board.params.dvr_group_select = uint8_t(c.select);
    const int n = menus();
    run([] {
      file_management_menu();
      return 0;
    });
    ASSERT_TRUE(new_menu("== File Management ==", n));
    EXPECT_EQ(ui_screen_model().rows, c.rows);
    press(KEYPAD_STOP_BACK);
    EXPECT_EQ(finish(), 0);
  }
  // Unplugged after the last case, so both USB drives are still out and only the SD card rows
  // remain.
  input_devices_reset();
  sim_input_unplug(SimInputKind::kKeyboard);
  const int n = menus();
  run([] {
    file_management_menu();
    return 0;
  });
  ASSERT_TRUE(new_menu("== File Management ==", n));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"Delete files from SD Card", "Select files : Individual"}))
      << "no rename without a keyboard or a pointer";
  press(KEYPAD_STOP_BACK);
  EXPECT_EQ(finish(), 0);
}

// No keyboard is plugged here, so rows 0 to 5 are the copy and delete rows, row 6 is the toggle
// and row 7 the selection mode. Choosing either redraws the menu with the cursor kept on the same
// row. Repeated Ok on row 7 cycles Individual, Group, All and back to Individual.
TEST_F(FileBrowserTest, FileManagementTogglesAndOpensTheBrowser) {
  put(kInt, "m.mp4", 1000, 1);
  int n = menus();
  run([] {
    file_management_menu();
    return 0;
  });
  ASSERT_TRUE(new_menu("== File Management ==", n));
  n = menus();
  // No keyboard or pointer: no rename rows.
  choose_row(6);  // Toggle Copy or Move
  ASSERT_TRUE(new_menu("== File Management ==", n));
  EXPECT_EQ(row_at(0), "Move video from internal");
  EXPECT_EQ(ui_screen_model().cursor, 6) << "the cursor stays";
  n = menus();
  choose_row(7);  // Select files
  ASSERT_TRUE(new_menu("== File Management ==", n));
  EXPECT_EQ(row_at(7), "Select files : Group");
  n = menus();
  press(KEYPAD_MENU_OK);
  ASSERT_TRUE(new_menu("== File Management ==", n));
  EXPECT_EQ(row_at(7), "Select files : All");
  n = menus();
  press(KEYPAD_MENU_OK);
  ASSERT_TRUE(new_menu("== File Management ==", n));
  EXPECT_EQ(row_at(7), "Select files : Individual");
  // Seven presses of Up bring the cursor from row 7 to row 0, the move row.
  for (int i = 0; i < 7; ++i)
    press(KEYPAD_UP);
  ASSERT_TRUE(eventually([] { return ui_screen_model().cursor == 0; }));
  n = menus();
  press(KEYPAD_MENU_OK);
  // The browser is titled after the chosen row, and it lists the internal drive's one file.
  ASSERT_TRUE(new_menu("== Move video from internal ==", n));
  EXPECT_EQ(ui_screen_model().rows, (std::vector<std::string>{"m.mp4 1.00 KB"}));
  n = menus();
  press(KEYPAD_MENU_OK);
  ASSERT_TRUE(message_shown("Moving video complete"));
  press(KEYPAD_MENU_OK);
  // The move took the browser's only file, so the browser ends and File Management is drawn again.
  ASSERT_TRUE(new_menu("== File Management ==", n)) << "the browser had no file left";
  press(KEYPAD_STOP_BACK);
  EXPECT_EQ(finish(), 0);
  // The toggle persists in the board parameters after the menu closes.
  EXPECT_EQ(board.params.dvr_copy_or_move, 1);
  EXPECT_TRUE(same_bytes(bytes(kExt, "m.mp4"), pattern(1000, 1)));
  EXPECT_FALSE(exists(kInt, "m.mp4"));
}

// With all three drives removed and ticked out, File Management shows only a message instead of
// its menu.
TEST_F(FileBrowserTest, NoStorageSaysSo) {
  for (int d : {kSimDriveUsbInt, kSimDriveUsbExt, kSimDriveCard})
    sim_drive_remove(d);
  tick();
  run([] {
    file_management_menu();
    return 0;
  });
  ASSERT_TRUE(message_shown("No storage device present."));
  press(KEYPAD_STOP_BACK);
  EXPECT_EQ(finish(), 0);
}

}  // namespace
