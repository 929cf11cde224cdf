// FAT12 in memory: boot sector, FAT chains, the root directory with long names.
#include "platform/sim/fat12.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "platform/byte_order.h"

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
      chars[size_t(seq - 1) * kLongNameChars + i] = le16_get(e.subspan(kLongNameOffsets[i]));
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

// A short entry of a directory as a reader meets it: its slot, the slot its
// long-name entries start at, and the name shown (the long name when one is
// valid, else the 8.3 name).
struct ShortEntry {
  uint32_t slot = 0;
  uint32_t first_slot = 0;
  std::string name;
};

// Calls f(entry, ShortEntry) for every short entry in use, in directory
// order, up to the directory's end.
template <typename F>
void for_each_short_entry(std::span<const uint8_t> dir, uint32_t entries, F f) {
  LongName ln;
  for (uint32_t slot = 0; slot < entries; ++slot) {
    const auto e = dir.subspan(size_t(slot) * kEntrySize, kEntrySize);
    if (e[0] == 0)
      break;
    if (e[0] == kDeleted) {
      ln.reset();
      continue;
    }
    if ((e[11] & 0x3F) == kAttrLongName) {
      ln.take(e, slot);
      continue;
    }
    ShortEntry s;
    s.slot = slot;
    s.name = ln.name_for(e);
    s.first_slot = s.name.empty() ? slot : ln.first_slot;
    ln.reset();
    if (s.name.empty())
      s.name = short_name(e);
    f(e, s);
  }
}

// Whether a reader takes the entry for a file (folders and the volume label are not).
bool serves_as_file(std::span<const uint8_t> e) { return (e[11] & (kAttrVolume | kAttrDir)) == 0; }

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
  g.bytes_per_sector = le16_get(part.subspan(11));
  g.sectors_per_cluster = part[13];
  g.reserved_sectors = le16_get(part.subspan(14));
  g.fats = part[16];
  g.root_entries = le16_get(part.subspan(17));
  g.total_sectors = le16_get(part.subspan(19)) != 0 ? le16_get(part.subspan(19)) : le32_get(part.subspan(32));
  g.sectors_per_fat = le16_get(part.subspan(22));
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
  for_each_short_entry(dir, g.root_entries, [&](std::span<const uint8_t> e, const ShortEntry& s) {
    if (!serves_as_file(e))
      return;
    const std::string& name = s.name;
    if (!usable_name(name)) {
      root.skipped.push_back(name + ": unusable name");
      return;
    }
    if (!names.insert(lower_ascii(name)).second) {
      root.skipped.push_back(name + ": name taken by an earlier entry");
      return;
    }
    const uint32_t size = le32_get(e.subspan(28));
    Fat12File f;
    std::string reason;
    if (!walk_chain(fat, g, le16_get(e.subspan(26)), size, f.chain, reason)) {
      root.skipped.push_back(name + ": " + reason);
      return;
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
      return;
    }
    f.name = name;
    f.mtime = fat12_time_from_words(le16_get(e.subspan(24)), le16_get(e.subspan(22)));
    f.first_slot = s.first_slot;
    f.slots = s.slot - s.first_slot + 1;
    root.files.push_back(std::move(f));
  });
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
      le16_put(e.subspan(kLongNameOffsets[i]), ch);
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
  le16_put(e.subspan(14), time);
  le16_put(e.subspan(16), date);
  le16_put(e.subspan(18), date);
  le16_put(e.subspan(22), time);
  le16_put(e.subspan(24), date);
  le16_put(e.subspan(26), uint16_t(first_cluster));
  le32_put(e.subspan(28), uint32_t(f.data.size()));
  return true;
}

// Whether a slot holds a long-name entry in use.
bool long_name_slot(std::span<const uint8_t> dir, uint32_t s) {
  const uint8_t* e = &dir[size_t(s) * kEntrySize];
  return e[0] != 0 && e[0] != kDeleted && (e[11] & 0x3F) == kAttrLongName;
}

// Free runs of directory slots: the first n free slots in a row (deleted, or
// at or after the first never-used one, which ends the directory) that all
// lie before slot `before`; the run's first slot, or -1. A run right behind
// a long-name entry in use takes one slot more, first, to be marked deleted
// (*separate): a reader forgets that name there, where it would otherwise
// try it on the run's short entry and take it when the checksums agreed.
int64_t find_slots(std::span<const uint8_t> dir, uint32_t entries, uint32_t n, uint32_t before, bool* separate) {
  uint32_t run = 0, need = n;
  bool ended = false;
  for (uint32_t s = 0; s < std::min(entries, before); ++s) {
    const uint8_t b = dir[size_t(s) * kEntrySize];
    ended |= b == 0;
    if (!ended && b != kDeleted) {
      run = 0;
      continue;
    }
    if (run == 0)
      need = n + (s > 0 && long_name_slot(dir, s - 1) ? 1 : 0);
    if (++run == need) {
      *separate = need > n;
      return int64_t(s) - need + 1;
    }
  }
  return -1;
}

// The 8.3 name bytes of an entry as FAT compares them (upper case).
std::string sfn_key(std::span<const uint8_t> e) {
  std::string k(reinterpret_cast<const char*>(e.data()), 11);
  for (char& ch : k)
    if (ch >= 'a' && ch <= 'z')
      ch = char(ch - 'a' + 'A');
  return k;
}

// A write-back being planned on copies of the FAT and the root directory:
// the partition changes only once everything fits.
struct Plan {
  Fat12Geometry g;
  std::vector<uint8_t> fat, dir;
  // Per file to write: the directory slots of the served file it replaces
  // in place (first slot and count; count 0 when it gets new entries).
  std::vector<std::pair<uint32_t, uint32_t>> in_place;
  std::set<std::string> taken;            // 8.3 names in use, upper case
  std::map<std::string, uint32_t> shown;  // a kept file entry's name (lower case) -> its short entry's slot
  std::vector<std::vector<uint32_t>> chains;  // per file to write
};

// Two names that differ only in case would be one file to a reader.
bool names_distinct(const std::vector<Fat12NewFile>& files, std::string& why) {
  std::set<std::string> seen;
  for (const Fat12NewFile& f : files)
    if (!seen.insert(lower_ascii(f.name)).second) {
      why = f.name + ": another file has this name in another case";
      return false;
    }
  return true;
}

// Frees what the mount served, where the entry still holds it. A served
// file written back under the same name keeps its entries (its place before
// any later entry of that name, and its 8.3 name); the others' entries go.
void release_served(Plan& p, const Fat12Root& root, const std::vector<Fat12NewFile>& files) {
  p.in_place.assign(files.size(), {0, 0});
  for (const Fat12File& f : root.files) {
    if (f.first_slot + f.slots > p.g.root_entries)
      continue;
    const size_t sfn = size_t(f.first_slot + f.slots - 1) * kEntrySize;
    const bool moved = !f.chain.empty() && le16_get(std::span(p.dir).subspan(sfn + 26)) != f.chain[0];
    if (p.dir[sfn] == 0 || p.dir[sfn] == kDeleted || moved)
      continue;
    for (uint32_t c : f.chain)
      fat_set(p.fat, c, 0);
    const auto same = std::find_if(files.begin(), files.end(), [&](const Fat12NewFile& n) { return n.name == f.name; });
    if (same != files.end()) {
      p.in_place[size_t(same - files.begin())] = {f.first_slot, f.slots};
      continue;
    }
    for (uint32_t s = 0; s < f.slots; ++s)
      p.dir[size_t(f.first_slot + s) * kEntrySize] = kDeleted;
  }
}

// What stays in the directory: its 8.3 names (so aliases stay unique) and
// the names its file entries show (a file written behind one of them would
// be hidden by it). Whatever lies after the end of the directory is not in
// use: cleared, so entries placed there are followed by the end again.
void scan_kept(Plan& p) {
  for (uint32_t s = 0; s < p.g.root_entries; ++s) {
    const size_t off = size_t(s) * kEntrySize;
    if (p.dir[off] == 0) {
      std::fill(p.dir.begin() + std::ptrdiff_t(off), p.dir.end(), uint8_t(0));
      break;
    }
    if (p.dir[off] != kDeleted && (p.dir[off + 11] & 0x3F) != kAttrLongName)
      p.taken.insert(sfn_key(std::span<const uint8_t>(p.dir).subspan(off, kEntrySize)));
  }
  for_each_short_entry(p.dir, p.g.root_entries, [&](std::span<const uint8_t> e, const ShortEntry& s) {
    if (serves_as_file(e))
      p.shown.emplace(lower_ascii(s.name), s.slot);
  });
}

// Clusters for a file, first fit, linked and ended. False when the drive is full.
bool allocate(Plan& p, const Fat12NewFile& f, std::vector<uint32_t>& chain, uint32_t& next_free, std::string& why) {
  const uint64_t need = (f.data.size() + p.g.cluster_bytes - 1) / p.g.cluster_bytes;
  while (chain.size() < need) {
    while (next_free < p.g.clusters + 2 && fat_get(p.fat, next_free) != 0)
      ++next_free;
    if (next_free >= p.g.clusters + 2) {
      why = f.name + ": no space left on the drive";
      return false;
    }
    chain.push_back(next_free);
    fat_set(p.fat, next_free, kEndOfChain);  // taken; linked below
  }
  for (size_t i = 0; i + 1 < chain.size(); ++i)
    fat_set(p.fat, chain[i], chain[i + 1]);
  return true;
}

// A served file's short entry told its new clusters, size and time.
void update_entry(Plan& p, const Fat12NewFile& f, uint32_t short_slot, uint32_t first_cluster) {
  auto e = std::span<uint8_t>(p.dir).subspan(size_t(short_slot) * kEntrySize, kEntrySize);
  uint16_t date, time;
  fat12_time_words(f.mtime, date, time);
  e[11] = uint8_t(e[11] | kAttrArchive);
  le16_put(e.subspan(18), date);
  le16_put(e.subspan(20), 0);
  le16_put(e.subspan(22), time);
  le16_put(e.subspan(24), date);
  le16_put(e.subspan(26), uint16_t(first_cluster));
  le32_put(e.subspan(28), uint32_t(f.data.size()));
}

// New entries for a file, before any kept entry that shows the same name.
bool place_entries(Plan& p, const Fat12NewFile& f, uint32_t first_cluster, std::string& why) {
  Placed placed;
  if (!make_entries(f, first_cluster, p.taken, placed, why))
    return false;
  const auto hidden_by = p.shown.find(lower_ascii(f.name));
  const uint32_t before = hidden_by == p.shown.end() ? p.g.root_entries : hidden_by->second;
  const uint32_t n = uint32_t(placed.entries.size() / kEntrySize);
  bool separate = false;
  int64_t at = find_slots(p.dir, p.g.root_entries, n, before, &separate);
  if (at < 0) {
    why = f.name + (before < p.g.root_entries ? ": no room before an earlier entry of that name" : ": root directory full");
    return false;
  }
  if (separate)
    p.dir[size_t(at++) * kEntrySize] = kDeleted;
  std::memcpy(p.dir.data() + size_t(at) * kEntrySize, placed.entries.data(), placed.entries.size());
  return true;
}

// Writes the planned data, every FAT copy and the directory.
void write_plan(std::span<uint8_t> part, const Plan& p, const std::vector<Fat12NewFile>& files) {
  const Fat12Geometry& g = p.g;
  for (size_t k = 0; k < files.size(); ++k) {
    const std::vector<uint32_t>& chain = p.chains[k];
    for (size_t i = 0; i < chain.size(); ++i) {
      const uint64_t off = g.data_offset + uint64_t(chain[i] - 2) * g.cluster_bytes;
      const size_t from = i * g.cluster_bytes;
      const size_t take = std::min<size_t>(g.cluster_bytes, files[k].data.size() - from);
      // fat12_geometry keeps every data cluster inside the partition.
      std::memcpy(part.data() + off, files[k].data.data() + from, take);
      std::memset(part.data() + off + take, 0, g.cluster_bytes - take);
    }
  }
  const size_t fat_bytes = p.fat.size();
  for (uint32_t k = 0; k < g.fats; ++k)
    std::memcpy(part.data() + g.fat_offset + size_t(k) * fat_bytes, p.fat.data(), fat_bytes);
  std::memcpy(part.data() + g.root_offset, p.dir.data(), p.dir.size());
}

}  // namespace

int fat12_replace_root_files(std::span<uint8_t> part, const Fat12Root& root, const std::vector<Fat12NewFile>& files,
                             std::string& why) {
  Plan p;
  if (fat12_geometry(part, p.g, why) != 0)
    return -1;
  const Fat12Geometry& g = p.g;
  if (g.root_offset != root.geo.root_offset || g.clusters != root.geo.clusters ||
      g.cluster_bytes != root.geo.cluster_bytes) {
    why = "the file system changed under the mount";
    return -1;
  }
  if (!names_distinct(files, why))
    return -1;
  const size_t fat_bytes = size_t(g.sectors_per_fat) * g.bytes_per_sector;
  p.fat.assign(part.begin() + g.fat_offset, part.begin() + g.fat_offset + fat_bytes);
  p.dir.assign(part.begin() + g.root_offset, part.begin() + g.root_offset + size_t(g.root_entries) * kEntrySize);
  release_served(p, root, files);
  scan_kept(p);
  uint32_t next_free = 2;
  p.chains.resize(files.size());
  for (size_t k = 0; k < files.size(); ++k) {
    const Fat12NewFile& f = files[k];
    if (!allocate(p, f, p.chains[k], next_free, why))
      return -1;
    const uint32_t first_cluster = p.chains[k].empty() ? 0 : p.chains[k][0];
    const auto [first_slot, slots] = p.in_place[k];
    if (slots != 0)
      update_entry(p, f, first_slot + slots - 1, first_cluster);
    else if (!place_entries(p, f, first_cluster, why))
      return -1;
  }
  write_plan(part, p, files);
  return 0;
}
