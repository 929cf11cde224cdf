#include "display/display_mode_placeholder.h"

#include <atomic>

namespace {
std::atomic<int> g_update_count{0};
}  // namespace

// Placeholder until the display mode setters exist: the call is only counted.
void updateDisplayFromParams_placeholder() { g_update_count.fetch_add(1); }

int display_update_from_params_count() { return g_update_count.load(); }

// Placeholder until the display mode setters exist.
void setDisplayPowerOff_placeholder() {}
