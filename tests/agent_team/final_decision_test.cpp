/*
 * Runs the final gate over one passing BUY decision and small changes to it, checking the action,
 * approval, reason text and confidence that come out. In the table, each case starts from a new
 * copy of the passing decision and an approved risk, applies its change function, and hands both
 * to one shared gate. The manual clock is never advanced, so plan expiry depends only on the
 * timestamp written into the plan.
 */
#include "agent_team/final_decision.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace tavrin {
namespace final_decision_test {
namespace {

// A BUY decision that passes the gate: confirmed primary strategy, usable plan, positive
// expectancy.
TradeDecision buy_decision(const Clock& clock) {
  TradeDecision decision("MINT", Action::BUY, 0.8, "Entry brain: Trend Wave — pullback held", 1.0, 0.98, 1.05, 0.1);
  // The entry band is 0.9 to 1.1, so moving the entry to 1.2 is enough to trigger the range veto.
  // Expiry is in seconds, not milliseconds, and lies 30 seconds ahead of the clock.
  decision.extras.set("plan", Json{{"ready", true},
                                   {"entry_min", 0.9},
                                   {"entry_max", 1.1},
                                   {"invalidation", 0.5},
                                   {"expires_at", clock.now_seconds() + 30.0}});
  decision.extras.set("features", Json{{"mode", "primary_strategy"}, {"entry_brain", Json{{"triggered", true}}}});
  decision.extras.set("scenarios", Json{{"enter", Json{{"eligible", true}, {"net_expectancy", 0.034}}}});
  return decision;
}

TEST(Bot7FinalDecision, GateTable) {
  const ManualClock clock;
  const RiskDecision approved("MINT", true, 0.1, "risk approved at normal size");
  struct Case {
    const char* name;
    std::function<void(TradeDecision&, RiskDecision&)> change;
    Action action;
    bool passed;
    std::string reason;
  };
  // Reasons are compared in full, so rewording a gate message breaks this table. The last case
  // empties the extras and still passes: an absent plan, feature set or scenario set is not
  // grounds for a veto.
  const std::vector<Case> cases = {
      {"a confirmed BUY passes", [](TradeDecision&, RiskDecision&) {}, Action::BUY, true,
       "Final decision approved BUY: Entry brain: Trend Wave — pullback held"},
      {"refused risk skips first",
       [](TradeDecision& d, RiskDecision& r) {
         // The action is turned to WAIT as well; the expected SKIP shows that refused risk is
         // decided before the upstream action.
         r = RiskDecision("MINT", false, 0.0, "daily loss limit reached");
         d.action = Action::WAIT;
       },
       Action::SKIP, false, "Rejected by final gate: risk not approved (daily loss limit reached)"},
      {"an upstream WAIT stays WAIT",
       [](TradeDecision& d, RiskDecision&) {
         d.action = Action::WAIT;
         d.reason = "Wait: score 55% below entry threshold 62%";
       },
       Action::WAIT, false, "Final decision: WAIT — Wait: score 55% below entry threshold 62%"},
      {"an upstream SKIP without a reason",
       [](TradeDecision& d, RiskDecision&) {
         d.action = Action::SKIP;
         d.reason.clear();
       },
       Action::SKIP, false, "Final decision: SKIP — No upstream rationale supplied"},
      {"unconfirmed primary strategy",
       [](TradeDecision& d, RiskDecision&) {
         d.extras.set("features", Json{{"mode", "primary_strategy"}, {"entry_brain", Json{{"triggered", false}}}});
       },
       Action::WAIT, false, "Final veto: selected primary strategy is not confirmed"},
      {"plan expired between decision and gate",
       [&clock](TradeDecision& d, RiskDecision&) {
         Json plan = *d.extras.find("plan");
         // One second in the past, with the other plan fields kept, so expiry is the only thing
         // wrong.
         plan["expires_at"] = clock.now_seconds() - 1.0;
         d.extras.set("plan", plan);
       },
       Action::WAIT, false, "Final veto: trade plan expired; fresh review required"},
      {"entry outside the reviewed band", [](TradeDecision& d, RiskDecision&) { d.entry = 1.2; }, Action::WAIT, false,
       "Final veto: price left reviewed entry range; wait for a fresh plan"},
      {"expectancy not positive",
       [](TradeDecision& d, RiskDecision&) {
         // Zero is the boundary: expectancy has to be above it to pass.
         d.extras.set("scenarios", Json{{"enter", Json{{"net_expectancy", 0.0}}}});
       },
       Action::WAIT, false, "Final veto: net expectancy is not positive"},
      {"no scenarios, no plan, no features pass", [](TradeDecision& d, RiskDecision&) { d.extras = Extras(); },
       Action::BUY, true, "Final decision approved BUY: Entry brain: Trend Wave — pullback held"},
  };
  const Bot7FinalDecision gate(clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TradeDecision decision = buy_decision(clock);
    RiskDecision risk = approved;
    c.change(decision, risk);
    const FinalDecisionResult result = gate.evaluate(decision, risk);
    EXPECT_EQ(result.action, c.action);
    EXPECT_EQ(result.approved, c.passed);
    EXPECT_EQ(result.reason, c.reason);
    // Confidence passes through unchanged on vetoes and skips too, not only on approvals.
    EXPECT_DOUBLE_EQ(result.confidence, decision.confidence);
  }
}

// A NaN confidence does not block an otherwise valid BUY. It comes out as 0.0, which JSON can
// carry, while it has no NaN.
TEST(Bot7FinalDecision, ConfidenceThatIsNoNumberReadsAsZero) {
  const ManualClock clock;
  TradeDecision decision = buy_decision(clock);
  decision.confidence = std::nan("");
  const FinalDecisionResult result = Bot7FinalDecision(clock).evaluate(decision, RiskDecision("MINT", true, 0.1, "ok"));
  EXPECT_EQ(result.confidence, 0.0);
  EXPECT_EQ(result.to_json(), Json::parse(R"({"action":"BUY","approved":true,
      "reason":"Final decision approved BUY: Entry brain: Trend Wave — pullback held","confidence":0.0})"));
}

}  // namespace
}  // namespace final_decision_test
}  // namespace tavrin
