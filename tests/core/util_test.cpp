/*
 * Tests small utilities. These include first-line file reads, case-insensitive prefix and suffix
 * checks, and thread naming by id. They also include the CPU-share report across a wall clock
 * change and saving unread log text to a file. Cases that touch files create a TestBoard first.
 * The thread and log cases call board_init or log_init to start from empty state.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>
#include <thread>

#include "core/board.h"
#include "core/log.h"
#include "core/test_access.h"
#include "core/threads.h"
#include "core/util.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "tests/support/test_board.h"

namespace {

TEST(Util, ReadFirstLine) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(pf_write_file("/two_lines.txt", "adv7842 1-0020\nsecond\n"), 0);
  ASSERT_EQ(pf_write_file("/no_newline.txt", "tp2825 1-0044"), 0);
  ASSERT_EQ(pf_write_file("/empty.txt", ""), 0);
  struct Case {
    const char* path;
    size_t size;
    int rc;
    const char* want;
  } cases[] = {
      {"/two_lines.txt", 80, 0, "adv7842 1-0020"},
      {"/no_newline.txt", 80, 0, "tp2825 1-0044"},
      {"/two_lines.txt", 5, 0, "adv7"},
      {"/missing.txt", 80, -1, ""},
      {"/empty.txt", 80, -1, ""},
  };
  for (const auto& c : cases) {
    char buf[80];
    // The buffer is filled with 'x' so the string checks prove a terminator is written even on
    // failure. With size 5, "adv7" plus the terminator fills the buffer. A missing file and an
    // empty file both return -1 with an empty string.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(read_first_line(c.path, buf, c.size), c.rc) << c.path;
    EXPECT_STREQ(buf, c.want) << c.path;
  }
}

TEST(Util, PrefixAndSuffixIgnoreCase) {
  struct Case {
    const char* text;
    const char* affix;
    int starts, ends;
  } cases[] = {
      {"/media/mmc/DCIM/REC0001.MP4", ".mp4", 0, 1},
      {"/media/mmc/x.ts", "/MEDIA/", 1, 0},
      {"mp4", ".mp4", 0, 0},
      {"", "", 1, 1},
      {"abc", "abc", 1, 1},
  };
  // Matching ignores case, so ".mp4" ends "REC0001.MP4". An affix longer than the text, such as
  // ".mp4" against "mp4", matches neither way, while an empty affix on empty text matches both
  // ways.
  for (const auto& c : cases) {
    EXPECT_EQ(string_starts_with(c.text, c.affix), c.starts) << c.text << " " << c.affix;
    EXPECT_EQ(string_ends_with(c.text, c.affix), c.ends) << c.text << " " << c.affix;
  }
}

TEST(Threads, NamesById) {
  board_init();
  std::thread t([] {});
  // The handle stays valid until the join at the end, so it can serve as a thread id in the list.
  pthread_t capture = t.native_handle();
  board_thread_set(kThreadCapture, capture, "capture_hd");
  board_thread_set(kThreadOutput, pthread_self(), "output_hd");
  board_thread_set(kThreadGpio, pthread_self(), "gpio");  // never named
  EXPECT_STREQ(threadNameById(capture), "capture_hd");
  EXPECT_STREQ(threadNameSelf(), "output_hd");
  board_thread_clear(kThreadOutput);
  EXPECT_STREQ(threadNameSelf(), "unknown");  // gpio and main are not in the list
  t.join();
  // board_init runs again to clear the thread list for later cases.
  board_init();
}

TEST(Threads, CpuShareIgnoresTheWallClockBeingSet) {
  log_init();
  thread_stats_register("busy");
  // Use some CPU time (measured on the thread's own CPU clock, not a wall time).
  timespec cpu{};
  clockid_t cid;
  ASSERT_EQ(0, pthread_getcpuclockid(pthread_self(), &cid));
  auto cpu_ns = [&] {
    clock_gettime(cid, &cpu);
    return int64_t(cpu.tv_sec) * 1000000000 + cpu.tv_nsec;
  };
  const int64_t start = cpu_ns();
  volatile uint64_t sink = 0;
  // This loop burns 5,000,000 ns, or 5 ms, of this thread's CPU time; the volatile sink keeps the
  // loop in place.
  while (cpu_ns() - start < 5000000)
    sink = sink + 1;
  // Setting the time an hour back must not turn the period negative.
  const time_t now = clock_wall_time();
  clock_wall_set(now - 3600);
  thread_stats_report();
  clock_wall_set(now);
  char buf[512] = {};
  log_read(buf, sizeof buf - 1);
  const char* share = std::strstr(buf, "busy:");
  ASSERT_NE(share, nullptr) << buf;
  // Skipping the five characters of "busy:" leaves the share, which must parse as positive.
  EXPECT_GT(std::strtod(share + 5, nullptr), 0.0) << buf;
}

TEST(Log, SaveToFileWritesUnreadTextWithoutConsuming) {
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  log_init();
  std::string a = "first line\n", b = "second line\n";
  log_it(a.data(), a.size());
  log_it(b.data(), b.size());
  char tmp[11];
  // Reading 11 bytes consumes exactly "first line\n", so the save writes only the second line and
  // leaves it unread.
  log_read(tmp, a.size());  // consume the first line
  ASSERT_EQ(log_save_to_file("/log.txt"), 0);
  std::string saved;
  ASSERT_EQ(pf_read_file("/log.txt", saved), 0);
  EXPECT_EQ(saved, b);
  EXPECT_EQ(log_unread_bytes(), b.size());

  // A wrapped ring: the old part with its zero filler, then the new part.
  log_init();
  std::string line(200, 'y');
  line.back() = '\n';
  // The ring is filled with 200-byte lines until the next one would not fit before the end.
  while (log_write_index() + line.size() < kLogRingSize)
    log_it(line.data(), line.size());
  const uint32_t before_wrap = log_write_index();
  std::vector<char> sink(kLogRingSize);
  // This consumes 1000 × 200 = 200000 bytes, moving the read index past the start of the ring.
  log_read(sink.data(), 1000 * line.size());  // consume 1000 lines
  std::string last(150, 'z');  // does not fit before the end
  last.back() = '\n';
  log_it(last.data(), last.size());
  ASSERT_LT(log_write_index(), log_read_index());
  ASSERT_EQ(log_save_to_file("/wrapped.txt"), 0);
  ASSERT_EQ(pf_read_file("/wrapped.txt", saved, 2 << 20), 0);
  std::string want;
  // The expected file runs from the read index at byte 200000 to before_wrap, then kLogRingSize -
  // before_wrap zero bytes left at the end, then the wrapped line from offset 0.
  for (uint32_t i = 1000 * uint32_t(line.size()); i < before_wrap; i += uint32_t(line.size()))
    want += line;
  want += std::string(kLogRingSize - before_wrap, '\0');
  want += last;
  EXPECT_EQ(saved.size(), want.size());
  EXPECT_TRUE(saved == want);
  // A path whose directory is missing cannot be created, and the save returns -1.
  EXPECT_EQ(log_save_to_file("/no/such/dir/log.txt"), -1);
}

}  // namespace
