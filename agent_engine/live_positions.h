// The engine's live positions as the live journal and the chain make them: the replay of the
// journal into positions at start, the booking of a buy confirmed on-chain, and the polling
// of the pending live buy (a submitted buy whose confirmation did not come in time).
//
// A submitted buy is never a fill and never forgotten: it stays the pending live buy (in
// memory and in "live_pending_buy.json", read again at start) until its signature is
// confirmed and booked, or settled as failed: on-chain failure, or, once the transaction can
// no longer land (`PENDING_BUY_SETTLE_SECONDS` after its submission), an RPC that answers and
// still knows nothing of it. RPC trouble never settles it.
//
// A confirmed buy of a mint that is already held (bought by hand meanwhile, or a buy
// recorded twice by two paths) writes its OPEN row with `merged_into` naming the held
// position's signature and is merged into the held position (`merge_add_on_buy`), so a real
// fill and its cost are never dropped; the replay merges such a row the same way. The journal
// row is always written before memory changes.
//
// Thread-safety: thread-safe. Positions and the pending live buy are read and changed under
// the engine's entry lock only; confirmation, transaction details, SOL price and journal
// writes run without it. `record_confirmed_buy` runs on review threads, the exit-monitor
// thread and request threads; `check_pending_buy` on the exit-monitor thread.
#pragma once

#include <optional>
#include <string>

#include "agent_engine/entry_services.h"
#include "agent_engine/live_buy.h"
#include "platform/json.h"

namespace tavrin {

class LiveAgentEngine;
class LivePositionServices;
class Storage;

// After this long a submitted buy's blockhash has expired: a signature the RPC still does not
// know can no longer land.
inline constexpr double PENDING_BUY_SETTLE_SECONDS = 120.0;
inline constexpr const char* LIVE_AI_EXIT_POLICY = "TP/SL plus enabled EMA 9/21 bearish cross and TheStrat bearish combo";
inline constexpr const char* LIVE_ENTRY_CONFIRMATION = "uptrend + heavy buy pressure/momentum or enabled bullish strategy";

// mint -> position row from the live journal's rows (oldest first by `timestamp` text, equal
// texts in file order): OPEN creates or replaces (an OPEN whose `merged_into` names the held
// position merges into it), partial-sell rows and stop/limit edits of the same entry change
// it, CLOSE drops it.
Json replay_live_positions(const Json& live_journal);

// The held position after an add-on buy `add_on` (its own OPEN row with fill fields): amounts
// summed, and when both carry verified version-2 fill accounting the fill quantities, deltas
// and fees summed with the swap price weighted by quantity; the add-on is listed in
// `add_on_buys`.
Json merge_add_on_buy(const Json& held, const Json& add_on);

class LiveBuyBook {
 public:
  // Reads the pending-buy file: a buy pending at the last stop is pending again.
  LiveBuyBook(LiveAgentEngine& engine, LivePositionServices& services, Storage& storage);
  LiveBuyBook(const LiveBuyBook&) = delete;
  LiveBuyBook& operator=(const LiveBuyBook&) = delete;

  // Books a buy confirmed on-chain: journal row, fill accounting, position, pending buy
  // cleared. Raises when the journal row cannot be written (nothing changes in memory then).
  void record_confirmed_buy(const ConfirmedBuy& buy);
  // One poll of the pending live buy (the start of every exit-monitor pass).
  void check_pending_buy();

  // A manual live buy, from just before its submission until its booking: the pending live
  // buy (without signature yet) keeps every other live buy out. False, and nothing changes,
  // when a live buy is pending or being submitted already.
  bool reserve_manual_buy(const Json& pending);
  // The reserved manual buy got its signature: kept in memory and in the pending-buy file
  // (a failure to write it raises; the record in memory stands).
  void hold_manual_pending(const std::string& signature);
  // The reserved manual buy was not submitted: the reservation is dropped.
  void cancel_manual_reservation();
  // The manual booking of `signature` ended: booked clears the pending buy; otherwise the
  // exit monitor takes it over (confirms and books it, never submits it again).
  void end_manual_booking(const std::string& signature, bool booked);

 private:
  void clear_pending(const std::string& signature);

  LiveAgentEngine& engine_;
  LivePositionServices& services_;
  Storage& storage_;
  PendingBuyFile file_;
};

}  // namespace tavrin
