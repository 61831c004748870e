/*
 * Turns the agents' trade decision and the risk verdict into one result, running its checks in
 * sequence and returning at the first that fails. Risk comes first, so a refused trade is skipped
 * before its action or extras are read. Decisions other than BUY then keep their own action but
 * stay unapproved, and only a BUY reaches the plan and expectancy checks.
 */
#include "agent_team/final_decision.h"

#include <optional>

#include "platform/json_text.h"
#include "trading_core/number.h"
#include "trading_core/trade_planning.h"

namespace tavrin {

namespace {

}  // namespace

Json FinalDecisionResult::to_json() const {
  return Json{{"action", action_text(action)}, {"approved", approved}, {"reason", reason}, {"confidence", confidence}};
}

FinalDecisionResult Bot7FinalDecision::evaluate(const TradeDecision& decision, const RiskDecision& risk) const {
  const double confidence = number(Json(decision.confidence), 0.0);
  auto result = [confidence](Action action, bool approved, std::string reason) {
    return FinalDecisionResult{action, approved, std::move(reason), confidence};
  };

  if (!risk.approved) {
    return result(Action::SKIP, false, "Rejected by final gate: risk not approved (" + risk.reason + ")");
  }
  if (decision.action != Action::BUY) {
    const std::string upstream = decision.reason.empty() ? "No upstream rationale supplied" : decision.reason;
    return result(decision.action, false,
                  "Final decision: " + std::string(action_text(decision.action)) + " — " + upstream);
  }

  const Json* features = decision.extras.find("features");
  const Json* mode = find_member(features, "mode");
  // Other modes pass over this check; only a primary strategy has to show its trigger here.
  if (mode != nullptr && *mode == "primary_strategy" && !is_set(find_member(find_member(features, "entry_brain"), "triggered"))) {
    return result(Action::WAIT, false, "Final veto: selected primary strategy is not confirmed");
  }

  // An absent plan is handed over as a null JSON value, so plan_problem judges it too instead of
  // the check being skipped.
  static const Json kNoPlan;
  const Json* plan = decision.extras.find("plan");
  const std::optional<double> entry = decision.entry;
  if (std::optional<std::string> problem =
          plan_problem(plan != nullptr ? *plan : kNoPlan, entry, clock_.now_seconds())) {
    return result(Action::WAIT, false, "Final veto: " + *problem);
  }

  const Json* scenarios = decision.extras.find("scenarios");
  // Absent or null scenarios skip the check. Once present, a missing net_expectancy reads as 0,
  // and 0 <= 0 vetoes the BUY.
  if (scenarios != nullptr && !scenarios->is_null() &&
      number(find_member(find_member(scenarios, "enter"), "net_expectancy"), 0.0) <= 0.0) {
    return result(Action::WAIT, false, "Final veto: net expectancy is not positive");
  }

  return result(Action::BUY, true, "Final decision approved BUY: " + decision.reason);
}

}  // namespace tavrin
