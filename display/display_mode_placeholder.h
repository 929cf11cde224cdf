// Display-mode setters that the display thread's code will provide.
#pragma once

// Placeholder until the display mode setters exist: copies the display
// settings to the display thread and wakes it.
void updateDisplayFromParams_placeholder();
// Calls of updateDisplayFromParams_placeholder so far (tests of its callers).
int display_update_from_params_count();
// Placeholder until the display mode setters exist: puts the display thread in power-off mode.
void setDisplayPowerOff_placeholder();
