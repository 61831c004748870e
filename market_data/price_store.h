// The observed price store: every accepted USD price point of every token, and an audit row
// for every quote decision of the quote validator, kept across restarts in the market cache
// database ("observed_prices.sqlite3", write-ahead logging; the candle history and the
// candidate outcomes keep their own tables in the same file through their own connections).
// It keeps only what was observed: it never derives, interpolates or back-fills prices.
//
// Every write is committed before its operation returns, an accepted quote's audit row
// included, so a sudden stop loses at most the write in progress and no transaction is ever
// left open on the connection. `record_quote` writes a quote's audit row and its price point
// in one transaction (one commit, both or neither).
//
// The store's connection never checkpoints the write-ahead log on its own (that would stall
// the commit that happens to cross the log's threshold, under the market lock); whoever owns
// the store runs `checkpoint` periodically off the recording path. Commits stay durable
// across a killed process either way: the log is synced at checkpoints, not per commit.
//
// Storage maintenance works on the store through `lock()` (tried without waiting), `db()`
// and `reopen_db()` (after swapping the file during compaction) and counts writes through
// `set_write_hooks`; users reach the connection only through the store and never keep it.
//
// The store's own statements are prepared once per connection and reused; they are reset
// after each use, so none holds a read or write lock between operations.
//
// Thread-safe: `lock_` (re-entrant) is held around every statement on the connection. The
// write hooks run outside it. The market service may call in while holding its own lock,
// never the reverse.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env_store.h"
#include "trading_core/quote_validation.h"
#include "trading_core/token_record.h"

namespace SQLite {
class Database;
class Statement;
}

namespace tavrin {

inline constexpr const char* PRICE_DB_FILE = "observed_prices.sqlite3";
inline constexpr std::size_t RECENT_POINTS_DEFAULT = 2000;

enum class PriceStoreWrite { Append, AuditQuote };

// One audit row of a reviewed quote.
struct QuoteAuditRow {
  std::string mint;
  int64_t ts_ms = 0;
  double price = 0.0;
  std::string source;
  std::optional<std::string> pool;
  bool accepted = false;
  std::string reason;
};

// One quote's rows: its audit row and, for a new accepted point, the point.
struct QuoteWrite {
  QuoteAuditRow audit;
  std::optional<PricePoint> point;
};

// What one checkpoint of the write-ahead log did: frames in the log, frames copied back into
// the database file (both -1 when the log was busy), and whether a reader or writer kept it
// from finishing.
struct WalCheckpoint {
  int log_frames = -1;
  int checkpointed_frames = -1;
  bool busy = false;
};

// Called around each write operation: `before` may raise to refuse the write (nothing is
// written), `after` runs once the write is committed. Both run outside the store's lock.
struct PriceStoreWriteHooks {
  std::function<void(PriceStoreWrite)> before;
  std::function<void(PriceStoreWrite)> after;
};

class PriceStore {
 public:
  // The database file: `given` when set, else TAVRIN_PRICE_DB when set and not blank, else
  // "observed_prices.sqlite3" in `data_dir` (the data folder's "data" directory).
  static std::filesystem::path resolve_path(const std::optional<std::filesystem::path>& given, const EnvStore& env,
                                            const std::filesystem::path& data_dir);

  // Opens or creates the file (and its folder) and the schema. Database errors propagate.
  explicit PriceStore(const std::filesystem::path& path);
  PriceStore(const std::optional<std::filesystem::path>& given, const std::filesystem::path& data_dir,
             const EnvStore& env);
  ~PriceStore();
  PriceStore(const PriceStore&) = delete;
  PriceStore& operator=(const PriceStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Inserts the point unless one with the same mint and time exists (the first price for a
  // time stays).
  void append(const std::string& mint, int64_t ts_ms, double price);

  // One audit row of a reviewed quote, accepted or refused: the pool as "" when absent,
  // currency "USD", the flag as 1 or 0.
  void audit_quote(const std::string& mint, int64_t ts_ms, double price, const std::string& source,
                   const std::optional<std::string>& pool, bool accepted, const std::string& reason);

  // The audit row and, when given, the mint's price point (same rules as `append`) in one
  // transaction: both are committed or, when any step fails, neither (the error propagates).
  // The write hooks run for each of the two writes, `after` only once both are committed.
  void record_quote(const QuoteAuditRow& audit, const std::optional<PricePoint>& point);

  // Several quotes' rows whose place in the store's order is fixed now and which are written
  // later on the same thread, after the caller let go of its own lock: construction runs the
  // before hooks (outside the store's lock) and then takes the store's lock; `commit` writes
  // every row in one transaction (all or nothing), releases the lock and runs the after
  // hooks. Destroyed without `commit`, it writes nothing. Errors propagate from either, the
  // lock released.
  class ReservedWrite {
   public:
    ReservedWrite(PriceStore& store, std::vector<QuoteWrite> writes);
    ReservedWrite(const ReservedWrite&) = delete;
    ReservedWrite& operator=(const ReservedWrite&) = delete;
    // `outcome`, when given, becomes 1 (committed) or 2 (failed) before the lock is released.
    void commit(std::atomic<int>* outcome = nullptr);

   private:
    PriceStore& store_;
    std::vector<QuoteWrite> writes_;
    PriceStoreWriteHooks hooks_;
    std::unique_lock<std::recursive_mutex> held_;
  };

  // A passive checkpoint of the write-ahead log through a connection of its own: it never
  // holds lock(), never waits for the recording connection and copies what it can.
  // Database errors propagate.
  WalCheckpoint checkpoint();

  // The newest accepted audit row of the mint (highest time) as an accepted quote, or none.
  std::optional<AcceptedQuote> last_validated_quote(const std::string& mint);

  // The newest `limit` points of the mint, oldest first; with `validated_only`, only points
  // whose time has an accepted audit row of the same mint.
  std::vector<PricePoint> recent(const std::string& mint, std::size_t limit = RECENT_POINTS_DEFAULT,
                                 bool validated_only = false);

  // ---- for storage maintenance ----

  // The store's lock; hold it (or try it) around every use of db().
  std::recursive_mutex& lock() { return lock_; }
  // The live connection. Requires lock() held; raises RuntimeError while closed.
  SQLite::Database& db();
  // Closes the connection (under lock()); operations raise until reopen_db.
  void close_db();
  // Opens a new connection on path() with write-ahead logging switched on again.
  void reopen_db(std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(10000));
  void set_write_hooks(PriceStoreWriteHooks hooks);

 private:
  enum Query : std::size_t {
    InsertPrice,
    InsertAudit,
    LastValidated,
    Recent,
    RecentValidated,
    Begin,
    Commit,
    QueryCount
  };

  void open(std::chrono::milliseconds busy_timeout, bool create_schema);
  void drop_connection();
  // The prepared statement of `query` on the live connection, reset and ready to bind.
  // Requires lock_ held.
  SQLite::Statement& statement(Query query);
  PriceStoreWriteHooks hooks() const;
  void insert_price(const std::string& mint, int64_t ts_ms, double price);
  void insert_audit(const QuoteAuditRow& audit);
  // All rows in one transaction; requires lock_ held.
  void write_quotes_locked(const std::vector<QuoteWrite>& writes);
  void drop_checkpoint_connection();

  std::filesystem::path path_;
  std::recursive_mutex lock_;
  std::unique_ptr<SQLite::Database> db_;                                 // guarded by lock_
  std::unique_ptr<SQLite::Statement> statements_[QueryCount];            // on db_; guarded by lock_
  // Taken under lock_ (when the connection is replaced) or alone, never the other way round.
  std::mutex checkpoint_mutex_;
  std::unique_ptr<SQLite::Database> checkpoint_db_;  // guarded by checkpoint_mutex_
  mutable std::mutex hooks_mutex_;
  PriceStoreWriteHooks hooks_;  // guarded by hooks_mutex_
};

}  // namespace tavrin
