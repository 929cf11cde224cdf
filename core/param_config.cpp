// The "config.txt" text form of the settings.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/log.h"
#include "core/param_store.h"
#include "platform/fileio.h"

namespace {

constexpr size_t kMaxLine = 198;  // characters of one line, its line feed not counted

bool skipped_by_writer(const char* name) {
  return std::strcmp(name, "NetworkMACAddr") == 0 || std::strcmp(name, "DeveloperMode") == 0;
}

}  // namespace

int param_write_config(const char* path) {
  if (!path)
    return -1;
  // Written beside the target and renamed over it once complete, so a
  // failure never leaves a half-written file.
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = pf_fopen(tmp.c_str(), "wb");
  if (!f) {
    log_printf("fopen: %s\n", std::strerror(errno));
    return -1;
  }
  bool ok = true;
  for (const auto& row : param_table()) {
    if (row.computed() || skipped_by_writer(row.name))
      continue;
    char value[100];
    if (param_format_value(row, value, sizeof value) < 0)
      continue;
    if (std::fprintf(f, "%s = %s\r\n", row.name, value) < 0) {
      log_printf("fprintf: %s\n", std::strerror(errno));
      ok = false;
      break;
    }
  }
  if (std::fflush(f) != 0) {
    log_printf("fprintf: %s\n", std::strerror(errno));
    ok = false;
  }
  if (pf_fclose(f) != 0)
    ok = false;
  if (!ok || pf_rename(tmp.c_str(), path) != 0) {
    if (ok)
      log_printf("rename %s: %s\n", path, std::strerror(errno));
    pf_unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int param_read_config(const char* path) {
  if (!path)
    return -1;
  FILE* f = pf_fopen(path, "rb");
  if (!f)
    return -1;
  std::string line;
  for (;;) {
    line.clear();
    bool too_long = false;
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
      if (line.size() < kMaxLine)
        line.push_back(static_cast<char>(c));
      else
        too_long = true;
    }
    if (c == EOF && line.empty())
      break;
    if (too_long) {
      // Dropped whole, so its tail is never read as a line of its own.
      log_printf("can't set '%.40s' (line too long)\n", line.c_str());
      continue;
    }
    char name[41] = "";
    char sep = 0;
    char value[101] = "";  // cleared for every line: "Name =" is the empty value
    int n = std::sscanf(line.c_str(), " %40[^ \t\n=] %c %100[^\n]", name, &sep, value);
    size_t vl = std::strlen(value);
    while (vl > 0 && std::isspace(static_cast<unsigned char>(value[vl - 1])))
      value[--vl] = 0;
    if (n >= 2 && sep == '=' && std::isalpha(static_cast<unsigned char>(name[0]))) {
      if (strcasecmp(name, "DeveloperMode") == 0) {
        log_printf("can't set '%s' to '%s' (%s)\n", name, value, "not settable from a file");
        continue;
      }
      const char* err = param_set_by_text(name, value);
      if (err)
        log_printf("can't set '%s' to '%s' (%s)\n", name, value, err);
    } else {
      log_printf("can't set '%s' to '%s' (rc=%d)\n", n >= 1 ? name : "", value, n);
    }
  }
  pf_fclose(f);
  return 0;
}
