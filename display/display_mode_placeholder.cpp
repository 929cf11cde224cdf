#include "display/display_mode_placeholder.h"

// Placeholder until the display mode setters exist.
void updateDisplayFromParams_placeholder() {}

// Placeholder until the display mode setters exist.
void setDisplayPowerOff_placeholder() {}
