// The final gate: the single last check between the agents' analysis and execution. It passes a
// BUY only when risk approved it, the selected primary strategy is confirmed, the trade plan is
// still usable at the decision's entry and the decision's net expectancy is positive; every other
// case comes back as a non-approved result with its reason (first match wins).
//
// Thread-safety: no state beyond the clock it reads; any number of review threads may call it.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/models.h"

namespace tavrin {

struct FinalDecisionResult {
  Action action = Action::WAIT;
  bool approved = false;
  std::string reason;
  double confidence = 0.0;  // the decision's confidence, 0 when it is not a finite number

  // {"action", "approved", "reason", "confidence"}.
  Json to_json() const;
};

class Bot7FinalDecision {
 public:
  static constexpr std::string_view name = "BOT 7 — FINAL DECISION";

  // `clock` tells plan expiry.
  explicit Bot7FinalDecision(const Clock& clock) : clock_(clock) {}

  // Reads the decision's extras `features` (mode, entry_brain), `plan` and `scenarios`.
  FinalDecisionResult evaluate(const TradeDecision& decision, const RiskDecision& risk) const;

 private:
  const Clock& clock_;
};

}  // namespace tavrin
