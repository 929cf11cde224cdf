// Runs the registered benchmarks and prints, per argument set, the speed of
// one benchmark as a ratio to another's (both counting items or bytes per
// second).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Keeps each run's rate (the named counter) by benchmark and arguments.
// Under --benchmark_repetitions a benchmark reports one run per repetition
// and then its aggregates (mean, median, standard deviation, coefficient of
// variation): the median is kept where there is one, else the mean of the
// repetitions. The spread rows are no rates and are never taken for one.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::string counter = "items_per_second") : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find(counter_);
      if (it == r.counters.end() || r.error_occurred)
        continue;
      auto& by_args = rates_[r.run_name.function_name];
      if (by_args.find(r.run_name.args) == by_args.end())
        order_[r.run_name.function_name].push_back(r.run_name.args);
      Rates& k = by_args[r.run_name.args];
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median")
          k.median = it->second.value;
      } else {
        k.sum += it->second.value;
        k.count += 1;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The rate of a benchmark with these arguments, 0 when it did not run.
  double rate(const std::string& name, const std::string& args) const {
    const auto f = rates_.find(name);
    if (f == rates_.end())
      return 0;
    const auto a = f->second.find(args);
    if (a == f->second.end())
      return 0;
    const Rates& k = a->second;
    return k.median > 0 ? k.median : k.count > 0 ? k.sum / k.count : 0;
  }

  // The argument sets a benchmark ran with, in the order they ran.
  std::vector<std::string> args_of(const std::string& name) const {
    const auto f = order_.find(name);
    return f == order_.end() ? std::vector<std::string>{} : f->second;
  }

 private:
  struct Rates {
    double median = 0;
    double sum = 0;
    int count = 0;
  };
  std::string counter_;
  std::map<std::string, std::map<std::string, Rates>> rates_;
  std::map<std::string, std::vector<std::string>> order_;
};

// title heads the table; note, under it, says what the base is (a test
// oracle or a copy written for the benchmark is no peer, and the table says
// so); item names what a rate counts ("frames", "texts").
inline int run_speed_ratio(int argc, char** argv, const char* base, const char* fast_name, const char* title,
                           const char* note, const char* item) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n%s:\n(%s)\n", title, note);
  for (const std::string& args : reporter.args_of(base)) {
    const double slow = reporter.rate(base, args);
    const double fast = reporter.rate(fast_name, args);
    if (slow > 0 && fast > 0)
      std::printf("  %-8s %6.1f x  (%.0f %s/s)\n", args.c_str(), fast / slow, fast, item);
  }
  return 0;
}
