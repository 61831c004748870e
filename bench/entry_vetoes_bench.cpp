// Cost of the entry vetoes the engine consults every scan: the trade rotation's `block_reason`
// for one candidate against a paper journal of 10,000 rows, from the 15 s cache (budget 5 us)
// and on a rebuild (at most once per 15 s per account); and `MomentumWatch.update` for 512
// tracked tokens, one scan (budget 2 ms for all 512).
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/clock.h"
#include "trading_core/momentum_watch.h"
#include "trading_core/storage.h"
#include "trading_core/trade_rotation.h"

namespace {

using namespace tavrin;

// `prefix` followed by `index` (built by appending: GCC 12 warns wrongly on literal + string).
std::string numbered(const char* prefix, long long index) {
  std::string text(prefix);
  text += std::to_string(index);
  return text;
}

constexpr int64_t T0 = 1'700'000'000'000;

struct Journal {
  std::filesystem::path root;
  ManualClock clock{T0};
  std::unique_ptr<Storage> storage;

  Journal() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    storage = std::make_unique<Storage>(root, clock);
    Json rows = Json::array();
    for (int i = 0; i < 10'000; ++i) {
      const bool entry = i % 2 == 0;
      const double seconds = static_cast<double>(T0) / 1000.0 - 100'000 + i;
      Json row = {{"id", i + 1},
                  {"timestamp", iso_utc_timestamp(seconds)},
                  {"action", entry ? "OPEN" : "CLOSE"},
                  {"mint", numbered("Mint", i / 2 % 2500)},
                  {"account", "paper"}};
      if (entry) {
        row["entry_features"] = {{"entry_brain", {{"strategy", "momentum_breakout"}, {"signal_bar", (seconds - 60) * 1000}}}};
      }
      rows.push_back(std::move(row));
    }
    storage->save_json("journal_paper.json", rows);
  }
  ~Journal() { std::filesystem::remove_all(root); }
};

void BM_BlockReasonCached(benchmark::State& state) {
  Journal journal;
  TradeRotation rotation(*journal.storage, journal.clock);
  const Json setup = {{"strategy", "momentum_breakout"}, {"signal_bar", static_cast<double>(T0)}};
  const double now = static_cast<double>(T0) / 1000.0;
  rotation.history("paper", now);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rotation.block_reason("paper", "Mint1234", setup, now));
  }
}
BENCHMARK(BM_BlockReasonCached);

void BM_BlockReasonRebuild(benchmark::State& state) {
  Journal journal;
  TradeRotation rotation(*journal.storage, journal.clock);
  const Json setup = {{"strategy", "momentum_breakout"}, {"signal_bar", static_cast<double>(T0)}};
  const double now = static_cast<double>(T0) / 1000.0;
  for (auto _ : state) {
    rotation.invalidate("paper");
    benchmark::DoNotOptimize(rotation.block_reason("paper", "Mint1234", setup, now));
  }
  state.SetLabel("10,000 journal rows");
}
BENCHMARK(BM_BlockReasonRebuild)->Unit(benchmark::kMillisecond);

// 512 tokens, each with its price history (2,000 points at first, one more accepted quote a
// second), as the market service hands them over. Prices swing over a few minutes, so tokens
// start and end attention episodes: the scan builds, refreshes and cools rows, as in a market.
// Every scan looks at a full two-minute window, however many scans the benchmark runs.
void BM_MomentumWatchScan(benchmark::State& state) {
  constexpr int TOKENS = 512;
  constexpr std::size_t KEPT = 2000;
  std::vector<TokenRecord> tokens;
  std::vector<std::vector<PricePoint>> histories;
  const auto price_at = [](int token, int64_t at) {
    return 1.0 + 0.001 * (token % 3) + 0.01 * std::sin(static_cast<double>(at) / 40000.0 + token);
  };
  for (int i = 0; i < TOKENS; ++i) {
    TokenRecord token;
    token.mint = numbered("WatchMint", i);
    token.symbol = numbered("W", i);
    token.quote_validation_status = "validated";
    token.momentum_buys_1m = 8 + i % 5;
    token.momentum_sells_1m = 3;
    token.observed_volume_1m_usd_estimate = 500.0;
    tokens.push_back(token);
    std::vector<PricePoint> history;
    history.reserve(2 * KEPT);
    for (int k = 0; k < static_cast<int>(KEPT); ++k) {
      const int64_t at = T0 - (static_cast<int64_t>(KEPT) - k) * 500;
      history.push_back({at, price_at(i, at)});
    }
    histories.push_back(std::move(history));
  }
  const WatchSettings settings = WatchSettings::from_record(Json{{"account", "paper"}, {"primary_strategy", "momentum_breakout"}});
  const Json setup = {{"strategy", "momentum_breakout"}, {"triggered", false}};
  MomentumWatch watch;
  int64_t now = T0;
  std::size_t alerts = 0;
  for (auto _ : state) {
    now += 1000;
    for (int i = 0; i < TOKENS; ++i) {
      std::vector<PricePoint>& history = histories[i];
      const int64_t at = now - 200;
      history.push_back({at, price_at(i, at)});
      if (history.size() == history.capacity()) {
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(KEPT));
      }
      tokens[i].price = history.back().p;
      tokens[i].price_updated_at = at;
      const std::span<const PricePoint> kept(history.data() + (history.size() - KEPT), KEPT);
      alerts += watch.update(tokens[i], kept, setup, settings, now).has_value() ? 1 : 0;
    }
  }
  benchmark::DoNotOptimize(alerts);
  state.SetLabel("512 tokens per scan");
}
BENCHMARK(BM_MomentumWatchScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
