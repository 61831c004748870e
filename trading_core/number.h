// The lenient number reader used on every path that reads prices, sizes and settings from
// outside mappings (quotes, token records, journal rows, settings).
//
// Rules, applied to a JSON value:
//   * A mapping is read through its first present key among "value", "usd", "amount",
//     "price", "current" (in that order). The first present key decides even when its value
//     is unreadable: {"value": null, "usd": 5} reads as the default. A mapping with none of
//     those keys reads as the default. Nested mappings are followed the same way.
//   * A number is taken as it is; true reads as 1 and false as 0.
//   * Text is read as a decimal real: blanks around it, a sign, a fraction, an exponent and
//     single underscores between digits are allowed ("1_000.5", " -2e3 "). Hex, "nan",
//     "inf" and anything else that is not such a number read as the default; so does a
//     value that overflows. An underflowing value reads as (signed) zero.
//   * null, lists and every other value read as the default.
//   * A result that is infinite or not a number reads as the default, so the result of
//     `number` is always finite whenever the default is.
//
// Numeric inputs never allocate; text inputs allocate only when longer than 256 characters.
// Thread-safe: pure functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/json.h"

namespace tavrin {

// The finite real that `value` holds by the rules above, or `fallback`.
double number(const Json& value, double fallback = 0.0) noexcept;

// The same for a value that may be missing altogether (nullptr reads as the default).
double number(const Json* value, double fallback = 0.0) noexcept;

// The same with an absent default: callers that must tell a missing value from zero.
std::optional<double> maybe_number(const Json& value) noexcept;
std::optional<double> maybe_number(const Json* value) noexcept;

// `number` of `mapping[key]`; the default when `mapping` is not a mapping or lacks `key`.
double number_at(const Json& mapping, std::string_view key, double fallback = 0.0) noexcept;
std::optional<double> maybe_number_at(const Json& mapping, std::string_view key) noexcept;

// Whether a flag-like value is set: false for a missing value, null, false, 0, "" and empty
// lists or mappings; true for everything else that holds something.
bool is_set(const Json* value) noexcept;
// `is_set` of `mapping[key]`; `fallback` when `mapping` is not a mapping or lacks `key`.
bool flag_at(const Json& mapping, std::string_view key, bool fallback) noexcept;

// The text rule alone: a finite decimal real, or absent.
std::optional<double> parse_decimal(std::string_view text) noexcept;

// `value` when it is present and finite, else 0.
inline double finite_or_zero(double value) noexcept { return std::isfinite(value) ? value : 0.0; }
inline double finite_or_zero(const std::optional<double>& value) noexcept {
  return value ? finite_or_zero(*value) : 0.0;
}

// `value` rounded half away from zero to `decimals` places after the point.
inline double round_to(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// The one way a real becomes an integer: `value` truncated toward zero when it is finite and
// the result fits in int64_t, else absent (a cast outside that range is undefined behaviour).
std::optional<int64_t> to_int64(double value) noexcept;
// The same with a fallback for values that do not convert.
int64_t to_int64(double value, int64_t fallback) noexcept;

// A decimal integer text (blanks around it, a sign and single underscores between digits
// allowed; no fraction, no exponent), or absent when the text is not one or does not fit.
std::optional<long long> parse_integer(std::string_view text) noexcept;

}  // namespace tavrin
