// The last checks an automatic buy must pass after the agents approved it: the entry
// approval captured at the BUY decision, the read-only final gate applied just before a paper
// entry or a live submission, the smart-entry price-behaviour check the gate uses, and the
// last-moment momentum veto the engine applies to "momentum_breakout" live submissions.
//
// Each check can refuse an entry and none can authorise one; manual orders do not use them.
// They read the market service only through `EntryMarket` (copies taken under its lock) and
// never write to it. Refusals are values (a pass flag, a reason sentence, evidence), never
// exceptions: reason texts are matched by other components, keep them stable.
//
// Thread-safety: the free functions are pure apart from the `EntryMarket` calls, whose
// implementation takes the market service's lock only while it copies.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/quote_validation.h"
#include "trading_core/token_record.h"

namespace tavrin {

// What the entry checks read of the market service. The market service (or a test fake)
// implements it; every call copies under the market lock and returns the copies, so the
// checks then run without any lock. Implementations may throw; the checks turn a failure
// into a refusal (or the reduced approval).
class EntryMarket {
 public:
  virtual ~EntryMarket() = default;

  // The token record, its completed one-minute bars at `now_ms` and its accepted price points
  // (oldest first), copied together under one hold of the market lock.
  struct Copies {
    TokenRecord token;  // an empty record when the mint is not registered
    std::vector<Candle> completed_bars;
    std::vector<PricePoint> points;
  };

  // The completed one-minute bars of `mint` at `now_ms` (the candle series, timeframe "1m").
  virtual std::vector<Candle> completed_minute_bars(const std::string& mint, int64_t now_ms) = 0;
  virtual Copies entry_copies(const std::string& mint, int64_t now_ms) = 0;
};

inline constexpr int64_t APPROVAL_MAX_AGE_MS = 10000;

inline constexpr std::string_view ENTRY_GATE_PASSED = "Entry gate passed";
inline constexpr std::string_view ENTRY_GATE_PREFIX = "Entry gate: ";
inline constexpr std::string_view ENTRY_GATE_PASS_REASON =
    "bullish current signal, fresh accepted quote and no immediate reversal";

// The entry approval: {`mint`, `strategy` (absent when the decision rests on no setup),
// `entry_zone` (the setup's `readings`), `approved_at` (ms), `completed_bar` (start of the
// latest completed one-minute bar, absent when none), `signal_bar` (the setup's signal bar,
// else `completed_bar`, else absent)}. Carried with the review and as the decision's
// `entry_approval`. `decision`'s `features` extra may hold `entry_brain`, the strategy setup
// the decision rests on. Any failure yields the reduced approval {`mint`, `approved_at`}.
// Never raises.
Json capture_approval(EntryMarket& market, const std::string& mint, const TradeDecision& decision, int64_t now_ms);

// Result of the final gate. `message` is "Entry gate passed" or "Entry gate: " + reason;
// `evidence` is stored as `entry_gate` in the entry's features (and so in the journal); its
// `quote_price` is the price a paper fill uses.
struct EntryGateResult {
  bool passed = false;
  std::string message;
  Json evidence = Json::object();
};

// The final read-only veto before an automatic buy: a fresh approval (at most 10 s old), a
// validated quote, a green completed one-minute bar that ended under a minute ago and is
// still the signal bar, the smart-entry check and the approved entry zone. Steps run in that
// order and the first refusal wins. Never raises.
EntryGateResult validate_entry(EntryMarket& market, const std::string& mint, const Json& approval, int64_t now_ms);

// The smart-entry price-behaviour check on a copy of the token and its price points. The
// reason always begins "Smart Entry: ". With `confirmed_strategy` (a strategy signal already
// confirmed on completed candles) the quote may be 15 s old and the continuity check of the
// quote validation replaces the plain 10-second anchor test.
QuoteCheck smart_entry_check(const TokenRecord& token, std::span<const PricePoint> history, int64_t now_ms,
                             bool confirmed_strategy = false);

// Result of the momentum veto; `evidence` holds the fields as far as the check got:
// `checked_at`, `quote_at`, `price`, `observation_count`, `quotes`, `last_observation_at`,
// `price_changes`, `confirmed_strategy`, `buys`, `sells`, `flow_window`.
struct MomentumEntryResult {
  bool passed = false;
  std::string reason;
  Json evidence = Json::object();
};

// The last-moment momentum veto on accepted quotes and measured buy flow: a validated quote
// (5 s, or 15 s with `confirmed_strategy`), three distinct recent observations spanning at
// least 2 s, rising levels (or the continuity check when confirmed) and a buy share of at
// least 0.52. Never raises.
MomentumEntryResult check_momentum_entry(std::span<const PricePoint> history, const TokenRecord& token,
                                         int64_t now_ms, bool confirmed_strategy = false);

}  // namespace tavrin
