/*
 * Connects the engine's live exit and buy handling to the real market, exit brain, team,
 * calibration, rotation cache, buy pause and recorder. Most calls are forwarded with the account
 * fixed to "live", where one is needed. `exit_review` does more: it gathers history and evidence,
 * asks the brain, and turns the verdict into the report the monitor acts on. Side records such as
 * team rows, calibration and recording frames catch their failures here so that they cannot stop
 * an exit, while errors from the other calls reach the caller.
 */
#include "agent_engine/live_position_services_live.h"

#include <spdlog/spdlog.h>

#include "agent_team/eight_bots.h"
#include "execution_and_paper/paper_collaborators.h"
#include "execution_and_paper/pumpportal_executor.h"
#include "market_data/live_market.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/entry_controls.h"
#include "trading_core/trade_rotation.h"
#include "trading_core/trade_video.h"

namespace tavrin {

bool PumpPortalSellQuotes::has_quote_key() const { return !executor_.config()->jupiter_api_key.empty(); }

Json PumpPortalSellQuotes::estimate_full_sell_sol(const std::string& mint) {
  return executor_.estimate_full_sell_sol(mint);
}

void PumpPortalSellQuotes::watch_quote_audits(const std::vector<std::string>& mints) {
  executor_.watch_quote_audits(mints);
}

// The brain's callback holds a reference to the team, so the team must outlive this object, as
// must the other parts. `source_` wraps the same market and supplies the evidence in
// `exit_review`.
LivePositionBinding::LivePositionBinding(LivePositionParts parts)
    : parts_(parts),
      source_(std::make_unique<PaperTeamMarket>(parts.market)),
      brain_("live", parts.storage, parts.calibration, parts.clock,
             [&team = parts.team](const std::string& account, const std::string& mint, const Json& report) {
               team.record_review(account, mint, report);
             }) {}

std::optional<double> LivePositionBinding::sol_price_usd() { return parts_.market.sol_price_usd(); }

std::optional<TokenRecord> LivePositionBinding::fresh_token(const std::string& mint) {
  return parts_.market.token(mint);
}

// `strategy` falls back to "momentum" when the row has no usable text. The history is fetched here
// and passed by reference, so it has to stay alive until the brain returns.
Json LivePositionBinding::exit_review(const LiveExitReviewCall& call) {
  // Read once, so the evidence and the review are judged at the same moment.
  const int64_t now = parts_.clock.now_ms();
  const PriceHistory history = parts_.market.history_for(call.mint);
  const std::string strategy = nonempty_string_at(call.row, "strategy", "momentum");
  // These are references into the caller's row, not copies. A null probability is replaced by 0.55
  // in the request, and features that are not an object are passed as null.
  const Json& raw = member_or_null(call.row, "raw_probability");
  const Json& features = member_or_null(call.row, "entry_features");
  // Read outside the brain lock: the evidence takes the market lock only while it copies.
  ExitEvidence evidence = market_exit_evidence(*source_, call.mint, now);
  ExitReview verdict = brain_.review(ExitReviewRequest{.key = call.key,
                                                       .token = call.token,
                                                       .history = history,
                                                       .net_return = call.net_return,
                                                       .opened_at_ms = call.opened_ms,
                                                       .account = "live",
                                                       .strategy = strategy,
                                                       .raw_probability = raw.is_null() ? Json(0.55) : raw,
                                                       .features = features.is_object() ? &features : nullptr,
                                                       .now_ms = now,
                                                       .evidence = std::move(evidence)});
  // A report that is not an object is replaced by an empty one, so the keys below can be set.
  // Moving it out leaves `verdict.reason` and `verdict.status` usable.
  Json report = verdict.report.is_object() ? std::move(verdict.report) : Json::object();
  // The monitor sells on a text `reason`: only the brain's verdict may put one there.
  report["reason"] = verdict.reason ? Json(std::string(exit_signal_text(*verdict.reason))) : Json(nullptr);
  // A status already in the report wins; the verdict's own is only the fallback.
  if (!report.contains("status")) {
    report["status"] = verdict.status;
  }
  return report;
}

// Not guarded like the recording calls below: a failed save reaches the caller, who must be ready
// for it.
void LivePositionBinding::forget_exit_memory(const std::string& key) { brain_.forget(key); }

void LivePositionBinding::record_exit(const std::string& mint, const std::string& reason, const Json& fields) noexcept {
  try {
    // Fields that are not an object are sent as an empty object, so the exit is still recorded,
    // without its details.
    parts_.team.record_exit("live", mint, reason, fields.is_object() ? fields : Json::object());
  } catch (...) {
    // `record_exit` swallows its own failures; only copying its fields could throw
  }
}

// An exception leaving a noexcept function ends the process, so both handlers are needed: the
// first logs the error text, the second covers types not derived from `std::exception`.
void LivePositionBinding::record_outcome(const ClosedTrade& trade) noexcept {
  try {
    parts_.calibration.record_outcome(trade);
  } catch (const std::exception& error) {
    spdlog::warn("Live calibration could not be saved: {}; the exit goes on", describe(error));
  } catch (...) {
    spdlog::warn("Live calibration could not be saved; the exit goes on");
  }
}

// Should follow a change to the live trades; otherwise readers of the cache could go on with the
// old history.
void LivePositionBinding::invalidate_live_history() { parts_.rotation.invalidate("live"); }

void LivePositionBinding::on_buy() { parts_.pause.on_buy(); }

void LivePositionBinding::capture(const std::string& mint, const Json& row) noexcept {
  try {
    // The row is converted inside the try block, so a row that cannot be read costs one frame and
    // not the exit pass.
    parts_.capture.capture("live", mint, CapturedPosition::from_row(row), std::nullopt);
  } catch (...) {
    // a recording never stops an exit pass
  }
}

}  // namespace tavrin
