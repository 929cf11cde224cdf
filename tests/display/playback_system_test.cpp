// File playback end to end: the real readers, decoders and output (and the
// audio output) in-process on files of the recorder and of ffmpeg; and the
// whole program playing a file while it records.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/board.h"
#include "display/playback_control.h"
#include "platform/sim/board_settings.h"
#include "platform/sim/barcode.h"
#include "tests/display/playback_fixture.h"
#include "tests/support/card_files.h"
#include "tests/support/codec_test_util.h"
#include "tests/support/flash_settings.h"
#include "tests/support/host_file.h"
#include "tests/support/log_text.h"
#include "tests/support/program.h"
#include "tests/support/run_tool.h"
#include "tests/support/test_board.h"

using namespace playback_test;

namespace {

// ---- files to play ------------------------------------------------------------------

// n grey pictures of w x h with barcodes 0 .. n-1 and a moving pattern, as yuv420p.
std::string barcode_frames(TempDir& dir, int w, int h, int n) {
  std::vector<uint8_t> raw;
  const size_t luma = size_t(w) * h;
  for (int i = 0; i < n; i++) {
    const size_t at = raw.size();
    raw.resize(at + luma * 3 / 2, 128);
    uint8_t* y = raw.data() + at;
    for (int r = 0; r < h; r++)
      for (int c = 0; c < w; c++)
        y[size_t(r) * w + c] = uint8_t(40 + (c * 3 + r + i * 7) % 160);
    sim_barcode_write(y, w, h, w, uint32_t(i));
  }
  const std::string path = dir.file("frames_" + std::to_string(w) + "_" + std::to_string(n) + ".yuv");
  EXPECT_TRUE(write_file(path, raw));
  return path;
}

// An ffmpeg file from the barcode pictures (30 per second) and, when a sound
// codec is given, a 1 kHz tone.
std::string ffmpeg_file(TempDir& dir, const std::string& name, int w, int h, int n,
                        const std::vector<std::string>& video_args, const std::vector<std::string>& audio_args = {}) {
  const std::string frames = barcode_frames(dir, w, h, n);
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt",
                                   "yuv420p", "-s", std::to_string(w) + "x" + std::to_string(h), "-r", "30", "-i",
                                   frames};
  if (!audio_args.empty()) {
    const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000"};
    argv.insert(argv.end(), tone.begin(), tone.end());
  }
  const std::vector<std::string> v = {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "15"};
  argv.insert(argv.end(), v.begin(), v.end());
  argv.insert(argv.end(), video_args.begin(), video_args.end());
  argv.insert(argv.end(), audio_args.begin(), audio_args.end());
  if (!audio_args.empty())
    argv.insert(argv.end(), {"-shortest"});
  const std::string out = dir.file(name);
  argv.push_back(out);
  const ToolResult r = run_tool(argv);
  EXPECT_EQ(0, r.status) << r.err;
  return out;
}

// ffmpeg's decode of a file: checksums and barcodes of its pictures.
struct Reference {
  std::vector<uint64_t> hashes;
  std::vector<int> codes;
};

// With each_picture, every coded picture once (a constant-rate output
// repeats or drops pictures where a recording's times are uneven, as a
// loaded host's are), in the file's own time base (two pictures less than a
// frame apart must not meet in one output tick); ffmpeg's notes on two
// pictures at one output time, and its count of them, are then expected.
Reference ffmpeg_decode(TempDir& dir, const std::string& file, int w, int h, bool each_picture = false) {
  const std::string out = dir.file(std::filesystem::path(file).filename().string() + ".nv12");
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", file, "-map", "0:v:0"};
  if (each_picture)
    args.insert(args.end(), {"-fps_mode", "passthrough", "-enc_time_base", "-1"});
  args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "nv12", out});
  const ToolResult r = run_tool(args);
  EXPECT_EQ(0, r.status) << r.err;
  // ffmpeg folds a note that comes again at once into "Last message repeated
  // N times", which belongs to the note before it.
  std::string err;
  bool expected = false;  // the line before was one of the expected notes
  for (size_t at = 0, end; at < r.err.size(); at = end + 1) {
    end = r.err.find('\n', at);
    if (end == std::string::npos)
      end = r.err.size();
    const std::string line = r.err.substr(at, end - at);
    const bool repeat_of_it = expected && line.find("Last message repeated") != std::string::npos;
    expected = repeat_of_it || (each_picture && line.find("non monotonically increasing dts") != std::string::npos);
    if (!expected)
      err += line + "\n";
  }
  EXPECT_EQ("", err) << r.err;
  Reference ref{nv12_hashes(out, w, h), nv12_codes(out, w, h)};
  std::filesystem::remove(out);
  return ref;
}

// The recorded bytes of a recording so far: an MP4 file's from its mdat on
// (its moov reserve lies before it), a TS file's all.
uint64_t recorded_bytes(const std::string& path) {
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(path, ec);
  if (ec)
    return 0;
  if (path.size() < 4 || path.substr(path.size() - 4) != ".mp4")
    return size;
  FILE* f = fopen(path.c_str(), "rb");
  uint64_t pos = 0;
  uint8_t h[8];
  while (f && pos + 8 <= size && fseeko(f, off_t(pos), SEEK_SET) == 0 && fread(h, 1, 8, f) == 8) {
    const uint64_t box = uint64_t(h[0]) << 24 | h[1] << 16 | h[2] << 8 | h[3];
    if (std::memcmp(h + 4, "mdat", 4) == 0 || box < 8)
      break;
    pos += box;
  }
  if (f)
    fclose(f);
  return pos < size ? size - pos : 0;
}

// The test's own decode of each picture reads a file as it is: an MP4 of 12
// pictures at 30 a second in 90 kHz whose pictures 5 to 7 came 623 ticks
// after the one before (as a loaded host's capture stamps them) decodes
// without a word, every picture once and in order.
TEST(FfmpegDecode, EachPictureOfAFileWithPicturesLessThanAFrameApart) {
  TempDir dir;
  constexpr int kPictures = 12;
  const std::string es = ffmpeg_file(dir, "uneven.h264", 320, 180, kPictures, {"-bf", "0"});
  const std::string mp4 = dir.file("uneven.mp4");
  const ToolResult mux =
      run_tool({"ffmpeg", "-nostdin", "-v", "error", "-y", "-r", "30", "-i", es, "-c", "copy", "-bsf:v",
                "setts=ts=if(lt(N\\,5)\\,N*3000\\,if(lte(N\\,7)\\,12000+(N-4)*623\\,N*3000))",
                "-video_track_timescale", "90000", mp4});
  ASSERT_EQ(0, mux.status) << mux.err;
  const ToolResult dts = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "packet=dts", "-of", "csv=p=0", mp4});
  ASSERT_EQ("0\n3000\n6000\n9000\n12000\n12623\n13246\n13869\n24000\n27000\n30000\n33000\n", dts.out)
      << "the fixture is not what it stands for";
  const Reference r = ffmpeg_decode(dir, mp4, 320, 180, true);
  std::vector<int> expected;
  for (int k = 0; k < kPictures; k++)
    expected.push_back(k);
  EXPECT_EQ(expected, r.codes);
}

// A recording of the program: "Recording.Format" format (0 MP4, 1 TS) of a
// 720p30 input, some 150 KB long. The file's bytes.
std::vector<uint8_t> program_recording(int format) {
  TestBoard tb;
  EXPECT_TRUE(tb.ok());
  EXPECT_EQ(0, board_setting_set("test_controls", "1"));
  EXPECT_EQ(0, board_setting_set("format", "720p30"));
  EXPECT_EQ("", save_settings_to_flash({{"Recording.Format", std::to_string(format)}}));
  ProgramRun run(tb.root());
  EXPECT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  EXPECT_TRUE(run.wait_for("/media/mmc bsize=")) << run.output();
  // Recording starts once the capture runs (as the recorder's own tests do).
  EXPECT_TRUE(run.wait_for("main capture loop running")) << run.output();
  const size_t from = run.output().size();
  EXPECT_EQ("ok", run.ctl("stream 13 1"));
  EXPECT_TRUE(run.wait_for("record starting main loop", from)) << run.output();
  // Some 60 pictures (a loaded host may take longer to write them).
  eventually(
      [] {
        const auto files = card_dir_files("DCIM");
        return !files.empty() && recorded_bytes(card_file_path(files.back(), "DCIM")) >= 150000;
      },
      120000);
  EXPECT_EQ("ok", run.ctl("stream 13 0"));
  EXPECT_TRUE(run.wait_for("record files closed", from)) << run.output();
  run.signal(SIGTERM);
  run.wait_exit();
  const auto files = card_dir_files("DCIM");
  EXPECT_EQ(1u, files.size());
  return files.empty() ? std::vector<uint8_t>{} : host_file_bytes(card_file_path(files.back(), "DCIM"));
}

// The pictures in the order they were queued, a repeat of the same one (a
// second put at the same memory) counted once; and how many puts each had.
struct Shown {
  std::vector<uint64_t> hashes;
  std::vector<int> codes;
  std::vector<int> puts;
};

Shown shown_of(const std::vector<Queued>& q) {
  Shown s;
  for (size_t i = 0; i < q.size(); i++) {
    if (i > 0 && q[i].data == q[i - 1].data && q[i].hash == q[i - 1].hash) {
      s.puts.back()++;
      continue;
    }
    s.hashes.push_back(q[i].hash);
    s.codes.push_back(q[i].code);
    s.puts.push_back(1);
  }
  return s;
}

bool consecutive(const std::vector<int>& codes) {
  for (size_t i = 1; i < codes.size(); i++)
    if (codes[i] != ((codes[i - 1] + 1) & 0xFFFF))
      return false;
  return !codes.empty() && codes[0] >= 0;
}

class PlaybackExactness : public PlaybackSystem {
protected:
  // Plays the file to its end and compares every picture given to the
  // output with ffmpeg's decode; the 720p30 output runs at 60 Hz, so each
  // picture goes out twice, one put after the other. An ffmpeg file's
  // barcodes count up by one; a recording's are the file's own (a loaded
  // host may have lost or repeated some while recording).
  void expect_exact(TempDir& dir, const std::string& host_file, const std::string& logical, int w, int h,
                    bool counts_up) {
    // A recording's times are as even as the host that made it: every coded picture once.
    const Reference ref = ffmpeg_decode(dir, host_file, w, h, !counts_up);
    ASSERT_FALSE(ref.hashes.empty());
    clear_queued();
    play(put_file(logical, read_file(host_file)));
    // The limits only end a hung test: a thread-sanitizer build decodes a picture a second or so.
    ASSERT_TRUE(wait_pause({kPlaybackEndOfFile}, 600000)) << log_text();
    ASSERT_TRUE(eventually([&] { return !queued().empty() && queued().back().hash == ref.hashes.back(); }, 600000))
        << queued().size() << " puts for " << ref.hashes.size() << " pictures\n" << log_text();
    // Every picture, in order, each put once or twice in a row: twice but
    // where the output, late on a loaded host, took the next one instead.
    std::vector<uint64_t> got;
    std::vector<int> got_codes;
    size_t once = 0;
    const std::vector<Queued> puts = queued();
    for (size_t i = 0; i < puts.size();) {
      size_t n = 1;
      while (i + n < puts.size() && puts[i + n].hash == puts[i].hash && n < 2)
        n++;
      once += n == 1 ? 1 : 0;
      got.push_back(puts[i].hash);
      got_codes.push_back(puts[i].code);
      i += n;
    }
    EXPECT_EQ(ref.hashes, got);
    EXPECT_EQ(ref.codes, got_codes);
    if (once > 0)
      std::printf("%zu of %zu pictures put once (the output was late for the second)\n", once, ref.hashes.size());
    if (counts_up)
      EXPECT_TRUE(consecutive(ref.codes));
    EXPECT_TRUE(std::all_of(ref.codes.begin(), ref.codes.end(), [](int c) { return c >= 0; }));
    EXPECT_EQ(60000u, sim_display_status().rate);
    stop_playback();
  }
};

TEST_F(PlaybackExactness, RecordersMp4AndTs) {
  TempDir dir;
  const std::vector<uint8_t> mp4 = program_recording(0), ts = program_recording(1);
  ASSERT_FALSE(mp4.empty());
  ASSERT_FALSE(ts.empty());
  ASSERT_TRUE(write_file(dir.file("rec.mp4"), mp4));
  ASSERT_TRUE(write_file(dir.file("rec.ts"), ts));
  boot();
  for (const char* name : {"rec.mp4", "rec.ts"}) {
    SCOPED_TRACE(name);
    expect_exact(dir, dir.file(name), std::string("/media/mmc/DCIM/") + name, 1280, 720, false);
  }
}

TEST_F(PlaybackExactness, FfmpegFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    int pictures;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"three.ts", 3, {"-bf", "0", "-f", "mpegts"}},
      {"three.mp4", 3, {"-bf", "0"}},
      {"plain.mp4", 40, {"-bf", "0"}},
      {"bframes.mp4", 40, {"-bf", "2"}},
      {"faststart.mp4", 40, {"-bf", "2", "-movflags", "+faststart"}},
      {"slices.mp4", 40, {"-bf", "0", "-x264-params", "slices=4"}},
      // Interlaced frames, as the recorder makes of an input captured field by field.
      {"interlaced.mp4", 40, {"-bf", "0", "-x264-params", "interlaced=1:tff=1"}},
      {"ffmpeg.ts", 40, {"-bf", "2", "-f", "mpegts"}},
  };
  boot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = ffmpeg_file(dir, c.name, 1280, 720, c.pictures, c.args);
    expect_exact(dir, file, std::string("/media/mmc/DCIM/") + c.name, 1280, 720, true);
  }
}

// The default board's composite output takes only 720x480 and 720x576: a
// 1080p file is refused as a resolution it cannot show (the player says
// "Unsupported recorded video resolution"), and nothing goes to the digital
// output behind the user's back.
TEST_F(PlaybackSystem, A1080pFileOnTheDefaultBoardIsRefusedAsUnsupported) {
  PlaybackOptions o;
  o.hd_output = false;
  boot(o);
  TempDir dir;
  const std::string file = ffmpeg_file(dir, "hd.mp4", 1920, 1080, 6, {"-bf", "0"});
  play(put_file("/media/mmc/DCIM/hd.mp4", read_file(file)));
  ASSERT_TRUE(wait_pause({kPlaybackUnsupported})) << log_text();
  EXPECT_TRUE(queued().empty()) << "no picture was shown";
  EXPECT_EQ(0, sim_display_status().opens) << "no output was made for it";
  EXPECT_NE(std::string::npos, log_text().find("Composite output can't do 1920x1080@30\n")) << log_text();
  stop_playback();
}

// ---- sound ------------------------------------------------------------------------

// The samples of the first channel of a 16-bit WAV file from byte `from` of its data on.
std::vector<int16_t> wav_channel0(const std::string& path, size_t from, int* rate) {
  const std::vector<uint8_t> b = host_file_bytes(path);
  std::vector<int16_t> out;
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0)
    return out;
  const int channels = b[22] | b[23] << 8;
  *rate = int(b[24] | b[25] << 8 | b[26] << 16 | uint32_t(b[27]) << 24);
  size_t at = 12;
  while (at + 8 <= b.size() && std::memcmp(&b[at], "data", 4) != 0)
    at += 8 + (b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | size_t(b[at + 7]) << 24);
  at += 8;
  const size_t frame = size_t(channels) * 2;
  for (size_t i = at + from; channels > 0 && i + frame <= b.size(); i += frame)
    out.push_back(int16_t(b[i] | b[i + 1] << 8));
  return out;
}

size_t wav_data_bytes(const std::string& path) {
  const size_t n = host_file_bytes(path).size();
  return n > 44 ? n - 44 : 0;
}

// Seconds of a 1 kHz tone in the samples: runs of 10 ms blocks whose zero
// crossings give 1 kHz (within 5%) and whose peak is well above silence.
double tone_seconds(const std::vector<int16_t>& s, int rate) {
  const size_t block = size_t(rate) / 100;
  int blocks = 0;
  for (size_t at = 0; rate > 0 && at + block <= s.size(); at += block) {
    int crossings = 0, peak = 0;
    for (size_t i = at + 1; i < at + block; i++) {
      crossings += (s[i - 1] < 0) != (s[i] < 0);
      peak = std::max(peak, std::abs(int(s[i])));
    }
    const double hz = crossings / 2.0 * 100.0;
    if (peak > 1000 && std::abs(hz - 1000.0) <= 50.0)
      blocks++;
  }
  return blocks / 100.0;
}

class PlaybackSound : public PlaybackSystem {};

// With the line or microphone input selected the audio output plays the
// file's sound: the tone of an MP4 and of a TS with AAC, and of a TS with
// SMPTE 302M PCM, reaches the board's sound output.
TEST_F(PlaybackSound, TheToneReachesTheOutput) {
  TempDir dir;
  struct Case {
    const char* name;
    int input;
    std::vector<std::string> video, audio;
  };
  const std::vector<Case> cases = {
      {"aac.mp4", 0, {"-bf", "0"}, {"-c:a", "aac", "-ac", "1", "-ar", "48000"}},
      {"aac.ts", 1, {"-bf", "0", "-f", "mpegts"}, {"-c:a", "aac", "-ac", "1", "-ar", "48000"}},
      {"s302m.ts", 0, {"-bf", "0", "-f", "mpegts"}, {"-c:a", "s302m", "-strict", "-2", "-ac", "2", "-ar", "48000"}},
  };
  PlaybackOptions o;
  o.sound = true;
  o.audio_input = 0;
  boot(o);
  const std::string wav = board_->host("/sim/sound_out.wav");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic_ref<uint8_t>(params_->audio_input).store(uint8_t(c.input));
    const std::string file = ffmpeg_file(dir, c.name, 640, 480, 60, c.video, c.audio);
    const size_t before = wav_data_bytes(wav);
    play(put_file(std::string("/media/mmc/DCIM/") + c.name, read_file(file)));
    ASSERT_TRUE(wait_pause({kPlaybackEndOfFile})) << log_text();
    // Two seconds of sound in the file: at least one of them on the output.
    int rate = 0;
    ASSERT_TRUE(eventually([&] { return tone_seconds(wav_channel0(wav, before, &rate), rate) >= 1.0; }))
        << tone_seconds(wav_channel0(wav, before, &rate), rate) << " s of the tone\n" << log_text();
    stop_playback();
  }
}

// With the digital input selected the audio output is idle: the pictures
// still all go out, the sound is let go.
TEST_F(PlaybackSound, AnIdleAudioOutputDoesNotHoldTheVideo) {
  PlaybackOptions o;
  o.sound = true;
  o.audio_input = 2;
  boot(o);
  TempDir dir;
  const std::string file =
      ffmpeg_file(dir, "idle.mp4", 640, 480, 60, {"-bf", "0"}, {"-c:a", "aac", "-ac", "1", "-ar", "48000"});
  const Reference ref = ffmpeg_decode(dir, file, 640, 480);
  play(put_file("/media/mmc/DCIM/idle.mp4", read_file(file)));
  ASSERT_TRUE(wait_pause({kPlaybackEndOfFile})) << log_text();
  ASSERT_TRUE(eventually([&] { return shown_of(queued()).hashes.size() >= ref.hashes.size(); })) << log_text();
  EXPECT_EQ(ref.hashes, shown_of(queued()).hashes);
  stop_playback();
}

// ---- the whole program ----------------------------------------------------------------

// A playback started while the program records reads into buffers of its
// own: the recording goes on whole (it decodes without a word, its frame
// numbers step by one but where the program reports lost or repeated frames,
// across the files a loaded host may split it into).
// The user interface knows the recording as its own all along (the status
// word says so) and never finds the record stream out of step with it.
TEST(PlaybackProgram, PlayingWhileRecordingLeavesTheRecordingIntact) {
  TempDir dir;
  // 720x480: the default board's composite output shows it.
  const std::string clip = ffmpeg_file(dir, "clip.mp4", 720, 480, 150, {"-bf", "2", "-crf", "12"});
  TestBoard tb;
  ASSERT_TRUE(tb.ok());
  ASSERT_EQ(0, board_setting_set("test_controls", "1"));
  ASSERT_EQ(0, board_setting_set("format", "720p30"));
  ASSERT_EQ("", save_settings_to_flash({{"Recording.Format", "0"}}));
  // The file to play waits on the card.
  const std::string card_clip = card_file_path("clip.mp4", "MOVIES");
  std::filesystem::create_directories(std::filesystem::path(card_clip).parent_path());
  std::filesystem::copy_file(clip, card_clip);
  ProgramRun run(tb.root());
  ASSERT_TRUE(run.wait_for("main: rendezvous 13")) << run.output();
  ASSERT_TRUE(run.wait_for("/media/mmc bsize=")) << run.output();
  ASSERT_TRUE(run.wait_for("main capture loop running")) << run.output();
  const size_t from = run.output().size();
  ASSERT_EQ("ok", run.ctl("stream 13 1"));
  ASSERT_TRUE(run.wait_for("record starting main loop", from)) << run.output();
  // The recording has pictures on the card before the file starts.
  ASSERT_TRUE(eventually(
      [] {
        const auto files = card_dir_files("DCIM");
        return !files.empty() && recorded_bytes(card_file_path(files.back(), "DCIM")) >= 100000;
      },
      120000))
      << run.output();
  ASSERT_EQ("ok", run.ctl("playback /media/mmc/MOVIES/clip.mp4"));
  ASSERT_TRUE(run.wait_for("output_filename=/media/mmc/MOVIES/clip.mp4", from)) << run.output();
  ASSERT_TRUE(run.wait_for("decodeVideoThread started", from)) << run.output();
  ASSERT_TRUE(run.wait_for(" eof\n", from)) << run.output();  // the MP4 reader's end of file
  const std::string status_recording = run.ctl("status");
  ASSERT_EQ("ok", run.ctl("stream 3 0"));
  ASSERT_TRUE(run.wait_for("decodeMain: exit", from)) << run.output();
  ASSERT_EQ("ok", run.ctl("stream 13 0"));
  ASSERT_TRUE(run.wait_for("record files closed", from)) << run.output();
  const std::string status_stopped = run.ctl("status");
  // Bit 0: recording.
  EXPECT_EQ(1ul, std::strtoul(status_recording.substr(3).c_str(), nullptr, 16) & 1) << status_recording;
  EXPECT_EQ(0ul, std::strtoul(status_stopped.substr(3).c_str(), nullptr, 16) & 1) << status_stopped;
  const std::string losses = run.ctl("losses");
  run.signal(SIGTERM);
  run.wait_exit();
  const std::string out = run.output().substr(from);
  EXPECT_EQ(std::string::npos, out.find("decode failed")) << out;
  // The stream and the interface's state change one after the other from
  // the control's thread: a pass of the interface may fall in between once
  // at the start and once at the stop, never once a second all along.
  size_t out_of_sync = 0;
  for (size_t at = out.find("recording state out of sync"); at != std::string::npos;
       at = out.find("recording state out of sync", at + 1))
    ++out_of_sync;
  EXPECT_LE(out_of_sync, 2u) << out;
  // The file played through to its end: pictures decoded, none refused by the output.
  EXPECT_NE(std::string::npos, out.find(" fps\n")) << out;
  EXPECT_EQ(std::string::npos, out.find("display doesn't support")) << out;
  // A host too loaded to keep up may split the recording at a gap of its
  // pictures (the program says so): its files, one after the other, hold
  // the recording.
  const auto files = card_dir_files("DCIM");
  ASSERT_GE(files.size(), 1u);
  if (files.size() > 1)
    EXPECT_NE(std::string::npos, out.find("going on in a new file")) << out;
  Reference rec;
  for (const std::string& name : files) {
    const Reference part = ffmpeg_decode(dir, card_file_path(name, "DCIM"), 1280, 720, true);
    rec.codes.insert(rec.codes.end(), part.codes.begin(), part.codes.end());
  }
  ASSERT_GT(rec.codes.size(), 10u);
  // Lost frames as the program counts them: the capture's, the board's and
  // the encoder's, whether passed over late, of another size than the one
  // it encodes (while the capture builds its outputs anew), a field without
  // its pair, or a picture whose encode failed; and those lost between two
  // files.
  uint64_t lost = 0;
  for (const char* key : {"capture=", "board=", "encoder=", "size=", "fields=", "failed=", "split="}) {
    const size_t at = losses.find(key);
    if (at != std::string::npos)
      lost += std::strtoull(losses.c_str() + at + std::strlen(key), nullptr, 10);
  }
  // And what the encoder and the recording's reader logged as lost, as the recorder's own tests count.
  const std::string all = run.output();
  for (size_t at = all.find("overwritten while encoding"); at != std::string::npos;
       at = all.find("overwritten while encoding", at + 1))
    lost += 1;
  const std::string lost_text = " entries lost by the reader";
  for (size_t at = all.find(lost_text); at != std::string::npos; at = all.find(lost_text, at + 1)) {
    const size_t start = all.rfind(' ', at - 1);
    lost += std::strtoull(all.c_str() + start + 1, nullptr, 10);
  }
  // And the pictures the capture repeated when none came in time (the same number twice).
  const size_t rep_at = losses.find("repeat=");
  const uint64_t repeated = rep_at == std::string::npos ? 0 : std::strtoull(losses.c_str() + rep_at + 7, nullptr, 10);
  uint64_t gaps = 0, repeats = 0;
  std::string where;  // "at k: a -> b" of each step that is not +1, for the failure's message
  for (size_t i = 1; i < rec.codes.size(); i++) {
    ASSERT_GE(rec.codes[i], 0) << "no barcode at " << i;
    const int step = (rec.codes[i] - rec.codes[i - 1]) & 0xFFFF;
    ASSERT_LT(step, 0x8000) << "backwards at " << i;
    if (step == 0)
      repeats++;
    else
      gaps += uint64_t(step - 1);
    if (step != 1)
      where += "at " + std::to_string(i) + ": " + std::to_string(rec.codes[i - 1]) + " -> " +
               std::to_string(rec.codes[i]) + "; ";
  }
  // (a slot the board lost keeps its picture: the number after it is missing and the one before it is there twice)
  EXPECT_LE(gaps, lost) << losses << "\n" << where << "of " << rec.codes.size() << "\n" << all;
  EXPECT_LE(repeats, lost + repeated) << losses << "\n" << where << "of " << rec.codes.size() << "\n" << all;
  EXPECT_GE(rec.codes[0], 0);
}

}  // namespace
