// Loopback stand-ins for what the paper fill model asks: the Jupiter order endpoint
// ("/swap/v2/order", quote without a taker) and the RPC method `getTokenSupply`, both in
// their real reply formats.
// Thread-safety: the handlers run on the fake's worker threads; the state they share with a
// test is guarded inside.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/canned_replies.h"
#include "kit/fake_service.h"

namespace tavrin::kit {

// An order endpoint that quotes what it is asked: it echoes `inputMint`, `outputMint` and
// `amount` (as `inAmount`) and answers `outAmount` = out(request). Replies carry no
// transaction (no taker was given).
FakeHandler jupiter_order_echo(std::function<std::string(const RecordedRequest&)> out_amount);

// The `getTokenSupply` method for rpc_handler: {"context", "value": {"amount", "decimals",
// "uiAmount", "uiAmountString"}} for a mint in `decimals`, else the RPC's "could not find
// mint" error (-32602).
RpcMethod token_supply_method(std::map<std::string, int> decimals);

}  // namespace tavrin::kit
