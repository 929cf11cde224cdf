/*
 * Hands out one function-local mutex, built on first call and shared by every caller.
 */
#include "core/codec_lock.h"

std::mutex& codec_lock() {
  static std::mutex lock;
  return lock;
}
