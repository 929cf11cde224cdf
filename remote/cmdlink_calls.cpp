// The command link's wrappers: one per opcode, each a request built on the
// caller's stack, one exchange, and the reply's values into the caller's
// variables only when the exchange and every value succeeded.
#include <cstring>

#include "remote/cmdlink.h"

namespace {

// One request and its reply.
struct Exchange {
  CmdPacket request;
  CmdPacket reply;
  explicit Exchange(uint8_t opcode) { pkt_init_request(&request, opcode); }
  uint8_t run(CmdLink* link) { return cmdlink_transfer(link, &request, &reply); }
  // After the values are parsed: 0, or 165 when one was missing.
  uint8_t parsed() const { return reply.error; }
};

uint8_t simple(CmdLink* link, uint8_t opcode) {
  Exchange x(opcode);
  return x.run(link);
}

uint8_t with_bytes(CmdLink* link, uint8_t opcode, uint8_t a, uint8_t b) {
  Exchange x(opcode);
  pkt_put_u8(&x.request, a);
  pkt_put_u8(&x.request, b);
  return x.run(link);
}

// Reads a string value; copies it out when the caller gave a buffer.
// 0, 165 (missing) or 166 (too small for the buffer).
uint8_t take_name(Exchange& x, char* name, size_t capacity) {
  char got[kCmdPacketSize];
  pkt_copy_str(&x.reply, got, sizeof got);
  if (x.reply.error != 0)
    return x.reply.error;
  if (!name || capacity == 0)
    return CMD_OK;
  const size_t need = std::strlen(got) + 1;
  if (need > capacity)
    return CMD_STRING_TOO_SMALL;
  std::memcpy(name, got, need);
  return CMD_OK;
}

template <typename T>
void store(T* out, T v) {
  if (out)
    *out = v;
}

uint8_t one_u8(CmdLink* link, Exchange& x, uint8_t* out) {
  uint8_t st = x.run(link);
  if (st != CMD_OK)
    return st;
  const uint8_t v = pkt_get_u8(&x.reply);
  if (x.parsed() == CMD_OK)
    store(out, v);
  return x.parsed();
}

uint8_t one_u32(CmdLink* link, Exchange& x, uint32_t* out) {
  uint8_t st = x.run(link);
  if (st != CMD_OK)
    return st;
  const uint32_t v = pkt_get_u32(&x.reply);
  if (x.parsed() == CMD_OK)
    store(out, v);
  return x.parsed();
}

uint8_t one_name(CmdLink* link, Exchange& x, char* name, size_t capacity) {
  uint8_t st = x.run(link);
  return st != CMD_OK ? st : take_name(x, name, capacity);
}

}  // namespace

uint8_t cmdlink_get_version(CmdLink* link, uint32_t* version) {
  Exchange x(1);
  return one_u32(link, x, version);
}

uint8_t cmdlink_get_identity(CmdLink* link, uint32_t* flags, char* text, size_t capacity) {
  Exchange x(2);
  uint8_t st = x.run(link);
  if (st != CMD_OK)
    return st;
  const uint32_t v = pkt_get_u32(&x.reply);
  char got[kCmdLinkIdentitySize];
  pkt_copy_str(&x.reply, got, sizeof got);
  if (x.parsed() != CMD_OK)
    return x.parsed();
  const size_t need = std::strlen(got) + 1;
  if (text && capacity > 0 && need > capacity)
    return CMD_STRING_TOO_SMALL;
  store(flags, v);
  if (text && capacity > 0)
    std::memcpy(text, got, need);
  return CMD_OK;
}

uint8_t cmdlink_get_status(CmdLink* link, uint32_t* status) {
  Exchange x(3);
  return one_u32(link, x, status);
}

uint8_t cmdlink_subscribe(CmdLink* link, uint32_t mask) {
  if (!link)
    return CMD_OPEN_FAILED;
  Exchange x(4);
  pkt_put_u8(&x.request, link->instance);
  pkt_put_u32(&x.request, mask);
  pkt_put_u16(&x.request, link->notify.port);  // a plain number on the wire
  return x.run(link);
}

uint8_t cmdlink_set_display_mode(CmdLink* link, uint8_t mode) {
  Exchange x(5);
  pkt_put_u8(&x.request, mode);
  return x.run(link);
}

uint8_t cmdlink_get_display_mode(CmdLink* link, uint8_t* mode) {
  Exchange x(9);
  return one_u8(link, x, mode);
}

uint8_t cmdlink_set_time(CmdLink* link, uint32_t seconds) {
  Exchange x(10);
  pkt_put_u32(&x.request, seconds);
  return x.run(link);
}

uint8_t cmdlink_get_time(CmdLink* link, uint32_t* seconds) {
  Exchange x(11);
  return one_u32(link, x, seconds);
}

uint8_t cmdlink_start_recording(CmdLink* link, uint8_t storage, uint8_t format, uint16_t kbps, char* name,
                                size_t capacity) {
  Exchange x(20);
  pkt_put_u8(&x.request, storage);
  pkt_put_u8(&x.request, format);
  pkt_put_u16(&x.request, kbps);
  return one_name(link, x, name, capacity);
}

uint8_t cmdlink_stop_recording(CmdLink* link) { return simple(link, 21); }
uint8_t cmdlink_pause_recording(CmdLink* link) { return simple(link, 22); }
uint8_t cmdlink_resume_recording(CmdLink* link) { return simple(link, 23); }

uint8_t cmdlink_set_play_speed(CmdLink* link, int16_t step) {
  Exchange x(31);
  pkt_put_u16(&x.request, static_cast<uint16_t>(step));
  return x.run(link);
}

uint8_t cmdlink_play_file(CmdLink* link, uint8_t storage, const char* name) {
  Exchange x(32);
  pkt_put_u8(&x.request, storage);
  pkt_put_str(&x.request, name ? name : "");
  return x.run(link);
}

uint8_t cmdlink_stop_playback(CmdLink* link) { return simple(link, 33); }
uint8_t cmdlink_pause_playback(CmdLink* link) { return simple(link, 34); }
uint8_t cmdlink_resume_playback(CmdLink* link) { return simple(link, 35); }

uint8_t cmdlink_seek(CmdLink* link, uint8_t direction) {
  Exchange x(36);
  pkt_put_u8(&x.request, direction);
  return x.run(link);
}

uint8_t cmdlink_get_seek_state(CmdLink* link, uint8_t* state) {
  Exchange x(39);
  return one_u8(link, x, state);
}

uint8_t cmdlink_take_snapshot(CmdLink* link, uint8_t storage, uint8_t quality, char* name, size_t capacity) {
  Exchange x(41);
  pkt_put_u8(&x.request, storage);
  pkt_put_u8(&x.request, quality);
  return one_name(link, x, name, capacity);
}

uint8_t cmdlink_get_file_count(CmdLink* link, uint8_t storage, uint32_t* count) {
  Exchange x(50);
  pkt_put_u8(&x.request, storage);
  return one_u32(link, x, count);
}

uint8_t cmdlink_get_file_name(CmdLink* link, uint8_t storage, uint32_t index, char* name, size_t capacity) {
  Exchange x(52);
  pkt_put_u8(&x.request, storage);
  pkt_put_u32(&x.request, index);
  return one_name(link, x, name, capacity);
}

uint8_t cmdlink_delete_file(CmdLink* link, uint8_t storage, const char* name) {
  Exchange x(53);
  pkt_put_u8(&x.request, storage);
  pkt_put_str(&x.request, name ? name : "");
  return x.run(link);
}

uint8_t cmdlink_rename_file(CmdLink* link, uint8_t storage, const char* old_name, const char* new_name) {
  Exchange x(54);
  pkt_put_u8(&x.request, storage);
  pkt_put_str(&x.request, old_name ? old_name : "");
  pkt_put_str(&x.request, new_name ? new_name : "");
  return x.run(link);
}

uint8_t cmdlink_set_osd_text(CmdLink* link, uint8_t slot, const char* text) {
  Exchange x(60);
  pkt_put_u8(&x.request, slot);
  pkt_put_str(&x.request, text ? text : "");
  return x.run(link);
}

uint8_t cmdlink_set_osd_position(CmdLink* link, uint8_t slot, uint16_t y, uint16_t x_pos) {
  Exchange x(61);
  pkt_put_u8(&x.request, slot);
  pkt_put_u16(&x.request, y);
  pkt_put_u16(&x.request, x_pos);
  return x.run(link);
}

uint8_t cmdlink_set_osd_enable(CmdLink* link, uint8_t slot, uint8_t font) { return with_bytes(link, 62, slot, font); }

uint8_t cmdlink_set_osd_background(CmdLink* link, uint8_t slot, uint8_t style) {
  return with_bytes(link, 63, slot, style);
}

uint8_t cmdlink_set_osd_date_time_format(CmdLink* link, uint8_t date_format, uint8_t time_format) {
  if (!link)
    return CMD_OPEN_FAILED;
  if (date_format > 13)
    return CMD_OUT_OF_RANGE;
  return with_bytes(link, 64, date_format, time_format);
}

uint8_t cmdlink_get_osd_date_time_format(CmdLink* link, uint8_t* date_format, uint8_t* time_format) {
  Exchange x(65);
  uint8_t st = x.run(link);
  if (st != CMD_OK)
    return st;
  const uint8_t d = pkt_get_u8(&x.reply);
  const uint8_t t = pkt_get_u8(&x.reply);
  if (x.parsed() != CMD_OK)
    return x.parsed();
  store(date_format, d);
  store(time_format, t);
  return CMD_OK;
}

uint8_t cmdlink_get_osd_entry(CmdLink* link, uint8_t slot, uint8_t* font, uint8_t* style, uint16_t* y,
                              uint16_t* x_pos) {
  Exchange x(69);
  pkt_put_u8(&x.request, slot);
  uint8_t st = x.run(link);
  if (st != CMD_OK)
    return st;
  const uint8_t f = pkt_get_u8(&x.reply);
  const uint8_t s = pkt_get_u8(&x.reply);
  const uint16_t yy = pkt_get_u16(&x.reply);
  const uint16_t xx = pkt_get_u16(&x.reply);
  if (x.parsed() != CMD_OK)
    return x.parsed();
  store(font, f);
  store(style, s);
  store(y, yy);
  store(x_pos, xx);
  return CMD_OK;
}

uint8_t cmdlink_upload_begin(CmdLink* link, uint8_t slot, uint16_t size) {
  Exchange x(70);
  pkt_put_u8(&x.request, slot);
  pkt_put_u16(&x.request, size);
  return x.run(link);
}

uint8_t cmdlink_upload_data(CmdLink* link, uint8_t slot, uint16_t offset, const uint8_t* data, size_t n) {
  Exchange x(71);
  pkt_put_u8(&x.request, slot);
  pkt_put_u16(&x.request, offset);
  pkt_put_bytes(&x.request, data, n);
  return x.run(link);
}

uint8_t cmdlink_upload_apply(CmdLink* link, uint8_t slot, uint8_t flag) { return with_bytes(link, 72, slot, flag); }

uint8_t cmdlink_set_picture_control(CmdLink* link, uint8_t control, uint8_t value) {
  return with_bytes(link, 80, control, value);
}

uint8_t cmdlink_get_picture_control(CmdLink* link, uint8_t control, uint8_t* value) {
  Exchange x(81);
  pkt_put_u8(&x.request, control);
  return one_u8(link, x, value);
}

uint8_t cmdlink_set_capture_standard(CmdLink* link, uint8_t standard, uint8_t interpolate, uint8_t rate_code) {
  Exchange x(100);
  pkt_put_u8(&x.request, standard);
  pkt_put_u8(&x.request, interpolate);
  pkt_put_u8(&x.request, rate_code);
  return x.run(link);
}

uint8_t cmdlink_get_capture_standard(CmdLink* link, uint8_t* standard, uint8_t* interpolate, uint8_t* rate_code) {
  Exchange x(101);
  uint8_t st = x.run(link);
  if (st != CMD_OK)
    return st;
  const uint8_t s = pkt_get_u8(&x.reply);
  const uint8_t i = pkt_get_u8(&x.reply);
  const uint8_t r = pkt_get_u8(&x.reply);
  if (x.parsed() != CMD_OK)
    return x.parsed();
  store(standard, s);
  store(interpolate, i);
  store(rate_code, r);
  return CMD_OK;
}

uint8_t cmdlink_set_audio_input(CmdLink* link, uint8_t input) {
  Exchange x(110);
  pkt_put_u8(&x.request, input);
  return x.run(link);
}

uint8_t cmdlink_set_audio_volume(CmdLink* link, uint8_t channels, uint8_t volume) {
  return with_bytes(link, 111, channels, volume);
}

uint8_t cmdlink_set_audio_mute(CmdLink* link, uint8_t bits, uint8_t on) { return with_bytes(link, 112, bits, on); }

uint8_t cmdlink_set_audio_agc(CmdLink* link, uint8_t channels, uint8_t on) {
  return with_bytes(link, 113, channels, on);
}

uint8_t cmdlink_get_audio_settings(CmdLink* link, uint8_t settings[7]) {
  Exchange x(119);
  uint8_t st = x.run(link);
  if (st != CMD_OK)
    return st;
  uint8_t got[7];
  pkt_get_bytes(&x.reply, got, sizeof got);
  if (x.parsed() != CMD_OK)
    return x.parsed();
  if (settings)
    std::memcpy(settings, got, sizeof got);
  return CMD_OK;
}

uint8_t cmdlink_set_encoder_counts(CmdLink* link, uint8_t unit, uint32_t counts) {
  Exchange x(120);
  pkt_put_u8(&x.request, unit);
  pkt_put_u32(&x.request, counts);
  return x.run(link);
}

uint8_t cmdlink_get_encoder_counts(CmdLink* link, uint8_t unit, uint32_t* counts) {
  Exchange x(121);
  pkt_put_u8(&x.request, unit);
  return one_u32(link, x, counts);
}

uint8_t cmdlink_set_encoder_scalar(CmdLink* link, uint8_t unit, uint64_t scalar) {
  Exchange x(122);
  pkt_put_u8(&x.request, unit);
  pkt_put_u64(&x.request, scalar);
  return x.run(link);
}

uint8_t cmdlink_use_offboard_encoder(CmdLink* link, uint8_t unit, uint8_t on) {
  return with_bytes(link, 123, unit, on);
}

uint8_t cmdlink_get_encoder(CmdLink* link, uint8_t unit, uint64_t* scalar, uint8_t* offboard) {
  Exchange x(129);
  pkt_put_u8(&x.request, unit);
  uint8_t st = x.run(link);
  if (st != CMD_OK)
    return st;
  const uint64_t s = pkt_get_u64(&x.reply);
  const uint8_t o = pkt_get_u8(&x.reply);
  if (x.parsed() != CMD_OK)
    return x.parsed();
  store(scalar, s);
  store(offboard, o);
  return CMD_OK;
}
