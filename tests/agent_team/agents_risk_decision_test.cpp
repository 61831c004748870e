/*
 * Checks how a risk review turns account state, reports and settings into a verdict with a
 * position size, and how the decision step turns such a verdict into BUY, WAIT or SKIP. RiskInputs
 * builds one passing set of inputs, and the table cases bend a few fields of a fresh set, so a
 * different result comes from that change. The decision tests do not run a review: they hand
 * decide a ready-made RiskDecision and put the net reward and loss into the plan themselves. Both
 * fixtures stamp plans with the runtime clock that the bots also receive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_team/agents.h"
#include "agent_team/probability_learning.h"
#include "kit/test_runtime.h"
#include "platform/errors.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace agents_risk_decision_test {
namespace {

using ::testing::DoubleNear;
using ::testing::StartsWith;

// A plan that is ready, fresh and holds a price of 1.0 inside its entry band.
Json usable_plan(const Clock& clock) {
  // Both stamps come from the clock passed in, so it has to be the one the bot under test reads;
  // the plan then has 30 seconds left.
  return Json{{"version", "evidence-v2"}, {"ready", true},        {"timeframe", "1m"},
              {"entry_min", 0.9},         {"entry_max", 1.1},     {"invalidation", 0.5},
              {"created_at", clock.now_seconds()}, {"expires_at", clock.now_seconds() + 30.0}};
}

// The strategy key comes back with a prefix as "primary_trend_wave" in the decision, while name
// and reason are quoted in the text of a buy. The score acts as the win probability as long as the
// setup is triggered.
Json setup(bool triggered, double score = 0.8) {
  return Json{{"strategy", "trend_wave"},
              {"name", "Trend Wave"},
              {"triggered", triggered},
              {"score", score},
              {"reason", "pullback held"}};
}

// Everything a risk review reads, in a passing state: an uptrend with risk/reward 2.5, a
// mixed context of confidence 0.65, a triggered setup and a usable plan.
struct RiskInputs {
  // The level figures agree with each other: entry 1.0, stop 0.98 and target 1.05 give a risk of
  // 0.02, a reward of 0.05 and the ratio 2.5. Change one of them and the others no longer fit.
  explicit RiskInputs(const Clock& clock)
      : context("MINT", "none", "Broad market regime: mixed", "mixed", 0.65),
        crowd("MINT", "mixed", 0.5, 0.5, 0.0, "flow"),
        levels("MINT", "uptrend", 1.0, 0.98, 1.05, 0.02, 0.05, 2.5),
        opportunity("MINT", 1.0, 0.5, 1.2, "scan", 1.0) {
    state.equity = 1000.0;
    state.cash = 1000.0;
    levels.extras.set("plan", usable_plan(clock));
    opportunity.extras.set("selected_setup", setup(true));
  }
  // Copies the plan, changes one key and stores the result back under "plan". The pointer from
  // find is dereferenced unchecked, which works because the constructor has already stored a plan.
  void plan_set(const std::string& key, Json value) {
    Json plan = *levels.extras.find("plan");
    plan[key] = std::move(value);
    levels.extras.set("plan", plan);
  }

  CityState state;
  ContextReport context;
  SentimentReport crowd;
  LevelReport levels;
  Opportunity opportunity;
  // Starts empty, so a case that leaves a key out exercises the review's own default for it.
  Json settings = Json::object();
};

// One row: change is applied to fresh RiskInputs before the review, and the remaining fields are
// the expected verdict. A refusal expects size 0.0.
struct RiskCase {
  const char* name;
  std::function<void(RiskInputs&)> change;
  bool approved;
  double size;
  std::string reason;
};

// Members are built in declaration order, so runtime_ has to stay above risk_, whose initializer
// already asks it for the clock.
class Bot5RiskTest : public ::testing::Test {
 protected:
  kit::TestRuntime runtime_;
  Bot5Risk risk_{Config{}, runtime_.clock()};
};

// The reason is compared as a whole string, so the order of its parts counts: verdict, then the
// risk/reward note, then extra notes, joined by "; ".
TEST_F(Bot5RiskTest, VetoAndSizingTable) {
  const std::string meets = "configured exit risk/reward meets minimum";
  const std::vector<RiskCase> cases = {
      {"approves at normal size", [](RiskInputs&) {}, true, 0.1, "risk approved at normal size; " + meets},
      {"daily loss at the maximum refuses", [](RiskInputs& in) { in.state.daily_loss = 0.03; }, false, 0.0,
       "daily loss limit reached"},
      {"daily loss just below the maximum passes", [](RiskInputs& in) { in.state.daily_loss = 0.0299; }, true, 0.1,
       "risk approved at normal size; " + meets},
      {"open positions at the maximum refuse",
       [](RiskInputs& in) { in.settings["max_open_positions"] = 2; in.state.positions.resize(2); }, false, 0.0,
       "maximum open positions reached"},
      {"configured TP/SL below the minimum",
       [](RiskInputs& in) {
         // These settings are fractions: 0.02 / 0.015 = 1.33, which falls short of the explicit
         // 1.5.
         in.settings["take_profit_pct"] = 0.02;
         in.settings["stop_loss_pct"] = 0.015;
         in.settings["min_risk_reward"] = 1.5;
       },
       false, 0.0, "configured risk/reward 1.33 is below 1.50; review TP/SL instead of silently changing them"},
      {"volatility minimum applies without an explicit one",
       [](RiskInputs& in) {
         // No min_risk_reward is set here. A ratio of 1.2 passes in volatility mode with a reward
         // of 0.06, while the next case shows the same 1.2 refused against the standard 1.50.
         in.settings["volatility_trade"] = true;
         in.levels.risk_reward = 1.2;
         in.levels.reward_pct = 0.06;
       },
       true, 0.1, "risk approved at normal size; " + meets},
      {"standard minimum applies without an explicit one", [](RiskInputs& in) { in.levels.risk_reward = 1.2; }, false,
       0.0, "configured risk/reward 1.20 is below 1.50; review TP/SL instead of silently changing them"},
      {"fixed order above the exposure limit",
       [](RiskInputs& in) {
         // The limit is equity times max_position_pct, 200 x 0.1 = 20 USD, so a fixed order of 30
         // is refused rather than cut down to fit.
         in.state.equity = 200.0;
         in.settings["max_position_pct"] = 0.1;
         in.plan_set("order_usd", 30.0);
       },
       false, 0.0, "fixed order exceeds configured portfolio exposure limit"},
      {"net risk/reward after costs below the minimum",
       [](RiskInputs& in) {
         // Before costs the ratio is 0.02 / 0.01 = 2.0 and would pass. Half of the 2 % round trip
         // is added to the loss side, giving 2 % / (1 % + 1 %) = 1.00, below 1.50.
         in.settings["take_profit_pct"] = 0.02;
         in.settings["stop_loss_pct"] = 0.01;
         in.plan_set("cost_fraction", 0.02);
       },
       false, 0.0,
       "estimated net risk/reward 1.00 below 1.50: net TP 2.0% / (SL 1.0% + exit-cost reserve 1.0%); round-trip "
       "estimate 2.0%; review size/fees/TP/SL"},
      {"plan problem refuses with its text",
       [](RiskInputs& in) { in.plan_set("expires_at", 1.0); }, false, 0.0, "trade plan expired; fresh review required"},
      {"countertrend without trigger in uptrend-only mode",
       [](RiskInputs& in) {
         // require_uptrend is not set, so the refusal shows that uptrend-only mode is on by
         // default. A downtrend needs a triggered setup to get past it.
         in.levels.trend = "downtrend";
         in.opportunity.extras.set("selected_setup", setup(false));
       },
       false, 0.0, "uptrend-only mode is enabled; no confirmed bullish strategy trigger"},
      {"countertrend without bounce",
       [](RiskInputs& in) {
         // With uptrend-only mode off, a bounce is still needed. The volume ratio stays at 1.2 and
         // would do, so the negative move alone causes the refusal.
         in.levels.trend = "downtrend";
         in.settings["require_uptrend"] = false;
         in.opportunity.extras.set("selected_setup", setup(false));
         in.opportunity.move_pct = -0.1;
       },
       false, 0.0, "no uptrend and no confirmed short-term bounce (needs positive momentum and volume at least 1.0x)"},
      {"countertrend bounce of positive momentum and volume",
       [](RiskInputs& in) {
         // The ratio 1.0 sits exactly on the volume minimum, which is inclusive, and the move
         // keeps its positive 0.5. Trading against the trend halves the size from 0.1 to 0.05.
         in.levels.trend = "downtrend";
         in.settings["require_uptrend"] = false;
         in.opportunity.extras.set("selected_setup", setup(false));
         in.opportunity.volume_ratio = 1.0;
       },
       true, 0.05,
       "risk approved at half size for a confirmed countertrend bounce; " + meets +
           "; countertrend bounce confirmed by positive momentum and volume"},
      {"countertrend with a triggered setup keeps the bounce note",
       [](RiskInputs& in) {
         // The default setup is triggered, and that carries the approval even in uptrend-only mode
         // and with a falling price. The closing note has the same wording as for a measured
         // bounce.
         in.levels.trend = "downtrend";
         in.opportunity.move_pct = -0.4;
       },
       true, 0.05,
       "risk approved at half size for a confirmed countertrend bounce; " + meets +
           "; countertrend bounce confirmed by positive momentum and volume"},
      {"countertrend TheStrat buy names its combo",
       [](RiskInputs& in) {
         // Both signals say buy, yet the note names only the combo: TheStrat takes precedence over
         // the EMA crossover, which gets its own note in the next case.
         in.levels.trend = "downtrend";
         in.opportunity.strat_signal = "buy";
         in.opportunity.ema_signal = "buy";
         in.opportunity.strat_combo = "3m 212 BLR";
       },
       true, 0.05, "risk approved at half size for a confirmed countertrend bounce; " + meets +
                       "; TheStrat bullish combo 3m 212 BLR confirmed"},
      {"countertrend EMA buy",
       [](RiskInputs& in) {
         in.levels.trend = "downtrend";
         in.opportunity.ema_signal = "buy";
       },
       true, 0.05, "risk approved at half size for a confirmed countertrend bounce; " + meets +
                       "; 9/21 EMA bullish crossover confirmed"},
      {"adverse context refuses", [](RiskInputs& in) { in.context.impact = "adverse"; }, false, 0.0,
       "catalyst/context is adverse"},
      {"bearish crowd refuses", [](RiskInputs& in) { in.crowd.classification = "bearish"; }, false, 0.0,
       "crowd sentiment is bearish"},
      {"adverse context allowed halves for a live trigger",
       [](RiskInputs& in) {
         // Two things are needed to get past an adverse context: the switch turned off and a
         // triggered setup, which the default inputs supply. The price for it is half the size,
         // 0.05.
         in.context.impact = "adverse";
         in.settings["reject_adverse_context"] = false;
       },
       true, 0.05,
       "risk approved at reduced size despite conflicting context because a live entry trigger is present; " + meets},
      {"countertrend with low context confidence quarters the size",
       [](RiskInputs& in) {
         // The two reductions multiply: 0.1 is halved for the downtrend and again for a confidence
         // of 0.5, giving 0.025. The default confidence of 0.65 leaves the size alone. The main
         // reason then speaks of the confidence, not of the countertrend.
         in.levels.trend = "downtrend";
         in.context.confidence = 0.5;
       },
       true, 0.025,
       "risk approved at half size because context confidence is low; " + meets +
           "; countertrend bounce confirmed by positive momentum and volume"},
      {"fixed order keeps the halved size with its own reason",
       [](RiskInputs& in) {
         // A fixed order replaces only the leading reason. The position size still goes through
         // both halvings and the countertrend note stays at the end.
         in.levels.trend = "downtrend";
         in.context.confidence = 0.5;
         in.plan_set("order_usd", 20.0);
       },
       true, 0.025,
       "risk approved for configured fixed USD order; " + meets +
           "; countertrend bounce confirmed by positive momentum and volume"},
      {"fixed order with unverified token security",
       [](RiskInputs& in) {
         // Unknown security does not refuse the trade or shrink it; it only appends a note to the
         // reason.
         in.plan_set("order_usd", 20.0);
         in.plan_set("unknown_security", true);
       },
       true, 0.1, "risk approved for configured fixed USD order; " + meets + "; token security unverified"},
  };
  // The inputs are rebuilt for each row because the changes must not pile up and because review
  // can write into the levels it is given.
  for (const RiskCase& c : cases) {
    SCOPED_TRACE(c.name);
    RiskInputs in(runtime_.clock());
    c.change(in);
    const RiskDecision decision =
        risk_.review(in.state, in.context, in.crowd, in.levels, in.settings, &in.opportunity);
    EXPECT_EQ(decision.approved, c.approved);
    EXPECT_THAT(decision.position_pct, DoubleNear(c.size, 1e-12));
    EXPECT_EQ(decision.reason, c.reason);
    EXPECT_EQ(decision.symbol, "MINT");
  }
}

// Traces exit settings through to the plan. The take-profit is a net goal, so the price must first
// earn back the round-trip cost: 0.05 + 0.02 = 0.07 gross. The loss side is 0.02 + 0.01 = 0.03,
// and 0.05 / 0.03 = 1.67 still clears the minimum of 1.5.
TEST_F(Bot5RiskTest, ConfiguredExitsRewriteLevelsAndPlan) {
  RiskInputs in(runtime_.clock());
  // Percent and fraction are both accepted: 5 here means 0.05, just as 0.02 in the table above
  // means 2 %.
  in.settings["take_profit_pct"] = 5;  // percent
  in.settings["stop_loss_pct"] = 2;
  in.settings["min_risk_reward"] = 1.5;
  in.plan_set("cost_fraction", 0.02);
  const RiskDecision decision = risk_.review(in.state, in.context, in.crowd, in.levels, in.settings, &in.opportunity);
  EXPECT_TRUE(decision.approved) << decision.reason;
  EXPECT_DOUBLE_EQ(in.levels.target, 1.05);
  EXPECT_DOUBLE_EQ(in.levels.stop, 0.98);
  EXPECT_DOUBLE_EQ(in.levels.risk_reward, 2.5);
  // The five values read below are not in usable_plan, so the review must have added them. Later
  // steps rely on net_reward and net_loss to work out the expectancy.
  const Json plan = *in.levels.extras.find("plan");
  EXPECT_THAT(plan["required_gross_move"].get<double>(), DoubleNear(0.07, 1e-12));
  EXPECT_THAT(plan["net_reward"].get<double>(), DoubleNear(0.05, 1e-12));
  EXPECT_THAT(plan["net_loss"].get<double>(), DoubleNear(0.03, 1e-12)) << "half the round trip as exit reserve";
  EXPECT_DOUBLE_EQ(plan["target"].get<double>(), 1.05);
  EXPECT_DOUBLE_EQ(plan["stop"].get<double>(), 0.98);
}

// Settings that cannot be read are an error for the caller, not a refused trade: ValueError leaves
// review and no RiskDecision comes back.
TEST_F(Bot5RiskTest, BrokenSettingsRaise) {
  struct Case {
    const char* name;
    Json settings;
  };
  const std::vector<Case> cases = {
      {"take-profit beyond 100 %", Json{{"take_profit_pct", 150}, {"stop_loss_pct", 2}}},
      {"stop-loss that is no number", Json{{"take_profit_pct", 5}, {"stop_loss_pct", "tight"}}},
      {"open positions that are no whole number", Json{{"max_open_positions", "three"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RiskInputs in(runtime_.clock());
    EXPECT_THROW(risk_.review(in.state, in.context, in.crowd, in.levels, c.settings, &in.opportunity), ValueError);
  }
}

// The declaration order matters: storage_ needs runtime_, learning_ needs storage_, and decision_
// takes learning_. Moving a member up would hand it an object that is not built yet.
class Bot6DecisionTest : public ::testing::Test {
 protected:
  // The net figures are what a review would have written into the plan. Since these tests pass a
  // finished RiskDecision instead, they have to be put in by hand.
  Bot6DecisionTest() : inputs_(runtime_.clock()) {
    inputs_.plan_set("net_reward", 0.05);
    inputs_.plan_set("net_loss", 0.03);
  }
  // Feeds the current inputs_ to the bot, so a test changes inputs_ first and then calls this. A
  // null minimum stands for the configured entry threshold, which the table below shows to be 62
  // %.
  TradeDecision decide(const RiskDecision& risk, const Json& minimum = Json(), std::string_view account = "paper") {
    return decision_.decide(inputs_.opportunity, inputs_.context, inputs_.crowd, inputs_.levels, risk, account,
                            minimum);
  }
  RiskDecision approved() const { return RiskDecision("MINT", true, 0.1, "risk approved at normal size"); }

  kit::TestRuntime runtime_;
  Storage storage_{runtime_.root(), runtime_.clock()};
  ProbabilityLearning learning_{storage_, runtime_.clock()};
  Bot6Decision decision_{Config{}, learning_, runtime_.clock()};
  RiskInputs inputs_;
};

// A refusal ends the decision early: the confidence of 0.95 is fixed and not a win probability,
// and neither prices nor extras are filled in.
TEST_F(Bot6DecisionTest, RefusedRiskSkipsWithoutExtras) {
  const TradeDecision decision = decide(RiskDecision("MINT", false, 0.0, "daily loss limit reached"));
  EXPECT_EQ(decision.action, Action::SKIP);
  EXPECT_DOUBLE_EQ(decision.confidence, 0.95);
  EXPECT_EQ(decision.reason, "Risk bot rejected trade: daily loss limit reached");
  EXPECT_TRUE(decision.extras.empty());
  EXPECT_FALSE(decision.entry.has_value());
}

// The setup's score 0.8 is used as the probability p, and the expectancy is p x reward - (1 - p) x
// loss = 0.8 x 0.05 - 0.2 x 0.03 = 0.034. With no recorded trades the score remains provisional
// and is the confidence unchanged.
TEST_F(Bot6DecisionTest, TriggeredSetupWithPositiveExpectancyBuys) {
  inputs_.opportunity.extras.set("buy_count_1m", 5);
  inputs_.opportunity.extras.set("sell_count_1m", 1);
  inputs_.context.extras.set("regime", "risk-on");
  inputs_.context.extras.set("source", "structured broad-market observations");
  const TradeDecision decision = decide(approved());
  EXPECT_EQ(decision.action, Action::BUY);
  EXPECT_DOUBLE_EQ(decision.confidence, 0.8);
  EXPECT_EQ(decision.reason,
            "Entry brain: Trend Wave — pullback held; evidence score 80%; net expectancy 3.40%; provisional score");
  EXPECT_EQ(decision.entry, 1.0);
  EXPECT_EQ(decision.stop, 0.98);
  EXPECT_EQ(decision.target, 1.05);
  EXPECT_DOUBLE_EQ(decision.position_pct, 0.1);

  const Json& extras = decision.extras.mapping();
  EXPECT_EQ(extras["raw_probability"], 0.8);
  // This is the strategy name that closed trades must carry for the calibration test at the end of
  // the file.
  EXPECT_EQ(extras["strategy"], "primary_trend_wave");
  EXPECT_EQ(extras["features"]["regime"], "risk-on");
  EXPECT_EQ(extras["features"]["chart"], 0.2);
  EXPECT_EQ(extras["features"]["flow"], 0.12);
  EXPECT_EQ(extras["features"]["catalyst"], 0.0);
  EXPECT_EQ(extras["features"]["mode"], "primary_strategy");
  EXPECT_EQ(extras["features"]["timeframe"], "1m");
  EXPECT_EQ(extras["features"]["entry_brain"]["name"], "Trend Wave");
  EXPECT_EQ(extras["calibration"]["status"], "provisional score");
  EXPECT_EQ(extras["scenarios"]["enter"]["eligible"], true);
  EXPECT_THAT(extras["scenarios"]["enter"]["net_expectancy"].get<double>(), DoubleNear(0.034, 1e-12));
  EXPECT_EQ(extras["scenarios"]["wait"], "fresh confirmation or price back inside entry range");
}

// The reasons come in a fixed order: a plan problem first, then an expectancy that is not
// positive, then a score below the threshold. A very low score turns the wait into a skip.
TEST_F(Bot6DecisionTest, ActionTable) {
  struct Case {
    const char* name;
    std::function<void(RiskInputs&)> change;
    // Null and unreadable text both fall back to the configured threshold; a number replaces it.
    Json minimum;
    Action action;
    std::string reason;
  };
  // At a score of 0.55 the expectancy is 0.0275 - 0.0135 = 0.014, still positive, so only the
  // threshold decides. Raising net_loss to 0.3 gives 0.04 - 0.06 = -0.02 at a score of 0.8, which
  // waits despite the good score.
  const std::vector<Case> cases = {
      {"score below the threshold waits",
       [](RiskInputs& in) { in.opportunity.extras.set("selected_setup", setup(true, 0.55)); }, Json(), Action::WAIT,
       "Wait: score 55% below entry threshold 62%"},
      {"unreadable minimum means the configured one",
       [](RiskInputs& in) { in.opportunity.extras.set("selected_setup", setup(true, 0.55)); }, "high", Action::WAIT,
       "Wait: score 55% below entry threshold 62%"},
      {"a lower minimum lets it buy",
       [](RiskInputs& in) { in.opportunity.extras.set("selected_setup", setup(true, 0.55)); }, 0.5, Action::BUY,
       "Entry brain: Trend Wave — pullback held; evidence score 55%; net expectancy 1.40%; provisional score"},
      {"untriggered setup with a low score skips",
       [](RiskInputs& in) { in.opportunity.extras.set("selected_setup", setup(false, 0.9)); }, Json(), Action::SKIP,
       "Wait: estimated net expectancy is not positive"},
      {"non-positive expectancy waits",
       [](RiskInputs& in) { in.plan_set("net_loss", 0.3); }, Json(), Action::WAIT,
       "Wait: estimated net expectancy is not positive"},
      {"plan problem comes first",
       [](RiskInputs& in) { in.opportunity.price = 1.3; }, Json(), Action::WAIT,
       "Wait: price left reviewed entry range; wait for a fresh plan"},
      {"an EMA buy does not lift an untriggered setup's score",
       [](RiskInputs& in) {
         // The minimum of 0.0 takes the threshold out of play. The score stays at its floor of
         // 0.01, so the expectancy is 0.0005 - 0.0297, clearly negative, and the result is a skip.
         in.opportunity.extras.set("selected_setup", setup(false));
         in.opportunity.ema_signal = "buy";
       },
       0.0, Action::SKIP, "Wait: estimated net expectancy is not positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing inputs_ also drops the net figures set by the fixture's constructor, so they are
    // added again before the case makes its change.
    inputs_ = RiskInputs(runtime_.clock());
    inputs_.plan_set("net_reward", 0.05);
    inputs_.plan_set("net_loss", 0.03);
    c.change(inputs_);
    const TradeDecision decision = decide(approved(), c.minimum);
    EXPECT_EQ(decision.action, c.action);
    EXPECT_EQ(decision.reason, c.reason);
  }
}

// Without a trigger the setup's own 0.9 is ignored and 0.01 takes its place. Unlike a refused
// risk, this skip still carries its extras, so the features behind it can be inspected.
TEST_F(Bot6DecisionTest, UntriggeredSetupScoresTheFloor) {
  inputs_.opportunity.extras.set("selected_setup", setup(false, 0.9));
  const TradeDecision decision = decide(approved());
  EXPECT_EQ(decision.extras.find("raw_probability")->get<double>(), 0.01);
  EXPECT_DOUBLE_EQ(decision.confidence, 0.01);
  EXPECT_EQ(decision.action, Action::SKIP);
  EXPECT_THAT(decision.reason, StartsWith("Wait: "));
  EXPECT_EQ((*decision.extras.find("features"))["chart"], 0.14) << "no trigger, but a move up in an uptrend";
}

// Ten winning paper trades with a raw score of 0.8 lift that score to 0.83 for the paper account.
// The live account has no trades of its own and keeps 0.8, so results do not leak between
// accounts.
TEST_F(Bot6DecisionTest, CalibrationOfTheReviewedAccountSetsTheConfidence) {
  for (int i = 0; i < 10; ++i) {
    learning_.record_outcome(ClosedTrade{.strategy = "primary_trend_wave",
                                         .raw_probability = 0.8,
                                         .pnl = 1.0,
                                         .account = "paper",
                                         .trade_id = "paper:" + std::to_string(i),
                                         .features = Json{{"regime", "mixed"}}});
  }
  EXPECT_DOUBLE_EQ(decide(approved(), Json(), "paper").confidence, 0.83);
  EXPECT_DOUBLE_EQ(decide(approved(), Json(), "live").confidence, 0.8);
}

}  // namespace
}  // namespace agents_risk_decision_test
}  // namespace tavrin
