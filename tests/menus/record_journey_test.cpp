// Journeys of the record and snapshot keys: a recording started and stopped
// from the keyboard, and a snapshot whose number matches the file it wrote.
#include "tests/support/journey.h"

#include "tests/support/run_tool.h"

namespace journey {
namespace {

class RecordJourney : public Journey {};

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
