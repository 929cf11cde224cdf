// Runs the registered benchmarks and prints, per argument set, the speed of
// one benchmark as a ratio to another's (both counting items per second).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

// Keeps each run's rate by its arguments.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end())
        rate[r.run_name.function_name][r.run_name.args] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::map<std::string, double>> rate;
};

// title heads the table; item names what a rate counts ("frames", "texts").
inline int run_speed_ratio(int argc, char** argv, const char* base, const char* fast_name, const char* title,
                           const char* item) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& slow = reporter.rate[base];
  const auto& fast = reporter.rate[fast_name];
  std::printf("\n%s:\n", title);
  for (const auto& [args, r] : slow) {
    auto it = fast.find(args);
    if (it != fast.end() && r > 0)
      std::printf("  %-8s %6.1f x  (%.0f %s/s)\n", args.c_str(), it->second / r, it->second, item);
  }
  return 0;
}
