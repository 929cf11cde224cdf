// How a recording ends or goes on when the storage or the source fails:
// write-protected card, card full, a write error, the card pulled, a source
// gap and the pause key; and the recording directory setting.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <thread>

#include "platform/sim/card.h"
#include "record/filesys.h"
#include "record/recording_status.h"
#include "record/test_access.h"
#include "tests/record/record_fixture.h"
#include "tests/support/run_tool.h"

namespace {

std::string status() {
  char buf[128];
  getRecordingStatus(buf, sizeof buf);
  return buf;
}

bool playable(const std::string& path) {
  const ProbeResult p = probe(path);
  EXPECT_EQ(p.error, "") << path;
  EXPECT_TRUE(p.first_key) << path;
  return p.ok && p.codec == "h264" && p.frames > 0 && p.error.empty();
}

}  // namespace

class RecordFailureTest : public RecordTest {
protected:
  // Waits until the recording has stopped by itself and released the storage.
  bool stopped_by_itself() {
    return wait_for([] { return stream_get_state_by_id(RECORD_STREAM) == 0 && sd_writers() == 0; });
  }
};

TEST_F(RecordFailureTest, WriteProtectedCardFailsTheOpenAndStaysReadOnly) {
  ASSERT_EQ(sim_card_set_write_protect(true), 0);
  TestProducer video(VIDEO_STREAM1, TestProducer::kH264);
  start_instance(RECORD_STREAM);
  ASSERT_EQ(stream_set_state_by_id(RECORD_STREAM, 1), 0);
  ASSERT_TRUE(wait_for([] { return status() == "File open failed"; })) << log_text();
  ASSERT_TRUE(stopped_by_itself()) << log_text();
  filesys_wait_readonly();
  EXPECT_EQ(filesys_slot(0)->rw_state.load(), kRowReadOnly);
  EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0);
  EXPECT_TRUE(card_files().empty());
  EXPECT_NE(log_text().find("error: file open failed: /media/mmc/DCIM/" + today() + "000.mp4: "),
            std::string::npos);
  // The status stays until the next start.
  EXPECT_EQ(status(), "File open failed");
}

// Card full, a write error and the card pulled: the recording stops with
// "Storage full or write error", or "Storage removed during recording!" for
// the pulled card; what reached the card stays playable.
TEST_F(RecordFailureTest, WriteFailuresStopTheRecording) {
  constexpr const char* kWriteError = "Storage full or write error";
  constexpr const char* kRemoved = "Storage removed during recording!";
  struct Case {
    const char* name;
    int format;
    bool small_card;  // fills up by itself
    void (*fail)();
    const char* status;
  } cases[] = {
      {"card full, MP4", 0, true, [] {}, kWriteError},
      {"card full, TS", 1, true, [] {}, kWriteError},
      {"write error, MP4", 0, false, [] { sim_card_fail_writes(EIO, 1); }, kWriteError},
      {"write error, TS", 1, false, [] { sim_card_fail_writes(EIO, 1); }, kWriteError},
      {"card pulled, MP4", 0, false, [] { sim_card_remove(); }, kRemoved},
      {"card pulled, TS", 1, false, [] { sim_card_remove(); }, kRemoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    params_.recording_format = uint8_t(c.format);
    if (c.small_card) {
      ASSERT_EQ(sim_card_remove(), 0);
      tick();
      ASSERT_EQ(sim_card_insert("3M"), 0);
      tick();
      ASSERT_EQ(filesys_is_mounted(kSourceSdCard), 1);
    }
    TestProducer video(VIDEO_STREAM1, TestProducer::kH264);
    start_instance(RECORD_STREAM);
    start_recording();
    if (!c.small_card) {
      // More than the 1 MiB stream buffer has reached the card.
      ASSERT_TRUE(wait_for([&] { return video.committed() > 90; }));
      c.fail();
    }
    ASSERT_TRUE(wait_for([&] { return status() == c.status; })) << status() << "\n" << log_text();
    ASSERT_TRUE(stopped_by_itself()) << log_text();
    sim_card_fail_writes(0, 0);
    EXPECT_NE(log_text().find("error: file write failed: "), std::string::npos);
    const auto files = card_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(playable(card_path(files[0])));
    tick();
    EXPECT_EQ(filesys_is_mounted(kSourceSdCard), sim_card_present() ? 1 : 0);
    TearDown();
    if (!sim_card_present() || c.small_card) {
      sim_card_remove();
      sim_card_insert("32G");
    }
    for (const auto& f : card_files())
      ::unlink(card_path(f).c_str());
    sim_card_rescan();
    SetUp();
  }
}

// A source gap (no frames for over a second) ends the file and the recording
// goes on in the next; the pause key (the stream's time offset grows by the
// pause) keeps one continuous file.
TEST_F(RecordFailureTest, GapStartsANewFileAndPauseKeepsOne) {
  for (bool pause_key : {false, true}) {
    SCOPED_TRACE(pause_key ? "pause key" : "gap");
    TearDown();
    SetUp();
    for (const auto& f : card_files())
      ::unlink(card_path(f).c_str());
    TestProducer video(VIDEO_STREAM1, TestProducer::kH264);
    start_instance(RECORD_STREAM);
    start_recording();
    ASSERT_TRUE(wait_for([&] { return video.committed() > 30; }));
    video.pause(pause_key ? 5000 : 2000, pause_key);
    const int before = video.committed();
    ASSERT_TRUE(wait_for([&] { return video.committed() > before + 30; }, 30000));
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 1);
    const int before_stop = video.committed();
    stop_recording();
    const auto files = card_files();
    ASSERT_EQ(files.size(), pause_key ? 1u : 2u);
    int frames = 0;
    for (const auto& f : files) {
      EXPECT_TRUE(playable(card_path(f)));
      frames += probe(card_path(f)).frames;
    }
    if (pause_key) {
      // One file, every frame committed before the stop in it (the producer
      // may commit a few more until the recorder's reader leaves), and no
      // hole in its time line.
      EXPECT_GE(frames, before_stop);
      EXPECT_LE(frames, video.committed());
      const ToolResult d = run_tool({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                     "csv=p=0", card_path(files[0])});
      EXPECT_LT(std::atof(d.out.c_str()), double(video.committed()) / 30.0 + 0.5) << d.out;
    }
    EXPECT_EQ(status(), "Stopped");
  }
}

// The encoder's stream stopped from outside (a setting, a remote command)
// while its encoder has not failed: the recording waits for it to come back,
// without dequeueing in a loop meanwhile, and goes on when it does.
TEST_F(RecordFailureTest, AStoppedSourceIsWaitedForWithoutSpinning) {
  TestProducer video(VIDEO_STREAM1, TestProducer::kH264);
  start_instance(RECORD_STREAM);
  start_recording();
  ASSERT_TRUE(wait_for([&] { return video.committed() > 30; }));
  ASSERT_EQ(stream_set_state_by_id(VIDEO_STREAM1, 0), 0);
  // What was committed before the stop is read first.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t before = record_dequeue_count();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t dequeues = record_dequeue_count() - before;
  // Each dequeue of a stopped stream is followed by a wait of half a
  // second: a handful in two seconds (a loop that spins makes millions).
  EXPECT_LE(dequeues, 20u);
  EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 1);
  const int before_start = video.committed();
  ASSERT_EQ(stream_set_state_by_id(VIDEO_STREAM1, 1), 0);
  ASSERT_TRUE(wait_for([&] { return video.committed() > before_start + 30; }));
  stop_recording();
  const auto files = card_files();
  ASSERT_FALSE(files.empty());
  int frames = 0;
  for (const auto& f : files) {
    EXPECT_TRUE(playable(card_path(f)));
    frames += probe(card_path(f)).frames;
  }
  EXPECT_GT(frames, before_start) << "the recording went on after the stream came back";
  EXPECT_EQ(status(), "Stopped");
}

TEST_F(RecordFailureTest, RecordingDirectoryIsOnePlainName) {
  struct Case {
    const char* setting;
    const char* dir;
  } cases[] = {{"Rec", "Rec"}, {"a/b", "DCIM"}, {"..", "DCIM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    TearDown();
    SetUp();
    std::snprintf(params_.recording_directory, sizeof params_.recording_directory, "%s", c.setting);
    TestProducer video(VIDEO_STREAM1, TestProducer::kH264);
    start_instance(RECORD_STREAM);
    start_recording();
    ASSERT_TRUE(wait_for([&] { return video.committed() > 15; }));
    stop_recording();
    const auto files = card_files(c.dir);
    ASSERT_FALSE(files.empty());
    EXPECT_TRUE(playable(card_path(files.back(), c.dir)));
  }
  struct stat st{};
  EXPECT_NE(::stat((sim_card_host_dir() + "/a").c_str(), &st), 0);
}
