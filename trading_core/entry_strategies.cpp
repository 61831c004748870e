/*
 * Decides from completed one-minute bars and the current quote whether the selected spot strategy
 * has a buy setup now, and returns the answer with its evidence as JSON. The settings are reduced
 * to StrategyOptions; trend_wave then goes to its own evaluator, while other keys pass through
 * readiness checks, shared measurements, the rule for the key and the optional confirmations. A
 * readiness failure returns early with data_ready false and empty readings. After that, a trigger
 * needs pattern, buy pressure, measured volume and confirmation together, and each failing check
 * is named in blocked_by and in the reason. The code keeps no state between calls.
 */
#include "trading_core/entry_strategies.h"

#include <algorithm>
#include <cmath>

#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/chart_signals.h"
#include "trading_core/number.h"
#include "trading_core/strategy_timeframes.h"
#include "trading_core/trend_wave.h"

namespace tavrin {

namespace {

// Counted from the end of the newest bar, not from its start.
constexpr int64_t FRESH_BAR_MS = 90000;
// Counted from the start of the signal bar. For a one-minute bar this is 60000 + 90000, the same
// moment at which FRESH_BAR_MS stops accepting the bar.
constexpr int64_t SIGNAL_LIFETIME_MS = 150000;
// Leaves 21 closes for the previous 21-period EMA, which is computed without the newest bar.
constexpr int EMA_CONFIRMATION_WINDOW = 22;
constexpr int STRAT_CONFIRMATION_WINDOW = 4;
constexpr int NEAR_CROSS_WINDOW = 24;
constexpr std::size_t KEEP_BARS = 64;

bool setting_on(const Json& settings, std::string_view key) {
  return is_set(find_member(settings, key));
}

std::string strategy_key(const Json& settings) {
  const Json* value = find_member(settings, "primary_strategy");
  if (value == nullptr || value->is_null()) {
    return "";
  }
  if (value->is_string()) {
    return value->get<std::string>();
  }
  // A value of another type becomes its JSON text, so the number 7 gives the key "7" where
  // get<std::string> would throw.
  return value->dump();
}

bool is_new_strategy(std::string_view key) {
  return std::find(NEW_STRATEGIES.begin(), NEW_STRATEGIES.end(), key) != NEW_STRATEGIES.end();
}

// A typed token field when it holds a finite value, else the same key as an untyped value
// read leniently (a value whose JSON type did not fit the typed field lands there).
double token_number(const TokenRecord& token, std::optional<double> typed, std::string_view key) {
  if (typed && std::isfinite(*typed)) {
    return *typed;
  }
  return number(token.extra(key));
}

std::optional<double> as_double(const std::optional<int64_t>& value) {
  return value ? std::optional<double>(static_cast<double>(*value)) : std::nullopt;
}

// Tests presence, not size: a typed count of 0 is present, so a quiet minute still selects the
// one-minute flow.
bool token_has(const TokenRecord& token, const std::optional<int64_t>& typed, std::string_view key) {
  if (typed) {
    return true;
  }
  const Json* extra = token.extra(key);
  return extra != nullptr && !extra->is_null();
}

std::string join(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += names[i];
  }
  return out;
}

// A mapping of `members` members, each appended without a search of those before it (every
// key below is set once).
Json mapping_of(std::size_t members) {
  // The count only reserves room and is not a limit. Because appending does not look for an
  // existing key, adding a key twice would store it twice.
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

// Uses the same leading keys as the full result, so a reader can take triggered, score and reason
// from either. It has no signal_bar or confirmations; data_ready false marks the difference.
Json early_result(const std::string& key, std::string_view name, std::size_t available, int required,
                  std::string reason) {
  Json out = mapping_of(9);
  append_member(out, "strategy", key);
  append_member(out, "name", name);
  append_member(out, "triggered", false);
  append_member(out, "score", 0.0);
  append_member(out, "data_ready", false);
  append_member(out, "available_bars", available);
  append_member(out, "required_bars", required);
  append_member(out, "reason", std::move(reason));
  append_member(out, "readings", Json::object());
  return out;
}

// VWAP of bars [from, to): absent when any bar has no positive volume.
std::optional<double> vwap(std::span<const Candle> bars, std::size_t from, std::size_t to) {
  double weighted = 0.0;
  double volume = 0.0;
  for (std::size_t i = from; i < to; ++i) {
    // The negated test also refuses a NaN volume. It keeps the divisor positive as long as the
    // range holds at least one bar, which the caller must ensure. Typical prices 10 and 13 with
    // volumes 1 and 2 give 36 / 3 = 12.
    if (!(bars[i].volume > 0.0)) {
      return std::nullopt;
    }
    weighted += (bars[i].high + bars[i].low + bars[i].close) / 3.0 * bars[i].volume;
    volume += bars[i].volume;
  }
  return weighted / volume;
}

// A check in evaluation order.
struct Check {
  // Views a string literal wherever a Check is built, so it outlives the list. The same text
  // becomes the key in entry_checks and the entry in blocked_by.
  std::string_view name;
  bool passed;
};

}  // namespace

bool is_supported_strategy(std::string_view key) noexcept {
  return std::find(SUPPORTED.begin(), SUPPORTED.end(), key) != SUPPORTED.end();
}

// Returns a pointer into CATALOG, or null for an unknown key; evaluate_strategy then shows the key
// itself as the name.
const CatalogEntry* catalog_entry(std::string_view key) noexcept {
  for (const CatalogEntry& entry : CATALOG) {
    if (entry.key == key) {
      return &entry;
    }
  }
  return nullptr;
}

// Leaves the fallback to the caller: minimum_history takes 0 for an unlisted key,
// evaluate_strategy takes 3.
std::optional<int> strategy_minimum(std::string_view key) noexcept {
  for (const auto& [name, minimum] : MINIMUMS) {
    if (name == key) {
      return minimum;
    }
  }
  return std::nullopt;
}

// Null and the empty string select the default strategy. Anything else unsupported, including a
// value that is not a string, throws ValueError.
std::string validate_strategy(const Json& value) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) {
    return "momentum_breakout";
  }
  if (value.is_string() && is_supported_strategy(value.get_ref<const std::string&>())) {
    return value.get<std::string>();
  }
  throw ValueError("Choose one supported spot strategy; options require an options venue.");
}

// Takes the largest of the minimums that apply, so a strategy needing 14 bars reports 24 once the
// near-cross option is on. An unlisted key with no option set gives 0.
int minimum_history(const Json& settings) {
  const std::string key = strategy_key(settings);
  int out = strategy_minimum(key).value_or(0);
  if (setting_on(settings, "near_ema_cross_enabled")) {
    out = std::max(out, NEAR_CROSS_WINDOW);
  }
  if (is_new_strategy(key) && setting_on(settings, "enable_ema_strategy")) {
    out = std::max(out, 24);
  }
  return out;
}

namespace entry_strategies {

std::optional<double> rsi(std::span<const double> closes, int period) {
  return wilder_rsi(closes, period);
}

double ema(std::span<const double> values, double period) {
  return ema_last(values, period);
}

}  // namespace entry_strategies

namespace extra_strategies {

// Handles macd_cross alone; another key, or fewer than two bars, returns the default Signal. A hit
// needs the cross on the newest completed bar, a bullish candle and a price still close to its
// close.
Signal signal(std::string_view key, std::span<const Candle> bars, double price, double /*atr*/) {
  Signal out;
  const std::size_t n = bars.size();
  if (key != "macd_cross" || n < 2) {
    return out;
  }
  const Candle& last = bars[n - 1];
  const Candle& prior = bars[n - 2];
  const bool bullish = last.close > last.open && last.close > prior.close;
  const double ceiling = last.close * 1.005;
  // The price may not have slipped under the close nor run more than 0.5% past it: a close of 2.00
  // allows 2.00 to 2.01.
  const bool window = last.close <= price && price <= ceiling;

  const std::vector<double> closes = closes_of(bars);
  const std::vector<double> fast = ema_series_of(closes, 12);
  const std::vector<double> slow = ema_series_of(closes, 26);
  std::vector<double> macd(n);
  for (std::size_t i = 0; i < n; ++i) {
    macd[i] = fast[i] - slow[i];
  }
  const std::vector<double> signal_line = ema_series_of(macd, 9);
  // The cross must happen on this very bar: at or under the signal line one bar ago, strictly
  // above it now. A MACD that was already above does not fire again. The slow EMA must also be
  // rising.
  const bool pattern =
      macd[n - 2] <= signal_line[n - 2] && macd[n - 1] > signal_line[n - 1] && slow[n - 1] > slow[n - 2];

  // Averages up to 20 bars before the newest, which is left out so that it does not dilute its own
  // comparison. With 35 bars this covers indexes 14 to 33; the comparison avoids unsigned wrap on
  // short input, and n >= 2 leaves at least one bar to divide by.
  const std::size_t from = n - 1 > 20 ? n - 1 - 20 : 0;
  double volume_sum = 0.0;
  for (std::size_t i = from; i < n - 1; ++i) {
    volume_sum += bars[i].volume;
  }
  const double mean_volume = volume_sum / static_cast<double>(n - 1 - from);

  out.hit = pattern && bullish && window;
  Json& r = out.readings;
  // Evidence only; it plays no part in the hit.
  append_member(r, "relative_volume_20", mean_volume == 0.0 ? 0.0 : last.volume / mean_volume);
  append_member(r, "invalidation", std::min(last.low, prior.low));
  append_member(r, "macd", macd[n - 1]);
  append_member(r, "signal", signal_line[n - 1]);
  append_member(r, "previous_macd", macd[n - 2]);
  append_member(r, "previous_signal", signal_line[n - 2]);
  append_member(r, "pattern_signal", pattern);
  append_member(r, "bullish_candle", bullish);
  append_member(r, "within_entry_window", window);
  append_member(r, "entry_ceiling", ceiling);
  return out;
}

}  // namespace extra_strategies

// Negative volume floors become 0. A zero floor does not switch the volume test off, because
// evaluate_strategy also requires the measured volume to be positive.
StrategyOptions::StrategyOptions(const Json& settings)
    : key(strategy_key(settings)),
      ema_on(setting_on(settings, "enable_ema_strategy")),
      strat_on(setting_on(settings, "enable_thestrat_strategy")),
      near_on(setting_on(settings, "near_ema_cross_enabled")),
      floor_5m(std::max(0.0, number_at(settings, "scout_volume_5m", 750.0))),
      floor_1m(std::max(0.0, number_at(settings, "scout_volume_1m", 150.0))) {}

// Parses the settings on each call; a caller evaluating many tokens under the same settings can
// build StrategyOptions once and use the other overload.
Json evaluate_strategy(const TokenRecord& token, const std::vector<Candle>& bars, const Json& settings,
                       int64_t now_ms, const Json& confirmations) {
  return evaluate_strategy(token, bars, settings, StrategyOptions(settings), now_ms, confirmations);
}

// The options must come from the same settings object, because trend_wave::evaluate and ema_review
// are still given the settings themselves.
Json evaluate_strategy(const TokenRecord& token, const std::vector<Candle>& bars, const Json& settings,
                       const StrategyOptions& options, int64_t now_ms, const Json& confirmations) {
  const std::string& key = options.key;
  // Leaves before any readiness check below, so none of those limits apply to trend_wave here.
  if (key == "trend_wave") {
    return trend_wave::evaluate(token, bars, settings, now_ms, confirmations);
  }
  const int64_t now = now_ms;
  const CatalogEntry* entry = catalog_entry(key);
  const std::string name = entry != nullptr ? std::string(entry->name) : key;

  const bool ema_on = options.ema_on;
  const bool strat_on = options.strat_on;
  const bool near_on = options.near_on;
  int required = strategy_minimum(key).value_or(3);
  int confirmation_window = 0;
  if (ema_on) {
    confirmation_window = EMA_CONFIRMATION_WINDOW;
  }
  if (strat_on) {
    // With both confirmations on, either one can confirm, so the shorter window is enough: min(22,
    // 4) = 4. The EMA flag is computed later only if 22 bars are there.
    confirmation_window = confirmation_window == 0 ? STRAT_CONFIRMATION_WINDOW
                                                   : std::min(confirmation_window, STRAT_CONFIRMATION_WINDOW);
  }
  required = std::max(required, confirmation_window);
  if (near_on) {
    required = std::max(required, NEAR_CROSS_WINDOW);
  }

  // ---- readiness ----
  if (!is_supported_strategy(key)) {
    return early_result(key, name, 0, required, "No supported primary strategy selected");
  }
  const std::vector<Candle> window = usable_minute_candles(
      bars, now, std::max(KEEP_BARS, static_cast<std::size_t>(required)), CandleScreen::lenient_volume);
  const std::size_t n = window.size();
  // This test also makes the fixed offsets below valid. momentum_breakout reads back to n - 7,
  // volatility_chase to n - 6 and vwap_reclaim to n - 14, and these unsigned indexes would wrap on
  // a shorter window. The strategy minimums must therefore stay at least 7, 6 and 14 for them.
  if (n < static_cast<std::size_t>(required)) {
    return early_result(key, name, n, required,
                        "Building strategy history: " + std::to_string(n) + "/" + std::to_string(required) +
                            " completed 1m candles");
  }
  const Candle& last = window[n - 1];
  if (!newest_bars_follow(window, static_cast<std::size_t>(required)) ||
      now - (last.timestamp + STRATEGY_BAR_MS) > FRESH_BAR_MS) {
    return early_result(key, name, n, required, "Waiting for contiguous fresh completed candles");
  }
  // Only the status "conflict" blocks; an absent or different status goes on to the price and age
  // tests.
  if (token.quote_validation_status.value_or("") == "conflict") {
    return early_result(key, name, n, required, "Quote conflict: waiting for accepted prices");
  }
  const double price = token_number(token, token.price, "price");
  const double quoted_at = token_number(token, as_double(token.price_updated_at), "price_updated_at");
  const double quote_age = static_cast<double>(now) - quoted_at;
  // The negated comparison also refuses a NaN price. A negative age means the quote is stamped
  // later than now_ms, and that is refused as well.
  if (!(price > 0.0) || quote_age > FRESH_QUOTE_MS || quote_age < 0.0) {
    return early_result(key, name, n, required, "Waiting for a quote within 15 seconds");
  }

  // ---- common measurements ----
  const Candle& prior = window[n - 2];
  const std::vector<double> closes = closes_of(window);
  const std::span<const double> all_closes(closes);
  // The closes without the newest one, used to get each EMA as it stood one bar earlier and so
  // tell whether it is rising.
  const std::span<const double> earlier_closes = all_closes.first(n - 1);

  // Both counters must be present. With only one of them, the five-minute counts are used instead,
  // so the two windows are never mixed in one share.
  const bool one_minute_flow = token_has(token, token.momentum_buys_1m, "momentum_buys_1m") &&
                               token_has(token, token.momentum_sells_1m, "momentum_sells_1m");
  double buys = 0.0;
  double sells = 0.0;
  if (one_minute_flow) {
    buys = token_number(token, as_double(token.momentum_buys_1m), "momentum_buys_1m");
    sells = token_number(token, as_double(token.momentum_sells_1m), "momentum_sells_1m");
  } else if (token.txns) {
    if (const auto m5 = token.txns->get("m5")) {
      buys = m5->buys ? static_cast<double>(*m5->buys) : 0.0;
      sells = m5->sells ? static_cast<double>(*m5->sells) : 0.0;
    }
  }
  // The floor of 1 turns zero trades into a share of 0 instead of a division by zero.
  const double buy_share = buys / std::max(buys + sells, 1.0);
  // The shorter window needs fewer trades, 3 against 12. Over five minutes, 13 buys and 12 sells
  // pass: 25 trades and a share of exactly 0.52. volatility_chase replaces this result with a
  // stricter one.
  bool buy_pressure = buys + sells >= (one_minute_flow ? 3.0 : 12.0) && buys > sells && buy_share >= 0.52;

  std::optional<double> relative_volume;
  {
    // Compares the newest bar with the mean of up to five bars before it. If these had no volume
    // the ratio stays absent, which counts as not confirmed. A mean of 100 and a newest volume of
    // 120 give 1.2, just enough.
    const std::size_t from = n - 1 > 5 ? n - 1 - 5 : 0;
    double sum = 0.0;
    for (std::size_t i = from; i < n - 1; ++i) {
      sum += window[i].volume;
    }
    const double mean = n - 1 > from ? sum / static_cast<double>(n - 1 - from) : 0.0;
    if (mean != 0.0) {
      relative_volume = last.volume / mean;
    }
  }
  double volume_5m = 0.0;
  if (token.volume) {
    const std::optional<double> m5 = token.volume->get("m5");
    volume_5m = m5 && std::isfinite(*m5) ? *m5 : 0.0;
  }
  const double observed_1m =
      token_number(token, token.observed_volume_1m_usd_estimate, "observed_volume_1m_usd_estimate");
  const double floor_5m = options.floor_5m;
  const double floor_1m = options.floor_1m;
  const bool relative_ok = relative_volume && *relative_volume >= 1.2;
  const bool aggregate_ok = volume_5m > 0.0 && volume_5m >= floor_5m;
  const bool observed_ok = observed_1m > 0.0 && observed_1m >= floor_1m;
  // One source is enough here, so a token without five-minute data can still pass on its candle
  // volume.
  bool measured_volume = relative_ok || aggregate_ok || observed_ok;

  double atr = 0.0;
  {
    // A plain mean of the last 14 true ranges, or of all available ones on a short window. Each
    // range needs the bar before it, so the start is never below 1: 15 bars start at 1 and 16 bars
    // at 2, both giving 14 ranges.
    const std::size_t from = n > 15 ? n - 14 : 1;
    double sum = 0.0;
    for (std::size_t i = from; i < n; ++i) {
      sum += true_range(window[i - 1], window[i]);
    }
    atr = n - from > 0 ? sum / static_cast<double>(n - from) : 0.0;
  }
  // Reported in the readings only; no check below depends on it.
  const std::optional<double> rsi_value = wilder_rsi(all_closes, 14);

  std::optional<NearCrossReading> near;
  if (near_on) {
    near = near_upside_cross(all_closes, price);
  }
  const bool near_passed = near && near->passed;

  // These four averages serve both the ema_pullback rule and the "ema" confirmation flag.
  const double ema9 = ema_last(all_closes, 9);
  const double ema21 = ema_last(all_closes, 21);
  const double previous_ema9 = ema_last(earlier_closes, 9);
  const double previous_ema21 = ema_last(earlier_closes, 21);

  Json readings = mapping_of(24);
  append_member(readings, "buys", buys);
  append_member(readings, "sells", sells);
  append_member(readings, "flow_window", one_minute_flow ? "1m" : "5m");
  append_member(readings, "buy_share", buy_share);
  if (relative_volume) {
    append_member(readings, "relative_volume", *relative_volume);
  }
  append_member(readings, "volume_5m", volume_5m);
  append_member(readings, "observed_volume_1m_usd_estimate", observed_1m);
  append_member(readings, "atr", atr);
  if (rsi_value) {
    append_member(readings, "rsi", *rsi_value);
  }
  if (near) {
    append_member(readings, "near_ema_cross", to_json(*near));
  }

  // ---- the strategy's own rule ----
  bool pattern = false;
  std::vector<Check> further;
  // The default zone for a close of 2.00 is 1.996 to 2.02. volatility_chase overwrites both ends.
  double entry_min = last.close * 0.998;
  double entry_max = last.close * 1.01;
  const bool shared_window = last.close * 0.998 <= price && price <= last.close * 1.01;

  if (key == "ema_cross") {
    if (near_on) {
      pattern = near_passed;
      // Dereferencing is valid because near is filled whenever near_on is set.
      append_member(readings, "ema9", near->ema9);
      append_member(readings, "ema21", near->ema21);
    } else {
      Json review;
      // A review already attached to the token is used as it is. Otherwise one is made from the
      // bars as passed in, not from the screened window.
      if (const Json* attached = token.extra("_current_ema_review");
          attached != nullptr && attached->is_object()) {
        review = *attached;
      } else {
        review = to_json(ema_review(token, bars, settings, now));
      }
      const double review_ema9 = number_at(review, "ema9");
      // A cross alone is not enough: the live price must still be at or above the fast average of
      // the review.
      pattern = is_set(find_member(review, "crossed")) && price >= review_ema9;
      // Read before the next line moves the review into the readings.
      const double review_ema21 = number_at(review, "ema21");
      append_member(readings, "ema_cross", std::move(review));
      append_member(readings, "ema9", review_ema9);
      append_member(readings, "ema21", review_ema21);
    }
  } else if (key == "momentum_breakout") {
    // The highest high of the six bars before the newest. The breakout bar is excluded, since a
    // close cannot rise above its own high.
    double resistance = window[n - 7].high;
    for (std::size_t i = n - 7; i < n - 1; ++i) {
      resistance = std::max(resistance, window[i].high);
    }
    // The close must clear resistance by more than 0.1%: with resistance at 1.000 it must be above
    // 1.001.
    const bool completed = last.close > resistance * 1.001 && last.close > last.open;
    const bool holding = last.close <= price && price <= last.close * 1.01;
    pattern = completed && holding;
    append_member(readings, "resistance", resistance);
    append_member(readings, "gain_3m_pct", (price / window[n - 4].close - 1.0) * 100.0);
    append_member(readings, "completed_breakout", completed);
    append_member(readings, "holding_breakout", holding);
    // Names the first source that passed, in this order, so the five-minute total appears only
    // when the other two failed.
    append_member(readings, "volume_confirmation", relative_ok       ? "relative_candle_volume"
                                      : observed_ok     ? "observed_1m_usd"
                                      : measured_volume ? "aggregate_5m_usd"
                                                        : "unavailable");
    // These are already part of the pattern. Listing them separately lets blocked_by show which
    // part failed.
    further = {{"completed_breakout", completed}, {"within_entry_window", holding}};
  } else if (key == "volatility_chase") {
    // Averages the true ranges of the four bars before the newest, so a wide newest bar is
    // measured against the calm or movement that preceded it.
    double range_sum = 0.0;
    for (std::size_t i = n - 5; i < n - 1; ++i) {
      range_sum += true_range(window[i - 1], window[i]);
    }
    const double baseline_atr = range_sum / 4.0;
    const double volatility = baseline_atr / prior.close;
    const double gain = (price / window[n - 4].close - 1.0) * 100.0;
    // The allowed run above the close grows with volatility but stays between 1.5% and 4%. A
    // volatility of 0.03 gives 0.0225, so a close of 2.00 allows up to 2.045; 0.01 is raised to
    // 0.015 and 0.08 is cut to 0.04.
    const double chase = std::min(0.04, std::max(0.015, 0.75 * volatility));
    const double ceiling = last.close * (1.0 + chase);
    const bool volatile_regime = volatility >= 0.01 && volatility <= 0.1;
    const bool rising = last.close > prior.close && last.close > last.open && price > prior.close;
    const bool expanding = last.high - last.low >= 1.1 * baseline_atr;
    const bool within = last.close <= price && price <= ceiling;
    pattern = volatile_regime && gain >= 1.0 && rising && expanding && within;
    // Replaces the shared test with 10 trades in one minute or 30 in five, and a 65% buy share: 13
    // buys out of 20 in one minute just pass.
    buy_pressure =
        buys >= 0.0 && sells >= 0.0 && buys + sells >= (one_minute_flow ? 10.0 : 30.0) && buy_share >= 0.65;
    // Candle volume must now be 1.5 times its mean, and another source must show some volume. The
    // configured floors are not applied in this rule.
    measured_volume = relative_volume && *relative_volume >= 1.5 && (volume_5m > 0.0 || observed_1m > 0.0);
    append_member(readings, "baseline_atr", baseline_atr);
    append_member(readings, "baseline_atr_fraction", volatility);
    append_member(readings, "gain_3m_pct", gain);
    append_member(readings, "chase_limit_pct", chase * 100.0);
    append_member(readings, "within_entry_window", within);
    append_member(readings, "volatile_regime", volatile_regime);
    append_member(readings, "expanding_range", expanding);
    append_member(readings, "rising_momentum", rising);
    append_member(readings, "entry_ceiling", ceiling);
    further = {{"volatile_regime", volatile_regime},
               {"expanding_range", expanding},
               {"rising_momentum", rising},
               {"within_entry_window", within}};
    // Publishes the same limits the rule has just tested, so the entry zone follows the
    // volatility-based ceiling.
    entry_min = last.close;
    entry_max = ceiling;
  } else if (key == "macd_cross") {
    extra_strategies::Signal macd = extra_strategies::signal(key, window, price, atr);
    pattern = macd.hit;
    // The flags are read before the loop below moves the values out of the signal's readings.
    further = {{"pattern_signal", is_set(find_member(macd.readings, "pattern_signal"))},
               {"bullish_candle", is_set(find_member(macd.readings, "bullish_candle"))},
               {"within_entry_window", is_set(find_member(macd.readings, "within_entry_window"))}};
    for (auto& item : macd.readings.items()) {
      append_member(readings, item.key(), std::move(item.value()));
    }
  } else if (key == "ema_pullback") {
    const bool bullish = last.close > last.open && last.close > prior.close;
    // The prior bar must dip to the fast EMA as it stood at that bar, and the newest must make a
    // higher low and close back above the EMA, which is now rising.
    bool condition = previous_ema9 < ema9 && prior.low <= previous_ema9 && last.low > prior.low &&
                     last.close > ema9 && bullish;
    if (!near_on) {
      // Without the near-cross option the pullback must come after the cross.
      condition = condition && ema9 > ema21 && ema21 > previous_ema21 && prior.low > ema21;
    }
    pattern = condition && shared_window;
    append_member(readings, "ema9", ema9);
    append_member(readings, "ema21", ema21);
    append_member(readings, "invalidation", prior.low);
    append_member(readings, "pre_cross_pullback", near_on);
  } else if (key == "vwap_reclaim") {
    // Three 12-bar averages, each one bar further back, so each close is compared with the average
    // of its own time: below it two bars ago, above it on the prior bar and again on the newest.
    // The newest low must also come within 0.5% above the average or lower, which is the retest.
    const std::optional<double> current = vwap(window, n - 12, n);
    const std::optional<double> previous = vwap(window, n - 13, n - 1);
    const std::optional<double> earlier = vwap(window, n - 14, n - 2);
    const bool condition = current && previous && earlier && window[n - 3].close < *earlier &&
                           prior.close > *previous && last.low <= *current * 1.005 && last.close > *current &&
                           last.close > last.open;
    pattern = condition && shared_window;
    int positive = 0;
    // The three averages together span 14 bars, and one bar without volume makes at least one of
    // them absent. The count lets volume_history tell missing volume from a price that did not
    // reclaim.
    for (std::size_t i = n - 14; i < n; ++i) {
      positive += window[i].volume > 0.0 ? 1 : 0;
    }
    append_member(readings, "rolling_vwap_12", optional_json(current));
    append_member(readings, "invalidation", last.low);
    append_member(readings, "positive_volume_bars", positive);
    append_member(readings, "required_volume_bars", 14);
    further = {{"volume_history", positive == 14}};
  }

  // ---- confirmations and trigger ----
  Json flags = confirmations.is_object() ? confirmations : Json::object();
  // With too few contiguous bars, an "ema" flag supplied by the caller stays in force; otherwise
  // the value computed here overwrites it. Indexing is used because the key may already exist.
  if (n >= static_cast<std::size_t>(EMA_CONFIRMATION_WINDOW) &&
      newest_bars_follow(window, static_cast<std::size_t>(EMA_CONFIRMATION_WINDOW))) {
    // Asks for a rising trend with the fast average on top, not for a fresh cross.
    flags["ema"] = ema9 > ema21 && ema9 > previous_ema9 && ema21 > previous_ema21;
  }
  const bool any_enabled = ema_on || strat_on;
  bool confirmed = false;
  if (near_on) {
    // With the near-cross option on, that cross is mandatory and an enabled strat confirmation
    // must agree; the "ema" flag is not consulted.
    confirmed = near_passed && (!strat_on || is_set(find_member(flags, "strat")));
    flags["near_ema"] = near_passed;
  } else {
    // Without that option, one enabled confirmation is enough. The ema_cross strategy needs none,
    // and with neither enabled the test passes.
    confirmed = key == "ema_cross" || !any_enabled || (ema_on && is_set(find_member(flags, "ema"))) ||
                (strat_on && is_set(find_member(flags, "strat")));
  }
  const bool condition = pattern && buy_pressure && measured_volume;
  const bool triggered = condition && confirmed;

  // The order here is the order of the names in blocked_by and in the reason text.
  std::vector<Check> checks = {{"selected_pattern", pattern},
                               {"buy_pressure", buy_pressure},
                               {"measured_volume", measured_volume},
                               {"enabled_confirmation", confirmed}};
  checks.insert(checks.end(), further.begin(), further.end());
  if (near_on) {
    checks.push_back({"near_9_21_upside_cross", near_passed});
  }
  Json entry_checks = Json::object();
  Json blocked_by = Json::array();
  std::vector<std::string_view> failing;
  for (const Check& check : checks) {
    append_member(entry_checks, check.name, check.passed);
    if (!check.passed) {
      blocked_by.push_back(check.name);
      failing.push_back(check.name);
    }
  }
  append_member(readings, "entry_checks", std::move(entry_checks));
  append_member(readings, "blocked_by", std::move(blocked_by));
  append_member(readings, "ema_confirmation_basis", "rising_completed_1m_trend");
  append_member(readings, "entry_min", entry_min);
  append_member(readings, "entry_max", entry_max);
  append_member(readings, "signal_expires_at", last.timestamp + SIGNAL_LIFETIME_MS);

  double score = 0.0;
  if (triggered) {
    // A buy share of 0.60 gives 0.66 + 0.02 + 0.06 = 0.74, or 0.78 with an enabled confirmation. A
    // share of 1.0 with confirmation reaches the cap of 0.86. The 0.04 depends on the EMA or strat
    // setting; the near-cross option alone does not earn it.
    const double raw = 0.66 + std::max(buy_share - 0.5, 0.0) * 0.2 + (measured_volume ? 0.06 : 0.0) +
                       (any_enabled && confirmed ? 0.04 : 0.0);
    score = std::round(std::min(0.86, raw) * 10000.0) / 10000.0;
  }

  Json out = mapping_of(15);
  append_member(out, "strategy", key);
  append_member(out, "name", name);
  append_member(out, "triggered", triggered);
  append_member(out, "pattern_detected", pattern);
  append_member(out, "data_ready", true);
  append_member(out, "available_bars", n);
  append_member(out, "required_bars", required);
  append_member(out, "score", score);
  // The list of failing checks cannot be empty here, since a missing trigger means at least one of
  // the first four checks failed.
  append_member(out, "reason", triggered ? std::string("Selected setup confirmed")
                            : "Waiting for selected " + name + " setup: " + join(failing));
  append_member(out, "readings", std::move(readings));
  // The start time of the newest completed bar, which identifies the bar the setup rests on.
  append_member(out, "signal_bar", last.timestamp);
  append_member(out, "confirmations", std::move(flags));
  append_member(out, "near_ema_cross_enabled", near_on);
  append_member(out, "near_ema_confirmed", near_passed);
  return out;
}

}  // namespace tavrin
