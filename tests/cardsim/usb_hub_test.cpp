// The simulated USB hub on the USB file system: its descriptors, port power
// through the hub class requests, the drives its ports feed, a drive that
// hangs until its power is cycled, the control words and the board settings.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/sim/board_settings.h"
#include "platform/dev.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "platform/sim/card.h"
#include "platform/sim/control.h"
#include "platform/sim/usb_hub.h"
#include "platform/storage_devices.h"
#include "tests/cardsim/cardsim_util.h"
#include "tests/support/test_board.h"

namespace {

SimBoardOptions with_drives(int int_port = 1, int ext_port = 2) {
  SimBoardOptions opt;
  opt.usb_int = "8M";
  opt.usb_ext = "8M";
  opt.usb_int_port = int_port;
  opt.usb_ext_port = ext_port;
  return opt;
}

// The hub opened as the program opens it.
class Hub {
public:
  Hub() : fd_(dev_open(kSimUsbHubDevice, O_RDWR)) {}
  bool ok() const { return fd_.get() >= 0; }
  // A control transfer: the bytes moved, or -errno.
  int control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint8_t* data = nullptr,
              uint16_t length = 0) {
    usbdevfs_ctrltransfer ct{};
    ct.bRequestType = type;
    ct.bRequest = request;
    ct.wValue = value;
    ct.wIndex = index;
    ct.wLength = length;
    ct.timeout = 5000;
    ct.data = data;
    const int rc = dev_ioctl(fd_.get(), USBDEVFS_CONTROL, &ct);
    return rc < 0 ? -errno : rc;
  }
  int power(int port, bool on) { return control(0x23, on ? 3 : 1, 8, uint16_t(port)); }
  // wPortStatus, or -errno.
  int status(int port) {
    uint8_t st[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const int rc = control(0xA3, 0, 0, uint16_t(port), st, sizeof st);
    return rc == 4 ? st[0] | st[1] << 8 : rc < 0 ? rc : -EPROTO;
  }
  int fd() const { return fd_.get(); }

private:
  DevHandle fd_;
};

TEST(UsbHubSim, DescriptorsAreAFourPortHubWithPowerSwitchedPerPort) {
  TestBoard board(with_drives());
  ASSERT_TRUE(board.ok());
  Hub hub;
  ASSERT_TRUE(hub.ok());
  uint8_t desc[18] = {};
  ASSERT_EQ(ssize_t(sizeof desc), dev_read(hub.fd(), desc, sizeof desc));
  EXPECT_EQ(18, desc[0]);
  EXPECT_EQ(1, desc[1]);
  EXPECT_EQ(0x0200, desc[2] | desc[3] << 8) << "USB 2.0";
  EXPECT_EQ(9, desc[4]) << "hub class";
  uint8_t config[9] = {};
  ASSERT_EQ(ssize_t(sizeof config), dev_read(hub.fd(), config, sizeof config)) << "the configuration follows";
  EXPECT_EQ(2, config[1]);

  uint8_t hd[16] = {};
  ASSERT_EQ(9, hub.control(0xA0, 6, 0x2900, 0, hd, sizeof hd));
  EXPECT_EQ(0x29, hd[1]);
  EXPECT_EQ(kBoardUsbHubPorts, hd[2]);
  EXPECT_EQ(1, hd[3] & 3) << "power switched per port";
  uint8_t seven[7] = {};
  EXPECT_EQ(7, hub.control(0xA0, 6, 0x2900, 0, seven, sizeof seven)) << "no more than asked for";

  // Requests the hub does not know stall; other ioctls are not its own.
  EXPECT_EQ(-EPIPE, hub.control(0x23, 3, 4, 1)) << "a port reset";
  EXPECT_EQ(-EPIPE, hub.power(0, false));
  EXPECT_EQ(-EPIPE, hub.power(kBoardUsbHubPorts + 1, false));
  EXPECT_EQ(-EPIPE, hub.status(kBoardUsbHubPorts + 1));
  int unused = 0;
  EXPECT_EQ(-1, dev_ioctl(hub.fd(), USBDEVFS_RESET, &unused));
  EXPECT_EQ(ENOTTY, errno);
  for (int port = 1; port <= kBoardUsbHubPorts; ++port)
    EXPECT_TRUE(sim_usb_hub_port_powered(port)) << "unchanged by what was refused";
}

// A port switched off takes its drive away as a pull does; switched on, the
// drive is back. The other drive stays.
TEST(UsbHubSim, PortPowerTakesItsDriveAwayUntilItIsOnAgain) {
  TestBoard board(with_drives());
  ASSERT_TRUE(board.ok());
  std::string out;
  ASSERT_EQ(0, shell_run("mount -o ro /dev/sdb1 /media/ext 2>&1", &out)) << out;
  ASSERT_EQ(0, shell_run("mount -o remount,rw /dev/sdb1 /media/ext 2>&1", &out)) << out;
  const int fd = pf_open("/media/ext/open.ts", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const char bytes[188] = {0x47};
  ASSERT_EQ(188, pf_write(fd, bytes, sizeof bytes));

  Hub hub;
  ASSERT_TRUE(hub.ok());
  EXPECT_EQ(0x0503, hub.status(2)) << "power, high speed, enabled, connected";
  EXPECT_EQ(0x0100, hub.status(3)) << "power, nothing on it";
  ASSERT_EQ(0, hub.power(2, false));
  EXPECT_EQ(0x0000, hub.status(2));
  EXPECT_FALSE(node(kSimUsbExtDevice));
  EXPECT_TRUE(node(kSimUsbIntDevice)) << "port 1 keeps its power";
  EXPECT_FALSE(sim_drive_on_bus(kSimDriveUsbExt));
  EXPECT_TRUE(sim_drive_present(kSimDriveUsbExt)) << "the drive is still in";
  EXPECT_EQ(-1, pf_write(fd, bytes, sizeof bytes));
  EXPECT_EQ(EIO, errno);
  EXPECT_EQ(0, shell_run("umount /media/ext", &out)) << "the mount goes with the drive: " << out;
  EXPECT_NE(0, shell_run("mount -o ro /dev/sdb1 /media/ext 2>&1", &out));

  ASSERT_EQ(0, hub.power(2, true));
  EXPECT_EQ(0x0503, hub.status(2));
  EXPECT_TRUE(node(kSimUsbExtDevice));
  ASSERT_EQ(0, shell_run("mount -o rw /dev/sdb1 /media/ext 2>&1", &out)) << out;
  EXPECT_EQ(-1, pf_write(fd, bytes, sizeof bytes)) << "what was open stays dead";
  pf_close(fd);
  const int again = pf_open("/media/ext/open.ts", O_WRONLY | O_APPEND);
  ASSERT_GE(again, 0);
  EXPECT_EQ(188, pf_write(again, bytes, sizeof bytes));
  pf_close(again);
  EXPECT_EQ(1, sim_usb_hub_port_offs(2));
  EXPECT_EQ(0, sim_usb_hub_port_offs(1));

  // A drive put in while its port is off stays off the bus until the power comes.
  ASSERT_EQ(0, shell_run("umount /media/ext", &out)) << out;
  ASSERT_EQ(0, hub.power(2, false));
  ASSERT_EQ(0, sim_drive_remove(kSimDriveUsbExt));
  ASSERT_EQ(0, sim_drive_insert(kSimDriveUsbExt));
  EXPECT_FALSE(node(kSimUsbExtDevice));
  ASSERT_EQ(0, hub.power(2, true));
  EXPECT_TRUE(node(kSimUsbExtDevice));
}

// A hung drive leaves the bus and comes back only through a power cycle of
// its port (or a pull); a port that feeds no drive changes nothing.
TEST(UsbHubSim, AHungDriveAnswersAgainAfterItsPowerWasOff) {
  TestBoard board(with_drives(3, 0));
  ASSERT_TRUE(board.ok());
  EXPECT_EQ(3, platform_usb_storage_port(0));
  EXPECT_EQ(0, platform_usb_storage_port(1));
  Hub hub;
  ASSERT_TRUE(hub.ok());
  EXPECT_EQ("ok", sim_control_run("usb-drive int hang"));
  EXPECT_FALSE(node(kSimUsbIntDevice));
  EXPECT_EQ(0x0100, hub.status(3)) << "powered, nothing answers";
  ASSERT_EQ(0, hub.power(3, true));
  EXPECT_FALSE(node(kSimUsbIntDevice)) << "power that stays on does not wake it";
  ASSERT_EQ(0, hub.power(3, false));
  ASSERT_EQ(0, hub.power(3, true));
  EXPECT_TRUE(node(kSimUsbIntDevice));
  EXPECT_EQ(0x0503, hub.status(3));

  // The external drive is on no hub port: no port's power reaches it, and a
  // hang lasts until it is pulled and put back.
  EXPECT_EQ("ok", sim_control_run("usb-drive ext hang"));
  for (int port = 1; port <= kBoardUsbHubPorts; ++port) {
    ASSERT_EQ(0, hub.power(port, false));
    ASSERT_EQ(0, hub.power(port, true));
  }
  EXPECT_FALSE(node(kSimUsbExtDevice));
  ASSERT_EQ(0, sim_drive_remove(kSimDriveUsbExt));
  ASSERT_EQ(0, sim_drive_insert(kSimDriveUsbExt));
  EXPECT_TRUE(node(kSimUsbExtDevice));

  EXPECT_EQ("ok 1=on 2=on 3=on/int 4=on; switched off 1 1 2 1", sim_control_run("usb-hub"));
  EXPECT_EQ("error: usage: usb-hub", sim_control_run("usb-hub off"));
  EXPECT_EQ(0, sim_drive_remove(kSimDriveUsbInt));
  EXPECT_EQ("error: usb-drive: no drive in", sim_control_run("usb-drive int hang"));
  EXPECT_EQ(0u, sim_control_run("card hang").rfind("error:", 0)) << "the card is on no hub";
}

TEST(UsbHubSim, BoardInitWritesThePortsAndRefusesOnesTheHubLacks) {
  {
    TestBoard board(with_drives(4, 0));
    ASSERT_TRUE(board.ok());
    EXPECT_EQ("4", board_setting("usb_int_port", ""));
    EXPECT_EQ("0", board_setting("usb_ext_port", ""));
  }
  {
    TestBoard board;
    ASSERT_TRUE(board.ok());
    EXPECT_EQ(1, platform_usb_storage_port(0)) << "the defaults";
    EXPECT_EQ(2, platform_usb_storage_port(1));
    ASSERT_EQ(0, board_setting_set("usb_ext_port", "9"));
    EXPECT_EQ(0, platform_usb_storage_port(1)) << "a port the hub lacks is none";
  }
  for (int bad : {-1, kBoardUsbHubPorts + 1}) {
    const std::string dir = ::testing::TempDir() + "usb_hub_bad_port";
    EXPECT_EQ(-1, sim_board_init(dir, with_drives(bad, 2))) << bad;
    EXPECT_EQ(-1, sim_board_init(dir, with_drives(1, bad))) << bad;
    ::rmdir(dir.c_str());
  }
}

}  // namespace
