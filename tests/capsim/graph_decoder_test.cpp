// The media graph, the two decoder chips and the previewer's and resizer's
// private requests, driven as the capture set-up drives them.
#include <sys/sysmacros.h>

#include <functional>

#include "tests/capsim/capsim_util.h"

using namespace capsim_test;

namespace {

// Adds nothing to CapSimTest, so each test picks its chip and format with its own install call.
class Graph : public CapSimTest {};

TEST_F(Graph, EntitiesCarryTheDeviceNumbersOfTheirNodes) {
  install("adv7842", "1080p30");
  Fd media("/dev/media0");
  ASSERT_GE(media.fd, 0);
  const auto es = media_entities(media);
  // Each row pairs an entity name with the node path whose device numbers it must carry, and
  // whether its type is a sub-device; only the bits under MEDIA_ENT_TYPE_MASK are compared.
  const struct {
    const char* name;
    const char* path;
    bool subdev;
  } want[] = {{"adv7842 1-0020", "/dev/v4l-subdev0", true},
              {"DAVINCI CCDC", "/dev/v4l-subdev1", true},
              {"DAVINCI PREVIEWER", "/dev/v4l-subdev2", true},
              {"DAVINCI RESIZER", "/dev/v4l-subdev3", true},
              {"DAVINCI VIDEO RSZ output", "/dev/video0", false},
              {"DAVINCI VIDEO RSZB output", "/dev/video1", false}};
  // For each row the entity's reported major and minor must equal those of the character device
  // that dev_stat finds at the path, so a caller can go from a graph entity to its node.
  for (const auto& w : want) {
    const Entity* e = find_entity(es, w.name);
    ASSERT_NE(e, nullptr) << w.name;
    struct stat st;
    ASSERT_EQ(dev_stat(w.path, &st), 0) << w.path;
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(e->desc.dev.major, major(st.st_rdev)) << w.name;
    EXPECT_EQ(e->desc.dev.minor, minor(st.st_rdev)) << w.name;
    EXPECT_EQ((e->desc.type & MEDIA_ENT_TYPE_MASK) == (MEDIA_ENT_T_V4L2_SUBDEV & MEDIA_ENT_TYPE_MASK), w.subdev);
  }
  // Entities of the graph without a node on this board answer no stat.
  const Entity* memout = find_entity(es, "DAVINCI VIDEO CCDC output");
  ASSERT_NE(memout, nullptr);
  struct stat st;
  // The CCDC memory output is listed in the graph, yet this test expects dev_stat of /dev/video3
  // to fail.
  EXPECT_NE(dev_stat("/dev/video3", &st), 0);
  // An id without the next flag is exact; past the last entity the enumeration fails.
  media_entity_desc d{};
  // es[2] is the third entity as enumerated; asking for its id without the next flag must return
  // that same entity, not the one after it.
  d.id = es[2].desc.id;
  ASSERT_EQ(dev_ioctl(media, MEDIA_IOC_ENUM_ENTITIES, &d), 0);
  EXPECT_STREQ(d.name, es[2].desc.name);
  d = media_entity_desc{};
  // OR-ing the next flag onto the last entity's id asks for the entity after it; there is none, so
  // the ioctl returns -1.
  d.id = es.back().desc.id | MEDIA_ENT_ID_FLAG_NEXT;
  EXPECT_EQ(dev_ioctl(media, MEDIA_IOC_ENUM_ENTITIES, &d), -1);
}

TEST_F(Graph, LinksKeepTheirStateAndImmutableLinksStay) {
  install("tp2825", "ahd720p30");
  {
    Fd media("/dev/media0");
    auto es = media_entities(media);
    ASSERT_NE(find_entity(es, "tp2825 1-0044"), nullptr);
    EXPECT_EQ(find_entity(es, "adv7842 1-0020"), nullptr);
    const Entity* rsz = find_entity(es, "DAVINCI RESIZER");
    // The resizer has exactly two links, both enabled and immutable; clearing ENABLED on a copy of
    // each and submitting it must fail with EINVAL, and the list in es is left unchanged because l
    // is a copy.
    ASSERT_EQ(rsz->links.size(), 2u);
    for (auto l : rsz->links) {
      EXPECT_EQ(l.flags & (MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE),
                uint32_t(MEDIA_LNK_FL_ENABLED | MEDIA_LNK_FL_IMMUTABLE));
      l.flags &= ~MEDIA_LNK_FL_ENABLED;
      EXPECT_EQ(dev_ioctl(media, MEDIA_IOC_SETUP_LINK, &l), -1);
      EXPECT_EQ(errno, EINVAL);
    }
    // The front end's source pad feeds its memory output until the previewer link is chosen.
    const Entity* ccdc = find_entity(es, "DAVINCI CCDC");
    // Before link_chain exactly one CCDC link is enabled.
    int enabled = 0;
    for (const auto& l : ccdc->links)
      enabled += (l.flags & MEDIA_LNK_FL_ENABLED) != 0;
    EXPECT_EQ(enabled, 1);
    media_link_desc bogus{};
    // A link that names source entity 99 and is otherwise zeroed must be rejected.
    bogus.source.entity = 99;
    EXPECT_EQ(dev_ioctl(media, MEDIA_IOC_SETUP_LINK, &bogus), -1);
  }
  // Streaming needs the whole chain linked.
  Stream s;
  // With the CCDC still feeding its memory output rather than the previewer, start fails with
  // EPIPE.
  EXPECT_EQ(s.start(0, 1280, 720, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE), -1);
  EXPECT_EQ(errno, EPIPE);
  // Closing resets s so the same object can be started again once the chain is linked.
  s.close();
  // After link_chain, each CCDC link is enabled exactly when its sink is the previewer, as the
  // loop below checks.
  link_chain("tp2825 1-0044");
  Fd media("/dev/media0");
  // The list read in the block above predates link_chain, so the link flags are read again.
  auto es = media_entities(media);
  const Entity* ccdc = find_entity(es, "DAVINCI CCDC");
  const Entity* prev = find_entity(es, "DAVINCI PREVIEWER");
  for (const auto& l : ccdc->links)
    EXPECT_EQ((l.flags & MEDIA_LNK_FL_ENABLED) != 0, l.sink.entity == prev->desc.id);
  EXPECT_EQ(s.start(0, 1280, 720, V4L2_PIX_FMT_UYVY, V4L2_FIELD_NONE), 0);
}

TEST_F(Graph, AMissingEntityLeavesTheGraphWithItsLinks) {
  install("adv7842", "1080p30");
  // Hiding the previewer removes the entity and every link that touches it from the enumeration.
  sim_capture_fault_entity("DAVINCI PREVIEWER");
  Fd media("/dev/media0");
  auto es = media_entities(media);
  EXPECT_EQ(find_entity(es, "DAVINCI PREVIEWER"), nullptr);
  // The front end keeps only its link to its memory output.
  const Entity* ccdc = find_entity(es, "DAVINCI CCDC");
  // Only one CCDC link survives, and its sink is the CCDC memory output.
  ASSERT_EQ(ccdc->links.size(), 1u);
  EXPECT_EQ(ccdc->links[0].sink.entity, find_entity(es, "DAVINCI VIDEO CCDC output")->desc.id);
  Fd prv("/dev/v4l-subdev2");  // the node itself stays: only the graph lacks it
  // An empty name clears the entity fault, and a fresh enumeration lists the previewer again.
  sim_capture_fault_entity("");
  EXPECT_NE(find_entity(media_entities(media), "DAVINCI PREVIEWER"), nullptr);
}

class Decoder : public CapSimTest {};

TEST_F(Decoder, Adv7842InputsTimingsAndSignal) {
  install("adv7842", "1080p30");
  Fd dec("/dev/v4l-subdev0");
  Fd node("/dev/video0");
  // Inputs: digital ones take DV timings, analog ones standards.
  const struct {
    uint32_t index;
    uint32_t caps;
  } inputs[] = {{0, V4L2_IN_CAP_DV_TIMINGS}, {1, V4L2_IN_CAP_STD}, {2, V4L2_IN_CAP_STD},
                {3, V4L2_IN_CAP_DV_TIMINGS}, {4, V4L2_IN_CAP_DV_TIMINGS}, {7, V4L2_IN_CAP_STD}};
  for (const auto& in : inputs) {
    v4l2_input i{};
    i.index = in.index;
    ASSERT_EQ(dev_ioctl(node, VIDIOC_ENUMINPUT, &i), 0) << in.index;
    EXPECT_EQ(i.capabilities, in.caps);
    // The 1080p signal reaches the digital inputs only.
    EXPECT_EQ((i.status & V4L2_IN_ST_NO_SIGNAL) != 0, in.caps == V4L2_IN_CAP_STD) << in.index;
  }
  v4l2_input beyond{};
  beyond.index = 8;
  EXPECT_EQ(dev_ioctl(node, VIDIOC_ENUMINPUT, &beyond), -1);

  int index = 0;
  // Input 0 takes DV timings, so it is selected before the timings are queried.
  ASSERT_EQ(dev_ioctl(node, VIDIOC_S_INPUT, &index), 0);
  v4l2_dv_timings t{};
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_QUERY_DV_TIMINGS, &t), 0);
  EXPECT_EQ(t.type, uint32_t(V4L2_DV_BT_656_1120));
  EXPECT_EQ(t.bt.width, 1920u);
  EXPECT_EQ(t.bt.height, 1080u);
  EXPECT_EQ(uint64_t(t.bt.pixelclock), 74250000u);
  // The totals 2200 by 1125 at 74250000 Hz give 74250000 / 2475000 = 30 frames a second, which
  // G_PARM below reports as 1/30.
  EXPECT_EQ(t.bt.width + t.bt.hfrontporch + t.bt.hsync + t.bt.hbackporch, 2200u);
  EXPECT_EQ(t.bt.height + t.bt.vfrontporch + t.bt.vsync + t.bt.vbackporch, 1125u);
  // Timings just queried must be accepted when written back.
  EXPECT_EQ(dev_ioctl(dec, VIDIOC_S_DV_TIMINGS, &t), 0);

  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_G_PARM, &parm), 0);
  EXPECT_EQ(parm.parm.capture.timeperframe.numerator, 1u);
  EXPECT_EQ(parm.parm.capture.timeperframe.denominator, 30u);

  // On signal loss QUERY_DV_TIMINGS fails with ENOLINK and ENUMINPUT shows no signal, while G_PARM
  // still succeeds but reports a numerator of 0.
  sim_capture_set_signal(false);
  EXPECT_EQ(dev_ioctl(dec, VIDIOC_QUERY_DV_TIMINGS, &t), -1);
  EXPECT_EQ(errno, ENOLINK);
  v4l2_input i{};
  ASSERT_EQ(dev_ioctl(node, VIDIOC_ENUMINPUT, &i), 0);
  EXPECT_TRUE(i.status & V4L2_IN_ST_NO_SIGNAL);
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_G_PARM, &parm), 0);
  EXPECT_EQ(parm.parm.capture.timeperframe.numerator, 0u);

  // Other formats and timings: interlaced 59.94 fields, a pixel clock beyond range.
  sim_capture_set_signal(true);
  const struct {
    const char* format;
    uint32_t interlaced, num, den;
    uint64_t pclk;
  } formats[] = {{"1080i60", 1, 1001, 30000, 74175824}, {"720p60", 0, 1, 60, 74250000},
                 {"1080p60", 0, 1, 60, 148500000}, {"vga", 0, 1001, 60000, 25175000}};
  for (const auto& f : formats) {
    ASSERT_EQ(sim_capture_set_format(f.format), 0);
    ASSERT_EQ(dev_ioctl(dec, VIDIOC_QUERY_DV_TIMINGS, &t), 0);
    EXPECT_EQ(t.bt.interlaced, f.interlaced) << f.format;
    EXPECT_EQ(uint64_t(t.bt.pixelclock), f.pclk) << f.format;
    ASSERT_EQ(dev_ioctl(dec, VIDIOC_G_PARM, &parm), 0);
    EXPECT_EQ(parm.parm.capture.timeperframe.numerator, f.num) << f.format;
    EXPECT_EQ(parm.parm.capture.timeperframe.denominator, f.den) << f.format;
  }
  // Built from the last format's timings with only the clock changed; the query must report
  // 120000001 exactly as it was set.
  v4l2_bt_timings bt = t.bt;
  bt.pixelclock = 120000001;
  ASSERT_EQ(sim_capture_set_timings(bt, 1, 60), 0);
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_QUERY_DV_TIMINGS, &t), 0);
  EXPECT_EQ(uint64_t(t.bt.pixelclock), 120000001u);
  // 1080p61 is not a format name the simulation knows, so the call returns -1.
  EXPECT_EQ(sim_capture_set_format("1080p61"), -1);
}

TEST_F(Decoder, CompositeStandardsAnswerWithAndWithoutSignal) {
  install("adv7842", "pal");
  Fd dec("/dev/v4l-subdev0");
  Fd node("/dev/video0");
  int index = 1;
  ASSERT_EQ(dev_ioctl(node, VIDIOC_S_INPUT, &index), 0);
  v4l2_std_id std = 0;
  ASSERT_EQ(dev_ioctl(node, VIDIOC_G_STD, &std), 0);
  EXPECT_EQ(std, v4l2_std_id(0xF900));  // the chip's power-on setting
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_QUERYSTD, &std), 0);
  EXPECT_EQ(std, V4L2_STD_PAL);
  // A standard set with S_STD is what G_STD reports even after the signal is lost, while QUERYSTD
  // then reports V4L2_STD_UNKNOWN.
  std = 0xB000;
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_S_STD, &std), 0);
  sim_capture_set_signal(false);
  ASSERT_EQ(dev_ioctl(node, VIDIOC_G_STD, &std), 0);
  EXPECT_EQ(std, v4l2_std_id(0xB000));
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_QUERYSTD, &std), 0);
  EXPECT_EQ(std, V4L2_STD_UNKNOWN);
  sim_capture_set_signal(true);
  // Switching to ntsc makes QUERYSTD report NTSC; on this standard input the DV timings query
  // fails, and S_STD with 0 is refused.
  ASSERT_EQ(sim_capture_set_format("ntsc"), 0);
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_QUERYSTD, &std), 0);
  EXPECT_EQ(std, V4L2_STD_NTSC);
  v4l2_dv_timings t{};
  EXPECT_EQ(dev_ioctl(dec, VIDIOC_QUERY_DV_TIMINGS, &t), -1);
  std = 0;
  EXPECT_EQ(dev_ioctl(dec, VIDIOC_S_STD, &std), -1);
  // The interlace bit of register 0x12 follows the signal.
  v4l2_dbg_register r{};
  r.match.type = V4L2_CHIP_MATCH_I2C_ADDR;
  r.match.addr = kAdv7842I2cAddr;
  r.reg = kAdv7842RegInterlace;
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_DBG_G_REGISTER, &r), 0);
  EXPECT_TRUE(r.val & kAdv7842InterlaceBit);
  // Digital inputs have no standard.
  index = 0;
  ASSERT_EQ(dev_ioctl(node, VIDIOC_S_INPUT, &index), 0);
  // On digital input 0, G_STD fails.
  EXPECT_EQ(dev_ioctl(node, VIDIOC_G_STD, &std), -1);
}

TEST_F(Decoder, ControlRangesCoverThePictureSettings) {
  // Targets of the picture controls: adv7842 takes parameter - 128 and the
  // plain values, the tp2825 halves them; values beyond a range are clamped.
  const struct {
    const char* chip;
    const char* format;
    uint32_t id;
    int32_t lo, hi;
  } rows[] = {{"adv7842", "1080p30", V4L2_CID_BRIGHTNESS, -128, 127},
              {"adv7842", "1080p30", V4L2_CID_SATURATION, 0, 255},
              {"adv7842", "1080p30", V4L2_CID_CONTRAST, 0, 255},
              {"adv7842", "1080p30", V4L2_CID_HUE, -128, 127},
              {"tp2825", "ahd720p30", V4L2_CID_BRIGHTNESS, -64, 63},
              {"tp2825", "ahd720p30", V4L2_CID_SATURATION, 0, 127},
              {"tp2825", "ahd720p30", V4L2_CID_CONTRAST, 0, 127},
              {"tp2825", "ahd720p30", V4L2_CID_COLOR_KILLER, 0, 1}};
  // Each row installs a fresh board, writes lo and hi and reads each back, then writes hi + 10 and
  // expects S_CTRL itself to return the clamped hi; uninstall at the end lets the next row install
  // a different chip.
  for (const auto& r : rows) {
    install(r.chip, r.format);
    Fd dec("/dev/v4l-subdev0");
    for (int32_t v : {r.lo, r.hi}) {
      v4l2_control c{r.id, v};
      ASSERT_EQ(dev_ioctl(dec, VIDIOC_S_CTRL, &c), 0);
      // Overwriting the value makes the compare fail if G_CTRL does not write it.
      c.value = 12345;
      ASSERT_EQ(dev_ioctl(dec, VIDIOC_G_CTRL, &c), 0);
      EXPECT_EQ(c.value, v) << r.chip << " " << r.id;
    }
    v4l2_control c{r.id, r.hi + 10};
    ASSERT_EQ(dev_ioctl(dec, VIDIOC_S_CTRL, &c), 0);
    EXPECT_EQ(c.value, r.hi);
    // The capture node answers the same controls.
    Fd node("/dev/video0");
    c.value = 0;
    // G_CTRL on the capture node reports the clamped value set on the decoder.
    ASSERT_EQ(dev_ioctl(node, VIDIOC_G_CTRL, &c), 0);
    EXPECT_EQ(c.value, r.hi);
    sim_capture_uninstall();
  }
  install("adv7842", "1080p30");
  Fd dec("/dev/v4l-subdev0");
  // Color killer is in the tp2825 rows only; on the adv7842 S_CTRL for it fails.
  v4l2_control killer{V4L2_CID_COLOR_KILLER, 1};
  EXPECT_EQ(dev_ioctl(dec, VIDIOC_S_CTRL, &killer), -1);
}

TEST_F(Decoder, RegistersAnswerTheChipsI2cAddressOnly) {
  install("tp2825", "ahd720p30");
  Fd dec("/dev/v4l-subdev0");
  v4l2_dbg_register r{};
  r.match.type = V4L2_CHIP_MATCH_I2C_ADDR;
  r.match.addr = kTp2825I2cAddr;
  r.size = 1;
  // One byte is written at register 0x5DD and read back.
  r.reg = 0x5DD;
  r.val = 0xBF;
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_DBG_S_REGISTER, &r), 0);
  // Clearing val before the read makes the readback prove the write.
  r.val = 0;
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_DBG_G_REGISTER, &r), 0);
  EXPECT_EQ(r.val, 0xBFu);
  // The same register read under the adv7842's address fails, and so does a bridge match type with
  // the tp2825's address.
  r.match.addr = kAdv7842I2cAddr;
  EXPECT_EQ(dev_ioctl(dec, VIDIOC_DBG_G_REGISTER, &r), -1);
  r.match.addr = kTp2825I2cAddr;
  r.match.type = V4L2_CHIP_MATCH_BRIDGE;
  EXPECT_EQ(dev_ioctl(dec, VIDIOC_DBG_G_REGISTER, &r), -1);
}

TEST_F(Decoder, Tp2825ForcedModesLockOnlyToTheirFormat) {
  install("tp2825", "tvi720p30");
  Fd dec("/dev/v4l-subdev0");
  Fd node("/dev/video0");
  const struct {
    uint32_t preset;
    bool lock;
  } rows[] = {{0, true}, {V4L2_DV_720P30, true}, {V4L2_DV_720P30 | 0x80, true}, {V4L2_DV_720P60, false},
              {V4L2_DV_1080P30, false}, {40, true}};
  // Each preset is applied, then inputs 0 and 1 and the timings query must all agree with the row
  // on lock; the signal type field of the status reads TVI whatever the preset.
  for (const auto& row : rows) {
    v4l2_dv_preset p{row.preset, {}};
    ASSERT_EQ(dev_ioctl(dec, VIDIOC_S_DV_PRESET, &p), 0);
    for (uint32_t index : {0u, 1u}) {
      v4l2_input i{};
      i.index = index;
      ASSERT_EQ(dev_ioctl(node, VIDIOC_ENUMINPUT, &i), 0);
      EXPECT_EQ((i.status & V4L2_IN_ST_NO_SIGNAL) == 0, row.lock) << row.preset;
      EXPECT_EQ((i.status & kInputStatusTypeMask) >> kInputStatusTypeShift, kSignalTypeTvi);
    }
    v4l2_dv_timings t{};
    EXPECT_EQ(dev_ioctl(dec, VIDIOC_QUERY_DV_TIMINGS, &t) == 0, row.lock) << row.preset;
  }
  // 960H inputs and the forced interlaced modes.
  ASSERT_EQ(sim_capture_set_format("ahd960h576i"), 0);
  v4l2_dv_preset p{0, {}};
  // With ahd960h576i installed, preset 0 gives 1984 by 576 interlaced timings.
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_S_DV_PRESET, &p), 0);
  v4l2_dv_timings t{};
  ASSERT_EQ(dev_ioctl(dec, VIDIOC_QUERY_DV_TIMINGS, &t), 0);
  EXPECT_EQ(t.bt.width, 1984u);
  EXPECT_EQ(t.bt.height, 576u);
  EXPECT_EQ(t.bt.interlaced, 1u);
  EXPECT_EQ(sim_capture_set_format("ntsc"), -1);  // composite is the adv7842's
}

TEST_F(Decoder, SourceChangeEventsFollowTheSignal) {
  install("adv7842", "1080p30");
  Fd dec("/dev/v4l-subdev0");
  // All three event types are subscribed; only those listed succeed, as type 0x08000009 below is
  // refused.
  for (uint32_t type : {0x08000001u, 0x08000002u, 0x08000003u}) {
    v4l2_event_subscription s{};
    s.type = type;
    ASSERT_EQ(dev_ioctl(dec, VIDIOC_SUBSCRIBE_EVENT, &s), 0);
  }
  // Polls with a zero timeout and returns 0 when no POLLPRI is pending; otherwise it dequeues
  // until pending reaches 0, checking that each event is a source change.
  auto take = [&]() {
    int n = 0;
    pollfd p{dec, POLLPRI, 0};
    if (dev_poll(&p, 1, 0) != 1 || !(p.revents & POLLPRI))
      return 0;
    v4l2_event e{};
    while (dev_ioctl(dec, VIDIOC_DQEVENT, &e) == 0) {
      EXPECT_EQ(e.type, kDecoderEventSourceChange);
      n++;
      if (e.pending == 0)
        break;
    }
    return n;
  };
  // No event is queued before anything changes.
  EXPECT_EQ(take(), 0);
  const struct {
    const char* what;
    std::function<void()> act;
    int events;
  } rows[] = {
      {"signal off", [] { sim_capture_set_signal(false); }, 1},
      {"off again", [] { sim_capture_set_signal(false); }, 0},
      {"signal on", [] { sim_capture_set_signal(true); }, 1},
      {"other timings", [] { sim_capture_set_format("720p60"); }, 1},
      {"same format", [] { sim_capture_set_format("720p60"); }, 0},
      {"same timings event", [] { sim_capture_fault(SimCaptureFault::kSourceChange); }, 1},
      {"two changes", [] { sim_capture_set_signal(false); sim_capture_set_signal(true); }, 2},
  };
  for (const auto& r : rows) {
    r.act();
    EXPECT_EQ(take(), r.events) << r.what;
  }
  // Every event was taken, so the queue is empty.
  v4l2_event e{};
  EXPECT_EQ(dev_ioctl(dec, VIDIOC_DQEVENT, &e), -1);
  // The per-row event counts 1+0+1+1+0+1+2 sum to 6, which the stats counter must match.
  EXPECT_EQ(sim_capture_stats().source_changes, 6u);
  v4l2_event_subscription bad{};
  bad.type = 0x08000009;
  EXPECT_EQ(dev_ioctl(dec, VIDIOC_SUBSCRIBE_EVENT, &bad), -1);
}

class Processing : public CapSimTest {};

TEST_F(Processing, PreviewerConfigurationAndModules) {
  install("adv7842", "1080p30");
  Fd prv("/dev/v4l-subdev2");
  // S_CONFIG in mode 1 with length 0 and a null config is accepted.
  prv_channel_config ch{1, 0, nullptr};
  ASSERT_EQ(dev_ioctl(prv, PREV_S_CONFIG, &ch), 0);
  prv_continuous_config cfg{};
  ch = prv_channel_config{1, sizeof(cfg), &cfg};
  // G_CONFIG fills cfg, whose default has bypass set to 1; writing it back is accepted.
  ASSERT_EQ(dev_ioctl(prv, PREV_G_CONFIG, &ch), 0);
  EXPECT_EQ(cfg.bypass, 1);
  ASSERT_EQ(dev_ioctl(prv, PREV_S_CONFIG, &ch), 0);
  // A length of 12 is refused, and so is G_CONFIG with oper_mode 0.
  ch.len = 12;
  EXPECT_EQ(dev_ioctl(prv, PREV_S_CONFIG, &ch), -1);
  ch.len = sizeof(cfg);
  ch.oper_mode = 0;
  EXPECT_EQ(dev_ioctl(prv, PREV_G_CONFIG, &ch), -1);
  int modules = 0;
  // Modules are enumerated by index until PREV_ENUM_CAP fails; each has a non-empty name and
  // accepts PREV_SET_PARAM with its own version and id.
  for (;; modules++) {
    prv_cap cap{};
    cap.index = uint16_t(modules);
    if (dev_ioctl(prv, PREV_ENUM_CAP, &cap) != 0)
      break;
    EXPECT_GT(std::strlen(cap.module_name), 0u);
    prv_module_param p{};
    std::memcpy(p.version, cap.version, sizeof(p.version));
    p.module_id = cap.module_id;
    EXPECT_EQ(dev_ioctl(prv, PREV_SET_PARAM, &p), 0);
  }
  // More than three modules must be listed, and module id 200 is refused.
  EXPECT_GT(modules, 3);
  prv_module_param unknown{};
  unknown.module_id = 200;
  EXPECT_EQ(dev_ioctl(prv, PREV_SET_PARAM, &unknown), -1);
}

TEST_F(Processing, ResizerConfigurationRoundTrips) {
  install("adv7842", "1080p30");
  Fd rsz("/dev/v4l-subdev3");
  // As with the previewer, mode 1 with length 0 and a null config is accepted.
  rsz_channel_config ch{1, 0, nullptr};
  ASSERT_EQ(dev_ioctl(rsz, RSZ_S_CONFIG, &ch), 0);
  rsz_continuous_config cfg{};
  ch = rsz_channel_config{1, sizeof(cfg), &cfg};
  ASSERT_EQ(dev_ioctl(rsz, RSZ_G_CONFIG, &ch), 0);
  // The default config enables output1 only, with 1 as the first interp value.
  EXPECT_EQ(cfg.output1.enable, 1);
  EXPECT_EQ(cfg.output2.enable, 0);
  EXPECT_EQ(cfg.output1.interp[0], 1u);
  // The output2 spec written here must read back byte for byte into a separate struct.
  cfg.output2 = rsz_output_spec{1, 1, 0, kRszPixFmtNv12, 640, 360, 640, {1, 1, 1, 1}, {10, 20, 300, 200}, 0, 0, 0, 0};
  ASSERT_EQ(dev_ioctl(rsz, RSZ_S_CONFIG, &ch), 0);
  rsz_continuous_config back{};
  ch.config = &back;
  ASSERT_EQ(dev_ioctl(rsz, RSZ_G_CONFIG, &ch), 0);
  EXPECT_EQ(std::memcmp(&back.output2, &cfg.output2, sizeof(cfg.output2)), 0);
  // A pix_fmt of 3 is refused, and so is a length of 100.
  cfg.output2.pix_fmt = 3;
  ch.config = &cfg;
  EXPECT_EQ(dev_ioctl(rsz, RSZ_S_CONFIG, &ch), -1);
  ch.len = 100;
  EXPECT_EQ(dev_ioctl(rsz, RSZ_S_CONFIG, &ch), -1);
  int zero = 0, one = 1;
  // The resizer takes input 0 only.
  EXPECT_EQ(dev_ioctl(rsz, VIDIOC_S_INPUT, &zero), 0);
  EXPECT_EQ(dev_ioctl(rsz, VIDIOC_S_INPUT, &one), -1);
  // Pad formats: active ones stay, unknown bus codes are replaced.
  ASSERT_EQ(set_pad("/dev/v4l-subdev3", 1, 1280, 720, 0x2013, V4L2_FIELD_NONE), 0);
  v4l2_subdev_format f{};
  f.which = V4L2_SUBDEV_FORMAT_ACTIVE;
  f.pad = 1;
  ASSERT_EQ(dev_ioctl(rsz, VIDIOC_SUBDEV_G_FMT, &f), 0);
  EXPECT_EQ(f.format.width, 1280u);
  EXPECT_EQ(f.format.code, 0x2013u);
  ASSERT_EQ(set_pad("/dev/v4l-subdev3", 2, 640, 480, 0x1234, V4L2_FIELD_NONE), 0);
  f.pad = 2;
  ASSERT_EQ(dev_ioctl(rsz, VIDIOC_SUBDEV_G_FMT, &f), 0);
  EXPECT_EQ(f.format.code, 0x2008u);
  EXPECT_EQ(set_pad("/dev/v4l-subdev3", 3, 640, 480, 0x2008, V4L2_FIELD_NONE), -1);
}

}  // namespace
