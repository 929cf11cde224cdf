/*
 * Expands a burn-in text template by copying plain characters and replacing each caret code with
 * text made from the frame counter or the local time. The writer stops at the limit, so a code's
 * text is cut when room runs out, and expansion ends once the output is full. osdExpandTemplate
 * reads the wall clock once and hands off to osd_expand_template_at, so every code in one
 * expansion sees the same instant.
 */
#include "capture/osd_template.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/clock.h"

namespace {

constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Output under construction: never more than limit characters.
struct TemplateOut {
  // buf must hold limit + 1 characters: full() stops writes at limit, and the terminator goes at
  // len afterwards.
  char* buf;
  int limit;
  int len = 0;

  bool full() const { return len >= limit; }
  void put(char c) {
    if (!full())
      buf[len++] = c;
  }
  // A code's text, cut to the room that is left.
  void append(const char* text) {
    for (; *text && !full(); ++text)
      buf[len++] = *text;
  }
};

struct TemplateTime {
  tm local;
  long usec;
};

void format_time(char* s, size_t n, const TemplateTime& t, unsigned time_format) {
  const tm& l = t.local;
  // Hour on the 12-hour clock: 0 gives 12, 13 gives 1, and 12 stays 12.
  const int h12 = (l.tm_hour + 11) % 12 + 1;
  switch (time_format) {
    case 0:
      std::snprintf(s, n, "%02d:%02d:%02d", l.tm_hour, l.tm_min, l.tm_sec);
      break;
    // Fractions are truncated, not rounded: 456789 microseconds give tenths 4, hundredths 45 and
    // thousandths 456.
    case 1:
      std::snprintf(s, n, "%02d:%02d:%02d.%1d", l.tm_hour, l.tm_min, l.tm_sec, int(t.usec / 100000));
      break;
    case 2:
      std::snprintf(s, n, "%02d:%02d:%02d.%02d", l.tm_hour, l.tm_min, l.tm_sec, int(t.usec / 10000));
      break;
    case 3:
      std::snprintf(s, n, "%02d:%02d:%02d.%03d", l.tm_hour, l.tm_min, l.tm_sec, int(t.usec / 1000));
      break;
    case 4:
      std::snprintf(s, n, "%02d:%02d", l.tm_hour, l.tm_min);
      break;
    case 5:
      std::snprintf(s, n, "% 2d:%02d%s", h12, l.tm_min, l.tm_hour > 11 ? "PM" : "AM");
      break;
    case 6:
      std::snprintf(s, n, "% 2d:%02d%s", h12, l.tm_min, l.tm_hour > 11 ? "p" : "a");
      break;
    // Unknown formats leave an empty string, so ^t expands to nothing.
    default:
      s[0] = 0;
      break;
  }
}

void format_date(char* s, size_t n, const tm& l, unsigned date_format) {
  char year[16];
  if (date_format & 2)
    std::snprintf(year, sizeof year, "%02d", l.tm_year % 100);
  else
    std::snprintf(year, sizeof year, "%4d", 1900 + l.tm_year);
  const int month = l.tm_mon + 1, day = l.tm_mday;
  const char* name = kMonthNames[l.tm_mon % 12];
  // Bits 2 and up, doubled, plus bit 0 pick the order, while bit 1 picks the two-digit year:
  // format 5 gives 1*2+1 = 3, day-name-year with a four-digit year. Orders past 9 print the year
  // alone.
  switch ((date_format >> 2) * 2 + (date_format & 1)) {
    case 0:
      std::snprintf(s, n, "%02d-%02d-%s", month, day, year);
      break;
    case 1:
      std::snprintf(s, n, "%02d-%02d-%s", day, month, year);
      break;
    case 2:
      std::snprintf(s, n, "%s-%02d-%s", name, day, year);
      break;
    case 3:
      std::snprintf(s, n, "%02d-%s-%s", day, name, year);
      break;
    case 4:
      std::snprintf(s, n, "%s %d, %s", name, day, year);
      break;
    case 5:
      std::snprintf(s, n, "%02d%s%s", day, name, year);
      break;
    case 6:
      std::snprintf(s, n, "%s%02d%02d", year, month, day);
      break;
    case 7:
      std::snprintf(s, n, "%s%s%02d", year, name, day);
      break;
    case 8:
      std::snprintf(s, n, "%s-%02d-%02d", year, month, day);
      break;
    case 9:
      std::snprintf(s, n, "%s-%s-%02d", year, name, day);
      break;
    default:
      std::snprintf(s, n, "%s", year);
      break;
  }
}

// One caret code's text into s.
void format_code(char* s, size_t n, char code, const OsdTextSettings& cs, uint32_t counter, const TemplateTime& t) {
  switch (code) {
    case 'c':
      // The counter is printed as a signed number, as the board does.
      std::snprintf(s, n, "%07d", int32_t(counter));
      break;
    case 'd':
      format_date(s, n, t.local, cs.date_format);
      break;
    case 't':
      format_time(s, n, t, cs.time_format);
      break;
    case 'n':
      std::snprintf(s, n, "\n");
      break;
    // Any other character, the caret included, stands for itself: ^^ gives one caret and ^x gives
    // x.
    default:
      std::snprintf(s, n, "%c", code);
      break;
  }
}

}  // namespace

void osd_expand_template_at(const OsdTextSettings& channel_settings, uint32_t frame_counter, const timeval& now,
                            const char* tmpl, char* out, int limit) {
  TemplateTime t{};
  const time_t secs = now.tv_sec;
  localtime_r(&secs, &t.local);
  t.usec = long(now.tv_usec);
  // A negative limit is taken as 0, so out then gets only its terminator.
  TemplateOut o{out, limit < 0 ? 0 : limit};
  for (const char* p = tmpl; *p && !o.full(); ++p) {
    if (*p != '^') {
      o.put(*p);
      continue;
    }
    if (!p[1])
      break;  // a caret at the end ends the expansion
    ++p;
    char code[64];
    // A code's text fits the 64-byte buffer, and append cuts it to the room left in out.
    format_code(code, sizeof code, *p, channel_settings, frame_counter, t);
    o.append(code);
  }
  out[o.len] = 0;
}

void osdExpandTemplate(const OsdTextSettings& channel_settings, uint32_t frame_counter, const char* tmpl, char* out,
                       int limit) {
  timeval now{};
  clock_wall_timeval(&now);
  osd_expand_template_at(channel_settings, frame_counter, now, tmpl, out, limit);
}
