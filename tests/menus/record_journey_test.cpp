// Journeys of the record and snapshot keys: a recording started and stopped
// from the keyboard, a snapshot whose number matches the file it wrote, and
// what the user is told when a recording cannot be or cannot go on.
#include "tests/support/journey.h"

#include <cstdio>

#include "platform/sim/board_settings.h"
#include "tests/support/card_files.h"
#include "tests/support/run_tool.h"

namespace journey {
namespace {

class RecordJourney : public Journey {
 protected:
  // The 480p board with the board's test controls on (the status word); prepare runs before the boot.
  void boot_480p(const std::function<void()>& prepare = {}) {
    boot(input_480p(), {}, [&] {
      ASSERT_EQ(0, board_setting_set("test_controls", "1"));
      if (prepare)
        prepare();
    });
  }
};

TEST_F(RecordJourney, StartAndStopARecording) {
  boot(input_480p());
  key("r");
  ASSERT_TRUE(shown_box("Recording to SD Card storage")) << run_->output();
  ASSERT_TRUE(shown_box("Remaining recording time "));
  key("down");  // closes the start box (and means nothing while recording)
  ASSERT_TRUE(gone("Recording to SD Card storage"));
  ASSERT_TRUE(see_time("REC", 2)) << "the recording time runs";
  ASSERT_TRUE(log_has("record starting main loop"));
  key("esc");
  ASSERT_TRUE(shown_box("STOP")) << run_->output();
  ASSERT_TRUE(log_has("stopped record stream"));
  ASSERT_NO_FATAL_FAILURE(expect_one_h264_recording());
}

// With all of today's 1000 names taken, Record is refused at once with the
// reason: no start box, no REC, no recording.
TEST_F(RecordJourney, AllOfTodaysNamesTakenIsRefusedAtOnce) {
  boot_480p([this] {
    for (int n = 0; n < 1000; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "%s%03d.mp4", card_today_prefix().c_str(), n);
      card_file(name, "");
    }
  });
  key("r");
  ASSERT_TRUE(shown_box("Too many recordings for today")) << run_->output();
  EXPECT_EQ(ctl("ui-messages").find("Recording to"), std::string::npos) << ctl("ui-messages");
  EXPECT_EQ(status_word() & 0x1, 0u) << "the recording bit";
  EXPECT_EQ(run_->output().find("get_unused_filename"), std::string::npos) << "the record thread never started";
}

// A card pulled while it records: the user is told the storage was removed,
// not that it is full.
TEST_F(RecordJourney, APulledCardIsReportedAsRemoved) {
  boot_480p();
  key("r");
  ASSERT_TRUE(shown_box("Recording to SD Card storage")) << run_->output();
  ASSERT_TRUE(see_time("REC", 1));
  ASSERT_EQ("ok", ctl("card remove"));
  ASSERT_TRUE(see("Storage removed during recording!")) << run_->output();
  EXPECT_EQ(status_word() & 0x1, 0u) << "the recording bit";
  EXPECT_EQ(ctl("ui-messages").find("Storage full or write error"), std::string::npos) << ctl("ui-messages");
}

TEST_F(RecordJourney, SnapshotNumberIsTheFileItWrote) {
  boot(SimBoardOptions{});
  // Two snapshots: the second shows the next number.
  for (const char* expected : {"Snapshot 0", "Snapshot 1"}) {
    SCOPED_TRACE(expected);
    key("s");
    ASSERT_TRUE(shown_box(expected)) << run_->output();
    ASSERT_TRUE(gone(expected));
  }
  const std::vector<std::string> files = card_files(R"(\d{8}-00[01]\.jpg)");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_NE(files[1].find("-001.jpg"), std::string::npos);
  for (const std::string& f : files) {
    const ToolResult d = run_tool({"djpeg", "-outfile", "/dev/null", host("/sim/card/DCIM/" + f)});
    EXPECT_EQ(d.status, 0) << f << ": " << d.err;
  }
}

}  // namespace
}  // namespace journey
