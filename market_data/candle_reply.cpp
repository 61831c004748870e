/*
 * Turns provider replies, already parsed as JSON, into typed candle rows and pool descriptions.
 * Candles in array form and in object form both end in `row_of`, which accepts a row only when all
 * six numbers are present and finite. Malformed input shortens or empties the result instead of
 * being filled in with zeros, and only the Birdeye decoder also reports why it has no items.
 */
#include "market_data/candle_reply.h"

#include <cmath>

#include "market_data/provider_json.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

using provider_json::member;

// A finite JSON number (never a text, a flag or a mapping).
std::optional<double> finite_number(const Json& value) {
  if (!value.is_number()) {
    return std::nullopt;
  }
  const double out = value.get<double>();
  return std::isfinite(out) ? std::optional<double>(out) : std::nullopt;
}

// Keeps an absent or non-text field apart from an empty text, which a default of "" would blur.
std::optional<std::string> exact_text(const Json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// All or nothing: a single unusable field rejects the row, because a substituted 0 would read as a
// real price or volume.
std::optional<CandleRow> row_of(const Json& start, const Json& open, const Json& high, const Json& low,
                                const Json& close, const Json& volume) {
  const auto s = finite_number(start), o = finite_number(open), h = finite_number(high), l = finite_number(low),
             c = finite_number(close), v = finite_number(volume);
  if (!s || !o || !h || !l || !c || !v) {
    return std::nullopt;
  }
  return CandleRow{*s, *o, *h, *l, *c, *v};
}

}  // namespace

std::vector<CandleRow> decode_candle_rows(const Json& rows) {
  std::vector<CandleRow> out;
  if (!rows.is_array()) {
    return out;
  }
  out.reserve(rows.size());
  for (const Json& row : rows) {
    // Columns are read by position as start, open, high, low, close and volume; extra ones are
    // ignored. Three rows of which one has a text close yield two, so output positions need not
    // match input positions.
    if (!row.is_array() || row.size() < 6) {
      continue;
    }
    if (auto decoded = row_of(row[0], row[1], row[2], row[3], row[4], row[5])) {
      out.push_back(*decoded);
    }
  }
  return out;
}

std::vector<GeckoPool> decode_gecko_pools(const Json& reply) {
  std::vector<GeckoPool> out;
  const Json& data = member(reply, "data");
  if (!data.is_array()) {
    return out;
  }
  out.reserve(data.size());
  for (const Json& pool : data) {
    const Json& relationships = member(pool, "relationships");
    const Json& attributes = member(pool, "attributes");
    // Every pool is kept in reply order, even with fields missing, so callers have to check the
    // fields they use.
    GeckoPool decoded;
    decoded.base_token_id = provider_json::text_at(member(member(relationships, "base_token"), "data"), "id");
    decoded.quote_token_id = provider_json::text_at(member(member(relationships, "quote_token"), "data"), "id");
    decoded.address = provider_json::text_at(attributes, "address");
    decoded.reserve_usd = maybe_number(member(attributes, "reserve_in_usd"));
    out.push_back(std::move(decoded));
  }
  return out;
}

std::vector<CandleRow> decode_gecko_candles(const Json& reply) {
  return decode_candle_rows(member(member(member(reply, "data"), "attributes"), "ohlcv_list"));
}

BirdeyeCandles decode_birdeye_candles(const Json& body) {
  BirdeyeCandles out;
  // Only a JSON `true` counts as success; the text "true" does not.
  if (!body.is_object() || member(body, "success") != Json(true)) {
    out.shape = BirdeyeCandles::Shape::Unsuccessful;
    return out;
  }
  const Json& items = member(member(body, "data"), "items");
  if (!items.is_array()) {
    out.shape = BirdeyeCandles::Shape::Unexpected;
    return out;
  }
  // Set even when the list is empty, so a successful reply without candles differs from a
  // malformed one.
  out.shape = BirdeyeCandles::Shape::Items;
  out.items.reserve(items.size());
  for (const Json& item : items) {
    if (!item.is_object()) {
      continue;
    }
    BirdeyeItem decoded;
    decoded.currency = exact_text(member(item, "currency"));
    decoded.address = exact_text(member(item, "address"));
    decoded.type = exact_text(member(item, "type"));
    // An object with a bad row is still kept, with `row` empty and its currency, address and type
    // readable; only non-objects are dropped.
    decoded.row = row_of(member(item, "unix_time"), member(item, "o"), member(item, "h"), member(item, "l"),
                         member(item, "c"), member(item, "v"));
    out.items.push_back(std::move(decoded));
  }
  return out;
}

}  // namespace tavrin
