/*
 * Checks the decisions made just before a buy, using a hand-built market and a fixed clock, and
 * pins the exact reason text of each outcome. An approval is a JSON object that capture_approval
 * builds from a decision and the market's bars; validate_entry later weighs such an object against
 * new copies of the token, bars and price points. The smart entry and momentum checks are called
 * directly, with a token and points and no market. Tables vary the input row by row, often right
 * at a limit and one step past it, and derive pass or fail from the expected text.
 */
#include "trading_core/entry_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin {
namespace entry_gate_test {
namespace {

// Passed to the checks as the current time, so ages are plain offsets from it and no result
// depends on when the tests run.
constexpr int64_t NOW = 1'700'000'100'000;
// Bars carry their start time. This one started 61 s before NOW and lasts 60 s, so it has ended
// and is 1 s old.
constexpr int64_t BAR = NOW - 61'000;  // completed one second ago
const std::string MINT = "GateMint11111111111111111111111111111111pump";

// A market that hands out fixed copies, or fails.
class FakeMarket final : public EntryMarket {
 public:
  Json token = Json::object();
  std::vector<Candle> bars;
  std::vector<PricePoint> points;
  // Makes both calls below throw, which lets a case show that a market error turns into a refusal
  // or a reduced approval and does not escape to the caller.
  bool fail = false;

  // Returns the bars unfiltered, even one that is still forming, and ignores the mint and the
  // time. Picking the latest completed bar is therefore left to the code under test.
  std::vector<Candle> completed_minute_bars(const std::string&, int64_t) override {
    if (fail) {
      throw std::runtime_error("market lock unavailable");
    }
    return bars;
  }
  Copies entry_copies(const std::string&, int64_t) override {
    if (fail) {
      throw std::runtime_error("market lock unavailable");
    }
    // The token is converted from JSON at each call, so a case may edit fields of the JSON right
    // up to the check.
    return Copies{token_from_json(token), bars, points};
  }
};

// Closes at 1.04 above its open of 1.00, so it counts as bullish, and below the fixture's quote of
// 1.05, so the quote has not fallen under the close.
Candle green_bar(int64_t start) { return Candle{start, 1.00, 1.06, 0.99, 1.04, 10}; }

// A token a confirmed strategy may enter now: validated quote 1 s old, rising observations.
struct GateFixture {
  FakeMarket market;
  Json approval;
  int64_t now = NOW;

  GateFixture() {
    // The quote of 1.05 lies above the bar close of 1.04 and inside the approved zone of 1.0 to
    // 1.1. The cases below break one of these relations at a time.
    market.token = Json{{"mint", MINT},
                        {"price", 1.05},
                        {"price_source", "dexscreener_priceUsd"},
                        {"price_updated_at", NOW - 1000},
                        {"quote_validation_status", "validated"}};
    // The third bar started 1 s ago and ends 59 s after NOW. If it were taken for the latest
    // completed one, signal_bar would no longer match and the unchanged fixture would be refused.
    market.bars = {green_bar(BAR - 60'000), green_bar(BAR), green_bar(NOW - 1000)};  // the last is still forming
    market.points = {{NOW - 9000, 1.00}, {NOW - 6000, 1.02}, {NOW - 3000, 1.04}};
    // Approved 2 s before NOW, well inside the 10 s an approval lasts, with both bar fields naming
    // the latest completed bar.
    approval = Json{{"mint", MINT},
                    {"strategy", "momentum_breakout"},
                    {"entry_zone", {{"entry_min", 1.0}, {"entry_max", 1.1}}},
                    {"approved_at", NOW - 2000},
                    {"completed_bar", BAR},
                    {"signal_bar", BAR}};
  }
  // Moves the signal bar (and the market's latest completed bar) to `start`.
  void signal_bar_at(int64_t start) {
    // Market and approval have to move together. With only the market bar moved, the approval
    // would still name BAR, and the case that ended 59999 ms ago would be refused for another
    // closed candle when it should pass.
    market.bars = {green_bar(start)};
    approval["completed_bar"] = start;
    approval["signal_bar"] = start;
  }
};

TEST(EntryGateValidate, StepsInOrder) {
  struct Case {
    std::string name;
    // Edits a fixture that is otherwise able to pass, so the expected message can be traced to
    // this one change.
    std::function<void(GateFixture&)> change;
    std::string message;
  };
  // Shared by approvals that are too old and approvals dated ahead of the clock: an age of 10001
  // ms and an age of -1 ms get the same answer, while exactly 10000 ms still passes.
  const std::string expired = "Entry gate: approval expired; fresh agent review required";
  // Staleness counts from the end of a bar: a start of NOW - 120000 ends at NOW - 60000 and is
  // refused, one millisecond later passes. The case without a completed bar holds one that started
  // 30 s ago and so has 30 s to run.
  const std::vector<Case> cases = {
      {"fresh approval of a green signal bar", [](GateFixture&) {}, "Entry gate passed"},
      {"approval is not a mapping", [](GateFixture& f) { f.approval = "approved"; },
       "Entry gate: fresh strategy approval required"},
      {"approval of another token", [](GateFixture& f) { f.approval["mint"] = "OtherMint"; },
       "Entry gate: fresh strategy approval required"},
      {"approved exactly 10000 ms ago", [](GateFixture& f) { f.approval["approved_at"] = NOW - 10000; },
       "Entry gate passed"},
      {"approved 10001 ms ago", [](GateFixture& f) { f.approval["approved_at"] = NOW - 10001; }, expired},
      {"approval dated in the future", [](GateFixture& f) { f.approval["approved_at"] = NOW + 1; }, expired},
      {"market fails while copying", [](GateFixture& f) { f.market.fail = true; },
       "Entry gate: entry evidence unavailable; fresh review required"},
      {"conflicting quote", [](GateFixture& f) { f.market.token["quote_validation_status"] = "conflict"; },
       "Entry gate: validated, non-conflicting quote required"},
      {"no completed bar", [](GateFixture& f) { f.market.bars = {green_bar(NOW - 30'000)}; },
       "Entry gate: completed one-minute candle required"},
      {"bar with a zero low", [](GateFixture& f) { f.market.bars = {Candle{BAR, 1.0, 1.1, 0.0, 1.05, 1}}; },
       "Entry gate: invalid completed candle"},
      {"flat bar", [](GateFixture& f) { f.market.bars = {Candle{BAR, 1.0, 1.1, 0.9, 1.0, 1}}; },
       "Entry gate: latest completed candle is red or flat; wait for a bullish setup"},
      {"bar ended exactly 60000 ms ago", [](GateFixture& f) { f.signal_bar_at(NOW - 120'000); },
       "Entry gate: latest completed candle is stale"},
      {"bar ended 59999 ms ago", [](GateFixture& f) { f.signal_bar_at(NOW - 119'999); }, "Entry gate passed"},
      {"signal from the bar before", [](GateFixture& f) { f.approval["signal_bar"] = BAR - 60'000; },
       "Entry gate: another candle has closed since the signal; fresh strategy review required"},
      {"reduced approval has no bars", [](GateFixture& f) { f.approval = Json{{"mint", MINT}, {"approved_at", NOW - 100}}; },
       "Entry gate: another candle has closed since the signal; fresh strategy review required"},
      {"quote older than the confirmed 15 s", [](GateFixture& f) { f.market.token["price_updated_at"] = NOW - 15'001; },
       "Entry gate: Smart Entry: current quote must be no older than 15 seconds"},
      {"price above the approved zone",
       [](GateFixture& f) {
         // Lowers the zone's top to 1.0 so that the unchanged quote of 1.05 lies above it.
         f.approval["entry_zone"] = {{"entry_min", 0.9}, {"entry_max", 1.0}};
       },
       "Entry gate: current price left the approved strategy entry zone"},
      {"no zone, price at the close",
       [](GateFixture& f) {
         // With no bounds in the zone there is nothing for the price to leave. The close is then
         // set to 1.05, equal to the quote, to show that only a price under the close is refused.
         f.approval["entry_zone"] = Json::object();
         f.market.bars = {Candle{BAR, 1.0, 1.06, 0.99, 1.05, 1}};
       },
       "Entry gate passed"},
      {"zone minimum 0, price below the close",
       [](GateFixture& f) {
         // The quote of 1.05 is inside 0 to 2, so the zone lets it through and the refusal comes
         // from the close, raised to 1.06 on the next line.
         f.approval["entry_zone"] = {{"entry_min", 0}, {"entry_max", 2}};
         f.market.bars = {Candle{BAR, 1.0, 1.1, 0.99, 1.06, 1}};
       },
       "Entry gate: current price fell below the confirmed candle close"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, since the changes edit the market and the approval in place and
    // would otherwise carry over to later rows.
    GateFixture fixture;
    c.change(fixture);
    const EntryGateResult result = validate_entry(fixture.market, MINT, fixture.approval, fixture.now);
    EXPECT_EQ(result.message, c.message) << c.name;
    // The flag is derived from the text, so a row cannot list a message and a flag that disagree.
    // The evidence must repeat the same flag.
    EXPECT_EQ(result.passed, c.message == "Entry gate passed") << c.name;
    EXPECT_EQ(result.evidence["passed"], result.passed) << c.name;
    // A missing reason reads as an empty string, which then fails the comparisons below with the
    // case name attached.
    const std::string reason = result.evidence.value("reason", std::string());
    if (result.passed) {
      EXPECT_EQ(reason, ENTRY_GATE_PASS_REASON) << c.name;
    } else {
      // On a refusal the message is the prefix followed by the evidence's reason; on a pass the
      // reason is a constant of its own.
      EXPECT_EQ(result.message, std::string(ENTRY_GATE_PREFIX) + reason) << c.name;
    }
  }
}

TEST(EntryGateValidate, EvidenceCarriesTheQuoteThePaperFillUses) {
  GateFixture fixture;
  const EntryGateResult result = validate_entry(fixture.market, MINT, fixture.approval, NOW);
  ASSERT_TRUE(result.passed) << result.message;
  std::vector<std::string> keys;
  for (const auto& [key, value] : result.evidence.items()) {
    keys.push_back(key);
  }
  // Compared position by position, so the order in which the evidence is filled matters as well as
  // the names. An object that sorted its keys would start with approval_to_check_ms and fail.
  const std::vector<std::string> expected = {
      "checked_at",     "mint",         "passed",       "approved_at",         "signal_bar",
      "reviewed_bar",   "approval_to_check_ms", "quote_price", "quote_source", "quote_received_at",
      "quote_age_ms",   "latest_completed_bar", "candle_open", "candle_close", "reason"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(result.evidence["quote_price"], 1.05);
  EXPECT_EQ(result.evidence["quote_source"], "dexscreener_priceUsd");
  // Ages are measured back from the time of the check: the quote is from NOW - 1000, and the
  // approval below is from NOW - 2000.
  EXPECT_EQ(result.evidence["quote_age_ms"], 1000.0);
  EXPECT_EQ(result.evidence["approval_to_check_ms"], 2000.0);
  EXPECT_EQ(result.evidence["latest_completed_bar"], BAR);
}

TEST(EntryGateCapture, ApprovalFromTheDecisionAndTheLatestCompletedBar) {
  FakeMarket market;
  // The forming bar is last, yet completed_bar must come out as BAR, the newest one that has
  // ended.
  market.bars = {green_bar(BAR - 60'000), green_bar(BAR), green_bar(NOW - 1000)};

  TradeDecision with_setup("SYM", Action::BUY, 0.8, "go");
  // The setup names a signal bar one minute before the latest completed bar. Different values show
  // that signal_bar comes from the decision and completed_bar from the market.
  with_setup.extras.set("features",
                        Json{{"entry_brain",
                              {{"strategy", "ema_pullback"}, {"readings", {{"entry_min", 1.0}}}, {"signal_bar", BAR - 60'000}}}});
  const Json approval = capture_approval(market, MINT, with_setup, NOW);
  EXPECT_EQ(approval, (Json{{"mint", MINT},
                            {"strategy", "ema_pullback"},
                            {"entry_zone", {{"entry_min", 1.0}}},
                            {"approved_at", NOW},
                            {"completed_bar", BAR},
                            {"signal_bar", BAR - 60'000}}));

  // Without a setup there is no strategy key, the zone is an empty object, and signal_bar falls
  // back to the latest completed bar.
  TradeDecision bare("SYM", Action::BUY, 0.8, "go");
  EXPECT_EQ(capture_approval(market, MINT, bare, NOW),
            (Json{{"mint", MINT}, {"entry_zone", Json::object()}, {"approved_at", NOW}, {"completed_bar", BAR}, {"signal_bar", BAR}}));

  market.fail = true;
  // After a market error even the setup's strategy and zone are left out. The validation table
  // shows what becomes of such an approval: with no bars in it, it is refused as if another candle
  // had closed.
  EXPECT_EQ(capture_approval(market, MINT, with_setup, NOW), (Json{{"mint", MINT}, {"approved_at", NOW}}));
}

// ---- smart entry ----------------------------------------------------------------------

struct SmartCase {
  std::string name;
  double price;
  // Subtracted from NOW to give the token's price_updated_at.
  int64_t quote_age_ms;
  std::vector<PricePoint> points;
  Json flow;  // momentum_buys_1m / momentum_sells_1m
  // Passed through to the check. It raises the quote age limit from 5 to 15 seconds, and the row
  // with a 7 s old quote passes with no point newer than 9 s.
  bool confirmed;
  std::string reason;
};

TEST(EntrySmartCheck, PriceBehaviourRules) {
  // Anchor 12 s old, two recent points, an old point 31 s back.
  const std::vector<PricePoint> rising = {{NOW - 31'000, 1.00}, {NOW - 12'000, 1.00}, {NOW - 4000, 1.02}, {NOW - 2000, 1.03}};
  const std::string pass = "Smart Entry: fresh rising price, no immediate reversal or excessive spike";
  const std::string outweigh = "Smart Entry: recent sell transactions outweigh buy confirmation";
  const auto flow = [](int buys, int sells) { return Json{{"momentum_buys_1m", buys}, {"momentum_sells_1m", sells}}; };
  // The price of 1.021 beats the anchor of 1.00 but not 1.025, the mean of 1.02 and 1.03. On flow,
  // 7 buys of 13 (0.538) pass and 8 of 15 (0.533) do not. With 1 buy and 4 sells the flow is not
  // judged at all, as five trades are too few.
  const std::vector<SmartCase> cases = {
      {"rising over its anchor", 1.04, 1000, rising, Json::object(), false, pass},
      {"quote 6 s old without a confirmed strategy", 1.04, 6000, rising, Json::object(), false,
       "Smart Entry: current quote must be no older than 5 seconds"},
      {"no anchor yet", 1.04, 1000, {{NOW - 4000, 1.02}, {NOW - 2000, 1.03}}, Json::object(), false,
       "Smart Entry: watching for 10 seconds of confirmed price movement"},
      {"one recent point", 1.04, 1000, {{NOW - 12'000, 1.00}, {NOW - 2000, 1.03}}, Json::object(), false,
       "Smart Entry: watching for 10 seconds of confirmed price movement"},
      {"at the anchor", 1.00, 1000, rising, Json::object(), false,
       "Smart Entry: price is not recovering above its 10-second anchor"},
      {"below the recent mean", 1.021, 1000, rising, Json::object(), false,
       "Smart Entry: immediate price momentum is weakening"},
      {"20% above the price 30 s ago", 1.20, 1000,
       {{NOW - 31'000, 1.00}, {NOW - 12'000, 1.10}, {NOW - 4000, 1.15}, {NOW - 2000, 1.18}}, Json::object(), false,
       "Smart Entry: price rose over 18% in 30 seconds; watching instead of chasing"},
      {"3 buys and 3 sells", 1.04, 1000, rising, flow(3, 3), false, outweigh},
      {"7 buys and 6 sells", 1.04, 1000, rising, flow(7, 6), false, pass},
      {"8 buys and 7 sells", 1.04, 1000, rising, flow(8, 7), false, outweigh},
      {"5 trades skip the flow step", 1.04, 1000, rising, flow(1, 4), false, pass},
      {"confirmed strategy accepts a 7 s old quote", 1.04, 7000, {{NOW - 10'000, 1.00}, {NOW - 9000, 1.02}},
       Json::object(), true, pass},
      {"confirmed strategy refuses a 16 s old quote", 1.04, 16'000, rising, Json::object(), true,
       "Smart Entry: current quote must be no older than 15 seconds"},
  };
  for (const SmartCase& c : cases) {
    Json token = {{"mint", MINT},
                  {"price", c.price},
                  {"price_updated_at", NOW - c.quote_age_ms},
                  {"quote_validation_status", "validated"}};
    // Merges the flow counts into the token. An empty object adds nothing, so the counts stay
    // absent, which is different from zero.
    token.update(c.flow);
    const QuoteCheck check = smart_entry_check(token_from_json(token), c.points, NOW, c.confirmed);
    EXPECT_EQ(check.reason, c.reason) << c.name;
    EXPECT_EQ(check.passed, c.reason == pass) << c.name;
  }
}

TEST(EntrySmartCheck, UnvalidatedQuoteIsRefusedOnlyWhenAStatusIsPresent) {
  const std::vector<PricePoint> rising = {{NOW - 12'000, 1.00}, {NOW - 4000, 1.02}, {NOW - 2000, 1.03}};
  Json token = {{"mint", MINT}, {"price", 1.04}, {"price_updated_at", NOW - 1000}};
  // No status at all is accepted here, and the same token is refused once a status other than
  // validated is set.
  EXPECT_TRUE(smart_entry_check(token_from_json(token), rising, NOW).passed);
  token["quote_validation_status"] = "awaiting";
  EXPECT_EQ(smart_entry_check(token_from_json(token), rising, NOW).reason,
            "Smart Entry: quote is unvalidated or conflicting");
}

// ---- momentum veto --------------------------------------------------------------------

struct MomentumCase {
  std::string name;
  std::vector<PricePoint> points;
  double price;
  Json flow;
  std::string reason;
  // Left empty in rows that are refused before flow is looked at; the window is then not compared.
  std::string window;
};

TEST(EntryMomentumVeto, Rules) {
  // Two points are enough for three observations, because the token's own quote at NOW counts as
  // the third.
  const std::vector<PricePoint> rising = {{NOW - 4000, 1.00}, {NOW - 2000, 1.01}};
  const std::string pass = "Momentum entry confirmed: recent prices rising with measured buy pressure";
  const std::string weak = "Momentum entry cancelled: measured buy pressure no longer qualifies";
  const auto flow = [](int buys, int sells) { return Json{{"momentum_buys_1m", buys}, {"momentum_sells_1m", sells}}; };
  // The buy share needed is 0.52: 13 of 25 just reaches it, 51 of 100 does not. A span of 1.8 s
  // runs from the first point to the quote. One-minute flow needs both counts, so 9 buys with
  // sells missing fall back to the five-minute window, which is empty and fails.
  const std::vector<MomentumCase> cases = {
      {"rising with 13 buys against 12 sells", rising, 1.02, flow(13, 12), pass, "1m"},
      {"51 buys against 49 sells", rising, 1.02, flow(51, 49), weak, "1m"},
      {"observations spanning 1.8 s", {{NOW - 1800, 1.00}, {NOW - 900, 1.01}}, 1.02, flow(13, 12),
       "Momentum entry needs 3 distinct recent observations spanning at least 2 seconds", ""},
      {"levels 1.00, 1.01, 1.00", rising, 1.00, flow(13, 12),
       "Momentum entry cancelled: latest accepted prices are falling; awaiting renewed strength", ""},
      {"one price throughout", {{NOW - 4000, 1.00}, {NOW - 2000, 1.00}}, 1.00, flow(13, 12),
       "Momentum entry cancelled: recent prices are flat, not rising", ""},
      {"no one-minute flow: five-minute counts", rising, 1.02, Json{{"txns", {{"m5", {{"buys", 30}, {"sells", 10}}}}}}, pass, "5m"},
      {"one-minute sells missing and no five-minute counts", rising, 1.02, Json{{"momentum_buys_1m", 9}}, weak, "5m"},
  };
  for (const MomentumCase& c : cases) {
    Json token = {{"mint", MINT}, {"price", c.price}, {"price_updated_at", NOW}, {"quote_validation_status", "validated"}};
    token.update(c.flow);
    const MomentumEntryResult result = check_momentum_entry(c.points, token_from_json(token), NOW);
    EXPECT_EQ(result.reason, c.reason) << c.name;
    EXPECT_EQ(result.passed, c.reason == pass) << c.name;
    if (!c.window.empty()) {
      EXPECT_EQ(result.evidence["flow_window"], c.window) << c.name;
    }
  }
}

TEST(EntryMomentumVeto, EvidenceAndQuoteAge) {
  Json token = {{"mint", MINT},
                {"price", 1.02},
                {"price_updated_at", NOW - 6000},
                {"quote_validation_status", "validated"},
                {"momentum_buys_1m", 13},
                {"momentum_sells_1m", 12}};
  // With the 6 s old quote these make three observations across 3 s, so age is the only thing that
  // separates the two calls below.
  const std::vector<PricePoint> points = {{NOW - 9000, 1.00}, {NOW - 8000, 1.01}};
  const MomentumEntryResult plain = check_momentum_entry(points, token_from_json(token), NOW);
  EXPECT_EQ(plain.reason, "Momentum entry needs a validated quote within 5 seconds");
  // A refusal for age comes before the prices and flow are measured, so the evidence stops at
  // these three fields.
  EXPECT_EQ(plain.evidence, (Json{{"checked_at", NOW}, {"quote_at", NOW - 6000.0}, {"price", 1.02}}));

  // The last argument marks a confirmed strategy: the 6 s old quote is now accepted, and the pass
  // has its own wording.
  const MomentumEntryResult confirmed = check_momentum_entry(points, token_from_json(token), NOW, true);
  EXPECT_TRUE(confirmed.passed) << confirmed.reason;
  EXPECT_EQ(confirmed.reason,
            "Momentum entry confirmed: confirmed strategy held without an immediate reversal with measured buy pressure");
  EXPECT_EQ(confirmed.evidence["confirmed_strategy"], true);
  EXPECT_EQ(confirmed.evidence["observation_count"], 3);
  EXPECT_EQ(confirmed.evidence["quotes"].size(), 3u);
  // One change lies between each pair of neighbouring quotes, so three quotes give two.
  EXPECT_EQ(confirmed.evidence["price_changes"].size(), 2u);
  // The newest observation is the token's quote at NOW - 6000, not the last point at NOW - 8000.
  EXPECT_EQ(confirmed.evidence["last_observation_at"], NOW - 6000.0);
  EXPECT_EQ(confirmed.evidence["buys"], 13.0);
}

}  // namespace
}  // namespace entry_gate_test
}  // namespace tavrin
