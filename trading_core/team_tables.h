// Tables shared by the seven-role entry team and the rest of the backend: the selectable
// primary strategies, the team roles with their authority texts, the ledger's workflow
// version, one role's verdict (`Finding`) and the strict number reader `finite`.
// Everything here is constant or a plain value; thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.h"

namespace tavrin {

// The selectable primary strategies, in catalog order.
inline constexpr std::array<std::string_view, 7> STRATEGIES = {
    "momentum_breakout", "ema_cross", "ema_pullback", "vwap_reclaim",
    "macd_cross",        "volatility_chase", "trend_wave",
};

// The team roles in the order the entry review consults them. The execution hand-off
// ("head") is a destination, not a role: its rows are written in role "rule".
inline constexpr std::array<std::string_view, 7> ROLES = {
    "setup", "scale", "rule", "flow", "liquidity", "exit", "audit",
};

// Stored with every ledger row written now; readers return rows of this version only.
inline constexpr int WORKFLOW_VERSION = 3;

// What each role may do, in role order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> AUTHORITY = {{
    {"setup", "recommend entry; never execute"},
    {"scale", "calculate fixed size within limits; never raise limits"},
    {"rule", "approve or veto entry, including configured platform restrictions; never execute"},
    {"flow", "veto weak measured demand or verified buyer concentration; never execute"},
    {"liquidity", "veto unavailable routes or excessive estimated trading costs; never execute"},
    {"exit", "request protective, target and trailing exits; only adapters execute"},
    {"audit", "veto entries on inconsistent positions, data or pricing"},
}};

bool is_strategy(std::string_view key) noexcept;
bool is_role(std::string_view role) noexcept;
// The authority text of a role, or nothing for an unknown role.
std::optional<std::string_view> authority_of(std::string_view role) noexcept;
// AUTHORITY as an ordered JSON object (role -> text), as the dashboard serves it.
Json authority_json();

// One role's verdict. `reason` is one sentence, or several issues joined by "; ";
// `evidence` is a JSON object of the role's observations.
struct Finding {
  std::string role;
  bool passed = false;
  std::string reason;
  Json evidence = Json::object();

  // {"role", "passed", "reason", "evidence"} in that order; a finding that ends there moves
  // its evidence into the result instead of copying it.
  Json to_json() const&;
  Json to_json() &&;
  bool operator==(const Finding&) const = default;
};

// The strict number reader of the entry team: never substitutes a default.
// - a boolean: ValueError "Boolean is not a numeric observation";
// - a number, or text that reads as a decimal number (surrounding blanks allowed): its value;
// - null, an object, an array: TypeError; other text: ValueError (the conversion's own errors);
// - a result that is NaN or infinite: ValueError "Nonfinite numeric observation".
double finite(const Json& value);
double finite(double value);
double finite(std::string_view text);

}  // namespace tavrin
