// The audit log of user events kept in two 128 KiB flash pages at 0x820000
// and 0x840000: 64-byte records appended in order, 2048 to a page. When the
// current page fills, the other page is wiped and becomes current.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t kUserLogPage0 = 0x820000;
constexpr uint32_t kUserLogPage1 = 0x840000;
constexpr int kUserLogRecordsPerPage = 2048;

enum UserLogEvent : uint32_t {
  kUserEventUndefined = 0,
  kUserEventResourceAccess = 1,
  kUserEventError = 2,
  kUserEventAlarm = 3,
  kUserEventStreamControl = 4,
  kUserEventUserCreated = 5,
  kUserEventLogin = 6,
  kUserEventLogout = 7,
};

struct __attribute__((packed)) UserLogRecord {
  uint32_t mask;      // event mask word; all ones marks a free record
  uint32_t time;      // seconds since 1970
  char user[20];      // "Guest" when none
  uint32_t event;     // a UserLogEvent
  uint8_t unused[32];
};
static_assert(sizeof(UserLogRecord) == 64);

enum UserLogPageState { kPageEmpty = 0, kPageInUse = 1, kPageFull = 2, kPageBad = 3 };

// Scans both pages (the flash must be open) and finds where the next record goes. 0 or -1.
int user_log_init();
// Appends a record (mask, the current time, the user, the event). 0 or -1.
int user_log_append(uint32_t mask, const char* user, uint32_t event);
// The newest records whose mask shares a bit with mask, newest first, one line each:
// "001 2026-Dec-12 19:40:00 Guest              LOGIN" (the name padded to 19). 0 or -1.
int get_user_data_log(uint32_t mask, std::string& out);
// The state of page 0 or 1 and the current page and record index (tests).
int user_log_page_state(int page);
int user_log_current(int* index);
