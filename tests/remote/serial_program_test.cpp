// The serial port of a booted board, driven as a controller would: an
// independent Python client (python3-serial) on the far end of the port, the
// board's controls, and the program's log.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/board_settings.h"
#include "tests/support/eventually.h"
#include "tests/support/python_client.h"
#include "tests/support/host_file.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace {

// Runs one scenario of the client; its output (PASS or FAIL lines).
ToolResult client(const std::string& root, const std::vector<std::string>& args) {
  std::vector<std::string> rest(args.begin() + 1, args.end());
  return python_client::run("tests/remote/dvr_client.py", args[0], root, rest);
}

// The word after "key=" in a control reply.
std::string field(const std::string& reply, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex("\\b" + key + "=(\\S+)")))
    return "";
  return m[1].str();
}

class SerialProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!python_client::available())
      GTEST_SKIP() << "python3-serial is not installed (scripts/setup.sh installs it)";
    ASSERT_TRUE(tb_.ok());
    ASSERT_EQ(0, board_setting_set("test_controls", "1"));
  }

  void boot(const ProgramOptions& opt = {}) {
    run_ = std::make_unique<ProgramRun>(tb_.root(), opt);
    ASSERT_TRUE(run_->wait_for("serial_bridge_server: started")) << run_->output();
  }

  // Waits until the port's open count is n (the relay sees the program's open and close).
  bool port_open_is(int n, int tries = 200) {
    for (int i = 0; i < tries; i++) {
      if (field(run_->ctl("tty"), "open") == std::to_string(n))
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  size_t count(const std::string& text) const {
    std::string out = run_->output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
      n++;
    return n;
  }

  // Waits until text has appeared n times in the log.
  bool wait_count(const std::string& text, size_t n) {
    for (int i = 0; i < 400; i++) {
      if (count(text) >= n)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void answers() {
    ToolResult r = client(tb_.root(), {"answers"});
    EXPECT_NE(std::string::npos, r.out.find("PASS answers")) << r.out << r.err;
  }

  void shut_down() {
    run_->signal(SIGTERM);
    int st = run_->wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << run_->output();
  }

  TestBoard tb_;
  std::unique_ptr<ProgramRun> run_;
};

TEST_F(SerialProgram, AnIndependentClientGetsTheTablesAnswers) {
  boot();
  ToolResult r = client(tb_.root(), {"opcodes"});
  EXPECT_NE(std::string::npos, r.out.find("PASS opcodes")) << r.out << r.err;
  r = client(tb_.root(), {"framing"});
  EXPECT_NE(std::string::npos, r.out.find("PASS framing")) << r.out << r.err;
  EXPECT_NE(std::string::npos, run_->output().find("cmd_exec: invalid opcode")) << "no unknown opcode was sent";
  shut_down();
}

TEST_F(SerialProgram, StatusEventsReachASubscriberOnUdp) {
  boot();
  // The client subscribes, watches a signal loss and waits for the shutdown's event.
  ToolResult r;
  std::thread t([&] { r = client(tb_.root(), {"events"}); });
  for (int i = 0; i < 600 && host_file_text(tb_.root() + "/sim/events.port").empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  shut_down();
  t.join();
  EXPECT_NE(std::string::npos, r.out.find("PASS events")) << r.out << r.err;
}

TEST_F(SerialProgram, StreamFifteenAndSettingsOpenAndCloseThePort) {
  boot();
  ASSERT_TRUE(port_open_is(1));
  // Stop and start.
  EXPECT_EQ("ok", run_->ctl("stream 15 0"));
  ASSERT_TRUE(port_open_is(0));
  EXPECT_EQ("ok", run_->ctl("stream 15 1"));
  ASSERT_TRUE(port_open_is(1));
  answers();
  // A baud-rate change reopens the port at the new rate.
  EXPECT_EQ("ok 8", run_->ctl("serial baud 921600"));
  ASSERT_TRUE(wait_count("/dev/ttyS0 baudrate=921600", 1)) << run_->output();
  ASSERT_TRUE(port_open_is(1));
  EXPECT_EQ(std::to_string(B921600), field(run_->ctl("tty"), "ospeed"));
  answers();
  // Parity 0-5 as recorded (a pseudo-terminal itself keeps none).
  const char* kParity[6] = {"none", "odd", "even", "mark", "space", "none"};
  for (int p = 0; p <= 5; p++) {
    size_t opened = count("serial: started");
    EXPECT_EQ("ok", run_->ctl("serial parity " + std::to_string(p)));
    EXPECT_EQ("ok", run_->ctl("stream 15 0"));
    ASSERT_TRUE(wait_count("serial: stopped", opened));
    EXPECT_EQ("ok", run_->ctl("stream 15 1"));
    ASSERT_TRUE(wait_count("serial: started", opened + 1));
    ASSERT_TRUE(port_open_is(1));
    EXPECT_EQ(kParity[p], field(run_->ctl("tty"), "parity")) << p;
  }
  // Two stops stay stopped.
  size_t opened = count("serial: started");
  EXPECT_EQ("ok", run_->ctl("stream 15 0"));
  EXPECT_EQ("ok", run_->ctl("stream 15 0"));
  ASSERT_TRUE(port_open_is(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(opened, count("serial: started"));
  EXPECT_EQ("ok 0", run_->ctl("stream 15"));
  // With StartMode 0 a baud-rate change closes the port for good. (A change
  // reaches a mode that runs: the port is open before the mode starts.)
  size_t modes = count("serial_bridge_server: started");
  EXPECT_EQ("ok", run_->ctl("stream 15 1"));
  ASSERT_TRUE(port_open_is(1));
  ASSERT_TRUE(wait_count("serial_bridge_server: started", modes + 1));
  EXPECT_EQ("ok", run_->ctl("serial start 0"));
  EXPECT_EQ("ok 8", run_->ctl("serial baud 115200"));
  ASSERT_TRUE(port_open_is(0));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ("0", field(run_->ctl("tty"), "open"));
  // A refused rate leaves the thread alive: a corrected rate and a start revive the port.
  EXPECT_EQ("ok", run_->ctl("serial start 1"));
  modes = count("serial_bridge_server: started");
  EXPECT_EQ("ok", run_->ctl("stream 15 1"));
  ASSERT_TRUE(port_open_is(1));
  ASSERT_TRUE(wait_count("serial_bridge_server: started", modes + 1));
  EXPECT_EQ("ok 8", run_->ctl("serial baud 921000"));
  ASSERT_TRUE(wait_count("baudrate 921000 refused", 1)) << run_->output();
  ASSERT_TRUE(port_open_is(0));
  EXPECT_EQ("ok -1", run_->ctl("serial baud 115200"));
  EXPECT_EQ("ok", run_->ctl("stream 15 1"));
  ASSERT_TRUE(port_open_is(1));
  answers();
  shut_down();
}

TEST_F(SerialProgram, ADeafOrVanishingControllerNeitherBlocksNorSpins) {
  boot();
  ToolResult r = client(tb_.root(), {"deaf", "3"});
  ASSERT_NE(std::string::npos, r.out.find("PASS deaf")) << r.out << r.err;
  answers();  // a controller that comes back is answered
  // Shutdown ends although replies went unread.
  shut_down();
  std::smatch m;
  std::string out = run_->output();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(serial_bridge_server: polls=(\d+) rx=(\d+))"))) << out;
  const unsigned long polls = std::stoul(m[1].str()), rx = std::stoul(m[2].str());
  EXPECT_GT(rx, 1000u);
  // At most one pass per byte received (each pass reads at least one), and a few for the events.
  EXPECT_LE(polls, rx + 20) << out;
}

// What a controller reading the stream output received: whole key frames,
// the time it read, and the pictures ffprobe decoded from them (the
// decoder's complaints in `complaints`).
struct KeyFrameCapture {
  int whole = 0;
  double seconds = 0;
  int decoded = 0;
  int key_pictures = 0;
  std::string complaints;
};

// Runs the client's "stream" scenario into DIR/sim/NAME until it holds
// `frames` whole key frames (pausing once for `pause` seconds) and decodes them.
KeyFrameCapture capture_key_frames(const std::string& root, const std::string& name, int frames,
                                   const std::string& pause) {
  KeyFrameCapture c;
  const std::string path = root + "/sim/" + name;
  // The limit only ends a hang: a loaded host may take seconds over the encoder's first pictures.
  ToolResult r = client(root, {"stream", path, std::to_string(frames), "120", pause});
  const size_t at = r.out.find("PASS stream");
  EXPECT_NE(std::string::npos, at) << r.out << r.err;
  if (at == std::string::npos)
    return c;
  size_t bytes = 0;
  std::istringstream(r.out.substr(at + 11)) >> c.whole >> bytes >> c.seconds;
  ToolResult probe =
      run_tool({"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "frame=key_frame,pict_type", "-of", "csv=p=0", path});
  EXPECT_EQ(0, probe.status) << probe.err;
  c.complaints = probe.err;
  for (const std::string& line : output_lines(probe.out)) {
    if (line.empty())
      continue;
    c.decoded++;
    c.key_pictures += line.rfind("1,I", 0) == 0 ? 1 : 0;
  }
  return c;
}

// The stream output's bytes as a controller on the port receives them: every
// key frame whole, one after the other, each decoding without a complaint,
// at most one per "Serial.Interval" (1000 ms); also when the controller stops
// reading for longer than the program waits for a port in the middle of a frame.
TEST_F(SerialProgram, StreamOutputWritesWholeKeyFramesAtTheInterval) {
  if (!tool_available("ffprobe"))
    GTEST_SKIP() << "ffprobe is not installed";
  boot();
  EXPECT_EQ("ok 8", run_->ctl("serial protocol 1"));
  ASSERT_TRUE(run_->wait_for("serial: attached to stream")) << run_->output();
  // Without a controller first: the line drops the bytes, the program does not wait.
  ASSERT_TRUE(eventually([&] { return std::stoull("0" + field(run_->ctl("tty"), "dropped")) > 0; }))
      << run_->ctl("tty") << "\n" << run_->output();
  struct Case {
    const char* name;
    int frames;
    const char* pause;
  };
  const Case kCases[] = {{"at full speed", 6, "0"}, {"pausing for 3 s in a frame", 3, "3"}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    KeyFrameCapture c = capture_key_frames(tb_.root(), std::string("stream-") + k.pause + ".h264", k.frames, k.pause);
    EXPECT_EQ("", c.complaints) << "the decoder found damaged frames";
    // Each frame the controller counted decodes to one key picture: none was cut and merged with the next.
    EXPECT_GE(c.whole, k.frames);
    EXPECT_EQ(c.whole, c.decoded);
    EXPECT_EQ(c.decoded, c.key_pictures);
    // One frame per second at most while the controller read (the first may come at once, and it may
    // have come to the line in the middle of one).
    EXPECT_LE(c.whole, static_cast<int>(c.seconds) + 2) << c.seconds << " s";
  }
  shut_down();
}

// What the process's descriptors point at, sorted.
std::vector<std::string> open_descriptors(pid_t pid) {
  std::vector<std::string> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d)
    return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    char target[512] = {};
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    out.push_back(n > 0 ? std::string(target, size_t(n)) : "?");
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SerialProgram, ConsoleModeStartsAndStopsGettyAndModesLeakNoDescriptor) {
  ASSERT_EQ(0, board_setting_set("screenshot_period", "0"));  // no file written while counting
  boot();
  pid_t pid = run_->program_pid();
  ASSERT_GT(pid, 0);
  const int kModes[3] = {8, 1, 7};
  // The user interface puts the display into passthrough once it has started:
  // the output's descriptors are open before the count.
  ASSERT_TRUE(run_->wait_for("passthru start")) << run_->output();
  std::vector<std::string> before;
  // The sound capture opens its device about a second after the start.
  ASSERT_TRUE(run_->wait_for("aac: ADTS=")) << run_->output();
  // The storage loop fills the update drive's image (open meanwhile) before it presents the drive.
  for (int i = 0; i < 2400 && host_file_text(tb_.root() + "/sim/shell.log").find("Firmware Upload") == std::string::npos;
       i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(std::string::npos, host_file_text(tb_.root() + "/sim/shell.log").find("Firmware Upload"));
  // One round through the modes first: what is made once (an encoder's
  // buffers, a reader's) is not a leak.
  for (int i = 0; i < 23; i++) {
    if (i == 3)
      before = open_descriptors(pid);
    const int mode = kModes[i % 3];
    const size_t started = count("serial: started");
    const size_t from = run_->output().size();
    run_->ctl("serial protocol " + std::to_string(mode));
    EXPECT_EQ("ok", run_->ctl("stream 15 0"));
    EXPECT_EQ("ok", run_->ctl("stream 15 1"));
    ASSERT_TRUE(wait_count("serial: started", started + 1)) << run_->output();
    EXPECT_TRUE(run_->wait_for("serial: started, StreamID=" + std::to_string(mode), from)) << i;
  }
  // The console: a login program without a password-free shell, stopped when left.
  std::string shell = host_file_text(tb_.root() + "/sim/shell.log");
  EXPECT_NE(std::string::npos, shell.find("spawn /sbin/getty 115200 /dev/ttyS0")) << shell;
  EXPECT_EQ(std::string::npos, shell.find("/bin/sh")) << shell;
  EXPECT_NE(std::string::npos, shell.find("stop ")) << shell;
  EXPECT_EQ(std::string::npos, host_file_text(tb_.root() + "/sim/spawned").find("getty"));
  EXPECT_EQ(std::to_string(count("cmd: /sbin/getty")), field(run_->ctl("tty"), "tioccons"));
  // A baud change ends the console; a protocol change does not.
  run_->ctl("serial protocol 8");
  size_t started = count("serial: started");
  EXPECT_EQ("ok", run_->ctl("stream 15 0"));
  EXPECT_EQ("ok", run_->ctl("stream 15 1"));
  ASSERT_TRUE(wait_count("serial: started", started + 1));
  ASSERT_TRUE(run_->wait_for("cmd: /sbin/getty", run_->output().rfind("serial: started"))) << run_->output();
  size_t stops = count("serial: stopped");
  EXPECT_EQ("ok 8", run_->ctl("serial protocol 7"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(stops, count("serial: stopped"));
  EXPECT_NE(std::string::npos, host_file_text(tb_.root() + "/sim/spawned").find("getty"));
  EXPECT_EQ("ok 8", run_->ctl("serial baud 115200"));
  ASSERT_TRUE(wait_count("serial: started", started + 2)) << run_->output();
  ASSERT_TRUE(run_->wait_for("serial_bridge_server: started", run_->output().rfind("serial: started")));
  EXPECT_EQ(std::string::npos, host_file_text(tb_.root() + "/sim/spawned").find("getty"));
  answers();
  // A leak stays; a descriptor another thread holds for a moment (a sound
  // device reopened, a file written) is gone again soon.
  std::vector<std::string> after = open_descriptors(pid);
  for (int i = 0; i < 100 && after != before; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = open_descriptors(pid);
  }
  std::vector<std::string> gained, lost;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(gained));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(lost));
  EXPECT_EQ(before.size(), after.size()) << "opened " << ::testing::PrintToString(gained) << ", closed "
                                         << ::testing::PrintToString(lost);
  shut_down();
}

}  // namespace
