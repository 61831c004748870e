/*
 * Tests the life of a trade plan in three stages. `chart_plan` turns candles into price levels, an
 * entry band and a readiness flag; `plan_problem` reports the first reason a plan can't be used,
 * or nothing; `challenge_plan` adds costs, depth and risk notes to a plan held in a level report.
 * Time comes from a manual clock, so freshness and expiry are exact. Clock and candle times are in
 * milliseconds, while plan timestamps are in seconds.
 */
#include "trading_core/trade_planning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {
namespace trade_planning_test {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;
constexpr int64_t k3m = 180000;

// The prices are the same in every bar, so the start times alone decide whether a live plan is
// ready.
std::vector<Candle> flat_bars(const std::vector<int64_t>& starts) {
  std::vector<Candle> bars;
  for (int64_t start : starts) {
    bars.push_back(Candle{start, 1.0, 1.01, 0.99, 1.0, 3.0});
  }
  return bars;
}

// Builds a coin with observed bars under one timeframe, which makes `chart_plan` read those
// instead of its candle argument. The bars are moved into a shared const map, so they can't be
// altered through the coin afterwards. The `volatility_mode` extra selects the 1m rules.
Coin live_coin(const std::string& timeframe, std::vector<Candle> bars, bool volatility = false) {
  Coin coin("MINT", 1.0);
  TimeframeResult result;
  result.candles = std::move(bars);
  coin.timeframes = std::make_shared<const TimeframeResults>(TimeframeResults{{timeframe, std::move(result)}});
  if (volatility) {
    coin.extras.set("volatility_mode", true);
  }
  return coin;
}

// Keeps the mapping's own order, so comparing against a list checks key order as well as presence.
std::vector<std::string> keys_of(const Json& mapping) {
  std::vector<std::string> keys;
  for (auto it = mapping.begin(); it != mapping.end(); ++it) {
    keys.push_back(it.key());
  }
  return keys;
}

TEST(ChartPlanTest, SimulatorBarsGiveLevelsBandAndAtr) {
  ManualClock clock(kNow);
  // Five bars go in and four survive, which just meets the minimum of 4. The third has its low at
  // 2.0, above its high of 1.0. If it were kept, or its close used as the previous close, the next
  // true range would change: 1.25 against a close of 1.0 is 0.25, not 0.1.
  const std::vector<Candle> candles = {
      {0, 1.0, 1.2, 0.9, 1.1},    {1, 1.1, 1.3, 1.0, 1.2},
      {2, 1.0, 1.0, 2.0, 1.0},  // low above close: dropped
      {3, 1.2, 1.25, 1.15, 1.2},  {4, 1.2, 1.6, 1.2, 1.5},
  };
  const Json plan = chart_plan(Coin("SIM", 1.5), candles, 1.5, clock);

  EXPECT_EQ(keys_of(plan), (std::vector<std::string>{
                               "version", "ready", "source", "timeframe", "minimum_candles", "candles", "created_at",
                               "expires_at", "entry_min", "entry_max", "invalidation", "atr", "atr_fraction",
                               "support", "resistance", "unknown_security", "notes"}));
  EXPECT_EQ(plan["version"], "evidence-v2");
  // The start times are 0, 1, 3 and 4 after the drop, so simulator bars are not held to the
  // spacing and freshness rules that live bars must meet.
  EXPECT_EQ(plan["ready"], true);
  EXPECT_EQ(plan["source"], "simulator candles");
  EXPECT_EQ(plan["timeframe"], "3m");
  EXPECT_EQ(plan["minimum_candles"], 4);
  EXPECT_EQ(plan["candles"], 4);
  // True ranges after the first kept bar: 0.3, 0.1 (against the kept neighbour), 0.4.
  const double atr = 0.8 / 3;
  EXPECT_NEAR(plan["atr"].get<double>(), atr, 1e-12);
  EXPECT_NEAR(plan["atr_fraction"].get<double>(), atr / 1.5, 1e-12);
  EXPECT_EQ(plan["support"], 0.9);
  EXPECT_EQ(plan["resistance"], 1.6);
  // The invalidation sits a quarter of an ATR under support: 0.9 − 0.25 × 0.2667 is about 0.8333.
  EXPECT_NEAR(plan["invalidation"].get<double>(), 0.9 - 0.25 * atr, 1e-12);
  // ATR is about 18 % of the price here, so the band hits its cap and runs from 1.47 to 1.53.
  EXPECT_NEAR(plan["entry_min"].get<double>(), 1.5 * 0.98, 1e-12);  // wide ATR: 2 % cap
  EXPECT_NEAR(plan["entry_max"].get<double>(), 1.5 * 1.02, 1e-12);
  EXPECT_DOUBLE_EQ(plan["created_at"].get<double>(), kNow / 1000.0);
  // A plan lives 30 seconds from the clock reading at which it was made.
  EXPECT_DOUBLE_EQ(plan["expires_at"].get<double>(), kNow / 1000.0 + 30);
  EXPECT_EQ(plan["unknown_security"], true);
  EXPECT_EQ(plan["notes"], Json::array());
}

TEST(ChartPlanTest, ZeroAtrGivesTheNarrowestBand) {
  // Identical flat bars have no range at all. The band still keeps a floor of 0.2 % each way,
  // 1.996 to 2.004 around 2.0, and with nothing to subtract the invalidation equals support.
  const std::vector<Candle> candles(4, Candle{0, 2.0, 2.0, 2.0, 2.0, 1});
  const ManualClock clock(kNow);
  const Json plan = chart_plan(Coin("SIM", 2.0), candles, 2.0, clock);
  EXPECT_EQ(plan["atr"], 0.0);
  EXPECT_NEAR(plan["entry_min"].get<double>(), 2.0 * 0.998, 1e-12);
  EXPECT_NEAR(plan["entry_max"].get<double>(), 2.0 * 1.002, 1e-12);
  EXPECT_EQ(plan["invalidation"], 2.0);
}

TEST(ChartPlanTest, OnlyTheLast22BarsAndLast14RangesCount) {
  std::vector<Candle> candles;
  // Bars 0 to 14 are wild and 15 to 29 calm. The last 22 are bars 8 to 29, giving 21 ranges, of
  // which the last 14 belong to bars 16 to 29 and are all 0.1. One more range would bring in bar
  // 15, which measures 5.05 against the previous close of 6.0 and would spoil the average.
  for (int i = 0; i < 30; ++i) {
    if (i < 15) {
      candles.push_back({i, 5.0, 10.0, 1.0, 6.0, 1});  // wild early bars
    } else {
      candles.push_back({i, 1.0, 1.05, 0.95, 1.0, 1});
    }
  }
  const ManualClock clock(kNow);
  const Json plan = chart_plan(Coin("SIM", 1.0), candles, 1.0, clock);
  EXPECT_EQ(plan["candles"], 22);
  EXPECT_NEAR(plan["atr"].get<double>(), 0.1, 1e-12);
  EXPECT_EQ(plan["support"], 0.95);
}

TEST(ChartPlanTest, NoUsableBarsLeavesEverythingAtThePrice) {
  // One bar has its high below its low and the other has zero prices, so both are dropped. The
  // levels then fall back to the price of 3.0 instead of zero or infinity.
  const std::vector<Candle> broken = {{0, 1.0, 0.5, 2.0, 1.0, 0}, {1, 0.0, 0.0, 0.0, 0.0, 0}};
  const ManualClock clock(kNow);
  const Json plan = chart_plan(Coin("SIM", 3.0), broken, 3.0, clock);
  EXPECT_EQ(plan["ready"], false);
  EXPECT_EQ(plan["candles"], 0);
  EXPECT_EQ(plan["atr"], 0.0);
  EXPECT_EQ(plan["support"], 3.0);
  EXPECT_EQ(plan["resistance"], 3.0);
  EXPECT_EQ(plan["invalidation"], 3.0);
}

// `now` is the clock reading in milliseconds at which the plan is built, so the same bars can be
// fresh in one case and stale in another.
struct LiveCase {
  const char* name;
  Coin coin;
  int64_t now;
  bool ready;
  const char* source;
};

TEST(ChartPlanTest, LiveBarsMustBeConsecutiveAndFresh) {
  const int64_t s = kNow - 10 * k3m;
  // A bar ends one width after its start, so the fourth bar, which starts at `s + 3 * k3m`, ends
  // here. Most cases set their clock relative to this moment.
  const int64_t last_end = s + 4 * k3m;
  // Each failing row breaks one condition. A last bar that ended 360 s ago still passes, but 400 s
  // is stale; one millisecond before its end it is still open; a shift of one second breaks the
  // sequence. Volatility mode needs two 1m bars, and its last one ended 60 s before the clock. In
  // the last row the coin has bars only under 1m, so the 3m lookup finds none.
  const std::vector<LiveCase> cases = {
      {"fresh and consecutive", live_coin("3m", flat_bars({s, s + k3m, s + 2 * k3m, s + 3 * k3m})), last_end + 1000,
       true, "completed observed 3m bars"},
      {"last bar ended two widths ago", live_coin("3m", flat_bars({s, s + k3m, s + 2 * k3m, s + 3 * k3m})),
       last_end + 2 * k3m, true, "completed observed 3m bars"},
      {"last bar ended 400 s ago", live_coin("3m", flat_bars({s, s + k3m, s + 2 * k3m, s + 3 * k3m})),
       last_end + 400000, false, "completed observed 3m bars"},
      {"last bar still open", live_coin("3m", flat_bars({s, s + k3m, s + 2 * k3m, s + 3 * k3m})), last_end - 1,
       false, "completed observed 3m bars"},
      {"gap between bars", live_coin("3m", flat_bars({s, s + k3m, s + 2 * k3m + 1000, s + 3 * k3m + 1000})),
       last_end + 2000, false, "completed observed 3m bars"},
      {"too few bars", live_coin("3m", flat_bars({s + 2 * k3m, s + 3 * k3m})), last_end + 1000, false,
       "completed observed 3m bars"},
      {"volatility mode reads two 1m bars", live_coin("1m", flat_bars({kNow - 180000, kNow - 120000}), true),
       kNow, true, "completed observed 1m bars"},
      {"missing timeframe reads no bars", live_coin("1m", flat_bars({s, s + k3m, s + 2 * k3m, s + 3 * k3m})),
       last_end + 1000, false, "completed observed 3m bars"},
  };
  // These six usable bars would satisfy the minimum of 4, so a fallback to them would show up as a
  // ready plan with the simulator source.
  const std::vector<Candle> ignored(6, Candle{0, 1.0, 1.0, 1.0, 1.0, 1});
  for (const auto& c : cases) {
    ManualClock clock(c.now);
    const Json plan = chart_plan(c.coin, ignored, 1.0, clock);
    EXPECT_EQ(plan["ready"], c.ready) << c.name;
    EXPECT_EQ(plan["source"], c.source) << c.name;
  }
}

TEST(ChartPlanTest, StaleLiveBarsWaitForFreshOnes) {
  const int64_t s = kNow - 20 * k3m;
  // The clock stands 400 s past the end of the last bar. The plan takes its creation time from
  // that same clock, so it has not expired and the waiting message is what comes out.
  ManualClock clock(s + 4 * k3m + 400000);
  const Json plan = chart_plan(live_coin("3m", flat_bars({s, s + k3m, s + 2 * k3m, s + 3 * k3m})), {}, 1.0, clock);
  EXPECT_EQ(plan_problem(plan, std::nullopt, clock.now_seconds()),
            "waiting for 4 consecutive completed 3m observation bars");
}

struct ProblemCase {
  const char* name;
  Json plan;
  // Empty means the price is not checked. That differs from NaN, which is a given price that can't
  // be read and is refused.
  std::optional<double> price;
  // In seconds, to match the plan's `created_at` and `expires_at`.
  double now;
  std::optional<std::string> expected;
};

TEST(PlanProblemTest, FirstProblemWins) {
  const double created = 1'700'000'000.0;
  // A plan that passes at a price of 1.0. The invalidation of 0.99 lies inside the band of 0.98 to
  // 1.02 on purpose: a price can then be within the band and still breach the invalidation.
  const Json ready = {{"ready", true},        {"timeframe", "1m"},     {"minimum_candles", 2},
                      {"created_at", created}, {"expires_at", created + 30},
                      {"entry_min", 0.98},     {"entry_max", 1.02},     {"invalidation", 0.99},
                      {"security_issues", Json::array()}};
  // Copies the passing plan and replaces one key, so a row's result can be traced to that key
  // alone.
  auto with = [&ready](const char* key, Json value) {
    Json plan = ready;
    plan[key] = std::move(value);
    return plan;
  };
  const double nan = std::nan("");
  // A price of 0.97 is both under the band and under the invalidation, and the band message is the
  // one returned, so that check comes first. A plan with no counts of its own reports the defaults
  // of 4 bars and 3m. Expiry starts after `expires_at`: 30 s is still good, 31 s is not.
  const std::vector<ProblemCase> cases = {
      {"absent plan", nullptr, 1.0, created, std::nullopt},
      {"not a mapping", Json::array(), 1.0, created, std::nullopt},
      {"not ready, defaults", Json{{"ready", false}}, 1.0, created,
       "waiting for 4 consecutive completed 3m observation bars"},
      {"not ready, own counts", with("ready", false), 1.0, created,
       "waiting for 2 consecutive completed 1m observation bars"},
      {"expired 31 s after creation", ready, 1.0, created + 31, "trade plan expired; fresh review required"},
      {"expiry is inclusive", ready, 1.0, created + 30, std::nullopt},
      {"security issues", with("security_issues", {"mint authority active", "top holder 40%"}), 1.0, created,
       "mint authority active; top holder 40%"},
      {"price above band", ready, 1.03, created, "price left reviewed entry range; wait for a fresh plan"},
      {"price below band", ready, 0.97, created, "price left reviewed entry range; wait for a fresh plan"},
      {"unreadable price", ready, nan, created, "price left reviewed entry range; wait for a fresh plan"},
      {"price at invalidation", ready, 0.99, created, "chart invalidation level breached"},
      {"price at band edge", ready, 1.02, created, std::nullopt},
      {"no price given", ready, std::nullopt, created, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_problem(c.plan, c.price, c.now), c.expected) << c.name;
  }
}

// GoogleTest builds a new fixture for each test, so the clock and settings start the same every
// time. The default order is 25 USD.
class ChallengePlanTest : public ::testing::Test {
 protected:
  // The plan travels in the report's `extras` under `plan`. Its one existing note lets the tests
  // see that new notes are added after it rather than replacing it.
  LevelReport levels_with_plan() {
    LevelReport levels("MINT", "uptrend", 1.0, 0.95, 1.1, 0.05, 0.1, 2.0);
    levels.extras.set("plan", Json{{"version", "evidence-v2"}, {"ready", true}, {"notes", {"kept note"}}});
    return levels;
  }
  ManualClock clock_{kNow};
  Json settings_ = {{"ai_trade_usd", 25}};
};

TEST_F(ChallengePlanTest, WithoutAPlanNothingChanges) {
  LevelReport levels("MINT", "uptrend", 1.0, 0.95, 1.1, 0.05, 0.1, 2.0);
  EXPECT_FALSE(challenge_plan(levels, TokenRecord{}, settings_, 0.0001, 100.0, clock_).has_value());
  // The call must not leave an empty plan behind either.
  EXPECT_TRUE(levels.extras.empty());
}

TEST_F(ChallengePlanTest, ChargesFeesAndMissingDepth) {
  LevelReport levels = levels_with_plan();
  TokenRecord token;
  // Zero liquidity counts as unknown depth. The impact is then null, not 0, and a note says the
  // cost is a lower bound.
  token.liquidity = 0.0;
  const auto plan = challenge_plan(levels, token, settings_, 0.0001, 100.0, clock_);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(keys_of(*plan), (std::vector<std::string>{"version", "ready", "notes", "cost_fraction",
                                                     "exit_cost_fraction", "fee_fraction", "depth_impact_fraction",
                                                     "cost_source", "depth_known", "order_usd", "security_issues",
                                                     "risk_label"}));
  // Fees cover two transactions, each the 0.0001 SOL passed in plus 0.000005 SOL. At 100 USD per
  // SOL that is 0.021 USD, or 0.00084 of the 25 USD order. The round trip adds a flat 0.01 to
  // reach 0.01084, and the exit is charged half of that.
  EXPECT_NEAR((*plan)["fee_fraction"].get<double>(), 0.00084, 1e-15);
  EXPECT_NEAR((*plan)["cost_fraction"].get<double>(), 0.01084, 1e-15);
  EXPECT_NEAR((*plan)["exit_cost_fraction"].get<double>(), 0.00542, 1e-15);
  EXPECT_TRUE((*plan)["depth_impact_fraction"].is_null());
  EXPECT_EQ((*plan)["cost_source"], "estimated fees/depth reserve");
  EXPECT_EQ((*plan)["depth_known"], false);
  EXPECT_EQ((*plan)["order_usd"], 25.0);
  EXPECT_EQ((*plan)["security_issues"], Json::array());
  EXPECT_EQ((*plan)["risk_label"], "Unknown");
  EXPECT_EQ((*plan)["notes"],
            Json({"kept note", "pool depth unavailable; execution cost is a lower-bound estimate"}));
  ASSERT_NE(levels.extras.find("plan"), nullptr);
  // The result is also written back to the report, so later readers of `extras` see the same plan
  // that was returned.
  EXPECT_EQ(*levels.extras.find("plan"), *plan);
}

TEST_F(ChallengePlanTest, KnownDepthAddsImpactAndSolSizedOrders) {
  LevelReport levels = levels_with_plan();
  TokenRecord token;
  token.liquidity = 3000.0;
  // A USD size of 0 hands over to the SOL size: 0.1 SOL at 150 USD is a 15 USD order.
  const Json sol_settings = {{"ai_trade_usd", 0}, {"ai_trade_sol", 0.1}};
  const auto plan = challenge_plan(levels, token, sol_settings, 0.0, 150.0, clock_);
  ASSERT_TRUE(plan.has_value());
  EXPECT_DOUBLE_EQ((*plan)["order_usd"].get<double>(), 15.0);
  // The impact is twice the order over the pool's liquidity: 2 × 15 / 3000.
  EXPECT_DOUBLE_EQ((*plan)["depth_impact_fraction"].get<double>(), 0.01);
  // With the passed fee at 0, the 0.000005 SOL per transaction remains, which makes 0.0001 of the
  // order. The round trip is then 0.01 flat, 0.0001 fees and 0.01 impact, 0.0201 in all, and the
  // exit half of it.
  const double fees = 2 * 0.000005 * 150 / 15;
  EXPECT_DOUBLE_EQ((*plan)["cost_fraction"].get<double>(), 0.01 + fees + 0.01);
  EXPECT_DOUBLE_EQ((*plan)["exit_cost_fraction"].get<double>(), 0.005 + fees / 2 + 0.005);
  EXPECT_EQ((*plan)["depth_known"], true);
  EXPECT_EQ((*plan)["notes"], Json({"kept note"}));
}

struct NoteCase {
  const char* name;
  // Pool age relative to `kNow`. Empty leaves the token without a creation time, and a negative
  // age puts the creation in the future.
  std::optional<int64_t> pool_age_ms;
  double market_cap;
  const char* token_name;
  Json expected_new_notes;
};

TEST_F(ChallengePlanTest, RiskNotes) {
  const std::string young = "new pool in $100k\u2013$400k cap range; elevated manipulation risk";
  const std::string company = "company-like name; affiliation unverified";
  // The young-pool note needs both an age and a cap in range. Age 0 counts, but exactly 30 minutes
  // is already out. The cap range includes both ends, 100000 and 400000, and 400001 falls outside.
  // The name check is independent, so both notes can appear, with the pool note first.
  const std::vector<NoteCase> cases = {
      {"young pool in the cap range", 10 * 60000, 200000, "Doge", {young}},
      {"cap range is inclusive", 0, 400000, "Doge", {young}},
      {"pool older than 30 minutes", 30 * 60000, 200000, "Doge", Json::array()},
      {"pool created in the future", -1000, 200000, "Doge", Json::array()},
      {"cap above range", 60000, 400001, "Doge", Json::array()},
      {"no creation time", std::nullopt, 200000, "Doge", Json::array()},
      {"company-like name", std::nullopt, 0, "Space X Inu", {company}},
      {"both", 60000, 100000, "NVIDIA AI", {young, company}},
  };
  for (const auto& c : cases) {
    LevelReport levels = levels_with_plan();
    TokenRecord token;
    // Positive liquidity keeps the note about unavailable depth out of the expected lists.
    token.liquidity = 1000.0;
    token.market_cap = c.market_cap;
    token.name = c.token_name;
    if (c.pool_age_ms) {
      token.pair_created_at = kNow - *c.pool_age_ms;
    }
    // The braces make a one-element array, which the loop then extends in the order the notes
    // should appear.
    Json expected = {"kept note"};
    for (const auto& note : c.expected_new_notes) {
      expected.push_back(note);
    }
    EXPECT_EQ((*challenge_plan(levels, token, settings_, 0.0, 100.0, clock_))["notes"], expected) << c.name;
  }
}

TEST_F(ChallengePlanTest, ChallengingAgainKeepsOneCopyOfEachNote) {
  LevelReport levels = levels_with_plan();
  TokenRecord token;
  token.name = "Gemini";
  // This first call stores its result in `levels`, so the second starts from a plan that already
  // has all three notes. Appending without looking for duplicates would leave five. The token has
  // no liquidity set, which is why the depth note is among them.
  challenge_plan(levels, token, settings_, 0.0, 100.0, clock_);
  const auto again = challenge_plan(levels, token, settings_, 0.0, 100.0, clock_);
  EXPECT_EQ((*again)["notes"], Json({"kept note", "pool depth unavailable; execution cost is a lower-bound estimate",
                                      "company-like name; affiliation unverified"}));
}

}  // namespace
}  // namespace trade_planning_test
}  // namespace tavrin
