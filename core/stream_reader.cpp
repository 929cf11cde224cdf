// Stream readers: attach, the dequeue core, uncontained dequeues, detach.
// The container output of a dequeue is in stream_mux.cpp.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/hooks.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/threads.h"
#include "core/stream_mux.h"
#include "core/stream_reader.h"
#include "core/stream_reader_internal.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kInternalBufSize = 1 << 20;
constexpr uint32_t kAudioInternalBufSize = 4096;
// A reader waiting without limit still looks at the quit code this often.
constexpr int64_t kWaitSliceNs = 100'000'000;

bool is_key(const RingbufferEntry& e) { return (e.flags & kEntryKeyFrame) && !(e.flags & kEntryJpeg); }

bool range_meets(const RingbufferEntry& e, uint64_t start, uint64_t end) {
  return e.length != 0 && e.offset < end && uint64_t(e.offset) + e.length > start;
}

// Whether the next reservation (at most max_reserve bytes from the write
// offset, wrapping to 0 when it does not fit) will overwrite this entry.
bool about_to_go(const StreamQueue* q, const RingbufferEntry& e) {
  const uint64_t wo = q->write_offset;
  const uint64_t len = q->max_reserve;
  if (wo + len <= q->size)
    return range_meets(e, wo, wo + len);
  return range_meets(e, wo, q->size) || range_meets(e, 0, len);
}

uint32_t index_count(const StreamQueue* q) { return (q->head - q->tail) & q->entry_mask; }

uint64_t stamp_of(uint32_t seq) { return (uint64_t(seq) << 1) | 1; }

uint32_t load(const uint32_t& field) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(field)).load(std::memory_order_relaxed);
}

// Without the mutex: a copy of the entry numbered seq when its slot holds it,
// valid, from before to after the copy.
bool copy_entry(const StreamQueue* q, uint32_t seq, RingbufferEntry* out, uint32_t* time_offset) {
  const uint32_t index = seq & q->entry_mask;
  const RingStamp& stamp = q->stamps[index];
  if (stamp.load(std::memory_order_acquire) != stamp_of(seq))
    return false;
  const RingbufferEntry& e = q->entries[index];
  *out = RingbufferEntry{load(e.offset), load(e.length), load(e.timestamp), load(e.flags)};
  *time_offset = load(q->offsets[index]);
  std::atomic_thread_fence(std::memory_order_acquire);
  return stamp.load(std::memory_order_relaxed) == stamp_of(seq);
}

// Queue mutex held: the entry numbered seq, or null when it is not in the index.
RingbufferEntry* entry_by_seq(StreamQueue* q, uint32_t seq) {
  const uint32_t behind = q->seq.load(std::memory_order_relaxed) - seq;
  if (behind == 0 || behind > index_count(q))
    return nullptr;
  RingbufferEntry* e = &q->entries[(q->head - behind) & q->entry_mask];
  return (e->flags & kEntryRetired) ? nullptr : e;
}

// The reader's check that the entry it was handed last from this queue was
// not overwritten while it read it.
void check_last(StreamQueue* q, StreamState* check, uint32_t* losses) {
  if (!check || check->cur_queue != q)
    return;
  check->cur_queue = nullptr;
  if (!stream_entry_intact(q, check->cur_seq)) {
    stream_log_overwritten(q, check->cur_seq);
    *losses += 1;
  }
}

constexpr int kSpinLooks = 2000;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__arm__) || defined(__aarch64__)
  asm volatile("yield");
#endif
}

bool stopped(const StreamQueue* q) {
  const StreamControl* c = q->control;
  return c && (c->flags.load() & kStreamStopped);
}

// Sleeps until the entry numbered seq is committed, the stream stops, the
// queue is woken or the monotonic time until_ns.
void wait_for_entry(StreamQueue* q, uint32_t seq, int64_t until_ns) {
  // A producer that is writing the next entry usually commits it within a
  // few microseconds: looking for it a while is cheaper than a sleep and a
  // wake-up, which cost both threads a system call.
  for (int i = 0; i < kSpinLooks; i++) {
    if (q->seq.load(std::memory_order_relaxed) != seq)
      return;
    cpu_relax();
  }
  const int64_t left = until_ns - clock_mono_ns();
  if (left <= 0)
    return;
  q->waiters.fetch_add(1);
  const uint32_t word = q->wake_word.load();
  if (q->seq.load() == seq && !stopped(q)) {
    struct timespec rel;
    rel.tv_sec = time_t(left / 1000000000);
    rel.tv_nsec = long(left % 1000000000);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&q->wake_word), FUTEX_WAIT_PRIVATE, word, &rel, nullptr, 0);
  }
  q->waiters.fetch_sub(1);
}

// Without the mutex: the entry numbered *seq when it is committed and still
// valid (key frames only while *wait_key). false sends the reader to the
// locked path, which waits, and finds where to go on after a loss.
bool take_fast(StreamQueue* q, uint32_t* seq, bool* wait_key, StreamEntry* out) {
  for (;;) {
    const uint32_t behind = q->seq.load(std::memory_order_acquire) - *seq;
    if (behind == 0 || int32_t(behind) < 0)
      return false;
    RingbufferEntry e;
    uint32_t time_offset = 0;
    if (!copy_entry(q, *seq, &e, &time_offset))
      return false;
    if (*wait_key && !is_key(e)) {
      *seq += 1;
      continue;
    }
    *wait_key = false;
    *out = StreamEntry{e, *seq, time_offset, q->data + e.offset};
    return true;
  }
}

Buffer_Handle window_create(uint32_t size) {
  Buffer_Attrs attrs = Buffer_Attrs_DEFAULT;
  attrs.useMask = 1;
  attrs.reference = true;
  return Buffer_create(int32_t(size), &attrs);
}

void window_delete(StreamBuffer& sb) {
  if (sb.buf) {
    Buffer_delete(sb.buf);
    sb.buf = nullptr;
  }
}

void record_current(StreamState* st, StreamQueue* q, uint32_t seq) {
  st->cur_queue = q;
  st->cur_seq = seq;
}

// Points an internal buffer at an entry. false when it has no Buffer.
bool fill_window(StreamBuffer& sb, const StreamEntry& en, uint32_t timestamp) {
  if (!sb.buf)
    return false;
  if (Buffer_setUserPtr(sb.buf, const_cast<uint8_t*>(en.data)) < 0) {
    log_printf("Failed to setUserPtr on internalBuf\n");
    return false;
  }
  Buffer_setNumBytesUsed(sb.buf, int32_t(en.e.length));
  sb.timestamp = timestamp;
  sb.seq = en.seq;
  sb.flags = stream_buffer_flags(sb.flags, en.e.flags);
  return true;
}

std::atomic<uint32_t> g_lat_min[4] = {9000000, 9000000, 9000000, 9000000};
std::atomic<uint32_t> g_lat_max[4] = {};
std::atomic<uint64_t> g_lat_sum[4] = {};
std::atomic<uint32_t> g_lat_count[4] = {};

// The dequeue of the primary queue: waits (or not) and hands the entry to
// the container when the reader has one.
StreamBuffer* dequeue_impl(StreamState* st, bool wait, int64_t deadline_ns) {
  if (!st->streamq) {
    log_printf("state=%p state->streamq is NULL!  (forgot to stream_attach?)\n", static_cast<void*>(st));
    st->why = kWhyNotAttached;
    return nullptr;
  }
  if (st->cur_queue != st->streamq)
    stream_state_check_current(st);
  for (;;) {
    StreamEntry en;
    bool wait_key = st->flags & kStateWaitKey;
    const bool got =
        stream_core_take(st->streamq, &st->seq, &wait_key, wait, deadline_ns, &en, &st->why, &st->losses, st);
    st->flags = uint8_t(wait_key ? (st->flags | kStateWaitKey) : (st->flags & ~kStateWaitKey));
    if (!got)
      return nullptr;
    st->seq += 1;
    st->why = kWhyDelivered;
    if (st->container == kContainerNone) {
      if (!st->internalBuf.buf) {
        log_printf("%s: internalBuf has no buf\n", "stream_state_dequeue_timeout");
        st->why = kWhyRefused;
        return nullptr;
      }
      if (!fill_window(st->internalBuf, en, en.e.timestamp)) {
        st->why = kWhyRefused;
        return nullptr;
      }
      const int lat = stream_latency_index(st->streamq, false);
      if (lat >= 0)
        stream_latency_add(lat, clock_90k() - en.e.timestamp);
      st->current = &st->internalBuf;
      record_current(st, st->streamq, en.seq);
      return st->current;
    }
    StreamBuffer* result = nullptr;
    const MuxStep step = stream_mux_entry(st, en, &result);
    if (step == kMuxEndBefore)
      st->seq -= 1;  // the entry begins the next container
    if (step != kMuxNext)
      return result;
  }
}

StreamBuffer* dequeue_side(StreamState* st, StreamQueue* q, uint32_t* seq, StreamBuffer& sb) {
  if (!q)
    return nullptr;
  if (!sb.buf) {
    log_printf("%s: %s state->internalBuf->buf is NULL\n", "streamQueue_dqBuf", stream_queue_name(q));
    return nullptr;
  }
  if (st->cur_queue != q)
    stream_state_check_current(st);
  StreamEntry en;
  bool wait_key = false;
  StreamWhy why;
  if (!stream_core_take(q, seq, &wait_key, false, 0, &en, &why, &st->losses, st))
    return nullptr;
  if (!fill_window(sb, en, en.e.timestamp - en.time_offset))
    return nullptr;
  *seq += 1;
  record_current(st, q, en.seq);
  return &sb;
}

}  // namespace

const char* stream_why_name(StreamWhy why) {
  switch (why) {
    case kWhyDelivered: return "delivered";
    case kWhyTimedOut: return "time-out";
    case kWhyStopped: return "stopped";
    case kWhyQuit: return "quit";
    case kWhyGap: return "gap";
    case kWhyRefused: return "refused";
    case kWhyWriteError: return "write error";
    case kWhyNotAttached: return "not attached";
    case kWhyCut: return "cut";
    case kWhyRestart: return "restart";
  }
  return "unknown";
}

uint8_t stream_buffer_flags(uint8_t old, uint32_t f) {
  uint8_t b = old & uint8_t(~(0x20 | 0x40 | 0x04 | 0x10 | 0x80 | kBufTopField | kBufBottomField));
  if (f & 0x01) b |= 0x20;
  if (f & 0x02) b |= 0x40;
  if (f & 0x04) b |= 0x04;
  if (f & 0x08) b |= 0x10;
  if (f & 0x10) b |= 0x80;
  if (f & kEntryTopField) b |= kBufTopField;
  if (f & kEntryBottomField) b |= kBufBottomField;
  return b;
}

namespace {

// Under the mutex: the entry numbered *seq, or after a loss the oldest key
// frame still safe in the ring (logged). false when there is nothing to take
// yet; *seq and *wait_key then say what to wait for.
bool take_locked(StreamQueue* q, uint32_t* seq, bool* wait_key, StreamEntry* out, uint32_t* losses) {
  StreamLock lock(&q->mutex);
  for (;;) {
    const uint32_t produced = q->seq.load(std::memory_order_relaxed);
    const uint32_t behind = produced - *seq;
    if (int32_t(behind) < 0) {
      // Never ahead of the producer.
      *seq = produced;
      return false;
    }
    if (behind == 0)
      return false;
    if (RingbufferEntry* e = entry_by_seq(q, *seq)) {
      if (*wait_key && !is_key(*e)) {
        *seq += 1;
        continue;
      }
      *wait_key = false;
      *out = StreamEntry{*e, *seq, q->offsets[e - q->entries], q->data + e->offset};
      return true;
    }
    const uint32_t count = index_count(q);
    log_printf("%s: seq %u was lost, next seq is %u count=%d head=%d tail=%d (%s)\n", stream_queue_name(q), *seq,
               produced, int(count), int(q->head), int(q->tail), threadNameSelf());
    *losses += 1;
    // Resume at the oldest key frame after the lost entry that the next
    // reservation leaves alone (entries retired out of order may leave
    // older ones intact: going back to them would read the same again).
    bool found = false;
    for (uint32_t b = std::min(count, behind - 1); b >= 1; --b) {
      RingbufferEntry& k = q->entries[(q->head - b) & q->entry_mask];
      if (!(k.flags & kEntryRetired) && is_key(k) && !about_to_go(q, k)) {
        *seq = produced - b;
        found = true;
        break;
      }
    }
    if (found)
      continue;
    // None left: wait for the next one to come.
    *seq = produced;
    *wait_key = true;
    return false;
  }
}

}  // namespace

bool stream_core_take(StreamQueue* q, uint32_t* seq, bool* wait_key, bool wait, int64_t deadline_ns,
                      StreamEntry* out, StreamWhy* why, uint32_t* losses, StreamState* check) {
  check_last(q, check, losses);
  bool waited = false;
  bool timed_out = false;
  for (;;) {
    if (take_fast(q, seq, wait_key, out) || take_locked(q, seq, wait_key, out, losses))
      return true;
    if (!wait || timed_out) {
      *why = kWhyTimedOut;
      return false;
    }
    if (stopped(q)) {
      *why = kWhyStopped;
      return false;
    }
    // The quit code is looked at after every wait slice: a quit ends a
    // wait within one slice, and readers that keep up never take its lock.
    if (waited && quit_code_get() != 0) {
      *why = kWhyQuit;
      return false;
    }
    waited = true;
    int64_t until = clock_mono_ns() + kWaitSliceNs;
    if (deadline_ns != 0 && deadline_ns < until)
      until = deadline_ns;
    wait_for_entry(q, *seq, until);
    if (deadline_ns != 0 && clock_mono_ns() >= deadline_ns)
      timed_out = true;  // one more look without waiting
  }
}

bool stream_entry_intact(StreamQueue* q, uint32_t seq) {
  return q->stamps[seq & q->entry_mask].load(std::memory_order_acquire) == stamp_of(seq);
}

void stream_log_overwritten(StreamQueue* q, uint32_t seq) {
  log_printf("%s: seq %u was overwritten while it was read (%s)\n", stream_queue_name(q), seq, threadNameSelf());
}

int stream_latency_index(const StreamQueue* q, bool contained) {
  if (q->id == VIDEO_STREAM1)
    return contained ? kLatencyTsA : kLatencyRtspA;
  if (q->id == VIDEO_STREAM2)
    return contained ? kLatencyTsB : kLatencyRtspB;
  return -1;
}

int stream_state_check_current(StreamState* st) {
  StreamQueue* q = st->cur_queue;
  if (!q)
    return 0;
  st->cur_queue = nullptr;
  if (stream_entry_intact(q, st->cur_seq))
    return 0;
  stream_log_overwritten(q, st->cur_seq);
  st->losses += 1;
  return -1;
}

int stream_state_attach(int id, uint8_t mode, StreamState* st) {
  const AudioKind audio = stream_mode_audio(mode);
  const int audio_id = audio == kAudioPcm ? PCM_STREAM : audio != kAudioNone ? AAC_STREAM : -1;
  StreamQueue* q = stream_queue_find(id);
  if (!q) {
    log_printf("%s: failed to attach to stream mode=0x%x id=%d id2=%d\n", "stream_state_attach", mode, id, audio_id);
    return -1;
  }
  st->streamq = q;
  st->mode = mode;
  st->audio_kind = audio;
  // A state is reused after a detach: forget what the last attach wrote.
  st->why = kWhyDelivered;
  st->current = nullptr;
  st->cur_queue = nullptr;
  st->flags &= uint8_t(~(kStateWaitKey | kStateFlvHeader));
  std::memset(st->rules_state, 0, sizeof st->rules_state);
  st->cut_armed = false;
  st->video_taken = 0;
  st->skipped = 0;
  st->ended = kWhyDelivered;
  st->sound = SoundPlace{};
  {
    StreamLock lock(&q->mutex);
    bool found = false;
    if (st->flags & kStateRecentKey) {
      const uint32_t count = index_count(q);
      for (uint32_t b = 1; b <= count; ++b) {
        const RingbufferEntry& e = q->entries[(q->head - b) & q->entry_mask];
        // A marker: the producer restarted there, so no key frame before
        // it has its successors in the ring.
        if (e.length == 0 && !(e.flags & kEntryRetired))
          break;
        if ((e.flags & kEntryRetired) || !is_key(e))
          continue;
        const uint32_t age = clock_90k() - e.timestamp;
        if (age < kStreamRecentKeyTicks) {
          st->flags &= uint8_t(~kStateNoKeyStart);
          st->startTS = e.timestamp - q->offsets[(q->head - b) & q->entry_mask];
          st->started = true;
          st->seq = q->seq - b;
          found = true;
        } else {
          log_printf("%s: frame %u too old %u ms\n", "stream_recent_keyframe", q->seq - b, age / 90);
        }
        break;
      }
    }
    if (!found) {
      st->flags |= kStateNoKeyStart;
      st->startTS = 0;
      st->started = false;
      st->seq = q->seq;
    }
  }
  // The first reader starts the producer: the reader's place is taken
  // before, so that nothing the producer commits at once (a snapshot's one
  // picture) goes by unread.
  stream_queue_attach(id);
  if (audio_id >= 0 && audio_id != id) {
    StreamQueue* aq = stream_queue_find(audio_id);
    if (!aq) {
      log_printf("%s: no %s, attaching without audio\n", "stream_state_attach", stream_name(audio_id));
      st->audio_kind = kAudioNone;
    } else {
      stream_queue_attach(audio_id);
      st->audioq = aq;
      {
        StreamLock lock(&aq->mutex);
        st->audio_seq = aq->seq;
      }
      log_printf("getting stream2 buf\n");
      log_printf("stream2 attach strmid=%d seq=%u seq2=%u\n", audio_id, st->seq, st->audio_seq);
    }
  }
  const uint8_t container = stream_mode_container(mode);
  if (container == kContainerNone) {
    st->container = kContainerNone;
    if (!st->internalBuf.buf)
      st->internalBuf.buf = window_create(kInternalBufSize);
    if (st->audioq && !st->audioInternalBuf.buf)
      st->audioInternalBuf.buf = window_create(kAudioInternalBufSize);
    return 0;
  }
  return stream_muxer_attach(st);
}

StreamBuffer* stream_state_dequeue_timeout(StreamState* st, int ms) {
  int64_t deadline = 0;
  if (ms > 0)
    deadline = clock_mono_ns() + int64_t(ms) * 1000000;
  return dequeue_impl(st, ms >= 0, deadline);
}

StreamBuffer* stream_state_dequeue(StreamState* st) { return stream_state_dequeue_timeout(st, 0); }

StreamBuffer* stream_state_dequeue_raw(StreamState* st) {
  return dequeue_side(st, st->streamq, &st->seq, st->internalBuf);
}

StreamBuffer* stream_state_dequeue_audio(StreamState* st) {
  return dequeue_side(st, st->audioq, &st->audio_seq, st->audioInternalBuf);
}

void stream_state_detach(StreamState* st) {
  if (st->muxer && !st->muxBuf && st->streamq) {
    // A writer on its own output (a recording's files) writes the tail: every
    // entry committed before the detach, taken without waiting and before the
    // last reader's release resets the queue's time offset.
    uint32_t target;
    {
      StreamLock lock(&st->streamq->mutex);
      target = st->streamq->seq;
    }
    log_printf("flush rel=%d  (mux=%p, buf=%p) \n", int(target - st->seq), st->muxer,
               static_cast<void*>(st->muxBuf));
    while (int32_t(target - st->seq) > 0) {
      dequeue_impl(st, false, 0);
      if (st->why != kWhyDelivered)
        break;
    }
    // The sound of the last pictures, and the last samples, while their
    // data is surely still in the ring.
    stream_mux_end_on_file(st);
    stream_mux_flush_held(st);
  }
  if (st->streamq)
    stream_queue_release(st->streamq);
  if (st->audioq)
    stream_queue_release(st->audioq);
  window_delete(st->internalBuf);
  window_delete(st->audioInternalBuf);
  st->streamq = nullptr;
  st->audioq = nullptr;
  st->current = nullptr;
  st->cur_queue = nullptr;
}

void stream_state_cut_at(StreamState* st, uint32_t time) {
  st->cut_armed = true;
  st->cut_at = time;
}

uint32_t stream_state_waiting(const StreamState* st) {
  const StreamQueue* q = st->streamq;
  if (!q)
    return 0;
  const uint32_t waiting = q->seq.load(std::memory_order_acquire) - st->seq;
  return int32_t(waiting) > 0 ? waiting : 0;
}

void stream_state_pass_over(StreamState* st, uint32_t count) {
  st->seq += std::min(count, stream_state_waiting(st));
}

uint32_t stream_queue_count_entries(StreamQueue* q, uint32_t from, uint32_t to, bool (*match)(uint32_t flags)) {
  if (int32_t(to - from) <= 0)
    return 0;
  StreamLock lock(&q->mutex);
  const uint32_t produced = q->seq.load(std::memory_order_relaxed);
  // A slot holds its entry until the commit one index length later.
  const uint32_t slots = q->entry_mask + 1;
  if (int32_t(produced - from) > int32_t(slots))
    from = produced - slots;
  uint32_t n = 0;
  for (uint32_t seq = from; int32_t(to - seq) > 0; ++seq) {
    const uint32_t behind = produced - seq;
    if (behind == 0 || behind > slots)
      break;  // not committed yet
    if (match(q->entries[(q->head - behind) & q->entry_mask].flags))
      ++n;
  }
  return n;
}

uint64_t stream_state_backlog(StreamState* st) {
  StreamQueue* q = st->streamq;
  if (!q)
    return 0;
  uint64_t bytes = stream_mux_held_bytes(st);
  StreamLock lock(&q->mutex);
  for (uint32_t seq = st->seq; int32_t(q->seq - seq) > 0; ++seq)
    if (const RingbufferEntry* e = entry_by_seq(q, seq))
      bytes += e->length;
  return bytes;
}

uint32_t stream_state_duration(StreamState* st) {
  const uint32_t now = clock_90k();
  if (!st) {
    StreamQueue* q = stream_queue_find(VIDEO_STREAM1);
    const uint32_t off = q ? stream_queue_time_offset(q) : 0;
    return now - off - core_hooks().recording_start_ts();
  }
  if (!st->streamq || !st->started)
    return 0;
  return now - stream_queue_time_offset(st->streamq) - st->startTS;
}

StreamLatency stream_latency_get(int index) {
  if (index < 0 || index > 3)
    return StreamLatency{9000000, 0, 0, 0};
  return StreamLatency{g_lat_min[index].load(), g_lat_max[index].load(), g_lat_sum[index].load(),
                       g_lat_count[index].load()};
}

void stream_latency_reset(int index) {
  if (index < 0 || index > 3)
    return;
  g_lat_min[index].store(9000000);
  g_lat_max[index].store(0);
  g_lat_sum[index].store(0);
  g_lat_count[index].store(0);
}

void stream_latency_add(int index, uint32_t ticks) {
  if (index < 0 || index > 3)
    return;
  uint32_t cur = g_lat_min[index].load();
  while (ticks < cur && !g_lat_min[index].compare_exchange_weak(cur, ticks)) {
  }
  cur = g_lat_max[index].load();
  while (ticks > cur && !g_lat_max[index].compare_exchange_weak(cur, ticks)) {
  }
  g_lat_sum[index].fetch_add(ticks);
  g_lat_count[index].fetch_add(1);
}
