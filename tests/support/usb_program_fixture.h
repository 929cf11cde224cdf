// What the whole-program USB tests share: waiting on the running board and
// counting the commands its router was asked to run.
#pragma once

#include <string>

#include "platform/shell.h"
#include "tests/support/eventually.h"

// How many commands the router ran that contain the text.
inline int commands_with(const std::string& text) {
  int n = 0;
  for (const auto& c : shell_history())
    n += c.find(text) != std::string::npos ? 1 : 0;
  return n;
}
