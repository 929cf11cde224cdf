// The scriptable fake command server (fake_cmd_server.py) as a test fixture:
// started on a port with a script of actions, its log read back as lines.
// It ends when the fixture closes its standard input: no signal is sent.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host_file.h"

extern char** environ;

class FakeServer {
public:
  static constexpr const char* kPython = "/usr/bin/python3";

  static bool available() { return access(kPython, X_OK) == 0; }

  FakeServer(int port, const std::string& script) {
    char tmpl[] = "/tmp/dvr-fake-server-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0)
      close(fd);
    log_ = tmpl;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    const std::string script_path = source_dir() + "/tests/remote/fake_cmd_server.py";
    const std::string port_text = std::to_string(port);
    const char* argv[] = {kPython, script_path.c_str(), port_text.c_str(), script.c_str(), log_.c_str(), nullptr};
    if (posix_spawn(&pid_, kPython, &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    stdin_ = in[1];
    ready_ = pid_ > 0 && wait_for("ready " + port_text);
  }

  ~FakeServer() {
    if (stdin_ >= 0)
      close(stdin_);  // the server's cue to end
    if (pid_ > 0)
      waitpid(pid_, nullptr, 0);
    unlink(log_.c_str());
  }

  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  bool ready() const { return ready_; }
  std::string log() const { return host_file_text(log_); }

  // The log's lines that begin with prefix.
  std::vector<std::string> lines(const std::string& prefix) const {
    std::vector<std::string> out;
    const std::string text = log();
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos)
        break;  // a line still being written
      std::string line = text.substr(at, end - at);
      if (line.rfind(prefix, 0) == 0)
        out.push_back(line);
      at = end + 1;
    }
    return out;
  }

  // Waits until a line begins with text (against hangs only: a minute).
  bool wait_for(const std::string& text) const {
    for (int i = 0; i < 1200; i++) {
      if (!lines(text).empty())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

private:
  static std::string source_dir() {
    const char* src = std::getenv("DVR_SOURCE_DIR");
#ifdef DVR_SOURCE_DIR_DEFAULT
    if (!src || !*src)
      src = DVR_SOURCE_DIR_DEFAULT;
#endif
    return src ? src : ".";
  }

  std::string log_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};
