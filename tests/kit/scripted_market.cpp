/*
 * Serves market replies whose token prices are computed at request time, so moving the clock moves
 * the candles and quotes together. The constructor registers the handlers, which find a token by
 * its mint and price it through price_at, where the path and the turn are combined. DexScreener
 * and GeckoTerminal replies follow the main path, while orders follow the swap path if there is
 * one. The tokens are constant after construction; the turn time and the split flag are atomics,
 * and the count of split replies has its own lock.
 */
#include "kit/scripted_market.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "kit/canned_replies.h"
#include "kit/paper_quote_fakes.h"

namespace tavrin::kit {
namespace {

constexpr int64_t MINUTE_MS = 60'000;
// The paper fill model quotes against USDC, worth one dollar, six decimals.
constexpr const char* USDC_MINT = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
constexpr int USDC_DECIMALS = 6;

// Empty parts are dropped, so "a,,b," gives just a and b.
std::vector<std::string> split_mints(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (!part.empty()) {
      out.push_back(part);
    }
  }
  return out;
}

// A raw amount as whole-number text (floor), the way the swap service writes amounts.
std::string raw_text(double amount) {
  // The negated comparison also catches NaN, for which "amount <= 0" would be false.
  if (!(amount > 0) || !std::isfinite(amount)) {
    return "0";
  }
  std::ostringstream out;
  out.precision(0);
  // The floor is needed because fixed output with precision 0 rounds: 1.7 has to print as 1, not
  // 2.
  out << std::fixed << std::floor(amount);
  return out.str();
}

// An address in the same alphabet as the mint, distinct per mint and role.
std::string derived_address(std::string_view prefix, const std::string& mint) {
  // The prefix replaces as many leading characters as it has, so a 44-character mint keeps its
  // length and its last 40 characters behind "Pair". Mints that differ only in the replaced
  // characters would share an address. The min keeps substr in range for a mint shorter than the
  // prefix.
  std::string address(prefix);
  address += mint.substr(std::min(mint.size(), prefix.size()));
  return address;
}

// The `served`-th split pool of a mint: "Sp", the number in three base58 digits, then the
// rest of the mint.
std::string split_pool(int served, const std::string& mint) {
  static constexpr std::string_view DIGITS = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string prefix = "Sp";
  // Most significant digit first: 60 gives the digits 0, 1 and 2, written "123", so the prefix is
  // "Sp123". It is five characters long for every number, which is_split_pool relies on. The
  // numbers repeat after 195112 replies.
  for (int weight : {58 * 58, 58, 1}) {
    prefix += DIGITS[static_cast<std::size_t>(served / weight % 58)];
  }
  return derived_address(prefix, mint);
}

// Skips "Sp" and the three digits, so a pool named in any earlier reply still leads back to its
// mint without a record of the numbers served.
bool is_split_pool(const std::string& pool, const std::string& mint) {
  return pool.size() == mint.size() && pool.starts_with("Sp") && pool.substr(5) == mint.substr(5);
}

}  // namespace

// An empty path prices at 0, which the order handler turns into an out amount of "0".
double PricePath::at(int64_t elapsed_ms) const {
  if (points.empty()) {
    return 0.0;
  }
  if (elapsed_ms <= points.front().first) {
    return points.front().second;
  }
  for (std::size_t i = 1; i < points.size(); ++i) {
    const auto& [t1, p1] = points[i];
    // The first point at or after the time closes the segment. Between (600000, 0.0010) and
    // (960000, 0.00108), time 780000 has share 0.5 and price 0.00104. Two points at the same time
    // make a step: the earlier one holds at that instant, the later one from then on.
    if (elapsed_ms <= t1) {
      const auto& [t0, p0] = points[i - 1];
      const double share = t1 == t0 ? 1.0 : static_cast<double>(elapsed_ms - t0) / static_cast<double>(t1 - t0);
      return p0 + (p1 - p0) * share;
    }
  }
  return points.back().second;
}

// Most handlers capture this, so the market has to stay where it was built for as long as its
// fakes serve.
ScriptedMarket::ScriptedMarket(std::vector<ScriptedToken> tokens, const Clock& clock, int64_t started_ms,
                               std::vector<std::string> feed_only_mints)
    : tokens_(std::move(tokens)), feed_only_mints_(std::move(feed_only_mints)), clock_(clock), started_ms_(started_ms) {
  script_dexscreener();
  script_coingecko();
  script_geckoterminal();
  script_jupiter();
  script_rpc();
}

std::map<std::string, std::string> ScriptedMarket::environment() const {
  return {
      {"TAVRIN_DEXSCREENER_URL", dex_.base_url()},
      {"TAVRIN_COINGECKO_URL", coingecko_.base_url()},
      {"TAVRIN_GECKOTERMINAL_URL", gecko_.base_url()},
      {"TAVRIN_JUPITER_URL", jupiter_.base_url()},
      // The launchpad socket answers nothing, on loopback.
      {"PUMPPORTAL_WS_URL", "ws://127.0.0.1:" + std::to_string(closed_port()) + "/api/data"},
      // Read only from the private environment file: a launcher clears inherited values.
      {"SOLANA_RPC_URL", rpc_.base_url()},
  };
}

const ScriptedToken* ScriptedMarket::find(std::string_view mint) const {
  for (const auto& token : tokens_) {
    if (token.mint == mint) {
      return &token;
    }
  }
  return nullptr;
}

int64_t ScriptedMarket::elapsed_ms() const { return clock_.now_ms() - started_ms_; }

void ScriptedMarket::turn() {
  int64_t none = -1;
  // The exchange succeeds only while the value is still -1, so a later or racing call leaves the
  // first turn time in place. Any negative value reads as not turned, so the clock must not give
  // negative times.
  turned_ms_.compare_exchange_strong(none, clock_.now_ms());
}

// Takes absolute clock time, not elapsed time. Moments before the turn keep following the path
// even when asked for afterwards, so candles of earlier minutes do not change once the market has
// turned.
double ScriptedMarket::price_at(const ScriptedToken& token, const PricePath& path, int64_t at_ms) const {
  const int64_t turned = turned_ms_.load();
  if (turned < 0 || at_ms < turned || !token.after_turn) {
    return path.at(at_ms - started_ms_);
  }
  // The path is frozen at its value at the turn and only the factor moves: 0.0020 at the turn with
  // a factor of 1.5 gives 0.0030.
  return path.at(turned - started_ms_) * token.after_turn->at(at_ms - turned);
}

double ScriptedMarket::dex_price(std::string_view mint) const {
  const auto* token = find(mint);
  return token ? price_at(*token, token->price, clock_.now_ms()) : 0.0;
}

double ScriptedMarket::swap_price(std::string_view mint) const {
  const auto* token = find(mint);
  if (!token) {
    return 0.0;
  }
  // The turn's factor applies to whichever path is used, so a swap price that differs keeps the
  // ratio to the DexScreener price that it had at the turn.
  return price_at(*token, token->swap_price ? *token->swap_price : token->price, clock_.now_ms());
}

std::size_t ScriptedMarket::requests_mentioning(std::string_view text) const {
  std::size_t found = 0;
  for (const FakeService* service : {&dex_, &coingecko_, &gecko_, &jupiter_, &rpc_}) {
    for (const auto& request : service->requests()) {
      // One condition per request, so text found in both path and body counts once. The match is a
      // case-sensitive substring, and an empty text matches every request.
      if (request.path.find(text) != std::string::npos || request.query.find(text) != std::string::npos ||
          request.body.find(text) != std::string::npos) {
        ++found;
      }
    }
  }
  return found;
}

Json ScriptedMarket::pair_for(const ScriptedToken& token) const {
  DexPairFields pair;
  pair.mint = token.mint;
  pair.symbol = token.symbol;
  pair.name = token.name;
  pair.pair_address = derived_address("Pair", token.mint);
  pair.price_usd = dex_price(token.mint);
  if (token.pool_spread > 0.0 && split_) {
    int served = 0;
    {
      // The lock covers only taking the number, so concurrent replies for one mint get different
      // pools and still alternate between the high and the low price.
      std::lock_guard guard(replies_lock_);
      served = replies_[token.mint]++;
    }
    // A new pool each time: no pool ever repeats a price, so none can confirm itself.
    pair.pair_address = split_pool(served, token.mint);
    // With a spread of 0.2 on a price of 0.0030, even numbers quote 0.0036 and odd ones 0.0024.
    pair.price_usd *= served % 2 == 0 ? 1.0 + token.pool_spread : 1.0 - token.pool_spread;
  }
  // Computed after the spread so that both prices describe the same pool: 0.0030 dollars at 150
  // per SOL is 0.00002 SOL.
  pair.price_native = pair.price_usd / SOL_USD;
  pair.liquidity_usd = token.liquidity_usd;
  pair.market_cap = token.market_cap;
  pair.fdv = token.market_cap;
  pair.volume_m5 = token.volume_m5;
  pair.buys_m5 = token.buys_m5;
  pair.sells_m5 = token.sells_m5;
  // Six hours before the script's start, not before now, so the pair ages as the clock moves.
  pair.pair_created_at = started_ms_ - 6 * 60 * MINUTE_MS;
  return dex_pair(pair);
}

void ScriptedMarket::script_dexscreener() {
  // The feeds list every scripted mint and the feed-only ones (a malformed mint, as a feed
  // may carry one).
  dex_.on("GET", "/token-profiles/(latest|recent-updates)/v1", [this](const RecordedRequest&) {
    Json rows = Json::array();
    for (const auto& token : tokens_) {
      rows.push_back(dex_profile(token.mint));
    }
    for (const auto& mint : feed_only_mints_) {
      rows.push_back(dex_profile(mint));
    }
    return FakeReply::json(rows);
  });
  dex_.on("GET", "/token-boosts/(latest|top)/v1", [this](const RecordedRequest&) {
    Json rows = Json::array();
    for (const auto& token : tokens_) {
      rows.push_back(dex_boost(token.mint));
    }
    for (const auto& mint : feed_only_mints_) {
      rows.push_back(dex_boost(mint));
    }
    return FakeReply::json(rows);
  });
  dex_.on("GET", "/tokens/v1/solana/(.+)", [this](const RecordedRequest& request) {
    std::vector<Json> pairs;
    for (const auto& mint : split_mints(request.path.substr(std::string("/tokens/v1/solana/").size()))) {
      // Unknown mints are left out without an error, so the reply can hold fewer pairs than were
      // asked for.
      if (const auto* token = find(mint)) {
        pairs.push_back(pair_for(*token));
      }
    }
    return FakeReply::json(dex_batch_reply(pairs));
  });
  dex_.on("GET", "/latest/dex/tokens/(.+)", [this](const RecordedRequest& request) {
    std::vector<Json> pairs;
    for (const auto& mint : split_mints(request.path.substr(std::string("/latest/dex/tokens/").size()))) {
      if (const auto* token = find(mint)) {
        pairs.push_back(pair_for(*token));
      }
    }
    return FakeReply::json(dex_pairs_reply(pairs));
  });
  // The query is ignored. Each search lists all tokens and so also uses up a split pool number for
  // those that have a spread.
  dex_.on("GET", "/latest/dex/search", [this](const RecordedRequest&) {
    std::vector<Json> pairs;
    for (const auto& token : tokens_) {
      pairs.push_back(pair_for(token));
    }
    return FakeReply::json(dex_pairs_reply(pairs));
  });
}

void ScriptedMarket::script_coingecko() {
  CoinFields sol;
  sol.id = "solana";
  sol.symbol = "sol";
  sol.name = "Solana";
  // The same constant that pair_for divides by, so SOL's dollar price agrees with the pairs'
  // native prices.
  sol.price = SOL_USD;
  sol.market_cap = 7.0e10;
  sol.rank = 5;
  CoinFields btc;
  coingecko_.reply("GET", "/api/v3/coins/markets", FakeReply::json(Json::array({coingecko_coin(btc), coingecko_coin(sol)})));
}

void ScriptedMarket::script_geckoterminal() {
  gecko_.on("GET", "/api/v2/networks/solana/tokens/([^/]+)/pools", [this](const RecordedRequest& request) {
    const std::string prefix = "/api/v2/networks/solana/tokens/";
    const std::string mint = request.path.substr(prefix.size(), request.path.size() - prefix.size() - std::string("/pools").size());
    std::vector<GeckoPoolFields> pools;
    if (const auto* token = find(mint)) {
      GeckoPoolFields pool;
      pool.address = derived_address("Pool", token->mint);
      pool.base_mint = token->mint;
      pool.base_price_usd = dex_price(token->mint);
      pool.reserve_usd = token->liquidity_usd;
      pools.push_back(pool);
    }
    return FakeReply::json(gecko_pools_reply(pools));
  });
  // One-minute candles of the path, newest first, for the completed minutes before now.
  gecko_.on("GET", "/api/v2/networks/solana/pools/([^/]+)/ohlcv/minute", [this](const RecordedRequest& request) {
    const std::string prefix = "/api/v2/networks/solana/pools/";
    const std::string pool = request.path.substr(prefix.size(), request.path.find("/ohlcv") - prefix.size());
    const ScriptedToken* token = nullptr;
    for (const auto& t : tokens_) {
      // Asked by the pool from the pools lookup or by a pair DexScreener reported.
      if (derived_address("Pool", t.mint) == pool || derived_address("Pair", t.mint) == pool ||
          is_split_pool(pool, t.mint)) {
        // There is no break, so the last match wins. This matters for split pools, which keep a
        // mint only from its sixth character: the three mints of paper_loop_script share that
        // tail, and the conflicting token, the one with a spread, comes last in tokens().
        token = &t;
      }
    }
    std::vector<GeckoCandle> candles;
    if (token) {
      int limit = 100;
      if (request.has_param("limit")) {
        // Text that is not a number reads as 0 and is raised to one candle; 5000 is cut to 1000.
        limit = std::clamp(std::atoi(request.param("limit").c_str()), 1, 1000);
      }
      const int64_t now = clock_.now_ms();
      // At 125000 the current bar starts at 120000, so the newest candle served starts at 60000
      // and the unfinished minute is left out.
      const int64_t current_bar = now - now % MINUTE_MS;
      // Bars may start before the script did; the path is flat there, so the full count is served.
      for (int i = 1; i <= limit; ++i) {
        const int64_t start = current_bar - i * MINUTE_MS;
        const double open = price_at(*token, token->price, start);
        // Read at the bar's last millisecond, so a change at the next minute's start stays out of
        // this bar.
        const double close = price_at(*token, token->price, start + MINUTE_MS - 1);
        // Widening by 0.1 % gives even a flat path a high above its low. Candle times are in
        // seconds, clock times in milliseconds.
        candles.push_back(GeckoCandle{start / 1000, open, std::max(open, close) * 1.001, std::min(open, close) * 0.999,
                                      close, 1200.0});
      }
    }
    return FakeReply::json(gecko_ohlcv_reply(candles, token ? token->mint : ""));
  });
}

void ScriptedMarket::script_jupiter() {
  // Buys spend USDC for tokens and sells the reverse, both at the swap path's price.
  jupiter_.on("GET", "/swap/v2/order", jupiter_order_echo([this](const RecordedRequest& request) {
    const std::string input = request.param("inputMint");
    const std::string output = request.param("outputMint");
    const double amount = std::atof(request.param("amount").c_str());
    if (input == USDC_MINT) {
      const auto* token = find(output);
      const double price = swap_price(output);
      if (!token || !(price > 0)) {
        return std::string("0");
      }
      // Raw USDC to dollars, then to tokens, then to raw tokens: 10000000 raw is 10 dollars, which
      // at 0.5 buys 20 tokens, or 20000000 raw with six decimals.
      const double usd = amount / std::pow(10.0, USDC_DECIMALS);
      return raw_text(usd / price * std::pow(10.0, token->decimals));
    }
    const auto* token = find(input);
    if (!token || output != USDC_MINT) {
      return std::string("0");
    }
    const double usd = amount / std::pow(10.0, token->decimals) * swap_price(input);
    return raw_text(usd * std::pow(10.0, USDC_DECIMALS));
  }));
}

void ScriptedMarket::script_rpc() {
  std::map<std::string, int> decimals;
  for (const auto& token : tokens_) {
    decimals[token.mint] = token.decimals;
  }
  rpc_.on("POST", "/?", rpc_handler({{"getTokenSupply", token_supply_method(decimals)}}));
}

// The nullopt arguments are the swap paths, so trending and falling quote one price everywhere.
// The malformed mint is not in tokens() and has to reach the market as a feed-only mint.
PaperLoopScript paper_loop_script() {
  PaperLoopScript script;
  // Flat for ten minutes (a base to break out of), then up 8 % over the next six.
  script.trending = ScriptedToken{"TrendXXkpVgqNWtw1y9mPR2Ug7Zq7ZfdPuhszU6npump", "TRND", "Trend Token",
                                  PricePath{{{0, 0.0010}, {10 * MINUTE_MS, 0.0010}, {16 * MINUTE_MS, 0.00108}}}, std::nullopt};
  // Flat, then down 6 % over three minutes.
  script.falling = ScriptedToken{"FaLLXXXkpVgqNWtw1y9mPR2Ug7Zq7ZfdPuhszU6npump", "FALL", "Falling Token",
                                 PricePath{{{0, 0.0020}, {4 * MINUTE_MS, 0.0020}, {7 * MINUTE_MS, 0.00188}}}, std::nullopt};
  // Its pools disagree by a fifth, and so do DexScreener and the swap quote.
  script.conflicting = ScriptedToken{"CfLctXXkpVgqNWtw1y9mPR2Ug7Zq7ZfdPuhszU6npump", "CNFL", "Conflict Token",
                                     PricePath::flat(0.0030), PricePath::flat(0.0036)};
  // Has no effect until split_pools is called; before that only the swap quote disagrees.
  script.conflicting.pool_spread = 0.2;
  // '0', 'O', 'I' and 'l' are outside the base58 alphabet.
  script.malformed_mint = "Ma1f0rmedOIlXXXXXXXXXXXXXXXXXXXXXXXXXXXXpump";
  return script;
}

}  // namespace tavrin::kit
