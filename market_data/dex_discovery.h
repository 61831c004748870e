// The market service's public discovery: the feeds component `DiscoveryFeeds` (below, with its
// own thread-safety notes), and its stateless side: the feed and CoinGecko paths, the reading
// of feed replies, the token skeleton made from a discovery hint, the scoring of a top-30
// coin, and the checks that keep outside links and texts safe to show. `LiveMarket` owns one
// `DiscoveryFeeds` and delegates its discovery operations to it.
//
// Feed values reach the dashboard and request paths: mints pass the base58 rule of
// market_data/mint.h, links are kept only when they are https addresses, and names and symbols
// are stored as plain text (the dashboard escapes them on display).
// The free functions are pure and thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "market_data/coingecko_reply.h"
#include "market_data/dexscreener_reply.h"
#include "market_data/guarded.h"
#include "market_data/market_interfaces.h"
#include "platform/json.h"
#include "trading_core/token_record.h"

struct evp_mac_st;  // OpenSSL's EVP_MAC

namespace tavrin {

class Clock;
class EnvStore;
class LoopSignal;
class MarketFetcher;
class MarketRegistry;

// DexScreener's top-boosts feed (the other feed paths live beside the service).
inline constexpr std::string_view DEX_TOP_BOOSTS = "/token-boosts/top/v1";
// CoinGecko's markets list, 30 largest coins by market cap, with 1 h and 24 h changes.
inline constexpr std::string_view COINGECKO_MARKETS =
    "/api/v3/coins/markets?vs_currency=usd&order=market_cap_desc&per_page=30&page=1&sparkline=false"
    "&price_change_percentage=1h%2C24h";
inline constexpr std::string_view COINGECKO_DEFAULT_URL = "https://api.coingecko.com";
// The Pump launchpad's site; a token's page is "<site>/coin/<mint>".
inline constexpr std::string_view PUMP_LAUNCHPAD_DEFAULT_URL = "https://pump.fun";

// The queries the rotating search cycles through, one per feed pass.
inline constexpr std::string_view DISCOVERY_SEARCH_QUERIES[] = {"pump", "pumpswap", "SOL", "USDC"};

// Longest token name taken from a profile description, in characters.
inline constexpr std::size_t SKELETON_NAME_CHARACTERS = 90;

// True for an absolute https address without blanks or control characters: the only links
// from a feed that are stored and later shown as links.
bool is_https_link(std::string_view text) noexcept;

// The rows of a feed reply, moved out of it: a list as it is; a mapping with `tokenAddress` as
// a one-row list, else its `profiles`, else its `data`, else no rows. Absent when the result is
// not a list (the feed's reply has an unexpected shape).
std::optional<std::vector<Json>> feed_rows(Json reply);

// The chain of a feed row as lower-case text ("" when absent).
std::string feed_chain(const Json& row);

// The registry record first made for a discovered token. Its `url` is the hint's when that is
// an https address, else the launchpad page of the mint; its `image` is the hint's `icon` only
// when that is an https address.
TokenRecord token_skeleton(const Json& hint, int64_t now_ms, std::string_view launchpad_url);

// The momentum of a top-30 coin: positive when its 1 h and 24 h changes both are, mixed when
// exactly one is, else negative. Its texts are "positive", "mixed" and "negative".
enum class Top30Momentum { Positive, Mixed, Negative };
std::string_view momentum_text(Top30Momentum momentum) noexcept;
Top30Momentum top30_momentum(double change_1h, double change_24h) noexcept;

// A CoinGecko coin scored for the top-30 snapshot.
struct Top30Coin {
  std::string id;
  std::string symbol;  // upper case
  std::string name;
  Json rank;   // as the provider sent it
  Json price;  // as the provider sent it
  double market_cap = 0.0;
  double volume_24h = 0.0;
  double change_1h_pct = 0.0;
  double change_24h_pct = 0.0;
  double strength = 0.0;
  Top30Momentum momentum = Top30Momentum::Negative;
  // {id, symbol, name, rank, price, market_cap, volume_24h, change_1h_pct, change_24h_pct,
  // strength, momentum}, in that order.
  Json to_json() const;
};

Top30Coin score_top30_coin(const CoinGeckoMarket& coin);
// One CoinGecko markets row decoded and scored, as its JSON. Raises a TypeError-kind error when
// the row is not a mapping.
Json score_top30_coin(const Json& coin);

// The strength of a coin: 50 + 3 h1 + 0.6 h24 + min(100 vol/cap, 10) (the last term 0 without
// a positive cap), clamped to 0..100 and rounded to one decimal.
double top30_strength(double change_1h, double change_24h, double volume, double market_cap) noexcept;

// A keyed digest of a feed reply's text, by which a pass tells a reply that repeats the last
// one from a changed one without keeping the last text: GMAC (the GHASH polynomial under AES)
// with a key drawn at random for each digester, so no reply can be made to collide with another
// by a sender that never sees a digest. It runs on the processor's carry-less multiply and AES
// instructions: a pass digests megabytes of replies every 15 s, and SHA-256 on a processor
// without SHA instructions was a tenth of the discovery thread. Thread-safe (each call uses a
// context of its own).
class ReplyDigester {
 public:
  using Digest = std::array<std::uint8_t, 16>;
  ReplyDigester();
  ~ReplyDigester();
  ReplyDigester(const ReplyDigester&) = delete;
  ReplyDigester& operator=(const ReplyDigester&) = delete;
  // None when the library fails (the reply is then read whole, as one that changed).
  std::optional<Digest> digest(std::string_view text) const;

 private:
  std::array<unsigned char, 16> key_{};
  evp_mac_st* mac_ = nullptr;  // the library's GMAC; null when it is unavailable
};

// ---- the feeds component ------------------------------------------------------------------

// What the feeds ask of the rest of the market service.
class DiscoverySteps {
 public:
  // Whether the Helius stream is on (a live Helius price wins over a manual refresh's pair).
  virtual bool live_trade_prices_enabled() const = 0;
  // The held mints, which the enrichment takes first (market lock held).
  virtual std::vector<std::string> priority_mints_locked() const = 0;
  // The Scout's quality check of an enriched record (market lock held); absent when no Scout
  // takes part.
  virtual std::optional<QualityVerdict> quality_check(TokenRecord& record) = 0;
  // The recording of one enrichment pass. Opening it takes the market lock (never open it
  // while holding that lock), which stays held until `commit`. `enriched` runs after the pass
  // updated a record: its price history, and its price as a quote when the pair had one, with
  // the verdict and the record's fields set at once. `commit` writes the pass's quotes in one
  // store transaction with the market lock released; store errors propagate from it.
  class EnrichmentRecording {
   public:
    virtual ~EnrichmentRecording() = default;
    virtual void enriched(const TokenRecord& record, bool priced) = 0;
    virtual void commit() = 0;
  };
  virtual std::unique_ptr<EnrichmentRecording> begin_enrichment() = 0;
  // An enrichment or manual refresh failure text, shown where the socket's state is shown;
  // with `unless_socket_up` only while the PumpPortal socket is down.
  virtual void show_feed_failure(const std::string& text, bool unless_socket_up) = 0;
  // The service's run and pause flags, which the loop obeys.
  virtual bool market_running() const = 0;
  virtual bool market_paused() const = 0;

 protected:
  ~DiscoverySteps() = default;
};

// `DiscoveryFeeds`: public discovery. DexScreener's profile, boost and search feeds register
// new tokens, the token batch endpoint keeps every registry record's market data fresh, the
// dashboard's manual refresh does both at once, and CoinGecko's 30 largest coins give a
// market-regime snapshot. Feeds are hints only: a token found here is registered and screened,
// never approved.
//
// Thread-safety: guarded by the market lock (passed in) for the registry reads and writes, the
// search and enrichment cursors and the top-30 fields; the feed counts, the error text and the
// poll time are self-synchronised. Network calls run without the market lock. Lock order:
// platform/lock_order.h.
class DiscoveryFeeds {
 public:
  // The result of a manual refresh.
  struct MarketRefreshResult {
    bool ok = true;
    int64_t discovered = 0;   // tokens newly registered from the feeds
    int64_t updated = 0;      // registry records updated from the batch reply
    int64_t refreshed_at = 0; // ms
    Json to_json() const;
  };
  // A copy of the top-30 market snapshot.
  struct Top30Snapshot {
    std::vector<Top30Coin> coins;
    int64_t updated_at = 0;  // ms; 0 before the first successful refresh
    std::string error;
    std::size_t count = 0;
    // {coins: [each coin's JSON], updated_at, error, count}.
    Json to_json() const;
  };

  // Reads the CoinGecko and Pump launchpad base addresses (settings TAVRIN_COINGECKO_URL and
  // TAVRIN_PUMP_LAUNCHPAD_URL). Everything passed in must outlive the feeds.
  DiscoveryFeeds(std::recursive_mutex& lock, const Clock& clock, const EnvStore& env, const MarketFetcher& fetcher,
                 MarketRegistry& registry, DiscoverySteps& steps);
  DiscoveryFeeds(const DiscoveryFeeds&) = delete;
  DiscoveryFeeds& operator=(const DiscoveryFeeds&) = delete;

  // One feed pass over the four DexScreener feeds and the rotating search: the Solana hints
  // in order of first appearance (the first feed that names a mint wins). A failing feed is
  // recorded in the error text and leaves its count in the feed counts.
  std::vector<Json> dex_discovery_profiles();
  // Registers the hints whose mints the registry does not hold yet, each with a "new_token"
  // event. `event_source` replaces the hints' own `discovery_source` when given. Returns the
  // number of tokens registered.
  int64_t register_discovery_hints(const std::vector<Json>& hints,
                                   const std::optional<std::string>& event_source = std::nullopt);
  // One enrichment pass: priority mints (at most 20) and a rotating window of the registry,
  // at most 60 mints in batches of 30, each record updated from its deepest pair.
  void enrich_registry();
  // One cycle of the discovery loop without its pause; false when services are paused and
  // nothing was done.
  bool discovery_cycle();
  // Body of the discovery thread: cycles, 2 s apart (0.25 s steps while paused), while the
  // service runs and is not shutting down.
  void discovery_loop(LoopSignal& signal);
  // The dashboard's manual refresh: a feed pass, then one batch of up to 30 registry mints
  // from the rotating cursor. A failure of the batch fetch is raised to the caller, after the
  // feed pass has registered its new tokens.
  MarketRefreshResult refresh_now();
  // Refreshes the top-30 snapshot at most once per 60 s across all callers; never raises.
  void refresh_top30();
  Top30Snapshot top30_snapshot() const;

  // Feed label -> tokens seen in its last poll.
  Json sources() const { return sources_.get(); }
  // The failures of the last feed pass ("" when none).
  std::string error() const { return error_.get(); }
  // Ms of the last completed feed pass; 0 before the first.
  int64_t last_poll() const { return last_poll_.load(); }
  // The rotation cursors of the search queries and the enrichment window.
  int64_t search_cursor() const;
  int64_t enrich_cursor() const;

  const std::string& coingecko_url() const { return coingecko_url_; }
  const std::string& pump_launchpad_url() const { return pump_launchpad_url_; }

 private:
  // Applies the kept pairs of a batch reply (each with a base address) to their registry
  // records (market lock held).
  int64_t apply_enrichment(const std::vector<DexPair>& pairs, bool manual);

  // A feed pass's hints before they are built: a kept row of a reply that repeats the last
  // pass's is held as its mint and its text, and becomes a hint only if its mint is not
  // registered. The loop meets the same replies pass after pass, and nearly all of their kept
  // rows name registered tokens, so building each of them only to find it known was most of
  // the pass's reading.
  struct PassHints;
  PassHints feed_pass();
  // `register_discovery_hints` of the pass's hints, each built only when its mint is new.
  int64_t register_pass_hints(PassHints& pass, const std::optional<std::string>& event_source);
  // `register_discovery_hints` of one hint: whether it was registered.
  bool register_hint(const Json& hint, const std::optional<std::string>& event_source);

  std::recursive_mutex& lock_;
  const Clock& clock_;
  const MarketFetcher& fetcher_;
  MarketRegistry& registry_;
  DiscoverySteps& steps_;
  const std::string coingecko_url_;
  const std::string pump_launchpad_url_;

  // Self-synchronised.
  std::atomic<int64_t> last_poll_{0};
  Guarded<std::string> error_;
  Guarded<Json> sources_{Json::object()};

  // What a feed pass read of each of the four feeds' replies: the feeds often list the same
  // tokens pass after pass, and a reply the same as last time (its size and digest) keeps the
  // same rows, so of it only those rows are read again. A reading holds only while every feed
  // before it in the pass was also the same, since the rows a feed keeps depend on the mints
  // met before it.
  static constexpr std::size_t FEED_COUNT = 4;
  struct FeedReading {
    bool valid = false;
    std::size_t size = 0;
    ReplyDigester::Digest digest{};
    // Where each kept row is in the reply's text, and its mint in the row's text (a mint
    // length of 0: the mint is written with escapes, and the row is read to find it).
    struct Kept {
      uint32_t offset = 0;
      uint32_t length = 0;
      uint32_t mint_offset = 0;
      uint32_t mint_length = 0;
    };
    std::vector<Kept> kept;
    int64_t count = 0;
  };
  const ReplyDigester digester_;
  std::mutex readings_lock_;  // guards `readings_`; held only to copy them, never over a fetch
  std::array<FeedReading, FEED_COUNT> readings_;

  // State below is guarded by the market lock.
  int64_t search_cursor_ = 0;
  int64_t enrich_cursor_ = 0;
  std::vector<Top30Coin> top30_coins_;
  int64_t top30_updated_at_ = 0;
  std::string top30_error_ = "Waiting for top-30 market snapshot";
  double last_top30_poll_ = 0.0;  // clock seconds
};

}  // namespace tavrin
