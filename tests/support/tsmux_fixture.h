// A multiplexer set up as a stream reader sets it up, with its output
// gathered in one vector.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "record/mux/tsmux.h"

enum class TsAudio { kNone, kAac, kPcm302m };

// Fills in the state's PIDs, stream types and AVC profile and level. Without sound, the audio
// fields are left as tsmux_alloc gave them. The 302M case copies exactly four registration bytes,
// with no terminator.
inline void tsmux_setup_like_reader(TsMuxState* s, TsAudio audio) {
  s->pmt_pid = TS_PID_PMT;
  s->pcr_pid = TS_PID_PCR;
  s->last_tables_time = 0x100000;
  s->last_sit_time = 0x100000;
  s->video.pid = TS_PID_VIDEO;
  s->video.stream_type = TS_TYPE_H264;
  s->video.avc_profile = 100;
  s->video.avc_level = 40;
  if (audio == TsAudio::kAac) {
    s->audio.pid = TS_PID_AUDIO;
    s->audio.stream_type = TS_TYPE_AAC;
  } else if (audio == TsAudio::kPcm302m) {
    s->audio.pid = TS_PID_PCM;
    s->audio.stream_type = TS_TYPE_PRIVATE_PES;
    s->audio.s302m = 1;
    std::memcpy(s->audio.registration, "BSSD", 4);
  }
}

struct TestMux {
  TsMuxState* s;
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf;
  // buf is allocated before the body runs the setup, and every write offers all 4 MiB of it to the
  // multiplexer as output space. Copying is deleted because the destructor frees s.
  explicit TestMux(TsAudio audio) : s(tsmux_alloc()), buf(4 << 20) { tsmux_setup_like_reader(s, audio); }
  ~TestMux() { tsmux_free(s); }
  TestMux(const TestMux&) = delete;
  TestMux& operator=(const TestMux&) = delete;
  // Only a positive count is appended to out. A zero or negative result leaves out as it was and
  // is returned to the caller.
  int write(uint32_t pid, const std::vector<uint8_t>& frame) {
    const int n = tsmux_write(s, pid, buf.data(), buf.size(), frame.data(), static_cast<uint32_t>(frame.size()));
    if (n > 0) out.insert(out.end(), buf.begin(), buf.begin() + n);
    return n;
  }
};
