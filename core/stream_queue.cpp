// The stream ring: producers reserve space in one contiguous data buffer,
// write a frame in place and commit an entry for it. Entries whose data is
// about to be overwritten are retired (length 0, kEntryRetired) before the
// space is handed out, so a reader never finds a valid entry over foreign data.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>

#include "core/log.h"
#include "core/stream.h"

namespace {

bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Whether an entry's data meets [start, start + len). An entry without data
// (a marker) has nothing to overwrite.
bool entry_overlaps(const RingbufferEntry& e, uint32_t start, uint32_t len) {
  const uint64_t end = uint64_t(start) + len;
  return e.length != 0 && e.offset < end && uint64_t(e.offset) + e.length > start;
}

void store(uint32_t& field, uint32_t v) { std::atomic_ref<uint32_t>(field).store(v, std::memory_order_relaxed); }

// Queue mutex held. Readers that copied the slot before see the stamp change.
void retire_at(StreamQueue* q, uint32_t index) {
  RingbufferEntry& e = q->entries[index];
  q->stamps[index].store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  store(e.length, 0);
  store(e.flags, e.flags | kEntryRetired);
}

void advance_tail(StreamQueue* q) {
  q->tail = (q->tail + 1) & q->entry_mask;
}

bool live_overlap(const RingbufferEntry& e, uint32_t start, uint32_t len) {
  return !(e.flags & kEntryRetired) && entry_overlaps(e, start, len);
}

// Queue mutex held. Retires every entry that meets [start, start + len),
// wherever it lies in the index (a capture slot can be refilled out of
// order), then moves the tail past the retired entries at the front.
void retire_range(StreamQueue* q, uint32_t start, uint32_t len) {
  if (q->out_of_order) {
    for (uint32_t i = q->tail; i != q->head; i = (i + 1) & q->entry_mask)
      if (live_overlap(q->entries[i], start, len))
        retire_at(q, i);
  } else {
    // Entries follow each other through the buffer, and at most the last
    // lap's entries behind the write offset are left from before it (see
    // the wrap in ringbuffer_preallocate): the ones over the range come
    // first from the oldest, markers and retired entries among them.
    for (uint32_t i = q->tail; i != q->head; i = (i + 1) & q->entry_mask) {
      const RingbufferEntry& e = q->entries[i];
      if (live_overlap(e, start, len))
        retire_at(q, i);
      else if (e.length != 0)
        break;
    }
  }
  while (q->tail != q->head && (q->entries[q->tail].flags & kEntryRetired))
    advance_tail(q);
}

// Queue mutex held. Publishes {offset, length} as the next entry.
void commit_locked(StreamQueue* q, uint32_t offset, uint32_t length, uint32_t timestamp, uint32_t flags) {
  const uint32_t next = (q->head + 1) & q->entry_mask;
  if (q->tail == next) {
    retire_at(q, q->tail);
    advance_tail(q);
  }
  const uint32_t index = q->head;
  const uint32_t seq = q->seq.load(std::memory_order_relaxed);
  RingbufferEntry& e = q->entries[index];
  q->stamps[index].store(0, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  store(e.offset, offset);
  store(e.length, length);
  store(e.timestamp, timestamp);
  store(e.flags, flags & ~kEntryRetired);
  store(q->offsets[index], q->time_offset.load(std::memory_order_relaxed));
  q->stamps[index].store((uint64_t(seq) << 1) | 1, std::memory_order_release);
  q->head = next;
  q->seq.store(seq + 1, std::memory_order_release);
  q->write_offset = uint32_t((uint64_t(offset) + length + q->align_mask) & ~uint64_t(q->align_mask));
}

// After a commit: wake the readers, then run the callbacks without the lock.
// Called with the mutex held; returns with it released.
void publish_and_unlock(StreamQueue* q, uint32_t length, uint32_t timestamp) {
  if (length == 0 && timestamp == 0) {
    pthread_mutex_unlock(&q->mutex);
    return;
  }
  const uint32_t seq = q->seq.load(std::memory_order_relaxed) - 1;
  StreamCallback* cb = q->callbacks;
  pthread_mutex_unlock(&q->mutex);
  stream_queue_wake(q);
  for (; cb; cb = cb->next)
    cb->fn(cb->arg, seq);
}

}  // namespace

void stream_queue_wake(StreamQueue* q) {
  // Whatever the readers wait for was stored before (a commit's count, a
  // stop's flag); the word moves on before the look at the waiters, so a
  // reader either sees it move or is counted here.
  q->wake_word.fetch_add(1);
  if (q->waiters.load() > 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&q->wake_word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr,
            0);
}

void ringbuffer_init_mem(StreamQueue* queue, std::span<uint8_t> data, uint32_t phys, uint32_t num_entries,
                         uint32_t alignment) {
  if (!is_power_of_two(num_entries)) {
    log_printf("%s: num_entries must be a power of 2: %d\n", "ringbuffer_init", int(num_entries));
    std::abort();
  }
  if (alignment == 0)
    alignment = 1;
  if (!is_power_of_two(alignment) || data.size() >= (uint64_t(1) << 32)) {
    log_printf("%s: bad alignment %u or size %zu\n", __func__, alignment, data.size());
    std::abort();
  }
  auto* entries = static_cast<RingbufferEntry*>(std::calloc(num_entries, sizeof(RingbufferEntry)));
  auto* stamps = static_cast<RingStamp*>(std::calloc(num_entries, sizeof(RingStamp)));
  auto* offsets = static_cast<uint32_t*>(std::calloc(num_entries, sizeof(uint32_t)));
  if (!entries || !stamps || !offsets) {
    log_printf("%s: failed to allocate ringbuffer entries array[%d]\n", "ringbuffer_init", int(num_entries));
    std::abort();
  }
  queue->readers = 0;
  queue->reader_hook = nullptr;
  queue->data = data.data();
  queue->phys = phys;
  queue->size = uint32_t(data.size());
  queue->head = 0;
  queue->tail = 0;
  queue->seq = 0;
  queue->write_offset = 0;
  queue->entry_mask = num_entries - 1;
  queue->align_mask = alignment - 1;
  queue->waiters.store(0);
  queue->out_of_order = false;
  std::free(queue->entries);
  std::free(queue->stamps);
  std::free(queue->offsets);
  queue->entries = entries;
  queue->stamps = stamps;
  queue->offsets = offsets;
  queue->callbacks = nullptr;
  queue->max_reserve = 0;
}

void ringbuffer_free(StreamQueue* queue) {
  std::free(queue->entries);
  std::free(queue->stamps);
  std::free(queue->offsets);
  queue->entries = nullptr;
  queue->stamps = nullptr;
  queue->offsets = nullptr;
}

std::optional<uint32_t> ringbuffer_preallocate(StreamQueue* q, uint32_t length) {
  StreamLock lock(&q->mutex);
  if (length >= q->size) {
    log_printf("%s: %s: length %u >= buf_size %u\n", "ringbuffer_preallocate", stream_queue_name(q), length,
               q->size);
    return std::nullopt;
  }
  if (uint64_t(q->write_offset) + length > q->size) {
    // Wrapping to the start: the entries in the end region being skipped are
    // the oldest; retire them so the overlap scan below reaches the entries
    // at the start of the buffer.
    while (q->tail != q->head) {
      RingbufferEntry& e = q->entries[q->tail];
      if (!(e.flags & kEntryRetired) && e.offset < q->write_offset)
        break;
      retire_at(q, q->tail);
      advance_tail(q);
    }
    // A marker left at the tail stops that walk: the end region's entries
    // behind it go too, so that no lap older than the last keeps entries.
    for (uint32_t i = q->tail; i != q->head; i = (i + 1) & q->entry_mask) {
      const RingbufferEntry& e = q->entries[i];
      if (e.length != 0 && !(e.flags & kEntryRetired) && e.offset >= q->write_offset)
        retire_at(q, i);
    }
    q->write_offset = 0;
  }
  retire_range(q, q->write_offset, length);
  if (length > q->max_reserve)
    q->max_reserve = length;
  return q->write_offset;
}

int ringbuffer_commit(StreamQueue* q, uint32_t length, uint32_t timestamp, uint32_t flags) {
  pthread_mutex_lock(&q->mutex);
  if (uint64_t(q->write_offset) + length > q->size) {
    log_printf("%s: %s: length %u at %u runs past buf_size %u\n", __func__, stream_queue_name(q), length,
               q->write_offset, q->size);
    pthread_mutex_unlock(&q->mutex);
    return -1;
  }
  commit_locked(q, q->write_offset, length, timestamp, flags);
  publish_and_unlock(q, length, timestamp);
  return 0;
}

int ringbuffer_commit_at(StreamQueue* q, uint32_t offset, uint32_t length, uint32_t timestamp, uint32_t flags) {
  return ringbuffer_commit_at_mode(q, offset, length, timestamp, flags, true);
}

int ringbuffer_commit_at_mode(StreamQueue* q, uint32_t offset, uint32_t length, uint32_t timestamp, uint32_t flags,
                              bool retire_overlaps) {
  pthread_mutex_lock(&q->mutex);
  if (length >= q->size || uint64_t(offset) + length > q->size) {
    log_printf("%s: %s: length %u at %u runs past buf_size %u\n", __func__, stream_queue_name(q),
               length, offset, q->size);
    pthread_mutex_unlock(&q->mutex);
    return -1;
  }
  // The slot may still hold entries older than the ones behind it in the index.
  q->out_of_order = true;
  if (retire_overlaps)
    retire_range(q, offset, length);
  if (length > q->max_reserve)
    q->max_reserve = length;
  commit_locked(q, offset, length, timestamp, flags);
  publish_and_unlock(q, length, timestamp);
  return 0;
}

void ringbuffer_retire_range(StreamQueue* q, uint32_t offset, uint32_t length) {
  StreamLock lock(&q->mutex);
  q->out_of_order = true;
  retire_range(q, offset, length);
}
