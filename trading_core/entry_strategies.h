// The catalog of selectable long-only spot entry strategies and the evaluator that judges
// the selected one for one token on completed one-minute candles.
//
// The result, the strategy setup, says whether enough fresh data exists, whether the
// strategy's pattern, the buy pressure, the measured volume and the enabled confirmations
// hold, lists the failing checks, gives the entry zone and a score, and sets `triggered` when
// everything holds. A triggered setup is only a candidate for the agents' review: the
// evaluator reads its inputs, never changes them and never authorises an order.
// `trend_wave` is routed to its own evaluator (trading_core/trend_wave.h).
//
// Pure computations on copies passed in; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/token_record.h"

namespace tavrin {

struct CatalogEntry {
  std::string_view key;
  std::string_view name;         // the setup's display name
  std::string_view description;  // one sentence for the dashboard
};

// The selectable strategies, in the order of STRATEGIES (trading_core/team_tables.h).
inline constexpr std::array<CatalogEntry, 7> CATALOG{{
    {"momentum_breakout", "Momentum and Breakout",
     "Buys a completed breakout above the recent highs while the quote stays close to the breakout close, "
     "with buy pressure and measured activity."},
    {"ema_cross", "9/21 EMA Upward Crossover",
     "Buys a completed upward EMA 9/21 cross; an approaching cross only prioritises review."},
    {"ema_pullback", "9/21 EMA Pullback",
     "Buys a completed bullish reclaim after a pullback to a rising EMA 9 above a rising EMA 21."},
    {"vwap_reclaim", "VWAP Reclaim",
     "Buys a reclaim of the rolling 12-bar VWAP followed by a retest that holds."},
    {"macd_cross", "MACD Signal Crossover",
     "Buys a fresh bullish MACD 12/26 cross above its 9-period signal line with a rising EMA 26."},
    {"volatility_chase", "Volatility Momentum Chase",
     "Joins a volatile upward move with strong measured buy flow and expanding volume, chasing a bounded "
     "distance above the last close."},
    {"trend_wave", "Trend Wave",
     "Buys an uptrend's WaveTrend dip or bullish cross with RSI or ADX confluence and a bullish trigger "
     "candle."},
}};

// The keys of CATALOG.
inline constexpr std::array<std::string_view, 7> SUPPORTED = {
    "momentum_breakout", "ema_cross",        "ema_pullback", "vwap_reclaim",
    "macd_cross",        "volatility_chase", "trend_wave",
};

// Completed one-minute candles each strategy needs at least.
inline constexpr std::array<std::pair<std::string_view, int>, 7> MINIMUMS{{
    {"momentum_breakout", 7},
    {"ema_cross", 22},
    {"ema_pullback", 24},
    {"vwap_reclaim", 14},
    {"macd_cross", 60},
    {"volatility_chase", 6},
    {"trend_wave", 64},
}};

// The newer strategy family.
inline constexpr std::array<std::string_view, 3> NEW_STRATEGIES = {"ema_pullback", "vwap_reclaim",
                                                                   "macd_cross"};

bool is_supported_strategy(std::string_view key) noexcept;
// The catalog entry of a key, or nullptr.
const CatalogEntry* catalog_entry(std::string_view key) noexcept;
// The MINIMUMS row of a key, or absent.
std::optional<int> strategy_minimum(std::string_view key) noexcept;

// The strategy setup of the settings' `primary_strategy` for `token` on its one-minute `bars`
// (any order) at `now_ms`; `confirmations` holds the callers' flags
// (`strat`: TheStrat buy signal, `ema`: the caller's EMA confirmation, replaced here when
// 22 contiguous candles exist).
Json evaluate_strategy(const TokenRecord& token, const std::vector<Candle>& bars, const Json& settings,
                       int64_t now_ms,
                       const Json& confirmations = Json::object());

// What `evaluate_strategy` reads of the settings besides what it hands on to the trend wave:
// the Scout gates hundreds of tokens a second under one settings record, and each of these
// reads is a search of its keys.
struct StrategyOptions {
  explicit StrategyOptions(const Json& settings);
  std::string key;             // "primary_strategy" as text ("" when null or absent)
  bool ema_on = false;         // "enable_ema_strategy"
  bool strat_on = false;       // "enable_thestrat_strategy"
  bool near_on = false;        // "near_ema_cross_enabled"
  double floor_5m = 750.0;     // "scout_volume_5m", not below 0
  double floor_1m = 150.0;     // "scout_volume_1m", not below 0
};
// The same with the options already read from these settings.
Json evaluate_strategy(const TokenRecord& token, const std::vector<Candle>& bars, const Json& settings,
                       const StrategyOptions& options, int64_t now_ms, const Json& confirmations);

// The key of a requested `primary_strategy`: null or "" gives "momentum_breakout"; anything
// that is not the text of a supported key raises ValueError "Choose one supported spot
// strategy; options require an options venue."
std::string validate_strategy(const Json& value);

// Candles the selected strategy needs before it can be judged: the largest of 24 with the
// near-cross option on, the strategy's MINIMUMS row (0 without one), and 24 for a strategy
// of NEW_STRATEGIES with the EMA confirmation on.
int minimum_history(const Json& settings);

namespace entry_strategies {

// Wilder RSI of closes (oldest first); absent with fewer than period + 1 closes.
std::optional<double> rsi(std::span<const double> closes, int period = 14);

// Last value of EMA(period) seeded with the first value; 0.0 for an empty list.
double ema(std::span<const double> values, double period);

}  // namespace entry_strategies

namespace extra_strategies {

struct Signal {
  bool hit = false;
  Json readings = Json::object();
};

// The MACD 12/26/9 signal ("macd_cross") on the usable candles (oldest first) at the quote
// `price`; `atr` is accepted for symmetry with the other signals. Any other key, or fewer
// than two candles, gives no hit and no readings.
Signal signal(std::string_view key, std::span<const Candle> bars, double price, double atr);

}  // namespace extra_strategies

}  // namespace tavrin
