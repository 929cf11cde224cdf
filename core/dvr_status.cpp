/*
 * Keeps the recorder's status word and its observer in one process-wide state. set_dvr_status
 * takes the word's mutex and hands off to dvr_status_notify, which merges the masked bits, stores
 * the word and calls the observer only when some bit actually changed, still under the mutex. A
 * caller that already holds dvr_status_mutex() uses the _locked functions and dvr_status_notify
 * directly, so it can read and change the word in one locked step.
 */
#include "core/dvr_status.h"

#include <atomic>

#include "core/thread_access.h"

namespace {

// The word and its observer. The mutex is an object of its own, usable
// before any thread starts and after the last one has ended.
struct DvrStatusState {
  std::mutex word_lock;
  uint32_t word = 0;  // under word_lock
  // Atomic so that the observer can be installed or removed without taking word_lock.
  std::atomic<DvrStatusObserver> observer{nullptr};
};

DvrStatusState g_status;

// A nonzero flag sets the bit and zero clears it; only that bit is in the mask, so no other bit
// changes.
void set_bit(uint32_t bit, int flag, const char* name) { set_dvr_status(flag ? bit : 0, bit, name); }

}  // namespace

std::mutex& dvr_status_mutex() { return g_status.word_lock; }

uint32_t dvr_status_locked() { return g_status.word; }

void dvr_status_clear_locked() { g_status.word = 0; }

void dvr_status_set_observer(DvrStatusObserver observer) { g_status.observer.store(observer); }

void dvr_status_notify(uint32_t value, uint32_t mask, const char* text) {
  // The caller must hold word_lock, because the word is read and written here without locking.
  const uint32_t old = g_status.word;
  // Bits outside the mask keep their old value: old 0x010, value 0x041 and mask 0x041 give now
  // 0x051 and changed 0x041.
  const uint32_t now = (value & mask) | (old & ~mask);
  const uint32_t changed = now ^ old;
  g_status.word = now;
  if (changed == 0)
    return;
  if (DvrStatusObserver observer = g_status.observer.load())
    observer(now, changed, text);
}

void set_dvr_status(uint32_t value, uint32_t mask, const char* text) {
  // An empty mask cannot change any bit, so it returns without taking the lock.
  if (mask == 0)
    return;
  std::lock_guard<std::mutex> g(g_status.word_lock);
  dvr_status_notify(value, mask, text);
}

uint32_t get_dvr_status() {
  std::lock_guard<std::mutex> g(g_status.word_lock);
  return g_status.word;
}

void set_mem_attached(int flag) { set_bit(kDvrStorage, flag, "set_mem_attached"); }
void set_video_status(int flag) { set_bit(kDvrVideoLocked, flag, "set_video_status"); }
void set_wifi_status(int flag) { set_bit(kDvrWireless, flag, "set_wifi_status"); }

void set_recording_state(int recording, int paused) {
  // Channel 0's pause flag is set before the status word changes and outside the word's lock.
  setVideoPause(0, paused ? 1 : 0);
  set_dvr_status((recording ? kDvrRecording : 0) | (paused ? kDvrRecordingPaused : 0),
                 kDvrRecording | kDvrRecordingPaused, "set_recording_state");
}
