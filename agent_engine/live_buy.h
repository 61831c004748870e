// The automatic live buy of a fixed USD amount: the rule, flow and liquidity rooms, then under
// the engine's entry lock the last capacity checks, the submission veto, the entry team's
// unanimous check and the executor's trade call; after it the 1 s confirmation wait, the
// pending live buy or the recording of the confirmed buy.
//
// A submitted buy is never forgotten: once a signature exists the buy is written to the
// pending-buy state file before the confirmation wait, and only a definite on-chain failure
// fails it. Any other outcome of the wait (not confirmed yet, an RPC error) leaves it as the
// pending live buy, which blocks every further automatic live buy until it is settled. A buy
// confirmed on-chain whose recording fails is reported as executed and kept pending, never as
// not executed.
//
// Thread-safety: `run` is called from many review threads; the entry lock is held from the last
// capacity check through the executor's trade call (network included), so automatic live buys
// never overlap (platform/lock_order.h); the services' calls under it take only their own
// locks. The confirmation wait runs outside the lock.
#pragma once

#include <string>

#include "agent_engine/entry_checks.h"
#include "agent_engine/entry_handoff.h"
#include "agent_engine/entry_services.h"
#include "platform/json.h"
#include "platform/json_text.h"

namespace tavrin {

class LiveAgentEngine;
class Storage;

inline constexpr const char* LIVE_PENDING_BUY_FILE = "live_pending_buy.json";
inline constexpr std::string_view LIVE_BUY_PENDING_BLOCK = "BUY blocked: another live buy is awaiting on-chain confirmation.";

// The pending-buy state file in the data folder: the pending live buy as the engine holds it
// ({mint, price, signature, amount_usd, amount_sol, settings, submitted_at (epoch s)}, a
// manual buy's with `manual`); null when no buy is pending. Read again at start.
// Thread-safety: as `Storage` (each call is one whole-file replace under the storage lock).
class PendingBuyFile {
 public:
  explicit PendingBuyFile(Storage& storage) : storage_(storage) {}
  void save(const Json& pending);
  void clear();
  // The pending buy, or null (also for an unreadable file).
  Json load() const;

 private:
  Storage& storage_;
};

class LiveBuy {
 public:
  LiveBuy(LiveAgentEngine& engine, EntryServices& services, EntryChecks& checks);

  // The live buy of one review after its gates passed. Never raises: every failure ends in the
  // outcome (and the events and route state that go with it).
  HandoffOutcome run(EntryReview& review);

 private:
  LiveAgentEngine& engine_;
  EntryServices& services_;
  EntryChecks& checks_;
};

}  // namespace tavrin
