// The market view the analysis bots and the scout read (`_adapter`), the per-timeframe chart
// signals of a mint (`_timeframe_signals`) and the broad-market regime.
//
// A view holds at most 128 coins when the market offers more: the 24 readiest by rank, then
// the 104 least recently included others, so every candidate gets its turn. A coin's candles
// are synthetic: one per recent accepted price (at least six), so the scout reads the price
// path; the strategy's own evidence is the coin's typed `timeframes` (completed bars per label).
//
// Thread-safety: not thread-safe; the scan loop owns one builder (the inclusion stamps).
// `build_coin`, `timeframe_signals` and `market_regime` are pure apart from the market
// reads, which copy under the market's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent_engine/engine_market.h"
#include "market_data/registry_order_cache.h"
#include "agent_team/market_view.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/chart_signals.h"

namespace tavrin {

inline constexpr std::size_t VIEW_LIMIT = 128;
inline constexpr std::size_t VIEW_READY = 24;
inline constexpr std::size_t ADAPTED_STAMP_LIMIT = 20000;

struct MarketRegime {
  int positive = 0;
  int negative = 0;
  double strength = 50.0;
  std::size_t assets = 0;
  std::string regime = "mixed";  // "risk-on", "risk-off" or "mixed"
  std::string tag = "MIXED";     // POSITIVE, NEGATIVE or MIXED

  // Field by field, the strength bit for bit (its text is what a coin shows).
  bool same_as(const MarketRegime& other) const;
};
MarketRegime market_regime(const std::vector<Top30Coin>& top30_coins);

// Timeframe label -> result, in TIMEFRAMES order. "1m" only when `priority_entry_enabled`
// (default true), `volatility_trade` or a non-empty `primary_strategy`. A series whose last bar
// ended more than one bar length before `now_ms` is stale: both signals "none".
TimeframeResults timeframe_signals(EngineMarket& market, const std::string& mint, const Json& settings, int64_t now_ms);

// How many of the newest price points the synthetic candles read.
inline constexpr std::size_t SYNTHETIC_POINTS = 80;

// The six-or-more synthetic candles of a price path (see the header comment); the last six get
// `volume` = max(1, one-minute SOL flow).
std::vector<Candle> synthetic_candles(const PriceHistory& history, double price, double flow_sol);

// What the coin of one token is made of, as read from the market at one moment: the record's
// fields the coin shows, the newest price points, the chart signals and what the settings
// decide of it. Two readings that are the same make the same coin, so a reader that sees the
// same reading again may keep the coin it made of the first.
struct CoinInputs {
  std::string mint;
  double price = 0.0;  // the record's, or the newest point's; positive and finite
  int64_t buys = 0;
  int64_t sells = 0;
  double buy_sol = 0.0;
  double sell_sol = 0.0;
  double ratio = 0.0;
  std::string dex;
  std::optional<int64_t> quote_timestamp;
  PriceHistory tail;  // the newest SYNTHETIC_POINTS points
  bool volatility_mode = false;
  std::shared_ptr<const TimeframeResults> frames;  // never null

  // Every field the same, numbers bit for bit (a -0 prints otherwise than a 0).
  bool same_as(const CoinInputs& other) const;
};

// The coin of a reading, without the market regime's texts.
Coin coin_of(const CoinInputs& inputs);
// What a view's coins show of the market regime.
struct RegimeTexts {
  std::string regime;
  std::string note;      // first of the news
  std::string strength;  // last of the chatter
};
RegimeTexts regime_texts(const MarketRegime& regime);
void show_regime(Coin& coin, const RegimeTexts& texts);

class MarketViewBuilder {
 public:
  MarketViewBuilder(const Clock& clock, EngineMarket& market) : clock_(clock), market_(market) {}

  // The view of the market's trade candidates, or of the one token `only_mint` (empty when
  // the registry does not hold it). `priority_rows` are the mints with a priority watchlist row.
  std::shared_ptr<ListedMarketView> build(const Json& settings, const std::optional<std::string>& only_mint = std::nullopt);

  // The coin of one token, or nothing when it has no positive price.
  std::optional<Coin> build_coin(const TokenRecord& token, const Json& settings,
                                 const std::set<std::string, std::less<>>& watchlist_mints, int64_t now_ms);
  // What `build_coin` reads of the market for the coin of `token`; nothing (and no candles
  // read) when it has no positive price. `watchlisted`: the mint has a priority watchlist row.
  std::optional<CoinInputs> coin_inputs(const TokenRecord& token, const Json& settings, bool watchlisted,
                                        int64_t now_ms);

  // mint -> monotonic seconds of its last inclusion in a large view.
  const std::unordered_map<std::string, double>& adapted_at() const noexcept { return adapted_at_; }

 private:
  // What the choice reads of a candidate (under the market's lock): whether its setup is
  // ready on a fresh quote, and its rank score. What it reads of the stored setup and rank is
  // kept from the last pass while the record holds the same ones (shared and never changed in
  // place; marks of them are kept, which do not keep replaced ones alive): a pass asks it of
  // every candidate.
  CandidateKey candidate_key(const TokenRecord& token, int64_t now_ms);
  // The positions of the view's coins among the offered candidates; stamps the chosen ones'
  // inclusion when the market offers more than the view holds.
  std::vector<std::size_t> choose(std::span<const Text> mints, std::span<const CandidateKey> keys);

  // The coin's timeframe signals: the ones made last while the market hands back the same
  // one-minute bars (every label's series is then the same), the "1m" label is in or out as
  // then, and no label's staleness turned since; else new ones (then kept).
  std::shared_ptr<const TimeframeResults> frames_of(const std::string& mint, const Json& settings, int64_t now_ms);
  // Forgets the signals no view used for a minute, and all but the last view's while they
  // hold more than FRAME_MEMO_CANDLES candles.
  void prune_frame_memos(double now);

  struct FrameMemo {
    CandleBars minutes;
    bool one_minute = false;
    int64_t valid_from = 0;  // the clock window [valid_from, valid_until) of the staleness
    int64_t valid_until = 0;
    std::shared_ptr<const TimeframeResults> frames;
    std::size_t candles = 0;
    double used_at = 0.0;  // monotonic seconds
    uint64_t used_by = 0;  // the last view that used it
  };
  static constexpr std::size_t FRAME_MEMO_CANDLES = 60000;
  std::unordered_map<std::string, FrameMemo> frame_memos_;
  std::size_t frame_memo_candles_ = 0;  // the candles the memos' signals hold
  double frame_memos_pruned_at_ = 0.0;
  uint64_t view_number_ = 0;  // views built so far

  struct KeyParts {
    SharedJsonMark setup;
    SharedJsonMark rank;
    bool setup_ready = false;
    double score = 0.0;
  };

  const Clock& clock_;
  EngineMarket& market_;
  std::unordered_map<std::string, double> adapted_at_;
  RegistryOrderCache<KeyParts> key_parts_;  // the last pass's candidates
  // The last large pass's candidates with their inclusion stamps (0 for never included), in
  // the order `choose` was given them: a pass finds most stamps there instead of hashing
  // thousands of mints into `adapted_at_`, which it mirrors for those mints.
  RegistryOrderCache<double> stamp_order_;
};

}  // namespace tavrin
