// `PositionBrain::review` of one open position, as the exit monitors run it about once a second:
// the token's full price history (2,000 points, one every 250 ms, so about 120 inside the 30 s
// window), flow and EMA evidence present, a calibration store of 1,000 samples per account (the
// shared evidence asks both), and each review one second after the previous one.
//
// Reported: the time per review (µs), without the memory save, which runs at most every 30 s
// of wall time whatever the number of positions (the brain's clock stands still here); and,
// separately, one save of a full memory (256 keys), which is what that periodic save costs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_team/position_brain.h"
#include "agent_team/probability_learning.h"
#include "platform/clock.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace {

constexpr int64_t kStart = 1'700'000'000'000;
constexpr int kPoints = 2000;
constexpr int64_t kSpacing = 250;

struct Bench {
  Bench() : root(make_root()), clock(kStart), storage(root, clock), learning(storage, clock) {
    Json samples = Json::array();
    for (int i = 0; i < 1000; ++i) {
      samples.push_back(Json{{"p", 0.4 + (i % 40) * 0.01}, {"won", i % 3 != 0}, {"regime", "unknown"}});
    }
    const Json bucket = Json{{"samples", samples}, {"validation", Json{{"count", 1000}, {"baseline_brier", 230.0}, {"candidate_brier", 225.0}}}};
    storage.save_json(PROBABILITY_LEARNING_FILE,
                      Json{{"strategies", Json{{"paper:primary_trend_wave", bucket}, {"live:primary_trend_wave", bucket}}},
                           {"trained_ids", Json::array()}});
    for (int i = 0; i < kPoints; ++i) {
      history.push_back(PricePoint{kStart + i * kSpacing, 1.0 + 0.01 * std::sin(i / 15.0)});
    }
  }
  ~Bench() { std::filesystem::remove_all(root); }

  static std::filesystem::path make_root() {
    char pattern[] = "/tmp/tavrin-brain-bench-XXXXXX";
    return ::mkdtemp(pattern);
  }

  std::filesystem::path root;
  ManualClock clock;
  Storage storage;
  ProbabilityLearning learning;
  std::vector<PricePoint> history;
};

ExitEvidence evidence_at(int64_t now) {
  ExitEvidence evidence;
  evidence.flow_available = true;
  evidence.flow_stamp = now - 800;
  evidence.flow_samples = 12;
  evidence.buys_1m = 5;
  evidence.sells_1m = 7;
  evidence.buy_sol_1m = 1.2;
  evidence.sell_sol_1m = 2.4;
  evidence.ema_available = true;
  evidence.ema9 = 1.001;
  evidence.ema21 = 1.0;
  evidence.ema_stamp = now - 70000;
  return evidence;
}

void PositionBrainReview(benchmark::State& state) {
  Bench bench;
  PositionBrain brain("paper", bench.storage, bench.learning, bench.clock, [](const std::string&, const std::string&, const Json&) {});
  const Json features = Json{{"version", "evidence-v2"}, {"regime", "unknown"}};
  const std::string key = "paper:00000000-0000-4000-8000-000000000001";
  const int64_t first = kStart + 40000;
  const int64_t last = kStart + (kPoints - 1) * kSpacing;
  int64_t now = first;
  for (auto _ : state) {
    TokenRecord token;
    token.mint = "BenchMint1111111111111111111111111111111111";
    const size_t index = static_cast<size_t>((now - kStart) / kSpacing);
    token.price = bench.history[index].p;
    token.price_updated_at = now;
    token.quote_validation_status = "validated";
    ExitReview verdict = brain.review({.key = key,
                                       .token = token,
                                       .history = bench.history,
                                       .net_return = bench.history[index].p - 1.0,
                                       .opened_at_ms = kStart,
                                       .strategy = "primary_trend_wave",
                                       .raw_probability = 0.6,
                                       .features = &features,
                                       .now_ms = now,
                                       .evidence = evidence_at(now)});
    benchmark::DoNotOptimize(verdict);
    now = now + 1000 > last ? first : now + 1000;
  }
}
BENCHMARK(PositionBrainReview)->Unit(benchmark::kMicrosecond);

void PositionBrainSave256Keys(benchmark::State& state) {
  Bench bench;
  PositionBrain brain("paper", bench.storage, bench.learning, bench.clock, [](const std::string&, const std::string&, const Json&) {});
  const Json features = Json{{"regime", "unknown"}};
  const int64_t now = kStart + 60000;
  TokenRecord token;
  token.mint = "BenchMint1111111111111111111111111111111111";
  token.price = bench.history[now / kSpacing % kPoints].p;
  token.price_updated_at = now;
  token.quote_validation_status = "validated";
  for (int i = 0; i < 256; ++i) {
    brain.review({.key = "paper:key" + std::to_string(i),
                  .token = token,
                  .history = bench.history,
                  .net_return = 0.01,
                  .opened_at_ms = kStart,
                  .features = &features,
                  .now_ms = now,
                  .evidence = evidence_at(now)});
  }
  for (auto _ : state) {
    brain.flush();
  }
}
BENCHMARK(PositionBrainSave256Keys)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
