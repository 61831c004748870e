// The token record the benches' markets list: a scoped, validated token priced at
// `price_updated_at`. Each bench adds the fields its own path reads.
#pragma once

#include <cstdint>
#include <string>

#include "trading_core/token_record.h"

namespace tavrin::bench {

inline TokenRecord listed_record(const std::string& mint, int64_t price_updated_at) {
  TokenRecord r;
  r.mint = mint;
  r.symbol = "BENCH";
  r.name = "Benchmark Token";
  r.dex = "pumpswap";
  r.price = 0.00123;
  r.price_source = "dexscreener_priceUsd";
  r.price_updated_at = price_updated_at;
  r.market_cap = 120000;
  r.liquidity = 30000;
  r.quote_validation_status = "validated";
  return r;
}

}  // namespace tavrin::bench
