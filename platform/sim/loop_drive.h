// The loop device of the simulated board and the FAT file system mounted
// from it: what the update drive needs, done in-process, never with the
// host's loop devices or mounts.
//
//   losetup -o OFFSET /dev/loop0 FILE   attaches FILE from OFFSET on ("dev/loop0"
//                                       appears); "losetup -d /dev/loop0" detaches
//   mount -t vfat [-o ro] /dev/loop0 DIR
//                                       reads the FAT12 file system (fat12.h): the
//                                       root directory's files appear in DIR with
//                                       their FAT times (UTC); entries that cannot
//                                       be read are skipped and logged
//   umount DIR                          a read-write mount writes DIR's files back
//                                       into the file system (for mtools and
//                                       fsck.fat to read); a read-only one does not
//
// While mounted, the files live in the board's folder "sim/loop0" and DIR is a
// link to it; writes there meet the drive's rules (read-only: EROFS, beyond
// its free clusters: ENOSPC), statfs answers from the file system, and stat
// shows times at FAT's 2 s granularity, as the kernel's vfat does.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* kSimLoopDevice = "/dev/loop0";

// Registers losetup and the device's mount and umount; a fresh boot has no
// loop device attached and nothing mounted from it.
void sim_loop_install();

bool sim_loop_attached();
bool sim_loop_mounted();
// Entries the last mount left out ("NAME: reason").
std::vector<std::string> sim_loop_skipped();
