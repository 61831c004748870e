/*
 * Feeds small hand-made candle series and a token to the strategy evaluation and pins the setup it
 * returns, down to key order, reason text and score. An evaluation goes through stages: the
 * strategy key, enough usable bars, fresh and unbroken bars, a usable quote, and then the pattern
 * with its entry checks. A setup that stops early has no readings, while one that was evaluated
 * lists the failed checks in blocked_by and in its reason. Helpers build the bars, the token and a
 * clock 1 s after the last bar ends, and each case bends one of these.
 */
#include "trading_core/entry_strategies.h"
#include "trading_core/volatility_policy.h"

#include <cmath>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/errors.h"

namespace tavrin {
namespace entry_strategies_test {
namespace {

// Start of bar 0. Later times are counted from here in whole minutes, so the series does not
// depend on the real clock.
constexpr int64_t T0 = 1'700'000'000'000;
constexpr int64_t MINUTE = 60000;

// Bars from closes: each opens at the previous close, with a 0.2 % wick on either side.
std::vector<Candle> from_closes(const std::vector<double>& closes, double volume = 10.0) {
  std::vector<Candle> bars;
  // The first bar opens at its own close and so has no body. The list must not be empty, as
  // front() reads its first element.
  double previous = closes.front();
  for (std::size_t i = 0; i < closes.size(); ++i) {
    const double open = previous;
    const double close = closes[i];
    // The wicks are taken from the larger and the smaller of open and close, so high and low
    // enclose the body whether the bar rises or falls.
    bars.push_back({T0 + static_cast<int64_t>(i) * MINUTE, open, std::max(open, close) * 1.002,
                    std::min(open, close) * 0.998, close, volume});
    previous = close;
  }
  return bars;
}

// The index fixes the start time. Skipping an index makes a gap, and using one twice makes two
// bars with the same start.
Candle bar_at(std::size_t index, double open, double high, double low, double close, double volume = 10.0) {
  return {T0 + static_cast<int64_t>(index) * MINUTE, open, high, low, close, volume};
}

int64_t now_after(const std::vector<Candle>& bars) {
  // 61 s after the last start, so that bar ended 1 s ago and counts as completed. The list must
  // hold at least one bar.
  return bars.back().timestamp + MINUTE + 1000;
}

// The default 8 buys and 2 sells give a buy share of 0.8. No USD volume is set, so unless a case
// adds some, measured volume has to come from the candles.
TokenRecord flow_token(double price, int64_t quoted_at, int64_t buys = 8, int64_t sells = 2) {
  TokenRecord token;
  token.mint = "So1Test";
  token.price = price;
  token.price_updated_at = quoted_at;
  token.quote_validation_status = "validated";
  token.momentum_buys_1m = buys;
  token.momentum_sells_1m = sells;
  return token;
}

Json settings_for(const std::string& strategy, Json extra = Json::object()) {
  Json settings = {{"primary_strategy", strategy}};
  // Extra settings are written last, so they win over a key that is already there.
  for (auto& item : extra.items()) {
    settings[item.key()] = item.value();
  }
  return settings;
}

// Returns keys in the order the object yields them, which lets tests pin the order of fields and
// not just their presence.
std::vector<std::string> keys_of(const Json& mapping) {
  std::vector<std::string> keys;
  for (const auto& item : mapping.items()) {
    keys.push_back(item.key());
  }
  return keys;
}

// Six flat bars at 1.00 (highs 1.01), then a green bar closing at 1.02 on double volume:
// a completed breakout above 1.01 x 1.001.
std::vector<Candle> breakout_bars(double last_close = 1.02, std::size_t flat = 6) {
  std::vector<Candle> bars;
  for (std::size_t i = 0; i < flat; ++i) {
    bars.push_back(bar_at(i, 1.0, 1.01, 0.99, 1.0));
  }
  // The high is raised when last_close is above 1.025, so that the bar never closes over its own
  // high. Volume of 20 against 10 before gives a relative volume of 2.
  bars.push_back(bar_at(flat, 1.0, std::max(1.025, last_close), 0.995, last_close, 20.0));
  return bars;
}

TEST(StrategyCatalog, TablesAgree) {
  // Stops the test on a mismatch, as the loop uses the same index in CATALOG and SUPPORTED.
  ASSERT_EQ(CATALOG.size(), SUPPORTED.size());
  for (std::size_t i = 0; i < CATALOG.size(); ++i) {
    EXPECT_EQ(CATALOG[i].key, SUPPORTED[i]);
    // Compared by index, so the tables must keep the same order and not merely the same set of
    // keys.
    EXPECT_EQ(MINIMUMS[i].first, SUPPORTED[i]);
    EXPECT_FALSE(CATALOG[i].description.empty());
  }
  EXPECT_EQ(catalog_entry("vwap_reclaim")->name, "VWAP Reclaim");
  // An unknown key gives a null pointer here and an empty optional from strategy_minimum; neither
  // lookup throws.
  EXPECT_EQ(catalog_entry("straddle"), nullptr);
  EXPECT_EQ(strategy_minimum("macd_cross"), 60);
  EXPECT_EQ(strategy_minimum("straddle"), std::nullopt);
}

TEST(StrategyCatalog, ValidateStrategy) {
  struct Case {
    Json value;
    std::string expected;  // empty: refused
  };
  // Null and the empty string select the default strategy. Other values must match a key exactly,
  // including case, and a number or an array is refused rather than converted.
  const Case cases[] = {
      {nullptr, "momentum_breakout"},
      {"", "momentum_breakout"},
      {"trend_wave", "trend_wave"},
      {"macd_cross", "macd_cross"},
      {"options_straddle", ""},
      {"Trend_Wave", ""},
      {7, ""},
      {Json::array({"ema_cross"}), ""},
  };
  for (const Case& c : cases) {
    if (!c.expected.empty()) {
      EXPECT_EQ(validate_strategy(c.value), c.expected) << c.value.dump();
      continue;
    }
    try {
      validate_strategy(c.value);
      // Reached only if the refused value was accepted without an exception. An exception of
      // another type is not caught here and fails the test by itself.
      ADD_FAILURE() << c.value.dump() << " accepted";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Choose one supported spot strategy; options require an options venue.");
    }
  }
}

TEST(StrategyCatalog, MinimumHistory) {
  struct Case {
    Json settings;
    int expected;
  };
  // The result is the larger of the strategy's own minimum and 24 where an EMA option applies:
  // vwap_reclaim goes from 14 to 24, while macd_cross stays at 60. The plain EMA switch leaves
  // volatility_chase at 6. A key without a minimum counts as 0 but still gets 24 from the
  // near-cross option, which also accepts the number 1.
  const Case cases[] = {
      {settings_for("momentum_breakout"), 7},
      {settings_for("momentum_breakout", {{"near_ema_cross_enabled", true}}), 24},
      {settings_for("vwap_reclaim"), 14},
      {settings_for("vwap_reclaim", {{"enable_ema_strategy", true}}), 24},
      {settings_for("macd_cross", {{"enable_ema_strategy", true}}), 60},
      {settings_for("volatility_chase", {{"enable_ema_strategy", true}}), 6},
      {settings_for("straddle"), 0},
      {settings_for("straddle", {{"near_ema_cross_enabled", 1}}), 24},
      {Json::object(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(minimum_history(c.settings), c.expected) << c.settings.dump();
  }
}

TEST(StrategyIndicators, RsiAndEma) {
  using entry_strategies::ema;
  using entry_strategies::rsi;
  // Seven gains of 2 and seven losses of 1: average gain 1, loss 0.5, RSI 100 - 100 / 3.
  std::vector<double> zigzag = {10, 12, 11, 13, 12, 14, 13, 15, 14, 16, 15, 17, 16, 18, 17};
  // Fifteen closes give fourteen changes, exactly one full period. The ratio of gain to loss is 2,
  // hence 100 - 100 / 3, or about 66.67.
  EXPECT_NEAR(*rsi(zigzag), 200.0 / 3.0, 1e-9);
  // One more gain of 3 smooths to gain 16/14 and loss 6.5/14: 100 - 100 x 6.5 / 22.5.
  zigzag.push_back(20);
  EXPECT_NEAR(*rsi(zigzag), 100.0 - 650.0 / 22.5, 1e-9);
  // Fourteen closes leave thirteen changes, one short of the period, so there is no value rather
  // than an estimate.
  zigzag.resize(14);
  EXPECT_EQ(rsi(zigzag), std::nullopt);

  // The three series cover the edges of the ratio: no losses give 100, no gains give 0, and no
  // movement at all, where both averages are zero, gives 50.
  std::vector<double> rising(15);
  std::vector<double> falling(15);
  std::vector<double> flat(15, 3.0);
  for (int i = 0; i < 15; ++i) {
    rising[i] = i + 1.0;
    falling[i] = 20.0 - i;
  }
  EXPECT_DOUBLE_EQ(*rsi(rising), 100.0);
  EXPECT_DOUBLE_EQ(*rsi(falling), 0.0);
  EXPECT_DOUBLE_EQ(*rsi(flat), 50.0);
  // A period of 2 needs just three closes, the period plus one.
  EXPECT_DOUBLE_EQ(*rsi(std::vector<double>{1, 2, 3}, 2), 100.0);

  // EMA(3) moves half way each step: 1, 1.5, 2.25.
  EXPECT_DOUBLE_EQ(ema(std::vector<double>{1, 2, 3}, 3), 2.25);
  // The first value seeds the average, so a single value comes back unchanged, and an empty list
  // gives 0.
  EXPECT_DOUBLE_EQ(ema(std::vector<double>{4}, 9), 4.0);
  EXPECT_DOUBLE_EQ(ema(std::vector<double>{}, 9), 0.0);
}

TEST(StrategySetup, MomentumBreakoutTriggersWithFieldsInOrder) {
  const auto bars = breakout_bars();
  const Json setup = evaluate_strategy(flow_token(1.02, now_after(bars)), bars,
                                       settings_for("momentum_breakout"), now_after(bars));
  // Order is part of the expected result here, for the setup as well as for its readings further
  // down.
  EXPECT_THAT(keys_of(setup), ::testing::ElementsAre("strategy", "name", "triggered", "pattern_detected",
                                                     "data_ready", "available_bars", "required_bars", "score",
                                                     "reason", "readings", "signal_bar", "confirmations",
                                                     "near_ema_cross_enabled", "near_ema_confirmed"));
  EXPECT_EQ(setup["strategy"], "momentum_breakout");
  EXPECT_EQ(setup["name"], "Momentum and Breakout");
  EXPECT_EQ(setup["triggered"], true);
  EXPECT_EQ(setup["pattern_detected"], true);
  EXPECT_EQ(setup["available_bars"], 7);
  EXPECT_EQ(setup["required_bars"], 7);
  // 0.66 + (0.8 - 0.5) x 0.2 + 0.06 for measured volume; no confirmation is enabled.
  EXPECT_DOUBLE_EQ(setup["score"].get<double>(), 0.78);
  EXPECT_EQ(setup["reason"], "Selected setup confirmed");
  EXPECT_EQ(setup["signal_bar"], bars.back().timestamp);
  EXPECT_EQ(setup["near_ema_confirmed"], false);

  const Json& r = setup["readings"];
  // Seven bars yield no EMA or RSI readings; longer series in later tests have them. A missing key
  // means the value could not be had.
  EXPECT_THAT(keys_of(r),
              ::testing::ElementsAre(
                  "buys", "sells", "flow_window", "buy_share", "relative_volume", "volume_5m",
                  "observed_volume_1m_usd_estimate", "atr", "resistance", "gain_3m_pct", "completed_breakout",
                  "holding_breakout", "volume_confirmation", "entry_checks", "blocked_by",
                  "ema_confirmation_basis", "entry_min", "entry_max", "signal_expires_at"));
  EXPECT_EQ(r["flow_window"], "1m");
  EXPECT_DOUBLE_EQ(r["buy_share"].get<double>(), 0.8);
  EXPECT_DOUBLE_EQ(r["relative_volume"].get<double>(), 2.0);
  // True ranges: 0.02 for each flat bar, max(0.03, 0.025, 0.005) for the last: mean 0.13 / 6.
  EXPECT_NEAR(r["atr"].get<double>(), (5 * 0.02 + 0.03) / 6, 1e-12);
  // The highest high of the six flat bars. The breakout bar's own high of 1.025 is left out,
  // otherwise its close of 1.02 could not count as a breakout.
  EXPECT_DOUBLE_EQ(r["resistance"].get<double>(), 1.01);
  // The close three minutes earlier was 1.00 and the price is 1.02.
  EXPECT_NEAR(r["gain_3m_pct"].get<double>(), 2.0, 1e-9);
  EXPECT_EQ(r["volume_confirmation"], "relative_candle_volume");
  EXPECT_EQ(r["entry_checks"], (Json{{"selected_pattern", true},
                                     {"buy_pressure", true},
                                     {"measured_volume", true},
                                     {"enabled_confirmation", true},
                                     {"completed_breakout", true},
                                     {"within_entry_window", true}}));
  EXPECT_EQ(r["blocked_by"], Json::array());
  EXPECT_EQ(r["ema_confirmation_basis"], "rising_completed_1m_trend");
  // The reported zone runs from 0.2 % under the signal close to 1 % over it, here 1.01796 to
  // 1.0302.
  EXPECT_DOUBLE_EQ(r["entry_min"].get<double>(), 1.02 * 0.998);
  EXPECT_DOUBLE_EQ(r["entry_max"].get<double>(), 1.02 * 1.01);
  // Counted from the start of the bar: 60 s for the bar itself plus 90 s, the same age at which
  // completed candles stop being fresh.
  EXPECT_EQ(r["signal_expires_at"], bars.back().timestamp + 150000);
}

TEST(StrategySetup, MomentumBreakoutWindowAndBreakoutRules) {
  struct Case {
    const char* what;
    double last_close;
    double price;
    int64_t buys;
    int64_t sells;
    const char* reason;
  };
  // The window tops out at 1.02 x 1.01 = 1.0302, so 1.0303 is out. Its lower edge is the close,
  // and 1.019 is refused although it lies above the entry_min reading. A close of 1.011 is over
  // the resistance of 1.01 but not over 1.01 x 1.001 = 1.01101, so it is no breakout. One failed
  // part also fails selected_pattern.
  const Case cases[] = {
      {"price exactly 1 % above the close", 1.02, 1.02 * 1.01, 8, 2, "Selected setup confirmed"},
      {"price above the window", 1.02, 1.0303, 8, 2,
       "Waiting for selected Momentum and Breakout setup: selected_pattern, within_entry_window"},
      {"price below the close", 1.02, 1.019, 8, 2,
       "Waiting for selected Momentum and Breakout setup: selected_pattern, within_entry_window"},
      {"close not clear of resistance", 1.011, 1.011, 8, 2,
       "Waiting for selected Momentum and Breakout setup: selected_pattern, completed_breakout"},
      {"no breakout and no buy pressure", 1.005, 1.005, 2, 2,
       "Waiting for selected Momentum and Breakout setup: selected_pattern, buy_pressure, "
       "completed_breakout"},
  };
  for (const Case& c : cases) {
    const auto bars = breakout_bars(c.last_close);
    const Json setup = evaluate_strategy(flow_token(c.price, now_after(bars), c.buys, c.sells), bars,
                                         settings_for("momentum_breakout"), now_after(bars));
    // The reason is built from the names of the failed checks in check order, so renaming or
    // moving a check changes this text.
    EXPECT_EQ(setup["reason"], c.reason) << c.what;
    EXPECT_EQ(setup["triggered"], std::string(c.reason) == "Selected setup confirmed") << c.what;
    if (setup["triggered"] == false) {
      // The score is all or nothing: a setup that passes part of its checks still gets 0.
      EXPECT_DOUBLE_EQ(setup["score"].get<double>(), 0.0) << c.what;
    }
  }
}

TEST(StrategySetup, ReadinessReasons) {
  const auto base = breakout_bars();
  // The moment the last bar is complete. The cases below measure both candle age and quote age
  // from it.
  const int64_t end = base.back().timestamp + MINUTE;
  // Puts the gap inside the last seven bars, all of which the strategy needs, without changing how
  // many bars there are.
  auto gap_recent = base;
  for (std::size_t i = 4; i < gap_recent.size(); ++i) {
    gap_recent[i].timestamp += MINUTE;  // bar 4 starts two minutes after bar 3
  }
  // Here the gap lies before the newest seven bars. They are unbroken on their own, so the setup
  // is ready even though eight bars are available.
  std::vector<Candle> gap_early = {bar_at(0, 1.0, 1.01, 0.99, 1.0)};
  for (const Candle& bar : base) {
    Candle later = bar;
    later.timestamp += 2 * MINUTE;
    gap_early.push_back(later);
  }
  auto insane = base;
  insane[0].low = 1.005;  // low above the open
  auto nan_open = base;
  // An ordering comparison with NaN is false, so a price like this needs explicit handling. The
  // bar is expected to be dropped like the one with the impossible low.
  nan_open[0].open = std::nan("");
  auto forming = base;
  // Starts at the very moment the last bar ends, so at end + 1000 it is 1 s old and must not be
  // counted.
  forming.push_back(bar_at(7, 1.02, 1.03, 1.01, 1.02));
  auto duplicate = base;
  duplicate.push_back(bar_at(6, 1.0, 1.0, 0.9, 0.95, 20.0));  // a later copy of the last bar wins

  TokenRecord conflict = flow_token(1.02, end);
  conflict.quote_validation_status = "conflict";
  TokenRecord awaiting = flow_token(1.02, end);
  awaiting.quote_validation_status = "awaiting";

  struct Case {
    const char* what;
    std::string strategy;
    std::vector<Candle> bars;
    TokenRecord token;
    int64_t now;
    // With the text for an evaluated but blocked setup the row is still a ready one; the loop
    // tells the two apart by the start of the text.
    std::string reason;  // "" when the setup is evaluated
    int available;
  };
  const std::string stale = "Waiting for contiguous fresh completed candles";
  const std::string no_quote = "Waiting for a quote within 15 seconds";
  // Limits include their last millisecond: a bar that ended 90000 ms ago and a quote aged 15000 ms
  // are fine, one more is not. The two candle age rows use a quote taken at the same instant as
  // the check, so its age cannot interfere. An awaiting quote is accepted here, though
  // smart_entry_check refuses it.
  const Case cases[] = {
      {"unsupported key", "straddle", base, flow_token(1.02, end), end + 1000,
       "No supported primary strategy selected", 0},
      {"six of seven", "momentum_breakout", std::vector<Candle>(base.begin() + 1, base.end()),
       flow_token(1.02, end), end + 1000, "Building strategy history: 6/7 completed 1m candles", 6},
      {"five of six", "volatility_chase", std::vector<Candle>(base.begin() + 2, base.end()),
       flow_token(1.02, end), end + 1000, "Building strategy history: 5/6 completed 1m candles", 5},
      {"insane bar unusable", "momentum_breakout", insane, flow_token(1.02, end), end + 1000,
       "Building strategy history: 6/7 completed 1m candles", 6},
      {"unreadable open unusable", "momentum_breakout", nan_open, flow_token(1.02, end), end + 1000,
       "Building strategy history: 6/7 completed 1m candles", 6},
      {"ended 90000 ms ago", "momentum_breakout", base, flow_token(1.02, end + 90000), end + 90000, "", 7},
      {"ended 90001 ms ago", "momentum_breakout", base, flow_token(1.02, end + 90001), end + 90001, stale, 7},
      {"gap among the required bars", "momentum_breakout", gap_recent, flow_token(1.02, end + MINUTE),
       end + MINUTE + 1000, stale, 7},
      {"gap further back", "momentum_breakout", gap_early, flow_token(1.02, end + 2 * MINUTE),
       end + 2 * MINUTE + 1000, "", 8},
      {"forming bar ignored", "momentum_breakout", forming, flow_token(1.02, end), end + 1000, "", 7},
      {"later copy of a start wins", "momentum_breakout", duplicate, flow_token(0.95, end), end + 1000,
       "Waiting for selected Momentum and Breakout setup: selected_pattern, completed_breakout", 7},
      {"quote conflict", "momentum_breakout", base, conflict, end + 1000,
       "Quote conflict: waiting for accepted prices", 7},
      {"fresh quote still awaiting", "momentum_breakout", base, awaiting, end + 1000, "", 7},
      {"quote 15000 ms old", "momentum_breakout", base, flow_token(1.02, end), end + 15000, "", 7},
      {"quote 15001 ms old", "momentum_breakout", base, flow_token(1.02, end), end + 15001, no_quote, 7},
      {"quote from the future", "momentum_breakout", base, flow_token(1.02, end + 1001), end + 1000, no_quote,
       7},
      {"no price", "momentum_breakout", base, flow_token(0.0, end), end + 1000, no_quote, 7},
      {"six bars enough for the chase", "volatility_chase", std::vector<Candle>(base.begin() + 1, base.end()),
       flow_token(1.02, end), end + 1000, "", 6},
  };
  for (const Case& c : cases) {
    const Json setup = evaluate_strategy(c.token, c.bars, settings_for(c.strategy), c.now);
    // Checked for each row, ready or not. It counts usable bars, so broken, forming and repeated
    // ones are not in it, and an unsupported key reports 0.
    EXPECT_EQ(setup["available_bars"], c.available) << c.what;
    if (c.reason.empty()) {
      // These rows are about readiness alone; whether the setup also triggers is left open.
      EXPECT_EQ(setup["data_ready"], true) << c.what;
      continue;
    }
    EXPECT_EQ(setup["reason"], c.reason) << c.what;
    if (c.reason.rfind("Waiting for selected", 0) == 0) {
      continue;  // evaluated, just not triggered
    }
    EXPECT_EQ(setup["data_ready"], false) << c.what;
    // A setup that is not ready has a shorter shape with no signal_bar, pattern_detected or
    // confirmations, so a reader must look at data_ready before using those.
    EXPECT_THAT(keys_of(setup),
                ::testing::ElementsAre("strategy", "name", "triggered", "score", "data_ready",
                                       "available_bars", "required_bars", "reason", "readings"))
        << c.what;
    EXPECT_EQ(setup["readings"], Json::object()) << c.what;
  }
  const Json unsupported =
      evaluate_strategy(flow_token(1.02, end), base, settings_for("straddle"), end + 1000);
  // A key without a catalog entry serves as its own display name, and the required bar count is
  // then 3.
  EXPECT_EQ(unsupported["name"], "straddle");
  EXPECT_EQ(unsupported["required_bars"], 3);
}

TEST(StrategySetup, RequiredBarsFollowTheConfirmations) {
  struct Case {
    Json extra;
    int required;
  };
  // The EMA switch alone needs 22 bars, because the confirmation must be computed. With the other
  // switch on as well, 7 are enough, since either one can confirm. The near-cross option needs 24
  // whatever the switches say, and any text such as yes turns it on.
  const Case cases[] = {
      {Json::object(), 7},
      {{{"enable_ema_strategy", true}, {"enable_thestrat_strategy", true}}, 7},
      {{{"enable_ema_strategy", true}}, 22},
      {{{"enable_thestrat_strategy", true}}, 7},
      {{{"near_ema_cross_enabled", true}}, 24},
      {{{"enable_ema_strategy", false}, {"near_ema_cross_enabled", "yes"}}, 24},
  };
  // Seven bars are too few for the rows that need 22 or 24. That does no harm, as required_bars is
  // also filled in when the setup is not ready.
  const auto bars = breakout_bars();
  for (const Case& c : cases) {
    const Json setup = evaluate_strategy(flow_token(1.02, now_after(bars)), bars,
                                         settings_for("momentum_breakout", c.extra), now_after(bars));
    EXPECT_EQ(setup["required_bars"], c.required) << c.extra.dump();
  }
}

TEST(StrategySetup, FlowWindowsAndBuyPressure) {
  struct Case {
    const char* what;
    std::optional<int64_t> buys_1m;
    std::optional<int64_t> sells_1m;
    int64_t buys_5m;
    int64_t sells_5m;
    const char* window;
    bool pressure;
  };
  // One-minute flow is used only when both counts are there, and then needs 3 trades; the
  // five-minute window needs 12. Two buys and no sells have a perfect share and still fail on
  // count. In both windows buys must also reach 0.52 of the trades: 13 of 25 does, 12 of 24 does
  // not.
  const Case cases[] = {
      {"three one-minute trades", 2, 1, 0, 0, "1m", true},
      {"two one-minute trades", 2, 0, 0, 0, "1m", false},
      {"one-minute sells missing: five-minute needs 12", 8, std::nullopt, 9, 2, "5m", false},
      {"five-minute with 12 trades", 8, std::nullopt, 10, 2, "5m", true},
      {"share exactly 0.52", std::nullopt, std::nullopt, 13, 12, "5m", true},
      {"share below 0.52", std::nullopt, std::nullopt, 12, 12, "5m", false},
      {"sells ahead", 3, 4, 0, 0, "1m", false},
  };
  const auto bars = breakout_bars();
  for (const Case& c : cases) {
    TokenRecord token = flow_token(1.02, now_after(bars));
    // Overwrites the counts the helper put in; an empty optional stands for a count that was not
    // measured.
    token.momentum_buys_1m = c.buys_1m;
    token.momentum_sells_1m = c.sells_1m;
    token.txns = WindowTxns{};
    token.txns->set("m5", TxnCounts{c.buys_5m, c.sells_5m});
    const Json setup = evaluate_strategy(token, bars, settings_for("momentum_breakout"), now_after(bars));
    EXPECT_EQ(setup["readings"]["flow_window"], c.window) << c.what;
    EXPECT_EQ(setup["readings"]["entry_checks"]["buy_pressure"], c.pressure) << c.what;
  }
}

TEST(StrategySetup, MeasuredVolumeSources) {
  struct Case {
    const char* what;
    double last_volume;
    double earlier_volume;
    std::optional<double> volume_5m;
    std::optional<double> observed_1m;
    Json extra_settings;
    bool has_relative;
    bool measured;
    const char* confirmation;
  };
  // A last volume of 12 against 10 passes and 11 against 10 does not. With zero volumes there is
  // no base to divide by, so the USD figures decide, with floors of 750 over five minutes and 150
  // over one minute. The settings can move either floor, but one of zero or less does not let a
  // volume of 0 pass.
  const Case cases[] = {
      {"relative volume", 12.0, 10.0, std::nullopt, std::nullopt, Json::object(), true, true,
       "relative_candle_volume"},
      {"relative volume too low", 11.0, 10.0, std::nullopt, std::nullopt, Json::object(), true, false,
       "unavailable"},
      {"zero volumes: no relative volume, five-minute USD", 0.0, 0.0, 750.0, std::nullopt, Json::object(),
       false, true, "aggregate_5m_usd"},
      {"five-minute USD below the floor", 0.0, 0.0, 749.0, std::nullopt, Json::object(), false, false,
       "unavailable"},
      {"one-minute USD estimate", 0.0, 0.0, std::nullopt, 150.0, Json::object(), false, true,
       "observed_1m_usd"},
      {"negative floors read as 0, zero volume still fails",
       0.0,
       0.0,
       0.0,
       0.0,
       {{"scout_volume_5m", -5}, {"scout_volume_1m", -5}},
       false,
       false,
       "unavailable"},
      {"own floor",
       0.0,
       0.0,
       100.0,
       std::nullopt,
       {{"scout_volume_5m", 100}},
       false,
       true,
       "aggregate_5m_usd"},
      {"one-minute USD below its own floor", 0.0, 0.0, std::nullopt, 150.0, {{"scout_volume_1m", 200}}, false,
       false, "unavailable"},
      {"one-minute USD at a lowered floor", 0.0, 0.0, std::nullopt, 60.0, {{"scout_volume_1m", 50}}, false, true,
       "observed_1m_usd"},
  };
  for (const Case& c : cases) {
    auto bars = breakout_bars();
    // Stops one short of the end: the last bar is the one being measured and gets its own volume
    // below.
    for (std::size_t i = 0; i + 1 < bars.size(); ++i) {
      bars[i].volume = c.earlier_volume;
    }
    bars.back().volume = c.last_volume;
    TokenRecord token = flow_token(1.02, now_after(bars));
    // Left unset when the case has no figure, so that unmeasured volume stays different from a
    // measured 0.
    if (c.volume_5m) {
      token.volume = WindowValues{};
      token.volume->set("m5", *c.volume_5m);
    }
    token.observed_volume_1m_usd_estimate = c.observed_1m;
    const Json setup =
        evaluate_strategy(token, bars, settings_for("momentum_breakout", c.extra_settings), now_after(bars));
    const Json& r = setup["readings"];
    // The reading is left out when it cannot be computed. Code that reads it must test for the key
    // and not expect a zero.
    EXPECT_EQ(r.contains("relative_volume"), c.has_relative) << c.what;
    EXPECT_EQ(r["entry_checks"]["measured_volume"], c.measured) << c.what;
    EXPECT_EQ(r["volume_confirmation"], c.confirmation) << c.what;
  }
}

TEST(StrategySetup, ConfirmationsAndScore) {
  // A 25-bar rise ending in the breakout: EMA 9 and 21 both rise, so the computed EMA
  // confirmation is true.
  std::vector<Candle> rising;
  // Closes climb from 0.801 to 0.985, and the highest high is 0.986, so the last bar's close of
  // 1.02 is a clear breakout here too.
  for (std::size_t i = 0; i < 24; ++i) {
    const double p = 0.8 + 0.008 * static_cast<double>(i);
    rising.push_back(bar_at(i, p, p + 0.002, p - 0.002, p + 0.001));
  }
  rising.push_back(bar_at(24, 0.99, 1.025, 0.985, 1.02, 20.0));
  const auto flat = breakout_bars();

  struct Case {
    const char* what;
    std::vector<Candle> bars;
    Json switches;
    Json given;
    int64_t buys;
    int64_t sells;
    bool triggered;
    double score;
    Json confirmations;
  };
  // A confirmation adds 0.04 to the score. With 8 buys of 10 that is 0.78 + 0.04 = 0.82; with buys
  // only it is 0.66 + 0.5 x 0.2 + 0.06 + 0.04 = 0.86. Where both switches are on, one true
  // confirmation is enough, and having both also keeps the required bars at 7, so the caller's ema
  // can be tried on a short series.
  const Case cases[] = {
      {"no confirmation enabled", flat, Json::object(), Json::object(), 8, 2, true, 0.78, Json::object()},
      {"all buys, measured volume and a confirmation reach the cap",
       flat,
       {{"enable_thestrat_strategy", true}},
       {{"strat", true}},
       10,
       0,
       true,
       0.86,
       {{"strat", true}}},
      {"enabled strat confirmation false",
       flat,
       {{"enable_thestrat_strategy", true}},
       {{"strat", false}},
       10,
       0,
       false,
       0.0,
       {{"strat", false}}},
      {"caller's ema kept below 22 bars",
       flat,
       {{"enable_ema_strategy", true}, {"enable_thestrat_strategy", true}},
       {{"ema", true}},
       8,
       2,
       true,
       0.82,
       {{"ema", true}}},
      {"computed ema replaces the caller's",
       rising,
       {{"enable_ema_strategy", true}},
       {{"ema", false}},
       8,
       2,
       true,
       0.82,
       {{"ema", true}}},
  };
  for (const Case& c : cases) {
    const Json setup =
        evaluate_strategy(flow_token(1.02, now_after(c.bars), c.buys, c.sells), c.bars,
                          settings_for("momentum_breakout", c.switches), now_after(c.bars), c.given);
    EXPECT_EQ(setup["triggered"], c.triggered) << c.what;
    EXPECT_DOUBLE_EQ(setup["score"].get<double>(), c.score) << c.what;
    EXPECT_EQ(setup["confirmations"], c.confirmations) << c.what;
    // Buy pressure, volume and pattern hold in these rows, so the confirmation alone decides
    // whether the setup triggers.
    EXPECT_EQ(setup["readings"]["entry_checks"]["enabled_confirmation"], c.triggered) << c.what;
  }
}

TEST(StrategySetup, NearCrossOptionAddsItsCheck) {
  // 24 flat bars: EMA 9 never sits below EMA 21, so the precondition fails.
  std::vector<Candle> bars;
  // 23 flat bars and the jump bar make exactly the 24 that the option requires, so the setup is
  // evaluated and not held back for history.
  for (std::size_t i = 0; i < 23; ++i) {
    bars.push_back(bar_at(i, 1.0, 1.01, 0.99, 1.0));
  }
  bars.push_back(bar_at(23, 1.0, 1.025, 0.995, 1.02, 20.0));
  // A true strat confirmation is handed in with its switch off. It does not help:
  // enabled_confirmation stays blocked because near_ema is false.
  const Json setup = evaluate_strategy(flow_token(1.02, now_after(bars)), bars,
                                       settings_for("momentum_breakout", {{"near_ema_cross_enabled", true}}),
                                       now_after(bars), {{"strat", true}});
  const Json& r = setup["readings"];
  EXPECT_EQ(setup["required_bars"], 24);
  EXPECT_EQ(setup["near_ema_cross_enabled"], true);
  EXPECT_EQ(setup["near_ema_confirmed"], false);
  EXPECT_EQ(setup["triggered"], false);
  // Asserted first, since the next lines read inside this object.
  ASSERT_TRUE(r.contains("near_ema_cross"));
  EXPECT_EQ(r["near_ema_cross"]["passed"], false);
  EXPECT_EQ(setup["confirmations"]["near_ema"], false);
  EXPECT_THAT(
      keys_of(r["entry_checks"]),
      ::testing::ElementsAre("selected_pattern", "buy_pressure", "measured_volume", "enabled_confirmation",
                             "completed_breakout", "within_entry_window", "near_9_21_upside_cross"));
  // The missing cross is reported twice, as its own check and through the confirmation it failed
  // to give.
  EXPECT_EQ(r["blocked_by"], (Json{"enabled_confirmation", "near_9_21_upside_cross"}));
  const auto keys = keys_of(r);
  // The near-cross reading sits between the common readings and the strategy's own.
  const auto near_at = std::find(keys.begin(), keys.end(), "near_ema_cross");
  // Must stop the test when the key is missing, because the neighbours are read through this
  // iterator.
  ASSERT_NE(near_at, keys.end());
  EXPECT_EQ(*(near_at - 1), "rsi");
  EXPECT_EQ(*(near_at + 1), "resistance");
}

TEST(StrategySetup, EmaCrossUsesTheReview) {
  struct Case {
    const char* what;
    Json review;  // attached to the token; null: computed from the bars
    Json switches;
    bool triggered;
  };
  // The price in these cases is 1.02, above this ema9 of 1.01. The copy below raises ema9 to 1.03
  // to put the price under it while the cross itself still stands.
  const Json crossed = {{"enabled", true}, {"crossed", true}, {"ema9", 1.01}, {"ema21", 1.0}};
  Json above_price = crossed;
  above_price["ema9"] = 1.03;
  const Case cases[] = {
      {"confirmed cross ignores the switches",
       crossed,
       {{"enable_ema_strategy", true}, {"enable_thestrat_strategy", true}},
       true},
      {"price below the review's EMA 9", above_price, Json::object(), false},
      {"no cross", Json{{"crossed", false}, {"ema9", 1.0}}, Json::object(), false},
      // Flat bars and then a jump: EMA 9 leaves EMA 21 upward on the last bar.
      {"computed review of the jump bar", nullptr, Json::object(), true},
  };
  std::vector<Candle> long_bars;
  // 21 flat bars and a jump from 1.00 to 1.02. EMA 9 moves a fifth of the way, to 1.004, and EMA
  // 21 one eleventh, to about 1.0018, so the two part on the last bar.
  for (std::size_t i = 0; i < 21; ++i) {
    long_bars.push_back(bar_at(i, 1.0, 1.01, 0.99, 1.0));
  }
  long_bars.push_back(bar_at(21, 1.0, 1.025, 0.995, 1.02, 20.0));
  for (const Case& c : cases) {
    TokenRecord token = flow_token(1.02, now_after(long_bars));
    if (!c.review.is_null()) {
      // Attached only where the case has a review; otherwise the evaluation computes its own from
      // the bars.
      token.set_extra("_current_ema_review", c.review);
    }
    // Both confirmations are passed in as false. A triggered row thus shows that this strategy
    // does not wait for them, even with the switches on.
    const Json setup = evaluate_strategy(token, long_bars, settings_for("ema_cross", c.switches),
                                         now_after(long_bars), {{"strat", false}, {"ema", false}});
    EXPECT_EQ(setup["data_ready"], true) << c.what;
    EXPECT_EQ(setup["triggered"], c.triggered) << c.what;
    const Json& r = setup["readings"];
    ASSERT_TRUE(r.contains("ema_cross")) << c.what;
    if (!c.review.is_null()) {
      // A review on the token is reported unchanged, and its ema9 takes the place of a value
      // computed from the bars.
      EXPECT_EQ(r["ema_cross"], c.review) << c.what;
      EXPECT_DOUBLE_EQ(r["ema9"].get<double>(), c.review["ema9"].get<double>()) << c.what;
    } else {
      EXPECT_EQ(r["ema_cross"]["crossed"], true) << c.what;
      EXPECT_EQ(r["ema_cross"]["phase"], "confirmed") << c.what;
    }
  }
}

TEST(StrategySetup, EmaPullbackReclaim) {
  // 30 bars rising 1 % each, a pullback bar whose low reaches under EMA 9 (but stays above
  // EMA 21), then a green reclaim bar.
  std::vector<double> closes;
  // Steady growth of 1 % a bar keeps EMA 9 above EMA 21, which leaves room between them for the
  // pullback's low.
  for (int i = 0; i < 30; ++i) {
    closes.push_back(std::pow(1.01, i));
  }
  auto bars = from_closes(closes);
  const double top = closes.back();
  // Falls to 0.955 of the top, about 1.274, and closes red. The next bar opens at that close and
  // ends at 1.005 of the top, above where the pullback began.
  bars.push_back(bar_at(30, top, top * 1.001, top * 0.955, top * 0.985));
  bars.push_back(bar_at(31, top * 0.985, top * 1.01, top * 0.97, top * 1.005, 20.0));
  const double last_close = top * 1.005;

  struct Case {
    const char* what;
    double price;
    Json switches;
    bool triggered;
  };
  // The window runs from 0.2 % under the signal close to 1 % over it. The lower edge itself is
  // accepted and 0.997 is not, so unlike in momentum_breakout the price may be a little below the
  // close.
  const Case cases[] = {
      {"reclaim at the close", last_close, Json::object(), true},
      {"price 0.2 % under the close", last_close * 0.998, Json::object(), true},
      {"price under the window", last_close * 0.997, Json::object(), false},
      {"price over the window", last_close * 1.011, Json::object(), false},
      {"pre-cross form with the near-cross option", last_close, {{"near_ema_cross_enabled", true}}, false},
  };
  for (const Case& c : cases) {
    const Json setup = evaluate_strategy(flow_token(c.price, now_after(bars)), bars,
                                         settings_for("ema_pullback", c.switches), now_after(bars));
    EXPECT_EQ(setup["triggered"], c.triggered) << c.what;
    const Json& r = setup["readings"];
    // EMA values from an independent computation of the same series.
    EXPECT_NEAR(r["ema9"].get<double>(), 1.3001368233696928, 1e-12) << c.what;
    EXPECT_NEAR(r["ema21"].get<double>(), 1.238789721901583, 1e-12) << c.what;
    EXPECT_NEAR(r["rsi"].get<double>(), 90.16240037476392, 1e-9) << c.what;
    EXPECT_NEAR(r["atr"].get<double>(), 0.023239068253370552, 1e-12) << c.what;
    // The low of the pullback bar. The reclaim bar's low is higher, at 0.97 of the top, and does
    // not replace it.
    EXPECT_DOUBLE_EQ(r["invalidation"].get<double>(), top * 0.955) << c.what;
    EXPECT_EQ(r["pre_cross_pullback"], c.switches.contains("near_ema_cross_enabled")) << c.what;
  }
  // With the near-cross option the pattern itself still holds (the EMA 21 terms are dropped);
  // only the missing near-cross precondition blocks it.
  const Json near =
      evaluate_strategy(flow_token(last_close, now_after(bars)), bars,
                        settings_for("ema_pullback", {{"near_ema_cross_enabled", true}}), now_after(bars));
  EXPECT_EQ(near["pattern_detected"], true);
  EXPECT_EQ(near["readings"]["blocked_by"], (Json{"enabled_confirmation", "near_9_21_upside_cross"}));
}

// Twenty bars, all with volume 10 except the last. The strategy compares the closes of the last
// three with rolling averages, so the tail goes below, back above and then stays above.
std::vector<Candle> vwap_bars() {
  std::vector<Candle> bars;
  for (std::size_t i = 0; i < 17; ++i) {
    bars.push_back(bar_at(i, 1.0, 1.002, 0.998, 1.0));
  }
  bars.push_back(bar_at(17, 1.0, 1.0, 0.978, 0.98));           // closes under the VWAP
  bars.push_back(bar_at(18, 0.98, 1.012, 0.979, 1.01));        // reclaims it
  bars.push_back(bar_at(19, 1.0, 1.015, 0.999, 1.012, 20.0));  // retest holds
  return bars;
}

TEST(StrategySetup, VwapReclaimNeedsPositiveVolumeRuns) {
  struct Case {
    const char* what;
    std::size_t zero_volume_at;  // bar index given volume 0; 99 = none
    bool triggered;
    int positive;
  };
  // Three runs of 12 bars, ending at bars 17, 18 and 19, reach back to bar 6, which makes 14 bars
  // in all. A zero at bar 6 touches only the first run and still blocks the setup, while bar 5
  // lies outside them.
  const Case cases[] = {
      {"retest holds", 99, true, 14},
      {"zero volume in the earliest run only", 6, false, 13},
      {"zero volume in the current run", 15, false, 13},
      {"zero volume before the 14 newest", 5, true, 14},
  };
  for (const Case& c : cases) {
    auto bars = vwap_bars();
    // The marker 99 is past the end of the series, so the bars stay as built.
    if (c.zero_volume_at < bars.size()) {
      bars[c.zero_volume_at].volume = 0.0;
    }
    const Json setup = evaluate_strategy(flow_token(1.012, now_after(bars)), bars,
                                         settings_for("vwap_reclaim"), now_after(bars));
    EXPECT_EQ(setup["triggered"], c.triggered) << c.what;
    const Json& r = setup["readings"];
    EXPECT_EQ(r["positive_volume_bars"], c.positive) << c.what;
    EXPECT_EQ(r["required_volume_bars"], 14) << c.what;
    EXPECT_EQ(r["entry_checks"]["volume_history"], c.positive == 14) << c.what;
    // The low of the retest bar, which is the last one.
    EXPECT_DOUBLE_EQ(r["invalidation"].get<double>(), 0.999) << c.what;
    if (c.zero_volume_at == 99) {
      // Runs over bars 8 to 19, each weighted by volume at the mean of its high, low and close:
      // 130.0367 / 130. The last bar counts double because of its volume of 20.
      EXPECT_NEAR(r["rolling_vwap_12"].get<double>(), 1.0002820512820512, 1e-12);
    }
  }
  const auto bars = vwap_bars();
  auto current_run_gap = bars;
  current_run_gap[15].volume = 0.0;
  const Json gap = evaluate_strategy(flow_token(1.012, now_after(bars)), current_run_gap,
                                     settings_for("vwap_reclaim"), now_after(bars));
  // Bar 15 lies in the newest run, so no average is given for it. The reading is null and is not
  // worked out from the remaining bars.
  EXPECT_TRUE(gap["readings"]["rolling_vwap_12"].is_null());
}

// 59 closes falling 0.003 a minute from 1.0, then one bar jumping 5 %: the MACD line crosses
// its signal line on the last bar while EMA 26 turns up.
std::vector<Candle> macd_bars() {
  std::vector<double> closes;
  // The last falling close is 1.0 - 0.003 x 58 = 0.826, and the jump takes it to 0.8673.
  for (int i = 0; i < 59; ++i) {
    closes.push_back(1.0 - 0.003 * i);
  }
  closes.push_back(closes.back() * 1.05);
  auto bars = from_closes(closes);
  bars.back().volume = 20.0;
  return bars;
}

TEST(StrategySetup, MacdCrossSignal) {
  const auto bars = macd_bars();
  const double close = bars.back().close;
  // Called without the surrounding evaluation, so freshness, flow and volume checks play no part
  // in the result.
  const auto result = extra_strategies::signal("macd_cross", bars, close, 0.0);
  EXPECT_TRUE(result.hit);
  const Json& r = result.readings;
  EXPECT_THAT(keys_of(r), ::testing::ElementsAre("relative_volume_20", "invalidation", "macd", "signal",
                                                 "previous_macd", "previous_signal", "pattern_signal",
                                                 "bullish_candle", "within_entry_window", "entry_ceiling"));
  // Reference values from an independent computation of the same closes.
  EXPECT_NEAR(r["macd"].get<double>(), -0.017066989727124726, 1e-12);
  EXPECT_NEAR(r["signal"].get<double>(), -0.01970814614151402, 1e-12);
  EXPECT_NEAR(r["previous_macd"].get<double>(), -0.020569052358272333, 1e-12);
  EXPECT_NEAR(r["previous_signal"].get<double>(), -0.02036843524511134, 1e-12);
  // The low of the jump bar, which opened at 0.826 and has a wick of 0.2 %: 0.826 x 0.998.
  EXPECT_NEAR(r["invalidation"].get<double>(), 0.824348, 1e-12);
  EXPECT_DOUBLE_EQ(r["relative_volume_20"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(r["entry_ceiling"].get<double>(), close * 1.005);

  struct Case {
    const char* what;
    double price;
    int bars_dropped;  // from the end
    bool hit;
  };
  // The window is narrow, from the close to 0.5 % above it with the ceiling included. In the last
  // row the jump bar is cut off, so the lines have not crossed and the bar before is still
  // falling.
  const Case cases[] = {
      {"price at the ceiling", close * 1.005, 0, true},
      {"price over the ceiling", close * 1.0051, 0, false},
      {"price under the close", close * 0.999, 0, false},
      {"no jump yet: still falling", 0.826, 1, false},
  };
  for (const Case& c : cases) {
    std::vector<Candle> use(bars.begin(), bars.end() - c.bars_dropped);
    EXPECT_EQ(extra_strategies::signal("macd_cross", use, c.price, 0.0).hit, c.hit) << c.what;
  }
  // A key this function does not handle gives no hit and no readings, and no error.
  EXPECT_FALSE(extra_strategies::signal("ema_cross", bars, close, 0.0).hit);
  EXPECT_TRUE(extra_strategies::signal("ema_cross", bars, close, 0.0).readings.empty());

  const Json setup = evaluate_strategy(flow_token(close, now_after(bars)), bars, settings_for("macd_cross"),
                                       now_after(bars));
  EXPECT_EQ(setup["triggered"], true);
  // The series has exactly 60 bars, so one fewer would leave the setup waiting for history.
  EXPECT_EQ(setup["required_bars"], 60);
  // The strategy's own true or false readings become entry checks of the same name, placed after
  // the four common ones.
  EXPECT_THAT(
      keys_of(setup["readings"]["entry_checks"]),
      ::testing::ElementsAre("selected_pattern", "buy_pressure", "measured_volume", "enabled_confirmation",
                             "pattern_signal", "bullish_candle", "within_entry_window"));
}

// Five bars swinging 2 % (true range 0.022 each), then a green bar with a 4.6 % range.
std::vector<Candle> chase_bars() {
  // Bar 0 opens and closes at 1.0 and ranges only 0.002. It serves to give bar 1 a previous close,
  // and the baseline of 0.022 comes from the four bars after it.
  const double closes[] = {1.0, 1.02, 1.0, 1.02, 1.0};
  std::vector<Candle> bars;
  double previous = 1.0;
  for (std::size_t i = 0; i < 5; ++i) {
    bars.push_back(bar_at(i, previous, std::max(previous, closes[i]) + 0.001,
                          std::min(previous, closes[i]) - 0.001, closes[i]));
    previous = closes[i];
  }
  // Its range of 0.046 is about twice the baseline. It is kept out of that baseline, otherwise the
  // move being judged would raise its own limit.
  bars.push_back(bar_at(5, 1.0, 1.045, 0.999, 1.04, 30.0));
  return bars;
}

TEST(StrategySetup, VolatilityChase) {
  // Baseline ATR 0.022 over a prior close of 1.0: chase limit max(0.015, 0.75 x 0.022) = 1.65 %.
  const double ceiling = 1.04 * 1.0165;
  // A hair under the ceiling, so rounding in the product cannot push the price over the limit.
  const double inside = 1.04 * 1.0164;
  struct Case {
    const char* what;
    double price;
    int64_t buys;
    int64_t sells;
    bool with_usd_volume;
    std::vector<std::string> blocked;
  };
  // This strategy is stricter on flow: 8 buys and 1 sell have a share of 0.89 but are only nine
  // trades, and 6 of 10 is below 0.65. A candle volume three times the earlier ones does not
  // replace USD volume, as the last row shows.
  const Case cases[] = {
      {"chases inside the limit", inside, 9, 1, true, {}},
      {"beyond the chase limit", 1.04 * 1.017, 9, 1, true, {"selected_pattern", "within_entry_window"}},
      {"under ten trades", 1.04, 8, 1, true, {"buy_pressure"}},
      {"share under 0.65", 1.04, 6, 4, true, {"buy_pressure"}},
      {"no USD volume", 1.04, 9, 1, false, {"measured_volume"}},
  };
  for (const Case& c : cases) {
    const auto bars = chase_bars();
    TokenRecord token = flow_token(c.price, now_after(bars), c.buys, c.sells);
    if (c.with_usd_volume) {
      token.volume = WindowValues{};
      token.volume->set("m5", 500.0);
    }
    const Json setup = evaluate_strategy(token, bars, settings_for("volatility_chase"), now_after(bars));
    const Json& r = setup["readings"];
    // Built as an array from the start, so that a row with nothing blocked compares as [] and not
    // as null.
    Json blocked = Json::array();
    for (const std::string& name : c.blocked) {
      blocked.push_back(name);
    }
    EXPECT_EQ(r["blocked_by"], blocked) << c.what;
    EXPECT_EQ(setup["triggered"], c.blocked.empty()) << c.what;
    EXPECT_NEAR(r["baseline_atr"].get<double>(), 0.022, 1e-12) << c.what;
    EXPECT_NEAR(r["baseline_atr_fraction"].get<double>(), 0.022, 1e-12) << c.what;
    EXPECT_NEAR(r["chase_limit_pct"].get<double>(), 1.65, 1e-9) << c.what;
    EXPECT_NEAR(r["entry_ceiling"].get<double>(), ceiling, 1e-12) << c.what;
    // The zone starts at the signal close itself, with no allowance below it, and ends at the
    // chase ceiling.
    EXPECT_DOUBLE_EQ(r["entry_min"].get<double>(), 1.04) << c.what;
    EXPECT_NEAR(r["entry_max"].get<double>(), ceiling, 1e-12) << c.what;
    // Uses the live price and not the signal close, so it grows as the price runs: at the inside
    // price it is about 5.7 %, while the close of 1.04 would give 4 %.
    EXPECT_NEAR(r["gain_3m_pct"].get<double>(), (c.price / 1.0 - 1.0) * 100.0, 1e-9) << c.what;
  }
}

// The volatility policy qualifies exactly when the chase setup triggers, whatever strategy
// the settings select, and reports the setup's readings.
TEST(VolatilityPolicy, QualifiesWhenTheChaseSetupTriggers) {
  const auto bars = chase_bars();
  struct Case {
    const char* what;
    double price;
    bool qualified;
  };
  // The same two prices on either side of the 1.65 % limit as in the chase test, with flow and USD
  // volume that are enough there.
  for (const Case& c : {Case{"inside the chase limit", 1.04 * 1.0164, true},
                        Case{"beyond the chase limit", 1.04 * 1.017, false}}) {
    TokenRecord token = flow_token(c.price, now_after(bars), 9, 1);
    token.volume = WindowValues{};
    token.volume->set("m5", 500.0);
    // The settings name momentum_breakout on purpose. The verdict must still match a setup
    // evaluated with volatility_chase, which is computed below for comparison.
    const volatility_policy::Verdict verdict =
        volatility_policy::evaluate(token, bars, settings_for("momentum_breakout"), now_after(bars));
    EXPECT_EQ(verdict.qualified, c.qualified) << c.what;
    const Json setup = evaluate_strategy(token, bars, settings_for("volatility_chase"), now_after(bars));
    EXPECT_EQ(verdict.details["readings"], setup["readings"]) << c.what;
  }
  // With no bars the policy returns a plain refusal. The clock still comes from the full series,
  // since now_after cannot take an empty one.
  EXPECT_FALSE(volatility_policy::evaluate(flow_token(1.0, now_after(bars), 9, 1), {}, Json::object(), now_after(bars))
                   .qualified);
}

TEST(StrategySetup, TrendWaveIsRouted) {
  const auto bars = breakout_bars();
  const Json setup =
      evaluate_strategy(flow_token(1.02, now_after(bars)), bars, settings_for("trend_wave"), now_after(bars));
  EXPECT_EQ(setup["strategy"], "trend_wave");
  EXPECT_EQ(setup["required_bars"], 64);
  // Seven bars are far from enough for this strategy, and its own wording of the reason, unlike
  // the usual text about building history, shows that the call reached it.
  EXPECT_EQ(setup["reason"], "Trend Wave needs 64 completed contiguous 1m candles");
}

}  // namespace
}  // namespace entry_strategies_test
}  // namespace tavrin
