// Byte I/O of the container code: every byte read or written passes through
// write_n / read_n, which keep the position and route the bytes to the
// descriptor, the FILE (and its mirror) or the memory window. The field
// primitives on top read or write by the muxer's direction, so one box
// description serves both.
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
#include "platform/fileio.h"
#include "record/mux/mp4_internal.h"

namespace {

constexpr size_t zero_block_size = 4096;
const uint8_t zero_block[zero_block_size] = {};

// Writes n bytes (or zeros) to a stream; the bytes it took.
size_t stream_write(FILE* f, const void* bytes, size_t n) {
  if (bytes)
    return fwrite(bytes, 1, n, f);
  size_t done = 0;
  while (done < n) {
    size_t chunk = n - done < zero_block_size ? n - done : zero_block_size;
    size_t w = fwrite(zero_block, 1, chunk, f);
    done += w;
    if (w < chunk)
      break;
  }
  return done;
}

int fd_write(int fd, const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (done < n) {
    size_t chunk = n - done;
    const void* src = p ? p + done : zero_block;
    if (!p && chunk > zero_block_size)
      chunk = zero_block_size;
    ssize_t w = pf_write(fd, src, chunk);
    if (w < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    done += size_t(w);
  }
  return 0;
}

void window_write(muxer* m, const uint8_t* bytes, uint64_t n) {
  uint64_t placed = 0;
  bool before = m->current_pos < m->window_base;
  uint64_t p = before ? 0 : m->current_pos - m->window_base;
  uint64_t space = (!before && p < m->window_size) ? m->window_size - p : 0;
  if (!before && space >= n) {
    if (bytes)
      std::memcpy(m->window + p, bytes, n);
    else
      std::memset(m->window + p, 0, n);
    m->current_pos += n;
    if (m->high_water < m->current_pos)
      m->high_water = m->current_pos;
    return;
  }
  log_printf("warning: buffer overflowed pos=%lld space=%lld n=%lld\n",
             before ? -(long long)(m->window_base - m->current_pos) : (long long)p, (long long)space, (long long)n);
  mp4_set_error(m, MUXER_ERR_OVERFLOW);
  if (space > 0) {
    if (bytes)
      std::memcpy(m->window + p, bytes, space);
    else
      std::memset(m->window + p, 0, space);
    placed = space;
  }
  // Throttle a producer that outruns its window, once per sample.
  if (!m->window_paused) {
    m->window_paused = 1;
    clock_sleep_until_ns(clock_mono_ns() + 1000000000LL);
  }
  uint64_t rest = n - placed;
  uint64_t pos = m->current_pos + placed;
  if (!m->overflow_buffer)
    m->overflow_start = pos;
  if (pos < m->overflow_start || pos - m->overflow_start > 0xFFFFFFFFull - rest) {
    log_printf("%s: %llu bytes before the overflow area dropped\n", __func__, (unsigned long long)rest);
  } else {
    uint64_t off = pos - m->overflow_start;
    bool ok = true;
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
      log_printf("%s: overflow area cannot grow, %llu bytes dropped\n", __func__, (unsigned long long)rest);
    }
  }
  m->current_pos += n;
  if (m->high_water < m->current_pos)
    m->high_water = m->current_pos;
}

}  // namespace

void write_n(muxer* m, const void* bytes, int64_t n) {
  if (n < 0) {
    log_printf("%s: n=%lld (bad seek?)\n", "write_n", (long long)n);
    mp4_set_error(m, MUXER_ERR_SEEK);
    return;
  }
  if (n == 0)
    return;
  if (m->fd != -1) {
    if (fd_write(m->fd, bytes, size_t(n)) != 0) {
      log_printf("write: %s\n", strerror(errno));
      mp4_set_error(m, MUXER_ERR_WRITE);
      off_t off = lseek(m->fd, 0, SEEK_CUR);
      if (off >= 0)
        m->current_pos = uint64_t(off);
      return;
    }
    m->current_pos += uint64_t(n);
    return;
  }
  if (m->file) {
    FILE* streams[2] = {m->file, m->mirror_file};
    uint8_t* failed[2] = {&m->file_failed, &m->mirror_failed};
    for (int i = 0; i < 2; i++) {
      FILE* f = streams[i];
      if (!f || *failed[i] || ferror(f))
        continue;
      size_t w = stream_write(f, bytes, size_t(n));
      if (w < size_t(n)) {
        int e = errno;
        log_printf("fwrite: %s\n", strerror(e));
        log_printf("%s: n=%lld pos=%llu %ld\n", "write_n", (long long)n, (unsigned long long)m->current_pos,
                   (long)ftello(f));
        mp4_set_error(m, MUXER_ERR_WRITE);
        // The stream stays failed even if stdio took a short count without
        // marking it, so no later write lands behind a hole.
        *failed[i] = 1;
      }
    }
    m->current_pos += uint64_t(n);
    return;
  }
  if (m->window) {
    window_write(m, static_cast<const uint8_t*>(bytes), uint64_t(n));
    return;
  }
  m->current_pos += uint64_t(n);
}

void read_n(muxer* m, void* buf, int64_t n) {
  if (n <= 0)
    return;
  auto* out = static_cast<uint8_t*>(buf);
  if (m->fd != -1 || m->file) {
    size_t got = 0;
    if (m->fd != -1) {
      while (got < size_t(n)) {
        ssize_t r = ::read(m->fd, out + got, size_t(n) - got);
        if (r < 0 && errno == EINTR)
          continue;
        if (r <= 0)
          break;
        got += size_t(r);
      }
    } else {
      got = fread(out, 1, size_t(n), m->file);
      if (m->mirror_file)
        fseeko(m->mirror_file, off_t(n), SEEK_CUR);
    }
    if (got < size_t(n)) {
      std::memset(out + got, 0, size_t(n) - got);
      m->flags |= MUXER_EOF;
    } else {
      m->flags &= uint8_t(~MUXER_EOF);
    }
    m->current_pos += uint64_t(n);
    return;
  }
  if (m->window) {
    uint64_t p = m->current_pos - m->window_base;
    if (m->current_pos < m->window_base || p > m->window_size || m->window_size - p < uint64_t(n)) {
      std::memset(out, 0, size_t(n));
      m->flags |= MUXER_EOF;
      return;
    }
    std::memcpy(out, m->window + p, size_t(n));
    m->current_pos += uint64_t(n);
    return;
  }
  std::memset(out, 0, size_t(n));
  m->flags |= MUXER_EOF;
}

void muxer_seek(muxer* m, uint64_t pos) {
  if (pos == m->current_pos)
    return;
  m->current_pos = pos;
  if (m->fd != -1) {
    (void)lseek(m->fd, off_t(pos), SEEK_SET);
    return;
  }
  if (m->file) {
    if (!mp4_stream_failed(m, 0) && fseeko(m->file, off_t(pos), SEEK_SET) != 0) {
      log_printf("fseeko: %s\n", strerror(errno));
      log_printf("off=%llu\n", (unsigned long long)pos);
      mp4_set_error(m, MUXER_ERR_SEEK);
    }
    if (m->mirror_file && !mp4_stream_failed(m, 1) && fseeko(m->mirror_file, off_t(pos), SEEK_SET) != 0) {
      log_printf("fseeko 2: %s\n", strerror(errno));
      log_printf("off=%llu\n", (unsigned long long)pos);
      mp4_set_error(m, MUXER_ERR_SEEK);
    }
    return;
  }
  if (!m->window)
    return;
  if (mp4_is_reader(m)) {
    if (pos < m->window_base || pos > m->window_base + m->window_size) {
      log_printf("%s: dangerous seek outside of buffer\n", "muxer_seek");
      log_printf("%s: seek pos %llu buffer: %llu..%llu\n", "muxer_seek", (unsigned long long)pos,
                 (unsigned long long)m->window_base, (unsigned long long)(m->window_base + m->window_size));
      mp4_set_error(m, MUXER_ERR_SEEK);
    }
    return;
  }
  if (pos >= m->high_water) {
    m->current_pos = m->high_water;
    write_n(m, nullptr, int64_t(pos - m->high_water));
    return;
  }
  bool in_window = pos >= m->window_base && pos <= m->window_base + m->window_size;
  bool in_overflow = m->overflow_buffer && pos >= m->overflow_start && pos <= m->overflow_start + m->overflow_size;
  if (!in_window && !in_overflow) {
    log_printf("%s: dangerous seek %llu outside of any buffer!\n", "muxer_seek", (unsigned long long)pos);
    mp4_set_error(m, MUXER_ERR_SEEK);
  }
}

uint64_t muxer_pos(muxer* m) { return m->current_pos; }

bool mp4_stream_failed(const muxer* m, int mirror) {
  FILE* f = mirror ? m->mirror_file : m->file;
  if (!f)
    return false;
  return (mirror ? m->mirror_failed : m->file_failed) || ferror(f);
}

void rw_u8(muxer* m, uint8_t* v) {
  if (mp4_is_reader(m))
    read_n(m, v, 1);
  else
    write_n(m, v, 1);
}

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

void rw_u64(muxer* m, uint64_t* v) {
  uint32_t hi = uint32_t(*v >> 32), lo = uint32_t(*v);
  rw_u32(m, &hi);
  rw_u32(m, &lo);
  if (mp4_is_reader(m))
    *v = (uint64_t(hi) << 32) | lo;
}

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
  int bytes = x > 0x0FFFFFFF ? 5 : x >= (1u << 21) ? 4 : x >= (1u << 14) ? 3 : x >= (1u << 7) ? 2 : 1;
  uint8_t out[5];
  for (int i = 0; i < bytes; i++) {
    int shift = 7 * (bytes - 1 - i);
    out[i] = uint8_t(((shift >= 32 ? 0 : x >> shift) & 0x7F) | (i + 1 < bytes ? 0x80 : 0));
  }
  write_n(m, out, bytes);
}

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

void mp4_buf_put(muxer* m, uint8_t* window, uint32_t size) {
  if (m->window)
    log_printf("%s: warning: buffer already exists\n", "mp4_buf_put");
  m->window = window;
  m->window_size = size;
  m->window_base = m->current_pos;
  if (m->high_water < m->current_pos)
    m->high_water = m->current_pos;  // nothing before the window is to be filled
  m->flags &= uint8_t(~MUXER_EOF);
}

bool mp4_window_attached(const muxer* m) { return m->window != nullptr; }

uint32_t mp4_buf_detach(muxer* m) {
  uint64_t used = m->current_pos > m->window_base ? m->current_pos - m->window_base : 0;
  if (used > m->window_size)
    used = m->window_size;
  m->current_pos = uint64_t(int64_t(m->current_pos) + m->buffer_adjust);
  m->buffer_adjust = 0;
  m->window = nullptr;
  m->window_size = 0;
  return uint32_t(used);
}
