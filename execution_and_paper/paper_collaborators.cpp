/*
 * Binds the checks and records the paper market asks for to the components that carry them out.
 * Most methods add the fixed account name "paper", turn optional or missing JSON members into what
 * the component expects, and pass the answer back. An entry goes through the rotation, quality,
 * gate and team calls; a held position goes through capture and position_review; a sale ends in
 * record_exit, record_outcome and forget. A position must have the same brain key in
 * position_review and in forget, or its exit memory would outlive it.
 */
#include "execution_and_paper/paper_collaborators.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "market_data/live_market.h"
#include "platform/errors.h"
#include "execution_and_paper/paper_team_bridge.h"
#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

constexpr const char* PAPER_ACCOUNT = "paper";

// Missing, null, non-string and empty values all give the fallback, so callers need no separate
// test for each.
std::string text_or(const Json& value, const std::string& fallback) {
  return value.is_string() && !value.get<std::string>().empty() ? value.get<std::string>() : fallback;
}

}  // namespace

std::optional<TokenRecord> PaperTeamMarket::token_copy(std::string_view mint) const {
  return market_.token_copy(mint);
}

CandleBars PaperTeamMarket::candle_bars(const std::string& mint, std::string_view label, bool completed,
                                        std::optional<int64_t> now_ms) const {
  CandleSnapshot snapshot = market_.candle_snapshot(mint, label, completed, now_ms);
  // A snapshot without bars becomes an empty list, so readers of the result can go through it
  // without testing for null.
  return snapshot.bars ? snapshot.bars : std::make_shared<const std::vector<Candle>>();
}

// source_ and entry_reader_ are built from parts_, not from the moved-from argument. That works
// because the class declares parts_ first; members are initialised in declaration order.
LivePaperCollaborators::LivePaperCollaborators(PaperCollaboratorParts parts)
    : parts_(std::move(parts)), source_(parts_.market), entry_reader_(parts_.market) {}

std::optional<std::string> LivePaperCollaborators::rotation_block(const Json& settings, const std::string& mint,
                                                                  const Json& entry_brain) {
  // The paper market books only the paper account, so its journal is the one that counts.
  (void)settings;
  return parts_.rotation.block_reason(PAPER_ACCOUNT, mint, entry_brain);
}

void LivePaperCollaborators::rotation_invalidate() { parts_.rotation.invalidate(PAPER_ACCOUNT); }

std::optional<std::string> LivePaperCollaborators::quality_problem(TokenRecord& token) {
  const LiveMarket::QualityVerdict verdict = parts_.market._quality_check(token);
  if (verdict.eligible) {
    return std::nullopt;
  }
  // A refusal must carry text, since the caller throws it as the message of the failed entry.
  return verdict.reason.empty() ? std::string("Quality check failed") : verdict.reason;
}

EntryGateResult LivePaperCollaborators::entry_gate(const std::string& mint, const Json& approval, int64_t now_ms) {
  return validate_entry(entry_reader_, mint, approval, now_ms);
}

std::string LivePaperCollaborators::team_review(const PaperTeamRequest& request) {
  return paper_team_entry(parts_.team, source_,
                          PaperTeamCall{.mint = request.mint,
                                        .settings = request.settings,
                                        .cash = request.cash,
                                        .equity = request.equity,
                                        .held = request.held,
                                        .daily_loss = request.daily_loss,
                                        .pricing = request.pricing,
                                        .holdings = request.holdings,
                                        .correlation = request.correlation});
}

void LivePaperCollaborators::record_exit(const std::string& mint, const std::string& reason, double quantity,
                                         double estimated_proceeds) noexcept {
  paper_team_record_exit(parts_.team, PAPER_ACCOUNT, mint, reason, quantity, estimated_proceeds);
}

// Runs after the sale is booked, so a failure may not reach the caller; and since the method is
// noexcept, an exception that escaped would end the process. Both handlers therefore log and
// return.
void LivePaperCollaborators::record_outcome(const Json& outcome) noexcept {
  try {
    ClosedTrade trade;
    trade.strategy = text_or(member_or_null(outcome, "strategy"), "");
    // A missing probability counts as 0.55, the same default open_locked gives an entry that has
    // neither a raw probability nor a confidence.
    trade.raw_probability = member_or_null(outcome, "raw_probability").is_null() ? Json(0.55) : member_or_null(outcome, "raw_probability");
    trade.pnl = member_or_null(outcome, "pnl");
    trade.account = PAPER_ACCOUNT;
    trade.verified = true;
    trade.trade_id = member_or_null(outcome, "trade_id");
    trade.features = member_or_null(outcome, "entry_features");
    trade.return_fraction = member_or_null(outcome, "return_fraction");
    trade.exit_reason = member_or_null(outcome, "reason");
    parts_.calibration.record_outcome(trade);
  } catch (const std::exception& error) {
    spdlog::warn("Paper calibration could not be saved: {}; the exit goes on", describe(error));
  } catch (...) {
    spdlog::warn("Paper calibration could not be saved; the exit goes on");
  }
}

// Must agree with the key finish_sale_locked hands to forget: the trade id, or "paper:" and the
// mint when there is none. For a position without a trade id, symbol "ABC" gives "paper:ABC".
std::string LivePaperCollaborators::brain_key(const Json& position) {
  const std::string trade_id = text_or(member_or_null(position, "trade_id"), "");
  if (!trade_id.empty()) {
    return trade_id;
  }
  return "paper:" + text_or(member_or_null(position, "symbol"), text_or(member_or_null(position, "mint"), ""));
}

Json LivePaperCollaborators::position_review(const Json& position, const TokenRecord& token,
                                             const PriceHistory& history, double net_return, int64_t entry_ms) {
  const std::string key = brain_key(position);
  // The token's own mint comes first; the position's symbol, which in this account holds the mint,
  // stands in when it is empty.
  const std::string mint = token.mint.str().empty() ? text_or(member_or_null(position, "symbol"), "") : token.mint.str();
  const int64_t now_ms = parts_.clock.now_ms();
  const std::string strategy = text_or(member_or_null(position, "strategy"), "momentum");
  const Json& raw = member_or_null(position, "raw_probability");
  const Json& features = member_or_null(position, "entry_features");
  // Read outside the brain lock: the evidence takes the market lock only while it copies.
  ExitEvidence evidence = market_exit_evidence(source_, mint, now_ms);
  // Missing features are passed as a null pointer, not as a pointer to a JSON null. The request
  // refers to the position's data, so the position has to stay unchanged until the review returns.
  ExitReview verdict = parts_.brain.review(ExitReviewRequest{.key = key,
                                                             .token = token,
                                                             .history = history,
                                                             .net_return = net_return,
                                                             .opened_at_ms = entry_ms,
                                                             .account = PAPER_ACCOUNT,
                                                             .strategy = strategy,
                                                             .raw_probability = raw.is_null() ? Json(0.55) : raw,
                                                             .features = features.is_null() ? nullptr : &features,
                                                             .now_ms = now_ms,
                                                             .evidence = std::move(evidence)});
  // Anything but an object is replaced by an empty one, so that the members below can be set on
  // it.
  Json report = verdict.report.is_object() ? std::move(verdict.report) : Json::object();
  // The paper market sells on a non-empty `reason`: it must be the brain's verdict and
  // nothing else the report may carry.
  report["reason"] = verdict.reason ? Json(std::string(exit_signal_text(*verdict.reason))) : Json(nullptr);
  // A status inside the report wins; the verdict's own status only fills the gap.
  if (!report.contains("status")) {
    report["status"] = verdict.status;
  }
  return report;
}

void LivePaperCollaborators::forget(const std::string& trade_id) { parts_.brain.forget(trade_id); }

void LivePaperCollaborators::capture(const Position& position) {
  // Called on each monitor pass before the quote is checked, so a position is captured even while
  // its exit waits for market data.
  parts_.recorder.capture(PAPER_ACCOUNT, position.symbol, CapturedPosition::from_position(position), std::nullopt);
}

}  // namespace tavrin
