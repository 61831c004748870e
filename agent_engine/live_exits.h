// What the dashboard's sell and close controls need of the engine's live exit handling: the
// accounting of a confirmed whole sale (CLOSE journal row, learning outcome, the position
// dropped, trade event) and the manual close of one tracked position (claim, sale, about 1 s
// of confirmation, then the confirmed or the pending close result).
//
// The live exit monitor (live_exit_monitor.h) implements it; the dashboard's tests script it.
//
// Thread-safety: implementations are called from request threads; they take the engine's
// entry lock themselves and run network work outside it.
#pragma once

#include <optional>
#include <string>

#include "execution_and_paper/executor.h"
#include "platform/json.h"

namespace tavrin {

class LiveExitActions {
 public:
  virtual ~LiveExitActions() = default;
  // Books a confirmed full sell of the tracked position `row` of `mint`.
  virtual void finalize_confirmed_exit(const std::string& mint, const Json& row, const std::string& signature,
                                       double price, const std::string& reason, double pnl_pct) = 0;
  // Sells the whole tracked position of `mint`; nothing when the mint is not tracked.
  // ExecutionError for executor failures, ValueError when a sell of the mint is pending.
  virtual std::optional<Json> close_position(const std::string& mint, const std::string& reason) = 0;
};

}  // namespace tavrin
