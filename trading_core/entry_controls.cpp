/*
 * Holds back automatic buys for a time, counts why entries waited, and reports what stands in the
 * way of the next one. The pause lives as a deadline in the shared settings record, and an expired
 * deadline is noticed and cleared when somebody asks for a snapshot, not by a timer. Wait reasons
 * are redacted, classed by their words and kept per account in one JSON object that is written to
 * storage at intervals. The readiness report first reduces tokens to counts in a tally, then joins
 * those counts with settings and caller inputs into a list of blocking texts.
 */
#include "trading_core/entry_controls.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "platform/redact.h"
#include "trading_core/entry_fields.h"
#include "trading_core/number.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"

namespace tavrin {

namespace {

// Whole values as JSON integers, so the file reads "1700000000", not "1700000000.0".
Json json_real(double value) {
  // The limit is 2^53, below which a double holds every whole number exactly, so the cast loses
  // nothing. NaN and infinities fail the first test and stay real, since casting them to an
  // integer would be undefined behaviour.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9007199254740992.0) {
    return static_cast<std::int64_t>(value);
  }
  return value;
}

bool switched_on(const Json& settings, std::string_view key) {
  if (!settings.is_object()) {
    return false;
  }
  auto it = settings.find(key);
  return it != settings.end() && is_set(&*it);
}

std::string two_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

}  // namespace

// ---- buy pause ----------------------------------------------------------------------------

Json BuyPauseSnapshot::to_json() const {
  Json out = Json::object();
  out["until"] = json_real(until);
  out["remaining_seconds"] = remaining_seconds;
  out["notice"] = notice ? *notice : Json(nullptr);
  return out;
}

EntryPause::EntryPause(SharedSettings& settings, const Clock& clock) : settings_(settings), clock_(clock) {}

// Both ways a pause can end come through here, and only the message differs. The notice id is the
// clock in nanoseconds as text, for example 1700000000.5 s becomes "1700000000500000000", so two
// separate endings get different ids.
void EntryPause::finish_locked(bool manual) {
  const double now = clock_.now_seconds();
  Json notice = Json::object();
  notice["id"] = std::to_string(static_cast<long long>(std::llround(now * 1e9)));
  notice["ts"] = clock_.now_ms();
  notice["message"] = manual ? PAUSE_STOPPED_NOTICE : PAUSE_EXPIRED_NOTICE;
  // Deadline and notice change inside one update, so a reader of the record cannot see the pause
  // gone while its notice is still the previous one.
  settings_.update([&notice](Json& record) {
    record["buy_pause_until"] = 0;
    record["buy_pause_notice"] = notice;
  });
  settings_.save();
}

// Reading can write: the first snapshot at or after the deadline clears it and saves, and later
// ones find 0 and leave the record alone. With no pause the subtraction gives a negative number,
// which the maximum turns into 0.
BuyPauseSnapshot EntryPause::snapshot_locked() {
  const double now = clock_.now_seconds();
  double deadline = settings_.number_or("buy_pause_until", 0.0);
  if (deadline != 0.0 && deadline <= now) {
    finish_locked(false);
    deadline = 0.0;
  }
  BuyPauseSnapshot snapshot;
  snapshot.until = deadline;
  snapshot.remaining_seconds = std::max(0.0, deadline - now);
  Json notice = settings_.get("buy_pause_notice");
  if (!notice.is_null()) {
    snapshot.notice = std::move(notice);
  }
  return snapshot;
}

BuyPauseSnapshot EntryPause::snapshot() {
  std::lock_guard guard(lock_);
  return snapshot_locked();
}

// Goes through the full snapshot, so asking whether buys are held back also finishes an expired
// pause and may save the settings.
bool EntryPause::blocked() { return snapshot().remaining_seconds > 0.0; }

// Turns a JSON number or decimal text into minutes and hands over to the other overload, which
// checks the range. Null, booleans, objects and unreadable text end in the same range error.
BuyPauseSnapshot EntryPause::start(const Json& minutes) {
  std::optional<double> value;
  if (minutes.is_number()) {
    value = minutes.get<double>();
  } else if (minutes.is_string()) {
    value = parse_decimal(minutes.get_ref<const std::string&>());
  }
  if (!value) {
    throw ValueError(std::string(PAUSE_RANGE_ERROR));
  }
  return start(*value);
}

BuyPauseSnapshot EntryPause::start(double minutes) {
  // Written as a negated condition so that NaN, which fails both comparisons, is rejected as well.
  // This runs before the lock and before any write, so a bad value leaves a running pause
  // untouched.
  if (!(minutes > 0.0 && minutes <= MAX_PAUSE_MINUTES)) {
    throw ValueError(std::string(PAUSE_RANGE_ERROR));
  }
  std::lock_guard guard(lock_);
  const double until = clock_.now_seconds() + minutes * 60.0;
  settings_.set("buy_pause_until", json_real(until));
  settings_.save();
  return snapshot_locked();
}

BuyPauseSnapshot EntryPause::stop() {
  std::lock_guard guard(lock_);
  // The snapshot first settles a pause that ran out by itself, which then shows 0 seconds left.
  // Such a pause keeps its expired notice and is not announced a second time as stopped by hand.
  if (snapshot_locked().remaining_seconds > 0.0) {
    finish_locked(true);
  }
  return snapshot_locked();
}

void EntryPause::on_buy() {
  // The lock is taken again inside start, which works only because the mutex is recursive. Holding
  // it here keeps another pause operation from slipping in between reading the interval and
  // starting.
  std::lock_guard guard(lock_);
  const double minutes = settings_.number_or("buy_interval_minutes", 0.0);
  if (minutes > 0.0) {
    start(minutes);
  }
}

// ---- entry blockers -----------------------------------------------------------------------

std::string_view category(std::string_view reason) {
  struct Rule {
    std::string_view name;
    std::vector<std::string_view> words;
  };
  // The order of the rules decides when several match. "Latest completed candle is stale" holds
  // both "stale" and "candle" and becomes price_readiness, because that rule stands first. Words
  // must be lower case, as they are searched as substrings of lowered text, and the names are
  // literals, so the returned view stays valid.
  static const std::array<Rule, 5> rules = {{
      {"quote_conflict", {"inconsistent", "conflict", "confirmation required"}},
      {"price_readiness", {"stale", "fresh quote", "fresh price", "price data", "usable price"}},
      {"candle_readiness", {"candle", "history", "graph updates"}},
      {"risk_or_capacity", {"liquidity", "fee", "risk", "reward", "loss guard", "cash", "sizing", "capacity"}},
      {"error", {"error", "exception", "failed"}},
  }};
  const std::string text = lower_ascii(reason);
  for (const Rule& rule : rules) {
    for (std::string_view word : rule.words) {
      if (text.find(word) != std::string::npos) {
        return rule.name;
      }
    }
  }
  return "strategy_or_decision";
}

// Cleans the reasons in memory only; the file itself is rewritten at the next save. The save timer
// starts now, so the first record after a start does not trigger a write unless the interval has
// already passed.
EntryBlockers::EntryBlockers(Storage& storage, const Clock& clock, SecretsSource secrets)
    : storage_(storage), clock_(clock), secrets_(std::move(secrets)) {
  Json loaded = storage_.load_json(ENTRY_BLOCKERS_FILE, Json::object());
  data_ = loaded.is_object() ? std::move(loaded) : Json::object();
  // Records written by an older version may hold texts that were never redacted.
  for (auto& [account, bucket] : data_.items()) {
    if (!bucket.is_object()) {
      continue;
    }
    auto recent = bucket.find("recent");
    if (recent == bucket.end() || !recent->is_array()) {
      continue;
    }
    for (Json& entry : *recent) {
      if (entry.is_object()) {
        auto text = entry.find("reason");
        if (text != entry.end() && text->is_string()) {
          *text = clean(text->get_ref<const std::string&>());
        }
      }
    }
  }
  last_save_ = clock_.now_seconds();
}

std::string EntryBlockers::clean(std::string_view text) const {
  const std::vector<std::string> secrets = secrets_ ? secrets_() : std::vector<std::string>{};
  // Redaction must come before the cut. If the text were shortened first, a secret crossing the
  // length limit would be left as a fragment that no longer matches the full value and would be
  // stored.
  return first_characters(redact(text, secrets), BLOCKER_REASON_CHARS);
}

void EntryBlockers::record(const std::string& account, std::string_view reason, const std::string& mint) {
  // Cleaning and classing happen before the lock is taken, so the secrets callback does not run
  // under it. The category comes from the cleaned text, the same one that is stored.
  const std::string text = clean(reason);
  const std::string_view kind = category(text);
  std::lock_guard guard(lock_);
  // Creates the account's entry on first use. This and the two checks below replace a part of the
  // wrong JSON type with an empty one, so a damaged file costs the old counts but does not make
  // recording fail.
  Json& bucket = data_[account];
  if (!bucket.is_object()) {
    bucket = Json::object();
  }
  Json& counts = bucket["counts"];
  if (!counts.is_object()) {
    counts = Json::object();
  }
  Json& count = counts[std::string(kind)];
  count = static_cast<std::int64_t>(number(count, 0.0)) + 1;
  Json& recent = bucket["recent"];
  if (!recent.is_array()) {
    recent = Json::array();
  }
  recent.push_back(Json{{"timestamp_ms", clock_.now_ms()}, {"mint", mint}, {"category", kind}, {"reason", text}});
  // Drops from the front, where the oldest records are. A loaded list may exceed the limit by more
  // than one, so the whole surplus goes at once: 130 records with a limit of 100 lose the first
  // 30.
  if (recent.size() > BLOCKER_RECENT_KEPT) {
    recent.erase(recent.begin(), recent.begin() + static_cast<std::ptrdiff_t>(recent.size() - BLOCKER_RECENT_KEPT));
  }
  if (clock_.now_seconds() - last_save_ >= BLOCKER_SAVE_SECONDS) {
    flush();
  }
}

void EntryBlockers::flush() {
  std::lock_guard guard(lock_);
  storage_.save_json(ENTRY_BLOCKERS_FILE, data_);
  // Moves only after the write returned. If saving throws, the old time stays and the next record
  // tries again at once instead of waiting another interval.
  last_save_ = clock_.now_seconds();
}

Json EntryBlockers::snapshot(const std::string& account) const {
  std::lock_guard guard(lock_);
  Json counts = Json::object();
  Json recent = Json::array();
  // Looks the account up with find, so asking about an unknown account adds nothing to the stored
  // data and yields empty counts and an empty list.
  auto bucket = data_.find(account);
  if (bucket != data_.end() && bucket->is_object()) {
    auto stored_counts = bucket->find("counts");
    if (stored_counts != bucket->end() && stored_counts->is_object()) {
      counts = *stored_counts;
    }
    auto stored = bucket->find("recent");
    if (stored != bucket->end() && stored->is_array()) {
      // Index of the first record to show; with 37 stored and 10 shown it is 27, and the result
      // runs from oldest to newest.
      const std::size_t from = stored->size() > BLOCKER_RECENT_SHOWN ? stored->size() - BLOCKER_RECENT_SHOWN : 0;
      for (std::size_t i = from; i < stored->size(); ++i) {
        recent.push_back((*stored)[i]);
      }
    }
  }
  return Json{{"counts", std::move(counts)}, {"recent", std::move(recent)}, {"description", BLOCKER_DESCRIPTION}};
}

// ---- profile repair and readiness -------------------------------------------------------

bool repair_default_profile(Json& settings) {
  if (number_at(settings, "entry_profile_version", 0.0) >= ENTRY_PROFILE_VERSION) {
    return false;
  }
  const auto close_to = [](double value, double target) {
    // Relative comparison, so a stored 0.03 that picked up a rounding error in its last digits
    // still counts as the default, while 0.0301 is treated as the user's own choice.
    return std::fabs(value - target) <= 1e-9 * std::max(std::fabs(value), std::fabs(target));
  };
  bool changed = false;
  if (!switched_on(settings, "volatility_trade")) {
    const auto take_profit = maybe_number_at(settings, "take_profit_pct");
    const auto stop_loss = maybe_number_at(settings, "stop_loss_pct");
    if (take_profit && stop_loss && (close_to(*take_profit, 0.02) || close_to(*take_profit, 0.03)) &&
        close_to(*stop_loss, 0.015)) {
      settings["take_profit_pct"] = 0.05;
      settings["entry_profile_notice"] = ENTRY_PROFILE_NOTICE;
      changed = true;
    }
  }
  // Written even when nothing was repaired. That makes the repair one-time: a user who later picks
  // 0.02 and 0.015 on purpose keeps them. The return value does not report this change.
  settings["entry_profile_version"] = ENTRY_PROFILE_VERSION;
  return changed;
}

// Reads everything that does not depend on the current time, so the quote's time is kept rather
// than its age. A hidden token returns early with default fields, because add skips it anyway.
ReadinessTally::Facts ReadinessTally::facts_of(const TokenRecord& token) {
  using entry_fields::lenient;
  Facts facts;
  facts.hidden = token._discovery_hidden.value_or(false);
  if (facts.hidden) {
    return facts;
  }
  facts.quote_ok = lenient(token, token.price, "price") > 0.0 && token.quote_validation_status != "conflict";
  facts.quote_time = lenient(token, token.price_updated_at, "price_updated_at");
  const Json* setup = token.primary_setup.get();
  const Json* triggered = setup != nullptr ? find_member(*setup, "triggered") : nullptr;
  facts.qualifying = triggered != nullptr && triggered->is_boolean() && triggered->get<bool>();
  const Json* setup_reason = setup != nullptr ? find_member(*setup, "reason") : nullptr;
  // An ineligible token reports the discovery reason alone. If that reason is missing the text
  // stays empty and no wait is counted, even when the setup or quality field has something to say.
  if (token.discovery_eligible == false) {
    facts.reason = token.discovery_reason ? std::string(*token.discovery_reason) : std::string();
  } else if (setup_reason != nullptr && setup_reason->is_string() && !setup_reason->get_ref<const std::string&>().empty()) {
    facts.reason = setup_reason->get_ref<const std::string&>();
  } else {
    facts.reason = token.quality_reason ? std::string(*token.quality_reason) : std::string();
  }
  return facts;
}

void ReadinessTally::add(const Facts& facts) {
  if (facts.hidden) {
    return;
  }
  ++visible_;
  const double age = static_cast<double>(now_ms_) - facts.quote_time;
  // A quote counts as fresh from 0 to 15000 ms old, both ends included. A missing time reads as 0
  // and gives a huge age, and a time ahead of the clock gives a negative one; neither is fresh.
  if (facts.quote_ok && age >= 0.0 && age <= 15000.0) {
    ++fresh_;
  }
  if (facts.qualifying) {
    ++qualifying_;
  }
  if (facts.reason.empty()) {
    return;
  }
  // The map stores positions in waits_, which only grows and is not reordered here, so the
  // positions stay valid. The report sorts a copy for that reason.
  auto known = wait_index_.find(facts.reason);
  if (known == wait_index_.end()) {
    wait_index_.emplace(facts.reason, waits_.size());
    waits_.emplace_back(facts.reason, 1);
  } else {
    ++waits_[known->second].second;
  }
}

Json readiness(const Json& settings, const std::vector<TokenRecord>& tokens, const ReadinessInputs& inputs) {
  ReadinessTally tally(inputs.now_ms);
  for (const TokenRecord& token : tokens) {
    tally.add(token);
  }
  return readiness(settings, tally, inputs);
}

Json readiness(const Json& settings, const ReadinessTally& tally, const ReadinessInputs& inputs) {
  const double tp = number_at(settings, "take_profit_pct");
  const double sl = number_at(settings, "stop_loss_pct");
  // A stop loss of 0 or less would make the division meaningless, so the ratio becomes 0 and the
  // check below reports it.
  const double ratio = sl > 0.0 ? tp / sl : 0.0;
  const double minimum =
      switched_on(settings, "volatility_trade") ? number_at(settings, "volatility_min_risk_reward", 1.0) : 1.5;

  Json blockers = Json::array();
  if (switched_on(settings, "engine_analysis_paused")) {
    blockers.push_back("Engine paused: new reviews and automatic entries are suspended; quotes and position exits remain active");
  }
  if (!inputs.services_running) {
    blockers.push_back("Start Engine: market services are stopped");
  }
  if (!switched_on(settings, "bot_enabled")) {
    blockers.push_back("Start Auto Trading: new automatic entries are OFF");
  }
  if (switched_on(settings, "auto_trading_paused")) {
    blockers.push_back("Automatic entries are paused");
  }
  if (!inputs.schedule_open) {
    blockers.push_back("Outside configured trading hours");
  }
  const Json* account = find_member(settings, "account");
  if (account != nullptr && *account == "live" && !inputs.live_enabled) {
    blockers.push_back("Enable live execution after validating wallet connections");
  }
  // The small allowance keeps a ratio that equals the minimum from failing through rounding. Take
  // profit 0.02 with stop loss 0.015 gives 1.33 and is reported as below 1.50, while 0.05 with
  // 0.015 gives 3.33 and passes.
  if (sl <= 0.0 || ratio + 1e-9 < minimum) {
    blockers.push_back("Take profit / stop loss " + two_decimals(ratio) + ":1 is below required " +
                       two_decimals(minimum) + ":1; adjust the configured exit percentages");
  }
  const auto max_positions = static_cast<std::int64_t>(number_at(settings, "max_open_positions", 1.0));
  if (inputs.positions >= max_positions) {
    blockers.push_back("Maximum open positions reached");
  }

  const std::int64_t visible = tally.visible_;
  const std::int64_t fresh = tally.fresh_;
  const std::int64_t qualifying = tally.qualifying_;
  std::vector<std::pair<std::string, std::int64_t>> waits = tally.waits_;
  // At most one of these is reported, the earliest stage that is empty: without tokens there can
  // be no fresh prices, and without fresh prices a missing setup says little.
  if (visible == 0) {
    blockers.push_back("Waiting for discovered tokens");
  } else if (fresh == 0) {
    blockers.push_back("No fresh accepted prices; check provider connectivity");
  } else if (switched_on(settings, "primary_strategy") && qualifying == 0) {
    blockers.push_back("Waiting for strategy candles / a qualifying setup; see token inspection reasons");
  }

  // The stable sort leaves equally frequent reasons in the order they were first met, so the five
  // shown do not change places between reports on the same tokens.
  std::stable_sort(waits.begin(), waits.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  Json token_waits = Json::array();
  for (std::size_t i = 0; i < waits.size() && i < 5; ++i) {
    token_waits.push_back(Json{{"reason", waits[i].first}, {"count", waits[i].second}});
  }

  Json recent = Json::array();
  if (inputs.recent && inputs.recent->is_object()) {
    auto rows = inputs.recent->find("recent");
    if (rows != inputs.recent->end() && rows->is_array()) {
      recent = *rows;
    }
  }

  Json report = Json::object();
  report["token_waits"] = std::move(token_waits);
  report["blockers"] = std::move(blockers);
  report["found"] = visible;
  report["fresh_quotes"] = fresh;
  report["qualifying_setups"] = qualifying;
  report["risk_reward"] = ratio;
  report["minimum_risk_reward"] = minimum;
  const Json* notice = find_member(settings, "entry_profile_notice");
  report["profile_notice"] = notice != nullptr ? *notice : Json(nullptr);
  report["recent"] = std::move(recent);
  return report;
}

}  // namespace tavrin
