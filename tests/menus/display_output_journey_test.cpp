// Journeys of the display output: an HD output chosen in Setup > Video is
// still the output after a restart, and recordings made then have the
// input's size; the composite output refuses the 1080p recordings it cannot
// show, and a board with its factory settings plays them on the HD output.
#include "tests/support/journey.h"

#include "tests/support/run_tool.h"

namespace journey {
namespace {

class DisplayOutputJourney : public Journey {
 protected:
  // Ends the program and boots it again on the same board root.
  void restart() {
    run_->signal(SIGTERM);
    const int st = run_->wait_exit();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << run_->output();
    run_ = std::make_unique<ProgramRun>(board_->root());
    for (const char* line : {"main: rendezvous 13", "passthru start, ", "filesys started",
                             "/media/mmc bsize=", "main capture loop running:"})
      ASSERT_TRUE(run_->wait_for(line)) << line << "\n" << run_->output();
  }
  // The mode text of a screenshot (DIR/sim/NAME.txt beside NAME.png).
  std::string screen_mode(const std::string& name) {
    EXPECT_EQ("ok", ctl("screenshot " + name));
    return host_file_text(host("/sim/" + name + ".txt"));
  }
  // Waits until the screenshot's mode text holds every field given ("output=2", ...).
  bool screen_shows(const std::vector<std::string>& fields, std::string* last) {
    return wait_screen([&](const SimOsdPlane&) {
      *last = screen_mode("mode");
      for (const std::string& f : fields)
        if (last->find(f + "\n") == std::string::npos && last->find(f + " ") == std::string::npos)
          return false;
      return true;
    });
  }
  // How many of the message boxes drawn lately hold text.
  int boxes_holding(const std::string& text) {
    const std::string all = ctl("ui-messages");
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
      n++;
    return n;
  }
  // Waits for a box holding text drawn after the count before (an earlier
  // recording's box must not send the next key while the key before it is
  // still unread: the later key would take its place).
  bool new_box_holding(const std::string& text, int before) {
    return eventually([&] { return boxes_holding(text) > before; });
  }
  // Records until the status line shows seconds, stops; the new file's name.
  std::string record(int seconds) {
    const std::vector<std::string> before = card_files(R"(\d{8}-\d{3}\.mp4)");
    const size_t start = log_size();
    const int started = boxes_holding("Recording to SD Card storage"), stopped = boxes_holding("STOP");
    key("r");
    EXPECT_TRUE(new_box_holding("Recording to SD Card storage", started)) << run_->output();
    key("down");
    EXPECT_TRUE(see_time("REC", seconds)) << run_->output();
    // The file holds a picture (a loaded host may take longer than the counter).
    EXPECT_TRUE(log_has(" with 1 pictures", start)) << run_->output();
    const size_t from = log_size();
    key("esc");
    EXPECT_TRUE(new_box_holding("STOP", stopped)) << run_->output();
    EXPECT_TRUE(gone("STOP"));
    // The file is whole (its index written) once the record thread has closed it.
    EXPECT_TRUE(log_has("record files closed", from)) << run_->output();
    const std::vector<std::string> after = card_files(R"(\d{8}-\d{3}\.mp4)");
    return after.size() > before.size() ? after.back() : "";
  }
  // "WIDTHxHEIGHT" of a recording's video as ffprobe reads it.
  std::string video_size(const std::string& name) {
    const ToolResult r = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=width,height", "-of", "csv=p=0:s=x", host("/sim/card/DCIM/" + name)});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find_first_of("\r\n"));
  }
};

// Setup > Video > Display Output: the HD rows revealed, 1080p30 chosen and
// confirmed; after a restart the screen is 1080p30 on the digital output,
// as the menu says, and a new recording has the 1080p input's size.
TEST_F(DisplayOutputJourney, ASavedHdOutputIsTheOutputAfterARestart) {
  boot(SimBoardOptions{});
  ASSERT_EQ("ok", ctl("mouse click 320 400"));
  ASSERT_TRUE(click("Setup")) << run_->output();
  ASSERT_TRUE(click("Video")) << run_->output();
  ASSERT_TRUE(click("Display Output: NTSC-CVideo")) << run_->output();
  ASSERT_TRUE(see("== Display Output Mode =="));
  ctrl_shift("d");
  ASSERT_TRUE(click("~1080p30")) << run_->output();
  ASSERT_TRUE(see("Press OK/Enter to confirm...")) << run_->output();
  key("enter");
  ASSERT_TRUE(see("Display Output: 1080p30")) << run_->output();
  std::string shown;
  ASSERT_TRUE(screen_shows({"output=2", "active=1920x1080p"}, &shown)) << shown;
  key("esc");
  ASSERT_TRUE(see("== Setup =="));
  key("esc");
  ASSERT_TRUE(see("== Menu =="));
  key("esc");
  ASSERT_TRUE(gone("== Menu =="));

  restart();
  ASSERT_TRUE(screen_shows({"output=2", "active=1920x1080p", "rate=30.000", "format=NV12 1920x1080"}, &shown))
      << shown << run_->output();
  const std::string name = record(2);
  ASSERT_NE(name, "") << run_->output();
  EXPECT_EQ(video_size(name), "1920x1080") << run_->output();
  EXPECT_TRUE(screen_shows({"output=2", "active=1920x1080p", "format=NV12 1920x1080"}, &shown)) << shown;
}

// "Auto" on the digital output of a board with the hdmitx encoder, saved in
// flash: after a restart the monitor's 1080p30 comes up, not a composite picture.
TEST_F(DisplayOutputJourney, SavedAutoOnTheHdmitxBoardComesBackAsTheMonitorsMode) {
  SimBoardOptions opt;
  opt.encoder = "hdmitx";
  boot(opt, {{"Display.Standard", "AUTO"}, {"Display.Output", "2"}});
  std::string shown;
  EXPECT_TRUE(screen_shows({"output=2", "active=1920x1080p", "format=NV12 1920x1080"}, &shown))
      << shown << run_->output();
}

// The program's defaults (a test board's): the composite output, which
// cannot carry the 1080p input's recordings and snapshots. The player and
// the viewer refuse them with the recorder's message, and the composite
// picture stays whole: nothing is moved to the digital output, not on a
// second try either (that one once showed a corner of the picture, enlarged).
TEST_F(DisplayOutputJourney, TheCompositeOutputRefusesWhatItCannotShow) {
  boot(SimBoardOptions{});
  const std::string name = record(2);
  ASSERT_NE(name, "") << run_->output();
  ASSERT_EQ(video_size(name), "1920x1080");
  key("s");
  ASSERT_TRUE(shown_box("Snapshot 0")) << run_->output();
  ASSERT_TRUE(gone("Snapshot 0"));
  const std::vector<std::string> composite = {"output=0", "active=720x480i", "format=UYVY 720x480 pitch=1440"};
  std::string shown;
  for (int attempt = 1; attempt <= 2; attempt++) {
    SCOPED_TRACE(attempt);
    key("p");
    ASSERT_TRUE(see("== Play Video =="));
    ASSERT_TRUE(click(name));
    ASSERT_TRUE(see("Unsupported recorded video resolution")) << run_->output();
    EXPECT_TRUE(screen_shows(composite, &shown)) << shown;
    ASSERT_TRUE(click("Close"));
    ASSERT_TRUE(see("== Play Video ==")) << "back to the list";
    key("esc");
    ASSERT_TRUE(gone("== Play Video =="));
  }
  const std::string snapshot = card_files(R"(\d{8}-000\.jpg)").at(0);
  ASSERT_EQ("ok", ctl("mouse click 320 400"));
  ASSERT_TRUE(click("View snapshots")) << run_->output();
  ASSERT_TRUE(see("== View Snapshot =="));
  ASSERT_TRUE(click(snapshot));
  ASSERT_TRUE(see("Unsupported recorded video resolution")) << run_->output();
  EXPECT_TRUE(screen_shows(composite, &shown)) << shown;
  ASSERT_TRUE(click("Close"));
  ASSERT_TRUE(see("== View Snapshot ==")) << "back to the list";
  key("esc");
  ASSERT_TRUE(see("== Menu =="));
  key("esc");
  ASSERT_TRUE(gone("== Menu =="));
  EXPECT_TRUE(screen_shows(composite, &shown)) << shown;
}

// A board made with "tools/board init" leaves the factory with its display
// output on "Auto" to its HD television: a newcomer sees the live picture in
// 1080p, and plays back what they record there, then returns to the live view.
TEST_F(DisplayOutputJourney, TheFactorySettingsShowRecordingsOnTheHdOutput) {
  std::vector<std::pair<std::string, std::string>> factory;
  for (const SimFactorySetting& s : kSimFactorySettings)
    factory.emplace_back(s.name, s.value);
  boot(SimBoardOptions{}, factory);
  const std::vector<std::string> hd = {"output=2", "active=1920x1080p", "format=NV12 1920x1080"};
  std::string shown;
  ASSERT_TRUE(screen_shows(hd, &shown)) << shown << run_->output();
  const std::string name = record(2);
  ASSERT_NE(name, "") << run_->output();
  ASSERT_EQ(video_size(name), "1920x1080");
  key("p");
  ASSERT_TRUE(see("== Play Video =="));
  ASSERT_TRUE(click(name));
  // Playing, or at its end holding the last picture (a short file on a slow host).
  EXPECT_TRUE(screen_shows({"output=2", "active=1920x1080p"}, &shown)) << shown << run_->output();
  ASSERT_TRUE(see("END 0:00:0")) << run_->output();
  EXPECT_EQ(ctl("ui-messages").find("Unsupported"), std::string::npos) << ctl("ui-messages");
  key("esc");
  ASSERT_TRUE(see("== Play Video ==")) << "back to the list";
  key("esc");
  ASSERT_TRUE(gone("== Play Video =="));
  EXPECT_TRUE(screen_shows(hd, &shown)) << shown;
}

// "Recording at Power-on" saved: every start records, however early the
// storage tick's Record key comes (it once came before the capture had looked
// at its input, and "No video signal" refused it), and the composite output
// keeps its own picture beside the recording's 1080p, through the stop and a
// later recording (it once followed the recording's capture output: streaks
// for the whole session).
TEST_F(DisplayOutputJourney, ARecordingAtPowerOnStartsAtEveryStart) {
  boot(SimBoardOptions{}, {{"Recording.StartMode", "1"}});
  const std::vector<std::string> composite = {"output=0", "active=720x480i", "format=UYVY 720x480 pitch=1440"};
  std::string shown;
  for (int start = 1; start <= 2; start++) {
    SCOPED_TRACE(start);
    if (start > 1)
      ASSERT_NO_FATAL_FAILURE(restart());
    const size_t from = log_size();
    ASSERT_TRUE(shown_box("Recording to SD Card storage")) << run_->output();
    key("down");  // closes the start box
    ASSERT_TRUE(see_time("REC", 1)) << run_->output();
    EXPECT_TRUE(log_has(" with 1 pictures", from)) << run_->output();
    EXPECT_TRUE(screen_shows(composite, &shown)) << shown;
    key("esc");
    ASSERT_TRUE(shown_box("STOP")) << run_->output();
    ASSERT_TRUE(gone("STOP"));
    EXPECT_TRUE(screen_shows(composite, &shown)) << shown;
  }
  ASSERT_NE(record(1), "") << run_->output();
  EXPECT_TRUE(screen_shows(composite, &shown)) << shown;
  const std::vector<std::string> files = card_files(R"(\d{8}-\d{3}\.mp4)");
  ASSERT_EQ(files.size(), 3u);
  for (const std::string& f : files)
    EXPECT_EQ(video_size(f), "1920x1080") << f;
}

}  // namespace
}  // namespace journey
