// Candle history merge: 1,000 stored provider minutes merged with a series of 2,000 observed
// minutes (the newest 1,000 of them overlapping the provider's), grouped as "1m" completed
// bars (target: under 500 us per merge).
//
// `market_lock_us` is what the market service holds its lock for around a merge: the
// history's `version` and `provider` reads of the snapshot key (target: under 100 us). The
// merge itself, like the parsing and sorting of provider rows, runs outside the market lock.
// `save_1000_ms` is one `_save_bars` of 1,000 rows (under the history's own lock only).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "market_data/ohlcv_history.h"
#include "tests/kit/market_setup.h"
#include "tests/kit/test_runtime.h"

namespace tavrin {
namespace {

constexpr int64_t kMinute = 60000;
constexpr int64_t kNow = 1'700'000'040'000 - 1'700'000'040'000 % kMinute + 30000;

void BM_MergeProviderBars(benchmark::State& state) {
  kit::TestRuntime rt(kNow);
  OHLCVHistoryOptions options([](const std::string&) -> Json { return Json::object(); },
                              rt.data_dir() / "observed_prices.sqlite3", rt.clock(), rt.env());
  options.gecko_url = "http://127.0.0.1:9";
  OHLCVHistory history(std::move(options));
  const std::string mint = kit::numbered_mint("Bench", 1);
  const int64_t last = kNow - kNow % kMinute - kMinute;
  std::vector<Candle> provider;
  for (int i = 999; i >= 0; --i) {
    provider.push_back(Candle{last - i * kMinute, 1.0, 1.1, 0.9, 1.05, 10});
  }
  const auto save_start = std::chrono::steady_clock::now();
  history._save_bars(mint, provider, "GeckoTerminal");
  const double save_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - save_start).count();
  std::vector<Candle> observed;
  ObservedAt observed_at;
  for (int i = 1999; i >= 0; --i) {
    const int64_t start = last - i * kMinute;
    observed.push_back(Candle{start, 1.01, 1.12, 0.95, 1.06, 0});
    observed_at[start] = start + 50000;
  }
  history.bars(mint, observed, "1m", true, kNow, observed_at);  // loads the cache once

  double market_lock_total = 0.0;
  for (auto _ : state) {
    const auto key_start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(history.version(mint));
    benchmark::DoNotOptimize(history.provider());
    const auto key_end = std::chrono::steady_clock::now();
    market_lock_total += std::chrono::duration<double, std::micro>(key_end - key_start).count();
    benchmark::DoNotOptimize(history.bars(mint, observed, "1m", true, kNow, observed_at));
  }
  state.counters["market_lock_us"] = market_lock_total / static_cast<double>(state.iterations());
  state.counters["save_1000_ms"] = save_ms;
}
BENCHMARK(BM_MergeProviderBars)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
