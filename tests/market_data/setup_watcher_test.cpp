/*
 * Checks how a token's quote, minute bars, settings and strategy setup are judged into a state, a
 * list of checks, blockers and an advisory plan, and how settings and a generation become a short
 * policy key. The helpers build a fresh quote, an unbroken range and a ready setup, and their
 * arguments spoil one input at a time. Times are laid out relative to NOW, which is also passed
 * in, so no result depends on the real clock. For the policy key the order of calls matters, since
 * a thread may reuse the key of its previous call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "kit/market_setup.h"
#include "market_data/setup_watcher.h"

namespace tavrin {
namespace setup_watcher_test {
namespace {

using ::testing::ElementsAre;

constexpr int64_t NOW = 1'700'000'040'000;  // 40 s into a minute

// The default age of one second counts as fresh; the stale cases pass 6000.
TokenRecord quoted(double price, int64_t age_ms = 1000) {
  TokenRecord token;
  token.mint = kit::numbered_mint("Watch", 1);
  token.price = price;
  token.price_updated_at = NOW - age_ms;
  token.quote_validation_status = "validated";
  return token;
}

// `count` ended minutes, the last one ended 40 s ago, each with the given high; `gap_at`
// leaves one minute out before that bar.
std::vector<Candle> range(std::size_t count, double high = 1.0, std::optional<std::size_t> gap_at = std::nullopt) {
  std::vector<Candle> bars;
  // The newest bar starts 100 s before NOW and ends 40 s before it. Bars are made from newest to
  // oldest and each is put in front, so the result is oldest first.
  int64_t start = NOW - 40000 - 60000;
  for (std::size_t i = 0; i < count; ++i) {
    // The index counts back from the newest bar. With gap_at 3 the bars start 100, 160, 220, 340,
    // 400 and 460 s before NOW: the one at 280 s is missing, yet there are still six, so a count
    // alone can't reveal the gap.
    if (gap_at && *gap_at == i) {
      start -= 60000;
    }
    bars.insert(bars.begin(), Candle{start, 0.98, high, 0.97, 0.99, 10});
    start -= 60000;
  }
  return bars;
}

// signal_bar is the start of the newest bar that range() makes. buy_share agrees with the counts,
// 12 of 16 being 0.75, and measured_volume is false, so one entry check stays failed even in the
// PREPARED and TRIGGERED cases.
Json momentum_setup(bool ready = true, bool triggered = false) {
  return Json{{"strategy", "momentum_breakout"}, {"data_ready", ready}, {"available_bars", 7}, {"required_bars", 7},
              {"signal_bar", NOW - 100000}, {"triggered", triggered}, {"reason", "Range forming"},
              {"readings", {{"entry_checks", {{"buy_pressure", true}, {"measured_volume", false}}},
                            {"buys", 12}, {"sells", 4}, {"buy_share", 0.75}, {"flow_window", "1m"}}}};
}

// The trade size of 20 lies within the cap of 25. Tests that need other values change a copy.
const Json SETTINGS = {{"primary_strategy", "momentum_breakout"}, {"ai_trade_usd", 20}, {"max_ai_trade_usd", 25},
                       {"stop_loss_pct", 0.05}, {"take_profit_pct", 0.1}};

Json check_of(const Json& row, const std::string& name) {
  for (const auto& item : row["checks"]) {
    if (item["condition"] == name) {
      return item;
    }
  }
  // A check that isn't listed comes back as null, whose "passed" equals neither true nor false, so
  // a missing check fails the expectation either way.
  return Json();
}

TEST(SetupWatcher, MomentumBreakoutStates) {
  struct Case {
    std::string name;
    TokenRecord token;
    std::vector<Candle> bars;
    Json settings;
    Json setup;
    std::string state;
    bool approaching;
    bool range_good;
  };
  // 50 is above the cap of 25, which holds the state at FORMING although the price is near the
  // range top.
  Json too_big = SETTINGS;
  too_big["ai_trade_usd"] = 50;
  // The same minutes newest first; and with the newest minute given twice, a high bar first
  // or last: the bar given last for a start is the one that counts.
  std::vector<Candle> reversed = range(6);
  std::reverse(reversed.begin(), reversed.end());
  const auto repeated = [&](bool high_last) {
    std::vector<Candle> bars = reversed;
    // After the reversal the front bar is the newest, so the spike shares its start. If the spike
    // counts, the range top becomes 2.0 and a price of 0.996 is nowhere near it; if not, the top
    // stays at 1.0.
    Candle spike = bars.front();
    spike.high = 2.0;
    if (high_last) {
      bars.push_back(spike);
    } else {
      bars.insert(bars.begin(), spike);
    }
    return bars;
  };
  // A price that isn't approaching, or a stale quote, gives WATCHING even when the setup has
  // triggered. With both in order, an oversized trade or unready history gives FORMING. Five bars
  // or a gap also fail the approach check, as there is no valid range to measure from.
  const std::vector<Case> cases = {
      {"bars newest first", quoted(0.996), reversed, SETTINGS, momentum_setup(), "PREPARED", true, true},
      {"a repeated minute, high bar last", quoted(0.996), repeated(true), SETTINGS, momentum_setup(), "WATCHING", false,
       true},
      {"a repeated minute, high bar first", quoted(0.996), repeated(false), SETTINGS, momentum_setup(), "PREPARED", true,
       true},
      {"near the range top", quoted(0.996), range(6), SETTINGS, momentum_setup(), "PREPARED", true, true},
      {"above the ceiling", quoted(1.02), range(6), SETTINGS, momentum_setup(), "WATCHING", false, true},
      {"stale quote", quoted(0.996, 6000), range(6), SETTINGS, momentum_setup(true, true), "WATCHING", true, true},
      {"five bars", quoted(0.996), range(5), SETTINGS, momentum_setup(), "WATCHING", false, false},
      {"a gap in the range", quoted(0.996), range(6, 1.0, 3), SETTINGS, momentum_setup(), "WATCHING", false, false},
      {"size above the cap", quoted(0.996), range(6), too_big, momentum_setup(), "FORMING", true, true},
      {"history not ready", quoted(0.996), range(6), SETTINGS, momentum_setup(false), "FORMING", true, true},
      {"triggered", quoted(1.0015), range(6), SETTINGS, momentum_setup(true, true), "TRIGGERED", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json row = inspect_setup(c.token, c.bars, c.settings, c.setup, NOW, 3);
    EXPECT_EQ(row["state"], c.state);
    EXPECT_EQ(check_of(row, "approaching_breakout")["passed"], c.approaching);
    EXPECT_EQ(check_of(row, "forming_range_history")["passed"], c.range_good);
    // The observed count stops at 6: the seven bars of the repeated minute show 6, five bars show
    // 5, and the gapped range shows 6 although its check fails.
    EXPECT_EQ(check_of(row, "forming_range_history")["observed"], std::min<std::size_t>(c.bars.size(), 6));
    // Holds in every state, TRIGGERED included: the row is advice and never approves a trade by
    // itself.
    EXPECT_EQ(row["execution_approved"], false);
    EXPECT_EQ(row["expires_at"], NOW + 15000);
  }
  const Json near = inspect_setup(quoted(0.996), range(6), SETTINGS, momentum_setup(), NOW);
  // With a range top of 1.0, near is 0.5 % below it and the trigger 0.1 % above; the ceiling is 1
  // % above the trigger, 1.001 * 1.01 = 1.01101. So 0.996 and 1.0015 are approaching, while 1.02
  // is too far gone.
  const Json required = check_of(near, "approaching_breakout")["required"];
  EXPECT_NEAR(required["near"].get<double>(), 0.995, 1e-12);
  EXPECT_NEAR(required["trigger"].get<double>(), 1.001, 1e-12);
  EXPECT_NEAR(required["ceiling"].get<double>(), 1.01101, 1e-12);
  // PREPARED doesn't mean that nothing blocks: the failed volume check is still listed.
  EXPECT_THAT(near["blockers"], ElementsAre("measured_volume"));
  EXPECT_EQ(check_of(near, "buy_pressure")["observed"]["share"], 0.75);
  EXPECT_EQ(check_of(inspect_setup(quoted(0.996), range(6), too_big, momentum_setup(), NOW), "draft_size_and_limits")["passed"],
            false);
}

TEST(SetupWatcher, AdvisoryPlanFromTheSettings) {
  // A range topping at 2.0 and a price of 2.0: 20 USD within the 25 cap, stop 5 %, target 10 %.
  const Json row = inspect_setup(quoted(2.0), range(6, 2.0), SETTINGS, momentum_setup(), NOW);
  // The plan is read only in this state. A price of 2.0 lies between near, 1.99, and the trigger,
  // 2.002.
  ASSERT_EQ(row["state"], "PREPARED");
  const Json& plan = row["plan"];
  // 20 / 2.0 = 10 tokens, and stop and target are 2.0 less 5 % and plus 10 %. The trigger of 2.002
  // isn't their base. Price and range top are both 2.0, so these figures don't tell which of the
  // two is used.
  EXPECT_DOUBLE_EQ(plan["quantity_before_costs"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(plan["stop"].get<double>(), 1.9);
  EXPECT_DOUBLE_EQ(plan["target"].get<double>(), 2.2);
  EXPECT_DOUBLE_EQ(plan["trigger_price"].get<double>(), 2.002);
  EXPECT_EQ(plan["execution_approved"], false);
  EXPECT_EQ(plan["expires_at"], NOW + 15000);
}

TEST(SetupWatcher, OtherStrategiesUseTheSelectedSetup) {
  const Json settings = {{"primary_strategy", "ema_cross"}};
  Json setup = {{"strategy", "ema_cross"}, {"data_ready", true}, {"triggered", false}, {"pattern_detected", true}};
  // No bars are passed: for this strategy the state comes from the setup and the quote, not from a
  // range.
  EXPECT_EQ(inspect_setup(quoted(1.0), {}, settings, setup, NOW)["state"], "FORMING");
  setup["triggered"] = true;
  const Json row = inspect_setup(quoted(1.0), {}, settings, setup, NOW);
  EXPECT_EQ(row["state"], "TRIGGERED");
  // Even when triggered, this strategy gets no plan.
  EXPECT_TRUE(row["plan"].is_null());
  EXPECT_EQ(row["reason"], "Watching selected strategy");
  // A quote six seconds old outweighs the trigger, as it does for the breakout.
  EXPECT_EQ(inspect_setup(quoted(1.0, 6000), {}, settings, setup, NOW)["state"], "WATCHING");
  // Missing setup fields fail their checks instead of raising.
  const Json empty = inspect_setup(quoted(1.0), {}, settings, Json::object(), NOW);
  EXPECT_THAT(empty["blockers"], ElementsAre("strategy_history", "selected_setup"));
}

TEST(SetupWatcher, PolicyKeyFollowsTheEighteenSettingsAndTheGeneration) {
  // Only two of these settings go into the key; the others that count may be absent. ui_theme
  // stays out of it.
  const Json base = {{"account", "paper"}, {"slippage_pct", 0.01}, {"ui_theme", "dark"}};
  const std::string key = policy_key(base, 1);
  EXPECT_EQ(key.size(), 20u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(policy_key(base, 1), key);
  Json changed = base;
  changed["slippage_pct"] = 0.02;
  EXPECT_NE(policy_key(changed, 1), key);
  EXPECT_NE(policy_key(base, 2), key);
  Json outside = base;
  outside["ui_theme"] = "light";
  EXPECT_EQ(policy_key(outside, 1), key);
  // The key of the settings given, also when they alternate with others: a whole number and
  // its decimal form are written differently, and so are different settings.
  Json whole = base;
  whole["slippage_pct"] = 1;
  Json decimal = base;
  decimal["slippage_pct"] = 1.0;
  // As JSON values 1 and 1.0 compare equal, so a kept key reused on plain equality would be wrong
  // here. The calls alternate to force that situation.
  const std::string whole_key = policy_key(whole, 1);
  EXPECT_NE(policy_key(decimal, 1), whole_key);
  EXPECT_EQ(policy_key(whole, 1), whole_key);
  EXPECT_EQ(policy_key(base, 1), key);
  EXPECT_NE(policy_key(base, 3), policy_key(base, 1));
  Json listed = base;
  // Both values are one-element lists, so the key has to follow what is inside them, not just
  // their type.
  listed["account"] = Json::array({"paper"});
  const std::string listed_key = policy_key(listed, 1);
  listed["account"] = Json::array({"live"});
  EXPECT_NE(policy_key(listed, 1), listed_key);
}

// Each thread keeps its last key: through a run of changes to every setting that makes the key,
// to the generation and to a value's type alone, each key must be the one a thread without a
// kept key makes of the same settings.
TEST(SetupWatcher, KeptPolicyKeyIsTheOneMadeAfresh) {
  const auto afresh = [](const Json& settings, int64_t generation) {
    std::string key;
    // A new thread starts without a kept key. Joining before the return keeps the captured
    // references valid and makes the written key visible here.
    std::thread([&] { key = policy_key(settings, generation); }).join();
    return key;
  };
  // A setting that joins the key has to be added here too, or its changes go untested.
  const char* const names[] = {"account",          "primary_strategy",    "enable_ema_strategy",
                               "enable_thestrat_strategy", "ai_trade_usd", "max_ai_trade_usd",
                               "max_position_pct", "max_open_positions",  "take_profit_pct",
                               "stop_loss_pct",    "min_confidence",      "min_risk_reward",
                               "slippage_pct",     "ai_entry_strictness", "discovery_min_market_cap",
                               "discovery_max_market_cap", "bot_enabled", "auto_trading_paused"};
  Json settings = {{"ui_theme", "dark"}};
  for (const char* name : names) {
    settings[name] = 1;
  }
  struct Step {
    std::string what;
    Json settings;
    int64_t generation;
  };
  // The second step repeats the first exactly and the third changes only the generation, so reuse
  // and refusal to reuse are both exercised before any setting moves.
  std::vector<Step> steps{{"start", settings, 1}, {"same again", settings, 1}, {"generation", settings, 2}};
  for (const char* name : names) {
    // Each setting goes from 1 to 2, 2.0, "2", absent and back to 1, so neighbouring steps differ
    // in that setting alone. Going from 2 to 2.0 changes only the type. Every step holds its own
    // copy, so later edits don't reach it.
    Json changed = settings;
    changed[name] = 2;
    steps.push_back({std::string(name) + " changed", changed, 2});
    changed[name] = 2.0;
    steps.push_back({std::string(name) + " as a decimal", changed, 2});
    changed[name] = "2";
    steps.push_back({std::string(name) + " as a text", changed, 2});
    changed.erase(name);
    steps.push_back({std::string(name) + " gone", changed, 2});
    steps.push_back({std::string(name) + " back", settings, 2});
  }
  Json outside = settings;
  // The step before has the same settings apart from the theme, so here the kept key may be reused
  // and must still be right.
  outside["ui_theme"] = "light";
  steps.push_back({"other setting", outside, 2});
  Json listed = settings;
  listed["account"] = Json::array({"paper"});
  steps.push_back({"a list", listed, 2});
  listed["account"] = Json::array({"live"});
  steps.push_back({"the list changed", listed, 2});
  // Settings that aren't an object must still yield a key; an exception thrown inside the helper's
  // thread would end the whole test program.
  steps.push_back({"not a mapping", Json::array({1}), 2});
  for (const Step& step : steps) {
    // The first call runs on this thread, in step order, so it meets the key kept from the step
    // before. Reordering the steps would change which transitions are tested.
    EXPECT_EQ(policy_key(step.settings, step.generation), afresh(step.settings, step.generation)) << step.what;
  }
}

}  // namespace
}  // namespace setup_watcher_test
}  // namespace tavrin
