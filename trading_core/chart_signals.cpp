/*
 * Turns price observations into candles of several widths and reads upward and downward signals
 * from them. Observations are filtered, put in time order and folded into epoch-aligned buckets;
 * evaluate_timeframes then removes forming buckets, cuts each series to its contiguous tail and
 * hands it to the crossover and bar-combination functions passed in. Separate readings judge an
 * EMA 9/21 cross that has happened or is near: ema_review from bars and a fresh quote,
 * near_upside_cross from plain closes and a price. The functions keep nothing between calls;
 * lasting state sits in ObservedCandleBuffer, whose append depends on rising timestamps.
 */
#include "trading_core/chart_signals.h"
#include "trading_core/number.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/clock.h"

namespace tavrin {

namespace {

double finite_or(double value, double fallback) { return std::isfinite(value) ? value : fallback; }

// Running EMA(n): starts at the first value, then moves by 2 / (n + 1) of each step.
class RunningEma {
 public:
  // A period of 9 gives a weight of 0.2, so pushing 10 and then 20 yields 12. A period of 1 gives
  // a weight of 1 and follows the input exactly; -1 would divide by zero.
  explicit RunningEma(double period) : alpha_(2.0 / (period + 1.0)) {}
  double push(double value) {
    if (!started_) {
      value_ = value;
      started_ = true;
    } else {
      value_ += (value - value_) * alpha_;
    }
    return value_;
  }
  // Reads 0 until the first push.
  double value() const { return value_; }

 private:
  double alpha_;
  double value_ = 0.0;
  bool started_ = false;
};

// ---- TheStrat bar kinds ----

enum class Shape { inside, outside, up, down };
enum class Colour { none, green, red };

struct BarKind {
  Shape shape;
  Colour colour;
};

// Both range comparisons are strict, so a bar that merely equals the previous high or low has not
// broken it. Against a previous range of 10 to 12, a bar of 11 to 13 is up, 9 to 13 is outside and
// 10 to 12 is inside. The colour comes from the bar's own open and close.
BarKind classify(const Candle& previous, const Candle& bar) {
  const bool higher_high = bar.high > previous.high;
  const bool lower_low = bar.low < previous.low;
  Shape shape = Shape::inside;
  if (higher_high && lower_low) {
    shape = Shape::outside;
  } else if (higher_high) {
    shape = Shape::up;
  } else if (lower_low) {
    shape = Shape::down;
  }
  Colour colour = Colour::none;
  if (bar.close > bar.open) {
    colour = Colour::green;
  } else if (bar.close < bar.open) {
    colour = Colour::red;
  }
  return {shape, colour};
}

// One cell of the combination table: a shape with an optional colour, or anything.
struct KindPattern {
  bool any = false;
  Shape shape = Shape::inside;
  // Left empty, it accepts any colour, including the none of a bar that closes at its open. Such a
  // bar fails each pattern that names green or red.
  std::optional<Colour> colour;

  bool matches(const BarKind& kind) const {
    if (any) {
      return true;
    }
    return kind.shape == shape && (!colour || kind.colour == *colour);
  }
};

constexpr KindPattern kAny{true, Shape::inside, std::nullopt};
constexpr KindPattern kInside{false, Shape::inside, std::nullopt};
constexpr KindPattern kUp{false, Shape::up, std::nullopt};
constexpr KindPattern kDown{false, Shape::down, std::nullopt};
constexpr KindPattern kUpGreen{false, Shape::up, Colour::green};
constexpr KindPattern kUpRed{false, Shape::up, Colour::red};
constexpr KindPattern kDownGreen{false, Shape::down, Colour::green};
constexpr KindPattern kDownRed{false, Shape::down, Colour::red};
constexpr KindPattern kOutsideGreen{false, Shape::outside, Colour::green};
constexpr KindPattern kOutsideRed{false, Shape::outside, Colour::red};

// A further condition on the second-last bar, needed because breaking an inside bar does not imply
// breaking the bar around it. With lows of 10, then 11 for the inside bar, a low of 10.5 is down
// against its neighbour yet still above the fourth-last low; 9.5 breaks both.
enum class Extra { none, broke_below_fourth_last, broke_above_fourth_last };

// The patterns a, b and c run from oldest to newest and describe the last three bars, each
// classified against the bar before it.
struct Combination {
  std::string_view signal;
  std::string_view name;
  KindPattern a;
  KindPattern b;
  KindPattern c;
  Extra extra;
};

// Tried in this order; the first that holds decides.
constexpr std::array<Combination, 12> kCombinations{{
    {SIGNAL_BUY, "212 BLR", kDownRed, kInside, kUpGreen, Extra::none},
    {SIGNAL_BUY, "212 BLC", kUpGreen, kInside, kUpGreen, Extra::none},
    {SIGNAL_BUY, "312 BLR", kOutsideRed, kInside, kUpGreen, Extra::none},
    {SIGNAL_BUY, "322 BLR", kOutsideRed, kDownGreen, kUpGreen, Extra::none},
    {SIGNAL_BUY, "122 BLR", kInside, kDown, kUpGreen, Extra::broke_below_fourth_last},
    {SIGNAL_BUY, "22 BLR", kAny, kDownRed, kUpGreen, Extra::none},
    {SIGNAL_SELL, "212 BRR", kUpGreen, kInside, kDownRed, Extra::none},
    {SIGNAL_SELL, "212 BRC", kDownRed, kInside, kDownRed, Extra::none},
    {SIGNAL_SELL, "312 BRR", kOutsideGreen, kInside, kDownRed, Extra::none},
    {SIGNAL_SELL, "322 BRR", kOutsideGreen, kUpRed, kDownRed, Extra::none},
    {SIGNAL_SELL, "122 BRR", kInside, kUp, kDownRed, Extra::broke_above_fourth_last},
    {SIGNAL_SELL, "22 BRR", kAny, kUpGreen, kDownRed, Extra::none},
}};

// Index of the first candle of the contiguous tail.
std::size_t contiguous_start(std::span<const Candle> candles, int64_t step_ms) {
  // Each wrong step moves the start to the bar after it, so the last break decides. With a step of
  // 60000, starts of 0, 60000, 180000 and 240000 give index 2. Two bars with the same timestamp
  // also count as a break; an empty or single-bar series gives 0.
  std::size_t start = 0;
  for (std::size_t i = 1; i < candles.size(); ++i) {
    if (candles[i].timestamp - candles[i - 1].timestamp != step_ms) {
      start = i;
    }
  }
  return start;
}

// Observations usable for bucketing, in time order (equal times keep their given order). The
// market's history is normally clean and ordered already; then it is used as it is.
std::span<const PricePoint> usable_points(std::span<const PricePoint> history, int64_t now_ms,
                                          std::vector<PricePoint>& storage) {
  // NaN fails the comparison with 0 and infinity fails the upper bound, so neither reaches the
  // high and low of a bucket. An observation stamped exactly now_ms is kept.
  const auto usable = [now_ms](const PricePoint& point) {
    return point.t > 0 && point.p > 0.0 && point.p <= std::numeric_limits<double>::max() && point.t <= now_ms;
  };
  bool clean = true;
  for (std::size_t i = 0; i < history.size() && clean; ++i) {
    clean = usable(history[i]) && (i == 0 || history[i - 1].t <= history[i].t);
  }
  if (clean) {
    // The result views either the caller's history or storage, so both must outlive it.
    return history;
  }
  storage.clear();
  storage.reserve(history.size());
  for (const PricePoint& point : history) {
    if (usable(point)) {
      storage.push_back(point);
    }
  }
  // Stability matters beyond tidiness: among observations with equal times, the given order
  // decides which one becomes the open or close of a bucket.
  std::stable_sort(storage.begin(), storage.end(),
                   [](const PricePoint& x, const PricePoint& y) { return x.t < y.t; });
  return storage;
}

// Start of the bucket holding `t`, given the end of the previous bucket (0 before the first):
// the next bucket follows directly in a dense series, which spares a division.
int64_t bucket_start(int64_t t, int64_t previous_end, int64_t width) {
  // This holds for t at or after previous_end, which the caller checks first. With a width of
  // 60000 and a previous end of 120000, 150000 starts at 120000 without dividing, while 200000
  // lies past the next bucket and is aligned by the remainder to 180000.
  if (previous_end > 0 && t < previous_end + width) {
    return previous_end;
  }
  return t - t % width;
}

// What a bucket takes from one input: a price observation counts as one observation, a finer
// bucket brings its own open, high, low, close and count.
struct PointInput {
  static int64_t time(const PricePoint& point) { return point.t; }
  static Candle open_bar(int64_t start, const PricePoint& point) {
    // Volume holds the number of observations here, starting with this one.
    return Candle{start, point.p, point.p, point.p, point.p, 1.0};
  }
  static void fold(Candle& bar, const PricePoint& point) {
    bar.high = std::max(bar.high, point.p);
    bar.low = std::min(bar.low, point.p);
    bar.close = point.p;
    bar.volume += 1.0;
  }
};

struct CandleInput {
  static int64_t time(const Candle& candle) { return candle.timestamp; }
  static Candle open_bar(int64_t start, const Candle& candle) {
    Candle bar = candle;
    // The start is realigned because the first finer bar may lie inside the wider bucket when
    // earlier ones are absent; the prices and count carry over unchanged.
    bar.timestamp = start;
    return bar;
  }
  static void fold(Candle& bar, const Candle& candle) {
    bar.high = std::max(bar.high, candle.high);
    bar.low = std::min(bar.low, candle.low);
    bar.close = candle.close;
    // Adding the counts makes a wider bar report the same number of observations as folding them
    // directly would.
    bar.volume += candle.volume;
  }
};

// Every bucket of `width` ms over inputs in time order, the still forming ones included,
// written over `candles` (whose storage is reused).
template <class Input, class Item>
void fold_buckets_into(std::span<const Item> items, int64_t width, std::vector<Candle>& candles) {
  // The output is emptied before items is read, so items must not view this same vector.
  candles.clear();
  if (width <= 0 || items.empty()) {
    return;
  }
  // Sized for the densest case and written through a pointer: no call inside the loop keeps
  // the forming bar in registers.
  const int64_t span = Input::time(items.back()) - Input::time(items.front());
  // The bound covers a series that straddles bucket edges: at a width of 60000, points at 59000
  // and 61000 span 2000, the division gives 0, and the added 2 makes room for both buckets. There
  // are also no more buckets than items, so the pointer stays within the storage.
  candles.resize(std::min<std::size_t>(items.size(), static_cast<std::size_t>(span / width) + 2));
  Candle* out = candles.data();
  Candle bar = Input::open_bar(bucket_start(Input::time(items.front()), 0, width), items.front());
  int64_t bucket_end = bar.timestamp + width;
  for (const Item& item : items.subspan(1)) {
    const int64_t t = Input::time(item);
    // A bucket without input gets no candle. A gap therefore shows up as a jump in timestamps,
    // which is what contiguous_start looks for.
    if (t >= bucket_end) {
      *out++ = bar;
      bar = Input::open_bar(bucket_start(t, bucket_end, width), item);
      bucket_end = bar.timestamp + width;
      continue;
    }
    Input::fold(bar, item);
  }
  *out++ = bar;
  // Cuts the upper bound down to the candles actually written.
  candles.resize(static_cast<std::size_t>(out - candles.data()));
}

template <class Input, class Item>
std::vector<Candle> fold_buckets(std::span<const Item> items, int64_t width) {
  std::vector<Candle> candles;
  fold_buckets_into<Input>(items, width, candles);
  return candles;
}

// Drops the buckets that are still forming at `now_ms` (only the newest can be).
void drop_forming(std::vector<Candle>& candles, int64_t width, int64_t now_ms) {
  // A bucket that ends exactly at now_ms counts as complete: with a width of 60000, the bar at
  // 120000 stays once now_ms is 180000.
  while (!candles.empty() && candles.back().timestamp + width > now_ms) {
    candles.pop_back();
  }
}

constexpr std::string_view kEmaInitialReason = "Waiting for 22 fresh contiguous completed 1m EMA candles";
constexpr std::string_view kEmaNotSelected = "EMA crossover priority is not the selected strategy";
constexpr std::string_view kEmaStaleBars = "Waiting for fresh completed EMA candles";
constexpr std::string_view kEmaStaleQuote = "Waiting for a fresh validated EMA quote";
constexpr std::string_view kEmaConfirmed = "Confirmed upward 9/21 EMA cross; agent and risk review required";
constexpr std::string_view kEmaApproaching =
    "9/21 EMA approaching upward cross; prepare and review, no buy authorization";
constexpr std::string_view kEmaWatching = "Waiting for a new upward 9/21 EMA cross or a narrowing gap below EMA 21";

// Measured from the end of the last bar, not from its start.
constexpr int64_t kEmaFreshBarMs = 90000;
constexpr int64_t kEmaQuoteMaxAgeMs = 15000;
constexpr std::size_t kEmaMaxBars = 2000;
// A fraction, so 0.0025 means 0.25%. ema_review divides the gap by the quoted price,
// near_upside_cross by EMA 21.
constexpr double kApproachGapLimit = 0.0025;

constexpr std::string_view kNearNotReady = "Near 9/21 Cross needs 24 completed 1m candles";
// The literal is broken after the last escape because a hex escape takes in following hex digits
// and would swallow the 0 of 0.25.
constexpr std::string_view kNearPassed =
    "9/21 possible upward crossover: EMA 9 below EMA 21 by \xE2\x89\xA4" "0.25%, narrowing twice, EMA 9 and price "
    "rising";
constexpr std::string_view kNearWaiting =
    "Waiting for EMA 9 below EMA 21, gap \xE2\x89\xA4" "0.25% narrowing twice, rising price and an unextended quote";

}  // namespace

// ---- moving averages ----

double ema_value(std::span<const double> values, double length) {
  if (values.empty()) {
    return 0.0;
  }
  // A length that is not finite becomes 1, which makes the result equal to the last value. Values
  // that are not finite count as 0 instead of being skipped, so they pull the average towards
  // zero.
  RunningEma ema(finite_or(length, 1.0));
  for (double value : values) {
    ema.push(finite_or(value, 0.0));
  }
  return ema.value();
}

// Gives one average per input at the same index. Values go in as they are, unlike in ema_value, so
// a NaN carries through to the end of the series.
std::vector<double> ema_series(std::span<const double> values, double period) {
  std::vector<double> series;
  series.reserve(values.size());
  RunningEma ema(period);
  for (double value : values) {
    series.push_back(ema.push(value));
  }
  return series;
}

// ---- crossover ----

EmaCrossover ema_crossover(std::span<const Candle> candles) {
  // Hot loop of every scan: both averages in one pass, previous values kept on the way.
  constexpr double kFastAlpha = 2.0 / (9.0 + 1.0);
  constexpr double kSlowAlpha = 2.0 / (21.0 + 1.0);
  constexpr double kMax = std::numeric_limits<double>::max();
  std::size_t i = 0;
  // The first usable close seeds both averages. The negated form also rejects NaN, for which both
  // comparisons are false.
  while (i < candles.size() && !(candles[i].close > 0.0 && candles[i].close <= kMax)) {
    ++i;
  }
  if (i == candles.size()) {
    return {};
  }
  double fast = candles[i].close;
  double slow = fast;
  double previous_fast = 0.0;
  double previous_slow = 0.0;
  std::size_t kept = 1;
  for (++i; i < candles.size(); ++i) {
    const double close = candles[i].close;
    // A skipped close leaves the averages, their previous values and the count untouched, so a
    // cross is judged between neighbouring usable bars.
    if (!(close > 0.0 && close <= kMax)) {
      continue;
    }
    // Saved before the update; taken afterwards they would equal the current values and hide the
    // cross.
    previous_fast = fast;
    previous_slow = slow;
    fast += (close - fast) * kFastAlpha;
    slow += (close - slow) * kSlowAlpha;
    ++kept;
  }
  if (kept < 22) {
    return {};
  }
  EmaCrossover result{SIGNAL_NONE, fast, slow};
  // Equality on the earlier bar counts as the starting side of a cross. After 21 closes of 100
  // both averages are 100; a 22nd close of 101 moves them to 100.2 and about 100.09, which is a
  // buy.
  if (previous_fast <= previous_slow && result.ema9 > result.ema21) {
    result.signal = SIGNAL_BUY;
  } else if (previous_fast >= previous_slow && result.ema9 < result.ema21) {
    result.signal = SIGNAL_SELL;
  }
  return result;
}

// ---- TheStrat ----

StratSignal strat_signal(std::span<const Candle> candles) {
  const std::size_t n = candles.size();
  // Three bars are classified and the oldest of them needs a predecessor, hence four.
  if (n < 4) {
    return {};
  }
  const Candle& fourth_last = candles[n - 4];
  const Candle& third_last = candles[n - 3];
  const Candle& second_last = candles[n - 2];
  const Candle& last = candles[n - 1];
  const BarKind a = classify(fourth_last, third_last);
  const BarKind b = classify(third_last, second_last);
  const BarKind c = classify(second_last, last);
  for (const Combination& combo : kCombinations) {
    if (!combo.a.matches(a) || !combo.b.matches(b) || !combo.c.matches(c)) {
      continue;
    }
    // Failing the extra condition moves on to later rows instead of ending the search. An inside
    // bar, a red down bar and a green up bar that miss "122 BLR" here still match "22 BLR".
    if (combo.extra == Extra::broke_below_fourth_last && !(second_last.low < fourth_last.low)) {
      continue;
    }
    if (combo.extra == Extra::broke_above_fourth_last && !(second_last.high > fourth_last.high)) {
      continue;
    }
    // The level is the extreme of the bar before the last. The last bar has already passed it,
    // since each buy row ends in an up bar and each sell row in a down bar.
    const double trigger = combo.signal == SIGNAL_BUY ? second_last.high : second_last.low;
    return {combo.signal, combo.name, trigger};
  }
  return {};
}

// ---- contiguous tail ----

std::vector<Candle> contiguous_candles(std::span<const Candle> candles, int64_t seconds) {
  const std::size_t start = contiguous_start(candles, seconds * 1000);
  return {candles.begin() + static_cast<std::ptrdiff_t>(start), candles.end()};
}

// ---- observed buffer ----

namespace {
// How many minutes a growing observed buffer makes room for at a time.
constexpr std::size_t OBSERVED_GROWTH_MINUTES = 16;
}  // namespace

// Rejected input leaves the buffer unchanged. A NaN timestamp fails the range comparison and is
// dropped along with values too large to convert.
void ObservedCandleBuffer::append(double timestamp, double price) {
  // Anything outside the range of a millisecond stamp cannot be read as one.
  const auto whole = std::abs(timestamp) < 9.0e18 ? to_int64(timestamp) : std::nullopt;
  if (!whole) {
    return;
  }
  const int64_t stamp = *whole;
  // Stamps must strictly rise, so repeated and late observations are ignored. last_timestamp moves
  // on only after the price has passed too, which lets a good price still arrive under the stamp
  // of a bad one.
  if (stamp <= last_timestamp || !std::isfinite(price) || price <= 0.0) {
    return;
  }
  last_timestamp = stamp;
  const int64_t bucket = stamp - stamp % BUCKET_MS;
  // Looking at the newest minute is enough, because rising stamps cannot fall into an earlier one.
  if (!minutes_.empty() && minutes_.back().start == bucket) {
    // The row holds open, high, low and close in that order; the open stays as the minute's first
    // price.
    ObservedRow& row = minutes_.back().row;
    row[1] = std::max(row[1], price);
    row[2] = std::min(row[2], price);
    row[3] = price;
    minutes_.back().last = stamp;
    return;
  }
  // The oldest leaves before the new minute comes in, so a full buffer never grows its storage.
  if (minutes_.size() >= MAX_BUCKETS) {
    minutes_.erase(minutes_.begin(),
                   minutes_.begin() + static_cast<std::ptrdiff_t>(minutes_.size() - MAX_BUCKETS + 1));
  } else if (minutes_.size() == minutes_.capacity()) {
    // Room for a quarter of an hour at a time: doubled, every live token's buffer grew at
    // about the same minutes, so the market's resident size rose in steps of a few MiB for
    // the first two hours (and a buffer of 33 to 64 minutes held room for 64).
    minutes_.reserve(std::min(MAX_BUCKETS, minutes_.size() + OBSERVED_GROWTH_MINUTES));
  }
  minutes_.push_back(ObservedMinute{bucket, ObservedRow{price, price, price, price}, stamp});
}

// Labels other than "1m" give an empty list. The newest minute is included even while it is
// forming, minutes without observations are absent, and volume is 0 rather than a count of
// observations.
std::vector<Candle> ObservedCandleBuffer::candles(std::string_view label) const {
  std::vector<Candle> out;
  if (label != "1m") {
    return out;
  }
  out.reserve(minutes_.size());
  for (const ObservedMinute& minute : minutes_) {
    out.push_back(Candle{minute.start, minute.row[0], minute.row[1], minute.row[2], minute.row[3], 0.0});
  }
  return out;
}

// ---- evaluation over raw observations ----

std::vector<Candle> aggregate_price_history(std::span<const PricePoint> history, int64_t seconds,
                                            int64_t now_ms) {
  // Declared out here because the span from usable_points may view it while the buckets are
  // folded.
  std::vector<PricePoint> storage;
  const int64_t width = seconds * 1000;
  std::vector<Candle> candles = fold_buckets<PointInput>(usable_points(history, now_ms, storage), width);
  // Gaps stay in the result; a caller that needs an unbroken series has to cut it, as
  // contiguous_candles does.
  drop_forming(candles, width, now_ms);
  return candles;
}

namespace {

// Fills the signals of `result` from its candles; its texts keep their storage.
void judge(TimeframeResult& result, const EmaCrossoverFn& crossover, const StratSignalFn& strat) {
  const std::vector<Candle>& candles = result.candles;
  const EmaCrossover ema = crossover(candles);
  const StratSignal bars = strat(candles);
  result.ema_signal.assign(ema.signal);
  result.ema9 = ema.ema9;
  result.ema21 = ema.ema21;
  result.strat_signal.assign(bars.signal);
  result.strat_combo.assign(bars.combo);
  result.strat_trigger = bars.trigger;
  result.completed_bars = static_cast<int64_t>(candles.size());
  // The diagnostic speaks for the EMA side alone and the bar count outranks the signal. With 10
  // candles a bar combination may be filled in while the diagnostic still says insufficient.
  if (candles.size() < 22) {
    result.diagnostic.assign(DIAGNOSTIC_INSUFFICIENT);
  } else if (ema.signal != SIGNAL_NONE) {
    result.diagnostic.assign(DIAGNOSTIC_CONFIRMED);
  } else {
    result.diagnostic.assign(DIAGNOSTIC_NO_NEW_CROSS);
  }
}

}  // namespace

TimeframeResult timeframe_result(std::vector<Candle> candles, const EmaCrossoverFn& crossover,
                                 const StratSignalFn& strat) {
  TimeframeResult result;
  // The candles are judged as given: forming bars and gaps are not removed here, unlike in
  // evaluate_timeframes.
  result.candles = std::move(candles);
  judge(result, crossover, strat);
  return result;
}

TimeframeResults evaluate_timeframes(std::span<const PricePoint> history, const EmaCrossoverFn& crossover,
                                     const StratSignalFn& strat, int64_t now_ms) {
  TimeframeResults results;
  evaluate_timeframes(history, crossover, strat, now_ms, results);
  return results;
}

void evaluate_timeframes(std::span<const PricePoint> history, const EmaCrossoverFn& crossover,
                         const StratSignalFn& strat, int64_t now_ms, TimeframeResults& results) {
  // Results from an earlier call are reused if their labels match the list in order, which keeps
  // the candle and text storage. Otherwise the list is rebuilt with empty entries.
  bool shaped = results.size() == TIMEFRAMES.size();
  for (std::size_t i = 0; shaped && i < TIMEFRAMES.size(); ++i) {
    shaped = results[i].first == TIMEFRAMES[i].label;
  }
  if (!shaped) {
    results.clear();
    results.reserve(TIMEFRAMES.size());
    for (const Timeframe& timeframe : TIMEFRAMES) {
      results.emplace_back(std::string(timeframe.label), TimeframeResult{});
    }
  }
  std::vector<PricePoint> storage;
  const std::span<const PricePoint> points = usable_points(history, now_ms, storage);
  // Every timeframe is a whole number of minutes on epoch-aligned buckets, so each wider
  // series is folded from the widest narrower one it divides, not from every observation
  // again. Forming buckets take part in the folding and are dropped afterwards, once every
  // series is folded.
  for (std::size_t i = 0; i < TIMEFRAMES.size(); ++i) {
    const int64_t width = TIMEFRAMES[i].seconds * 1000;
    std::size_t finer = i;
    // Searches backwards from the entry before i and stops at the first divisor. For widths of 60,
    // 300 and 900 seconds, the last would fold from 300. The source must stand earlier in the
    // list, since its candles have to be folded before they are read; the first entry has no
    // candidates and uses the observations.
    for (std::size_t j = i; j-- > 0;) {
      if (TIMEFRAMES[i].seconds % TIMEFRAMES[j].seconds == 0) {
        finer = j;
        break;
      }
    }
    std::vector<Candle>& candles = results[i].second.candles;
    if (finer == i) {
      fold_buckets_into<PointInput>(points, width, candles);
    } else {
      // The span is written out because the template cannot deduce Item from a vector.
      fold_buckets_into<CandleInput>(std::span<const Candle>(results[finer].second.candles), width, candles);
    }
  }
  // Trimming waits for a second pass because a wider series can bridge a gap that breaks a
  // narrower one. Cutting the narrower series to its tail first would take the bars before the gap
  // away from the wider series folded from it.
  for (std::size_t i = 0; i < TIMEFRAMES.size(); ++i) {
    const int64_t width = TIMEFRAMES[i].seconds * 1000;
    TimeframeResult& result = results[i].second;
    std::vector<Candle>& completed = result.candles;
    drop_forming(completed, width, now_ms);
    const std::size_t start = contiguous_start(completed, width);
    completed.erase(completed.begin(), completed.begin() + static_cast<std::ptrdiff_t>(start));
    judge(result, crossover, strat);
  }
}

// ---- EMA review ----

bool ema_review_selected(const Json& settings) {
  if (!settings.is_object()) {
    return false;
  }
  const auto strategy = settings.find("primary_strategy");
  // The type is tested before the comparison, so a missing or non-text setting simply means not
  // selected.
  return strategy != settings.end() && strategy->is_string() && *strategy == "ema_cross";
}

// The checks run in order: strategy, number of clean bars, length of the unbroken tail, age of the
// last bar, then the quote. The first failure returns with its reason before any average is
// computed; the two shortage checks keep the initial reason.
EmaReview ema_review(const TokenRecord& token, std::span<const Candle> bars, const Json& settings, int64_t now_ms) {
  EmaReview review;
  review.reason = std::string(kEmaInitialReason);
  review.enabled = ema_review_selected(settings);
  if (!review.enabled) {
    review.reason = std::string(kEmaNotSelected);
    return review;
  }
  const int64_t now = now_ms;

  std::vector<Candle> clean;
  clean.reserve(bars.size());
  for (const Candle& bar : bars) {
    const bool finite = std::isfinite(bar.open) && std::isfinite(bar.high) && std::isfinite(bar.low) &&
                        std::isfinite(bar.close);
    if (!finite || bar.timestamp <= 0 || bar.timestamp + MINUTE_MS > now) {
      continue;
    }
    // A positive low at or below the body, with the body at or below the high, makes all four
    // prices positive and consistent.
    const bool sane = bar.low > 0.0 && bar.low <= std::min(bar.open, bar.close) &&
                      std::max(bar.open, bar.close) <= bar.high;
    if (sane) {
      clean.push_back(bar);
    }
  }
  // The later of two bars with one start wins: stable order, then keep the last of each run.
  const auto by_start = [](const Candle& x, const Candle& y) { return x.timestamp < y.timestamp; };
  if (!std::is_sorted(clean.begin(), clean.end(), by_start)) {
    std::stable_sort(clean.begin(), clean.end(), by_start);
  }
  // Compacts in place; write does not run ahead of i, so no unread bar is overwritten. Of starts
  // 60000, 120000, 120000 and 180000, the second 120000 replaces the first and three bars remain.
  std::size_t write = 0;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    if (write > 0 && clean[write - 1].timestamp == clean[i].timestamp) {
      clean[write - 1] = clean[i];
    } else {
      clean[write++] = clean[i];
    }
  }
  clean.resize(write);
  if (clean.size() > kEmaMaxBars) {
    // Keeps the newest bars, so a long history has its averages seeded from the oldest bar that is
    // left.
    clean.erase(clean.begin(), clean.end() - static_cast<std::ptrdiff_t>(kEmaMaxBars));
  }
  review.available_bars = static_cast<int64_t>(clean.size());
  if (clean.size() < EMA_REVIEW_REQUIRED_BARS) {
    return review;
  }
  const std::size_t start = contiguous_start(clean, MINUTE_MS);
  const std::span<const Candle> tail = std::span<const Candle>(clean).subspan(start);
  // Replaces the count of clean bars with the count after the last gap, which is the one that has
  // to meet the requirement.
  review.available_bars = static_cast<int64_t>(tail.size());
  if (tail.size() < EMA_REVIEW_REQUIRED_BARS) {
    return review;
  }
  review.signal_bar = tail.back().timestamp;
  const int64_t bar_end = tail.back().timestamp + MINUTE_MS;
  // A bar that ended at 600000 is fresh up to and including 690000.
  if (now - bar_end > kEmaFreshBarMs || bar_end > now) {
    review.reason = std::string(kEmaStaleBars);
    return review;
  }
  const double price = token.price.value_or(0.0);
  // A quote stamped later than now is refused as well as one older than 15 seconds. Passing here
  // also guarantees the nonzero divisor for the gap fraction and the timestamp read at the end.
  const bool quote_ok = token.quote_validation_status == "validated" && std::isfinite(price) && price > 0.0 &&
                        token.price_updated_at.has_value() && now - *token.price_updated_at >= 0 &&
                        now - *token.price_updated_at <= kEmaQuoteMaxAgeMs;
  if (!quote_ok) {
    review.reason = std::string(kEmaStaleQuote);
    return review;
  }

  review.data_ready = true;
  RunningEma fast(9.0);
  RunningEma slow(21.0);
  // The last three bars' (EMA 9, EMA 21) and gaps, oldest first.
  std::array<double, 3> fast_tail{};
  std::array<double, 3> slow_tail{};
  std::array<double, 3> gap_tail{};
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const double f = fast.push(tail[i].close);
    const double s = slow.push(tail[i].close);
    const double gap = f - s;
    // gap_tail[2] still holds the previous bar's gap, as the shift comes below. The cycle is thus
    // the start of the latest bar, from the 22nd on, at which EMA 9 fell from at or above EMA 21
    // to below it.
    if (i >= 21 && gap_tail[2] >= 0.0 && gap < 0.0) {
      review.cycle = tail[i].timestamp;
    }
    std::rotate(fast_tail.begin(), fast_tail.begin() + 1, fast_tail.end());
    std::rotate(slow_tail.begin(), slow_tail.begin() + 1, slow_tail.end());
    std::rotate(gap_tail.begin(), gap_tail.begin() + 1, gap_tail.end());
    fast_tail[2] = f;
    slow_tail[2] = s;
    gap_tail[2] = gap;
  }
  const double earlier_gap = gap_tail[0];
  const double previous_gap = gap_tail[1];
  const double current_gap = gap_tail[2];
  const bool ema9_rising = fast_tail[2] > fast_tail[1];
  review.crossed = previous_gap <= 0.0 && 0.0 < current_gap && ema9_rising;
  // Zero when EMA 9 is level with or above EMA 21. A gap of -0.2 at a price of 100 gives 0.002,
  // inside the limit and reported as 0.2 percent.
  const double gap_fraction = std::max(0.0, -current_gap) / price;
  // The gap must shrink over two steps, for example -0.4, -0.3, -0.2, with EMA 9 rising and the
  // quote at or above it. A negative current gap also excludes crossed, so the two flags cannot
  // both be set.
  review.approaching = current_gap < 0.0 && 0.0 < gap_fraction && gap_fraction <= kApproachGapLimit &&
                       earlier_gap < previous_gap && previous_gap < current_gap && ema9_rising &&
                       price >= fast_tail[2];
  review.review_candidate = review.crossed || review.approaching;
  if (review.crossed) {
    review.phase = "confirmed";
    review.reason = std::string(kEmaConfirmed);
  } else if (review.approaching) {
    review.phase = "approaching";
    review.reason = std::string(kEmaApproaching);
  } else {
    review.phase = "watching";
    review.reason = std::string(kEmaWatching);
  }
  review.ema9 = fast_tail[2];
  review.ema21 = slow_tail[2];
  review.previous_ema9 = fast_tail[1];
  review.previous_ema21 = slow_tail[1];
  review.gap_pct = gap_fraction * 100.0;
  // The reported limit has its own constant, while the test above uses kApproachGapLimit; a change
  // to one needs the same change to the other.
  review.approach_gap_limit_pct = EMA_APPROACH_GAP_LIMIT_PCT;
  review.quote_at = *token.price_updated_at;
  return review;
}

// Built for every Scout gate: sized once, each member appended without a search of the others.
Json to_json(const EmaReview& review) {
  Json out = Json::object();
  // Counts the fullest form: eleven members including the two optional ones, plus seven that
  // depend on data_ready. Raise it when adding a member, and append each name once.
  out.get_ref<Json::object_t&>().reserve(18);
  append_member(out, "enabled", review.enabled);
  append_member(out, "data_ready", review.data_ready);
  append_member(out, "approaching", review.approaching);
  append_member(out, "crossed", review.crossed);
  append_member(out, "review_candidate", review.review_candidate);
  append_member(out, "phase", review.phase);
  if (review.signal_bar) {
    append_member(out, "signal_bar", *review.signal_bar);
  }
  append_member(out, "cycle", review.cycle);
  append_member(out, "required_bars", review.required_bars);
  append_member(out, "reason", review.reason);
  if (review.available_bars) {
    append_member(out, "available_bars", *review.available_bars);
  }
  // Reviews that stopped early leave these out, so a reader sees absent values rather than unset
  // averages.
  if (review.data_ready) {
    append_member(out, "ema9", review.ema9);
    append_member(out, "ema21", review.ema21);
    append_member(out, "previous_ema9", review.previous_ema9);
    append_member(out, "previous_ema21", review.previous_ema21);
    append_member(out, "gap_pct", review.gap_pct);
    append_member(out, "approach_gap_limit_pct", review.approach_gap_limit_pct);
    append_member(out, "quote_at", review.quote_at);
  }
  return out;
}

// ---- near upside cross ----

NearCrossReading near_upside_cross(std::span<const double> closes, double price) {
  NearCrossReading reading;
  const std::size_t n = closes.size();
  if (n < 24) {
    reading.reason = std::string(kNearNotReady);
    return reading;
  }
  reading.ready = true;
  RunningEma fast(9.0);
  RunningEma slow(21.0);
  std::array<double, 3> fast_tail{};
  std::array<double, 3> gaps{};
  for (std::size_t i = 0; i < n; ++i) {
    const double f = fast.push(closes[i]);
    const double s = slow.push(closes[i]);
    // Keeps the last three bars, oldest first: with 24 closes, indexes 21, 22 and 23 go to slots
    // 0, 1 and 2. Adding 3 to i keeps the unsigned arithmetic from going below zero.
    if (i + 3 >= n) {
      const std::size_t slot = i + 3 - n;
      fast_tail[slot] = f;
      // Positive while EMA 9 is below EMA 21, the opposite sign to the gap in ema_review. Averages
      // of 99.8 and 100 give 0.002. The division needs a nonzero EMA 21.
      gaps[slot] = (s - f) / s;
    }
  }
  const double last_close = closes[n - 1];
  const double previous_close = closes[n - 2];
  const bool below = gaps[0] > 0.0 && gaps[1] > 0.0 && gaps[2] > 0.0;
  reading.narrowing = gaps[1] < gaps[0] && gaps[2] < gaps[1];
  const bool rising = fast_tail[2] > fast_tail[1] && last_close > previous_close;
  // The quote may sit from 0.2% under to 1% over the last close, and not under EMA 9. After a
  // close of 100 that allows 99.8 to 101, if EMA 9 is no higher than the quote.
  reading.holding = price >= fast_tail[2] && price >= 0.998 * last_close && price <= 1.01 * last_close;
  reading.passed = below && 0.0 < gaps[2] && gaps[2] <= kApproachGapLimit && reading.narrowing && rising &&
                   reading.holding;
  // Looser than passed: it ignores the size of the gap, its narrowing and the quote.
  reading.upside_approach = below && rising;
  reading.ema9 = fast.value();
  reading.ema21 = slow.value();
  reading.gap_pct = gaps[2] * 100.0;
  for (std::size_t i = 0; i < 3; ++i) {
    reading.gap_history_pct[i] = gaps[i] * 100.0;
  }
  reading.reason = std::string(reading.passed ? kNearPassed : kNearWaiting);
  return reading;
}

Json to_json(const NearCrossReading& reading) {
  Json out = Json::object();
  out["ready"] = reading.ready;
  out["passed"] = reading.passed;
  // Below 24 closes the object carries just ready, passed and reason, as no averages were
  // computed.
  if (reading.ready) {
    out["ema9"] = reading.ema9;
    out["ema21"] = reading.ema21;
    out["gap_pct"] = reading.gap_pct;
    out["gap_history_pct"] = Json::array({reading.gap_history_pct[0], reading.gap_history_pct[1],
                                          reading.gap_history_pct[2]});
    out["narrowing"] = reading.narrowing;
    out["upside_approach"] = reading.upside_approach;
    out["holding"] = reading.holding;
  }
  out["reason"] = reading.reason;
  return out;
}

}  // namespace tavrin
