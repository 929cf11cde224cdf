// The stream manager: live media moves between threads only through it.
//
// A stream has a small id. It may have a StreamControl (its start/stop state,
// which the producing or serving thread waits on) and a StreamQueue (a ring of
// media data indexed by RingbufferEntry records). Producers reserve space,
// write a frame in place and commit an entry; readers (stream_reader.h)
// follow the entries by sequence number without copying. The first reader of
// a stream starts it, the last one stops it.
//
// Lock order: a control's mutex before its queue's mutex, never the reverse.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <pthread.h>
#include <span>

enum StreamId : int {
  VIDEO_STREAM1 = 1,
  VIDEO_STREAM2 = 2,
  OUTPUT_STREAM = 3,
  PCM_STREAM = 4,
  AAC_STREAM = 5,
  CAPTURE_STREAM1 = 6,
  CAPTURE_STREAM2 = 7,
  AUDIO_PLAYBACK_STREAM = 12,
  RECORD_STREAM = 13,
  SNAPSHOT_STREAM = 14,
  SERIAL_STREAM = 15,
};
constexpr int kStreamIdCount = 16;

// Entry flags written by the producers.
constexpr uint32_t kEntryKeyFrame = 0x01;
constexpr uint32_t kEntryJpeg = 0x10;
// The first entry after pictures the producer lost or passed over (it was
// too late for them): the time since the entry before is no pause of the
// source, and a reader that ends its file at a pause goes on.
constexpr uint32_t kEntryAfterLoss = 0x100;
// A capture entry that is one field of an interlaced input captured field by
// field: which one (entries with neither bit are whole pictures).
constexpr uint32_t kEntryTopField = 0x20;
constexpr uint32_t kEntryBottomField = 0x40;
// A capture entry that stands in for a picture the input did not give in
// time (the picture before it once more, or a substitute frame): no picture
// of the input of its own.
constexpr uint32_t kEntryStandIn = 0x200;
// Set by the ring itself on an entry whose data was (or is about to be)
// overwritten; its length is 0 as well.
constexpr uint32_t kEntryRetired = 0x80000000u;

struct RingbufferEntry {
  uint32_t offset;     // in the data buffer
  uint32_t length;     // bytes; 0 for a marker or a retired entry
  uint32_t timestamp;  // 90 kHz media clock
  uint32_t flags;      // kEntryKeyFrame, kEntryJpeg, producer bits 1-3, the field bits, kEntryAfterLoss,
                       // kEntryStandIn, kEntryRetired
};
static_assert(sizeof(RingbufferEntry) == 16);

// StreamControl flag bits.
constexpr uint8_t kStreamStartRequested = 0x01;
constexpr uint8_t kStreamStopRequested = 0x02;
constexpr uint8_t kStreamStopped = 0x04;

struct StreamQueue;

struct StreamControl {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  // Written under the mutex; readers of a queue test the stopped bit under
  // their queue's mutex only, so the byte is atomic.
  std::atomic<uint8_t> flags;
  // When above 0, every state change writes the 64-bit value 1 to it.
  int32_t event_fd;
  // Set by stream_register.
  StreamQueue* queue;
  int id;
  bool initialised;
};

struct StreamCallback {
  StreamCallback* next;
  void (*fn)(void* arg, uint32_t seq);
  void* arg;
};

// Readers take an entry without the queue's mutex: each index slot carries a
// stamp, the number of the entry it holds, (seq << 1) | 1 while the entry is
// valid and 0 while it is retired or being written. The producer clears the
// stamp before it changes a slot and sets it after (all under the mutex); a
// reader copies the slot between two reads of the stamp and keeps the copy
// only when both are the number it wants. Waiting is done under the mutex.
using RingStamp = std::atomic<uint64_t>;

struct StreamQueue {
  int32_t readers;                    // under the mutex
  void (*reader_hook)(StreamQueue*);  // called with the mutex held after every attach and release
  pthread_mutex_t mutex;
  // Readers waiting for the next entry sleep on wake_word (a futex), which
  // every commit with data, stop and wake-up of the queue moves on before it
  // wakes the readers counted in waiters (stream_queue_wake).
  std::atomic<uint32_t> wake_word;
  std::atomic<int32_t> waiters;
  uint8_t* data;
  uint32_t phys;
  uint32_t size;
  uint32_t head;  // index of the entry to write next (the next entry's number modulo the index size)
  uint32_t tail;  // index of the oldest entry
  // Entries committed so far: the number the next entry gets. Stored under
  // the mutex after the entry's stamp; read by readers without it.
  std::atomic<uint32_t> seq;
  uint32_t write_offset;
  uint32_t entry_mask;
  uint32_t align_mask;
  RingbufferEntry* entries;  // written under the mutex through atomic stores (see RingStamp)
  RingStamp* stamps;         // one per entry
  // Producers that place frames themselves (ringbuffer_commit_at) may leave
  // older entries anywhere in the index: reservations then look at all of it.
  bool out_of_order;
  std::atomic<uint32_t> time_offset;  // paused ticks subtracted from entry time stamps
  // The time offset of each entry as it was when the entry was committed
  // (one per entry, written with it): an entry committed before a pause
  // keeps the offset of its time, however late a reader takes it.
  uint32_t* offsets;
  StreamCallback* callbacks;
  // Set by stream_register.
  StreamControl* control;
  int id;
  bool initialised;
  // The largest reservation so far: a loss never resumes at a key frame that
  // the next reservation is about to overwrite.
  uint32_t max_reserve;
};

// StreamMode: the combinations of container, video and audio a reader can ask
// for. The modes without a container are listed in core/stream_mode.cpp; a
// container's modes come with its registration (MuxFormat::modes,
// core/containers.h). The numbers are fixed: settings and the remote carry them.
enum StreamMode : uint8_t {
  StreamMode_H264_AAC_TS = 0,
  StreamMode_H264_TS = 1,
  StreamMode_H264_ES = 2,
  StreamMode_JPEG = 3,
  StreamMode_G711 = 4,
  StreamMode_UYVY = 5,
  StreamMode_NV12 = 6,
  StreamMode_Y8 = 7,
  StreamMode_MPEG4_AAC_TS = 8,
  StreamMode_MPEG4_TS = 9,
  StreamMode_MPEG4_ES = 10,
  StreamMode_MPEG4_AAC_MP4 = 11,
  StreamMode_MPEG4_MP4 = 12,
  StreamMode_H264_AAC_MP4 = 13,
  StreamMode_H264_MP4 = 14,
  StreamMode_H264_AAC_FLV = 15,
  StreamMode_Audio_AAC = 17,
  StreamMode_Audio_PCM = 18,
  StreamMode_MPEG4_PCM_TS = 19,
  StreamMode_H264_PCM_TS = 20,
  StreamMode_None = 255,
};

// A container is named by the id of its registered format (MuxFormat::id);
// this one is no container: the elementary entries as they are.
constexpr uint8_t kContainerNone = 0;
enum AudioKind : uint8_t { kAudioNone = 0, kAudioAac = 1, kAudioPcm = 3 };

// The container id of a mode: kContainerNone for an elementary or unknown mode.
uint8_t stream_mode_container(uint8_t mode);
// The elementary video kind, itself a mode number (2, 10, 255 or the raw kinds).
uint8_t stream_mode_video(uint8_t mode);
AudioKind stream_mode_audio(uint8_t mode);
const char* stream_mode_name(uint8_t mode);
// The mode with this video kind, audio kind and container; 255 when none has them.
uint8_t stream_mode_from_parts(uint8_t video, uint8_t audio, uint8_t container);
// Looks up a mode by its name; -1 when unknown.
int stream_mode_by_name(const char* name);
// The encoders cannot run H.264 and MPEG-4 together: after channel's mode
// changed, the other channel takes channel's video kind with its own audio
// and container. modes holds "Video[0].StreamMode" and "Video[1].StreamMode".
void check_h264_mpeg4_conflict(std::span<uint8_t, 2> modes, int channel);

// Message name of a queue's stream ("VIDEO_STREAM1" ...), "unknown stream" otherwise.
const char* stream_name(int id);
const char* stream_queue_name(const StreamQueue* queue);

// Registration and lookup. Either pointer may be null. Ids 0 to 15.
int stream_register(StreamControl* control, StreamQueue* queue, int id);
// Clears both table slots (tests, and an owner that goes away).
void stream_unregister(int id);
StreamQueue* get_stream_queue(int id);
// The same without the message (for optional streams).
StreamQueue* stream_queue_find(int id);
StreamControl* get_stream_control(int id);
int stream_queue_readers(StreamQueue* queue);
int stream_readers_by_id(int id);
uint32_t stream_queue_time_offset(StreamQueue* queue);
void stream_queue_add_offset(StreamQueue* queue, uint32_t ticks);
int stream_add_callback(int id, StreamCallback* cb);
int stream_remove_callback(int id, StreamCallback* cb);

// Ring, producer side. Set-up errors abort the process (configuration errors).
void ringbuffer_init_mem(StreamQueue* queue, std::span<uint8_t> data, uint32_t phys, uint32_t num_entries,
                         uint32_t alignment);
// Frees the entry index (tests; queues otherwise live as long as the process).
void ringbuffer_free(StreamQueue* queue);
// Where the producer writes its next frame of length bytes; nothing (and a
// log line) when the length is at or above the data size.
[[nodiscard]] std::optional<uint32_t> ringbuffer_preallocate(StreamQueue* queue, uint32_t length);
// Publishes the entry for the data just written at the reserved offset. 0, or
// -1 when the entry would run past the end of the data.
int ringbuffer_commit(StreamQueue* queue, uint32_t length, uint32_t timestamp, uint32_t flags);
// For producers that place frames at ring offsets themselves (capture slots):
// retires every older entry overlapping [offset, offset + length), then
// commits the entry there and moves the write offset behind it, all under the
// queue lock. 0 or -1.
int ringbuffer_commit_at(StreamQueue* queue, uint32_t offset, uint32_t length, uint32_t timestamp, uint32_t flags);
// The same; with retire_overlaps false, older entries over the range stay
// valid (a whole capture frame committed after its own slices, whose data
// is the same).
int ringbuffer_commit_at_mode(StreamQueue* queue, uint32_t offset, uint32_t length, uint32_t timestamp,
                              uint32_t flags, bool retire_overlaps);

// Retires every entry over [offset, offset + length) before the producer
// writes there outside a commit (capture primes its driver buffers black).
void ringbuffer_retire_range(StreamQueue* queue, uint32_t offset, uint32_t length);

// Start and stop.
void stream_set_state(StreamControl* control, int state);
int stream_set_state_by_id(int id, int state);
int stream_get_state_by_id(int id);
int stream_wait_for_start(StreamControl* control);
int stream_stop_requested(StreamControl* control);
int stream_restart(int id);
void stream_stop_all();

// Reader counting: the first reader starts the stream, the last stops it, in
// one step under the control's mutex. attach returns the queue or null.
StreamQueue* stream_queue_attach(int id);
void stream_queue_release(StreamQueue* queue);

// Wakes every reader waiting on any registered queue (used at quit).
void stream_wake_all();
// Wakes the readers waiting on one queue (after a commit or a stop).
void stream_queue_wake(StreamQueue* queue);

// Scoped pthread mutex lock.
class StreamLock {
 public:
  explicit StreamLock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~StreamLock() { pthread_mutex_unlock(m_); }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;

 private:
  pthread_mutex_t* m_;
};
