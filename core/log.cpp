#include "core/log.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <sys/time.h>

#include <cassert>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/board.h"
#include "core/gpio.h"
#include "core/registration.h"
#include "core/test_access.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "platform/platform_log.h"

namespace {

constexpr size_t kLineMax = 255;       // a line is at most 254 characters
constexpr size_t kStatusTextMax = 159; // status text buffer (158 characters)
constexpr size_t kLastErrorSize = 79;  // 78 characters

// Module state besides the ring in `board`; guarded by the log lock.
struct LogState {
  char last_error[kLastErrorSize];
  uint32_t remote_tail;  // the command protocol's read position
};
LogState g_log;

LogRing& ring() { return board.log; }

class LogLock {
 public:
  LogLock() { pthread_mutex_lock(&ring().lock); }
  ~LogLock() { pthread_mutex_unlock(&ring().lock); }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
};

// Moves a read position that the new line [head, head + n) would overwrite
// past the next line end, so that reading from it starts at a whole line.
uint32_t push_past_line(uint32_t pos) {
  LogRing& r = ring();
  for (;;) {
    char c = r.text[pos];
    pos++;
    if (pos >= kLogRingSize)
      return 0;
    if (c == '\n')
      return pos;
  }
}

// Both read positions (the read index and the saved one) follow the same rules.
void wrap_reader(uint32_t& pos, uint32_t head, uint32_t n) {
  if (head < pos || pos == 0)
    pos = n;
}
void make_room(uint32_t& pos, uint32_t head, uint32_t n) {
  if (head < pos && head + n >= pos)
    pos = push_past_line(head + n);
}

void log_it_locked(const char* text, size_t len) {
  LogRing& r = ring();
  if (len == 0)
    return;
  if (len >= kLogRingSize)
    len = kLogRingSize - 1;
  uint32_t n = static_cast<uint32_t>(len);
  if (r.output_head + n >= kLogRingSize) {
    std::memset(r.text + r.output_head, 0, kLogRingSize - r.output_head);
    wrap_reader(r.output_tail, r.output_head, n);
    wrap_reader(r.saved_tail, r.output_head, n);
    wrap_reader(g_log.remote_tail, r.output_head, n);
    r.output_head = 0;
  }
  make_room(r.output_tail, r.output_head, n);
  make_room(r.saved_tail, r.output_head, n);
  make_room(g_log.remote_tail, r.output_head, n);
  std::memcpy(r.text + r.output_head, text, n);
  r.output_head += n;
  assert(r.output_head != r.output_tail && "board.output_head != board.output_tail");
}

size_t format_line(char* buf, size_t size, const char* fmt, va_list ap) {
  int k = std::vsnprintf(buf, size, fmt, ap);
  if (k < 0) {
    buf[0] = 0;
    return 0;
  }
  return static_cast<size_t>(k) < size ? static_cast<size_t>(k) : size - 1;
}

// Appends src to the terminated text in dst (size bytes); what does not fit is cut.
void append_cut(char* dst, size_t size, const char* src) {
  const size_t used = strnlen(dst, size - 1);
  const size_t n = strnlen(src, size - 1 - used);
  std::memcpy(dst + used, src, n);
  dst[used + n] = 0;
}

void vstatus_line(int level, const char* fmt, va_list ap) {
  if (level == 0)
    return;
  char text[kStatusTextMax];
  format_line(text, sizeof text, fmt, ap);
  if (level >= 2)
    log_printf("%s", text);
  LogLock lock;
  board.status_line[0] = 0;
  append_cut(board.status_line, kStatusTextMax + 1, text);
  append_cut(board.status_line, kStatusTextMax + 1, g_log.last_error);
}

}  // namespace

namespace {

// The platform's lines join the program's log.
void log_platform_line(const char* line) { log_printf("%s", line); }

}  // namespace

// Registered before log_init too, so a test or tool that never calls
// log_init still finds the platform's lines (the codecs') in the ring.
void core_register() { platform_log_set_sink(log_platform_line); }

void log_init() {
  platform_log_set_sink(log_platform_line);
  LogLock lock;
  LogRing& r = ring();
  std::memset(r.text, 0, sizeof r.text);
  r.output_head = r.output_tail = r.saved_tail = 0;
  g_log.remote_tail = 0;
  std::memset(board.status_line, 0, sizeof board.status_line);
  std::memset(g_log.last_error, 0, sizeof g_log.last_error);
}

void log_it(const char* text, size_t len) {
  LogLock lock;
  log_it_locked(text, len);
}

void log_printf(const char* fmt, ...) {
  char line[kLineMax];
  struct timeval tv;
  clock_wall_timeval(&tv);
  int p = std::snprintf(line, sizeof line, "[%5ld.%06ld] ", static_cast<long>(tv.tv_sec % 100000),
                        static_cast<long>(tv.tv_usec));
  size_t len = p > 0 ? static_cast<size_t>(p) : 0;
  va_list ap;
  va_start(ap, fmt);
  len += format_line(line + len, sizeof line - len, fmt, ap);
  va_end(ap);
  std::fwrite(line, 1, len, stderr);
  log_it(line, len);
}

void log_plain(const char* fmt, ...) {
  char line[kLineMax];
  va_list ap;
  va_start(ap, fmt);
  size_t len = format_line(line, sizeof line, fmt, ap);
  va_end(ap);
  if (len == 0)
    return;
  // Fault reports come through here: never wait for the lock.
  if (pthread_mutex_trylock(&ring().lock) == 0) {
    log_it_locked(line, len);
    pthread_mutex_unlock(&ring().lock);
  }
  std::fwrite(line, 1, len, stderr);
}

void log_error(const char* fmt, ...) {
  char text[kStatusTextMax];
  va_list ap;
  va_start(ap, fmt);
  format_line(text, sizeof text, fmt, ap);
  va_end(ap);
  set_status_line(2, "%s", text);
  std::printf("%s\n", text);
  gpio_write(kGpioLineErrorLed, 1);
}

void set_status_line(int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vstatus_line(level, fmt, ap);
  va_end(ap);
}

void set_last_error(const char* fmt, ...) {
  char text[kLastErrorSize];
  va_list ap;
  va_start(ap, fmt);
  format_line(text, sizeof text, fmt, ap);
  va_end(ap);
  LogLock lock;
  std::memcpy(g_log.last_error, text, sizeof text);
}

void status_line_get(char* out, size_t size) {
  if (size == 0)
    return;
  LogLock lock;
  std::snprintf(out, size, "%s", board.status_line);
}

void last_error_get(char* out, size_t size) {
  if (size == 0)
    return;
  LogLock lock;
  std::snprintf(out, size, "%s", g_log.last_error);
}

int last_error_try_get(char* out, size_t size) {
  if (size == 0)
    return -1;
  out[0] = 0;
  if (pthread_mutex_trylock(&ring().lock) != 0)
    return -1;
  std::snprintf(out, size, "%s", g_log.last_error);
  pthread_mutex_unlock(&ring().lock);
  return 0;
}

namespace {

// Log lock held: consumes up to len characters from pos; the rest of buf is zero-filled.
size_t read_from(uint32_t& pos, char* buf, size_t len) {
  LogRing& r = ring();
  size_t copied = 0;
  while (copied < len && pos != r.output_head) {
    if (pos >= kLogRingSize || r.text[pos] == 0) {
      pos = 0;
      continue;
    }
    buf[copied++] = r.text[pos++];
  }
  if (copied < len)
    std::memset(buf + copied, 0, len - copied);
  return copied;
}

}  // namespace

size_t log_read(char* buf, size_t len) {
  LogLock lock;
  return read_from(ring().output_tail, buf, len);
}

size_t log_read_remote(char* buf, size_t len) {
  LogLock lock;
  return read_from(g_log.remote_tail, buf, len);
}

void log_mark(int restore) {
  LogLock lock;
  LogRing& r = ring();
  if (restore == 0)
    r.saved_tail = r.output_tail;
  else
    r.output_tail = r.saved_tail;
}

int log_save_to_file(const char* path) {
  std::vector<char> copy;
  {
    LogLock lock;
    LogRing& r = ring();
    if (r.output_head < r.output_tail) {
      copy.assign(r.text + r.output_tail, r.text + kLogRingSize);
      copy.insert(copy.end(), r.text, r.text + r.output_head);
    } else {
      copy.assign(r.text + r.output_tail, r.text + r.output_head);
    }
  }
  FILE* f = pf_fopen(path, "wb");
  if (!f)
    return -1;
  size_t written = copy.empty() ? 0 : pf_fwrite(copy.data(), 1, copy.size(), f);
  int rc = pf_fclose(f);
  return written == copy.size() && rc == 0 ? 0 : -1;
}

uint32_t log_write_index() {
  LogLock lock;
  return ring().output_head;
}

uint32_t log_read_index() {
  LogLock lock;
  return ring().output_tail;
}

uint32_t log_unread_bytes() {
  LogLock lock;
  const LogRing& r = ring();
  return r.output_head >= r.output_tail ? r.output_head - r.output_tail
                                        : r.output_head + kLogRingSize - r.output_tail;
}

void print_backtrace() {
  char last[kLastErrorSize] = {};
  // A fault may have struck while the lock was held: never wait for it.
  if (pthread_mutex_trylock(&ring().lock) == 0) {
    std::memcpy(last, g_log.last_error, sizeof last);
    pthread_mutex_unlock(&ring().lock);
  }
  log_plain("Backtrace:  (%s)\n", last);
  std::fflush(stdout);
  void* frames[20];
  int n = backtrace(frames, 20);
  for (int i = 0; i < n; i++) {
    Dl_info info;
    const char* sym = "??";
    if (dladdr(frames[i], &info) != 0 && info.dli_sname)
      sym = info.dli_sname;
    log_plain("%d: %p %s\n", i, frames[i], sym);
    std::fflush(stderr);
  }
}
