/*
 * Exercises the settings, bot toggle and preferences routes by sending requests through a router
 * and then checking the reply, the in-memory record and the settings file. The fixture builds
 * these over a private data folder and replaces the outside world with hooks: two flags answer the
 * wallet and live-execution questions, while counters and an event list capture side effects.
 * Tests set those flags, post a body, then compare state. Refused requests are expected to leave
 * no trace, and accepted ones to reach both the record and the file.
 */
#include "dashboard_server/settings_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dashboard_server/settings_record.h"
#include "kit/test_runtime.h"
#include "kit/web_calls.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace settings_routes_test {
namespace {

// One captured call of the publish hook. SetUp fills it by position, and the first three fields
// are all strings, so reordering them would swap values without a compile error.
struct Published {
  std::string type;
  std::string message;
  std::string bot;
  Json extra;
};

// The settings record loaded from a private data folder as the server loads it, with the
// three routes on a router and hooks that record what they were asked.
class SettingsRoutesTest : public ::testing::Test {
 protected:
  // Declaration order matters here: storage is initialised from runtime, so runtime has to come
  // first. Members are destroyed in reverse, which also keeps the refresh lock alive until the
  // routes that were given its address are gone.
  kit::TestRuntime runtime;
  Storage storage{runtime.root(), runtime.clock()};
  std::unique_ptr<SettingsRecord> record;
  SettingsEditLock edit_lock;
  ClearEpochs momentum_epochs;
  std::recursive_mutex refresh_lock;
  std::unique_ptr<SettingsRoutes> routes;
  web::Router router;

  // The hooks read these flags when they are called, so a test can flip one after SetUp and the
  // next request sees the new answer. Both start off, which makes going live fail by default.
  bool wallet = false;
  bool live_execution = false;
  int scan_clears = 0;
  int setup_drops = 0;
  int watch_drops = 0;
  std::vector<Published> events;
  // Runs inside the wallet hook, which lets a test change the record while a request is halfway
  // through. Left empty in the other tests.
  std::function<void()> during_wallet_check;

  // Saving straight after loading puts a settings file on disk before any request, so comparisons
  // of the file's bytes start from real content. The hooks are filled in completely before being
  // moved into the routes, since changes to the local object after that would have no effect.
  void SetUp() override {
    record = std::make_unique<SettingsRecord>(SettingsSeeds{}, storage_settings_file(storage), runtime.clock());
    record->load_all();
    record->save();
    SettingsRouteHooks hooks;
    hooks.wallet_configured = [this] {
      // Calling an empty std::function throws std::bad_function_call, hence the check.
      if (during_wallet_check) {
        during_wallet_check();
      }
      return wallet;
    };
    hooks.live_execution_enabled = [this] { return live_execution; };
    hooks.clear_scan_marks = [this] { ++scan_clears; };
    hooks.drop_token_setups = [this] { ++setup_drops; };
    hooks.drop_momentum_watch = [this] { ++watch_drops; };
    hooks.publish = [this](const std::string& type, const std::string& message, const std::string& bot, const Json& extra) {
      events.push_back({type, message, bot, extra});
    };
    hooks.discovery_reset_lock = &refresh_lock;
    routes = std::make_unique<SettingsRoutes>(record->settings(), edit_lock, momentum_epochs, runtime.clock(),
                                              runtime.env(), 0.62, std::move(hooks));
    routes->register_routes(router);
  }

  // Takes the body as raw text so that tests can send what a JSON value cannot express, such as a
  // broken object, NaN or 1e400.
  web::Reply post(const std::string& path, const std::string& body) {
    return kit::call(router, kit::web_request("POST", path, body));
  }
  web::Reply post(const std::string& path, const Json& body) { return post(path, body.dump()); }
  // Reads in binary mode so the comparison is byte for byte, with no newline translation. A file
  // that cannot be opened gives an empty string rather than an error.
  std::string file_bytes() {
    std::ifstream in(runtime.data_dir() / "settings.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  Json settings() { return record->settings().snapshot(); }
};

// A refusal has to be complete: for each bad body the status and message are checked, then the
// file and the record are compared with their state before the first request.
TEST_F(SettingsRoutesTest, RefusalsLeaveTheRecordAndTheFileAsTheyWere) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // empty: not a JSON error reply
  };
  // Several cases sit just past a limit: 501 list entries, 65 characters, 101 entries per day.
  // Cutting 100.9 down to an integer would give 100, which is allowed, so that case passes only if
  // the fraction itself is refused. The volatility_chase case pairs a valid strategy switch with a
  // bad strictness, so a route that applied fields as it read them would leave the switch behind.
  const std::vector<Case> cases = {
      {"stop loss of 100%", R"({"stop_loss_pct": 1})", 400, "stop_loss_pct must be positive and finite and below 100%"},
      {"take profit as a flag", R"({"take_profit_pct": true})", 400, "take_profit_pct must be a percentage fraction"},
      {"take profit as words", R"({"take_profit_pct": "five"})", 400, "take_profit_pct must be a number"},
      {"unknown strategy", R"({"primary_strategy": "range"})", 400,
       "Choose one supported spot strategy; options require an options venue."},
      {"strategy changed while editing", R"({"_expected_strategy": "ema_cross", "stop_loss_pct": 0.02})", 409,
       "Strategy changed while editing. Reopen settings and save again."},
      {"live account without a wallet", R"({"account": "live"})", 400, "Connect your wallet in Setup or Connections first."},
      {"switch to volatility_chase, then a bad strictness",
       R"({"primary_strategy": "volatility_chase", "ai_entry_strictness": "wild"})", 400,
       "AI entry strictness must be Conservative, Balanced, or Aggressive."},
      {"automatic trading as text", R"({"bot_enabled": "false"})", 400, "Automatic trading must be on or off"},
      {"unknown restriction", R"({"platform_restrictions": {"allow_all": true}})", 400, "Invalid platform restriction fields"},
      {"blocked account", R"({"platform_restrictions": {"blocked_accounts": ["demo"]}})", 400, "Unknown restricted account"},
      {"market caps crossed", R"({"discovery_min_market_cap": 5000, "discovery_max_market_cap": 1000})", 400,
       "Minimum market cap exceeds maximum."},
      {"risk/reward too high", R"({"min_risk_reward": 11})", 400, "Minimum risk/reward must be between 0.1 and 10."},
      {"order above its cap", R"({"ai_trade_usd": 30, "max_ai_trade_usd": 25})", 400,
       "AI trade amount cannot be greater than the AI trade safety cap."},
      {"fractional Scout checks", R"({"scout_required_checks": 2.5})", 400,
       "Scout required checks must be an integer from 1 to 6"},
      {"negative Scout threshold", R"({"scout_move_3m": -1})", 400, "Scout thresholds must be nonnegative finite numbers"},
      {"hold time too long", R"({"max_hold_minutes": 300})", 400, "Maximum hold time must be between 0.5 and 240 minutes."},
      {"slippage as a megabyte of text", R"({"slippage_pct": ")" + std::string(1 << 20, 'x') + R"("})", 400,
       "slippage_pct must be a number"},
      {"daily loss limit not finite", R"({"max_daily_loss_pct": NaN})", 400, "max_daily_loss_pct must be a finite number"},
      {"trade size beyond a double", R"({"max_trade_sol": 1e400})", 400, "max_trade_sol must be a finite number"},
      {"position share as a flag", R"({"max_position_pct": true})", 400, "max_position_pct must be a finite number"},
      {"trading start as a number", R"({"trading_start": 9})", 400, "trading_start must be a text of up to 64 characters"},
      {"theme as a long text", R"({"ui_theme": ")" + std::string(65, 't') + R"("})", 400,
       "ui_theme must be a text of up to 64 characters"},
      {"pause as a long text", R"({"auto_trading_paused": ")" + std::string(1 << 16, 'p') + R"("})", 400,
       "Automatic trading pause must be on or off"},
      {"pause as a number", R"({"auto_trading_paused": 1})", 400, "Automatic trading pause must be on or off"},
      {"blocked mints past the list cap", Json{{"platform_restrictions", {{"blocked_mints", Json(std::vector<std::string>(501, "So11111111111111111111111111111111111111112"))}}}}.dump(), 400,
       "Restriction lists may hold at most 500 entries"},
      {"a blocked mint as a long text", Json{{"platform_restrictions", {{"blocked_mints", {std::string(65, 'm')}}}}}.dump(), 400,
       "Restriction list entries must be at most 64 characters"},
      {"entries per day with a fraction", R"({"token_max_entries_24h": 100.9})", 400,
       "token_max_entries_24h is outside its allowed range"},
      {"entries per day with a small fraction", R"({"token_max_entries_24h": 2.5})", 400,
       "token_max_entries_24h is outside its allowed range"},
      {"entries per day above 100", R"({"token_max_entries_24h": 101})", 400,
       "token_max_entries_24h is outside its allowed range"},
      {"an object of too many keys", [] {
         // Builds {"k0":0,"k1":0,...} with 80000 distinct keys, about 869,000 bytes. That is
         // shorter than the slippage body above, which gets as far as its own field check, so
         // length alone does not explain this refusal.
         std::string text = "{";
         for (int i = 0; i < 80000; ++i) {
           text += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
         }
         return text + "}";
       }(), 400, ""},
      {"a list", "[1, 2]", 400, "Invalid settings"},
      {"not JSON", "{broken", 400, ""},
  };
  // Taken once for the whole table: if one case leaks a change, the cases after it fail too, so
  // the first failure is the one to look at.
  const std::string before = file_bytes();
  const Json record_before = settings();
  for (const Case& c : cases) {
    const web::Reply reply = post("/api/settings", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    if (!c.error.empty()) {
      const auto body = reply.json_body();
      // An assertion that stops the test, because the next line dereferences the optional and
      // doing that on an empty one is undefined behaviour.
      ASSERT_TRUE(body.has_value()) << c.name;
      EXPECT_EQ((*body)["error"], c.error) << c.name;
    }
    EXPECT_EQ(file_bytes(), before) << c.name;
    EXPECT_EQ(settings(), record_before) << c.name;
  }
  // Neither counter can go below zero, so a sum of zero proves both are zero. It shows that the
  // refused strategy switch did not drop the token setups.
  EXPECT_EQ(scan_clears + setup_drops, 0);
}

// The accepting side of the limits tested above: 500 entries of 64 characters and exactly 100
// entries per day go through.
TEST_F(SettingsRoutesTest, BoundedValuesAtTheirLimitsAreStored) {
  const Json body = {{"auto_trading_paused", true},
                     {"token_max_entries_24h", 100.0},
                     {"platform_restrictions",
                      {{"blocked_mints", Json(std::vector<std::string>(500, std::string(64, 'm')))},
                       {"blocked_accounts", {"live"}}}}};
  const web::Reply reply = post("/api/settings", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json stored = settings();
  EXPECT_EQ(stored["auto_trading_paused"], true);
  EXPECT_EQ(stored["token_max_entries_24h"], 100);
  // The value was sent as 100.0, and a JSON comparison by value treats that as equal to 100, so
  // the stored type needs its own check.
  EXPECT_TRUE(stored["token_max_entries_24h"].is_number_integer());
  // All 500 entries are the same text, so the full count also shows that duplicates are kept.
  EXPECT_EQ(stored["platform_restrictions"]["blocked_mints"].size(), 500u);
}

// These two fields are clamped to their range instead of refused: 500 open positions become 100,
// and 0 becomes 1 for both the positions and the alert interval.
TEST_F(SettingsRoutesTest, NormalisesAndStoresDefaults) {
  const web::Reply reply = post("/api/settings", Json{{"max_open_positions", 500}, {"rejection_alert_interval_minutes", 0}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json stored = settings();
  EXPECT_EQ(stored["max_open_positions"], 100);
  EXPECT_EQ(stored["rejection_alert_interval_minutes"], 1);
  EXPECT_EQ(*reply.json_body(), stored) << "the reply is the whole record";
  EXPECT_EQ(storage.load_json("settings.json", Json(nullptr)), stored);

  ASSERT_EQ(post("/api/settings", Json{{"max_open_positions", 0}, {"ui_theme", "x"}}).status, 200);
  stored = settings();
  EXPECT_EQ(stored["max_open_positions"], 1);
  EXPECT_EQ(stored["ui_theme"], "x");
  // Neither post sent the keys checked from here to the take profit, so their values have to come
  // from the defaults.
  EXPECT_EQ(stored["scout_volume_1m"], 150.0);
  EXPECT_EQ(stored["scout_volume_5m"], 750.0);
  EXPECT_EQ(stored["scout_move_3m"], 0.1);
  EXPECT_EQ(stored["scout_required_checks"], 4);
  EXPECT_EQ(stored["prefer_untraded_tokens"], true);
  EXPECT_EQ(stored["take_profit_pct"], 0.05) << "keys not sent keep their values";
  // A plain edit also updates the saved profile of the active strategy, even though no switch took
  // place. The containment check comes first because indexing a missing key would insert a null.
  ASSERT_TRUE(stored["strategy_saved_profiles"].contains("momentum_breakout"));
  EXPECT_EQ(stored["strategy_saved_profiles"]["momentum_breakout"]["max_open_positions"], 1);
}

TEST_F(SettingsRoutesTest, StrategySwitchRestoresSavedProfiles) {
  ASSERT_EQ(post("/api/settings", Json{{"take_profit_pct", 0.06}}).status, 200);
  ASSERT_EQ(post("/api/settings", Json{{"primary_strategy", "ema_pullback"}}).status, 200);
  Json stored = settings();
  EXPECT_EQ(stored["take_profit_pct"], 0.11);
  EXPECT_EQ(stored["stop_loss_pct"], 0.03);
  EXPECT_EQ(stored["min_risk_reward"], 1.5);
  // The take profit edit and the switch together caused one drop, so an ordinary edit does not
  // discard the setups.
  EXPECT_EQ(setup_drops, 1);

  ASSERT_EQ(post("/api/settings", Json{{"stop_loss_pct", 0.025}}).status, 200);
  ASSERT_EQ(post("/api/settings", Json{{"primary_strategy", "momentum_breakout"}}).status, 200);
  stored = settings();
  EXPECT_EQ(stored["take_profit_pct"], 0.06) << "the first strategy's profile as it was at the switch";
  EXPECT_EQ(stored["stop_loss_pct"], 0.015);
  ASSERT_EQ(post("/api/settings", Json{{"primary_strategy", "ema_pullback"}}).status, 200);
  EXPECT_EQ(settings()["stop_loss_pct"], 0.025) << "the pullback profile as the user left it";
}

// On a first switch to the volatility chase its defaults win over values of their keys sent
// with the switch, except an explicit risk/reward, which is honoured.
TEST_F(SettingsRoutesTest, FirstVolatilitySwitchKeepsAnExplicitRiskReward) {
  const Json body{{"primary_strategy", "volatility_chase"}, {"min_risk_reward", 2.4}, {"take_profit_pct", 0.3}};
  const web::Reply reply = post("/api/settings", body);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json stored = settings();
  EXPECT_EQ(stored["min_risk_reward"], 2.4);
  // The explicit value is stored under the volatility key as well, which is the one the
  // volatility_trade preference later copies back into min_risk_reward.
  EXPECT_EQ(stored["volatility_min_risk_reward"], 2.4);
  EXPECT_EQ(stored["take_profit_pct"], 0.1) << "the default wins over the sent take profit";
}

// The hook writes another key while the account change is being checked. A route that wrote back a
// whole copy taken before the check would lose that write, so both values must survive. The wallet
// flag has to be on, or the change to live would be refused.
TEST_F(SettingsRoutesTest, AcceptedChangeKeepsAConcurrentSingleKeyWrite) {
  wallet = true;
  during_wallet_check = [this] { record->settings().set("buy_pause_until", 1234567); };
  ASSERT_EQ(post("/api/settings", Json{{"account", "live"}}).status, 200);
  EXPECT_EQ(settings()["account"], "live");
  EXPECT_EQ(settings()["buy_pause_until"], 1234567);
  ASSERT_EQ(events.size(), 1u) << "an account change re-evaluates the market";
  EXPECT_EQ(events[0].message, "Account/agent setting changed; current market assets will be re-evaluated now.");
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro's arguments at the commas inside them.
  EXPECT_EQ(events[0].extra, (Json{{"account", "live"}, {"bot_enabled", false}, {"auto_trading_paused", false}}));
}

// Setting bot_enabled through the general settings route must not bypass the conditions of the
// toggle route. With the wallet connected, the missing live execution is the one reason reported.
TEST_F(SettingsRoutesTest, SwitchingTradingOnThroughSettingsPassesTheToggleChecks) {
  wallet = true;
  ASSERT_EQ(post("/api/settings", Json{{"account", "live"}}).status, 200);
  const web::Reply refused = post("/api/settings", Json{{"bot_enabled", true}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ((*refused.json_body())["error"], "Enable live execution first");
  EXPECT_EQ(settings()["bot_enabled"], false);
  live_execution = true;
  ASSERT_EQ(post("/api/settings", Json{{"bot_enabled", true}}).status, 200);
  EXPECT_EQ(settings()["bot_enabled"], true);
}

// Refusals come first, then a successful enable, a repeated enable and a disable. When several
// conditions fail, the reply lists all of their messages in a fixed order, joined by semicolons.
TEST_F(SettingsRoutesTest, BotToggle) {
  struct Case {
    std::string name;
    std::string account;
    std::vector<std::pair<std::string, std::string>> env;
    Json body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"live with live execution off", "live", {}, {{"enabled", true}}, 400,
       "Enable live execution first; Connect and validate the wallet first"},
      {"metered stream mode without a key",
       "live",
       {{"TAVRIN_MARKET_DATA_MODE", "pumpportal_stream"}},
       {{"enabled", true}},
       400,
       "Enable live execution first; Connect and validate the wallet first; A PumpPortal key is required for selected "
       "metered data mode; Enable the selected metered data stream or choose public-first data"},
      {"account changed meanwhile", "paper", {}, {{"enabled", true}, {"expected_account", "live"}}, 409,
       "Account changed; review the trading mode again."},
  };
  for (const Case& c : cases) {
    // Written straight to the record, because the settings route would refuse the live account
    // while no wallet is configured.
    record->settings().set("account", c.account);
    for (const auto& [name, value] : c.env) {
      runtime.env().set(name, value);
    }
    const web::Reply reply = post("/api/bot/toggle", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ((*reply.json_body())["error"], c.error) << c.name;
    EXPECT_EQ(settings()["bot_enabled"], false) << c.name;
    // Removes the case's variables again so that the next case and the enable after the loop do
    // not inherit its data mode.
    for (const auto& [name, value] : c.env) {
      runtime.env().unset(name);
    }
  }

  record->settings().set("account", "paper");
  // Starts from a paused state so that the check below proves that enabling the bot also lifts the
  // pause.
  record->settings().set("auto_trading_paused", true);
  web::Reply on = post("/api/bot/toggle", Json{{"enabled", true}, {"expected_account", "paper"}});
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(*on.json_body(), (Json{{"enabled", true}}));
  EXPECT_EQ(settings()["auto_trading_paused"], false);
  EXPECT_EQ(storage.load_json("settings.json", Json(nullptr))["bot_enabled"], true);
  // The list has been filling since the start of the test, so a count of one also shows that the
  // refused toggles published nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Agent enabled in PAPER mode; rechecking current assets.");
  EXPECT_EQ(scan_clears, 1);
  post("/api/bot/toggle", Json{{"enabled", true}});
  EXPECT_EQ(events.size(), 1u) << "already on: no second event";
  EXPECT_EQ(*post("/api/bot/toggle", Json{{"enabled", false}}).json_body(), (Json{{"enabled", false}}));
  EXPECT_EQ(settings()["bot_enabled"], false);
}

TEST_F(SettingsRoutesTest, Preferences) {
  // Built by hand rather than with the post helper because the sender's address has to be
  // replaced: a request from another machine on the network gets 403.
  web::Request remote = kit::web_request("POST", "/api/preferences", R"({"ask_to_confirm": false})");
  remote.remote_addr = "192.168.1.20";
  EXPECT_EQ(kit::call(router, remote).status, 403);

  struct Case {
    std::string name;
    Json body;
    std::string error;
  };
  // The last case puts an acceptable field next to a bad one, so it passes only if the whole body
  // is checked before anything is written. The interval cases step outside their ranges on either
  // side: 0.05 is under 0.1 and 2000 is over 1440.
  const std::vector<Case> refused = {
      {"refresh interval too short", {{"token_refresh_minutes", 0.05}}, "Token refresh interval must be 0.1\u20131440 minutes."},
      {"buy interval too long", {{"buy_interval_minutes", 2000}}, "Interval must be 0\u20131440 minutes."},
      {"fractional notification interval", {{"priority_notification_interval_minutes", 2.5}},
       "Notification intervals must be whole minutes from 1 to 1440"},
      {"momentum watch as text", {{"momentum_watch_enabled", "on"}}, "Momentum Watch must be on or off"},
      {"later failure changes nothing", {{"ask_to_confirm", false}, {"ui_presentation", "neon"}},
       "Choose Tavrin Classic or Tavrin City"},
  };
  const std::string before = file_bytes();
  for (const Case& c : refused) {
    const web::Reply reply = post("/api/preferences", c.body);
    EXPECT_EQ(reply.status, 400) << c.name;
    EXPECT_EQ((*reply.json_body())["error"], c.error) << c.name;
    EXPECT_EQ(file_bytes(), before) << c.name;
  }

  // The sounds object is partial on purpose: it has to be merged into the stored sounds, leaving
  // update on, and the count of nine guards against the unknown name being added. The display name
  // loses its outer spaces and keeps the inner one.
  ASSERT_EQ(post("/api/preferences", Json{{"token_refresh_minutes", 5}, {"display_name", "  Ada Lovelace  "},
                                          {"notification_sounds", {{"buy", false}, {"extra", false}}}})
                .status,
            200);
  Json stored = settings();
  // Five minutes are 300 seconds from the time of the request. The equality relies on the
  // runtime's clock not advancing between the post and this line.
  EXPECT_DOUBLE_EQ(stored["token_refresh_due"].get<double>(), runtime.clock().now_seconds() + 300);
  EXPECT_EQ(stored["display_name"], "Ada Lovelace");
  EXPECT_EQ(stored["notification_sounds"]["buy"], false);
  EXPECT_EQ(stored["notification_sounds"]["update"], true);
  EXPECT_EQ(stored["notification_sounds"].size(), 9u);

  // Two different remembered values make it visible which one is copied: turning volatility_trade
  // on gives 1.2 and turning it off gives 1.7.
  record->settings().merge(Json{{"volatility_min_risk_reward", 1.2}, {"standard_min_risk_reward", 1.7}});
  ASSERT_EQ(post("/api/preferences", Json{{"volatility_trade", true}}).status, 200);
  EXPECT_EQ(settings()["min_risk_reward"], 1.2);
  ASSERT_EQ(post("/api/preferences", Json{{"volatility_trade", false}}).status, 200);
  EXPECT_EQ(settings()["min_risk_reward"], 1.7);
  // Preference changes reach the active strategy's saved profile too, so a later switch away and
  // back would not undo them.
  EXPECT_EQ(settings()["strategy_saved_profiles"]["momentum_breakout"]["volatility_trade"], false);

  // Turning the watch on drops the collected data once and stamps the clear time, in milliseconds,
  // under the current account and strategy. Sending the same value again must not drop it a second
  // time.
  ASSERT_EQ(post("/api/preferences", Json{{"momentum_watch_enabled", true}}).status, 200);
  EXPECT_EQ(watch_drops, 1);
  EXPECT_EQ(momentum_epochs.get("paper", "momentum_breakout"), runtime.clock().now_ms());
  ASSERT_EQ(post("/api/preferences", Json{{"momentum_watch_enabled", true}}).status, 200);
  EXPECT_EQ(watch_drops, 1) << "unchanged switch: the book stays";
}

}  // namespace
}  // namespace settings_routes_test
}  // namespace tavrin
