#include "platform/redact.h"

#include <algorithm>
#include <cctype>

#include <re2/re2.h>

#include "platform/json_text.h"

namespace tavrin {
namespace {

// Form encoding differs from percent encoding only in writing a blank as "+".
std::string form_encode(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += '+';
    } else {
      out += url_encode(std::string_view(&c, 1));
    }
  }
  return out;
}

void replace_all(std::string& text, std::string_view needle) {
  if (needle.empty()) {
    return;
  }
  std::size_t at = 0;
  while ((at = text.find(needle, at)) != std::string::npos) {
    text.replace(at, needle.size(), REDACTED);
    at += REDACTED.size();
  }
}

const RE2& secret_query_pattern() {
  // A parameter starts after "?", "&" or ";" (also HTML-escaped "&amp;"); its value runs to
  // the next separator, blank, quote or angle bracket.
  static const RE2 pattern(
      R"((?i)([?&;](?:api[-_]?key|x[-_]api[-_]key|key|secret|client[-_]?secret|private[-_]?key|)"
      R"(password|passwd|auth|authorization|signature[-_]?key|[a-z_-]*token)=)([^&#;\s"'<>]+))",
      RE2::Quiet);
  return pattern;
}

}  // namespace

std::string url_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string redact_secrets(std::string_view text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const auto& secret : secrets) {
    const std::string_view value = trim_blanks(secret);
    if (value.empty()) {
      continue;
    }
    forms.emplace_back(value);
    forms.push_back(url_encode(value));
    forms.push_back(form_encode(value));
  }
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  std::string out(text);
  for (const auto& form : forms) {
    replace_all(out, form);
  }
  return out;
}

namespace {

// The text as `into` rewrites it, or the text itself when `into` says it needs no change.
template <typename Into>
std::string rewritten(std::string_view text, Into into) {
  std::string out;
  if (!into(text, out)) {
    out.assign(text);
  }
  return out;
}

// The text with its secret query values redacted, in `out`; false (and `out` untouched) when
// no parameter matches, so a text without one is neither copied nor rewritten.
bool query_values_into(std::string_view text, std::string& out) {
  const RE2& pattern = secret_query_pattern();
  if (!pattern.ok() || !RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern)) {
    return false;
  }
  out.assign(text);
  RE2::GlobalReplace(&out, pattern, R"(\1[redacted])");
  return true;
}

}  // namespace

std::string redact_query_values(std::string_view text) { return rewritten(text, query_values_into); }

std::vector<std::string> secret_query_values(std::string_view url) {
  std::vector<std::string> values;
  const RE2& pattern = secret_query_pattern();
  if (!pattern.ok()) {
    return values;
  }
  re2::StringPiece rest(url.data(), url.size());
  std::string name;
  std::string value;
  while (RE2::FindAndConsume(&rest, pattern, &name, &value)) {
    values.push_back(value);
    std::string decoded;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%' && i + 2 < value.size() && std::isxdigit(static_cast<unsigned char>(value[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(value[i + 2]))) {
        decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else if (value[i] == '+') {
        decoded += ' ';
      } else {
        decoded += value[i];
      }
    }
    if (decoded != value) {
      values.push_back(decoded);
    }
  }
  return values;
}

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
  return redact_query_values(redact_secrets(text, secrets));
}

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether `text` at `at` begins with the lower-case `word`, ignoring case.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) {
    return false;
  }
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) {
      return false;
    }
  }
  return true;
}

// "<first><sep?><second>" at `at` with an optional "_", "-" or blank between the words; the
// length matched, or 0.
std::size_t two_word_label(std::string_view text, std::size_t at, std::string_view first, std::string_view second) {
  if (!starts_with_ci(text, at, first)) {
    return 0;
  }
  std::size_t end = at + first.size();
  if (starts_with_ci(text, end, second)) {
    return end + second.size() - at;
  }
  if (end < text.size() && (text[end] == '_' || text[end] == '-' || text[end] == ' ') &&
      starts_with_ci(text, end + 1, second)) {
    return end + 1 + second.size() - at;
  }
  return 0;
}

// The length of a secret label at `at`, or 0.
std::size_t label_at(std::string_view text, std::size_t at) {
  switch (lower(text[at])) {
    case 'a':
      if (std::size_t n = two_word_label(text, at, "api", "key")) {
        return n;
      }
      return starts_with_ci(text, at, "authorization") ? 13 : 0;
    case 'p':
      return two_word_label(text, at, "private", "key");
    case 's':
      return starts_with_ci(text, at, "secret") ? 6 : 0;
    default:
      return 0;
  }
}

bool value_end(char c) { return blank(c) || c == ',' || c == ';'; }

// End of a plain value that starts at `at`.
std::size_t plain_value_end(std::string_view text, std::size_t at) {
  while (at < text.size() && !value_end(text[at])) {
    ++at;
  }
  return at;
}

bool auth_scheme(std::string_view word) {
  static constexpr std::string_view schemes[] = {"bearer", "basic", "token", "digest"};
  for (std::string_view scheme : schemes) {
    if (word.size() == scheme.size() && starts_with_ci(word, 0, scheme)) {
      return true;
    }
  }
  return false;
}

// The text with its labelled values redacted, in `out`; false (and `out` untouched) when the
// scan replaced nothing.
bool labeled_values_into(std::string_view text, std::string& out) {
  std::string built;
  std::size_t copied = 0;  // text before this index is in `built` or replaced
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t label = label_at(text, i);
    if (label == 0) {
      ++i;
      continue;
    }
    std::size_t at = i + label;
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
      ++at;  // the closing quote of a quoted key
    }
    while (at < text.size() && blank(text[at])) {
      ++at;
    }
    if (at >= text.size() || (text[at] != ':' && text[at] != '=')) {
      i += label;
      continue;
    }
    ++at;
    while (at < text.size() && blank(text[at])) {
      ++at;
    }
    std::size_t value_begin = at;
    std::size_t value_stop = at;
    bool quoted = false;
    if (at < text.size() && (text[at] == '"' || text[at] == '\'')) {
      const char quote = text[at];
      quoted = true;
      value_begin = at + 1;
      value_stop = value_begin;
      while (value_stop < text.size() && text[value_stop] != quote) {
        value_stop += (text[value_stop] == '\\' && value_stop + 1 < text.size()) ? 2 : 1;
      }
      value_stop = std::min(value_stop, text.size());
    } else if (starts_with_ci(text, at, "[redacted]") || starts_with_ci(text, at, "[url omitted]")) {
      // Already replaced (a query value, an omitted address): one value, left as it is.
      value_stop = at + (lower(text[at + 1]) == 'r' ? REDACTED.size() : 13);
      built.append(text.substr(copied, value_stop - copied));
      copied = value_stop;
      i = value_stop;
      continue;
    } else {
      value_stop = plain_value_end(text, at);
      // "Bearer abc": the scheme and its credential are one value.
      if (auth_scheme(text.substr(at, value_stop - at))) {
        std::size_t next = value_stop;
        while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) {
          ++next;
        }
        if (next < text.size() && !value_end(text[next])) {
          value_stop = plain_value_end(text, next);
        }
      }
    }
    if (value_stop == value_begin && !quoted) {
      i = at;
      continue;
    }
    built.append(text.substr(copied, value_begin - copied));
    built.append(REDACTED);
    copied = value_stop;
    i = std::max(value_stop, i + 1);
  }
  if (copied == 0) {
    return false;
  }
  built.append(text.substr(copied));
  out = std::move(built);
  return true;
}

}  // namespace

std::string redact_labeled_values(std::string_view text) { return rewritten(text, labeled_values_into); }

std::string omit_urls(std::string_view text) {
  static constexpr std::string_view OMITTED = "[URL omitted]";
  std::string out;
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t scheme = 0;
    if (lower(text[i]) == 'h') {
      if (starts_with_ci(text, i, "https://")) {
        scheme = 8;
      } else if (starts_with_ci(text, i, "http://")) {
        scheme = 7;
      }
    }
    if (scheme == 0) {
      ++i;
      continue;
    }
    std::size_t end = i + scheme;
    while (end < text.size() && !blank(text[end]) && text[end] != ';') {
      ++end;
    }
    out.append(text.substr(copied, i - copied));
    out.append(OMITTED);
    copied = end;
    i = end;
  }
  if (copied == 0) {
    return std::string(text);
  }
  out.append(text.substr(copied));
  return out;
}

std::string redact_for_log(std::string_view text) { return redact_labeled_values(omit_urls(text)); }

namespace {

// The display form of `text` in `out`; false (and `out` untouched) when it is `text` itself.
// Most texts of an event (reasons, stage names, mints) hold nothing to redact: those are
// neither copied nor rewritten.
bool display_form_into(std::string_view text, std::string& out) {
  // The query pattern needs a "?", "&" or ";" before a name and "=" after it.
  const bool may_hold_query = text.find('=') != std::string_view::npos &&
                              text.find_first_of("?&;") != std::string_view::npos;
  std::string queried;
  if (may_hold_query && query_values_into(text, queried)) {
    if (!labeled_values_into(queried, out)) {
      out = std::move(queried);
    }
    return true;
  }
  return labeled_values_into(text, out);
}

}  // namespace

std::string redact_for_display(std::string_view text) { return rewritten(text, display_form_into); }

namespace {

// A member name that names a secret: a label anywhere in it, "password", or a name that is
// "token" or ends in "_token" ("access_token"; "token_deltas" and "tokens" are data).
bool secret_key(std::string_view key) {
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (label_at(key, i) != 0 || starts_with_ci(key, i, "password")) {
      return true;
    }
  }
  if (key.size() == 5 && starts_with_ci(key, 0, "token")) {
    return true;
  }
  return key.size() > 6 && starts_with_ci(key, key.size() - 6, "_token");
}

}  // namespace

void redact_json_in_place(Json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    std::string redacted;
    if (display_form_into(text, redacted)) {
      text = std::move(redacted);
    }
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (secret_key(key) && !member.is_null() && !member.is_boolean() && !member.is_structured()) {
        member = std::string(REDACTED);
      } else {
        redact_json_in_place(member);
      }
    }
  } else if (value.is_array()) {
    for (Json& member : value) {
      redact_json_in_place(member);
    }
  }
}

}  // namespace tavrin
