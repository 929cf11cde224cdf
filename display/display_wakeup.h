// Wakes the display thread so that it re-reads its environment.
#pragma once

void displayWakeup();
// Calls of displayWakeup so far (tests of the modules that call it).
int display_wakeup_count();
