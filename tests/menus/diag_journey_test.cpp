// Journeys through the Diagnostics Menu by keyboard: the monitor's EDID
// modes on a board whose display encoder reads an EDID, and the reload of
// the program from the internal drive.
#include <sys/wait.h>

#include <array>
#include <fstream>
#include <mutex>

#include "display/edid.h"
#include "tests/support/journey.h"
#include "platform/sim/display_sim.h"
#include "tests/support/run_tool.h"

namespace journey {
namespace {

constexpr int kRowsX = 100;            // where menu rows start
constexpr int kPitch = kCellH + 2;

class DiagJourney : public Journey {
 protected:
  void open_diagnostics() {
    EXPECT_EQ("ok", ctl("kbd hold LEFTCTRL"));
    EXPECT_EQ("ok", ctl("kbd hold LEFTSHIFT"));
    key("KEY_D");
    EXPECT_EQ("ok", ctl("kbd release LEFTSHIFT"));
    EXPECT_EQ("ok", ctl("kbd release LEFTCTRL"));
    ASSERT_TRUE(see("== Diagnostics Menu ==")) << run_->output();
  }
  // Waits until the cursor mark stands on the row showing text.
  bool cursor_on(const std::string& text) {
    return wait_screen([&](const SimOsdPlane& p) {
      int x = 0, y = 0;
      return osd_find_text(p, text, kCellW, kCellH, &x, &y) && x == kRowsX &&
             osd_read_text(p, kCursorX, y, 1, kCellW, kCellH) == ">";
    });
  }
  // Moves the cursor up through the rows given (the first is where it goes first).
  void up_to(const std::vector<std::string>& rows) {
    for (const std::string& r : rows) {
      key("KEY_UP");
      ASSERT_TRUE(cursor_on(r)) << r;
    }
  }
  // The rows of the menu titled title (a prefix) shown now, top to bottom.
  std::vector<std::string> menu_rows(const std::string& title) {
    int x = 0, y = 0;
    EXPECT_TRUE(see(title, &x, &y));
    const SimOsdPlane p = screen();
    std::vector<std::string> out;
    for (int row = 1; row < 32; ++row) {
      const std::string r = osd_read_text(p, kRowsX, y + row * kPitch, 20, kCellW, kCellH);
      if (r.empty())
        break;
      out.push_back(r);
    }
    return out;
  }
};

TEST_F(DiagJourney, EdidModesOfAnHdmitxBoardAreTheParsersListRowByRow) {
  SimBoardOptions opt;
  opt.usb_input = "keyboard";
  opt.encoder = "hdmitx";
  opt.monitor = "samsung_sam0df6";
  boot(opt, {{"Display.Output", "2"}});  // the digital output: the standard is chosen from the EDID
  std::array<uint8_t, 256> edid{};
  ASSERT_EQ(sim_display_monitor_edid(opt.monitor, edid), 0);
  std::vector<std::string> want;
  {
    std::lock_guard<std::mutex> g(edid_lock());
    edid_parse(edid);
    for (const EdidMode& m : edid_mode_list().modes) {
      if (!m.width || !m.height)
        break;
      char row[32];
      std::snprintf(row, sizeof row, "%dx%d%c%d", m.width, m.height, (m.flags & 1) ? 'i' : 'p', m.refresh);
      want.push_back(row);
    }
  }
  ASSERT_FALSE(want.empty());

  open_diagnostics();
  up_to({"view log", "reload d7206", "list EDID modes"});
  key("ENTER");
  std::vector<std::string> listed;
  for (int page = 0; page < 4; ++page) {
    std::vector<std::string> rows = menu_rows("Monitor EDID modes");
    const bool more = !rows.empty() && rows.back() == "...";
    if (more)
      rows.pop_back();
    listed.insert(listed.end(), rows.begin(), rows.end());
    if (!more)
      break;
    key("KEY_UP");
    ASSERT_TRUE(cursor_on("..."));
    key("ENTER");
    ASSERT_TRUE(gone(rows.front()));
  }
  EXPECT_EQ(listed, want);
  EXPECT_EQ("ok", ctl("screenshot edid"));
  const ToolResult png = run_tool({"pngcheck", host("/sim/edid.png")});
  EXPECT_EQ(png.status, 0) << png.out << png.err;
}

TEST_F(DiagJourney, ReloadIsRefusedWithoutDeveloperModeAndTheProgramRunsOn) {
  SimBoardOptions opt;
  opt.usb_input = "keyboard";
  opt.usb_int = "16M";
  boot(opt, {}, [this] {
    std::filesystem::create_directories(host("/sim/usb-int"));
    std::ofstream(host("/sim/usb-int/d7206"), std::ios::binary) << "new program";
  });
  ASSERT_TRUE(log_has("/media/int bsize=")) << run_->output();
  open_diagnostics();
  up_to({"view log", "reload d7206"});
  key("ENTER");
  ASSERT_TRUE(log_has("diag_reload_program: /media/int/d7206 refused: DeveloperMode is not set")) << run_->output();
  key("ESC");  // closes the box, and the menu below
  ASSERT_TRUE(gone("== Diagnostics Menu =="));
  EXPECT_TRUE(run_->running());
  EXPECT_FALSE(std::filesystem::exists(host("/usr/bin/d7206")) &&
               host_file_text(host("/usr/bin/d7206")) == "new program");
}

TEST_F(DiagJourney, ReloadInDeveloperModeInstallsTheProgramAndLeavesTheProcess) {
  SimBoardOptions opt;
  opt.usb_input = "keyboard";
  opt.usb_int = "16M";
  boot(opt, {{"DeveloperMode", "1"}}, [this] {
    std::filesystem::create_directories(host("/sim/usb-int"));
    std::ofstream(host("/sim/usb-int/d7206"), std::ios::binary) << "new program";
  });
  ASSERT_TRUE(log_has("/media/int bsize=")) << run_->output();
  open_diagnostics();
  up_to({"view log", "reload d7206"});
  key("ENTER");
  const int st = run_->wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << run_->output();
  EXPECT_NE(run_->output().find("diag_reload_program: /media/int/d7206 installed"), std::string::npos);
  EXPECT_EQ(host_file_text(host("/usr/bin/d7206")), "new program");
  EXPECT_FALSE(std::filesystem::exists(host("/usr/bin/d7206.new")));
}

}  // namespace
}  // namespace journey
