// What the one web view may do: which frames may open JavaScript dialogs (only the backend's
// own origin, by exact text), where it may navigate (only within that origin; the
// application's own status page has no address), what a request for a new window becomes
// (an "https" address goes to the browser, everything else is dropped), and which editing
// keys the key handler routes to the page (exactly Ctrl with c, v, x or a).
// Pure functions; no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::shell {

// The origin of a page as the web view reports it.
struct Origin {
  std::string protocol;  // "http", "https", ... as written, without "://"
  std::string host;
  int port = 0;          // the scheme's default when the address names none, 0 when unknown
};

// The origin of an absolute address with an authority ("http://127.0.0.1:51874/x"); nullopt
// for addresses without one ("about:blank", "data:...", "").
std::optional<Origin> origin_of(std::string_view url);

// "http://127.0.0.1:<port>"
std::string backend_origin(int port);

// A JavaScript dialog is shown only to a frame of exactly protocol "http", host "127.0.0.1"
// and the backend's port.
bool permits_dialog(const std::optional<Origin>& frame, int port);

enum class NavigationDecision { allow, refuse, open_in_browser };
// A navigation of the web view: the backend's own origin and the status page (about:blank,
// about:srcdoc) proceed; a link to an "https" address that the user follows goes to the
// browser; everything else is refused.
NavigationDecision navigation_decision(std::string_view url, int port, bool link_clicked);

// A request for a new window opens the browser exactly when its address's scheme is "https"
// (case-sensitive); the web view never opens a second window.
bool opens_in_browser(std::string_view url);

enum class EditAction { copy, paste, cut, select_all };
// Modifier bits as the key handler reports them.
inline constexpr unsigned MOD_CONTROL = 1u << 0;
inline constexpr unsigned MOD_SHIFT = 1u << 1;
inline constexpr unsigned MOD_ALT = 1u << 2;
inline constexpr unsigned MOD_SUPER = 1u << 3;
inline constexpr unsigned MOD_CAPS_LOCK = 1u << 4;
inline constexpr unsigned MOD_OTHER = 1u << 5;
// The editing action of a key press: only with exactly the Control modifier, for the
// characters c, v, x and a in either case.
std::optional<EditAction> edit_action_for_key(unsigned modifiers, std::string_view characters);

}  // namespace tavrin::shell
