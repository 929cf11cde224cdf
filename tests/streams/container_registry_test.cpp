// The container registrations: what a file's suffix plays in, what each
// "Recording.Format" value records, the stream modes each format brings, and
// the TS writer on a recording's files (its size limit, a file that fails
// beside one that goes on).
#include <gtest/gtest.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/container_ops.h"
#include "core/containers.h"
#include "core/param_table.h"
#include "core/stream.h"
#include "core/stream_mux.h"
#include "record/mux/container.h"
#include "record/mux/tsmux.h"

namespace {

TEST(ContainerRegistryTest, FilesFindTheirContainerByAnySuffixCase) {
  const struct {
    const char* name;
    const char* format;  // null: no container
  } cases[] = {
      {"20260101-000.mp4", "MP4"}, {"A.MP4", "MP4"},   {"b.ts", "TS"},   {"C.Ts", "TS"},
      {"clip.flv", nullptr},       {"snap.jpg", nullptr}, {"mp4", nullptr}, {"x.mp4.txt", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ContainerEntry* e = container_for_file(c.name);
    if (!c.format) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->format->name, c.format);
    EXPECT_NE(e->format->reader, nullptr);
  }
  EXPECT_EQ(container_for_file(nullptr), nullptr);
}

// Every registration is whole, its id unique, and the stream modes that name
// its id find it again.
TEST(ContainerRegistryTest, EveryRegistrationIsWhole) {
  std::vector<uint8_t> ids;
  for (const ContainerEntry& c : container_registry()) {
    SCOPED_TRACE(c.format->name);
    ASSERT_NE(c.format->writer, nullptr);
    ASSERT_NE(c.format->rules, nullptr);
    EXPECT_EQ(container_format(c.format->id), c.format);
    for (uint8_t id : ids)
      EXPECT_NE(id, c.format->id);
    ids.push_back(c.format->id);
    const bool recorded = c.format->recording[0] >= 0 || c.format->recording[1] >= 0;
    // What is recorded has a file, a file reader and a frame check.
    if (recorded) {
      ASSERT_NE(c.format->extensions, nullptr);
      EXPECT_EQ(c.format->extensions[0][0], '.');
      ASSERT_NE(c.format->reader, nullptr);
      const MuxReaderOps& r = *c.format->reader;
      EXPECT_TRUE(r.open && r.next && r.read && r.seek && r.close && r.error_text);
      EXPECT_NE(c.format->file_has_frame, nullptr);
      EXPECT_NE(c.format->writer->set_output, nullptr);
    }
  }
  EXPECT_EQ(container_format(kContainerNone), nullptr);
  EXPECT_EQ(container_format(200), nullptr);
}

TEST(ContainerRegistryTest, RecordingFormatValues) {
  const struct {
    uint8_t value;
    const char* format;
    uint8_t mode;
    bool audio;
  } cases[] = {
      {0, "MP4", StreamMode_H264_AAC_MP4, true}, {1, "TS", StreamMode_H264_AAC_TS, true},
      {2, "MP4", StreamMode_H264_MP4, false},    {3, "TS", StreamMode_H264_TS, false},
      {4, "MP4", StreamMode_H264_AAC_MP4, true}, {255, "MP4", StreamMode_H264_AAC_MP4, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.value));
    const RecordingChoice r = recording_format_decode(c.value);
    ASSERT_NE(r.format, nullptr);
    EXPECT_STREQ(r.format->name, c.format);
    EXPECT_EQ(r.stream_mode, c.mode);
    EXPECT_EQ(r.audio, c.audio);
    EXPECT_EQ(stream_mode_container(r.stream_mode), r.format->id);
    EXPECT_STREQ(container_file_suffix(r.format), r.format->extensions[0] + 1);
  }
}

// Every mode a format brings finds that format again, under its own name and
// kinds, and no two modes share a number (the settings and the remote carry
// the numbers).
TEST(ContainerRegistryTest, EveryModeFindsItsContainer) {
  std::set<uint8_t> numbers;
  size_t modes = 0;
  for (const ContainerEntry& c : container_registry()) {
    SCOPED_TRACE(c.format->name);
    EXPECT_FALSE(c.format->modes.empty());
    for (const StreamModeRow& r : c.format->modes) {
      SCOPED_TRACE(r.name);
      EXPECT_TRUE(numbers.insert(r.mode).second);
      EXPECT_EQ(stream_mode_container(r.mode), c.format->id);
      EXPECT_STREQ(stream_mode_name(r.mode), r.name);
      EXPECT_EQ(stream_mode_by_name(r.name), r.mode);
      EXPECT_EQ(stream_mode_video(r.mode), r.video);
      EXPECT_EQ(stream_mode_audio(r.mode), r.audio);
      // Its video is an elementary kind of its own.
      EXPECT_EQ(stream_mode_container(r.video), kContainerNone);
      modes += 1;
    }
  }
  EXPECT_EQ(modes, 11u);
}

// The "Recording.Format" values: each from 0 to the setting's top records in
// exactly one format, with or without sound, and nothing above it is taken.
TEST(ContainerRegistryTest, RecordingValuesRunFromZeroWithoutAGap) {
  std::map<int, std::pair<const MuxFormat*, bool>> values;
  for (const ContainerEntry& c : container_registry())
    for (int without = 0; without < 2; ++without)
      if (c.format->recording[without] >= 0)
        EXPECT_TRUE(values.emplace(c.format->recording[without], std::pair{c.format, without == 0}).second)
            << c.format->name;
  EXPECT_EQ(recording_format_max(), 3);
  ASSERT_EQ(values.size(), size_t(recording_format_max() + 1));
  for (const auto& [value, owner] : values) {
    SCOPED_TRACE(value);
    ASSERT_LE(value, recording_format_max());
    const RecordingChoice r = recording_format_decode(uint8_t(value));
    EXPECT_EQ(r.format, owner.first);
    EXPECT_EQ(r.audio, owner.second);
    // What it records is a file found again by its suffix.
    const ContainerEntry* file = container_for_file((std::string("a") + r.format->extensions[0]).c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->format, r.format);
  }
  int64_t min = -1, max = -1, step = 0;
  ASSERT_EQ(param_get_range("Recording.Format", &min, &max, &step), 0);
  EXPECT_EQ(min, 0);
  EXPECT_EQ(max, recording_format_max());
}

// A FILE whose writes fail with a chosen errno once armed.
struct FailingFile {
  int error = 0;
  std::string bytes;
  FILE* file = nullptr;
  static ssize_t write(void* c, const char* b, size_t n) {
    auto* f = static_cast<FailingFile*>(c);
    if (f->error) {
      errno = f->error;
      return -1;
    }
    f->bytes.append(b, n);
    return ssize_t(n);
  }
  FailingFile() {
    cookie_io_functions_t io{nullptr, write, nullptr, nullptr};
    file = fopencookie(this, "w", io);
    setvbuf(file, nullptr, _IONBF, 0);
  }
  ~FailingFile() { std::fclose(file); }
};

// What a side channel was asked: the chunk ends marked, and whether the file was abandoned.
struct SideLog {
  std::vector<uint64_t> marks;
  int abandoned = 0;
  static void mark(void* c, uint64_t end) { static_cast<SideLog*>(c)->marks.push_back(end); }
  static void abandon(void* c) { static_cast<SideLog*>(c)->abandoned += 1; }
  MuxSideChannel side() {
    MuxSideChannel s;
    s.mark = mark;
    s.abandon = abandon;
    s.ctx = this;
    return s;
  }
};

class TsOnFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MuxStreamParams streams;
    streams.video = StreamMode_H264_ES;
    ctx = kTsContainer.open(streams);
    ASSERT_NE(ctx, nullptr);
  }
  void TearDown() override { kTsContainer.close(ctx); }
  void give(uint64_t max_bytes, bool mirror) {
    MuxFileOutput out;
    out.sink = mux_sink_file(main.file, mirror ? other.file : nullptr);
    out.sink.side[0] = main_side.side();
    out.sink.side[1] = other_side.side();
    out.max_bytes = max_bytes;
    ASSERT_EQ(kTsContainer.set_output(ctx, out), 0);
  }
  // One picture of `len` bytes as one reader call: its packets, then the chunk.
  int picture(uint32_t len) {
    std::vector<uint8_t> data(len, 0x55);
    MuxSample s{.track = TS_PID_VIDEO, .clock = clock, .pts = clock + kTsPtsDelay, .key = true, .data = data.data(),
                .len = len};
    clock += 3000;
    MuxSink none{nullptr, 0, 0};
    const int rc = kTsContainer.write(ctx, s, none);
    kTsContainer.flush(ctx, none);
    return rc;
  }
  void* ctx = nullptr;
  uint32_t clock = 900;
  FailingFile main, other;
  SideLog main_side, other_side;
};

// A file takes its first chunk whatever the limit; a chunk that would reach
// the limit is refused whole and the writer says the limit was reached.
TEST_F(TsOnFilesTest, SizeLimitRefusesTheChunkThatWouldReachIt) {
  give(3000, false);
  ASSERT_EQ(picture(4000), 0);
  EXPECT_EQ(kTsContainer.error(ctx), 0);
  const uint64_t first = kTsContainer.position(ctx);
  EXPECT_EQ(first, main.bytes.size());
  EXPECT_GT(first, 3000u);
  EXPECT_EQ(kTsContainer.room(ctx), 0u);
  picture(100);
  EXPECT_EQ(kTsContainer.error(ctx), kMuxErrSizeLimit);
  EXPECT_EQ(kTsContainer.position(ctx), first);
  EXPECT_EQ(main.bytes.size(), first);
  EXPECT_EQ(main_side.marks, std::vector<uint64_t>{first});

  // Below the limit every chunk goes; the room counts down.
  TearDown();
  SetUp();
  main.bytes.clear();
  main_side.marks.clear();
  give(100000, false);
  ASSERT_EQ(picture(1000), 0);
  ASSERT_EQ(picture(1000), 0);
  EXPECT_EQ(kTsContainer.error(ctx), 0);
  EXPECT_EQ(kTsContainer.room(ctx), 100000 - main.bytes.size());
  EXPECT_EQ(main_side.marks.size(), 2u);
}

// The mirror fails: it is abandoned once (cut back to its last whole chunk
// by its owner) and takes nothing more; the main file goes on. When the main
// file fails too, the writer has failed; EFBIG counts as the size limit.
TEST_F(TsOnFilesTest, AFailedFileIsAbandonedAndTheOtherGoesOn) {
  give(UINT64_MAX, true);
  ASSERT_EQ(picture(500), 0);
  other.error = EIO;
  ASSERT_EQ(picture(500), 0);
  ASSERT_EQ(picture(500), 0);
  EXPECT_EQ(kTsContainer.error(ctx), 0);
  EXPECT_EQ(other_side.abandoned, 1);
  EXPECT_EQ(other_side.marks.size(), 1u);
  EXPECT_EQ(main_side.marks.size(), 3u);
  EXPECT_EQ(main_side.abandoned, 0);
  EXPECT_EQ(main.bytes.size(), kTsContainer.position(ctx));
  main.error = ENOSPC;
  picture(500);
  EXPECT_EQ(kTsContainer.error(ctx), kMuxErrWrite);
  EXPECT_EQ(main_side.abandoned, 1);
  // A writer that failed takes nothing more.
  MuxSample late{.track = TS_PID_VIDEO};
  MuxSink none{nullptr, 0, 0};
  EXPECT_LT(kTsContainer.write(ctx, late, none), 0);

  TearDown();
  SetUp();
  clearerr(main.file);
  main.error = EFBIG;
  give(UINT64_MAX, false);
  picture(500);
  EXPECT_EQ(kTsContainer.error(ctx), kMuxErrSizeLimit);
}

}  // namespace
