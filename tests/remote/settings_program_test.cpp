// The settings, burn-in and diagnostic commands on a booted board, driven by
// the independent client through the serial port (settings_handlers_test.py
// on dvr_client.py): the edge cases as a table, an upload burned into the
// picture on the screen, the picture controls seen on the screen, registers
// and the log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/python_client.h"
#include "tests/support/flash_settings.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace {

bool tools_available() {
  return python_client::available() && run_tool({"ffmpeg", "-version"}).status == 0;
}

class SettingsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tools_available())
      GTEST_SKIP() << "python3-serial or ffmpeg is not installed (scripts/setup.sh installs them)";
    ASSERT_TRUE(tb_.ok());
    run_ = std::make_unique<ProgramRun>(tb_.root());
    ASSERT_TRUE(run_->wait_for("serial_bridge_server: started")) << run_->output();
  }

  void TearDown() override {
    if (run_)
      shut_down();
  }

  void shut_down() {
    run_->signal(SIGTERM);
    const int st = run_->wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << run_->output();
    run_.reset();
  }

  // One scenario of the client: its output, with its PASS line expected
  // (a SKIP line when a command it needs is not built).
  std::string scenario(const std::string& name, const std::vector<std::string>& extra = {}) {
    const ToolResult r = python_client::run("tests/remote/settings_handlers_test.py", name, tb_.root(), extra);
    if (r.out.find("SKIP " + name) == std::string::npos)
      EXPECT_NE(std::string::npos, r.out.find("PASS " + name)) << r.out << r.err;
    return r.out;
  }

  // The brightness the client read ("BRIGHTNESS n"), or -1.
  static int brightness(const std::string& out) {
    const size_t at = out.find("BRIGHTNESS ");
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 11);
  }

  TestBoard tb_;
  std::unique_ptr<ProgramRun> run_;
};

TEST_F(SettingsProgram, TheEdgeCasesAnswerAsTheTableSays) {
  const size_t from = run_->output().size();
  scenario("edges");
  // The capture thread reads the live block: the standard the table set (PAL) reaches it.
  EXPECT_TRUE(run_->wait_for("standard changed to PAL", from)) << run_->output().substr(from);
}

// The upload is burned into capture output A's pictures: on the digital output the default board's
// screen shows them (its composite output shows output B, which carries no burn-in).
TEST_F(SettingsProgram, AnUploadIsBurnedIntoThePictureAndAnEmptyApplyHidesIt) {
  shut_down();
  ASSERT_EQ("", save_settings_to_flash({{"Display.Output", "2"}}));
  run_ = std::make_unique<ProgramRun>(tb_.root());
  ASSERT_TRUE(run_->wait_for("serial_bridge_server: started")) << run_->output();
  scenario("upload");
}

TEST_F(SettingsProgram, RegistersAreWholeWordsInTheWindowAndTheLogIsReadInPieces) { scenario("diagnostics"); }

TEST_F(SettingsProgram, PictureControlsChangeThePictureOnTheScreen) { scenario("picture"); }

TEST_F(SettingsProgram, ALogSavedAfterTheCommandsReadsHoldsWhatTheyRead) {
  const std::string out = scenario("savelog");
  if (out.find("SKIP savelog") != std::string::npos)
    GTEST_SKIP() << out;
}

// Settings commands change the live block only: a restart brings back what flash holds.
TEST_F(SettingsProgram, SettingsAreNotSavedToFlash) {
  const int stored = brightness(scenario("brightness"));
  ASSERT_GE(stored, 0);
  const int changed = stored ^ 0x55;
  EXPECT_EQ(changed, brightness(scenario("brightness", {std::to_string(changed)})));
  shut_down();
  run_ = std::make_unique<ProgramRun>(tb_.root());
  ASSERT_TRUE(run_->wait_for("serial_bridge_server: started")) << run_->output();
  EXPECT_EQ(stored, brightness(scenario("brightness")));
}

}  // namespace
