// The file operations on the SD card and the two USB drives: the name
// validator, rename, delete with progress, the copy (space, overwrite, short
// writes, failures, cancel, quit, a source drive pulled and put back, a hung
// source drive power-cycled at its hub port),
// writefile, format, and the searches over the mounted storage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/quit.h"
#include "core/remote_files_shared.h"
#include "core/test_access.h"
#include "platform/sim/board_settings.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "platform/sim/card.h"
#include "platform/sim/usb_hub.h"
#include "platform/storage_devices.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "record/filesys_get_file.h"
#include "tests/storage/drives_fixture.h"
#include "tests/storage/storage_fixture.h"
#include "tests/support/host_file.h"
#include "tests/support/log_text.h"
#include "ui/test_access.h"
#include "ui/ui_storage.h"

namespace {

constexpr int kInt = kSourceInternal;
constexpr int kExt = kSourceExternal;
constexpr int kSd = kSourceSdCard;
// 1 << 20 is 1048576, the offset that appears in the copy's "read" and "resuming" log lines below.
constexpr size_t kMiB = 1 << 20;

// What the tests' progress callbacks see and answer.
std::vector<int> g_progress;
// -1 never matches, because call indices start at 0.
int g_cancel_at_call = -1;  // answer -1 on this call (0-based)
// Runs inside the progress report before the answer is returned, so a test can pull or hang a
// drive, or set the quit code, in the middle of an operation.
void (*g_on_call)(int call) = nullptr;

// The call index is the number of reports seen before this one. For example, with g_cancel_at_call
// = 2 the first two reports answer 0 and the third answers -1.
int record_progress(int permille) {
  const int call = int(g_progress.size());
  g_progress.push_back(permille);
  if (g_on_call)
    g_on_call(call);
  return call == g_cancel_at_call ? -1 : 0;
}

// The settings of a tick the tests run from a progress callback.
ParamBlock g_tick_params = [] {
  ParamBlock p{};
  p.recording_storage_device = kStorageMmc;
  return p;
}();

class FileOpsTest : public DrivesTest {
protected:
  void SetUp() override {
    DrivesTest::SetUp();
    g_progress.clear();
    g_cancel_at_call = -1;
    g_on_call = nullptr;
  }
  void TearDown() override {
    // g_on_call is cleared first so nothing runs during the base teardown. Injected write faults
    // are then cleared on every drive so they cannot reach the next test.
    g_on_call = nullptr;
    for (int d = 0; d < kSimDrives; ++d) {
      sim_drive_fail_writes(d, 0, 0);
      sim_drive_short_writes(d, 0, 0);
    }
    DrivesTest::TearDown();
  }
  // Every name on every drive, top and recording folder (for "nothing changed").
  std::string everything() const {
    // Lists each recording file with its size, plus the presence of three top-level names, so the
    // comparison below also catches a file created outside DCIM.
    std::string all;
    for (int source : {kInt, kExt, kSd}) {
      for (const auto& n : names(source))
        all += std::to_string(source) + "/DCIM/" + n + "=" + std::to_string(bytes(source, n).size()) + "\n";
      std::string top;
      const std::string dir = sim_drive_host_dir(drive_of_source(source));
      for (const char* n : {"x", "config.txt", "a.mp4"}) {
        struct stat st{};
        if (::stat((dir + "/" + n).c_str(), &st) == 0)
          all += std::to_string(source) + "/" + n + "\n";
      }
    }
    return all;
  }
};

// A valid name is one component of at most kFileNameMax bytes. It has no '/' or '\\', is not "."
// or "..", and holds no tab, newline or DEL. UTF-8 bytes are accepted and null is refused.
TEST(FileNames, OnePlainComponentOfBoundedLength) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"20261213-101500.mp4", true},
      {"a", true},
      {"name with blanks.ts", true},
      {"\xc3\xa9t\xc3\xa9.jpg", true},  // UTF-8
      {std::string(kFileNameMax, 'n'), true},
      {std::string(kFileNameMax + 1, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"../x", false},
      {"DCIM/x.mp4", false},
      {"/x", false},
      {"a\\b", false},
      {"tab\there", false},
      {"line\nbreak", false},
      {"del\x7f", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filesys_name_valid(c.name.c_str()), c.valid) << '"' << c.name << '"';
  EXPECT_FALSE(filesys_name_valid(nullptr));
}

TEST_F(FileOpsTest, EveryOperationRefusesANameThatLeavesItsFolder) {
  put(kInt, "a.mp4", 1000);
  put(kExt, "a.mp4", 1000);
  put(kSd, "a.mp4", 1000);
  const std::string before = everything();
  for (const char* bad : {"../x", "..", "", "DCIM/a.mp4", "../../config.txt", "a\x01"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(filesys_rename(kSd, "a.mp4", bad), -1);
    EXPECT_EQ(filesys_rename(kSd, bad, "b.mp4"), -1);
    EXPECT_EQ(filesys_delete(kSd, bad, nullptr), -1);
    // The copy reports a refused name as ERR_FILE_WRITE, unlike the -1 of the other operations.
    EXPECT_EQ(filesys_copy(kInt, bad, 1, nullptr), ERR_FILE_WRITE);
    EXPECT_EQ(filesys_get_file_on(kSd, bad), "");
    EXPECT_EQ(file_exists_on(kSd, bad), 0);
    EXPECT_EQ(filesys_writefile(kSd, bad, "x", 1), -1);
    EXPECT_EQ(filesys_unlink(kSd, bad), -1);
    std::vector<uint8_t> data;
    EXPECT_EQ(filesys_readfile(kSd, bad, data), -1);
  }
  // Every operation refused every name without touching any drive, and no writer was left on any
  // row.
  EXPECT_EQ(everything(), before);
  for (int source : {kInt, kExt, kSd})
    EXPECT_EQ(writers(source), 0);
}

TEST_F(FileOpsTest, RenameInTheRecordingFolder) {
  put(kSd, "a.mp4", 100, 1);
  put(kSd, "b.mp4", 200, 2);
  // Taken before the renames so the check at the end shows that a successful rename marks the file
  // list dirty.
  const int dirty = filelist_dirty_count();
  shell_history_clear();
  EXPECT_EQ(filesys_rename(kSd, "a.mp4", "a.mp4"), 0);
  EXPECT_TRUE(shell_history().empty()) << "the same name touches nothing";
  // An existing target gives -2 and leaves the target's bytes as they were.
  EXPECT_EQ(filesys_rename(kSd, "a.mp4", "b.mp4"), -2);
  EXPECT_TRUE(same_bytes(bytes(kSd, "b.mp4"), pattern_bytes(200, 2)));
  EXPECT_EQ(filesys_rename(kSd, "a.mp4", "c.mp4"), 0);
  EXPECT_EQ(names(kSd), (std::vector<std::string>{"b.mp4", "c.mp4"}));
  EXPECT_TRUE(same_bytes(bytes(kSd, "c.mp4"), pattern_bytes(100, 1)));
  EXPECT_GT(filelist_dirty_count(), dirty);
  EXPECT_EQ(filesys_rename(kSd, "missing.mp4", "d.mp4"), -1);
  EXPECT_EQ(writers(kSd), 0);
  // The card is back to read-only after the writes.
  EXPECT_TRUE(sim_card_read_only());
}

TEST_F(FileOpsTest, MultiFileDeleteReportsPerMilleAndStopsOnCancel) {
  for (const char* n : {"1.mp4", "2.mp4", "3.mp4", "4.mp4"})
    put(kSd, n, 10);
  // The callback may open a menu: it runs without the storage lock, so
  // another thread can take the lock meanwhile.
  g_on_call = [](int) {
    std::atomic<bool> took{false};
    std::thread other([&] {
      filesys_count_devices();
      took = true;
    });
    // The join waits for the other thread's filesys_count_devices, so the callback only returns
    // once that call has finished.
    other.join();
    EXPECT_TRUE(took.load());
  };
  g_cancel_at_call = 2;
  filesys_multi_start(kSd, 4000);
  // multi_start adds the single writer; the deletes add none and multi_finish releases it.
  EXPECT_EQ(writers(kSd), 1) << "one writer for the whole operation";
  EXPECT_EQ(filesys_delete(kSd, "1.mp4", record_progress), 0);
  EXPECT_EQ(filesys_delete(kSd, "2.mp4", record_progress), 0);
  EXPECT_EQ(filesys_delete(kSd, "3.mp4", record_progress), ERR_CANCELLED);
  filesys_multi_finish(kSd);
  EXPECT_EQ(g_progress, (std::vector<int>{0, 250, 500}));
  EXPECT_EQ(names(kSd), (std::vector<std::string>{"3.mp4", "4.mp4"}));
  EXPECT_EQ(writers(kSd), 0);
  EXPECT_TRUE(sim_card_read_only());
}

TEST_F(FileOpsTest, MultiStartWhileOneRunsOnlyLogs) {
  LogCapture log;
  // The second start, on another source, is ignored apart from its log line: the running operation
  // keeps kExt and kInt gets no writer. A finish for the wrong source is ignored in the same way.
  filesys_multi_start(kExt, 5000);
  filesys_multi_start(kInt, 1000);
  EXPECT_TRUE(log.has("filesys_multi_start: multi=1\n"));
  EXPECT_EQ(filesys_multi_source(), kExt);
  EXPECT_EQ(writers(kInt), 0);
  filesys_multi_finish(kInt);
  EXPECT_TRUE(log.has("filesys_multi_finish: multi=1\n"));
  EXPECT_EQ(filesys_multi_source(), kExt);
  filesys_multi_finish(kExt);
  EXPECT_EQ(filesys_multi_source(), -1);
  EXPECT_EQ(writers(kExt), 0);
}

TEST_F(FileOpsTest, CopyChecksRoomAndExistingFilesFirst) {
  // 1.5 MiB. Because it is a whole number of clusters, the drive's free space can equal kRoom
  // exactly.
  constexpr size_t kRoom = 3 * kMiB / 2;  // a whole number of clusters
  struct Case {
    const char* what;
    size_t size;          // of the source
    long existing;        // size of a destination file already there, -1 none
    int overwrite;
    int result;
    bool dest_is_source;  // afterwards
  };
  // In the last-but-one case, the 32768-byte file put after the filler leaves only kRoom - 32768
  // free. A kRoom source fits only because an overwrite counts the replaced file's room as free.
  const Case cases[] = {
      {"exactly the room needed", kRoom, -1, 0, 0, true},
      {"one byte more than the room", kRoom + 1, -1, 0, ERR_NO_SPACE, false},
      {"a file that is there, not overwritten", 1000, 500, 0, ERR_FILE_EXISTS, false},
      {"a file that is there, overwritten", 1000, 500, 1, 0, true},
      {"the room of the file replaced counts", kRoom, 32768, 1, 0, true},
      {"an empty source", 0, -1, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((host_dir(kExt) + "/v.mp4").c_str());
    put(kInt, "v.mp4", c.size, 3);
    put(kExt, "filler.bin", size_t(sim_drive_capacity(kSimDriveUsbExt)) - kRoom, 9);  // exactly kRoom stays free
    if (c.existing >= 0)
      put(kExt, "v.mp4", size_t(c.existing), 4);
    // A copy from kInt writes the same name into the external drive's recording folder.
    EXPECT_EQ(filesys_copy(kInt, "v.mp4", c.overwrite, nullptr), c.result);
    if (c.dest_is_source)
      EXPECT_TRUE(same_bytes(bytes(kExt, "v.mp4"), pattern_bytes(c.size, 3)));
    else if (c.existing >= 0)
      EXPECT_TRUE(same_bytes(bytes(kExt, "v.mp4"), pattern_bytes(size_t(c.existing), 4)));
    else
      EXPECT_FALSE(exists(kExt, "v.mp4")) << "nothing opened before the room was checked";
    EXPECT_EQ(writers(kExt), 0);
  }
  EXPECT_TRUE(sim_drive_read_only(kSimDriveUsbExt));
  // The card is refused as a source even with overwrite set.
  EXPECT_EQ(filesys_copy(kSd, "v.mp4", 1, nullptr), ERR_FILE_WRITE) << "only between the USB drives";
}

TEST_F(FileOpsTest, ShortWritesAreCompletedAndTheCopyReportsProgress) {
  put(kExt, "s.ts", 2 * kMiB + 777, 5);
  // The log line below shows a 1 MiB read getting a 4096-byte write. The byte comparison shows
  // that the copy kept writing until each chunk was complete.
  sim_drive_short_writes(kSimDriveUsbInt, 4096, -1);
  LogCapture log;
  EXPECT_EQ(filesys_copy(kExt, "s.ts", 0, record_progress), 0);
  EXPECT_TRUE(same_bytes(bytes(kInt, "s.ts"), pattern_bytes(2 * kMiB + 777, 5)));
  EXPECT_TRUE(log.has("read 1048576 wrote 4096\n"));
  ASSERT_FALSE(g_progress.empty());
  // Every report is a per-mille value from 0 to 1000.
  for (int p : g_progress) {
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 1000);
  }
}

TEST_F(FileOpsTest, AFailedCopyRemovesWhatItWroteACancelledOneKeepsIt) {
  struct Case {
    const char* what;
    void (*arrange)();
    int result;
    long kept;  // bytes of the destination left, -1 none
  };
  // The write failures remove the partial destination. Cancel and quit, both at the first report
  // after the first MiB, keep exactly 1 MiB of it. Quitting yields ERR_CANCELLED, the same result
  // as a cancel.
  const Case cases[] = {
      {"the drive fills up", [] { sim_drive_fail_writes(kSimDriveUsbExt, ENOSPC, 2); }, ERR_NO_SPACE, -1},
      {"the drive fails", [] { sim_drive_fail_writes(kSimDriveUsbExt, EIO, -1); }, ERR_FILE_WRITE, -1},
      {"the callback cancels", [] { g_cancel_at_call = 0; }, ERR_CANCELLED, long(kMiB)},
      {"the program quits", [] { g_on_call = [](int) { quit_code_set(kQuitExit); }; }, ERR_CANCELLED, long(kMiB)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((host_dir(kExt) + "/f.mp4").c_str());
    put(kInt, "f.mp4", 3 * kMiB, 6);
    g_progress.clear();
    g_cancel_at_call = -1;
    g_on_call = nullptr;
    c.arrange();
    LogCapture log;
    EXPECT_EQ(filesys_copy(kInt, "f.mp4", 0, record_progress), c.result);
    // Quit code and write faults are put back at once, so the reads and checks that follow, and
    // the next case, run on a working drive.
    quit_code_set(kQuitRunning);
    sim_drive_fail_writes(kSimDriveUsbExt, 0, 0);
    if (c.kept < 0)
      EXPECT_FALSE(exists(kExt, "f.mp4"));
    else
      EXPECT_TRUE(same_bytes(bytes(kExt, "f.mp4"), pattern_bytes(size_t(c.kept), 6)));
    // The copy logs the name of its result on a line of its own.
    EXPECT_TRUE(log.has(std::string(filesys_result_name(c.result)) + "\n"));
    // None of these failures may take the path that waits for a missing source drive.
    EXPECT_FALSE(log.has("waiting for drive to come back")) << "the source stayed";
    EXPECT_TRUE(same_bytes(bytes(kInt, "f.mp4"), pattern_bytes(3 * kMiB, 6))) << "the source is untouched";
    EXPECT_EQ(writers(kExt), 0);
  }
}

TEST_F(FileOpsTest, ACopyResumesWhenItsSourceDriveComesBack) {
  put(kExt, "r.mp4", 3 * kMiB + 5, 7);
  // The first progress report (after the first MiB) pulls the source drive.
  g_on_call = [](int call) {
    if (call == 0)
      sim_drive_remove(kSimDriveUsbExt);
  };
  // The copy looks for the drive's going and coming back at once, within
  // steps long enough for any host.
  filesys_set_copy_recovery(600000, 10000);
  // The main loop's tick: unmounts the pulled drive; once the copy has seen
  // it gone, the drive goes back in and the next tick mounts it again.
  LogCapture log;
  std::atomic<bool> done{false};
  std::atomic<bool> reinserted{false};
  // Stands in for the main loop, ticking every 5 ms on another thread while the copy runs on this
  // one. It reinserts the drive only once the copy logs that it is waiting, and only once.
  std::thread main_loop([&] {
    while (!done) {
      tick();
      if (!reinserted && log_peek_text().find("waiting for drive to come back\n") != std::string::npos) {
        sim_drive_insert(kSimDriveUsbExt);
        reinserted = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const int rc = filesys_copy(kExt, "r.mp4", 0, record_progress);
  // done is set only after the copy returns, so the loop keeps ticking for the whole copy,
  // including the remount.
  done = true;
  main_loop.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(reinserted.load());
  EXPECT_TRUE(log.has("waiting for drive to come back\n"));
  // The copy goes on from byte 1048576, where the first report pulled the drive, and the final
  // bytes still match.
  EXPECT_TRUE(log.has("resuming copy operation at 1048576\n")) << log.text();
  EXPECT_TRUE(same_bytes(bytes(kInt, "r.mp4"), pattern_bytes(3 * kMiB + 5, 7)));
  EXPECT_EQ(writers(kInt), 0);
}

// A source drive that hangs mid-copy leaves the bus. Behind a hub port, the
// copy switches that port off and on, which brings the drive back, and goes
// on where it stopped. On no hub port the recovery's line names port 0 and
// nothing is switched: the drive stays away and the copy ends with its read
// error.
TEST_F(FileOpsTest, AHungSourceDriveIsPowerCycledAtItsHubPort) {
  struct Case {
    const char* what;
    const char* port;  // the board's "usb_ext_port"
    int result;
  };
  const Case cases[] = {
      {"behind hub port 2", "2", 0},
      {"on no hub port", "0", ERR_FILE_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sets the external drive's hub port, then resets the storage layer and remounts so
    // the new setting is used. The reset also clears the shortened retry, so it is set again.
    ASSERT_EQ(0, board_setting_set("usb_ext_port", c.port));
    filesys_reset();
    filesys_set_busy_retry_ms(10);
    mount_all();
    put(kExt, "h.mp4", 3 * kMiB + 5, 8);
    ::unlink((host_dir(kInt) + "/h.mp4").c_str());
    // The drive comes back at once if it comes back at all: long steps for
    // that, a short wait in all where it never does.
    if (c.result == 0)
      filesys_set_copy_recovery(60000, 10000);
    else
      filesys_set_copy_recovery(300, 20);
    // The first progress report hangs the source drive, and the main loop's
    // tick unmounts it; once the copy waits for it, the tick mounts what is back.
    g_progress.clear();
    // Ticks from inside the callback with g_tick_params, so the hung drive is unmounted before the
    // copy reads again.
    g_on_call = [](int call) {
      if (call == 0) {
        sim_drive_hang(kSimDriveUsbExt);
        fileSysTick(&g_tick_params);
      }
    };
    // Power-off counts per hub port, indexed from 1; entry 0 stays unused.
    int offs[kBoardUsbHubPorts + 1] = {};
    for (int port = 1; port <= kBoardUsbHubPorts; ++port)
      offs[port] = sim_usb_hub_port_offs(port);
    LogCapture log;
    std::atomic<bool> done{false};
    std::thread main_loop([&] {
      while (!done) {
        // Ticks only once the copy logs that it is waiting, so the only mount after the hang comes
        // after the recovery step.
        if (log_peek_text().find("waiting for drive to come back\n") != std::string::npos)
          tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const int rc = filesys_copy(kExt, "h.mp4", 0, record_progress);
    done = true;
    main_loop.join();
    g_on_call = nullptr;
    EXPECT_EQ(rc, c.result);
    EXPECT_TRUE(log.has("waiting for drive to come back\n")) << log.text();
    EXPECT_EQ(writers(kInt), 0);
    if (c.result == 0) {
      EXPECT_TRUE(log.has("cycle_power_on_usb_port: 2 (i=2 fs=1)\n")) << log.text();
      EXPECT_TRUE(log.has("Port  2 status: 0000  Power-Off\n")) << log.text();
      EXPECT_TRUE(log.has("resuming copy operation at 1048576\n")) << log.text();
      // Exactly one power-off on port 2, after which the port is powered again.
      EXPECT_EQ(offs[2] + 1, sim_usb_hub_port_offs(2));
      EXPECT_TRUE(sim_usb_hub_port_powered(2));
      EXPECT_TRUE(same_bytes(bytes(kInt, "h.mp4"), pattern_bytes(3 * kMiB + 5, 8)));
    } else {
      EXPECT_TRUE(log.has("cycle_power_on_usb_port: 0 (i=2 fs=1)\n")) << log.text();
      // No port status line is logged, and the partial destination is removed as in the other
      // failed copies.
      EXPECT_FALSE(log.has("status:")) << "no port was switched\n" << log.text();
      EXPECT_TRUE(log.has("ERR_FILE_READ\n")) << log.text();
      EXPECT_FALSE(exists(kInt, "h.mp4")) << "what the failed copy wrote is removed";
      EXPECT_FALSE(sim_drive_on_bus(kSimDriveUsbExt)) << "the drive stays away";
    }
    // Every other port, and in the second case port 2 too, keeps its count.
    for (int port = 1; port <= kBoardUsbHubPorts; ++port)
      if (port != 2 || c.result != 0)
        EXPECT_EQ(offs[port], sim_usb_hub_port_offs(port)) << "port " << port;
  }
}

TEST_F(FileOpsTest, WritefileLeavesTheOldFileWhenTheNewOneFails) {
  const std::string first = "first text\n";
  // writefile writes at the top of the card, not in DCIM, as the host path on the next line shows.
  ASSERT_EQ(filesys_writefile(kSd, "setup.txt", first.data(), first.size()), 0);
  const std::string top = sim_card_host_dir() + "/setup.txt";
  EXPECT_EQ(file_text(top), first);

  // The injected write failure makes the second write return -1 with the first text intact and no
  // setup.txt.tmp left behind.
  sim_card_fail_writes(EIO, 1);
  const std::string second(100000, 'b');
  EXPECT_EQ(filesys_writefile(kSd, "setup.txt", second.data(), second.size()), -1);
  EXPECT_EQ(file_text(top), first);
  struct stat st{};
  EXPECT_NE(::stat((top + ".tmp").c_str(), &st), 0) << "no temporary file stays";

  // Writes of at most 1000 bytes are completed to the full 100000, as the comparison below checks.
  sim_drive_short_writes(kSimDriveCard, 1000, -1);
  EXPECT_EQ(filesys_writefile(kSd, "setup.txt", second.data(), second.size()), 0);
  sim_drive_short_writes(kSimDriveCard, 0, 0);
  EXPECT_TRUE(same_bytes(file_text(top), second));
  std::vector<uint8_t> back;
  ASSERT_EQ(filesys_readfile(kSd, "setup.txt", back), 0);
  EXPECT_TRUE(same_bytes(std::string(back.begin(), back.end()), second));
  ASSERT_EQ(filesys_writefile(kSd, "empty.txt", "", 0), 0);
  // Writing an empty file succeeds, but reading it back gives -1.
  EXPECT_EQ(filesys_readfile(kSd, "empty.txt", back), -1) << "an empty file reads as none";
  EXPECT_EQ(writers(kSd), 0);
  EXPECT_TRUE(sim_card_read_only());
}

// Format is refused while the card's row has a writer, while a multi operation runs on any source
// (here the external one), and while the card reader is on. Each refusal leaves the file, the
// format count at 0 and the mount in place. Only then does the format go through, and the card
// stays mounted and read-only.
TEST_F(FileOpsTest, FormatIsRefusedWhileTheRowIsBusy) {
  put(kSd, "keep.mp4", 1000);
  {
    FilesysLock guard("test", __LINE__);
    filesys_add_writer(kSd);
  }
  EXPECT_EQ(filesys_format(kSd), -1);
  {
    FilesysLock guard("test", __LINE__);
    filesys_remove_writer(kSd);
  }
  filesys_multi_start(kExt, 1000);
  EXPECT_EQ(filesys_format(kSd), -1);
  filesys_multi_finish(kExt);
  filesys_set_card_reader(true);
  EXPECT_EQ(filesys_format(kSd), -1);
  filesys_set_card_reader(false);
  EXPECT_TRUE(exists(kSd, "keep.mp4"));
  EXPECT_EQ(sim_drive_format_count(kSimDriveCard), 0);
  EXPECT_EQ(filesys_is_mounted(kSd), 1);

  EXPECT_EQ(filesys_format(kSd), 0);
  EXPECT_EQ(sim_drive_format_count(kSimDriveCard), 1);
  EXPECT_FALSE(exists(kSd, "keep.mp4"));
  EXPECT_EQ(filesys_is_mounted(kSd), 1);
  EXPECT_TRUE(sim_card_read_only());
}

TEST_F(FileOpsTest, FormatOfAnUnmountedDriveMountsItReadOnly) {
  put(kExt, "x.mp4", 1000);
  {
    FilesysLock guard("test", __LINE__);
    // Slot 2 is the row of the external drive here, as the next assertion shows.
    filesys_unmount_slot(2);
  }
  ASSERT_EQ(filesys_is_mounted(kExt), 0);
  shell_history_clear();
  EXPECT_EQ(filesys_format(kExt), 0);
  // The first command run is the FAT format of the drive's first partition.
  EXPECT_EQ(shell_history().front(), "/sbin/mkfs.vfat /dev/sdb1");
  EXPECT_EQ(filesys_is_mounted(kExt), 1);
  EXPECT_TRUE(sim_drive_read_only(kSimDriveUsbExt));
  EXPECT_FALSE(exists(kExt, "x.mp4"));
  sim_drive_remove(kSimDriveUsbExt);
  tick();
  // After the drive is pulled and the tick has run, format returns 0 without formatting again, so
  // the count stays at 1.
  EXPECT_EQ(filesys_format(kExt), 0) << "no device node: nothing to do";
  EXPECT_EQ(sim_drive_format_count(kSimDriveUsbExt), 1);
}

TEST_F(FileOpsTest, SearchesAndSavesTakeExternalThenInternalThenTheCard) {
  for (int source : {kSd, kInt})
    ASSERT_EQ(filesys_writefile(source, "d7206.fw", "fw", 2), 0);
  char path[64];
  // The external drive has no such file, so the internal copy is found before the card's.
  ASSERT_EQ(filesys_get_file("d7206.fw", path, sizeof path), 0);
  EXPECT_STREQ(path, "/media/int/d7206.fw");
  // A buffer of 10 bytes cannot hold the path, so the call fails instead of truncating it.
  EXPECT_EQ(filesys_get_file("d7206.fw", path, 10), -1) << "a path that does not fit";
  EXPECT_EQ(filesys_get_file("../d7206.fw", path, sizeof path), -1);

  // The log goes to the external drive first; with both USB rows unmounted it goes to the card.
  ASSERT_EQ(filesys_save_log(), 0);
  EXPECT_TRUE(path_exists("/media/ext/log.txt"));
  {
    FilesysLock guard("test", __LINE__);
    filesys_unmount_slot(1);
    filesys_unmount_slot(2);
  }
  ASSERT_EQ(filesys_save_log(), 0);
  EXPECT_TRUE(path_exists("/media/mmc/log.txt"));
  EXPECT_EQ(filesys_save_log_to(kExt, 0), -1);
  EXPECT_EQ(filesys_save_log_to(kSd, 7), -1);
  EXPECT_EQ(writers(kSd), 0);
}

}  // namespace

namespace {

// Event 0 is an insertion and 1 a removal. The mount after an insertion also reloads the overlays
// once.
TEST_F(FileOpsTest, TheTickMountsAndUnmountsUsbRowsWithTheirEvents) {
  EXPECT_EQ(ui_storage_last_event(), 0) << "inserted";
  const int reloads = ui_overlay_reload_count();
  sim_drive_remove(kSimDriveUsbExt);
  tick();
  EXPECT_EQ(filesys_is_mounted(kExt), 0);
  EXPECT_EQ(ui_storage_last_source(), kExt);
  EXPECT_EQ(ui_storage_last_event(), 1) << "removed";
  EXPECT_FALSE(sim_drive_mounted(kSimDriveUsbExt));

  sim_drive_insert(kSimDriveUsbExt);
  tick();
  EXPECT_EQ(filesys_is_mounted(kExt), 1);
  EXPECT_EQ(ui_storage_last_source(), kExt);
  EXPECT_EQ(ui_storage_last_event(), 0);
  EXPECT_EQ(ui_overlay_reload_count(), reloads + 1);

  // A writer keeps a pulled drive mounted until it lets go.
  {
    FilesysLock guard("test", __LINE__);
    filesys_add_writer(kInt);
  }
  sim_drive_remove(kSimDriveUsbInt);
  LogCapture log;
  // Two ticks but one log line: the refusal to unmount with a writer is not repeated. The tick
  // after the writer is released unmounts the drive.
  tick();
  tick();
  EXPECT_EQ(filesys_is_mounted(kInt), 1);
  EXPECT_EQ(log.count("can't unmount /media/int with 1 writers\n"), 1u);
  {
    FilesysLock guard("test", __LINE__);
    filesys_remove_writer(kInt);
  }
  tick();
  EXPECT_EQ(filesys_is_mounted(kInt), 0);
}

}  // namespace
