// The moov reserved at the start of a recording: its size from the tracks,
// the rewrites while the file grows (a copy cut at any rewrite plays), and a
// moov that outgrows its reserve (never written over the mdat).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>

#include "record/mux/mp4_internal.h"
#include "tests/support/log_text.h"
#include "tests/support/mp4_fixture.h"
#include "tests/support/mp4_reader_fixture.h"

namespace {

constexpr uint32_t kVideoDur = 3000;  // 30 frames per second at 90 kHz
// What a file in the recording's form keeps unused at its head: the pad to
// the first 512-byte boundary, the switch block, and the moov's room for a
// split chunk per track.
constexpr uint64_t kHeadAlignment = 519 + 512 + 64;

class Mp4ReserveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tool_available("ffmpeg") && tool_available("ffprobe"));
    dir_ = new Mp4TempDir;
    std::string h264 = make_h264(*dir_, "src.h264", 95, 1);
    std::string aac = make_aac(*dir_, "src.aac", 3.2);
    video_ = split_access_units(mp4_read_file(h264), false);
    audio_ = split_adts(mp4_read_file(aac));
    video_md5_ = frame_md5s(h264, "v");
    audio_md5_ = frame_md5s(aac, "a");
    reference_ = dir_->file("reference.mp4");
    ASSERT_EQ(record_file(reference_, video_, audio_), 0);
    std::vector<TopBox> boxes = top_level_boxes(reference_);
    ASSERT_EQ(boxes.back().type, "moov");
    moov_size_ = boxes.back().size;
    reference_mdat_ = mdat_payload(reference_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static Bytes mdat_payload(const std::string& path) {
    Bytes all = mp4_read_file(path);
    for (const TopBox& b : top_level_boxes(path))
      if (b.type == "mdat" && b.offset + b.size <= all.size())
        return Bytes(all.begin() + long(b.offset + 8), all.begin() + long(b.offset + b.size));
    return {};
  }

  static std::vector<std::string> types(const std::string& path) {
    std::vector<std::string> out;
    for (const TopBox& b : top_level_boxes(path))
      out.push_back(b.type);
    return out;
  }

  // The file decodes silently to the source's first frames (all of them when
  // `whole`); what ffmpeg decoded goes to *decoded when given.
  static void expect_plays_prefix(const std::string& path, size_t video_frames, bool whole,
                                  DecodedFile* decoded = nullptr) {
    const DecodedFile d = decode_file(path, true);
    if (decoded)
      *decoded = d;
    EXPECT_EQ(d.errors, "") << path;
    const std::vector<std::string>&v = d.video, &a = d.audio;
    ASSERT_EQ(v.size(), video_frames) << path;
    ASSERT_LE(v.size(), video_md5_.size());
    EXPECT_TRUE(std::equal(v.begin(), v.end(), video_md5_.begin())) << path;
    ASSERT_LE(a.size(), audio_md5_.size());
    EXPECT_TRUE(std::equal(a.begin(), a.end(), audio_md5_.begin())) << path;
    if (whole)
      EXPECT_EQ(a.size(), audio_md5_.size()) << path;
  }

  // Bytes of a file that nothing uses, as independent tools see them: what
  // is neither a sample (ffprobe's packets), nor the ftyp, a user-data box,
  // the moov or an mdat's header.
  static uint64_t unused_bytes(const std::string& path) {
    uint64_t used = 0;
    for (const TopBox& b : top_level_boxes(path))
      used += b.type == "mdat" ? 8 : (b.type == "ftyp" || b.type == "skip" || b.type == "moov") ? b.size : 0;
    for (const ProbePacket& p : probe_packets(path))
      used += uint64_t(p.size);
    return mp4_file_size(path) - used;
  }

  // Every sample the program's own reader plays, as the bytes at the place it names.
  static std::vector<Bytes> played_samples(const std::string& path) {
    const Bytes file = mp4_read_file(path);
    std::vector<Bytes> out;
    for (const ReadSample& s : play_all(path))
      out.push_back(s.offset + s.size <= file.size() ? Bytes(file.begin() + long(s.offset),
                                                              file.begin() + long(s.offset + s.size))
                                                     : Bytes{});
    return out;
  }

  static Mp4TempDir* dir_;
  static std::string reference_;
  static std::vector<Bytes> video_, audio_;
  static std::vector<std::string> video_md5_, audio_md5_;
  static uint64_t moov_size_;
  static Bytes reference_mdat_;
};

Mp4TempDir* Mp4ReserveTest::dir_;
std::string Mp4ReserveTest::reference_;
std::vector<Bytes> Mp4ReserveTest::video_, Mp4ReserveTest::audio_;
std::vector<std::string> Mp4ReserveTest::video_md5_, Mp4ReserveTest::audio_md5_;
uint64_t Mp4ReserveTest::moov_size_;
Bytes Mp4ReserveTest::reference_mdat_;

// The record thread's tracks: video, and sound when sound_duration is not 0.
muxer* writer_with_tracks(uint32_t video_duration, uint32_t sound_duration) {
  muxer* m = mp4_new_writer();
  mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, video_duration, 0, 320, 240, 100, 40);
  if (sound_duration)
    mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, sound_duration, 0, 48000, 2);
  return m;
}

TEST(Mp4ReserveMaths, ReserveSizeAndIntervalFromMinutesAndTracks) {
  // Worked by hand: frames x 12 (video) + frames x 10 (sound) + 65 535, low 15 bits cleared.
  struct Case {
    const char* what;
    uint32_t minutes, seconds, video_dur, sound_dur;
    uint32_t interval, size;
  };
  const Case cases[] = {
      // 15 000 x 12 + 28 125 x 10 + 65 535 = 526 785
      {"10 minutes at 25 fps and 48 kHz", 10, 5, 3600, 1920, 450000, 524288},
      // 2 160 000 x 12 + 4 050 000 x 10 + 65 535 = 66 485 535 (1440 x 5 400 000 wraps 32 bits)
      {"24 hours at 25 fps and 48 kHz", 1440, 5, 3600, 1920, 450000, 66453504},
      // no default durations: 7 776 000 000 / 1501 and / 1920 frames, no division by zero
      {"24 hours, default durations 0", 1440, 60, 0, 0, 5400000, 102727680},
      {"a size beyond 32 bits is capped", 0xFFFFFFFFu, 1, 3600, 1920, 90000, 0xFFFF8000u},
      {"no minutes: no reserve", 0, 5, 3600, 1920, 0, 0},
  };
  const uint8_t sample[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    muxer* m = writer_with_tracks(c.video_dur, c.sound_dur);
    if (!c.video_dur)
      mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, 0, 0, 48000, 2);
    mp4_set_moov_max_duration(m, c.minutes, c.seconds);
    EXPECT_EQ(m->moov_interval, c.interval);
    mp4_write_track(m, 1, sample, sizeof sample, 3600);  // no stream: positions only
    EXPECT_EQ(m->max_moov_size, c.size);
    EXPECT_EQ(m->moov_reserve_at, c.size ? 32u : 0u);
    EXPECT_EQ(mp4_get_error(m), 0);
    mp4_delete(m);
  }
}

// Each rewrite leaves a file that plays up to it: a copy cut at the writer's
// position right after the rewrite decodes to the source's first frames.
TEST_F(Mp4ReserveTest, ACopyCutAfterEachRewritePlaysUpToIt) {
  std::string path = dir_->file("growing.mp4");
  FILE* f = fopen(path.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  muxer* m = writer_with_tracks(kVideoDur, 1920);
  mp4_set_interleave(m, 45000);
  mp4_set_file(m, f);
  mp4_set_moov_max_duration(m, 2, 1);  // a rewrite every 30 frames
  size_t vi = 0, ai = 0, copies = 0;
  while (vi < video_.size() || ai < audio_.size()) {
    if (vi < video_.size() && (ai >= audio_.size() || uint64_t(vi) * kVideoDur <= uint64_t(ai) * 1920)) {
      uint32_t before = m->moov_countdown;
      mp4_write_track(m, 1, video_[vi].data(), uint32_t(video_[vi].size()), kVideoDur);
      vi++;
      if (vi == 1 || m->moov_countdown == before - kVideoDur)
        continue;  // the countdown only ran: no rewrite
      SCOPED_TRACE("rewrite after video frame " + std::to_string(vi));
      EXPECT_EQ(vi % 30, 0u);
      Bytes now = file_bytes(f);
      ASSERT_GE(now.size(), muxer_pos(m));
      std::string copy = dir_->file("copy" + std::to_string(vi) + ".mp4");
      ASSERT_TRUE(mp4_write_file(copy, Bytes(now.begin(), now.begin() + long(muxer_pos(m)))));
      EXPECT_EQ(types(copy), (std::vector<std::string>{"ftyp", "moov", "free", "mdat"}));
      expect_plays_prefix(copy, vi, false);
      copies++;
      fseeko(f, off_t(muxer_pos(m)), SEEK_SET);
    } else {
      mp4_write_track(m, 2, audio_[ai].data(), uint32_t(audio_[ai].size()), 1920);
      ai++;
    }
  }
  EXPECT_EQ(copies, video_.size() / 30);
  mp4_finish(m);
  EXPECT_EQ(mp4_get_error(m), 0);
  mp4_delete(m);
  fclose(f);
  EXPECT_EQ(types(path), (std::vector<std::string>{"ftyp", "moov", "free", "mdat"}));
  expect_plays_prefix(path, video_.size(), true);
  EXPECT_EQ(mdat_payload(path), reference_mdat_);
}

// Whether the finished moov (moov_size_ bytes) fits a reserve of a given size:
// a gap of 1 to 7 bytes cannot be a box, so such a reserve is outgrown too.
TEST_F(Mp4ReserveTest, TheMoovGoesIntoItsReserveOnlyWhenItFitsWithAGapOfZeroOrAtLeastEight) {
  struct Case {
    const char* what;
    int64_t extra;  // reserve = moov size + extra
    uint32_t interval;
    bool fits;
    bool fd = false;  // through a descriptor instead of a FILE
  };
  const Case cases[] = {
      {"exactly the moov", 0, 0, true},
      {"a gap of 8: a free box", 8, 0, true},
      {"plenty of room, rewritten every 10 ticks", 20000, 10, true},
      {"through a descriptor, rewritten every second", 20000, 90000, true, true},
      {"a gap of 4", 4, 0, false},
      {"one byte short", -1, 0, false},
      {"one byte short, through a descriptor", -1, 0, false, true},
      {"outgrown while recording (every video frame)", -100, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir_->file("fit.mp4");
    FILE* f = fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    muxer* m = mp4_new_writer();
    if (c.fd)
      mp4_set_fd(m, fileno(f));
    else
      mp4_set_file(m, f);
    uint32_t reserve = uint32_t(int64_t(moov_size_) + c.extra);
    mp4_set_moov_reserve(m, reserve, c.interval);
    record_into(m, video_, audio_);
    if (c.interval && !c.fits) {
      EXPECT_EQ(mp4_get_error(m), MUXER_ERR_OVERFLOW) << "found while recording";
      EXPECT_EQ(m->moov_interval, 0u);
    }
    mp4_finish(m);
    EXPECT_EQ(mp4_get_error(m), c.fits ? MUXER_OK : MUXER_ERR_OVERFLOW);
    mp4_delete(m);
    fclose(f);
    std::vector<TopBox> boxes = top_level_boxes(path);
    ASSERT_GE(boxes.size(), 4u);
    EXPECT_EQ(boxes[1].offset, 32u);
    EXPECT_EQ(boxes[1].size, reserve);
    if (c.fits) {
      EXPECT_EQ(types(path), (std::vector<std::string>{"ftyp", "moov", "free", "mdat"}));
      EXPECT_EQ(boxes.back().offset + boxes.back().size, mp4_file_size(path)) << "the file ends with its mdat";
    } else {
      EXPECT_EQ(types(path), (std::vector<std::string>{"ftyp", "free", "free", "mdat", "moov"}));
      EXPECT_EQ(boxes.back().size, moov_size_);
      Bytes all = mp4_read_file(path);
      EXPECT_EQ(count_fourcc(Bytes(all.begin() + 40, all.begin() + 32 + reserve), "moov"), 0)
          << "nothing of a moov is left in the reserve";
    }
    EXPECT_EQ(mdat_payload(path), reference_mdat_) << "the mdat is intact";
    expect_plays_prefix(path, video_.size(), true);
  }
}

// A reserve smaller than the moov of the first sample is not made at all:
// the recording is laid out as one without a reserve, and without an error.
TEST_F(Mp4ReserveTest, AReserveTooSmallForTheFirstMoovIsNotMade) {
  std::string path = dir_->file("tiny.mp4");
  FILE* f = fopen(path.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  muxer* m = mp4_new_writer();
  mp4_set_file(m, f);
  mp4_set_moov_reserve(m, 100, 90000);
  record_into(m, video_, audio_);
  mp4_finish(m);
  EXPECT_EQ(mp4_get_error(m), MUXER_OK);
  mp4_delete(m);
  fclose(f);
  EXPECT_EQ(mp4_read_file(path), mp4_read_file(reference_));
}

// A card that fills up behind a reserved moov (a FILE with a byte budget, and
// a child under RLIMIT_FSIZE): the moov goes into the reserve, the samples
// that did not reach the card are dropped, and the file ends where its data ends.
TEST_F(Mp4ReserveTest, AFullCardKeepsTheMoovInItsReserveAndPlaysTheFirstFrames) {
  const uint32_t reserve = 65536;
  const uint64_t limit = reserve + mp4_file_size(reference_) * 2 / 3;
  auto record = [](FILE* f) {
    muxer* m = mp4_new_writer();
    mp4_set_file(m, f);
    mp4_set_moov_reserve(m, reserve, 90000);
    record_into(m, video_, audio_);
    mp4_finish(m);
    int err = mp4_get_error(m);
    mp4_delete(m);
    fclose(f);
    return err;
  };
  for (bool budget : {true, false}) {
    SCOPED_TRACE(budget ? "a FILE with a byte budget" : "a child under RLIMIT_FSIZE");
    std::string path = dir_->file(budget ? "budget.mp4" : "rlimit.mp4");
    if (budget) {
      FILE* f = open_budget_file(path, limit);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(record(f), MUXER_ERR_WRITE);
    } else {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        FILE* f = fopen(path.c_str(), "w+b");
        _exit(f ? record(f) : 100);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), MUXER_ERR_WRITE);
    }
    EXPECT_EQ(types(path), (std::vector<std::string>{"ftyp", "moov", "free", "mdat"}));
    std::vector<TopBox> boxes = top_level_boxes(path);
    EXPECT_EQ(boxes.back().offset + boxes.back().size, mp4_file_size(path));
    EXPECT_EQ(mp4_file_size(path), limit) << "nothing that reached the card is cut away";
    std::vector<std::string> v = frame_md5s(path, "v");
    EXPECT_GT(v.size(), video_.size() / 3);
    EXPECT_LT(v.size(), video_.size());
    expect_plays_prefix(path, v.size(), false);
  }
}

// The reserve in a recording's form (switch block and two halves at block
// boundaries): the finished file has its moov before its mdat boxes (the
// reserve it did not need given back: the moved samples in an mdat of
// their own), decodes to the same frames as the plain writer's, and its
// samples are the plain file's. A reserve that runs out, while recording or
// at the end, leaves no error: the moov then goes after the mdat and a free
// box covers the reserve. A user-data box first, and a mirror file, change
// none of it.
TEST_F(Mp4ReserveTest, TheRecordingFormPlaysLikeThePlainFileWithItsMoovFirst) {
  const Bytes user = {'u', 's', 'e', 'r', ' ', 'd', 'a', 't', 'a'};
  struct Case {
    const char* what;
    uint32_t reserve;    // bytes of a half (0: from two minutes of the tracks)
    uint32_t interval;   // ticks between rewrites
    bool user_data, mirror, moov_first;
  };
  const Case cases[] = {
      {"two minutes' reserve, rewritten every second", 0, 90000, false, false, true},
      {"a user-data box first", 0, 90000, true, false, true},
      {"a mirror file", 0, 90000, false, true, true},
      {"outgrown while recording", 2048, 90000, false, false, false},
      {"outgrown at the end only", 2048, 0, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_->file("form.mp4"), mirror_path = dir_->file("form-mirror.mp4");
    FILE* f = fopen(path.c_str(), "w+b");
    FILE* g = c.mirror ? fopen(mirror_path.c_str(), "w+b") : nullptr;
    ASSERT_NE(f, nullptr);
    muxer* m = mp4_new_writer();
    mp4_set_file(m, f);
    if (g)
      mp4_set_mirror_file(m, g);
    if (c.reserve)
      mp4_set_moov_reserve(m, c.reserve, c.interval);
    else
      mp4_set_moov_max_duration(m, 2, c.interval / 90000);
    mp4_set_moov_reserve_halves(m, 1);
    if (c.user_data)
      mp4_write_user_data(m, user.data(), uint32_t(user.size()));
    record_into(m, video_, audio_);
    EXPECT_EQ(mp4_get_error(m), MUXER_OK) << "found while recording";
    mp4_finish(m);
    EXPECT_EQ(mp4_get_error(m), MUXER_OK);
    mp4_delete(m);
    fclose(f);
    if (g)
      fclose(g);
    std::vector<std::string> want = {"ftyp"};
    if (c.user_data)
      want.push_back("skip");
    want.insert(want.end(), {"free", "free"});
    if (c.moov_first)
      want.insert(want.end(), {"moov", "mdat"});  // every sample moved into the reserve
    else
      want.insert(want.end(), {"free", "mdat", "moov"});
    EXPECT_EQ(types(path), want);
    const std::vector<TopBox> boxes = top_level_boxes(path);
    EXPECT_EQ(boxes[c.user_data ? 3 : 2].offset % 512, 0u) << "the reserve begins at a block boundary";
    EXPECT_EQ(played_samples(path), played_samples(reference_));
    DecodedFile d;
    expect_plays_prefix(path, video_.size(), true, &d);
    EXPECT_EQ(d.video, frame_md5s(reference_, "v"));
    EXPECT_EQ(d.audio, frame_md5s(reference_, "a"));
    if (c.mirror)
      EXPECT_EQ(mp4_read_file(mirror_path), mp4_read_file(path));
    // The program's own reader plays every sample of it too.
    ReaderFile r(path);
    size_t samples = 0;
    while (mp4_play(r.m) == 0)
      samples += r.take().size();
    samples += r.take().size();
    EXPECT_EQ(samples, video_.size() + audio_.size());
  }
}

// The start of a file's first sound stream on its time line (seconds), as
// ffprobe reads it from the edit list; -1 without one.
double sound_start(const std::string& path) {
  const ToolResult r = run_tool({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                 "stream=start_time", "-of", "csv=p=0", path});
  return r.out.empty() || r.out[0] == 'N' ? -1 : std::atof(r.out.c_str());
}

// A recording whose sound starts a little after its first picture and
// reaches the writer 150 ms after the pictures of its time (as the stream
// manager hands it over), copied as it is on the medium after every rewrite
// of its moov: each copy decodes without a word to the source's first
// pictures and sound frames, its sound begins where the finished file's does
// (the empty edit) and ends within a picture's time of its last picture.
TEST_F(Mp4ReserveTest, ACopyAfterEachRewriteKeepsItsSoundWithinAFrameOfItsPictures) {
  constexpr uint32_t kSoundStart = 383;
  const std::string path = dir_->file("cut-sound.mp4");
  FILE* f = fopen(path.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  muxer* m = mp4_new_writer();
  mp4_set_file(m, f);
  mp4_set_moov_max_duration(m, 2, 1);  // a rewrite with the first picture, then every 30
  mp4_set_moov_reserve_halves(m, 1);
  RecordOptions o;
  o.audio_start = kSoundStart;
  o.audio_lag = 13500;
  size_t copies = 0;
  uint32_t countdown = 0;
  o.after_picture = [&](size_t pictures) {
    const bool rewritten = pictures == 1 || m->moov_countdown != countdown - kVideoDur;
    countdown = m->moov_countdown;
    if (!rewritten)
      return;
    SCOPED_TRACE("rewrite after picture " + std::to_string(pictures));
    const std::string copy = dir_->file("cut-sound" + std::to_string(pictures) + ".mp4");
    ASSERT_TRUE(mp4_write_file(copy, file_bytes(f)));
    const DecodedFile d = decode_file(copy, true);
    EXPECT_EQ(d.errors, "");
    ASSERT_GE(d.video.size(), 1u);
    EXPECT_LE(d.video.size(), pictures);
    EXPECT_TRUE(std::equal(d.video.begin(), d.video.end(), video_md5_.begin()));
    ASSERT_LE(d.audio.size(), audio_md5_.size());
    EXPECT_TRUE(std::equal(d.audio.begin(), d.audio.end(), audio_md5_.begin()));
    copies++;
    if (pictures == 1)
      return;  // no sound has come yet
    ASSERT_FALSE(d.audio.empty()) << "the sound is lost";
    const double start = sound_start(copy);
    EXPECT_NEAR(start, kSoundStart / 90000.0, 1e-4);
    const double pictures_end = double(d.video.size()) / 30, sound_end = start + double(d.audio.size()) * 1024 / 48000;
    EXPECT_NEAR(sound_end, pictures_end, 1.0 / 30)
        << d.video.size() << " pictures, " << d.audio.size() << " sound frames";
  };
  record_into(m, video_, audio_, o);
  EXPECT_EQ(copies, 4u);
  mp4_finish(m);
  EXPECT_EQ(mp4_get_error(m), 0);
  mp4_delete(m);
  fclose(f);
  const DecodedFile d = decode_file(path, true);
  EXPECT_EQ(d.errors, "");
  EXPECT_EQ(d.video, video_md5_);
  EXPECT_EQ(d.audio, audio_md5_);
}

// The source's pictures and sound, repeated to last `times` as long (each
// repeat begins with its IDR).
void repeated(int times, std::vector<Bytes>& video, std::vector<Bytes>& audio, const std::vector<Bytes>& v,
              const std::vector<Bytes>& a) {
  video.clear();
  audio.clear();
  for (int k = 0; k < times; k++) {
    video.insert(video.end(), v.begin(), v.end());
    audio.insert(audio.end(), a.begin(), a.end());
  }
}

// Finished recordings in the recording's form, short and long, with the
// reserve the record thread sizes for no limit (an hour), for a duration
// limit (a minute) and for a size limit (a small reserve): each keeps at
// most 1/16 of itself as room that nothing uses, besides the block
// alignment at its head (the pad to the first 512-byte boundary and the
// switch block: at most 1031 bytes, 64 more for the moov's room for a split
// chunk per track) and less than one sample (the room the last samples
// that fit the reserve leave in it), has its moov before its samples,
// decodes to the plain file's pictures and sound, and the program's own
// reader plays the plain file's samples. A reserve left over at more than
// 1/32 of the file is given back; one that is not stays as it was.
TEST_F(Mp4ReserveTest, AFinishedRecordingKeepsLittleRoomThatNothingUses) {
  struct Case {
    const char* what;
    int repeats;       // times the 95-picture source
    size_t pictures;   // of those, the first (0: all)
    uint32_t minutes;  // the reserve sized for these minutes, or
    uint32_t half;     // a half of this size
    bool mirror, user_data;
    std::vector<std::string> boxes;
    bool fd = false;  // through a descriptor instead of a FILE
  };
  const std::vector<std::string> moved_all = {"ftyp", "free", "free", "moov", "mdat"};
  const std::vector<std::string> moved_last = {"ftyp", "free", "free", "moov", "mdat", "free", "mdat"};
  const std::vector<std::string> kept = {"ftyp", "free", "free", "moov", "free", "free", "mdat"};
  const Case cases[] = {
      {"one picture, no limit", 1, 1, 60, 0, false, false, moved_all},
      {"a second, no limit", 1, 30, 60, 0, false, false, moved_all},
      {"three seconds, a duration limit, a mirror", 1, 0, 1, 0, true, false, moved_all},
      {"three seconds, a size limit's small reserve", 1, 0, 0, 16384, false, false, moved_last},
      {"three seconds, a user-data box first", 1, 0, 60, 0, false, true,
       {"ftyp", "skip", "free", "free", "moov", "mdat"}},
      {"three seconds, a size limit's small reserve, through a descriptor", 1, 0, 0, 16384, false, false, moved_last,
       true},
      {"45 seconds, a duration limit", 15, 0, 1, 0, false, false, moved_last},
      {"45 seconds, a size limit's reserve nearly used", 15, 0, 0, 24576, false, false, kept},
  };
  const Bytes user = {'u', 's', 'e', 'r'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> video, audio;
    repeated(c.repeats, video, audio, video_, audio_);
    if (c.pictures) {
      video.resize(c.pictures);
      audio.resize(c.pictures * kVideoDur / 1920 + 1);
    }
    const std::string plain = dir_->file("plain.mp4");
    ASSERT_EQ(record_file(plain, video, audio), 0);
    const std::string path = dir_->file("finished.mp4"), mirror_path = dir_->file("finished-mirror.mp4");
    FILE* f = fopen(path.c_str(), "w+b");
    FILE* g = c.mirror ? fopen(mirror_path.c_str(), "w+b") : nullptr;
    ASSERT_NE(f, nullptr);
    muxer* m = mp4_new_writer();
    if (c.fd)
      mp4_set_fd(m, fileno(f));
    else
      mp4_set_file(m, f);
    if (g)
      mp4_set_mirror_file(m, g);
    if (c.half)
      mp4_set_moov_reserve(m, c.half, 5 * 90000);
    else
      mp4_set_moov_max_duration(m, c.minutes, 5);
    mp4_set_moov_reserve_halves(m, 1);
    if (c.user_data)
      mp4_write_user_data(m, user.data(), uint32_t(user.size()));
    record_into(m, video, audio);
    mp4_finish(m);
    EXPECT_EQ(mp4_get_error(m), 0);
    mp4_delete(m);
    fclose(f);
    if (g)
      fclose(g);
    EXPECT_EQ(types(path), c.boxes);
    const uint64_t size = mp4_file_size(path), unused = unused_bytes(path);
    std::printf("%s: %llu bytes, %llu unused (%.2f%%)\n", c.what, (unsigned long long)size,
                (unsigned long long)unused, 100.0 * double(unused) / double(size));
    long largest = 0;
    for (const ProbePacket& p : probe_packets(path))
      largest = std::max(largest, p.size);
    EXPECT_LE(unused, size / 16 + kHeadAlignment + uint64_t(largest));
    const DecodedFile d = decode_file(path, true);
    EXPECT_EQ(d.errors, "");
    EXPECT_EQ(d.video, frame_md5s(plain, "v"));
    EXPECT_EQ(d.audio, frame_md5s(plain, "a"));
    EXPECT_EQ(played_samples(path), played_samples(plain));
    if (g)
      EXPECT_EQ(mp4_read_file(mirror_path), mp4_read_file(path));
  }
}

// A recording's file as the record thread hands it to the writer: the FILE
// and a side channel on a second descriptor. After `copying` is set, every
// write through the side channel (and the cut at the end) leaves a copy of
// the file as the medium then holds it.
// From call fail_sync_from of sync (fail_put_from of put) on, 1 the first,
// every one fails with EIO and writes nothing, as a card that stopped
// taking writes.
struct SideFile {
  int fd = -1;
  uint64_t mark = 0;
  bool copying = false;
  std::vector<Bytes> copies;
  int syncs = 0, puts = 0;
  int fail_sync_from = 0, fail_put_from = 0;
  static bool fails(int& calls, int from) {
    ++calls;
    if (from == 0 || calls < from)
      return false;
    errno = EIO;
    return true;
  }
  void copy() {
    if (!copying)
      return;
    struct stat st {};
    fstat(fd, &st);
    Bytes b(size_t(st.st_size));
    EXPECT_EQ(pread(fd, b.data(), b.size(), 0), ssize_t(b.size()));
    copies.push_back(std::move(b));
  }
  static SideFile& of(void* c) { return *static_cast<SideFile*>(c); }
  static int sync(void* c) { return fails(of(c).syncs, of(c).fail_sync_from) ? -1 : fsync(of(c).fd); }
  static int put(void* c, const void* b, size_t n, uint64_t off) {
    if (fails(of(c).puts, of(c).fail_put_from))
      return -1;
    const bool ok = pwrite(of(c).fd, b, n, off_t(off)) == ssize_t(n);
    of(c).copy();
    return ok ? 0 : -1;
  }
  static int get(void* c, void* b, size_t n, uint64_t off) {
    return pread(of(c).fd, b, n, off_t(off)) == ssize_t(n) ? 0 : -1;
  }
  static void set_mark(void* c, uint64_t end) { of(c).mark = end; }
  static uint64_t abandon(void* c) {
    EXPECT_EQ(ftruncate(of(c).fd, off_t(of(c).mark)), 0);
    of(c).copy();
    return of(c).mark;
  }
  MuxSideChannel channel() {
    MuxSideChannel s;
    s.sync = sync;
    s.put = put;
    s.get = get;
    s.mark = set_mark;
    s.abandon = abandon;
    s.ctx = this;
    return s;
  }
};

// Finishing a recording that gives back its reserve, through a side channel
// as the record thread's: the file as the medium holds it after each write
// of the finish (a cut at any moment) decodes without a word to the
// source's first pictures and sound, never fewer than before, the last copy
// to all of them; the file ends where its samples end.
TEST_F(Mp4ReserveTest, EveryWriteOfTheFinishLeavesAFileThatPlays) {
  struct Case {
    const char* what;
    uint32_t half;
  };
  for (const Case& c : {Case{"every sample moves", 0}, Case{"the last samples move", 16384}}) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_->file("steps.mp4");
    FILE* f = fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    SideFile side;
    side.fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(side.fd, 0);
    muxer* m = mp4_new_writer();
    mp4_set_file(m, f);
    mp4_set_side_channel(m, 0, side.channel());
    if (c.half)
      mp4_set_moov_reserve(m, c.half, 90000);
    else
      mp4_set_moov_max_duration(m, 60, 1);
    mp4_set_moov_reserve_halves(m, 1);
    record_into(m, video_, audio_);
    side.copying = true;
    mp4_finish(m);
    EXPECT_EQ(mp4_get_error(m), 0);
    mp4_delete(m);
    fclose(f);
    close(side.fd);
    ASSERT_GE(side.copies.size(), 6u);
    size_t pictures = 0, sounds = 0;
    for (size_t k = 0; k < side.copies.size(); k++) {
      SCOPED_TRACE("after write " + std::to_string(k + 1) + " of " + std::to_string(side.copies.size()));
      const std::string copy = dir_->file("step.mp4");
      ASSERT_TRUE(mp4_write_file(copy, side.copies[k]));
      const DecodedFile d = decode_file(copy, true);
      EXPECT_EQ(d.errors, "");
      EXPECT_GE(d.video.size(), pictures);
      EXPECT_GE(d.audio.size(), sounds);
      ASSERT_LE(d.video.size(), video_md5_.size());
      ASSERT_LE(d.audio.size(), audio_md5_.size());
      EXPECT_TRUE(std::equal(d.video.begin(), d.video.end(), video_md5_.begin()));
      EXPECT_TRUE(std::equal(d.audio.begin(), d.audio.end(), audio_md5_.begin()));
      pictures = d.video.size();
      sounds = d.audio.size();
    }
    EXPECT_EQ(pictures, video_md5_.size());
    EXPECT_EQ(sounds, audio_md5_.size());
    EXPECT_EQ(side.copies.back(), mp4_read_file(path));
    const std::vector<TopBox> boxes = top_level_boxes(path);
    EXPECT_EQ(boxes.back().type, "mdat");
    EXPECT_EQ(boxes.back().offset + boxes.back().size, mp4_file_size(path)) << "the file ends with its samples";
    EXPECT_EQ(played_samples(path), played_samples(reference_));
  }
}

// A rewrite of the moov that does not reach the medium (from a sync or a
// put of the side channel on, every one fails): the writer's error says so,
// the log names only the rewrites the medium took and says which failed, and
// the finished file plays what the last rewrite that reached it names; the
// pictures after those are counted as cut off.
TEST_F(Mp4ReserveTest, AFailedRewriteIsAWriteErrorAndTheFileKeepsTheMoovBefore) {
  // Each rewrite syncs, puts the mdat's size and the moov, syncs, puts the
  // switch and syncs: the third rewrite's first sync is the 7th, its moov
  // the 8th put. The rewrites come with the first picture and every second.
  struct Case {
    const char* what;
    int fail_sync_from, fail_put_from;
  };
  for (const Case& c : {Case{"a sync", 7, 0}, Case{"the moov's put", 0, 8}}) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    const std::string path = dir_->file("failed_rewrite.mp4");
    FILE* f = fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    SideFile side;
    side.fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(side.fd, 0);
    side.fail_sync_from = c.fail_sync_from;
    side.fail_put_from = c.fail_put_from;
    muxer* m = mp4_new_writer();
    mp4_set_file(m, f);
    mp4_set_side_channel(m, 0, side.channel());
    mp4_set_moov_max_duration(m, 60, 1);
    mp4_set_moov_reserve_halves(m, 1);
    record_into(m, video_, audio_);
    EXPECT_EQ(mp4_get_error(m), MUXER_ERR_WRITE);
    mp4_finish(m);
    EXPECT_EQ(mp4_get_error(m), MUXER_ERR_WRITE);
    const uint32_t cut_off = mp4_pictures_cut_off(m);
    mp4_delete(m);
    fclose(f);
    close(side.fd);

    const std::string& text = log.text();
    EXPECT_EQ(text_count(text, "mp4_moov_reserve: moov in half"), 2) << text;
    EXPECT_NE(text.find("mp4_moov_reserve: the moov rewrite into half 1 failed"), std::string::npos) << text;
    // The first rewrite went into half 1, the second into half 0.
    const std::string kept = "mp4_moov_reserve: moov in half 0 with ";
    const size_t last = text.rfind(kept);
    ASSERT_NE(last, std::string::npos) << text;
    const size_t named = std::strtoul(text.c_str() + last + kept.size(), nullptr, 10);
    EXPECT_GT(named, 1u);
    expect_plays_prefix(path, named, false);
    EXPECT_EQ(cut_off, video_.size() - named);
  }
}

}  // namespace
