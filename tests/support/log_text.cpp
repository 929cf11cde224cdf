/*
 * Turns the log ring into strings, drained in 4096-byte chunks; LogCapture keeps appending what
 * each read drains, so its text grows from its creation on and every search sees the whole of it.
 */
#include "tests/support/log_text.h"

#include "core/log.h"
#include "tests/support/eventually.h"

std::string log_drain_text() {
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = log_read(buf, sizeof buf)) > 0)
    out.append(buf, n);
  return out;
}

std::string log_peek_text() {
  log_mark(0);
  std::string out = log_drain_text();
  log_mark(1);
  return out;
}

// Drains and discards whatever was logged before, so text() starts at this capture's creation.
LogCapture::LogCapture() { log_drain_text(); }

const std::string& LogCapture::text() {
  // Another drain of the ring would take text this capture then never sees.
  text_ += log_drain_text();
  return text_;
}

bool LogCapture::has(const std::string& s) { return text().find(s) != std::string::npos; }

size_t LogCapture::count(const std::string& s) { return size_t(text_count(text(), s)); }

bool LogCapture::wait_for(const std::string& s, int ms, size_t from) {
  return eventually([&] { return text().find(s, from) != std::string::npos; }, ms);
}

bool LogCapture::wait_count(const std::string& s, size_t n, int ms) {
  return eventually([&] { return count(s) >= n; }, ms);
}

int text_count(const std::string& text, const std::string& what) {
  int n = 0;
  // Each search resumes one past the last match: "aa" in "aaa" counts 2; an empty what counts 0.
  for (size_t at = text.find(what); at != std::string::npos && !what.empty(); at = text.find(what, at + 1))
    n++;
  return n;
}
