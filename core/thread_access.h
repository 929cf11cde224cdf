// How other subsystems reach the parts of the board record that main fills:
// the thread environments (app/board.h), the worker, the CPU load. The
// environments are registered once, before any thread (dvr_register, app/registrations.cpp).
#pragma once

#include <cstdint>

struct DisplayEnv;
struct OutputEnv;
struct OverlayEnv;
struct VideoEnv;
struct Worker;

// The environments as the program registers them.
struct ThreadAccess {
  DisplayEnv* display = nullptr;
  VideoEnv* video[2] = {};  // videoA, videoB
  OverlayEnv* overlay = nullptr;
  OutputEnv* output = nullptr;
  // The worker created by main (nullptr before it and after the shutdown).
  Worker* (*worker)() = [] { return static_cast<Worker*>(nullptr); };
  // Stores an encoder channel's pause flag.
  void (*video_pause)(VideoEnv* env, uint8_t flag) = [](VideoEnv*, uint8_t) {};
  // Puts every environment back to its initial state.
  void (*reset)() = [] {};
};
// Installs the environments (once, before any thread).
void thread_access_register(const ThreadAccess& access);
// Puts every environment back to its initial state (board_init).
void thread_access_reset();

// Stores the pause flag of encoder channel 0 (videoA) or 1 (videoB); other channels are ignored.
void setVideoPause(int channel, uint8_t flag);
DisplayEnv* getDisplayEnv();
// The videoA environment for 0, videoB for 1, nullptr otherwise.
VideoEnv* getVideoEnv(int channel);
OverlayEnv* getOverlayEnv();
OutputEnv* getOutputEnv();
// The worker created by main (nullptr before it and after the shutdown).
Worker* getWorker();
// "Audio.Channels" of the live settings.
int getAudioChannels();
// The process's CPU load in percent since the previous call (0 without the CPU-load object).
int getCpuLoad();
