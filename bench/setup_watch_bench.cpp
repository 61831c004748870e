// The setup watch at a realistic size: one pass (`watch_setups`) over a registry of 5,000
// tokens through the real market service, 32 tokens watched a pass, after a warm-up that has
// watched every token once (every record carries its packed setup-watch row and the trace its
// full set of rows). Between passes the untyped fields of 256 records are replaced, as the
// Scout gate replaces them every second, so the pass reads those records' rows again.
// Reported: milliseconds of the scan thread's CPU per pass.
//
// Also: one setup-watcher row (`inspect_setup`) of a momentum breakout with its six bars and
// entry checks, as the Scout gate builds for every token it gates.
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "agent_engine/engine_scan_wiring.h"
#include "agent_engine/live_market_adapter.h"
#include "agent_engine/setup_watch.h"
#include "market_data/live_market.h"
#include "market_data/setup_watcher.h"
#include "tests/kit/market_setup.h"
#include "tests/kit/test_runtime.h"
#include "bench_records.h"
#include "no_network.h"

namespace tavrin {
namespace {

constexpr int kTokens = 5000;
constexpr int kReplaced = 256;
constexpr int64_t kStart = 1'700'000'000'000;

TokenRecord record(const std::string& mint, int64_t now_ms, int index) {
  TokenRecord r = bench::listed_record(mint, now_ms - 2000);
  r.momentum_buys_1m = 12;
  r.momentum_sells_1m = 4;
  r.primary_setup = share_json(Json{{"strategy", "momentum_breakout"}, {"triggered", index % 50 == 0}, {"score", 42},
                                    {"reason", "Waiting for breakout"}, {"data_ready", false}});
  r.set_extra("discovery_source", "bench");
  return r;
}

int64_t thread_cpu_ns() {
  timespec at{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
  return static_cast<int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

void BM_WatchPass(benchmark::State& state) {
  kit::TestRuntime rt(kStart);
  NoNetwork http;
  SharedSettings settings(Json{{"account", "paper"}, {"primary_strategy", "momentum_breakout"}, {"bot_enabled", false},
                               {"ai_trade_usd", 10}, {"max_ai_trade_usd", 25}, {"stop_loss_pct", 0.05},
                               {"take_profit_pct", 0.1}});
  auto market = kit::open_market(kit::market_options(rt.clock(), rt.env(), rt.data_dir(), "http://127.0.0.1:9", http),
                                 settings);
  std::vector<std::string> mints;
  for (int i = 0; i < kTokens; ++i) {
    mints.push_back(kit::numbered_mint("Watch", i));
    market->_remember(record(mints.back(), kStart, i));
  }
  LiveMarketAdapter engine_market(*market);
  LiveSetupMarket setups(*market);
  EntryBook entries;
  PipelineTrace trace(rt.clock());
  ScanHealth health;
  WorkerPool pool("bench-preflight", 1);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> service{0};
  SetupWatch watch(SetupWatchParts{rt.clock(), engine_market, setups, entries, trace, health, pool,
                                   [](std::string_view, std::string_view, const std::optional<std::string>&,
                                      const std::optional<std::string>&, const Json&) {},
                                   [&]() -> SharedSettings& { return settings; }, nullptr, nullptr, stop, service, 32,
                                   {}});
  int replaced_from = 0;
  const auto replace_fields = [&] {
    // As the Scout gate does: new untyped fields for a slice of the records.
    std::lock_guard guard(market->lock);
    for (int i = 0; i < kReplaced; ++i) {
      if (TokenRecord* token = market->tokens_locked().find(mints[(replaced_from + i) % kTokens])) {
        token->set_extra("bench_gate_at", rt.clock().now_ms());
      }
    }
    replaced_from = (replaced_from + kReplaced) % kTokens;
  };
  const auto pass = [&] {
    rt.clock().advance_ms(1000);
    {
      std::lock_guard guard(market->lock);
      for (const std::string& mint : mints) {
        if (TokenRecord* token = market->tokens_locked().find(mint)) {
          token->price_updated_at = rt.clock().now_ms() - 2000;  // quotes stay fresh
        }
      }
    }
    replace_fields();
  };
  for (int i = 0; i < kTokens / 32 + 10; ++i) {
    pass();
    watch.watch_setups(*settings.shared_snapshot());
  }
  int64_t cpu_ns = 0;
  int64_t passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pass();
    const std::shared_ptr<const Json> now_settings = settings.shared_snapshot();
    state.ResumeTiming();
    const int64_t before = thread_cpu_ns();
    watch.watch_setups(*now_settings);
    cpu_ns += thread_cpu_ns() - before;
    ++passes;
  }
  state.counters["pass_cpu_ms"] = passes > 0 ? static_cast<double>(cpu_ns) / 1e6 / static_cast<double>(passes) : 0.0;
  state.counters["stored_rows"] = static_cast<double>(trace.setup_rows().size());
}
BENCHMARK(BM_WatchPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

void BM_InspectSetup(benchmark::State& state) {
  const int64_t now_ms = kStart + 40'000;
  std::vector<Candle> bars;
  for (int i = 0; i < 100; ++i) {
    const int64_t at = (now_ms / 60'000) * 60'000 - (100 - i) * 60'000;
    bars.push_back(Candle{at, 0.99, 1.0, 0.98, 0.995, 100.0});
  }
  TokenRecord token;
  token.mint = kit::numbered_mint("Gate", 1);
  token.price = 0.997;
  token.price_updated_at = now_ms - 1000;
  token.quote_validation_status = "validated";
  const Json settings = {{"account", "paper"},         {"primary_strategy", "momentum_breakout"},
                         {"ai_trade_usd", 10},         {"max_ai_trade_usd", 25},
                         {"stop_loss_pct", 0.05},      {"take_profit_pct", 0.1},
                         {"slippage_pct", 0.01},       {"ui_theme", "dark"}};
  const Json setup = {{"strategy", "momentum_breakout"},
                      {"triggered", false},
                      {"data_ready", true},
                      {"available_bars", 100},
                      {"required_bars", 22},
                      {"signal_bar", bars.back().timestamp},
                      {"reason", "Waiting for breakout"},
                      {"readings",
                       {{"buys", 12}, {"sells", 4}, {"buy_share", 0.75}, {"flow_window", "60s"},
                        {"relative_volume", 1.8}, {"volume_5m", 5400.0}, {"resistance", 1.0},
                        {"entry_checks", {{"buy_pressure", true}, {"measured_volume", false}, {"breakout", false}}}}}};
  std::size_t size = 0;
  for (auto _ : state) {
    Json row = inspect_setup(token, bars, settings, setup, now_ms, 3);
    size += row.size();
    benchmark::DoNotOptimize(row);
  }
  benchmark::DoNotOptimize(size);
}
BENCHMARK(BM_InspectSetup)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
