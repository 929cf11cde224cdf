// Fuzzes the MP4 reader as file playback drives it: the input is a file read
// through a FILE; the reader plays it forward, seeks (to the start, into it,
// far past its end), steps back to the start, and gives its decoder
// configuration. Whatever comes in, every call must end, and every sample
// handed out must lie inside the file. Then the player plays the file over
// the MP4 container's file reader into small buffers, with fast forward,
// rewind and jumps: every picture and sound unit it hands out fits its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "display/playback_player.h"
#include "record/mux/container.h"
#include "record/mux/mp4_internal.h"
#include "tests/support/playback_rig.h"

namespace {

uint64_t g_input_size = 0;

void check_sample(uint64_t offset, uint64_t, uint32_t size, uint32_t flags) {
  if (offset > g_input_size || size > g_input_size - offset || flags > 2)
    abort();
}

// Steps are bounded only so that a slow input cannot time the run out: each
// call itself must end.
constexpr int kSteps = 4000;

void play(muxer* m) {
  for (int i = 0; i < kSteps && mp4_play(m) == 0; i++) {
  }
}

void play_samples(muxer* m) {
  for (int i = 0; i < kSteps && mp4_play_sample(m) == 0; i++)
    (void)mp4_video_time(m);
}

void rewind(muxer* m) {
  for (int i = 0; i < kSteps && mp4_play_reverse(m) == 0; i++) {
  }
}

// One pass over the file: with the playability check first (which reads the
// moov itself), or straight into playing.
void read_file(std::vector<uint8_t>& copy, bool check_first) {
  FILE* f = fmemopen(copy.data(), copy.size(), "rb");
  if (!f)
    return;
  muxer* m = mp4_new_reader();
  if (!m) {
    fclose(f);
    return;
  }
  mp4_set_file(m, f);
  mp4_set_sample_callback(m, check_sample);
  if (!check_first || mp4_check_playable(m) >= 0) {
    play(m);
    for (uint64_t t : {uint64_t(0), uint64_t(90000), uint64_t(1) << 33, UINT64_MAX}) {
      if (mp4_seek(m, t) == 0)
        play(m);
    }
    if (mp4_seek(m, 0) == 0)
      play_samples(m);
    rewind(m);
    uint8_t params[MP4_MAX_PARAM + 8];
    if (mp4_get_parameter_size(m) > sizeof params || mp4_get_nal_length_size(m) > 4)
      abort();
    mp4_get_parameter_data(m, params);
    for (uint32_t id = 0; id < 4; id++) {
      (void)mp4_get_timescale(m, id);
      (void)mp4_get_samplerate(m, id);
      (void)mp4_get_fourcc(m, id);
    }
  }
  mp4_delete(m);
  fclose(f);
}

// The player's requests, each run until the player rests: play to the end,
// wind back to the start, jump on, fast forward, jump back.
constexpr int32_t kRequests[] = {kPlaybackSeekNone, kPlaybackFastRewind, 90000, kPlaybackFastForward, -45000};
constexpr int32_t kVideoBytes = 16 << 10;
constexpr int32_t kAudioBytes = 4096;

void play_with_player(std::vector<uint8_t>& copy) {
  FILE* f = fmemopen(copy.data(), copy.size(), "rb");
  if (!f)
    return;
  playback_control_reset();
  PlaybackControl& pc = playback_control();
  PlaybackRig rig(3, 4, kVideoBytes, kAudioBytes);
  ContainerPlayer* p = player_create(&rig.env, &kMp4FileReader, kMp4FileReader.open(f), "MP4");
  if (p) {
    player_probe_fps(p);
    for (int32_t request : kRequests) {
      pc.pause = kPlaybackPlaying;
      pc.seek = request;
      for (int pass = 0; pass < kSteps && !player_waiting(p); ++pass) {
        player_pass(p);
        rig.drain();
      }
    }
    player_delete(p);
  }
  fclose(f);
  for (const DeliveredUnit& u : rig.video)
    if (u.data.empty() || u.data.size() > size_t(kVideoBytes))
      abort();
  for (const DeliveredUnit& u : rig.audio)
    if (u.data.empty() || u.data.size() > size_t(kAudioBytes))
      abort();
  playback_control_reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20))
    return 0;  // fmemopen refuses an empty buffer
  g_input_size = size;
  std::vector<uint8_t> copy(data, data + size);
  read_file(copy, true);
  read_file(copy, false);
  play_with_player(copy);
  return 0;
}
