// CoinGecko's markets list as values: one row per coin, decoded where the reply arrives.
// Numbers follow the lenient rules of trading_core/number.h with absent, null and unreadable
// values (NaN and infinities included) read as 0; rank and price are kept as sent, since they
// are only shown, except that a non-finite number there reads as null.
// Thread-safe: pure functions; the record is a plain value.
#pragma once

#include "platform/json.h"
#include "trading_core/shared_text.h"

namespace tavrin {

// One row of "/api/v3/coins/markets".
struct CoinGeckoMarket {
  OptText id;
  OptText symbol;
  OptText name;
  Json rank;   // `market_cap_rank` as sent; null when absent or not finite
  Json price;  // `current_price` as sent; null when absent or not finite
  double change_1h_pct = 0.0;   // `price_change_percentage_1h_in_currency`
  double change_24h_pct = 0.0;  // `price_change_percentage_24h`
  double volume_24h = 0.0;      // `total_volume`
  double market_cap = 0.0;      // `market_cap`
};

// The coin a markets row describes. Raises a TypeError-kind error when the row is not a mapping
// (the whole reply is then refused).
CoinGeckoMarket decode_coingecko_market(const Json& row);

}  // namespace tavrin
