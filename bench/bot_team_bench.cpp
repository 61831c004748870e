// The seven-role entry review of a candidate that passes every role, on a registry of 2,000
// tokens: microseconds per review.
//   BM_EntryOwnRoute     the team makes its own route: every route row, the ledger probe and
//                        the consensus row go to the SQLite activity ledger;
//   BM_EntryEngineRoute  the engine's route, whose writer does not touch SQLite here: only the
//                        probe and the consensus row reach the ledger;
// each on a ledger in the temporary folder and, where present, on /dev/shm (no disk);
//   BM_RolesWithoutLedger  the seven checks alone, with the copies the review takes, to show
//                        how much of a review is judgement and how much is ledger.
// The ledger copies its write-ahead log back into the file on a thread of its own, so the CPU
// time shown is the review thread's; a checkpoint still shows in the wall time when it holds
// the appends of a log that a steady stream kept from starting over.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent_team/eight_bots.h"
#include "trading_core/activity_record.h"

namespace {

namespace fs = std::filesystem;
using tavrin::Json;

constexpr int64_t T0 = 1'700'000'000'000;
constexpr int64_t MINUTE = 60000;
constexpr int64_t NOW = T0 + 7 * MINUTE + 1000;
constexpr int kTokens = 2000;

fs::path temp_dir(const fs::path& base) {
  std::string pattern = (base / "tavrin-team-bench-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  return made != nullptr ? fs::path(made) : fs::path();
}

// A registry guarded by one lock, copied out per request like the market service does.
class RegistryMarket final : public tavrin::MarketSource {
 public:
  RegistryMarket() {
    std::vector<tavrin::Candle> bars;
    for (int i = 0; i < 6; ++i) {
      bars.push_back({T0 + i * MINUTE, 1.0, 1.01, 0.99, 1.0, 10.0});
    }
    bars.push_back({T0 + 6 * MINUTE, 1.0, 1.025, 0.995, 1.02, 20.0});
    bars_ = std::make_shared<const std::vector<tavrin::Candle>>(std::move(bars));
    for (int i = 0; i < kTokens; ++i) {
      tavrin::TokenRecord token;
      const std::string number = std::to_string(i);
      token.mint = std::string("Mint").append(number);
      token.symbol = std::string("T").append(number);
      token.name = std::string("Token ").append(number);
      token.dex = "pumpswap";
      token.price = 1.02;
      token.price_source = "dexscreener_priceUsd";
      token.price_updated_at = NOW;
      token.quote_validation_status = "validated";
      token.quote_revision = 12;
      token.market_cap = 120000.0;
      token.liquidity = 20000.0;
      token.momentum_buys_1m = 8;
      token.momentum_sells_1m = 2;
      token.buy_sol_1m = 3.5;
      token.sell_sol_1m = 0.8;
      token.volume_24h_usd = 250000.0;
      token.primary_setup = tavrin::share_json(Json{{"strategy", "momentum_breakout"}, {"triggered", true}});
      token.set_extra("entry_flow", Json{{"fresh", true}, {"complete_wallets", true}, {"largest_buyer_share", 0.2},
                                         {"volume_acceleration", 1.4}});
      tokens_.emplace(token.mint, std::move(token));
    }
  }

  std::optional<tavrin::TokenRecord> token_copy(std::string_view mint) const override {
    std::lock_guard guard(lock_);
    auto found = tokens_.find(std::string(mint));
    if (found == tokens_.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  tavrin::CandleBars candle_bars(const std::string&, std::string_view, bool, std::optional<int64_t>) const override {
    return bars_;
  }

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, tavrin::TokenRecord> tokens_;
  tavrin::CandleBars bars_;
};

Json settings() {
  return {{"account", "paper"},      {"primary_strategy", "momentum_breakout"}, {"bot_enabled", true},
          {"ai_trade_usd", 25},      {"max_ai_trade_usd", 50},                  {"max_position_pct", 0.5},
          {"max_open_positions", 3}, {"max_daily_loss_pct", 0.05},              {"stop_loss_pct", 0.04},
          {"take_profit_pct", 0.02}, {"max_hold_minutes", 20}};
}

tavrin::EntryPricing pricing() {
  tavrin::EntryPricing p;
  p.quantity = 24.0;
  p.fill_price = 1.0;
  p.fee = 1.0;
  p.cost = 25.0;
  p.proceeds = 24.9;
  p.stop_budget = 0.04;
  return p;
}

void run(benchmark::State& state, const fs::path& base, bool engine_route) {
  const fs::path dir = temp_dir(base);
  if (dir.empty()) {
    state.SkipWithError("no writable folder for the ledger");
    return;
  }
  {
    static const RegistryMarket market;
    tavrin::ManualClock clock(NOW);
    tavrin::ActivityRecord ledger(dir / "eight_bot_activity.sqlite3", clock);
    tavrin::ReviewPhaseCache phases;
    tavrin::BotTeam team({.ledger = [&ledger]() -> const tavrin::ActivityRecord& { return ledger; },
                          .clock = clock,
                          .phases = phases});
    const Json config = settings();
    const tavrin::EntryPricing fill = pricing();
    const std::vector<std::string> held = {"Mint1", "Mint2"};
    const std::vector<Json> holdings = {{{"quantity", 10}, {"entry", 1.1}}, {{"quantity", 4}, {"entry", 0.9}}};
    const std::string mint = "Mint1000";
    int64_t rows = 0;
    tavrin::RouteWriter engine_writer = [&rows](const std::string&, const std::string&, const std::string&,
                                                const std::string&, const std::string&,
                                                const Json&) -> std::optional<int64_t> { return ++rows; };
    for (auto _ : state) {
      const std::string id = tavrin::new_review_id();
      std::optional<tavrin::WorkRoute> route;
      if (engine_route) {
        route.emplace(engine_writer, "paper", mint, id);
      }
      benchmark::DoNotOptimize(team.entry({.market = market,
                                           .mint = mint,
                                           .settings = config,
                                           .cash = 100.0,
                                           .equity = 100.0,
                                           .positions = held,
                                           .daily_loss = 0.0,
                                           .approved = true,
                                           .pricing = &fill,
                                           .holdings = &holdings,
                                           .correlation = id,
                                           .route = route ? &*route : nullptr}));
    }
    state.SetItemsProcessed(state.iterations());
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

void BM_EntryOwnRoute(benchmark::State& state) { run(state, fs::temp_directory_path(), false); }
void BM_EntryEngineRoute(benchmark::State& state) { run(state, fs::temp_directory_path(), true); }
void BM_EntryOwnRouteShm(benchmark::State& state) { run(state, "/dev/shm", false); }
void BM_EntryEngineRouteShm(benchmark::State& state) { run(state, "/dev/shm", true); }

void BM_RolesWithoutLedger(benchmark::State& state) {
  static const RegistryMarket market;
  const Json config = settings();
  const tavrin::EntryPricing fill = pricing();
  const std::vector<std::string> held = {"Mint1", "Mint2"};
  const std::vector<Json> holdings = {{{"quantity", 10}, {"entry", 1.1}}, {{"quantity", 4}, {"entry", 0.9}}};
  const std::string mint = "Mint1000";
  const tavrin::Setup setup;
  const tavrin::Scale scale;
  const tavrin::Rule rule;
  const tavrin::Audit audit;
  for (auto _ : state) {
    std::vector<tavrin::Finding> findings;
    const Json token = tavrin::token_mapping(market, mint);
    findings.push_back(setup.inspect({.market = market, .mint = mint, .settings = config, .now_ms = NOW}));
    findings.push_back(
        scale.inspect({.settings = config, .cash = 100.0, .equity = 100.0, .positions = held, .mint = mint}));
    findings.push_back(rule.inspect({.settings = config, .findings = findings, .approved = true, .mint = mint}));
    const Json flow_copy = tavrin::token_mapping(market, mint);
    findings.push_back(tavrin::flow_check({.token = flow_copy, .setup = findings[0].evidence}));
    const Json liquidity_copy = tavrin::token_mapping(market, mint);
    findings.push_back(
        tavrin::liquidity_check({.token = liquidity_copy, .settings = config, .pricing = &fill, .now_ms = NOW}));
    findings.push_back(tavrin::exit_check(config));
    const Json audit_copy = tavrin::token_mapping(market, mint);
    findings.push_back(audit.inspect({.token = audit_copy,
                                      .positions = held,
                                      .cash = 100.0,
                                      .equity = 100.0,
                                      .now_ms = static_cast<double>(NOW),
                                      .pricing = &fill,
                                      .holdings = &holdings}));
    findings.push_back(rule.inspect({.settings = config, .findings = findings, .approved = true, .mint = mint}));
    benchmark::DoNotOptimize(findings);
    benchmark::DoNotOptimize(token);
  }
}

BENCHMARK(BM_RolesWithoutLedger)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EntryOwnRoute)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EntryEngineRoute)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EntryOwnRouteShm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EntryEngineRouteShm)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
