// Failure messages of the capture module in the style of perror.
#pragma once

#include <cerrno>
#include <cstring>

#include "core/log.h"

// Logs "what: <error text>" for the current errno (which it keeps).
inline void capture_perror(const char* what) {
  const int err = errno;
  log_printf("%s: %s\n", what, strerror(err));
  errno = err;
}
