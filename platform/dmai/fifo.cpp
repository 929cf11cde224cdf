// Pointer FIFO over a pipe: the pointers travel through the pipe, so its read
// end is a real descriptor that poll() reports readable while one waits. A
// flush travels as a null pointer (Fifo_put refuses null ones).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>

#include "platform/dmai/dmai.h"

const Fifo_Attrs Fifo_Attrs_DEFAULT{};

struct Fifo_Object {
  int rd = -1;
  int wr = -1;
  std::mutex lock;          // guards num_entries
  int32_t num_entries = 0;  // pointers put and not yet taken
  std::mutex read_lock;     // one reader at a time takes a whole pointer
};

namespace {

// Writes one pointer whole (pipe writes of this size are atomic).
int write_ptr(Fifo_Handle f, void* ptr) {
  for (;;) {
    ssize_t n = write(f->wr, &ptr, sizeof ptr);
    if (n == sizeof ptr)
      return Dmai_EOK;
    if (n < 0 && errno == EINTR)
      continue;
    return Dmai_EIO;
  }
}

// Reads one pointer: 1 read, 0 nothing waiting (non-blocking only), -1 failure.
int read_ptr(Fifo_Handle f, void** ptr, bool block) {
  std::lock_guard<std::mutex> guard(f->read_lock);
  if (!block) {
    pollfd p{f->rd, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r == 0)
      return 0;
    if (r < 0)
      return -1;
  }
  size_t got = 0;
  char* dst = reinterpret_cast<char*>(ptr);
  while (got < sizeof *ptr) {
    ssize_t n = read(f->rd, dst + got, sizeof *ptr - got);
    if (n > 0)
      got += size_t(n);
    else if (n < 0 && errno == EINTR)
      continue;
    else
      return -1;
  }
  return 1;
}

int take(Fifo_Handle f, void** ptr, bool block) {
  void* p = nullptr;
  int r = read_ptr(f, &p, block);
  if (r < 0)
    return Dmai_EIO;
  if (r == 0) {
    *ptr = nullptr;
    return Dmai_EOK;
  }
  if (!p) {
    *ptr = nullptr;
    return Dmai_EFLUSH;
  }
  {
    std::lock_guard<std::mutex> guard(f->lock);
    f->num_entries--;
  }
  *ptr = p;
  return Dmai_EOK;
}

}  // namespace

Fifo_Handle Fifo_create(const Fifo_Attrs* attrs) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return nullptr;
  auto* f = new (std::nothrow) Fifo_Object;
  if (!f) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  f->rd = fds[0];
  f->wr = fds[1];
  return f;
}

int Fifo_delete(Fifo_Handle f) {
  if (!f)
    return Dmai_EOK;
  close(f->rd);
  close(f->wr);
  delete f;
  return Dmai_EOK;
}

int Fifo_put(Fifo_Handle f, void* ptr) {
  if (!f || !ptr)
    return Dmai_EIO;
  {
    std::lock_guard<std::mutex> guard(f->lock);
    f->num_entries++;
  }
  int r = write_ptr(f, ptr);
  if (r != Dmai_EOK) {
    std::lock_guard<std::mutex> guard(f->lock);
    f->num_entries--;
  }
  return r;
}

int Fifo_get(Fifo_Handle f, void** ptr) {
  if (!f || !ptr)
    return Dmai_EIO;
  return take(f, ptr, true);
}

int Fifo_tryGet(Fifo_Handle f, void** ptr) {
  if (!f || !ptr)
    return Dmai_EIO;
  return take(f, ptr, false);
}

int Fifo_flush(Fifo_Handle f) {
  if (!f)
    return Dmai_EIO;
  return write_ptr(f, nullptr);
}

int32_t Fifo_getNumEntries(Fifo_Handle f) {
  if (!f)
    return 0;
  std::lock_guard<std::mutex> guard(f->lock);
  return f->num_entries;
}

int Fifo_getFd(Fifo_Handle f) { return f ? f->rd : -1; }
