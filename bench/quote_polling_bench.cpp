// Quote recording and the shared candle series: the recording step of accepted quotes with its
// store writes (and how long the market lock is held for it), and candle snapshots of a
// 1,000-bar series on a cache miss and a cache hit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/checkpoint_pacing.h"
#include "market_data/helius_market_data.h"
#include "market_data/live_market.h"

namespace {

using namespace tavrin;

const std::string kMint = "BenchMint111111111111111111111111111111111111";

std::filesystem::path temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  return pattern;
}

// The i-th of the batch's tokens; the first is `kMint`.
std::string batch_mint(int i) {
  static const std::string letters = "1ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string mint = kMint;
  mint.back() = letters.at(static_cast<std::size_t>(i));
  return mint;
}

// A market on a private data folder with `tokens` registered tokens (`batch_mint`).
struct BenchMarket {
  explicit BenchMarket(std::unique_ptr<CandleHistoryWorker> history = nullptr, int tokens = 1) : dir(temp_folder()) {
    LiveMarketOptions options(clock, env, http, dir);
    options.dexscreener_url = "http://127.0.0.1:9";
    options.ohlcv = std::move(history);
    market = std::make_unique<LiveMarket>(std::move(options));
    market->set_settings_getter([this]() -> SharedSettings& { return settings; });
    std::lock_guard guard(market->lock);
    for (int i = 0; i < tokens; ++i) {
      TokenRecord record;
      record.mint = batch_mint(i);
      record.price_source = std::string(SOURCE_DEXSCREENER);
      record.pair = "BenchPool";
      record.scout_checked_at = 1;
      market->tokens_locked().put(record);
    }
  }
  ~BenchMarket() {
    market.reset();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  ManualClock clock{1'800'000'000'000};
  EnvStore env;
  CurlHttpClient http;
  SharedSettings settings;
  std::unique_ptr<LiveMarket> market;
};

using Steady = std::chrono::steady_clock;

double nanoseconds(Steady::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// The next quote of the bench's one token, a second after the last, set on its record (the
// caller holds the market lock); the price alternates so every quote is a change.
double next_quote_locked(LiveMarket& market, int64_t& at, int64_t quotes) {
  at += 1000;
  const double price = (quotes % 2 == 0) ? 1.0 : 1.001;
  TokenRecord& record = *market.tokens_locked().find(kMint);
  record.price = price;
  record.price_updated_at = at;
  return price;
}

// One accepted quote per iteration, a second apart, recorded by a caller that holds no lock
// (the Helius trade intake, the SOL/USD conversions of the maintenance loop): the price
// written on the record under the market lock, then the record-price operation, which
// reviews the quote under the market lock, writes the audit row and the point in one
// transaction with the lock released and puts the point into memory under the lock again.
// The store's write hooks mark the release (the before hook runs just before it) and the
// retake (the after hook runs just before it); the reported hold time is the two locked
// stretches of the operation plus the caller's own. The write-ahead log is checkpointed
// every 1000 quotes outside the measurement, as the maintenance thread does once a second.
void BM_RecordAcceptedQuote(benchmark::State& state) {
  BenchMarket bench;
  LiveMarket& market = *bench.market;
  Steady::time_point released;
  Steady::time_point retaken;
  market.price_store().set_write_hooks(PriceStoreWriteHooks{
      [&](PriceStoreWrite) { released = Steady::now(); }, [&](PriceStoreWrite) { retaken = Steady::now(); }});
  int64_t at = bench.clock.now_ms() - 100'000'000;
  double held_ns = 0;
  double store_ns = 0;
  int64_t quotes = 0;
  for (auto _ : state) {
    const auto locked = Steady::now();
    double price = 0.0;
    {
      std::lock_guard guard(market.lock);
      price = next_quote_locked(market, at, quotes);
    }
    const auto started = Steady::now();
    market._record_price(kMint, price, at);
    const auto finished = Steady::now();
    held_ns += nanoseconds(started - locked) + nanoseconds(released - started) + nanoseconds(finished - retaken);
    store_ns += nanoseconds(retaken - released);
    count_quote_and_checkpoint_off_the_clock(state, quotes, [&] { market.checkpoint_price_store(); });
  }
  state.counters["lock_held_us"] = benchmark::Counter(held_ns / 1000.0 / static_cast<double>(quotes));
  state.counters["store_unlocked_us"] = benchmark::Counter(store_ns / 1000.0 / static_cast<double>(quotes));
}
BENCHMARK(BM_RecordAcceptedQuote)->Unit(benchmark::kMicrosecond);

// The same quotes recorded by a caller that already holds the market lock (a registration
// or an enrichment that brings a price): the store's transaction runs inside the caller's
// lock, so the hold time is the whole operation.
void BM_RecordAcceptedQuoteUnderMarketLock(benchmark::State& state) {
  BenchMarket bench;
  LiveMarket& market = *bench.market;
  int64_t at = bench.clock.now_ms() - 100'000'000;
  double held_ns = 0;
  int64_t quotes = 0;
  for (auto _ : state) {
    const auto locked = Steady::now();
    {
      std::lock_guard guard(market.lock);
      const double price = next_quote_locked(market, at, quotes);
      market._record_price(kMint, price, at);
    }
    held_ns += nanoseconds(Steady::now() - locked);
    count_quote_and_checkpoint_off_the_clock(state, quotes, [&] { market.checkpoint_price_store(); });
  }
  state.counters["lock_held_us"] = benchmark::Counter(held_ns / 1000.0 / static_cast<double>(quotes));
}
BENCHMARK(BM_RecordAcceptedQuoteUnderMarketLock)->Unit(benchmark::kMicrosecond);

// The polling pass's way: one recording session records an accepted quote for each of
// `range(0)` tokens (1, or 30 as per batch of a polling reply) and commits them together. The
// market lock is held while the session reviews the quotes and again while it puts the
// committed points into memory; the store's one transaction runs between the two with the
// market lock released. The store's write hooks mark the two edges (the before hook runs just
// before the release, the after hook just before the lock is taken again), so the reported
// hold time is what other threads wait for. Figures are per quote.
void BM_RecordAcceptedQuotesInSession(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  BenchMarket bench(nullptr, batch);
  LiveMarket& market = *bench.market;
  Steady::time_point released;
  Steady::time_point retaken;
  market.price_store().set_write_hooks(PriceStoreWriteHooks{
      [&](PriceStoreWrite) { released = Steady::now(); }, [&](PriceStoreWrite) { retaken = Steady::now(); }});
  std::vector<std::string> mints;
  for (int i = 0; i < batch; ++i) {
    mints.push_back(batch_mint(i));
  }
  int64_t at = bench.clock.now_ms() - 100'000'000;
  double held_ns = 0;
  double store_ns = 0;
  int64_t quotes = 0;
  int64_t sessions = 0;
  for (auto _ : state) {
    at += 1000;
    const double price = (sessions % 2 == 0) ? 1.0 : 1.001;
    const auto started = Steady::now();
    Steady::time_point finished;
    {
      LiveMarket::QuoteSession session(market);
      for (const std::string& mint : mints) {
        TokenRecord& record = *market.tokens_locked().find(mint);
        record.price = price;
        record.price_updated_at = at;
        session.record(mint, price, at);
      }
      session.commit();
      finished = Steady::now();
    }
    held_ns += nanoseconds(released - started) + nanoseconds(finished - retaken);
    store_ns += nanoseconds(retaken - released);
    ++sessions;
    for (int i = 0; i < batch; ++i) {
      count_quote_and_checkpoint_off_the_clock(state, quotes, [&] { market.checkpoint_price_store(); });
    }
  }
  state.SetItemsProcessed(quotes);
  state.counters["us_per_quote"] =
      benchmark::Counter(static_cast<double>(quotes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["lock_held_us"] = benchmark::Counter(held_ns / 1000.0 / static_cast<double>(quotes));
  state.counters["store_unlocked_us"] = benchmark::Counter(store_ns / 1000.0 / static_cast<double>(quotes));
}
BENCHMARK(BM_RecordAcceptedQuotesInSession)->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond);

// The same quote repeated within 2 s: validator, record fields and de-duplication only, no
// store write. The difference to the benchmark above is what the store's writes cost.
void BM_RecordRepeatedQuote(benchmark::State& state) {
  BenchMarket bench;
  LiveMarket& market = *bench.market;
  const int64_t at = bench.clock.now_ms() - 100'000'000;
  for (auto _ : state) {
    std::lock_guard guard(market.lock);
    TokenRecord& record = *market.tokens_locked().find(kMint);
    record.price = 1.0;
    record.price_updated_at = at;
    market._record_price(kMint, 1.0, at);
  }
}
BENCHMARK(BM_RecordRepeatedQuote)->Unit(benchmark::kMicrosecond);

// 1,000 one-minute bars: stored provider minutes served by a history that merges nothing.
class StoredHistory : public CandleHistory {
 public:
  explicit StoredHistory(std::vector<Candle> minutes) : minutes_(std::move(minutes)) {}
  void start() override {}
  void stop() override {}
  int64_t version(const std::string&) const override { return version_; }
  std::optional<std::string> status(const std::string&) const override { return "Provider candles saved"; }
  std::string provider() const override { return "geckoterminal"; }
  bool queued(const std::string&) const override { return false; }
  bool inflight(const std::string&) const override { return false; }
  bool request(const std::string&, bool, const std::optional<std::string>&) override { return false; }
  void seed_pool(const std::string&, const std::string&, const std::string&) override {}
  std::vector<Candle> bars(const std::string&, const std::vector<Candle>& observed, std::string_view label,
                           bool completed, int64_t now_ms, const ObservedAt&) override {
    std::vector<Candle> merged = minutes_;
    merged.insert(merged.end(), observed.begin(), observed.end());
    return aggregate(merged, timeframe_width_ms(label) / 1000, completed, now_ms);
  }
  int64_t version_ = 1;

 private:
  std::vector<Candle> minutes_;
};

std::unique_ptr<StoredHistory> thousand_minutes(int64_t now_ms) {
  std::vector<Candle> minutes;
  const int64_t first = (now_ms / 60000 - 1000) * 60000;
  for (int i = 0; i < 1000; ++i) {
    const double p = 1.0 + 0.001 * (i % 17);
    minutes.push_back(Candle{first + i * 60000LL, p, p * 1.01, p * 0.99, p, 10.0});
  }
  return std::make_unique<StoredHistory>(std::move(minutes));
}

void BM_CandleSnapshotMiss(benchmark::State& state) {
  ManualClock probe{1'800'000'000'000};
  auto history = thousand_minutes(probe.now_ms());
  StoredHistory* source = history.get();
  BenchMarket bench(std::move(history));
  for (auto _ : state) {
    ++source->version_;  // new provider candles every time: the cache never matches
    benchmark::DoNotOptimize(bench.market->candle_snapshot(kMint));
  }
}
BENCHMARK(BM_CandleSnapshotMiss)->Unit(benchmark::kMicrosecond);

void BM_CandleSnapshotHit(benchmark::State& state) {
  ManualClock probe{1'800'000'000'000};
  BenchMarket bench(thousand_minutes(probe.now_ms()));
  benchmark::DoNotOptimize(bench.market->candle_snapshot(kMint));
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench.market->candle_snapshot(kMint));
  }
}
BENCHMARK(BM_CandleSnapshotHit)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
