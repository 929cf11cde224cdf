// The size an encoder channel encodes at.
#pragma once

// 0 with the width and height of channel 0 (A) or 1 (B), -1 when unknown.
int getVideoResolution(int channel, int* width, int* height);
