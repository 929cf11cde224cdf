/*
 * Converts settings between their text form and the settings block. Each getter writes one value
 * into the caller's buffer, through vsnprintf or a hook. Each setter parses and range-checks the
 * text, then either stores the value or returns an error message, leaving the field unchanged on
 * error. The live flag separates a change applied now from one only recorded: among the setters,
 * only a live call runs hooks, starts or stops streams, sets the video counter or clock, requests
 * a reboot or posts a key. In resolution, size, stream and latency rows the code uses the entry's
 * offset as a channel or stream index rather than as a byte offset.
 */
#include "core/param_convert.h"

#include <atomic>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/board_identity.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/stream.h"
#include "core/stream_reader.h"
#include "platform/clock.h"

namespace {

// Set only by a live setVideoCounter and read through param_video_counter. The flag tells a reader
// whether a value was ever given, since 0 is also a valid counter.
std::atomic<uint32_t> g_video_counter{0};
std::atomic<bool> g_video_counter_set{false};

// Returns vsnprintf's count, the length the full text needs, so a result of size or more means the
// buffer cut the text short.
int out(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int out(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

// Whether text, compared ignoring case over its own length, begins name.
bool begins_name(std::string_view text, const char* name) {
  // The text must be a non-empty prefix of name: "pa" matches "PAL", while "pall" matches nothing.
  return !text.empty() && text.size() <= std::strlen(name) && strncasecmp(text.data(), name, text.size()) == 0;
}

uint8_t& byte_field(const ParamEntry& row, ParamBlock& block) { return *param_field(row, block); }
uint8_t byte_field(const ParamEntry& row, const ParamBlock& block) { return *param_field(row, block); }

// Stores the number only if it falls in one of the inclusive ranges, e.g. 31 passes {30, 32}. A
// value outside all of them leaves the field unchanged.
const char* store_number_in(std::string_view text, const ParamEntry& row, ParamBlock& block,
                            std::initializer_list<std::pair<int, int>> ranges) {
  int64_t v = 0;
  if (!param_parse_decimal(text, &v))
    return "Invalid value";
  for (auto [lo, hi] : ranges) {
    if (v >= lo && v <= hi) {
      byte_field(row, block) = static_cast<uint8_t>(v);
      return nullptr;
    }
  }
  return "Invalid value";
}

struct StdName {
  const char* name;
  uint8_t value;
};

// Parser order: the first name that begins with the text wins.
constexpr StdName kStdParse[] = {
    {"NTSC", 5},     {"PAL", 6},      {"480p60", 7},   {"576p50", 8},   {"720p30", 11},  {"720p50", 10},
    {"720p60", 9},   {"1080p24", 16}, {"1080p25", 15}, {"1080p30", 14}, {"1080i25", 13}, {"1080i30", 12},
    {"1080i50", 13}, {"1080i60", 12}, {"1080p50", 19}, {"1080p60", 18}, {"AUTO", 0},
};

// The reverse of kStdParse. Both 12 and 20 print "1080i60", and a value without a name, such as
// 17, prints "NONE".
const char* std_name(int v) {
  switch (v) {
  case 0: return "AUTO";
  case 5: return "NTSC";
  case 6: return "PAL";
  case 7: return "480p60";
  case 8: return "576p50";
  case 9: return "720p60";
  case 10: return "720p50";
  case 11: return "720p30";
  case 12:
  case 20: return "1080i60";
  case 13: return "1080i50";
  case 14: return "1080p30";
  case 15: return "1080p25";
  case 16: return "1080p24";
  case 18: return "1080p60";
  case 19: return "1080p50";
  default: return "NONE";
  }
}

// The input rate in millihertz as the encoders see frames (halved for an interlaced input).
int64_t input_frame_rate() {
  // A 59.94 Hz progressive input gives 59940; an interlaced input at that rate gives 29970.
  const HookInput in = core_hooks().input();
  int64_t rate = in.frame_rate;
  if (in.interlaced == 1)
    rate /= 2;
  return rate;
}

// An index above 1 is clamped to channel 1, so no index reads beyond the two channels.
const ChannelParams& channel(const ParamBlock& block, uint32_t idx) { return block.video[idx > 1 ? 1 : idx]; }
ChannelParams& channel(ParamBlock& block, uint32_t idx) { return block.video[idx > 1 ? 1 : idx]; }

// The channel's size: stored, or the capture input's (channel 1 scaled) when 0.
void channel_size(const ParamBlock& block, uint32_t ch, int* w, int* h) {
  const ChannelParams& c = channel(block, ch);
  const HookInput in = core_hooks().input();
  int in_w = in.width, in_h = in.height;
  // Only channel 1 asks the hook to adjust the capture size. A stored nonzero width or height is
  // used as it is, each axis on its own.
  if (ch == 1)
    core_hooks().stream_b_size(&in_w, &in_h);
  *w = c.width ? c.width : in_w;
  *h = c.height ? c.height : in_h;
}

}  // namespace

bool param_parse_decimal(std::string_view text, int64_t* out_value) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    neg = text[i] == '-';
    ++i;
  }
  // An empty text or a lone sign is rejected, and spaces are not accepted anywhere.
  if (i == text.size())
    return false;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9')
      return false;
    // Keeps v * 10 + 9 below 2^64, so the unsigned arithmetic cannot wrap before the INT64_MAX
    // check that follows.
    if (v > (UINT64_C(1) << 62) / 5)  // the next digit could overflow
      return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > static_cast<uint64_t>(INT64_MAX))
      return false;
  }
  *out_value = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

uint32_t param_video_counter(bool* set) {
  if (set)
    *set = g_video_counter_set.load();
  return g_video_counter.load();
}

int getStandard(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  return out(buf, size, "%s", std_name(byte_field(row, block)));
}

const char* setStandard(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  for (const auto& s : kStdParse) {
    // Given the table order, "1080" matches 1080p24 and stores 16, while "auto" stores 0.
    if (begins_name(text, s.name)) {
      byte_field(row, block) = s.value;
      // Only a live change to the display standard reaches the hook; other rows are only stored.
      if (live && row.offset == offsetof(ParamBlock, display_standard))
        core_hooks().display_std(s.value);
      return nullptr;
    }
  }
  return "Invalid value";
}

int getFrameRate(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  int64_t dec = byte_field(row, block);
  if (dec == 0)
    dec = 1;
  int64_t rate = input_frame_rate();
  // A whole rate prints as an integer, e.g. 60000 with decimation 2 gives "30". Otherwise one
  // decimal is kept, e.g. 50000 with decimation 4 gives "12.5".
  if (rate % (dec * 1000) == 0)
    return out(buf, size, "%d", static_cast<int>(rate / (dec * 1000)));
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, "%.1f", static_cast<double>(rate) / static_cast<double>(dec * 1000));
  size_t n = std::strlen(tmp);
  // Drops a ".0" left by rounding: 59940 with decimation 2 is 29.97, printed as "30.0" and shown
  // as "30".
  if (n > 2 && std::strcmp(tmp + n - 2, ".0") == 0)
    tmp[n - 2] = 0;
  return out(buf, size, "%s", tmp);
}

const char* setFrameRate(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  if (text.empty() || text.size() > 32)
    return "Invalid value";
  std::string s(text);
  char* end = nullptr;
  double r = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0' || !std::isfinite(r) || r <= 0 || r > 1e6)
    return "Invalid value";
  // c is the requested rate in millihertz, the same unit as the input rate.
  int64_t c = static_cast<int64_t>(r * 1000);
  int64_t input = input_frame_rate();
  // Rejects a rate that would round to decimation 0, e.g. "200" against a 60000 input, because c =
  // 200000 exceeds 60000 + 100000.
  if (c <= 0 || c > input + c / 2)
    return "Invalid value";
  // The decimation is the input rate over the requested rate, rounded to nearest: input 60000 and
  // text "20" give (60000 + 10000) / 20000 = 3.
  int64_t dec = (input + c / 2) / c;
  if (dec > 255)
    return "Invalid value";
  byte_field(row, block) = static_cast<uint8_t>(dec);
  return nullptr;
}

int getAspectRatio(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  switch (byte_field(row, block)) {
  case 0: return out(buf, size, "%s", "None");
  case 1: return out(buf, size, "%s", "4:3");
  case 2: return out(buf, size, "%s", "16:9");
  default: return out(buf, size, "%s", "");
  }
}

const char* setAspectRatio(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  if (text.size() == 4 && strncasecmp(text.data(), "none", 4) == 0)
    byte_field(row, block) = 0;
  else if (text == "4:3")
    byte_field(row, block) = 1;
  else if (text == "16:9")
    byte_field(row, block) = 2;
  else
    return "Invalid value";
  return nullptr;
}

int getH264Level(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  return out(buf, size, "%d", byte_field(row, block));
}

const char* setH264Level(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  // Accepts 9..13, 20..22, 30..32, 40..42 and 50; any other number leaves the level unchanged.
  return store_number_in(text, row, block, {{9, 13}, {20, 22}, {30, 32}, {40, 42}, {50, 50}});
}

int getH264Profile(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  return out(buf, size, "%d", byte_field(row, block));
}

const char* setH264Profile(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  return store_number_in(text, row, block, {{66, 66}, {77, 77}, {100, 100}});
}

int getResolution(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  // In resolution rows the offset holds the channel number plus one, so an offset of 1 selects
  // video[0].
  const ChannelParams& c = channel(block, row.offset - 1);
  if (c.width == 0 || c.height == 0)
    return out(buf, size, "%s", "auto");
  return out(buf, size, "%dx%d", c.width, c.height);
}

const char* setResolution(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  uint32_t ch = row.offset - 1;
  ChannelParams& c = channel(block, ch);
  // Any prefix of "Auto" in any case, even "a", sets both dimensions to 0 so the size follows the
  // capture input.
  if (begins_name(text, "Auto")) {
    c.width = 0;
    c.height = 0;
    return nullptr;
  }
  // digits, "x" or "X", digits to the end; at most five digits each
  size_t x = text.find_first_of("xX");
  // Limiting the text to five digits before the x and five after it keeps each number at or below
  // 99999, so the digit loop cannot overflow an int.
  if (x == std::string_view::npos || x == 0 || x > 5 || text.size() - x - 1 == 0 || text.size() - x - 1 > 5)
    return "Invalid resolution";
  int w = 0, h = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == x)
      continue;
    if (text[i] < '0' || text[i] > '9')
      return "Invalid resolution";
    int& v = i < x ? w : h;
    v = v * 10 + (text[i] - '0');
  }
  log_printf("%s: %d %dx%d\n", "setResolution", static_cast<int>(ch), w, h);
  // Channel 0 allows up to 1920x1080 and channel 1 up to 768x576. A zero dimension is stored as
  // given and reads back as "auto".
  if (w > (ch == 0 ? 1920 : 768))
    return "Invalid width";
  if (h > (ch == 0 ? 1080 : 576))
    return "Invalid height";
  c.width = static_cast<uint16_t>(w);
  c.height = static_cast<uint16_t>(h);
  return nullptr;
}

int getWidth(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  int w = 0, h = 0;
  // Size rows use the offset directly as the channel index, unlike resolution rows.
  channel_size(block, row.offset, &w, &h);
  return out(buf, size, "%d", w);
}

const char* setWidth(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  int64_t v = 0;
  // 0 is accepted and means follow the input. Any other width must lie in 160..1920 for channel 0
  // or 160..768 for channel 1.
  if (!param_parse_decimal(text, &v) || (v != 0 && (v < 160 || v > (row.offset == 0 ? 1920 : 768))))
    return "Invalid value";
  channel(block, row.offset).width = static_cast<uint16_t>(v);
  return nullptr;
}

int getHeight(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  int w = 0, h = 0;
  channel_size(block, row.offset, &w, &h);
  return out(buf, size, "%d", h);
}

const char* setHeight(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  int64_t v = 0;
  // Likewise 0 is accepted; otherwise the height must lie in 120..1080 for channel 0 or 120..576
  // for channel 1.
  if (!param_parse_decimal(text, &v) || (v != 0 && (v < 120 || v > (row.offset == 0 ? 1080 : 576))))
    return "Invalid value";
  channel(block, row.offset).height = static_cast<uint16_t>(v);
  return nullptr;
}

int getScaledWidth(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  int w = 0, h = 0;
  channel_size(block, row.offset, &w, &h);
  switch (channel(block, row.offset).aspect_ratio) {
  // The width follows the height and the aspect ratio: height 480 at 4:3 gives 640, and height 720
  // at 16:9 gives 1280. Integer division drops any fraction.
  case 1: return out(buf, size, "%d", h * 4 / 3);
  case 2: return out(buf, size, "%d", h * 16 / 9);
  default: return out(buf, size, "%d", w);
  }
}

int getVideoLock(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  return out(buf, size, "%d", int(core_hooks().input().video_status));
}

const char* setVideoCounter(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  int64_t v = 0;
  if (!param_parse_decimal(text, &v) || v < 0 || v > UINT32_MAX)
    return "Invalid value";
  // A call that is not live only checks the range 0..UINT32_MAX.
  if (live) {
    g_video_counter = static_cast<uint32_t>(v);
    g_video_counter_set = true;
  }
  return nullptr;
}

int getCaptureResolution(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  const HookInput in = core_hooks().input();
  if (in.video_status == 0)
    return out(buf, size, "%s", "No video lock");
  int w = in.width, h = in.height;
  char scan = in.interlaced == 1 ? 'i' : 'p';
  int rate = in.frame_rate;
  // The rate is in millihertz: 1920x1080 interlaced at 59940 prints "1920x1080i59.94", with the
  // fraction cut to two digits.
  if (rate % 1000 != 0)
    return out(buf, size, "%dx%d%c%d.%02d", w, h, scan, rate / 1000, rate % 1000 / 10);
  return out(buf, size, "%dx%d%c%d", w, h, scan, rate / 1000);
}

const char* setStreamState(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  int state = -1;
  // Prefixes in any case are accepted, so "s" matches "start" first and starts the stream.
  if (begins_name(text, "start"))
    state = 1;
  else if (begins_name(text, "stop"))
    state = 0;
  if (state < 0)
    return "Invalid state";
  if (live)
    stream_set_state_by_id(static_cast<int>(row.offset), state);
  return nullptr;
}

int getStreamStatus(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  return out(buf, size, "%s", stream_get_state_by_id(static_cast<int>(row.offset)) == 1 ? "Streaming" : "Stopped");
}

int getRecordingStatus(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  return core_hooks().recording_status(buf, size);
}

int getRecordingStorage(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  return core_hooks().recording_storage(buf, size);
}

int getOutputPassthru(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  // Passthru reads 1 only while the display mode is 1, and colour bars only while it is 2.
  return out(buf, size, "%d", core_hooks().display_mode() == 1);
}

const char* setOutputPassthru(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  int64_t v = 0;
  if (!param_parse_decimal(text, &v))
    return "Invalid value";
  // The number is only validated; the hook receives the original text.
  return live ? core_hooks().output_passthru(text) : nullptr;
}

int getOutputColorbars(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  return out(buf, size, "%d", core_hooks().display_mode() == 2);
}

const char* setOutputColorbars(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  int64_t v = 0;
  if (!param_parse_decimal(text, &v))
    return "Invalid value";
  return live ? core_hooks().output_colorbars(text) : nullptr;
}

const char* setTimestamp(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  int64_t v = 0;
  if (!param_parse_decimal(text, &v) || v < 0 || v > UINT32_MAX)
    return "Invalid value";
  if (live)
    clock_90k_set(static_cast<uint32_t>(v));
  return nullptr;
}

int getTimestamp(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  return out(buf, size, "%lu", static_cast<unsigned long>(clock_90k()));
}

const char* setReboot(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  int64_t v = 0;
  if (!param_parse_decimal(text, &v))
    return "Invalid value";
  // Only a live 1 requests a reboot; other numbers are accepted and have no effect.
  if (live && v == 1)
    quit_code_set(kQuitReboot);
  return nullptr;
}

const char* setKeyPress(std::string_view text, const ParamEntry& row, ParamBlock& block, bool live) {
  int64_t n = 0;
  if (!param_parse_decimal(text, &n) || n < 0)
    return "Invalid value";
  if (live)
    core_hooks().post_key(n >= 32 ? 0u : 1u << n);
  return nullptr;
}

int getBoardModel(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  return out(buf, size, "%d", model_brd.load());
}

int getLatency(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  int idx = static_cast<int>(row.offset);
  StreamLatency l = stream_latency_get(idx);
  // Reading resets the counters, so each read covers the time since the previous one.
  stream_latency_reset(idx);
  // A count of 0 is taken as 1 so the average never divides by zero. Dividing by 90 gives the
  // milliseconds the text names, e.g. 4500 becomes 50.
  uint32_t count = l.count ? l.count : 1;
  return out(buf, size, "min:%d max:%d avg:%d (ms)", static_cast<int>(l.minimum / 90),
             static_cast<int>(l.maximum / 90), static_cast<int>(l.sum / count / 90));
}

int getCustomZipSize(char* buf, size_t size, const ParamEntry& row, const ParamBlock& block) {
  return out(buf, size, "%d", core_hooks().branding_archive_size());
}
