// Manual partial sells of a live position: reserving the submitted sell on the position row
// (and in the journal, so a restart finds it again), settling it once its transaction is
// confirmed, and the allocation of the sold share's cost and proceeds.
//
// A submitted sell is never a fill: only a confirmed transaction read back from the chain
// moves quantities, costs and profit. `reserve` runs as soon as the executor returned a
// signature, before any confirmation request.
//
// Thread-safety: the position rows live in the engine's `EntryBook` and are read and changed
// under its entry lock only; confirmation, transaction details and journal writes run with
// no lock of ours held. Callers hold the mint's claim in `pending_exits` (the manual sell
// reservation or the exit monitor's claim), so two settlements of one sell never overlap.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace tavrin {

class Clock;
class EntryBook;
class LiveExecutor;
class Storage;

inline constexpr std::array<const char*, 3> PENDING_FIELDS = {"partial_exit_signature", "partial_exit_reason",
                                                               "partial_exit_requested_at"};
inline constexpr const char* PARTIAL_SELL_REASON = "MANUAL PARTIAL SELL";
inline constexpr const char* PARTIAL_SELL_FAILED_TEXT = "Partial sell failed on-chain; holding remains open";
inline constexpr const char* ONCHAIN_FAILURE_PREFIX = "Solana transaction failed on-chain:";

// The value as a finite number; ValueError "Finite fill metadata required" otherwise (also
// for a missing value).
double finite(const Json* value);

// The accounting of a confirmed sale from a position row.
struct Allocation {
  double remaining = 0.0;     // tokens left
  double cost_usd = 0.0;      // cost of the sold share
  double proceeds_usd = 0.0;
  double pnl_usd = 0.0;       // proceeds - cost
  double pnl_pct = 0.0;       // profit / cost
  double sold = 0.0;          // tokens sold
  Json fields = Json::object();  // the position fields after the sale
  bool full = false;          // at least 0.999999999 of the holding was sold
};

// `details` is the sale's transaction details as JSON (TransactionDetails::to_json), `rate`
// the SOL price in USD. ValueError "Confirmed sell cash metadata pending", "Confirmed entry
// cost metadata pending" or "Sell quantity / cost cannot be reconciled".
Allocation allocation(const Json& row, const Json& details, std::string_view mint, double rate);

struct PartialFillServices {
  EntryBook& entries;
  LiveExecutor& executor;
  Storage& storage;
  const Clock& clock;
  // The market service's cached SOL/USD price (0 when none); never fetches.
  std::function<double()> cached_sol_price;
};

// Marks the tracked position of `mint` with the submitted partial sell `signature` and
// journals PARTIAL_SELL_SUBMITTED. Does nothing when the mint is no longer tracked; raises
// what the journal write raises.
void reserve(PartialFillServices& services, const std::string& mint, const std::string& signature);

// One settlement attempt of the partial sell pending on the tracked position of `mint`: true
// when it is settled (journaled now or before), false when there is none, it is not
// confirmed yet or it failed on-chain (the row then carries `_partial_exit_failure`). Other
// failures (RPC trouble, details pending, a sale that cannot be reconciled) reach the caller
// with the pending sell left in place.
bool settle(PartialFillServices& services, const std::string& mint);

}  // namespace tavrin
