// The "== Setup ==" tree driven by keys: its rows, the date chain on the
// simulated clock, the video and audio pages with their pickers and limits,
// System Information with the settings actions, Serial Setup and the
// firmware install from storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "actions_fixture.h"
#include "capture/sound_env.h"
#include "core/flash.h"
#include "core/message_ids.h"
#include "core/serial_shared.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "platform/clock.h"
#include "platform/sim/clock_sim.h"
#include "record/firmware.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"
#include "ui/setup_internal.h"

namespace osd_test {
namespace {

// Fixture for the Setup tests: on top of the actions board it opens the flash, so page saves reach
// it and `flash_block` can read them back. It registers a serial stream control that the protocol
// rows can switch, and a playback environment whose passthru flag the audio page sets.
class SetupBoard : public ActionsBoard {
 protected:
  void SetUp() override {
    ActionsBoard::SetUp();
    // Flash must be open before any page saves; `TearDown` closes it last.
    ASSERT_EQ(0, mtd_open());
    // Without a control registered under `SERIAL_STREAM`, `stream_get_state_by_id` in the protocol
    // test would have nothing to report.
    stream_register(&serial_control_, nullptr, SERIAL_STREAM);
    getDisplayEnv()->playback = &playback_;
  }
  // Undoes `SetUp` after the base fixture has stopped its threads, then waits for any firmware
  // install started by a test before resetting the firmware state.
  void TearDown() override {
    ActionsBoard::TearDown();
    getDisplayEnv()->playback = nullptr;
    stream_unregister(SERIAL_STREAM);
    firmware_join();
    firmware_reset_for_tests();
    // Releases the hold set by `hold_clock`, then sets the simulated wall clock back to the host's
    // time so the next test does not start at a held date.
    clock_wall_hold(nullptr);
    clock_wall_set(std::time(nullptr));
    mtd_close();
  }

  // Waits for a menu titled title drawn after menus_shown reached `after`.
  static bool drawn(const std::string& title, int after) {
    // Only a draw counted after `after` matches. Choosing a row that returns to the same title
    // (e.g. "again" on "== Hooked ==") is seen only once the page has drawn again, not from the
    // draw already on screen.
    return eventually([&] {
      const ScreenModel m = ui_screen_model();
      return m.menus_shown > after && m.title == title;
    });
  }
  // Moves the cursor of the open menu to row and chooses it; then waits for
  // the menu titled next (drawn anew).
  static void choose(const std::string& row, const std::string& next) {
    // Steps the cursor one key at a time: 0x80 when the target row is further down, 0x40 when it
    // is above. Each press must move the cursor before the next is sent, so a key that is lost
    // fails the step instead of overshooting.
    const std::vector<std::string> rows = ui_screen_model().rows;
    const auto it = std::find(rows.begin(), rows.end(), row);
    // An `ASSERT` in a void helper returns only from the helper; the test then carries on and
    // fails on its next check or wait.
    ASSERT_NE(it, rows.end()) << "no row \"" << row << "\" in " << ::testing::PrintToString(rows);
    const int target = int(it - rows.begin());
    while (ui_screen_model().cursor != target) {
      const int at = ui_screen_model().cursor;
      press(at < target ? 0x80 : 0x40);
      ASSERT_TRUE(eventually([&] { return ui_screen_model().cursor != at; }));
    }
    // The draw count is taken before the choose key (0x10), so the wait below needs a draw made
    // after the choice. An empty `next` skips the wait, for a choice that ends the page or opens a
    // message box.
    const int shown = ui_screen_model().menus_shown;
    press(0x10);
    if (!next.empty())
      ASSERT_TRUE(drawn(next, shown)) << "after \"" << row << "\": " << ui_screen_model().title;
  }
  // Back is key 0x2; as with `choose`, an empty `next` means the caller does not expect another
  // menu.
  static void back(const std::string& next) {
    const int shown = ui_screen_model().menus_shown;
    press(0x2);
    if (!next.empty())
      ASSERT_TRUE(drawn(next, shown));
  }
  static std::vector<std::string> rows() { return ui_screen_model().rows; }
  // Compares whole row texts, so a row must match exactly, including its value part.
  static bool has_row(const std::string& row) {
    const std::vector<std::string> r = rows();
    return std::find(r.begin(), r.end(), row) != r.end();
  }
  // A file on the SD card, which is mounted for real.
  void card_file(const std::string& name, const std::string& bytes) {
    // Writes the bytes as they are into the host directory that backs the mounted card; an empty
    // string leaves an empty file.
    std::ofstream(board_.host("/sim/card/" + name), std::ios::binary) << bytes;
  }
  // The block as the next boot loads it from flash.
  static ParamBlock flash_block() {
    // Reads the block the next boot would load. A failed read is only an `EXPECT` failure and
    // returns the zeroed block, so field checks on it fail too.
    ParamBlock b{};
    EXPECT_EQ(0, get_cur_param_block(&b));
    return b;
  }

  // Registered under `SERIAL_STREAM` for the whole test; its state is what the protocol picker
  // switches.
  StreamControl serial_control_{};
  // Attached to the display environment in `SetUp`; the audio page's passthru row stores into
  // `playback_.passthru`.
  PlaybackEnv playback_{};
};

// ---- the Setup menu ----------------------------------------------------------------------

TEST_F(SetupBoard, SetupRowsFollowWhatIsThere) {
  // With the card mounted and `kStorageMmc` chosen, the storage row reads "SD Card" whenever the
  // external ports are on.
  mount_card();
  board.params.recording_storage_device = kStorageMmc;
  struct Case {
    const char* what;
    int ports_off;
    bool lang, firmware, zip;
    std::vector<std::string> rows;  // after the date row
  } cases[] = {
      {"plain", 0, false, false, false,
       {"Video", "Audio", "Record Storage Device : SD Card", "System Information", "Serial Setup"}},
      {"ports off: no storage row", 1, false, false, false, {"Video", "Audio", "System Information", "Serial Setup"}},
      {"language files, firmware and branding archive on the card", 0, true, true, true,
       {"Video", "Audio", "Record Storage Device : SD Card", "Set Language", "System Information", "Update Firmware",
        "Update custom.zip", "Serial Setup"}},
  };
  // Each case removes the language folder, the firmware image and the branding archive first, so a
  // row from one case cannot carry into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Any nonzero value removes the "Record Storage Device" row, as the second case shows.
    board.params.dvr_disable_ext_ports = uint8_t(c.ports_off);
    std::filesystem::remove_all(board_.host("/usr/html/lang"));
    if (c.lang)
      std::filesystem::create_directories(board_.host("/usr/html/lang"));
    std::filesystem::remove(board_.host("/sim/card/d7206.fw"));
    std::filesystem::remove(board_.host("/sim/card/custom.zip"));
    if (c.firmware)
      card_file("d7206.fw", "x");
    if (c.zip)
      card_file("custom.zip", "x");
    const int shown = ui_screen_model().menus_shown;
    // The comma operator runs the menu on the menu thread and gives `run` its 0 result.
    run([] { return setup_menu(), 0; });
    ASSERT_TRUE(drawn("== Setup ==", shown));
    std::vector<std::string> r = rows();
    ASSERT_FALSE(r.empty());
    // The first row carries the live clock, so it is matched as a pattern: a 20xx date and a
    // 12-hour time with AM or PM and no leading zero on the hour.
    EXPECT_TRUE(std::regex_match(r[0], std::regex(R"(Set Date/Time  20\d\d-\d\d-\d\d \d{1,2}:\d\d(AM|PM))"))) << r[0];
    r.erase(r.begin());
    EXPECT_EQ(r, c.rows);
    back("");
    finish();
  }
}

// A page from its row table: a fixed label, a message's live text, a formatted
// row, and a row not offered; the cursor starts on the row asked for, counted
// among those shown, and a row whose choice returns true ends the page.
int g_page_choices = 0;
// Fills the row text on each display; `snprintf` keeps it within `size` bytes, NUL included.
void formatted_row(char* out, size_t size) { std::snprintf(out, size, "%s", "formatted"); }
// A `shown` callback that returns false keeps its row out of the page, so "not offered" never
// appears among the rows.
bool never_shown() { return false; }
// Counts each choice so the test can tell whether the row's callback ran; returning true ends the
// page.
bool choose_and_end() {
  ++g_page_choices;
  return true;
}
// Four table rows, of which three are shown: a plain label, the live text of `kMsgSetupMenu`, and
// the formatted row that ends the page.
constexpr SetupRow kPageRows[] = {
    {.label = "a label"},
    {.shown = never_shown, .label = "not offered"},
    {.message = kMsgSetupMenu},
    {.text = formatted_row, .choose = choose_and_end},
};

TEST_F(SetupBoard, APageShowsItsTableRowsAndStartsOnTheRowAsked) {
  // Replacing the message text before the page opens proves the row reads the table at display
  // time; `message_table_reset` at the end restores the built-in texts for later tests.
  const std::string live_text = "== Einrichtung ==";
  ASSERT_EQ(0, message_table_set(kMsgSetupMenu, live_text.c_str()));
  g_page_choices = 0;
  const int shown = ui_screen_model().menus_shown;
  // The page is asked to start at 3 with saving off; the check below expects the cursor on
  // "formatted".
  run([] { return setup_run_titled_page("== Page ==", kPageRows, std::size(kPageRows), false, 3), 0; });
  ASSERT_TRUE(drawn("== Page ==", shown));
  EXPECT_EQ(rows(), (std::vector<std::string>{"a label", live_text, "formatted"}));
  const bool on_formatted = cursor_row() == "formatted";
  EXPECT_TRUE(on_formatted) << "cursor on row " << ui_screen_model().cursor;
  // If the cursor is elsewhere, Back ends the page instead, so `finish` still returns and no
  // choice is counted.
  press(on_formatted ? 0x10 : 0x2);  // choose it, or leave
  finish();
  EXPECT_EQ(g_page_choices, on_formatted ? 1 : 0);
  message_table_reset();
}

// A page that draws beside its rows: before_each runs just before every
// display, after once when the page ends and before a saving page's save; a
// row that ends the page still runs after, and then nothing is saved.
std::vector<int> g_hook_draws;  // the menus drawn so far, each time before_each ran
// Counts how often `after` ran; it must be exactly one per page.
int g_hook_afters = 0;
int g_hook_flash_at_after = -1;  // "DVR_SplashScreenTime" in flash when after ran
void hook_before_each() { g_hook_draws.push_back(ui_screen_model().menus_shown); }
void hook_after() {
  ++g_hook_afters;
  ParamBlock b{};
  // Reads flash at the moment `after` runs, so the test can see whether the page's save had
  // already happened; -1 marks a failed read.
  g_hook_flash_at_after = get_cur_param_block(&b) == 0 ? b.dvr_splash_screen_time : -1;
}
// Returning false keeps the page open, which forces the second display that `before_each` must
// also precede.
bool choose_and_stay() { return false; }
constexpr SetupRow kHookedRows[] = {
    {.choose = choose_and_stay, .label = "again"},
    {.choose = choose_and_end, .label = "end"},
};

// Two ways out: Back saves the page, while the "end" row ends it without saving. Both must run
// `after` exactly once and before any save.
TEST_F(SetupBoard, APageHookDrawsBeforeEveryDisplayAndAfterRunsOnceBeforeTheSave) {
  static const struct {
    const char* leave;  // the row that ends the page, or "" for Back
    bool saved;
  } kCases[] = {{"", true}, {"end", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(*c.leave ? c.leave : "Back");
    // Flash holds 1 and memory holds 2, so the value in flash afterwards tells whether the page
    // saved.
    board.params.dvr_splash_screen_time = 1;
    ASSERT_EQ(0, save_param_block(&board.params));
    board.params.dvr_splash_screen_time = 2;  // changed, not saved yet
    g_hook_draws.clear();
    g_hook_afters = 0;
    const int shown = ui_screen_model().menus_shown;
    run([] {
      // With `save` set, leaving by Back writes `board.params` to flash after `after` has run.
      setup_run({.title = "== Hooked ==",
                 .rows = kHookedRows,
                 .save = true,
                 .before_each = hook_before_each,
                 .after = hook_after});
      return 0;
    });
    ASSERT_TRUE(drawn("== Hooked ==", shown));
    choose("again", "== Hooked ==");
    if (*c.leave)
      choose(c.leave, "");
    else
      back("");
    finish();
    // `before_each` records the draw count before each display: `shown` before the first, `shown +
    // 1` before the redraw that follows "again".
    EXPECT_EQ(g_hook_draws, (std::vector<int>{shown, shown + 1})) << "once before each display";
    EXPECT_EQ(g_hook_afters, 1);
    EXPECT_EQ(g_hook_flash_at_after, 1) << "after runs before the save";
    EXPECT_EQ(flash_block().dvr_splash_screen_time, c.saved ? 2 : 1);
  }
}

// ---- date and time ------------------------------------------------------------------------

// Holds the simulated clock at a local time; returns it.
time_t hold_clock(int year, int month, int day, int hour, int minute) {
  // Builds a local time; `tm_isdst = -1` lets `mktime` decide daylight saving. For example, (2026,
  // 6, 15, 10, 20) gives `tm_year` 126 and `tm_mon` 5.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  const time_t t = std::mktime(&tm);
  const timeval tv{t, 0};
  // Only the simulated clock is held; `TearDown` releases it.
  clock_wall_hold(&tv);
  return t;
}

// A language chosen from the open Setup menu shows at once in its title,
// also when one loaded language replaces another (whose texts are freed).
TEST_F(SetupBoard, TheSetupMenuTakesTheTitleOfTheLanguageChosenFromIt) {
  // Two language files are written, each with the 176 built-in messages first and its own Setup
  // title on the next line.
  std::filesystem::create_directories(board_.host("/usr/html/lang"));
  // The English texts up to the Setup title (one line each), then a title of its own.
  const auto language = [this](const std::string& name, const std::string& setup_title) {
    std::string text;
    // One line per message, in id order, so the line after them is the text the Setup title is
    // read from.
    for (int id = 0; id < 176; ++id)
      text += std::string(kBuiltinMessages[id]) + "\n";
    std::ofstream(board_.host("/usr/html/lang/" + name + ".txt"), std::ios::binary) << text << setup_title << "\n";
  };
  // The one-line-per-message layout holds only if no built-in text contains a newline or a
  // backslash.
  for (int id = 0; id < 176; ++id)
    ASSERT_EQ(std::string(kBuiltinMessages[id]).find_first_of("\n\\"), std::string::npos) << id;
  language("Deutsch", "== Einrichtung ==");
  language("Cymraeg", "== Gosod ==");
  // No language is loaded at the start, so the first choice loads one and the second replaces it.
  board.params.dvr_language[0] = '\0';
  run([] {
    setup_menu();
    return 0;
  });
  ASSERT_TRUE(menu_titled("== Setup =="));
  // After each language is chosen, the Setup menu must redraw with that language's title; the
  // second pass checks replacement of an already loaded language.
  for (const auto& [name, title] : {std::pair{"Deutsch", "== Einrichtung =="}, std::pair{"Cymraeg", "== Gosod =="}}) {
    choose("Set Language", "== Set Language ==");
    choose(name, title);
  }
  back("");
  finish();
  message_table_reset();
}

TEST_F(SetupBoard, DayDecadesFollowTheMonth) {
  // The clock is held at 2026-06-15, so the year picker opens on 2026, and Back must leave the
  // clock at exactly this time.
  const time_t held = hold_clock(2026, 6, 15, 10, 20);
  struct Case {
    const char *year, *month;
    std::vector<std::string> decades;
  } cases[] = {
      {"2028", "February", {" 1- 9", "10-19", "20-29"}},
      {"2027", "February", {" 1- 9", "10-19", "20-28"}},
      {"2027", "April", {" 1- 9", "10-19", "20-29", "30"}},
      {"2039", "December", {" 1- 9", "10-19", "20-29", "30-31"}},
  };
  // The day decades end on the month's last day: February has 29 in 2028 and 28 in 2027, April's
  // 30 stands alone, and December gives "30-31".
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.year) + " " + c.month);
    const int shown = ui_screen_model().menus_shown;
    run([] { return setup_date_chain(), 0; });
    ASSERT_TRUE(drawn("== Set Year ==", shown));
    // The year picker has 14 rows.
    EXPECT_EQ(rows().size(), 14u);
    EXPECT_EQ(rows()[size_t(ui_screen_model().cursor)], "2026") << "the cursor starts on the current year";
    choose(c.year, "== Set Month ==");
    choose(c.month, "== Set Day ==");
    EXPECT_EQ(rows(), c.decades);
    back("");  // Back at any step leaves without setting the clock
    finish();
    EXPECT_EQ(clock_wall_time(), held);
  }
}

// The whole chain ends in 2027-04-30 19:34 on the simulated clock: April 30 is its own decade, so
// the day is taken at once, and PM turns hour 7 into 19.
TEST_F(SetupBoard, DateChainSetsTheSimulatedClockOnly) {
  hold_clock(2026, 6, 15, 10, 20);
  const time_t host_before = std::time(nullptr);
  board.params.dvr_disable_ext_ports = 0;
  const int shown = ui_screen_model().menus_shown;
  run([] { return setup_menu(), 0; });
  ASSERT_TRUE(drawn("== Setup ==", shown));
  EXPECT_EQ(rows()[0], "Set Date/Time  2026-06-15 10:20AM");
  choose(rows()[0], "== Set Year ==");
  choose("2027", "== Set Month ==");
  choose("April", "== Set Day ==");
  choose("30", "== Set Hour ==");  // a decade of one day is taken without asking
  choose("7", "== Set Minute ==");
  // Choosing a minute decade redraws the same title with its ten minutes as rows.
  choose("30-39", "== Set Minute ==");
  EXPECT_EQ(rows(), (std::vector<std::string>{"30", "31", "32", "33", "34", "35", "36", "37", "38", "39"}));
  choose("34", "== Set AM/PM ==");
  choose("PM", "== Setup ==");
  EXPECT_EQ(rows()[0], "Set Date/Time  2027-04-30 7:34PM");
  back("");
  finish();
  std::tm want{};
  // 127 and 3 are `mktime`'s years since 1900 and zero-based month, i.e. 2027 and April.
  want.tm_year = 127;
  want.tm_mon = 3;
  want.tm_mday = 30;
  want.tm_hour = 19;
  want.tm_min = 34;
  want.tm_isdst = -1;
  EXPECT_EQ(clock_wall_time(), std::mktime(&want));
  // The host clock may have moved only by the test's own run time; an hour is the bound.
  EXPECT_LT(std::llabs(int64_t(std::time(nullptr)) - int64_t(host_before)), 3600) << "the host's clock is untouched";
}

// ---- the video page ---------------------------------------------------------------------------

TEST_F(SetupBoard, LimitDefaultShowsFourGigabytesAndIsSaved) {
  // Mode 2 shows the limit in minutes; choosing "Default 4 GB" switches to mode 0, and leaving the
  // page by Back saves it to flash.
  board.params.recording_duration_mode = 2;
  board.params.recording_duration = 30;
  const int shown = ui_screen_model().menus_shown;
  run([] { return setup_video_page(), 0; });
  ASSERT_TRUE(drawn("== Setup Video ==", shown));
  EXPECT_EQ(rows().back(), "Recording Limit: 30 Minutes");
  choose("Recording Limit: 30 Minutes", "== Recording Limit ==");
  EXPECT_EQ(rows(), (std::vector<std::string>{"Default 4 GB", "30 Minutes", "+100", "+10", "+1", "-1", "-10", "-100",
                                              "Change duration mode: Minutes"}));
  choose("Default 4 GB", "== Setup Video ==");
  EXPECT_EQ(rows().back(), "Recording Limit: 4 GB");
  back("");
  finish();
  EXPECT_EQ(flash_block().recording_duration_mode, 0) << "Back saves the page";
}

// Each step is clamped to its mode's bounds. For example, KB 4194250 + 100 stops at 4194304, MB
// 4090 + 10 and hours 4000 + 100 stop at 4096, seconds 5 − 10 stops at 1, and MB 20 − 10 or 15 −
// 10 stops at 10.
TEST_F(SetupBoard, LimitStepsStopAtTheirBounds) {
  struct Case {
    const char* what;
    int mode;
    uint32_t start;
    const char* step;
    uint32_t want;
  } cases[] = {
      {"KB upper limit", 4, 4194250, "+100", 4194304},
      {"MB upper limit", 5, 4090, "+10", 4096},
      {"hours upper limit", 3, 4000, "+100", 4096},
      {"seconds lower limit", 1, 5, "-10", 1},
      {"MB lower limit reached", 5, 20, "-10", 10},
      {"MB lower limit passed", 5, 15, "-10", 10},
      {"a plain step", 2, 50, "-1", 49},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    board.params.recording_duration_mode = uint8_t(c.mode);
    board.params.recording_duration = c.start;
    const int shown = ui_screen_model().menus_shown;
    run([] { return recording_limit_menu(), 0; });
    ASSERT_TRUE(drawn("== Recording Limit ==", shown));
    choose(c.step, "== Recording Limit ==");
    // Row 1 is the value row, showing the number and its unit; the menu redraws under the same
    // title after a step.
    EXPECT_EQ(rows()[1], std::to_string(c.want) + " " + setup_limit_unit(c.mode)) << "the menu stays open";
    back("");
    finish();
    // Only memory is checked here, since Back leaves the menu; the mode must not change from a
    // step.
    EXPECT_EQ(board.params.recording_duration, c.want);
    EXPECT_EQ(board.params.recording_duration_mode, c.mode);
  }
}

// In the default mode the value row still shows MB (700 → "700 MB"). Choosing it stores mode 5 and
// ends the menu, so no redraw is awaited.
TEST_F(SetupBoard, LimitValueRowAndDurationMode) {
  board.params.recording_duration_mode = 0;
  board.params.recording_duration = 700;
  int shown = ui_screen_model().menus_shown;
  run([] { return recording_limit_menu(), 0; });
  ASSERT_TRUE(drawn("== Recording Limit ==", shown));
  EXPECT_EQ(rows()[1], "700 MB");
  choose("700 MB", "");
  finish();
  EXPECT_EQ(board.params.recording_duration_mode, 5) << "the value row turns the default into MB";

  shown = ui_screen_model().menus_shown;
  run([] { return recording_limit_menu(), 0; });
  ASSERT_TRUE(drawn("== Recording Limit ==", shown));
  choose("Change duration mode: MB", "== Duration Mode ==");
  EXPECT_EQ(rows(), (std::vector<std::string>{"Seconds", "Minutes", "Hours", "KB", "MB"}));
  // The picker's cursor starts on the current mode: modes 1 to 5 are rows 0 to 4, so MB (5) is row
  // 4 and Hours is mode 3.
  EXPECT_EQ(ui_screen_model().cursor, 4);
  choose("Hours", "== Recording Limit ==");
  EXPECT_EQ(rows()[1], "700 Hours");
  back("");
  finish();
  EXPECT_EQ(board.params.recording_duration_mode, 3);
}

TEST_F(SetupBoard, VideoPagePickersStoreTheirRows) {
  // The bit rate in bits per second shows as 6000kbps, and the picker opens on "6 Mbps".
  board.params.video[0].bit_rate = 6000000;
  board.params.video[1].jpeg_quality = 85;
  board.params.recording_seek_amount = 30;
  board.params.recording_format = 0;
  const int shown = ui_screen_model().menus_shown;
  run([] { return setup_video_page(), 0; });
  ASSERT_TRUE(drawn("== Setup Video ==", shown));
  choose("Video Bit Rate : 6000kbps", "== Video Bit Rate ==");
  EXPECT_EQ(rows()[size_t(ui_screen_model().cursor)], "6 Mbps");
  choose("10 Mbps", "== Setup Video ==");
  choose("Snapshot Quality : 85", "== Snapshot Quality ==");
  EXPECT_EQ(rows()[size_t(ui_screen_model().cursor)], "85");
  choose("97 (best)", "== Setup Video ==");
  // The quality picker opens with the cursor on its first row, "97 (best)", once 97 is stored.
  choose("Snapshot Quality : 97", "== Snapshot Quality ==");
  EXPECT_EQ(ui_screen_model().cursor, 0);
  choose("50", "== Setup Video ==");
  choose("Playback Seek : 30", "== Playback Seek Amount (seconds) ==");
  EXPECT_EQ(rows()[size_t(ui_screen_model().cursor)], "30");
  choose("Continuous", "== Setup Video ==");
  // The row label ends in a blank after "MP4" and must be matched with it.
  choose("Recording Format : MP4 ", "== Recording Format ==");
  // One row per "Recording.Format" value, in the order of the values.
  EXPECT_EQ(rows(), (std::vector<std::string>{"MP4", "TS", "MP4 no-audio", "TS no-audio"}));
  EXPECT_EQ(ui_screen_model().cursor, 0);
  choose("TS no-audio", "== Setup Video ==");
  EXPECT_TRUE(has_row("Video Bit Rate : 10000kbps"));
  EXPECT_TRUE(has_row("Snapshot Quality : 50"));
  EXPECT_TRUE(has_row("Playback Seek : Continuous"));
  EXPECT_TRUE(has_row("Recording Format : TS no-audio"));
  // A row with this text must not appear on the page.
  EXPECT_FALSE(has_row("~Snapshot Overlay : On")) << "hidden";
  back("");
  finish();
  // Back saves the page; "Continuous" is stored as 0 and "TS no-audio" as format 3, its row index.
  const ParamBlock saved = flash_block();
  EXPECT_EQ(saved.video[0].bit_rate, 10000000u);
  EXPECT_EQ(saved.video[1].jpeg_quality, 50);
  EXPECT_EQ(saved.recording_seek_amount, 0);
  EXPECT_EQ(saved.recording_format, 3);
}

// ---- the audio page ------------------------------------------------------------------------------

TEST_F(SetupBoard, AudioPageStoresBothChannelsAndPassthru) {
  // Both input channels at 60 show as volume 5, and output channels at 50 also as 5. Mute mode 2
  // reads "Unmute".
  board.params.audio_volume_left = board.params.audio_volume_right = 60;
  board.params.audio_out_volume_left = board.params.audio_out_volume_right = 50;
  board.params.audio_agc_left = board.params.audio_agc_right = 0;
  board.params.recording_mute_at_start = 2;
  board.params.audio_input = 0;
  board.params.dvr_audio_passthru = 0;
  playback_.passthru.store(0);
  const int shown = ui_screen_model().menus_shown;
  run([] { return setup_audio_page(), 0; });
  ASSERT_TRUE(drawn("== Setup Audio ==", shown));
  EXPECT_EQ(rows(), (std::vector<std::string>{"Audio Volume : 5", "Audio AGC : Off", "Mute Recording at Start : Unmute",
                                              "Audio Input : Mic", "Playback Volume : 5",
                                              "Audio passthru : Disabled"}));
  choose("Audio Volume : 5", "== Audio Volume ==");
  choose("10 (max)", "== Setup Audio ==");
  choose("Playback Volume : 5", "== Audio Volume ==");
  choose("0 (min)", "== Setup Audio ==");
  // The AGC, mute and passthru rows change their value in place and redraw the page instead of
  // opening a picker.
  choose("Audio AGC : Off", "== Setup Audio ==");
  choose("Mute Recording at Start : Unmute", "== Setup Audio ==");
  choose("Audio Input : Mic", "== Select Audio Input ==");
  choose("Line Mono Right", "== Setup Audio ==");
  choose("Audio passthru : Disabled", "== Setup Audio ==");
  EXPECT_EQ(rows(), (std::vector<std::string>{"Audio Volume : 10", "Audio AGC : On", "Mute Recording at Start : Disabled",
                                              "Audio Input : Line Mono Right", "Playback Volume : 0",
                                              "Audio passthru : Enabled"}));
  // The passthru row writes the playback environment straight away, before the page is left or
  // saved.
  EXPECT_EQ(playback_.passthru.load(), 1) << "the audio output follows at once";
  back("");
  finish();
  // The input's "10 (max)" is stored as 119 on both channels and the output's "0 (min)" as 0.
  // "Line Mono Right" sets the input to 1, one channel and the right mono channel.
  const ParamBlock saved = flash_block();
  EXPECT_EQ(saved.audio_volume_left, 119);
  EXPECT_EQ(saved.audio_volume_right, 119);
  EXPECT_EQ(saved.audio_out_volume_left, 0);
  EXPECT_EQ(saved.audio_out_volume_right, 0);
  EXPECT_EQ(saved.audio_agc_right, 1);
  EXPECT_EQ(saved.recording_mute_at_start, 0);
  EXPECT_EQ(saved.audio_input, 1);
  EXPECT_EQ(saved.audio_channels, 1);
  EXPECT_EQ(saved.audio_mono_mode, kAudioMonoRight) << "the channel the row names";
  EXPECT_EQ(saved.dvr_audio_passthru, 1);
}

// ---- System Information and the settings actions ----------------------------------------------------

TEST_F(SetupBoard, SystemInformationRows) {
  // The storage rows follow what is mounted. Save and Load appear only with storage present, and
  // `dvr_hide_params_menu` removes the separator and the settings rows.
  struct Case {
    const char* what;
    bool card, card_problem, internal, hide;
    std::vector<std::string> tail;  // the rows after the three version rows
  } cases[] = {
      {"nothing mounted", false, false, false, false,
       {"SD Card: not present", "========================", "Reset System Parameters"}},
      {"card problem", false, true, false, true, {"SD Card: Unsupported format"}},
      {"card and an internal drive without figures", true, false, true, false,
       {"SD Card: 2.00 GB, 1.50 GB free", "Internal: not ready", "========================", "Reset System Parameters",
        "Save System Parameters", "Load System Parameters"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from no mounts, so mounts and error counts from the previous case do not
    // carry over.
    filesys_reset();
    if (c.card)
      fake_mount(kSourceSdCard, 1500000000);
    if (c.internal)
      fake_mount(kSourceInternal, kUnknownSpace);
    // A mount error count of 2 makes the card row read "Unsupported format".
    if (c.card_problem)
      fs_state().slots[0].mount_errors.store(2);
    if (c.card) {  // total 2 GB
      // Total size is written under the same lock the storage code takes, so the menu thread never
      // reads a half-updated slot.
      FilesysLock guard("test", __LINE__);
      fs_state().slots[0].total_blocks = 2000000000;
    }
    board.params.dvr_hide_params_menu = uint8_t(c.hide);
    const int shown = ui_screen_model().menus_shown;
    run([] { return system_information_menu(), 0; });
    ASSERT_TRUE(drawn("== System Information ==", shown));
    std::vector<std::string> r = rows();
    ASSERT_GE(r.size(), 3u);
    // The three version rows depend on the build and the board, so only their shape is checked.
    EXPECT_TRUE(std::regex_match(r[0], std::regex(R"(Serial Number: \d+)"))) << r[0];
    EXPECT_TRUE(std::regex_match(r[1], std::regex(R"(Firmware Ver: \d+)"))) << r[1];
    EXPECT_TRUE(std::regex_match(r[2], std::regex(R"(Bootloader Ver: \d+\.\d+\.\d+)"))) << r[2];
    r.erase(r.begin(), r.begin() + 3);
    EXPECT_EQ(r, c.tail);
    back("");
    finish();
  }
}

TEST_F(SetupBoard, SaveWithOnlyTheCardWritesConfigToIt) {
  mount_card();
  board.params.video[0].bit_rate = 7000000;
  const int shown = ui_screen_model().menus_shown;
  const int boxes = ui_screen_model().boxes_shown;
  run([] { return system_information_menu(), 0; });
  ASSERT_TRUE(drawn("== System Information ==", shown));
  // The Save row opens a message box instead of a menu, so the test waits for the box count to
  // rise.
  choose("Save System Parameters", "");
  ASSERT_TRUE(eventually([&] { return ui_screen_model().boxes_shown > boxes; }));
  EXPECT_EQ(ui_screen_model().message, "Saved config.txt to SD Card");
  // Closing the box with Menu/Ok does not choose the row below it again.
  const int menus = ui_screen_model().menus_shown;
  // The same key that chooses rows closes the box; `boxes_shown` rising by exactly one shows the
  // Save row was not chosen a second time.
  press(0x10);
  ASSERT_TRUE(drawn("== System Information ==", menus));
  back("");
  finish();
  EXPECT_EQ(ui_screen_model().boxes_shown, boxes + 1);
  std::ifstream f(board_.host("/sim/card/config.txt"), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Settings are written as "Name = value" lines ended with CR LF.
  EXPECT_NE(text.find("Video[0].BitRate = 7000000\r\n"), std::string::npos);
}

TEST_F(SetupBoard, LoadReadsConfigAndSaves) {
  mount_card();
  card_file("config.txt", "Video[0].BitRate = 3000000\r\nRecording.SeekAmount = 40\r\n");
  // `answer_first` runs the action, closes its first message box with Back and returns that box's
  // text.
  std::string shown = answer_first([] { return load_config_action(), 0; }, 0x2);
  EXPECT_EQ(shown, "Loaded config.txt from SD Card");
  EXPECT_EQ(board.params.video[0].bit_rate, 3000000u);
  // Loading also saves: a value only in the card's file reaches flash.
  EXPECT_EQ(flash_block().recording_seek_amount, 40);

  filesys_reset();  // no storage at all
  // With no storage mounted at all, saving fails with this message.
  shown = answer_first([] { return save_config_action(), 0; }, 0x2);
  EXPECT_EQ(shown, "Failed to save system parameters");
}

// With the internal and external drives both present, a menu offers just those two and returns the
// source chosen, or -1 on Back.
TEST_F(SetupBoard, StorageChoiceWithBothDrives) {
  fake_mount(kSourceInternal, 1000);
  fake_mount(kSourceExternal, 1000);
  fake_mount(kSourceSdCard, 1000);
  int shown = ui_screen_model().menus_shown;
  run([] { return choose_storage_device(); });
  ASSERT_TRUE(drawn("Choose Storage Device", shown));
  EXPECT_EQ(rows(), (std::vector<std::string>{"Internal", "External"}));
  choose("External", "");
  EXPECT_EQ(finish(), kSourceExternal);
  shown = ui_screen_model().menus_shown;
  run([] { return choose_storage_device(); });
  ASSERT_TRUE(drawn("Choose Storage Device", shown));
  back("");
  EXPECT_EQ(finish(), -1);
  filesys_reset();
  fake_mount(kSourceExternal, 1000);
  fake_mount(kSourceSdCard, 1000);
  // With only the external drive and the card, or only the card, no menu is shown and the call
  // returns the source at once on the test thread.
  EXPECT_EQ(choose_storage_device(), kSourceExternal);
  filesys_reset();
  fake_mount(kSourceSdCard, 1000);
  EXPECT_EQ(choose_storage_device(), kSourceSdCard);
}

// A reset restores the defaults but keeps the serial baud rate, the serial stream id and the
// keypad settings, and saves the result to flash.
TEST_F(SetupBoard, ResetKeepsSerialAndKeypadSettings) {
  board.params.video[0].bit_rate = 9000000;
  board.params.serial_baud_rate = 4800;
  board.params.serial_stream_id = 6;
  board.params.keys_map[3] = 9;
  board.params.keys_menu_back_option = 2;
  std::string shown = answer_first([] { return reset_params(), 0; }, 0x2);
  EXPECT_EQ(shown, "System parameters reset to default");
  EXPECT_EQ(board.params.video[0].bit_rate, kParamDefaults.video[0].bit_rate);
  EXPECT_EQ(board.params.serial_baud_rate, 4800u);
  EXPECT_EQ(board.params.serial_stream_id, 6);
  EXPECT_EQ(board.params.keys_map[3], 9);
  EXPECT_EQ(board.params.keys_menu_back_option, 2);
  EXPECT_EQ(flash_block().video[0].bit_rate, kParamDefaults.video[0].bit_rate);

  // The branding's config.txt takes the place of the defaults.
  std::filesystem::create_directories(board_.host("/usr/html"));
  // A branding config.txt under /usr/html is applied in place of the defaults, yet its serial baud
  // rate is still overridden by the kept value.
  std::ofstream(board_.host("/usr/html/config.txt")) << "Video[0].BitRate = 4000000\r\nSerial.BaudRate = 9600\r\n";
  board.params.serial_baud_rate = 4800;
  shown = answer_first([] { return reset_params(), 0; }, 0x2);
  EXPECT_EQ(shown, "System parameters reset to default");
  EXPECT_EQ(board.params.video[0].bit_rate, 4000000u);
  EXPECT_EQ(board.params.serial_baud_rate, 4800u) << "the serial settings are kept";
}

TEST_F(SetupBoard, UnmountableCardIsOfferedForFormatting) {
  // With two mount errors the card row reports the unsupported format and, when chosen, offers
  // formatting.
  fs_state().slots[0].mount_errors.store(2);  // the storage layer reports the card's problem
  const int shown = ui_screen_model().menus_shown;
  run([] { return system_information_menu(), 0; });
  ASSERT_TRUE(drawn("== System Information ==", shown));
  choose("SD Card: Unsupported format", "Format SD Card, confirm?");
  EXPECT_EQ(rows(), (std::vector<std::string>{"Yes, ERASE EVERYTHING on SD Card", "No"}));
  // The confirm menu starts on "No", so a single choose key does not erase the card.
  EXPECT_EQ(ui_screen_model().cursor, 1) << "the cursor starts on No";
  choose("No", "");
  finish();  // a storage row leaves the page either way
  const std::string shell_before = host_file_text(board_.host("/sim/shell.log"));
  // Choosing "No" runs no format command in the simulated shell.
  EXPECT_EQ(shell_before.find("mkfs.vfat"), std::string::npos);

  run([] { return system_information_menu(), 0; });
  ASSERT_TRUE(menu_titled("== System Information =="));
  choose("SD Card: Unsupported format", "Format SD Card, confirm?");
  choose("Yes, ERASE EVERYTHING on SD Card", "");
  finish();
  // "Yes" shows the wait notice and runs `mkfs.vfat`, which the simulated shell logs.
  const std::vector<std::string> notices = ui_screen_model().notices;
  EXPECT_NE(std::find(notices.begin(), notices.end(), "Formatting SD Card, please wait..."), notices.end());
  EXPECT_NE(host_file_text(board_.host("/sim/shell.log")).find("mkfs.vfat"), std::string::npos);
}

// ---- the branding archive ------------------------------------------------------------------------------

TEST_F(SetupBoard, CustomZipResults) {
  mount_card();
  const std::string zip = board_.host("/sim/card/custom.zip");
  // Builds a real zip archive holding one member with the given text, using Python's `zipfile`.
  auto make_zip = [&](const std::string& member, const std::string& text) {
    const ToolResult r = run_tool({"python3", "-c",
                                   "import sys, zipfile\n"
                                   "with zipfile.ZipFile(sys.argv[1], 'w') as z: z.writestr(sys.argv[2], sys.argv[3])",
                                   zip, member, text});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* shown;
  } cases[] = {
      {"an empty file clears the archive", [&] { card_file("custom.zip", ""); }, "custom.zip cleared"},
      {"too large", [&] { card_file("custom.zip", std::string(0x1FFFC, 'z')); }, "Custom.zip limited to 128KB"},
      {"not an archive", [&] { card_file("custom.zip", std::string(300, 'z')); }, "Custom.zip failed, contact support"},
      {"an archive", [&] { make_zip("index.html", "<html></html>"); }, "custom.zip saved"},
  };
  // The result depends on the file: empty clears the archive, 0x1FFFC bytes hits the size limit,
  // and 300 bytes that are not a zip fail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    EXPECT_EQ(answer_first([] { return update_custom_zip(), 0; }, 0x2), c.shown);
  }

  // An archive with a config.txt asks whether to reset to it.
  make_zip("config.txt", "Video[0].BitRate = 4000000\r\n");
  // An archive holding config.txt asks before resetting. Back keeps the current bit rate, while
  // "Yes" resets to the archive's values and shows the reset message.
  board.params.video[0].bit_rate = 8000000;
  EXPECT_EQ(answer_first([] { return update_custom_zip(), 0; }, 0x2), "Reset System Parameters");
  EXPECT_EQ(board.params.video[0].bit_rate, 8000000u) << "Back keeps the settings";
  const int shown = ui_screen_model().menus_shown;
  run([] { return update_custom_zip(), 0; });
  ASSERT_TRUE(drawn("Reset System Parameters", shown));
  EXPECT_EQ(rows(), (std::vector<std::string>{"Yes", "No"}));
  choose("Yes", "");
  ASSERT_TRUE(eventually([] { return ui_screen_model().message == "System parameters reset to default"; }));
  press(0x2);
  finish();
  EXPECT_EQ(board.params.video[0].bit_rate, 4000000u);
}

// ---- Serial Setup -------------------------------------------------------------------------------------

TEST_F(SetupBoard, BaudMenuStartsOnTheRateOrOn115200) {
  // 4800 is not offered by the picker, whose cursor then starts on "115200". Row 3 shows the
  // connection line set here until a new baud rate replaces it with "baudrate changed".
  board.params.serial_baud_rate = 4800;
  serial_set_connection_line("C: idle");
  int shown = ui_screen_model().menus_shown;
  run([] { return serial_setup_menu(), 0; });
  ASSERT_TRUE(drawn("== Serial Setup ==", shown));
  ASSERT_GE(rows().size(), 8u);
  EXPECT_EQ(rows()[0], "Baudrate: 4800");
  EXPECT_EQ(rows()[2], "===Status===");
  EXPECT_EQ(rows()[3], "C: idle");
  EXPECT_EQ(rows()[7], "Reset Counts");
  choose("Baudrate: 4800", "== Baudrate ==");
  EXPECT_EQ(rows()[size_t(ui_screen_model().cursor)], "115200");
  back("== Serial Setup ==");
  EXPECT_EQ(rows()[0], "Baudrate: 4800") << "Back changes nothing";
  EXPECT_EQ(rows()[3], "C: idle");
  choose("Baudrate: 4800", "== Baudrate ==");
  choose("9600", "== Serial Setup ==");
  EXPECT_EQ(rows()[0], "Baudrate: 9600");
  // Choosing a rate updates the status line as well as row 0.
  EXPECT_EQ(rows()[3], "baudrate changed");
  choose("Baudrate: 9600", "== Baudrate ==");
  EXPECT_EQ(rows()[size_t(ui_screen_model().cursor)], "9600");
  back("== Serial Setup ==");
  back("");
  finish();
  // Back from Serial Setup saves the new rate to flash.
  EXPECT_EQ(flash_block().serial_baud_rate, 9600u);
}

TEST_F(SetupBoard, ProtocolMenuSetsModeAndStream) {
  // Start mode 1 with stream id 7 reads as "Kestrany", the picker's row 2.
  board.params.serial_start_mode = 1;
  board.params.serial_stream_id = 7;
  stream_set_state_by_id(SERIAL_STREAM, 1);
  const int shown = ui_screen_model().menus_shown;
  run([] { return serial_setup_menu(), 0; });
  ASSERT_TRUE(drawn("== Serial Setup ==", shown));
  EXPECT_EQ(rows()[1], "Protocol: Kestrany");
  choose("Protocol: Kestrany", "== Serial Protocol ==");
  EXPECT_EQ(rows(), (std::vector<std::string>{"None", "PAVEK", "Kestrany", "TCP Server", "TCP Client", "UDP Peer"}));
  EXPECT_EQ(ui_screen_model().cursor, 2);
  choose("None", "== Serial Setup ==");
  EXPECT_EQ(rows()[1], "Protocol: None");
  // "None" switches the port off at once but keeps the stream id.
  EXPECT_EQ(stream_get_state_by_id(SERIAL_STREAM), 0) << "the port is switched off";
  EXPECT_EQ(board.params.serial_stream_id, 7);
  choose("Protocol: None", "== Serial Protocol ==");
  EXPECT_EQ(ui_screen_model().cursor, 0);
  choose("TCP Client", "== Serial Setup ==");
  EXPECT_EQ(rows()[1], "Protocol: TCP Client");
  EXPECT_EQ(stream_get_state_by_id(SERIAL_STREAM), 1);
  back("");
  finish();
  const ParamBlock saved = flash_block();
  EXPECT_EQ(saved.serial_start_mode, 1);
  // "TCP Client" is stored as start mode 1 with stream id 4, and the port is switched on again.
  EXPECT_EQ(saved.serial_stream_id, 4);
}

// ---- firmware ----------------------------------------------------------------------------------------------

TEST_F(SetupBoard, RefusedFirmwareImageShowsItsStatus) {
  mount_card();
  const std::string junk(200, 'j');
  card_file("d7206.fw", junk);
  // The refusal text is taken from the header check itself on the same bytes, so the test follows
  // that check's wording.
  const char* refusal = firmware_header_check(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(junk.data()), kFirmwareHeaderSize), junk.size());
  ASSERT_NE(refusal, nullptr);
  const std::string want = refusal;
  const int shown = ui_screen_model().menus_shown;
  run([] { return setup_menu(), 0; });
  ASSERT_TRUE(drawn("== Setup ==", shown));
  // A refused image opens a menu titled with the refusal, holding only "Close".
  choose("Update Firmware", want);
  EXPECT_EQ(rows(), (std::vector<std::string>{"Close"}));
  choose("Close", "== Setup ==");
  back("");
  finish();
  // No update may be running after a refusal.
  EXPECT_EQ(firmware_update_in_progress(), 0);
}

}  // namespace
}  // namespace osd_test
