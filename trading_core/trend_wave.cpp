/*
 * Judges from completed one-minute candles and a fresh quote whether a long or short setup holds,
 * and turns a long one into entry, stop and target levels. evaluate screens the candles and the
 * quote, feeds the window to indicators and writes checks, stops and targets into a JSON setup.
 * plan hands that setup to plan_levels, which keeps its stop but prices the target anew from the
 * opportunity's price; fill_limits does the same from the finished plan and the entry it is given.
 * No mutable state is shared: the setup and plan JSON carry everything, so a key renamed in one
 * step must be renamed in the next.
 */
#include "trading_core/trend_wave.h"
#include "platform/json_text.h"
#include "trading_core/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "platform/errors.h"
#include "trading_core/strategy_timeframes.h"

namespace tavrin::trend_wave {

namespace {

// Number of newest candles, the last one included, whose lowest low and highest high anchor the
// stops.
constexpr int SWING_BARS = 6;

const char* const WAITING_FOR_HISTORY = "Trend Wave needs 64 completed contiguous 1m candles";
const char* const WAITING_FOR_CANDLES = "Trend Wave waiting for contiguous fresh completed 1m candles";
const char* const WAITING_FOR_PRICE = "Trend Wave waiting for a fresh validated price";
const char* const PLAN_REFUSAL = "Trend Wave needs current long setup with a valid swing stop";
// The order must match the `values` arrays in Checks::to_json and Checks::failing, which pair
// names with flags by index alone.
const char* const CHECK_NAMES[] = {"trend", "wave", "momentum", "price_trigger", "entry_window"};

// The five conditions of one side. evaluate fills one instance for longs and one for shorts, and a
// side holds only when all five are true.
struct Checks {
  bool trend = false;
  bool wave = false;
  bool momentum = false;
  bool price_trigger = false;
  bool entry_window = false;

  bool all() const { return trend && wave && momentum && price_trigger && entry_window; }
  Json to_json() const {
    Json out = Json::object();
    const bool values[] = {trend, wave, momentum, price_trigger, entry_window};
    for (std::size_t i = 0; i < 5; ++i) {
      out[CHECK_NAMES[i]] = values[i];
    }
    return out;
  }
  // Names of the false conditions in CHECK_NAMES order; an empty array when all hold.
  Json failing() const {
    Json out = Json::array();
    const bool values[] = {trend, wave, momentum, price_trigger, entry_window};
    for (std::size_t i = 0; i < 5; ++i) {
      if (!values[i]) {
        out.push_back(CHECK_NAMES[i]);
      }
    }
    return out;
  }
};

// The setup in its field order; `direction`, `signal_bar` and `execution_supported` only
// when given.
struct Outcome {
  // Stays false for a short setup, which is reported through `short_signal` and `direction` alone.
  bool triggered = false;
  bool short_signal = false;
  std::optional<std::string> direction;
  double score = 0.0;
  bool data_ready = false;
  std::size_t available_bars = 0;
  // Starts as the history text, so the early return for too few candles needs no assignment; later
  // exits overwrite it.
  std::string reason = WAITING_FOR_HISTORY;
  Json readings = Json::object();
  bool near_enabled = false;
  bool near_confirmed = false;
  std::optional<int64_t> signal_bar;
  std::optional<bool> execution_supported;

  // Callable only on an rvalue because it moves `readings` out; the outcome is spent afterwards,
  // hence the std::move at each return in evaluate.
  Json to_json() && {
    Json out = Json::object();
    out["strategy"] = "trend_wave";
    out["name"] = NAME;
    out["triggered"] = triggered;
    out["short_signal"] = short_signal;
    if (direction) {
      out["direction"] = *direction;
    }
    out["score"] = score;
    out["data_ready"] = data_ready;
    out["required_bars"] = MINIMUM;
    out["available_bars"] = available_bars;
    out["reason"] = reason;
    out["readings"] = std::move(readings);
    out["near_ema_cross_enabled"] = near_enabled;
    out["near_ema_confirmed"] = near_confirmed;
    if (signal_bar) {
      out["signal_bar"] = *signal_bar;
    }
    if (execution_supported) {
      out["execution_supported"] = *execution_supported;
    }
    return out;
  }
};

// A typed field when it holds a finite value; else the same key as an untyped value (a value
// whose JSON type did not fit the typed field) read leniently.
double token_number(const TokenRecord& token, std::optional<double> typed, const char* key) {
  if (typed && std::isfinite(*typed)) {
    return *typed;
  }
  // With neither a finite typed value nor a readable extra the result is 0.0, which evaluate then
  // rejects as a price or as a hopelessly old quote time.
  const Json* extra = token.extra(key);
  return extra ? num(*extra) : 0.0;
}

// True only on the candle where the 9 EMA rises above the 21 EMA, so the signal lasts one candle.
// Equality on the candle before counts as not yet above: 1.00 against 1.00, then 1.02 against
// 1.01, is a cross.
bool fresh_upward_9_21_cross(const std::vector<double>& closes) {
  if (closes.size() < 2) {
    return false;
  }
  const std::vector<double> ema9 = ema_series_of(closes, 9);
  const std::vector<double> ema21 = ema_series_of(closes, 21);
  const std::size_t last = closes.size() - 1;
  return ema9[last - 1] <= ema21[last - 1] && ema9[last] > ema21[last];
}

}  // namespace

// Lenient reading that never throws on a wrong type and never returns a non-finite value unless
// the fallback is one. Null, arrays, objects, blank text and text with trailing characters give
// the fallback: " +1.5 " reads as 1.5, "1.5x" does not.
double num(const Json& value, double fallback) {
  double out = fallback;
  if (value.is_boolean()) {
    out = value.get<bool>() ? 1.0 : 0.0;
  } else if (value.is_number()) {
    out = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t begin = text.find_first_not_of(" \t\r\n\f\v");
    std::size_t end = text.find_last_not_of(" \t\r\n\f\v");
    if (begin == std::string::npos) {
      return fallback;
    }
    // std::from_chars does not accept a leading plus sign, so it is skipped by hand.
    if (text[begin] == '+') {
      ++begin;
    }
    const char* first = text.data() + begin;
    const char* last = text.data() + end + 1;
    double parsed = 0.0;
    auto [ptr, ec] = std::from_chars(first, last, parsed);
    if (ec != std::errc() || ptr != last) {
      return fallback;
    }
    out = parsed;
  } else {
    return fallback;
  }
  // from_chars does accept "inf" and "nan"; this check turns them into the fallback.
  return std::isfinite(out) ? out : fallback;
}

// Computes the readings over candles ordered oldest first. `wt` and `wt_signal` hold one value per
// candle, so evaluate can index them like its window; the others describe the newest candle only.
// An empty input returns the defaults.
Indicators indicators(const std::vector<Candle>& bars) {
  Indicators out;
  const std::size_t n = bars.size();
  if (n == 0) {
    return out;
  }
  std::vector<double> closes = closes_of(bars);
  out.ema8 = ema_last(closes, 8);
  out.ema20 = ema_last(closes, 20);

  // WaveTrend channel index of the typical price.
  std::vector<double> typical(n);
  for (std::size_t i = 0; i < n; ++i) {
    typical[i] = (bars[i].high + bars[i].low + bars[i].close) / 3.0;
  }
  std::vector<double> esa = ema_series_of(typical, 10);
  std::vector<double> deviation(n);
  for (std::size_t i = 0; i < n; ++i) {
    deviation[i] = std::abs(typical[i] - esa[i]);
  }
  std::vector<double> d = ema_series_of(deviation, 10);
  std::vector<double> ci(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A zero mean deviation means prices have not moved from their average; the index is then 0
    // instead of a division by zero.
    ci[i] = d[i] == 0.0 ? 0.0 : (typical[i] - esa[i]) / (0.015 * d[i]);
  }
  ema_series_into(ci, 21, out.wt);
  out.wt_signal.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The signal line is the mean of the latest four wave values, with fewer at the start: index 0
    // averages one value, index 2 averages three.
    const std::size_t from = i >= 3 ? i - 3 : 0;
    double sum = 0.0;
    for (std::size_t j = from; j <= i; ++j) {
      sum += out.wt[j];
    }
    out.wt_signal[i] = sum / static_cast<double>(i - from + 1);
  }

  // The neutral 50 satisfies neither the long (above 50) nor the short (below 50) test, so without
  // an RSI the momentum check rests on ADX alone.
  out.rsi = wilder_rsi(closes, 14).value_or(50.0);

  // Directional movement and true range per pair of successive candles, with Wilder sums.
  constexpr int period = 14;
  double sum_tr = 0.0;
  double sum_plus = 0.0;
  double sum_minus = 0.0;
  double adx = 0.0;
  int dx_count = 0;
  double dx_seed = 0.0;
  std::vector<double> ranges;
  ranges.reserve(n);
  for (std::size_t i = 1; i < n; ++i) {
    const Candle& a = bars[i - 1];
    const Candle& b = bars[i];
    const double tr = true_range(a, b);
    const double up = b.high - a.high;
    const double down = a.low - b.low;
    // Only the larger of the two moves counts, and only if positive: up 3 and down 1 gives plus 3
    // and minus 0, while equal moves give zero for both.
    const double plus_dm = (up > down && up > 0.0) ? up : 0.0;
    const double minus_dm = (down > up && down > 0.0) ? down : 0.0;
    ranges.push_back(tr);
    const std::size_t pair = i;  // 1-based pair number
    // The first 14 pairs only build the plain sums; pair 14 falls through and yields the first
    // directional index.
    if (pair <= static_cast<std::size_t>(period)) {
      sum_tr += tr;
      sum_plus += plus_dm;
      sum_minus += minus_dm;
      if (pair < static_cast<std::size_t>(period)) {
        continue;
      }
    } else {
      // Wilder smoothing drops a fourteenth of the old sum before adding the new value: a sum of
      // 28 and a range of 4 give 28 - 2 + 4 = 30.
      sum_tr = sum_tr - sum_tr / period + tr;
      sum_plus = sum_plus - sum_plus / period + plus_dm;
      sum_minus = sum_minus - sum_minus / period + minus_dm;
    }
    const double plus_di = sum_tr == 0.0 ? 0.0 : 100.0 * sum_plus / sum_tr;
    const double minus_di = sum_tr == 0.0 ? 0.0 : 100.0 * sum_minus / sum_tr;
    const double di_sum = plus_di + minus_di;
    const double dx = di_sum == 0.0 ? 0.0 : 100.0 * std::abs(plus_di - minus_di) / di_sum;
    ++dx_count;
    // The first ADX is the mean of 14 directional indices, the later ones are smoothed. As the
    // first index comes at pair 14, the first ADX comes at pair 27, which takes 28 candles; with
    // fewer it stays 0.
    if (dx_count < period) {
      dx_seed += dx;
    } else if (dx_count == period) {
      adx = (dx_seed + dx) / period;
    } else {
      adx = (adx * (period - 1) + dx) / period;
    }
  }
  out.adx = dx_count >= period ? adx : 0.0;

  // This average range is the plain mean of the last 14 true ranges, not the Wilder sum used above
  // for ADX.
  double tr_sum = 0.0;
  const std::size_t from = ranges.size() > static_cast<std::size_t>(period) ? ranges.size() - period : 0;
  for (std::size_t i = from; i < ranges.size(); ++i) {
    tr_sum += ranges[i];
  }
  out.atr = tr_sum / period;
  return out;
}

// Returns a setup in every case. Three gates (enough candles, a current unbroken window, a fresh
// validated quote) leave early with `data_ready` false and their own reason; the signal is judged
// only after all three. The confirmations argument is ignored.
Json evaluate(const TokenRecord& token, const std::vector<Candle>& bars, const Json& settings,
              int64_t now_ms, const Json& /*confirmations*/) {
  const int64_t now = now_ms;
  Outcome outcome;
  outcome.near_enabled = flag_at(settings, "near_ema_cross_enabled", false);

  const std::vector<Candle> window =
      usable_minute_candles(bars, now, static_cast<std::size_t>(MINIMUM), CandleScreen::strict_volume);
  outcome.available_bars = window.size();
  if (window.size() < static_cast<std::size_t>(MINIMUM)) {
    return std::move(outcome).to_json();
  }
  const Candle& last = window.back();
  // Time since the newest candle closed. Negative means it is still running; a full bar or more
  // means a newer completed candle should exist, so the window is stale.
  const int64_t since_end = now - (last.timestamp + STRATEGY_BAR_MS);
  if (!newest_bars_follow(window, window.size()) || since_end < 0 || since_end >= STRATEGY_BAR_MS) {
    outcome.reason = WAITING_FOR_CANDLES;
    return std::move(outcome).to_json();
  }
  const double price = token_number(token, token.price, "price");
  const double quoted_at = token.price_updated_at ? static_cast<double>(*token.price_updated_at)
                                                  : token_number(token, std::nullopt, "price_updated_at");
  // A missing quote time reads as 0 and makes the age enormous, so it fails the age limit. A
  // negative age, a quote from the future, is refused too.
  const double quote_age = static_cast<double>(now) - quoted_at;
  if (token.quote_validation_status.value_or("") != "validated" || price <= 0.0 ||
      quote_age > FRESH_QUOTE_MS || quote_age < 0.0) {
    outcome.reason = WAITING_FOR_PRICE;
    return std::move(outcome).to_json();
  }

  outcome.data_ready = true;
  const Indicators ind = indicators(window);
  const std::size_t n = window.size();
  const double body = std::abs(last.close - last.open);
  const double lower_wick = std::min(last.open, last.close) - last.low;
  const double upper_wick = last.high - std::max(last.open, last.close);
  const double wt_now = ind.wt[n - 1];
  const double sig_now = ind.wt_signal[n - 1];
  const double wt_before = ind.wt[n - 2];
  const double sig_before = ind.wt_signal[n - 2];
  const bool bullish_cross = wt_before <= sig_before && wt_now > sig_now;
  const bool bearish_cross = wt_before >= sig_before && wt_now < sig_now;

  // Extremes of the three candles before the newest. The newest is left out because its close
  // could not exceed a high that includes its own.
  double high_before = window[n - 4].high;
  double low_before = window[n - 4].low;
  for (std::size_t i = n - 4; i < n - 1; ++i) {
    high_before = std::max(high_before, window[i].high);
    low_before = std::min(low_before, window[i].low);
  }
  // The wick must be 1.5 times the body and also a fifth of the average range, so a candle with a
  // tiny body does not pass on a tiny wick. Body 2 and range 5 give max(3, 1) = 3.
  const double wick_floor = std::max(1.5 * body, 0.2 * ind.atr);
  const bool long_candle = last.close > last.open && (lower_wick >= wick_floor || last.close > high_before);
  const bool short_candle = last.close < last.open && (upper_wick >= wick_floor || last.close < low_before);

  // Extremes of the last five wave values, so a dip or peak still counts a few candles later: -63,
  // -58, -55, -50, -48 gives a low of -63 and passes the -60 test.
  double wt_low = wt_now;
  double wt_high = wt_now;
  for (std::size_t i = n - 5; i < n; ++i) {
    wt_low = std::min(wt_low, ind.wt[i]);
    wt_high = std::max(wt_high, ind.wt[i]);
  }

  Checks longs;
  longs.trend = price > ind.ema20 && ind.ema8 > ind.ema20;
  longs.wave = wt_low <= -60.0 || bullish_cross;
  // ADX measures strength without direction, so either reading is enough here; the direction comes
  // from the trend check.
  longs.momentum = ind.rsi > 50.0 || ind.adx >= 20.0;
  longs.price_trigger = long_candle;
  // The price may be at most 1 percent above the last close, never below it: a close of 2.00
  // allows 2.00 to 2.02.
  longs.entry_window = last.close <= price && price <= last.close * 1.01;

  // Mirror of the long checks. Both sides cannot hold at once, since one needs a close above the
  // open and the other a close below it.
  Checks shorts;
  shorts.trend = price < ind.ema20 && ind.ema8 < ind.ema20;
  shorts.wave = wt_high >= 60.0 || bearish_cross;
  shorts.momentum = ind.rsi < 50.0 || ind.adx >= 20.0;
  shorts.price_trigger = short_candle;
  shorts.entry_window = last.close * 0.99 <= price && price <= last.close;

  const bool fresh_cross = fresh_upward_9_21_cross(closes_of(window));
  outcome.near_confirmed = outcome.near_enabled && fresh_cross;
  // The optional 9/21 cross is an extra condition for longs only; shorts ignore the setting.
  const bool long_holds = longs.all() && (!outcome.near_enabled || fresh_cross);
  const bool short_holds = shorts.all();

  // Settings can raise the multiple but not lower it below the floor; an absent or unreadable
  // value gives the floor.
  const double risk_multiple =
      std::max(RISK_MULTIPLE_FLOOR, num(member_or_null(settings, "min_risk_reward"), RISK_MULTIPLE_FLOOR));
  double swing_low = last.low;
  double swing_high = last.high;
  for (std::size_t i = n - SWING_BARS; i < n; ++i) {
    swing_low = std::min(swing_low, window[i].low);
    swing_high = std::max(swing_high, window[i].high);
  }
  // Puts the stop a little beyond the swing, even when the average range is near zero. Price 100,
  // range 0.5 and swing low 98 give a buffer of 0.05 and a stop of 97.95; with a multiple of 2 the
  // target is 100 + 2.05 * 2 = 104.10.
  const double buffer = std::max(0.1 * ind.atr, 0.0001 * price);
  const double stop = swing_low - buffer;
  const double short_stop = swing_high + buffer;
  const double target = price + (price - stop) * risk_multiple;
  const double short_target = price - (short_stop - price) * risk_multiple;

  // A buffer larger than the swing low would push the stop to zero or below; such a setup does not
  // trigger.
  outcome.triggered = long_holds && stop > 0.0 && stop < price;
  outcome.short_signal = short_holds;
  if (long_holds) {
    outcome.direction = "long";
  } else if (short_holds) {
    outcome.direction = "short";
  }
  outcome.signal_bar = last.timestamp;
  // A fixed mark for a setup that holds, not a grade of its strength.
  outcome.score = (long_holds || short_holds) ? 0.78 : 0.0;
  outcome.execution_supported = long_holds;

  Json& r = outcome.readings;
  r["ema8"] = ind.ema8;
  r["ema20"] = ind.ema20;
  r["rsi"] = ind.rsi;
  r["adx"] = ind.adx;
  r["atr"] = ind.atr;
  r["wavetrend"] = wt_now;
  r["wavetrend_signal"] = sig_now;
  r["bullish_cross"] = bullish_cross;
  r["bearish_cross"] = bearish_cross;
  r["long_checks"] = longs.to_json();
  r["short_checks"] = shorts.to_json();
  r["entry_checks"] = longs.to_json();
  // Lists failing long checks only, and the waiting text below is built from it, for example
  // "Trend Wave waiting: wave, momentum".
  r["blocked_by"] = longs.failing();
  r["swing_low"] = swing_low;
  r["swing_high"] = swing_high;
  r["stop"] = stop;
  r["target"] = target;
  r["short_stop"] = short_stop;
  r["short_target"] = short_target;
  r["risk_reward"] = risk_multiple;
  r["entry_min"] = last.close;
  r["entry_max"] = last.close * 1.01;

  if (outcome.triggered) {
    outcome.reason = "Trend Wave LONG confirmed; risk review required";
  } else if (short_holds) {
    outcome.reason = "Trend Wave SHORT confirmed \u2014 signal only; spot shorts unsupported";
  } else {
    std::string reason = "Trend Wave waiting: ";
    bool first = true;
    for (const Json& name : r["blocked_by"]) {
      if (!first) {
        reason += ", ";
      }
      reason += name.get<std::string>();
      first = false;
    }
    outcome.reason = std::move(reason);
  }
  return std::move(outcome).to_json();
}

// Builds levels from a setup written by evaluate. It throws ValueError unless the strategy and a
// long direction match and the entry lies above a positive stop.
PlanLevels plan_levels(const Json& setup, double entry, const Clock& clock) {
  const Json& readings = member_or_null(setup, "readings");
  const double stop = num(member_or_null(readings, "stop"));
  const Json& strategy = member_or_null(setup, "strategy");
  const Json& direction = member_or_null(setup, "direction");
  const bool is_trend_wave = strategy.is_string() && strategy.get_ref<const std::string&>() == "trend_wave";
  const bool is_long = direction.is_string() && direction.get_ref<const std::string&>() == "long";
  // Passing this test guarantees a finite entry above zero, which the divisions by `entry` below
  // rely on.
  if (!is_trend_wave || !is_long || !std::isfinite(entry) || !(stop > 0.0 && stop < entry)) {
    throw ValueError(PLAN_REFUSAL);
  }
  const double risk_multiple =
      std::max(RISK_MULTIPLE_FLOOR, num(member_or_null(readings, "risk_reward"), RISK_MULTIPLE_FLOOR));
  // Uses the entry given here, not the price evaluate saw, so the reward keeps its multiple of the
  // risk after the price has moved.
  const double target = entry + (entry - stop) * risk_multiple;
  const double atr = num(member_or_null(readings, "atr"));
  const double created_at = clock.now_seconds();

  PlanLevels out;
  out.entry = entry;
  out.stop = stop;
  out.target = target;
  // Both are fractions, not percentages: entry 10, stop 9 and multiple 2 give a target of 12, a
  // risk of 0.1 and a reward of 0.2.
  out.risk_pct = (entry - stop) / entry;
  out.reward_pct = (target - entry) / entry;
  out.risk_reward = risk_multiple;

  Json& plan = out.plan;
  plan = Json::object();
  plan["version"] = PLAN_VERSION;
  plan["ready"] = flag_at(setup, "data_ready", false);
  plan["source"] = "completed observed 1m Trend Wave candles";
  plan["timeframe"] = "1m";
  plan["risk_reward"] = risk_multiple;
  plan["minimum_candles"] = MINIMUM;
  plan["candles"] = to_int64(num(member_or_null(setup, "available_bars")), 0);
  plan["created_at"] = created_at;
  // Plan times are in seconds, unlike the candle and quote times, which are in milliseconds.
  plan["expires_at"] = created_at + PLAN_LIFETIME_SECONDS;
  plan["entry_min"] = num(member_or_null(readings, "entry_min"));
  plan["entry_max"] = num(member_or_null(readings, "entry_max"));
  plan["invalidation"] = stop;
  plan["atr"] = atr;
  plan["atr_fraction"] = atr / entry;
  // The bare swing low; `invalidation` is the stop, which lies below it by the buffer.
  // `resistance` is the computed target, not an observed high.
  plan["support"] = num(member_or_null(readings, "swing_low"));
  plan["resistance"] = target;
  plan["unknown_security"] = true;
  plan["notes"] = Json::array();
  return out;
}

LevelReport plan(const Opportunity& opportunity, const Clock& clock) {
  static const Json no_setup;
  const Json* setup = opportunity.extras.find("selected_setup");
  // A missing setup is passed on as null and so ends in the same refusal as a wrong one. The
  // static null gives the reference something to bind to.
  PlanLevels levels = plan_levels(setup != nullptr ? *setup : no_setup, opportunity.price, clock);
  LevelReport report(opportunity.symbol, "uptrend", levels.entry, levels.stop, levels.target, levels.risk_pct,
                     levels.reward_pct, levels.risk_reward);
  // The plan is moved out last, after the report has taken its numbers from `levels`.
  report.extras.set("plan", std::move(levels.plan));
  return report;
}

// Returns stop and target for an entry, in that order. Plans of another version, or without a
// positive stop, give back both defaults together, so a default is never mixed with a planned
// level.
std::pair<double, double> fill_limits(const Json& plan, double entry, double default_stop,
                                      double default_target) {
  const Json& version = member_or_null(plan, "version");
  if (!(version.is_string() && version.get_ref<const std::string&>() == PLAN_VERSION)) {
    return {default_stop, default_target};
  }
  const double stop = num(member_or_null(plan, "invalidation"));
  const double risk_multiple =
      std::max(RISK_MULTIPLE_FLOOR, num(member_or_null(plan, "risk_reward"), RISK_MULTIPLE_FLOOR));
  if (!(stop > 0.0)) {
    return {default_stop, default_target};
  }
  // The planned stop stays and the target follows the entry: stop 9, entry 10.5 and multiple 2
  // give 13.5. The minimum distance keeps the target above a positive entry at or below the stop;
  // entry 9 with stop 9 gives 9.0018.
  return {stop, entry + std::max(entry - stop, 0.0001 * entry) * risk_multiple};
}

}  // namespace tavrin::trend_wave
