/*
 * Decides whether a token is in the discovery scope and words the reason. `verdict_of` runs the
 * tests in a fixed order and the first failure decides, so a blocked token on another chain
 * reports as blocked. The public functions wrap that one decision: `in_scope` and `scope_verdict`
 * build no text, while `scope_check` turns the verdict and the window into a sentence. Token
 * values come from the typed field first and from the token's extra JSON only when that field is
 * absent.
 */
#include "trading_core/discovery_policy.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

// A typed false is final: the extra value under the same key is then not consulted.
bool flag_set(const TokenRecord& token, const std::optional<bool>& typed, std::string_view key) {
  if (typed) {
    return *typed;
  }
  const Json* extra = token.extra(key);
  return extra != nullptr && is_set(&*extra);
}

// Text a person would call "not a number" or "infinity" (any case, optional sign and blanks).
std::optional<double> special_real(std::string_view text) {
  // The cast matters because std::isspace is undefined for negative char values, which non-ASCII
  // bytes can be.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::string word = lower_ascii(std::string(text));
  if (word == "nan") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

// A price or market cap as a real: missing or empty reads as 0; nothing when the value
// cannot be converted at all. The result may be non-finite (the caller refuses that).
std::optional<double> scope_real(const TokenRecord& token, const std::optional<double>& typed, std::string_view key) {
  if (typed) {
    return *typed;
  }
  const Json* value = token.extra(key);
  if (value == nullptr || value->is_null()) {
    // Zero, not nothing: a missing price is then refused as `NoPrice`, while text that cannot be
    // converted is refused as `Unreadable`.
    return 0.0;
  }
  if (value->is_boolean()) {
    return value->get<bool>() ? 1.0 : 0.0;
  }
  if (value->is_number()) {
    return value->get<double>();
  }
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty()) {
      return 0.0;
    }
    if (const auto parsed = parse_decimal(text)) {
      return parsed;
    }
    return special_real(text);
  }
  // Arrays and objects end here.
  return std::nullopt;
}

// Whole dollars with thousands separators, e.g. 1000000 -> "1,000,000".
std::string whole_dollars(double value) {
  // Large enough for any double: the greatest has 309 digits before the point, plus a sign and the
  // terminator.
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.0f", value);
  std::string digits(buffer);
  std::string sign;
  if (!digits.empty() && digits.front() == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  if (digits.find_first_not_of("0123456789") != std::string::npos) {
    return sign + digits;  // "inf"/"nan" never reach here: the bounds are read as finite
  }
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: for 1000000 that is
    // before index 1 (six left) and index 4 (three left). The index test prevents a leading comma
    // for 100000.
    if (i != 0 && (digits.size() - i) % 3 == 0) {
      grouped.push_back(',');
    }
    grouped.push_back(digits[i]);
  }
  return sign + grouped;
}

// Whether `text` reads "solana" in any case.
bool is_solana(std::string_view text) {
  constexpr std::string_view SOLANA = "solana";
  // The size test must come first, because this form of std::equal reads as many characters from
  // the second range as the first one has.
  return text.size() == SOLANA.size() &&
         std::equal(text.begin(), text.end(), SOLANA.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
}

using Verdict = ScopeVerdict;

Verdict verdict_of(const TokenRecord& token, const ScopeWindow& window) {
  if (flag_set(token, token.blocked, "blocked") || flag_set(token, token.blocklisted, "blocklisted")) {
    return Verdict::Blocked;
  }
  // Read in place: a caller tests thousands of tokens a second. A chain id that is not a text
  // dumps to JSON text ("101", "{...}"), which never reads "solana".
  if (token.chain && !token.chain->empty()) {
    if (!is_solana(std::string_view(*token.chain))) {
      return Verdict::OtherChain;
    }
  } else if (const Json* chain_id = token.extra("chainId"); chain_id != nullptr && is_set(&*chain_id)) {
    if (!chain_id->is_string() || !is_solana(chain_id->get_ref<const std::string&>())) {
      return Verdict::OtherChain;
    }
  }
  const std::optional<double> price = scope_real(token, token.price, "price");
  const std::optional<double> market_cap = scope_real(token, token.market_cap, "market_cap");
  // Both values are tested for readability before either is judged, so a price of 0 beside an
  // unreadable market cap gives `Unreadable`, not `NoPrice`.
  if (!price || !market_cap) {
    return Verdict::Unreadable;
  }
  // The finite test is needed for NaN, which compares false with everything and would slip past
  // `<= 0.0`.
  if (!std::isfinite(*price) || *price <= 0.0) {
    return Verdict::NoPrice;
  }
  if (!std::isfinite(*market_cap) || *market_cap <= 0.0) {
    return Verdict::NoMarketCap;
  }
  if (!(window.low <= *market_cap && *market_cap <= window.high)) {
    return Verdict::OutsideWindow;
  }
  return Verdict::InScope;
}

}  // namespace

// The bounds are kept as read and not swapped; if low ends up above high, no market cap can match
// and priced tokens give `OutsideWindow`.
ScopeWindow::ScopeWindow(const Json& settings)
    : low(number_at(settings, "discovery_min_market_cap", DEFAULT_DISCOVERY_MIN_MARKET_CAP)),
      high(number_at(settings, "discovery_max_market_cap", DEFAULT_DISCOVERY_MAX_MARKET_CAP)) {}

bool in_scope(const TokenRecord& token, const ScopeWindow& window) {
  return verdict_of(token, window) == Verdict::InScope;
}

ScopeVerdict scope_verdict(const TokenRecord& token, const ScopeWindow& window) { return verdict_of(token, window); }

ScopeCheck scope_check(const TokenRecord& token, const Json& settings) {
  const ScopeWindow window(settings);
  return scope_check(verdict_of(token, window), window);
}

ScopeCheck scope_check(ScopeVerdict verdict, const ScopeWindow& window) {
  switch (verdict) {
    case Verdict::Blocked:
      return {false, "Token blocked by safety checks"};
    case Verdict::OtherChain:
      return {false, "Outside Solana market scope"};
    case Verdict::Unreadable:
      return {false, "Missing valid price or market cap"};
    case Verdict::NoPrice:
      return {false, "Missing valid price"};
    case Verdict::NoMarketCap:
      return {false, "Missing verified market cap; FDV alone is insufficient"};
    case Verdict::OutsideWindow:
      // The escapes are the UTF-8 bytes of an en dash; the default window reads
      // "$10,000–$1,000,000". The character after the last escape must not be a hex digit, or it
      // would be taken into the escape.
      return {false, "Outside target market cap $" + whole_dollars(window.low) + "\xE2\x80\x93$" + whole_dollars(window.high)};
    case Verdict::InScope:
      break;
  }
  return {true, "In Solana target scope; awaiting execution checks"};
}

}  // namespace tavrin
