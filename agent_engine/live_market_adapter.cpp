/*
 * Answers the engine's market questions out of one shared `LiveMarket`, which holds the state; the
 * calls here look up, convert and copy. Some forward directly, while those that touch `_locked`
 * accessors take the market's lock first and return copies, or run the caller's callback while the
 * lock is still held. Optional helpers, such as the candle history worker, the outcome store, the
 * Helius stream and the summary hook, are probed on use, and an absent one gives an empty or false
 * answer instead of an error.
 */
#include "agent_engine/live_market_adapter.h"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "execution_and_paper/paper_collaborators.h"
#include "market_data/candidate_outcomes.h"
#include "market_data/candle_series.h"

namespace tavrin {

std::optional<TokenRecord> LiveMarketAdapter::token_copy(std::string_view mint) const {
  return market_.token_copy(mint);
}

CandleBars LiveMarketAdapter::candle_bars(const std::string& mint, std::string_view label, bool completed,
                                          std::optional<int64_t> now_ms) const {
  CandleSnapshot snapshot = market_.candle_snapshot(mint, label, completed, now_ms);
  // A snapshot without bars becomes an empty vector, so callers can go through the result without
  // a null check.
  return snapshot.bars ? snapshot.bars : std::make_shared<const std::vector<Candle>>();
}

std::vector<RecentTrade> LiveMarketAdapter::recent_trades(std::string_view mint) const {
  return market_recent_trades(market_, mint);
}

void LiveMarketAdapter::read_tokens_sliced(const std::function<void(const TokenRecord&)>& read) const {
  market_.read_tokens_sliced(read);
}

bool LiveMarketAdapter::read_token(std::string_view mint, const std::function<void(const TokenRecord&)>& read) const {
  std::lock_guard guard(market_.lock);
  const TokenRecord* token = std::as_const(market_).tokens_locked().find(mint);
  if (token != nullptr) {
    // The callback runs with the market's lock held, and the reference points into the market's
    // own table. It must copy what it needs and return quickly, since a slow callback holds up
    // other users of the lock.
    read(*token);
  }
  return token != nullptr;
}

void LiveMarketAdapter::read_tokens_of(std::span<const std::string> mints,
                                       const std::function<void(std::size_t index, const TokenRecord&)>& read) const {
  // One lock spans the whole list, so the tokens are read from a single state of the table.
  std::lock_guard guard(market_.lock);
  for (std::size_t i = 0; i < mints.size(); ++i) {
    if (const TokenRecord* token = std::as_const(market_).tokens_locked().find(mints[i])) {
      // Unknown mints are skipped but the index still counts them: with three mints and the second
      // unknown, `read` gets 0 and 2. A mint listed twice is read twice.
      read(i, *token);
    }
  }
}

PriceHistory LiveMarketAdapter::history_tail(const std::string& mint, std::size_t count) {
  // Only the tail leaves the lock: a history holds up to thousands of points.
  std::lock_guard guard(market_.lock);
  const PriceHistory* points = market_.recorder().hydrated_history_locked(mint);
  if (points == nullptr) {
    return {};
  }
  // The comparison comes first because the sizes are unsigned and the subtraction would wrap. With
  // 5000 points and a count of 300 the copy starts at 4700; with 200 points it starts at 0 and
  // takes them all.
  const std::size_t from = points->size() > count ? points->size() - count : 0;
  return PriceHistory(points->begin() + static_cast<std::ptrdiff_t>(from), points->end());
}

int64_t LiveMarketAdapter::discovery_generation() const { return market_.discovery_generation(); }

void LiveMarketAdapter::set_status(std::string_view mint, std::string_view status) {
  market_.set_status(mint, status);
}

std::set<std::string, std::less<>> LiveMarketAdapter::priority_mints() const {
  std::lock_guard guard(market_.lock);
  return market_.watches().priority_locked();
}

Json LiveMarketAdapter::observation_summary() const {
  std::lock_guard guard(market_.lock);
  // Calling an empty `std::function` throws, so a missing hook is answered with an empty object.
  // The hook itself runs under the market's lock.
  if (!market_.screener().observation_summary_hook) {
    return Json::object();
  }
  Json summary = market_.screener().observation_summary_hook();
  return summary.is_object() ? summary : Json::object();
}

QualityResult LiveMarketAdapter::quality_check(TokenRecord& token) {
  LiveMarket::QualityVerdict verdict = market_._quality_check(token);
  return {verdict.eligible, std::move(verdict.reason)};
}

std::vector<Candle> LiveMarketAdapter::history_bars(const std::string& mint) {
  // The cast of a null worker, or of one with another type, gives null, and both mean no history
  // bars.
  auto* history = dynamic_cast<CandleHistory*>(market_.candle_history_worker());
  if (history == nullptr) {
    return {};
  }
  return history->bars(mint, {}, "1m", true, market_.clock().now_ms(), {});
}

bool LiveMarketAdapter::keeps_candidate_outcomes() const {
  return dynamic_cast<CandidateOutcomes*>(market_.candidate_outcome_store()) != nullptr;
}

void LiveMarketAdapter::candidate_outcome(const std::string& mint, int64_t now_ms, std::string_view label) {
  if (auto* outcomes = dynamic_cast<CandidateOutcomes*>(market_.candidate_outcome_store())) {
    outcomes->decision(mint, now_ms, label);
  }
}

void LiveMarketAdapter::set_signal_decision(const std::string& mint, const SignalDecision& decision) {
  std::lock_guard guard(market_.lock);
  // The non-const lookup gives a writable record. A mint that is no longer in the table is
  // ignored, so a late decision does not create a token.
  if (auto* record = market_.tokens_locked().find(mint)) {
    record->signal_decision = decision;
  }
}

bool LiveMarketAdapter::helius_enabled() const {
  return market_.helius_stream() != nullptr && market_.helius_stream()->enabled();
}

bool LiveMarketAdapter::trade_subscribed(const std::string& mint) const {
  return market_.trade_stream().subscribed(mint);
}

}  // namespace tavrin
