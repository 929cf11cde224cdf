// What core calls in the subsystems above it: a setting applied to the
// capture, the burn-in, the display or the recorder, a key posted to the
// menus, the display woken when the streams stop. Core declares the calls;
// the program registers the subsystems' functions once, before main
// (app/registrations.cpp), in the way the log installs the platform's sink
// (platform/platform_log.h). Until then every call does nothing and reads
// report an idle board: no input, no display mode, no recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct OsdTextSettings;

// The capture input as the capture thread last published it.
struct HookInput {
  int width = 0;  // 0 until known
  int height = 0;
  int interlaced = -1;     // 1 interlaced, 0 progressive, -1 not yet known
  int frame_rate = 59940;  // millihertz; the field rate for interlaced inputs
  uint32_t video_status = 0;
};

struct CoreHooks {
  // Capture.
  HookInput (*input)() = [] { return HookInput{}; };
  // The automatic size of stream B from the capture size (in place).
  void (*stream_b_size)(int* width, int* height) = [](int*, int*) {};
  // The capture settings changed: the capture thread rebuilds.
  void (*capture_changed)() = [] {};
  // A burn-in channel's (0, 1) or the display's (2) text settings changed.
  void (*osd_apply)(int channel, OsdTextSettings* settings) = [](int, OsdTextSettings*) {};
  // Display.
  void (*display_update)() = [] {};
  void (*display_power_off)() = [] {};
  void (*display_std)(int std) = [](int) {};
  int (*display_mode)() = [] { return 0; };  // 1 pass-through, 2 colour bars
  // "Output.Passthru" and "Output.Colorbars" applied: nullptr, or the error text.
  const char* (*output_passthru)(std::string_view text) = [](std::string_view) -> const char* { return nullptr; };
  const char* (*output_colorbars)(std::string_view text) = [](std::string_view) -> const char* { return nullptr; };
  // Wakes the display thread (the streams stopped).
  void (*display_wakeup)() = [] {};
  // Recorder: its state and storage as setting texts (the length written), the branding archive's size.
  int (*recording_status)(char* buf, size_t size) = [](char* buf, size_t size) { return size ? (*buf = 0) : 0; };
  int (*recording_storage)(char* buf, size_t size) = [](char* buf, size_t size) { return size ? (*buf = 0) : 0; };
  int (*branding_archive_size)() = [] { return 0; };
  // The 90 kHz time the running recording started at.
  uint32_t (*recording_start_ts)() = [] { return 0u; };
  // The name recordings carry of the firmware that wrote them.
  void (*writer_name)(const char* name) = [](const char*) {};
  // Menus: a key as if pressed.
  void (*post_key)(uint32_t key) = [](uint32_t) {};
};

// Installs the subsystems' calls (once, before any thread).
void core_hooks_set(const CoreHooks& hooks);
const CoreHooks& core_hooks();
