/*
 * Runs the number helpers and the flow, liquidity and exit checks on fixed evidence, and compares
 * the verdict, the reason text and the evidence in each Finding. Time is handed in as now_ms, so
 * ages come out exact. The liquidity tables start from a passing fixture and change it case by
 * case, so the reason shows which rule fired. Several issues in one call are joined with "; " in a
 * fixed order. Liquidity is tested on three paths: a paper pricing estimate, a live baseline
 * review and a live round-trip estimate.
 */
#include "agent_team/team_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "platform/errors.h"

namespace tavrin {
namespace team_checks_test {
namespace {

constexpr int64_t NOW_MS = 1'700'000'100'000;
// The same instant in seconds, since quoted_at is in seconds while price_updated_at is in
// milliseconds. 1,700,000,100.0 and whole-second offsets from it are exact in a double, so the
// five-second limit can be tested right on its edge.
constexpr double NOW_S = NOW_MS / 1000.0;

// A null in `changes` removes the key, which lets a table express an absent field; it also means
// null itself cannot be set this way. Only the top level is merged: a nested object replaces the
// old one whole. `base` is a copy, so the shared fixtures stay unchanged.
Json merged(Json base, const Json& changes) {
  for (const auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      base.erase(key);
    } else {
      base[key] = value;
    }
  }
  return base;
}

// Text may have outer spaces, an exponent or underscores between digits: " 1.5e2 " gives 150.
// Booleans are refused rather than read as 1 or 0, and nan and infinity are refused so that later
// comparisons work on finite values.
TEST(TeamNumber, ReadsNumbersAndNumericTextOnly) {
  struct Case {
    Json value;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {3, 3.0},
      {-2.5, -2.5},
      {" 1.5e2 ", 150.0},
      {"1_000", 1000.0},
      {true, std::nullopt},
      {false, std::nullopt},
      {nullptr, std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {"12 coins", std::nullopt},
      {Json{{"usd", 4}}, std::nullopt},  // no mapping look-through, unlike the lenient reader
      {Json::array({1}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(team_checks::number(c.value), c.expected) << c.value.dump();
  }
  EXPECT_EQ(team_checks::number_at(Json{{"a", "2"}}, "a"), 2.0);
  EXPECT_EQ(team_checks::number_at(Json{{"a", 2}}, "b"), std::nullopt);
  // Something that is not a mapping has no keys, so it gives nullopt just like a missing key and
  // does not throw.
  EXPECT_EQ(team_checks::number_at(Json::array({2}), "a"), std::nullopt);
}

// Near zero a relative tolerance shrinks to nothing, so the floor of 0.000001 takes over and
// 0.0000011 is already outside. At one million a difference of 1 passes and 2.5 does not.
TEST(TeamNumber, CloseIsRelativeWithAnAbsoluteFloor) {
  EXPECT_TRUE(team_checks::close(0.0, 0.000001));
  EXPECT_FALSE(team_checks::close(0.0, 0.0000011));
  EXPECT_TRUE(team_checks::close(1'000'000.0, 1'000'001.0));
  EXPECT_FALSE(team_checks::close(1'000'000.0, 1'000'002.5));
}

// ---- flow -------------------------------------------------------------------------------

TEST(FlowCheck, CountsWindowsAndShares) {
  struct Case {
    const char* what;
    Json token;
    bool passed;
    std::string reason;
    // The window the counts were taken from; it is reported even where the counts are unusable.
    std::string window;
  };
  const std::string weak = "Buy pressure weakened below the entry-flow requirement";
  const std::string pass = "Measured buy pressure holds; available concentration/acceleration checks passed";
  // 51 of 100 is a share of 0.51, below 0.52. In the first 5m case the 1m sells are missing, so
  // the check falls back to 5m, where 8 + 3 = 11 trades miss the required 12; 10 + 3 = 13 are
  // enough. A negative count is still a number, so the check stays on 1m and calls it invalid,
  // while a boolean counts as absent and sends it to 5m.
  const Case cases[] = {
      {"two 1m trades are too few", {{"momentum_buys_1m", 2}, {"momentum_sells_1m", 0}}, false, weak, "1m"},
      {"7 against 5 holds", {{"momentum_buys_1m", 7}, {"momentum_sells_1m", 5}}, true, pass, "1m"},
      {"buys must exceed sells", {{"momentum_buys_1m", 6}, {"momentum_sells_1m", 6}}, false, weak, "1m"},
      {"share below 0.52", {{"momentum_buys_1m", 51}, {"momentum_sells_1m", 49}}, false, weak, "1m"},
      {"5m counts need 12 trades",
       {{"momentum_buys_1m", 8}, {"txns", {{"m5", {{"buys", 8}, {"sells", 3}}}}}},
       false,
       weak,
       "5m"},
      {"5m counts with enough trades", {{"txns", {{"m5", {{"buys", 10}, {"sells", 3}}}}}}, true, pass, "5m"},
      {"txns not a mapping", {{"txns", "lots"}}, false, "Measured buy/sell flow unavailable or invalid", "5m"},
      {"negative count", {{"momentum_buys_1m", 9}, {"momentum_sells_1m", -1}}, false,
       "Measured buy/sell flow unavailable or invalid", "1m"},
      {"a boolean count is absent", {{"momentum_buys_1m", true}, {"momentum_sells_1m", 1}}, false,
       "Measured buy/sell flow unavailable or invalid", "5m"},
  };
  for (const Case& c : cases) {
    const Finding f = flow_check({.token = c.token, .setup = Json::object()});
    EXPECT_EQ(f.role, "flow") << c.what;
    EXPECT_EQ(f.passed, c.passed) << c.what;
    EXPECT_EQ(f.reason, c.reason) << c.what;
    EXPECT_EQ(f.evidence["flow_window"], c.window) << c.what;
  }

  const Json token = {{"momentum_buys_1m", 7}, {"momentum_sells_1m", 5}};
  const Json setup = {{"readings", {{"relative_volume", 1.8}}}};
  const Finding f = flow_check({.token = token, .setup = setup});
  // 7 buys in 12 trades, about 0.583. The volume reading below comes from the setup and not from
  // the token.
  EXPECT_NEAR(f.evidence["buy_share"].get<double>(), 7.0 / 12.0, 1e-12);
  EXPECT_EQ(f.evidence["relative_candle_volume"], 1.8);
  // Checks names and order, so a field without a value still has to appear as a key.
  std::vector<std::string> keys;
  for (const auto& item : f.evidence.items()) {
    keys.push_back(item.key());
  }
  EXPECT_THAT(keys, ::testing::ElementsAre("buys", "sells", "buy_share", "flow_window", "relative_candle_volume",
                                           "volume_acceleration", "largest_buyer_share", "wallet_coverage",
                                           "concentration_status"));
  // Without any counts the share stays null; nothing is divided by zero trades.
  const Finding missing = flow_check({.token = Json::object(), .setup = Json::object()});
  EXPECT_TRUE(missing.evidence["buy_share"].is_null());
}

TEST(FlowCheck, ConcentrationIsReadOnlyWithCompleteFreshCoverage) {
  struct Case {
    const char* what;
    Json entry_flow;
    std::string reason;  // empty: passes
    std::string coverage;
  };
  // The buyer share is read only when fresh and complete_wallets are both the boolean true; 1 and
  // "yes" do not do. Acceleration needs just fresh. A share of exactly 0.5 passes because the
  // limit is more than one half, and 1.2 cannot be a share at all.
  const Case cases[] = {
      {"complete and fresh", {{"fresh", true}, {"complete_wallets", true}, {"largest_buyer_share", 0.6}},
       "One measured buyer represents more than 50% of buy volume", "complete"},
      {"not fresh", {{"fresh", false}, {"complete_wallets", true}, {"largest_buyer_share", 0.6}}, "", "unknown"},
      {"wallets incomplete", {{"fresh", true}, {"complete_wallets", false}, {"largest_buyer_share", 0.6}}, "",
       "unknown"},
      {"truthy but not true", {{"fresh", 1}, {"complete_wallets", "yes"}, {"largest_buyer_share", 0.6}}, "",
       "unknown"},
      {"exactly one half", {{"fresh", true}, {"complete_wallets", true}, {"largest_buyer_share", 0.5}}, "",
       "complete"},
      {"outside 0..1", {{"fresh", true}, {"complete_wallets", true}, {"largest_buyer_share", 1.2}},
       "Buyer concentration evidence invalid", "complete"},
      {"acceleration reversed (fresh only)", {{"fresh", true}, {"volume_acceleration", 0.9}},
       "Measured buy-volume acceleration has reversed", "unknown"},
      {"acceleration ignored when stale", {{"fresh", false}, {"volume_acceleration", 0.2}}, "", "unknown"},
      {"not a mapping", "fresh", "", "unknown"},
  };
  for (const Case& c : cases) {
    // 7 buys against 5 sells already satisfy the count rules, so entry_flow alone decides the
    // outcome.
    const Json token = {{"momentum_buys_1m", 7}, {"momentum_sells_1m", 5}, {"entry_flow", c.entry_flow}};
    const Finding f = flow_check({.token = token, .setup = Json::object()});
    EXPECT_EQ(f.passed, c.reason.empty()) << c.what;
    if (!c.reason.empty()) {
      EXPECT_EQ(f.reason, c.reason) << c.what;
    }
    EXPECT_EQ(f.evidence["wallet_coverage"], c.coverage) << c.what;
  }
  // Every issue of one call, in order.
  const Json token = {{"momentum_buys_1m", 1},
                      {"momentum_sells_1m", 1},
                      {"entry_flow",
                       {{"fresh", true}, {"complete_wallets", true}, {"largest_buyer_share", 0.7},
                        {"volume_acceleration", 0.5}}}};
  // One buy against one sell is too weak, 0.7 is above one half and 0.5 is a reversal. A check
  // that returned at the first issue would lose the other two reasons.
  EXPECT_EQ(flow_check({.token = token, .setup = Json::object()}).reason,
            "Buy pressure weakened below the entry-flow requirement; One measured buyer represents more than 50% "
            "of buy volume; Measured buy-volume acceleration has reversed");
}

// ---- liquidity --------------------------------------------------------------------------

const Json PAPER_SETTINGS = {{"account", "paper"}, {"stop_loss_pct", 0.04}, {"take_profit_pct", 0.02},
                             {"ai_trade_usd", 25}};

// The figures agree with each other: 24 units at 1.0 plus a fee of 1.0 make the cost of 25.
// Selling for 24.9 loses 0.1 / 25 = 0.004, below the 0.02 target and the 0.04 stop. A new value
// for one of them has to keep that sum.
EntryPricing good_pricing() {
  EntryPricing p;
  p.quantity = 24.0;
  p.fill_price = 1.0;
  p.fee = 1.0;
  p.cost = 25.0;
  p.proceeds = 24.9;
  p.stop_budget = 0.04;
  return p;
}

TEST(LiquidityCheck, PaperRoundTripEstimate) {
  struct Case {
    const char* what;
    std::function<void(EntryPricing&)> change;
    Json settings_change;
    std::string reason;  // empty: passes
  };
  // A loss equal to a limit is refused. The stop case raises the target to 0.05 so that the stop
  // reason stands alone. Proceeds of 24.5 lose 0.5 / 25 = 0.02, which meets the target but not the
  // stop. A quantity of 20 explains only 20 + 1 = 21 of the 25 paid.
  const Case cases[] = {
      {"consistent estimate", nullptr, Json::object(), ""},
      {"proceeds absent", [](EntryPricing& p) { p.proceeds.reset(); }, Json::object(),
       "Paper exit route or cost evidence unavailable"},
      {"negative fee", [](EntryPricing& p) { p.fee = -0.01; }, Json::object(),
       "Paper exit route or cost evidence unavailable"},
      {"cost not explained by quantity and fee", [](EntryPricing& p) { p.quantity = 20.0; }, Json::object(),
       "Paper cost/quantity estimate inconsistent"},
      // Loss exactly the stop: (25 - 24) / 25 = 0.04.
      {"loss equal to the stop", [](EntryPricing& p) { p.proceeds = 24.0; }, Json{{"take_profit_pct", 0.05}},
       "Estimated round-trip loss consumes the stop-loss budget"},
      {"loss equal to the target", [](EntryPricing& p) { p.proceeds = 24.5; }, Json::object(),
       "Profit target does not cover estimated round-trip costs"},
      {"stop of 1 is invalid", nullptr, Json{{"stop_loss_pct", 1}}, "Valid stop and target required for cost review"},
      {"unreadable target", nullptr, Json{{"take_profit_pct", "soon"}},
       "Valid stop and target required for cost review"},
  };
  for (const Case& c : cases) {
    EntryPricing pricing = good_pricing();
    // A nullptr in the table makes an empty std::function, and calling that would throw.
    if (c.change) {
      c.change(pricing);
    }
    const Json settings = merged(PAPER_SETTINGS, c.settings_change);
    const Json token = {{"mint", "M"}, {"liquidity", {{"usd", 18000}}}};
    const Finding f = liquidity_check({.token = token, .settings = settings, .pricing = &pricing, .now_ms = NOW_MS});
    EXPECT_EQ(f.role, "liquidity") << c.what;
    EXPECT_EQ(f.passed, c.reason.empty()) << c.what << ": " << f.reason;
    EXPECT_EQ(f.reason, c.reason.empty()
                            ? "Round-trip route/cost estimate fits configured stop and target; fills are not guaranteed"
                            : c.reason)
        << c.what;
    // Source and depth are checked for refused cases too, so a refusal still shows what was
    // examined.
    EXPECT_EQ(f.evidence["source"], "paper model round-trip estimate") << c.what;
    EXPECT_EQ(f.evidence["depth_usd"], 18000.0) << c.what;
    EXPECT_EQ(f.evidence["depth_status"], "reported") << c.what;
  }

  const Json token = {{"mint", "M"}};
  // No pricing is handed over. The loss must then be null, since 0 would read as a round trip
  // without cost.
  const Finding none = liquidity_check({.token = token, .settings = PAPER_SETTINGS, .now_ms = NOW_MS});
  EXPECT_FALSE(none.passed);
  EXPECT_EQ(none.reason, "Paper buy/sell round-trip estimate required");
  EXPECT_EQ(none.evidence["depth_status"], "unknown");
  EXPECT_TRUE(none.evidence["round_trip_loss_fraction"].is_null());
  // No account setting means the paper account.
  const Finding unnamed = liquidity_check({.token = token, .settings = Json::object(), .now_ms = NOW_MS});
  EXPECT_EQ(unnamed.reason, "Paper buy/sell round-trip estimate required");
}

Json live_settings() {
  // Same limits and order size as PAPER_SETTINGS, so the account is the one difference between the
  // two.
  return {{"account", "live"}, {"stop_loss_pct", 0.04}, {"take_profit_pct", 0.02}, {"ai_trade_usd", 25}};
}

Json live_token() {
  // The quote is one second old. baseline_evidence() repeats this price and stamp because the
  // check compares the two sides, so a change here has to be made there as well.
  return {{"mint", "M"}, {"price", 0.5}, {"price_updated_at", NOW_MS - 1000}, {"quote_validation_status", "validated"}};
}

Json baseline_evidence() {
  // The mode key sets this evidence apart from a round-trip estimate. Its fee budget of 0.012 lies
  // below the 0.02 target.
  return {{"mode", "legacy_route_checks"}, {"account", "live"},   {"mint", "M"},
          {"order_usd", 25.0},             {"quoted_at", NOW_S - 1}, {"quote_price", 0.5},
          {"price_updated_at", NOW_MS - 1000}, {"fee_budget_fraction", 0.012}, {"source", "entry path"}};
}

TEST(LiquidityCheck, LiveBaselineEvidence) {
  struct Case {
    const char* what;
    Json evidence_change;
    Json token_change;
    std::string reason;  // empty: passes
  };
  // Five seconds is still accepted, and evidence from the future is refused. A price of 0.51
  // against 0.5, or a stamp 100 ms later, counts as a moved quote even though the token's new
  // quote is itself recent. A fee budget equal to the target is refused, like an absent one.
  const Case cases[] = {
      {"fresh and matching", Json::object(), Json::object(), ""},
      {"exactly five seconds old", {{"quoted_at", NOW_S - 5}}, Json::object(), ""},
      {"six seconds old", {{"quoted_at", NOW_S - 6}}, Json::object(), "Fresh baseline liquidity review required"},
      {"built in the future", {{"quoted_at", NOW_S + 1}}, Json::object(), "Fresh baseline liquidity review required"},
      {"another mint", {{"mint", "Other"}}, Json::object(), "Fresh baseline liquidity review required"},
      {"quote price moved", Json::object(), {{"price", 0.51}},
       "Market quote changed or expired; fresh review required"},
      {"quote stamp moved", Json::object(), {{"price_updated_at", NOW_MS - 900}},
       "Market quote changed or expired; fresh review required"},
      {"quote not validated", Json::object(), {{"quote_validation_status", "conflict"}},
       "Validated positive market price required"},
      {"order size differs", {{"order_usd", 25.1}}, Json::object(), "Baseline review does not match fixed order size"},
      {"fee budget at the target", {{"fee_budget_fraction", 0.02}}, Json::object(),
       "Existing fee budget exceeds target"},
      {"fee budget absent", {{"fee_budget_fraction", nullptr}}, Json::object(), "Existing fee budget exceeds target"},
  };
  for (const Case& c : cases) {
    const Json token = merged(live_token(), c.token_change);
    const Json evidence = merged(baseline_evidence(), c.evidence_change);
    const Json settings = live_settings();
    const Finding f =
        liquidity_check({.token = token, .settings = settings, .execution_evidence = &evidence, .now_ms = NOW_MS});
    EXPECT_EQ(f.passed, c.reason.empty()) << c.what << ": " << f.reason;
    EXPECT_EQ(f.reason,
              c.reason.empty() ? "Original market/fee checks passed; Jupiter preview is optional; no round-trip route guarantee"
                               : c.reason)
        << c.what;
    // This path measures no round trip, so the loss stays null and the route status points to the
    // later step that validates it. That holds for passed and refused cases alike.
    EXPECT_EQ(f.evidence["route_status"], "validated by execution adapter at submission") << c.what;
    EXPECT_EQ(f.evidence["source"], "entry path") << c.what;
    EXPECT_TRUE(f.evidence["round_trip_loss_fraction"].is_null()) << c.what;
  }
}

TEST(LiquidityCheck, LiveRoundTripEstimate) {
  // Carries no mode key. 0.1 SOL in and 0.099 out lose 0.001 / 0.1 = 0.01, which is the stated
  // fraction and lies under both limits.
  const Json base = {{"account", "live"},          {"mint", "M"},        {"order_usd", 25.0},
                     {"quoted_at", NOW_S - 2},     {"received_at", NOW_S - 1.5}, {"input_sol", 0.1},
                     {"output_sol", 0.099},        {"fee_reserve_sol", 0.0},      {"round_trip_loss_fraction", 0.01},
                     {"buy_router", "r1"},         {"sell_router", "r2"}};
  struct Case {
    const char* what;
    Json change;
    std::string reason;
  };
  // Age counts from quoted_at: 5.5 seconds is too old although received_at is just 1.5 seconds
  // back. The cases change the stated fraction and leave the SOL amounts, so it is the fraction
  // that is judged. A missing one gives a single reason; 1.0 gives three, being out of range and
  // above both limits.
  const Case cases[] = {
      {"fresh estimate within the budgets", Json::object(), ""},
      {"estimate too old", {{"quoted_at", NOW_S - 5.5}}, "Fresh live buy/sell route estimate required (5 seconds)"},
      {"loss missing", {{"round_trip_loss_fraction", nullptr}}, "Live round-trip costs unavailable or invalid"},
      {"loss at the target", {{"round_trip_loss_fraction", 0.02}},
       "Profit target does not cover estimated round-trip costs"},
      {"loss of the whole order",
       {{"round_trip_loss_fraction", 1.0}},
       "Live round-trip costs unavailable or invalid; Estimated round-trip loss consumes the stop-loss budget; "
       "Profit target does not cover estimated round-trip costs"},
      {"order size differs", {{"order_usd", 30}}, "Live route estimate does not match fixed order size"},
  };
  for (const Case& c : cases) {
    const Json evidence = merged(base, c.change);
    const Json token = live_token();
    const Json settings = live_settings();
    const Finding f =
        liquidity_check({.token = token, .settings = settings, .execution_evidence = &evidence, .now_ms = NOW_MS});
    EXPECT_EQ(f.passed, c.reason.empty()) << c.what << ": " << f.reason;
    if (!c.reason.empty()) {
      EXPECT_EQ(f.reason, c.reason) << c.what;
    }
    EXPECT_EQ(f.evidence["source"], "read-only Jupiter round-trip route estimate") << c.what;
    EXPECT_EQ(f.evidence["buy_router"], "r1") << c.what;
  }

  // The live account without any evidence is refused, never waved through.
  const Json token = live_token();
  const Json settings = live_settings();
  const Finding none = liquidity_check({.token = token, .settings = settings, .now_ms = NOW_MS});
  EXPECT_FALSE(none.passed);
  // Other issues may be joined to the same text, so only the cost reason is looked for.
  EXPECT_THAT(none.reason, ::testing::HasSubstr("Live round-trip costs unavailable or invalid"));
}

TEST(LiquidityCheck, QuotedAtTextThatIsNoNumberRaises) {
  Json evidence = baseline_evidence();
  // Text that is no number raises ValueError instead of giving a refused Finding, so a caller has
  // to be ready for both outcomes.
  evidence["quoted_at"] = "yesterday";
  const Json token = live_token();
  const Json settings = live_settings();
  EXPECT_THROW(
      liquidity_check({.token = token, .settings = settings, .execution_evidence = &evidence, .now_ms = NOW_MS}),
      ValueError);
  // to_string writes six decimals, here "1700000099.000000". That reads as one second before now
  // and passes as the number would.
  evidence["quoted_at"] = std::to_string(NOW_S - 1);
  EXPECT_TRUE(
      liquidity_check({.token = token, .settings = settings, .execution_evidence = &evidence, .now_ms = NOW_MS})
          .passed);
}

// ---- exit -------------------------------------------------------------------------------

TEST(ExitCheck, StopTargetAndHoldWindow) {
  struct Case {
    Json settings;
    bool passed;
  };
  // The hold time may run from 0.5 to 240 minutes, both ends included, while the stop has to lie
  // strictly between 0 and 1. A key set to null is invalid, whereas a missing key takes its
  // default. Numeric text such as "0.03" counts as a number.
  const Case cases[] = {
      {Json::object(), true},  // defaults 0.04, 0.02, 20
      {{{"max_hold_minutes", 0.4}}, false},
      {{{"max_hold_minutes", 0.5}}, true},
      {{{"max_hold_minutes", 240}}, true},
      {{{"max_hold_minutes", 241}}, false},
      {{{"max_hold_minutes", nullptr}}, false},
      {{{"stop_loss_pct", 0}}, false},
      {{{"stop_loss_pct", 1}}, false},
      {{{"take_profit_pct", 0}}, false},
      {{{"take_profit_pct", "0.03"}}, true},
  };
  for (const Case& c : cases) {
    const Finding f = exit_check(c.settings);
    EXPECT_EQ(f.role, "exit");
    EXPECT_EQ(f.passed, c.passed) << c.settings.dump();
    EXPECT_EQ(f.reason, c.passed ? "Stop, target, hold review and existing trailing/momentum exits configured"
                                 : "Exit configuration invalid")
        << c.settings.dump();
  }
  // The unreadable hold time is reported as null and not as the default 20. The stop was not
  // given, so its default of 0.04 appears.
  const Finding f = exit_check({{"max_hold_minutes", "later"}});
  EXPECT_TRUE(f.evidence["max_hold_minutes"].is_null());
  EXPECT_EQ(f.evidence["stop_loss_pct"], 0.04);
  EXPECT_EQ(f.evidence["protection"], "existing execution/position engine; continuous and independent of room animation");
}

}  // namespace
}  // namespace team_checks_test
}  // namespace tavrin
