// The firmware image in flash and its update: an image file (from a menu, a
// remote command or the update drive) or an upload in chunks is held in
// memory, checked, and written to flash with its header last; a good update
// then asks for a reboot (a halt in safe boot). The update state (image,
// sizes, status text) is guarded by the update lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

// The 64-byte image header (the boot loader's legacy image format), all words big-endian.
constexpr size_t kFirmwareHeaderSize = 64;
constexpr uint32_t kFirmwareMagic = 0x27051956;
// The image region in flash: up to 0x780000 bytes at 0x860000 (the branding archive follows at 0xFE0000).
constexpr uint32_t kFirmwareFlashOffset = 0x860000;
constexpr uint32_t kFirmwareMaxSize = 0x780000;
// The recovery image's header.
constexpr uint32_t kRecoveryHeaderOffset = 0x60000;
// What the header of this board's system image says, as its recovery image's
// does (mkimage -O linux -A arm -T kernel -C none): an image for another
// system, processor or boot step, or one the boot loader would first have to
// unpack, is no image this board boots.
constexpr uint8_t kFirmwareOs = 5;    // Linux
constexpr uint8_t kFirmwareArch = 2;  // ARM
constexpr uint8_t kFirmwareType = 2;  // a kernel
constexpr uint8_t kFirmwareComp = 0;  // not compressed

// The header's fields (host byte order) as read from its 64 bytes.
struct FirmwareImageHeader {
  uint32_t magic = 0;
  uint32_t header_crc = 0;  // CRC-32 of the 64 bytes with this field zero
  uint32_t time = 0;        // seconds since 1970
  uint32_t data_size = 0;   // image length = data size + 64
  uint32_t load = 0;
  uint32_t entry = 0;
  uint32_t data_crc = 0;    // CRC-32 of bytes 64 to the end of the image
  uint8_t os = 0, arch = 0, type = 0, comp = 0;
  char name[33] = {};       // 32 bytes, always terminated here
};

// Reads the fields of the first 64 bytes; false when fewer are given.
bool firmware_header_parse(std::span<const uint8_t> bytes, FirmwareImageHeader* out);
// Whether the header's own CRC matches its 64 bytes.
bool firmware_header_crc_ok(std::span<const uint8_t> bytes);
// 1 when the magic is right and data size + 64 equals the length, else 0.
int uimage_header_valid(const uint8_t* header, size_t length);
// Whether the header's system, processor, image type and compression are
// this board's system image's (a refusal is logged with them).
bool firmware_header_is_board_image(const FirmwareImageHeader& h);
// What the update checks before it reads an image whole: 0 good, or the
// status text of the refusal (too small, too large, not a valid firmware file:
// a wrong magic, length or header CRC, or no image for this board).
const char* firmware_header_check(std::span<const uint8_t> header, uint64_t length);

// The time stamp of the image in flash: the image header at 0x860000, or the
// recovery header at 0x60000 when that one is not valid or in safe boot; 0
// when neither is valid.
time_t firmware_image_time();
// That time as local "%04d %02d%02d %02d%02d", or "Firmware invalid".
const char* firmware_date_text();

// Starts an update from an image file (menus, remote command): 0 once the
// image is checked and held or a refusal is shown as the status, -1 when the
// file cannot be opened, memory is short or an update runs already. The
// result comes later through the status text.
int firmware_update_from_file(const char* path);
// Flashes an image file on the caller's thread (update drive): every
// refusal, a file of 64 bytes or less too, is shown as the status. 0 once
// the file was opened (a success has set the quit code), -1 when it cannot be.
int firmware_upload_file(const char* path);
// 1 while an image is held (an update runs), else 0.
int firmware_update_in_progress();
// The status text to show (once), or nullptr; clears it.
const char* firmware_take_status();
// Sets the status text, logs it and shows it on the screen.
void set_status(const char* text);

// Upload in chunks: the first chunk (with the header), then the rest in
// order. 0 or -1; the last chunk starts the flash thread.
int firmware_upload_init(const uint8_t* chunk, size_t size);
int firmware_upload_data(const uint8_t* chunk, size_t size);
// Ends an upload that stopped short: the held image is dropped.
void upload_finish();

// The flash thread's work: with an image (the caller's, whole) it writes that
// one, without one the held image. Returns nullptr.
void* flash_thread(void* image);

// Waits until no flash thread runs (the program's end: a flash under way is
// never cut short).
void firmware_join();
// Tests: also forgets the fault memory and the status.
void firmware_reset_for_tests();
