// The firmware update: the checks of an image before it is read whole, the
// one update at a time, the flash thread's erase and write (data first, the
// header only once the region reads back right), and the image time stamps.
#include "record/firmware.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/byte_order.h"
#include "core/crc.h"
#include "core/flash.h"
#include "core/gpio.h"
#include "core/log.h"
#include "core/message_ids.h"
#include "core/quit.h"
#include "core/serial_shared.h"
#include "platform/fileio.h"
#include "platform/thread_priority.h"
#include "record/file_ops.h"
#include "record/storage_ui.h"

namespace {

// The size of each flash write and read-back piece, and of read_back_ok's stack buffer.
constexpr uint32_t kPiece = 4096;

const char* const kTooSmall = "firmware file too small";
// Used only when an upload's first chunk declares too large an image; kTooLarge serves the length
// checks of files and held images.
const char* const kTooLargeUpload = "firmware file too large";
const char* const kTooLarge = "Firmware file too large";

// The update state; every field under `lock` (the update lock).
struct FirmwareState {
  std::mutex lock;
  // A non-null image means an update is in progress, which every entry point tests. The buffer
  // owns it except in firmware_upload_file, where image points at that call's own buffer.
  std::unique_ptr<uint8_t[]> buffer;  // an image the update owns (file or upload)
  const uint8_t* image = nullptr;     // the held image: the buffer, or the caller's
  // Expected is the whole image length including the header; received counts bytes held. A file's
  // image starts with both equal.
  uint32_t expected = 0;
  uint32_t received = 0;
  const char* status = nullptr;       // to be shown, cleared when taken
  const char* last_status = nullptr;  // the latest, kept for the synchronous caller
  bool thread_started = false;        // a flash thread to join
  pthread_t thread{};
};

// Never destroyed: a flash thread may still be leaving while the process exits after the reboot it asked for.
FirmwareState& g_fw = *new FirmwareState;

// Keeps this text until a valid header is found; after that it keeps the last date formatted.
char g_date_text[32] = "Firmware invalid";

// ---- status ---------------------------------------------------------------------

// Stores and logs the status; the caller shows it once the lock is released.
void status_store_locked(const char* text) {
  // status is taken and cleared by firmware_take_status; last_status stays for callers that read
  // it afterwards.
  g_fw.status = text;
  g_fw.last_status = text;
  log_printf("%s: fw_status=%s\n", "set_status", text);
}

void status_show(const char* text) {
  if (text)
    storage_ui_show_text(text);
}

const char* msg(int id) { return message_text(id); }

// ---- header ---------------------------------------------------------------------

bool header_valid_in_flash(uint32_t offset, FirmwareImageHeader* out) {
  // A short read, wrong magic or bad header CRC makes the header invalid, and so does a time with
  // every bit set.
  uint8_t raw[kFirmwareHeaderSize];
  if (mtd_read(raw, offset, sizeof raw) != static_cast<int>(sizeof raw))
    return false;
  if (!firmware_header_parse(raw, out) || out->magic != kFirmwareMagic || !firmware_header_crc_ok(raw))
    return false;
  return out->time != 0xFFFFFFFFu;
}

// ---- reading a file ---------------------------------------------------------------

struct FileCloser {
  int fd;
  // Closes the descriptor on every return path of the functions that open a file.
  ~FileCloser() {
    if (fd >= 0)
      pf_close(fd);
  }
};

// Reads exactly len bytes at off; false on a short read or an error.
bool read_exact(int fd, uint8_t* out, size_t len, off_t off) {
  size_t done = 0;
  while (done < len) {
    // pread at explicit offsets, so the descriptor's file position plays no part; EINTR is
    // retried, and end of file before len bytes is a failure.
    ssize_t n = ::pread(fd, out + done, len - done, off + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The checks that need only the header, on a file: nullptr when it may be read whole.
const char* check_file_header(int fd, uint64_t length) {
  uint8_t raw[kFirmwareHeaderSize] = {};
  // The header is read only for a length within bounds; otherwise raw stays zero and
  // firmware_header_check refuses on length alone, so a 10-byte file gives the too-small text
  // without a read.
  if (length > kFirmwareHeaderSize && length <= kFirmwareMaxSize && !read_exact(fd, raw, sizeof raw, 0))
    return msg(kMsgFirmwareNotValid);
  return firmware_header_check(raw, length);
}

// ---- the flash work -----------------------------------------------------------------

void yield_cpu() { sched_yield(); }

bool data_crc_ok(const uint8_t* image, uint32_t length, const FirmwareImageHeader& h) {
  // Covers only the bytes after the header; yield_cpu is the progress callback, letting other
  // threads run during a long CRC.
  const uint32_t crc = crc32_progress(image + kFirmwareHeaderSize, length - kFirmwareHeaderSize, yield_cpu);
  return crc == h.data_crc;
}

int erase_region(uint32_t length) {
  log_printf("%s: erasing %d bytes\n", "flash_kernel_image", static_cast<int>(length));
  // Whole erase blocks from the region start, header included: a length of one and a half blocks
  // erases two.
  for (uint32_t k = 0; k < length; k += kMtdEraseBlock)
    if (mtd_erase_block(kFirmwareFlashOffset + k, kMtdEraseBlock) != 0)
      return -1;
  return 0;
}

int write_data(const uint8_t* image, uint32_t length) {
  log_printf("%s: writing %d bytes\n", "flash_kernel_image", static_cast<int>(length));
  // Starts after the header, which is written last. With length = header + 5000, the pieces are
  // 4096 and 904 bytes.
  for (uint32_t off = kFirmwareHeaderSize; off < length; off += kPiece) {
    const uint32_t n = length - off < kPiece ? length - off : kPiece;
    if (mtd_write(image + off, kFirmwareFlashOffset + off, n) != static_cast<int>(n))
      return -1;
  }
  return 0;
}

// Whether the data region as the flash now holds it has the header's data CRC.
bool read_back_ok(uint32_t length, uint32_t data_crc) {
  uint8_t piece[kPiece];
  // The CRC is built piece by piece from zlib's initial value over what the flash returns.
  uLong crc = crc32(0L, Z_NULL, 0);
  for (uint32_t off = kFirmwareHeaderSize; off < length; off += kPiece) {
    const uint32_t n = length - off < kPiece ? length - off : kPiece;
    if (mtd_read(piece, kFirmwareFlashOffset + off, n) != static_cast<int>(n))
      return false;
    crc = crc32(crc, piece, n);
  }
  if (static_cast<uint32_t>(crc) != data_crc) {
    log_printf("%s: read back crc=%08x expected %08x\n", "flash_kernel_image", static_cast<unsigned>(crc),
               static_cast<unsigned>(data_crc));
    return false;
  }
  return true;
}

// Erases the region and writes the image, its header last. 0, or the message id of the failure.
int flash_kernel_image(const uint8_t* image, uint32_t length, const FirmwareImageHeader& h) {
  write_string_to_file("/proc/sys/vm/drop_caches", "1");
  // The LED blinks for the erase and write and is turned off on every outcome.
  gpio_blink_xled(1);
  int failure = 0;
  // Erase, data, read-back, then header: any failure before the last step leaves the header region
  // erased, so header_valid_in_flash refuses it and firmware_image_time falls back to the recovery
  // header.
  if (erase_region(length) != 0)
    failure = kMsgFirmwareEraseError;
  else if (write_data(image, length) != 0 || !read_back_ok(length, h.data_crc) ||
           mtd_write(image, kFirmwareFlashOffset, kFirmwareHeaderSize) != static_cast<int>(kFirmwareHeaderSize))
    failure = kMsgFirmwareWriteError;
  gpio_blink_xled(0);
  return failure;
}

// The status is stored under the update lock and shown after it is released, so the user interface
// call runs without it.
void set_status_now(const char* text) {
  {
    std::lock_guard<std::mutex> g(g_fw.lock);
    status_store_locked(text);
  }
  status_show(text);
}

void request_restart() {
  // A safe boot halts with the cycle-power message; otherwise the process asks for a reboot.
  const bool safe = gpio_safe_boot() != 0;
  set_status_now(msg(safe ? kMsgFirmwareCyclePower : kMsgFirmwareRestarting));
  {
    std::lock_guard<std::mutex> g(g_fw.lock);
    log_printf("%s: done\n", "flash_thread");
  }
  quit_code_set(safe ? kQuitHalt : kQuitReboot);
  serial_event_stop();
}

// Steps 2 to 5 of the flash work on a whole image.
void flash_image(const uint8_t* image, uint32_t length) {
  // Checked before anything else, since the header check below would refuse it with the same text.
  if (length > kFirmwareMaxSize) {
    set_status_now(kTooLarge);
    return;
  }
  set_status_now(msg(kMsgFirmwareVerifying));
  FirmwareImageHeader h;
  // The header again, as the image holds it: the file may have changed since it was checked.
  if (firmware_header_check({image, length}, length) != nullptr || !firmware_header_parse({image, length}, &h) ||
      !data_crc_ok(image, length, h)) {
    set_status_now(msg(kMsgFirmwareNotValid));
    return;
  }
  set_status_now(msg(kMsgFirmwareWriting));
  // The failure is a message id, turned into its text here.
  if (int failure = flash_kernel_image(image, length, h); failure != 0) {
    set_status_now(msg(failure));
    return;
  }
  request_restart();
}

// ---- the flash thread ------------------------------------------------------------------

void* flash_thread_entry(void*) { return flash_thread(nullptr); }

// Starts the flash thread on the held buffer (the update lock is held): the status text, or nullptr.
const char* start_flash_thread_locked() {
  if (g_fw.thread_started) {
    pthread_join(g_fw.thread, nullptr);  // the last update's thread has ended: no image was held
    g_fw.thread_started = false;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Under real-time scheduling the thread gets the lowest SCHED_FIFO priority; explicit scheduling
  // makes these attributes apply instead of the creator's.
  if (platform_thread_scheduling() == ThreadScheduling::kRealTime) {
    sched_param sp{};
    sp.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &sp);
  }
  int err = pthread_create(&g_fw.thread, &attr, flash_thread_entry, nullptr);
  pthread_attr_destroy(&attr);
  // The held image is dropped so a later update can start; the status is returned for the caller
  // to show.
  if (err != 0) {
    log_printf("pthread_create: %s\n", std::strerror(err));
    g_fw.buffer.reset();
    g_fw.image = nullptr;
    g_fw.expected = 0;
    status_store_locked("failed to start update");
    return g_fw.last_status;
  }
  g_fw.thread_started = true;
  // The flash thread replaces this status with its own as it proceeds.
  status_store_locked("Verifying image");
  return g_fw.last_status;
}

// Reads a file whole into a new buffer; nullptr when it cannot (logged).
std::unique_ptr<uint8_t[]> read_image(int fd, uint32_t length, const char* who) {
  // nothrow new turns a failed allocation into nullptr instead of an exception.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[length]);
  if (!buf) {
    log_printf("%s: no memory for %u bytes\n", who, static_cast<unsigned>(length));
    return nullptr;
  }
  if (!read_exact(fd, buf.get(), length, 0)) {
    log_printf("%s: could not read %u bytes\n", who, static_cast<unsigned>(length));
    return nullptr;
  }
  return buf;
}

const char* const kUploading = "uploading";

// Checks the first chunk of an upload and makes its buffer (the update lock is
// held): the status text, "uploading" when the upload has begun.
const char* upload_begin_locked(const uint8_t* chunk, size_t size) {
  // Cleared first; image stays null on every refusal, as it is set only on success.
  g_fw.expected = 0;
  FirmwareImageHeader h;
  if (chunk == nullptr || size < kFirmwareHeaderSize)
    return kTooSmall;
  if (!firmware_header_parse({chunk, size}, &h) || h.magic != kFirmwareMagic ||
      !firmware_header_crc_ok({chunk, size}) || !firmware_header_is_board_image(h))
    return msg(kMsgFirmwareNotValid);
  // Summed in 64 bits, so a data size near the 32-bit limit cannot wrap below the size check.
  const uint64_t expected = uint64_t(h.data_size) + kFirmwareHeaderSize;
  log_printf("%s: initial size=%u fw_size=%u name=%s\n", "firmware_upload_init", static_cast<unsigned>(size),
             static_cast<unsigned>(expected), h.name);
  if (expected > kFirmwareMaxSize)
    return kTooLargeUpload;
  g_fw.buffer.reset(new (std::nothrow) uint8_t[expected]);
  if (!g_fw.buffer)
    return "out of memory";
  g_fw.image = g_fw.buffer.get();
  g_fw.expected = static_cast<uint32_t>(expected);
  g_fw.received = 0;
  // The pointer itself is the marker: upload_started compares addresses, so only this return
  // counts as a begun upload.
  return kUploading;
}

bool upload_started(const char* status) { return status == kUploading; }

}  // namespace

// ---- header --------------------------------------------------------------------------------

bool firmware_header_parse(std::span<const uint8_t> bytes, FirmwareImageHeader* out) {
  // Fields are big-endian at fixed offsets; the 32-byte name is copied and terminated at name[32].
  // The magic is not checked here; callers do that.
  if (bytes.size() < kFirmwareHeaderSize || out == nullptr)
    return false;
  const uint8_t* p = bytes.data();
  out->magic = load_be32(p);
  out->header_crc = load_be32(p + 4);
  out->time = load_be32(p + 8);
  out->data_size = load_be32(p + 12);
  out->load = load_be32(p + 16);
  out->entry = load_be32(p + 20);
  out->data_crc = load_be32(p + 24);
  out->os = p[28];
  out->arch = p[29];
  out->type = p[30];
  out->comp = p[31];
  std::memcpy(out->name, p + 32, 32);
  out->name[32] = '\0';
  return true;
}

bool firmware_header_crc_ok(std::span<const uint8_t> bytes) {
  if (bytes.size() < kFirmwareHeaderSize)
    return false;
  // The CRC is taken over a copy with its own field (bytes 4 to 7) zeroed and compared with the
  // stored value.
  uint8_t copy[kFirmwareHeaderSize];
  std::memcpy(copy, bytes.data(), sizeof copy);
  std::memset(copy + 4, 0, 4);
  return crc32_progress(copy, sizeof copy, nullptr) == load_be32(bytes.data() + 4);
}

int uimage_header_valid(const uint8_t* header, size_t length) {
  if (header == nullptr || length < kFirmwareHeaderSize)
    return 0;
  // The data size plus header must equal the whole length exactly, so both trailing bytes and a
  // short file are refused.
  return load_be32(header) == kFirmwareMagic && uint64_t(load_be32(header + 12)) + kFirmwareHeaderSize == length;
}

bool firmware_header_is_board_image(const FirmwareImageHeader& h) {
  if (h.os == kFirmwareOs && h.arch == kFirmwareArch && h.type == kFirmwareType && h.comp == kFirmwareComp)
    return true;
  log_printf("%s: not this board's system image: os=%u arch=%u type=%u comp=%u\n", "firmware_header_check",
             unsigned(h.os), unsigned(h.arch), unsigned(h.type), unsigned(h.comp));
  return false;
}

const char* firmware_header_check(std::span<const uint8_t> header, uint64_t length) {
  // Length bounds come first: a file exactly the header's size is too small.
  if (length <= kFirmwareHeaderSize)
    return kTooSmall;
  if (length > kFirmwareMaxSize)
    return kTooLarge;
  FirmwareImageHeader h;
  if (header.size() < kFirmwareHeaderSize || !uimage_header_valid(header.data(), length) ||
      !firmware_header_crc_ok(header) || !firmware_header_parse(header, &h) || !firmware_header_is_board_image(h))
    return msg(kMsgFirmwareNotValid);
  return nullptr;
}

// ---- time stamps -------------------------------------------------------------------------------

time_t firmware_image_time() {
  FirmwareImageHeader h;
  // The main image's stamp is used only outside safe boot; otherwise, or when its header is
  // invalid, the recovery header's; 0 when neither is valid.
  if (gpio_safe_boot() == 0 && header_valid_in_flash(kFirmwareFlashOffset, &h))
    return static_cast<time_t>(h.time);
  if (header_valid_in_flash(kRecoveryHeaderOffset, &h))
    return static_cast<time_t>(h.time);
  return 0;
}

const char* firmware_date_text() {
  const time_t t = firmware_image_time();
  struct tm tm{};
  // Local time as year, then month and day, then hours and minutes, each group zero-padded and
  // separated by spaces.
  if (t != 0 && localtime_r(&t, &tm) != nullptr)
    std::snprintf(g_date_text, sizeof g_date_text, "%04d %02d%02d %02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min);
  return g_date_text;
}

// ---- status ------------------------------------------------------------------------------------

void set_status(const char* text) { set_status_now(text); }

const char* firmware_take_status() {
  std::lock_guard<std::mutex> g(g_fw.lock);
  // Cleared on taking, so each status reaches this reader once.
  const char* t = g_fw.status;
  g_fw.status = nullptr;
  return t;
}

int firmware_update_in_progress() {
  std::lock_guard<std::mutex> g(g_fw.lock);
  return g_fw.image != nullptr ? 1 : 0;
}

// ---- the flash thread's work --------------------------------------------------------------------

void* flash_thread(void* image) {
  // A null argument flashes the owned buffer and frees it afterwards; a non-null one is the
  // caller's buffer, which is flashed but not freed. Only a complete image is flashed; an
  // incomplete one is just cleared.
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  {
    std::lock_guard<std::mutex> g(g_fw.lock);
    log_printf("%s: fw total=%u fw_size=%u\n", "flash_thread", g_fw.received, g_fw.expected);
    if (g_fw.image != nullptr && g_fw.received == g_fw.expected) {
      data = image != nullptr ? static_cast<const uint8_t*>(image) : g_fw.image;
      length = g_fw.expected;
    }
  }
  // The flash work runs without the update lock.
  if (data != nullptr)
    flash_image(data, length);
  std::lock_guard<std::mutex> g(g_fw.lock);
  if (image == nullptr)
    g_fw.buffer.reset();
  // Clearing image ends the update, letting a new one start; received is left as it was.
  g_fw.image = nullptr;
  g_fw.expected = 0;
  return nullptr;
}

// ---- updates from a file --------------------------------------------------------------------------

int firmware_update_from_file(const char* path) {
  // Returns -1 for a null path, an open failure, an update already running or a failed read; a
  // header refusal is shown as a status and still returns 0.
  if (path == nullptr)
    return -1;
  FileCloser f{pf_open(path, O_RDONLY | O_CLOEXEC)};
  struct stat st{};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
    log_printf("%s: could not open %s\n", "firmware_update_from_file", path);
    return -1;
  }
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  const char* shown = nullptr;
  {
    // The header check and the whole read happen under the update lock, so a second caller waits
    // and then finds the update busy.
    std::lock_guard<std::mutex> g(g_fw.lock);
    if (g_fw.image != nullptr) {
      log_printf("%s: firmware update already in progress\n", "firmware_update_from_file");
      return -1;
    }
    if (const char* refusal = check_file_header(f.fd, length); refusal != nullptr) {
      status_store_locked(refusal);
      shown = refusal;
    } else {
      auto buf = read_image(f.fd, static_cast<uint32_t>(length), "firmware_update_from_file");
      if (!buf)
        return -1;
      g_fw.buffer = std::move(buf);
      g_fw.image = g_fw.buffer.get();
      g_fw.expected = g_fw.received = static_cast<uint32_t>(length);
      shown = start_flash_thread_locked();
    }
  }
  status_show(shown);
  return 0;
}

int firmware_upload_file(const char* path) {
  // Runs the update on the calling thread, so it returns only after the flash work; every outcome
  // after a successful open returns 0.
  FileCloser f{path ? pf_open(path, O_RDONLY | O_CLOEXEC) : -1};
  struct stat st{};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
    log_printf("%s: could not open %s\n", "firmware_upload_file", path ? path : "(null)");
    return -1;
  }
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  log_printf("%s %s size %d\n", "firmware_upload_file", path, static_cast<int>(length));
  {
    std::lock_guard<std::mutex> g(g_fw.lock);
    if (g_fw.image != nullptr) {
      log_printf("%s: firmware update already in progress\n", "firmware_upload_file");
      return 0;
    }
  }
  // The update lock is free during the check and read, so the in-progress test is repeated before
  // the image is claimed.
  if (const char* refusal = check_file_header(f.fd, length); refusal != nullptr) {
    set_status_now(refusal);
    return 0;
  }
  auto buf = read_image(f.fd, static_cast<uint32_t>(length), "firmware_upload_file");
  if (!buf)
    return 0;
  {
    std::lock_guard<std::mutex> g(g_fw.lock);
    if (g_fw.image != nullptr) {
      log_printf("%s: firmware update already in progress\n", "firmware_upload_file");
      return 0;
    }
    // buf stays owned here; flash_thread gets it as its argument and does not free it, and it
    // lives until this function returns.
    g_fw.image = buf.get();
    g_fw.expected = g_fw.received = static_cast<uint32_t>(length);
  }
  flash_thread(buf.get());
  std::lock_guard<std::mutex> g(g_fw.lock);
  log_printf("%s\n", g_fw.last_status ? g_fw.last_status : "");
  return 0;
}

// ---- upload in chunks ----------------------------------------------------------------------------

int firmware_upload_init(const uint8_t* chunk, size_t size) {
  const char* shown = nullptr;
  {
    std::lock_guard<std::mutex> g(g_fw.lock);
    // A refusal is still stored and shown as the status; only a begun upload returns 0.
    if (g_fw.image != nullptr) {
      log_printf("%s: firmware update already in progress\n", "firmware_upload_init");
      return -1;
    }
    shown = upload_begin_locked(chunk, size);
    status_store_locked(shown);
  }
  status_show(shown);
  return upload_started(shown) ? 0 : -1;
}

int firmware_upload_data(const uint8_t* chunk, size_t size) {
  const char* shown = nullptr;
  {
    std::lock_guard<std::mutex> g(g_fw.lock);
    // Only an upload being received takes data: not a file's image, not one already complete.
    if (g_fw.image == nullptr || g_fw.buffer.get() != g_fw.image || g_fw.received >= g_fw.expected ||
        (chunk == nullptr && size > 0)) {
      log_printf("%s: no upload in progress\n", "firmware_upload_data");
      return -1;
    }
    size_t n = size;
    // An oversized chunk is cut to what remains and logged with its first bytes: expecting 1000,
    // holding 900, a 300-byte chunk copies 100.
    if (n > g_fw.expected - g_fw.received) {
      uint8_t head[4] = {};
      std::memcpy(head, chunk, size < 4 ? size : 4);
      log_printf("oversized packet: fw_len=%u fw_size=%u size=%u  %x=%02x%02x%02x%02x\n", g_fw.received,
                 g_fw.expected, static_cast<unsigned>(size), g_fw.received, head[0], head[1], head[2], head[3]);
      n = g_fw.expected - g_fw.received;
    }
    if (n > 0)
      std::memcpy(g_fw.buffer.get() + g_fw.received, chunk, n);
    g_fw.received += static_cast<uint32_t>(n);
    // Only the chunk that completes the image starts the flash thread.
    if (g_fw.received == g_fw.expected && n > 0) {
      log_printf("upload_finish: fw_len=%u fw_size=%u size=%u\n", g_fw.received, g_fw.expected,
                 static_cast<unsigned>(size));
      shown = start_flash_thread_locked();
    }
  }
  status_show(shown);
  return 0;
}

void upload_finish() {
  const char* shown = nullptr;
  {
    std::lock_guard<std::mutex> g(g_fw.lock);
    // An incomplete upload is discarded; nothing held gives the failed text; a complete one,
    // already flashing, shows nothing.
    if (g_fw.image != nullptr && g_fw.received < g_fw.expected) {
      log_printf("upload_finish: fw_len=%u fw_size=%u\n", g_fw.received, g_fw.expected);
      g_fw.buffer.reset();
      g_fw.image = nullptr;
      g_fw.expected = 0;
      shown = "Firmware image truncated";
    } else if (g_fw.image == nullptr) {
      shown = "Firmware upload failed";
    }
    if (shown)
      status_store_locked(shown);
  }
  status_show(shown);
}

void firmware_join() {
  pthread_t t{};
  bool join = false;
  {
    // The thread is claimed under the lock and joined after it is released, since flash_thread
    // takes the lock before it ends.
    std::lock_guard<std::mutex> g(g_fw.lock);
    join = g_fw.thread_started;
    t = g_fw.thread;
    g_fw.thread_started = false;
  }
  if (join)
    pthread_join(t, nullptr);
}

// ---- tests -----------------------------------------------------------------------------------------

void firmware_reset_for_tests() {
  // Joined first, so no flash thread touches the state while it is cleared.
  firmware_join();
  std::lock_guard<std::mutex> g(g_fw.lock);
  g_fw.buffer.reset();
  g_fw.image = nullptr;
  g_fw.expected = g_fw.received = 0;
  g_fw.status = g_fw.last_status = nullptr;
}
