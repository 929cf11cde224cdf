#include "tests/support/log_text.h"

#include "core/log.h"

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

int text_count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos && !what.empty(); at = text.find(what, at + 1))
    n++;
  return n;
}
