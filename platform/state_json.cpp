#include "platform/state_json.h"
#include "platform/json_rows.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors.h"

namespace tavrin {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

void append_code_point(std::string& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    append_u_escape(out, 0xD800 + (cp >> 10));
    append_u_escape(out, 0xDC00 + (cp & 0x3FF));
  } else {
    append_u_escape(out, cp);
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  uint32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) {
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return 0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy a run of printable ASCII that needs no escape at once.
    size_t run = i;
    while (run < s.size()) {
      const auto r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x7F || r == '"' || r == '\\') {
        break;
      }
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      out += "\\\"";
      ++i;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x80) {  // other control characters and DEL
      append_u_escape(out, c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      append_u_escape(out, 0xFFFD);
      ++i;
    } else {
      append_code_point(out, cp);
      i += len;
    }
  }
  out.push_back('"');
}

}  // namespace

std::string format_real(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "Infinity" : "-Infinity";
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±X
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  // Value = 0.d1d2... * 10^point
  const int point = exponent + 1;
  const int n = static_cast<int>(digits.size());
  std::string out;
  if (negative) {
    out.push_back('-');
  }
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point < n) {
      out += digits.substr(0, static_cast<size_t>(point));
      out.push_back('.');
      out += digits.substr(static_cast<size_t>(point));
    } else {
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
      out += ".0";
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) {
    out.push_back('0');
  }
  out += std::to_string(magnitude);
  return out;
}

void append_state_json(std::string& out, const Json& value, const StateJsonOptions& options) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer: {
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof buf, value.get<int64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case Json::value_t::number_unsigned: {
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof buf, value.get<uint64_t>());
      out.append(buf, res.ptr);
      return;
    }
    case Json::value_t::number_float: {
      const double d = value.get<double>();
      if (!options.allow_nan && !std::isfinite(d)) {
        throw ValueError("Out of range float values are not JSON compliant: " + format_real(d));
      }
      out += format_real(d);
      return;
    }
    case Json::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        append_state_json(out, item, options);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) {
          out.push_back(',');
        }
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_state_json(out, item, options);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      append_string(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return;
    }
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

std::string dump_state_json(const Json& value, const StateJsonOptions& options) {
  std::string out;
  append_state_json(out, value, options);
  return out;
}

namespace {

// Objects up to this size find a repeated key by looking at their members; larger ones
// keep an index of their keys.
constexpr std::size_t kIndexFrom = 16;

class Reader {
 public:
  Reader(std::string_view text, const JsonReadLimits& limits) : s_(text), limits_(limits) {}

  Json document() {
    skip_blanks();
    Json value = parse_value(0);
    expect_end();
    return value;
  }

  // The elements of a top-level list one by one, as `document` would read them into the list;
  // false, having read nothing, when the value is not a list.
  bool rows(const std::function<void(Json row)>& each) {
    skip_blanks();
    if (pos_ >= s_.size() || s_[pos_] != '[') {
      return false;
    }
    elements(1, each);
    expect_end();
    return true;
  }

  // `rows` for a reader that needs a few members of each element: every element is checked as
  // `document` would read it, but only the asked members' values are built.
  bool skim_rows(std::span<const SkimKey> keys, const std::function<void(const SkimmedRow&)>& each) {
    skip_blanks();
    if (pos_ >= s_.size() || s_[pos_] != '[') {
      return false;
    }
    SkimmedRow row;
    row.members.resize(keys.size());
    skim_list(1, row, keys, each);
    expect_end();
    return true;
  }

  // `skim_rows` of a text that is a list, or of the list at the last `key` member of a
  // top-level object, in one walk of the text: each time that member is met with a list, the
  // rows so far are void (`restart`) and its rows are handed over.
  SkimmedRowsAt skim_rows_at(std::string_view key, std::span<const SkimKey> keys,
                             const std::function<void()>& restart,
                             const std::function<void(const SkimmedRow&)>& each) {
    SkimmedRowsAt out;
    if (skim_rows(keys, each)) {
      out.shape = SkimmedRowsAt::Shape::list;
      return out;
    }
    if (pos_ < s_.size() && s_[pos_] == '{') {
      out.shape = SkimmedRowsAt::Shape::object;
      SkimmedRow row;
      row.members.resize(keys.size());
      skim_object(1, [&](std::string_view name, int depth) {
        if (name != key) {
          skip_value(depth);
          return;
        }
        if (pos_ < s_.size() && s_[pos_] == '[') {
          out.member = SkimmedRowsAt::Member::list;
          restart();
          skim_list(depth + 1, row, keys, each);
          return;
        }
        out.member = pos_ < s_.size() && s_[pos_] == 'n' ? SkimmedRowsAt::Member::null : SkimmedRowsAt::Member::other;
        skip_value(depth);  // refuses anything after an 'n' but "null"
      });
    } else {
      skip_value(0);
    }
    expect_end();
    return out;
  }

 private:
  // Only blanks may follow the document.
  void expect_end() {
    skip_blanks();
    if (pos_ != s_.size()) {
      fail("Extra data");
    }
  }

  [[noreturn]] void fail(const std::string& what) const {
    throw JsonReadError(what + " at char " + std::to_string(pos_), pos_);
  }

  // A list at `depth` (as `parse_array(depth)` reads it) skimmed element by element into `row`.
  void skim_list(int depth, SkimmedRow& row, std::span<const SkimKey> keys,
                 const std::function<void(const SkimmedRow&)>& each) {
    if (depth > limits_.max_depth) {
      fail("Nesting too deep");
    }
    walk_list([&] {
      const std::size_t start = pos_;
      for (auto& member : row.members) {
        member.reset();
      }
      row.object = pos_ < s_.size() && s_[pos_] == '{';
      if (row.object) {
        skim_object(depth + 1, [&](std::string_view key, int inner) {
          for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i].name == key) {
              take_member(keys[i], row.members[i], inner);
              return;
            }
          }
          skip_value(inner);
        });
      } else {
        skip_value(depth);
      }
      row.text = s_.substr(start, pos_ - start);
      each(row);
    });
  }

  // The value of a row's member named by `key`, read at `depth` as `parse_value(depth)` reads
  // it, into `out`: whole, or of an object only its `inner` member's value. Each meeting of
  // the member starts over, so a repeated member gives what its last value gives.
  void take_member(const SkimKey& key, std::optional<Json>& out, int depth) {
    if (!key.inner) {
      out = parse_value(depth);
      return;
    }
    out.reset();
    if (pos_ >= s_.size() || s_[pos_] != '{') {
      skip_value(depth);
      return;
    }
    skim_object(depth + 1, [&](std::string_view name, int inner) {
      if (name == *key.inner) {
        out = parse_value(inner);
      } else {
        skip_value(inner);
      }
    });
  }

  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool take_word(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }

  Json parse_value(int depth) {
    if (pos_ >= s_.size()) {
      fail("Expecting value");
    }
    const char c = s_[pos_];
    switch (c) {
      case '{':
        return parse_object(depth + 1);
      case '[':
        return parse_array(depth + 1);
      case '"':
        return Json(parse_string());
      case 't':
        if (take_word("true")) {
          return Json(true);
        }
        break;
      case 'f':
        if (take_word("false")) {
          return Json(false);
        }
        break;
      case 'n':
        if (take_word("null")) {
          return Json(nullptr);
        }
        break;
      case 'N':
        if (limits_.allow_nan_tokens && take_word("NaN")) {
          return Json(std::nan(""));
        }
        break;
      case 'I':
        if (limits_.allow_nan_tokens && take_word("Infinity")) {
          return Json(HUGE_VAL);
        }
        break;
      case '-':
        if (limits_.allow_nan_tokens && take_word("-Infinity")) {
          return Json(-HUGE_VAL);
        }
        return parse_number();
      default:
        if (c >= '0' && c <= '9') {
          return parse_number();
        }
        break;
    }
    fail("Expecting value");
  }

  // A value checked with the same rules and failures as `parse_value`, nothing built.
  void skip_value(int depth) {
    if (pos_ >= s_.size()) {
      fail("Expecting value");
    }
    switch (s_[pos_]) {
      case '{':
        skim_object(depth + 1, [this](std::string_view, int inner) { skip_value(inner); });
        return;
      case '[':
        skip_array(depth + 1);
        return;
      case '"':
        skip_string();
        return;
      case '-':
        if (limits_.allow_nan_tokens && take_word("-Infinity")) {
          return;
        }
        scan_number();
        return;
      default:
        if (s_[pos_] >= '0' && s_[pos_] <= '9') {
          scan_number();  // any text the scan takes converts, so the conversion can be left out
          return;
        }
        parse_value(depth);  // a word owns no nodes
        return;
    }
  }

  // `parse_array` and `elements` with every element passed over.
  void skip_array(int depth) {
    if (depth > limits_.max_depth) {
      fail("Nesting too deep");
    }
    walk_list([&] { skip_value(depth); });
  }

  // An object at `depth` walked member by member: `member(key, depth)` must read the value.
  // Past the member limit the building reader decides, since a repeated key counts once;
  // when it accepts, the walk starts over without the limit, so `member` sees each key again
  // and its last value last.
  template <class Member>
  void skim_object(int depth, Member&& member, bool limited = true) {
    if (depth > limits_.max_depth) {
      fail("Nesting too deep");
    }
    const std::size_t start = pos_;
    std::size_t count = 0;
    KeyText key;
    walk_items('}', [&] {
      expect_member_name();
      key.clear();
      read_string(key);
      if (limited && limits_.max_members != 0 && ++count > limits_.max_members) {
        pos_ = start;
        parse_object(depth);
        pos_ = start;
        skim_object(depth, member, false);
        return false;
      }
      expect_colon();
      member(key.view(), depth);
      return true;
    });
  }

  Json parse_object(int depth) {
    if (depth > limits_.max_depth) {
      fail("Nesting too deep");
    }
    // The ordered object's own insert searches its members; appending to a plain list and
    // finding repeats through `index` keeps a wide object linear. The list's keys are not
    // const, so it grows by moving its members: the object's own storage, of const keys,
    // copied every member's whole value (nested objects and lists included) each time it
    // grew. The members move into the object once, into storage of their count.
    std::vector<std::pair<std::string, Json>> members;
    std::unordered_map<std::string, std::size_t> index;
    walk_items('}', [&] {
      expect_member_name();
      std::string key = parse_string();
      expect_colon();
      Json value = parse_value(depth);
      // A repeated key keeps its first place and takes the last value.
      std::size_t at = members.size();
      if (members.size() < kIndexFrom) {
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (members[i].first == key) {
            at = i;
            break;
          }
        }
      } else {
        if (index.empty()) {
          index.reserve(members.size() * 2);
          for (std::size_t i = 0; i < members.size(); ++i) {
            index.emplace(members[i].first, i);
          }
        }
        const auto found = index.find(key);
        if (found != index.end()) {
          at = found->second;
        }
      }
      if (at < members.size()) {
        members[at].second = std::move(value);
      } else {
        if (limits_.max_members != 0 && members.size() >= limits_.max_members) {
          fail("Too many members in one object (the limit is " + std::to_string(limits_.max_members) + ")");
        }
        if (members.size() >= kIndexFrom) {
          index.emplace(key, members.size());
        }
        members.emplace_back(std::move(key), std::move(value));
      }
      return true;
    });
    Json out = Json::object();
    auto& stored = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
    stored.reserve(members.size());
    for (auto& [key, value] : members) {
      stored.emplace_back(std::move(key), std::move(value));
    }
    return out;
  }

  Json parse_array(int depth) {
    if (depth > limits_.max_depth) {
      fail("Nesting too deep");
    }
    Json out = Json::array();
    elements(depth, [&out](Json value) { out.push_back(std::move(value)); });
    return out;
  }

  // A list's elements from its '[' to its ']', each handed on as soon as it is read.
  template <class Each>
  void elements(int depth, Each&& each) {
    walk_list([&] { each(parse_value(depth)); });
  }

  // A list from its '[' to its ']': `item` reads each element where it starts.
  template <class Item>
  void walk_list(Item&& item) {
    walk_items(']', [&] {
      item();
      return true;
    });
  }

  // The items of a list or an object from the opening bracket to `close`, separated by
  // commas: `item` reads one where it starts, and returns false when it has read the whole
  // rest itself.
  template <class Item>
  void walk_items(char close, Item&& item) {
    ++pos_;  // the opening bracket
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return;
    }
    while (true) {
      skip_blanks();
      if (!item()) {
        return;
      }
      skip_blanks();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == close) {
        ++pos_;
        return;
      }
      fail("Expecting ',' delimiter");
    }
  }

  void expect_member_name() {
    if (pos_ >= s_.size() || s_[pos_] != '"') {
      fail("Expecting property name enclosed in double quotes");
    }
  }

  // From after a member's name to the start of its value.
  void expect_colon() {
    skip_blanks();
    if (pos_ >= s_.size() || s_[pos_] != ':') {
      fail("Expecting ':' delimiter");
    }
    ++pos_;
    skip_blanks();
  }

  uint32_t hex4() {
    if (pos_ + 4 > s_.size()) {
      fail("Invalid \\uXXXX escape");
    }
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = s_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        fail("Invalid \\uXXXX escape");
      }
    }
    return v;
  }

  template <class Out>
  static void put_utf8(Out& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  std::string parse_string() {
    std::string out;
    read_string(out);
    return out;
  }

  // A member's name as `read_string` reads it: a view of the text while the name has no
  // escape, which is nearly always, and its decoded bytes only from its first escape on.
  struct KeyText {
    const char* at = nullptr;
    std::size_t size = 0;
    bool spelled_out = false;
    std::string spelled;

    void append(const char* data, std::size_t count) {
      if (spelled_out) {
        spelled.append(data, count);
      } else if (at == nullptr || at + size == data) {
        at = at == nullptr ? data : at;
        size += count;
      } else {
        spell_out();
        spelled.append(data, count);
      }
    }
    void push_back(char c) {
      spell_out();
      spelled.push_back(c);
    }
    void spell_out() {
      if (!spelled_out) {
        spelled.assign(at == nullptr ? "" : at, size);
        spelled_out = true;
      }
    }
    void clear() {
      at = nullptr;
      size = 0;
      spelled_out = false;
      spelled.clear();
    }
    std::string_view view() const { return spelled_out ? std::string_view(spelled) : std::string_view(at, size); }
  };

  // Takes the bytes of a string that is checked and passed over, not kept.
  struct Discard {
    void append(const char*, std::size_t) {}
    void push_back(char) {}
  };

  void skip_string() {
    Discard out;
    read_string(out);
  }

  // Where, from `at`, the first byte that is not plain string text ('"', '\\', a control byte
  // or a non-ASCII byte) is, or near it: the start of its 8-byte word, or of the text's last
  // partial word.
  std::size_t plain_words_from(std::size_t at) const {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t w) { return (w - ones) & ~w & highs; };
    while (at + 8 <= s_.size()) {
      std::uint64_t w = 0;
      std::memcpy(&w, s_.data() + at, 8);
      const std::uint64_t special = has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\')) |
                                    ((w - ones * 0x20) & ~w & highs) | (w & highs);
      if (special != 0) {
        // A borrow only runs upward, so the lowest flag marks the first such byte exactly.
        if constexpr (std::endian::native == std::endian::little) {
          at += static_cast<std::size_t>(std::countr_zero(special)) / 8;
        }
        break;
      }
      at += 8;
    }
    return at;
  }

  template <class Out>
  void read_string(Out& out) {
    ++pos_;  // opening quote
    while (true) {
      // Copy a run of plain bytes at once; most of a reply's bytes sit in such runs, so they
      // are looked at a word at a time while no byte of the word needs a closer look.
      size_t run = plain_words_from(pos_);
      while (run < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
          break;
        }
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) {
        fail("Unterminated string");
      }
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c < 0x20) {
        fail("Invalid control character");
      }
      if (c >= 0x80) {
        uint32_t cp = 0;
        const size_t len = decode_utf8(s_, pos_, cp);
        if (len == 0) {
          fail("Invalid UTF-8");
        }
        out.append(s_.data() + pos_, len);
        pos_ += len;
        continue;
      }
      // Backslash escape.
      ++pos_;
      if (pos_ >= s_.size()) {
        fail("Unterminated string");
      }
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            const uint32_t low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;  // a lone surrogate has no UTF-8 form
          }
          put_utf8(out, cp);
          break;
        }
        default:
          --pos_;
          fail("Invalid \\escape");
      }
    }
  }

  // Passes over a number's text as `parse_number` reads it, with its refusals; true when it is
  // written as a real (a fraction or an exponent).
  bool scan_number() {
    if (s_[pos_] == '-') {
      ++pos_;
    }
    auto digit = [&](size_t p) { return p < s_.size() && s_[p] >= '0' && s_[p] <= '9'; };
    if (!digit(pos_)) {
      fail("Expecting value");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit(pos_)) {
        ++pos_;
      }
    }
    bool real = false;
    if (pos_ < s_.size() && s_[pos_] == '.' && digit(pos_ + 1)) {
      real = true;
      ++pos_;
      while (digit(pos_)) {
        ++pos_;
      }
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      size_t p = pos_ + 1;
      if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) {
        ++p;
      }
      if (digit(p)) {
        real = true;
        pos_ = p;
        while (digit(pos_)) {
          ++pos_;
        }
      }
    }
    return real;
  }

  Json parse_number() {
    const size_t start = pos_;
    const bool real = scan_number();
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    if (!real) {
      if (*first == '-') {
        int64_t v = 0;
        auto res = std::from_chars(first, last, v);
        if (res.ec == std::errc() && res.ptr == last) {
          return Json(v);
        }
      } else {
        uint64_t v = 0;
        auto res = std::from_chars(first, last, v);
        if (res.ec == std::errc() && res.ptr == last) {
          if (v <= static_cast<uint64_t>(INT64_MAX)) {
            return Json(static_cast<int64_t>(v));
          }
          return Json(v);
        }
      }
    }
    double d = 0.0;
    auto res = std::from_chars(first, last, d);
    if (res.ec == std::errc::result_out_of_range) {
      // Too large reads as an infinity, too small as zero, as a float conversion does.
      d = std::strtod(std::string(first, last).c_str(), nullptr);
    } else if (res.ec != std::errc() || res.ptr != last) {
      fail("Invalid number");
    }
    return Json(d);
  }

  std::string_view s_;
  const JsonReadLimits& limits_;
  size_t pos_ = 0;
};

}  // namespace

Json parse_state_json(std::string_view text) { return Reader(text, JsonReadLimits{}).document(); }

Json parse_json(std::string_view text, const JsonReadLimits& limits) { return Reader(text, limits).document(); }

namespace {

JsonReadLimits outside_limits() {
  JsonReadLimits limits;
  limits.max_members = OUTSIDE_JSON_MAX_MEMBERS;
  limits.allow_nan_tokens = false;
  return limits;
}

}  // namespace

Json parse_outside_json(std::string_view text) { return Reader(text, outside_limits()).document(); }

bool read_outside_json_rows(std::string_view text, const std::function<void(Json row)>& each) {
  return Reader(text, outside_limits()).rows(each);
}

namespace {

std::vector<SkimKey> whole_members(std::span<const std::string_view> names) {
  std::vector<SkimKey> keys;
  keys.reserve(names.size());
  for (const std::string_view name : names) {
    keys.push_back({name, std::nullopt});
  }
  return keys;
}

}  // namespace

bool skim_outside_json_rows(std::string_view text, std::span<const SkimKey> keys,
                            const std::function<void(const SkimmedRow& row)>& each) {
  return Reader(text, outside_limits()).skim_rows(keys, each);
}

bool skim_outside_json_rows(std::string_view text, std::span<const std::string_view> keys,
                            const std::function<void(const SkimmedRow& row)>& each) {
  return skim_outside_json_rows(text, whole_members(keys), each);
}

SkimmedRowsAt skim_outside_json_rows_at(std::string_view text, std::string_view key, std::span<const SkimKey> keys,
                                        const std::function<void()>& restart,
                                        const std::function<void(const SkimmedRow& row)>& each) {
  return Reader(text, outside_limits()).skim_rows_at(key, keys, restart, each);
}

SkimmedRowsAt skim_outside_json_rows_at(std::string_view text, std::string_view key,
                                        std::span<const std::string_view> keys, const std::function<void()>& restart,
                                        const std::function<void(const SkimmedRow& row)>& each) {
  return skim_outside_json_rows_at(text, key, whole_members(keys), restart, each);
}

}  // namespace tavrin
