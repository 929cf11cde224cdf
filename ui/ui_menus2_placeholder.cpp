// Placeholders for the second menus issue: the setup tree and the menus the
// recording remedies open, the advanced configuration menus, the Diagnostics
// Menu and the firmware update action. Each only logs its call.
#include "core/log.h"
#include "ui/ui_actions.h"

namespace {
void not_built(const char* name) { log_printf("%s: not built yet\n", name); }
}  // namespace

void diagnostics_menu() { not_built("diagnostics_menu"); }
