/*
 * Keeps the user audit log in two flash pages used in turn, with a mutex-guarded record of each
 * page's state, the current page and the next free record index. user_log_init must succeed first;
 * until it picks a page, appends and reads return -1. An append writes one record at the index
 * and, when the page fills, moves to the freshly erased other page. A read walks the current page,
 * then the other, newest record first.
 */
#include "core/user_log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/flash.h"
#include "core/log.h"
#include "platform/clock.h"

namespace {

constexpr const char* kEventNames[] = {"UNDEFINED", "RESOURCE ACCESS", "ERROR",        "ALARM",
                                       "STREAM CONTROL", "USER CREATED", "LOGIN", "LOGOUT"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct UserLogState {
  std::mutex lock;
  int state[2] = {kPageEmpty, kPageEmpty};
  int current = -1;  // page, -1 when the log is stopped or not scanned
  int index = 0;     // next free record of the current page
};

UserLogState g_ulog;

uint32_t page_offset(int page) { return page == 0 ? kUserLogPage0 : kUserLogPage1; }

// Reads all 2048 records of the page; true only when mtd_read returns the full byte count.
bool read_page(int page, std::vector<UserLogRecord>& recs) {
  recs.resize(kUserLogRecordsPerPage);
  return mtd_read(recs.data(), page_offset(page), recs.size() * sizeof(UserLogRecord)) ==
         static_cast<int>(recs.size() * sizeof(UserLogRecord));
}

int erase_page_locked(int page) {
  // 0x20000 bytes is one 128 KiB page, the distance between the two page offsets. A failed erase
  // marks the page bad so init never picks it.
  if (mtd_erase_block(page_offset(page), 0x20000) < 0) {
    log_printf("%s: block erase failed for page %d\n", "erasePage", page);
    g_ulog.state[page] = kPageBad;
    return -1;
  }
  g_ulog.state[page] = kPageEmpty;
  return 0;
}

// Records written from the page's start: their count, or -1 when the written
// records do not form one run.
int used_run(const std::vector<UserLogRecord>& recs) {
  int n = 0;
  // A record whose mask is all ones is free. E.g. three written records followed by free ones give
  // 3. A written record after a free one gives -1.
  while (n < static_cast<int>(recs.size()) && recs[n].mask != 0xFFFFFFFFu)
    ++n;
  for (size_t i = n; i < recs.size(); ++i)
    if (recs[i].mask != 0xFFFFFFFFu)
      return -1;
  return n;
}

}  // namespace

int user_log_init() {
  std::lock_guard<std::mutex> lk(g_ulog.lock);
  int used[2] = {0, 0};
  for (int p = 0; p < 2; ++p) {
    std::vector<UserLogRecord> recs;
    if (!read_page(p, recs)) {
      g_ulog.state[p] = kPageBad;
      continue;
    }
    used[p] = used_run(recs);
    if (used[p] < 0) {
      used[p] = 0;
      // A page whose written records are not one run is wiped; if that erase fails the page stays
      // bad.
      erase_page_locked(p);
      continue;
    }
    g_ulog.state[p] = used[p] == 0 ? kPageEmpty : used[p] == kUserLogRecordsPerPage ? kPageFull : kPageInUse;
  }
  int* st = g_ulog.state;
  // Two full pages or two pages in use leave no single place to continue, so both are wiped and
  // writing restarts at page 0.
  if ((st[0] == kPageFull && st[1] == kPageFull) || (st[0] == kPageInUse && st[1] == kPageInUse)) {
    erase_page_locked(0);
    erase_page_locked(1);
    used[0] = used[1] = 0;
  }
  g_ulog.current = -1;
  // A page in use is preferred over an empty one, the lower page first. With no page in use or
  // empty, current stays -1 and init returns -1.
  for (int want : {kPageInUse, kPageEmpty}) {
    for (int p = 0; p < 2 && g_ulog.current < 0; ++p)
      if (st[p] == want)
        g_ulog.current = p;
    if (g_ulog.current >= 0)
      break;
  }
  g_ulog.index = g_ulog.current >= 0 ? used[g_ulog.current] : 0;
  return g_ulog.current >= 0 ? 0 : -1;
}

int user_log_append(uint32_t mask, const char* user, uint32_t event) {
  std::lock_guard<std::mutex> lk(g_ulog.lock);
  if (g_ulog.current < 0)
    return -1;
  UserLogRecord r;
  // Filling with 0xFF first leaves the unused bytes as erased flash.
  std::memset(&r, 0xFF, sizeof r);
  r.mask = mask;
  r.time = static_cast<uint32_t>(clock_wall_time());
  std::memset(r.user, 0, sizeof r.user);
  // A null or empty user is written as "Guest"; longer names are cut to 19 characters plus the
  // terminator.
  std::snprintf(r.user, sizeof r.user, "%s", user && *user ? user : "Guest");
  r.event = event;
  int page = g_ulog.current;
  uint32_t off = page_offset(page) + static_cast<uint32_t>(g_ulog.index) * sizeof r;
  if (mtd_write(&r, off, sizeof r) != static_cast<int>(sizeof r))
    return -1;
  g_ulog.state[page] = kPageInUse;
  // After the 2048th record the page is marked full, the other page is erased and writing restarts
  // at its record 0. A failed erase leaves current at -1.
  if (++g_ulog.index == kUserLogRecordsPerPage) {
    g_ulog.state[page] = kPageFull;
    int other = 1 - page;
    g_ulog.index = 0;
    g_ulog.current = erase_page_locked(other) == 0 ? other : -1;  // a bad page stops the log
  }
  return 0;
}

int get_user_data_log(uint32_t mask, std::string& out) {
  std::lock_guard<std::mutex> lk(g_ulog.lock);
  out.clear();
  if (g_ulog.current < 0)
    return -1;
  int n = 0;
  // The current page first, then the full one before it; newest first within each.
  int pages[2] = {g_ulog.current, 1 - g_ulog.current};
  for (int p : pages) {
    // Empty and bad pages are skipped, so after a fresh wipe only the current page contributes.
    if (g_ulog.state[p] != kPageInUse && g_ulog.state[p] != kPageFull)
      continue;
    std::vector<UserLogRecord> recs;
    if (!read_page(p, recs))
      return -1;
    int used = used_run(recs);
    for (int i = used - 1; i >= 0; --i) {
      const UserLogRecord& r = recs[i];
      if (!(r.mask & mask))
        continue;
      time_t t = r.time;
      struct tm tm {};
      localtime_r(&t, &tm);
      char user[21];
      // The stored name has 20 bytes and need not be terminated, so it is copied and terminated
      // here.
      std::memcpy(user, r.user, 20);
      user[20] = 0;
      char line[128];
      // n numbers matching records across both pages from 001; an event above 7 prints
      // "UNDEFINED".
      std::snprintf(line, sizeof line, "%03d %.4d-%s-%.2d %.2d:%.2d:%.2d %-19s%s\n", ++n, tm.tm_year + 1900,
                    kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, user,
                    r.event < 8 ? kEventNames[r.event] : "UNDEFINED");
      out += line;
    }
  }
  return 0;
}

int user_log_page_state(int page) {
  std::lock_guard<std::mutex> lk(g_ulog.lock);
  // Any page number other than 0 or 1 gives -1.
  return page == 0 || page == 1 ? g_ulog.state[page] : -1;
}

int user_log_current(int* index) {
  std::lock_guard<std::mutex> lk(g_ulog.lock);
  if (index)
    *index = g_ulog.index;
  return g_ulog.current;
}
