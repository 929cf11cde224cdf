// The size an encoder channel encodes at.
#pragma once

// 0 with the width and height of channel 0 (A) or 1 (B): the size it encodes
// while it runs, else its fixed size, or the capture input's once known
// (waiting for it in steps of 100 ms); -1 for another channel or when quit
// ended the wait.
int getVideoResolution(int channel, int* width, int* height);
