// Every value the setup menus can store survives a reboot (the block saved
// to flash, loaded and validated again) and a config.txt round trip.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/container_ops.h"
#include "core/containers.h"
#include "core/param_store.h"
#include "tests/support/param_fixture.h"

namespace {

struct RowValues {
  const char* name;
  std::vector<int64_t> values;  // integers, stored in the row's size
};

// The extremes each setup row stores (the menus' own choices and limits).
const RowValues kRows[] = {
    {"Capture.Input", {0, 1}},
    {"Video[0].BitRate", {2000000, 10000000}},
    {"Capture.Interpolate", {0, 1}},
    {"Recording.SeekAmount", {0, 120}},
    {"Video[1].JPEGQuality", {50, 97}},
    {"DVR_SnapshotOverlayDisable", {0, 1}},
    {"Recording.StartMode", {0, 1}},
    {"Recording.Format", {0, 3}},
    {"Recording.DurationMode", {0, 1, 5}},
    {"Recording.Duration", {1, 10, 4096, 4194304}},
    {"Audio.VolumeLeft", {0, 119}},
    {"Audio.VolumeRight", {0, 119}},
    {"Audio.AGCLeft", {0, 1}},
    {"Audio.AGCRight", {0, 1}},
    {"Recording.MuteAtStart", {0, 2}},
    {"Audio.Input", {0, 1}},
    {"Audio.Channels", {1, 2}},
    {"Audio.MonoMode", {0, 2}},
    {"Audio.OutVolumeLeft", {0, 100}},
    {"Audio.OutVolumeRight", {0, 100}},
    {"DVR_AudioPassthru", {0, 1}},
    {"Recording.StorageDevice", {4}},
    {"Serial.BaudRate", {9600, 115200}},
    {"Serial.StartMode", {0, 1}},
    {"Serial.StreamID", {3, 9}},
};

// The language row stores "English default" or a file name that the Set
// Language menu offers: at most 19 characters, the field's 20 bytes with the terminator.
const char* const kLanguages[] = {"English default", "abcdefghijklmnopqrs"};

class SetupRows : public ParamFixture {
 protected:
  void store(const ParamEntry& row, int64_t value) {
    std::memcpy(param_field(row, block_), &value, row.size);  // little-endian host
  }
  int64_t load(const ParamEntry& row, const ParamBlock& b) {
    int64_t v = 0;
    std::memcpy(&v, param_field(row, b), row.size);
    return v;
  }
  // The block after a reboot: saved to flash, loaded and validated.
  ParamBlock rebooted() {
    EXPECT_EQ(0, save_param_block(&block_));
    ParamBlock fresh{};
    EXPECT_EQ(0, init_param(&fresh));
    init_param(&block_);  // the store points at the test's block again
    return fresh;
  }
  // The block after writing config.txt and reading it over the defaults.
  ParamBlock round_tripped() {
    const ParamBlock kept = block_;
    EXPECT_EQ(0, param_write_config("/media/mmc/config.txt"));
    block_ = kParamDefaults;
    EXPECT_EQ(0, param_read_config("/media/mmc/config.txt"));
    const ParamBlock read = block_;
    block_ = kept;
    return read;
  }
};

TEST_F(SetupRows, ExtremesSurviveRebootAndConfigText) {
  for (const RowValues& r : kRows) {
    const ParamEntry* row = param_find(r.name);
    ASSERT_NE(row, nullptr) << r.name;
    for (int64_t v : r.values) {
      SCOPED_TRACE(std::string(r.name) + " = " + std::to_string(v));
      block_ = kParamDefaults;
      store(*row, v);
      EXPECT_EQ(load(*row, rebooted()), v) << log_peek_text();
      EXPECT_EQ(load(*row, round_tripped()), v);
    }
  }
}

// Every value a registered container format records in is one the setting
// takes, keeps over a reboot and writes to config.txt; the next one is refused.
TEST_F(SetupRows, RegisteredRecordingFormatsSurviveRebootAndConfigText) {
  const ParamEntry* row = param_find("Recording.Format");
  ASSERT_NE(row, nullptr);
  int values = 0;
  for (const ContainerEntry& c : container_registry()) {
    for (int8_t v : c.format->recording) {
      if (v < 0)
        continue;
      SCOPED_TRACE(std::string(c.format->name) + " = " + std::to_string(v));
      block_ = kParamDefaults;
      ASSERT_EQ(param_set_by_text("Recording.Format", std::to_string(v).c_str()), nullptr);
      EXPECT_EQ(load(*row, block_), v);
      EXPECT_EQ(load(*row, rebooted()), v) << log_peek_text();
      EXPECT_EQ(load(*row, round_tripped()), v);
      values += 1;
    }
  }
  EXPECT_EQ(values, recording_format_max() + 1);
  const std::string next = std::to_string(recording_format_max() + 1);
  EXPECT_STREQ(param_set_by_text("Recording.Format", next.c_str()), ("Value out of range " + next + " (0-3)").c_str());
}

TEST_F(SetupRows, LanguageNamesSurviveRebootAndConfigText) {
  const ParamEntry* row = param_find("DVR_Language");
  ASSERT_NE(row, nullptr);
  for (const char* name : kLanguages) {
    SCOPED_TRACE(name);
    block_ = kParamDefaults;
    std::memset(block_.dvr_language, 0, sizeof block_.dvr_language);
    std::memcpy(block_.dvr_language, name, std::strlen(name));
    const ParamBlock a = rebooted();
    EXPECT_EQ(std::string(a.dvr_language, strnlen(a.dvr_language, sizeof a.dvr_language)), name);
    const ParamBlock b = round_tripped();
    EXPECT_EQ(std::string(b.dvr_language, strnlen(b.dvr_language, sizeof b.dvr_language)), name);
  }
}

}  // namespace
