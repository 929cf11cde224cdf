// The sound threads' environments: the sound capture thread ("sound"), the
// audio records it serves ("audioA" to "audioD") and the audio output thread
// ("playback"). main fills the fields below; the sound code gives them meaning.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/stream.h"
#include "platform/dmai/dmai.h"

struct ParamBlock;

// audioA to audioC are capture records (kind 1, 1, 3); audioD serves the
// playback side.
struct AudioEnv {
  const char* name = nullptr;
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  // audioA to audioC: four FIFOs of their own. audioD: the two playback FIFO
  // words copied at fill time (slots 0, 1) and two FIFOs of its own (2, 3).
  Fifo_Handle hFifo[4] = {};
  int32_t kind = 0;
  StreamControl control{};  // set to stopped by main
  int32_t zero = 0;
  int32_t rate_word = 0;    // 192000 (audioA to C), 48000 (audioD)
  int32_t sampleRate = 0;   // 48000 (audioA to C)
  int32_t channels = 0;
  int32_t flags = 0;        // 1, 1, 0 (audioA to C)
  const char* engineName = nullptr;
  ParamBlock* params = nullptr;
  int32_t index = 0;
};

struct SoundEnv {
  const char* name = nullptr;  // "sound"
  ParamBlock* params = nullptr;
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  const char* engineName = nullptr;
  int32_t sampleRate = 0;
  int32_t channels = 0;
  AudioEnv* audio[3] = {};
  int32_t words[2] = {};
  // Filled right after the sound thread starts, once the playback FIFOs exist.
  std::atomic<Fifo_Handle> hPlaybackFifo2{nullptr};
  std::atomic<Fifo_Handle> hPlaybackFifo1{nullptr};
};

struct PlaybackEnv {
  const char* name = nullptr;  // "playback"
  ParamBlock* params = nullptr;
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  const char* engineName = nullptr;
  int32_t sampleRate = 0;
  Fifo_Handle hFifo1 = nullptr;
  Fifo_Handle hFifo2 = nullptr;
  Pause_Handle hPause = nullptr;
  // 0x7F7F at start-up; the audio pass-through word set by the display-mode setters.
  std::atomic<int32_t> passthru{0};
};

// The sound capture and the audio output threads.
void* soundCaptureThrFxn(void* arg);
void* soundPlaybackThrFxn(void* arg);
