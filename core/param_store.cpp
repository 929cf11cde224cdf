/*
 * Keeps one live ParamBlock and moves it between flash, text and the running system. init_param
 * points the store at the caller's block, fills it with defaults, then either saves those
 * (safe-boot button held) or loads the newest good flash block, and validates the result.
 * param_set_by_name converts text into one row and, when the bytes changed, sets the row's group
 * bit in changed_mask. param_apply_changes later restarts streams and calls hooks for each set
 * bit, then clears the mask. save_param_block appends the block to the next blank flash slot and
 * erases a bank when switching to the other one.
 */
#include "core/param_store.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <string>

#include "core/board_identity.h"
#include "core/container_ops.h"
#include "core/containers.h"
#include "core/crc.h"
#include "core/flash.h"
#include "core/gpio.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/param_convert.h"
#include "core/quit.h"
#include "core/stream.h"
#include "core/test_access.h"
#include "core/util.h"
#include "platform/byte_order.h"

namespace {

struct ParamStore {
  // The caller's block, not owned. It stays null until load_params, and every entry point checks
  // for that.
  ParamBlock* params = nullptr;
  std::mutex store_mutex;  // the changed-group mask and the apply step
  // One bit per change group, set as 1 << (group & 31) by param_set_by_name and cleared only by
  // param_apply_changes.
  uint32_t changed_mask = 0;
  std::mutex save_mutex;   // one save at a time
  // Half of one blink cycle of the safe-boot indication, in milliseconds.
  int blink_ms = 100;
  // Set once init_param has loaded and validated the block: threads that do
  // not meet the start-up rendezvous (the board's control channel) wait for it.
  std::atomic<bool> loaded{false};
};

ParamStore g_store;

// The last range message, per calling thread.
thread_local char t_error_text[64];

// Save counts are sequence numbers: a is newer than b.
bool count_newer(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Slots 0 to 15 lie in bank A and 16 to 31 continue straight into bank B, because 0x20000 + 16 *
// 0x2000 = 0x40000. For example, slot 17 is at 0x42000.
uint32_t slot_offset(int slot) { return kParamBankA + static_cast<uint32_t>(slot) * kParamSlotSize; }
// For example, slot 17 / 16 gives bank 1.
int bank_of(int slot) { return slot / kParamSlotsPerBank; }
uint32_t bank_offset(int bank) { return bank == 0 ? kParamBankA : kParamBankB; }

// CRC-32/MPEG-2 of the first size bytes of an image with its CRC field taken as 0.
uint32_t image_crc(const uint8_t* image, uint32_t size) {
  // The copy lets the CRC field be zeroed without touching the caller's image. Sizes above one
  // slot are clamped to 8 KiB.
  uint8_t tmp[kParamSlotSize];
  if (size > sizeof tmp)
    size = sizeof tmp;
  std::memcpy(tmp, image, size);
  // Bytes 4 to 7 hold the stored CRC, so they count as zero both when computing and when checking
  // it. Bytes 0 to 3 hold the size and bytes 8 to 11 the save count.
  std::memset(tmp + 4, 0, 4);
  return crc32_mpeg2(tmp, static_cast<long>(size));
}

uint32_t block_crc(const ParamBlock& b) {
  return image_crc(reinterpret_cast<const uint8_t*>(&b), kParamBlockSize);
}

// Filled for each slot by scan_flash. size, crc and count are the little-endian words at offsets
// 0, 4 and 8, and count and crc are set only when the slot is valid.
struct SlotInfo {
  bool readable = false;
  bool blank = false;  // all 8192 bytes 0xFF
  bool valid = false;  // a block with a good CRC
  uint32_t size = 0;
  uint32_t count = 0;
  uint32_t crc = 0;
};

struct FlashScan {
  SlotInfo slot[kParamSlots];
  int current = -1;         // the newest good block
  uint32_t max_count = 0;   // the highest save count found (valid when current >= 0)
  // Cleared for a bank by any slot in it that is unreadable or not fully erased. save_param_block
  // then erases that bank.
  bool bank_blank[2] = {true, true};
};

// Reads every slot; logs refused blocks when log_refusals is set.
void scan_flash(FlashScan& scan, bool log_refusals) {
  // Thread-local and static, so an 8 KiB buffer stays off the stack and two threads can scan at
  // once.
  static thread_local uint8_t buf[kParamSlotSize];
  int newest_in_bank[2] = {-1, -1};
  for (int s = 0; s < kParamSlots; ++s) {
    SlotInfo& info = scan.slot[s];
    info = SlotInfo{};
    uint32_t off = slot_offset(s);
    if (mtd_read(buf, off, sizeof buf) != static_cast<int>(sizeof buf)) {
      // An unreadable slot is neither blank nor valid, so it is never chosen as a write target.
      // Its bank also counts as dirty.
      scan.bank_blank[bank_of(s)] = false;
      continue;
    }
    info.readable = true;
    info.blank = true;
    for (uint8_t byte : buf) {
      if (byte != 0xFF) {
        info.blank = false;
        break;
      }
    }
    if (info.blank)
      continue;
    scan.bank_blank[bank_of(s)] = false;
    info.size = le32_get({buf, 4});
    // A size word that is still erased, with other bytes written, is skipped silently. The slot is
    // not blank either, so saves pass over it.
    if (info.size == 0xFFFFFFFFu)
      continue;
    // Fewer than 12 bytes cannot hold the size, CRC and count words.
    if (info.size > kParamSlotSize || info.size < 12) {
      if (log_refusals)
        log_printf("refusing flash_offs=%x params size %u\n", off, info.size);
      continue;
    }
    uint32_t stored = le32_get({buf + 4, 4});
    uint32_t computed = image_crc(buf, info.size);
    if (stored != computed) {
      if (log_refusals)
        log_printf("checksum incorrect at flash_offs=%x size=%d crc=%08x %08x\n", off, static_cast<int>(info.size),
                   stored, computed);
      continue;
    }
    info.valid = true;
    info.crc = stored;
    info.count = le32_get({buf + 8, 4});
    newest_in_bank[bank_of(s)] = s;  // slots ascend: the last good one is the newest of its bank
  }
  int a = newest_in_bank[0], b = newest_in_bank[1];
  // The save count decides between the banks, even across wraparound. count_newer(1, 0xFFFFFFFF)
  // is true, because 1 - 0xFFFFFFFF wraps to 2.
  if (a >= 0 && b >= 0)
    scan.current = count_newer(scan.slot[a].count, scan.slot[b].count) ? a : b;
  else
    scan.current = a >= 0 ? a : b;
  if (scan.current >= 0) {
    scan.max_count = scan.slot[scan.current].count;
    // The next save count must exceed every valid block, including older ones left in the other
    // bank.
    for (const auto& info : scan.slot)
      if (info.valid && count_newer(info.count, scan.max_count))
        scan.max_count = info.count;
  }
}

void copy_default_bytes(const ParamEntry& row, ParamBlock& block) {
  // Copies the raw bytes at the row's offset, whatever the row's type.
  std::memcpy(param_field(row, block), param_field(row, kParamDefaults), row.size);
}

bool is_frame_rate_row(const ParamEntry& row) { return row.parser == setFrameRate; }

// Parses a decimal value, checks it against the row's type width and then against min..top(), and
// snaps it onto the row's step grid.
const char* set_int(const ParamEntry& row, ParamBlock& block, std::string_view text) {
  int64_t v = 0;
  if (!param_parse_decimal(text, &v))
    return "Invalid value";
  if (row.is_signed()) {
    if (v < INT32_MIN || v > INT32_MAX)
      return "Invalid value";
    if (v < row.min || v > row.top()) {
      // The message lives in a thread-local buffer. It stays valid until the same thread hits its
      // next range error.
      std::snprintf(t_error_text, sizeof t_error_text, "Value out of range %d (%d-%d)", static_cast<int>(v),
                    static_cast<int>(row.min), static_cast<int>(row.top()));
      return t_error_text;
    }
  } else {
    if (v < 0 || v > UINT32_MAX)
      return "Invalid value";
    if (v < row.min || v > row.top()) {
      std::snprintf(t_error_text, sizeof t_error_text, "Value out of range %u (%u-%u)", static_cast<unsigned>(v),
                    static_cast<unsigned>(row.min), static_cast<unsigned>(row.top()));
      return t_error_text;
    }
  }
  if (row.step > 1)
    v -= (v - row.min) % row.step;
  // Threads read the live block without a lock: a value that stays is not
  // written again (a "config.txt" the recorder wrote, read back, writes nothing).
  if (param_read_int(row, block) != v)
    param_write_int(row, block, v);
  return nullptr;
}

const char* set_float(const ParamEntry& row, ParamBlock& block, std::string_view text) {
  if (text.empty() || text.size() > 64)
    return "Invalid value";
  // strtof needs a zero-terminated string, and the view may not end in one.
  std::string s(text);
  char* end = nullptr;
  float f = std::strtof(s.c_str(), &end);
  // Rejects text with no number and text with trailing characters. strtof itself skips leading
  // white space.
  if (*end != '\0' || end == s.c_str())
    return "Invalid value";
  // The negated test also rejects NaN, since every comparison with NaN is false. Floats use
  // row.max, while integers use top().
  if (!(f >= static_cast<float>(row.min) && f <= static_cast<float>(row.max))) {
    std::snprintf(t_error_text, sizeof t_error_text, "Value out of range %f (%f-%f)", static_cast<double>(f),
                  static_cast<double>(row.min), static_cast<double>(row.max));
    return t_error_text;
  }
  std::memcpy(param_field(row, block), &f, sizeof f);
  return nullptr;
}

const char* set_text(const ParamEntry& row, ParamBlock& block, std::string_view text) {
  // The field keeps its terminating zero, so a text as long as the field is refused.
  if (text.size() >= row.size)
    return "Value too long";
  // Path rows accept only what param_path_component_ok allows.
  if (param_is_path_row(row) && !param_path_component_ok(text))
    return "Invalid value";
  uint8_t* f = param_field(row, block);
  if (std::memcmp(f, text.data(), text.size()) == 0 && f[text.size()] == 0)
    return nullptr;  // unchanged: left alone, as an integer that stays is
  std::memcpy(f, text.data(), text.size());
  f[text.size()] = 0;
  return nullptr;
}

// The two channels may not encode H.264 and MPEG-4 at once; the stream
// manager settles it on copies of their stream modes.
void param_check_codec_conflict(ParamBlock& b, int channel) {
  // Works on a two-byte copy because the helper takes a span of two modes. The settled modes are
  // written back afterwards.
  uint8_t modes[2] = {b.video[0].stream_mode, b.video[1].stream_mode};
  check_h264_mpeg4_conflict(std::span<uint8_t, 2>(modes), channel);
  b.video[0].stream_mode = modes[0];
  b.video[1].stream_mode = modes[1];
}

}  // namespace

ParamBlock* get_params() { return g_store.params; }

// A negative period is clamped to 0.
void param_set_blink_period_ms(int ms) { g_store.blink_ms = ms < 0 ? 0 : ms; }

uint32_t param_changed_groups() {
  std::lock_guard<std::mutex> lk(g_store.store_mutex);
  return g_store.changed_mask;
}

void param_validate() {
  ParamBlock* p = g_store.params;
  if (!p)
    return;
  ParamBlock& b = *p;
  for (const auto& row : param_table()) {
    switch (row.type) {
    case ParamType::Int: {
      // An integer outside min..top() gets its default bytes back. A value inside is left as it
      // is.
      int64_t v = param_read_int(row, b);
      if (v >= row.min && v <= row.top())
        break;
      copy_default_bytes(row, b);
      if (row.is_signed())
        log_printf("signed parameter %s reset to default\n", row.name);
      else
        log_printf("unsigned parameter %s reset to default %d (%d, %d)\n", row.name, static_cast<int>(v),
                   static_cast<int>(row.min), static_cast<int>(row.top()));
      break;
    }
    case ParamType::Float: {
      float f;
      std::memcpy(&f, param_field(row, b), sizeof f);
      // Written as a positive test, so a NaN read from flash fails it and is reset.
      if (f >= static_cast<float>(row.min) && f <= static_cast<float>(row.max))
        break;
      copy_default_bytes(row, b);
      log_printf("float parameter %s reset to default %g < %g < %g\n", row.name, static_cast<double>(row.min),
                 static_cast<double>(f), static_cast<double>(row.max));
      break;
    }
    case ParamType::Byte: {
      // Every byte is a decimation factor; its text form depends on the input rate.
      if (!row.formatter || !row.parser || is_frame_rate_row(row))
        break;
      char text[100];
      int n = row.formatter(text, sizeof text, row, b);
      if (n < 0)
        text[0] = 0;
      // Check on a copy: a check never calls into other subsystems or rewrites a good value.
      ParamBlock scratch = b;
      const char* err = row.parser(std::string_view(text, std::strlen(text)), row, scratch, false);
      if (!err)
        break;
      log_printf("convert parameter %s reset to default: err=%s, was=%s, ", row.name, err, text);
      copy_default_bytes(row, b);
      row.formatter(text, sizeof text, row, b);
      log_printf("now=%s\n", text);
      break;
    }
    case ParamType::Text: {
      uint8_t* f = param_field(row, b);
      // A first byte of 0xFF is erased flash, so the text is made empty.
      if (f[0] == 0xFF) {
        f[0] = 0;
        log_printf("string parameter %s reset to empty\n", row.name);
      }
      // Forces a terminator in the last byte, so strlen below and strnlen in param_format_value
      // stay within the field.
      f[row.size - 1] = 0;
      if (param_is_path_row(row)) {
        std::string_view v(reinterpret_cast<const char*>(f), std::strlen(reinterpret_cast<const char*>(f)));
        if (!v.empty() && !param_path_component_ok(v)) {
          std::memset(f, 0, row.size);
          log_printf("string parameter %s reset to empty\n", row.name);
        }
      }
      break;
    }
    case ParamType::Computed:
      break;
    }
  }
  bool keys_zero = true;
  // A keypad map of all zeros is taken as corrupt. The map and the menu-back option are restored
  // together.
  for (uint8_t k : b.keys_map)
    keys_zero = keys_zero && k == 0;
  if (keys_zero) {
    std::memcpy(b.keys_map, kParamDefaults.keys_map, sizeof b.keys_map);
    b.keys_menu_back_option = kParamDefaults.keys_menu_back_option;
    log_printf("Fixing corrupt keypad layout\n");
  }
  // With this option set to 1, channel 0's OSD starts disabled at every validation.
  if (b.dvr_disable_overlay_on_boot == 1)
    b.video[0].osd.enabled = 0;
  if (b.audio_sample_rate != 48000 && b.audio_sample_rate != 44100)
    b.audio_sample_rate = 48000;
}

void param_load_defaults() {
  if (!g_store.params)
    return;
  std::memcpy(g_store.params, &kParamDefaults, sizeof(ParamBlock));
  // A serial number below 0 becomes 0 whenever defaults are taken.
  if (board_serial_number.load() < 0)
    board_serial_number = 0;
  param_validate();
}

int get_cur_param_block(ParamBlock* block) {
  FlashScan scan;
  scan_flash(scan, true);
  // No valid slot in either bank gives -1. load_params then keeps the defaults.
  if (scan.current < 0)
    return -1;
  const SlotInfo& info = scan.slot[scan.current];
  uint32_t off = slot_offset(scan.current);
  static thread_local uint8_t buf[kParamSlotSize];
  // Reads only the stored size, which scan_flash has already bounded to one slot.
  if (mtd_read(buf, off, info.size) != static_cast<int>(info.size)) {
    log_printf("%s: cannot read flash_offs=%x\n", __func__, off);
    return -1;
  }
  log_printf("%s: flash_offs=%x count=%u size=%u crc=%08x\n", "get_cur_param_block", off, info.count, info.size,
             info.crc);
  // Three cases: an exact size is copied as is, a larger block is cut to this layout, and a
  // smaller one is replaced by the defaults. All three return 0.
  if (info.size == kParamBlockSize) {
    // The stored CRC comes along, so save_param_block sees the block as unchanged until a field is
    // altered.
    std::memcpy(block, buf, kParamBlockSize);
    return 0;
  }
  if (info.size > kParamBlockSize) {
    // A larger block from a later build: its first 1208 bytes are this layout.
    log_printf("truncating flash_offs=%x params size %d to %d\n", off, static_cast<int>(info.size),
               static_cast<int>(kParamBlockSize));
    std::memcpy(block, buf, kParamBlockSize);
    // The crc field still belongs to the larger image, so the next save writes the block out.
    block->size = kParamBlockSize;
    return 0;
  }
  log_printf("%s: param size changed from %d to %d\n", "get_cur_param_block", static_cast<int>(info.size),
             static_cast<int>(kParamBlockSize));
  std::printf("* * * Unknown param size: %d * * *\n", static_cast<int>(info.size));
  // A smaller stored block is not converted. The defaults are used, and the result is still 0, so
  // the checksum message in load_params is not logged.
  std::memcpy(block, &kParamDefaults, sizeof(ParamBlock));
  log_printf("convert failed, loaded defaults\n");
  block->size = kParamBlockSize;
  return 0;
}

int save_param_block(ParamBlock* block) {
  std::lock_guard<std::mutex> lk(g_store.save_mutex);
  // One copy taken in one go: what other threads change meanwhile waits for the next save.
  ParamBlock copy;
  // The save lock does not stop other threads from writing fields, so the copy may hold a mix of
  // old and new values for different fields.
  std::memcpy(&copy, block, sizeof copy);
  copy.size = kParamBlockSize;
  // The crc field is left as the CRC of the last loaded or saved image. A match means no field
  // changed since then, so nothing is written.
  if (block_crc(copy) == copy.crc)
    return 0;  // unchanged since the last load or save

  FlashScan scan;
  scan_flash(scan, false);
  int target = -1;
  int erase_before = -1;  // bank to erase before writing
  int erase_after = -1;   // bank to erase once the block is written
  if (scan.current >= 0) {
    int bank = bank_of(scan.current);
    // Only a fully erased slot after the current one can take the block. Unreadable or refused
    // slots are passed over.
    for (int s = scan.current + 1; s < (bank + 1) * kParamSlotsPerBank; ++s) {
      if (scan.slot[s].blank) {
        target = s;
        break;
      }
    }
    if (target >= 0) {
      if (!scan.bank_blank[1 - bank])
        erase_after = 1 - bank;  // a stale bank or an erase that failed before
    } else {
      // Entering the other bank: wipe it first, write its first slot, then wipe the old one.
      target = (1 - bank) * kParamSlotsPerBank;
      erase_before = 1 - bank;
      erase_after = bank;
    }
  } else {
    // With no good block anywhere, the first blank slot is used. If there is none, slot 0 is used
    // after erasing bank A.
    for (int s = 0; s < kParamSlots && target < 0; ++s)
      if (scan.slot[s].blank)
        target = s;
    if (target < 0) {
      target = 0;
      erase_before = 0;
    }
    if (!scan.bank_blank[1 - bank_of(target)])
      erase_after = 1 - bank_of(target);
  }

  if (erase_before >= 0) {
    int r = mtd_erase_block(bank_offset(erase_before), kParamBankSize);
    if (r < 0)
      return r;
  }
  // One above the highest count found. Without any good block, the count continues from the
  // block's own field.
  copy.save_count = (scan.current >= 0 ? scan.max_count : copy.save_count) + 1;
  // Zeroing first keeps the stored field equal to what image_crc computes, because the check also
  // treats bytes 4 to 7 as zero.
  copy.crc = 0;
  copy.crc = block_crc(copy);
  int w = mtd_write(&copy, slot_offset(target), kParamBlockSize);
  if (w != static_cast<int>(kParamBlockSize)) {
    log_printf("%s: write at flash_offs=%x failed (%d)\n", __func__, slot_offset(target), w);
    // A short write gives -EIO, and the old bank is not erased.
    return w < 0 ? w : -EIO;
  }
  // Writing the count and CRC back makes the next call's unchanged test hold until a field
  // changes.
  block->save_count = copy.save_count;
  block->crc = copy.crc;
  if (erase_after >= 0) {
    int r = mtd_erase_block(bank_offset(erase_after), kParamBankSize);
    // An erase failure is returned even though the new block was already written.
    if (r < 0)
      return r;
  }
  return 0;
}

namespace {

int load_params(ParamBlock* block) {
  // The button is read before anything else. A value of 1 means pressed.
  int btn = gpio_read(kGpioLineFrontButton);
  g_store.params = block;
  // The defaults go in first, so the block holds usable values even if nothing can be loaded from
  // flash.
  param_load_defaults();
  int safe_boot = gpio_safe_boot();
  log_printf("%s: safe_boot=%d btn=%d\n", "init_param", safe_boot, btn);
  // Only a line that reads pressed counts: an error or a closed device never wipes the settings.
  if (safe_boot == 1 && btn == 1) {
    log_printf("using default params due to button press\n");
    gpio_write(kGpioLineRedLed, 0);
    gpio_write(kGpioLineErrorLed, 0);
    // 25 cycles of two sleeps each. At the default 100 ms that is a 5 s blink.
    for (int i = 0; i < 25; ++i) {
      msleep(static_cast<unsigned>(g_store.blink_ms));
      gpio_write(kGpioLineRedLed, 1);
      gpio_write(kGpioLineErrorLed, 1);
      msleep(static_cast<unsigned>(g_store.blink_ms));
      gpio_write(kGpioLineRedLed, 0);
      gpio_write(kGpioLineErrorLed, 0);
    }
    // The defaults are written to flash so that they persist. The result is 0 even when this save
    // fails.
    int r = save_param_block(block);
    if (r != 0)
      log_printf("save_param_block returned %d\n", r);
    return 0;
  }
  int result = get_cur_param_block(block);
  if (result != 0) {
    log_printf("loading default params due to checksum error\n");
    param_load_defaults();
  }
  // Validates again, because a loaded block can hold out-of-range values.
  param_validate();
  return result;
}

}  // namespace

int init_param(ParamBlock* block) {
  // Cleared first, so threads waiting on param_block_loaded hold back while the block is being
  // replaced.
  g_store.loaded.store(false);
  const int result = load_params(block);
  // The release store pairs with the acquire load in param_block_loaded. A thread that sees true
  // also sees the loaded block.
  g_store.loaded.store(true, std::memory_order_release);
  return result;
}

bool param_block_loaded() { return g_store.loaded.load(std::memory_order_acquire); }

void param_save_and_apply() {
  if (g_store.params) {
    int r = save_param_block(g_store.params);
    if (r != 0)
      log_printf("save_param_block returned %d\n", r);
  }
  param_apply_changes();
}

const char* param_set_by_name(const char* name, const char* text, size_t len) {
  ParamBlock* p = g_store.params;
  if (!name || !p)
    return "No such parameter";
  const ParamEntry* row = param_find(name);
  if (!row)
    return "No such parameter";
  std::string_view value = text ? std::string_view(text, len) : std::string_view();
  // Snapshots the field of any grouped row of up to 256 bytes, so a change can be detected
  // afterwards.
  uint8_t before[256];
  bool kept = row->group != 0 && row->size > 0 && row->size <= sizeof before;
  if (kept)
    std::memcpy(before, param_field(*row, *p), row->size);
  const char* err = nullptr;
  switch (row->type) {
  case ParamType::Text: err = set_text(*row, *p, value); break;
  case ParamType::Int: err = set_int(*row, *p, value); break;
  // A Byte row without a parser rejects every value. A Computed row without one accepts any value
  // and does nothing.
  case ParamType::Byte: err = row->parser ? row->parser(value, *row, *p, true) : "Invalid value"; break;
  case ParamType::Computed: err = row->parser ? row->parser(value, *row, *p, true) : nullptr; break;
  case ParamType::Float: err = set_float(*row, *p, value); break;
  }
  if (err)
    return err;
  // A grouped row of size 0, which has no bytes to compare, is marked on every successful set. A
  // grouped row above 256 bytes is never marked.
  bool mark = kept ? std::memcmp(before, param_field(*row, *p), row->size) != 0 : row->size == 0 && row->group != 0;
  if (mark) {
    std::lock_guard<std::mutex> lk(g_store.store_mutex);
    // The mask is 32 bits wide. Masking with 31 keeps the shift within it.
    g_store.changed_mask |= 1u << (row->group & 31);
  }
  return nullptr;
}

const char* param_set_by_text(const char* name, const char* text) {
  return param_set_by_name(name, text, text ? std::strlen(text) : 0);
}

int param_format_value(const ParamEntry& row, char* buf, size_t size) {
  ParamBlock* p = g_store.params;
  if (!p || !buf || size == 0)
    return -1;
  switch (row.type) {
  case ParamType::Text: {
    const char* f = reinterpret_cast<const char*>(param_field(row, *p));
    // strnlen keeps to the field even without a terminator. The text is then cut to the buffer, so
    // with size 4, "hello" gives "hel" and 3.
    size_t n = strnlen(f, row.size);
    if (n > size - 1)
      n = size - 1;
    std::memcpy(buf, f, n);
    buf[n] = 0;
    return static_cast<int>(n);
  }
  case ParamType::Int: {
    int64_t v = param_read_int(row, *p);
    if (row.is_signed())
      return std::snprintf(buf, size, "%d", static_cast<int>(v));
    return std::snprintf(buf, size, "%u", static_cast<unsigned>(v));
  }
  case ParamType::Byte:
  case ParamType::Computed:
    if (!row.formatter)
      return -1;
    return row.formatter(buf, size, row, *p);
  case ParamType::Float: {
    float f;
    std::memcpy(&f, param_field(row, *p), sizeof f);
    return std::snprintf(buf, size, "%f", static_cast<double>(f));
  }
  }
  return -1;
}

int param_get_by_name(char* buf, size_t size, const char* fmt, ...) {
  char name[100];
  va_list ap;
  va_start(ap, fmt);
  // The name is cut to 98 characters. Only a format error gives -1 here, and a cut name is looked
  // up as it stands.
  int n = std::vsnprintf(name, 99, fmt, ap);
  va_end(ap);
  if (n < 0)
    return -1;
  const ParamEntry* row = param_find(name);
  if (!row)
    return -1;
  return param_format_value(*row, buf, size);
}

void param_apply_changes() {
  // The lock is held through every restart and hook. param_set_by_name blocks on it meanwhile when
  // it marks a group, so no mark is lost when the mask is cleared at the end.
  std::lock_guard<std::mutex> lk(g_store.store_mutex);
  uint32_t mask = g_store.changed_mask;
  ParamBlock* p = g_store.params;
  if (mask & 0x7FFFu) {
    // Groups 0 to 14 are stream ids, and each set bit restarts that stream.
    for (int id = 0; id <= 14; ++id) {
      if (!(mask & (1u << id)))
        continue;
      log_printf("i=%d\n", id);
      // Groups 1 and 2 are the two video channels. Their codec conflict is settled for channel id
      // - 1 before the restart.
      if ((id == 1 || id == 2) && p)
        param_check_codec_conflict(*p, id - 1);
      stream_restart(id);
    }
  }
  if (p) {
    if (mask & (1u << kGroupVideo0Osd))
      core_hooks().osd_apply(0, &p->video[0].osd);
    if (mask & (1u << kGroupVideo1Osd))
      core_hooks().osd_apply(1, &p->video[1].osd);
    if (mask & (1u << kGroupDisplayOsd))
      core_hooks().osd_apply(2, &p->display_osd);
  }
  if (mask & (1u << kGroupCapture))
    core_hooks().capture_changed();
  if (mask & (1u << kGroupDisplay))
    core_hooks().display_update();
  g_store.changed_mask = 0;
}

int getStreamResolution(int channel, int* width, int* height) {
  if (channel < 0 || channel > 1) {
    log_printf("%s: invalid stream_idx %d\n", "getStreamResolution", channel);
    return -1;
  }
  ParamBlock* p = g_store.params;
  int w = p ? p->video[channel].width : 0;
  int h = p ? p->video[channel].height : 0;
  // A stored size of 0 means the input's size is used. The loop polls every 100 ms until the input
  // reports both dimensions or a quit is requested, in which case zeros may be returned with 0.
  if (w == 0 || h == 0) {
    for (;;) {
      const HookInput in = core_hooks().input();
      w = in.width;
      h = in.height;
      if ((w != 0 && h != 0) || quit_code_get() != 0)
        break;
      msleep(100);
    }
    // Channel 1 passes the input size through the stream_b_size hook, which may change it.
    if (channel == 1)
      core_hooks().stream_b_size(&w, &h);
  }
  *width = w;
  *height = h;
  return 0;
}

int setStreamResolution(int channel, int width, int height) {
  if (channel < 0 || channel > 1) {
    log_printf("%s: invalid stream_idx %d\n", "setStreamResolution", channel);
    return -1;
  }
  ParamBlock* p = g_store.params;
  if (!p)
    return -1;
  // Writes the live block only. No change group is marked and nothing is saved.
  p->video[channel].width = static_cast<uint16_t>(width);
  p->video[channel].height = static_cast<uint16_t>(height);
  return 0;
}

uint32_t param_stream_bitrate(int stream_id) {
  ParamBlock* p = g_store.params;
  if (!p)
    return 0;
  uint64_t rate = 0;
  uint8_t mode = StreamMode_None;
  switch (stream_id) {
  case VIDEO_STREAM1:
  case VIDEO_STREAM2:
    // Streams 1 and 2 map to video[0] and video[1].
    rate = p->video[stream_id - 1].bit_rate;
    mode = p->video[stream_id - 1].stream_mode;
    break;
  case PCM_STREAM: mode = StreamMode_Audio_PCM; break;
  case AAC_STREAM: mode = StreamMode_Audio_AAC; break;
  default: log_printf("unknown streamid: %d\n", stream_id); return 0;
  }
  AudioKind audio = stream_mode_audio(mode);
  if (audio == kAudioAac)
    rate += p->audio_bit_rate;
  else if (audio == kAudioPcm)
    rate += static_cast<uint64_t>(p->audio_channels) * p->audio_sample_rate * 16;
  // What the container adds to every byte (the transport stream's headers).
  const MuxFormat* format = container_format(stream_mode_container(mode));
  if (format && format->rate_overhead.den)
    rate += rate * format->rate_overhead.num / format->rate_overhead.den;
  return static_cast<uint32_t>(rate);
}
