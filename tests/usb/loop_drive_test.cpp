// The update drive's loop device and FAT file system on the simulated board:
// what the program writes reads back with mtools and passes fsck.fat, what a
// host drops appears with its FAT time, and damaged or hostile images are
// read as far as they can be without harm.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "platform/fileio.h"
#include "platform/shell.h"
#include "platform/sim/loop_drive.h"
#include "tests/support/host_file.h"
#include "tests/usb/usb_fixture.h"

namespace {

// The partition starts 4096 bytes into the image, the offset losetup uses.
constexpr size_t kPart = 4096;
// The FAT comes 8 sectors into the partition, the root directory 32, and the data area 64; the
// root's 512 entries of 32 bytes fill the 32 sectors between.
constexpr size_t kFat1 = kPart + 8 * 512;
constexpr size_t kRoot = kPart + 32 * 512;
constexpr size_t kData = kPart + 64 * 512;
// A cluster is 4 sectors of 512 bytes.
constexpr size_t kCluster = 2048;

// The files under the mount point, as names.
std::set<std::string> mounted_names() {
  // Names starting with '.' are skipped, so "." and ".." are never listed; if the directory cannot
  // be opened, the set comes back empty.
  std::set<std::string> names;
  DIR* d = pf_opendir("/mnt/loop");
  if (!d)
    return names;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.')
      names.insert(e->d_name);
  closedir(d);
  return names;
}

std::string mounted_text(const std::string& name) {
  std::string s;
  // Reads at most 16 MiB (16 << 20); on failure the result stays empty.
  pf_read_file(("/mnt/loop/" + name).c_str(), s, 16u << 20);
  return s;
}

time_t mounted_mtime(const std::string& name) {
  struct stat st{};
  // -1 when stat fails, which no real FAT time gives.
  return pf_stat(("/mnt/loop/" + name).c_str(), &st) == 0 ? st.st_mtime : -1;
}

// FAT12 packs two 12-bit entries into three bytes, so entry n starts at byte n + n/2. For n = 2
// that is byte 3, and the entry is the low 12 bits of bytes 3–4; for n = 3 it is byte 4, and the
// entry is the high 12 bits of bytes 4–5.
uint32_t fat_get(const std::vector<uint8_t>& img, uint32_t n) {
  const size_t off = kFat1 + n + n / 2;
  const uint32_t v = img[off] | uint32_t(img[off + 1]) << 8;
  return (n & 1) ? v >> 4 : v & 0xFFF;
}

// Writes only the first FAT. The shared byte keeps its other nibble: for odd n, the low nibble of
// the first byte belongs to entry n − 1; for even n, the high nibble of the second byte belongs to
// entry n + 1.
void fat_set(std::vector<uint8_t>& img, uint32_t n, uint32_t value) {
  const size_t off = kFat1 + n + n / 2;
  if (n & 1) {
    img[off] = uint8_t((img[off] & 0x0F) | (value & 0x0F) << 4);
    img[off + 1] = uint8_t(value >> 4);
  } else {
    img[off] = uint8_t(value);
    img[off + 1] = uint8_t((img[off + 1] & 0xF0) | ((value >> 8) & 0x0F));
  }
}

// The root directory entry with this 8.3 name (11 bytes, blank padded).
size_t entry_of(const std::vector<uint8_t>& img, const char* sfn) {
  // Scans all 512 root slots by exact 11-byte name. A miss records a test failure and returns
  // kRoot, so the caller still writes inside the image.
  for (size_t off = kRoot; off < kRoot + 512 * 32; off += 32)
    if (std::memcmp(&img[off], sfn, 11) == 0)
      return off;
  ADD_FAILURE() << "no entry " << sfn;
  return kRoot;
}

// Bytes 26–27 hold the entry's first cluster, little-endian.
uint32_t first_cluster(const std::vector<uint8_t>& img, size_t entry) { return img[entry + 26] | img[entry + 27] << 8; }

void set_le32(std::vector<uint8_t>& img, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    img[off + size_t(i)] = uint8_t(v >> (8 * i));
}

TEST_F(UpdateDriveTest, WhatTheProgramWritesReadsBackWithMtoolsAndPassesFsck) {
  make_image();
  attach();
  ASSERT_TRUE(std::filesystem::exists(board_.host("/dev/loop0")));
  std::string out;
  // In these tests mount(false) is read-write and mount(true) read-only, as the read-only test
  // shows.
  ASSERT_EQ(mount(false, &out), 0) << out;
  // Short names in either case, long names, an empty file, several clusters.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"README.txt", "Instructions\r\nline two\r\n"},
      {"config.txt", pattern(3000, 1)},
      {"debuglog.txt", pattern(5 * kCluster + 17, 2)},
      {"A long name with spaces.bin", pattern(kCluster, 3)},
      {"empty", ""},
      {"Mixed.Txt", "mixed case needs a long name"},
  };
  // seam_write returns 0 or an errno value, compared directly in later tests.
  for (const auto& [name, bytes] : files)
    ASSERT_EQ(seam_write("/mnt/loop/" + name, bytes), 0) << name;
  // Unmounting writes the files back into the image, and afterwards nothing remains mounted.
  ASSERT_EQ(umount(&out), 0) << out;
  EXPECT_FALSE(sim_loop_mounted());

  // Checked only after umount, so what read_back sees has been written back.
  for (const auto& [name, bytes] : files)
    EXPECT_EQ(read_back(name), bytes) << name;
  // mdir -b lists one "::/name" line per file, so each long or mixed-case name must come back
  // exactly.
  const ToolResult dir = mtool("mdir", {"-b", "::"});
  ASSERT_EQ(dir.status, 0) << dir.err;
  for (const auto& [name, bytes] : files)
    EXPECT_NE(dir.out.find("::/" + name + "\n"), std::string::npos) << name << " in\n" << dir.out;
  const ToolResult check = fsck();
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  // The volume label survives the write back.
  const ToolResult label = mtool("mlabel", {"-s", "::"});
  EXPECT_NE(label.out.find("Update7206"), std::string::npos) << label.out;

  // A second mount serves the same files; rewriting one and removing another is written back too.
  ASSERT_EQ(mount(false, &out), 0) << out;
  for (const auto& [name, bytes] : files)
    EXPECT_EQ(mounted_text(name), bytes) << name;
  // Rewriting with shorter content and removing a file must both reach the image, and fsck must
  // still pass.
  ASSERT_EQ(seam_write("/mnt/loop/config.txt", "short now"), 0);
  ASSERT_EQ(pf_unlink("/mnt/loop/debuglog.txt"), 0);
  ASSERT_EQ(umount(&out), 0) << out;
  EXPECT_EQ(read_back("config.txt"), "short now");
  EXPECT_EQ(mtool("mdir", {"-b", "::"}).out.find("debuglog"), std::string::npos);
  const ToolResult check2 = fsck();
  EXPECT_EQ(check2.status, 0) << check2.out << check2.err;
}

TEST_F(UpdateDriveTest, TimesAreUtcAtTwoSecondsAlsoRightAfterTheProgramWrites) {
  make_image();
  attach();
  // A host's file keeps its time (odd seconds become the even second below).
  drop("clock.txt", "", utc(2024, 2, 29, 13, 45, 57));
  drop("Long Named Clock.TXT", "x", utc(2031, 7, 1, 0, 0, 1));
  std::string out;
  ASSERT_EQ(mount(true, &out), 0) << out;
  EXPECT_EQ(mounted_mtime("clock.txt"), utc(2024, 2, 29, 13, 45, 56));
  EXPECT_EQ(mounted_mtime("Long Named Clock.TXT"), utc(2031, 7, 1, 0, 0, 0));
  ASSERT_EQ(umount(), 0);

  // The program's own file: the time it reads just after writing is what
  // every later mount (and mtools) shows.
  ASSERT_EQ(mount(false, &out), 0) << out;
  ASSERT_EQ(seam_write("/mnt/loop/config.txt", "Serial.BaudRate=9600\n"), 0);
  // The time read right after writing is already even, so it is the rounded value the image
  // stores.
  const time_t written = mounted_mtime("config.txt");
  EXPECT_EQ(written % 2, 0);
  ASSERT_EQ(umount(), 0);
  ASSERT_EQ(mount(true, &out), 0) << out;
  EXPECT_EQ(mounted_mtime("config.txt"), written);
  ASSERT_EQ(umount(), 0);
  // mdir prints hour and minute; %k pads a one-digit hour with a blank, as mdir does, and gmtime_r
  // keeps it in UTC.
  const ToolResult dir = mtool("mdir", {"::config.txt"});
  struct tm tm{};
  gmtime_r(&written, &tm);
  char hhmm[8];
  std::strftime(hhmm, sizeof hhmm, "%k:%M", &tm);
  EXPECT_NE(dir.out.find(hhmm), std::string::npos) << dir.out;
}

TEST_F(UpdateDriveTest, ReadOnlyMountRefusesWritesAndLeavesTheImageAlone) {
  make_image();
  attach();
  drop("KEEP.TXT", "kept");
  // Snapshot of the image, compared after umount to prove the read-only mount changed no byte.
  const std::vector<uint8_t> before = image_bytes();
  std::string out;
  ASSERT_EQ(mount(true, &out), 0) << out;
  EXPECT_EQ(seam_write("/mnt/loop/new.txt", "x"), EROFS);
  EXPECT_EQ(seam_write("/mnt/loop/KEEP.TXT", "changed"), EROFS);
  // unlink reports failure through errno, unlike seam_write's return value.
  EXPECT_NE(pf_unlink("/mnt/loop/KEEP.TXT"), 0);
  EXPECT_EQ(errno, EROFS);
  struct statfs sf{};
  ASSERT_EQ(pf_statfs("/mnt/loop", &sf), 0);
  // The block size reported is the cluster size, 2048.
  EXPECT_EQ(sf.f_bsize, kCluster);
  // Another mount of the same device or point is refused while this one stands.
  EXPECT_NE(mount(true, &out), 0);
  EXPECT_NE(out.find("Device or resource busy"), std::string::npos) << out;
  ASSERT_EQ(umount(), 0);
  EXPECT_TRUE(image_bytes() == before);
  // After umount the mount point is still a real directory, not a symlink.
  EXPECT_TRUE(std::filesystem::is_directory(board_.host("/mnt/loop")));
  EXPECT_FALSE(std::filesystem::is_symlink(board_.host("/mnt/loop")));
}

TEST_F(UpdateDriveTest, FoldersAndOtherEntriesSurviveAReadWriteMount) {
  make_image();
  attach();
  ASSERT_EQ(mtool("mmd", {"::sub"}).status, 0);
  ASSERT_EQ(mtool("mcopy", {host_input("x", pattern(4000, 9)), "::sub/inner.bin"}).status, 0);
  drop("OLD.TXT", "old");
  std::string out;
  ASSERT_EQ(mount(false, &out), 0) << out;
  // Only root files are served: the folder and its file are not listed, yet the write back below
  // keeps them intact.
  EXPECT_EQ(mounted_names(), (std::set<std::string>{"OLD.TXT"}));
  ASSERT_EQ(seam_write("/mnt/loop/new file.txt", pattern(9000, 4)), 0);
  ASSERT_EQ(umount(&out), 0) << out;
  EXPECT_EQ(read_back("sub/inner.bin"), pattern(4000, 9));
  EXPECT_EQ(read_back("new file.txt"), pattern(9000, 4));
  EXPECT_EQ(read_back("OLD.TXT"), "old");
  const ToolResult check = fsck();
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(UpdateDriveTest, AFullDriveRefusesTheWriteAndStaysSound) {
  make_image();
  attach();
  std::string out;
  ASSERT_EQ(mount(false, &out), 0) << out;
  struct statfs sf{};
  ASSERT_EQ(pf_statfs("/mnt/loop/.", &sf), 0);
  // Free space is the available blocks times the block size, so a write of one byte more must fail
  // with ENOSPC while exactly that many fits.
  const size_t room = size_t(sf.f_bavail) * sf.f_bsize;
  EXPECT_EQ(seam_write("/mnt/loop/big.bin", pattern(room + 1)), ENOSPC);
  // The result is ignored, since the refused write may or may not have left a file behind.
  pf_unlink("/mnt/loop/big.bin");
  ASSERT_EQ(seam_write("/mnt/loop/fits.bin", pattern(room)), 0);
  ASSERT_EQ(umount(&out), 0) << out;
  EXPECT_EQ(read_back("fits.bin"), pattern(room));
  const ToolResult check = fsck();
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// Damaged and hostile images: each case changes a good image with three
// files, then mounts it. Entries that cannot be read are left out; the rest
// are served whole.
struct HostileCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
  bool mounts;
  std::set<std::string> served;
  // Compared with the number of entries the loop drive reports as skipped.
  size_t skipped = 0;  // entries left out
};

TEST_F(UpdateDriveTest, DamagedAndHostileImagesServeWhatCanBeRead) {
  // B.BIN spans three clusters and the long-named file just under two, so the chain damage and the
  // truncation hit multi-cluster files.
  const std::string a = "first", b = pattern(3 * kCluster, 5), c = pattern(2 * kCluster - 10, 6);
  const std::set<std::string> all = {"A.TXT", "B.BIN", "a long name.txt"};
  // The 8.3 form of B.BIN: the name blank-padded to 8, then the extension.
  const auto b_entry = [](std::vector<uint8_t>& img) { return entry_of(img, "B       BIN"); };
  const std::vector<HostileCase> cases = {
      {"intact", [](std::vector<uint8_t>&) {}, true, all},
      {"chain loops back",
       [&](std::vector<uint8_t>& img) {
         // Points B.BIN's second cluster back at its first, making a two-cluster cycle.
         const uint32_t first = first_cluster(img, b_entry(img));
         fat_set(img, fat_get(img, first), first);
       },
       true, {"A.TXT", "a long name.txt"}, 1},
      {"chain links a free cluster",
       [&](std::vector<uint8_t>& img) { fat_set(img, first_cluster(img, b_entry(img)), 0); }, true,
       {"A.TXT", "a long name.txt"}, 1},
      {"chain leaves the data area",
       [&](std::vector<uint8_t>& img) { fat_set(img, first_cluster(img, b_entry(img)), 0xFF0); }, true,
       {"A.TXT", "a long name.txt"}, 1},
      {"size beyond the chain (torn write)",
       [&](std::vector<uint8_t>& img) { set_le32(img, b_entry(img) + 28, 4 * kCluster); }, true,
       {"A.TXT", "a long name.txt"}, 1},
      {"size beyond the drive", [&](std::vector<uint8_t>& img) { set_le32(img, b_entry(img) + 28, 0xFFFFFFFF); },
       true, {"A.TXT", "a long name.txt"}, 1},
      {"first cluster 1",
       [&](std::vector<uint8_t>& img) {
         // Cluster 1 is not a data cluster; data clusters start at 2.
         img[b_entry(img) + 26] = 1;
         img[b_entry(img) + 27] = 0;
       },
       true, {"A.TXT", "a long name.txt"}, 1},
      {"slash in a short name", [&](std::vector<uint8_t>& img) { img[b_entry(img) + 1] = '/'; }, true,
       {"A.TXT", "a long name.txt"}, 1},
      {"long name checksum wrong",
       [&](std::vector<uint8_t>& img) {
         // The long-name entries sit before the short one: break their checksum.
         const size_t sfn = entry_of(img, "ALONGN~1TXT");
         // Byte 13 of a long-name entry holds the checksum of its short name. Flipping it in both
         // entries makes the file show under its short name, ALONGN~1.TXT, with nothing skipped.
         img[sfn - 32 + 13] ^= 0xFF;
         img[sfn - 64 + 13] ^= 0xFF;
       },
       true, {"A.TXT", "B.BIN", "ALONGN~1.TXT"}},
      {"one name twice",
       [&](std::vector<uint8_t>& img) {
         // Copies A.TXT's entry into the first slot whose first byte is 0, the end-of-directory
         // marker. The name is still served once and the copy counts as skipped.
         const size_t a_entry = entry_of(img, "A       TXT");
         size_t free_slot = kRoot;
         while (img[free_slot] != 0)
           free_slot += 32;
         std::memcpy(&img[free_slot], &img[a_entry], 32);
       },
       true, all, 1},
      {"no boot signature", [](std::vector<uint8_t>& img) { img[kPart + 510] = 0; }, false, {}},
      {"sectors per cluster zero", [](std::vector<uint8_t>& img) { img[kPart + 13] = 0; }, false, {}},
      {"too many clusters for FAT12",
       [](std::vector<uint8_t>& img) {
         img[kPart + 13] = 1;  // 16312 clusters of one sector
       },
       false, {}},
      {"cut inside the root directory", [](std::vector<uint8_t>& img) { img.resize(kRoot + 100); }, false, {}},
      {"cut inside the data area",
       [](std::vector<uint8_t>& img) { img.resize(kData + 3 * kCluster); }, true, {"A.TXT"}, 2},
  };
  // The good image is built once with three files before attaching, and each case starts from a
  // copy of it.
  make_image();
  drop("A.TXT", a);
  drop("B.BIN", b);
  drop("a long name.txt", c);
  const std::vector<uint8_t> good = image_bytes();
  // Attached once; each case rewrites the bytes under the attached device.
  attach();
  for (const HostileCase& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> img = good;
    k.damage(img);
    write_image_bytes(img);
    std::string out;
    // Mounted read-only, so nothing writes the damaged image back between cases.
    const int st = mount(true, &out);
    if (!k.mounts) {
      EXPECT_NE(st, 0);
      EXPECT_NE(out.find("failed"), std::string::npos) << out;
      EXPECT_FALSE(sim_loop_mounted());
      continue;
    }
    ASSERT_EQ(st, 0) << out;
    EXPECT_EQ(mounted_names(), k.served);
    // Every served file must come back whole, byte for byte.
    for (const auto& [name, bytes] :
         std::vector<std::pair<std::string, std::string>>{{"A.TXT", a}, {"B.BIN", b}, {"a long name.txt", c}})
      if (k.served.count(name))
        EXPECT_EQ(mounted_text(name), bytes) << name;
    // When the long name is rejected, the file served under its short name still has the
    // long-named file's bytes.
    if (k.served.count("ALONGN~1.TXT"))
      EXPECT_EQ(mounted_text("ALONGN~1.TXT"), c);
    EXPECT_EQ(sim_loop_skipped().size(), k.skipped);
    // Unmounted before the next case, since a second mount would be refused as busy.
    ASSERT_EQ(umount(), 0);
  }
}

// A partition as a host left it (found by the round-trip fuzz target): two
// entries show the name "tLONGN~1.BIN", the first with a bare short entry
// holding a lower-case letter, the second behind long-name entries whose
// checksum fails. The mount serves the first; the program writes it back
// with one more file. What the host then reads under that name is what was
// served, not the hidden second entry, and the new file is there too.
TEST_F(UpdateDriveTest, AFileWrittenBackIsNotHiddenByAnEarlierEntryOfItsName) {
  std::vector<uint8_t> img = host_file_bytes(std::string(DVR_SOURCE_DIR_DEFAULT) +
                                             "/tests/fuzz/corpus/fuzz_fat12_root/fuzz_fat12_root-roundtrip.bin");
  ASSERT_EQ(img.size(), 5936u);
  // Padded with zeros to the 80 sectors of 512 bytes (40960 bytes) its boot sector gives it.
  img.resize(80 * 512);  // the 80 sectors its boot sector gives it
  // Prefixed with kPart zero bytes so the partition sits at the offset the loop device uses.
  img.insert(img.begin(), kPart, 0);
  // make_image is not called here, so /mnt must be created before the image is written.
  std::filesystem::create_directories(board_.host("/mnt"));
  write_image_bytes(img);
  attach();
  std::string out;
  ASSERT_EQ(mount(false, &out), 0) << out;
  // Only one of the two entries named tLONGN~1.BIN is served, alongside the other file.
  ASSERT_EQ(mounted_names(), (std::set<std::string>{"tLONGN~1.BIN", "dir a bo.ota"}));
  const std::string served = mounted_text("tLONGN~1.BIN");
  EXPECT_EQ(served.size(), 5u);
  const std::string added = pattern(512 + 3, 7);
  ASSERT_EQ(seam_write("/mnt/loop/A new long name.txt", added), 0);
  ASSERT_EQ(umount(&out), 0) << out;

  // After the write back, the name still yields the bytes that were served, not the hidden second
  // entry's.
  EXPECT_EQ(read_back("tLONGN~1.BIN"), served);
  EXPECT_EQ(read_back("A new long name.txt"), added);
  // A fresh read-only mount serves the old files and the new one with the same bytes.
  ASSERT_EQ(mount(true, &out), 0) << out;
  EXPECT_EQ(mounted_names(), (std::set<std::string>{"tLONGN~1.BIN", "dir a bo.ota", "A new long name.txt"}));
  EXPECT_EQ(mounted_text("tLONGN~1.BIN"), served);
  EXPECT_EQ(mounted_text("A new long name.txt"), added);
}

TEST_F(UpdateDriveTest, LoopDeviceCommandsAnswerAsTheBoardsDo) {
  std::string out;
  ASSERT_EQ(shell_run("mkdir -p /mnt/loop", &out), 0) << out;
  // Nothing attached yet.
  EXPECT_NE(mount(true, &out), 0);
  EXPECT_EQ(out, "mount: mounting /dev/loop0 on /mnt/loop failed: No such device or address\n");
  make_image();
  struct Case {
    const char* command;
    int status;
    const char* output;
  };
  // Rows run in order: only the fifth attaches, which makes the sixth busy and lets the mount and
  // umount rows reach their own errors; failing mounts exit 255; the last row detaches.
  const Case cases[] = {
      {"losetup -o 4096 /dev/loop1 /mnt/image", 1, "losetup: /dev/loop1: failed to set up loop device: No such device\n"},
      {"losetup -o 4096 /dev/loop0 /mnt/missing", 1,
       "losetup: /mnt/missing: failed to set up loop device: No such file or directory\n"},
      {"losetup -o -5 /dev/loop0 /mnt/image", 1, "losetup: invalid offset '-5' specified\n"},
      {"losetup -d /dev/loop0", 1, "losetup: /dev/loop0: detach failed: No such device or address\n"},
      {"losetup -o 4096 /dev/loop0 /mnt/image", 0, ""},
      {"losetup -o 4096 /dev/loop0 /mnt/image", 1,
       "losetup: /dev/loop0: failed to set up loop device: Device or resource busy\n"},
      {"mount -t ext4 /dev/loop0 /mnt", 255, "mount: mounting /dev/loop0 on /mnt failed: No such device\n"},
      {"mount -t vfat -o exec /dev/loop0 /mnt", 255, "mount: mounting /dev/loop0 failed: Invalid argument\n"},
      {"mount -t vfat /dev/loop0 /mnt/nowhere", 255,
       "mount: mounting /dev/loop0 on /mnt/nowhere failed: No such file or directory\n"},
      {"umount /mnt/loop", 1, "umount: can't unmount /mnt/loop: Invalid argument\n"},
      {"losetup -d /dev/loop0", 0, ""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(shell_run(k.command, &out), k.status) << k.command;
    EXPECT_EQ(out, k.output) << k.command;
  }
  // After the detach, no device is attached and /dev/loop0 is gone from the host tree.
  EXPECT_FALSE(sim_loop_attached());
  EXPECT_FALSE(std::filesystem::exists(board_.host("/dev/loop0")));
}

}  // namespace
