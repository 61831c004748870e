// Ordering helpers of the scan: they decide which token is looked at first, never whether a
// signal qualifies or an order is admitted. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "market_data/market_interfaces.h"
#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

// Booleans give 0; otherwise the value as a finite, non-negative number (numbers or numeric
// text), else 0.
double ranking_number(const Json& value) noexcept;

// The change of the positive prices at most 180 s old (last / first - 1), or nothing with
// fewer than two such prices.
std::optional<double> recent_momentum(const PriceHistory& history, int64_t now_ms);

// Three-minute change plus the token's one-minute trade flow and volume, for ordering only.
double momentum_score(const PriceHistory& history, const TokenRecord& token, int64_t now_ms);

}  // namespace tavrin
