// Fuzzes the JPEG decoder with whole files, as playback hands them over: it
// must return a result for anything, write only into its output buffer and
// read only the bytes it is given.
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/codec/jpegdec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
  static IMGDEC1_Handle dec = [] {
    IJPEGDEC_Params p = JPEGDEC_DEFAULT_PARAMS;
    p.imgdecParams.maxWidth = 640;
    p.imgdecParams.maxHeight = 480;
    IMGDEC1_Handle d = IMGDEC1_create(engine, "jpegdec", &p.imgdecParams);
    IJPEGDEC_DynamicParams dp = JPEGDEC_DEFAULT_DYNAMICPARAMS;
    IIMGDEC1_Status st{};
    st.size = sizeof st;
    IMGDEC1_control(d, XDM_SETPARAMS, &dp.imgdecDynamicParams, &st);
    return d;
  }();
  std::vector<uint8_t> in(data, data + size);
  static std::vector<uint8_t> out(640 * 2 * 480);
  XDM1_BufDesc ib{};
  ib.numBufs = 1;
  ib.descs[0] = {in.data(), static_cast<int32_t>(in.size()), 0};
  XDM1_BufDesc ob{};
  ob.numBufs = 1;
  ob.descs[0] = {out.data(), static_cast<int32_t>(out.size()), 0};
  IIMGDEC1_InArgs ia{sizeof ia, static_cast<int32_t>(in.size())};
  IIMGDEC1_OutArgs oa{};
  oa.size = sizeof oa;
  IMGDEC1_process(dec, &ib, &ob, &ia, &oa);
  return 0;
}
