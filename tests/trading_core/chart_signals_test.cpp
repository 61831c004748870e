/*
 * Checks the chart signal code against values worked out by hand: moving averages and their
 * crosses, bar combinations, candle building and the two reviews of a coming upward cross. Small
 * builders turn lists of closes, bar kinds or quotes into candles, and the tests pass these to the
 * functions and compare the results, often with exact equality. Later tests build on the behaviour
 * checked by earlier ones: observations fold into candles, the unbroken tail is kept, and the
 * signal functions run on that tail. Where freshness or completion matters, the current time is an
 * argument, so the limits can be tested to the millisecond.
 */
#include "trading_core/chart_signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tavrin {
namespace chart_signals_test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMinute = 60000;
constexpr int64_t kBase = 1'699'999'200'000;  // an hour boundary, so every timeframe aligns

// Each bar opens at the previous close and the first at its own close, so closes 1.0 and 2.0 give
// a second bar from 1.0 to 2.0, with high 2.002 and low 0.999. The wicks reach 0.1 % past the
// body, which keeps bars with positive closes well formed. Zero, negative and NaN closes are
// passed on unfiltered, because some tests need the callee to skip them.
std::vector<Candle> bars_from_closes(const std::vector<double>& closes, int64_t first_start = kBase) {
  std::vector<Candle> bars;
  double previous = closes.empty() ? 1.0 : closes.front();
  for (std::size_t i = 0; i < closes.size(); ++i) {
    const double close = closes[i];
    const double open = previous;
    bars.push_back(Candle{first_start + static_cast<int64_t>(i) * kMinute, open, std::max(open, close) * 1.001,
                          std::min(open, close) * 0.999, close, 10.0});
    previous = close;
  }
  return bars;
}

// A dip below EMA 21 that recovers: EMA 9 ends 0.1 % below EMA 21, rising and narrowing.
std::vector<double> approaching_closes() {
  // The 30 flat bars hold both averages at exactly 1.0 before the dip. Over the last three closes
  // the gap then goes from about 0.00146 to 0.00132 to 0.00097, so it narrows twice in a row.
  // Several tests depend on these figures, so changing a close here can move their expected phase.
  std::vector<double> closes(30, 1.0);
  for (double c : {0.996, 0.994, 0.994, 0.995, 0.997, 0.999}) {
    closes.push_back(c);
  }
  return closes;
}

// ---- EMA and crossover ----

TEST(EmaValue, StartsAtFirstValueAndMovesByTwoOverNPlusOne) {
  const std::vector<double> empty;
  EXPECT_EQ(ema_value(empty, 9), 0.0);
  EXPECT_EQ(ema_value(std::vector<double>{4.5}, 9), 4.5);
  // alpha 0.5: 1 -> 1.5 -> 2.25 (no simple-average seed).
  EXPECT_DOUBLE_EQ(ema_value(std::vector<double>{1, 2, 3}, 3), 2.25);
  EXPECT_EQ(ema_series(std::vector<double>{1, 2, 3}, 3), (std::vector<double>{1, 1.5, 2.25}));
  // Unreadable values count as 0, an unreadable period as 1 (the last value).
  EXPECT_DOUBLE_EQ(ema_value(std::vector<double>{4, kNaN}, 3), 2.0);
  EXPECT_DOUBLE_EQ(ema_value(std::vector<double>{4, 7}, kNaN), 7.0);
}

TEST(EmaCrossover, NeedsTwentyTwoPositiveClosesAndOnlyCountsTheLastCross) {
  struct Case {
    std::string name;
    std::vector<double> closes;
    std::string_view signal;
  };
  // There are 26 bars here but only 21 usable closes. This separates a count of positive closes
  // from a count of bars, and the full result must stay at zero averages.
  std::vector<double> twenty_one_and_zeros(21, 1.0);
  twenty_one_and_zeros.insert(twenty_one_and_zeros.end(), {0.0, 0.0, kNaN, -3.0, 0.0});
  // Both averages are 1.0 after 21 bars, and the 22nd close lifts EMA 9 by 0.2 x 1 to 1.2 but EMA
  // 21 only by 1/11. Equality on the bar before counts as not yet crossed, so this is a new cross.
  std::vector<double> flat_then_up(21, 1.0);
  flat_then_up.push_back(2.0);
  std::vector<double> flat_then_down(21, 1.0);
  flat_then_down.push_back(0.5);
  std::vector<double> flat(22, 1.0);
  // EMA 9 is already above EMA 21 on the bar before the last, so a standing lead must not be
  // reported as a fresh cross.
  std::vector<double> rising;
  for (int i = 1; i <= 30; ++i) {
    rising.push_back(i);
  }
  std::vector<double> zeros_skipped = flat_then_up;
  // Skipping the zero leaves the same 22 closes as in the plain upward case. If it were averaged
  // in, EMA 9 would recover faster than EMA 21 and already stand above it before the last bar,
  // about 0.994 against 0.980, so the buy signal would be lost.
  zeros_skipped.insert(zeros_skipped.begin() + 5, 0.0);
  const std::vector<Case> cases{
      {"21 usable closes", twenty_one_and_zeros, SIGNAL_NONE},
      {"equal then above", flat_then_up, SIGNAL_BUY},
      {"equal then below", flat_then_down, SIGNAL_SELL},
      {"equal at both", flat, SIGNAL_NONE},
      {"staying above", rising, SIGNAL_NONE},
      {"zero close skipped, not counted", zeros_skipped, SIGNAL_BUY},
  };
  for (const Case& c : cases) {
    const EmaCrossover result = ema_crossover(bars_from_closes(c.closes));
    EXPECT_EQ(result.signal, c.signal) << c.name;
  }
  EXPECT_EQ(ema_crossover(bars_from_closes(twenty_one_and_zeros)), (EmaCrossover{SIGNAL_NONE, 0.0, 0.0}));
  const EmaCrossover flat_result = ema_crossover(bars_from_closes(flat));
  EXPECT_EQ(flat_result.ema9, 1.0);  // averages come back with "none" too
  EXPECT_EQ(flat_result.ema21, 1.0);
  const EmaCrossover up = ema_crossover(bars_from_closes(flat_then_up));
  EXPECT_DOUBLE_EQ(up.ema9, 1.2);
  EXPECT_DOUBLE_EQ(up.ema21, 1.0 + 1.0 / 11.0);
}

// ---- TheStrat ----

enum class K { inside, up, down, outside };
enum class C { green, red, doji };

// Appends a bar of the given kind and colour relative to the last one.
void add_bar(std::vector<Candle>& bars, K kind, C colour) {
  // This reference points into the vector and is dangling once push_back has to reallocate. That
  // works here because the new candle is built from it before the vector grows, so nothing may
  // read it after the push.
  const Candle& prev = bars.back();
  double high = prev.high;
  double low = prev.low;
  // The shifts make each kind unambiguous: an up bar also raises its low, and a down bar also
  // lowers its high. From a range of 100 to 200, a down bar gives 90 to 195, an inside bar after
  // it 90.5 to 194.5, and an up bar after that 95.5 to 204.5.
  switch (kind) {
    case K::inside: high -= 0.5; low += 0.5; break;
    case K::up: high += 10; low += 5; break;
    case K::down: high -= 5; low -= 10; break;
    case K::outside: high += 10; low -= 10; break;
  }
  // The body runs between the quarter points of the range, so open and close stay inside high and
  // low whatever the colour. A doji puts both at the midpoint.
  const double lo = low + (high - low) * 0.25;
  const double hi = low + (high - low) * 0.75;
  double open = (lo + hi) / 2;
  double close = open;
  if (colour == C::green) {
    open = lo;
    close = hi;
  } else if (colour == C::red) {
    open = hi;
    close = lo;
  }
  bars.push_back(Candle{prev.timestamp + kMinute, open, high, low, close, 1});
}

std::vector<Candle> strat_bars(std::vector<std::pair<K, C>> kinds) {
  // The seed bar has equal open and close and a range of 100 to 200. With it, three kinds make
  // four candles, the fewest that can give a signal, and the first kind has a bar to be measured
  // against.
  std::vector<Candle> bars{Candle{kBase, 150, 200, 100, 150, 1}};
  for (auto [k, c] : kinds) {
    add_bar(bars, k, c);
  }
  return bars;
}

TEST(StratSignal, NamesEveryCombinationInTableOrder) {
  struct Case {
    std::vector<std::pair<K, C>> kinds;  // a, b, c
    std::string_view signal;
    std::string_view combo;
  };
  // Several rows satisfy more than one pattern, so the expected name also fixes which pattern is
  // tried first. Reordering the patterns in the implementation can break rows whose signal would
  // stay the same.
  const std::vector<Case> cases{
      {{{K::down, C::red}, {K::inside, C::doji}, {K::up, C::green}}, SIGNAL_BUY, "212 BLR"},
      {{{K::up, C::green}, {K::inside, C::red}, {K::up, C::green}}, SIGNAL_BUY, "212 BLC"},
      {{{K::outside, C::red}, {K::inside, C::green}, {K::up, C::green}}, SIGNAL_BUY, "312 BLR"},
      {{{K::outside, C::red}, {K::down, C::green}, {K::up, C::green}}, SIGNAL_BUY, "322 BLR"},
      // The red down bar breaks below the bar before the inside bar: named before "22 BLR".
      {{{K::inside, C::doji}, {K::down, C::red}, {K::up, C::green}}, SIGNAL_BUY, "122 BLR"},
      {{{K::up, C::red}, {K::down, C::red}, {K::up, C::green}}, SIGNAL_BUY, "22 BLR"},
      {{{K::up, C::green}, {K::inside, C::doji}, {K::down, C::red}}, SIGNAL_SELL, "212 BRR"},
      {{{K::down, C::red}, {K::inside, C::green}, {K::down, C::red}}, SIGNAL_SELL, "212 BRC"},
      {{{K::outside, C::green}, {K::inside, C::red}, {K::down, C::red}}, SIGNAL_SELL, "312 BRR"},
      {{{K::outside, C::green}, {K::up, C::red}, {K::down, C::red}}, SIGNAL_SELL, "322 BRR"},
      {{{K::inside, C::doji}, {K::up, C::green}, {K::down, C::red}}, SIGNAL_SELL, "122 BRR"},
      {{{K::down, C::green}, {K::up, C::green}, {K::down, C::red}}, SIGNAL_SELL, "22 BRR"},
      // No match: the last bar is outside, inside, or an up bar without colour.
      {{{K::down, C::red}, {K::inside, C::doji}, {K::outside, C::green}}, SIGNAL_NONE, ""},
      {{{K::down, C::red}, {K::inside, C::doji}, {K::inside, C::green}}, SIGNAL_NONE, ""},
      {{{K::down, C::red}, {K::inside, C::doji}, {K::up, C::doji}}, SIGNAL_NONE, ""},
      // "122 BLR" takes a down bar of either colour; "22 BLR" only a red one.
      {{{K::inside, C::doji}, {K::down, C::green}, {K::up, C::green}}, SIGNAL_BUY, "122 BLR"},
      {{{K::up, C::doji}, {K::down, C::green}, {K::up, C::green}}, SIGNAL_NONE, ""},
  };
  for (const Case& c : cases) {
    const std::vector<Candle> bars = strat_bars(c.kinds);
    const StratSignal result = strat_signal(bars);
    EXPECT_EQ(result.signal, c.signal) << c.combo;
    EXPECT_EQ(result.combo, c.combo);
    const Candle& second_last = bars[bars.size() - 2];
    // The trigger is the edge of the second-last bar that the last bar has broken: its high for a
    // buy, its low for a sell, and 0 without a signal. In the first row the second-last bar is the
    // inside bar from 90.5 to 194.5, so the buy trigger is 194.5.
    const double trigger = c.signal == SIGNAL_BUY ? second_last.high : c.signal == SIGNAL_SELL ? second_last.low : 0.0;
    EXPECT_EQ(result.trigger, trigger) << c.combo;
  }
}

TEST(StratSignal, BreakConditionOfOneTwoTwoAndTheFourCandleMinimum) {
  // Inside bar, then a red down bar that stays above the fourth-last low: falls to "22 BLR".
  std::vector<Candle> bars{Candle{kBase, 150, 200, 100, 150, 1}, Candle{kBase + kMinute, 150, 190, 110, 150, 1},
                           Candle{kBase + 2 * kMinute, 150, 185, 105, 120, 1},
                           Candle{kBase + 3 * kMinute, 130, 195, 108, 190, 1}};
  EXPECT_EQ(strat_signal(bars).combo, "22 BLR");
  // The third bar's low moves from 105 to 99, past the seed's low of 100. It was already a down
  // bar against the inside bar's low of 110, so only the break of the fourth-last low changes the
  // name.
  bars[2].low = 99.0;  // now it breaks below the fourth-last low
  EXPECT_EQ(strat_signal(bars).combo, "122 BLR");
  // The red down bar and the green up bar are both still there, but only three candles remain, so
  // even the two-bar pattern must not be reported.
  bars.erase(bars.begin());
  EXPECT_EQ(strat_signal(bars), (StratSignal{SIGNAL_NONE, "", 0.0}));
}

// ---- contiguous tail and observed buffer ----

TEST(ContiguousCandles, KeepsTheLastRunAfterAnyBreak) {
  // Only the start times matter in this test, so the prices are all 1 and the candles can be
  // written as minute offsets.
  const auto at = [](std::vector<int64_t> minutes) {
    std::vector<Candle> out;
    for (int64_t m : minutes) {
      out.push_back(Candle{kBase + m * kMinute, 1, 1, 1, 1, 0});
    }
    return out;
  };
  struct Case {
    std::vector<int64_t> minutes;
    int64_t seconds;
    std::vector<int64_t> tail;
  };
  // A break is any step that differs from the timeframe, not just one that is too long. One-minute
  // steps read as 120 s candles therefore break at each bar and leave only the last one. In the
  // row that steps back, both 1 to 5 and 5 to 3 break, so the run starts again at 3.
  const std::vector<Case> cases{
      {{0, 1, 3, 4}, 60, {3, 4}},
      {{0, 1, 2}, 60, {0, 1, 2}},
      {{}, 60, {}},
      {{0, 1, 1, 2}, 60, {1, 2}},   // repeated start
      {{0, 1, 5, 3, 4}, 60, {3, 4}},  // step back
      {{0, 2, 4, 6}, 120, {0, 2, 4, 6}},
      {{0, 1, 2}, 120, {2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(contiguous_candles(at(c.minutes), c.seconds), at(c.tail));
  }
}

TEST(ObservedCandleBuffer, FoldsMinutesAndIgnoresStaleOrUnreadableInput) {
  ObservedCandleBuffer buffer;
  // Times are doubles here because the buffer must cope with fractions of a millisecond and with
  // NaN as a timestamp.
  struct Step {
    double t;
    double price;
  };
  // In the first minute only 2.0, 3.0, 1.5 and 2.5 are accepted, and they become its open, high,
  // low and close in that order. The 9.0 quotes would show up as the high if a stale one slipped
  // through.
  const std::vector<Step> steps{
      {kBase + 1000.7, 2.0},  // fraction dropped
      {kBase + 1000.2, 9.0},  // same integer timestamp: dropped
      {kBase + 500, 9.0},     // older: dropped
      {kBase + 2000, 3.0},  {kBase + 3000, 1.5}, {kBase + 4000, 0.0}, {kBase + 5000, -1.0},
      {kBase + 6000, kNaN}, {kBase + 7000, kInf}, {kNaN, 5.0},        {kBase + 8000, 2.5},
      {kBase + kMinute, 4.0},  // next minute opens at its first price
  };
  for (const Step& s : steps) {
    buffer.append(s.t, s.price);
  }
  EXPECT_EQ(buffer.last_timestamp, kBase + kMinute);
  // Each minute keeps the time of its last accepted quote beside its rounded-down start, so the
  // first ends with kBase + 8000. The candles compared below carry volume 0.
  EXPECT_EQ(std::vector<ObservedMinute>(buffer.minutes().begin(), buffer.minutes().end()),
            (std::vector<ObservedMinute>{{kBase, {2.0, 3.0, 1.5, 2.5}, kBase + 8000},
                                         {kBase + kMinute, {4.0, 4.0, 4.0, 4.0}, kBase + kMinute}}));
  EXPECT_EQ(buffer.candles(), (std::vector<Candle>{Candle{kBase, 2.0, 3.0, 1.5, 2.5, 0.0},
                                                   Candle{kBase + kMinute, 4.0, 4.0, 4.0, 4.0, 0.0}}));
  EXPECT_TRUE(buffer.candles("5m").empty());
}

TEST(ObservedCandleBuffer, The129thMinuteDropsTheOldest) {
  ObservedCandleBuffer buffer;
  for (int64_t m = 0; m < 129; ++m) {
    // The 5 ms offset keeps a minute's start and its last quote time apart, so the checks below
    // can tell them from each other. The price is 1 plus the minute number, which makes the newest
    // minute 129.0.
    buffer.append(static_cast<double>(kBase + m * kMinute + 5), 1.0 + static_cast<double>(m));
    // This checks the buffer exactly at its cap: 128 minutes fit with nothing dropped, and only
    // the next one pushes out minute 0.
    if (m == 127) {
      EXPECT_EQ(buffer.minutes().size(), 128u);
      EXPECT_EQ(buffer.minutes().front().start, kBase);
    }
  }
  ASSERT_EQ(buffer.minutes().size(), 128u);
  EXPECT_EQ(buffer.minutes().front().start, kBase + kMinute);
  EXPECT_EQ(buffer.minutes().front().last, kBase + kMinute + 5);
  EXPECT_EQ(buffer.minutes().back(), (ObservedMinute{kBase + 128 * kMinute, {129.0, 129.0, 129.0, 129.0},
                                                     kBase + 128 * kMinute + 5}));
}

// A buffer that stays full for hours keeps its storage: the oldest minute leaves before the
// new one comes in, so the list never reallocates past the cap.
TEST(ObservedCandleBuffer, AFullBufferKeepsItsStorage) {
  ObservedCandleBuffer buffer;
  for (int64_t m = 0; m < 128; ++m) {
    buffer.append(static_cast<double>(kBase + m * kMinute), 1.0);
  }
  // The address is taken once the buffer is full, since growth before that point may move the
  // storage. The loop then adds 872 more minutes, leaving 872 to 999.
  const ObservedMinute* storage = buffer.minutes().data();
  for (int64_t m = 128; m < 1000; ++m) {
    buffer.append(static_cast<double>(kBase + m * kMinute), 1.0);
  }
  EXPECT_EQ(buffer.minutes().data(), storage);
  EXPECT_EQ(buffer.minutes().size(), 128u);
  EXPECT_EQ(buffer.minutes().front().start, kBase + 872 * kMinute);
}

// ---- raw observations ----

TEST(AggregatePriceHistory, BucketsCompletedUsableObservationsInTimeOrder) {
  const int64_t now = kBase + 3 * kMinute;  // minute 2 ends exactly now: completed
  // In the first minute, sorting puts 1.0 at 10 s before 2.0 at 30 s, so the candle opens at 1.0
  // and closes at 0.5. The NaN price, the negative price and the zero timestamp are skipped and
  // not counted, and the volume of 3 is the number of quotes used.
  const std::vector<PricePoint> history{
      {kBase + 30000, 2.0}, {kBase + 10000, 1.0},  // out of order: sorted
      {kBase + 50000, 0.5}, {kBase + 55000, kNaN}, {kBase + 56000, -1.0}, {0, 3.0},
      {kBase + kMinute + 1, 4.0}, {kBase + 2 * kMinute + 59999, 5.0},
      {kBase + 3 * kMinute, 6.0},     // forming bucket: left out
      {kBase + 3 * kMinute + 1, 7.0},  // after now: skipped
  };
  const std::vector<Candle> expected{
      Candle{kBase, 1.0, 2.0, 0.5, 0.5, 3.0},
      Candle{kBase + kMinute, 4.0, 4.0, 4.0, 4.0, 1.0},
      Candle{kBase + 2 * kMinute, 5.0, 5.0, 5.0, 5.0, 1.0},
  };
  EXPECT_EQ(aggregate_price_history(history, 60, now), expected);
  // One ms earlier the last minute is still forming.
  EXPECT_EQ(aggregate_price_history(history, 60, now - 1).size(), 2u);
  // An observation exactly on a bucket start after an empty bucket opens that bucket.
  const std::vector<PricePoint> skipped{{kBase, 1.0}, {kBase + 2 * kMinute, 2.0}};
  EXPECT_EQ(aggregate_price_history(skipped, 60, now),
            (std::vector<Candle>{Candle{kBase, 1.0, 1.0, 1.0, 1.0, 1.0},
                                 Candle{kBase + 2 * kMinute, 2.0, 2.0, 2.0, 2.0, 1.0}}));
  // The single three-minute bucket ends exactly at the current time, so it is complete. It folds
  // all five usable quotes: open 1.0, high 5.0, low 0.5, close 5.0, volume 5.
  const std::vector<Candle> three = aggregate_price_history(history, 180, now);
  ASSERT_EQ(three.size(), 1u);
  EXPECT_EQ(three[0], (Candle{kBase, 1.0, 5.0, 0.5, 5.0, 5.0}));
}

TEST(EvaluateTimeframes, ResultsInTimeframeOrderOnTheContiguousTail) {
  // 40 minutes of one quote per minute; minute 5 is missing, so "1m" keeps the last 34.
  std::vector<PricePoint> history;
  // The jump to 2.0 falls in minute 39, whose bucket ends exactly at the time passed in. Were that
  // bar still forming, the cross would not be seen.
  std::vector<double> closes(39, 1.0);
  closes.push_back(2.0);  // crosses up on the last minute
  for (int64_t m = 0; m < 40; ++m) {
    if (m != 5) {
      history.push_back(PricePoint{kBase + m * kMinute + 1000, closes[static_cast<std::size_t>(m)]});
    }
  }
  const int64_t now = kBase + 40 * kMinute;
  const TimeframeResults results = evaluate_timeframes(history, ema_crossover, strat_signal, now);
  ASSERT_EQ(results.size(), TIMEFRAMES.size());
  for (std::size_t i = 0; i < TIMEFRAMES.size(); ++i) {
    EXPECT_EQ(results[i].first, TIMEFRAMES[i].label);
  }
  const TimeframeResult& one = results[0].second;
  EXPECT_EQ(one.completed_bars, 34);
  EXPECT_EQ(one.candles.front().timestamp, kBase + 6 * kMinute);
  EXPECT_EQ(one.ema_signal, "buy");
  EXPECT_EQ(one.diagnostic, DIAGNOSTIC_CONFIRMED);
  // The missing minute 5 shares its two-minute bucket with minute 4, so no gap appears at this
  // width and all 20 bars stay. That is still short of the 22 a cross needs, hence no signal
  // despite the jump.
  const TimeframeResult& two = results[1].second;  // 20 two-minute bars
  EXPECT_EQ(two.completed_bars, 20);
  EXPECT_EQ(two.diagnostic, DIAGNOSTIC_INSUFFICIENT);
  EXPECT_EQ(two.ema_signal, "none");

  // Wider timeframes fold whole minutes; they must equal folding the observations directly,
  // with forming buckets, gaps and several observations per minute.
  std::vector<PricePoint> dense;
  // A quote every 7 s puts eight or nine in each minute, with prices between 1.00 and 2.00 in a
  // repeatable order. The condition below removes minutes 50 and 147.
  for (int64_t s = 0; s < 3 * 3600; s += 7) {
    if (s / 60 % 97 != 50) {  // a missing minute now and then
      dense.push_back(PricePoint{kBase + s * 1000, 1.0 + 0.01 * static_cast<double>((s * 37) % 101)});
    }
  }
  // This is 10600 s after the start, 40 s into minute 176. The last minute is thus still forming,
  // and quotes later than this must be ignored in both ways of folding.
  const int64_t dense_now = kBase + (3 * 3600 - 200) * 1000;
  const TimeframeResults dense_results = evaluate_timeframes(dense, ema_crossover, strat_signal, dense_now);
  for (std::size_t i = 0; i < TIMEFRAMES.size(); ++i) {
    const std::vector<Candle> direct = aggregate_price_history(dense, TIMEFRAMES[i].seconds, dense_now);
    EXPECT_EQ(dense_results[i].second.candles, contiguous_candles(direct, TIMEFRAMES[i].seconds))
        << TIMEFRAMES[i].label;
  }

  // With a single price both averages stay equal. There are enough bars for a reading but no
  // cross, which must be told apart from too few bars.
  std::vector<PricePoint> flat;
  for (int64_t m = 0; m < 30; ++m) {
    flat.push_back(PricePoint{kBase + m * kMinute, 1.0});
  }
  const TimeframeResults flat_results = evaluate_timeframes(flat, ema_crossover, strat_signal, kBase + 30 * kMinute);
  EXPECT_EQ(flat_results[0].second.diagnostic, DIAGNOSTIC_NO_NEW_CROSS);
  const Json json = to_json(flat_results);
  EXPECT_EQ(json.begin().key(), "1m");
  EXPECT_EQ(json["1m"]["completed_bars"], 30);
  EXPECT_EQ(json["1m"]["candles"][0]["volume"], 1.0);
}

TEST(EvaluateTimeframes, ReusedResultsEqualFreshOnes) {
  // Results kept from a long, crossing series are written over by a short flat one: nothing
  // of the first evaluation may remain.
  std::vector<PricePoint> rising;
  for (int64_t m = 0; m < 200; ++m) {
    rising.push_back(PricePoint{kBase + m * kMinute + 1000, m < 199 ? 1.0 : 2.0});
  }
  std::vector<PricePoint> flat;
  for (int64_t m = 0; m < 10; ++m) {
    flat.push_back(PricePoint{kBase + m * kMinute, 1.0});
  }
  TimeframeResults reused;
  evaluate_timeframes(rising, ema_crossover, strat_signal, kBase + 200 * kMinute, reused);
  // The first evaluation has to leave a buy signal behind. Without it, the comparison below could
  // pass even if old fields were not cleared.
  ASSERT_EQ(reused[0].second.ema_signal, "buy");
  evaluate_timeframes(flat, ema_crossover, strat_signal, kBase + 10 * kMinute, reused);
  EXPECT_EQ(to_json(reused), to_json(evaluate_timeframes(flat, ema_crossover, strat_signal, kBase + 10 * kMinute)));
}

// ---- EMA review ----

TokenRecord fresh_token(double price, int64_t quote_at, std::string status = "validated") {
  // The three arguments are the quote fields the review tests vary, so a case can spoil the price,
  // the time or the status and leave the others good.
  TokenRecord token;
  token.mint = "Mint111";
  token.price = price;
  token.price_updated_at = quote_at;
  token.quote_validation_status = std::move(status);
  return token;
}

const Json kEmaSettings = Json{{"primary_strategy", "ema_cross"}};

TEST(EmaReview, RefusesUntilBarsAndQuoteAreFresh) {
  const std::vector<Candle> bars = bars_from_closes(approaching_closes());
  const int64_t last_end = bars.back().timestamp + kMinute;
  struct Case {
    std::string name;
    Json settings;
    std::vector<Candle> bars;
    int64_t now;
    TokenRecord token;
    std::string reason;
    std::optional<int64_t> available;
    bool data_ready;
  };
  // Moving bars 15 to 35 one minute later opens a two-minute step after bar 14. The last bar also
  // ends a minute later, so this case moves its current time and quote time by the same amount to
  // keep both fresh.
  std::vector<Candle> gap_bars = bars;
  for (std::size_t i = gap_bars.size() - 21; i < gap_bars.size(); ++i) {
    gap_bars[i].timestamp += kMinute;  // only the last 21 are contiguous
  }
  std::vector<Candle> few(bars.end() - 21, bars.end());
  // Bars 3 and 4 are made invalid in different ways, one by its low and one by a NaN high.
  // Dropping them leaves a hole in time, so the unbroken tail is bars 5 to 35, which is the 31
  // expected below.
  std::vector<Candle> insane = bars;
  insane[3].low = insane[3].close * 1.5;  // low above the close: dropped
  insane[4].high = kNaN;
  // This is the last millisecond at which the final bar still counts as fresh; one more and the
  // review refuses.
  const int64_t fresh = last_end + 90000;
  const std::string initial = "Waiting for 22 fresh contiguous completed 1m EMA candles";
  // Apart from the condition it names, each refused case has good input, so the reason text shows
  // which check stopped it. The number of available bars is absent when another strategy is
  // selected, but is still reported when only freshness fails.
  const std::vector<Case> cases{
      {"other strategy", Json{{"primary_strategy", "trend_wave"}}, bars, fresh, fresh_token(1, fresh),
       "EMA crossover priority is not the selected strategy", std::nullopt, false},
      {"21 bars", kEmaSettings, few, fresh, fresh_token(1, fresh), initial, 21, false},
      {"21 contiguous", kEmaSettings, gap_bars, fresh + kMinute, fresh_token(1, fresh + kMinute), initial, 21, false},
      {"bar ended 90001 ms ago", kEmaSettings, bars, fresh + 1, fresh_token(1, fresh + 1),
       "Waiting for fresh completed EMA candles", 36, false},
      {"quote 15001 ms old", kEmaSettings, bars, fresh, fresh_token(1, fresh - 15001),
       "Waiting for a fresh validated EMA quote", 36, false},
      {"quote in the future", kEmaSettings, bars, fresh, fresh_token(1, fresh + 1),
       "Waiting for a fresh validated EMA quote", 36, false},
      {"quote in conflict", kEmaSettings, bars, fresh, fresh_token(1, fresh, "conflict"),
       "Waiting for a fresh validated EMA quote", 36, false},
      {"quote price 0", kEmaSettings, bars, fresh, fresh_token(0, fresh), "Waiting for a fresh validated EMA quote", 36,
       false},
      {"bar ended exactly 90000 ms ago, quote exactly 15000 ms old", kEmaSettings, bars, fresh,
       fresh_token(0.999, fresh - 15000), "9/21 EMA approaching upward cross; prepare and review, no buy authorization",
       36, true},
      {"insane bars dropped", kEmaSettings, insane, fresh, fresh_token(0.999, fresh),
       "9/21 EMA approaching upward cross; prepare and review, no buy authorization", 31, true},
  };
  for (const Case& c : cases) {
    const EmaReview review = ema_review(c.token, c.bars, c.settings, c.now);
    EXPECT_EQ(review.reason, c.reason) << c.name;
    EXPECT_EQ(review.available_bars, c.available) << c.name;
    EXPECT_EQ(review.data_ready, c.data_ready) << c.name;
    // Being enabled follows the selected strategy alone, so it stays true while the review is
    // refusing for lack of bars or a fresh quote.
    EXPECT_EQ(review.enabled, c.name != "other strategy") << c.name;
  }
}

TEST(EmaReview, PhasesAndCycle) {
  const int64_t now_offset = kMinute + 1000;
  struct Case {
    std::string name;
    std::vector<double> closes;
    double price;
    std::string phase;
    std::string reason;
  };
  std::vector<double> crossed = approaching_closes();
  // After 1.003 EMA 9 is still below, about 0.99845 against 0.99871. After 1.006 it is above,
  // about 0.99996 against 0.99937, so the cross falls on the last bar.
  crossed.insert(crossed.end(), {1.003, 1.006});
  std::vector<double> widening = approaching_closes();
  // This close widens the gap from about 0.00097 to 0.0028, so the averages are moving apart
  // again.
  widening.push_back(0.98);
  const std::vector<Case> cases{
      {"approaching", approaching_closes(), 0.999, "approaching",
       "9/21 EMA approaching upward cross; prepare and review, no buy authorization"},
      {"price below EMA 9", approaching_closes(), 0.99, "watching",
       "Waiting for a new upward 9/21 EMA cross or a narrowing gap below EMA 21"},
      {"crossed", crossed, 1.006, "confirmed", "Confirmed upward 9/21 EMA cross; agent and risk review required"},
      {"widening gap", widening, 0.999, "watching",
       "Waiting for a new upward 9/21 EMA cross or a narrowing gap below EMA 21"},
  };
  for (const Case& c : cases) {
    const std::vector<Candle> bars = bars_from_closes(c.closes);
    const int64_t now = bars.back().timestamp + now_offset;
    const EmaReview review = ema_review(fresh_token(c.price, now), bars, kEmaSettings, now);
    EXPECT_EQ(review.phase, c.phase) << c.name;
    EXPECT_EQ(review.reason, c.reason) << c.name;
    EXPECT_EQ(review.review_candidate, c.phase != "watching") << c.name;
    EXPECT_EQ(review.crossed, c.phase == "confirmed") << c.name;
    EXPECT_EQ(review.approaching, c.phase == "approaching") << c.name;
    EXPECT_EQ(review.signal_bar, bars.back().timestamp) << c.name;
    // The stretch below EMA 21 began at bar 30 (the first dip).
    EXPECT_EQ(review.cycle, bars[30].timestamp) << c.name;
  }

  // The cross below needs 21 bars before it to count as a cycle start.
  for (const auto& [flat_bars, expected_cycle] : std::vector<std::pair<std::size_t, bool>>{{21, true}, {20, false}}) {
    // The two series have 26 and 25 bars, so both pass the minimum of 22 and the review runs. Only
    // the history before the dip differs, and with 20 bars the cycle is 0.
    std::vector<double> closes(flat_bars, 1.0);
    closes.insert(closes.end(), {0.99, 0.98, 0.97, 0.97, 0.98});
    const std::vector<Candle> bars = bars_from_closes(closes);
    const int64_t now = bars.back().timestamp + now_offset;
    const EmaReview review = ema_review(fresh_token(1.0, now), bars, kEmaSettings, now);
    EXPECT_EQ(review.cycle, expected_cycle ? bars[flat_bars].timestamp : 0) << flat_bars;
  }
}

TEST(EmaReview, GapOfExactlyAQuarterPercentStillApproaches) {
  std::vector<double> closes(30, 1.0);
  closes.insert(closes.end(), {0.99, 0.985, 0.98, 0.98, 0.982, 0.985, 0.988});
  const std::vector<Candle> bars = bars_from_closes(closes);
  const int64_t now = bars.back().timestamp + kMinute;
  // The probe is run only to read the averages, which come from the bars. They give a gap of about
  // 0.00465, from which the price for the boundary is worked out.
  const EmaReview probe = ema_review(fresh_token(1.0, now), bars, kEmaSettings, now);
  ASSERT_TRUE(probe.data_ready);
  const double gap = probe.ema21 - probe.ema9;
  ASSERT_GT(gap, 0.0);
  // The price at which the gap is exactly 0.25 % of it.
  double price = gap / 0.0025;
  // Division rounds, so the first price may miss the exact ratio by a few representable steps.
  // Raising the price lowers the ratio and the other way round; the bound keeps the search from
  // running on if no price fits.
  for (int i = 0; i < 1000 && gap / price != 0.0025; ++i) {
    price = std::nextafter(price, gap / price > 0.0025 ? kInf : 0.0);
  }
  ASSERT_EQ(gap / price, 0.0025);
  ASSERT_GE(price, probe.ema9);
  // The price here is about 1.86, far above the last close of 0.988, and the review still reports
  // an approach. It sets no upper limit on the price, unlike the near-cross reading tested below.
  const EmaReview edge = ema_review(fresh_token(price, now), bars, kEmaSettings, now);
  EXPECT_TRUE(edge.approaching);
  EXPECT_DOUBLE_EQ(edge.gap_pct, 0.25);
  // The next lower price makes the gap larger in proportion, which is enough to leave the
  // approaching phase.
  const EmaReview beyond = ema_review(fresh_token(std::nextafter(price, 0.0), now), bars, kEmaSettings, now);
  EXPECT_FALSE(beyond.approaching);
  EXPECT_EQ(beyond.phase, "watching");

  const Json json = to_json(edge);
  // The keys are collected in iteration order and are not alphabetical, so this comparison fixes
  // the order of the fields as well as their names.
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) {
    keys.push_back(it.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "data_ready", "approaching", "crossed", "review_candidate",
                                            "phase", "signal_bar", "cycle", "required_bars", "reason",
                                            "available_bars", "ema9", "ema21", "previous_ema9", "previous_ema21",
                                            "gap_pct", "approach_gap_limit_pct", "quote_at"}));
  EXPECT_EQ(json["quote_at"], now);
  // With no bars and no selected strategy, values that were not computed are left out of the
  // object and not written as null.
  const Json initial = to_json(ema_review(fresh_token(1, now), {}, Json::object(), now));
  EXPECT_FALSE(initial.contains("signal_bar"));
  EXPECT_FALSE(initial.contains("ema9"));
}

// ---- near 9/21 upside cross ----

TEST(NearUpsideCross, MeasuredPrecondition) {
  // The literal is split before the digit because a hex escape takes in every hex digit that
  // follows it, and would otherwise swallow the 0.
  const std::string waiting =
      "Waiting for EMA 9 below EMA 21, gap \xE2\x89\xA4" "0.25% narrowing twice, rising price and an unextended quote";
  const std::string passed =
      "9/21 possible upward crossover: EMA 9 below EMA 21 by \xE2\x89\xA4" "0.25%, narrowing twice, EMA 9 and price rising";
  std::vector<double> wide(30, 1.0);
  wide.insert(wide.end(), {0.99, 0.985, 0.98, 0.98, 0.982, 0.985, 0.988});  // gap about 0.47 %
  std::vector<double> falling = approaching_closes();
  // EMA 9 slips from about 0.99689 to 0.99681 while the gap still narrows, from 0.00132 to
  // 0.00124. A narrowing gap alone is therefore not enough for an upside approach.
  falling.back() = 0.9965;  // EMA 9 still falls
  std::vector<double> crossed = approaching_closes();
  crossed.insert(crossed.end(), {1.003, 1.006});
  struct Case {
    std::string name;
    std::vector<double> closes;
    double price;
    bool passed;
    bool upside_approach;
    bool holding;
  };
  // Holding means the price is at least EMA 9 and at most 1.01 times the last close, here 1.00899
  // inclusive. Passing needs holding, the upside approach and a gap within 0.25 %; the wide case
  // meets the first two and fails on width alone.
  const std::vector<Case> cases{
      {"passes", approaching_closes(), 0.999, true, true, true},
      {"price at 1.01 x close", approaching_closes(), 0.999 * 1.01, true, true, true},
      {"price extended", approaching_closes(), 0.999 * 1.0101, false, true, false},
      {"price below EMA 9", approaching_closes(), 0.99, false, true, false},
      {"gap wider than 0.25 %", wide, 0.988, false, true, true},
      {"EMA 9 falling", falling, 0.997, false, false, true},
      {"already crossed", crossed, 1.006, false, false, true},
  };
  for (const Case& c : cases) {
    const NearCrossReading reading = near_upside_cross(c.closes, c.price);
    EXPECT_TRUE(reading.ready) << c.name;
    EXPECT_EQ(reading.passed, c.passed) << c.name;
    EXPECT_EQ(reading.upside_approach, c.upside_approach) << c.name;
    EXPECT_EQ(reading.holding, c.holding) << c.name;
    EXPECT_EQ(reading.reason, c.passed ? passed : waiting) << c.name;
  }
  const NearCrossReading ok = near_upside_cross(approaching_closes(), 0.999);
  EXPECT_TRUE(ok.narrowing);
  // The history runs from oldest to newest, so index 2 is the current gap.
  EXPECT_LT(ok.gap_history_pct[2], ok.gap_history_pct[1]);
  EXPECT_NEAR(ok.gap_pct, 0.0967, 0.0001);

  const std::vector<double> all = approaching_closes();
  // These are the last 23 closes, one short of the minimum. They include the whole dip, so only
  // the count can cause the refusal.
  const std::vector<double> short_series(all.end() - 23, all.end());
  const NearCrossReading not_ready = near_upside_cross(short_series, 0.999);
  EXPECT_FALSE(not_ready.ready);
  EXPECT_FALSE(not_ready.passed);
  EXPECT_EQ(not_ready.reason, "Near 9/21 Cross needs 24 completed 1m candles");
  // A reading that is not ready is written with three fields only, so the averages and gaps it
  // never computed do not appear as zeros.
  EXPECT_EQ(to_json(not_ready), (Json{{"ready", false}, {"passed", false}, {"reason", not_ready.reason}}));
}

}  // namespace
}  // namespace chart_signals_test
}  // namespace tavrin
