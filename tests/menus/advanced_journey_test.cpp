// Journeys through the menus of the K key: every menu's screen, a forced
// display mode left unconfirmed, the hidden HD rows, and the EDID dump with
// each display encoder.
#include <array>
#include <string>

#include "tests/support/journey.h"
#include "platform/sim/display_sim.h"
#include "tests/support/run_tool.h"

namespace journey {
namespace {

class AdvancedJourney : public Journey {
 protected:
  // Waits for a menu's title, then checks a whole screenshot of it with pngcheck.
  void shows_menu(const std::string& title) {
    ASSERT_TRUE(see(title)) << run_->output();
    ASSERT_EQ("ok", ctl("screenshot menu"));
    const ToolResult check = run_tool({"pngcheck", host("/sim/menu.png")});
    EXPECT_EQ(check.status, 0) << title << ": " << check.out << check.err;
    EXPECT_TRUE(osd_find_text(osd_plane_from_dump(host_file_text(host("/sim/menu.attr"))), title, kCellW, kCellH))
        << title;
  }
  void advanced_video() {
    key("k");
    shows_menu("== Advanced Configuration ==");
    ASSERT_TRUE(click("Advanced video options..."));
    shows_menu("== Advanced Video ==");
  }
  // The field "name=" of the display's status line.
  std::string display_field(const std::string& name) {
    const std::string status = ctl("display status");
    const size_t at = status.find(" " + name + "=");
    if (at == std::string::npos)
      return "";
    const size_t from = at + name.size() + 2;
    return status.substr(from, status.find(' ', from) - from);
  }
  // The hdmitx board with an internal drive. Its display takes capture
  // output B, so the boot waits for the capture loop whatever its outputs.
  void boot_hdmitx(const std::string& monitor) {
    SimBoardOptions opt;
    opt.encoder = "hdmitx";
    opt.monitor = monitor;
    opt.usb_int = "16M";
    opt.usb_input = "keyboard,mouse";
    board_ = std::make_unique<TestBoard>(opt);
    ASSERT_TRUE(board_->ok());
    ASSERT_EQ("", save_settings_to_flash({}));
    run_ = std::make_unique<ProgramRun>(board_->root());
    for (const char* line : {"main: rendezvous 13", "filesys started", "/media/int bsize=", "main capture loop running:"})
      ASSERT_TRUE(run_->wait_for(line)) << line << "\n" << run_->output();
  }
  void stop() {
    run_->signal(SIGTERM);
    const int st = run_->wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run_->output();
  }
};

TEST_F(AdvancedJourney, EveryMenuShowsItsTitle) {
  boot(SimBoardOptions{});
  // Each row opens a menu titled so; Esc leaves it.
  const struct {
    const char* row;
    const char* title;
  } options[] = {
      {"Reset/Save/Load Params...", "== Reset/Save/Load Params =="},
      {"Status Message Position...", "== Status Message Position =="},
      {"Menu Alpha...", "== Menu Alpha =="},
      {"Audio Configuration...", "== Audio Configuration =="},
      {"Keyboard layout", "== Keyboard Layout =="},
      {"Menu Text Size", "== Select Text Size =="},
      {"Splash Screen Time", "== Splash Screen Time =="},
  };
  key("k");
  shows_menu("== Advanced Configuration ==");
  ASSERT_TRUE(click("Advanced options..."));
  shows_menu("== Advanced Options ==");
  for (const auto& o : options) {
    SCOPED_TRACE(o.row);
    ASSERT_TRUE(click(o.row));
    shows_menu(o.title);
    key("esc");
    ASSERT_TRUE(see("== Advanced Options =="));
  }
  key("esc");
  ASSERT_TRUE(see("== Advanced Configuration =="));

  const struct {
    const char* row;
    const char* title;
  } video[] = {
      {"Force camera 1 mode: Auto", "== Force Camera Mode =="},
      {"Force display mode: NTSC-CVideo", "== Display Output Mode =="},
      {"Allow display modes...", "== Allow display modes not in EDID =="},
      {"Colorbars Test...", "== Video Standard =="},
      {"Brightness", "== Brightness : 128 =="},
  };
  ASSERT_TRUE(click("Advanced video options..."));
  shows_menu("== Advanced Video ==");
  for (const auto& v : video) {
    SCOPED_TRACE(v.row);
    ASSERT_TRUE(click(v.row));
    shows_menu(v.title);
    key("esc");
    ASSERT_TRUE(see("== Advanced Video =="));
  }
  ASSERT_TRUE(click("Force camera 2 mode: Auto"));
  ASSERT_TRUE(click("720p60"));
  shows_menu("== Select AHD standard ==");
  key("esc");
  ASSERT_TRUE(see("== Advanced Video =="));
  key("esc");
  ASSERT_TRUE(see("== Advanced Configuration =="));

  ASSERT_TRUE(click("Configure keypad GPIO..."));
  shows_menu("== Configure Keypad ==");
  ASSERT_TRUE(click("DIO33V0 = Record/Pause"));
  shows_menu("== Select Keypad Action ==");
  ASSERT_TRUE(click("Recording LED Output"));
  shows_menu("== Recording LED ==");
  key("esc");
  ASSERT_TRUE(see("== Select Keypad Action =="));
  key("esc");
  ASSERT_TRUE(see("== Configure Keypad =="));
  key("esc");
  ASSERT_TRUE(see("== Advanced Configuration =="));
  key("esc");
  ASSERT_TRUE(gone("== Advanced Configuration =="));
}

// Default board: the ch7038b reads no EDID, so nothing is saved even with an internal drive.
TEST_F(AdvancedJourney, UnconfirmedDisplayModeComesBackAndTheCh7038bSavesNoEdid) {
  SimBoardOptions opt;
  opt.usb_int = "16M";
  boot(opt);
  ASSERT_TRUE(log_has("/media/int bsize=")) << "the internal drive is mounted";
  const std::string output = display_field("output"), active = display_field("active");
  ASSERT_NE(active, "");
  advanced_video();
  ASSERT_TRUE(click("Force display mode: NTSC-CVideo")) << "the default";
  shows_menu("== Display Output Mode ==");
  ASSERT_TRUE(see("PAL-CVideo"));
  EXPECT_FALSE(osd_find_text(screen(), "1080p30", kCellW, kCellH)) << "the HD rows are hidden";
  ctrl_shift("d");
  ASSERT_TRUE(see("~1080p30")) << "Ctrl+Shift+D reveals the HD rows";
  ASSERT_TRUE(see("~Auto"));
  ASSERT_TRUE(click("PAL-CVideo"));
  ASSERT_TRUE(see("Press OK/Enter to confirm...")) << run_->output();
  // No key: after the count-down the old standard comes back.
  ASSERT_TRUE(see("Video Standard Reset")) << run_->output();
  EXPECT_TRUE(wait_screen([&](const SimOsdPlane&) {
    return display_field("output") == output && display_field("active") == active;
  })) << ctl("display status");
  ASSERT_TRUE(click("Close"));
  ASSERT_TRUE(see("Force display mode: NTSC-CVideo"));

  ASSERT_TRUE(click("Save EDID to internal"));
  ASSERT_TRUE(see("Failed to save EDID")) << run_->output();
  EXPECT_FALSE(std::filesystem::exists(host("/sim/usb-int/edid.dat")));
}

// Only a valid EDID read from the sink is saved: a sink without one, or with a
// base block whose sum is wrong, shows the failure and writes nothing.
TEST_F(AdvancedJourney, HdmitxSinkEdidIsSavedToTheInternalDrive) {
  const struct {
    const char* monitor;
    bool saved;
  } cases[] = {{"1080p", true}, {"bad_checksum", false}, {"none", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.monitor);
    boot_hdmitx(c.monitor);
    advanced_video();
    ASSERT_TRUE(click("Save EDID to internal"));
    ASSERT_TRUE(see(c.saved ? "EDID saved" : "Failed to save EDID")) << run_->output();
    const std::string path = host("/sim/usb-int/edid.dat");
    if (!c.saved) {
      EXPECT_FALSE(std::filesystem::exists(path));
      stop();
      continue;
    }
    std::array<uint8_t, 256> monitor{};
    ASSERT_EQ(0, sim_display_monitor_edid(c.monitor, monitor));
    EXPECT_EQ(host_file_text(path), std::string(monitor.begin(), monitor.end())) << "the monitor's 256 bytes";
    const ToolResult decoded = run_tool({"edid-decode", path});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_NE(decoded.out.find("Manufacturer: SAM"), std::string::npos) << decoded.out;
    stop();
  }
}

}  // namespace
}  // namespace journey
