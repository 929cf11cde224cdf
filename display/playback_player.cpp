// The player of every container, over its file reader: the reader names
// each packet (picture or sound frame, its time, whether a decoder can
// start from it) and puts its bytes into the descriptor the player takes
// for it; the player decides what is shown, dropped or waited for.
//
// Playing, every packet goes out in file order. Fast forward and rewind
// show key frames alone, without sound: forward the reader reads on (or
// goes straight to the next key frame it knows), backward it goes to the
// key frame before the picture read last, until the start, where the player
// pauses. A relative jump puts the reader before the last key frame ahead
// of the target and shows nothing, sound included, until a key frame at or
// after the target; while paused it still shows that one picture. The
// loading request lets pictures through while paused until the decoder has
// one to show: a key frame, or any picture after one. The end of the file
// is pause 2, or pause 3 when no picture came (or none the decoder could
// start from while loading).
#include "display/playback_player.h"

#include <cctype>
#include <cstdio>
#include <new>
#include <span>

#include "core/compressed_buf.h"
#include "core/container_ops.h"
#include "core/log.h"
#include "core/stream.h"
#include "core/util.h"
#include "display/output_env.h"
#include "display/playback.h"
#include "display/playback_control.h"

namespace {

constexpr int kAudioWaitMs = 250;
constexpr int kVideoWaitMs = 250;
constexpr int kIdleMs = 100;
constexpr int kProbePictures = 10;
constexpr int kProbeReads = 8;  // the probe reads on at most this many times without a packet

bool is_jump(int32_t seek) {
  return seek != kPlaybackSeekNone && seek != kPlaybackFastForward && seek != kPlaybackFastRewind;
}
bool is_wind(int32_t seek) { return seek == kPlaybackFastForward || seek == kPlaybackFastRewind; }

}  // namespace

struct ContainerPlayer {
  OutputEnv* env = nullptr;
  PlaybackControl* pc = nullptr;
  const MuxReaderOps* ops = nullptr;
  void* reader = nullptr;
  char name[16] = {};  // the format's name in lower case ("mp4")
  char tag[32] = {};   // the player's name in the log ("playback_mp4")
  uint64_t last_time = 0;     // time of the picture read last: where a relative jump counts from
  bool target_pending = false;  // after a jump, nothing is shown until a key frame at or after target
  uint64_t target = 0;
  bool jump_showing = false;  // a jump's picture is still to be shown (also while paused)
  bool rewound = false;       // rewinding: the reader stands before the key frame to show
  bool held = false;          // a picture waits for a free descriptor
  MuxPacket picture{};
  bool audio_idle = false;    // an audio wait timed out: sound is dropped until a buffer is free
  bool key_shown = false;     // a key frame went out: every later picture decodes
  uint64_t pictures = 0;      // pictures delivered
};

namespace {

// Clears a one-shot request unless a newer one came meanwhile.
void clear_seek(PlaybackControl& pc, int32_t seen) {
  int32_t expected = seen;
  pc.seek.compare_exchange_strong(expected, kPlaybackSeekNone);
}

// The playback ends here with this pause state (2 end, 3 a failure).
void end_with(ContainerPlayer* p, int32_t pause) {
  p->pc->pause = pause;
  p->pc->seek = kPlaybackSeekNone;
  p->pc->loading = 0;
  p->held = false;
  p->target_pending = false;
  p->jump_showing = false;
  p->rewound = false;
}

void fail(ContainerPlayer* p) {
  log_printf("%s %p %s\n", p->name, p->reader, p->ops->error_text(p->reader));
  end_with(p, kPlaybackStopped);
}

// The end of the file. A playback that gave no picture, or none the decoder
// can start from while the menus wait for one, cannot be played.
void at_end(ContainerPlayer* p) {
  log_printf("%s %p eof\n", p->name, p->reader);
  if (p->pictures == 0)
    log_printf("%s: no picture in the file\n", p->tag);
  end_with(p, p->pictures == 0 || p->pc->loading ? kPlaybackStopped : kPlaybackEndOfFile);
}

void deliver_audio(ContainerPlayer* p, const MuxPacket& packet) {
  if (p->target_pending || is_wind(p->pc->seek))
    return;
  CompressedBufDesc* d = nullptr;
  const PlaybackTake got = playback_take_audio(p->env, p->audio_idle ? 0 : kAudioWaitMs, &d);
  if (got == PlaybackTake::kTimeout && !p->audio_idle) {
    log_printf("%s: no free audio buffer, dropping audio until one is back\n", p->tag);
    p->audio_idle = true;
  }
  if (got != PlaybackTake::kGot)
    return;
  p->audio_idle = false;
  const std::span<uint8_t> dest(Buffer_getUserPtr(d->buf), size_t(Buffer_getSize(d->buf)));
  const int64_t n = p->ops->read(p->reader, dest);
  if (n <= 0) {
    playback_return_audio(p->env, d);
    return;
  }
  Buffer_setNumBytesUsed(d->buf, int32_t(n));
  d->timestamp = uint32_t(packet.time);
  d->flags = uint8_t((d->flags & ~kCompressedPcm) | (packet.pcm ? kCompressedPcm : 0));
  playback_queue_audio(p->env, d);
}

// After a key frame of a wind went out: forward, the reader goes straight
// to the next key frame when it knows it; backward, the next pass moves it.
void wind_on(ContainerPlayer* p) {
  const int32_t seek = p->pc->seek;
  if (seek == kPlaybackFastRewind) {
    p->rewound = false;
    return;
  }
  uint64_t landed = 0;
  if (seek == kPlaybackFastForward && p->ops->seek(p->reader, MuxSeekTo::kNextKey, 0, &landed) < 0)
    fail(p);
}

void picture_out(ContainerPlayer* p, CompressedBufDesc* d, int64_t n) {
  const MuxPacket& picture = p->picture;
  PlaybackControl& pc = *p->pc;
  Buffer_setNumBytesUsed(d->buf, int32_t(n));
  d->timestamp = uint32_t(picture.time);
  d->flags = picture.key ? kCompressedKeyFrame : 0;
  pc.position = picture.time;
  playback_set_last_picture_ts(uint32_t(picture.time));
  playback_queue_video(p->env, d);
  p->pictures++;
  p->key_shown = p->key_shown || picture.key;
  if (p->key_shown)
    pc.loading = 0;
  p->jump_showing = false;
  wind_on(p);
}

// The picture held: into a descriptor when one is free within the wait
// (else it waits for the next pass).
void deliver_picture(ContainerPlayer* p) {
  CompressedBufDesc* d = nullptr;
  const PlaybackTake got = playback_take_video(p->env, kVideoWaitMs, &d);
  if (got == PlaybackTake::kTimeout)
    return;
  p->held = false;
  if (got == PlaybackTake::kFailed) {
    end_with(p, kPlaybackStopped);
    return;
  }
  const std::span<uint8_t> dest(Buffer_getUserPtr(d->buf), size_t(Buffer_getSize(d->buf)));
  const int64_t n = p->ops->read(p->reader, dest);
  if (n <= 0) {
    playback_return_video(p->env, d);
    if (n < 0)
      end_with(p, kPlaybackStopped);
    return;
  }
  picture_out(p, d, n);
}

// A picture read: dropped while a jump has not reached its target and,
// winding, when it is no key frame; else held until a descriptor takes it.
void take_picture(ContainerPlayer* p, const MuxPacket& packet) {
  p->last_time = packet.time;
  if (p->target_pending) {
    if (!packet.key || packet.time < p->target)
      return;
    p->target_pending = false;
  }
  if (is_wind(p->pc->seek) && !packet.key)
    return;
  p->picture = packet;
  p->held = true;
  deliver_picture(p);
}

// A relative jump from the pending target, or else from the picture read
// last; before the start goes to the start.
void jump(ContainerPlayer* p, int32_t ticks) {
  PlaybackControl& pc = *p->pc;
  const uint64_t base = p->target_pending ? p->target : p->last_time;
  const uint64_t target = ticks < 0 && uint64_t(-int64_t(ticks)) > base ? 0 : base + uint64_t(int64_t(ticks));
  clear_seek(pc, ticks);
  log_printf("seek to %f\n", double(target) / 90000.0);
  p->held = false;
  uint64_t landed = 0;
  const int rc = p->ops->seek(p->reader, MuxSeekTo::kTime, target, &landed);
  if (rc < 0) {
    fail(p);
    return;
  }
  if (rc > 0)
    return;  // nowhere to go yet: reading goes on
  pc.position = target;
  p->last_time = landed;
  p->target = target;
  p->target_pending = landed < target;
  p->jump_showing = true;
}

// Rewinding: the reader goes to the key frame before the picture read
// last; at the start the rewind ends, paused.
void rewind_step(ContainerPlayer* p) {
  p->held = false;
  uint64_t landed = 0;
  const int rc = p->ops->seek(p->reader, MuxSeekTo::kPreviousKey, 0, &landed);
  if (rc < 0) {
    fail(p);
    return;
  }
  if (rc > 0) {
    clear_seek(*p->pc, kPlaybackFastRewind);
    p->pc->pause = kPlaybackPaused;
    return;
  }
  p->rewound = true;
}

void read_packet(ContainerPlayer* p) {
  MuxPacket packet;
  switch (p->ops->next(p->reader, packet)) {
    case kMuxReadPacket:
      if (packet.audio)
        deliver_audio(p, packet);
      else
        take_picture(p, packet);
      return;
    case kMuxReadAgain:
      return;
    case kMuxReadEnd:
      at_end(p);
      return;
    default:
      fail(p);
      return;
  }
}

// The refusal of a file whose reader cannot be made.
void refuse(OutputEnv* env) {
  PlaybackControl& pc = playback_control();
  pc.pause = kPlaybackStopped;
  pc.loading = 0;
  stream_set_state(&env->control, 0);
}

}  // namespace

ContainerPlayer* player_create(OutputEnv* env, const MuxReaderOps* ops, void* reader, const char* format_name) {
  auto* p = reader ? new (std::nothrow) ContainerPlayer : nullptr;
  if (!p) {
    if (reader)
      ops->close(reader);
    return nullptr;
  }
  p->env = env;
  p->pc = &playback_control();
  p->ops = ops;
  p->reader = reader;
  size_t i = 0;
  for (; format_name[i] && i + 1 < sizeof p->name; i++)
    p->name[i] = char(std::tolower(static_cast<unsigned char>(format_name[i])));
  std::snprintf(p->tag, sizeof p->tag, "playback_%s", p->name);
  return p;
}

void player_delete(ContainerPlayer* p) {
  if (!p)
    return;
  p->ops->close(p->reader);
  delete p;
}

void player_probe_fps(ContainerPlayer* p) {
  PlaybackControl& pc = *p->pc;
  pc.count25 = 0;
  pc.count30 = 0;
  int pictures = 0;
  bool have_previous = false;
  uint64_t previous = 0;
  for (int reads = 0; pictures < kProbePictures && reads < kProbeReads;) {
    MuxPacket packet;
    const int rc = p->ops->next(p->reader, packet);
    if (rc == kMuxReadAgain) {
      reads++;
      continue;
    }
    if (rc != kMuxReadPacket)
      break;
    if (packet.audio)
      continue;
    pictures++;
    pc.probe_time = packet.time;
    if (have_previous && packet.time > previous) {
      const uint64_t fps = 90000 / (packet.time - previous);
      if (fps >= 20 && fps <= 27)
        pc.count25++;
      if (fps >= 27 && fps <= 33)
        pc.count30++;
    }
    previous = packet.time;
    have_previous = true;
  }
  log_printf("%s: fps appears to be %d\n", p->tag, pc.count25 > pc.count30 ? 25 : 30);
  // A reader that cannot go back says so at its next read.
  uint64_t landed = 0;
  p->ops->seek(p->reader, MuxSeekTo::kStart, 0, &landed);
  p->last_time = 0;
}

bool player_waiting(const ContainerPlayer* p) {
  const PlaybackControl& pc = *p->pc;
  return pc.pause != kPlaybackPlaying && pc.loading == 0 && pc.seek == kPlaybackSeekNone && !p->jump_showing;
}

void player_pass(ContainerPlayer* p) {
  const int32_t seek = p->pc->seek;
  if (seek != kPlaybackFastRewind)
    p->rewound = false;
  if (is_jump(seek))
    jump(p, seek);
  else if (p->held)
    deliver_picture(p);
  else if (seek == kPlaybackFastRewind && !p->rewound)
    rewind_step(p);
  else
    read_packet(p);
}

int playback_container(OutputEnv* env, const MuxFormat* format) {
  PlaybackControl& pc = playback_control();
  const MuxReaderOps* ops = format->reader;
  ContainerPlayer* p = ops ? player_create(env, ops, ops->open(pc.file), format->name) : nullptr;
  if (!p) {
    refuse(env);
    return -1;
  }
  pc.reader = p->reader;
  log_printf("%s: output pause=%d seek=%d loading=%d playing=%d\n", p->tag, int(pc.pause.load()), int(pc.seek.load()),
             int(pc.loading.load()), int(pc.playing.load()));
  player_probe_fps(p);
  log_printf("%s: main loop\n", p->tag);
  while (!playback_should_stop(env)) {
    if (player_waiting(p)) {
      msleep(kIdleMs);
      continue;
    }
    player_pass(p);
  }
  log_printf("%s: exiting\n", p->tag);
  pc.reader = nullptr;
  player_delete(p);
  return 0;
}
