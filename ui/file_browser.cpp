// The file browser: the recordings or snapshots of one storage source, page
// by page, newest first, and the loop that runs an action on the chosen file
// or a group action on the marked ones.
#include "ui/file_browser.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/containers.h"
#include "core/message_ids.h"
#include "core/param_block.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "platform/fileio.h"
#include "record/file_ops.h"
#include "record/filesys.h"
#include "ui/file_browser_internal.h"
#include "ui/menu.h"
#include "ui/ui_keys.h"
#include "ui/ui_state.h"

namespace {

constexpr int kBrowserRowsMax = 18;
constexpr uint32_t kPaging = DVR_KEY_PAGE_UP | DVR_KEY_PAGE_DOWN;

struct BrowserState {
  int max_rows_override = 0;  // tests
};
BrowserState g_browser;

bool has_suffix(const char* name, const char* suffix) {
  const size_t n = std::strlen(name), k = std::strlen(suffix);
  return n >= k && strcasecmp(name + n - k, suffix) == 0;
}

// Files per page: the menu's row limit (at most 18) less two.
int rows_per_page() {
  const int limit = g_browser.max_rows_override > 0 ? g_browser.max_rows_override : menu_max_rows();
  return std::max(std::min(limit, kBrowserRowsMax) - 2, 1);
}

// The first file of the page that shows file idx: pages start every rpp
// files, and the last one holds up to rpp + 1.
int page_start_of(int idx, int count, int rpp) {
  int start = 0;
  while (count - start > rpp + 1 && idx >= start + rpp)
    start += rpp;
  return start;
}

// One page as menu items: the title, the file rows and "..." when files follow.
struct PageRows {
  std::vector<std::string> texts;
  std::vector<const char*> items;
  int files = 0;     // file rows on the page
  int more_row = 0;  // item index of "...", 0 none
};

PageRows page_rows(const char* title, const FileListing& list, const std::string& dir, int first, int rpp) {
  PageRows p;
  const int count = int(list.names.size());
  const bool more = count - first > rpp + 1;
  p.files = more ? rpp : count - first;
  p.texts.emplace_back(title ? title : "");
  for (int i = first; i < first + p.files; ++i) {
    const char* mark = list.marks.empty() ? "" : list.marks[size_t(i)] ? "[x]" : "[ ]";
    const int64_t size = get_file_size((dir + "/" + list.names[size_t(i)]).c_str());
    p.texts.push_back(std::string(mark) + list.names[size_t(i)] + " " + format_size(uint64_t(std::max<int64_t>(size, 0))));
  }
  if (more) {
    p.more_row = p.files + 1;
    p.texts.emplace_back("...");
  }
  for (const auto& t : p.texts)
    p.items.push_back(t.c_str());
  return p;
}

// Runs the action from file idx on, following its next and previous
// results; the file the user ended on, and the last result.
int run_action(FileAction action, const FileListing& list, int& idx) {
  const int count = int(list.names.size());
  for (;;) {
    const int r = action(list.names[size_t(idx)].c_str());
    if (quit_code_get() != kQuitRunning)
      return r;
    if (r == 2 && idx + 1 < count) {
      ++idx;
      continue;
    }
    if (r == 3 && idx > 0) {
      --idx;
      continue;
    }
    return r;
  }
}

// Reads the listing again after an action changed the directory; the marks
// start clear. False when the source is gone or holds no file now.
bool relist(FileListing& list, int filter) {
  const bool group = !list.marks.empty();
  if (!file_listing_read(list.source, filter, list) || list.names.empty())
    return false;
  if (group)
    list.marks.assign(list.names.size(), 0);
  return true;
}

}  // namespace

const char* storage_source_name(int source) {
  switch (source) {
    case kSourceInternal: return message_text(kMsgInternalCap);
    case kSourceExternal: return message_text(kMsgExternalCap);
    default: return message_text(kMsgSdCard);
  }
}

void storage_not_present(int source) {
  char text[100];
  std::snprintf(text, sizeof text, message_text(kMsgStorageNotPresent), storage_source_name(source));
  message_box(text);
  ui_pending_key_clear();
}

bool file_filter_match(int filter, const char* name) {
  if (!name)
    return false;
  const bool video = container_for_file(name) != nullptr;
  const bool snapshot = has_suffix(name, ".jpg");
  switch (filter) {
    case kFilterVideo: return video;
    case kFilterSnapshot: return snapshot;
    case kFilterMedia: return video || snapshot;
    case kFilterText: return has_suffix(name, ".txt");
    default: return false;
  }
}

bool file_listing_read(int source, int filter, FileListing& out) {
  out.source = source;
  out.names.clear();
  out.marks.clear();
  const std::string dir = filesys_getdir(source);
  if (dir.empty())
    return false;
  DIR* d = pf_opendir(dir.c_str());
  if (!d)
    return true;  // no recording folder yet: no files
  while (const dirent* e = readdir(d)) {
    // A name the file operations would refuse is not offered.
    if (!filesys_name_valid(e->d_name) || !file_filter_match(filter, e->d_name))
      continue;
    struct stat st{};
    if (pf_stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      out.names.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(out.names.begin(), out.names.end(), std::greater<>());
  return true;
}

std::string format_size(uint64_t bytes) {
  if (bytes < 1000)
    return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  uint64_t div = 1000;
  for (int u = 0; u < 4; ++u, div *= 1000) {
    // Three significant digits: the thresholds in whole bytes (div >= 1000).
    int decimals = -1;
    if (bytes < 9995 * (div / 1000))
      decimals = 2;
    else if (bytes < 99950 * (div / 1000))
      decimals = 1;
    else if (bytes < 999500 * (div / 1000) || u == 3)
      decimals = 0;
    if (decimals < 0)
      continue;
    char text[40];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, double(bytes) / double(div), kUnits[u]);
    return text;
  }
  return {};
}

void file_browser_set_max_rows(int rows) { g_browser.max_rows_override = rows; }

void file_browser(const char* title, int filter, FileAction action, uint32_t extra_keys, FileGroupAction group) {
  const int source = ui_layout().play_source;
  if (!filesys_is_mounted(source)) {
    storage_not_present(source);
    return;
  }
  FileListing list;
  if (!file_listing_read(source, filter, list) || list.names.empty())
    return;
  const ParamBlock* params = get_params();
  const int select = group && params ? params->dvr_group_select : 0;
  if (select != 0)
    list.marks.assign(list.names.size(), 0);
  if (select == 2) {
    list.marks.assign(list.names.size(), 1);
    if (group(list) != 1)
      return;
  }
  const std::string dir = filesys_getdir(source);
  const int rpp = rows_per_page();
  int first = 0, cursor = 1;
  const uint32_t mask = extra_keys | kPaging;
  while (quit_code_get() == kQuitRunning) {
    if (!filesys_is_mounted(source)) {
      storage_not_present(source);
      return;
    }
    const PageRows page = page_rows(title, list, dir, first, rpp);
    menu_set_extra_return_mask(mask);
    const int r = show_menu(page.items.data(), int(page.items.size()), cursor);
    const uint32_t key = menu_extra_return_mask();
    menu_set_extra_return_mask(0);
    if (quit_code_get() != kQuitRunning)
      return;
    const bool by_key = key != mask;
    if (by_key && key == DVR_KEY_PAGE_UP) {
      first = std::max(first - rpp, 0);
      cursor = 1;
      continue;
    }
    if (by_key && key == DVR_KEY_PAGE_DOWN) {
      if (page.more_row) {
        first += rpp;
        cursor = 1;
      }
      continue;
    }
    if (r == 0) {  // Back
      if (first > 0) {
        first -= rpp;
        cursor = rpp + 1;
        continue;
      }
      if (group && select != 0 && group(list) == 1)
        continue;
      return;
    }
    if (r == page.more_row) {
      first += rpp;
      cursor = 1;
      continue;
    }
    int idx = first + r - 1;
    cursor = r;
    if (!list.marks.empty()) {
      list.marks[size_t(idx)] ^= 1;
      continue;
    }
    const int result = run_action(action, list, idx);
    const int count = int(list.names.size());
    if (result == 1) {
      if (!relist(list, filter))
        return;
      idx = std::min(idx, int(list.names.size()) - 1);
    } else if (result == 2 || result == 3) {
      idx = std::clamp(idx, 0, count - 1);
    }
    first = page_start_of(idx, int(list.names.size()), rpp);
    cursor = idx - first + 1;
  }
}
