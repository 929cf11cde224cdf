// The JPEG reader of file playback: a file holds one picture or several
// concatenated ones. Each picture is read into a video descriptor up to the
// start of the next (found by scanning 64 KiB reads for a start of image
// followed by an APP0 or APP1 marker) and queued for the image decoder. A
// picture larger than its descriptor is passed over with a log line.
#include <cstdio>
#include <algorithm>
#include <cstring>

#include "core/compressed_buf.h"
#include "core/log.h"
#include "core/soc.h"
#include "core/util.h"
#include "display/output_env.h"
#include "display/playback.h"
#include "display/playback_control.h"

namespace {

constexpr size_t kReadBytes = 64 * 1024;
constexpr size_t kMarkerBytes = 4;  // FF D8 FF E0 or FF D8 FF E1

struct JpegReader {
  OutputEnv* env = nullptr;
  FILE* file = nullptr;
  CompressedBufDesc* desc = nullptr;
  size_t carried = 0;  // bytes of the picture already in the descriptor
  size_t scanned = 0;  // where the search for the next picture's start goes on
  bool skipping = false;  // passing over a picture too large for a descriptor
  bool eof = false;
  int frames = 0;
};

bool marker_at(const uint8_t* p) {
  return p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF && (p[3] == 0xE0 || p[3] == 0xE1);
}

// The first start of a picture in [from, n), or n. The step is 2 over bytes
// that cannot be part of a marker and 1 from a byte that can.
size_t find_marker(const uint8_t* p, size_t from, size_t n) {
  size_t i = from;
  while (i + kMarkerBytes <= n) {
    if (marker_at(p + i))
      return i;
    const uint8_t b = p[i + 1];
    i += (b == 0xD8 || b == 0xFF || b == 0xE0 || b == 0xE1) ? 1 : 2;
  }
  return n;
}

void seek_back(JpegReader& r, size_t bytes) {
  if (bytes && fseeko(r.file, -static_cast<off_t>(bytes), SEEK_CUR) != 0)
    perror("fseeko");
}

// At the end of the file: end of file when a picture went out, else a
// failure. A failure the decoder has set meanwhile stays.
void note_end(JpegReader& r) {
  PlaybackControl& pc = playback_control();
  const int32_t end = r.frames > 0 ? kPlaybackEndOfFile : kPlaybackStopped;
  int32_t pause = pc.pause.load();
  while (pause != kPlaybackStopped && pause != kPlaybackUnsupported && pause != end &&
         !pc.pause.compare_exchange_weak(pause, end)) {
  }
}

void wait_while_paused(JpegReader& r) {
  while (playback_control().pause.load() != kPlaybackPlaying && !playback_should_stop(r.env))
    msleep(100);
}

// A descriptor to read into; false when none came within the time (or the
// reader must end: *failed).
bool take_descriptor(JpegReader& r, bool* failed) {
  if (r.desc)
    return true;
  switch (playback_take_video(r.env, 250, &r.desc)) {
    case PlaybackTake::kGot:
      r.carried = 0;
      r.scanned = 0;
      return true;
    case PlaybackTake::kTimeout: return false;
    case PlaybackTake::kFailed: *failed = true; return false;
  }
  return false;
}

void warn_bad_start(const uint8_t* p) {
  log_printf("jpeg frame didn't start with 0xff 0xd8 0xff 0xe0: %02x %02x %02x %02x %02x %02x %02x %02x \n", p[0],
             p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
}

void queue_frame(JpegReader& r, size_t bytes) {
  CompressedBufDesc* d = r.desc;
  Buffer_setNumBytesUsed(d->buf, int32_t(bytes));
  d->timestamp = 0;
  d->flags = kCompressedKeyFrame;
  log_printf("jpeg frame %d %ld bytes %s\n", r.frames, long(bytes), r.eof ? "eof" : "");
  // The menus (and the splash screen) see that a picture went out.
  const uint32_t now = timestamp_now();
  playback_set_last_picture_ts(now ? now : 1);
  playback_queue_video(r.env, d);
  r.desc = nullptr;
  r.frames++;
}

// Passing over a picture too large for a descriptor: looks for the next start.
void skip_on(JpegReader& r, uint8_t* p, size_t total) {
  const size_t at = find_marker(p, 0, total);
  if (at < total) {
    seek_back(r, total - at);
    r.skipping = false;
    r.eof = false;
  } else if (!r.eof) {
    seek_back(r, kMarkerBytes - 1);  // a marker may straddle the reads
  }
  r.carried = 0;
  r.scanned = 0;
}

void refuse_frame(JpegReader& r, size_t total) {
  log_printf("jpeg frame larger than %ld bytes skipped\n", long(total));
  seek_back(r, kMarkerBytes - 1);
  r.skipping = true;
  r.carried = 0;
  r.scanned = 0;
}

// Whether the file ends right here.
bool at_file_end(FILE* f) {
  const int c = fgetc(f);
  if (c == EOF)
    return true;
  ungetc(c, f);
  return false;
}

// One read into the descriptor and what it completes.
void read_step(JpegReader& r) {
  uint8_t* p = Buffer_getUserPtr(r.desc->buf);
  const size_t size = size_t(Buffer_getSize(r.desc->buf));
  const size_t want = std::min(kReadBytes, size - r.carried);
  const size_t got = want ? fread(p + r.carried, 1, want, r.file) : 0;
  const size_t total = r.carried + got;
  r.eof = got < want || (total == size && at_file_end(r.file));
  if (r.skipping) {
    skip_on(r, p, total);
    return;
  }
  if (r.carried == 0 && total > 3 && !marker_at(p))
    warn_bad_start(p);
  const size_t start = find_marker(p, 0, total);
  const size_t from = std::max(start + kMarkerBytes, r.scanned);
  const size_t end = start < total ? find_marker(p, from, total) : total;
  if (end < total) {
    seek_back(r, total - end);
    r.eof = false;
    queue_frame(r, end);
  } else if (r.eof) {
    if (total > 0)
      queue_frame(r, total);
  } else if (total == size) {
    refuse_frame(r, total);
  } else {
    r.carried = total;
    // The next search repeats the last bytes: a marker may straddle the reads.
    r.scanned = total >= kMarkerBytes ? total - (kMarkerBytes - 1) : 0;
  }
}

}  // namespace

int playback_jpg(OutputEnv* env) {
  JpegReader r;
  r.env = env;
  r.file = playback_control().file;
  log_printf("%s: main loop\n", "playback_jpg");
  int rc = 0;
  while (!playback_should_stop(env)) {
    if (r.eof)
      note_end(r);
    wait_while_paused(r);
    if (playback_should_stop(env))
      break;
    bool failed = false;
    if (!take_descriptor(r, &failed)) {
      if (failed) {
        rc = -1;
        break;
      }
      continue;
    }
    read_step(r);
  }
  log_printf("%s: exiting\n", "playback_jpg");
  if (r.desc)
    playback_return_video(env, r.desc);
  return rc;
}
