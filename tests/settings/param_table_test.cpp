// The parameter block's layout, defaults and table rows with their conversions.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "capture/test_access.h"
#include "core/param_block.h"
#include "core/param_store.h"
#include "core/param_table.h"
#include "capture/burnin.h"
#include "core/test_access.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "display/display_wakeup.h"
#include "display/display_setters.h"
#include "display/test_access.h"
#include "tests/support/param_fixture.h"
#include "ui/test_access.h"
#include "ui/ui_keys.h"

namespace {

// Pairs a row name with the integer that param_read_int must return for that row from
// kParamDefaults. Only integer-readable rows appear here; text rows are checked separately in
// DefaultsMatchTheTable.
struct ExpectedDefault {
  const char* name;
  int64_t value;
};

// The defaults column of the settings table, row by row.
constexpr ExpectedDefault kExpectedDefaults[] = {
    {"GpioAlarmEnabled", 0},
    {"GpioInTrigLevel", 1},
    {"GpioOutDefault", 0},
    {"AlarmTimeout", 0},
    {"VlockAlarmEnabled", 0},
    {"VlockThreshold", 0},
    {"Video[0].StreamMode", 0},
    {"Video[0].BitRate", 5000000},
    {"Video[0].RateMode", 0},
    {"Video[0].Interlaced", 1},
    {"Video[0].Flip", 0},
    {"Video[0].GOPSize", 30},
    {"Video[0].FrameRate", 1},
    {"Video[0].JPEGQuality", 90},
    {"Video[0].AspectRatio", 0},
    {"Video[0].RTMPAudio", 1},
    {"Video[0].H264Level", 40},
    {"Video[0].H264Profile", 100},
    {"Video[0].IntraFrameQP", 23},
    {"Video[0].InterPFrameQP", 23},
    {"Video[0].SliceMode", 0},
    {"Video[0].OSD.X", 0},
    {"Video[0].OSD.Y", 0},
    {"Video[0].OSD.DateFormat", 0},
    {"Video[0].OSD.TimeFormat", 0},
    {"Video[0].OSD.Transparent", 0},
    {"Video[0].OSD.Enabled", 0},
    {"Video[1].StreamMode", 3},
    {"Video[1].BitRate", 2000000},
    {"Video[1].RateMode", 0},
    {"Video[1].Interlaced", 0},
    {"Video[1].Flip", 0},
    {"Video[1].GOPSize", 30},
    {"Video[1].FrameRate", 1},
    {"Video[1].JPEGQuality", 90},
    {"Video[1].AspectRatio", 0},
    {"Video[1].RTMPAudio", 1},
    {"Video[1].H264Level", 40},
    {"Video[1].H264Profile", 100},
    {"Video[1].IntraFrameQP", 23},
    {"Video[1].InterPFrameQP", 23},
    {"Video[1].SliceMode", 0},
    {"Video[1].OSD.X", 0},
    {"Video[1].OSD.Y", 0},
    {"Video[1].OSD.DateFormat", 0},
    {"Video[1].OSD.TimeFormat", 0},
    {"Video[1].OSD.Transparent", 0},
    {"Video[1].OSD.Enabled", 0},
    {"Audio.VolumeLeft", 0},
    {"Audio.VolumeRight", 0},
    {"Audio.AGCLeft", 0},
    {"Audio.AGCRight", 0},
    {"Audio.Input", 2},
    {"Audio.OutVolumeLeft", 100},
    {"Audio.OutVolumeRight", 100},
    {"Audio.Channels", 1},
    {"Audio.MonoMode", 1},
    {"Audio.BitRate", 192000},
    {"Audio.SampleRate", 48000},
    {"Audio.Mute", 0},
    {"Capture.Standard", 0},
    {"Capture.Interpolate", 0},
    {"Capture.Brightness", 128},
    {"Capture.Saturation", 128},
    {"Capture.Hue", 0},
    {"Capture.Contrast", 128},
    {"MotionVectorStream", 0},
    {"Capture.Input", 0},
    {"Privacy_Left", 0},
    {"Privacy_Top", 0},
    {"Privacy_Width", 0},
    {"Privacy_Height", 0},
    {"Capture_ColorKiller", 0},
    {"Capture_ForceInputMode", 0},
    {"Capture_ForceInputMode2", 0},
    {"Display.StreamFormat", 0},
    {"Display.StartMode", 0},
    {"Display.DisplayMode", 1},
    {"Display.Output", 0},
    {"Display.UDPPort", 0},
    {"Display.Standard", 5},
    {"Display.OSD.X", 0},
    {"Display.OSD.Y", 0},
    {"Display.OSD.DateFormat", 0},
    {"Display.OSD.TimeFormat", 0},
    {"Display.OSD.Transparent", 0},
    {"Display.OSD.Enabled", 0},
    {"Recording.Source", 1},
    {"Recording.StartMode", 0},
    {"Recording.Format", 0},
    {"Recording.DurationMode", 0},
    {"Recording.Duration", 0},
    {"Recording.Segments", 1},
    {"Recording.StorageDevice", 4},
    {"Recording.SeekAmount", 10},
    {"Recording.MuteAtStart", 0},
    {"Serial.BaudRate", 115200},
    {"Serial.Interval", 1000},
    {"Serial.StreamID", 1},
    {"Serial.StartMode", 0},
    {"Serial.TCPPort", 0},
    {"Serial_Parity", 0},
    {"Keys.Map[0]", 0},
    {"Keys.Map[1]", 1},
    {"Keys.Map[2]", 2},
    {"Keys.Map[3]", 3},
    {"Keys.Map[4]", 4},
    {"Keys.Map[5]", 13},
    {"Keys.Map[6]", 5},
    {"Keys.Map[7]", 13},
    {"Keys.Map[8]", 13},
    {"Keys.MenuBackOption", 0},
    {"DVR.SplashScreenTime", 5},
    {"DVR_DisableExtPorts", 0},
    {"DVR_SnapshotDuration", 0},
    {"DVR_HideParamsMenu", 0},
    {"DVR_SnapshotOverlayDisable", 0},
    {"DVR_RecordingShow", 4},
    {"DVR_StatusX", 50},
    {"DVR_StatusY", 50},
    {"DVR_PAL_StatusX", 50},
    {"DVR_PAL_StatusY", 50},
    {"DVR_MenuAlpha", 6},
    {"DVR_StatusIcons", 0},
    {"DVR_Copy_or_Move", 0},
    {"DVR_Esc_disabled", 0},
    {"DVR_AudioPassthru", 0},
    {"DVR_GroupSelect", 0},
    {"DVR_AudioCfg", 0},
    {"DVR_DisableOverlayOnBoot", 0},
    {"DVR_PrimaryOverlayFontSize", 2},
    {"DVR_KeyboardLayout", 0},
    {"DVR_MenuTextSize", 0},
    {"DVR_SecondaryOverlay[0].font", 2},
    {"DVR_SecondaryOverlay[0].background", 0},
    {"DVR_SecondaryOverlay[0].x", 150},
    {"DVR_SecondaryOverlay[0].y", 100},
    {"DVR_SecondaryOverlay[1].font", 2},
    {"DVR_SecondaryOverlay[1].background", 0},
    {"DVR_SecondaryOverlay[1].x", 150},
    {"DVR_SecondaryOverlay[1].y", 100},
    {"DVR_SecondaryOverlay[2].font", 2},
    {"DVR_SecondaryOverlay[2].background", 0},
    {"DVR_SecondaryOverlay[2].x", 150},
    {"DVR_SecondaryOverlay[2].y", 100},
    {"DVR_SecondaryOverlay[3].font", 2},
    {"DVR_SecondaryOverlay[3].background", 0},
    {"DVR_SecondaryOverlay[3].x", 150},
    {"DVR_SecondaryOverlay[3].y", 100},
    {"DVR_AllowModes", 0},
    {"DeveloperMode", 0},
};

// Checks that every byte of the block is claimed exactly once. The claims come from the 12-byte
// header, each non-computed row, the per-channel bytes that only computed rows reach, and the
// listed unnamed ranges. An overlap leaves a count of 2 or more on a byte, and a gap leaves 0.
TEST(ParamLayout, EveryByteIsOneRowOrListedUnnamed) {
  // Counts the claims per byte. Because owner.at() throws when an index passes kParamBlockSize, a
  // row whose offset plus size runs off the block fails the test instead of writing past the
  // vector.
  std::vector<int> owner(kParamBlockSize, 0);
  auto claim = [&](uint32_t off, uint32_t len) {
    for (uint32_t i = off; i < off + len; ++i)
      owner.at(i)++;
  };
  // These are the three little-endian words the store test reads with le32 at offsets 0, 4 and 8.
  claim(0, 12);  // size, CRC, save count
  size_t computed = 0;
  for (const auto& row : param_table()) {
    if (row.computed()) {
      ++computed;
      continue;
    }
    claim(row.offset, row.size);
  }
  // Two channel bases, 204 bytes apart. For base 24 the claims are bytes 24–27, byte 42, and bytes
  // 47–55.
  for (uint32_t ch : {24u, 228u}) {
    claim(ch, 4);  // width and height, reached through the computed rows
    claim(ch + 18, 1);
    // Nine bytes from ch+23: for channel 0 that is bytes 47 through 55.
    claim(ch + 23, 9);  // one unnamed byte and the crop rectangle
  }
  // Byte ranges that no row names. For example, {725, 43} covers bytes 725–767, so unnamed725[42]
  // is its last byte. {1205, 3} ends at byte 1207, the final byte of the 1208-byte block.
  for (auto [off, len] : std::vector<std::pair<uint32_t, uint32_t>>{
           {15, 1}, {22, 2}, {441, 3}, {453, 3}, {463, 1}, {467, 1}, {725, 43}, {895, 1}, {906, 2}, {1123, 1},
           {1205, 3}})
    claim(off, len);
  // Requiring exactly 1 catches both a double claim and an unclaimed byte. The message names the
  // offending offset.
  for (uint32_t i = 0; i < kParamBlockSize; ++i)
    EXPECT_EQ(1, owner[i]) << "byte " << i;
  // Adding a row to the table without raising kParamRowCount fails here.
  EXPECT_EQ(kParamRowCount, param_table().size());
  EXPECT_EQ(30u, computed);
}

// Compares every listed default against the table and checks the bytes that no row reads.
TEST(ParamLayout, DefaultsMatchTheTable) {
  const ParamBlock& d = kParamDefaults;
  EXPECT_EQ(1208u, d.size);
  // The defaults carry no CRC or save count. The store test shows a save filling both in, with
  // save_count 1 after the first save.
  EXPECT_EQ(0u, d.crc);
  EXPECT_EQ(0u, d.save_count);
  // Each expected name must resolve. ASSERT_NE stops the test before *row would dereference a null
  // result.
  for (const auto& e : kExpectedDefaults) {
    const ParamEntry* row = param_find(e.name);
    ASSERT_NE(nullptr, row) << e.name;
    EXPECT_EQ(e.value, param_read_int(*row, d)) << e.name;
  }
  // Every text row's default is the empty string, i.e. a zero first byte.
  for (const auto& row : param_table())
    if (row.type == ParamType::Text)
      EXPECT_EQ(0, param_field(row, d)[0]) << row.name;
  // Every number's default lies in its row's range.
  for (const auto& row : param_table())
    if (row.type == ParamType::Int) {
      // Bounds are min and top(), the same pair the range error text prints in
      // RangeErrorTextsAreExact.
      EXPECT_LE(row.min, param_read_int(row, d)) << row.name;
      EXPECT_GE(row.top(), param_read_int(row, d)) << row.name;
    }
  // Unnamed and crop bytes have no row, so their defaults are read straight from the struct.
  EXPECT_EQ(1, d.video[0].unnamed18);
  EXPECT_EQ(1, d.video[1].unnamed18);
  EXPECT_EQ(0, d.video[0].crop_width);
  EXPECT_EQ(0, d.unnamed725[42]);
}

TEST(ParamLayout, RowsAreFoundByNameIgnoringCase) {
  auto rows = param_table();
  for (size_t i = 0; i < rows.size(); ++i) {
    // Upper-cases the whole name so the lookup must match regardless of case.
    std::string upper = rows[i].name;
    for (char& c : upper)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const ParamEntry* found = param_find(upper);
    // Rows 128 and 129 share a name. param_find returns the earlier one, so index 129 expects
    // &rows[128].
    if (i == 129) {  // the second "Timestamp" row only carries the formatter
      EXPECT_EQ(&rows[128], found);
      continue;
    }
    EXPECT_EQ(&rows[i], found) << rows[i].name;
  }
  // An unknown name gives nullptr rather than some nearby row.
  EXPECT_EQ(nullptr, param_find("NoSuchRow"));
}

using ParamRows = ParamFixture;

TEST_F(ParamRows, RangeErrorTextsAreExact) {
  for (const auto& row : param_table()) {
    if (row.type != ParamType::Int)
      continue;
    char text[32], want[64];
    if (row.is_signed()) {
      std::snprintf(text, sizeof text, "%lld", static_cast<long long>(row.min - 1));
      std::snprintf(want, sizeof want, "Value out of range %d (%d-%d)", static_cast<int>(row.min - 1),
                    static_cast<int>(row.min), static_cast<int>(row.top()));
      EXPECT_STREQ(want, set(row.name, text)) << row.name;
    }
    if (row.top() >= UINT32_MAX)
      continue;
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(row.top() + 1));
    // Signed rows print their bounds with %d and unsigned rows with %u, so the expected text
    // follows the row's signedness.
    if (row.is_signed())
      std::snprintf(want, sizeof want, "Value out of range %d (%d-%d)", static_cast<int>(row.top() + 1),
                    static_cast<int>(row.min), static_cast<int>(row.top()));
    else
      std::snprintf(want, sizeof want, "Value out of range %u (%u-%u)", static_cast<unsigned>(row.top() + 1),
                    static_cast<unsigned>(row.min), static_cast<unsigned>(row.top()));
    EXPECT_STREQ(want, set(row.name, text)) << row.name;
  }
}

TEST_F(ParamRows, IntegersAreStrictAndLoweredToTheStep) {
  // 5050000 is accepted but stored as 5000000. The value is lowered to the step, not rounded up.
  EXPECT_EQ(nullptr, set("Video[0].BitRate", "5050000"));
  EXPECT_EQ(5000000u, block_.video[0].bit_rate);
  EXPECT_STREQ("Value out of range 20000001 (100000-20000000)", set("Video[0].BitRate", "20000001"));
  EXPECT_EQ(nullptr, set("Capture.Hue", "-127"));
  EXPECT_EQ(-127, block_.capture_hue);
  EXPECT_EQ(nullptr, set("Capture.Hue", "127"));
  EXPECT_STREQ("Value out of range -128 (-127-127)", set("Capture.Hue", "-128"));
  // The unsigned maximum itself is accepted and stored whole.
  EXPECT_EQ(nullptr, set("DVR_AllowModes", "4294967295"));
  EXPECT_EQ(4294967295u, block_.dvr_allow_modes);
  EXPECT_EQ(nullptr, set("Audio.SampleRate", "47000"));  // lowered to the grid from 44100
  EXPECT_EQ(44100u, block_.audio_sample_rate);
  // Refused forms: empty text, trailing letters, embedded spaces, hex, overflow, a value one past
  // 32 bits, a sign on an unsigned row, a lone sign, and a decimal point.
  for (const char* bad : {"", "12abc", "1 2", "0x10", "99999999999999999999", "4294967296", "-1", "+", "1.5"}) {
    EXPECT_STREQ("Invalid value", set("DVR_AllowModes", bad)) << bad;
  }
  // None of the refused texts touched the field; it still holds the last accepted value.
  EXPECT_EQ(4294967295u, block_.dvr_allow_modes);
  // Only channels 0 and 1 exist, so index 2 finds no row.
  EXPECT_STREQ("No such parameter", set("Video[2].BitRate", "1"));
}

TEST_F(ParamRows, TextRows) {
  // 159 characters is the longest message accepted; one more is refused with "Value too long" and
  // the old text is kept.
  std::string max(159, 'm');
  EXPECT_EQ(nullptr, set("Video[0].OSD.Message", max.c_str()));
  EXPECT_EQ(max, get("Video[0].OSD.Message"));
  EXPECT_STREQ("Value too long", set("Video[0].OSD.Message", (max + "m").c_str()));
  EXPECT_EQ(max, get("Video[0].OSD.Message"));
  // Directory and language texts must be a single path component without control characters. A
  // slash anywhere, exactly "." or "..", and control bytes including tab are all refused.
  for (const char* bad : {"a/b", "/abs", ".", "..", "ctl\x01", "tab\there"}) {
    EXPECT_STREQ("Invalid value", set("Recording.Directory", bad)) << bad;
    EXPECT_STREQ("Invalid value", set("DVR_Language", bad)) << bad;
  }
  EXPECT_EQ(nullptr, set("DVR_Language", "Deutsch"));
  // "..x" passes because only the exact names "." and ".." are refused.
  EXPECT_EQ(nullptr, set("Recording.Directory", "..x"));
  EXPECT_EQ("Deutsch", get("DVR_Language"));
  EXPECT_EQ(nullptr, set("Recording.Directory", ""));
  EXPECT_EQ("", get("Recording.Directory"));
}

TEST_F(ParamRows, ByteAndComputedConversions) {
  // "1080i30" is stored as code 12, which reads back as "1080i60". The setter also pushes 12 into
  // the display environment.
  EXPECT_EQ(nullptr, set("Display.Standard", "1080i30"));
  EXPECT_EQ(12, block_.display_standard);
  EXPECT_EQ("1080i60", get("Display.Standard"));
  EXPECT_EQ(12, getDisplayEnv()->standard.load());
  EXPECT_EQ(nullptr, set("Capture.Standard", "1080"));
  EXPECT_EQ(16, block_.capture_standard);
  // Stored codes are read back by name: 20 gives "1080i60" and 17 gives "NONE".
  block_.capture_standard = 20;
  EXPECT_EQ("1080i60", get("Capture.Standard"));
  block_.capture_standard = 17;
  EXPECT_EQ("NONE", get("Capture.Standard"));
  EXPECT_STREQ("Invalid value", set("Capture.Standard", ""));
  EXPECT_STREQ("Invalid value", set("Capture.Standard", "1080p300"));

  // Stream B accepts 768x576 but refuses width 1280. Stream A refuses height 1081, and the message
  // names which dimension failed.
  EXPECT_EQ(nullptr, set("Video[1].Resolution", "768x576"));
  EXPECT_EQ("768x576", get("Video[1].Resolution"));
  EXPECT_STREQ("Invalid width", set("Video[1].Resolution", "1280x720"));
  EXPECT_STREQ("Invalid height", set("Video[0].Resolution", "1920x1081"));
  EXPECT_EQ(nullptr, set("Video[0].Resolution", "auto"));
  EXPECT_EQ("auto", get("Video[0].Resolution"));
  for (const char* bad : {"", "x", "12x", "x12", "1920x1080x", "123456x1", "12 x 10"})
    EXPECT_STREQ("Invalid resolution", set("Video[0].Resolution", bad)) << bad;

  // "Auto" with a capital is accepted. Once 1920x1080 is published, channel 0 reports 1920 and
  // channel 1 reports 640.
  EXPECT_EQ(nullptr, set("Video[1].Resolution", "Auto"));
  capture_publish_size(1920, 1080);
  EXPECT_EQ("1920", get("Video[0].Width"));
  EXPECT_EQ("640", get("Video[1].Width"));  // stream B follows the input at a third
  EXPECT_EQ(nullptr, set("Video[1].AspectRatio", "16:9"));
  // With 16:9, ScaledWidth comes from stream B's height of 1080 / 3 = 360, giving 360 * 16 / 9 =
  // 640.
  EXPECT_EQ("640", get("Video[1].ScaledWidth"));  // 360 * 16 / 9
  EXPECT_STREQ("Invalid value", set("Video[0].Width", "100"));
  EXPECT_EQ(nullptr, set("Video[0].Width", "1280"));
  EXPECT_EQ("1280", get("Video[0].Width"));
  // Clears the published input size so later tests do not inherit it.
  capture_publish_size(0, 0);

  EXPECT_EQ(nullptr, set("Video[0].FrameRate", "15"));
  // A frame rate of "15" is stored as code 2, and it still reads back as "15" after the input rate
  // changes to 29.97.
  EXPECT_EQ(2, block_.video[0].frame_rate);
  EXPECT_EQ("15", get("Video[0].FrameRate"));
  capture_publish_rate(captureGetInputSnapshot().interlaced, 29970);
  EXPECT_EQ("15", get("Video[0].FrameRate"));
  capture_publish_rate(captureGetInputSnapshot().interlaced, 59940);
  EXPECT_STREQ("Invalid value", set("Video[0].FrameRate", "0.2"));  // decimation 300 is refused, not wrapped
  EXPECT_STREQ("Invalid value", set("Video[0].FrameRate", "200"));
  EXPECT_STREQ("Invalid value", set("Video[0].FrameRate", "abc"));

  EXPECT_STREQ("Invalid value", set("Video[0].H264Level", "14"));
  EXPECT_EQ(nullptr, set("Video[0].H264Level", "50"));
  EXPECT_STREQ("Invalid value", set("Video[0].H264Profile", "88"));
  EXPECT_EQ(nullptr, set("Video[0].AspectRatio", "NONE"));
  EXPECT_STREQ("Invalid value", set("Video[0].AspectRatio", "16:10"));

  EXPECT_STREQ("Invalid state", set("Recording.State", ""));
  EXPECT_STREQ("Invalid state", set("Recording.State", "go"));
  EXPECT_EQ("Stopped", get("Recording.Status"));

  int posts = dvr_post_key_count();
  // KeyPress 3 posts key code 8 and KeyPress 40 posts 0. "-1" is refused without posting, so the
  // post count rises by exactly two.
  EXPECT_EQ(nullptr, set("KeyPress", "3"));
  EXPECT_EQ(8u, dvr_post_key_last());
  EXPECT_EQ(nullptr, set("KeyPress", "40"));
  EXPECT_EQ(0u, dvr_post_key_last());
  EXPECT_STREQ("Invalid value", set("KeyPress", "-1"));
  EXPECT_EQ(posts + 2, dvr_post_key_count());

  EXPECT_EQ("7206", get("BoardModel"));
  EXPECT_EQ("min:100000 max:0 avg:0 (ms)", get("latency_ts_a"));
  EXPECT_EQ("0", get("CustomZipSize"));
  captureSetVideoStatus(1);
  // With lock reported, the resolution is formatted as width x height, "i" for interlaced, and the
  // rate with two decimals: 59940 becomes "59.94".
  capture_publish_input(1920, 1080, 1, 59940, CaptureTimings{});
  EXPECT_EQ("1920x1080i59.94", get("Capture.Resolution"));
  captureSetVideoStatus(0);
  // Losing lock switches the text to "No video lock" even though a size is still published.
  EXPECT_EQ("No video lock", get("Capture.Resolution"));
  capture_publish_size(0, 0);
}

// param_validate repairs out-of-range and malformed fields and leaves bytes that no integer row
// reads untouched.
TEST_F(ParamRows, ValidationRepairsAndKeepsUnnamedBytes) {
  block_.video[0].crop_x = 17;
  block_.unnamed725[3] = 0x5A;
  block_.audio_mute = 9;                              // out of range
  block_.capture_hue = -128;                          // signed, out of range
  block_.video[0].aspect_ratio = 7;                   // no text form
  block_.recording_directory[0] = '/';                // not one component
  // Fills the URL with no terminator; validation cuts it to 79 characters.
  std::memset(block_.display_url, 'u', sizeof block_.display_url);  // unterminated
  block_.dvr_language[0] = static_cast<char>(0xFF);   // erased flash
  // With the whole key map zeroed, validation puts the default 13 back at index 5.
  std::memset(block_.keys_map, 0, sizeof block_.keys_map);
  block_.keys_menu_back_option = 2;
  // Unlike set(), which lowers 47000 to 44100, validation replaces 32000 with the default 48000.
  block_.audio_sample_rate = 32000;
  block_.dvr_disable_overlay_on_boot = 1;
  block_.video[0].osd.enabled = 3;
  block_.video[1].frame_rate = 200;                   // any decimation is kept
  param_validate();
  EXPECT_EQ(17, block_.video[0].crop_x);
  EXPECT_EQ(0x5A, block_.unnamed725[3]);
  EXPECT_EQ(0, block_.audio_mute);
  EXPECT_EQ(0, block_.capture_hue);
  EXPECT_EQ(0, block_.video[0].aspect_ratio);
  EXPECT_EQ(0, block_.recording_directory[0]);
  EXPECT_EQ(79u, std::strlen(block_.display_url));
  EXPECT_EQ(0, block_.dvr_language[0]);
  EXPECT_EQ(13, block_.keys_map[5]);
  EXPECT_EQ(0, block_.keys_menu_back_option);
  EXPECT_EQ(48000u, block_.audio_sample_rate);
  EXPECT_EQ(0, block_.video[0].osd.enabled);
  EXPECT_EQ(200, block_.video[1].frame_rate);
}

TEST_F(ParamRows, ChangeGroupsAndApply) {
  log_drain_text();
  // The burn-in channels on this block, with 720x480 frames: an apply lays a
  // channel out, which clamps its position into the frame.
  osdInit(&block_);
  for (int ch = 0; ch < 3; ++ch)
    osdSetFrameFormat(ch, 720, 480, 0, 720);
  // A change to a group-0 row leaves the changed-groups mask empty.
  EXPECT_EQ(nullptr, set("Video[0].BitRate", "1000000"));  // group 0
  EXPECT_EQ(0u, param_changed_groups());
  EXPECT_EQ(nullptr, set("Video[0].StreamMode", "0"));     // unchanged value
  EXPECT_EQ(0u, param_changed_groups());
  EXPECT_EQ(nullptr, set("Video[0].StreamMode", "10"));    // MPEG-4 beside channel 1's JPEG
  EXPECT_EQ(nullptr, set("Capture.Brightness", "100"));
  EXPECT_EQ(nullptr, set("Display.Output", "2"));
  EXPECT_EQ(nullptr, set("Display.OSD.X", "1920"));
  EXPECT_EQ(nullptr, set("Video[1].OSD.Y", "1200"));
  // Writing the struct directly bypasses set(), so no group is marked and the value is not clamped
  // by the apply.
  block_.video[0].osd.x = 1900;  // group 28 is not marked
  EXPECT_EQ(nullptr, set("Serial.BaudRate", "9600"));
  // The mask expected from the five changed sets, with the unchanged and group-0 sets adding
  // nothing.
  EXPECT_EQ((1u << 1) | (1u << 24) | (1u << 23) | (1u << 26) | (1u << 27) | (1u << 15), param_changed_groups());
  int captures = capture_settings_changed_count();
  int displays = display_wakeup_count();
  // A single apply clears the mask and sends exactly one capture-settings notice and one display
  // wakeup, even though several groups were marked.
  param_apply_changes();
  EXPECT_EQ(0u, param_changed_groups());
  EXPECT_EQ(captures + 1, capture_settings_changed_count());
  EXPECT_EQ(displays + 1, display_wakeup_count());
  EXPECT_EQ(1900, block_.video[0].osd.x);  // channel 0 not laid out
  // The stored 1200 is clamped so the 13-line font-0 text ends at the bottom of the 480-line
  // frame: 480 - 13 = 467.
  EXPECT_EQ(480 - 13, block_.video[1].osd.y);  // font 0 keeps a 13-line text inside
  EXPECT_EQ(720, block_.display_osd.x);
  osdInit(nullptr);  // the channels no longer point into this test's block
  std::string log = log_drain_text();
  // The apply logs a line for group 1 but none for group 15.
  EXPECT_NE(std::string::npos, log.find("i=1\n"));
  EXPECT_EQ(std::string::npos, log.find("i=15\n"));
}

TEST_F(ParamRows, StreamSizeAndBitRateEstimates) {
  // Stream 1 estimate: video 5,000,000 plus audio 192,000 is 5,192,000. Adding 5192000 * 8 / 188 =
  // 220,936 gives 5,412,936 in total.
  EXPECT_EQ(5192000u + 5192000u * 8 / 188, param_stream_bitrate(1));  // H.264 + AAC in TS
  EXPECT_EQ(2000000u, param_stream_bitrate(2));                      // JPEG
  // Stream 4 estimate: 1 channel × 48000 Hz × 16 bits is 768,000.
  EXPECT_EQ(1u * 48000 * 16, param_stream_bitrate(4));
  EXPECT_EQ(192000u, param_stream_bitrate(5));
  // An unknown stream number estimates to 0.
  EXPECT_EQ(0u, param_stream_bitrate(9));

  int w = 0, h = 0;
  // An explicit 704x480 for stream 1 is read back unchanged.
  ASSERT_EQ(0, setStreamResolution(1, 704, 480));
  ASSERT_EQ(0, getStreamResolution(1, &w, &h));
  EXPECT_EQ(704, w);
  EXPECT_EQ(480, h);
  capture_publish_size(1280, 720);
  // Setting 0x0 makes stream 1 follow the published 1280x720 input and report 640x360.
  ASSERT_EQ(0, setStreamResolution(1, 0, 0));
  ASSERT_EQ(0, getStreamResolution(1, &w, &h));
  EXPECT_EQ(640, w);
  EXPECT_EQ(360, h);
  // Stream number 2 returns -1 from getStreamResolution.
  EXPECT_EQ(-1, getStreamResolution(2, &w, &h));
  capture_publish_size(0, 0);
}

}  // namespace
