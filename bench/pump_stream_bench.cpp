// Trades of the launchpad stream handled per second on one core, through the whole message
// path (`_handle_ws`): the allowance count, the trade stats and minute flow, the registration
// and the quote recording of the trade's price, and the market event. Target: at least 2,000
// trades/s.
//
// Arg(0) commits every allowance count on its own (one durable SQLite commit per trade); Arg(1)
// is the configuration the service runs with, counts committed in batches at most 250 ms apart.
// The registry holds 1,000 tokens, of which the 10 subscribed ones trade in turn.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "market_data/live_market.h"
#include "market_data/stream_budget.h"
#include "platform/solana.h"
#include "platform/websocket_client.h"
#include "tests/kit/market_setup.h"
#include "no_network.h"

namespace tavrin {
namespace {

constexpr int kTokens = 1000;
constexpr int kTraded = 10;

// A 32-byte mint in base58, as the stream sends it.
std::string mint_of(int index) {
  solana::Pubkey key{};
  key[0] = 0x50;
  for (int i = 0; i < 4; ++i) {
    key[31 - i] = static_cast<std::uint8_t>((static_cast<unsigned>(index) >> (8 * i)) & 0xFF);
  }
  return solana::to_base58(key);
}

// A fresh folder per run: the benchmark runs the body several times.
struct BenchDataDir {
  static inline int runs = 0;
  std::filesystem::path path = std::filesystem::temp_directory_path() /
                               ("pump_stream_bench_" + std::to_string(::getpid()) + "_" + std::to_string(++runs));
  BenchDataDir() { std::filesystem::create_directories(path); }
  ~BenchDataDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// One trade message as the stream sends it.
std::string trade_text(const std::string& mint, bool buy, double sol_in_curve) {
  return Json{{"signature", "5sig" + mint},
              {"mint", mint},
              {"traderPublicKey", "Trader111111111111111111111111111111111111"},
              {"txType", buy ? "buy" : "sell"},
              {"tokenAmount", 1234567.89},
              {"solAmount", 0.25},
              {"newTokenBalance", 1234567.89},
              {"bondingCurveKey", "Curve11111111111111111111111111111111111111"},
              {"vTokensInBondingCurve", 1e9},
              {"vSolInBondingCurve", sol_in_curve},
              {"marketCapSol", 31.0},
              {"pool", "pump"}}
      .dump();
}

void BM_HandleTrades(benchmark::State& state) {
  const BenchDataDir dir;
  ManualClock clock;
  EnvStore env;
  NoNetwork http;
  SharedSettings settings;
  LiveMarketOptions options = kit::market_options(clock, env, dir.path, "http://127.0.0.1:9", http);
  const auto spacing = state.range(0) == 0 ? std::chrono::milliseconds(0) : STREAM_COMMIT_SPACING;
  options.stream_budget =
      std::make_unique<StreamBudget>(dir.path / std::string(STREAM_USAGE_FILE), 1'000'000'000, 1000, clock, spacing);
  options.websocket_client = std::make_shared<BeastWebSocketClient>();
  auto market = kit::open_market(std::move(options), settings);
  market->scout_discovery_check_hook = nullptr;
  for (int i = 0; i < kTokens; ++i) {
    TokenRecord record;
    record.mint = mint_of(i);
    record.symbol = "PMP";
    record.name = "Pump bench token";
    record.dex = "pumpfun";
    market->_remember(record);
  }
  market->TEST_set_sol_usd(150.0, clock.monotonic());

  // The curve moves a little with every trade, so each trade is a new price.
  std::vector<std::string> texts;
  for (int i = 0; i < 64 * kTraded; ++i) {
    texts.push_back(trade_text(mint_of(i % kTraded), i % 3 != 0, 30.0 + 0.001 * i));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    clock.advance_ms(1);
    market->_handle_ws(texts[next]);
    next = (next + 1) % texts.size();
  }
  state.SetItemsProcessed(state.iterations());
  const auto counted = market->stream_allowance()->snapshot().events.value_or(-1);
  state.counters["allowance_counted"] = static_cast<double>(counted);
  if (counted != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("allowance count does not match the trades handled");
  }
}
BENCHMARK(BM_HandleTrades)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
