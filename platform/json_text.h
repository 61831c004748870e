// The small readers of JSON members and ASCII text that every library needs: one home, so that
// files do not each carry their own copy and copies cannot drift apart. Where two callers
// want different rules (which blanks a trim removes, whether a non-text value is dumped), the
// variants have different names.
//
// For whether a value counts as set ("truthy"), see `is_set`/`flag_at` in trading_core/number.h.
//
// Thread-safety: pure functions.
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace tavrin {

// Appends compact JSON texts to one string, as `dump` writes them with invalid UTF-8
// replaced (the replies' form), without a string of its own for each value.
class JsonTextWriter {
 public:
  explicit JsonTextWriter(std::string& out)
      : writer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', Json::error_handler_t::replace) {}
  void write(const Json& value) { writer_.dump(value, false, false, 0); }

 private:
  nlohmann::detail::serializer<Json> writer_;
};

// Appends one mapping member by member, as `dump` would write the mapping they make, without
// building it. Names are plain ASCII and written as they are. `invalid`: what happens to
// invalid UTF-8 in a value (replaced, as the replies' form has it, or refused as `dump` does).
class JsonMemberWriter {
 public:
  explicit JsonMemberWriter(std::string& out, Json::error_handler_t invalid = Json::error_handler_t::replace)
      : out_(out), writer_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', invalid) {}
  // A member's name; its value follows (a `member`'s value, or a nested writer's mapping).
  void key(std::string_view name) {
    out_ += next_;
    next_ = ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  void member(std::string_view name, const Json& value) {
    key(name);
    writer_.dump(value, false, false, 0);
  }
  void close() { out_ += next_ == '{' ? "{}" : "}"; }

 private:
  std::string& out_;
  char next_ = '{';
  nlohmann::detail::serializer<Json> writer_;
};

// `mapping[key]`, or nullptr when `mapping` is not a mapping (or is nullptr) or lacks `key`. A
// JSON null at `key` is returned as a value, not as nullptr.
inline const Json* find_member(const Json& mapping, std::string_view key) noexcept {
  if (!mapping.is_object()) {
    return nullptr;
  }
  const auto found = mapping.find(key);
  return found == mapping.end() ? nullptr : &*found;
}
inline const Json* find_member(const Json* mapping, std::string_view key) noexcept {
  return mapping == nullptr ? nullptr : find_member(*mapping, key);
}

// `mapping[key]`, or a JSON null when `mapping` is not a mapping or lacks `key`.
inline const Json& member_or_null(const Json& mapping, std::string_view key) noexcept {
  static const Json none;
  const Json* found = find_member(mapping, key);
  return found == nullptr ? none : *found;
}

// The text at `key`; `fallback` when `mapping` is not a mapping, lacks `key` or holds a
// non-text value there (numbers are not turned into text).
inline std::string string_at(const Json& mapping, std::string_view key, std::string fallback = {}) {
  const Json* found = find_member(mapping, key);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::move(fallback);
}

// Whether `value` is the JSON boolean true (a missing value, 1 or "true" are not).
inline bool is_true(const Json* value) noexcept {
  return value != nullptr && value->is_boolean() && value->get<bool>();
}
// `is_true` of `mapping[key]`; false when `mapping` is not a mapping or lacks `key`.
inline bool true_at(const Json& mapping, std::string_view key) noexcept { return is_true(find_member(mapping, key)); }

// The text at `key` when it is a non-empty text, else `fallback`.
inline std::string nonempty_string_at(const Json& mapping, std::string_view key, std::string fallback = {}) {
  const Json* found = find_member(mapping, key);
  return found != nullptr && found->is_string() && !found->get_ref<const std::string&>().empty()
             ? found->get<std::string>()
             : std::move(fallback);
}

// A number that may be absent, as JSON: the number, or null.
inline Json optional_json(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// A text as it is, any other value as compact JSON (null reads "null"). Throws on text that
// is not UTF-8, like `Json::dump`.
inline std::string string_or_dump(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// `fallback` for a missing value or a JSON null, else as `string_or_dump`.
inline std::string text_or_dump(const Json* value, std::string fallback = {}) {
  if (value == nullptr || value->is_null()) {
    return fallback;
  }
  return string_or_dump(*value);
}

// `fallback` for a missing value; a text as it is; any other value (null included) as compact
// JSON with bytes that are not UTF-8 replaced, so that showing it never throws.
inline std::string text_or_safe_dump(const Json* value, std::string fallback = {}) {
  if (value == nullptr) {
    return fallback;
  }
  if (value->is_string()) {
    return value->get<std::string>();
  }
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ASCII case mapping; bytes outside A-Z / a-z (UTF-8 included) are kept as they are.
inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}
inline std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// `value` with exactly `decimals` digits after the point ("%.*f"; no thousands separators).
inline std::string fixed(double value, int decimals) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
  return buffer;
}

// The texts one after another with `separator` between them; an empty text adds no separator
// before the next one (the texts so far are empty), so {"", "a"} joins to "a".
inline std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) {
      out += separator;
    }
    out += text;
  }
  return out;
}

// The first `limit` characters (code points) of UTF-8 text: a character starts at every byte
// that is not a continuation byte, so the cut never falls inside a sequence.
inline std::string cut_characters(std::string_view text, std::size_t limit) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == limit) {
        return std::string(text.substr(0, i));
      }
      ++characters;
    }
  }
  return std::string(text);
}

// The first `limit` characters (code points) of UTF-8 text, each as wide as its lead byte says
// (so a stray continuation byte counts as one character, unlike in `cut_characters`).
inline std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size() && count < limit; ++count) {
    const auto lead = static_cast<unsigned char>(text[at]);
    at += lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  }
  return std::string(text.substr(0, std::min(at, text.size())));
}

// `text` with every occurrence of `from` replaced by `to`, left to right; `text` as it is when
// `from` is empty.
inline std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// `text` without the blanks of the C locale around it (space, tab, newline, vertical tab,
// form feed, carriage return).
inline std::string_view trim_blanks(std::string_view text) noexcept {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// `text` without spaces, tabs, carriage returns and line feeds around it; vertical tabs and
// form feeds stay (HTTP header values and stored quote texts are trimmed this way).
inline std::string_view trim_spaces_and_newlines(std::string_view text) noexcept {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace tavrin
