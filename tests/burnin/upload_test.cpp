// Overlay uploads: the blob kinds and control requests, the clock, the
// direct decode into the DMA image with its row writers, the RLEA image path,
// a hide during a decode, renders while a decode is held, and the shutdown
// with uploads still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/burnin.h"
#include "capture/image_decode.h"
#include "capture/osd_font.h"
#include "capture/overlay_decode.h"
#include "capture/test_access.h"
#include "core/worker.h"
#include "platform/clock.h"
#include "platform/sim/clock_sim.h"
#include "tests/burnin/burnin_fixture.h"
#include "tests/burnin/image_fixtures.h"
#include "tests/support/log_text.h"

namespace {

std::vector<uint8_t> le_blob(const char* magic, std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> b(magic, magic + 4);
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i)
      b.push_back(uint8_t(w >> (8 * i)));
  return b;
}

std::vector<uint8_t> text_blob(uint16_t attr, const std::string& msg) {
  std::vector<uint8_t> b = {'T', 'E', 'X', 'T', uint8_t(attr), uint8_t(attr >> 8)};
  for (char c : msg)
    b.push_back(uint8_t(c));
  return b;
}

using UploadTest = BurninFixture;

TEST_F(UploadTest, RunLengthBlobs) {
  struct Case {
    const char* what;
    std::vector<uint8_t> blob;
    int state, width, height;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"RLE", rle_blob(false, 3, 2, {0x83, 0x93}), 1, 3, 2, {0x83, 0x93}},
      {"RLEA", rle_blob(true, 300, 1, {0xF0, 0xFF, 0xF0, 13}), 2, 300, 1, {0xF0, 0xFF, 0xF0, 13}},
      {"RLE of 0 x 0, no runs: an empty, valid slot", rle_blob(false, 0, 0, {}), 1, 0, 0, {}},
  };
  for (const Case& c : cases) {
    upload(0, 7, c.blob, -5, 9, 0x105);
    const OsdSlot s = osd_slot_copy(0, 7);
    EXPECT_EQ(c.state, s.state) << c.what;
    EXPECT_EQ(c.width, s.width) << c.what;
    EXPECT_EQ(c.height, s.height) << c.what;
    EXPECT_EQ(-5, s.x);
    EXPECT_EQ(9, s.y);
    EXPECT_EQ(0x105u, s.alpha);
    EXPECT_EQ(c.data, std::vector<uint8_t>(s.data, s.data + s.length)) << c.what;
  }
  // Nine bytes of "RLE " are dropped: the slot keeps what it had.
  std::vector<uint8_t> short_blob = rle_blob(false, 1, 1, {});
  short_blob.pop_back();
  upload(0, 7, short_blob);
  EXPECT_EQ(1, osd_slot_copy(0, 7).state);
  // Channels above 1 are refused; channel 1 has slots of its own.
  upload(2, 7, rle_blob(true, 1, 1, {0xF1}));
  EXPECT_EQ(0, osd_slot_copy(2, 7).state);
  upload(1, 7, rle_blob(true, 1, 1, {0xF1}));
  EXPECT_EQ(2, osd_slot_copy(1, 7).state);
}

TEST_F(UploadTest, ControlRequests) {
  upload(0, 3, rle_blob(true, 4, 1, {0xF4}), 10, 20, 6);
  struct Step {
    size_t length;
    int state;  // afterwards
  };
  const Step steps[] = {
      {0, 0},  // hide
      {1, 0},  // show as RLE: the retained data is RLEA, refused
      {4, 0},  // show as text: refused
      {2, 2},  // show as RLEA
      {0, 0},
      {2, 2},
  };
  for (const Step& s : steps) {
    upload(0, 3, std::vector<uint8_t>(s.length, 0xEE), 99, 99, 99);
    EXPECT_EQ(s.state, osd_slot_copy(0, 3).state) << "length " << s.length;
  }
  EXPECT_EQ(10, osd_slot_copy(0, 3).x);
  // Length 3 moves: x, y and the alpha word; data and state stay.
  upload(0, 3, {1, 2, 3}, -30, 40, 3);
  const OsdSlot s = osd_slot_copy(0, 3);
  EXPECT_EQ(-30, s.x);
  EXPECT_EQ(40, s.y);
  EXPECT_EQ(3u, s.alpha);
  EXPECT_EQ(2, s.state);
  EXPECT_EQ(4, s.width);
  // An empty slot shows nothing.
  upload(0, 9, {7});
  EXPECT_EQ(0, osd_slot_copy(0, 9).state);
}

TEST_F(UploadTest, TextBlobs) {
  set_format(0, 720, 480, 0);
  struct Case {
    uint16_t attr;
    std::string msg;
    int font, style, date, time;
    std::string stored;
  };
  // Attributes: bits 0-1 font, 2-3 style, 4-9 date format, 10-12 time format, 13-15 ignored.
  const Case cases[] = {
      {0x0000, "", 0, 0, 0, 0, ""},
      {uint16_t(3 | 2 << 2 | 63 << 4 | 7 << 10 | 7 << 13), "hello", 3, 0, 63, 7, "hello"},  // style 2 dropped for font 3
      {uint16_t(2 | 3 << 2 | 17 << 4 | 5 << 10), std::string(300, 'm'), 2, 3, 17, 5, std::string(159, 'm')},
      {1, std::string("a\0b", 3), 1, 0, 0, 0, "a"},
  };
  for (const Case& c : cases) {
    std::memset(block_.video[0].osd.message, 'z', sizeof block_.video[0].osd.message);
    upload(0, 12, text_blob(c.attr, c.msg), 33, 5000);
    const OsdTextSettings& s = block_.video[0].osd;
    EXPECT_EQ(c.font, s.enabled) << c.attr;
    EXPECT_EQ(c.style, s.transparent) << c.attr;
    EXPECT_EQ(c.date, s.date_format) << c.attr;
    EXPECT_EQ(c.time, s.time_format) << c.attr;
    EXPECT_EQ(33, s.x);
    EXPECT_EQ(480 - osdFontHeight[c.font], s.y) << "laid out: y clamped and written back";
    EXPECT_EQ(c.stored, std::string(s.message)) << c.attr;
    EXPECT_EQ(0, s.message[159]);
  }
  // A message with a control character before its end is refused whole:
  // the settings (and so config.txt) never hold a line break.
  std::strcpy(block_.video[0].osd.message, "kept");
  block_.video[0].osd.enabled = 2;
  for (const std::string& bad : {std::string("x\r\nSerial.BaudRate = 50"), std::string("tab\t"), std::string("\x7f")}) {
    upload(0, 12, text_blob(1, bad), 1, 1);
    EXPECT_STREQ("kept", block_.video[0].osd.message);
    EXPECT_EQ(2, block_.video[0].osd.enabled);
  }
  upload(0, 12, text_blob(1, std::string("ok\0\r\n", 5)), 1, 1);
  EXPECT_STREQ("ok", block_.video[0].osd.message);
  // Five bytes are dropped; channel 1 gets its own record.
  block_.video[0].osd.enabled = 2;
  upload(0, 0, {'T', 'E', 'X', 'T', 1});
  EXPECT_EQ(2, block_.video[0].osd.enabled);
  upload(1, 0, text_blob(1, "B"), 1, 1);
  EXPECT_STREQ("B", block_.video[1].osd.message);
}

TEST_F(UploadTest, TimeBlobs) {
  const timeval held{1700000000, 0};
  clock_wall_hold(&held);
  struct Case {
    std::vector<uint8_t> blob;
    int64_t want_sec;
    const char* out;  // standard output
    const char* err;  // standard error
  };
  std::vector<uint8_t> good = le_blob("TIME", {1800000000u, 0xFFFFFFFF, 250000});
  std::vector<uint8_t> longer = good, shorter = good;
  longer.push_back(0);
  shorter.pop_back();
  const Case cases[] = {
      {shorter, 1700000000, "", ""},
      {longer, 1700000000, "", ""},
      {good, 1800000000, "", ""},
      {le_blob("TIME", {0x80000000u, 0, 5}), 1800000000, "tv: ffffffff80000000 s 5 us\n",
       "settimeofday: Invalid argument\n"},
      {le_blob("TIME", {0xFFFFFFFFu, 0, 0x10}), 1800000000, "tv: ffffffffffffffff s 10 us\n",
       "settimeofday: Invalid argument\n"},
      {le_blob("TIME", {1000, 0, 1000000}), 1800000000, "tv: 3e8 s f4240 us\n", "settimeofday: Invalid argument\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    upload(0, 0, c.blob);
    EXPECT_EQ(c.out, testing::internal::GetCapturedStdout());
    EXPECT_EQ(c.err, testing::internal::GetCapturedStderr());
    EXPECT_EQ(c.want_sec, int64_t(clock_wall_time()));
  }
  timeval tv;
  clock_wall_timeval(&tv);
  EXPECT_EQ(250000, tv.tv_usec);
}

TEST_F(UploadTest, RowWritersWriteTheirBytes) {
  // One 4-pixel row of known colours onto 6-pixel frames of 4 lines.
  const uint8_t row[] = {255, 0, 0, 9, 0, 255, 0, 9, 0, 0, 255, 9, 200, 100, 50, 9};
  const uint8_t R[3] = {255, 0, 0}, G[3] = {0, 255, 0}, B[3] = {0, 0, 255}, O[3] = {200, 100, 50};
  const uint8_t* px[4] = {R, G, B, O};
  // Full-range luma, chroma centred on 128.
  EXPECT_EQ(76, rgbToY(255, 0, 0));
  EXPECT_EQ(255, rgbToY(255, 255, 255));
  EXPECT_EQ(90, rgbToCb(255, 0, 0));
  EXPECT_EQ(239, rgbToCr(255, 0, 0));
  EXPECT_EQ(239, rgbToCb(0, 0, 255));
  EXPECT_EQ(34, rgbToCr(0, 255, 0));
  EXPECT_EQ(128, rgbToCb(0, 0, 0));
  struct Case {
    bool uyvy;
    int x, y;
    int first_src, first_col, count;  // the pixels that land
  };
  const Case cases[] = {
      {false, 1, 0, 0, 1, 4}, {false, 1, 1, 0, 1, 4},  // odd rows write no chroma
      {false, -2, 2, 2, 0, 2}, {false, 4, 0, 0, 4, 2},  // clipped left and right
      {true, 1, 0, 0, 1, 4},  {true, -1, 3, 1, 0, 3},   {true, 3, 1, 0, 3, 3},
      {false, 0, 4, 0, 0, 0}, {true, 0, -1, 0, 0, 0},   // rows outside the frame are dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.uyvy ? "uyvy" : "nv12") + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
    const int pitch = c.uyvy ? 12 : 6;
    std::vector<uint8_t> image(size_t(pitch) * 6, 0xAA), want = image;
    OsdDecodeContext ctx{};
    ctx.x = c.x;
    ctx.y = c.y;
    ctx.width = 4;
    ctx.image = image.data();
    ctx.image_size = image.size();
    ctx.pitch = pitch;
    ctx.frame_height = 4;
    ctx.pixel_limit = 6;
    for (int i = 0; i < c.count; ++i) {
      const uint8_t* p = px[c.first_src + i];
      const int col = c.first_col + i;
      const uint8_t chroma = (col & 1) ? rgbToCr(p[0], p[1], p[2]) : rgbToCb(p[0], p[1], p[2]);
      if (c.uyvy) {
        want[size_t(c.y * pitch + 2 * col)] = chroma;
        want[size_t(c.y * pitch + 2 * col + 1)] = rgbToY(p[0], p[1], p[2]);
      } else {
        want[size_t(c.y * pitch + col)] = rgbToY(p[0], p[1], p[2]);
        if (c.y % 2 == 0)
          want[size_t(pitch * (4 + c.y / 2) + col)] = chroma;
      }
    }
    (c.uyvy ? osdRowUYVY : osdRowNV12)(&ctx, row, 4);
    EXPECT_EQ(want, image);
    EXPECT_EQ(c.y + 1, ctx.y);
  }
}

TEST_F(UploadTest, DirectDecodeIntoTheDmaImage) {
  set_format(0, 64, 32, 2);
  attach_dma();
  const std::vector<uint8_t> bmp = bmp24(7, 5, fixture_pixel);
  struct Case {
    const char* what;
    std::vector<uint8_t> blob;
    int x, y;
    int state, wx, wy, ww, wh;
  };
  const Case cases[] = {
      {"PNG", image_fixture("rgb_7x5.png"), 3, 4, 3, 3, 4, 7, 5},
      {"BMP at the top left, clipped", bmp, -2, -1, 3, 0, 0, 5, 4},
      {"BMP over the right and bottom edges", bmp, 60, 30, 3, 60, 30, 4, 2},
      {"entirely off the frame", bmp, 64, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fill_pattern(dma_.virt, 64 * 2 * 32, 5);
    std::vector<uint8_t> want(dma_.virt, dma_.virt + 64 * 2 * 32);
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 7; ++x) {
        const int fx = c.x + x, fy = c.y + y;
        if (fx < 0 || fy < 0 || fx >= 64 || fy >= 32)
          continue;
        const FixturePixel p = fixture_pixel(x, y);
        want[size_t(fy * 128 + 2 * fx)] = (fx & 1) ? rgbToCr(p.r, p.g, p.b) : rgbToCb(p.r, p.g, p.b);
        want[size_t(fy * 128 + 2 * fx + 1)] = rgbToY(p.r, p.g, p.b);
      }
    upload(0, 6, c.blob, c.x, c.y, 0x7FFF);
    wait_decodes();
    const OsdSlot s = osd_slot_copy(0, 6);
    EXPECT_EQ(c.state, s.state);
    EXPECT_EQ(nullptr, s.data);
    if (c.state == 3) {
      EXPECT_EQ(c.wx, s.x);
      EXPECT_EQ(c.wy, s.y);
      EXPECT_EQ(c.ww, s.width);
      EXPECT_EQ(c.wh, s.height);
    }
    EXPECT_TRUE(std::memcmp(want.data(), dma_.virt, want.size()) == 0);
  }
}

TEST_F(UploadTest, ImagePathAndItsMessages) {
  set_format(0, 64, 32, 0);
  // Alpha word 0: an RLEA image of weight 0, invisible; 8: opaque.
  const std::vector<uint8_t> bmp = bmp24(4, 2, [](int, int) { return FixturePixel{255, 255, 255, 255}; });
  ArenaBuf frame(64 * 32 * 3 / 2);
  for (uint32_t alpha : {0u, 8u}) {
    upload(0, 0, bmp, 2, 3, alpha);
    wait_decodes();
    const OsdSlot s = osd_slot_copy(0, 0);
    EXPECT_EQ(2, s.state);
    EXPECT_EQ(alpha, s.alpha);
    EXPECT_EQ((std::vector<uint8_t>{0xF4, 0xF4}), std::vector<uint8_t>(s.data, s.data + s.length));
    std::memset(frame.virt, 50, frame.size);
    osdRender(0, frame.virt, frame.phys);
    EXPECT_EQ(alpha ? 240 : 50, frame.virt[3 * 64 + 2]) << "alpha " << alpha;
  }
  // Direct decoding asked for without a DMA image: the message, then the image path.
  testing::internal::CaptureStdout();
  upload(0, 1, bmp, 0, 0, 0xFFFF);
  wait_decodes();
  EXPECT_EQ("no DMA ptr on osd 0\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ(2, osd_slot_copy(0, 1).state);
  // Neither a PNG nor a BMP: the slot empties.
  log_drain_text();
  upload(0, 1, std::vector<uint8_t>(40, 'x'), 0, 0, 8);
  wait_decodes();
  EXPECT_EQ(0, osd_slot_copy(0, 1).state);
  EXPECT_NE(std::string::npos, log_drain_text().find("overlay data=(nil) len=40 size=0x0\n"));
}

// A decode that waits at row 2 until released.
struct DecodeGate {
  std::mutex m;
  std::condition_variable cv;
  bool reached = false, released = false;
};
DecodeGate* g_gate = nullptr;

void gate_hook(int row) {
  if (row != 2 || !g_gate)
    return;
  std::unique_lock<std::mutex> lock(g_gate->m);
  g_gate->reached = true;
  g_gate->cv.notify_all();
  g_gate->cv.wait(lock, [] { return g_gate->released; });
}

class HeldDecode : public UploadTest {
 protected:
  void hold() {
    g_gate = &gate_;
    osd_set_decode_row_hook(gate_hook);
  }
  void wait_reached() {
    std::unique_lock<std::mutex> lock(gate_.m);
    gate_.cv.wait(lock, [&] { return gate_.reached; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(gate_.m);
      gate_.released = true;
    }
    gate_.cv.notify_all();
  }
  void TearDown() override {
    release();
    UploadTest::TearDown();
    osd_set_decode_row_hook(nullptr);
    g_gate = nullptr;
  }
  DecodeGate gate_;
};

TEST_F(HeldDecode, HideDuringADecodeWins) {
  hold();
  upload(0, 4, image_fixture("rgba_7x5.png"), 0, 0, 8);
  wait_reached();
  upload(0, 4, {});  // hide while the decode runs
  release();
  wait_decodes();
  const OsdSlot s = osd_slot_copy(0, 4);
  EXPECT_EQ(0, s.state);
  EXPECT_NE(nullptr, s.data);  // the image is kept: a show brings it back
  upload(0, 4, {0, 0});
  EXPECT_EQ(2, osd_slot_copy(0, 4).state);
  // A hide before a new upload does not cancel it.
  upload(0, 4, {});
  upload(0, 4, image_fixture("rgb_7x5.png"), 0, 0, 8);
  wait_decodes();
  EXPECT_EQ(2, osd_slot_copy(0, 4).state);
}

struct FrameJob {
  int channel;
  ArenaBuf* frame;
};

void* render_task(void* arg) {
  auto* job = static_cast<FrameJob*>(arg);
  osdRender(job->channel, job->frame->virt, job->frame->phys);
  return nullptr;
}

TEST_F(HeldDecode, FramesKeepRenderingWhileADecodeIsHeld) {
  set_format(0, 64, 32, 0);
  set_format(1, 64, 32, 2);
  attach_dma();
  block_.video[0].osd.enabled = 1;
  std::strcpy(block_.video[0].osd.message, "^c");
  hold();
  upload(0, 8, bmp24(64, 32, fixture_pixel), 0, 0, 0x7FFF);  // direct decoding
  wait_reached();
  // Frame tasks on a frame worker of their own, as the capture thread posts them.
  Worker* frames = Worker_create(8, nullptr);
  ASSERT_NE(nullptr, frames);
  ArenaBuf a(64 * 32 * 3 / 2), b(64 * 2 * 32);
  FrameJob ja{0, &a}, jb{1, &b};
  const uint32_t before0 = osd_frame_count(0), before1 = osd_frame_count(1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, Worker_add_task(frames, render_task, &ja));
    ASSERT_EQ(0, Worker_add_task(frames, render_task, &jb));
  }
  while (osd_frame_count(0) < before0 + 3 || osd_frame_count(1) < before1 + 3)
    sched_yield();
  EXPECT_EQ(0, osd_slot_copy(0, 8).state);  // still decoding
  release();
  Worker_delete(frames);
  wait_decodes();
  EXPECT_EQ(3, osd_slot_copy(0, 8).state);
}

TEST_F(HeldDecode, ShutdownFreesQueuedUploads) {
  hold();
  upload(0, 1, image_fixture("rgb_7x5.png"), 0, 0, 8);
  wait_reached();
  upload(0, 2, image_fixture("rgb_7x5.png"), 0, 0, 8);
  upload(0, 3, image_fixture("rgba_7x5.png"), 0, 0, 8);
  Worker* decoder = osd_decoder_for_tests();
  std::thread done([] { osdDone(); });
  // Released only once the shutdown has told the decoder to stop.
  for (bool stopping = false; !stopping; sched_yield()) {
    pthread_mutex_lock(&decoder->lock);
    stopping = decoder->stop != 0;
    pthread_mutex_unlock(&decoder->lock);
  }
  release();
  done.join();  // the leak checker sees the two queued uploads freed
  EXPECT_EQ(2, osd_slot_copy(0, 1).state);
  EXPECT_EQ(0, osd_slot_copy(0, 2).state);
  EXPECT_EQ(0, osd_slot_copy(0, 3).state);
  // No decoder any more: an upload is refused and freed.
  log_drain_text();
  upload(0, 2, image_fixture("rgb_7x5.png"), 0, 0, 8);
  EXPECT_NE(std::string::npos, log_drain_text().find("decoder queue refused"));
  osdInit(&block_);  // starts a decoder again
}

}  // namespace
