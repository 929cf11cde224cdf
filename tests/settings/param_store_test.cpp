// Saving the settings to flash and loading them back: slots, banks, power
// cuts and the safe-boot button.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/param_store.h"
#include "platform/sim/gpio_device.h"
#include "platform/sim/sim_flash.h"
#include "tests/support/param_fixture.h"

namespace {

// CRC-32/MPEG-2 bit by bit, written apart from the program's table version.
uint32_t ref_crc_mpeg2(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint32_t>(p[i]) << 24;
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

class ParamStoreTest : public ParamFixture {
protected:
  void SetUp() override {
    ParamFixture::SetUp();
    flash_ = sim_flash_get();
    ASSERT_TRUE(flash_);
    flash_->clear_ops();
  }
  std::vector<uint8_t> image(uint32_t off, size_t n) {
    std::vector<uint8_t> out(n);
    FILE* f = std::fopen(board_.host("/dev/mtd0").c_str(), "rb");
    std::fseek(f, off, SEEK_SET);
    size_t got = std::fread(out.data(), 1, n, f);
    std::fclose(f);
    out.resize(got);
    return out;
  }
  void put_image(uint32_t off, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(board_.host("/dev/mtd0").c_str(), "r+b");
    std::fseek(f, off, SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // Saves with a recognisable value in a field.
  int save_value(uint32_t v) {
    block_.alarm_timeout = v % 3601;
    block_.serial_interval = v + 1;
    return save_param_block(&block_);
  }
  // What a freshly started store loads (-1 when nothing).
  int64_t reload() {
    ParamBlock fresh{};
    if (get_cur_param_block(&fresh) != 0)
      return -1;
    return static_cast<int64_t>(fresh.serial_interval) - 1;
  }
  bool bank_blank(uint32_t off) {
    for (uint8_t b : image(off, kParamBankSize))
      if (b != 0xFF)
        return false;
    return true;
  }
  std::vector<std::string> op_list() {
    std::vector<std::string> out;
    char buf[64];
    for (const auto& op : flash_->ops()) {
      std::snprintf(buf, sizeof buf, "%c%x", op.kind, op.offset);
      out.emplace_back(buf);
    }
    return out;
  }

  std::shared_ptr<SimFlash> flash_;
};

TEST_F(ParamStoreTest, FirstSaveOnEmptyFlashAndTheImageItWrites) {
  EXPECT_TRUE(flash_->ops().empty()) << "loading the defaults writes nothing";
  EXPECT_EQ(-1, reload());
  ASSERT_EQ(0, save_value(7));
  EXPECT_EQ((std::vector<std::string>{"w20000"}), op_list());
  auto img = image(0x20000, kParamBlockSize);
  EXPECT_EQ(1208u, le32(&img[0]));
  EXPECT_EQ(1u, le32(&img[8]));
  uint32_t stored = le32(&img[4]);
  std::memset(&img[4], 0, 4);
  EXPECT_EQ(ref_crc_mpeg2(img.data(), img.size()), stored);
  EXPECT_EQ(1u, block_.save_count);
  EXPECT_EQ(stored, block_.crc);
  // Unchanged: no second write.
  flash_->clear_ops();
  ASSERT_EQ(0, save_param_block(&block_));
  EXPECT_TRUE(flash_->ops().empty());
  EXPECT_EQ(7, reload());
}

TEST_F(ParamStoreTest, SlotsFillBanksAndBankSwitchesWipeTheOtherBank) {
  for (uint32_t i = 1; i <= 16; ++i)
    ASSERT_EQ(0, save_value(i));
  EXPECT_EQ(16, reload());
  EXPECT_TRUE(bank_blank(kParamBankB));
  flash_->clear_ops();
  ASSERT_EQ(0, save_value(17));  // bank A is full
  EXPECT_EQ((std::vector<std::string>{"e40000", "w40000", "e20000"}), op_list());
  EXPECT_TRUE(bank_blank(kParamBankA));
  EXPECT_EQ(17, reload());
  for (uint32_t i = 18; i <= 32; ++i)
    ASSERT_EQ(0, save_value(i));
  flash_->clear_ops();
  ASSERT_EQ(0, save_value(33));
  EXPECT_EQ((std::vector<std::string>{"e20000", "w20000", "e40000"}), op_list());
  EXPECT_EQ(33, reload());
  EXPECT_EQ(33u, block_.save_count);
}

TEST_F(ParamStoreTest, RefusedBlocksAndSizeWords) {
  ASSERT_EQ(0, save_value(1));
  ASSERT_EQ(0, save_value(2));
  // A newer block with a bad CRC above the good one: the older one is loaded.
  put_image(0x22000 + 100, {0x5A});
  log_drain_text();
  EXPECT_EQ(1, reload());
  EXPECT_NE(std::string::npos, log_drain_text().find("checksum incorrect at flash_offs=22000 size=1208 crc="));

  // A good block of 1000 bytes: the defaults, and success.
  std::vector<uint8_t> small(1000, 0);
  small[0] = 0xE8;
  small[1] = 0x03;
  small[8] = 9;
  uint32_t crc = ref_crc_mpeg2(small.data(), small.size());
  for (int i = 0; i < 4; ++i)
    small[4 + i] = static_cast<uint8_t>(crc >> (8 * i));
  put_image(0x24000, small);
  ParamBlock fresh{};
  EXPECT_EQ(0, get_cur_param_block(&fresh));
  EXPECT_EQ(0, std::memcmp(&fresh.gpio_alarm_enabled, &kParamDefaults.gpio_alarm_enabled, kParamBlockSize - 12));
  EXPECT_EQ(1208u, fresh.size);

  // A size word beyond a slot is refused without reading past it.
  put_image(0x26000, {0x00, 0x00, 0x01, 0x00});
  EXPECT_EQ(0, get_cur_param_block(&fresh));  // still the 1000-byte block below
  EXPECT_NE(std::string::npos, log_drain_text().find("refusing flash_offs=26000 params size 65536"));

  // A save after the converted load is still the newest.
  ASSERT_EQ(0, save_value(3));
  EXPECT_EQ(3, reload());
  EXPECT_EQ(10u, block_.save_count);
}

TEST_F(ParamStoreTest, FailedSaveIsReportedAndRetried) {
  ASSERT_EQ(0, save_value(1));
  uint32_t crc = block_.crc, count = block_.save_count;
  flash_->fail_write_at(0x22000);
  block_.alarm_timeout = 55;
  EXPECT_LT(save_param_block(&block_), 0);
  EXPECT_EQ(crc, block_.crc);
  EXPECT_EQ(count, block_.save_count);
  flash_->fail_write_at(-1);
  flash_->clear_ops();
  ASSERT_EQ(0, save_param_block(&block_));
  EXPECT_EQ(1u, flash_->ops().size());
  ParamBlock fresh{};
  ASSERT_EQ(0, get_cur_param_block(&fresh));
  EXPECT_EQ(55u, fresh.alarm_timeout);

  // A failed erase of the old bank is retried by the next save.
  for (uint32_t i = 2; i <= 15; ++i)
    ASSERT_EQ(0, save_value(i));
  flash_->fail_erase_at(0x20000);
  EXPECT_LT(save_value(16), 0);  // written in bank B, bank A could not be wiped
  EXPECT_EQ(16, reload());
  flash_->fail_erase_at(-1);
  flash_->clear_ops();
  ASSERT_EQ(0, save_value(17));
  EXPECT_EQ((std::vector<std::string>{"w42000", "e20000"}), op_list());
  EXPECT_EQ(17, reload());
}

// Cuts the power at every byte of a save and during its erases; after the
// "reboot" the newest saved settings (or the interrupted ones, when they
// reached the flash whole) load, and the next save and load work.
TEST_F(ParamStoreTest, PowerCutAtEveryByteNeverLosesOrRegresses) {
  struct Scenario {
    int saves_before;  // 3: an append in bank A; 16: the bank switch
  } scenarios[] = {{3}, {16}};
  for (const auto& sc : scenarios) {
    for (uint32_t i = 1; i <= static_cast<uint32_t>(sc.saves_before); ++i)
      ASSERT_EQ(0, save_value(i));
    const auto banks = image(kParamBankA, 2 * kParamBankSize);
    const ParamBlock saved = block_;
    const int64_t old_value = sc.saves_before;
    const int64_t new_value = 1000;
    std::vector<std::pair<int, uint32_t>> cuts;  // (erase number or 0 for the write, bytes)
    for (uint32_t n = 0; n <= kParamBlockSize; ++n)
      cuts.emplace_back(0, n);
    if (sc.saves_before == 16)
      for (int e = 1; e <= 2; ++e)
        for (uint32_t n : {0u, 0x1000u, 0x2000u + 600, 0x10000u, 0x1FFFFu})
          cuts.emplace_back(e, n);
    for (auto [erase, n] : cuts) {
      put_image(kParamBankA, banks);
      block_ = saved;
      if (erase)
        flash_->cut_power_during_erase(erase, n);
      else
        flash_->cut_power_after_bytes(n);
      block_.alarm_timeout = 1000 % 3601;
      block_.serial_interval = new_value + 1;
      save_param_block(&block_);
      ASSERT_TRUE(flash_->power_lost()) << erase << " " << n;
      flash_->restore_power();
      // Reboot: a new store loads what the flash holds.
      ParamBlock fresh{};
      ASSERT_EQ(0, get_cur_param_block(&fresh)) << erase << " " << n;
      int64_t got = static_cast<int64_t>(fresh.serial_interval) - 1;
      ASSERT_TRUE(got == old_value || got == new_value) << "cut " << erase << " " << n << " loaded " << got;
      block_ = fresh;
      block_.serial_interval = 2001;
      ASSERT_EQ(0, save_param_block(&block_)) << erase << " " << n;
      ASSERT_EQ(2000, reload()) << erase << " " << n;
    }
    put_image(kParamBankA, std::vector<uint8_t>(2 * kParamBankSize, 0xFF));
    block_ = kParamDefaults;
  }
}

TEST_F(ParamStoreTest, StaleBankAfterACutIsWipedByTheNextSave) {
  for (uint32_t i = 1; i <= 16; ++i)
    ASSERT_EQ(0, save_value(i));
  flash_->cut_power_during_erase(2, 0);  // the wipe of bank A after the switch
  save_value(17);
  flash_->restore_power();
  EXPECT_FALSE(bank_blank(kParamBankA));
  EXPECT_EQ(17, reload());  // bank B's block has the higher count
  ParamBlock fresh{};
  ASSERT_EQ(0, get_cur_param_block(&fresh));
  block_ = fresh;
  flash_->clear_ops();
  ASSERT_EQ(0, save_value(18));
  EXPECT_EQ((std::vector<std::string>{"w42000", "e20000"}), op_list());
  EXPECT_TRUE(bank_blank(kParamBankA));
  EXPECT_EQ(18, reload());
}

TEST_F(ParamStoreTest, SafeBootAndRestoreDefaultsSavesSurviveAReload) {
  for (uint32_t i = 1; i <= 5; ++i)
    ASSERT_EQ(0, save_value(i));
  // An unopened GPIO device never selects safe boot.
  gpio_close();
  ParamBlock other{};
  EXPECT_EQ(0, init_param(&other));
  EXPECT_EQ(6u, other.serial_interval);

  // Both buttons held at boot: the defaults are saved and stay.
  gpio_open();
  ASSERT_EQ(0, sim_gpio_set_input(kGpioFrontButton, 0));
  ASSERT_EQ(0, sim_gpio_set_input(kGpioSafeBoot, 0));
  gpio_close();
  gpio_open();
  ASSERT_EQ(1, gpio_safe_boot());
  log_drain_text();
  EXPECT_EQ(0, init_param(&other));
  EXPECT_NE(std::string::npos, log_drain_text().find("using default params due to button press"));
  EXPECT_EQ(kParamDefaults.serial_interval, other.serial_interval);
  EXPECT_EQ(6u, other.save_count);
  ParamBlock fresh{};
  ASSERT_EQ(0, get_cur_param_block(&fresh));
  EXPECT_EQ(kParamDefaults.serial_interval, fresh.serial_interval);
  sim_gpio_set_input(kGpioFrontButton, 1);
  sim_gpio_set_input(kGpioSafeBoot, 1);
  gpio_close();

  // Restore defaults after further saves.
  other.serial_interval = 42;
  ASSERT_EQ(0, save_param_block(&other));
  param_load_defaults();
  ASSERT_EQ(0, save_param_block(&other));
  ASSERT_EQ(0, get_cur_param_block(&fresh));
  EXPECT_EQ(kParamDefaults.serial_interval, fresh.serial_interval);
  EXPECT_EQ(8u, fresh.save_count);
}

TEST_F(ParamStoreTest, BlockLoadsBackByteForByte) {
  // Unnamed bytes and the crop rectangle are kept through validation and saving.
  block_.video[1].crop_width = 640;
  block_.unnamed1205[2] = 0x77;
  block_.unnamed441[0] = 0x12;
  std::strcpy(block_.video[0].osd.message, "Camera ^d");
  param_validate();
  ASSERT_EQ(0, save_param_block(&block_));
  ParamBlock fresh{};
  ASSERT_EQ(0, get_cur_param_block(&fresh));
  EXPECT_EQ(0, std::memcmp(&fresh, &block_, sizeof fresh));
}

}  // namespace
