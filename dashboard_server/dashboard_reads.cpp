/*
 * Serves the dashboard's GET polls and a market refresh from state that other services own. A
 * request handler picks the account, copies what it needs under the owner's lock, lets the lock go
 * and builds the JSON reply from the copies. The free functions work out trade counts and closing
 * statistics from journal rows. The class itself keeps the signal ledger, which is loaded once at
 * construction, changed under `ledger_lock_` and saved when a scope changes. Listing signals
 * therefore also writes: it merges new signals, ages out denied ones and remembers which signal
 * bar was retired.
 */
#include "dashboard_server/dashboard_reads.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "agent_engine/entry_book.h"
#include "agent_engine/live_engine.h"
#include "agent_team/room_workflow.h"
#include "dashboard_server/state_snapshot.h"
#include "execution_and_paper/city.h"
#include "execution_and_paper/executor.h"
#include "market_data/candidate_outcomes.h"
#include "market_data/live_market.h"
#include "market_data/selected_priorities.h"
#include "platform/env_store.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "platform/runtime.h"
#include "trading_core/activity_record.h"
#include "trading_core/momentum_watch.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"
#include "trading_core/team_tables.h"

namespace tavrin {

namespace {

// Used both as the limit asked of the activity store and as the test for `has_more` in
// `control_room`; the two must stay the same number, or a full page would no longer be recognised.
constexpr int64_t CONTROL_ROOM_LIMIT = 350;
// How long a denied signal stays listed, counted from the ledger pass that first saw the denial.
// With a denial seen at 50000 the row is retired by the first pass at or after 60000.
constexpr int64_t DENIED_LINGER_MS = 10000;

web::Reply error_reply(const std::string& text, int status) {
  return web::Reply::json(Json{{"error", text}}, status);
}

// The lambda takes an unsigned char because `std::tolower` is undefined for negative values, which
// plain char can give for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Anything but "live", in whatever letter case, becomes "paper", so an empty or misspelt account
// cannot select the live one: "LIVE" gives "live", "" and "liv" give "paper".
std::string account_named(std::string_view text) { return lower(std::string(text)) == "live" ? "live" : "paper"; }

// A whole number of text ("12", "-5"); nothing for anything else.
std::optional<int64_t> whole_text(const std::string& text) {
  if (text.empty() || text.size() > 19) {
    return std::nullopt;
  }
  // Skips one leading sign for the digit test below. A sign with nothing after it is refused,
  // since `std::all_of` over an empty range would be true and `std::stoll` would then throw.
  std::size_t start = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (start == text.size() ||
      !std::all_of(text.begin() + static_cast<long>(start), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return std::nullopt;
  }
  return std::stoll(text);
}

// Zone names as the tz database spells them; anything else (paths, blanks) is malformed and
// never reaches the database's file lookup.
bool zone_name_text(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '_' || c == '-' || c == '+';
  });
}

// Both failures, a malformed name and one the database does not know, leave as
// `std::invalid_argument`. The callers of `trades_today` catch just that type, so another
// exception type here would pass them by.
const date::time_zone* zone_of(const std::string& name) {
  if (!zone_name_text(name)) {
    throw std::invalid_argument("malformed time zone");
  }
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    throw std::invalid_argument("unknown time zone");
  }
}

// An ISO-8601 time: date, optional "T"/" " time with seconds and fraction, optional "Z" or
// offset; no zone means UTC. Milliseconds since the epoch.
std::optional<int64_t> parse_iso_ms(std::string_view text) {
  // Reads exactly `count` digits at `at`, or nothing when the text is too short or holds another
  // character. A successful read also proves the text reaches that far, which the separator tests
  // further down rely on.
  auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
    if (at + count > text.size()) {
      return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
        return std::nullopt;
      }
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = digits(0, 4);
  const auto month = digits(5, 2);
  const auto day = digits(8, 2);
  // The order of the tests matters: `text[4]` and `text[7]` are read only after the day was found
  // at 8 and 9, so both positions exist.
  if (!year || !month || !day || text.size() < 10 || text[4] != '-' || text[7] != '-') {
    return std::nullopt;
  }
  const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                 date::day{static_cast<unsigned>(*day)}};
  // Refuses dates the calendar does not have, such as 2023-02-29, which pass the digit tests.
  if (!ymd.ok()) {
    return std::nullopt;
  }
  int64_t ms = 0;
  std::size_t at = 10;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    const auto hour = digits(at + 1, 2);
    const auto minute = digits(at + 4, 2);
    // `text[at + 3]` lies between the hour and the minute, so it is read only once both were
    // found. Hour 24 is refused.
    if (!hour || !minute || text[at + 3] != ':' || *hour > 23 || *minute > 59) {
      return std::nullopt;
    }
    ms = (*hour * 3600LL + *minute * 60LL) * 1000;
    at += 6;
    if (at < text.size() && text[at] == ':') {
      const auto second = digits(at + 1, 2);
      // Second 60 is let through for leap seconds; it simply adds 60000 ms and lands on the start
      // of the next minute.
      if (!second || *second > 60) {
        return std::nullopt;
      }
      ms += *second * 1000LL;
      at += 3;
      if (at < text.size() && (text[at] == '.' || text[at] == ',')) {
        ++at;
        // The first fraction digit is worth 100 ms, the next 10, then 1. After that the scale is
        // 0, so further digits are consumed but add nothing: ".1239" gives 123 ms, cut off and not
        // rounded.
        int64_t scale = 100;
        const std::size_t begin = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
          ms += (text[at] - '0') * scale;
          scale /= 10;
          ++at;
        }
        // A point or comma with no digit behind it makes the whole time malformed.
        if (at == begin) {
          return std::nullopt;
        }
      }
    }
  }
  int64_t offset_ms = 0;
  if (at < text.size()) {
    if (text[at] == 'Z' || text[at] == 'z') {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      const int sign = text[at] == '-' ? -1 : 1;
      const auto hours = digits(at + 1, 2);
      // The colon in the offset is optional, so "+02:00" and "+0200" read the same. The minutes
      // are required: "+02" alone is refused.
      std::size_t next = at + 3;
      if (next < text.size() && text[next] == ':') {
        ++next;
      }
      const auto minutes = digits(next, 2);
      if (!hours || !minutes) {
        return std::nullopt;
      }
      offset_ms = sign * (*hours * 3600LL + *minutes * 60LL) * 1000;
      at = next + 2;
    }
    // Text left over after the zone is an error, so a time with trailing characters is not
    // accepted for its valid beginning.
    if (at != text.size()) {
      return std::nullopt;
    }
  }
  const int64_t days = date::sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted because the written time is local to it. "2024-05-01T01:30:00+02:00"
  // has 5400000 ms of day and an offset of 7200000 ms, which gives 23:30 UTC on 30 April.
  return days * 86'400'000LL + ms - offset_ms;
}

// UTC with three decimals and no zone letter. `trades_today` uses it inside its fallback key, so
// the same moment written with different offsets gives the same text.
std::string iso_ms(int64_t ms) {
  return date::format("%FT%T", date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
}

// The calendar day on which an instant falls in the zone, with the offset in force at that
// instant, daylight saving included. 02:00 UTC on 1 May is 22:00 on 30 April in New York, so it
// belongs to 30 April there.
date::year_month_day local_day(const date::time_zone* zone, int64_t ms) {
  const auto local = zone->to_local(date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
  return date::year_month_day(date::floor<date::days>(local));
}

std::string iso_day(const date::year_month_day& day) { return date::format("%F", day); }

// A missing or null member becomes "", and a value that is not a string becomes its JSON text. A
// numeric trade id can thus be compared and used as a key like a written one.
std::string text_of(const Json& row, std::string_view key) {
  const Json* value = find_member(row, key);
  if (value == nullptr || value->is_null()) {
    return {};
  }
  return value->is_string() ? value->get<std::string>() : value->dump();
}

Json token_json(const TokenRecord& record) { return to_json(record, TokenJson::Public); }

}  // namespace

// Counts the distinct entries of one account on the current day of the zone. Rows are reduced to
// keys in a set, so several rows of one trade count once. The zone is resolved before the first
// row is read: a bad name throws `std::invalid_argument` even for an empty journal, and the
// callers decide what to do with it.
Json trades_today(const Json& rows, const std::string& account, const std::string& zone_name, int64_t now_ms) {
  const date::time_zone* zone = zone_of(zone_name);
  const date::year_month_day today = local_day(zone, now_ms);
  static const std::set<std::string> SKIPPED = {"submitted", "pending",   "failed",     "rejected",
                                                "cancelled", "unknown", "unconfirmed"};
  std::set<std::string> keys;
  if (rows.is_array()) {
    for (const Json& row : rows) {
      if (!row.is_object()) {
        continue;
      }
      // A row with no account member counts as paper. A present value is compared exactly, without
      // the case folding that `action` and `status` get.
      const std::string row_account = row.contains("account") ? text_of(row, "account") : "paper";
      const std::string action = upper(text_of(row, "action"));
      if (row_account != account || (action != "OPEN" && action != "BUY")) {
        continue;
      }
      // Entries that failed or are not settled do not count. A row without a status passes,
      // because "" is not in the set.
      if (SKIPPED.contains(lower(text_of(row, "status")))) {
        continue;
      }
      // Only an explicit false excludes the row; a missing or non-boolean `confirmed` lets it
      // through.
      if (const Json* confirmed = find_member(row, "confirmed"); confirmed != nullptr && confirmed->is_boolean() &&
                                                                 !confirmed->get<bool>()) {
        continue;
      }
      std::string stamp = text_of(row, "timestamp");
      if (stamp.empty()) {
        stamp = text_of(row, "time");
      }
      // A row whose time is absent or unreadable cannot be placed on a day and is left out of the
      // count.
      const std::optional<int64_t> at = parse_iso_ms(stamp);
      if (!at || local_day(zone, *at) != today) {
        continue;
      }
      std::string key = text_of(row, "trade_id");
      if (key.empty()) {
        key = text_of(row, "signature");
      }
      if (key.empty()) {
        std::string mint = text_of(row, "mint");
        if (mint.empty()) {
          mint = text_of(row, "symbol");
        }
        // Without an id, the entry is recognised by mint (or symbol), time, quantity and price
        // together, so two equal rows count once and a different quantity makes a second trade.
        // The "id:" in front of real ids keeps them apart from these keys, which begin with "[".
        key = Json::array({mint, iso_ms(*at), member_or_null(row, "quantity"), member_or_null(row, "price")}).dump();
      } else {
        key = "id:" + key;
      }
      keys.insert(key);
    }
  }
  return Json{{"account", account},
              {"date", iso_day(today)},
              {"timezone", zone_name},
              {"count", static_cast<int64_t>(keys.size())}};
}

// Statistics of the CLOSE rows of the current UTC day; partial closes are left out. The day is
// matched as the leading text of the timestamp, so the date as written decides, with no zone
// conversion. No matching rows give zeros throughout.
Json journal_stats(const Json& rows, int64_t now_ms) {
  const std::string today =
      iso_day(date::year_month_day(date::floor<date::days>(date::sys_time<std::chrono::milliseconds>(
          std::chrono::milliseconds(now_ms)))));
  int64_t exits = 0;
  int64_t wins = 0;
  int64_t losses = 0;
  double pnl = 0.0;
  double cost = 0.0;
  double pct_sum = 0.0;
  if (rows.is_array()) {
    for (const Json& row : rows) {
      if (!row.is_object()) {
        continue;
      }
      const Json* action = find_member(row, "action");
      const Json* stamp = find_member(row, "timestamp");
      if (action == nullptr || !action->is_string() || action->get_ref<const std::string&>() != "CLOSE" ||
          stamp == nullptr || !stamp->is_string() || !stamp->get_ref<const std::string&>().starts_with(today)) {
        continue;
      }
      ++exits;
      const double value = number(find_member(row, "pnl"), 0.0);
      // A close at exactly 0 counts as a trade but as neither win nor loss, so wins and losses may
      // add up to less than `trades` and it lowers `win_rate`.
      wins += value > 0 ? 1 : 0;
      losses += value < 0 ? 1 : 0;
      pnl += value;
      const Json* quantity = find_member(row, "quantity");
      const Json* price = find_member(row, "price");
      // The size of the trade, from quantity times price when both are there, otherwise from the
      // SOL amount. A row with neither adds nothing to the divisor.
      if (quantity != nullptr && price != nullptr && !quantity->is_null() && !price->is_null()) {
        cost += std::abs(number(quantity, 0.0) * number(price, 0.0));
      } else if (const Json* sol = find_member(row, "amount_sol"); sol != nullptr && !sol->is_null()) {
        cost += std::abs(number(sol, 0.0));
      }
      pct_sum += number(find_member(row, "pnl_pct"), 0.0);
    }
  }
  double pnl_pct = 0.0;
  // Dividing the sums weighs trades by their size: results of 5 and -2 on sizes of 100 and 50 give
  // 3 / 150 = 0.02. With no size known, the plain mean of the rows' own percentages stands in,
  // which also avoids a division by zero.
  if (cost != 0.0) {
    pnl_pct = pnl / cost;
  } else if (exits > 0) {
    pnl_pct = pct_sum / static_cast<double>(exits);
  }
  return Json{{"date", today},
              {"trades", exits},
              {"wins", wins},
              {"losses", losses},
              {"win_rate", exits > 0 ? static_cast<double>(wins) / static_cast<double>(exits) : 0.0},
              {"pnl", pnl},
              {"pnl_pct", pnl_pct}};
}

DashboardReads::DashboardReads(DashboardReadParts parts) : parts_(std::move(parts)) {
  // These callbacks are later called without a test, so an empty one is refused here, at start,
  // and not in the middle of a request.
  if (!parts_.refreshed_wallet || !parts_.held_exit_view || !parts_.momentum_watch) {
    throw ValueError("The dashboard reads need the wallet refresh, the live exit estimate and the momentum watch");
  }
  // The ledger maps "account:strategy" to a scope with `rows` (mint to listed row) and
  // `suppressed` (mint to the signal bar it was retired with). A stored value that is not an
  // object is replaced by an empty ledger, because later code indexes it by key.
  Json loaded = parts_.storage.load_json(SIGNAL_LEDGER_FILE, Json::object());
  ledger_ = loaded.is_object() ? std::move(loaded) : Json::object();
}

int64_t DashboardReads::now_ms() const { return parts_.runtime.clock().now_ms(); }

std::string DashboardReads::selected_account() const {
  return account_named(parts_.settings().text("account", "paper"));
}

// The mints are copied out under the lock of whoever owns the positions, so callers can use the
// list with no lock held. Paper positions carry their mint in `symbol`. With no city the paper
// list is empty.
std::vector<std::string> DashboardReads::held_mints(const std::string& account) {
  std::vector<std::string> mints;
  if (account == "live") {
    parts_.engine.entries().with([&mints](const EntryState& state) {
      for (const auto& [mint, row] : state.positions.items()) {
        mints.push_back(mint);
      }
    });
  } else if (const std::shared_ptr<TavrinCity> city = parts_.city()) {
    std::lock_guard lock(city->lock());
    for (const Position& position : city->state.positions) {
      mints.push_back(position.symbol);
    }
  }
  return mints;
}

// Brings the ledger of the selected account and strategy up to date and returns its rows, newest
// first. The ledger lock is taken and released, then the market lock, then the ledger lock again;
// they are not nested here. Another request may change the ledger in between, which the merge
// tolerates: a row with no copied record just keeps its last values.
Json DashboardReads::_priority_snapshot_rows() {
  const std::string account = selected_account();
  // One snapshot of the settings serves the trigger test and the priority book alike, so both
  // judge the tokens by the same values even if a setting changes meanwhile.
  const Json settings = parts_.settings().snapshot();
  const std::string strategy = text_or_dump(find_member(settings, "primary_strategy"));
  const int64_t now = now_ms();
  const std::vector<std::string> held_list = held_mints(account);
  const std::set<std::string, std::less<>> held(held_list.begin(), held_list.end());

  // A Trend Wave short alert on the record: a confirmed short signal on ready data, a fresh
  // validated quote, and a signal bar that closed within the last minute.
  const auto short_alert = [now](const TokenRecord& record) -> const Json* {
    const Json* setup = record.primary_setup.get();
    if (setup == nullptr || text_of(*setup, "strategy") != "trend_wave") {
      return nullptr;
    }
    const Json* short_signal = find_member(*setup, "short_signal");
    const Json* ready = find_member(*setup, "data_ready");
    const Json* bar = find_member(*setup, "signal_bar");
    if (short_signal == nullptr || *short_signal != Json(true) || ready == nullptr || *ready != Json(true) ||
        bar == nullptr || !bar->is_number() || !is_validated(record) || !record.price_updated_at) {
      return nullptr;
    }
    const int64_t age = now - *record.price_updated_at;
    // `signal_bar` is the opening time of a one-minute bar, so it closes 60000 ms later. A bar of
    // 600000 alerts from 660000 up to but not including 720000. Negative ages, a bar still open or
    // a price stamped in the future, are refused as well.
    const double closed_for = static_cast<double>(now) - bar->get<double>() - 60000.0;
    if (age < 0 || age > 15000 || closed_for < 0 || closed_for >= 60000.0) {
      return nullptr;
    }
    // Points into the record's own setup, so it may be used only while that record lives: under
    // the market lock during the walk, or on the copies in `tokens` afterwards.
    return bar;
  };

  // 2. Copies of the token records this call can use: those listed in the scope's ledger
  // (refreshed below), those whose selected setup triggered, and the short alerts. The test
  // only reads the record, so the lock is held for the walk and the few copies, never for a
  // copy of the whole registry.
  const std::string scope_key = account + ":" + strategy;
  std::set<std::string, std::less<>> listed;
  {
    std::lock_guard lock(ledger_lock_);
    if (const Json* rows = find_member(find_member(ledger_, scope_key), "rows"); rows != nullptr && rows->is_object()) {
      for (const auto& [mint, row] : rows->items()) {
        listed.insert(mint);
      }
    }
  }
  const bool shorts = strategy == "trend_wave";
  std::vector<TokenRecord> tokens;
  {
    std::lock_guard lock(parts_.market.lock);
    std::size_t place = 0;
    parts_.market.read_tokens([&](const TokenRecord& record) {
      // A setup that has not triggered cannot list: most records are passed over on that
      // one look, without the full test (which reads the settings).
      if (place >= setup_looks_.size()) {
        // The cache is indexed by place in the walk and is touched only under the market lock. It
        // may be matched by place because stamp and mint are compared too: when tokens shift, the
        // entry is just worked out again.
        setup_looks_.resize(place + 1);
      }
      SetupLook& look = setup_looks_[place++];
      // A stamp of 0 marks an entry not filled yet. An equal stamp is taken to mean an unchanged
      // record, so code that changes a setup without a new stamp would leave `triggered` stale
      // here.
      if (look.stamp.value == 0 || !(look.stamp == record.change_stamp) || !(look.mint == record.mint)) {
        const Json* setup = record.primary_setup.get();
        look.mint = record.mint;
        look.stamp = record.change_stamp;
        look.triggered = setup != nullptr && true_at(*setup, "triggered");
      }
      const bool fired = look.triggered && triggered_setup(record, settings, now);
      if (fired || listed.contains(record.mint.str()) || (shorts && short_alert(record) != nullptr)) {
        tokens.push_back(record);
      }
    });
    // Drops the entries past the last token when the registry has shrunk, so the cache does not
    // outgrow it.
    setup_looks_.resize(place);
  }
  // Holds pointers into `tokens`, which must not grow or be reordered from here on.
  std::map<std::string, const TokenRecord*, std::less<>> by_mint;
  for (const TokenRecord& record : tokens) {
    by_mint[record.mint.str()] = &record;
  }

  // 3-4. Incoming rows: the selected-priority book, and Trend Wave short alerts.
  std::vector<Json> incoming = parts_.priorities.snapshot(tokens, settings, held, now);
  if (shorts) {
    for (const TokenRecord& record : tokens) {
      const Json* bar = short_alert(record);
      if (bar == nullptr) {
        continue;
      }
      Json row = token_json(record);
      row["strategy"] = strategy;
      row["account"] = account;
      row["strategy_name"] = "Trend Wave SHORT";
      row["direction"] = "short";
      row["strategy_triggered"] = true;
      // These flags mark the row as a notice that leads to no order. `direction` is what the
      // refresh below uses to keep buy decisions and spot positions from changing its status.
      row["attention_only"] = false;
      row["entry_approved"] = false;
      row["execution_supported"] = false;
      row["signal_bar"] = *bar;
      row["priority_since"] = now;
      row["near_ema_confirmed"] = false;
      row["status"] = "SHORT signal — alerts only; spot short execution unavailable";
      row["priority_state"] = row["status"];
      row["priority_reason"] = "Trend Wave SHORT confirmed — notification only; no spot short order";
      row["entry_reason"] = "No short order will be submitted by the spot executor";
      incoming.push_back(std::move(row));
    }
  }

  std::vector<Json> out;
  // Held to the end of the method, the save included, so a concurrent pass cannot write an older
  // ledger over a newer one.
  std::lock_guard lock(ledger_lock_);
  // Only this scope changes below: its copy tells whether the file needs saving.
  const Json* existing = find_member(ledger_, scope_key);
  const bool was_present = existing != nullptr;
  // Copied before `ledger_[scope_key]` below, which creates a missing scope and would hide that it
  // was absent. The copy is also what the changed scope is compared with.
  const Json before = was_present ? *existing : Json();
  Json& scope = ledger_[scope_key];
  if (!scope.is_object()) {
    scope = Json::object();
  }
  if (!scope["rows"].is_object()) {
    scope["rows"] = Json::object();
  }
  if (!scope["suppressed"].is_object()) {
    scope["suppressed"] = Json::object();
  }
  Json& rows = scope["rows"];
  Json& suppressed = scope["suppressed"];

  // 6. Merge the incoming rows.
  for (Json& row : incoming) {
    const std::string mint = text_of(row, "mint");
    if (mint.empty()) {
      continue;
    }
    const double bar = number(find_member(row, "signal_bar"), 0.0);
    // A retired mint stays out for as long as its signal comes from the same bar. With
    // 1700000000000 suppressed, a row with that bar is skipped and one with 1700000060000 is
    // listed again. A missing bar reads as 0 on both sides and so matches too.
    if (const Json* gone = find_member(suppressed, mint); gone != nullptr && number(gone, 0.0) == bar) {
      continue;
    }
    const Json* previous = find_member(rows, mint);
    // A denied row is left as it is until its removal time; merging would put a fresh signal's
    // status over the reason for the denial.
    if (previous != nullptr && previous->contains("denied_at")) {
      continue;
    }
    Json merged = previous != nullptr && previous->is_object() ? *previous : Json::object();
    // The time of first listing survives the merge, overriding what the incoming row says. It
    // decides the sort order and which decisions count as recent, so renewing it at each poll
    // would keep moving rows to the top.
    const Json since = merged.contains("priority_since") ? merged["priority_since"] : Json(now);
    for (auto& [key, value] : row.items()) {
      merged[key] = value;
    }
    merged["priority_since"] = since;
    rows[mint] = std::move(merged);
  }

  // 7. Refresh, decide, retire.
  std::vector<std::string> retired;
  for (auto& [mint, row] : rows.items()) {
    const auto found = by_mint.find(mint);
    const TokenRecord* record = found != by_mint.end() ? found->second : nullptr;
    const bool is_short = text_of(row, "direction") == "short";
    if (record != nullptr) {
      if (record->price) {
        row["price"] = *record->price;
      }
      if (record->market_cap) {
        row["market_cap"] = *record->market_cap;
      }
      if (record->liquidity) {
        row["liquidity"] = *record->liquidity;
      }
      // Taken from the public JSON form, so the ledger shows the price change in the same shape as
      // the token lists do.
      if (const Json token = token_json(*record); token.contains("price_change")) {
        row["price_change"] = token["price_change"];
      }
      if (record->price_updated_at) {
        row["price_updated_at"] = *record->price_updated_at;
      }
      if (!is_short && record->signal_decision) {
        const SignalDecision& decision = *record->signal_decision;
        const double since = number(find_member(row, "priority_since"), 0.0);
        // A decision counts only if it was made for this account and strategy and not before the
        // row was listed; an older one belongs to an earlier signal and would deny the new one at
        // once.
        if (decision.account.str() == account && decision.strategy.str() == strategy &&
            static_cast<double>(decision.at) >= since) {
          row["status"] = !decision.reason.str().empty() ? decision.reason.str() : decision.state.str();
          // The removal time is set once. Without the `denied_at` test each poll would push it
          // another 10 seconds ahead and the row would never leave.
          if (decision.state.str() == "denied" && !row.contains("denied_at")) {
            row["denied_at"] = now;
            row["remove_at"] = now + DENIED_LINGER_MS;
            row["rejection_reason"] = !decision.reason.str().empty() ? decision.reason.str() : "Entry denied";
          }
        }
      }
    }
    // Comes after the decision so that an open position has the last word on the status. Shorts
    // are left out because the position held is a spot holding, not the short.
    if (!is_short && held.contains(mint)) {
      row["status"] = "Position open";
    }
    if (const Json* remove_at = find_member(row, "remove_at");
        remove_at != nullptr && remove_at->is_number() && remove_at->get<double>() <= static_cast<double>(now)) {
      // Remembering the bar keeps the merge of the next pass from listing the same signal again.
      // The erasing waits until after the loop, since removing a member here would disturb the
      // iteration over `rows`.
      suppressed[mint] = number(find_member(row, "signal_bar"), 0.0);
      retired.push_back(mint);
      continue;
    }
    out.push_back(row);
  }
  for (const std::string& mint : retired) {
    rows.erase(mint);
  }

  // 8. Save only what changed.
  if (!was_present || scope != before) {
    parts_.storage.save_json(SIGNAL_LEDGER_FILE, ledger_);
  }
  // The mint settles equal times, so rows listed in the same pass keep a steady order from poll to
  // poll.
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) {
    const double sa = number(find_member(a, "priority_since"), 0.0);
    const double sb = number(find_member(b, "priority_since"), 0.0);
    if (sa != sb) {
      return sa > sb;
    }
    return text_of(a, "mint") < text_of(b, "mint");
  });
  return Json(std::move(out));
}

// Empties the list of the selected scope and returns the mints it removed. The update takes
// `ledger_lock_` itself, so it has to finish before the lock is taken below.
std::vector<std::string> DashboardReads::clear_priority_ledger() {
  // Brings the ledger up to date first, so a row listed a moment ago is cleared as well.
  _priority_snapshot_rows();
  const std::string account = selected_account();
  const std::string strategy = text_or_dump(find_member(parts_.settings().snapshot(), "primary_strategy"));
  std::vector<std::string> cleared;
  std::lock_guard lock(ledger_lock_);
  Json& scope = ledger_[account + ":" + strategy];
  if (!scope.is_object() || !scope["rows"].is_object()) {
    return cleared;
  }
  if (!scope["suppressed"].is_object()) {
    scope["suppressed"] = Json::object();
  }
  for (const auto& [mint, row] : scope["rows"].items()) {
    // Suppressed with its bar, as on retirement; otherwise the next poll would list the still
    // active signal again. A signal on a later bar comes back.
    scope["suppressed"][mint] = number(find_member(row, "signal_bar"), 0.0);
    cleared.push_back(mint);
  }
  scope["rows"] = Json::object();
  if (!cleared.empty()) {
    parts_.storage.save_json(SIGNAL_LEDGER_FILE, ledger_);
  }
  return cleared;
}

// The watch rows of the selected account and strategy, or an empty array when the watch is off,
// absent or has nothing to show. These exits come before the position and market locks, so an idle
// watch costs little per poll.
Json DashboardReads::_momentum_snapshot_rows() {
  const Json settings = parts_.settings().snapshot();
  if (!true_at(settings, "momentum_watch_enabled")) {
    return Json::array();
  }
  // The shared pointer keeps the book alive for the whole call, even if its owner replaces it
  // meanwhile.
  const std::shared_ptr<MomentumWatch> book = parts_.momentum_watch();
  if (!book) {
    return Json::array();
  }
  const std::string account = selected_account();
  const std::string strategy = text_or_dump(find_member(settings, "primary_strategy"));
  const std::vector<Json> attention = book->snapshot(account, strategy, now_ms());
  if (attention.empty()) {
    return Json::array();
  }
  const std::vector<std::string> held_list = held_mints(account);
  const std::set<std::string> held(held_list.begin(), held_list.end());
  // Just the tokens named by the attention rows are converted under the market lock, once per
  // mint. A mint the market no longer has gets no entry here.
  std::unordered_map<std::string, Json> tokens;
  {
    std::lock_guard lock(parts_.market.lock);
    for (const Json& row : attention) {
      const std::string mint = text_of(row, "mint");
      if (tokens.contains(mint)) {
        continue;
      }
      if (const TokenRecord* record = std::as_const(parts_.market).tokens_locked().find(mint)) {
        tokens.emplace(mint, to_json(*record));
      }
    }
  }
  // The first list is empty because the priority rows travel separately, as `rows` in the
  // `priorities` reply; this result holds the watch rows alone.
  return Json(merge_priority_rows({}, attention, tokens, account, strategy, held));
}

web::Reply DashboardReads::bots_activity(const web::Request&) {
  const std::string account = selected_account();
  Json roles = Json::array();
  for (const auto& [role, authority] : AUTHORITY) {
    std::string name(role);
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    roles.push_back(Json{{"id", role}, {"name", name}, {"authority", authority}});
  }
  // A stored null is possible besides a missing setting, hence the second test in the reply: the
  // dashboard gets an object either way.
  Json restrictions = parts_.settings().get("platform_restrictions", Json::object());
  return web::Reply::json(Json{{"account", account},
                               {"roles", std::move(roles)},
                               {"activity", parts_.activity.recent(account, 200)},
                               {"restrictions", restrictions.is_null() ? Json::object() : restrictions},
                               {"restriction_coverage", "Operator-configured rules only"}});
}

web::Reply DashboardReads::priorities(const web::Request&) {
  return web::Reply::json(Json{{"account", selected_account()},
                               {"strategy", parts_.settings().get("primary_strategy", nullptr)},
                               {"rows", _priority_snapshot_rows()},
                               {"watch_rows", _momentum_snapshot_rows()},
                               {"updated_at", now_ms()}});
}

// One poll of the activity feed, with positions and figures. The client sends the returned
// `cursor` back as `after` to go on from there. A malformed cursor is answered with 400 before
// anything is read; a negative one counts as 0.
web::Reply DashboardReads::control_room(const web::Request& request) {
  int64_t cursor = 0;
  if (request.has_query("after")) {
    const std::optional<int64_t> after = whole_text(request.query_value("after"));
    if (!after) {
      return error_reply("Invalid activity cursor", 400);
    }
    cursor = std::max<int64_t>(*after, 0);
  }
  const std::string zone = request.has_query("timezone") ? request.query_value("timezone") : "UTC";
  const std::string account = selected_account();
  Json events = parts_.activity.since(account, cursor, CONTROL_ROOM_LIMIT);

  // Positions of the account, copied under their owner's lock.
  std::vector<Json> positions;
  // Read inside the same entry-lock visit as the positions, so the flag and the list describe one
  // moment. It stays false for the paper account.
  bool pending_order = false;
  if (account == "live") {
    parts_.engine.entries().with([&](const EntryState& state) {
      for (const auto& [mint, row] : state.positions.items()) {
        Json copy = row;
        if (!copy.contains("mint")) {
          copy["mint"] = mint;
        }
        positions.push_back(std::move(copy));
      }
      pending_order = state.live_buy_pending || !state.pending_buy.is_null();
    });
    // Each position's live exit estimate, on a copy of its token record (the market lock is
    // taken inside the copy, after the entry lock was let go).
    for (Json& position : positions) {
      const std::string mint = text_of(position, "mint");
      const std::optional<TokenRecord> token = parts_.market.token_copy(mint);
      position["live_exit_estimate"] = parts_.held_exit_view(mint, position, token ? token_json(*token) : Json::object());
    }
  } else if (const std::shared_ptr<TavrinCity> city = parts_.city()) {
    std::lock_guard lock(city->lock());
    for (const Position& position : city->state.positions) {
      Json copy = position;
      copy["mint"] = position.symbol;
      positions.push_back(std::move(copy));
    }
  }

  // The position's mint in place of its trade id or signature.
  std::map<std::string, std::string> mint_of;
  for (const Json& position : positions) {
    const std::string mint = text_of(position, "mint");
    for (const char* key : {"trade_id", "signature"}) {
      const std::string ref = text_of(position, key);
      if (!ref.empty()) {
        mint_of[ref] = mint;
        mint_of["live:" + ref] = mint;
      }
    }
  }
  int64_t last = cursor;
  if (events.is_array()) {
    for (Json& row : events) {
      if (const auto found = mint_of.find(text_of(row, "mint")); found != mint_of.end()) {
        row["mint"] = found->second;
      }
      // The id of the last event in list order becomes the next cursor. With no events, or a row
      // without a readable id, the previous value stands and the client asks from the same place
      // again.
      last = static_cast<int64_t>(number(find_member(row, "id"), static_cast<double>(last)));
    }
  }

  const std::shared_ptr<const Json> journal = parts_.journals.rows(account);
  std::vector<Json> journal_rows;
  if (journal && journal->is_array()) {
    journal_rows.assign(journal->begin(), journal->end());
  }
  Json day;
  // A bad time zone falls back to UTC here, so it does not cost the client the whole feed.
  // `trades_today_route` answers the same mistake with 400.
  try {
    day = trades_today(journal ? *journal : Json::array(), account, zone, now_ms());
  } catch (const std::invalid_argument&) {
    day = trades_today(journal ? *journal : Json::array(), account, "UTC", now_ms());
  }

  // Sums the closing rows of the whole journal, not just of today. Partial closes and sells count
  // here, unlike in `journal_stats`.
  double realized = 0.0;
  static const std::set<std::string> OPEN_STATES = {"pending", "submitted", "failed", "rejected"};
  for (const Json& row : journal_rows) {
    const std::string action = text_of(row, "action");
    if ((action != "CLOSE" && action != "PARTIAL_CLOSE" && action != "SELL") ||
        OPEN_STATES.contains(text_of(row, "status"))) {
      continue;
    }
    // A `pnl_usd` member is preferred. Without it a paper row falls back to `pnl`, while a live
    // row adds nothing.
    if (const Json* usd = find_member(row, "pnl_usd"); usd != nullptr) {
      realized += number(usd, 0.0);
    } else if (account != "live") {
      realized += number(find_member(row, "pnl"), 0.0);
    }
  }
  // No positions give 0, but a single position without a numeric estimate gives null, since a
  // partial sum would pass for the total. Estimates of 12.5 and -2.5 give 10; if one of them is
  // missing the result is null.
  Json open_pnl = 0.0;
  if (!positions.empty()) {
    double sum = 0.0;
    bool every = true;
    for (const Json& position : positions) {
      const Json* estimate = find_member(position, account == "live" ? "live_exit_estimate" : "paper_exit_estimate");
      const Json* usd = estimate != nullptr ? find_member(*estimate, "pnl_usd") : nullptr;
      if (usd == nullptr || !usd->is_number()) {
        every = false;
        break;
      }
      sum += usd->get<double>();
    }
    open_pnl = every ? Json(sum) : Json(nullptr);
  }

  const int64_t returned = events.is_array() ? static_cast<int64_t>(events.size()) : 0;
  return web::Reply::json(Json{{"account", account},
                               {"events", events},
                               {"cursor", last},
                               {"has_more", returned == CONTROL_ROOM_LIMIT},
                               {"workflow_version", WORKFLOW_VERSION},
                               {"entered_trades", entered_positions(positions, journal_rows, account)},
                               {"pending_order", account == "live" && pending_order},
                               {"metrics",
                                Json{{"realized_pnl", realized},
                                     {"trades_today", day["count"]},
                                     {"open_pnl", open_pnl},
                                     {"pnl_label", "Exit P&L"}}},
                               {"role_authority", authority_json()},
                               {"server_time", now_ms()}});
}

web::Reply DashboardReads::trades_today_route(const web::Request& request) {
  const std::string zone = request.has_query("timezone") ? request.query_value("timezone") : "UTC";
  const std::string account = selected_account();
  const std::shared_ptr<const Json> journal = parts_.journals.rows(account);
  try {
    return web::Reply::json(trades_today(journal ? *journal : Json::array(), account, zone, now_ms()));
  } catch (const std::invalid_argument&) {
    return error_reply("Choose a valid timezone", 400);
  }
}

// Asks for a refresh only when both the public and the private key are set; otherwise it replies
// with an empty wallet and an explanation, with the normal status. The keys are tested for being
// empty and do not enter the reply.
web::Reply DashboardReads::wallet(const web::Request&) {
  const EnvStore& env = parts_.runtime.env();
  const bool configured =
      !env.get_or("SOLANA_PUBLIC_KEY", "").empty() && !env.get_or("SOLANA_PRIVATE_KEY", "").empty();
  if (!configured) {
    return web::Reply::json(Json{{"sol", 0}, {"tokens", Json::array()}, {"error", "Wallet is not configured."}});
  }
  return web::Reply::json(parts_.refreshed_wallet());
}

// The refresh runs first, so the listing and the health read afterwards include its result. If a
// step throws, the partly built reply is dropped and a 502 carries the first 240 characters of the
// failure.
web::Reply DashboardReads::market_refresh(const web::Request&) {
  try {
    Json reply = parts_.market.refresh_now().to_json();
    // The in-scope listing and the market health, as the token list shows them.
    Json tokens = Json::array();
    for (const TokenRecord& record : parts_.market.recent_tokens(0, true)) {
      tokens.push_back(token_json(record));
    }
    reply["tokens"] = std::move(tokens);
    reply["feed"] = parts_.market.health();
    return web::Reply::json(std::move(reply));
  } catch (const std::exception& failure) {
    return error_reply(std::string(failure.what()).substr(0, 240), 502);
  }
}

// An empty query is answered without a search. A failed search still carries an empty `coins`
// array beside the error, so a client can read the list in both cases.
web::Reply DashboardReads::coins(const web::Request& request) {
  const std::string query = request.query_value("q");
  if (query.empty()) {
    return web::Reply::json(Json{{"coins", Json::array()}});
  }
  try {
    Json coins = Json::array();
    for (const TokenRecord& record : parts_.market.search(query)) {
      coins.push_back(token_json(record));
    }
    return web::Reply::json(Json{{"coins", std::move(coins)}});
  } catch (const std::exception& failure) {
    return web::Reply::json(Json{{"coins", Json::array()}, {"error", failure.what()}}, 502);
  }
}

web::Reply DashboardReads::candidate_outcomes(const web::Request&) {
  // The cast gives null both when the market has no store and when it has one of another type; the
  // download is then an empty object.
  auto* store = dynamic_cast<CandidateOutcomes*>(parts_.market.candidate_outcome_store());
  web::Reply reply = web::Reply::json(store != nullptr ? store->export_samples() : Json::object());
  reply.set_header("Content-Disposition", "attachment; filename=\"tavrin_candidate_outcomes.json\"");
  return reply;
}

// The `account` parameter, when given, wins over the selected account, and any value other than
// "live" means paper. Changes of stop and limit orders are filtered out of the reply, and an
// absent journal gives an empty array.
web::Reply DashboardReads::journal(const web::Request& request) {
  const std::string account = request.has_query("account") ? account_named(request.query_value("account")) : selected_account();
  const std::shared_ptr<const Json> rows = parts_.journals.rows(account);
  Json out = Json::array();
  if (rows && rows->is_array()) {
    for (const Json& row : *rows) {
      const std::string action = text_of(row, "action");
      if (action != "STOP_UPDATE" && action != "LIMIT_UPDATE") {
        out.push_back(row);
      }
    }
  }
  return web::Reply::json(std::move(out));
}

web::Reply DashboardReads::journal_stats_route(const web::Request& request) {
  const std::string account = request.has_query("account") ? account_named(request.query_value("account")) : selected_account();
  // Through the read cache, which reads the files again whenever one of them changed: a
  // parse of a large journal at every poll would cost more than the statistics themselves.
  const std::shared_ptr<const Json> rows = parts_.journals.rows(account);
  return web::Reply::json(journal_stats(rows ? *rows : Json::array(), now_ms()));
}

// The handlers capture `this`, so this object has to outlive the router they are registered with.
// The same holds for `register_routes`.
void DashboardReads::register_early_routes(web::Router& router) {
  router.get("/api/bots/activity", [this](const web::Request& request) { return bots_activity(request); });
  router.get("/api/priorities", [this](const web::Request& request) { return priorities(request); });
  router.get("/api/control-room", [this](const web::Request& request) { return control_room(request); });
  router.get("/api/trades/today", [this](const web::Request& request) { return trades_today_route(request); });
}

void DashboardReads::register_routes(web::Router& router) {
  router.get("/api/wallet", [this](const web::Request& request) { return wallet(request); });
  // A POST, unlike its neighbours, because it makes the market fetch anew and does not just read
  // state.
  router.post("/api/market/refresh", [this](const web::Request& request) { return market_refresh(request); });
  router.get("/api/coins", [this](const web::Request& request) { return coins(request); });
  router.get("/api/candidate-outcomes", [this](const web::Request& request) { return candidate_outcomes(request); });
  router.get("/api/journal", [this](const web::Request& request) { return journal(request); });
  router.get("/api/journal/stats", [this](const web::Request& request) { return journal_stats_route(request); });
}

}  // namespace tavrin
