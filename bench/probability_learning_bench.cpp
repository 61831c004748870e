// `calibration_report` on a store of 1,000 samples in the asked bucket and 10,000 learned trade
// ids: the steady case of the exit brain, which asks two to three times per position per second.
// Each call examines the file (one stat) and passes over the bucket's samples; the file is parsed
// only once, before the timing starts.
//
// Reported: the time per call (µs).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "agent_team/probability_learning.h"
#include "platform/clock.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace {

void CalibrationReport1000Samples(benchmark::State& state) {
  char pattern[] = "/tmp/tavrin-calibration-bench-XXXXXX";
  const std::filesystem::path root = ::mkdtemp(pattern);
  const ManualClock clock;
  Storage storage(root, clock);

  Json samples = Json::array();
  for (int i = 0; i < 1000; ++i) {
    samples.push_back(Json{{"p", 0.4 + (i % 40) * 0.01},
                           {"won", i % 3 != 0},
                           {"pnl", i % 3 != 0 ? 1.5 : -1.0},
                           {"return_fraction", 0.01},
                           {"regime", i % 2 == 0 ? "mixed" : "risk-on"},
                           {"exit_reason", "TARGET"},
                           {"version", "evidence-v2"},
                           {"trade_id", "paper:" + std::to_string(i)}});
  }
  Json ids = Json::array();
  for (int i = 0; i < 10000; ++i) {
    ids.push_back("paper:00000000-0000-4000-8000-" + std::to_string(100000000000LL + i));
  }
  Json bucket = Json{{"samples", samples},
                     {"validation", Json{{"count", 1000}, {"baseline_brier", 230.0}, {"candidate_brier", 225.0}}},
                     {"trades", 1000},
                     {"wins", 667},
                     {"losses", 333},
                     {"net_pnl", 667.5}};
  storage.save_json(PROBABILITY_LEARNING_FILE,
                    Json{{"strategies", Json{{"paper:primary_trend_wave", bucket}, {"live:primary_trend_wave", bucket}}},
                         {"trained_ids", ids},
                         {"trades", 2000}});

  ProbabilityLearning learning(storage, clock);
  const Json features = Json{{"version", "evidence-v2"}, {"regime", "mixed"}};
  benchmark::DoNotOptimize(learning.calibration_report("primary_trend_wave", 0.6, "paper", features));
  for (auto _ : state) {
    CalibrationReport report = learning.calibration_report("primary_trend_wave", 0.6, "paper", features);
    benchmark::DoNotOptimize(report);
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(CalibrationReport1000Samples)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
