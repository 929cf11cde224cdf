// The H.264 encoder on its own: what the stream carries (checked with ffprobe
// and ffmpeg), how it is cut into NAL units, rate control, the slice output,
// the bounds on the caller's buffers and injected failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "tests/support/codec_test_util.h"
#include "platform/codec/codec_fault.h"
#include "platform/codec/engine.h"
#include "platform/codec/h264venc.h"
#include "tests/support/log_text.h"
#include "tests/support/run_tool.h"

namespace {

struct EncSetup {
  // encoding_preset and rc_preset go into the create record; most other fields go into the
  // run-time record that setparams sends.
  int encoding_preset = XDM_USER_DEFINED;
  // pitch is the byte step between rows of the luma plane and of the interleaved chroma plane;
  // RefusedParameters shows it may not be below width.
  int width = 320, height = 240, pitch = 320;
  // 66, 77 and 100 are the H.264 Baseline, Main and High profiles; level is the level number times
  // ten, so 40 is level 4.0.
  int profile = 100, level = 40;
  // Target in bits per second. 0 selects a fixed-quantiser stream: creation then gets no maximum
  // bit rate, and 100000 is still sent as the run-time target.
  int bitrate = 1000000;
  int rc_preset = IVIDEO_USER_DEFINED;
  int rc_algo = 1;
  // Quantiser limits for P pictures (qmax, qmin) and intra pictures (qmaxi, qmini); H.264
  // quantisers run from 0 to 51, and 52 is refused.
  int qmax = 51, qmin = 0, qmaxi = 51, qmini = 0;
  int gop = 30;
  // Frame rate times 1000: 30000 is 30 fps and 29970 is 29.97 fps. It is sent as both the target
  // rate and the reference rate.
  int fps_mhz = 30000;
  // The rate read from the stream is scale / (2 * units): 30000 / 1000 gives 30, and 60000 / 2002
  // gives 30000/1001.
  int units = 500, scale = 30000;  // VUI timing words
  bool vui = true;
  bool fields = false;  // interlaced frames (inputContentType IVIDEO_INTERLACED)
  bool tff = true;      // of interlaced frames: the top field first
  int slice_rows = 0;  // macroblock rows per slice; 0 whole frames
  int sar_x = 1, sar_y = 1;
  // Sets aspectRatioInfoPresentFlag in the VUI; sar_x and sar_y carry the ratio itself.
  bool sar = false;
};

// One encoder instance set up the way the channels set theirs up.
class Enc {
public:
  // Nothing reaches the encoder until setparams, so a test can edit dyn or vui_ in between. dyn
  // keeps pointers to vui_ and to this object, so an Enc must stay at one address for its whole
  // life and is never copied or moved.
  explicit Enc(const EncSetup& s) : s_(s) {
    engine_ = Engine_open("encode", nullptr, nullptr);
    IH264VENC_Params p = H264VENC_DEFAULT_PARAMS;
    p.videncParams.encodingPreset = s.encoding_preset;
    p.videncParams.rateControlPreset = s.rc_preset;
    p.videncParams.maxWidth = 1920;
    p.videncParams.maxHeight = 1080;
    p.videncParams.maxFrameRate = 60000;
    // Setups with a bit rate may go up to 50000000 bits per second; RefusedParameters exceeds that
    // with 60000000.
    p.videncParams.maxBitRate = s.bitrate == 0 ? 0 : 50000000;
    p.videncParams.inputContentType = s.fields ? IVIDEO_INTERLACED : IVIDEO_PROGRESSIVE;
    p.profileIdc = s.profile;
    p.levelIdc = s.level;
    // Baseline has no CABAC, so profile 66 uses CAVLC (0) and the other profiles use CABAC (1).
    p.entropyMode = s.profile == 66 ? 0 : 1;
    p.transform8x8FlagIntraFrame = 0;
    p.transform8x8FlagInterFrame = 0;
    // Sequence scaling matrices are a High-profile tool, so the flag is set only for profile 100.
    p.seqScalingFlag = s.profile == 100 ? 1 : 0;
    // Any rows per slice turn on both row slicing and slice-by-slice output through slice_cb; 0
    // keeps whole frames in out_.
    p.sliceMode = s.slice_rows ? IH264_SLICEMODE_ROWS : IH264_SLICEMODE_NONE;
    p.outputDataMode = s.slice_rows ? IVIDEO_SLICEMODE : IVIDEO_ENTIREFRAME;
    create_ = p;
    handle = VIDENC1_create(engine_, "h264enc", &p.videncParams);
    // When creation fails, as under an injected fault, the constructor stops here and vui_ and dyn
    // stay zeroed, so tests check handle first.
    if (handle == nullptr)
      return;
    vui_ = H264VENC_DEFAULT_VUIPARAMS;
    vui_.numUnitsInTicks = s.units;
    vui_.timeScale = s.scale;
    vui_.videoFormat = 0;
    vui_.videoFullRangeFlag = 0;
    vui_.picStructPresentFlag = s.fields ? 1 : 0;
    vui_.aspectRatioInfoPresentFlag = s.sar ? 1 : 0;
    IH264VENC_DynamicParams d = H264VENC_DEFAULT_DYNAMICPARAMS;
    d.videncDynamicParams.inputWidth = s.width;
    d.videncDynamicParams.inputHeight = s.height;
    d.videncDynamicParams.captureWidth = s.pitch;
    d.videncDynamicParams.targetFrameRate = s.fps_mhz;
    d.videncDynamicParams.refFrameRate = s.fps_mhz;
    d.videncDynamicParams.targetBitRate = s.bitrate == 0 ? 100000 : s.bitrate;
    d.videncDynamicParams.intraFrameInterval = s.gop;
    d.idrFrameInterval = s.gop;
    d.sliceSize = s.slice_rows;
    d.rcQMax = s.qmax;
    d.rcQMin = s.qmin;
    d.rcQMaxI = s.qmaxi;
    d.rcQMinI = s.qmini;
    d.rcAlgo = s.rc_algo;
    d.aspectRatioX = s.sar_x;
    d.aspectRatioY = s.sar_y;
    // 110 % of the target, so 1000000 gives 1100000. The product is taken in 64 bits because
    // 50000000 * 110 would overflow a 32-bit int.
    d.maxBitrateCVBR = static_cast<int32_t>(int64_t{s.bitrate} * 110 / 100);
    d.enablePicTimSEI = s.fields ? 1 : 0;
    d.interlaceRefMode = s.fields ? 1 : 0;
    d.VUI_Buffer = s.vui ? &vui_ : nullptr;
    // Both are used only in slice mode. The encoder passes dataSyncHandle back as slice_cb's first
    // argument, which is how the static callback finds this object.
    d.putDataGetSpaceFxn = slice_cb;
    d.dataSyncHandle = this;
    dyn = d;
  }
  ~Enc() {
    VIDENC1_delete(handle);
    Engine_close(engine_);
  }

  // Sends the current dyn. The extended error is copied to ext only when the caller passes a
  // pointer, and RefusedParameters compares it with the expected code.
  int32_t setparams(int32_t* ext = nullptr) {
    IVIDENC1_Status st{};
    st.size = sizeof st;
    const int32_t r = VIDENC1_control(handle, XDM_SETPARAMS, &dyn.videncDynamicParams, &st);
    if (ext)
      *ext = st.extendedError;
    return r;
  }
  // Uses EXPECT because a gtest ASSERT cannot return from a non-void function; a failure is
  // recorded and the status's buffer info is returned anyway.
  XDM_AlgBufInfo bufinfo() {
    IVIDENC1_Status st{};
    st.size = sizeof st;
    EXPECT_EQ(VIDENC1_control(handle, XDM_GETBUFINFO, &dyn.videncDynamicParams, &st), XDM_EOK);
    return st.bufInfo;
  }

  // Encodes picture f of the source into out (whole-frame mode: appended).
  int32_t encode(const MovingSource& src, int f, std::vector<uint8_t>& stream, int out_size = 1 << 20) {
    // Renders picture f into pic_ as NV12: a luma plane of pitch * height bytes, followed directly
    // by interleaved chroma of half that size. At 320x240 that is 76800 bytes of luma and 38400 of
    // chroma.
    src.nv12(f, pic_);
    return encode_raw(pic_.data(), static_cast<int32_t>(s_.pitch * s_.height),
                      pic_.data() + static_cast<size_t>(s_.pitch) * s_.height, s_.pitch * s_.height / 2, stream,
                      out_size);
  }
  int32_t encode_raw(uint8_t* luma, int32_t luma_size, uint8_t* chroma, int32_t chroma_size,
                     std::vector<uint8_t>& stream, int out_size) {
    IVIDEO1_BufDescIn in{};
    in.numBufs = 2;
    // Sizes are rounded up to whole 16-pixel macroblocks, so 130 becomes 144 and 98 becomes 112,
    // while framePitch keeps the real row step.
    in.frameWidth = (s_.width + 15) & ~15;
    in.frameHeight = (s_.height + 15) & ~15;
    in.framePitch = s_.pitch;
    in.bufDesc[0] = {luma, luma_size, 0};
    in.bufDesc[1] = {chroma, chroma_size, 0};
    // The output space, with a guard band behind it that must stay untouched.
    out_.assign(static_cast<size_t>(out_size) + kGuard, 0xA5);
    uint8_t* bufs[2] = {out_.data(), side_};
    int32_t sizes[2] = {out_size, sizeof side_};
    XDM_BufDesc ob{bufs, 2, sizes};
    IH264VENC_InArgs ia{};
    ia.videncInArgs.size = sizeof ia;
    ia.videncInArgs.inputID = 1;
    ia.videncInArgs.topFieldFirstFlag = s_.tff ? 1 : 0;
    // In slice mode the encoder hands each NAL unit to slice_cb; whole-frame mode asks for no data
    // units.
    ia.numOutputDataUnits = s_.slice_rows ? 1 : 0;
    // Reset before each call, so fields that a failed call leaves unset read as zero instead of as
    // the previous picture's values.
    out_args = IH264VENC_OutArgs{};
    out_args.videncOutArgs.size = sizeof out_args;
    const int32_t r = VIDENC1_process(handle, &in, &ob, &ia.videncInArgs, &out_args.videncOutArgs);
    // A guard byte that no longer holds the fill value means a write beyond out_size; only the
    // first such byte is reported, with its distance past the end.
    for (size_t i = static_cast<size_t>(out_size); i < out_.size(); i++)
      if (out_[i] != 0xA5) {
        ADD_FAILURE() << "write past the output buffer at +" << i - static_cast<size_t>(out_size);
        break;
      }
    // Only a successful whole-frame picture is appended, so a failed picture adds nothing to
    // stream. In slice mode the output is collected in blocks instead.
    if (r == XDM_EOK && !s_.slice_rows)
      stream.insert(stream.end(), out_.begin(), out_.begin() + out_args.videncOutArgs.bytesGenerated);
    return r;
  }

  // Slice output: every block is recorded; the test decides the result.
  static int32_t slice_cb(XDM_DataSyncHandle h, XDM_DataSyncDesc* desc) {
    auto* self = static_cast<Enc*>(h);
    if (desc->numBlocks < 1)
      return 0;
    // The filled bytes are copied before any refusal is decided, so the refused block is still
    // recorded.
    self->blocks.emplace_back(desc->baseAddr, desc->baseAddr + desc->blockSizes[0]);
    // With refuse_after 2 the call that records the second block returns -1; SliceOutput expects
    // the encoder to stop there with IH264VENC_ERR_DATASYNC.
    if (self->refuse_after >= 0 && static_cast<int>(self->blocks.size()) >= self->refuse_after)
      return -1;
    // New space: a fresh buffer each time, 64 KiB.
    self->spaces.emplace_back(65536 + kGuard, 0xA5);
    // Each space is a vector of its own. Growing spaces moves the inner vectors without moving
    // their heap storage, so addresses already handed to the encoder stay valid until spaces is
    // cleared.
    desc->baseAddr = self->spaces.back().data();
    // Only 65536 bytes are offered, which leaves the guard band after them for SliceOutput to
    // check.
    desc->blockSizes[0] = 65536;
    return 0;
  }

  static constexpr size_t kGuard = 256;
  // This is a copy of the setup, and encode calls read it each time, so a later change such as
  // InterlacedFrames flipping s_.tff takes effect on the next picture.
  EncSetup s_;
  Engine_Handle engine_ = nullptr;
  IH264VENC_Params create_{};
  IH264VENC_VUIParams vui_{};
  IH264VENC_DynamicParams dyn{};
  VIDENC1_Handle handle = nullptr;
  IH264VENC_OutArgs out_args{};
  // The bytes of each NAL block received in slice mode, in order; tests clear it before each
  // picture.
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<std::vector<uint8_t>> spaces;
  // The count of recorded blocks at which slice_cb refuses; a negative value never refuses.
  int refuse_after = -1;
  std::vector<uint8_t> pic_, out_;
  uint8_t side_[800];
};

// Encodes n pictures; returns the stream, the frame types in fts.
std::vector<uint8_t> encode_n(Enc& e, int n, std::vector<int>* fts = nullptr) {
  MovingSource src(e.s_.width, e.s_.height, e.s_.pitch);
  std::vector<uint8_t> stream;
  for (int f = 0; f < n; f++) {
    // A failed picture is reported with its extended error in hex, but the loop goes on and still
    // pushes that picture's frame type to fts.
    EXPECT_EQ(e.encode(src, f, stream), XDM_EOK) << "picture " << f << " ext 0x" << std::hex
                                                 << e.out_args.videncOutArgs.extendedError;
    if (fts)
      fts->push_back(e.out_args.videncOutArgs.encodedFrameType);
  }
  return stream;
}

// One access unit per slice NAL: checks the layout of the whole stream and
// returns the indexes of the IDR pictures.
std::vector<int> check_layout(const std::vector<uint8_t>& s, int slices_per_picture) {
  // Walks the NAL units in order. A slice NAL (5 for IDR, 1 otherwise) opens a new picture when
  // none has been counted yet or the current one already holds slices_per_picture slices. With 5
  // per picture, the sixth slice finds slices == 5 and opens picture 1.
  const std::vector<Nal> nals = annexb_split(s);
  std::vector<int> idr;
  int picture = -1, slices = 0;
  for (size_t i = 0; i < nals.size(); i++) {
    const Nal& n = nals[i];
    // Every NAL must have a four-byte start code, and the stream must carry no SEI (6) and no
    // access unit delimiter (9).
    EXPECT_EQ(n.start_code, 4) << "NAL " << i;
    EXPECT_NE(n.type, 6) << "SEI at NAL " << i;
    EXPECT_NE(n.type, 9) << "delimiter at NAL " << i;
    if (n.type == 7) {
      // 00 00 00 01 67 ... 68 ... 00 00 00 01 65
      EXPECT_TRUE(i + 2 < nals.size() && nals[i + 1].type == 8 && nals[i + 2].type == 5) << "NAL " << i;
      // n.offset is where the start code begins, so the NAL header byte is four bytes on; 0x67 is
      // an SPS header with the highest reference priority.
      EXPECT_EQ(s[n.offset + 4], 0x67);
    }
    if (n.type == 5 || n.type == 1) {
      const bool first_slice = slices == 0 || slices == slices_per_picture;
      if (first_slice) {
        // The picture just ended must hold exactly the expected number of slices; the last picture
        // is checked after the loop.
        if (picture >= 0)
          EXPECT_EQ(slices, slices_per_picture) << "picture " << picture;
        picture++;
        slices = 0;
        if (n.type == 5) {
          idr.push_back(picture);
          // Checked on the first slice of each IDR picture, so its SPS and PPS must come directly
          // before it.
          EXPECT_TRUE(i >= 2 && nals[i - 1].type == 8 && nals[i - 2].type == 7) << "IDR without SPS/PPS";
        }
      }
      slices++;
    }
  }
  if (picture >= 0)
    EXPECT_EQ(slices, slices_per_picture);
  return idr;
}

TEST(H264Enc, RecordSizes) {
  // These sizes and offsets fix the byte layout of the records shared with the encoder interface.
  EXPECT_EQ(sizeof(IH264VENC_Params), 124u);
  EXPECT_EQ(sizeof(IVIDENC1_Status), 156u);
  EXPECT_EQ(sizeof(IH264VENC_InArgs), 152u);
  EXPECT_EQ(sizeof(IH264VENC_OutArgs), 128u);
  EXPECT_EQ(offsetof(IH264VENC_VUIParams, numUnitsInTicks), 11 * 4u);  // the 12th word
  EXPECT_EQ(offsetof(IH264VENC_VUIParams, timeScale), 12 * 4u);
  EXPECT_EQ(offsetof(IH264VENC_VUIParams, picStructPresentFlag), 15 * 4u);
}

// Profile, level, size and rate as ffprobe reads them; a clean decode; the
// stream's layout and GOP cadence.
TEST(H264Enc, ProfilesLevelsAndLayout) {
  struct Case {
    int profile, level;
    const char* names;
  } cases[] = {{66, 30, "Baseline|Constrained Baseline"}, {77, 31, "Main"}, {100, 40, "High"}, {100, 9, "High"}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    EncSetup s;
    s.profile = c.profile;
    s.level = c.level;
    // With a GOP of 5, twelve pictures give IDRs at 0, 5 and 10 and P pictures in between.
    s.gop = 5;
    Enc e(s);
    ASSERT_NE(e.handle, nullptr);
    ASSERT_EQ(e.setparams(), XDM_EOK);
    std::vector<int> fts;
    const std::vector<uint8_t> stream = encode_n(e, 12, &fts);
    const std::string path = dir.file("p" + std::to_string(c.profile) + "_" + std::to_string(c.level) + ".h264");
    ASSERT_TRUE(write_file(path, stream));
    const std::string info = ffprobe_stream(path, "profile,level,width,height,r_frame_rate");
    // The probed profile need only be a substring of names, so a Baseline row passes with either
    // listed string.
    EXPECT_NE(std::string(c.names).find(kv(info, "profile")), std::string::npos) << info;
    // Level 1b is coded as 11 with constraint_set3 in Baseline/Main, as 9 in High.
    EXPECT_EQ(kv(info, "level"), std::to_string(c.level)) << info;
    EXPECT_EQ(kv(info, "width"), "320");
    EXPECT_EQ(kv(info, "height"), "240");
    EXPECT_EQ(kv(info, "r_frame_rate"), "30/1");
    // An empty string means ffmpeg decoded the file without reporting an error.
    EXPECT_EQ(ffmpeg_decode_errors(path), "");
    const std::vector<int> idr = check_layout(stream, 1);
    EXPECT_EQ(idr, (std::vector<int>{0, 5, 10}));
    for (int f = 0; f < 12; f++)
      EXPECT_EQ(fts[static_cast<size_t>(f)], f % 5 == 0 ? IVIDEO_IDR_FRAME : IVIDEO_P_FRAME) << f;
  }
}

// The VUI timing words decide the rate ffprobe reports.
TEST(H264Enc, FrameRateFromTiming) {
  // Each row's rate is scale / (2 * units): 120000 / 2002 gives 60000/1001, and in interlaced mode
  // 120000 / 4004 gives 30000/1001. The row without VUI expects ffprobe's 24/1.
  struct Case {
    bool vui, fields;
    int units, scale, fps_mhz;
    const char* rate;
    int height;
  } cases[] = {
      {true, false, 500, 25000, 25000, "25/1", 240},
      {true, false, 1001, 60000, 29970, "30000/1001", 240},
      {true, false, 1001, 120000, 59940, "60000/1001", 240},
      {true, false, 500, 50000, 50000, "50/1", 240},
      {true, true, 2002, 120000, 29970, "30000/1001", 240},  // interlaced frames of 59.94i
      {true, true, 1000, 50000, 25000, "25/1", 240},          // interlaced frames of 50i
      {false, false, 0, 0, 24000, "24/1", 240},
  };
  TempDir dir;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EncSetup s;
    s.vui = c.vui;
    s.fields = c.fields;
    s.units = c.units;
    s.scale = c.scale;
    s.fps_mhz = c.fps_mhz;
    Enc e(s);
    ASSERT_EQ(e.setparams(), XDM_EOK);
    const std::vector<uint8_t> stream = encode_n(e, 4);
    // Files are named by a counter, because the rate strings repeat between rows.
    const std::string path = dir.file("rate" + std::to_string(i++) + ".h264");
    ASSERT_TRUE(write_file(path, stream));
    const std::string info = ffprobe_stream(path, "height,r_frame_rate");
    EXPECT_EQ(kv(info, "r_frame_rate"), c.rate) << info;
    EXPECT_EQ(kv(info, "height"), std::to_string(c.height)) << info;
    EXPECT_EQ(ffmpeg_decode_errors(path), "");
  }
}

// Interlaced input: whole frames of two woven fields, coded as interlaced
// frames of the full height at the frame rate with the order the process
// call names; each frame states it in a picture timing SEI (the only SEI).
// Fields that differ stay apart through coding, and a change of the order
// starts anew with an IDR.
TEST(H264Enc, InterlacedFrames) {
  struct Case {
    bool tff;
    const char* field_order;
  } cases[] = {{true, "tt"}, {false, "bb"}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field_order);
    EncSetup s;
    s.fields = true;
    s.tff = c.tff;
    // 120000 / (2 * 2002) is 29.97 frames a second, which matches fps_mhz 29970 and the expected
    // 30000/1001.
    s.units = 2002;
    s.scale = 120000;
    s.fps_mhz = 29970;
    s.bitrate = 4000000;
    Enc e(s);
    ASSERT_NE(e.handle, nullptr);
    ASSERT_EQ(e.setparams(), XDM_EOK);
    MovingSource src(s.width, s.height, s.pitch);
    std::vector<uint8_t> stream;
    std::vector<uint8_t> pic;
    for (int f = 0; f < 6; f++) {
      // After rendering, the band gets 16 on odd rows and 235 on even rows, limited-range black
      // and white, so the two fields differ as much as they can.
      src.nv12(f, pic);
      // A band whose top-field rows are white and bottom-field rows black.
      for (int y = 96; y < 144; y++)
        std::memset(&pic[size_t(y) * size_t(s.pitch)], (y & 1) ? 16 : 235, size_t(s.width));
      ASSERT_EQ(e.encode_raw(pic.data(), s.pitch * s.height, pic.data() + size_t(s.pitch) * s.height,
                             s.pitch * s.height / 2, stream, 1 << 20),
                XDM_EOK);
      EXPECT_EQ(e.out_args.videncOutArgs.encodedFrameType, f == 0 ? IVIDEO_IDR_FRAME : IVIDEO_P_FRAME) << f;
    }
    const std::string path = dir.file(std::string("interlaced-") + c.field_order + ".h264");
    ASSERT_TRUE(write_file(path, stream));
    const std::string info = ffprobe_stream(path, "width,height,field_order,r_frame_rate");
    EXPECT_EQ(kv(info, "width"), "320") << info;
    EXPECT_EQ(kv(info, "height"), "240") << info;
    EXPECT_EQ(kv(info, "field_order"), c.field_order) << info;
    EXPECT_EQ(kv(info, "r_frame_rate"), "30000/1001") << info;
    EXPECT_EQ(ffmpeg_decode_errors(path), "");
    int sei = 0, pictures = 0;
    for (const Nal& n : annexb_split(stream)) {
      if (n.type == 6) {
        ++sei;
        // Past the four-byte start code and the NAL header, offset + 5 is the first SEI payload
        // type, and type 1 is picture timing in H.264.
        EXPECT_EQ(stream[n.offset + 5], 1) << "SEI payload type";  // picture timing
      }
      pictures += n.type == 1 || n.type == 5;
    }
    // Six slice NALs mean one slice per picture, and six SEIs mean one timing message for each
    // picture.
    EXPECT_EQ(6, pictures);
    EXPECT_EQ(6, sei);
    // The band as decoded: its field rows still white and black.
    const std::string raw = path + ".gray";
    ASSERT_EQ(run_tool({"ffmpeg", "-v", "error", "-y", "-i", path, "-f", "rawvideo", "-pix_fmt", "gray", raw}).status, 0);
    const std::vector<uint8_t> gray = read_file(raw);
    // ffmpeg writes only the luma, one byte per pixel, so six 320x240 pictures take 460800 bytes.
    ASSERT_EQ(gray.size(), size_t(6 * s.width * s.height));
    for (int f = 0; f < 6; f++)
      for (int y = 100; y < 140; y += 7) {
        // Samples column 160 of rows 100, 107, 114 and on up to 135. Odd rows such as 107 must
        // stay dark and even rows such as 100 bright, which shows the fields were not blended.
        const uint8_t v = gray[size_t(f * s.height + y) * size_t(s.width) + 160];
        if (y & 1)
          EXPECT_LT(v, 48) << "picture " << f << " row " << y;
        else
          EXPECT_GT(v, 200) << "picture " << f << " row " << y;
      }

    // The other order from here on: a new IDR.
    e.s_.tff = !c.tff;
    // encode_raw copies s_.tff into topFieldFirstFlag on every call, so the flipped copy asks for
    // the other order for picture 6.
    src.nv12(6, pic);
    ASSERT_EQ(e.encode_raw(pic.data(), s.pitch * s.height, pic.data() + size_t(s.pitch) * s.height,
                           s.pitch * s.height / 2, stream, 1 << 20),
              XDM_EOK);
    EXPECT_EQ(e.out_args.videncOutArgs.encodedFrameType, IVIDEO_IDR_FRAME);
  }
}

TEST(H264Enc, HighDefinitionAndAspectRatio) {
  TempDir dir;
  EncSetup s;
  s.width = 1280;
  s.height = 720;
  s.pitch = 1280;
  // Level 3.2 for 1280x720 at 59.94 fps, and 120000 / (2 * 1001) gives the expected 60000/1001.
  s.level = 32;
  s.units = 1001;
  s.scale = 120000;
  s.fps_mhz = 59940;
  s.bitrate = 5000000;
  s.sar = true;
  s.sar_x = 4;
  s.sar_y = 3;
  Enc e(s);
  ASSERT_EQ(e.setparams(), XDM_EOK);
  const std::vector<uint8_t> stream = encode_n(e, 3);
  const std::string path = dir.file("hd.h264");
  ASSERT_TRUE(write_file(path, stream));
  const std::string info = ffprobe_stream(path, "profile,level,width,height,r_frame_rate,sample_aspect_ratio");
  EXPECT_EQ(kv(info, "profile"), "High");
  EXPECT_EQ(kv(info, "level"), "32");
  EXPECT_EQ(kv(info, "width"), "1280");
  EXPECT_EQ(kv(info, "height"), "720");
  EXPECT_EQ(kv(info, "r_frame_rate"), "60000/1001");
  EXPECT_EQ(kv(info, "sample_aspect_ratio"), "4:3");
  EXPECT_EQ(ffmpeg_decode_errors(path), "");
  // Only the layout rules inside check_layout are checked here; the IDR list it returns is
  // ignored.
  check_layout(stream, 1);
}

// Rate modes with a bit-rate target: 10 s of the moving source land within
// 15 % of the target.
TEST(H264Enc, BitRateModes) {
  // Each row holds qmax, qmin, qmaxi, qmini, rcAlgo and the rate-control preset; the last two rows
  // use the low-delay and storage presets.
  struct Mode {
    int qmax, qmin, qmaxi, qmini, algo, preset;
  } modes[] = {
      {51, 0, 51, 0, 6, IVIDEO_USER_DEFINED},  {45, 0, 42, 0, 1, IVIDEO_USER_DEFINED},
      {51, 0, 51, 0, 2, IVIDEO_USER_DEFINED},  {45, 10, 42, 8, 1, IVIDEO_USER_DEFINED},
      {45, 20, 42, 15, 1, IVIDEO_USER_DEFINED}, {51, 0, 51, 0, 0, IVIDEO_USER_DEFINED},
      {51, 0, 51, 0, 0, IVIDEO_LOW_DELAY},      {51, 0, 51, 0, 0, IVIDEO_STORAGE},
  };
  for (const int target : {400000}) {
    int m = 0;
    for (const Mode& md : modes) {
      SCOPED_TRACE(testing::Message() << "mode row " << m++ << " target " << target);
      EncSetup s;
      s.bitrate = target;
      s.qmax = md.qmax;
      s.qmin = md.qmin;
      s.qmaxi = md.qmaxi;
      s.qmini = md.qmini;
      s.rc_algo = md.algo;
      s.rc_preset = md.preset;
      s.profile = 77;
      Enc e(s);
      ASSERT_EQ(e.setparams(), XDM_EOK);
      // 300 pictures at the default 30 fps make up the 10 s.
      const std::vector<uint8_t> stream = encode_n(e, 300);
      // Stream bytes times 8 over 10 s gives bits per second, the same unit as target; 15 % of
      // 400000 allows 340000 to 460000.
      const double kbps = static_cast<double>(stream.size()) * 8 / 10.0;
      EXPECT_NEAR(kbps, target, target * 0.15);
      // Stores the measured rate as a property of the test for each row, so it can be read from
      // the test report.
      RecordProperty("kbps_row" + std::to_string(m - 1), static_cast<int>(kbps));
    }
  }
}

// Quantiser limits hold against a target the encoder cannot meet inside them.
TEST(H264Enc, QuantiserLimits) {
  // 8000000 bits per second for a 320x240 source would pull the quantiser below its minimum, and
  // 100000 would push it above its maximum. lo is the intra minimum and hi the P maximum.
  struct Case {
    int qmax, qmin, qmaxi, qmini, bitrate, lo, hi;
  } cases[] = {
      {51, 30, 51, 23, 8000000, 23, 51},  // rate mode 5: a generous target stays above 23
      {51, 40, 51, 30, 8000000, 30, 51},  // rate mode 6
      {45, 10, 42, 8, 100000, 8, 45},     // rate mode 3: a starved target stays at 45 or below
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qmini);
    EncSetup s;
    s.bitrate = c.bitrate;
    s.qmax = c.qmax;
    s.qmin = c.qmin;
    s.qmaxi = c.qmaxi;
    s.qmini = c.qmini;
    Enc e(s);
    ASSERT_EQ(e.setparams(), XDM_EOK);
    MovingSource src(320, 240, 320);
    std::vector<uint8_t> stream;
    // Both start outside 0..51, so the first picture sets them.
    int lowest = 99, highest = -1;
    for (int f = 0; f < 30; f++) {
      ASSERT_EQ(e.encode(src, f, stream), XDM_EOK);
      lowest = std::min(lowest, e.out_args.frameQP);
      highest = std::max(highest, e.out_args.frameQP);
    }
    EXPECT_GE(lowest, c.lo);
    EXPECT_LE(highest, c.hi);
    // Every macroblock, as the decoder sees it.
    const std::string path = dir.file("qp" + std::to_string(c.qmini) + ".h264");
    ASSERT_TRUE(write_file(path, stream));
    int mb_lo = 0, mb_hi = 0;
    // Gives the lowest and highest quantiser of any macroblock in the file, which frameQP alone
    // would not show.
    ASSERT_TRUE(ffmpeg_qp_range(path, &mb_lo, &mb_hi));
    EXPECT_GE(mb_lo, c.lo);
    EXPECT_LE(mb_hi, c.hi);
    // The limit is where rate control wanted to go past it.
    EXPECT_TRUE(lowest == c.lo || highest == c.hi) << lowest << ".." << highest;
  }
}

// A fixed-quantiser stream (no bit rate) uses the set quantisers.
TEST(H264Enc, FixedQuantisers) {
  EncSetup s;
  s.bitrate = 0;
  // With no bit rate and no rate-control preset, every picture here is expected at quantiser 28.
  s.rc_preset = IVIDEO_NONE;
  Enc e(s);
  ASSERT_EQ(e.setparams(), XDM_EOK);
  MovingSource src(320, 240, 320);
  std::vector<uint8_t> stream;
  for (int f = 0; f < 4; f++) {
    ASSERT_EQ(e.encode(src, f, stream), XDM_EOK);
    EXPECT_EQ(e.out_args.frameQP, 28);
  }
}

// Slice mode: one NAL unit per callback, SPS and PPS on their own, the slice
// count from the rows per slice; a refusal ends the picture and forces IDR.
TEST(H264Enc, SliceOutput) {
  TempDir dir;
  EncSetup s;
  s.slice_rows = 3;  // 240 lines: 15 rows, 5 slices
  s.gop = 4;
  Enc e(s);
  ASSERT_EQ(e.setparams(), XDM_EOK);
  MovingSource src(320, 240, 320);
  std::vector<uint8_t> unused, stream;
  for (int f = 0; f < 6; f++) {
    e.blocks.clear();
    ASSERT_EQ(e.encode(src, f, unused), XDM_EOK);
    EXPECT_EQ(e.out_args.numSlices, 5);
    // With gop 4, pictures 0 and 4 are IDRs and arrive as 7 blocks (SPS, PPS and five slices); the
    // others arrive as five slices.
    const size_t expect = f % 4 == 0 ? 7u : 5u;
    ASSERT_EQ(e.blocks.size(), expect) << "picture " << f;
    size_t total = 0;
    for (size_t b = 0; b < e.blocks.size(); b++) {
      const std::vector<Nal> nals = annexb_split(e.blocks[b]);
      ASSERT_EQ(nals.size(), 1u) << "block " << b;
      EXPECT_EQ(nals[0].offset, 0u);
      EXPECT_EQ(nals[0].start_code, 4);
      const int want = f % 4 == 0 ? (b == 0 ? 7 : b == 1 ? 8 : 5) : 1;
      EXPECT_EQ(nals[0].type, want) << "picture " << f << " block " << b;
      stream.insert(stream.end(), e.blocks[b].begin(), e.blocks[b].end());
      total += e.blocks[b].size();
    }
    // Together the blocks must account for every byte the encoder reports as generated.
    EXPECT_EQ(total, static_cast<size_t>(e.out_args.videncOutArgs.bytesGenerated));
  }
  for (const auto& sp : e.spaces)
    for (size_t i = 65536; i < sp.size(); i++)
      ASSERT_EQ(sp[i], 0xA5) << "write past a slice space";
  const std::string path = dir.file("slices.h264");
  ASSERT_TRUE(write_file(path, stream));
  EXPECT_EQ(ffmpeg_decode_errors(path), "");
  // The joined blocks form a stream with 5 slices per picture and IDRs at pictures 0 and 4.
  EXPECT_EQ(check_layout(stream, 5), (std::vector<int>{0, 4}));

  // The callback refuses after the second slice of picture 6 (a P picture).
  e.blocks.clear();
  // blocks was just cleared, so the count runs from this picture's first block.
  e.refuse_after = 2;
  int32_t r = e.encode(src, 6, unused);
  EXPECT_EQ(r, XDM_EFAIL);
  EXPECT_EQ(e.out_args.videncOutArgs.extendedError, IH264VENC_ERR_DATASYNC);
  EXPECT_EQ(e.blocks.size(), 2u);  // nothing after the refusal
  e.refuse_after = -1;
  e.blocks.clear();
  // After the refusal the encoder starts again with an IDR whose first block is an SPS.
  ASSERT_EQ(e.encode(src, 7, unused), XDM_EOK);
  EXPECT_EQ(e.out_args.videncOutArgs.encodedFrameType, IVIDEO_IDR_FRAME);
  ASSERT_GE(e.blocks.size(), 3u);
  EXPECT_EQ(annexb_split(e.blocks[0])[0].type, 7);
}

// A picture larger than the output space fails without writing past it, and
// the next picture is an IDR that decodes.
TEST(H264Enc, OversizePictureFailsThenIdr) {
  TempDir dir;
  EncSetup s;
  // gop 100 keeps the GOP cadence from making an IDR in this run, so the IDR after the failure
  // comes from the failure.
  s.gop = 100;
  s.bitrate = 2000000;
  Enc e(s);
  ASSERT_EQ(e.setparams(), XDM_EOK);
  MovingSource src(320, 240, 320);
  std::vector<uint8_t> stream;
  for (int f = 0; f < 3; f++)
    ASSERT_EQ(e.encode(src, f, stream), XDM_EOK);
  const size_t before = stream.size();
  // 200 bytes cannot hold the picture, and the guard check in encode_raw catches any write past
  // them.
  EXPECT_EQ(e.encode(src, 3, stream, 200), XDM_EFAIL);
  EXPECT_EQ(e.out_args.videncOutArgs.extendedError, IH264VENC_ERR_OUTPUTBUF);
  EXPECT_EQ(e.out_args.videncOutArgs.bytesGenerated, 0);
  EXPECT_EQ(stream.size(), before);
  ASSERT_EQ(e.encode(src, 4, stream), XDM_EOK);
  EXPECT_EQ(e.out_args.videncOutArgs.encodedFrameType, IVIDEO_IDR_FRAME);
  ASSERT_EQ(e.encode(src, 5, stream), XDM_EOK);
  EXPECT_EQ(e.out_args.videncOutArgs.encodedFrameType, IVIDEO_P_FRAME);
  const std::string path = dir.file("oversize.h264");
  ASSERT_TRUE(write_file(path, stream));
  EXPECT_EQ(ffmpeg_decode_errors(path), "");
  // The failed picture adds nothing to the stream, so picture 4 is the fourth coded picture and
  // its IDR is at index 3.
  EXPECT_EQ(check_layout(stream, 1), (std::vector<int>{0, 3}));
}

// forceFrame asks for an IDR at the next picture.
TEST(H264Enc, ForcedIdrAndReset) {
  EncSetup s;
  s.gop = 100;
  Enc e(s);
  ASSERT_EQ(e.setparams(), XDM_EOK);
  std::vector<int> fts;
  encode_n(e, 3, &fts);
  // forceFrame reaches the encoder only through this setparams. dyn keeps the value but is not
  // sent again, and the expected types show that it acts on one picture.
  e.dyn.videncDynamicParams.forceFrame = IVIDEO_IDR_FRAME;
  ASSERT_EQ(e.setparams(), XDM_EOK);
  encode_n(e, 2, &fts);
  IVIDENC1_Status st{};
  st.size = sizeof st;
  ASSERT_EQ(VIDENC1_control(e.handle, XDM_RESET, nullptr, &st), XDM_EOK);
  encode_n(e, 2, &fts);
  // Three pictures from the first run, two after forceFrame and two after the reset, with IDRs at
  // positions 0, 3 and 5.
  EXPECT_EQ(fts, (std::vector<int>{3, 1, 1, 3, 1, 3, 1}));
}

// The caller's buffers bound every read and write.
TEST(H264Enc, InputBounds) {
  EncSetup s;
  s.pitch = 352;
  Enc e(s);
  ASSERT_EQ(e.setparams(), XDM_EOK);
  const XDM_AlgBufInfo info = e.bufinfo();
  EXPECT_EQ(info.minNumInBufs, 2);
  // A pitch of 352 over 240 rows is 84480 bytes of luma, and chroma has half as many rows: 42240
  // bytes.
  EXPECT_EQ(info.minInBufSize[0], 352 * 240);
  EXPECT_EQ(info.minInBufSize[1], 352 * 120);
  EXPECT_GT(info.minOutBufSize[0], 0);
  // The last row needs only its 320 picture bytes, not a full pitch: 352 * 239 + 320 = 84448 bytes
  // of luma, 32 fewer than minInBufSize, and 42208 bytes of chroma.
  std::vector<uint8_t> luma(352 * 239 + 320), chroma(352 * 119 + 320, 128), stream;
  std::fill(luma.begin(), luma.end(), 100);
  EXPECT_EQ(e.encode_raw(luma.data(), static_cast<int32_t>(luma.size()), chroma.data(),
                         static_cast<int32_t>(chroma.size()), stream, 1 << 20),
            XDM_EOK);
  EXPECT_EQ(e.encode_raw(luma.data(), static_cast<int32_t>(luma.size() - 1), chroma.data(),
                         static_cast<int32_t>(chroma.size()), stream, 1 << 20),
            XDM_EFAIL);
  EXPECT_EQ(e.out_args.videncOutArgs.extendedError, IH264VENC_ERR_INPUTBUF);
  EXPECT_EQ(e.encode_raw(luma.data(), static_cast<int32_t>(luma.size()), chroma.data(),
                         static_cast<int32_t>(chroma.size() - 1), stream, 1 << 20),
            XDM_EFAIL);
  // A null chroma plane with size 0 is refused.
  EXPECT_EQ(e.encode_raw(luma.data(), static_cast<int32_t>(luma.size()), nullptr, 0, stream, 1 << 20), XDM_EFAIL);
}

TEST(H264Enc, RefusedParameters) {
  // Each case edits one field of a fresh encoder, which must refuse it with that case's extended
  // error and have a message text for the code.
  struct Case {
    const char* what;
    void (*edit)(Enc&);
    int32_t ext;
  } cases[] = {
      {"width above the maximum", [](Enc& e) { e.dyn.videncDynamicParams.inputWidth = 1936; },
       IH264VENC_ERR_INPUTWIDTH},
      {"odd height", [](Enc& e) { e.dyn.videncDynamicParams.inputHeight = 241; }, IH264VENC_ERR_INPUTHEIGHT},
      {"pitch below width", [](Enc& e) { e.dyn.videncDynamicParams.captureWidth = 300; },
       IH264VENC_ERR_CAPTUREWIDTH},
      {"no frame rate", [](Enc& e) { e.dyn.videncDynamicParams.targetFrameRate = 0; }, IH264VENC_ERR_FRAMERATE},
      {"bit rate above the maximum", [](Enc& e) { e.dyn.videncDynamicParams.targetBitRate = 60000000; },
       IH264VENC_ERR_BITRATE},
      {"QP range upside down", [](Enc& e) { e.dyn.rcQMin = 40, e.dyn.rcQMax = 30; }, IH264VENC_ERR_QPRANGE},
      {"QP above 51", [](Enc& e) { e.dyn.rcQMaxI = 52; }, IH264VENC_ERR_QPRANGE},
      {"time scale 0", [](Enc& e) { e.vui_.timeScale = 0; }, IH264VENC_ERR_TIMESCALE},
      {"no units per tick", [](Enc& e) { e.vui_.numUnitsInTicks = 0; }, IH264VENC_ERR_NUMUNITSINTICKS},
      {"record size", [](Enc& e) { e.dyn.videncDynamicParams.size = 100; }, IH264VENC_ERR_PARAMSIZE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Enc e{EncSetup{}};
    c.edit(e);
    int32_t ext = 0;
    EXPECT_EQ(e.setparams(&ext), XDM_EFAIL);
    EXPECT_EQ(ext, c.ext);
    ASSERT_NE(h264venc_error_text(ext), nullptr);
  }
  // Slice mode needs its callback.
  EncSetup s;
  // Slice mode is set at creation, so removing the callback afterwards must make setparams fail.
  s.slice_rows = 2;
  Enc e(s);
  e.dyn.putDataGetSpaceFxn = nullptr;
  int32_t ext = 0;
  EXPECT_EQ(e.setparams(&ext), XDM_EFAIL);
  EXPECT_EQ(ext, IH264VENC_ERR_SLICEMODE);

  // Creation refuses what the encoder cannot do.
  Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
  IH264VENC_Params p = H264VENC_DEFAULT_PARAMS;
  // Profile 88 (Extended) is refused at creation with Engine_ECODECCREATE.
  p.profileIdc = 88;
  EXPECT_EQ(VIDENC1_create(engine, "h264enc", &p.videncParams), nullptr);
  EXPECT_EQ(Engine_getLastError(engine), Engine_ECODECCREATE);
  p = H264VENC_DEFAULT_PARAMS;
  // 33 is not a level H.264 defines.
  p.levelIdc = 33;
  EXPECT_EQ(VIDENC1_create(engine, "h264enc", &p.videncParams), nullptr);
  p = H264VENC_DEFAULT_PARAMS;
  // Asking for a codec this engine does not have gives Engine_ENOTAVAIL, not a creation error.
  EXPECT_EQ(VIDENC1_create(engine, "mpeg4enc", &p.videncParams), nullptr);
  EXPECT_EQ(Engine_getLastError(engine), Engine_ENOTAVAIL);
  Engine_close(engine);
  EXPECT_EQ(Engine_open("decode", nullptr, nullptr), nullptr);
}

// A base-size run-time record works with the encoder's defaults.
TEST(H264Enc, BaseRecords) {
  Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
  // Only the base records are passed, each sized as its base type, so the encoder has to take the
  // H.264 settings from its defaults.
  IVIDENC1_Params p = H264VENC_DEFAULT_PARAMS.videncParams;
  p.size = sizeof p;
  VIDENC1_Handle h = VIDENC1_create(engine, "h264enc", &p);
  ASSERT_NE(h, nullptr);
  IVIDENC1_DynamicParams d = H264VENC_DEFAULT_DYNAMICPARAMS.videncDynamicParams;
  d.size = sizeof d;
  d.inputWidth = 320;
  d.inputHeight = 240;
  d.captureWidth = 320;
  IVIDENC1_Status st{};
  st.size = sizeof st;
  EXPECT_EQ(VIDENC1_control(h, XDM_SETPARAMS, &d, &st), XDM_EOK);
  // 160 is not sizeof(IVIDENC1_Status), which RecordSizes pins at 156.
  st.size = 160;  // a status record of the wrong size is refused
  EXPECT_EQ(VIDENC1_control(h, XDM_GETBUFINFO, &d, &st), XDM_EFAIL);
  VIDENC1_delete(h);
  Engine_close(engine);
}

// Injected failures fail once, as the real call would, and the next works.
TEST(H264Enc, InjectedFailures) {
  // Clears faults from earlier tests, and clears them again at the end.
  codec_fault_clear();
  // An armed fault fails the next call of that kind once: this open returns null with
  // Engine_ERUNTIME, and the next open succeeds.
  codec_fault_arm(CodecCall::engine_open);
  Engine_Error ec = Engine_EOK;
  EXPECT_EQ(Engine_open("encode", nullptr, &ec), nullptr);
  EXPECT_EQ(ec, Engine_ERUNTIME);
  Engine_Handle engine = Engine_open("encode", nullptr, &ec);
  EXPECT_NE(engine, nullptr);
  Engine_close(engine);

  codec_fault_arm(CodecCall::videnc_create);
  {
    // This encoder is destroyed at the closing brace, before a working one is built.
    Enc e{EncSetup{}};
    EXPECT_EQ(e.handle, nullptr);
    EXPECT_EQ(Engine_getLastError(e.engine_), Engine_ECODECCREATE);
  }
  Enc e{EncSetup{}};
  ASSERT_NE(e.handle, nullptr);
  codec_fault_arm(CodecCall::videnc_setparams);
  int32_t ext = 0;
  EXPECT_EQ(e.setparams(&ext), XDM_EFAIL);
  EXPECT_EQ(ext, static_cast<int32_t>(CODEC_ERR_INJECTED));
  EXPECT_EQ(e.setparams(), XDM_EOK);
  codec_fault_arm(CodecCall::videnc_getbufinfo);
  IVIDENC1_Status st{};
  st.size = sizeof st;
  EXPECT_EQ(VIDENC1_control(e.handle, XDM_GETBUFINFO, nullptr, &st), XDM_EFAIL);
  EXPECT_EQ(VIDENC1_control(e.handle, XDM_GETBUFINFO, nullptr, &st), XDM_EOK);

  // The third picture fails; the one after it is an IDR.
  codec_fault_arm(CodecCall::videnc_process, 2, 1);
  MovingSource src(320, 240, 320);
  std::vector<uint8_t> stream;
  std::vector<int32_t> results, types;
  for (int f = 0; f < 5; f++) {
    results.push_back(e.encode(src, f, stream));
    types.push_back(e.out_args.videncOutArgs.encodedFrameType);
  }
  EXPECT_EQ(results, (std::vector<int32_t>{0, 0, -1, 0, 0}));
  // The failed picture reports type -1, and the picture after it is coded as an IDR like the
  // first.
  EXPECT_EQ(types, (std::vector<int32_t>{3, 1, -1, 3, 1}));
  codec_fault_clear();
}

}  // namespace

namespace {

// The coding speed follows the pixel rate, so that one encoder thread keeps
// real time at 1080p30, 1080i60 and 720p60 with room to spare: the faster
// speed above half of 1080p30's pixel rate, the better one up to it. The
// encoding presets that ask for quality or speed choose for themselves.
TEST(H264Enc, SpeedFollowsThePixelRate) {
  // 1080p30 is 1920 * 1080 * 30 = 62208000 pixels a second, so the cutoff is 31104000. 720p60
  // (55296000) and 720p50 (46080000) are above it and get superfast; 720p30 (27648000) and
  // 480p59.94 (about 20.7 million) are below it and get veryfast. The quality and speed presets
  // override the pixel rate.
  struct Case {
    const char* what;
    int w, h;
    bool fields;
    int units, scale, fps_mhz;
    int encoding_preset;
    const char* speed;
  } cases[] = {
      {"1080p30", 1920, 1080, false, 500, 30000, 30000, XDM_USER_DEFINED, "superfast"},
      {"1080i60 woven", 1920, 1080, false, 1001, 60000, 29970, XDM_USER_DEFINED, "superfast"},
      {"1080i60 interlaced", 1920, 1080, true, 2002, 120000, 29970, XDM_USER_DEFINED, "superfast"},
      {"720p60", 1280, 720, false, 500, 60000, 60000, XDM_USER_DEFINED, "superfast"},
      {"720p59.94", 1280, 720, false, 1001, 120000, 59940, XDM_USER_DEFINED, "superfast"},
      {"720p50", 1280, 720, false, 500, 50000, 50000, XDM_USER_DEFINED, "superfast"},
      {"1080p25", 1920, 1080, false, 500, 25000, 25000, XDM_DEFAULT, "superfast"},
      {"720p30", 1280, 720, false, 500, 30000, 30000, XDM_USER_DEFINED, "veryfast"},
      {"480p59.94", 720, 480, false, 1001, 120000, 59940, XDM_DEFAULT, "veryfast"},
      {"720p60 for quality", 1280, 720, false, 500, 60000, 60000, XDM_HIGH_QUALITY, "faster"},
      {"720p30 for speed", 1280, 720, false, 500, 30000, 30000, XDM_HIGH_SPEED, "superfast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EncSetup s;
    s.encoding_preset = c.encoding_preset;
    s.width = c.w;
    s.height = c.h;
    s.pitch = c.w;
    s.level = 40;
    s.fields = c.fields;
    s.units = c.units;
    s.scale = c.scale;
    s.fps_mhz = c.fps_mhz;
    Enc e(s);
    ASSERT_NE(e.handle, nullptr);
    // Empties the log, so the next drain holds only what setparams wrote.
    log_drain_text();
    // The encoder is made when it is configured, not in the first picture's call.
    ASSERT_EQ(e.setparams(), XDM_EOK);
    const std::string log = log_drain_text();
    const std::string opened = std::string("[h264enc] libx264 ") + c.speed + " preset, 1 thread(s)";
    EXPECT_NE(log.find(opened), std::string::npos) << log;
    encode_n(e, 1);
    const std::string first = log_drain_text();
    // The first picture must not open the encoder again.
    EXPECT_EQ(first.find("[h264enc] libx264 "), std::string::npos) << first;
  }
}

// Sizes that are not whole macroblocks, and pitches wider than the picture.
TEST(H264Enc, PictureSizesAndPitches) {
  struct Case {
    int w, h, pitch;
  } cases[] = {{1366, 768, 1376}, {720, 480, 736}, {352, 288, 384}, {130, 98, 160}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pitch " << c.pitch);
    EncSetup s;
    s.width = c.w;
    s.height = c.h;
    s.pitch = c.pitch;
    Enc e(s);
    ASSERT_EQ(e.setparams(), XDM_EOK);
    const std::vector<uint8_t> stream = encode_n(e, 2);
    const std::string path = dir.file(std::to_string(c.w) + "x" + std::to_string(c.h) + ".h264");
    ASSERT_TRUE(write_file(path, stream));
    const std::string info = ffprobe_stream(path, "width,height");
    EXPECT_EQ(kv(info, "width"), std::to_string(c.w));
    EXPECT_EQ(kv(info, "height"), std::to_string(c.h));
    EXPECT_EQ(ffmpeg_decode_errors(path), "");
  }
}

}  // namespace
