// The balances loop's live entry-fill check: a live position booked before its transaction's
// accounting could be read (a manual buy whose metadata was not there yet, a version-1 row)
// gets its fill fields from the confirmed transaction later, two positions per turn, each at
// most every 10 s. Its stop and target follow the fill price unless the user set them.
//
// Thread-safety: called from the balances loop; it takes the engine's entry lock only to pick
// and mark rows and to merge the fields, and reads the transaction and writes the journal with
// no lock of ours held.
#pragma once

#include "platform/json.h"

namespace tavrin {

class EntryBook;
class LiveExecutor;
class Storage;

struct LiveFillCheck {
  EntryBook& entries;
  LiveExecutor& executor;
  Storage& storage;
};

// One check. `settings` is a copy of the settings, `sol_usd` the cached SOL/USD price (used
// when a row has no `entry_sol_usd`), `monotonic_now` seconds of the monotonic clock. Failures
// of one position skip to the next; nothing raises.
void check_live_entry_fills(const LiveFillCheck& check, const Json& settings, double sol_usd, double monotonic_now);

}  // namespace tavrin
