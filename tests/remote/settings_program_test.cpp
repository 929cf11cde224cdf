// The settings, burn-in and diagnostic commands on a booted board, driven by
// the independent client through the serial port (settings_handlers_test.py
// on dvr_client.py): the edge cases as a table, an upload burned into the
// picture on the screen, registers and the log.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string source_dir() {
  const char* src = std::getenv("DVR_SOURCE_DIR");
#ifdef DVR_SOURCE_DIR_DEFAULT
  if (!src || !*src)
    src = DVR_SOURCE_DIR_DEFAULT;
#endif
  return src ? src : ".";
}

std::string board_tool() {
  const char* dir = std::getenv("DVR_BUILD_DIR");
#ifdef DVR_BUILD_DIR_DEFAULT
  if (!dir || !*dir)
    dir = DVR_BUILD_DIR_DEFAULT;
#endif
  return std::string(dir ? dir : ".") + "/tools/dvr-board";
}

bool tools_available() {
  return access(kPython, X_OK) == 0 && run_tool({kPython, "-c", "import serial"}).status == 0 &&
         run_tool({"ffmpeg", "-version"}).status == 0;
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
    if (!run_)
      return;
    run_->signal(SIGTERM);
    const int st = run_->wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << run_->output();
  }

  // One scenario of the client: its PASS line, or what it said (a SKIP
  // line when a command it needs is not built).
  void scenario(const std::string& name) {
    const ToolResult r = run_tool({"env", "DVR_BOARD_TOOL=" + board_tool(), kPython,
                                   source_dir() + "/tests/remote/settings_handlers_test.py", name, tb_.root()});
    if (r.out.find("SKIP " + name) != std::string::npos)
      GTEST_SKIP() << r.out;
    EXPECT_NE(std::string::npos, r.out.find("PASS " + name)) << r.out << r.err;
  }

  TestBoard tb_;
  std::unique_ptr<ProgramRun> run_;
};

TEST_F(SettingsProgram, TheEdgeCasesAnswerAsTheTableSays) { scenario("edges"); }

TEST_F(SettingsProgram, AnUploadIsBurnedIntoThePictureAndAnEmptyApplyHidesIt) { scenario("upload"); }

TEST_F(SettingsProgram, RegistersAreWholeWordsInTheWindowAndTheLogIsReadInPieces) { scenario("diagnostics"); }

TEST_F(SettingsProgram, ALogSavedAfterTheCommandsReadsHoldsWhatTheyRead) { scenario("savelog"); }

}  // namespace
