// The player on the transport stream's file reader, against streams written
// by the program's multiplexer (and by ffmpeg), run pass by pass with the
// display's and the audio output's FIFOs drained by the test: what reaches
// them, in which order, and the pause and seek words it leaves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "core/containers.h"
#include "display/playback.h"
#include "display/playback_player.h"
#include "record/mux/container.h"
#include "record/mux/tsdemux.h"
#include "tests/support/elementary.h"
#include "tests/support/host_file.h"
#include "tests/support/log_text.h"
#include "tests/support/playback_rig.h"
#include "tests/support/run_tool.h"
#include "tests/support/tsmux_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSecond = 90000;

// A synthetic recording: pictures at a fixed interval with key frames every
// key_every pictures from first_key on, and sound frames between them.
struct TsSpec {
  int frames = 120;
  uint32_t ticks = 3000;  // 30 frames per second
  int key_every = 30;
  int first_key = 0;
  uint32_t base = 0;  // PTS of the first picture
  uint32_t frame_size = 1500;
  uint32_t key_size = 6000;
  std::map<int, uint32_t> size_of;  // pictures of another size
  TsAudio audio = TsAudio::kAac;
  uint32_t audio_ticks = 1920;
  uint32_t aac_size = 300;
  int audio_until = -1;  // no sound after this picture (-1: to the end)
};

bool spec_key(const TsSpec& s, int i) { return i >= s.first_key && (i - s.first_key) % s.key_every == 0; }

std::vector<uint8_t> picture(const TsSpec& s, int i) {
  const bool key = spec_key(s, i);
  const auto it = s.size_of.find(i);
  const uint32_t n = it != s.size_of.end() ? it->second : key ? s.key_size : s.frame_size;
  std::vector<uint8_t> au(n, 0xAB);
  au[3] = 1;
  au[4] = key ? 0x65 : 0x41;
  store_be32(&au[5], uint32_t(i));
  return au;
}

// The sound frame a: AAC-like bytes, or 4096 bytes of 16-bit stereo PCM.
std::vector<uint8_t> sound(const TsSpec& s, int a) {
  if (s.audio == TsAudio::kPcm302m) {
    std::vector<uint8_t> pcm(4096);
    for (size_t k = 0; k < pcm.size(); ++k)
      pcm[k] = uint8_t(a * 7 + int(k) * 13);
    return pcm;
  }
  std::vector<uint8_t> f(s.aac_size, uint8_t(a));
  f[0] = 0xFF;
  f[1] = 0xF1;
  return f;
}

std::vector<uint8_t> make_ts(const TsSpec& s) {
  TestMux m(s.audio);
  int a = 0;
  for (int i = 0; i < s.frames; ++i) {
    const uint32_t t = s.base + uint32_t(i) * s.ticks;
    const bool with_audio = s.audio != TsAudio::kNone && (s.audio_until < 0 || i <= s.audio_until);
    for (; with_audio && int64_t(a) * s.audio_ticks <= int64_t(i) * s.ticks; ++a) {
      m.s->clock = s.base + uint32_t(a) * s.audio_ticks;
      m.s->audio.pts = m.s->clock;
      EXPECT_GT(m.write(m.s->audio.pid, sound(s, a)), 0);
    }
    m.s->clock = t;
    m.s->video.pts = t;
    m.s->video.priority = spec_key(s, i) ? 1 : 0;
    EXPECT_GT(m.write(TS_PID_VIDEO, picture(s, i)), 0);
  }
  return m.out;
}

// The picture numbers of delivered video units.
std::vector<int> numbers(const std::vector<DeliveredUnit>& v, const TsSpec& s) {
  std::vector<int> out;
  for (const auto& u : v)
    out.push_back(int((u.timestamp - s.base) / s.ticks));
  return out;
}

class TsReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { playback_control_reset(); }
  void TearDown() override {
    player_delete(reader);
    if (file)
      std::fclose(file);
    if (!path.empty() && !std::getenv("DVR_KEEP_BOARDS"))
      fs::remove(path);
    playback_control_reset();
  }
  void open(const std::vector<uint8_t>& bytes, bool probe = true) {
    char tmpl[] = "/tmp/playback_ts.XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    path = tmpl;
    FILE* w = std::fopen(tmpl, "wb");
    ASSERT_NE(w, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), w);
    std::fclose(w);
    file = std::fopen(tmpl, "rb");
    ASSERT_NE(file, nullptr);
    make_player();
    if (probe)
      player_probe_fps(reader);
  }
  void make_player() {
    reader = player_create(&rig.env, &kTsFileReader, kTsFileReader.open(file), "TS");
    ASSERT_NE(reader, nullptr);
  }
  // Passes until the reader waits or stop says so, draining after each.
  void run(const std::function<bool()>& stop = nullptr, bool drain_audio = true) {
    for (int pass = 0; pass < 200000; ++pass) {
      if (player_waiting(reader) || (stop && stop()))
        return;
      player_pass(reader);
      rig.drain(drain_audio);
    }
    ADD_FAILURE() << "the reader never came to rest";
  }
  void run_to_picture(const TsSpec& s, int n) {
    run([&] { return !rig.video.empty() && numbers(rig.video, s).back() >= n; });
  }

  // The key frames delivered.
  size_t key_frames() const {
    size_t n = 0;
    for (const DeliveredUnit& u : rig.video)
      n += (u.flags & kCompressedKeyFrame) != 0;
    return n;
  }

  PlaybackRig rig;
  ContainerPlayer* reader = nullptr;
  FILE* file = nullptr;
  std::string path;
  PlaybackControl& pc = playback_control();
};

TEST_F(TsReaderTest, PlaysEveryPictureAndSoundFrameInOrderThenEndsWithPause2) {
  TsSpec s;
  open(make_ts(s));
  run();
  std::vector<int> all(size_t(s.frames));
  for (int i = 0; i < s.frames; ++i)
    all[size_t(i)] = i;
  EXPECT_EQ(numbers(rig.video, s), all);
  for (const DeliveredUnit& u : rig.video) {
    const int i = int(u.timestamp / s.ticks);
    EXPECT_EQ(bool(u.flags & kCompressedKeyFrame), spec_key(s, i)) << i;
    const std::vector<uint8_t> au = picture(s, i);
    // The multiplexer puts a delimiter in front of a non-IDR slice.
    const size_t skip = u.data.size() - au.size();
    ASSERT_TRUE(skip == 0 || skip == 6) << i;
    EXPECT_TRUE(std::equal(au.begin(), au.end(), u.data.begin() + long(skip))) << i;
  }
  const int sounds = int((s.frames - 1) * s.ticks / s.audio_ticks) + 1;
  ASSERT_EQ(int(rig.audio.size()), sounds);
  for (int a = 0; a < sounds; ++a) {
    EXPECT_EQ(rig.audio[size_t(a)].timestamp, uint32_t(a) * s.audio_ticks);
    EXPECT_EQ(rig.audio[size_t(a)].data, sound(s, a));
    EXPECT_EQ(rig.audio[size_t(a)].flags & kCompressedPcm, 0);
  }
  EXPECT_EQ(pc.pause.load(), kPlaybackEndOfFile);
  EXPECT_EQ(key_frames(), 4u);
  EXPECT_EQ(pc.position.load(), uint64_t(s.frames - 1) * s.ticks);
}

// Fast forward and rewind step through key frames only: forward ascending to
// the end, backward descending from the one before the picture shown to the
// first key frame, where the rewind stops with seek 0 and pause 1.
TEST_F(TsReaderTest, KeyFrameSteppingTable) {
  struct Row {
    const char* name;
    int play_to;  // pictures played first (-1: none)
    int32_t seek;
    std::vector<int> expect;  // pictures delivered after the request
    int32_t pause;
  } rows[] = {
      {"fast forward from the start", -1, kPlaybackFastForward, {0, 30, 60, 90}, kPlaybackEndOfFile},
      {"fast forward from 1.5 s", 45, kPlaybackFastForward, {60, 90}, kPlaybackEndOfFile},
      {"rewind from 2.5 s", 75, kPlaybackFastRewind, {60, 30, 0}, kPlaybackPaused},
      {"rewind from the key frame at 2 s", 60, kPlaybackFastRewind, {30, 0}, kPlaybackPaused},
      {"rewind after the last key frame", 105, kPlaybackFastRewind, {90, 60, 30, 0}, kPlaybackPaused},
      {"rewind at the first key frame", 0, kPlaybackFastRewind, {}, kPlaybackPaused},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    reader = nullptr;
    file = nullptr;
    rig.video.clear();
    rig.audio.clear();
    TsSpec s;
    open(make_ts(s));
    if (r.play_to >= 0)
      run_to_picture(s, r.play_to);
    const size_t before = rig.video.size();
    const size_t sound_before = rig.audio.size();
    pc.seek = r.seek;
    run();
    const std::vector<int> all = numbers(rig.video, s);
    EXPECT_EQ(std::vector<int>(all.begin() + long(before), all.end()), r.expect);
    EXPECT_EQ(pc.pause.load(), r.pause);
    EXPECT_EQ(pc.seek.load(), kPlaybackSeekNone);
    EXPECT_EQ(rig.audio.size(), sound_before) << "no sound while stepping";
  }
}

// Relative jumps: the reader goes to the last indexed key frame before the
// target and shows nothing until a key frame at or after it.
TEST_F(TsReaderTest, RelativeJumpTable) {
  struct Row {
    const char* name;
    int first_key;
    int play_to;  // -1: the jump is asked before anything was read
    int32_t seek;
    int first_shown;
    uint32_t base = 0;  // PTS of the first picture
  } rows[] = {
      {"to 3 s from the start", 0, 0, int32_t(3 * kSecond), 90},
      {"to 3 s from 1 s (key frames 0 and 1 s indexed)", 0, 30, int32_t(2 * kSecond), 90},
      {"back 1 s from 2.5 s: 1.5 s is reached at 2 s", 0, 75, -int32_t(kSecond), 60},
      {"back 1 s from 3.33 s", 0, 100, -int32_t(kSecond), 90},
      {"back past 0 goes to 0", 0, 100, -int32_t(10 * kSecond), 0},
      {"back from a key frame to the one before", 0, 60, -int32_t(kSecond), 30},
      {"before the first key frame: ignored", 10, -1, int32_t(2 * kSecond), 0},
      {"before any key frame was read: ignored", 10, 5, int32_t(2 * kSecond), 6},
      // Times that pass 2^32 after the first picture: searches compare modulo 2^32.
      {"to 3 s across the 32-bit wrap", 0, 30, int32_t(2 * kSecond), 90, 0xFFFF0000u},
      {"back 1 s across the 32-bit wrap", 0, 100, -int32_t(kSecond), 90, 0xFFFF0000u},
      {"back past the start across the 32-bit wrap", 0, 100, -int32_t(10 * kSecond), 0, 0xFFFF0000u},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    reader = nullptr;
    file = nullptr;
    rig.video.clear();
    rig.audio.clear();
    TsSpec s;
    s.first_key = r.first_key;
    s.base = r.base;
    open(make_ts(s));
    if (r.play_to >= 0)
      run_to_picture(s, r.play_to);
    const size_t before = rig.video.size();
    pc.seek = r.seek;
    run([&] { return rig.video.size() > before; });
    ASSERT_GT(rig.video.size(), before);
    EXPECT_EQ(numbers(rig.video, s)[before], r.first_shown);
    EXPECT_EQ(pc.seek.load(), kPlaybackSeekNone);
    // Playing goes on from there, picture by picture.
    run();
    const std::vector<int> all = numbers(rig.video, s);
    for (size_t k = before + 1; k < all.size(); ++k)
      ASSERT_EQ(all[k], all[k - 1] + 1) << k;
    EXPECT_EQ(pc.pause.load(), kPlaybackEndOfFile);
  }
}

TEST_F(TsReaderTest, LoadingWhilePausedGivesOnePicture) {
  TsSpec s;
  open(make_ts(s));
  run_to_picture(s, 10);
  pc.pause = kPlaybackPaused;
  EXPECT_TRUE(player_waiting(reader));
  const size_t before = rig.video.size();
  pc.loading = 1;
  run();
  EXPECT_EQ(rig.video.size(), before + 1);
  EXPECT_EQ(pc.loading.load(), 0u);
  EXPECT_EQ(pc.pause.load(), kPlaybackPaused);
  EXPECT_TRUE(player_waiting(reader));
}

std::vector<uint8_t> without_pat_and_pmt(const std::vector<uint8_t>& ts) {
  std::vector<uint8_t> out;
  for (size_t p = 0; p + TS_PACKET_SIZE <= ts.size(); p += TS_PACKET_SIZE) {
    const uint32_t pid = (uint32_t(ts[p + 1] & 0x1F) << 8) | ts[p + 2];
    if (pid != 0 && pid != TS_PID_PMT)
      out.insert(out.end(), ts.begin() + long(p), ts.begin() + long(p + TS_PACKET_SIZE));
  }
  return out;
}

// Random bytes, the same on every run.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  std::mt19937 rng(seed);
  for (uint8_t& b : out)
    b = uint8_t(rng());
  return out;
}

// How a playback ends: pause 2 at the end of a file that gave pictures;
// pause 3 when the file cannot be read, and at the end of one that gave
// none (its tables missing, not a transport stream, nothing in it) or none
// a decoder can start from while the player waits for its first picture,
// which cannot be played.
TEST_F(TsReaderTest, EndsTable) {
  TsSpec s;
  s.frames = 40;
  TsSpec keyless = s;
  keyless.first_key = s.frames;
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    bool directory;
    int32_t pause;
    size_t pictures;
  } rows[] = {
      {"end of file", make_ts(s), false, kPlaybackEndOfFile, 40},
      {"no key frame", make_ts(keyless), false, kPlaybackStopped, 40},
      {"no PAT or PMT", without_pat_and_pmt(make_ts(s)), false, kPlaybackStopped, 0},
      {"not a transport stream", std::vector<uint8_t>(100000, 0x47), false, kPlaybackStopped, 0},
      {"random bytes", random_bytes(300000, 47), false, kPlaybackStopped, 0},
      {"empty file", {}, false, kPlaybackStopped, 0},
      {"read error", {}, true, kPlaybackStopped, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    reader = nullptr;
    file = nullptr;
    rig.video.clear();
    rig.audio.clear();
    pc.loading = 1;
    if (r.directory) {
      // Reading a directory fails (EISDIR) where a file would give bytes.
      file = std::fopen("/tmp", "rb");
      ASSERT_NE(file, nullptr);
      make_player();
    } else {
      open(r.bytes);
    }
    run();
    EXPECT_EQ(pc.pause.load(), r.pause);
    EXPECT_EQ(pc.loading.load(), 0u);
    EXPECT_EQ(rig.video.size(), r.pictures);
  }
}

TEST_F(TsReaderTest, FrameRateProbeTable) {
  struct Row {
    uint32_t ticks;
    uint32_t count25, count30;
  } rows[] = {{3600, 9, 0}, {3000, 0, 9}, {3003, 0, 9}, {1500, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ticks);
    TearDown();
    SetUp();
    reader = nullptr;
    file = nullptr;
    rig.video.clear();
    TsSpec s;
    s.ticks = r.ticks;
    s.frames = 40;
    LogCapture log;
    open(make_ts(s));
    EXPECT_EQ(pc.count25.load(), r.count25);
    EXPECT_EQ(pc.count30.load(), r.count30);
    EXPECT_TRUE(log.has(r.count25 > r.count30 ? "playback_ts: fps appears to be 25\n"
                                              : "playback_ts: fps appears to be 30\n"));
    // The probe leaves the file at its start.
    run();
    EXPECT_EQ(rig.video.size(), 40u);
  }
}

// Key frames of 700 KiB complete within the window and play whole; a
// picture larger than a descriptor is passed over and the next ones play.
TEST_F(TsReaderTest, LargePictures) {
  TsSpec s;
  s.frames = 100;
  s.key_size = 700 << 10;
  s.size_of[45] = (1 << 20) + 4096;
  LogCapture log;
  open(make_ts(s));
  run();
  std::vector<int> expect;
  for (int i = 0; i < s.frames; ++i)
    if (i != 45)
      expect.push_back(i);
  EXPECT_EQ(numbers(rig.video, s), expect);
  for (const DeliveredUnit& u : rig.video)
    if (u.flags & kCompressedKeyFrame)
      EXPECT_EQ(u.data.size(), size_t(700 << 10));
  EXPECT_TRUE(log.has("is larger than the 1048576-byte buffer, dropped")) << log.text();
  EXPECT_EQ(pc.pause.load(), kPlaybackEndOfFile);
}

// The packets of one PID's PES that starts at picture time t, by index.
std::vector<size_t> pes_packets(const std::vector<uint8_t>& ts, uint32_t pid, int nth) {
  std::vector<size_t> out;
  int seen = -1;
  for (size_t p = 0; p + TS_PACKET_SIZE <= ts.size(); p += TS_PACKET_SIZE) {
    const uint32_t id = (uint32_t(ts[p + 1] & 0x1F) << 8) | ts[p + 2];
    if (id != pid)
      continue;
    if (ts[p + 1] & 0x40)
      seen += 1;
    if (seen == nth)
      out.push_back(p);
    if (seen > nth)
      break;
  }
  return out;
}

std::vector<uint8_t> drop_packet(std::vector<uint8_t> ts, size_t at) {
  ts.erase(ts.begin() + long(at), ts.begin() + long(at + TS_PACKET_SIZE));
  return ts;
}

// The last sound frame lost its last packet and no sound follows: its PES
// never completes and holds the window until it is given up; every picture
// after it still plays.
TEST_F(TsReaderTest, LostLastSoundPacketDoesNotStallPictures) {
  TsSpec s;
  s.frames = 150;
  s.key_size = 100000;
  s.frame_size = 40000;  // 6 MiB of pictures after the sound ends
  s.aac_size = 1000;     // six packets per sound frame
  s.audio_until = 2;
  const std::vector<uint8_t> full = make_ts(s);
  const int last_sound = int(2 * s.ticks / s.audio_ticks);
  const std::vector<size_t> pk = pes_packets(full, TS_PID_AUDIO, last_sound);
  ASSERT_GT(pk.size(), 1u);
  LogCapture log;
  open(drop_packet(full, pk.back()));
  run();
  EXPECT_EQ(rig.video.size(), size_t(s.frames));
  EXPECT_EQ(int(rig.audio.size()), last_sound);
  EXPECT_TRUE(log.has("fills the window, dropped")) << log.text();
  EXPECT_EQ(pc.pause.load(), kPlaybackEndOfFile);
}

// An audio output that takes nothing (the digital input is selected): the
// first wait times out, sound is dropped without waiting from then on, and
// the pictures play at once; a buffer given back brings the sound back.
TEST_F(TsReaderTest, IdleAudioOutputNeverStallsPictures) {
  TsSpec s;
  s.frames = 60;
  LogCapture log;
  open(make_ts(s));
  // Four buffers: the first four sound frames fill them, the fifth waits in vain.
  run([&] { return rig.video.size() >= 30; }, false);
  EXPECT_EQ(rig.video.size(), 30u);
  EXPECT_EQ(log.count("playback_ts: no free audio buffer, dropping audio until one is back\n"), 1u);
  ASSERT_TRUE(rig.release_one_audio());
  run(nullptr, false);
  EXPECT_EQ(rig.video.size(), 60u);
  rig.drain();
  // The four first and one after the buffer came back (the next wait timed
  // out again); never one twice.
  ASSERT_EQ(rig.audio.size(), 5u);
  std::set<uint32_t> times;
  for (const DeliveredUnit& u : rig.audio)
    EXPECT_TRUE(times.insert(u.timestamp).second) << u.timestamp;
  // The sound came back with the frame due after the last picture played meanwhile.
  EXPECT_GT(rig.audio.back().timestamp, 29u * s.ticks);
}

TEST_F(TsReaderTest, SoundLargerThanTheAudioBufferIsSkipped) {
  TsSpec s;
  s.frames = 10;
  s.aac_size = 5000;
  LogCapture log;
  open(make_ts(s));
  run();
  EXPECT_EQ(rig.video.size(), 10u);
  EXPECT_TRUE(rig.audio.empty());
  EXPECT_TRUE(log.has("ts: audio unit of 5000 bytes is larger than the 4096-byte audio buffer, skipped\n"));
}

// SMPTE 302M sound as the multiplexer writes it comes out as the 16-bit PCM
// that went in, flagged as PCM for the audio output.
TEST_F(TsReaderTest, Smpte302mSoundComesOutAsPcm) {
  TsSpec s;
  s.frames = 30;
  s.audio = TsAudio::kPcm302m;
  s.audio_ticks = 1920;  // 1024 stereo samples at 48 kHz
  open(make_ts(s));
  run();
  EXPECT_EQ(rig.video.size(), 30u);
  const int sounds = int((s.frames - 1) * s.ticks / s.audio_ticks) + 1;
  ASSERT_EQ(int(rig.audio.size()), sounds);
  for (int a = 0; a < sounds; ++a) {
    EXPECT_EQ(rig.audio[size_t(a)].flags & kCompressedPcm, kCompressedPcm);
    EXPECT_EQ(rig.audio[size_t(a)].data, sound(s, a)) << a;
  }
}

// ---- Against ffprobe: the reader's units at the times ffprobe lists ----

// One stream's packet PTS, relative to the first.
std::vector<int64_t> probe_pts(const fs::path& file, const char* stream) {
  const ToolResult r = run_tool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "packet=pts",
                                 "-of", "csv=p=0", file.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<int64_t> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty())
      out.push_back(std::stoll(line));
  for (size_t k = out.size(); k-- > 0;)
    out[k] -= out[0];
  return out;
}

std::vector<int64_t> relative(const std::vector<DeliveredUnit>& v) {
  std::vector<int64_t> out;
  for (const DeliveredUnit& u : v)
    out.push_back(int64_t(int32_t(u.timestamp - v.front().timestamp)));
  return out;
}

class TsReaderProbeTest : public TsReaderTest {
 protected:
  void SetUp() override {
    TsReaderTest::SetUp();
    if (!tool_available("ffmpeg") || !tool_available("ffprobe"))
      GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    // With B-frames ffmpeg puts more sound frames ahead of a picture than
    // the audio output's four buffers (which it would be emptying meanwhile).
    rig.add_audio(28);
    char tmpl[] = "/tmp/playback_ts_probe.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    TsReaderTest::TearDown();
    if (!dir.empty() && !std::getenv("DVR_KEEP_BOARDS"))
      fs::remove_all(dir);
  }
  void expect_like_ffprobe(const fs::path& file) {
    open(host_file_bytes(file.string()));
    run();
    EXPECT_EQ(pc.pause.load(), kPlaybackEndOfFile);
    ASSERT_FALSE(rig.video.empty());
    ASSERT_FALSE(rig.audio.empty());
    EXPECT_EQ(relative(rig.video), probe_pts(file, "v:0"));
    EXPECT_EQ(relative(rig.audio), probe_pts(file, "a:0"));
  }
  fs::path dir;
};

// The recorder's TS: the stored H.264 and AAC streams through the
// multiplexer as a stream reader drives it.
TEST_F(TsReaderProbeTest, RecordersTsGivesFfprobesPacketTimes) {
  const std::string data = std::string(DVR_SOURCE_DIR_DEFAULT) + "/tests/streams/data/";
  TestMux m(TsAudio::kAac);
  const auto video = split_access_units(host_file_bytes(data + "golden.h264"), true);
  const auto aac = split_adts(host_file_bytes(data + "golden.aac"));
  ASSERT_GT(video.size(), 3u);
  ASSERT_GT(aac.size(), 3u);
  size_t a = 0;
  const uint32_t start = 0xFFFF0000u;  // across the 32-bit wrap of the media clock
  for (size_t i = 0; i < video.size(); ++i) {
    const uint32_t t = start + uint32_t(i) * 3000;
    for (; a < aac.size() && a * 1920 <= i * 3000; ++a) {
      m.s->clock = start + uint32_t(a) * 1920;
      m.s->audio.pts = m.s->clock + 27000;
      ASSERT_GT(m.write(TS_PID_AUDIO, aac[a]), 0);
    }
    m.s->clock = t;
    m.s->video.pts = t + 27000;
    m.s->video.priority = access_unit_is_key(video[i]) ? 1 : 0;
    ASSERT_GT(m.write(TS_PID_VIDEO, video[i]), 0);
  }
  const fs::path file = dir / "recorder.ts";
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(m.out.data(), 1, m.out.size(), f);
  std::fclose(f);
  expect_like_ffprobe(file);
}

// ffmpeg TS files, with and without B-frames: key frames marked only by the
// random-access indicator, one sound frame per PES.
TEST_F(TsReaderProbeTest, FfmpegTsGivesFfprobesPacketTimes) {
  for (const char* bframes : {"0", "2"}) {
    SCOPED_TRACE(bframes);
    TsReaderTest::TearDown();
    TsReaderTest::SetUp();
    reader = nullptr;
    file = nullptr;
    rig.video.clear();
    rig.audio.clear();
    const fs::path ts = dir / (std::string("ffmpeg_bf") + bframes + ".ts");
    const ToolResult r = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=320x240:rate=25", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:v", "libx264", "-preset",
                                   "veryfast", "-bf", bframes, "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac",
                                   "1", "-pes_payload_size", "0", "-f", "mpegts", ts.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_like_ffprobe(ts);
    EXPECT_EQ(key_frames(), 3u);
    if (std::string(bframes) == "0")
      EXPECT_EQ(pc.count25.load(), 9u);
  }
}

}  // namespace

namespace {

// The player on its own thread as playback_file runs it: it plays the file
// from the control's open file, rests at the end with pause 2, and returns
// 0 once OUTPUT_STREAM is asked to stop.
TEST_F(TsReaderTest, PlaybackContainerRunsUntilTheStopRequest) {
  TsSpec s;
  s.frames = 20;
  open(make_ts(s), false);
  player_delete(reader);
  reader = nullptr;
  pc.file = file;
  const ContainerEntry* ts = container_for_file("a.ts");
  ASSERT_NE(ts, nullptr);
  std::atomic<int> rc{-2};
  std::thread t([&] { rc = playback_container(&rig.env, ts->format); });
  // Drain as the display and the audio output would, until the end of the file.
  while (pc.pause.load() != kPlaybackEndOfFile) {
    rig.drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  rig.env.control.flags = kStreamStopRequested;
  t.join();
  rig.drain();
  pc.file = nullptr;
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(rig.video.size(), 20u);
  EXPECT_EQ(pc.count30.load(), 9u);
}

}  // namespace

namespace {

// A short recording cut at every 4 KiB: each cut plays the pictures it
// holds whole, in order, and ends with pause 2 (pause 3 when it holds none).
TEST_F(TsReaderTest, RecordingTruncatedAtEvery4KiB) {
  TsSpec s;
  s.frames = 60;
  const std::vector<uint8_t> full = make_ts(s);
  size_t last_count = 0;
  for (size_t cut = 4096; cut < full.size() + 4096; cut += 4096) {
    SCOPED_TRACE(cut);
    TearDown();
    SetUp();
    reader = nullptr;
    file = nullptr;
    rig.video.clear();
    rig.audio.clear();
    open(std::vector<uint8_t>(full.begin(), full.begin() + long(std::min(cut, full.size()))));
    run();
    const std::vector<int> got = numbers(rig.video, s);
    EXPECT_EQ(pc.pause.load(), got.empty() ? kPlaybackStopped : kPlaybackEndOfFile);
    for (size_t k = 0; k < got.size(); ++k)
      ASSERT_EQ(got[k], int(k));
    EXPECT_GE(got.size(), last_count);
    last_count = got.size();
  }
  EXPECT_EQ(last_count, size_t(s.frames));
}

}  // namespace
