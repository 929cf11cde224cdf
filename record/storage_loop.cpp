#include "record/storage_loop.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "core/board_identity.h"
#include "core/firmware_version.h"
#include "core/gpio.h"
#include "core/log.h"
#include "core/param_block.h"
#include "core/param_store.h"
#include "core/process.h"
#include "core/quit.h"
#include "core/remote_files_shared.h"
#include "core/serial_shared.h"
#include "core/soc.h"
#include "core/stream.h"
#include "core/threads.h"
#include "core/util.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "record/filesys.h"
#include "record/filesys_internal.h"
#include "record/firmware.h"
#include "record/storage_ui.h"
#include "record/test_access.h"
#include "record/update_drive.h"

namespace {

constexpr int kPeriodMs = 1000;
// At start-up the first storage tick waits this long at most for the user
// interface to start (the tick does nothing before), looking every 10 ms.
constexpr int64_t kFirstTickWaitNs = 5'000'000'000;
constexpr int kFirstTickLookMs = 10;
constexpr uint32_t kUsbFrameRegister = 0x01C6440C;
constexpr uint32_t kUsbFrameMask = 0x7FF;
constexpr const char* kGadgetFile = "/sys/devices/platform/musb-davinci/musb-hdrc/gadget/lun0/file";
constexpr const char* kCardPartition = "/dev/mmcblk0p1";
constexpr const char* kImage = "/mnt/image";
constexpr const char* kLoopPoint = "/mnt/loop";
constexpr const char* kProgramName = "d7206";
constexpr size_t kLongestName = 90;

struct StorageLoopState {
  std::atomic<int> ticks{0};
  std::atomic<ParamBlock*> params{nullptr};
  int64_t period_ref_ns = 0;  // main thread only
  std::atomic<int> export_wait_ms{10000};
};

StorageLoopState g_loop;

// Without a stream output chosen ("Serial.StreamID" below 2), the serial
// port serves the command processor from the start (in memory only).
void serial_commands_by_default(ParamBlock* params) {
  if (!params || std::atomic_ref<uint8_t>(params->serial_stream_id).load() >= 2)
    return;
  // Atomic stores: the board's control thread may already change them.
  std::atomic_ref<uint8_t>(params->serial_stream_id).store(7);
  std::atomic_ref<uint8_t>(params->serial_start_mode).store(1);
  auto* baud = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(params) + offsetof(ParamBlock, serial_baud_rate));
  std::atomic_ref<uint32_t>(*baud).store(115200);
}

bool running() { return quit_code_get() == kQuitRunning; }

bool path_present(const char* path) {
  struct stat st{};
  return pf_stat(path, &st) == 0;
}

// The gadget's state file: 1 with its first line (at most 32 characters, the
// line feed removed), 0 when it cannot be opened.
int read_gadget_file(std::string& first) {
  FILE* f = pf_fopen(kGadgetFile, "r");
  if (!f)
    return 0;
  char line[33] = {};
  if (!std::fgets(line, sizeof line, f))
    line[0] = '\0';
  pf_fclose(f);
  first = line;
  if (!first.empty() && first.back() == '\n')
    first.pop_back();
  return 1;
}

// Sleeps in quit-aware steps.
void sleep_watching_quit(int ms) { quit_code_wait_ms(ms); }

// ---- the card reader ------------------------------------------------------------

// Whether the SD card row has no writer and is not read-write.
bool card_idle() {
  FilesysLock guard(__func__, __LINE__);
  const StorageSlot* r = filesys_slot(0);
  return r->writers == 0 && r->rw_state.load() != kRowReadWrite && r->rw_state.load() != kRowMounting;
}

// After streams were stopped: waits (bounded) until nothing writes the card.
bool wait_card_idle() {
  const int64_t limit = clock_mono_ns() + int64_t(g_loop.export_wait_ms.load()) * 1000000;
  while (running()) {
    if (card_idle())
      return true;
    if (clock_mono_ns() >= limit)
      return false;
    sleep_watching_quit(100);
  }
  return false;
}

// The host's view of the card may differ from the device's: mount it afresh
// before anything writes it again.
void remount_card_afresh() {
  FilesysLock guard(__func__, __LINE__);
  StorageSlot* r = filesys_slot(0);
  if (!r->mount_point.load())
    return;
  filesys_unmount_slot(0);
  if (path_present(kCardPartition))
    filesys_remount(0, "ro");
}

// A host is attached and the gadget holds no medium: stop every writer, then export the card.
void card_reader_session() {
  filesys_set_card_reader(true);  // from here no new writer is let onto the card
  // A controller's open file holds a writer on the card: it goes first.
  remote_file_close_on(kSourceSdCard);
  stream_stop_all();
  if (!wait_card_idle()) {
    if (running())
      log_printf("%s: %s still written, not exported\n", "filesys_mmc_dvr", kCardPartition);
    return;
  }
  if (pf_write_file(kGadgetFile, std::string(kCardPartition) + "\n") != 0) {
    log_printf("%s: cannot export %s\n", "filesys_mmc_dvr", kCardPartition);
    return;
  }
  log_printf("%s: %s exported over USB\n", "filesys_mmc_dvr", kCardPartition);
  run_mass_storage_mmc();
}

void card_reader_round() {
  if (usb_card_reader_load() != 0)
    return;
  const bool host = usb_host_active() != 0;
  if (host)
    card_reader_session();
  usb_gadget_unload();
  if (host)
    remount_card_afresh();
}

// ---- the update drive ------------------------------------------------------------

// A dropped file as far as it is known without reading it whole: its
// size, its time and its first bytes (a FAT time counts in 2 s steps).
struct DroppedFile {
  off_t size = -1;
  timespec mtime{};
  std::string head;
  bool operator==(const DroppedFile& o) const {
    return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec && head == o.head;
  }
};

// What one visit of the update drive remembers.
struct DriveVisit {
  time_t clock_time = 0;   // of the last clock file acted on
  time_t config_time = 0;  // of the "config.txt" last loaded (or written)
  // The program file last refused or failed, so it is logged once until it changes.
  std::string program_seen;
  // The firmware images tried, by path: each is tried again only once it has changed.
  std::map<std::string, DroppedFile> firmware_tried;
};

bool ends_with_nocase(const char* s, const char* tail) {
  const size_t n = std::strlen(s), k = std::strlen(tail);
  return n >= k && strcasecmp(s + n - k, tail) == 0;
}

std::string loop_path(const char* name) { return std::string(kLoopPoint) + "/" + name; }

bool file_time(const std::string& path, time_t& t, off_t* size = nullptr) {
  struct stat st{};
  if (pf_stat(path.c_str(), &st) != 0)
    return false;
  t = st.st_mtime;
  if (size)
    *size = st.st_size;
  return true;
}

int write_text_file(const std::string& path, const std::string& text) {
  FILE* f = pf_fopen(path.c_str(), "wb");
  if (!f)
    return -1;
  const size_t n = pf_fwrite(text.data(), 1, text.size(), f);
  const int rc = pf_fclose(f);
  return n == text.size() && rc == 0 ? 0 : -1;
}

// A "reload" the host dropped is acted on once: the refill removes it.
void remove_reload_files() {
  DIR* d = pf_opendir(kLoopPoint);
  if (!d)
    return;
  std::string names[4];
  int n = 0;
  while (const dirent* e = readdir(d))
    if (strcasecmp(e->d_name, "reload") == 0 && n < 4)
      names[n++] = e->d_name;
  closedir(d);
  for (int i = 0; i < n; ++i)
    pf_unlink(loop_path(names[i].c_str()).c_str());
}

// Step 2: README, logs and configuration onto the drive.
void fill_drive(DriveVisit& v) {
  system_printf("mount -t vfat /dev/loop0 %s", kLoopPoint);
  remove_reload_files();
  if (write_text_file(loop_path("README.txt"), update_readme_text()) != 0)
    log_printf("err: %s. could not create file\n", "do_mass_storage");
  system_printf("dmesg > %s", loop_path("dmesg.txt").c_str());
  log_save_to_file(loop_path("debuglog.txt").c_str());
  const std::string config = loop_path("config.txt");
  param_write_config(config.c_str());
  if (!file_time(config, v.config_time))
    v.config_time = 0;
  system_printf("umount %s", kLoopPoint);
}

void red_led(int on) { gpio_write(kGpioLineRedLed, on); }

void clock_file(const std::string& path, DriveVisit& v) {
  time_t t = 0;
  if (!file_time(path, t) || t == v.clock_time)
    return;
  std::printf("found new %u\n", unsigned(t));
  std::printf("Setting %u\n", unsigned(t));
  std::fflush(stdout);
  // The file's time is UTC; the local form converts back to the same instant.
  struct tm tm{};
  localtime_r(&t, &tm);
  set_system_time_tm(&tm);
  system_printf("date");
  v.clock_time = t;
}

bool dropped_file(const std::string& path, DroppedFile& f) {
  struct stat st{};
  if (pf_stat(path.c_str(), &st) != 0)
    return false;
  f.size = st.st_size;
  f.mtime = st.st_mtim;
  char head[kFirmwareHeaderSize];
  ssize_t n = -1;
  if (const int fd = pf_open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    n = pf_read(fd, head, sizeof head);
    pf_close(fd);
  }
  f.head.assign(head, n > 0 ? size_t(n) : 0);
  return true;
}

// A firmware image is tried once, and again only once it has changed: a
// refused one stays on the drive without being read and checked again
// every second (its refusal stays on the screen), and one whose flashing
// failed is not flashed again.
void firmware_file(const std::string& path, DriveVisit& v) {
  DroppedFile now;
  if (!dropped_file(path, now))
    return;
  const auto tried = v.firmware_tried.find(path);
  if (tried != v.firmware_tried.end() && tried->second == now)
    return;
  log_printf("found firmware: %s\n", path.c_str());
  storage_ui_close_menu();
  firmware_upload_file(path.c_str());
  v.firmware_tried[path] = now;
}

void config_file(const std::string& path, DriveVisit& v) {
  time_t t = 0;
  if (!file_time(path, t) || t == v.config_time)
    return;
  log_printf("loading params %s %u\n", path.c_str(), unsigned(t));
  param_read_config(path.c_str());
  param_save_and_apply();
  for (int i = 0; i < 10; ++i) {
    red_led(i % 2);
    msleep(100);
  }
  v.config_time = t;
}

// A copy that is whole: the same length and bytes as the source.
bool same_file(const std::string& a, const std::string& b) {
  std::string x, y;
  return pf_read_file(a.c_str(), x, 64u << 20) == 0 && pf_read_file(b.c_str(), y, 64u << 20) == 0 && x == y;
}

// "d7206": a new program, installed only in developer mode. True when it was installed (quit).
bool program_file(const std::string& path, DriveVisit& v) {
  time_t t = 0;
  off_t size = 0;
  if (!file_time(path, t, &size))
    return false;
  const std::string seen = std::to_string(size) + "/" + std::to_string(t);
  ParamBlock* p = g_loop.params.load();
  if (!p || !std::atomic_ref<uint8_t>(p->developer_mode).load()) {
    if (seen != v.program_seen)
      log_printf("%s: %s refused: DeveloperMode is not set\n", "do_mass_storage", path.c_str());
    v.program_seen = seen;
    return false;
  }
  if (seen == v.program_seen)
    return false;  // failed before and unchanged since
  std::printf("got file %s\n", path.c_str());
  std::fflush(stdout);
  if (install_program(path.c_str(), "do_mass_storage") != 0) {
    v.program_seen = seen;
    return false;
  }
  quit_code_set(kQuitExit);
  serial_eventfd_quit();
  return true;
}

enum class Pass { go_on, reload, done };

// Step 5b: one look at the drive's root directory.
Pass scan_drive(DriveVisit& v) {
  system_printf("mount -t vfat -o ro /dev/loop0 %s", kLoopPoint);
  DIR* d = pf_opendir(kLoopPoint);
  Pass result = Pass::go_on;
  while (d && running()) {
    const dirent* e = readdir(d);
    if (!e)
      break;
    const char* name = e->d_name;
    if (std::strlen(name) >= kLongestName || name[0] == '.')
      continue;
    const std::string path = loop_path(name);
    if (strncasecmp(name, "clock", 5) == 0 && ends_with_nocase(name, ".txt")) {
      clock_file(path, v);
    } else if (strcasecmp(name, "config.txt") == 0) {
      config_file(path, v);
    } else if (ends_with_nocase(name, ".fw")) {
      firmware_file(path, v);
    } else if (std::strcmp(name, kProgramName) == 0) {
      if (program_file(path, v))
        break;
    } else if (strcasecmp(name, "reload") == 0) {
      result = Pass::reload;
      break;
    }
  }
  if (d)
    closedir(d);
  system_printf("umount %s", kLoopPoint);
  return result;
}

// The storage loop's first tick comes as soon as it can do its work, once
// the user interface has started, and before the USB device modes are
// looked at: the card is mounted then, and a recording started at power-on
// begins without waiting for the next period.
void first_tick() {
  const int64_t limit = clock_mono_ns() + kFirstTickWaitNs;
  while (running() && !storage_ui_started() && clock_mono_ns() < limit)
    sleep_watching_quit(kFirstTickLookMs);
  if (running())
    storage_tick();
}

// Steps 4 and 5 with the drive exported: true when the host asked for a reload.
bool serve_drive(DriveVisit& v) {
  periodic_sleep_ms(0);
  while (running() && !usb_host_active()) {
    periodic_sleep_ms(kPeriodMs);
    storage_tick();
  }
  bool last = false;
  while (running() && !last) {
    std::string first;
    if (!read_gadget_file(first)) {
      log_printf("%s file gadget/lun0/file does not exist", "do_mass_storage");
      sleep_watching_quit(5000);
      return false;
    }
    if (first.empty()) {
      log_printf("host ejected update device\n");
      last = true;
    }
    if (scan_drive(v) == Pass::reload) {
      system_printf("/sbin/rmmod -w g_mass_storage");
      return true;
    }
    if (!running())
      break;
    periodic_sleep_ms(0);
    periodic_sleep_ms(kPeriodMs);
    storage_tick();
    if (!usb_host_active()) {
      log_printf("usb disconnect in update mode\n");
      break;
    }
  }
  return false;
}

}  // namespace

bool developer_mode_set() {
  ParamBlock* p = get_params();
  return p && std::atomic_ref<uint8_t>(p->developer_mode).load();
}

int install_program(const char* path, const char* caller) {
  const std::string target = std::string("/usr/bin/") + kProgramName;
  const std::string fresh = target + ".new";
  system_printf("mkdir -p /usr/bin");
  const int st = system_printf("cp %s %s", path, fresh.c_str());
  if (st != 0 || !same_file(path, fresh) || pf_rename(fresh.c_str(), target.c_str()) != 0) {
    log_printf("%s: copying %s failed, %s kept\n", caller, path, target.c_str());
    pf_unlink(fresh.c_str());
    return -1;
  }
  return 0;
}

// ---- the interface ---------------------------------------------------------------------

int filesys_mmc_dvr(Rendezvous_Handle init, ParamBlock* params) {
  g_loop.params.store(params);
  int model = model_brd.load();
  if (model >= 6301 && model <= 6399)
    model_brd.store(model + 900);
  gpio_init_outputs(params);
  log_printf("%s: model_brd=%d MODEL=%d\n", "filesys_mmc_dvr", model_brd.load(), kFirmwareModel);
  serial_commands_by_default(params);
  std::printf("%s waiting for Rendezvous\n", "filesys_mmc_dvr");
  std::fflush(stdout);
  myRendezvousMeet(init, "mmc dvr");
  first_tick();
  while (running()) {
    if (path_present(kCardPartition))
      card_reader_round();
    if (running())
      do_mass_storage();
  }
  return 0;
}

void storage_tick() {
  g_loop.ticks.fetch_add(1);
  ParamBlock* p = g_loop.params.load();
  if (!p)
    p = get_params();
  if (p)
    fileSysTick(p);
}

int storage_tick_count() { return g_loop.ticks.load(); }

int usb_host_active() {
  const uint32_t first = reg_read(kUsbFrameRegister) & kUsbFrameMask;
  for (int i = 0; i < 20; ++i) {
    msleep(10);
    if ((reg_read(kUsbFrameRegister) & kUsbFrameMask) != first)
      return 1;
  }
  return 0;
}

int usb_card_reader_load() {
  // No medium yet: the card is exported only once nothing on the device writes it.
  const int st = system_printf("%s", usb_gadget_command("", "Card Reader").c_str());
  return st == 0 ? 0 : -1;
}

void usb_gadget_unload() {
  system_printf("/sbin/rmmod -w g_mass_storage");
  filesys_set_card_reader(false);
}

void run_mass_storage_mmc() {
  while (running()) {
    std::string first;
    if (!read_gadget_file(first)) {
      log_printf("%s file gadget/lun0/file does not exist", "run_mass_storage_mmc");
      sleep_watching_quit(5000);
      return;
    }
    if (first.empty()) {
      log_printf("host ejected mmc device\n");
      return;
    }
    if (!path_present(kCardPartition)) {
      log_printf("user removed mmc device\n");
      return;
    }
    periodic_sleep_ms(0);
    periodic_sleep_ms(kPeriodMs);
    storage_tick();
    if (!usb_host_active()) {
      log_printf("usb disconnect in mmc mode\n");
      return;
    }
  }
}

void do_mass_storage() {
  red_led(1);
  system_printf("umount %s 2> /dev/null", kLoopPoint);
  system_printf("mkdir -p %s", kLoopPoint);
  if (update_image_create(kImage) != 0)
    log_printf("err: %s. could not create image!\n", "do_mass_storage");
  system_printf("losetup -o 4096 /dev/loop0 %s", kImage);
  DriveVisit visit;
  do {
    fill_drive(visit);
    system_printf("%s", usb_gadget_command(kImage, "Firmware Upload").c_str());
  } while (serve_drive(visit) && running());
  system_printf("/sbin/rmmod -w g_mass_storage");
  red_led(0);
}

void periodic_sleep_ms(int n) {
  if (n == 0) {
    g_loop.period_ref_ns = clock_mono_ns();
    return;
  }
  g_loop.period_ref_ns += int64_t(n) * 1000000;
  const int64_t now = clock_mono_ns();
  if (g_loop.period_ref_ns > now)
    quit_code_wait_ms((g_loop.period_ref_ns - now + 999999) / 1000000);
}

void serial_eventfd_quit() { serial_event_stop(); }

void storage_loop_set_export_wait_ms(int ms) { g_loop.export_wait_ms.store(ms); }
