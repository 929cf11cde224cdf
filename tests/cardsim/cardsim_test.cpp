// The simulated SD card: mounting through the shell router, and the medium's
// rules for writes through the file seam.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "platform/shell.h"
#include "platform/sim/card.h"
#include "tests/cardsim/cardsim_util.h"
#include "tests/support/host_file.h"
#include "tests/support/test_board.h"

namespace {

// Each command ends with 2>&1, so the error text lands in the captured output and the tests
// compare it exactly. The first command is a fresh mount; the two remounts only switch an existing
// mount between read-write and read-only.
const char* const kMountRo = "mount -o ro,usefree /dev/mmcblk0p1 /media/mmc 2>&1";
const char* const kRemountRw = "mount -o remount,rw,usefree /dev/mmcblk0p1 /media/mmc 2>&1";
const char* const kRemountRo = "mount -o remount,ro,usefree /dev/mmcblk0p1 /media/mmc 2>&1";

// The exact line a failed mount prints. The tests pair it with exit status 255.
std::string failed(const char* why) {
  return std::string("mount: mounting /dev/mmcblk0p1 on /media/mmc failed: ") + why + "\n";
}

TEST(CardSim, MountShowsTheCardAndEnforcesReadOnly) {
  TestBoard board;
  ASSERT_TRUE(board.ok());
  ASSERT_TRUE(sim_card_present());
  struct stat st{};
  EXPECT_EQ(pf_stat(kSimCardDevice, &st), 0);

  // Something already on the card shows under the mount point once mounted.
  const std::string card = board.host("/sim/card");
  // Written straight into the card's backing folder. write_file returns 0 or an errno value, as
  // the EROFS comparisons below show. Until the mount, the file is not reachable under /media/mmc.
  ASSERT_EQ(write_file("/sim/card/old.txt", 5), 0);
  EXPECT_NE(pf_stat("/media/mmc/old.txt", &st), 0);
  std::string out;
  ASSERT_EQ(run(kMountRo, &out), 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_TRUE(sim_card_mounted());
  EXPECT_EQ(pf_stat("/media/mmc/old.txt", &st), 0);
  ASSERT_EQ(run("mount", &out), 0);
  // The listing shows the options the mount was given, usefree included.
  EXPECT_EQ(out, "/dev/mmcblk0p1 on /media/mmc type vfat (ro,usefree)\n");

  // Read-only: no file, no folder, no rename, no delete.
  EXPECT_EQ(write_file("/media/mmc/new.txt", 10), EROFS);
  // mkdir reports failure as status 1, with the kernel's read-only text in its output.
  EXPECT_EQ(run("mkdir -p /media/mmc/DCIM", &out), 1);
  EXPECT_NE(out.find("Read-only file system"), std::string::npos) << out;
  EXPECT_EQ(pf_unlink("/media/mmc/old.txt"), -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(pf_rename("/media/mmc/old.txt", "/media/mmc/o.txt"), -1);
  EXPECT_EQ(errno, EROFS);

  // Read-write: writes land in the card's folder.
  ASSERT_EQ(run(kRemountRw, &out), 0) << out;
  EXPECT_FALSE(sim_card_read_only());
  EXPECT_EQ(run("mkdir -p /media/mmc/DCIM/sub", &out), 0) << out;
  EXPECT_EQ(write_file("/media/mmc/DCIM/a.mp4", 1000), 0);
  EXPECT_TRUE(host_exists(card + "/DCIM/a.mp4"));

  // A file open for writing keeps the card read-write; closed, it may go back.
  const int fd = pf_open("/media/mmc/DCIM/b.ts", O_WRONLY | O_CREAT, 0644);
  // While this descriptor is open for writing, remounting read-only fails with status 255 and
  // EBUSY. After pf_close the same command succeeds.
  ASSERT_GE(fd, 0);
  EXPECT_EQ(run(kRemountRo, &out), 255);
  EXPECT_EQ(out, failed("Device or resource busy"));
  EXPECT_FALSE(sim_card_read_only());
  pf_close(fd);
  EXPECT_EQ(run(kRemountRo, &out), 0) << out;
  EXPECT_TRUE(sim_card_read_only());
  EXPECT_EQ(write_file("/media/mmc/DCIM/c.ts", 10), EROFS);

  // Unmounted, the mount point is an empty folder again; the card keeps its files.
  EXPECT_EQ(run("umount /media/mmc", &out), 0) << out;
  EXPECT_FALSE(sim_card_mounted());
  // The files stay on the card, but the mount point no longer shows them.
  EXPECT_NE(pf_stat("/media/mmc/DCIM", &st), 0);
  EXPECT_EQ(pf_stat("/media/mmc", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(host_exists(card + "/DCIM/a.mp4"));
  ASSERT_EQ(run("mount", &out), 0);
  EXPECT_EQ(out, "");
}

TEST(CardSim, MountFailuresCarryTheKernelTexts) {
  // Every case gets a fresh TestBoard, so an injected state (usefree off, write protect, a pulled
  // card, failing mounts) does not leak into the next case. setup runs before the command under
  // test.
  struct Case {
    const char* name;
    void (*setup)();
    const char* command;
    int status;
    std::string output;
  } cases[] = {
      {"remount while unmounted", [] {}, kRemountRw, 255, failed("Invalid argument")},
      {"kernel without usefree", [] { sim_card_set_usefree(false); }, kMountRo, 255, failed("Invalid argument")},
      {"kernel without usefree, plain", [] { sim_card_set_usefree(false); },
       "mount -o ro /dev/mmcblk0p1 /media/mmc 2>&1", 0, ""},
      {"broken card", [] { sim_card_fail_mounts(ENXIO); }, kMountRo, 255, failed("No such device or address")},
      {"busy", [] { sim_card_fail_mounts(EBUSY); }, kMountRo, 255, failed("Device or resource busy")},
      {"no medium", [] { sim_card_fail_mounts(ENOMEDIUM); }, kMountRo, 255, failed("No medium found")},
      {"card pulled", [] { sim_card_remove(); }, kMountRo, 255, failed("No such file or directory")},
      {"unknown option", [] {}, "mount -o ro,bogus /dev/mmcblk0p1 /media/mmc", 255, failed("Invalid argument")},
      {"mounted twice", [] { shell_run(kMountRo, nullptr); }, kMountRo, 255, failed("Device or resource busy")},
      {"write-protected, read-write asked", [] { sim_card_set_write_protect(true); },
       "mount -o rw,usefree /dev/mmcblk0p1 /media/mmc 2>&1", 0,
       "mount: /dev/mmcblk0p1 is write-protected, mounting read-only\n"},
      {"write-protected remount", [] {
         sim_card_set_write_protect(true);
         // Mounting first makes the card write-protected and mounted read-only, so the remount to
         // read-write is what gets refused.
         shell_run(kMountRo, nullptr);
       },
       kRemountRw, 255, failed("Permission denied")},
      {"no such mount point", [] {}, "mount -o ro /dev/mmcblk0p1 /media/nothere", 255,
       "mount: mounting /dev/mmcblk0p1 on /media/nothere failed: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBoard board;
    ASSERT_TRUE(board.ok());
    c.setup();
    std::string out;
    EXPECT_EQ(run(c.command, &out), c.status);
    EXPECT_EQ(out, c.output);
  }

  // An injected failure hits one command only.
  TestBoard board;
  // With a count of 2, the next two mount commands fail with EBUSY and the third mounts read-only.
  sim_card_fail_mounts(EBUSY, 2);
  EXPECT_EQ(run(kMountRo), 255);
  EXPECT_EQ(run(kMountRo), 255);
  EXPECT_EQ(run(kMountRo), 0);
  EXPECT_TRUE(sim_card_read_only());
  // The router's record holds every try.
  const auto history = shell_history();
  // A new board starts with an empty record: three commands were run here, and the last is the
  // successful mount.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[2], kMountRo);
}

TEST(CardSim, UnmountIdiomAndBusyUnmount) {
  TestBoard board;
  ASSERT_TRUE(board.ok());
  const std::string idiom = "mount | grep -q \"on /media/mmc\" && umount /media/mmc";
  EXPECT_EQ(run(idiom), 1);  // nothing mounted: grep fails, umount does not run
  ASSERT_EQ(run(kMountRo), 0);
  // An open directory on the mount point is enough to make umount fail as busy. The idiom then
  // returns umount's status 1.
  const int fd = pf_open("/media/mmc", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string out;
  EXPECT_EQ(run(idiom, &out), 1);
  EXPECT_EQ(out, "umount: can't unmount /media/mmc: Device or resource busy\n");
  pf_close(fd);
  // The storage tick's loop: run the idiom while it succeeds.
  int rounds = 0;
  // Round one unmounts and returns 0. Round two fails at grep, so the loop stops with one round,
  // well below the cap of 5.
  while (run(idiom) == 0 && rounds < 5)
    ++rounds;
  EXPECT_EQ(rounds, 1);
  EXPECT_FALSE(sim_card_mounted());
  // With nothing mounted, umount fails with status 1 and EINVAL.
  EXPECT_EQ(run("umount /media/mmc", &out), 1);
  EXPECT_EQ(out, "umount: can't unmount /media/mmc: Invalid argument\n");
}

TEST(CardSim, CapacityAndFreeSpace) {
  SimBoardOptions opt;
  opt.card_size = "1M";
  TestBoard board(opt);
  ASSERT_TRUE(board.ok());
  // "1M" means 1 << 20 bytes.
  EXPECT_EQ(sim_card_capacity(), 1 << 20);
  ASSERT_EQ(run(kMountRo), 0);
  ASSERT_EQ(run(kRemountRw), 0);

  struct statfs sf{};
  ASSERT_EQ(pf_statfs("/media/mmc/.", &sf), 0);
  EXPECT_EQ(sf.f_bsize, kSimCardClusterSize);
  // 32 clusters for 1 MiB means each cluster is 32 KiB here.
  EXPECT_EQ(sf.f_blocks, 32u);
  EXPECT_EQ(sf.f_bavail, 32u);

  EXPECT_EQ(write_file("/media/mmc/a", 700 << 10), 0);
  ASSERT_EQ(pf_statfs("/media/mmc/.", &sf), 0);
  // Worked: (1048576 − 716800) / 32768 = 10.125, which rounds down to 10 free clusters.
  EXPECT_EQ(sf.f_bavail, ((1u << 20) - (700u << 10)) / kSimCardClusterSize);
  // 400 KiB does not fit in the 324 KiB left.
  EXPECT_EQ(write_file("/media/mmc/b", 400 << 10), ENOSPC);
  // Overwriting in place takes no room.
  const int fd = pf_open("/media/mmc/a", O_WRONLY);
  ASSERT_GE(fd, 0);
  std::vector<char> block(64 << 10, 'y');
  // Writing at offset 0 lies inside the file's 700 KiB, so it needs no new room.
  EXPECT_EQ(pf_pwrite(fd, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
  // An offset of 1000 KiB plus 64 KiB ends at 1064 KiB, past the 1024 KiB card.
  EXPECT_EQ(pf_pwrite(fd, block.data(), block.size(), (700 << 10) + (300 << 10)), -1);
  EXPECT_EQ(errno, ENOSPC);
  pf_close(fd);

  // A stream asks when it takes bytes and again when it flushes them; the
  // room is counted once.
  ASSERT_EQ(pf_unlink("/media/mmc/a"), 0);
  // The 700 KiB file is gone, so the whole card is free for the stream.
  FILE* f = pf_fopen("/media/mmc/s", "w");
  ASSERT_NE(f, nullptr);
  std::vector<char> chunk(100 << 10, 'z');
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(pf_fwrite(chunk.data(), 1, chunk.size(), f), chunk.size()) << i;
  ASSERT_EQ(std::fflush(f), 0);
  // 1000 KiB of buffered-and-flushed data fits; one more chunk does not. fwrite then returns 0
  // items and sets errno.
  EXPECT_EQ(pf_fwrite(chunk.data(), 1, chunk.size(), f), 0u);  // 1100 KiB would not fit
  EXPECT_EQ(errno, ENOSPC);
  pf_fclose(f);
  // Usage is counted in bytes, not whole clusters: 1000 KiB is not a multiple of 32 KiB.
  EXPECT_EQ(sim_card_used(), 1000 << 10);

  // df answers from the same figures, in the shape the storage layer reads.
  std::string out;
  ASSERT_EQ(run("df -h /media/mmc", &out), 0);
  std::istringstream in(out);
  std::string header, line;
  std::getline(in, header);
  std::getline(in, line);
  std::istringstream fields(line);
  std::vector<std::string> w;
  for (std::string x; fields >> x;)
    w.push_back(x);
  ASSERT_EQ(w.size(), 6u) << out;
  EXPECT_EQ(w[0], "/dev/mmcblk0p1");
  EXPECT_EQ(w[1], "1.0M");
  EXPECT_EQ(w[5], "/media/mmc");
  // 1024 − 1000 leaves 24 KiB, below one 32 KiB cluster.
  EXPECT_EQ(w[4], "100%");  // less than a cluster free
  ASSERT_EQ(run("df /media/mmc", &out), 0);
  // Plain df reports 1K blocks, so a 1 MiB card shows 1024.
  EXPECT_NE(out.find(" 1024 "), std::string::npos) << out;
}

TEST(CardSim, ConcurrentWritersNeverOverfillTheCard) {
  SimBoardOptions opt;
  opt.card_size = "4M";
  TestBoard board(opt);
  ASSERT_TRUE(board.ok());
  ASSERT_EQ(run(kMountRo), 0);
  ASSERT_EQ(run(kRemountRw), 0);
  constexpr int kThreads = 4;
  // Four writers each append 48 KiB chunks to their own file until a write does not return the
  // full chunk.
  constexpr size_t kChunk = 48 << 10;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counts need no lock.
  std::vector<size_t> written(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &written] {
      const std::string path = "/media/mmc/w" + std::to_string(t);
      const int fd = pf_open(path.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0)
        return;
      std::vector<char> chunk(kChunk, static_cast<char>('a' + t));
      while (pf_write(fd, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size()))
        written[t] += chunk.size();
      pf_close(fd);
    });
  }
  for (auto& th : threads)
    th.join();
  size_t total = 0;
  for (size_t w : written)
    total += w;
  EXPECT_LE(total, 4u << 20);
  // A writer stops only when its next chunk will not fit, so at most one chunk's room per thread
  // can stay unused: the total exceeds 4 MiB − 192 KiB.
  EXPECT_GT(total, (4u << 20) - kThreads * kChunk);
  // A recount from the card's folder matches what the writers were told they wrote. So no accepted
  // byte went missing and none was counted twice.
  sim_card_rescan();
  EXPECT_EQ(static_cast<size_t>(sim_card_used()), total);
}

TEST(CardSim, PulledCardFailsOpenFilesWithEio) {
  TestBoard board;
  ASSERT_TRUE(board.ok());
  ASSERT_EQ(run(kMountRo), 0);
  ASSERT_EQ(run(kRemountRw), 0);
  const int fd = pf_open("/media/mmc/rec.ts", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  char buf[188] = {0x47};
  EXPECT_EQ(pf_write(fd, buf, sizeof buf), 188);

  std::string reply;
  // Pulling the card removes the device node at once, while the mount stays in place.
  ASSERT_EQ(sim_card_control({"card", "remove"}, reply), 0);
  EXPECT_EQ(reply, "ok");
  struct stat st{};
  EXPECT_NE(pf_stat(kSimCardDevice, &st), 0);
  EXPECT_TRUE(sim_card_mounted());  // until the storage layer unmounts it
  // Writes, fsync, new opens and statfs on the mount all fail with EIO.
  EXPECT_EQ(pf_write(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(pf_fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(pf_open("/media/mmc/other.ts", O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_EQ(errno, EIO);
  struct statfs sf{};
  EXPECT_EQ(pf_statfs("/media/mmc/.", &sf), -1);
  EXPECT_EQ(errno, EIO);

  // Back in the slot, the old descriptor stays dead.
  ASSERT_EQ(sim_card_control({"card", "insert"}, reply), 0);
  // Putting the card back does not revive a descriptor opened before the pull.
  EXPECT_EQ(pf_write(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(run("umount /media/mmc"), 1);  // still open
  pf_close(fd);
  // With the last descriptor closed, the stale mount can be removed and a fresh mount works
  // normally.
  EXPECT_EQ(run("umount /media/mmc"), 0);
  ASSERT_EQ(run(kMountRo), 0);
  ASSERT_EQ(run(kRemountRw), 0);
  EXPECT_EQ(write_file("/media/mmc/rec2.ts", 188), 0);
}

TEST(CardSim, InjectedWriteErrorsAndFileSizeLimit) {
  TestBoard board;
  ASSERT_TRUE(board.ok());
  ASSERT_EQ(run(kMountRo), 0);
  ASSERT_EQ(run(kRemountRw), 0);
  const int fd = pf_open("/media/mmc/x", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  std::string reply;
  // The next two writes fail with EIO; the third succeeds.
  ASSERT_EQ(sim_card_control({"card", "fail-writes", "EIO", "2"}, reply), 0);
  EXPECT_EQ(pf_write(fd, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(pf_write(fd, buf, sizeof buf), -1);
  EXPECT_EQ(pf_write(fd, buf, sizeof buf), 16);
  // FAT keeps files below 4 GiB.
  EXPECT_EQ(pf_pwrite(fd, buf, sizeof buf, 0xFFFFFFFFll - 8), -1);
  // The write just above starts 8 bytes below 0xFFFFFFFF and is 16 bytes long. It would end past
  // the largest FAT file size, so it fails with EFBIG.
  EXPECT_EQ(errno, EFBIG);
  pf_close(fd);

  // The control command rejects an unknown errno name, an unknown protect value, a missing verb
  // and a size it cannot parse. It returns -1 for each.
  EXPECT_EQ(sim_card_control({"card", "fail-writes", "EBOGUS"}, reply), -1);
  EXPECT_EQ(sim_card_control({"card", "protect", "maybe"}, reply), -1);
  EXPECT_EQ(sim_card_control({"card"}, reply), -1);
  EXPECT_EQ(sim_card_control({"card", "insert", "lots"}, reply), -1);
}

TEST(CardSim, DirectWritesMustBeAlignedWholeBlocks) {
  TestBoard board;
  ASSERT_TRUE(board.ok());
  ASSERT_EQ(run(kMountRo), 0);
  ASSERT_EQ(run(kRemountRw), 0);
  const int fd = pf_open("/media/mmc/d", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  void* mem = nullptr;
  // The buffer is aligned to 4096 bytes, so only the deliberate offset of one byte below is
  // misaligned.
  ASSERT_EQ(posix_memalign(&mem, 4096, 8192), 0);
  char* aligned = static_cast<char*>(mem);
  std::memset(aligned, 'a', 8192);
  ASSERT_EQ(pf_set_direct(fd, true), 0);
  // In direct mode the buffer address, length and offset are checked. A length of 4000, a buffer
  // at aligned + 1 and an offset of 100 each give EINVAL. Whole 1024-byte writes at aligned
  // offsets pass.
  struct Case {
    const char* buf;
    size_t len;
    off_t off;
    int err;
  } cases[] = {
      {aligned, 4096, 0, 0},       {aligned, 4000, 4096, EINVAL}, {aligned + 1, 4096, 4096, EINVAL},
      {aligned, 512, 100, EINVAL}, {aligned, 1024, 4096, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const ssize_t n = pf_pwrite(fd, c.buf, c.len, c.off);
    if (c.err == 0) {
      EXPECT_EQ(n, static_cast<ssize_t>(c.len));
    } else {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, c.err);
    }
  }
  // Cleared before the tail: any length goes.
  ASSERT_EQ(pf_set_direct(fd, false), 0);
  // The tail starts at 5120, right after the 1024 bytes written at 4096. Its 77 bytes end at 5197,
  // which the truncate then keeps as the size.
  EXPECT_EQ(pf_pwrite(fd, aligned + 3, 77, 5120), 77);
  EXPECT_EQ(pf_ftruncate(fd, 5197), 0);
  EXPECT_EQ(pf_fsync(fd), 0);
  pf_close(fd);
  std::free(mem);
  struct stat st{};
  ASSERT_EQ(pf_stat("/media/mmc/d", &st), 0);
  EXPECT_EQ(st.st_size, 5197);
}

TEST(CardSim, WrongFreeCountShowsOnlyWithUsefree) {
  TestBoard board;
  ASSERT_TRUE(board.ok());
  // The card stores a wrong free-cluster count. Only the first mount, which uses usefree, reports
  // it.
  sim_card_set_bad_free_count(true);
  ASSERT_EQ(run(kMountRo), 0);
  struct statfs sf{};
  ASSERT_EQ(pf_statfs("/media/mmc/.", &sf), 0);
  // With usefree, the stored count reaches statfs and the free figure exceeds the card's size.
  // After a plain mount it stays within the size.
  EXPECT_GT(sf.f_bavail, sf.f_blocks);
  ASSERT_EQ(run("umount /media/mmc"), 0);
  ASSERT_EQ(run("mount -o ro /dev/mmcblk0p1 /media/mmc 2>&1"), 0);
  ASSERT_EQ(pf_statfs("/media/mmc/.", &sf), 0);
  EXPECT_LE(sf.f_bavail, sf.f_blocks);
}

TEST(CardSim, NoCardAndLaterInsertion) {
  SimBoardOptions opt;
  // "none" builds the board with an empty slot: no device node, and mounting fails with 255.
  opt.card_size = "none";
  TestBoard board(opt);
  ASSERT_TRUE(board.ok());
  EXPECT_FALSE(sim_card_present());
  struct stat st{};
  EXPECT_NE(pf_stat(kSimCardDevice, &st), 0);
  EXPECT_EQ(run(kMountRo), 255);
  std::string reply;
  // Inserting takes a size; "2G" is 2 << 30 bytes. The files of the new card land in the board's
  // /sim/card folder.
  ASSERT_EQ(sim_card_control({"card", "insert", "2G"}, reply), 0);
  EXPECT_EQ(sim_card_capacity(), 2ll << 30);
  EXPECT_EQ(pf_stat(kSimCardDevice, &st), 0);
  ASSERT_EQ(run(kMountRo), 0);
  ASSERT_EQ(run(kRemountRw), 0);
  EXPECT_EQ(write_file("/media/mmc/hello", 3), 0);
  EXPECT_TRUE(host_exists(board.host("/sim/card/hello")));
}

}  // namespace

namespace {

std::string host_bytes(const std::string& logical) {
  std::string text;
  // Reads at most 1 MiB, far more than the few KiB these cases write.
  pf_read_file(logical.c_str(), text, 1 << 20);
  return text;
}

}  // namespace

// A power cut some bytes of writes from now: what came before it is on the
// card, the write that reaches it keeps its whole sectors below the cut, and
// everything after is dropped while the writer is told it went. Every file
// counts towards the same cut; a card put back has its power again.
TEST(CardSim, CutAfterDropsWritesPastItSilently) {
  struct Case {
    const char* what;
    uint64_t cut;
    size_t first, second;  // two writes at 0, then the second at `first`
    size_t kept;           // bytes of the file on the card afterwards
  };
  // Worked rows with 512-byte sectors: a cut at 1724 keeps the first 1024 bytes and one whole
  // sector of the second write, so 1536. A cut at 1124 inside a 300-byte write keeps no sector of
  // it, so 1024.
  const Case cases[] = {
      {"both before the cut", 4096, 1024, 1024, 2048},
      {"the cut inside the second write: its whole sectors below it", 1024 + 700, 1024, 1024, 1024 + 512},
      {"the cut inside a sector of a short write", 1024 + 100, 1024, 300, 1024},
      {"the cut at 0: nothing", 0, 1024, 1024, 0},
      {"the cut exactly at the end of the first write", 1024, 1024, 1024, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh board per case, so an earlier cut or its dropped data cannot carry over.
    TestBoard board;
    ASSERT_TRUE(board.ok());
    ASSERT_EQ(run(kMountRo), 0);
    ASSERT_EQ(run(kRemountRw), 0);
    const int fd = pf_open("/media/mmc/cut.mp4", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string reply;
    ASSERT_EQ(sim_card_control({"card", "cut-after", std::to_string(c.cut)}, reply), 0);
    EXPECT_EQ(reply, "ok");
    std::vector<char> a(c.first, 'a'), b(c.second, 'b');
    EXPECT_EQ(pf_write(fd, a.data(), a.size()), static_cast<ssize_t>(a.size()));
    EXPECT_EQ(pf_pwrite(fd, b.data(), b.size(), off_t(c.first)), static_cast<ssize_t>(b.size()));
    // A cut happened exactly when fewer bytes stayed on the card than were written.
    const bool cut = c.kept < c.first + c.second;
    EXPECT_EQ(sim_card_cut_done(), cut);
    ASSERT_EQ(sim_card_control({"card", "cut-after"}, reply), 0);
    // With no argument, cut-after reports "cut" or the bytes still left. In the first row, 4096 −
    // 2048 gives "left 2048".
    EXPECT_EQ(reply, cut ? "cut" : "left " + std::to_string(c.cut - c.first - c.second));
    if (cut) {
      // A card without power: the writer hears of nothing until it asks for more than a write.
      EXPECT_EQ(pf_write(fd, a.data(), 512), 512);
      EXPECT_EQ(pf_fsync(fd), -1);
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(pf_open("/media/mmc/next.mp4", O_WRONLY | O_CREAT, 0644), -1);
      EXPECT_EQ(errno, EIO);
    }
    pf_close(fd);
    const std::string on_card = host_bytes("/media/mmc/cut.mp4");
    EXPECT_EQ(on_card, (std::string(a.begin(), a.end()) + std::string(b.begin(), b.end())).substr(0, c.kept));
    // Putting the card back restores power and clears the cut, so new writes succeed.
    ASSERT_EQ(sim_card_control({"card", "insert"}, reply), 0);
    EXPECT_FALSE(sim_card_cut_done());
    EXPECT_EQ(write_file("/media/mmc/after.mp4", 512), 0);
  }
  std::string reply;
  // A size suffix, a negative number and an extra argument are refused. "off" clears the cut, and
  // cut_left then reports -1.
  EXPECT_EQ(sim_card_control({"card", "cut-after", "12k"}, reply), -1);
  EXPECT_EQ(sim_card_control({"card", "cut-after", "-5"}, reply), -1);
  EXPECT_EQ(sim_card_control({"card", "cut-after", "1", "2"}, reply), -1);
  EXPECT_EQ(sim_card_control({"card", "cut-after", "off"}, reply), 0);
  EXPECT_EQ(sim_card_cut_left(), -1);
}
