// The start-code scan against memchr (the C library's, the fastest scan of
// a buffer for one byte), each variant the processor runs, on three inputs:
//   picture  64 MiB of picture-like data from memory (random bytes, no 0xFF,
//            a start code every 30 000 bytes or so, as the encoder's NAL
//            units come);
//   stream   64 MiB of a real H.264 stream: ffmpeg's libx264 encoding of 60 s
//            of its 1080p30 test picture (made once in $TMPDIR/dvr_bench_annexb
//            and kept), repeated to fill the buffer;
//   cache    64 KiB of the picture data, scanned again and again (a picture
//            the MP4 writer scans just after the encoder wrote it).
// The scan finds every code in turn; memchr looks for the one byte that is
// not there in data of the same size (64 MiB from memory, or 64 KiB in the
// cache), so both read the whole input. Medians of five runs.
//
//   bench_annexb
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "app/registrations.h"
#include "core/annexb.h"
#include "core/annexb_internal.h"
#include "tools/bench/speed_ratio.h"

extern char** environ;

namespace {

constexpr size_t kSize = 64u << 20;
constexpr size_t kCacheSize = 64u << 10;

enum Input { kPicture = 0, kStream = 1, kCache = 2 };
const char* const kInputNames[] = {"picture", "stream", "cache"};

const std::vector<uint8_t>& picture_data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> b(kSize);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t w = rng();
      for (int k = 0; k < 8 && i + k < b.size(); ++k, w >>= 8)
        b[i + k] = uint8_t(w % 255);  // never 0xFF
    }
    for (size_t at = 0; at + 4 < b.size(); at += 20000 + rng() % 20000) {
      b[at] = 0;
      b[at + 1] = 0;
      b[at + 2] = 0;
      b[at + 3] = 1;
    }
    return b;
  }();
  return data;
}

// Runs a tool by name (no shell, output to /dev/null): its exit status.
int run(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0)
    return -1;
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The real stream, repeated to 64 MiB; empty when ffmpeg could not make it.
const std::vector<uint8_t>& stream_data() {
  static const std::vector<uint8_t> data = [] {
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dvr_bench_annexb";
    const std::string file = dir + "/v.h264";
    mkdir(dir.c_str(), 0755);
    struct stat st{};
    if (stat(file.c_str(), &st) != 0 || st.st_size == 0) {
      std::fprintf(stderr, "bench_annexb: making 60 s of 1080p30 H.264 in %s ...\n", dir.c_str());
      if (run({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30", "-t",
               "60", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "8M", "-bf", "0", "-g", "30", "-pix_fmt",
               "yuv420p", "-f", "h264", file + ".part"}) != 0 ||
          rename((file + ".part").c_str(), file.c_str()) != 0)
        return std::vector<uint8_t>{};
    }
    std::vector<uint8_t> one;
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
      uint8_t buf[1 << 16];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        one.insert(one.end(), buf, buf + n);
      std::fclose(f);
    }
    std::vector<uint8_t> b;
    if (one.empty())
      return b;
    b.reserve(kSize);
    while (b.size() < kSize)
      b.insert(b.end(), one.begin(), one.begin() + std::ptrdiff_t(std::min(one.size(), kSize - b.size())));
    return b;
  }();
  return data;
}

const uint8_t* input(int which, size_t* n) {
  if (which == kStream) {
    *n = stream_data().size();
    return stream_data().data();
  }
  *n = which == kCache ? kCacheSize : kSize;
  return picture_data().data();
}

void BM_scan(benchmark::State& state, uint32_t (*find)(const uint8_t*, uint32_t, uint32_t)) {
  size_t size = 0;
  const uint8_t* d = input(int(state.range(0)), &size);
  if (size == 0) {
    state.SkipWithError("no input (ffmpeg could not make the stream)");
    return;
  }
  const auto n = uint32_t(size);
  uint32_t codes = 0;
  for (auto _ : state) {
    codes = 0;
    for (uint32_t q = find(d, n, 0); q < n; q = find(d, n, q + 3))
      codes++;
    benchmark::DoNotOptimize(codes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["codes"] = codes;
  state.SetLabel(kInputNames[state.range(0)]);
}

// memchr on picture data of the input's size (64 MiB for the stream too),
// for the byte it does not hold.
void BM_memchr(benchmark::State& state) {
  const size_t n = state.range(0) == kCache ? kCacheSize : kSize;
  const uint8_t* d = picture_data().data();
  for (auto _ : state) {
    const void* p = std::memchr(d, 0xFF, n);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.SetLabel(kInputNames[state.range(0)]);
}

void inputs(benchmark::internal::Benchmark* b) {
  b->Arg(kPicture)->Arg(kStream)->Arg(kCache)->Repetitions(5)->ReportAggregatesOnly(true);
}

}  // namespace

int main(int argc, char** argv) {
  dvr_register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  picture_data();
  stream_data();
  inputs(benchmark::RegisterBenchmark("memchr", BM_memchr)->Unit(benchmark::kMillisecond));
  std::vector<std::string> names = {"annexb_find_001"};
  inputs(benchmark::RegisterBenchmark("annexb_find_001", BM_scan, annexb_find_001)->Unit(benchmark::kMillisecond));
  for (const AnnexbScan& scan : annexb_scans()) {
    names.push_back(std::string("scan_") + scan.name);
    inputs(benchmark::RegisterBenchmark(names.back().c_str(), BM_scan, scan.find_001)->Unit(benchmark::kMillisecond));
  }
  RatioReporter reporter("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nStart-code scan against memchr on the same number of bytes (medians):\n");
  std::printf("  %-18s %-8s %9s %9s\n", "scan", "input", "GB/s", "x memchr");
  for (const std::string& name : names)
    for (int in : {kPicture, kStream, kCache}) {
      const std::string args = std::to_string(in);
      const double base = reporter.rate("memchr", args);
      const double r = reporter.rate(name, args);
      if (base > 0 && r > 0)
        std::printf("  %-18s %-8s %9.2f %9.2f\n", name.c_str(), kInputNames[in], r / 1e9, r / base);
    }
  return 0;
}
