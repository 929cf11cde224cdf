// Byte I/O of the container code: every byte read or written passes through
// write_n / read_n, which keep the position and route the bytes through the
// muxer's sink (record/mux/container.h): the descriptor, the FILE (and its
// mirror) or the memory window. The field primitives on top read or write by
// the muxer's direction, so one box description serves both.
//
// A FILE that fails a write stays in its error state: every later write and
// seek skips it, while the position keeps counting as if the bytes had been
// written. The healthy stream of a pair therefore carries on unchanged, and
// the finaliser cuts the failed one back to what really reached it.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/byte_order.h"
#include "core/log.h"
#include "platform/clock.h"
#include "record/mux/mp4_internal.h"

namespace {

// Places n bytes at current_pos in the memory window that starts at window_base. Bytes past the
// window's end go to the overflow buffer instead, and bytes that cannot be held there are logged
// and dropped. In every case the position and high_water move on by n.
void window_write(muxer* m, const uint8_t* bytes, uint64_t n) {
  uint64_t placed = 0;
  bool before = m->current_pos < m->window_base;
  // Offset inside the window; space is 0 when the position is before the window or past its end.
  // Example: window_base 1000, cap 4096, current_pos 5000 gives p 4000 and space 96.
  uint64_t p = before ? 0 : m->current_pos - m->window_base;
  uint64_t space = (!before && p < m->out.cap) ? m->out.cap - p : 0;
  if (!before && space >= n) {
    mux_sink_place(m->out, uint32_t(p), bytes, uint32_t(n));
    m->current_pos += n;
    if (m->high_water < m->current_pos)
      m->high_water = m->current_pos;
    return;
  }
  log_printf("warning: buffer overflowed pos=%lld space=%lld n=%lld\n",
             before ? -(long long)(m->window_base - m->current_pos) : (long long)p, (long long)space, (long long)n);
  mp4_set_error(m, MUXER_ERR_OVERFLOW);
  // The window's tail is filled first, so the spill continues at the very next file position.
  if (space > 0) {
    mux_sink_place(m->out, uint32_t(p), bytes, uint32_t(space));
    placed = space;
  }
  // Throttle a producer that outruns its window, once per sample.
  if (!m->window_paused) {
    m->window_paused = 1;
    // Blocks the calling thread for one second of monotonic time.
    clock_sleep_until_ns(clock_mono_ns() + 1000000000LL);
  }
  uint64_t rest = n - placed;
  uint64_t pos = m->current_pos + placed;
  // The first spill fixes overflow_start; every later spill is stored at its distance from it.
  if (!m->overflow_buffer)
    m->overflow_start = pos;
  // overflow_size is 32-bit, so bytes before overflow_start, or ending more than 4 GiB past it,
  // cannot be stored and are only counted.
  if (pos < m->overflow_start || pos - m->overflow_start > 0xFFFFFFFFull - rest) {
    log_printf("%s: %llu bytes before the overflow area dropped\n", "write_n", (unsigned long long)rest);
  } else {
    uint64_t off = pos - m->overflow_start;
    bool ok = true;
    // Grows in 1024-byte steps until the size exceeds off + rest. Example: size 1024, off 1000,
    // rest 24 gives 1024 >= 1024, so the buffer grows to 2048.
    if (off + rest >= m->overflow_size) {
      uint64_t size = m->overflow_size;
      while (size <= off + rest)
        size += 1024;
      if (size > 0xFFFFFFFFull) {
        ok = false;
      } else {
        auto* grown = static_cast<uint8_t*>(std::realloc(m->overflow_buffer, size));
        if (!grown) {
          ok = false;
        } else {
          // New bytes are zeroed, so gaps that a seek skipped over hold zeros.
          std::memset(grown + m->overflow_size, 0, size - m->overflow_size);
          m->overflow_buffer = grown;
          m->overflow_size = uint32_t(size);
        }
      }
    }
    if (ok) {
      if (bytes)
        std::memcpy(m->overflow_buffer + off, bytes + placed, rest);
      else
        std::memset(m->overflow_buffer + off, 0, rest);
    } else {
      log_printf("%s: overflow area cannot grow, %llu bytes dropped\n", "write_n", (unsigned long long)rest);
    }
  }
  // Advancing by all of n keeps later positions, and so box offsets, consistent even when bytes
  // were dropped.
  m->current_pos += n;
  if (m->high_water < m->current_pos)
    m->high_water = m->current_pos;
}

}  // namespace

namespace {

// A descriptor that failed: the position is where the descriptor really is.
void descriptor_failed(muxer* m) {
  log_printf("write: %s\n", strerror(m->out.error[0]));
  mp4_set_error(m, MUXER_ERR_WRITE);
  // The count is resynchronised to the descriptor's real offset; if lseek fails, the old position
  // stays.
  off_t off = lseek(m->out.fd, 0, SEEK_CUR);
  if (off >= 0)
    m->current_pos = uint64_t(off);
}

// FILE streams that failed now: each is reported; the position counts on.
void files_failed(muxer* m, int failed, int64_t n) {
  // failed is a bit mask: kSinkMain for i == 0 and kSinkMirror for i == 1, with the matching errno
  // in out.error[i].
  for (int i = 0; i < 2; i++) {
    if (!(failed & (i ? kSinkMirror : kSinkMain)))
      continue;
    log_printf("fwrite: %s\n", strerror(m->out.error[i]));
    log_printf("%s: n=%lld pos=%llu %ld\n", "write_n", (long long)n,
               (unsigned long long)m->current_pos, (long)ftello(i ? m->out.mirror : m->out.file));
    mp4_set_error(m, MUXER_ERR_WRITE);
  }
}

}  // namespace

// Sends n bytes to the first output present: the streams, then the memory window; with neither,
// only the position moves. A negative n, such as a size computed from positions in the wrong
// order, is flagged as a seek error and nothing moves.
void write_n(muxer* m, const void* bytes, int64_t n) {
  if (n < 0) {
    log_printf("%s: n=%lld (bad seek?)\n", "write_n", (long long)n);
    mp4_set_error(m, MUXER_ERR_SEEK);
    return;
  }
  if (n == 0)
    return;
  if (mux_sink_streams(m->out)) {
    const int failed = mux_sink_write(m->out, bytes, size_t(n));
    // A failed descriptor stops the count at its real offset, whereas FILE streams keep counting.
    if (failed && m->out.fd != -1) {
      descriptor_failed(m);
      return;
    }
    if (failed)
      files_failed(m, failed, n);
    m->current_pos += uint64_t(n);
    return;
  }
  if (m->out.dest) {
    window_write(m, static_cast<const uint8_t*>(bytes), uint64_t(n));
    return;
  }
  m->current_pos += uint64_t(n);
}

// Fills buf with n bytes from the sink. Missing bytes read as zeros and set MUXER_EOF. A short
// stream read still advances the position by n; a window miss does not advance it.
void read_n(muxer* m, void* buf, int64_t n) {
  if (n <= 0)
    return;
  auto* out = static_cast<uint8_t*>(buf);
  if (mux_sink_streams(m->out)) {
    size_t got = mux_sink_read(m->out, out, size_t(n));
    if (got < size_t(n)) {
      std::memset(out + got, 0, size_t(n) - got);
      m->flags |= MUXER_EOF;
    } else {
      // Only a complete stream read clears MUXER_EOF; the window path leaves it set until
      // mp4_buf_put.
      m->flags &= uint8_t(~MUXER_EOF);
    }
    m->current_pos += uint64_t(n);
    return;
  }
  if (m->out.dest) {
    uint64_t p = m->current_pos - m->window_base;
    // The whole n bytes must lie inside the window, otherwise the buffer is all zeros. The first
    // test covers the case where p wrapped around.
    if (m->current_pos < m->window_base || p > m->out.cap || m->out.cap - p < uint64_t(n)) {
      std::memset(out, 0, size_t(n));
      m->flags |= MUXER_EOF;
      return;
    }
    std::memcpy(out, m->out.dest + p, size_t(n));
    m->current_pos += uint64_t(n);
    return;
  }
  std::memset(out, 0, size_t(n));
  m->flags |= MUXER_EOF;
}

void muxer_seek(muxer* m, uint64_t pos) {
  if (pos == m->current_pos)
    return;
  // The position is updated before any check, so an out-of-range seek still moves it and only sets
  // the error.
  m->current_pos = pos;
  if (mux_sink_streams(m->out)) {
    const int failed = mux_sink_seek(m->out, pos);
    for (int i = 0; i < 2; i++) {
      if (!(failed & (i ? kSinkMirror : kSinkMain)))
        continue;
      log_printf(i ? "fseeko 2: %s\n" : "fseeko: %s\n", strerror(m->out.error[i]));
      log_printf("off=%llu\n", (unsigned long long)pos);
      mp4_set_error(m, MUXER_ERR_SEEK);
    }
    return;
  }
  if (!m->out.dest)
    return;
  if (mp4_is_reader(m)) {
    // A reader may seek anywhere in window_base..window_base + cap, including its end.
    if (pos < m->window_base || pos > m->window_base + m->out.cap) {
      log_printf("%s: dangerous seek outside of buffer\n", "muxer_seek");
      log_printf("%s: seek pos %llu buffer: %llu..%llu\n", "muxer_seek", (unsigned long long)pos,
                 (unsigned long long)m->window_base, (unsigned long long)(m->window_base + m->out.cap));
      mp4_set_error(m, MUXER_ERR_SEEK);
    }
    return;
  }
  // A writer seeking past everything written pads the gap with zeros. Example: high_water 500 and
  // pos 800 give the position 500, then 300 zero bytes, ending at 800.
  if (pos >= m->high_water) {
    m->current_pos = m->high_water;
    write_n(m, nullptr, int64_t(pos - m->high_water));
    return;
  }
  bool in_window = pos >= m->window_base && pos <= m->window_base + m->out.cap;
  // Seeks back must land in the window or in the filled overflow area to be written again.
  bool in_overflow = m->overflow_buffer && pos >= m->overflow_start && pos <= m->overflow_start + m->overflow_size;
  if (!in_window && !in_overflow) {
    log_printf("%s: dangerous seek %llu outside of any buffer!\n", "muxer_seek", (unsigned long long)pos);
    mp4_set_error(m, MUXER_ERR_SEEK);
  }
}

uint64_t muxer_pos(muxer* m) { return m->current_pos; }

bool mp4_stream_failed(const muxer* m, int mirror) { return mux_sink_failed(m->out, mirror); }

void rw_u8(muxer* m, uint8_t* v) {
  if (mp4_is_reader(m))
    read_n(m, v, 1);
  else
    write_n(m, v, 1);
}

// Reads decode big-endian into *v; writes encode *v, which stays unchanged.
void rw_u16(muxer* m, uint16_t* v) {
  uint8_t b[2];
  if (mp4_is_reader(m)) {
    read_n(m, b, 2);
    *v = load_be16(b);
  } else {
    store_be16(b, *v);
    write_n(m, b, 2);
  }
}

void rw_u24(muxer* m, uint32_t* v) {
  uint8_t b[3];
  if (mp4_is_reader(m)) {
    read_n(m, b, 3);
    *v = (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
  } else {
    b[0] = uint8_t(*v >> 16);
    b[1] = uint8_t(*v >> 8);
    b[2] = uint8_t(*v);
    write_n(m, b, 3);
  }
}

void rw_u32(muxer* m, uint32_t* v) {
  uint8_t b[4];
  if (mp4_is_reader(m)) {
    read_n(m, b, 4);
    *v = load_be32(b);
  } else {
    store_be32(b, *v);
    write_n(m, b, 4);
  }
}

void write_u32(muxer* m, uint32_t v) {
  uint8_t b[4];
  store_be32(b, v);
  write_n(m, b, 4);
}

// The high word comes first on both paths; the writer leaves *v untouched.
void rw_u64(muxer* m, uint64_t* v) {
  uint32_t hi = uint32_t(*v >> 32), lo = uint32_t(*v);
  rw_u32(m, &hi);
  rw_u32(m, &lo);
  if (mp4_is_reader(m))
    *v = (uint64_t(hi) << 32) | lo;
}

// A 64-bit value stored in a 32-bit field: writing keeps only the low 32 bits, and reading
// zero-extends.
void rw_u32_as_u64(muxer* m, uint64_t* v) {
  uint32_t lo = uint32_t(*v);
  rw_u32(m, &lo);
  if (mp4_is_reader(m))
    *v = lo;
}

void rw_version_flags(muxer* m, uint8_t* version, uint32_t* flags) {
  rw_u8(m, version);
  rw_u24(m, flags);
}

// Uses 7 value bits per byte, with the high bit meaning that more bytes follow.
void rw_descriptor_length(muxer* m, uint32_t* v) {
  if (mp4_is_reader(m)) {
    // At most four bytes (28 bits); stop at the end of the input.
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) {
      uint8_t b = 0;
      read_n(m, &b, 1);
      if (m->flags & MUXER_EOF)
        break;
      value = (value << 7) | (b & 0x7F);
      if (!(b & 0x80))
        break;
    }
    *v = value;
    return;
  }
  uint32_t x = *v;
  // The writer uses the fewest bytes that hold the value. Example: 200 takes two bytes, 0x81 0x48.
  int bytes = x > 0x0FFFFFFF ? 5 : x >= (1u << 21) ? 4 : x >= (1u << 14) ? 3 : x >= (1u << 7) ? 2 : 1;
  uint8_t out[5];
  for (int i = 0; i < bytes; i++) {
    int shift = 7 * (bytes - 1 - i);
    out[i] = uint8_t(((shift >= 32 ? 0 : x >> shift) & 0x7F) | (i + 1 < bytes ? 0x80 : 0));
  }
  write_n(m, out, bytes);
}

// The writer emits value big-endian in bits/8 bytes; the reader consumes the same bytes and does
// not check them. Other widths are logged and move nothing.
void rw_fixed(muxer* m, int bits, uint32_t value) {
  if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
    log_printf("unhandled pre_defined size %d\n", bits);
    return;
  }
  int n = bits / 8;
  uint8_t b[4];
  if (mp4_is_reader(m)) {
    read_n(m, b, n);
    return;
  }
  for (int i = 0; i < n; i++)
    b[i] = uint8_t(value >> (8 * (n - 1 - i)));
  write_n(m, b, n);
}

void rw_reserved(muxer* m, int bits) { rw_fixed(m, bits, 0); }

// Offsets in the window are taken from the position at attach time. Raising high_water means a
// later forward seek pads only from here.
void mp4_buf_put(muxer* m, uint8_t* window, uint32_t size) {
  if (m->out.dest)
    log_printf("%s: warning: buffer already exists\n", "mp4_buf_put");
  m->out.dest = window;
  m->out.cap = size;
  m->out.used = 0;
  m->window_base = m->current_pos;
  if (m->high_water < m->current_pos)
    m->high_water = m->current_pos;  // nothing before the window is to be filled
  m->flags &= uint8_t(~MUXER_EOF);
}

bool mp4_window_attached(const muxer* m) { return m->out.dest != nullptr; }

// Returns the bytes written into the window, clamped to 0..cap, with spilled bytes not counted. It
// then shifts the position by buffer_adjust and resets that to 0. Example: window_base 1000 and
// current_pos 1300 return 300.
uint32_t mp4_buf_detach(muxer* m) {
  uint64_t used = m->current_pos > m->window_base ? m->current_pos - m->window_base : 0;
  if (used > m->out.cap)
    used = m->out.cap;
  m->current_pos = uint64_t(int64_t(m->current_pos) + m->buffer_adjust);
  m->buffer_adjust = 0;
  m->out.dest = nullptr;
  m->out.cap = 0;
  m->out.used = 0;
  return uint32_t(used);
}
