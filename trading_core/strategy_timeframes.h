// The completed one-minute candle window that the entry strategies judge, and the small
// indicator arithmetic they share (EMA, Wilder RSI, true range).
//
// Strategies only ever look at completed bars with sane prices, one bar per start, oldest
// first; this file turns whatever candle list a caller holds into that window and answers
// the spacing questions the readiness rules ask of it.
// Pure functions on the values passed in; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "trading_core/models.h"

namespace tavrin {

inline constexpr int64_t STRATEGY_BAR_MS = 60000;

// How strict the window is about a bar's numbers.
enum class CandleScreen {
  // Prices must be finite and sane; an unreadable volume reads as 0.
  lenient_volume,
  // Every field must be finite and the volume at least 0.
  strict_volume,
};

// Completed (start + 60000 not after now) bars with 0 < low <= min(open, close) <=
// max(open, close) <= high; of several bars with one start the one given last wins; sorted
// by start; the newest `keep` of them.
std::vector<Candle> usable_minute_candles(const std::vector<Candle>& bars, int64_t now_ms, std::size_t keep,
                                          CandleScreen screen);

// Whether the newest `count` bars start exactly 60000 ms apart (count larger than the
// window is false; 0 or 1 bars are trivially spaced).
bool newest_bars_follow(std::span<const Candle> bars, std::size_t count);

// EMA(period): starts at the first value and moves by 2 / (period + 1) per later value.
void ema_series_into(std::span<const double> values, double period, std::vector<double>& out);
std::vector<double> ema_series_of(std::span<const double> values, double period);
// Last value of EMA(period); 0.0 for an empty list.
double ema_last(std::span<const double> values, double period);

// Wilder RSI: seeded with the plain mean gain and loss of the first `period` changes, then
// smoothed as (average x (period - 1) + change) / period. Absent with fewer than period + 1
// closes.
std::optional<double> wilder_rsi(std::span<const double> closes, int period = 14);

// True range of `bar` after `previous`.
double true_range(const Candle& previous, const Candle& bar);

// The closes of a window, oldest first.
std::vector<double> closes_of(std::span<const Candle> bars);

}  // namespace tavrin
