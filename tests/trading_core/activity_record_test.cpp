/*
 * Exercises the activity ledger against real SQLite files: what an append stores and refuses, what
 * readers page through, how an older file is upgraded, and how threads, forked processes and a
 * killed writer share one file. Most tests use a fixture with a temporary directory, a hand-driven
 * clock and one open ledger, and look at the file again through a separate connection, so they see
 * committed data and not the ledger's own state. Forked children build their own ledger and report
 * through their exit status or a pipe, because a test failure recorded in a child would not reach
 * the parent. The last tests cover the in-memory cache that tells whether a position's review
 * phase has changed.
 */
#include "trading_core/activity_record.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <set>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "platform/errors.h"
#include "platform/state_json.h"
#include "trading_core/storage.h"
#include "trading_core/team_tables.h"

namespace tavrin {
namespace activity_record_test {
namespace {

namespace fs = std::filesystem;

// mkdtemp writes the final name over the XXXXXX in the buffer it is given, so the pattern must be
// a named, mutable string. The caller has to remove the directory.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-ledger-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// Gives each test a fresh ledger on an empty file. Row ids therefore start at 1, and several tests
// rely on that when they compare ids.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    // The directory "nested" is not created here, so opening the ledger must create missing
    // parents itself.
    path_ = dir_ / "nested" / "eight_bot_activity.sqlite3";
    ledger_ = std::make_unique<ActivityRecord>(path_, clock_);
  }
  void TearDown() override {
    // The ledger closes its connections before the files under it are deleted.
    ledger_.reset();
    fs::remove_all(dir_);
  }
  // Counts the committed rows of every account and workflow, including those the readers hide,
  // because it queries the table directly.
  int64_t count_rows() const {
    SQLite::Database db = ledger_->connect();
    return db.execAndGet("SELECT COUNT(*) FROM activity").getInt64();
  }

  fs::path dir_;
  fs::path path_;
  // Stands still until a test advances it, so timestamps can be compared exactly. It is declared
  // before the ledger that uses it and so is destroyed after it.
  ManualClock clock_{1'700'000'000'123};
  std::unique_ptr<ActivityRecord> ledger_;
};

TEST_F(LedgerTest, AppendStoresTheRowAndReadsItBack) {
  Json payload = Json::object();
  payload["sequence"] = 1;
  payload["reason"] = "Inspecting current evidence";
  const int64_t id = ledger_->append("setup", "work_started", "paper", "MintA", "review-1", payload);
  const int64_t bare = ledger_->append("exit", "exit_request", "paper");
  EXPECT_EQ(bare, id + 1);

  // Newest first: rows[0] is the bare exit row and rows[1] the full setup row.
  const Json rows = ledger_->recent("paper", 10);
  ASSERT_EQ(rows.size(), 2u);
  // Comparing the whole text also pins the field order, the timestamp written as a real with its
  // milliseconds (…123.0), and the workflow version added behind the payload's own fields.
  EXPECT_EQ(dump_state_json(rows[1]),
            R"({"id":1,"ts":1700000000123.0,"account":"paper","mint":"MintA","role":"setup","kind":"work_started",)"
            R"("correlation":"review-1","payload":{"sequence":1,"reason":"Inspecting current evidence",)"
            R"("workflow_version":3}})");
  EXPECT_TRUE(rows[0]["mint"].is_null());
  EXPECT_TRUE(rows[0]["correlation"].is_null());
  // An append without a payload still stores an object, holding just the version.
  EXPECT_EQ(rows[0]["payload"], (Json{{"workflow_version", 3}}));

  SQLite::Database db = ledger_->connect();
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM activity WHERE workflow = 3").getInt(), 2);
}

// The version inside the payload and the workflow column are separate. A payload that brings its
// own 2 keeps it, in its own place, while the column still says 3; readers select by the column,
// so the row stays visible.
TEST_F(LedgerTest, PayloadsOwnWorkflowVersionIsKept) {
  ledger_->append("rule", "consensus", "live", std::nullopt, "r", Json{{"workflow_version", 2}, {"passed", true}});
  const Json rows = ledger_->recent("live");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["payload"].dump(), R"({"workflow_version":2,"passed":true})");
  SQLite::Database db = ledger_->connect();
  EXPECT_EQ(db.execAndGet("SELECT workflow FROM activity").getInt(), 3);
}

// The stored text is what other readers of the file parse: the payload's written form with
// the version as its last field, whatever the payload holds.
TEST_F(LedgerTest, StoredPayloadIsTheWrittenFormWithTheVersionLast) {
  // Shapes that could upset adding a last field to written text: an object with no field before
  // it, values that end in an empty object, characters outside ASCII, and a nested
  // workflow_version, which must not be taken for the payload's own. For example {"passed":true}
  // is stored as {"passed":true,"workflow_version":3}.
  const Json cases[] = {
      Json::object(),
      Json{{"passed", true}},
      Json{{"evidence", {{"tail", Json::array({1.0, 2.5})}, {"empty", Json::object()}}}},
      Json{{"reason", "Kurs \u00fcber 2\u20ac"}, {"note", Json::object()}},
      Json{{"nested", {{"workflow_version", 9}}}},
  };
  for (const Json& payload : cases) {
    const int64_t id = ledger_->append("flow", "note", "paper", std::nullopt, std::nullopt, payload);
    // Json keeps insertion order, so this new key lands last; the nested 9 is a different field
    // and stays.
    Json expected = payload;
    expected["workflow_version"] = 3;
    SQLite::Database db = ledger_->connect();
    SQLite::Statement stored(db, "SELECT payload FROM activity WHERE id = ?");
    stored.bind(1, id);
    ASSERT_TRUE(stored.executeStep());
    EXPECT_EQ(stored.getColumn(0).getString(), dump_state_json(expected)) << payload.dump();
  }
}

TEST_F(LedgerTest, RefusedAppendsWriteNothing) {
  struct Case {
    const char* role;
    const char* account;
    Json payload;
    const char* message;  // empty: any ValueError
  };
  // Role and account names are matched with their case, so "Setup" and "Paper" are refused. NaN
  // and infinity are refused at any depth tried here, and a payload that is not an object is
  // refused as well.
  const Case cases[] = {
      {"head", "paper", Json::object(), "Unknown role or account"},
      {"Setup", "paper", Json::object(), "Unknown role or account"},
      {"audit", "demo", Json::object(), "Unknown role or account"},
      {"audit", "Paper", Json::object(), "Unknown role or account"},
      {"audit", "paper", Json{{"price", std::nan("")}}, ""},
      {"audit", "paper", Json{{"nested", {{"x", HUGE_VAL}}}}, ""},
      {"audit", "paper", Json::array({1}), ""},
  };
  for (const auto& c : cases) {
    try {
      ledger_->append(c.role, "fill_record", c.account, std::nullopt, std::nullopt, c.payload);
      ADD_FAILURE() << c.role << "/" << c.account << " accepted";
    } catch (const ValueError& e) {
      // The wording is pinned just for the role and account check; for payload errors the
      // exception type is enough.
      if (*c.message != '\0') {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  // Refusal has to come before anything is committed, so the file is still empty after all seven
  // attempts.
  EXPECT_EQ(count_rows(), 0);
}

TEST_F(LedgerTest, ReadersPageOneAccountsCurrentRows) {
  // Every third row is live, so live holds n = 0, 3, 6, 9 and paper the other eight. Ids start at
  // 1, which makes the id of a row n + 1, and the older row below gets id 13.
  for (int i = 0; i < 12; ++i) {
    ledger_->append("flow", "diagnostic", i % 3 == 0 ? "live" : "paper", std::nullopt, std::nullopt, Json{{"n", i}});
  }
  // A row of an older workflow, as files from before the column carry.
  {
    SQLite::Database db = ledger_->connect();
    db.exec(R"(INSERT INTO activity (ts, account, role, kind, payload, workflow) VALUES (1, 'paper', 'flow', 'x', '{}', 1))");
  }
  const int64_t last_id = 13;
  auto ns = [](const Json& rows) {
    std::vector<int> out;
    for (const auto& r : rows) {
      out.push_back(r["payload"]["n"].get<int>());
    }
    return out;
  };
  using V = std::vector<int>;
  struct Case {
    const char* label;
    int64_t after;
    int64_t limit;
    V expected;
  };
  // A cursor of 0 asks for the newest rows, any other cursor for the first rows after it, and both
  // come back ascending. With limit 3, cursor 0 gives 8, 10, 11, while cursor 2 starts at id 3 and
  // gives 2, 4, 5. Cursor 12 gives nothing although row 13 is a paper row, since its workflow is
  // 1. Limits below 1 count as 1.
  const Case since_cases[] = {
      {"newest, ascending", 0, 3, V{8, 10, 11}},
      {"limit 0 means one", 0, 0, V{11}},
      {"negative limit means one", 0, -5, V{11}},
      {"after a cursor", 2, 3, V{2, 4, 5}},
      {"cursor at the end", 12, 250, V{}},
      {"cursor beyond the end", last_id + 100, 250, V{}},
      {"all", 0, 10000, V{1, 2, 4, 5, 7, 8, 10, 11}},
  };
  for (const auto& c : since_cases) {
    EXPECT_EQ(ns(ledger_->since("paper", c.after, c.limit)), c.expected) << c.label;
  }
  // The same rows as since with cursor 0, but in descending order.
  EXPECT_EQ(ns(ledger_->recent("paper", 3)), (V{11, 10, 8}));
  EXPECT_EQ(ns(ledger_->recent("live", 100)), (V{9, 6, 3, 0}));
  EXPECT_EQ(ns(ledger_->recent("paper", 0)), (V{11}));
  // Reading an unknown account yields an empty list, whereas appending to one is refused.
  EXPECT_TRUE(ledger_->recent("other").empty());
}

TEST_F(LedgerTest, LimitIsCappedAtFiveHundred) {
  {
    SQLite::Database db = ledger_->connect();
    // One transaction around the 600 inserts, so they are committed once instead of row by row.
    SQLite::Transaction tx(db);
    for (int i = 0; i < 600; ++i) {
      db.exec(R"(INSERT INTO activity (ts, account, role, kind, payload, workflow) VALUES (1, 'paper', 'flow', 'x', '{}', 3))");
    }
    tx.commit();
  }
  EXPECT_EQ(ledger_->since("paper", 0, 10000).size(), 500u);
  // The ids run from 1 to 600, so the newest 500 begin at 101. A cap applied to the oldest rows
  // would give 1 here.
  EXPECT_EQ(ledger_->since("paper", 0, 10000).front()["id"], 101);
  EXPECT_EQ(ledger_->recent("paper", 10000).size(), 500u);
}

// The file starts without the workflow column. The upgrade has to give the old row workflow 1,
// which hides it from readers, and must happen once even when four processes attempt it together.
TEST(LedgerMigration, OlderFileGetsTheColumnOnceAndKeepsItsRowsHidden) {
  const fs::path dir = make_temp_dir();
  const ManualClock clock;
  const fs::path path = dir / "eight_bot_activity.sqlite3";
  {
    // The block closes this connection before the forks below, because an SQLite connection must
    // not be carried into a child process.
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(
        "CREATE TABLE activity (id INTEGER PRIMARY KEY, ts REAL NOT NULL, account TEXT NOT NULL, mint TEXT, "
        "role TEXT NOT NULL, kind TEXT NOT NULL, correlation TEXT, payload TEXT NOT NULL)");
    db.exec(R"(INSERT INTO activity (ts, account, role, kind, payload) VALUES (1, 'paper', 'setup', 'old', '{}'))");
  }
  // Several processes open the old file at once; all of them succeed.
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Nothing may escape the child: an exception or a return would let it run on through the rest
    // of the test program. It leaves through _exit, which also skips the exit handlers and
    // buffered output inherited from the parent.
    if (child == 0) {
      try {
        ActivityRecord ledger(path, clock);
        ledger.append("audit", "system_notice", "paper");
        ::_exit(0);
      } catch (...) {
        ::_exit(1);
      }
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ActivityRecord ledger(path, clock);
  SQLite::Database db = ledger.connect();
  SQLite::Statement columns(db, "PRAGMA table_info(activity)");
  int workflow_columns = 0;
  while (columns.executeStep()) {
    // Column 1 of table_info is the column's name; the comparison adds 1 for each match, so a
    // column that was never added shows up as 0.
    workflow_columns += columns.getColumn(1).getString() == "workflow";
  }
  EXPECT_EQ(workflow_columns, 1);
  EXPECT_EQ(db.execAndGet("SELECT workflow FROM activity WHERE kind = 'old'").getInt(), 1);
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM sqlite_master WHERE name = 'activity_workflow'").getInt(), 1);
  const Json rows = ledger.recent("paper", 500);
  // One row from each child; the row of kind "old" is in the file but not in the result.
  EXPECT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    EXPECT_EQ(row["kind"], "system_notice");
  }
  fs::remove_all(dir);
}

// Opening a file in the old journal mode while another process holds its write lock: the
// switch to the write-ahead log waits for that lock instead of failing as locked.
TEST(LedgerMigration, OpenWaitsWhileAnotherProcessHoldsTheWriteLock) {
  const fs::path dir = make_temp_dir();
  const ManualClock clock;
  const fs::path path = dir / "eight_bot_activity.sqlite3";
  SQLite::Database other(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  other.exec(
      "CREATE TABLE activity (id INTEGER PRIMARY KEY, ts REAL NOT NULL, account TEXT NOT NULL, mint TEXT, "
      "role TEXT NOT NULL, kind TEXT NOT NULL, correlation TEXT, payload TEXT NOT NULL)");
  // Takes the write lock at once, not at the first insert, so the lock is certainly held before
  // the ledger is opened below.
  other.exec("BEGIN IMMEDIATE");
  other.exec(R"(INSERT INTO activity (ts, account, role, kind, payload) VALUES (1, 'paper', 'setup', 'old', '{}'))");
  // Holds the lock for 300 ms and then commits. The main thread leaves this connection alone from
  // here on, so the two threads do not use it together.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  std::unique_ptr<ActivityRecord> ledger;
  // A throw is caught here so that the test still reaches join; destroying a thread that is still
  // joinable would end the whole program.
  EXPECT_NO_THROW(ledger = std::make_unique<ActivityRecord>(path, clock));
  release.join();
  if (ledger) {
    ledger->append("audit", "system_notice", "paper");
    // The file holds two rows, but the one inserted before the upgrade belongs to workflow 1 and
    // stays hidden.
    EXPECT_EQ(ledger->recent("paper").size(), 1u);
    SQLite::Database db = ledger->connect();
    EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM activity").getInt(), 2);
  }
  fs::remove_all(dir);
}

TEST_F(LedgerTest, SixteenThreadsAppendWithoutLockFailures) {
  constexpr int kThreads = 16;
  constexpr int kEach = 60;
  std::atomic<int> failures{0};
  // One list for each thread, sized in advance, so the threads can add ids without a lock.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        try {
          ids[t].push_back(ledger_->append(ROLES[static_cast<size_t>(t) % ROLES.size()], "diagnostic",
                                           t % 2 == 0 ? "paper" : "live", "Mint", "r", Json{{"t", t}, {"i", i}}));
        } catch (const std::exception& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  // Readers run beside the writers.
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_NO_THROW(ledger_->recent("paper", 200));
    }
  });
  for (auto& th : threads) {
    th.join();
  }
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<int64_t> all;
  for (const auto& mine : ids) {
    // Within one thread each append returns a higher id than the one before. Across threads the
    // ids may interleave, so together they are checked just for being distinct: 16 * 60 = 960.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(count_rows(), kThreads * kEach);
}

// The ledger keeps its writer connection between appends: a failed insert must leave no
// transaction open on it (that would hold SQLite's write lock against every other process),
// and later appends and other writers must carry on.
TEST_F(LedgerTest, FailedAppendLeavesTheFileWritableForEveryone) {
  {
    SQLite::Database db = ledger_->connect();
    // RAISE(ABORT) undoes the failing statement but leaves a surrounding transaction open, so the
    // ledger has to end that transaction itself when an insert fails.
    db.exec(
        "CREATE TRIGGER refuse_bad BEFORE INSERT ON activity WHEN NEW.kind = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END");
  }
  ledger_->append("flow", "good", "paper");
  EXPECT_THROW(ledger_->append("flow", "bad", "paper"), SQLite::Exception);

  // A short busy time-out rides over a passing checkpoint; a transaction left open would hold
  // the write lock for good and still fail this.
  SQLite::Database other(path_.string(), SQLite::OPEN_READWRITE, 2000);
  EXPECT_NO_THROW(other.exec("BEGIN IMMEDIATE; INSERT INTO activity (ts, account, role, kind, payload, workflow) "
                             "VALUES (1, 'paper', 'flow', 'other', '{}', 3); COMMIT"));
  const int64_t after = ledger_->append("flow", "good again", "paper");
  // "good" took id 1 and the other writer id 2, so the refused row used up no id.
  EXPECT_EQ(after, 3);

  std::vector<std::string> kinds;
  for (const auto& row : ledger_->since("paper", 0, 10)) {
    kinds.push_back(row["kind"].get<std::string>());
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"good", "other", "good again"}));
}

// The stage columns alone of the newest rows are those of the whole rows `recent` reads, for
// every account and limit, whichever rows the file holds.
TEST_F(LedgerTest, NewestStagesAreTheStageColumnsOfTheNewestRows) {
  // Both helpers put role, kind, mint and time in the same order, so the lists can be compared
  // directly; a change to one needs the same change in the other.
  const auto stages_of = [](const Json& rows) {
    std::vector<std::vector<Json>> out;
    for (const Json& row : rows) {
      out.push_back({row["role"], row["kind"], row["mint"], row["ts"]});
    }
    return out;
  };
  const auto read_stages = [&](const std::string& account, int64_t limit) {
    std::vector<std::vector<Json>> out;
    for (const ActivityRecord::StageRow& stage : ledger_->recent_stages(account, limit)) {
      out.push_back({Json(stage.role), Json(stage.kind), stage.mint, Json(stage.ts)});
    }
    return out;
  };
  // The steps add to one ledger, and after each one all accounts and limits are compared again, so
  // later steps also run over the odd rows left by earlier ones.
  const struct {
    const char* step;
    std::function<void()> make;
  } steps[] = {
      {"an empty ledger", [] {}},
      {"a paper row with a mint", [&] { ledger_->append("setup", "work_started", "paper", "MintA", "r-1", Json{{"n", 1}}); }},
      {"a live row without one", [&] { ledger_->append("exit", "exit_request", "live"); }},
      {"a row of an older workflow", [&] {
         SQLite::Database db = ledger_->connect();
         db.exec(R"(INSERT INTO activity (ts, account, role, kind, mint, payload, workflow) VALUES (5, 'paper', 'old', 'x', 'MintO', '{}', 1))");
       }},
      {"a row whose payload is not JSON", [&] {
         SQLite::Database db = ledger_->connect();
         db.exec(R"(INSERT INTO activity (ts, account, role, kind, payload, workflow) VALUES (6, 'paper', 'flow', 'broken', 'not json', 3))");
       }},
      {"many rows of both accounts", [&] {
         // Of the 330 rows, 110 go to live and 220 to paper, so limit 200 cuts the paper list
         // while 1000 returns all of it, still below the cap of 500. Every fourth row has no mint.
         for (int i = 0; i < 330; ++i) {
           clock_.advance_ms(7);
           ledger_->append(i % 2 == 0 ? "setup" : "rule", "step", i % 3 == 0 ? "live" : "paper",
                           i % 4 == 0 ? std::optional<std::string>() : std::optional<std::string>("Mint" + std::to_string(i)));
         }
       }},
  };
  for (const auto& step : steps) {
    step.make();
    for (const std::string account : {"paper", "live", "other"}) {
      for (const int64_t limit : {0, 1, 2, 5, 200, 1000}) {
        EXPECT_EQ(read_stages(account, limit), stages_of(ledger_->recent(account, limit)))
            << step.step << ' ' << account << ' ' << limit;
      }
    }
  }
}

// Readers are reused: each read must see what was committed since the last one, whoever wrote it.
TEST_F(LedgerTest, ReusedReadersSeeLaterCommits) {
  ledger_->append("flow", "first", "paper");
  ASSERT_EQ(ledger_->recent("paper").size(), 1u);
  ledger_->probe();
  ActivityRecord second(path_, clock_);  // another writer on the file, as another process has
  second.append("flow", "second", "paper");
  ledger_->append("flow", "third", "paper");
  const Json rows = ledger_->recent("paper");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["kind"], "third");
  EXPECT_EQ(rows[1]["kind"], "second");
  // The cursor is the id of "first", so "second" and "third" remain, one from each writer.
  EXPECT_EQ(ledger_->since("paper", 1, 10).size(), 2u);
}

// The newest rows of any account and limit, asked again and again, are the rows a ledger
// opened just now reads, whoever appended last: with as few pairs as are kept between calls
// (every call after the first of a pair finds it kept) and with more (pairs pushed out).
TEST_F(LedgerTest, NewestRowsAskedAgainFollowEveryAppend) {
  ActivityRecord other(path_, clock_);  // another writer on the file, as another process has
  const std::vector<std::vector<std::pair<std::string, int64_t>>> rounds = {
      {{"paper", 2}, {"paper", 100}, {"live", 100}},
      {{"paper", 2}, {"paper", 100}, {"live", 1}, {"live", 100}, {"other", 5}, {"paper", 3}}};
  const struct {
    const char* step;
    std::function<void()> make;
  } steps[] = {
      {"nothing yet", [] {}},
      {"a paper row", [&] { ledger_->append("flow", "first", "paper", "MintA", std::nullopt, Json{{"n", 1}}); }},
      {"no append", [] {}},
      {"a live row by the other writer", [&] { other.append("flow", "second", "live"); }},
      {"rows of both accounts in one go", [&] {
         // Prepared first and written together, one row for each account, so a single call has to
         // bring the kept lists of both up to date.
         const std::vector<ActivityRecord::PreparedRow> rows = {
             ledger_->prepare("flow", "third", "paper", std::nullopt, "corr-1"),
             ledger_->prepare("flow", "fourth", "live", "MintB")};
         ledger_->append_all(rows);
       }},
      {"a paper row by the other writer", [&] { other.append("flow", "fifth", "paper", std::nullopt, std::nullopt, Json{{"n", 5}}); }},
      {"no append again", [] {}},
  };
  // The shared lists are compared too, and each list handed out must stay what it was when
  // later appends build new lists from its rows.
  const auto rows_of = [](const ActivityRecord::RowList& list) {
    Json rows = Json::array();
    for (const ActivityRecord::SharedRow& row : list) {
      rows.push_back(*row);
    }
    return rows;
  };
  // Pairs each shared list with a separate copy of what it held when it was handed out, to be
  // compared once all appends are done.
  std::vector<std::pair<std::shared_ptr<const ActivityRecord::RowList>, Json>> handed_out;
  for (const auto& asked : rounds) {
    for (const auto& step : steps) {
      step.make();
      clock_.advance_ms(1000);
      // Opened anew at every step, so it has no lists kept from earlier calls and can serve as the
      // reference.
      ActivityRecord fresh(path_, clock_);
      for (const auto& [account, limit] : asked) {
        const Json expected = fresh.recent(account, limit);
        EXPECT_EQ(ledger_->recent(account, limit), expected) << step.step << ' ' << account << ' ' << limit;
        const std::shared_ptr<const ActivityRecord::RowList> shared = ledger_->recent_rows(account, limit);
        EXPECT_EQ(rows_of(*shared), expected) << step.step << ' ' << account << ' ' << limit << " (shared)";
        handed_out.emplace_back(shared, expected);
      }
    }
  }
  for (const auto& [list, rows] : handed_out) {
    EXPECT_EQ(rows_of(*list), rows);
  }
  // Each pass over the steps adds three paper rows (first, third, fifth), and there are two
  // passes.
  EXPECT_EQ(ledger_->recent("paper", 100).size(), 6u);
}

// Several processes append to one file at once, each through its own writer connection.
TEST_F(LedgerTest, ProcessesAppendBesideEachOtherWithoutLosingRows) {
  constexpr int kChildren = 3;
  constexpr int kEach = 80;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        // The child opens the file itself and leaves the inherited ledger_ untouched, as that
        // connection belongs to the parent.
        ActivityRecord mine(path_, clock_);
        for (int i = 0; i < kEach; ++i) {
          mine.append("flow", "child", "live", std::nullopt, std::nullopt, Json{{"c", c}, {"i", i}});
        }
        ::_exit(0);
      } catch (...) {
        ::_exit(1);
      }
    }
    children.push_back(child);
  }
  // The parent appends before it waits for the children, so that all four processes can write at
  // the same time.
  for (int i = 0; i < kEach; ++i) {
    ledger_->append("flow", "parent", "live", std::nullopt, std::nullopt, Json{{"i", i}});
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(count_rows(), (kChildren + 1) * kEach);
  // 4 * 80 = 320 rows, which fits under the reader's cap of 500.
  EXPECT_EQ(ledger_->recent("live", 500).size(), static_cast<size_t>((kChildren + 1) * kEach));
}

// A steady stream of appends from one process: the checkpoints run on the ledger's own
// thread, the log still starts over now and then instead of growing with every row, and
// every committed row survives the process being killed mid-stream.
TEST_F(LedgerTest, SteadyAppendsKeepTheLogBoundedAndSurviveAKill) {
  constexpr int kRows = 12000;
  // The child ends by a signal and so has no exit status to report with; the pipe carries its
  // checkpoint count instead.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    int64_t checkpoints = -1;
    try {
      ActivityRecord mine(path_, clock_);
      const Json payload{{"reason", std::string(600, 'r')}};
      for (int i = 0; i < kRows; ++i) {
        mine.append("flow", "work_completed", "paper", "Mint", "review", payload);
      }
      checkpoints = mine.TEST_background_checkpoints();
    } catch (...) {
      ::_exit(1);
    }
    // The count must be in the pipe before the kill. Once written it stays readable after the
    // child is gone.
    if (::write(report[1], &checkpoints, sizeof checkpoints) != sizeof checkpoints) {
      ::_exit(1);
    }
    ::raise(SIGKILL);  // no close, no final checkpoint
  }
  ::close(report[1]);
  int64_t checkpoints = -1;
  // The parent has closed its own write end by now, so if the child dies without writing, this
  // read returns 0 instead of blocking, and the assertion on the size reports it.
  const ssize_t got = ::read(report[0], &checkpoints, sizeof checkpoints);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof checkpoints)) << "the child failed before it was killed";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_GT(checkpoints, 0) << "no checkpoint ran on the ledger's thread";
  // Each row dirties two or three pages, so a log that never started over would pass 100 MB.
  const auto log_bytes = fs::file_size(fs::path(path_.string() + "-wal"));
  // 40u << 20 is 40 MiB, well under the size of a log that never started over.
  EXPECT_LT(log_bytes, 40u << 20) << "the log kept growing under the stream of appends";
  // The last rows may exist in the log alone, as no closing checkpoint ran, so they have to be
  // recovered from there.
  EXPECT_EQ(count_rows(), kRows);
}

// The journal's fill mirror goes into the ledger; a value the ledger cannot store costs the
// ledger row, never the journal row.
TEST_F(LedgerTest, JournalMirrorWritesFillRecords) {
  Storage store(dir_ / "root", clock_);
  store.set_activity_mirror([&](const LedgerRow& r) {
    ledger_->append(r.role, r.kind, r.account, r.mint, r.correlation, r.payload);
  });
  store.journal_entry(Json{{"account", "live"}, {"action", "OPEN"}, {"mint", "M"}, {"signature", "sig"}, {"price", 1.5}});
  // NaN makes the ledger's append throw inside the mirror. The journal has to absorb that and
  // still return its entry, here with id 2.
  const Json kept = store.journal_entry(Json{{"account", "live"}, {"action", "CLOSE"}, {"price", std::nan("")}});
  EXPECT_EQ(kept["id"], 2);
  const Json rows = ledger_->recent("live");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["role"], "audit");
  EXPECT_EQ(rows[0]["kind"], "fill_record");
  EXPECT_EQ(rows[0]["mint"], "M");
  EXPECT_EQ(rows[0]["correlation"], "sig");
  EXPECT_EQ(rows[0]["payload"]["journal_id"], 1);
  // The entry did not say whether it was simulated; the mirrored row of this live entry carries
  // false.
  EXPECT_EQ(rows[0]["payload"]["simulated"], false);
  EXPECT_EQ(store.account_journal("live").size(), 2u);
}

TEST(ReviewPhaseCache, RecordsOnlyPhaseChanges) {
  ReviewPhaseCache cache;
  struct Step {
    const char* mint;
    ReviewPhaseCache::Phase phase;
    bool due;
  };
  // remember stores the phase and returns true when it differs from the last one stored for that
  // account and mint. A change in either half of the pair is enough: ("hold", 1) to ("hold", -1)
  // is due, and so is ("tighten", -1) to ("tighten", 0). The entry for B in between does not
  // affect A.
  const Step steps[] = {
      {"A", {"hold", 1}, true},  {"A", {"hold", 1}, false}, {"A", {"hold", -1}, true},
      {"A", {"hold", -1}, false}, {"A", {"tighten", -1}, true}, {"B", {"hold", 1}, true},
      {"A", {"tighten", 0}, true},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(cache.remember("paper", s.mint, s.phase), s.due) << s.mint << " " << s.phase.first << s.phase.second;
  }
  EXPECT_TRUE(cache.remember("live", "A", {"tighten", 0}));  // accounts are apart
}

TEST(ReviewPhaseCache, DropsTheEarliestInsertedBeyondCapacity) {
  ReviewPhaseCache cache;
  // Fills the cache exactly to its capacity, with m0 as the earliest entry.
  for (int i = 0; i < 2048; ++i) {
    cache.remember("paper", "m" + std::to_string(i), {"hold", 1});
  }
  // Changing the first position's phase does not renew its place.
  EXPECT_TRUE(cache.remember("paper", "m0", {"hold", -1}));
  // Entry number 2049 pushes out m0, although m0's phase was updated just before.
  EXPECT_TRUE(cache.remember("paper", "m2048", {"hold", 1}));
  EXPECT_EQ(cache.size(), 2048u);
  EXPECT_FALSE(cache.get("paper", "m0").has_value());
  EXPECT_TRUE(cache.get("paper", "m1").has_value());
  // The phase is the one m0 had before, but its entry is gone, so it counts as new. Storing it
  // pushes out m1, now the earliest, and having just been read with get did not save it.
  EXPECT_TRUE(cache.remember("paper", "m0", {"hold", -1}));  // recorded again
  EXPECT_FALSE(cache.get("paper", "m1").has_value());
  EXPECT_EQ(cache.size(), 2048u);
}

}  // namespace
}  // namespace activity_record_test
}  // namespace tavrin
