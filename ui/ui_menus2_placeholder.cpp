// Placeholders for the second menus issue: the setup tree and the menus the
// recording remedies open, the advanced configuration menus, the Overlays
// menu, the Diagnostics Menu, the secondary overlays and the firmware update
// action. Each only logs its call; the secondary overlays are also counted.
#include <mutex>

#include "core/log.h"
#include "ui/ui_actions.h"

namespace {
std::mutex g_lock;
UiActionCounts g_counts;

void not_built(const char* name) { log_printf("%s: not built yet\n", name); }
}  // namespace

UiActionCounts ui_action_counts() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_counts;
}

void ui_action_counts_reset() {
  std::lock_guard<std::mutex> g(g_lock);
  g_counts = UiActionCounts{};
}

void setup_menu() { not_built("setup_menu"); }
void advanced_options_menu() { not_built("advanced_options_menu"); }
void advanced_video_menu() { not_built("advanced_video_menu"); }
void keypad_gpio_menu() { not_built("keypad_gpio_menu"); }
void overlays_menu() { not_built("overlays_menu"); }
void recording_storage_menu() { not_built("recording_storage_menu"); }
void recording_format_menu() { not_built("recording_format_menu"); }
void audio_input_menu() { not_built("audio_input_menu"); }
void bitrate_menu() { not_built("bitrate_menu"); }
void overlay_setup_menu(int n) { log_printf("%s: %d (not built yet)\n", "overlay_setup_menu", n); }
void toggle_secondary_overlay(int n) {
  log_printf("%s: %d (not built yet)\n", __func__, n);
  std::lock_guard<std::mutex> g(g_lock);
  g_counts.toggle_overlay += 1;
}
void render_secondary_overlay(int n) {
  log_printf("%s: %d (not built yet)\n", __func__, n);
  std::lock_guard<std::mutex> g(g_lock);
  g_counts.render_overlay += 1;
}
void update_firmware_action(const char* path) { log_printf("%s: %s (not built yet)\n", __func__, path); }
