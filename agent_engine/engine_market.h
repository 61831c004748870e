// What the agent engine reads and marks in the market service: token copies and candle bars
// (the entry team's `MarketSource`), the discovery generation, the pipeline status text of a
// token and the priority watchlist's review marks. `LiveMarketAdapter` implements it over the
// one `LiveMarket`; the engine's tests use small in-memory fakes.
//
// Thread-safety: implementations must be callable from the scan loop, the review pool and
// request threads at once. Every call takes the market's lock only inside itself and returns
// copies. Callers may hold the engine's entry lock (entry lock -> market lock), never the
// reverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent_team/market_source.h"
#include "market_data/dex_discovery.h"
#include "market_data/market_interfaces.h"
#include "trading_core/models.h"
#include "trading_core/token_record.h"

namespace tavrin {

// The review marks of the priority watchlist (`volatile_watch`). Operations on a mint without
// a row do nothing. May take the watchlist's lock and the storage lock.
class PriorityReviewMarks {
 public:
  virtual ~PriorityReviewMarks() = default;
  // A finished review: "Approved · awaiting execution" for "BUY", else "WAIT · <reason>".
  virtual void complete_review(const std::string& mint, const std::string& action, const std::string& reason,
                               std::optional<double> duration_ms) = 0;
  // A rejection; without `force` a temporary reason only completes the review as a wait.
  virtual void reject(const std::string& mint, const std::string& reason, bool force) = 0;
  // Copies of the watchlist's rows (after dropping rows of another strategy).
  virtual std::vector<Json> snapshot() { return {}; }
  // A review of the mint started, and entered a stage.
  virtual void start_review(const std::string& mint) { (void)mint; }
  virtual void review_stage(const std::string& mint, std::string_view stage) {
    (void)mint;
    (void)stage;
  }
  // The review ended with the mint held: the row is resolved as approved.
  virtual void approve(const std::string& mint) { (void)mint; }
};

// Execution eligibility of a token copy.
struct QualityResult {
  bool eligible = false;
  std::string reason;
};

class EngineMarket : public MarketSource {
 public:
  // Raised by every discovery reset; read without a lock.
  virtual int64_t discovery_generation() const = 0;
  // Sets the token's pipeline status text; unknown and empty mints are ignored.
  virtual void set_status(std::string_view mint, std::string_view status) = 0;
  // The priority watchlist's review marks, or null when the market has no watchlist.
  virtual PriorityReviewMarks* priority_marks() = 0;

  // ---- what a scan reads (copies; the market's lock is taken inside) ----------------------

  // The eligible in-scope tokens, in the market's order.
  virtual std::vector<TokenRecord> trade_candidates() { return {}; }
  // The eligible in-scope tokens that `pick` picks, in its order: only those are copied.
  virtual std::vector<TokenRecord> picked_trade_candidates(const CandidatePick& pick) {
    return pick_candidates(trade_candidates(), pick);
  }
  // Every registry record.
  virtual std::vector<TokenRecord> tokens_copy() const { return {}; }
  // The registry records that `keep` accepts, in registry order. `keep` may run under the
  // market's lock: it only reads the record.
  virtual std::vector<TokenRecord> tokens_copy_if(const std::function<bool(const TokenRecord&)>& keep) const {
    std::vector<TokenRecord> out = tokens_copy();
    std::erase_if(out, [&](const TokenRecord& token) { return !keep(token); });
    return out;
  }
  // Runs `read` once for every registry record, in registry order. `read` may run under the
  // market's lock: it only reads the record and keeps what it needs, so a pass over the whole
  // registry copies no record.
  virtual void read_tokens(const std::function<void(const TokenRecord&)>& read) const {
    for (const TokenRecord& token : tokens_copy()) {
      read(token);
    }
  }
  // As `read_tokens`, with the market's lock released now and then, so that a pass over a
  // registry of thousands never keeps quotes waiting for long: a record that leaves the
  // registry meanwhile is missed, and after a discovery reset meanwhile the pass goes on with
  // the new records whose mints it has not met yet. Each record read is whole and current,
  // and no mint is read twice.
  virtual void read_tokens_sliced(const std::function<void(const TokenRecord&)>& read) const { read_tokens(read); }
  // Runs `read` on the record of `mint` and tells whether there is one. `read` may run under
  // the market's lock: it only reads the record and keeps what it needs, so a reader of a few
  // fields copies no record.
  virtual bool read_token(std::string_view mint, const std::function<void(const TokenRecord&)>& read) const {
    const std::optional<TokenRecord> token = token_copy(mint);
    if (token) {
      read(*token);
    }
    return token.has_value();
  }
  // Runs `read(i, record)` for each of `mints` that has a record, in their order, in one hold
  // of the market's lock (same rules as `read_token`): a reader of a few dozen tokens waits
  // for the lock once instead of once per token.
  virtual void read_tokens_of(std::span<const std::string> mints,
                              const std::function<void(std::size_t index, const TokenRecord&)>& read) const {
    for (std::size_t i = 0; i < mints.size(); ++i) {
      read_token(mints[i], [&](const TokenRecord& token) { read(i, token); });
    }
  }
  // The mint's accepted price points, oldest first.
  virtual PriceHistory history_for(const std::string& mint) {
    (void)mint;
    return {};
  }
  // The mint's last `count` accepted price points, oldest first (all of them when it has
  // fewer): for readers of the recent path only, which need not copy a whole history.
  virtual PriceHistory history_tail(const std::string& mint, std::size_t count) {
    PriceHistory points = history_for(mint);
    if (points.size() > count) {
      points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(count));
    }
    return points;
  }
  // The completed bars of a timeframe label (asks for the mint's candle history too).
  virtual std::vector<Candle> candles_for(const std::string& mint, std::string_view label) {
    (void)mint;
    (void)label;
    return {};
  }
  // The completed one-minute bars that `completed_candles_for` makes every label's series of
  // the mint from now, read as it reads them (its history request included); null when its
  // series come from more than these. The same bars back again (the same shared list) mean
  // the same series: a reader may keep what it made of them.
  virtual CandleBars completed_minute_source(const std::string& mint) {
    (void)mint;
    return nullptr;
  }
  // `candles_for` of each label, in their order (a market may build them together).
  virtual std::vector<std::vector<Candle>> completed_candles_for(const std::string& mint,
                                                                 std::span<const std::string_view> labels) {
    std::vector<std::vector<Candle>> out;
    out.reserve(labels.size());
    for (const std::string_view label : labels) {
      out.push_back(candles_for(mint, label));
    }
    return out;
  }
  // The top-30 reference coins as scored by the market service.
  virtual std::vector<Top30Coin> top30_coins() const { return {}; }
  // Mints whose quotes and candles come first.
  virtual std::set<std::string, std::less<>> priority_mints() const { return {}; }
  // The observation watchlist's summary; an empty mapping when there is none.
  virtual Json observation_summary() const { return Json::object(); }

  // ---- what a candidate review reads and marks ---------------------------------------------

  // The quality gate on a copy (it may write its findings into the copy); never raises.
  virtual QualityResult quality_check(TokenRecord& token) {
    (void)token;
    return {true, ""};
  }
  // The selected strategy's setup of a token copy under `settings`; raises when the
  // evaluation fails. The copy's stored setup by default.
  virtual Json primary_setup(const TokenRecord& token, const Json& settings) {
    (void)settings;
    return (token.primary_setup && token.primary_setup->is_object()) ? *token.primary_setup : Json(nullptr);
  }
  // The last fetched SOL/USD price, 0 when none; never fetches.
  virtual double cached_sol_price_usd() const { return 0.0; }
  // The mint's completed candle-history bars (one minute).
  virtual std::vector<Candle> history_bars(const std::string& mint) {
    (void)mint;
    return {};
  }
  // Renews the mint's analysis priority for 15 s; ends it (or keeps it warm 15 s more).
  virtual void watch_analysis(const std::string& mint) { (void)mint; }
  virtual void release_analysis(const std::string& mint, bool keep_warm) {
    (void)mint;
    (void)keep_warm;
  }
  // Whether candidate outcomes are kept; labels the mint's recent samples with a review outcome.
  virtual bool keeps_candidate_outcomes() const { return false; }
  virtual void candidate_outcome(const std::string& mint, int64_t now_ms, std::string_view label) {
    (void)mint;
    (void)now_ms;
    (void)label;
  }
  // Under the market's lock: writes the review's outcome on the token when it still exists.
  virtual void set_signal_decision(const std::string& mint, const SignalDecision& decision) {
    (void)mint;
    (void)decision;
  }
  // Stream coverage of a mint, for the level evidence's wait text.
  virtual bool helius_enabled() const { return false; }
  virtual bool helius_subscribed(const std::string& mint) const {
    (void)mint;
    return false;
  }
  virtual bool trade_subscribed(const std::string& mint) const {
    (void)mint;
    return false;
  }
};

}  // namespace tavrin
