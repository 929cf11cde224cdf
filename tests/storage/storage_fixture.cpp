/*
 * Brings up the storage fixture on a fresh board. SetUp resets the storage layer, the interface
 * flag, the shell record and the log, and picks the SD card with recording start mode 0. tick runs
 * the storage layer with those settings; mount_card ticks until the card mounts.
 */
#include "tests/storage/storage_fixture.h"

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/quit.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"
#include "record/filesys.h"
#include "tests/support/log_text.h"
#include "ui/test_access.h"
#include "ui/ui_storage.h"

void StorageTest::SetUp() {
  ASSERT_TRUE(board_.ok());
  quit_code_set(kQuitRunning);
  filesys_reset();
  // A 10 ms busy retry keeps the busy-retry tests short.
  filesys_set_busy_retry_ms(10);
  ui_set_started(true);
  ui_storage_events_reset();
  shell_history_clear();
  log_init();
  params_.recording_storage_device = kStorageMmc;
  params_.recording_start_mode = 0;
}

void StorageTest::TearDown() {
  ui_set_started(false);
  filesys_reset();
}

void StorageTest::tick() { fileSysTick(&params_); }

void StorageTest::mount_card() {
  for (int i = 0; i < 3 && !filesys_is_mounted(kSourceSdCard); ++i)
    tick();
  ASSERT_EQ(filesys_is_mounted(kSourceSdCard), 1) << log_since_start();
}

int StorageTest::commands_with(const std::string& text) const {
  int n = 0;
  for (const auto& c : shell_history())
    n += c.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::string StorageTest::log_since_start() const {
  return log_peek_text();
}

std::string file_text(const std::string& host_path) {
  std::ifstream f(host_path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
