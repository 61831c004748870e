/*
 * Checks what happens to the trading settings when a request changes the primary strategy. Most
 * tests start from one baseline, merge a request into a candidate copy and run `prepare`, which
 * stores the outgoing strategy's values under `strategy_saved_profiles` and fills the candidate
 * for the new one. `remember` is the later step that stores the candidate's own current strategy,
 * so tests that look for that entry call it after `prepare`. The closing tests exercise the preset
 * table and the edit lock on their own.
 */
#include "trading_core/strategy_profiles.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace strategy_profiles_test {
namespace {

using strategy_preferences::prepare;
using strategy_preferences::profiles;
using strategy_preferences::remember;

// The baseline has no `strategy_saved_profiles`, so a switch away from it meets no earlier
// profile. `ui_theme` is here because it is not a profile key: it must be missing from what gets
// saved.
Json live_settings() {
  return Json{{"primary_strategy", "momentum_breakout"},
              {"take_profit_pct", 0.05},
              {"stop_loss_pct", 0.015},
              {"slippage_pct", 15},
              {"min_risk_reward", 1.5},
              {"enable_ema_strategy", true},
              {"ui_theme", "mono"}};
}

// What the settings route does: a candidate copy with the request's values and the validated
// strategy, then `prepare` with the volatility applier.
struct Switch {
  Json previous;
  Json candidate;
  Json data;
  bool changed = false;
};

// The request is merged before `prepare` runs, so the candidate already holds the sent values.
// `prepare` still receives the request separately, because the merged candidate alone can't tell a
// sent value from an inherited one. Both settings objects are copies of the argument, which stays
// as the caller had it.
Switch switch_to(const Json& previous, Json data) {
  Switch s{previous, previous, std::move(data)};
  s.candidate.update(s.data);
  s.changed = prepare(s.previous, s.candidate, s.data, volatility_defaults::apply_strategy_preset);
  return s;
}

TEST(StrategyProfilesPrepare, SavingTheCurrentStrategyIsNoSwitch) {
  const Json previous = live_settings();
  // Naming the strategy that is already live must not count as a switch, yet the other sent value
  // still lands: stop loss goes from 0.015 to 0.02.
  Switch s = switch_to(previous, Json{{"primary_strategy", "momentum_breakout"}, {"stop_loss_pct", 0.02}});
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(s.candidate["stop_loss_pct"], 0.02);
  EXPECT_EQ(s.candidate["take_profit_pct"], 0.05) << "no preset applied";
  remember(s.candidate);
  EXPECT_EQ(s.candidate["strategy_saved_profiles"]["momentum_breakout"]["stop_loss_pct"], 0.02);
  EXPECT_EQ(previous, live_settings()) << "the live settings are never changed";
}

TEST(StrategyProfilesPrepare, FirstSwitchesTakeBuiltInValues) {
  struct Case {
    std::string name;
    Json data;
    // Lists just the keys that matter to the case; other candidate keys are not compared.
    Json expected;  // candidate values after the switch
  };
  // The rows show who wins for each source of values. For `ema_pullback` the preset raises take
  // profit from 0.05 to 0.11, but the sent stop loss of 0.025 stays. For `volatility_chase` the
  // sent take profit of 0.3 ends as 0.1, while slippage of 20 survives because those defaults
  // don't set it. `ema_cross` has no row, so the live 0.05 and 0.015 carry over.
  const std::vector<Case> cases = {
      {"preset row, a sent stop loss wins",
       {{"primary_strategy", "ema_pullback"}, {"stop_loss_pct", 0.025}},
       {{"stop_loss_pct", 0.025}, {"take_profit_pct", 0.11}, {"max_hold_minutes", 30}, {"standard_min_risk_reward", 1.5},
        {"max_open_positions", 2}, {"volatility_trade", false}}},
      {"volatility defaults win over sent values of their keys",
       {{"primary_strategy", "volatility_chase"}, {"take_profit_pct", 0.3}, {"slippage_pct", 20}},
       {{"take_profit_pct", 0.1}, {"slippage_pct", 20}, {"volatility_trade", true}, {"enable_ema_strategy", false},
        {"max_open_positions", 1}, {"primary_strategy", "volatility_chase"}}},
      {"Trend Wave values, sent values override them",
       {{"primary_strategy", "trend_wave"}, {"near_ema_cross_enabled", true}},
       {{"min_risk_reward", 1.8}, {"require_uptrend", true}, {"enable_ema_strategy", false},
        {"enable_thestrat_strategy", false}, {"near_ema_cross_enabled", true}, {"take_profit_pct", 0.05}}},
      {"no preset row for ema_cross", {{"primary_strategy", "ema_cross"}},
       {{"take_profit_pct", 0.05}, {"stop_loss_pct", 0.015}}},
  };
  for (const Case& c : cases) {
    // Each case begins from a new baseline, so a profile saved by one case can't feed the next.
    Switch s = switch_to(live_settings(), c.data);
    EXPECT_TRUE(s.changed) << c.name;
    for (const auto& [key, value] : c.expected.items()) {
      EXPECT_EQ(s.candidate[key], value) << c.name << ": " << key;
    }
    // The strategy left behind is saved as it was, cut down to the profile keys.
    EXPECT_EQ(s.candidate["strategy_saved_profiles"]["momentum_breakout"],
              (Json{{"take_profit_pct", 0.05}, {"stop_loss_pct", 0.015}, {"slippage_pct", 15}, {"min_risk_reward", 1.5},
                    {"enable_ema_strategy", true}}))
        << c.name;
  }
}

TEST(StrategyProfilesPrepare, SwitchingBackRestoresTheSavedProfile) {
  // This switch saves `momentum_breakout` through `prepare`; the `remember` call after it saves
  // the `ema_pullback` values now in the candidate.
  Switch away = switch_to(live_settings(), Json{{"primary_strategy", "ema_pullback"}});
  remember(away.candidate);
  const Json on_pullback = away.candidate;

  // The second switch treats the first one's result as the live settings, so the saved profiles
  // travel inside them. Take profit goes 0.05, 0.11, then back to 0.05.
  Switch back = switch_to(on_pullback, Json{{"primary_strategy", "momentum_breakout"}, {"slippage_pct", 9}});
  EXPECT_TRUE(back.changed);
  EXPECT_EQ(back.candidate["take_profit_pct"], 0.05);
  EXPECT_EQ(back.candidate["stop_loss_pct"], 0.015);
  EXPECT_EQ(back.candidate["slippage_pct"], 9) << "a value sent with the switch wins over the saved one";
  // The 2 came from the `ema_pullback` preset. The baseline had no such key, so the saved breakout
  // profile has nothing to put in its place.
  EXPECT_EQ(back.candidate["max_open_positions"], 2) << "keys the saved profile lacks keep the candidate's value";
  EXPECT_EQ(back.candidate["strategy_saved_profiles"]["ema_pullback"]["take_profit_pct"], 0.11);
}

TEST(StrategyProfilesPrepare, VolatilityChaseBackToBreakoutKeepsTheCurrentValues) {
  // No profile is saved for `momentum_breakout` here, so there is nothing to restore and the 0.1
  // from the volatility strategy stays.
  Json previous = live_settings();
  previous["primary_strategy"] = "volatility_chase";
  previous["take_profit_pct"] = 0.1;
  Switch s = switch_to(previous, Json{{"primary_strategy", "momentum_breakout"}});
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.candidate["take_profit_pct"], 0.1);
}

TEST(StrategyProfilesRead, MalformedProfilesAreDroppedOrTrimmed) {
  Json settings = live_settings();
  settings["strategy_saved_profiles"] = Json{{"ema_cross", "not a mapping"},
                                             {"macd_cross", {{"stop_loss_pct", 0.03}, {"ui_theme", "dark"}}}};
  EXPECT_EQ(profiles(settings), (Json{{"macd_cross", {{"stop_loss_pct", 0.03}}}}));
  // `remember` writes the cleaned map back, so bad entries vanish from the settings themselves and
  // not just from what `profiles` returns.
  remember(settings);
  EXPECT_EQ(settings["strategy_saved_profiles"]["macd_cross"], (Json{{"stop_loss_pct", 0.03}}));
  EXPECT_FALSE(settings["strategy_saved_profiles"].contains("ema_cross"));

  // A value that is not an object at all reads as no profiles rather than as an error.
  settings["strategy_saved_profiles"] = "garbage";
  EXPECT_EQ(profiles(settings), Json::object());
  // Without a `primary_strategy` the values are filed under the fixed key `__legacy__`.
  Json no_strategy = Json{{"take_profit_pct", 0.04}};
  remember(no_strategy);
  EXPECT_EQ(no_strategy["strategy_saved_profiles"], (Json{{"__legacy__", {{"take_profit_pct", 0.04}}}}));
}

TEST(StrategyPresets, Rows) {
  const auto preset = strategy_presets::strategy_preset("vwap_reclaim");
  ASSERT_TRUE(preset.has_value());
  EXPECT_EQ((*preset)["stop_loss_pct"], 0.025);
  EXPECT_EQ((*preset)["take_profit_pct"], 0.09);
  EXPECT_EQ((*preset)["standard_min_risk_reward"], 1.5);
  // Pins the row's width: adding or removing a key in this preset means changing the count here.
  EXPECT_EQ(preset->size(), 13u);
  EXPECT_FALSE(strategy_presets::strategy_preset("ema_cross").has_value());
  // The table applies only when the request names the strategy.
  Json previous = live_settings();
  // The candidate's strategy differs from the previous one, but the request is empty, so the
  // change must not trigger a preset.
  Json candidate = previous;
  candidate["primary_strategy"] = "macd_cross";
  Json data = Json::object();
  EXPECT_FALSE(strategy_presets::apply_strategy_preset(previous, candidate, data));
}

TEST(StrategyProfilesLock, SerializedRunsTheRouteAndIsReentrant) {
  SettingsEditLock lock;
  // The inner call takes the same lock while the outer one still holds it, which would hang with a
  // plain mutex. The 7 also has to pass back through both levels.
  const int result = lock.serialized([&lock] { return lock.serialized([] { return 7; }); });
  EXPECT_EQ(result, 7);
}

}  // namespace
}  // namespace strategy_profiles_test
}  // namespace tavrin
