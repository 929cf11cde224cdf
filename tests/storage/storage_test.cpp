// The storage layer on the simulated SD card: mounting, writers, failures,
// removal, the tick and its automatic recording start.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "capture/capture_mode.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "platform/sim/card.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "record/recording_status.h"
#include "tests/storage/storage_fixture.h"
#include "ui/test_access.h"
#include "ui/ui_keys.h"
#include "ui/ui_storage.h"

namespace {

const char* const kMountRo = "mount -o ro,usefree /dev/mmcblk0p1 /media/mmc 2>&1";
const char* const kRemountRw = "mount -o remount,rw,usefree /dev/mmcblk0p1 /media/mmc 2>&1";
const char* const kRemountRo = "mount -o remount,ro,usefree /dev/mmcblk0p1 /media/mmc 2>&1";

uint8_t sd_state() { return filesys_slot(0)->rw_state.load(); }

int add_writer() {
  FilesysLock guard("test", __LINE__);
  return filesys_add_writer(kSourceSdCard);
}

void remove_writer() {
  FilesysLock guard("test", __LINE__);
  filesys_remove_writer(kSourceSdCard);
}

std::string status_text() {
  char buf[128];
  getRecordingStatus(buf, sizeof buf);
  return buf;
}

std::string storage_text() {
  char buf[128];
  getRecordingStorage(buf, sizeof buf);
  return buf;
}

TEST_F(StorageTest, FirstTickWaitsForTheUserInterfaceThenPreparesAndMounts) {
  ui_set_started(false);
  tick();
  EXPECT_TRUE(shell_history().empty());
  EXPECT_EQ(filesys_is_mounted(kSourceSdCard), 0);

  ui_set_started(true);
  tick();
  EXPECT_EQ(file_text(board_.host("/proc/sys/vm/dirty_writeback_centisecs")), "50");
  EXPECT_EQ(file_text(board_.host("/proc/sys/vm/dirty_expire_centisecs")), "100");
  // The card's mount point exists and is cleared; the USB ones are created.
  EXPECT_EQ(commands_with("mount | grep -q \"on /media/mmc\" && umount /media/mmc"), 1);
  EXPECT_EQ(commands_with("mkdir -p /media/int"), 1);
  EXPECT_EQ(commands_with("mkdir -p /media/ext"), 1);
  EXPECT_TRUE(path_exists("/media/ext"));
  EXPECT_EQ(commands_with(kMountRo), 1);
  EXPECT_EQ(filesys_is_mounted(kSourceSdCard), 1);
  EXPECT_EQ(filesys_is_mounted(kSourceInternal), 0);
  EXPECT_EQ(filesys_is_mounted(7), 0);
  EXPECT_EQ(filesys_count_devices(), 1);
  EXPECT_EQ(sd_state(), kRowReadOnly);
  EXPECT_TRUE(sim_card_mounted());
  EXPECT_TRUE(sim_card_read_only());
  EXPECT_EQ(filesys_total_space(kSourceSdCard), sim_card_capacity());
  EXPECT_GT(filesys_free_space(kSourceSdCard), 0);
  EXPECT_EQ(filesys_free_space(kSourceInternal), -1);
  EXPECT_EQ(filesys_get_storage_device(), kStorageMmc);
  const std::string log = log_since_start();
  EXPECT_NE(log.find("filesys started\n"), std::string::npos);
  EXPECT_NE(log.find("filesys_set_storage_device: mmc\n"), std::string::npos);
  EXPECT_EQ(storage_text().rfind("MMC: ", 0), 0u) << storage_text();
  EXPECT_NE(storage_text().find("used, 32.0G available"), std::string::npos) << storage_text();
  // The SD card sends no inserted event.
  EXPECT_EQ(ui_storage_event_count(), 0);

  // Later ticks leave a mounted card alone.
  tick();
  EXPECT_EQ(commands_with("mount -o"), 1);
}

TEST_F(StorageTest, WritersRemountReadWriteAndTheLastOneReadOnly) {
  mount_card();
  EXPECT_EQ(add_writer(), 0);
  EXPECT_EQ(sd_state(), kRowReadWrite);
  EXPECT_FALSE(sim_card_read_only());
  EXPECT_EQ(add_writer(), 0);
  EXPECT_EQ(commands_with(kRemountRw), 1);
  EXPECT_EQ(filesys_slot(0)->writers, 2);

  FILE* f = filesys_fopen(kSourceSdCard, "note.txt", "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(pf_fwrite("abc", 1, 3, f), 3u);
  filesys_fclose_w(kSourceSdCard, f);
  EXPECT_EQ(filesys_slot(0)->writers, 2);

  remove_writer();
  EXPECT_EQ(sd_state(), kRowReadWrite);
  remove_writer();
  EXPECT_EQ(sd_state(), kRowReadOnly);
  EXPECT_TRUE(sim_card_read_only());
  EXPECT_EQ(commands_with(kRemountRo), 1);
  filesys_wait_readonly();
  EXPECT_EQ(file_text(sim_card_host_dir() + "/note.txt"), "abc");

  // A second read-write remount of a read-write row only logs.
  add_writer();
  {
    FilesysLock guard("test", __LINE__);
    filesys_remount(0, "rw");
  }
  EXPECT_EQ(commands_with(kRemountRw), 2);
  EXPECT_NE(log_since_start().find("/media/mmc already mounted rw\n"), std::string::npos);
  remove_writer();
  // Unmounted sources take no writer.
  FilesysLock guard("test", __LINE__);
  EXPECT_EQ(filesys_add_writer(kSourceExternal), -1);
}

// Each failed try leaves the row as it was before it and counts one error;
// the second error raises the storage-problem event.
TEST_F(StorageTest, FailedMountsLeaveTheRowAsItWas) {
  struct Case {
    const char* name;
    int err;
    int fails;
    bool mounted;
    int errors;
    const char* log;
  } cases[] = {
      {"broken card", ENXIO, 1, false, 1, "ret=255 mount: mounting /dev/mmcblk0p1 on /media/mmc failed: No such"},
      {"kernel without usefree", EINVAL, 1, true, 0, ""},
      {"unsupported file system", EINVAL, 2, false, 1, "Unsupported filesystem type\n"},
      {"no medium", ENOMEDIUM, 1, false, 0, "failed: No medium found"},
      {"busy, then mounts", EBUSY, 2, true, 0, "Filesystem busy, retrying...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sim_card_fail_mounts(c.err, c.fails);
    tick();
    EXPECT_EQ(filesys_is_mounted(kSourceSdCard), c.mounted ? 1 : 0);
    EXPECT_EQ(sd_state(), kRowReadOnly);
    EXPECT_EQ(filesys_slot(0)->mount_errors.load(), c.errors);
    EXPECT_NE(log_since_start().find(c.log), std::string::npos) << log_since_start();
    filesys_wait_readonly();
  }
}

TEST_F(StorageTest, RepeatedFailuresRaiseTheStorageProblem) {
  sim_card_fail_mounts(ENXIO, 3);
  tick();
  EXPECT_EQ(filesys_mmc_problem(), 0);
  EXPECT_EQ(ui_storage_event_count(), 0);
  tick();
  EXPECT_EQ(filesys_mmc_problem(), 1);
  EXPECT_EQ(ui_storage_event_count(), 1);
  EXPECT_EQ(ui_storage_last_event(), 2);
  EXPECT_EQ(ui_storage_last_source(), kSourceSdCard);
  EXPECT_FALSE(filesys_storage_problem());
  tick();
  EXPECT_TRUE(filesys_storage_problem());
  EXPECT_NE(log_since_start().find("Filesys storage problem detected\n"), std::string::npos);
  EXPECT_EQ(filesys_slot(0)->mount_errors.load(), 2);
  EXPECT_EQ(ui_storage_event_count(), 1);
  // The card then mounts.
  tick();
  EXPECT_EQ(filesys_is_mounted(kSourceSdCard), 1);
}

TEST_F(StorageTest, FailedRemountForWritingLeavesTheCardReadOnly) {
  mount_card();
  sim_card_fail_mounts(EIO, 1);
  EXPECT_EQ(add_writer(), 0);
  EXPECT_EQ(sd_state(), kRowReadOnly);
  EXPECT_EQ(filesys_is_mounted(kSourceSdCard), 1);
  EXPECT_EQ(filesys_slot(0)->mount_errors.load(), 1);
  remove_writer();
  filesys_wait_readonly();  // returns: nothing is read-write or mounting
  // The next writer gets the card read-write.
  EXPECT_EQ(add_writer(), 0);
  EXPECT_EQ(sd_state(), kRowReadWrite);
  remove_writer();
  EXPECT_EQ(sd_state(), kRowReadOnly);
}

TEST_F(StorageTest, WriteProtectedCardStaysReadOnlyAndOpensFail) {
  ASSERT_EQ(sim_card_set_write_protect(true), 0);
  mount_card();
  EXPECT_EQ(add_writer(), 0);
  EXPECT_EQ(sd_state(), kRowReadOnly);
  EXPECT_NE(log_since_start().find("failed: Permission denied"), std::string::npos);
  FILE* f = filesys_fopen(kSourceSdCard, "x.txt", "w");
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(filesys_slot(0)->writers, 1);  // the open gave its writer back
  remove_writer();
  EXPECT_EQ(filesys_slot(0)->writers, 0);
  filesys_wait_readonly();
  EXPECT_EQ(sd_state(), kRowReadOnly);
}

TEST_F(StorageTest, RemovedCardIsUnmountedOnceNoWriterHoldsIt) {
  mount_card();
  ASSERT_EQ(sim_card_remove(), 0);
  tick();
  EXPECT_EQ(filesys_is_mounted(kSourceSdCard), 0);
  EXPECT_EQ(commands_with("umount /media/mmc"), 2);  // the first tick's clearing and this one
  EXPECT_NE(log_since_start().find("unmounted /media/mmc (i=0 fs=2)\n"), std::string::npos);
  EXPECT_EQ(storage_text(), "Not present");

  ASSERT_EQ(sim_card_insert(), 0);
  tick();
  EXPECT_EQ(filesys_is_mounted(kSourceSdCard), 1);

  // Pulled while a writer holds it: stays mounted, logged once.
  add_writer();
  ASSERT_EQ(sim_card_remove(), 0);
  tick();
  tick();
  EXPECT_EQ(filesys_is_mounted(kSourceSdCard), 1);
  const std::string log = log_since_start();
  const auto first = log.find("can't unmount /media/mmc with 1 writers\n");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(log.find("can't unmount", first + 1), std::string::npos);
  // The last writer goes: the read-only remount finds the device gone.
  remove_writer();
  EXPECT_EQ(filesys_is_mounted(kSourceSdCard), 0);
  EXPECT_NE(log_since_start().find("/dev/mmcblk0p1 was unplugged?\n"), std::string::npos);
}

TEST_F(StorageTest, BusyRemountGivesUpAfterBoundedTries) {
  mount_card();
  add_writer();
  // A file still open for writing keeps the card busy.
  const int fd = pf_open("/media/mmc/open.ts", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  remove_writer();
  EXPECT_EQ(commands_with(kRemountRo), kBusyRetries);
  EXPECT_EQ(sd_state(), kRowReadWrite);  // as it was before the tries
  EXPECT_EQ(filesys_is_mounted(kSourceSdCard), 1);
  EXPECT_EQ(filesys_slot(0)->mount_errors.load(), 1);
  pf_close(fd);
  // The next writer's cycle works.
  add_writer();
  remove_writer();
  EXPECT_EQ(sd_state(), kRowReadOnly);
}

// A writer arriving while another's remount is retrying waits for it (the
// storage lock stays free meanwhile), then finds the card read-write.
TEST_F(StorageTest, WriterArrivingDuringARemountWaitsForIt) {
  mount_card();
  filesys_set_busy_retry_ms(300);
  sim_card_fail_mounts(EBUSY, 2);
  std::atomic<int> a_row{-2}, b_row{-2}, b_state{-1};
  std::thread a([&] { a_row = add_writer(); });
  while (sd_state() != kRowMounting)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread b([&] {
    b_row = add_writer();
    b_state = sd_state();  // what this writer can rely on when it goes on
  });
  // The lock is free while the command's owner sleeps.
  EXPECT_EQ(filesys_count_devices(), 1);
  a.join();
  b.join();
  EXPECT_EQ(a_row.load(), 0);
  EXPECT_EQ(b_row.load(), 0);
  EXPECT_EQ(b_state.load(), kRowReadWrite);
  EXPECT_EQ(sd_state(), kRowReadWrite);
  EXPECT_EQ(filesys_slot(0)->writers, 2);
  EXPECT_EQ(commands_with(kRemountRw), 3);
  remove_writer();
  remove_writer();
  EXPECT_EQ(sd_state(), kRowReadOnly);
}

TEST_F(StorageTest, InconsistentFreeCountMountsAgainWithoutUsefree) {
  sim_card_set_bad_free_count(true);
  tick();
  EXPECT_EQ(filesys_is_mounted(kSourceSdCard), 1);
  EXPECT_EQ(commands_with(kMountRo), 1);
  EXPECT_EQ(commands_with("mount -o ro /dev/mmcblk0p1 /media/mmc 2>&1"), 1);
  EXPECT_LE(filesys_free_space(kSourceSdCard), filesys_total_space(kSourceSdCard));
}

TEST_F(StorageTest, RecordingDirectoryMustBeOnePlainName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "DCIM"}, {"Rec", "Rec"}, {"a/b", "DCIM"}, {"..", "DCIM"}, {".", "DCIM"}, {"/abs", "DCIM"},
      {"x\ny", "DCIM"}, {"Day 1", "Day 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    filesys_set_subdir(c.in);
    char buf[64];
    filesys_get_subdir(buf, sizeof buf);
    EXPECT_STREQ(buf, c.out);
  }
  EXPECT_NE(log_since_start().find("\"a/b\" is not one folder name, recording to DCIM"), std::string::npos);
}

// The Record key comes in the tick of the first mount (StartMode 1) or n
// ticks later (StartMode n), and never before the capture has looked at its
// input: a key before that look found "No video signal" and no recording
// started. A capture that never looks gets the key after ten ticks of waiting.
TEST_F(StorageTest, AutomaticRecordingStartsAfterTheFirstMount) {
  constexpr int kNever = 100;
  struct Case {
    int start_mode;
    int capture_looks_before;  // the tick before which the capture publishes its input's status
    int ticks_until_key;       // 0: never
  } cases[] = {{0, 1, 0}, {1, 1, 1}, {3, 1, 4}, {1, 3, 3}, {3, 6, 6}, {1, kNever, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start_mode) + ", capture at " + std::to_string(c.capture_looks_before));
    TearDown();
    SetUp();
    capture_input_reset();
    params_.recording_start_mode = uint8_t(c.start_mode);
    const int before = dvr_post_key_count();
    int posted_at = 0;
    for (int t = 1; t <= 14; ++t) {
      if (t == c.capture_looks_before)
        captureSetVideoStatus(1);
      tick();
      if (!posted_at && dvr_post_key_count() != before)
        posted_at = t;
    }
    EXPECT_EQ(posted_at, c.ticks_until_key);
    if (posted_at) {
      EXPECT_EQ(dvr_post_key_last(), 0x400u);
      EXPECT_EQ(dvr_post_key_count(), before + 1);
    }
  }
  // Exported to a USB host after the mount, with the kind "mmc": only a log line.
  TearDown();
  SetUp();
  captureSetVideoStatus(1);
  params_.recording_start_mode = 3;
  const int before = dvr_post_key_count();
  tick();
  filesys_set_card_reader(true);
  for (int t = 0; t < 4; ++t)
    tick();
  EXPECT_EQ(dvr_post_key_count(), before);
  EXPECT_NE(log_since_start().find("Can't record to MMC while USB connected\n"), std::string::npos);
  // No writer and no remount touches the exported card.
  EXPECT_EQ(add_writer(), -1);
  EXPECT_EQ(commands_with("remount"), 0);
  capture_input_reset();
}

TEST_F(StorageTest, StatusTextsAndShutdown) {
  EXPECT_EQ(storage_text(), "Not present");
  EXPECT_EQ(status_text(), "Stopped");
  record_status_set(240);
  EXPECT_EQ(status_text(), "Storage not present");
  record_status_set(kRecordStatusUsb);
  EXPECT_EQ(status_text(), "SD card connected to USB");
  record_status_set(0);

  mount_card();
  shell_history_clear();
  fileSysDone();
  const auto h = shell_history();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], "sync");
  EXPECT_EQ(h[1], "umount /media/mmc");
  EXPECT_FALSE(sim_card_mounted());
  EXPECT_NE(log_since_start().find("unmounted /media/mmc\n"), std::string::npos);
}

TEST_F(StorageTest, BusyLockIsTraced) {
  std::atomic<bool> held{false}, release{false};
  std::thread t([&] {
    FilesysLock guard("holder_fn", 77);
    held = true;
    while (!release)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread u([&] { FilesysLock guard("waiter_fn", 12); });
  const std::string line = "locked line waiter_fn:12, by holder_fn:77\n";
  for (int i = 0; i < 5000 && log_since_start().find(line) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  release = true;
  t.join();
  u.join();
  EXPECT_NE(log_since_start().find(line), std::string::npos);
}

}  // namespace
