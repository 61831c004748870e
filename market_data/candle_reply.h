// The candle providers' replies as values: GeckoTerminal's pool list and minute candles, and
// Birdeye's OHLCV V3 items, decoded where they arrive so the candle history reads numbers and
// texts. Candle values must be real JSON numbers and finite (a text price is no price); the
// row check that follows (`OHLCVHistory::validate`) judges what they say.
// Thread-safe: pure functions; the records are plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "trading_core/shared_text.h"

namespace tavrin {

// One provider candle row: [start s, open, high, low, close, volume], all finite.
struct CandleRow {
  double start_seconds = 0.0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
};

// The rows of a list of [start s, o, h, l, c, v] lists; a row that is not a list of at least
// six finite JSON numbers is left out, the others keep their order. None unless `rows` is a
// list.
std::vector<CandleRow> decode_candle_rows(const Json& rows);

// ---- GeckoTerminal ----------------------------------------------------------------------------

// One pool of "/api/v2/networks/solana/tokens/<mint>/pools".
struct GeckoPool {
  OptText base_token_id;   // relationships.base_token.data.id ("solana_<mint>")
  OptText quote_token_id;  // relationships.quote_token.data.id
  OptText address;         // attributes.address
  std::optional<double> reserve_usd;  // attributes.reserve_in_usd (lenient number rules)
};

// The pools of the reply's `data` list; none when that is not a list.
std::vector<GeckoPool> decode_gecko_pools(const Json& reply);

// The candle rows of a pool's "ohlcv/minute" reply (`data.attributes.ohlcv_list`).
std::vector<CandleRow> decode_gecko_candles(const Json& reply);

// ---- Birdeye ----------------------------------------------------------------------------------

// One item of an OHLCV V3 reply. A text member is kept when it is a JSON text, even empty.
struct BirdeyeItem {
  std::optional<std::string> currency;
  std::optional<std::string> address;
  std::optional<std::string> type;
  std::optional<CandleRow> row;  // unix_time, o, h, l, c, v; absent unless all six are finite numbers
};

// What an OHLCV V3 body holds.
struct BirdeyeCandles {
  enum class Shape {
    Items,         // `success` true and `data.items` a list
    Unsuccessful,  // not a mapping, or `success` not exactly true
    Unexpected,    // successful, but `data.items` is not a list
  };
  Shape shape = Shape::Unsuccessful;
  std::vector<BirdeyeItem> items;  // the items that are mappings, in order
};

BirdeyeCandles decode_birdeye_candles(const Json& body);

}  // namespace tavrin
