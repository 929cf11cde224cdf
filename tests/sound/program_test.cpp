// The whole program with its sound: recordings on the booted board checked
// by ffprobe and ffmpeg (which channel reaches the AAC stream, how many
// frames it has, how well it keeps time with the pictures), what the
// passthrough plays, and a clean exit at SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "core/dvr_status.h"
#include "platform/sim/board_settings.h"
#include "tests/sound/sound_fixture.h"
#include "tests/support/card_files.h"
#include "tests/support/eventually.h"
#include "tests/support/flash_settings.h"
#include "tests/support/host_file.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

namespace sound_test {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

class SoundProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    if (run_ && run_->running()) {
      run_->signal(SIGTERM);
      run_->wait_exit();
    }
  }
  // Boots the program with these settings in flash and these board settings.
  // With wait_sound false it returns at the start meeting, whether the
  // sound capture has begun or not.
  void boot(const Settings& settings, const Settings& board, const std::string& format = "720p30",
            bool wait_sound = true) {
    ASSERT_TRUE(board_.ok());
    ASSERT_EQ(0, board_setting_set("test_controls", "1"));
    ASSERT_EQ(0, board_setting_set("format", format));
    for (const auto& [k, v] : board)
      ASSERT_EQ(0, board_setting_set(k.c_str(), v));
    ASSERT_EQ("", save_settings_to_flash(settings));
    ProgramOptions opt;
    opt.timeout_ms = 280000;
    run_ = std::make_unique<ProgramRun>(board_.root(), opt);
    ASSERT_TRUE(run_->started());
    ASSERT_TRUE(run_->wait_for("main: rendezvous 13")) << run_->output();
    if (wait_sound)
      ASSERT_TRUE(run_->wait_for("sound: input=")) << run_->output();
  }
  // Records for seconds (stream 13) and waits until the file is closed.
  void record(int seconds) { record_with_pauses(seconds, 0, 0); }
  // The Record/Pause key (keypad key 0) on a running recording, and the
  // wait until the recorder's status word says it took effect.
  void toggle_pause(bool pause) {
    ASSERT_EQ("ok", run_->ctl("key press 0"));
    ASSERT_TRUE(eventually([&] {
      const std::string reply = run_->ctl("status");  // "ok 0x..."
      const unsigned long word = reply.rfind("ok ", 0) == 0 ? std::strtoul(reply.c_str() + 3, nullptr, 16) : 0;
      return ((word & kDvrRecordingPaused) != 0) == pause;
    })) << (pause ? "no pause" : "no resume") << "\n" << run_->output();
  }
  // The same, pausing `pauses` times on the way for pause_ms each, at equal
  // steps of the time.
  void record_with_pauses(int seconds, int pauses, int pause_ms) {
    record_doing(seconds, pauses, [&] {
      toggle_pause(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
      toggle_pause(false);
    });
  }
  // Records for seconds, doing `act` `times` times on the way at equal steps
  // of the time, and waits until the file is closed.
  void record_doing(int seconds, int times, const std::function<void()>& act) {
    ASSERT_TRUE(run_->wait_for("/media/mmc bsize=")) << run_->output();
    size_t from = run_->output().size();
    ASSERT_EQ("ok", run_->ctl("stream 13 1"));
    ASSERT_TRUE(run_->wait_for("record starting main loop", from)) << run_->output().substr(from);
    const auto start = std::chrono::steady_clock::now();
    for (int k = 1; k <= times; ++k) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(seconds * 1000 * k / (times + 1)));
      ASSERT_NO_FATAL_FAILURE(act());
    }
    std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
    from = run_->output().size();
    ASSERT_EQ("ok", run_->ctl("stream 13 0"));
    ASSERT_TRUE(run_->wait_for("record files closed", from)) << run_->output().substr(from);
    ASSERT_TRUE(run_->wait_for("safe to remove", from)) << run_->output().substr(from);
  }
  void shut_down() {
    run_->signal(SIGTERM);
    const int st = run_->wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << "\n" << run_->output();
  }
  // The one recording on the card.
  std::string recording() {
    const auto files = card_dir_files("DCIM");
    EXPECT_EQ(1u, files.size());
    return files.empty() ? "" : card_file_path(files[0], "DCIM");
  }
  // The longest recording on the card: a host too loaded to keep up may
  // split a recording at a gap of its pictures.
  std::string longest_recording() {
    std::string best;
    uintmax_t best_size = 0;
    for (const auto& name : card_dir_files("DCIM")) {
      const std::string path = card_file_path(name, "DCIM");
      std::error_code ec;
      const uintmax_t size = std::filesystem::file_size(path, ec);
      if (!ec && size >= best_size) {
        best = path;
        best_size = size;
      }
    }
    EXPECT_FALSE(best.empty()) << "no recording";
    return best;
  }
  // Frames the capture repeated so far (control "losses", "repeat=").
  uint64_t frames_repeated() {
    const std::string reply = run_->ctl("losses");
    const size_t at = reply.find("repeat=");
    return at == std::string::npos ? 0 : std::strtoull(reply.c_str() + at + 7, nullptr, 10);
  }
  size_t count(const std::string& text) {
    const std::string out = run_->output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
      ++n;
    return n;
  }

  TestBoard board_;
  std::unique_ptr<ProgramRun> run_;
};

// ffprobe's values of one stream and the times of its packets (seconds).
struct Probe {
  std::string codec;
  int rate = 0;
  int channels = 0;
  std::vector<double> times;
};

Probe probe(const std::string& path, const std::string& stream) {
  Probe p;
  const ToolResult s = run_tool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                 "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", path});
  std::istringstream in(s.out);
  std::string field;
  std::getline(in, p.codec, ',');
  if (std::getline(in, field, ','))
    p.rate = std::atoi(field.c_str());
  if (std::getline(in, field, ','))
    p.channels = std::atoi(field.c_str());
  const ToolResult t = run_tool({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                 "packet=pts_time", "-of", "csv=p=0", path});
  std::istringstream times(t.out);
  for (std::string line; std::getline(times, line);)
    if (!line.empty() && line != "N/A")
      p.times.push_back(std::atof(line.c_str()));
  return p;
}

// The first audio stream decoded to 16-bit mono at 48 kHz; with timeline,
// placed on the file's time line from 0 (gaps filled with silence).
std::vector<int16_t> decode_sound(const std::string& path, bool timeline) {
  const std::string raw = path + ".sound";
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  if (timeline)
    argv.push_back("-copyts");
  argv.insert(argv.end(), {"-i", path, "-map", "0:a:0"});
  if (timeline)
    argv.insert(argv.end(), {"-af", "aresample=async=1:first_pts=0"});
  argv.insert(argv.end(), {"-f", "s16le", "-ac", "1", "-ar", "48000", raw});
  const ToolResult r = run_tool(argv);
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<int16_t> out = channel_of(host_file_bytes(raw), 1, 0);
  std::remove(raw.c_str());
  return out;
}

struct ProgramInput {
  const char* name;
  int input;
};

class SoundInputs : public SoundProgram, public ::testing::WithParamInterface<ProgramInput> {};

// The default board (model 7206) records a TS with AAC that ffprobe reports
// and ffmpeg decodes: mono at 48 kHz from the right channel (1000 Hz, the
// left one has 440 Hz), as many frames as its time spans. On the line input
// the passthrough plays the PCM periods, left and right as they came; on
// the digital input the audio output has let the device go. SIGTERM ends
// the program cleanly either way.
TEST_P(SoundInputs, RecordingAndPassthrough) {
  const ProgramInput& c = GetParam();
  // The user interface applies "DVR_AudioPassthru" once it has started:
  // the live sound plays on only where the setting asks for it.
  boot({{"Recording.Format", "1"}, {"Audio.Input", std::to_string(c.input)}, {"Video[0].Width", "320"},
        {"Video[0].Height", "180"}, {"DVR_AudioPassthru", "1"}},
       {{"sound_left", "tone:440"}, {"sound_right", "tone:1000"}, {"sound_out", "1"}});
  record(6);
  const std::string path = recording();
  const Probe a = probe(path, "a:0");
  EXPECT_EQ("aac", a.codec);
  EXPECT_EQ(48000, a.rate);
  EXPECT_EQ(1, a.channels);
  // Enough frames to judge their count by (a sanitizer build on a loaded
  // host may get few into six seconds).
  ASSERT_GE(a.times.size(), 10u);
  // One frame per 1024 samples of the time the stream spans; frames an
  // overrun of the capture lost are what the log counts.
  const double span_frames = (a.times.back() - a.times.front()) * 48000 / 1024 + 1;
  const size_t overruns = count("overrun!!!");
  EXPECT_LE(std::abs(double(a.times.size()) - span_frames), 1.0 + 24.0 * double(overruns))
      << a.times.size() << " frames for " << span_frames;
  const std::vector<int16_t> sound = decode_sound(path, false);
  EXPECT_EQ(a.times.size() * 1024, sound.size());
  EXPECT_NEAR(1000, tone_hz(std::vector<int16_t>(sound.begin() + 4096, sound.end()), 48000), 5);
  shut_down();
  const std::vector<uint8_t> wav = host_file_bytes(board_.host("/sim/sound_out.wav"));
  if (c.input == 2) {
    EXPECT_TRUE(wav.empty()) << "the audio output kept the device";
    EXPECT_EQ(std::string::npos, run_->output().find("Sound playback device started"));
    return;
  }
  SimWavFormat f;
  size_t at = 0, len = 0;
  ASSERT_EQ(0, sim_wav_parse(wav, f, at, len));
  EXPECT_EQ(48000u, f.rate);
  const std::vector<uint8_t> pcm(wav.begin() + long(at), wav.begin() + long(at + len));
  ASSERT_GT(pcm.size(), 4096u * 50);
  EXPECT_NEAR(440, tone_hz(channel_of(pcm, 2, 0), 48000), 5);
  EXPECT_NEAR(1000, tone_hz(channel_of(pcm, 2, 1), 48000), 5);
  EXPECT_NE(std::string::npos, run_->output().find("Audio passthru starting"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, SoundInputs,
                         ::testing::Values(ProgramInput{"digital", 2}, ProgramInput{"line", 1}),
                         [](const ::testing::TestParamInfo<ProgramInput>& i) { return std::string(i.param.name); });

// A recording that starts as the card is first mounted, where "Recording at
// Power-on" posts its key: its sound begins with its first picture, not when
// the sound capture gets round to start (the MP4 sound track's lead-in, the
// time from the first picture to the first sound, is under two AAC frames).
TEST_F(SoundProgram, RecordingFromTheFirstMountHasSoundFromItsFirstPicture) {
  boot({{"Recording.Format", "0"}, {"Video[0].Width", "320"}, {"Video[0].Height", "180"}}, {}, "720p30", false);
  record(2);  // from the first mount on
  const std::string path = recording();
  shut_down();
  const Probe v = probe(path, "v:0"), a = probe(path, "a:0");
  ASSERT_FALSE(v.times.empty());
  ASSERT_FALSE(a.times.empty()) << "no sound";
  const double lead_in = a.times.front() - *std::min_element(v.times.begin(), v.times.end());
  std::printf("the sound track's lead-in: %.1f ms\n", lead_in * 1000);
  RecordProperty("lead_in_ms", std::to_string(lead_in * 1000));
  EXPECT_GE(lead_in, 0.0);
  EXPECT_LT(lead_in, 2 * 1024 / 48000.0) << "the sound begins " << lead_in * 1000 << " ms after the first picture";
}

// Flashes and clicks: the flash times of the pictures (a picture whose mean
// luma turns white), the click times of the sound, both on the file's time
// line. A picture the capture repeated after a wait for the input shows the
// moment before the wait at the time after it: a repeated flash is not a
// flash of its own.
std::vector<double> flash_times(const std::string& path) {
  const Probe v = probe(path, "v:0");
  const std::string raw = path + ".gray";
  const ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-i", path, "-map", "0:v:0", "-fps_mode",
                                 "passthrough", "-vf", "scale=16:9", "-f", "rawvideo", "-pix_fmt", "gray", raw});
  EXPECT_EQ(0, r.status) << r.err;
  const std::vector<uint8_t> pix = host_file_bytes(raw);
  std::remove(raw.c_str());
  std::vector<double> pts = v.times;
  std::sort(pts.begin(), pts.end());  // presentation order (no B-frames: the same)
  std::vector<double> out;
  const size_t frames = pix.size() / 144;
  EXPECT_EQ(pts.size(), frames);
  bool white_before = false;
  for (size_t k = 0; k < std::min(frames, pts.size()); ++k) {
    int sum = 0;
    for (size_t i = 0; i < 144; ++i)
      sum += pix[k * 144 + i];
    const bool white = sum / 144 > 128;
    if (white && !white_before)
      out.push_back(pts[k]);
    white_before = white;
  }
  return out;
}

std::vector<double> click_times(const std::vector<int16_t>& sound) {
  std::vector<double> out;
  for (size_t i = 0; i < sound.size(); ++i) {
    if (std::abs(sound[i]) < 8000)
      continue;
    out.push_back(double(i) / 48000);
    i += 24000;  // half a second: one click
  }
  return out;
}

struct SyncCase {
  const char* format;
  const char* ext;
};

class SoundSync : public SoundProgram, public ::testing::WithParamInterface<SyncCase> {
 protected:
  static constexpr int kPauses = 4;
};

// A minute of a 720p recording of the "flash" picture (white at every whole
// second of the monotonic clock) and the "click" sound (a pulse at every
// whole second), paused four times on the way (Record/Pause, 1.3 s each: the
// pause takes out of the file a time no whole number of frames of either
// stream): in the decoded file each click lies within a frame of its flash,
// from the first second to the last, and the offset does not move with the
// pauses (the offsets and their drift are reported). A flash goes with its
// own second's click, not with whichever lies nearest: across a pause the
// next second's flash may lie nearer to the click before it than its own.
TEST_P(SoundSync, ClickAndFlashStayTogether) {
  const SyncCase& c = GetParam();
  boot({{"Recording.Format", c.format}, {"Video[0].Width", "1280"}, {"Video[0].Height", "720"}},
       {{"source", "flash"}, {"sound_left", "click"}, {"sound_right", "click"}});
  record_with_pauses(60, kPauses, 1300);
  const uint64_t repeated = frames_repeated();
  const std::string path = longest_recording();
  shut_down();
  // A loaded host may lose pictures (a flash among them) or split the
  // recording: the seconds whose flash is in the longest file count.
  const std::vector<double> flashes = flash_times(path);
  const std::vector<double> clicks = click_times(decode_sound(path, true));
  // A few seconds are enough to judge (a thread-sanitizer build on a loaded
  // host splits the minute at its gaps into short files).
  ASSERT_GE(flashes.size(), 3u);
  ASSERT_GE(clicks.size(), 3u);
  const ClickPairs pairs = pair_clicks(flashes, clicks);
  const std::vector<double>& offsets = pairs.offsets;
  if (!pairs.alone.empty())
    std::printf("%s: flashes without a click of their own: %s\n", c.ext, pairs.alone.c_str());
  ASSERT_GE(offsets.size(), 10u) << "flashes without a click of their own: " << pairs.alone;
  // The pictures and the sound are each cut at their own entries, where a
  // pause ends and at the file's two ends: there a flash may keep a picture
  // whose click fell just outside the sound kept. Anywhere else a flash
  // without its click is sound lost, which only an overrun of the sound
  // capture may do (and it says so).
  if (run_->output().find("overrun!!!") == std::string::npos)
    EXPECT_LE(pairs.unpaired, size_t(kPauses) + 2) << "flashes without a click of their own: " << pairs.alone;
  // A picture the capture repeated after a wait for the input (a stalled
  // host) shows the moment before the wait at the time after it. Where the
  // channel passed over the flash itself, late for it, and encoded its
  // repeat, the file's flash of that second is the repeat: later than its
  // click by the wait. As many of those as the capture repeated pictures;
  // the offset and its drift are judged on the others.
  const double frame = 1.0 / 30;
  std::string report;
  std::vector<double> judged;
  uint64_t repeated_flashes = 0;
  for (double o : offsets) {
    char ms[16];
    std::snprintf(ms, sizeof ms, "%.1f ", o * 1000);
    report += ms;
    if (o < -frame && repeated_flashes < repeated) {
      repeated_flashes++;
      continue;
    }
    EXPECT_LE(std::abs(o), frame) << "a click " << o * 1000 << " ms from its flash (" << repeated
                                  << " pictures repeated)";
    judged.push_back(o);
  }
  ASSERT_GE(judged.size(), 10u);
  const double drift = judged.back() - judged.front();
  const Probe v = probe(path, "v:0"), a = probe(path, "a:0");
  const double first_pts_difference = a.times.front() - *std::min_element(v.times.begin(), v.times.end());
  std::printf("%s: click - flash offsets (ms): %s\n%s: drift over %zu seconds %.1f ms, first PTS of the sound minus "
              "the pictures' %.1f ms; %llu pictures repeated, %llu of them a flash\n",
              c.ext, report.c_str(), c.ext, judged.size(), drift * 1000, first_pts_difference * 1000,
              static_cast<unsigned long long>(repeated), static_cast<unsigned long long>(repeated_flashes));
  RecordProperty("offsets_ms", report);
  RecordProperty("drift_ms", std::to_string(drift * 1000));
  RecordProperty("first_pts_difference_ms", std::to_string(first_pts_difference * 1000));
  EXPECT_LE(std::abs(drift), frame);
}

INSTANTIATE_TEST_SUITE_P(Containers, SoundSync, ::testing::Values(SyncCase{"0", "mp4"}, SyncCase{"1", "ts"}),
                         [](const ::testing::TestParamInfo<SyncCase>& i) { return std::string(i.param.ext); });

// The sound device stalls for 600 ms while a recording of the "flash"
// picture and the "click" sound runs: the sound of that time never comes.
// The log says so once, as the sound returns, with how long and how many
// sound frames were lost; the file's sound spans its pictures, with as many
// frames as its time holds less those, the gap kept as time: after it each
// click still lies within a frame of its flash. An overrun of the capture
// (a loaded host) loses sound too and says so: what it lost is allowed for,
// and a stall it fell on may go unsaid (the overrun's line tells of it).
TEST_P(SoundSync, AStalledDeviceLeavesAGapTheLogCounts) {
  const SyncCase& c = GetParam();
  constexpr int kStallMs = 600;
  boot({{"Recording.Format", c.format}, {"Video[0].Width", "320"}, {"Video[0].Height", "180"}},
       {{"source", "flash"}, {"sound_left", "click"}, {"sound_right", "click"}});
  const size_t from = run_->output().size();
  record_doing(8, 1, [&] { ASSERT_EQ("ok", run_->ctl("sound stall " + std::to_string(kStallMs))); });
  const std::string path = longest_recording();
  const uint64_t repeated = frames_repeated();
  shut_down();
  const std::string log = run_->output().substr(from);
  const size_t overruns = count("overrun!!!");
  const std::string said = "sound: no sound from the device for ";
  std::vector<std::pair<int, int>> gaps;  // (ms, frames) of each line
  for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) {
    int ms = 0, frames = 0;
    EXPECT_EQ(2, std::sscanf(log.c_str() + at + said.size(), "%d ms: %d sound frames lost", &ms, &frames))
        << log.substr(at, 80);
    gaps.emplace_back(ms, frames);
  }
  const int stall_frames = int(std::lround(kStallMs * 48.0 / 1024));
  if (overruns == 0)
    ASSERT_EQ(1u, gaps.size()) << log;
  ASSERT_LE(gaps.size(), 1u) << log;
  int lost = stall_frames;  // unsaid behind an overrun
  if (!gaps.empty()) {
    EXPECT_NEAR(kStallMs, gaps[0].first, 1000.0 * 1024 / 48000);
    EXPECT_NEAR(stall_frames, gaps[0].second, 1);
    lost = gaps[0].second;
  }
  // The sound's frames: its span's less the stall's (and an overrun's, a
  // period's read up to a buffer's).
  const Probe v = probe(path, "v:0"), a = probe(path, "a:0");
  ASSERT_GE(a.times.size(), 10u);
  ASSERT_FALSE(v.times.empty());
  const double frame_s = 1024 / 48000.0;
  const double span_frames = (a.times.back() - a.times.front()) / frame_s + 1;
  EXPECT_LE(std::abs(double(a.times.size()) + lost - span_frames), 1.0 + 24.0 * double(overruns))
      << a.times.size() << " frames for " << span_frames << ", " << lost << " lost";
  // The gap is in the file as time: the longest step between two frames.
  double longest = 0;
  for (size_t k = 1; k < a.times.size(); ++k)
    longest = std::max(longest, a.times[k] - a.times[k - 1]);
  if (overruns == 0)
    EXPECT_NEAR(frame_s * (1 + lost), longest, frame_s) << "the stall's gap in the file";
  // The sound spans the pictures.
  const auto [first_picture, last_picture] = std::minmax_element(v.times.begin(), v.times.end());
  EXPECT_LE(std::abs(a.times.front() - *first_picture), 1.0);
  EXPECT_LE(std::abs(a.times.back() - *last_picture), 1.0);
  // After the gap the sound keeps its time: every click within a frame of
  // its flash; the flash of the stall's second may have lost its click.
  const ClickPairs pairs = pair_clicks(flash_times(path), click_times(decode_sound(path, true)));
  ASSERT_GE(pairs.offsets.size(), 4u) << pairs.alone;
  if (overruns == 0)
    EXPECT_LE(pairs.unpaired, 3u) << "flashes without a click of their own: " << pairs.alone;
  uint64_t repeated_flashes = 0;
  for (double o : pairs.offsets) {
    if (o < -1.0 / 30 && repeated_flashes < repeated) {
      repeated_flashes++;
      continue;
    }
    EXPECT_LE(std::abs(o), 1.0 / 30) << "a click " << o * 1000 << " ms from its flash";
  }
}

// The pictures that the last rewrite of a recording's moov in the log named
// (the program logs each rewrite); 0 before the first.
unsigned pictures_named(const std::string& log) {
  const std::string key = "mp4_moov_reserve: moov in half ";
  const size_t at = log.rfind(key);
  const size_t with = at == std::string::npos ? at : log.find(" with ", at);
  return with == std::string::npos ? 0 : unsigned(std::strtoul(log.c_str() + with + 6, nullptr, 10));
}

// An MP4 recording of the "flash" picture and the "click" sound, the
// program killed once the moov on the card names four seconds of it: the
// file the card keeps plays its sound, each click within a frame of its
// flash (the sound at its own time against the pictures), and the sound
// ends within the last picture (at most a sound frame after it).
TEST_F(SoundProgram, ACutRecordingKeepsItsSoundInStep) {
  boot({{"Recording.Format", "0"}, {"Video[0].Width", "320"}, {"Video[0].Height", "180"}},
       {{"source", "flash"}, {"sound_left", "click"}, {"sound_right", "click"}});
  ASSERT_TRUE(run_->wait_for("/media/mmc bsize=")) << run_->output();
  const size_t from = run_->output().size();
  ASSERT_EQ("ok", run_->ctl("stream 13 1"));
  ASSERT_TRUE(eventually([&] { return pictures_named(run_->output().substr(from)) >= 120; }, 200000))
      << run_->output().substr(from);
  ASSERT_EQ(0, run_->signal(SIGKILL));
  run_->wait_exit();
  const std::string path = recording();
  const std::vector<double> flashes = flash_times(path);
  const std::vector<double> clicks = click_times(decode_sound(path, true));
  ASSERT_GE(flashes.size(), 3u);
  ASSERT_GE(clicks.size(), 3u);
  const double frame = 1.0 / 30;
  const ClickPairs pairs = pair_clicks(flashes, clicks);
  for (double o : pairs.offsets)
    EXPECT_LE(std::abs(o), frame) << "a click " << o * 1000 << " ms from its flash";
  EXPECT_GE(pairs.offsets.size(), 3u) << "flashes without a click of their own: " << pairs.alone;
  const Probe v = probe(path, "v:0"), a = probe(path, "a:0");
  ASSERT_FALSE(v.times.empty());
  ASSERT_FALSE(a.times.empty());
  const ToolResult d = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "stream=duration", "-of", "csv=p=0", path});
  const double last_picture = *std::max_element(v.times.begin(), v.times.end());
  const double pictures_end = std::atof(d.out.c_str()), sound_end = a.times.back() + 1024.0 / 48000;
  EXPECT_GT(sound_end, last_picture);
  EXPECT_LE(sound_end, pictures_end + 1024.0 / 48000);
}

}  // namespace
}  // namespace sound_test
