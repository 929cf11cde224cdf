// FAT12 in memory: boot sector, FAT chains, the root directory with long names.
#include "platform/sim/fat12.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace {

constexpr uint32_t kEntrySize = 32;
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrDir = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrLongName = kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrVolume;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint32_t kFat12MaxClusters = 4084;  // more makes it FAT16
constexpr uint32_t kEndOfChain = 0xFFF;
constexpr uint32_t kLongNameChars = 13;
constexpr uint32_t kLongNameMax = 255;
// Where the 13 UCS-2 characters of a long-name entry lie.
constexpr uint8_t kLongNameOffsets[kLongNameChars] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

uint16_t le16(std::span<const uint8_t> b, size_t off) { return uint16_t(b[off] | b[off + 1] << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}
void put16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}
void put32(std::span<uint8_t> b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[off + i] = uint8_t(v >> (8 * i));
}

bool power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// ---- the FAT -------------------------------------------------------------------

uint32_t fat_get(std::span<const uint8_t> fat, uint32_t n) {
  const size_t off = n + n / 2;
  if (off + 1 >= fat.size())
    return 0xFF7;  // outside the table: treated as bad
  const uint32_t v = fat[off] | uint32_t(fat[off + 1]) << 8;
  return (n & 1) ? v >> 4 : v & 0xFFF;
}

void fat_set(std::span<uint8_t> fat, uint32_t n, uint32_t value) {
  const size_t off = n + n / 2;
  if (off + 1 >= fat.size())
    return;
  if (n & 1) {
    fat[off] = uint8_t((fat[off] & 0x0F) | (value & 0x0F) << 4);
    fat[off + 1] = uint8_t(value >> 4);
  } else {
    fat[off] = uint8_t(value);
    fat[off + 1] = uint8_t((fat[off + 1] & 0xF0) | ((value >> 8) & 0x0F));
  }
}

bool data_cluster(const Fat12Geometry& g, uint32_t c) { return c >= 2 && c < g.clusters + 2; }

// Follows a chain for a file of size bytes: its clusters, or the reason it
// cannot be read (a loop, a free or bad link, one leaving the data area, an
// end before the size is covered). Bounded by the cluster count.
bool walk_chain(std::span<const uint8_t> fat, const Fat12Geometry& g, uint32_t first, uint64_t size,
                std::vector<uint32_t>& chain, std::string& why) {
  chain.clear();
  const uint64_t need = (size + g.cluster_bytes - 1) / g.cluster_bytes;
  if (need == 0) {
    if (first != 0 && !data_cluster(g, first)) {
      why = "bad first cluster";
      return false;
    }
    return true;
  }
  if (need > g.clusters) {
    why = "larger than the drive";
    return false;
  }
  std::vector<bool> seen(g.clusters + 2, false);
  uint32_t c = first;
  while (chain.size() < need) {
    if (!data_cluster(g, c)) {
      why = c >= 0xFF8 ? "chain ends before the file does" : "chain leaves the data area";
      return false;
    }
    if (seen[c]) {
      why = "chain loops";
      return false;
    }
    seen[c] = true;
    chain.push_back(c);
    c = fat_get(fat, c);
  }
  return true;
}

// ---- names -----------------------------------------------------------------------

uint8_t sfn_checksum(std::span<const uint8_t> sfn) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i)
    sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + sfn[i]);
  return sum;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// The 8.3 name with the case flags of byte 12.
std::string short_name(std::span<const uint8_t> e) {
  auto part = [&](size_t from, size_t len, bool lower) {
    std::string s;
    for (size_t i = from; i < from + len; ++i) {
      uint8_t ch = e[i];
      if (i == 0 && ch == 0x05)
        ch = kDeleted;
      if (lower && ch >= 'A' && ch <= 'Z')
        ch = uint8_t(ch - 'A' + 'a');
      s += char(ch);
    }
    while (!s.empty() && s.back() == ' ')
      s.pop_back();
    return s;
  };
  std::string base = part(0, 8, e[12] & 0x08);
  std::string ext = part(8, 3, e[12] & 0x10);
  return ext.empty() ? base : base + "." + ext;
}

// A name a folder can hold: no separators, no control characters, not "." or "..".
bool usable_name(const std::string& n) {
  if (n.empty() || n == "." || n == ".." || n.size() > kLongNameMax * 3)
    return false;
  for (unsigned char ch : n)
    if (ch < 0x20 || ch == '/' || ch == '\\' || ch == 0x7F)
      return false;
  return true;
}

std::string lower_ascii(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z')
      ch = char(ch - 'A' + 'a');
  return s;
}

// Long-name entries gathered before a short entry.
struct LongName {
  std::vector<uint16_t> chars;  // in order
  int expect = 0;               // the sequence number the next entry must carry (0: none pending)
  uint8_t checksum = 0;
  uint32_t first_slot = 0;
  bool valid = false;

  void reset() {
    chars.clear();
    expect = 0;
    valid = false;
  }
  void take(std::span<const uint8_t> e, uint32_t slot) {
    const int seq = e[0] & 0x1F;
    if (e[0] & 0x40) {
      reset();
      if (seq == 0 || seq * kLongNameChars > kLongNameMax + kLongNameChars)
        return;
      chars.assign(size_t(seq) * kLongNameChars, 0xFFFF);
      expect = seq;
      checksum = e[13];
      first_slot = slot;
    } else if (expect == 0 || seq != expect || e[13] != checksum) {
      reset();
      return;
    }
    for (uint32_t i = 0; i < kLongNameChars; ++i)
      chars[size_t(seq - 1) * kLongNameChars + i] = le16(e, kLongNameOffsets[i]);
    expect = seq - 1;
    valid = expect == 0;
    if (valid)
      expect = -1;  // complete: only a short entry may follow
  }
  // The name when complete and matching the short entry, else "".
  std::string name_for(std::span<const uint8_t> sfn) const {
    if (!valid || sfn_checksum(sfn) != checksum)
      return {};
    std::string out;
    for (uint16_t ch : chars) {
      if (ch == 0)
        break;
      if (ch == 0xFFFF || (ch >= 0xD800 && ch <= 0xDFFF))
        return {};  // padding inside the name, or a surrogate half
      append_utf8(out, ch);
    }
    return out;
  }
};

// UTF-8 to UCS-2; false for what FAT's long names cannot hold.
bool to_ucs2(const std::string& s, std::vector<uint16_t>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    const uint8_t b = uint8_t(s[i]);
    uint32_t cp;
    size_t len;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else {
      return false;
    }
    if (i + len > s.size())
      return false;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t c = uint8_t(s[i + k]);
      if ((c & 0xC0) != 0x80)
        return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if (cp >= 0xD800 && cp <= 0xDFFF)
      return false;
    out.push_back(uint16_t(cp));
    i += len;
  }
  return !out.empty() && out.size() <= kLongNameMax;
}

bool sfn_char(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || std::strchr("!#$%&'()-@^_`{}~", ch) != nullptr;
}

// The 11 bytes of an 8.3 name that holds the name as it is (each part all
// upper or all lower case) and the case flags; false when a long name is needed.
bool exact_short_name(const std::string& name, uint8_t sfn[11], uint8_t& flags) {
  const size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3 || (dot != std::string::npos && ext.empty()) ||
      ext.find('.') != std::string::npos)
    return false;
  flags = 0;
  auto fill = [&](const std::string& part, uint8_t* dst, size_t width, uint8_t lower_flag) {
    bool upper = false, lower = false;
    for (size_t i = 0; i < width; ++i) {
      char ch = i < part.size() ? part[i] : ' ';
      if (ch >= 'a' && ch <= 'z') {
        lower = true;
        ch = char(ch - 'a' + 'A');
      } else if (ch >= 'A' && ch <= 'Z') {
        upper = true;
      }
      if (i < part.size() && !sfn_char(ch))
        return false;
      dst[i] = uint8_t(ch);
    }
    if (upper && lower)
      return false;
    if (lower)
      flags |= lower_flag;
    return true;
  };
  return fill(base, sfn, 8, 0x08) && fill(ext, sfn + 8, 3, 0x10);
}

// A unique "BASIS~N.EXT" alias for a long name.
bool alias_name(const std::string& name, const std::set<std::string>& taken, uint8_t sfn[11]) {
  const size_t dot = name.rfind('.');
  auto clean = [](const std::string& s, size_t width) {
    std::string out;
    for (char ch : s) {
      if (ch >= 'a' && ch <= 'z')
        ch = char(ch - 'a' + 'A');
      if (sfn_char(ch))
        out += ch;
      else if (ch != ' ' && ch != '.')
        out += '_';
      if (out.size() == width)
        break;
    }
    return out;
  };
  std::string base = clean(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot), 8);
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : clean(name.substr(dot + 1), 3);
  if (base.empty())
    base = "FILE";
  for (int n = 1; n < 1000000; ++n) {
    char tail[12];
    const size_t tail_len = size_t(std::snprintf(tail, sizeof tail, "~%d", n));
    const size_t keep = std::min(base.size(), 8 - tail_len);
    std::string key(11, ' ');
    std::memcpy(key.data(), base.data(), keep);
    std::memcpy(key.data() + keep, tail, tail_len);
    std::memcpy(key.data() + 8, ext.data(), ext.size());
    if (!taken.count(key)) {
      std::memcpy(sfn, key.data(), 11);
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- times -------------------------------------------------------------------------

void fat12_time_words(time_t t, uint16_t& date, uint16_t& time) {
  struct tm tm{};
  gmtime_r(&t, &tm);
  if (tm.tm_year < 80) {
    date = uint16_t(0 << 9 | 1 << 5 | 1);
    time = 0;
    return;
  }
  if (tm.tm_year > 207) {
    date = uint16_t(127 << 9 | 12 << 5 | 31);
    time = uint16_t(23 << 11 | 59 << 5 | 29);
    return;
  }
  date = uint16_t((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  time = uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

time_t fat12_time_from_words(uint16_t date, uint16_t time) {
  struct tm tm{};
  tm.tm_year = 80 + (date >> 9);
  tm.tm_mon = std::clamp((date >> 5) & 0x0F, 1, 12) - 1;
  tm.tm_mday = std::clamp(date & 0x1F, 1, 31);
  tm.tm_hour = std::min(time >> 11, 23);
  tm.tm_min = std::min((time >> 5) & 0x3F, 59);
  tm.tm_sec = std::min((time & 0x1F) * 2, 58);
  return timegm(&tm);
}

// ---- reading -------------------------------------------------------------------------

int fat12_geometry(std::span<const uint8_t> part, Fat12Geometry& g, std::string& why) {
  g = Fat12Geometry{};
  if (part.size() < 512) {
    why = "partition shorter than a boot sector";
    return -1;
  }
  g.bytes_per_sector = le16(part, 11);
  g.sectors_per_cluster = part[13];
  g.reserved_sectors = le16(part, 14);
  g.fats = part[16];
  g.root_entries = le16(part, 17);
  g.total_sectors = le16(part, 19) != 0 ? le16(part, 19) : le32(part, 32);
  g.sectors_per_fat = le16(part, 22);
  if (part[510] != 0x55 || part[511] != 0xAA) {
    why = "no boot sector signature";
    return -1;
  }
  if (g.bytes_per_sector < 512 || g.bytes_per_sector > 4096 || !power_of_two(g.bytes_per_sector) ||
      !power_of_two(g.sectors_per_cluster) || g.reserved_sectors == 0 || g.fats == 0 || g.fats > 4 ||
      g.root_entries == 0 || g.sectors_per_fat == 0 || g.total_sectors == 0) {
    why = "boot sector fields out of range";
    return -1;
  }
  const uint64_t bps = g.bytes_per_sector;
  const uint64_t root_sectors = (uint64_t(g.root_entries) * kEntrySize + bps - 1) / bps;
  const uint64_t meta = g.reserved_sectors + uint64_t(g.fats) * g.sectors_per_fat + root_sectors;
  const uint64_t total = std::min<uint64_t>(g.total_sectors, part.size() / bps);
  if (meta >= total) {
    why = "file system regions pass the partition's end";
    return -1;
  }
  g.fat_offset = g.reserved_sectors * bps;
  g.root_offset = g.fat_offset + uint64_t(g.fats) * g.sectors_per_fat * bps;
  g.data_offset = g.root_offset + root_sectors * bps;
  g.cluster_bytes = uint32_t(g.sectors_per_cluster * bps);
  const uint64_t clusters = (total - meta) / g.sectors_per_cluster;
  if (clusters == 0 || clusters > kFat12MaxClusters) {
    why = "not a FAT12 file system";
    return -1;
  }
  // The FAT must hold an entry for every cluster.
  if ((clusters + 2) * 3 / 2 + 1 > uint64_t(g.sectors_per_fat) * bps) {
    why = "FAT too small for the data area";
    return -1;
  }
  g.clusters = uint32_t(clusters);
  return 0;
}

int fat12_read_root(std::span<const uint8_t> part, Fat12Root& root, std::string& why) {
  root = Fat12Root{};
  if (fat12_geometry(part, root.geo, why) != 0)
    return -1;
  const Fat12Geometry& g = root.geo;
  const auto fat = part.subspan(g.fat_offset, size_t(g.sectors_per_fat) * g.bytes_per_sector);
  const auto dir = part.subspan(g.root_offset, size_t(g.root_entries) * kEntrySize);
  std::set<std::string> names;  // lower case, for duplicates
  LongName ln;
  for (uint32_t slot = 0; slot < g.root_entries; ++slot) {
    const auto e = dir.subspan(size_t(slot) * kEntrySize, kEntrySize);
    if (e[0] == 0)
      break;
    if (e[0] == kDeleted) {
      ln.reset();
      continue;
    }
    const uint8_t attr = e[11];
    if ((attr & 0x3F) == kAttrLongName) {
      ln.take(e, slot);
      continue;
    }
    std::string name = ln.name_for(e);
    const uint32_t first_slot = name.empty() ? slot : ln.first_slot;
    ln.reset();
    if (name.empty())
      name = short_name(e);
    if (attr & (kAttrVolume | kAttrDir))
      continue;
    if (!usable_name(name)) {
      root.skipped.push_back(name + ": unusable name");
      continue;
    }
    if (!names.insert(lower_ascii(name)).second) {
      root.skipped.push_back(name + ": name taken by an earlier entry");
      continue;
    }
    const uint32_t size = le32(e, 28);
    Fat12File f;
    std::string reason;
    if (!walk_chain(fat, g, le16(e, 26), size, f.chain, reason)) {
      root.skipped.push_back(name + ": " + reason);
      continue;
    }
    f.data.reserve(size);
    for (size_t i = 0; i < f.chain.size(); ++i) {
      const uint64_t off = g.data_offset + uint64_t(f.chain[i] - 2) * g.cluster_bytes;
      const uint64_t take = std::min<uint64_t>(g.cluster_bytes, size - i * uint64_t(g.cluster_bytes));
      if (off + take > part.size()) {
        reason = "cluster past the partition's end";
        break;
      }
      f.data.insert(f.data.end(), part.begin() + off, part.begin() + off + take);
    }
    if (!reason.empty()) {
      root.skipped.push_back(name + ": " + reason);
      continue;
    }
    f.name = name;
    f.mtime = fat12_time_from_words(le16(e, 24), le16(e, 22));
    f.first_slot = first_slot;
    f.slots = slot - first_slot + 1;
    root.files.push_back(std::move(f));
  }
  return 0;
}

uint64_t fat12_cluster_bytes_for(const Fat12Geometry& g, uint64_t size) {
  if (g.cluster_bytes == 0)
    return size;
  return (size + g.cluster_bytes - 1) / g.cluster_bytes * g.cluster_bytes;
}

uint32_t fat12_free_clusters(std::span<const uint8_t> part, const Fat12Geometry& g) {
  const auto fat = part.subspan(g.fat_offset, size_t(g.sectors_per_fat) * g.bytes_per_sector);
  uint32_t n = 0;
  for (uint32_t c = 2; c < g.clusters + 2; ++c)
    n += fat_get(fat, c) == 0 ? 1 : 0;
  return n;
}

// ---- writing ---------------------------------------------------------------------------

namespace {

struct Placed {
  std::vector<uint8_t> entries;  // long-name entries then the short one
};

// Builds the directory entries of a file.
bool make_entries(const Fat12NewFile& f, uint32_t first_cluster, std::set<std::string>& taken, Placed& out,
                  std::string& why) {
  uint8_t sfn[11];
  uint8_t flags = 0;
  std::vector<uint16_t> ucs;
  const bool exact = exact_short_name(f.name, sfn, flags);
  if (exact && taken.count(std::string(reinterpret_cast<char*>(sfn), 11))) {
    why = f.name + ": name taken";
    return false;
  }
  if (!exact) {
    if (!to_ucs2(f.name, ucs) || !alias_name(f.name, taken, sfn)) {
      why = f.name + ": name FAT cannot hold";
      return false;
    }
    flags = 0;
  }
  taken.insert(std::string(reinterpret_cast<char*>(sfn), 11));
  const uint8_t sum = sfn_checksum(std::span<const uint8_t>(sfn, 11));
  const size_t parts = (ucs.size() + kLongNameChars - 1) / kLongNameChars;
  out.entries.assign((parts + 1) * kEntrySize, 0);
  std::span<uint8_t> all(out.entries);
  for (size_t p = 0; p < parts; ++p) {
    const size_t seq = parts - p;  // stored last part first
    auto e = all.subspan(p * kEntrySize, kEntrySize);
    e[0] = uint8_t(seq | (p == 0 ? 0x40 : 0));
    e[11] = kAttrLongName;
    e[13] = sum;
    for (uint32_t i = 0; i < kLongNameChars; ++i) {
      const size_t k = (seq - 1) * kLongNameChars + i;
      const uint16_t ch = k < ucs.size() ? ucs[k] : k == ucs.size() ? 0 : 0xFFFF;
      put16(e, kLongNameOffsets[i], ch);
    }
  }
  auto e = all.subspan(parts * kEntrySize, kEntrySize);
  std::memcpy(e.data(), sfn, 11);
  if (e[0] == kDeleted)
    e[0] = 0x05;
  e[11] = kAttrArchive;
  e[12] = flags;
  uint16_t date, time;
  fat12_time_words(f.mtime, date, time);
  put16(e, 14, time);
  put16(e, 16, date);
  put16(e, 18, date);
  put16(e, 22, time);
  put16(e, 24, date);
  put16(e, 26, uint16_t(first_cluster));
  put32(e, 28, uint32_t(f.data.size()));
  return true;
}

// Free runs of directory slots: the first n free slots in a row (deleted, or
// at or after the first never-used one, which ends the directory), or -1.
int64_t find_slots(std::span<const uint8_t> dir, uint32_t entries, uint32_t n) {
  uint32_t run = 0;
  bool ended = false;
  for (uint32_t s = 0; s < entries; ++s) {
    const uint8_t b = dir[size_t(s) * kEntrySize];
    ended |= b == 0;
    if (ended || b == kDeleted) {
      if (++run == n)
        return int64_t(s) - n + 1;
    } else {
      run = 0;
    }
  }
  return -1;
}

}  // namespace

int fat12_replace_root_files(std::span<uint8_t> part, const Fat12Root& root, const std::vector<Fat12NewFile>& files,
                             std::string& why) {
  Fat12Geometry g;
  if (fat12_geometry(part, g, why) != 0)
    return -1;
  if (g.root_offset != root.geo.root_offset || g.clusters != root.geo.clusters ||
      g.cluster_bytes != root.geo.cluster_bytes) {
    why = "the file system changed under the mount";
    return -1;
  }
  // Work on copies: the partition changes only once everything fits.
  const size_t fat_bytes = size_t(g.sectors_per_fat) * g.bytes_per_sector;
  std::vector<uint8_t> fat(part.begin() + g.fat_offset, part.begin() + g.fat_offset + fat_bytes);
  std::vector<uint8_t> dir(part.begin() + g.root_offset, part.begin() + g.root_offset + size_t(g.root_entries) * kEntrySize);

  // Free what the mount served, where the entry still holds it.
  for (const Fat12File& f : root.files) {
    if (f.first_slot + f.slots > g.root_entries)
      continue;
    const size_t sfn = size_t(f.first_slot + f.slots - 1) * kEntrySize;
    if (dir[sfn] == 0 || dir[sfn] == kDeleted || (!f.chain.empty() && le16(dir, sfn + 26) != f.chain[0]))
      continue;
    for (uint32_t s = 0; s < f.slots; ++s)
      dir[size_t(f.first_slot + s) * kEntrySize] = kDeleted;
    for (uint32_t c : f.chain)
      fat_set(fat, c, 0);
  }
  // Names still in the directory (their 8.3 forms), so aliases stay unique.
  // Whatever lies after the end of the directory is not in use: cleared, so
  // entries placed there are followed by the end again.
  std::set<std::string> taken;
  for (uint32_t s = 0; s < g.root_entries; ++s) {
    const size_t off = size_t(s) * kEntrySize;
    if (dir[off] == 0) {
      std::fill(dir.begin() + std::ptrdiff_t(off), dir.end(), uint8_t(0));
      break;
    }
    if (dir[off] != kDeleted && (dir[off + 11] & 0x3F) != kAttrLongName)
      taken.insert(std::string(reinterpret_cast<const char*>(&dir[off]), 11));
  }
  // Place each file: clusters first fit, then its entries.
  uint32_t next_free = 2;
  std::vector<std::pair<const Fat12NewFile*, std::vector<uint32_t>>> data_plan;
  for (const Fat12NewFile& f : files) {
    const uint64_t need = (f.data.size() + g.cluster_bytes - 1) / g.cluster_bytes;
    std::vector<uint32_t> chain;
    while (chain.size() < need) {
      while (next_free < g.clusters + 2 && fat_get(fat, next_free) != 0)
        ++next_free;
      if (next_free >= g.clusters + 2) {
        why = f.name + ": no space left on the drive";
        return -1;
      }
      chain.push_back(next_free);
      fat_set(fat, next_free, kEndOfChain);  // taken; linked below
    }
    for (size_t i = 0; i + 1 < chain.size(); ++i)
      fat_set(fat, chain[i], chain[i + 1]);
    Placed p;
    if (!make_entries(f, chain.empty() ? 0 : chain[0], taken, p, why))
      return -1;
    const uint32_t n = uint32_t(p.entries.size() / kEntrySize);
    const int64_t at = find_slots(dir, g.root_entries, n);
    if (at < 0) {
      why = f.name + ": root directory full";
      return -1;
    }
    std::memcpy(dir.data() + size_t(at) * kEntrySize, p.entries.data(), p.entries.size());
    data_plan.emplace_back(&f, std::move(chain));
  }
  // Everything fits: write data, every FAT copy and the directory.
  for (const auto& [f, chain] : data_plan) {
    for (size_t i = 0; i < chain.size(); ++i) {
      const uint64_t off = g.data_offset + uint64_t(chain[i] - 2) * g.cluster_bytes;
      const size_t from = i * g.cluster_bytes;
      const size_t take = std::min<size_t>(g.cluster_bytes, f->data.size() - from);
      // fat12_geometry keeps every data cluster inside the partition.
      std::memcpy(part.data() + off, f->data.data() + from, take);
      std::memset(part.data() + off + take, 0, g.cluster_bytes - take);
    }
  }
  for (uint32_t k = 0; k < g.fats; ++k)
    std::memcpy(part.data() + g.fat_offset + size_t(k) * fat_bytes, fat.data(), fat_bytes);
  std::memcpy(part.data() + g.root_offset, dir.data(), dir.size());
  return 0;
}
