// The "config.txt" text form: writing, reading and the round trip.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "core/param_store.h"
#include "core/quit.h"
#include "core/thread_access.h"
#include "display/display_env.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "tests/support/param_fixture.h"

namespace {

class ParamConfig : public ParamFixture {
protected:
  std::string read(const char* path) {
    std::string s;
    pf_read_file(path, s);
    return s;
  }
  void write(const char* path, const std::string& text) { ASSERT_EQ(0, pf_write_file(path, text)); }
};

// A value of each stored row other than its default (and its own text form).
void set_non_defaults(ParamBlock& b) {
  // i counts every row, computed ones included, so each text row gets its own distinct value.
  int i = 0;
  for (const auto& row : param_table()) {
    ++i;
    if (row.computed())
      continue;
    uint8_t* f = param_field(row, b);
    switch (row.type) {
    case ParamType::Text: {
      // Path rows get a short name without spaces or slashes, since the reader can refuse a path
      // such as "../up"; other text rows get a phrase with spaces.
      std::string v = param_is_path_row(row) ? "dir" + std::to_string(i) : "text of row " + std::to_string(i);
      // The value is cut to row.size - 1 so the terminating zero fits, and the field is zeroed
      // first so the whole-field memcmp in the round trip sees no old tail.
      v.resize(std::min<size_t>(v.size(), row.size - 1));
      std::memset(f, 0, row.size);
      std::memcpy(f, v.data(), v.size());
      break;
    }
    case ParamType::Int: {
      // Takes the largest value on the step grid counted from min. For example, min 0, top 10 and
      // step 3 give 10 - 10 % 3 = 9. If that value is the default, min is used instead.
      int64_t v = row.top() - (row.top() - row.min) % row.step;
      if (v == param_read_int(row, kParamDefaults))
        v = row.min;
      param_write_int(row, b, v);
      break;
    }
    case ParamType::Byte:
      break;
    default:
      break;
    }
  }
  // Fields set directly with values whose text forms are checked below: capture_standard 14 is
  // written as "1080p30" and frame rate 3 as "10".
  b.capture_standard = 14;
  b.display_standard = 9;
  b.video[0].frame_rate = 3;
  b.video[1].frame_rate = 2;
  b.video[0].aspect_ratio = 1;
  b.video[1].aspect_ratio = 2;
  b.video[0].h264_level = 41;
  b.video[1].h264_level = 31;
  b.video[0].h264_profile = 77;
  b.video[1].h264_profile = 66;
  b.display_mode = 3;
  b.dvr_disable_overlay_on_boot = 0;  // so "Video[0].OSD.Enabled" round-trips
  // crop_x and unnamed725 are named by no row; the check at the end expects crop_x to come back as
  // 0.
  b.video[0].crop_x = 99;
  b.unnamed725[0] = 0x42;
}

TEST_F(ParamConfig, RoundTripOfEveryStoredRow) {
  set_non_defaults(block_);
  const ParamBlock written = block_;
  ASSERT_EQ(0, param_write_config("/media/mmc/config.txt"));
  std::string text = read("/media/mmc/config.txt");
  EXPECT_NE(std::string::npos, text.find("Video[0].BitRate = 20000000\r\n"));
  EXPECT_NE(std::string::npos, text.find("Capture.Standard = 1080p30\r\n"));
  EXPECT_NE(std::string::npos, text.find("Video[0].FrameRate = 10\r\n"));
  // DeveloperMode and Resolution never appear in the file, and no ".tmp" file is left behind after
  // the write.
  EXPECT_EQ(std::string::npos, text.find("DeveloperMode"));
  EXPECT_EQ(std::string::npos, text.find("Resolution"));
  EXPECT_FALSE(pf_access("/media/mmc/config.txt.tmp", F_OK) == 0);

  // The block is reset to defaults before reading, so a field that matches can only have come from
  // the file.
  block_ = kParamDefaults;
  ASSERT_EQ(0, param_read_config("/media/mmc/config.txt"));
  for (const auto& row : param_table()) {
    if (row.computed() || std::strcmp(row.name, "DeveloperMode") == 0)
      continue;
    EXPECT_EQ(0, std::memcmp(param_field(row, block_), param_field(row, written), row.size)) << row.name;
  }
  // Bytes no row names are not part of the text form.
  EXPECT_EQ(0, block_.video[0].crop_x);
}

TEST_F(ParamConfig, RowsThatCannotRoundTrip) {
  struct Case {
    const char* name;
    void (*prepare)(ParamBlock&);
  } cases[] = {
      {"Video[0].OSD.Message", [](ParamBlock& b) { std::strcpy(b.video[0].osd.message, "  padded  "); }},
      {"Capture.Standard", [](ParamBlock& b) { b.capture_standard = 20; }},        // prints as 1080i60 (12)
      {"Display.Standard", [](ParamBlock& b) { b.display_standard = 3; }},         // "NONE"
      {"Video[1].AspectRatio", [](ParamBlock& b) { b.video[1].aspect_ratio = 5; }},  // ""
  };
  for (const auto& c : cases) {
    block_ = kParamDefaults;
    c.prepare(block_);
    ParamBlock written = block_;
    ASSERT_EQ(0, param_write_config("/media/mmc/config.txt"));
    block_ = kParamDefaults;
    ASSERT_EQ(0, param_read_config("/media/mmc/config.txt"));
    const ParamEntry* row = param_find(c.name);
    EXPECT_NE(0, std::memcmp(param_field(*row, block_), param_field(*row, written), row->size)) << c.name;
  }
  // A frame rate while the input rate is unknown (0) reads back as refused.
  capture_publish_rate(captureGetInputSnapshot().interlaced, 0);
  block_ = kParamDefaults;
  block_.video[0].frame_rate = 4;
  ASSERT_EQ(0, param_write_config("/media/mmc/config.txt"));
  block_ = kParamDefaults;
  ASSERT_EQ(0, param_read_config("/media/mmc/config.txt"));
  EXPECT_EQ(1, block_.video[0].frame_rate);
}

// The settings as the running recorder holds them (start-up leaves
// "Display.DisplayMode" at 0, Idle): what it writes reads back without a
// refused line, and a block saved so is kept whole at the next start.
TEST_F(ParamConfig, TheRecordersOwnSettingsReadBackWithoutARefusal) {
  block_ = kParamDefaults;
  block_.display_mode = 0;
  const ParamBlock written = block_;
  ASSERT_EQ(0, param_write_config("/media/mmc/config.txt"));
  EXPECT_NE(std::string::npos, read("/media/mmc/config.txt").find("Display.DisplayMode = 0\r\n"));
  block_ = kParamDefaults;
  // The log is drained before reading so that only messages from this read and the validation are
  // searched.
  log_drain_text();
  ASSERT_EQ(0, param_read_config("/media/mmc/config.txt"));
  std::string log = log_drain_text();
  EXPECT_EQ(std::string::npos, log.find("can't set")) << log;
  for (const auto& row : param_table())
    if (!row.computed())
      EXPECT_EQ(0, std::memcmp(param_field(row, block_), param_field(row, written), row.size)) << row.name;
  param_validate();
  log = log_drain_text();
  EXPECT_EQ(std::string::npos, log.find("reset to default")) << log;
  EXPECT_EQ(0, block_.display_mode);
}

TEST_F(ParamConfig, ReaderLines) {
  // The line runs past the reader's limit; the default bit rate checked below shows that the
  // cut-off tail is not read as a line of its own.
  std::string longline = "Video[0].OSD.Message = " + std::string(190, 'x') + " Video[1].BitRate = 300000";
  write("/media/mmc/config.txt",
        "Video[0].BitRate = 2000000   \r\n"
        "# comment line\n"
        "Video[1].GOPSize=12\n"
        "Video[0].OSD.Message = hello\n"
        "Display.OSD.Message =\n"
        "DeveloperMode = 1\n"
        "Recording.Directory = ../up\n" +
            longline +
            "\n"
            "Audio.Mute = 2\n"
            "NoSuchRow = 1\n"
            "Serial.Interval = 77");
  // A non-empty message is placed first so that the empty value is seen to clear it.
  block_.display_osd.message[0] = 'z';
  log_drain_text();
  ASSERT_EQ(0, param_read_config("/media/mmc/config.txt"));
  std::string log = log_drain_text();
  EXPECT_EQ(2000000u, block_.video[0].bit_rate);
  EXPECT_EQ(12, block_.video[1].gop_size);
  EXPECT_STREQ("hello", block_.video[0].osd.message);
  EXPECT_STREQ("", block_.display_osd.message);  // the empty value, not the line before
  EXPECT_EQ(0, block_.developer_mode);
  // "../up" is refused, so the directory stays empty; "DeveloperMode = 1" also leaves the field at
  // 0, while Audio.Mute accepts 2.
  EXPECT_STREQ("", block_.recording_directory);
  EXPECT_EQ(kParamDefaults.video[1].bit_rate, block_.video[1].bit_rate);  // the overlong line's tail
  EXPECT_EQ(2, block_.audio_mute);
  EXPECT_EQ(77u, block_.serial_interval);  // a last line without a line feed
  EXPECT_NE(std::string::npos, log.find("can't set '#' to 'omment line' (rc=3)"));
  EXPECT_NE(std::string::npos, log.find("can't set 'NoSuchRow' to '1' (No such parameter)"));
  EXPECT_NE(std::string::npos, log.find("can't set 'Recording.Directory' to '../up' (Invalid value)"));
  // A missing file and a null path both give -1.
  EXPECT_EQ(-1, param_read_config("/media/mmc/missing.txt"));
  EXPECT_EQ(-1, param_read_config(nullptr));
}

// The computed rows act when a file sets them: the display's mode, the media
// clock, a reboot and a channel's stored height; their formatters read the
// state back (the writer leaves them out of the file).
TEST_F(ParamConfig, ComputedRowsActWhenAFileSetsThem) {
  DisplayEnv& d = *getDisplayEnv();
  // Passthru is set first so the "Display.Colorbars" line is seen to change the mode.
  d.mode.store(kDisplayPassthru);
  // The published 1920x1080 input size is what heights of 0 follow: 1080 for stream A, and a
  // third, 1080 / 3 = 360, for stream B.
  capture_publish_size(1920, 1080);
  write("/media/mmc/config.txt",
        "Display.Colorbars = 1\n"
        "Timestamp = 123456789\n"
        "Video[0].Height = 720\n"
        "Video[1].Height = 577\n"
        "Reboot = 0\n");
  log_drain_text();
  ASSERT_EQ(0, param_read_config("/media/mmc/config.txt"));
  const std::string log = log_drain_text();
  EXPECT_EQ(kDisplayColorbars, d.mode.load());
  EXPECT_EQ(2, block_.display_mode);
  EXPECT_EQ("1", get("Display.Colorbars"));
  EXPECT_EQ("0", get("Display.Passthru"));
  // clock_90k counts 90000 ticks a second, so the bound is 60 s = 5,400,000 ticks; the unsigned
  // difference stays small only if the clock ran on from 123456789.
  EXPECT_LT(clock_90k() - 123456789u, 60u * 90000u) << "the media clock runs on from the value set";
  // By name "Timestamp" finds the row that sets the clock; the next row reads it.
  EXPECT_EQ("<none>", get("Timestamp"));
  // This relies on table order: the entry right after the one that sets the clock is the one that
  // reads it back.
  const ParamEntry& reader = *(param_find("Timestamp") + 1);
  char now[32] = "";
  ASSERT_GT(param_format_value(reader, now, sizeof now), 0);
  EXPECT_LT(std::stoul(now) - 123456789u, 60u * 90000u);
  EXPECT_EQ(720, block_.video[0].height);
  EXPECT_EQ("720", get("Video[0].Height"));
  EXPECT_EQ(0, block_.video[1].height) << "stream B is at most 576 lines";
  EXPECT_EQ("360", get("Video[1].Height")) << "0 follows the input, a third of it for stream B";
  EXPECT_NE(std::string::npos, log.find("can't set 'Video[1].Height' to '577' (Invalid value)"));
  // "Reboot = 0" leaves the quit code as it was.
  EXPECT_EQ(kQuitRunning, quit_code_get()) << "only 1 reboots";

  // Zero turns off only the mode it names; the last line reboots.
  write("/media/mmc/config.txt",
        "Display.Passthru = 0\n"
        "Video[0].Height = 0\n"
        "Display.Colorbars = 0\n"
        "Display.Passthru = 1\n"
        "Reboot = 1\n");
  ASSERT_EQ(0, param_read_config("/media/mmc/config.txt"));
  const std::string steps = log_drain_text();
  // The positions of the three log lines prove the order: Passthru 0 keeps the colour bars (mode
  // 2), then Colorbars 0 goes to Idle, then Passthru 1.
  const size_t kept = steps.find("setOutputPassthru: displayEnv.mode=2\n"),
               idle = steps.find("setOutputColorbars: displayEnv.mode=0\n"),
               live = steps.find("setOutputPassthru: displayEnv.mode=1\n");
  EXPECT_NE(std::string::npos, kept) << "Passthru 0 leaves the colour bars on\n" << steps;
  EXPECT_TRUE(idle != std::string::npos && idle > kept) << steps;
  EXPECT_TRUE(live != std::string::npos && live > idle) << steps;
  EXPECT_EQ(kDisplayPassthru, d.mode.load());
  EXPECT_EQ(1, block_.display_mode);
  EXPECT_EQ("1", get("Display.Passthru"));
  EXPECT_EQ("0", get("Display.Colorbars"));
  EXPECT_EQ("1080", get("Video[0].Height"));
  EXPECT_EQ(kQuitReboot, quit_code_get());
  // The quit code and input size are put back so later tests start from a running state with an
  // unknown input size.
  quit_code_set(kQuitRunning);
  capture_publish_size(0, 0);
}

TEST_F(ParamConfig, LongTextIsCutTo99Characters) {
  // 159 'a' characters plus the terminator; the writer emits only the first 99.
  std::memset(block_.video[0].osd.message, 'a', 159);
  block_.video[0].osd.message[159] = 0;
  ASSERT_EQ(0, param_write_config("/media/mmc/config.txt"));
  std::string text = read("/media/mmc/config.txt");
  EXPECT_NE(std::string::npos, text.find("Video[0].OSD.Message = " + std::string(99, 'a') + "\r\n"));
}

}  // namespace
