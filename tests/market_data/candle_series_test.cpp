#include "market_data/candle_series.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/fake_service.h"
#include "kit/market_fixture.h"
#include "market_data/helius_market_data.h"
#include "market_data/live_market.h"
#include "platform/http_client.h"
#include "trading_core/chart_signals.h"

namespace tavrin {
namespace candle_series_test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::string mint_of(int index) { return kit::numbered_mint("Cndx", index); }

// Provider history as the series sees it: stored minutes per mint, a version and a queue.
class FakeCandleHistory : public CandleHistory {
 public:
  void start() override {}
  void stop() override {}
  int64_t version(const std::string& mint) const override { return versions.count(mint) ? versions.at(mint) : 0; }
  std::optional<std::string> status(const std::string& mint) const override {
    if (statuses.count(mint)) {
      return statuses.at(mint);
    }
    return std::nullopt;
  }
  std::string provider() const override { return "geckoterminal"; }
  bool queued(const std::string& mint) const override { return queued_mints.count(mint) > 0; }
  bool inflight(const std::string&) const override { return false; }
  bool request(const std::string& mint, bool priority, const std::optional<std::string>& role) override {
    requests.push_back(mint + (priority ? " priority " : " plain ") + role.value_or("-"));
    return true;
  }
  void seed_pool(const std::string& mint, const std::string& address, const std::string& side) override {
    pools.push_back(mint + " " + address + " " + side);
  }
  std::vector<Candle> bars(const std::string& mint, const std::vector<Candle>& observed, std::string_view label,
                           bool completed, int64_t now_ms, const ObservedAt&) override {
    ++builds;
    std::vector<Candle> minutes = stored.count(mint) ? stored.at(mint) : std::vector<Candle>{};
    minutes.insert(minutes.end(), observed.begin(), observed.end());
    std::sort(minutes.begin(), minutes.end(),
              [](const Candle& a, const Candle& b) { return a.timestamp < b.timestamp; });
    return aggregate(minutes, timeframe_width_ms(label) / 1000, completed, now_ms);
  }
  CompletedMinutes completed_minutes(const std::string& mint, const std::vector<Candle>& observed, int64_t now_ms,
                                     const ObservedAt& observed_at, const MinuteCarry* previous) override {
    handed.push_back(previous);
    auto carry = std::make_shared<const MinuteCarry>();
    made.push_back(carry.get());
    return {std::make_shared<const std::vector<Candle>>(bars(mint, observed, "1m", true, now_ms, observed_at)),
            std::move(carry)};
  }

  std::vector<Candle> completed_minute_tail(const std::string& mint, const std::vector<Candle>& observed,
                                            int64_t now_ms, const ObservedAt& observed_at,
                                            std::size_t count) override {
    ++tails;
    return CandleHistory::completed_minute_tail(mint, observed, now_ms, observed_at, count);
  }

  std::map<std::string, int64_t> versions;
  std::map<std::string, std::string> statuses;
  std::map<std::string, std::vector<Candle>> stored;
  int tails = 0;
  std::set<std::string> queued_mints;
  std::vector<std::string> requests;
  std::vector<std::string> pools;
  int builds = 0;
  // The carries `completed_minutes` was handed and made, in call order (compared, never read).
  std::vector<const MinuteCarry*> handed;
  std::vector<const MinuteCarry*> made;
};

class FakeCohort : public ObservationCohort {
 public:
  std::vector<ObservationLease> leases() const override { return rows; }
  std::vector<std::string> update(const std::vector<const TokenRecord*>& candidates, const Json&, int slots,
                                  double) override {
    ++updates;
    last_slots = slots;
    std::vector<std::string> out;
    for (const TokenRecord* record : candidates) {
      if (static_cast<int>(out.size()) < slots) {
        out.push_back(record->mint);
      }
    }
    return out;
  }
  std::vector<ObservationLease> rows;
  int updates = 0;
  int last_slots = 0;
};

class FakeRows : public PriorityRows {
 public:
  void observe(const TokenRecord&) override {}
  std::vector<std::string> row_mints() const override { return mints; }
  std::vector<std::string> mints;
};

// The Helius stream's minutes as the series sees them: laid over the bars it is given, minute
// by minute, while switched on.
class FakeHeliusOverlay : public HeliusCandleOverlay {
 public:
  void start() override {}
  void stop() override {}
  bool enabled() const override { return on; }
  int64_t revision(const std::string& mint) const override {
    return revisions.count(mint) ? revisions.at(mint) : 0;
  }
  std::vector<Candle> merge(const std::string& mint, const std::vector<Candle>& bars, const ObservedAt&,
                            int64_t) override {
    std::map<int64_t, Candle> by_minute;
    for (const Candle& bar : bars) {
      by_minute[bar.timestamp] = bar;
    }
    if (const auto found = minutes.find(mint); found != minutes.end()) {
      for (const Candle& bar : found->second) {
        by_minute[bar.timestamp] = bar;
      }
    }
    std::vector<Candle> out;
    for (const auto& [start, bar] : by_minute) {
      out.push_back(bar);
    }
    return out;
  }

  bool on = false;
  std::map<std::string, std::vector<Candle>> minutes;
  std::map<std::string, int64_t> revisions;
};

Candle minute(int64_t start, double price, double volume = 0) { return Candle{start, price, price, price, price, volume}; }

class CandleSeriesTest : public kit::MarketTest<> {
 protected:
  void SetUp() override {
    // Start exactly on an hour so bucket arithmetic in the cases stays readable.
    clock.set_ms(1'700'002'800'000);
    LiveMarketOptions options = market_options();
    history = kit::install<FakeCandleHistory>(options.ohlcv);
    cohort = kit::install<FakeCohort>(options.observation_watchlist);
    rows = kit::install<FakeRows>(options.volatile_watch);
    helius = kit::install<FakeHeliusOverlay>(options.helius_data);
    open_market(std::move(options));
  }

  void add(const std::string& mint, double price = 0.0) {
    std::lock_guard guard(market->lock);
    TokenRecord record;
    record.mint = mint;
    record.price_source = std::string(SOURCE_DEXSCREENER);
    record.scout_checked_at = 1;
    record.market_cap = 50000;
    if (price > 0) {
      record.price = price;
    }
    market->tokens_locked().put(record);
  }

  void quote(const std::string& mint, double price, int64_t at) {
    std::lock_guard guard(market->lock);
    TokenRecord& record = *market->tokens_locked().find(mint);
    record.price = price;
    record.price_updated_at = at;
    market->_record_price(mint, price, at);
  }

  std::set<std::string, std::less<>> priority() {
    std::lock_guard guard(market->lock);
    return market->watches().priority_locked();
  }

  FakeCandleHistory* history = nullptr;
  FakeCohort* cohort = nullptr;
  FakeRows* rows = nullptr;
  FakeHeliusOverlay* helius = nullptr;
};

// ---- grouping ---------------------------------------------------------------------------------

TEST(CandleGrouping, HigherTimeframesKeepOnlyWholeEndedBucketsWhenCompleted) {
  const int64_t h = 1'700'002'800'000;  // a multiple of 5 minutes
  const std::vector<Candle> minutes = {
      // bucket 0: all five minutes
      Candle{h, 1, 2, 0.5, 1.5, 1}, minute(h + 60000, 1.6, 1), minute(h + 120000, 1.7, 1),
      Candle{h + 180000, 1.7, 3, 1.2, 1.8, 1}, minute(h + 240000, 1.9, 1),
      // bucket 1: the third minute is missing
      minute(h + 300000, 2.0), minute(h + 360000, 2.1), minute(h + 480000, 2.3), minute(h + 540000, 2.4),
      // bucket 2: forming
      minute(h + 600000, 2.5)};
  const int64_t now = h + 630000;
  struct Case {
    const char* name;
    bool completed;
    std::vector<int64_t> starts;
  };
  const std::vector<Case> cases = {
      {"completed drops the gapped and the forming bucket", true, {h}},
      {"open series keeps every bucket", false, {h, h + 300000, h + 600000}},
  };
  for (const auto& c : cases) {
    const auto grouped = aggregate(minutes, 300, c.completed, now);
    std::vector<int64_t> starts;
    for (const auto& bar : grouped) {
      starts.push_back(bar.timestamp);
    }
    EXPECT_EQ(starts, c.starts) << c.name;
  }
  const auto whole = aggregate(minutes, 300, true, now).at(0);
  EXPECT_EQ(whole, (Candle{h, 1, 3, 0.5, 1.9, 5}));
  EXPECT_THROW(timeframe_width_ms("4m"), ValueError);
}

// ---- the snapshot --------------------------------------------------------------------------------

TEST_F(CandleSeriesTest, MintWithoutAnyDataGetsAnEmptyStaleSeries) {
  const auto snapshot = market->candle_snapshot(mint_of(1));
  EXPECT_TRUE(snapshot.bar_list().empty());
  EXPECT_EQ(snapshot.candle_state.source, CANDLE_SOURCE_OBSERVED_ONLY);
  EXPECT_EQ(snapshot.candle_state.completed_bars, 0);
  EXPECT_FALSE(snapshot.candle_state.latest_completed_age_seconds.has_value());
  EXPECT_TRUE(snapshot.candle_state.stale);
  EXPECT_TRUE(snapshot.candle_state.waiting_for_first_quote);
  EXPECT_FALSE(snapshot.candle_state.forming);
  EXPECT_EQ(snapshot.candle_revision, 1);
  const Json shown = to_json(snapshot);
  std::vector<std::string> keys;
  for (const auto& [key, value] : shown["candle_state"].items()) {
    keys.push_back(key);
  }
  EXPECT_THAT(keys, ElementsAre("source", "completed_bars", "latest_completed_age_seconds", "missing_intervals",
                                "stale", "waiting_for_first_quote", "queued", "inflight", "forming", "coverage"));
}

TEST_F(CandleSeriesTest, StateDescribesClosedBarsGapsAndTheFormingBar) {
  const std::string mint = mint_of(1);
  add(mint);
  const int64_t now = clock.now_ms();
  history->stored[mint] = {minute(now - 300000, 1.0), minute(now - 240000, 1.0), minute(now - 60000, 1.0)};
  history->statuses[mint] = "GeckoTerminal candles saved";
  history->queued_mints.insert(mint);
  clock.advance_ms(25000);
  quote(mint, 1.0, now + 20000);  // the forming minute
  const auto snapshot = market->candle_snapshot(mint);
  const CandleState& state = snapshot.candle_state;
  EXPECT_EQ(snapshot.bar_list().size(), 4u);
  EXPECT_EQ(state.source, "GeckoTerminal candles saved");
  EXPECT_EQ(state.completed_bars, 3);
  EXPECT_EQ(state.latest_completed_age_seconds, 25.0);
  EXPECT_EQ(state.missing_intervals, 2);
  EXPECT_FALSE(state.stale);
  EXPECT_FALSE(state.waiting_for_first_quote);
  EXPECT_TRUE(state.forming);
  EXPECT_TRUE(state.queued);

  // Ninety seconds after the newest closed bar ended the series is stale, and waits for a quote.
  const auto later = market->candle_snapshot(mint, "1m", true, now + 150000);
  EXPECT_EQ(later.candle_state.latest_completed_age_seconds, 90.0);
  EXPECT_FALSE(later.candle_state.stale);
  const auto stale = market->candle_snapshot(mint, "1m", true, now + 150100);
  EXPECT_TRUE(stale.candle_state.stale);
  EXPECT_TRUE(stale.candle_state.waiting_for_first_quote);
}

TEST_F(CandleSeriesTest, CompletedFiveMinuteBarWithAMissingMinuteIsLeftOut) {
  const std::string mint = mint_of(1);
  add(mint);
  const int64_t h = clock.now_ms() - 600000;  // two whole 5-minute buckets ago
  // Observed quotes: every minute of the first bucket, the second misses its third minute.
  double price = 1.0;
  for (int m = 0; m < 10; ++m) {
    if (m == 7) {
      continue;
    }
    quote(mint, price, h + m * 60000 + 1000);
    price += 0.001;
  }
  const auto completed = market->candle_snapshot(mint, "5m", true);
  ASSERT_EQ(completed.bar_list().size(), 1u);
  EXPECT_EQ(completed.bar_list()[0].timestamp, h);
  const auto open = market->candle_snapshot(mint, "5m", false);
  EXPECT_EQ(open.bar_list().size(), 2u);
}

TEST_F(CandleSeriesTest, WithTheHeliusStreamOnWiderBarsGroupItsMinutes) {
  const std::string mint = mint_of(1);
  add(mint);
  const int64_t h = clock.now_ms() - 600000;  // two whole 5-minute buckets ago
  clock.advance_ms(20000);
  const int64_t now = clock.now_ms();
  // First bucket: the provider misses its third minute and the stream has it. Second bucket:
  // the stream's minutes without the fourth. Then the stream's forming minute.
  history->stored[mint] = {minute(h, 1.0, 1), minute(h + 60000, 1.1, 1), minute(h + 180000, 1.3, 1),
                           minute(h + 240000, 1.4, 1)};
  helius->minutes[mint] = {Candle{h + 120000, 1.2, 5.0, 0.1, 1.25, 7}, minute(h + 300000, 2.0, 1),
                           minute(h + 360000, 2.1, 1),  minute(h + 420000, 2.2, 1),
                           minute(h + 540000, 2.4, 1),  minute(h + 600000, 2.5, 1)};
  helius->on = true;

  struct Case {
    const char* name;
    bool completed;
    int64_t at;
    std::vector<int64_t> starts;
    int64_t completed_bars;
  };
  const std::vector<Case> cases = {
      {"completed keeps only the whole ended bucket", true, now, {h}, 1},
      {"open series keeps the gapped and the forming bucket", false, now, {h, h + 300000, h + 600000}, 2},
      {"a bucket that has not ended is not completed", true, h + 300000 - 1, {}, 0},
      {"it is once its end is reached", true, h + 300000, {h}, 1},
  };
  for (const auto& c : cases) {
    const auto snapshot = market->candle_snapshot(mint, "5m", c.completed, c.at);
    std::vector<int64_t> starts;
    for (const auto& bar : snapshot.bar_list()) {
      starts.push_back(bar.timestamp);
    }
    EXPECT_EQ(starts, c.starts) << c.name;
    EXPECT_EQ(snapshot.candle_state.completed_bars, c.completed_bars) << c.name;
    EXPECT_EQ(snapshot.candle_state.source,
              std::string(CANDLE_SOURCE_OBSERVED_ONLY) + std::string(CANDLE_SOURCE_HELIUS_SUFFIX))
        << c.name;
  }
  const auto completed = market->candle_snapshot(mint, "5m", true);
  ASSERT_EQ(completed.bar_list().size(), 1u);
  EXPECT_EQ(completed.bar_list()[0], (Candle{h, 1.0, 5.0, 0.1, 1.4, 11}));

  // The wider series moves with the stream's minutes, under the one revision of the mint.
  const int64_t before = completed.candle_revision;
  EXPECT_EQ(market->candle_snapshot(mint).candle_revision, before);
  helius->revisions[mint] = 1;
  EXPECT_EQ(market->candle_snapshot(mint, "5m", true).candle_revision, before + 1);

  // Switched off, the provider's own gap keeps that bucket from completing.
  helius->on = false;
  EXPECT_TRUE(market->candle_snapshot(mint, "5m", true).bar_list().empty());
}

TEST_F(CandleSeriesTest, RevisionMovesOnlyWithNewDataOrANewMinute) {
  const std::string mint = mint_of(1);
  add(mint);
  quote(mint, 1.0, clock.now_ms() - 1000);
  const int64_t first = market->candle_snapshot(mint).candle_revision;
  clock.advance_ms(10000);
  EXPECT_EQ(market->candle_snapshot(mint).candle_revision, first);
  EXPECT_EQ(market->candle_snapshot(mint, "5m", true).candle_revision, first);  // one revision for all labels

  quote(mint, 1.01, clock.now_ms());
  EXPECT_EQ(market->candle_snapshot(mint).candle_revision, first + 1);

  clock.advance_ms(60000);  // the next minute, no data
  EXPECT_EQ(market->candle_snapshot(mint).candle_revision, first + 2);

  history->versions[mint] = 1;  // new provider candles
  EXPECT_EQ(market->candle_snapshot(mint).candle_revision, first + 3);

  // A refused (out-of-order) quote is no new data.
  quote(mint, 1.0, clock.now_ms() - 120000);
  EXPECT_EQ(market->candle_snapshot(mint).candle_revision, first + 3);
}

TEST_F(CandleSeriesTest, MergedBarsAreCachedUntilTheirKeyChanges) {
  const std::string mint = mint_of(1);
  add(mint);
  quote(mint, 1.0, clock.now_ms() - 1000);
  market->candle_snapshot(mint);
  market->candle_snapshot(mint);
  EXPECT_EQ(history->builds, 1);
  market->candle_snapshot(mint, "1m", true);  // another slot
  EXPECT_EQ(history->builds, 2);
  history->versions[mint] = 4;
  market->candle_snapshot(mint);
  EXPECT_EQ(history->builds, 3);
  quote(mint, 1.01, clock.now_ms());
  market->candle_snapshot(mint);
  EXPECT_EQ(history->builds, 4);
}

// Completed bars end before the running minute and observations only move forward: once a
// quote of the running minute was read, later quotes of that minute build no completed series
// again (the open one, and the revision, follow them at once); a quote in a minute that has
// ended, or the next minute, does.
TEST_F(CandleSeriesTest, CompletedBarsAreBuiltAgainOnlyForDataInEndedMinutes) {
  const std::string mint = mint_of(1);
  add(mint);
  clock.advance_ms(60000 - clock.now_ms() % 60000 + 1000);  // one second into a minute
  const int64_t running = clock.now_ms() - 1000;
  quote(mint, 1.0, running - 30000);
  const auto first = market->candle_snapshot(mint, "1m", true);
  EXPECT_EQ(history->builds, 1);

  quote(mint, 1.01, running - 10000);  // still an ended minute
  const auto ended = market->candle_snapshot(mint, "1m", true);
  EXPECT_EQ(history->builds, 2);
  EXPECT_EQ(ended.candle_revision, first.candle_revision + 1);

  // The first quote of the running minute: the points before it may lie in ended minutes.
  quote(mint, 1.02, running + 500);
  const auto first_running = market->candle_snapshot(mint, "1m", true);
  EXPECT_EQ(history->builds, 3);

  clock.advance_ms(5000);
  quote(mint, 1.03, running + 5500);
  const auto later = market->candle_snapshot(mint, "1m", true);
  EXPECT_EQ(history->builds, 3);
  EXPECT_EQ(later.bars.get(), first_running.bars.get());
  EXPECT_EQ(later.candle_revision, first_running.candle_revision + 1);
  const auto open = market->candle_snapshot(mint, "1m", false);
  EXPECT_EQ(history->builds, 4);
  ASSERT_FALSE(open.bar_list().empty());
  EXPECT_DOUBLE_EQ(open.bar_list().back().close, 1.03);

  clock.advance_ms(60000);
  const auto next_minute = market->candle_snapshot(mint, "1m", true);
  EXPECT_EQ(history->builds, 5);
  ASSERT_FALSE(next_minute.bar_list().empty());
  EXPECT_DOUBLE_EQ(next_minute.bar_list().back().close, 1.03);
}

// Each build of a mint's completed minutes is handed what the last one left, also across a new
// version of the stored series (the history decides what it can still use); the other series
// are built whole.
TEST_F(CandleSeriesTest, EachBuildOfTheCompletedMinutesGetsWhatTheLastOneLeft) {
  const std::string mint = mint_of(1);
  add(mint);
  quote(mint, 1.0, clock.now_ms() - 1000);
  market->candle_snapshot(mint, "1m", true);
  ASSERT_EQ(history->handed.size(), 1u);
  EXPECT_EQ(history->handed[0], nullptr);
  clock.advance_ms(60000);
  market->candle_snapshot(mint, "1m", true);
  market->candle_snapshot(mint, "5m", true);
  market->candle_snapshot(mint, "1m", false);
  ASSERT_EQ(history->handed.size(), 2u);
  EXPECT_EQ(history->handed[1], history->made[0]);
  history->versions[mint] = 3;
  market->candle_snapshot(mint, "1m", true);
  ASSERT_EQ(history->handed.size(), 3u);
  EXPECT_EQ(history->handed[2], history->made[1]);
}

TEST(SharedCandleCacheTest, PastTheHighMarkOnlyTheEntriesReadLastStay) {
  SharedCandleCache cache;
  const auto bars = std::make_shared<const std::vector<Candle>>();
  for (std::size_t i = 0; i < CANDLE_CACHE_HIGH_MARK; ++i) {
    cache.store("m" + std::to_string(i), "1m", false, CandleCacheKey{}, bars, 0.0);
  }
  // The first entry is read again, and so is no longer among the oldest.
  ASSERT_NE(cache.read("m0", "1m", false, 1.0), nullptr);
  cache.store("m" + std::to_string(CANDLE_CACHE_HIGH_MARK), "1m", false, CandleCacheKey{}, bars, 1.0);
  EXPECT_EQ(cache.size(), CANDLE_CACHE_LOW_MARK);
  EXPECT_NE(cache.find("m0", "1m", false), nullptr);
  // Of the entries read at one time the ones inserted last stay.
  const std::size_t first_kept = CANDLE_CACHE_HIGH_MARK - CANDLE_CACHE_LOW_MARK + 2;
  EXPECT_EQ(cache.find("m1", "1m", false), nullptr);
  EXPECT_EQ(cache.find("m" + std::to_string(first_kept - 1), "1m", false), nullptr);
  EXPECT_NE(cache.find("m" + std::to_string(first_kept), "1m", false), nullptr);
  EXPECT_NE(cache.find("m" + std::to_string(CANDLE_CACHE_HIGH_MARK), "1m", false), nullptr);
}

TEST(SharedCandleCacheTest, PastTheHighMarkOfBarsOnlyIdleEntriesMakeRoom) {
  SharedCandleCache cache;
  const std::size_t per_entry = CANDLE_CACHE_HIGH_BARS / 10;
  const auto bars = std::make_shared<const std::vector<Candle>>(per_entry);
  const auto kept = [&cache](int i) { return cache.find("m" + std::to_string(i), "1m", false) != nullptr; };
  for (int i = 0; i < 10; ++i) {
    cache.store("m" + std::to_string(i), "1m", false, CandleCacheKey{}, bars, 0.0);
  }
  EXPECT_EQ(cache.bar_count(), CANDLE_CACHE_HIGH_BARS);
  // Storing again under a slot replaces its bars rather than adding to them.
  cache.store("m0", "1m", false, CandleCacheKey{}, bars, 0.0);
  EXPECT_EQ(cache.bar_count(), CANDLE_CACHE_HIGH_BARS);

  // The entries inserted first are the ones still read; the others went idle.
  const double later = CANDLE_CACHE_IDLE_S + 10.0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_NE(cache.read("m" + std::to_string(i), "1m", false, later), nullptr);
  }
  cache.read("m9", "1m", false, 5.0);  // idle too, but read after m5 to m8
  cache.store("m10", "1m", false, CandleCacheKey{}, bars, later);
  EXPECT_LE(cache.bar_count(), CANDLE_CACHE_LOW_BARS);
  EXPECT_EQ(cache.bar_count(), cache.size() * per_entry);
  for (int i = 0; i <= 10; ++i) {
    EXPECT_EQ(kept(i), i < 5 || i >= 9) << "m" << i;
  }

  // With nothing idle left the entry just stored is not kept; the read ones stay.
  for (int i = 11; i <= 13; ++i) {
    cache.store("m" + std::to_string(i), "1m", false, CandleCacheKey{}, bars, later + 1.0);
  }
  EXPECT_EQ(cache.bar_count(), CANDLE_CACHE_HIGH_BARS);
  cache.store("m14", "1m", false, CandleCacheKey{}, bars, later + 1.0);
  EXPECT_FALSE(kept(9));  // the last idle entry made room
  EXPECT_TRUE(kept(14));
  cache.store("m15", "1m", false, CandleCacheKey{}, bars, later + 1.0);
  EXPECT_FALSE(kept(15));
  EXPECT_EQ(cache.bar_count(), CANDLE_CACHE_HIGH_BARS);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(kept(i)) << "m" << i;
  }
  // Nor is one entry bigger than the whole bound.
  cache.store("big", "1m", false, CandleCacheKey{},
              std::make_shared<const std::vector<Candle>>(CANDLE_CACHE_HIGH_BARS + 1), later + 1.0);
  EXPECT_EQ(cache.find("big", "1m", false), nullptr);
  EXPECT_EQ(cache.bar_count(), CANDLE_CACHE_HIGH_BARS);
  // Once those fall idle in turn they make room again.
  cache.store("m16", "1m", false, CandleCacheKey{}, bars, later + CANDLE_CACHE_IDLE_S + 5.0);
  EXPECT_TRUE(kept(16));
  EXPECT_LE(cache.bar_count(), CANDLE_CACHE_LOW_BARS);
}

// Below the bound too, entries nobody read for CANDLE_CACHE_FORGET_S leave (their bars stay
// with a reader that still holds them); the ones read since stay.
TEST(SharedCandleCacheTest, EntriesUnreadForLongLeaveBelowTheBound) {
  SharedCandleCache cache;
  CandleCacheKey key;
  key.label = "1m";
  auto held = std::make_shared<const std::vector<Candle>>(1000);
  for (const char* mint : {"read", "unread", "held"}) {
    cache.store(mint, "1m", true, key, std::string(mint) == "held" ? held : std::make_shared<const std::vector<Candle>>(1000), 0.0);
  }
  const double later = CANDLE_CACHE_FORGET_S + 10.0;
  cache.read("read", "1m", true, later - 1.0);
  cache.store("new", "1m", true, key, std::make_shared<const std::vector<Candle>>(10), later);
  EXPECT_NE(cache.find("read", "1m", true), nullptr);
  EXPECT_NE(cache.find("new", "1m", true), nullptr);
  EXPECT_EQ(cache.find("unread", "1m", true), nullptr);
  EXPECT_EQ(cache.find("held", "1m", true), nullptr);
  EXPECT_EQ(cache.bar_count(), 1010u);
  EXPECT_EQ(cache.handed("held", "1m", true, key), held);
  EXPECT_EQ(cache.handed("unread", "1m", true, key), nullptr);
}

// The scan and the quality gates read every in-scope token's completed bars each second. Once
// the tokens with provider history hold more bars than the cache's bound, the tokens read once
// (a review, a chart opened) and never again are the ones that make room, not the ones the scan
// keeps reading, which would otherwise be built again (from the file) a second later.
TEST_F(CandleSeriesTest, TokensReadEverySecondKeepTheirBarsPastTheBound) {
  constexpr int scanned = 150;
  constexpr std::size_t per_token = 1000;
  constexpr int read_once = static_cast<int>(CANDLE_CACHE_HIGH_BARS / per_token) - scanned + 10;
  std::vector<Candle> stored;
  for (std::size_t i = per_token; i > 0; --i) {
    stored.push_back(minute(clock.now_ms() - static_cast<int64_t>(i) * 60000, 1.0));
  }
  const auto name = [](const char* group, int i) { return kit::numbered_mint(group, i); };
  for (int i = 0; i < scanned; ++i) {
    history->stored[name("Scan", i)] = stored;
  }
  for (int i = 0; i < read_once; ++i) {
    history->stored[name("Once", i)] = stored;
  }
  const auto scan = [&] {
    for (int i = 0; i < scanned; ++i) {
      ASSERT_EQ(market->candle_snapshot(name("Scan", i), "1m", true).bar_list().size(), per_token);
    }
  };
  scan();
  for (int i = 0; i < read_once - 10; ++i) {
    market->candle_snapshot(name("Once", i), "1m", true);
  }
  clock.advance_ms(130000);  // the tokens read once are idle now
  scan();                    // a new minute: built again, in the places they had
  for (int i = read_once - 10; i < read_once; ++i) {
    market->candle_snapshot(name("Once", i), "1m", true);  // past the bound
  }
  const int builds = history->builds;
  scan();
  EXPECT_EQ(history->builds, builds);
}

// Past the bound a series handed over without being kept is the one list every read of its
// key gets while some reader still holds it; a new key, or nobody holding it, builds it again.
TEST_F(CandleSeriesTest, PastTheBoundAHeldSeriesIsNotBuiltAgain) {
  constexpr std::size_t per_token = 1000;
  std::vector<Candle> stored;
  for (std::size_t i = per_token; i > 0; --i) {
    stored.push_back(minute(clock.now_ms() - static_cast<int64_t>(i) * 60000, 1.0));
  }
  for (int i = 0; i < static_cast<int>(CANDLE_CACHE_HIGH_BARS / per_token); ++i) {
    history->stored[kit::numbered_mint("Fill", i)] = stored;
    market->candle_snapshot(kit::numbered_mint("Fill", i), "1m", true);
  }
  const std::string reader = mint_of(3);
  history->stored[reader] = stored;
  const int64_t now = clock.now_ms();
  const int builds = history->builds;
  SharedBars held = market->completed_bars(reader, "1m", now);
  ASSERT_EQ(history->builds, builds + 1);
  EXPECT_EQ(market->completed_bars(reader, "1m", now), held);
  EXPECT_EQ(market->candle_snapshot(reader, "1m", true, now).bars, held);
  EXPECT_EQ(history->builds, builds + 1);

  SharedBars next = market->completed_bars(reader, "1m", now + 60000);  // a new minute
  EXPECT_NE(next, held);
  EXPECT_EQ(*next, *held);
  EXPECT_EQ(history->builds, builds + 2);
  next.reset();
  held.reset();
  EXPECT_EQ(market->completed_bars(reader, "1m", now + 60000)->size(), per_token);
  EXPECT_EQ(history->builds, builds + 3);
}

// The scan's newest minutes are the whole series' last ones, whether the cache has room for
// the series or (past its bound) they are read on their own, and such a read moves the
// series' revision on as a whole read does.
TEST_F(CandleSeriesTest, TheScansNewestMinutesAreTheWholeSeriesLastOnes) {
  constexpr std::size_t per_token = 1000;
  std::vector<Candle> stored;
  for (std::size_t i = per_token; i > 0; --i) {
    stored.push_back(minute(clock.now_ms() - static_cast<int64_t>(i) * 60000, 1.0 + 0.001 * static_cast<double>(i)));
  }
  const auto name = [](const char* group, int i) { return kit::numbered_mint(group, i); };
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "past the bound" : "with room");
    const std::string reader = name("Read", full ? 1 : 0);
    history->stored[reader] = stored;
    add(reader, 1.5);
    quote(reader, 1.5, clock.now_ms() - 20000);
    if (full) {
      for (int i = 0; i < static_cast<int>(CANDLE_CACHE_HIGH_BARS / per_token); ++i) {
        history->stored[name("Fill", i)] = stored;
        market->candle_snapshot(name("Fill", i), "1m", true);
      }
    }
    clock.advance_ms(60000);
    const int64_t now = clock.now_ms();
    const std::vector<Candle> whole = *market->completed_bars(reader, "1m", now);
    ASSERT_GE(whole.size(), per_token);
    const int tails = history->tails;
    for (const std::size_t count : {std::size_t{1}, std::size_t{100}, whole.size() + 1}) {
      const std::size_t from = whole.size() > count ? whole.size() - count : 0;
      EXPECT_EQ(*market->completed_minute_tail(reader, now, count),
                std::vector<Candle>(whole.begin() + static_cast<std::ptrdiff_t>(from), whole.end()));
    }
    EXPECT_EQ(history->tails > tails, full) << "read on their own only when the cache has no room";

    const int64_t before = market->candle_snapshot(reader, "1m", true, now).candle_revision;
    market->completed_minute_tail(reader, now + 60000, 100);
    EXPECT_EQ(market->candle_snapshot(reader, "1m", true, now + 120000).candle_revision, before + 2);
    clock.advance_ms(60000);
  }
}

// ---- watches -------------------------------------------------------------------------------------

TEST_F(CandleSeriesTest, CandleRoleFollowsItsPrecedence) {
  const std::string held_and_charted = mint_of(1), charted = mint_of(2), analysed = mint_of(3),
                    priority_only = mint_of(4), expired_chart = mint_of(5), nothing = mint_of(6);
  market->watch_chart(expired_chart);
  clock.advance_ms(31000);
  market->set_priority_mints({held_and_charted});
  market->watch_chart(held_and_charted);
  market->watch_chart(charted);
  market->watch_analysis(analysed);
  {
    std::lock_guard guard(market->lock);
    market->watches().TEST_add_priority(priority_only);
  }
  struct Case {
    std::string mint;
    std::string role;
  };
  const std::vector<Case> cases = {{held_and_charted, "position"}, {charted, "chart"},
                                   {analysed, "review"},          {priority_only, "review"},
                                   {expired_chart, "discovery"},  {nothing, "discovery"}};
  for (const auto& c : cases) {
    EXPECT_EQ(market->candle_role(c.mint), c.role) << c.mint;
  }
  EXPECT_THAT(history->requests, ::testing::Contains(analysed + " priority review"));
  EXPECT_THAT(history->requests, ::testing::Contains(charted + " priority chart"));
}

TEST_F(CandleSeriesTest, PrioritySetIsRebuiltFromItsSources) {
  rows->mints = {mint_of(1)};
  cohort->rows = {ObservationLease{mint_of(2), 0, clock.now_seconds() + 60, "coverage", nullptr},
                  ObservationLease{mint_of(9), 0, clock.now_seconds() - 1, "coverage", nullptr}};
  market->watch_chart(mint_of(3));
  market->watch_analysis(mint_of(4));
  {
    std::lock_guard guard(market->lock);
    market->watches().TEST_add_priority(mint_of(8));  // stale membership goes
  }
  market->set_priority_mints({mint_of(5), ""});
  EXPECT_THAT(priority(), UnorderedElementsAre(mint_of(1), mint_of(2), mint_of(3), mint_of(4), mint_of(5)));
  clock.advance_ms(31000);  // both watches expire
  market->set_priority_mints({mint_of(5)});
  EXPECT_THAT(priority(), UnorderedElementsAre(mint_of(1), mint_of(2), mint_of(5)));
}

TEST_F(CandleSeriesTest, ReleasingAnalysisKeepsHeldAndChartedMintsInPriority) {
  const std::string held = mint_of(1), charted = mint_of(2), plain = mint_of(3);
  market->set_priority_mints({held});
  market->watch_chart(charted);
  for (const auto& mint : {held, charted, plain}) {
    market->watch_analysis(mint);
    market->release_analysis(mint);
  }
  EXPECT_THAT(priority(), UnorderedElementsAre(held, charted));
  EXPECT_EQ(market->candle_role(plain), "discovery");
}

TEST_F(CandleSeriesTest, SeventeenthWarmReleaseEvictsTheOneExpiringFirst) {
  const std::string held = mint_of(100);
  market->set_priority_mints({held});
  std::vector<std::string> warm = {held};
  for (int i = 1; i <= 16; ++i) {
    warm.push_back(mint_of(i));
  }
  for (const auto& mint : warm) {
    market->watch_analysis(mint);
    market->release_analysis(mint, true);
    clock.advance_ms(100);
  }
  // The held mint expired first: evicted from the warm set but still a priority mint.
  {
    std::lock_guard guard(market->lock);
    const WatchState watches = market->watches().snapshot();
    EXPECT_EQ(watches.warm_analysis.size(), 16u);
    EXPECT_EQ(watches.warm_analysis.count(held), 0u);
  }
  EXPECT_EQ(priority().count(held), 1u);
  EXPECT_EQ(market->candle_role(held), "position");

  market->watch_analysis(mint_of(17));
  market->release_analysis(mint_of(17), true);
  EXPECT_EQ(priority().count(mint_of(1)), 0u);  // evicted and neither held nor charted
  EXPECT_EQ(market->candle_role(mint_of(1)), "discovery");
  EXPECT_EQ(market->candle_role(mint_of(2)), "review");
}

// ---- feed maintenance ------------------------------------------------------------------------------

TEST_F(CandleSeriesTest, FeedMaintenanceAsksTheLeasesUnlessThePumpStreamKeepsThem) {
  for (int i = 1; i <= 5; ++i) {
    add(mint_of(i), 0.001);
  }
  add(mint_of(6));  // no price: never a candidate
  market->set_priority_mints({mint_of(1)});
  struct Case {
    const char* name;
    std::optional<std::string> pump_stream;
    std::optional<std::string> slots;
    int expected_updates;
    int expected_slots;
  };
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, std::nullopt, 1, 8},
      {"slots clamped high", std::nullopt, "50", 1, 32},
      {"slots clamped low", std::nullopt, "0", 1, 1},
      {"pump stream keeps the leases", "TRUE", std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    cohort->updates = 0;
    cohort->last_slots = 0;
    c.pump_stream ? env.set("TAVRIN_PUMP_TRADE_STREAM_ENABLED", *c.pump_stream)
                  : env.unset("TAVRIN_PUMP_TRADE_STREAM_ENABLED");
    c.slots ? env.set("TAVRIN_CANDLE_OBSERVATION_SLOTS", *c.slots) : env.unset("TAVRIN_CANDLE_OBSERVATION_SLOTS");
    market->maintain_candle_feeds();
    EXPECT_EQ(cohort->updates, c.expected_updates) << c.name;
    EXPECT_EQ(cohort->last_slots, c.expected_slots) << c.name;
  }
}

TEST_F(CandleSeriesTest, FeedMaintenanceSwapsTheCohortInThePrioritySet) {
  for (int i = 1; i <= 4; ++i) {
    add(mint_of(i), 0.001);
  }
  market->set_priority_mints({mint_of(1)});
  env.set("TAVRIN_CANDLE_OBSERVATION_SLOTS", "2");
  market->maintain_candle_feeds();
  // The held mint is active, so the cohort comes from the others.
  EXPECT_THAT(priority(), UnorderedElementsAre(mint_of(1), mint_of(2), mint_of(3)));
  EXPECT_THAT(history->requests, ::testing::IsSupersetOf({mint_of(1) + " plain position",
                                                           mint_of(2) + " plain review"}));
  env.set("TAVRIN_CANDLE_OBSERVATION_SLOTS", "1");
  rows->mints = {mint_of(3)};  // a priority-list row stays whatever the cohort does
  {
    std::lock_guard guard(market->lock);
    market->tokens_locked().find(mint_of(2))->price.reset();
  }
  market->maintain_candle_feeds();
  EXPECT_THAT(priority(), UnorderedElementsAre(mint_of(1), mint_of(3)));
}

TEST_F(CandleSeriesTest, HistoryForCopiesThePointsAndCandlesForTheCompletedBars) {
  const std::string mint = mint_of(1);
  add(mint);
  EXPECT_TRUE(market->history_for(mint).empty());
  const int64_t minute_start = clock.now_ms() - 120000;
  quote(mint, 1.0, minute_start + 1000);
  quote(mint, 1.01, minute_start + 61000);
  quote(mint, 1.02, clock.now_ms() + 1000);
  EXPECT_EQ(market->history_for(mint).size(), 3u);
  const auto bars = market->candles_for(mint, "1m");
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[1].close, 1.01);
  EXPECT_EQ(history->requests.back(), mint + " plain discovery");
}

// The scan reads every label of a coin at once; the wider bars it gets grouped from the
// completed minutes must be the ones each label's own series gives: provider minutes under
// observed ones, buckets missing a minute, the forming minute and bucket, with the Helius
// stream off and on.
TEST_F(CandleSeriesTest, AllLabelsAtOnceEqualEachLabelsOwnCompletedBars) {
  const std::string mint = mint_of(1);
  add(mint);
  clock.advance_ms(90000);  // a minute and a half into a bucket of every width
  const int64_t h = clock.now_ms() / 3'600'000 * 3'600'000 - 3'600'000;  // an hour before this hour
  std::vector<Candle> stored;
  for (int m = 0; m < 62; ++m) {
    if (m != 37 && m != 44) {
      const double base = 1.0 + m * 0.01;
      stored.push_back(Candle{h + m * 60000, base, base + 0.1, base - 0.1, base + 0.05, 2.0});
    }
  }
  history->stored[mint] = stored;
  for (int64_t at = clock.now_ms() - 420000; at <= clock.now_ms(); at += 25000) {
    quote(mint, 2.0 + static_cast<double>(at % 7) * 0.01, at);
  }
  helius->minutes[mint] = {minute(h + 37 * 60000, 1.4, 3), minute(clock.now_ms() / 60000 * 60000, 2.5, 1)};
  std::vector<std::string_view> labels;
  for (const Timeframe& frame : TIMEFRAMES) {
    labels.push_back(frame.label);
  }
  for (const bool stream : {false, true}) {
    helius->on = stream;
    const auto all = market->completed_candles_for(mint, labels);
    ASSERT_EQ(all.size(), labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
      EXPECT_EQ(all[i], market->candles_for(mint, labels[i])) << labels[i] << (stream ? " with the stream" : "");
    }
    EXPECT_EQ(all.front().size(), 59u + (stream ? 1u : 0u));  // the ended minutes, one filled by the stream
  }
  EXPECT_EQ(history->requests.back(), mint + " plain discovery");
}

}  // namespace
}  // namespace candle_series_test
}  // namespace tavrin
