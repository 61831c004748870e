#include "market_data/price_store.h"

#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>

#include "market_data/wal_write_batching.h"
#include "platform/errors.h"
#include "platform/sqlite_wal.h"

namespace tavrin {
namespace {

std::string trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

constexpr const char* SCHEMA[] = {
    "CREATE TABLE IF NOT EXISTS prices ("
    " mint TEXT NOT NULL, ts INTEGER NOT NULL, price REAL NOT NULL, PRIMARY KEY (mint, ts))",
    "CREATE INDEX IF NOT EXISTS idx_prices_time ON prices (ts)",
    "CREATE TABLE IF NOT EXISTS quote_events ("
    " mint TEXT, ts INTEGER, price REAL, source TEXT, pool TEXT, currency TEXT, accepted INTEGER, reason TEXT)",
    "CREATE INDEX IF NOT EXISTS idx_quote_events_mint_time ON quote_events (mint, ts, accepted)",
};

constexpr const char* QUERY_TEXT[] = {
    "INSERT OR IGNORE INTO prices (mint, ts, price) VALUES (?, ?, ?)",
    "INSERT INTO quote_events (mint, ts, price, source, pool, currency, accepted, reason)"
    " VALUES (?, ?, ?, ?, ?, 'USD', ?, ?)",
    "SELECT ts, price, source, pool FROM quote_events"
    " WHERE mint = ? AND accepted = 1 ORDER BY ts DESC, rowid DESC LIMIT 1",
    "SELECT ts, price FROM prices WHERE mint = ? ORDER BY ts DESC LIMIT ?",
    "SELECT p.ts, p.price FROM prices p WHERE p.mint = ? AND EXISTS ("
    " SELECT 1 FROM quote_events q WHERE q.mint = p.mint AND q.ts = p.ts AND q.accepted = 1)"
    " ORDER BY p.ts DESC LIMIT ?",
    "BEGIN",
    "COMMIT",
};

// Resets a reused statement when its use ends, however it ends, so it holds no lock and no
// error of its own after the operation.
class Finished {
 public:
  explicit Finished(SQLite::Statement& statement) : statement_(statement) {}
  Finished(const Finished&) = delete;
  Finished& operator=(const Finished&) = delete;
  ~Finished() { statement_.tryReset(); }

 private:
  SQLite::Statement& statement_;
};

// Runs the write hooks around one write, the hooks outside the store's lock.
template <typename F>
void guarded_write(const PriceStoreWriteHooks& hooks, PriceStoreWrite kind, F&& write) {
  if (hooks.before) {
    hooks.before(kind);
  }
  write();
  if (hooks.after) {
    hooks.after(kind);
  }
}

}  // namespace

std::filesystem::path PriceStore::resolve_path(const std::optional<std::filesystem::path>& given,
                                               const EnvStore& env, const std::filesystem::path& data_dir) {
  if (given && !given->empty()) {
    return *given;
  }
  if (auto configured = env.get("TAVRIN_PRICE_DB")) {
    std::string value = trimmed(*configured);
    if (!value.empty()) {
      return value;
    }
  }
  return data_dir / PRICE_DB_FILE;
}

PriceStore::PriceStore(const std::filesystem::path& path) : path_(path) {
  open(std::chrono::milliseconds(10000), true);
}

PriceStore::PriceStore(const std::optional<std::filesystem::path>& given, const std::filesystem::path& data_dir,
                       const EnvStore& env)
    : PriceStore(resolve_path(given, env, data_dir)) {}

PriceStore::~PriceStore() { drop_connection(); }

void PriceStore::open(std::chrono::milliseconds busy_timeout, bool create_schema) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path());
  }
  // The recording connection writes each commit's log frames in one write instead of two per
  // page (wal_write_batching.h); what is on disk when a commit returns does not change.
  auto db = std::make_unique<SQLite::Database>(path_.string().c_str(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                               static_cast<int>(busy_timeout.count()), batched_wal_vfs_name());
  enable_write_ahead_log(*db, busy_timeout);
  // With write-ahead logging, NORMAL keeps every commit across a crash of the process and the
  // file always consistent; only a power loss may drop the newest commits. FULL would sync
  // the log on each of the recording step's writes, which run under the market lock.
  db->exec("PRAGMA synchronous=NORMAL");
  // Checkpoints run from `checkpoint` on the maintenance thread instead: the automatic one
  // would copy and sync the log inside whichever commit crosses its threshold.
  db->exec("PRAGMA wal_autocheckpoint=0");
  if (create_schema) {
    SQLite::Transaction transaction(*db);
    for (const char* statement : SCHEMA) {
      db->exec(statement);
    }
    transaction.commit();
  }
  db_ = std::move(db);
}

void PriceStore::drop_connection() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The statements first: a connection closes only once its statements are finalised.
  for (auto& statement : statements_) {
    statement.reset();
  }
  db_.reset();
  // A compaction may swap the file: the checkpoint connection must follow it.
  drop_checkpoint_connection();
}

void PriceStore::drop_checkpoint_connection() {
  std::lock_guard<std::mutex> guard(checkpoint_mutex_);
  checkpoint_db_.reset();
}

SQLite::Statement& PriceStore::statement(Query query) {
  std::unique_ptr<SQLite::Statement>& slot = statements_[query];
  if (!slot) {
    slot = std::make_unique<SQLite::Statement>(db(), QUERY_TEXT[query]);
  }
  slot->tryReset();
  slot->clearBindings();
  return *slot;
}

SQLite::Database& PriceStore::db() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!db_) {
    throw RuntimeError("The observed price store's connection is closed");
  }
  return *db_;
}

void PriceStore::close_db() { drop_connection(); }

void PriceStore::reopen_db(std::chrono::milliseconds busy_timeout) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  drop_connection();
  open(busy_timeout, false);
}

void PriceStore::set_write_hooks(PriceStoreWriteHooks hooks) {
  std::lock_guard<std::mutex> guard(hooks_mutex_);
  hooks_ = std::move(hooks);
}

PriceStoreWriteHooks PriceStore::hooks() const {
  std::lock_guard<std::mutex> guard(hooks_mutex_);
  return hooks_;
}

void PriceStore::insert_price(const std::string& mint, int64_t ts_ms, double price) {
  SQLite::Statement& insert = statement(InsertPrice);
  const Finished finished(insert);
  insert.bind(1, mint);
  insert.bind(2, static_cast<int64_t>(ts_ms));
  insert.bind(3, price);
  insert.exec();
}

void PriceStore::insert_audit(const QuoteAuditRow& audit) {
  SQLite::Statement& insert = statement(InsertAudit);
  const Finished finished(insert);
  insert.bind(1, audit.mint);
  insert.bind(2, static_cast<int64_t>(audit.ts_ms));
  insert.bind(3, audit.price);
  insert.bind(4, audit.source);
  insert.bind(5, audit.pool.value_or(""));
  insert.bind(6, audit.accepted ? 1 : 0);
  insert.bind(7, audit.reason);
  insert.exec();
}

void PriceStore::append(const std::string& mint, int64_t ts_ms, double price) {
  guarded_write(hooks(), PriceStoreWrite::Append, [&] {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    insert_price(mint, ts_ms, price);
  });
}

void PriceStore::audit_quote(const std::string& mint, int64_t ts_ms, double price, const std::string& source,
                             const std::optional<std::string>& pool, bool accepted, const std::string& reason) {
  guarded_write(hooks(), PriceStoreWrite::AuditQuote, [&] {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Committed at once whatever the verdict: an accepted row must not wait for a later
    // write on the connection that may never come.
    insert_audit(QuoteAuditRow{mint, ts_ms, price, source, pool, accepted, reason});
  });
}

namespace {

void run_hooks(const std::function<void(PriceStoreWrite)>& hook, const std::vector<QuoteWrite>& writes) {
  if (!hook) {
    return;
  }
  for (const auto& write : writes) {
    hook(PriceStoreWrite::AuditQuote);
    if (write.point) {
      hook(PriceStoreWrite::Append);
    }
  }
}

}  // namespace

void PriceStore::write_quotes_locked(const std::vector<QuoteWrite>& writes) {
  if (writes.size() == 1 && !writes.front().point) {
    insert_audit(writes.front().audit);  // one statement: its own transaction
    return;
  }
  SQLite::Statement& begin = statement(Begin);
  {
    const Finished finished(begin);
    begin.exec();
  }
  try {
    for (const auto& write : writes) {
      insert_audit(write.audit);
      if (write.point) {
        insert_price(write.audit.mint, write.point->t, write.point->p);
      }
    }
    SQLite::Statement& commit = statement(Commit);
    const Finished finished(commit);
    commit.exec();
  } catch (...) {
    // Nothing stays and the connection is back in autocommit. SQLite may already have rolled
    // back by itself; the ROLLBACK then only reports that.
    if (db_) {
      db_->tryExec("ROLLBACK");
    }
    throw;
  }
}

void PriceStore::record_quote(const QuoteAuditRow& audit, const std::optional<PricePoint>& point) {
  ReservedWrite write(*this, {QuoteWrite{audit, point}});
  write.commit();
}

PriceStore::ReservedWrite::ReservedWrite(PriceStore& store, std::vector<QuoteWrite> writes)
    : store_(store), writes_(std::move(writes)), hooks_(store.hooks()) {
  run_hooks(hooks_.before, writes_);
  held_ = std::unique_lock<std::recursive_mutex>(store_.lock_);
}

void PriceStore::ReservedWrite::commit(std::atomic<int>* outcome) {
  if (!held_.owns_lock()) {
    throw RuntimeError("The reserved price store write was already used");
  }
  {
    std::unique_lock<std::recursive_mutex> held = std::move(held_);
    try {
      if (!writes_.empty()) {
        store_.write_quotes_locked(writes_);
      }
    } catch (...) {
      if (outcome != nullptr) {
        outcome->store(2);
      }
      throw;
    }
    if (outcome != nullptr) {
      outcome->store(1);
    }
  }
  run_hooks(hooks_.after, writes_);
}

WalCheckpoint PriceStore::checkpoint() {
  std::lock_guard<std::mutex> guard(checkpoint_mutex_);
  if (!checkpoint_db_) {
    checkpoint_db_ = std::make_unique<SQLite::Database>(path_.string(), SQLite::OPEN_READWRITE, 10000);
  }
  SQLite::Statement pragma(*checkpoint_db_, "PRAGMA wal_checkpoint(PASSIVE)");
  WalCheckpoint result;
  if (pragma.executeStep()) {
    result.busy = pragma.getColumn(0).getInt() != 0;
    result.log_frames = pragma.getColumn(1).getInt();
    result.checkpointed_frames = pragma.getColumn(2).getInt();
  }
  return result;
}

std::optional<AcceptedQuote> PriceStore::last_validated_quote(const std::string& mint) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SQLite::Statement& query = statement(LastValidated);
  const Finished finished(query);
  query.bind(1, mint);
  if (!query.executeStep()) {
    return std::nullopt;
  }
  AcceptedQuote quote;
  quote.timestamp = static_cast<double>(query.getColumn(0).getInt64());
  quote.price = query.getColumn(1).getDouble();
  quote.source = query.getColumn(2).getString();
  quote.pool = query.getColumn(3).getString();
  quote.currency = "USD";
  return quote;
}

std::vector<PricePoint> PriceStore::recent(const std::string& mint, std::size_t limit, bool validated_only) {
  std::vector<PricePoint> points;
  if (limit == 0) {
    return points;
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  SQLite::Statement& query = statement(validated_only ? RecentValidated : Recent);
  const Finished finished(query);
  query.bind(1, mint);
  query.bind(2, static_cast<int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  while (query.executeStep()) {
    points.push_back(PricePoint{query.getColumn(0).getInt64(), query.getColumn(1).getDouble()});
  }
  std::reverse(points.begin(), points.end());
  return points;
}

}  // namespace tavrin
