#include "trading_core/activity_record.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

#include <sqlite3.h>
#include <spdlog/spdlog.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "platform/sqlite_wal.h"
#include "platform/state_json.h"
#include "trading_core/storage.h"
#include "trading_core/team_tables.h"

namespace tavrin {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Reader connections kept open for reuse; more readers at once open their own and close them.
constexpr std::size_t kIdleReaders = 4;
// Log frames after which a checkpoint is due: SQLite's own automatic threshold.
constexpr int kCheckpointFrames = 1000;
// Log frames from which a checkpoint holds this process's appends until it has copied all.
constexpr int kHoldAppendsFrames = 4 * kCheckpointFrames;

int64_t clamp_limit(int64_t limit) { return std::clamp<int64_t>(limit, 1, 500); }

bool has_workflow_column(SQLite::Database& db) {
  SQLite::Statement columns(db, "PRAGMA table_info(activity)");
  while (columns.executeStep()) {
    if (columns.getColumn(1).getString() == "workflow") {
      return true;
    }
  }
  return false;
}

}  // namespace

// A reader connection from the pool, given back when the read succeeded; after a failure
// it is closed instead, so a connection in an unknown state is never reused.
class ActivityRecord::ReaderLease {
 public:
  explicit ReaderLease(const ActivityRecord& owner) : owner_(owner) {
    {
      std::lock_guard guard(owner_.readers_lock_);
      if (!owner_.idle_readers_.empty()) {
        db_ = std::move(owner_.idle_readers_.back());
        owner_.idle_readers_.pop_back();
      }
    }
    if (!db_) {
      db_ = std::make_unique<SQLite::Database>(owner_.connect());
    }
  }
  ReaderLease(const ReaderLease&) = delete;
  ReaderLease& operator=(const ReaderLease&) = delete;
  ~ReaderLease() {
    if (std::uncaught_exceptions() > exceptions_) {
      return;
    }
    std::lock_guard guard(owner_.readers_lock_);
    if (owner_.idle_readers_.size() < kIdleReaders) {
      owner_.idle_readers_.push_back(std::move(db_));
    }
  }

  SQLite::Database& db() { return *db_; }

 private:
  const ActivityRecord& owner_;
  std::unique_ptr<SQLite::Database> db_;
  const int exceptions_ = std::uncaught_exceptions();
};

ActivityRecord::ActivityRecord(std::filesystem::path path, const Clock& clock)
    : path_(std::move(path)), clock_(clock) {
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path());
  }
  writer_ = std::make_unique<SQLite::Database>(connect());
  SQLite::Database& db = *writer_;
  enable_write_ahead_log(db, std::chrono::milliseconds(kBusyTimeoutMs));
  {
    SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
    db.exec(
        "CREATE TABLE IF NOT EXISTS activity ("
        "id INTEGER PRIMARY KEY, ts REAL NOT NULL, account TEXT NOT NULL, mint TEXT, role TEXT NOT NULL, "
        "kind TEXT NOT NULL, correlation TEXT, payload TEXT NOT NULL)");
    if (!has_workflow_column(db)) {
      try {
        db.exec("ALTER TABLE activity ADD COLUMN workflow INTEGER NOT NULL DEFAULT 1");
      } catch (const SQLite::Exception& e) {
        // Another process may have added it between our look and our change.
        if (lower_ascii(e.what()).find("duplicate column") == std::string::npos) {
          throw;
        }
      }
    }
    db.exec("CREATE INDEX IF NOT EXISTS activity_workflow ON activity (account, workflow, id)");
    tx.commit();
  }
  begin_ = std::make_unique<SQLite::Statement>(db, "BEGIN IMMEDIATE");
  insert_ = std::make_unique<SQLite::Statement>(
      db,
      "INSERT INTO activity (ts, account, mint, role, kind, correlation, payload, workflow) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
  commit_ = std::make_unique<SQLite::Statement>(db, "COMMIT");
  // Replaces SQLite's automatic checkpoint on this connection, which would run inside the
  // commit that crosses the threshold.
  checkpoint_at_ = kCheckpointFrames;
  sqlite3_wal_hook(db.getHandle(), &ActivityRecord::on_commit, this);
}

ActivityRecord::~ActivityRecord() {
  {
    std::lock_guard guard(checkpoint_lock_);
    stopping_ = true;
  }
  checkpoint_due_.notify_all();
  if (checkpoint_thread_.joinable()) {
    checkpoint_thread_.join();
  }
}

int ActivityRecord::on_commit(void* self, sqlite3* db, const char* name, int frames) {
  const auto& ledger = *static_cast<const ActivityRecord*>(self);
  // Runs inside the writer's commit, so under append_lock_.
  if (frames < ledger.log_frames_) {
    ledger.checkpoint_at_ = kCheckpointFrames;  // the log started over
  }
  ledger.log_frames_ = frames;
  if (frames < ledger.checkpoint_at_) {
    return SQLITE_OK;
  }
  // A log that could not start over (appends kept coming during the copy) is copied again
  // once it has grown by as much again, not after every commit.
  ledger.checkpoint_at_ = frames + kCheckpointFrames;
  try {
    ledger.request_checkpoint(frames);
    if (frames >= kHoldAppendsFrames) {
      // Further appends wait until the checkpoint holds them, so the log stops growing here
      // however late the checkpoint thread gets to run.
      ledger.hold_waiting_.store(true);
    }
  } catch (const std::exception& error) {
    // No thread to hand it to: the commit checkpoints as SQLite's own hook would. Nothing
    // may be thrown through SQLite.
    spdlog::warn("Activity ledger checkpoint thread unavailable; checkpointing in the append ({})",
                 describe(error));
    sqlite3_wal_checkpoint(db, name);
  }
  return SQLITE_OK;
}

void ActivityRecord::request_checkpoint(int frames) const {
  {
    std::lock_guard guard(checkpoint_lock_);
    checkpoint_requested_ = true;
    requested_frames_ = frames;
  }
  checkpoint_due_.notify_one();
  if (!checkpoint_thread_.joinable()) {
    checkpoint_thread_ = std::thread([this] { checkpoint_loop(); });
  }
}

void ActivityRecord::checkpoint_loop() const {
  std::unique_lock guard(checkpoint_lock_);
  for (;;) {
    checkpoint_due_.wait(guard, [this] { return checkpoint_requested_ || stopping_; });
    if (stopping_) {
      hold_waiting_.store(false);
      hold_waiting_.notify_all();
      return;
    }
    checkpoint_requested_ = false;
    const int frames = requested_frames_;
    guard.unlock();
    bool done = false;
    try {
      checkpoint_pass(frames);
      done = true;
    } catch (const std::exception& error) {
      // The rows stay in the log, which is as durable as the file; the next commit past the
      // threshold asks again, on a fresh connection.
      checkpointer_.reset();
      spdlog::warn("Activity ledger checkpoint failed; the rows stay in its write-ahead log ({})", describe(error));
    }
    guard.lock();
    checkpoints_done_ += done ? 1 : 0;
  }
}

void ActivityRecord::checkpoint_pass(int frames) const {
  // One PASSIVE checkpoint: readers and the other processes' writers are never waited for;
  // what they still need stays in the log for the next pass.
  const auto run = [this] {
    if (!checkpointer_) {
      checkpointer_ = std::make_unique<SQLite::Database>(connect());
    }
    SQLite::Statement pragma(*checkpointer_, "PRAGMA wal_checkpoint(PASSIVE)");
    pragma.executeStep();
  };
  // The copy and its disk flushes run beside the appends. The log starts over at the next
  // append only when everything in it was copied first, which an append committed meanwhile
  // prevents; between sparse appends that is the rule, under a steady stream the log grows.
  if (frames < kHoldAppendsFrames) {
    run();
    return;
  }
  // Grown that far, the rest is copied with our appends held, so the next one starts the log
  // over; that append waits for this pass's flushes. The appends already stand aside
  // (`hold_waiting_`): the mutex is not fair, and a stream of appends retaking it each time it
  // is let go kept a hold waiting for seconds while the log grew.
  std::unique_lock appends(append_lock_);
  hold_waiting_.store(false);
  hold_waiting_.notify_all();
  run();
}

int64_t ActivityRecord::TEST_background_checkpoints() const {
  std::lock_guard guard(checkpoint_lock_);
  return checkpoints_done_;
}

SQLite::Database ActivityRecord::connect() const {
  SQLite::Database db(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, kBusyTimeoutMs);
  // With the write-ahead log, NORMAL commits survive a killed process and are forced to disk
  // at each checkpoint; forcing every commit would put a disk flush on every row, and the
  // journal mirror appends while the storage lock is held.
  db.exec("PRAGMA synchronous=NORMAL");
  return db;
}

void ActivityRecord::probe() const {
  ReaderLease reader(*this);
  SQLite::Statement query(reader.db(), "SELECT 1");
  query.executeStep();
}

ActivityRecord::PreparedRow ActivityRecord::prepare(std::string_view role, std::string_view kind,
                                                   std::string_view account, const std::optional<std::string>& mint,
                                                   const std::optional<std::string>& correlation,
                                                   const Json& payload) const {
  if (!is_role(role) || (account != "paper" && account != "live")) {
    throw ValueError("Unknown role or account");
  }
  if (!payload.is_object()) {
    throw ValueError("Activity payload must be an object of named fields");
  }
  PreparedRow row;
  row.payload = dump_state_json(payload, {.allow_nan = false});
  if (!payload.contains("workflow_version")) {
    // The written form of the payload with the field added at its end, without copying the
    // payload to add it: the object's text minus its closing brace, then the field.
    row.payload.pop_back();
    if (!payload.empty()) {
      row.payload.push_back(',');
    }
    row.payload += "\"workflow_version\":";
    row.payload += std::to_string(WORKFLOW_VERSION);
    row.payload.push_back('}');
  }
  row.ts = clock_.now_seconds() * 1000.0;
  row.role = std::string(role);
  row.kind = std::string(kind);
  row.account = std::string(account);
  row.mint = mint;
  row.correlation = correlation;
  return row;
}

int64_t ActivityRecord::append(std::string_view role, std::string_view kind, std::string_view account,
                               const std::optional<std::string>& mint, const std::optional<std::string>& correlation,
                               const Json& payload) const {
  const PreparedRow row = prepare(role, kind, account, mint, correlation, payload);
  return append_all(std::span<const PreparedRow>(&row, 1)).front();
}

std::vector<int64_t> ActivityRecord::append_all(std::span<const PreparedRow> rows) const {
  std::vector<int64_t> ids;
  if (rows.empty()) {
    return ids;
  }
  ids.reserve(rows.size());
  hold_waiting_.wait(true);
  std::lock_guard guard(append_lock_);
  SQLite::Database& db = *writer_;
  SQLite::Statement& insert = *insert_;
  // Statements left mid-way by an earlier failure are reset first (their old error is not
  // raised again), so every append starts from a clean connection.
  begin_->tryReset();
  insert.tryReset();
  commit_->tryReset();
  begin_->exec();
  try {
    for (const PreparedRow& row : rows) {
      insert.tryReset();
      insert.bind(1, row.ts);
      // The texts are the caller's, alive until the insert has run; every parameter is
      // bound again for each row.
      insert.bindNoCopy(2, row.account);
      if (row.mint) {
        insert.bindNoCopy(3, *row.mint);
      } else {
        insert.bind(3);
      }
      insert.bindNoCopy(4, row.role);
      insert.bindNoCopy(5, row.kind);
      if (row.correlation) {
        insert.bindNoCopy(6, *row.correlation);
      } else {
        insert.bind(6);
      }
      insert.bindNoCopy(7, row.payload);
      insert.bind(8, WORKFLOW_VERSION);
      insert.exec();
      ids.push_back(db.getLastInsertRowid());
    }
    commit_->exec();
    insert.tryReset();
    insert.clearBindings();  // the caller's texts are not held between appends
    return ids;
  } catch (...) {
    insert.tryReset();
    insert.clearBindings();
    commit_->tryReset();
    if (sqlite3_get_autocommit(db.getHandle()) == 0) {
      try {
        db.exec("ROLLBACK");
      } catch (const SQLite::Exception&) {
        // The failure that brought us here is the one the caller needs to see.
      }
    }
    throw;
  }
}

Json ActivityRecord::read_rows(SQLite::Statement& query) const {
  Json rows = Json::array();
  while (query.executeStep()) {
    rows.push_back(read_row(query));
  }
  return rows;
}

Json ActivityRecord::read_row(SQLite::Statement& query) {
  Json row = Json::object();
  row["id"] = query.getColumn(0).getInt64();
  row["ts"] = query.getColumn(1).getDouble();
  row["account"] = query.getColumn(2).getString();
  row["mint"] = query.getColumn(3).isNull() ? Json(nullptr) : Json(query.getColumn(3).getString());
  row["role"] = query.getColumn(4).getString();
  row["kind"] = query.getColumn(5).getString();
  row["correlation"] = query.getColumn(6).isNull() ? Json(nullptr) : Json(query.getColumn(6).getString());
  Json payload;
  try {
    payload = parse_state_json(query.getColumn(7).getString());
  } catch (const std::exception&) {
    payload = Json::object();  // a row written by hand or by a broken writer; shown without fields
  }
  row["payload"] = std::move(payload);
  return row;
}

Json ActivityRecord::since(std::string_view account, int64_t after, int64_t limit) const {
  limit = clamp_limit(limit);
  if (after != 0) {
    ReaderLease reader(*this);
    SQLite::Statement query(reader.db(),
                            "SELECT id, ts, account, mint, role, kind, correlation, payload FROM activity "
                            "WHERE account = ? AND workflow = ? AND id > ? ORDER BY id ASC LIMIT ?");
    query.bind(1, std::string(account));
    query.bind(2, WORKFLOW_VERSION);
    query.bind(3, after);
    query.bind(4, limit);
    return read_rows(query);
  }
  Json newest = recent(account, limit);
  std::reverse(newest.begin(), newest.end());
  return newest;
}

Json ActivityRecord::recent(std::string_view account, int64_t limit) const {
  const std::shared_ptr<const RowList> shared = recent_rows(account, limit);
  Json rows = Json::array();
  rows.get_ref<Json::array_t&>().reserve(shared->size());
  for (const SharedRow& row : *shared) {
    rows.push_back(*row);
  }
  return rows;
}

std::shared_ptr<const ActivityRecord::RowList> ActivityRecord::recent_rows(std::string_view account,
                                                                            int64_t limit) const {
  limit = clamp_limit(limit);
  ReaderLease reader(*this);
  // The rows are read up to the table's highest id as it is now, so the rows kept with that id
  // are exactly the rows up to it; what is appended later is read by a later call.
  SQLite::Statement newest(reader.db(), "SELECT MAX(id) FROM activity");
  int64_t newest_id = 0;
  if (newest.executeStep() && !newest.getColumn(0).isNull()) {
    newest_id = newest.getColumn(0).getInt64();
  }
  std::shared_ptr<const RowList> kept_rows;
  int64_t kept_id = -1;
  {
    std::lock_guard guard(recent_lock_);
    for (const RecentRows& kept : recent_) {
      if (kept.account == account && kept.limit == limit) {
        if (kept.newest_id == newest_id) {
          return kept.rows;
        }
        if (kept.newest_id < newest_id) {
          kept_rows = kept.rows;
          kept_id = kept.newest_id;
        }
      }
    }
  }
  std::string name(account);
  // With a kept list only the rows appended since are read, and put before its rows (shared).
  SQLite::Statement query(reader.db(),
                          "SELECT id, ts, account, mint, role, kind, correlation, payload FROM activity "
                          "WHERE account = ? AND workflow = ? AND id > ? AND id <= ? ORDER BY id DESC LIMIT ?");
  query.bind(1, name);
  query.bind(2, WORKFLOW_VERSION);
  query.bind(3, kept_id);
  query.bind(4, newest_id);
  query.bind(5, limit);
  auto rows = std::make_shared<RowList>();
  rows->reserve(static_cast<std::size_t>(limit));
  while (query.executeStep()) {
    rows->push_back(std::make_shared<const Json>(read_row(query)));
  }
  for (std::size_t at = 0; kept_rows && at < kept_rows->size() && std::cmp_less(rows->size(), limit); ++at) {
    rows->push_back((*kept_rows)[at]);
  }
  std::shared_ptr<const RowList> result = std::move(rows);
  std::lock_guard guard(recent_lock_);
  RecentRows* place = nullptr;
  for (RecentRows& kept : recent_) {
    if (kept.account == account && kept.limit == limit) {
      place = &kept;
    }
  }
  if (place == nullptr && recent_.size() < kRecentKept) {
    place = &recent_.emplace_back();
  } else if (place == nullptr) {
    place = &recent_[recent_next_];
    recent_next_ = (recent_next_ + 1) % kRecentKept;
  }
  *place = RecentRows{std::move(name), limit, newest_id, result};
  return result;
}

std::vector<ActivityRecord::StageRow> ActivityRecord::recent_stages(std::string_view account, int64_t limit) const {
  limit = clamp_limit(limit);
  ReaderLease reader(*this);
  SQLite::Statement query(reader.db(),
                          "SELECT ts, mint, role, kind FROM activity "
                          "WHERE account = ? AND workflow = ? ORDER BY id DESC LIMIT ?");
  query.bind(1, std::string(account));
  query.bind(2, WORKFLOW_VERSION);
  query.bind(3, limit);
  std::vector<StageRow> rows;
  rows.reserve(static_cast<std::size_t>(limit));
  while (query.executeStep()) {
    // As `read_row` reads these columns.
    StageRow& row = rows.emplace_back();
    row.ts = query.getColumn(0).getDouble();
    row.mint = query.getColumn(1).isNull() ? Json(nullptr) : Json(query.getColumn(1).getString());
    row.role = query.getColumn(2).getString();
    row.kind = query.getColumn(3).getString();
  }
  return rows;
}

bool ReviewPhaseCache::remember(const std::string& account, const std::string& mint, const Phase& phase) {
  std::lock_guard guard(lock_);
  Key key{account, mint};
  auto it = phases_.find(key);
  if (it != phases_.end()) {
    if (it->second == phase) {
      return false;
    }
    it->second = phase;
    return true;
  }
  phases_.emplace(key, phase);
  order_.push_back(std::move(key));
  while (phases_.size() > capacity_) {
    phases_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::optional<ReviewPhaseCache::Phase> ReviewPhaseCache::get(const std::string& account,
                                                             const std::string& mint) const {
  std::lock_guard guard(lock_);
  auto it = phases_.find(Key{account, mint});
  if (it == phases_.end()) {
    return std::nullopt;
  }
  return it->second;
}

size_t ReviewPhaseCache::size() const {
  std::lock_guard guard(lock_);
  return phases_.size();
}

}  // namespace tavrin
