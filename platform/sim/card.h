// The simulated storage drives: the SD card and the two USB storage positions
// ("internal" and "external"). Each drive is a folder of the board root with
// a capacity from the board settings; its block device exists while the
// drive is in: the SD card "/dev/mmcblk0p1" ("sim/card", settings
// "card_present", "card_size", "card_write_protect"), the internal USB drive
// "/dev/sda1" ("sim/usb-int", settings "usb_int" = "none" or a size,
// "usb_int_present", "usb_int_write_protect") and the external one
// "/dev/sdb1" ("sim/usb-ext", "usb_ext" ...). A USB position with "usb_int"
// (or "usb_ext") "none" has no drive fitted and no device path. A USB drive
// takes its power from a port of the board's USB hub (usb_hub.h): while the
// port is off, or the drive hangs, it is off the bus as if pulled. While a
// medium is in, its partition's read-only flag is in sysfs as the kernel
// keeps it ("/sys/class/block/mmcblk0p1/ro", "sda1", "sdb1": 1 while the
// medium is write-protected).
// "mount" makes the mount point a link to the drive's folder and enters it in
// the board's mount table; "umount" puts the empty mount point back. No real
// mount, file system or loop device is involved.
//
// A drive answers as a real one would: through the shell router ("mount",
// "mount -o remount,ro|rw", "umount", "df", "/sbin/mkfs.vfat DEV", with the
// kernel's failure texts "mount: mounting X on Y failed: ...") and through the
// file seam's write policy: writes while mounted read-only or write-protected
// fail with EROFS, beyond the capacity with ENOSPC (statfs answers from the
// capacity), after the drive was pulled with EIO, with O_DIRECT set and an
// unaligned offset, length or buffer with EINVAL, and past 4 GiB - 1 in one
// file with EFBIG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* kSimCardDevice = "/dev/mmcblk0p1";
inline constexpr const char* kSimUsbIntDevice = "/dev/sda1";
inline constexpr const char* kSimUsbExtDevice = "/dev/sdb1";
inline constexpr uint32_t kSimCardClusterSize = 32768;  // statfs block size
inline constexpr uint32_t kSimCardDirectAlign = 512;    // O_DIRECT alignment

// The drives, in this order.
enum SimDrive : int { kSimDriveCard = 0, kSimDriveUsbInt = 1, kSimDriveUsbExt = 2 };
inline constexpr int kSimDrives = 3;

// Registers the drives' shell commands and write policy and takes their state
// from the board root (settings, mount table). Called by sim_board_install;
// forgets injected failures.
void sim_card_install();

// ---- any drive -----------------------------------------------------------------

// The drive of a block device path, -1 for another path.
int sim_drive_of_device(const std::string& device);
// Whether a USB position has a drive fitted (always true for the card).
bool sim_drive_fitted(int drive);
// Puts a drive in (its folder kept as it was; size like "8G", "" for the
// board setting or the default: 32 GiB for the card, 8 GiB for USB); 0 or -1.
int sim_drive_insert(int drive, const std::string& size = "");
// Pulls a drive: the device node goes, the mount (if any) stays until
// unmounted, and every file open on it fails from now on with EIO.
int sim_drive_remove(int drive);
// A drive that is in stops answering, as a crashed USB drive does: it
// leaves the bus as a pulled one does, and comes back only when its power
// has been off (its hub port switched off and on) or it is pulled and put
// back. 0, or -1 when no drive is in.
int sim_drive_hang(int drive);
// The drive's power, switched by its hub port (on from the start): off takes
// it off the bus as a pull does, on brings a drive that is in back.
int sim_drive_set_power(int drive, bool on);
bool sim_drive_powered(int drive);
// Whether the drive answers: in, powered and not hung (its device node exists).
bool sim_drive_on_bus(int drive);
int sim_drive_set_write_protect(int drive, bool on);
// The next count mount commands for the drive fail with err's text.
void sim_drive_fail_mounts(int drive, int err, int count = 1);
// The next count writes (or fsyncs) to files on the drive fail with err
// (count -1: every one until called again with count 0).
void sim_drive_fail_writes(int drive, int err, int count = 1);
// The next count reads of files on the drive (pf_read) fail with err
// (count -1: every one until called again with count 0).
void sim_drive_fail_reads(int drive, int err, int count = 1);
// The next count writes to files on the drive take at most limit bytes each
// (a short write; count -1: every one until called with count 0).
void sim_drive_short_writes(int drive, size_t limit, int count = 1);
// Recounts the bytes in use (after files were changed on the host directly).
void sim_drive_rescan(int drive);
bool sim_drive_present(int drive);
bool sim_drive_mounted(int drive);
bool sim_drive_read_only(int drive);  // mounted read-only (or not mounted)
bool sim_drive_write_protected(int drive);
int64_t sim_drive_capacity(int drive);
int64_t sim_drive_used(int drive);
std::string sim_drive_mount_point(int drive);  // logical, "" while not mounted
std::string sim_drive_host_dir(int drive);     // the drive's folder on the host
// Number of times the drive's folder was emptied by mkfs.vfat.
int sim_drive_format_count(int drive);

// ---- the SD card (drive 0) -------------------------------------------------------

inline int sim_card_insert(const std::string& size = "") { return sim_drive_insert(kSimDriveCard, size); }
inline int sim_card_remove() { return sim_drive_remove(kSimDriveCard); }
inline int sim_card_set_write_protect(bool on) { return sim_drive_set_write_protect(kSimDriveCard, on); }
inline void sim_card_fail_mounts(int err, int count = 1) { sim_drive_fail_mounts(kSimDriveCard, err, count); }
inline void sim_card_fail_writes(int err, int count = 1) { sim_drive_fail_writes(kSimDriveCard, err, count); }
// A power cut bytes of writes from now (-1: none): the write that reaches
// it keeps its whole sectors below it, that write and every later one are
// dropped silently; from then on opens for writing, changes, fsync and
// ftruncate fail with EIO. Putting the card back in ends it.
void sim_card_cut_after(int64_t bytes);
// Bytes still to go before the cut: -1 none armed, 0 once it came.
int64_t sim_card_cut_left();
bool sim_card_cut_done();
// Whether the card's file system takes the "usefree" option (else "Invalid argument").
void sim_card_set_usefree(bool supported);
// A wrong free-cluster count in the file system: mounted with "usefree",
// statfs then reports more available than total blocks.
void sim_card_set_bad_free_count(bool on);
inline void sim_card_rescan() { sim_drive_rescan(kSimDriveCard); }
inline bool sim_card_present() { return sim_drive_present(kSimDriveCard); }
inline bool sim_card_mounted() { return sim_drive_mounted(kSimDriveCard); }
inline bool sim_card_read_only() { return sim_drive_read_only(kSimDriveCard); }
inline bool sim_card_write_protected() { return sim_drive_write_protected(kSimDriveCard); }
inline int64_t sim_card_capacity() { return sim_drive_capacity(kSimDriveCard); }
inline int64_t sim_card_used() { return sim_drive_used(kSimDriveCard); }
inline std::string sim_card_mount_point() { return sim_drive_mount_point(kSimDriveCard); }
inline std::string sim_card_host_dir() { return sim_drive_host_dir(kSimDriveCard); }

// One line of the board's control channel about the card:
//   card insert [SIZE] | card remove | card protect on|off
//   card fail-mount ERRNO [COUNT] | card fail-writes ERRNO [COUNT|always]
//   card cut-after BYTES|off (BYTES decimal digits; "card cut-after" alone
//   replies "off", "left N" or "cut")
// (ERRNO a name like EIO, EBUSY, ENXIO, ENOMEDIUM, EINVAL, ENOSPC; COUNT 0
// to kSimMaxCount, 1 when left out; "always" until a count is given again,
// "card fail-writes EIO 0" ends the failures).
// 0 with reply "ok", or -1 with the reason in reply: a malformed line
// changes nothing.
int sim_card_control(const std::vector<std::string>& words, std::string& reply);
// The same for a USB drive:
//   usb-drive int|ext insert [SIZE] | remove | hang | protect on|off
//   usb-drive int|ext fail-mount ERRNO [COUNT] | fail-writes ERRNO [COUNT|always]
int sim_usb_drive_control(const std::vector<std::string>& words, std::string& reply);
