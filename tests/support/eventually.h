// Waiting in a test for what another thread or the running program does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls until the condition holds; the limit only ends a hang (a loaded host
// is slow, and a test never judges it by its time).
inline bool eventually(const std::function<bool()>& cond, int ms = 120000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
