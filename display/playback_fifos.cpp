// The descriptor FIFOs between the playback readers, the display's decoders
// and the audio output.
#include "capture/sound_env.h"
#include "core/compressed_buf.h"
#include "core/quit.h"
#include "core/util.h"
#include "display/display_env.h"
#include "display/output_env.h"
#include "display/playback.h"

namespace {

// The display's FIFO slots used here: index 0 holds filled descriptors waiting to be decoded, and
// index 2 holds free descriptors waiting to be filled.
constexpr int kDisplayFilled = 0;
constexpr int kDisplayFree = 2;

// Waits up to timeout_ms for a pointer on fifo and takes it.
PlaybackTake take_from(Fifo_Handle fifo, int timeout_ms, CompressedBufDesc** out) {
  *out = nullptr;
  if (!fifo) return PlaybackTake::kFailed;
  const int n = Fifo_poll(fifo, timeout_ms);
  if (n == 0) return PlaybackTake::kTimeout;
  void* ptr = nullptr;
  const int rc = Fifo_tryGet(fifo, &ptr);
  if (rc == Dmai_EOK && !ptr) return PlaybackTake::kTimeout;  // taken by another reader first
  // A negative poll result counts as a failure only here, after the get has already been tried.
  if (n < 0 || rc != Dmai_EOK) return PlaybackTake::kFailed;
  auto* d = static_cast<CompressedBufDesc*>(ptr);
  // A descriptor without a buffer goes back onto the same FIFO so it stays in circulation. The
  // caller sees kFailed and gets no retry.
  if (!d->buf) {
    Fifo_put(fifo, d);
    return PlaybackTake::kFailed;
  }
  *out = d;
  return PlaybackTake::kGot;
}

}  // namespace

// Any nonzero quit code stops the readers, not only particular ones.
bool playback_should_stop(OutputEnv* env) {
  return quit_code_get() != 0 || stream_stop_requested(&env->control) != 0;
}

PlaybackTake playback_take_video(OutputEnv* env, int timeout_ms, CompressedBufDesc** out) {
  return take_from(env->display->hFifo[kDisplayFree], timeout_ms, out);
}

void playback_queue_video(OutputEnv* env, CompressedBufDesc* d) { Fifo_put(env->display->hFifo[kDisplayFilled], d); }
void playback_return_video(OutputEnv* env, CompressedBufDesc* d) { Fifo_put(env->display->hFifo[kDisplayFree], d); }

// Audio descriptors are taken from and returned to hFifo2, and filled ones are queued on hFifo1.
// So hFifo2 plays the free role and hFifo1 the filled role for the audio output.
PlaybackTake playback_take_audio(OutputEnv* env, int timeout_ms, CompressedBufDesc** out) {
  return take_from(env->playback->hFifo2, timeout_ms, out);
}

void playback_queue_audio(OutputEnv* env, CompressedBufDesc* d) { Fifo_put(env->playback->hFifo1, d); }
void playback_return_audio(OutputEnv* env, CompressedBufDesc* d) { Fifo_put(env->playback->hFifo2, d); }
