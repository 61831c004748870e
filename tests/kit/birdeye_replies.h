// Canned replies of Birdeye's OHLCV V3 endpoint ("/defi/v3/ohlcv") in its wire format:
// {"success": true, "data": {"items": [{"o", "h", "l", "c", "v", "unix_time", "address",
// "type", "currency"}, ...]}}.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"

namespace tavrin::kit {

struct BirdeyeCandle {
  int64_t unix_time;  // start of the minute, seconds
  double open, high, low, close, volume;
};

Json birdeye_ohlcv_reply(const std::vector<BirdeyeCandle>& candles, const std::string& address,
                         const std::string& type = "1m", const std::string& currency = "usd");

}  // namespace tavrin::kit
