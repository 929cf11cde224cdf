// Encoding speed of the codec engine: one H.264 picture (1080p, 720p) at
// each encoding preset, against one JPEG still of the same size; and what
// the two coding speeds cost in quality (luma PSNR at the recorder's bit
// rate) on four seconds of a detailed moving picture, ffmpeg's Mandelbrot
// zoom at 720p (made once in $TMPDIR/dvr_bench_codec and kept).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "capture/encoder_params.h"
#include "platform/codec/engine.h"
#include "platform/codec/h264vdec.h"
#include "platform/codec/h264venc.h"
#include "platform/codec/jpegdec.h"
#include "platform/codec/jpegenc.h"

extern char** environ;

namespace {

// Eight pictures of a moving textured pattern, NV12.
std::vector<std::vector<uint8_t>> pictures(int w, int h) {
  std::vector<std::vector<uint8_t>> pics(8);
  uint32_t seed = 1;
  std::vector<uint8_t> tex(static_cast<size_t>(w + 64) * (h + 64));
  for (uint8_t& b : tex) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(64 + ((seed >> 24) & 127));
  }
  for (int f = 0; f < 8; f++) {
    auto& p = pics[static_cast<size_t>(f)];
    p.resize(static_cast<size_t>(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; y++)
      std::memcpy(&p[static_cast<size_t>(y) * w], &tex[static_cast<size_t>(y + f) * (w + 64) + 4 * f], static_cast<size_t>(w));
  }
  return pics;
}

// An H.264 encoder (by default at 8 Mbit/s and 30 pictures a second), set
// up as the channels set theirs up; a preset of -1, a profile or GOP of 0
// keep the channel's default.
VIDENC1_Handle open_h264(Engine_Handle engine, int w, int h, int preset, int profile, int gop,
                         int frame_rate = 30000, uint32_t bit_rate = 8000000) {
  EncoderSettings s;
  s.width = w;
  s.height = h;
  s.pitch = w;
  s.frame_rate = frame_rate;
  s.bit_rate = bit_rate;
  if (profile > 0)
    s.h264_profile = profile;
  if (gop > 0)
    s.gop_size = gop;
  IH264VENC_Params cp;
  H264Runtime rt;
  h264_build_params(s, nullptr, nullptr, &cp, &rt);
  if (preset >= 0)
    cp.videncParams.encodingPreset = preset;
  VIDENC1_Handle enc = VIDENC1_create(engine, "h264enc", &cp.videncParams);
  IVIDENC1_Status st{};
  st.size = sizeof st;
  VIDENC1_control(enc, XDM_SETPARAMS, &rt.dyn.videncDynamicParams, &st);
  return enc;
}

// Encodes one NV12 picture into out; the bytes it made.
int32_t encode_picture(VIDENC1_Handle enc, std::vector<uint8_t>& p, int w, int h, std::vector<uint8_t>& out) {
  IVIDEO1_BufDescIn in{};
  in.numBufs = 2;
  in.framePitch = w;
  in.bufDesc[0] = {p.data(), w * h, 0};
  in.bufDesc[1] = {p.data() + w * h, w * h / 2, 0};
  uint8_t* bufs[1] = {out.data()};
  int32_t sizes[1] = {static_cast<int32_t>(out.size())};
  XDM_BufDesc ob{bufs, 1, sizes};
  IH264VENC_InArgs ia{};
  ia.videncInArgs.size = sizeof ia;
  IH264VENC_OutArgs oa{};
  oa.videncOutArgs.size = sizeof oa;
  VIDENC1_process(enc, &in, &ob, &ia.videncInArgs, &oa.videncOutArgs);
  return oa.videncOutArgs.bytesGenerated;
}

void BM_H264(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int preset = static_cast<int>(state.range(2));
  Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
  VIDENC1_Handle enc = open_h264(engine, w, h, preset, 100, 0);
  auto pics = pictures(w, h);
  std::vector<uint8_t> out(4 << 20);
  int64_t bytes = 0, f = 0;
  for (auto _ : state)
    bytes += encode_picture(enc, pics[static_cast<size_t>(f++ % 8)], w, h, out);
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_picture"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  VIDENC1_delete(enc);
  Engine_close(engine);
}
// Presets: 0 and 3 the default, 1 higher quality, 2 higher speed.
BENCHMARK(BM_H264)->Args({1920, 1080, 3})->Args({1920, 1080, 2})->Args({1920, 1080, 1})->Args({1280, 720, 3})
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// n pictures of ffmpeg's Mandelbrot zoom, NV12, from the kept file (made
// on the first run); none when ffmpeg cannot make them.
std::vector<std::vector<uint8_t>> mandelbrot(int w, int h, int n) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dvr_bench_codec";
  mkdir(dir.c_str(), 0755);
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const std::string path = dir + "/mandelbrot_" + size + "_" + std::to_string(n) + ".nv12";
  const size_t bytes = size_t(w) * size_t(h) * 3 / 2;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || size_t(st.st_size) != bytes * size_t(n)) {
    const std::string part = path + ".part";
    const std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                           "mandelbrot=size=" + size + ":rate=30", "-frames:v", std::to_string(n),
                                           "-pix_fmt", "nv12", "-f", "rawvideo", part};
    std::vector<char*> args;
    for (const auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int status = -1;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, args.data(), environ) == 0)
      waitpid(pid, &status, 0);
    if (status != 0 || std::rename(part.c_str(), path.c_str()) != 0)
      return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<std::vector<uint8_t>> pics;
  for (int i = 0; i < n; i++) {
    std::vector<uint8_t> p(bytes);
    if (!in.read(reinterpret_cast<char*>(p.data()), std::streamsize(bytes)))
      return {};
    pics.push_back(std::move(p));
  }
  return pics;
}

// Luma PSNR (dB, of the mean squared error of all pictures) of a stream of
// whole pictures, decoded again, against the pictures it was made from.
double luma_psnr(Engine_Handle engine, const std::vector<std::vector<uint8_t>>& units,
                 const std::vector<std::vector<uint8_t>>& pics, int w, int h) {
  VIDDEC2_Handle dec = VIDDEC2_create(engine, "h264dec", &H264VDEC_DEFAULT_PARAMS.viddecParams);
  const int pitch = (w + 31) & ~31;
  std::vector<uint8_t> luma(size_t(pitch) * h), chroma(size_t(pitch) * h / 2);
  double error = 0, samples = 0;
  for (size_t i = 0; i < units.size() && i < pics.size(); i++) {
    std::vector<uint8_t> u = units[i];
    XDM1_BufDesc in{};
    in.numBufs = 1;
    in.descs[0] = {u.data(), static_cast<int32_t>(u.size()), 0};
    uint8_t* bufs[2] = {luma.data(), chroma.data()};
    int32_t sizes[2] = {static_cast<int32_t>(luma.size()), static_cast<int32_t>(chroma.size())};
    XDM_BufDesc ob{bufs, 2, sizes};
    IVIDDEC2_InArgs ia{sizeof ia, static_cast<int32_t>(u.size()), static_cast<int32_t>(i % 8) + 1};
    IVIDDEC2_OutArgs oa{};
    oa.size = sizeof oa;
    if (VIDDEC2_process(dec, &in, &ob, &ia, &oa) != XDM_EOK || oa.outputID[0] <= 0)
      continue;
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const double d = double(luma[size_t(y) * pitch + x]) - double(pics[i][size_t(y) * w + x]);
        error += d * d;
      }
    samples += double(w) * h;
  }
  VIDDEC2_delete(dec);
  return samples > 0 && error > 0 ? 10 * std::log10(255.0 * 255.0 * samples / error) : 0;
}

// The whole clip at the recorder's 5 Mbit/s and GOP 30 at a picture rate
// (mHz) and encoding preset: the speed the rate gets, or 2 for the faster
// one. At 30 pictures a second the rate alone gives veryfast, so the pair
// {30000, 3} and {30000, 2} compares the two speeds on the same bits per
// picture; {60000, 3} is what 720p60 gets.
void BM_H264Quality(benchmark::State& state) {
  const int w = 1280, h = 720, n = 120;
  const int rate = static_cast<int>(state.range(0)), preset = static_cast<int>(state.range(1));
  const auto pics = mandelbrot(w, h, n);
  if (pics.empty()) {
    state.SkipWithError("ffmpeg could not make the Mandelbrot pictures");
    return;
  }
  Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
  std::vector<uint8_t> out(4 << 20);
  std::vector<std::vector<uint8_t>> units;
  double cpu_s = 0;
  for (auto _ : state) {
    VIDENC1_Handle enc = open_h264(engine, w, h, preset, 100, 30, rate, 5000000);
    units.clear();
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    for (auto p : pics) {
      const int32_t bytes = encode_picture(enc, p, w, h, out);
      units.emplace_back(out.begin(), out.begin() + std::max(0, bytes));
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    cpu_s = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
    VIDENC1_delete(enc);
  }
  size_t bytes = 0;
  for (const auto& u : units)
    bytes += u.size();
  state.counters["psnr_db"] = luma_psnr(engine, units, pics, w, h);
  state.counters["kbps"] = double(bytes) * 8 / (double(n) * 1000.0 / rate) / 1000;
  state.counters["cpu_ms_per_picture"] = cpu_s * 1000 / n;
  Engine_close(engine);
}
BENCHMARK(BM_H264Quality)->Args({30000, 3})->Args({30000, 2})->Args({60000, 3})->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Jpeg(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
  EncoderSettings s;
  s.width = w;
  s.height = h;
  s.pitch = w;
  s.jpeg_quality = 90;
  IJPEGENC_Params cp;
  IJPEGENC_DynamicParams dp;
  jpeg_build_params(s, &cp, &dp);
  IMGENC1_Handle enc = IMGENC1_create(engine, "jpegenc", &cp.imgencParams);
  IJPEGENC_Status st{};
  st.imgencStatus.size = sizeof st;
  IMGENC1_control(enc, XDM_SETPARAMS, &dp.imgencDynamicParams, &st.imgencStatus);
  auto pics = pictures(w, h);
  std::vector<uint8_t> out(4 << 20);
  for (auto _ : state) {
    XDM1_BufDesc in{};
    in.numBufs = 1;
    in.descs[0] = {pics[0].data(), static_cast<int32_t>(pics[0].size()), 0};
    XDM1_BufDesc ob{};
    ob.numBufs = 1;
    ob.descs[0] = {out.data(), static_cast<int32_t>(out.size()), 0};
    IIMGENC1_InArgs ia{sizeof ia};
    IIMGENC1_OutArgs oa{};
    oa.size = sizeof oa;
    IMGENC1_process(enc, &in, &ob, &ia, &oa);
  }
  IMGENC1_delete(enc);
  Engine_close(engine);
}
BENCHMARK(BM_Jpeg)->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

// Decoding one 1080p picture of a stream from the encoder above.
void BM_H264Decode(benchmark::State& state) {
  const int w = 1920, h = 1080;
  Engine_Handle engine = Engine_open("encode", nullptr, nullptr);
  VIDENC1_Handle enc = open_h264(engine, w, h, -1, 0, 8);
  auto pics = pictures(w, h);
  std::vector<std::vector<uint8_t>> units;
  std::vector<uint8_t> out(4 << 20);
  for (auto& p : pics) {
    const int32_t n = encode_picture(enc, p, w, h, out);
    units.emplace_back(out.begin(), out.begin() + n);
  }
  VIDENC1_delete(enc);
  VIDDEC2_Handle dec = VIDDEC2_create(engine, "h264dec", &H264VDEC_DEFAULT_PARAMS.viddecParams);
  std::vector<uint8_t> frame(3523584);
  int64_t i = 0;
  for (auto _ : state) {
    auto& u = units[static_cast<size_t>(i % 8)];
    XDM1_BufDesc in{};
    in.numBufs = 1;
    in.descs[0] = {u.data(), static_cast<int32_t>(u.size()), 0};
    uint8_t* bufs[2] = {frame.data() + 8, frame.data() + 2349064};
    int32_t sizes[2] = {2349056, 1174520};
    XDM_BufDesc ob{bufs, 2, sizes};
    IVIDDEC2_InArgs ia{sizeof ia, static_cast<int32_t>(u.size()), static_cast<int32_t>(i % 8) + 1};
    IVIDDEC2_OutArgs oa{};
    oa.size = sizeof oa;
    VIDDEC2_process(dec, &in, &ob, &ia, &oa);
    i++;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  VIDDEC2_delete(dec);
  Engine_close(engine);
}
BENCHMARK(BM_H264Decode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
