// The H.264 video loop of an encoder channel and its slice output.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "capture/capture_mode.h"
#include "capture/capture_thread.h"
#include "capture/video_channel.h"
#include "capture/video_control.h"
#include "capture/video_env.h"
#include "capture/video_weave.h"
#include "core/annexb.h"
#include "core/codec_lock.h"
#include "core/log.h"
#include "core/stream.h"
#include "platform/clock.h"
#include "platform/codec/h264venc.h"

namespace {

int round_up(int v, int m) { return (v + m - 1) / m * m; }

// StreamBuffer flag bits of capture entries.
constexpr uint8_t kCapFrameStart = 0x20;  // entry bit 0: a whole frame or a frame's first slice
constexpr uint8_t kCapSlice = 0x40;       // entry bit 1: a slice
// Capture entry flag bit 3: a whole frame (a marker has no flags, a slice bit 1).
constexpr uint32_t kCapEntryWhole = 0x8;
// More than a second between two pictures of the input is a pause.
constexpr int32_t kInputGapTicks = 90000;
// Frames of another size in a row before the channel asks for its mode again.
constexpr uint32_t kReclaimAfterFrames = 5;
// A channel that takes pictures and makes none of them (every encoder call
// fails, every picture has another size) for this long, and this many
// pictures at least, cannot go on: it ends its stream.
constexpr int64_t kGiveUpNs = 3'000'000'000;
constexpr uint32_t kGiveUpPictures = 10;
// Pictures passed over less than this long after the last ones belong to
// the same burst (logged once).
constexpr int64_t kLateBurstGapNs = 1'000'000'000;

void log_process_failure(int32_t r, const IH264VENC_InArgs& ia, const IVIDENC1_OutArgs& oa,
                         const IVIDEO1_BufDescIn& in, const XDM_BufDesc& out) {
  const char* name = h264ErrorName(oa.extendedError);
  log_printf("VIDENC1_process() failed with error (%d ext: 0x%x %s)\n", int(r), unsigned(oa.extendedError), name);
  log_printf(
      "inArgs: size=%ld inputID=%ld topFieldFirstFlag=%ld timeStamp=%ld insertUserData=%ld lengthUserData=%ld "
      "numOutputDataUnits=%ld\n",
      long(ia.videncInArgs.size), long(ia.videncInArgs.inputID), long(ia.videncInArgs.topFieldFirstFlag),
      long(ia.timeStamp), long(ia.insertUserData), long(ia.lengthUserData), long(ia.numOutputDataUnits));
  if (oa.extendedError == IH264VENC_ERR_INPUTBUF) {
    if (in.numBufs >= 2)
      log_printf("inBufs: 2 %ldx%ld(%ld) buf[0]=%p %ld buf[1]=%p %ld\n", long(in.frameWidth), long(in.frameHeight),
                 long(in.framePitch), static_cast<void*>(in.bufDesc[0].buf), long(in.bufDesc[0].bufSize),
                 static_cast<void*>(in.bufDesc[1].buf), long(in.bufDesc[1].bufSize));
    else
      log_printf("inBufs: 1 %ldx%ld(%ld) buf[0]=%p %ld\n", long(in.frameWidth), long(in.frameHeight),
                 long(in.framePitch), static_cast<void*>(in.bufDesc[0].buf), long(in.bufDesc[0].bufSize));
  }
  char line[160];
  int n = std::snprintf(line, sizeof line, "outBufs: %ld", long(out.numBufs));
  for (int i = 0; i < out.numBufs && i < 2 && n > 0 && size_t(n) < sizeof line; ++i)
    n += std::snprintf(line + n, sizeof line - size_t(n), " %p,%ld", static_cast<void*>(out.bufs[i]),
                       long(out.bufSizes[i]));
  log_printf("%s\n", line);
}

// Whether a capture entry's flags say it held no picture of the input: a
// marker (a new output or frame rate), or a picture the capture stood in
// with while none came (its last one again: the picture it repeats is an
// entry of its own).
bool no_input_picture(uint32_t flags) { return (flags & kCapEntryWhole) == 0 || (flags & kEntryStandIn) != 0; }

// Of the capture entries numbered from to to - 1 (whole-frame mode), those
// that held a picture of the input. One the capture's index no longer
// knows is taken for a picture.
uint32_t input_pictures(VideoEnv* env, uint32_t from, uint32_t to) {
  return (to - from) - stream_queue_count_entries(env->reader.streamq, from, to, no_input_picture);
}

// Frames the capture's ring took back before this channel's reader came to
// them (a host too slow for the input, a rebuild of the capture) are
// pictures the channel never had: counted with those it passed over, the
// markers and stand-ins among them apart. Whole-frame mode only, where every
// entry of the capture ring is one frame. The number counted.
uint32_t count_reader_losses(VideoEnv* env, uint32_t seq, bool slices, uint32_t* losses, uint32_t* last_seq,
                             bool* have_seq) {
  uint32_t lost = 0;
  if (env->reader.losses != *losses) {
    *losses = env->reader.losses;
    if (*have_seq && !slices && seq - *last_seq > 1)
      lost = input_pictures(env, *last_seq + 1, seq);
    env->late_skipped.fetch_add(lost);
  }
  *last_seq = seq;
  *have_seq = true;
  return lost;
}

// Whole-frame mode: which captured picture to encode next. The capture
// takes a picture's slot back (its driver fills it anew) about `slots - 1`
// pictures after it committed it. A picture k pictures behind the newest is
// still whole at the end of an encode during which p more pictures come
// when k <= slots - 2 - p. Older ones would be overwritten while they are
// encoded: encoding them would spend the time the newer pictures need, and
// lose them all the same. So they are passed over before they are read,
// counted as late, and the channel goes on with the oldest picture that
// will last, so that a channel held up for a moment loses none. p is the
// channel's pace: the pictures that came during its recent encodes,
// smoothed, and at least as many as came during an encode whose picture was
// overwritten all the same.
struct LatePictures {
  uint32_t slots = 0;    // capture pictures the ring holds at once
  uint32_t pace16 = 16;  // pictures that come during an encode, in sixteenths
  // A burst: pictures lost less than a second apart, logged once at its end.
  bool in_burst = false;
  int64_t first_ns = 0, last_ns = 0;
  uint64_t burst = 0;

  // The pictures that may wait behind the one taken next.
  uint32_t window() const {
    const uint32_t pace = (pace16 + 15) / 16;
    return slots > pace + 2 ? slots - 2 - pace : 0;
  }
  // An encode during which `arrivals` pictures came.
  void encoded(uint32_t arrivals, bool overwritten) {
    const uint32_t a16 = std::min(arrivals, slots) * 16;
    pace16 = overwritten ? std::max(pace16, a16) : (3 * pace16 + a16) / 4;
  }
};

uint32_t capture_slots(const StreamQueue* q, uint32_t frame_bytes) {
  const uint32_t ring = std::min(q->size / std::max(frame_bytes, 1u), q->entry_mask + 1);
  // The capture gives a picture's slot back to its driver once it kept it
  // for that many newer pictures.
  const uint32_t kept = capture_frames_kept(q);
  return kept ? std::min(ring, kept + 1) : ring;
}

// n pictures the channel did not encode, counted.
void late_lost(VideoEnv* env, LatePictures& late, uint32_t n) {
  env->late_skipped.fetch_add(n);
  const int64_t now = clock_mono_ns();
  if (!late.in_burst) {
    late.in_burst = true;
    late.first_ns = now;
  }
  late.burst += n;
  late.last_ns = now;
}

// Logs a burst that is over (at the end of the run, any).
void late_burst_end(VideoEnv* env, LatePictures& late, bool run_ends) {
  if (!late.in_burst || (!run_ends && clock_mono_ns() - late.last_ns <= kLateBurstGapNs))
    return;
  log_printf("%s: encoder late for %.1f s: %llu capture pictures not encoded\n", env->name,
             double(late.last_ns - late.first_ns) / 1e9, static_cast<unsigned long long>(late.burst));
  late.in_burst = false;
  late.burst = 0;
}

// The entries passed over (0 when none); the pictures among them are counted.
uint32_t pass_over_late_pictures(VideoEnv* env, LatePictures& late) {
  late_burst_end(env, late, false);
  const uint32_t waiting = stream_state_waiting(&env->reader);
  const uint32_t window = late.window();
  if (waiting <= window + 1)
    return 0;
  const uint32_t from = env->reader.seq;
  stream_state_pass_over(&env->reader, waiting - window - 1);
  if (const uint32_t pictures = input_pictures(env, from, env->reader.seq))
    late_lost(env, late, pictures);
  return env->reader.seq - from;
}

// What the channel saw of the capture's pictures since the one it made
// last: whether pictures were lost (the next one made says so, so that the
// step over them is taken for no pause of the input), and whether the input
// paused nonetheless: more than a second without a picture, during which the
// capture found its input anew (the signal came back, or another input
// came). A step over lost pictures alone (a stalled host, an encoder held up)
// is no pause.
struct InputSteps {
  bool have_seen = false;
  uint32_t last_seen_ts = 0;  // the latest capture picture the channel read
  uint32_t seen_since = 0;    // the capture's input then (its change time)
  bool lost = false;
  bool paused = false;

  // A picture read, while the capture's input is the one it found at
  // input_since (a stalled input's repeat may have gone out before the late
  // picture it stood for: the time seen only moves forward).
  void seen(uint32_t ts, uint32_t input_since) {
    const int32_t step = int32_t(ts - last_seen_ts);
    if (have_seen && step > kInputGapTicks && input_since != seen_since)
      paused = true;
    if (!have_seen || step > 0)
      last_seen_ts = ts;
    seen_since = input_since;
    have_seen = true;
  }
  void made() {
    lost = false;
    paused = false;
  }
};

// Whether the picture captured at ts is to be an IDR: a reader asked for
// one from this time on, or the input paused for more than a second, or more
// than a second passed since the picture made last without a loss (a pause
// of the recording): what follows begins anew, so a file can begin there.
bool idr_due(VideoEnv* env, uint32_t ts, const InputSteps& steps, bool have_last, uint32_t last_ts) {
  if (env->key_requested.load() && int32_t(ts - env->key_at.load()) >= 0) {
    env->key_requested.store(false);
    return true;
  }
  return steps.paused || (have_last && !steps.lost && int32_t(ts - last_ts) > kInputGapTicks);
}

// Whether the picture captured at ts is of another input than the one the
// codec was set up for (only a complete new input counts). Pictures captured
// before the input changed still belong to the one before, and to its file.
// Without a signal lock the published values are the capture's stand-ins (a
// decoder's fallback timings, an analogue board's forced mode), no input to
// follow: the channel keeps what it has until the signal comes back, and
// follows it then if it changed.
bool input_changed(const VideoEnv* env, uint32_t ts) {
  const CaptureInputSnapshot in = captureGetInputSnapshot();
  if (!(in.video_status & 1) || in.width <= 0 || in.height <= 0 || in.interlaced < 0 || in.frame_rate <= 0)
    return false;
  const bool other = in.width != env->setup_width || in.height != env->setup_height ||
                     in.interlaced != env->setup_interlaced || in.frame_rate != env->setup_rate;
  return other && int32_t(ts - in.since) >= 0;
}

}  // namespace

void video_force_idr(VideoEnv* env) {
  std::lock_guard<std::mutex> lock(codec_lock());
  if (!env->codec.h264_params)
    return;
  IVIDENC1_DynamicParams& dp = env->codec.h264_params->dyn.videncDynamicParams;
  dp.forceFrame = IVIDEO_IDR_FRAME;
  IVIDENC1_Status st{};
  st.size = sizeof st;
  if (VIDENC1_control(env->codec.video, XDM_SETPARAMS, &dp, &st) != XDM_EOK)
    log_printf("%s %d: XDM_SETPARAMS failed, status=%d extendedError=%x %s\n", env->name, __LINE__, -1,
               unsigned(st.extendedError), h264ErrorName(st.extendedError));
  dp.forceFrame = IVIDEO_NA_FRAME;
}

void video_note_input(VideoEnv* env) {
  const CaptureInputSnapshot in = captureGetInputSnapshot();
  env->setup_width = in.width;
  env->setup_height = in.height;
  env->setup_interlaced = in.interlaced;
  env->setup_rate = in.frame_rate;
}

int32_t h264SliceOutput(XDM_DataSyncHandle handle, XDM_DataSyncDesc* desc) {
  auto* env = static_cast<VideoEnv*>(handle);
  if (desc == nullptr || desc->numBlocks < 1 || desc->baseAddr == nullptr || desc->blockSizes == nullptr)
    return 0;
  const uint8_t* b = desc->baseAddr;
  const int32_t size = desc->blockSizes[0];
  const bool start_code = size >= 5 && annexb_start_code_len(b, uint32_t(size), 0) == 4;
  const bool sps = start_code && b[4] == 0x67;
  if (size > 0) {
    if (ringbuffer_commit(&env->queue, uint32_t(size), env->input_ts, sps ? kEntryKeyFrame : 0) != 0)
      return -1;
    env->bytes.fetch_add(uint64_t(size));
  }
  // A woven frame was whole before its coding began: nothing to wait for.
  if (start_code && b[4] != 0x67 && b[4] != 0x68 && !env->vp.enc.field_pictures) {
    // A slice of the picture is out: wait for the capture's next slice.
    for (;;) {
      StreamBuffer* sb = stream_state_dequeue_timeout(&env->reader, kSliceWaitMs);
      if (sb == nullptr) {
        log_printf("%s: no capture slice (%s)\n", env->name, stream_why_name(env->reader.why));
        return -1;
      }
      if (!(sb->flags & kCapSlice)) {
        // A whole frame: the snapshot, when one is asked for, comes from it.
        const uint32_t n = uint32_t(Buffer_getNumBytesUsed(sb->buf));
        if (env->snapshot.load() != 0 && env->snap_len == 0 && n > 0) {
          env->snap_data = Buffer_getUserPtr(sb->buf);
          env->snap_len = n;
          env->snap_ts = sb->timestamp;
        }
        continue;
      }
      if (sb->flags & kCapFrameStart) {
        // The next frame: the video loop takes it.
        env->reader.seq -= 1;
        break;
      }
      env->input_ts = sb->timestamp;
      break;
    }
  }
  const std::optional<uint32_t> off = ringbuffer_preallocate(&env->queue, uint32_t(env->codec.out_size));
  if (!off)
    return -1;
  desc->baseAddr = Buffer_getUserPtr(env->ring) + *off;
  desc->blockSizes[0] = env->codec.out_size;
  return 0;
}

namespace {

// Frames of another size keep coming: a reader that set the capture output
// while this channel was not yet reading it (the display adapts to a running
// output, but sets its own size on an idle one) has it at its size. Asking
// for this channel's mode again brings the output back (the capture builds
// it anew when the mode changed); the other reader then follows the running
// output.
void reclaim_capture_output(VideoEnv* env, uint32_t wrong_size) {
  if (wrong_size % kReclaimAfterFrames != 0)
    return;
  log_printf("%s: capture output at another size, asking for %dx%d again\n", env->name, env->vp.enc.width,
             env->vp.capture_height);
  video_request_capture_now(env->vp, env->channel);
}

// Field pictures: the entry (a field, or a whole picture standing in for a
// frame) goes into the woven frame. true when the frame is complete, its time
// in *ts.
bool weave_entry(VideoEnv* env, FieldWeave* w, const StreamBuffer& sb, const uint8_t* data, uint32_t* ts) {
  const StreamQueue* q = env->reader.streamq;
  if (data < q->data || uint64_t(data - q->data) + weave_field_bytes(*w) > q->size)
    return false;
  const bool frame = weave_take(w, q->phys + uint32_t(data - q->data), sb.timestamp, field_kind_of(sb.flags), ts);
  if (stream_state_check_current(&env->reader) == 0)
    return frame;
  // The capture wrote over the slot while it was copied: the field may be torn.
  log_printf("%s: capture field overwritten while weaving, dropped\n", env->name);
  weave_torn(w, sb.timestamp, frame);
  return false;
}

// One run of the video loop: its mode, the codec call's buffers, and where
// the run is.
struct VideoLoop {
  VideoEnv* env;
  // The run's mode. Field pictures: whole fields (in slice mode too) woven
  // in pairs into the frames the encoder codes.
  bool slices = false;
  bool weave = false;
  bool slice_input = false;
  uint32_t frame_bytes = 0;   // of one capture entry
  uint32_t expected = 0;      // the bytes of an entry in this mode
  uint32_t picture_luma = 0;  // the luma bytes of the picture the encoder codes
  FieldWeave woven;

  // The codec call's buffers and arguments.
  IVIDEO1_BufDescIn in{};
  uint8_t* ring = nullptr;
  uint8_t* out_bufs[2] = {};
  int32_t out_sizes[2] = {};
  XDM_BufDesc out{out_bufs, 2, out_sizes};
  IH264VENC_InArgs in_args{};
  IH264VENC_OutArgs out_args{};

  // Where the run is.
  int count = 0;                // pictures taken since the decimation let one through
  bool skipping_frame = false;  // slice mode: the slices of a frame left out by the decimation
  bool have_last = false;       // last_ts: the time of the picture taken last
  uint32_t last_ts = 0;
  bool wrong_slice_logged = false;
  uint32_t wrong_size = 0;  // entries of another size in a row
  uint32_t reader_losses = 0;
  uint32_t last_seq = 0;
  bool have_seq = false;
  bool have_encoded = false;  // last_encoded_ts: the time of the picture encoded last
  uint32_t last_encoded_ts = 0;
  LatePictures late;
  // The capture's kept-count generation late.slots was computed at.
  bool have_slots = false;
  uint32_t slots_generation = 0;
  InputSteps steps;
  // Pictures taken in a row without one made, since unmade_since_ns.
  uint32_t unmade = 0;
  int64_t unmade_since_ns = 0;
  bool refusal_logged = false;  // the output ring refused a picture (said once a run)

  explicit VideoLoop(VideoEnv* e) : env(e) {}
  VideoLoop(const VideoLoop&) = delete;
  VideoLoop& operator=(const VideoLoop&) = delete;
};

// The capture entry in hand and the picture made of it.
struct Picture {
  const StreamBuffer* sb = nullptr;
  uint8_t* data = nullptr;
  uint32_t len = 0;
  // The picture's time: in slice mode the slice output reads further entries
  // through the same reader while this one is encoded. A woven frame has its
  // first field's.
  uint32_t ts = 0;
};

// Whether the entry in hand held a picture of the input (whole-frame mode:
// not a stand-in). Looked up only where a picture is lost.
bool is_input_picture(const VideoLoop& l, const Picture& p) {
  return l.slices || input_pictures(l.env, p.sb->seq, p.sb->seq + 1) != 0;
}

// What a step makes of the entry in hand: the next step goes on with it,
// the loop takes the next entry, or the run ends for a new input.
enum class Take { kGoOn, kNextEntry, kInputChanged };

// The run's mode and the codec call's buffers. false when the weave could
// have no frame buffer.
bool loop_open(VideoLoop& l) {
  VideoEnv* env = l.env;
  const VideoParams& vp = env->vp;
  const EncoderSettings& s = vp.enc;
  l.slices = s.slice_lines != 0;
  l.weave = s.field_pictures;
  l.slice_input = l.slices && !l.weave;
  const uint32_t pitch = uint32_t(round_up(s.width, 32));
  const uint32_t luma = pitch * uint32_t(vp.capture_height);  // of one capture entry
  l.frame_bytes = luma * 3 / 2;
  l.expected = l.slice_input ? pitch * uint32_t(s.slice_lines) * 3 / 2 : l.frame_bytes;
  l.picture_luma = l.weave ? luma * 2 : luma;

  l.woven.name = env->name;
  l.woven.dropped_total = &env->unpaired_fields;
  if (l.weave && weave_open(&l.woven, pitch, uint32_t(vp.capture_height), vp.bottom_first, env->setup_rate) != 0)
    return false;

  l.in.numBufs = 2;
  l.in.frameWidth = round_up(s.width, 16);
  l.in.frameHeight = round_up(s.height, 16);
  l.in.framePitch = int32_t(pitch);
  l.in.bufDesc[0].bufSize = int32_t(l.picture_luma);
  l.in.bufDesc[1].bufSize = int32_t(l.picture_luma / 2);

  l.ring = Buffer_getUserPtr(env->ring);
  l.out_bufs[1] = Buffer_getUserPtr(env->side);
  l.out_sizes[0] = env->codec.out_size;
  l.out_sizes[1] = kVideoSideBufferSize;

  l.in_args.videncInArgs.size = sizeof l.in_args;
  l.in_args.videncInArgs.inputID = 1;
  l.in_args.videncInArgs.topFieldFirstFlag = l.weave && vp.bottom_first ? 0 : 1;
  l.in_args.numOutputDataUnits = env->codec.h264_params && env->codec.h264_params->dyn.sliceSize != 0 ? 1 : 0;
  l.out_args.videncOutArgs.size = sizeof l.out_args;
  return true;
}

// The capture pictures the ring holds at once, computed again only when the
// capture has stored a new kept count since (it built its outputs): the
// generation is read before the count, so a build during the computation
// is seen at the next picture.
void update_slots(VideoLoop& l) {
  const uint32_t generation = capture_kept_generation();
  if (l.have_slots && generation == l.slots_generation)
    return;
  l.have_slots = true;
  l.slots_generation = generation;
  l.late.slots = capture_slots(l.env->reader.streamq, l.frame_bytes);
}

// The loop runs: said in the log and to the snapshot requests.
void loop_start(VideoLoop& l) {
  VideoEnv* env = l.env;
  log_printf("%s: idx=%d snapshot=%d\n", "video_encoder_main_loop", env->channel, int(env->snapshot.load()));
  {
    std::lock_guard<std::mutex> lock(codec_lock());
    env->h264_running.store(true);
  }
  // The reader goes on from where the run before left it (a new input's
  // run takes the picture it stopped at again): what it loses from there on,
  // a rebuild of the capture taking back its ring included, is counted.
  l.reader_losses = env->reader.losses;
  l.last_seq = env->reader.seq - 1;
  l.have_seq = true;
  update_slots(l);
}

// The next capture entry. In whole-frame mode the pictures that would be
// overwritten before they are encoded are passed over first. false when
// none came.
bool take_entry(VideoLoop& l, Picture* p) {
  VideoEnv* env = l.env;
  if (!l.slices) {
    // The capture may have started its output (or built it anew) since the run began.
    update_slots(l);
    const uint32_t passed = pass_over_late_pictures(env, l.late);
    l.last_seq += passed;  // counted already: no reader loss
    l.steps.lost |= passed != 0;
  }
  StreamBuffer* sb = stream_state_dequeue_timeout(&env->reader, kEntryWaitMs);
  if (sb == nullptr) {
    if (env->reader.why != kWhyTimedOut) {
      log_printf("no buf %p %p\n", static_cast<void*>(env->reader.streamq), static_cast<void*>(sb));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  l.steps.lost |= count_reader_losses(env, sb->seq, l.slices, &l.reader_losses, &l.last_seq, &l.have_seq) != 0;
  p->sb = sb;
  p->data = Buffer_getUserPtr(sb->buf);
  p->len = uint32_t(Buffer_getNumBytesUsed(sb->buf));
  p->ts = sb->timestamp;
  if (p->len != 0)
    l.steps.seen(p->ts, captureGetInputSnapshot().since);
  return true;
}

bool is_slice(const Picture& p) { return (p.sb->flags & kCapSlice) != 0; }
bool starts_frame(const Picture& p) { return (p.sb->flags & kCapFrameStart) != 0; }

// ---- the steps of one entry, in their order (kEntrySteps) -----------------

// Snapshots come from whole frames, in either mode (woven ones once woven).
Take snapshot_whole_frame(VideoLoop& l, Picture& p) {
  if (!l.weave && l.env->snapshot.load() != 0 && !is_slice(p) && p.data != nullptr && p.len >= l.frame_bytes)
    image_encoder_single_shot(l.env, p.data, p.len, p.ts);
  return Take::kGoOn;
}

// In slice mode every frame also comes whole: said once a run.
Take match_slice_mode(VideoLoop& l, Picture& p) {
  if (is_slice(p) == l.slice_input)
    return Take::kGoOn;
  if (!l.wrong_slice_logged)
    log_printf("wrong slice %d %d\n", int(is_slice(p)), int(l.slice_input));
  l.wrong_slice_logged = true;
  return Take::kNextEntry;
}

// A picture of a new input: the run ends, and the picture is taken again
// once the codec is made for it.
Take check_input(VideoLoop& l, Picture& p) {
  if (p.len == 0 || !input_changed(l.env, p.ts))
    return Take::kGoOn;
  l.env->reader.seq -= 1;
  return Take::kInputChanged;
}

// A picture taken and not made. When none has been made for seconds, the
// channel cannot go on: it ends its stream.
void note_unmade(VideoLoop& l) {
  const int64_t now = clock_mono_ns();
  if (l.unmade++ == 0)
    l.unmade_since_ns = now;
  if (l.unmade < kGiveUpPictures || now - l.unmade_since_ns < kGiveUpNs)
    return;
  log_printf("%s: none of the last %u capture pictures encoded in %.1f s, the stream ends\n", l.env->name,
             unsigned(l.unmade), double(now - l.unmade_since_ns) / 1e9);
  video_give_up(l.env);
}

// Whether the entry begins a picture of its own (a whole frame; of field
// pictures, the field captured first or a stand-in for both).
bool begins_picture(const VideoLoop& l, const Picture& p) {
  if (!l.weave)
    return true;
  const FieldKind kind = field_kind_of(p.sb->flags);
  return kind == FieldKind::kWhole || kind == (l.woven.bottom_first ? FieldKind::kBottom : FieldKind::kTop);
}

// An entry with no bytes, or a frame of another mode of the capture output
// (built for the input before this one, or another reader, such as the
// display, had it at another size): its bytes are no picture of this size.
// Such a picture is lost, and counted.
Take check_size(VideoLoop& l, Picture& p) {
  if (p.len == 0 || p.data == nullptr)
    return Take::kNextEntry;
  VideoEnv* env = l.env;
  if (!l.slice_input && p.len != l.expected) {
    if (l.wrong_size++ == 0)
      log_printf("Buffer size %ld, expected %ld\n", long(p.len), long(l.expected));
    if (begins_picture(l, p) && is_input_picture(l, p))
      env->wrong_size.fetch_add(1);
    l.steps.lost = true;
    reclaim_capture_output(env, l.wrong_size);
    note_unmade(l);
    return Take::kNextEntry;
  }
  if (l.wrong_size > 1)
    log_printf("%s: %u capture entries of another size passed over\n", env->name, unsigned(l.wrong_size));
  l.wrong_size = 0;
  return Take::kGoOn;
}

// The encoder reads the whole frame from the slot the first slice starts.
Take check_frame_in_ring(VideoLoop& l, Picture& p) {
  if (!l.slice_input || !starts_frame(p))
    return Take::kGoOn;
  const StreamQueue* q = l.env->reader.streamq;
  const uint64_t at = uint64_t(p.data - q->data);
  if (p.data >= q->data && at + l.frame_bytes <= q->size)
    return Take::kGoOn;
  log_printf("%s: slice at %llu: the frame would run past the capture ring\n", l.env->name,
             static_cast<unsigned long long>(at));
  return Take::kNextEntry;
}

// Field pictures: the field goes into the woven frame, which is the picture
// once both its fields are in.
Take weave_fields(VideoLoop& l, Picture& p) {
  if (!l.weave)
    return Take::kGoOn;
  if (!weave_entry(l.env, &l.woven, *p.sb, p.data, &p.ts))
    return Take::kNextEntry;
  p.data = weave_frame(l.woven);
  if (l.env->snapshot.load() != 0)
    image_encoder_single_shot(l.env, p.data, weave_frame_bytes(l.woven), p.ts);
  return Take::kGoOn;
}

// Paused: the time that passes is taken out of the stream's times.
Take hold_while_paused(VideoLoop& l, Picture& p) {
  if (l.env->pause.load() == 0)
    return Take::kGoOn;
  if (l.have_last)
    stream_queue_add_offset(&l.env->queue, p.ts - l.last_ts);
  l.last_ts = p.ts;
  l.have_last = true;
  return Take::kNextEntry;
}

// Slice mode: the slices of a frame that did not begin here are left out.
Take wait_for_frame_start(VideoLoop& l, Picture& p) {
  if (!l.slice_input || starts_frame(p))
    return Take::kGoOn;
  if (!l.skipping_frame)
    log_printf("slice mode out of sync\n");
  return Take::kNextEntry;
}

// One picture in every `decimation` is encoded.
Take decimate(VideoLoop& l, Picture& p) {
  if (++l.count < l.env->vp.enc.decimation) {
    l.skipping_frame = true;
    return Take::kNextEntry;
  }
  l.skipping_frame = false;
  l.last_ts = p.ts;
  l.have_last = true;
  if (starts_frame(p))
    return Take::kGoOn;
  log_printf("slice mode out of sync\n");
  return Take::kNextEntry;
}

// A picture captured before the one encoded last (a stalled input's repeat
// went out meanwhile) is passed over: the stream's times only ever rise.
Take keep_times_rising(VideoLoop& l, Picture& p) {
  if (!l.have_encoded || int32_t(p.ts - l.last_encoded_ts) > 0)
    return Take::kGoOn;
  if (is_input_picture(l, p) && l.env->late_skipped.fetch_add(1) == 0)
    log_printf("%s: capture picture at %u not after the last one encoded (%u), passed over\n", l.env->name, p.ts,
               l.last_encoded_ts);
  l.count = 0;
  return Take::kNextEntry;
}

Take force_idr_when_due(VideoLoop& l, Picture& p) {
  if (idr_due(l.env, p.ts, l.steps, l.have_encoded, l.last_encoded_ts))
    video_force_idr(l.env);
  return Take::kGoOn;
}

// The codec call, into the output ring at off.
int32_t run_codec(VideoLoop& l, const Picture& p, uint32_t off) {
  l.out_bufs[0] = l.ring + off;
  l.out_sizes[0] = l.env->codec.out_size;
  l.in_args.timeStamp = int32_t(p.ts);
  std::lock_guard<std::mutex> lock(codec_lock());
  return VIDENC1_process(l.env->codec.video, &l.in, &l.out, &l.in_args.videncInArgs, &l.out_args.videncOutArgs);
}

// Slice mode: a whole frame the slice output met while the picture was coded.
void snapshot_from_slice_output(VideoLoop& l) {
  VideoEnv* env = l.env;
  if (env->snap_len == 0)
    return;
  if (env->snap_len >= l.frame_bytes && env->snapshot.load() != 0)
    image_encoder_single_shot(env, env->snap_data, env->snap_len, env->snap_ts);
  env->snap_len = 0;
}

// The capture wrote a newer frame into the slot while it was encoded: the
// picture is dropped (counted with the late ones) and the next one made an
// IDR, so nothing refers to it.
void drop_overwritten(VideoLoop& l, const Picture& p) {
  log_printf("%s: capture frame overwritten while encoding, dropped; next picture IDR\n", l.env->name);
  if (is_input_picture(l, p))
    late_lost(l.env, l.late, 1);
  l.steps.lost = true;
  video_force_idr(l.env);
  l.count = 0;
}

// The output ring refused the picture's room or its coded bytes: the picture
// is lost, counted with those whose encode failed (said once a run), and
// the next one made says so.
void output_refused(VideoLoop& l, const Picture& p, const char* what) {
  VideoEnv* env = l.env;
  if (is_input_picture(l, p))
    env->failed_encodes.fetch_add(1);
  l.steps.lost = true;
  if (!l.refusal_logged)
    log_printf("%s: the output ring refused the %s of a picture, lost (counted as a failed encode)\n", env->name,
               what);
  l.refusal_logged = true;
  note_unmade(l);
}

// A coded picture: whole-frame mode commits it to the output ring (the slice
// output committed its slices as they came). One the ring refuses is lost,
// and the codec, which keeps it as its reference, begins anew with an IDR.
void commit_picture(VideoLoop& l, const Picture& p) {
  VideoEnv* env = l.env;
  l.have_encoded = true;
  l.last_encoded_ts = p.ts;
  if (!l.slices) {
    const int32_t type = l.out_args.videncOutArgs.encodedFrameType;
    const bool key = type == IVIDEO_I_FRAME || type == IVIDEO_IDR_FRAME;
    const uint32_t n = uint32_t(l.out_args.videncOutArgs.bytesGenerated);
    // After a pause the step is the input's own, whatever was lost before it.
    const bool after_loss = l.steps.lost && !l.steps.paused;
    const uint32_t flags = (key ? kEntryKeyFrame : 0) | (after_loss ? kEntryAfterLoss : 0);
    if (ringbuffer_commit(&env->queue, n, p.ts, flags) != 0) {
      output_refused(l, p, "coded bytes");
      video_force_idr(env);
      return;
    }
    env->bytes.fetch_add(n);
  }
  l.unmade = 0;
  l.steps.made();
  env->frames.fetch_add(1);
}

Take encode_picture(VideoLoop& l, Picture& p) {
  VideoEnv* env = l.env;
  env->input_ts = p.ts;
  l.in.bufDesc[0].buf = p.data;
  l.in.bufDesc[1].buf = p.data + l.picture_luma;
  const std::optional<uint32_t> off = ringbuffer_preallocate(&env->queue, uint32_t(env->codec.out_size));
  if (!off) {
    output_refused(l, p, "room");
    l.count = 0;
    return Take::kNextEntry;
  }
  const uint32_t waiting_before = stream_state_waiting(&env->reader);
  const int32_t r = run_codec(l, p, *off);
  snapshot_from_slice_output(l);
  // A woven frame is the encoder's own copy: only a whole picture read in
  // place can be overwritten while it is encoded.
  const bool overwritten = r == XDM_EOK && !l.slices && !l.weave && stream_state_check_current(&env->reader) != 0;
  // The run's first encode is an IDR on a codec that has coded nothing yet:
  // it says nothing of the pace, even when its picture was overwritten
  // meanwhile (taking it for the pace would pass over every picture still
  // waiting, those the channel can reach in time among them).
  if (!l.slices && l.have_encoded)
    l.late.encoded(stream_state_waiting(&env->reader) - waiting_before, overwritten);
  if (overwritten) {
    drop_overwritten(l, p);
    return Take::kNextEntry;
  }
  if (r == XDM_EOK) {
    commit_picture(l, p);
  } else {
    // The picture is lost: counted, and the next one made says so.
    log_process_failure(r, l.in_args, l.out_args.videncOutArgs, l.in, l.out);
    if (is_input_picture(l, p))
      env->failed_encodes.fetch_add(1);
    l.steps.lost = true;
    note_unmade(l);
  }
  l.count = 0;
  return Take::kNextEntry;
}

using EntryStep = Take (*)(VideoLoop& l, Picture& p);
constexpr EntryStep kEntrySteps[] = {
    snapshot_whole_frame, match_slice_mode,     check_input,        check_size,
    check_frame_in_ring,  weave_fields,         hold_while_paused,  wait_for_frame_start,
    decimate,             keep_times_rising,    force_idr_when_due, encode_picture,
};

// One entry of the capture ring through the steps.
Take loop_entry(VideoLoop& l) {
  Picture p;
  if (!take_entry(l, &p))
    return Take::kNextEntry;
  for (EntryStep step : kEntrySteps)
    if (const Take t = step(l, p); t != Take::kGoOn)
      return t;
  return Take::kNextEntry;
}

// The run is over: a burst of late pictures and the unpaired fields are
// logged, and a snapshot still asked for is given up.
void loop_end(VideoLoop& l) {
  VideoEnv* env = l.env;
  late_burst_end(env, l.late, true);
  if (l.woven.dropped != 0)
    log_printf("%s: %llu fields without their pair dropped\n", env->name,
               static_cast<unsigned long long>(l.woven.dropped));
  uint8_t pending;
  {
    std::lock_guard<std::mutex> lock(codec_lock());
    env->h264_running.store(false);
    pending = env->snapshot.exchange(0);
  }
  if (pending != 0) {
    // Channel B waits for an image this loop will not take.
    log_printf("%s: snapshot request dropped: the video loop ended\n", env->name);
    if (StreamControl* c = get_stream_control(VIDEO_STREAM2))
      stream_set_state(c, 0);
  }
}

}  // namespace

VideoLoopEnd video_encoder_main_loop(VideoEnv* env) {
  if (env->vp.pixfmt != kFourccNv12) {
    log_printf("%s: invalid pixelformat %x for format %d\n", "video_encoder_main_loop", unsigned(env->vp.pixfmt),
               env->vp.enc.video_mode);
    return VideoLoopEnd::kStopped;
  }
  VideoLoop l(env);
  if (!loop_open(l)) {
    video_give_up(env);
    return VideoLoopEnd::kStopped;
  }
  loop_start(l);
  VideoLoopEnd end = VideoLoopEnd::kStopped;
  while (encoder_quit_requested() == 0 && !stream_stop_requested(&env->control)) {
    if (loop_entry(l) == Take::kInputChanged) {
      end = VideoLoopEnd::kInputChanged;
      break;
    }
  }
  loop_end(l);
  return end;
}

void video_request_key_frame(int channel, uint32_t time) {
  VideoEnv* env = video_env_published(channel);
  if (env == nullptr)
    return;
  env->key_at.store(time);
  env->key_requested.store(true);
}

namespace {

// One of a published channel's loss counters, 0 for a channel not running.
uint64_t published_count(int channel, std::atomic<uint64_t> VideoEnv::*counter) {
  VideoEnv* env = video_env_published(channel);
  return env ? (env->*counter).load() : 0;
}

}  // namespace

uint64_t video_late_pictures(int channel) { return published_count(channel, &VideoEnv::late_skipped); }

uint64_t video_unpaired_fields(int channel) { return published_count(channel, &VideoEnv::unpaired_fields); }

uint64_t video_failed_pictures(int channel) { return published_count(channel, &VideoEnv::failed_encodes); }

uint64_t video_wrong_size_pictures(int channel) { return published_count(channel, &VideoEnv::wrong_size); }

bool video_channel_failed(int channel) {
  VideoEnv* env = video_env_published(channel);
  return env && env->failed.load();
}
