// Cost of judging one token: evaluate_strategy for each selectable strategy on 64 and on 100
// completed one-minute bars (budget 20 us each), and Trend Wave's indicators on 64 bars
// (budget 10 us).
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "trading_core/entry_strategies.h"
#include "trading_core/trend_wave.h"

namespace {

using namespace tavrin;

constexpr int64_t T0 = 1'700'000'000'000;
constexpr int64_t MINUTE = 60000;

// Builds a repeatable series: each close is a line rising 0.2 per bar plus a sine of amplitude
// 0.6. The ripple can outweigh the rise, so some bars close lower: bar 3 closes near 101.01 and
// bar 4 near 100.76.
std::vector<Candle> rippled_uptrend(int count) {
  std::vector<Candle> bars;
  double previous = 100.0;
  for (int i = 0; i < count; ++i) {
    const double close = 100.0 * (1.0 + 0.002 * i) + 0.6 * std::sin(i * 0.8);
    // Each bar opens at the previous close, and high and low reach 0.1 beyond the body. Bar 0
    // opens and closes at 100, giving 100.1 and 99.9. Volume cycles from 10 to 16.
    bars.push_back({T0 + i * MINUTE, previous, std::max(previous, close) + 0.1,
                    std::min(previous, close) - 0.1, close, 10.0 + (i % 7)});
    previous = close;
  }
  return bars;
}

// Needs at least one bar, because price and quote time come from the last one. Bar timestamps mark
// the start of a minute, so the quote is stamped at that bar's end.
TokenRecord fresh_token(const std::vector<Candle>& bars) {
  TokenRecord token;
  token.mint = "So1Bench";
  token.price = bars.back().close;
  token.price_updated_at = bars.back().timestamp + MINUTE;
  token.quote_validation_status = "validated";
  token.momentum_buys_1m = 9;
  token.momentum_sells_1m = 3;
  // Assigned first because the next line reaches through it with `->`.
  token.volume = WindowValues{};
  token.volume->set("m5", 1200.0);
  return token;
}

// Bars, token and settings are built before the loop, so only the evaluation is timed. The bar
// count comes from the registered argument.
void BM_EvaluateStrategy(benchmark::State& state, std::string strategy) {
  const auto bars = rippled_uptrend(static_cast<int>(state.range(0)));
  const TokenRecord token = fresh_token(bars);
  const Json settings = {
      {"primary_strategy", strategy}, {"enable_ema_strategy", true}, {"enable_thestrat_strategy", true}};
  const Json confirmations = {{"strat", true}};
  // One second after the quote's time, so the last bar is complete and the quote is 1,000 ms old.
  const int64_t now = bars.back().timestamp + MINUTE + 1000;
  for (auto _ : state) {
    Json setup = evaluate_strategy(token, bars, settings, now, confirmations);
    benchmark::DoNotOptimize(setup);
  }
}

void BM_TrendWaveIndicators(benchmark::State& state) {
  const auto bars = rippled_uptrend(64);
  for (auto _ : state) {
    auto result = trend_wave::indicators(bars);
    benchmark::DoNotOptimize(result);
  }
}

}  // namespace

// Each `Arg` registers a separate run, read back as `state.range(0)`: one with 64 bars and one
// with 100.
BENCHMARK_CAPTURE(BM_EvaluateStrategy, momentum_breakout, std::string("momentum_breakout"))
    ->Arg(64)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvaluateStrategy, ema_cross, std::string("ema_cross"))
    ->Arg(64)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvaluateStrategy, ema_pullback, std::string("ema_pullback"))
    ->Arg(64)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvaluateStrategy, vwap_reclaim, std::string("vwap_reclaim"))
    ->Arg(64)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvaluateStrategy, macd_cross, std::string("macd_cross"))
    ->Arg(64)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvaluateStrategy, volatility_chase, std::string("volatility_chase"))
    ->Arg(64)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EvaluateStrategy, trend_wave, std::string("trend_wave"))
    ->Arg(64)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrendWaveIndicators)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
