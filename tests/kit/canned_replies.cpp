/*
 * Builds JSON reply bodies from plain field structs and wraps a table of functions into a JSON-RPC
 * handler. The builders share no state and lean on each other: a boost extends a profile, the pair
 * lists take finished pairs, and the handler passes results through rpc_result and refusals
 * through rpc_error. Numbers that follow from a given field are computed here, so a test sets the
 * field once.
 */
#include "canned_replies.h"

#include <sstream>

namespace tavrin::kit {
namespace {

// DexScreener sends prices as decimal texts.
std::string decimal_text(double value) {
  // Twelve significant digits instead of the stream's default six, so 1234.56789 keeps all its
  // digits rather than becoming 1234.57.
  std::ostringstream out;
  out.precision(12);
  out << value;
  return out.str();
}

Json txn(int buys, int sells) { return Json{{"buys", buys}, {"sells", sells}}; }

}  // namespace

Json dex_pair(const DexPairFields& s) {
  // The six-hour trade counts have no field of their own and are four times the hourly ones: the
  // default 100 buys and 60 sells give 400 and 240. Prices go out as text, while volume, liquidity
  // and market cap stay numbers.
  Json pair = {
      {"chainId", s.chain_id},
      {"dexId", s.dex_id},
      {"url", "https://dexscreener.com/" + s.chain_id + "/" + s.pair_address},
      {"pairAddress", s.pair_address},
      {"baseToken", {{"address", s.mint}, {"name", s.name}, {"symbol", s.symbol}}},
      {"quoteToken", {{"address", s.quote_mint}, {"name", "Wrapped SOL"}, {"symbol", s.quote_symbol}}},
      {"priceNative", decimal_text(s.price_native)},
      {"priceUsd", decimal_text(s.price_usd)},
      {"txns",
       {{"m5", txn(s.buys_m5, s.sells_m5)},
        {"h1", txn(s.buys_h1, s.sells_h1)},
        {"h6", txn(s.buys_h1 * 4, s.sells_h1 * 4)},
        {"h24", txn(s.buys_h24, s.sells_h24)}}},
      {"volume", {{"h24", s.volume_h24}, {"h6", s.volume_h6}, {"h1", s.volume_h1}, {"m5", s.volume_m5}}},
      {"priceChange", {{"m5", s.change_m5}, {"h1", s.change_h1}, {"h6", s.change_h6}, {"h24", s.change_h24}}},
      {"liquidity", {{"usd", s.liquidity_usd}, {"base", 1.0e8}, {"quote", 80.0}}},
      {"fdv", s.fdv},
      {"marketCap", s.market_cap},
      {"pairCreatedAt", s.pair_created_at},
      {"info",
       {{"imageUrl", "https://cdn.example.invalid/" + s.mint + ".png"},
        {"websites", Json::array({{{"label", "Website"}, {"url", "https://example.invalid"}}})},
        {"socials", Json::array({{{"type", "twitter"}, {"url", "https://x.com/example"}}})}}},
  };
  // The key is left out altogether when no value is set. The test is on the optional and not on
  // the number, so an explicit 0 is still written as "active": 0.
  if (s.boosts_active) {
    pair["boosts"] = {{"active", *s.boosts_active}};
  }
  return pair;
}

Json dex_pairs_reply(const std::vector<Json>& pairs) {
  // An empty vector converts to an empty array, so a reply without pairs still carries "pairs":
  // [].
  return Json{{"schemaVersion", "1.0.0"}, {"pairs", Json(pairs)}};
}

Json dex_batch_reply(const std::vector<Json>& pairs) { return Json(pairs); }

Json dex_profile(const std::string& mint, const std::string& chain_id) {
  return Json{
      {"url", "https://dexscreener.com/" + chain_id + "/" + mint},
      {"chainId", chain_id},
      {"tokenAddress", mint},
      {"icon", "https://cdn.example.invalid/icon.png"},
      {"header", "https://cdn.example.invalid/header.png"},
      {"description", "A test token"},
      {"links", Json::array({{{"type", "twitter"}, {"url", "https://x.com/example"}},
                             {{"label", "Website"}, {"url", "https://example.invalid"}}})},
  };
}

Json dex_boost(const std::string& mint, double amount, double total_amount, const std::string& chain_id) {
  // Starting from the full profile gives a boost every profile key; only the two amounts are added
  // on top.
  Json boost = dex_profile(mint, chain_id);
  boost["amount"] = amount;
  boost["totalAmount"] = total_amount;
  return boost;
}

Json coingecko_coin(const CoinFields& s) {
  // Both supplies are market cap divided by price, so the price must not be zero. With the
  // defaults, 1.2e12 / 60000 gives a supply of 20 million, the day's range is 58800 to 61200, and
  // a 1.5 percent change gives a price change of 900 and a market cap change of 1.8e10. The 24h
  // percentage appears under two keys and both come from the same field.
  return Json{
      {"id", s.id},
      {"symbol", s.symbol},
      {"name", s.name},
      {"image", "https://cdn.example.invalid/" + s.id + ".png"},
      {"current_price", s.price},
      {"market_cap", s.market_cap},
      {"market_cap_rank", s.rank},
      {"fully_diluted_valuation", s.market_cap},
      {"total_volume", s.volume},
      {"high_24h", s.price * 1.02},
      {"low_24h", s.price * 0.98},
      {"price_change_24h", s.price * s.change_24h / 100.0},
      {"price_change_percentage_24h", s.change_24h},
      {"market_cap_change_24h", s.market_cap * s.change_24h / 100.0},
      {"market_cap_change_percentage_24h", s.change_24h},
      {"circulating_supply", s.market_cap / s.price},
      {"total_supply", s.market_cap / s.price},
      {"max_supply", nullptr},
      {"last_updated", "2024-01-01T00:00:00.000Z"},
      {"price_change_percentage_1h_in_currency", s.change_1h},
      {"price_change_percentage_24h_in_currency", s.change_24h},
  };
}

Json gecko_pools_reply(const std::vector<GeckoPoolFields>& pools) {
  Json data = Json::array();
  for (const auto& p : pools) {
    // The ids carry a "solana_" prefix before the address, while the address attribute is bare.
    // The mints appear only inside the relationship ids, so a reader has to strip the prefix to
    // get them.
    data.push_back(Json{
        {"id", "solana_" + p.address},
        {"type", "pool"},
        {"attributes",
         {{"base_token_price_usd", decimal_text(p.base_price_usd)},
          {"quote_token_price_usd", "150.0"},
          {"address", p.address},
          {"name", "TEST / SOL"},
          {"pool_created_at", "2024-01-01T00:00:00Z"},
          {"reserve_in_usd", decimal_text(p.reserve_usd)}}},
        {"relationships",
         {{"base_token", {{"data", {{"id", "solana_" + p.base_mint}, {"type", "token"}}}}},
          {"quote_token", {{"data", {{"id", "solana_" + p.quote_mint}, {"type", "token"}}}}},
          {"dex", {{"data", {{"id", p.dex}, {"type", "dex"}}}}}}},
    });
  }
  return Json{{"data", data}};
}

Json gecko_ohlcv_reply(const std::vector<GeckoCandle>& candles, const std::string& base_mint,
                       const std::string& quote_mint) {
  Json rows = Json::array();
  for (const auto& c : candles) {
    // Rows have no keys, so the position of each number is its meaning and this order must not
    // change. Rows are not sorted here; they go out as the caller listed them.
    rows.push_back(Json::array({c.start_s, c.open, c.high, c.low, c.close, c.volume}));
  }
  return Json{
      {"data",
       {{"id", "00000000-0000-0000-0000-000000000000"},
        {"type", "ohlcv_request_response"},
        {"attributes", {{"ohlcv_list", rows}}}}},
      {"meta",
       {{"base", {{"address", base_mint}, {"name", "Test Token"}, {"symbol", "TEST"}}},
        {"quote", {{"address", quote_mint}, {"name", "Wrapped SOL"}, {"symbol", "SOL"}}}}},
  };
}

Json jupiter_order(const JupiterOrderFields& s) {
  // The route is a single hop that carries the whole swap, so its mints and amounts repeat the
  // outer ones. The threshold equals the output amount whatever the slippage figure says. Unlike
  // the optional boosts of a pair, an unset transaction keeps its key and is written as null.
  return Json{
      {"mode", "ultra"},
      {"inputMint", s.input_mint},
      {"outputMint", s.output_mint},
      {"inAmount", s.in_amount},
      {"outAmount", s.out_amount},
      {"otherAmountThreshold", s.out_amount},
      {"swapMode", "ExactIn"},
      {"slippageBps", 50},
      {"priceImpactPct", decimal_text(s.price_impact_pct)},
      {"routePlan", Json::array({{{"swapInfo",
                                   {{"ammKey", "AmmKey111111111111111111111111111111111111"},
                                    {"label", s.label},
                                    {"inputMint", s.input_mint},
                                    {"outputMint", s.output_mint},
                                    {"inAmount", s.in_amount},
                                    {"outAmount", s.out_amount},
                                    {"feeAmount", "0"},
                                    {"feeMint", s.input_mint}}},
                                  {"percent", 100},
                                  {"bps", 10000}}})},
      {"feeMint", s.input_mint},
      {"feeBps", s.fee_bps},
      {"prioritizationFeeLamports", 0},
      {"swapType", "aggregator"},
      {"router", s.router},
      {"transaction", s.transaction ? Json(*s.transaction) : Json(nullptr)},
      {"gasless", false},
      {"requestId", s.request_id},
  };
}

Json jupiter_error(int error_code, const std::string& message) {
  return Json{{"errorCode", error_code}, {"error", message}};
}

Json rpc_result(const Json& id, const Json& result) {
  return Json{{"jsonrpc", "2.0"}, {"result", result}, {"id", id}};
}

Json rpc_error(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"error", {{"code", code}, {"message", message}}}, {"id", id}};
}

Json rpc_context_value(const Json& value, int64_t slot) {
  return Json{{"context", {{"apiVersion", "2.0.15"}, {"slot", slot}}}, {"value", value}};
}

FakeHandler rpc_handler(std::map<std::string, RpcMethod> methods) {
  // The table is moved into the closure, so the handler owns its methods and does not depend on
  // the caller's map staying alive.
  return [methods = std::move(methods)](const RecordedRequest& request) {
    Json call;
    try {
      call = request.json();
    } catch (const std::exception&) {
      // The id cannot be read from a body that does not parse, so the reply carries a null one.
      return FakeReply::json(rpc_error(nullptr, -32700, "Parse error"));
    }
    // The object test must come first, since the lookups after it need an object. A batch array
    // therefore ends here as an invalid request with a null id, while an object with a missing
    // method still gets its own id back.
    if (!call.is_object() || call.value("jsonrpc", "") != "2.0" || !call.contains("method") ||
        !call["method"].is_string()) {
      return FakeReply::json(rpc_error(call.is_object() ? call.value("id", Json(nullptr)) : Json(nullptr), -32600,
                                       "Invalid Request"));
    }
    // A request without an id is answered too, with a null id.
    const Json id = call.value("id", Json(nullptr));
    const auto found = methods.find(call["method"].get<std::string>());
    if (found == methods.end()) {
      return FakeReply::json(rpc_error(id, -32601, "Method not found"));
    }
    try {
      // Missing params reach the method as an empty array, so it need not handle their absence.
      return FakeReply::json(rpc_result(id, found->second(call.value("params", Json::array()))));
    } catch (const RpcFailure& failure) {
      // Only RpcFailure becomes an error object; an exception of another type thrown by a method
      // leaves the handler.
      return FakeReply::json(rpc_error(id, failure.code, failure.message));
    }
  };
}

}  // namespace tavrin::kit
