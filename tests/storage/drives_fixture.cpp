/*
 * Builds a board with a USB drive of usb_size() in both positions plus the SD card, resets the
 * storage layer, UI and log state, and ticks the storage layer until all three sources are
 * mounted. The helpers map a source to its simulated drive and work on that drive's DCIM folder
 * from the host side. put writes a seeded pattern, then has the drive rescan and the storage layer
 * recount free space. bytes, exists and names read the host folder directly. writers reads a
 * source's row under the storage lock.
 */
#include "tests/storage/drives_fixture.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/quit.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "platform/sim/card.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "ui/test_access.h"
#include "ui/ui_keys.h"
#include "ui/ui_storage.h"

// Any source other than internal or external, including an out-of-range value, maps to the card
// drive.
int drive_of_source(int source) {
  switch (source) {
    case kSourceInternal: return kSimDriveUsbInt;
    case kSourceExternal: return kSimDriveUsbExt;
    default: return kSimDriveCard;
  }
}

// Deterministic: the same size and seed always give the same bytes, so a test checks a copy
// against pattern_bytes(size, seed) instead of keeping the data. Because seed + 1 is at least 1,
// the start state is never zero.
std::string pattern_bytes(size_t size, uint8_t seed) {
  std::string out(size, '\0');
  uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (size_t i = 0; i < size; ++i) {
    // Each output byte is the top eight bits of the state after one linear congruential step.
    x = x * 1664525u + 1013904223u;
    out[i] = char(x >> 24);
  }
  return out;
}

void DrivesTest::SetUp() {
  SimBoardOptions opt;
  opt.usb_int = usb_size();
  opt.usb_ext = usb_size();
  board_ = std::make_unique<TestBoard>(opt);
  ASSERT_TRUE(board_->ok());
  // The quit code goes back to running first, since a copy cancels when the program is quitting.
  quit_code_set(kQuitRunning);
  filesys_reset();
  filesys_set_busy_retry_ms(10);
  filesys_set_copy_recovery(20000, 5);
  ui_set_started(true);
  ui_storage_events_reset();
  shell_history_clear();
  log_init();
  // The recording settings are filled in before mount_all because every tick passes params_ to the
  // storage layer.
  params_.recording_storage_device = kStorageMmc;
  params_.recording_start_mode = 0;
  mount_all();
}

// Storage state is reset while the simulated drives still exist; the board goes last.
void DrivesTest::TearDown() {
  quit_code_set(kQuitRunning);
  ui_set_started(false);
  ui_pending_key_clear();
  filesys_reset();
  board_.reset();
}

void DrivesTest::tick() { fileSysTick(&params_); }

void DrivesTest::mount_all() {
  // mount_all allows three ticks. ASSERT_EQ in a void helper only returns from the helper, but the
  // test is still marked failed.
  for (int i = 0; i < 3; ++i)
    tick();
  for (int source : {kSourceInternal, kSourceExternal, kSourceSdCard})
    ASSERT_EQ(filesys_is_mounted(source), 1) << "source " << source;
}

std::string DrivesTest::host_dir(int source) const {
  return sim_drive_host_dir(drive_of_source(source)) + "/DCIM";
}

void DrivesTest::put(int source, const std::string& name, size_t size, uint8_t seed) {
  ::mkdir(host_dir(source).c_str(), 0755);
  std::ofstream f(host_dir(source) + "/" + name, std::ios::binary | std::ios::trunc);
  const std::string data = pattern_bytes(size, seed);
  f.write(data.data(), std::streamsize(data.size()));
  f.close();
  // Without the rescan and recount, the drive and its free space would not reflect the new file,
  // and room checks such as the copy's would use stale numbers.
  sim_drive_rescan(drive_of_source(source));
  filesys_recalculate_free_space(source);
}

std::string DrivesTest::bytes(int source, const std::string& name) const {
  std::ifstream f(host_dir(source) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool DrivesTest::exists(int source, const std::string& name) const {
  struct stat st{};
  return ::stat((host_dir(source) + "/" + name).c_str(), &st) == 0;
}

// Entries starting with '.' are skipped, which drops . and .. and any hidden file; a folder that
// cannot be opened gives an empty list.
std::vector<std::string> DrivesTest::names(int source) const {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(host_dir(source).c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.')
        out.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

int DrivesTest::writers(int source) const {
  FilesysLock guard("test", __LINE__);
  const int row = filesys_source_slot(source);
  // -1 when the source has no slot row, so a missing row is told apart from a row with no writers.
  return row < 0 ? -1 : filesys_slot(row)->writers;
}
