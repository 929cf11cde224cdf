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
