// The record and snapshot instances on the simulated card, fed by test
// producers; every file checked by ffprobe and ffmpeg (djpeg for pictures).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <regex>
#include <string>

#include "platform/fileio.h"
#include "platform/sim/card.h"
#include "record/filesys.h"
#include "record/record_name.h"
#include "record/record_thread.h"
#include "record/recording_status.h"
#include "record/test_access.h"
#include "tests/record/record_fixture.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"
#include "tests/support/ts_check.h"

namespace {

std::string recording_status() {
  char buf[128];
  getRecordingStatus(buf, sizeof buf);
  return buf;
}

std::vector<uint8_t> read_file(const std::string& path) {
  return host_file_bytes(path);
}

void touch(const std::string& host_path) { std::ofstream(host_path) << "x"; }

// Checks a finished recording; its frame count.
int expect_playable(const std::string& path, const char* what) {
  SCOPED_TRACE(std::string(what) + " " + path);
  const ProbeResult p = probe(path);
  EXPECT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.codec, "h264");
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  EXPECT_EQ(p.streams, 1);  // no sound stream registered: video only
  EXPECT_TRUE(p.first_key);
  EXPECT_TRUE(p.dts_rising);
  EXPECT_GT(p.frames, 0);
  EXPECT_EQ(p.error, "");
  return p.frames;
}

TEST_F(RecordTest, Mp4RecordingsAreNumberedAndPlayable) {
  TestProducer video(VIDEO_STREAM1, TestProducer::kH264);
  start_instance(RECORD_STREAM);
  ASSERT_TRUE(wait_for([] { return recording_status() == "Stopped"; }));

  // The remote handlers ask for the name right after the start. The storage
  // lock holds the thread before its file is named until the asker waits.
  char name[120] = {};
  int rc = -1;
  std::thread asker;
  {
    FilesysLock hold(__func__, __LINE__);
    ASSERT_EQ(stream_set_state_by_id(RECORD_STREAM, 1), 0);
    asker = std::thread([&] { rc = getRecordFilename(name, sizeof name, 30000); });
    EXPECT_TRUE(wait_for([] { return record_name_waiting(); }));
  }
  asker.join();
  start_recording();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(std::string(name), today() + "000.mp4");
  ASSERT_TRUE(wait_for([&] { return video.committed() > 45; }));
  // The recording's own time: minutes and seconds of it (a loaded host may
  // take its time over the first frames).
  EXPECT_TRUE(std::regex_match(recording_status(), std::regex("Recording 0:[0-5][0-9]:[0-5][0-9]")))
      << recording_status();
  EXPECT_FALSE(sim_card_read_only());
  stop_recording();
  EXPECT_TRUE(sim_card_read_only());
  EXPECT_EQ(recording_status(), "Stopped");

  start_recording();
  ASSERT_TRUE(wait_for([&] { return video.committed() > 90; }));
  stop_recording();
  const auto files = card_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], today() + "000.mp4");
  EXPECT_EQ(files[1], today() + "001.mp4");
  for (const auto& f : files)
    expect_playable(card_path(f), "mp4");
  const std::string log = log_text();
  EXPECT_NE(log.find("record starting main loop format=0 source=1 filename=/media/mmc/DCIM/" + today() + "001.mp4"),
            std::string::npos);
  EXPECT_NE(log.find("clearing O_DIRECT on 0"), std::string::npos);
  EXPECT_EQ(record_last_number(), 1);

  // Nothing published within the wait: "unknown".
  EXPECT_NE(getRecordFilename(name, sizeof name, 50), 0);
  EXPECT_STREQ(name, "unknown");
}

TEST_F(RecordTest, TsRecordingIsConformant) {
  params_.recording_format = 1;
  TestProducer video(VIDEO_STREAM1, TestProducer::kH264);
  start_instance(RECORD_STREAM);
  start_recording();
  ASSERT_TRUE(wait_for([&] { return video.committed() > 60; }));
  stop_recording();
  const auto files = card_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], today() + "000.ts");
  expect_playable(card_path(files[0]), "ts");
  const auto bytes = read_file(card_path(files[0]));
  EXPECT_EQ(bytes.size() % 188, 0u);
  const TsReport r = ts_check(bytes);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  ASSERT_FALSE(r.events.empty());
  EXPECT_EQ(r.events[0].kind, TsEvent::kPat);
  EXPECT_EQ(r.streams.size(), 1u);  // no audio PID without a sound stream
}

TEST_F(RecordTest, SnapshotWritesOnePictureAndStopsItsStream) {
  TestProducer pictures(VIDEO_STREAM2, TestProducer::kJpeg);
  start_instance(SNAPSHOT_STREAM);
  ASSERT_EQ(stream_set_state_by_id(SNAPSHOT_STREAM, 1), 0);
  ASSERT_TRUE(wait_for([&] { return log_text().find("safe to remove") != std::string::npos; })) << log_text();
  EXPECT_EQ(stream_get_state_by_id(SNAPSHOT_STREAM), 0);
  const auto files = card_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], today() + "000.jpg");
  EXPECT_EQ(read_file(card_path(files[0])), test_jpeg());
  const ToolResult d = run_tool({"djpeg", "-outfile", "/dev/null", card_path(files[0])});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(d.err, "");
  EXPECT_EQ(pictures.starts(), 1);
  EXPECT_EQ(recording_status(), "Stopped");  // the snapshot never touches the record status
}

TEST_F(RecordTest, SnapshotTakesNoH264AndGivesUp) {
  TestProducer wrong(VIDEO_STREAM2, TestProducer::kH264AsJpegStream);
  start_instance(SNAPSHOT_STREAM);
  ASSERT_EQ(stream_set_state_by_id(SNAPSHOT_STREAM, 1), 0);
  ASSERT_TRUE(wait_for([&] { return log_text().find("safe to remove") != std::string::npos; })) << log_text();
  EXPECT_TRUE(card_files().empty());
  EXPECT_EQ(stream_get_state_by_id(SNAPSHOT_STREAM), 0);
  EXPECT_NE(log_text().find("no picture came, giving up"), std::string::npos);
}

// Duration splits: contiguous files, each from a key frame, the card kept
// read-write between them, and the recording stops after its segments.
TEST_F(RecordTest, DurationSplitsStopAfterTheSegments) {
  params_.recording_duration_mode = 1;
  params_.recording_duration = 1;
  params_.recording_segments = 3;
  TestProducer video(VIDEO_STREAM1, TestProducer::kH264);
  start_instance(RECORD_STREAM);
  start_recording();
  ASSERT_TRUE(wait_for([&] { return log_text().find("safe to remove") != std::string::npos; })) << log_text();
  EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0);
  const auto files = card_files();
  ASSERT_EQ(files.size(), 3u);
  int frames = 0;
  for (const auto& f : files)
    frames += expect_playable(card_path(f), "segment");
  EXPECT_EQ(commands_with("remount,rw"), 1);
  EXPECT_EQ(commands_with("remount,ro"), 1);
  // One reader from the first file to the last: the stream runs on across
  // the splits, and every picture up to the last cut is in a file.
  EXPECT_EQ(video.starts(), 1);
  const int lost = video.committed() - frames;
  std::printf("duration splits: %d frames committed, %d in 3 files, %d after the last\n", video.committed(), frames,
              lost);
  EXPECT_GE(lost, 0);
  EXPECT_EQ(record_split_losses(), 0u);
}

TEST_F(RecordTest, SizeSplitsGoOnUntilStopped) {
  for (int format : {1, 0}) {
    SCOPED_TRACE(format);
    restart_on_empty_card();
    params_.recording_format = uint8_t(format);
    params_.recording_duration_mode = 4;
    params_.recording_duration = 256;  // KiB
    TestProducer video(VIDEO_STREAM1, TestProducer::kH264);
    start_instance(RECORD_STREAM);
    start_recording();
    ASSERT_TRUE(wait_for([&] { return card_files().size() >= 3; })) << log_text();
    const int now = video.committed();
    ASSERT_TRUE(wait_for([&] { return video.committed() > now + 10; }));
    stop_recording();
    const auto files = card_files();
    for (const auto& f : files) {
      expect_playable(card_path(f), "size split");
      struct stat st{};
      ASSERT_EQ(::stat(card_path(f).c_str(), &st), 0);
      EXPECT_LE(st.st_size, 256 * 1024);
    }
    EXPECT_NE(log_text().find(format == 1 ? "max-size reached" : "mp4 error:"), std::string::npos);
  }
}

TEST_F(RecordTest, NumberingSkipsTakenNamesAndStopsAtTheDailyLimit) {
  ASSERT_EQ(::mkdir((sim_card_host_dir() + "/DCIM").c_str(), 0755), 0);
  for (const char* n : {"000", "001", "002", "003", "004", "006"})
    touch(card_path(today() + n + ".mp4"));
  // Not of today's numbering: other day, other extension, a fourth digit.
  touch(card_path("19990101-005.mp4"));
  touch(card_path(today() + "005.ts"));
  touch(card_path(today() + "0050.mp4"));
  sim_card_rescan();
  TestProducer video(VIDEO_STREAM1, TestProducer::kH264);
  start_instance(RECORD_STREAM);
  start_recording();
  ASSERT_TRUE(wait_for([&] { return video.committed() > 20; }));
  stop_recording();
  struct stat st{};
  ASSERT_EQ(::stat(card_path(today() + "005.mp4").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_NE(log_text().find("get_unused_filename: str=" + today() + " ext=mp4 counts=0,0"), std::string::npos);

  for (int n = 0; n < 1000; ++n) {
    char num[8];
    std::snprintf(num, sizeof num, "%03d", n);
    touch(card_path(today() + num + ".mp4"));
  }
  ASSERT_EQ(stream_set_state_by_id(RECORD_STREAM, 1), 0);
  ASSERT_TRUE(wait_for([] { return recording_status() == "Too many recordings for today"; })) << log_text();
  EXPECT_NE(log_text().find("error: can't start recording, daily limit reached"), std::string::npos);
  EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 0);
}

}  // namespace

namespace {

// A size limit below one frame: TS files still take one frame each; MP4,
// whose writer refuses the first frame, stops instead of making empty files.
TEST_F(RecordTest, SizeLimitBelowOneFrame) {
  params_.recording_duration_mode = 4;
  params_.recording_duration = 1;  // KiB
  for (int format : {1, 0}) {
    SCOPED_TRACE(format);
    restart_on_empty_card();
    params_.recording_format = uint8_t(format);
    TestProducer video(VIDEO_STREAM1, TestProducer::kH264);
    start_instance(RECORD_STREAM);
    ASSERT_EQ(stream_set_state_by_id(RECORD_STREAM, 1), 0);
    if (format == 1) {
      ASSERT_TRUE(wait_for([&] { return card_files().size() >= 4; })) << log_text();
      stop_recording();
      const auto files = card_files();
      for (size_t i = 0; i + 1 < files.size(); ++i)
        EXPECT_EQ(expect_playable(card_path(files[i]), "one frame"), 1);
    } else {
      ASSERT_TRUE(wait_for([] { return recording_status() == "Storage full or write error"; })) << log_text();
      ASSERT_TRUE(wait_for([&] { return log_text().find("safe to remove") != std::string::npos; }));
      EXPECT_NE(log_text().find("the size limit 1024 is below one frame"), std::string::npos);
      EXPECT_TRUE(card_files().empty());
    }
  }
}

}  // namespace

namespace {

// Limits of 0: no duration limit, and the 4 GiB size limit (never a file per frame).
TEST_F(RecordTest, ZeroLimitsMeanNoSplit) {
  for (int mode : {1, 4, 5}) {
    SCOPED_TRACE(mode);
    restart_on_empty_card();
    params_.recording_duration_mode = uint8_t(mode);
    params_.recording_duration = 0;
    params_.recording_format = 1;  // TS: the recorder alone decides its splits
    TestProducer video(VIDEO_STREAM1, TestProducer::kH264);
    start_instance(RECORD_STREAM);
    start_recording();
    ASSERT_TRUE(wait_for([&] { return video.committed() > 45; }));
    EXPECT_EQ(stream_get_state_by_id(RECORD_STREAM), 1);
    // Every frame committed before the stop is in the file; the producer may
    // commit a few more until the recorder's reader leaves (a loaded host
    // takes its time over closing the file).
    const int before_stop = video.committed();
    stop_recording();
    const auto files = card_files();
    ASSERT_EQ(files.size(), 1u);
    const int frames = expect_playable(card_path(files[0]), "no split");
    EXPECT_GE(frames, before_stop);
    EXPECT_LE(frames, video.committed());
  }
}

}  // namespace
