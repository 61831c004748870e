// The activity ledger: appends per second from 16 threads, the latency of the dashboard's
// `recent(account, 200)` on a ledger of a million rows and after one append, and the team's
// availability probe on a fresh connection against the ledger's pooled reader. Every database
// lives in its own temporary folder, removed when the run ends.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "trading_core/activity_record.h"

namespace {

namespace fs = std::filesystem;
using tavrin::Json;

fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-ledger-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

Json room_payload(int64_t i) {
  Json p = Json::object();
  p["sequence"] = i % 40;
  p["passed"] = true;
  p["reason"] = "Review evidence transferred";
  p["evidence"] = {{"score", 71.5}, {"buy_ratio", 0.66}, {"liquidity_usd", 18250.0}};
  return p;
}

// A ledger in a temporary folder that goes away with it (at exit, for the static ones).
struct TempLedger {
  TempLedger()
      : dir(temp_dir()), ledger(std::make_unique<tavrin::ActivityRecord>(dir / "eight_bot_activity.sqlite3", clock)) {}
  TempLedger(const TempLedger&) = delete;
  TempLedger& operator=(const TempLedger&) = delete;
  ~TempLedger() {
    ledger.reset();  // closes the connections before their files go
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  tavrin::SystemClock clock;
  fs::path dir;
  std::unique_ptr<tavrin::ActivityRecord> ledger;
};

tavrin::ActivityRecord& append_ledger() {
  static TempLedger temp;
  return *temp.ledger;
}

void BM_AppendSixteenThreads(benchmark::State& state) {
  auto& ledger = append_ledger();
  int64_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ledger.append("flow", "work_completed", state.thread_index() % 2 == 0 ? "paper" : "live", "Mint", "review-1",
                      room_payload(i++)));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendSixteenThreads)->Threads(16)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

// A million rows, both accounts, written straight into the table in one transaction.
tavrin::ActivityRecord& million_row_ledger() {
  static std::once_flag once;
  static TempLedger temp;
  std::call_once(once, [] {
    SQLite::Database db = temp.ledger->connect();
    SQLite::Transaction tx(db);
    SQLite::Statement insert(db,
                             "INSERT INTO activity (ts, account, mint, role, kind, correlation, payload, workflow) "
                             "VALUES (?, ?, 'Mint', 'flow', 'work_completed', 'review', ?, ?)");
    const std::string payload = room_payload(1).dump();
    for (int64_t i = 0; i < 1'000'000; ++i) {
      insert.bind(1, 1.7e12 + static_cast<double>(i));
      insert.bind(2, i % 3 == 0 ? "live" : "paper");
      insert.bind(3, payload);
      insert.bind(4, i % 10 == 0 ? 1 : 3);
      insert.exec();
      insert.reset();
    }
    tx.commit();
  });
  return *temp.ledger;
}

void BM_Recent200OnMillionRows(benchmark::State& state) {
  auto& ledger = million_row_ledger();
  const char* account = state.range(0) == 0 ? "paper" : "live";
  for (auto _ : state) {
    benchmark::DoNotOptimize(ledger.recent(account, 200));
  }
}
BENCHMARK(BM_Recent200OnMillionRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The dashboard's poll as it mostly finds the ledger: one row appended since the last call.
// Arg 0: the rows copied (`recent`); 1: the shared rows (`recent_rows`).
void BM_Recent200AfterOneAppend(benchmark::State& state) {
  static TempLedger temp;
  auto& ledger = *temp.ledger;
  static std::once_flag once;
  std::call_once(once, [&ledger] {
    for (int64_t i = 0; i < 400; ++i) {
      ledger.append("flow", "work_completed", "paper", "Mint", "review-1", room_payload(i));
    }
  });
  int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ledger.append("flow", "work_completed", "paper", "Mint", "review-1", room_payload(i++));
    state.ResumeTiming();
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(ledger.recent("paper", 200));
    } else {
      benchmark::DoNotOptimize(ledger.recent_rows("paper", 200));
    }
  }
}
BENCHMARK(BM_Recent200AfterOneAppend)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The dashboard page's poll as the load run's review workers leave the ledger: more rows
// appended since the last poll than it reads, so none of the kept rows serve. Arg 0: the whole
// shared rows (`recent_rows`); 1: their stage columns alone (`recent_stages`, what the page
// shows of them).
void BM_Recent200AfterManyAppends(benchmark::State& state) {
  static TempLedger temp;
  auto& ledger = *temp.ledger;
  int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<tavrin::ActivityRecord::PreparedRow> rows;
    for (int n = 0; n < 250; ++n, ++i) {
      rows.push_back(ledger.prepare(i % 2 == 0 ? "flow" : "setup", "work_completed", "paper", "Mint", "review-1",
                                    room_payload(i)));
    }
    ledger.append_all(rows);
    state.ResumeTiming();
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(ledger.recent_rows("paper", 200));
    } else {
      benchmark::DoNotOptimize(ledger.recent_stages("paper", 200));
    }
  }
}
BENCHMARK(BM_Recent200AfterManyAppends)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SinceCursorOnMillionRows(benchmark::State& state) {
  auto& ledger = million_row_ledger();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ledger.since("paper", 500'000, 350));
  }
}
BENCHMARK(BM_SinceCursorOnMillionRows)->Unit(benchmark::kMillisecond);

// What the entry team's ledger probe costs: a connection of its own against a pooled reader.
void BM_ProbeOwnConnection(benchmark::State& state) {
  auto& ledger = append_ledger();
  for (auto _ : state) {
    SQLite::Database db = ledger.connect();
    SQLite::Statement probe(db, "SELECT 1");
    benchmark::DoNotOptimize(probe.executeStep());
  }
}
BENCHMARK(BM_ProbeOwnConnection)->Unit(benchmark::kMicrosecond);

void BM_ProbePooledReader(benchmark::State& state) {
  auto& ledger = append_ledger();
  for (auto _ : state) {
    ledger.probe();
  }
}
BENCHMARK(BM_ProbePooledReader)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
