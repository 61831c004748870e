#include "trading_core/number.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <system_error>

#include "platform/json_text.h"

namespace tavrin {
namespace {

constexpr std::array<std::string_view, 5> kAmountKeys = {"value", "usd", "amount", "price", "current"};

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Copies a run of digits with single underscores between them from `text` at `pos` into
// `out`; returns the count of digits copied (0 when the run is empty) or -1 when an
// underscore is misplaced.
template <typename Sink>
long copy_digits(std::string_view text, size_t& pos, Sink&& out) {
  long digits = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (is_digit(c)) {
      out(c);
      ++digits;
      ++pos;
    } else if (c == '_') {
      // An underscore must sit between two digits.
      if (digits == 0 || pos + 1 >= text.size() || !is_digit(text[pos + 1])) {
        return -1;
      }
      ++pos;
    } else {
      break;
    }
  }
  return digits;
}

// The decimal real in `text` without underscores, copied into `buffer`, or false when the
// text is not such a number. `magnitude` receives the decimal exponent of the leading
// non-zero digit (used to tell overflow from underflow).
template <typename Buffer>
bool normalise(std::string_view text, Buffer& buffer, long long& magnitude, bool& all_zero) {
  size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    if (text[pos] == '-') {
      buffer.push('-');
    }
    ++pos;
  }
  long long leading_int_digits = 0;  // integer digits from the first non-zero one
  long long leading_frac_zeros = 0;  // fraction zeros before the first non-zero digit
  bool seen_nonzero = false;
  long int_digits = copy_digits(text, pos, [&](char c) {
    buffer.push(c);
    if (c != '0') {
      seen_nonzero = true;
    }
    if (seen_nonzero) {
      ++leading_int_digits;
    }
  });
  if (int_digits < 0) {
    return false;
  }
  long frac_digits = 0;
  if (pos < text.size() && text[pos] == '.') {
    buffer.push('.');
    ++pos;
    if (pos < text.size() && text[pos] == '_') {
      return false;
    }
    frac_digits = copy_digits(text, pos, [&](char c) {
      buffer.push(c);
      if (!seen_nonzero) {
        if (c == '0') {
          ++leading_frac_zeros;
        } else {
          seen_nonzero = true;
        }
      }
    });
    if (frac_digits < 0) {
      return false;
    }
  }
  if (int_digits == 0 && frac_digits == 0) {
    return false;
  }
  long long exponent = 0;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    buffer.push('e');
    ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      negative = text[pos] == '-';
      if (negative) {
        buffer.push('-');
      }
      ++pos;
    }
    if (pos < text.size() && text[pos] == '_') {
      return false;
    }
    long exp_digits = copy_digits(text, pos, [&](char c) {
      buffer.push(c);
      if (exponent < 1'000'000'000LL) {
        exponent = exponent * 10 + (c - '0');
      }
    });
    if (exp_digits <= 0) {
      return false;
    }
    if (negative) {
      exponent = -exponent;
    }
  }
  if (pos != text.size()) {
    return false;
  }
  all_zero = !seen_nonzero;
  magnitude = (leading_int_digits > 0 ? leading_int_digits - 1 : -(leading_frac_zeros + 1)) + exponent;
  return true;
}

// A fixed buffer for the common short texts; longer ones spill into a string.
class DigitBuffer {
 public:
  void push(char c) {
    if (spill_.empty() && size_ < small_.size()) {
      small_[size_++] = c;
      return;
    }
    if (spill_.empty()) {
      spill_.assign(small_.data(), size_);
    }
    spill_.push_back(c);
  }
  const char* data() const noexcept { return spill_.empty() ? small_.data() : spill_.data(); }
  size_t size() const noexcept { return spill_.empty() ? size_ : spill_.size(); }

 private:
  std::array<char, 256> small_;  // filled up to size_ only
  size_t size_ = 0;
  std::string spill_;
};

bool read_finite(const Json& start, double& out) noexcept {
  const Json* value = &start;
  // Follow nested amount mappings without recursion, so a deep document cannot exhaust
  // the stack.
  while (value->is_object()) {
    const Json* next = nullptr;
    for (std::string_view key : kAmountKeys) {
      auto found = value->find(key);
      if (found != value->end()) {
        next = &*found;
        break;
      }
    }
    if (next == nullptr) {
      return false;
    }
    value = next;
  }
  double result = 0.0;
  switch (value->type()) {
    case Json::value_t::boolean:
      result = value->get_ref<const Json::boolean_t&>() ? 1.0 : 0.0;
      break;
    case Json::value_t::number_integer:
      result = static_cast<double>(value->get_ref<const Json::number_integer_t&>());
      break;
    case Json::value_t::number_unsigned:
      result = static_cast<double>(value->get_ref<const Json::number_unsigned_t&>());
      break;
    case Json::value_t::number_float:
      result = value->get_ref<const Json::number_float_t&>();
      break;
    case Json::value_t::string: {
      auto parsed = parse_decimal(value->get_ref<const Json::string_t&>());
      if (!parsed) {
        return false;
      }
      result = *parsed;
      break;
    }
    default:
      return false;
  }
  if (!std::isfinite(result)) {
    return false;
  }
  out = result;
  return true;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) noexcept {
  text = trim_blanks(text);
  if (text.empty()) {
    return std::nullopt;
  }
  // Fast path: without a plus sign or underscores the text is already in the form the
  // standard reader takes (it also reads "inf" and "nan", which the finiteness test refuses).
  if (text.front() != '+' && text.find('_') == std::string_view::npos) {
    double value = 0.0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) {
      return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
    }
    if (error != std::errc::result_out_of_range) {
      return std::nullopt;
    }
    // Out of range: the full reader below tells overflow from underflow.
  }
  try {
    DigitBuffer buffer;
    long long magnitude = 0;
    bool all_zero = false;
    if (!normalise(text, buffer, magnitude, all_zero)) {
      return std::nullopt;
    }
    double value = 0.0;
    auto [end, error] = std::from_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (error == std::errc::result_out_of_range) {
      if (all_zero || magnitude < 0) {
        return text.front() == '-' ? -0.0 : 0.0;
      }
      return std::nullopt;
    }
    if (error != std::errc() || end != buffer.data() + buffer.size() || !std::isfinite(value)) {
      return std::nullopt;
    }
    return value;
  } catch (...) {
    // Only the spill of a very long text can throw (out of memory).
    return std::nullopt;
  }
}

std::optional<long long> parse_integer(std::string_view text) noexcept {
  text = trim_blanks(text);
  size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  constexpr long long kMax = std::numeric_limits<long long>::max();
  unsigned long long magnitude = 0;
  bool overflow = false;
  long digits = copy_digits(text, pos, [&](char c) {
    unsigned digit = static_cast<unsigned>(c - '0');
    if (magnitude > (static_cast<unsigned long long>(kMax) + 1 - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  });
  if (digits <= 0 || pos != text.size() || overflow) {
    return std::nullopt;
  }
  if (negative) {
    return magnitude == static_cast<unsigned long long>(kMax) + 1 ? std::numeric_limits<long long>::min()
                                                                   : -static_cast<long long>(magnitude);
  }
  if (magnitude > static_cast<unsigned long long>(kMax)) {
    return std::nullopt;
  }
  return static_cast<long long>(magnitude);
}

double number(const Json& value, double fallback) noexcept {
  double out = 0.0;
  return read_finite(value, out) ? out : fallback;
}

double number(const Json* value, double fallback) noexcept {
  return value == nullptr ? fallback : number(*value, fallback);
}

std::optional<double> maybe_number(const Json& value) noexcept {
  double out = 0.0;
  if (read_finite(value, out)) {
    return out;
  }
  return std::nullopt;
}

std::optional<double> maybe_number(const Json* value) noexcept {
  if (value == nullptr) {
    return std::nullopt;
  }
  return maybe_number(*value);
}

double number_at(const Json& mapping, std::string_view key, double fallback) noexcept {
  if (!mapping.is_object()) {
    return fallback;
  }
  auto found = mapping.find(key);
  return found == mapping.end() ? fallback : number(*found, fallback);
}

std::optional<double> maybe_number_at(const Json& mapping, std::string_view key) noexcept {
  if (!mapping.is_object()) {
    return std::nullopt;
  }
  auto found = mapping.find(key);
  if (found == mapping.end()) {
    return std::nullopt;
  }
  return maybe_number(*found);
}

bool flag_at(const Json& mapping, std::string_view key, bool fallback) noexcept {
  if (!mapping.is_object()) {
    return fallback;
  }
  const auto found = mapping.find(key);
  return found == mapping.end() ? fallback : is_set(&*found);
}

bool is_set(const Json* value) noexcept {
  if (value == nullptr) {
    return false;
  }
  switch (value->type()) {
    case Json::value_t::boolean: return value->get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value->get<double>() != 0.0;
    case Json::value_t::string: return !value->get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value->empty();
    default: return false;
  }
}

std::optional<int64_t> to_int64(double value) noexcept {
  // -2^63 is exact as a double and in range; 2^63 is the first value past the top. NaN fails
  // both comparisons.
  constexpr double kLow = -9223372036854775808.0;
  constexpr double kHigh = 9223372036854775808.0;
  if (!(value >= kLow && value < kHigh)) {
    return std::nullopt;
  }
  return static_cast<int64_t>(value);
}

int64_t to_int64(double value, int64_t fallback) noexcept { return to_int64(value).value_or(fallback); }

}  // namespace tavrin
