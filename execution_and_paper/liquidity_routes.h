// Read-only price evidence for the live account, before anything is bought.
//
// `legacy_entry_evidence` is what the engine hands the entry team's liquidity check just
// before a live buy: the token record's quote as read, the order's USD size and the fee
// budget of the two transactions a round trip costs. It makes no network call; the executor
// still validates the real route when it submits.
//
// `RoundTripReader` prices a fixed SOL size as a buy followed by selling exactly what that buy
// would return, with two quote-only swap-service orders (no taker, so no transaction comes
// back and nothing can be signed). Only the live preview uses it; its answers are cached for
// 3 s so that repeated previews of one size do not spend two quotes each.
//
// Neither signs, sends or approves anything. Refusals are ValueError texts "Liquidity: ...".
//
// Thread-safety: `legacy_entry_evidence` is a pure function. `RoundTripReader` is
// thread-safe: `cache_lock_` (a leaf, see platform/lock_order.h) guards the cache only for
// its reads and writes, never across the quotes, so two callers of one key may both fetch.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "platform/json.h"

namespace tavrin {

class Clock;
class PumpPortalExecutor;
struct TokenRecord;

// Base signature fee of one transaction, SOL.
inline constexpr double BASE_SIGNATURE_FEE_SOL = 0.000005;

// The live entry evidence of a buy of `amount_sol` at `sol_usd`, built from the token record
// as read (`settings` is the review's copy). Raises ValueError "Liquidity: ...".
Json legacy_entry_evidence(const PumpPortalExecutor& executor, const std::string& mint, double amount_sol,
                           double sol_usd, const Json& settings, const TokenRecord& token, const Clock& clock);

class RoundTripReader {
 public:
  explicit RoundTripReader(const Clock& clock) : clock_(clock) {}
  RoundTripReader(const RoundTripReader&) = delete;
  RoundTripReader& operator=(const RoundTripReader&) = delete;

  // The live round-trip evidence of `amount_sol` at `sol_usd`. Raises ValueError
  // "Liquidity: ..."; a failed swap-service call passes its own failure through (the
  // executor's ExecutionError for an HTTP error status).
  Json read_round_trip(PumpPortalExecutor& executor, const std::string& mint, double amount_sol, double sol_usd,
            const Json& settings);

  std::size_t cached_entries() const;

 private:
  // (executor identity, public key, mint, raw lamports, slippage percent, priority fee, rate).
  using Key = std::tuple<const void*, std::string, std::string, long long, double, double, double>;

  const Clock& clock_;
  mutable std::recursive_mutex cache_lock_;
  std::map<Key, Json> cache_;  // guarded by cache_lock_
};

}  // namespace tavrin
