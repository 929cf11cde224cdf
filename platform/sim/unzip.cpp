// The board's "unzip": the archive is read whole (bounded), its central
// directory walked with every offset checked against the data, and members
// inflated into memory with their sizes and CRCs checked before a single file
// is written.
#include "platform/sim/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "platform/byte_order.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"

namespace {

// Little-endian signatures of the end-of-central-directory record, the central directory entry and
// the local header, then the fixed sizes of those three records.
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralSize = 46;
constexpr size_t kLocalSize = 30;
// Header id of the extended time stamp extra field.
constexpr uint16_t kExtTime = 0x5455;

// unzip's exit statuses.
constexpr int kUnzipWarning = 1;
constexpr int kUnzipError = 2;
constexpr int kUnzipBadFormat = 3;
constexpr int kUnzipNoArchive = 9;
constexpr int kUnzipUsage = 10;
constexpr int kUnzipDiskFull = 50;

// True when len bytes from off lie within data; written as a subtraction, so off+len cannot
// overflow.
bool fits(std::span<const uint8_t> data, uint64_t off, uint64_t len) {
  return off <= data.size() && len <= data.size() - off;
}

// The end record: the last signature whose comment ends the data exactly.
bool find_end(std::span<const uint8_t> data, size_t& at) {
  if (data.size() < kEndSize)
    return false;
  // The record's comment holds at most 0xFFFF bytes, so the signature lies within the last
  // 22+0xFFFF bytes, searched backward from the last possible start. A 100-byte archive with no
  // comment matches at 78, since 78 + 22 + 0 = 100.
  const size_t lowest = data.size() > kEndSize + 0xFFFF ? data.size() - kEndSize - 0xFFFF : 0;
  for (size_t i = data.size() - kEndSize + 1; i-- > lowest;) {
    // A signature whose stated comment length does not reach exactly to the end is skipped.
    if (le32_get(data.subspan(i, 4)) == kEndSig && i + kEndSize + le16_get(data.subspan(i + 20, 2)) == data.size()) {
      at = i;
      return true;
    }
  }
  return false;
}

// The modification time of an extended time stamp field among the extra fields, or -1.
int64_t extended_mtime(std::span<const uint8_t> extra) {
  size_t i = 0;
  while (i + 4 <= extra.size()) {
    const uint16_t id = le16_get(extra.subspan(i, 2));
    const uint16_t len = le16_get(extra.subspan(i + 2, 2));
    // A field that runs past the extra data ends the search with no time.
    if (i + 4 + len > extra.size())
      return -1;
    // Flag bit 0 says a modification time follows: a signed 32-bit count of seconds, read right
    // after the one-byte flags.
    if (id == kExtTime && len >= 5 && (extra[i + 4] & 1))
      return static_cast<int32_t>(le32_get(extra.subspan(i + 5, 4)));
    i += 4 + len;
  }
  return -1;
}

const char* read_member(std::span<const uint8_t> cd, size_t& i, ZipMember& m) {
  // Each entry is a fixed 46-byte part, followed by the name, the extra field and the comment,
  // whose lengths it states.
  if (!fits(cd, i, kCentralSize) || le32_get(cd.subspan(i, 4)) != kCentralSig)
    return "bad central directory entry";
  auto e = cd.subspan(i);
  m.made_by = le16_get(e.subspan(4, 2));
  m.flags = le16_get(e.subspan(8, 2));
  m.method = le16_get(e.subspan(10, 2));
  m.dos_time = le16_get(e.subspan(12, 2));
  m.dos_date = le16_get(e.subspan(14, 2));
  m.crc = le32_get(e.subspan(16, 4));
  m.csize = le32_get(e.subspan(20, 4));
  m.usize = le32_get(e.subspan(24, 4));
  const size_t name_len = le16_get(e.subspan(28, 2));
  const size_t extra_len = le16_get(e.subspan(30, 2));
  const size_t comment_len = le16_get(e.subspan(32, 2));
  m.external_attr = le32_get(e.subspan(38, 4));
  m.local_offset = le32_get(e.subspan(42, 4));
  // Checked before the name or the extra field is read; i moves past the entry only on success.
  if (!fits(cd, i, kCentralSize + name_len + extra_len + comment_len))
    return "central directory entry runs past its end";
  m.name.assign(reinterpret_cast<const char*>(e.data() + kCentralSize), name_len);
  m.unix_mtime = extended_mtime(e.subspan(kCentralSize + name_len, extra_len));
  // All-ones sizes or offset mean that the real values live in zip64 extra fields.
  if (m.csize == 0xFFFFFFFFu || m.usize == 0xFFFFFFFFu || m.local_offset == 0xFFFFFFFFu)
    return "zip64 archives are not supported";
  i += kCentralSize + name_len + extra_len + comment_len;
  return nullptr;
}

// The member's data in the archive, behind its local header.
const char* member_data(std::span<const uint8_t> data, const ZipMember& m, std::span<const uint8_t>& out) {
  if (!fits(data, m.local_offset, kLocalSize) || le32_get(data.subspan(m.local_offset, 4)) != kLocalSig)
    return "bad local header";
  // The name and extra lengths come from the local header, which may differ from the central
  // entry's, so the data offset is found there; the data length is the central csize.
  const uint64_t at = uint64_t(m.local_offset) + kLocalSize + le16_get(data.subspan(m.local_offset + 26, 2)) +
                      le16_get(data.subspan(m.local_offset + 28, 2));
  if (!fits(data, at, m.csize))
    return "member data runs past the archive";
  out = data.subspan(static_cast<size_t>(at), m.csize);
  return nullptr;
}

const char* inflate_raw(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  z_stream z{};
  // Negative window bits select raw deflate with no zlib header, as zip members store it.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK)
    return "inflate failed";
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  // Output goes straight into out, which the caller has sized to the stated uncompressed size.
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  // Success needs both the stream's end and an exactly filled buffer: data that ends early leaves
  // room, and data that would run longer never reaches Z_STREAM_END.
  const bool whole = rc == Z_STREAM_END && z.avail_out == 0;
  inflateEnd(&z);
  return whole ? nullptr : "bad compressed data or size";
}

struct tm member_time(const ZipMember& m) {
  struct tm t{};
  // The extended time stamp is preferred and shown in local time; otherwise the DOS fields are
  // unpacked, with seconds left out.
  if (m.unix_mtime >= 0) {
    const time_t s = static_cast<time_t>(m.unix_mtime);
    localtime_r(&s, &t);
    return t;
  }
  // DOS date: years from 1980 in bits 9-15, month 1-12 in bits 5-8, day in bits 0-4; DOS time:
  // hour in bits 11-15, minute in bits 5-10.
  t.tm_year = 80 + (m.dos_date >> 9);
  t.tm_mon = ((m.dos_date >> 5) & 15) - 1;
  t.tm_mday = m.dos_date & 31;
  t.tm_hour = m.dos_time >> 11;
  t.tm_min = (m.dos_time >> 5) & 63;
  return t;
}

// ---- unpacking ----------------------------------------------------------------------

// Splits a member name into its components; false for an unusable name.
bool name_parts(const std::string& name, std::vector<std::string>& parts) {
  parts.clear();
  std::string n = name;
  // One trailing slash marks a folder and is dropped, so "a/b/" yields "a" and "b".
  if (!n.empty() && n.back() == '/')
    n.pop_back();
  if (n.empty() || n.front() == '/')
    return false;
  size_t i = 0;
  // The loop runs once more than there are slashes. An empty part, as from "a//b" or "a//", and
  // any "." or ".." refuse the name.
  while (i <= n.size()) {
    size_t j = n.find('/', i);
    if (j == std::string::npos)
      j = n.size();
    std::string part = n.substr(i, j - i);
    if (part.empty() || part == "." || part == "..")
      return false;
    parts.push_back(part);
    i = j + 1;
  }
  return true;
}

// What the file system below dir says to writing the member: nullptr when it may.
const char* path_refusal(const std::string& dir, const std::vector<std::string>& parts, bool is_dir) {
  std::string path = dir;
  for (size_t k = 0; k < parts.size(); ++k) {
    path += "/" + parts[k];
    struct stat st{};
    if (pf_lstat(path.c_str(), &st) != 0)
      return nullptr;  // missing: what follows is made fresh
    // A link anywhere on the path is refused, so no write can be led through it.
    if (S_ISLNK(st.st_mode))
      return "a link is in the way";
    const bool last = k + 1 == parts.size();
    if (!last && !S_ISDIR(st.st_mode))
      return "a file is in the way of a folder";
    if (last && is_dir != S_ISDIR(st.st_mode))
      return is_dir ? "a file is in the way of a folder" : "a folder is in the way of a file";
    // An existing file is overwritten only when it is a regular file.
    if (last && !is_dir && !S_ISREG(st.st_mode))
      return "not a plain file";
  }
  return nullptr;
}

// One step of the unpacking: the full path to create, whether it is a folder, whether it was
// stored (for the message), and the file's decoded bytes.
struct Planned {
  std::string path;  // logical, below the target folder
  bool dir = false;
  bool stored = false;
  std::vector<uint8_t> bytes;
};

// Every check, before anything is written: nullptr, or the refusal (name in `who`).
const char* plan_unpack(std::span<const uint8_t> data, const ZipArchive& a, const std::string& dir,
                        std::vector<Planned>& plan, std::string& who) {
  // The member and total size limits bound memory, since every file is decoded before anything is
  // written.
  if (a.members.size() > kZipMaxMembers)
    return "too many members";
  uint64_t total = 0;
  std::set<std::string> files, dirs;
  std::vector<std::string> parts;
  for (const auto& m : a.members) {
    who = m.name;
    // This check has already validated the name, so name_parts below cannot fail.
    if (const char* why = zip_member_refusal(m))
      return why;
    total += m.usize;
    if (total > kZipMaxTotal)
      return "members too large in all";
    name_parts(m.name, parts);
    std::string rel;
    for (size_t k = 0; k < parts.size(); ++k) {
      rel += (k ? "/" : "") + parts[k];
      const bool last = k + 1 == parts.size();
      if (last && !m.is_dir()) {
        // Within one archive a file name may appear only once and never also as a folder, while
        // folders may repeat; the sets hold names relative to the target folder.
        if (dirs.count(rel) || !files.insert(rel).second)
          return "member named twice";
      } else {
        if (files.count(rel))
          return "a member is in the way of a folder";
        dirs.insert(rel);
      }
    }
    if (const char* why = path_refusal(dir, parts, m.is_dir()))
      return why;
    Planned p;
    p.path = dir + "/" + rel;
    p.dir = m.is_dir();
    p.stored = m.method == 0;
    // File bytes are decoded and CRC-checked now, so a bad member stops the whole unpacking before
    // any file exists.
    if (!p.dir)
      if (const char* why = zip_extract(data, m, p.bytes))
        return why;
    plan.push_back(std::move(p));
  }
  return nullptr;
}

int write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pf_write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    // Interrupted writes are retried; a write of zero bytes counts as a failure instead of
    // looping.
    if (n <= 0)
      return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Makes the folders above a path (the plan's own folders may come later in the archive).
int make_parents(const std::string& dir, const std::string& path) {
  // The search starts past dir and its slash, so only folders below dir are made: for dir "/x" and
  // path "/x/a/b/c" it makes "/x/a" and "/x/a/b". Folders that already exist are accepted.
  for (size_t i = dir.size() + 1; (i = path.find('/', i)) != std::string::npos; ++i) {
    const std::string p = path.substr(0, i);
    if (pf_mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
      return -1;
  }
  return 0;
}

int carry_out(const std::string& dir, const std::vector<Planned>& plan, std::string& out) {
  for (const auto& p : plan) {
    if (make_parents(dir, p.path) != 0) {
      out += "checkdir:  cannot create extraction directory: " + p.path + "\n";
      return kUnzipError;
    }
    if (p.dir) {
      if (pf_mkdir(p.path.c_str(), 0755) != 0 && errno != EEXIST) {
        out += "checkdir:  cannot create extraction directory: " + p.path + "\n";
        return kUnzipError;
      }
      out += "   creating: " + p.path + "/\n";
      continue;
    }
    // O_TRUNC replaces an existing file's content; O_NOFOLLOW refuses a link at the last
    // component.
    int fd = pf_open(p.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
      out += "error:  cannot create " + p.path + "\n        " + std::strerror(errno) + "\n";
      return kUnzipError;
    }
    const int rc = write_all(fd, p.bytes);
    // errno is saved before close, which may change it.
    const int saved = errno;
    pf_close(fd);
    if (rc != 0) {
      out += p.path + ":  write error (" + std::strerror(saved) + ")\n";
      // A full disk gets unzip's own status 50.
      return saved == ENOSPC ? kUnzipDiskFull : kUnzipError;
    }
    out += (p.stored ? " extracting: " : "  inflating: ") + p.path + "\n";
  }
  return 0;
}

int load_archive(const std::string& path, std::string& bytes, ZipArchive& a, std::string& out) {
  // The caller owns bytes, and the spans that planning takes into it stay valid only while bytes
  // lives.
  if (pf_read_file(path.c_str(), bytes, kZipMaxArchive) != 0) {
    out += "unzip:  cannot find or open " + path + "\n";
    return kUnzipNoArchive;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (const char* why = zip_read_directory({p, bytes.size()}, a)) {
    out += "Archive:  " + path + "\nerror [" + path + "]:  " + why + "\n";
    return kUnzipBadFormat;
  }
  return 0;
}

int unzip_list(const std::string& archive, std::string& out) {
  std::string bytes;
  ZipArchive a;
  if (int rc = load_archive(archive, bytes, a, out))
    return rc;
  if (a.members.empty()) {
    out += "Archive:  " + archive + "\n";
    return kUnzipWarning;  // "zipfile is empty"
  }
  out += zip_listing(archive, a);
  return 0;
}

int unzip_extract(const std::string& archive, const std::string& dir, std::string& out) {
  std::string bytes;
  ZipArchive a;
  if (int rc = load_archive(archive, bytes, a, out))
    return rc;
  out += "Archive:  " + archive + "\n";
  if (a.members.empty())
    return kUnzipWarning;
  std::vector<Planned> plan;
  std::string who;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // Planning either accepts every member or refuses with the failing member's name in who; nothing
  // has been created yet.
  if (const char* why = plan_unpack({p, bytes.size()}, a, dir, plan, who)) {
    out += "error:  " + who + ": " + why + " (nothing unpacked)\n";
    return kUnzipError;
  }
  struct stat st{};
  // The target folder is created only now, after the plan has passed, and only its last level.
  if (pf_stat(dir.c_str(), &st) != 0 && pf_mkdir(dir.c_str(), 0755) != 0) {
    out += "checkdir:  cannot create extraction directory: " + dir + "\n";
    return kUnzipError;
  }
  // Writing stops at the first failing member, and the members before it stay written.
  return carry_out(dir, plan, out);
}

}  // namespace

const char* zip_read_directory(std::span<const uint8_t> data, ZipArchive& out) {
  // out is reset first, so a refusal leaves no members from an earlier read.
  out = ZipArchive{};
  size_t end = 0;
  if (!find_end(data, end))
    return "end-of-central-directory signature not found";
  auto e = data.subspan(end);
  const uint16_t disk = le16_get(e.subspan(4, 2));
  const uint16_t cd_disk = le16_get(e.subspan(6, 2));
  const uint16_t here = le16_get(e.subspan(8, 2));
  const uint16_t count = le16_get(e.subspan(10, 2));
  const uint32_t cd_size = le32_get(e.subspan(12, 4));
  const uint32_t cd_off = le32_get(e.subspan(16, 4));
  // Split archives are refused: both disk numbers must be 0, and this disk's count must equal the
  // total.
  if (disk != 0 || cd_disk != 0 || here != count)
    return "multi-part archives are not supported";
  // The central directory must lie wholly before the end record.
  if (!fits(data.first(end), cd_off, cd_size))
    return "central directory outside the archive";
  // Checked before any entry is read, so a large count cannot grow the member list.
  if (count > kZipMaxMembers)
    return "too many members";
  out.comment.assign(reinterpret_cast<const char*>(e.data() + kEndSize), le16_get(e.subspan(20, 2)));
  // Entries follow one another in the directory, and each read moves i to the next.
  auto cd = data.subspan(cd_off, cd_size);
  size_t i = 0;
  for (uint16_t k = 0; k < count; ++k) {
    ZipMember m;
    if (const char* why = read_member(cd, i, m))
      return why;
    out.members.push_back(std::move(m));
  }
  return nullptr;
}

const char* zip_member_refusal(const ZipMember& m) {
  std::vector<std::string> parts;
  if (!name_parts(m.name, parts))
    return "not a relative name inside the folder";
  // Control characters, DEL and backslashes are refused.
  for (unsigned char c : m.name)
    if (c < 0x20 || c == 0x7F || c == '\\')
      return "bad character in the name";
  // Type 0 (no Unix mode) is accepted; otherwise only a regular file (0100000) or a directory
  // (0040000), and that kind must agree with is_dir.
  const uint32_t type = m.unix_type();
  if (type != 0 && type != 0100000u && type != 0040000u)
    return "not a plain file or folder";
  if (m.is_dir() ? (type != 0 && type != 0040000u) : type == 0040000u)
    return "not a plain file or folder";
  // General-purpose flag bit 0 marks encryption; only methods 0 (stored) and 8 (deflate) are read.
  if (m.flags & 1)
    return "encrypted";
  if (m.method != 0 && m.method != 8)
    return "unsupported compression method";
  return nullptr;
}

const char* zip_extract(std::span<const uint8_t> data, const ZipMember& m, std::vector<uint8_t>& out) {
  std::span<const uint8_t> in;
  if (const char* why = member_data(data, m, in))
    return why;
  // Checked before the buffer of usize bytes is allocated.
  if (m.usize > kZipMaxTotal)
    return "member too large";
  // A stored member's data is copied as it is, so both sizes must match.
  if (m.method == 0 && m.csize != m.usize)
    return "stored sizes differ";
  out.assign(m.usize, 0);
  if (m.method == 0) {
    std::copy(in.begin(), in.end(), out.begin());
  } else if (m.method == 8) {
    if (const char* why = inflate_raw(in, out))
      return why;
  } else {
    return "unsupported compression method";
  }
  // The CRC-32 of the decoded bytes must equal the one that the central directory states.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), out.data(), static_cast<uInt>(out.size()));
  return static_cast<uint32_t>(crc) == m.crc ? nullptr : "bad CRC";
}

std::string zip_listing(const std::string& archive_name, const ZipArchive& a) {
  std::string out = "Archive:  " + archive_name + "\n";
  if (!a.comment.empty())
    out += a.comment + "\n";
  out += "  Length      Date    Time    Name\n---------  ---------- -----   ----\n";
  uint64_t total = 0;
  char line[96];
  for (const auto& m : a.members) {
    const struct tm t = member_time(m);
    // One line per member: size, date, time to the minute and name; the buffer bounds the
    // formatted part at 95 characters.
    std::snprintf(line, sizeof line, "%9lu  %04d-%02d-%02d %02d:%02d   ", static_cast<unsigned long>(m.usize),
                  t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
    out += line + m.name + "\n";
    total += m.usize;
  }
  // The totals line says "file" for exactly one member and "files" otherwise.
  std::snprintf(line, sizeof line, "---------                     -------\n%9lu                     %lu file%s\n",
                static_cast<unsigned long>(total), static_cast<unsigned long>(a.members.size()),
                a.members.size() == 1 ? "" : "s");
  return out + line;
}

int sim_unzip_command(const std::vector<std::string>& argv, std::string& out) {
  // Only "unzip -l ARCHIVE" and "unzip -o ARCHIVE -d DIR" with a non-empty DIR are accepted;
  // anything else prints the usage with status 10.
  if (argv.size() == 3 && argv[1] == "-l")
    return unzip_list(argv[2], out);
  if (argv.size() == 5 && argv[1] == "-o" && argv[3] == "-d" && !argv[4].empty())
    return unzip_extract(argv[2], argv[4], out);
  out += "usage: unzip -l ARCHIVE | unzip -o ARCHIVE -d DIR\n";
  return kUnzipUsage;
}

void sim_unzip_install() {
  // Makes the command available to the board's shell under the name "unzip".
  shell_register("unzip", sim_unzip_command);
  shell_allow_output_file("unzip");
}
