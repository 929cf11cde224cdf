#include "ui/ui_recording.h"

// Placeholder until the user interface's state exists: no recording has
// been started from the user interface yet.
uint32_t ui_recording_start_ts() { return 0; }
