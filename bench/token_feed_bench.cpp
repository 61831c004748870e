// The dashboard's token feed at 5,000 tokens:
//   * a rebuild: the window has passed, so the call walks the registry comparing each record
//     with the copy its row was built from, builds the one row that changed, then answers a
//     client one version behind; target under 10 ms;
//   * a rebuild after a rank refresh of every record (the Scout re-ranks candidates every
//     few seconds): the rank never reaches a feed row, so no row is built again; target under
//     10 ms;
//   * a rebuild after a settings change, which builds every row again (rare: a user's edit),
//     for reference;
//   * a `since` hit: a client at the current version inside the window gets its empty delta
//     without a rebuild; target under 100 µs;
//   * the full reply's text for a first-time client, for reference;
//   * the brief table form (what the page follows) after every record's price moved, one in
//     25 of them without a validated quote (its row shows the price, so it is built again),
//     and after a settings change, both for reference.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "market_data/live_market.h"
#include "market_data/token_feed.h"
#include "tests/kit/market_setup.h"
#include "trading_core/shared_settings.h"
#include "no_network.h"

namespace tavrin {
namespace {

constexpr int kTokens = 5000;

std::string mint_of(int index) { return kit::numbered_mint("Feed", index); }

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

struct BenchDataDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("token_feed_bench_" + std::to_string(::getpid()));
  BenchDataDir() { std::filesystem::create_directories(path); }
  ~BenchDataDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

struct FeedSetup {
  ManualClock clock;
  NoNetwork http;
  EnvStore env;
  SharedSettings settings;
  std::unique_ptr<LiveMarket> market;
  TokenFeed feed{clock};

  FeedSetup() {
    static const BenchDataDir data_dir;
    market = kit::open_market(kit::market_options(clock, env, data_dir.path, "http://127.0.0.1:9", http), settings);
    std::lock_guard guard(market->lock);
    for (int i = 0; i < kTokens; ++i) {
      // Stored as they are, each with a short price history for the momentum field.
      market->tokens_locked().put(realistic_record(mint_of(i)));
      market->recorder().TEST_put_history_locked(mint_of(i), {{1, 0.0012}, {2, 0.00123}});
    }
  }
};

void BM_TokenFeedRebuild(benchmark::State& state) {
  FeedSetup setup;
  setup.feed.response(*setup.market, -1);
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    setup.clock.advance_ms(800);
    {
      std::lock_guard guard(setup.market->lock);
      setup.market->tokens_locked().find(mint_of(next))->price_updated_at = setup.clock.now_ms();
    }
    next = (next + 1) % kTokens;
    const int64_t since = setup.feed.version();
    state.ResumeTiming();
    const TokenFeedReply reply = setup.feed.response(*setup.market, since);
    std::string text = reply.to_text();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_TokenFeedRebuild)->Unit(benchmark::kMillisecond);

void BM_TokenFeedRebuildAfterRankRefresh(benchmark::State& state) {
  FeedSetup setup;
  setup.feed.response(*setup.market, -1);
  double score = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    setup.clock.advance_ms(800);
    score += 0.01;
    {
      std::lock_guard guard(setup.market->lock);
      for (TokenRecord& record : setup.market->tokens_locked()) {
        record.candidate_rank = share_json(Json{{"score", score}, {"tier", "watch"}});
        record._candidate_rank_at = setup.clock.now_ms();
      }
    }
    const int64_t since = setup.feed.version();
    state.ResumeTiming();
    const TokenFeedReply reply = setup.feed.response(*setup.market, since);
    std::string text = reply.to_text();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_TokenFeedRebuildAfterRankRefresh)->Unit(benchmark::kMillisecond);

void BM_TokenFeedRebuildAfterSettingsChange(benchmark::State& state) {
  FeedSetup setup;
  setup.feed.response(*setup.market, -1);
  double low = 1000.0;
  for (auto _ : state) {
    state.PauseTiming();
    setup.clock.advance_ms(800);
    low += 1.0;
    setup.settings.set("discovery_min_market_cap", low);
    const int64_t since = setup.feed.version();
    state.ResumeTiming();
    const TokenFeedReply reply = setup.feed.response(*setup.market, since);
    std::string text = reply.to_text();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_TokenFeedRebuildAfterSettingsChange)->Unit(benchmark::kMillisecond);

void BM_TokenFeedSinceHit(benchmark::State& state) {
  FeedSetup setup;
  setup.feed.response(*setup.market, -1);
  const int64_t version = setup.feed.version();
  for (auto _ : state) {
    const TokenFeedReply reply = setup.feed.response(*setup.market, version);
    std::string text = reply.to_text();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_TokenFeedSinceHit)->Unit(benchmark::kMicrosecond);

void BM_TokenFeedFullReplyText(benchmark::State& state) {
  FeedSetup setup;
  setup.feed.response(*setup.market, -1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const TokenFeedReply reply = setup.feed.response(*setup.market, -1);
    std::string text = reply.to_text();
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_TokenFeedFullReplyText)->Unit(benchmark::kMillisecond);

constexpr int kUnquotedEvery = 25;

// Every `kUnquotedEvery`-th record waits for its quote: its brief row shows its price.
void unquote_some(FeedSetup& setup) {
  std::lock_guard guard(setup.market->lock);
  for (int i = 0; i < kTokens; i += kUnquotedEvery) {
    setup.market->tokens_locked().find(mint_of(i))->quote_validation_status = "pending";
  }
}

void BM_TokenFeedTableRebuildAfterPricesMove(benchmark::State& state) {
  FeedSetup setup;
  unquote_some(setup);
  setup.feed.response(*setup.market, -1, FeedView::Table);
  double price = 0.00123;
  std::size_t changed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    setup.clock.advance_ms(800);
    price += 0.000001;
    {
      std::lock_guard guard(setup.market->lock);
      for (TokenRecord& record : setup.market->tokens_locked()) {
        record.price = price;
        record.price_updated_at = setup.clock.now_ms();
      }
    }
    const int64_t since = setup.feed.version(FeedView::Table);
    state.ResumeTiming();
    const TokenFeedReply reply = setup.feed.response(*setup.market, since, FeedView::Table);
    std::string text = reply.to_text();
    changed = reply.tokens.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["changed"] = static_cast<double>(changed);
}
BENCHMARK(BM_TokenFeedTableRebuildAfterPricesMove)->Unit(benchmark::kMillisecond);

void BM_TokenFeedTableRebuildAfterSettingsChange(benchmark::State& state) {
  FeedSetup setup;
  unquote_some(setup);
  setup.feed.response(*setup.market, -1, FeedView::Table);
  double low = 1000.0;
  for (auto _ : state) {
    state.PauseTiming();
    setup.clock.advance_ms(800);
    low += 1.0;
    setup.settings.set("discovery_min_market_cap", low);
    const int64_t since = setup.feed.version(FeedView::Table);
    state.ResumeTiming();
    const TokenFeedReply reply = setup.feed.response(*setup.market, since, FeedView::Table);
    std::string text = reply.to_text();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_TokenFeedTableRebuildAfterSettingsChange)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
