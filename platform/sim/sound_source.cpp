/*
 * Produces the samples of the simulated audio inputs, and reads and writes 16-bit PCM WAV data.
 * Parsing turns a setting's text into a SimSoundSource; for a WAV file, one of its channels is
 * loaded into memory. sim_sound_sample then computes any frame's sample from that source alone, so
 * the sound depends only on the frame number, which sim_sound_frame_at derives from a monotonic
 * time. sim_wav_parse serves the WAV loading here, and sim_wav_header writes the matching 44-byte
 * header.
 */
#include "platform/sim/sound_source.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/fileio.h"

namespace {

constexpr size_t kWavMaxBytes = size_t(64) << 20;
constexpr double kTwoPi = 6.283185307179586;

// A number made only of digits, 1 to max.
bool parse_count(const std::string& text, int64_t max, int64_t& out) {
  // At most nine digits, so the value stays below 10^9 and cannot overflow before the range check.
  if (text.empty() || text.size() > 9)
    return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    out = out * 10 + (c - '0');
  }
  return out >= 1 && out <= max;
}

uint32_t chunk_id(std::span<const uint8_t> at) { return le32_get(at); }
constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
         uint32_t(uint8_t(s[3])) << 24;
}

int load_wav(const std::string& path, int channel, SimSoundSource& out, std::string& err) {
  std::string bytes;
  if (pf_read_file(path.c_str(), bytes, kWavMaxBytes) != 0) {
    err = "cannot read " + path;
    return -1;
  }
  const std::span<const uint8_t> file(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  SimWavFormat f;
  size_t at = 0, len = 0;
  if (sim_wav_parse(file, f, at, len) != 0) {
    err = path + " is not a 16-bit PCM WAV file";
    return -1;
  }
  // Frames are whole interleaved groups of 2-byte samples, and a trailing partial frame is
  // dropped: 1000 data bytes in stereo give 250 frames.
  const size_t frames = len / (2u * f.channels);
  if (frames == 0) {
    err = path + " holds no samples";
    return -1;
  }
  // A channel the file lacks falls back to its first, so a mono file feeds both inputs.
  const int ch = channel < f.channels ? channel : 0;
  out.wav.resize(frames);
  for (size_t i = 0; i < frames; ++i)
    out.wav[i] = int16_t(le16_get(file.subspan(at + (i * f.channels + size_t(ch)) * 2, 2)));
  out.wav_rate = f.rate;
  out.kind = SimSoundKind::kWav;
  return 0;
}

}  // namespace

int sim_sound_source_parse(const std::string& text, int channel, SimSoundSource& out, std::string& err) {
  out = SimSoundSource{};
  if (text == "silence")
    return 0;
  if (text == "click") {
    out.kind = SimSoundKind::kClick;
    return 0;
  }
  if (text.rfind("tone:", 0) == 0) {
    int64_t hz = 0;
    if (!parse_count(text.substr(5), 20000, hz)) {
      err = "bad tone \"" + text + "\" (tone:1 to tone:20000)";
      return -1;
    }
    out.kind = SimSoundKind::kTone;
    out.hz = int32_t(hz);
    return 0;
  }
  if (text.size() > 4 && text.compare(text.size() - 4, 4, ".wav") == 0)
    return load_wav(text[0] == '/' ? text : "/" + text, channel, out, err);
  err = "unknown sound source \"" + text + "\" (tone:HZ, click, silence or a .wav file)";
  return -1;
}

int16_t sim_sound_sample(const SimSoundSource& s, int64_t n, uint32_t rate) {
  if (rate == 0)
    return 0;
  switch (s.kind) {
    case SimSoundKind::kTone: {
      // The phase from an exact remainder, so that it never loses precision.
      const int64_t r = int64_t(rate);
      // cycle is hz·n mod rate, computed from n mod rate, so large frame numbers keep full
      // precision and a negative n wraps into 0..rate-1. At 48000 Hz and 440 Hz, frame 100 gives
      // 44000, that is 44000/48000 of a period.
      const int64_t cycle = ((int64_t(s.hz) * (n % r)) % r + r) % r;
      return int16_t(std::lrint(kSimToneAmplitude * std::sin(kTwoPi * double(cycle) / double(rate))));
    }
    case SimSoundKind::kClick: {
      const int64_t r = int64_t(rate);
      const int64_t in_second = ((n % r) + r) % r;
      // The pulse covers the first rate/1000 frames of each second: 48 frames at 48000 Hz.
      return in_second < int64_t(rate / kSimClickFramesPerSecond) ? kSimClickLevel : int16_t(0);
    }
    case SimSoundKind::kWav: {
      const int64_t len = int64_t(s.wav.size());
      // The file loops: frame n plays sample n mod its length, indexed by frame whatever the rate
      // asked for.
      return len == 0 ? int16_t(0) : s.wav[size_t(((n % len) + len) % len)];
    }
    case SimSoundKind::kSilence:
      break;
  }
  return 0;
}

int64_t sim_sound_frame_at(int64_t mono_ns, uint32_t rate) {
  // The 128-bit product cannot overflow. When the remainder is negative the quotient is moved down
  // by one, giving the floor: -1 ns at 48000 Hz is frame -1, not 0.
  const __int128 f = __int128(mono_ns) * rate;
  const __int128 q = f / 1000000000;
  return int64_t(f % 1000000000 < 0 ? q - 1 : q);
}

int64_t sim_sound_frame_ns(int64_t frame, uint32_t rate) {
  // Truncates toward zero: frame 1 at 48000 Hz is 20833 ns.
  return rate == 0 ? 0 : int64_t(__int128(frame) * 1000000000 / rate);
}

std::vector<uint8_t> sim_wav_header(const SimWavFormat& f, uint32_t data_bytes) {
  std::vector<uint8_t> h(kSimWavHeaderBytes);
  std::span<uint8_t> o(h);
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size is the file size less its first 8 bytes, that is, the 36 header bytes after them
  // plus the data.
  le32_put(o.subspan(4), 36 + data_bytes);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  le32_put(o.subspan(16), 16);
  le16_put(o.subspan(20), 1);  // PCM
  le16_put(o.subspan(22), f.channels);
  le32_put(o.subspan(24), f.rate);
  // Byte rate and block align for 16-bit samples: 48000 Hz stereo gives 192000 and 4.
  le32_put(o.subspan(28), f.rate * f.channels * 2u);
  le16_put(o.subspan(32), uint16_t(f.channels * 2u));
  le16_put(o.subspan(34), 16);
  std::memcpy(h.data() + 36, "data", 4);
  le32_put(o.subspan(40), data_bytes);
  return h;
}

int sim_wav_parse(std::span<const uint8_t> file, SimWavFormat& f, size_t& data_offset, size_t& data_bytes) {
  if (file.size() < 12 || chunk_id(file) != fourcc("RIFF") || chunk_id(file.subspan(8)) != fourcc("WAVE"))
    return -1;
  bool have_fmt = false;
  size_t at = 12;
  // Each chunk is an 8-byte id and length, followed by its body.
  while (file.size() - at >= 8) {
    const uint32_t id = chunk_id(file.subspan(at));
    const size_t len = le32_get(file.subspan(at + 4));
    const size_t body = at + 8;
    const size_t room = file.size() - body;
    if (id == fourcc("fmt ")) {
      if (len < 16 || room < 16)
        return -1;
      const auto fmt = file.subspan(body, 16);
      const uint16_t tag = le16_get(fmt);
      f.channels = le16_get(fmt.subspan(2));
      f.rate = le32_get(fmt.subspan(4));
      const uint16_t bits = le16_get(fmt.subspan(14));
      if (tag != 1 || bits != 16 || f.channels < 1 || f.channels > 8 || f.rate == 0)
        return -1;
      have_fmt = true;
    } else if (id == fourcc("data")) {
      if (!have_fmt)
        return -1;
      data_offset = body;
      data_bytes = len < room ? len : room;  // a file still being written may state less or more
      return 0;
    }
    // A chunk that is passed over must fit wholly in the file.
    if (len > room)
      return -1;
    // An odd-length chunk is followed by one pad byte.
    at = body + len + (len & 1);
  }
  return -1;
}
