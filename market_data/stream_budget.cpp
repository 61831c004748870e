/*
 * Counts stream events per UTC day and tells from the count whether optional subscriptions are
 * allowed. `record` adds to an in-memory map, and `commit_locked` moves that map into SQLite,
 * called from the writer thread, `flush`, or `record` itself when there is no spacing. `snapshot`
 * adds the stored and the uncommitted counts of today. All of them share one lock and one error
 * text; once that is set, `record` refuses events and `snapshot` reports no count.
 */
#include "market_data/stream_budget.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdio>

#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "platform/sqlite_wal.h"

namespace tavrin {

namespace {

constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};

// A whole number written plainly (optional sign, digits); anything else is absent.
std::optional<int64_t> whole_text(std::string_view raw) {
  const std::string_view text = trim_spaces_and_newlines(raw);
  std::size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  // Rejects empty text and a lone sign. At most 18 digits are taken because any such number fits
  // in 64 bits, so `stoll` below cannot overflow.
  if (at >= text.size() || text.size() - at > 18) {
    return std::nullopt;
  }
  for (std::size_t i = at; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
  }
  return std::stoll(std::string(text));
}

}  // namespace

std::string utc_date(int64_t epoch_ms) {
  // Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
  int64_t days = epoch_ms / 86'400'000;
  // Division truncates toward zero, so times before 1970 need one day less: -1 ms gives 0, then
  // -1, which is 1969-12-31.
  if (epoch_ms % 86'400'000 < 0) {
    --days;
  }
  // Moves day 0 to 0000-03-01. Years then begin in March, which puts the leap day at the end of a
  // year, and split into eras of 400 years or 146097 days.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  // Takes out the leap days before dividing by 365. For 1970-01-01 the day of era is 135080, which
  // gives (135080 - 92 + 3 - 0) / 365 = 369.
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  // `mp` counts months from March = 0. Day of year 306 gives 10, so the month is 1 and the day 1;
  // January and February belong to the next civil year, hence 1969 + 1.
  const int64_t mp = (5 * day_of_year + 2) / 153;
  const int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  char out[48];
  std::snprintf(out, sizeof(out), "%04lld-%02lld-%02lld", static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day));
  return out;
}

Json to_json(const StreamAllowanceSnapshot& snapshot) {
  Json out = Json::object();
  out["day"] = snapshot.day;
  out["timezone"] = "UTC";
  out["events"] = snapshot.events ? Json(*snapshot.events) : Json(nullptr);
  out["daily_events"] = snapshot.daily_events;
  out["reserve_events"] = snapshot.reserve_events;
  out["optional_allowed"] = snapshot.optional_allowed;
  out["estimated_sol"] = snapshot.estimated_sol ? Json(*snapshot.estimated_sol) : Json(nullptr);
  out["error"] = snapshot.error;
  out["hard_billing_cap"] = false;
  out["policy"] = "Held-position streams remain active; allowance may be exceeded";
  return out;
}

StreamBudget::StreamBudget(std::filesystem::path path, int64_t daily_events, int64_t reserve_events,
                           const Clock& clock, std::chrono::milliseconds commit_spacing)
    : path_(std::move(path)),
      limit_(daily_events),
      reserve_(reserve_events),
      clock_(clock),
      commit_spacing_(commit_spacing) {
  // Checked before the thread starts, so a throw here leaves nothing to join.
  if (daily_events < 1 || reserve_events < 0 || reserve_events >= daily_events) {
    throw ValueError(std::string(STREAM_ALLOWANCE_INVALID));
  }
  // Must come before the thread starts, as it sets `db_` without taking the lock.
  open_store();
  writer_ = std::thread([this] { writer_loop(); });
}

StreamBudget::~StreamBudget() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) {
    writer_.join();
  }
}

std::unique_ptr<StreamBudget> StreamBudget::from_env(const std::filesystem::path& path, const EnvStore& env,
                                                     const Clock& clock, std::chrono::milliseconds commit_spacing) {
  const auto read = [&env](std::string_view name, int64_t fallback) -> std::optional<int64_t> {
    const auto raw = env.get(name);
    if (!raw) {
      return fallback;
    }
    return whole_text(*raw);
  };
  const auto limit = read("TAVRIN_PUMP_DAILY_EVENTS", DEFAULT_DAILY_EVENTS);
  const auto reserve = read("TAVRIN_PUMP_RESERVE_EVENTS", DEFAULT_RESERVE_EVENTS);
  if (limit && reserve && *limit >= 1 && *reserve >= 0 && *reserve < *limit) {
    return std::make_unique<StreamBudget>(path, *limit, *reserve, clock, commit_spacing);
  }
  auto budget = std::make_unique<StreamBudget>(path, DEFAULT_DAILY_EVENTS, DEFAULT_RESERVE_EVENTS, clock, commit_spacing);
  // Blocks only after construction, so if the store also failed to open, that earlier error is the
  // one that stays.
  budget->block(STREAM_ALLOWANCE_SETTINGS_INVALID);
  return budget;
}

void StreamBudget::open_store() {
  try {
    if (path_.has_parent_path()) {
      std::filesystem::create_directories(path_.parent_path());
    }
    auto db = std::make_unique<SQLite::Database>(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                 static_cast<int>(BUSY_TIMEOUT.count()));
    enable_write_ahead_log(*db, BUSY_TIMEOUT);
    db->exec("PRAGMA synchronous=FULL");
    SQLite::Transaction transaction(*db);
    db->exec("CREATE TABLE IF NOT EXISTS stream_daily(day TEXT PRIMARY KEY, events INTEGER NOT NULL CHECK(events >= 0))");
    transaction.commit();
    // Assigned last: a failure in any step above leaves `db_` null, and no half-prepared store is
    // used.
    db_ = std::move(db);
  } catch (const std::exception&) {
    block(STREAM_ACCOUNTING_UNAVAILABLE);
  }
}

void StreamBudget::block(std::string_view error) {
  std::lock_guard guard(lock_);
  if (error_.empty()) {
    error_ = std::string(error);
  }
}

std::string StreamBudget::error() const {
  std::lock_guard guard(lock_);
  return error_;
}

void StreamBudget::set_limit(int64_t limit) {
  // The reserve is never negative, so a limit above it is also at least 1.
  if (limit <= reserve_) {
    throw ValueError(std::string(STREAM_ALLOWANCE_INVALID));
  }
  limit_.store(limit);
}

bool StreamBudget::record() {
  std::lock_guard guard(lock_);
  if (!error_.empty() || !db_) {
    return false;
  }
  // Only the first event of a batch sets the time. Later ones do not push the commit back, so a
  // steady stream cannot delay it forever.
  if (pending_.empty()) {
    first_pending_ = std::chrono::steady_clock::now();
  }
  ++pending_[utc_date(clock_.now_ms())];
  // Without spacing the event is committed before returning, and the result tells whether that
  // worked. Otherwise true means only that the event was counted in memory.
  if (commit_spacing_.count() <= 0) {
    return commit_locked();
  }
  wake_.notify_all();
  return true;
}

bool StreamBudget::commit_locked() {
  if (pending_.empty()) {
    return true;
  }
  if (!error_.empty() || !db_) {
    pending_.clear();
    return false;
  }
  try {
    SQLite::Transaction transaction(*db_);
    // The upsert adds to the stored count, so several batches, or a restart on the same day,
    // accumulate: 120 stored plus 30 pending gives 150.
    SQLite::Statement add(*db_,
                          "INSERT INTO stream_daily(day,events) VALUES(?,?) "
                          "ON CONFLICT(day) DO UPDATE SET events=events+excluded.events");
    for (const auto& [day, events] : pending_) {
      add.bind(1, day);
      add.bind(2, events);
      add.exec();
      add.reset();
    }
    transaction.commit();
    pending_.clear();
    return true;
  } catch (const std::exception&) {
    // The transaction rolls back when it goes out of scope. The batch is dropped, and the error
    // set here makes `record` refuse further events.
    pending_.clear();
    error_ = std::string(STREAM_ACCOUNTING_FAILED);
    return false;
  }
}

bool StreamBudget::flush() {
  std::lock_guard guard(lock_);
  return commit_locked();
}

void StreamBudget::writer_loop() {
  std::unique_lock guard(lock_);
  while (true) {
    wake_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) {
      commit_locked();
      return;
    }
    const auto due = first_pending_ + commit_spacing_;
    // Waits only for a stop or the due time; new events wake it but do not end the wait, and they
    // join the same batch.
    if (wake_.wait_until(guard, due, [this] { return stopping_; })) {
      commit_locked();
      return;
    }
    commit_locked();
  }
}

StreamAllowanceSnapshot StreamBudget::snapshot() {
  std::lock_guard guard(lock_);
  StreamAllowanceSnapshot out;
  out.day = utc_date(clock_.now_ms());
  out.daily_events = limit_.load();
  out.reserve_events = reserve_;
  if (error_.empty() && db_) {
    try {
      SQLite::Statement read(*db_, "SELECT events FROM stream_daily WHERE day=?");
      read.bind(1, out.day);
      int64_t events = read.executeStep() ? read.getColumn(0).getInt64() : 0;
      // The lock is held across both reads, so a batch being committed is neither missed nor
      // counted twice.
      if (const auto pending = pending_.find(out.day); pending != pending_.end()) {
        events += pending->second;
      }
      out.events = events;
    } catch (const std::exception&) {
      error_ = std::string(STREAM_ACCOUNTING_FAILED);
    }
  } else if (error_.empty()) {
    error_ = std::string(STREAM_ACCOUNTING_UNAVAILABLE);
  }
  out.error = error_;
  if (out.error.empty() && out.events) {
    out.estimated_sol = static_cast<double>(*out.events) * SOL_PER_EVENT;
    // With 5000 and 1000, 3999 events still allow optional subscriptions and 4000 do not.
    out.optional_allowed = *out.events < out.daily_events - out.reserve_events;
  } else {
    out.events.reset();
  }
  return out;
}

}  // namespace tavrin
