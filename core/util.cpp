/*
 * Small helpers: a sleep that resumes after signals, reading a file's first line, case-insensitive
 * prefix and suffix tests, FIFO wrappers that map DMAI results to plain integers, and printing the
 * last error text.
 */
#include "core/util.h"

#include <poll.h>
#include <strings.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "platform/fileio.h"

void msleep(unsigned ms) {
  timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // nanosleep writes the remaining time back into ts, so after a signal the sleep resumes for only
  // what is left; any other error ends it.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int read_first_line(const char* path, char* buf, size_t size) {
  if (!buf || size == 0)
    return -1;
  buf[0] = 0;
  FILE* f = pf_fopen(path, "r");
  if (!f)
    return -1;
  // A line longer than size - 1 characters is cut, and the rest of it is not read.
  bool ok = std::fgets(buf, int(size), f) != nullptr;
  pf_fclose(f);
  if (!ok) {
    buf[0] = 0;
    return -1;
  }
  size_t len = std::strlen(buf);
  if (len > 0 && buf[len - 1] == '\n')
    buf[len - 1] = 0;
  return 0;
}

int string_starts_with(const char* text, const char* prefix) {
  size_t n = std::strlen(prefix);
  // An empty prefix always matches, since n is 0; text shorter than the prefix fails at its
  // terminator.
  return strncasecmp(text, prefix, n) == 0 ? 1 : 0;
}

int string_ends_with(const char* text, const char* suffix) {
  size_t tl = std::strlen(text), sl = std::strlen(suffix);
  if (sl > tl)
    return 0;
  // E.g. "clip.JPG" with ".jpg": tl 8, sl 4, so the comparison starts at index 4 and returns 1.
  return strcasecmp(text + tl - sl, suffix) == 0 ? 1 : 0;
}

int Fifo_get_fd(Fifo_Handle fifo) { return fifo ? Fifo_getFd(fifo) : -1; }

int Fifo_poll(Fifo_Handle fifo, int timeout_ms) {
  pollfd p{Fifo_get_fd(fifo), POLLIN, 0};
  return poll(&p, 1, timeout_ms);
}

int Fifo_get_nonblocking(Fifo_Handle fifo, void** out) {
  assert(fifo && out);
  int r = Fifo_tryGet(fifo, out);
  // Any result other than a flush or success maps to -3.
  if (r == Dmai_EFLUSH)
    return 1;
  if (r == Dmai_EOK)
    return 0;
  return -3;
}

Buffer_Handle buffer_alloc(int32_t size, const Buffer_Attrs* attrs) { return Buffer_create(size, attrs); }

void print_text() {
  char text[80];
  last_error_get(text, sizeof text);
  std::printf("%s\n", text);
}

void exitHandler() {
  std::printf("exitHandler\n");
  print_text();
}
