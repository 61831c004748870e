#include "platform/redact.h"

#include <algorithm>
#include <cctype>

#include <re2/re2.h>

namespace tavrin {
namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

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
    const std::string_view value = trim(secret);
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

std::string redact_query_values(std::string_view text) {
  std::string out(text);
  const RE2& pattern = secret_query_pattern();
  if (pattern.ok()) {
    RE2::GlobalReplace(&out, pattern, R"(\1[redacted])");
  }
  return out;
}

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

}  // namespace tavrin
