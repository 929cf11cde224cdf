// Fuzzes the player on the transport stream's file reader: a transport
// stream read through a small window (so compaction, a PES that fills the
// window and descriptors too small for a picture all happen with small
// inputs), with fast forward, rewind, relative jumps and loading requests
// made between passes, and the display's and the audio output's FIFOs
// drained as their threads would.
//
// Input: byte 0 picks the window (8 to 68 KiB), byte 1 how many times the
// stream repeats (1 to 4), bytes 2-9 the requests, one per rest of the
// reader; the rest is the file.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "display/playback_player.h"
#include "record/mux/container.h"
#include "tests/support/playback_rig.h"

namespace {

constexpr size_t kHeader = 10;
constexpr int kMaxPasses = 4000;

void request(PlaybackControl& pc, uint8_t op) {
  switch (op % 8) {
    case 0: pc.pause = kPlaybackPlaying; break;
    case 1: pc.seek = kPlaybackFastForward; break;
    case 2: pc.seek = kPlaybackFastRewind; break;
    case 3: pc.seek = 90000; break;
    case 4: pc.seek = -90000; break;
    case 5: pc.seek = -900000; break;
    case 6:
      pc.pause = kPlaybackPaused;
      pc.loading = 1;
      break;
    default: pc.seek = int32_t(uint32_t(op) << 24); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader)
    return 0;
  const uint32_t window = (8u + data[0] % 61u) << 10;
  const int repeat = 1 + data[1] % 4;
  std::vector<uint8_t> file;
  for (int k = 0; k < repeat; ++k)
    file.insert(file.end(), data + kHeader, data + size);
  playback_control_reset();
  PlaybackControl& pc = playback_control();
  // Pictures larger than 16 KiB do not fit a descriptor.
  PlaybackRig rig(3, 4, 16 << 10, 4096);
  FILE* f = file.empty() ? nullptr : fmemopen(file.data(), file.size(), "rb");
  if (!f)
    return 0;
  ContainerPlayer* r = player_create(&rig.env, &kTsFileReader, ts_file_reader_open(f, window), "TS");
  if (r) {
    player_probe_fps(r);
    size_t next = 2;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      if (pass % 16 == 15 && next < kHeader)
        request(pc, data[next++]);
      if (player_waiting(r)) {
        if (next >= kHeader)
          break;
        request(pc, data[next++]);
        continue;
      }
      player_pass(r);
      rig.drain();
    }
    player_delete(r);
  }
  std::fclose(f);
  for (const DeliveredUnit& u : rig.video)
    if (u.data.size() > (16u << 10))
      __builtin_trap();
  for (const DeliveredUnit& u : rig.audio)
    if (u.data.size() > 4096)
      __builtin_trap();
  playback_control_reset();
  return 0;
}
