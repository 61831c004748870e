// Which USD price observation of a token may become its current price, and the read-only
// quote checks that entries and paper fills apply at the last moment.
//
// Every quote the market service records, whatever its feed, passes `QuoteValidator::review`
// first. A quote is accepted, held back as pending until another feed or a stable repeat
// confirms it, or refused. Feeds are grouped into families: the three stream estimates form
// the family "pumpportal", every other source is a family of its own. All windows are
// measured on quote times, never on the clock.
//
// The checks never fetch, never write and never authorise anything: they pass or refuse
// with a reason sentence. Reason texts are matched by other components: keep them stable.
//
// Thread-safety: `QuoteValidator` has no lock; it is used only under the market service's
// lock (readers of its quotes hold that lock too). The free functions are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

inline constexpr std::string_view SOURCE_DEXSCREENER = "dexscreener_priceUsd";
inline constexpr std::string_view SOURCE_PUMPPORTAL_TRADE = "pumpportal_trade_usd_estimate";
inline constexpr std::string_view SOURCE_PUMP_BONDING_CURVE = "pump_bonding_curve_usd_estimate";
inline constexpr std::string_view SOURCE_HELIUS_TRADE = "helius_trade_usd_estimate";
inline constexpr std::string_view SOURCE_OBSERVED = "observed";
inline constexpr std::string_view FAMILY_PUMPPORTAL = "pumpportal";

inline constexpr std::string_view REASON_VALIDATED_QUOTE = "validated quote";
inline constexpr std::string_view REASON_INVALID_QUOTE = "invalid quote";
inline constexpr std::string_view REASON_OUT_OF_ORDER_QUOTE = "out-of-order quote";
inline constexpr std::string_view REASON_INCONSISTENT_QUOTE =
    "price data inconsistent: source/pool transition or large unconfirmed move";

// The family a source belongs to: "pumpportal" for the stream estimates, else the source.
std::string_view source_family(std::string_view source);

// A quote as the validator holds it.
struct AcceptedQuote {
  double price = 0.0;      // USD, > 0
  double timestamp = 0.0;  // ms since the epoch, > 0
  std::string source;      // "observed" when none was given
  std::string pool;        // empty when unknown
  std::string currency = "USD";

  bool operator==(const AcceptedQuote&) const = default;
};

// The accepted quote read in place: its texts point into the validator's own state and stay
// valid only until the validator next changes (read them under the lock that guards it).
struct AcceptedQuoteView {
  double price = 0.0;
  double timestamp = 0.0;
  std::string_view source;
  std::string_view pool;
};

// Where a reader found one mint's entry in the validator's table, kept by the reader between
// reads of the same mint (start with a default place). The entry is looked up again only when
// the table may have moved it: an entry was removed since, or, for a mint that had none, one
// was added.
struct QuotePlace {
  const void* entry = nullptr;  // the mint's entry; null: it had none
  uint64_t added = 0;           // the table's epochs when it was found
  uint64_t removed = 0;
};

// Verdict of `review`; `reason` points at one of the REASON_ constants.
struct QuoteReview {
  bool accepted = false;
  std::string_view reason;
};

class QuoteValidator {
 public:
  QuoteValidator();
  ~QuoteValidator();
  QuoteValidator(const QuoteValidator&) = delete;
  QuoteValidator& operator=(const QuoteValidator&) = delete;
  QuoteValidator(QuoteValidator&&) noexcept;
  QuoteValidator& operator=(QuoteValidator&&) noexcept;

  // Reviews one USD quote of `mint` at time `stamp` (ms). Non-finite numbers read as 0. An
  // empty source reads as "observed". Never throws except for memory exhaustion; allocates
  // only the first time a mint, a pool longer than an address or a new source is seen.
  QuoteReview review(std::string_view mint, double price, double stamp, std::string_view source,
                     std::string_view pool = {});

  // Whether the mint's accepted quote is contradicted at `now_ms`: a pending quote remains, or
  // a family's latest quote of the last 15 s differs from it by more than 10 %. Drops a pending
  // quote more than 15 s older than `now_ms`.
  bool conflict(std::string_view mint, double now_ms);

  // Seeds the accepted quote of a mint that has none (restart continuity from the price
  // store). Returns false and changes nothing when one exists or the quote is not valid.
  bool seed_accepted(std::string_view mint, double price, double timestamp, std::string_view source,
                     std::string_view pool = {});

  // Read access for the market service's readers (under its lock).
  std::optional<AcceptedQuote> accepted(std::string_view mint) const;
  // The same without copying its texts, for readers that walk every mint often.
  std::optional<AcceptedQuoteView> accepted_view(std::string_view mint) const;
  // The same for a reader that walks the same mints over and over: `place` is where `mint`
  // was found last time (found again when the table changed) and must have been used for
  // `mint` only.
  std::optional<AcceptedQuoteView> accepted_view(std::string_view mint, QuotePlace& place) const;
  // Names the mint's accepted quote as it stands, through `place` as above: it changes with
  // every quote accepted or seeded (also when a forgotten mint comes back) and is larger than
  // any revision drawn before, in any validator; 0 while the mint has no accepted quote. A
  // reader that kept it knows the accepted quote is the same while it is.
  uint64_t accepted_revision(std::string_view mint, QuotePlace& place) const;
  // The same read through `place` alone, for a walk that would otherwise touch every mint's
  // text only to find it again; absent when the table may have moved the entry since `place`
  // was taken (then `accepted_revision` looks the mint up).
  std::optional<uint64_t> known_accepted_revision(const QuotePlace& place) const;
  std::optional<AcceptedQuote> pending(std::string_view mint) const;
  // Family name -> the family's latest quote that passed the ordering tests.
  std::vector<std::pair<std::string, AcceptedQuote>> latest(std::string_view mint) const;

  // Releases the state of a mint the registry no longer holds. Ordering and jump rules for
  // that mint restart from its next quote (or from a seed).
  void forget(std::string_view mint);
  // Keeps only the mints for which `keep` is true.
  void retain(const std::function<bool(std::string_view mint)>& keep);
  // Number of mints with state.
  std::size_t size() const;
  // Reserves room for this many mints, so the map never rehashes below it.
  void reserve(std::size_t mints);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- read-only checks on token records ----

struct QuoteCheck {
  bool passed = false;
  std::string reason;

  bool operator==(const QuoteCheck&) const = default;
};

inline constexpr int64_t PAPER_QUOTE_MAX_AGE_MS = 15000;

// Why the token's quote may not price a paper fill or exit decision, or nothing when it may.
std::optional<std::string> paper_quote_problem(const TokenRecord& token, int64_t now_ms,
                                               int64_t max_age_ms = PAPER_QUOTE_MAX_AGE_MS);

// The fill's quote evidence: the 23 evidence fields, in order, when `price_evidence` belongs
// to the token's current price (same source, time, price, mint and pool); else nothing.
std::optional<Json> matching_quote_evidence(const TokenRecord& token);

// Continuity of a strategy signal already confirmed on completed candles: flat quotes keep
// it, a new falling leg does not. `history` is the token's price points, oldest first.
QuoteCheck confirmed_entry_check(std::span<const PricePoint> history, const TokenRecord& token, int64_t now_ms,
                                 int64_t max_age_ms = 15000, int64_t recent_window_ms = 10000);

// Short-term price direction before an entry; with `confirmed_strategy` the continuity check.
QuoteCheck fresh_entry_check(std::span<const PricePoint> history, const TokenRecord& token, int64_t now_ms,
                             int64_t max_age_ms = 5000, int64_t recent_window_ms = 5000,
                             bool confirmed_strategy = false);

}  // namespace tavrin
