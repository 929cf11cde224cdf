// The settings the advanced configuration menus store, at the extremes the
// menus can reach: each survives a reboot (the block saved to flash, loaded
// and validated again) and a "config.txt" written and read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/param_store.h"
#include "tests/support/param_fixture.h"

namespace {

// A row and the values its menu can store: the smallest, the largest and one between.
struct MenuRow {
  const char* name;
  int64_t values[3];
};

const MenuRow kAdvancedRows[] = {
    {"Keys.MenuBackOption", {0, 2, 1}},
    {"Keys.Map[0]", {0, 18, 17}},
    {"Keys.Map[8]", {18, 0, 13}},
    {"DVR_DisableExtPorts", {0, 1, 1}},
    {"DVR_HideParamsMenu", {0, 1, 0}},
    {"DVR_RecordingShow", {0, 6, 5}},  // Enabled; Hide 5sec with the dot; Disabled with the dot
    {"DVR_StatusX", {5, 640, 20}},     // 5 .. the OSD width
    {"DVR_StatusY", {5, 461, 20}},     // 5 .. the OSD height - 19
    {"DVR_StatusIcons", {0, 1, 0}},
    {"DVR_MenuAlpha", {0, 7, 3}},
    {"DVR_Esc_disabled", {0, 1, 1}},
    {"DVR_AudioCfg", {0, 4, 2}},
    {"DVR_KeyboardLayout", {0, 1, 0}},
    {"DVR_MenuTextSize", {1, 3, 2}},
    {"DVR.SplashScreenTime", {0, 10, 5}},
    {"Capture_ForceInputMode", {0, 0x90, 0x48}},  // Auto; 1080p30 CVI; 720p60 AHD
    {"Capture_ForceInputMode2", {2, 0x84, 0x50}},  // PAL; 720p25 CVI; 1080p30 AHD
    {"Display.Standard", {0, 18, 6}},
    {"Display.Output", {0, 2, 0}},
    {"DVR_AllowModes", {0, (1 << 14) | (1 << 15) | (1 << 9) | (1 << 10) | (1 << 8) | (1 << 7), 1 << 10}},
    {"Capture.Brightness", {0, 255, 128}},
    {"Capture.Contrast", {0, 255, 128}},
    {"Capture.Hue", {-127, 127, 0}},
    {"Capture.Saturation", {0, 255, 128}},
};

class AdvancedRows : public ParamFixture {
 protected:
  // Stores value set v of every row into the live block as a menu does (no range check).
  void store_set(int v) {
    for (const MenuRow& r : kAdvancedRows)
      param_write_int(*param_find(r.name), *get_params(), r.values[v]);
  }
  // Rows of the live block that differ from value set v.
  std::vector<std::string> differences(int v) {
    std::vector<std::string> out;
    for (const MenuRow& r : kAdvancedRows) {
      const int64_t now = param_read_int(*param_find(r.name), *get_params());
      if (now != r.values[v])
        out.push_back(std::string(r.name) + " = " + std::to_string(now) + ", stored " + std::to_string(r.values[v]));
    }
    return out;
  }
};

TEST_F(AdvancedRows, ExtremesSurviveARebootAndAConfigTxtRoundTrip) {
  for (const MenuRow& r : kAdvancedRows)
    ASSERT_NE(param_find(r.name), nullptr) << r.name;
  for (int v = 0; v < 3; v++) {
    SCOPED_TRACE(v);
    store_set(v);
    ASSERT_EQ(0, save_param_block(get_params()));

    // The next boot: the block from flash, validated.
    ParamBlock booted{};
    log_drain_text();
    ASSERT_EQ(0, init_param(&booted));
    EXPECT_EQ(differences(v), std::vector<std::string>{}) << log_drain_text();

    ASSERT_EQ(0, param_write_config("/media/mmc/config.txt"));
    param_load_defaults();
    ASSERT_EQ(0, param_read_config("/media/mmc/config.txt"));
    param_validate();
    EXPECT_EQ(differences(v), std::vector<std::string>{}) << log_drain_text();
    init_param(&block_);
  }
}

// The channel-0 size the display output mode sets lives in computed rows that
// "config.txt" does not carry: it survives the reboot.
TEST_F(AdvancedRows, DisplayModeChannelSizeSurvivesAReboot) {
  const struct {
    uint16_t w, h;
  } sizes[] = {{0, 0}, {1920, 1080}, {1280, 720}, {720, 576}, {720, 480}};
  for (const auto& s : sizes) {
    get_params()->video[0].width = s.w;
    get_params()->video[0].height = s.h;
    ASSERT_EQ(0, save_param_block(get_params()));
    ParamBlock booted{};
    ASSERT_EQ(0, init_param(&booted));
    EXPECT_EQ(booted.video[0].width, s.w);
    EXPECT_EQ(booted.video[0].height, s.h);
    init_param(&block_);
  }
}

}  // namespace
