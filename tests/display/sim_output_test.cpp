// The simulated video output and display encoder as a driver: refusals,
// stream-off on close, the EDID of the board's monitor, the control words
// and the screenshots.
#include <cstring>
#include <filesystem>

#include "display_fixture.h"
#include "platform/sim/control.h"
#include "tests/support/host_file.h"
#include "tests/support/run_tool.h"

using namespace display_test;

namespace {

// Adds nothing to DisplayBoard. Each test gets that fixture's fresh board with the simulated
// output and encoder on it.
class SimOutput : public DisplayBoard {};

// The simulated video output node, opened read-write. Tests that need the handle check for a
// negative result before using it.
int open_output() { return dev_open("/dev/video6", O_RDWR); }

// Sets only the sizes, the pixel clock and the front porches, and leaves every other field zero,
// so all blanking is carried by the front porches. For 1280x720 with porches 370 and 30 at
// 74250000 Hz, the totals are 1650 by 750, and 74250000 / (1650 * 750) = 60 frames per second.
v4l2_dv_timings timings(uint32_t w, uint32_t h, uint64_t clock, uint32_t hblank, uint32_t vblank) {
  v4l2_dv_timings t{};
  t.type = V4L2_DV_BT_656_1120;
  t.bt.width = w;
  t.bt.height = h;
  t.bt.pixelclock = clock;
  t.bt.hfrontporch = hblank;
  t.bt.vfrontporch = vblank;
  return t;
}

}  // namespace

TEST_F(SimOutput, RefusalsOfTheDriver) {
  DevHandle fd(open_output());
  ASSERT_GE(fd.get(), 0);
  v4l2_buffer vb{};
  vb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  vb.memory = V4L2_MEMORY_USERPTR;
  // Cleared so that the EINVAL check below can only pass on the value this DQBUF sets, not on one
  // left over from earlier calls.
  errno = 0;
  EXPECT_EQ(-1, dev_ioctl(fd.get(), VIDIOC_DQBUF, &vb));  // not streaming
  EXPECT_EQ(EINVAL, errno);
  // Valid sizes and porches with a pixel clock of zero: refused.
  v4l2_dv_timings t = timings(1280, 720, 0, 370, 30);
  EXPECT_EQ(-1, dev_ioctl(fd.get(), VIDIOC_S_DV_TIMINGS, &t));  // zero pixel clock
  EXPECT_EQ(EINVAL, errno);
  t = timings(0, 0, 74250000, 0, 0);
  EXPECT_EQ(-1, dev_ioctl(fd.get(), VIDIOC_S_DV_TIMINGS, &t));  // zero totals
  t = timings(1280, 720, 74250000, 370, 30);
  EXPECT_EQ(0, dev_ioctl(fd.get(), VIDIOC_S_DV_TIMINGS, &t));
  // The rate is in thousandths of a hertz: 60000 is the 60 frames per second worked out in the
  // timings helper.
  EXPECT_EQ(60000u, sim_display_status().rate);
  int out = 3;
  // Index 3 is refused both as an output to select and in the enumeration, while index 2
  // enumerates.
  EXPECT_EQ(-1, dev_ioctl(fd.get(), VIDIOC_S_OUTPUT, &out));
  v4l2_output o{};
  o.index = 2;
  EXPECT_EQ(0, dev_ioctl(fd.get(), VIDIOC_ENUMOUTPUT, &o));
  o.index = 3;
  EXPECT_EQ(-1, dev_ioctl(fd.get(), VIDIOC_ENUMOUTPUT, &o));
  // Any size in UYVY or NV12.
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  // Odd sizes are accepted as given: the width comes back as 853, not rounded.
  f.fmt.pix.width = 853;
  f.fmt.pix.height = 401;
  f.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
  EXPECT_EQ(0, dev_ioctl(fd.get(), VIDIOC_S_FMT, &f));
  EXPECT_EQ(853u, f.fmt.pix.width);
  // NV12 is a full luma plane plus half as much chroma: 853 * 401 = 342053, times 3 / 2 gives
  // 513079 in integer arithmetic.
  EXPECT_EQ(853u * 401 * 3 / 2, f.fmt.pix.sizeimage);
  // A chroma offset just past the luma plane is accepted, and a negative one is refused.
  int cofst = 853 * 401;
  EXPECT_EQ(0, dev_ioctl(fd.get(), VIDIOC_S_COFST, &cofst));
  cofst = -1;
  EXPECT_EQ(-1, dev_ioctl(fd.get(), VIDIOC_S_COFST, &cofst));
  v4l2_requestbuffers req{};
  req.count = 3;
  req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  req.memory = V4L2_MEMORY_MMAP;
  // MMAP buffers are refused on this output, and USERPTR is accepted.
  EXPECT_EQ(-1, dev_ioctl(fd.get(), VIDIOC_REQBUFS, &req));
  req.memory = V4L2_MEMORY_USERPTR;
  EXPECT_EQ(0, dev_ioctl(fd.get(), VIDIOC_REQBUFS, &req));
  // A buffer outside the arena: EFAULT; too short: EINVAL.
  std::vector<uint8_t> host(f.fmt.pix.sizeimage);
  // The host vector is ordinary heap memory, outside the arena, so a full-length QBUF gets EFAULT.
  // With length 16 the same pointer gets EINVAL, so the length is checked before the address.
  vb.index = 0;
  vb.m.userptr = reinterpret_cast<unsigned long>(host.data());
  vb.length = f.fmt.pix.sizeimage;
  EXPECT_EQ(-1, dev_ioctl(fd.get(), VIDIOC_QBUF, &vb));
  EXPECT_EQ(EFAULT, errno);
  vb.length = 16;
  EXPECT_EQ(-1, dev_ioctl(fd.get(), VIDIOC_QBUF, &vb));
  EXPECT_EQ(EINVAL, errno);
}

TEST_F(SimOutput, ClosingStopsTheStreamAndShownBuffersComeBackWhenReplaced) {
  // Pacing is off, and the display advances only through the sim_display_step calls below.
  sim_display_set_paced(false);
  // One arena block holds three 1280x720 UYVY frames of 1280 * 720 * 2 = 1843200 bytes each. Only
  // the first two are queued.
  Buffer_Handle mem = Buffer_create(1280 * 720 * 2 * 3, &Buffer_Attrs_DEFAULT);
  ASSERT_NE(nullptr, mem);
  // A raw descriptor rather than a DevHandle, because closing it by hand is what this test checks.
  int fd = open_output();
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  f.fmt.pix.width = 1280;
  f.fmt.pix.height = 720;
  f.fmt.pix.pixelformat = V4L2_PIX_FMT_UYVY;
  ASSERT_EQ(0, dev_ioctl(fd, VIDIOC_S_FMT, &f));
  v4l2_requestbuffers req{};
  req.count = 3;
  req.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  req.memory = V4L2_MEMORY_USERPTR;
  ASSERT_EQ(0, dev_ioctl(fd, VIDIOC_REQBUFS, &req));
  for (uint32_t i = 0; i < 2; i++) {
    v4l2_buffer vb{};
    vb.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    vb.memory = V4L2_MEMORY_USERPTR;
    vb.index = i;
    // Buffer i starts i * sizeimage bytes into the block, so the queued buffers do not overlap.
    vb.m.userptr = reinterpret_cast<unsigned long>(Buffer_getUserPtr(mem) + i * f.fmt.pix.sizeimage);
    vb.length = f.fmt.pix.sizeimage;
    ASSERT_EQ(0, dev_ioctl(fd, VIDIOC_QBUF, &vb));
  }
  int type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
  ASSERT_EQ(0, dev_ioctl(fd, VIDIOC_STREAMON, &type));
  // POLLOUT with a zero timeout. Each dev_poll returns at once with the count of ready
  // descriptors: 0 while no shown buffer has been given back, 1 once one has.
  pollfd p{fd, POLLOUT, 0};
  sim_display_step(1);
  EXPECT_EQ(0, dev_poll(&p, 1, 0));  // buffer 0 is on screen and stays there
  sim_display_step(1);
  EXPECT_EQ(1, dev_poll(&p, 1, 0));  // replaced by 1: 0 is done
  sim_display_step(5);
  // After five more steps the frame count is still 2. With nothing newly queued, buffer 1 is held
  // on screen and no further frame is counted.
  EXPECT_EQ(2u, sim_display_status().frames);  // nothing new to show: 1 stays
  // The stream is never turned off explicitly. Closing the last handle must end streaming and
  // bring the open count to zero.
  dev_close(fd);
  EXPECT_FALSE(sim_display_status().streaming);
  EXPECT_EQ(0, sim_display_status().opens);
  Buffer_delete(mem);
}

TEST_F(SimOutput, TheEncoderAnswersWithTheMonitorsEdid) {
  // The display encoder subdevice. Each case below only changes the board's monitor setting, with
  // this same handle kept open.
  DevHandle fd(dev_open("/dev/v4l-subdev6", O_RDWR));
  ASSERT_GE(fd.get(), 0);
  // file_bytes is how many EDID bytes the monitor's data has; the rest of the 256 must come back
  // as zeros.
  struct Case {
    const char* monitor;
    int err;
    size_t file_bytes;
  } const cases[] = {
      {"1080p", 0, 256}, {"samsung_sam0df6", 0, 256}, {"dell_u2412m", 0, 128},
      {"bad_truncated", 0, 100}, {"dell_g3223q", 0, 256}, {"none", ENXIO, 0}, {"nosuch", ENXIO, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, board_setting_set("monitor", c.monitor));
    v4l2_board_edid rec{};
    // Filled with 0xAA first, so the zero check below proves the driver wrote the padding rather
    // than leaving the buffer untouched.
    std::memset(rec.edid, 0xAA, sizeof rec.edid);
    errno = 0;
    const int rc = dev_ioctl(fd.get(), V4L2_G_EDID, &rec);
    // Both an empty monitor ("none") and an unknown name fail with ENXIO.
    EXPECT_EQ(c.err ? -1 : 0, rc) << c.monitor;
    if (c.err) {
      EXPECT_EQ(c.err, errno) << c.monitor;
      continue;
    }
    std::array<uint8_t, 256> want{};
    // The expected bytes come from the simulator's own copy of the monitor's EDID, padded to 256.
    ASSERT_EQ(0, sim_display_monitor_edid(c.monitor, want));
    EXPECT_EQ(0, std::memcmp(want.data(), rec.edid, 256)) << c.monitor;
    // The first two bytes of the EDID header. Even the truncated 100-byte monitor starts with
    // them.
    EXPECT_EQ(0x00, rec.edid[0]) << c.monitor;
    EXPECT_EQ(0xFF, rec.edid[1]) << c.monitor;
    // For example, dell_u2412m has 128 bytes, so bytes 128 through 255 must be zero.
    for (size_t i = c.file_bytes; i < 256; i++)
      ASSERT_EQ(0, rec.edid[i]) << c.monitor << " byte " << i;  // padded with zeros
  }
  v4l2_board_edid rec{};
  // A nonzero reserved word makes the request fail.
  rec.reserved[0] = 1;
  EXPECT_EQ(-1, dev_ioctl(fd.get(), V4L2_G_EDID, &rec));
}

TEST_F(SimOutput, ControlWords) {
  // Forms that are accepted: a count, "always", zero, no argument, and "clear".
  EXPECT_EQ("ok", sim_control_run("display fail QBUF 2"));
  EXPECT_EQ("ok", sim_control_run("display fail G_EDID"));
  EXPECT_EQ("ok", sim_control_run("display fail DQBUF always"));
  EXPECT_EQ("ok", sim_control_run("display fail DQBUF 0"));
  EXPECT_EQ("ok", sim_control_run("display clear"));
  // rfind with position 0 only matches at the start, so each reply must begin with "error:". The
  // cases are a bad count (negative, too large, signed, hex), an unknown request, a missing name,
  // and screenshot names with a path, a leading dot, a missing name or an extra word other than
  // osd.
  for (const char* bad : {"display fail QBUF -1", "display fail QBUF 123456789", "display fail READ",
                          "display fail", "display fail QBUF +2", "display fail QBUF 0x10", "screenshot ../x",
                          "screenshot .hidden",
                          "screenshot a/b", "screenshot", "screenshot a png", "screenshot ../x osd"})
    EXPECT_EQ(0u, sim_control_run(bad).rfind("error:", 0)) << bad;
  // A fault set by the control channel reaches the driver.
  EXPECT_EQ("ok", sim_control_run("display fail S_OUTPUT"));
  DevHandle fd(open_output());
  int out = 2;
  // The fault set without a count makes only the next S_OUTPUT fail, with EIO; the retry on the
  // line after succeeds.
  EXPECT_EQ(-1, dev_ioctl(fd.get(), VIDIOC_S_OUTPUT, &out));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(0, dev_ioctl(fd.get(), VIDIOC_S_OUTPUT, &out));
}

TEST_F(SimOutput, AScreenshotIsAPngWithItsTimingBesideIt) {
  EXPECT_EQ("ok", sim_control_run("screenshot shot1"));
  const std::string png = board_.host("/sim/shot1.png");
  // pngcheck's exit status 0 is taken as proof that the file is a well-formed PNG.
  const ToolResult r = run_tool({"pngcheck", png});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  // The side file names the mode, the output and the timings as key=value text.
  const std::string txt = host_file_text(board_.host("/sim/shot1.txt"));
  EXPECT_NE(std::string::npos, txt.find("mode=")) << txt;
  EXPECT_NE(std::string::npos, txt.find("output=")) << txt;
  EXPECT_NE(std::string::npos, txt.find("timings=")) << txt;
}

// A writer of the same screenshot (the program and a test's process on one
// board root) that is still writing its temporary never lands in the picture
// written meanwhile.
TEST_F(SimOutput, AnotherWriterOfTheSameScreenshotNeverWritesIntoIt) {
  const std::string png = board_.host("/sim/shot.png");
  // The other writer opens the same .tmp name first and keeps it open while the screenshot is
  // taken.
  FILE* other = std::fopen((png + ".tmp").c_str(), "wb");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ("ok", sim_control_run("screenshot shot"));
  const std::vector<char> rest(1 << 16, 'x');
  // 64 KiB of 'x' are written to that temporary after the screenshot has finished. The final PNG
  // must still pass pngcheck, so these bytes never reach it.
  EXPECT_EQ(rest.size(), std::fwrite(rest.data(), 1, rest.size(), other));
  std::fclose(other);
  const ToolResult r = run_tool({"pngcheck", png});
  EXPECT_EQ(0, r.status) << r.out << r.err;
}

// "osd" writes the shown attribute plane alone, the same bytes as a whole screenshot's.
TEST_F(SimOutput, AnOsdShotIsTheAttributePlaneAlone) {
  // The whole screenshot also writes a .attr file. The osd one writes only .attr, with the same
  // bytes and no .png or .txt.
  EXPECT_EQ("ok", sim_control_run("screenshot whole"));
  EXPECT_EQ("ok", sim_control_run("screenshot plane osd"));
  const std::string whole = host_file_text(board_.host("/sim/whole.attr"));
  EXPECT_FALSE(whole.empty());
  EXPECT_EQ(whole, host_file_text(board_.host("/sim/plane.attr")));
  EXPECT_FALSE(std::filesystem::exists(board_.host("/sim/plane.png")));
  EXPECT_FALSE(std::filesystem::exists(board_.host("/sim/plane.txt")));
}

TEST(SimBoardInit, TheDisplayEncoderAndItsForceParameter) {
  // Each encoder gets its own name line at subdevice 6. The ch7038b force parameter exists and
  // reads 0 whichever encoder is chosen.
  for (const char* encoder : {"ch7038b", "hdmitx"}) {
    TestBoard tb(board_options(encoder));
    ASSERT_TRUE(tb.ok());
    const std::string name = host_file_text(tb.host("/sys/class/video4linux/v4l-subdev6/name"));
    EXPECT_EQ(std::string(encoder) == "ch7038b" ? "ch7038b 1-0078\n" : "hdmitx 1-0039\n", name);
    EXPECT_EQ("0\n", host_file_text(tb.host("/sys/module/ch7038b/parameters/force")));
    // The chosen encoder is kept in the board settings under "encoder".
    EXPECT_EQ(encoder, board_setting("encoder", ""));
  }
  SimBoardOptions bad;
  // An encoder name other than the two above makes board creation fail with -1.
  bad.encoder = "adv7511";
  // mkdtemp replaces the X's in place. The whole directory is removed at the end.
  char dir[] = "/tmp/dvr-board-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  EXPECT_EQ(-1, sim_board_init(std::string(dir) + "/b", bad));
  // A board as made (a test board turns its periodic screenshot off).
  ASSERT_EQ(0, sim_board_init(std::string(dir) + "/b", board_options("ch7038b")));
  // The key is searched with a newline on both sides, so only a whole line with exactly this
  // setting matches.
  EXPECT_NE(std::string::npos, host_file_text(std::string(dir) + "/b/sim/board.conf").find("\nscreenshot_period = 2\n"));
  std::filesystem::remove_all(dir);
}
