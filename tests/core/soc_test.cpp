/*
 * Tests the SoC helpers. These cover wrapping timestamp arithmetic, the simulated register window
 * with its bounds and alignment rules, the media clock, and the power and reset sequences over PSC
 * registers. They also cover USB hub port switching through simulated device nodes. SocTest maps
 * the register window before each case; the Timestamp and UsbHub cases do not use it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/log.h"
#include "core/soc.h"
#include "core/test_access.h"
#include "platform/clock.h"
#include "platform/dev.h"
#include "platform/sim/dev_sim.h"
#include "platform/sim/card.h"
#include "platform/sim/usb_hub.h"
#include "tests/support/log_text.h"
#include "tests/support/test_board.h"

namespace {

class SocTest : public ::testing::Test {
 protected:
  void SetUp() override { map_soc_registers(); }
};

TEST(Timestamp, DiffAndAddKeepTheirOffByOneRules) {
  struct Diff {
    uint32_t a, b;
    int32_t want;
  } diffs[] = {
      {100, 90, -9}, {90, 100, 10}, {5, 5, 0}, {0, 0xFFFFFFFFu, 0}, {0xFFFFFFF0u, 0x10, 0x20}, {0x10, 0xFFFFFFF0u, -0x1F},
  };
  // A backward difference comes out one smaller in size than plain subtraction: 100 to 90 gives
  // -9, and 0x10 to 0xFFFFFFF0 gives -0x1F. A forward difference is exact even across the wrap, so
  // 0xFFFFFFF0 to 0x10 gives 0x20, and 0 to 0xFFFFFFFF (back by one) gives 0.
  for (const auto& d : diffs)
    EXPECT_EQ(timestamp_diff(d.a, d.b), d.want) << d.a << " " << d.b;
  struct Add {
    uint32_t a, b, want;
  } adds[] = {
      {0xFFFFFFFFu, 2, 2}, {1, 2, 3}, {0x80000000u, 0x80000000u, 1}, {0xFFFFFFFFu, 0, 0xFFFFFFFFu},
  };
  // A sum that wraps past 0 counts one more: 0xFFFFFFFF + 2 gives 2 rather than 1, and 0x80000000
  // + 0x80000000 gives 1. Sums that do not wrap, including adding 0, are plain.
  for (const auto& a : adds)
    EXPECT_EQ(timestamp_add(a.a, a.b), a.want) << a.a << " " << a.b;
}

TEST_F(SocTest, RegisterWindowOnly) {
  EXPECT_TRUE(soc_registers_mapped());
  // 0x01BFFFFC and 0x02000000 fall outside the window, so reads give 0xDEADBEEF and writes are
  // dropped; 0x01C70100 and 0x01FFFFFC are inside, the latter being its last word.
  EXPECT_EQ(reg_read(0x02000000), 0xDEADBEEFu);
  EXPECT_EQ(reg_read(0x01BFFFFC), 0xDEADBEEFu);
  reg_write(0x02000000, 5);
  EXPECT_EQ(reg_read(0x02000000), 0xDEADBEEFu);
  reg_write(0x01C70100, 0x12345678);
  EXPECT_EQ(reg_read(0x01C70100), 0x12345678u);
  // A 4-bit field at bit 8 takes only 0xB from 0xAB, so 0x12345678 becomes 0x12345B78.
  reg_write_field(0x01C70100, 8, 4, 0xAB);  // only the low 4 bits of the value
  EXPECT_EQ(reg_read(0x01C70100), 0x12345B78u);
  reg_write(0x01FFFFFC, 7);
  EXPECT_EQ(reg_read(0x01FFFFFC), 7u);
}

// A misaligned word would fault on the processor: it reads as an address
// outside the window and a write to it changes no word around it.
TEST_F(SocTest, MisalignedAddressesReadDeadbeefAndWritesAreIgnored) {
  reg_write(0x01C70200, 0x11223344);
  reg_write(0x01C70204, 0x55667788);
  // Offsets 1 to 3 and 5 to 7 are misaligned in each of the two words; the checks after the loop
  // show that neither word changed.
  for (uint32_t off : {1u, 2u, 3u, 5u, 6u, 7u}) {
    SCOPED_TRACE(off);
    EXPECT_EQ(reg_read(0x01C70200 + off), 0xDEADBEEFu);
    reg_write(0x01C70200 + off, 0xFFFFFFFFu);
    reg_write_field(0x01C70200 + off, 0, 8, 0xAA);
  }
  EXPECT_EQ(reg_read(0x01C70200), 0x11223344u);
  EXPECT_EQ(reg_read(0x01C70204), 0x55667788u);
  // The live media clock too, and the last bytes of the window.
  EXPECT_EQ(reg_read(kMediaClockReg + 2), 0xDEADBEEFu);
  // Both addresses lie within the window's range, but they are misaligned and still read as
  // outside.
  EXPECT_EQ(reg_read(0x01FFFFFF), 0xDEADBEEFu);
  EXPECT_EQ(reg_read(0x01FFFFFE), 0xDEADBEEFu);
}

TEST_F(SocTest, MediaClockRunsAndCanBeSet) {
  EXPECT_EQ(timestamp_check(), 0);
  // Starting just below the top makes the next reading wrap through 0; the unsigned subtraction
  // still gives the small elapsed count.
  timestamp_set(0xFFFFFF00u);
  uint32_t now = timestamp_now();
  EXPECT_LT(uint32_t(now - 0xFFFFFF00u), 90000u);  // moved on by less than a second (wraps through 0)
  // The clock is set back to 0 so that it is not left near the wrap.
  timestamp_set(0);
}

TEST_F(SocTest, PowerAndResetSequences) {
  psc_switch_modules(1);
  // After switching on, module control words 50 and 51 both read 0x703, and the PTCMD register
  // reads 1.
  EXPECT_EQ(reg_read(kPscMdctlBase + 4 * 50), 0x703u);
  EXPECT_EQ(reg_read(kPscMdctlBase + 4 * 51), 0x703u);
  EXPECT_EQ(reg_read(kPscPtcmd), 1u);
  soc_display_power(0);
  EXPECT_EQ(display_power_off(), 1);
  // Powering the display off changes module 50 to 0x702 and makes display_power_off report 1;
  // powering it back on clears the flag.
  EXPECT_EQ(reg_read(kPscMdctlBase + 4 * 50), 0x702u);
  soc_display_power(1);
  EXPECT_EQ(display_power_off(), 0);
  EXPECT_EQ(reg_read(kPscMdctlBase + 4 * 51), 0x703u);

  const uint32_t vpss[6] = {0x01C70004, 0x01C70008, 0x01C70010, 0x01C70014, 0x01C70018, 0x01C7001C};
  for (int i = 0; i < 6; i++)
    reg_write(vpss[i], 0x1000u + uint32_t(i));
  vpss_reset();
  // vpss_reset leaves these six registers as written, while module 47's control word ends at
  // 0x703.
  for (int i = 0; i < 6; i++)
    EXPECT_EQ(reg_read(vpss[i]), 0x1000u + uint32_t(i));
  EXPECT_EQ(reg_read(kPscMdctlBase + 4 * 47), 0x703u);

  reg_write(kUsbPhyCtrl, 0x40);
  usb_phy_reset();
  // usb_phy_reset leaves the PHY control register at the value written before it.
  EXPECT_EQ(reg_read(kUsbPhyCtrl), 0x40u);
}

// The board's hub: the port's power goes off and on, and each switch logs
// the port's status as the hub reports it.
TEST(UsbHub, SwitchesThePortAndLogsItsStatus) {
  SimBoardOptions opt;
  opt.usb_ext = "8M";
  TestBoard board(opt);
  ASSERT_TRUE(board.ok());
  LogCapture log;
  // Port 2 carries the simulated external drive; switching it off takes the drive off the bus, and
  // switching it on puts it back.
  EXPECT_EQ(0, usb_hub_port_power(kSimUsbHubDevice, 2, 0));
  EXPECT_FALSE(sim_usb_hub_port_powered(2));
  EXPECT_FALSE(sim_drive_on_bus(kSimDriveUsbExt));
  EXPECT_EQ(0, usb_hub_port_power(kSimUsbHubDevice, 2, 1));
  EXPECT_TRUE(sim_drive_on_bus(kSimDriveUsbExt));
  EXPECT_EQ(0, usb_hub_port_power(kSimUsbHubDevice, 4, 1));
  const std::string text = log.text();
  const size_t off = text.find("] Port  2 status: 0000  Power-Off\n");
  const size_t on = text.find("] Port  2 status: 0503  High-Speed Power-On Enabled Connected\n");
  EXPECT_NE(std::string::npos, off) << text;
  EXPECT_NE(std::string::npos, on) << text;
  // The status after switching off must appear in the log before the status after switching on.
  EXPECT_LT(off, on) << text;
  EXPECT_TRUE(log.has("] Port  4 status: 0100  Power-On\n")) << "a port with nothing on it" << text;
}

// A device whose descriptor is not a hub's answers 1, and nothing is switched.
TEST(UsbHub, ADeviceThatIsNoHubIsLeftAlone) {
  // The fake device answers an 18-byte descriptor only at offset 0 and counts every ioctl, so the
  // test can see whether any port request was sent.
  struct Storage : SimDevice {
    int requests = 0;
    ssize_t pread(DevFile&, void* buf, size_t len, off_t off) override {
      const uint8_t desc[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64};  // class in the interface: a drive
      if (off != 0 || len < sizeof desc)
        return 0;
      std::memcpy(buf, desc, sizeof desc);
      return sizeof desc;
    }
    int ioctl(DevFile&, unsigned long, void*) override {
      requests++;
      return 0;
    }
  };
  auto drive = std::make_shared<Storage>();
  dev_register("/dev/usbdev1.3", drive);
  LogCapture log;
  EXPECT_EQ(1, usb_hub_port_power("/dev/usbdev1.3", 1, 0));
  dev_unregister("/dev/usbdev1.3");
  // No request reached the device, so the descriptor check came before any switching.
  EXPECT_EQ(0, drive->requests);
  EXPECT_TRUE(log.has("] /dev/usbdev1.3 is not a hub\n")) << log.text();
}

TEST(UsbHub, UnknownDeviceNodeFailsWithErrno) {
  testing::internal::CaptureStderr();
  // No device is registered under this path, so the call fails with -ENOENT; its stderr output is
  // captured to keep the run quiet.
  int rc = usb_hub_port_power("/dev/bus/usb/001/002", 1, 1);
  testing::internal::GetCapturedStderr();
  EXPECT_LT(rc, 0);
  EXPECT_EQ(rc, -ENOENT);
}

}  // namespace
