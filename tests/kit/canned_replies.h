// Reply bodies shaped like the outside services' public wire formats, for scripting fakes.
//
// Only shapes: each builder fills the fields our clients read with the values a test gives
// and plausible defaults elsewhere; numbers that the services send as strings (DexScreener
// prices, Jupiter amounts) are strings here too. Later suites add builders as they need.
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_service.h"
#include "platform/json.h"

namespace tavrin::kit {

inline constexpr const char* WSOL_MINT = "So11111111111111111111111111111111111111112";

// ---- DexScreener ----

struct DexPairFields {
  std::string mint;  // base token address
  std::string symbol = "TEST";
  std::string name = "Test Token";
  std::string pair_address = "PairAddr1111111111111111111111111111111111";
  std::string dex_id = "pumpswap";
  std::string chain_id = "solana";
  double price_usd = 0.001;
  double price_native = 0.000005;
  double liquidity_usd = 25000;
  double market_cap = 100000;
  double fdv = 100000;
  double volume_m5 = 500, volume_h1 = 5000, volume_h6 = 20000, volume_h24 = 60000;
  int buys_m5 = 10, sells_m5 = 5, buys_h1 = 100, sells_h1 = 60, buys_h24 = 900, sells_h24 = 700;
  double change_m5 = 1.5, change_h1 = 4.0, change_h6 = 10.0, change_h24 = 25.0;
  int64_t pair_created_at = 1'700'000'000'000;  // ms
  std::string quote_mint = WSOL_MINT;
  std::string quote_symbol = "SOL";
  std::optional<int> boosts_active;  // "boosts": {"active": n} when set
};

// One pair object, as in every DexScreener pairs list.
Json dex_pair(const DexPairFields& fields);
// "/latest/dex/tokens/<mint>" and "/latest/dex/search?q=": {"schemaVersion", "pairs": [...]}.
Json dex_pairs_reply(const std::vector<Json>& pairs);
// "/tokens/v1/solana/<mint>,<mint>": a bare array of pairs.
Json dex_batch_reply(const std::vector<Json>& pairs);
// One entry of "/token-profiles/latest/v1" (and recent-updates).
Json dex_profile(const std::string& mint, const std::string& chain_id = "solana");
// One entry of "/token-boosts/latest/v1" and "/token-boosts/top/v1".
Json dex_boost(const std::string& mint, double amount = 10, double total_amount = 10,
               const std::string& chain_id = "solana");

// ---- CoinGecko ----

struct CoinFields {
  std::string id = "bitcoin";
  std::string symbol = "btc";
  std::string name = "Bitcoin";
  double price = 60000;
  double market_cap = 1.2e12;
  int rank = 1;
  double volume = 3e10;
  double change_1h = 0.2;
  double change_24h = 1.5;
};

// One coin of "/api/v3/coins/markets" (with price_change_percentage=1h,24h).
Json coingecko_coin(const CoinFields& fields);

// ---- GeckoTerminal (API v2) ----

struct GeckoPoolFields {
  std::string address = "PoolAddr1111111111111111111111111111111111";
  std::string base_mint;
  std::string quote_mint = WSOL_MINT;
  std::string dex = "pump-fun";
  double base_price_usd = 0.001;
  double reserve_usd = 25000;
};

// "/api/v2/networks/solana/tokens/<mint>/pools": {"data": [pool objects]}.
Json gecko_pools_reply(const std::vector<GeckoPoolFields>& pools);
// One row of an ohlcv_list: [start seconds, open, high, low, close, volume].
struct GeckoCandle {
  int64_t start_s;
  double open, high, low, close, volume;
};
// "/api/v2/networks/solana/pools/<pool>/ohlcv/minute": {"data": {"attributes": {"ohlcv_list"}}, "meta"}.
Json gecko_ohlcv_reply(const std::vector<GeckoCandle>& candles, const std::string& base_mint = "",
                       const std::string& quote_mint = WSOL_MINT);

// ---- Jupiter Swap API v2 ----

struct JupiterOrderFields {
  std::string input_mint = WSOL_MINT;
  std::string output_mint;
  std::string in_amount = "100000000";  // raw units as decimal text
  std::string out_amount = "1000000";
  std::string router = "iris";
  std::string label = "Pump.fun Amm";  // the route hop's swapInfo.label
  double price_impact_pct = 0.01;
  int fee_bps = 10;
  std::optional<std::string> transaction;  // base64; absent (null) without a taker
  std::string request_id = "req-0001";
};

// The reply of GET "/swap/v2/order".
Json jupiter_order(const JupiterOrderFields& fields);
// A refusal as the order endpoint sends it: {"errorCode", "error"}.
Json jupiter_error(int error_code, const std::string& message);

// ---- Solana JSON-RPC 2.0 ----

Json rpc_result(const Json& id, const Json& result);
Json rpc_error(const Json& id, int code, const std::string& message);
// {"context": {"slot"}, "value"}: the result shape of getBalance, getTokenAccountsByOwner, ...
Json rpc_context_value(const Json& value, int64_t slot = 250'000'000);

using RpcMethod = std::function<Json(const Json& params)>;
// A handler for POST JSON-RPC: answers each request by its "method" with the function's
// result and the request's id; an unknown method answers error -32601 "Method not found",
// and a body that is not a JSON-RPC request answers -32600 "Invalid Request". A method
// function may throw RpcFailure to answer an error object.
struct RpcFailure {
  int code;
  std::string message;
};
FakeHandler rpc_handler(std::map<std::string, RpcMethod> methods);

}  // namespace tavrin::kit
