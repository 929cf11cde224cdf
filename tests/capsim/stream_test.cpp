// Capture nodes: formats, user-pointer buffers from the arena, streaming and
// what the frame producer writes (size, pitch, pixel format, time stamps,
// frame numbers, flips, crops, field orders, slice events).
#include <algorithm>
#include <functional>

#include "platform/clock.h"
#include "tests/capsim/capsim_util.h"

using namespace capsim_test;

namespace {

// Empty fixture, so every test here uses only what CapSimTest provides, under its own suite name.
class Nodes : public CapSimTest {};

TEST_F(Nodes, FormatPitchIsWidthTimesBytesPerPixelRoundedTo32) {
  install("adv7842", "1080p30");
  Fd node("/dev/video0");
  // Pitch is bytes per line rounded up to 32: UYVY takes 2 bytes a pixel, so 650 gives 1300 and
  // then 1312. NV12 takes 1 luma byte a pixel, so 1000 gives 1024 and 720 gives 736. NV12's size
  // adds half the luma plane again for chroma, for example 1024 * 562 * 3 / 2.
  const struct {
    uint32_t w, h, pixfmt, pitch, size;
  } rows[] = {{1920, 1080, V4L2_PIX_FMT_UYVY, 3840, 3840 * 1080},
              {1920, 1080, V4L2_PIX_FMT_NV12, 1920, 1920 * 1080 * 3 / 2},
              {1000, 562, V4L2_PIX_FMT_NV12, 1024, 1024 * 562 * 3 / 2},
              {720, 480, V4L2_PIX_FMT_NV12, 736, 736 * 480 * 3 / 2},
              {720, 576, V4L2_PIX_FMT_UYVY, 1440, 1440 * 576},
              {650, 480, V4L2_PIX_FMT_UYVY, 1312, 1312 * 480}};
  for (const auto& r : rows) {
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f.fmt.pix.width = r.w;
    f.fmt.pix.height = r.h;
    f.fmt.pix.pixelformat = r.pixfmt;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    ASSERT_EQ(dev_ioctl(node, VIDIOC_S_FMT, &f), 0);
    // Cleared so that G_FMT reports what the node stored, not what the S_FMT request left in the
    // struct.
    f = v4l2_format{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(dev_ioctl(node, VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.bytesperline, r.pitch) << r.w;
    EXPECT_EQ(f.fmt.pix.sizeimage, r.size) << r.w;
  }
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  // The node is capture only, so an output buffer type is refused.
  EXPECT_EQ(dev_ioctl(node, VIDIOC_S_FMT, &f), -1);
  v4l2_fmtdesc d{};
  d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  std::vector<uint32_t> fmts;
  // Enumeration runs until the first index that fails. The expected vector fixes both the count
  // and the order: UYVY, then NV12.
  for (; dev_ioctl(node, VIDIOC_ENUM_FMT, &d) == 0; d.index++)
    fmts.push_back(d.pixelformat);
  EXPECT_EQ(fmts, (std::vector<uint32_t>{V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_NV12}));
  v4l2_capability cap{};
  ASSERT_EQ(dev_ioctl(node, VIDIOC_QUERYCAP, &cap), 0);
  EXPECT_TRUE(cap.capabilities & V4L2_CAP_STREAMING);
}

TEST_F(Nodes, UserPointerBuffersMustHoldTheImageInsideTheArena) {
  install("adv7842", "720p60");
  prepare("adv7842 1-0020", 1280, 720, false);
  Stream s;
  s.fd = dev_open(kVideo[0], O_RDWR | O_NONBLOCK);
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // bytesperline and sizeimage are given as zero so that the node fills them in. s.fmt then keeps
  // those values for the lengths below.
  f.fmt.pix = {1280, 720, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 0, 0, 0, 0, 0, {0}, 0, 0};
  ASSERT_EQ(dev_ioctl(s.fd, VIDIOC_S_FMT, &f), 0);
  s.fmt = f.fmt.pix;
  v4l2_requestbuffers req{};
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  req.count = 4;
  // Only user-pointer memory is accepted, so an MMAP request fails.
  EXPECT_EQ(dev_ioctl(s.fd, VIDIOC_REQBUFS, &req), -1);
  req.memory = V4L2_MEMORY_USERPTR;
  // Asking for 40 buffers is granted as 16, and the count is written back into req.
  req.count = 40;
  ASSERT_EQ(dev_ioctl(s.fd, VIDIOC_REQBUFS, &req), 0);
  EXPECT_EQ(req.count, 16u);
  EXPECT_EQ(dev_ioctl(s.fd, VIDIOC_S_FMT, &f), -1);  // busy while buffers exist
  EXPECT_EQ(errno, EBUSY);
  // Shrinking to two slots makes index 2 the first index out of range in the rows below.
  req.count = 2;
  ASSERT_EQ(dev_ioctl(s.fd, VIDIOC_REQBUFS, &req), 0);
  // Two images back to back, 32-byte aligned, from the arena. Slot 0 is at ring and slot 1 at ring
  // + sizeimage.
  uint8_t* ring = static_cast<uint8_t*>(arena_alloc(size_t(s.fmt.sizeimage) * 2, 32, nullptr));
  ASSERT_NE(ring, nullptr);
  std::vector<uint8_t> host(s.fmt.sizeimage);
  // Rows run in order and share queue state. "good" queues slot 0, so "queued twice" then fails.
  // "past the piece" starts 64 bytes into slot 1, so the image ends 64 bytes beyond the
  // allocation, and it fails with EFAULT like host memory.
  const struct {
    const char* what;
    uint32_t index;
    unsigned long ptr;
    uint32_t length;
    int err;
  } rows[] = {
      {"short buffer", 0, reinterpret_cast<unsigned long>(ring), s.fmt.sizeimage - 1, EINVAL},
      {"host memory", 0, reinterpret_cast<unsigned long>(host.data()), s.fmt.sizeimage, EFAULT},
      {"past the piece", 0, reinterpret_cast<unsigned long>(ring + s.fmt.sizeimage + 64), s.fmt.sizeimage, EFAULT},
      {"null", 0, 0, s.fmt.sizeimage, EINVAL},
      {"index beyond", 2, reinterpret_cast<unsigned long>(ring), s.fmt.sizeimage, EINVAL},
      {"good", 0, reinterpret_cast<unsigned long>(ring), s.fmt.sizeimage, 0},
      {"queued twice", 0, reinterpret_cast<unsigned long>(ring), s.fmt.sizeimage, EINVAL},
      {"second slot", 1, reinterpret_cast<unsigned long>(ring + s.fmt.sizeimage), s.fmt.sizeimage, 0},
  };
  for (const auto& r : rows) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_USERPTR;
    b.index = r.index;
    b.m.userptr = r.ptr;
    b.length = r.length;
    const int rc = dev_ioctl(s.fd, VIDIOC_QBUF, &b);
    if (r.err) {
      EXPECT_EQ(rc, -1) << r.what;
      EXPECT_EQ(errno, r.err) << r.what;
    } else {
      EXPECT_EQ(rc, 0) << r.what;
    }
  }
  // Not streaming: nothing to wait for.
  pollfd p{s.fd, POLLIN, 0};
  EXPECT_EQ(dev_poll(&p, 1, 0), 1);
  // Poll returns at once and flags POLLERR rather than blocking.
  EXPECT_TRUE(p.revents & POLLERR);
  v4l2_buffer b{};
  b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  b.memory = V4L2_MEMORY_USERPTR;
  // A dequeue before STREAMON fails, even with two buffers queued.
  EXPECT_EQ(dev_ioctl(s.fd, VIDIOC_DQBUF, &b), -1);
  rsz_config(true, false, 0, 0);
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(dev_ioctl(s.fd, VIDIOC_STREAMON, &type), 0);
  // The slot addresses are given to the Stream by index, because the buffers were queued by hand
  // above.
  s.bufs = {ring, ring + s.fmt.sizeimage};
  ASSERT_EQ(s.dqbuf(b), 0);
  EXPECT_LT(b.index, 2u);
  // The returned user pointer is the address queued for that index. For index 1 that is ring +
  // sizeimage.
  EXPECT_EQ(b.m.userptr, reinterpret_cast<unsigned long>(ring + size_t(b.index) * s.fmt.sizeimage));
  EXPECT_EQ(b.bytesused, s.fmt.sizeimage);
  ASSERT_EQ(dev_ioctl(s.fd, VIDIOC_STREAMOFF, &type), 0);
  // The node is closed before the arena memory is freed. bufs is then emptied so it holds no
  // address of the freed memory.
  s.close();
  arena_free(ring);
  s.bufs.clear();
}

class Streaming : public CapSimTest {};

// Streams n frames of one output, looking at each (check) before requeueing
// it; returns the buffers' barcodes.
std::vector<SimBarcode> stream_frames(Stream& s, int n, std::vector<v4l2_buffer>* out = nullptr, int lines = 0,
                                      const std::function<void(const v4l2_buffer&)>& check = nullptr) {
  std::vector<SimBarcode> codes;
  for (int i = 0; i < n; i++) {
    v4l2_buffer b{};
    // On a failed dequeue the loop records a failure and stops, so callers compare the size of the
    // result with n.
    if (s.dqbuf(b) != 0) {
      ADD_FAILURE() << "no frame " << i;
      break;
    }
    // The barcode and the check are read before the requeue, because once the buffer is queued
    // again the producer may overwrite it. A nonzero lines value is passed on to the barcode
    // reader; the field test passes 240.
    codes.push_back(s.barcode(b, lines));
    if (out)
      out->push_back(b);
    if (check)
      check(b);
    // Requeueing by index keeps the same set of buffers cycling through the queue.
    EXPECT_EQ(s.qbuf(int(b.index)), 0);
  }
  return codes;
}

TEST_F(Streaming, BothOutputsCarryNumberedFramesAtTheInputRate) {
  install("adv7842", "720p60");
  prepare("adv7842 1-0020", 1280, 720, false);
  rsz_config(true, true, 0, 0);
  Stream a, b;
  // Output 0 runs at full size in NV12 and output 1 at half size in UYVY, both from one 720p
  // input.
  ASSERT_EQ(a.start(0, 1280, 720, V4L2_PIX_FMT_NV12, V4L2_FIELD_NONE), 0);
  ASSERT_EQ(b.start(1, 640, 360, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE), 0);
  std::vector<v4l2_buffer> ba, bb;
  // The outputs are drained one after the other. Frames that output 1 captured meanwhile still
  // wait in its queue.
  const auto ca = stream_frames(a, 6, &ba);
  const auto cb = stream_frames(b, 6, &bb);
  ASSERT_EQ(ca.size(), 6u);
  ASSERT_EQ(cb.size(), 6u);
  for (size_t i = 0; i < ba.size(); i++) {
    EXPECT_EQ(ba[i].bytesused, 1280u * 720 * 3 / 2);
    EXPECT_EQ(ba[i].field, uint32_t(V4L2_FIELD_NONE));
    // UYVY at 640 wide is 1280 bytes a line, times 360 lines.
    EXPECT_EQ(bb[i].bytesused, 1280u * 360);
    EXPECT_GE(ca[i].value, 0);
    EXPECT_FALSE(ca[i].h_mirrored || ca[i].v_flipped);
    EXPECT_GE(cb[i].value, 0);
    if (i > 0) {
      // Frames follow one another; a gap only where the producer found no buffer.
      EXPECT_GT(ca[i].value, ca[i - 1].value);
      // tv_sec holds 90 kHz ticks here. The difference is taken as int32 so that a wrap of the
      // 32-bit tick count still gives a positive step.
      EXPECT_GT(int32_t(ba[i].timestamp.tv_sec - ba[i - 1].timestamp.tv_sec), 0);
    }
  }
  // Consecutive unless pictures were lost (no buffer queued, or a host stall).
  const SimCaptureStats st = sim_capture_stats();
  // With no missed picture on output 0 and no stall, six dequeues span frame numbers first to
  // first + 5.
  if (st.missed[0] == 0 && st.stalled == 0)
    EXPECT_EQ(ca.back().value - ca.front().value, 5);
  // Time stamps are the 90 kHz clock at roughly the input's 1500 ticks a frame.
  const uint32_t span = uint32_t(ba.back().timestamp.tv_sec - ba.front().timestamp.tv_sec);
  const int frames = ca.back().value - ca.front().value;
  // Five frame steps at 1500 ticks each give a span that must lie between 3750 and 30000 ticks.
  EXPECT_GT(span, uint32_t(frames) * 1500 / 2);
  EXPECT_LT(span, uint32_t(frames) * 1500 * 4);
  // Unsigned subtraction: the last stamp must be less than 60 s (5400000 ticks) behind the current
  // 90 kHz clock.
  EXPECT_LT(uint32_t(clock_90k() - ba.back().timestamp.tv_sec), 90000u * 60);  // on the 90 kHz clock
  EXPECT_EQ(sim_capture_stats().frames[0] >= 6, true);
}

TEST_F(Streaming, InterlacedHdIsWovenAtTheFrameRate) {
  install("adv7842", "1080i60");
  prepare("adv7842 1-0020", 1920, 1080, true);
  rsz_config(true, false, 0, 0);
  Stream a;
  // The last argument asks for 3 buffers. The field order requested is woven top-first.
  ASSERT_EQ(a.start(0, 1920, 1080, V4L2_PIX_FMT_NV12, V4L2_FIELD_INTERLACED_TB, 3), 0);
  std::vector<v4l2_buffer> bufs;
  const auto codes = stream_frames(a, 3, &bufs);
  ASSERT_EQ(bufs.size(), 3u);
  for (size_t i = 0; i < bufs.size(); i++) {
    EXPECT_EQ(bufs[i].bytesused, 1920u * 1080 * 3 / 2);
    EXPECT_EQ(bufs[i].field, uint32_t(V4L2_FIELD_INTERLACED_TB));
    EXPECT_GE(codes[i].value, 0);
    if (i == 0)
      continue;
    // Stamps are frame moments: whole frames of 1001/30000 s (3003 ticks) apart.
    const int frames = codes[i].value - codes[i - 1].value;
    // Taking the difference through uint32 survives a clock wrap. Two frame numbers apart must
    // then be 6006 ± 3 ticks.
    const int64_t delta = int64_t(uint32_t(bufs[i].timestamp.tv_sec - bufs[i - 1].timestamp.tv_sec));
    EXPECT_GE(frames, 1);
    EXPECT_NEAR(double(delta), 3003.0 * frames, 3.0);
  }
}

TEST_F(Streaming, FlipsMirrorTheBarcode) {
  install("adv7842", "576p", "moving");
  prepare("adv7842 1-0020", 720, 576, false);
  const struct {
    uint8_t h, v;
  } rows[] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const auto& r : rows) {
    // Configured before either stream starts, and again for every row.
    rsz_config(true, true, r.h, r.v);
    Stream a, b;
    ASSERT_EQ(a.start(0, 720, 576, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 2), 0);
    ASSERT_EQ(b.start(1, 360, 288, V4L2_PIX_FMT_NV12, V4L2_FIELD_NONE, 2), 0);
    for (Stream* s : {&a, &b}) {
      const auto codes = stream_frames(*s, 2);
      ASSERT_EQ(codes.size(), 2u);
      // Only the second frame of each output is checked against the row's flips.
      EXPECT_GE(codes[1].value, 0);
      EXPECT_EQ(codes[1].h_mirrored, bool(r.h));
      EXPECT_EQ(codes[1].v_flipped, bool(r.v));
    }
  }
}

TEST_F(Streaming, CropSelectsPartOfThePictureAndZeroMeansAll) {
  install("adv7842", "576p", "bars");
  prepare("adv7842 1-0020", 720, 576, false);
  // Luma of the eight bars from left to right. At 720 columns each bar is 90 wide, which is why
  // the crops below use multiples of 90.
  const uint8_t kBarLuma[8] = {180, 162, 131, 112, 84, 65, 35, 16};
  const struct {
    const char* what;
    rsz_crop crop;
    int first_bar, last_bar;
  } rows[] = {
      {"whole picture", {0, 0, 0, 0}, 0, 7},
      {"zero height", {90, 0, 90, 0}, 0, 7},
      {"second bar", {90, 100, 90, 200}, 1, 1},
      {"bars 3 to 6", {270, 0, 360, 576}, 3, 6},
      {"beyond the right edge", {630, 0, 400, 576}, 7, 7},
  };
  for (const auto& r : rows) {
    rsz_config(true, false, 0, 0, r.crop);
    Stream a;
    ASSERT_EQ(a.start(0, 720, 576, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE, 2), 0);
    v4l2_buffer b{};
    ASSERT_EQ(a.dqbuf(b), 0);
    // Columns 2 and 717 sample the first and last bar seen after the crop fills the whole 720-wide
    // output.
    EXPECT_EQ(a.luma(b, 2, 300), kBarLuma[r.first_bar]) << r.what;
    EXPECT_EQ(a.luma(b, 717, 300), kBarLuma[r.last_bar]) << r.what;
  }
}

TEST_F(Streaming, FieldOrdersOfInterlacedInput) {
  // The "fields" source marks rows 20/27 to 23/27 of the picture: top-field
  // (even) lines white, bottom-field (odd) lines black.
  install("adv7842", "ntsc", "fields");
  Fd node("/dev/video0");
  int input = 1;
  // Input 1 is selected before prepare, so the fields source is what gets captured.
  ASSERT_EQ(dev_ioctl(node, VIDIOC_S_INPUT, &input), 0);
  prepare("adv7842 1-0020", 720, 480, true);
  // 480 * 21 / 27 is 373, which lies between rows 355 and 408 of the band.
  const int band = 480 * 21 / 27;  // an even line inside the band
  struct Row {
    const char* what;
    uint32_t field;
    uint8_t vflip;
  };
  const Row rows[] = {{"woven TB", V4L2_FIELD_INTERLACED_TB, 0},
                      {"woven, flipped", V4L2_FIELD_INTERLACED_BT, 1},
                      {"top field doubled", V4L2_FIELD_TOP, 0},
                      {"alternate fields", V4L2_FIELD_ALTERNATE, 0}};
  for (const auto& r : rows) {
    rsz_config(true, false, 0, r.vflip);
    Stream a;
    // Fields one at a time have the field's height.
    const uint32_t height = r.field == V4L2_FIELD_ALTERNATE ? 240 : 480;
    ASSERT_EQ(a.start(0, 720, height, V4L2_PIX_FMT_UYVY, r.field, 3), 0);
    std::vector<v4l2_buffer> bufs;
    const int lines = r.field == V4L2_FIELD_ALTERNATE ? 240 : 0;
    auto check = [&](const v4l2_buffer& b) {
      if (r.field == V4L2_FIELD_ALTERNATE) {
        EXPECT_EQ(b.bytesused, 1440u * 240) << r.what;
        ASSERT_TRUE(b.field == V4L2_FIELD_TOP || b.field == V4L2_FIELD_BOTTOM);
        // A top field carries the white even lines and a bottom field the black odd ones. Line
        // band / 2 and the line after it are therefore both one colour.
        const uint8_t want = b.field == V4L2_FIELD_TOP ? 235 : 16;
        EXPECT_EQ(a.luma(b, 100, band / 2), want) << r.what;
        EXPECT_EQ(a.luma(b, 100, band / 2 + 1), want) << r.what;
        return;
      }
      EXPECT_EQ(b.bytesused, 1440u * 480) << r.what;
      EXPECT_EQ(b.field, r.field) << r.what;
      if (r.field == V4L2_FIELD_TOP) {
        // With only the top field doubled, both lines of each pair come from the white even line.
        EXPECT_EQ(a.luma(b, 100, band), 235);
        EXPECT_EQ(a.luma(b, 100, band + 1), 235);
      } else {
        // A flip maps line y to 479 - y. Unflipped, 373 gives pair 372/373 reading 235 then 16.
        // Flipped, it gives 106/107, where the even line now reads 16 and the odd one reads 251 -
        // 16 = 235.
        const int y = r.vflip ? 479 - band : band;  // the band seen through the flip
        const uint8_t even = r.vflip ? 16 : 235;
        EXPECT_EQ(a.luma(b, 100, y & ~1), even) << r.what;
        EXPECT_EQ(a.luma(b, 100, (y & ~1) + 1), 251 - even) << r.what;
      }
    };
    const auto codes = stream_frames(a, 4, &bufs, lines, check);
    ASSERT_EQ(bufs.size(), 4u);
    for (size_t i = 0; i < bufs.size(); i++) {
      EXPECT_GE(codes[i].value, 0) << r.what;
      EXPECT_EQ(codes[i].v_flipped, bool(r.vflip)) << r.what;
      // Consecutive buffers of alternate output must switch between top and bottom.
      if (i > 0 && r.field == V4L2_FIELD_ALTERNATE)
        EXPECT_NE(bufs[i].field, bufs[i - 1].field) << "fields alternate";
    }
    if (r.field == V4L2_FIELD_ALTERNATE) {
      // Two fields of one frame carry one frame number.
      int same = 0;
      for (size_t i = 1; i < codes.size(); i++)
        same += codes[i].value == codes[i - 1].value;
      EXPECT_GE(same, 1);
    }
  }
}

TEST_F(Streaming, SliceEventsFollowTheWholeFrame) {
  install("adv7842", "720p60");
  prepare("adv7842 1-0020", 1280, 720, false);
  rsz_config(true, false, 0, 0);
  Fd rsz("/dev/v4l-subdev3");
  v4l2_event_subscription sub{};
  sub.type = kRszEventOutputA;
  sub.id = 256;
  ASSERT_EQ(dev_ioctl(rsz, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
  Stream a;
  ASSERT_EQ(a.start(0, 1280, 720, V4L2_PIX_FMT_NV12, V4L2_FIELD_NONE, 3), 0);
  pollfd p{rsz, POLLPRI, 0};
  // POLLPRI waits up to 2 s for the first event on the subdevice.
  ASSERT_EQ(dev_poll(&p, 1, 2000), 1);
  std::vector<RszSliceEventData> slices;
  while (slices.size() < 3) {
    v4l2_event e{};
    // DQEVENT fails when no event is pending. The loop then polls again, and an assert ends the
    // test if nothing arrives within 2 s.
    if (dev_ioctl(rsz, VIDIOC_DQEVENT, &e) != 0) {
      ASSERT_EQ(dev_poll(&p, 1, 2000), 1);
      continue;
    }
    EXPECT_EQ(e.type, kRszEventOutputA);
    EXPECT_EQ(e.id, 256u);
    RszSliceEventData d;
    // The payload is copied out rather than cast, since e.u.data is a byte array.
    std::memcpy(&d, e.u.data, sizeof(d));
    if (slices.empty()) {
      // The whole frame is in the buffer when its first slice is reported.
      const SimBarcode code = sim_barcode_read(a.bufs[d.buffer_index], 1280, 720, 1280);
      EXPECT_GE(code.value, 0);
    }
    slices.push_back(d);
  }
  // Line counts are cumulative, 256 per slice, up to 720. Only the third slice is marked end of
  // frame, and all three share one buffer and one time.
  const uint32_t lines[3] = {256, 512, 720};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(slices[size_t(i)].line_count, lines[i]);
    EXPECT_EQ(slices[size_t(i)].end_of_frame, i == 2 ? 1u : 0u);
    EXPECT_EQ(slices[size_t(i)].buffer_index, slices[0].buffer_index);
    EXPECT_EQ(slices[size_t(i)].time_90k, slices[0].time_90k);
  }
  v4l2_buffer b{};
  ASSERT_EQ(a.dqbuf(b), 0);
  EXPECT_EQ(b.index, slices[0].buffer_index);
  // The dequeued buffer is the one the slices named, and its tick stamp equals the events'
  // time_90k.
  EXPECT_EQ(uint32_t(b.timestamp.tv_sec), slices[0].time_90k);
}

}  // namespace
