// The command link's wrappers: one per opcode, each a request built on the
// caller's stack, one exchange, and the reply's values into the caller's
// variables only when the exchange and every value succeeded. A request is
// named as the processor's table names it: its opcode, and the layout of its
// arguments, come from that row when the call is compiled.
#include <cstring>
#include <span>
#include <type_traits>

#include "remote/cmd_table.h"
#include "remote/cmdlink.h"

namespace {

// A request's name in the processor's table, as a template argument.
template <size_t N>
struct OpName {
  // Holds the literal with its terminator, so N counts it: "CMD_GET_VERSION" has 15 characters and
  // gives N = 16.
  char text[N];
  // A consteval constructor on a structural type is what lets a string literal stand as a template
  // argument, as in request<"CMD_GET_STATUS">.
  consteval OpName(const char (&s)[N]) {
    for (size_t i = 0; i < N; i++)
      text[i] = s[i];
  }
  // Leaves out the terminator, so the view is N - 1 characters long.
  consteval std::string_view view() const { return {text, N - 1}; }
};

// A constexpr reference, so cmd_table::row runs while compiling and every call site reads its
// row's opcode, argument kinds and ranges as constants.
template <OpName Name>
constexpr const cmd_table::CmdRow& kRow = cmd_table::row(Name.view());

// The table's argument kind of each value a request carries.
template <typename T>
consteval cmd_table::ArgKind arg_kind() {
  // Only exact types match: an int16_t or a plain char* stops the build at the static_assert,
  // which is why cmdlink_set_play_speed casts its step to uint16_t first.
  if constexpr (std::is_same_v<T, uint8_t>)
    return cmd_table::kU8;
  else if constexpr (std::is_same_v<T, uint16_t>)
    return cmd_table::kU16;
  else if constexpr (std::is_same_v<T, uint32_t>)
    return cmd_table::kU32;
  else if constexpr (std::is_same_v<T, uint64_t>)
    return cmd_table::kU64;
  else if constexpr (std::is_same_v<T, const char*>)
    return cmd_table::kStr;
  else if constexpr (std::is_same_v<T, std::span<const uint8_t>>)
    return cmd_table::kRest;
  else
    static_assert(sizeof(T) == 0, "no argument kind of the command table takes this type");
}

// Whether the values a call puts are the row's arguments, in their order.
template <OpName Name, typename... A>
consteval bool fits_row() {
  // Slots after the call's last value are zero-initialized, so a call with fewer values fits only
  // when the row's later entries are that zero kind; more than kCmdMaxArgs values does not
  // compile.
  const cmd_table::ArgKind kinds[kCmdMaxArgs] = {arg_kind<A>()...};
  // Every slot is compared, so the count and the order of the values must both match the row.
  for (int i = 0; i < kCmdMaxArgs; i++)
    if (kinds[i] != kRow<Name>.args[i])
      return false;
  return true;
}

// Overload resolution on each value's exact type picks the pkt_put_* call that appends it to the
// request.
void put(CmdPacket* p, uint8_t v) { pkt_put_u8(p, v); }
void put(CmdPacket* p, uint16_t v) { pkt_put_u16(p, v); }
void put(CmdPacket* p, uint32_t v) { pkt_put_u32(p, v); }
void put(CmdPacket* p, uint64_t v) { pkt_put_u64(p, v); }
// A null text is sent as an empty string.
void put(CmdPacket* p, const char* text) { pkt_put_str(p, text ? text : ""); }
// The span goes out as its bytes and their count; an empty span puts zero bytes.
void put(CmdPacket* p, std::span<const uint8_t> bytes) { pkt_put_bytes(p, bytes.data(), bytes.size()); }

// One request and its reply.
struct Exchange {
  // The request and its reply both live inside the Exchange, on the stack of the wrapper that made
  // it.
  CmdPacket request;
  CmdPacket reply;
  template <typename... A>
  explicit Exchange(uint8_t opcode, A... args) {
    pkt_init_request(&request, opcode);
    (put(&request, args), ...);
  }
  // Copying is deleted; request() still returns an Exchange by value because a returned prvalue is
  // constructed directly in the caller's variable.
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  // Returns cmdlink_transfer's status unchanged; the wrappers read the reply only when it is
  // CMD_OK.
  uint8_t run(CmdLink* link) { return cmdlink_transfer(link, &request, &reply); }
  // After the values are parsed: 0, or 165 when one was missing.
  uint8_t parsed() const { return reply.error; }
};

// The request Name with its arguments, checked against the processor's row.
template <OpName Name, typename... A>
Exchange request(A... args) {
  // A call whose value types or order differ from the row fails to compile rather than sending a
  // malformed request.
  static_assert(fits_row<Name, A...>(), "the call's arguments differ from the processor's row");
  // The opcode comes from the row, never from the wrapper.
  return Exchange(kRow<Name>.op, args...);
}

// The highest value the processor's row lets argument arg have.
template <OpName Name>
consteval uint32_t highest_value(int arg) {
  // Ranges are scanned in order and the first one naming arg gives the bound.
  for (const cmd_table::ArgRange& r : kRow<Name>.ranges)
    if (r.arg == arg)
      return r.hi;
  // When no range names arg, the bound is the first range of cmd_table::no_such_row().
  return cmd_table::no_such_row().ranges[0].hi;
}

// A request whose reply carries no values.
template <OpName Name, typename... A>
uint8_t send(CmdLink* link, A... args) {
  // One exchange; nothing is parsed from the reply, so only the transfer status reaches the
  // caller.
  Exchange x = request<Name>(args...);
  return x.run(link);
}

// Reads a string value; copies it out when the caller gave a buffer.
// 0, 165 (missing) or 166 (too small for the buffer).
uint8_t take_name(Exchange& x, char* name, size_t capacity) {
  // The string is first copied into a packet-sized local so the caller's buffer is written only
  // after the parse and the size check pass.
  char got[kCmdPacketSize];
  pkt_copy_str(&x.reply, got, sizeof got);
  // A parse failure is returned before anything reaches name.
  if (x.reply.error != 0)
    return x.reply.error;
  // A null name or zero capacity still reads the string but discards it, and the call succeeds.
  if (!name || capacity == 0)
    return CMD_OK;
  // need counts the terminator: a name "REC1" needs 5 bytes, so a capacity of 4 gives
  // CMD_STRING_TOO_SMALL and leaves name untouched.
  const size_t need = std::strlen(got) + 1;
  if (need > capacity)
    return CMD_STRING_TOO_SMALL;
  std::memcpy(name, got, need);
  return CMD_OK;
}

// Writes only through a non-null pointer, so each output of every wrapper may be passed as null.
template <typename T>
void store(T* out, T v) {
  if (out)
    *out = v;
}

// Runs the exchange, parses one value and stores it only when the parse left the reply's error at
// 0; the result is the transfer status when that failed, otherwise the parse status.
uint8_t one_u8(CmdLink* link, Exchange& x, uint8_t* out) {
  uint8_t st = x.run(link);
  if (st != CMD_OK)
    return st;
  // The value is read before the error check; it reaches out only when reply.error is still CMD_OK
  // afterwards.
  const uint8_t v = pkt_get_u8(&x.reply);
  if (x.parsed() == CMD_OK)
    store(out, v);
  return x.parsed();
}

// Same order as one_u8 for a 32-bit value.
uint8_t one_u32(CmdLink* link, Exchange& x, uint32_t* out) {
  uint8_t st = x.run(link);
  if (st != CMD_OK)
    return st;
  const uint32_t v = pkt_get_u32(&x.reply);
  if (x.parsed() == CMD_OK)
    store(out, v);
  return x.parsed();
}

// A failed transfer's status wins; otherwise take_name's result is returned.
uint8_t one_name(CmdLink* link, Exchange& x, char* name, size_t capacity) {
  uint8_t st = x.run(link);
  return st != CMD_OK ? st : take_name(x, name, capacity);
}

}  // namespace

// Takes no arguments and reads one 32-bit value from the reply.
uint8_t cmdlink_get_version(CmdLink* link, uint32_t* version) {
  Exchange x = request<"CMD_GET_VERSION">();
  return one_u32(link, x, version);
}

// Both reply values are parsed before anything is stored, and the size check comes before
// store(flags), so a too-small text buffer leaves flags unwritten as well.
uint8_t cmdlink_get_identity(CmdLink* link, uint32_t* flags, char* text, size_t capacity) {
  Exchange x = request<"CMD_GET_IDENTITY">();
  uint8_t st = x.run(link);
  if (st != CMD_OK)
    return st;
  const uint32_t v = pkt_get_u32(&x.reply);
  // The text is bounded by kCmdLinkIdentitySize, not by the packet size as in take_name.
  char got[kCmdLinkIdentitySize];
  pkt_copy_str(&x.reply, got, sizeof got);
  if (x.parsed() != CMD_OK)
    return x.parsed();
  const size_t need = std::strlen(got) + 1;
  // A null text or zero capacity skips both the check and the copy, so flags alone can be fetched.
  if (text && capacity > 0 && need > capacity)
    return CMD_STRING_TOO_SMALL;
  store(flags, v);
  if (text && capacity > 0)
    std::memcpy(text, got, need);
  return CMD_OK;
}

uint8_t cmdlink_get_status(CmdLink* link, uint32_t* status) {
  Exchange x = request<"CMD_GET_STATUS">();
  return one_u32(link, x, status);
}

uint8_t cmdlink_subscribe(CmdLink* link, uint32_t mask) {
  // The null check must precede the send, since its arguments read link->instance and
  // link->notify.port.
  if (!link)
    return CMD_OPEN_FAILED;
  // The notification port is a plain number on the wire.
  return send<"CMD_SUBSCRIBE">(link, link->instance, mask, link->notify.port);
}

// One value, no reply data; the row decides whether the mode is range-checked.
uint8_t cmdlink_set_display_mode(CmdLink* link, uint8_t mode) { return send<"CMD_SET_DISPLAY_MODE">(link, mode); }

uint8_t cmdlink_get_display_mode(CmdLink* link, uint8_t* mode) {
  Exchange x = request<"CMD_GET_DISPLAY_MODE">();
  return one_u8(link, x, mode);
}

uint8_t cmdlink_set_time(CmdLink* link, uint32_t seconds) { return send<"CMD_SET_TIME">(link, seconds); }

uint8_t cmdlink_get_time(CmdLink* link, uint32_t* seconds) {
  Exchange x = request<"CMD_GET_TIME">();
  return one_u32(link, x, seconds);
}

// storage, format and kbps go out in that order; the name of the new recording comes back through
// name when capacity allows.
uint8_t cmdlink_start_recording(CmdLink* link, uint8_t storage, uint8_t format, uint16_t kbps, char* name,
                                size_t capacity) {
  Exchange x = request<"CMD_START_RECORDING">(storage, format, kbps);
  return one_name(link, x, name, capacity);
}

uint8_t cmdlink_stop_recording(CmdLink* link) { return send<"CMD_STOP_RECORDING">(link); }
uint8_t cmdlink_pause_recording(CmdLink* link) { return send<"CMD_PAUSE_RECORDING">(link); }
uint8_t cmdlink_resume_recording(CmdLink* link) { return send<"CMD_RESUME_RECORDING">(link); }

// There is no signed argument kind, so the step is sent as its 16-bit pattern: -1 goes out as
// 0xFFFF.
uint8_t cmdlink_set_play_speed(CmdLink* link, int16_t step) {
  return send<"CMD_SET_PLAY_SPEED">(link, static_cast<uint16_t>(step));
}

// A null name is sent as an empty string by put.
uint8_t cmdlink_play_file(CmdLink* link, uint8_t storage, const char* name) {
  return send<"CMD_PLAY_FILE">(link, storage, name);
}

uint8_t cmdlink_stop_playback(CmdLink* link) { return send<"CMD_STOP_PLAYBACK">(link); }
uint8_t cmdlink_pause_playback(CmdLink* link) { return send<"CMD_PAUSE_PLAYBACK">(link); }
uint8_t cmdlink_resume_playback(CmdLink* link) { return send<"CMD_RESUME_PLAYBACK">(link); }

// The direction is a single byte with no reply value.
uint8_t cmdlink_seek(CmdLink* link, uint8_t direction) { return send<"CMD_SEEK">(link, direction); }

uint8_t cmdlink_get_seek_state(CmdLink* link, uint8_t* state) {
  Exchange x = request<"CMD_GET_SEEK_STATE">();
  return one_u8(link, x, state);
}

// storage then quality; the snapshot's name comes back like a recording's.
uint8_t cmdlink_take_snapshot(CmdLink* link, uint8_t storage, uint8_t quality, char* name, size_t capacity) {
  Exchange x = request<"CMD_TAKE_SNAPSHOT">(storage, quality);
  return one_name(link, x, name, capacity);
}

uint8_t cmdlink_get_file_count(CmdLink* link, uint8_t storage, uint32_t* count) {
  Exchange x = request<"CMD_GET_FILE_COUNT">(storage);
  return one_u32(link, x, count);
}

// The index is a 32-bit value after the storage byte; the file's name is returned through
// take_name's rules.
uint8_t cmdlink_get_file_name(CmdLink* link, uint8_t storage, uint32_t index, char* name, size_t capacity) {
  Exchange x = request<"CMD_GET_FILE_NAME">(storage, index);
  return one_name(link, x, name, capacity);
}

uint8_t cmdlink_delete_file(CmdLink* link, uint8_t storage, const char* name) {
  return send<"CMD_DELETE_FILE">(link, storage, name);
}

// Both names go out as strings, old before new.
uint8_t cmdlink_rename_file(CmdLink* link, uint8_t storage, const char* old_name, const char* new_name) {
  return send<"CMD_RENAME_FILE">(link, storage, old_name, new_name);
}

uint8_t cmdlink_set_osd_text(CmdLink* link, uint8_t slot, const char* text) {
  return send<"CMD_SET_OSD_TEXT">(link, slot, text);
}

// The row's order is slot, y, then x, and the argument order here follows it.
uint8_t cmdlink_set_osd_position(CmdLink* link, uint8_t slot, uint16_t y, uint16_t x_pos) {
  return send<"CMD_SET_OSD_POSITION">(link, slot, y, x_pos);
}

uint8_t cmdlink_set_osd_enable(CmdLink* link, uint8_t slot, uint8_t font) {
  return send<"CMD_SET_OSD_ENABLE">(link, slot, font);
}

uint8_t cmdlink_set_osd_background(CmdLink* link, uint8_t slot, uint8_t style) {
  return send<"CMD_SET_OSD_BACKGROUND">(link, slot, style);
}

uint8_t cmdlink_set_osd_date_time_format(CmdLink* link, uint8_t date_format, uint8_t time_format) {
  // A null link answers CMD_OPEN_FAILED before the range check, so it never gets CMD_OUT_OF_RANGE.
  if (!link)
    return CMD_OPEN_FAILED;
  // The date format's range is checked before anything is sent, as the
  // processor's row checks it.
  if (date_format > highest_value<"CMD_SET_OSD_DATE_TIME_FORMAT">(0))
    return CMD_OUT_OF_RANGE;
  // Only date_format is checked here; time_format is sent as given.
  return send<"CMD_SET_OSD_DATE_TIME_FORMAT">(link, date_format, time_format);
}

// Both bytes are parsed before either is stored, so a short reply writes neither output.
uint8_t cmdlink_get_osd_date_time_format(CmdLink* link, uint8_t* date_format, uint8_t* time_format) {
  Exchange x = request<"CMD_GET_OSD_DATE_TIME_FORMAT">();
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

// The reply is parsed as font, style, y, x, in that order.
uint8_t cmdlink_get_osd_entry(CmdLink* link, uint8_t slot, uint8_t* font, uint8_t* style, uint16_t* y,
                              uint16_t* x_pos) {
  Exchange x = request<"CMD_GET_OSD_ENTRY">(slot);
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
  return send<"CMD_UPLOAD_BEGIN">(link, slot, size);
}

// The bytes go out as the row's trailing kRest argument after slot and offset; n = 0 sends no data
// bytes.
uint8_t cmdlink_upload_data(CmdLink* link, uint8_t slot, uint16_t offset, const uint8_t* data, size_t n) {
  return send<"CMD_UPLOAD_DATA">(link, slot, offset, std::span<const uint8_t>(data, n));
}

uint8_t cmdlink_upload_apply(CmdLink* link, uint8_t slot, uint8_t flag) {
  return send<"CMD_UPLOAD_APPLY">(link, slot, flag);
}

uint8_t cmdlink_set_picture_control(CmdLink* link, uint8_t control, uint8_t value) {
  return send<"CMD_SET_PICTURE_CONTROL">(link, control, value);
}

uint8_t cmdlink_get_picture_control(CmdLink* link, uint8_t control, uint8_t* value) {
  Exchange x = request<"CMD_GET_PICTURE_CONTROL">(control);
  return one_u8(link, x, value);
}

// Three bytes in the order standard, interpolate, rate_code.
uint8_t cmdlink_set_capture_standard(CmdLink* link, uint8_t standard, uint8_t interpolate, uint8_t rate_code) {
  return send<"CMD_SET_CAPTURE_STANDARD">(link, standard, interpolate, rate_code);
}

uint8_t cmdlink_get_capture_standard(CmdLink* link, uint8_t* standard, uint8_t* interpolate, uint8_t* rate_code) {
  Exchange x = request<"CMD_GET_CAPTURE_STANDARD">();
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

uint8_t cmdlink_set_audio_input(CmdLink* link, uint8_t input) { return send<"CMD_SET_AUDIO_INPUT">(link, input); }

uint8_t cmdlink_set_audio_volume(CmdLink* link, uint8_t channels, uint8_t volume) {
  return send<"CMD_SET_AUDIO_VOLUME">(link, channels, volume);
}

uint8_t cmdlink_set_audio_mute(CmdLink* link, uint8_t bits, uint8_t on) {
  return send<"CMD_SET_AUDIO_MUTE">(link, bits, on);
}

uint8_t cmdlink_set_audio_agc(CmdLink* link, uint8_t channels, uint8_t on) {
  return send<"CMD_SET_AUDIO_AGC">(link, channels, on);
}

// The [7] is only a pointer in a parameter, so the caller supplies seven writable bytes or null.
uint8_t cmdlink_get_audio_settings(CmdLink* link, uint8_t settings[7]) {
  Exchange x = request<"CMD_GET_AUDIO_SETTINGS">();
  uint8_t st = x.run(link);
  if (st != CMD_OK)
    return st;
  uint8_t got[7];
  // The seven bytes land in a local first; settings is written only after the parse succeeds.
  pkt_get_bytes(&x.reply, got, sizeof got);
  if (x.parsed() != CMD_OK)
    return x.parsed();
  if (settings)
    std::memcpy(settings, got, sizeof got);
  return CMD_OK;
}

uint8_t cmdlink_set_encoder_counts(CmdLink* link, uint8_t unit, uint32_t counts) {
  return send<"CMD_SET_ENCODER_COUNTS">(link, unit, counts);
}

uint8_t cmdlink_get_encoder_counts(CmdLink* link, uint8_t unit, uint32_t* counts) {
  Exchange x = request<"CMD_GET_ENCODER_COUNTS">(unit);
  return one_u32(link, x, counts);
}

// The scalar is sent as a 64-bit value after the unit byte.
uint8_t cmdlink_set_encoder_scalar(CmdLink* link, uint8_t unit, uint64_t scalar) {
  return send<"CMD_SET_ENCODER_SCALAR">(link, unit, scalar);
}

uint8_t cmdlink_use_offboard_encoder(CmdLink* link, uint8_t unit, uint8_t on) {
  return send<"CMD_USE_OFFBOARD_ENCODER">(link, unit, on);
}

// A 64-bit scalar then an 8-bit flag are parsed before either output is written.
uint8_t cmdlink_get_encoder(CmdLink* link, uint8_t unit, uint64_t* scalar, uint8_t* offboard) {
  Exchange x = request<"CMD_GET_ENCODER">(unit);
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
