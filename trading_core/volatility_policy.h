// The volatility policy of the volatility mode: whether a token qualifies for a volatility
// entry. A token qualifies when the strategy catalog's Volatility Momentum Chase setup
// triggers on its completed one-minute candles, whatever strategy the settings select; the
// setup's readings are the details.
//
// Thread-safety: pure.
#pragma once

#include <cstdint>
#include <span>

#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/token_record.h"

namespace tavrin::volatility_policy {

struct Verdict {
  bool qualified = false;
  Json details = Json::object();  // the chase setup's readings, its reason and its blockers
};

// `candles` are the token's completed one-minute candles (any order); `now_ms` the time of
// the evaluation. Never raises: an evaluation failure does not qualify.
Verdict evaluate(const TokenRecord& token, std::span<const Candle> candles, const Json& settings, int64_t now_ms);

}  // namespace tavrin::volatility_policy
