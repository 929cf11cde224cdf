// The file playback thread "output_hd": waits for OUTPUT_STREAM to start,
// opens the file named in the playback control, switches the display to
// Stream mode and the audio output to the reader's buffers, runs the reader
// chosen by the file's suffix, and puts the display and the sound back when
// the reader returns.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "capture/sound_env.h"
#include "core/codec_lock.h"
#include "core/compressed_buf.h"
#include "core/container_ops.h"
#include "core/containers.h"
#include "core/log.h"
#include "core/param_block.h"
#include "core/quit.h"
#include "core/stream.h"
#include "core/threads.h"
#include "core/util.h"
#include "display/decode.h"
#include "display/display_env.h"
#include "display/display_wakeup.h"
#include "display/output_env.h"
#include "display/playback.h"
#include "display/playback_control.h"
#include "display/playback_player.h"
#include "platform/clock.h"
#include "platform/codec/engine.h"
#include "platform/fileio.h"

namespace {

// Three 1 MiB descriptors are created once at set-up and handed to the display's free FIFO. They
// stay in circulation for the thread's whole life.
constexpr int kVideoDescs = 3;
constexpr int32_t kVideoDescBytes = 1 << 20;
constexpr int kDisplayFilled = 0;
constexpr int kDisplayFree = 2;

// The thread's own state.
struct FileReader {
  OutputEnv* env = nullptr;
  Engine_Handle engine = nullptr;
  Buffer_Handle bigbuf = nullptr;
  Buffer_Handle video[kVideoDescs] = {};
  CompressedBufDesc descs[kVideoDescs];
};

// The reader of a file, by its suffix (case-insensitive): a registered
// container's, played by the player of every container, or the picture reader.
struct ReaderChoice {
  uint8_t stream_mode = StreamMode_None;
  const MuxFormat* container = nullptr;
  bool pictures = false;
  bool found() const { return container || pictures; }
  int run(OutputEnv* env) const { return container ? playback_container(env, container) : playback_jpg(env); }
};

// A registered container with a reader of its own wins over the suffix check. Otherwise "a.jpeg"
// gives StreamMode_JPEG and the picture reader, and any other name gives a choice where found() is
// false.
ReaderChoice reader_for(const char* name) {
  const ContainerEntry* c = container_for_file(name);
  if (c && c->format->reader)
    return {stream_mode_from_parts(StreamMode_H264_ES, kAudioAac, c->format->id), c->format, false};
  for (const char* suffix : {".jpeg", ".jpg"})
    if (string_ends_with(name, suffix))
      return {StreamMode_JPEG, nullptr, true};
  return {};
}

// ---- set-up and end ---------------------------------------------------------------

bool set_up(FileReader& t) {
  // Any failure returns at once, so tear_down must cope with a partly built FileReader. The engine
  // and the output buffer are published in the control record only once they exist.
  OutputEnv* env = t.env;
  PlaybackControl& pc = playback_control();
  pc.env = env;
  // The control is registered first, so start and stop requests on OUTPUT_STREAM reach this thread
  // even when a later step fails.
  stream_register(&env->control, nullptr, OUTPUT_STREAM);
  Engine_Error ec = Engine_EOK;
  {
    // The engine is opened and closed under the codec lock.
    std::lock_guard<std::mutex> lock(codec_lock());
    t.engine = Engine_open(env->engineName, nullptr, &ec);
  }
  if (!t.engine) {
    log_printf("%s %d: Failed to open codec engine %s\n", env->name, __LINE__, env->engineName);
    return false;
  }
  pc.engine = t.engine;
  t.bigbuf = Buffer_create(kPlaybackOutputBytes, &Buffer_Attrs_DEFAULT);
  if (!t.bigbuf) {
    log_printf("failed to allocate output bigbuf\n");
    return false;
  }
  pc.output_buffer = t.bigbuf;
  for (int i = 0; i < kVideoDescs; i++) {
    t.video[i] = Buffer_create(kVideoDescBytes, &Buffer_Attrs_DEFAULT);
    if (!t.video[i]) {
      log_printf("failed to allocate output buffer %d\n", i);
      return false;
    }
    t.descs[i].buf = t.video[i];
    t.descs[i].owner = env->display->hFifo[kDisplayFree];
    log_printf("output_hd buf %d %p\n", i, static_cast<void*>(t.video[i]));
    Fifo_put(env->display->hFifo[kDisplayFree], &t.descs[i]);
  }
  return true;
}

void tear_down(FileReader& t) {
  // The control record's pointers are cleared before the buffers and engine go, so its users no
  // longer find them.
  PlaybackControl& pc = playback_control();
  pc.output_buffer = nullptr;
  pc.engine = nullptr;
  Buffer_delete(t.bigbuf);
  for (Buffer_Handle b : t.video)
    Buffer_delete(b);
  if (t.engine) {
    std::lock_guard<std::mutex> lock(codec_lock());
    Engine_close(t.engine);
  }
}

// Waits up to 100 ms for a start request on OUTPUT_STREAM.
bool wait_for_start(OutputEnv* env) {
  StreamControl* c = &env->control;
  {
    // The flag is checked under the mutex before waiting, so a request made just before the wait
    // is not missed. After at most 100 ms it is checked again, and stream_wait_for_start must then
    // return 1.
    StreamLock lock(&c->mutex);
    if (!(c->flags.load() & kStreamStartRequested))
      cond_wait_ms(&c->cond, &c->mutex, 100);
  }
  if (!(c->flags.load() & kStreamStartRequested))
    return false;
  return stream_wait_for_start(c) == 1;
}

// ---- one playback -----------------------------------------------------------------

// A failure before the reader runs.
void refuse(OutputEnv* env) {
  PlaybackControl& pc = playback_control();
  // Marks the playback stopped and drops any pending load, so the menus see the failure instead of
  // a playback that never starts.
  pc.pause.store(kPlaybackStopped);
  pc.loading.store(0);
  stream_set_state(&env->control, 0);
}

// Opens the file to play and picks its reader; none (refused) when it cannot play.
ReaderChoice open_file(OutputEnv* env, const char* name) {
  if (!name[0]) {
    log_printf("output filename is empty\n");
    refuse(env);
    return {};
  }
  struct stat st{};
  // Only a file that stats to zero size is refused here. A file that cannot be stat'ed is left for
  // the open below to reject.
  if (pf_stat(name, &st) == 0 && st.st_size == 0) {
    log_printf("zero-length file can't be played: %s\n", name);
    refuse(env);
    return {};
  }
  FILE* f = pf_fopen(name, "rb");
  if (!f) {
    log_printf("input file could not be opened: %s\n", name);
    refuse(env);
    return {};
  }
  const ReaderChoice r = reader_for(name);
  if (!r.found()) {
    log_printf("cannot determine file format\n");
    pf_fclose(f);
    refuse(env);
    return {};
  }
  // From here the open file belongs to the control record. play_one closes it after the reader
  // returns; on the refusal above it was closed at once.
  playback_control().file = f;
  return r;
}

// What the display showed before Stream mode.
struct DisplayBefore {
  int32_t mode = 0;
  int32_t scaleFlags = 0;
  int32_t colorSpace = 0;
};

DisplayBefore switch_to_stream(OutputEnv* env, uint8_t stream_mode) {
  DisplayEnv* d = env->display;
  env->streamMode.store(stream_mode);
  void* ptr = nullptr;
  // Descriptors still filled from the earlier source go back to the free FIFO, so the reader
  // starts with none of them queued for decoding. The loop ends on an empty FIFO or a null entry.
  while (Fifo_get_nonblocking(d->hFifo[kDisplayFilled], &ptr) == 0 && ptr) {
    log_printf("moving buf to output fifo, display state=%d mode=%d\n", int(d->error.load()), int(d->mode.load()));
    Fifo_put(d->hFifo[kDisplayFree], ptr);
  }
  if (env->playback)
    env->playback->passthru.store(0);
  // Mode, scaling and colour space are saved before Stream mode is set, so restore can put them
  // back.
  DisplayBefore before{d->mode.load(), d->scaleFlags.load(), d->colorSpace.load()};
  d->mode.store(kDisplayStream);
  d->scaleFlags.store(0);
  d->colorSpace.store(0);
  displayWakeup();
  return before;
}

void restore(OutputEnv* env, const DisplayBefore& before) {
  DisplayEnv* d = env->display;
  if (env->playback && env->params)
    env->playback->passthru.store(std::atomic_ref<uint8_t>(env->params->dvr_audio_passthru).load());
  int32_t stream = kDisplayStream;
  // The earlier mode and colour space come back only while the display is still in Stream mode.
  // The compare-exchange keeps a mode another thread set meanwhile, while scaleFlags is always
  // restored.
  if (d->mode.load() == kDisplayStream) {
    d->colorSpace.store(before.colorSpace);
    d->mode.compare_exchange_strong(stream, before.mode);
  }
  d->scaleFlags.store(before.scaleFlags);
  displayWakeup();
}

void play_one(FileReader& t) {
  OutputEnv* env = t.env;
  PlaybackControl& pc = playback_control();
  // The name is copied once, so a new file chosen during playback does not change this one.
  const std::string file = playback_file();
  const char* name = file.c_str();
  const ReaderChoice r = open_file(env, name);
  if (!r.found())
    return;
  const DisplayBefore before = switch_to_stream(env, r.stream_mode);
  log_printf("%s: output_filename=%s, in=%d out=%d\n", "playback_file", name,
             int(Fifo_getNumEntries(env->display->hFifo[kDisplayFilled])),
             int(Fifo_getNumEntries(env->display->hFifo[kDisplayFree])));
  pc.playing.store(1);
  // The reader's return value is not looked at. The pause state it leaves tells the rest of the
  // program how playback ended.
  r.run(env);
  pc.playing.store(0);
  restore(env, before);
  log_printf("%s: mux=%p file=%p\n", "playback_file", static_cast<void*>(pc.reader), static_cast<void*>(pc.file));
  pf_fclose(pc.file);
  pc.file = nullptr;
}

}  // namespace

void* playback_file(void* arg) {
  FileReader t;
  t.env = static_cast<OutputEnv*>(arg);
  OutputEnv* env = t.env;
  // After a failed set-up the thread still meets both rendezvous points and stays in the loop,
  // idling in 100 ms waits until quit.
  if (!set_up(t))
    env->error.store(-1);
  myRendezvousMeet(env->hRendezvousInit, env->name);
  while (quit_code_get() == kQuitRunning) {
    if (env->error.load() != 0) {
      quit_code_wait_ms(100);
      continue;
    }
    if (wait_for_start(env))
      play_one(t);
  }
  // The cleanup rendezvous is met before tear_down releases the buffers the display's FIFOs may
  // still hold.
  myRendezvousCleanup(env->hRendezvousCleanup, env->name);
  tear_down(t);
  return nullptr;
}
