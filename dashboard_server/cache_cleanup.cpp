/*
 * Trims the market cache by age and row count, and rewrites its database file to give back free
 * space. CacheAccess is the way in: it tries the market lock and then the owners' locks, commits
 * their open transactions and opens a maintenance connection, which can be kept between scopes.
 * run_batch_pass handles at most one batch per table and leaves its position in SweepState, so
 * repeated calls walk through the tables. compact_cache_file builds and verifies a copy, closes
 * the owners, swaps the files and reopens the owners, restoring the original if a step after the
 * swap fails.
 */
#include "dashboard_server/cache_cleanup.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "agent_engine/journal_times.h"
#include "platform/json.h"
#include "platform/state_json.h"
#include "trading_core/storage_policy.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace cache_cleanup_detail {
namespace {

constexpr int64_t DAY_MS = 86400000;

// Compares whole path components after resolving links, so /data/a.sqlite3 is inside /data but
// /database/a.sqlite3 is not. The folder itself does not count as inside, and a path that cannot
// be resolved gives false.
bool inside(const fs::path& file, const fs::path& folder) {
  std::error_code error;
  const fs::path a = fs::weakly_canonical(file, error);
  if (error) {
    return false;
  }
  const fs::path b = fs::weakly_canonical(folder, error);
  if (error) {
    return false;
  }
  auto it = a.begin();
  for (const fs::path& part : b) {
    if (it == a.end() || *it != part) {
      return false;
    }
    ++it;
  }
  return it != a.end();
}

// Flushes a file or folder to disk; raises an OS error when it cannot.
void sync_path(const fs::path& path, bool folder) {
  const int fd = ::open(path.c_str(), folder ? (O_RDONLY | O_DIRECTORY) : O_RDONLY);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(), "open " + path.string());
  }
  const int rc = ::fsync(fd);
  // Saved before close(), which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) {
    throw std::system_error(saved, std::generic_category(), "fsync " + path.string());
  }
}

// Looks at the entry itself and not at a link's target, so a dangling symlink still counts as
// existing.
bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// A table name cannot be a bound parameter, so it is quoted into the SQL text.
int64_t count_rows(SQLite::Database& db, const std::string& table) {
  SQLite::Statement query(db, "SELECT COUNT(*) FROM \"" + table + "\"");
  query.executeStep();
  return query.getColumn(0).getInt64();
}

// The name filter leaves out SQLite's internal tables, such as sqlite_sequence.
constexpr const char* USER_TABLES = "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'";

std::vector<std::string> user_tables(SQLite::Database& db) {
  std::vector<std::string> out;
  SQLite::Statement query(db, USER_TABLES);
  while (query.executeStep()) {
    out.push_back(query.getColumn(0).getString());
  }
  return out;
}

// Resets a kept statement when its use ends, however it ends, so that it holds no read
// snapshot, lock or error of its own afterwards.
class ResetAfterUse {
 public:
  explicit ResetAfterUse(SQLite::Statement& statement) : statement_(statement) {}
  ResetAfterUse(const ResetAfterUse&) = delete;
  ResetAfterUse& operator=(const ResetAfterUse&) = delete;
  ~ResetAfterUse() {
    // tryReset returns an error code where reset would throw, which matters in a destructor that
    // may run during unwinding. A reset keeps the bound values, so they are cleared separately.
    statement_.tryReset();
    statement_.clearBindings();
  }

 private:
  SQLite::Statement& statement_;
};

// Device and inode identify the file behind a path. The pair {0, 0} means stat failed, and
// MaintenanceConnection::open does not reuse a connection with that id.
std::pair<std::uintmax_t, std::uintmax_t> file_id_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return {0, 0};
  }
  return {static_cast<std::uintmax_t>(info.st_dev), static_cast<std::uintmax_t>(info.st_ino)};
}

struct Deadline {
  std::function<double()> monotonic;
  double at = 0.0;
};

// Progress callback for SQLite: a nonzero result interrupts the running statement, which then
// fails with SQLITE_INTERRUPT.
int past_deadline(void* context) {
  const auto* deadline = static_cast<const Deadline*>(context);
  return deadline->monotonic() > deadline->at ? 1 : 0;
}

}  // namespace
}  // namespace cache_cleanup_detail

using namespace cache_cleanup_detail;

// ---- the kept maintenance connection --------------------------------------------------------

MaintenanceConnection::MaintenanceConnection() = default;

MaintenanceConnection::~MaintenanceConnection() { close(); }

// Reuses the connection only while the path still leads to the same file. Compaction renames a new
// file onto the same path, and a connection opened earlier would go on reading the replaced one.
// Without the create flag, a missing database raises an error instead of producing an empty file.
// The busy timeout is 50 ms, and opens_ counts real opens, not reuses.
SQLite::Database& MaintenanceConnection::open(const fs::path& path) {
  const auto id = file_id_of(path);
  if (db_ && (path != path_ || id != file_id_ || id == std::make_pair(std::uintmax_t{0}, std::uintmax_t{0}))) {
    close();
  }
  if (!db_) {
    db_ = std::make_unique<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE, 50);
    path_ = path;
    file_id_ = file_id_of(path);
    ++opens_;
  }
  return *db_;
}

SQLite::Database& MaintenanceConnection::db() {
  if (!db_) {
    throw RuntimeError("The maintenance connection is closed");
  }
  return *db_;
}

// Prepares a statement once per connection and finds it again by its exact SQL text. The reference
// is valid until close(), and the caller has to reset the statement after use, as ResetAfterUse
// does.
SQLite::Statement& MaintenanceConnection::statement(const std::string& sql) {
  SQLite::Database& database = db();
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    found = statements_.emplace(sql, std::make_unique<SQLite::Statement>(database, sql)).first;
  }
  return *found->second;
}

void MaintenanceConnection::close() {
  statements_.clear();  // before the connection they were prepared on
  db_.reset();
}

// ---- cache access ---------------------------------------------------------------------------

bool CacheAccess::mentions_busy(const std::exception& error) {
  std::string text = error.what();
  // The lambda takes unsigned char because tolower is undefined for negative char values.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find("locked") != std::string::npos || text.find("busy") != std::string::npos;
}

// Locks are only tried, never waited for, so maintenance gives way to threads using the cache.
// With hold_locks false they are released once the connection is open; otherwise they last as long
// as this object.
CacheAccess::CacheAccess(MaintenanceBackend& backend, const fs::path& data_dir, bool hold_locks,
                         MaintenanceConnection* kept)
    : connection_(kept != nullptr ? kept : &own_) {
  std::unique_lock market(backend.market_lock(), std::try_to_lock);
  if (!market.owns_lock()) {
    throw CacheBusy(std::string(CACHE_BUSY_TEXT));
  }
  held_.push_back(std::move(market));
  owners_ = backend.owners();
  for (CacheOwner* owner : owners_) {
    if (owner == nullptr) {
      continue;
    }
    std::unique_lock lock(owner->lock(), std::try_to_lock);
    if (!lock.owns_lock()) {
      // Gives back what was already taken, last lock first, before reporting busy.
      while (!held_.empty()) {
        held_.pop_back();
      }
      throw CacheBusy(std::string(CACHE_BUSY_TEXT));
    }
    held_.push_back(std::move(lock));
  }
  const auto release = [this] {
    while (!held_.empty()) {
      held_.pop_back();  // reverse order
    }
  };
  try {
    path_ = backend.cache_path();
    if (!inside(path_, data_dir)) {
      throw ValueError(std::string(CACHE_OUTSIDE_TEXT));
    }
    path_ = fs::weakly_canonical(path_);
    // Committing first makes the owners' pending rows visible to the maintenance connection and
    // frees the write lock that an open transaction may hold.
    run([&] {
      for (CacheOwner* owner : owners_) {
        if (owner != nullptr) {
          owner->commit();
        }
      }
      connection_->open(path_);
    });
  } catch (...) {
    // Closes a kept connection too, so the next scope after a failure starts with a new one.
    connection_->close();
    release();
    throw;
  }
  if (!hold_locks) {
    release();
  }
}

CacheAccess::~CacheAccess() {
  // Closing comes first, so locks that are still held cover it.
  own_.close();  // a kept connection stays open for the next scope
  while (!held_.empty()) {
    held_.pop_back();
  }
}

SQLite::Database& CacheAccess::db() { return connection_->db(); }

SQLite::Statement& CacheAccess::statement(const std::string& sql) { return connection_->statement(sql); }

void CacheAccess::close_connection() { connection_->close(); }

// Opens the path resolved in the constructor again, for instance after compaction has closed the
// connection and replaced the file.
void CacheAccess::reopen_connection() {
  connection_->close();
  connection_->open(path_);
}

// ---- fill times -----------------------------------------------------------------------------

const std::map<std::string, std::vector<int64_t>, std::less<>>& FillTimes::current() {
  // Returns fill times by mint, parsed again only when the size or modification time of one of the
  // three journals has changed. The reference points at the member map, so a later call that
  // reloads changes its contents.
  static constexpr std::array<const char*, 3> files = {"journal.json", "journal_paper.json", "journal_live.json"};
  // Stamps are taken before the files are read. A journal written in between then differs from its
  // stamp on the next call and is loaded again.
  std::vector<std::pair<int64_t, std::uintmax_t>> stamps;
  for (const char* name : files) {
    std::error_code error;
    const fs::path path = data_dir_ / name;
    const auto size = fs::file_size(path, error);
    if (error) {
      // A missing journal gets the stamp {-1, 0}, so its appearance or removal also counts as a
      // change.
      stamps.emplace_back(-1, 0);
      continue;
    }
    const auto time = fs::last_write_time(path, error);
    stamps.emplace_back(error ? -1 : static_cast<int64_t>(time.time_since_epoch().count()), size);
  }
  if (loaded_ && stamps == stamps_) {
    return fills_;
  }
  fills_.clear();
  for (const char* name : files) {
    std::ifstream in(data_dir_ / name, std::ios::binary);
    if (!in) {
      continue;
    }
    Json rows;
    try {
      rows = parse_state_json(std::string(std::istreambuf_iterator<char>(in), {}));
    } catch (const std::exception&) {
      // A journal that does not parse adds no fills. Its stamp is still recorded, so it is tried
      // again only once one of the journals changes.
      continue;
    }
    if (!rows.is_array()) {
      continue;
    }
    for (const Json& row : rows) {
      if (!row.is_object()) {
        continue;
      }
      std::string mint;
      // Prefers "mint" and falls back to "symbol"; a row with neither as a non-empty string is
      // skipped.
      for (const char* key : {"mint", "symbol"}) {
        const auto found = row.find(key);
        if (found != row.end() && found->is_string() && !found->get_ref<const std::string&>().empty()) {
          mint = found->get<std::string>();
          break;
        }
      }
      const auto stamp = row.find("timestamp");
      if (mint.empty() || stamp == row.end() || !stamp->is_string()) {
        continue;
      }
      const std::optional<double> at = parse_iso_timestamp(stamp->get_ref<const std::string&>());
      if (at) {
        // Seconds become rounded milliseconds: 1700000000.1234 is stored as 1700000000123.
        fills_[mint].push_back(static_cast<int64_t>(std::llround(*at * 1000.0)));
      }
    }
  }
  // near_fill searches these lists by bisection, which needs them in ascending order.
  for (auto& [mint, times] : fills_) {
    std::sort(times.begin(), times.end());
  }
  stamps_ = std::move(stamps);
  loaded_ = true;
  return fills_;
}

// Finds the first fill at or after ts - FILL_WINDOW_MS and tests whether it is also no later than
// ts + FILL_WINDOW_MS; both ends count. If the window were 300, fills at 100 and 900 would not
// cover ts 500: the search from 200 lands on 900, which is past 800.
bool FillTimes::near_fill(const std::map<std::string, std::vector<int64_t>, std::less<>>& fills,
                          std::string_view mint, int64_t ts) {
  const auto found = fills.find(mint);
  if (found == fills.end()) {
    return false;
  }
  const std::vector<int64_t>& times = found->second;
  const auto first = std::lower_bound(times.begin(), times.end(), ts - FILL_WINDOW_MS);
  return first != times.end() && *first <= ts + FILL_WINDOW_MS;
}

// ---- the batch pass -------------------------------------------------------------------------

std::vector<CacheTable> cache_tables(int64_t quote_days, int64_t candle_days) {
  // Quote tables use quote_days and the other LIMITS tables candle_days, so 2 days become
  // 172800000 ms. Candidate samples have a fixed limit of 50000 rows and 7 days.
  std::vector<CacheTable> out;
  for (const auto& [name, cap] : LIMITS) {
    const bool quotes = name == "prices" || name == "quote_events";
    out.push_back({std::string(name), cap, (quotes ? quote_days : candle_days) * DAY_MS});
  }
  out.push_back({"candidate_samples", 50000, 7 * DAY_MS});
  return out;
}

// Each table commits on its own, and its cursor moves only after that commit. If a later table
// throws, the finished work stands and the failed batch is read again on the next call. Once the
// tables present are all finished, the sweep is cleared and the next call starts from the
// beginning.
BatchResult run_batch_pass(CacheAccess& access, const std::vector<CacheTable>& tables, SweepState& sweep,
                           std::size_t batch_size, const MintSet& protected_mints,
                           const std::map<std::string, std::vector<int64_t>, std::less<>>& fills, int64_t now_ms,
                           const std::function<double()>& monotonic) {
  return access.run([&] {
    SQLite::Database& db = access.db();
    std::set<std::string> present;
    {
      SQLite::Statement& query = access.statement(USER_TABLES);
      const ResetAfterUse reset(query);
      while (query.executeStep()) {
        present.insert(query.getColumn(0).getString());
      }
    }
    BatchResult result;
    std::size_t targets = 0;
    for (const CacheTable& table : tables) {
      if (!present.contains(table.name)) {
        continue;
      }
      // Tables missing from the database are not counted as targets, so they cannot keep a sweep
      // unfinished.
      ++targets;
      if (sweep.finished.contains(table.name)) {
        continue;
      }
      const bool samples = table.name == "candidate_samples";
      int64_t highest = 0;
      {
        SQLite::Statement& query = access.statement("SELECT COALESCE(MAX(rowid), 0) FROM \"" + table.name + "\"");
        const ResetAfterUse reset(query);
        query.executeStep();
        highest = query.getColumn(0).getInt64();
      }
      // The cap is applied to rowids, without counting rows. With a highest rowid of 120 and a cap
      // of 100 the boundary is 21, so 21 to 120 are within the cap; gaps in the rowids mean fewer
      // rows than that.
      const int64_t boundary = std::max<int64_t>(0, highest - table.cap + 1);
      const int64_t cutoff = now_ms - table.age_ms;
      const int64_t after = sweep.cursor.contains(table.name) ? sweep.cursor[table.name] : 0;
      std::vector<int64_t> doomed;
      MintSet doomed_mints;
      std::size_t read = 0;
      int64_t last = after;
      {
        SQLite::Statement& query = access.statement("SELECT rowid, mint, ts FROM \"" + table.name +
                                                    "\" WHERE rowid > ? ORDER BY rowid LIMIT ?");
        const ResetAfterUse reset(query);
        query.bind(1, after);
        query.bind(2, static_cast<int64_t>(batch_size));
        while (query.executeStep()) {
          ++read;
          const int64_t id = query.getColumn(0).getInt64();
          const std::string mint = query.getColumn(1).isNull() ? std::string() : query.getColumn(1).getString();
          const int64_t ts = query.getColumn(2).getInt64();
          // Moves past kept rows as well, so protected rows are not read again within the same
          // sweep.
          last = id;
          // A row stays when it is within both the cap and the age limit; failing either one makes
          // it a candidate for deletion.
          if (id >= boundary && ts >= cutoff) {
            continue;
          }
          // Protected mints and rows close to a fill are spared, except in candidate_samples,
          // where only cap and age decide.
          if (!samples && (protected_mints.contains(mint) || FillTimes::near_fill(fills, mint, ts))) {
            continue;
          }
          doomed.push_back(id);
          doomed_mints.insert(mint);
        }
      }
      if (!doomed.empty()) {
        Deadline deadline{monotonic, monotonic() + BATCH_DEADLINE_SECONDS};
        // SQLite calls the handler about every 1000 virtual machine steps, so a slow batch is cut
        // off after BATCH_DEADLINE_SECONDS instead of holding the write lock.
        sqlite3_progress_handler(db.getHandle(), 1000, past_deadline, &deadline);
        try {
          // IMMEDIATE asks for the write lock at the start, so a competing writer shows up before
          // a row is deleted. Leaving the scope without a commit rolls the batch back.
          SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
          // Reset before the transaction ends, whichever way it ends.
          SQLite::Statement& remove = access.statement("DELETE FROM \"" + table.name + "\" WHERE rowid = ?");
          const ResetAfterUse reset_remove(remove);
          SQLite::Statement* followups = nullptr;
          // Follow-ups refer to a sample by its rowid, so they are deleted in the same transaction
          // and none outlives its sample.
          if (samples && present.contains("candidate_followups")) {
            followups = &access.statement("DELETE FROM candidate_followups WHERE sample_id = ?");
          }
          std::optional<ResetAfterUse> reset_followups;
          if (followups != nullptr) {
            reset_followups.emplace(*followups);
          }
          for (const int64_t id : doomed) {
            remove.bind(1, id);
            remove.exec();
            // A statement must be reset before it can be bound to the next id.
            remove.reset();
            if (followups != nullptr) {
              followups->bind(1, id);
              followups->exec();
              followups->reset();
            }
          }
          reset_followups.reset();
          transaction.commit();
        } catch (const SQLite::Exception& error) {
          sqlite3_progress_handler(db.getHandle(), 0, nullptr, nullptr);
          // Running out of time is reported as busy. The batch has been rolled back and the cursor
          // has not moved, so the same rows come up again.
          if (error.getErrorCode() == SQLITE_INTERRUPT) {
            throw CacheBusy(std::string(CACHE_YIELD_TEXT));
          }
          throw;
        }
        // The handler points at the local deadline and would also interrupt later statements on a
        // kept connection, so it is removed here.
        sqlite3_progress_handler(db.getHandle(), 0, nullptr, nullptr);
        result.deleted += static_cast<int64_t>(doomed.size());
        result.deleted_mints[table.name].merge(doomed_mints);
      }
      sweep.cursor[table.name] = last;
      // A short batch proves the end was reached. With 1000 rows and batches of 500, the reads are
      // 500, 500 and 0, so the table finishes on the third pass.
      if (read < batch_size) {
        sweep.finished.insert(table.name);
      }
    }
    std::size_t finished = 0;
    for (const CacheTable& table : tables) {
      finished += (present.contains(table.name) && sweep.finished.contains(table.name)) ? 1 : 0;
    }
    result.unfinished = finished < targets;
    if (!result.unfinished) {
      sweep.cursor.clear();
      sweep.finished.clear();
    }
    return result;
  });
}

// ---- compaction -----------------------------------------------------------------------------

std::vector<std::string> remove_compaction_leftovers(const fs::path& database) {
  // Deletes files that an interrupted compaction left beside the database and returns their names.
  // Only a purely numeric stamp matches: market-compact-1700.sqlite3 goes,
  // market-compact-old.sqlite3 stays.
  std::vector<std::string> removed;
  std::error_code error;
  // If the database is not a regular file, a rollback file may be the last full copy of the cache,
  // so rollback files are then kept.
  const bool database_whole = fs::is_regular_file(database, error);
  for (fs::directory_iterator it(database.parent_path(), error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    std::string_view rest = name;
    const bool copy = rest.starts_with("market-compact-");
    const bool rollback = rest.starts_with("market-rollback-");
    if ((!copy && !rollback) || !rest.ends_with(".sqlite3")) {
      continue;
    }
    rest.remove_prefix(copy ? std::string_view("market-compact-").size() : std::string_view("market-rollback-").size());
    rest.remove_suffix(std::string_view(".sqlite3").size());
    if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::error_code kind_error;
    // symlink_status does not follow links, so a symlink with a matching name is left alone.
    if (!fs::is_regular_file(fs::symlink_status(it->path(), kind_error)) || (rollback && !database_whole)) {
      continue;
    }
    std::error_code remove_error;
    if (fs::remove(it->path(), remove_error)) {
      removed.push_back(name);
    }
  }
  return removed;
}

// Owners are closed and reopened here without taking their locks, so the access must already hold
// them. On success the maintenance connection is left closed, and the caller has to reopen it
// before further queries.
CompactionSizes compact_cache_file(CacheAccess& access, std::uintmax_t stop_bytes,
                                   const std::function<std::optional<std::uintmax_t>()>& free_bytes,
                                   const Clock& clock, const CompactionProbe& probe) {
  const auto step = [&](std::string_view name) {
    if (probe) {
      probe(name);
    }
  };
  const fs::path database = access.path();
  // The stamp consists of digits only, which is the form remove_compaction_leftovers recognises.
  const std::string stamp = std::to_string(static_cast<int64_t>(clock.now_ms()) * 1000000);
  const fs::path copy = database.parent_path() / ("market-compact-" + stamp + ".sqlite3");
  const fs::path rollback = database.parent_path() / ("market-rollback-" + stamp + ".sqlite3");
  const auto remove_quietly = [](const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
  };
  CompactionSizes sizes;
  bool swapped = false;
  try {
    access.run([&] {
      SQLite::Database& db = access.db();
      // Moves the write-ahead log into the main file and empties it, so the size measured below is
      // that of the main file with its data folded in.
      db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      step("checkpointed");
      const auto pragma = [&](const char* text) {
        SQLite::Statement query(db, text);
        query.executeStep();
        return query.getColumn(0).getInt64();
      };
      const int64_t in_use = pragma("PRAGMA page_count") - pragma("PRAGMA freelist_count");
      // Asks for 1.3 times the pages in use, at least 64 * MB, on top of the stop_bytes reserve.
      // With 100000 used pages of 4096 bytes that is 532480000 bytes plus the reserve.
      const double needed = std::max(64.0 * MB, 1.3 * static_cast<double>(in_use) * static_cast<double>(pragma("PRAGMA page_size"))) +
                            static_cast<double>(stop_bytes);
      const std::optional<std::uintmax_t> free = free_bytes();
      // An unknown amount of free space is treated as too little.
      if (!free || static_cast<double>(*free) < needed) {
        throw ValueError("Not enough space for retained cache copy; free more space first");
      }
      sizes.before = fs::file_size(database);
      // VACUUM INTO writes a new database without free pages and leaves the source unchanged, so a
      // failure up to the swap costs only the copy.
      SQLite::Statement vacuum(db, "VACUUM INTO ?");
      vacuum.bind(1, copy.string());
      vacuum.exec();
      step("copied");
      {
        // Scoped so that the connection to the copy is closed before the file is synced and
        // renamed.
        SQLite::Database check(copy.string(), SQLite::OPEN_READONLY);
        SQLite::Statement quick(check, "PRAGMA quick_check");
        if (!quick.executeStep() || quick.getColumn(0).getString() != "ok") {
          throw ValueError("Compacted copy did not pass integrity check; original retained");
        }
        for (const std::string& table : user_tables(db)) {
          if (count_rows(db, table) != count_rows(check, table)) {
            throw ValueError("Row verification failed; original retained");
          }
        }
      }
      // The copy has to be on disk before the rename, or a power loss could leave the database
      // name pointing at incomplete data.
      sync_path(copy, false);
      step("verified");
    });
    // Every connection to the database closes before the swap.
    access.close_connection();
    for (CacheOwner* owner : access.owners()) {
      if (owner != nullptr) {
        owner->close();
      }
    }
    step("closed");
    // SQLite removes the -wal and -shm files when the last connection closes cleanly. One still
    // present suggests another user of the database, and a leftover log must not be paired with
    // the new file, so the owners reopen the original.
    if (path_exists(fs::path(database.string() + "-wal")) || path_exists(fs::path(database.string() + "-shm"))) {
      for (CacheOwner* owner : access.owners()) {
        if (owner != nullptr) {
          owner->reopen();
        }
      }
      throw CacheBusy("Another cache connection is active; original retained");
    }
    try {
      // A hard link gives the original a second name without copying data, so it survives when the
      // rename takes over its first name.
      fs::create_hard_link(database, rollback);
      step("linked");
      fs::rename(copy, database);
      swapped = true;
      step("swapped");
      // The owners reopen while the rollback link still exists, so a new file that cannot be
      // opened can still be undone.
      for (CacheOwner* owner : access.owners()) {
        if (owner != nullptr) {
          owner->reopen();
        }
      }
      step("reopened");
      // Syncing the folder makes the rename durable before the last name of the original is
      // removed.
      sync_path(database.parent_path(), true);
      step("synced");
      remove_quietly(rollback);
    } catch (...) {
      // Some owners may already have the new file open, so they are closed before the original
      // returns. Errors are swallowed to let the first one reach the caller.
      for (CacheOwner* owner : access.owners()) {
        if (owner != nullptr) {
          try {
            owner->close();
          } catch (...) {
          }
        }
      }
      // Only a completed swap needs the original renamed back. Before it, both names are links to
      // one file, and POSIX rename does nothing in that case, so the extra link is removed
      // instead.
      if (swapped && path_exists(rollback)) {
        std::error_code ignored;
        fs::rename(rollback, database, ignored);
      } else {
        remove_quietly(rollback);
      }
      for (CacheOwner* owner : access.owners()) {
        if (owner != nullptr) {
          try {
            owner->reopen();
          } catch (...) {
          }
        }
      }
      throw;
    }
    std::error_code error;
    sizes.after = fs::file_size(database, error);
  } catch (...) {
    // After a swap the copy has become the database and its old name is gone, so there is nothing
    // to remove.
    if (!swapped) {
      remove_quietly(copy);
    }
    throw;
  }
  return sizes;
}

std::string with_thousands(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: 1234567 gets one
    // before the 2 and one before the 5, giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      out.push_back(',');
    }
    out.push_back(digits[i]);
  }
  return value < 0 ? "-" + out : out;
}

}  // namespace tavrin
