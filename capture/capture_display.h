// What the capture tells the display: a video-processing reset sets the
// display's mode word to kDisplayReset and wakes the display thread to
// re-read it. The display registers the calls once at start-up, before any
// thread starts (display_register); a call before that is reported by
// hook_unset (core/hooks.h) and tells nobody.
#pragma once

#include <atomic>
#include <cstdint>

struct DisplayEnv;

// The value the reset stores in the display's mode word: the display's
// "Reset" mode (kDisplayReset, display/display_mode.h, which holds the two
// equal).
constexpr int32_t kCaptureDisplayReset = 7;

struct CaptureDisplayHooks {
  std::atomic<int32_t>* (*mode_word)(DisplayEnv* display);  // the word that picks what the display shows
  void (*wakeup)();                                         // the display thread re-reads its environment
};
void capture_set_display_hooks(const CaptureDisplayHooks& hooks);

// For the capture thread: the display's mode word (none without a display or
// hooks), and the wake-up (nothing without hooks).
std::atomic<int32_t>* capture_display_mode_word(DisplayEnv* display);
void capture_display_wakeup();
