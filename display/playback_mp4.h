// The MP4 file reader's sample callbacks (the MP4 reader calls them with the
// file offset, the 90 kHz time, the size and the flags: bit 0 sync sample,
// bit 1 sound).
#pragma once

#include <cstdint>

struct OutputEnv;

// The MP4 container's player (display/playback.h).
int playback_mp4(OutputEnv* env);

// Counts the frame intervals of the first video samples in the 25 and 30
// frames-per-second bands of the playback control.
void playback_fps_probe(uint64_t offset, uint64_t time, uint32_t size, uint32_t flags);
// Reads the sample into a descriptor of the display (video, as Annex B with
// the parameter sets in front of a sync sample) or of the audio output.
void mp4_sample_deliver(uint64_t offset, uint64_t time, uint32_t size, uint32_t flags);
