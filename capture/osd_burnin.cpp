#include "capture/osd_burnin.h"

// Placeholders until the burn-in channels exist: the capture path calls them
// and nothing is drawn yet.
void osdSetFrameFormat(int, int, int, int, int) {}
void osdSetDMA(int, void*, uint32_t) {}
void osdRender(int, void*, uint32_t) {}
void osdDrawString(int, void*, const char*) {}
