/*
 * Carries a reviewed BUY through an ordered series of gates to either a paper position or the live
 * buy. The entry approval is captured before the first gate, so the review holds it however the
 * hand-off ends. The first gate that fails publishes an event, stops the route and returns a
 * waiting outcome, and nothing after it runs. Past the gates the live account leaves through
 * `LiveBuy`, while the paper account refreshes the decision at the current price, attaches its
 * entry data and asks the paper market to open.
 */
#include "agent_engine/entry_handoff.h"

#include "agent_engine/entry_checks.h"
#include "agent_engine/entry_services.h"
#include "agent_engine/live_buy.h"
#include "agent_engine/live_engine.h"
#include "agent_engine/paper_handoff.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/entry_gate.h"
#include "trading_core/number.h"
#include "trading_core/trade_policy.h"

namespace tavrin {
namespace {

// The route as data for the paper market's records (the route object stays with the review).
Json route_summary(const WorkRoute& route) {
  // Copies the values as they stand at this moment; later changes to the route do not show in the
  // summary. A route with no current stage gives null.
  return Json{{"account", route.account()},
              {"mint", route.mint()},
              {"correlation", route.correlation()},
              {"state", route.state()},
              {"current", route.current() ? Json(*route.current()) : Json(nullptr)},
              {"previous", route.previous()},
              {"sequence", route.sequence()}};
}

}  // namespace

// The switch has no default, which lets a compiler warn when a new enumerator lacks a text; the
// final return covers values outside the enumeration.
std::string_view handoff_end_text(HandoffEnd end) {
  switch (end) {
    case HandoffEnd::AutoTradingOff:
      return "auto_trading_off";
    case HandoffEnd::Paused:
      return "paused";
    case HandoffEnd::LiveDisabled:
      return "live_disabled";
    case HandoffEnd::OutsideHours:
      return "outside_hours";
    case HandoffEnd::PaperUnavailable:
      return "paper_unavailable";
    case HandoffEnd::PaperOpened:
      return "paper_opened";
    case HandoffEnd::PaperWaiting:
      return "paper_waiting";
    case HandoffEnd::CapacityBlocked:
      return "capacity_blocked";
    case HandoffEnd::LiveFailed:
      return "live_failed";
    case HandoffEnd::LivePending:
      return "live_pending";
    case HandoffEnd::LiveConfirmed:
      return "live_confirmed";
    case HandoffEnd::LiveRecordFailed:
      return "live_record_failed";
  }
  return "unknown";
}

// Only references are kept, so the engine and the services must outlive this object.
EntryHandoff::EntryHandoff(LiveAgentEngine& engine, EntryServices& services) : engine_(engine), services_(services) {}

// The order of the gates decides which reason is reported when several apply: with automatic
// trading off and a pause running, the outcome is `AutoTradingOff`. The disabled-execution gate
// applies to the live account alone.
HandoffOutcome EntryHandoff::hand_off(EntryReview& review) {
  const std::string& mint = review.mint;
  const Json& settings = review.settings;
  WorkRoute& route = review.route;
  const bool live = review.account == "live";
  HandoffOutcome out;
  // Stops the route before reading its state, so the outcome carries the state after the stop. It
  // fills the shared `out` and also returns a copy, which lets a gate return directly.
  const auto waiting = [&](HandoffEnd end, const std::string& reason) {
    route.stop(reason);
    out.end = end;
    out.reason = reason;
    out.route_state = route.state();
    return out;
  };

  // 1. The entry approval the final gate checks at submission.
  review.entry_approval =
      capture_approval(services_.entry_market(), mint, review.decision, engine_.clock().now_ms());

  // Shared by the events of the first two gates, so a BUY that sends no order still leaves its
  // confidence and reason on record.
  const Json signal{{"confidence", review.final_result.confidence}, {"reason", review.final_result.reason}};
  // 2. Gate 1: automatic trading.
  if (member_or_null(settings, "bot_enabled") != Json(true)) {
    Json extra = signal;
    extra["paper_signal"] = !live;
    engine_._event("pipeline", "BUY signal recorded; auto trading is OFF, no order sent", mint, "DECISION", extra);
    return waiting(HandoffEnd::AutoTradingOff, "Strategy qualified; automatic trading is OFF");
  }
  // 3. Gate 2: pauses.
  if (member_or_null(settings, "auto_trading_paused") == Json(true) || services_.entry_pause_running()) {
    Json extra = signal;
    extra["auto_trading_paused"] = true;
    extra["paper_signal"] = !live;
    engine_._event("pipeline",
                   "BUY decision queued; Pause Auto Trading is ON, no order sent. Candidate will be re-evaluated "
                   "when trading resumes.",
                   mint, "DECISION", extra);
    return waiting(HandoffEnd::Paused, "Automatic entries paused; candidate will be re-evaluated on resume");
  }
  // 4. Gate 3: live execution.
  if (live && !engine_.executor().enabled()) {
    engine_._event("error",
                   "LIVE BUY NOT SUBMITTED: live execution is disabled. Enable it in Settings, then "
                   "restart/re-enable the agent.",
                   mint, "EXECUTION", Json{{"blocker", "LIVE_TRADING_ENABLED=false"}});
    return waiting(HandoffEnd::LiveDisabled, "Live execution is disabled");
  }
  // 5. Gate 4: trading hours, for both accounts; each account gets its own wording.
  if (!engine_._allowed_time()) {
    Json extra{{"trading_start", member_or_null(settings, "trading_start")},
               {"trading_stop", member_or_null(settings, "trading_stop")},
               {"trading_24_7", false},
               {"retry", "automatic_candidate_rescan"}};
    const std::string tail =
        "outside configured trading hours; signal will be re-evaluated automatically when the schedule allows "
        "trading.";
    // One text for both accounts, the paper account's event carrying its account.
    if (!live) {
      extra["account"] = "paper";
    }
    engine_._event("warning", "LIVE BUY NOT SUBMITTED: " + tail, mint, "EXECUTION", extra);
    return waiting(HandoffEnd::OutsideHours, "Outside configured trading hours; automatic re-evaluation continues");
  }

  EntryChecks checks(engine_, services_);
  // 7. The live buy.
  if (live) {
    LiveBuy buy(engine_, services_, checks);
    // The live outcome is returned as it comes; `out` and `waiting` serve the gates and the paper
    // path only.
    return buy.run(review);
  }

  // 6. The paper hand-off.
  PaperMarket* paper = services_.paper_market();
  // Checked before the refresh, so no fresh quote or repeated decision is spent when nothing could
  // take the entry.
  if (paper == nullptr) {
    return waiting(HandoffEnd::PaperUnavailable, "Paper execution adapter unavailable; restart with the paper service attached");
  }
  try {
    // The refresh may refuse by throwing, in which case the paper market is never asked. From here
    // on the refreshed decision is used, not the one the review arrived with.
    TradeDecision reviewed = checks._refresh_market_entry(review);
    const Json* own = reviewed.extras.find("strategy");
    // The strategy is copied into its own value before the extras are written, because `own`
    // points into those same extras.
    Json strategy = own != nullptr && own->is_string() && !own->get<std::string>().empty()
                        ? *own
                        : Json(std::string(entry_strategy(review.opp)));
    reviewed.extras.set("strategy", strategy);
    // These extras let the paper market tie its position to the approval and to this review's room
    // work.
    reviewed.extras.set("entry_approval", review.entry_approval);
    reviewed.extras.set("room_work_id", review.room_work_id);
    reviewed.extras.set("room_route", route_summary(route));
    // The JSON form is built after the last extra is set; an extra added below this line would not
    // reach the paper market.
    Json decision = reviewed;
    Json position = open_paper_entry(*paper, decision, settings);
    // Reached only once the position is open, since a refusal throws past it and leaves the paper
    // history as it was.
    services_.invalidate_history("paper");
    out.end = HandoffEnd::PaperOpened;
    out.reason = "Paper entry opened";
    out.paper_position = std::move(position);
    out.route_state = route.state();
    return out;
  } catch (const ValueError& error) {
    // Handles refusals from both the refresh and the paper market. Other exception types are not
    // caught here and pass to the caller.
    const std::string text = error.what();
    // The returned copy is dropped because the call has already filled `out`. An error reading
    // "quote is not fresh" gives the reason "Paper entry waiting: quote is not fresh", while the
    // event carries the bare text.
    waiting(HandoffEnd::PaperWaiting, "Paper entry waiting: " + text);
    engine_._event("pipeline", "Paper BUY blocked: " + text, mint, "RISK",
                   Json{{"account", "paper"}, {"reason", text}});
    return out;
  }
}

}  // namespace tavrin
