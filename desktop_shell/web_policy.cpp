/*
 * Splits an address into protocol, host and port, and judges frames and navigations by comparing
 * those parts as text. A navigation goes through origin_of and permits_dialog first, and reaches
 * opens_in_browser only for a clicked link. Dialogs and navigation share permits_dialog, so
 * loosening it loosens both. An address that cannot be parsed gives an empty optional, which
 * permits_dialog turns into false.
 */
#include "desktop_shell/web_policy.h"

#include <cctype>
#include <charconv>

namespace tavrin::shell {

std::optional<Origin> origin_of(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return std::nullopt;
  }
  Origin origin;
  origin.protocol = std::string(url.substr(0, sep));
  for (const char c : origin.protocol) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    // The brackets stay in the host, so the colons of an IPv6 address are not taken for the port
    // separator: "[::1]:80" gives "[::1]" and 80.
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        return std::nullopt;
      }
      port_text = authority.substr(close + 2);
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) {
    return std::nullopt;
  }
  origin.host = std::string(host);
  if (!port_text.empty()) {
    int port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first non-digit, so comparing `end` with the text's end is what
    // rejects "80x".
    if (error != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
      return std::nullopt;
    }
    origin.port = port;
  } else if (origin.protocol == "http") {
    origin.port = 80;
  } else if (origin.protocol == "https") {
    origin.port = 443;
  }
  return origin;
}

std::string backend_origin(int port) { return "http://127.0.0.1:" + std::to_string(port); }

bool permits_dialog(const std::optional<Origin>& frame, int port) {
  return frame && frame->protocol == "http" && frame->host == "127.0.0.1" && frame->port == port;
}

NavigationDecision navigation_decision(std::string_view url, int port, bool link_clicked) {
  if (url == "about:blank" || url == "about:srcdoc") {
    return NavigationDecision::allow;
  }
  const std::optional<Origin> origin = origin_of(url);
  if (permits_dialog(origin, port)) {
    return NavigationDecision::allow;
  }
  if (link_clicked && opens_in_browser(url)) {
    return NavigationDecision::open_in_browser;
  }
  return NavigationDecision::refuse;
}

bool opens_in_browser(std::string_view url) { return url.rfind("https:", 0) == 0; }

std::optional<EditAction> edit_action_for_key(unsigned modifiers, std::string_view characters) {
  // Equality, not a bit test: Ctrl with Shift or Caps Lock yields no action. A character of
  // several UTF-8 bytes fails the size test.
  if (modifiers != MOD_CONTROL || characters.size() != 1) {
    return std::nullopt;
  }
  switch (std::tolower(static_cast<unsigned char>(characters.front()))) {
    case 'c': return EditAction::copy;
    case 'v': return EditAction::paste;
    case 'x': return EditAction::cut;
    case 'a': return EditAction::select_all;
    default: return std::nullopt;
  }
}

}  // namespace tavrin::shell
