#include "display/display_wakeup.h"

#include <atomic>

namespace {
std::atomic<int> g_wakeups{0};
}

// Placeholder until the display thread exists: there is no thread to wake
// yet, so the call is only counted.
void displayWakeup() { g_wakeups.fetch_add(1); }

int display_wakeup_count() { return g_wakeups.load(); }
