// Fuzzes the H.264 decoder with access units as playback hands them over:
// the input is a run of units, each with a two-byte length in front, and
// every unit goes through one process call. Anything must come back as a
// result, written only into the given planes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/codec/h264vdec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
  IH264VDEC_Params p = H264VDEC_DEFAULT_PARAMS;
  p.viddecParams.maxWidth = 352;
  p.viddecParams.maxHeight = 288;
  VIDDEC2_Handle dec = VIDDEC2_create(engine, "h264dec", &p.viddecParams);
  if (dec == nullptr)
    return 0;
  static std::vector<uint8_t> luma(352 * 288), chroma(352 * 144);
  int id = 1;
  size_t pos = 0;
  while (pos + 2 <= size && id < 16) {
    const size_t n = std::min<size_t>(size - pos - 2, size_t(data[pos]) << 8 | data[pos + 1]);
    std::vector<uint8_t> unit(data + pos + 2, data + pos + 2 + n);
    pos += 2 + n;
    XDM1_BufDesc ib{};
    ib.numBufs = 1;
    ib.descs[0] = {unit.data(), static_cast<int32_t>(unit.size()), 0};
    uint8_t* bufs[2] = {luma.data(), chroma.data()};
    int32_t sizes[2] = {static_cast<int32_t>(luma.size()), static_cast<int32_t>(chroma.size())};
    XDM_BufDesc ob{bufs, 2, sizes};
    IVIDDEC2_InArgs ia{sizeof ia, static_cast<int32_t>(unit.size()), id++};
    IVIDDEC2_OutArgs oa{};
    oa.size = sizeof oa;
    if (VIDDEC2_process(dec, &ib, &ob, &ia, &oa) != XDM_EOK && (oa.extendedError & XDM_FATALERROR))
      break;
  }
  VIDDEC2_delete(dec);
  return 0;
}
