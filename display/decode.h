// Playback decoding on the display thread (Stream mode).
#pragma once

// Decodes what the playback reader queues and shows it; returns when the
// display leaves Stream mode or quit is set.
void decodeMain();
