// The frame-number barcode (drawing, reading through flips, scaling, JPEG
// and H.264 coding by independent coders) and the picture sources.
#include <unistd.h>

#include <cstdio>
#include <cstring>
// clang-format off
#include <jpeglib.h>
// clang-format on
#include <filesystem>
#include <fstream>

#include "platform/sim/barcode.h"
#include "platform/sim/picture.h"
#include "tests/support/run_tool.h"
#include "gtest/gtest.h"

namespace {

struct Plane {
  int w, h;
  std::vector<uint8_t> px;
  Plane(int w_, int h_, uint8_t fill = 128) : w(w_), h(h_), px(size_t(w_) * h_, fill) {}
  // Builds a copy in which each output pixel takes its source pixel from the mirrored column when
  // hm is set and the mirrored row when vf is set. Every pixel is overwritten, so the 128 fill of
  // the new plane never shows.
  Plane flipped(bool hm, bool vf) const {
    Plane out(w, h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++)
        out.px[size_t(y) * w + x] = px[size_t(vf ? h - 1 - y : y) * w + (hm ? w - 1 - x : x)];
    return out;
  }
};

// Draws the barcode on a grey plane for each size and value, then reads it back from all four flip
// combinations: bit 0 of combo mirrors left to right and bit 1 flips top to bottom. The reader
// must return both the value and the flips it saw.
TEST(Barcode, RoundTripThroughEveryFlipAndSize) {
  const int sizes[][2] = {{1920, 1080}, {640, 360}, {720, 480}, {352, 288}, {160, 90}};
  // Only the low 16 bits come back, so 0x10005 is expected to read as 5 and 0xFFFF is the largest
  // value that survives whole.
  const uint32_t values[] = {0, 1, 0x1234, 0xFFFF, 0x10005};
  for (const auto& sz : sizes) {
    for (uint32_t v : values) {
      Plane p(sz[0], sz[1]);
      sim_barcode_write(p.px.data(), p.w, p.h, p.w, v);
      for (int combo = 0; combo < 4; combo++) {
        const bool hm = combo & 1, vf = combo & 2;
        const Plane f = p.flipped(hm, vf);
        const SimBarcode code = sim_barcode_read(f.px.data(), f.w, f.h, f.w);
        EXPECT_EQ(code.value, int(v & 0xFFFF)) << sz[0] << "x" << sz[1] << " " << v << " " << combo;
        EXPECT_EQ(code.h_mirrored, hm);
        EXPECT_EQ(code.v_flipped, vf);
      }
    }
  }
}

// A plain grey plane and 20 frames of the noise source must all read as -1, meaning no barcode was
// found.
TEST(Barcode, NothingIsReadWhereNoneWasDrawn) {
  Plane grey(640, 360);
  EXPECT_EQ(sim_barcode_read(grey.px.data(), 640, 360, 640).value, -1);
  std::string err;
  auto noise = sim_source_create("noise", err);
  ASSERT_TRUE(noise);
  SimPicture pic;
  pic.resize(640, 360);
  for (uint32_t f = 0; f < 20; f++) {
    noise->render(pic, f);
    EXPECT_EQ(sim_barcode_read(pic.y.data(), 640, 360, 640).value, -1);
  }
  // A damaged check nibble is refused.
  Plane p(640, 360);
  sim_barcode_write(p.px.data(), 640, 360, 640, 77);
  // Rows 26 to 52 and columns 533 to 558 of the 640 by 360 plane are painted with luma 235 over
  // the code drawn for 77.
  for (int y = 360 * 2 / 27; y < 360 * 4 / 27; y++)
    std::memset(&p.px[size_t(y) * 640 + 640 * 20 / 24], 235, 640 / 24);  // check bit 2 of 0xC
  EXPECT_EQ(sim_barcode_read(p.px.data(), 640, 360, 640).value, -1);
  // A null plane, and a 10 by 10 plane that keeps pitch 640, must both read as -1.
  EXPECT_EQ(sim_barcode_read(nullptr, 640, 360, 640).value, -1);
  EXPECT_EQ(sim_barcode_read(p.px.data(), 10, 10, 640).value, -1);
}

// Compresses an 8-bit grey plane with pitch w to JPEG in memory and decodes it again. The result
// has the same w by h layout, so the barcode reader sees the coding losses.
std::vector<uint8_t> jpeg_round_trip(const std::vector<uint8_t>& gray, int w, int h, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // jpeg_mem_dest has libjpeg allocate buf and set len when compression finishes; free(buf) at the
  // end releases it.
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 1;
  c.in_color_space = JCS_GRAYSCALE;
  // jpeg_set_defaults reads in_color_space, so it must come after the colour space and component
  // count are set.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // The const_cast only satisfies the non-const JSAMPROW type; compression reads the row and
    // never writes it.
    JSAMPROW row = const_cast<JSAMPROW>(&gray[size_t(c.next_scanline) * w]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  jpeg_decompress_struct d{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, buf, len);
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  std::vector<uint8_t> out(size_t(w) * h);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = &out[size_t(d.output_scanline) * w];
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  free(buf);
  return out;
}

// Frames 0, 41, 999 and 65535 of the moving source must still read as their own frame numbers
// after JPEG at quality 20.
TEST(Barcode, SurvivesJpegAtLowQuality) {
  std::string err;
  auto src = sim_source_create("moving", err);
  SimPicture pic;
  pic.resize(640, 360);
  for (uint32_t f : {0u, 41u, 999u, 65535u}) {
    src->render(pic, f);
    const auto back = jpeg_round_trip(pic.y, 640, 360, 20);
    EXPECT_EQ(sim_barcode_read(back.data(), 640, 360, 640).value, int(f)) << f;
  }
}

TEST(Barcode, SurvivesH264ByAnIndependentCoder) {
  if (!tool_available("ffmpeg"))
    GTEST_SKIP() << "ffmpeg not installed";
  namespace fs = std::filesystem;
  char dir_templ[] = "/tmp/capsim-h264-XXXXXX";
  ASSERT_NE(mkdtemp(dir_templ), nullptr);
  const fs::path dir = dir_templ;
  std::string err;
  auto src = sim_source_create("moving", err);
  SimPicture pic;
  const int w = 320, h = 180, n = 12;
  pic.resize(w, h);
  {
    std::ofstream raw(dir / "in.yuv", std::ios::binary);
    std::vector<uint8_t> chroma(size_t(w / 2) * (h / 2), 128);
    // Frames 100 to 111 are written as yuv420p: each 320 by 180 luma plane is followed by two 160
    // by 90 chroma planes of neutral 128.
    for (int f = 0; f < n; f++) {
      src->render(pic, uint32_t(100 + f));
      raw.write(reinterpret_cast<const char*>(pic.y.data()), std::streamsize(pic.y.size()));
      raw.write(reinterpret_cast<const char*>(chroma.data()), std::streamsize(chroma.size()));
      raw.write(reinterpret_cast<const char*>(chroma.data()), std::streamsize(chroma.size()));
    }
  }
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  // Coarse quantisation (crf 40) and a keyframe every 6 frames put predicted frames between the
  // keyframes, so the decoded frames are not all intra-coded.
  auto enc = run_tool({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-r", "30",
                       "-i", (dir / "in.yuv").string(), "-c:v", "libx264", "-crf", "40", "-g", "6",
                       (dir / "out.mp4").string()});
  ASSERT_EQ(enc.status, 0) << enc.err;
  auto dec = run_tool({"ffmpeg", "-v", "error", "-y", "-i", (dir / "out.mp4").string(), "-f", "rawvideo", "-pix_fmt",
                       "gray", (dir / "out.gray").string()});
  ASSERT_EQ(dec.status, 0) << dec.err;
  std::ifstream in(dir / "out.gray", std::ios::binary);
  std::vector<uint8_t> frame(size_t(w) * h);
  int count = 0;
  // Only whole 57600-byte frames are read; a short read ends the loop, and the count must then
  // match the 12 frames written.
  while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size()))) {
    EXPECT_EQ(sim_barcode_read(frame.data(), w, h, w).value, 100 + count) << count;
    count++;
  }
  EXPECT_EQ(count, n);
  fs::remove_all(dir);
}

// Each named source must be created, and an unknown name must fail with an error that mentions it.
TEST(Sources, StillSourcesAndBars) {
  std::string err;
  for (const char* source : {"bars", "black", "noise", "moving", "pattern", "fields"})
    EXPECT_TRUE(sim_source_create(source, err)) << source;
  EXPECT_FALSE(sim_source_create("plasma", err));
  EXPECT_NE(err.find("plasma"), std::string::npos);
  auto bars = sim_source_create("bars", err);
  EXPECT_TRUE(bars->still());
  SimPicture pic;
  pic.resize(800, 100);
  bars->render(pic, 0);
  // At 800 pixels wide each of the eight bars is 100 pixels wide, so the samples are taken at x =
  // 50, 150, … 750 on row 50, which is the centre of each bar.
  const uint8_t luma[8] = {180, 162, 131, 112, 84, 65, 35, 16};
  for (int i = 0; i < 8; i++)
    EXPECT_EQ(pic.y[size_t(50) * 800 + size_t(i) * 100 + 50], luma[i]) << i;
  auto black = sim_source_create("black", err);
  black->render(pic, 3);
  EXPECT_EQ(pic.y[0], 16);
  EXPECT_EQ(pic.u[0], 128);
}

// Writes a Y4M file to a fresh temporary path and returns that path, which the caller removes.
// After the header line, each luma value becomes one FRAME of flat luma with two neutral 4:2:0
// chroma planes. It uses EXPECT_GE rather than ASSERT because gtest's ASSERT macros only work in
// functions that return void.
std::string y4m_file(const std::string& header, const std::vector<uint8_t>& lumas, int w, int h) {
  char templ[] = "/tmp/capsim-y4m-XXXXXX";
  const int fd = mkstemp(templ);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream out(templ, std::ios::binary);
  out << header << "\n";
  for (uint8_t l : lumas) {
    out << "FRAME\n";
    std::vector<uint8_t> y(size_t(w) * h, l), c(size_t(w / 2) * (h / 2), 128);
    out.write(reinterpret_cast<const char*>(y.data()), std::streamsize(y.size()));
    out.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
    out.write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
  }
  return templ;
}

TEST(Sources, Y4mFilesLoopFrameByFrameAtTheInputSize) {
  const std::string path = y4m_file("YUV4MPEG2 W64 H48 F30:1 Ip A1:1 C420jpeg", {50, 100, 150}, 64, 48);
  std::string err;
  auto src = sim_source_create("y4m:" + path, err);
  ASSERT_TRUE(src) << err;
  SimPicture pic;
  // The 64 by 48 input is rendered into a 128 by 96 picture, so the bottom-right pixel checks that
  // the frame was scaled to fill the whole output.
  pic.resize(128, 96);
  const uint8_t want[] = {100, 150, 50, 100, 150};  // the first frame was read when opening
  // Each render advances one frame and wraps from the last frame (150) back to the first (50).
  for (uint8_t w : want) {
    src->render(pic, 0);
    EXPECT_EQ(pic.y[size_t(95) * 128 + 127], w);
    EXPECT_EQ(pic.u[0], 128);
  }
  std::remove(path.c_str());
  // A file whose only frame is cut short is refused.
  const std::string cut = y4m_file("YUV4MPEG2 W64 H48 C420", {}, 64, 48);
  {
    // Appends a FRAME marker with 100 bytes of data, far short of the 4608 bytes that a 64 by 48
    // 4:2:0 frame needs.
    std::ofstream out(cut, std::ios::binary | std::ios::app);
    out << "FRAME\n" << std::string(100, 'x');
  }
  EXPECT_FALSE(sim_source_create("y4m:" + cut, err));
  std::remove(cut.c_str());
}

// Each row gives the header, the expected result code and, on success, the size, chroma code (0
// for mono), and frame size. A header without a C tag is taken as 4:2:0. An odd height rounds the
// chroma planes up: 47 lines give 24 chroma rows, so 64*47 + 2*32*24 = 4544 bytes.
TEST(Sources, Y4mHeaders) {
  const struct {
    const char* header;
    int rc, w, h, chroma;
    size_t frame;
  } rows[] = {
      {"YUV4MPEG2 W64 H48 F30:1 C420jpeg\n", 0, 64, 48, 420, 64 * 48 * 3 / 2},
      {"YUV4MPEG2 W64 H48 C422\n", 0, 64, 48, 422, 64 * 48 * 2},
      {"YUV4MPEG2 W64 H48 C444\n", 0, 64, 48, 444, 64 * 48 * 3},
      {"YUV4MPEG2 W64 H48 Cmono\n", 0, 64, 48, 0, 64 * 48},
      {"YUV4MPEG2 W64 H47\n", 0, 64, 47, 420, 64 * 47 + 2 * 32 * 24},
      {"YUV4MPEG2 W63 H48\n", -1, 0, 0, 0, 0},
      {"YUV4MPEG2 W64 H48 C411\n", -1, 0, 0, 0, 0},
      {"YUV4MPEG2 W64 H48 Im\n", -1, 0, 0, 0, 0},
      {"YUV4MPEG2 W99999 H48\n", -1, 0, 0, 0, 0},
      {"YUV4MPEG2 W-4 H48\n", -1, 0, 0, 0, 0},
      {"YUV4MPEG2 W64 H48", -1, 0, 0, 0, 0},
      {"YUV4MPEG W64 H48\n", -1, 0, 0, 0, 0},
      {"YUV4MPEG2 H48\n", -1, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    Y4mHeader h;
    const std::string s = r.header;
    EXPECT_EQ(y4m_parse_header(reinterpret_cast<const uint8_t*>(s.data()), s.size(), h), r.rc) << r.header;
    if (r.rc == 0) {
      EXPECT_EQ(h.width, r.w);
      EXPECT_EQ(h.height, r.h);
      EXPECT_EQ(h.chroma, r.chroma);
      EXPECT_EQ(h.frame_bytes, r.frame) << r.header;
      // header_bytes must cover the whole header, including its newline.
      EXPECT_EQ(h.header_bytes, s.size());
    }
  }
}

}  // namespace
