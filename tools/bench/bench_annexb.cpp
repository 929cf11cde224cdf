// The start-code scan against memchr on the same 64 MiB: picture-like data
// (random bytes, no 0xFF so that memchr for it reads the whole buffer) with a
// start code every 30 000 bytes or so, as the encoder's NAL units come. The
// scan finds every code in turn; memchr looks for the one byte that is not
// there. A byte-at-a-time scan and the eight-bytes-a-step word scan are run
// beside them, so the table shows what each step gained.
//
//   bench_annexb
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/annexb.h"

namespace {

constexpr size_t kSize = 64u << 20;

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

uint32_t bytewise(const uint8_t* b, uint32_t n, uint32_t from) {
  for (uint32_t i = from; i + 3 <= n; i++)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1)
      return i;
  return n;
}

// The scan before the sixty-four-byte step: eight bytes a load, advancing by seven.
uint32_t word_at_a_time(const uint8_t* b, uint32_t length, uint32_t from) {
  constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  uint32_t i = from;
  while (uint64_t(i) + 10 <= length) {
    uint64_t w;
    std::memcpy(&w, b + i, 8);
    uint64_t zero = ~(((w & low7) + low7) | w | low7);
    uint64_t pair = zero & (zero >> 8);
    while (pair) {
      uint32_t q = i + uint32_t(__builtin_ctzll(pair) >> 3);
      if (b[q + 2] == 1)
        return q;
      pair &= pair - 1;
    }
    i += 7;
  }
  return bytewise(b, length, i);
}

template <uint32_t (*Find)(const uint8_t*, uint32_t, uint32_t)>
void BM_scan(benchmark::State& state) {
  const std::vector<uint8_t>& d = picture_data();
  const auto n = uint32_t(d.size());
  uint32_t codes = 0;
  for (auto _ : state) {
    codes = 0;
    for (uint32_t q = Find(d.data(), n, 0); q < n; q = Find(d.data(), n, q + 3))
      codes++;
    benchmark::DoNotOptimize(codes);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
  state.counters["codes"] = codes;
}

void BM_memchr(benchmark::State& state) {
  const std::vector<uint8_t>& d = picture_data();
  for (auto _ : state) {
    const void* p = std::memchr(d.data(), 0xFF, d.size());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}

BENCHMARK(BM_memchr)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_scan<annexb_find_001>)->Name("BM_annexb_find_001")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_scan<word_at_a_time>)->Name("BM_word_at_a_time")->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_scan<bytewise>)->Name("BM_bytewise")->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// Prints the scan's throughput as a share of memchr's (medians).
class ShareReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name != "median")
        continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end())
        rate_[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_shares() const {
    auto base = rate_.find("BM_memchr");
    if (base == rate_.end() || base->second <= 0)
      return;
    std::printf("\nstart-code scan of 64 MiB against memchr (medians):\n");
    for (const auto& [name, r] : rate_)
      std::printf("  %-22s %7.2f GB/s  %5.2f x memchr\n", name.c_str(), r / 1e9, r / base->second);
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  ShareReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  reporter.print_shares();
  return 0;
}
