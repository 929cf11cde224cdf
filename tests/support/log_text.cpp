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
