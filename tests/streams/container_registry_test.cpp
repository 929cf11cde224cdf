// The container registrations: what a file's suffix plays in, what each
// "Recording.Format" value records, the stream modes each format brings, and
// the TS writer on a recording's files (its size limit, a file that fails
// beside one that goes on, what reaches the medium at each write).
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
#include "tests/support/log_text.h"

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
  // The owner cuts the file back to its last mark.
  static uint64_t abandon(void* c) {
    auto* l = static_cast<SideLog*>(c);
    l->abandoned += 1;
    return l->marks.empty() ? 0 : l->marks.back();
  }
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


// A recording's file as the record thread gives it: a stdio stream with its
// own buffer over a medium that notes where each write it takes ends, and a
// side channel that syncs it.
struct MediumFile {
  std::string bytes;
  std::vector<size_t> write_ends;
  int syncs = 0;
  int sync_error = 0;
  int write_error = 0;
  int abandoned = 0;
  uint64_t cut = 0;  // where the last abandon cut the file
  std::vector<uint64_t> marks;
  std::vector<char> buffer;
  FILE* file = nullptr;
  static ssize_t write(void* c, const char* b, size_t n) {
    auto* f = static_cast<MediumFile*>(c);
    if (f->write_error) {
      errno = f->write_error;
      return -1;
    }
    f->bytes.append(b, n);
    f->write_ends.push_back(f->bytes.size());
    return ssize_t(n);
  }
  static int sync(void* c) {
    auto* f = static_cast<MediumFile*>(c);
    if (f->sync_error) {
      errno = f->sync_error;
      return -1;
    }
    f->syncs += 1;
    return 0;
  }
  static void mark(void* c, uint64_t end) { static_cast<MediumFile*>(c)->marks.push_back(end); }
  // Cut back to the last mark the medium holds, as the record thread's file.
  static uint64_t abandon(void* c) {
    auto* f = static_cast<MediumFile*>(c);
    f->abandoned += 1;
    f->cut = 0;
    for (uint64_t m : f->marks)
      if (m <= f->bytes.size())
        f->cut = m;
    f->bytes.resize(f->cut);
    return f->cut;
  }
  explicit MediumFile(size_t buffer_size) : buffer(buffer_size) {
    cookie_io_functions_t io{nullptr, write, nullptr, nullptr};
    file = fopencookie(this, "w", io);
    setvbuf(file, buffer.data(), _IOFBF, buffer_size);
  }
  ~MediumFile() { std::fclose(file); }
  MuxSideChannel side() {
    MuxSideChannel s;
    s.sync = sync;
    s.mark = mark;
    s.abandon = abandon;
    s.ctx = this;
    return s;
  }
};

constexpr uint32_t kBlock = 512;
constexpr uint32_t kUnit = 188 * 128;  // whole packets in whole blocks
constexpr uint32_t kStreamBuffer = 4 * kUnit;

// The transport stream without its null packets.
std::string without_null_packets(const std::string& ts) {
  std::string out;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188)
    if (((uint8_t(ts[at + 1]) & 0x1F) << 8 | uint8_t(ts[at + 2])) != TS_PID_NULL)
      out.append(ts, at, 188);
  return out;
}

// The TS writer on a buffered file over a medium that takes whole blocks,
// beside the same pictures written without a buffer (the reference: its
// bytes and where each chunk ends).
class TsOnMediumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MuxStreamParams streams;
    streams.video = StreamMode_H264_ES;
    ctx = kTsContainer.open(streams);
    reference_ctx = kTsContainer.open(streams);
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(reference_ctx, nullptr);
    MuxFileOutput plain;
    plain.sink = mux_sink_file(reference.file, nullptr);
    ASSERT_EQ(kTsContainer.set_output(reference_ctx, plain), 0);
  }
  void TearDown() override {
    kTsContainer.close(ctx);
    kTsContainer.close(reference_ctx);
  }
  void give(uint64_t max_bytes, uint32_t checkpoint_seconds = 0) {
    MuxFileOutput out;
    out.sink = mux_sink_file(medium.file, nullptr);
    out.sink.side[0] = medium.side();
    out.max_bytes = max_bytes;
    out.buffer_bytes = kStreamBuffer;
    out.medium_block = kBlock;
    out.checkpoint_seconds = checkpoint_seconds;
    ASSERT_EQ(kTsContainer.set_output(ctx, out), 0);
  }
  // One picture as one reader call, to both writers.
  void picture(uint32_t len) {
    std::vector<uint8_t> data(len, uint8_t(len));
    for (void* c : {ctx, reference_ctx}) {
      MuxSample s{.track = TS_PID_VIDEO, .clock = clock, .pts = clock + kTsPtsDelay, .key = true,
                  .data = data.data(), .len = len};
      MuxSink none{nullptr, 0, 0};
      kTsContainer.write(c, s, none);
      kTsContainer.flush(c, none);
    }
    chunk_ends.insert(kTsContainer.position(reference_ctx));
    clock += 3000;
  }
  // What the medium holds, up to a write's end, without its null packets.
  size_t content_at(size_t end) { return without_null_packets(medium.bytes.substr(0, end)).size(); }

  void* ctx = nullptr;
  void* reference_ctx = nullptr;
  uint32_t clock = 900;
  MediumFile medium{kStreamBuffer};
  FailingFile reference;
  std::set<uint64_t> chunk_ends{0};
};

// Every write that reaches the medium is whole blocks of whole packets and
// ends where a chunk (a picture and its sound) ends, made up with null
// packets: a file cut at any moment ends at a whole picture. Without the
// null packets it is the same stream.
TEST_F(TsOnMediumTest, EveryWriteEndsAtAWholeChunk) {
  give(UINT64_MAX);
  const uint32_t sizes[] = {900, 5000, 17000, 23000, 300, 41000, 188 * 100, 60000, 1, 30000};
  for (int round = 0; round < 6; ++round)
    for (uint32_t len : sizes)
      picture(len + uint32_t(round));
  ASSERT_GE(medium.write_ends.size(), 5u);
  for (size_t end : medium.write_ends) {
    SCOPED_TRACE(end);
    EXPECT_EQ(end % kUnit, 0u);
    EXPECT_EQ(chunk_ends.count(content_at(end)), 1u) << "a write ends inside a chunk";
  }
  EXPECT_EQ(kTsContainer.error(ctx), 0);
  ASSERT_EQ(fflush(medium.file), 0);
  EXPECT_EQ(kTsContainer.position(ctx), medium.bytes.size());
  EXPECT_TRUE(without_null_packets(medium.bytes) == reference.bytes);
  // A file cut back after a failure ends at a mark: at a chunk or its null packets.
  for (uint64_t m : medium.marks)
    EXPECT_EQ(chunk_ends.count(without_null_packets(medium.bytes.substr(0, m)).size()), 1u) << m;
}

// A chunk larger than the stream's buffer goes in whole units, each written
// at once; what follows it is whole again.
TEST_F(TsOnMediumTest, AChunkLargerThanTheBufferGoesInWholeUnits) {
  give(UINT64_MAX);
  picture(7000);
  picture(3 * kStreamBuffer + 5000);
  picture(9000);
  picture(kStreamBuffer);
  ASSERT_EQ(fflush(medium.file), 0);
  ASSERT_GE(medium.write_ends.size(), 4u);
  for (size_t i = 0; i + 1 < medium.write_ends.size(); ++i)
    EXPECT_EQ(medium.write_ends[i] % kUnit, 0u) << medium.write_ends[i];
  EXPECT_TRUE(without_null_packets(medium.bytes) == reference.bytes);
}

// The null packets count against the size limit: the file never passes it,
// and the room the writer reports keeps them back.
TEST_F(TsOnMediumTest, TheSizeLimitHoldsWithTheNullPackets) {
  const uint64_t limit = 3 * kUnit + 1000;
  give(limit);
  int written = 0;
  while (kTsContainer.error(ctx) == 0 && written < 100) {
    EXPECT_LE(kTsContainer.room(ctx), limit - std::min<uint64_t>(limit, kTsContainer.position(ctx)));
    picture(11000);
    ++written;
  }
  EXPECT_EQ(kTsContainer.error(ctx), kMuxErrSizeLimit);
  ASSERT_EQ(fflush(medium.file), 0);
  EXPECT_LE(medium.bytes.size(), limit);
  EXPECT_GT(medium.bytes.size(), limit - 11000 - 2 * kUnit);
}

// Every checkpoint period of media time the file goes to the medium whole and
// is synced, and the writer says how far; a medium that fails the sync is
// abandoned (cut back to its last whole chunk) and the writer has failed.
TEST_F(TsOnMediumTest, CheckpointsSyncWholeChunksAndFindAFailedMedium) {
  LogCapture log;
  give(UINT64_MAX, 1);
  for (int k = 0; k < 31; ++k)  // 30 pictures a second
    picture(2000);
  EXPECT_EQ(medium.syncs, 1);
  ASSERT_FALSE(medium.write_ends.empty());
  const size_t end = medium.write_ends.back();
  EXPECT_EQ(end % kUnit, 0u);
  EXPECT_EQ(chunk_ends.count(content_at(end)), 1u);
  EXPECT_TRUE(log.has("ts: on the card up to " + std::to_string(end) + " bytes\n")) << log.text();
  for (int k = 0; k < 30; ++k)
    picture(2000);
  EXPECT_EQ(medium.syncs, 2);
  medium.sync_error = EIO;
  for (int k = 0; k < 30; ++k)
    picture(2000);
  EXPECT_EQ(medium.abandoned, 1);
  EXPECT_EQ(kTsContainer.error(ctx), kMuxErrWrite);
  EXPECT_EQ(log.count("ts: on the card up to "), 2u);
}

// A medium that stops taking writes after some checkpoints: the file is cut
// back to the last whole chunk on it, and every picture given after that
// chunk is counted as cut off; none is while the file takes bytes. With a
// mirror, a picture is cut off only when no file keeps it.
TEST_F(TsOnMediumTest, PicturesAfterTheCutAreCountedAsCutOff) {
  give(UINT64_MAX, 1);
  size_t given = 0;
  for (; given < 75; ++given)  // two checkpoints
    picture(2000);
  EXPECT_EQ(kTsContainer.pictures_cut_off(ctx), 0u);
  medium.write_error = EIO;
  while (kTsContainer.error(ctx) == 0 && given < 1000) {
    picture(2000);
    ++given;
  }
  ASSERT_EQ(kTsContainer.error(ctx), kMuxErrWrite);
  EXPECT_EQ(medium.abandoned, 1);
  // The pictures whose chunks the cut file holds.
  size_t kept = 0;
  for (uint64_t end : chunk_ends)
    kept += end != 0 && end <= content_at(medium.cut) ? 1 : 0;
  EXPECT_GE(kept, 60u);
  EXPECT_LT(kept, given);
  EXPECT_EQ(kTsContainer.pictures_cut_off(ctx), given - kept);
}

TEST_F(TsOnFilesTest, APictureIsCutOffOnlyWhenNoFileKeepsIt) {
  give(UINT64_MAX, true);
  ASSERT_EQ(picture(500), 0);
  other.error = EIO;  // the mirror keeps the first picture
  ASSERT_EQ(picture(500), 0);
  ASSERT_EQ(picture(500), 0);
  EXPECT_EQ(kTsContainer.pictures_cut_off(ctx), 0u);
  main.error = ENOSPC;  // the main file keeps three
  picture(500);
  ASSERT_EQ(kTsContainer.error(ctx), kMuxErrWrite);
  EXPECT_EQ(kTsContainer.pictures_cut_off(ctx), 1u);
}

}  // namespace
