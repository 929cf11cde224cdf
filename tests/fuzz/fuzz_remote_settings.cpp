// Fuzzes the burn-in, upload, settings and diagnostic commands with their
// real handlers: the input is a run of requests (an opcode chosen from these
// commands by the first byte, an argument length, the argument bytes) on a
// burn-in channel with a DMA image and a parameter block of its own. After
// each upload it is decoded; after the run channel 0 renders a frame. Every reply
// must fit its packet; nothing may touch memory outside the records, the
// slots' data, the DMA image and the frame.
#include <sched.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/burnin.h"
#include "core/framecopy.h"
#include "core/param_block.h"
#include "core/worker.h"
#include "platform/arena.h"
#include "platform/clock.h"
#include "platform/sim/clock_sim.h"
#include "platform/dmai/dmai.h"
#include "tests/fuzz/osd_decode_wait.h"
#include "remote/cmd_exec.h"
#include "remote/cmd_status.h"

namespace {

constexpr uint8_t kOpcodes[] = {60,  61,  62,  63,  64,  65,  69,  70,  71,  72,  80,  81,  82,  83, 100,
                                101, 110, 111, 112, 113, 119, 120, 121, 122, 123, 129, 150, 151, 253};
constexpr int kWidth = 96, kHeight = 40;

struct Target {
  ParamBlock params{};
  uint8_t* dma = nullptr;
  uint32_t dma_phys = 0;
  uint8_t* frame = nullptr;
  uint32_t frame_phys = 0;
};

Target& target() {
  static Target t = [] {
    Target n;
    std::freopen("/dev/null", "w", stdout);  // the DMA line
    arena_init();
    Dmai_init();
    Framecopy2_open();
    const timeval held{1700000000, 0};
    clock_wall_hold(&held);
    n.dma = static_cast<uint8_t*>(arena_alloc(kOsdDmaImageSize, 32, &n.dma_phys));
    n.frame = static_cast<uint8_t*>(arena_alloc(kWidth * kHeight * 3 / 2, 32, &n.frame_phys));
    return n;
  }();
  return t;
}

void run_request(uint8_t op, const uint8_t* args, size_t n) {
  CmdPacket rq;
  pkt_init_request(&rq, op);
  pkt_put_bytes(&rq, args, n);
  pkt_append_checksum(&rq);
  if (rq.error)
    return;  // more arguments than a request holds
  pkt_cobs_encode(&rq);
  const auto frame = pkt_frame(&rq);
  if (frame.size() > kCmdPacketSize)
    return;
  CmdPacket in{};
  std::memcpy(in.bytes, frame.data(), frame.size());
  pkt_decode_frame(&in, frame.size());
  if (in.error || pkt_get_u8(&in) != kCmdRequest)
    std::abort();
  CmdPacket out;
  pkt_init_reply(&out);
  cmd_exec(&in, &out);
  if (out.error || out.wr > 3 + kCmdPayloadMax)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Target& t = target();
  t.params = kParamDefaults;
  osdInit(&t.params);
  osdSetFrameFormat(0, kWidth, kHeight, 0, kWidth);
  osdSetDMA(0, t.dma, t.dma_phys);
  cmd_init(&t.params);
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t op = kOpcodes[data[at] % sizeof kOpcodes];
    const size_t n = std::min<size_t>(data[at + 1], size - at - 2);
    run_request(op, data + at + 2, n);
    if (op == 72)
      wait_decodes();  // one run, one order of events: each image is decoded before the next request
    at += 2 + n;
  }
  std::memset(t.frame, 0x80, kWidth * kHeight * 3 / 2);
  osdRender(0, t.frame, t.frame_phys);
  cmd_cleanup();
  osdInit(nullptr);
  return 0;
}
