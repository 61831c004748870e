/*
 * Answers chat messages by word matching, screens the tokens of the latest account snapshot, and
 * takes settings changes through a request and approval cycle. Messages, tasks, requests and
 * applied settings are JSON rows in one SQLite table, while the snapshot lives in memory and is
 * replaced whole. A change starts as a pending request, from chat or directly, and reaches the
 * apply callback only through a later approval. The lock_ mutex covers the database and the
 * snapshot and is taken again by put while decide holds it, so it must allow that; pool_lock_
 * covers only the job queue and stop flag.
 */
#include "agent_team/agent_office.h"

#include <re2/re2.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "platform/errors.h"
#include "platform/sqlite_wal.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

std::string office_uuid() {
  // One generator per thread: a shared one would need a lock, and a new one per call would have to
  // be seeded each time.
  static thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

// The first `limit` code points of UTF-8 text (a cut never splits a character).
std::string cut_chars(const std::string& text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the two bytes of "é"
    // count once. The cut falls on the first byte of the character after the limit.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) {
        return text.substr(0, i);
      }
      ++count;
    }
  }
  return text;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(blanks);
  // Text made only of blanks must leave here, as the length below is computed from a found
  // position.
  if (first == std::string::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A posted value as text: strings as they are, other values in their JSON form.
std::string as_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The pointer leads into the object and is good only while that object lives unchanged. A value
// that is no object has no members, so callers may pass whatever was posted.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Json member_or_null(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value ? *value : Json();
}

// A list member's first `limit` entries that are objects, each reduced to `keys` (as far as
// present). Anything but a list is an empty list.
Json reduced_list(const Json& raw, std::string_view key, size_t limit,
                  std::initializer_list<std::string_view> keys) {
  Json out = Json::array();
  const Json* list = member(raw, key);
  if (list == nullptr || !list->is_array()) {
    return out;
  }
  size_t taken = 0;
  for (const Json& item : *list) {
    // Entries skipped for not being objects count too, so the limit bounds how many are looked at.
    // With a limit of 3 and a null in second place, two rows come out.
    if (taken++ == limit) {
      break;
    }
    if (!item.is_object()) {
      continue;
    }
    Json reduced = Json::object();
    for (std::string_view name : keys) {
      if (const Json* value = member(item, name)) {
        reduced[std::string(name)] = *value;
      }
    }
    out.push_back(std::move(reduced));
  }
  return out;
}

// A screening input as a number: absent, null or "" read as 0; a number (not a boolean) as
// itself; a text that is wholly a number as that number. Anything else is not a number.
std::optional<double> evidence_number(const Json& token, std::string_view key) {
  const Json* value = member(token, key);
  if (value == nullptr || value->is_null()) {
    return 0.0;
  }
  if (value->is_number()) {
    return value->get<double>();
  }
  if (value->is_string()) {
    const std::string text = trimmed(value->get<std::string>());
    if (text.empty()) {
      // Only a truly empty text reads as 0; one made of blanks is not a number.
      return value->get<std::string>().empty() ? std::optional<double>(0.0) : std::nullopt;
    }
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // The parse must use up the whole text, so "12abc" is refused. Texts such as "nan" and "inf"
    // do parse, and evaluate turns them away by its finiteness test.
    if (end != text.c_str() + text.size()) {
      return std::nullopt;
    }
    return parsed;
  }
  return std::nullopt;
}

std::string money(const Json& value) {
  if (!value.is_number() || !std::isfinite(value.get<double>())) {
    return "unavailable";
  }
  char text[64];
  // The sign is always printed: 1.25 gives "$+1.2500" and -0.5 gives "$-0.5000". A value too long
  // for the buffer is cut, not written past its end.
  std::snprintf(text, sizeof text, "$%+.4f", value.get<double>());
  return text;
}

struct ChangeBounds {
  std::string_view key;
  int64_t low;
  int64_t high;
};
// The settings that can be requested, with both bounds included. The limits are enforced when a
// request is made; approval checks only that the stored value is a whole number.
constexpr ChangeBounds CHANGE_BOUNDS[] = {{"scan_batch", 1, 8}, {"daily_events", 100, 100000}};

// Words match anywhere, also inside longer ones, so "learn" covers "learning" and "opportunit"
// both singular and plural.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&text](std::string_view word) { return text.find(word) != std::string::npos; });
}

// The number after a change word: digits as a JSON number (a run too long for a whole number
// becomes a real that no bound admits).
Json change_number(const std::string& digits) {
  // Up to 15 digits fit int64_t and double exactly, so the bounds check in request_change, which
  // goes through a double, loses nothing.
  if (digits.size() > 15) {
    return std::strtod(digits.c_str(), nullptr);
  }
  return static_cast<int64_t>(std::strtoll(digits.c_str(), nullptr, 10));
}

const RE2& batch_pattern() {
  // Up to 20 characters that are not digits may stand between the word and its number, so "set
  // scan batch to 8" captures "8". The pattern is lower case and expects lowered text.
  static const RE2 pattern(R"((?:batch|concurren\w*)\D{0,20}(\d+))", RE2::Quiet);
  return pattern;
}

const RE2& allowance_pattern() {
  static const RE2 pattern(R"((?:budget|allowance|events)\D{0,20}(\d+))", RE2::Quiet);
  return pattern;
}

constexpr std::string_view EXPLANATION_REPLY =
    "Rule-based trade execution does not require an AI API. This is a local task agent, not a general "
    "language "
    "model. Open-ended conversation needs an AI API or local model; an API by itself does not train a "
    "profitable "
    "strategy. The trading engine calibrates strategy probabilities from recorded paper outcomes and "
    "verified "
    "live outcomes; calibration is not a promise of better returns. Chat cannot sign orders.";
constexpr std::string_view TRADING_REPLY =
    "Trades remain in Tavrin’s original execution engine. I can show journal records and screen evidence, "
    "but "
    "this chat cannot submit a buy or sell. A signal is never announced as a completed trade.";
constexpr std::string_view HELP_REPLY =
    "I’m the local task agent; a general language model is not connected yet. Try “scan tokens”, “status”, "
    "“set scan batch to 8”, or “set event allowance to 5000”. Changes go to Agent Requests.";
constexpr std::string_view STATUS_TAIL =
    "This describes the latest supplied account snapshot. I can screen cached evidence and propose bounded "
    "settings changes; order execution stays in the trading engine.";
constexpr std::string_view SCREENING_REASON = "Cached quote/liquidity screening only; not a buy signal";
constexpr std::string_view CHANGE_REASON = "Agent proposes a configuration change. Review before applying.";

}  // namespace

AgentControl::AgentControl(fs::path db_path, OfficeApply apply, const Clock& clock)
    : clock_(clock), apply_(std::move(apply)) {
  if (db_path.has_parent_path()) {
    fs::create_directories(db_path.parent_path());
  }
  db_ = std::make_unique<SQLite::Database>(db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // A statement that meets another connection's lock waits up to five seconds before it fails.
  db_->setBusyTimeout(5000);
  // Write-ahead log with normal syncing: every write is committed at once and survives a killed
  // process; a chat no longer waits for a disk flush per record.
  enable_write_ahead_log(*db_, std::chrono::milliseconds(5000));
  db_->exec("PRAGMA synchronous=NORMAL");
  db_->exec("CREATE TABLE IF NOT EXISTS records (id TEXT PRIMARY KEY, kind TEXT, body TEXT)");
  db_->exec("CREATE INDEX IF NOT EXISTS records_kind ON records(kind)");
  // The workers start last, when the database and its table are ready.
  workers_.reserve(OFFICE_WORKERS);
  for (int i = 0; i < OFFICE_WORKERS; ++i) {
    workers_.emplace_back([this] { worker_loop(); });
  }
}

AgentControl::~AgentControl() {
  {
    std::lock_guard guard(pool_lock_);
    stopping_ = true;
  }
  pool_wake_.notify_all();
  for (std::thread& worker : workers_) {
    worker.join();
  }
}

void AgentControl::worker_loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(pool_lock_);
      pool_wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
      // Unlike a plain stop, the queue is emptied first: a caller in run_on_pool waits until each
      // of its slices has finished, and a dropped one would leave it waiting forever.
      if (jobs_.empty()) {
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Nothing catches here, and an exception leaving a thread ends the process, so the work given
    // to run_on_pool must not throw.
    job();
  }
}

// Blocks until the work has run for each index from 0 to count - 1. It must not be called from a
// pool worker, which would hold a thread while waiting for others to free up.
void AgentControl::run_on_pool(size_t count, const std::function<void(size_t)>& work) {
  if (count == 0) {
    return;
  }
  // One slice per worker; each slice screens a contiguous run, so results keep their places.
  const size_t slices = std::min<size_t>(OFFICE_WORKERS, count);
  // The jobs refer to these locals and to the caller's work by reference, which holds only because
  // this function does not return before the last slice is done.
  std::mutex done_lock;
  std::condition_variable done;
  size_t left = slices;
  {
    std::lock_guard guard(pool_lock_);
    for (size_t s = 0; s < slices; ++s) {
      // Ten items in four slices give the half-open runs 0 to 2, 2 to 5, 5 to 7 and 7 to 10: no
      // gap and no overlap, with sizes that differ by at most one.
      const size_t begin = count * s / slices;
      const size_t end = count * (s + 1) / slices;
      jobs_.emplace_back([&, begin, end] {
        for (size_t i = begin; i < end; ++i) {
          work(i);
        }
        // The notification is sent with the lock still held. Otherwise the waiter could see zero,
        // return and destroy the condition variable while it is being notified.
        std::lock_guard finished(done_lock);
        if (--left == 0) {
          done.notify_one();
        }
      });
    }
  }
  pool_wake_.notify_all();
  std::unique_lock wait(done_lock);
  done.wait(wait, [&] { return left == 0; });
}

// Newest first by rowid, which put renews on each write, so a task or request that was updated
// moves back to the top.
Json AgentControl::rows(std::string_view kind) const {
  Json out = Json::array();
  std::lock_guard guard(lock_);
  SQLite::Statement query(*db_, "SELECT body FROM records WHERE kind = ? ORDER BY rowid DESC LIMIT ?");
  query.bind(1, std::string(kind));
  query.bind(2, OFFICE_VIEW_ROWS);
  while (query.executeStep()) {
    Json body = Json::parse(query.getColumn(0).getString(), nullptr, false);
    // A body that does not parse is left out instead of failing the whole view. It has already
    // counted towards the row limit, so fewer rows may come back.
    if (!body.is_discarded()) {
      out.push_back(std::move(body));
    }
  }
  return out;
}

Json AgentControl::put(std::string_view kind, Json row) {
  const Json* id = member(row, "id");
  if (id == nullptr || !id->is_string()) {
    throw ValueError("Record needs an id");
  }
  std::lock_guard guard(lock_);
  // Replacing deletes the old row and inserts a new one under a new rowid. Writing a record again
  // under its id is how running tasks become complete and pending requests become resolved.
  SQLite::Statement write(*db_, "INSERT OR REPLACE INTO records (id, kind, body) VALUES (?, ?, ?)");
  write.bind(1, id->get<std::string>());
  write.bind(2, std::string(kind));
  write.bind(3, row.dump());
  write.exec();
  // Settings are not pruned: decide stores them under the setting's key, so a repeated change
  // replaces its row instead of adding one.
  if (kind != "settings") {
    // Rows older than the kind's newest OFFICE_KEEP_PER_KIND go, except pending requests.
    SQLite::Statement prune(
        *db_,
        "DELETE FROM records WHERE kind = ?1 AND rowid < (SELECT rowid FROM records WHERE kind = ?1 "
        "ORDER BY rowid DESC LIMIT 1 OFFSET ?2) AND NOT (kind = 'requests' AND "
        "json_extract(body, '$.status') = 'pending')");
    prune.bind(1, std::string(kind));
    // The offset finds the oldest row to keep: if three were kept, offset 2 would be the third
    // newest and rows with a lower rowid would go. With fewer rows the subquery is null and
    // nothing is deleted.
    prune.bind(2, OFFICE_KEEP_PER_KIND - 1);
    prune.exec();
  }
  return row;
}

// The new snapshot is built in a local and moved in under the lock at the end, so readers see the
// old one or the new one whole. A failure on the way leaves the old one in place.
void AgentControl::update_snapshot(const Json& raw) {
  if (!raw.is_object()) {
    throw ValueError(std::string(OFFICE_INVALID_SNAPSHOT));
  }
  Snapshot next;
  next.mode = member_or_null(raw, "mode");
  next.tokens = reduced_list(raw, "tokens", 3000, {"symbol", "price", "liquidity", "move", "updated"});
  // The mark exempts a token from the quote age test in evaluate. A posted "demo" field is not
  // among the copied keys, so only the snapshot's mode can set it.
  if (next.mode == "demo") {
    for (Json& token : next.tokens) {
      token["demo"] = true;
    }
  }
  next.positions = reduced_list(raw, "positions", 100, {"mint", "symbol", "pnl", "pnlPct", "strategy"});
  if (const Json* readiness = member(raw, "readiness")) {
    if (const Json* blockers = member(*readiness, "blockers"); blockers != nullptr && blockers->is_array()) {
      for (const Json& blocker : *blockers) {
        if (next.blockers.size() == 10) {
          break;
        }
        next.blockers.push_back(cut_chars(as_text(blocker), 400));
      }
    }
  }
  const Json* bot = member(raw, "botEnabled");
  // Only a JSON true counts as on; an absent flag or a text such as "true" reads as off.
  next.bot_enabled = bot != nullptr && bot->is_boolean() && bot->get<bool>();
  next.pnl = member_or_null(raw, "pnl");
  next.open_pnl = member_or_null(raw, "openPnl");
  next.account = member_or_null(raw, "account");
  // The time of receipt comes from this side's clock, and scan measures the snapshot's age by it.
  next.received = clock_.now_seconds();
  std::lock_guard guard(lock_);
  snapshot_ = std::move(next);
}

// Callers work on a copy, so screening and reply building do not hold up chats or new snapshots.
AgentControl::Snapshot AgentControl::snapshot_copy() const {
  std::lock_guard guard(lock_);
  return snapshot_;
}

Json AgentControl::request_change(const std::string& key, const Json& value) {
  const auto bounds = std::find_if(std::begin(CHANGE_BOUNDS), std::end(CHANGE_BOUNDS),
                                   [&key](const ChangeBounds& b) { return b.key == key; });
  if (bounds == std::end(CHANGE_BOUNDS) || !value.is_number()) {
    throw ValueError(std::string(OFFICE_UNSUPPORTED_CHANGE));
  }
  const double number = value.get<double>();
  // A whole number in real form is accepted and stored as an integer: 8.0 becomes 8, while 8.5 is
  // refused. For the scan batch 1 and 8 pass, 0 and 9 do not.
  if (!std::isfinite(number) || std::floor(number) != number || number < static_cast<double>(bounds->low) ||
      number > static_cast<double>(bounds->high)) {
    throw ValueError(std::string(OFFICE_UNSUPPORTED_CHANGE));
  }
  Json request = {{"id", office_uuid()},
                  {"key", key},
                  {"value", static_cast<int64_t>(number)},
                  {"status", "pending"},
                  {"created", clock_.now_seconds()},
                  {"reason", CHANGE_REASON}};
  return put("requests", std::move(request));
}

Json AgentControl::decide(const std::string& id, const std::string& decision) {
  if (decision != "approve" && decision != "deny") {
    throw ValueError(std::string(OFFICE_CHOOSE_DECISION));
  }
  // Held from the read to the final write, so two decisions on one request cannot both find it
  // pending. The apply callback runs under it too, and must not wait for a thread that needs this
  // lock.
  std::lock_guard guard(lock_);
  std::optional<Json> found;
  {
    // The inner block ends the read statement before put writes through the same connection.
    SQLite::Statement query(*db_, "SELECT body FROM records WHERE id = ? AND kind = 'requests'");
    query.bind(1, id);
    if (query.executeStep()) {
      Json body = Json::parse(query.getColumn(0).getString(), nullptr, false);
      if (body.is_object()) {
        found = std::move(body);
      }
    }
  }
  if (!found) {
    throw ValueError(std::string(OFFICE_REQUEST_NOT_FOUND));
  }
  Json request = std::move(*found);
  if (member_or_null(request, "status") != "pending") {
    throw ValueError(std::string(OFFICE_ALREADY_RESOLVED));
  }
  if (decision == "deny") {
    request["status"] = "denied";
  } else {
    if (!apply_) {
      throw ValueError(std::string(OFFICE_NO_APPLY));
    }
    const std::string key = as_text(member_or_null(request, "key"));
    const Json value = member_or_null(request, "value");
    if (!value.is_number_integer()) {
      throw ValueError(std::string(OFFICE_UNSUPPORTED_CHANGE));
    }
    // Applying comes before both writes: if the callback throws, no settings row is written and
    // the request stays pending, open to another decision.
    apply_(key, value.get<int64_t>());
    put("settings", Json{{"id", key}, {"value", value}});
    request["status"] = "approved";
    request["applied"] = true;
  }
  request["resolved"] = clock_.now_seconds();
  return put("requests", std::move(request));
}

Json AgentControl::evaluate(const Json& token) const {
  Json result = Json::object();
  const Json symbol = member_or_null(token, "symbol");
  // A missing, null, empty or false symbol shows as "Unknown"; other values that are not text show
  // in their JSON form.
  const bool no_symbol = symbol.is_null() || (symbol.is_string() && symbol.get<std::string>().empty()) ||
                         (symbol.is_boolean() && !symbol.get<bool>());
  result["symbol"] = no_symbol ? std::string("Unknown") : cut_chars(as_text(symbol), 100);
  // Refused tokens still get a score, because scan sorts by that field and reads it from each
  // result.
  const auto refuse = [&result](std::string_view status) {
    result["score"] = 0;
    result["status"] = status;
    return result;
  };
  if (member_or_null(token, "demo") != true) {
    const Json* updated = member(token, "updated");
    const double now = static_cast<double>(clock_.now_ms());
    // Quote times are in milliseconds and may lie from 15 s behind the clock to 5 s ahead of it,
    // both ends included.
    if (updated == nullptr || !updated->is_number() || !std::isfinite(updated->get<double>()) ||
        updated->get<double>() < now - 15000.0 || updated->get<double>() > now + 5000.0) {
      return refuse("Stale or missing quote");
    }
  }
  const std::optional<double> price = evidence_number(token, "price");
  const std::optional<double> liquidity = evidence_number(token, "liquidity");
  const std::optional<double> move = evidence_number(token, "move");
  if (!price || !liquidity || !move || !std::isfinite(*price) || !std::isfinite(*liquidity) ||
      !std::isfinite(*move)) {
    return refuse("Invalid evidence");
  }
  // Liquidity gives up to 50 points and the move adds or takes at most 20. Liquidity 25000 with a
  // move of 5 gives 35.18 + 5 = 40.18. Anything below 1 is raised to 1, whose logarithm is 0, so
  // zero or negative liquidity gives no points.
  const double depth = std::min(50.0, 8.0 * std::log10(std::max(*liquidity, 1.0)));
  const double score = std::round((depth + std::clamp(*move, -20.0, 20.0)) * 100.0) / 100.0;
  result["score"] = score;
  // The status depends on price and liquidity alone; the score only ranks, so a token with a high
  // score may still lack evidence.
  result["status"] = *price > 0.0 && *liquidity >= 25000.0 ? "Review candidate" : "Insufficient evidence";
  result["reason"] = SCREENING_REASON;
  return result;
}

Json AgentControl::scan() {
  const Snapshot snapshot = snapshot_copy();
  if (snapshot.tokens.empty()) {
    throw ValueError(std::string(OFFICE_NO_TOKENS));
  }
  const double now = clock_.now_seconds();
  if (now - snapshot.received > 30.0) {
    throw ValueError(std::string(OFFICE_STALE_SNAPSHOT));
  }
  Json task = {{"id", office_uuid()},
               {"name", "Concurrent token screening"},
               {"status", "running"},
               {"created", now},
               {"count", snapshot.tokens.size()},
               {"source", snapshot.mode.is_null() ? Json("unknown") : snapshot.mode}};
  // Stored as running before the work starts, so views can show it; the last put replaces this row
  // under the same id.
  put("tasks", task);
  std::vector<Json> results(snapshot.tokens.size());
  // Each index writes only its own element of a vector already at full size, and the snapshot is a
  // local copy that is only read, so the workers need no lock.
  run_on_pool(results.size(), [&](size_t i) {
    try {
      results[i] = evaluate(snapshot.tokens[i]);
    } catch (const std::exception&) {
      results[i] = Json{{"symbol", "Unknown"}, {"score", 0}, {"status", "Invalid evidence"}};
    }
  });
  // Highest score first. The sort is stable, so tokens with equal scores keep their snapshot order
  // and the cut below gives the same rows for the same scores.
  std::stable_sort(results.begin(), results.end(), [](const Json& a, const Json& b) {
    return a["score"].get<double>() > b["score"].get<double>();
  });
  // Only the best 40 are stored, while the task's count keeps the number of tokens screened.
  if (results.size() > 40) {
    results.resize(40);
  }
  task["status"] = "complete";
  task["results"] = results;
  task["completed"] = clock_.now_seconds();
  return put("tasks", std::move(task));
}

std::string AgentControl::status_reply() const {
  const Snapshot snapshot = snapshot_copy();
  std::string account = "UNKNOWN";
  if (!snapshot.account.is_null() && snapshot.account != "") {
    account = upper(as_text(snapshot.account));
  }
  std::string text = account + " snapshot: auto entries " + (snapshot.bot_enabled ? "ON" : "OFF") + ", " +
                     std::to_string(snapshot.positions.size()) + " open positions; open P&L " +
                     money(snapshot.open_pnl) + ", realized " + money(snapshot.pnl) + ". ";
  if (!snapshot.blockers.empty()) {
    text += "Current blockers: ";
    for (size_t i = 0; i < snapshot.blockers.size(); ++i) {
      text += (i ? "; " : "") + snapshot.blockers[i];
    }
    text += ". ";
  }
  if (!snapshot.positions.empty()) {
    text += "Positions: ";
    // At most five positions are spelled out, though the count given earlier covers all those held
    // in the snapshot.
    for (size_t i = 0; i < snapshot.positions.size() && i < 5; ++i) {
      const Json& position = snapshot.positions[i];
      const Json symbol = member_or_null(position, "symbol");
      const bool has_symbol = !symbol.is_null() && symbol != "";
      text += (i ? "; " : "") + as_text(has_symbol ? symbol : member_or_null(position, "mint")) + " " +
              money(member_or_null(position, "pnl"));
    }
    text += ". ";
  }
  return text + std::string(STATUS_TAIL);
}

Json AgentControl::agent_message(const std::string& text) {
  return put("messages", Json{{"id", office_uuid()},
                              {"role", "agent"},
                              {"text", text},
                              {"created", clock_.now_seconds()},
                              {"engine", OFFICE_ENGINE}});
}

Json AgentControl::chat(const Json& message) {
  // A null message becomes empty text and is refused below, as is one made of blanks. Trimming
  // comes before the cut, so leading blanks do not use up the 2000 characters.
  const std::string text = cut_chars(trimmed(message.is_null() ? std::string() : as_text(message)), 2000);
  if (text.empty()) {
    throw ValueError(std::string(OFFICE_EMPTY_MESSAGE));
  }
  // Stored before any branch that can throw, so the user's message stays on record even when a
  // change is out of bounds or a scan finds no usable snapshot.
  put("messages",
      Json{{"id", office_uuid()}, {"role", "user"}, {"text", text}, {"created", clock_.now_seconds()}});
  const std::string said = lower(text);
  Json request;
  Json task;
  std::string reply;
  std::string digits;
  // The order of the branches matters. Number changes come first because "set scan batch to 8"
  // also contains "scan" and would otherwise start a screening; a message with both "status" and
  // "scan" gets the status.
  if (RE2::PartialMatch(said, batch_pattern(), &digits)) {
    request = request_change("scan_batch", change_number(digits));
    reply = "I prepared a scan-batch change to " + request["value"].dump() +
            ". Review it on Agent Requests. Nothing has changed yet.";
  } else if (RE2::PartialMatch(said, allowance_pattern(), &digits)) {
    request = request_change("daily_events", change_number(digits));
    reply = "I prepared a daily event allowance of " + request["value"].dump() +
            ". Review it on Agent Requests before it is applied.";
  } else if (contains_any(said, {"api", "language model", "learn"})) {
    reply = EXPLANATION_REPLY;
  } else if (contains_any(said, {"p&l", "pnl", "positions", "portfolio", "how are", "how is", "why", "status",
                                 "working", "doing"})) {
    reply = status_reply();
  } else if (contains_any(said, {"scan", "screen", "opportunit"})) {
    task = scan();
    reply = "Screened " + task["count"].dump() +
            " tokens concurrently using four workers and cached evidence. Results are on Agent Tasks. This "
            "did not "
            "execute any trades.";
  } else if (contains_any(said, {"trade", "sell", "buy", "wallet"})) {
    reply = TRADING_REPLY;
  } else {
    reply = HELP_REPLY;
  }
  // The request and task stay null unless their branch filled them, so the caller can tell what
  // the message led to. The agent's reply is stored here, after the work has succeeded.
  return Json{{"message", agent_message(reply)}, {"request", request}, {"task", task}};
}

}  // namespace tavrin
