#include "market_data/price_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "kit/fake_service.h"
#include "platform/errors.h"

namespace tavrin {
namespace price_store_test {
namespace {

const std::string MINT = "MintAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string OTHER = "MintBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";

// A second, independent connection: sees only what the store has committed.
int64_t count_rows(const std::filesystem::path& path, const std::string& table) {
  SQLite::Database reader(path.string(), SQLite::OPEN_READONLY);
  return reader.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
}

class PriceStoreTest : public ::testing::Test {
 protected:
  kit::TempDir dir;
  std::filesystem::path db_path = dir.path() / "data" / PRICE_DB_FILE;
};

TEST_F(PriceStoreTest, NewPathCreatesFolderFileTablesAndIndexesInWalMode) {
  PriceStore store(dir.path() / "nested" / "deeper" / "prices.sqlite3");
  ASSERT_TRUE(std::filesystem::exists(store.path()));

  SQLite::Database reader(store.path().string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(reader.execAndGet("PRAGMA journal_mode").getString(), "wal");
  for (const char* name : {"prices", "quote_events", "idx_prices_time", "idx_quote_events_mint_time"}) {
    SQLite::Statement query(reader, "SELECT COUNT(*) FROM sqlite_master WHERE name = ?");
    query.bind(1, name);
    ASSERT_TRUE(query.executeStep());
    EXPECT_EQ(query.getColumn(0).getInt(), 1) << name;
  }
  SQLite::Statement columns(reader, "SELECT name FROM pragma_index_info('idx_quote_events_mint_time')");
  std::vector<std::string> indexed;
  while (columns.executeStep()) {
    indexed.push_back(columns.getColumn(0).getString());
  }
  EXPECT_EQ(indexed, (std::vector<std::string>{"mint", "ts", "accepted"}));
}

TEST_F(PriceStoreTest, PathComesFromArgumentThenEnvironmentThenDataFolder) {
  struct Case {
    std::optional<std::filesystem::path> given;
    std::optional<std::string> env_value;
    std::filesystem::path expected;
  };
  const std::vector<Case> cases = {
      {std::filesystem::path("/x/given.sqlite3"), "/y/env.sqlite3", "/x/given.sqlite3"},
      {std::nullopt, "/y/env.sqlite3", "/y/env.sqlite3"},
      {std::nullopt, " /y/env.sqlite3 ", "/y/env.sqlite3"},
      {std::nullopt, "", "/data/observed_prices.sqlite3"},
      {std::nullopt, std::nullopt, "/data/observed_prices.sqlite3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    EnvStore env;
    if (c.env_value) {
      env.set("TAVRIN_PRICE_DB", *c.env_value);
    }
    EXPECT_EQ(PriceStore::resolve_path(c.given, env, "/data"), c.expected);
  }

  EnvStore env;
  PriceStore in_data_folder(std::nullopt, dir.path() / "data", env);
  EXPECT_EQ(in_data_folder.path(), db_path);
  EXPECT_TRUE(std::filesystem::exists(db_path));
}

TEST_F(PriceStoreTest, FirstPriceForATimeWinsAndEveryPointIsCommitted) {
  PriceStore store(db_path);
  store.append(MINT, 1000, 1.0);
  store.append(MINT, 1000, 2.0);
  store.append(MINT, 2000, 3.0);
  store.append(OTHER, 1000, 9.0);

  EXPECT_EQ(store.recent(MINT), (std::vector<PricePoint>{{1000, 1.0}, {2000, 3.0}}));
  EXPECT_EQ(count_rows(db_path, "prices"), 3);
}

TEST_F(PriceStoreTest, AuditRowsAreCommittedAtOnceWhateverTheVerdict) {
  PriceStore store(db_path);
  store.audit_quote(MINT, 1000, 1.5, "dexscreener_priceUsd", std::string("PoolX"), true, "");
  EXPECT_EQ(count_rows(db_path, "quote_events"), 1);  // accepted, no append after it
  store.audit_quote(MINT, 1100, 9.0, "helius_trade_usd_estimate", std::nullopt, false, "out-of-order quote");
  EXPECT_EQ(count_rows(db_path, "quote_events"), 2);

  SQLite::Database reader(db_path.string(), SQLite::OPEN_READONLY);
  SQLite::Statement rows(reader,
                         "SELECT mint, ts, typeof(ts), price, typeof(price), source, pool, currency, accepted, reason"
                         " FROM quote_events ORDER BY rowid");
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(2).getString(), "integer");
  EXPECT_EQ(rows.getColumn(4).getString(), "real");
  EXPECT_EQ(rows.getColumn(6).getString(), "PoolX");
  EXPECT_EQ(rows.getColumn(7).getString(), "USD");
  EXPECT_EQ(rows.getColumn(8).getInt(), 1);
  ASSERT_TRUE(rows.executeStep());
  EXPECT_EQ(rows.getColumn(1).getInt64(), 1100);
  EXPECT_EQ(rows.getColumn(5).getString(), "helius_trade_usd_estimate");
  EXPECT_FALSE(rows.getColumn(6).isNull());
  EXPECT_EQ(rows.getColumn(6).getString(), "");
  EXPECT_EQ(rows.getColumn(8).getInt(), 0);
  EXPECT_EQ(rows.getColumn(9).getString(), "out-of-order quote");
}

TEST_F(PriceStoreTest, LastValidatedQuoteIsTheNewestAcceptedRow) {
  PriceStore store(db_path);
  EXPECT_FALSE(store.last_validated_quote(MINT).has_value());  // nothing at all

  store.audit_quote(MINT, 5000, 7.0, "dexscreener_priceUsd", std::string("P9"), false, "invalid quote");
  EXPECT_FALSE(store.last_validated_quote(MINT).has_value());  // only refused rows

  store.audit_quote(MINT, 3000, 2.0, "dexscreener_priceUsd", std::string("P1"), true, "");
  store.audit_quote(MINT, 4000, 2.5, "pumpportal_trade_usd_estimate", std::nullopt, true, "");
  store.audit_quote(MINT, 2000, 1.0, "dexscreener_priceUsd", std::string("P0"), true, "");  // older, written later
  store.audit_quote(OTHER, 9000, 99.0, "observed", std::nullopt, true, "");

  const auto quote = store.last_validated_quote(MINT);
  ASSERT_TRUE(quote.has_value());
  EXPECT_EQ(*quote, (AcceptedQuote{2.5, 4000.0, "pumpportal_trade_usd_estimate", "", "USD"}));
}

TEST_F(PriceStoreTest, RecentReturnsNewestPointsOldestFirst) {
  PriceStore store(db_path);
  for (int64_t i = 0; i < 2100; ++i) {
    store.append(MINT, 1'000'000 + (2099 - i) * 1000, 1.0 + static_cast<double>(i));  // written newest first
  }

  const auto all = store.recent(MINT);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().t, 1'000'000 + 100 * 1000);
  EXPECT_EQ(all.back().t, 1'000'000 + 2099 * 1000);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.t < b.t; }));

  EXPECT_EQ(store.recent(MINT, 2), (std::vector<PricePoint>{{1'000'000 + 2098 * 1000, 2.0}, {1'000'000 + 2099 * 1000, 1.0}}));
  EXPECT_TRUE(store.recent(MINT, 0).empty());
  EXPECT_TRUE(store.recent(OTHER).empty());
}

TEST_F(PriceStoreTest, ValidatedOnlyKeepsPointsWithAnAcceptedAuditRowOfTheSameMintAndTime) {
  PriceStore store(db_path);
  store.append(MINT, 1000, 1.0);  // accepted audit row: kept
  store.append(MINT, 2000, 2.0);  // only a refused audit row: left out
  store.append(MINT, 3000, 3.0);  // no audit row at all: left out
  store.append(MINT, 4000, 4.0);  // accepted row only for the other mint: left out
  store.append(MINT, 5000, 5.0);  // accepted and refused rows: kept
  store.audit_quote(MINT, 1000, 1.0, "observed", std::nullopt, true, "");
  store.audit_quote(MINT, 2000, 2.0, "observed", std::nullopt, false, "invalid quote");
  store.audit_quote(OTHER, 4000, 4.0, "observed", std::nullopt, true, "");
  store.audit_quote(MINT, 5000, 5.0, "observed", std::nullopt, false, "invalid quote");
  store.audit_quote(MINT, 5000, 5.0, "observed", std::nullopt, true, "");

  EXPECT_EQ(store.recent(MINT, 2000, true), (std::vector<PricePoint>{{1000, 1.0}, {5000, 5.0}}));
  EXPECT_EQ(store.recent(MINT, 1, true), (std::vector<PricePoint>{{5000, 5.0}}));
  EXPECT_EQ(store.recent(MINT, 2000, false).size(), 5u);
}

TEST_F(PriceStoreTest, DataSurvivesReopeningTheFile) {
  {
    PriceStore store(db_path);
    store.append(MINT, 1000, 1.25);
    store.audit_quote(MINT, 1000, 1.25, "dexscreener_priceUsd", std::string("P"), true, "");
  }
  PriceStore again(db_path);
  EXPECT_EQ(again.recent(MINT, 2000, true), (std::vector<PricePoint>{{1000, 1.25}}));
  ASSERT_TRUE(again.last_validated_quote(MINT).has_value());
  EXPECT_EQ(again.last_validated_quote(MINT)->pool, "P");
}

TEST_F(PriceStoreTest, WriteHooksRunAroundEachWriteAndMayRefuseIt) {
  PriceStore store(db_path);
  std::vector<std::string> seen;
  bool refuse = false;
  store.set_write_hooks({
      [&](PriceStoreWrite kind) {
        seen.push_back(kind == PriceStoreWrite::Append ? "before append" : "before audit");
        if (refuse) {
          throw std::runtime_error("disk full");
        }
      },
      [&](PriceStoreWrite kind) { seen.push_back(kind == PriceStoreWrite::Append ? "after append" : "after audit"); },
  });

  store.audit_quote(MINT, 1000, 1.0, "observed", std::nullopt, true, "");
  store.append(MINT, 1000, 1.0);
  EXPECT_EQ(seen, (std::vector<std::string>{"before audit", "after audit", "before append", "after append"}));

  seen.clear();
  refuse = true;
  EXPECT_THROW(store.append(MINT, 2000, 2.0), std::runtime_error);
  EXPECT_EQ(seen, (std::vector<std::string>{"before append"}));
  EXPECT_EQ(store.recent(MINT).size(), 1u);
}

TEST_F(PriceStoreTest, FailedWriteRaisesAndSkipsTheAfterHook) {
  PriceStore store(db_path);
  int after = 0;
  store.set_write_hooks({nullptr, [&](PriceStoreWrite) { ++after; }});
  store.close_db();
  EXPECT_THROW(store.append(MINT, 1000, 1.0), RuntimeError);
  EXPECT_THROW(store.recent(MINT), RuntimeError);
  EXPECT_EQ(after, 0);

  store.reopen_db(std::chrono::milliseconds(5000));
  store.append(MINT, 1000, 1.0);
  EXPECT_EQ(after, 1);
  SQLite::Database reader(db_path.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(reader.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

// The store reuses its statements; one left mid-way (a lookup that read only its first row)
// would keep a read snapshot open, so other connections could never checkpoint the log and
// it would grow without end.
TEST_F(PriceStoreTest, NoReadIsLeftOpenBetweenOperations) {
  PriceStore store(db_path);
  for (int64_t ts = 1000; ts <= 3000; ts += 1000) {
    store.audit_quote(MINT, ts, 1.0, "observed", std::nullopt, true, "");
    store.append(MINT, ts, 1.0);
  }
  ASSERT_TRUE(store.last_validated_quote(MINT).has_value());
  ASSERT_EQ(store.recent(MINT, 1, true).size(), 1u);

  SQLite::Database other(db_path.string(), SQLite::OPEN_READWRITE);
  other.exec("INSERT INTO quote_events (mint, ts, price, source, pool, currency, accepted, reason)"
             " VALUES ('" + MINT + "', 9000, 4.0, 'observed', '', 'USD', 1, '')");
  SQLite::Statement checkpoint(other, "PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint.executeStep());
  EXPECT_EQ(checkpoint.getColumn(0).getInt(), 0) << "a reader of the store blocked the checkpoint";
  EXPECT_EQ(store.last_validated_quote(MINT)->timestamp, 9000.0);  // and the store sees the new row

  store.reopen_db();  // statements of the old connection are not used on the new one
  EXPECT_EQ(store.last_validated_quote(MINT)->timestamp, 9000.0);
  store.append(MINT, 9000, 4.0);
  EXPECT_EQ(store.recent(MINT, 2, true), (std::vector<PricePoint>{{3000, 1.0}, {9000, 4.0}}));
}

QuoteAuditRow accepted_row(int64_t ts, double price) {
  return QuoteAuditRow{MINT, ts, price, "dexscreener_priceUsd", std::string("Pool"), true, ""};
}

// A quote's audit row and its point share one transaction: a failure at any step, before the
// first statement or at the commit, leaves neither, and the connection ready for the next.
TEST_F(PriceStoreTest, RecordQuoteCommitsTheAuditRowAndThePointTogetherOrNeither) {
  struct Case {
    const char* name;
    bool with_point;
    bool refuse_append;   // the write hook refuses the point
    bool other_writer;    // another connection holds the file's write lock
    int64_t audit_rows;
    int64_t price_rows;
    std::vector<std::string> hooks;
  };
  const std::vector<Case> cases = {
      {"audit row alone", false, false, false, 1, 0, {"before audit", "after audit"}},
      {"audit row and point",
       true,
       false,
       false,
       1,
       1,
       {"before audit", "before append", "after audit", "after append"}},
      {"point refused by the hook", true, true, false, 0, 0, {"before audit", "before append"}},
      {"database locked by another writer", true, false, true, 0, 0, {"before audit", "before append"}},
  };
  int64_t ts = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string("case-") + std::to_string(ts) + ".sqlite3");
    PriceStore store(path);
    store.reopen_db(std::chrono::milliseconds(50));
    std::vector<std::string> seen;
    store.set_write_hooks({
        [&](PriceStoreWrite kind) {
          seen.push_back(kind == PriceStoreWrite::Append ? "before append" : "before audit");
          if (c.refuse_append && kind == PriceStoreWrite::Append) {
            throw std::runtime_error("disk full");
          }
        },
        [&](PriceStoreWrite kind) { seen.push_back(kind == PriceStoreWrite::Append ? "after append" : "after audit"); },
    });
    std::optional<SQLite::Database> other;
    if (c.other_writer) {
      other.emplace(path.string(), SQLite::OPEN_READWRITE);
      other->exec("BEGIN IMMEDIATE");
    }
    const std::optional<PricePoint> point =
        c.with_point ? std::optional<PricePoint>(PricePoint{ts, 1.0}) : std::nullopt;
    const bool fails = c.refuse_append || c.other_writer;
    if (fails) {
      EXPECT_ANY_THROW(store.record_quote(accepted_row(ts, 1.0), point));
    } else {
      store.record_quote(accepted_row(ts, 1.0), point);
    }
    if (other) {
      other->exec("ROLLBACK");
    }
    EXPECT_EQ(seen, c.hooks);
    EXPECT_EQ(count_rows(path, "quote_events"), c.audit_rows);
    EXPECT_EQ(count_rows(path, "prices"), c.price_rows);

    // Nothing was left open: the next quote commits both rows.
    store.set_write_hooks({});
    store.record_quote(accepted_row(ts + 1000, 2.0), PricePoint{ts + 1000, 2.0});
    EXPECT_EQ(count_rows(path, "quote_events"), c.audit_rows + 1);
    EXPECT_EQ(count_rows(path, "prices"), c.price_rows + 1);
    ts += 10000;
  }
}

// The recording connection never checkpoints by itself (its commits would pay for copying
// the log); `checkpoint` does it through its own connection. What was committed survives a
// killed process whether or not a checkpoint ran.
TEST_F(PriceStoreTest, OnlyCheckpointCopiesTheLogAndCommitsSurviveAKill) {
  constexpr int64_t QUOTES = 400;  // several frames each: far past SQLite's automatic threshold
  {
    PriceStore store(db_path);
    for (int64_t i = 0; i < QUOTES; ++i) {
      store.record_quote(accepted_row(1000 + i * 1000, 1.0), PricePoint{1000 + i * 1000, 1.0});
    }
    const WalCheckpoint first = store.checkpoint();
    EXPECT_FALSE(first.busy);
    EXPECT_GT(first.log_frames, 1100) << "the recording connection checkpointed the log itself";
    EXPECT_EQ(first.checkpointed_frames, first.log_frames);

    store.record_quote(accepted_row(10'000'000, 1.0), PricePoint{10'000'000, 1.0});
    const WalCheckpoint second = store.checkpoint();
    EXPECT_LT(second.log_frames, 20) << "the log did not start over after a full checkpoint";
    EXPECT_EQ(second.checkpointed_frames, second.log_frames);

    store.close_db();  // a compaction swaps the file: checkpoints follow the new connection
    store.reopen_db();
    store.record_quote(accepted_row(10'001'000, 1.0), PricePoint{10'001'000, 1.0});
    EXPECT_GT(store.checkpoint().checkpointed_frames, 0);
  }

  const auto killed_path = dir.path() / "killed.sqlite3";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PriceStore store(killed_path);
    for (int64_t i = 0; i < 50; ++i) {
      store.record_quote(accepted_row(1000 + i * 1000, 1.0), PricePoint{1000 + i * 1000, 1.0});
    }
    ::raise(SIGKILL);  // no close, no checkpoint: only the log holds the rows
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(count_rows(killed_path, "quote_events"), 50);
  EXPECT_EQ(count_rows(killed_path, "prices"), 50);
}

// `count` accepted quotes spread over `mints` mints, all at time `ts`, as one write.
std::vector<QuoteWrite> quotes_at(int64_t ts, int count, int mints) {
  std::vector<QuoteWrite> writes;
  for (int i = 0; i < count; ++i) {
    const std::string mint = "Mint" + std::to_string(i % mints);
    writes.push_back(QuoteWrite{QuoteAuditRow{mint, ts + i / mints, 1.0 + i, "observed", std::nullopt, true, ""},
                                PricePoint{ts + i / mints, 1.0 + i}});
  }
  return writes;
}

std::string integrity(const std::filesystem::path& path) {
  SQLite::Database reader(path.string(), SQLite::OPEN_READONLY);
  return reader.execAndGet("PRAGMA integrity_check").getString();
}

// The store's connection hands each commit's log frames to the file in as few writes as it
// can: every commit, from one quote to a transaction larger than one such write or one that
// spills the page cache before it commits, is whole and readable by another connection as
// soon as it returns, and survives the process being killed right after.
TEST_F(PriceStoreTest, EveryCommitIsWholeInTheLogWhateverItsSize) {
  struct Case {
    const char* name;
    int quotes_per_write;
    int mints;
    int cache_pages;  // 0: SQLite's default cache
  };
  const std::vector<Case> cases = {
      {"one quote", 1, 1, 0},
      {"a polling batch of thirty mints", 30, 30, 0},
      {"more log than one write takes", 400, 200, 0},
      {"a cache that spills before the commit", 400, 200, 10},
  };
  constexpr int WRITES = 3;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / ("whole-" + std::to_string(index++) + ".sqlite3");
    {
      PriceStore store(path);
      if (c.cache_pages > 0) {
        std::lock_guard<std::recursive_mutex> guard(store.lock());
        store.db().exec("PRAGMA cache_size=" + std::to_string(c.cache_pages));
      }
      for (int w = 0; w < WRITES; ++w) {
        PriceStore::ReservedWrite(store, quotes_at(1000 + w * 100000, c.quotes_per_write, c.mints)).commit();
        EXPECT_EQ(count_rows(path, "quote_events"), (w + 1) * c.quotes_per_write);
        EXPECT_EQ(count_rows(path, "prices"), (w + 1) * c.quotes_per_write);
      }
      EXPECT_EQ(integrity(path), "ok");
      store.checkpoint();  // the log starts over at its head for the next commit
      PriceStore::ReservedWrite(store, quotes_at(900000, c.quotes_per_write, c.mints)).commit();
      EXPECT_EQ(count_rows(path, "prices"), (WRITES + 1) * c.quotes_per_write);
      EXPECT_EQ(integrity(path), "ok");
    }

    const auto killed_path = dir.path() / ("killed-" + std::to_string(index) + ".sqlite3");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      PriceStore store(killed_path);
      if (c.cache_pages > 0) {
        std::lock_guard<std::recursive_mutex> guard(store.lock());
        store.db().exec("PRAGMA cache_size=" + std::to_string(c.cache_pages));
      }
      for (int w = 0; w < WRITES; ++w) {
        PriceStore::ReservedWrite(store, quotes_at(1000 + w * 100000, c.quotes_per_write, c.mints)).commit();
      }
      ::raise(SIGKILL);  // nothing closed or checkpointed: the log alone holds the rows
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(count_rows(killed_path, "quote_events"), WRITES * c.quotes_per_write);
    EXPECT_EQ(count_rows(killed_path, "prices"), WRITES * c.quotes_per_write);
    EXPECT_EQ(integrity(killed_path), "ok");
  }
}

// A commit whose log write the system refuses (here: past the process's file size limit)
// raises like any failed write and leaves none of its rows; the connection records again as
// soon as the file can grow.
TEST_F(PriceStoreTest, RefusedLogWriteFailsTheCommitAndLeavesNothing) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead of ending the process
    int code = 0;
    try {
      PriceStore store(db_path);
      store.record_quote(accepted_row(1000, 1.0), PricePoint{1000, 1.0});
      rlimit limit{};
      ::getrlimit(RLIMIT_FSIZE, &limit);
      const rlimit lowered{static_cast<rlim_t>(std::filesystem::file_size(db_path.string() + "-wal") + 64 * 1024),
                           limit.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &lowered);
      try {
        PriceStore::ReservedWrite(store, quotes_at(5000, 400, 200)).commit();
        code = 2;  // the refused write went unnoticed
      } catch (const std::exception&) {
      }
      ::setrlimit(RLIMIT_FSIZE, &limit);
      if (code == 0) {
        store.record_quote(accepted_row(900000, 2.0), PricePoint{900000, 2.0});
      }
    } catch (const std::exception&) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "2: the commit did not raise; 3: the store failed otherwise";
  EXPECT_EQ(count_rows(db_path, "quote_events"), 2);
  EXPECT_EQ(count_rows(db_path, "prices"), 2);
  EXPECT_EQ(integrity(db_path), "ok");
}

TEST_F(PriceStoreTest, LockIsReentrantAndExcludesOtherThreads) {
  PriceStore store(db_path);
  std::unique_lock<std::recursive_mutex> held(store.lock(), std::try_to_lock);
  ASSERT_TRUE(held.owns_lock());
  store.append(MINT, 1000, 1.0);  // the same thread may use the store while holding its lock
  store.db().exec("DELETE FROM prices");
  EXPECT_TRUE(store.recent(MINT).empty());

  std::atomic<bool> other_got_lock{true};
  std::thread other([&] { other_got_lock = store.lock().try_lock(); });
  other.join();
  EXPECT_FALSE(other_got_lock.load());
}

TEST_F(PriceStoreTest, ConcurrentWritersAndReadersLoseNothing) {
  PriceStore store(db_path);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string mint = "Mint" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        try {
          store.audit_quote(mint, 1000 + i, 1.0 + i, "observed", std::nullopt, true, "");
          store.append(mint, 1000 + i, 1.0 + i);
          store.recent(mint, 10, true);
          store.last_validated_quote(mint);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(store.recent("Mint" + std::to_string(t), 2000, true).size(), 50u);
  }
  EXPECT_EQ(count_rows(db_path, "quote_events"), 200);
}

}  // namespace
}  // namespace price_store_test
}  // namespace tavrin
