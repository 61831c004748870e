// The paper fill model `PaperPricing`: prices every simulated paper buy and sell.
//
// A fill is priced from a read-only Jupiter order quote for exactly that side, token and size
// against USDC when a usable one is cached, else on the spot from the pool's reported
// liquidity under a constant-product assumption plus the paper fee; each fill says which.
// Callers never wait on the network: `estimate` answers from the cache or the formula and
// may queue a quote order, which the background worker "paper-route-quotes" fetches one at a
// time behind the shared `QuoteBudget`. The only outgoing calls are the order quote and the
// RPC's `getTokenSupply` for a token's decimals: no wallet key, no transaction.
//
// Thread-safety: `lock_` (re-entrant) guards the cache, the queue, the decimals, the retry
// times, the in-flight set and the burst count. `estimate` may be called from any thread,
// also under the paper market's and the account holder's locks (this lock nests inside them;
// the quote budget's lock nests inside this one). The worker holds `lock_` only to take an
// order and to store its result, never during a network call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "execution_and_paper/quote_audit.h"
#include "platform/json.h"
#include "platform/runtime.h"
#include "trading_core/token_record.h"

namespace tavrin {

enum class PaperSide { Buy, Sell };
// "buy" or "sell".
std::string_view side_text(PaperSide side) noexcept;
std::optional<PaperSide> parse_side(std::string_view text) noexcept;

// Who asked for a quote, from the token copy's `_quote_priority`: "holding" (sell quotes of
// held positions, served first), "preview", or nothing (an entry).
enum class QuoteRole { Entry, Holding, Preview };
QuoteRole quote_role(const TokenRecord& token);

inline constexpr std::string_view USDC_MINT = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
inline constexpr int USDC_DECIMALS = 6;
inline constexpr std::string_view JUPITER_DEFAULT_URL = "https://api.jup.ag";
inline constexpr std::string_view SOLANA_RPC_DEFAULT_URL = "https://api.mainnet-beta.solana.com";
inline constexpr std::string_view PAPER_QUOTE_USER_AGENT = "Tavrin paper quotes";

// A route quote as the worker caches it.
struct RouteQuote {
  double output = 0.0;  // tokens for a buy, USD for a sell, in whole units
  Json summary;         // route_summary of the order reply
  std::string input_raw_amount;
  std::string output_raw_amount;
  int token_decimals = 0;
  double quoted_at = 0.0;    // clock seconds when the request started
  double received_at = 0.0;  // clock seconds when the answer arrived
  double request_latency_ms = 0.0;
  double mark_price = 0.0;  // the queued token copy's price

  // {output, source, method, estimated, route_fees_included, router, venues,
  // price_impact_pct, route_fee_bps, route_fee_mint, input_raw_amount, output_raw_amount,
  // token_decimals, usdc_usd_assumption, quoted_at, received_at, request_latency_ms, mark_price}.
  Json to_json() const;
};

enum class FillMethod { RouteQuote, LiquidityEstimate };

// The priced result of one simulated buy or sell.
struct PaperFill {
  FillMethod method = FillMethod::LiquidityEstimate;
  std::optional<RouteQuote> route;  // set for a route quote
  double liquidity_usd = 0.0;       // the liquidity used by an estimate
  double quoted_at = 0.0;           // the estimate's time (a route quote carries its own)
  PaperSide side = PaperSide::Buy;
  double requested_size = 0.0;  // USD spent (buy) or tokens sold (sell)
  double output = 0.0;          // tokens received (buy) or USD before the fee (sell)
  double price = 0.0;           // effective USD per token
  double fee_usd = 0.0;
  double slippage_pct = 0.0;
  double reference_price = 0.0;

  // A buy costs requested_size + fee_usd; a sell yields output − fee_usd.
  double cost_usd() const noexcept { return requested_size + fee_usd; }
  double proceeds_usd() const noexcept { return output - fee_usd; }
  // The fields of the route quote or of the liquidity estimate, then side, requested_size,
  // output, price, fee_usd, slippage_pct, reference_price, additional_network_fee_usd.
  Json to_json() const;
};

// The one setting the fill model reads.
struct FillSettings {
  double paper_fee_pct = 0.3;
};
// `paper_fee_pct` of the settings mapping (lenient; 0.3 when absent or unreadable).
FillSettings fill_settings(const Json& settings);

// The raw amount of `size` whole units at `decimals`: the size's shortest decimal text
// multiplied exactly by 10^decimals, floored. Absent unless 0 < raw <= 2^64 − 1.
std::optional<std::string> raw_order_amount(double size, int decimals);

struct PaperPricingOptions {
  // false: `start` marks the worker running but starts no thread; the owner drives it with
  // `work_once` (tests step the worker deterministically this way).
  bool spawn_worker = true;
};

class PaperPricing {
 public:
  static constexpr std::size_t MAX_CACHE = 64;
  static constexpr std::size_t MAX_PENDING = 32;
  static constexpr std::size_t MAX_DECIMALS = 512;
  static constexpr std::size_t MAX_RETRY = 128;
  static constexpr double QUOTE_FRESH_SECONDS = 5.0;
  static constexpr double QUOTE_REFRESH_SECONDS = 2.0;
  static constexpr double MARK_TOLERANCE = 0.0025;
  static constexpr double RETRY_SECONDS = 15.0;
  static constexpr int HOLDING_BURST = 3;

  // Reads JUPITER_API_KEY, TAVRIN_JUPITER_URL and SOLANA_RPC_URL from the runtime's
  // environment at each request; takes one HTTP client from its factory.
  PaperPricing(const Runtime& runtime, QuoteBudget& budget, PaperPricingOptions options = {});
  ~PaperPricing();
  PaperPricing(const PaperPricing&) = delete;
  PaperPricing& operator=(const PaperPricing&) = delete;

  // The paper fill of `size` (USD for a buy, tokens for a sell) of `token` (a token record
  // copy with `mint` set). Raises ValueError with a user-facing message when it cannot price.
  PaperFill estimate(PaperSide side, const TokenRecord& token, double size, const FillSettings& settings);

  // The round-trip audit of a buy of `amount` USD followed by the sell of its tokens, both
  // asked with the role "preview".
  Json preview_round_trip(TokenRecord token, double amount, const FillSettings& settings);

  // Starts the worker once; later calls do nothing.
  void start();
  bool running() const;

  // One worker step: when an order is queued and the budget grants a background quote, takes
  // the next order, fetches it outside the lock and stores the result (or its retry time).
  // True when a request was made.
  bool work_once();

  // What is queued, in queue order: (side, mint, size, role).
  struct PendingView {
    PaperSide side;
    std::string mint;
    double size;
    QuoteRole role;
  };
  std::vector<PendingView> pending() const;
  std::size_t cached_count() const;

 private:
  struct Pending {
    std::string key;
    PaperSide side;
    TokenRecord token;
    double size;
    QuoteRole role;
  };

  // An insertion-ordered bounded map: refreshing a key keeps its place, overflow drops the
  // key that entered earliest.
  template <typename V>
  class OrderedCache {
   public:
    explicit OrderedCache(std::size_t limit) : limit_(limit) {}
    const V* find(const std::string& key) const;
    void put(const std::string& key, V value);
    std::size_t size() const { return values_.size(); }

   private:
    std::size_t limit_;
    std::unordered_map<std::string, V> values_;
    std::vector<std::string> order_;
  };

  std::optional<RouteQuote> cached_locked(PaperSide side, const TokenRecord& token, double size, double now);
  void queue_locked(const std::string& key, PaperSide side, const TokenRecord& token, double size, QuoteRole role);
  std::size_t next_index_locked();
  // The network part; raises on every refusal.
  RouteQuote fetch(PaperSide side, const TokenRecord& token, double size);
  int token_decimals(const std::string& mint, const TokenRecord& token);
  void worker_loop();

  const Runtime& runtime_;
  const Clock& clock_;
  QuoteBudget& budget_;
  PaperPricingOptions options_;
  std::shared_ptr<HttpClient> http_;

  mutable std::recursive_mutex lock_;
  // ---- guarded by lock_ ----
  OrderedCache<RouteQuote> cache_{MAX_CACHE};
  std::vector<Pending> pending_;
  OrderedCache<int> decimals_{MAX_DECIMALS};
  OrderedCache<double> retry_{MAX_RETRY};
  std::vector<std::string> inflight_;
  bool running_ = false;
  int held_burst_ = 0;

  // The worker thread and its stop signal (the destructor stops it; nothing else does).
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by stop_mutex_
  std::thread worker_;
};

}  // namespace tavrin
