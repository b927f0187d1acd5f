// A console reporter that also prints, after the runs, the ratio of each benchmark's throughput
// to that of its reference (the well-known implementation of the same work), matched by name.
//
//   ratio_report report({ratio_report::pair{"ring_push_pop", "mutex_deque_push_pop"}});
//   return report.run(argc, argv);
//
// Runs are paired by the part of their name after the family ("/threads:4", "/4194304", ...).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace zav::bench {

class ratio_report : public benchmark::ConsoleReporter {
 public:
  // (our family, reference family)
  using pair = std::pair<std::string, std::string>;
  explicit ratio_report(std::vector<pair> pairs) : pairs_(std::move(pairs)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto counter = run.counters.find(counter_name(run));
      if (counter == run.counters.end()) continue;
      rates_[run.benchmark_name()] = counter->second.value;
    }
  }

  int run(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(this);
    print_ratios();
    benchmark::Shutdown();
    return 0;
  }

 private:
  static std::string counter_name(const Run& run) {
    return run.counters.count("bytes_per_second") ? "bytes_per_second" : "items_per_second";
  }

  void print_ratios() const {
    std::printf("\nratio to the reference (higher is faster):\n");
    for (const auto& [ours, reference] : pairs_) {
      for (const auto& [name, rate] : rates_) {
        if (name.rfind(ours, 0) != 0) continue;
        const std::string suffix = name.substr(ours.size());
        if (!suffix.empty() && suffix[0] != '/') continue;
        const auto ref = rates_.find(reference + suffix);
        if (ref == rates_.end() || ref->second <= 0) continue;
        std::printf("  %-44s %8.2fx  (vs %s)\n", name.c_str(), rate / ref->second,
                    ref->first.c_str());
      }
    }
  }

  std::vector<pair> pairs_;
  std::map<std::string, double> rates_;
};

}  // namespace zav::bench
