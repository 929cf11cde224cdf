// Fuzzes the audio output's walk through a buffer of AAC frames with the
// real decoder behind it, as the audio output runs it: an audio buffer of at
// most 4096 bytes, ADTS frames or raw ones, each header checked, each window
// decoded into a stereo frame of at most 4096 bytes. A frame at another rate
// makes the walk stop, the "device" change and the walk go on from there.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>

#include "capture/sound_adts.h"
#include "platform/arena.h"
#include "platform/codec/adec1.h"
#include "platform/platform_log.h"

namespace {

struct Walk {
  Engine_Handle engine = nullptr;
  Adec1_Handle dec = nullptr;
  int32_t dec_rate = 0;
  int dec_channels = 0;
  int32_t device_rate = 48000;
  Buffer_Handle window = nullptr;
  Buffer_Handle out = nullptr;
  std::map<std::pair<int32_t, int>, Adec1_Handle> decoders;
};

int decode(void* ctx, std::span<const uint8_t> w, int32_t rate, int channels, int payload) {
  auto& s = *static_cast<Walk*>(ctx);
  channels = channels == 1 ? 1 : 2;
  if (!s.dec || s.dec_rate != rate || s.dec_channels != channels) {
    // One decoder per rate and channel configuration, kept for the whole
    // run: making one is far slower than the walk, and mutated headers
    // change the rate all the time.
    Adec1_Handle& kept = s.decoders[{rate, channels}];
    if (!kept) {
      AUDDEC1_Params p = Adec1_Params_DEFAULT;
      p.sampleRate = rate;
      p.channels = channels;
      kept = Adec1_create(s.engine, "aacdec", &p, nullptr);
    }
    s.dec = kept;
    s.dec_rate = rate;
    s.dec_channels = channels;
    if (!s.dec)
      return 0;
  }
  Buffer_setUserPtr(s.window, const_cast<uint8_t*>(w.data()));
  Buffer_setSize(s.window, int32_t(w.size()));
  Buffer_setNumBytesUsed(s.window, int32_t(w.size()));
  if (Adec1_process(s.dec, s.window, s.out) < 0)
    return 0;
  if (Buffer_getNumBytesUsed(s.out) > Adec1_MaxOutBytes || Buffer_getNumBytesUsed(s.window) > int32_t(w.size()))
    __builtin_trap();
  (void)payload;
  return Buffer_getNumBytesUsed(s.window);
}

const AdtsWalkOps kOps = {
    [](void* ctx) { return static_cast<Walk*>(ctx)->device_rate; },
    [](void* ctx, int32_t rate) {
      auto& s = *static_cast<Walk*>(ctx);
      if (rate == s.device_rate)
        return true;
      s.device_rate = rate;
      return false;
    },
    decode,
    [](void*, size_t) {},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made once and never freed: the decoders it keeps stay reachable.
  static Walk& walk = *[] {
    auto* w = new Walk;
    // The decoder's complaints about mutated frames are not what is looked for.
    platform_log_set_sink([](const char*) {});
    arena_init();
    w->engine = Engine_open("encode", nullptr, nullptr);
    Buffer_Attrs ref = Buffer_Attrs_DEFAULT;
    ref.reference = true;
    w->window = Buffer_create(4096, &ref);
    w->out = Buffer_create(Adec1_MaxOutBytes, nullptr);
    return w;
  }();
  const std::span<const uint8_t> buf(data, std::min<size_t>(size, 4096));
  size_t at = 0;
  for (int changes = 0; changes < 16 && at < buf.size(); ++changes) {
    const size_t stop = adts_walk(buf, at, kOps, &walk);
    if (stop >= buf.size() || stop < at)
      break;
    at = stop;
  }
  return 0;
}
