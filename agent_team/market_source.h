// What the agent team reads from the market service: a copy of one token record, the candle
// bars of one token and (for the exit brain's flow evidence) its recent observed trades. The market service implements this (through a small adapter
// that the later subsystems build); tests and benchmarks use in-memory fakes.
//
// Thread-safety: implementations must be safe to call from several review threads at once.
// `token_copy` takes the market's lock only for the copy and never keeps it; `candle_bars`
// reads through the market's own locking. Callers never hold a reference into the registry.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/token_record.h"

namespace tavrin {

// Bars shared without copying; never null when returned by a source.
using CandleBars = std::shared_ptr<const std::vector<Candle>>;

enum class TradeSide { Buy, Sell, Other };

// One observed trade of a token's trade stream.
struct RecentTrade {
  int64_t ts = 0;  // ms since the epoch
  TradeSide side = TradeSide::Other;
  double sol = 0.0;  // SOL amount as observed (may be negative in broken feeds)
};

class MarketSource {
 public:
  virtual ~MarketSource() = default;

  // A copy of the mint's token record taken under the market's lock, or nothing when the
  // market does not know the mint.
  virtual std::optional<TokenRecord> token_copy(std::string_view mint) const = 0;

  // The mint's candle series for a timeframe label ("1m", ...), oldest first; with
  // `completed` only the bars that have ended at `now_ms` (the market's clock when absent).
  virtual CandleBars candle_bars(const std::string& mint, std::string_view label, bool completed,
                                 std::optional<int64_t> now_ms) const = 0;

  // A copy of the mint's recent observed trades (the trade stream's last 300 s, oldest first),
  // taken under the market's lock. A market without a trade stream has none, and the exit
  // brain then reads its flow evidence as unavailable.
  virtual std::vector<RecentTrade> recent_trades(std::string_view mint) const {
    (void)mint;
    return {};
  }
};

// The token record of `mint` as a JSON mapping with `mint` set, taken from a fresh copy: an
// unknown mint gives {"mint": mint}.
inline Json token_mapping(const MarketSource& market, const std::string& mint) {
  std::optional<TokenRecord> record = market.token_copy(mint);
  Json token = record ? to_json(*record) : Json::object();
  token["mint"] = mint;
  return token;
}

}  // namespace tavrin
