// The encoder channel thread: start-up, the wait for a start of its stream,
// one run per start, the stop report and the end.
#include <atomic>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "capture/capture_mode.h"
#include "capture/video_channel.h"
#include "capture/video_env.h"
#include "core/annexb.h"
#include "core/codec_lock.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/stream.h"
#include "core/threads.h"
#include "platform/clock.h"

namespace {

std::atomic<VideoEnv*> g_env[2];
std::atomic<Buffer_Handle> g_ring1{nullptr};

// stream_wait_for_start that also looks at the quit code every 100 ms: a
// quit whose wake-up came just before the wait began cannot leave the
// channel waiting. 1 when a start was requested.
int video_wait_for_start(StreamControl* c) {
  StreamLock lock(&c->mutex);
  uint8_t f = c->flags.load();
  while ((f & kStreamStopped) && !(f & kStreamStartRequested)) {
    if (encoder_quit_requested() != 0)
      return 0;
    const timespec until = clock_mono_deadline_ms(100);
    pthread_cond_timedwait(&c->cond, &c->mutex, &until);
    f = c->flags.load();
  }
  c->flags.store(uint8_t(f & ~(kStreamStartRequested | kStreamStopRequested)));
  return (f & kStreamStartRequested) ? 1 : 0;
}

bool run_should_end(VideoEnv* env) { return encoder_quit_requested() != 0 || stream_stop_requested(&env->control); }

// Engine, ring, side buffer and stream registration. 0, or -1 after logging.
int video_startup(VideoEnv* env) {
  Engine_Error ec = Engine_EOK;
  {
    std::lock_guard<std::mutex> lock(codec_lock());
    env->engine = Engine_open(env->engineName, nullptr, &ec);
  }
  if (env->engine == nullptr) {
    log_printf("%s %d: Failed to open codec engine %s\n", env->name, __LINE__, env->engineName);
    return -1;
  }
  const bool a = env->channel == 0;
  const uint32_t size = a ? kVideoRing1Size : kVideoRing2Size;
  log_printf("%s: buffer size %d\n", env->name, int(size));
  env->ring = Buffer_create(int32_t(size), nullptr);
  if (env->ring == nullptr) {
    log_printf("%s %d: Failed to allocate buffers %s\n", env->name, __LINE__, env->name);
    return -1;
  }
  env->side = Buffer_create(kVideoSideBufferSize, nullptr);
  if (env->side == nullptr) {
    log_printf("%s %d: Failed to allocate buffers %s\n", env->name, __LINE__, env->name);
    return -1;
  }
  stream_register(&env->control, &env->queue, env->channel + 1);
  ringbuffer_init_mem(&env->queue, std::span<uint8_t>(Buffer_getUserPtr(env->ring), size),
                      Buffer_getPhysicalPtr(env->ring), a ? kVideoRing1Entries : kVideoRing2Entries, 32);
  if (a)
    g_ring1.store(env->ring);
  return 0;
}

void video_release(VideoEnv* env) {
  {
    // Channel A finds channel B's environment under the codec lock.
    std::lock_guard<std::mutex> lock(codec_lock());
    if (video_env_published(env->channel) == env)
      video_env_publish(env->channel, nullptr);
  }
  if (env->ring != nullptr) {
    if (g_ring1.load() == env->ring)
      g_ring1.store(nullptr);
    stream_unregister(env->channel + 1);
    ringbuffer_free(&env->queue);
    Buffer_delete(env->ring);
    env->ring = nullptr;
  }
  if (env->side != nullptr) {
    Buffer_delete(env->side);
    env->side = nullptr;
  }
  std::lock_guard<std::mutex> lock(codec_lock());
  deleteCodec(env->codec);
  env->codec.alg_name = nullptr;
  if (env->engine != nullptr) {
    Engine_close(env->engine);
    env->engine = nullptr;
  }
}

// Channel B in JPEG mode while channel A streams H.264: channel A takes the
// image. true when channel A took the request (the run is over when this
// returns), false when channel B must encode the image itself.
bool video_hand_over_snapshot(VideoEnv* b) {
  VideoEnv* a = video_env_published(0);
  if (a == nullptr || a == b)
    return false;
  StreamControl* ctl = get_stream_control(VIDEO_STREAM1);
  if (ctl == nullptr || (ctl->flags.load() & kStreamStopped))
    return false;
  {
    std::lock_guard<std::mutex> lock(codec_lock());
    if (!a->h264_running.load())
      return false;
    log_printf("setting snapshot on recording stream\n");
    a->snapshot.store(1);
  }
  while (!run_should_end(b))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard<std::mutex> lock(codec_lock());
  a->snapshot.store(0);
  return true;
}

// Channel B in an H.264 mode reads capture output B: it waits while another
// reader holds that output in a format the H.264 loop cannot take. false when
// the run ends meanwhile.
bool video_wait_output_b(VideoEnv* env) {
  bool logged = false;
  for (;;) {
    const CaptureMode m = capture_mode_get(1);
    if (stream_readers_by_id(CAPTURE_STREAM2) <= 0 || m.pixfmt != kFourccUyvy)
      return true;
    if (!logged) {
      log_printf("%s: capture output B is read as %s by another reader; waiting until it is free\n", env->name,
                 capture_format_name(m.pixfmt));
      logged = true;
    }
    if (run_should_end(env))
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The codec for this start's settings, and the input it is made for.
int video_setup_codec(VideoEnv* env) {
  video_note_input(env);
  std::lock_guard<std::mutex> lock(codec_lock());
  const int r = setup_encoder(env->codec, env->vp.enc, env->engine, h264SliceOutput, env);
  env->coding_size.store(r == 0 ? uint32_t(env->vp.enc.width) << 16 | uint32_t(env->vp.enc.height) : 0);
  return r;
}

// The capture input changed its size or rate while the channel ran: the
// settings and the codec are made anew for it (its first picture an IDR),
// and an empty entry in the channel's stream marks where the new stream
// begins, so a file can end there. 0, or -1 when the codec cannot follow.
int video_follow_input(VideoEnv* env, int output) {
  const int before = env->setup_rate;
  if (getVideoParameters(env) != 0)
    return -1;
  video_request_capture_now(env->vp, output);
  if (video_setup_codec(env) != 0)
    return -1;
  video_force_idr(env);
  log_printf("%s: capture input now %dx%d%c %d mHz (was %d), encoding %dx%d at %d mHz\n", env->name,
             env->setup_width, env->setup_height, env->setup_interlaced == 1 ? 'i' : 'p', env->setup_rate, before,
             env->vp.enc.width, env->vp.enc.height, env->vp.enc.frame_rate);
  if (ringbuffer_commit(&env->queue, 0, 0, 0) != 0)
    log_printf("%s: could not mark the new stream\n", env->name);
  return 0;
}

void video_run(VideoEnv* env) {
  VideoParams& vp = env->vp;
  const int mode = vp.enc.video_mode;
  if (env->channel == 1 && mode == VIDEO_MODE_JPEG && vp.enc.width <= vp.enc.max_width &&
      vp.enc.height <= vp.enc.max_height && video_hand_over_snapshot(env))
    return;

  {
    std::lock_guard<std::mutex> lock(codec_lock());
    if (env->restart.exchange(0) != 0) {
      deleteCodec(env->codec);
      env->codec.alg_name = nullptr;
    }
  }

  // The capture output this run reads: output A for channel A and for every
  // JPEG still, output B for channel B's H.264.
  int output = 0;
  if (mode == VIDEO_MODE_H264 && env->channel == 1) {
    output = 1;
    if (!video_wait_output_b(env))
      return;
  }
  if (mode == VIDEO_MODE_H264 || mode == VIDEO_MODE_JPEG)
    video_request_capture(vp, output);

  if (video_setup_codec(env) != 0) {
    video_give_up(env);
    return;
  }

  if (mode == VIDEO_MODE_JPEG) {
    image_encoder_main_loop(env);
  } else if (mode == VIDEO_MODE_H264) {
    capture_setformat(env, 6);
    env->reader = StreamState{};
    if (stream_state_attach(output == 0 ? CAPTURE_STREAM1 : CAPTURE_STREAM2, StreamMode_NV12, &env->reader) != 0) {
      video_give_up(env);
      return;
    }
    while (video_encoder_main_loop(env) == VideoLoopEnd::kInputChanged) {
      if (video_follow_input(env, output) != 0) {
        video_give_up(env);
        break;
      }
    }
    stream_state_detach(&env->reader);
  }
}

}  // namespace

VideoEnv* video_env_published(int channel) {
  return channel == 0 || channel == 1 ? g_env[channel].load() : nullptr;
}

void video_env_publish(int channel, VideoEnv* env) {
  if (channel == 0 || channel == 1)
    g_env[channel].store(env);
}

Buffer_Handle getVideoRingBuffer() { return g_ring1.load(); }

void video_give_up(VideoEnv* env) {
  log_printf("%s: cannot make its stream, stopping it\n", env->name);
  env->failed.store(true);
  stream_set_state(&env->control, 0);
}

int encoder_quit_requested() { return quit_code_get(); }

int videoEncoderKeyframeTest(const uint8_t* b, size_t n, int mode) {
  // The encoder's own output: a delimiter may lead, MPEG-4 headers have the encoder's fixed sizes.
  const KeyFrameRule rule{.skip_delimiter = true, .need_start_code = true, .walk_mpeg4_headers = false};
  if (mode == VIDEO_MODE_H264)
    return annexb_is_key_frame(b, n, KeyFrameCodec::kH264, rule) ? 1 : 0;
  if (mode == VIDEO_MODE_MPEG4 || mode == 16)
    return annexb_is_key_frame(b, n, KeyFrameCodec::kMpeg4, rule) ? 1 : 0;
  return 1;
}

void* videoThrFxn(void* arg) {
  auto* env = static_cast<VideoEnv*>(arg);
  thread_stats_register(env->name);
  env->vp.enc.name = env->name;
  env->vp.enc.max_width = env->channel == 0 ? 1920 : 768;
  env->vp.enc.max_height = env->channel == 0 ? 1080 : 576;
  env->codec.out_size = -1;
  log_printf("%s: starting up\n", env->name);

  if (video_startup(env) != 0) {
    // The program runs on without this channel.
    env->state.store(-1);
    myRendezvousMeet(env->hRendezvousInit, env->name);
    log_printf("%s: channel unavailable, idle until quit\n", env->name);
    quit_code_wait();
    myRendezvousCleanup(env->hRendezvousCleanup, env->name);
    video_release(env);
    return nullptr;
  }
  myRendezvousMeet(env->hRendezvousInit, env->name);
  video_env_publish(env->channel, env);

  if (env->channel == 1) {
    env->vp.enc.max_width = 1920;
    env->vp.enc.max_height = 1080;
    log_printf("preloading JPEG encoder max %dx%d\n", env->vp.enc.max_width, env->vp.enc.max_height);
    if (getVideoParameters(env) == 0) {
      std::lock_guard<std::mutex> lock(codec_lock());
      setup_encoder(env->codec, env->vp.enc, env->engine, h264SliceOutput, env);
    }
  }

  while (encoder_quit_requested() == 0) {
    env->state.store(0);
    if (!video_wait_for_start(&env->control)) {
      if (encoder_quit_requested() == 0)
        log_printf("%s not started\n", env->name);
      continue;
    }
    env->state.store(1);
    env->failed.store(false);
    if (getVideoParameters(env) != 0)
      break;
    env->bytes.store(0);
    env->frames.store(0);
    const uint64_t late_before = env->late_skipped.load();
    const int64_t start = clock_mono_ns();
    video_run(env);
    env->coding_size.store(0);

    const double secs = double(clock_mono_ns() - start) / 1e9;
    const double fps = secs > 0 ? env->frames.load() / secs : 0;
    const double kbps = secs > 0 ? double(env->bytes.load()) * 8 / (secs * 1024) : 0;
    log_printf("%s: stopped %g fps, %g kbps\n", env->name, fps, kbps);
    if (const uint64_t late = env->late_skipped.load() - late_before)
      log_printf("%s: %llu capture pictures not encoded in this run (late or overwritten)\n", env->name,
                 static_cast<unsigned long long>(late));
    log_printf("%s: snapshot=%d\n", "videoThrFxn", int(env->snapshot.load()));
    if (ringbuffer_commit(&env->queue, 0, 0, 0) != 0)
      log_printf("%s: could not mark the end of the run\n", env->name);
    log_printf("%s: fully stopped\n", env->name);
  }

  env->state.store(0);
  myRendezvousCleanup(env->hRendezvousCleanup, env->name);
  video_release(env);
  print_thread_cpu_time(pthread_self(), env->name);
  return nullptr;
}
