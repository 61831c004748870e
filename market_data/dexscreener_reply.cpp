#include "market_data/dexscreener_reply.h"

#include "market_data/provider_json.h"
#include "platform/json_rows.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

using provider_json::member;
using provider_json::text_at;
using provider_json::whole_at;

OptText text_of(const Json& object, std::string_view key) { return OptText(text_at(object, key)); }

std::optional<WindowValues> windows_of(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  return provider_json::window_values(value);
}

std::optional<WindowTxns> txns_of(const Json& value) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  return provider_json::window_txns(value);
}

std::vector<DexPair> decode_list(const Json& list) {
  std::vector<DexPair> out;
  if (list.is_array()) {
    out.reserve(list.size());
    for (const Json& pair : list) {
      out.push_back(decode_dex_pair(pair));
    }
  }
  return out;
}

}  // namespace

DexPair decode_dex_pair(const Json& pair) {
  DexPair out;
  if (!pair.is_object()) {
    return out;
  }
  out.chain_id = text_of(pair, "chainId");
  const Json& base = member(pair, "baseToken");
  out.base_address = text_of(base, "address");
  out.base_symbol = text_of(base, "symbol");
  out.base_name = text_of(base, "name");
  out.price_usd = maybe_number(member(pair, "priceUsd"));
  out.liquidity_usd = maybe_number_at(member(pair, "liquidity"), "usd");
  out.market_cap = maybe_number(member(pair, "marketCap"));
  out.fdv = maybe_number(member(pair, "fdv"));
  out.volume = windows_of(member(pair, "volume"));
  out.txns = txns_of(member(pair, "txns"));
  out.price_change = windows_of(member(pair, "priceChange"));
  out.pair_created_at = whole_at(pair, "pairCreatedAt");
  out.dex_id = text_of(pair, "dexId");
  out.pair_address = text_of(pair, "pairAddress");
  out.url = text_of(pair, "url");
  out.image_url = text_of(member(pair, "info"), "imageUrl");
  if (const Json& holders = member(pair, "holders"); !holders.is_null()) {
    out.holders = share_json(holders);
  }
  return out;
}

std::vector<DexPair> decode_dex_pairs(const Json& reply) {
  return decode_list(reply.is_object() ? member(reply, "pairs") : reply);
}

std::optional<std::vector<DexPair>> decode_search_pairs(const Json& reply) {
  if (!reply.is_object()) {
    return std::nullopt;
  }
  const Json& pairs = member(reply, "pairs");
  if (!pairs.is_array() && !pairs.is_null()) {
    return std::nullopt;
  }
  return decode_list(pairs);
}

std::optional<std::vector<DexPair>> decode_search_pair_links(std::string_view text) {
  const SkimmedMember pairs = skim_outside_json_member(text, "pairs");
  if (!pairs.object) {
    return std::nullopt;
  }
  std::vector<DexPair> out;
  if (!pairs.value || *pairs.value == "null") {
    return out;
  }
  // A search reply lists dozens to thousands of full pairs; discovery wants only which base
  // token each names and where.
  static constexpr std::string_view keys[] = {"chainId", "baseToken", "url"};
  static const Json absent;
  const auto value = [&](const SkimmedRow& row, std::size_t at) -> const Json& {
    return row.members[at] ? *row.members[at] : absent;
  };
  const bool list = skim_outside_json_rows(*pairs.value, keys, [&](const SkimmedRow& row) {
    DexPair& pair = out.emplace_back();
    if (!row.object) {
      return;
    }
    // As `decode_dex_pair` reads these three.
    pair.chain_id = OptText(provider_json::text_of(value(row, 0)));
    pair.base_address = text_of(value(row, 1), "address");
    pair.url = OptText(provider_json::text_of(value(row, 2)));
  });
  if (!list) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tavrin
