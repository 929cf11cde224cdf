// Throughput of the two CRC-32 routines against zlib's crc32 in the same run,
// at the sizes the program checks: a TS section (16 and 188 bytes), the
// parameter block (1208), a flash page's worth (4 KiB), 64 KiB and 1 MiB in
// the cache, and 64 MiB from memory (a firmware image is 7.5 MiB). Prints
// each as a ratio to zlib's at the same size (medians under
// --benchmark_repetitions).
//
//   bench_crc [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "app/registrations.h"
#include "core/crc.h"
#include "tools/bench/speed_ratio.h"

namespace {

constexpr size_t kBytes = 64u << 20;

const std::vector<uint8_t>& data() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> b(kBytes);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < b.size(); i += 8) {
      uint64_t v = rng();
      for (int k = 0; k < 8; k++)
        b[i + size_t(k)] = uint8_t(v >> (8 * k));
    }
    return b;
  }();
  return buf;
}

void progress_tick() { benchmark::ClobberMemory(); }

// Each size from the buffer's start: the small ones stay in the cache.
template <uint32_t (*Crc)(const uint8_t*, size_t)>
void BM_crc(benchmark::State& state) {
  const auto& d = data();
  const auto n = size_t(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(Crc(d.data(), n));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

uint32_t zlib_crc32(const uint8_t* p, size_t n) { return uint32_t(crc32_z(0, p, n)); }
// The firmware check's call: a progress callback every 4096 bytes.
uint32_t progress_crc32(const uint8_t* p, size_t n) { return crc32_progress(p, long(n), progress_tick); }
uint32_t mpeg2_crc32(const uint8_t* p, size_t n) { return crc32_mpeg2(p, long(n)); }

void sizes(benchmark::internal::Benchmark* b) {
  for (const int64_t n : {int64_t(16), int64_t(188), int64_t(1208), int64_t(4096), int64_t(65536), int64_t(1) << 20, int64_t(kBytes)})
    b->Arg(n);
}

BENCHMARK_TEMPLATE(BM_crc, zlib_crc32)->Name("zlib_crc32")->Apply(sizes)->MinTime(0.5);
BENCHMARK_TEMPLATE(BM_crc, progress_crc32)->Name("crc32_progress")->Apply(sizes)->MinTime(0.5);
BENCHMARK_TEMPLATE(BM_crc, mpeg2_crc32)->Name("crc32_mpeg2")->Apply(sizes)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  dvr_register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  data();
  RatioReporter reporter("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\nThroughput as a ratio to zlib's crc32 at the same size (zlib %s):\n",
              ZLIB_VERSION);
  std::printf("  %-10s %10s %16s %16s\n", "bytes", "zlib MB/s", "crc32_progress", "crc32_mpeg2");
  for (const std::string& args : reporter.args_of("zlib_crc32")) {
    const double zlib = reporter.rate("zlib_crc32", args);
    if (zlib <= 0)
      continue;
    std::printf("  %-10s %10.0f", args.c_str(), zlib / 1e6);
    for (const char* name : {"crc32_progress", "crc32_mpeg2"}) {
      const double r = reporter.rate(name, args);
      if (r > 0)
        std::printf(" %9.2f x     ", r / zlib);
      else
        std::printf(" %16s", "-");
    }
    std::printf("\n");
  }
  return 0;
}
