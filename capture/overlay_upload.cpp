// Overlay uploads: run-length images straight into a slot, text settings,
// the clock, slot control requests, and BMP or PNG images decoded in order on
// the decoder thread (directly into the channel's DMA image, or into an RLEA
// image for the slot).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/burnin.h"
#include "capture/burnin_internal.h"
#include "capture/image_decode.h"
#include "capture/overlay_decode.h"
#include "core/log.h"
#include "core/worker.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace {

constexpr uint32_t kMagicRle = 0x20454C52;   // "RLE "
constexpr uint32_t kMagicRlea = 0x41454C52;  // "RLEA"
constexpr uint32_t kMagicText = 0x54584554;  // "TEXT"
constexpr uint32_t kMagicTime = 0x454D4954;  // "TIME"
constexpr uint32_t kRleHeader = 10;
constexpr uint32_t kTextHeader = 6;
constexpr uint32_t kTimeBlob = 16;

int request_channel(const OverlayRequest& r) { return int((r.target >> 4) & 3); }
int request_slot(const OverlayRequest& r) { return int(r.target & 15); }

void drop(OverlayRequest* r) {
  std::free(r->data);
  r->data = nullptr;
}

// Lengths 0 to 4: hide, show the retained data again, or move.
void control_request(OverlayRequest* r) {
  BurninState& st = burnin_state();
  const int ch = request_channel(*r), idx = request_slot(*r);
  {
    std::lock_guard<std::mutex> lock(st.lock);
    OsdSlot& s = st.channels[ch].slots[idx];
    if (r->length == 0) {
      s.state = kOsdSlotEmpty;
      st.cancel[ch][idx] = true;
    } else if (r->length == 3) {
      s.x = r->x;
      s.y = r->y;
      s.alpha = r->alpha;
    } else if (s.data && s.kind == int32_t(r->length)) {
      s.state = int32_t(r->length);
    } else {
      log_printf("overlay %d/%d: no retained data of kind %u to show\n", ch, idx, r->length);
    }
  }
  drop(r);
}

// "RLE " and "RLEA": the run-length data moves to the start of the buffer and into the slot.
void run_length_request(OverlayRequest* r, int32_t kind) {
  if (r->length < kRleHeader) {
    drop(r);
    return;
  }
  const int32_t width = le16_get({r->data + 4, 2}), height = le16_get({r->data + 6, 2});
  std::memmove(r->data, r->data + kRleHeader, r->length - kRleHeader);
  BurninState& st = burnin_state();
  std::lock_guard<std::mutex> lock(st.lock);
  OsdSlot& s = st.channels[request_channel(*r)].slots[request_slot(*r)];
  osd_free_slot_locked(s);
  s.data = r->data;
  s.length = r->length - kRleHeader;
  s.x = r->x;
  s.y = r->y;
  s.width = width;
  s.height = height;
  s.alpha = r->alpha;
  s.state = s.kind = kind;
  r->data = nullptr;
}

// Whether the message (up to its first NUL) holds a control character.
bool has_control_characters(const uint8_t* text, uint32_t n) {
  for (uint32_t i = 0; i < n && text[i]; ++i)
    if (text[i] < 0x20 || text[i] == 0x7F)
      return true;
  return false;
}

// "TEXT": the channel's text settings from the attribute word and the message.
// The message lands in the settings (and config.txt, one line a setting):
// one with a control character is refused (line breaks are "^n").
void text_request(OverlayRequest* r) {
  if (r->length < kTextHeader) {
    drop(r);
    return;
  }
  BurninState& st = burnin_state();
  const int ch = request_channel(*r);
  if (has_control_characters(r->data + kTextHeader, std::min<uint32_t>(r->length - kTextHeader, sizeof OsdTextSettings::message - 1))) {
    log_printf("overlay %d/%d: a text with a control character refused\n", ch, request_slot(*r));
    drop(r);
    return;
  }
  const uint16_t attr = le16_get({r->data + 4, 2});
  std::lock_guard<std::mutex> lock(st.lock);
  OsdTextSettings* target = st.channels[ch].settings;
  if (target) {
    OsdTextSettings v = osd_settings_load(target);
    v.x = r->x;
    v.y = r->y;
    v.enabled = uint8_t(attr & 3);
    v.transparent = uint8_t((attr >> 2) & 3);
    v.date_format = uint8_t((attr >> 4) & 63);
    v.time_format = uint8_t((attr >> 10) & 7);
    const uint32_t n = std::min<uint32_t>(r->length - kTextHeader, sizeof v.message - 1);
    std::memset(v.message, 0, sizeof v.message);
    std::memcpy(v.message, r->data + kTextHeader, n);
    osd_settings_store(target, v);
    osd_apply_locked(ch, target);
  }
  drop(r);
}

// "TIME": exactly 16 bytes set the wall clock, as settimeofday does on the board.
void time_request(OverlayRequest* r) {
  if (r->length == kTimeBlob) {
    const int32_t seconds = int32_t(le32_get({r->data + 4, 4}));
    const uint32_t micros = le32_get({r->data + 12, 4});
    if (clock_wall_set_us(seconds, micros) != 0) {
      const int err = errno;
      std::printf("tv: %llx s %lx us\n", static_cast<unsigned long long>(int64_t(seconds)),
                  static_cast<unsigned long>(micros));
      std::fflush(stdout);
      errno = err;
      std::perror("settimeofday");
    }
  }
  drop(r);
}

// Anything else: a BMP or PNG image for the decoder thread.
void image_request(OverlayRequest* r) {
  auto* copy = static_cast<OverlayRequest*>(std::malloc(sizeof(OverlayRequest)));
  if (!copy) {
    drop(r);
    return;
  }
  *copy = *r;
  r->data = nullptr;
  BurninState& st = burnin_state();
  {
    std::lock_guard<std::mutex> lock(st.lock);
    st.cancel[request_channel(*copy)][request_slot(*copy)] = false;
  }
  Worker* decoder = st.decoder.load();
  if (!decoder || Worker_add_task(decoder, osdDecodeTask, copy) != 0) {
    log_printf("overlay %d/%d: decoder queue refused the upload (%u bytes)\n", request_channel(*copy),
               request_slot(*copy), copy->length);
    std::free(copy->data);
    std::free(copy);
  }
}

void discard_decode(void* arg) {
  auto* r = static_cast<OverlayRequest*>(arg);
  std::free(r->data);
  std::free(r);
}

}  // namespace

void osdLoadSlot(OverlayRequest* request) {
  if (!request)
    return;
  OverlayRequest* r = request;
  if (request_channel(*r) > 1 || (r->length > 4 && !r->data)) {
    drop(r);
    return;
  }
  if (r->length <= 4) {
    control_request(r);
    return;
  }
  switch (le32_get({r->data, 4})) {
    case kMagicRle:
      run_length_request(r, kOsdSlotRle);
      break;
    case kMagicRlea:
      run_length_request(r, kOsdSlotRlea);
      break;
    case kMagicText:
      text_request(r);
      break;
    case kMagicTime:
      time_request(r);
      break;
    default:
      image_request(r);
      break;
  }
}

void osdDone() {
  BurninState& st = burnin_state();
  Worker_delete_discarding(st.decoder.exchange(nullptr), discard_decode);
}
