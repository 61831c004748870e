/*
 * Tests the path a token takes from the market to a dispatched review: a view is built from the
 * trade candidates, opportunities are picked and ranked, slots are planned, and the scan reserves
 * mints and hands reviews to a worker pool. ScanMarket supplies records, prices and bars that a
 * test can change between scans, and ScanFixture collects reviews and events. Several tests
 * compare a result the scan keeps or trims with one computed afresh from full data, so that
 * shortcuts may not change an outcome. Time comes from a manual clock, while waiting for the pool
 * uses real time.
 */
#include "agent_engine/scan_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <functional>
#include <set>
#include <unordered_map>
#include <string>
#include <thread>

#include "agent_engine/fired_setup.h"
#include "agent_engine/scan_ranking.h"
#include "market_data/candidate_ranking.h"
#include "engine_fakes.h"

namespace scan_dispatch_test {
namespace {

using tavrin::Json;
using tavrin::Opportunity;
using tavrin::engine_test::FakeMarket;

constexpr int64_t NOW = 1'700'000'000'000;

// A market whose trade candidates and price points the test sets.
class ScanMarket final : public tavrin::EngineMarket {
 public:
  // Single-record reads go to the fake market, which add() fills; the list reads further down use
  // candidates instead. A test that edits candidates afterwards changes what a scan lists but not
  // what these calls return.
  std::optional<tavrin::TokenRecord> token_copy(std::string_view mint) const override { return base.token_copy(mint); }
  tavrin::CandleBars candle_bars(const std::string& mint, std::string_view label, bool completed,
                                 std::optional<int64_t> now) const override {
    return base.candle_bars(mint, label, completed, now);
  }
  int64_t discovery_generation() const override { return base.generation.load(); }
  void set_status(std::string_view mint, std::string_view status) override { base.set_status(mint, status); }
  tavrin::PriorityReviewMarks* priority_marks() override { return nullptr; }
  std::vector<tavrin::TokenRecord> trade_candidates() override { return candidates; }
  std::vector<tavrin::TokenRecord> tokens_copy() const override { return candidates; }
  tavrin::PriceHistory history_for(const std::string& mint) override {
    const auto found = histories.find(mint);
    // No history is a normal case and gives an empty list; the view then makes flat candles from
    // the price alone.
    return found == histories.end() ? tavrin::PriceHistory{} : found->second;
  }
  std::vector<tavrin::Candle> candles_for(const std::string& mint, std::string_view label) override {
    const auto found = bars.find(mint + "|" + std::string(label));
    return found == bars.end() ? std::vector<tavrin::Candle>{} : found->second;
  }
  std::vector<tavrin::Top30Coin> top30_coins() const override { return top30; }
  // As a market's series cache does: the same list while the bars stay as they are.
  tavrin::CandleBars completed_minute_source(const std::string& mint) override {
    const auto found = sources.find(mint);
    // The pointer's identity is the signal here. Replacing the entry in sources says the minute
    // bars changed, and a null says that no source was set for the mint.
    return found == sources.end() ? nullptr : found->second;
  }

  // Puts the record in both places that are read, the fake market and the candidates list. The
  // mint is written into the fields first, because the record is parsed from them.
  void add(const std::string& mint, Json fields) {
    fields["mint"] = mint;
    base.put(mint, fields);
    candidates.push_back(tavrin::token_from_json(fields));
  }

  FakeMarket base;
  std::vector<tavrin::TokenRecord> candidates;
  std::map<std::string, tavrin::PriceHistory> histories;
  std::map<std::string, std::vector<tavrin::Candle>> bars;
  std::map<std::string, tavrin::CandleBars> sources;
  std::vector<tavrin::Top30Coin> top30;
};

// A record that counts as ready: the quote is validated and one second old at NOW, and the setup
// has triggered on a bar stamped one minute before NOW. The rank only orders it among others.
Json fresh_triggered(const std::string& strategy, double rank = 10.0) {
  return Json{{"price", 1.0},
              {"price_updated_at", NOW - 1000},
              {"quote_validation_status", "validated"},
              {"candidate_rank", {{"score", rank}}},
              {"primary_setup", {{"strategy", strategy}, {"triggered", true}, {"name", "EMA cross"}, {"score", 70},
                                 {"signal_bar", NOW - 60000}}}};
}

// ---- market view ---------------------------------------------------------------------------

// 200 tokens Mint000..Mint199: every tenth is ready with a fresh quote; ranks rise with the index.
void add_ranked_tokens(ScanMarket& market) {
  for (int i = 0; i < 200; ++i) {
    char mint[16];
    std::snprintf(mint, sizeof mint, "Mint%03d", i);
    // The 20 ready ones have the ranks 0, 10 and so on to 190, below many of the others, so a view
    // that sorted by rank alone would put Mint199 first.
    Json fields = i % 10 == 0 ? fresh_triggered("ema_cross", i) : Json{{"price", 1.0}, {"candidate_rank", {{"score", i}}}};
    market.add(mint, fields);
  }
}


TEST(ScanMarketView, ViewTakesTheReadiestThenRotatesTheRest) {
  tavrin::ManualClock clock(NOW);
  ScanMarket market;
  add_ranked_tokens(market);
  tavrin::MarketViewBuilder builder(clock, market);
  const Json settings = Json::object();
  const auto first = builder.build(settings);
  // A view holds 128 coins here: 24 chosen by readiness and rank, then 104 chosen by how long ago
  // they were last included.
  ASSERT_EQ(first->coins().size(), 128u);
  std::set<std::string> first_rest;
  for (std::size_t i = 0; i < first->coins().size(); ++i) {
    if (i >= 24) {
      first_rest.insert(first->coins()[i].symbol);
    }
  }
  // The 20 ready tokens first, best rank first, then the best ranks of the rest.
  EXPECT_EQ(first->coins()[0].symbol, "Mint190");
  // Mint000 has the lowest rank of all and still comes before Mint199, because being ready counts
  // before the rank.
  EXPECT_EQ(first->coins()[19].symbol, "Mint000");
  EXPECT_EQ(first->coins()[20].symbol, "Mint199");  // then by rank among the rest
  clock.advance_ms(1000);
  const auto second = builder.build(settings);
  ASSERT_EQ(second->coins().size(), 128u);
  std::size_t repeated = 0;
  for (std::size_t i = 24; i < second->coins().size(); ++i) {
    repeated += first_rest.contains(second->coins()[i].symbol) ? 1 : 0;
  }
  // 176 tokens outside the first 24: the second scan takes the 72 never included, then the
  // 32 included longest ago.
  EXPECT_EQ(repeated, 32u);
}

// The rest of each view are the candidates included longest ago (never included first, ties by
// mint), whatever moved in the market's list between scans: tokens leaving, arriving, or
// moving to the end with a new registration.
TEST(ScanMarketView, RotationFollowsInclusionTimesWhileTheListChanges) {
  tavrin::ManualClock clock(NOW);
  ScanMarket market;
  add_ranked_tokens(market);
  tavrin::MarketViewBuilder builder(clock, market);
  const auto move_to_end = [&](std::size_t at) {
    tavrin::TokenRecord moved = market.candidates[at];
    market.candidates.erase(market.candidates.begin() + static_cast<std::ptrdiff_t>(at));
    market.candidates.push_back(std::move(moved));
  };
  // The changes pile up on one market and one builder, so each scan meets the stamps left by the
  // earlier ones. The list goes from 200 tokens to 199 and then to 201.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"first scan", [] {}},
      {"nothing moved", [] {}},
      {"a token left", [&] { market.candidates.erase(market.candidates.begin() + 3); }},
      {"tokens arrived",
       [&] {
         market.add("Mint900", Json{{"price", 1.0}, {"candidate_rank", {{"score", 1}}}});
         market.add("Mint901", Json{{"price", 1.0}, {"candidate_rank", {{"score", 2}}}});
       }},
      {"tokens moved to the end", [&] {
         move_to_end(5);
         move_to_end(40);
       }},
      {"the first half moved behind the second", [&] {
         for (int i = 0; i < 100; ++i) {
           move_to_end(0);
         }
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    clock.advance_ms(1000);
    // Copied before the build, because building stamps the tokens it includes; the expected choice
    // depends on the stamps as they were.
    const std::unordered_map<std::string, double> before = builder.adapted_at();
    const auto view = builder.build(Json::object());
    ASSERT_EQ(view->coins().size(), 128u);
    std::set<std::string> ready;
    // The first 24 are taken from the view itself: this test leaves their choice open and checks
    // the remaining 104.
    for (std::size_t i = 0; i < 24; ++i) {
      ready.insert(view->coins()[i].symbol);
    }
    std::vector<std::pair<double, std::string>> others;
    for (const tavrin::TokenRecord& token : market.candidates) {
      if (!ready.contains(token.mint.str())) {
        const auto found = before.find(token.mint.str());
        // A token that was never included counts as time 0, which sorts before a real stamp.
        // Sorting the pairs then settles equal times by mint.
        others.emplace_back(found == before.end() ? 0.0 : found->second, token.mint.str());
      }
    }
    std::sort(others.begin(), others.end());
    std::set<std::string> expected;
    for (std::size_t i = 0; i < 104; ++i) {
      expected.insert(others[i].second);
    }
    std::set<std::string> rest;
    for (std::size_t i = 24; i < view->coins().size(); ++i) {
      rest.insert(view->coins()[i].symbol);
    }
    EXPECT_EQ(rest, expected);
    for (const std::string& mint : rest) {
      EXPECT_EQ(builder.adapted_at().at(mint), clock.monotonic()) << mint;
    }
  }
}

// The view keeps what it read of each candidate's stored setup and rank from one scan to the
// next; a replaced setup or rank, and a quote that went stale, must count at the next scan.
TEST(ScanMarketView, ReplacedSetupsRanksAndStaleQuotesCountAtTheNextScan) {
  tavrin::ManualClock clock(NOW);
  ScanMarket market;
  add_ranked_tokens(market);
  tavrin::MarketViewBuilder builder(clock, market);
  const auto first_of = [&] { return builder.build(Json::object())->coins().front().symbol; };
  ASSERT_EQ(first_of(), "Mint190");

  // A setup that fired on a token with a fresh quote and the best rank of all.
  tavrin::TokenRecord& token = market.candidates[195];
  token.price_updated_at = NOW - 1000;
  token.quote_validation_status = "validated";
  token.candidate_rank = tavrin::share_json(Json{{"score", 500}});
  EXPECT_EQ(first_of(), "Mint190") << "its setup has not fired yet";
  token.primary_setup = tavrin::share_json(Json{{"strategy", "ema_cross"}, {"triggered", true}});
  EXPECT_EQ(first_of(), "Mint195");
  // Mint195 is still ready, but rank 1 puts it behind the ready tokens with 10 to 190. The rank
  // has to be read again although the setup did not change.
  token.candidate_rank = tavrin::share_json(Json{{"score", 1}});
  EXPECT_EQ(first_of(), "Mint190");
  // Past the quote's freshness no token is ready: the best rank comes first.
  clock.advance_ms(20000);
  // The quotes are now 21 seconds old. Mint199 never had one, yet its rank of 199 wins once
  // readiness no longer separates the tokens.
  EXPECT_EQ(first_of(), "Mint199");
}

TEST(ScanMarketView, EqualRanksKeepTheMarketOrderAndEqualStampsGoByMint) {
  tavrin::ManualClock clock(NOW);
  ScanMarket market;
  // Added in reverse mint order, all with one rank: the readiest 24 are the market's first 24,
  // and the rest, never included, go by mint.
  for (int i = 139; i >= 0; --i) {
    char mint[16];
    std::snprintf(mint, sizeof mint, "Mint%03d", i);
    market.add(mint, Json{{"price", 1.0}, {"candidate_rank", {{"score", 5}}}});
  }
  tavrin::MarketViewBuilder builder(clock, market);
  const auto view = builder.build(Json::object());
  ASSERT_EQ(view->coins().size(), 128u);
  // Counting down from Mint139, the 24 first listed end at Mint116. The 104 places left go to
  // Mint000 up to Mint103, so Mint104 to Mint115 are left out of this view.
  EXPECT_EQ(view->coins()[0].symbol, "Mint139");
  EXPECT_EQ(view->coins()[23].symbol, "Mint116");
  EXPECT_EQ(view->coins()[24].symbol, "Mint000");
  EXPECT_EQ(view->coins()[127].symbol, "Mint103");
}

TEST(ScanMarketView, TokenWithoutHistoryGetsSixFlatCandles) {
  tavrin::ManualClock clock(NOW);
  ScanMarket market;
  // Flow in SOL is 1.5 bought and 2.0 sold, which gives each flat candle the volume 3.5.
  market.add("MintA", Json{{"price", 2.0}, {"buy_sol_1m", 1.5}, {"sell_sol_1m", 2.0}, {"momentum_buys_1m", 7},
                           {"momentum_sells_1m", 3}, {"momentum_ratio", 0.75}, {"dex", "pumpswap"}});
  // Without a usable price there is nothing to draw a candle from, so this token gets no coin and
  // the view holds only one.
  market.add("MintNoPrice", Json{{"price", 0.0}});
  tavrin::MarketViewBuilder builder(clock, market);
  const auto view = builder.build(Json::object());
  ASSERT_EQ(view->coins().size(), 1u);
  const tavrin::Coin& coin = view->coins()[0];
  ASSERT_EQ(coin.candles.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    // The timestamps are the positions 0 to 5, not times, so they must not be compared with the
    // clock.
    EXPECT_EQ(coin.candles[i].timestamp, static_cast<int64_t>(i));
    EXPECT_EQ(coin.candles[i].close, 2.0);
    EXPECT_EQ(coin.candles[i].open, 2.0);
    EXPECT_EQ(coin.candles[i].volume, 3.5);
  }
  EXPECT_EQ(coin.price, 2.0);
  EXPECT_EQ(*coin.extras.find("pump_momentum_ratio"), 0.75);
  // The record has no price_updated_at, so the quote time is reported as null rather than 0.
  EXPECT_EQ(*coin.extras.find("market_evidence"),
            (Json{{"buys", 7}, {"sells", 3}, {"quote_timestamp", nullptr}, {"regime", "mixed"}}));
  EXPECT_EQ(coin.news.front(),
            "TOP-30 MIXED MARKET REGIME: 0 assets scanned; 0 positive / 0 negative; average strength 50.0/100; regime mixed.");
  EXPECT_EQ(coin.chatter.front(), "Market source: pumpswap. Recent flow: 7 buys / 3 sells in 1m; buy/sell SOL ratio 0.75");
  EXPECT_EQ(coin.chatter.back(), "Broad market strength: 50.0/100; top-30 regime mixed.");
}

TEST(ScanMarketView, SyntheticCandlesFollowThePricePath) {
  tavrin::PriceHistory history;
  for (int i = 0; i < 90; ++i) {
    history.push_back({NOW + i, i == 85 ? -1.0 : 1.0 + i});
  }
  const auto candles = tavrin::synthetic_candles(history, 5.0, 0.2);
  // The window of 80 is cut first and holds the points from i = 10 to 89; dropping the negative
  // price at 85 leaves 79. Older points do not fill the hole, and the first close is 1 + 10 = 11.
  ASSERT_EQ(candles.size(), 79u);  // the last 80 points less the unusable one
  EXPECT_EQ(candles.front().close, 11.0);
  // The first candle has no predecessor and opens at its own close. The next opens at 11 and
  // closes at 12, so its high is 12.
  EXPECT_EQ(candles.front().open, 11.0);
  EXPECT_EQ(candles[1].open, 11.0);
  EXPECT_EQ(candles[1].high, 12.0);
  EXPECT_EQ(candles.back().volume, 1.0);
  EXPECT_EQ(candles[candles.size() - 7].volume, 1000.0);
}

tavrin::Top30Coin regime_coin(tavrin::Top30Momentum momentum, double strength) {
  tavrin::Top30Coin coin;
  coin.momentum = momentum;
  coin.strength = strength;
  return coin;
}

TEST(ScanMarketView, RegimeFromTheTop30) {
  using tavrin::Top30Momentum;
  // Strength is the plain average over the coins, such as (60 + 50 + 55) / 3 = 55. The last case
  // has only a positive coin and is still mixed at 51, so the majority alone does not decide.
  const struct {
    std::vector<tavrin::Top30Coin> coins;
    const char* regime;
    double strength;
  } cases[] = {
      {{}, "mixed", 50.0},
      {{regime_coin(Top30Momentum::Positive, 60), regime_coin(Top30Momentum::Negative, 50),
        regime_coin(Top30Momentum::Positive, 55)},
       "risk-on", 55.0},
      // A mixed coin counts on neither side but its strength still averages in.
      {{regime_coin(Top30Momentum::Negative, 40), regime_coin(Top30Momentum::Mixed, 0)}, "risk-off", 20.0},
      {{regime_coin(Top30Momentum::Positive, 51)}, "mixed", 51.0},
  };
  for (const auto& c : cases) {
    const tavrin::MarketRegime regime = tavrin::market_regime(c.coins);
    EXPECT_EQ(regime.regime, c.regime);
    EXPECT_DOUBLE_EQ(regime.strength, c.strength);
  }
}

TEST(ScanTimeframes, StaleAndShortSeriesGiveNoSignals) {
  ScanMarket market;
  std::vector<tavrin::Candle> bars;
  for (int i = 0; i < 30; ++i) {
    // Rising closes with a late cross are irrelevant: the series is stale.
    bars.push_back({NOW - 150'000 - (29 - i) * 60'000, 1.0, 1.0, 1.0, 1.0 + i * (i > 27 ? 1.0 : -0.01), 1.0});
  }
  market.bars["MintA|1m"] = bars;
  // This bar ends exactly at NOW, so it is completed and fresh. One bar is too few, which gives
  // the other diagnostic.
  market.bars["MintA|5m"] = {tavrin::Candle{NOW - 300'000, 1.0, 1.0, 1.0, 1.0, 1.0}};
  auto frames = tavrin::timeframe_signals(market, "MintA", Json::object(), NOW);
  // The labels come in a fixed order, which lets the test index them: 1m is first and 5m fourth.
  // Switching off priority entries removes 1m, and 2m moves to the front.
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[0].first, "1m");
  EXPECT_EQ(frames[0].second.diagnostic, "stale_completed_bars");
  EXPECT_EQ(frames[0].second.ema_signal, "none");
  EXPECT_EQ(frames[0].second.strat_signal, "none");
  EXPECT_EQ(frames[0].second.completed_bars, 30);
  // One fresh five-minute bar.
  EXPECT_EQ(frames[3].first, "5m");
  EXPECT_EQ(frames[3].second.completed_bars, 1);
  EXPECT_EQ(frames[3].second.diagnostic, "insufficient_completed_bars");

  frames = tavrin::timeframe_signals(market, "MintA", Json{{"priority_entry_enabled", false}}, NOW);
  EXPECT_EQ(frames.front().first, "2m");
}

// Each timeframe's bars are the contiguous completed tail of the market's series, cut the way
// the chart signals cut it: a gap, a repeated start or a step back begins a new run.
TEST(ScanTimeframes, BarsAreTheContiguousTailOfTheSeries) {
  // Turns minute offsets, counted from one hour before NOW, into bars. Every close is new, so bars
  // with the same start can still be told apart.
  const auto minute = [](std::initializer_list<int64_t> starts_min) {
    std::vector<tavrin::Candle> bars;
    double close = 1.0;
    for (const int64_t start : starts_min) {
      close += 0.01;
      bars.push_back(tavrin::Candle{NOW - 3'600'000 + start * 60'000, close, close, close, close, 1.0});
    }
    return bars;
  };
  const struct {
    const char* name;
    std::vector<tavrin::Candle> series;
    // The length of the last unbroken run: starts 0, 1, 3, 4, 5 leave 3, 4, 5, while 0, 1, 1, 2
    // leave 1, 2 because the repeated start opens a new run.
    std::size_t kept;
  } cases[] = {
      {"empty", {}, 0},
      {"one bar", minute({0}), 1},
      {"unbroken", minute({0, 1, 2, 3}), 4},
      {"gap", minute({0, 1, 3, 4, 5}), 3},
      {"repeated start", minute({0, 1, 1, 2}), 2},
      {"step back", minute({0, 1, 2, 1, 2}), 2},
      {"gap at the end", minute({0, 1, 2, 4}), 1},
  };
  for (const auto& c : cases) {
    ScanMarket market;
    market.bars["MintA|1m"] = c.series;
    const auto frames = tavrin::timeframe_signals(market, "MintA", Json::object(), NOW);
    ASSERT_EQ(frames.front().first, "1m") << c.name;
    const tavrin::TimeframeResult& result = frames.front().second;
    EXPECT_EQ(result.candles, tavrin::contiguous_candles(c.series, 60)) << c.name;
    EXPECT_EQ(result.candles.size(), c.kept) << c.name;
    EXPECT_EQ(result.completed_bars, static_cast<int64_t>(c.kept)) << c.name;
  }
}

// A coin's timeframe signals are kept while the market hands back the same one-minute bars;
// whatever the builder hands out must be what the signals read fresh give at that moment:
// passes a second apart, the clock carrying a label's last bar past its staleness, new bars
// and the "1m" label switched off.
TEST(ScanTimeframes, CoinSignalsEqualFreshOnesThroughEveryChange) {
  tavrin::ManualClock clock(NOW);
  ScanMarket market;
  market.add("MintA", Json{{"price", 1.0}, {"price_updated_at", NOW}, {"quote_validation_status", "validated"}});
  const tavrin::TokenRecord token = market.candidates.front();
  // Feeds into the volume, so no two series are equal even when the prices are.
  int version = 0;
  // 30 minutes of rising closes ending with the last completed minute, and a fresh 5m bar.
  const auto new_bars = [&](double step) {
    std::vector<tavrin::Candle> minutes;
    // Rounds down to the minute and goes one back, since the minute holding the clock is not
    // complete. At NOW this gives 1'699'999'920'000, 80 seconds earlier.
    const int64_t last = clock.now_ms() / 60'000 * 60'000 - 60'000;
    for (int i = 0; i < 30; ++i) {
      // From i = 4 on, each fourth close falls below 1 instead of rising: with a step of 0.01, i =
      // 28 gives 0.72 and i = 29 gives 1.29.
      const double close = 1.0 + step * i * (i % 4 == 0 ? -1.0 : 1.0);
      minutes.push_back({last - (29 - i) * 60'000, close, close * 1.01, close * 0.99, close, 1.0 + ++version});
    }
    market.bars["MintA|1m"] = minutes;
    // The five-minute bar before the one that holds the last minute, so it is complete whatever
    // the clock reads.
    market.bars["MintA|5m"] = {tavrin::Candle{last / 300'000 * 300'000 - 300'000, 1.0, 1.1, 0.9, 1.05, 2.0}};
    // A new list object each time: the changed pointer is what tells the builder that its kept
    // signals are out of date.
    market.sources["MintA"] = std::make_shared<const std::vector<tavrin::Candle>>(minutes);
  };
  Json settings = Json::object();
  // The clock moves on from step to step. The 120 seconds leave the minute series unrefreshed and
  // stale, and the further 600 do the same to the five-minute bar.
  const struct {
    const char* name;
    int64_t advance_ms;
    std::function<void()> change;
  } steps[] = {
      {"first view", 0, [&] { new_bars(0.01); }},
      {"a second later, nothing changed", 1000, [] {}},
      {"the 1m series stale", 120'000, [] {}},
      {"the 5m series stale as well", 600'000, [] {}},
      {"new bars", 1000, [&] { new_bars(0.02); }},
      {"a second later again", 1000, [] {}},
      {"the 1m label off", 1000, [&] { settings["priority_entry_enabled"] = false; }},
  };
  tavrin::MarketViewBuilder builder(clock, market);
  for (const auto& step : steps) {
    // The clock moves before the change, because new_bars places its series by the clock.
    clock.advance_ms(step.advance_ms);
    step.change();
    const std::optional<tavrin::Coin> coin = builder.build_coin(token, settings, {}, clock.now_ms());
    ASSERT_TRUE(coin.has_value()) << step.name;
    ASSERT_TRUE(coin->timeframes) << step.name;
    // The fresh signals are read with the same time and settings, so a difference can only come
    // from what the builder kept.
    EXPECT_EQ(*coin->timeframes, tavrin::timeframe_signals(market, "MintA", settings, clock.now_ms())) << step.name;
  }
}

// ---- ranking -----------------------------------------------------------------------------------

TEST(ScanRanking, RankingNumberReadsOnlyFiniteNonNegativeNumbers) {
  // Numbers in text are read, but what has no usable value becomes 0: booleans, null, arrays,
  // negatives, nan, and 1e400, which is too large for a double.
  const struct {
    Json value;
    double expected;
  } cases[] = {{true, 0.0}, {false, 0.0}, {"3.5", 3.5}, {-1, 0.0}, {"nan", 0.0}, {"x", 0.0},
               {2, 2.0},    {nullptr, 0.0}, {Json::array({1}), 0.0}, {"1e400", 0.0}};
  for (const auto& c : cases) {
    EXPECT_EQ(tavrin::ranking_number(c.value), c.expected) << c.value.dump();
  }
}

TEST(ScanRanking, MomentumUsesTheLastThreeMinutes) {
  const tavrin::PriceHistory history = {{NOW - 400'000, 0.5}, {NOW - 170'000, 1.0}, {NOW - 1000, -3.0}, {NOW, 1.2}};
  // The point 400 seconds back is outside the three minutes and the negative price is unusable, so
  // the change runs from 1.0 to 1.2. Starting from 0.5 would give 1.4 instead of 0.2.
  EXPECT_NEAR(*tavrin::recent_momentum(history, NOW), 0.2, 1e-12);
  EXPECT_FALSE(tavrin::recent_momentum({{NOW, 1.0}}, NOW).has_value());
  const tavrin::TokenRecord token =
      tavrin::token_from_json(Json{{"mint", "M"}, {"momentum_buys_1m", 30}, {"momentum_sells_1m", 10}});
  // ratio from buys/sells (3), balance 0.5, 30 buys, no volume.
  EXPECT_NEAR(tavrin::momentum_score(history, token, NOW), 0.2 + 0.2 * 0.5 + 0.025 * 3 + 0.0005 * 30, 1e-12);
}

// ---- slots ---------------------------------------------------------------------------------------

Opportunity opportunity(const std::string& mint) {
  Opportunity o;
  o.symbol = mint;
  return o;
}

TEST(ScanSlots, PrioritySignalBeyondThePendingLimitOnlyBelowTheWorkers) {
  // A waiting priority signal may open one slot past the pending limit, but only while the
  // reserved mints number fewer than the workers. With 32 workers that extra slot exists at 16
  // reserved and is used up at 17.
  const struct {
    const char* name;
    int workers;
    int pending_limit;
    std::size_t reserved;
    int64_t available;
  } cases[] = {
      {"16 workers, 16 reserved: full", 16, 16, 16, 0},
      {"32 workers, 16 reserved: one more", 32, 16, 16, 1},
      {"32 workers, 17 reserved: limit+1 reached", 32, 16, 17, 0},
      {"free slots", 16, 16, 14, 2},
  };
  for (const auto& c : cases) {
    tavrin::ReviewCapacity capacity{c.workers, c.pending_limit, 32};
    // S is listed second and is also the only priority signal, so finding it in front shows that
    // it was moved.
    const auto plan = tavrin::plan_slots({opportunity("A"), opportunity("S")}, {opportunity("S")}, {}, c.reserved, capacity);
    EXPECT_EQ(plan.available, c.available) << c.name;
    if (c.available > 0) {
      EXPECT_EQ(plan.order.front().symbol, "S") << c.name;  // the signal goes first
    }
  }
}

TEST(ScanSlots, OldestReviewedSignalMovesToTheFront) {
  tavrin::ReviewCapacity capacity{16, 16, 32};
  // S2, last scanned at 20, has waited longer than S1 at 50. Only that one signal moves to the
  // front, and A and S1 keep their order.
  const tavrin::MintTimes last_scan = {{"S1", 50.0}, {"S2", 20.0}};
  const auto plan = tavrin::plan_slots({opportunity("A"), opportunity("S1"), opportunity("S2")},
                                       {opportunity("S1"), opportunity("S2")}, last_scan, 0, capacity);
  ASSERT_EQ(plan.order.size(), 3u);
  EXPECT_EQ(plan.order[0].symbol, "S2");
  EXPECT_EQ(plan.order[1].symbol, "A");
  EXPECT_EQ(plan.order[2].symbol, "S1");
}

// ---- scan ----------------------------------------------------------------------------------------

struct ScanFixture {
  ScanFixture() {
    settings.replace(Json{{"account", "paper"}, {"primary_strategy", "ema_cross"}});
  }
  std::unique_ptr<tavrin::Scanner> scanner(tavrin::ScanHooks hooks = {}) {
    // Replaces a review hook the caller may have set. It only records the review and does not
    // release the mint, so the mint stays reserved afterwards; a repeated scan in a test relies on
    // that.
    hooks.review = [this](std::shared_ptr<const tavrin::MarketView> view, Opportunity o, Json review_settings) {
      // Reviews run on the pool's threads. The lists are filled under one hold of the lock, so
      // once a mint shows in reviewed, its setup, view and generation are there too.
      std::lock_guard guard(lock);
      reviewed.push_back(o.symbol);
      const Json* setup = o.extras.find("selected_setup");
      setups.push_back(setup != nullptr ? *setup : Json(nullptr));
      views.push_back(std::move(view));
      generations.push_back(review_settings.value("_discovery_generation", -1));
      wake.notify_all();
    };
    return std::make_unique<tavrin::Scanner>(tavrin::ScannerParts{
        clock, market, entries, health, capacity, pool,
        [this](std::string_view type, std::string_view message, const std::optional<std::string>&,
               const std::optional<std::string>& bot, const Json&) {
          std::lock_guard guard(lock);
          events.push_back(std::string(type) + "|" + bot.value_or("") + "|" + std::string(message));
        },
        [this]() -> tavrin::SharedSettings& { return settings; }, std::move(hooks)});
  }
  std::vector<std::string> wait_reviewed(std::size_t count) {
    std::unique_lock guard(lock);
    // Gives up after ten seconds and returns what has arrived, so a lost review shows as a failed
    // comparison instead of a test that hangs.
    wake.wait_for(guard, std::chrono::seconds(10), [&] { return reviewed.size() >= count; });
    return reviewed;
  }

  tavrin::ManualClock clock{NOW};
  ScanMarket market;
  tavrin::EntryBook entries;
  tavrin::ScanHealth health;
  tavrin::ReviewCapacity capacity{4, 4, 32};
  tavrin::SharedSettings settings;
  std::mutex lock;
  std::condition_variable wake;
  std::vector<std::string> reviewed;
  std::vector<Json> setups;  // each review's "selected_setup", null when it had none
  std::vector<std::shared_ptr<const tavrin::MarketView>> views;
  std::vector<int64_t> generations;
  std::vector<std::string> events;
  // Last: destroyed first, so a review still running at the end of a test finishes before
  // the records it writes to are gone.
  tavrin::WorkerPool pool{"city-agent-pipeline", 2};
};

TEST(ScanOnce, ReservesAndDispatchesFiredStrategyTokens) {
  ScanFixture f;
  f.market.base.generation = 3;
  f.market.add("MintA", fresh_triggered("ema_cross"));
  f.market.add("MintB", fresh_triggered("ema_cross"));
  f.market.add("MintOther", fresh_triggered("vwap_reclaim"));
  auto scanner = f.scanner();
  // The selected strategy adds only the tokens it fired on.
  const auto view = scanner->views().build(f.settings.snapshot());
  const auto selected = scanner->selected_opportunities(*view, {}, f.settings.snapshot());
  // MintOther is ready too, but its setup belongs to vwap_reclaim and the selected strategy is
  // ema_cross.
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].symbol, "MintA");
  EXPECT_EQ(selected[0].reason, "EMA cross");
  EXPECT_EQ(selected[0].score, 70);
  EXPECT_EQ(selected[1].symbol, "MintB");
  f.market.candidates.pop_back();  // the scan itself sees A and B only
  scanner->scan_once();
  auto reviewed = f.wait_reviewed(2);
  // Two workers take the reviews, so the order in which they are recorded can vary.
  std::sort(reviewed.begin(), reviewed.end());
  EXPECT_EQ(reviewed, (std::vector<std::string>{"MintA", "MintB"}));
  EXPECT_EQ(f.generations, (std::vector<int64_t>{3, 3}));
  const Json health = f.health.copy();
  EXPECT_EQ(health["phase"], "idle");
  EXPECT_EQ(health["submitted"], 2);
  EXPECT_EQ(health["candidates"], 2);
  EXPECT_EQ(scanner->scout_eligible_count(), 2);
  f.entries.with([&](tavrin::EntryState& state) {
    EXPECT_EQ(state.pending_entries, (std::set<std::string, std::less<>>{"MintA", "MintB"}));
    // Reserving a mint also notes the signal bar that was sent, which a later scan compares with
    // the current one.
    EXPECT_EQ(state.priority_reviewed_bar.at("MintA"), NOW - 60000);
  });
  // Reserved mints are not dispatched again.
  scanner->scan_once();
  EXPECT_EQ(f.health.copy()["submitted"], 0);
}

TEST(ScanOnce, ReviewedCoinsCarryTheirTimeframesAndTheViewMatchesAFullBuild) {
  ScanFixture f;
  f.market.add("MintA", fresh_triggered("ema_cross"));
  f.market.add("MintB", Json{{"price", 1.0}});
  // B's review is still running: it is in the view but not handed on.
  f.entries.with([](tavrin::EntryState& state) { state.pending_entries.insert("MintB"); });
  for (const char* mint : {"MintA", "MintB"}) {
    const double step = std::string(mint) == "MintA" ? 0.01 : 0.0;
    std::vector<tavrin::Candle> bars;
    for (int i = 0; i < 30; ++i) {
      // The 30 bars end with the minute that closes at NOW, so the series is fresh; MintA's closes
      // rise and MintB's stay at 1.
      bars.push_back({NOW - (30 - i) * 60'000, 1.0, 1.0 + step * i, 1.0, 1.0 + step * i, 5.0});
    }
    f.market.bars[std::string(mint) + "|1m"] = bars;
    tavrin::PriceHistory history;
    for (int i = 0; i < 200; ++i) {
      history.push_back({NOW - (200 - i) * 1000, 1.0 + 0.001 * (i % 7)});
    }
    f.market.histories[mint] = history;
  }
  auto scanner = f.scanner();
  // Built before the scan on the same builder. With two tokens both fit into a view, so the
  // rotation cannot change which coins the scan sees.
  const auto full = scanner->views().build(f.settings.snapshot());
  scanner->scan_once();
  ASSERT_EQ(f.health.copy()["submitted"], 1);
  ASSERT_EQ(f.wait_reviewed(1), (std::vector<std::string>{"MintA"}));
  std::lock_guard guard(f.lock);
  const tavrin::MarketView& seen = *f.views.front();
  ASSERT_EQ(seen.coins().size(), 2u);
  // The reviewed coin is the full build's coin, timeframe candles included.
  ASSERT_NE(seen.find("MintA"), nullptr);
  EXPECT_EQ(*seen.find("MintA"), *full->find("MintA"));
  ASSERT_NE(seen.find("MintA")->timeframes, nullptr);
  const tavrin::TimeframeResult* minute = tavrin::find_timeframe(*seen.find("MintA")->timeframes, "1m");
  ASSERT_NE(minute, nullptr);
  EXPECT_EQ(minute->candles.size(), 30u);
  ASSERT_NE(seen.find("MintB"), nullptr);
  EXPECT_EQ(*seen.find("MintB"), *full->find("MintB"));
  // The synthetic candles read the newest 80 points.
  EXPECT_EQ(seen.find("MintB")->candles.size(), 80u);
}

// The scan copies only the fields of a record that its ranking, waiting order and alerts read.
// The real ranking, the momentum score and the fired-strategy test give the same results on
// those copies as on the whole records.
TEST(ScanOnce, RankingAndAlertsSeeWhatTheyReadOfTheRecords) {
  ScanFixture f;
  f.settings.set("volatility_trade", true);
  struct Row {
    const char* mint;
    Json fields;
  };
  // Three kinds of record: one fired with a fresh quote, one fresh but only a review candidate,
  // and one whose quote is a minute old.
  const std::vector<Row> rows = {
      {"MintFired", fresh_triggered("ema_cross", 40.0)},
      {"MintRanked", Json{{"price", 1.2},
                          {"symbol", "RNK"},
                          {"price_updated_at", NOW - 2000},
                          {"quote_validation_status", "validated"},
                          {"market_cap", 90000.0},
                          {"liquidity", 20000.0},
                          {"volume", {{"m1", 900.0}, {"m5", 5000.0}}},
                          {"momentum_buys_1m", 9},
                          {"momentum_sells_1m", 3},
                          {"momentum_ratio", 1.8},
                          {"quality_score", 77},
                          {"candidate_rank", {{"score", 55.0}}},
                          {"primary_setup", {{"strategy", "ema_cross"}, {"review_candidate", true}}}}},
      {"MintStale", Json{{"price", 0.8},
                         {"price_updated_at", NOW - 60000},
                         {"quote_validation_status", "validated"},
                         {"liquidity", 1000.0},
                         {"volume_1m", 300.0},
                         {"candidate_rank", {{"score", 90.0}}}}},
  };
  for (const Row& row : rows) {
    f.market.add(row.mint, row.fields);
  }
  f.market.candidates[0].set_extra("quality_score", 12);
  f.market.candidates[0].symbol = "FIRED";
  f.market.candidates[0].market_cap = 120000.0;
  std::map<std::string, tavrin::TokenRecord> whole;
  for (const tavrin::TokenRecord& token : f.market.candidates) {
    whole.emplace(token.mint.str(), token);
  }
  tavrin::PriceHistory history;
  for (int i = 0; i < 100; ++i) {
    history.push_back({NOW - (100 - i) * 2000, 1.0 + 0.002 * i});
  }
  f.market.histories["MintRanked"] = history;

  tavrin::TokenMap ranked;
  std::vector<tavrin::TokenRecord> alerted;
  tavrin::ScanHooks hooks;
  hooks.rank_queue = [&](std::vector<Opportunity> waiting, const tavrin::TokenMap& tokens, const tavrin::MintTimes& last_scan,
                         double now_s, int64_t slots, const tavrin::MintTimes& rotation, bool prefer_new) {
    ranked = tokens;
    std::unordered_map<std::string, tavrin::TokenRecord> full;
    for (const auto& [mint, token] : tokens) {
      full.emplace(mint, whole.at(mint));
    }
    const auto on_copies = tavrin::rank_queue(waiting, tokens, last_scan, now_s, slots, rotation, prefer_new);
    const auto on_records = tavrin::rank_queue(waiting, full, last_scan, now_s, slots, rotation, prefer_new);
    std::vector<std::string> copies_order;
    std::vector<std::string> records_order;
    for (const Opportunity& o : on_copies) {
      copies_order.push_back(o.symbol);
    }
    for (const Opportunity& o : on_records) {
      records_order.push_back(o.symbol);
    }
    EXPECT_EQ(copies_order, records_order);
    // The order from the copies goes back to the scan, which carries on as it would without the
    // hook.
    return on_copies;
  };
  hooks.triggered_setup = [&](const tavrin::TokenRecord& token, const Json& settings, int64_t now_ms) {
    alerted.push_back(token);
    return tavrin::fired_setup(token, settings, now_ms);
  };
  auto scanner = f.scanner(std::move(hooks));
  const auto view = scanner->views().build(f.settings.snapshot());
  ASSERT_GE(scanner->selected_opportunities(*view, {}, f.settings.snapshot()).size(), 1u);
  scanner->scan_once();
  f.wait_reviewed(1);

  ASSERT_FALSE(ranked.empty());
  const Json settings = f.settings.snapshot();
  for (const auto& [mint, copy] : ranked) {
    const tavrin::TokenRecord& token = whole.at(mint);
    const Json copied = tavrin::to_json(copy);
    const Json full = tavrin::to_json(token);
    for (const char* key : {"mint", "symbol", "price", "market_cap", "liquidity", "volume", "volume_1m", "quality_score",
                            "quote_validation_status", "price_updated_at", "momentum_buys_1m", "momentum_sells_1m",
                            "momentum_ratio", "primary_setup", "candidate_rank"}) {
      // A key absent from a record reads as null, so a field missing on both sides matches, while
      // one lost only in the copy shows up with its name.
      EXPECT_EQ(copied.value(key, Json()), full.value(key, Json())) << mint << " " << key;
    }
    EXPECT_EQ(tavrin::momentum_score(history, copy, NOW), tavrin::momentum_score(history, token, NOW)) << mint;
    EXPECT_EQ(tavrin::fired_setup(copy, settings, NOW), tavrin::fired_setup(token, settings, NOW)) << mint;
  }
  ASSERT_FALSE(alerted.empty());
  // For alerts only the fired setup, the symbol and the market cap have to match the whole record.
  for (const tavrin::TokenRecord& copy : alerted) {
    EXPECT_EQ(tavrin::fired_setup(copy, settings, NOW), tavrin::fired_setup(whole.at(copy.mint.str()), settings, NOW));
    EXPECT_EQ(copy.symbol, whole.at(copy.mint.str()).symbol);
    EXPECT_EQ(copy.market_cap, whole.at(copy.mint.str()).market_cap);
  }
}

TEST(ScanOnce, RecentReviewWaitsUnlessTheSignalBarIsNewer) {
  ScanFixture f;
  f.market.add("MintA", fresh_triggered("ema_cross"));
  f.entries.with([&](tavrin::EntryState& state) {
    // Half a second ago, in seconds; the signal bars beside it are in milliseconds.
    state.last_scan["MintA"] = NOW / 1000.0 - 0.5;
    state.priority_reviewed_bar["MintA"] = NOW - 60000;  // the current bar was already sent
  });
  auto scanner = f.scanner();
  scanner->scan_once();
  EXPECT_EQ(f.health.copy()["submitted"], 0);
  // The noted bar is now a minute older than the record's, so the signal is new and passes
  // although the last review is still recent.
  f.entries.with([&](tavrin::EntryState& state) { state.priority_reviewed_bar["MintA"] = NOW - 120000; });
  scanner->scan_once();
  EXPECT_EQ(f.health.copy()["submitted"], 1);
  EXPECT_EQ(f.wait_reviewed(1), std::vector<std::string>{"MintA"});
}

TEST(ScanOnce, HeldAndRotationBlockedTokensAreFiltered) {
  ScanFixture f;
  f.market.add("MintHeld", fresh_triggered("ema_cross"));
  f.market.add("MintRotated", fresh_triggered("ema_cross"));
  f.market.add("MintFree", fresh_triggered("ema_cross"));
  tavrin::ScanHooks hooks;
  hooks.paper_held_mints = [] { return std::set<std::string, std::less<>>{"MintHeld"}; };
  hooks.rotation_block = [](const Json&, const std::string& mint, const Json&, double) -> std::optional<std::string> {
    // A returned reason blocks the mint and nullopt lets it through. With the held mint removed as
    // well, one of three equal candidates is left.
    if (mint == "MintRotated") {
      return "Token rotation: this strategy signal was already traded";
    }
    return std::nullopt;
  };
  auto scanner = f.scanner(std::move(hooks));
  scanner->scan_once();
  EXPECT_EQ(f.wait_reviewed(1), std::vector<std::string>{"MintFree"});
  EXPECT_EQ(f.health.copy()["submitted"], 1);
}

TEST(ScanOnce, ReviewAndRotationRuleSeeTheRecordsSetupAsTheSelectedOne) {
  // The stored setup differs from what the scout's own pass would attach (it has no setup),
  // so a review or a rotation check that misses the record's setup shows.
  const Json stored = fresh_triggered("ema_cross")["primary_setup"];
  struct Case {
    const char* name;
    Json settings;
    bool attached;  // whether the record's setup is the selected one
  };
  // The second case leaves priority_entry_enabled out and the setup is still attached, so a
  // missing key counts as on.
  const Case cases[] = {
      {"selected strategy", Json{{"primary_strategy", "ema_cross"}}, true},
      {"priority entries alone", Json{{"primary_strategy", ""}}, true},
      {"neither", Json{{"primary_strategy", ""}, {"priority_entry_enabled", false}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanFixture f;
    Json settings = c.settings;
    settings["account"] = "paper";
    f.settings.replace(settings);
    f.market.add("MintA", fresh_triggered("ema_cross"));
    std::vector<Json> checked;
    tavrin::ScanHooks hooks;
    hooks.rotation_block = [&checked](const Json&, const std::string&, const Json& setup,
                                      double) -> std::optional<std::string> {
      checked.push_back(setup);
      return std::nullopt;
    };
    auto scanner = f.scanner(std::move(hooks));
    scanner->scan_once();
    ASSERT_EQ(f.wait_reviewed(1), std::vector<std::string>{"MintA"});
    std::lock_guard guard(f.lock);
    ASSERT_EQ(f.setups.size(), 1u);
    EXPECT_EQ(f.setups[0], c.attached ? stored : Json(nullptr));
    // Nothing selected looks different in the two places: the review gets no setup, recorded as
    // null, while the rotation rule gets an empty object.
    EXPECT_EQ(checked, std::vector<Json>{c.attached ? stored : Json::object()});
  }
}

TEST(ScanOnce, AnalysisPauseLeavesHealthUntouched) {
  ScanFixture f;
  f.market.add("MintA", fresh_triggered("ema_cross"));
  f.settings.set("engine_analysis_paused", true);
  auto scanner = f.scanner();
  scanner->scan_once();
  EXPECT_EQ(f.health.copy()["phase"], "idle");
  // The paused scan returns before it notes a start, so a 0 here separates it from a scan that ran
  // and found nothing.
  EXPECT_EQ(f.health.copy()["last_started"], 0);
  EXPECT_TRUE(f.events.empty());
}

TEST(ScanOnce, StrategyAlertOncePerSignalBar) {
  ScanFixture f;
  f.market.add("MintA", fresh_triggered("ema_cross"));
  Json setup = {{"strategy", "ema_cross"}, {"name", "EMA cross"}, {"signal_bar", NOW - 60000}, {"near_ema_confirmed", true}};
  tavrin::ScanHooks hooks;
  // The hook captures setup by reference, so changing the signal bar below changes what the next
  // call sees.
  hooks.triggered_setup = [&](const tavrin::TokenRecord&, const Json&, int64_t) -> std::optional<Json> { return setup; };
  auto scanner = f.scanner(std::move(hooks));
  const Json settings = f.settings.snapshot();
  scanner->emit_strategy_alerts(settings);
  scanner->emit_strategy_alerts(settings);
  setup["signal_bar"] = NOW;
  scanner->emit_strategy_alerts(settings);
  // Three calls, two alerts: the repeat on the same bar is silent and the newer bar speaks again.
  ASSERT_EQ(f.events.size(), 2u);
  EXPECT_EQ(f.events[0], "strategy_signal|STRATEGY|MintA triggered 9/21 possible crossover + EMA cross — agent/risk review required");
}

TEST(ScanOnce, AlertsFollowStoredSetupsThatFireOrStopBetweenScans) {
  ScanFixture f;
  const Json waiting = {{"strategy", "ema_cross"}, {"triggered", false}};
  f.market.add("MintA", Json{{"primary_setup", waiting}});
  f.market.add("MintB", Json{{"primary_setup", waiting}});
  tavrin::ScanHooks hooks;
  // Alerts for the records whose stored setup fired, one signal bar per scan.
  int64_t bar = NOW;
  hooks.triggered_setup = [&](const tavrin::TokenRecord& token, const Json&, int64_t) -> std::optional<Json> {
    // Judges by the record's stored setup, so an alert for a wrong record would show that the scan
    // used an outdated one.
    if (!token.primary_setup || !token.primary_setup->value("triggered", false)) {
      return std::nullopt;
    }
    // The test moves bar before a scan, as a repeated bar would be silenced by the once-per-bar
    // rule and hide what is tested.
    return Json{{"strategy", "ema_cross"}, {"name", "EMA cross"}, {"signal_bar", bar}};
  };
  auto scanner = f.scanner(std::move(hooks));
  const auto alerted = [&] {
    std::vector<std::string> out;
    std::lock_guard guard(f.lock);
    // Taking the events also empties the list, so each call returns only what came since the last.
    for (const std::string& event : std::exchange(f.events, {})) {
      if (event.starts_with("strategy_signal|")) {
        // strategy_signal is 15 characters long, so a search from 16 skips the first separator and
        // finds the one after STRATEGY. The five characters behind it are the mint.
        out.push_back(event.substr(event.find('|', 16) + 1, 5));
      }
    }
    return out;
  };
  const auto store = [&](std::size_t at, bool fired) {
    Json setup = waiting;
    setup["triggered"] = fired;
    f.market.candidates[at].primary_setup = tavrin::share_json(setup);
  };
  scanner->scan_once();
  EXPECT_TRUE(alerted().empty());
  // What the scan remembers of a setup does not keep it once the record replaced it.
  const std::weak_ptr<const Json> replaced = f.market.candidates[0].primary_setup;
  store(0, true);
  // Only the record held the old setup strongly. Were the scanner to keep a shared pointer, this
  // would fail and replaced setups would stay in memory.
  EXPECT_TRUE(replaced.expired());
  bar += 60000;
  scanner->scan_once();
  EXPECT_EQ(alerted(), (std::vector<std::string>{"MintA"}));
  store(0, false);
  // One stops and the other starts between the same two scans, so the number of fired setups stays
  // at one and a count alone would not show the change.
  store(1, true);
  bar += 60000;
  scanner->scan_once();
  EXPECT_EQ(alerted(), (std::vector<std::string>{"MintB"}));
  // Unchanged setups: B still fires, A still does not.
  bar += 60000;
  scanner->scan_once();
  EXPECT_EQ(alerted(), (std::vector<std::string>{"MintB"}));
}

// The scan's Scout notice counts the visible records the Scout has checked: neither a hidden
// record nor one not checked yet, through records that change between scans.
TEST(ScanOnce, ScoutNoticeCountsTheVisibleCheckedRecords) {
  ScanFixture f;
  // The four records cover the combinations of checked and hidden; only MintA is both checked and
  // visible at the start.
  f.market.add("MintA", Json{{"price", 1.0}, {"scout_checked_at", NOW - 5000}});
  f.market.add("MintB", Json{{"price", 1.0}, {"scout_checked_at", NOW - 5000}, {"_discovery_hidden", true}});
  f.market.add("MintC", Json{{"price", 1.0}});
  f.market.add("MintD", Json{{"price", 1.0}, {"_discovery_hidden", true}});
  auto scanner = f.scanner();
  struct Step {
    const char* name;
    std::function<void(std::vector<tavrin::TokenRecord>&)> change;
    int checked;
  };
  // The changes add up: MintA alone, then MintA and MintC, MintC alone, MintB and MintC, and the
  // same two again because MintD stays hidden.
  const std::vector<Step> steps = {
      {"as added", [](auto&) {}, 1},
      {"an unchecked record is checked", [](auto& records) { records[2].scout_checked_at = NOW; }, 2},
      {"a checked record is hidden", [](auto& records) { records[0]._discovery_hidden = true; }, 1},
      {"a hidden checked record shows again", [](auto& records) { records[1]._discovery_hidden = false; }, 2},
      {"a hidden unchecked record is checked", [](auto& records) { records[3].scout_checked_at = NOW; }, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(f.market.candidates);
    f.clock.advance_ms(1000);
    f.events.clear();
    scanner->scan_once();
    std::vector<std::string> notices;
    for (const std::string& event : f.events) {
      if (event.starts_with("scout|SCOUT|")) {
        notices.push_back(event.substr(0, event.find(';')));
      }
    }
    EXPECT_EQ(notices, std::vector<std::string>{"scout|SCOUT|Scout checked " + std::to_string(step.checked) +
                                                " found token(s)"});
  }
}

TEST(ScanOnce, CoverageReportCountsReasonsOncePerMinute) {
  ScanFixture f;
  f.market.add("MintA", Json{{"quality_reason", "Liquidity below floor"}});
  f.market.add("MintB", Json{{"quality_reason", "Liquidity below floor"}});
  f.market.add("MintC", Json{{"primary_setup", {{"strategy", "ema_cross"}, {"reason", "No cross yet"}, {"data_ready", true}}}});
  f.market.add("MintD", fresh_triggered("ema_cross"));
  auto scanner = f.scanner();
  const Json settings = f.settings.snapshot();
  scanner->report_strategy_blockers(settings);
  scanner->report_strategy_blockers(settings);
  // The second call falls in the same minute and stays silent.
  ASSERT_EQ(f.events.size(), 1u);
  // MintD gives the fresh quote and the triggered setup, MintC the ready history. The reason of
  // MintC is counted twice, in the overall list and under the selected strategy, because its setup
  // carries that strategy.
  EXPECT_EQ(f.events[0],
            "pipeline|DIAGNOSTICS|Strategy coverage: 4 tokens, 1 fresh quotes, 1 history-ready, 1 triggered. "
            "2 × Liquidity below floor; 1 × No cross yet; Selected strategy: 1 × No cross yet");
  EXPECT_EQ(f.health.copy()["strategy_diagnostics"]["top_blockers"],
            (Json{{"Liquidity below floor", 2}, {"No cross yet", 1}}));
  f.clock.advance_ms(60'000);
  scanner->report_strategy_blockers(settings);
  EXPECT_EQ(f.events.size(), 2u);
}

}  // namespace
}  // namespace scan_dispatch_test
