// Whole-program journeys through the menus: the program boots on a board with
// a USB keyboard and mouse, the test types and clicks through the board's
// control channel and reads every screen back from the shown OSD attribute
// plane (a screenshot's ".attr" dump) with the menu font's glyphs. A key is
// sent only once the screen it answers is shown: an unread key is lost.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sim/barcode.h"
#include "platform/sim/board_init.h"
#include "tests/support/flash_settings.h"
#include "tests/support/host_file.h"
#include "tests/support/osd_screen_text.h"
#include "tests/support/png_file.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace journey {

// The menu font's cell at the default "DVR_MenuTextSize".
constexpr int kCellW = 9;
constexpr int kCellH = 13;
// The column of the menu cursor's cell (">").
constexpr int kCursorX = 98 - kCellW;
// A limit against hangs only: a sanitizer build on a loaded host is slow.
constexpr int kScreenWaitMs = 180000;

class Journey : public ::testing::Test {
 protected:
  void TearDown() override {
    if (run_ && run_->running()) {
      run_->signal(SIGTERM);
      const int st = run_->wait_exit();
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run_->output();
    }
  }

  // Creates the board (with a keyboard and a mouse unless it names its own
  // input devices), stores the settings in its
  // flash and boots the program; waits for the user interface.
  // prepare runs before the boot (files on the card: host("/sim/card/...")).
  void boot(SimBoardOptions opt, const std::vector<std::pair<std::string, std::string>>& settings = {},
            const std::function<void()>& prepare = {}) {
    if (opt.usb_input == "none")
      opt.usb_input = "keyboard,mouse";
    board_ = std::make_unique<TestBoard>(opt);
    ASSERT_TRUE(board_->ok());
    ASSERT_EQ("", save_settings_to_flash(settings));
    if (prepare)
      prepare();
    run_ = std::make_unique<ProgramRun>(board_->root());
    ASSERT_TRUE(run_->wait_for("main: rendezvous 13")) << run_->output();
    ASSERT_TRUE(run_->wait_for("passthru start, ")) << run_->output();
    // The user interface has started once the storage tick runs; a key before
    // the card is mounted or the input locked would find neither.
    ASSERT_TRUE(run_->wait_for("filesys started")) << run_->output();
    if (opt.card_size != "none")
      ASSERT_TRUE(run_->wait_for("/media/mmc bsize=")) << run_->output();
    ASSERT_TRUE(run_->wait_for("main capture loop running:")) << run_->output();
    // A key or a click reaches only a device the program has opened (as on
    // the board): every device plugged ("/dev/event0" on, in the order
    // listed), and the keyboard set up.
    const size_t devices = size_t(std::count(opt.usb_input.begin(), opt.usb_input.end(), ',')) + 1;
    ASSERT_TRUE(run_->wait_for("/dev/event" + std::to_string(devices - 1) + ": bits=")) << run_->output();
    if (opt.usb_input.find("keyboard") != std::string::npos)
      ASSERT_TRUE(run_->wait_for("keyboard repeat ")) << run_->output();
  }

  std::string host(const std::string& logical) const { return board_->host(logical); }
  std::string ctl(const std::string& line) { return run_->ctl(line); }
  void key(const std::string& name) { EXPECT_EQ("ok", ctl("kbd press " + name)); }
  // The card holds one recording, "-000.mp4", whose video ffprobe reads as
  // H.264; its name in *name when asked.
  void expect_one_h264_recording(std::string* name = nullptr) {
    const std::vector<std::string> files = card_files(R"(\d{8}-000\.mp4)");
    ASSERT_EQ(files.size(), 1u);
    const ToolResult probe = run_tool({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                     host("/sim/card/DCIM/" + files[0])});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find("h264"), std::string::npos) << probe.out;
    if (name)
      *name = files[0];
  }
  // A key pressed with Ctrl and Shift held (the hidden rows' and the firmware's keys).
  void ctrl_shift(const std::string& k) {
    EXPECT_EQ("ok", ctl("kbd hold leftctrl"));
    EXPECT_EQ("ok", ctl("kbd hold leftshift"));
    key(k);
    EXPECT_EQ("ok", ctl("kbd release leftshift"));
    EXPECT_EQ("ok", ctl("kbd release leftctrl"));
  }

  // The attribute plane shown now (the plane alone: the journeys read it
  // ten times a second while they wait).
  SimOsdPlane screen() {
    EXPECT_EQ("ok", ctl("screenshot journey osd"));
    return osd_plane_from_dump(host_file_text(host("/sim/journey.attr")));
  }
  // Waits until the screen shows text (anywhere); its place in *x, *y.
  bool see(const std::string& text, int* x = nullptr, int* y = nullptr) {
    return wait_screen([&](const SimOsdPlane& p) { return osd_find_text(p, text, kCellW, kCellH, x, y); });
  }
  // Clicks the mouse on text once the screen shows it.
  bool click(const std::string& text) {
    int x = 0, y = 0;
    if (!see(text, &x, &y))
      return false;
    return ctl("mouse click " + std::to_string(x + kCellW / 2) + " " + std::to_string(y + kCellH / 2)) == "ok";
  }
  // The rows of the menu titled title (waited for) as the screen shows them, top to bottom: up to 40
  // characters of each, from x 100 every text line and two pixels under the title, to the first empty one.
  std::vector<std::string> rows_of(const std::string& title) {
    int x = 0, y = 0;
    std::vector<std::string> out;
    if (!see(title, &x, &y))
      return out;
    const SimOsdPlane p = screen();
    for (int row = 1; row < 32; ++row) {
      std::string r = osd_read_text(p, 100, y + row * (kCellH + 2), 40, kCellW, kCellH);
      if (r.empty())
        break;
      out.push_back(std::move(r));
    }
    return out;
  }
  // The text of count cells at x, y on the screen now.
  std::string text_at(int x, int y, int count) { return osd_read_text(screen(), x, y, count, kCellW, kCellH); }
  // Waits until the screen shows exactly text at x, y.
  bool see_at(int x, int y, const std::string& text) {
    return wait_screen([&](const SimOsdPlane& p) {
      return osd_read_text(p, x, y, int(text.size()) + 2, kCellW, kCellH) == text;
    });
  }
  // Waits until the status line shows label and a time of at least seconds.
  bool see_time(const std::string& label, int seconds) {
    return wait_screen([&](const SimOsdPlane& p) {
      int x = 0, y = 0;
      if (!osd_find_text(p, label + " ", kCellW, kCellH, &x, &y))
        return false;
      const std::string t = osd_read_text(p, x + int(label.size() + 1) * kCellW, y, 8, kCellW, kCellH);
      int h = 0, m = 0, sec = 0;
      return std::sscanf(t.c_str(), "%d:%d:%d", &h, &m, &sec) == 3 && h * 3600 + m * 60 + sec >= seconds;
    });
  }
  // Waits until the user interface has drawn a message box holding text (it
  // may have timed out since: a box lasts seconds, a loaded host's screenshots longer).
  bool shown_box(const std::string& text) {
    for (int i = 0; i < kScreenWaitMs / 100; i++) {
      if (ctl("ui-messages").find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The message boxes among the last 64 drawn whose text is exactly text.
  int boxes_of(const std::string& text) {
    std::string all = ctl("ui-messages");
    if (all.rfind("ok ", 0) != 0)
      return 0;
    all.erase(0, 3);
    int n = 0;
    for (size_t from = 0, bar; (bar = all.find('|', from)) != std::string::npos; from = bar + 1)
      n += all.compare(from, bar - from, text) == 0;
    return n;
  }
  // Waits until more than before boxes of exactly text were drawn ("Mute" is
  // not "Unmute").
  bool new_box(const std::string& text, int before) {
    return eventually([&] { return boxes_of(text) > before; });
  }
  // Waits until the settings saved in the board's flash hold value for name.
  bool saved(const std::string& name, const std::string& value) {
    std::string last;
    if (eventually([&] { return (last = saved_setting(name)) == value; }))
      return true;
    ADD_FAILURE() << name << " stayed " << last << ", not " << value;
    return false;
  }
  // The DVR status word (board setting "test_controls" = 1); 0xFFFFFFFF when not answered.
  uint32_t status_word() {
    const std::string r = ctl("status");
    return r.rfind("ok 0x", 0) == 0 ? uint32_t(std::stoul(r.substr(3), nullptr, 16)) : 0xFFFFFFFFu;
  }
  // Waits until the status word's bits in mask are value.
  bool status_is(uint32_t mask, uint32_t value) {
    return eventually([&] { return (status_word() & mask) == value; });
  }
  // Waits until the screen no longer shows text.
  bool gone(const std::string& text) {
    return wait_screen([&](const SimOsdPlane& p) { return p.visible && !osd_find_text(p, text, kCellW, kCellH); });
  }
  // Waits until any of the texts shows: its index, or -1.
  int see_any(const std::vector<std::string>& texts) {
    int found = -1;
    wait_screen([&](const SimOsdPlane& p) {
      for (size_t i = 0; i < texts.size(); i++)
        if (osd_find_text(p, texts[i], kCellW, kCellH))
          return found = int(i), true;
      return false;
    });
    return found;
  }
  // Waits until pred holds (while the program runs), looking every 100 ms.
  template <typename Pred>
  bool eventually(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScreenWaitMs);
    while (std::chrono::steady_clock::now() < end && run_->running()) {
      if (pred())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  template <typename Pred>
  bool wait_screen(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kScreenWaitMs);
    while (std::chrono::steady_clock::now() < end && run_->running()) {
      if (pred(screen()))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // Waits for the log text after the output's position from.
  bool log_has(const std::string& text, size_t from = 0) { return run_->wait_for(text, from); }
  size_t log_size() const { return run_->output().size(); }

  // What the video output shows now, OSD included, in the PNG format given
  // (PNG_FORMAT_GRAY or PNG_FORMAT_RGB); empty when it cannot be read.
  using Shot = PngPixels;
  Shot shown_picture(uint32_t format) {
    EXPECT_EQ("ok", ctl("screenshot picture"));
    Shot shot;
    png_read_file(host("/sim/picture.png"), format, shot);
    return shot;
  }
  // The barcode of the picture shown now (-1 none).
  int shown_barcode() {
    const Shot s = shown_picture(PNG_FORMAT_GRAY);
    return s.pixels.empty() ? -1 : sim_barcode_read(s.pixels.data(), s.width, s.height, s.width).value;
  }

  // Writes a file into the card's recording folder before the boot.
  void card_file(const std::string& name, const std::string& data) {
    std::filesystem::create_directories(host("/sim/card/DCIM"));
    FILE* f = std::fopen(host("/sim/card/DCIM/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  bool card_has(const std::string& name) { return std::filesystem::exists(host("/sim/card/DCIM/" + name)); }

  // The names in the card's recording folder that match a pattern.
  std::vector<std::string> card_files(const std::string& pattern) {
    std::vector<std::string> out;
    const std::regex re(pattern);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(host("/sim/card/DCIM"), ec))
      if (std::regex_match(e.path().filename().string(), re))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<TestBoard> board_;
  std::unique_ptr<ProgramRun> run_;
};

}  // namespace journey
