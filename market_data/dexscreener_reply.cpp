#include "market_data/dexscreener_reply.h"

#include "market_data/provider_json.h"
#include "platform/json_rows.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

using provider_json::member;
using provider_json::text_at;

OptText text_of(const Json& object, std::string_view key) { return OptText(text_at(object, key)); }
OptText text_value(const Json& value) { return OptText(provider_json::text_of(value)); }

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

// The members of a pair that the decoder reads, in the order of `PAIR_KEYS`.
enum PairMember : std::size_t {
  CHAIN_ID, BASE_TOKEN, PRICE_USD, LIQUIDITY, MARKET_CAP, FDV, VOLUME, TXNS, PRICE_CHANGE, PAIR_CREATED_AT,
  DEX_ID, PAIR_ADDRESS, URL, INFO, HOLDERS, PAIR_MEMBER_COUNT
};
constexpr std::string_view PAIR_KEYS[PAIR_MEMBER_COUNT] = {
    "chainId", "baseToken", "priceUsd", "liquidity", "marketCap", "fdv", "volume", "txns",
    "priceChange", "pairCreatedAt", "dexId", "pairAddress", "url", "info", "holders"};

// A pair object's members as `at(member)` gives them (a JSON null when absent), decoded: one
// reading for a parsed pair and for a pair skimmed from a reply's text.
template <class At>
DexPair decode_members(At&& at) {
  DexPair out;
  out.chain_id = text_value(at(CHAIN_ID));
  const Json& base = at(BASE_TOKEN);
  out.base_address = text_of(base, "address");
  out.base_symbol = text_of(base, "symbol");
  out.base_name = text_of(base, "name");
  out.price_usd = maybe_number(at(PRICE_USD));
  out.liquidity_usd = maybe_number_at(at(LIQUIDITY), "usd");
  out.market_cap = maybe_number(at(MARKET_CAP));
  out.fdv = maybe_number(at(FDV));
  out.volume = windows_of(at(VOLUME));
  out.txns = txns_of(at(TXNS));
  out.price_change = windows_of(at(PRICE_CHANGE));
  out.pair_created_at = provider_json::whole_of(at(PAIR_CREATED_AT));
  out.dex_id = text_value(at(DEX_ID));
  out.pair_address = text_value(at(PAIR_ADDRESS));
  out.url = text_value(at(URL));
  out.image_url = text_of(at(INFO), "imageUrl");
  if (const Json& holders = at(HOLDERS); !holders.is_null()) {
    out.holders = share_json(holders);
  }
  return out;
}

// The pair of a skimmed row of a reply's text.
DexPair decode_row(const SkimmedRow& row) {
  if (!row.object) {
    return {};
  }
  static const Json absent;
  return decode_members([&](PairMember at) -> const Json& { return row.members[at] ? *row.members[at] : absent; });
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
  if (!pair.is_object()) {
    return {};
  }
  return decode_members([&](PairMember at) -> const Json& { return member(pair, PAIR_KEYS[at]); });
}

std::vector<DexPair> decode_dex_pairs(const Json& reply) {
  return decode_list(reply.is_object() ? member(reply, "pairs") : reply);
}

std::vector<DexPair> decode_dex_pairs_text(std::string_view text) {
  // A batch reply's pairs carry the quote token, native price, labels, links and boosts that
  // no reader takes: only the members the decoder reads are built, straight from the text.
  std::vector<DexPair> out;
  const SkimmedRowsAt found = skim_outside_json_rows_at(
      text, "pairs", PAIR_KEYS, [&] { out.clear(); }, [&](const SkimmedRow& row) { out.push_back(decode_row(row)); });
  if (found.shape == SkimmedRowsAt::Shape::object && found.member != SkimmedRowsAt::Member::list) {
    out.clear();
  }
  return out;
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
  // A search reply lists dozens to thousands of full pairs; discovery wants only which base
  // token each names and where.
  static constexpr SkimKey keys[] = {{"chainId", std::nullopt}, {"baseToken", "address"}, {"url", std::nullopt}};
  static const Json absent;
  const auto value = [&](const SkimmedRow& row, std::size_t at) -> const Json& {
    return row.members[at] ? *row.members[at] : absent;
  };
  std::vector<DexPair> out;
  const auto each = [&](const SkimmedRow& row) {
    DexPair& pair = out.emplace_back();
    if (!row.object) {
      return;
    }
    // As `decode_dex_pair` reads these three.
    pair.chain_id = text_value(value(row, 0));
    pair.base_address = text_value(value(row, 1));
    pair.url = text_value(value(row, 2));
  };
  const SkimmedRowsAt found = skim_outside_json_rows_at(text, "pairs", keys, [&] { out.clear(); }, each);
  if (found.shape != SkimmedRowsAt::Shape::object || found.member == SkimmedRowsAt::Member::other) {
    return std::nullopt;
  }
  if (found.member != SkimmedRowsAt::Member::list) {
    out.clear();  // absent or null: no pairs
  }
  return out;
}

}  // namespace tavrin
