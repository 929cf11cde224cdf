// The bytes the containers write, pinned by checksum: the MP4 writer on a
// FILE (with and without its mirror) and on a descriptor, the TS multiplexer
// into memory, and a stream reader's TS, MP4-window and MP4-file output
// across a cut and a gap (where ffprobe also finds each file's sound). The input is a stored H.264 + AAC stream
// (tests/streams/data) with fixed 90 kHz stamps, so the sums change only
// when the bytes written do.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/crc.h"
#include "core/quit.h"
#include "core/stream.h"
#include "core/stream_mux.h"
#include "record/mux/container.h"
#include "record/mux/mp4.h"
#include "record/mux/tsmux.h"
#include "tests/streams/stream_fixture.h"
#include "tests/support/elementary.h"
#include "tests/support/host_file.h"
#include "tests/support/mp4_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct GoldenInput {
  std::vector<Bytes> video;
  std::vector<bool> video_key;
  std::vector<Bytes> audio;
};

const GoldenInput& golden_input() {
  static const GoldenInput in = [] {
    const std::string dir = std::string(DVR_SOURCE_DIR_DEFAULT) + "/tests/streams/data/";
    GoldenInput g;
    g.video = split_access_units(host_file_bytes(dir + "golden.h264"), true);
    for (const Bytes& au : g.video)
      g.video_key.push_back(access_unit_is_key(au));
    g.audio = split_adts(host_file_bytes(dir + "golden.aac"));
    return g;
  }();
  return in;
}

// Video frame i and audio frame j at fixed times; from video frame 12 on
// (and the sound due with it) everything is 100000 ticks later: a gap.
constexpr uint32_t kStart = 10000;
constexpr uint32_t kGapFrame = 12;
constexpr uint32_t kGap = 100000;
uint32_t video_time(size_t i) { return kStart + uint32_t(i) * 3000 + (i >= kGapFrame ? kGap : 0); }
uint32_t audio_time(size_t j) {
  const uint32_t t = kStart + uint32_t(j) * 1920;
  return t >= kStart + kGapFrame * 3000 ? t + kGap : t;
}

std::string hex_sha256(const Bytes& b) {
  uint8_t d[32];
  sha256(b.data(), b.size(), d);
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t x : d) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

Bytes read_stream(FILE* f) {
  Bytes out;
  std::fflush(f);
  std::rewind(f);
  uint8_t buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
    out.insert(out.end(), buf, buf + n);
  return out;
}

Bytes read_fd(int fd) {
  Bytes out;
  lseek(fd, 0, SEEK_SET);
  uint8_t buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.insert(out.end(), buf, buf + n);
  return out;
}

// The record thread's tracks: H.264 at 90 kHz, AAC stereo at 48 kHz.
void add_tracks(muxer* m) {
  mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, 3000, 0, 160, 120, 100, 40);
  mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, 1920, 0, 48000, 2);
  mp4_set_interleave(m, 45000);
}

// Every sample in time order, each lasting until the next of its track.
void write_all_samples(muxer* m) {
  const GoldenInput& in = golden_input();
  size_t i = 0, j = 0;
  while (i < in.video.size() || j < in.audio.size()) {
    const bool video = j >= in.audio.size() || (i < in.video.size() && video_time(i) <= audio_time(j));
    if (video) {
      const uint32_t d = i + 1 < in.video.size() ? video_time(i + 1) - video_time(i) : 3000;
      mp4_write_track(m, 1, in.video[i].data(), uint32_t(in.video[i].size()), d);
      ++i;
    } else {
      const uint32_t d = j + 1 < in.audio.size() ? audio_time(j + 1) - audio_time(j) : 1920;
      mp4_write_track(m, 2, in.audio[j].data(), uint32_t(in.audio[j].size()), d);
      ++j;
    }
    ASSERT_EQ(mp4_get_error(m), 0);
  }
}

enum class Mp4Out { kFile, kFileAndMirror, kDescriptor };

// The whole file (and the mirror's, when there is one) of the MP4 writer.
std::vector<Bytes> mp4_direct(Mp4Out out) {
  FILE* file = std::tmpfile();
  FILE* mirror = out == Mp4Out::kFileAndMirror ? std::tmpfile() : nullptr;
  muxer* m = mp4_new_writer();
  add_tracks(m);
  if (out == Mp4Out::kDescriptor)
    mp4_set_fd(m, fileno(file));
  else
    mp4_set_file(m, file);
  if (mirror)
    mp4_set_mirror_file(m, mirror);
  write_all_samples(m);
  mp4_finish(m);
  EXPECT_EQ(mp4_get_error(m), 0);
  mp4_delete(m);
  std::vector<Bytes> files;
  files.push_back(out == Mp4Out::kDescriptor ? read_fd(fileno(file)) : read_stream(file));
  if (mirror) {
    files.push_back(read_stream(mirror));
    std::fclose(mirror);
  }
  std::fclose(file);
  return files;
}

TEST(ContainerGoldenTest, Mp4WriterOnAFileAMirrorAndADescriptor) {
  ASSERT_GE(golden_input().video.size(), 24u);
  ASSERT_GE(golden_input().audio.size(), 30u);
  const char* const sum = "f236d31fa4d4d8d0fd77277a34b9856518fc9eac36398cc96ed0c4965d67fba5";
  const std::vector<Bytes> file = mp4_direct(Mp4Out::kFile);
  EXPECT_EQ(hex_sha256(file[0]), sum);
  const std::vector<Bytes> both = mp4_direct(Mp4Out::kFileAndMirror);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(hex_sha256(both[0]), sum);
  EXPECT_EQ(hex_sha256(both[1]), sum);
  EXPECT_EQ(hex_sha256(mp4_direct(Mp4Out::kDescriptor)[0]), sum);
}

const char* const kTsSum = "6840980470cc0799f3d2d5732089c9a9bea61d64ccd10f27595ea4c83be0417f";

// The multiplexer as the stream reader sets it up, clocked by hand.
TEST(ContainerGoldenTest, TsMultiplexerIntoMemory) {
  const GoldenInput& in = golden_input();
  TsMuxState* t = tsmux_alloc();
  ASSERT_NE(t, nullptr);
  t->pmt_pid = TS_PID_PMT;
  t->pcr_pid = TS_PID_PCR;
  t->last_tables_time = 0x100000;
  t->last_sit_time = 0x100000;
  t->video.pid = TS_PID_VIDEO;
  t->video.stream_type = TS_TYPE_H264;
  t->video.avc_profile = 100;
  t->video.avc_level = 40;
  t->audio.pid = TS_PID_AUDIO;
  t->audio.stream_type = TS_TYPE_AAC;
  Bytes out;
  Bytes buf(1 << 20);
  size_t j = 0;
  for (size_t i = 0; i < in.video.size(); ++i) {
    t->clock = video_time(i) - kStart + kTsPcrLead;
    t->video.pts = t->clock + kTsPtsDelay;
    t->video.priority = in.video_key[i] ? 1 : 0;
    int n = tsmux_write(t, TS_PID_VIDEO, buf.data(), buf.size(), in.video[i].data(), uint32_t(in.video[i].size()));
    ASSERT_GT(n, 0);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    for (; j < in.audio.size() && audio_time(j) <= video_time(i); ++j) {
      t->audio.pts = audio_time(j) - kStart + kTsPcrLead + kTsPtsDelay;
      n = tsmux_write(t, TS_PID_AUDIO, buf.data(), buf.size(), in.audio[j].data(), uint32_t(in.audio[j].size()));
      ASSERT_GT(n, 0);
      out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
  }
  tsmux_free(t);
  EXPECT_EQ(hex_sha256(out), kTsSum);
}

// The same multiplexer behind the container interface writes the same bytes
// into every kind of sink: the reader's memory, a descriptor, a FILE and its
// mirror, and a recording's files as its own output (one chunk per video
// frame and its sound, each chunk's end marked on both files).
TEST(ContainerGoldenTest, TsContainerIntoEverySink) {
  const GoldenInput& in = golden_input();
  MuxStreamParams set;
  set.video = StreamMode_H264_ES;
  set.audio = kAudioAac;
  // Writes everything into the sink; a memory sink's bytes are taken out
  // after each sample. With an output, it is the writer's own, and a chunk
  // ends after each video frame and its sound.
  const auto write_all = [&](MuxSink sink, Bytes* memory, const MuxFileOutput* output = nullptr) {
    void* ctx = kTsContainer.open(set);
    ASSERT_NE(ctx, nullptr);
    if (output)
      ASSERT_EQ(kTsContainer.set_output(ctx, *output), 0);
    const auto put = [&](MuxSample s) {
      ASSERT_EQ(kTsContainer.write(ctx, s, sink), 0);
      if (memory) {
        memory->insert(memory->end(), sink.dest, sink.dest + sink.used);
        sink.used = 0;
      }
    };
    size_t j = 0;
    for (size_t i = 0; i < in.video.size(); ++i) {
      const uint32_t clock = video_time(i) - kStart + kTsPcrLead;
      put(MuxSample{.track = TS_PID_VIDEO, .clock = clock, .pts = clock + kTsPtsDelay, .key = bool(in.video_key[i]),
                    .data = in.video[i].data(), .len = uint32_t(in.video[i].size())});
      for (; j < in.audio.size() && audio_time(j) <= video_time(i); ++j)
        put(MuxSample{.track = TS_PID_AUDIO, .clock = clock,
                      .pts = audio_time(j) - kStart + kTsPcrLead + kTsPtsDelay, .data = in.audio[j].data(),
                      .len = uint32_t(in.audio[j].size())});
      kTsContainer.flush(ctx, sink);
    }
    EXPECT_EQ(kTsContainer.error(ctx), 0);
    if (output)
      EXPECT_EQ(kTsContainer.position(ctx), read_stream(output->sink.file).size());
    kTsContainer.close(ctx);
  };
  Bytes memory, buf(1 << 20);
  write_all(mux_sink_memory(buf.data(), uint32_t(buf.size())), &memory);
  EXPECT_EQ(hex_sha256(memory), kTsSum);

  FILE* file = std::tmpfile();
  write_all(mux_sink_descriptor(fileno(file)), nullptr);
  EXPECT_EQ(hex_sha256(read_fd(fileno(file))), kTsSum);
  std::fclose(file);

  file = std::tmpfile();
  FILE* mirror = std::tmpfile();
  write_all(mux_sink_file(file, mirror), nullptr);
  EXPECT_EQ(hex_sha256(read_stream(file)), kTsSum);
  EXPECT_EQ(hex_sha256(read_stream(mirror)), kTsSum);
  std::fclose(file);
  std::fclose(mirror);

  struct Marks {
    std::vector<uint64_t> at;
    static void mark(void* ctx, uint64_t end) { static_cast<Marks*>(ctx)->at.push_back(end); }
  } marks[2];
  MuxFileOutput own;
  own.sink = mux_sink_file(std::tmpfile(), std::tmpfile());
  for (int i = 0; i < 2; ++i) {
    own.sink.side[i].mark = Marks::mark;
    own.sink.side[i].ctx = &marks[i];
  }
  write_all(MuxSink{nullptr, 0, 0}, nullptr, &own);
  const Bytes written = read_stream(own.sink.file);
  EXPECT_EQ(hex_sha256(written), kTsSum);
  EXPECT_EQ(hex_sha256(read_stream(own.sink.mirror)), kTsSum);
  ASSERT_EQ(marks[0].at.size(), in.video.size());
  EXPECT_EQ(marks[0].at, marks[1].at);
  EXPECT_EQ(marks[0].at.back(), written.size());
  std::fclose(own.sink.file);
  std::fclose(own.sink.mirror);
}

// A stream reader that cuts its container at breaks, as the record thread's
// does, over the stored streams committed in full after it attached and
// before its first dequeue.
class ReaderGoldenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quit_code_set(kQuitRunning);
    st.video_offset = 3000;
    st.audio_offset = 1920;
    st.flags |= kStateCutAtBreaks;
  }
  void TearDown() override {
    if (st.streamq)
      stream_state_detach(&st);
    muxer_detach(&st);
  }
  // Commits the whole input: the reader, attached, sees all of it.
  void commit_input() {
    const GoldenInput& in = golden_input();
    for (size_t i = 0; i < in.video.size(); ++i)
      commit(video, in.video[i], video_time(i), in.video_key[i] ? kEntryKeyFrame : 0);
    for (size_t j = 0; j < in.audio.size(); ++j)
      commit(aac, in.audio[j], audio_time(j), kEntryKeyFrame);
  }
  static void commit(TestStream& s, const Bytes& data, uint32_t time, uint32_t flags) {
    const auto off = ringbuffer_preallocate(&s.queue, uint32_t(data.size()));
    ASSERT_TRUE(off.has_value());
    std::memcpy(s.mem.data() + *off, data.data(), data.size());
    ASSERT_EQ(ringbuffer_commit(&s.queue, uint32_t(data.size()), time, flags), 0);
  }
  // An MP4 writer of the reader gets the record thread's tracks; on a file
  // it leaves the reader's buffer.
  FILE* prepare_mp4(bool on_file) {
    auto* m = static_cast<muxer*>(st.muxer);
    add_tracks(m);
    if (!on_file)
      return nullptr;
    muxer_free_buf(&st);
    FILE* f = std::tmpfile();
    mp4_set_file(m, f);
    return f;
  }
  // Dequeues until the streams run dry; each container's output (the
  // buffers returned, or the file) is one element. The cut comes at the
  // second key frame, the gap before frame 12.
  std::vector<Bytes> run(uint8_t mode, bool on_file) {
    std::vector<Bytes> files(1);
    EXPECT_EQ(stream_state_attach(VIDEO_STREAM1, mode, &st), 0);
    commit_input();
    FILE* f = stream_mode_container(mode) == container_id("MP4") ? prepare_mp4(on_file) : nullptr;
    stream_state_cut_at(&st, video_time(8));
    for (int calls = 0; calls < 200; ++calls) {
      StreamBuffer* sb = stream_state_dequeue_timeout(&st, 10);
      if (sb && sb_len(sb) > 0)
        files.back().insert(files.back().end(), sb_data(sb), sb_data(sb) + sb_len(sb));
      if (st.why == kWhyTimedOut)
        break;
      if (st.why == kWhyCut || st.why == kWhyGap) {
        muxer_detach(&st);
        if (f) {
          files.back() = read_stream(f);
          std::fclose(f);
        }
        files.emplace_back();
        EXPECT_EQ(muxer_attach(&st), 0);
        f = stream_mode_container(mode) == container_id("MP4") ? prepare_mp4(on_file) : nullptr;
      }
    }
    stream_state_detach(&st);
    muxer_detach(&st);
    if (f) {
      files.back() = read_stream(f);
      std::fclose(f);
    }
    EXPECT_EQ(st.losses, 0u);
    return files;
  }
  std::vector<std::string> sums(const std::vector<Bytes>& files) {
    std::vector<std::string> out;
    for (const Bytes& b : files)
      out.push_back(hex_sha256(b));
    return out;
  }

  TestStream video{VIDEO_STREAM1, 1 << 20, 64};
  TestStream aac{AAC_STREAM, 1 << 18, 128};
  StreamState st{};
};

using Sums = std::vector<std::string>;

TEST_F(ReaderGoldenTest, TsOutputAcrossACutAndAGap) {
  const Sums expected = {
      "1cece105b94214b4d0c000f5814164157f1e6c663904cb787fdb70e34149c78c",
      "716e97ff105c77ea9a41d0f6d35707a9121051b330fbcb0fe337b02b3585afbf",
      "e79b620e6cf14009a9f32480d1ba01d38f33ebe295f1418129bd3038136f3ea4",
  };
  EXPECT_EQ(sums(run(StreamMode_H264_AAC_TS, false)), expected);
}

TEST_F(ReaderGoldenTest, Mp4WindowOutputAcrossACutAndAGap) {
  const Sums expected = {
      "79bb22fa045d09f9a5eebef97dbfc84915e057e2880fe9c3bfa0bcdb5361daa1",
      "68114798415fff1d9419b430f96f0c03fdcd011408110a1420340f1558452436",
      "e0c12d8154eee5842b0fc4b8c81985536259cd9d048560112695a9f76b88dc9b",
  };
  EXPECT_EQ(sums(run(StreamMode_H264_AAC_MP4, false)), expected);
}

// Each file of the reader's MP4 output plays its sound from the time it was
// taken, on the file's own time line from its first picture: the second
// file's first sound came 960 ticks after its first picture (the sound
// before that stayed in the first file); the third's came with its picture.
TEST_F(ReaderGoldenTest, Mp4FileOutputPlaysEachFilesSoundAtItsTime) {
  ASSERT_TRUE(tool_available("ffprobe"));
  const std::vector<Bytes> files = run(StreamMode_H264_AAC_MP4, true);
  ASSERT_EQ(files.size(), 3u);
  Mp4TempDir dir;
  const double expected_ms[] = {0, 960 / 90.0, 0};
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string path = dir.file("part" + std::to_string(i) + ".mp4");
    ASSERT_TRUE(mp4_write_file(path, files[i]));
    double first[2] = {-1, -1};
    for (const ProbePacket& p : probe_packets(path))
      if (p.stream >= 0 && p.stream < 2 && first[p.stream] < 0)
        first[p.stream] = p.pts;
    EXPECT_EQ(first[0], 0.0) << "file " << i;
    EXPECT_NEAR(first[1] * 1000, expected_ms[i], 0.01) << "file " << i;
  }
}

// The last file ends at the detach with the sound of its last picture.
TEST_F(ReaderGoldenTest, Mp4FileOutputAcrossACutAndAGap) {
  const Sums expected = {
      "748f243571c50f77c120a704fb427350ba9c7a5c68980e090f06e9891fa16df7",
      "4811adc02b8ae8a8b7b13d71cdc5e0cc8e01a9a38b305d6db2109b27e7eb463a",
      "47e26f5cb488291b2cc014148917ef2ccf20cdb43b5333398bfc589b47d03f2a",
  };
  EXPECT_EQ(sums(run(StreamMode_H264_AAC_MP4, true)), expected);
}

}  // namespace
