// The MP4 container's file reader (file playback): the MP4 reader
// (mp4_reader.cpp) walks the sample tables in play order and names each
// sample (file offset, 90 kHz time, size, flags); this reader reads its
// bytes from the file: a sound frame as it is stored, a picture as Annex B
// with the parameter sets in front of a key frame.
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "core/container_ops.h"
#include "core/log.h"
#include "record/mux/container.h"
#include "record/mux/mp4.h"

namespace {

// Flags of a sample: bit 0 sync sample, bit 1 sound.
constexpr uint32_t kSampleSync = 1;
constexpr uint32_t kSampleAudio = 2;

struct Sample {
  uint64_t offset = 0, time = 0;
  uint32_t size = 0, flags = 0;
};

struct Mp4FileReader {
  muxer* m = nullptr;
  FILE* file = nullptr;
  Sample got;  // what the MP4 reader named during the last call
  bool has_got = false;
  Sample current;              // the packet next found last
  bool after_picture = false;  // the video cursor stands right after the picture next found last
};

Mp4FileReader* of(void* ctx) { return static_cast<Mp4FileReader*>(ctx); }

// The MP4 reader's sample callback carries no context: the file reader
// whose call runs on this thread is the one it names the samples to.
thread_local Mp4FileReader* t_calling = nullptr;

void take_sample(uint64_t offset, uint64_t time, uint32_t size, uint32_t flags) {
  if (!t_calling)
    return;
  t_calling->got = Sample{offset, time, size, flags};
  t_calling->has_got = true;
}

// One call of the MP4 reader (mp4_play_sample, mp4_play_reverse) for r.
int call_reader(Mp4FileReader* r, int (*call)(muxer*)) {
  r->has_got = false;
  t_calling = r;
  const int rc = call(r->m);
  t_calling = nullptr;
  return rc;
}

// Reads size bytes at a file offset; the bytes read.
size_t read_at(FILE* f, uint64_t offset, uint8_t* dst, uint32_t size) {
  if (fseeko(f, off_t(offset), SEEK_SET) != 0)
    return 0;
  return fread(dst, 1, size, f);
}

// Rewrites length-prefixed NAL units (length_size bytes of length each) as
// Annex B: the sample's bytes lie at buf[from, from + size), the result starts
// at buf[to], to <= from. A length running past the sample is cut to it.
// Returns the result's length, or 0 when the start codes do not fit in front
// of the data still to move (the result would pass the buffer's end).
uint64_t to_start_codes(uint8_t* buf, uint64_t to, uint64_t from, uint32_t size, uint32_t length_size) {
  static const uint8_t start_code[4] = {0, 0, 0, 1};
  uint64_t in = from, out = to;
  const uint64_t end = from + size;
  while (end - in >= length_size) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < length_size; i++)
      n = n << 8 | buf[in + i];
    in += length_size;
    if (n > end - in)
      n = end - in;
    if (out + 4 > in)
      return 0;
    if (out + 4 != in)
      std::memmove(buf + out + 4, buf + in, n);
    std::memcpy(buf + out, start_code, 4);
    out += 4 + n;
    in += n;
  }
  return out - to;
}

// Reads a video sample behind `params` bytes of the buffer as Annex B; its
// length, 0 when it does not fit, -1 on a short read.
int64_t read_video_sample(FILE* f, uint64_t offset, uint32_t size, uint8_t* buf, uint64_t cap, uint64_t params,
                          uint32_t length_size, size_t* got) {
  // A length field narrower than a start code grows the sample: it is read to
  // the buffer's end and moved to the front as it is rewritten.
  uint64_t from = length_size >= 4 || length_size == 0 ? params : cap - size;
  *got = read_at(f, offset, buf + from, size);
  if (*got != size)
    return -1;
  if (length_size == 0)
    return size;
  return int64_t(to_start_codes(buf, params, from, size, length_size));
}

int64_t read_sound(Mp4FileReader* r, const Sample& s, std::span<uint8_t> dest) {
  if (s.size > dest.size()) {
    log_printf("audio sample of %u bytes does not fit its %d-byte buffer, skipped\n", s.size, int(dest.size()));
    return 0;
  }
  const size_t got = read_at(r->file, s.offset, dest.data(), s.size);
  if (got != s.size) {
    log_printf("Failed to fread rc=%d len=%u\n", int(got), s.size);
    return 0;
  }
  return s.size;
}

// A picture, with the parameter sets in front of a sync sample.
int64_t read_picture(Mp4FileReader* r, const Sample& s, std::span<uint8_t> dest) {
  const bool sync = (s.flags & kSampleSync) != 0;
  const uint64_t params = sync ? mp4_get_parameter_size(r->m) : 0;
  const uint64_t n = params + s.size;
  const uint64_t cap = dest.size();
  if (n > cap) {
    log_printf("decode buffer too small for %llu\n", (unsigned long long)n);
    return 0;
  }
  if (sync)
    mp4_get_parameter_data(r->m, dest.data());
  size_t got = 0;
  const int64_t len =
      read_video_sample(r->file, s.offset, s.size, dest.data(), cap, params, mp4_get_nal_length_size(r->m), &got);
  if (len < 0) {
    log_printf("Failed to fread rc=%d len=%u\n", int(got), s.size);
    return -1;
  }
  if (len == 0 && s.size != 0) {
    log_printf("decode buffer too small for %llu\n", (unsigned long long)n);
    return 0;
  }
  return int64_t(params) + len;
}

// Steps back to the last sync sample before the picture read last (one
// video sample per step of the MP4 reader): 0 with its time, or 1 at the
// file's start (the cursor stays there).
int back_to_key(Mp4FileReader* r, uint64_t* landed) {
  bool skip = r->after_picture;  // the first step back gives that picture again
  r->after_picture = false;
  while (call_reader(r, mp4_play_reverse) == 0) {
    if (skip) {
      skip = false;
      continue;
    }
    if (r->has_got && r->got.flags == kSampleSync) {
      *landed = r->got.time;
      return 0;
    }
  }
  return 1;
}

void* mp4_reader_open(FILE* file) {
  auto* r = new (std::nothrow) Mp4FileReader;
  muxer* m = r ? mp4_new_reader() : nullptr;
  if (!m) {
    log_printf("failed to create mp4 reader\n");
    delete r;
    return nullptr;
  }
  r->m = m;
  r->file = file;
  mp4_set_file(m, file);
  mp4_set_sample_callback(m, take_sample);
  return r;
}

int mp4_reader_next(void* ctx, MuxPacket& packet) {
  Mp4FileReader* r = of(ctx);
  const int rc = call_reader(r, mp4_play_sample);
  if (!r->has_got) {
    if (rc == 0)
      return kMuxReadAgain;  // a sample outside the data was passed over
    return mp4_has_error(r->m) ? kMuxReadError : kMuxReadEnd;
  }
  r->current = r->got;
  packet.audio = (r->got.flags & kSampleAudio) != 0;
  packet.key = !packet.audio && (r->got.flags & kSampleSync) != 0;
  packet.pcm = false;
  packet.time = r->got.time;
  if (!packet.audio)
    r->after_picture = true;
  return kMuxReadPacket;
}

int64_t mp4_reader_read(void* ctx, std::span<uint8_t> dest) {
  Mp4FileReader* r = of(ctx);
  const Sample& s = r->current;
  return (s.flags & kSampleAudio) ? read_sound(r, s, dest) : read_picture(r, s, dest);
}

int mp4_reader_seek(void* ctx, MuxSeekTo to, uint64_t time, uint64_t* landed) {
  Mp4FileReader* r = of(ctx);
  switch (to) {
    case MuxSeekTo::kStart:
    case MuxSeekTo::kTime:
      if (mp4_seek(r->m, to == MuxSeekTo::kStart ? 0 : time) != 0)
        return -1;
      r->after_picture = false;
      *landed = mp4_video_time(r->m);
      return 0;
    case MuxSeekTo::kNextKey:
      return 1;  // the sample tables are read on to it
    case MuxSeekTo::kPreviousKey:
      return back_to_key(r, landed);
  }
  return -1;
}

void mp4_reader_close(void* ctx) {
  Mp4FileReader* r = of(ctx);
  if (!r)
    return;
  mp4_delete(r->m);
  delete r;
}

const char* mp4_reader_error_text(void* ctx) { return mp4_error_text(of(ctx)->m); }

}  // namespace

const MuxReaderOps kMp4FileReader = {
    .open = mp4_reader_open,
    .next = mp4_reader_next,
    .read = mp4_reader_read,
    .seek = mp4_reader_seek,
    .close = mp4_reader_close,
    .error_text = mp4_reader_error_text,
};
