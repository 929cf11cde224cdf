// The sound threads' environments: the sound capture thread ("sound"), the
// audio records it serves ("audioA" to "audioD") and the audio output thread
// ("playback"). main fills the fields below; the sound code gives them
// meaning. audioA's flag word (1) turns the AAC encoder's ADTS framing on.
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
  int32_t channels = 0;  // channels to capture
  AudioEnv* audio[3] = {};
  // 0, or -1 after a failed set-up or read (set by the thread).
  std::atomic<int32_t> result{0};
  int32_t passthru = 0;  // printed only
  // Filled right after the sound thread starts, once the playback FIFOs
  // exist. The first is flushed when the thread ends.
  std::atomic<Fifo_Handle> hPlaybackFifo2{nullptr};
  std::atomic<Fifo_Handle> hPlaybackFifo1{nullptr};
};

// What the audio output thread counts (read by tests and diagnostics).
struct PlaybackStats {
  std::atomic<uint32_t> buffers{0};    // buffers played (file playback)
  std::atomic<uint32_t> periods{0};    // periods played (passthrough)
  std::atomic<uint32_t> frames{0};     // AAC frames decoded
  std::atomic<uint32_t> dropped{0};    // buffers dropped
  std::atomic<uint32_t> failures{0};   // failed decodes and writes
  std::atomic<uint32_t> devices{0};    // devices opened
};

struct PlaybackEnv {
  const char* name = nullptr;  // "playback"
  ParamBlock* params = nullptr;
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  const char* engineName = nullptr;
  int32_t sampleRate = 0;
  Fifo_Handle hFifo1 = nullptr;  // filled: audio buffers from the file reader
  Fifo_Handle hFifo2 = nullptr;  // free: audio buffers back to the file reader
  Pause_Handle hPause = nullptr;
  // 0, or -1 after a failure that stopped the sound output (set by the thread).
  std::atomic<int32_t> result{0};
  // 0x7F7F at start-up; the audio pass-through word set by the display-mode
  // setters: not 0 plays PCM_STREAM, 0 plays the file reader's buffers.
  std::atomic<int32_t> passthru{0};
  // The AAC decoder's output selector (0 or 1; any other value counts as 0).
  int32_t aacOutputSelect = 0;
  PlaybackStats stats;
};

// The sound capture and the audio output threads.
void* soundCaptureThrFxn(void* arg);
void* soundPlaybackThrFxn(void* arg);
