#include "market_data/coingecko_reply.h"

#include <cmath>

#include "market_data/provider_json.h"
#include "platform/errors.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

// A value kept as sent, except that a number that is not finite is refused and reads as null
// (the JSON parser refuses overflowing literals; a reply built in code can still hold one).
Json as_sent(const Json& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) {
    return nullptr;
  }
  return value;
}

}  // namespace

CoinGeckoMarket decode_coingecko_market(const Json& row) {
  using provider_json::member;
  if (!row.is_object()) {
    throw TavrinError(ErrorKind::Type, "market row is not a mapping");
  }
  CoinGeckoMarket out;
  out.id = provider_json::text_at(row, "id");
  out.symbol = provider_json::text_at(row, "symbol");
  out.name = provider_json::text_at(row, "name");
  out.rank = as_sent(member(row, "market_cap_rank"));
  out.price = as_sent(member(row, "current_price"));
  out.change_1h_pct = number(member(row, "price_change_percentage_1h_in_currency"));
  out.change_24h_pct = number(member(row, "price_change_percentage_24h"));
  out.volume_24h = number(member(row, "total_volume"));
  out.market_cap = number(member(row, "market_cap"));
  return out;
}

}  // namespace tavrin
