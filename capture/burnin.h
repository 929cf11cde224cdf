// Burn-in of text and images into the captured frames.
#pragma once

#include "core/param_block.h"

// Lays out channel 0 to 3 with its settings (a channel outside 0-3 or no
// settings does nothing).
void osdApplyParams(int channel, OsdTextSettings* settings);

// Calls of osdApplyParams so far for a channel (tests of its callers).
int osd_apply_params_count(int channel);

// Start-up of the burn-in: fonts, slots and channels from the settings.
void osdInit(ParamBlock* params);
