// The three routes that change the settings record in bulk: POST "/api/settings" (validated
// trading settings with strategy profiles), POST "/api/preferences" (switches, intervals and
// display preferences) and POST "/api/bot/toggle" (automatic trading on or off).
//
// Every change is checked on a copy first; a refusal answers 400 or 409 and leaves the record
// and "settings.json" untouched. An accepted change is merged into the one record through the
// record's own lock and saved whole. Only the keys a route changed are merged, so a concurrent
// single-key writer (the buy pause, the session loops) never loses its change to a stale copy.
//
// What the routes need of components built elsewhere (the executor, the engine, the paper
// market, the market service, the rejection history) comes through `SettingsRouteHooks`; an
// unset hook takes no part (an unset status hook reports "not configured").
//
// Thread-safety: the two bulk routes run under the settings-edit lock (re-entrant) for their
// whole run, then take the discovery-reset lock and the market lock inside it through their
// hooks, never the reverse. The toggle does not take the edit lock. The record's own lock is
// a leaf; hooks run without it. `ClearEpochs` is thread-safe (its own lock, a leaf).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <utility>

#include "dashboard_server/http_types.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"
#include "trading_core/strategy_profiles.h"

namespace tavrin {

inline constexpr std::string_view STRATEGY_CHANGED_WHILE_EDITING =
    "Strategy changed while editing. Reopen settings and save again.";
inline constexpr std::string_view ACCOUNT_CHANGED_WHILE_EDITING = "Account changed; review the trading mode again.";
inline constexpr std::string_view WALLET_REQUIRED = "Connect your wallet in Setup or Connections first.";
inline constexpr std::string_view BOT_ENABLED_NOT_BOOLEAN = "Automatic trading must be on or off";
inline constexpr std::string_view PAUSE_NOT_BOOLEAN = "Automatic trading pause must be on or off";
// Restriction lists: a trader blocks a handful of mints, never thousands; each is a mint.
inline constexpr std::size_t RESTRICTION_LIST_LIMIT = 500;
inline constexpr std::size_t RESTRICTION_ENTRY_LIMIT = 64;
inline constexpr std::string_view RESTRICTION_LIST_TOO_LONG = "Restriction lists may hold at most 500 entries";
inline constexpr std::string_view RESTRICTION_ENTRY_TOO_LONG = "Restriction list entries must be at most 64 characters";
inline constexpr std::string_view SETTINGS_CHANGED_EVENT =
    "Account/agent setting changed; current market assets will be re-evaluated now.";

// The clear epochs (ms) of the selected-priority book and of the momentum watch per (account,
// strategy): notifications recorded before a clear are no longer shown.
class ClearEpochs {
 public:
  void set(const std::string& account, const std::string& strategy, int64_t ms);
  // 0 when never cleared.
  int64_t get(const std::string& account, const std::string& strategy) const;

 private:
  mutable std::mutex lock_;
  std::map<std::pair<std::string, std::string>, int64_t> epochs_;
};

struct SettingsRouteHooks {
  // The executor's status reports a configured wallet. Unset: not configured.
  std::function<bool()> wallet_configured;
  // Live execution is enabled. Unset: not enabled.
  std::function<bool()> live_execution_enabled;
  // Clears the engine's last-scan marks (takes the engine's entry lock).
  std::function<void()> clear_scan_marks;
  // The engine's event function: (type, message, bot, extra).
  std::function<void(const std::string&, const std::string&, const std::string&, const Json&)> publish;
  // Re-targets the open paper positions to a new take profit and stop loss, and saves them.
  std::function<void(double take_profit, double stop_loss)> sync_take_profit;
  // Lets the priority watchlist drop rows of another strategy.
  std::function<void(const std::string& strategy)> sync_strategy;
  // Under the market lock, removes `primary_setup` and `_quality_cache_key` from every token.
  std::function<void()> drop_token_setups;
  // Drops the engine's momentum watch book (the engine builds a new one on next use).
  std::function<void()> drop_momentum_watch;
  // Restarts the timer of the timed rejection cleanup from now.
  std::function<void()> restart_rejection_cleanup;
  // The discovery-reset lock, held while the preferences are merged. Unset: none.
  std::recursive_mutex* discovery_reset_lock = nullptr;

  // The names of the hooks left unset (the assembly's startup check reports them).
  std::vector<std::string> unset() const;
};

class SettingsRoutes {
 public:
  // `default_min_confidence` is `Config::min_confidence_to_trade`.
  SettingsRoutes(SharedSettings& settings, SettingsEditLock& edit_lock, ClearEpochs& momentum_epochs,
                 const Clock& clock, const EnvStore& env, double default_min_confidence, SettingsRouteHooks hooks);
  SettingsRoutes(const SettingsRoutes&) = delete;
  SettingsRoutes& operator=(const SettingsRoutes&) = delete;

  // POST "/api/settings", "/api/preferences", "/api/bot/toggle".
  void register_routes(web::Router& router);

  web::Reply settings(const web::Request& request);
  web::Reply preferences(const web::Request& request);
  web::Reply bot_toggle(const web::Request& request);

 private:
  web::Reply settings_locked(const Json& body);
  web::Reply preferences_locked(const Json& body);
  // The refusals of switching automatic trading on for `account`, in order.
  std::vector<std::string> enable_refusals(const std::string& account) const;

  SharedSettings& settings_;
  SettingsEditLock& edit_lock_;
  ClearEpochs& momentum_epochs_;
  const Clock& clock_;
  const EnvStore& env_;
  const double default_min_confidence_;
  const SettingsRouteHooks hooks_;
};

}  // namespace tavrin
