// The simulated USB drives beside the SD card: their settings, the control
// word "usb-drive", their own capacity and write rules, mkfs.vfat, and the
// board init options that fit them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/sim/board_settings.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "platform/sim/card.h"
#include "platform/storage_devices.h"
#include "tests/cardsim/cardsim_util.h"
#include "tests/support/test_board.h"

namespace {

// Builds board options that differ from the defaults only in the two drive sizes; the size strings
// go to the board as written, and "none" leaves that position without a drive.
SimBoardOptions with_drives(const char* internal, const char* external) {
  SimBoardOptions opt;
  opt.usb_int = internal;
  opt.usb_ext = external;
  return opt;
}

TEST(UsbDriveSim, ADefaultBoardHasNoUsbDrive) {
  TestBoard board;
  ASSERT_TRUE(board.ok());
  EXPECT_EQ(board_setting("usb_int", ""), "none");
  EXPECT_EQ(board_setting("usb_ext", ""), "none");
  EXPECT_EQ(platform_usb_storage_device(0), "");
  EXPECT_EQ(platform_usb_storage_device(1), "");
  EXPECT_FALSE(sim_drive_fitted(kSimDriveUsbInt));
  EXPECT_FALSE(node(kSimUsbIntDevice));
  EXPECT_FALSE(node(kSimUsbExtDevice));
  std::string out;
  // The mount point is made first, so the failure below can only come from the missing device
  // node.
  EXPECT_EQ(run("mkdir -p /media/int"), 0);
  // With no drive fitted, mount exits with status 255, and its message names ENOENT for the
  // device.
  EXPECT_EQ(run("mount -o ro /dev/sda1 /media/int 2>&1", &out), 255);
  EXPECT_EQ(out, "mount: mounting /dev/sda1 on /media/int failed: No such file or directory\n");
}

TEST(UsbDriveSim, EachDriveHasItsOwnFolderCapacityAndRules) {
  TestBoard board(with_drives("8M", "1G"));
  ASSERT_TRUE(board.ok());
  EXPECT_EQ(platform_usb_storage_device(0), "/dev/sda1");
  EXPECT_EQ(platform_usb_storage_device(1), "/dev/sdb1");
  EXPECT_TRUE(node(kSimUsbIntDevice));
  EXPECT_TRUE(node(kSimUsbExtDevice));
  // "8M" and "1G" read as binary units: 8 << 20 is 8,388,608 bytes and 1 << 30 is 1,073,741,824.
  EXPECT_EQ(sim_drive_capacity(kSimDriveUsbInt), 8 << 20);
  EXPECT_EQ(sim_drive_capacity(kSimDriveUsbExt), 1 << 30);

  std::string out;
  ASSERT_EQ(run("mount -o ro,usefree /dev/sda1 /media/int 2>&1", &out), 0) << out;
  ASSERT_EQ(run("mount -o ro,usefree /dev/sdb1 /media/ext 2>&1", &out), 0) << out;
  ASSERT_EQ(run("mount", &out), 0);
  // The mount table lists the mounts in the order they were made, each with the options it was
  // given.
  EXPECT_EQ(out,
            "/dev/sda1 on /media/int type vfat (ro,usefree)\n"
            "/dev/sdb1 on /media/ext type vfat (ro,usefree)\n");
  // A read-only mount refuses the write at open, so write_file hands back EROFS.
  EXPECT_EQ(write_file("/media/int/a.bin", 10), EROFS);
  ASSERT_EQ(run("mount -o remount,rw /dev/sda1 /media/int 2>&1", &out), 0) << out;
  EXPECT_EQ(write_file("/media/int/a.bin", 4 << 20), 0);
  // 4 MiB is already on the 8 MiB drive, so a further 5 MiB (9 MiB in all) cannot fit and the
  // write comes up short with ENOSPC.
  EXPECT_EQ(write_file("/media/int/b.bin", 5 << 20), ENOSPC) << "8M in all";
  EXPECT_EQ(write_file("/media/ext/c.bin", 10), EROFS) << "the other drive stays read-only";
  struct stat st{};
  // board.host maps the simulated path to the host folder behind the drive, which shows that
  // /media/int is backed by /sim/usb-int.
  EXPECT_EQ(::stat(board.host("/sim/usb-int/a.bin").c_str(), &st), 0);

  struct statfs sf{};
  ASSERT_EQ(pf_statfs("/media/int/.", &sf), 0);
  // Total size is blocks times block size, and it must equal the configured 8 MiB exactly.
  EXPECT_EQ(uint64_t(sf.f_blocks) * sf.f_bsize, 8u << 20);
  ASSERT_EQ(run("df -h /media/ext", &out), 0);
  EXPECT_NE(out.find("/dev/sdb1"), std::string::npos) << out;
  EXPECT_NE(out.find("1.0G"), std::string::npos) << out;

  // Short writes: the medium takes part of a write, the rest is the caller's.
  sim_drive_short_writes(kSimDriveUsbInt, 1000, 1);
  const int fd = pf_open("/media/int/s.bin", O_WRONLY | O_CREAT, 0644);
  std::vector<char> buf(5000, 's');
  // With the arguments 1000 and 1, the first 5000-byte write returns only 1000; the second write
  // is taken whole.
  EXPECT_EQ(pf_write(fd, buf.data(), buf.size()), 1000);
  EXPECT_EQ(pf_write(fd, buf.data(), buf.size()), 5000);
  pf_close(fd);
}

TEST(UsbDriveSim, ControlWordInsertsRemovesAndInjects) {
  TestBoard board(with_drives("8M", "none"));
  ASSERT_TRUE(board.ok());
  std::string reply;
  // Removing the drive takes its node away and sets usb_int_present to "0", but usb_int keeps "8M"
  // so a later insert without a size can reuse it.
  ASSERT_EQ(sim_usb_drive_control({"usb-drive", "int", "remove"}, reply), 0);
  EXPECT_EQ(reply, "ok");
  EXPECT_FALSE(node(kSimUsbIntDevice));
  EXPECT_EQ(board_setting("usb_int_present", ""), "0");
  EXPECT_EQ(board_setting("usb_int", ""), "8M") << "the position keeps its drive's size";
  // An insert with a size replaces the kept one: "2G" gives 2 << 30 bytes.
  ASSERT_EQ(sim_usb_drive_control({"usb-drive", "int", "insert", "2G"}, reply), 0);
  EXPECT_TRUE(node(kSimUsbIntDevice));
  EXPECT_EQ(sim_drive_capacity(kSimDriveUsbInt), 2ll << 30);

  // The external position gets a drive by the control word.
  ASSERT_EQ(sim_usb_drive_control({"usb-drive", "ext", "insert"}, reply), 0);
  EXPECT_TRUE(node(kSimUsbExtDevice));
  // The external position was "none", so there is no kept size, and an insert without one gives 8
  // GiB (8 << 30).
  EXPECT_EQ(sim_drive_capacity(kSimDriveUsbExt), 8ll << 30);
  EXPECT_EQ(platform_usb_storage_device(1), "/dev/sdb1");

  // fail-mount takes an errno name and a count; the next mount of sdb1 then fails with that
  // error's text.
  ASSERT_EQ(sim_usb_drive_control({"usb-drive", "ext", "fail-mount", "EIO", "1"}, reply), 0);
  std::string out;
  EXPECT_EQ(run("mount -o ro /dev/sdb1 /media/ext 2>&1", &out), 255);
  EXPECT_EQ(out, "mount: mounting /dev/sdb1 on /media/ext failed: Input/output error\n");
  EXPECT_EQ(run("mount -o ro /dev/sda1 /media/int 2>&1", &out), 0) << "the other drive mounts";
  // Once write protect is on, a remount to rw fails with EACCES, shown as "Permission denied".
  ASSERT_EQ(sim_usb_drive_control({"usb-drive", "int", "protect", "on"}, reply), 0);
  EXPECT_EQ(run("mount -o remount,rw /dev/sda1 /media/int 2>&1", &out), 255);
  EXPECT_EQ(out, "mount: mounting /dev/sda1 on /media/int failed: Permission denied\n");

  // Each line breaks one rule: the position is missing, the action is missing, the position is
  // unknown, the size cannot be read, the protect value is not on or off, the errno name is
  // unknown, or the action is unknown.
  const std::vector<std::vector<std::string>> bad = {
      {"usb-drive"},
      {"usb-drive", "int"},
      {"usb-drive", "mid", "insert"},
      {"usb-drive", "int", "insert", "lots"},
      {"usb-drive", "int", "protect", "maybe"},
      {"usb-drive", "ext", "fail-writes", "EBOGUS"},
      {"usb-drive", "ext", "eject"},
  };
  for (const auto& words : bad) {
    EXPECT_EQ(sim_usb_drive_control(words, reply), -1) << words.size();
    // rfind with a start of 0 is a prefix test: each refusal's reply starts with "usb-drive: ".
    EXPECT_EQ(reply.rfind("usb-drive: ", 0), 0u) << reply;
  }
  // The int drive still has the 2G size from the insert above.
  EXPECT_EQ(sim_drive_capacity(kSimDriveUsbInt), 2ll << 30) << "a malformed line changes nothing";
}

TEST(UsbDriveSim, MkfsEmptiesOnlyAnUnmountedDrive) {
  TestBoard board(with_drives("8M", "8M"));
  ASSERT_TRUE(board.ok());
  std::string out;
  // The file is written straight into the drive's backing folder through the seam, without a
  // mount.
  ASSERT_EQ(write_file("/sim/usb-ext/old.mp4", 100), 0);
  ASSERT_EQ(run("mount -o ro /dev/sdb1 /media/ext 2>&1", &out), 0);
  // mkfs.vfat refuses a drive that is mounted (status 1, with "mounted" in its message) and leaves
  // its files in place.
  EXPECT_EQ(run("/sbin/mkfs.vfat /dev/sdb1", &out), 1);
  EXPECT_NE(out.find("mounted"), std::string::npos) << out;
  struct stat st{};
  EXPECT_EQ(::stat(board.host("/sim/usb-ext/old.mp4").c_str(), &st), 0);
  ASSERT_EQ(run("umount /media/ext"), 0);
  EXPECT_EQ(run("/sbin/mkfs.vfat /dev/sdb1", &out), 0) << out;
  // After the unmount, mkfs empties the backing folder but keeps the folder itself, counts one
  // format and resets the used bytes to 0.
  EXPECT_NE(::stat(board.host("/sim/usb-ext/old.mp4").c_str(), &st), 0);
  EXPECT_EQ(::stat(board.host("/sim/usb-ext").c_str(), &st), 0) << "the drive's folder stays";
  EXPECT_EQ(sim_drive_format_count(kSimDriveUsbExt), 1);
  EXPECT_EQ(sim_drive_used(kSimDriveUsbExt), 0);

  EXPECT_EQ(run("/sbin/mkfs.vfat /dev/sdc1", &out), 1);
  // mkfs.vfat accepts only the two drive nodes; other device names get status 1.
  EXPECT_EQ(run("/sbin/mkfs.vfat /dev/mtd0", &out), 1) << "only the drives";
  sim_drive_remove(kSimDriveUsbInt);
  EXPECT_EQ(run("/sbin/mkfs.vfat /dev/sda1", &out), 1) << "no drive in";
  // mkfs on a removed drive fails and is not counted as a format.
  EXPECT_EQ(sim_drive_format_count(kSimDriveUsbInt), 0);
}

TEST(UsbDriveSim, APulledDriveUnmountsWithFilesOpenThatStayDead) {
  TestBoard board(with_drives("8M", "none"));
  ASSERT_TRUE(board.ok());
  std::string out;
  ASSERT_EQ(run("mount -o ro /dev/sda1 /media/int 2>&1", &out), 0) << out;
  ASSERT_EQ(run("mount -o remount,rw /dev/sda1 /media/int 2>&1", &out), 0) << out;
  const int fd = pf_open("/media/int/rec.ts", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // A 188-byte buffer whose first byte is 0x47 and the rest zero.
  char buf[188] = {0x47};
  EXPECT_EQ(pf_write(fd, buf, sizeof buf), 188);
  // With a file open and the drive present, umount reports busy and exits with status 1.
  EXPECT_EQ(run("umount /media/int", &out), 1) << "busy while the drive is in";
  ASSERT_EQ(sim_drive_remove(kSimDriveUsbInt), 0);
  // Once the drive is pulled, umount succeeds even though the file is still open.
  EXPECT_EQ(run("umount /media/int", &out), 0) << out;
  EXPECT_FALSE(sim_drive_mounted(kSimDriveUsbInt));
  EXPECT_EQ(pf_write(fd, buf, sizeof buf), -1) << "unmounted, the file stays dead";
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(sim_drive_insert(kSimDriveUsbInt), 0);
  ASSERT_EQ(run("mount -o rw /dev/sda1 /media/int 2>&1", &out), 0) << out;
  // A descriptor opened before the pull keeps failing with EIO even after the drive is back and
  // mounted again; only new opens work.
  EXPECT_EQ(pf_write(fd, buf, sizeof buf), -1) << "and after the drive is back";
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(write_file("/media/int/new.ts", 188), 0);
  pf_close(fd);
  // With the old descriptor closed, the unmount is no longer busy.
  EXPECT_EQ(run("umount /media/int", &out), 0) << out;
}

TEST(UsbDriveSim, BoardInitRefusesABadDriveSize) {
  const std::string dir = ::testing::TempDir() + "usb_drive_bad_size";
  SimBoardOptions opt = with_drives("lots", "none");
  // An unreadable size fails board init as a whole with -1.
  EXPECT_EQ(sim_board_init(dir, opt), -1);
  ::rmdir(dir.c_str());
}

}  // namespace
