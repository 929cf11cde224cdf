// The JPEG encoder on its own: images that djpeg decodes without a word and
// that match the picture, NV12 and UYVY in, rotation, the output bound and
// its overflow count, refused parameters and injected failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tests/support/codec_test_util.h"
#include "tests/support/run_tool.h"
#include "platform/codec/codec_fault.h"
#include "platform/codec/engine.h"
#include "platform/codec/jpegenc.h"

namespace {

// Decoded luma plane: px holds w*h bytes row by row, and an all-zero Gray (w == 0) means djpeg's
// output could not be read.
struct Gray {
  int w = 0, h = 0;
  std::vector<uint8_t> px;
};

// djpeg's grayscale decoding of a file: the luma plane as coded. Warnings end
// up in *messages.
Gray djpeg_gray(const std::string& path, std::string* messages) {
  Gray g;
  // The PGM is written beside the JPEG with ".pgm" appended, so each input path gets its own
  // decoded file.
  const std::string pgm = path + ".pgm";
  const ToolResult r = run_tool({"djpeg", "-grayscale", "-pnm", "-outfile", pgm, path});
  if (messages)
    *messages = r.out + r.err;
  const std::vector<uint8_t> f = read_file(pgm);
  int maxval = 0, consumed = 0;
  // The header as a terminated text (the file's bytes are not).
  const std::string head(f.begin(), f.begin() + static_cast<long>(std::min<size_t>(f.size(), 64)));
  // The %n conversion records how many header characters were read up to maxval; a file under 16
  // bytes or a header that does not parse gives an empty Gray.
  if (f.size() < 16 || std::sscanf(head.c_str(), "P5 %d %d %d%n", &g.w, &g.h, &maxval, &consumed) != 3)
    return Gray{};
  // One whitespace byte after maxval separates the header from the samples; for "P5 320 240
  // 255\n", consumed is 14 and the pixels start at byte 15.
  const size_t start = static_cast<size_t>(consumed) + 1;
  // One byte per sample is assumed, so a file shorter than the header plus w*h bytes counts as
  // unreadable rather than being read out of range.
  if (f.size() < start + static_cast<size_t>(g.w) * g.h)
    return Gray{};
  g.px.assign(f.begin() + static_cast<long>(start), f.begin() + static_cast<long>(start) + g.w * g.h);
  return g;
}

// Owns one engine and one jpegenc instance for the whole object; callers must call set() before
// encode(), and the destructor releases the instance before closing the engine.
class Jpeg {
public:
  // The maximum size is fixed here at 1920x1080, so set() refuses wider inputs; forceChromaFormat
  // picks the coded subsampling, and a failed create leaves handle null for the tests to check.
  explicit Jpeg(int force_chroma = XDM_YUV_422P) {
    engine = Engine_open("encode", nullptr, nullptr);
    IJPEGENC_Params p = JPEGENC_DEFAULT_PARAMS;
    p.imgencParams.maxWidth = 1920;
    p.imgencParams.maxHeight = 1080;
    p.imgencParams.forceChromaFormat = force_chroma;
    handle = IMGENC1_create(engine, "jpegenc", &p.imgencParams);
    // dyn is kept as a member: set() overwrites only the fields it takes, and every other field
    // keeps the default value given here across calls.
    dyn = JPEGENC_DEFAULT_DYNAMICPARAMS;
    dyn.rstInterval = 84;
  }
  ~Jpeg() {
    IMGENC1_delete(handle);
    Engine_close(engine);
  }
  // pitch_px is the capture width in pixels, so UYVY callers pass half the byte pitch; the control
  // result is returned, and ext, when given, receives the extended error.
  int32_t set(int w, int h, int pitch_px, bool uyvy, int q, int rotation, int32_t* ext = nullptr) {
    dyn.imgencDynamicParams.inputChromaFormat = uyvy ? XDM_YUV_422ILE : XDM_YUV_420SP;
    dyn.imgencDynamicParams.inputWidth = w;
    dyn.imgencDynamicParams.inputHeight = h;
    dyn.imgencDynamicParams.captureWidth = pitch_px;
    dyn.imgencDynamicParams.qValue = q;
    dyn.rotation = static_cast<uint16_t>(rotation);
    IJPEGENC_Status st{};
    // The size field tells the codec how large a status record it may fill, which here is the
    // JPEG-specific one.
    st.imgencStatus.size = sizeof st;
    const int32_t r = IMGENC1_control(handle, XDM_SETPARAMS, &dyn.imgencDynamicParams, &st.imgencStatus);
    if (ext)
      *ext = st.imgencStatus.extendedError;
    return r;
  }
  // Encodes into a buffer of cap bytes followed by a guard band.
  int32_t encode(std::vector<uint8_t>& pic, int w, int h, int pitch_bytes, bool uyvy, size_t cap,
                 std::vector<uint8_t>& jpeg, bool two_buffers = true) {
    XDM1_BufDesc in{};
    // UYVY input, or NV12 when two_buffers is false, goes in as a single descriptor; otherwise
    // NV12 is split at pitch_bytes*h, so a 352-byte pitch at 240 rows puts chroma at byte 84480.
    if (uyvy || !two_buffers) {
      in.numBufs = 1;
      in.descs[0] = {pic.data(), static_cast<int32_t>(pic.size()), 0};
    } else {
      in.numBufs = 2;
      const size_t luma = static_cast<size_t>(pitch_bytes) * h;
      in.descs[0] = {pic.data(), static_cast<int32_t>(luma), 0};
      in.descs[1] = {pic.data() + luma, static_cast<int32_t>(pic.size() - luma), 0};
    }
    // 512 guard bytes follow the cap bytes the codec is told about, and any change to them after
    // process() counts as a write past the end.
    buf.assign(cap + 512, 0x5A);
    XDM1_BufDesc out{};
    out.numBufs = 1;
    out.descs[0] = {buf.data(), static_cast<int32_t>(cap), 0};
    IIMGENC1_InArgs ia{sizeof ia};
    // The output args are reset on each call, so a check can never see bytesGenerated or
    // extendedError left over from an earlier encode.
    args = IIMGENC1_OutArgs{};
    args.size = sizeof args;
    const int32_t r = IMGENC1_process(handle, &in, &out, &ia, &args);
    for (size_t i = cap; i < buf.size(); i++)
      if (buf[i] != 0x5A) {
        ADD_FAILURE() << "write past the output buffer";
        break;
      }
    // On overflow bytesGenerated reports the full image size, not the bytes stored, so the copy is
    // clamped to cap; on failure jpeg is left as it was.
    if (r == XDM_EOK)
      jpeg.assign(buf.begin(), buf.begin() + std::min<long>(args.bytesGenerated, static_cast<long>(cap)));
    (void)w;
    return r;
  }
  Engine_Handle engine = nullptr;
  IMGENC1_Handle handle = nullptr;
  IJPEGENC_DynamicParams dyn{};
  IIMGENC1_OutArgs args{};
  std::vector<uint8_t> buf;
};

// PSNR of the decoded luma against the source frame, mapping each output pixel back through the
// rotation; at 90 degrees, output (x, y) comes from source (y, height-1-x), so g.w equals
// src.height.
double psnr(const Gray& g, const MovingSource& src, int frame, int rotation) {
  double se = 0;
  for (int y = 0; y < g.h; y++)
    for (int x = 0; x < g.w; x++) {
      int sx = x, sy = y;
      if (rotation == 90) {
        sx = y;
        sy = src.height - 1 - x;
      } else if (rotation == 180) {
        sx = src.width - 1 - x;
        sy = src.height - 1 - y;
      } else if (rotation == 270) {
        sx = src.width - 1 - y;
        sy = x;
      }
      const double d = double(g.px[static_cast<size_t>(y) * g.w + x]) - src.luma(frame, sx, sy);
      se += d * d;
    }
  const double mse = se / (double(g.w) * g.h);
  // Identical planes give an MSE of zero, and 99 dB stands in for the infinite value that log10
  // would produce.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Pins the byte sizes of the parameter and status records and the offset of rotation, so any
// change to their layout fails here.
TEST(JpegEnc, RecordSizes) {
  EXPECT_EQ(sizeof(IJPEGENC_Params), 24u);
  EXPECT_EQ(sizeof(IJPEGENC_DynamicParams), 44u);
  EXPECT_EQ(sizeof(IIMGENC1_Status), 156u);
  EXPECT_EQ(sizeof(IJPEGENC_Status), 160u);
  EXPECT_EQ(offsetof(IJPEGENC_DynamicParams, rotation), 36u);
}

// Size and fidelity rise with the quality; djpeg decodes every image without
// a message, in both input formats and both subsamplings.
TEST(JpegEnc, QualityScaleNv12AndUyvy) {
  TempDir dir;
  for (const bool uyvy : {false, true}) {
    for (const int chroma : {XDM_YUV_422P, XDM_YUV_420P}) {
      SCOPED_TRACE(testing::Message() << (uyvy ? "UYVY" : "NV12") << " chroma " << chroma);
      Jpeg j(chroma);
      ASSERT_NE(j.handle, nullptr);
      // UYVY takes 2 bytes per pixel, so its 704-byte pitch is 352 pixels, the same pitch the NV12
      // run uses.
      const int w = 320, h = 240, pitch = uyvy ? 704 : 352;
      MovingSource src(w, h, pitch);
      std::vector<uint8_t> pic;
      if (uyvy)
        src.uyvy(7, pic);
      else
        src.nv12(7, pic);
      size_t prev_size = 0;
      double prev_psnr = 0;
      // The same frame is encoded at rising quality; size and PSNR must both rise strictly,
      // starting from 0, at each step.
      for (const int q : {10, 50, 90}) {
        ASSERT_EQ(j.set(w, h, uyvy ? pitch / 2 : pitch, uyvy, q, 0), XDM_EOK);
        std::vector<uint8_t> jpeg;
        ASSERT_EQ(j.encode(pic, w, h, pitch, uyvy, 1 << 20, jpeg), XDM_EOK);
        EXPECT_EQ(j.args.extendedError, 0);
        ASSERT_GE(jpeg.size(), 4u);
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
        EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
        const std::string path = dir.file(std::string(uyvy ? "uyvy" : "nv12") + std::to_string(chroma) + "_q" +
                                          std::to_string(q) + ".jpg");
        ASSERT_TRUE(write_file(path, jpeg));
        std::string msg;
        const Gray g = djpeg_gray(path, &msg);
        EXPECT_EQ(msg, "");
        ASSERT_EQ(g.w, w);
        ASSERT_EQ(g.h, h);
        const double p = psnr(g, src, 7, 0);
        EXPECT_GT(jpeg.size(), prev_size) << "q " << q;
        EXPECT_GT(p, prev_psnr) << "q " << q;
        prev_size = jpeg.size();
        prev_psnr = p;
      }
      // After the loop prev_psnr holds the quality-90 result.
      EXPECT_GT(prev_psnr, 30.0);
    }
  }
}

TEST(JpegEnc, Rotation) {
  TempDir dir;
  Jpeg j;
  // A height of 176 makes the 90 and 270 degree outputs 176 wide and 320 high.
  const int w = 320, h = 176, pitch = 320;
  MovingSource src(w, h, pitch);
  std::vector<uint8_t> pic;
  src.nv12(3, pic);
  for (const int rot : {0, 90, 180, 270}) {
    SCOPED_TRACE(rot);
    ASSERT_EQ(j.set(w, h, pitch, false, 90, rot), XDM_EOK);
    std::vector<uint8_t> jpeg;
    // Only the 90 degree pass hands NV12 over as a single buffer, so the single-descriptor path is
    // also exercised with rotation.
    ASSERT_EQ(j.encode(pic, w, h, pitch, false, 1 << 20, jpeg, rot != 90), XDM_EOK);
    const std::string path = dir.file("rot" + std::to_string(rot) + ".jpg");
    ASSERT_TRUE(write_file(path, jpeg));
    std::string msg;
    const Gray g = djpeg_gray(path, &msg);
    EXPECT_EQ(msg, "");
    EXPECT_EQ(g.w, rot % 180 ? h : w);
    EXPECT_EQ(g.h, rot % 180 ? w : h);
    // A failed decode leaves g empty, and the PSNR loop would then divide zero by zero.
    if (g.w > 0)
      EXPECT_GT(psnr(g, src, 3, rot), 30.0);
  }
}

// An image larger than the buffer: the buffer holds its first bytes, the
// count says how large it is; a buffer of exactly that size takes it whole.
TEST(JpegEnc, OutputOverflowCounts) {
  Jpeg j;
  const int w = 320, h = 240;
  MovingSource src(w, h, w);
  std::vector<uint8_t> pic, whole, part, exact;
  src.nv12(1, pic);
  // Quality 95 makes the image large enough (over 20000 bytes) that every cap tried below is
  // smaller than it.
  ASSERT_EQ(j.set(w, h, w, false, 95, 0), XDM_EOK);
  ASSERT_EQ(j.encode(pic, w, h, w, false, 1 << 20, whole), XDM_EOK);
  const size_t n = whole.size();
  ASSERT_GT(n, 20000u);
  for (const size_t cap : {size_t{1000}, size_t{4096}, size_t{4097}, n - 1}) {
    SCOPED_TRACE(cap);
    ASSERT_EQ(j.encode(pic, w, h, w, false, cap, part), XDM_EOK);
    // The count is the full image size n even though only cap bytes were stored.
    EXPECT_EQ(static_cast<size_t>(j.args.bytesGenerated), n);
    EXPECT_EQ(j.args.extendedError, JPEGENC_WARN_OUTPUT_OVERFLOW);
    ASSERT_EQ(part.size(), cap);
    // The bytes that fit must be exactly the start of the full image, not some other truncated
    // output.
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));
  }
  // A buffer of exactly n bytes must take the whole image with no overflow warning.
  ASSERT_EQ(j.encode(pic, w, h, w, false, n, exact), XDM_EOK);
  EXPECT_EQ(j.args.extendedError, 0);
  EXPECT_EQ(exact, whole);
}

// Each case changes a single field from an accepted 320x240 NV12 setup; width 1922 is above the
// 1920 maximum given at creation.
TEST(JpegEnc, RefusedParametersAndBuffers) {
  struct Case {
    const char* what;
    int w, h, pitch, q, rot;
    bool uyvy;
    int32_t ext;
  } cases[] = {
      {"quality 0", 320, 240, 320, 0, 0, false, JPEGENC_ERR_INVALID_QVALUE},
      {"quality 101", 320, 240, 320, 101, 0, false, JPEGENC_ERR_INVALID_QVALUE},
      {"rotation 45", 320, 240, 320, 50, 45, false, JPEGENC_ERR_INVALID_ROTATION},
      {"width above maximum", 1922, 240, 1922, 50, 0, false, JPEGENC_ERR_INVALID_INPUTWIDTH},
      {"odd NV12 height", 320, 239, 320, 50, 0, false, JPEGENC_ERR_INVALID_INPUTHEIGHT},
      {"pitch below width", 320, 240, 318, 50, 0, false, JPEGENC_ERR_INVALID_CAPTUREWIDTH},
  };
  Jpeg j;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int32_t ext = 0;
    EXPECT_EQ(j.set(c.w, c.h, c.pitch, c.uyvy, c.q, c.rot, &ext), XDM_EFAIL);
    EXPECT_EQ(ext, c.ext);
  }
  // set() only ever selects 422ILE or 420SP, so the planar 4:2:0 input format is written straight
  // into the dynamic params.
  j.dyn.imgencDynamicParams.inputChromaFormat = XDM_YUV_420P;
  IJPEGENC_Status st{};
  st.imgencStatus.size = sizeof st;
  EXPECT_EQ(IMGENC1_control(j.handle, XDM_SETPARAMS, &j.dyn.imgencDynamicParams, &st.imgencStatus), XDM_EFAIL);
  EXPECT_EQ(st.imgencStatus.extendedError, JPEGENC_ERR_INVALID_INPUTCHROMAFORMAT);

  // Buffers too small for the picture are refused before anything is read.
  ASSERT_EQ(j.set(320, 240, 320, false, 50, 0), XDM_EOK);
  // For 320x240 NV12 the encoder wants two buffers: 76800 bytes of luma and 38400 of interleaved
  // chroma.
  EXPECT_EQ(IMGENC1_control(j.handle, XDM_GETBUFINFO, nullptr, &st.imgencStatus), XDM_EOK);
  EXPECT_EQ(st.imgencStatus.bufInfo.minNumInBufs, 2);
  EXPECT_EQ(st.imgencStatus.bufInfo.minInBufSize[0], 320 * 240);
  EXPECT_EQ(st.imgencStatus.bufInfo.minInBufSize[1], 320 * 120);
  // One byte short of the 115200 bytes the picture needs.
  std::vector<uint8_t> pic(320 * 240 * 3 / 2 - 1, 128), jpeg;
  EXPECT_EQ(j.encode(pic, 320, 240, 320, false, 1 << 20, jpeg, false), XDM_EFAIL);
  EXPECT_EQ(j.args.extendedError, JPEGENC_ERR_INPUTBUF);
  // Split in two, the same short picture leaves a 38399-byte chroma buffer, which must also be
  // refused.
  EXPECT_EQ(j.encode(pic, 320, 240, 320, false, 1 << 20, jpeg, true), XDM_EFAIL);
  pic.resize(320 * 240 * 3 / 2);
  EXPECT_EQ(j.encode(pic, 320, 240, 320, false, 1 << 20, jpeg, false), XDM_EOK);
  ASSERT_EQ(j.set(320, 240, 320, true, 50, 0), XDM_EOK);
  // 640*239+639 is 153599 bytes, one short of 240 UYVY rows of 640 bytes.
  std::vector<uint8_t> uyvy(640 * 239 + 639, 128);
  EXPECT_EQ(j.encode(uyvy, 320, 240, 640, true, 1 << 20, jpeg), XDM_EFAIL);

  // Creation.
  IJPEGENC_Params p = JPEGENC_DEFAULT_PARAMS;
  // A coded format of 4:4:4 is refused at creation, so no instance is returned.
  p.imgencParams.forceChromaFormat = XDM_YUV_444P;
  EXPECT_EQ(IMGENC1_create(j.engine, "jpegenc", &p.imgencParams), nullptr);
  p = JPEGENC_DEFAULT_PARAMS;
  // JPEG creation params given under the name h264enc must yield no instance and leave
  // Engine_ENOTAVAIL as the engine's last error.
  EXPECT_EQ(IMGENC1_create(j.engine, "h264enc", &p.imgencParams), nullptr);
  EXPECT_EQ(Engine_getLastError(j.engine), Engine_ENOTAVAIL);
}

TEST(JpegEnc, InjectedFailures) {
  // Starts and ends with no armed fault, so arming here cannot affect other tests.
  codec_fault_clear();
  codec_fault_arm(CodecCall::imgenc_create);
  {
    Jpeg j;
    EXPECT_EQ(j.handle, nullptr);
  }
  Jpeg j;
  ASSERT_NE(j.handle, nullptr);
  codec_fault_arm(CodecCall::imgenc_setparams);
  int32_t ext = 0;
  // An armed fault fails the next call of its kind once; the call straight after it succeeds.
  EXPECT_EQ(j.set(320, 240, 320, false, 50, 0, &ext), XDM_EFAIL);
  EXPECT_EQ(ext, static_cast<int32_t>(CODEC_ERR_INJECTED));
  ASSERT_EQ(j.set(320, 240, 320, false, 50, 0), XDM_EOK);
  std::vector<uint8_t> pic(320 * 240 * 3 / 2, 100), jpeg;
  codec_fault_arm(CodecCall::imgenc_process);
  EXPECT_EQ(j.encode(pic, 320, 240, 320, false, 1 << 20, jpeg), XDM_EFAIL);
  EXPECT_EQ(j.args.extendedError, static_cast<int32_t>(CODEC_ERR_INJECTED));
  EXPECT_EQ(j.encode(pic, 320, 240, 320, false, 1 << 20, jpeg), XDM_EOK);
  codec_fault_clear();
}

}  // namespace
