// The display-mode setters beside main and the thread accessors.
#include <gtest/gtest.h>

#include <string>

#include "app/board.h"
#include "capture/sound_env.h"
#include "core/log.h"
#include "core/param_block.h"
#include "core/param_store.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "display/display_setters.h"
#include "display/display_wakeup.h"
#include "display/test_access.h"
#include "tests/support/log_text.h"
#include "tests/support/test_board.h"

namespace {

// Each test runs on a test board with freshly initialised parameters, display mode passthru and a
// fresh log. SetUp links the display to the board's playback environment so the setters' passthru
// effect can be read back from board_envs.playbackEnv, and TearDown clears that link again.
class DisplaySetters : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(tb_.ok());
    init_param(&board.params);
    board_envs.displayEnv.playback = &board_envs.playbackEnv;
    board_envs.displayEnv.mode.store(kDisplayPassthru);
    log_init();
  }
  void TearDown() override { board_envs.displayEnv.playback = nullptr; }
  TestBoard tb_;
};

}  // namespace

TEST_F(DisplaySetters, UpdateFromParamsCopiesTheSettingsAndWakes) {
  ParamBlock* p = get_params();
  ASSERT_NE(nullptr, p);
  p->display_standard = 12;
  p->display_mode = 2;
  p->display_output = 1;
  // The count taken before the call makes the check below prove exactly one wakeup, not just some.
  int wakes = display_wakeup_count();
  updateDisplayFromParams();
  EXPECT_EQ(12, board_envs.displayEnv.standard.load());
  EXPECT_EQ(2, getDisplayMode());
  EXPECT_EQ(1, board_envs.displayEnv.output.load());
  EXPECT_EQ(wakes + 1, display_wakeup_count());
  EXPECT_NE(std::string::npos, log_drain_text().find("updateDisplayFromParams: std=12 mode=2 output=1\n"));
}

// Each row calls one setter, then checks the mode it leaves, the playback passthru value, one
// wakeup and, where given, a log line.
TEST_F(DisplaySetters, SettersTable) {
  ParamBlock* p = get_params();
  p->dvr_audio_passthru = 1;
  struct Case {
    const char* what;
    void (*set)();
    int32_t mode;
    int32_t passthru;  // -1: unchanged
    const char* log;
  } const cases[] = {
      {"passthru", setDisplayPassthru, kDisplayPassthru, 1, nullptr},
      {"power off", setDisplayPowerOff, kDisplayPowerOff, -1, "setDisplayPowerOff: displayEnv.mode=8\n"},
      {"idle", setDisplayIdle, kDisplayIdle, 0, "setDisplayIdle: displayEnv.mode=0\n"},
  };
  for (const Case& c : cases) {
    // 0x7F7F is a value no row expects, so a row with -1 (power off) passes only if the setter
    // left passthru alone.
    board_envs.playbackEnv.passthru.store(0x7F7F);
    int wakes = display_wakeup_count();
    c.set();
    EXPECT_EQ(c.mode, getDisplayMode()) << c.what;
    EXPECT_EQ(c.passthru == -1 ? 0x7F7F : c.passthru, board_envs.playbackEnv.passthru.load()) << c.what;
    EXPECT_EQ(wakes + 1, display_wakeup_count()) << c.what;
    if (c.log)
      EXPECT_NE(std::string::npos, log_drain_text().find(c.log)) << c.what;
  }
  // The standard setter has no mode or passthru effect to check, only the stored standard and its
  // log line.
  setDisplayStd(9);
  EXPECT_EQ(9, board_envs.displayEnv.standard.load());
  EXPECT_NE(std::string::npos, log_drain_text().find("set display std 9\n"));
}

// "Display.Passthru" and "Display.Colorbars": a non-zero number selects the
// mode (and the in-memory "Display.DisplayMode"); zero leaves it only if it was selected.
TEST_F(DisplaySetters, PassthruAndColorbarsParsers) {
  ParamBlock* p = get_params();
  struct Case {
    const char* (*set)(std::string_view);
    const char* text;
    int32_t mode_before;
    int32_t mode_after;
    // The expected in-memory "Display.DisplayMode", e.g. 2 after colorbars is selected, or 8 kept
    // when the mode was power off.
    uint8_t param_after;
  } const cases[] = {
      {setOutputPassthru, "1", kDisplayIdle, kDisplayPassthru, 1},
      {setOutputColorbars, "5", kDisplayPassthru, kDisplayColorbars, 2},
      {setOutputPassthru, "0", kDisplayPassthru, kDisplayIdle, 0},
      {setOutputPassthru, "0", kDisplayColorbars, kDisplayColorbars, 2},  // not selected: left alone
      {setOutputColorbars, "0", kDisplayColorbars, kDisplayIdle, 0},
      {setOutputColorbars, "0", kDisplayPowerOff, kDisplayPowerOff, 8},
  };
  for (const Case& c : cases) {
    board_envs.displayEnv.mode.store(c.mode_before);
    // The parameter starts equal to the mode, so param_after shows whether the parser wrote it or
    // left it.
    p->display_mode = static_cast<uint8_t>(c.mode_before);
    // A null return means the text was accepted; a non-null return is the refusal used below.
    EXPECT_EQ(nullptr, c.set(c.text));
    EXPECT_EQ(c.mode_after, getDisplayMode()) << c.text << " from " << c.mode_before;
    EXPECT_EQ(c.param_after, p->display_mode) << c.text << " from " << c.mode_before;
  }
  board_envs.displayEnv.mode.store(kDisplayColorbars);
  // Text that is not a number, or is empty, is refused and leaves colorbars selected.
  EXPECT_NE(nullptr, setOutputPassthru("x"));
  EXPECT_NE(nullptr, setOutputPassthru(""));
  EXPECT_EQ(kDisplayColorbars, getDisplayMode());
}

TEST(ThreadAccess, EnvironmentsByChannel) {
  EXPECT_EQ(&board_envs.videoEnv[0], getVideoEnv(0));
  EXPECT_EQ(&board_envs.videoEnv[1], getVideoEnv(1));
  // Only channels 0 and 1 have a video environment; any other index gives null.
  EXPECT_EQ(nullptr, getVideoEnv(2));
  EXPECT_EQ(nullptr, getVideoEnv(-1));
  EXPECT_EQ(&board_envs.displayEnv, getDisplayEnv());
  EXPECT_EQ(&board_envs.overlayEnv, getOverlayEnv());
  setVideoPause(1, 1);
  // The pause setter takes the same channel index, so channel 2 is outside the range and the
  // environments stay as they were.
  setVideoPause(2, 1);  // ignored
  EXPECT_EQ(0, board_envs.videoEnv[0].pause.load());
  EXPECT_EQ(1, board_envs.videoEnv[1].pause.load());
  // Clears the pause again so no later test starts with channel 1 paused.
  setVideoPause(1, 0);
  EXPECT_EQ(0, getCpuLoad());  // no CPU-load object outside a boot
}
