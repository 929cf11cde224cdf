// Journeys through "Setup" with the mouse and keyboard: every menu of the tree
// on the screen (its screenshot a valid PNG, its title read back from it), the
// date chain setting the board's clock (which a restart keeps), the limit's
// default, a save to a chosen drive, the baud menu at a rate it does not
// list, a refused firmware image (from the menu and from Ctrl+Shift+U), the
// video page's rows with the settings they change, and "config.txt" files
// whose computed rows act.
#include "tests/support/journey.h"

#include <ctime>
#include <fstream>

#include "platform/sim/board_settings.h"
#include "tests/support/python_client.h"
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
  // The media clock as a controller reads it, through the serial port (opcode 151).
  bool read_clock(uint32_t& value) {
    const ToolResult r = python_client::run("tests/remote/dvr_client.py", "register", board_->root(), {"0x01C20810"});
    const size_t at = r.out.find("VALUE ");
    if (r.status != 0 || at == std::string::npos) {
      ADD_FAILURE() << r.out << r.err;
      return false;
    }
    value = uint32_t(std::stoul(r.out.substr(at + 6)));
    return true;
  }
  // Whether the screen shows the eight colour bars: on the middle line, the
  // luma of the bars' centres falls from white to black.
  bool colour_bars_shown() {
    return eventually([&] {
      const Shot s = shown_picture(PNG_FORMAT_GRAY);
      if (s.pixels.empty())
        return false;
      const uint8_t* line = &s.pixels[size_t(s.height / 2) * size_t(s.width)];
      int last = 256;
      for (int bar = 0; bar < 8; bar++) {
        const int y = line[(2 * bar + 1) * s.width / 16];
        if (y >= last)
          return false;
        last = y;
      }
      return line[s.width / 16] > 200 && last < 60;
    });
  }
  // Whether the live picture shows: below and right of the menus, two
  // pictures a moment apart differ (the test pattern moves; bars stand still).
  bool live_picture_shown() {
    return eventually([&] {
      const Shot a = shown_picture(PNG_FORMAT_GRAY);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const Shot b = shown_picture(PNG_FORMAT_GRAY);
      if (a.pixels.empty() || a.pixels.size() != b.pixels.size())
        return false;
      long diff = 0;
      for (int y = a.height / 2; y < a.height; y++)
        for (int x = a.width / 2; x < a.width; x++)
          diff += std::abs(a.pixels[size_t(y) * size_t(a.width) + size_t(x)] - b.pixels[size_t(y) * size_t(a.width) + size_t(x)]);
      return diff > long(a.width) * long(a.height) / 4;  // one grey level a pixel on average
    });
  }
  // Ends the program (a clean exit) and boots it again on the same board;
  // waits for the user interface and the drives named.
  void restart(const std::vector<std::string>& mounts) {
    run_->signal(SIGTERM);
    const int st = run_->wait_exit();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run_->output();
    run_ = std::make_unique<ProgramRun>(board_->root());
    ASSERT_TRUE(log_has("main: rendezvous 13")) << run_->output();
    ASSERT_TRUE(log_has("passthru start, ")) << run_->output();
    ASSERT_TRUE(log_has("filesys started")) << run_->output();
    for (const std::string& m : mounts)
      ASSERT_TRUE(log_has(m + " bsize=")) << run_->output();
    ASSERT_TRUE(log_has("main capture loop running: ")) << run_->output();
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

TEST_F(SetupJourney, BaudMenuAtAnUnlistedRateAndFirmwareImagesFromTheMenuAndTheKey) {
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

  // Ctrl+Shift+U runs the same update from outside the menus.
  esc("== Menu ==");
  key("esc");
  ASSERT_TRUE(gone("== Menu =="));
  const size_t key_from = log_size();
  ctrl_shift("u");
  ASSERT_TRUE(log_has(title, key_from)) << run_->output();
  ASSERT_TRUE(see(title)) << "the updater's status text, in a menu to close";
  ASSERT_TRUE(click_row("Close"));
  ASSERT_TRUE(gone(title));

  // A good image: the key flashes it, and the recorder restarts.
  if (!tool_available("mkimage")) {
    std::printf("a good image was not tried: mkimage is missing (u-boot-tools, scripts/setup.sh)\n");
    return;
  }
  constexpr size_t kImageAt = 0x860000;  // the firmware image's place in the flash
  const std::string payload = host("/sim/payload.bin");
  {
    std::ofstream f(payload, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 100000; i++)
      f.put(char(i * 7 + i / 251));
  }
  const ToolResult made = run_tool({"mkimage", "-A", "arm", "-O", "linux", "-T", "kernel", "-C", "none", "-a",
                                    "0x80008000", "-e", "0x80008000", "-n", "key test", "-d", payload,
                                    host("/sim/card/d7206.fw")});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string image = host_file_text(host("/sim/card/d7206.fw"));
  ctrl_shift("u");
  const int st = run_->wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << run_->output();
  EXPECT_NE(run_->output().find("fw_status=Restarting"), std::string::npos) << run_->output();
  const std::string flash = host_file_text(host("/dev/mtd0"));
  ASSERT_GE(flash.size(), kImageAt + image.size());
  EXPECT_TRUE(flash.compare(kImageAt, image.size(), image) == 0) << "the image is in the flash";
  const std::string shell = host_file_text(host("/sim/shell.log"));
  EXPECT_NE(shell.find("reboot", shell.find("touch /rebooting")), std::string::npos) << shell;
}

// The video page's rows on the default board: Video Input switches to the
// second input (no signal from a digital source there) and back, Interpolate,
// Recording at Power-on and the hidden Snapshot Overlay toggle their
// settings, Display Output opens the output mode menu whose confirmed choice
// the row then shows; Back saves them. Then "config.txt" files loaded from
// the card run the computed rows: colour bars, the live picture again, the
// media clock, and a reboot.
TEST_F(SetupJourney, VideoPageRowsAndTheComputedRowsOfALoadedConfig) {
  boot(SimBoardOptions{}, {}, [] { ASSERT_EQ(0, board_setting_set("test_controls", "1")); });
  open_setup();
  open("Video", "== Setup Video ==", "video");
  ASSERT_TRUE(see("Video Input : 1 1920x1080p30")) << screen_text();
  size_t from = log_size();
  ASSERT_TRUE(click_row("Video Input"));
  ASSERT_TRUE(see("Video Input : 2 No video signal")) << screen_text() << run_->output();
  EXPECT_TRUE(log_has("video input changed from 0 to 1", from)) << "the capture follows";
  ASSERT_TRUE(click_row("Video Input"));
  ASSERT_TRUE(see("Video Input : 1 1920x1080p30")) << screen_text() << run_->output();

  for (const char* row : {"Interpolate", "Recording at Power-on"}) {
    ASSERT_TRUE(click_row(std::string(row) + " : Off")) << row << "\n" << screen_text();
    ASSERT_TRUE(see(std::string(row) + " : On")) << row;
  }
  EXPECT_FALSE(osd_find_text(screen(), "Snapshot Overlay", kCellW, kCellH)) << "a hidden row";
  ctrl_shift("d");
  ASSERT_TRUE(click_row("~Snapshot Overlay : On")) << screen_text();
  // The page is drawn again with the row hidden again, and waits for a key
  // (a key pressed while the chosen row still shows would find no menu).
  ASSERT_TRUE(wait_screen([](const SimOsdPlane& p) {
    return osd_find_text(p, "Recording at Power-on : On", kCellW, kCellH) &&
           !osd_find_text(p, "~Snapshot Overlay", kCellW, kCellH);
  })) << screen_text();
  ctrl_shift("d");
  ASSERT_TRUE(see("~Snapshot Overlay : Off")) << screen_text();

  from = log_size();
  ASSERT_TRUE(click_row("Display Output: NTSC-CVideo")) << screen_text();
  ASSERT_TRUE(see("== Display Output Mode =="));
  ASSERT_TRUE(click_row("PAL-CVideo"));
  ASSERT_TRUE(see("Press OK/Enter to confirm...")) << run_->output();
  key("enter");
  ASSERT_TRUE(see("Display Output: PAL-CVideo")) << screen_text() << run_->output();
  // The display takes the standard as its own; the ch7038b scales by itself, so its output keeps following the
  // input.
  EXPECT_TRUE(log_has("dpyStd=VideoStd_D1_PAL", from)) << run_->output();
  esc("== Setup ==");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"Capture.Input", "0"},
           {"Capture.Interpolate", "1"},
           {"Recording.StartMode", "1"},
           {"DVR_SnapshotOverlayDisable", "1"},
           {"Display.Standard", "PAL"},
           {"Display.Output", "0"}})
    EXPECT_TRUE(saved(name, value)) << name;

  // Each load runs its file's lines, then saves and applies.
  open("System Information", "== System Information ==", "sysinfo");
  const auto load = [&](const std::string& text) {
    std::ofstream(host("/sim/card/config.txt"), std::ios::binary | std::ios::trunc) << text;
    const int before = boxes_of("Loaded config.txt from SD Card");
    ASSERT_TRUE(click_row("Load System Parameters")) << screen_text();
    ASSERT_TRUE(new_box("Loaded config.txt from SD Card", before)) << run_->output();
  };
  uint32_t clock_before = 0;
  const bool clock_readable = python_client::available() && read_clock(clock_before);
  const uint32_t clock_set = clock_before + 500u * 90000u;  // 500 s ahead, modulo 2^32
  load("Display.Colorbars = 1\r\nTimestamp = " + std::to_string(clock_set) + "\r\n");
  // The clock runs on from the value set; one left alone would be 500 s behind it.
  uint32_t clock_after = 0;
  if (clock_readable && read_clock(clock_after))
    EXPECT_LT(clock_after - clock_set, 300u * 90000u) << clock_before << " set to " << clock_set << ", then "
                                                      << clock_after;
  else
    std::printf("the media clock was not read back: python3 with its serial module is missing\n");
  EXPECT_TRUE(colour_bars_shown()) << run_->output();
  EXPECT_TRUE(saved("Display.DisplayMode", "2"));

  load("Display.Passthru = 1\r\n");
  EXPECT_TRUE(live_picture_shown()) << run_->output();
  EXPECT_TRUE(saved("Display.DisplayMode", "1"));

  load("Reboot = 1\r\n");
  const int st = run_->wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << run_->output();
  const std::string shell = host_file_text(host("/sim/shell.log"));
  const size_t touch = shell.find("touch /rebooting"), reboot = shell.find("reboot", touch + 1);
  EXPECT_NE(touch, std::string::npos) << shell;
  EXPECT_NE(reboot, std::string::npos) << shell;
}

}  // namespace
}  // namespace journey
