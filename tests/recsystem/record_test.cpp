// Recordings of the whole program: about ten seconds of MP4 and of TS with
// their AAC sound, and a snapshot, each checked against the input's frame
// numbers.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/sim/board_settings.h"
#include "record/mux/tsmux.h"
#include "tests/recsystem/recsystem_util.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"
#include "tests/support/ts_check.h"

namespace recsys {
namespace {

// A small channel A keeps the encoder cheap; the input is 720p at 30 frames a second.

std::vector<std::pair<std::string, std::string>> small_channel(const std::string& format) {
  return {{"Video[0].Width", std::to_string(kWidth)},
          {"Video[0].Height", std::to_string(kHeight)},
          {"Recording.Format", format}};
}

// One finished recording of the whole program: H.264 at the channel's size
// and the input's rate, an IDR first, decoded without a word, every frame
// number once and in order (gaps only where the program lost pictures on a
// loaded host, a picture twice only where its capture repeated one), each
// picture at its capture time, a duration of as many frames as the
// numbers span, and its sound.
void expect_recording(const Recording& r, uint64_t lost, uint64_t repeats, bool overran) {
  SCOPED_TRACE(r.name);
  EXPECT_EQ("h264", r.codec);
  EXPECT_EQ(kWidth, r.width);
  EXPECT_EQ(kHeight, r.height);
  EXPECT_EQ("30/1", r.rate);
  EXPECT_EQ(2, r.streams);  // the pictures and the sound
  expect_sound(r, overran);
  EXPECT_TRUE(r.starts_with_idr);
  EXPECT_TRUE(r.dts_rising);
  EXPECT_EQ("", r.decode_text);
  ASSERT_GE(r.codes.size(), 2u);
  const std::vector<std::string> broken = broken_steps(r.codes);
  const int span = code_step(r.codes.front(), r.codes.back()) + 1;
  if (lost != 0 || repeats != 0)
    std::printf("host too slow for real time: %llu pictures lost, %llu repeated, %zu breaks\n",
                (unsigned long long)lost, (unsigned long long)repeats, broken.size());
  EXPECT_TRUE(codes_go_forward(r.codes, repeats)) << testing::PrintToString(broken);
  EXPECT_LE(uint64_t(missing_frames({r})), lost) << testing::PrintToString(broken);
  if (repeats == 0)
    EXPECT_NEAR(r.duration, span / 30.0, 1.0 / 30 + 1e-3) << span << " frames";
  // A picture off its time can only be a repeat whose first going-out the
  // channel passed over: it carries the time it went out again.
  const std::vector<std::string> misplaced = misplaced_pictures(r, 3000);
  EXPECT_LE(misplaced.size(), repeats) << misplaced.size() << " pictures off their time, first " << misplaced.front();
}

// The files of one recording that went on in a new file: each decodes
// cleanly from its IDR, its pictures in order and each at its capture
// time at the stated rate, no picture in two files.
void expect_pieces(const std::vector<Recording>& recs, const std::vector<int>& frame_ticks, uint64_t repeats,
                   bool overran) {
  ASSERT_EQ(recs.size(), frame_ticks.size());
  for (size_t k = 0; k < recs.size(); ++k) {
    const Recording& r = recs[k];
    SCOPED_TRACE(r.name);
    EXPECT_EQ("h264", r.codec);
    EXPECT_EQ(kWidth, r.width);
    EXPECT_EQ(kHeight, r.height);
    EXPECT_EQ(frame_ticks[k] == 3000 ? "30/1" : "60/1", r.rate);
    EXPECT_EQ(2, r.streams);
    expect_sound(r, overran);
    EXPECT_TRUE(r.starts_with_idr);
    EXPECT_TRUE(r.dts_rising);
    EXPECT_EQ("", r.decode_text);
    ASSERT_GE(r.codes.size(), 10u);
    EXPECT_TRUE(codes_go_forward(r.codes, repeats)) << testing::PrintToString(broken_steps(r.codes));
    const std::vector<std::string> misplaced = misplaced_pictures(r, frame_ticks[k]);
    EXPECT_LE(misplaced.size(), repeats) << misplaced.size() << " pictures off their time, first " << misplaced.front();
    if (k > 0)
      EXPECT_GT(code_step(recs[k - 1].codes.back(), r.codes.front()), 0) << "a picture in two files";
  }
}

// A TS recording's packets: sound, tables first, and every PES on the card
// in time for its decoding (the T-STD's timing from the PCRs), but for sound
// that the program says came to it after it was due (its capture read late
// on a loaded host): the program's log is `log`.
void expect_ts_packets(const std::string& path, const std::string& log) {
  SCOPED_TRACE(path);
  const std::string bytes = host_file_text(path);
  const TsReport ts = ts_check(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_TRUE(ts.errors.empty()) << ts.errors.front();
  ASSERT_FALSE(ts.events.empty());
  EXPECT_EQ(TsEvent::kPat, ts.events[0].kind);
  EXPECT_EQ(2u, ts.streams.size());
  std::vector<std::string> late;
  for (const TsLatePes& p : ts_late_pes(ts)) {
    const std::string said = "ts: sound at pts " + std::to_string(uint32_t(p.pts)) + " came ";
    if (p.pid == TS_PID_AUDIO && log.find(said) != std::string::npos)
      std::printf("%s: the sound came late\n", p.text().c_str());
    else
      late.push_back(p.text());
  }
  EXPECT_TRUE(late.empty()) << late.size() << " PES late, first " << late.front();
}

struct FormatCase {
  const char* setting;
  const char* ext;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.ext; }

class RecordFormats : public RecSystem, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(RecordFormats, TenSecondsAndStop) {
  const FormatCase& c = GetParam();
  boot(small_channel(c.setting));
  const uint64_t lost0 = frames_lost();
  const uint64_t repeats0 = frames_repeated();
  start_recording();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  stop_stream(13);
  EXPECT_EQ("ok 0", ctl("stream 13"));
  const uint64_t lost = frames_lost() - lost0;
  const uint64_t repeats = frames_repeated() - repeats0;
  const auto files = card_files();
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(today() + "000." + c.ext, files[0]);
  const Recording r = examine(card_path(files[0]), kWidth, kHeight);
  expect_recording(r, lost, repeats, sound_overran());
  // A loaded host may have recorded less, but the stream has run for a while.
  EXPECT_GE(r.codes.size(), 30u);
  // Its moov reserve was sized for an hour (no limit): what it did not need is given back.
  if (std::string(c.ext) == "mp4")
    EXPECT_TRUE(little_unused(r)) << r.unused << " of " << r.size << " bytes unused (largest sample "
                                  << r.largest_sample << ")";
  RecordProperty("frames", int(r.codes.size()));
  if (std::string(c.ext) == "ts")
    expect_ts_packets(card_path(files[0]), run_->output());
  shut_down();
}

INSTANTIATE_TEST_SUITE_P(Containers, RecordFormats,
                         ::testing::Values(FormatCase{"0", "mp4"}, FormatCase{"1", "ts"}),
                         [](const ::testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.ext); });

// The encoder held up once for 2.5 s (as a host that stops the program's
// threads a while would): the picture it was encoding is overwritten
// meanwhile and dropped, the pictures it is then too late for are passed
// over, and the recording goes on in the same file: lag is no pause of the
// input. Every picture keeps its capture time (the one before the stall
// lasts until the one after), the sound runs on without a gap, and the
// pictures missing are those the program counted. In a TS recording every
// PES, the sound written behind the picture after the stall too, arrives by
// the PCRs before it is decoded.
TEST_P(RecordFormats, AnEncoderStallKeepsTheRecordingInOneFile) {
  const FormatCase& c = GetParam();
  boot(small_channel(c.setting), "720p30", {"DVR_CODEC_DELAY=videnc_process@videoA:2500:45:1"});
  const uint64_t lost0 = frames_lost();
  const uint64_t repeats0 = frames_repeated();
  const size_t from = output_size();
  start_recording();
  // The stall, then the encoder finding the pictures it missed (a loaded
  // host may make it late before the stall too).
  ASSERT_TRUE(wait_output("[codec] videoA: a call delayed 2500 ms", from)) << run_->output();
  const size_t stalled = run_->output().find("[codec] videoA: a call delayed", from);
  ASSERT_TRUE(wait_output("encoder late", stalled)) << run_->output().substr(stalled);
  // A second of pictures after the stall.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop_stream(13);
  const uint64_t lost = frames_lost() - lost0;
  const uint64_t repeats = frames_repeated() - repeats0;
  const auto files = card_files();
  ASSERT_EQ(1u, files.size()) << testing::PrintToString(files);
  const Recording r = examine(card_path(files[0]), kWidth, kHeight);
  expect_recording(r, lost, repeats, sound_overran());
  // The stall is in the file as time, not as a file of its own.
  int longest = 0;
  for (size_t k = 1; k < r.codes.size(); ++k)
    longest = std::max(longest, code_step(r.codes[k - 1], r.codes[k]));
  EXPECT_GT(longest, 30) << "no step over the stall";
  if (std::string(c.ext) == "ts")
    expect_ts_packets(card_path(files[0]), run_->output());
  shut_down();
}

// Snapshots from stream 14: one JPEG per start at channel B's size, taken by
// channel B alone, and by channel A while it records (its picture then
// belongs to the recording's stretch of frames).
TEST_F(RecSystem, SnapshotsAloneAndWhileRecording) {
  boot({{"Video[0].Width", std::to_string(kWidth)},
        {"Video[0].Height", std::to_string(kHeight)},
        {"Video[1].Width", "256"},
        {"Video[1].Height", "144"},
        {"Recording.Format", "0"}});
  ASSERT_TRUE(wait_output("/media/mmc bsize=")) << run_->output();
  size_t from = output_size();
  ASSERT_EQ("ok", ctl("stream 14 1"));
  ASSERT_TRUE(wait_output("stopping jpeg stream", from)) << run_->output().substr(from);
  ASSERT_TRUE(wait_output("safe to remove", from)) << run_->output().substr(from);
  EXPECT_EQ("ok 0", ctl("stream 14"));

  const uint64_t lost0 = frames_lost();
  const uint64_t repeats0 = frames_repeated();
  start_recording();
  ASSERT_TRUE(wait_output("state startTS=")) << run_->output();
  from = output_size();
  ASSERT_EQ("ok", ctl("stream 14 1"));
  ASSERT_TRUE(wait_output("stopping jpeg stream", from)) << run_->output().substr(from);
  ASSERT_TRUE(wait_output("record files closed", from)) << run_->output().substr(from);
  // Some frames after the snapshot, so the recording spans it.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  stop_stream(13);
  const uint64_t lost = frames_lost() - lost0;
  const uint64_t repeats = frames_repeated() - repeats0;
  shut_down();

  const auto files = card_files();
  ASSERT_EQ(3u, files.size());
  EXPECT_EQ(today() + "000.jpg", files[0]);
  EXPECT_EQ(today() + "000.mp4", files[1]);
  EXPECT_EQ(today() + "001.jpg", files[2]);
  // Channel B's own picture has its size; while A records, A takes it from its frames.
  const struct {
    const char* name;
    int width, height;
  } pictures[] = {{"000.jpg", 256, 144}, {"001.jpg", kWidth, kHeight}};
  for (const auto& want : pictures) {
    const Picture p = examine_jpeg(card_path(today() + want.name));
    SCOPED_TRACE(want.name);
    EXPECT_EQ("", p.decode_text);
    EXPECT_EQ(want.width, p.width);
    EXPECT_EQ(want.height, p.height);
    EXPECT_GE(p.code, 0);
  }
  const Recording r = examine(card_path(files[1]), kWidth, kHeight);
  expect_recording(r, lost, repeats, sound_overran());
  const int code = examine_jpeg(card_path(files[2])).code;
  ASSERT_FALSE(r.codes.empty());
  EXPECT_GE(code_step(r.codes.front(), code), 0) << code;
  EXPECT_GE(code_step(code, r.codes.back()), 0) << code;
}

// A change of the input's rate during a recording ends the file; the
// recording goes on in a new one at the new rate, the time stamps rising in
// each.
TEST_P(RecordFormats, InputRateChangeGoesOnInANewFile) {
  const FormatCase& c = GetParam();
  boot(small_channel(c.setting), "720p30");
  start_recording();
  ASSERT_TRUE(wait_output("state startTS=")) << run_->output();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const size_t from = output_size();
  ASSERT_EQ("ok", ctl("format 720p60"));
  ASSERT_TRUE(wait_output("going on in a new file", from)) << run_->output().substr(from);
  ASSERT_TRUE(wait_output("record starting main loop", from)) << run_->output().substr(from);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop_stream(13);
  const uint64_t repeats = frames_repeated();
  shut_down();
  const auto files = card_files();
  ASSERT_EQ(2u, files.size());
  expect_pieces({examine(card_path(files[0]), kWidth, kHeight), examine(card_path(files[1]), kWidth, kHeight)},
                {3000, 1500}, repeats, sound_overran());
  if (std::string(c.ext) == "ts")
    for (const std::string& f : files)
      expect_ts_packets(card_path(f), run_->output());
}

// The input's signal lost for two seconds and back: the file ends at the
// pause and the recording goes on in a new one that begins with the
// signal's return, without a hole.
TEST_P(RecordFormats, SignalLossGoesOnInANewFileWithoutAHole) {
  const FormatCase& c = GetParam();
  boot(small_channel(c.setting));
  start_recording();
  ASSERT_TRUE(wait_output("state startTS=")) << run_->output();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const size_t from = output_size();
  ASSERT_EQ("ok", ctl("signal off"));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_EQ("ok", ctl("signal on"));
  ASSERT_TRUE(wait_output("record starting main loop", from)) << run_->output().substr(from);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stop_stream(13);
  const uint64_t repeats = frames_repeated();
  shut_down();
  const auto files = card_files();
  ASSERT_EQ(2u, files.size());
  expect_pieces({examine(card_path(files[0]), kWidth, kHeight), examine(card_path(files[1]), kWidth, kHeight)},
                {3000, 3000}, repeats, sound_overran());
}

// A full card: each start fails at its first writes and leaves no file
// behind (no empty recording that players refuse).
TEST_P(RecordFormats, FullCardLeavesNoEmptyFile) {
  const FormatCase& c = GetParam();
  ASSERT_EQ(0, board_setting_set("card_size", "8M"));
  ASSERT_EQ(0, ::mkdir(board_.host("/sim/card/DCIM").c_str(), 0755));
  {
    std::ofstream filler(board_.host("/sim/card/filler.bin"), std::ios::binary);
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 8; ++i)
      filler << block;
  }
  boot(small_channel(c.setting));
  for (int start = 0; start < 3; ++start) {
    SCOPED_TRACE(start);
    const size_t from = output_size();
    start_recording();
    ASSERT_TRUE(wait_output("safe to remove", from)) << run_->output().substr(from);
    EXPECT_NE(run_->output().find("error: file write failed", from), std::string::npos) << run_->output().substr(from);
    EXPECT_TRUE(card_files().empty()) << testing::PrintToString(card_files());
  }
  shut_down();
}

}  // namespace
}  // namespace recsys
