// Raw access to the board's flash partition "/dev/mtd0" (128 KiB erase
// blocks). One process-wide descriptor; every access is positional and runs
// under the flash lock, so the settings store, the firmware writer and the
// branding archive never share a file offset.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kMtdEraseBlock = 0x20000;
constexpr uint32_t kBootloaderWordOffset = 256;

// Opens the partition read-write and reads the boot-loader version word.
// 0, or a negative value (the failure is logged).
int mtd_open();
void mtd_close();
bool mtd_is_open();
// Bytes read or written, or a negative value.
int mtd_read(void* buf, uint32_t offset, size_t size);
int mtd_write(const void* buf, uint32_t offset, size_t len);
// Erases whole 128 KiB blocks: the range is widened to block boundaries and
// erased with one request. 0 or a negative value.
int mtd_erase_block(uint32_t offset, uint32_t len);

// The boot-loader version word as read by mtd_open: major in bits 16 and up,
// minor in bits 8 to 15, patch in bits 0 to 7 (0 before mtd_open).
uint32_t bootloader_version();

// Words stored in flash (board identity, boot-loader word, settings headers)
// are little-endian: le32_get and le32_put of platform/byte_order.h.
