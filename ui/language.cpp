// Language files: loading one into the message table, choosing one, and
// writing the built-in texts as "English.txt".
#include "ui/language.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/message_ids.h"
#include "core/param_store.h"
#include "platform/fileio.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "ui/menu.h"

namespace {

constexpr const char* kLangDir = "/usr/html/lang/";
constexpr size_t kPathBuffer = 59;
constexpr size_t kLineBuffer = 80;  // with its terminator
constexpr size_t kLanguageField = 20;  // "DVR_Language" with its terminator
constexpr int kMenuFiles = 8;

// The ids whose built-in text is a printf format the program fills.
constexpr int kFormatIds[] = {63,  71,  72,  77,  139, 141, 184, 190, 204, 208, 211, 213, 214, 215, 216, 217,
                              218, 228, 229, 231, 246, 247, 318, 319, 320, 321, 334, 335, 336, 343, 345};

// ---- reading lines -------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of text cut to at most max bytes without splitting a UTF-8 sequence.
size_t utf8_cut(const char* text, size_t len, size_t max) {
  if (len <= max)
    return len;
  size_t n = max;
  while (n > 0 && is_continuation(static_cast<unsigned char>(text[n])))
    --n;
  return n;
}

// Reads one line without its line break. A line longer than the buffer is
// cut at a character boundary and its rest read and dropped. false at the end.
bool read_line(FILE* f, std::string& line) {
  line.clear();
  int c = std::fgetc(f);
  if (c == EOF)
    return false;
  bool overflow = false;
  for (; c != EOF && c != '\n'; c = std::fgetc(f)) {
    if (line.size() < kLineBuffer)  // one byte more than fits, to find the cut
      line.push_back(char(c));
    else
      overflow = true;
  }
  if (!line.empty() && line.back() == '\r' && !overflow)
    line.pop_back();
  if (overflow || line.size() > kLineBuffer - 1)
    line.resize(utf8_cut(line.data(), line.size(), kLineBuffer - 1));
  return true;
}

// A line as a text: leading blanks and the line's carriage return dropped,
// the escape "\n" turned into a line break. Empty for a line that takes no id.
std::string line_text(const std::string& line) {
  size_t start = 0;
  while (start < line.size() && is_blank(line[start]))
    ++start;
  size_t end = line.size();
  while (end > start && (line[end - 1] == '\r' || line[end - 1] == '\n'))
    --end;
  if (start == end || line[start] == '#')
    return {};
  std::string out;
  for (size_t i = start; i < end; ++i) {
    if (line[i] == '\\' && i + 1 < end && line[i + 1] == 'n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(line[i]);
    }
  }
  return out;
}

// ---- format checks ---------------------------------------------------------------

// The conversions of a format, each as its length modifier and conversion
// character ("d", "ld", "s"...); false for %n, '*', '$' or a conversion that
// is cut off.
bool conversions(const char* text, std::vector<std::string>& out) {
  out.clear();
  for (const char* p = text; *p; ++p) {
    if (*p != '%')
      continue;
    ++p;
    if (*p == '%')
      continue;
    while (*p && std::strchr("-+ #0123456789.", *p))
      ++p;
    if (*p == '*' || *p == '$')
      return false;
    std::string conv;
    while (*p && std::strchr("hlLqjzt", *p))
      conv.push_back(*p++);
    if (!*p || !std::strchr("diouxXeEfFgGaAcsp", *p))
      return false;  // %n, '$' after digits, an unknown or missing conversion
    conv.push_back(*p);
    out.push_back(conv);
  }
  return true;
}

void restore_builtin(int from) {
  for (int id = from; id < kMessageCount; ++id)
    message_table_set_builtin(id);
}

}  // namespace

bool language_is_format_id(int id) {
  return std::find(std::begin(kFormatIds), std::end(kFormatIds), id) != std::end(kFormatIds);
}

bool language_text_fits(int id, const char* text) {
  if (!language_is_format_id(id))
    return true;
  std::vector<std::string> want, got;
  return conversions(kBuiltinMessages[id], want) && conversions(text, got) && want == got;
}

int language_load_stream(FILE* f) {
  int id = 0;
  std::string line;
  while (id < kMessageCount && read_line(f, line)) {
    const std::string text = line_text(line);
    if (text.empty())
      continue;
    if (!language_text_fits(id, text.c_str())) {
      log_printf("%s: message %d does not fit its format, English kept: %s\n", "load_language_file", id,
                 text.c_str());
      message_table_set_builtin(id);
    } else if (message_table_set(id, text.c_str()) != 0) {
      log_printf("%s: Failed to allocate string\n", "load_language_file");
      break;
    }
    ++id;
  }
  restore_builtin(id);
  return 0;
}

int load_language_file(const char* name) {
  if (!name || !name[0])
    return 0;
  char path[kPathBuffer];
  const int n = std::snprintf(path, sizeof path, "%s%s.txt", kLangDir, name);
  if (n < 0 || size_t(n) >= sizeof path) {
    log_printf("%s: name too long: %s\n", "load_language_file", name);
    return -1;
  }
  FILE* f = pf_fopen(path, "r");
  if (!f)
    return -1;
  log_printf("%s: %s\n", "load_language_file", path);
  const int rc = language_load_stream(f);
  pf_fclose(f);
  return rc;
}

// ---- Set Language ------------------------------------------------------------------

namespace {

// The language names of the directory: regular ".txt" files (the suffix the
// loader asks for), ascending, each name short enough for "DVR_Language".
std::vector<std::string> language_names() {
  std::vector<std::string> names;
  DIR* d = pf_opendir(kLangDir);
  if (!d)
    return names;
  while (dirent* e = readdir(d)) {
    const size_t len = std::strlen(e->d_name);
    if (len <= 4 || std::strcmp(e->d_name + len - 4, ".txt") != 0 || len - 4 > kLanguageField - 1)
      continue;
    struct stat st{};
    if (pf_stat((std::string(kLangDir) + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    names.emplace_back(e->d_name, len - 4);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

void store_language(const char* name) {
  ParamBlock* p = get_params();
  if (!p)
    return;
  std::memset(p->dvr_language, 0, sizeof p->dvr_language);
  std::memcpy(p->dvr_language, name, std::min(std::strlen(name), sizeof p->dvr_language - 1));
  param_save_and_apply();
}

}  // namespace

void set_language_menu() {
  std::vector<std::string> names = language_names();
  if (names.empty()) {
    message_box(message_text(kMsgNoFiles));
    return;
  }
  if (names.size() > size_t(kMenuFiles))
    names.resize(kMenuFiles);
  std::vector<const char*> items{message_text(kMsgLanguageMenu), message_text(kMsgEnglishDefault)};
  for (const std::string& n : names)
    items.push_back(n.c_str());
  char current[kLanguageField] = {};
  if (const ParamBlock* p = get_params())
    std::memcpy(current, p->dvr_language, sizeof current - 1);
  int initial = 1;
  for (size_t i = 1; i < items.size(); ++i)
    if (strcasecmp(items[i], current) == 0)
      initial = int(i);
  const int row = show_menu(items.data(), int(items.size()), initial);
  if (row < 1)
    return;
  std::string chosen = items[size_t(row)];
  store_language(chosen.c_str());
  if (row == 1)
    message_table_reset();
  else
    load_language_file(chosen.c_str());
}

// ---- Create English.txt -------------------------------------------------------------

namespace {

// One built-in text as a file line: a line break as "\n", then CR LF.
std::string english_line(const char* text) {
  std::string line;
  for (const char* p = text; *p; ++p) {
    if (*p == '\n')
      line += "\\n";
    else
      line.push_back(*p);
  }
  line += "\r\n";
  return line;
}

int write_english(FILE* f) {
  for (int id = 0; id < kMessageCount; ++id) {
    const std::string line = english_line(kBuiltinMessages[id]);
    if (pf_fwrite(line.data(), 1, line.size(), f) != line.size())
      return -1;
  }
  return std::fflush(f) == 0 && !std::ferror(f) ? 0 : -1;
}

}  // namespace

int create_english_txt() {
  int source = -1;
  for (const int s : {kSourceExternal, kSourceInternal, kSourceSdCard}) {
    if (filesys_is_mounted(s)) {
      source = s;
      break;
    }
  }
  int rc = -1;
  if (source >= 0) {
    if (FILE* f = filesys_fopen(source, "English.txt", "w")) {
      rc = write_english(f);
      if (rc != 0) {  // no half-written file is left
        const std::string path = std::string(filesys_row_mount_point(filesys_source_slot(source))) + "/English.txt";
        pf_unlink(path.c_str());
      }
      filesys_fclose_w(source, f);
    }
  }
  if (rc != 0)
    log_printf("%s: English.txt not written\n", "create_english_txt");
  message_box(rc == 0 ? "English.txt saved" : message_text(kMsgFailedToSave));
  return rc;
}
