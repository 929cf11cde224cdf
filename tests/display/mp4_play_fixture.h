// A stand-in for the display and the audio output around the player of an
// MP4 file: an OutputEnv whose display and audio FIFOs hold descriptors of
// its own, a thread that drains what the player queues (copying each unit)
// and gives the descriptors back, and the player itself on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/sound_env.h"
#include "core/compressed_buf.h"
#include "core/containers.h"
#include "core/stream.h"
#include "display/display_env.h"
#include "display/output_env.h"
#include "display/playback.h"
#include "display/playback_control.h"
#include "display/playback_player.h"
#include "platform/dmai/dmai.h"
#include "tests/support/eventually.h"

struct DrainedUnit {
  uint32_t timestamp = 0;
  uint8_t flags = 0;
  std::vector<uint8_t> bytes;
  bool key() const { return (flags & kCompressedKeyFrame) != 0; }
};

struct Mp4PlayOptions {
  int video_descriptors = 48;
  int32_t video_bytes = 256 * 1024;
  int audio_descriptors = 96;
  int32_t audio_bytes = 4096;
  bool drain_audio = true;  // false: an idle audio output that never takes a unit
};

class Mp4PlayFixture {
 public:
  explicit Mp4PlayFixture(const Mp4PlayOptions& o = {}) : options_(o) {
    display_.hFifo[0] = Fifo_create(&Fifo_Attrs_DEFAULT);
    display_.hFifo[2] = Fifo_create(&Fifo_Attrs_DEFAULT);
    playback_.hFifo1 = Fifo_create(&Fifo_Attrs_DEFAULT);
    playback_.hFifo2 = Fifo_create(&Fifo_Attrs_DEFAULT);
    env_.name = "output_hd";
    env_.display = &display_;
    env_.playback = &playback_;
    pthread_mutex_init(&env_.control.mutex, nullptr);
    pthread_cond_init(&env_.control.cond, nullptr);
    env_.control.initialised = true;
    env_.control.flags = 0;
    env_.control.id = OUTPUT_STREAM;
    video_.resize(size_t(o.video_descriptors));
    audio_.resize(size_t(o.audio_descriptors));
    for (CompressedBufDesc& d : video_) {
      d.buf = Buffer_create(o.video_bytes, nullptr);
      d.owner = display_.hFifo[2];
      Fifo_put(display_.hFifo[2], &d);
    }
    for (CompressedBufDesc& d : audio_) {
      d.buf = Buffer_create(o.audio_bytes, nullptr);
      d.owner = playback_.hFifo2;
      Fifo_put(playback_.hFifo2, &d);
    }
    PlaybackControl& pc = playback_control();
    pc.pause = kPlaybackPlaying;
    pc.seek = kPlaybackSeekNone;
    pc.loading = 0;
    pc.position = 0;
    pc.reader = nullptr;
    pc.env = nullptr;
    pc.file = nullptr;
    drain_ = std::thread([this] { drain_loop(); });
  }

  ~Mp4PlayFixture() {
    stop();
    draining_ = false;
    drain_.join();
    for (Fifo_Handle f : {display_.hFifo[0], display_.hFifo[2], playback_.hFifo1, playback_.hFifo2})
      Fifo_delete(f);
    for (CompressedBufDesc& d : video_)
      Buffer_delete(d.buf);
    for (CompressedBufDesc& d : audio_)
      Buffer_delete(d.buf);
    pthread_mutex_destroy(&env_.control.mutex);
    pthread_cond_destroy(&env_.control.cond);
  }

  Mp4PlayFixture(const Mp4PlayFixture&) = delete;
  Mp4PlayFixture& operator=(const Mp4PlayFixture&) = delete;

  // Opens the file into the playback control and runs the player on the
  // MP4 container's reader.
  void start(const std::string& path) {
    file_ = fopen(path.c_str(), "rb");
    ASSERT_NE(file_, nullptr) << path;
    playback_control().file = file_;
    const ContainerEntry* mp4 = container_for_file("a.mp4");
    ASSERT_NE(mp4, nullptr);
    running_ = true;
    reader_ = std::thread([this, mp4] { result_ = playback_container(&env_, mp4->format); });
  }

  // Asks OUTPUT_STREAM to stop and waits for the reader; its result.
  int stop() {
    if (running_) {
      env_.control.flags = kStreamStopRequested;
      reader_.join();
      running_ = false;
      playback_control().file = nullptr;
      fclose(file_);
      file_ = nullptr;
    }
    return result_;
  }

  // Every video descriptor is back (so each unit queued has been drained).
  bool video_settled() { return Fifo_getNumEntries(display_.hFifo[2]) == int32_t(video_.size()); }
  bool audio_settled() { return Fifo_getNumEntries(playback_.hFifo2) == int32_t(audio_.size()); }
  // The reader is done with what it was asked (pause as given, no seek or
  // loading left) and all it queued was drained.
  bool settled_at(int32_t pause) {
    return playback_control().pause == pause && playback_control().seek == 0 && playback_control().loading == 0 &&
           video_settled() &&
           (!options_.drain_audio || audio_settled());
  }

  std::vector<DrainedUnit> video() {
    std::lock_guard<std::mutex> g(lock_);
    return video_units_;
  }
  std::vector<DrainedUnit> audio() {
    std::lock_guard<std::mutex> g(lock_);
    return audio_units_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    video_units_.clear();
    audio_units_.clear();
  }
  // The display stops taking pictures (a slow decoder) or takes them again.
  void hold_video(bool hold) { video_held_ = hold; }
  // Pictures queued and not taken yet.
  int32_t video_waiting() { return Fifo_getNumEntries(display_.hFifo[0]); }
  // Audio units waiting in the idle output's FIFO.
  int32_t audio_waiting() { return Fifo_getNumEntries(playback_.hFifo1); }
  // The idle audio output gives back what waits in its FIFO (unplayed).
  void give_back_audio() {
    void* p = nullptr;
    while (Fifo_tryGet(playback_.hFifo1, &p) == Dmai_EOK && p)
      Fifo_put(playback_.hFifo2, p);
  }

  OutputEnv& env() { return env_; }

 private:
  static void take_all(Fifo_Handle filled, Fifo_Handle free, std::vector<DrainedUnit>& out, std::mutex& lock) {
    void* p = nullptr;
    while (Fifo_tryGet(filled, &p) == Dmai_EOK && p) {
      auto* d = static_cast<CompressedBufDesc*>(p);
      DrainedUnit u;
      u.timestamp = d->timestamp;
      u.flags = d->flags;
      const uint8_t* bytes = Buffer_getUserPtr(d->buf);
      u.bytes.assign(bytes, bytes + Buffer_getNumBytesUsed(d->buf));
      {
        std::lock_guard<std::mutex> g(lock);
        out.push_back(std::move(u));
      }
      Fifo_put(free, d);
    }
  }

  void drain_loop() {
    while (draining_) {
      pollfd p[2] = {{Fifo_getFd(display_.hFifo[0]), POLLIN, 0}, {Fifo_getFd(playback_.hFifo1), POLLIN, 0}};
      poll(p, options_.drain_audio ? 2 : 1, 5);
      if (!video_held_)
        take_all(display_.hFifo[0], display_.hFifo[2], video_units_, lock_);
      if (options_.drain_audio)
        take_all(playback_.hFifo1, playback_.hFifo2, audio_units_, lock_);
    }
  }

  Mp4PlayOptions options_;
  DisplayEnv display_;
  PlaybackEnv playback_;
  OutputEnv env_;
  std::vector<CompressedBufDesc> video_, audio_;
  std::mutex lock_;
  std::vector<DrainedUnit> video_units_, audio_units_;
  std::atomic<bool> draining_{true};
  std::atomic<bool> video_held_{false};
  std::thread drain_;
  std::thread reader_;
  bool running_ = false;
  int result_ = 0;
  FILE* file_ = nullptr;
};
