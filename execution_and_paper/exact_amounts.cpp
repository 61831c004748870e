/*
 * Turns decimal text into a big integer with a power-of-ten scale, so scaling and summing lose no
 * digits. Both scale_decimal and DecimalSum::add read their input through parse_exact, and
 * exact_rescale does the rounding for scale_decimal and DecimalSum::scaled. The integer-text
 * helpers are separate and use integer_of instead. Results leave as integer text, or as a double
 * through DecimalSum::to_double.
 */
#include "execution_and_paper/exact_amounts.h"

#include <boost/multiprecision/cpp_int.hpp>
#include <cmath>
#include <cstdlib>

#include "platform/json_text.h"

namespace tavrin {
using boost::multiprecision::cpp_int;

// A finite decimal as mantissa × 10^-scale.
struct ExactDecimal {
  // The mantissa carries the sign.
  cpp_int mantissa = 0;
  // Not negative once parse_exact returns; exact_ten_to casts its argument to unsigned, so the
  // callers' scale differences depend on this.
  int scale = 0;
};

namespace {

// Collects the digits without the dot and counts those after it: "12.50" becomes 1250 with scale
// 2. ".5" and "5." are accepted, a lone "." is not.
std::optional<ExactDecimal> parse_exact(std::string_view text) {
  text = trim_blanks(text);
  if (text.empty() || text.size() > 400) {
    return std::nullopt;
  }
  std::size_t pos = 0;
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') {
    negative = text[pos] == '-';
    ++pos;
  }
  std::string digits;
  int scale = 0;
  bool dot = false;
  bool any = false;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      any = true;
      if (dot) {
        ++scale;
      }
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (!any) {
    return std::nullopt;
  }
  if (pos < text.size()) {
    if (text[pos] != 'e' && text[pos] != 'E') {
      return std::nullopt;
    }
    ++pos;
    std::string_view exponent = text.substr(pos);
    if (exponent.empty() || exponent.size() > 5) {
      return std::nullopt;
    }
    char* end = nullptr;
    const std::string exp_text(exponent);
    const long e = std::strtol(exp_text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || exp_text == "+" || exp_text == "-") {
      return std::nullopt;
    }
    // A negative exponent raises the scale and a positive one lowers it: "1e-05" ends as 1 with
    // scale 5, while "12e3" reaches -3 and is multiplied out below to 12000 with scale 0.
    scale -= static_cast<int>(e);
  }
  ExactDecimal out;
  // cpp_int reads a leading zero as an octal prefix.
  const auto first = digits.find_first_not_of('0');
  out.mantissa = first == std::string::npos ? cpp_int(0) : cpp_int(digits.substr(first));
  if (negative) {
    out.mantissa = -out.mantissa;
  }
  if (scale < 0) {
    out.mantissa *= boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(-scale));
    scale = 0;
  }
  out.scale = scale;
  return out;
}

cpp_int exact_ten_to(int n) { return boost::multiprecision::pow(cpp_int(10), static_cast<unsigned>(n)); }

// mantissa × 10^(places - scale), rounded.
cpp_int exact_rescale(const ExactDecimal& value, int places, Rounding rounding) {
  if (places >= value.scale) {
    return value.mantissa * exact_ten_to(places - value.scale);
  }
  const cpp_int divisor = exact_ten_to(value.scale - places);
  cpp_int quotient = value.mantissa / divisor;  // truncates towards zero
  const cpp_int remainder = value.mantissa % divisor;
  if (rounding == Rounding::TowardZero || remainder == 0) {
    return quotient;
  }
  // Half-even at one place: 1.25 leaves 12 remainder 5, a tie on an even quotient, so 12 stays;
  // 1.35 leaves 13 remainder 5 and becomes 14.
  const cpp_int twice = (remainder < 0 ? -remainder : remainder) * 2;
  // The sign comes from the mantissa because the quotient may be zero: -0.6 at zero places has
  // quotient 0 and must round to -1.
  const int direction = value.mantissa < 0 ? -1 : 1;
  if (twice > divisor || (twice == divisor && (quotient % 2) != 0)) {
    quotient += direction;
  }
  return quotient;
}

}  // namespace

std::optional<std::string> scale_decimal(std::string_view value, int places, Rounding rounding) {
  const std::optional<ExactDecimal> parsed = parse_exact(value);
  // The limits on places and scale bound the powers of ten computed next. For example, "0.0015" at
  // 9 places is 15 × 10^5, giving "1500000".
  if (!parsed || places < 0 || places > 60 || parsed->scale > 400) {
    return std::nullopt;
  }
  return exact_rescale(*parsed, places, rounding).str();
}

std::optional<std::string> decimal_text(const Json& value) {
  if (value.is_number()) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
      return std::nullopt;
    }
    return value.dump();
  }
  if (value.is_string()) {
    const std::string text(trim_blanks(value.get_ref<const std::string&>()));
    // parse_exact serves only as a check here; the trimmed text is returned as written, so "1.50"
    // keeps its trailing zero.
    if (parse_exact(text)) {
      return text;
    }
  }
  return std::nullopt;
}

bool is_integer_text(std::string_view text) {
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    text.remove_prefix(1);
  }
  // The length limit applies after the sign is removed, and a lone sign fails as empty. Blanks are
  // not trimmed.
  return !text.empty() && text.size() < 200 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// An integer text read in base ten (cpp_int alone reads "0..." as octal).
cpp_int integer_of(std::string_view text) {
  // Does not validate: cpp_int throws on text that is not a number, so callers check with
  // is_integer_text first. Empty text and all zeros give 0.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto first = text.find_first_not_of('0');
  if (first == std::string_view::npos) {
    return 0;
  }
  cpp_int value(std::string(text.substr(first)));
  return negative ? cpp_int(-value) : value;
}

int compare_integers(const std::string& a, const std::string& b) {
  const cpp_int x = integer_of(a);
  const cpp_int y = integer_of(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::string add_integers(const std::string& a, const std::string& b) {
  const cpp_int x = integer_of(a);
  const cpp_int y = integer_of(b);
  return cpp_int(x + y).str();
}

struct DecimalSum::Impl {
  ExactDecimal total;
};

DecimalSum::DecimalSum() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
DecimalSum::~DecimalSum() = default;
DecimalSum::DecimalSum(const DecimalSum& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
// The copy is built before the old value is released, so self-assignment works. The declared copy
// operations also suppress implicit moves, so impl_ is never left null.
DecimalSum& DecimalSum::operator=(const DecimalSum& other) {
  impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}

bool DecimalSum::add(std::string_view value, int sign) {
  std::optional<ExactDecimal> parsed = parse_exact(value);
  if (!parsed || parsed->scale > 400) {
    return false;
  }
  ExactDecimal& total = impl_->total;
  // Both sides are brought to the larger scale before adding: 1.5 minus 0.25 becomes 150 - 25 =
  // 125 with scale 2. A sign of zero counts as plus.
  const int scale = std::max(total.scale, parsed->scale);
  const cpp_int a = total.mantissa * exact_ten_to(scale - total.scale);
  const cpp_int b = parsed->mantissa * exact_ten_to(scale - parsed->scale);
  if (sign < 0) {
    total.mantissa = a - b;
  } else {
    total.mantissa = a + b;
  }
  total.scale = scale;
  return true;
}

double DecimalSum::to_double() const {
  const ExactDecimal& total = impl_->total;
  // strtod rounds the exact decimal text to the nearest double.
  const std::string text = total.mantissa.str() + "e-" + std::to_string(total.scale);
  // The text has no decimal point, for example "125e-2", so the locale's decimal separator does
  // not affect strtod.
  return std::strtod(text.c_str(), nullptr);
}

std::string DecimalSum::scaled(int places) const { return exact_rescale(impl_->total, places, Rounding::HalfEven).str(); }

}  // namespace tavrin
