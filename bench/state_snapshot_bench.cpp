// Cost of GET "/api/state", which the dashboard polls: 5,000 discovered tokens, 20 open paper
// positions and a live journal of 10,000 rows, caches warm, the market service's listing and
// health wired as the application wires them; milliseconds per reply (budget 50 ms full,
// 20 ms compact) and reply bytes, full and compact. Every read of the registry during a reply
// takes it 64 records per hold of the market lock; the costliest, the full form's listing
// (`recent_tokens`), is measured whole on its own, so one hold is about an eightieth of it
// (budget 2 ms a hold).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "dashboard_server/state_snapshot.h"
#include "execution_and_paper/city.h"
#include "market_data/live_market.h"
#include "platform/env_store.h"
#include "tests/kit/idle_state_reads.h"
#include "tests/kit/market_setup.h"
#include "trading_core/config.h"
#include "trading_core/entry_controls.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"

namespace {

using namespace tavrin;

// `prefix` followed by `index` (built by appending: GCC 12 warns wrongly on literal + string).
std::string numbered(const char* prefix, long long index) {
  std::string text(prefix);
  text += std::to_string(index);
  return text;
}

constexpr int64_t T0 = 1'700'000'000'000;

struct Dashboard {
  std::filesystem::path root;
  ManualClock clock{T0};
  EnvStore env;
  CurlHttpClient http;
  std::unique_ptr<Storage> storage;
  SharedSettings settings{Json{{"account", "paper"},
                               {"primary_strategy", "momentum_breakout"},
                               {"take_profit_pct", 0.05},
                               {"stop_loss_pct", 0.015},
                               {"max_open_positions", 20}}};
  std::unique_ptr<LiveMarket> market;
  std::unique_ptr<PortfolioHistory> portfolio;
  TavrinCity city{Config{}, 42};
  std::unique_ptr<EntryPause> pause;
  std::unique_ptr<EntryBlockers> blockers;
  ClearEpochs strategy_epochs;
  ClearEpochs momentum_epochs;
  std::unique_ptr<kit::IdleStateReads> reads;
  std::unique_ptr<StateSnapshot> snapshot;

  Dashboard() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-state-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    storage = std::make_unique<Storage>(root, clock);
    market = kit::open_market(kit::market_options(clock, env, root / "data", "http://127.0.0.1:9", http), settings);
    {
      std::lock_guard guard(market->lock);
      for (int i = 0; i < 5000; ++i) {
        TokenRecord token;
        token.mint = kit::numbered_mint("Bench", i);
        token.symbol = numbered("T", i);
        token.name = numbered("Token ", i);
        token.price = 0.001 * (1 + i % 17);
        token.price_updated_at = T0 - 1000;
        token.price_source = std::string("dexscreener_priceUsd");
        token.quote_validation_status = std::string("validated");
        token.market_cap = 50000.0 + i;
        token.liquidity = 20000.0;
        token.discovery_eligible = i % 3 == 0;
        token.discovery_reason = std::string("In Solana target scope; awaiting execution checks");
        token.primary_setup = share_json(Json{{"strategy", "momentum_breakout"}, {"triggered", false},
                                              {"reason", "Waiting for a breakout above the range"}});
        market->tokens_locked().put(token);
      }
    }
    {
      std::lock_guard guard(city.lock());
      for (int i = 0; i < 20; ++i) {
        Position position(kit::numbered_mint("Bench", i), 0.001, 1000.0, 0.0009, 0.0012, 0.01);
        position.extras.set("cost_usd", 1.0);
        position.extras.set("timestamp", "2026-12-15T10:00:00+00:00");
        city.state.positions.push_back(position);
      }
    }
    Json rows = Json::array();
    for (int i = 0; i < 10'000; ++i) {
      rows.push_back(Json{{"id", i + 1},
                          {"timestamp", iso_utc_timestamp(static_cast<double>(T0) / 1000 - 10'000 + i)},
                          {"action", i % 2 == 0 ? "OPEN" : "CLOSE"},
                          {"mint", kit::numbered_mint("Bench", i % 5000)},
                          {"pnl_usd", 0.5},
                          {"account", "live"}});
    }
    storage->save_json("journal_live.json", rows);
    portfolio = std::make_unique<PortfolioHistory>(*storage, clock);
    pause = std::make_unique<EntryPause>(settings, clock);
    blockers = std::make_unique<EntryBlockers>(*storage, clock);

    StateSources sources;
    sources.settings = &settings;
    sources.storage = storage.get();
    sources.clock = &clock;
    sources.portfolio = portfolio.get();
    sources.strategy_epochs = &strategy_epochs;
    sources.momentum_epochs = &momentum_epochs;
    sources.city = [this] { return &city; };
    sources.market = market.get();
    sources.entry_pause = pause.get();
    reads = std::make_unique<kit::IdleStateReads>(*blockers);
    // The market service's listing and health, wired as the application wires them.
    StateHooks hooks;
    hooks.feed_health = [this] { return market->health(); };
    hooks.token_listing = [this] { return market->recent_tokens(0, false); };
    snapshot = std::make_unique<StateSnapshot>(std::move(sources), *reads, std::move(hooks));
  }
  ~Dashboard() {
    snapshot.reset();
    market.reset();
    std::filesystem::remove_all(root);
  }
};

void run_state(benchmark::State& state, bool compact) {
  Dashboard dashboard;
  std::size_t bytes = dashboard.snapshot->state_body(compact).size();  // warms the caches
  for (auto _ : state) {
    bytes = dashboard.snapshot->state_body(compact).size();  // what the route sends
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_StateFull(benchmark::State& state) { run_state(state, false); }
void BM_StateCompact(benchmark::State& state) { run_state(state, true); }
BENCHMARK(BM_StateFull)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateCompact)->Unit(benchmark::kMillisecond);

void BM_StateMarketLockHold(benchmark::State& state) {
  Dashboard dashboard;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dashboard.market->recent_tokens(0, false));
  }
  state.SetLabel("recent_tokens of 5,000 records, 64 per hold");
}
BENCHMARK(BM_StateMarketLockHold)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
