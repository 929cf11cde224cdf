#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/log.h"
#include "core/test_access.h"

namespace {

// Lines "L<number> xxx...\n" of a chosen total length (at least 10 bytes).
std::string make_line(int number, size_t len) {
  std::string s = "L" + std::to_string(number) + " ";
  if (s.size() + 1 < len)
    s.append(len - s.size() - 1, char('a' + number % 26));
  s += '\n';
  return s;
}

std::string drain() {
  std::string out;
  std::vector<char> buf(4096);
  for (;;) {
    size_t n = log_read(buf.data(), buf.size());
    out.append(buf.data(), n);
    if (n < buf.size())
      return out;
  }
}

// Splits drained text into the numbers of its lines; fails the test on any
// line that is not whole.
std::vector<int> line_numbers(const std::string& text) {
  std::vector<int> nums;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    EXPECT_NE(end, std::string::npos) << "text ends mid-line";
    if (end == std::string::npos)
      break;
    std::string line = text.substr(pos, end - pos + 1);
    int num = -1;
    char sp = 0;
    EXPECT_EQ(std::sscanf(line.c_str(), "L%d%c", &num, &sp), 2) << "not a whole line: " << line.substr(0, 20);
    if (num >= 0)
      EXPECT_EQ(line, make_line(num, line.size())) << "line " << num << " damaged";
    nums.push_back(num);
    pos = end + 1;
  }
  return nums;
}

void expect_consecutive_ending_at(const std::vector<int>& nums, int newest) {
  ASSERT_FALSE(nums.empty());
  EXPECT_EQ(nums.back(), newest);
  for (size_t i = 1; i < nums.size(); i++)
    ASSERT_EQ(nums[i], nums[i - 1] + 1) << "gap at " << i;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { log_init(); }
};

TEST_F(LogTest, PrintfPrefixAndCutAt254Characters) {
  testing::internal::CaptureStderr();
  log_printf("short %d\n", 42);
  log_printf("%s\n", std::string(400, 'x').c_str());
  std::string err = testing::internal::GetCapturedStderr();
  std::string ring = drain();
  EXPECT_EQ(err, ring);  // exactly the characters written
  std::regex first(R"(^\[[ 0-9]{5}\.[0-9]{6}\] short 42\n)");
  EXPECT_TRUE(std::regex_search(ring, first)) << ring.substr(0, 40);
  size_t second = ring.find('\n') + 1;
  EXPECT_EQ(ring.size() - second, 254u);
  EXPECT_EQ(ring.substr(second + 15), std::string(254 - 15, 'x'));
}

TEST_F(LogTest, PlainHasNoPrefixAndSkipsEmptyText) {
  testing::internal::CaptureStderr();
  log_plain("%s", "");
  log_plain("crash %s\n", "report");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "crash report\n");
  EXPECT_EQ(drain(), "crash report\n");
}

TEST_F(LogTest, ErrorSetsStatusLineAndLogsPercentLiterally) {
  set_last_error("cause %d", 7);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log_error("disk %s 100%% full", "sda");
  std::string out = testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "disk sda 100% full\n");
  char status[200];
  status_line_get(status, sizeof status);
  EXPECT_STREQ(status, "disk sda 100% fullcause 7");
  std::string ring = drain();
  EXPECT_NE(ring.find("disk sda 100% full"), std::string::npos);
  // The error LED could not be driven (no GPIO device): reported by log_printf, no recursion.
  EXPECT_NE(ring.find("Failed to write gpio37, not open\n"), std::string::npos);
}

TEST_F(LogTest, StatusLineLimits) {
  set_last_error("%s", std::string(200, 'e').c_str());
  char last[100];
  last_error_get(last, sizeof last);
  EXPECT_EQ(std::strlen(last), 78u);
  testing::internal::CaptureStderr();
  set_status_line(0, "ignored");
  char status[200];
  status_line_get(status, sizeof status);
  EXPECT_STREQ(status, "");
  set_status_line(1, "%s", std::string(300, 's').c_str());
  status_line_get(status, sizeof status);
  EXPECT_EQ(std::string(status), std::string(158, 's') + "e");
  set_status_line(1, "ok");
  status_line_get(status, sizeof status);
  EXPECT_EQ(std::string(status), "ok" + std::string(78, 'e'));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(drain(), "");  // level 1 does not log
}

TEST_F(LogTest, ReadPadsWithZerosAndCatchesUp) {
  std::string line = make_line(1, 30);
  log_it(line.data(), line.size());
  char buf[64];
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(log_read(buf, sizeof buf), line.size());
  EXPECT_EQ(std::string(buf, line.size()), line);
  for (size_t i = line.size(); i < sizeof buf; i++)
    ASSERT_EQ(buf[i], 0);
  EXPECT_EQ(log_read_index(), log_write_index());
  EXPECT_EQ(log_unread_bytes(), 0u);
}

// Fill the ring several times with lines of random length, draining at random
// moments: every drain gives whole lines, oldest first, ending with the newest.
TEST_F(LogTest, RingDropsWholeOldestLines) {
  std::mt19937 rng(77);
  int number = 0;
  int last_drained = -1;
  size_t written_since_drain = 0;
  for (int round = 0; round < 12; round++) {
    size_t target = 100000 + rng() % 1200000;
    while (written_since_drain < target) {
      std::string line = make_line(number++, 10 + rng() % 245);
      log_it(line.data(), line.size());
      written_since_drain += line.size();
      ASSERT_NE(log_read_index(), log_write_index());
    }
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int> nums = line_numbers(drain());
    expect_consecutive_ending_at(nums, number - 1);
    if (written_since_drain < kLogRingSize / 2)
      EXPECT_EQ(nums.front(), last_drained + 1);  // nothing lost
    else
      EXPECT_GT(nums.front(), last_drained);
    last_drained = number - 1;
    written_since_drain = 0;
  }
}

// A new line that ends exactly at the read index pushes the read index past
// the oldest unread line, so the write index never lands on it.
TEST_F(LogTest, LineEndingExactlyAtReadIndex) {
  int number = 0;
  for (int i = 0; i < 1000; i++) {
    std::string line = make_line(number++, 100);
    log_it(line.data(), line.size());
  }
  drain();
  const uint32_t p = log_read_index();
  ASSERT_EQ(p, 100000u);
  const int first_unread = number;
  while (log_write_index() >= p) {  // up to the wrap
    std::string line = make_line(number++, 200);
    log_it(line.data(), line.size());
  }
  while (log_write_index() + 200 < p) {
    std::string line = make_line(number++, 200);
    log_it(line.data(), line.size());
  }
  size_t fit = p - log_write_index();
  ASSERT_GE(fit, 10u);
  std::string line = make_line(number++, fit);
  log_it(line.data(), line.size());
  EXPECT_EQ(log_write_index(), p);
  EXPECT_EQ(log_read_index(), p + 200);
  std::vector<int> nums = line_numbers(drain());
  EXPECT_EQ(nums.front(), first_unread + 1);
  expect_consecutive_ending_at(nums, number - 1);
}

// A saved read index overwritten by newer lines moves forward like the read
// index, so restoring it never starts mid-line or in overwritten text.
TEST_F(LogTest, MarkRestoreAfterOverwriteStartsAtWholeLine) {
  std::mt19937 rng(5);
  int number = 0;
  for (int i = 0; i < 3000; i++) {
    std::string line = make_line(number++, 10 + rng() % 200);
    log_it(line.data(), line.size());
  }
  drain();
  for (int i = 0; i < 100; i++) {
    std::string line = make_line(number++, 10 + rng() % 200);
    log_it(line.data(), line.size());
  }
  ASSERT_GT(log_read_index(), 0u);
  log_mark(0);
  drain();
  EXPECT_EQ(log_unread_bytes(), 0u);
  for (size_t written = 0; written < kLogRingSize + 12345;) {
    std::string line = make_line(number++, 10 + rng() % 240);
    log_it(line.data(), line.size());
    written += line.size();
  }
  drain();
  log_mark(1);
  std::vector<int> nums = line_numbers(drain());
  expect_consecutive_ending_at(nums, number - 1);
  EXPECT_GT(nums.front(), 3100);
}

TEST_F(LogTest, MarkRestoreReadsAgain) {
  std::string a = make_line(1, 20), b = make_line(2, 30);
  log_it(a.data(), a.size());
  log_mark(0);
  log_it(b.data(), b.size());
  EXPECT_EQ(drain(), a + b);
  log_mark(1);
  EXPECT_EQ(drain(), a + b);
}

// The command protocol's reader: its own cursor, read in pieces of 249
// characters as the remote log command reads; the read index stays where it
// is, and a cursor overtaken by the ring moves to a whole line like the others.
std::string drain_remote() {
  std::string out;
  char buf[249];
  for (;;) {
    size_t n = log_read_remote(buf, sizeof buf);
    out.append(buf, n);
    if (n < sizeof buf)
      return out;
  }
}

TEST_F(LogTest, TheRemoteReaderHasACursorOfItsOwn) {
  std::string all;
  for (int i = 0; i < 40; i++) {
    std::string line = make_line(i, 20 + i);
    log_it(line.data(), line.size());
    all += line;
  }
  EXPECT_EQ(drain_remote(), all);
  EXPECT_EQ(drain_remote(), "");
  EXPECT_EQ(log_unread_bytes(), all.size());
  std::string more = make_line(40, 50);
  log_it(more.data(), more.size());
  EXPECT_EQ(drain_remote(), more);
  EXPECT_EQ(drain(), all + more);
}

TEST_F(LogTest, TheRemoteReaderOvertakenByTheRingStartsAtAWholeLine) {
  std::mt19937 rng(11);
  int number = 0;
  for (int i = 0; i < 2000; i++) {
    std::string line = make_line(number++, 10 + rng() % 200);
    log_it(line.data(), line.size());
  }
  drain_remote();
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    const int before = number;
    for (size_t written = 0; written < kLogRingSize + 7777 * size_t(round);) {
      std::string line = make_line(number++, 10 + rng() % 240);
      log_it(line.data(), line.size());
      written += line.size();
    }
    std::vector<int> nums = line_numbers(drain_remote());
    expect_consecutive_ending_at(nums, number - 1);
    EXPECT_GT(nums.front(), before);
  }
}

}  // namespace
