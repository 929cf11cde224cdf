// The simulated SD card. The card is a folder of the board root ("sim/card")
// with a capacity from the board settings ("card_size"); its block device
// "/dev/mmcblk0p1" exists while the card is in its slot ("card_present").
// "mount" makes the mount point a link to the card's folder and enters it in
// the board's mount table; "umount" puts the empty mount point back. No real
// mount, file system or loop device is involved.
//
// The card answers as a real one would: through the shell router ("mount",
// "mount -o remount,ro|rw", "umount", "df", with the kernel's failure texts
// "mount: mounting X on Y failed: ...") and through the file seam's write
// policy: writes while mounted read-only or write-protected fail with EROFS,
// beyond the capacity with ENOSPC (statfs answers from the capacity), after
// the card was pulled with EIO, with O_DIRECT set and an unaligned offset,
// length or buffer with EINVAL, and past 4 GiB - 1 in one file with EFBIG.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char* kSimCardDevice = "/dev/mmcblk0p1";
inline constexpr uint32_t kSimCardClusterSize = 32768;  // statfs block size
inline constexpr uint32_t kSimCardDirectAlign = 512;    // O_DIRECT alignment

// Registers the card's shell commands and write policy and takes its state
// from the board root (settings, mount table). Called by sim_board_install;
// forgets injected failures.
void sim_card_install();

// Puts a card into the slot (its folder kept as it was; size like "32G", ""
// for the board setting or 32 GiB); 0 or -1.
int sim_card_insert(const std::string& size = "");
// Pulls the card: the device node goes, the mount (if any) stays until
// unmounted, and every file open on it fails from now on with EIO.
int sim_card_remove();
int sim_card_set_write_protect(bool on);

// The next count mount commands for the card fail with err's text.
void sim_card_fail_mounts(int err, int count = 1);
// The next count writes (or fsyncs) to files on the card fail with err
// (count -1: every one until called again with count 0).
void sim_card_fail_writes(int err, int count = 1);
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
// Recounts the bytes in use (after files were changed on the host directly).
void sim_card_rescan();

bool sim_card_present();
bool sim_card_mounted();
bool sim_card_read_only();         // mounted read-only (or not mounted)
bool sim_card_write_protected();
int64_t sim_card_capacity();
int64_t sim_card_used();
std::string sim_card_mount_point();  // logical, "" while not mounted
std::string sim_card_host_dir();     // the card's folder on the host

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
