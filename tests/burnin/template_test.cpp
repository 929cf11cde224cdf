// Text templates: every code, the date and time layouts, the 179-character
// cut, and the clock service as the source of the time.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "capture/osd_template.h"
#include "platform/clock.h"
#include "platform/sim/clock_sim.h"

namespace {

// An instant in UTC.
timeval utc(int year, int mon, int day, int hour, int min, int sec, long usec = 0) {
  // timegm reads the fields as UTC, so the instant does not depend on TZ.
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  timeval tv{};
  tv.tv_sec = timegm(&t);
  tv.tv_usec = usec;
  return tv;
}

class TemplateTest : public ::testing::Test {
 protected:
  // Forcing TZ to UTC makes the local-time layouts print the same fields that utc() was built
  // from.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Passes null to clock_wall_hold after every test, including those that hold a time.
  void TearDown() override { clock_wall_hold(nullptr); }

  std::string expand(const char* tmpl, int date_format, int time_format, const timeval& now,
                     uint32_t counter = 0) {
    OsdTextSettings s{};
    s.date_format = uint8_t(date_format);
    s.time_format = uint8_t(time_format);
    char out[kOsdTextSize];
    // Filling the buffer with 'Z' makes a missing terminator show up as trailing Zs in the
    // returned string.
    std::memset(out, 'Z', sizeof out);
    osd_expand_template_at(s, counter, now, tmpl, out, kOsdTextLimit);
    return out;
  }
};

// The 375123 µs part shows that fractions are truncated, not rounded: two digits give .37, not
// .38.
const timeval k20240305 = utc(2024, 3, 5, 14, 5, 9, 375123);

// Formats 8 and 10 print the day without padding ("5"); format 63 gives the same text as 22.
TEST_F(TemplateTest, DateLayoutsByFormatValue) {
  struct Case {
    int format;
    const char* text;
  };
  const Case cases[] = {
      {0, "03-05-2024"},  {1, "05-03-2024"},  {2, "03-05-24"},   {3, "05-03-24"},   {4, "Mar-05-2024"},
      {5, "05-Mar-2024"}, {6, "Mar-05-24"},   {8, "Mar 5, 2024"}, {9, "05Mar2024"}, {10, "Mar 5, 24"},
      {12, "20240305"},   {13, "2024Mar05"},  {14, "240305"},    {15, "24Mar05"},   {16, "2024-03-05"},
      {17, "2024-Mar-05"}, {18, "24-03-05"},  {20, "2024"},      {22, "24"},        {63, "24"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, expand("^d", c.format, 0, k20240305)) << "date format " << c.format;
}

// The 12-hour layouts print 12 for both midnight and noon.
TEST_F(TemplateTest, TimeLayoutsByFormatValue) {
  struct Case {
    int format;
    timeval at;
    const char* text;
  };
  const Case cases[] = {
      {0, k20240305, "14:05:09"},
      {1, k20240305, "14:05:09.3"},
      {2, k20240305, "14:05:09.37"},
      {3, k20240305, "14:05:09.375"},
      {4, k20240305, "14:05"},
      {5, k20240305, " 2:05PM"},
      {6, k20240305, " 2:05p"},
      {7, k20240305, ""},
      // "% 2d": the space flag puts a space before a two-digit hour too.
      {5, utc(2024, 3, 5, 0, 30, 0), " 12:30AM"},
      {5, utc(2024, 3, 5, 9, 5, 0), " 9:05AM"},
      {5, utc(2024, 3, 5, 12, 0, 0), " 12:00PM"},
      {6, utc(2024, 3, 5, 23, 59, 59), " 11:59p"},
      {6, utc(2024, 3, 5, 0, 0, 0), " 12:00a"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, expand("^t", 0, c.format, c.at)) << "time format " << c.format;
}

// An unknown code prints its letter, "^^" prints a caret, and a caret at the end of the template
// prints nothing.
TEST_F(TemplateTest, CodesAndPlainCharacters) {
  struct Case {
    const char* tmpl;
    const char* text;
  };
  const Case cases[] = {
      {"Cam 1 ^d ^t", "Cam 1 2024-03-05 14:05:09"},
      {"abc^", "abc"},
      {"a^^b", "a^b"},
      {"x^qy", "xqy"},
      {"L1^nL2", "L1\nL2"},
      {"", ""},
      {"^", ""},
      {"^c", "0000000"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.text, expand(c.tmpl, 16, 0, k20240305)) << c.tmpl;
}

// Seven digits is a minimum width: 10000000 prints all eight digits, and the sign of -1 takes one
// of the seven places.
TEST_F(TemplateTest, CounterIsSevenDigitsSigned) {
  EXPECT_EQ("0000000", expand("^c", 0, 0, k20240305, 0));
  EXPECT_EQ("0000042", expand("^c", 0, 0, k20240305, 42));
  EXPECT_EQ("10000000", expand("^c", 0, 0, k20240305, 10000000));
  // The counter wraps at 2^32 and is printed as a signed number.
  EXPECT_EQ("-000001", expand("^c", 0, 0, k20240305, 0xFFFFFFFFu));
  EXPECT_EQ("-2147483648", expand("^c", 0, 0, k20240305, 0x80000000u));
}

// 179 characters fit; with 175 characters before the date, only "2024" fits, and the rest of the
// date and "XYZ" are dropped.
TEST_F(TemplateTest, OutputIsCutAt179Characters) {
  const std::string plain(200, 'p');
  EXPECT_EQ(std::string(179, 'p'), expand(plain.c_str(), 16, 0, k20240305));

  // A date code whose text starts at position 175 gives its first four characters.
  const std::string before(175, 'b');
  EXPECT_EQ(before + "2024", expand((before + "^dXYZ").c_str(), 16, 0, k20240305));

  // A smaller limit is honoured and the output is terminated.
  OsdTextSettings s{};
  char out[8];
  std::memset(out, 'Z', sizeof out);
  // The limit of 5 gives five characters plus the terminator inside the 8-byte buffer.
  osd_expand_template_at(s, 0, k20240305, "abcdefghij", out, 5);
  EXPECT_STREQ("abcde", out);
}

TEST_F(TemplateTest, TimeComesFromTheClockService) {
  // With time format 2, the 990000 µs of the held time prints as .99; the counter 7 prints as
  // 0000007.
  const timeval held = utc(2031, 12, 31, 23, 59, 58, 990000);
  clock_wall_hold(&held);
  OsdTextSettings s{};
  s.date_format = 16;
  s.time_format = 2;
  char out[kOsdTextSize];
  osdExpandTemplate(s, 7, "^d ^t ^c", out, kOsdTextLimit);
  EXPECT_STREQ("2031-12-31 23:59:58.99 0000007", out);

  // A setting moves the held clock.
  ASSERT_EQ(0, clock_wall_set_us(utc(2020, 1, 2, 3, 4, 5).tv_sec, 600000));
  osdExpandTemplate(s, 0, "^d ^t", out, kOsdTextLimit);
  EXPECT_STREQ("2020-01-02 03:04:05.60", out);
}

TEST_F(TemplateTest, ClockSetterRefusesWhatThe32BitClockCannotHold) {
  const timeval held = utc(2024, 1, 1, 0, 0, 0);
  clock_wall_hold(&held);
  struct Case {
    int64_t sec, usec;
  };
  // Refused inputs are 2^31 seconds (one past INT32_MAX), negative seconds, and microseconds of
  // 1000000 or below 0; each must return -1 with EINVAL.
  const Case refused[] = {{int64_t(1) << 31, 0}, {-1, 0}, {0, 1000000}, {0, -1}};
  for (const Case& c : refused) {
    errno = 0;
    EXPECT_EQ(-1, clock_wall_set_us(c.sec, c.usec)) << c.sec << " " << c.usec;
    EXPECT_EQ(EINVAL, errno);
  }
  // A refused setting leaves the held time as it was.
  EXPECT_EQ(held.tv_sec, clock_wall_time());
  // INT32_MAX seconds with 999999 µs is the largest value the setter accepts.
  EXPECT_EQ(0, clock_wall_set_us(INT32_MAX, 999999));
  EXPECT_EQ(INT32_MAX, clock_wall_time());
}

}  // namespace
