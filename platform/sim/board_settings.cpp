// The board settings file "sim/board.conf": "key = value" lines, "#" comments.
// Read at each call, so a test or "board ctl" can change a setting under a
// running program; a change rewrites the whole file and renames it in place.
#include "platform/sim/board_settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/sim/board_root.h"

namespace {

// Serializes only the read, edit and rename done by board_setting_set inside this process; readers
// take no lock, and a reader sees either the old file or the renamed new one.
std::mutex g_settings_lock;  // one writer at a time within the process

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos)
    return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Gathers every line of the file, without its newline. fgets returns at most 1023 characters at a
// time, so a longer line is built up from several chunks and only pushed once its '\n' arrives. A
// last line with no newline is still kept. Returns false only when the file cannot be opened.
bool read_lines(const std::string& path, std::vector<std::string>& lines) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr)
    return false;
  char buf[1024];
  std::string line;
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      lines.push_back(std::move(line));
      line.clear();
    }
  }
  if (!line.empty())
    lines.push_back(std::move(line));
  std::fclose(f);
  return true;
}

// The key of a "key = value" line, "" for comments and other lines.
std::string line_key(const std::string& line, std::string* value) {
  // Splits at the first '=', so a value may itself hold '=': "a = b=c" gives key "a" and value
  // "b=c".
  std::string t = trim(line);
  if (t.empty() || t[0] == '#')
    return {};
  size_t eq = t.find('=');
  if (eq == std::string::npos)
    return {};
  if (value)
    *value = trim(t.substr(eq + 1));
  return trim(t.substr(0, eq));
}

// A key holding '=' or '#' would be split differently or read as a comment when the file is read
// back, so such keys are refused.
bool valid_text(const std::string& s) {
  return s.find_first_of("\n\r=#") == std::string::npos;
}

}  // namespace

// A missing root or a file that cannot be opened behaves like an absent key and gives def, or ""
// for nullptr.
std::string board_setting(const char* key, const char* def) {
  std::vector<std::string> lines;
  std::string path = board_sim_path("board.conf");
  if (path.empty() || !read_lines(path, lines))
    return def ? def : "";
  // A key given twice: the last line wins, as in a "config.txt".
  std::string value = def ? def : "";
  for (const auto& l : lines) {
    std::string v;
    if (line_key(l, &v) == key)
      value = v;
  }
  return value;
}

int64_t board_setting_int(const char* key, int64_t def) {
  std::string v = board_setting(key, "");
  if (v.empty())
    return def;
  char* end = nullptr;
  errno = 0;
  // Base 0: "0x1F" reads as 31, and a leading 0 reads as octal, so "010" gives 8. Any text left
  // after the number, as in "12ab", gives def.
  long long n = std::strtoll(v.c_str(), &end, 0);
  if (errno != 0 || end == v.c_str() || *end != '\0')
    return def;
  return n;
}

int64_t board_setting_size(const char* key, int64_t def) {
  std::string v = board_setting(key, "");
  int64_t n = 0;
  if (v.empty() || board_parse_size(v, n) != 0)
    return def;
  return n;
}

int board_parse_size(const std::string& text, int64_t& bytes) {
  if (text == "none") {
    bytes = 0;
    return 0;
  }
  // This check is needed because strtoull would accept leading spaces and a sign, including "-1",
  // which it wraps to a huge value.
  if (text.empty() || text[0] < '0' || text[0] > '9')
    return -1;  // no sign, no space: digits first
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str())
    return -1;
  int shift = 0;
  switch (*end) {
    case '\0': break;
    case 'K': case 'k': shift = 10; ++end; break;
    case 'M': case 'm': shift = 20; ++end; break;
    case 'G': case 'g': shift = 30; ++end; break;
    case 'T': case 't': shift = 40; ++end; break;
    default: return -1;
  }
  // Rejects trailing text ("32GB") and any value whose shifted result passes INT64_MAX. Example:
  // "32G" gives 32 << 30 = 34359738368 bytes.
  if (*end != '\0' || n > (static_cast<unsigned long long>(INT64_MAX) >> shift))
    return -1;
  bytes = static_cast<int64_t>(n << shift);
  return 0;
}

int board_setting_set(const char* key, const std::string& value) {
  std::string k = key ? key : "";
  // Keys must already be trimmed and free of '=', '#' and line breaks. Values may hold '=' and
  // '#', but not line breaks, which would split the line when the file is read back.
  if (k.empty() || !valid_text(k) || k != trim(k) || value.find_first_of("\n\r") != std::string::npos) {
    std::fprintf(stderr, "board: bad setting %s\n", k.c_str());
    errno = EINVAL;
    return -1;
  }
  std::string path = board_sim_path("board.conf");
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::lock_guard<std::mutex> g(g_settings_lock);
  std::vector<std::string> lines;
  // A missing file just leaves lines empty, so the first set creates the file.
  read_lines(path, lines);
  bool found = false;
  for (auto& l : lines) {
    if (line_key(l, nullptr) == k) {
      // When a key appears more than once, the first line gets the new value and the later ones
      // become blank lines, so the new value is the last one left, as board_setting reads it.
      if (found) {
        l.clear();
        continue;
      }
      l = k + " = " + value;
      found = true;
    }
  }
  if (!found)
    lines.push_back(k + " = " + value);
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  std::string sim_dir = board_sim_path("");
  ::mkdir(sim_dir.c_str(), 0755);
  // The pid in the temporary name keeps two processes writing at the same moment from sharing one
  // temporary file. The rename then swaps in the whole new file at once.
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "board: %s: %s\n", tmp.c_str(), std::strerror(errno));
    return -1;
  }
  ssize_t n = ::write(fd, text.data(), text.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size()) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    e = n < 0 ? e : errno;
    std::fprintf(stderr, "board: cannot write %s: %s\n", path.c_str(), std::strerror(e));
    ::unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}
