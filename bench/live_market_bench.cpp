// Registry costs of the market service at a realistic size (5,000 tokens):
//   * registration (`_remember`) into the full registry: µs per call, with and without the
//     quote recording step a priced registration runs; the call runs wholly under the market
//     lock, so this is also the lock-held time (reported separately by timing the locked
//     region from the inside);
//   * copying every record out under the lock (what listings and scans do): ms per copy;
//   * heap bytes per token with a full price history of 2,000 points.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "market_data/live_market.h"
#include "tests/kit/market_setup.h"
#include "no_network.h"

namespace tavrin {
namespace {

constexpr int kTokens = 5000;

std::string mint_of(int index) { return kit::numbered_mint("Mint", index); }

// A record as discovery and screening leave it.
TokenRecord realistic_record(const std::string& mint) {
  TokenRecord r;
  r.mint = mint;
  r.symbol = "BENCH";
  r.name = "Benchmark Token";
  r.url = "https://dexscreener.com/solana/" + mint;
  r.image = "https://cdn.example.invalid/" + mint + ".png";
  r.dex = "pumpswap";
  r.pair = "Pair" + mint.substr(4);
  r.pair_created_at = 1'700'000'000'000;
  r.fdv = 120000;
  r.price = 0.00123;
  r.price_source = "dexscreener_priceUsd";
  r.price_updated_at = 1'700'000'000'000;
  r.market_cap = 120000;
  r.liquidity = 30000;
  r.liquidity_status = "verified";
  r.volume = WindowValues{};
  for (const char* w : {"m5", "h1", "h6", "h24"}) {
    r.volume->set(w, 1000);
  }
  r.txns = WindowTxns{};
  for (const char* w : {"m5", "h1", "h6", "h24"}) {
    r.txns->set(w, TxnCounts{10, 5});
  }
  r.price_change = r.volume;
  r.quote_validation_status = "validated";
  r.status = "Scout: review";
  r.scout_checked_at = 1'700'000'000'000;
  r.scout_discovery_state = "review";
  r.quality_eligible = true;
  r.quality_reason = "Passed quality checks";
  r.primary_setup = share_json(Json{{"strategy", "momentum_breakout"}, {"triggered", false}, {"score", 42},
                                    {"reason", "Waiting for breakout"}, {"readings", {{"entry_zone", {0.001, 0.0013}}}}});
  r.candidate_rank = share_json(Json{{"score", 0.5}, {"tier", "watch"}});
  return r;
}

// A private folder for the price store, removed at exit.
struct BenchDataDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("live_market_bench_" + std::to_string(::getpid()));
  BenchDataDir() { std::filesystem::create_directories(path); }
  ~BenchDataDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

std::unique_ptr<LiveMarket> empty_market(const Clock& clock, HttpClient& http, EnvStore& env) {
  static const BenchDataDir data_dir;
  return std::make_unique<LiveMarket>(kit::market_options(clock, env, data_dir.path, "http://127.0.0.1:9", http));
}

void fill(LiveMarket& market) {
  for (int i = 0; i < kTokens; ++i) {
    market._remember(realistic_record(mint_of(i)));
  }
}

std::unique_ptr<LiveMarket> filled_market(const Clock& clock, HttpClient& http, EnvStore& env) {
  auto market = empty_market(clock, http, env);
  fill(*market);
  return market;
}

// Arg 0: the registry's own work (the quote recording step switched off); arg 1: with the
// recording step that a priced registration runs (validator, audit, price store).
void BM_RememberIntoFullRegistry(benchmark::State& state) {
  ManualClock clock;
  NoNetwork http;
  EnvStore env;
  auto market = filled_market(clock, http, env);
  if (state.range(0) == 0) {
    market->record_price_hook = nullptr;
  }
  std::vector<TokenRecord> incoming;
  for (int i = 0; i < kTokens; ++i) {
    incoming.push_back(realistic_record(mint_of(i)));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TokenRecord record = incoming[next];
    next = (next + 1) % incoming.size();
    state.ResumeTiming();
    market->_remember(std::move(record));
  }
  state.counters["registry"] = static_cast<double>(market->tokens_locked().size());
}
BENCHMARK(BM_RememberIntoFullRegistry)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Times the locked region itself: a registration re-enters the lock the benchmark holds, so
// the span between taking and releasing it is exactly the lock-held time.
void BM_RememberLockHeld(benchmark::State& state) {
  ManualClock clock;
  NoNetwork http;
  EnvStore env;
  auto market = filled_market(clock, http, env);
  if (state.range(0) == 0) {
    market->record_price_hook = nullptr;
  }
  std::size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TokenRecord record = realistic_record(mint_of(static_cast<int>(next)));
    next = (next + 1) % kTokens;
    state.ResumeTiming();
    std::lock_guard guard(market->lock);
    market->_remember(std::move(record));
  }
}
BENCHMARK(BM_RememberLockHeld)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CopyAllRecordsUnderLock(benchmark::State& state) {
  ManualClock clock;
  NoNetwork http;
  EnvStore env;
  auto market = filled_market(clock, http, env);
  for (auto _ : state) {
    auto copies = market->tokens_copy();
    benchmark::DoNotOptimize(copies.data());
  }
}
BENCHMARK(BM_CopyAllRecordsUnderLock)->Unit(benchmark::kMillisecond);

void BM_BytesPerTokenWithFullHistory(benchmark::State& state) {
  for (auto _ : state) {
    ManualClock clock;
    NoNetwork http;
    EnvStore env;
    auto market = empty_market(clock, http, env);
    const std::size_t before = mallinfo2().uordblks;
    fill(*market);
    {
      std::lock_guard guard(market->lock);
      for (const auto& record : market->tokens_locked()) {
        PriceHistory history;
        for (std::size_t i = 0; i < MAX_PRICE_POINTS + 100; ++i) {
          append_price_point(history, PricePoint{static_cast<int64_t>(i), 0.001});
        }
        market->recorder().TEST_put_history_locked(record.mint, std::move(history));
      }
    }
    const std::size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_token"] = static_cast<double>(after - before) / kTokens;
    benchmark::DoNotOptimize(market.get());
  }
}
BENCHMARK(BM_BytesPerTokenWithFullHistory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
