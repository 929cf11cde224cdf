// The picture size of a video standard. The video output owns the standards
// table; until it exists this placeholder knows the fixed-size standards.
#pragma once

#include <cstdint>

// Placeholder until the video output's standards table exists: 0 with the
// size of the standard, -1 for a standard it cannot size.
int videostd_resolution_placeholder(int32_t videoStd, int32_t* width, int32_t* height);
