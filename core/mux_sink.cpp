// The containers' byte sink: a descriptor, a FILE with its mirror, or memory
// (the reader's bounded buffer, an MP4 writer's window).
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include "core/container_ops.h"
#include "platform/fileio.h"

namespace {

// Source of zero bytes when a write is given null bytes; longer zero runs go out in chunks of this
// size.
constexpr size_t kZeroBlockSize = 4096;
const uint8_t kZeroBlock[kZeroBlockSize] = {};

// Writes n bytes (or zeros) to a stream; the bytes it took.
size_t stream_write(FILE* f, const void* bytes, size_t n) {
  if (bytes)
    return fwrite(bytes, 1, n, f);
  size_t done = 0;
  while (done < n) {
    size_t chunk = n - done < kZeroBlockSize ? n - done : kZeroBlockSize;
    size_t w = fwrite(kZeroBlock, 1, chunk, f);
    done += w;
    // A short fwrite means stdio failed, so the count reached so far is returned and the caller
    // sees fewer than n.
    if (w < chunk)
      break;
  }
  return done;
}

// The whole of n bytes (or zeros) to a descriptor: 0, or -1 with errno.
int fd_write(int fd, const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (done < n) {
    size_t chunk = n - done;
    const void* src = p ? p + done : kZeroBlock;
    if (!p && chunk > kZeroBlockSize)
      chunk = kZeroBlockSize;
    ssize_t w = pf_write(fd, src, chunk);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    // A write of zero bytes would repeat forever, so it is reported as EIO.
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    done += size_t(w);
  }
  return 0;
}

int files_write(MuxSink& s, const void* bytes, size_t n) {
  FILE* const streams[2] = {s.file, s.mirror};
  int now = 0;
  for (int i = 0; i < 2; i++) {
    FILE* f = streams[i];
    const uint8_t bit = i ? kSinkMirror : kSinkMain;
    // A stream already marked failed, or with its stdio error flag set, is skipped, so one failing
    // stream does not stop the other.
    if (!f || (s.failed & bit) || ferror(f))
      continue;
    if (stream_write(f, bytes, n) < n) {
      // Failed for good, even if stdio took a short count without marking it.
      s.error[i] = errno;
      s.failed |= bit;
      now |= bit;
    }
  }
  // Holds only the bits of streams that failed in this call; earlier failures stay in s.failed.
  return now;
}

}  // namespace

MuxSink mux_sink_memory(uint8_t* dest, uint32_t cap) { return MuxSink{dest, cap, 0}; }

MuxSink mux_sink_descriptor(int fd) {
  MuxSink s{nullptr, 0, 0};
  s.fd = fd;
  return s;
}

MuxSink mux_sink_file(FILE* file, FILE* mirror) {
  MuxSink s{nullptr, 0, 0};
  s.file = file;
  s.mirror = mirror;
  return s;
}

uint64_t mux_sink_room(const MuxSink& s) {
  if (mux_sink_streams(s))
    return UINT64_MAX;
  // A memory sink reports what remains up to cap, e.g. cap 4096 with 4000 used gives 96.
  return s.dest && s.used < s.cap ? s.cap - s.used : 0;
}

int mux_sink_write(MuxSink& s, const void* bytes, size_t n) {
  if (s.fd != -1) {
    if (fd_write(s.fd, bytes, n) == 0)
      return 0;
    s.error[0] = errno;
    return kSinkMain;
  }
  if (s.file)
    return files_write(s, bytes, n);
  // A memory write that does not fit is refused whole, with nothing placed.
  if (!s.dest || mux_sink_room(s) < n)
    return kSinkMain;
  mux_sink_place(s, s.used, bytes, uint32_t(n));
  return 0;
}

// The caller keeps at + n within cap. used is a high-water mark: writing 8 bytes at 0 after 100
// bytes leaves used at 100, so patching an earlier region keeps the length.
void mux_sink_place(MuxSink& s, uint32_t at, const void* bytes, uint32_t n) {
  if (bytes)
    std::memcpy(s.dest + at, bytes, n);
  else
    std::memset(s.dest + at, 0, n);
  if (s.used < at + n)
    s.used = at + n;
}

int mux_sink_seek(MuxSink& s, uint64_t pos) {
  if (s.fd != -1) {
    (void)lseek(s.fd, off_t(pos), SEEK_SET);
    return 0;
  }
  FILE* const streams[2] = {s.file, s.mirror};
  int failed = 0;
  for (int i = 0; i < 2; i++) {
    if (!streams[i] || mux_sink_failed(s, i))
      continue;
    if (fseeko(streams[i], off_t(pos), SEEK_SET) != 0) {
      s.error[i] = errno;
      failed |= i ? kSinkMirror : kSinkMain;
    }
  }
  return failed;
}

size_t mux_sink_read(MuxSink& s, void* bytes, size_t n) {
  auto* out = static_cast<uint8_t*>(bytes);
  size_t got = 0;
  if (s.fd != -1) {
    while (got < n) {
      // Reads until n bytes arrive, the end of input, or an error other than EINTR; the count so
      // far is returned.
      ssize_t r = ::read(s.fd, out + got, n - got);
      if (r < 0 && errno == EINTR)
        continue;
      if (r <= 0)
        break;
      got += size_t(r);
    }
    return got;
  }
  if (!s.file)
    return 0;
  got = fread(out, 1, n, s.file);
  // The mirror is moved forward by n so that its position follows the main file's.
  if (s.mirror)
    fseeko(s.mirror, off_t(n), SEEK_CUR);
  return got;
}

bool mux_sink_failed(const MuxSink& s, int mirror) {
  FILE* f = mirror ? s.mirror : s.file;
  if (!f)
    return false;
  // A stream counts as failed if this sink recorded a failure for it or stdio has flagged it.
  return (s.failed & (mirror ? kSinkMirror : kSinkMain)) || ferror(f);
}
