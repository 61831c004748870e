// What the engine's live position handling (confirmed buys, the pending buy, the exit monitor
// and the manual close) asks of components outside the engine: the market service's SOL
// price and fresh quotes, the exit brain, the entry team's exit-intent rows, the score
// calibration, the rotation cache, the buy pause, the trade recorder and the executor's
// read-only sell quotes. The assembly binds them to the real components (engine_assembly.cpp);
// the engine's tests answer them with fakes. Every method must be answered.
//
// Thread-safety: implementations are called from the exit-monitor thread, its confirmation
// worker, review threads and request threads at once, never with the engine's entry lock
// held; each takes only its own locks inside (market lock, brain lock, calibration lock,
// rotation lock, pause lock, storage lock).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent_team/probability_learning.h"
#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

// The executor's read-only sell quotes and their audit.
class LiveSellQuotes {
 public:
  virtual ~LiveSellQuotes() = default;
  // A swap-service key is configured, so a full-sell quote can be asked for.
  virtual bool has_quote_key() const = 0;
  // The sell quote of the wallet's whole balance of `mint` ({expected_sol, ...}); raises
  // ExecutionError when there is none.
  virtual Json estimate_full_sell_sol(const std::string& mint) = 0;
  // Hands the held mints to the background sell-quote audit.
  virtual void watch_quote_audits(const std::vector<std::string>& mints) = 0;
};

// One exit review of a held position by the live exit brain.
struct LiveExitReviewCall {
  const std::string& key;  // "live:" + trade id, else signature, else mint
  const std::string& mint;
  const TokenRecord& token;
  double net_return = 0.0;
  int64_t opened_ms = 0;
  const Json& row;  // the position row: strategy, raw_probability, entry_features
};

class LivePositionServices {
 public:
  virtual ~LivePositionServices() = default;

  // The current SOL price in USD (cached up to 10 s; may fetch), or nothing.
  virtual std::optional<double> sol_price_usd() = 0;
  // The token with a fresh quote: searched again when the cached one is missing, in
  // conflict or older than 15 s. Nothing when the market does not know it.
  virtual std::optional<TokenRecord> fresh_token(const std::string& mint) = 0;

  // The exit brain's report ({reason, status, ...}; `reason` null unless it asks to sell).
  virtual Json exit_review(const LiveExitReviewCall& call) = 0;
  // Drops the exit memory of a closed position; raises the brain's save error.
  virtual void forget_exit_memory(const std::string& key) = 0;
  // The entry team's exit-intent row; never raises.
  virtual void record_exit(const std::string& mint, const std::string& reason, const Json& fields) noexcept = 0;
  // The calibration feed of a closed trade; never raises (a failed save is logged).
  virtual void record_outcome(const ClosedTrade& trade) noexcept = 0;
  // Drops the cached live trade history.
  virtual void invalidate_live_history() = 0;
  // The buy-interval pause after a confirmed buy.
  virtual void on_buy() = 0;
  // One trade-recorder frame of a held position; never raises.
  virtual void capture(const std::string& mint, const Json& row) noexcept = 0;

  // The executor's sell quotes; null when the executor offers none.
  virtual LiveSellQuotes* sell_quotes() = 0;
};

}  // namespace tavrin
