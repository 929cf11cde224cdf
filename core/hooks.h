// What core calls in the subsystems above it: a setting applied to the
// capture, the burn-in, the display or the recorder, a key posted to the
// menus, the display woken when the streams stop. Core declares the calls;
// the program registers the subsystems' functions once, before any thread
// (dvr_register, app/registrations.cpp), in the way the log installs the
// platform's sink (platform/platform_log.h). A call made before that is a
// fault of the program that made it: a debug build stops there, naming the
// call (hook_unset); a release build does nothing and reads report an idle
// board: no input, no display mode, no recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

struct OsdTextSettings;

// A call up that nobody registered: a debug build aborts, naming it (the
// registering function of the floor above was not called); a release build
// goes on with the call's idle answer. The lower floors' other hooks
// (record/storage_ui.h, capture/capture_display.h, ui/overlay_env.h,
// core/remote_files_shared.h) report through it too.
void hook_unset(const char* name);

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
  HookInput (*input)() = [] { hook_unset("input"); return HookInput{}; };
  // The automatic size of stream B from the capture size (in place).
  void (*stream_b_size)(int* width, int* height) = [](int*, int*) { hook_unset("stream_b_size"); };
  // The capture settings changed: the capture thread rebuilds.
  void (*capture_changed)() = [] { hook_unset("capture_changed"); };
  // A burn-in channel's (0, 1) or the display's (2) text settings changed.
  void (*osd_apply)(int channel, OsdTextSettings* settings) = [](int, OsdTextSettings*) { hook_unset("osd_apply"); };
  // Display.
  void (*display_update)() = [] { hook_unset("display_update"); };
  void (*display_std)(int std) = [](int) { hook_unset("display_std"); };
  int (*display_mode)() = [] { hook_unset("display_mode"); return 0; };  // 1 pass-through, 2 colour bars
  // "Output.Passthru" and "Output.Colorbars" applied: nullptr, or the error text.
  const char* (*output_passthru)(std::string_view text) = [](std::string_view) -> const char* {
    hook_unset("output_passthru");
    return nullptr;
  };
  const char* (*output_colorbars)(std::string_view text) = [](std::string_view) -> const char* {
    hook_unset("output_colorbars");
    return nullptr;
  };
  // Wakes the display thread (the streams stopped).
  void (*display_wakeup)() = [] { hook_unset("display_wakeup"); };
  // Recorder: its state and storage as setting texts (the length written), the branding archive's size.
  int (*recording_status)(char* buf, size_t size) = [](char* buf, size_t size) {
    hook_unset("recording_status");
    return size ? (*buf = 0) : 0;
  };
  int (*recording_storage)(char* buf, size_t size) = [](char* buf, size_t size) {
    hook_unset("recording_storage");
    return size ? (*buf = 0) : 0;
  };
  int (*branding_archive_size)() = [] { hook_unset("branding_archive_size"); return 0; };
  // The 90 kHz time the running recording started at.
  uint32_t (*recording_start_ts)() = [] { hook_unset("recording_start_ts"); return 0u; };
  // The name recordings carry of the firmware that wrote them.
  void (*writer_name)(const char* name) = [](const char*) { hook_unset("writer_name"); };
  // Menus: a key as if pressed.
  void (*post_key)(uint32_t key) = [](uint32_t) { hook_unset("post_key"); };
};

// Installs the subsystems' calls (once, before any thread).
void core_hooks_set(const CoreHooks& hooks);
const CoreHooks& core_hooks();
