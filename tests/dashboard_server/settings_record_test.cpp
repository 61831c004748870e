/*
 * Checks how the dashboard's settings record is built, migrated, repaired and saved. The first
 * tests call single load steps on plain Json records; the later ones drive a SettingsRecord
 * through its stages: the constructor loads and migrates, run_checks_and_repairs may save, and
 * set_last_defaults fills in the rest. load_all takes a constructed record through the remaining
 * stages in one call. FakeFile replaces the disk and keeps the saved records for inspection, while
 * the SettingsOnDisk fixture uses a real Storage folder.
 */
#include "dashboard_server/settings_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "trading_core/config.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace settings_record_test {
namespace {

// A settings file in memory: what load reads and every record that was saved, in order.
struct FakeFile {
  // Null plays the part of a file that is not there, which makes a load fall back to the fresh
  // defaults.
  Json stored = nullptr;
  // Shared with the save callback, so records saved through a SettingsFile show up here although
  // the callback holds its own pointer.
  std::shared_ptr<std::vector<Json>> saves = std::make_shared<std::vector<Json>>();

  // The content is copied when this is called. Set stored first: a later change to it does not
  // reach a SettingsFile already handed out.
  SettingsFile file() const {
    Json content = stored;
    auto log = saves;
    return SettingsFile{[content] { return content; },
                        [log](const SharedSettings& record) { log->push_back(record.snapshot()); }};
  }
};

// A record that already went through every migration, so single steps can be shown alone.
Json migrated_record() {
  // The 2% take profit with a 1.5% stop loss is the pair the entry profile repair looks for;
  // entry_profile_version 3 is what holds the repair back. A test that wants the repair erases
  // that key.
  return Json{{"primary_strategy", "ema_cross"},
              {"solana_scope_version", 1},
              {"discovery_min_market_cap", 50000},
              {"discovery_max_market_cap", 200000},
              {"ai_entry_strictness", "aggressive"},
              {"entry_profile_version", 3},
              {"take_profit_pct", 0.02},
              {"stop_loss_pct", 0.015}};
}

// The seeds differ from the built-in values where they are set, so a field that ignores its seed
// shows up. max_ai_trade_usd has no seed here and stays at 25, even though the order size is 40.
TEST(SettingsFreshDefaults, MissingOrUnusableFileYieldsTheFreshRecordSeededFromConfig) {
  SettingsSeeds seeds;
  seeds.take_profit_pct = 0.07;
  seeds.stop_loss_pct = 0.02;
  seeds.max_position_pct = 0.2;
  seeds.max_daily_loss_pct = 0.04;
  seeds.min_confidence = 0.7;
  seeds.min_risk_reward = 2.0;
  seeds.max_trade_sol = 0.1;
  seeds.trading_start = "08:00";
  seeds.trading_stop = "20:30";
  seeds.max_hold_minutes = 12;
  seeds.ai_trade_usd = 40;
  seeds.slippage_pct = 9.5;

  const Json expected = {{"account", "paper"},
                         {"bot_enabled", false},
                         {"auto_trading_paused", false},
                         {"primary_strategy", "momentum_breakout"},
                         {"enable_ema_strategy", true},
                         {"enable_thestrat_strategy", true},
                         {"take_profit_pct", 0.07},
                         {"stop_loss_pct", 0.02},
                         {"max_position_pct", 0.2},
                         {"max_open_positions", 1},
                         {"max_daily_loss_pct", 0.04},
                         {"min_confidence", 0.7},
                         {"min_risk_reward", 2},
                         {"require_uptrend", false},
                         {"reject_adverse_context", true},
                         {"reject_bearish_crowd", true},
                         {"require_positive_momentum", true},
                         {"ai_entry_strictness", "balanced"},
                         {"max_trade_sol", 0.1},
                         {"ai_trade_usd", 40},
                         {"max_ai_trade_usd", 25},
                         {"max_hold_minutes", 12},
                         {"slippage_pct", 9.5},
                         {"trading_start", "08:00"},
                         {"trading_stop", "20:30"},
                         {"trading_24_7", false},
                         {"ask_to_confirm", true},
                         {"ui_theme", "mono"},
                         {"ui_template", "classic"},
                         {"ui_skin", "aurora"}};
  EXPECT_EQ(fresh_settings(seeds), expected);
  // Key order is part of the file.
  EXPECT_EQ(fresh_settings(seeds).dump(), expected.dump());

  // Valid JSON that is not an object counts as no settings at all.
  for (const Json& stored : {Json(nullptr), Json::array({1, 2}), Json("settings"), Json(3)}) {
    EXPECT_EQ(initial_settings(stored, seeds), expected) << stored.dump();
  }
  // An object is taken as it stands, even with a single key. Missing keys are filled by the later
  // load steps, not here.
  const Json user = {{"account", "live"}};
  EXPECT_EQ(initial_settings(user, seeds), user);
}

TEST(SettingsFreshDefaults, SeedsComeFromConfigAndTheEnvironment) {
  struct Case {
    EnvStore::Map env;
    double hold, order, slippage;
    std::optional<double> cap;
  };
  // Expected hold, order size and slippage come after the environment, then the cap. Blanks around
  // a number are accepted, as in " 5 ". Words, empty text, "nan" and the overflowing "1e999" count
  // as unreadable, and an unreadable cap is the same as an unset one.
  const std::vector<Case> cases = {
      {{}, 10, 25, 15, std::nullopt},
      {{{"MAX_HOLD_MINUTES", "30"}, {"AI_TRADE_USD", "12.5"}, {"MAX_AI_TRADE_USD", "40"}, {"SLIPPAGE_PCT", " 5 "}},
       30, 12.5, 5, 40.0},
      // Unreadable values keep the defaults instead of stopping the start.
      {{{"MAX_HOLD_MINUTES", "twenty"}, {"AI_TRADE_USD", ""}, {"MAX_AI_TRADE_USD", "nan"}, {"SLIPPAGE_PCT", "1e999"}},
       10, 25, 15, std::nullopt},
  };
  Config config;
  config.take_profit_pct = 0.08;
  config.stop_loss_pct = 0.02;
  config.max_position_pct = 0.3;
  config.max_daily_loss_pct = 0.05;
  config.min_confidence_to_trade = 0.75;
  config.min_risk_reward = 2.5;
  config.max_trade_sol = 0.2;
  config.trading_start = "09:00";
  config.trading_stop = "17:00";
  config.max_open_positions = 7;  // the record starts at 1 whatever Config says
  for (const Case& c : cases) {
    EnvStore env(c.env);
    const SettingsSeeds seeds = settings_seeds(config, env);
    EXPECT_DOUBLE_EQ(seeds.max_hold_minutes, c.hold);
    EXPECT_DOUBLE_EQ(seeds.ai_trade_usd, c.order);
    EXPECT_DOUBLE_EQ(seeds.slippage_pct, c.slippage);
    EXPECT_EQ(seeds.max_ai_trade_usd, c.cap);

    const Json fresh = fresh_settings(seeds);
    EXPECT_EQ(fresh["take_profit_pct"], 0.08);
    EXPECT_EQ(fresh["stop_loss_pct"], 0.02);
    EXPECT_EQ(fresh["max_position_pct"], 0.3);
    EXPECT_EQ(fresh["max_daily_loss_pct"], 0.05);
    EXPECT_EQ(fresh["min_confidence"], 0.75);
    EXPECT_EQ(fresh["min_risk_reward"], 2.5);
    EXPECT_EQ(fresh["max_trade_sol"], 0.2);
    EXPECT_EQ(fresh["trading_start"], "09:00");
    EXPECT_EQ(fresh["trading_stop"], "17:00");
    EXPECT_EQ(fresh["max_open_positions"], 1);
    // A fresh record without a cap from the environment gets the fixed 25. This differs from
    // set_order_defaults, which derives a missing cap from the order size of the stored record.
    EXPECT_EQ(fresh["max_ai_trade_usd"], c.cap.value_or(25.0));
  }
}

TEST(SettingsLoadSteps, DiscoveryScopeMigrationOverwritesUntilMarked) {
  struct Case {
    Json marker;  // null: key absent
    bool migrates;
  };
  // The migration is skipped for the number 1, whether written 1 or 1.0. Another number, the
  // string "1" or a missing key makes it run, and then the user's own limits are replaced too: 5
  // and 6 become 10000 and 1000000.
  for (const Case& c : std::vector<Case>{{nullptr, true}, {0, true}, {2, true}, {"1", true}, {1, false}, {1.0, false}}) {
    Json record = {{"discovery_min_market_cap", 5}, {"discovery_max_market_cap", 6}, {"ai_entry_strictness", "aggressive"}};
    if (!c.marker.is_null()) {
      record["solana_scope_version"] = c.marker;
    }
    const Json before = record;
    migrate_discovery_scope(record);
    if (c.migrates) {
      EXPECT_EQ(record["discovery_min_market_cap"], 10000) << c.marker.dump();
      EXPECT_EQ(record["discovery_max_market_cap"], 1000000);
      EXPECT_EQ(record["ai_entry_strictness"], "balanced");
      EXPECT_EQ(record["solana_scope_version"], 1);
    } else {
      EXPECT_EQ(record, before) << c.marker.dump();
    }
  }
}

TEST(SettingsLoadSteps, RetiredKeysAreRemovedAndOthersKept) {
  Json record = {{"account", "paper"}, {"lifecycle_mode", "curve"}, {"curve_entry_min_pct", 0.1},
                 {"curve_entry_max_pct", 0.9}, {"curve_exit_pct", 0.5}, {"graduate_exit_enabled", true},
                 {"rug_guard_required", true}, {"rug_max_creator_sell_pct", 0.2},
                 {"rug_max_cluster_share_pct", 0.3}, {"ui_skin", "aurora"}};
  // The eight retired keys go whatever their values; the two others must come through untouched.
  remove_retired_keys(record);
  EXPECT_EQ(record, (Json{{"account", "paper"}, {"ui_skin", "aurora"}}));
}

TEST(SettingsLoadSteps, DefaultsFillOnlyAbsentKeys) {
  // Stored values, including false and null, survive every "where absent" step.
  Json record = {{"require_uptrend", true},     {"max_open_positions", 3},   {"priority_entry_enabled", false},
                 {"momentum_watch_enabled", nullptr}, {"platform_restrictions", {{"review_required", true}}},
                 {"trading_24_7", true},        {"auto_clear_rejections", false}, {"ai_trade_usd", 7},
                 {"ui_theme", "dark"},          {"token_refresh_minutes", 30}, {"token_refresh_due", 123}};
  const Json before = record;
  SettingsSeeds seeds;
  // These steps run on one record in turn, so this also shows that no step overwrites what the
  // file had stored or disturbs its neighbours' keys.
  set_first_defaults(record);
  set_view_defaults(record);
  set_alert_defaults(record, seeds);
  set_order_defaults(record, seeds);
  set_refresh_defaults(record, 1000.0);
  for (const auto& [key, value] : before.items()) {
    EXPECT_EQ(record[key], value) << key;
  }
  // From here on the keys were absent from the record, so they must show the defaults.
  // max_hold_minutes comes from the seeds, which start at 10 when nothing is set.
  EXPECT_EQ(record["primary_strategy"], "momentum_breakout");
  EXPECT_EQ(record["near_ema_cross_enabled"], false);
  EXPECT_EQ(record["claude_advisory_enabled"], false);
  EXPECT_EQ(record["priority_timeout_minutes"], 10);
  EXPECT_EQ(record["ui_presentation"], "classic");
  EXPECT_EQ(record["rejection_feed_reset_interval_minutes"], 2);
  EXPECT_EQ(record["max_hold_minutes"], 10);
  EXPECT_EQ(record["show_paper_sim_alerts"], true);
  EXPECT_EQ(record["priority_notification_interval_minutes"], 5);
}

// A cap already in the record wins, then the cap from the environment, then the stored order size,
// and 25 when that size is not a number. With a stored order of 60 the cap is 60, or 30 if the
// environment says 30.
TEST(SettingsLoadSteps, MaxOrderCapComesFromEnvironmentElseOrderSizeElse25) {
  struct Case {
    Json record;
    std::optional<double> env_cap;
    Json expected_cap;
  };
  const std::vector<Case> cases = {
      {Json::object(), std::nullopt, 25},             // order size from the seeds (25)
      {{{"ai_trade_usd", 60}}, std::nullopt, 60},      // follows the stored order size
      {{{"ai_trade_usd", 60}}, 30.0, 30},              // the environment wins
      {{{"ai_trade_usd", "n/a"}}, std::nullopt, 25},   // unreadable order size
      {{{"ai_trade_usd", 60}, {"max_ai_trade_usd", 80}}, 30.0, 80},  // present: kept
  };
  for (const Case& c : cases) {
    Json record = c.record;
    SettingsSeeds seeds;
    seeds.max_ai_trade_usd = c.env_cap;
    set_order_defaults(record, seeds);
    EXPECT_EQ(record["max_ai_trade_usd"], c.expected_cap) << c.record.dump();
  }
}

TEST(SettingsLoadSteps, UnknownStrategyIsResetAndTradingTurnedOff) {
  struct Case {
    Json strategy;
    bool reset;
  };
  // Names are matched exactly, including case, so "Momentum_Breakout" is unknown. Null, empty text
  // and a number are treated like an unknown name rather than raising an error.
  for (const Case& c : std::vector<Case>{{"range", true},
                                         {nullptr, true},
                                         {"", true},
                                         {5, true},
                                         {"Momentum_Breakout", true},
                                         {"trend_wave", false},
                                         {"volatility_chase", false}}) {
    Json record = {{"primary_strategy", c.strategy}, {"bot_enabled", true}};
    // The return value tells the caller that the record changed and has to be saved.
    EXPECT_EQ(check_primary_strategy(record), c.reset) << c.strategy.dump();
    EXPECT_EQ(record["primary_strategy"], c.reset ? Json("momentum_breakout") : c.strategy);
    // A reset swaps in a strategy the user had not chosen, so trading is turned off with it. A
    // known strategy leaves the switch alone.
    EXPECT_EQ(record["bot_enabled"], !c.reset);
  }
}

TEST(SettingsLoadSteps, EntryProfileRepairRaisesOnlyTheOldBuiltInTakeProfit) {
  struct Case {
    const char* name;
    Json record;
    bool changed;
    Json take_profit;
  };
  // A repair needs all of these together: take profit at 2% or 3%, stop loss at 1.5%, volatility
  // mode off or absent, and a marker below 3 or missing. The comparison allows for rounding:
  // 0.0200000000001 is off by 1e-13 and still counts as 2%.
  const std::vector<Case> cases = {
      {"old 2% default", {{"take_profit_pct", 0.02}, {"stop_loss_pct", 0.015}}, true, 0.05},
      {"old 3% default", {{"take_profit_pct", 0.03}, {"stop_loss_pct", 0.015}, {"volatility_trade", false}}, true, 0.05},
      {"within tolerance", {{"take_profit_pct", 0.0200000000001}, {"stop_loss_pct", 0.015}}, true, 0.05},
      {"custom take profit", {{"take_profit_pct", 0.025}, {"stop_loss_pct", 0.015}}, false, 0.025},
      {"custom stop loss", {{"take_profit_pct", 0.02}, {"stop_loss_pct", 0.02}}, false, 0.02},
      {"volatility mode", {{"take_profit_pct", 0.02}, {"stop_loss_pct", 0.015}, {"volatility_trade", true}}, false, 0.02},
      {"already repaired", {{"take_profit_pct", 0.02}, {"stop_loss_pct", 0.015}, {"entry_profile_version", 3}}, false, 0.02},
      {"older marker", {{"take_profit_pct", 0.02}, {"stop_loss_pct", 0.015}, {"entry_profile_version", 2}}, true, 0.05},
      {"missing values", Json::object(), false, nullptr},
  };
  for (const Case& c : cases) {
    Json record = c.record;
    EXPECT_EQ(repair_default_profile(record), c.changed) << c.name;
    // A record without a take profit does not gain one here; the missing key reads as null.
    EXPECT_EQ(record.value("take_profit_pct", Json(nullptr)), c.take_profit) << c.name;
    EXPECT_EQ(record.contains("entry_profile_notice"), c.changed) << c.name;
    if (c.changed) {
      EXPECT_EQ(record["entry_profile_notice"], std::string(ENTRY_PROFILE_NOTICE));
    }
    // The marker is set even when nothing was repaired. A user who later picks 2% and 1.5% on
    // purpose therefore keeps them on the next start.
    EXPECT_GE(record["entry_profile_version"].get<int>(), 3) << c.name;
    // A second run never repairs again.
    Json again = record;
    EXPECT_FALSE(repair_default_profile(again)) << c.name;
    EXPECT_EQ(again, record) << c.name;
  }
}

TEST(SettingsLoadSteps, ActiveRiskRewardFollowsTheStoredPairOfTheMode) {
  struct Case {
    const char* name;
    Json record;
    Json standard, volatility, active;
  };
  // The three numbers are the expected standard, volatility and active values. An existing active
  // value seeds the missing pair value of the current mode alone; the other mode gets its default,
  // 1.5 for standard or 1.0 for volatility. With volatility mode on and an active 2, the result is
  // 1.5, 2 and 2.
  const std::vector<Case> cases = {
      {"volatility mode uses its stored value",
       {{"volatility_trade", true}, {"volatility_min_risk_reward", 1.2}, {"min_risk_reward", 3}}, 1.5, 1.2, 1.2},
      {"standard mode uses its stored value",
       {{"volatility_trade", false}, {"standard_min_risk_reward", 1.7}, {"min_risk_reward", 3}}, 1.7, 1.0, 1.7},
      {"standard pair seeded from the active value", {{"min_risk_reward", 2}}, 2, 1.0, 2},
      {"volatility pair seeded from the active value", {{"volatility_trade", true}, {"min_risk_reward", 2}}, 1.5, 2, 2},
      {"no active value", Json::object(), 1.5, 1.0, 1.5},
  };
  for (const Case& c : cases) {
    Json record = c.record;
    // The order matters: this step makes sure both modes have a stored value, and the next copies
    // the current mode's value over min_risk_reward. In the first case the active 3 gives way to
    // the stored 1.2.
    set_volatility_defaults(record);
    apply_mode_risk_reward(record);
    EXPECT_EQ(record["standard_min_risk_reward"], c.standard) << c.name;
    EXPECT_EQ(record["volatility_min_risk_reward"], c.volatility) << c.name;
    EXPECT_EQ(record["min_risk_reward"], c.active) << c.name;
    EXPECT_TRUE(record.contains("volatility_speed_x2")) << c.name;
  }
}

TEST(SettingsLoadSteps, NextDiscoveryRefreshIsDueAfterTheStoredInterval) {
  Json defaults = Json::object();
  set_refresh_defaults(defaults, 1000.0);
  EXPECT_EQ(defaults["token_refresh_minutes"], 15);
  // The interval is in minutes and the due time in seconds: 1000 + 15 * 60 = 1900.
  EXPECT_DOUBLE_EQ(defaults["token_refresh_due"].get<double>(), 1000.0 + 15 * 60);

  // Fractions of a minute count: 0.5 minutes is 30 seconds, so the refresh is due at 1030.
  Json custom = {{"token_refresh_minutes", 0.5}};
  set_refresh_defaults(custom, 1000.0);
  EXPECT_DOUBLE_EQ(custom["token_refresh_due"].get<double>(), 1030.0);
}

TEST(SettingsRecordLoad, UnknownStrategyFileIsResetAndSavedAtOnce) {
  FakeFile file;
  file.stored = migrated_record();
  file.stored["primary_strategy"] = "range";
  file.stored["bot_enabled"] = true;
  ManualClock clock(2'000'000'000'000);

  // The constructor already loads the file and runs the first stage, so the record is readable
  // before any check has been made.
  SettingsRecord record(SettingsSeeds{}, file.file(), clock);
  EXPECT_FALSE(record.used_fresh_defaults());
  EXPECT_TRUE(file.saves->empty());  // stage 1 never saves
  record.run_checks_and_repairs();

  ASSERT_EQ(file.saves->size(), 1u);
  // A reference into the list of saves; a further save could move the list's storage and leave it
  // dangling.
  const Json& saved = file.saves->front();
  EXPECT_EQ(saved["primary_strategy"], "momentum_breakout");
  EXPECT_EQ(saved["bot_enabled"], false);
  // Saved at the strategy check, before the later defaults.
  EXPECT_FALSE(saved.contains("priority_timeout_minutes"));
  EXPECT_EQ(record.settings().text("primary_strategy"), "momentum_breakout");
}

TEST(SettingsRecordLoad, EntryProfileRepairSavesOnceAndNotOnTheNextStart) {
  const ManualClock clock;
  FakeFile file;
  file.stored = migrated_record();
  // Without the marker the 2% and 1.5% pair counts as the old default, so the repair runs.
  file.stored.erase("entry_profile_version");

  SettingsRecord first(SettingsSeeds{}, file.file(), clock);
  first.load_all();
  ASSERT_EQ(file.saves->size(), 1u);
  EXPECT_EQ(file.saves->back()["take_profit_pct"], 0.05);
  EXPECT_EQ(file.saves->back()["entry_profile_notice"], std::string(ENTRY_PROFILE_NOTICE));
  EXPECT_EQ(file.saves->back()["entry_profile_version"], 3);

  FakeFile next;
  // Feeding the first record's result back in plays a restart on the file it would have left. The
  // marker is now 3, so there is nothing to repair and nothing to save.
  next.stored = first.settings().snapshot();
  SettingsRecord second(SettingsSeeds{}, next.file(), clock);
  second.load_all();
  EXPECT_TRUE(next.saves->empty());
  EXPECT_EQ(second.settings().get("take_profit_pct"), Json(0.05));
}

TEST(SettingsRecordLoad, StepsRunInOrderOnAnOldFile) {
  // An old file: no scope marker, retired keys, an unknown strategy, the old 2% take profit
  // and volatility mode with its own risk/reward.
  FakeFile file;
  file.stored = {{"primary_strategy", "range"},
                 {"bot_enabled", true},
                 {"discovery_min_market_cap", 1},
                 {"ai_entry_strictness", "aggressive"},
                 {"lifecycle_mode", "curve"},
                 {"take_profit_pct", 0.02},
                 {"stop_loss_pct", 0.015},
                 {"volatility_trade", true},
                 {"volatility_min_risk_reward", 1.2},
                 {"min_risk_reward", 4}};
  ManualClock clock(1'700'000'000'000);
  SettingsSeeds seeds;
  // Differs from the 4 in the file, so a seed that wrongly replaced a stored value would be
  // noticed.
  seeds.min_risk_reward = 1.8;

  SettingsRecord record(seeds, file.file(), clock);
  // A copy, so the later stages cannot change what is compared here.
  const Json after_stage1 = record.settings().snapshot();
  EXPECT_EQ(after_stage1["discovery_min_market_cap"], 10000);
  EXPECT_EQ(after_stage1["ai_entry_strictness"], "balanced");
  EXPECT_FALSE(after_stage1.contains("lifecycle_mode"));
  EXPECT_EQ(after_stage1["primary_strategy"], "range");  // checked in stage 2
  EXPECT_FALSE(after_stage1.contains("platform_restrictions"));

  record.run_checks_and_repairs();
  // Only the strategy check saved: volatility mode keeps the take profit.
  ASSERT_EQ(file.saves->size(), 1u);
  const Json after_stage2 = record.settings().snapshot();
  EXPECT_EQ(after_stage2["take_profit_pct"], 0.02);
  EXPECT_EQ(after_stage2["entry_profile_version"], 3);
  EXPECT_EQ(after_stage2["platform_restrictions"], Json::object());
  EXPECT_EQ(after_stage2["min_risk_reward"], 4);  // present, so not the Config value
  EXPECT_FALSE(after_stage2.contains("token_refresh_due"));

  record.set_last_defaults();
  const Json loaded = record.settings().snapshot();
  // The last stage replaces the stored 4 with the volatility value 1.2, because volatility mode is
  // on.
  EXPECT_EQ(loaded["min_risk_reward"], 1.2);
  // The 4 was the active value of volatility mode, so it does not seed the standard pair, which
  // takes its default 1.5.
  EXPECT_EQ(loaded["standard_min_risk_reward"], 1.5);
  // The clock counts milliseconds and the record seconds: 1'700'000'000'000 ms is 1'700'000'000 s,
  // plus 15 minutes of 60 seconds.
  EXPECT_DOUBLE_EQ(loaded["token_refresh_due"].get<double>(), 1'700'000'000.0 + 900.0);
  EXPECT_EQ(file.saves->size(), 1u);  // stage 3 never saves

  // What the last stage filled in reaches the file through an explicit save like this one.
  record.save();
  ASSERT_EQ(file.saves->size(), 2u);
  EXPECT_EQ(file.saves->back(), loaded);
}

TEST(SettingsRecordLoad, FreshFileGoesThroughEveryStepAndTheGetterHandsOutTheRecordItself) {
  const ManualClock clock;
  FakeFile file;  // nothing stored
  SettingsRecord record(SettingsSeeds{}, file.file(), clock);
  record.load_all();
  EXPECT_TRUE(record.used_fresh_defaults());
  EXPECT_TRUE(file.saves->empty());  // a fresh record needs no repair save

  const Json loaded = record.settings().snapshot();
  EXPECT_EQ(loaded["solana_scope_version"], 1);
  EXPECT_EQ(loaded["entry_profile_version"], 3);
  // The fresh take profit is already 5%, so the repair sets its marker without changing anything
  // and leaves no notice for the user.
  EXPECT_FALSE(loaded.contains("entry_profile_notice"));
  EXPECT_EQ(loaded["take_profit_pct"], 0.05);
  EXPECT_EQ(loaded["min_risk_reward"], 1.5);
  EXPECT_EQ(loaded["standard_min_risk_reward"], 1.5);

  SettingsGetter getter = record.getter();
  // Comparing addresses shows that the getter gives access to the live record, not a copy. A
  // change made through it is therefore seen by other holders of the record.
  EXPECT_EQ(&getter(), &record.settings());
  getter().set("bot_enabled", true);
  EXPECT_TRUE(record.settings().flag("bot_enabled", false));
}

// A private data folder per test, removed afterwards.
class SettingsOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("tavrin-settings-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same seed and test name may have left, so a test
    // starts without a settings file.
    std::filesystem::remove_all(root_);
    store_ = std::make_unique<Storage>(root_, clock_);
  }
  void TearDown() override {
    // The store goes before its folder is deleted, so it cannot outlive the files it works on.
    store_.reset();
    std::filesystem::remove_all(root_);
  }
  // Writes past the Storage class, so that broken JSON and non-object content can be put in place.
  // The stream is a temporary and is closed by the end of the statement, before a record reads the
  // file.
  void write_raw(const std::string& text) {
    std::ofstream(store_->DATA_DIR() / "settings.json") << text;
  }
  Json read_back() const { return store_->load_json("settings.json", nullptr); }

  // Declared before store_, which is created from it: members are destroyed in reverse order, so
  // the clock outlasts the store.
  ManualClock clock_;
  std::filesystem::path root_;
  std::unique_ptr<Storage> store_;
};

TEST_F(SettingsOnDisk, SavedRecordLoadsBackUnchanged) {
  SettingsRecord first(SettingsSeeds{}, storage_settings_file(*store_), clock_);
  first.load_all();
  // display_name is not among the fresh defaults; it shows that a key the load steps do not know
  // survives the round trip.
  first.settings().merge(Json{{"account", "live"}, {"display_name", "Ana"}});
  first.save();
  EXPECT_EQ(read_back(), first.settings().snapshot());

  SettingsRecord second(SettingsSeeds{}, storage_settings_file(*store_), clock_);
  second.load_all();
  EXPECT_FALSE(second.used_fresh_defaults());
  // The second load runs the same steps over a complete record. Equality means they change nothing
  // there, including the refresh time that was already stored.
  EXPECT_EQ(second.settings().snapshot(), first.settings().snapshot());
}

TEST_F(SettingsOnDisk, UnreadableOrNonObjectFileLoadsTheFreshDefaults) {
  // The first text is a cut-off object and the last an empty file; the others are valid JSON of
  // the wrong type. The first one names a live account, yet the record must come up as paper.
  for (const char* content : {"{\"account\": \"live\"", "[1, 2, 3]", "\"paper\"", "null", ""}) {
    write_raw(content);
    SettingsRecord record(SettingsSeeds{}, storage_settings_file(*store_), clock_);
    EXPECT_TRUE(record.used_fresh_defaults()) << content;
    EXPECT_EQ(record.settings().text("account"), "paper") << content;
    EXPECT_EQ(record.settings().get("ui_skin"), Json("aurora")) << content;
  }
}

TEST_F(SettingsOnDisk, ConcurrentSavesLeaveTheNewestRecordOnDisk) {
  SettingsRecord record(SettingsSeeds{}, storage_settings_file(*store_), clock_);
  record.load_all();
  SettingsGetter getter = record.getter();

  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&getter, t] {
      for (int i = 0; i < 25; ++i) {
        // One key belongs to the thread and buy_pause_until is shared by the four. Its final value
        // is the last update made, one of 24, 1024, 2024 or 3024, so an older record written last
        // would show.
        getter().update([&](Json& settings) {
          settings["writer_" + std::to_string(t)] = i;
          settings["buy_pause_until"] = t * 1000 + i;
        });
        // Update and save are separate calls, so another thread can change the record in between
        // and this save may carry that change as well.
        getter().save();
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  // Compared after the joins, when no writer is left. The file must match the record's final
  // state, whichever thread saved last.
  EXPECT_EQ(read_back(), record.settings().snapshot());
}

}  // namespace
}  // namespace settings_record_test
}  // namespace tavrin
