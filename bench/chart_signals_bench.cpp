// Chart signal costs on the series sizes the engine and the Scout pass in.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "trading_core/chart_signals.h"

namespace tavrin {
namespace {

constexpr int64_t kStart = 1'699'999'200'000;
constexpr int64_t kMinute = 60000;

std::vector<double> wave(std::size_t n) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(1.0 + 0.05 * std::sin(static_cast<double>(i) / 7.0) + 0.0001 * static_cast<double>(i % 13));
  }
  return out;
}

std::vector<Candle> minute_bars(std::size_t n) {
  const std::vector<double> closes = wave(n);
  std::vector<Candle> bars;
  for (std::size_t i = 0; i < n; ++i) {
    const double open = i == 0 ? closes[0] : closes[i - 1];
    bars.push_back(Candle{kStart + static_cast<int64_t>(i) * kMinute, open, std::max(open, closes[i]) * 1.001,
                          std::min(open, closes[i]) * 0.999, closes[i], 5.0});
  }
  return bars;
}

void BM_EmaCrossover(benchmark::State& state) {
  const std::vector<Candle> bars = minute_bars(2000);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ema_crossover(bars));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmaCrossover)->Unit(benchmark::kMicrosecond);

// One observation per minute for 2,000 minutes, evaluated over all seven timeframes.
std::vector<PricePoint> minute_history() {
  const std::vector<double> prices = wave(2000);
  std::vector<PricePoint> history;
  for (std::size_t i = 0; i < prices.size(); ++i) {
    history.push_back(PricePoint{kStart + static_cast<int64_t>(i) * kMinute + 500, prices[i]});
  }
  return history;
}

// As a scan calls it, keeping one set of results across tokens: the candle storage of every
// timeframe is reused, so a call allocates nothing (default allocator settings).
void BM_EvaluateTimeframes(benchmark::State& state) {
  const std::vector<PricePoint> history = minute_history();
  const int64_t now = kStart + 2000 * kMinute;
  TimeframeResults results;
  for (auto _ : state) {
    evaluate_timeframes(history, ema_crossover, strat_signal, now, results);
    benchmark::DoNotOptimize(results.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateTimeframes)->Unit(benchmark::kMicrosecond);

// Fresh results per call: about 200 KB of candles allocated and freed each time. glibc hands
// freed memory at the top of the heap back to the kernel, so on virtual machines this costs
// far more than the computation; shown for comparison.
void BM_EvaluateTimeframesFreshResults(benchmark::State& state) {
  const std::vector<PricePoint> history = minute_history();
  const int64_t now = kStart + 2000 * kMinute;
  for (auto _ : state) {
    benchmark::DoNotOptimize(evaluate_timeframes(history, ema_crossover, strat_signal, now));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateTimeframesFreshResults)->Unit(benchmark::kMicrosecond);

void BM_EmaReview(benchmark::State& state) {
  const std::vector<Candle> bars = minute_bars(2000);
  const int64_t now = bars.back().timestamp + kMinute;
  TokenRecord token;
  token.price = bars.back().close;
  token.price_updated_at = now;
  token.quote_validation_status = "validated";
  const Json settings{{"primary_strategy", "ema_cross"}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(ema_review(token, bars, settings, now));
  }
}
BENCHMARK(BM_EmaReview)->Unit(benchmark::kMicrosecond);

void BM_ObservedAppend(benchmark::State& state) {
  ObservedCandleBuffer buffer;
  double t = static_cast<double>(kStart);
  for (auto _ : state) {
    t += 1000.0;
    buffer.append(t, 1.0 + std::fmod(t, 7.0) * 0.001);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ObservedAppend);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
