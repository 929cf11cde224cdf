// An encoder channel thread's environment ("videoA" channel 0, "videoB"
// channel 1), filled by main before the thread starts.
#pragma once

#include <atomic>
#include <cstdint>

#include "capture/encoder_setup.h"
#include "capture/video_params.h"
#include "core/stream.h"
#include "core/stream_reader.h"
#include "platform/codec/engine.h"
#include "platform/dmai/dmai.h"

struct ParamBlock;

struct VideoEnv {
  const char* name = nullptr;
  ParamBlock* params = nullptr;
  int32_t channel = 0;
  Rendezvous_Handle hRendezvousInit = nullptr;
  Rendezvous_Handle hRendezvousCleanup = nullptr;
  Fifo_Handle hInFifo = nullptr;      // capture FIFO A (videoA) or B (videoB)
  Fifo_Handle hSecondFifo = nullptr;  // capture FIFO C (videoA) or D (videoB)
  const char* engineName = nullptr;   // "encode"
  // Pause flag: set by setVideoPause on any thread, read by the channel once per frame.
  std::atomic<uint8_t> pause{0};
  // Set by the capture thread's video-processing reset: the channel deletes
  // its codec before its next start.
  std::atomic<int32_t> restart{0};

  // The channel thread's own state from here on.
  std::atomic<int32_t> state{0};  // -1 failed, 0 waiting for a start, 1 running
  Engine_Handle engine = nullptr;
  // The codec instance, its run-time copy and buffer sizes. Changed and used
  // only under the codec lock (channel A encodes snapshots with channel B's).
  EncoderCodec codec;
  // This start's settings (getVideoParameters).
  VideoParams vp;
  // The output ring, published as stream VIDEO_STREAM1 or VIDEO_STREAM2.
  StreamControl control{};
  StreamQueue queue{};
  Buffer_Handle ring = nullptr;
  Buffer_Handle side = nullptr;  // the encoder's second output buffer
  // The capture stream the channel reads.
  StreamState reader{};
  // Counters of the current run; channel A adds channel B's snapshots.
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint32_t> frames{0};
  // Channel B in JPEG mode: one image, then wait. Channel A: take a snapshot
  // for channel B with the next frame (set by channel B under the codec lock).
  std::atomic<uint8_t> snapshot{0};
  // Channel A runs its H.264 loop (changed under the codec lock).
  std::atomic<bool> h264_running{false};
  // Time stamp of the capture entry being encoded (slice mode).
  uint32_t input_ts = 0;
  // A key frame asked for by a reader of the channel's stream
  // (video_request_key_frame): the first picture captured at or after
  // key_at is coded as an IDR.
  std::atomic<bool> key_requested{false};
  std::atomic<uint32_t> key_at{0};
  // Capture pictures the channel did not encode: those that came no later
  // than the picture encoded before them (a stalled input's repeat went out
  // first), those it was too late for and passed over unread, one the
  // capture overwrote while it was encoded, and those the capture's ring
  // took back before the reader came to them.
  std::atomic<uint64_t> late_skipped{0};
  // Fields of a field-by-field capture that came without the other half of
  // their frame, and were dropped (the frame is lost).
  std::atomic<uint64_t> unpaired_fields{0};
  // Capture pictures the channel took and could not encode: its encoder call
  // failed, or the picture was of another size than the one it encodes (the
  // capture output not yet built anew for a changed input).
  std::atomic<uint64_t> failed_encodes{0};
  std::atomic<uint64_t> wrong_size{0};
  // The last run ended because the channel could not make its stream (its
  // codec could not be set up, or made no picture for seconds): it stopped
  // its stream, and its readers' recordings cannot go on. Set before the
  // stream is stopped, cleared at the next start.
  std::atomic<bool> failed{false};
  // The capture input the codec was set up for.
  int setup_width = 0, setup_height = 0, setup_interlaced = -1, setup_rate = 0;
  // The size the codec of the current run encodes (width << 16 | height),
  // 0 between runs: what a recording's next file is made for.
  std::atomic<uint32_t> coding_size{0};
  // Slice mode: a whole frame the slice output passed while a snapshot was
  // asked for; the video loop takes the snapshot from it after the encode.
  uint8_t* snap_data = nullptr;
  uint32_t snap_len = 0;
  uint32_t snap_ts = 0;
};

// An encoder channel thread. Its argument is the VideoEnv.
void* videoThrFxn(void* arg);
