// The file reader's surroundings without the threads behind them: an
// OutputEnv whose display and audio output are only their FIFOs, with video
// and audio descriptors over host memory. A test (or a fuzz target) runs the
// reader and drains the filled FIFOs itself, keeping what was delivered.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/sound_env.h"
#include "core/compressed_buf.h"
#include "display/display_env.h"
#include "display/output_env.h"
#include "display/playback_control.h"
#include "platform/dmai/dmai.h"

struct DeliveredUnit {
  uint32_t timestamp;
  uint8_t flags;
  std::vector<uint8_t> data;
};

class PlaybackRig {
 public:
  explicit PlaybackRig(int video_count = 3, int audio_count = 4, int32_t video_size = 1 << 20,
                       int32_t audio_size = 4096) {
    display.hFifo[0] = Fifo_create(&Fifo_Attrs_DEFAULT);
    display.hFifo[2] = Fifo_create(&Fifo_Attrs_DEFAULT);
    audio_out.hFifo1 = Fifo_create(&Fifo_Attrs_DEFAULT);
    audio_out.hFifo2 = Fifo_create(&Fifo_Attrs_DEFAULT);
    env.name = "output_hd";
    env.display = &display;
    env.playback = &audio_out;
    make(video_count, video_size, display.hFifo[2]);
    make(audio_count, audio_size, audio_out.hFifo2);
  }
  ~PlaybackRig() {
    for (Fifo_Handle f : {display.hFifo[0], display.hFifo[2], audio_out.hFifo1, audio_out.hFifo2}) {
      void* p = nullptr;
      while (Fifo_getNumEntries(f) > 0 && Fifo_tryGet(f, &p) == Dmai_EOK) {
      }
      Fifo_delete(f);
    }
    for (auto& d : descs_)
      Buffer_delete(d->buf);
  }
  PlaybackRig(const PlaybackRig&) = delete;
  PlaybackRig& operator=(const PlaybackRig&) = delete;

  // Takes what the reader queued and gives the descriptors back free
  // (audio only when drain_audio is set: an idle audio output keeps them).
  void drain(bool drain_audio = true) {
    take(display.hFifo[0], display.hFifo[2], video);
    if (drain_audio)
      take(audio_out.hFifo1, audio_out.hFifo2, audio);
  }
  // More audio descriptors: a test that drains only between passes needs as
  // many as the sound frames that come before one picture.
  void add_audio(int count, int32_t size = 4096) { make(count, size, audio_out.hFifo2); }
  // Gives back one audio descriptor the output kept (an idle output wakes up).
  bool release_one_audio() {
    void* p = nullptr;
    if (Fifo_getNumEntries(audio_out.hFifo1) == 0 || Fifo_tryGet(audio_out.hFifo1, &p) != Dmai_EOK || !p)
      return false;
    keep(static_cast<CompressedBufDesc*>(p), audio);
    Fifo_put(audio_out.hFifo2, p);
    return true;
  }

  DisplayEnv display;
  PlaybackEnv audio_out;
  OutputEnv env;
  std::vector<DeliveredUnit> video;
  std::vector<DeliveredUnit> audio;

 private:
  void make(int count, int32_t size, Fifo_Handle free_fifo) {
    for (int i = 0; i < count; ++i) {
      auto mem = std::make_unique<uint8_t[]>(size_t(size));
      Buffer_Attrs a = Buffer_Attrs_DEFAULT;
      a.reference = true;
      auto d = std::make_unique<CompressedBufDesc>();
      d->buf = Buffer_create(size, &a);
      Buffer_setUserPtr(d->buf, mem.get());
      Buffer_setSize(d->buf, size);
      d->owner = free_fifo;
      Fifo_put(free_fifo, d.get());
      mems_.push_back(std::move(mem));
      descs_.push_back(std::move(d));
    }
  }
  static void keep(CompressedBufDesc* d, std::vector<DeliveredUnit>& out) {
    const auto* p = Buffer_getUserPtr(d->buf);
    const int32_t n = Buffer_getNumBytesUsed(d->buf);
    out.push_back({d->timestamp, d->flags, std::vector<uint8_t>(p, p + n)});
  }
  static void take(Fifo_Handle filled, Fifo_Handle free_fifo, std::vector<DeliveredUnit>& out) {
    void* p = nullptr;
    while (Fifo_getNumEntries(filled) > 0 && Fifo_tryGet(filled, &p) == Dmai_EOK && p) {
      keep(static_cast<CompressedBufDesc*>(p), out);
      Fifo_put(free_fifo, p);
    }
  }
  std::vector<std::unique_ptr<uint8_t[]>> mems_;
  std::vector<std::unique_ptr<CompressedBufDesc>> descs_;
};

// The control words as a fresh playback finds them.
inline void playback_control_reset() {
  PlaybackControl& pc = playback_control();
  pc.pause = kPlaybackPlaying;
  pc.seek = kPlaybackSeekNone;
  pc.loading = 0;
  pc.position = 0;
  pc.count25 = 0;
  pc.count30 = 0;
  pc.probe_time = 0;
  pc.playing = 0;
}
