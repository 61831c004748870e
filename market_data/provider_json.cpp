/*
 * Every reader that takes a key goes through member, so a missing key, a container of the wrong
 * type and a JSON null all reach the same type check and come out as absent or as an empty list.
 */
#include "market_data/provider_json.h"

#include <cmath>

#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin::provider_json {

const Json& member(const Json& object, std::string_view key) { return member_or_null(object, key); }

std::optional<std::string> text_at(const Json& object, std::string_view key) { return text_of(member(object, key)); }

std::optional<std::string> text_of(const Json& value) {
  if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
    return value.get<std::string>();
  }
  return std::nullopt;
}

std::optional<int64_t> whole_at(const Json& object, std::string_view key) { return whole_of(member(object, key)); }

std::optional<int64_t> whole_of(const Json& value) {
  // Two steps can end in absent: the value is no readable number, or the number does not fit.
  const auto number = maybe_number(value);
  // A count beyond the range of int64_t is no count at all.
  return number ? to_int64(*number) : std::nullopt;
}

WindowValues window_values(const Json& value) {
  WindowValues out;
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      if (const auto number_value = maybe_number(item)) {
        out.entries.emplace_back(key, *number_value);
      }
    }
  }
  return out;
}

WindowTxns window_txns(const Json& value) {
  WindowTxns out;
  if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      // Skipping differs from keeping with gaps: {"h1": {"buys": 5}} gives an h1 entry with buys 5
      // and sells absent, while {"h1": 5} gives no entry.
      if (!item.is_object()) {
        continue;
      }
      out.entries.emplace_back(key, TxnCounts{whole_at(item, "buys"), whole_at(item, "sells")});
    }
  }
  return out;
}

}  // namespace tavrin::provider_json
