// Candidate selection (`trade_candidates`) at 300, 2,000 and 5,000 tokens in scope, each with
// 100 completed one-minute bars, the EMA-cross strategy selected and both confirmations on.
//
// Every iteration changes a setting, so every budgeted record is due and the gate runs on the
// full budget of 256 tokens: the steady worst case of the engine's once-a-second scan.
//
// A steady variant keeps the settings and advances the clock a second between passes.
//
// Reported:
//   * the time per pass (the benchmark's own time, ms);
//   * `lock_wait_max_ms` / `lock_wait_mean_ms`: how long a prober thread that takes and
//     releases the market lock in a loop (as a quote recording would) waited for it during the
//     passes; `idle_wait_max_ms` is the same prober's worst wait with no pass running (its own
//     scheduling noise on a busy machine).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "market_data/live_market.h"
#include "tests/kit/market_setup.h"
#include "bench_records.h"

namespace tavrin {
namespace {

constexpr int64_t kNow = 1'700'000'030'000;

std::string mint_of(int index) { return kit::numbered_mint("Bench", index); }

TokenRecord scoped_record(const std::string& mint, int index) {
  TokenRecord r = bench::listed_record(mint, kNow - 500);
  r.url = "https://dexscreener.com/solana/" + mint;
  r.pair = "Pair" + mint.substr(4);
  r.status = "Scout \u00b7 scope passed; strategy review pending";
  r.status_updated = kNow - 10000;
  r.discovered_at = kNow - 100000 + index;
  r.txns = WindowTxns{};
  r.txns->set("m5", TxnCounts{40, 25});
  r.volume = WindowValues{};
  r.volume->set("m5", 2500);
  return r;
}

class Fixture {
 public:
  explicit Fixture(int tokens) : clock_(kNow) {
    char pattern[] = "/tmp/tavrin-scout-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    market = kit::open_market(kit::market_options(clock_, env_, dir_, "http://127.0.0.1:9", http_), settings_);
    settings_.set("primary_strategy", "ema_cross");
    settings_.set("enable_ema_strategy", true);
    settings_.set("enable_thestrat_strategy", true);

    const int64_t first = (kNow / 60000 - 100) * 60000;
    std::lock_guard guard(market->lock);
    for (int i = 0; i < tokens; ++i) {
      const std::string mint = mint_of(i + 1);
      market->tokens_locked().put(scoped_record(mint, i));
      ObservedCandleBuffer buffer;
      double price = 0.001;
      for (int bar = 0; bar < 100; ++bar) {
        price *= 1.0 + 0.002 * ((bar * 7 + i) % 5 - 2);
        buffer.append(static_cast<double>(first + bar * 60000 + 1), price);
        buffer.append(static_cast<double>(first + bar * 60000 + 20000), price * 1.003);
        buffer.append(static_cast<double>(first + bar * 60000 + 40000), price * 0.998);
        buffer.append(static_cast<double>(first + bar * 60000 + 59000), price * 1.001);
      }
      market->recorder().TEST_put_observations_locked(mint, std::move(buffer));
    }
  }
  ~Fixture() {
    market.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void touch_settings(int64_t tick) { settings_.set("bench_tick", tick); }
  void advance_ms(int64_t ms) { clock_.advance_ms(ms); }

  std::unique_ptr<LiveMarket> market;

 private:
  ManualClock clock_;
  EnvStore env_;
  CurlHttpClient http_;
  SharedSettings settings_;
  std::filesystem::path dir_;
};

// The steady case beside it: settings and records unchanged, a second between passes (so
// the budgeted gates still rerun); the scope verdicts are the remembered ones.
void BM_TradeCandidatesSteady(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  Fixture fixture(tokens);
  LiveMarket& market = *fixture.market;
  fixture.touch_settings(1);
  market.trade_candidates();
  std::vector<TokenRecord> candidates;
  for (auto _ : state) {
    state.PauseTiming();
    candidates.clear();
    fixture.advance_ms(1000);
    state.ResumeTiming();
    candidates = market.trade_candidates();
    benchmark::DoNotOptimize(candidates);
  }
  state.counters["selected"] = static_cast<double>(candidates.size());
}

void BM_TradeCandidates(benchmark::State& state) {
  const int tokens = static_cast<int>(state.range(0));
  Fixture fixture(tokens);
  LiveMarket& market = *fixture.market;
  int64_t tick = 0;
  fixture.touch_settings(++tick);
  market.trade_candidates();  // warm the candle cache, as the running service has it

  std::atomic<bool> running{true};
  std::atomic<bool> probing{false};
  std::atomic<int64_t> max_wait_ns{0};
  std::atomic<int64_t> total_wait_ns{0};
  std::atomic<int64_t> probes{0};
  std::thread prober([&] {
    while (running.load()) {
      if (!probing.load()) {
        std::this_thread::yield();
        continue;
      }
      const auto start = std::chrono::steady_clock::now();
      { std::lock_guard guard(market.lock); }
      const int64_t waited =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
      total_wait_ns += waited;
      ++probes;
      int64_t seen = max_wait_ns.load();
      while (waited > seen && !max_wait_ns.compare_exchange_weak(seen, waited)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });

  // The prober's own scheduling noise with nobody else taking the lock, for comparison.
  probing = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  probing = false;
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double idle_max_ms = static_cast<double>(max_wait_ns.exchange(0)) / 1e6;
  total_wait_ns = 0;
  probes = 0;

  // The caller frees the returned copies; that cost is its own and stays out of the timing.
  std::size_t selected = 0;
  std::vector<TokenRecord> candidates;
  for (auto _ : state) {
    state.PauseTiming();
    candidates.clear();
    fixture.touch_settings(++tick);
    probing = true;
    state.ResumeTiming();
    candidates = market.trade_candidates();
    state.PauseTiming();
    probing = false;
    selected = candidates.size();
    benchmark::DoNotOptimize(candidates);
    state.ResumeTiming();
  }
  running = false;
  prober.join();

  state.counters["selected"] = static_cast<double>(selected);
  state.counters["idle_wait_max_ms"] = idle_max_ms;
  state.counters["lock_wait_max_ms"] = static_cast<double>(max_wait_ns.load()) / 1e6;
  state.counters["lock_wait_mean_ms"] =
      probes.load() > 0 ? static_cast<double>(total_wait_ns.load()) / static_cast<double>(probes.load()) / 1e6 : 0.0;
}

BENCHMARK(BM_TradeCandidates)->Arg(300)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TradeCandidatesSteady)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
