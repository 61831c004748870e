// The manual paper controls through the assembled application's router: one manual paper
// buy from the request to its journal row on disk with 1,000 rows in the paper journal
// (target: under 5 ms), and a close-all of 20 paper positions (target: under 50 ms). Quotes
// are cached in the market service; no network is involved (outside services point at a
// closed loopback port and are never asked, the quotes being fresh).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "dashboard_server/app.h"
#include "execution_and_paper/city.h"
#include "market_data/live_market.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/http_client.h"
#include "platform/runtime.h"
#include "tests/kit/interface_folder.h"
#include "trading_core/quote_validation.h"
#include "trading_core/storage.h"

namespace {

namespace fs = std::filesystem;
using tavrin::Json;

// The name is built in a mutable std::string because mkdtemp overwrites the six trailing X
// characters in place and then creates the folder, so every call yields a folder of its own.
fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

// Gives each index a distinct 44-character mint in the base58 alphabet, which has no '0', hence
// the swap to 'o'. Index 100 becomes "BenchMint1oo", is padded with 'z' to 40 characters and ends
// in "pump". The padding is no digit, so 1 and 10 stay different.
std::string mint_of(int i) {
  std::string mint = "BenchMint" + std::to_string(i);
  for (char& c : mint) {
    if (c == '0') {
      c = 'o';
    }
  }
  mint.resize(40, 'z');
  return mint + "pump";
}

// The application on a private data folder, its market service holding validated quotes.
struct Desk {
  tavrin::kit::InterfaceFolder folder;
  fs::path root = temp_dir();
  tavrin::ManualClock clock{1'700'000'000'000};
  tavrin::EnvStore env;
  // Both are optional so that the constructor body can fill `env` first. Members are destroyed in
  // reverse order, so the runtime goes before the clock and environment it was built from.
  std::optional<tavrin::Runtime> runtime;
  std::optional<tavrin::Application> app;

  Desk() {
    fs::create_directories(root / "data");
    env.set("TAVRIN_DATA_DIR", root.string());
    for (const char* name : {"TAVRIN_DEXSCREENER_URL", "TAVRIN_COINGECKO_URL", "TAVRIN_PUMP_LAUNCHPAD_URL",
                             "TAVRIN_GECKOTERMINAL_URL", "TAVRIN_BIRDEYE_URL", "TAVRIN_JUPITER_URL"}) {
      env.set(name, "http://127.0.0.1:9");
    }
    runtime.emplace(clock, env, tavrin::curl_http_factory(env), root);
    app.emplace(*runtime, tavrin::AppOptions{folder.root(), nullptr});
    app->startup();
    // Fifty leaves room for the twenty positions that the close-all benchmark holds open at once.
    app->settings().set("max_open_positions", 50);
    app->settings().set("max_position_pct", 0.5);
  }
  ~Desk() {
    // The application goes before its data folder is deleted, so it is no longer there to use the
    // files.
    app.reset();
    fs::remove_all(root);
  }

  // `rounds` accepted quotes `step_ms` apart (three make a new token's quote validated).
  void quote(const std::string& mint, double price, int rounds = 3, int64_t step_ms = 1000) {
    tavrin::LiveMarket& market = app->live_market();
    for (int i = 0; i < rounds; ++i) {
      const int64_t at = clock.now_ms();
      // Held for the whole round: the registry lookup, the edits through the reference and the
      // price recording all happen under the market lock.
      std::lock_guard guard(market.lock);
      if (market.tokens_locked().find(mint) == nullptr) {
        tavrin::TokenRecord record;
        record.mint = mint;
        record.symbol = "BNCH";
        record.market_cap = 100000.0;
        record.liquidity = 1e6;
        record.scout_checked_at = 1;
        market.tokens_locked().put(record);
      }
      // Looked up again so that the edits reach the record held in the registry and not the local
      // one passed to `put`.
      tavrin::TokenRecord& record = *market.tokens_locked().find(mint);
      record.price = price;
      record.price_updated_at = at;
      record.price_source = std::string(tavrin::SOURCE_DEXSCREENER);
      record.quote_pool = "Pool1111111111111111111111111111111111111111";
      market._record_price(mint, price, at);
      // Time moves only by this step. With the defaults, quotes land at T, T+1000 and T+2000 and
      // the clock stops at T+3000, leaving the newest quote one second old.
      clock.advance_ms(step_ms);
    }
  }

  // The paper journal with `rows` earlier closed trades.
  void seed_journal(int rows) {
    // Rows come in OPEN and CLOSE pairs sharing a mint and trade id: rows 0 and 1 both use
    // mint_of(10000) and "paper-old-0". Indexes from 10000 up stay clear of the mints the
    // benchmarks trade.
    Json journal = Json::array();
    for (int i = 0; i < rows; ++i) {
      journal.push_back(Json{{"id", i + 1},
                             {"timestamp", "2026-12-01T10:00:00+00:00"},
                             {"account", "paper"},
                             {"action", i % 2 == 0 ? "OPEN" : "CLOSE"},
                             {"symbol", mint_of(10000 + i / 2)},
                             {"mint", mint_of(10000 + i / 2)},
                             {"price", 0.01},
                             {"quantity", 1000.0},
                             {"pnl", 0.0},
                             {"trade_id", "paper-old-" + std::to_string(i / 2)}});
    }
    app->storage().save_json("journal_paper.json", journal);
  }

  // Hands an in-memory request straight to the router, so the timings include no socket work.
  tavrin::web::Reply post(const std::string& path, const std::string& body) {
    tavrin::web::Request request;
    request.method = "POST";
    request.path = path;
    request.body = body;
    request.remote_addr = "127.0.0.1";
    request.local_port = 51874;
    request.headers.emplace("Host", "127.0.0.1:51874");
    return app->router().dispatch(request);
  }
};

void BM_ManualPaperBuyToJournalRow(benchmark::State& state) {
  Desk desk;
  const std::string mint = mint_of(1);
  desk.quote(mint, 0.01);
  const std::string buy = Json{{"action", "buy"}, {"mint", mint}, {"amount_usd", 20}}.dump();
  for (auto _ : state) {
    state.PauseTiming();
    // Saving the journal afresh brings every iteration back to the same row count, which the check
    // after the buy relies on.
    desk.seed_journal(static_cast<int>(state.range(0)));
    desk.quote(mint, 0.01);
    state.ResumeTiming();
    const tavrin::web::Reply reply = desk.post("/api/trade", buy);
    if (reply.status != 200) {
      state.SkipWithError(("buy refused: " + reply.body).c_str());
      // SkipWithError does not leave the loop by itself, so a break has to follow it.
      break;
    }
    state.PauseTiming();
    const Json rows = desk.app->storage().account_journal("paper");
    // With 1,000 seeded rows this expects 1,001, the last one an OPEN.
    if (rows.size() != static_cast<size_t>(state.range(0)) + 1 || rows.back().value("action", "") != "OPEN") {
      state.SkipWithError("the buy's journal row is missing");
      break;
    }
    // Closed untimed so that the next iteration buys the same mint without a position already
    // open.
    desk.post("/api/position/" + mint + "/close", "{}");
    state.ResumeTiming();
  }
}
// 1,000 rows is the target's case; an empty journal shows what the journal's size costs.
BENCHMARK(BM_ManualPaperBuyToJournalRow)->Arg(1000)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_CloseAllTwentyPaperPositions(benchmark::State& state) {
  Desk desk;
  for (auto _ : state) {
    state.PauseTiming();
    desk.seed_journal(1000);
    // Keeps the last refused buy's reply, so the error below can say why fewer than twenty
    // positions opened.
    std::string refusal;
    for (int i = 0; i < 20; ++i) {
      desk.quote(mint_of(100 + i), 0.01);
      const tavrin::web::Reply bought =
          desk.post("/api/trade", Json{{"action", "buy"}, {"mint", mint_of(100 + i)}, {"amount_usd", 20}}.dump());
      if (bought.status != 200) {
        refusal = bought.body;
      }
    }
    // Opening twenty positions moves the clock 60 seconds, leaving the first mint's quote 58
    // seconds old. One new round each, 10 ms apart, brings the oldest down to 200 ms, at a price
    // 1% above the buy.
    for (int i = 0; i < 20; ++i) {
      desk.quote(mint_of(100 + i), 0.0101, 1, 10);
    }
    if (desk.app->city()->snapshot()["positions"].size() != 20) {
      state.SkipWithError(("twenty positions were not opened: " + refusal).c_str());
      break;
    }
    state.ResumeTiming();
    const tavrin::web::Reply reply = desk.post("/api/positions/close-all", "{}");
    state.PauseTiming();
    const std::optional<Json> body = reply.json_body();
    if (!body || (*body)["closed"].size() != 20) {
      state.SkipWithError(("close-all did not close twenty: " + reply.body).c_str());
      break;
    }
    state.ResumeTiming();
  }
}
// The iteration count is fixed because each pass needs a long untimed setup, which the library
// would otherwise repeat until it had gathered enough measured time.
BENCHMARK(BM_CloseAllTwentyPaperPositions)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
