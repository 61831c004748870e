/*
 * Builds deterministic one-minute candles and pins down how the Trend Wave functions turn them
 * into indicators, a setup, a trade plan and post-fill limits. Data flows one way: bars and a
 * quoted price go through evaluate, its JSON setup goes into plan_levels or plan, and a plan goes
 * into fill_limits. The tests share no mutable state, because the helpers return fresh vectors and
 * tokens and time is passed in as a number or a ManualClock. Most expected prices hang on the
 * default 64-bar series, so changing its formula invalidates the reference numbers.
 */
#include "trading_core/trend_wave.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tavrin {
namespace trend_wave_test {
namespace {

using trend_wave::evaluate;
using trend_wave::fill_limits;
using trend_wave::indicators;
using trend_wave::num;

// Milliseconds since the epoch. The value is 20000 ms past a whole minute, so these bars do not
// start on minute boundaries and contiguity has to be judged from the spacing between starts.
constexpr int64_t T0 = 1'700'000'000'000;
constexpr int64_t MINUTE = 60000;

// A steady uptrend with a sine ripple: bars 8..71 of the series end on a green bar that
// crosses WaveTrend above its signal, so a long setup holds on the last close.
std::vector<Candle> wave_bars(int first = 8, int end = 72) {
  std::vector<Candle> bars;
  double previous = 100.0;
  // Runs from zero even when early bars are dropped, so the first kept bar opens at the close of
  // the bar before it. With first = 8 that open is the close for i = 7, about 101.02, rather than
  // the initial 100.
  for (int i = 0; i < end; ++i) {
    const double close = 100.0 * (1.0 + 0.002 * i) + 0.6 * std::sin(i * 0.8);
    const double open = previous;
    previous = close;
    if (i < first) {
      continue;
    }
    // Timestamps count from the first kept bar, so the series starts at T0 whatever first is. A
    // longer series therefore ends later: wave_bars(7, 72) has 65 bars and finishes one minute
    // after the default one.
    const int64_t start = T0 + static_cast<int64_t>(i - first) * MINUTE;
    // The wicks reach 0.1 beyond the body on both sides, which keeps open and close inside the
    // low-high range that evaluate demands of a usable bar.
    bars.push_back({start, open, std::max(open, close) + 0.1, std::min(open, close) - 0.1, close, 10.0});
  }
  return bars;
}

// The same bars reflected around 150: every rising move becomes a falling one.
std::vector<Candle> mirrored(const std::vector<Candle>& bars) {
  std::vector<Candle> out;
  for (const Candle& b : bars) {
    // Reflection swaps the extremes: the new high comes from the old low and the new low from the
    // old high. Without the swap, high would fall below low and the bars would be unusable.
    out.push_back({b.timestamp, 300.0 - b.open, 300.0 - b.low, 300.0 - b.high, 300.0 - b.close, b.volume});
  }
  return out;
}

// Returns a moment shortly after the last bar has completed. A timestamp marks a bar's start, so
// its end is one MINUTE later. Slack must stay under 60000 ms for the candles to count as fresh,
// as the readiness cases show.
int64_t now_after(const std::vector<Candle>& bars, int64_t slack = 1000) {
  return bars.back().timestamp + MINUTE + slack;
}

// Makes a token whose price passes the quote checks by default: a caller only has to choose a time
// at most 15000 ms before now and not after it. Passing another status tests the refusal of
// unvalidated quotes.
TokenRecord quoted(double price, int64_t at, const std::string& status = "validated") {
  TokenRecord token;
  token.mint = "So1Test";
  token.price = price;
  token.price_updated_at = at;
  token.quote_validation_status = status;
  return token;
}

// Reference values below come from an independent script that follows the indicator rules
// on the same series.
TEST(TrendWaveIndicators, MatchReferenceOnWaveSeries) {
  const trend_wave::Indicators ind = indicators(wave_bars());
  // Both series hold one value per bar. These are ASSERTs because the back() and index reads below
  // would be undefined on a shorter vector.
  ASSERT_EQ(ind.wt.size(), 64u);
  ASSERT_EQ(ind.wt_signal.size(), 64u);
  EXPECT_NEAR(ind.ema8, 113.39089149572115, 1e-9);
  EXPECT_NEAR(ind.ema20, 112.24873657412762, 1e-9);
  EXPECT_NEAR(ind.rsi, 82.2027573000039, 1e-9);
  EXPECT_NEAR(ind.adx, 64.24293158748578, 1e-9);
  EXPECT_NEAR(ind.atr, 0.5042548715928176, 1e-12);
  EXPECT_NEAR(ind.wt.back(), 63.94736782413421, 1e-9);
  EXPECT_NEAR(ind.wt_signal.back(), 63.69462604913447, 1e-9);
  // The channel index starts at 0 (no deviation yet); the first move is 11 / 0.03 = 366.67,
  // which EMA 21 turns into 33.33; the signal averages what exists at the start.
  EXPECT_DOUBLE_EQ(ind.wt[0], 0.0);
  EXPECT_NEAR(ind.wt[1], 100.0 / 3.0, 1e-9);
  EXPECT_NEAR(ind.wt_signal[1], 50.0 / 3.0, 1e-9);
  EXPECT_NEAR(ind.wt[3], 60.93715268577743, 1e-9);
}

// Bars rising by 1 each minute: +DM every pair, -DM never, so DX is 100 from its first value.
std::vector<Candle> rising_steps(int count) {
  std::vector<Candle> bars;
  for (int i = 0; i < count; ++i) {
    // Each high is 1.3 above the previous close, for example 11.5 - 10.2, which exceeds the bar's
    // own range of 1.0. The true range is therefore 1.3 for every pair of neighbouring bars.
    bars.push_back({T0 + i * MINUTE, 10.0 + i, 10.5 + i, 9.5 + i, 10.2 + i, 1.0});
  }
  return bars;
}

// Checks both sides of the ADX warm-up. With 28 bars there are 27 pairs, the first DX needs 14 of
// them, and so 27 - 14 + 1 = 14 values exist, just enough for the seed. One bar has no pair at all
// and must give zeros rather than fail.
TEST(TrendWaveIndicators, AdxNeedsFourteenDirectionalValues) {
  struct Case {
    int bars;
    double adx;
    double atr;
  };
  // 27 bars give 26 pairs and 13 DX values: not enough for the ADX seed. The ATR divides by
  // 14 even when fewer true ranges exist (each range here is 1.3).
  const Case cases[] = {{28, 100.0, 1.3}, {27, 0.0, 1.3}, {5, 0.0, 4 * 1.3 / 14}, {1, 0.0, 0.0}};
  for (const Case& c : cases) {
    const trend_wave::Indicators ind = indicators(rising_steps(c.bars));
    EXPECT_NEAR(ind.adx, c.adx, 1e-9) << c.bars;
    EXPECT_NEAR(ind.atr, c.atr, 1e-9) << c.bars;
  }
}

// Follows one confirmed long setup through every top-level field and reading. The last close is
// about 114.3492 and the quote equals it, so the price sits exactly on the lower edge of the entry
// window, which is inclusive.
TEST(TrendWaveEvaluate, LongSetupTriggersWithSwingStop) {
  const auto bars = wave_bars();
  const double price = bars.back().close;
  const Json setup = evaluate(quoted(price, now_after(bars) - 2000), bars, Json::object(), now_after(bars));

  EXPECT_EQ(setup["strategy"], "trend_wave");
  EXPECT_EQ(setup["name"], "Trend Wave");
  EXPECT_EQ(setup["triggered"], true);
  EXPECT_EQ(setup["short_signal"], false);
  EXPECT_EQ(setup["direction"], "long");
  EXPECT_DOUBLE_EQ(setup["score"].get<double>(), 0.78);
  EXPECT_EQ(setup["data_ready"], true);
  EXPECT_EQ(setup["required_bars"], 64);
  EXPECT_EQ(setup["available_bars"], 64);
  EXPECT_EQ(setup["reason"], "Trend Wave LONG confirmed; risk review required");
  // The signal bar is identified by its start time, not by the time it closed.
  EXPECT_EQ(setup["signal_bar"], bars.back().timestamp);
  EXPECT_EQ(setup["execution_supported"], true);
  EXPECT_EQ(setup["near_ema_confirmed"], false);

  // Keys are gathered in iteration order and compared as a sequence, so adding, dropping or
  // reordering a field fails here even if the values are right.
  std::vector<std::string> keys;
  for (const auto& item : setup.items()) {
    keys.push_back(item.key());
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("strategy", "name", "triggered", "short_signal", "direction",
                                           "score", "data_ready", "required_bars", "available_bars", "reason",
                                           "readings", "near_ema_cross_enabled", "near_ema_confirmed",
                                           "signal_bar", "execution_supported"));

  const Json& r = setup["readings"];
  std::vector<std::string> reading_keys;
  for (const auto& item : r.items()) {
    reading_keys.push_back(item.key());
  }
  EXPECT_THAT(reading_keys, ::testing::ElementsAre(
                                "ema8", "ema20", "rsi", "adx", "atr", "wavetrend", "wavetrend_signal",
                                "bullish_cross", "bearish_cross", "long_checks", "short_checks",
                                "entry_checks", "blocked_by", "swing_low", "swing_high", "stop", "target",
                                "short_stop", "short_target", "risk_reward", "entry_min", "entry_max"));
  EXPECT_EQ(r["bullish_cross"], true);
  EXPECT_EQ(r["bearish_cross"], false);
  EXPECT_EQ(r["long_checks"], (Json{{"trend", true},
                                    {"wave", true},
                                    {"momentum", true},
                                    {"price_trigger", true},
                                    {"entry_window", true}}));
  EXPECT_EQ(r["short_checks"], (Json{{"trend", false},
                                     {"wave", true},
                                     {"momentum", true},
                                     {"price_trigger", false},
                                     {"entry_window", true}}));
  EXPECT_EQ(r["entry_checks"], r["long_checks"]);
  EXPECT_EQ(r["blocked_by"], Json::array());
  // The swing levels take in the signal bar itself: 114.4492 is the last close plus its 0.1 wick.
  // The stop lies a tenth of the ATR beyond the swing, 112.9974 - 0.0504 = 112.9470, and the short
  // stop mirrors that above the swing high.
  EXPECT_NEAR(r["swing_low"].get<double>(), 112.99742364571179, 1e-9);
  EXPECT_NEAR(r["swing_high"].get<double>(), 114.44921673523922, 1e-9);
  EXPECT_NEAR(r["stop"].get<double>(), 112.9469981585525, 1e-9);
  // Risk is 114.3492 - 112.9470 = 1.4022, and 1.8 times that added to the price gives 116.8732.
  // The short target subtracts 1.8 times the smaller distance up to the short stop.
  EXPECT_NEAR(r["target"].get<double>(), 116.87321017327533, 1e-9);
  EXPECT_NEAR(r["short_stop"].get<double>(), 114.4996422223985, 1e-9);
  EXPECT_NEAR(r["short_target"].get<double>(), 114.07845085835251, 1e-9);
  EXPECT_DOUBLE_EQ(r["risk_reward"].get<double>(), 1.8);
  EXPECT_DOUBLE_EQ(r["entry_min"].get<double>(), price);
  EXPECT_DOUBLE_EQ(r["entry_max"].get<double>(), price * 1.01);
}

// Uses the reflected series, so the expected numbers follow from the long case: RSI is 100 -
// 82.2028 = 17.7972, the short stop is 300 - 112.9470 = 187.0530 and the short target is 300 -
// 116.8732 = 183.1268. Such a setup sets short_signal but leaves triggered false.
TEST(TrendWaveEvaluate, ShortSetupIsAnAlertOnly) {
  const auto bars = mirrored(wave_bars());
  const double price = bars.back().close;
  const Json setup = evaluate(quoted(price, now_after(bars)), bars, Json::object(), now_after(bars));
  EXPECT_EQ(setup["triggered"], false);
  EXPECT_EQ(setup["short_signal"], true);
  EXPECT_EQ(setup["direction"], "short");
  EXPECT_DOUBLE_EQ(setup["score"].get<double>(), 0.78);
  EXPECT_EQ(setup["execution_supported"], false);
  EXPECT_EQ(setup["reason"], "Trend Wave SHORT confirmed \u2014 signal only; spot shorts unsupported");
  EXPECT_NEAR(setup["readings"]["rsi"].get<double>(), 17.797242699996048, 1e-9);
  EXPECT_NEAR(setup["readings"]["short_stop"].get<double>(), 187.0530018414475, 1e-9);
  EXPECT_NEAR(setup["readings"]["short_target"].get<double>(), 183.1267898267247, 1e-9);
  // blocked_by lists the failed long checks even when the short side is confirmed. The wave and
  // momentum checks pass for both directions here, so only two names remain.
  EXPECT_EQ(setup["readings"]["blocked_by"], (Json{"trend", "price_trigger"}));
}

TEST(TrendWaveEvaluate, WaitingReasonNamesFailingLongChecks) {
  struct Case {
    double price_factor;
    const char* reason;
    Json blocked;
  };
  const Case cases[] = {
      {1.02, "Trend Wave waiting: entry_window", Json{"entry_window"}},
      {0.97, "Trend Wave waiting: trend, entry_window", Json{"trend", "entry_window"}},
  };
  const auto bars = wave_bars();
  for (const Case& c : cases) {
    const double price = bars.back().close * c.price_factor;
    const Json setup = evaluate(quoted(price, now_after(bars)), bars, Json::object(), now_after(bars));
    EXPECT_EQ(setup["reason"], c.reason);
    EXPECT_EQ(setup["readings"]["blocked_by"], c.blocked);
    EXPECT_EQ(setup["triggered"], false);
    // A waiting setup leaves the direction key out instead of storing an empty value, and
    // plan_levels refuses a setup without it.
    EXPECT_FALSE(setup.contains("direction"));
    EXPECT_DOUBLE_EQ(setup["score"].get<double>(), 0.0);
    EXPECT_EQ(setup["execution_supported"], false);
  }
}

// Walks the readiness gates in order: enough usable bars, then contiguous and fresh bars, then a
// fresh validated price. Only the first failing gate supplies the reason. Refused setups carry
// empty readings and no signal bar, so callers must check data_ready before reading levels.
TEST(TrendWaveEvaluate, ReadinessRefusals) {
  const std::string history = "Trend Wave needs 64 completed contiguous 1m candles";
  const std::string candles = "Trend Wave waiting for contiguous fresh completed 1m candles";
  const std::string price_wait = "Trend Wave waiting for a fresh validated price";
  const auto base = wave_bars();
  // The instant the last base bar completes; the candle and quote ages in the cases are measured
  // from here.
  const int64_t end = base.back().timestamp + MINUTE;

  // An empty reason marks a row that should be ready; the loop does not compare the reason for
  // those rows.
  struct Case {
    const char* what;
    std::vector<Candle> bars;
    int64_t now;
    TokenRecord token;
    std::string reason;
    int available;
    bool ready;
  };
  auto without_first = std::vector<Candle>(base.begin() + 1, base.end());
  auto nan_volume = base;
  // Dropping bar 10 leaves 63 bars and also a hole in the series. The history message is expected,
  // so the count is tested before contiguity.
  nan_volume[10].volume = std::numeric_limits<double>::quiet_NaN();
  auto zero_volume = base;
  zero_volume[10].volume = 0.0;
  auto negative_volume = base;
  negative_volume[10].volume = -1.0;
  auto bad_prices = base;
  bad_prices[20].low = bad_prices[20].open + 1.0;  // low above the body
  auto gapped = wave_bars(7, 72);
  // Starting from 65 bars keeps the count at 64 after the removal, so the gap alone causes the
  // refusal. In this row the quote is also 61000 ms old, yet the candle message is expected, which
  // puts the candle check ahead of the price check.
  gapped.erase(gapped.begin() + 30);  // 64 bars, one minute missing in the middle
  auto forming = base;
  forming.push_back({end, 1.0, 1.0, 1.0, 1.0, 1.0});  // starts at "now - 60000 + 1": still forming
  auto replaced = base;  // an earlier copy of bar 5 given first: the later original wins
  replaced.insert(replaced.begin(), Candle{base[5].timestamp, 1.0, 1.0, 1.0, 1.0, 1.0});

  const double p = base.back().close;
  // Limits come in pairs one millisecond apart. Candles that ended 59999 ms ago are accepted and
  // 60000 ms refused; a quote aged 15000 ms is accepted and 15001 ms refused.
  const Case cases[] = {
      {"63 usable candles", without_first, end + 1000, quoted(p, end), history, 63, false},
      {"non-finite volume is unusable", nan_volume, end + 1000, quoted(p, end), history, 63, false},
      {"negative volume is unusable", negative_volume, end + 1000, quoted(p, end), history, 63, false},
      {"zero volume is usable", zero_volume, end + 1000, quoted(p, end), "", 64, true},
      {"prices outside the bar are unusable", bad_prices, end + 1000, quoted(p, end), history, 63, false},
      {"gap among the 64", gapped, gapped.back().timestamp + MINUTE + 1000, quoted(p, end), candles, 64,
       false},
      {"ended exactly a minute ago", base, end + MINUTE, quoted(p, end + MINUTE), candles, 64, false},
      {"ended a minute less 1 ms ago", base, end + MINUTE - 1, quoted(p, end + MINUTE - 1), "", 64, true},
      {"forming bar ignored", forming, end + 1000, quoted(p, end), "", 64, true},
      {"later copy of a start wins", replaced, end + 1000, quoted(p, end), "", 64, true},
      {"awaiting quote", base, end + 1000, quoted(p, end, "awaiting"), price_wait, 64, false},
      {"conflicting quote", base, end + 1000, quoted(p, end, "conflict"), price_wait, 64, false},
      {"quote 15000 ms old", base, end + 15000, quoted(p, end), "", 64, true},
      {"quote 15001 ms old", base, end + 15001, quoted(p, end), price_wait, 64, false},
      {"quote from the future", base, end + 1000, quoted(p, end + 1001), price_wait, 64, false},
      {"zero price", base, end + 1000, quoted(0.0, end), price_wait, 64, false},
      {"no quote at all", base, end + 1000, TokenRecord{}, price_wait, 64, false},
  };
  for (const Case& c : cases) {
    const Json setup = evaluate(c.token, c.bars, Json::object(), c.now);
    EXPECT_EQ(setup["data_ready"], c.ready) << c.what;
    EXPECT_EQ(setup["available_bars"], c.available) << c.what;
    // Ready rows must still trigger, which proves that the odd bar was handled without disturbing
    // the long signal.
    if (c.ready) {
      EXPECT_EQ(setup["triggered"], true) << c.what;
      continue;
    }
    EXPECT_EQ(setup["reason"], c.reason) << c.what;
    EXPECT_EQ(setup["triggered"], false) << c.what;
    EXPECT_EQ(setup["readings"], Json::object()) << c.what;
    EXPECT_FALSE(setup.contains("signal_bar")) << c.what;
    EXPECT_FALSE(setup.contains("direction")) << c.what;
  }
}

TEST(TrendWaveEvaluate, RiskMultipleHasAFloor) {
  struct Case {
    Json min_risk_reward;
    double multiple;
  };
  const Case cases[] = {{nullptr, 1.8}, {1.5, 1.8}, {2.5, 2.5}, {"2.5", 2.5}, {"lots", 1.8}};
  const auto bars = wave_bars();
  const double price = bars.back().close;
  const double stop = 112.9469981585525;
  for (const Case& c : cases) {
    Json settings = Json::object();
    // A null row leaves the setting out altogether, so it covers a missing key rather than a
    // stored null.
    if (!c.min_risk_reward.is_null()) {
      settings["min_risk_reward"] = c.min_risk_reward;
    }
    const Json setup = evaluate(quoted(price, now_after(bars)), bars, settings, now_after(bars));
    EXPECT_DOUBLE_EQ(setup["readings"]["risk_reward"].get<double>(), c.multiple) << c.min_risk_reward;
    EXPECT_NEAR(setup["readings"]["target"].get<double>(), price + (price - stop) * c.multiple, 1e-9);
  }
}

// The option is an extra gate on top of the five long checks. It can hold back the trigger while
// blocked_by stays empty, so an empty list alone does not mean that a setup fired.
TEST(TrendWaveEvaluate, NearCrossOptionNeedsAFreshNineTwentyOneCross) {
  // EMA 9 has been above EMA 21 for the whole uptrend, so the last bar made no fresh cross.
  const auto bars = wave_bars();
  const double price = bars.back().close;
  const Json settings = {{"near_ema_cross_enabled", true}};
  const Json setup = evaluate(quoted(price, now_after(bars)), bars, settings, now_after(bars));
  EXPECT_EQ(setup["near_ema_cross_enabled"], true);
  EXPECT_EQ(setup["near_ema_confirmed"], false);
  EXPECT_EQ(setup["triggered"], false);
  EXPECT_FALSE(setup.contains("direction"));
  EXPECT_EQ(setup["execution_supported"], false);
  EXPECT_EQ(setup["readings"]["blocked_by"], Json::array());  // every long check passed
}

TEST(TrendWavePlan, LongSetupBecomesTrendWavePlan) {
  const auto bars = wave_bars();
  const double price = bars.back().close;
  const Json setup = evaluate(quoted(price, now_after(bars)), bars, Json::object(), now_after(bars));
  // This clock reads about 62 minutes before the last bar closes, so the plan's times can only
  // come from the clock and not from the candles.
  ManualClock clock(1'700'000'123'000);
  // An entry 0.4% above the close separates levels based on the actual entry from those in the
  // readings. The stop is kept, but the target is recomputed: risk grows to about 1.8596 and the
  // target moves to about 118.1539.
  const double entry = price * 1.004;
  const trend_wave::PlanLevels levels = trend_wave::plan_levels(setup, entry, clock);
  const double stop = setup["readings"]["stop"].get<double>();
  EXPECT_DOUBLE_EQ(levels.entry, entry);
  EXPECT_DOUBLE_EQ(levels.stop, stop);
  EXPECT_DOUBLE_EQ(levels.target, entry + (entry - stop) * 1.8);
  EXPECT_DOUBLE_EQ(levels.risk_pct, (entry - stop) / entry);
  EXPECT_DOUBLE_EQ(levels.reward_pct, (levels.target - entry) / entry);
  EXPECT_DOUBLE_EQ(levels.risk_reward, 1.8);

  const double atr = setup["readings"]["atr"].get<double>();
  // Plan times are in seconds although the clock counts milliseconds, and the plan expires 30
  // seconds after creation. Resistance holds the computed target, not the swing high, while
  // support holds the swing low.
  const Json expected = {
      {"version", "trend-wave-v1"},
      {"ready", true},
      {"source", "completed observed 1m Trend Wave candles"},
      {"timeframe", "1m"},
      {"risk_reward", 1.8},
      {"minimum_candles", 64},
      {"candles", 64},
      {"created_at", 1'700'000'123.0},
      {"expires_at", 1'700'000'153.0},
      {"entry_min", price},
      {"entry_max", price * 1.01},
      {"invalidation", stop},
      {"atr", atr},
      {"atr_fraction", atr / entry},
      {"support", setup["readings"]["swing_low"]},
      {"resistance", levels.target},
      {"unknown_security", true},
      {"notes", Json::array()},
  };
  EXPECT_EQ(levels.plan, expected);
  EXPECT_EQ(levels.plan.dump(), expected.dump());  // same order too
}

// Checks that plan wraps plan_levels: it finds the setup in the candidate's extras, uses the
// candidate's price as the entry and stores the full plan in the report's own extras.
TEST(TrendWavePlan, LevelReportOfAnOpportunity) {
  const auto bars = wave_bars();
  const double price = bars.back().close;
  Opportunity candidate("So1Test", price, 0.4, 1.0, "setup", 0.78);
  candidate.extras.set("selected_setup",
                       evaluate(quoted(price, now_after(bars)), bars, Json::object(), now_after(bars)));
  ManualClock clock(1'700'000'123'000);
  const LevelReport report = trend_wave::plan(candidate, clock);
  // The same clock serves both calls. The plans are compared whole, creation time included, so the
  // clock must not move between them.
  const trend_wave::PlanLevels levels =
      trend_wave::plan_levels(*candidate.extras.find("selected_setup"), price, clock);
  EXPECT_EQ(report.symbol, "So1Test");
  EXPECT_EQ(report.trend, "uptrend");
  EXPECT_DOUBLE_EQ(report.stop, levels.stop);
  EXPECT_DOUBLE_EQ(report.target, levels.target);
  EXPECT_DOUBLE_EQ(report.entry, price);
  EXPECT_DOUBLE_EQ(report.risk_pct, (price - levels.stop) / price);
  EXPECT_DOUBLE_EQ(report.reward_pct, (levels.target - price) / price);
  EXPECT_DOUBLE_EQ(report.risk_reward, 1.8);
  ASSERT_NE(report.extras.find("plan"), nullptr);
  EXPECT_EQ(*report.extras.find("plan"), levels.plan);

  // Without a stored setup, plan must throw ValueError rather than return a report with empty
  // levels.
  candidate.extras.erase("selected_setup");
  EXPECT_THROW(trend_wave::plan(candidate, clock), ValueError);
}

// Each bad setup changes one thing about a good one or replaces it entirely, and all share one
// error text. An entry at or below the stop is refused because the risk would be zero or negative,
// leaving no distance to scale the target from.
TEST(TrendWavePlan, RefusesAnythingButACurrentLongSetup) {
  const auto bars = wave_bars();
  const ManualClock clock(now_after(bars));
  const double price = bars.back().close;
  const Json long_setup = evaluate(quoted(price, now_after(bars)), bars, Json::object(), now_after(bars));
  const auto flipped = mirrored(bars);
  const Json short_setup =
      evaluate(quoted(flipped.back().close, now_after(flipped)), flipped, Json::object(), now_after(flipped));
  Json other = long_setup;
  other["strategy"] = "momentum_breakout";
  Json waiting = long_setup;
  waiting.erase("direction");
  const double stop = long_setup["readings"]["stop"].get<double>();
  Json zero_stop = long_setup;
  zero_stop["readings"]["stop"] = 0.0;

  struct Case {
    const char* what;
    Json setup;
    double entry;
  };
  const Case cases[] = {
      {"another strategy", other, price},
      {"a short setup", short_setup, flipped.back().close},
      {"no direction", waiting, price},
      {"entry at the stop", long_setup, stop},
      {"entry below the stop", long_setup, stop * 0.99},
      {"stop of zero", zero_stop, price},
      {"no setup", Json(), price},
  };
  for (const Case& c : cases) {
    // A try block is used because the message matters as well as the type. ADD_FAILURE records a
    // missing exception and lets the remaining cases run.
    try {
      trend_wave::plan_levels(c.setup, c.entry, clock);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Trend Wave needs current long setup with a valid swing stop") << c.what;
    }
  }
}

// The 90 and 110 passed in are fallback limits, returned unchanged unless the plan is a Trend Wave
// one with a usable stop. Otherwise the stop is the plan's invalidation and the target is rebuilt
// from the real fill: 100 + (100 - 98) * 1.8 = 103.6. A missing or smaller multiple is treated as
// 1.8. For a fill of 97 under the stop, the risk is held at 0.0097, a ten-thousandth of the fill,
// so the target stays above the fill.
TEST(TrendWaveFillLimits, RebasesTargetOnFillForTrendWavePlansOnly) {
  struct Case {
    const char* what;
    Json plan;
    double fill;
    double stop;
    double target;
  };
  const Json tw = {{"version", "trend-wave-v1"}, {"invalidation", 98.0}, {"risk_reward", 1.8}};
  Json tw_wide = tw;
  tw_wide["risk_reward"] = 2.5;
  Json tw_low = tw;
  tw_low["risk_reward"] = 1.0;
  Json tw_missing_rr = tw;
  tw_missing_rr.erase("risk_reward");
  Json tw_zero_stop = tw;
  tw_zero_stop["invalidation"] = 0.0;
  const Case cases[] = {
      {"trend wave plan", tw, 100.0, 98.0, 103.6},
      {"wider multiple", tw_wide, 100.0, 98.0, 105.0},
      {"multiple below the floor", tw_low, 100.0, 98.0, 103.6},
      {"missing multiple", tw_missing_rr, 100.0, 98.0, 103.6},
      {"fill below the stop keeps a floor risk", tw, 97.0, 98.0, 97.0 + 0.0097 * 1.8},
      {"chart plan", Json{{"version", "evidence-v2"}, {"invalidation", 98.0}}, 100.0, 90.0, 110.0},
      {"no plan", Json(), 100.0, 90.0, 110.0},
      {"not a mapping", Json::array({1, 2}), 100.0, 90.0, 110.0},
      {"zero stop", tw_zero_stop, 100.0, 90.0, 110.0},
  };
  for (const Case& c : cases) {
    const auto [stop, target] = fill_limits(c.plan, c.fill, 90.0, 110.0);
    EXPECT_DOUBLE_EQ(stop, c.stop) << c.what;
    EXPECT_NEAR(target, c.target, 1e-12) << c.what;
  }
}

// Covers the lenient number reader: padded or signed text and booleans convert, while other types,
// unparsable text and non-finite results give the default. The text 1e400 is well formed but
// exceeds the range of a double, so it counts as non-finite.
TEST(TrendWaveNum, ReadsFiniteNumbersOrTheDefault) {
  struct Case {
    Json value;
    double expected;
  };
  const Case cases[] = {
      {2.5, 2.5},
      {" 2.5 ", 2.5},
      {"+3", 3.0},
      {"-1e2", -100.0},
      {true, 1.0},
      {false, 0.0},
      {"abc", 7.0},
      {"", 7.0},
      {"1e400", 7.0},
      {nullptr, 7.0},
      {Json::object(), 7.0},
      {Json::array(), 7.0},
      {std::numeric_limits<double>::infinity(), 7.0},
  };
  for (const Case& c : cases) {
    // The default of 7.0 matches no convertible value in the table, so a fallback cannot be
    // mistaken for a parsed zero or one.
    EXPECT_DOUBLE_EQ(num(c.value, 7.0), c.expected) << c.value.dump();
  }
}

}  // namespace
}  // namespace trend_wave_test
}  // namespace tavrin
