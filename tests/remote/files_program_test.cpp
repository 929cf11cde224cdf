// The file, storage and metadata commands on a booted board, driven by the
// independent Python client on the serial port: the card's files listed,
// read, written, renamed and deleted, refused names and a link out of the
// card, the log saved and read back, and a firmware update from the card.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/board_settings.h"
#include "platform/shell.h"
#include "tests/support/host_file.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return std::string(v && *v ? v : fallback);
}

#ifndef DVR_SOURCE_DIR_DEFAULT
#define DVR_SOURCE_DIR_DEFAULT "."
#endif
#ifndef DVR_BUILD_DIR_DEFAULT
#define DVR_BUILD_DIR_DEFAULT "."
#endif

// Runs one scenario of the client against the board: its output (PASS or FAIL lines).
ToolResult client(const std::string& root, const std::string& scenario, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"env", "DVR_BOARD_TOOL=" + env_or("DVR_BUILD_DIR", DVR_BUILD_DIR_DEFAULT) +
                                              "/tools/dvr-board",
                                   kPython, env_or("DVR_SOURCE_DIR", DVR_SOURCE_DIR_DEFAULT) +
                                              "/tests/remote/dvr_client.py",
                                   scenario, root};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv);
}

void host_write(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string pattern(size_t n, unsigned seed) {
  std::string out(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  return out;
}

bool exited_zero(int st) { return st >= 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0; }

class FilesProgram : public ::testing::Test {
protected:
  void SetUp() override {
    if (access(kPython, X_OK) != 0 || run_tool({kPython, "-c", "import serial"}).status != 0)
      GTEST_SKIP() << "python3-serial is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(tb_.ok());
  }
  std::string card(const std::string& rel) const { return tb_.host("/sim/card/" + rel); }
  void boot() {
    run_ = std::make_unique<ProgramRun>(tb_.root());
    ASSERT_TRUE(run_->wait_for("serial_bridge_server: started")) << run_->output();
  }

  TestBoard tb_;
  std::unique_ptr<ProgramRun> run_;
};

TEST_F(FilesProgram, AControllerWorksTheCardsFilesAndNothingOutsideIt) {
  host_write(card("DCIM/20200101-000.mp4"), pattern(3000, 1));
  host_write(card("DCIM/b.TS"), pattern(10, 2));
  host_write(card("DCIM/c.Jpg"), pattern(600, 3));
  host_write(card("DCIM/notes.txt"), "not a recording");
  std::filesystem::create_directories(card("DCIM/sub.mp4"));
  host_write(card("top.bin"), pattern(500, 4));
  const std::string canary = tb_.host("/canary.txt");
  host_write(canary, "canary");
  const std::filesystem::path rel = std::filesystem::relative(canary, card("DCIM"));
  ASSERT_EQ(::symlink(rel.c_str(), card("DCIM/link.mp4").c_str()), 0);
  boot();

  const ToolResult r = client(tb_.root(), "files");
  EXPECT_NE(r.out.find("PASS files"), std::string::npos) << r.out << r.err << run_->output();
  EXPECT_EQ(host_file_text(canary), "canary");
  EXPECT_TRUE(std::filesystem::is_symlink(card("DCIM/link.mp4")));
  EXPECT_EQ(host_file_text(card("DCIM/b.TS")), pattern(10, 2));
  EXPECT_FALSE(std::filesystem::exists(card("DCIM/moved.mp4")));
  EXPECT_NE(host_file_text(card("log.txt")).find("CMD_WRITE_FILE: ret=240 rc=0"), std::string::npos);

  run_->signal(SIGTERM);
  EXPECT_TRUE(exited_zero(run_->wait_exit())) << run_->output();
  EXPECT_NE(run_->output().find("cmd_open_file: DCIM/link.mp4 w=0 Too many levels of symbolic links"),
            std::string::npos);
}

TEST_F(FilesProgram, AFirmwareImageOnTheCardIsFlashedAndTheRecorderRestarts) {
  if (!tool_available("mkimage"))
    GTEST_SKIP() << "u-boot-tools (scripts/setup.sh)";
  const std::string payload = tb_.host("/payload.bin");
  host_write(payload, pattern(200000, 5));
  const ToolResult made = run_tool({"mkimage", "-A", "arm", "-O", "linux", "-T", "kernel", "-C", "none", "-a",
                                    "0x80008000", "-e", "0x80008000", "-n", "remote update", "-d", payload,
                                    card("update.fw")});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string image = host_file_text(card("update.fw"));
  ASSERT_EQ(image.size(), 200064u);
  boot();

  const ToolResult r = client(tb_.root(), "update", {"update.fw"});
  EXPECT_NE(r.out.find("PASS update"), std::string::npos) << r.out << r.err << run_->output();
  const int st = run_->wait_exit();
  EXPECT_TRUE(exited_zero(st)) << st << "\n" << run_->output();
  EXPECT_NE(run_->output().find("fw_status=Restarting"), std::string::npos) << run_->output();
  const std::string flash = host_file_text(tb_.host("/dev/mtd0"));
  ASSERT_GE(flash.size(), 0x860000u + image.size());
  EXPECT_EQ(flash.substr(0x860000, image.size()), image);
  const auto h = shell_history();
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(h.back(), "reboot");
}

}  // namespace
