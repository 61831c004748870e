// Exact decimal arithmetic for raw on-chain amounts: an order's SOL amount in lamports, a
// token quantity in raw units, and the sums of the RPC's decimal balance texts. Raw amounts
// never pass through a floating-point product.
// Thread-safe: pure functions and plain values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace tavrin {

enum class Rounding { HalfEven, TowardZero };

// The decimal text `value` ("12.5", "-0.001", "1e-05") times 10^places, rounded as asked, as
// integer text; nothing when it is not a finite decimal.
std::optional<std::string> scale_decimal(std::string_view value, int places, Rounding rounding);
// The decimal text of a JSON number (its shortest round-trip form) or numeric text, trimmed.
std::optional<std::string> decimal_text(const Json& value);

// Integer texts: compare and add exactly (both must be optional-free integers).
int compare_integers(const std::string& a, const std::string& b);
std::string add_integers(const std::string& a, const std::string& b);
bool is_integer_text(std::string_view text);

// A sum of signed decimal texts, kept exactly; read as the nearest double.
class DecimalSum {
 public:
  DecimalSum();
  ~DecimalSum();
  DecimalSum(const DecimalSum& other);
  DecimalSum& operator=(const DecimalSum& other);
  // Adds sign × value; false (and nothing added) when the text is not a finite decimal.
  bool add(std::string_view value, int sign);
  double to_double() const;
  // The sum times 10^places rounded half-even, as integer text.
  std::string scaled(int places) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
