/*
 * Handles three POST requests that change the shared settings record. The bulk route and the
 * preferences route parse the body, take the edit lock, check a private copy or change set, and
 * write it to the record only once nothing was refused. The bot toggle skips the edit lock and
 * makes its change in one atomic update of the record. A check that fails throws a `Refused`,
 * which the route turns into a JSON error reply. After the write, hooks tell the engines what
 * changed, and the whole record is saved before the reply goes out.
 */
#include "dashboard_server/settings_routes.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/entry_strategies.h"
#include "trading_core/number.h"

namespace tavrin {

// Collects a label for each hook that was left empty, in the order of the checks below. The routes
// skip an empty action hook silently, so this list is how a forgotten connection becomes visible.
// The two yes/no hooks are treated as "no" when empty.
std::vector<std::string> SettingsRouteHooks::unset() const {
  std::vector<std::string> names;
  const auto check = [&names](bool set, const char* name) {
    if (!set) {
      names.emplace_back(name);
    }
  };
  check(static_cast<bool>(wallet_configured), "settings: wallet_configured");
  check(static_cast<bool>(live_execution_enabled), "settings: live_execution_enabled");
  check(static_cast<bool>(clear_scan_marks), "settings: clear_scan_marks");
  check(static_cast<bool>(publish), "settings: publish");
  check(static_cast<bool>(sync_take_profit), "settings: sync_take_profit");
  check(static_cast<bool>(sync_strategy), "settings: sync_strategy");
  check(static_cast<bool>(drop_token_setups), "settings: drop_token_setups");
  check(static_cast<bool>(drop_momentum_watch), "settings: drop_momentum_watch");
  check(static_cast<bool>(restart_rejection_cleanup), "settings: restart_rejection_cleanup");
  // The lock is a plain pointer, so it is compared with null instead of being converted like the
  // function hooks.
  check(discovery_reset_lock != nullptr, "settings: discovery_reset_lock");
  return names;
}

namespace {

// A refusal with its status and text; thrown inside a route, answered by it.
struct Refused {
  int status;
  std::string text;
};

// Being `[[noreturn]]` lets value-returning helpers such as `as_number` end in a refusal without a
// return statement after it. The text reaches the client as the "error" field.
[[noreturn]] void refuse(std::string text, int status = 400) { throw Refused{status, std::move(text)}; }

// The allow list of the bulk route: a body key that is not here is never copied to the candidate.
// `volatility_trade`, for instance, is changed through the preferences route. The array size is
// written out, and too high a count would leave empty names at the end, so adjust it with the
// list.
constexpr std::array<std::string_view, 49> SETTINGS_KEYS = {
    "account", "bot_enabled", "auto_trading_paused", "take_profit_pct", "stop_loss_pct", "max_position_pct",
    "max_open_positions", "max_daily_loss_pct", "min_confidence", "min_risk_reward", "require_uptrend",
    "reject_adverse_context", "reject_bearish_crowd", "require_positive_momentum", "ai_entry_strictness",
    "discovery_min_market_cap", "discovery_max_market_cap", "max_trade_sol", "ai_trade_usd", "max_ai_trade_usd",
    "trading_start", "trading_stop", "trading_24_7", "slippage_pct", "max_hold_minutes", "ui_theme", "ui_template",
    "ui_skin", "rejection_alert_interval_minutes", "auto_clear_rejections", "rejection_feed_reset_interval_minutes",
    "enable_ema_strategy", "enable_thestrat_strategy", "primary_strategy", "platform_restrictions",
    "token_max_entries_24h", "token_reentry_minutes", "near_ema_cross_enabled", "prefer_untraded_tokens",
    "priority_entry_enabled", "priority_timeout_minutes", "scout_required_checks", "scout_window_match",
    "scout_volume_1m", "scout_volume_3m", "scout_volume_5m", "scout_move_1m", "scout_move_3m", "scout_move_5m",
};

// The longest text kept for a settings field stored as sent (times of day, interface names).
constexpr std::size_t KEPT_TEXT_LIMIT = 64;

// The second value of each pair is the fallback when the record and the request hold none.
// `settings_locked` runs all six through the same check and stores them as plain doubles.
constexpr std::array<std::pair<std::string_view, double>, 6> SCOUT_THRESHOLDS = {{
    {"scout_volume_1m", 150}, {"scout_volume_3m", 450}, {"scout_volume_5m", 750},
    {"scout_move_1m", 0.1},   {"scout_move_3m", 0.1},   {"scout_move_5m", 0.1},
}};

// The complete set of sound switches that is stored: `preferences_locked` builds its object from
// this list, so a name missing here is dropped from the request.
constexpr std::array<std::string_view, 9> SOUND_KEYS = {"buy",       "sell",     "loss",  "strategy", "rejection",
                                                        "cleanup",   "reminder", "timer", "update"};

// The value of `key`, or `fallback` when absent (null counts as absent).
Json value_or(const Json& mapping, std::string_view key, Json fallback) {
  const Json* found = find_member(mapping, key);
  // The result is a copy, so a caller can hold it while it rewrites the same key of the candidate.
  return found == nullptr || found->is_null() ? std::move(fallback) : *found;
}

// The truth value of a JSON value (false, null, 0, "" and empty containers are false).
bool truth(const Json& value) { return is_set(&value); }

// A value read as a number: numbers as they are, decimal text, nothing else (true and false
// are not numbers here). A value that is not one refuses with a text naming the key.
double as_number(const Json& value, std::string_view key) {
  // Whether the number is finite is left to the callers, which test that before they compare or
  // store it.
  if (value.is_number()) {
    return value.get<double>();
  }
  if (value.is_string()) {
    if (auto parsed = parse_decimal(value.get_ref<const std::string&>())) {
      return *parsed;
    }
  }
  refuse(std::string(key) + " must be a number");
}

// Whole number by truncation, clamped.
int64_t truncated(const Json& value, std::string_view key, int64_t low, int64_t high) {
  // A fraction is cut and the result pulled into the range, not refused: with 1..1440, 7.9 gives
  // 7, 0.4 gives 0 and then 1, and 1e300 gives 1440.
  const double number = as_number(value, key);
  if (!std::isfinite(number)) {
    refuse(std::string(key) + " must be a number");
  }
  // The inner clamp comes before the cast because converting a double outside the range of
  // `int64_t` is undefined behaviour. NaN has to be refused earlier, since clamping does not
  // remove it.
  return std::clamp(static_cast<int64_t>(std::trunc(std::clamp(number, -1e15, 1e15))), low, high);
}

// A finite whole number within low..high, else the given refusal.
int64_t whole(const Json& value, std::string_view key, int64_t low, int64_t high, const std::string& refusal) {
  // Booleans are caught first so that they get the field's own refusal text and not the general
  // one of `as_number`. Decimal text is accepted: "5" gives 5, while 5.5 is refused.
  if (value.is_boolean()) {
    refuse(refusal);
  }
  const double number = as_number(value, key);
  if (!std::isfinite(number) || std::trunc(number) != number || number < static_cast<double>(low) ||
      number > static_cast<double>(high)) {
    refuse(refusal);
  }
  return static_cast<int64_t>(number);
}

// Whole values as JSON integers, so the file reads "10", not "10.0".
Json stored_number(double value) {
  // The bound is 2 to the power of 53, below which a double holds each whole number exactly. 25.0
  // is stored as 25, while 0.05 stays a double.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9007199254740992.0) {
    return static_cast<int64_t>(value);
  }
  return value;
}

// The match is exact, so "Paper" does not pass for "paper". A value that is not text, null
// included, gives false, which lets callers use a null fallback to refuse a missing field.
bool is_text_in(const Json& value, std::initializer_list<std::string_view> allowed) {
  if (!value.is_string()) {
    return false;
  }
  const std::string& text = value.get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

// The body as the bulk routes read it: an object, or {} for an empty or false value.
std::optional<Json> body_object(const web::Request& request, bool& not_json) {
  // There are three outcomes. Text that does not parse gives no value with `not_json` set; a
  // non-empty value that is not an object, such as [1], gives no value with `not_json` clear; the
  // rest gives an object. Blank text, null, 0 and [] all become {}.
  not_json = false;
  std::string_view text = request.body;
  // The cast matters because `std::isspace` is undefined for negative values, which a plain char
  // can have for bytes above 127.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return Json::object();
  }
  std::optional<Json> body = request.json_body();
  if (!body) {
    not_json = true;
    return std::nullopt;
  }
  if (!truth(*body)) {
    return Json::object();
  }
  if (!body->is_object()) {
    return std::nullopt;
  }
  return body;
}

// Checks the restrictions in the candidate and writes them back, so a missing or null entry ends
// up stored as an empty object. Field names outside the three known ones are refused, which keeps
// a misspelled restriction from being stored without effect.
void check_platform_restrictions(Json& candidate) {
  Json restrictions = value_or(candidate, "platform_restrictions", Json::object());
  if (!restrictions.is_object()) {
    refuse("Invalid platform restriction fields");
  }
  for (const auto& [key, value] : restrictions.items()) {
    if (key != "blocked_mints" && key != "review_required" && key != "blocked_accounts") {
      refuse("Invalid platform restriction fields");
    }
  }
  for (std::string_view list : {"blocked_mints", "blocked_accounts"}) {
    const Json values = value_or(restrictions, list, Json::array());
    if (!values.is_array()) {
      refuse("Restriction lists must contain nonempty strings");
    }
    // Types are checked for the whole list before the lengths are read, because `get_ref` on an
    // item that is not a string would throw an exception the routes do not turn into a refusal.
    for (const Json& item : values) {
      if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
        refuse("Restriction lists must contain nonempty strings");
      }
    }
    if (values.size() > RESTRICTION_LIST_LIMIT) {
      refuse(std::string(RESTRICTION_LIST_TOO_LONG));
    }
    for (const Json& item : values) {
      if (item.get_ref<const std::string&>().size() > RESTRICTION_ENTRY_LIMIT) {
        refuse(std::string(RESTRICTION_ENTRY_TOO_LONG));
      }
    }
  }
  // The loop above proved that this list holds only nonempty strings; here each must also name one
  // of the two accounts.
  for (const Json& account : value_or(restrictions, "blocked_accounts", Json::array())) {
    if (account != "paper" && account != "live") {
      refuse("Unknown restricted account");
    }
  }
  if (const Json* review = find_member(restrictions, "review_required"); review != nullptr && !review->is_boolean()) {
    refuse("Review flag must be boolean");
  }
  candidate["platform_restrictions"] = std::move(restrictions);
}

// Values are fractions, so 0.02 means 2%. With `below_one` set, as for the stop loss, 1.0 is
// refused because it would be the full 100%; the take profit has no upper bound.
void check_exit(Json& candidate, std::string_view key, double fallback, bool below_one) {
  const Json value = value_or(candidate, key, Json(fallback));
  if (value.is_boolean()) {
    refuse(std::string(key) + " must be a percentage fraction");
  }
  const double number = as_number(value, key);
  if (!std::isfinite(number) || number <= 0.0 || (below_one && number >= 1.0)) {
    refuse(std::string(key) + " must be positive and finite" + (below_one ? " and below 100%" : ""));
  }
  // Stored as a double even when the request sent decimal text, because the take-profit hook later
  // reads both exits with `get<double>()`, which throws on a string.
  candidate[std::string(key)] = number;
}

web::Reply error_reply(const Refused& refusal) { return web::Reply::json(Json{{"error", refusal.text}}, refusal.status); }

}  // namespace

// ---- clear epochs -------------------------------------------------------------------------

void ClearEpochs::set(const std::string& account, const std::string& strategy, int64_t ms) {
  // Keeps one time per account and strategy pair; a later call for the same pair replaces the
  // earlier time. The mutex covers the map, as `get` may run on another thread.
  std::lock_guard guard(lock_);
  epochs_[{account, strategy}] = ms;
}

int64_t ClearEpochs::get(const std::string& account, const std::string& strategy) const {
  std::lock_guard guard(lock_);
  auto it = epochs_.find({account, strategy});
  // 0 means the pair was never set; the times written by `preferences_locked` are clock
  // milliseconds.
  return it == epochs_.end() ? 0 : it->second;
}

// ---- routes -------------------------------------------------------------------------------

SettingsRoutes::SettingsRoutes(SharedSettings& settings, SettingsEditLock& edit_lock, ClearEpochs& momentum_epochs,
                               const Clock& clock, const EnvStore& env, double default_min_confidence,
                               SettingsRouteHooks hooks)
    : settings_(settings),
      edit_lock_(edit_lock),
      momentum_epochs_(momentum_epochs),
      clock_(clock),
      env_(env),
      default_min_confidence_(default_min_confidence),
      hooks_(std::move(hooks)) {}

// The handlers capture `this`, so the routes object must outlive the router's use of them.
void SettingsRoutes::register_routes(web::Router& router) {
  router.post("/api/settings", [this](const web::Request& request) { return settings(request); });
  router.post("/api/preferences", [this](const web::Request& request) { return preferences(request); });
  router.post("/api/bot/toggle", [this](const web::Request& request) { return bot_toggle(request); });
}

// Lists what still stands in the way of automatic trading, or nothing when it may be switched on.
// The paper account has no conditions. For live, all failing conditions are gathered so that the
// user sees them in one reply; both callers join them with "; ".
std::vector<std::string> SettingsRoutes::enable_refusals(const std::string& account) const {
  std::vector<std::string> refusals;
  if (account != "live") {
    return refusals;
  }
  // An empty hook counts as not enabled, so live trading cannot be switched on by leaving the hook
  // unconnected. The wallet test below works the same way.
  if (!(hooks_.live_execution_enabled && hooks_.live_execution_enabled())) {
    refusals.emplace_back("Enable live execution first");
  }
  if (!(hooks_.wallet_configured && hooks_.wallet_configured())) {
    refusals.emplace_back("Connect and validate the wallet first");
  }
  // The key and the stream switch matter only in this data mode; an unset mode counts as
  // "public_first" and skips both. A key made of blanks counts as missing. The switch ignores
  // case, so "TRUE" passes, but "1" does not.
  if (env_.get_or("TAVRIN_MARKET_DATA_MODE", "public_first") == "pumpportal_stream") {
    if (trim_blanks(env_.get_or("PUMPPORTAL_API_KEY", "")).empty()) {
      refusals.emplace_back("A PumpPortal key is required for selected metered data mode");
    }
    if (lower_ascii(env_.get_or("TAVRIN_PUMP_TRADE_STREAM_ENABLED", "false")) != "true") {
      refusals.emplace_back("Enable the selected metered data stream or choose public-first data");
    }
  }
  return refusals;
}

web::Reply SettingsRoutes::settings(const web::Request& request) {
  bool not_json = false;
  const std::optional<Json> body = body_object(request, not_json);
  // `not_json` has to be looked at before `body`, since both failures leave `body` empty and only
  // the flag tells them apart.
  if (not_json) {
    return web::plain_error(400);
  }
  if (!body) {
    return web::Reply::json(Json{{"error", "Invalid settings"}}, 400);
  }
  // The lock spans everything from the snapshot to the save, so two edits through the bulk or
  // preferences route cannot both start from the same old record. The body is parsed before the
  // lock is taken.
  return edit_lock_.serialized([&] { return settings_locked(*body); });
}

// Works on a candidate made of the current record plus the sent keys, and checks that result as a
// whole. A stored value that breaks a rule below can therefore refuse a request that never
// mentioned it, and limits that depend on each other are compared in their final state.
web::Reply SettingsRoutes::settings_locked(const Json& body) {
  const Json current = settings_.snapshot();
  // A client may name the strategy it was editing under. If the record has moved to another one
  // since, the request ends with 409 before anything is checked or changed. Leaving the key out,
  // or sending null, skips the test.
  if (const Json* expected = find_member(body, "_expected_strategy"); expected != nullptr && !expected->is_null() &&
                                                                 *expected != value_or(current, "primary_strategy", Json(nullptr))) {
    return web::Reply::json(Json{{"error", STRATEGY_CHANGED_WHILE_EDITING}}, 409);
  }
  try {
    // 3. and 4. The candidate: a copy with the body's allowed keys.
    Json candidate = current;
    const std::string previous_account = value_or(current, "account", Json("paper")).is_string()
                                             ? value_or(current, "account", Json("paper")).get<std::string>()
                                             : std::string("paper");
    const bool was_enabled = truth(value_or(current, "bot_enabled", Json(false)));
    // `data` holds only the sent keys, while `candidate` also holds the stored ones. Later steps
    // need the difference to know whether a field was part of the request.
    Json data = Json::object();
    for (std::string_view key : SETTINGS_KEYS) {
      if (const Json* value = find_member(body, key)) {
        data[std::string(key)] = *value;
        candidate[std::string(key)] = *value;
      }
    }
    const auto sent = [&data](std::string_view key) { return data.contains(key); };
    // The built-in preset applier may overwrite request values of its keys; an explicit
    // risk/reward is still honoured, so it is kept as sent.
    const Json* sent_ratio_value = find_member(body, "min_risk_reward");
    const std::optional<Json> sent_ratio =
        sent_ratio_value != nullptr ? std::optional<Json>(*sent_ratio_value) : std::nullopt;

    // Strategy, restrictions, the strategy switch.
    try {
      // The outer handler catches only `Refused`, so a `ValueError` from the strategy check is
      // translated here to reach the client as a 400.
      candidate["primary_strategy"] = validate_strategy(value_or(candidate, "primary_strategy", Json(nullptr)));
    } catch (const ValueError& error) {
      refuse(error.what());
    }
    check_platform_restrictions(candidate);
    // Runs once the strategy name is valid and before the numeric checks, so that values a preset
    // puts into the candidate pass through the same limits as sent ones. The result later decides
    // where the risk/reward comes from.
    const bool strategy_changed =
        strategy_preferences::prepare(current, candidate, data, volatility_defaults::apply_strategy_preset);

    // Exits and the per-token re-entry limits.
    check_exit(candidate, "take_profit_pct", 0.02, false);
    check_exit(candidate, "stop_loss_pct", 0.015, true);
    {
      const Json reentry = value_or(candidate, "token_reentry_minutes", Json(0));
      // A boolean is mapped to -1, which lies outside the range, so `true` gets this field's
      // refusal and is not read as 1. The same device is used for the number fields below.
      const double minutes = reentry.is_boolean() ? -1.0 : as_number(reentry, "token_reentry_minutes");
      if (!std::isfinite(minutes) || minutes < 0.0 || minutes > 1440.0) {
        refuse("token_reentry_minutes is outside its allowed range");
      }
      // 0 is a valid value and also the fallback; the upper limit of 1440 minutes is one day.
      candidate["token_reentry_minutes"] = stored_number(minutes);
      const Json entries = value_or(candidate, "token_max_entries_24h", Json(0));
      const double count = entries.is_boolean() ? -1.0 : as_number(entries, "token_max_entries_24h");
      // A whole number: 100.9 is out of range, not 100.
      if (!std::isfinite(count) || count != std::trunc(count) || count < 0.0 || count > 100.0) {
        refuse("token_max_entries_24h is outside its allowed range");
      }
      candidate["token_max_entries_24h"] = static_cast<int64_t>(std::trunc(count));
    }
    {
      // Unlike the switches that go through `truth`, this one must be a real boolean: 1 or "yes"
      // is refused. Absent or null becomes true.
      const Json prefer = value_or(candidate, "prefer_untraded_tokens", Json(true));
      if (!prefer.is_boolean()) {
        refuse("Prefer untraded tokens must be on or off");
      }
      candidate["prefer_untraded_tokens"] = prefer;
    }
    for (const auto& [key, fallback] : SCOUT_THRESHOLDS) {
      const Json value = value_or(candidate, key, Json(fallback));
      const double number = value.is_boolean() ? -1.0 : as_number(value, key);
      if (!std::isfinite(number) || number < 0.0) {
        refuse("Scout thresholds must be nonnegative finite numbers");
      }
      candidate[std::string(key)] = number;
    }
    candidate["scout_required_checks"] = whole(value_or(candidate, "scout_required_checks", Json(4)),
                                               "scout_required_checks", 1, 6,
                                               "Scout required checks must be an integer from 1 to 6");
    {
      const Json match = value_or(candidate, "scout_window_match", Json("any"));
      if (!is_text_in(match, {"any", "all"})) {
        refuse("Scout window match must be any or all");
      }
      candidate["scout_window_match"] = match;
    }
    // Account and the discovery market-cap band.
    if (!is_text_in(value_or(candidate, "account", Json(nullptr)), {"paper", "live"})) {
      // There is no fallback for the account: a candidate without one is refused, so the choice
      // between paper and live is never filled in silently.
      refuse("Account must be paper or live.");
    }
    {
      const Json low = value_or(candidate, "discovery_min_market_cap", Json(10000));
      const Json high = value_or(candidate, "discovery_max_market_cap", Json(1000000));
      const double minimum = low.is_boolean() ? -1.0 : as_number(low, "discovery_min_market_cap");
      const double maximum = high.is_boolean() ? -1.0 : as_number(high, "discovery_max_market_cap");
      if (!std::isfinite(minimum) || !std::isfinite(maximum) || minimum <= 0.0 || maximum <= 0.0) {
        refuse("Market cap limits must be positive finite numbers.");
      }
      // Both ends come from the candidate, so sending one of them is checked against the stored
      // other. With a stored maximum of 1000000, a lone minimum of 2000000 is refused. Equal
      // limits pass.
      if (minimum > maximum) {
        refuse("Minimum market cap exceeds maximum.");
      }
      candidate["discovery_min_market_cap"] = stored_number(minimum);
      candidate["discovery_max_market_cap"] = stored_number(maximum);
    }
    // Rejection alerts, bounded counts, and the fields kept as sent.
    candidate["rejection_alert_interval_minutes"] =
        truncated(value_or(candidate, "rejection_alert_interval_minutes", Json(10)), "rejection_alert_interval_minutes", 1, 1440);
    candidate["auto_clear_rejections"] = truth(value_or(candidate, "auto_clear_rejections", Json(true)));
    // A fraction is refused here, whereas the two rejection intervals are cut: 10.5 fails for this
    // field but becomes 10 for those.
    candidate["priority_timeout_minutes"] = whole(value_or(candidate, "priority_timeout_minutes", Json(10)),
                                                  "priority_timeout_minutes", 1, 1440,
                                                  "Priority expiry must be whole minutes from 1 to 1440");
    // Tested only when sent, and no default is written, so a request without the key leaves the
    // stored value as it is.
    if (sent("priority_entry_enabled") && !data["priority_entry_enabled"].is_boolean()) {
      refuse("Priority entry must be on or off");
    }
    {
      const Json near = value_or(candidate, "near_ema_cross_enabled", Json(false));
      if (!near.is_boolean()) {
        refuse("Near 9/21 Cross must be on or off");
      }
      candidate["near_ema_cross_enabled"] = near;
    }
    // These switches take whatever JSON value arrives and store its truth value, so 0 becomes
    // false and 1 becomes true, and the record holds a real boolean afterwards.
    candidate["enable_ema_strategy"] = truth(value_or(candidate, "enable_ema_strategy", Json(true)));
    candidate["enable_thestrat_strategy"] = truth(value_or(candidate, "enable_thestrat_strategy", Json(true)));
    candidate["trading_24_7"] = truth(value_or(candidate, "trading_24_7", Json(false)));
    candidate["rejection_feed_reset_interval_minutes"] =
        truncated(value_or(candidate, "rejection_feed_reset_interval_minutes", Json(5)),
                  "rejection_feed_reset_interval_minutes", 1, 1440);
    // Pulled into range without a refusal: 0 becomes 1 and 250 becomes 100.
    candidate["max_open_positions"] = truncated(value_or(candidate, "max_open_positions", Json(1)), "max_open_positions", 1, 100);
    // Fields kept as sent: a sent one must be a finite number or a short text, or a megabyte
    // string or a NaN would be saved and copied with every read of the record.
    for (std::string_view key : {"max_position_pct", "max_daily_loss_pct", "max_trade_sol", "slippage_pct"}) {
      if (sent(key)) {
        // This only checks; the candidate keeps the value in the form it was sent, so decimal text
        // stays text.
        const Json& value = data[std::string(key)];
        if (value.is_boolean() || !std::isfinite(as_number(value, key))) {
          refuse(std::string(key) + " must be a finite number");
        }
      }
    }
    for (std::string_view key : {"trading_start", "trading_stop", "ui_theme", "ui_template", "ui_skin"}) {
      if (sent(key)) {
        const Json& value = data[std::string(key)];
        if (!value.is_string() || value.get_ref<const std::string&>().size() > KEPT_TEXT_LIMIT) {
          refuse(std::string(key) + " must be a text of up to 64 characters");
        }
      }
    }

    // The active risk/reward and the stored one of the current mode.
    {
      // Only a JSON `true` selects volatility mode. The mode decides which key of the stored pair
      // goes with the active ratio, and whether the last fallback is 1.0 or 1.5.
      const bool volatility = value_or(candidate, "volatility_trade", Json(false)) == Json(true);
      const std::string stored_key = volatility ? "volatility_min_risk_reward" : "standard_min_risk_reward";
      Json value;
      // The sent ratio wins. It was read from the body before the preset ran, so a change of
      // strategy in the same request cannot replace it.
      if (sent_ratio) {
        value = *sent_ratio;
      } else if (strategy_changed) {
        // After a strategy change the active ratio in the candidate is used, because the stored
        // one of the mode still belongs to the previous strategy's settings.
        value = value_or(candidate, "min_risk_reward", Json(volatility ? 1.0 : 1.5));
      } else {
        // Otherwise the mode's stored ratio goes before the active one. In standard mode with 2
        // stored for the mode and 1.2 active, the result is 2, and both keys are brought to it.
        value = value_or(candidate, stored_key, value_or(candidate, "min_risk_reward", Json(volatility ? 1.0 : 1.5)));
      }
      const double ratio = value.is_boolean() ? -1.0 : as_number(value, "min_risk_reward");
      if (!std::isfinite(ratio) || ratio < 0.1 || ratio > 10.0) {
        refuse("Minimum risk/reward must be between 0.1 and 10.");
      }
      candidate["min_risk_reward"] = stored_number(ratio);
      // Both keys must agree: the load overwrites `min_risk_reward` from the stored pair, so a
      // change to the active key alone would be gone after a restart.
      candidate[stored_key] = stored_number(ratio);
    }
    // Confidence, strictness, the review switches, the order size and the hold time.
    {
      // Confidence is a fraction, so 0.62 means 62%; both 0 and 1 are allowed.
      const Json confidence = value_or(candidate, "min_confidence", Json(default_min_confidence_));
      const double number = confidence.is_boolean() ? -1.0 : as_number(confidence, "min_confidence");
      if (!std::isfinite(number) || number < 0.0 || number > 1.0) {
        refuse("Minimum AI confidence must be between 0 and 100%.");
      }
      candidate["min_confidence"] = stored_number(number);
    }
    if (!is_text_in(value_or(candidate, "ai_entry_strictness", Json(nullptr)), {"conservative", "balanced", "aggressive"})) {
      refuse("AI entry strictness must be Conservative, Balanced, or Aggressive.");
    }
    for (std::string_view key : {"require_uptrend", "reject_adverse_context", "reject_bearish_crowd", "require_positive_momentum"}) {
      candidate[std::string(key)] = truth(value_or(candidate, key, Json(true)));
    }
    {
      const Json order = value_or(candidate, "ai_trade_usd", Json(25));
      const double amount = order.is_boolean() ? 0.0 : as_number(order, "ai_trade_usd");
      // Without a cap the amount serves as its own cap, so the comparison below cannot fail and
      // the cap is stored equal to the amount.
      const Json cap_value = value_or(candidate, "max_ai_trade_usd", Json(amount));
      const double cap = cap_value.is_boolean() ? 0.0 : as_number(cap_value, "max_ai_trade_usd");
      const Json hold = value_or(candidate, "max_hold_minutes", Json(10));
      const double minutes = hold.is_boolean() ? -1.0 : as_number(hold, "max_hold_minutes");
      if (!std::isfinite(minutes) || minutes < 0.5 || minutes > 240.0) {
        refuse("Maximum hold time must be between 0.5 and 240 minutes.");
      }
      // The finite test precedes the comparison with the cap because comparisons with NaN are
      // false and would let it through. Booleans became 0 above and are refused here.
      if (!std::isfinite(amount) || !std::isfinite(cap) || amount <= 0.0 || cap <= 0.0) {
        refuse("AI trade amount and safety cap must be greater than $0.");
      }
      // A lone amount is checked against the stored cap: with a cap of 50, sending 60 is refused
      // unless a higher cap comes in the same request.
      if (amount > cap) {
        refuse("AI trade amount cannot be greater than the AI trade safety cap.");
      }
      candidate["ai_trade_usd"] = stored_number(amount);
      candidate["max_ai_trade_usd"] = stored_number(cap);
      candidate["max_hold_minutes"] = stored_number(minutes);
    }

    // Automatic trading: a real switch, and switching it on passes the toggle's own checks.
    const std::string account = candidate["account"].get<std::string>();
    // The pause is a switch: any other value would be stored as sent and read as paused.
    if (sent("auto_trading_paused") && !data["auto_trading_paused"].is_boolean()) {
      refuse(std::string(PAUSE_NOT_BOOLEAN));
    }
    // Without `bot_enabled` in the request the previous state stands, and the tests for "just
    // switched on" below stay false.
    bool enabled = was_enabled;
    if (sent("bot_enabled")) {
      if (!data["bot_enabled"].is_boolean()) {
        refuse(std::string(BOT_ENABLED_NOT_BOOLEAN));
      }
      enabled = data["bot_enabled"].get<bool>();
      // The conditions apply when trading goes from off to on, or when "on" is sent along with a
      // different account. A form that sends `true` again for the same account is not held up by
      // them.
      if (enabled && (!was_enabled || account != previous_account)) {
        const std::vector<std::string> refusals = enable_refusals(account);
        if (!refusals.empty()) {
          std::string joined;
          for (const std::string& text : refusals) {
            joined += (joined.empty() ? "" : "; ") + text;
          }
          refuse(joined);
        }
      }
    }

    // 6. The live account needs a configured wallet.
    if (account == "live" && !(hooks_.wallet_configured && hooks_.wallet_configured())) {
      // This applies with automatic trading off as well: selecting the live account is enough to
      // need the wallet.
      refuse(std::string(WALLET_REQUIRED));
    }

    // 7. and 8. Remember the strategy's profile, then merge what this change set. Only keys
    // that differ from the copy the change was made on are written, so a single-key writer
    // that ran meanwhile keeps its value.
    strategy_preferences::remember(candidate);
    // Built after `remember`, so that whatever it wrote into the candidate is part of the changes
    // too.
    Json changes = Json::object();
    for (const auto& [key, value] : candidate.items()) {
      const Json* before = find_member(current, key);
      if (before == nullptr || *before != value) {
        changes[key] = value;
      }
    }
    // The point where the request takes effect. All refusals are thrown before it, so a refused
    // request leaves the record untouched, and the hooks below run when the record already holds
    // the new values.
    settings_.merge(changes);

    // 9. to 11. Side effects.
    if (hooks_.sync_take_profit) {
      // Both sync hooks run after each accepted request, whether or not it touched their fields.
      hooks_.sync_take_profit(candidate["take_profit_pct"].get<double>(), candidate["stop_loss_pct"].get<double>());
    }
    if (hooks_.sync_strategy) {
      hooks_.sync_strategy(candidate["primary_strategy"].get<std::string>());
    }
    // What counts is that the key is present, not that its value changed, so sending the same
    // strategy again also drops the setups.
    if (sent("primary_strategy") || sent("enable_ema_strategy") || sent("enable_thestrat_strategy") ||
        sent("near_ema_cross_enabled")) {
      if (hooks_.drop_token_setups) {
        hooks_.drop_token_setups();
      }
      if (hooks_.clear_scan_marks) {
        hooks_.clear_scan_marks();
      }
    }
    bool scout_key = false;
    for (const auto& [key, value] : data.items()) {
      // `rfind` with start position 0 can match only at the beginning, which makes it a prefix
      // test: "scout_move_1m" matches, a name with "scout_" further in does not.
      scout_key = scout_key || key.rfind("scout_", 0) == 0;
    }
    // Covers what affects which assets are looked at, plus a change of account and the step from
    // off to on. When the block above ran too, the marks are cleared a second time, but the event
    // is published only here.
    if (scout_key || sent("discovery_min_market_cap") || sent("discovery_max_market_cap") || sent("ai_entry_strictness") ||
        sent("priority_entry_enabled") || account != previous_account || (!was_enabled && enabled)) {
      if (hooks_.clear_scan_marks) {
        hooks_.clear_scan_marks();
      }
      if (hooks_.publish) {
        hooks_.publish("system", std::string(SETTINGS_CHANGED_EVENT), "SYSTEM",
                       Json{{"account", account},
                            {"bot_enabled", value_or(candidate, "bot_enabled", Json(false))},
                            {"auto_trading_paused", value_or(candidate, "auto_trading_paused", Json(false))}});
      }
    }
  } catch (const Refused& refusal) {
    return error_reply(refusal);
  }
  // 12.
  settings_.save();
  // A new snapshot is sent instead of the candidate, so the reply also shows keys that another
  // writer changed in the meantime.
  return web::Reply::json(settings_.snapshot());
}

web::Reply SettingsRoutes::preferences(const web::Request& request) {
  // The peer address is compared as exact text with three loopback spellings; another spelling of
  // the same host is answered with 403.
  if (!(request.remote_addr == "127.0.0.1" || request.remote_addr == "::1" || request.remote_addr == "localhost")) {
    return web::Reply::json(Json{{"error", "Local dashboard only"}}, 403);
  }
  std::optional<Json> body = request.json_body();
  // A body that does not parse or is not an object counts as empty here, so it changes no
  // preference and is still answered with "ok".
  Json values = body && body->is_object() ? *body : Json::object();
  return edit_lock_.serialized([&] { return preferences_locked(values); });
}

// Gathers only the keys that were sent, each checked by itself, and fills in no defaults for the
// others. The change set is applied once all checks have passed, so one bad field rejects the
// whole request.
web::Reply SettingsRoutes::preferences_locked(const Json& body) {
  const Json current = settings_.snapshot();
  Json changes = Json::object();
  try {
    // A missing key is skipped, while a present one must be a real boolean. Only values that pass
    // are put into `changes`.
    const auto boolean = [&](std::string_view key, std::string_view refusal) {
      if (const Json* value = find_member(body, key)) {
        if (!value->is_boolean()) {
          refuse(std::string(refusal));
        }
        changes[std::string(key)] = *value;
      }
    };
    boolean("claude_advisory_enabled", "Claude advisory must be on or off");
    boolean("momentum_watch_enabled", "Momentum Watch must be on or off");
    if (const Json* value = find_member(body, "ui_presentation")) {
      if (!is_text_in(*value, {"classic", "tavrin_city"})) {
        refuse("Choose Tavrin Classic or Tavrin City");
      }
      changes["ui_presentation"] = *value;
    }
    for (std::string_view key : {"rejection_alert_interval_minutes", "rejection_feed_reset_interval_minutes",
                                 "priority_notification_interval_minutes"}) {
      if (const Json* value = find_member(body, key)) {
        changes[std::string(key)] = whole(*value, key, 1, 1440, "Notification intervals must be whole minutes from 1 to 1440");
      }
    }
    boolean("auto_clear_rejections", "Rejection cleanup must be on or off");
    boolean("volatility_speed_x2", "Speed x2 must be on or off");
    if (const Json* value = find_member(body, "volatility_trade")) {
      if (!value->is_boolean()) {
        refuse("Volatility Trade must be on or off.");
      }
      changes["volatility_trade"] = *value;
      const bool on = value->get<bool>();
      // The active ratio follows the mode only when the mode really flips. With 1.5 stored for
      // standard and 1.0 for volatility, switching on makes 1.0 active; sending the current mode
      // again leaves the active ratio alone.
      if (on != (value_or(current, "volatility_trade", Json(false)) == Json(true))) {
        changes["min_risk_reward"] = on ? value_or(current, "volatility_min_risk_reward", Json(1.0))
                                        : value_or(current, "standard_min_risk_reward", Json(1.5));
      }
    }
    boolean("notification_dnd", "DND must be on or off");
    boolean("show_paper_sim_alerts", "Paper simulation alerts must be on or off.");
    boolean("ask_to_confirm", "Ask to confirm must be on or off.");
    if (const Json* value = find_member(body, "display_name")) {
      // A value that is not text is kept as its JSON text, so 42 becomes "42". Blanks are trimmed
      // before the cut, so they do not use up the 60 characters.
      const std::string text = value->is_string() ? value->get<std::string>() : value->dump();
      changes["display_name"] = first_characters(std::string(trim_blanks(text)), 60);
    }
    if (const Json* value = find_member(body, "buy_interval_minutes")) {
      const double minutes = value->is_boolean() ? -1.0 : as_number(*value, "buy_interval_minutes");
      if (!std::isfinite(minutes) || minutes < 0.0 || minutes > 1440.0) {
        refuse("Interval must be 0\u20131440 minutes.");
      }
      changes["buy_interval_minutes"] = stored_number(minutes);
    }
    // A value that is not an object is ignored without a refusal, unlike the other fields.
    if (const Json* value = find_member(body, "notification_sounds"); value != nullptr && value->is_object()) {
      Json sounds = Json::object();
      for (std::string_view key : SOUND_KEYS) {
        const Json* sent_value = find_member(*value, key);
        // A sound is off only on an explicit `false`. Sending {"buy": false} therefore stores buy
        // as off and the other eight as on, whatever was stored before, so a client has to send
        // all the sounds it wants off.
        sounds[std::string(key)] = !(sent_value != nullptr && *sent_value == Json(false));
      }
      changes["notification_sounds"] = std::move(sounds);
    }
    if (const Json* value = find_member(body, "token_refresh_minutes")) {
      const double minutes = value->is_boolean() ? -1.0 : as_number(*value, "token_refresh_minutes");
      // The lower limit of 0.1 minutes is 6 seconds.
      if (!std::isfinite(minutes) || minutes < 0.1 || minutes > 1440.0) {
        refuse("Token refresh interval must be 0.1\u20131440 minutes.");
      }
      changes["token_refresh_minutes"] = stored_number(minutes);
    }
    boolean("token_refresh_enabled", "Use on or off for automatic token refresh.");
  } catch (const Refused& refusal) {
    return error_reply(refusal);
  }

  {
    // Without a lock from the hooks this stays empty and locks nothing. Otherwise it is held to
    // the end of the block, so the new due time, the watch reset and the record update form one
    // step for others using that mutex. The edit lock is already held here, so code holding this
    // mutex must not wait for the edit lock.
    std::unique_lock<std::recursive_mutex> refresh;
    if (hooks_.discovery_reset_lock != nullptr) {
      refresh = std::unique_lock(*hooks_.discovery_reset_lock);
    }
    if (changes.contains("token_refresh_minutes") || changes.contains("token_refresh_enabled")) {
      // The interval comes from this request, else from the record, else it is 15 minutes. Either
      // key restarts the countdown from now: an interval of 5 puts the due time 300 seconds ahead,
      // and merely switching the refresh on or off resets it as well.
      const double minutes = number(value_or(changes, "token_refresh_minutes",
                                             value_or(current, "token_refresh_minutes", Json(15))),
                                    15.0);
      changes["token_refresh_due"] = clock_.now_seconds() + minutes * 60.0;
    }
    // Only a real change resets the watch, in either direction. The clear time is noted for the
    // account and strategy in force, while other pairs keep theirs.
    if (changes.contains("momentum_watch_enabled") &&
        changes["momentum_watch_enabled"] != value_or(current, "momentum_watch_enabled", Json(false))) {
      if (hooks_.drop_momentum_watch) {
        hooks_.drop_momentum_watch();
      }
      const Json account = value_or(current, "account", Json("paper"));
      const Json strategy = value_or(current, "primary_strategy", Json(""));
      momentum_epochs_.set(account.is_string() ? account.get<std::string>() : "paper",
                           strategy.is_string() ? strategy.get<std::string>() : "", clock_.now_ms());
    }
    // Writing the keys and remembering the profile happen in one update of the live record, so the
    // profile is taken from the values stored at that moment and not from the older `current`.
    settings_.update([&changes](Json& record) {
      for (const auto& [key, value] : changes.items()) {
        record[key] = value;
      }
      strategy_preferences::remember(record);
    });
  }
  // Comes after the update and after the refresh lock is released, so a restarted cleanup finds
  // the new interval in the record and does not run under that lock.
  if ((changes.contains("rejection_feed_reset_interval_minutes") || changes.contains("auto_clear_rejections")) &&
      hooks_.restart_rejection_cleanup) {
    hooks_.restart_rejection_cleanup();
  }
  settings_.save();
  return web::Reply::json(Json{{"ok", true}});
}

web::Reply SettingsRoutes::bot_toggle(const web::Request& request) {
  std::optional<Json> body = request.json_body();
  const Json values = body && body->is_object() ? *body : Json::object();
  // A missing `enabled`, or a body that cannot be read, counts as false, so an unclear request
  // switches trading off and not on.
  const bool enabled = truth(value_or(values, "enabled", Json(false)));
  const Json current = settings_.snapshot();
  const Json account_value = value_or(current, "account", Json("paper"));
  const std::string account = account_value.is_string() ? account_value.get<std::string>() : "paper";
  // The client may name the account it believes is active. If that changed meanwhile, the request
  // is refused with 409, so a switch meant for paper does not act on live.
  if (const Json* expected = find_member(values, "expected_account"); expected != nullptr && truth(*expected) &&
                                                                 *expected != Json(account)) {
    return web::Reply::json(Json{{"error", ACCOUNT_CHANGED_WHILE_EDITING}}, 409);
  }
  if (enabled) {
    // Checked for each request to switch on, even when trading is on already; switching off is
    // never held up by conditions.
    const std::vector<std::string> refusals = enable_refusals(account);
    if (!refusals.empty()) {
      std::string joined;
      for (const std::string& text : refusals) {
        joined += (joined.empty() ? "" : "; ") + text;
      }
      return web::Reply::json(Json{{"error", joined}}, 400);
    }
  }
  // Reading the old state and writing the new one in the same update means that, of two
  // simultaneous requests to switch on, only one sees "off" and publishes the events.
  const bool was_enabled = settings_.update([enabled](Json& record) {
    // `contains` goes first because `[]` on a missing key would insert a null entry.
    const bool before = record.contains("bot_enabled") && is_set(&record["bot_enabled"]);
    record["bot_enabled"] = enabled;
    // Switching on also lifts a pause, or trading would be enabled yet still held. Switching off
    // leaves the pause as it is.
    if (enabled) {
      record["auto_trading_paused"] = false;
    }
    return before;
  });
  // Marks are cleared and events published only on the step from off to on, so repeated requests
  // do not fill the feed.
  if (enabled && !was_enabled) {
    if (hooks_.clear_scan_marks) {
      hooks_.clear_scan_marks();
    }
    if (hooks_.publish) {
      hooks_.publish("system", "Agent enabled in " + upper_ascii(account) + " mode; rechecking current assets.", "SYSTEM",
                     Json{{"account", account}, {"bot_enabled", true}});
      // Reached only after `enable_refusals` came back empty for the live account, so the wallet
      // and live-execution conditions held when it was asked.
      if (account == "live") {
        hooks_.publish("system",
                       "LIVE AUTO-TRADING READY: eight-role decision path active; buys still require risk approval and "
                       "successful transaction confirmation.",
                       "EXECUTION", Json{{"account", "live"}, {"ready", true}});
      }
    }
  }
  settings_.save();
  return web::Reply::json(Json{{"enabled", enabled}});
}

}  // namespace tavrin
