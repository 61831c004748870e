/*
 * Runs the four analysis bots on small hand-made coins: the scout that ranks coins, then the
 * context, sentiment and level reports for one chosen coin. The coins go into a ListedMarketView;
 * the scout scans the whole view, while the other bots look up the coin by the symbol of an
 * Opportunity. Two kinds of price data are used: plain candles on the coin for the scout and for
 * simulated levels, and a one-minute timeframe for live levels. Expected scores and prices are
 * worked out by hand, so a change to a weight or limit in the bots shows up here as a changed
 * number.
 */
#include "agent_team/agents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_team/market_view.h"
#include "platform/clock.h"
#include "platform/errors.h"

namespace tavrin {
namespace agents_test {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Open, high, low and close are all the same price, so a bar has no range of its own and any
// volatility comes from the step between closes.
Candle bar(double close, double volume = 1.0, int64_t start = 0) {
  return Candle{start, close, close, close, close, volume};
}

// A coin whose last two closes give `move_pct` and whose last volume over the one before gives
// `volume_ratio` (with a base volume of 10).
Coin moving_coin(const std::string& symbol, double move_pct, double volume_ratio, const std::string& dex) {
  // The coin's own price stays at 1.0 while the last close moves, which lets the table check that
  // the scout reports the last close. The base volume of 10 keeps the ratio clear of the floor of
  // 1 on the mean volume.
  Coin coin(symbol, 1.0, {bar(1.0, 10.0), bar(1.0 + move_pct / 100.0, 10.0 * volume_ratio)});
  coin.extras.set("dex", dex);
  return coin;
}

// The scout reads these entries by position: timeframe, direction, fast average, slow average.
Json ema_buy(const std::string& label, double ema9, double ema21) {
  return Json::array({label, "buy", ema9, ema21});
}
// Same layout as the EMA signal, but with the combo name and trigger price at the end. The scout
// joins label and combo, so "3m" and "212 BLR" become "3m 212 BLR".
Json strat_buy(const std::string& label, const std::string& combo, double trigger) {
  return Json::array({label, "buy", combo, trigger});
}

// One coin with its settings, and the opportunity the scout should make of it. "none" means no
// confirmed signal, and an empty combo goes with it.
struct ScoutCase {
  const char* name;
  Coin coin;
  Json settings;
  std::string reason;
  double score;
  std::string ema_signal;
  std::string strat_signal;
  std::string strat_combo;
};

// The scores below add up from parts: a quarter of an upward move in percent, 0.3 for each unit of
// volume ratio above 1, and 1.0 for an EMA buy or 1.15 for a TheStrat buy. A discovery keeps a
// quarter of the sum, a queued coin a tenth, and both have a floor of 0.01.
TEST(Bot1Scout, ClassificationTable) {
  Coin fresh_launch("LAUNCH", 1.0, {bar(1.0, 10.0)});
  fresh_launch.extras.set("dex", "Pump pool");
  // The buy balance is (3 - 1) / (3 + 1) = 0.5, weighted 0.35, and the momentum ratio is 0.5 above
  // 1, weighted 0.08.
  fresh_launch.extras.set("pump_buys_1m", 3);
  fresh_launch.extras.set("pump_sells_1m", 1);
  fresh_launch.extras.set("pump_momentum_ratio", 1.5);

  Coin ema_3m = moving_coin("EMA", 0.4, 1.0, "Solana DEX");
  // One average is written out in decimals and the other with an exponent, which pins down how
  // very small prices appear in the reason text.
  ema_3m.extras.set("ema_tf_signal", ema_buy("3m", 0.00012345678, 1.2345678e-05));

  Coin both = moving_coin("BOTH", 0.4, 1.0, "Solana DEX");
  // With both signals present TheStrat leads and adds its 1.15; the EMA's 1.0 is not added on top,
  // but its signal is still reported.
  both.extras.set("ema_tf_signal", ema_buy("1m", 1.5, 1.25));
  both.extras.set("strat_tf_signal", strat_buy("3m", "212 BLR", 1.0000001));

  Coin ema_sell = moving_coin("SELL", 0.2, 0.7, "Solana DEX");
  // Only buys confirm an entry. With the sell ignored, a move of 0.2 at a volume ratio of 0.7 is
  // too weak and the coin is queued.
  ema_sell.extras.set("ema_tf_signal", Json::array({"1m", "sell", 1.0, 2.0}));

  // Rising own candles with a fresh cross; without a timeframe signal nothing is confirmed.
  std::vector<Candle> rising;
  for (int i = 0; i < 30; ++i) {
    // Falls from 2.0 to 1.76 over 25 bars, then climbs by 0.05 a bar to 2.01. The last step is
    // 0.05 / 1.96, about 2.55 %, and a quarter of that is the expected score 1.25 / 1.96.
    rising.push_back(bar(i < 25 ? 2.0 - 0.01 * i : 1.76 + 0.05 * (i - 24), 10.0));
  }
  Coin own_cross("OWN", 2.0, rising);
  own_cross.extras.set("dex", "Other DEX");

  Coin momentum = moving_coin("MOMO", 0.05, 0.5, "PUMP");
  // Counts are cut to whole numbers before the balance is taken: (4 - 1) / (4 + 1) = 0.6. Using
  // 4.9 as it stands would give 0.66 and a different score.
  momentum.extras.set("pump_buys_1m", 4.9);  // whole part 4
  momentum.extras.set("pump_sells_1m", 1);
  // Given as text on purpose of the case: it must be read as the number 1.2 and add 0.08 x 0.2 to
  // the score.
  momentum.extras.set("pump_momentum_ratio", "1.2");

  // A strategy counts as enabled when its key is missing, so these objects switch off one strategy
  // and leave the other running.
  const Json strat_off = {{"enable_thestrat_strategy", false}};
  const Json ema_off = {{"enable_ema_strategy", false}};

  // A falling price adds nothing but does not subtract either: the coin with move -1.0 and ratio
  // 3.0 has 0.3 x 2 = 0.6 and keeps 0.06 when queued. For the weak coins a tenth of 0.05 is 0.005,
  // which the floor lifts to 0.01.
  const std::vector<ScoutCase> cases = {
      // One bar read as six: move 0, ratio 1, s = 0.5 x 0.35 + 0.5 x 0.08 = 0.215, not momentum-ready.
      {"fresh launchpad coin is a discovery", fresh_launch, Json::object(),
       std::string(SCOUT_DISCOVERY_REASON), 0.215 * 0.25, "none", "none", ""},
      {"3m EMA buy", ema_3m, Json::object(),
       "9/21 EMA bullish crossover on 3m (EMA9 0.00012345678 crossed above EMA21 1.2345678e-05)", 0.1 + 1.0,
       "buy", "none", ""},
      {"TheStrat wins over EMA and carries both", both, Json::object(),
       "TheStrat bullish combo 3m 212 BLR (trigger 1.0000001)", 0.1 + 1.15, "buy", "buy", "3m 212 BLR"},
      {"TheStrat switched off", both, strat_off,
       "9/21 EMA bullish crossover on 1m (EMA9 1.5 crossed above EMA21 1.25)", 0.1 + 1.0, "buy", "none", ""},
      {"both switched off", both, Json{{"enable_thestrat_strategy", false}, {"enable_ema_strategy", false}},
       "unusual up movement + volume activity", 0.1, "none", "none", ""},
      {"EMA switched off leaves TheStrat", both, ema_off,
       "TheStrat bullish combo 3m 212 BLR (trigger 1.0000001)", 0.1 + 1.15, "none", "buy", "3m 212 BLR"},
      {"EMA sell is ignored", ema_sell, Json::object(), std::string(SCOUT_QUEUED_REASON), 0.01, "none",
       "none", ""},
      {"own candles give no signal", own_cross, Json::object(), "unusual up movement + volume activity",
       1.25 / 1.96, "none", "none", ""},
      {"small move with volume", moving_coin("UP", 0.2, 0.9, "Solana DEX"), Json::object(),
       "unusual up movement + volume activity", 0.05, "none", "none", ""},
      {"small move without volume is queued", moving_coin("Q", 0.2, 0.7, "Solana DEX"), Json::object(),
       std::string(SCOUT_QUEUED_REASON), 0.01, "none", "none", ""},
      {"queued keeps a tenth of a larger score", moving_coin("Q2", -1.0, 3.0, "Solana DEX"), Json::object(),
       std::string(SCOUT_QUEUED_REASON), 0.06, "none", "none", ""},
      // A moving launchpad coin without measured momentum stays a discovery: s = 0.25 + 0.3.
      {"moving launchpad coin without momentum", moving_coin("LP", 1.0, 2.0, "Pump pool"), Json::object(),
       std::string(SCOUT_DISCOVERY_REASON), 0.55 * 0.25, "none", "none", ""},
      {"discovery score floor", moving_coin("LP2", 0.0, 1.0, "pump"), Json::object(),
       std::string(SCOUT_DISCOVERY_REASON), 0.01, "none", "none", ""},
      // s = 0.0125 + 0.35 x 0.6 + 0.08 x 0.2 = 0.2385; momentum-ready so not a discovery.
      {"momentum-ready launchpad coin", momentum, Json::object(), "unusual up movement + volume activity",
       0.2385, "none", "none", ""},
  };
  for (const ScoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    ListedMarketView market({c.coin});
    std::vector<Opportunity> found = Bot1Scout().scan(market, c.settings);
    // A hard stop is needed here, since found[0] on an empty result would read past the end of the
    // vector.
    ASSERT_EQ(found.size(), 1u);
    const Opportunity& o = found[0];
    EXPECT_EQ(o.symbol, c.coin.symbol);
    EXPECT_DOUBLE_EQ(o.price, c.coin.candles.back().close);
    EXPECT_EQ(o.reason, c.reason);
    EXPECT_NEAR(o.score, c.score, 1e-9);
    EXPECT_EQ(o.ema_signal, c.ema_signal);
    EXPECT_EQ(o.strat_signal, c.strat_signal);
    EXPECT_EQ(o.strat_combo, c.strat_combo);
  }
}

// The EMA averages are passed on even where TheStrat supplies the reason. The second coin has no
// signals and must show the defaults, not values left over from the coin scanned before it.
TEST(Bot1Scout, SignalFieldsTravelOnlyWithTheirCases) {
  Coin both = moving_coin("BOTH", 0.4, 1.0, "Solana DEX");
  both.extras.set("ema_tf_signal", ema_buy("1m", 1.5, 1.25));
  both.extras.set("strat_tf_signal", strat_buy("3m", "212 BLR", 0.75));
  Coin discovery("NEW", 1.0, {bar(1.0)});
  discovery.extras.set("dex", "pump");
  ListedMarketView market({both, discovery});

  std::vector<Opportunity> found = Bot1Scout().scan(market);
  ASSERT_EQ(found.size(), 2u);
  // The signal coin scores 0.1 + 1.15 and the discovery far less, so the positions in the sorted
  // result are known.
  const Opportunity& strat = found[0];
  EXPECT_DOUBLE_EQ(strat.ema9, 1.5);
  EXPECT_DOUBLE_EQ(strat.ema21, 1.25);
  EXPECT_DOUBLE_EQ(strat.strat_trigger, 0.75);
  EXPECT_NEAR(strat.move_pct, 0.4, 1e-9);
  EXPECT_DOUBLE_EQ(strat.volume_ratio, 1.0);
  const Opportunity& fresh = found[1];
  EXPECT_EQ(fresh.ema_signal, "none");
  EXPECT_EQ(fresh.strat_combo, "");
  EXPECT_DOUBLE_EQ(fresh.strat_trigger, 0.0);
}

TEST(Bot1Scout, SkipsUnusableCoinsAndSortsByScoreKeepingViewOrderOnTies) {
  Coin single("SINGLE", 1.0, {bar(1.0)});
  // This coin, the one with a zero last close and the one without candles must be missing from the
  // result, not listed with a low score.
  single.extras.set("dex", "Solana DEX");  // one bar is enough only on the launchpad
  Coin zero_close = moving_coin("ZERO", 0.0, 1.0, "Solana DEX");
  zero_close.candles.back().close = 0.0;
  Coin no_candles("EMPTY", 1.0);

  ListedMarketView market(
      {moving_coin("A", 0.2, 0.7, "Solana DEX"), single, moving_coin("B", 0.8, 1.0, "Solana DEX"), zero_close,
       moving_coin("C", 0.2, 0.7, "Solana DEX"), no_candles, moving_coin("D", 2.0, 1.0, "Solana DEX")});
  std::vector<std::string> order;
  for (const Opportunity& o : Bot1Scout().scan(market)) {
    order.push_back(o.symbol);
  }
  // D scores 2.0 x 0.25 = 0.5 and B 0.2, while A and C both end at 0.01. The tie needs a stable
  // sort; otherwise C could come before A.
  EXPECT_THAT(order, ElementsAre("D", "B", "A", "C"));
}

TEST(Bot1Scout, VolumeRatioUsesUpToFiveEarlierBars) {
  // Mean of the five bars before the last is 4 (the oldest bar, 100, is outside the window).
  Coin coin("V", 1.0,
            {bar(1.0, 100.0), bar(1.0, 2.0), bar(1.0, 4.0), bar(1.0, 6.0), bar(1.0, 2.0), bar(1.0, 6.0),
             bar(1.0, 12.0)});
  coin.extras.set("dex", "Solana DEX");
  ListedMarketView market({coin});
  // (2 + 4 + 6 + 2 + 6) / 5 = 4 and 12 / 4 = 3. If the oldest bar counted too, the mean would be
  // 20 and the ratio 0.6.
  EXPECT_DOUBLE_EQ(Bot1Scout().scan(market).at(0).volume_ratio, 3.0);

  // Quiet bars: the mean is floored at 1.
  Coin quiet("Q", 1.0, {bar(1.0, 0.2), bar(1.0, 0.5)});
  quiet.extras.set("dex", "Solana DEX");
  // The earlier volume of 0.2 is replaced by 1, so the ratio is 0.5 / 1 and not 2.5. Without the
  // floor, tiny volumes would look like a surge.
  EXPECT_DOUBLE_EQ(Bot1Scout().scan(ListedMarketView({quiet})).at(0).volume_ratio, 0.5);
}

// ------------------------------------------------------------------------------------------

Coin evidence_coin(const Json& evidence, const std::string& dex = "") {
  Coin coin("M", 1.0);
  // Null leaves the key out altogether, while an empty object stores evidence with nothing in it.
  // The bots have to cope with both, so the two must stay distinct here.
  if (!evidence.is_null()) {
    coin.extras.set("market_evidence", evidence);
  }
  if (!dex.empty()) {
    coin.extras.set("dex", dex);
  }
  return coin;
}

// Stands in for the scout's result; the three report tests use it mainly to name the coin to look
// up, and the level tests also take its price as entry.
Opportunity opportunity_for(const std::string& symbol, double price = 1.0) {
  return Opportunity(symbol, price, 0.0, 1.0, "test", 0.5);
}

// The impact is one-sided: risk-off makes it adverse, but risk-on is no more than mixed. A clear
// regime in either direction has confidence 0.65; a mixed regime or absent evidence gives 0.5, and
// a coin without a venue reads "unknown".
TEST(Bot2Context, RegimeTable) {
  struct Case {
    Json evidence;
    std::string dex;
    std::string regime, market_context, impact;
    double confidence;
  };
  const std::vector<Case> cases = {
      {Json{{"regime", "risk-off"}}, "Solana DEX", "risk-off",
       "Broad market regime: risk-off; venue: Solana DEX", "adverse", 0.65},
      {Json{{"regime", "risk-on"}}, "Pump pool", "risk-on", "Broad market regime: risk-on; venue: Pump pool",
       "mixed", 0.65},
      {Json{{"regime", "mixed"}}, "", "mixed", "Broad market regime: mixed; venue: unknown", "mixed", 0.5},
      {Json::object(), "", "mixed", "Broad market regime: mixed; venue: unknown", "mixed", 0.5},
      {nullptr, "Other DEX", "mixed", "Broad market regime: mixed; venue: Other DEX", "mixed", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.market_context);
    ListedMarketView market({evidence_coin(c.evidence, c.dex)});
    ContextReport report = Bot2Context().investigate(market, opportunity_for("M"));
    EXPECT_EQ(report.symbol, "M");
    EXPECT_EQ(report.catalyst, "No independently verified catalyst supplied");
    EXPECT_EQ(report.market_context, c.market_context);
    EXPECT_EQ(report.impact, c.impact);
    EXPECT_DOUBLE_EQ(report.confidence, c.confidence);
    EXPECT_EQ(*report.extras.find("regime"), c.regime);
    EXPECT_EQ(*report.extras.find("source"), "structured broad-market observations");
  }
}

// The number of trades counts as well as their balance: 4 against 1 has a balance of 0.6 and stays
// mixed, while 7.9 against 2.5 has only 0.52 and is bullish. No trades at all must give zeros, not
// a division by zero.
TEST(Bot3Sentiment, FlowTable) {
  struct Case {
    Json evidence;
    std::string classification;
    double bullish, bearish, balance;
    std::string summary;
  };
  const std::vector<Case> cases = {
      {Json{{"buys", 4}, {"sells", 1}}, "mixed", 0.8, 0.2, 0.6,
       "Observed 1m flow: 4 buys / 1 sells; social sentiment unavailable"},
      {Json{{"buys", 5}, {"sells", 1}}, "bullish", 5.0 / 6, 1.0 / 6, 4.0 / 6,
       "Observed 1m flow: 5 buys / 1 sells; social sentiment unavailable"},
      {Json{{"buys", 3}, {"sells", 5}}, "bearish", 0.375, 0.625, -0.25,
       "Observed 1m flow: 3 buys / 5 sells; social sentiment unavailable"},
      {Json{{"buys", "7.9"}, {"sells", 2.5}}, "bullish", 7.9 / 10.4, 2.5 / 10.4, 5.4 / 10.4,
       "Observed 1m flow: 7 buys / 2 sells; social sentiment unavailable"},
      {Json::object(), "mixed", 0.0, 0.0, 0.0,
       "Observed 1m flow: 0 buys / 0 sells; social sentiment unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.summary);
    ListedMarketView market({evidence_coin(c.evidence)});
    SentimentReport report = Bot3Sentiment().analyze(market, opportunity_for("M"));
    EXPECT_EQ(report.classification, c.classification);
    EXPECT_NEAR(report.bullish, c.bullish, 1e-12);
    EXPECT_NEAR(report.bearish, c.bearish, 1e-12);
    EXPECT_DOUBLE_EQ(report.hype, 0.0);
    EXPECT_EQ(report.summary, c.summary);
    EXPECT_NEAR(report.extras.find("flow_balance")->get<double>(), c.balance, 1e-12);
    EXPECT_EQ(*report.extras.find("source"), "measured trade counts; participants/concentration unverified");
  }
}

// ------------------------------------------------------------------------------------------

const int64_t NOW = 1'700'000'000'000;

// A live coin whose one-minute bars (oldest first) end just before now.
Coin live_coin(const std::vector<std::array<double, 3>>& low_high_close) {
  TimeframeResult minute;
  // One extra minute is taken off, so the newest bar starts two minutes before NOW and has been
  // closed for a minute. With four bars the first starts five minutes before NOW.
  const int64_t first = NOW - static_cast<int64_t>(low_high_close.size() + 1) * 60000;
  for (std::size_t i = 0; i < low_high_close.size(); ++i) {
    const auto& [low, high, close] = low_high_close[i];
    // Open is set to the close, as the rows give only low, high and close.
    minute.candles.push_back(Candle{first + static_cast<int64_t>(i) * 60000, close, high, low, close, 1.0});
  }
  Coin coin("LIVE", 1.0);
  coin.extras.set("volatility_mode", true);
  // The bars go in only as the "1m" timeframe; the coin's own candle list stays empty, which is
  // what separates it from the simulated coin below.
  coin.timeframes = std::make_shared<const TimeframeResults>(TimeframeResults{{"1m", std::move(minute)}});
  return coin;
}

// The stop is the invalidation price, a quarter of the ATR below support, but at least 0.5 % under
// the entry. The target is a multiple of the resulting risk: 2.0 in an uptrend, 1.25 otherwise. So
// a stop at 0.9 gives 1.0 + 2 x 0.1 = 1.2.
TEST(Bot4Levels, TrendAndLevelsTable) {
  // Rising closes inside a 0.92..1.0 range: ATR 0.08, support 0.92, invalidation 0.92 - 0.02 = 0.9.
  Coin rising = live_coin({{0.92, 1.0, 0.93}, {0.92, 1.0, 0.95}, {0.92, 1.0, 0.97}, {0.92, 1.0, 0.99}});
  // One bar fewer with the same range, so the levels must equal those of the coin above; it shows
  // that three closes are enough for the trend.
  Coin three_closes = live_coin({{0.92, 1.0, 0.93}, {0.92, 1.0, 0.96}, {0.92, 1.0, 0.99}});
  // Falling flat bars: ATR 0.01, support 1.0, invalidation 0.9975, so the stop is the 0.5 % floor.
  Coin falling = live_coin({{1.02, 1.02, 1.02}, {1.01, 1.01, 1.01}, {1.0, 1.0, 1.0}});
  // A simulated coin has no one-minute timeframe: never an uptrend, whatever its candles do.
  Coin simulated("SIM", 1.0, {bar(0.9), bar(0.95), bar(1.0)});

  struct Case {
    const char* name;
    Coin coin;
    std::string trend;
    double stop, target, risk_pct, reward_pct, risk_reward;
  };
  const std::vector<Case> cases = {
      {"uptrend below a wide invalidation", rising, "uptrend", 0.9, 1.2, 0.1, 0.2, 2.0},
      {"three one-minute closes can make an uptrend", three_closes, "uptrend", 0.9, 1.2, 0.1, 0.2, 2.0},
      {"downtrend with the stop floor", falling, "downtrend", 0.995, 1.00625, 0.005, 0.00625, 1.25},
      // Simulator bars 0.9..1.0: ATR 0.05, support 0.9, invalidation 0.8875.
      {"simulated coin", simulated, "downtrend", 0.8875, 1.140625, 0.1125, 0.140625, 1.25},
  };
  // Set to the same instant the live bars are built around, so that they are fresh when the levels
  // are mapped.
  ManualClock clock(NOW);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListedMarketView market({c.coin});
    LevelReport report = Bot4Levels().map_levels(market, opportunity_for(c.coin.symbol, 1.0), clock);
    EXPECT_EQ(report.symbol, c.coin.symbol);
    EXPECT_EQ(report.trend, c.trend);
    EXPECT_DOUBLE_EQ(report.entry, 1.0);
    EXPECT_NEAR(report.stop, c.stop, 1e-12);
    EXPECT_NEAR(report.target, c.target, 1e-12);
    EXPECT_NEAR(report.risk_pct, c.risk_pct, 1e-12);
    EXPECT_NEAR(report.reward_pct, c.reward_pct, 1e-12);
    EXPECT_NEAR(report.risk_reward, c.risk_reward, 1e-9);
    const Json* plan = report.extras.find("plan");
    ASSERT_NE(plan, nullptr);
    EXPECT_EQ((*plan)["version"], "evidence-v2");
  }
}

// A trend wave setup brings its own levels: entry 1.0 and stop 0.9 make a risk of 0.1, and the
// ratio 2.0 from the readings puts the target at 1.2. The plan's version tells it apart from the
// "evidence-v2" plans above.
TEST(Bot4Levels, TrendWaveSetupTakesTrendWavePlan) {
  ManualClock clock(NOW);
  ListedMarketView market({live_coin({{0.92, 1.0, 0.93}, {0.92, 1.0, 0.99}})});
  Json setup = {{"strategy", "trend_wave"},
                {"direction", "long"},
                {"triggered", true},
                {"data_ready", true},
                {"available_bars", 64},
                {"readings",
                 {{"atr", 0.01},
                  {"swing_low", 0.91},
                  {"stop", 0.9},
                  {"risk_reward", 2.0},
                  {"entry_min", 0.99},
                  {"entry_max", 1.0}}}};
  Opportunity wave = opportunity_for("LIVE", 1.0);
  wave.extras.set("selected_setup", setup);
  LevelReport report = Bot4Levels().map_levels(market, wave, clock);
  EXPECT_EQ(report.trend, "uptrend");
  EXPECT_NEAR(report.stop, 0.9, 1e-12);
  EXPECT_NEAR(report.target, 1.2, 1e-12);
  EXPECT_EQ((*report.extras.find("plan"))["version"], "trend-wave-v1");

  // Nothing but the direction changes, so the error below can only come from that.
  setup["direction"] = "short";
  wave.extras.set("selected_setup", setup);
  EXPECT_THROW(
      {
        try {
          Bot4Levels().map_levels(market, wave, clock);
        } catch (const ValueError& error) {
          EXPECT_STREQ(error.what(), "Trend Wave needs current long setup with a valid swing stop");
          // Passes the error on after its text is checked; if it ended here, EXPECT_THROW would
          // see no exception and fail.
          throw;
        }
      },
      ValueError);
}

// The three report bots share one rule for a symbol outside the view: an error of kind Key, not an
// empty or neutral report that could be taken for a real one.
TEST(AnalysisBots, UnknownSymbolIsALookupError) {
  ListedMarketView market({evidence_coin(Json::object())});
  const Opportunity stranger = opportunity_for("NOT-IN-VIEW");
  const std::vector<std::function<void()>> calls = {
      [&] { Bot2Context().investigate(market, stranger); },
      [&] { Bot3Sentiment().analyze(market, stranger); },
      [&] { Bot4Levels().map_levels(market, stranger, ManualClock()); },
  };
  for (const auto& call : calls) {
    try {
      call();
      // Without this line a call that returned normally would let the test pass, because the only
      // other check sits in the catch block.
      ADD_FAILURE() << "no error for a symbol outside the view";
    } catch (const TavrinError& error) {
      EXPECT_EQ(error.kind(), ErrorKind::Key);
    }
  }
}

}  // namespace
}  // namespace agents_test
}  // namespace tavrin
