/*
 * Judges how close a token is to a trade setup and reports it as one JSON row. inspect_setup runs
 * a series of gates, records each through check, derives a single state from some of them and
 * lists the failed conditions as blockers. For a breakout that is forming with ready data and
 * valid sizes it also drafts an advisory plan. The row carries policy_key, a short hash of chosen
 * settings and a generation, so rows made under different settings can be told apart. The only
 * state kept between calls is each thread's last key.
 */
#include "market_data/setup_watcher.h"

#include "market_data/provider_json.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "platform/json_text.h"
#include "platform/state_json.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

// The limit is inclusive, and it is also spelled out in the required text of the
// fresh_validated_quote check, so the two must change together.
constexpr int64_t SETUP_QUOTE_MAX_AGE_MS = 5000;
// The required text of the forming_range_history check names this count as well.
constexpr std::size_t RANGE_BARS = 6;

using provider_json::member;

// Keeps evidence_at either a number or null, whatever type the setup holds.
Json nullable_time(const Json& value) { return value.is_number() ? value : Json(nullptr); }

// The settings pair as text: keys sorted, ", " between items and ": " after keys.
void write_sorted(const Json& value, std::string& out) {
  // Members are sorted at every depth, so equal settings give equal text whatever order they were
  // stored in; arrays keep their order. An object with b = 1 and a = [2, 3] is written as {"a":
  // [2, 3], "b": 1}. The map holds pointers into value, so no member is copied.
  if (value.is_object()) {
    std::map<std::string, const Json*> sorted;
    for (const auto& [key, item] : value.items()) {
      sorted.emplace(key, &item);
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : sorted) {
      if (!first) {
        out += ", ";
      }
      first = false;
      // The key goes through the same writer as string values, so it gets the same quoting and
      // escaping.
      append_state_json(out, Json(key));
      out += ": ";
      write_sorted(*item, out);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& item : value) {
      if (!first) {
        out += ", ";
      }
      first = false;
      write_sorted(item, out);
    }
    out.push_back(']');
  } else {
    append_state_json(out, value);
  }
}

// The rows and their checks are built for every token the Scout gate and the watch pass look
// at: mappings sized first, their members appended without a look-up (`append_member`).
Json mapping_of(std::size_t members) {
  // The count only sizes the storage and is no limit. As members are appended without a look-up, a
  // caller must not append the same name twice.
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(members);
  return out;
}

// The order of the first two members matters: inspect_setup reads them by position when it
// collects blockers, so "condition" must stay first and "passed" second.
Json check(std::string_view condition, bool passed, Json observed, Json required, Json evidence_at, int64_t now) {
  Json out = mapping_of(6);  // built for every gate: no regrowth on the way
  append_member(out, "condition", condition);
  append_member(out, "passed", passed);
  append_member(out, "observed", std::move(observed));
  append_member(out, "required", std::move(required));
  append_member(out, "evidence_at", std::move(evidence_at));
  append_member(out, "checked_at", now);
  return out;
}

}  // namespace

// A non-number, NaN or infinity gives the fallback, which is returned as it is, without a check of
// its own.
double n(const Json& value, double fallback) noexcept {
  if (!value.is_number()) {
    return fallback;
  }
  const double out = value.get<double>();
  return std::isfinite(out) ? out : fallback;
}

namespace {

// These settings alone decide the key: a change to one outside the list leaves it as it was. The
// order of the names does not affect the hashed text, which is sorted, but each index pairs a name
// with its value in the arrays below.
constexpr std::array<std::string_view, 18> POLICY_KEYS = {
    "account",          "primary_strategy", "enable_ema_strategy",  "enable_thestrat_strategy",
    "ai_trade_usd",     "max_ai_trade_usd", "max_position_pct",     "max_open_positions",
    "take_profit_pct",  "stop_loss_pct",    "min_confidence",       "min_risk_reward",
    "slippage_pct",     "ai_entry_strictness", "discovery_min_market_cap", "discovery_max_market_cap",
    "bot_enabled",      "auto_trading_paused"};

// values[i] must belong to POLICY_KEYS[i]. The hashed text is an array of the generation and the
// sorted settings, so a new generation alters the text even when no setting changed.
std::string computed_policy_key(const std::array<Json, POLICY_KEYS.size()>& values, int64_t generation) {
  Json mapping = Json::object();
  for (std::size_t i = 0; i < POLICY_KEYS.size(); ++i) {
    mapping[std::string(POLICY_KEYS[i])] = values[i];
  }
  std::string text;
  write_sorted(Json::array({generation, mapping}), text);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Only the first 10 of the 32 digest bytes are used, giving 20 hex characters. The high half of
  // a byte comes first, so 0xa7 becomes "a7".
  for (std::size_t i = 0; i < 10; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0x0f]);
  }
  return out;
}

// Same text, same key: equal JSON of one type. Numbers of different types (1 and 1.0) compare
// equal as JSON but are written differently, and containers could hold such numbers.
bool same_setting(const Json& a, const Json& b) {
  // A false here costs no more than making the key again, while a wrong true would return the key
  // of other settings. That is why anything doubtful counts as different.
  return a.type() == b.type() && !a.is_structured() && a == b;
}

}  // namespace

std::string policy_key(const Json& settings, int64_t generation) {
  // A setup-watch pass asks for the key of every token it watches under the same settings,
  // and the Scout gate for every token it gates: the last key of each thread is kept with the
  // values it was made from. The settings' values are compared where they are and copied only
  // when the key is made again: copying the 18 of them for every call cost more than the key.
  struct LastKey {
    bool valid = false;
    int64_t generation = 0;
    std::array<Json, POLICY_KEYS.size()> values;
    std::string key;
  };
  // One copy per thread, so no lock is needed. valid starts as false, so a thread's first call
  // computes the key.
  thread_local LastKey last;
  // These point at what member returned by reference and are used only within this call; what
  // outlives it is copied into values.
  std::array<const Json*, POLICY_KEYS.size()> found{};
  bool same = last.valid && last.generation == generation;
  // The loop runs on after a mismatch, because the recomputation below needs all the pointers.
  // Only the comparisons are skipped once same is false.
  for (std::size_t i = 0; i < POLICY_KEYS.size(); ++i) {
    found[i] = &member(settings, POLICY_KEYS[i]);
    same = same && same_setting(*found[i], last.values[i]);
  }
  if (same) {
    return last.key;
  }
  std::array<Json, POLICY_KEYS.size()> values;
  for (std::size_t i = 0; i < POLICY_KEYS.size(); ++i) {
    values[i] = *found[i];
  }
  std::string key = computed_policy_key(values, generation);
  // An object or array among the values marks the entry unusable, so the next call does not
  // compare at all. This must be worked out before values is moved away.
  last.valid = std::all_of(values.begin(), values.end(), [](const Json& value) { return !value.is_structured(); });
  last.generation = generation;
  last.values = std::move(values);
  last.key = key;
  return key;
}

// The state starts as watching and later steps may overwrite it; on the breakout path it can
// become forming, then prepared, then triggered. Failed gates do not end the call, so the row
// shows each gate that was reached.
Json inspect_setup(const TokenRecord& token, const std::vector<Candle>& bars, const Json& settings, const Json& setup,
                   int64_t now_ms, int64_t generation) {
  // A missing or non-finite price becomes 0, which fails the quote gate. The plan needs that gate,
  // so its division by price never meets 0.
  const double price = token.price && std::isfinite(*token.price) ? *token.price : 0.0;
  const Json quote_at = token.price_updated_at ? Json(*token.price_updated_at) : Json(nullptr);
  const double quote_time = token.price_updated_at ? static_cast<double>(*token.price_updated_at) : 0.0;
  // Only a value that is not a string falls back to the default; an empty string is kept.
  const std::string account = member(settings, "account").is_string() ? member(settings, "account").get<std::string>() : "paper";
  const std::string strategy = member(settings, "primary_strategy").is_string()
                                   ? member(settings, "primary_strategy").get<std::string>()
                                   : std::string("momentum_breakout");
  const Json& signal_bar = member(setup, "signal_bar");
  std::string state(WATCH_WATCHING);
  Json plan = nullptr;
  Json checks = Json::array();
  checks.get_ref<Json::array_t&>().reserve(8);

  // Without a quote time the age is counted from 0 and means nothing, so the gate also tests
  // price_updated_at and reports null as observed. With now at 10000, a quote from 5000 passes at
  // age 5000 and one from 4999 fails; a quote from the future has a negative age and fails.
  const double age = static_cast<double>(now_ms) - quote_time;
  const bool quote_ok = token.quote_validation_status && *token.quote_validation_status == "validated" && price > 0 &&
                        token.price_updated_at && age >= 0 && age <= SETUP_QUOTE_MAX_AGE_MS;
  checks.push_back(check("fresh_validated_quote", quote_ok, token.price_updated_at ? Json(age) : Json(nullptr),
                         "validated, positive, age 0\u20135000ms", quote_at, now_ms));
  const bool data_ready = flag_at(setup, "data_ready", false);
  checks.push_back(check("strategy_history", data_ready, member(setup, "available_bars"), member(setup, "required_bars"),
                         nullable_time(signal_bar), now_ms));
  const bool triggered = flag_at(setup, "triggered", false);

  // Other strategies are judged by the flags their setup already carries: no range is worked out
  // and no plan is drafted. A trigger outranks a detected pattern, and without a good quote the
  // state stays at watching.
  if (strategy != "momentum_breakout") {
    checks.push_back(check("selected_setup", triggered, member(setup, "reason"), "selected strategy triggered",
                           nullable_time(signal_bar), now_ms));
    if (triggered && quote_ok) {
      state = WATCH_TRIGGERED;
    } else if (flag_at(setup, "pattern_detected", false) && quote_ok) {
      state = WATCH_FORMING;
    }
  } else {
    // The last six ended minutes, one per start (the last bar of a start wins). Bars come in
    // time order, so a plain list is already sorted and unique; only one that is not needs
    // sorting, which a gate per token and second would otherwise pay for in tree nodes.
    std::vector<const Candle*> kept;
    kept.reserve(bars.size());
    bool ordered = true;
    for (const auto& bar : bars) {
      // The minute still running is left out, as its high and close can change: a bar starting at
      // 120000 counts from 180000 on.
      if (bar.timestamp + MINUTE_MS <= now_ms && std::isfinite(bar.close) && bar.close > 0 &&
          std::isfinite(bar.high) && bar.high > 0) {
        // The comparison is strict, so two bars with the same start also count as unordered and
        // reach the step that removes duplicates.
        ordered = ordered && (kept.empty() || kept.back()->timestamp < bar.timestamp);
        kept.push_back(&bar);
      }
    }
    if (!ordered) {
      // The sort has to be stable: bars of one start keep their input order, which lets the loop
      // below keep the last of them.
      std::stable_sort(kept.begin(), kept.end(),
                       [](const Candle* a, const Candle* b) { return a->timestamp < b->timestamp; });
      // Of equal starts the last in input order stays, as with a map assigned in order.
      std::vector<const Candle*> unique;
      unique.reserve(kept.size());
      for (const Candle* bar : kept) {
        if (!unique.empty() && unique.back()->timestamp == bar->timestamp) {
          unique.back() = bar;
        } else {
          unique.push_back(bar);
        }
      }
      kept = std::move(unique);
    }
    if (kept.size() > RANGE_BARS) {
      kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(RANGE_BARS));
    }
    // Each start must be exactly one minute after the one before. A missing minute fails the whole
    // history, even when six bars are present.
    bool history_good = kept.size() == RANGE_BARS;
    for (std::size_t i = 1; history_good && i < kept.size(); ++i) {
      history_good = kept[i]->timestamp - kept[i - 1]->timestamp == MINUTE_MS;
    }
    // The newest bar must also have closed no more than 90 s ago, or the range would describe an
    // earlier market.
    if (history_good) {
      const int64_t closed_for = now_ms - kept.back()->timestamp - MINUTE_MS;
      history_good = closed_for >= 0 && closed_for <= 90000;
    }
    // The highest high of the six bars. It stays 0 when the history fails, and the resistance > 0
    // test below then rules out an approach.
    double resistance = 0.0;
    if (history_good) {
      for (const Candle* bar : kept) {
        resistance = std::max(resistance, bar->high);
      }
    }
    const double trigger = resistance * 1.001;
    checks.push_back(check("forming_range_history", history_good, static_cast<int64_t>(kept.size()),
                           "6 contiguous fresh completed 1m bars",
                           kept.empty() ? Json(nullptr) : Json(kept.back()->timestamp), now_ms));
    // The band runs from 0.5% under resistance to 1% over the trigger, which itself sits 0.1% over
    // resistance. With resistance 100 the trigger is 100.1 and the ceiling 101.101, so a price of
    // 99.6 is approaching while 99 is too low and 102 has run too far.
    const bool approaching = resistance > 0 && resistance * 0.995 <= price && price <= trigger * 1.01;
    Json bounds = mapping_of(3);
    append_member(bounds, "near", resistance * 0.995);
    append_member(bounds, "trigger", trigger);
    append_member(bounds, "ceiling", trigger * 1.01);
    checks.push_back(check("approaching_breakout", approaching, price, std::move(bounds), quote_at, now_ms));
    const Json& readings = member(setup, "readings");
    const Json& entry_checks = member(readings, "entry_checks");
    // Each entry check of the setup becomes a gate of its own. A failed one shows up among the
    // blockers but does not hold back the state, which never looks at these gates.
    if (entry_checks.is_object()) {
      for (const auto& [name, passed] : entry_checks.items()) {
        Json observed;
        if (name == "buy_pressure") {
          observed = mapping_of(4);
          append_member(observed, "buys", member(readings, "buys"));
          append_member(observed, "sells", member(readings, "sells"));
          append_member(observed, "share", member(readings, "buy_share"));
          append_member(observed, "window", member(readings, "flow_window"));
        } else if (name == "measured_volume") {
          observed = mapping_of(3);
          append_member(observed, "relative_volume", member(readings, "relative_volume"));
          append_member(observed, "volume_5m", member(readings, "volume_5m"));
          append_member(observed, "observed_1m_usd", member(readings, "observed_volume_1m_usd_estimate"));
        } else {
          // This resistance is the one in the setup's readings, not the one computed above from
          // the bars, and the price is that of the current quote.
          observed = mapping_of(3);
          append_member(observed, "price", price);
          append_member(observed, "resistance", member(readings, "resistance"));
          append_member(observed, "passed", passed);
        }
        checks.push_back(check(name, is_set(&passed), std::move(observed), true, nullable_time(signal_bar), now_ms));
      }
    }
    const bool forming = approaching && history_good && quote_ok;
    if (forming) {
      state = WATCH_FORMING;
    }
    // Sizing is looked at only once a breakout is forming with its data ready, so bad size
    // settings do not appear as a blocker before then.
    if (forming && data_ready) {
      const double amount = n(member(settings, "ai_trade_usd"));
      // A cap that is missing or not a number takes the amount itself, so it sets no limit of its
      // own.
      const double cap = n(member(settings, "max_ai_trade_usd"), amount);
      const double stop_fraction = n(member(settings, "stop_loss_pct"));
      const double target_fraction = n(member(settings, "take_profit_pct"));
      // Stop and target are fractions, not percentages: 0.1 means 10%. A stop of 1 or more is
      // refused because it would put the stop price at or below zero.
      const bool sized = amount > 0 && cap > 0 && amount <= cap && stop_fraction > 0 && stop_fraction < 1 &&
                         target_fraction > 0;
      Json draft = mapping_of(4);
      append_member(draft, "amount_usd", amount);
      append_member(draft, "cap_usd", cap);
      append_member(draft, "stop_fraction", stop_fraction);
      append_member(draft, "target_fraction", target_fraction);
      checks.push_back(check("draft_size_and_limits", sized, std::move(draft),
                             "positive amount within cap; valid stop/target", now_ms, now_ms));
      if (sized) {
        state = WATCH_PREPARED;
        // Quantity, stop and target are worked out from the current price, not from the trigger
        // price. With price 2, amount 50, stop 0.1 and target 0.2, the quantity is 25, the stop
        // 1.8 and the target 2.4.
        plan = mapping_of(11);
        append_member(plan, "advisory", true);
        append_member(plan, "reference_price", price);
        append_member(plan, "trigger_price", trigger);
        append_member(plan, "amount_usd", amount);
        append_member(plan, "quantity_before_costs", amount / price);
        append_member(plan, "stop", price * (1.0 - stop_fraction));
        append_member(plan, "target", price * (1.0 + target_fraction));
        append_member(plan, "created_at", now_ms);
        append_member(plan, "expires_at", now_ms + SETUP_WATCH_VALID_MS);
        append_member(plan, "cost_status", PLAN_COST_STATUS);
        append_member(plan, "execution_approved", false);
      }
    }
    // Comes last so that a trigger outranks forming and prepared. It needs only a good quote, not
    // a forming range, so a triggered row may have a null plan; one drafted above stays in the
    // row.
    if (triggered && quote_ok) {
      state = WATCH_TRIGGERED;
    }
  }

  // Every check is built above with "condition" first and "passed" second.
  Json blockers = Json::array();
  // Must run before checks is moved into the row. The blockers keep the order of the gates, and
  // the list is empty when all of them passed.
  for (const auto& item : checks) {
    const auto first = item.get_ref<const Json::object_t&>().begin();
    if (!std::next(first)->second.get<bool>()) {
      blockers.push_back(first->second);
    }
  }
  Json row = mapping_of(13);
  append_member(row, "mint", token.mint.str());
  append_member(row, "account", account);
  append_member(row, "strategy", strategy);
  append_member(row, "state", state);
  append_member(row, "checked_at", now_ms);
  append_member(row, "quote_at", quote_at);
  append_member(row, "expires_at", now_ms + SETUP_WATCH_VALID_MS);
  // Made from the same settings and generation this call was given, so a holder of the row can
  // compare it with a newly made key to see whether those inputs have changed.
  append_member(row, "policy", policy_key(settings, generation));
  append_member(row, "checks", std::move(checks));
  append_member(row, "plan", std::move(plan));
  append_member(row, "execution_approved", false);
  append_member(row, "blockers", std::move(blockers));
  // A missing, non-string or empty reason gets the general text, so the row's reason is never
  // blank.
  const Json& reason = member(setup, "reason");
  append_member(row, "reason",
      reason.is_string() && !reason.get_ref<const std::string&>().empty() ? reason : Json("Watching selected strategy"));
  return row;
}

}  // namespace tavrin
