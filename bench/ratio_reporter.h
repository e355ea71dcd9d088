// The benchmarks compare a layer of ours with the raw calls it wraps, run in the same process:
// this reporter keeps the median time of every benchmark so that main can print the ratios.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace kd::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.aggregate_name == "median") {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Median time of `layer` over that of `raw`; 0 when either is missing.
  double Ratio(const std::string& layer, const std::string& raw) const {
    auto l = times_.find(layer);
    auto r = times_.find(raw);
    if (l == times_.end() || r == times_.end() || r->second == 0) return 0.0;
    return l->second / r->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace kd::bench
