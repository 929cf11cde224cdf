// The user audit log in its two flash pages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/flash.h"
#include "core/log.h"
#include "core/user_log.h"
#include "platform/clock.h"
#include "platform/sim/sim_flash.h"
#include "tests/support/test_board.h"

namespace {

class UserLog : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(board_.ok());
    ASSERT_EQ(0, mtd_open());
  }
  void TearDown() override { mtd_close(); }
  // Builds a record by hand at page_off + index * 64. It is filled with 0xFF first so that fields
  // not set look like erased flash; the check on 64 expects the record to be exactly one 64-byte
  // slot.
  void write_record(uint32_t page_off, int index, uint32_t mask) {
    UserLogRecord r;
    std::memset(&r, 0xFF, sizeof r);
    r.mask = mask;
    r.time = 0;
    std::strcpy(r.user, "x");
    r.event = 1;
    ASSERT_EQ(64, mtd_write(&r, page_off + index * 64, sizeof r));
  }
  TestBoard board_;
};

TEST_F(UserLog, AppendsAndReadsNewestFirst) {
  ASSERT_EQ(0, user_log_init());
  int idx = -1;
  EXPECT_EQ(0, user_log_current(&idx));
  EXPECT_EQ(0, idx);
  setenv("TZ", "UTC", 1);
  tzset();
  // TZ is set to UTC and applied with tzset before the clock is set, so the formatted times below
  // do not depend on the host's zone.
  clock_wall_set(1765568400);  // 2025-12-12 19:40:00 UTC
  ASSERT_EQ(0, user_log_append(1, nullptr, kUserEventLogin));
  ASSERT_EQ(0, user_log_append(2, "operator", kUserEventAlarm));
  ASSERT_EQ(0, user_log_append(1, "operator", kUserEventLogout));
  std::string out;
  ASSERT_EQ(0, get_user_data_log(1, out));
  // Newest first, numbered from 001. A null user is shown as Guest, and with argument 1 the record
  // appended with 2 is left out; with 3 it comes back.
  EXPECT_EQ("001 2025-Dec-12 19:40:00 operator           LOGOUT\n"
            "002 2025-Dec-12 19:40:00 Guest              LOGIN\n",
            out);
  ASSERT_EQ(0, get_user_data_log(3, out));
  EXPECT_NE(std::string::npos, out.find("002 2025-Dec-12 19:40:00 operator           ALARM\n"));

  // A restart finds the next free record.
  ASSERT_EQ(0, user_log_init());
  EXPECT_EQ(0, user_log_current(&idx));
  // Three appends were made, so scanning the page at start-up finds record 3 as the first free
  // one.
  EXPECT_EQ(3, idx);
  EXPECT_EQ(kPageInUse, user_log_page_state(0));
}

TEST_F(UserLog, FullPageMovesToTheOtherAndBrokenPagesAreWiped) {
  // Only page 1 holds a record, so start-up takes it as the page in use and continues after that
  // record.
  write_record(kUserLogPage1, 0, 1);  // stale contents of the other page
  ASSERT_EQ(0, user_log_init());
  EXPECT_EQ(1, user_log_current(nullptr));  // the page in use
  ASSERT_EQ(0, user_log_init());
  // Page 1 already holds one record, so kUserLogRecordsPerPage - 1 appends fill it; the log then
  // moves to page 0 at record 0.
  for (int i = 1; i < kUserLogRecordsPerPage; ++i)
    ASSERT_EQ(0, user_log_append(1, "u", kUserEventError));
  EXPECT_EQ(kPageFull, user_log_page_state(1));
  int idx = -1;
  EXPECT_EQ(0, user_log_current(&idx));
  EXPECT_EQ(0, idx);

  // A page whose records have a gap is wiped at start-up.
  write_record(kUserLogPage0, 5, 1);
  ASSERT_EQ(0, user_log_init());
  EXPECT_EQ(kPageEmpty, user_log_page_state(0));
  EXPECT_EQ(0, user_log_current(&idx));

  // Both pages in use: both wiped.
  write_record(kUserLogPage0, 0, 1);
  auto flash = sim_flash_get();
  // Page 1 is full, so it is erased first: a NOR write can only clear bits, and the new record
  // must land on erased bytes.
  ASSERT_EQ(0, mtd_erase_block(kUserLogPage1, 0x20000));
  write_record(kUserLogPage1, 0, 1);
  ASSERT_EQ(0, user_log_init());
  EXPECT_EQ(kPageEmpty, user_log_page_state(0));
  EXPECT_EQ(kPageEmpty, user_log_page_state(1));

  // A page that cannot be erased is bad.
  write_record(kUserLogPage1, 3, 1);
  // With the erase of page 1 made to fail, the gap at record 3 cannot be wiped, so the page is
  // marked bad while start-up still returns 0.
  flash->fail_erase_at(kUserLogPage1);
  ASSERT_EQ(0, user_log_init());
  EXPECT_EQ(kPageBad, user_log_page_state(1));
  flash->fail_erase_at(-1);
}

}  // namespace
