// The player on the MP4 container's file reader, driven through its control
// words with a stand-in display and audio output: what it queues (pictures
// as Annex B with the parameter sets in front of key frames, sound units),
// how fast forward, rewind, jumps and the loading request move it, the pause
// states it ends in, the frame-rate probe, and files that are cut or hostile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/display/mp4_play_fixture.h"
#include "tests/support/mp4_reader_fixture.h"
#include "tests/support/log_text.h"

namespace {

PlaybackControl& pc() { return playback_control(); }

std::vector<uint32_t> times_of(const std::vector<DrainedUnit>& units) {
  std::vector<uint32_t> out;
  for (const DrainedUnit& u : units)
    out.push_back(u.timestamp);
  return out;
}

// The slice NAL units of an Annex B unit, without their start codes.
std::vector<Bytes> slice_nals(const Bytes& unit) {
  std::vector<Bytes> out;
  for (const TestNal& n : split_nals(unit))
    if (n.type == 1 || n.type == 5)
      out.emplace_back(unit.begin() + long(n.start + n.code), unit.begin() + long(n.end));
  return out;
}

// 00 00 00 01 SPS 00 00 00 01 PPS of an access unit.
Bytes parameter_sets(const Bytes& au) {
  Bytes out;
  for (int type : {7, 8})
    for (const TestNal& n : split_nals(au))
      if (n.type == type) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), au.begin() + long(n.start + n.code), au.begin() + long(n.end));
        break;
      }
  return out;
}

// The pictures of an MP4 as ffmpeg gives them in Annex B.
std::vector<Bytes> ffmpeg_annexb_pictures(const Mp4TempDir& dir, const std::string& path) {
  const std::string out = dir.file("annexb.h264");
  ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-i", path, "-map", "0:v", "-c:v", "copy", "-bsf:v",
                           "h264_mp4toannexb", "-f", "h264", out});
  EXPECT_EQ(r.status, 0) << r.err;
  return split_access_units(read_bytes(out), true);
}

// The media of these tests, made once.
struct Media {
  Mp4TempDir dir;
  std::vector<Bytes> video;  // 4 s at 30 pictures per second, a key frame every second
  std::vector<Bytes> sound;
  std::string keys;       // the writer's recording of both
  std::string retimed;    // the same with the timescales a re-timed long recording has (30000 and 375)
  std::string late_key;   // its first key frame at 1 s
  std::string slices;     // ffmpeg, four slices per picture, with sound
  std::string faststart;  // ffmpeg, moov in front, with sound
  Media() {
    video = make_access_units(dir, "keys.h264", 120, 30);
    sound = make_adts_frames(dir, "keys.aac", 4.0);
    keys = dir.file("keys.mp4");
    EXPECT_EQ(record_timescaled(keys, video, sound, {}), 0);
    retimed = dir.file("retimed.mp4");
    EXPECT_EQ(record_timescaled(retimed, video, sound, {30000, 1000, 375, 8}), 0);
    // Without the first key frame: pictures before the next one are not key frames.
    late_key = dir.file("late.mp4");
    EXPECT_EQ(record_timescaled(late_key, std::vector<Bytes>(video.begin() + 1, video.begin() + 91), {}, {}), 0);
    slices = make_ffmpeg_file(dir, "slices.mp4", 1.0, 30, 10, true, {"-x264-params", "slices=4"});
    faststart = make_ffmpeg_file(dir, "fast.mp4", 2.0, 25, 25, true, {"-movflags", "+faststart"});
  }
};

Media& media() {
  static Media* m = new Media;
  return *m;
}

// Waits until the reader stands at a pause state with everything drained.
void settle(Mp4PlayFixture& f, int32_t pause) {
  ASSERT_TRUE(eventually([&] { return f.settled_at(pause); }))
      << "pause " << pc().pause << " seek " << pc().seek;
}

TEST(Mp4Playback, PlaysToTheEndAsAnnexBWithParameterSetsBeforeKeyFrames) {
  for (const std::string* file : {&media().keys, &media().retimed}) {
    SCOPED_TRACE(*file);
    LogCapture log;
    Mp4PlayFixture f;
    f.start(*file);
    settle(f, kPlaybackEndOfFile);
    EXPECT_EQ(f.stop(), 0);
    const std::vector<DrainedUnit> video = f.video();
    ASSERT_EQ(video.size(), media().video.size());
    for (size_t i = 0; i < video.size(); i++) {
      SCOPED_TRACE(i);
      const Bytes& source = media().video[i];
      EXPECT_EQ(video[i].timestamp, i * 3000);
      EXPECT_EQ(video[i].key(), i % 30 == 0);
      // The slices are the source's, each behind a start code.
      EXPECT_EQ(slice_nals(video[i].bytes), slice_nals(source));
      if (video[i].key()) {
        const Bytes params = parameter_sets(source);
        ASSERT_GE(video[i].bytes.size(), params.size());
        EXPECT_TRUE(std::equal(params.begin(), params.end(), video[i].bytes.begin()));
      }
    }
    // Every sound frame without its ADTS header, in order, on the same 90 kHz clock.
    const std::vector<DrainedUnit> sound = f.audio();
    ASSERT_EQ(sound.size(), media().sound.size());
    for (size_t i = 0; i < sound.size(); i++) {
      EXPECT_EQ(sound[i].timestamp, i * 1920);
      EXPECT_EQ(sound[i].bytes, Bytes(media().sound[i].begin() + 7, media().sound[i].end()));
      EXPECT_EQ(sound[i].flags & kCompressedPcm, 0);
    }
    EXPECT_EQ(pc().position, 119u * 3000);
    EXPECT_EQ(playback_last_picture_ts(), 119u * 3000);
    EXPECT_TRUE(log.has("playback_mp4: fps appears to be 30\n"));
    EXPECT_TRUE(log.has("playback_mp4: main loop\n"));
    EXPECT_TRUE(log.has(" eof\n"));
    EXPECT_TRUE(log.has("playback_mp4: exiting\n"));
  }
}

TEST(Mp4Playback, EveryNalUnitOfAPictureBecomesAStartCode) {
  Mp4PlayFixture f;
  f.start(media().slices);
  settle(f, kPlaybackEndOfFile);
  f.stop();
  const std::vector<DrainedUnit> video = f.video();
  const std::vector<Bytes> expected = ffmpeg_annexb_pictures(media().dir, media().slices);
  ASSERT_EQ(video.size(), expected.size());
  for (size_t i = 0; i < video.size(); i++) {
    SCOPED_TRACE(i);
    std::vector<Bytes> mine = slice_nals(video[i].bytes);
    EXPECT_EQ(mine.size(), 4u);
    EXPECT_EQ(mine, slice_nals(expected[i]));
  }
  EXPECT_FALSE(f.audio().empty());
}

// With two-byte lengths in the avcC, the writer's four-byte length 00 00 LL LL
// reads as an empty NAL unit and then the unit itself: each becomes a start
// code, so the picture grows by four bytes per unit and has to be moved as it
// is rewritten; a buffer too small for the grown picture refuses it.
TEST(Mp4Playback, NalLengthsNarrowerThanAStartCode) {
  LogCapture log;
  Bytes b = read_bytes(media().keys);
  const size_t avcc = find_box(b, "avcC");
  ASSERT_NE(avcc, std::string::npos);
  ASSERT_EQ(b[avcc + 12], 0xFF);
  b[avcc + 12] = 0xFD;
  const std::string path = media().dir.file("twobytes.mp4");
  write_bytes(path, b);
  for (int32_t buffer : {256 * 1024, 0}) {
    SCOPED_TRACE(buffer);
    Mp4PlayOptions o;
    if (buffer == 0) {
      // Room for the key frame's parameter sets and bytes, not for its start codes.
      const Bytes params = parameter_sets(media().video[0]);
      o.video_bytes = int32_t(params.size() + stored_video_size(media().video[0]));
    }
    Mp4PlayFixture f(o);
    f.start(path);
    settle(f, kPlaybackEndOfFile);
    f.stop();
    const std::vector<DrainedUnit> video = f.video();
    if (buffer == 0) {
      for (const DrainedUnit& u : video)
        EXPECT_NE(u.timestamp, 0u) << "the grown key frame does not fit";
      EXPECT_TRUE(log.has("decode buffer too small for "));
      continue;
    }
    ASSERT_EQ(video.size(), media().video.size());
    for (size_t i = 0; i < video.size(); i++) {
      SCOPED_TRACE(i);
      const Bytes& source = media().video[i];
      Bytes expected = video[i].key() ? parameter_sets(source) : Bytes();
      // The file keeps the units from the first slice on.
      const std::vector<TestNal> nals = split_nals(source);
      const auto first_slice =
          std::find_if(nals.begin(), nals.end(), [](const TestNal& n) { return n.type == 1 || n.type == 5; });
      for (auto n = first_slice; n != nals.end(); ++n) {
        expected.insert(expected.end(), {0, 0, 0, 1, 0, 0, 0, 1});
        expected.insert(expected.end(), source.begin() + long(n->start + n->code), source.begin() + long(n->end));
      }
      EXPECT_EQ(video[i].bytes, expected);
    }
  }
}

// How a case drives the reader once it runs (the file and the words it
// starts with are in the table).
using Drive = std::function<void(Mp4PlayFixture&)>;

struct ControlCase {
  const char* name;
  const std::string* file;
  int32_t pause, seek;
  uint32_t loading;
  Drive drive;
  std::vector<uint32_t> pictures;  // 90 kHz times of the pictures queued, in order
  bool keys_only;
  int32_t final_pause;
  bool sound;  // whether sound is queued
};

void jump(Mp4PlayFixture& f, int32_t ticks, size_t pictures_after) {
  pc().seek = ticks;
  ASSERT_TRUE(eventually([&] { return pc().seek == 0 && f.video().size() == pictures_after && f.video_settled(); }));
}

TEST(Mp4Playback, ControlWordsMoveTheReader) {
  const Media& m = media();
  const Drive none = [](Mp4PlayFixture&) {};
  const ControlCase cases[] = {
      {"fast forward gives the key frames ascending", &m.keys, 0, kPlaybackFastForward, 0, none,
       {0, 90000, 180000, 270000}, true, kPlaybackEndOfFile, false},
      {"rewind from the end gives them descending and pauses at the start", &m.keys, 0, 0, 0,
       [](Mp4PlayFixture& f) {
         settle(f, kPlaybackEndOfFile);
         f.clear();
         pc().seek = kPlaybackFastRewind;
       },
       {270000, 180000, 90000, 0}, true, kPlaybackPaused, false},
      {"a jump to 3 s shows the key frame at 3 s", &m.keys, kPlaybackPaused, 0, 0,
       [](Mp4PlayFixture& f) { jump(f, 270000, 1); }, {270000}, true, kPlaybackPaused, false},
      {"a jump to 1.67 s shows the key frame after it, at 2 s", &m.keys, kPlaybackPaused, 0, 0,
       [](Mp4PlayFixture& f) { jump(f, 150000, 1); }, {180000}, true, kPlaybackPaused, false},
      {"a jump back past the start goes to the start", &m.keys, kPlaybackPaused, 0, 0,
       [](Mp4PlayFixture& f) {
         jump(f, 150000, 1);
         jump(f, -450000, 2);
       },
       {180000, 0}, true, kPlaybackPaused, true},
      {"loading while paused gives one key frame", &m.keys, kPlaybackPaused, 0, 1, none, {0}, true, kPlaybackPaused,
       true},

  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    Mp4PlayFixture f;
    pc().pause = c.pause;
    pc().seek = c.seek;
    pc().loading = c.loading;
    f.start(*c.file);
    c.drive(f);
    settle(f, c.final_pause);
    EXPECT_EQ(pc().loading, 0u);
    f.stop();
    const std::vector<DrainedUnit> video = f.video();
    if (!c.pictures.empty())
      EXPECT_EQ(times_of(video), c.pictures);
    for (const DrainedUnit& u : video)
      if (c.keys_only)
        EXPECT_TRUE(u.key()) << u.timestamp;
    EXPECT_EQ(!f.audio().empty(), c.sound);
  }
}

TEST(Mp4Playback, AJumpBeforeTheFirstKeyFrameDoesNotStall) {
  // No key frame lies before the target: the reader goes to the start and
  // the pictures up to the first key frame after the target are passed over.
  Mp4PlayFixture f;
  pc().pause = kPlaybackPaused;
  pc().loading = 1;
  pc().seek = 45000;
  f.start(media().late_key);
  settle(f, kPlaybackPaused);
  ASSERT_EQ(pc().loading, 0u);
  std::vector<DrainedUnit> video = f.video();
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0].timestamp, 29u * 3000);
  EXPECT_TRUE(video[0].key());
  EXPECT_TRUE(f.audio().empty()) << "the file has no sound";
  // And it plays on to the end from there.
  f.clear();
  pc().pause = kPlaybackPlaying;
  settle(f, kPlaybackEndOfFile);
  EXPECT_EQ(f.video().size(), 60u);
}

TEST(Mp4Playback, AFileWithoutMoovStopsWithPause3) {
  LogCapture log;
  const Bytes rec = read_bytes(media().keys);
  const std::string path = media().dir.file("nomoov.mp4");
  write_bytes(path, Bytes(rec.begin(), rec.begin() + long(find_box(rec, "moov"))));
  Mp4PlayFixture f;
  f.start(path);
  settle(f, kPlaybackStopped);
  EXPECT_EQ(f.stop(), 0);
  EXPECT_TRUE(f.video().empty());
  EXPECT_TRUE(f.audio().empty());
  EXPECT_TRUE(log.has(" bad input\n"));
}

TEST(Mp4Playback, FrameRateProbe) {
  const Media& m = media();
  struct Case {
    const char* name;
    uint32_t timescale, duration;
    int fps;
  };
  const Case cases[] = {
      {"40 ms at 90 kHz", 90000, 3600, 25},
      {"33.3 ms at 90 kHz", 90000, 3000, 30},
      {"33.37 ms at 90 kHz", 90000, 3003, 30},
      {"40 ms at 12800", 12800, 512, 25},
      {"33.37 ms at 30000", 30000, 1001, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m.dir.file("rate.mp4");
    TimescaledRecording o;
    o.video_timescale = c.timescale;
    o.video_duration = c.duration;
    ASSERT_EQ(record_timescaled(path, std::vector<Bytes>(m.video.begin(), m.video.begin() + 20), {}, o), 0);
    LogCapture log;
    Mp4PlayFixture f;
    pc().pause = kPlaybackPaused;
    f.start(path);
    ASSERT_TRUE(log.wait_for("playback_mp4: main loop\n"));
    f.stop();
    EXPECT_TRUE(log.has("playback_mp4: fps appears to be " + std::to_string(c.fps) + "\n")) << log.text();
    // Nine intervals of the first ten pictures, all in the band.
    EXPECT_EQ(c.fps == 25 ? pc().count25.load() : pc().count30.load(), 9u);
    EXPECT_TRUE(f.video().empty()) << "the probe delivers nothing";
  }
}

TEST(Mp4Playback, SoundLargerThanItsBufferIsSkipped) {
  LogCapture log;
  const std::string path = media().dir.file("bigsound.mp4");
  std::vector<Bytes> sound;
  for (int i = 0; i < 20; i++)
    sound.push_back(Bytes(i % 4 == 1 ? 5000 : 300, uint8_t(i)));
  ASSERT_EQ(record_timescaled(path, std::vector<Bytes>(media().video.begin(), media().video.begin() + 15), sound, {}),
            0);
  Mp4PlayFixture f;
  f.start(path);
  settle(f, kPlaybackEndOfFile);
  f.stop();
  std::vector<DrainedUnit> audio = f.audio();
  ASSERT_EQ(audio.size(), 15u);
  size_t k = 0;
  for (int i = 0; i < 20; i++) {
    if (i % 4 == 1)
      continue;
    EXPECT_EQ(audio[k].bytes, sound[size_t(i)]);
    EXPECT_EQ(audio[k].timestamp, uint32_t(i) * 1920);
    k++;
  }
  EXPECT_EQ(log.count("audio sample of 5000 bytes does not fit its 4096-byte buffer, skipped\n"), 5u);
  EXPECT_EQ(f.video().size(), 15u);
}

TEST(Mp4Playback, AnIdleAudioOutputNeverHoldsUpThePictures) {
  // 15 s of sound under 2 s of pictures: waiting 250 ms for each sound unit
  // would hold the end up for about three minutes.
  const std::string path = media().dir.file("longsound.mp4");
  ASSERT_EQ(record_timescaled(path, std::vector<Bytes>(media().video.begin(), media().video.begin() + 60),
                              make_adts_frames(media().dir, "long.aac", 15.0), {}),
            0);
  Mp4PlayOptions o;
  o.audio_descriptors = 2;
  o.drain_audio = false;
  Mp4PlayFixture f(o);
  f.start(path);
  ASSERT_TRUE(eventually([&] { return f.settled_at(kPlaybackEndOfFile); }, 60000));
  EXPECT_EQ(f.video().size(), 60u);
  EXPECT_EQ(f.audio_waiting(), 2);
  // Once the output takes units again, sound is queued again.
  f.give_back_audio();
  ASSERT_EQ(f.audio_waiting(), 0);
  f.clear();
  pc().pause = kPlaybackPlaying;
  pc().seek = -900000;
  ASSERT_TRUE(eventually([&] { return f.settled_at(kPlaybackEndOfFile) && f.audio_waiting() == 2; }, 60000));
  EXPECT_EQ(f.video().size(), 60u);
  f.stop();
}

// A display that takes no picture for three seconds (a decoder held up)
// loses none: the picture that waits for a descriptor goes out once one is
// free, and every picture after it in order.
TEST(Mp4Playback, APictureWaitsForAFreeBufferHoweverLongTheDisplayTakes) {
  Mp4PlayOptions o;
  o.video_descriptors = 3;
  Mp4PlayFixture f(o);
  f.hold_video(true);
  f.start(media().keys);
  ASSERT_TRUE(eventually([&] { return f.video_waiting() == 3; }));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  f.hold_video(false);
  settle(f, kPlaybackEndOfFile);
  f.stop();
  const std::vector<DrainedUnit> video = f.video();
  ASSERT_EQ(video.size(), media().video.size());
  for (size_t i = 0; i < video.size(); i++)
    EXPECT_EQ(video[i].timestamp, i * 3000);
}

// Cut anywhere, a recording plays what it holds and ends, with pause 2 or 3.
TEST(Mp4Playback, CutRecordingsEndWithoutACrashOrAHang) {
  for (const std::string* source : {&media().keys, &media().faststart}) {
    SCOPED_TRACE(*source);
    const Bytes whole = read_bytes(*source);
    const std::string path = media().dir.file("cut.mp4");
    for (size_t cut = 4096; cut < whole.size(); cut += 4096) {
      SCOPED_TRACE(cut);
      write_bytes(path, Bytes(whole.begin(), whole.begin() + long(cut)));
      Mp4PlayFixture f;
      f.start(path);
      ASSERT_TRUE(eventually([&] {
        return (pc().pause == kPlaybackEndOfFile || pc().pause == kPlaybackStopped) && f.video_settled() &&
               f.audio_settled();
      }));
      EXPECT_EQ(f.stop(), 0);
      for (const DrainedUnit& u : f.video())
        EXPECT_FALSE(u.bytes.empty());
    }
  }
}

}  // namespace
