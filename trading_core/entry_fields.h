// Small readers shared by the entry checks, the momentum watch and the entry controls: the
// lenient reading of a token's numeric field and the shortest text of a number.
// Thread-safe: pure functions.
#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "trading_core/number.h"
#include "trading_core/token_record.h"

namespace tavrin::entry_fields {

// A numeric field of a token read through `number`: the typed value when present and finite,
// else a value of another type that the record kept in `extras` (a price sent as text), else
// `fallback`.
template <class T>
double lenient(const TokenRecord& token, const std::optional<T>& typed, std::string_view key,
               double fallback = 0.0) {
  if (typed) {
    const double value = static_cast<double>(*typed);
    return std::isfinite(value) ? value : fallback;
  }
  return number(token.extra(key), fallback);
}

// The shortest text that reads back as `value` ("5", "0.4", "1.25").
inline std::string shortest(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// The token's symbol, else its name, else its mint.
inline std::string display_symbol(const TokenRecord& token) {
  if (token.symbol && !token.symbol->empty()) {
    return *token.symbol;
  }
  if (token.name && !token.name->empty()) {
    return *token.name;
  }
  return token.mint.str();
}

}  // namespace tavrin::entry_fields
