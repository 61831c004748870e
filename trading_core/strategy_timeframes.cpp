/*
 * Turns raw candles into a clean series and computes indicators over it. Screening drops unusable
 * and unfinished bars, then sorts by start time, keeps one bar per start and trims to the newest
 * ones. The gap check and the indicators read their input from oldest to newest and don't sort it
 * themselves.
 */
#include "trading_core/strategy_timeframes.h"

#include <algorithm>
#include <cmath>

#include "trading_core/number.h"

namespace tavrin {

std::vector<Candle> usable_minute_candles(const std::vector<Candle>& bars, int64_t now_ms, std::size_t keep,
                                          CandleScreen screen) {
  std::vector<Candle> usable;
  usable.reserve(bars.size());
  for (const Candle& raw : bars) {
    Candle bar = raw;
    if (screen == CandleScreen::strict_volume) {
      // Strict mode drops a bar for one bad number. The other mode repairs fields first, and the
      // price checks below still apply: a price of zero fails them, while a zero volume passes.
      if (!std::isfinite(bar.open) || !std::isfinite(bar.high) || !std::isfinite(bar.low) ||
          !std::isfinite(bar.close) || !std::isfinite(bar.volume) || bar.volume < 0.0) {
        continue;
      }
    } else {
      bar.open = finite_or_zero(bar.open);
      bar.high = finite_or_zero(bar.high);
      bar.low = finite_or_zero(bar.low);
      bar.close = finite_or_zero(bar.close);
      bar.volume = finite_or_zero(bar.volume);
    }
    // The stamp is the bar's start, so a bar whose end falls exactly on `now_ms` counts as
    // finished.
    if (bar.timestamp > now_ms - STRATEGY_BAR_MS) {
      continue;  // still forming
    }
    const double body_low = std::min(bar.open, bar.close);
    const double body_high = std::max(bar.open, bar.close);
    // Low must be positive and the range must enclose the body. Open 1.2, close 1.1, low 1.0
    // passes with high 1.3 but fails with high 1.15.
    if (!(bar.low > 0.0 && bar.low <= body_low && body_high <= bar.high)) {
      continue;
    }
    usable.push_back(bar);
  }
  // Stable sort keeps input order within one start, so the last of a start is the one given last.
  std::stable_sort(usable.begin(), usable.end(),
                   [](const Candle& a, const Candle& b) { return a.timestamp < b.timestamp; });
  std::vector<Candle> unique;
  unique.reserve(usable.size());
  for (const Candle& bar : usable) {
    // Bad bars are already gone, so a broken later copy can't displace a good earlier one.
    if (!unique.empty() && unique.back().timestamp == bar.timestamp) {
      unique.back() = bar;
    } else {
      unique.push_back(bar);
    }
  }
  // The size check keeps the iterator arithmetic in range; 300 bars with `keep` 120 lose the first
  // 180.
  if (unique.size() > keep) {
    unique.erase(unique.begin(), unique.end() - static_cast<std::ptrdiff_t>(keep));
  }
  return unique;
}

bool newest_bars_follow(std::span<const Candle> bars, std::size_t count) {
  if (count > bars.size()) {
    return false;
  }
  // Checks `count - 1` gaps: with 10 bars and a count of 3, it compares bars 7 to 8 and 8 to 9.
  // Counts of 0 and 1 have no gap to check and pass.
  for (std::size_t i = bars.size() - count + 1; i < bars.size() && count > 1; ++i) {
    if (bars[i].timestamp - bars[i - 1].timestamp != STRATEGY_BAR_MS) {
      return false;
    }
  }
  return true;
}

void ema_series_into(std::span<const double> values, double period, std::vector<double>& out) {
  // `values` must not view `out`, because its contents are discarded before they are read.
  out.clear();
  if (values.empty()) {
    return;
  }
  out.reserve(values.size());
  const double alpha = 2.0 / (period + 1.0);
  // Seeded with the first value, not an average. Period 3 gives alpha 0.5, so 10, 12, 11 yields
  // 10, 11, 11.
  double current = values[0];
  out.push_back(current);
  for (std::size_t i = 1; i < values.size(); ++i) {
    current += (values[i] - current) * alpha;
    out.push_back(current);
  }
}

std::vector<double> ema_series_of(std::span<const double> values, double period) {
  std::vector<double> out;
  ema_series_into(values, period, out);
  return out;
}

// Same recurrence as `ema_series_into` without storing the series, so the two must change
// together. Empty input gives 0.0.
double ema_last(std::span<const double> values, double period) {
  if (values.empty()) {
    return 0.0;
  }
  const double alpha = 2.0 / (period + 1.0);
  double current = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) {
    current += (values[i] - current) * alpha;
  }
  return current;
}

std::optional<double> wilder_rsi(std::span<const double> closes, int period) {
  // `period` changes need `period + 1` closes. Testing `period` first keeps a negative value out
  // of the unsigned cast.
  if (period < 1 || closes.size() < static_cast<std::size_t>(period) + 1) {
    return std::nullopt;
  }
  double gain = 0.0;
  double loss = 0.0;
  const auto seed = static_cast<std::size_t>(period);
  for (std::size_t i = 1; i <= seed; ++i) {
    const double change = closes[i] - closes[i - 1];
    gain += std::max(change, 0.0);
    loss += std::max(-change, 0.0);
  }
  // Plain averages seed the smoothing. For period 2 and closes 10, 12, 11, 14, the seeds are gain
  // 1 and loss 0.5; the last step makes them 2 and 0.25, giving about 88.9.
  gain /= period;
  loss /= period;
  for (std::size_t i = seed + 1; i < closes.size(); ++i) {
    const double change = closes[i] - closes[i - 1];
    gain = (gain * (period - 1) + std::max(change, 0.0)) / period;
    loss = (loss * (period - 1) + std::max(-change, 0.0)) / period;
  }
  // Avoids dividing by a zero loss: gains alone give 100, and a flat series gives 50.
  if (loss > 0.0) {
    return 100.0 - 100.0 / (1.0 + gain / loss);
  }
  return gain > 0.0 ? 100.0 : 50.0;
}

double true_range(const Candle& previous, const Candle& bar) {
  // The previous close brings in gaps between bars: after a close of 10, a bar from 11 to 12 has a
  // range of 2, not 1.
  return std::max(
      {bar.high - bar.low, std::abs(bar.high - previous.close), std::abs(bar.low - previous.close)});
}

std::vector<double> closes_of(std::span<const Candle> bars) {
  std::vector<double> closes;
  closes.reserve(bars.size());
  for (const Candle& bar : bars) {
    closes.push_back(bar.close);
  }
  return closes;
}

}  // namespace tavrin
