// File playback in-process: the JPEG reader and the image decoder, and the
// H.264 decoder fed access units as a reader feeds them, on the simulated
// output. What the output is given is compared with ffmpeg's decode.
#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>

#include "app/board.h"
#include "core/codec_lock.h"
#include "core/compressed_buf.h"
#include "core/soc.h"
#include "core/stream.h"
#include "display/display_env.h"
#include "display/display_wakeup.h"
#include "display/output_env.h"
#include "display/playback.h"
#include "display/playback_control.h"
#include "platform/clock.h"
#include "platform/sim/barcode.h"
#include "tests/display/playback_fixture.h"
#include "tests/support/codec_test_util.h"
#include "tests/support/elementary.h"
#include "tests/support/host_file.h"
#include "tests/support/log_text.h"
#include "tests/support/run_tool.h"

using namespace playback_test;

namespace {

// Chroma of the test pictures: the left half and the right half.
constexpr int kCbLeft = 90, kCrLeft = 200, kCbRight = 200, kCrRight = 90;

// A planar picture (full-range JPEG samples) with a barcode, a soft luma
// gradient and two colour halves; noise instead of the gradient makes it
// expensive to code.
std::vector<uint8_t> planar_picture(int w, int h, int code, bool chroma420, bool noise) {
  const int cw = w / 2, ch = chroma420 ? h / 2 : h;
  std::vector<uint8_t> out(size_t(w) * h + 2 * size_t(cw) * ch);
  std::mt19937 rng(uint32_t(code) + 1);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      out[size_t(y) * w + x] = noise ? uint8_t(rng()) : uint8_t(60 + (x + y) % 120);
  sim_barcode_write(out.data(), w, h, w, uint32_t(code));
  uint8_t* cb = out.data() + size_t(w) * h;
  uint8_t* cr = cb + size_t(cw) * ch;
  for (int y = 0; y < ch; y++)
    for (int x = 0; x < cw; x++) {
      cb[size_t(y) * cw + x] = uint8_t(x < cw / 2 ? kCbLeft : kCbRight);
      cr[size_t(y) * cw + x] = uint8_t(x < cw / 2 ? kCrLeft : kCrRight);
    }
  return out;
}

// JPEG pictures made by ffmpeg (JFIF files: each begins with its APP0
// segment), all by one ffmpeg run: one input and one output per picture.
struct JpegSpec {
  int w, h, code;
  bool chroma420;
  bool noise = false;
};
std::vector<std::vector<uint8_t>> make_jpegs(TempDir& dir, const std::vector<JpegSpec>& specs) {
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-y"};
  for (const JpegSpec& s : specs) {
    const std::string raw = dir.file("p" + std::to_string(s.code) + ".yuv");
    EXPECT_TRUE(write_file(raw, planar_picture(s.w, s.h, s.code, s.chroma420, s.noise)));
    args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", s.chroma420 ? "yuvj420p" : "yuvj422p", "-s",
                             std::to_string(s.w) + "x" + std::to_string(s.h), "-i", raw});
  }
  for (size_t i = 0; i < specs.size(); i++)
    args.insert(args.end(), {"-map", std::to_string(i) + ":v", "-frames:v", "1", "-q:v", specs[i].noise ? "1" : "3",
                             "-bitexact", "-vf", "setsar=1", dir.file("p" + std::to_string(specs[i].code) + ".jpg")});
  const ToolResult r = run_tool(args);
  EXPECT_EQ(0, r.status) << r.err;
  std::vector<std::vector<uint8_t>> out;
  for (const JpegSpec& s : specs)
    out.push_back(read_file(dir.file("p" + std::to_string(s.code) + ".jpg")));
  return out;
}

std::vector<uint8_t> make_jpeg(TempDir& dir, int w, int h, int code, bool chroma420, bool noise = false) {
  return make_jpegs(dir, {{w, h, code, chroma420, noise}}).front();
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The barcodes in the order they were queued, a repeat of the same picture counted once.
std::vector<int> distinct_codes(const std::vector<Queued>& q) {
  std::vector<int> out;
  for (size_t i = 0; i < q.size(); i++)
    if (i == 0 || q[i].data != q[i - 1].data || q[i].hash != q[i - 1].hash)
      out.push_back(q[i].code);
  return out;
}

bool near(int a, int b, int tol = 8) { return std::abs(a - b) <= tol; }

class JpegPlayback : public PlaybackSystem {};

TEST_F(JpegPlayback, TwoConcatenatedPicturesGiveTwoFrames) {
  boot();
  TempDir dir;
  const auto pictures = make_jpegs(dir, {{1280, 720, 11, false}, {1280, 720, 12, false}});
  const auto &a = pictures[0], &b = pictures[1];
  ASSERT_TRUE(a.size() > 4 && a[0] == 0xFF && a[1] == 0xD8 && a[2] == 0xFF && a[3] == 0xE0);
  play(put_file("/media/mmc/DCIM/two.jpg", concat({a, b})));
  ASSERT_TRUE(wait_pause({kPlaybackEndOfFile})) << log_text();
  ASSERT_TRUE(eventually([&] { return distinct_codes(queued()).size() >= 2; })) << log_text();
  EXPECT_EQ((std::vector<int>{11, 12}), distinct_codes(queued()));
  const std::string log = log_text();
  EXPECT_NE(std::string::npos, log.find("jpeg frame 0 " + std::to_string(a.size()) + " bytes")) << log;
  EXPECT_NE(std::string::npos, log.find("jpeg frame 1 " + std::to_string(b.size()) + " bytes eof")) << log;
  // Three buffers start the output: the last picture stays on screen.
  ASSERT_TRUE(eventually([] { return sim_display_status().streaming; })) << log_text();
  ASSERT_TRUE(eventually([] {
    const SimScreen s = sim_display_screen();
    std::vector<uint8_t> luma(size_t(s.width) * s.height);
    for (size_t i = 0; i < luma.size(); i++)
      luma[i] = uint8_t((s.rgb[i * 3] * 77 + s.rgb[i * 3 + 1] * 150 + s.rgb[i * 3 + 2] * 29) >> 8);
    return s.width && sim_barcode_read(luma.data(), s.width, s.height, s.width).value == 12;
  })) << log_text();
  stop_playback();
}

TEST_F(JpegPlayback, OnePictureShowsAndStampsTheLastPictureTime) {
  boot();
  TempDir dir;
  const uint32_t before = timestamp_now();
  play(put_file("/usr/html/images/splash.jpg", make_jpeg(dir, 1280, 720, 21, true)));
  ASSERT_TRUE(wait_pause({kPlaybackEndOfFile})) << log_text();
  // The splash screen counts its time from this stamp: never 0 once a picture went out.
  const uint32_t stamped = playback_last_picture_ts();
  EXPECT_NE(0u, stamped);
  EXPECT_LE(int32_t(stamped - before), int32_t(timestamp_now() - before));
  EXPECT_GE(int32_t(stamped - before), 0);
  // Queued again until the output streams, so it is on screen.
  ASSERT_TRUE(eventually([] { return sim_display_status().streaming; })) << log_text();
  const auto q = queued();
  ASSERT_GE(q.size(), 3u);
  for (const Queued& p : q)
    EXPECT_EQ(21, p.code);
  stop_playback();
}

// The output's format follows the picture's chroma.
TEST_F(JpegPlayback, ChromaLayoutPicksTheOutputFormat) {
  boot();
  TempDir dir;
  struct Case {
    bool chroma420;
    uint32_t pixfmt;
    const char* name;
  };
  for (const Case& c : {Case{false, V4L2_PIX_FMT_UYVY, "4:2:2 on UYVY"}, Case{true, V4L2_PIX_FMT_NV12, "4:2:0 on NV12"}}) {
    SCOPED_TRACE(c.name);
    clear_queued();
    playback_control().pause.store(0);
    play(put_file("/media/mmc/DCIM/c.jpg", make_jpeg(dir, 1280, 720, 31, c.chroma420)));
    ASSERT_TRUE(wait_queued(1)) << log_text();
    const Queued q = queued()[0];
    EXPECT_EQ(c.pixfmt, q.pixfmt);
    EXPECT_EQ(1280, q.width);
    EXPECT_EQ(720, q.height);
    EXPECT_EQ(31, q.code);
    EXPECT_TRUE(near(q.cb[0], kCbLeft) && near(q.cr[0], kCrLeft)) << q.cb[0] << " " << q.cr[0];
    EXPECT_TRUE(near(q.cb[1], kCbRight) && near(q.cr[1], kCrRight)) << q.cb[1] << " " << q.cr[1];
    ASSERT_TRUE(wait_pause({kPlaybackEndOfFile})) << log_text();
    stop_playback();
  }
}

// Pictures of changing sizes and chroma: the output is made again for each;
// what the previous output held never comes back from it, so its buffers
// are free again (more changes than the decoder's table has buffers).
TEST_F(JpegPlayback, PicturesOfChangingSizeAndChroma) {
  boot();
  TempDir dir;
  std::vector<uint8_t> file;
  std::vector<int> want;
  std::vector<JpegSpec> specs;
  for (int i = 0; i < 20; i++) {
    const bool big = i % 2 == 0;
    specs.push_back({big ? 1920 : 1280, big ? 1080 : 720, 70 + i, i % 4 < 2});
    want.push_back(70 + i);
  }
  for (const std::vector<uint8_t>& p : make_jpegs(dir, specs))
    file.insert(file.end(), p.begin(), p.end());
  play(put_file("/media/mmc/DCIM/sizes.jpg", file));
  ASSERT_TRUE(wait_pause({kPlaybackEndOfFile})) << log_text();
  ASSERT_TRUE(eventually([&] { return distinct_codes(queued()).size() >= want.size(); })) << log_text();
  const auto q = queued();
  EXPECT_EQ(want, distinct_codes(q));
  for (const Queued& p : q) {
    const int i = p.code - 70;
    EXPECT_EQ(i % 2 == 0 ? 1920 : 1280, p.width) << i;
    EXPECT_EQ(i % 4 < 2 ? V4L2_PIX_FMT_NV12 : V4L2_PIX_FMT_UYVY, p.pixfmt) << i;
  }
  stop_playback();
}

TEST_F(JpegPlayback, APictureLargerThanItsBufferIsRefused) {
  boot();
  TempDir dir;
  const auto pictures = make_jpegs(dir, {{1920, 1080, 41, false, true}, {1280, 720, 42, false}});
  const auto &big = pictures[0], &small = pictures[1];
  ASSERT_GT(big.size(), size_t(1) << 20);
  // Passed over: the picture behind it plays.
  play(put_file("/media/mmc/DCIM/big_small.jpg", concat({big, small})));
  ASSERT_TRUE(wait_pause({kPlaybackEndOfFile})) << log_text();
  ASSERT_TRUE(wait_queued(1)) << log_text();
  EXPECT_EQ(std::vector<int>{42}, distinct_codes(queued()));
  EXPECT_NE(std::string::npos, log_text().find("jpeg frame larger than")) << log_text();
  stop_playback();
  // Alone: nothing to show, a failure.
  clear_queued();
  play(put_file("/media/mmc/DCIM/big.jpg", big));
  ASSERT_TRUE(wait_pause({kPlaybackStopped})) << log_text();
  stop_playback();
  EXPECT_TRUE(queued().empty());
}

TEST_F(JpegPlayback, CorruptFilesDoNotEndTheProcess) {
  boot();
  TempDir dir;
  const auto good = make_jpeg(dir, 1280, 720, 51, true);
  std::vector<uint8_t> noise(300000);
  std::mt19937 rng(7);
  for (uint8_t& b : noise)
    b = uint8_t(rng());
  std::vector<uint8_t> cut(good.begin(), good.begin() + ptrdiff_t(good.size() / 2));
  std::vector<uint8_t> scrambled = good;
  for (size_t i = 700; i < scrambled.size() - 2; i += 97)
    scrambled[i] = uint8_t(rng());
  std::vector<uint8_t> header_only(good.begin(), good.begin() + 20);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"noise", noise},
      {"cut in half", cut},
      {"scrambled", scrambled},
      {"header only", header_only},
      {"noise then a picture", concat({noise, good})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    play(put_file("/media/mmc/DCIM/bad.jpg", bytes));
    ASSERT_TRUE(wait_pause({kPlaybackEndOfFile, kPlaybackStopped})) << log_text();
    stop_playback();
  }
  // Still playing files.
  clear_queued();
  play(put_file("/media/mmc/DCIM/good.jpg", good));
  ASSERT_TRUE(wait_queued(1)) << log_text();
  EXPECT_EQ(51, queued()[0].code);
  stop_playback();
}

// A file none of whose pictures decodes ends as a failure (pause 3, which the
// snapshot viewer tells as "File not viewable"), never as an end of file
// with a black screen: its headers alone, a size past any the decoder takes
// (a fatal error), or no size at all. An undecodable picture in front of a
// good one leaves the good one shown and the end an end.
TEST_F(JpegPlayback, AFileWithNoPictureThatDecodesIsAFailure) {
  boot();
  TempDir dir;
  const auto good = make_jpeg(dir, 1280, 720, 71, true);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
      {"headers alone", jpeg_cut_before_scan(good)},
      {"65500x65500", jpeg_declaring_size(good, 65500, 65500)},
      {"0x0", jpeg_declaring_size(good, 0, 0)},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(bytes.empty());
    clear_queued();
    const size_t from = log_text().size();
    play(put_file("/media/mmc/DCIM/bad.jpg", bytes));
    EXPECT_TRUE(wait_pause({kPlaybackStopped})) << log_text().substr(from);
    EXPECT_NE(std::string::npos, log_text().find("IMGDEC1_process failed", from)) << log_text().substr(from);
    stop_playback();
    EXPECT_TRUE(queued().empty());
  }
  clear_queued();
  play(put_file("/media/mmc/DCIM/mixed.jpg", concat({jpeg_cut_before_scan(good), good})));
  ASSERT_TRUE(wait_queued(1)) << log_text();
  EXPECT_EQ(71, queued()[0].code);
  EXPECT_TRUE(wait_pause({kPlaybackEndOfFile})) << log_text();
  stop_playback();
}

// The snapshot viewer's arrows: one file's reader ends and the next one's
// begins at once. When the decoder sees the first playback end (display out
// of Stream mode, no reader) just before the next begins, its end must not
// hold the display for the next file: the next picture shows, and the next
// playback ends as an end of file, not as a failure. The DMA lock, held here,
// keeps the decoder in its end (it takes the codec lock, then waits for the
// DMA lock) until the next reader runs.
TEST_F(JpegPlayback, TheNextFileShowsWhenItsReaderBeginsAsTheDecoderEnds) {
  boot();
  TempDir dir;
  const auto pictures = make_jpegs(dir, {{1280, 720, 81, true}, {1280, 720, 82, true}});
  play(put_file("/media/mmc/DCIM/first.jpg", pictures[0]));
  ASSERT_TRUE(wait_pause({kPlaybackEndOfFile})) << log_text();
  // Streaming: the decoder has queued the picture again and waits for more.
  ASSERT_TRUE(eventually([] { return sim_display_status().streaming; })) << log_text();
  {
    std::lock_guard<std::mutex> dma(Framecopy_dmaLock());
    stream_set_state_by_id(OUTPUT_STREAM, 0);
    ASSERT_TRUE(eventually([] {
      return playback_control().playing.load() == 0 && board_envs.displayEnv.mode.load() != kDisplayStream;
    })) << log_text();
    ASSERT_TRUE(eventually([] {
      if (!codec_lock().try_lock())
        return true;
      codec_lock().unlock();
      return false;
    })) << "the decoder ends\n" << log_text();
    clear_queued();
    play(put_file("/media/mmc/DCIM/second.jpg", pictures[1]));
    ASSERT_TRUE(eventually([] {
      return playback_control().playing.load() == 1 && board_envs.displayEnv.mode.load() == kDisplayStream;
    })) << log_text();
  }
  ASSERT_TRUE(wait_queued(1)) << log_text();
  EXPECT_EQ(82, queued()[0].code);
  EXPECT_TRUE(wait_pause({kPlaybackEndOfFile, kPlaybackStopped})) << log_text();
  EXPECT_EQ(kPlaybackEndOfFile, playback_control().pause.load()) << log_text();
  stop_playback();
}

// ---- H.264: the decoder fed as a reader feeds it ---------------------------------------

// A clip made by ffmpeg from pictures with barcodes 0 .. n-1.
struct Clip {
  std::vector<std::vector<uint8_t>> units;  // access units
  std::vector<uint64_t> hashes;             // ffmpeg's decode, NV12, in display order
  std::vector<int> codes;
};

Clip make_clip(TempDir& dir, int w, int h, int n, int bframes, const std::string& name) {
  Clip c;
  std::vector<uint8_t> raw;
  for (int i = 0; i < n; i++) {
    const auto p = planar_picture(w, h, i, true, false);
    raw.insert(raw.end(), p.begin(), p.end());
  }
  const std::string yuv = dir.file(name + ".yuv"), es = dir.file(name + ".h264"), out = dir.file(name + ".nv12");
  EXPECT_TRUE(write_file(yuv, raw));
  ToolResult r = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",
                           std::to_string(w) + "x" + std::to_string(h), "-r", "30", "-i", yuv, "-c:v", "libx264",
                           "-preset", "ultrafast", "-bf", std::to_string(bframes), "-g", "12", "-f", "h264", es});
  EXPECT_EQ(0, r.status) << r.err;
  r = run_tool({"ffmpeg", "-v", "error", "-y", "-i", es, "-f", "rawvideo", "-pix_fmt", "nv12", out});
  EXPECT_EQ(0, r.status) << r.err;
  c.units = split_access_units(read_file(es), true);
  c.hashes = nv12_hashes(out, w, h);
  c.codes = nv12_codes(out, w, h);
  return c;
}

class VideoDecoding : public PlaybackSystem {
protected:
  // What a reader does: Stream mode, the units through the display's FIFOs, end of file.
  void feed(const Clip& c, bool end_of_file = true) {
    OutputEnv& out = board_envs.outputEnv;
    out.streamMode.store(StreamMode_H264_AAC_MP4);
    playback_control().pause.store(0);
    playback_control().playing.store(1);
    board_envs.displayEnv.mode.store(kDisplayStream);
    displayWakeup();
    for (const auto& au : c.units) {
      CompressedBufDesc* d = nullptr;
      ASSERT_TRUE(eventually([&] { return playback_take_video(&out, 250, &d) == PlaybackTake::kGot; }))
          << log_text();
      ASSERT_LE(au.size(), size_t(Buffer_getSize(d->buf)));
      std::memcpy(Buffer_getUserPtr(d->buf), au.data(), au.size());
      Buffer_setNumBytesUsed(d->buf, int32_t(au.size()));
      d->flags = access_unit_is_key(au) ? kCompressedKeyFrame : 0;
      playback_queue_video(&out, d);
    }
    if (end_of_file)
      playback_control().pause.store(kPlaybackEndOfFile);
  }
  void end_feed() {
    const int exits = text_count(log_text(), "decodeMain: exit");
    playback_control().playing.store(0);
    board_envs.displayEnv.mode.store(kDisplayIdle);
    displayWakeup();
    EXPECT_TRUE(eventually([&] { return text_count(log_text(), "decodeMain: exit") > exits; })) << log_text();
  }
};

// Each picture the output is given is ffmpeg's, in order; with B-frames the
// pictures held back for reordering come out at the end of the file.
TEST_F(VideoDecoding, EveryPictureEqualsFfmpegsDecode) {
  boot();
  TempDir dir;
  for (int bframes : {0, 2}) {
    SCOPED_TRACE("bframes " + std::to_string(bframes));
    const Clip c = make_clip(dir, 1280, 720, 24, bframes, "b" + std::to_string(bframes));
    ASSERT_EQ(24u, c.hashes.size());
    clear_queued();
    feed(c);
    ASSERT_TRUE(eventually([&] { return distinct_codes(queued()).size() >= c.hashes.size(); })) << log_text();
    const auto q = queued();
    std::vector<uint64_t> got;
    for (size_t i = 0; i < q.size(); i++)
      if (i == 0 || q[i].data != q[i - 1].data || q[i].hash != q[i - 1].hash)
        got.push_back(q[i].hash);
    EXPECT_EQ(c.hashes, got);
    std::vector<int> want_codes(24);
    for (int i = 0; i < 24; i++)
      want_codes[size_t(i)] = i;
    EXPECT_EQ(want_codes, distinct_codes(q));
    EXPECT_EQ(want_codes, c.codes);
    end_feed();
  }
}

// On an output at twice the video's rate every picture is queued twice (the
// second time through another buffer, at the same memory); at the video's
// rate once. The 1080p monitor takes 720p at 60 Hz and 1080p at 30 Hz.
TEST_F(VideoDecoding, PicturesAreDoubledAtTwiceTheRate) {
  boot();
  TempDir dir;
  struct Case {
    int w, h;
    uint32_t rate;  // the output's, millihertz
    int puts;
  };
  for (const Case& c : {Case{1280, 720, 60000, 2}, Case{1920, 1080, 30000, 1}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const Clip clip = make_clip(dir, c.w, c.h, 8, 0, "d" + std::to_string(c.w));
    clear_queued();
    feed(clip);
    ASSERT_TRUE(eventually([&] { return distinct_codes(queued()).size() >= 8; })) << log_text();
    // The last picture's second put may still be under way.
    eventually([&] { return queued().size() >= size_t(8 * c.puts); }, 10000);
    EXPECT_EQ(c.rate, sim_display_status().rate);
    const auto q = queued();
    std::vector<int> puts;
    for (size_t i = 0; i < q.size(); i++) {
      if (i > 0 && q[i].data == q[i - 1].data && q[i].hash == q[i - 1].hash)
        puts.back()++;
      else
        puts.push_back(1);
    }
    EXPECT_EQ(std::vector<int>(8, c.puts), puts);
    end_feed();
  }
}

// A stream that begins inside a group of pictures shows nothing before its
// first key picture; a unit the decoder refuses does not end the playback.
TEST_F(VideoDecoding, MissingKeyFramesAndBadUnits) {
  boot();
  TempDir dir;
  const Clip clip = make_clip(dir, 1280, 720, 24, 0, "k");  // key pictures at 0 and 12
  std::vector<uint8_t> junk(5000);
  std::mt19937 rng(3);
  for (uint8_t& b : junk)
    b = uint8_t(rng());
  struct Case {
    const char* name;
    Clip feed;
    std::vector<int> codes;
  };
  const std::vector<uint8_t> bad_slice = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF};
  Clip late, damaged;
  for (size_t i = 0; i < clip.units.size(); i++) {
    if (i >= 5)
      late.units.push_back(clip.units[i]);
    // More refused units than the decoder has output buffers: each one's buffer comes back.
    for (int k = 0; i == 6 && k < 24; k++) {
      junk[4] = uint8_t(k);
      damaged.units.push_back(junk);
    }
    if (i == 12)
      damaged.units.push_back(bad_slice);
    damaged.units.push_back(clip.units[i]);
  }
  std::vector<int> from12, all;
  for (int i = 0; i < 24; i++) {
    all.push_back(i);
    if (i >= 12)
      from12.push_back(i);
  }
  for (const Case& c : {Case{"starts inside a group", late, from12}, Case{"refused units", damaged, all}}) {
    SCOPED_TRACE(c.name);
    clear_queued();
    const std::string before = log_text();
    feed(c.feed);
    ASSERT_TRUE(eventually([&] { return !distinct_codes(queued()).empty() && distinct_codes(queued()).back() == 23; }))
        << log_text();
    // Every picture shown is a whole one of the file (a damaged unit may still give a picture of its own).
    std::vector<int> shown;
    for (int code : distinct_codes(queued()))
      if (std::find(c.codes.begin(), c.codes.end(), code) != c.codes.end())
        shown.push_back(code);
    EXPECT_EQ(c.codes.back(), shown.back());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    if (std::string(c.name) == "starts inside a group") {
      EXPECT_EQ(c.codes, distinct_codes(queued()));
      EXPECT_EQ(7, text_count(log_text().substr(before.size()), "decode missing keyframe"));
    } else {
      EXPECT_GE(text_count(log_text().substr(before.size()), "decode failed"), 1) << log_text().substr(before.size());
      EXPECT_GE(shown.size(), 12u);
    }
    end_feed();
  }
}

// A picture that neither the composite output nor the panel on the digital
// output (1280x800 alone) can show: pause 4, decoding ends.
TEST_F(VideoDecoding, A1080pPictureThatNoOutputShowsGivesPause4) {
  PlaybackOptions o;
  o.hd_output = false;
  o.encoder = "hdmitx";
  o.monitor = "lgphilips_lp154wx4-tla9";
  boot(o);
  TempDir dir;
  const Clip c = make_clip(dir, 1920, 1080, 4, 0, "p4");
  feed(c, false);
  ASSERT_TRUE(wait_pause({kPlaybackUnsupported})) << log_text();
  EXPECT_NE(std::string::npos, log_text().find("display doesn't support video resolution 1920x1080p30")) << log_text();
  EXPECT_TRUE(queued().empty());
  end_feed();
}

}  // namespace

namespace {

// ---- the file reader thread -------------------------------------------------------------

class PlaybackFile : public PlaybackSystem {};

// Each failure before a reader runs: a log line, pause 3, loading cleared and
// OUTPUT_STREAM stopped; the display never leaves its mode.
TEST_F(PlaybackFile, FilesThatCannotBePlayed) {
  boot();
  put_file("/media/mmc/DCIM/empty.mp4", {});
  put_file("/media/mmc/DCIM/notes.txt", {'h', 'i'});
  struct Case {
    const char* file;
    const char* message;
  };
  for (const Case& c : {Case{"", "output filename is empty"},
                        Case{"/media/mmc/DCIM/empty.mp4", "zero-length file can't be played: /media/mmc/DCIM/empty.mp4"},
                        Case{"/media/mmc/DCIM/none.mp4", "input file could not be opened: /media/mmc/DCIM/none.mp4"},
                        Case{"/media/mmc/DCIM/notes.txt", "cannot determine file format"}}) {
    SCOPED_TRACE(c.file);
    const size_t from = log_text().size();
    playback_control().loading.store(1);
    play(c.file);
    ASSERT_TRUE(wait_pause({kPlaybackStopped})) << log_text();
    EXPECT_TRUE(eventually([] { return stream_get_state_by_id(OUTPUT_STREAM) == 0; }));
    EXPECT_EQ(0u, playback_control().loading.load());
    EXPECT_NE(std::string::npos, log_text().find(c.message, from)) << log_text().substr(from);
    EXPECT_EQ(std::string::npos, log_text().find("output_filename=", from));
    EXPECT_NE(kDisplayStream, board_envs.displayEnv.mode.load());
  }
}

// The suffix picks the reader whatever its case; the display's mode, scaling
// and colour space and the sound's passthrough come back after the file.
TEST_F(PlaybackFile, UpperCaseSuffixAndWhatComesBack) {
  boot();
  TempDir dir;
  board_envs.displayEnv.mode.store(kDisplayColorbars);
  board_envs.displayEnv.scaleFlags.store(4);
  board_envs.displayEnv.colorSpace.store(2);
  displayWakeup();
  std::atomic_ref<uint8_t>(params_->dvr_audio_passthru).store(1);
  board_envs.playbackEnv.passthru.store(1);
  play(put_file("/media/mmc/DCIM/PICTURE.JPG", make_jpeg(dir, 1280, 720, 61, true)));
  ASSERT_TRUE(wait_pause({kPlaybackEndOfFile})) << log_text();
  EXPECT_EQ(kDisplayStream, board_envs.displayEnv.mode.load());
  EXPECT_EQ(0, board_envs.displayEnv.scaleFlags.load());
  EXPECT_EQ(0, board_envs.playbackEnv.passthru.load());
  // (The colour bars were queued before it.)
  EXPECT_TRUE(eventually([&] {
    const auto q = queued();
    return std::any_of(q.begin(), q.end(), [](const Queued& p) { return p.code == 61; });
  })) << log_text();
  stop_playback();
  EXPECT_EQ(kDisplayColorbars, board_envs.displayEnv.mode.load());
  EXPECT_EQ(4, board_envs.displayEnv.scaleFlags.load());
  EXPECT_EQ(2, board_envs.displayEnv.colorSpace.load());
  EXPECT_EQ(1, board_envs.playbackEnv.passthru.load());
}

}  // namespace
