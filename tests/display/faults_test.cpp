// The display thread under failures: no spin and no hang under each injected
// driver failure, quit reaching the cleanup meeting from every mode, and a
// setter called while the output is being created.
#include "system_fixture.h"

using namespace display_test;

namespace {

struct Fault {
  const char* name;
  unsigned long request;
  int mode;
  const char* encoder;
};

const Fault kFaults[] = {
    {"S_OUTPUT", VIDIOC_S_OUTPUT, kDisplayPassthru, "ch7038b"},
    {"REQBUFS", VIDIOC_REQBUFS, kDisplayColorbars, "ch7038b"},
    {"STREAMON", VIDIOC_STREAMON, kDisplayPassthru, "ch7038b"},
    {"STREAMON bars", VIDIOC_STREAMON, kDisplayColorbars, "ch7038b"},
    {"QBUF", VIDIOC_QBUF, kDisplayPassthru, "ch7038b"},
    {"QBUF bars", VIDIOC_QBUF, kDisplayColorbars, "ch7038b"},
    {"DQBUF", VIDIOC_DQBUF, kDisplayPassthru, "ch7038b"},
    {"DQBUF bars", VIDIOC_DQBUF, kDisplayColorbars, "ch7038b"},
    {"G_EDID", V4L2_G_EDID, kDisplayPassthru, "hdmitx"},
};

class DisplayFaults : public DisplaySystem, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_P(DisplayFaults, NoSpinNoHangAndRecoveryAfterTheFault) {
  const Fault& f = kFaults[GetParam()];
  boot(f.encoder, "1080p");
  sim_display_fail_request(f.request, EIO, -1);
  apply(2, 0, f.mode);
  // Two seconds under the fault: the thread waits, it does not run round.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const std::string log = log_text();
  EXPECT_LT(text_count(log, "\n"), 600) << f.name;
  EXPECT_LT(text_count(log, "Display_create: output index"), 30) << f.name;
  // The fault gone, asking again shows a picture.
  sim_display_clear_faults();
  if (f.request == V4L2_G_EDID)
    set_mode(kDisplayColorbars);
  else
    set_mode(f.mode);
  EXPECT_TRUE(streaming_frames(5)) << f.name << "\n" << log_text();
}

INSTANTIATE_TEST_SUITE_P(Requests, DisplayFaults, ::testing::Range(0, int(std::size(kFaults))));

using DisplayQuit = DisplaySystem;

TEST_F(DisplayQuit, QuitReachesTheCleanupMeetingFromEveryMode) {
  for (int mode : {kDisplayIdle, kDisplayPassthru, kDisplayColorbars, kDisplayFlash, kDisplayStream, kDisplayRaw,
                   kDisplayPassthruSd, kDisplayReset, kDisplayPowerOff}) {
    SCOPED_TRACE(mode);
    boot("ch7038b", "1080p");
    passthru_hd();
    ASSERT_TRUE(streaming_frames(3)) << log_text();
    set_mode(mode);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(stop_threads(30000));
    sim_capture_uninstall();
  }
}

TEST_F(DisplayQuit, ASetterDuringTheOutputsCreationIsNotLost) {
  boot("ch7038b", "1080p");
  sim_display_fail_request(VIDIOC_S_OUTPUT, EIO, -1);
  apply(2, 0, kDisplayColorbars);
  ASSERT_TRUE(eventually([&] { return log_text().find("VIDIOC_S_OUTPUT: Input/output error") != std::string::npos; }));
  // While the creation retries: the fault goes and passthrough is asked.
  sim_display_clear_faults();
  setDisplayPassthru();
  ASSERT_TRUE(streaming_frames(10)) << log_text();
  EXPECT_EQ(kDisplayPassthru, board_envs.displayEnv.mode.load());
  EXPECT_EQ(V4L2_PIX_FMT_NV12, sim_display_status().fmt.pixelformat);
}
