// A card that fills up (in a forked child under RLIMIT_FSIZE, or a FILE with
// a byte budget), recording to two devices, and the size limit that splits a
// recording: the closed file always plays and decodes to the source's first frames.
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

#include "platform/fileio.h"
#include "platform/shell.h"
#include "platform/sim/card.h"
// The muxer's private record: the sample tables and the mdat are read from the
// writer's box tree while it writes, which no public function returns.
#include "record/mux/mp4_internal.h"
#include "tests/support/mp4_fixture.h"
#include "tests/support/test_board.h"

namespace {

// Builds the shared sources once per suite: 45 H.264 frames, 1.5 s of AAC, their per-frame
// checksums and a complete reference recording whose size sets the limits used by every test
// below.
class Mp4CardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tool_available("ffmpeg") && tool_available("ffprobe"));
    dir_ = new Mp4TempDir;
    h264_ = make_h264(*dir_, "src.h264", 45, 1);
    aac_ = make_aac(*dir_, "src.aac", 1.5);
    video_ = split_access_units(mp4_read_file(h264_), false);
    audio_ = split_adts(mp4_read_file(aac_));
    video_md5_ = frame_md5s(h264_, "v");
    audio_md5_ = frame_md5s(aac_, "a");
    reference_ = dir_->file("reference.mp4");
    ASSERT_EQ(record_file(reference_, video_, audio_), 0);
    reference_size_ = mp4_file_size(reference_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The file plays silently and decodes to the source's first frames of each kind.
  static void expect_plays_source_prefix(const std::string& path) {
    // Any decode error text fails the check; the decoded checksums are then compared frame by
    // frame, not just counted.
    const DecodedFile d = decode_file(path, true);
    EXPECT_EQ(d.errors, "") << path;
    const std::vector<std::string>&v = d.video, &a = d.audio;
    ASSERT_GE(v.size(), 1u) << path;
    ASSERT_LE(v.size(), video_md5_.size());
    // The decoded frames must equal the first v.size() source frames, so a cut may drop frames
    // from the end but never reorder or corrupt them.
    EXPECT_EQ(v, std::vector<std::string>(video_md5_.begin(), video_md5_.begin() + long(v.size()))) << path;
    ASSERT_LE(a.size(), audio_md5_.size());
    EXPECT_EQ(a, std::vector<std::string>(audio_md5_.begin(), audio_md5_.begin() + long(a.size()))) << path;
    // A file that kept every frame fails here, because it proves no limit was hit.
    EXPECT_LT(v.size() + a.size(), video_md5_.size() + audio_md5_.size()) << "nothing was cut from " << path;
  }

  // The file was cut right after its moov.
  static void expect_ends_with_its_moov(const std::string& path) {
    std::vector<TopBox> boxes = top_level_boxes(path);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().type, "moov") << path;
    // The moov's end equals the file size, so no bytes of a refused write remain behind it.
    EXPECT_EQ(boxes.back().offset + boxes.back().size, mp4_file_size(path)) << path;
  }

  static Mp4TempDir* dir_;
  static std::string h264_, aac_, reference_;
  static std::vector<Bytes> video_, audio_;
  static std::vector<std::string> video_md5_, audio_md5_;
  static uint64_t reference_size_;
};

Mp4TempDir* Mp4CardTest::dir_;
std::string Mp4CardTest::h264_, Mp4CardTest::aac_, Mp4CardTest::reference_;
std::vector<Bytes> Mp4CardTest::video_, Mp4CardTest::audio_;
std::vector<std::string> Mp4CardTest::video_md5_, Mp4CardTest::audio_md5_;
uint64_t Mp4CardTest::reference_size_;

TEST_F(Mp4CardTest, CardFullInTheMdatOrInTheMoovCutsTheFileBackAndItPlays) {
  struct Case {
    const char* what;
    uint64_t limit;
  };
  // Limits taken from the reference size. A third and four fifths of it fall while samples are
  // written; 300 bytes short of the whole file falls late, during the moov write, as the label
  // says.
  const Case cases[] = {
      {"a third of the mdat", reference_size_ / 3},
      {"most of the mdat", reference_size_ * 4 / 5},
      {"the moov write itself", reference_size_ - 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir_->file(std::string("full_") + std::to_string(c.limit) + ".mp4");
    // The file size limit is set in a forked child so that it binds only the recording and not the
    // test process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Ignoring SIGXFSZ makes an over-limit write fail and return instead of killing the child,
      // so the muxer sees the failure.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {c.limit, c.limit};
      setrlimit(RLIMIT_FSIZE, &rl);
      // The recorder's return value becomes the exit status; _exit keeps the child from running
      // the test framework's exit handlers.
      _exit(record_file(path, video_, audio_));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), MUXER_ERR_WRITE);
    EXPECT_LE(mp4_file_size(path), c.limit);
    // The muxer may cut back below the limit, but by at most 3072 bytes: a limit of 30000 needs a
    // file of at least 26928.
    EXPECT_GE(mp4_file_size(path) + 1024 + 2048, c.limit) << "cut back further than the moov and its margin";
    expect_ends_with_its_moov(path);
    expect_plays_source_prefix(path);
  }
}

TEST_F(Mp4CardTest, RecordingOntoTheSimulatedCardUntilItIsFull) {
  // The card's own rules through the file seam: the FILE comes from pf_fopen,
  // the refusal is ENOSPC, and the cut goes through the seam's descriptor.
  SimBoardOptions opt;
  // Half the reference, rounded down to whole KiB: a 70000-byte reference gives 35000, then 34816,
  // so the card is "34K".
  uint64_t capacity = (reference_size_ / 2) & ~uint64_t(1023);
  opt.card_size = std::to_string(capacity / 1024) + "K";
  TestBoard board(opt);
  ASSERT_TRUE(board.ok());
  std::string out;
  // The output is captured so that a failed mount shows its message in the assertion.
  ASSERT_EQ(shell_run("mount -o ro,usefree /dev/mmcblk0p1 /media/mmc 2>&1", &out), 0) << out;
  ASSERT_EQ(shell_run("mount -o remount,rw,usefree /dev/mmcblk0p1 /media/mmc 2>&1", nullptr), 0);
  // The FILE comes from the platform seam, so the write refusal comes from the simulated card.
  FILE* f = pf_fopen("/media/mmc/rec.mp4", "w+b");
  ASSERT_NE(f, nullptr);
  muxer* m = mp4_new_writer();
  mp4_set_file(m, f);
  record_into(m, video_, audio_);
  mp4_finish(m);
  // The write error is still reported after mp4_finish has cut the file back.
  EXPECT_EQ(mp4_get_error(m), MUXER_ERR_WRITE);
  mp4_delete(m);
  ASSERT_EQ(pf_fclose(f), 0);
  // The result is read back through the card's host directory.
  std::string path = sim_card_host_dir() + "/rec.mp4";
  EXPECT_LE(mp4_file_size(path), capacity);
  // The space the card counts as used equals the file's size, so the bytes of the refused writes
  // are not counted.
  EXPECT_EQ(uint64_t(sim_card_used()), mp4_file_size(path));
  expect_ends_with_its_moov(path);
  expect_plays_source_prefix(path);
}

TEST_F(Mp4CardTest, CardTooFullForAnyMoovWritesNoMoov) {
  std::string path = dir_->file("tiny.mp4");
  // A 1500-byte budget is too small to hold the moov of this recording.
  FILE* f = open_budget_file(path, 1500);
  ASSERT_NE(f, nullptr);
  muxer* m = mp4_new_writer();
  mp4_set_file(m, f);
  record_into(m, video_, audio_);
  mp4_finish(m);
  EXPECT_EQ(mp4_get_error(m), MUXER_ERR_WRITE);
  mp4_delete(m);
  fclose(f);
  EXPECT_LE(mp4_file_size(path), 1500u);
  // No top-level box may be a moov, at any position.
  for (const TopBox& b : top_level_boxes(path))
    EXPECT_NE(b.type, "moov");
}

TEST_F(Mp4CardTest, MirrorHealthyFileIsIdenticalToASingleDeviceRecording) {
  // The single-device recording from SetUpTestSuite, which both mirrored copies must equal byte
  // for byte.
  Bytes reference = mp4_read_file(reference_);
  {
    // Both devices healthy: two copies of the single-device file.
    std::string a = dir_->file("both_a.mp4"), b = dir_->file("both_b.mp4");
    FILE* fa = fopen(a.c_str(), "w+b");
    FILE* fb = fopen(b.c_str(), "w+b");
    ASSERT_TRUE(fa && fb);
    muxer* m = mp4_new_writer();
    mp4_set_file(m, fa);
    mp4_set_mirror_file(m, fb);
    record_into(m, video_, audio_);
    mp4_finish(m);
    EXPECT_EQ(mp4_get_error(m), 0);
    mp4_delete(m);
    fclose(fa);
    fclose(fb);
    EXPECT_TRUE(mp4_read_file(a) == reference);
    EXPECT_TRUE(mp4_read_file(b) == reference);
  }
  // Each device takes its turn as the failing one, while the other stays healthy.
  for (bool mirror_fails : {true, false}) {
    SCOPED_TRACE(mirror_fails ? "mirror fails" : "main fails");
    std::string healthy_path = dir_->file(mirror_fails ? "m_main.mp4" : "m_mirror.mp4");
    std::string failing_path = dir_->file(mirror_fails ? "m_mirror_fail.mp4" : "m_main_fail.mp4");
    // The failing device may take only half the reference.
    uint64_t budget = reference_size_ / 2;
    FILE* healthy = fopen(healthy_path.c_str(), "w+b");
    FILE* failing = open_budget_file(failing_path, budget);
    ASSERT_TRUE(healthy && failing);
    muxer* m = mp4_new_writer();
    mp4_set_file(m, mirror_fails ? healthy : failing);
    mp4_set_mirror_file(m, mirror_fails ? failing : healthy);
    record_into(m, video_, audio_);
    mp4_finish(m);
    // The error is reported even though one copy is complete.
    EXPECT_EQ(mp4_get_error(m), MUXER_ERR_WRITE);
    mp4_delete(m);
    fclose(healthy);
    fclose(failing);
    // The failure of one device must leave the other byte-identical to a single-device recording.
    EXPECT_TRUE(mp4_read_file(healthy_path) == reference) << "the healthy file differs from a single-device one";
    EXPECT_LE(mp4_file_size(failing_path), budget);
    expect_plays_source_prefix(failing_path);
  }
}

// Finds track id's stsz through mdia/minf/stbl and returns null when the track or any box on that
// path is missing; its count is the number of samples in the track.
BoxTable* stsz_of(muxer* m, uint32_t id) {
  Mp4Box* b = box_find_path(mp4_find_trak(m->moov, id),
                            {mp4_fourcc("mdia"), mp4_fourcc("minf"), mp4_fourcc("stbl"), mp4_fourcc("stsz")});
  return b ? box_as<BoxTable>(b) : nullptr;
}

TEST_F(Mp4CardTest, SizeLimitRefusesTheSampleLeavesTheTablesAndTheFilePlays) {
  // 45000 ticks is half a second at the 90 kHz timescale. At 0, the refused sample must leave the
  // mdat and both sample tables as they were; with interleaving, only the finished file is
  // checked.
  for (uint32_t interleave : {0u, 45000u}) {
    SCOPED_TRACE(interleave);
    uint64_t limit = reference_size_ / 2;
    std::string path = dir_->file("split" + std::to_string(interleave) + ".mp4");
    FILE* f = fopen(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    muxer* m = mp4_new_writer();
    mp4_set_file(m, f);
    // At 90000 ticks per second, 3000 ticks per frame is 30 fps, and 1920 ticks per AAC frame
    // equals 1024 samples at 48 kHz.
    mp4_video_track_create(m, mp4_fourcc("avc1"), 90000, 3000, 0, 320, 240, 100, 40);
    mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, 1920, 0, 48000, 2);
    mp4_set_interleave(m, interleave);
    mp4_set_max_file_size(m, limit);
    size_t vi = 0, ai = 0;
    bool refused = false;
    while (!refused && (vi < video_.size() || ai < audio_.size())) {
      // Video goes first while its time is no later than the audio's, so samples are written in
      // time order. For example, vi=1, ai=1 gives 3000 > 1920, so audio is written; then ai=2
      // gives 3000 <= 3840, so video is written.
      bool video = vi < video_.size() && (ai >= audio_.size() || vi * 3000 <= ai * 1920);
      const Bytes& s = video ? video_[vi++] : audio_[ai++];
      // Before the first write the mdat and moov may not exist yet, so the earlier state counts as
      // empty.
      uint64_t mdat_before = m->mdat ? m->mdat->size : 0;
      uint32_t v_before = m->moov ? stsz_of(m, 1)->count : 0;
      uint32_t a_before = m->moov ? stsz_of(m, 2)->count : 0;
      mp4_write_track(m, video ? 1 : 2, s.data(), uint32_t(s.size()), video ? 3000 : 1920);
      // This is the first refusal; it ends the loop, since further samples would only be refused
      // again.
      if (mp4_get_error(m) == MUXER_ERR_MAX_SIZE) {
        refused = true;
        if (interleave == 0) {
          EXPECT_EQ(m->mdat->size, mdat_before);
          EXPECT_EQ(stsz_of(m, 1)->count, v_before);
          EXPECT_EQ(stsz_of(m, 2)->count, a_before);
        }
      } else {
        // Any other error ends the test.
        ASSERT_EQ(mp4_get_error(m), 0);
      }
    }
    ASSERT_TRUE(refused);
    mp4_finish(m);
    // mp4_finish keeps the size refusal as the error, but the file is still completed.
    EXPECT_EQ(mp4_get_error(m), MUXER_ERR_MAX_SIZE);
    mp4_delete(m);
    fclose(f);
    EXPECT_LE(mp4_file_size(path), limit);
    expect_plays_source_prefix(path);
  }
}

}  // namespace
