/*
 * Turns an account's journal into a per-mint record of the latest entry, the latest exit and the
 * signals already traded, and decides from it whether a mint may be entered on a setup.
 * `block_reason` asks `history`, which hands out a cached snapshot or has `build` read the journal
 * again under the lock. Journal times are held in seconds and signal bars in milliseconds, so the
 * rule scales one to the other. A snapshot does not change once built, so a caller may go on
 * reading it after `invalidate` or a rebuild has replaced it in the cache.
 */
#include "trading_core/trade_rotation.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>

#include "platform/json_text.h"
#include "trading_core/number.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"

namespace tavrin {

namespace {

// The text every absent strategy name turns into.
constexpr std::string_view NO_STRATEGY = "None";

// Writes `out` only on success and returns false when the text is too short, so a caller may ask
// for digits past the end.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) {
    return false;
  }
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
    value = value * 10 + (text[i] - '0');
  }
  out = value;
  return true;
}

// ISO-8601 date and time: "YYYY-MM-DD[T ]HH:MM[:SS[.fraction]]" with "Z", "+HH:MM", "-HH:MM",
// "+HHMM" or nothing (local time) after it. Nothing when the text is not one.
std::optional<double> iso_seconds(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test stands before positions 4 and 7 are read, so a short text is refused without
  // being indexed past its end.
  if (!digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  std::size_t at = 10;
  double fraction = 0.0;
  // A bare date skips this block with `at` still 10, and the rest is read as a zone: "2024-01-02Z"
  // is midnight UTC.
  if (at < text.size() && (text[at] == 'T' || text[at] == 't' || text[at] == ' ')) {
    if (!digits(text, at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, minute)) {
      return std::nullopt;
    }
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!digits(text, at + 1, 2, second)) {
        return std::nullopt;
      }
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        std::size_t end = at + 1;
        double scale = 0.1;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) {
          fraction += (text[end] - '0') * scale;
          scale /= 10.0;
          ++end;
        }
        if (end == at + 1) {
          return std::nullopt;
        }
        at = end;
      }
    }
  }
  // Second 60 is let through for leap seconds; `mktime` and `timegm` carry it into the next
  // minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;

  const std::string_view zone = text.substr(at);
  if (zone.empty()) {
    // -1 makes `mktime` work out itself whether daylight saving applied at that local time.
    tm.tm_isdst = -1;
    const std::time_t local = std::mktime(&tm);
    if (local == static_cast<std::time_t>(-1)) {
      return std::nullopt;
    }
    return static_cast<double>(local) + fraction;
  }
  int offset_seconds = 0;
  if (zone == "Z" || zone == "z") {
    offset_seconds = 0;
  } else if (zone.front() == '+' || zone.front() == '-') {
    int oh = 0, om = 0;
    // The branches are empty because the conditions already fill `oh` and `om`. The length picks
    // the form: "+05:30", "+0530" or "+05"; the first two give 5 * 3600 + 30 * 60 = 19800 seconds.
    if (zone.size() == 6 && zone[3] == ':' && digits(zone, 1, 2, oh) && digits(zone, 4, 2, om)) {
    } else if (zone.size() == 5 && digits(zone, 1, 2, oh) && digits(zone, 3, 2, om)) {
    } else if (zone.size() == 3 && digits(zone, 1, 2, oh)) {
    } else {
      return std::nullopt;
    }
    offset_seconds = (oh * 3600 + om * 60) * (zone.front() == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::time_t utc = ::timegm(&tm);
  // The offset is taken off to reach UTC: 12:00+02:00 is 10:00 UTC.
  return static_cast<double>(utc) - offset_seconds + fraction;
}

double time_value(const Json& value) {
  if (value.is_number()) {
    const double raw = value.get<double>();
    if (!std::isfinite(raw)) {
      return 0.0;
    }
    return raw > 100000000000.0 ? raw / 1000.0 : raw;
  }
  if (value.is_string()) {
    return iso_seconds(value.get_ref<const std::string&>()).value_or(0.0);
  }
  return 0.0;
}

// `build` stores signals under this text and `block_reason` looks them up by it, so both must go
// through here or a traded signal would not match.
std::string strategy_text(const Json* strategy) {
  if (strategy == nullptr || strategy->is_null()) {
    return std::string(NO_STRATEGY);
  }
  if (strategy->is_string()) {
    return strategy->get<std::string>();
  }
  return strategy->dump();
}

}  // namespace

// A `timestamp` that is present but unreadable gives 0; `ts` is read only when `timestamp` is
// missing or null.
double journal_row_seconds(const Json& row) {
  if (const Json* stamp = find_member(row, "timestamp"); stamp != nullptr && !stamp->is_null()) {
    return time_value(*stamp);
  }
  if (const Json* ts = find_member(row, "ts"); ts != nullptr) {
    return time_value(*ts);
  }
  return 0.0;
}

TradeRotation::TradeRotation(Storage& storage, const Clock& clock) : storage_(storage), clock_(clock) {}

RotationHistory TradeRotation::build(std::string_view account) const {
  RotationHistory history;
  const Json rows = storage_.account_journal(account);
  for (const Json& row : rows) {
    if (!row.is_object()) {
      continue;
    }
    // These statuses do not count as trades. A row with another status, or none, does.
    if (const Json* status = find_member(row, "status"); status != nullptr && status->is_string()) {
      const std::string& text = status->get_ref<const std::string&>();
      if (text == "submitted" || text == "pending" || text == "failed" || text == "rejected") {
        continue;
      }
    }
    const Json* mint = find_member(row, "mint");
    if (mint == nullptr || !mint->is_string() || mint->get_ref<const std::string&>().empty()) {
      mint = find_member(row, "symbol");
    }
    if (mint == nullptr || !mint->is_string() || mint->get_ref<const std::string&>().empty()) {
      continue;
    }
    const double when = journal_row_seconds(row);
    // Zero stands for "none" in a RotationEntry, so a row without a usable time must not be
    // recorded.
    if (!(when > 0.0)) {
      continue;
    }
    const Json* action_value = find_member(row, "action");
    if (action_value == nullptr || !action_value->is_string()) {
      continue;
    }
    const std::string action = upper_ascii(action_value->get<std::string>());
    const bool entry = action == "OPEN" || action == "BUY";
    const bool exit = action == "CLOSE" || action == "PARTIAL_CLOSE" || action == "SELL";
    if (!entry && !exit) {
      continue;
    }
    // `[]` creates the entry, so it comes after all the checks: `block_reason` takes the mere
    // presence of a mint as a sign that it was traded.
    RotationEntry& known = history[mint->get<std::string>()];
    if (entry) {
      known.last_entry = std::max(known.last_entry, when);
      const Json* features = find_member(row, "entry_features");
      const Json* brain = features != nullptr ? find_member(*features, "entry_brain") : nullptr;
      if (brain != nullptr) {
        const double bar = number(find_member(*brain, "signal_bar"), 0.0);
        if (bar > 0.0) {
          known.signals.emplace(strategy_text(find_member(*brain, "strategy")), bar);
        }
      }
    } else {
      known.last_exit = std::max(known.last_exit, when);
    }
  }
  return history;
}

std::shared_ptr<const RotationHistory> TradeRotation::history(std::string_view account,
                                                              std::optional<double> now_seconds) {
  const double now = now_seconds.value_or(clock_.now_seconds());
  std::lock_guard guard(lock_);
  auto cached = cache_.find(account);
  if (cached != cache_.end()) {
    const double age = now - cached->second.built_at;
    // A snapshot built at 100 s serves calls from 100 s up to, but not including, 115 s. A
    // negative age, from a caller passing an earlier time, forces a rebuild.
    if (age >= 0.0 && age < ROTATION_CACHE_SECONDS) {
      return cached->second.history;
    }
  }
  // The build comes before the cache is changed, so when it throws, the error reaches the caller
  // and nothing is stored.
  auto built = std::make_shared<const RotationHistory>(build(account));
  cache_.insert_or_assign(std::string(account), Cached{now, built});
  return built;
}

void TradeRotation::invalidate(std::string_view account) {
  std::lock_guard guard(lock_);
  auto cached = cache_.find(account);
  if (cached != cache_.end()) {
    cache_.erase(cached);
  }
}

std::optional<std::string> TradeRotation::block_reason(std::string_view account, const std::string& mint,
                                                       const Json& setup, std::optional<double> now_seconds) {
  const std::shared_ptr<const RotationHistory> known = history(account, now_seconds);
  auto row = known->find(mint);
  if (row == known->end()) {
    return std::nullopt;
  }
  const double bar = number(find_member(setup, "signal_bar"), 0.0);
  // A mint with a last trade at 1700000000 s needs a signal bar above 1700000000000 ms. A setup
  // without a bar reads as 0 and is refused too.
  if (bar <= 0.0 || bar <= std::max(row->second.last_entry, row->second.last_exit) * 1000.0) {
    return std::string(ROTATION_WAIT_FOR_NEW_SETUP);
  }
  // Only a bar later than the last trade gets this far, so this catches an entry that was
  // journaled with a signal bar dated after its own row.
  if (row->second.signals.contains({strategy_text(find_member(setup, "strategy")), bar})) {
    return std::string(ROTATION_SIGNAL_TRADED);
  }
  return std::nullopt;
}

std::optional<std::string> TradeRotation::block_reason(const SharedSettings& settings, const std::string& mint,
                                                       const Json& setup, std::optional<double> now_seconds) {
  return block_reason(settings.text("account", "paper"), mint, setup, now_seconds);
}

}  // namespace tavrin
