/*
 * Looks up the fixed strategy, role and authority tables, writes a role's finding as JSON, and
 * reads numbers strictly. The three `finite` overloads meet in `checked`: a JSON value is
 * dispatched on its type, text passes through `observation_decimal` first, and NaN or infinity is
 * refused at that last gate. Bad input ends in an exception, so a number that comes back is
 * finite.
 */
#include "trading_core/team_tables.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "platform/errors.h"

namespace tavrin {

bool is_strategy(std::string_view key) noexcept {
  return std::find(STRATEGIES.begin(), STRATEGIES.end(), key) != STRATEGIES.end();
}

bool is_role(std::string_view role) noexcept {
  return std::find(ROLES.begin(), ROLES.end(), role) != ROLES.end();
}

std::optional<std::string_view> authority_of(std::string_view role) noexcept {
  for (const auto& [name, text] : AUTHORITY) {
    if (name == role) {
      return text;
    }
  }
  return std::nullopt;
}

Json authority_json() {
  Json out = Json::object();
  for (const auto& [name, text] : AUTHORITY) {
    out[std::string(name)] = std::string(text);
  }
  return out;
}

// Copies the finding and calls the rvalue overload on that temporary, so the member order is
// written down once and this object keeps its evidence.
Json Finding::to_json() const& { return Finding(*this).to_json(); }

Json Finding::to_json() && {
  Json out = Json::object();
  out["role"] = role;
  out["passed"] = passed;
  out["reason"] = reason;
  // After this the finding's evidence is moved from, while role and reason were copied and stay
  // readable.
  out["evidence"] = std::move(evidence);
  return out;
}

namespace {

double checked(double value) {
  if (!std::isfinite(value)) {
    throw ValueError("Nonfinite numeric observation");
  }
  return value;
}

// Decimal text in the forms a float conversion accepts: optional sign, digits with an
// optional point and exponent, or the words nan/inf/infinity (which the caller then refuses).
// Stricter than `parse_decimal` (no underscores) and it hands back the non-finite words, so an
// observation of "nan" is refused as non-finite rather than as unreadable.
std::optional<double> observation_decimal(std::string_view text) {
  // The cast is needed because isspace is undefined for a negative char, which a non-ASCII byte
  // can be.
  auto is_blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  // strtod needs terminated text, which a view does not promise. The sign stays in this copy:
  // "-2.5" is checked below as "2.5" but converted with its sign.
  std::string body(text);
  size_t pos = 0;
  if (body[pos] == '+' || body[pos] == '-') {
    ++pos;
  }
  std::string rest = body.substr(pos);
  std::string lower;
  for (char c : rest) {
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (lower == "nan" || lower == "inf" || lower == "infinity") {
    if (lower == "nan") {
      return std::nan("");
    }
    return body[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  // Only digits, one point, and an exponent: strtod alone would also take hex and "0x".
  bool digits = false;
  bool point = false;
  size_t i = 0;
  // For "1.5e-3" this stops at the e with i = 3 and the exponent scan moves i to 6, the full
  // length. "1.2.3" stops at the second point and fails the length test at the end.
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits) {
    return std::nullopt;
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    size_t j = i + 1;
    if (j < rest.size() && (rest[j] == '+' || rest[j] == '-')) {
      ++j;
    }
    size_t start = j;
    while (j < rest.size() && std::isdigit(static_cast<unsigned char>(rest[j]))) {
      ++j;
    }
    // Refuses "1e" and "1e+", of which strtod would read the 1 and leave the rest unreported.
    if (j == start) {
      return std::nullopt;
    }
    i = j;
  }
  if (i != rest.size()) {
    return std::nullopt;
  }
  // An overflow gives an infinity, which the caller refuses.
  return std::strtod(body.c_str(), nullptr);
}

}  // namespace

double finite(double value) { return checked(value); }

double finite(std::string_view text) {
  auto parsed = observation_decimal(text);
  if (!parsed) {
    throw ValueError("Numeric observation is not a decimal number: '" + std::string(text) + "'");
  }
  return checked(*parsed);
}

double finite(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      throw ValueError("Boolean is not a numeric observation");
    case Json::value_t::number_integer:
      // A magnitude above 2^53 may be rounded to a nearby double, but no 64-bit integer overflows
      // one.
      return checked(static_cast<double>(value.get<int64_t>()));
    case Json::value_t::number_unsigned:
      return checked(static_cast<double>(value.get<uint64_t>()));
    case Json::value_t::number_float:
      return checked(value.get<double>());
    case Json::value_t::string:
      return finite(std::string_view(value.get_ref<const std::string&>()));
    case Json::value_t::null:
      throw TavrinError(ErrorKind::Type, "Numeric observation must be a number or decimal text, not null");
    case Json::value_t::object:
      throw TavrinError(ErrorKind::Type, "Numeric observation must be a number or decimal text, not an object");
    case Json::value_t::array:
      throw TavrinError(ErrorKind::Type, "Numeric observation must be a number or decimal text, not a list");
    default:
      throw TavrinError(ErrorKind::Type, "Numeric observation must be a number or decimal text");
  }
}

}  // namespace tavrin
