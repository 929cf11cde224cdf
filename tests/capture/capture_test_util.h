// Helpers of the capture tests: the log text written since a mark, and a
// simulated capture board installed for one test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/log.h"
#include "platform/arena.h"
#include "platform/sim/capture_sim.h"

namespace capture_test {

// Collects the log lines written after its creation.
class LogText {
 public:
  LogText() {
    char drop[4096];
    while (log_read(drop, sizeof(drop)) > 0) {
    }
  }
  // Everything logged so far (since creation).
  const std::string& text() {
    char buf[4096];
    size_t n;
    while ((n = log_read(buf, sizeof(buf))) > 0)
      text_.append(buf, n);
    return text_;
  }
  bool has(const std::string& s) { return text().find(s) != std::string::npos; }
  size_t count(const std::string& s) {
    const std::string& t = text();
    size_t c = 0;
    for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1))
      c++;
    return c;
  }
  // Waits until the text holds s (at most ms milliseconds of wall time; the
  // limit only ends a test that would hang, it asserts nothing about speed).
  bool wait_for(const std::string& s, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!has(s)) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // The same for n occurrences.
  bool wait_count(const std::string& s, size_t n, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (count(s) < n) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  std::string text_;
};

// A simulated capture board for one test.
class CaptureSimTest : public ::testing::Test {
 protected:
  void install(const char* chip, const char* format, const char* source = "moving") {
    ASSERT_EQ(arena_init(), 0);
    ASSERT_EQ(sim_capture_install_with(chip, format, source), 0);
  }
  void TearDown() override { sim_capture_uninstall(); }
};

}  // namespace capture_test
