// The board's "unzip", in-process: a ZIP reader over zlib's raw inflate.
// "unzip -l ARCHIVE [> FILE]" lists in unzip's own layout; "unzip -o ARCHIVE
// -d DIR" unpacks with overwrite, but only after every member has been
// checked (plain files and folders, relative names without "..", no write
// through an existing link, bounded count and size, CRCs right): a refused
// archive writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Limits of what the board unpacks.
constexpr size_t kZipMaxArchive = 16u << 20;   // bytes of the archive file
constexpr size_t kZipMaxMembers = 512;
constexpr uint64_t kZipMaxTotal = 16u << 20;   // uncompressed bytes of all members

struct ZipMember {
  std::string name;
  uint16_t flags = 0;
  uint16_t method = 0;      // 0 stored, 8 deflated
  uint16_t dos_time = 0, dos_date = 0;
  int64_t unix_mtime = -1;  // from an extended time stamp field, -1 when none
  uint32_t crc = 0;
  uint32_t csize = 0, usize = 0;
  uint32_t local_offset = 0;
  uint16_t made_by = 0;
  uint32_t external_attr = 0;
  bool is_dir() const { return !name.empty() && name.back() == '/'; }
  // The Unix file type bits, when the archive was made on Unix (else 0).
  uint32_t unix_type() const { return (made_by >> 8) == 3 ? (external_attr >> 16) & 0170000u : 0; }
};

struct ZipArchive {
  std::vector<ZipMember> members;
  std::string comment;
};

// Reads the central directory (bounds-checked): nullptr, or what is wrong.
const char* zip_read_directory(std::span<const uint8_t> data, ZipArchive& out);
// A member's bytes, inflated or stored, with its size and CRC checked: nullptr, or what is wrong.
const char* zip_extract(std::span<const uint8_t> data, const ZipMember& m, std::vector<uint8_t>& out);
// Whether the member may be unpacked at all (type, name): nullptr, or why not.
const char* zip_member_refusal(const ZipMember& m);
// "unzip -l" of the archive, as unzip prints it (times as local time).
std::string zip_listing(const std::string& archive_name, const ZipArchive& a);

// The shell handler: unzip -l ARCHIVE | unzip -o ARCHIVE -d DIR.
int sim_unzip_command(const std::vector<std::string>& argv, std::string& out);
// Registers "unzip" with the shell router (and its "> FILE" ending).
void sim_unzip_install();
