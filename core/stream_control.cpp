// Stream registration, start/stop and reader counting.
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "core/firmware_version.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/stream.h"
#include "platform/clock.h"

namespace {

// Written only by registration, which happens before the threads meet.
std::array<std::atomic<StreamQueue*>, kStreamIdCount> g_queues{};
// Each slot is filled by stream_register and emptied by stream_unregister; readers only load it,
// so a lookup sees either the registered control or null.
std::array<std::atomic<StreamControl*>, kStreamIdCount> g_controls{};


// Guards every index into g_queues and g_controls: negative ids and ids of kStreamIdCount or more
// are rejected.
bool valid_id(int id) { return id >= 0 && id < kStreamIdCount; }

// Control mutex held.
void set_state_locked(StreamControl* c, int state) {
  // State 1 means start; any other value means stop. Start sets the start request and clears the
  // stopped bit. Stop clears the start request, sets both the stop request and stopped bits, and
  // wakes the linked queue.
  if (state == 1) {
    c->flags.store(uint8_t((c->flags.load() | kStreamStartRequested) & ~kStreamStopped));
  } else {
    c->flags.store(uint8_t((c->flags.load() & ~kStreamStartRequested) | kStreamStopRequested | kStreamStopped));
    if (StreamQueue* q = c->queue)
      stream_queue_wake(q);
  }
  // Every change is broadcast, so a thread blocked in stream_wait_for_start re-reads the flags
  // after any start or stop.
  pthread_cond_broadcast(&c->cond);
  // Only a positive descriptor is signalled, so fd 0 is never written. One 8-byte count is written
  // per change; a short or failed write is only logged and the state change still stands.
  if (c->event_fd > 0) {
    const uint64_t one = 1;
    if (write(c->event_fd, &one, sizeof one) != sizeof one)
      log_error("stream_set_state event_fd write: %s\n", std::strerror(errno));
  }
}

// The name recordings carry of this firmware, set once per process.
void set_compressor_name_once() {
  // Every successful stream_register reaches here, but the writer-name hook runs only on the first
  // call in the process.
  static std::once_flag once;
  std::call_once(once, [] {
    char name[40];
    // snprintf cuts the name to fit 40 bytes, so an overlong result is truncated, not overflowed.
    std::snprintf(name, sizeof name, "Kestrany %d FW%d", kFirmwareModel, kFirmwareBuild);
    core_hooks().writer_name(name);
  });
}

}  // namespace

// SERIAL_STREAM has no case here, so it gets "unknown stream", the same as an invalid id.
const char* stream_name(int id) {
  switch (id) {
    case VIDEO_STREAM1: return "VIDEO_STREAM1";
    case VIDEO_STREAM2: return "VIDEO_STREAM2";
    case OUTPUT_STREAM: return "OUTPUT_STREAM";
    case CAPTURE_STREAM1: return "CAPTURE_STREAM1";
    case CAPTURE_STREAM2: return "CAPTURE_STREAM2";
    case PCM_STREAM: return "PCM_STREAM";
    case AAC_STREAM: return "AAC_STREAM";
    default: return "unknown stream";
  }
}

// A null queue also yields "unknown stream".
const char* stream_queue_name(const StreamQueue* queue) { return queue ? stream_name(queue->id) : "unknown stream"; }

// Returns -1 for a bad id and changes nothing. Either pointer may be null; any that is given is
// linked to the other and takes this id.
int stream_register(StreamControl* control, StreamQueue* queue, int id) {
  if (!valid_id(id)) {
    log_printf("%s: invalid streamid %d\n", "stream_register", id);
    return -1;
  }
  set_compressor_name_once();
  if (queue) {
    // The initialised flag makes mutex setup happen once per object, so registering the same queue
    // again does not re-initialise a mutex that may be locked.
    if (!queue->initialised) {
      pthread_mutex_init(&queue->mutex, nullptr);
      queue->initialised = true;
    }
    queue->id = id;
    queue->control = control;
  }
  if (control) {
    if (!control->initialised) {
      pthread_mutex_init(&control->mutex, nullptr);
      cond_init_monotonic(&control->cond);
      control->initialised = true;
    }
    control->id = id;
    control->queue = queue;
  }
  // Both slots are stored even when null, so registering with a null pointer clears any earlier
  // entry for this id.
  g_queues[id].store(queue);
  g_controls[id].store(control);
  // Every registered control starts out stopped, with a stop request pending, until a reader
  // attaches.
  if (control)
    stream_set_state(control, 0);
  return 0;
}

// Only the lookup slots are cleared; the objects, their mutexes and their queue and control links
// are left as they are.
void stream_unregister(int id) {
  if (!valid_id(id))
    return;
  g_queues[id].store(nullptr);
  g_controls[id].store(nullptr);
}

// Logs when the id is invalid or unregistered; stream_queue_find does the same lookup without
// logging.
StreamQueue* get_stream_queue(int id) {
  StreamQueue* q = valid_id(id) ? g_queues[id].load() : nullptr;
  if (!q)
    log_printf("%s: invalid streamid %d\n", "get_stream_queue", id);
  return q;
}

StreamQueue* stream_queue_find(int id) { return valid_id(id) ? g_queues[id].load() : nullptr; }

StreamControl* get_stream_control(int id) { return valid_id(id) ? g_controls[id].load() : nullptr; }

// The queue must be non-null; the count is read under its mutex.
int stream_queue_readers(StreamQueue* queue) {
  StreamLock lock(&queue->mutex);
  return queue->readers;
}

int stream_readers_by_id(int id) {
  StreamQueue* q = valid_id(id) ? g_queues[id].load() : nullptr;
  return q ? stream_queue_readers(q) : 0;
}

uint32_t stream_queue_time_offset(StreamQueue* queue) {
  StreamLock lock(&queue->mutex);
  return queue->time_offset;
}

void stream_queue_add_offset(StreamQueue* queue, uint32_t ticks) {
  StreamLock lock(&queue->mutex);
  queue->time_offset += ticks;
}

// Callbacks form an intrusive singly linked list with the newest first. Attaching one already
// present returns -1 and leaves the list unchanged.
int stream_add_callback(int id, StreamCallback* cb) {
  StreamQueue* q = get_stream_queue(id);
  if (!q || !cb)
    return -1;
  StreamLock lock(&q->mutex);
  for (StreamCallback* c = q->callbacks; c; c = c->next) {
    if (c == cb) {
      log_printf("%s: callback %p is already attached!!!\n", "stream_add_callback", static_cast<void*>(cb));
      return -1;
    }
  }
  cb->next = q->callbacks;
  q->callbacks = cb;
  return 0;
}

int stream_remove_callback(int id, StreamCallback* cb) {
  StreamQueue* q = get_stream_queue(id);
  if (!q || !cb)
    return -1;
  StreamLock lock(&q->mutex);
  // Walks links by address so the head and inner nodes unlink the same way; returns -1 if cb is
  // not attached.
  for (StreamCallback** p = &q->callbacks; *p; p = &(*p)->next) {
    if (*p == cb) {
      *p = cb->next;
      cb->next = nullptr;
      return 0;
    }
  }
  return -1;
}

void stream_set_state(StreamControl* control, int state) {
  StreamLock lock(&control->mutex);
  set_state_locked(control, state);
}

int stream_set_state_by_id(int id, int state) {
  StreamControl* c = valid_id(id) ? g_controls[id].load() : nullptr;
  if (!c) {
    log_printf("%s: invalid streamid %d\n", "stream_set_state_by_id", id);
    return -1;
  }
  stream_set_state(c, state);
  return 0;
}

int stream_get_state_by_id(int id) {
  StreamControl* c = valid_id(id) ? g_controls[id].load() : nullptr;
  if (!c) {
    log_printf("%s: invalid streamid %d\n", "stream_get_state_by_id", id);
    return -1;
  }
  // Reports 1 as soon as a start is requested, because start clears the stopped bit at once.
  return (c->flags.load() & kStreamStopped) ? 0 : 1;
}

// Blocks for one broadcast only when stopped with no start pending. It then clears both request
// bits and returns 1 if a start was pending at that point, else 0.
int stream_wait_for_start(StreamControl* control) {
  StreamLock lock(&control->mutex);
  uint8_t f = control->flags.load();
  if ((f & kStreamStopped) && !(f & kStreamStartRequested))
    pthread_cond_wait(&control->cond, &control->mutex);
  f = control->flags.load();
  control->flags.store(uint8_t(f & ~(kStreamStartRequested | kStreamStopRequested)));
  return (f & kStreamStartRequested) ? 1 : 0;
}

// Reads without the mutex; nonzero once a stop is requested or the stream is stopped.
int stream_stop_requested(StreamControl* control) {
  return (control->flags.load() & (kStreamStopRequested | kStreamStopped)) ? 1 : 0;
}

// A stopped stream with no queue or no readers stays stopped and 0 is returned. Otherwise a stop
// then a start are applied under one hold of the control mutex, so waiters see both and the queue
// is woken.
int stream_restart(int id) {
  StreamControl* c = valid_id(id) ? g_controls[id].load() : nullptr;
  if (!c) {
    log_printf("%s: invalid streamid %d\n", "stream_restart", id);
    return -1;
  }
  StreamLock lock(&c->mutex);
  if (c->flags.load() & kStreamStopped) {
    StreamQueue* q = c->queue;
    if (!q)
      return 0;
    int readers;
    {
      StreamLock qlock(&q->mutex);
      readers = q->readers;
    }
    if (readers == 0)
      return 0;
  }
  set_state_locked(c, 0);
  set_state_locked(c, 1);
  return 0;
}

void stream_stop_all() {
  log_printf("stopping all streams\n");
  for (int id = 0; id < kStreamIdCount; ++id) {
    StreamControl* c = g_controls[id].load();
    if (!c)
      continue;
    // The serial stream keeps running unless a nonzero quit code has been set.
    if (id == SERIAL_STREAM && quit_code_get() == 0)
      continue;
    stream_set_state(c, 0);
  }
  core_hooks().display_wakeup();
}

// The control mutex is taken before the queue mutex, the same order used by stream_restart and
// stream_queue_release.
StreamQueue* stream_queue_attach(int id) {
  StreamQueue* q = get_stream_queue(id);
  if (!q)
    return nullptr;
  StreamControl* c = q->control;
  if (c)
    pthread_mutex_lock(&c->mutex);
  bool first;
  {
    StreamLock lock(&q->mutex);
    q->readers += 1;
    // Only the reader that moves the count from 0 to 1 starts the stream; later attaches just
    // count.
    first = q->readers == 1;
    if (q->reader_hook)
      q->reader_hook(q);
  }
  if (c) {
    if (first)
      set_state_locked(c, 1);
    pthread_mutex_unlock(&c->mutex);
  }
  return q;
}

// Releasing with no readers is logged and leaves the count unchanged. The last reader stops the
// stream and resets time_offset, except on id 0.
void stream_queue_release(StreamQueue* q) {
  if (!q)
    return;
  StreamControl* c = q->control;
  if (c)
    pthread_mutex_lock(&c->mutex);
  pthread_mutex_lock(&q->mutex);
  if (q->readers <= 0) {
    log_printf("%s: %s has no readers\n", __func__, stream_queue_name(q));
  } else {
    q->readers -= 1;
    if (q->readers == 0 && q->id != 0) {
      if (c) {
        // The queue mutex is dropped around the stop while the control mutex is still held, then
        // retaken so reader_hook and the unlock below run with it held.
        pthread_mutex_unlock(&q->mutex);
        set_state_locked(c, 0);
        pthread_mutex_lock(&q->mutex);
      }
      q->time_offset = 0;
    }
    if (q->reader_hook)
      q->reader_hook(q);
  }
  pthread_mutex_unlock(&q->mutex);
  if (c)
    pthread_mutex_unlock(&c->mutex);
}

// Wakes every registered queue; empty slots are skipped.
void stream_wake_all() {
  for (auto& slot : g_queues) {
    if (StreamQueue* q = slot.load())
      stream_queue_wake(q);
  }
}
