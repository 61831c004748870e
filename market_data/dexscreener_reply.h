// DexScreener's pair replies as values: a pair is decoded once, where the reply arrives, and
// the enrichment, research, search and quote polling paths read its fields as numbers and
// texts. Decoding keeps the leniency of the provider readers (market_data/provider_json.h): a
// missing or wrongly typed member reads as absent, numbers follow the lenient rules of
// trading_core/number.h (text numbers are read, NaN, infinities and overflowing values are
// refused), and texts count only when non-empty.
// Thread-safe: pure functions; `DexPair` is a plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

// One pair of a DexScreener reply, with the members the market service reads.
struct DexPair {
  OptText chain_id;        // `chainId` as sent (compared exactly or lower-cased by the caller)
  OptText base_address;    // `baseToken.address`
  OptText base_symbol;     // `baseToken.symbol`
  OptText base_name;       // `baseToken.name`
  std::optional<double> price_usd;      // `priceUsd`
  std::optional<double> liquidity_usd;  // `liquidity.usd`
  std::optional<double> market_cap;     // `marketCap`
  std::optional<double> fdv;            // `fdv`
  // Present when the reply held a mapping there (empty or not); its readable entries only.
  std::optional<WindowValues> volume;        // `volume`
  std::optional<WindowTxns> txns;            // `txns`
  std::optional<WindowValues> price_change;  // `priceChange`
  std::optional<int64_t> pair_created_at;    // `pairCreatedAt`, ms, cut towards zero
  OptText dex_id;        // `dexId`
  OptText pair_address;  // `pairAddress`
  OptText url;           // `url`, any text (callers that show it as a link check it)
  OptText image_url;     // `info.imageUrl`
  SharedJson holders;    // `holders` as the provider gives it; null when absent or JSON null

  // The pair's USD liquidity with absent read as 0: the measure by which pairs of one base
  // token are chosen.
  double liquidity() const noexcept { return liquidity_usd.value_or(0.0); }
};

// The pair that `pair` describes; every member absent when it is not a mapping.
DexPair decode_dex_pair(const Json& pair);

// The pairs of a batch or token reply: a list, or a mapping whose `pairs` is one; none for any
// other shape.
std::vector<DexPair> decode_dex_pairs(const Json& reply);

// `decode_dex_pairs` of a reply's text: the text is checked as `parse_outside_json` reads it
// (a text that is not JSON raises JsonReadError), and the same shapes give the same pairs.
std::vector<DexPair> decode_dex_pairs_text(std::string_view text);

// The pairs of a search reply, which must be a mapping whose `pairs` is a list or null (null is
// how the search says "no pairs"); absent for any other shape.
std::optional<std::vector<DexPair>> decode_search_pairs(const Json& reply);

// `decode_search_pairs` of a search reply's text for a reader that needs only each pair's
// `chain_id`, `base_address` and `url`: the text is checked as the whole read checks it (a text
// that is not JSON raises), the same shapes are refused, but the pairs' other members are
// left unread, so they stay absent.
std::optional<std::vector<DexPair>> decode_search_pair_links(std::string_view text);

}  // namespace tavrin
