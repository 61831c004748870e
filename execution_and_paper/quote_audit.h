// Bounded quote diagnostics: the quote budget that spaces the background swap-quote
// consumers, the route summary kept from a Jupiter order reply, and the three audit records
// that set an estimate beside what was filled (paper round trip, paper exit, live exit),
// plus the rows of "quote_audit_live.json".
//
// Nothing here holds keys, builds transactions, submits orders or retries anything.
//
// Thread-safety: `QuoteBudget` guards its two time stamps with its own leaf lock, never held
// across a network call; callers on any thread may use it. The audit functions are pure and
// keep no state; `record_live_exit_audit` takes the storage lock.
#pragma once

#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/json.h"

namespace tavrin {

class Storage;

// The one spacing rule for background quotes. The assembly builds one and hands it to every
// quote consumer (the paper fill model's worker, the executor's sell-quote worker and its
// foreground quotes), so background quotes of all users together are at least
// `SPACING_SECONDS` apart and at least that long after the latest foreground quote, while a
// foreground quote is never delayed.
class QuoteBudget {
 public:
  static constexpr double SPACING_SECONDS = 2.1;

  explicit QuoteBudget(const Clock& clock) : clock_(clock) {}
  QuoteBudget(const QuoteBudget&) = delete;
  QuoteBudget& operator=(const QuoteBudget&) = delete;

  // True (and the grant recorded) when a background quote may be sent now.
  bool reserve_background_quote();
  // Records that a foreground quote is being sent now; never refuses.
  void note_foreground_quote();

 private:
  const Clock& clock_;
  std::mutex mutex_;
  // Guarded by mutex_; monotonic seconds, minus infinity until the first quote.
  double last_background_ = -std::numeric_limits<double>::infinity();
  double last_foreground_ = -std::numeric_limits<double>::infinity();
};

// A finite number from a JSON number or a numeric text; absent for anything else
// (booleans, non-finite values, unreadable texts included).
std::optional<double> quote_number(const Json& value);
// `quote_number` as JSON: the number, or null.
Json numeric_json(const Json& value);

// {router, venues, price_impact_pct, route_fee_bps, route_fee_mint} of a Jupiter order reply.
Json route_summary(const Json& reply);

// The pricing reference of a paper fill: those of the 18 reference keys the fill has, in
// order; null when the fill is not a mapping.
Json pricing_reference(const Json& fill);

// The round-trip audit of a paper buy of `amount` USD and the sell of its tokens. Raises
// ValueError when a fill lacks a numeric `output` or `fee_usd`.
Json round_trip(const Json& buy, const Json& sell, double amount);

// The paper exit audit of `fill` selling `quantity` tokens whose cost share is `cost`;
// `previous` is the position's last paper exit estimate or null. `recorded_at` is wall-clock
// seconds. Raises ValueError when the fill lacks a numeric `output` or `fee_usd`.
Json paper_exit_audit(const Json& previous, const Json& fill, double quantity, double cost, double recorded_at);

// The live exit audit of a confirmed sell: `reference` is the sell's submission record
// (`quote`, `execution_route`) or null, `details` the confirmed transaction details.
Json live_exit_audit(const Json& reference, const Json& details, double recorded_at);

inline constexpr const char* QUOTE_AUDIT_LIVE_FILE = "quote_audit_live.json";
inline constexpr std::size_t MAX_LIVE_AUDIT_ROWS = 200;

// The rows of "quote_audit_live.json" after recording `audit` for `signature`: a list of
// {signature, ...audit fields}, newest last, one per signature (a newer row replaces the
// older one), at most MAX_LIVE_AUDIT_ROWS. A non-list `rows` counts as empty.
Json live_audit_rows_with(const Json& rows, const std::string& signature, const Json& audit);

// Loads the file, adds the row and saves it, under the storage lock. Raises the save's
// failure.
void record_live_exit_audit(Storage& storage, const std::string& signature, const Json& audit);

}  // namespace tavrin
