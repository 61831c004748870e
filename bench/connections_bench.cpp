// Connections and dashboard reads on the paths the dashboard polls: the connection status
// that every state poll carries (target: under 50 us a read) and today's journal statistics
// over 10,000 journal rows (target: under 20 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "agent_team/claude_advisory.h"
#include "dashboard_server/connections.h"
#include "dashboard_server/dashboard_reads.h"
#include "dashboard_server/desktop_credentials.h"
#include "dashboard_server/state_snapshot.h"
#include "execution_and_paper/executor.h"
#include "execution_and_paper/helius_monitor.h"
#include "execution_and_paper/pumpportal_executor.h"
#include "execution_and_paper/quote_audit.h"
#include "market_data/live_market.h"
#include "platform/env_store.h"
#include "platform/runtime.h"
#include "tests/kit/market_setup.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"

namespace {

using namespace tavrin;

constexpr int64_t T0 = 1765928700000;  // 2025-12-16 23:45 UTC

struct Connections {
  std::filesystem::path root;
  // Moves only when a benchmark advances it, so the status does not age while the loop runs.
  ManualClock clock{T0};
  EnvStore env;
  CurlHttpClient http;
  SharedSettings settings{Json{{"account", "paper"}}};
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<LiveMarket> market;
  DisabledExecutor executor;
  std::unique_ptr<DesktopCredentials> credentials;
  std::unique_ptr<Storage> storage;
  std::unique_ptr<QuoteBudget> budget;
  std::unique_ptr<PumpPortalExecutor> swap_executor;
  std::unique_ptr<HeliusMonitor> monitor;
  std::unique_ptr<AdvisoryService> advisory;
  std::unique_ptr<ConnectionRoutes> routes;

  Connections() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-conn-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    // The market and the advisory file are both placed in this subdirectory, so it is made before
    // they are built.
    std::filesystem::create_directories(root / "data");
    // Set before the runtime, market, credentials and advisory are built, as each of them is given
    // env.
    env.set("SOLANA_PUBLIC_KEY", "GmaDrppBC7P5ARKV8g3djiwP89vz1jLK23V2GBjuAEGB");
    env.set("SOLANA_PRIVATE_KEY",
            "99eUso3aSbE9tqGSTXzo3TLfKb9RkMTURrHKQ1K7Zh3StnzFNUx8FKCPPPPpR479qsw5zv2WNBKmgiz7WqgAJfM");
    env.set("SOLANA_RPC_URL", "https://rpc.example.test/?api-key=x");
    // The shared_ptr only lends the http member: its empty deleter leaves the object alone when
    // the last copy goes, where the default one would try to delete a member. The client must
    // outlive the runtime, which its earlier declaration ensures.
    runtime = std::make_unique<Runtime>(clock, env, [this] { return std::shared_ptr<HttpClient>(&http, [](HttpClient*) {}); },
                                        root);
    market = kit::open_market(kit::market_options(clock, env, root / "data", "http://127.0.0.1:9", http), settings);
    credentials = std::make_unique<DesktopCredentials>(nullptr, env);
    storage = std::make_unique<Storage>(root, clock, true);
    // The status names the wallet the swap executor holds; nothing here sends an order.
    budget = std::make_unique<QuoteBudget>(clock);
    swap_executor = std::make_unique<PumpPortalExecutor>(PumpPortalExecutorParts{*runtime, *storage, *budget, [](double) {}});
    monitor = std::make_unique<HeliusMonitor>(HeliusMonitorParts{
        .runtime = *runtime,
        .storage = *storage,
        .wallet_getter = [] { return std::string(); },
        .event_sink = [](const std::string&, const std::string&, const std::string&, const std::string&, const Json&) {},
    });
    // The status read never asks the advisory; its transport refuses if it ever did.
    advisory = std::make_unique<AdvisoryService>(AdvisoryServiceParts{
        clock, env, root / "data" / std::string(ADVISORY_FILE),
        [](const Json&, const std::string&) -> Json { throw ValueError("no model in the bench"); },
        [](const AdvisoryReviewRef&, const std::string&, const std::string&, const Json&) {}, false});
    // Built last because its parts refer to objects made above, and each pointer must be filled
    // before it is dereferenced here.
    routes = std::make_unique<ConnectionRoutes>(ConnectionParts{
        .runtime = *runtime,
        .credentials = *credentials,
        .executor = executor,
        .swap_executor = *swap_executor,
        .reload_executor = [] {},
        .market = *market,
        .advisory = *advisory,
        .history = nullptr,
        .credential_error = {},
        .wallet_monitor = *monitor,
    });
  }
  // Takes down routes first, because it refers to the others. The explicit resets matter because
  // members are otherwise destroyed after this body, when root has already been removed. Storage,
  // credentials, budget and runtime live on until then, so they still exist while the services
  // stop.
  ~Connections() {
    routes.reset();
    monitor.reset();
    swap_executor.reset();
    advisory.reset();
    market.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

void BM_ConnectionStatusRead(benchmark::State& state) {
  Connections c;
  // Builds the status before timing starts, so the loop measures repeated reads and not the first
  // build.
  c.routes->_connection_status();
  for (auto _ : state) {
    benchmark::DoNotOptimize(c.routes->_connection_status());
  }
}
BENCHMARK(BM_ConnectionStatusRead)->Unit(benchmark::kMicrosecond);

// The first read after the status went stale: two file reads and a key derivation.
void BM_ConnectionStatusRebuild(benchmark::State& state) {
  Connections c;
  for (auto _ : state) {
    // Just over one second on the manual clock makes the last status stale without any waiting.
    // The step is inside the timed loop, so its small cost is counted.
    c.clock.advance_ms(1001);
    benchmark::DoNotOptimize(c.routes->_connection_status());
  }
}
BENCHMARK(BM_ConnectionStatusRebuild)->Unit(benchmark::kMicrosecond);

// Rows pair up: ids 0 and 1 are the OPEN and CLOSE of Mint0. Every third row, 3,334 of the 10,000,
// is dated the day before T0, so the input mixes today's rows with older ones. The rows are built
// before the loop, so no file reading is timed.
void BM_JournalStats10k(benchmark::State& state) {
  Json rows = Json::array();
  for (int i = 0; i < 10000; ++i) {
    const bool close = i % 2 == 1;
    rows.push_back(Json{{"id", i},
                        {"account", "paper"},
                        {"action", close ? "CLOSE" : "OPEN"},
                        {"timestamp", i % 3 == 0 ? "2025-12-15T10:00:00+00:00" : "2025-12-16T10:00:00+00:00"},
                        {"mint", "Mint" + std::to_string(i / 2)},
                        {"quantity", 1000.0 + i},
                        {"price", 0.001 * (1 + i % 7)},
                        {"pnl", (i % 5) - 2.0},
                        {"pnl_pct", 0.01 * ((i % 5) - 2)}});
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(journal_stats(rows, T0));
  }
}
BENCHMARK(BM_JournalStats10k)->Unit(benchmark::kMillisecond);

// The route's whole work: the journal through the read cache (which re-reads a changed
// file), then the statistics.
void BM_JournalStatsRoute10k(benchmark::State& state) {
  // Used for its directory and clock. It is declared first so that it is destroyed last: its
  // destructor deletes the directory the storage below works in.
  Connections c;
  Storage storage(c.root, c.clock);
  Json rows = Json::array();
  for (int i = 0; i < 10000; ++i) {
    // Unlike in BM_JournalStats10k, each row carries the date of T0.
    rows.push_back(Json{{"id", i},
                        {"account", "paper"},
                        {"action", i % 2 == 1 ? "CLOSE" : "OPEN"},
                        {"timestamp", "2025-12-16T10:00:00+00:00"},
                        {"mint", "Mint" + std::to_string(i / 2)},
                        {"quantity", 1000.0 + i},
                        {"price", 0.001 * (1 + i % 7)},
                        {"pnl", (i % 5) - 2.0}});
  }
  storage.save_json("journal_paper.json", rows);
  JournalReadCache journals(storage);
  // Nothing changes the file inside the loop, so passes after the first measure the cache's answer
  // for an unchanged file plus the statistics.
  for (auto _ : state) {
    benchmark::DoNotOptimize(journal_stats(*journals.rows("paper"), T0));
  }
}
BENCHMARK(BM_JournalStatsRoute10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
