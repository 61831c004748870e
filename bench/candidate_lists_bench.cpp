// Candidate ranking and the attention lists.
//
//   * BM_RankCandidate: one `rank_candidate` over three minutes of price points (one a
//     second) and 200 trades of the last two minutes with named buyers (target: under 5 us).
//   * BM_PriorityPersist: a forced `PriorityWatchlist.persist` with 10,000 rows after one row
//     changed, with the file written by the background writer before the next iteration. The
//     benchmark's time covers the save and the write (target: under 20 ms); `lock_held_us`
//     is the time the caller (the market lock in production) is held by the save itself
//     (target: under 1 ms).
//   * BM_ObservationUpdate: `ObservationWatchlist.update` of 500 candidates and 8 slots with a
//     paper journal of 10,000 rows read through the trade rotation; with `reread` the clock
//     moves 30 s per pass, so every pass reads the journal again (the worst case).
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "market_data/candidate_ranking.h"
#include "market_data/observation_watchlist.h"
#include "market_data/priority_watchlist.h"
#include "tests/kit/test_runtime.h"
#include "tests/kit/market_setup.h"
#include "trading_core/storage.h"
#include "trading_core/trade_rotation.h"

namespace tavrin {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;

std::string mint_of(int index) { return kit::numbered_mint("Bench", index); }

void BM_RankCandidate(benchmark::State& state) {
  TokenRecord token;
  token.mint = mint_of(1);
  token.quote_validation_status = "validated";
  token.liquidity = 25000.0;
  token.volume = WindowValues{};
  token.volume->set("m5", 4000.0);
  PriceHistory history;
  for (int i = 180; i >= 0; --i) {
    history.push_back({kNow - i * 1000, 1.0 + (180 - i) * 0.0001});
  }
  std::deque<ObservedTrade> trades;
  for (int i = 0; i < 200; ++i) {
    ObservedTrade trade;
    trade.ts = kNow - i * 600;
    trade.side = i % 3 == 0 ? "sell" : "buy";
    trade.sol = 0.1 + (i % 7) * 0.05;
    trade.wallet = std::string("Wallet") + std::to_string(i % 23);
    trades.push_back(trade);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(rank_candidate(token, history, trades, kNow));
  }
}
BENCHMARK(BM_RankCandidate)->Unit(benchmark::kMicrosecond);

void BM_PriorityPersist(benchmark::State& state) {
  kit::TestRuntime rt(kNow);
  Storage storage(rt.root(), rt.clock());
  SharedSettings settings(Json{{"primary_strategy", "momentum_breakout"}});
  PriorityWatchlist watchlist([&]() -> SharedSettings& { return settings; }, storage, rt.clock());
  const int64_t bar = kNow - 61000;
  for (int i = 0; i < 10000; ++i) {
    TokenRecord token;
    token.mint = mint_of(i);
    token.symbol = std::string("B") + std::to_string(i);
    token.name = std::string("Bench token ") + std::to_string(i);
    token.price = 0.001;
    token.market_cap = 90000.0;
    token.liquidity = 30000.0;
    token.price_updated_at = kNow - 500;
    token.quote_validation_status = "validated";
    token.volume = WindowValues{};
    token.volume->set("m5", 1000.0);
    token.primary_setup = share_json(
        Json{{"strategy", "momentum_breakout"}, {"name", "Momentum breakout"}, {"triggered", true}, {"data_ready", true}, {"signal_bar", bar}});
    watchlist.observe(token);
  }
  watchlist.persist(true);
  watchlist.flush();
  std::recursive_mutex market_lock;
  double held_total_us = 0.0;
  double held_max_us = 0.0;
  int index = 0;
  for (auto _ : state) {
    watchlist.update_row(mint_of(index++ % 10000), [](Json& row) { row["priority_state"] = "Agent review in progress"; });
    const auto start = std::chrono::steady_clock::now();
    {
      std::lock_guard guard(market_lock);
      watchlist.persist(true);
    }
    const double held = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    held_total_us += held;
    held_max_us = std::max(held_max_us, held);
    watchlist.flush();
  }
  state.counters["lock_held_us"] = held_total_us / static_cast<double>(state.iterations());
  state.counters["lock_held_max_us"] = held_max_us;
}
BENCHMARK(BM_PriorityPersist)->Unit(benchmark::kMillisecond);

void BM_ObservationUpdate(benchmark::State& state) {
  const bool reread = state.range(0) != 0;
  kit::TestRuntime rt(kNow);
  Storage storage(rt.root(), rt.clock());
  Json journal = Json::array();
  for (int i = 0; i < 10000; ++i) {
    journal.push_back(Json{{"id", i + 1},
                           {"account", "paper"},
                           {"action", i % 2 == 0 ? "BUY" : "SELL"},
                           {"mint", mint_of(i % 2000)},
                           {"timestamp", "2023-11-14T22:13:00+00:00"},
                           {"price", 0.001},
                           {"amount", 1000.0}});
  }
  storage.save_json("journal_paper.json", journal);
  TradeRotation rotation(storage, rt.clock());
  ObservationWatchlist leases(storage, rt.env(), rt.clock(), recent_entries_from(rotation));
  std::vector<TokenRecord> candidates;
  for (int i = 0; i < 500; ++i) {
    TokenRecord token;
    token.mint = mint_of(i);
    token.symbol = "B";
    token.price = 0.001;
    token.candidate_rank = share_json(Json{{"score", static_cast<double>(i % 97)}});
    candidates.push_back(token);
  }
  const Json settings = {{"primary_strategy", "momentum_breakout"}};
  for (auto _ : state) {
    if (reread) {
      rt.clock().advance_ms(30000);
    }
    benchmark::DoNotOptimize(leases.update(candidates, settings, 8, rt.clock().now_seconds()));
  }
  leases.flush();
}
BENCHMARK(BM_ObservationUpdate)->Arg(0)->Arg(1)->ArgName("reread")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
