/*
 * Picks out tokens whose chosen strategy has just triggered and turns them into display rows for
 * one account and strategy. Each snapshot puts the tokens through triggered_setup, skips those
 * cleared at the same signal bar, rebuilds the rows of the rest in active_ and drops the scope's
 * rows that no longer qualify. clear moves the scope's rows from active_ to suppressed_, which the
 * next snapshot consults. Both run under lock_ and draw on next_sequence_, the age by which cap
 * trims the two maps.
 */
#include "market_data/selected_priorities.h"

#include "market_data/provider_json.h"

#include <algorithm>
#include <cmath>

#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

using provider_json::member;

}  // namespace

// The type test comes before the conversion, so a non-number gives 0 instead of a throw or a
// converted boolean. A caller that must tell a real 0 from a missing value has to test is_number
// itself, as triggered_setup does for signal_bar.
double priority_number(const Json& value) noexcept {
  if (!value.is_number()) {
    return 0.0;
  }
  const double out = value.get<double>();
  return std::isfinite(out) ? out : 0.0;
}

// The tests run in turn and the first failure ends the call. The result is a copy of the setup, so
// it does not depend on the token record staying alive.
std::optional<Json> triggered_setup(const TokenRecord& token, const Json& settings, int64_t now_ms) {
  if (token._discovery_hidden.value_or(false) || token.mint.empty()) {
    return std::nullopt;
  }
  if (!token.primary_setup || !token.primary_setup->is_object()) {
    return std::nullopt;
  }
  const Json& setup = *token.primary_setup;
  // snapshot uses the same default for its scope; the two must stay equal, or rows would be filed
  // under a strategy that was not the one tested.
  const std::string primary = nonempty_string_at(settings, "primary_strategy", "momentum_breakout");
  if (nonempty_string_at(setup, "strategy") != primary || !true_at(setup, "triggered") || !true_at(setup, "data_ready")) {
    return std::nullopt;
  }
  // The flags must agree in both directions, so a setup computed under the other value of the
  // setting is refused. With the setting on, the near cross must also be confirmed.
  const bool near_setting = flag_at(settings, "near_ema_cross_enabled", false);
  if (near_setting != flag_at(setup, "near_ema_cross_enabled", false) ||
      (near_setting && !true_at(setup, "near_ema_confirmed"))) {
    return std::nullopt;
  }
  if (flag_at(setup, "priority_route", false) || flag_at(setup, "attention_only", false)) {
    return std::nullopt;
  }
  // The finite test is needed besides the comparison, because infinity is also greater than 0.
  const auto finite_positive = [](const std::optional<double>& value) {
    return value && std::isfinite(*value) && *value > 0;
  };
  if (!token.quote_validation_status || *token.quote_validation_status != "validated" ||
      !finite_positive(token.price) || !finite_positive(token.market_cap) || !token.price_updated_at) {
    return std::nullopt;
  }
  const int64_t quote_age = now_ms - *token.price_updated_at;
  // signal_bar is the bar's start, so one minute is taken off to count from its close. A bar
  // starting at 600000 closes at 660000: at 750000 it has been closed for 90000 ms and still
  // passes, at 750001 it does not.
  const double closed_for = static_cast<double>(now_ms) - priority_number(member(setup, "signal_bar")) - MINUTE_MS;
  // Negative ages are refused too: a quote stamped later than now_ms, or a bar that has not closed
  // yet. The is_number test catches a missing signal_bar, which counted as 0 in the line above.
  if (quote_age < 0 || quote_age > FRESH_QUOTE_MS || !member(setup, "signal_bar").is_number() || closed_for < 0 ||
      closed_for > SIGNAL_CLOSE_WINDOW_MS) {
    return std::nullopt;
  }
  return setup;
}

template <typename Map>
void SelectedPriorityBook::cap(Map& map) {
  // Trimming starts only above the high mark and then goes down to the lower keep count, so a full
  // map is not trimmed again on the next insertion.
  if (map.size() <= SELECTED_BOOK_HIGH_MARK) {
    return;
  }
  std::vector<uint64_t> sequences;
  sequences.reserve(map.size());
  for (const auto& [key, value] : map) {
    sequences.push_back(value.sequence);
  }
  // Puts the smallest sequence to keep at its sorted place without sorting the rest. With 4097
  // entries numbered 0 to 4096, oldest_kept is 2049 and 2048 entries stay. The high mark must not
  // fall below the keep count, or this iterator would lie before the start.
  std::nth_element(sequences.begin(), sequences.end() - SELECTED_BOOK_KEEP, sequences.end());
  const uint64_t oldest_kept = *(sequences.end() - SELECTED_BOOK_KEEP);
  std::erase_if(map, [&](const auto& item) { return item.second.sequence < oldest_kept; });
}

// The lock is held for the whole pass, so a clear from another thread falls entirely before or
// after it. Rows are built anew from the tokens; an earlier entry contributes only its
// priority_since and its sequence.
std::vector<Json> SelectedPriorityBook::snapshot(const std::vector<TokenRecord>& tokens, const Json& settings,
                                                 const std::set<std::string, std::less<>>& held, int64_t now_ms) {
  const std::string account = nonempty_string_at(settings, "account", "paper");
  const std::string strategy = nonempty_string_at(settings, "primary_strategy", "momentum_breakout");
  std::lock_guard guard(lock_);
  std::set<std::string> passed;
  std::vector<std::pair<int64_t, std::string>> order;
  for (const auto& token : tokens) {
    const std::string mint = token.mint.str();
    // The first record of a mint that passes wins; a later duplicate is still tried if the earlier
    // one failed. A held mint never enters passed, so a row it already had is erased below.
    if (held.count(mint) > 0 || passed.count(mint) > 0) {
      continue;
    }
    const std::optional<Json> setup = triggered_setup(token, settings, now_ms);
    if (!setup) {
      continue;
    }
    const double bar_value = priority_number(member(*setup, "signal_bar"));
    const auto bar = static_cast<int64_t>(bar_value);
    const Key key{account, strategy, mint};
    // The same bar keeps the token hidden. A triggered setup on another bar lifts the suppression
    // for good, and the token is listed in this same pass.
    if (const auto cleared = suppressed_.find(key); cleared != suppressed_.end()) {
      if (cleared->second.signal_bar == bar_value) {
        continue;
      }
      suppressed_.erase(cleared);
    }
    passed.insert(mint);
    auto found = active_.find(key);
    // A signal keeps the time it was first seen as long as its bar stays the same: first seen at
    // 1000, it still says 1000 in a snapshot at 2000, while a new bar says 2000. A token that
    // drops out for one pass starts again.
    int64_t since = now_ms;
    if (found != active_.end() && found->second.signal_bar == bar) {
      since = found->second.priority_since;
    }
    const bool near_confirmed = true_at(*setup, "near_ema_confirmed");
    const std::string name = nonempty_string_at(*setup, "name", strategy);
    // Only checks that are exactly true are named, with underscores turned into spaces:
    // buy_pressure and measured_volume become "buy pressure, measured volume".
    std::string checks;
    const Json& entry_checks = member(member(*setup, "readings"), "entry_checks");
    if (entry_checks.is_object()) {
      for (const auto& [check, ok] : entry_checks.items()) {
        if (ok.is_boolean() && ok.get<bool>()) {
          std::string label = check;
          std::replace(label.begin(), label.end(), '_', ' ');
          if (!checks.empty()) {
            checks += ", ";
          }
          checks += label;
        }
      }
    }
    // The token's public members go in first, so the assignments below replace any of the same
    // name.
    Json row = to_json(token, TokenJson::Public);
    row["account"] = account;
    row["strategy"] = strategy;
    row["strategy_name"] = (near_confirmed ? std::string("9/21 possible crossover + ") : std::string()) + name;
    row["near_ema_confirmed"] = near_confirmed;
    row["signal_bar"] = bar;
    row["priority_since"] = since;
    row["attention_only"] = false;
    row["strategy_triggered"] = true;
    row["qualified_signal"] = true;
    row["review_candidate"] = true;
    row["entry_approved"] = false;
    row["priority_state"] = SELECTED_PRIORITY_STATE;
    row["status"] = SELECTED_PRIORITY_STATE;
    row["priority_reason"] =
        name + ": " + nonempty_string_at(*setup, "reason", "Selected setup confirmed") + " \u00b7 Checks: " + checks;
    row["entry_reason"] = SELECTED_ENTRY_REASON;
    // The sequence is given once, on entry. A refreshed row keeps it, so cap drops the rows that
    // have been listed longest.
    if (found == active_.end()) {
      found = active_.emplace(key, Active{}).first;
      found->second.sequence = next_sequence_++;
    }
    found->second.row = row;
    found->second.signal_bar = bar;
    found->second.priority_since = since;
    order.emplace_back(since, mint);
  }
  // Only this scope is pruned, since the tokens were tested against its strategy alone. Rows of
  // other scopes stay as their own last snapshot left them.
  std::erase_if(active_, [&](const auto& item) {
    const auto& [acc, strat, mint] = item.first;
    return acc == account && strat == strategy && passed.count(mint) == 0;
  });
  cap(active_);
  cap(suppressed_);

  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<Json> out;
  out.reserve(order.size());
  for (const auto& [since, mint] : order) {
    // cap may have dropped a row made in this pass, so a missing key is skipped.
    if (const auto found = active_.find(Key{account, strategy, mint}); found != active_.end()) {
      out.push_back(found->second.row);
    }
  }
  return out;
}

// Only rows listed by an earlier snapshot are suppressed; a token that triggers afterwards is not
// hidden. The epoch is set even when nothing was active.
std::set<std::string> SelectedPriorityBook::clear(const std::string& account, const std::string& strategy,
                                                  int64_t now_ms) {
  std::lock_guard guard(lock_);
  std::set<std::string> cleared;
  for (auto it = active_.begin(); it != active_.end();) {
    const auto& [acc, strat, mint] = it->first;
    if (acc == account && strat == strategy) {
      // The key and mint are references into the active entry, so both must be used before the
      // erase below.
      suppressed_[it->first] = Suppressed{static_cast<double>(it->second.signal_bar), next_sequence_++};
      cleared.insert(mint);
      it = active_.erase(it);
    } else {
      ++it;
    }
  }
  epochs_[{account, strategy}] = now_ms;
  cap(suppressed_);
  return cleared;
}

int64_t SelectedPriorityBook::epoch(const std::string& account, const std::string& strategy) const {
  std::lock_guard guard(lock_);
  const auto found = epochs_.find({account, strategy});
  return found == epochs_.end() ? 0 : found->second;
}

}  // namespace tavrin
