// Throughput of the two CRC-32 routines against zlib's crc32 on the same
// 64 MiB buffer in the same run; prints each as a ratio to zlib's.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/crc.h"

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

void BM_zlib_crc32(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32(0, d.data(), uInt(d.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void BM_crc32_progress(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32_progress(d.data(), long(d.size()), progress_tick));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

void BM_crc32_mpeg2(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state)
    benchmark::DoNotOptimize(crc32_mpeg2(d.data(), long(d.size())));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

BENCHMARK(BM_zlib_crc32)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_crc32_progress)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_crc32_mpeg2)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Keeps each benchmark's bytes per second besides printing as usual.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end())
        rate[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rate;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  data();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto zlib = reporter.rate.find("BM_zlib_crc32");
  if (zlib == reporter.rate.end() || zlib->second <= 0)
    return 0;
  std::printf("\nThroughput on a 64 MiB buffer, as a ratio to zlib crc32 (%.0f MB/s):\n", zlib->second / 1e6);
  for (const char* name : {"BM_crc32_progress", "BM_crc32_mpeg2"}) {
    auto it = reporter.rate.find(name);
    if (it != reporter.rate.end())
      std::printf("  %-18s %.2f  (%.0f MB/s)\n", name + 3, it->second / zlib->second, it->second / 1e6);
  }
  return 0;
}
