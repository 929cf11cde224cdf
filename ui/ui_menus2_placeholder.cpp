// Placeholders for the second menus issue: the advanced configuration menus,
// the Overlays menu, the Diagnostics Menu, the secondary overlays and the
// firmware update action. Each only logs its call.
#include "core/log.h"
#include "ui/ui_actions.h"

// Counted with the first menus' placeholders (tests).
void ui_action_count_overlay(bool render);

void advanced_options_menu() { log_printf("%s: not built yet\n", "advanced_options_menu"); }
void advanced_video_menu() { log_printf("%s: not built yet\n", "advanced_video_menu"); }
void keypad_gpio_menu() { log_printf("%s: not built yet\n", "keypad_gpio_menu"); }
void overlays_menu() { log_printf("%s: not built yet\n", "overlays_menu"); }
void diagnostics_menu() { log_printf("%s: not built yet\n", "diagnostics_menu"); }
void toggle_secondary_overlay(int n) {
  log_printf("%s: %d (not built yet)\n", __func__, n);
  ui_action_count_overlay(false);
}
void render_secondary_overlay(int n) {
  log_printf("%s: %d (not built yet)\n", __func__, n);
  ui_action_count_overlay(true);
}
void update_firmware_action(const char* path) {
  log_printf("%s: %s (not built yet)\n", __func__, path);
}
