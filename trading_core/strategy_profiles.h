// Per-strategy settings profiles and built-in starting values.
//
// Each selectable strategy runs with its own risk and entry settings: switching strategies
// restores what the user last used with the new one, and the first switch to a strategy takes
// built-in values (the preset table, the volatility defaults or the Trend Wave values). The
// functions work on plain JSON mappings (the settings route's candidate copy, a snapshot of
// the live record); the settings record and its saving belong to the dashboard server.
//
// Thread-safety: the functions are pure over the mappings they are given. `SettingsEditLock`
// is the re-entrant lock under which the settings-changing routes run one at a time; the
// routes take other locks inside it (token refresh, market), never the reverse.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.h"

namespace tavrin {

inline constexpr std::string_view SAVED_PROFILES_KEY = "strategy_saved_profiles";
// The profile key used when no strategy is selected.
inline constexpr std::string_view LEGACY_PROFILE_KEY = "__legacy__";

// The 35 settings keys a saved profile remembers.
inline constexpr std::array<std::string_view, 35> FIELDS = {
    "take_profit_pct",         "stop_loss_pct",            "ai_trade_usd",
    "max_ai_trade_usd",        "max_trade_sol",            "max_open_positions",
    "max_position_pct",        "max_daily_loss_pct",       "min_confidence",
    "min_risk_reward",         "standard_min_risk_reward", "volatility_min_risk_reward",
    "max_hold_minutes",        "slippage_pct",             "volatility_trade",
    "volatility_speed_x2",     "enable_ema_strategy",      "enable_thestrat_strategy",
    "near_ema_cross_enabled",  "priority_entry_enabled",   "require_uptrend",
    "require_positive_momentum", "reject_adverse_context", "reject_bearish_crowd",
    "ai_entry_strictness",     "discovery_min_market_cap", "discovery_max_market_cap",
    "scout_required_checks",   "scout_window_match",       "scout_volume_1m",
    "scout_volume_3m",         "scout_volume_5m",          "scout_move_1m",
    "scout_move_3m",           "scout_move_5m",
};

bool is_profile_field(std::string_view key) noexcept;

// The lock of the settings-changing routes; re-entrant, so a route may call another wrapped
// step. Owned by the web application (one per process).
class SettingsEditLock {
 public:
  SettingsEditLock() = default;
  SettingsEditLock(const SettingsEditLock&) = delete;
  SettingsEditLock& operator=(const SettingsEditLock&) = delete;

  // Runs `fn` while holding the lock and returns its result.
  template <class Fn>
  auto serialized(Fn&& fn) -> decltype(std::forward<Fn>(fn)()) {
    std::lock_guard guard(lock_);
    return std::forward<Fn>(fn)();
  }
  std::recursive_mutex& mutex() noexcept { return lock_; }

 private:
  std::recursive_mutex lock_;
};

// The built-in preset step that `prepare` runs on a first switch (arguments: the live settings
// before the change, the candidate, the request's allowed values). Returns whether it applied
// values.
using PresetApplier = std::function<bool(const Json& previous, Json& candidate, Json& data)>;

namespace strategy_preferences {

// A new saved profile: copies of the `FIELDS` keys present in `settings`.
Json snapshot(const Json& settings);
// The stored profiles of `settings`, cleaned: entries that are not mappings are dropped and
// every profile is cut down to `FIELDS`; a stored value that is not a mapping is no profiles.
Json profiles(const Json& settings);
// The profile key of a settings mapping: its `primary_strategy` text, "__legacy__" when none.
std::string strategy_key(const Json& settings);

// Prepares a settings change on `candidate` (a copy of `previous` with the request's allowed
// values and a validated `primary_strategy`): stores `previous`'s profile under its strategy;
// on a strategy change the candidate takes the saved profile of the new strategy, else the
// Trend Wave values for "trend_wave", else `apply_builtin`'s values, and then the request's
// own `FIELDS` values on top; the candidate's `strategy_saved_profiles` becomes the updated
// mapping. Returns whether the strategy changes. Changes only `candidate` (and, through the
// applier, `data`).
bool prepare(const Json& previous, Json& candidate, Json& data, const PresetApplier& apply_builtin);
// Stores the profile of `settings`' current strategy into its `strategy_saved_profiles`.
void remember(Json& settings);

}  // namespace strategy_preferences

namespace strategy_presets {

// The keys every preset row holds.
inline constexpr std::array<std::string_view, 12> PRESET_KEYS = {
    "stop_loss_pct",      "take_profit_pct",  "max_hold_minutes", "ai_trade_usd",
    "max_ai_trade_usd",   "max_open_positions", "max_position_pct", "max_daily_loss_pct",
    "min_confidence",     "min_risk_reward",  "volatility_trade", "volatility_speed_x2",
};

// The preset table: strategy key -> its row (the strategies that use it).
const Json& PRESETS();
// A copy of the strategy's row plus `standard_min_risk_reward` equal to its `min_risk_reward`;
// nothing for a strategy without a row.
std::optional<Json> strategy_preset(std::string_view key);
// Applies the candidate strategy's row on an explicit switch (the request names
// `primary_strategy` and the previous strategy, "volatility_chase" counting as
// "momentum_breakout", differs). Returns whether it applied values.
bool apply_strategy_preset(const Json& previous, Json& candidate, Json& data);

}  // namespace strategy_presets

namespace volatility_defaults {

// The `volatility_chase` starting values.
const Json& DEFAULTS();
// The built-in preset step handed to `prepare`: "volatility_chase" takes `DEFAULTS`, which
// also replace the request's values of those keys; any other strategy goes to the preset
// table's applier.
bool apply_strategy_preset(const Json& previous, Json& candidate, Json& data);

}  // namespace volatility_defaults

// The Trend Wave starting values.
const Json& TREND_WAVE_VALUES();

}  // namespace tavrin
