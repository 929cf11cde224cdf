// Placeholders for the second menus issue: the setup tree and the menus the
// recording remedies open, the advanced configuration menus, the Diagnostics
// Menu and the firmware update action. Each only logs its call.
#include "core/log.h"
#include "ui/ui_actions.h"

namespace {
void not_built(const char* name) { log_printf("%s: not built yet\n", name); }
}  // namespace

void setup_menu() { not_built("setup_menu"); }
void advanced_options_menu() { not_built("advanced_options_menu"); }
void advanced_video_menu() { not_built("advanced_video_menu"); }
void keypad_gpio_menu() { not_built("keypad_gpio_menu"); }
void diagnostics_menu() { not_built("diagnostics_menu"); }
void recording_storage_menu() { not_built("recording_storage_menu"); }
void recording_format_menu() { not_built("recording_format_menu"); }
void audio_input_menu() { not_built("audio_input_menu"); }
void bitrate_menu() { not_built("bitrate_menu"); }
void update_firmware_action(const char* path) { log_printf("%s: %s (not built yet)\n", __func__, path); }
