// Trend Wave: the selectable strategy `trend_wave`.
//
// On the newest 64 completed, contiguous one-minute candles it looks for an uptrend (EMA 8
// above EMA 20, price above EMA 20), a WaveTrend oversold dip or bullish cross, RSI or ADX
// confluence and a bullish trigger candle, and puts its stop under the swing low of the last
// six candles. The mirror-image short setup is reported as an alert only: the spot engine
// never sells short, so a short signal never authorises anything.
//
// `evaluate` produces the strategy setup, `plan` the trade plan that replaces the chart plan
// for a Trend Wave candidate, `fill_limits` rebases the target on the actual fill.
// Pure computations on copies passed in; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/token_record.h"

namespace tavrin::trend_wave {

inline constexpr int MINIMUM = 64;
inline constexpr double RISK_MULTIPLE_FLOOR = 1.8;
inline constexpr double PLAN_LIFETIME_SECONDS = 30.0;
inline constexpr std::string_view PLAN_VERSION = "trend-wave-v1";
inline constexpr std::string_view NAME = "Trend Wave";

// The module's lenient reader: a finite number (a flag reads as 1 or 0, text as a decimal
// number with blanks around it) or the default.
double num(const Json& value, double fallback = 0.0);

struct Indicators {
  double ema8 = 0.0;
  double ema20 = 0.0;
  std::vector<double> wt;         // WaveTrend, one value per candle
  std::vector<double> wt_signal;  // mean of the WaveTrend value and up to three before it
  double rsi = 50.0;
  double adx = 0.0;
  double atr = 0.0;
};

// The indicators over the usable candles, oldest first (normally the 64 of a setup).
Indicators indicators(const std::vector<Candle>& bars);

// The Trend Wave strategy setup. `confirmations` is accepted for call compatibility with the
// other strategies and not used. `now_ms` is the caller's clock.
Json evaluate(const TokenRecord& token, const std::vector<Candle>& bars, const Json& settings, int64_t now_ms,
              const Json& confirmations = Json::object());

// Levels and trade plan of a current long Trend Wave setup entered at `entry`.
struct PlanLevels {
  double entry = 0.0;
  double stop = 0.0;
  double target = 0.0;
  double risk_pct = 0.0;
  double reward_pct = 0.0;
  double risk_reward = 0.0;
  Json plan;  // the trade plan, version "trend-wave-v1"
};

// Raises ValueError "Trend Wave needs current long setup with a valid swing stop" unless
// `setup` is a long Trend Wave setup with 0 < stop < entry.
PlanLevels plan_levels(const Json& setup, double entry, const Clock& clock);

// The level report of a Trend Wave candidate: `opportunity.extras` "selected_setup" must be a
// current long Trend Wave setup and `opportunity.price` the entry; the report carries the
// trade plan as its "plan" member. Raises ValueError as `plan_levels` does.
LevelReport plan(const Opportunity& opportunity, const Clock& clock);

// (stop, target) for a buy filled at `entry`: for a Trend Wave plan the swing stop stays and
// the reward is rebased on the fill; any other plan (or none) keeps the caller's defaults.
std::pair<double, double> fill_limits(const Json& plan, double entry, double default_stop,
                                      double default_target);

}  // namespace tavrin::trend_wave
