// Display-mode setters that the display thread's code will provide.
#pragma once

// Placeholder until the display mode setters exist: copies the display
// settings to the display thread and wakes it.
void updateDisplayFromParams_placeholder();
// Placeholder until the display mode setters exist: puts the display thread in power-off mode.
void setDisplayPowerOff_placeholder();
