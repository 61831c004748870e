/*
 * Checks the cleanup and compaction of the market cache against real SQLite files in a temporary
 * runtime folder, with fakes in place of the cache's owners and backend. In most tests rows go in
 * through a fake owner's connection, the maintenance code then runs on its own access to the same
 * file, and a separate read-only connection counts what is left. The fakes also record what they
 * are told, so a test can compare both the rows and the notifications. Connections must be closed
 * before a file is swapped or a process forks, which is why several blocks exist just to end a
 * connection's life.
 */
#include "dashboard_server/cache_cleanup.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dashboard_server/storage_maintenance.h"
#include "kit/test_runtime.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace cache_cleanup_test {
namespace {

namespace fs = std::filesystem;

// One day in milliseconds, 24 * 60 * 60 * 1000, the unit of the clock and of the `ts` columns it
// is combined with.
constexpr int64_t DAY = 86400000;

// An owner over its own connection to the cache file, as the real owners keep one.
class FakeOwner final : public CacheOwner {
 public:
  // reopen() reads path_, so it is called from the body, after the members are initialised.
  FakeOwner(fs::path path, bool keeps_cache) : path_(std::move(path)), keeps_cache_(keeps_cache) { reopen(); }
  std::recursive_mutex& lock() override { return lock_; }
  // Nothing to flush: a statement run through db() commits by itself unless a test has opened a
  // transaction explicitly.
  void commit() override {}
  // Destroys the connection, so db() must not be used until reopen() has run; it would dereference
  // a null pointer.
  void close() override { db_.reset(); }
  void reopen() override {
    // Opens by path, so after a file swap the owner lands on whatever file then has that name. The
    // 5000 ms busy timeout makes SQLite wait for another connection's lock before it fails.
    db_ = std::make_unique<SQLite::Database>(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
    // WAL lets the read-only connections of count() read while another connection is open for
    // writing.
    db_->exec("PRAGMA journal_mode=WAL");
  }
  bool keeps_cache() const override { return keeps_cache_; }
  void drop_cache() override { ++drops; }
  // Records the map, then hands it to the base implementation so that its reaction still runs; an
  // override that just recorded would hide that behaviour from the tests.
  void forget_deleted(const std::map<std::string, MintSet, std::less<>>& deleted) override {
    told.push_back(deleted);
    CacheOwner::forget_deleted(deleted);
  }
  SQLite::Database& db() { return *db_; }
  int drops = 0;
  // An empty map is an entry too, so the size counts calls and not deletions.
  std::vector<std::map<std::string, MintSet, std::less<>>> told;  // what each pass deleted

 private:
  fs::path path_;
  bool keeps_cache_;
  std::recursive_mutex lock_;
  std::unique_ptr<SQLite::Database> db_;
};

// Two owners over one file, plus public fields that a test sets before a run (protect, allowed,
// cache_path_override) or reads after it (idle_calls).
class FakeBackend final : public MaintenanceBackend {
 public:
  explicit FakeBackend(fs::path path) : path_(std::move(path)) {
    {
      // The inner block closes this setup connection before the owners open theirs. IF NOT EXISTS
      // lets a second backend be built over a file that already has rows, as the child process of
      // the kill test does.
      SQLite::Database db(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      db.exec("PRAGMA journal_mode=WAL");
      // The table keeps its implicit rowid beside the composite key, and the cap test sets that
      // rowid itself. Two rows with the same mint and ts would fail to insert.
      db.exec("CREATE TABLE IF NOT EXISTS prices (mint TEXT NOT NULL, ts INTEGER NOT NULL, price REAL NOT NULL, "
              "PRIMARY KEY (mint, ts))");
      db.exec("CREATE TABLE IF NOT EXISTS quote_events (mint TEXT, ts INTEGER, price REAL)");
      db.exec("CREATE TABLE IF NOT EXISTS candle_received (mint TEXT, source TEXT, ts INTEGER, received REAL)");
      db.exec("CREATE TABLE IF NOT EXISTS candidate_samples (id INTEGER PRIMARY KEY, mint TEXT, ts INTEGER, price REAL)");
      // sample_id refers to candidate_samples.id without a foreign key, so SQLite does not remove
      // follow-ups when their sample is deleted.
      db.exec("CREATE TABLE IF NOT EXISTS candidate_followups (sample_id INTEGER, horizon INTEGER, ts INTEGER)");
    }
    // The two owners differ in keeps_cache alone: candles should hear about deletions, prices
    // should not.
    prices = std::make_unique<FakeOwner>(path_, false);
    candles = std::make_unique<FakeOwner>(path_, true);
  }
  std::recursive_mutex& market_lock() override { return market; }
  // The pointers are borrowed from the unique_ptr members. The third slot is null, so callers have
  // to cope with an absent owner.
  std::array<CacheOwner*, 3> owners() override { return {prices.get(), candles.get(), nullptr}; }
  // An empty override means the normal path; setting it redirects maintenance while the owners
  // stay on the original file.
  fs::path cache_path() override { return cache_path_override.empty() ? path_ : cache_path_override; }
  MintSet protected_mints() override { return protect; }
  // Ignores its argument and returns a definite yes or no, so the empty optional is not exercised
  // here.
  std::optional<bool> compaction_allowed(bool) override { return allowed; }
  // Notes the arguments and reports 0 dropped tokens, which keeps the counts in the progress text
  // down to database rows.
  std::size_t drop_idle_tokens(int64_t cutoff_ms, const MintSet& protected_set, std::size_t limit) override {
    idle_calls.push_back({cutoff_ms, protected_set, limit});
    return 0;
  }

  struct IdleCall {
    int64_t cutoff;
    MintSet protected_set;
    std::size_t limit;
  };
  std::recursive_mutex market;
  std::unique_ptr<FakeOwner> prices;
  std::unique_ptr<FakeOwner> candles;
  MintSet protect;
  bool allowed = false;
  fs::path cache_path_override;
  std::vector<IdleCall> idle_calls;

 private:
  fs::path path_;
};

// Opens a new connection per call, so it sees committed rows in the file now at that path, not
// what an owner holds open. The query must yield a row, as COUNT and MIN do even on an empty
// table.
int64_t count(const fs::path& path, const std::string& sql) {
  SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
  SQLite::Statement query(db, sql);
  query.executeStep();
  return query.getColumn(0).getInt64();
}

// Member order matters: storage, path and backend are built from what stands above them, and
// service is destroyed first because it holds a raw pointer to the backend.
struct Cache {
  kit::TestRuntime rt;
  Storage storage{rt.root(), rt.clock()};
  fs::path path = rt.data_dir() / "observed_prices.sqlite3";
  std::unique_ptr<FakeBackend> backend = std::make_unique<FakeBackend>(path);
  std::unique_ptr<StorageMaintenance> service;

  Cache() {
    // The callback answers 1 << 40 for whatever path it is given, so the results do not depend on
    // the machine running the test.
    service = std::make_unique<StorageMaintenance>(
        rt.clock(), storage, rt.root(),
        [](const fs::path&) -> std::optional<std::uintmax_t> { return std::uintmax_t{1} << 40; }, nullptr,
        backend.get());
  }
  // Goes through the price owner's one connection under its lock. Separate calls can therefore
  // share a transaction, as the BEGIN and COMMIT in the compaction test do.
  void exec(const std::string& sql) {
    std::lock_guard guard(backend->prices->lock());
    backend->prices->db().exec(sql);
  }
  int64_t now() { return rt.clock().now_ms(); }
  std::string progress() { return service->status()["progress"].get<std::string>(); }
};

// Which rows an age or cap deletes, and which the protections keep.
TEST(CacheCleanupBatch, OldRowsGoUnlessProtectedOrNearAFill) {
  Cache c;
  // A paper fill of "FillMint" 8 days ago (past the default 7 quote days), in the journal.
  c.storage.save_json("journal_paper.json",
                      Json::array({Json{{"id", 1}, {"mint", "FillMint"}, {"action", "OPEN"},
                                        {"timestamp", "2023-11-06T22:13:20Z"}}}));
  const int64_t fill = 1'699'308'800'000;  // 2023-11-06T22:13:20Z
  // Now is 1,699,308,800,000 + 691,200,000 = 1,700,000,000,000, so a 7-day cutoff falls one day
  // after the fill. Both FillMint rows are older than that, and their distance from the fill alone
  // decides which stays.
  c.rt.clock().set_ms(fill + 8 * DAY);
  const int64_t now2 = c.now();
  c.backend->protect = {"HeldMint"};
  c.exec("INSERT INTO prices VALUES ('FillMint', " + std::to_string(fill + 4 * 60000) + ", 1)");   // 4 min away: stays
  c.exec("INSERT INTO prices VALUES ('FillMint', " + std::to_string(fill - 6 * 60000) + ", 1)");   // 6 min away: goes
  c.exec("INSERT INTO prices VALUES ('HeldMint', " + std::to_string(now2 - 30 * DAY) + ", 1)");    // held: stays
  c.exec("INSERT INTO prices VALUES ('Recent', " + std::to_string(now2 - DAY) + ", 1)");           // recent: stays
  // Both samples belong to the protected mint; they differ in age, 8 days against 1, so the first
  // going shows that protection does not cover this table.
  c.exec("INSERT INTO candidate_samples VALUES (1, 'HeldMint', " + std::to_string(now2 - 8 * DAY) + ", 1)");
  c.exec("INSERT INTO candidate_samples VALUES (2, 'HeldMint', " + std::to_string(now2 - DAY) + ", 1)");
  // Both follow-ups have ts 0. If their own age counted both would go, so the survivor shows that
  // a follow-up shares the fate of its sample.
  c.exec("INSERT INTO candidate_followups VALUES (1, 5, 0), (2, 5, 0)");

  const Json result = c.service->cleanup();
  EXPECT_EQ(result["busy"], false) << result;
  EXPECT_EQ(count(c.path, "SELECT COUNT(*) FROM prices WHERE mint = 'FillMint' AND ts = " +
                              std::to_string(fill + 4 * 60000)),
            1);
  // With the exact match above, a total of one proves that the row 6 minutes from the fill is the
  // one that went.
  EXPECT_EQ(count(c.path, "SELECT COUNT(*) FROM prices WHERE mint = 'FillMint'"), 1);
  EXPECT_EQ(count(c.path, "SELECT COUNT(*) FROM prices WHERE mint = 'HeldMint'"), 1);
  EXPECT_EQ(count(c.path, "SELECT COUNT(*) FROM prices WHERE mint = 'Recent'"), 1);
  EXPECT_EQ(count(c.path, "SELECT COUNT(*) FROM candidate_samples"), 1) << "old samples go even when protected";
  EXPECT_EQ(count(c.path, "SELECT COUNT(*) FROM candidate_followups WHERE sample_id = 1"), 0);
  EXPECT_EQ(count(c.path, "SELECT COUNT(*) FROM candidate_followups WHERE sample_id = 2"), 1);
  // One price row and one sample make 2; the follow-up removed with its sample is not counted.
  EXPECT_EQ(c.progress(), "Pruned 2 cache rows \u00b7 ready for compaction");
  // One drop although two tables lost rows: views are dropped per pass, not per table.
  EXPECT_EQ(c.backend->candles->drops, 1) << "the candle owner's built views were dropped";
  using Deleted = std::map<std::string, MintSet, std::less<>>;
  // ASSERT stops the test here, since the next line indexes the first element.
  ASSERT_EQ(c.backend->candles->told.size(), 1u);
  EXPECT_EQ(c.backend->candles->told[0], (Deleted{{"prices", {"FillMint"}}, {"candidate_samples", {"HeldMint"}}}));
  ASSERT_EQ(c.backend->idle_calls.size(), 1u);
  // Idle tokens have their own cutoff of 24 hours, independent of the 7 quote days.
  EXPECT_EQ(c.backend->idle_calls[0].cutoff, now2 - 24 * 3600000);
  EXPECT_EQ(c.backend->idle_calls[0].limit, 200u);
  EXPECT_EQ(c.backend->idle_calls[0].protected_set, MintSet{"HeldMint"});
}

// An owner that keeps views is told which mints lost rows of which table (nothing after a pass
// that deleted nothing); an owner without views is told nothing.
TEST(CacheCleanupBatch, OwnersAreToldWhichMintsLostRows) {
  using Deleted = std::map<std::string, MintSet, std::less<>>;
  // The ages apply to mints M and C. With 30 days for one and 1 day for the other, just one table
  // should appear in the map.
  struct Case {
    const char* name;
    int64_t price_age_days;
    int64_t candle_age_days;
    Deleted deleted;
    int drops;
  } cases[] = {
      {"only recent rows", 1, 1, {}, 0},
      {"an old price row", 30, 1, {{"prices", {"M"}}}, 1},
      {"an old candle mark", 1, 30, {{"candle_received", {"C"}}}, 1},
  };
  for (const Case& test : cases) {
    // A fresh cache per case, so that told and drops start from zero.
    Cache c;
    c.exec("INSERT INTO prices VALUES ('M', " + std::to_string(c.now() - test.price_age_days * DAY) + ", 1)");
    // N here and D below are one-day-old controls in the same tables; if either shows up in the
    // map, mints were reported that lost nothing.
    c.exec("INSERT INTO prices VALUES ('N', " + std::to_string(c.now() - DAY) + ", 1)");
    c.exec("INSERT INTO candle_received VALUES ('C', 'provider_candles', " +
           std::to_string(c.now() - test.candle_age_days * DAY) + ", 1)");
    c.exec("INSERT INTO candle_received VALUES ('D', 'provider_candles', " + std::to_string(c.now() - DAY) + ", 1)");
    const Json result = c.service->cleanup();
    EXPECT_EQ(result["busy"], false) << test.name << ": " << result;
    // One call is expected even when nothing was deleted; it then carries an empty map and causes
    // no drop.
    ASSERT_EQ(c.backend->candles->told.size(), 1u) << test.name;
    EXPECT_EQ(c.backend->candles->told[0], test.deleted) << test.name;
    EXPECT_EQ(c.backend->candles->drops, test.drops) << test.name;
    EXPECT_TRUE(c.backend->prices->told.empty()) << test.name << ": keeps no views";
  }
}

// The cleanup keeps its connection and prepared statements from run to run, and opens a new
// one after it was closed (as a compaction closes it) or when the cache file is another one.
TEST(CacheCleanupRun, KeepsItsConnectionWhileTheCacheFileStays) {
  Cache c;
  const auto old_row = [&](int64_t days) {
    return "INSERT INTO prices VALUES ('M', " + std::to_string(c.now() - days * DAY) + ", 1)";
  };
  // Declared outside the pass so that it outlives each CacheAccess; opens() then tells whether a
  // pass reused the connection or made a new one.
  MaintenanceConnection kept;
  const auto pass = [&] {
    CacheAccess access(*c.backend, c.rt.data_dir(), false, &kept);
    // A new sweep state per pass, so no pass resumes where an earlier one stopped; the connection
    // is what carries over.
    SweepState sweep;
    return run_batch_pass(access, cache_tables(7, 14), sweep, 100, {}, {}, c.now(), [] { return 0.0; });
  };
  c.exec(old_row(30));
  EXPECT_EQ(pass().deleted, 1);
  c.exec(old_row(29));
  EXPECT_EQ(pass().deleted, 1) << "the kept statements see rows written since";
  // Two passes, one open: the second pass ran on the connection of the first.
  EXPECT_EQ(kept.opens(), 1u);
  ASSERT_TRUE(kept.is_open());

  kept.close();
  c.exec(old_row(28));
  EXPECT_EQ(pass().deleted, 1);
  EXPECT_EQ(kept.opens(), 2u);

  const fs::path other = c.rt.data_dir() / "other.sqlite3";
  {
    // The block closes this connection before the pass works on the second file.
    SQLite::Database db(other.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE prices (mint TEXT NOT NULL, ts INTEGER NOT NULL, price REAL NOT NULL, PRIMARY KEY (mint, ts))");
    db.exec(old_row(27));
  }
  // The same old row also goes into the first file, as a control: it has to survive once the path
  // points elsewhere.
  c.exec(old_row(27));
  c.backend->cache_path_override = other;
  EXPECT_EQ(pass().deleted, 1);
  EXPECT_EQ(kept.opens(), 3u);
  EXPECT_EQ(count(other, "SELECT COUNT(*) FROM prices"), 0);
  EXPECT_EQ(count(c.path, "SELECT COUNT(*) FROM prices"), 1) << "the first file is no longer maintained";
}

// Rows past the cap go even when recent, one batch per run; the sweep continues in later runs.
TEST(CacheCleanupBatch, CapDeletesTheOldestIdsAcrossRuns) {
  Cache c;
  const int64_t now = c.now();
  {
    std::lock_guard guard(c.backend->prices->lock());
    SQLite::Database& db = c.backend->prices->db();
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db, "INSERT INTO prices (rowid, mint, ts, price) VALUES (?, 'M', ?, 1)");
    // 100,050 rows are 50 more than the cap of 100,000, so the ids 1 to 50 are the ones to go.
    for (int64_t id = 1; id <= 100050; ++id) {
      insert.bind(1, id);
      // Puts each row after now: id 1 gets now + 1, id 2 gets now + 1002. Age can therefore delete
      // nothing, and the times rise strictly with the id (999 gives 999,999 before the shift, 1000
      // gives 1,000,000), so the primary key is not violated.
      insert.bind(2, now - 1000 + id % 1000 + id * 1000);
      insert.exec();
      insert.reset();
    }
    // One transaction avoids 100,050 separate commits. It has to end before the cleanup, which
    // needs to write to the same file.
    transaction.commit();
  }
  const Json first = c.service->cleanup();
  EXPECT_EQ(first["busy"], false);
  EXPECT_EQ(count(c.path, "SELECT COUNT(*) FROM prices"), 100000);
  // The count alone would not show which rows went; a lowest id of 51 does.
  EXPECT_EQ(count(c.path, "SELECT MIN(rowid) FROM prices"), 51);
  EXPECT_EQ(c.progress(), "Pruned 50 cache rows \u00b7 continuing in background");
  EXPECT_TRUE(c.service->status()["running"].get<bool>()) << "the unfinished sweep asked for the next run";
  c.service->cleanup();
  EXPECT_EQ(count(c.path, "SELECT COUNT(*) FROM prices"), 100000) << "nothing else is past the cap";
}

TEST(CacheCleanupRun, ABusyOwnerEndsTheRunForARetry) {
  Cache c;
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
  // The lock must be held by another thread: it is recursive, so this thread could take it again
  // and the cleanup would not find it busy.
  std::thread writer([&] {
    std::lock_guard owner(c.backend->prices->lock());  // a quote write in progress
    std::unique_lock guard(lock);
    held = true;
    changed.notify_all();
    // Waiting gives up `guard` but not `owner`, so the owner's lock stays taken until release is
    // set.
    changed.wait(guard, [&] { return release; });
  });
  {
    std::unique_lock guard(lock);
    // The predicate covers the case where the writer notified before this thread began to wait.
    changed.wait(guard, [&] { return held; });
  }
  // Has to return without the lock: release is set further down on this same thread, so a cleanup
  // that waited for the owner would hang the test.
  const Json result = c.service->cleanup();
  // EXPECT and not ASSERT, because an early return would destroy a joinable thread and terminate
  // the process.
  EXPECT_EQ(result, (Json{{"retry", true}}));
  EXPECT_EQ(c.progress(), "Market cache is busy; cleanup will retry");
  EXPECT_TRUE(c.service->status()["running"].get<bool>()) << "a run is pending";
  {
    std::lock_guard guard(lock);
    release = true;
  }
  changed.notify_all();
  writer.join();
}

TEST(CacheCleanupRun, ACacheOutsideTheDataFolderIsNeverMaintained) {
  Cache c;
  // Inside the runtime root but outside its data folder, which is enough to be refused.
  c.backend->cache_path_override = c.rt.root() / "elsewhere.sqlite3";
  const Json result = c.service->cleanup();
  // The refusal comes back as text in the result; cleanup() does not throw it.
  EXPECT_EQ(result["errors"], Json::array({"ValueError: Only the internal market cache can be maintained"}));
  EXPECT_EQ(c.progress(), "Cleanup needs attention");
}

TEST(CacheCleanupRun, TrimsDisposableFilesAndStaleTemporaries) {
  Cache c;
  // File times are real, so the clock is too.
  c.rt.clock().set_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  Json rows = Json::array();
  // 2100 rows, newest first, are 100 more than the 2000 expected after the run.
  for (int i = 0; i < 2100; ++i) {
    rows.push_back(Json{{"ts", c.now() - i}, {"n", i}});
  }
  // Written around the storage (a save would trim it already).
  std::ofstream(c.rt.data_dir() / "rejections.json") << rows.dump();
  // Stale temporaries of every disposable file go; a fresh one, and old ones of other files or
  // of no file's name, stay.
  const fs::path fresh = c.rt.data_dir() / "rejections.json.def456.tmp";
  std::ofstream(fresh) << "x";
  struct Leftover {
    const char* name;
    bool removed;
  };
  // A match needs a disposable file's full name, a middle part and ".tmp". "rejections.json.tmp"
  // lacks the middle part, "rejections.jsonx" is another name, and settings.json is not
  // disposable.
  const std::vector<Leftover> leftovers{{"rejections.json.abc123.tmp", true},
                                        {"events.json.q1w2e3.tmp", true},
                                        {"activity.json.zz.tmp", true},
                                        {"settings.json.abc123.tmp", false},
                                        {"rejections.json.tmp", false},
                                        {"rejections.jsonx.abc123.tmp", false},
                                        {"keep-me.tmp", false}};
  for (const Leftover& leftover : leftovers) {
    const fs::path path = c.rt.data_dir() / leftover.name;
    // The unnamed stream closes at the end of the statement, so its write cannot overwrite the
    // file time set next.
    std::ofstream(path) << "x";
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(48));
  }
  c.service->cleanup();
  EXPECT_EQ(c.storage.load_json("rejections.json", Json()).size(), 2000u);
  for (const Leftover& leftover : leftovers) {
    EXPECT_EQ(fs::exists(c.rt.data_dir() / leftover.name), !leftover.removed) << leftover.name;
  }
  EXPECT_TRUE(fs::exists(fresh));
}

// Also right after a cleanup run, whose connection stays open between runs: the compaction
// closes it before the swap, and the next run works on the new file.
TEST(CacheCompaction, CompactsKeepsEveryRowAndReportsIt) {
  for (const bool cleaned_first : {false, true}) {
    SCOPED_TRACE(cleaned_first ? "after a cleanup run" : "first of all");
    Cache c;
    if (cleaned_first) {
      ASSERT_EQ(c.service->cleanup()["busy"], false);  // a whole sweep: the next run starts anew
    }
    c.exec("BEGIN");
    for (int i = 0; i < 2000; ++i) {
      c.exec("INSERT INTO quote_events VALUES ('M', " + std::to_string(c.now() + i) + ", 1)");
    }
    c.exec("COMMIT");
    // Deleting alternate timestamps leaves gaps that SQLite does not hand back to the file system
    // by itself, so the compaction has something to reclaim.
    c.exec("DELETE FROM quote_events WHERE ts % 2 = 0");
    const int64_t kept = count(c.path, "SELECT COUNT(*) FROM quote_events");
    // The backend refuses by default, so permission is given just before the compaction.
    c.backend->allowed = true;
    c.service->compact();
    EXPECT_FALSE(c.service->compacting.load());
    EXPECT_TRUE(c.progress().starts_with("Cache compacted \u00b7 reclaimed ")) << c.progress();
    EXPECT_TRUE(c.service->status()["errors"].empty()) << c.service->status()["errors"];
    EXPECT_EQ(count(c.path, "SELECT COUNT(*) FROM quote_events"), kept);
    std::vector<std::string> leftovers;
    for (const auto& entry : fs::directory_iterator(c.rt.data_dir())) {
      const std::string name = entry.path().filename().string();
      // Working copies and rollback links share this prefix; a completed compaction must leave
      // neither behind.
      if (name.starts_with("market-")) {
        leftovers.push_back(name);
      }
    }
    EXPECT_TRUE(leftovers.empty()) << leftovers.size();
    // The owners work on the new file, and so does the next cleanup run.
    c.exec("INSERT INTO quote_events VALUES ('After', 1, 1)");
    // The insert went through the owner's connection and the count opens the path. An owner still
    // on the replaced file would have written a row that is not found here.
    EXPECT_EQ(count(c.path, "SELECT COUNT(*) FROM quote_events WHERE mint = 'After'"), 1);
    c.exec("INSERT INTO prices VALUES ('Old', " + std::to_string(c.now() - 30 * DAY) + ", 1)");
    // A cleanup that had kept its connection to the replaced file would delete nothing in the new
    // one, and the old row would still be counted.
    ASSERT_EQ(c.service->cleanup()["busy"], false);
    EXPECT_EQ(count(c.path, "SELECT COUNT(*) FROM prices WHERE mint = 'Old'"), 0) << "an old row of the new file";
  }
}

TEST(CacheCompaction, RefusedWhileNotAllowed) {
  Cache c;
  c.backend->allowed = false;
  EXPECT_EQ(c.service->start_compaction(), 400);
  // Called directly as well, since the refusal must also hold inside compact() and not just in
  // start_compaction().
  c.service->compact();
  EXPECT_FALSE(c.service->compacting.load());
  EXPECT_EQ(c.progress(), "Compaction not completed; original data retained");
  EXPECT_EQ(c.service->status()["errors"],
            Json::array({"ValueError: Stop market services with no positions open before compacting"}));
}

// A compaction killed at any step leaves the old or the new database whole, with every row.
TEST(CacheCompaction, KilledAtAnyStepLeavesAWholeDatabase) {
  // The names must match what compact_cache_file reports to its callback; a name it does not
  // report lets the child run to its end and fails the test.
  for (const char* step : {"checkpointed", "copied", "verified", "closed", "linked", "swapped", "reopened", "synced"}) {
    kit::TestRuntime rt;
    const fs::path path = rt.data_dir() / "observed_prices.sqlite3";
    {
      // The block closes the setup connections before the fork, because an SQLite connection must
      // not be carried into a child process.
      FakeBackend setup(path);
      std::lock_guard guard(setup.prices->lock());
      SQLite::Database& db = setup.prices->db();
      SQLite::Transaction transaction(db);
      for (int i = 0; i < 3000; ++i) {
        db.exec("INSERT INTO prices VALUES ('M" + std::to_string(i % 7) + "', " + std::to_string(i) + ", 1.5)");
      }
      transaction.commit();
      // Removes the 1000 multiples of 3 among 0 to 2999, so 2000 rows must be found whichever step
      // the kill hits.
      db.exec("DELETE FROM prices WHERE ts % 3 = 0");
    }
    const int64_t rows = count(path, "SELECT COUNT(*) FROM prices");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child opens its own connections after the fork and shares none with the parent.
      FakeBackend backend(path);
      CacheAccess access(backend, rt.data_dir(), true);
      compact_cache_file(
          access, 0, [] { return std::optional<std::uintmax_t>(std::uintmax_t{1} << 40); }, rt.clock(),
          [step](std::string_view reached) {
            // SIGKILL cannot be caught, so no destructor or rollback code runs and the files stay
            // just as they were at that step.
            if (reached == step) {
              ::kill(::getpid(), SIGKILL);
            }
          });
      ::_exit(3);  // the step was never reached
    }
    int status = 0;
    // Waiting for the child also ensures that its connections and file locks are gone before the
    // parent opens the database.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << step << " was not reached";
    // Opened without OPEN_CREATE, so a missing database raises an error instead of being replaced
    // by an empty one.
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    SQLite::Statement check(db, "PRAGMA quick_check");
    ASSERT_TRUE(check.executeStep());
    EXPECT_EQ(check.getColumn(0).getString(), "ok") << step;
    // quick_check vouches for the structure alone; the count is what shows that no rows were lost.
    SQLite::Statement counted(db, "SELECT COUNT(*) FROM prices");
    ASSERT_TRUE(counted.executeStep());
    EXPECT_EQ(counted.getColumn(0).getInt64(), rows) << step;
    // The next start removes what the killed run left beside the database.
    remove_compaction_leftovers(path);
    for (const auto& entry : fs::directory_iterator(rt.data_dir())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("market-")) << step << ": " << entry.path();
    }
  }
}

// Only the compaction's own names go, and a rollback link stays while it is the only copy.
TEST(CacheCompaction, LeftoverSweepRemovesOnlyCompactionFiles) {
  // The part between prefix and ".sqlite3" must be digits, so "notes", an empty part and a
  // "-journal" tail are left alone. Without a database the compact copy still goes, as it may be
  // incomplete, while the rollback link stays.
  const struct {
    const char* name;
    bool database_present;
    bool removed;
  } cases[] = {
      {"market-compact-1734000000000000000.sqlite3", true, true},
      {"market-rollback-1734000000000000000.sqlite3", true, true},
      {"market-compact-1734000000000000000.sqlite3", false, true},
      {"market-rollback-1734000000000000000.sqlite3", false, false},
      {"market-compact-notes.sqlite3", true, false},
      {"market-compact-.sqlite3", true, false},
      {"market-compact-17340.sqlite3-journal", true, false},
      {"observed_prices.sqlite3-wal", true, false},
  };
  for (const auto& c : cases) {
    kit::TestRuntime rt;
    const fs::path database = rt.data_dir() / "observed_prices.sqlite3";
    if (c.database_present) {
      std::ofstream(database) << "db";
    }
    std::ofstream(rt.data_dir() / c.name) << "x";
    const std::vector<std::string> removed = remove_compaction_leftovers(database);
    EXPECT_EQ(!fs::exists(rt.data_dir() / c.name), c.removed) << c.name << " database " << c.database_present;
    EXPECT_EQ(removed.size(), c.removed ? 1u : 0u) << c.name;
    // The sweep must neither remove the database nor create one where it was absent.
    EXPECT_EQ(fs::exists(database), c.database_present);
  }
  // A link of that name to a file elsewhere is not followed or removed.
  kit::TestRuntime rt;
  const fs::path elsewhere = rt.root() / "keep.sqlite3";
  std::ofstream(elsewhere) << "x";
  std::ofstream(rt.data_dir() / "observed_prices.sqlite3") << "db";
  // The name fits the pattern and a database is present, so being a symbolic link is the one
  // reason left for it to stay.
  fs::create_symlink(elsewhere, rt.data_dir() / "market-compact-1.sqlite3");
  EXPECT_TRUE(remove_compaction_leftovers(rt.data_dir() / "observed_prices.sqlite3").empty());
  EXPECT_TRUE(fs::exists(elsewhere));
}

TEST(CacheCleanupText, ThousandsAreSeparated) {
  // 999 and 1000 lie on either side of the first separator; 1234567 needs two.
  const struct {
    int64_t value;
    const char* text;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}};
  for (const auto& c : cases) {
    EXPECT_EQ(with_thousands(c.value), c.text);
  }
}

}  // namespace
}  // namespace cache_cleanup_test
}  // namespace tavrin
