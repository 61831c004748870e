// The position exit brain: watches an open automatic position between its fixed exits (stop,
// take-profit, time limit) and says when weakening price action is confirmed well enough to sell
// early, either to protect a profit fading from its peak (PROFIT_PROTECT) or to leave a position
// whose momentum failed (MOMENTUM_FADE_RISK). It never sells: the caller sells when the review
// carries a reason, and stores the review's report on the position as `exit_review`.
//
// Two parts:
//   * `market_exit_evidence`: selling pressure from the token's recent trades and a bearish 9/21
//     EMA state from its completed one-minute bars. What the data does not cover is reported as
//     unavailable, never as bearish (a market without a trade stream has no flow evidence).
//   * `PositionBrain`: one per account ("live" or "paper"), with a small memory per position key
//     (peak net return, the current run of weak quotes, the last report) kept in
//     "position_brain_live.json" / "position_brain_paper.json" (at most 256 keys, oldest review
//     evicted first) and saved at most every 30 s, and at once when `forget` drops a key.
//
// How a caller uses it, once a second per open automatic position whose fixed exits did not fire:
//     ExitEvidence evidence = market_exit_evidence(market, mint, now_ms);   // outside any lock
//     ExitReview verdict = brain.review({.key = key, .token = token_copy, .history = points,
//                                        .net_return = net, .opened_at_ms = opened, ...,
//                                        .evidence = evidence});
//     position.exit_review = verdict.report;
//     if (verdict.reason) { sell with exit_signal_text(*verdict.reason); }
// and `brain.forget(key)` once the position is closed in full.
//
// Failures: a failed save of the memory during `review` never reaches the caller (smart exits
// must not go dark while the disk is full): it is logged at most once a minute, the review is
// returned, and the save is tried again 30 s later. `forget` and `flush` raise the storage's
// error (TavrinError of kind OS); exit paths turn it into the warning "Exit memory could not be
// saved: <kind>" and go on. A failure of the review recorder is logged and ignored.
//
// Thread-safety: every method may be called from any thread. The brain lock (re-entrant) guards
// the memory and the priors; `review` holds it while it updates the key's state, asks the
// calibration for the prior and the shared evidence and (at most every 30 s) saves the file
// (the brain lock's place in the order: platform/lock_order.h). The recorder is called after
// the brain lock is released. `market_exit_evidence` takes no lock of ours; the market source
// takes the market's lock only while it copies the trades.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent_team/market_source.h"
#include "agent_team/probability_learning.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/storage.h"
#include "trading_core/token_record.h"

namespace tavrin {

inline constexpr std::string_view POSITION_BRAIN_VERSION = "position-brain-v2-pressure";
inline constexpr size_t POSITION_BRAIN_MAX_KEYS = 256;

inline constexpr std::string_view STATUS_WAITING_FOR_QUOTE = "Waiting for fresh validated exit data";
inline constexpr std::string_view STATUS_GATHERING = "Gathering 10 seconds of price action";
inline constexpr std::string_view STATUS_COST_UNAVAILABLE = "Cost basis unavailable";

// Why the brain asks for an early sale.
enum class ExitSignal { ProfitProtect, MomentumFadeRisk };

// "PROFIT_PROTECT" or "MOMENTUM_FADE_RISK": the exit reason the position closes with.
std::string_view exit_signal_text(ExitSignal signal) noexcept;

// What the market data says about selling pressure and the EMA trend of one token.
struct ExitEvidence {
  bool flow_available = false;
  bool ema_available = false;

  // Valid when flow_available: the trades of the last minute.
  int64_t flow_stamp = 0;  // ms of the newest counted trade
  int64_t flow_samples = 0;
  int64_t buys_1m = 0;
  int64_t sells_1m = 0;
  double buy_sol_1m = 0.0;  // negative amounts counted as 0
  double sell_sol_1m = 0.0;
  bool selling_pressure = false;

  // Valid when ema_available: the 9/21 EMA at the newest completed one-minute bar.
  double ema9 = 0.0;
  double ema21 = 0.0;
  int64_t ema_stamp = 0;  // start (ms) of the newest bar used
  bool ema_bearish = false;
  bool ema_sell_cross = false;

  // {"flow_available", "ema_available", then the flow fields with "flow_source": "observed 1m
  // trades" when available, then the EMA fields when available}.
  Json to_json() const;
};

// The evidence from a copy of the token's recent trades and its completed one-minute bars (any
// order; duplicates of a start time: the later one wins). Never raises.
ExitEvidence exit_evidence_from(std::span<const RecentTrade> trades, std::span<const Candle> minute_bars,
                                int64_t now_ms);

// The same, read from the market: `recent_trades` and the completed "1m" `candle_bars` at
// `now_ms`. A failure of either half leaves that half unavailable; never raises.
ExitEvidence market_exit_evidence(const MarketSource& market, const std::string& mint, int64_t now_ms);

// One position to review. References must outlive the call.
struct ExitReviewRequest {
  const std::string& key;       // unique per position (e.g. the trade id; "paper:" + mint)
  const TokenRecord& token;     // a copy of the token record: price, price_updated_at,
                                // quote_validation_status, mint
  std::span<const PricePoint> history;  // the token's price points, oldest first
  double net_return = 0.0;      // the position's net return as a fraction; NaN when unknown
  int64_t opened_at_ms = 0;     // entry time
  std::string_view account = {};  // the learning account; the brain's own when empty
  std::string_view strategy = "momentum";  // the position's strategy id
  Json raw_probability = 0.55;  // the position's raw score, read leniently
  const Json* features = nullptr;  // the position's entry features, if any
  std::optional<int64_t> now_ms = std::nullopt;  // the brain's clock when absent
  ExitEvidence evidence = {};   // from market_exit_evidence, taken just before
};

// The verdict of one review.
struct ExitReview {
  std::optional<ExitSignal> reason;  // sell now with this reason; absent: hold
  std::string status;                // the report's status text
  // The exit review report: the full form, or a short form ({reason, status, exit_state
  // "WAITING_FOR_DATA", prepare_to_sell false} while data is missing; {reason, status "Cost basis
  // unavailable"} without a usable price or net return).
  Json report;
};

// Writes the review to the activity ledger (`BotTeam::record_review`); may raise.
using ExitReviewRecorder =
    std::function<void(const std::string& account, const std::string& mint, const Json& report)>;

class PositionBrain {
 public:
  // Loads the account's memory from `storage` ("position_brain_live.json" for "live" in any
  // case, else "position_brain_paper.json"); a missing or unusable file starts empty.
  // `calibration` gives the priors and the shared evidence; `recorder` writes each review to
  // the activity ledger.
  PositionBrain(std::string account, Storage& storage, const ProbabilityLearning& calibration, const Clock& clock,
                ExitReviewRecorder recorder);
  PositionBrain(const PositionBrain&) = delete;
  PositionBrain& operator=(const PositionBrain&) = delete;

  // The exit review of one position (see the file comment for failures). Every report, the
  // short forms included, is then handed to the recorder with the account and the token's mint
  // (the key when the token has none).
  ExitReview review(const ExitReviewRequest& request);
  // Resets the key's weak run (nothing else, no save) and returns the waiting report.
  ExitReview wait(const std::string& key, std::string_view status);
  // Drops the key's memory and prior; saves at once when the key was present. Raises on a
  // failed save.
  void forget(const std::string& key);
  // Saves the memory now. Raises on a failed save.
  void flush();

  const std::string& account() const noexcept { return account_; }
  const std::string& file_name() const noexcept { return file_name_; }

 private:
  struct State {
    double peak_net_return = 0.0;
    int64_t last_quote = 0;
    std::optional<int64_t> weak_since;
    int64_t weak_quotes = 0;
    int64_t updated_at = 0;
    Json review;
  };

  // The review itself; `review` records its report afterwards, outside the brain lock.
  ExitReview assess(const ExitReviewRequest& request);
  Json memory_json_locked() const;
  void save_locked();
  // A review's save: failures are logged (at most once a minute) and retried later.
  void save_quietly_locked();
  void evict_locked();
  void record(const std::string& account, const std::string& mint, const Json& report) const;

  const std::string account_;
  const std::string file_name_;
  Storage& storage_;
  const ProbabilityLearning& calibration_;
  const Clock& clock_;
  const ExitReviewRecorder recorder_;

  mutable std::recursive_mutex lock_;
  // State below is guarded by lock_.
  std::unordered_map<std::string, State> memory_;
  std::unordered_map<std::string, CalibrationReport> priors_;
  double last_save_ = 0.0;                           // monotonic seconds of the last save attempt
  std::optional<double> last_failure_logged_;        // monotonic seconds
};

}  // namespace tavrin
