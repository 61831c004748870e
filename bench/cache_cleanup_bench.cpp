// Market-cache cleanup: one batch pass while the price store records quotes on another
// thread (the batch's delete transaction must stay within its 0.15 s deadline, and the
// recording's worst wait during batches under 20 ms: counters `batch_ms`, `record_worst_ms`),
// and a whole sweep over 400,000 rows (its time is the figure reported).
#include <benchmark/benchmark.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "dashboard_server/cache_cleanup.h"
#include "market_data/price_store.h"

namespace {

namespace fs = std::filesystem;
using tavrin::CacheAccess;
using tavrin::CacheOwner;
using tavrin::MintSet;

constexpr int64_t NOW_MS = 1'700'000'000'000;
constexpr int64_t DAY_MS = 86'400'000;

fs::path temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  return pattern;
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class StoreOwner final : public CacheOwner {
 public:
  explicit StoreOwner(tavrin::PriceStore& store) : store_(store) {}
  std::recursive_mutex& lock() override { return store_.lock(); }
  void commit() override {}
  void close() override { store_.close_db(); }
  void reopen() override { store_.reopen_db(); }

 private:
  tavrin::PriceStore& store_;
};

class StoreBackend final : public tavrin::MaintenanceBackend {
 public:
  StoreBackend(tavrin::PriceStore& store, fs::path path) : owner_(store), path_(std::move(path)) {}
  std::recursive_mutex& market_lock() override { return market_; }
  std::array<CacheOwner*, 3> owners() override { return {&owner_, nullptr, nullptr}; }
  fs::path cache_path() override { return path_; }
  MintSet protected_mints() override { return {}; }
  std::optional<bool> compaction_allowed(bool) override { return false; }
  std::size_t drop_idle_tokens(int64_t, const MintSet&, std::size_t) override { return 0; }

 private:
  std::recursive_mutex market_;
  StoreOwner owner_;
  fs::path path_;
};

// `rows` price rows, the older half past the 7-day age limit.
void fill_prices(const fs::path& path, int64_t rows) {
  SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
  SQLite::Transaction transaction(db);
  SQLite::Statement insert(db, "INSERT INTO prices (mint, ts, price) VALUES (?, ?, 1.0)");
  for (int64_t i = 0; i < rows; ++i) {
    insert.bind(1, "Mint" + std::to_string(i % 97));
    insert.bind(2, (i < rows / 2 ? NOW_MS - 10 * DAY_MS : NOW_MS - DAY_MS) + i);
    insert.exec();
    insert.reset();
  }
  transaction.commit();
}

void BM_CleanupBatchWhileRecording(benchmark::State& state) {
  const fs::path dir = temp_folder();
  const fs::path path = dir / "observed_prices.sqlite3";
  {
    tavrin::PriceStore store(path);
    fill_prices(path, 200'000);
    StoreBackend backend(store, path);
    const auto tables = tavrin::cache_tables(7, 14);
    std::atomic<bool> stop{false};
    std::atomic<int64_t> worst_ns{0};
    std::atomic<bool> measuring{false};
    std::thread recorder([&] {
      int64_t ts = NOW_MS + DAY_MS;
      while (!stop.load()) {
        const auto start = std::chrono::steady_clock::now();
        store.record_quote(tavrin::QuoteAuditRow{"Recorded", ts, 1.0, "dexscreener_priceUsd", std::string("Pool"), true, ""},
                           tavrin::PricePoint{ts, 1.0});
        const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        if (measuring.load()) {
          int64_t seen = worst_ns.load();
          while (took > seen && !worst_ns.compare_exchange_weak(seen, took)) {
          }
        }
        ts += 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // about 20 quotes a second
      }
    });
    tavrin::SweepState sweep;
    double worst_batch = 0.0;
    int64_t deleted = 0;
    for (auto _ : state) {
      measuring = true;
      const double start = steady_seconds();
      try {
        CacheAccess access(backend, dir, false);
        const tavrin::BatchResult result =
            tavrin::run_batch_pass(access, tables, sweep, tavrin::BATCH_ROWS_IDLE, {}, {}, NOW_MS, steady_seconds);
        deleted += result.deleted;
      } catch (const tavrin::CacheBusy&) {
        state.counters["yielded"] += 1;
      }
      worst_batch = std::max(worst_batch, steady_seconds() - start);
      measuring = false;
    }
    stop = true;
    recorder.join();
    state.counters["batch_ms"] = worst_batch * 1000.0;
    state.counters["record_worst_ms"] = static_cast<double>(worst_ns.load()) / 1e6;
    state.counters["deleted"] = static_cast<double>(deleted);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CleanupBatchWhileRecording)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_SweepFourHundredThousandRows(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = temp_folder();
    const fs::path path = dir / "observed_prices.sqlite3";
    {
      tavrin::PriceStore store(path);
      fill_prices(path, 400'000);
      StoreBackend backend(store, path);
      const auto tables = tavrin::cache_tables(7, 14);
      tavrin::SweepState sweep;
      int64_t passes = 0;
      int64_t deleted = 0;
      state.ResumeTiming();
      int64_t yielded = 0;
      for (;;) {
        // A yielded batch is retried, as the cleanup loop does.
        try {
          CacheAccess access(backend, dir, false);
          const tavrin::BatchResult result =
              tavrin::run_batch_pass(access, tables, sweep, tavrin::BATCH_ROWS_IDLE, {}, {}, NOW_MS, steady_seconds);
          deleted += result.deleted;
          ++passes;
          if (!result.unfinished) {
            break;
          }
        } catch (const tavrin::CacheBusy&) {
          ++yielded;
        }
      }
      state.counters["yielded"] = static_cast<double>(yielded);
      state.PauseTiming();
      state.counters["passes"] = static_cast<double>(passes);
      state.counters["deleted"] = static_cast<double>(deleted);
    }
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SweepFourHundredThousandRows)->Iterations(1)->Unit(benchmark::kMillisecond);

// One cleanup run's batch pass over a cache where nothing is due (the usual run: one comes
// every couple of thousand cache writes), on a connection opened for the run (argument 0) or
// kept from the run before (argument 1).
void BM_CleanupPassNothingDue(benchmark::State& state) {
  const fs::path dir = temp_folder();
  const fs::path path = dir / "observed_prices.sqlite3";
  {
    tavrin::PriceStore store(path);
    {
      SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
      SQLite::Transaction transaction(db);
      SQLite::Statement insert(db, "INSERT INTO prices (mint, ts, price) VALUES (?, ?, 1.0)");
      for (int64_t i = 0; i < 2000; ++i) {
        insert.bind(1, "Mint" + std::to_string(i % 97));
        insert.bind(2, NOW_MS - DAY_MS + i);
        insert.exec();
        insert.reset();
      }
      transaction.commit();
    }
    StoreBackend backend(store, path);
    const auto tables = tavrin::cache_tables(7, 14);
    tavrin::MaintenanceConnection kept;
    tavrin::MaintenanceConnection* const reuse = state.range(0) == 1 ? &kept : nullptr;
    int64_t deleted = 0;
    for (auto _ : state) {
      tavrin::SweepState sweep;
      CacheAccess access(backend, dir, false, reuse);
      deleted += tavrin::run_batch_pass(access, tables, sweep, tavrin::BATCH_ROWS_BUSY, {}, {}, NOW_MS, steady_seconds).deleted;
    }
    state.counters["deleted"] = static_cast<double>(deleted);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CleanupPassNothingDue)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
