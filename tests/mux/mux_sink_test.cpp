// The containers' byte sink: memory takes whole writes only, within its room;
// a FILE that fails stays failed while its mirror goes on; a descriptor
// reports its error.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "record/mux/container.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes stream_bytes(FILE* f) {
  Bytes out(64);
  std::fflush(f);
  std::rewind(f);
  out.resize(std::fread(out.data(), 1, out.size(), f));
  return out;
}

TEST(MuxSink, MemoryTakesWholeWritesWithinItsRoom) {
  Bytes buf(10, 0xEE);
  MuxSink s = mux_sink_memory(buf.data(), uint32_t(buf.size()));
  EXPECT_FALSE(mux_sink_streams(s));
  EXPECT_EQ(mux_sink_write(s, "abcdef", 6), 0);
  EXPECT_EQ(s.used, 6u);
  EXPECT_EQ(mux_sink_room(s), 4u);
  EXPECT_TRUE(s.fits(4));
  EXPECT_FALSE(s.fits(5));
  // Too long: nothing of it is written.
  EXPECT_EQ(mux_sink_write(s, "ghijk", 5), kSinkMain);
  EXPECT_EQ(s.used, 6u);
  EXPECT_EQ(buf[6], 0xEE);
  EXPECT_EQ(mux_sink_write(s, nullptr, 4), 0);  // zeros
  EXPECT_EQ(Bytes(buf.begin() + 4, buf.end()), (Bytes{'e', 'f', 0, 0, 0, 0}));
  EXPECT_EQ(mux_sink_room(s), 0u);
  // Placed bytes cover what they reach, no less than what was used.
  mux_sink_place(s, 2, "XY", 2);
  EXPECT_EQ(s.used, 10u);
  EXPECT_EQ(buf[2], 'X');
  // No memory at all: the writer's own output, unbounded.
  MuxSink none{nullptr, 0, 0};
  EXPECT_TRUE(none.fits(1u << 30));
  EXPECT_EQ(mux_sink_room(none), 0u);
}

TEST(MuxSink, AFailedFileTakesNothingMoreWhileItsMirrorGoesOn) {
  char small[8] = {};
  FILE* file = fmemopen(small, sizeof small, "w");
  ASSERT_NE(file, nullptr);
  setvbuf(file, nullptr, _IONBF, 0);
  FILE* mirror = std::tmpfile();
  MuxSink s = mux_sink_file(file, mirror);
  EXPECT_TRUE(mux_sink_streams(s));
  EXPECT_EQ(mux_sink_room(s), UINT64_MAX);
  EXPECT_EQ(mux_sink_write(s, "012345", 6), 0);
  EXPECT_EQ(mux_sink_write(s, "6789ab", 6), kSinkMain);  // the main stream is full
  EXPECT_TRUE(mux_sink_failed(s, 0));
  EXPECT_FALSE(mux_sink_failed(s, 1));
  EXPECT_EQ(mux_sink_write(s, "cde", 3), 0);  // the failed stream is skipped
  EXPECT_EQ(mux_sink_seek(s, 2), 0);
  EXPECT_EQ(mux_sink_write(s, "Z", 1), 0);
  const Bytes want = {'0', '1', 'Z', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e'};
  EXPECT_EQ(stream_bytes(mirror), want);
  std::fclose(mirror);
  std::fclose(file);
}

TEST(MuxSink, ADescriptorReportsItsError) {
  char path[] = "/tmp/mux_sink_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const int read_only = open(path, O_RDONLY);
  unlink(path);
  ASSERT_GE(read_only, 0);
  MuxSink good = mux_sink_descriptor(fd);
  EXPECT_EQ(mux_sink_write(good, nullptr, 5000), 0);  // zeros, more than one block
  EXPECT_EQ(lseek(fd, 0, SEEK_END), 5000);
  MuxSink bad = mux_sink_descriptor(read_only);
  EXPECT_EQ(mux_sink_write(bad, "x", 1), kSinkMain);
  EXPECT_EQ(bad.error[0], EBADF);
  close(read_only);
  close(fd);
}

}  // namespace
