// What the whole-program USB tests share: waiting on the running board and
// counting the commands its router was asked to run.
#pragma once

#include <unistd.h>

#include <functional>
#include <string>

#include "platform/shell.h"

// Polls until the condition holds (a hang only: a loaded host is slow, never judged by time).
inline bool eventually(const std::function<bool()>& cond, int seconds = 240) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (cond())
      return true;
    usleep(100000);
  }
  return cond();
}

// How many commands the router ran that contain the text.
inline int commands_with(const std::string& text) {
  int n = 0;
  for (const auto& c : shell_history())
    n += c.find(text) != std::string::npos ? 1 : 0;
  return n;
}
