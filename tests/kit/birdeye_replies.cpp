/*
 * Turns a list of candles into one OHLCV reply body, keeping the caller's order and stamping the
 * same address, type and currency on every row.
 */
#include "kit/birdeye_replies.h"

namespace tavrin::kit {

Json birdeye_ohlcv_reply(const std::vector<BirdeyeCandle>& candles, const std::string& address, const std::string& type,
                         const std::string& currency) {
  // Starting from an explicit array makes an empty candle list give "items": [] rather than null.
  Json items = Json::array();
  for (const auto& c : candles) {
    items.push_back(Json{{"o", c.open},
                         {"h", c.high},
                         {"l", c.low},
                         {"c", c.close},
                         {"v", c.volume},
                         {"unix_time", c.unix_time},
                         {"address", address},
                         {"type", type},
                         {"currency", currency}});
  }
  return Json{{"success", true}, {"data", {{"items", items}, {"is_scaled_ui_token", false}}}};
}

}  // namespace tavrin::kit
