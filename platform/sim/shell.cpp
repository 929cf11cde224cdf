// The shell router of the simulated board. A command line is split into words
// the way sh would (quotes, backslashes); it is run only when it has one of the
// fixed shapes the program uses: one plain command, optionally ending in a
// harmless redirection, or the unmount idiom
//   mount | grep -q "on X" && umount X
// Anything else (a second command, a substitution, a glob, another redirection)
// is refused with 127, as is an unknown command name. Nothing ever reaches
// /bin/sh or a host program. Every call is recorded, one line each, in the
// board root ("sim/shell.log": "<status>\t<command>"); a program started with
// shell_spawn is not executed either: the router records "spawn <program>
// <args>" and remembers it as running under a simulated process id; stopping
// it adds "stop <id> <program> <args>".
#include "platform/shell.h"
#include "platform/sim/shell_sim.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/sim/board_root.h"
#include "platform/clock.h"
#include "platform/sim/clock_sim.h"
#include "platform/fileio.h"

namespace {

// A word or an operator from lex. Quoted or backslashed characters only ever join words, so a
// quoted ">" arrives as a word and never as an operator.
struct Token {
  std::string text;
  bool op = false;  // an unquoted operator (";", "|", "&&", ">", "2>&" ...)
};

// refused is the default for anything parse cannot match; run_parsed answers it with status 127.
enum class Shape { refused, plain, umount_idiom };

// argv is filled only for the plain shape. output_file is set only when argv[0] is in
// may_redirect, and discard_output only for "> /dev/null".
struct Parsed {
  Shape shape = Shape::refused;
  std::vector<std::string> argv;
  bool discard_output = false;
  std::string output_file;  // "> FILE" for the commands allowed to write one
  std::string mount_point;  // of the idiom
};

// The malloc'd copy of a command's output behind an fmemopen stream, and the status shell_pclose
// reports; shell_pclose frees buf.
struct PopenResult {
  char* buf = nullptr;
  int status = 0;
};

// Every map and set here is read and written under lock. devices is consulted before handlers for
// mount and umount lines, so a registered device overrides the generic command.
struct ShellState {
  std::mutex lock;
  std::map<std::string, ShellHandler> handlers;
  std::map<std::string, ShellHandler> devices;  // block device -> its mount and umount
  std::set<std::string> may_redirect;     // commands whose output may go to a file
  std::map<FILE*, PopenResult> popened;
  std::once_flag builtins_once;
};

ShellState& state() {
  static ShellState s;
  return s;
}

void register_builtins();

// Each entry point calls this before touching handlers. A later shell_register for a built-in's
// name therefore replaces it, rather than being overwritten by the built-ins.
void ensure_builtins() {
  std::call_once(state().builtins_once, register_builtins);
}

// ---- splitting -------------------------------------------------------------

bool all_digits(const std::string& s) {
  // An empty word is not a descriptor number, so a bare ">" never turns into a "2>"-style
  // operator.
  if (s.empty())
    return false;
  for (char c : s)
    if (c < '0' || c > '9')
      return false;
  return true;
}

// Splits into words and operators; false for what no shape may contain:
// substitutions, globs, line breaks, unterminated quotes.
bool lex(const std::string& s, std::vector<Token>& out) {
  out.clear();
  std::string cur;
  bool in_word = false;
  bool quoted = false;
  // Pushes only when a word was started. A quote sets in_word, so '' still yields one empty word,
  // as sh does.
  auto flush = [&] {
    if (in_word)
      out.push_back({cur, false});
    cur.clear();
    in_word = false;
    quoted = false;
  };
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    // Checked for every unquoted character; the quoted paths below repeat the check because they
    // skip past this test.
    if (c == '\n' || c == '\r' || c == '\0')
      return false;
    if (c == ' ' || c == '\t') {
      flush();
      ++i;
      continue;
    }
    if (c == '\'') {
      // Inside single quotes everything up to the next quote is literal, including $, * and
      // operators.
      size_t j = s.find('\'', i + 1);
      if (j == std::string::npos)
        return false;
      std::string part = s.substr(i + 1, j - i - 1);
      // These characters were skipped by the find above and never passed the check at the top of
      // the loop.
      if (part.find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
        return false;
      cur += part;
      in_word = quoted = true;
      i = j + 1;
      continue;
    }
    if (c == '"') {
      ++i;
      for (;;) {
        if (i >= n)
          return false;
        char d = s[i];
        if (d == '"')
          break;
        if (d == '$' || d == '`' || d == '\n' || d == '\r' || d == '\0')
          return false;
        if (d == '\\' && i + 1 < n && std::strchr("\"\\$`", s[i + 1]) != nullptr && s[i + 1] != '\0') {
          cur += s[i + 1];
          i += 2;
          continue;
        }
        cur += d;
        ++i;
      }
      // Steps over the closing quote.
      ++i;
      in_word = quoted = true;
      continue;
    }
    if (c == '\\') {
      // An escaped line break is still a line break: no word may hold one.
      if (i + 1 >= n || s[i + 1] == '\n' || s[i + 1] == '\r' || s[i + 1] == '\0')
        return false;
      // The escaped character is taken literally, and the word counts as quoted. That way \2>x
      // cannot make "2>" an operator.
      cur += s[i + 1];
      i += 2;
      in_word = quoted = true;
      continue;
    }
    // Unquoted, these start a substitution or a glob wherever they stand.
    if (c == '$' || c == '`' || c == '*' || c == '?' || c == '[')
      return false;
    // Only at the start of a word do these mean comment, tilde, brace group or negation to sh.
    // Inside a word, as in a#b, they are plain characters.
    if ((c == '#' || c == '~' || c == '{' || c == '!') && !in_word)
      return false;
    // An operator character ends the current word. Digits right before < or > become the start of
    // the operator instead.
    if (std::strchr(";|&<>()", c) != nullptr) {
      std::string op;
      if ((c == '<' || c == '>') && in_word && !quoted && all_digits(cur)) {
        op = cur;  // "2>": the descriptor number belongs to the operator
        cur.clear();
        in_word = false;
      } else {
        flush();
      }
      op += c;
      ++i;
      // Redirections take a doubled character and then an "&": ">", ">>", ">&", ">>&", "<<". For &
      // and |, a doubled character gives "&&" or "||". Anything else, like ";" or "(", stands
      // alone.
      if (c == '>' || c == '<') {
        if (i < n && s[i] == c)
          op += s[i++];
        if (i < n && s[i] == '&')
          op += s[i++];
      } else if ((c == '&' || c == '|') && i < n && s[i] == c) {
        op += s[i++];
      }
      out.push_back({op, true});
      continue;
    }
    cur += c;
    in_word = true;
    ++i;
  }
  flush();
  return true;
}

// Both helpers check bounds, so the shape tests can index past the end without checking the size
// first.
bool is_word(const std::vector<Token>& t, size_t i, const char* text = nullptr) {
  return i < t.size() && !t[i].op && (text == nullptr || t[i].text == text);
}

bool is_op(const std::vector<Token>& t, size_t i, const char* text) {
  return i < t.size() && t[i].op && t[i].text == text;
}

// Lexes, then matches the token list against the fixed shapes. The unmount idiom is tried before
// the plain shape.
Parsed parse(const std::string& command) {
  Parsed p;
  std::vector<Token> t;
  if (!lex(command, t) || t.empty())
    return p;

  // mount | grep -q "on X" && umount X
  if (t.size() == 8 && is_word(t, 0, "mount") && is_op(t, 1, "|") && is_word(t, 2, "grep") &&
      is_word(t, 3, "-q") && is_word(t, 4) && is_op(t, 5, "&&") && is_word(t, 6, "umount") && is_word(t, 7) &&
      !t[7].text.empty() && t[4].text == "on " + t[7].text) {
    // The idiom needs exactly 8 tokens, with t[4] equal to "on " plus the last word. Example:
    // `mount | grep -q "on /mnt/sd" && umount /mnt/sd` gives t[4] = "on /mnt/sd" and t[7] =
    // "/mnt/sd".
    p.shape = Shape::umount_idiom;
    p.mount_point = t[7].text;
    return p;
  }

  // The leading words form the command; the first operator ends it.
  size_t k = 0;
  while (k < t.size() && !t[k].op)
    p.argv.push_back(t[k++].text);
  // A line that starts with an operator has no command and stays refused.
  if (p.argv.empty())
    return p;
  // rest counts the operator and word tokens after the command; only the tails below are accepted.
  // ">>" is an operator of its own, so appending never matches ">".
  const size_t rest = t.size() - k;
  bool ok = false;
  if (rest == 0) {
    ok = true;
  } else if (rest == 2 && is_op(t, k, "2>&") && is_word(t, k + 1, "1")) {
    ok = true;  // the output already carries both streams
  } else if (rest == 2 && is_op(t, k, "2>") && is_word(t, k + 1, "/dev/null")) {
    ok = true;
  } else if ((rest == 2 || (rest == 4 && is_op(t, k + 2, "2>&") && is_word(t, k + 3, "1"))) &&
             is_op(t, k, ">") && is_word(t, k + 1, "/dev/null")) {
    // "> /dev/null", optionally followed by "2>&1": the handler's output is thrown away.
    ok = true;
    p.discard_output = true;
  } else if (rest == 2 && is_op(t, k, ">") && is_word(t, k + 1) && !t[k + 1].text.empty()) {
    // may_redirect can change through shell_allow_output_file, so it is read under the lock.
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.may_redirect.count(p.argv[0])) {
      ok = true;
      p.output_file = t[k + 1].text;
    }
  }
  if (!ok) {
    // Clearing argv means a refused line hands shell_split no words.
    p.argv.clear();
    return p;
  }
  p.shape = Shape::plain;
  return p;
}

// ---- the record ------------------------------------------------------------

std::string escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 && c != '\t') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      out += static_cast<char>(std::strtol(s.substr(i + 2, 2).c_str(), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Appends one line to a file of the board (O_APPEND: one write, whole lines
// even with other processes appending).
int append_sim_line(const char* name, const std::string& line) {
  std::string path = board_sim_path(name);
  if (path.empty())
    return -1;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0 && errno == ENOENT) {
    ::mkdir(board_sim_path("").c_str(), 0755);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (fd < 0)
    return -1;
  ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
  return n == static_cast<ssize_t>(line.size()) ? 0 : -1;
}

// One line per call: the status, a tab, then the escaped command.
void record(int status, const std::string& command) {
  append_sim_line("shell.log", std::to_string(status) + "\t" + escape(command) + "\n");
}

// A missing file gives no lines. Only one trailing newline is stripped, and a last line without
// one is kept.
std::vector<std::string> read_sim_lines(const char* name) {
  std::vector<std::string> lines;
  std::string path = board_sim_path(name);
  if (path.empty())
    return lines;
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr)
    return lines;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while ((len = getline(&line, &cap, f)) >= 0) {
    std::string l(line, static_cast<size_t>(len));
    if (!l.empty() && l.back() == '\n')
      l.pop_back();
    lines.push_back(std::move(l));
  }
  std::free(line);
  std::fclose(f);
  return lines;
}

// ---- running ---------------------------------------------------------------

int write_output_file(const std::string& path, const std::string& text, std::string& err) {
  int fd = pf_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = "sh: cannot create " + path + ": " + std::strerror(errno) + "\n";
    return 2;
  }
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = pf_write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      err = "sh: write error: " + std::string(std::strerror(errno)) + "\n";
      pf_close(fd);
      return 1;
    }
    done += static_cast<size_t>(n);
  }
  pf_close(fd);
  return 0;
}

// The handler is copied out and the lock released before it runs. A handler that calls
// shell_register or parse would otherwise block on the same non-recursive mutex.
ShellHandler find_handler(const std::string& name) {
  ensure_builtins();
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto it = s.handlers.find(name);
  return it == s.handlers.end() ? nullptr : it->second;
}

// The handler of a device named by a mount or umount command line, if any.
ShellHandler device_handler(const std::vector<std::string>& argv) {
  if (argv.empty() || (argv[0] != "mount" && argv[0] != "umount"))
    return nullptr;
  std::map<std::string, ShellHandler> devices;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.devices.empty())
      return nullptr;
    devices = s.devices;
  }
  // Any argument that names a registered device picks its handler. Example: "mount /dev/mmcblk0p1
  // /mnt/sd" matches a device registered as "/dev/mmcblk0p1".
  for (size_t i = 1; i < argv.size(); ++i) {
    auto it = devices.find(argv[i]);
    if (it != devices.end())
      return it->second;
  }
  // "umount POINT" names no device, so the mount table supplies the device mounted at POINT.
  if (argv[0] != "umount" || argv.size() != 2)
    return nullptr;
  for (const auto& m : shell_mounts()) {
    if (m.point != argv[1])
      continue;
    auto it = devices.find(m.device);
    return it == devices.end() ? nullptr : it->second;
  }
  return nullptr;
}

// Returns the exit status, 0 to 255, and leaves the command's output in out.
int run_parsed(const std::string& command, const Parsed& p, std::string& out) {
  if (p.shape == Shape::refused) {
    std::fprintf(stderr, "shell: refused: %s\n", escape(command).c_str());
    return 127;
  }
  if (p.shape == Shape::umount_idiom) {
    // Like grep -q failing before &&: status 1, and umount never runs.
    if (!shell_mounted(p.mount_point))
      return 1;  // grep found nothing: umount does not run
    ShellHandler h = device_handler({"umount", p.mount_point});
    if (h == nullptr)
      h = find_handler("umount");
    if (h == nullptr) {
      std::fprintf(stderr, "shell: unknown command: umount\n");
      return 127;
    }
    int st = h({"umount", p.mount_point}, out);
    // Masking keeps the status in a shell's range; a handler returning -1 gives 255.
    return st & 0xFF;
  }
  ShellHandler h = device_handler(p.argv);
  if (h == nullptr)
    h = find_handler(p.argv[0]);
  if (h == nullptr) {
    std::fprintf(stderr, "shell: unknown command: %s\n", escape(command).c_str());
    return 127;
  }
  int st = h(p.argv, out) & 0xFF;
  // With "> FILE", the output goes to the file and out keeps only a write error message. A write
  // failure's status replaces the handler's.
  if (!p.output_file.empty()) {
    std::string err;
    int wst = write_output_file(p.output_file, out, err);
    out = err;
    if (wst != 0)
      st = wst;
  } else if (p.discard_output) {
    out.clear();
  }
  return st;
}

// ---- built-in commands -------------------------------------------------------

std::string errtext(const std::string& cmd, const std::string& what) {
  return cmd + ": " + what + ": " + std::strerror(errno) + "\n";
}

int sh_true(const std::vector<std::string>&, std::string&) { return 0; }
int sh_false(const std::vector<std::string>&, std::string&) { return 1; }

// !(v >= 0) also refuses NaN. A valid argument returns 0 at once, without waiting.
int sh_sleep(const std::vector<std::string>& argv, std::string& out) {
  // The board's sleep returns at once: the callers only wait for hardware
  // that the simulation makes ready immediately.
  if (argv.size() != 2) {
    out = "sleep: usage: sleep N\n";
    return 1;
  }
  char* end = nullptr;
  double v = std::strtod(argv[1].c_str(), &end);
  if (end == argv[1].c_str() || *end != '\0' || !(v >= 0)) {
    out = "sleep: invalid time interval '" + argv[1] + "'\n";
    return 1;
  }
  return 0;
}

// Only a leading "-n" is an option; backslash escapes are not interpreted.
int sh_echo(const std::vector<std::string>& argv, std::string& out) {
  size_t i = 1;
  bool newline = true;
  if (argv.size() > 1 && argv[1] == "-n") {
    newline = false;
    i = 2;
  }
  for (size_t j = i; j < argv.size(); ++j) {
    if (j > i)
      out += ' ';
    out += argv[j];
  }
  if (newline)
    out += '\n';
  return 0;
}

// Formats clock_wall_time in UTC; any argument is refused.
int sh_date(const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() != 1) {
    out = "date: only the plain form is available\n";
    return 1;
  }
  time_t t = clock_wall_time();
  struct tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S UTC %Y\n", &tm);
  out = buf;
  return 0;
}

// Accepts only this exact argument list and stores the time through clock_rtc_store.
int sh_hwclock(const std::vector<std::string>& argv, std::string& out) {
  if (argv != std::vector<std::string>{"hwclock", "-w", "-f", "/dev/rtc1"}) {
    out = "hwclock: only \"hwclock -w -f /dev/rtc1\" is available\n";
    return 1;
  }
  if (clock_rtc_store() != 0) {
    out = "hwclock: cannot store the time\n";
    return 1;
  }
  return 0;
}

int sh_touch(const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() < 2) {
    out = "touch: missing file operand\n";
    return 1;
  }
  int st = 0;
  for (size_t i = 1; i < argv.size(); ++i) {
    // A lone "-" passes as a file name, since only longer words starting with '-' count as
    // options.
    if (argv[i].size() > 1 && argv[i][0] == '-') {
      out += "touch: options are not available\n";
      return 1;
    }
    int fd = pf_open(argv[i].c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd < 0) {
      out += errtext("touch", argv[i]);
      st = 1;
      continue;
    }
    ::futimens(fd, nullptr);
    pf_close(fd);
  }
  return st;
}

// Creates each prefix in turn. Example: "a/b/c" tries "a", "a/b", then "a/b/c". The empty prefix
// of a leading "/" and the "a/" of "a//b" are skipped. An existing non-directory fails with
// EEXIST.
int make_dir_p(const std::string& path) {
  std::string prefix;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos)
      j = path.size();
    prefix = path.substr(0, j);
    i = j + 1;
    if (prefix.empty() || prefix.back() == '/')
      continue;
    if (pf_mkdir(prefix.c_str(), 0755) != 0) {
      if (errno != EEXIST)
        return -1;
      struct stat st{};
      if (pf_stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = EEXIST;
        return -1;
      }
    }
  }
  return 0;
}

int sh_mkdir(const std::vector<std::string>& argv, std::string& out) {
  bool parents = false;
  size_t i = 1;
  // "-p" is recognised only as the first argument.
  if (argv.size() > 1 && argv[1] == "-p") {
    parents = true;
    i = 2;
  }
  if (i >= argv.size()) {
    out = "mkdir: missing operand\n";
    return 1;
  }
  int st = 0;
  for (; i < argv.size(); ++i) {
    if (argv[i].empty()) {
      // An empty name would map to the board root itself.
      errno = ENOENT;
      out += errtext("mkdir", argv[i]);
      st = 1;
      continue;
    }
    // An option after the first argument stops the command with 1, even if earlier directories
    // were already made.
    if (argv[i][0] == '-') {
      out += "mkdir: option " + argv[i] + " is not available\n";
      return 1;
    }
    int rc = parents ? make_dir_p(argv[i]) : pf_mkdir(argv[i].c_str(), 0755);
    if (rc != 0) {
      out += errtext("mkdir", argv[i]);
      st = 1;
    }
  }
  return st;
}

int sh_rm(const std::vector<std::string>& argv, std::string& out) {
  bool force = false;
  size_t i = 1;
  if (argv.size() > 1 && argv[1] == "-f") {
    force = true;
    i = 2;
  }
  // "rm -f" with no operand succeeds with 0, as in sh.
  if (i >= argv.size() && !force) {
    out = "rm: missing operand\n";
    return 1;
  }
  int st = 0;
  for (; i < argv.size(); ++i) {
    if (argv[i][0] == '-') {
      out += "rm: option " + argv[i] + " is not available\n";
      return 1;
    }
    struct stat sb{};
    // Directories are refused with EISDIR before unlinking, since rm has no -r here. -f hides only
    // ENOENT.
    if (pf_lstat(argv[i].c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
      errno = EISDIR;
      out += errtext("rm", argv[i]);
      st = 1;
      continue;
    }
    if (pf_unlink(argv[i].c_str()) != 0 && !(force && errno == ENOENT)) {
      out += errtext("rm", argv[i]);
      st = 1;
    }
  }
  return st;
}

// Copies one regular file. The destination gets the source's permission bits.
int sh_cp(const std::vector<std::string>& argv, std::string& out) {
  // An empty operand would name the board root itself.
  if (argv.size() != 3 || argv[1].empty() || argv[2].empty() || argv[1][0] == '-' || argv[2][0] == '-') {
    out = "cp: usage: cp SOURCE DEST\n";
    return 1;
  }
  const std::string& src = argv[1];
  std::string dst = argv[2];
  struct stat ss{}, ds{};
  if (pf_stat(src.c_str(), &ss) != 0) {
    out = errtext("cp", src);
    return 1;
  }
  if (S_ISDIR(ss.st_mode)) {
    out = "cp: -r not specified; omitting directory '" + src + "'\n";
    return 1;
  }
  // A destination that is a directory receives the source's last component. Example: cp /a/b.txt
  // /mnt writes /mnt/b.txt.
  if (pf_stat(dst.c_str(), &ds) == 0 && S_ISDIR(ds.st_mode)) {
    size_t slash = src.find_last_of('/');
    if (dst.back() != '/')
      dst += '/';
    dst += slash == std::string::npos ? src : src.substr(slash + 1);
  }
  int in = pf_open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    out = errtext("cp", src);
    return 1;
  }
  int outfd = pf_open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ss.st_mode & 0777);
  if (outfd < 0) {
    out = errtext("cp", dst);
    pf_close(in);
    return 1;
  }
  char buf[65536];
  int st = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      out = errtext("cp", src);
      st = 1;
      break;
    }
    if (n == 0)
      break;
    // Loops until the whole chunk is written, retrying on EINTR.
    ssize_t done = 0;
    while (done < n) {
      ssize_t w = pf_write(outfd, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR)
        continue;
      if (w < 0) {
        out = errtext("cp", dst);
        st = 1;
        break;
      }
      done += w;
    }
    if (st != 0)
      break;
  }
  pf_close(in);
  // A failure on closing the destination is reported only if nothing failed before.
  if (pf_close(outfd) != 0 && st == 0) {
    out = errtext("cp", dst);
    st = 1;
  }
  return st;
}

// Appends a line such as "<seconds> reboot" to power.log.
int sh_power(const std::vector<std::string>& argv, std::string& out) {
  // The simulated board only notes the request; the host is never touched.
  std::string line = std::to_string(static_cast<long long>(clock_wall_time()));
  for (const auto& a : argv)
    line += " " + a;
  if (append_sim_line("power.log", line + "\n") != 0) {
    out = argv[0] + ": cannot record the request\n";
    return 1;
  }
  return 0;
}

// Fixed text. dmesg is in may_redirect, so "dmesg > FILE" is accepted.
int sh_dmesg(const std::vector<std::string>& argv, std::string& out) {
  if (argv.size() != 1) {
    out = "dmesg: options are not available\n";
    return 1;
  }
  out =
      "[    0.000000] Linux version 2.6.37 (simulated board)\n"
      "[    0.000000] Kernel command line: console=ttyS0,115200n8 mem=76M\n"
      "[    1.250000] mmc0: new high speed SDHC card at address 0007\n"
      "[    1.260000] mmcblk0: mmc0:0007 SD32G 29.7 GiB\n"
      "[    2.100000] usbcore: registered new interface driver usb-storage\n";
  return 0;
}

// Runs once through call_once. emplace keeps any handler already present under a name.
void register_builtins() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  auto add = [&](const char* name, ShellHandler h) { s.handlers.emplace(name, h); };
  add("sync", sh_true);
  add("true", sh_true);
  add("false", sh_false);
  add("sleep", sh_sleep);
  add("echo", sh_echo);
  add("date", sh_date);
  add("hwclock", sh_hwclock);
  add("touch", sh_touch);
  add("mkdir", sh_mkdir);
  add("rm", sh_rm);
  add("cp", sh_cp);
  add("halt", sh_power);
  add("reboot", sh_power);
  add("poweroff", sh_power);
  add("dmesg", sh_dmesg);
  s.may_redirect.insert("dmesg");
}

}  // namespace

// ---- the interface ---------------------------------------------------------

bool shell_split(const std::string& command, std::vector<std::string>& argv) {
  ensure_builtins();
  Parsed p = parse(command);
  argv = p.argv;
  return p.shape == Shape::plain;
}

// Every call is recorded, refused ones included, with the status after any redirection.
int shell_run(const std::string& command, std::string* output) {
  ensure_builtins();
  Parsed p = parse(command);
  std::string out;
  int status = run_parsed(command, p, out);
  record(status, command);
  if (output)
    *output = std::move(out);
  return status;
}

// Returns a wait status like system(), so WEXITSTATUS gives the shell status back. Example: 127
// becomes 127 << 8. Formatting failure returns -1.
int system_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (n < 0)
    return -1;
  std::string command(text, static_cast<size_t>(n));
  std::free(text);
  std::string out;
  int status = shell_run(command, &out);
  if (!out.empty()) {
    // Where a real shell's output would go: the program's standard output.
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  return W_EXITCODE(status, 0);
}

// The command runs to completion before the stream is returned, and the stream reads its captured
// output. The buffer and status stay in popened until shell_pclose.
FILE* shell_popen(const std::string& command) {
  std::string out;
  int status = shell_run(command, &out);
  char* buf = static_cast<char*>(std::malloc(out.size() + 1));
  if (buf == nullptr)
    return nullptr;
  std::memcpy(buf, out.data(), out.size());
  buf[out.size()] = '\0';
  FILE* f = fmemopen(buf, out.size(), "r");
  if (f == nullptr) {
    std::free(buf);
    return nullptr;
  }
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.popened[f] = PopenResult{buf, status};
  return f;
}

// A stream this router did not open gets ECHILD. The entry is removed under the lock; the stream
// is closed and the buffer freed after the lock is released.
int shell_pclose(FILE* f) {
  PopenResult r;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    auto it = s.popened.find(f);
    if (it == s.popened.end()) {
      errno = ECHILD;
      return -1;
    }
    r = it->second;
    s.popened.erase(it);
  }
  std::fclose(f);
  std::free(r.buf);
  return W_EXITCODE(r.status, 0);
}

// A null handler removes the name, built-ins included; later lines naming it then get 127.
void shell_register(const std::string& name, ShellHandler handler) {
  ensure_builtins();
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (handler)
    s.handlers[name] = handler;
  else
    s.handlers.erase(name);
}

// A null handler removes the device's entry.
void shell_register_device(const std::string& device, ShellHandler handler) {
  ensure_builtins();
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  if (handler)
    s.devices[device] = handler;
  else
    s.devices.erase(device);
}

// Lets "NAME > FILE" pass parse for this command name.
void shell_allow_output_file(const std::string& name) {
  ensure_builtins();
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  s.may_redirect.insert(name);
}

// Lines without a tab are skipped. The status is read with atoi and the command is unescaped.
std::vector<ShellRecord> shell_records() {
  std::vector<ShellRecord> out;
  for (auto& l : read_sim_lines("shell.log")) {
    size_t tab = l.find('\t');
    if (tab == std::string::npos)
      continue;
    out.push_back({std::atoi(l.substr(0, tab).c_str()), unescape(l.substr(tab + 1))});
  }
  return out;
}

std::vector<std::string> shell_history() {
  std::vector<std::string> out;
  for (auto& r : shell_records())
    out.push_back(std::move(r.command));
  return out;
}

// Empties the log. A missing file or an unset path is left as it is.
void shell_history_clear() {
  std::string path = board_sim_path("shell.log");
  if (!path.empty())
    ::truncate(path.c_str(), 0);
}

// ---- simulated processes ---------------------------------------------------

int shell_spawn(const std::string& program, const std::vector<std::string>& args) {
  std::string cmd = program;
  for (const auto& a : args)
    cmd += " " + a;
  bool bad = program.empty() || cmd.find_first_of(std::string("\n\r\0", 3)) != std::string::npos;
  if (bad) {
    std::fprintf(stderr, "shell: refused: spawn %s\n", escape(cmd).c_str());
    record(127, "spawn " + cmd);
    return -1;
  }
  std::string path = board_sim_path("spawned");
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  ::mkdir(board_sim_path("").c_str(), 0755);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "shell: %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  // The lock keeps process ids unique when several processes share the board.
  ::flock(fd, LOCK_EX);
  // Ids start at 1000 and go one above the highest id listed. Example: lines for 1000 and 1003
  // give 1004. The exclusive flock makes the read and the append one step across processes.
  int pid = 1000;
  for (const auto& l : read_sim_lines("spawned")) {
    int p = std::atoi(l.c_str());
    if (p >= pid)
      pid = p + 1;
  }
  std::string line = std::to_string(pid) + " " + cmd + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (n != static_cast<ssize_t>(line.size()))
    return -1;
  record(0, "spawn " + cmd);
  return pid;
}

// Removes the first line with this id and rewrites the rest in place under the lock. The record
// reads "stop 1004 prog args".
int shell_stop_spawned(int id) {
  std::string path = board_sim_path("spawned");
  if (path.empty() || id <= 0)
    return -1;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0)
    return -1;
  ::flock(fd, LOCK_EX);
  std::string keep, stopped;
  for (const auto& l : read_sim_lines("spawned")) {
    if (stopped.empty() && std::atoi(l.c_str()) == id)
      stopped = l;
    else
      keep += l + "\n";
  }
  bool ok = !stopped.empty() && ::ftruncate(fd, 0) == 0 &&
            ::pwrite(fd, keep.data(), keep.size(), 0) == static_cast<ssize_t>(keep.size());
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (!ok)
    return -1;
  size_t sp = stopped.find(' ');
  record(0, "stop " + std::to_string(id) + (sp == std::string::npos ? "" : stopped.substr(sp)));
  return 0;
}

// Searches each line after its id for text and returns the first match's id, or -1.
int shell_find_spawned(const std::string& text) {
  for (const auto& l : read_sim_lines("spawned")) {
    size_t sp = l.find(' ');
    if (sp == std::string::npos)
      continue;
    if (l.find(text, sp + 1) != std::string::npos)
      return std::atoi(l.c_str());
  }
  return -1;
}

// ---- the mount table -------------------------------------------------------

std::vector<ShellMount> shell_mounts() {
  std::vector<ShellMount> out;
  for (const auto& l : read_sim_lines("mounts")) {
    std::vector<std::string> w;
    if (!shell_split(l, w) || w.size() != 4)
      continue;
    out.push_back({w[0], w[1], w[2], w[3]});
  }
  return out;
}

namespace {

// Single-quotes the text, writing each quote as '\'' so shell_split reads it back. Example: it's
// becomes 'it'\''s'.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Writes a file named after the process id, then renames it over the table. A reader sees either
// the old table or the new one, never part of one.
int write_mounts(const std::vector<ShellMount>& table) {
  std::string text;
  for (const auto& m : table)
    text += quote(m.device) + " " + quote(m.point) + " " + quote(m.type) + " " + quote(m.options) + "\n";
  std::string path = board_sim_path("mounts");
  if (path.empty())
    return -1;
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return -1;
  ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size()) || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// Serialises the read-modify-write of the table among threads of this process.
std::mutex g_mounts_lock;

}  // namespace

// One line per entry: "DEV on POINT type TYPE (OPTIONS)".
std::string shell_mount_text() {
  std::string out;
  for (const auto& m : shell_mounts())
    out += m.device + " on " + m.point + " type " + m.type + " (" + m.options + ")\n";
  return out;
}

// A substring match per line. "on /mnt" thus also finds a line for /mnt/sd, as grep would.
bool shell_mounted(const std::string& point) {
  // What "mount | grep -q \"on X\"" finds: any line of the table's text holding "on X".
  std::string needle = "on " + point;
  std::string text = shell_mount_text();
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos)
      j = text.size();
    if (text.substr(i, j - i).find(needle) != std::string::npos)
      return true;
    i = j + 1;
  }
  return false;
}

// All four fields must be non-empty and one line long. An entry for the same point is replaced;
// otherwise the new one is appended.
int shell_mount_add(const ShellMount& m) {
  for (const auto* f : {&m.device, &m.point, &m.type, &m.options})
    if (f->empty() || f->find_first_of(std::string("\n\r\0", 3)) != std::string::npos)
      return -1;
  std::lock_guard<std::mutex> g(g_mounts_lock);
  auto table = shell_mounts();
  for (auto& e : table) {
    if (e.point == m.point) {
      e = m;
      return write_mounts(table);
    }
  }
  table.push_back(m);
  return write_mounts(table);
}

// Removes every entry for point. It returns -1 when none was there, and writes nothing then.
int shell_mount_remove(const std::string& point) {
  std::lock_guard<std::mutex> g(g_mounts_lock);
  auto table = shell_mounts();
  size_t before = table.size();
  std::erase_if(table, [&](const ShellMount& e) { return e.point == point; });
  if (table.size() == before)
    return -1;
  return write_mounts(table);
}
