// The entry hand-off: what a candidate review does after its final BUY. It records the entry
// approval, passes the four hand-off gates (automatic trading on, no pause, live execution
// available, trading hours) and then either hands a current-price-refreshed decision to the
// paper market (paper account) or makes the automatic live buy (live account, see
// live_buy.h).
//
// The review calls one function, `EntryHandoff::hand_off`, on its own pool thread, with a
// view of its review data (`EntryReview`): references to the fields the hand-off reads and
// renews, and the review's own calls (guard, final re-sample, risk review on a copy). The
// hand-off publishes its events, sets the route's state and the token's status, and returns
// how it ended (`HandoffOutcome`) so the review can write its end-of-review record.
//
// Failures: every gate, paper refusal and live failure ends in the outcome, never in an
// exception. Only two things reach the caller from the paper path: `ReviewStopped` (the
// refresh's review guard: the review ends as a guard stop) and an unexpected failure (the
// review ends as failed). The live path never raises.
//
// Thread-safety: `hand_off` may run on many review threads at once; each call works on its
// own review. Live buys serialise on the engine's entry lock (see live_buy.h). The paper path
// takes no engine lock. The review view belongs to the calling thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_team/final_decision.h"
#include "agent_team/room_workflow.h"
#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/token_record.h"

namespace tavrin {

class LiveAgentEngine;
struct EntryServices;

// The review's own calls the hand-off needs.
struct ReviewCalls {
  // The review guard: returns, or raises ReviewStopped with its reason.
  std::function<void()> check;
  // The final-decision sample: recomputes inputs, reports, levels, risk and decision at the
  // current quote, renews the review's fields seen through `EntryReview` (settings, opp,
  // token, levels, risk, decision) and returns the final result.
  std::function<FinalDecisionResult()> resample_final;
  // The risk review on a copy of the review data with these settings, this token and this
  // (challenged) level report; the review's own `risk` stays as it is.
  std::function<RiskDecision(const Json& settings, const TokenRecord& token, const LevelReport& levels)>
      risk_on_copy;
};

// The review data as the hand-off sees it. The references point into the review's own data
// and stay valid for the call; `resample_final` renews what they refer to.
struct EntryReview {
  std::string mint;
  std::string account;       // the review's account ("paper" unless "live")
  std::string room_work_id;  // the review's correlation
  WorkRoute& route;          // the review route
  Json& settings;            // the review settings (with `_discovery_generation`)
  Opportunity& opp;
  TradeDecision& decision;
  RiskDecision& risk;
  LevelReport& levels;
  TokenRecord& token;
  Json& entry_approval;               // written by the hand-off (null before)
  FinalDecisionResult final_result;   // the result acted upon (action BUY)
  ReviewCalls calls;
};

// How the hand-off ended.
enum class HandoffEnd {
  AutoTradingOff,    // gate 1: signal recorded, nothing sent (route waiting)
  Paused,            // gate 2 (waiting)
  LiveDisabled,      // gate 3 (waiting)
  OutsideHours,      // gate 4 (waiting)
  PaperUnavailable,  // no paper market attached (waiting)
  PaperOpened,       // the paper market opened a position
  PaperWaiting,      // the refresh or the paper market refused (waiting)
  CapacityBlocked,   // live: capacity pre-check (waiting)
  LiveFailed,        // live: refused or failed before or at submission (blocked)
  LivePending,       // live: submitted, not confirmed yet (pending; never resubmitted)
  LiveConfirmed,     // live: confirmed and recorded (ready)
  LiveRecordFailed,  // live: confirmed on-chain, recording failed (kept pending; the buy executed)
};

std::string_view handoff_end_text(HandoffEnd end);

struct HandoffOutcome {
  HandoffEnd end = HandoffEnd::AutoTradingOff;
  std::string route_state;               // the route's state afterwards
  std::string reason;                    // the stop, refusal or confirmation text
  std::string status;                    // the last token status set here (empty: none)
  std::optional<std::string> signature;  // live: the submitted transaction
  Json paper_position = nullptr;         // paper: the opened position's JSON form

  // True when the review must neither stop the route nor publish its "NO ENTRY" record: an
  // entry was made (paper or live) or a live buy is pending. The paper market's entry team
  // works on a route of its own, so after a paper entry the review's route may still read
  // "review".
  bool entered_or_pending() const {
    return end == HandoffEnd::PaperOpened || end == HandoffEnd::LiveConfirmed || end == HandoffEnd::LivePending ||
           end == HandoffEnd::LiveRecordFailed || route_state == ROUTE_READY || route_state == ROUTE_PENDING;
  }
};

// The hand-off of one engine. Built once by the assembly and given to the review; holds no
// state of its own beyond its collaborators.
class EntryHandoff {
 public:
  EntryHandoff(LiveAgentEngine& engine, EntryServices& services);
  EntryHandoff(const EntryHandoff&) = delete;
  EntryHandoff& operator=(const EntryHandoff&) = delete;

  // The second half of the review after a final BUY.
  HandoffOutcome hand_off(EntryReview& review);

 private:
  LiveAgentEngine& engine_;
  EntryServices& services_;
};

// The slot a review holds: unset means the review has no hand-off (its BUY stays a signal).
using EntryHandoffFn = std::function<HandoffOutcome(EntryReview& review)>;

}  // namespace tavrin
