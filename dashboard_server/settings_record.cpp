/*
 * Builds the dashboard's settings record from stored JSON, or from defaults seeded by the config
 * and the environment, and fills in what an older record lacks. The constructor prepares a plain
 * JSON value and wraps it in the shared record; `run_checks_and_repairs` and then
 * `set_last_defaults` edit that shared record in place. The order matters, because later steps
 * read keys that earlier ones fill. Defaults touch absent keys only, while the scope migration,
 * the strategy check and the mode's risk/reward overwrite stored values. Defaults filled after the
 * last save stay in memory until something else saves the record.
 */
#include "dashboard_server/settings_record.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <utility>

#include <spdlog/spdlog.h>

#include "trading_core/config.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"
#include "trading_core/team_tables.h"

namespace tavrin {

namespace {

// Whole values are stored as JSON integers so the file reads "10", not "10.0".
Json json_number(double value) {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  // 10.0 becomes 10, while 1.5 stays a double. NaN and infinity fail the first test, and the size
  // bound keeps the cast well inside the int64 range.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < kExactIntegers) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

// A key stored as null counts as present and keeps its null.
void set_default(Json& record, std::string_view key, Json value) {
  if (!record.contains(key)) {
    record[std::string(key)] = std::move(value);
  }
}

// The truth value a stored switch has (null, false, 0, "" and empty containers are off).
bool switched_on(const Json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end()) {
    return false;
  }
  const Json& value = *it;
  if (value.is_boolean()) {
    return value.get<bool>();
  }
  if (value.is_number()) {
    return value.get<double>() != 0.0;
  }
  // Text is judged by emptiness alone, so the strings "false" and "0" count as on.
  if (value.is_string() || value.is_array() || value.is_object()) {
    return !value.empty();
  }
  return false;
}

// The stored number of `key` when the key is present and reads as one, else `fallback`.
double stored_number(const Json& record, std::string_view key, double fallback) {
  return number_at(record, key, fallback);
}

// Unset and unreadable variables both give nothing, so the caller keeps its seed; only the
// unreadable one is logged.
std::optional<double> env_number(const EnvStore& env, std::string_view name) {
  const auto raw = env.get(name);
  if (!raw) {
    return std::nullopt;
  }
  const auto value = parse_decimal(*raw);
  if (!value) {
    spdlog::warn("Ignoring {}: \"{}\" is not a decimal number; using the default", name, *raw);
  }
  return value;
}

}  // namespace

void read_order_seeds(const EnvStore& env, SettingsSeeds& seeds) {
  if (auto value = env_number(env, "MAX_HOLD_MINUTES")) {
    seeds.max_hold_minutes = *value;
  }
  if (auto value = env_number(env, "AI_TRADE_USD")) {
    seeds.ai_trade_usd = *value;
  }
  // When this stays empty, `set_order_defaults` derives the cap from the record's own order size.
  if (auto value = env_number(env, "MAX_AI_TRADE_USD")) {
    seeds.max_ai_trade_usd = *value;
  }
  if (auto value = env_number(env, "SLIPPAGE_PCT")) {
    seeds.slippage_pct = *value;
  }
}

SettingsSeeds settings_seeds(const Config& config, const EnvStore& env) {
  SettingsSeeds seeds;
  seeds.take_profit_pct = config.take_profit_pct;
  seeds.stop_loss_pct = config.stop_loss_pct;
  seeds.max_position_pct = config.max_position_pct;
  seeds.max_daily_loss_pct = config.max_daily_loss_pct;
  seeds.min_confidence = config.min_confidence_to_trade;
  seeds.min_risk_reward = config.min_risk_reward;
  seeds.max_trade_sol = config.max_trade_sol;
  seeds.trading_start = config.trading_start;
  seeds.trading_stop = config.trading_stop;
  read_order_seeds(env, seeds);
  return seeds;
}

// The start is a paper account with the bot off. Keys missing here, such as the discovery bounds
// and the two per-mode risk/reward values, are added by the later steps, which run on fresh and
// stored records alike.
Json fresh_settings(const SettingsSeeds& seeds) {
  Json record = Json::object();
  record["account"] = "paper";
  record["bot_enabled"] = false;
  record["auto_trading_paused"] = false;
  record["primary_strategy"] = "momentum_breakout";
  record["enable_ema_strategy"] = true;
  record["enable_thestrat_strategy"] = true;
  record["take_profit_pct"] = json_number(seeds.take_profit_pct);
  record["stop_loss_pct"] = json_number(seeds.stop_loss_pct);
  record["max_position_pct"] = json_number(seeds.max_position_pct);
  record["max_open_positions"] = 1;
  record["max_daily_loss_pct"] = json_number(seeds.max_daily_loss_pct);
  record["min_confidence"] = json_number(seeds.min_confidence);
  record["min_risk_reward"] = json_number(seeds.min_risk_reward);
  record["require_uptrend"] = false;
  record["reject_adverse_context"] = true;
  record["reject_bearish_crowd"] = true;
  record["require_positive_momentum"] = true;
  record["ai_entry_strictness"] = "balanced";
  record["max_trade_sol"] = json_number(seeds.max_trade_sol);
  record["ai_trade_usd"] = json_number(seeds.ai_trade_usd);
  // This puts the key in place, so the order-size fallback in `set_order_defaults` matters only
  // for stored records.
  record["max_ai_trade_usd"] = json_number(seeds.max_ai_trade_usd.value_or(25.0));
  record["max_hold_minutes"] = json_number(seeds.max_hold_minutes);
  record["slippage_pct"] = json_number(seeds.slippage_pct);
  record["trading_start"] = seeds.trading_start;
  record["trading_stop"] = seeds.trading_stop;
  record["trading_24_7"] = false;
  record["ask_to_confirm"] = true;
  record["ui_theme"] = "mono";
  record["ui_template"] = "classic";
  record["ui_skin"] = "aurora";
  return record;
}

// Any stored object is kept, even an empty one; null, arrays and scalars give way to the fresh
// record.
Json initial_settings(const Json& stored, const SettingsSeeds& seeds) {
  if (stored.is_object()) {
    return stored;
  }
  return fresh_settings(seeds);
}

// A missing, non-numeric or different version resets both market-cap bounds and the entry
// strictness, replacing the user's own values. The version written last makes later loads of a
// saved record skip this, so edits made afterwards stand.
void migrate_discovery_scope(Json& record) {
  const auto it = record.find("solana_scope_version");
  const bool migrated = it != record.end() && it->is_number() && it->get<double>() == SOLANA_SCOPE_VERSION;
  if (migrated) {
    return;
  }
  record["discovery_min_market_cap"] = 10000;
  record["discovery_max_market_cap"] = 1000000;
  record["ai_entry_strictness"] = "balanced";
  record["solana_scope_version"] = SOLANA_SCOPE_VERSION;
}

void remove_retired_keys(Json& record) {
  for (std::string_view key : RETIRED_SETTINGS_KEYS) {
    auto it = record.find(key);
    if (it != record.end()) {
      record.erase(it);
    }
  }
}

void set_first_defaults(Json& record) {
  set_default(record, "require_uptrend", false);
  set_default(record, "max_open_positions", 1);
  set_default(record, "primary_strategy", "momentum_breakout");
  set_default(record, "priority_entry_enabled", true);
  set_default(record, "momentum_watch_enabled", false);
  set_default(record, "claude_advisory_enabled", false);
  set_default(record, "near_ema_cross_enabled", false);
}

// Replacing an unknown strategy also turns the bot off, so automatic trading does not carry on
// under a strategy the user did not choose. True tells the caller that the record changed and
// needs saving.
bool check_primary_strategy(Json& record) {
  const auto it = record.find("primary_strategy");
  if (it != record.end() && it->is_string() && is_strategy(it->get_ref<const std::string&>())) {
    return false;
  }
  record["primary_strategy"] = "momentum_breakout";
  record["bot_enabled"] = false;
  return true;
}

void set_view_defaults(Json& record) {
  set_default(record, "platform_restrictions", Json::object());
  set_default(record, "priority_timeout_minutes", 10);
  set_default(record, "ui_presentation", "classic");
  set_default(record, "enable_ema_strategy", true);
  set_default(record, "enable_thestrat_strategy", true);
  set_default(record, "trading_24_7", false);
}

void set_alert_defaults(Json& record, const SettingsSeeds& seeds) {
  set_default(record, "rejection_alert_interval_minutes", 10);
  set_default(record, "auto_clear_rejections", true);
  set_default(record, "rejection_feed_reset_interval_minutes", 2);
  // Must be in place before `set_volatility_defaults`, which copies it into the value of the
  // active mode.
  set_default(record, "min_risk_reward", json_number(seeds.min_risk_reward));
}

void set_order_defaults(Json& record, const SettingsSeeds& seeds) {
  set_default(record, "reject_adverse_context", true);
  set_default(record, "reject_bearish_crowd", true);
  set_default(record, "require_positive_momentum", true);
  set_default(record, "ai_entry_strictness", "balanced");
  set_default(record, "max_hold_minutes", json_number(seeds.max_hold_minutes));
  set_default(record, "ai_trade_usd", json_number(seeds.ai_trade_usd));
  if (!record.contains("max_ai_trade_usd")) {
    if (seeds.max_ai_trade_usd) {
      record["max_ai_trade_usd"] = json_number(*seeds.max_ai_trade_usd);
    } else {
      // The cap follows the order size the record already has.
      const auto order = maybe_number_at(record, "ai_trade_usd");
      // With a stored order size of 40 and no seed, the cap becomes 40; an order size that is not
      // a readable number gives 25.
      record["max_ai_trade_usd"] = order ? json_number(*order) : Json(25);
    }
  }
  set_default(record, "ui_theme", "mono");
  set_default(record, "ui_template", "classic");
  set_default(record, "ui_skin", "aurora");
}

// Splits the single `min_risk_reward` into one value per mode, handing the existing number to the
// mode that is on. With 2 stored and volatility off, standard gets 2 and volatility 1.0; with
// volatility on, volatility gets 2 and standard 1.5.
void set_volatility_defaults(Json& record) {
  set_default(record, "volatility_trade", false);
  set_default(record, "volatility_speed_x2", false);
  const bool volatility = switched_on(record, "volatility_trade");
  if (!record.contains("standard_min_risk_reward")) {
    record["standard_min_risk_reward"] =
        volatility ? Json(1.5) : json_number(stored_number(record, "min_risk_reward", 1.5));
  }
  if (!record.contains("volatility_min_risk_reward")) {
    record["volatility_min_risk_reward"] =
        volatility ? json_number(stored_number(record, "min_risk_reward", 1.0)) : Json(1.0);
  }
}

// Needs both per-mode keys to exist, since indexing an absent one would insert null. From then on
// the per-mode value wins over whatever `min_risk_reward` was stored.
void apply_mode_risk_reward(Json& record) {
  const char* source = switched_on(record, "volatility_trade") ? "volatility_min_risk_reward"
                                                                : "standard_min_risk_reward";
  record["min_risk_reward"] = record[source];
}

void set_refresh_defaults(Json& record, double now_seconds) {
  set_default(record, "show_paper_sim_alerts", true);
  set_default(record, "priority_notification_interval_minutes", 5);
  set_default(record, "token_refresh_enabled", true);
  set_default(record, "token_refresh_minutes", 15);
  if (!record.contains("token_refresh_due")) {
    // At 1000 seconds with 15 minutes, the reset falls due at 1900. A stored due time is kept even
    // when it has passed, and the refresh loop then finds it due on its first turn.
    record["token_refresh_due"] = now_seconds + stored_number(record, "token_refresh_minutes", 15.0) * 60.0;
  }
}

// Both functions hold a plain pointer to the store, which must outlive every record that saves
// through them.
SettingsFile storage_settings_file(Storage& store) {
  Storage* target = &store;
  return SettingsFile{
      [target] { return target->load_json(SETTINGS_FILE, nullptr); },
      [target](const SharedSettings& record) {
        // Taken before the snapshot, so two concurrent saves cannot write an older snapshot over a
        // newer one. `SessionServices::analysis_pause` uses the same order.
        std::lock_guard lock(target->LOCK());
        target->save_json(SETTINGS_FILE, record.snapshot());
      },
  };
}


SettingsRecord::SettingsRecord(SettingsSeeds seeds, SettingsFile file, const Clock& clock)
    : seeds_(std::move(seeds)), clock_(clock) {
  const Json stored = file.load ? file.load() : Json(nullptr);
  // Noted from the raw value, because after `initial_settings` a fresh record looks like a stored
  // one.
  used_fresh_defaults_ = !stored.is_object();
  Json record = initial_settings(stored, seeds_);
  migrate_discovery_scope(record);
  remove_retired_keys(record);
  set_first_defaults(record);
  settings_ = std::make_shared<SharedSettings>(std::move(record), std::move(file.save));
}

// Each save writes the whole record as it stands, so the first contains the strategy fix but not
// yet the view defaults. The alert and order defaults come last and trigger no save.
void SettingsRecord::run_checks_and_repairs() {
  if (settings_->update([](Json& record) { return check_primary_strategy(record); })) {
    settings_->save();
  }
  settings_->update([](Json& record) { set_view_defaults(record); });
  if (settings_->update([](Json& record) { return repair_default_profile(record); })) {
    settings_->save();
  }
  settings_->update([this](Json& record) {
    set_alert_defaults(record, seeds_);
    set_order_defaults(record, seeds_);
  });
}

void SettingsRecord::set_last_defaults() {
  const double now = clock_.now_seconds();
  // The split comes before the mode's value is applied, because the second step reads the keys the
  // first creates.
  settings_->update([now](Json& record) {
    set_volatility_defaults(record);
    apply_mode_risk_reward(record);
    set_refresh_defaults(record, now);
  });
}

void SettingsRecord::load_all() {
  run_checks_and_repairs();
  set_last_defaults();
}

// The getter shares ownership of the record, so it stays usable after this object is gone; the
// reference it returns does not extend that lifetime.
SettingsGetter SettingsRecord::getter() const {
  std::shared_ptr<SharedSettings> record = settings_;
  return [record]() -> SharedSettings& { return *record; };
}

}  // namespace tavrin
