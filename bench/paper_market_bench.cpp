// The paper account's hot paths: an automatic entry holds the paper lock and the account
// holder's lock for its whole run (gates, pricing and the booking with its file writes),
// and one monitor pass holds the paper lock over every open position.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "tests/kit/paper_market_fixture.h"

namespace {

using namespace tavrin;

// An automatic entry with 1,000 rows already in the paper journal.
void BM_AutomaticEntryWithThousandRowJournal(benchmark::State& state) {
  kit::PaperRig rig;
  Json rows = Json::array();
  for (int i = 0; i < 1000; ++i) {
    rows.push_back(Json{{"id", i + 1}, {"timestamp", "2023-11-14T10:00:00+00:00"}, {"account", "paper"},
                        {"action", i % 2 == 0 ? "OPEN" : "CLOSE"}, {"mint", kit::numbered_mint("Old", i / 2)},
                        {"trade_id", "paper:old-" + std::to_string(i / 2)}, {"pnl", 0.1}});
  }
  rig.storage->save_json("journal_paper.json", rows);
  rig.settings.set("max_open_positions", 100000);
  rig.settings.set("max_ai_trade_usd", 1);
  rig.settings.set("ai_trade_usd", 1);
  int index = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string mint = kit::numbered_mint("New", index++);
    rig.quote(mint, 0.01);
    Json decision = rig.automatic_decision(mint);
    const Json reviewed = rig.settings.snapshot();
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.paper->open(decision, reviewed));
  }
  // What the last entry wrote: every entry replaces these three files (the journal's new
  // rows written over its spare, the others whole) and waits for their syncs, so
  // BM_DiskSyncsOfOneWrite/0/1 (bench_storage) is the floor under its wall time.
  const auto kib = [&](const char* name) {
    std::error_code error;
    const auto size = std::filesystem::file_size(rig.storage->_path(name), error);
    return error ? 0.0 : static_cast<double>(size) / 1024.0;
  };
  state.counters["positions"] = static_cast<double>(rig.city->state.positions.size());
  state.counters["wallet_KiB"] = kib(PAPER_WALLET_FILE);
  state.counters["journal_KiB"] = kib("journal_paper.json");
  state.counters["times_KiB"] = kib(PAPER_ENTRY_TIMES_FILE);
}
BENCHMARK(BM_AutomaticEntryWithThousandRowJournal)->Unit(benchmark::kMillisecond)->Iterations(200);

// One monitor pass over 50 held positions, none of which reaches an exit.
void BM_MonitorPassFiftyPositions(benchmark::State& state) {
  kit::PaperRig rig;
  {
    std::lock_guard guard(rig.city->lock());
    for (int i = 0; i < 50; ++i) {
      const std::string mint = kit::numbered_mint("Held", i);
      Position position(mint, 1.0, 25.0, 0.9, 1.5, 0.01);
      position.extras.set("trade_id", "paper:" + mint);
      position.extras.set("timestamp", iso_utc_timestamp(rig.rt.clock().now_seconds() - 60));
      position.extras.set("cost_usd", 25.0);
      position.extras.set("manual", false);
      rig.city->state.positions.push_back(position);
      rig.quote(mint, 1.005, 1e9);
    }
  }
  rig.settings.set("take_profit_pct", 0.5);
  rig.settings.set("stop_loss_pct", 0.2);
  for (auto _ : state) {
    rig.paper->tick();
  }
  state.counters["positions"] = static_cast<double>(rig.city->state.positions.size());
}
BENCHMARK(BM_MonitorPassFiftyPositions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
