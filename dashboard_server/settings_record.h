// The backend's settings record: its fresh-file defaults, the load-time migrations and
// repairs, and the one shared object every engine reads through its settings getter.
//
// The record is persisted whole as "settings.json" in the data folder's "data" folder. Load
// runs in three stages because assembly interleaves them with building the engines:
//   stage 1 (construction): read the file or take the fresh defaults, migrate the discovery
//            scope, drop retired keys, set the first defaults;
//   stage 2 (`run_checks_and_repairs`): strategy check (saved at once when it reset the
//            strategy), view defaults, the one-time entry-profile repair (saved at once when
//            it changed the take profit), alert and order defaults;
//   stage 3 (`set_last_defaults`): volatility switches, the per-mode risk/reward pair, the
//            active risk/reward taken from that pair, the alert and discovery-refresh keys.
// Every step is also a pure function over a JSON object so that it can be tested alone.
//
// Thread-safety: the load stages run on the assembly thread before the record is shared.
// After that the record itself (`SharedSettings`) is thread-safe; `save()` writes it under
// the storage lock, so concurrent saves land in the order their snapshots were taken.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/json.h"
#include "trading_core/entry_controls.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

struct Config;
class Storage;

// The settings file's name inside the storage folder.
inline constexpr std::string_view SETTINGS_FILE = "settings.json";

// Keys of older versions that every load removes.
inline constexpr std::array<std::string_view, 8> RETIRED_SETTINGS_KEYS = {
    "lifecycle_mode",   "curve_entry_min_pct",       "curve_entry_max_pct",      "curve_exit_pct",
    "graduate_exit_enabled", "rug_guard_required", "rug_max_creator_sell_pct", "rug_max_cluster_share_pct",
};

// Marker value of the discovery-scope migration. The entry-profile repair, its notice and its
// marker belong to the entry controls (trading_core/entry_controls.h).
inline constexpr int SOLANA_SCOPE_VERSION = 1;

// The values that seed a fresh record and some load defaults: the trading defaults of
// `Config` and four order values read from the environment once, at load.
struct SettingsSeeds {
  // From `Config`.
  double take_profit_pct = 0.05;
  double stop_loss_pct = 0.015;
  double max_position_pct = 0.10;
  double max_daily_loss_pct = 0.03;
  double min_confidence = 0.62;  // `Config::min_confidence_to_trade`
  double min_risk_reward = 1.5;
  double max_trade_sol = 0.05;
  std::string trading_start = "00:00";
  std::string trading_stop = "23:59";
  // From the environment: MAX_HOLD_MINUTES, AI_TRADE_USD, MAX_AI_TRADE_USD, SLIPPAGE_PCT.
  double max_hold_minutes = 10;
  double ai_trade_usd = 25;
  std::optional<double> max_ai_trade_usd;  // set only when MAX_AI_TRADE_USD is
  double slippage_pct = 15;
};

// Fills the four environment seeds from `env`. A variable that is unset keeps its default;
// one that is not a finite decimal number keeps it too, with one warning line naming the
// variable (start-up never fails on a mistyped variable, as with `Config`).
void read_order_seeds(const EnvStore& env, SettingsSeeds& seeds);

// The seeds of this start: the trading defaults of `config` and the order values of `env`.
SettingsSeeds settings_seeds(const Config& config, const EnvStore& env);

// The 30 keys of a fresh file, in file order.
Json fresh_settings(const SettingsSeeds& seeds);

// ---- load steps (each changes `record`, a JSON object, in place) -------------------------

// 1. The stored file's content, or the fresh defaults when it is missing, unreadable or not a
//    JSON object (`stored` is what the storage read gave, null when nothing could be read).
Json initial_settings(const Json& stored, const SettingsSeeds& seeds);
// 2. Resets the discovery market-cap window and strictness unless the scope marker is 1.
void migrate_discovery_scope(Json& record);
// 3.
void remove_retired_keys(Json& record);
// 4.
void set_first_defaults(Json& record);
// 5. Resets an unknown `primary_strategy` and turns automatic trading off; returns whether it
//    did (the caller then saves at once).
bool check_primary_strategy(Json& record);
// 6.
void set_view_defaults(Json& record);
// 7. The one-time entry-profile repair is `repair_default_profile` of the entry controls.
// 8.
void set_alert_defaults(Json& record, const SettingsSeeds& seeds);
// 9.
void set_order_defaults(Json& record, const SettingsSeeds& seeds);
// 10. Volatility switches and the per-mode risk/reward pair.
void set_volatility_defaults(Json& record);
// 11. `min_risk_reward` from the stored pair, for the current mode (always overwrites).
void apply_mode_risk_reward(Json& record);
// 12. Discovery-refresh and notification keys; `now_seconds` is the epoch time of the load.
void set_refresh_defaults(Json& record, double now_seconds);

// ---- the record ---------------------------------------------------------------------------

// Where the record is read from and written to. The default goes through the shared JSON
// storage; tests pass their own.
struct SettingsFile {
  // The parsed file, or null when it is missing or unreadable.
  std::function<Json()> load;
  // Writes the whole record; takes its own snapshot (see SharedSettings::Saver). Failures
  // (disk full included) reach the caller.
  SharedSettings::Saver save;
};

// "settings.json" of `store`, saved under its storage lock: the snapshot is taken with the
// lock held, so of two concurrent saves the later snapshot is always the one left on disk.
SettingsFile storage_settings_file(Storage& store);

class SettingsRecord {
 public:
  // Load stage 1 (steps 1 to 4). Nothing is saved yet.
  SettingsRecord(SettingsSeeds seeds, SettingsFile file, const Clock& clock);
  SettingsRecord(const SettingsRecord&) = delete;
  SettingsRecord& operator=(const SettingsRecord&) = delete;

  // Load stage 2 (steps 5 to 9); saves at once after step 5 and after step 7 when they changed
  // the record.
  void run_checks_and_repairs();
  // Load stage 3 (steps 10 to 12).
  void set_last_defaults();
  // All three stages in order, for callers that have nothing to do in between.
  void load_all();

  // Whether stage 1 found no usable file and took the fresh defaults.
  bool used_fresh_defaults() const { return used_fresh_defaults_; }

  // The one shared record.
  SharedSettings& settings() { return *settings_; }
  const std::shared_ptr<SharedSettings>& shared() const { return settings_; }
  // The getter every engine receives: returns the record itself.
  SettingsGetter getter() const;
  // Saves the whole record (the launcher does so once before serving).
  void save() const { settings_->save(); }

 private:
  SettingsSeeds seeds_;
  const Clock& clock_;
  std::shared_ptr<SharedSettings> settings_;
  bool used_fresh_defaults_ = false;
};

}  // namespace tavrin
