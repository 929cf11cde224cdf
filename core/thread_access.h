// How other subsystems reach the parts of `board` that main fills: the
// thread environments, the worker, the CPU load.
#pragma once

#include <cstdint>

struct DisplayEnv;
struct OverlayEnv;
struct VideoEnv;
struct Worker;

// Stores the pause flag of encoder channel 0 (videoA) or 1 (videoB); other channels are ignored.
void setVideoPause(int channel, uint8_t flag);
DisplayEnv* getDisplayEnv();
// The videoA environment for 0, videoB for 1, nullptr otherwise.
VideoEnv* getVideoEnv(int channel);
OverlayEnv* getOverlayEnv();
// The worker created by main (nullptr before it and after the shutdown).
Worker* getWorker();
// "Audio.Channels" of the live settings.
int getAudioChannels();
// The process's CPU load in percent since the previous call (0 without the CPU-load object).
int getCpuLoad();
