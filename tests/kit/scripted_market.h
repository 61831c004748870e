// A scripted market for end-to-end runs: loopback fakes of every outside market service the
// paper loop asks (DexScreener's feeds, token lookups and batch endpoint, CoinGecko's top
// coins, GeckoTerminal's pools and one-minute candles, Jupiter's order quote and the RPC's
// getTokenSupply), all in the services' real reply formats and all driven by one script of
// prices over time per token.
//
// Prices follow piecewise-linear paths of the time elapsed since the script started (read
// from the clock the market is given: a test's ManualClock, or the wall clock when the
// program under test runs as a separate process). A test may `turn` the market once, at a
// moment of its choosing (say, once positions are open): from then on each token with an
// `after_turn` path moves by that factor from where it stood, so what happens after the turn
// does not depend on how long the steps before it took. A token may quote a different price
// on the swap service than on DexScreener, its DexScreener pools may disagree (its quotes
// then stay in conflict), and a token may carry a malformed mint that only the discovery
// feeds mention: `requests_mentioning` tells whether it ever came back in a request.
// Thread-safety: the handlers run on the fakes' worker threads; they read the script, the
// clock and the turn time (atomic), and count replies under `replies_lock_`; the request
// record is each fake's own, guarded inside.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/fake_service.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace tavrin::kit {

// Price in USD as a function of elapsed milliseconds: straight lines between the points,
// flat before the first and after the last. Points are (elapsed ms, price), time ordered.
struct PricePath {
  std::vector<std::pair<int64_t, double>> points;

  double at(int64_t elapsed_ms) const;
  static PricePath flat(double price) { return PricePath{{{0, price}}}; }
};

struct ScriptedToken {
  std::string mint;
  std::string symbol;
  std::string name;
  PricePath price;                     // what DexScreener and the candles show
  std::optional<PricePath> swap_price;  // what the swap quote prices at, when it differs
  // After the market's turn: the factor on the price the token had at the turn, by
  // milliseconds since the turn (1 at 0). None: the token keeps following `price`.
  std::optional<PricePath> after_turn{};
  // Above 0, the token's pools disagree once the market's `split_pools` was called: every
  // DexScreener reply from then on names another pool of the token, priced this fraction
  // above and below the path in turn. No two of them agree with the price the token had
  // before, nor one with the next.
  double pool_spread = 0.0;
  int decimals = 6;
  double market_cap = 150000;
  double liquidity_usd = 40000;
  // The last five minutes' trading as DexScreener reports it: an actively traded token.
  double volume_m5 = 2500;
  int buys_m5 = 40;
  int sells_m5 = 10;
};

class ScriptedMarket {
 public:
  // `clock` must outlive the market; prices are read at clock time minus `started_ms`.
  // `feed_only_mints` are listed by the discovery feeds but known to no other endpoint.
  ScriptedMarket(std::vector<ScriptedToken> tokens, const Clock& clock, int64_t started_ms,
                 std::vector<std::string> feed_only_mints = {});
  ScriptedMarket(const ScriptedMarket&) = delete;
  ScriptedMarket& operator=(const ScriptedMarket&) = delete;

  // The settings that point the program at the fakes (TAVRIN_DEXSCREENER_URL, ...).
  std::map<std::string, std::string> environment() const;

  // Base URL of the DexScreener fake (for a market service built in process).
  std::string base_url() const { return dex_.base_url(); }

  // Starts the `after_turn` paths now; only the first call counts.
  void turn();
  // From now on the pools of the tokens with a `pool_spread` disagree.
  void split_pools() { split_ = true; }

  // Prices now, as each source would quote them (DexScreener's main pool).
  double dex_price(std::string_view mint) const;
  double swap_price(std::string_view mint) const;
  static constexpr double SOL_USD = 150.0;

  // How many recorded requests, over every fake, carry `text` in their path, query or body.
  std::size_t requests_mentioning(std::string_view text) const;

  FakeService& dexscreener() { return dex_; }
  FakeService& jupiter() { return jupiter_; }
  FakeService& rpc() { return rpc_; }
  FakeService& geckoterminal() { return gecko_; }
  FakeService& coingecko() { return coingecko_; }

 private:
  const ScriptedToken* find(std::string_view mint) const;
  int64_t elapsed_ms() const;
  // The token's price on `path` at clock time `at_ms`, the turn applied.
  double price_at(const ScriptedToken& token, const PricePath& path, int64_t at_ms) const;
  Json pair_for(const ScriptedToken& token) const;
  void script_dexscreener();
  void script_coingecko();
  void script_geckoterminal();
  void script_jupiter();
  void script_rpc();

  const std::vector<ScriptedToken> tokens_;
  const std::vector<std::string> feed_only_mints_;
  const Clock& clock_;
  const int64_t started_ms_;
  std::atomic<int64_t> turned_ms_{-1};
  std::atomic<bool> split_{false};
  mutable std::mutex replies_lock_;
  mutable std::map<std::string, int> replies_;  // split pools served, by mint
  FakeService dex_;
  FakeService coingecko_;
  FakeService gecko_;
  FakeService jupiter_;
  FakeService rpc_;
};

// The paper loop's script: one token that consolidates and then breaks out well past a
// small take profit, one that falls through a small stop loss, one whose pools disagree by
// a fifth (and whose swap quote stays 20 % above its DexScreener price), and one whose mint
// is malformed.
struct PaperLoopScript {
  ScriptedToken trending;
  ScriptedToken falling;
  ScriptedToken conflicting;
  std::string malformed_mint;
  std::vector<ScriptedToken> tokens() const { return {trending, falling, conflicting}; }
};
PaperLoopScript paper_loop_script();

}  // namespace tavrin::kit
