// Chart arithmetic shared by the analysis bots, the Scout, the strategy evaluator and the
// engine: the exponential moving average, the 9/21 EMA crossover, the TheStrat bar
// combinations, the candle timeframes, the per-token buffer of observed one-minute candles,
// the contiguous-tail rule, the EMA-cross review and the near-cross precondition.
//
// Every EMA here starts at the first value and moves by 2 / (n + 1) per later value (no
// simple-average seed), so callers pass whole series, oldest first. Signals are only ever
// computed on the contiguous tail of a candle series: a data gap must not confirm anything.
//
// Thread-safety: the free functions are pure and may be called from any thread.
// `ObservedCandleBuffer` is a plain value without a lock; its owner (the market service)
// appends to it and reads it under its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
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

// ---- moving averages --------------------------------------------------------------------

// Last value of EMA(length); 0.0 for an empty list. Non-finite values read as 0.0 and a
// non-finite length as 1.0.
double ema_value(std::span<const double> values, double length = 1.0);

// The whole EMA(period) series, one value per input, the first equal to the first input.
std::vector<double> ema_series(std::span<const double> values, double period);

// ---- 9/21 EMA crossover -------------------------------------------------------------------

struct EmaCrossover {
  std::string_view signal = SIGNAL_NONE;  // "buy", "sell" or "none"
  double ema9 = 0.0;
  double ema21 = 0.0;

  bool operator==(const EmaCrossover&) const = default;
};

// Closes that are not finite and above 0 are skipped. Fewer than 22 usable closes give
// ("none", 0, 0). A signal is only a cross between the last two usable closes.
EmaCrossover ema_crossover(std::span<const Candle> candles);

// ---- TheStrat combinations ----------------------------------------------------------------

struct StratSignal {
  std::string_view signal = SIGNAL_NONE;  // "buy", "sell" or "none"
  std::string_view combo;                 // e.g. "212 BLR"; empty when nothing matched
  double trigger = 0.0;                   // second-last high (buy) or low (sell)

  bool operator==(const StratSignal&) const = default;
};

// The first matching combination of the last three bar kinds, or ("none", "", 0.0); needs
// at least four candles.
StratSignal strat_signal(std::span<const Candle> candles);

// ---- timeframes and the contiguous tail -----------------------------------------------

struct Timeframe {
  std::string_view label;
  int64_t seconds;
};

// Iteration order matters: consumers take the first timeframe that shows a hit.
inline constexpr std::array<Timeframe, 7> TIMEFRAMES{{
    {"1m", 60},
    {"2m", 120},
    {"3m", 180},
    {"5m", 300},
    {"15m", 900},
    {"30m", 1800},
    {"1h", 3600},
}};

// The last run of candles whose starts step by exactly `seconds` x 1000 ms (a gap, a repeated
// start or a step back begins a new run). Empty for an empty input.
std::vector<Candle> contiguous_candles(std::span<const Candle> candles, int64_t seconds);

// ---- observed one-minute candles ----------------------------------------------------------

// One bucket row: [open, high, low, close] in USD.
using ObservedRow = std::array<double, 4>;

// One observed minute: its start (ms), its prices and the time of the latest observation
// folded into it.
struct ObservedMinute {
  int64_t start = 0;
  ObservedRow row{};
  int64_t last = 0;

  bool operator==(const ObservedMinute&) const = default;
};

// The minutes are kept in one flat list, oldest first: observations only ever move forward,
// so a new minute is always the last one, and every live token holds one of these (a tree
// node per minute and field cost about three times the numbers it held).
class ObservedCandleBuffer {
 public:
  static constexpr std::size_t MAX_BUCKETS = 128;
  static constexpr int64_t BUCKET_MS = 60000;

  // Folds an accepted observation into its minute. The timestamp's fraction is dropped;
  // observations that are not strictly newer than the last one, or whose price is not finite
  // and above 0, are ignored (never merged).
  void append(double timestamp, double price);

  // The buffer's rows as candles (volume 0: observed quotes carry no traded volume), oldest
  // first. Only "1m" is ever filled.
  std::vector<Candle> candles(std::string_view label = "1m") const;

  // The observed minutes, oldest first, at most MAX_BUCKETS.
  std::span<const ObservedMinute> minutes() const { return minutes_; }

  // Time (ms) of the latest accepted observation; 0 before the first.
  int64_t last_timestamp = 0;

 private:
  std::vector<ObservedMinute> minutes_;
};

// ---- evaluation over raw observations -----------------------------------------------------

// Completed buckets of `seconds` width folded from the observations with a time above 0,
// a finite price above 0 and a time not after now, in time order: open is the first price,
// high the maximum, low the minimum, close the last price and volume the number of
// observations. A bucket is completed when its start plus the width is not after now.
std::vector<Candle> aggregate_price_history(std::span<const PricePoint> history, int64_t seconds,
                                            int64_t now_ms);

using EmaCrossoverFn = std::function<EmaCrossover(std::span<const Candle>)>;
using StratSignalFn = std::function<StratSignal(std::span<const Candle>)>;

// Builds a timeframe result from its contiguous completed candles.
TimeframeResult timeframe_result(std::vector<Candle> candles, const EmaCrossoverFn& crossover,
                                 const StratSignalFn& strat);

// For each timeframe at `now_ms`: aggregate, keep the contiguous tail and run the two signal
// functions.
TimeframeResults evaluate_timeframes(std::span<const PricePoint> history, const EmaCrossoverFn& crossover,
                                     const StratSignalFn& strat, int64_t now_ms);
// The same, written over `results`: a caller that evaluates again and again (a scan over its
// tokens) keeps one `results` and the candle storage of every timeframe is reused, instead of
// about 200 KB of candles allocated and freed per call for 2,000 observations.
void evaluate_timeframes(std::span<const PricePoint> history, const EmaCrossoverFn& crossover,
                         const StratSignalFn& strat, int64_t now_ms, TimeframeResults& results);


// ---- EMA-cross review ---------------------------------------------------------------------

inline constexpr int EMA_REVIEW_REQUIRED_BARS = 22;
inline constexpr double EMA_APPROACH_GAP_LIMIT_PCT = 0.25;

struct EmaReview {
  bool enabled = false;
  bool data_ready = false;
  bool approaching = false;
  bool crossed = false;
  bool review_candidate = false;
  std::string phase = "watching";  // "watching", "approaching" or "confirmed"
  std::optional<int64_t> signal_bar;
  int64_t cycle = 0;
  int required_bars = EMA_REVIEW_REQUIRED_BARS;
  std::string reason;
  std::optional<int64_t> available_bars;

  // Present once the review reached its EMA computation (`data_ready`).
  double ema9 = 0.0;
  double ema21 = 0.0;
  double previous_ema9 = 0.0;
  double previous_ema21 = 0.0;
  double gap_pct = 0.0;
  double approach_gap_limit_pct = EMA_APPROACH_GAP_LIMIT_PCT;
  int64_t quote_at = 0;
};

// Reviews an approaching or confirmed upward 9/21 EMA cross on the completed one-minute bars
// of the shared candle series at `now_ms`.
// Whether the settings select the EMA-cross review: without it `ema_review` reads no bar.
bool ema_review_selected(const Json& settings);
EmaReview ema_review(const TokenRecord& token, std::span<const Candle> bars, const Json& settings, int64_t now_ms);

// Fields in order; the EMA fields only when `data_ready`, `signal_bar` and `available_bars`
// only once set.
Json to_json(const EmaReview& review);

// ---- near 9/21 upside cross ---------------------------------------------------------------

struct NearCrossReading {
  bool ready = false;
  bool passed = false;
  // Present when ready.
  double ema9 = 0.0;
  double ema21 = 0.0;
  double gap_pct = 0.0;
  std::array<double, 3> gap_history_pct{};  // oldest first
  bool narrowing = false;
  bool upside_approach = false;
  bool holding = false;
  std::string reason;
};

// Measured precondition on the closes of completed one-minute bars (oldest first) and the
// current quote price.
NearCrossReading near_upside_cross(std::span<const double> closes, double price);

Json to_json(const NearCrossReading& reading);

}  // namespace tavrin
