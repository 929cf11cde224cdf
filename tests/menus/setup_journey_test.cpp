// Journeys through "Setup" with the mouse and keyboard: every menu of the tree
// on the screen (its screenshot a valid PNG, its title read back from it), the
// date chain setting the board's clock (which a restart keeps), the limit's
// default, a save to a chosen drive, the baud menu at a rate it does not
// list, and a refused firmware image.
#include "journey.h"

#include <ctime>

#include "tests/support/run_tool.h"

namespace journey {
namespace {

class SetupJourney : public Journey {
 protected:
  // Opens "== Setup ==" from the main menu.
  void open_setup() {
    ASSERT_EQ("ok", ctl("mouse click 320 400"));
    ASSERT_TRUE(click_row("Setup")) << run_->output();
    ASSERT_TRUE(see("== Setup ==")) << run_->output();
  }
  // A screenshot of the menu now shown: a valid PNG whose screen shows title.
  void shot(const std::string& title, const std::string& name) {
    ASSERT_TRUE(see(title)) << run_->output();
    ASSERT_EQ("ok", ctl("screenshot " + name));
    const ToolResult r = run_tool({"pngcheck", host("/sim/" + name + ".png")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const SimOsdPlane p = osd_plane_from_dump(host_file_text(host("/sim/" + name + ".attr")));
    EXPECT_TRUE(osd_find_text(p, title, kCellW, kCellH)) << name;
  }
  // Clicks the menu row that begins with text (rows stand at x 100 from y 75, one per
  // 15 pixels), once the screen shows it; the title is never taken for a row.
  bool click_row(const std::string& text) {
    int y = -1;
    wait_screen([&](const SimOsdPlane& p) {
      for (int row = 1; row < 28; ++row) {
        const std::string t = osd_read_text(p, 100, 75 + row * (kCellH + 2), int(text.size()), kCellW, kCellH);
        if (t == text)
          return y = 75 + row * (kCellH + 2), true;
      }
      return false;
    });
    return y >= 0 && ctl("mouse click " + std::to_string(100 + kCellW / 2) + " " + std::to_string(y + kCellH / 2)) == "ok";
  }
  // Clicks row, then checks the menu it opens.
  void open(const std::string& row, const std::string& title, const std::string& name) {
    ASSERT_TRUE(click_row(row)) << row << "\n" << screen_text() << run_->output();
    shot(title, name);
  }
  // Escape, back to the menu titled back.
  void esc(const std::string& back) {
    key("esc");
    ASSERT_TRUE(see(back)) << run_->output();
  }
  // Ends the program (a clean exit) and boots it again on the same board;
  // waits for the user interface and the drives named.
  void restart(const std::vector<std::string>& mounts) {
    run_->signal(SIGTERM);
    const int st = run_->wait_exit();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run_->output();
    run_ = std::make_unique<ProgramRun>(board_->root());
    ASSERT_TRUE(log_has("main: rendezvous 13")) << run_->output();
    ASSERT_TRUE(log_has("display woke up, mode=Passthru")) << run_->output();
    ASSERT_TRUE(log_has("filesys started")) << run_->output();
    for (const std::string& m : mounts)
      ASSERT_TRUE(log_has(m + " bsize=")) << run_->output();
    ASSERT_TRUE(log_has("main capture loop running: 1")) << run_->output();
  }
  // The menu rows on the screen now (for failure messages).
  std::string screen_text() { return osd_read_lines(screen(), 100, 75, kCellH + 2, 28, 50, kCellW, kCellH); }
  // The cursor mark stands left of text.
  bool cursor_on(const std::string& text) {
    int x = 0, y = 0;
    if (!see(text, &x, &y))
      return false;
    return text_at(x - 11, y, 1) == ">";
  }
};

TEST_F(SetupJourney, EveryMenuOfTheTree) {
  SimBoardOptions opt;
  opt.usb_int = "64M";
  opt.usb_ext = "64M";
  boot(opt, {}, [this] {
    std::filesystem::create_directories(host("/usr/html/lang"));
    std::FILE* f = std::fopen(host("/usr/html/lang/Deutsch.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  });
  ASSERT_TRUE(log_has("/media/ext bsize=")) << run_->output();
  ASSERT_TRUE(log_has("/media/int bsize=")) << run_->output();
  open_setup();
  shot("== Setup ==", "setup");

  // The date chain: February 2027 has no "30" row; the clock set is the board's.
  const time_t host_before = std::time(nullptr);
  open("Set Date/Time", "== Set Year ==", "setup-year");
  open("2027", "== Set Month ==", "setup-month");
  open("February", "== Set Day ==", "setup-day");
  EXPECT_TRUE(see("20-28"));
  EXPECT_FALSE(osd_find_text(screen(), "30", kCellW, kCellH));
  open("20-28", "== Set Day ==", "setup-day-units");
  ASSERT_TRUE(click_row("25"));
  shot("== Set Hour ==", "setup-hour");
  open("11", "== Set Minute ==", "setup-minute");
  ASSERT_TRUE(click_row("30-39"));
  ASSERT_TRUE(see("34"));
  open("34", "== Set AM/PM ==", "setup-ampm");
  ASSERT_TRUE(click_row("PM"));
  ASSERT_TRUE(see("2027-02-25 11:3")) << screen_text() << run_->output();
  EXPECT_LT(std::labs(long(std::time(nullptr) - host_before)), 3600L) << "the host's clock is untouched";
  // The board's clock keeps the time across a restart.
  ASSERT_NO_FATAL_FAILURE(restart({"/media/mmc", "/media/ext", "/media/int"}));
  open_setup();
  ASSERT_TRUE(see("2027-02-25 11:3")) << screen_text() << run_->output();

  open("Video", "== Setup Video ==", "setup-video");
  open("Video Bit Rate", "== Video Bit Rate ==", "setup-bitrate");
  esc("== Setup Video ==");
  open("Playback Seek", "== Playback Seek Amount (seconds) ==", "setup-seek");
  esc("== Setup Video ==");
  open("Snapshot Quality", "== Snapshot Quality ==", "setup-quality");
  esc("== Setup Video ==");
  open("Recording Format", "== Recording Format ==", "setup-format");
  esc("== Setup Video ==");
  open("Recording Limit", "== Recording Limit ==", "setup-limit");
  open("Change duration mode", "== Duration Mode ==", "setup-duration-mode");
  ASSERT_TRUE(click_row("Seconds"));
  ASSERT_TRUE(see("== Recording Limit =="));
  ASSERT_TRUE(click_row("Default 4 GB"));
  ASSERT_TRUE(see("Recording Limit: 4 GB")) << run_->output();
  esc("== Setup ==");

  open("Audio", "== Setup Audio ==", "setup-audio");
  open("Audio Volume", "== Audio Volume ==", "setup-volume");
  esc("== Setup Audio ==");
  open("Audio Input", "== Select Audio Input ==", "setup-audio-input");
  esc("== Setup Audio ==");
  esc("== Setup ==");

  open("Record Storage Device", "== Setup Recording Storage ==", "setup-storage");
  esc("== Setup ==");

  open("Set Language", "== Set Language ==", "setup-language");
  EXPECT_TRUE(see("Deutsch"));
  esc("== Setup ==");

  open("System Information", "== System Information ==", "setup-sysinfo");
  open("Save System Parameters", "Choose Storage Device", "setup-choose-storage");
  ASSERT_TRUE(click_row("External"));
  ASSERT_TRUE(see("Saved config.txt to External")) << run_->output();
  key("esc");
  ASSERT_TRUE(see("== System Information =="));
  EXPECT_NE(host_file_text(host("/sim/usb-ext/config.txt")).find("Recording.DurationMode = 0\r\n"), std::string::npos);
  esc("== Setup ==");

  open("Serial Setup", "== Serial Setup ==", "setup-serial");
  open("Baudrate", "== Baudrate ==", "setup-baud");
  esc("== Serial Setup ==");
  open("Protocol", "== Serial Protocol ==", "setup-protocol");
  esc("== Serial Setup ==");
  esc("== Setup ==");
}

TEST_F(SetupJourney, BaudMenuAtAnUnlistedRateAndARefusedFirmwareImage) {
  SimBoardOptions opt;
  boot(opt, {{"Serial.BaudRate", "4800"}, {"Serial.StreamID", "7"}}, [this] {
    FILE* f = std::fopen(host("/sim/card/d7206.fw").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string junk(300, 'j');
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  });
  open_setup();
  open("Serial Setup", "== Serial Setup ==", "serial");
  ASSERT_TRUE(see("Baudrate: 4800")) << screen_text();
  open("Baudrate", "== Baudrate ==", "baud");
  EXPECT_TRUE(cursor_on("115200"));
  esc("== Serial Setup ==");
  EXPECT_TRUE(see("Baudrate: 4800")) << "Back keeps the rate";
  esc("== Setup ==");

  const size_t from = log_size();
  ASSERT_TRUE(click_row("Update Firmware"));
  ASSERT_TRUE(log_has("firmware", from));
  // The refusal is the updater's own status text, shown in a menu to close.
  ASSERT_TRUE(see("Close")) << run_->output();
  shot("Close", "firmware-refused");
  const SimOsdPlane p = screen();
  int x = 0, y = 0;
  ASSERT_TRUE(osd_find_text(p, "Close", kCellW, kCellH, &x, &y));
  const std::string title = osd_read_text(p, x - kCellW / 2, y - kCellH - 2, 50, kCellW, kCellH);
  EXPECT_NE(run_->output().find(title), std::string::npos) << "the status text \"" << title << "\" was logged";
  EXPECT_FALSE(title.empty());
  ASSERT_TRUE(click_row("Close"));
  ASSERT_TRUE(see("== Setup =="));
}

}  // namespace
}  // namespace journey
