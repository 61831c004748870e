// The market cache's upkeep: what storage maintenance's cleanup run and compaction see of the
// market cache (`MaintenanceBackend`, `CacheOwner`), the scoped access that never waits for
// the cache's owners (`CacheAccess`), the batch pass that trims old and surplus rows, and the
// compaction of the cache file (a verified `VACUUM INTO` copy swapped in over a hard-linked
// rollback copy).
//
// The market cache is one SQLite file shared by three owners, each with its own lock and
// connection: the price store (`prices`, `quote_events`), the candle history
// (`provider_candles`, `birdeye_candles`, `candle_received`) and the candidate outcomes
// (`candidate_samples`, `candidate_followups`).
//
// Thread-safety: `CacheAccess` belongs to the thread that opened it. The lock order is the
// market lock, then the three owners' locks in the order above, all only tried without
// waiting (platform/lock_order.h). The batch deletes run on the maintenance connection with
// the owners' locks released, relying on the database's own write lock (50 ms busy time-out).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"

namespace SQLite {
class Database;
class Statement;
}

namespace tavrin {

using MintSet = std::set<std::string, std::less<>>;

// A cache operation that could not take the market cache without waiting, or yielded.
class CacheBusy : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

inline constexpr std::string_view CACHE_BUSY_TEXT = "Market cache is busy; cleanup will retry";
inline constexpr std::string_view CACHE_YIELD_TEXT = "Cleanup yielded to keep dashboard reads responsive";
inline constexpr std::string_view CACHE_OUTSIDE_TEXT = "Only the internal market cache can be maintained";
inline constexpr int64_t FILL_WINDOW_MS = 300000;  // rows this near a journalled trade stay
inline constexpr double BATCH_DEADLINE_SECONDS = 0.15;
inline constexpr std::size_t IDLE_TOKENS_PER_RUN = 200;
inline constexpr std::size_t BATCH_ROWS_IDLE = 500;  // while compaction would be allowed
inline constexpr std::size_t BATCH_ROWS_BUSY = 100;

// One owner of cache tables as maintenance sees it. Every call but `lock` needs `lock()` held.
class CacheOwner {
 public:
  virtual ~CacheOwner() = default;
  virtual std::recursive_mutex& lock() = 0;
  // Commits whatever the owner's connection has open.
  virtual void commit() = 0;
  virtual void close() = 0;
  // A new connection on the cache file (5 s busy time-out, write-ahead logging).
  virtual void reopen() = 0;
  // Owners that keep built views of their rows drop them (and raise their versions).
  virtual bool keeps_cache() const { return false; }
  virtual void drop_cache() {}
  // After a batch pass, with the mints whose rows it deleted, by table. Only the views of
  // those mints, built from rows of the owner's tables, can differ from the file now: an
  // owner may drop just those (and raise just their versions; readers of the other mints
  // would only rebuild what they hold). By default every view goes when any row went.
  virtual void forget_deleted(const std::map<std::string, MintSet, std::less<>>& deleted) {
    if (!deleted.empty()) {
      drop_cache();
    }
  }
};

// What maintenance reads of the application. Implemented over the assembled application
// (cache_backend.h) and by small fakes in tests.
class MaintenanceBackend {
 public:
  virtual ~MaintenanceBackend() = default;
  virtual std::recursive_mutex& market_lock() = 0;
  // The price store, the candle history and the candidate outcomes, in this order; an owner the
  // market does not have is null.
  virtual std::array<CacheOwner*, 3> owners() = 0;
  // The cache file as the price store names it.
  virtual std::filesystem::path cache_path() = 0;
  // Mints whose cache rows are never deleted for age or cap: held, pending and prioritised
  // mints, candle fetches in flight, unexpired chart and analysis watches, paper positions,
  // live positions and mints under review. Takes the market lock, then the paper account
  // holder's lock, then the entry lock, one at a time.
  virtual MintSet protected_mints() = 0;
  // Whether compaction may run now: every engine stopped or paused, no fetch in flight, the
  // market services neither starting nor running, no paper or live position, no mint under
  // review and no pending live buy.
  // With `try_locks` the paper account holder's and the engine's locks are only tried
  // (the caller holds the market lock, which comes after them): nullopt when one is busy.
  virtual std::optional<bool> compaction_allowed(bool try_locks) = 0;
  // Removes (under the market lock) the first `limit` registry entries in registry order
  // that are not protected and whose last data time (`market_data_updated_at`, else
  // `price_updated_at`, else `discovered_at`; none: fresh) is before `cutoff_ms`, with
  // their price points, candle buffer, trade statistics and loaded-history mark. Returns how
  // many left.
  virtual std::size_t drop_idle_tokens(int64_t cutoff_ms, const MintSet& protected_mints, std::size_t limit) = 0;
};

// The maintenance connection kept from one cleanup run to the next, with the statements the
// batch pass prepares on it. A run comes after every couple of thousand cache writes (about
// once a second while candles are fetched), and opening the connection (which reads the
// schema) and preparing each statement anew was most of a run's own time. The connection is
// opened again when the cache file is another one (path, device or inode) than the one it is
// on. Statements are reset after each use, so between runs the connection holds no read
// snapshot and no lock. Not thread-safe: used by the thread that holds the maintenance lock.
class MaintenanceConnection {
 public:
  MaintenanceConnection();
  ~MaintenanceConnection();
  MaintenanceConnection(const MaintenanceConnection&) = delete;
  MaintenanceConnection& operator=(const MaintenanceConnection&) = delete;

  // The connection on `path` (autocommit, 50 ms busy time-out), opened when needed.
  SQLite::Database& open(const std::filesystem::path& path);
  SQLite::Database& db();
  // `sql` prepared once per connection.
  SQLite::Statement& statement(const std::string& sql);
  void close();
  bool is_open() const { return db_ != nullptr; }
  // How many times a connection was opened (for tests and benchmarks).
  std::size_t opens() const { return opens_; }

 private:
  std::filesystem::path path_;
  std::pair<std::uintmax_t, std::uintmax_t> file_id_{0, 0};  // device, inode
  std::unique_ptr<SQLite::Database> db_;
  std::map<std::string, std::unique_ptr<SQLite::Statement>, std::less<>> statements_;
  std::size_t opens_ = 0;
};

// The scoped access to the market cache (see the header comment). Construction tries the
// market lock and the owners' locks in order (CacheBusy when one is taken), checks that the
// file lies inside `data_dir` (ValueError otherwise), commits each owner and opens the
// maintenance connection (autocommit, 50 ms busy time-out); without `hold_locks` the locks
// are released again at once. The destructor closes the connection and releases what is held;
// with `kept` the scope works on that connection instead, which stays open for the next scope.
class CacheAccess {
 public:
  CacheAccess(MaintenanceBackend& backend, const std::filesystem::path& data_dir, bool hold_locks,
              MaintenanceConnection* kept = nullptr);
  ~CacheAccess();
  CacheAccess(const CacheAccess&) = delete;
  CacheAccess& operator=(const CacheAccess&) = delete;

  SQLite::Database& db();
  // `sql` prepared on the scope's connection, once per connection; the caller resets it.
  SQLite::Statement& statement(const std::string& sql);
  const std::filesystem::path& path() const { return path_; }
  const std::array<CacheOwner*, 3>& owners() const { return owners_; }
  void close_connection();
  void reopen_connection();

  // Runs `work` inside the scope: a database error that mentions "locked" or "busy" becomes
  // CacheBusy; other errors pass on.
  template <class Work>
  auto run(Work&& work) -> decltype(work()) {
    try {
      return work();
    } catch (const CacheBusy&) {
      throw;
    } catch (const std::exception& error) {
      if (mentions_busy(error)) {
        throw CacheBusy(std::string(CACHE_BUSY_TEXT));
      }
      throw;
    }
  }
  static bool mentions_busy(const std::exception& error);

 private:
  std::filesystem::path path_;
  std::array<CacheOwner*, 3> owners_{};
  std::vector<std::unique_lock<std::recursive_mutex>> held_;
  MaintenanceConnection own_;
  MaintenanceConnection* connection_ = &own_;
};

// mint -> sorted fill times (ms) of every journal row, kept while the journal files' times and
// sizes stay the same.
class FillTimes {
 public:
  explicit FillTimes(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  const std::map<std::string, std::vector<int64_t>, std::less<>>& current();
  // Whether a fill of `mint` lies within 5 minutes of `ts`.
  static bool near_fill(const std::map<std::string, std::vector<int64_t>, std::less<>>& fills, std::string_view mint,
                        int64_t ts);

 private:
  std::filesystem::path data_dir_;
  std::vector<std::pair<int64_t, std::uintmax_t>> stamps_;  // per journal file
  bool loaded_ = false;
  std::map<std::string, std::vector<int64_t>, std::less<>> fills_;
};

// A trimmed table with its cap and age limit (ms).
struct CacheTable {
  std::string name;
  int64_t cap;
  int64_t age_ms;
};
// The caps table with the policy's ages.
std::vector<CacheTable> cache_tables(int64_t quote_days, int64_t candle_days);

// Where the batch pass stands in the current sweep.
struct SweepState {
  std::map<std::string, int64_t> cursor;  // table -> last row id read
  std::set<std::string> finished;
};

struct BatchResult {
  bool unfinished = false;
  int64_t deleted = 0;
  std::map<std::string, MintSet, std::less<>> deleted_mints;  // table -> mints whose rows went
};

// One batch per unfinished table (see the header comment); `now_ms` sets the age cutoffs and
// `monotonic` the 0.15 s deadline of each delete transaction.
BatchResult run_batch_pass(CacheAccess& access, const std::vector<CacheTable>& tables, SweepState& sweep,
                           std::size_t batch_size, const MintSet& protected_mints,
                           const std::map<std::string, std::vector<int64_t>, std::less<>>& fills, int64_t now_ms,
                           const std::function<double()>& monotonic);

// The compaction of the cache file, with every lock of `access` held (see the header
// comment). `probe` is told each step as it is reached ("checkpointed", "copied", "verified",
// "closed", "linked", "swapped", "reopened", "synced"). Returns the file's size before and
// after. Raises ValueError with the user's text for a refusal, CacheBusy when another
// connection is still open; on every path the compacted copy is gone afterwards unless it
// became the database.
struct CompactionSizes {
  std::uintmax_t before = 0;
  std::uintmax_t after = 0;
};
using CompactionProbe = std::function<void(std::string_view step)>;
CompactionSizes compact_cache_file(CacheAccess& access, std::uintmax_t stop_bytes,
                                   const std::function<std::optional<std::uintmax_t>()>& free_bytes,
                                   const Clock& clock, const CompactionProbe& probe);

// What a compaction killed part way left beside `database`: its compacted copies
// ("market-compact-<digits>.sqlite3") and rollback links ("market-rollback-<digits>.sqlite3");
// the database itself is whole at every step. Run at start, before any compaction can run.
// A rollback link stays while the database is missing (it is the only whole copy then).
// Returns the names removed.
std::vector<std::string> remove_compaction_leftovers(const std::filesystem::path& database);

// "1,234,567".
std::string with_thousands(int64_t value);

}  // namespace tavrin
