/*
 * Moves per-strategy settings between a settings record and the map of profiles stored inside that
 * same record. `prepare` files the outgoing strategy's values first, then fills the candidate from
 * at most one source (a saved profile, the Trend Wave values or the supplied applier) and finally
 * lays the request's own profile fields on top. The volatility applier deals with its own strategy
 * and passes the rest on to the preset table. The value tables are built on first use and then
 * shared as constants.
 */
#include "trading_core/strategy_profiles.h"

#include <algorithm>

#include "platform/json_text.h"

namespace tavrin {

bool is_profile_field(std::string_view key) noexcept {
  return std::find(FIELDS.begin(), FIELDS.end(), key) != FIELDS.end();
}

namespace {

// Lays every key of `values` over `target`.
void lay_over(Json& target, const Json& values) {
  for (const auto& [key, value] : values.items()) {
    // Keys missing from `values` stay as they were in `target`, so a profile with few fields
    // leaves the rest of the candidate alone.
    target[key] = value;
  }
}

}  // namespace

const Json& TREND_WAVE_VALUES() {
  static const Json values = {
      {"min_risk_reward", 1.8},           {"require_uptrend", true},
      {"enable_ema_strategy", false},     {"enable_thestrat_strategy", false},
      {"near_ema_cross_enabled", false},
  };
  return values;
}

namespace strategy_preferences {

Json snapshot(const Json& settings) {
  Json profile = Json::object();
  if (!settings.is_object()) {
    return profile;
  }
  // In the settings' own order, so a saved profile reads like the record it came from.
  for (const auto& [key, value] : settings.items()) {
    if (is_profile_field(key)) {
      // `FIELDS` holds neither `primary_strategy` nor the saved-profiles key. A profile therefore
      // can't contain the profile map itself, and restoring one can't change the selected
      // strategy.
      profile[key] = value;
    }
  }
  return profile;
}

Json profiles(const Json& settings) {
  Json cleaned = Json::object();
  const Json* stored = find_member(settings, SAVED_PROFILES_KEY);
  if (stored == nullptr || !stored->is_object()) {
    return cleaned;
  }
  for (const auto& [key, profile] : stored->items()) {
    if (profile.is_object()) {
      cleaned[key] = snapshot(profile);
    }
  }
  return cleaned;
}

std::string strategy_key(const Json& settings) {
  const Json* strategy = find_member(settings, "primary_strategy");
  // A missing, non-text or empty strategy shares the one legacy profile.
  if (strategy != nullptr && strategy->is_string() && !strategy->get_ref<const std::string&>().empty()) {
    return strategy->get<std::string>();
  }
  return std::string(LEGACY_PROFILE_KEY);
}

bool prepare(const Json& previous, Json& candidate, Json& data, const PresetApplier& apply_builtin) {
  Json saved = profiles(previous);
  const std::string old_key = strategy_key(previous);
  const std::string new_key = strategy_key(candidate);
  // Stored even when the strategy stays the same. It holds the values from before this request;
  // the candidate's new values enter the map only on a later `remember` or `prepare`.
  saved[old_key] = snapshot(previous);

  const bool changed = old_key != new_key;
  if (changed) {
    // `restored` points into `saved`, so it must be used before `saved` is moved below. A saved
    // profile that exists but is empty still counts as found, and no built-in values are applied.
    if (const Json* restored = find_member(saved, new_key); restored != nullptr) {
      lay_over(candidate, *restored);
    } else if (new_key == "trend_wave") {
      // The request's `data` is left untouched here, so its fields still override these values
      // below.
      lay_over(candidate, TREND_WAVE_VALUES());
    } else if (apply_builtin) {
      // An empty applier is allowed and leaves the candidate's values in place. Its return value
      // isn't needed, since the result of `prepare` depends only on the two keys.
      apply_builtin(previous, candidate, data);
    }
    if (data.is_object()) {
      // Runs last so that explicit choices win: a restored `stop_loss_pct` of 0.03 with 0.05 in
      // the request ends as 0.05. It reads `data` after the applier, which may have rewritten it.
      for (const auto& [key, value] : data.items()) {
        if (is_profile_field(key)) {
          candidate[key] = value;
        }
      }
    }
  }
  // Replaces whatever map the candidate carried, because `saved` was built from `previous`.
  candidate[std::string(SAVED_PROFILES_KEY)] = std::move(saved);
  return changed;
}

void remember(Json& settings) {
  if (!settings.is_object()) {
    return;
  }
  // Starting from the stored map keeps the other strategies' profiles; only the current strategy's
  // entry is replaced.
  Json saved = profiles(settings);
  saved[strategy_key(settings)] = snapshot(settings);
  settings[std::string(SAVED_PROFILES_KEY)] = std::move(saved);
}

}  // namespace strategy_preferences

namespace strategy_presets {

const Json& PRESETS() {
  static const Json table = [] {
    // Rows differ only in stop, target and hold time; the other nine values are shared, so a
    // change to one of them affects all four strategies.
    const auto row = [](double stop, double target, int hold) {
      return Json{
          {"stop_loss_pct", stop},     {"take_profit_pct", target}, {"max_hold_minutes", hold},
          {"ai_trade_usd", 25},        {"max_ai_trade_usd", 25},    {"max_open_positions", 2},
          {"max_position_pct", 0.03},  {"max_daily_loss_pct", 0.02}, {"min_confidence", 0.7},
          {"min_risk_reward", 1.5},    {"volatility_trade", false}, {"volatility_speed_x2", false},
      };
    };
    return Json{
        {"momentum_breakout", row(0.04, 0.14, 20)},
        {"ema_pullback", row(0.03, 0.11, 30)},
        {"vwap_reclaim", row(0.025, 0.09, 20)},
        {"macd_cross", row(0.03, 0.11, 30)},
    };
  }();
  return table;
}

std::optional<Json> strategy_preset(std::string_view key) {
  const Json* row = find_member(PRESETS(), key);
  if (row == nullptr) {
    return std::nullopt;
  }
  Json preset = *row;
  // Reading through a const row needs the key to exist, which the row builder guarantees.
  preset["standard_min_risk_reward"] = (*row)["min_risk_reward"];
  return preset;
}

bool apply_strategy_preset(const Json& previous, Json& candidate, Json& data) {
  if (find_member(data, "primary_strategy") == nullptr) {
    return false;
  }
  // "volatility_chase" is the volatility mode of the breakout profile, so going back from it
  // to "momentum_breakout" keeps the values the user has rather than resetting them.
  std::string before = strategy_preferences::strategy_key(previous);
  if (before == "volatility_chase") {
    before = "momentum_breakout";
  }
  const std::string after = strategy_preferences::strategy_key(candidate);
  if (before == after) {
    return false;
  }
  const std::optional<Json> preset = strategy_preset(after);
  // A strategy without a row keeps the candidate's values as they are.
  if (!preset) {
    return false;
  }
  lay_over(candidate, *preset);
  return true;
}

}  // namespace strategy_presets

namespace volatility_defaults {

const Json& DEFAULTS() {
  static const Json values = {
      {"stop_loss_pct", 0.04},       {"take_profit_pct", 0.1},
      {"ai_trade_usd", 10},          {"max_ai_trade_usd", 10},
      {"max_open_positions", 1},     {"max_position_pct", 0.01},
      {"max_daily_loss_pct", 0.01},  {"min_confidence", 0.7},
      {"min_risk_reward", 1.5},      {"max_hold_minutes", 10},
      {"volatility_trade", true},    {"volatility_speed_x2", false},
      {"enable_ema_strategy", false}, {"enable_thestrat_strategy", false},
  };
  return values;
}

bool apply_strategy_preset(const Json& previous, Json& candidate, Json& data) {
  // Looks only at the candidate, not at whether the strategy changed. Calling this directly with
  // "volatility_chase" already selected resets its values; `prepare` calls its applier only on a
  // change.
  if (strategy_preferences::strategy_key(candidate) == "volatility_chase") {
    lay_over(candidate, DEFAULTS());
    candidate["primary_strategy"] = "volatility_chase";
    if (data.is_object()) {
      for (const auto& [key, value] : DEFAULTS().items()) {
        // Only keys the request already has are rewritten, and none are added. Without this, the
        // last step of `prepare` would put the request's values back: a requested `stop_loss_pct`
        // of 0.08 becomes 0.04 here and stays 0.04 there.
        if (data.contains(key)) {
          data[key] = value;
        }
      }
    }
    return true;
  }
  return strategy_presets::apply_strategy_preset(previous, candidate, data);
}

}  // namespace volatility_defaults

}  // namespace tavrin
