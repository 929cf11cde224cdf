// The branding archive: a ZIP file of web content kept in the flash block at
// 0xFE0000 (a 32-bit little-endian length, then the archive) and unpacked
// into "/usr/html" by the board's "unzip".
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t kBrandingFlashOffset = 0xFE0000;
constexpr uint32_t kBrandingBlockSize = 0x20000;
// The largest archive a file may give: the block less the length word.
constexpr uint32_t kBrandingMaxArchive = 0x1FFFB;
// The largest stored length that lies inside the block.
constexpr uint32_t kBrandingMaxStored = kBrandingBlockSize - 4;

// Installs the file at path: 0 stored and unpacked; 1 the file was empty and
// the archive removed; 2 larger than 0x1FFFB bytes (nothing changed); 3 any
// other failure.
int customzip_save_file(const char* path);
// Stores a block (length word + archive, size bytes in all) and unpacks it:
// the result of customzip_load, or -1 for a bad size or a failed erase or write.
int customzip_save(const uint8_t* block, size_t size);
// Erases the flash block and removes the listing and "/usr/html/config.txt". 0 or -1.
int customzip_erase();
// Unpacks the stored archive into "/usr/html" with its listing
// "/usr/html/customzip.txt": 0 (also when none is stored), or non-zero when
// the length is invalid or the listing or the unpacking failed.
int customzip_load();

// Size in bytes of the stored archive (0 when none or invalid).
int branding_archive_size();
