// The MP4 reader: what it delivers equals ffprobe's packets for the writer's
// own recordings and for ffmpeg's files, tracks at different timescales play
// in step, seeks land on the last key frame before the time, steps back and
// forth meet, and hostile tables or cut files end without a stray sample.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/support/mp4_reader_fixture.h"
#include "tests/support/log_text.h"

namespace {

// Joins the name onto the tests/streams/data folder under DVR_SOURCE_DIR_DEFAULT; the name is
// appended as given, and nothing checks that the file exists.
std::string golden(const char* name) { return std::string(DVR_SOURCE_DIR_DEFAULT) + "/tests/streams/data/" + name; }

// Each call reads and splits the stored file again, so every caller gets its own vector of
// pictures or ADTS frames to slice or pass on.
std::vector<Bytes> golden_video() { return split_access_units(read_bytes(golden("golden.h264")), true); }
std::vector<Bytes> golden_audio() { return split_adts(read_bytes(golden("golden.aac"))); }

// A recording of the stored H.264 + AAC stream by the writer.
std::string golden_recording(const Mp4TempDir& dir, uint32_t video_duration = 3000, uint32_t audio_start = 0) {
  // Only audio_start goes into the name, so in one folder two calls that differ only in
  // video_duration write the same file, and the later one replaces the earlier.
  std::string path = dir.file("golden" + std::to_string(audio_start) + ".mp4");
  RecordOptions o;
  o.video_duration = video_duration;
  o.audio_start = audio_start;
  // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions that return
  // void; on failure the path is still returned and the caller's own checks on the file then fail.
  EXPECT_EQ(record_file(path, golden_video(), golden_audio(), o), 0);
  return path;
}

// Four seconds at 30 pictures per second with a key frame every second, and sound.
std::string keyframe_recording(const Mp4TempDir& dir, const TimescaledRecording& o = {}) {
  // The fixed name means a second call in the same folder rewrites keys.mp4, as the seek test does
  // once for each timescale.
  std::string path = dir.file("keys.mp4");
  // 120 pictures at 30 per second span 360000 ticks of 90 kHz, 3000 ticks apart, so the key frames
  // fall at 0, 90000, 180000 and 270000; the sound is made 4.0 seconds long to match.
  EXPECT_EQ(record_timescaled(path, make_access_units(dir, "keys.h264", 120, 30), make_adts_frames(dir, "keys.aac", 4.0),
                              o),
            0);
  return path;
}

// The timescales a recording longer than about 6.6 hours gets from the re-timing.
const TimescaledRecording kRetimed{30000, 1000, 375, 8};

// make is a plain function pointer, so only captureless lambdas fit; group_audio is passed through
// to expect_samples_equal_ffprobe and is set only for the PCM case.
struct FileCase {
  const char* name;
  std::string (*make)(const Mp4TempDir& dir);
  bool group_audio;
};

// Each entry builds its file only when make is called, so every test that loops over the table
// makes its files anew in its own folder.
const FileCase kFiles[] = {
    {"recorder", [](const Mp4TempDir& d) { return golden_recording(d); }, false},
    {"recorder, sound from 72 ms", [](const Mp4TempDir& d) { return golden_recording(d, 3000, 6480); }, false},
    {"recorder 30000/375",
     [](const Mp4TempDir& d) {
       std::string p = d.file("retimed.mp4");
       EXPECT_EQ(record_timescaled(p, golden_video(), golden_audio(), kRetimed), 0);
       return p;
     },
     false},
    {"ffmpeg without B-frames",
     [](const Mp4TempDir& d) { return make_ffmpeg_file(d, "nob.mp4", 2.0, 30, 15, true, {"-bf", "0"}); }, false},
    {"ffmpeg with B-frames",
     [](const Mp4TempDir& d) { return make_ffmpeg_file(d, "bf.mp4", 2.0, 25, 25, true, {"-bf", "3"}); }, false},
    {"ffmpeg faststart",
     [](const Mp4TempDir& d) {
       return make_ffmpeg_file(d, "fast.mp4", 2.0, 30, 30, true, {"-movflags", "+faststart"});
     },
     false},
    {"ffmpeg multi-slice",
     [](const Mp4TempDir& d) {
       return make_ffmpeg_file(d, "slices.mp4", 1.0, 30, 10, true, {"-x264-params", "slices=4"});
     },
     false},
    {"ffmpeg without sound", [](const Mp4TempDir& d) { return make_ffmpeg_file(d, "mute.mp4", 1.0, 25, 5, false, {}); },
     false},
    // PCM in a QuickTime file: one constant sample size for every sample.
    {"ffmpeg PCM (constant sample size)",
     [](const Mp4TempDir& d) {
       std::string out = d.file("pcm.mov");
       // One second of 25 fps test pictures with a key frame interval of 25 and a 440 Hz sine at
       // 8000 Hz stored as 16-bit little-endian PCM.
       ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1", "-c:v",
                                "libx264", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "pcm_s16le", out});
       // A failed run is recorded along with ffmpeg's stderr, but the path is still returned and
       // the later checks on the missing file fail too.
       EXPECT_EQ(r.status, 0) << r.err;
       return out;
     },
     true},
};

TEST(Mp4Reader, SamplesEqualFfprobeAndTracksPlayInStep) {
  Mp4TempDir dir;
  for (const FileCase& c : kFiles) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(dir);
    // play_all counts its calls into steps; the check at the end of the loop ties that count to
    // the number of pictures delivered.
    int steps = 0;
    std::vector<ReadSample> got = play_all(path, &steps);
    // ASSERT inside the loop stops the whole test at the first file that yields nothing, so later
    // cases are not run.
    ASSERT_FALSE(got.empty());
    expect_samples_equal_ffprobe(path, got, c.group_audio);
    expect_in_step(got);
    // One step per picture, the last one failing.
    EXPECT_EQ(size_t(steps), of_kind(got, false).size());
  }
}

// One sample at a time, as playback reads: the samples whole steps give, in
// their order, each call naming at most one (the sound that runs on past the
// last picture included), and the video cursor's time is the next picture's.
TEST(Mp4Reader, OneSampleAtATimeGivesWhatWholeStepsGive) {
  Mp4TempDir dir;
  // The table is copied into a vector so that one case can be appended for this test alone.
  std::vector<FileCase> files(std::begin(kFiles), std::end(kFiles));
  files.push_back({"sound past the last picture",
                   [](const Mp4TempDir& d) {
                     std::string p = d.file("longsound.mp4");
                     const std::vector<Bytes> video = golden_video();
                     // Only the first 10 pictures but all the sound go in, so the sound outlasts
                     // the video; the case is appended last, and the check after the comparison
                     // finds it by address.
                     EXPECT_EQ(record_timescaled(p, std::vector<Bytes>(video.begin(), video.begin() + 10),
                                                 golden_audio(), {}),
                               0);
                     return p;
                   },
                   false});
  for (const FileCase& c : files) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make(dir);
    const std::vector<ReadSample> whole = play_all(path);
    ReaderFile r(path);
    std::vector<ReadSample> one;
    // The cap of 200000 calls makes the loop end even if the reader never returns failure.
    for (int calls = 0; calls < 200000; calls++) {
      // The cursor is read before the call, so a picture delivered by this call is compared with
      // the time the video cursor showed just before it.
      const uint64_t cursor = mp4_video_time(r.m);
      const int rc = mp4_play_sample(r.m);
      const std::vector<ReadSample> got = r.take();
      // take() is read after every single call, so got holds what that one call delivered and may
      // name at most one sample.
      ASSERT_LE(got.size(), 1u);
      // A nonzero return ends playback and must deliver nothing with it.
      if (rc != 0) {
        EXPECT_TRUE(got.empty());
        break;
      }
      // Only pictures are held to the cursor; sound samples carry times of their own track.
      if (!got.empty() && !got[0].audio())
        EXPECT_EQ(got[0].time, cursor) << "picture " << one.size();
      one.insert(one.end(), got.begin(), got.end());
    }
    // Sizes are asserted equal first, so the element loop below never indexes past the end of
    // whole.
    ASSERT_EQ(one.size(), whole.size());
    for (size_t i = 0; i < one.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(one[i].offset, whole[i].offset);
      EXPECT_EQ(one[i].time, whole[i].time);
      EXPECT_EQ(one[i].size, whole[i].size);
      EXPECT_EQ(one[i].flags, whole[i].flags);
    }
    EXPECT_FALSE(of_kind(one, false).empty());
    // The address comparison picks out only the appended long-sound case.
    if (&c == &files.back())
      EXPECT_TRUE(one.back().audio()) << "the sound runs on past the last picture";
  }
}

TEST(Mp4Reader, RetimedRecordingKeepsItsTimescales) {
  Mp4TempDir dir;
  const std::string path = dir.file("retimed.mp4");
  ASSERT_EQ(record_timescaled(path, golden_video(), golden_audio(), kRetimed), 0);
  std::vector<ProbeStream> streams = probe_streams(path);
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].timescale, 30000u);
  EXPECT_EQ(streams[1].timescale, 375u);
  ReaderFile r(path);
  // Before mp4_open_reader no moov has been read, so any track's timescale reads as 0.
  EXPECT_EQ(mp4_get_timescale(r.m, 1), 0u) << "no moov read yet";
  ASSERT_EQ(mp4_open_reader(r.m), 0);
  EXPECT_EQ(mp4_get_timescale(r.m, 1), 30000u);
  EXPECT_EQ(mp4_get_timescale(r.m, 2), 375u);
  // A timescale of 375 next to a 48000 Hz rate: 1024 samples at 48000 Hz is 1920 ticks of 90 kHz
  // and 8 ticks of 375.
  EXPECT_EQ(mp4_get_samplerate(r.m, 2), 48000u);
  EXPECT_EQ(mp4_get_fourcc(r.m, 1), mp4_fourcc("avc1"));
  EXPECT_EQ(mp4_get_fourcc(r.m, 2), mp4_fourcc("mp4a"));
  // Track ids start at 1 and this file has two tracks, so id 3 names no track and gives 0.
  EXPECT_EQ(mp4_get_timescale(r.m, 3), 0u);
  // In 90 kHz ticks: pictures every 3000, sound every 1920, as in a 90 kHz recording.
  ASSERT_EQ(mp4_play(r.m), 0);
  ASSERT_EQ(mp4_play(r.m), 0);
  ASSERT_EQ(mp4_play(r.m), 0);
  std::vector<ReadSample> got = r.take();
  std::vector<std::pair<bool, uint64_t>> order;
  for (const ReadSample& s : got)
    order.push_back({s.audio(), s.time});
  // Each play ends with one picture, and sound whose time is at or before that picture's comes
  // first: the second step yields sound 1920 and then picture 3000, and the third yields sound
  // 3840 and 5760 before picture 6000.
  const std::vector<std::pair<bool, uint64_t>> expected = {{true, 0},     {false, 0},    {true, 1920},
                                                           {false, 3000}, {true, 3840}, {true, 5760},
                                                           {false, 6000}};
  EXPECT_EQ(order, expected);
}

TEST(Mp4Reader, FirstStepsOfA25FpsRecording) {
  Mp4TempDir dir;
  ReaderFile r(golden_recording(dir, 3600));
  // With a picture duration of 3600 (25 per second), the third step's picture at 7200 is preceded
  // by both sound samples at 3840 and 5760, since each is at or before 7200.
  const std::vector<std::vector<std::pair<bool, uint64_t>>> steps = {
      {{true, 0}, {false, 0}},
      {{true, 1920}, {false, 3600}},
      {{true, 3840}, {true, 5760}, {false, 7200}},
  };
  for (const auto& expected : steps) {
    ASSERT_EQ(mp4_play(r.m), 0);
    std::vector<std::pair<bool, uint64_t>> got;
    for (const ReadSample& s : r.take())
      got.push_back({s.audio(), s.time});
    EXPECT_EQ(got, expected);
  }
}

// A sound track that begins after the first picture (an empty edit leads
// its edit list): ffprobe and the reader both place its samples from that
// time on, the reader plays it in step with the pictures from there, and a
// seek finds the sound again at the picture it lands on.
TEST(Mp4Reader, SoundThatBeginsLatePlaysFromItsTime) {
  Mp4TempDir dir;
  // 960 ticks is less than one picture, while 6480 (72 ms) falls after the pictures at 0, 3000 and
  // 6000.
  for (uint32_t start : {960u, 6480u}) {
    SCOPED_TRACE(start);
    const std::string path = golden_recording(dir, 3000, start);
    std::vector<ProbePacket> v, a;
    for (const ProbePacket& p : probe_packets(path))
      (p.stream == 0 ? v : a).push_back(p);
    ASSERT_GT(v.size(), 10u);
    ASSERT_GT(a.size(), 10u);
    // Exact comparison: the video track has no leading empty edit, so its first packet sits at
    // zero.
    EXPECT_EQ(v[0].pts, 0.0);
    for (size_t i = 0; i < a.size(); i++)
      ASSERT_NEAR(a[i].pts, double(start + i * 1920) / 90000, 1e-6) << "sound " << i;

    ReaderFile r(path);
    while (mp4_play(r.m) == 0) {
    }
    std::vector<ReadSample> got = r.take();
    ASSERT_FALSE(got.empty());
    EXPECT_FALSE(got[0].audio()) << "the first picture comes before the sound";
    expect_in_step(got);
    const std::vector<ReadSample> sound = of_kind(got, true);
    // The reader delivers exactly as many sound samples as ffprobe lists, so none is dropped
    // before the late start or after it.
    ASSERT_EQ(sound.size(), a.size());
    EXPECT_EQ(sound.front().time, start);
    EXPECT_EQ(sound.back().time, start + (a.size() - 1) * 1920);

    // The key frame at 24000; the sound goes on with its first sample at or after it.
    ASSERT_EQ(mp4_seek(r.m, 30000), 0);
    // Two steps are taken so that the first sound sample after the landing picture is delivered
    // before the check.
    ASSERT_EQ(mp4_play(r.m), 0);
    ASSERT_EQ(mp4_play(r.m), 0);
    got = r.take();
    ASSERT_FALSE(of_kind(got, false).empty());
    ASSERT_FALSE(of_kind(got, true).empty());
    const uint64_t picture = of_kind(got, false).front().time;
    const uint64_t resumed = of_kind(got, true).front().time;
    EXPECT_EQ(picture, 24000u);
    EXPECT_GE(resumed, picture);
    EXPECT_LT(resumed, picture + 1920);
    // Sound resumes on its own grid: with start 6480, (24000-6480)/1920 = 9.125, so it resumes at
    // 6480 + 10*1920 = 25680; with start 960, 23040/1920 = 12 exactly, so it resumes at 24000.
    EXPECT_EQ((resumed - start) % 1920, 0u);
  }
}

TEST(Mp4Reader, SeekLandsOnTheLastKeyFrameBeforeTheTime) {
  Mp4TempDir dir;
  struct Case {
    uint64_t target;  // 90 kHz
    uint64_t picture;
  };
  // A key frame exactly at the target is passed over for the one before it, so 90000 lands on 0
  // and 90001 on 90000, while UINT64_MAX lands on the last key frame at 270000.
  const Case cases[] = {
      {0, 0},           {90000, 0},           {90001, 90000},       {270000, 180000},
      {180001, 180000}, {269999, 180000},     {UINT64_MAX, 270000}, {1, 0},
  };
  // Both the default 90 kHz recording and the retimed one must give the same landings, since
  // targets and delivered times are all in 90 kHz ticks.
  for (const TimescaledRecording& o : {TimescaledRecording{}, kRetimed}) {
    SCOPED_TRACE(o.video_timescale);
    ReaderFile r(keyframe_recording(dir, o));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      ASSERT_EQ(mp4_seek(r.m, c.target), 0);
      // One play after a seek must end with the key frame it landed on, possibly preceded by
      // sound.
      ASSERT_EQ(mp4_play(r.m), 0);
      std::vector<ReadSample> got = r.take();
      ASSERT_FALSE(got.empty());
      EXPECT_FALSE(got.back().audio());
      EXPECT_TRUE(got.back().sync());
      EXPECT_EQ(got.back().time, c.picture);
      // The sound resumes at the first sample that starts at or after the picture.
      if (got.front().audio()) {
        EXPECT_GE(got.front().time, c.picture);
        EXPECT_LT(got.front().time, c.picture + 1920);
      }
    }
  }
}

TEST(Mp4Reader, StepsBackAndForthMeet) {
  Mp4TempDir dir;
  ReaderFile r(keyframe_recording(dir));
  ASSERT_EQ(mp4_seek(r.m, 0), 0);
  // Reversing from the very start fails and must deliver nothing.
  EXPECT_EQ(mp4_play_reverse(r.m), -1) << "nothing before the start";
  EXPECT_TRUE(r.take().empty());
  // 40 forward steps deliver pictures 0 to 39, the last at 117000.
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(mp4_play(r.m), 0);
  const ReadSample last = r.video().back();
  // A reverse step right after forward steps delivers the same picture again rather than the one
  // before it.
  ASSERT_EQ(mp4_play_reverse(r.m), 0);
  std::vector<ReadSample> back = r.video();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].offset, last.offset);
  EXPECT_EQ(back[0].time, last.time);
  EXPECT_EQ(back[0].size, last.size);
  // Going forward again after that reverse step delivers that picture a third time, so the two
  // directions meet on the same sample.
  ASSERT_EQ(mp4_play(r.m), 0);
  std::vector<ReadSample> again = r.video();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].offset, last.offset);

  // All the way back: every picture once, in reverse, with its key flags, ending at the start.
  int n = 0;
  // The reverse loop counts only successful steps; the failing one at the start ends it.
  while (mp4_play_reverse(r.m) == 0)
    n++;
  std::vector<ReadSample> down = r.video();
  ASSERT_EQ(down.size(), 40u);
  EXPECT_EQ(n, 40);
  for (size_t i = 0; i < down.size(); i++) {
    EXPECT_EQ(down[i].time, (39 - i) * 3000);
    // Only pictures 0 and 30 (at 0 and 90000) among 0 to 39 are key frames.
    EXPECT_EQ(down[i].sync(), (39 - i) % 30 == 0);
  }
}

TEST(Mp4Reader, ParameterSetsComeFromTheAvcConfiguration) {
  Mp4TempDir dir;
  ReaderFile r(golden_recording(dir));
  Bytes sps, pps;
  const Bytes first = golden_video().front();
  for (const TestNal& n : split_nals(first)) {
    Bytes body(first.begin() + long(n.start + n.code), first.begin() + long(n.end));
    // H.264 NAL unit type 7 is a sequence parameter set and 8 a picture parameter set; only the
    // first of each is kept.
    if (n.type == 7 && sps.empty())
      sps = body;
    if (n.type == 8 && pps.empty())
      pps = body;
  }
  ASSERT_FALSE(sps.empty());
  ASSERT_FALSE(pps.empty());
  ASSERT_EQ(mp4_play(r.m), 0);  // opens the file
  // The parameter data is expected as SPS then PPS, each behind a four-byte 00 00 00 01 start
  // code.
  Bytes expected = {0, 0, 0, 1};
  expected.insert(expected.end(), sps.begin(), sps.end());
  expected.insert(expected.end(), {0, 0, 0, 1});
  expected.insert(expected.end(), pps.begin(), pps.end());
  ASSERT_EQ(mp4_get_parameter_size(r.m), expected.size());
  Bytes got(expected.size());
  mp4_get_parameter_data(r.m, got.data());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(mp4_get_nal_length_size(r.m), 4u);
}

TEST(Mp4Reader, ATrackRecordForEachUsableTrakUpToTheNextTrackId) {
  Mp4TempDir dir;
  const Bytes original = read_bytes(golden_recording(dir));
  const size_t mvhd = find_box(original, "mvhd");
  ASSERT_NE(mvhd, std::string::npos);
  // next_track_ID is the last four bytes of the mvhd box, found by adding the box's size to its
  // offset and stepping back 4.
  const size_t next_id = mvhd + get_u32(original, mvhd) - 4;
  struct Case {
    const char* name;
    void (*patch)(Bytes& b, size_t next_id);
    std::vector<uint32_t> handlers;  // of the records, in order
    bool plays;
  };
  // next_track_ID 2 keeps only track 1, 1 keeps none, while 0 and 0xFFFFFFFF keep both tracks; a
  // trak without a usable mdhd, hdlr or nonzero timescale gets no record.
  const Case cases[] = {
      {"as written", [](Bytes&, size_t) {}, {mp4_fourcc("vide"), mp4_fourcc("soun")}, true},
      {"next_track_ID 2", [](Bytes& b, size_t at) { put_u32(b, at, 2); }, {mp4_fourcc("vide")}, true},
      {"next_track_ID 1", [](Bytes& b, size_t at) { put_u32(b, at, 1); }, {}, false},
      {"next_track_ID 0", [](Bytes& b, size_t at) { put_u32(b, at, 0); }, {mp4_fourcc("vide"), mp4_fourcc("soun")},
       true},
      {"next_track_ID huge", [](Bytes& b, size_t at) { put_u32(b, at, 0xFFFFFFFF); },
       {mp4_fourcc("vide"), mp4_fourcc("soun")}, true},
      {"video without mdhd", [](Bytes& b, size_t) { memcpy(&b[find_box(b, "mdhd") + 4], "xdhd", 4); },
       {mp4_fourcc("soun")}, false},
      {"video without hdlr", [](Bytes& b, size_t) { memcpy(&b[find_box(b, "hdlr") + 4], "xdlr", 4); },
       {mp4_fourcc("soun")}, false},
      {"video timescale 0", [](Bytes& b, size_t) { put_u32(b, find_box(b, "mdhd") + 20, 0); }, {mp4_fourcc("soun")},
       false},
      {"sound without mdhd, next_track_ID 2",
       [](Bytes& b, size_t at) {
         // The second mdhd found is the sound trak's, since the video trak comes first.
         memcpy(&b[find_box(b, "mdhd", 1) + 4], "xdhd", 4);
         put_u32(b, at, 2);
       },
       {mp4_fourcc("vide")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = original;
    c.patch(b, next_id);
    const std::string path = dir.file("patched.mp4");
    write_bytes(path, b);
    ReaderFile r(path);
    ASSERT_EQ(mp4_open_reader(r.m), 0);
    std::vector<uint32_t> handlers;
    // Ids are walked from 1 until mp4_track gives null, so the records must have consecutive ids.
    for (uint32_t id = 1; MuxerTrack* t = mp4_track(r.m, id); id++) {
      handlers.push_back(t->handler_type);
      // Each record reads its own trak.
      ASSERT_NE(t->trak, nullptr);
      const auto* hdlr = box_as<BoxHdlr>(box_find_path(t->trak, {mp4_fourcc("mdia"), mp4_fourcc("hdlr")}));
      EXPECT_EQ(hdlr->handler_type, t->handler_type);
    }
    EXPECT_EQ(handlers, c.handlers);
    // In every case the file plays exactly when a video record exists.
    EXPECT_EQ(mp4_play(r.m) == 0, c.plays);
  }
}

// Tables that point anywhere: playing, seeking and stepping back end, and
// nothing outside the file is ever delivered.
TEST(Mp4Reader, HostileTablesEndWithoutAStraySample) {
  Mp4TempDir dir;
  const Bytes original = read_bytes(keyframe_recording(dir));
  // Entry fields of the first (video) trak's tables.
  auto entry = [](const Bytes& b, const char* type, size_t header) { return find_box(b, type) + header; };
  struct Case {
    const char* name;
    void (*patch)(Bytes& b, size_t (*entry)(const Bytes&, const char*, size_t));
  };
  using Entry = size_t (*)(const Bytes&, const char*, size_t);
  const Case cases[] = {
      {"stts zero delta, huge count",
       [](Bytes& b, Entry e) {
         put_u32(b, e(b, "stts", 16), 0xFFFFFFFF);
         put_u32(b, e(b, "stts", 20), 0);
       }},
      {"stts huge delta", [](Bytes& b, Entry e) { put_u32(b, e(b, "stts", 20), 0xFFFFFFFF); }},
      {"stsc 0 samples per chunk", [](Bytes& b, Entry e) { put_u32(b, e(b, "stsc", 20), 0); }},
      {"stsc huge samples per chunk", [](Bytes& b, Entry e) { put_u32(b, e(b, "stsc", 20), 0xFFFFFFFF); }},
      {"stsc first chunk huge", [](Bytes& b, Entry e) { put_u32(b, e(b, "stsc", 16), 0xFFFFFFFF); }},
      {"stss numbers 0 and huge",
       [](Bytes& b, Entry e) {
         put_u32(b, e(b, "stss", 16), 0);
         put_u32(b, e(b, "stss", 20), 0xFFFFFFFF);
       }},
      {"stsz constant huge size", [](Bytes& b, Entry e) { put_u32(b, e(b, "stsz", 12), 0xFFFFFFF0); }},
      {"stsz constant small size", [](Bytes& b, Entry e) { put_u32(b, e(b, "stsz", 12), 1); }},
      {"stco offsets at the top", [](Bytes& b, Entry e) { put_u32(b, e(b, "stco", 16), 0xFFFFFFF0); }},
      {"stsz sizes huge", [](Bytes& b, Entry e) { put_u32(b, e(b, "stsz", 20), 0xFFFFFFFF); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = original;
    c.patch(b, entry);
    const std::string path = dir.file("hostile.mp4");
    write_bytes(path, b);
    ReaderFile r(path);
    int n = 0;
    // Each loop is capped at 100000 steps, so a reader that never stops fails the check below
    // instead of hanging.
    while (n < 100000 && mp4_play(r.m) == 0)
      n++;
    EXPECT_LT(n, 100000);
    // Each successful seek, including to 2^40 and UINT64_MAX, is followed by five plays whose
    // results are ignored; only the samples they deliver are checked.
    for (uint64_t t : {uint64_t(0), uint64_t(135000), uint64_t(1) << 40, UINT64_MAX}) {
      if (mp4_seek(r.m, t) == 0)
        for (int k = 0; k < 5; k++)
          mp4_play(r.m);
    }
    n = 0;
    while (n < 100000 && mp4_play_reverse(r.m) == 0)
      n++;
    EXPECT_LT(n, 100000);
    // Checked once at the end, over everything delivered by forward play, seeks and reverse steps.
    for (const ReadSample& s : r.take())
      ASSERT_LE(s.offset + s.size, b.size()) << s.offset << "+" << s.size;
  }
}

TEST(Mp4Reader, CutFilesDeliverOnlyWhatTheyHold) {
  Mp4TempDir dir;
  // +faststart puts the moov before the media data, so a cut file keeps its tables but loses
  // samples at the end.
  const std::string fast = make_ffmpeg_file(dir, "fast.mp4", 2.0, 30, 30, true, {"-movflags", "+faststart"});
  const Bytes whole = read_bytes(fast);
  const size_t whole_count = play_all(fast).size();
  // Half the file loses many samples, and one byte short loses at least the last one.
  for (size_t cut : {whole.size() / 2, whole.size() - 1}) {
    SCOPED_TRACE(cut);
    const std::string path = dir.file("cut.mp4");
    write_bytes(path, Bytes(whole.begin(), whole.begin() + long(cut)));
    std::vector<ReadSample> got = play_all(path);
    EXPECT_LT(got.size(), whole_count);
    EXPECT_FALSE(got.empty()) << "the samples the moov leads to are in the file";
    for (const ReadSample& s : got)
      ASSERT_LE(s.offset + s.size, cut);
  }
  // A recording whose moov was never written plays nothing and says why.
  const Bytes rec = read_bytes(golden_recording(dir));
  const std::string path = dir.file("nomoov.mp4");
  // Everything before the moov is kept: ftyp and media data, but no tables.
  write_bytes(path, Bytes(rec.begin(), rec.begin() + long(find_box(rec, "moov"))));
  ReaderFile r(path);
  EXPECT_EQ(mp4_play(r.m), -1);
  EXPECT_EQ(mp4_get_error(r.m), MUXER_ERR_BAD_INPUT);
  EXPECT_TRUE(r.take().empty());
}

TEST(Mp4Reader, OnlyAReaderPlays) {
  LogCapture log;
  // A writer is not a reader, so every reading call fails; only four of them are expected to log.
  muxer* w = mp4_new_writer();
  EXPECT_EQ(mp4_play(w), -1);
  EXPECT_EQ(mp4_play_reverse(w), -1);
  EXPECT_EQ(mp4_seek(w, 0), -1);
  EXPECT_EQ(mp4_get_timescale(w, 1), 0u);
  EXPECT_EQ(mp4_check_playable(w), -1);
  mp4_delete(w);
  for (const char* who : {"mp4_play", "mp4_play_reverse", "mp4_seek", "mp4_get_timescale"})
    EXPECT_TRUE(log.has(std::string(who) + ": not a reader muxer\n")) << who;
}

TEST(Mp4Reader, CheckPlayable) {
  Mp4TempDir dir;
  const Bytes rec = read_bytes(golden_recording(dir));
  struct Case {
    const char* name;
    Bytes bytes;
    int expected;
  };
  Bytes no_sizes = rec;
  // Renaming the first stsz hides it from find_box, so the second call finds and renames the next
  // trak's.
  for (int i = 0; i < 2; i++)
    memcpy(&no_sizes[find_box(no_sizes, "stsz") + 4], "xtsz", 4);
  Bytes no_ftyp = rec;
  // Bytes 4 to 7 of the file are the type of its first box.
  memcpy(&no_ftyp[4], "xtyp", 4);
  const Case cases[] = {
      {"recording", rec, 0},
      {"no sample sizes in any trak", no_sizes, 1},
      {"no ftyp first", no_ftyp, -1},
      {"no moov", Bytes(rec.begin(), rec.begin() + long(find_box(rec, "moov"))), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("check.mp4");
    write_bytes(path, c.bytes);
    ReaderFile r(path);
    EXPECT_EQ(mp4_check_playable(r.m), c.expected);
    // Checking playability must leave the muxer's position where it was, at 0.
    EXPECT_EQ(muxer_pos(r.m), 0u) << "the position is kept";
  }
}

}  // namespace
