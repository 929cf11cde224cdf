// The media graph and capture node operations against the simulated board.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/media.h>
#include <linux/videodev2.h>

#include <vector>

#include "capture/capture_media.h"
#include "capture_test_util.h"
#include "platform/dev.h"
#include "platform/v4l2_board.h"

using capture_test::CaptureSimTest;

namespace {

// The six nodes of the capture chain, linked as the capture thread links them.
struct Chain {
  // Each node points to its upstream node. Both resizer outputs point to rsz, so chains A and B
  // share dec, ccdc, prev and rsz.
  CaptureEntity dec, ccdc, prev, rsz, out_a, out_b;
  // The output nodes point at these formats, and format_setup stores the format the driver returns
  // here.
  v4l2_format fmt_a = {}, fmt_b = {};
  explicit Chain(const char* decoder = "adv7842 1-0020") {
    dec.name = decoder;
    ccdc.name = "DAVINCI CCDC";
    ccdc.upstream = &dec;
    prev.name = "DAVINCI PREVIEWER";
    prev.upstream = &ccdc;
    rsz.name = "DAVINCI RESIZER";
    rsz.upstream = &prev;
    out_a.name = "DAVINCI VIDEO RSZ output";
    out_a.upstream = &rsz;
    out_a.fmt = &fmt_a;
    out_b.name = "DAVINCI VIDEO RSZB output";
    out_b.upstream = &rsz;
    out_b.fmt = &fmt_b;
  }
  // Outputs are closed before the nodes upstream of them. out_b may never have been opened, and
  // closing an unopened node returns without effect.
  ~Chain() {
    for (CaptureEntity* e : {&out_a, &out_b, &rsz, &prev, &ccdc, &dec})
      capture_node_close(e);
  }
};

struct LinkState {
  std::string src, sink;
  bool enabled;
};

// Every link of the graph with its enable state.
std::vector<LinkState> links() {
  // Opens the media device afresh on every call, so each lookup sees the current link flags.
  std::vector<LinkState> out;
  const int media = dev_open("/dev/media0", O_RDWR);
  EXPECT_GE(media, 0);
  std::vector<media_entity_desc> ents;
  media_entity_desc d = {};
  // MEDIA_ENT_ID_FLAG_NEXT asks for the entity after the given id. Id 0 with the flag returns the
  // first entity, and each returned id ORed with the flag fetches the next. The ioctl fails after
  // the last entity, which ends the loop.
  d.id = MEDIA_ENT_ID_FLAG_NEXT;
  while (dev_ioctl(media, MEDIA_IOC_ENUM_ENTITIES, &d) == 0) {
    ents.push_back(d);
    d.id |= MEDIA_ENT_ID_FLAG_NEXT;
  }
  // Maps an entity id to its name. "?" marks a link to an id that was not enumerated.
  auto name = [&](uint32_t id) {
    for (auto& e : ents)
      if (e.id == id)
        return std::string(e.name);
    return std::string("?");
  };
  for (auto& e : ents) {
    // MEDIA_IOC_ENUM_LINKS fills arrays that the caller supplies, sized here from the pad and link
    // counts the entity reported.
    std::vector<media_pad_desc> pads(e.pads);
    std::vector<media_link_desc> ls(e.links);
    media_links_enum en = {};
    en.entity = e.id;
    en.pads = pads.data();
    en.links = ls.data();
    EXPECT_EQ(dev_ioctl(media, MEDIA_IOC_ENUM_LINKS, &en), 0);
    for (auto& l : ls)
      out.push_back({name(l.source.entity), name(l.sink.entity), (l.flags & MEDIA_LNK_FL_ENABLED) != 0});
  }
  dev_close(media);
  return out;
}

// Returns the enable state of the first link from src to sink. A link that does not exist fails
// the test and reads as disabled.
bool link_enabled(const std::string& src, const std::string& sink) {
  for (auto& l : links())
    if (l.src == src && l.sink == sink)
      return l.enabled;
  ADD_FAILURE() << "no link " << src << " -> " << sink;
  return false;
}

class MediaTest : public CaptureSimTest {};

TEST_F(MediaTest, ChainIsLinkedAndEveryNodeOpened) {
  install("adv7842", "1080p30");
  Chain c;
  ASSERT_EQ(media_setup_chain(&c.out_a), 0);
  // The front end and previewer memory paths share one pad each with the
  // wanted links: they are disabled; the wanted links are enabled.
  EXPECT_TRUE(link_enabled("adv7842 1-0020", "DAVINCI CCDC"));
  EXPECT_TRUE(link_enabled("DAVINCI CCDC", "DAVINCI PREVIEWER"));
  EXPECT_TRUE(link_enabled("DAVINCI PREVIEWER", "DAVINCI RESIZER"));
  EXPECT_FALSE(link_enabled("DAVINCI CCDC", "DAVINCI VIDEO CCDC output"));
  EXPECT_FALSE(link_enabled("DAVINCI VIDEO PRV input", "DAVINCI PREVIEWER"));
  EXPECT_FALSE(link_enabled("DAVINCI PREVIEWER", "DAVINCI VIDEO PRV output"));
  // Subdevice nodes are numbered in chain order from the decoder, and the RSZ output is the first
  // video node.
  EXPECT_STREQ(c.dec.path, "/dev/v4l-subdev0");
  EXPECT_STREQ(c.ccdc.path, "/dev/v4l-subdev1");
  EXPECT_STREQ(c.prev.path, "/dev/v4l-subdev2");
  EXPECT_STREQ(c.rsz.path, "/dev/v4l-subdev3");
  EXPECT_STREQ(c.out_a.path, "/dev/video0");
  for (CaptureEntity* e : {&c.dec, &c.ccdc, &c.prev, &c.rsz, &c.out_a})
    EXPECT_GE(e->fd, 0) << e->name;
  // The video node receives on its pad 0 from resizer source pad 1. Output B uses resizer source
  // pad 2 below.
  EXPECT_EQ(c.out_a.sink_pad, 0u);
  EXPECT_EQ(c.out_a.upstream_source_pad, 1u);
  EXPECT_EQ(c.out_b.fd, -1);  // not in chain A

  // Chain B shares the open upstream nodes; they keep their descriptors.
  const int rsz_fd = c.rsz.fd, dec_fd = c.dec.fd;
  ASSERT_EQ(media_setup_chain(&c.out_b), 0);
  EXPECT_EQ(c.rsz.fd, rsz_fd);
  EXPECT_EQ(c.dec.fd, dec_fd);
  EXPECT_STREQ(c.out_b.path, "/dev/video1");
  EXPECT_EQ(c.out_b.upstream_source_pad, 2u);
}

TEST_F(MediaTest, AlreadyEnabledLinkTouchesNothing) {
  install("adv7842", "1080p30");
  Chain c;
  ASSERT_EQ(media_setup_chain(&c.out_a), 0);
  // Enable the front end's memory path by hand: it shares its source pad with the chain link.
  const int media = dev_open("/dev/media0", O_RDWR);
  ASSERT_GE(media, 0);
  media_entity_desc out = {};
  std::vector<media_entity_desc> ents;
  out.id = MEDIA_ENT_ID_FLAG_NEXT;
  uint32_t ccdc_out = 0;
  // Walks the entities to find the id of the CCDC memory output by name.
  while (dev_ioctl(media, MEDIA_IOC_ENUM_ENTITIES, &out) == 0) {
    if (std::string(out.name) == "DAVINCI VIDEO CCDC output")
      ccdc_out = out.id;
    out.id |= MEDIA_ENT_ID_FLAG_NEXT;
  }
  media_link_desc mem = {};
  // CCDC source pad 1 feeds both the previewer and the memory output, so enabling this link puts
  // two enabled links on one pad.
  mem.source.entity = c.ccdc.desc.id;
  mem.source.index = 1;
  mem.sink.entity = ccdc_out;
  mem.flags = MEDIA_LNK_FL_ENABLED;
  ASSERT_EQ(dev_ioctl(media, MEDIA_IOC_SETUP_LINK, &mem), 0);
  // The chain link reported as enabled is left alone, and so is the memory path.
  media_link_desc l = {};
  l.source.entity = c.ccdc.desc.id;
  l.source.index = 1;
  l.sink.entity = c.prev.desc.id;
  l.sink.index = 0;
  l.flags = MEDIA_LNK_FL_ENABLED;
  // media_enable_link goes by the flags in the descriptor it is given. Marked as enabled, the link
  // is left as it is, and so is the other link on the same pad.
  ASSERT_EQ(media_enable_link(media, l), 0);
  EXPECT_TRUE(link_enabled("DAVINCI CCDC", "DAVINCI VIDEO CCDC output"));
  EXPECT_TRUE(link_enabled("DAVINCI CCDC", "DAVINCI PREVIEWER"));
  // Enabling it for real (flags as the driver would report them, off) disables the memory path again.
  l.flags = 0;
  mem.flags = 0;
  ASSERT_EQ(dev_ioctl(media, MEDIA_IOC_SETUP_LINK, &l), 0);
  ASSERT_EQ(media_enable_link(media, l), 0);
  EXPECT_FALSE(link_enabled("DAVINCI CCDC", "DAVINCI VIDEO CCDC output"));
  EXPECT_TRUE(link_enabled("DAVINCI CCDC", "DAVINCI PREVIEWER"));
  EXPECT_TRUE(link_enabled("adv7842 1-0020", "DAVINCI CCDC"));  // shares neither pad
  dev_close(media);
}

TEST_F(MediaTest, MissingEntityFails) {
  install("adv7842", "1080p30");
  for (const char* missing : {"DAVINCI PREVIEWER", "adv7842 1-0020", "DAVINCI VIDEO RSZ output"}) {
    // Each pass hides one entity from the graph, and setup must fail and log the missing name,
    // whether a source or a sink. The empty name after the loop restores the full graph for later
    // tests.
    SCOPED_TRACE(missing);
    sim_capture_fault_entity(missing);
    LogCapture log;
    Chain c;
    EXPECT_EQ(media_setup_chain(&c.out_a), -1);
    EXPECT_TRUE(log.has("Missing source entity: ") || log.has("Missing sink entity: "));
    EXPECT_TRUE(log.has(missing));
  }
  sim_capture_fault_entity("");
}

TEST_F(MediaTest, TheTp2825IsFoundByItsOwnName) {
  install("tp2825", "ahd720p30");
  // The decoder entity is found by the name given to Chain, so a chain built for the other chip
  // fails at its first link.
  Chain c("tp2825 1-0044");
  ASSERT_EQ(media_setup_chain(&c.out_a), 0);
  EXPECT_STREQ(c.dec.path, "/dev/v4l-subdev0");
  Chain wrong("adv7842 1-0020");
  LogCapture log;
  EXPECT_EQ(media_setup_chain(&wrong.out_a), -1);
  EXPECT_TRUE(log.has("Missing source entity: adv7842 1-0020"));
}

TEST_F(MediaTest, FormatAndBuffersFollowTheDriver) {
  install("adv7842", "1080p30");
  Chain c;
  ASSERT_EQ(media_setup_chain(&c.out_a), 0);
  // NV12 1000 wide: pitch rounded up to 32, frame size pitch x height x 3 / 2.
  ASSERT_EQ(format_setup(&c.out_a, 1000, 500, V4L2_PIX_FMT_NV12, 0, V4L2_FIELD_NONE), 0);
  // 1000 rounds up to 1024, the next multiple of 32, and the frame size is 1024*500*3/2 = 768000.
  EXPECT_EQ(c.fmt_a.fmt.pix.bytesperline, 1024u);
  EXPECT_EQ(c.out_a.frame_size, 1024u * 500 * 3 / 2);
  // UYVY with a pitch the driver does not take.
  LogCapture log;
  // A pitch of 100 is less than the 640*2 = 1280 bytes a UYVY row needs. The driver's value is
  // kept and logged, and the frame size uses it: 1280*480.
  ASSERT_EQ(format_setup(&c.out_a, 640, 480, V4L2_PIX_FMT_UYVY, 100, V4L2_FIELD_NONE), 0);
  EXPECT_EQ(c.fmt_a.fmt.pix.bytesperline, 1280u);
  EXPECT_TRUE(log.has("format_setup: driver didn't want bytesperline=100, returned 1280"));
  EXPECT_EQ(c.out_a.frame_size, 1280u * 480);

  ASSERT_EQ(buffer_setup(&c.out_a, 16), 0);
  EXPECT_EQ(c.out_a.buf_count, 16u);
  LogCapture log2;
  // Asking for more buffers than the driver grants fails outright rather than taking fewer. The
  // log names the count granted.
  EXPECT_EQ(buffer_setup(&c.out_a, 20), -1);  // the driver grants 16 at most
  EXPECT_TRUE(log2.has("20 buffers not supported by DAVINCI VIDEO RSZ output device, req.count=16"));

  // One S_FMT fails with EINVAL. The failure log shows the requested pixel format and lists the
  // formats the node enumerates.
  sim_capture_fail_request(VIDIOC_S_FMT, EINVAL, 1);
  LogCapture log3;
  EXPECT_EQ(format_setup(&c.out_a, 640, 480, V4L2_PIX_FMT_UYVY, 0, V4L2_FIELD_NONE), -1);
  EXPECT_TRUE(log3.has("VIDIOC_S_FMT: "));
  EXPECT_TRUE(log3.has("pixelformat = UYVY"));
  EXPECT_TRUE(log3.has("fmt 1 type=1 flags=0 NV12"));

  // Closing sets fd to -1 and buf_count to 0, so a second close does nothing and still returns 0.
  EXPECT_EQ(capture_node_close(&c.out_a), 0);
  EXPECT_EQ(c.out_a.fd, -1);
  EXPECT_EQ(c.out_a.buf_count, 0u);
  EXPECT_EQ(capture_node_close(&c.out_a), 0);  // closed already: nothing
}

TEST_F(MediaTest, InputSelectionAndStandard) {
  install("adv7842", "ntsc");
  Chain c;
  ASSERT_EQ(media_setup_chain(&c.out_a), 0);
  // Composite input with standards: code 0 reads 0xF900 from the driver and sets 0xB000.
  uint64_t std = 0;
  ASSERT_EQ(video_input_setup(c.out_a.fd, 1, &std), 0);
  EXPECT_EQ(std, 0xB000u);
  int input = -1;
  ASSERT_EQ(dev_ioctl(c.out_a.fd, VIDIOC_G_INPUT, &input), 0);
  EXPECT_EQ(input, 1);
  std = 0xFF;
  // A non-zero standard is set as given. It can be read back through the decoder subdevice, not
  // only the video node.
  ASSERT_EQ(video_input_setup(c.out_a.fd, 2, &std), 0);
  v4l2_std_id now = 0;
  ASSERT_EQ(dev_ioctl(c.dec.fd, VIDIOC_G_STD, &now), 0);
  EXPECT_EQ(now, 0xFFu);
  // A digital input has no standards: the code stays as given.
  std = 0;
  ASSERT_EQ(video_input_setup(c.out_a.fd, 0, &std), 0);
  EXPECT_EQ(std, 0u);
  LogCapture log;
  // Input 9 does not exist, so S_INPUT fails, the error is logged and the call returns -1.
  EXPECT_EQ(video_input_setup(c.out_a.fd, 9, &std), -1);
  EXPECT_TRUE(log.has("VIDIOC_S_INPUT: "));
}

TEST_F(MediaTest, ResizerTakesFlipsCropsAndFormats) {
  install("adv7842", "1080p30");
  Chain c;
  ASSERT_EQ(media_setup_chain(&c.out_a), 0);
  ASSERT_EQ(media_setup_chain(&c.out_b), 0);
  ASSERT_EQ(format_setup(&c.out_a, 1920, 1080, V4L2_PIX_FMT_UYVY, 0, V4L2_FIELD_NONE), 0);
  ASSERT_EQ(format_setup(&c.out_b, 640, 360, V4L2_PIX_FMT_NV12, 0, V4L2_FIELD_NONE), 0);
  rsz_reset_once_flag();
  LogCapture log;
  // Output A gets the horizontal flip and output B the vertical flip, as the read-back shows. A's
  // pitch 3840 is 1920 UYVY pixels at 2 bytes each. A's crop is applied, and B's empty crop reads
  // 0,0 0x0.
  ASSERT_EQ(rsz_setup(c.rsz.fd, &c.fmt_a, &c.fmt_b, 2, 1, CaptureCrop{10, 20, 300, 200}, CaptureCrop{}), 0);
  EXPECT_TRUE(log.has("rsz_set_partial_output_spec: (3840) crop 10,20 300x200"));
  EXPECT_TRUE(log.has("rsz_set_output_spec: 640x360 (640) crop 0,0 0x0"));
  rsz_continuous_config cfg = {};
  // Channel 1 with cfg as the payload. RSZ_G_CONFIG fills cfg, so the settings rsz_setup made can
  // be checked.
  rsz_channel_config chan = {1, sizeof(cfg), &cfg};
  ASSERT_EQ(dev_ioctl(c.rsz.fd, RSZ_G_CONFIG, &chan), 0);
  EXPECT_EQ(cfg.output1.enable, 1);
  EXPECT_EQ(cfg.output1.h_flip, 1);
  EXPECT_EQ(cfg.output1.v_flip, 0);
  EXPECT_EQ(cfg.output1.line_pitch, 3840u);
  EXPECT_EQ(cfg.output1.crop.left, 10u);
  EXPECT_EQ(cfg.output1.crop.height, 200u);
  EXPECT_EQ(cfg.output2.enable, 1);
  EXPECT_EQ(cfg.output2.v_flip, 1);
  EXPECT_EQ(cfg.output2.h_flip, 0);
  EXPECT_EQ(cfg.output2.pix_fmt, kRszPixFmtNv12);
  EXPECT_EQ(cfg.output2.width, 640u);
  EXPECT_EQ(cfg.output2.height, 360u);
  // Output B off.
  ASSERT_EQ(rsz_setup(c.rsz.fd, &c.fmt_a, nullptr, 0, 0, CaptureCrop{}, CaptureCrop{}), 0);
  ASSERT_EQ(dev_ioctl(c.rsz.fd, RSZ_G_CONFIG, &chan), 0);
  EXPECT_EQ(cfg.output2.enable, 0);
  // The previewer: defaults, then each module reset.
  EXPECT_EQ(prv_setup(c.prev.fd), 0);
  // One failed RSZ_G_CONFIG makes rsz_setup fail when it reads the channel configuration, and the
  // failure is logged.
  sim_capture_fail_request(RSZ_G_CONFIG, EIO, 1);
  LogCapture log2;
  EXPECT_EQ(rsz_setup(c.rsz.fd, &c.fmt_a, &c.fmt_b, 0, 0, CaptureCrop{}, CaptureCrop{}), -1);
  EXPECT_TRUE(log2.has("failed to get resizer channel configuration: "));
}

TEST(ResizerWidth, Limits) {
  struct Case {
    int output;
    uint32_t width;
    int downscale;
    int warns;
  } cases[] = {{1, 2176, 0, 0}, {1, 2177, 0, 1}, {1, 1088, 1, 0}, {1, 1089, 1, 1},
               {2, 1088, 0, 0}, {2, 1089, 0, 1}, {2, 544, 1, 0},  {2, 545, 1, 1}};
  // Output 1 allows 2176 pixels and output 2 allows 1088. Downscaling halves each limit to 1088
  // and 544. One pixel past a limit returns 1 and logs a warning, while the limit itself returns
  // 0.
  for (auto& c : cases)
    EXPECT_EQ(rsz_check_width(c.output, c.width, c.downscale), c.warns) << c.output << " " << c.width;
  LogCapture log;
  rsz_check_width(2, 1089, 0);
  EXPECT_TRUE(log.has("WARNING: resize output2 width 1089 > max 1088 (downscale=0)"));
}

TEST(MbusCodes, Names) {
  EXPECT_STREQ(mbus_code_name(0x2011), "YUYV8 1x16");
  EXPECT_STREQ(mbus_code_name(0x2013), "NV12 1x20");
  // An unknown code gives an empty string, not a null pointer.
  EXPECT_STREQ(mbus_code_name(0x1234), "");
}

}  // namespace
