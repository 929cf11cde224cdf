// The key slot and the key wait of the overlay thread.
#include "ui/ui_keys.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/log.h"
#include "core/message_ids.h"
#include "core/param_store.h"
#include "core/quit.h"
#include "core/stream_reader.h"
#include "platform/clock.h"
#include "ui/menu.h"
#include "ui/osd_planes.h"
#include "ui/test_access.h"
#include "ui/ui_core.h"
#include "ui/ui_state.h"

namespace {

// The status field holds one of three things: a storage event code (0 or more), kStatusNone when
// nothing is pending, or kStatusCustom for the text in custom. A later post replaces an earlier
// one that has not been shown.
constexpr int kStatusNone = -1;
constexpr int kStatusCustom = -2;
constexpr int kStatusY = 20;
// The poster history keeps the last 64 codes, zero wake-ups included, and drops the oldest from
// the front.
constexpr size_t kHistoryMax = 64;

// One mutex guards every field. Posters write key, status and custom; shown, shown_x and expiry_ms
// change only inside dvr_wait_key's locked loop.
struct KeySlot {
  std::mutex lock;
  std::condition_variable cond;
  uint32_t key = 0;
  int status = kStatusNone;
  char custom[80] = {};  // the posted custom text (a copy)
  // The status message shown now (the slot owns it: its erase needs its length).
  char shown[80] = {};
  int shown_x = 0;
  int64_t expiry_ms = 0;  // monotonic; 0 none
  // What posters have sent (tests of the callers).
  uint32_t last_key = 0;
  int key_count = 0;
  std::deque<uint32_t> history;
};

KeySlot& slot() {
  static KeySlot* s = new KeySlot;  // never destroyed: posters may run at exit
  return *s;
}

// Erases the box only when text is shown, then empties the text, so a second erase draws nothing.
void erase_status_message(KeySlot& s) {
  if (s.shown[0])
    erase_text_box(s.shown_x, kStatusY, s.shown);
  s.shown[0] = '\0';
}

// Shows a pending status message (slot lock held).
void show_pending_status(KeySlot& s, int64_t now) {
  if (s.status == kStatusNone)
    return;
  const ParamBlock* p = get_params();
  int id = s.status;
  if (id >= 0)
    id = ui_status_message_id(id, ui_state().recording.load(), p && p->dvr_disable_ext_ports,
                              &ui_state().deferred_storage_message);
  // The code is consumed here even when it maps to no message, so it is not looked at again.
  s.status = kStatusNone;
  if (id == kStatusNone)
    return;
  erase_status_message(s);
  std::snprintf(s.shown, sizeof s.shown, "%s", id == kStatusCustom ? s.custom : message_text(id));
  // An empty message leaves the old box erased and sets no expiry.
  if (!s.shown[0]) {
    overlay_flip();
    s.expiry_ms = 0;
    return;
  }
  // The box is right-aligned 50 pixels from the edge. With a 640-wide OSD and a text length of 10
  // at 8 pixels each, x = 640 - 80 - 50 = 510.
  s.shown_x = ui_osd_width() - osd_text_length(s.shown) * osd_char_w() - 50;
  draw_text_box(s.shown_x, kStatusY, s.shown);
  overlay_flip();
  s.expiry_ms = now + (ui_state().recording.load() ? 1000 : 2000);
}

// Milliseconds to the next whole second of the recording's duration.
int64_t ms_to_next_recording_second() {
  // The arithmetic treats the duration as 90 kHz ticks. Ticks left to the next multiple of 90000
  // become microseconds by times 100 / 9, then are rounded up to milliseconds. A duration of 45000
  // gives 500 ms, and an exact second gives 1000 ms.
  const uint32_t duration = stream_state_duration(nullptr);
  const int64_t us = int64_t(90000 - duration % 90000) * 100 / 9;
  return (us + 999) / 1000;
}

}  // namespace

namespace {

// Stores a key in the slot (its lock held). 0 only wakes the waiter: a key
// not read yet is a user's action and stays.
void slot_store(KeySlot& s, uint32_t key) {
  if (key != 0)
    s.key = key;
  s.last_key = key;
  s.key_count++;
  s.history.push_back(key);
  if (s.history.size() > kHistoryMax)
    s.history.pop_front();
}

}  // namespace

// A pending key makes this return false without touching the history or the count.
bool dvr_post_key_if_idle(uint32_t key) {
  KeySlot& s = slot();
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.key != 0)
      return false;
    slot_store(s, key);
  }
  s.cond.notify_all();
  log_printf("key code 0x%x posted\n", key);
  return true;
}

void dvr_post_key(uint32_t key) {
  KeySlot& s = slot();
  {
    std::lock_guard<std::mutex> g(s.lock);
    slot_store(s, key);
  }
  s.cond.notify_all();
  if (key != 0)
    log_printf("key code 0x%x posted\n", key);
}

// Only the exact pending code is withdrawn. 0 never matches, so a wake-up cannot clear a key.
bool dvr_withdraw_key(uint32_t key) {
  KeySlot& s = slot();
  std::lock_guard<std::mutex> g(s.lock);
  if (key == 0 || s.key != key)
    return false;
  s.key = 0;
  return true;
}

// A null text posts an empty message, which erases the shown one without drawing a new box.
void custom_event(const char* text) {
  log_printf("custom event: %s\n", text ? text : "");
  KeySlot& s = slot();
  {
    std::lock_guard<std::mutex> g(s.lock);
    std::snprintf(s.custom, sizeof s.custom, "%s", text ? text : "");
    s.status = kStatusCustom;
  }
  s.cond.notify_all();
}

void ui_post_status_code(int code) {
  KeySlot& s = slot();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.status = code;
  }
  s.cond.notify_all();
}

// Code 0 without disabled ports returns the deferred message, then sets it to
// kMsgInternalInserted. Starting from -1, the first such event shows nothing unless a code 4 or 5
// error set it first.
int ui_status_message_id(int code, bool recording, bool ext_ports_disabled, int* deferred) {
  int id = kStatusNone;
  switch (code) {
    case 0:
      if (ext_ports_disabled)
        return kMsgUsbInserted;
      id = *deferred;
      *deferred = kMsgInternalInserted;
      return id;
    case 1:
      return kMsgExternalInserted;
    case 2:
      return (!recording && ext_ports_disabled) ? kMsgUsbRemoved : kMsgInternalRemoved;
    case 3:
      return kMsgExternalRemoved;
    case 4:
    case 5:
      id = ext_ports_disabled ? kMsgUsbStorageError : code == 4 ? kMsgInternalStorageError : kMsgExternalStorageError;
      if (id != kMsgExternalStorageError)
        *deferred = kMsgInternalInserted;
      return id;
    case 6:
    case 7:
      return kMsgUsbStall;
    default:
      return kStatusNone;
  }
}

// Each pass wakes at the earliest of the deadline, the message expiry and, while recording
// unpaused, the next whole recording second. It sleeps only when no key or status is pending. A
// seconds value of 0 still makes one pass.
uint32_t dvr_wait_key(int seconds) {
  if (quit_code_get() != kQuitRunning)
    return 0;
  KeySlot& s = slot();
  std::unique_lock<std::mutex> lk(s.lock);
  const int64_t deadline = clock_mono_ms() + int64_t(seconds) * 1000;
  uint32_t key = 0;
  for (;;) {
    int64_t now = clock_mono_ms();
    int64_t wake = deadline;
    if (s.expiry_ms && s.expiry_ms < wake)
      wake = s.expiry_ms;
    bool redraw = false;
    if (ui_state().recording.load() && !ui_state().paused.load()) {
      const int64_t next = now + ms_to_next_recording_second();
      if (next < wake) {
        wake = next;
        redraw = true;
      }
    }
    if (!s.key && s.status == kStatusNone && wake > now)
      s.cond.wait_for(lk, std::chrono::milliseconds(wake - now));
    // The key is taken and the slot emptied under the same lock, so a key posted later waits for
    // the next call.
    key = s.key;
    s.key = 0;
    now = clock_mono_ms();
    show_pending_status(s, now);
    // The recording time is redrawn only on passes whose wake target was the next second.
    if (redraw) {
      recording_time_refresh();
      overlay_flip();  // the new time is drawn in the back buffer
    }
    if (s.expiry_ms && clock_mono_ms() >= s.expiry_ms) {
      erase_status_message(s);
      s.expiry_ms = 0;
      overlay_flip();
    }
    // A status or a redraw alone does not end the wait; only a key, the deadline or a quit code
    // does.
    if (key || clock_mono_ms() >= deadline || quit_code_get() != kQuitRunning)
      break;
  }
  return key;
}

// OR-ing keeps a key already pending and merges both codes' bits.
void ui_pending_key_or(uint32_t key) {
  KeySlot& s = slot();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.key |= key;
  }
  s.cond.notify_all();
}

void ui_pending_key_clear() {
  std::lock_guard<std::mutex> g(slot().lock);
  slot().key = 0;
}

uint32_t ui_pending_key() {
  std::lock_guard<std::mutex> g(slot().lock);
  return slot().key;
}

void ui_status_message(char* out, int size, int64_t* expiry_ms) {
  std::lock_guard<std::mutex> g(slot().lock);
  std::snprintf(out, size_t(size), "%s", slot().shown);
  *expiry_ms = slot().expiry_ms;
}

// These poster records serve tests; the last code and the count include zero wake-ups.
uint32_t dvr_post_key_last() {
  std::lock_guard<std::mutex> g(slot().lock);
  return slot().last_key;
}

int dvr_post_key_count() {
  std::lock_guard<std::mutex> g(slot().lock);
  return slot().key_count;
}

std::vector<uint32_t> dvr_post_key_history() {
  std::lock_guard<std::mutex> g(slot().lock);
  return {slot().history.begin(), slot().history.end()};
}

void dvr_post_key_history_clear() {
  std::lock_guard<std::mutex> g(slot().lock);
  slot().history.clear();
}
