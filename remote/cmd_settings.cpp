// The settings, burn-in and diagnostic commands: texts and positions of the
// remote overlay slots and of channel 0's main burn-in text, image uploads
// into burn-in slots, the picture, capture and audio settings of the live
// parameter block, the distance encoder's calls, SoC register access and the
// log reader.
//
// Settings are written into the live block as single byte or word stores
// (relaxed atomics, as every owner of a field stores it) and neither saved nor
// applied; only the burn-in commands call the burn-in themselves. The
// handlers run one at a time under the command lock, which also guards this
// module's records.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/burnin.h"
#include "capture/osd_slot.h"
#include "core/log.h"
#include "core/param_block.h"
#include "core/soc.h"
#include "remote/cmd_handlers.h"
#include "remote/cmd_status.h"

namespace {

constexpr int kRemoteSlots = 16;
constexpr int kMainTextSlot = 16;  // channel 0's own text, kept in the parameters
constexpr uint8_t kFontMax = 4;
constexpr uint8_t kStyleMax = 5;
constexpr uint32_t kPositionYLimit = 1080;  // y and x must stay below these
constexpr uint32_t kPositionXLimit = 1920;
// The RLEA weight of an uploaded BMP or PNG (eighths): drawn opaque.
constexpr uint32_t kUploadAlpha = 8;
constexpr size_t kLogReplyMax = 249;

constexpr uint8_t kVideoStdNtsc = 5;  // VideoStd_D1_NTSC
constexpr uint8_t kVideoStdPal = 6;   // VideoStd_D1_PAL

// One remote overlay slot: a text shown in burn-in slot n of channel 0.
struct RemoteSlot {
  std::optional<std::string> text;
  uint16_t y = 0, x = 0;
  uint8_t font = 0;   // 0 off, 1-4
  uint8_t style = 0;  // background style 0-5
};

struct FreeDelete {
  void operator()(uint8_t* p) const { std::free(p); }
};

// An image being uploaded for a burn-in slot.
struct UploadBuffer {
  std::unique_ptr<uint8_t, FreeDelete> data;
  uint32_t size = 0;
};

struct CmdSettingsState {
  RemoteSlot slots[kRemoteSlots];
  UploadBuffer uploads[kRemoteSlots];
};
CmdSettingsState g_settings;

// ---- field access ------------------------------------------------------------

template <typename T>
void store(T& field, T v) {
  std::atomic_ref<T>(field).store(v, std::memory_order_relaxed);
}

template <typename T>
T load(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// A 32-bit field of a packed record, byte by byte.
void store_le32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    store(at[i], uint8_t(v >> (8 * i)));
}

uint32_t load_le32(uint8_t* at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= uint32_t(load(at[i])) << (8 * i);
  return v;
}

uint8_t* osd_field(OsdTextSettings& s, size_t offset) { return reinterpret_cast<uint8_t*>(&s) + offset; }

// A text field of size bytes: at most size - 1 characters, the rest zeros.
void store_text(char* field, size_t size, std::string_view text) {
  const size_t n = std::min(text.size(), size - 1);
  for (size_t i = 0; i < size; ++i)
    store(field[i], i < n ? text[i] : '\0');
}

bool has_control_characters(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return true;
  return false;
}

uint8_t arg8(const CmdCall& c, int i) { return static_cast<uint8_t>(c.args[i].num); }
uint16_t arg16(const CmdCall& c, int i) { return static_cast<uint16_t>(c.args[i].num); }

// ---- burn-in -------------------------------------------------------------------

OsdTextSettings& main_text(ParamBlock& p) { return p.video[0].osd; }

// Channel 0 laid out with its settings again, and its copy on channel 3.
void apply_main_text(ParamBlock& p) {
  osdApplyParams(0, &main_text(p));
  osdCopyChannel(0, 3);
}

// A remote slot drawn again (nothing while its font is 0).
void show_slot(int n) {
  const RemoteSlot& s = g_settings.slots[n];
  if (s.font == 0)
    return;
  osdSetText(n, s.x, s.y, s.text ? s.text->c_str() : nullptr, s.font, s.style);
  osdCopyChannel(0, 3);
}

}  // namespace

uint8_t cmd_set_osd_text(CmdCall& c) {
  const int slot = arg8(c, 0);
  const std::string_view text = c.args[1].text;
  log_printf("set_osd_text %d %.*s\n", slot, static_cast<int>(text.size()), text.data());
  if (slot == kMainTextSlot) {
    ParamBlock* p = cmd_params();
    if (!p)
      return CMD_UNAVAILABLE;
    // The message is stored in the settings (and config.txt): one line, no control characters.
    if (has_control_characters(text))
      return CMD_OUT_OF_RANGE;
    store_text(main_text(*p).message, sizeof main_text(*p).message, text);
    apply_main_text(*p);
    return CMD_OK;
  }
  g_settings.slots[slot].text = std::string(text);
  show_slot(slot);
  return CMD_OK;
}

uint8_t cmd_set_osd_position(CmdCall& c) {
  const int slot = arg8(c, 0);
  const uint16_t y = arg16(c, 1), x = arg16(c, 2);
  log_printf("set_osd_position %d %d %d\n", slot, y, x);
  if (y >= kPositionYLimit || x >= kPositionXLimit)
    return CMD_OUT_OF_RANGE;
  if (slot == kMainTextSlot) {
    ParamBlock* p = cmd_params();
    if (!p)
      return CMD_UNAVAILABLE;
    store_le32(osd_field(main_text(*p), offsetof(OsdTextSettings, x)), x);
    store_le32(osd_field(main_text(*p), offsetof(OsdTextSettings, y)), y);
    apply_main_text(*p);
    return CMD_OK;
  }
  g_settings.slots[slot].y = y;
  g_settings.slots[slot].x = x;
  show_slot(slot);
  return CMD_OK;
}

uint8_t cmd_set_osd_enable(CmdCall& c) {
  const int slot = arg8(c, 0);
  const uint8_t font = arg8(c, 1);
  log_printf("set_osd_enable %d %d\n", slot, font);
  if (font > kFontMax)
    return CMD_OUT_OF_RANGE;
  if (slot == kMainTextSlot) {
    ParamBlock* p = cmd_params();
    if (!p)
      return CMD_UNAVAILABLE;
    store(main_text(*p).enabled, font);
    apply_main_text(*p);
    return CMD_OK;
  }
  g_settings.slots[slot].font = font;
  if (font == 0)
    osdFreeSlot(slot);
  else
    show_slot(slot);
  return CMD_OK;
}

uint8_t cmd_set_osd_background(CmdCall& c) {
  const int slot = arg8(c, 0);
  const uint8_t style = arg8(c, 1);
  log_printf("set_osd_background %d %d\n", slot, style);
  if (style > kStyleMax)
    return CMD_OUT_OF_RANGE;
  if (slot == kMainTextSlot) {
    ParamBlock* p = cmd_params();
    if (!p)
      return CMD_UNAVAILABLE;
    store(main_text(*p).transparent, style);
    osdCopyChannel(0, 3);
    return CMD_OK;
  }
  g_settings.slots[slot].style = style;
  show_slot(slot);
  return CMD_OK;
}

uint8_t cmd_set_osd_date_time_format(CmdCall& c) {
  ParamBlock* p = cmd_params();
  if (!p)
    return CMD_UNAVAILABLE;
  store(main_text(*p).date_format, arg8(c, 0));
  store(main_text(*p).time_format, arg8(c, 1));
  apply_main_text(*p);
  return CMD_OK;
}

uint8_t cmd_get_osd_date_time_format(CmdCall& c) {
  ParamBlock* p = cmd_params();
  if (!p)
    return CMD_UNAVAILABLE;
  pkt_put_u8(c.reply, load(main_text(*p).date_format));
  pkt_put_u8(c.reply, load(main_text(*p).time_format));
  return CMD_OK;
}

uint8_t cmd_get_osd_entry(CmdCall& c) {
  const int slot = arg8(c, 0);
  if (slot == kMainTextSlot) {
    ParamBlock* p = cmd_params();
    if (!p)
      return CMD_UNAVAILABLE;
    OsdTextSettings& s = main_text(*p);
    pkt_put_u8(c.reply, load(s.enabled));
    pkt_put_u8(c.reply, load(s.transparent));
    pkt_put_u16(c.reply, uint16_t(load_le32(osd_field(s, offsetof(OsdTextSettings, y)))));
    pkt_put_u16(c.reply, uint16_t(load_le32(osd_field(s, offsetof(OsdTextSettings, x)))));
    return CMD_OK;
  }
  const RemoteSlot& s = g_settings.slots[slot];
  pkt_put_u8(c.reply, s.font);
  pkt_put_u8(c.reply, s.style);
  pkt_put_u16(c.reply, s.y);
  pkt_put_u16(c.reply, s.x);
  return CMD_OK;
}

// ---- uploads -------------------------------------------------------------------

uint8_t cmd_upload_begin(CmdCall& c) {
  UploadBuffer& u = g_settings.uploads[arg8(c, 0)];
  const uint16_t size = arg16(c, 1);
  u.data.reset();
  u.size = 0;
  // Zeroed: an image applied before all of its pieces came holds no stale bytes.
  u.data.reset(static_cast<uint8_t*>(std::calloc(size, 1)));
  if (!u.data)
    return CMD_NO_MEMORY;
  u.size = size;
  return CMD_OK;
}

uint8_t cmd_upload_data(CmdCall& c) {
  UploadBuffer& u = g_settings.uploads[arg8(c, 0)];
  const uint32_t offset = arg16(c, 1);
  const std::span<const uint8_t> piece = c.args[2].rest;
  if (offset + piece.size() > u.size)
    return CMD_OUT_OF_RANGE;
  if (!piece.empty())
    std::memcpy(u.data.get() + offset, piece.data(), piece.size());
  return CMD_OK;
}

// Hands the slot's buffer to the burn-in (which owns it from then on) with
// the remote slot's position; the buffer is gone afterwards whatever the
// burn-in makes of it.
uint8_t cmd_upload_apply(CmdCall& c) {
  const int slot = arg8(c, 0);
  UploadBuffer& u = g_settings.uploads[slot];
  OverlayRequest r{};
  r.length = u.size;
  r.data = u.data.release();
  u.size = 0;
  r.x = g_settings.slots[slot].x;
  r.y = g_settings.slots[slot].y;
  r.target = uint32_t(slot);  // channel 0
  r.alpha = kUploadAlpha;
  r.kind = kOsdSlotRle;
  osdLoadSlot(&r);
  return CMD_OK;
}

// ---- picture, capture and audio settings ---------------------------------------

namespace {

// Picture controls by number: 0 brightness, 2 contrast, 3 hue (signed), 4 saturation.
uint8_t* picture_control(ParamBlock& p, uint8_t control) {
  switch (control) {
    case 0: return &p.capture_brightness;
    case 2: return &p.capture_contrast;
    case 3: return reinterpret_cast<uint8_t*>(&p.capture_hue);
    case 4: return &p.capture_saturation;
    default: return nullptr;
  }
}

constexpr uint8_t kHueControl = 3;
// -128 is outside the hue's range in the parameter table.
constexpr int8_t kHueMin = -127;

// Channel bits 1 (left) and 2 (right): 1 to 3.
bool channels_valid(uint8_t channels) { return channels >= 1 && channels <= 3; }

void store_per_channel(uint8_t channels, uint8_t& left, uint8_t& right, uint8_t v) {
  if (channels & 1)
    store(left, v);
  if (channels & 2)
    store(right, v);
}

}  // namespace

uint8_t cmd_set_picture_control(CmdCall& c) {
  ParamBlock* p = cmd_params();
  const uint8_t control = arg8(c, 0);
  uint8_t value = arg8(c, 1);
  uint8_t* field = p ? picture_control(*p, control) : nullptr;
  if (!field)
    return p ? CMD_OUT_OF_RANGE : CMD_UNAVAILABLE;
  if (control == kHueControl && static_cast<int8_t>(value) < kHueMin)
    value = static_cast<uint8_t>(kHueMin);
  store(*field, value);
  return CMD_OK;
}

uint8_t cmd_get_picture_control(CmdCall& c) {
  ParamBlock* p = cmd_params();
  uint8_t* field = p ? picture_control(*p, arg8(c, 0)) : nullptr;
  if (!field)
    return p ? CMD_OUT_OF_RANGE : CMD_UNAVAILABLE;
  pkt_put_u8(c.reply, load(*field));
  return CMD_OK;
}

uint8_t cmd_set_capture_input(CmdCall& c) {
  ParamBlock* p = cmd_params();
  if (!p)
    return CMD_UNAVAILABLE;
  if (arg8(c, 0) > 1)
    return CMD_OUT_OF_RANGE;
  store(p->capture_input, arg8(c, 0));
  return CMD_OK;
}

uint8_t cmd_get_capture_input(CmdCall& c) {
  ParamBlock* p = cmd_params();
  if (!p)
    return CMD_UNAVAILABLE;
  pkt_put_u8(c.reply, load(p->capture_input));
  return CMD_OK;
}

uint8_t cmd_set_capture_standard(CmdCall& c) {
  ParamBlock* p = cmd_params();
  if (!p)
    return CMD_UNAVAILABLE;
  const uint8_t standard = arg8(c, 0), interpolate = arg8(c, 1), code = arg8(c, 2);
  if (standard > 1 || interpolate > 1 || !(code <= 2 || code == 4))
    return CMD_OUT_OF_RANGE;
  store(p->capture_standard, standard == 1 ? kVideoStdPal : kVideoStdNtsc);
  store(p->capture_interpolate, interpolate);
  store(p->video[0].frame_rate, uint8_t(code + 1));
  return CMD_OK;
}

uint8_t cmd_get_capture_standard(CmdCall& c) {
  ParamBlock* p = cmd_params();
  if (!p)
    return CMD_UNAVAILABLE;
  pkt_put_u8(c.reply, load(p->capture_standard) != kVideoStdNtsc ? 1 : 0);
  pkt_put_u8(c.reply, load(p->capture_interpolate));
  pkt_put_u8(c.reply, uint8_t(load(p->video[0].frame_rate) - 1));
  return CMD_OK;
}

uint8_t cmd_set_audio_input(CmdCall& c) {
  ParamBlock* p = cmd_params();
  if (!p)
    return CMD_UNAVAILABLE;
  if (arg8(c, 0) > 2)
    return CMD_OUT_OF_RANGE;
  store(p->audio_input, arg8(c, 0));
  return CMD_OK;
}

uint8_t cmd_set_audio_volume(CmdCall& c) {
  ParamBlock* p = cmd_params();
  if (!p)
    return CMD_UNAVAILABLE;
  const uint8_t channels = arg8(c, 0), volume = arg8(c, 1);
  if (!channels_valid(channels) || volume > 119)
    return CMD_OUT_OF_RANGE;
  store_per_channel(channels, p->audio_volume_left, p->audio_volume_right, volume);
  return CMD_OK;
}

uint8_t cmd_set_audio_mute(CmdCall& c) {
  ParamBlock* p = cmd_params();
  if (!p)
    return CMD_UNAVAILABLE;
  const uint8_t bits = arg8(c, 0), on = arg8(c, 1);
  if (!channels_valid(bits) || on > 1)
    return CMD_OUT_OF_RANGE;
  const uint8_t mute = load(p->audio_mute);
  store(p->audio_mute, uint8_t(on ? mute | bits : mute & ~bits));
  return CMD_OK;
}

uint8_t cmd_set_audio_agc(CmdCall& c) {
  ParamBlock* p = cmd_params();
  if (!p)
    return CMD_UNAVAILABLE;
  const uint8_t channels = arg8(c, 0), on = arg8(c, 1);
  if (!channels_valid(channels) || on > 1)
    return CMD_OUT_OF_RANGE;
  store_per_channel(channels, p->audio_agc_left, p->audio_agc_right, on);
  return CMD_OK;
}

uint8_t cmd_get_audio_settings(CmdCall& c) {
  ParamBlock* p = cmd_params();
  if (!p)
    return CMD_UNAVAILABLE;
  const uint8_t mute = load(p->audio_mute);
  const uint8_t values[7] = {load(p->audio_input),   load(p->audio_volume_left), load(p->audio_volume_right),
                             uint8_t(mute & 1),      uint8_t((mute >> 1) & 1),   load(p->audio_agc_left),
                             load(p->audio_agc_right)};
  pkt_put_bytes(c.reply, values, sizeof values);
  return CMD_OK;
}

// ---- the distance encoder ------------------------------------------------------

namespace {

void not_implemented(const char* name) { log_printf("%s: not implemented\n", name); }

}  // namespace

void set_encoder_counts(int, int32_t) { not_implemented("set_encoder_counts"); }

int32_t get_encoder_counts(int) {
  not_implemented("get_encoder_counts");
  return 0;
}

void set_encoder_scalar(int, double) { not_implemented("set_encoder_scalar"); }

void set_encoder_units(int, const char*) { not_implemented("set_encoder_units"); }

void use_offboard_encoder(int, int) { not_implemented("use_offboard_encoder"); }

double get_encoder_scalar(int) {
  not_implemented("get_encoder_scalar");
  return 0.0;
}

int get_encoder_offboard(int) {
  not_implemented("get_encoder_offboard");
  return 0;
}

uint8_t cmd_set_encoder_counts(CmdCall& c) {
  set_encoder_counts(arg8(c, 0), static_cast<int32_t>(static_cast<uint32_t>(c.args[1].num)));
  return CMD_OK;
}

uint8_t cmd_get_encoder_counts(CmdCall& c) {
  pkt_put_u32(c.reply, static_cast<uint32_t>(get_encoder_counts(arg8(c, 0))));
  return CMD_OK;
}

uint8_t cmd_set_encoder_scalar(CmdCall& c) {
  set_encoder_scalar(arg8(c, 0), std::bit_cast<double>(c.args[1].num));
  return CMD_OK;
}

uint8_t cmd_use_offboard_encoder(CmdCall& c) {
  use_offboard_encoder(arg8(c, 0), arg8(c, 1));
  return CMD_OK;
}

uint8_t cmd_get_encoder(CmdCall& c) {
  const int unit = arg8(c, 0);
  pkt_put_u64(c.reply, std::bit_cast<uint64_t>(get_encoder_scalar(unit)));
  pkt_put_u8(c.reply, static_cast<uint8_t>(get_encoder_offboard(unit)));
  return CMD_OK;
}

// ---- diagnostics ---------------------------------------------------------------

uint8_t cmd_reg_write(CmdCall& c) {
  reg_write(static_cast<uint32_t>(c.args[0].num), static_cast<uint32_t>(c.args[1].num));
  return CMD_OK;
}

uint8_t cmd_reg_read(CmdCall& c) {
  pkt_put_u32(c.reply, reg_read(static_cast<uint32_t>(c.args[0].num)));
  return CMD_OK;
}

uint8_t cmd_read_log(CmdCall& c) {
  char text[kLogReplyMax];
  const size_t n = log_read_remote(text, sizeof text);
  pkt_put_str(c.reply, std::string_view(text, n));
  return CMD_OK;
}

void cmd_settings_cleanup() {
  for (RemoteSlot& s : g_settings.slots)
    s = RemoteSlot{};
  for (UploadBuffer& u : g_settings.uploads)
    u = UploadBuffer{};
}
