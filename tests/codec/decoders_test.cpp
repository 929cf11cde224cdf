// The decoders: H.264 access units (ours and an independent encoder's, with
// B pictures) into NV12 output buffers, JPEG files into UYVY or NV12; the
// output bounds and damaged input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "tests/support/codec_test_util.h"
#include "tests/support/run_tool.h"
#include "platform/codec/codec_fault.h"
#include "platform/codec/h264vdec.h"
#include "platform/codec/h264venc.h"
#include "platform/codec/jpegdec.h"
#include "platform/codec/jpegenc.h"

namespace {

// Our encoder's access units for n pictures of the moving source.
std::vector<std::vector<uint8_t>> encode_units(Engine_Handle engine, int w, int h, int n, int gop) {
  // Encodes n pictures of MovingSource with our H.264 encoder. Both the intra and the IDR interval
  // are set to gop, so pictures 0, gop, 2*gop and so on are IDR. The limit is 1920 x 1088 and the
  // target is 2 Mbit/s.
  IH264VENC_Params p = H264VENC_DEFAULT_PARAMS;
  p.videncParams.maxWidth = 1920;
  p.videncParams.maxHeight = 1088;
  VIDENC1_Handle enc = VIDENC1_create(engine, "h264enc", &p.videncParams);
  IH264VENC_DynamicParams d = H264VENC_DEFAULT_DYNAMICPARAMS;
  d.videncDynamicParams.inputWidth = w;
  d.videncDynamicParams.inputHeight = h;
  d.videncDynamicParams.captureWidth = w;
  // captureWidth is set to w, so the pitch matches the NV12 buffer that MovingSource builds with
  // pitch w.
  d.videncDynamicParams.targetBitRate = 2000000;
  d.videncDynamicParams.intraFrameInterval = gop;
  d.idrFrameInterval = gop;
  IVIDENC1_Status st{};
  st.size = sizeof st;
  EXPECT_EQ(VIDENC1_control(enc, XDM_SETPARAMS, &d.videncDynamicParams, &st), XDM_EOK);
  MovingSource src(w, h, w);
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> pic, out(1 << 20);
  for (int f = 0; f < n; f++) {
    src.nv12(f, pic);
    IVIDEO1_BufDescIn in{};
    in.numBufs = 2;
    in.framePitch = w;
    // NV12 layout: the luma plane of w*h bytes, then the interleaved chroma of w*h/2 bytes; for
    // 320 x 240 that is 76,800 and 38,400 bytes.
    in.bufDesc[0] = {pic.data(), w * h, 0};
    in.bufDesc[1] = {pic.data() + w * h, w * h / 2, 0};
    uint8_t* bufs[1] = {out.data()};
    int32_t sizes[1] = {static_cast<int32_t>(out.size())};
    XDM_BufDesc ob{bufs, 1, sizes};
    IH264VENC_InArgs ia{};
    ia.videncInArgs.size = sizeof ia;
    IH264VENC_OutArgs oa{};
    oa.videncOutArgs.size = sizeof oa;
    EXPECT_EQ(VIDENC1_process(enc, &in, &ob, &ia.videncInArgs, &oa.videncOutArgs), XDM_EOK);
    // The 1 MiB output buffer is reused for every picture, so only bytesGenerated bytes are copied
    // into each unit.
    units.emplace_back(out.begin(), out.begin() + oa.videncOutArgs.bytesGenerated);
  }
  VIDENC1_delete(enc);
  return units;
}

// Splits a single-slice Annex B stream into access units (parameter sets and
// SEI go with the picture after them).
std::vector<std::vector<uint8_t>> split_units(const std::vector<uint8_t>& s) {
  // Starts with one open unit and appends each NAL to it. A slice NAL (type 1 or 5) closes the
  // unit, so the parameter sets and SEI before a slice join that picture. With more than one slice
  // per picture, each slice would become its own unit.
  std::vector<std::vector<uint8_t>> units(1);
  for (const Nal& n : annexb_split(s)) {
    units.back().insert(units.back().end(), s.begin() + static_cast<long>(n.offset),
                        s.begin() + static_cast<long>(n.offset + n.size));
    if (n.type == 1 || n.type == 5)
      units.emplace_back();
  }
  // Drops the last unit, which is empty or holds only NALs after the final slice; an empty stream
  // gives no units.
  units.pop_back();
  return units;
}

// Each test gets a fresh decoder with the default parameters and a zeroed playback buffer, and the
// injected faults are cleared.
class H264Dec : public testing::Test {
protected:
  void SetUp() override {
    codec_fault_clear();
    engine = Engine_open("encode", nullptr, nullptr);
    dec = VIDDEC2_create(engine, "h264dec", &H264VDEC_DEFAULT_PARAMS.viddecParams);
    ASSERT_NE(dec, nullptr);
    IH264VDEC_DynamicParams d{};
    d.viddecDynamicParams.size = sizeof d;
    IVIDDEC2_Status st{};
    st.size = sizeof st;
    // SETPARAMS must come before GETBUFINFO; info then holds the minimum size of each output
    // plane, which decode() uses unless a test overrides it.
    ASSERT_EQ(VIDDEC2_control(dec, XDM_SETPARAMS, &d.viddecDynamicParams, &st), XDM_EOK);
    ASSERT_EQ(VIDDEC2_control(dec, XDM_GETBUFINFO, &d.viddecDynamicParams, &st), XDM_EOK);
    info = st.bufInfo;
    // The playback buffer layout: luma at +8, chroma at +2,349,064 of a 3,523,584-byte buffer.
    buffer.assign(3523584, 0);
  }
  void TearDown() override {
    VIDDEC2_delete(dec);
    Engine_close(engine);
  }
  // Decodes one access unit into the two fixed planes of buffer. id is the input id, which the
  // decoder returns in freeBufID and outputID. A non-negative luma_size replaces the minimum luma
  // plane size, for bounds tests. out is reset before every call.
  int32_t decode(std::vector<uint8_t>& unit, int id, int32_t luma_size = -1) {
    XDM1_BufDesc in{};
    in.numBufs = 1;
    in.descs[0] = {unit.data(), static_cast<int32_t>(unit.size()), 0};
    uint8_t* bufs[2] = {buffer.data() + 8, buffer.data() + 2349064};
    // For example, decode(u, 1, 320 * 239) offers a luma plane of 76,480 bytes, below the 76,800
    // that a 320 x 240 picture needs.
    int32_t sizes[2] = {luma_size >= 0 ? luma_size : info.minOutBufSize[0], info.minOutBufSize[1]};
    XDM_BufDesc ob{bufs, 2, sizes};
    IVIDDEC2_InArgs ia{sizeof ia, static_cast<int32_t>(unit.size()), id};
    out = IVIDDEC2_OutArgs{};
    out.size = sizeof out;
    return VIDDEC2_process(dec, &in, &ob, &ia, &out);
  }
  // PSNR of the displayed luma plane against the source, read through the decoder's framePitch:
  // 10*log10(255^2 * pixels / squared error). A mean squared error of 1 gives about 48.1 dB. The
  // 1e-9 keeps identical pictures from dividing by zero.
  double luma_psnr(const MovingSource& src, int frame) {
    const IVIDEO1_BufDesc& b = out.displayBufs[0];
    double se = 0;
    for (int y = 0; y < src.height; y++)
      for (int x = 0; x < src.width; x++) {
        const double d = double(b.bufDesc[0].buf[y * b.framePitch + x]) - src.luma(frame, x, y);
        se += d * d;
      }
    return 10 * std::log10(255.0 * 255.0 * src.width * src.height / (se + 1e-9));
  }

  Engine_Handle engine = nullptr;
  VIDDEC2_Handle dec = nullptr;
  XDM_AlgBufInfo info{};
  std::vector<uint8_t> buffer;
  IVIDDEC2_OutArgs out{};
};

// libavcodec is mapped only once a codec on it is created: a process that
// records without decoding does without it and the libraries it needs.
// The check runs in a fresh process of its own (other tests of this program
// may have created decoders before it).
TEST(AvLibrary, LoadsWithTheFirstDecoder) {
  // The threadsafe style re-runs the test binary for the child, so the child starts with no
  // decoder created and nothing mapped.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto mapped = [] {
          // A codec library shows up in /proc/self/maps once it is mapped into the process.
          std::ifstream maps("/proc/self/maps");
          std::string line;
          while (std::getline(maps, line))
            if (line.find("/libavcodec.so") != std::string::npos)
              return true;
          return false;
        };
        if (mapped())
          std::_Exit(2);
        Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
        VIDDEC2_Handle dec = VIDDEC2_create(engine, "h264dec", &H264VDEC_DEFAULT_PARAMS.viddecParams);
        const bool after = dec != nullptr && mapped();
        VIDDEC2_delete(dec);
        Engine_close(engine);
        std::_Exit(after ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

// The record sizes pin the parameter struct layouts. For 1920 x 1088, luma needs 2,088,960 bytes
// (room 2,349,056) and NV12 chroma needs 1,044,480 (room 1,174,520).
TEST_F(H264Dec, RecordsAndBufferLayout) {
  EXPECT_EQ(sizeof(IH264VDEC_Params), 56u);
  EXPECT_EQ(sizeof(IH264VDEC_DynamicParams), 40u);
  EXPECT_EQ(H264VDEC_DEFAULT_PARAMS.levelLimit, 42);
  // Both planes of a 1920 x 1088 picture fit the playback buffer's layout.
  EXPECT_LE(info.minOutBufSize[0], 2349064 - 8);
  EXPECT_LE(info.minOutBufSize[1], 3523584 - 2349064);
  char text[256] = {};
  IVIDDEC2_Status st{};
  st.size = sizeof st;
  // The version text is written into the 256-byte data buffer of the status.
  st.data = {reinterpret_cast<uint8_t*>(text), sizeof text, 0};
  ASSERT_EQ(VIDDEC2_control(dec, XDM_GETVERSION, nullptr, &st), XDM_EOK);
  EXPECT_EQ(std::string(text).rfind("h264dec", 0), 0u);
  EXPECT_STREQ(h264vdec_error_text(IH264VDEC_EX_ERR_BITSTREAM_CORRUPTION), "IH264VDEC_EX_ERR_BITSTREAM_CORRUPTION");
  EXPECT_STREQ(h264vdec_error_text(IH264VDEC_EX_ERR_WRONG_INPUT_ID), "IH264VDEC_EX_ERR_WRONG_INPUT_ID");
  EXPECT_STREQ(h264vdec_error_text(1), "IH264VDEC_EX_ERR_DANGLING_FLD");
  EXPECT_STREQ(h264vdec_error_text(83), "IH264VDEC_EX_ERR_UNINTENSIONAL_FRAME_LOST");
  // Codes 1 and 83 have names, but 84 gives an empty string.
  EXPECT_STREQ(h264vdec_error_text(84), "");
}

TEST_F(H264Dec, OurStreamPictureForPicture) {
  // Eight pictures with an intra interval of 4. Without B pictures, each picture is shown and
  // released in the same call as its input.
  auto units = encode_units(engine, 320, 240, 8, 4);
  MovingSource src(320, 240, 320);
  for (int f = 0; f < 8; f++) {
    SCOPED_TRACE(f);
    ASSERT_EQ(decode(units[static_cast<size_t>(f)], f + 1), XDM_EOK);
    EXPECT_EQ(out.freeBufID[0], f + 1);
    EXPECT_EQ(out.freeBufID[1], 0);
    ASSERT_EQ(out.outputID[0], f + 1);
    EXPECT_EQ(out.outputID[1], 0);
    const IVIDEO1_BufDesc& b = out.displayBufs[0];
    EXPECT_EQ(b.frameWidth, 320);
    EXPECT_EQ(b.frameHeight, 240);
    EXPECT_EQ(b.framePitch, 320);
    // The display buffer points into the planes that were passed in, so the picture is decoded in
    // place.
    EXPECT_EQ(b.bufDesc[0].buf, buffer.data() + 8);
    EXPECT_EQ(b.bufDesc[1].buf, buffer.data() + 2349064);
    EXPECT_EQ(b.chromaFormat, XDM_YUV_420SP);
    // The frame type is 3 only on pictures 0 and 4, the intra interval points.
    EXPECT_EQ(b.frameType == 3, f % 4 == 0);
    EXPECT_GT(luma_psnr(src, f), 30.0);
  }
}

TEST_F(H264Dec, IndependentStreamWithBPictures) {
  TempDir dir;
  const std::string path = dir.file("b.h264");
  const ToolResult made =
      run_tool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=352x288:rate=25", "-frames:v",
                "12", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-bf", "2", "-g", "6", "-f", "h264", path});
  // The test is skipped, not failed, when ffmpeg cannot produce the stream.
  if (made.status != 0)
    GTEST_SKIP() << "ffmpeg without libx264: " << made.out << made.err;
  auto units = split_units(read_file(path));
  ASSERT_EQ(units.size(), 12u);
  int shown = 0;
  for (size_t i = 0; i < units.size(); i++) {
    // Each input buffer is released in the call that took it, even when reordering holds its
    // picture back.
    ASSERT_EQ(decode(units[i], static_cast<int>(i) + 1), XDM_EOK) << i << " ext " << out.extendedError << " size " << units[i].size();
    EXPECT_EQ(out.freeBufID[0], static_cast<int>(i) + 1);
    if (out.outputID[0] > 0) {
      EXPECT_EQ(out.displayBufs[0].frameWidth, 352);
      EXPECT_EQ(out.displayBufs[0].frameHeight, 288);
      shown++;
    }
  }
  // B pictures hold back up to two pictures at the end; the flush hands them out.
  EXPECT_GE(shown, 10);
  IVIDDEC2_Status st{};
  st.size = sizeof st;
  ASSERT_EQ(VIDDEC2_control(dec, XDM_FLUSH, nullptr, &st), XDM_EOK);
  int id = 100;
  // After XDM_FLUSH, each call hands out one held picture under the id of that call and ignores
  // the unit passed. The loop ends at the first call that does not return XDM_EOK, and ASSERT_LT
  // caps it at ten.
  while (decode(units[0], id) == XDM_EOK) {
    ASSERT_EQ(out.outputID[0], id);
    EXPECT_EQ(out.displayBufs[0].frameHeight, 288);
    shown++;
    ASSERT_LT(++id, 110);
  }
  // Running out of held pictures leaves no extended error.
  EXPECT_EQ(out.extendedError, 0);
  EXPECT_EQ(shown, 12);
  // A new stream afterwards.
  ASSERT_EQ(decode(units[0], 200), XDM_EOK);
  // After the flush the decoder takes a new stream: the first picture is held for reordering, and
  // output resumes within three more units.
  EXPECT_EQ(out.outputID[0], 0);  // its first picture waits for reordering
  for (size_t i = 1; i < 4; i++)
    ASSERT_EQ(decode(units[i], 200 + static_cast<int>(i)), XDM_EOK);
  EXPECT_GT(out.outputID[0], 0);
}

TEST_F(H264Dec, BoundsAndDamage) {
  // The intra interval of 30 makes only unit 0 an IDR among the three.
  auto units = encode_units(engine, 320, 240, 3, 30);
  // An output plane too small for the picture: fatal, nothing written.
  EXPECT_EQ(decode(units[0], 1, 320 * 239), XDM_EFAIL);
  EXPECT_EQ(out.extendedError & 0x7f, IH264VDEC_EX_ERR_INSUFF_BUFSIZE);
  EXPECT_NE(out.extendedError & XDM_FATALERROR, 0u);
  EXPECT_EQ(out.freeBufID[0], 1);
  // Garbage is not fatal; a wrong input id is refused.
  std::vector<uint8_t> junk(5000);
  for (size_t i = 0; i < junk.size(); i++)
    junk[i] = static_cast<uint8_t>(i * 7919 >> 3);
  // The bytes are pseudo-random, but the first four are a start code, so the decoder parses the
  // rest as a NAL unit.
  junk[0] = 0, junk[1] = 0, junk[2] = 0, junk[3] = 1, junk[4] = 0x65;
  const int32_t r = decode(junk, 2);
  // Either outcome is allowed, as long as a failure is not fatal.
  if (r != XDM_EOK)
    EXPECT_EQ(out.extendedError & XDM_FATALERROR, 0u);
  EXPECT_EQ(decode(units[0], 0), XDM_EFAIL);
  // Input id 0 is refused with exactly WRONG_INPUT_ID and no fatal bit.
  EXPECT_EQ(out.extendedError, IH264VDEC_EX_ERR_WRONG_INPUT_ID);
  // Pictures above the maximum size are refused as fatal.
  IH264VDEC_Params small = H264VDEC_DEFAULT_PARAMS;
  small.viddecParams.maxWidth = 160;
  small.viddecParams.maxHeight = 120;
  VIDDEC2_Handle d2 = VIDDEC2_create(engine, "h264dec", &small.viddecParams);
  ASSERT_NE(d2, nullptr);
  // The swap makes decode() use the 160 x 120 decoder; the swap back restores the fixture's
  // decoder for TearDown before the small one is deleted.
  std::swap(dec, d2);
  EXPECT_EQ(decode(units[0], 1), XDM_EFAIL);
  EXPECT_EQ(out.extendedError, IH264VDEC_EX_ERR_UNSUPP_RESOLUTION | static_cast<int32_t>(XDM_FATALERROR));
  std::swap(dec, d2);
  VIDDEC2_delete(d2);
  codec_fault_arm(CodecCall::viddec_process);
  // With viddec_process armed, the process call fails with the injected code instead of decoding.
  EXPECT_EQ(decode(units[0], 3), XDM_EFAIL);
  EXPECT_EQ(out.extendedError, static_cast<int32_t>(CODEC_ERR_INJECTED));
}

// JPEG images from our encoder decoded back.
class JpegDec : public testing::Test {
protected:
  // Each test gets one JPEG decoder with the default parameters on its own engine.
  void SetUp() override {
    engine = Engine_open("encode", nullptr, nullptr);
    dec = IMGDEC1_create(engine, "jpegdec", &JPEGDEC_DEFAULT_PARAMS.imgdecParams);
    ASSERT_NE(dec, nullptr);
  }
  void TearDown() override {
    IMGDEC1_delete(dec);
    Engine_close(engine);
  }
  // Encodes frame 0 of src as JPEG at quality 95 with the chroma format forced; captureWidth takes
  // src.pitch. The output is trimmed to bytesGenerated.
  std::vector<uint8_t> jpeg_of(const MovingSource& src, int chroma) {
    IJPEGENC_Params p = JPEGENC_DEFAULT_PARAMS;
    p.imgencParams.forceChromaFormat = chroma;
    IMGENC1_Handle enc = IMGENC1_create(engine, "jpegenc", &p.imgencParams);
    IJPEGENC_DynamicParams d = JPEGENC_DEFAULT_DYNAMICPARAMS;
    d.imgencDynamicParams.inputWidth = src.width;
    d.imgencDynamicParams.inputHeight = src.height;
    d.imgencDynamicParams.captureWidth = src.pitch;
    d.imgencDynamicParams.qValue = 95;
    IJPEGENC_Status st{};
    st.imgencStatus.size = sizeof st;
    EXPECT_EQ(IMGENC1_control(enc, XDM_SETPARAMS, &d.imgencDynamicParams, &st.imgencStatus), XDM_EOK);
    std::vector<uint8_t> pic, out(1 << 20);
    src.nv12(0, pic);
    XDM1_BufDesc in{};
    in.numBufs = 1;
    in.descs[0] = {pic.data(), static_cast<int32_t>(pic.size()), 0};
    XDM1_BufDesc ob{};
    ob.numBufs = 1;
    ob.descs[0] = {out.data(), static_cast<int32_t>(out.size()), 0};
    IIMGENC1_InArgs ia{sizeof ia};
    IIMGENC1_OutArgs oa{};
    oa.size = sizeof oa;
    EXPECT_EQ(IMGENC1_process(enc, &in, &ob, &ia, &oa), XDM_EOK);
    IMGENC1_delete(enc);
    out.resize(static_cast<size_t>(oa.bytesGenerated));
    return out;
  }
  // Sets chromaFollowsImage, decodes, then fetches the status, so st carries the image and output
  // sizes and the output format for this image. Returns the process result, and args holds the
  // out-args.
  int32_t decode(std::vector<uint8_t>& jpeg, std::vector<uint8_t>& out, bool follow, IIMGDEC1_Status* st) {
    IJPEGDEC_DynamicParams d = JPEGDEC_DEFAULT_DYNAMICPARAMS;
    d.chromaFollowsImage = follow ? 1 : 0;
    st->size = sizeof *st;
    EXPECT_EQ(IMGDEC1_control(dec, XDM_SETPARAMS, &d.imgdecDynamicParams, st), XDM_EOK);
    XDM1_BufDesc in{};
    in.numBufs = 1;
    in.descs[0] = {jpeg.data(), static_cast<int32_t>(jpeg.size()), 0};
    XDM1_BufDesc ob{};
    ob.numBufs = 1;
    ob.descs[0] = {out.data(), static_cast<int32_t>(out.size()), 0};
    IIMGDEC1_InArgs ia{sizeof ia, static_cast<int32_t>(jpeg.size())};
    args = IIMGDEC1_OutArgs{};
    args.size = sizeof args;
    const int32_t r = IMGDEC1_process(dec, &in, &ob, &ia, &args);
    EXPECT_EQ(IMGDEC1_control(dec, XDM_GETSTATUS, nullptr, st), XDM_EOK);
    return r;
  }
  Engine_Handle engine = nullptr;
  IMGDEC1_Handle dec = nullptr;
  IIMGDEC1_OutArgs args{};
};

TEST_F(JpegDec, FormatsFollowTheImage) {
  EXPECT_EQ(sizeof(IJPEGDEC_Params), 32u);
  EXPECT_EQ(sizeof(IJPEGDEC_DynamicParams), 36u);
  struct Case {
    int chroma;
    bool follow;
    int format;
  } cases[] = {{XDM_YUV_420P, true, XDM_YUV_420SP},
               {XDM_YUV_422P, true, XDM_YUV_422ILE},
               {XDM_YUV_420P, false, XDM_YUV_422ILE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.chroma << " " << c.follow);
    MovingSource src(312, 240, 320);  // a width that is not a multiple of 16
    std::vector<uint8_t> jpeg = jpeg_of(src, c.chroma);
    // The buffer is prefilled with 0xEE plus 64 spare bytes. UYVY uses 320*2*240 = 153,600 bytes
    // and NV12 uses 320*240*3/2 = 115,200; every byte past those must still be 0xEE.
    std::vector<uint8_t> out(320 * 2 * 240 + 64, 0xEE);
    IIMGDEC1_Status st{};
    ASSERT_EQ(decode(jpeg, out, c.follow, &st), XDM_EOK);
    EXPECT_EQ(args.bytesConsumed, static_cast<int32_t>(jpeg.size()));
    EXPECT_EQ(st.imageWidth, 312);
    // The image is 312 wide, but the output width is 320, the next multiple of 16.
    EXPECT_EQ(st.outputWidth, 320);
    EXPECT_EQ(st.outputHeight, 240);
    EXPECT_EQ(st.outChromaFormat, c.format);
    const bool uyvy = c.format == XDM_YUV_422ILE;
    const size_t used = uyvy ? 320 * 2 * 240 : 320 * 240 * 3 / 2;
    for (size_t i = used; i < out.size(); i++)
      ASSERT_EQ(out[i], 0xEE) << "write past the image";
    double se = 0;
    for (int y = 0; y < 240; y++)
      for (int x = 0; x < 312; x++) {
        // In UYVY a row is 640 bytes with luma at the odd byte 2x+1; in NV12 luma is the first
        // plane with a 320-byte row.
        const int v = uyvy ? out[static_cast<size_t>(y) * 640 + 2 * x + 1] : out[static_cast<size_t>(y) * 320 + x];
        const double d = v - src.luma(0, x, y);
        se += d * d;
      }
    EXPECT_GT(10 * std::log10(255.0 * 255.0 * 312 * 240 / (se + 1e-9)), 30.0);
  }
}

TEST_F(JpegDec, BadInputAndBounds) {
  MovingSource src(320, 240, 320);
  std::vector<uint8_t> jpeg = jpeg_of(src, XDM_YUV_422P);
  IIMGDEC1_Status st{};
  std::vector<uint8_t> small(320 * 2 * 240 - 1);
  // One byte short of the 153,600 that UYVY needs is refused as an output buffer error.
  EXPECT_EQ(decode(jpeg, small, true, &st), XDM_EFAIL);
  EXPECT_EQ(args.extendedError, JPEGDEC_ERR_OUTPUTBUF);
  std::vector<uint8_t> out(320 * 2 * 240);
  std::vector<uint8_t> junk(jpeg.begin(), jpeg.begin() + 40);
  // Cutting the image to 40 bytes and flipping byte 20 gives a bitstream error.
  junk[20] ^= 0xFF;
  EXPECT_EQ(decode(junk, out, true, &st), XDM_EFAIL);
  EXPECT_EQ(args.extendedError, JPEGDEC_ERR_BITSTREAM);
  // A truncated image still decodes (the rest is filled in).
  std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  EXPECT_EQ(decode(cut, out, true, &st), XDM_EOK);
  // Larger than the maximum.
  IJPEGDEC_Params p = JPEGDEC_DEFAULT_PARAMS;
  p.imgdecParams.maxWidth = 160;
  IMGDEC1_Handle d2 = IMGDEC1_create(engine, "jpegdec", &p.imgdecParams);
  std::swap(dec, d2);
  // maxWidth 160 is below the 320-pixel image, so the decoder refuses the resolution.
  EXPECT_EQ(decode(jpeg, out, true, &st), XDM_EFAIL);
  EXPECT_EQ(args.extendedError, JPEGDEC_ERR_UNSUPPORTED_RESOLUTION);
  std::swap(dec, d2);
  IMGDEC1_delete(d2);
}

TEST_F(JpegDec, GrayscaleFromAnotherEncoder) {
  TempDir dir;
  // A 100 x 50 gray ramp as PGM, compressed by cjpeg.
  const std::string head = "P5\n100 50\n255\n";
  std::vector<uint8_t> pgm(head.begin(), head.end());
  // The pixel value is x*2 + y, so (50, 0) is 100 and (99, 0) is 198.
  for (int y = 0; y < 50; y++)
    for (int x = 0; x < 100; x++)
      pgm.push_back(static_cast<uint8_t>(x * 2 + y));
  ASSERT_TRUE(write_file(dir.file("g.pgm"), pgm));
  const ToolResult made = run_tool({"cjpeg", "-quality", "95", "-outfile", dir.file("g.jpg"), dir.file("g.pgm")});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  std::vector<uint8_t> jpeg = read_file(dir.file("g.jpg"));
  // The 100-pixel width rounds up to 112, and UYVY takes 112*2 bytes per row for 50 rows, 11,200
  // bytes.
  std::vector<uint8_t> out(112 * 2 * 50);
  IIMGDEC1_Status st{};
  ASSERT_EQ(decode(jpeg, out, true, &st), XDM_EOK);
  EXPECT_EQ(st.outChromaFormat, XDM_YUV_422ILE);
  EXPECT_EQ(st.outputWidth, 112);
  EXPECT_EQ(out[0], 128);                    // neutral chroma
  EXPECT_NEAR(out[2 * 50 + 1], 100, 3);      // luma of (50, 0)
  // Byte 111*2 + 1 is the luma of column 111, past the 100-pixel image, so it repeats column 99's
  // 198.
  EXPECT_NEAR(out[111 * 2 + 1], 198, 3);     // past the image: the last column repeated
}

}  // namespace
