// The accounting of one confirmed transaction from the wallet's point of view, computed from
// the RPC's getTransaction reply (jsonParsed): the wallet's own lamport change, the fee it
// paid, the reserves its token accounts took or returned, the trade's cash and the token
// changes. Lamport amounts are summed as integers and every SOL figure is the nearest double
// of its exact value, so a figure the chain states to the lamport reads back to the last digit.
// Thread-safe: a pure function.
#pragma once

#include <optional>
#include <string>

#include "execution_and_paper/executor.h"
#include "platform/json.h"

namespace tavrin {

// Nothing when the reply is not a mapping, has no metadata, records a failed transaction, or
// does not list `wallet` inside both balance lists.
std::optional<TransactionDetails> account_transaction(const Json& reply, const std::string& wallet,
                                                      const std::string& signature);

}  // namespace tavrin
