// The live exit monitor's hot paths: one pass over 50 held positions on cached quotes (no
// network: the executor and services are in-memory fakes), the settlement of a partial sell
// with 10,000 rows in the live journal, and how long three slow pending sells keep the stop of
// another position waiting, counted in passes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "agent_engine/live_partial_fills.h"
#include "tests/agent_engine/live_position_fakes.h"

namespace {

using namespace tavrin;
using namespace tavrin::live_position_test;

std::string numbered(const char* stem, int index) { return std::string(stem) + std::to_string(index); }

// 50 verified positions, each quoted inside its levels: every rule is evaluated, none sells.
void BM_ManageFiftyLivePositions(benchmark::State& state) {
  LiveRig rig;
  rig.services.quotes.key = false;
  for (int i = 0; i < 50; ++i) {
    const std::string mint = numbered("Held", i);
    Json row = verified_row(rig.rt, numbered("Buy", i), 1.0, 100.0);
    row["mint"] = mint;
    row["symbol"] = mint;
    rig.hold(mint, row);
    rig.quote(mint, 1.001);
  }
  for (auto _ : state) {
    rig.monitor->manage();
  }
  if (!rig.executor.orders().empty()) {
    state.SkipWithError("a position was sold");
  }
}
BENCHMARK(BM_ManageFiftyLivePositions)->Unit(benchmark::kMillisecond);

// A confirmed partial sell settled against a live journal of 10,000 rows.
void BM_SettleWithTenThousandJournalRows(benchmark::State& state) {
  LiveRig rig;
  Json rows = Json::array();
  for (int i = 0; i < 10000; ++i) {
    rows.push_back(Json{{"id", i + 1}, {"timestamp", "2023-11-14T10:00:00+00:00"}, {"account", "live"},
                        {"action", i % 2 == 0 ? "OPEN" : "CLOSE"}, {"mint", numbered("Old", i / 2)},
                        {"signature", numbered("OldSig", i)}, {"status", "confirmed"}, {"pnl", 0.1}});
  }
  rig.storage.save_json("journal_live.json", rows);
  PartialFillServices fills{rig.engine->entries(), rig.executor, rig.storage, rig.rt.clock(), [] { return 150.0; }};
  int index = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string signature = numbered("Part", index++);
    Json row = verified_row(rig.rt, "BUY1", 1.0, 1000.0);
    row["partial_exit_signature"] = signature;
    rig.hold(MINT, row);
    TransactionDetails details;
    details.signature = signature;
    details.trade_cash_delta_sol = 0.2;
    details.wallet_sol_delta = 0.2;
    details.swap_sol_delta = 0.2;
    details.token_deltas[MINT] = -100.0;
    rig.executor.details[signature] = details;
    rig.executor.script(signature, Confirm::Confirmed);
    state.ResumeTiming();
    benchmark::DoNotOptimize(settle(fills, MINT));
  }
}
BENCHMARK(BM_SettleWithTenThousandJournalRows)->Unit(benchmark::kMillisecond)->Iterations(50);

// Three pending sells whose confirmations take 0.5 s each, and a fourth position whose quote
// falls below its stop: the passes that go by before the stop's sell is submitted.
void BM_StopDelayBehindThreePendingSells(benchmark::State& state) {
  double delay_passes = 0.0;
  double pass_ms = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto rig = std::make_unique<LiveRig>();
    rig->executor.on_confirm = [] { std::this_thread::sleep_for(std::chrono::milliseconds(500)); };
    for (int i = 0; i < 3; ++i) {
      const std::string mint = numbered("Pend", i);
      Json row = verified_row(rig->rt, numbered("B", i), 1.0, 100.0);
      row["mint"] = mint;
      row["exit_pending_signature"] = numbered("S", i);
      rig->hold(mint, row);
    }
    rig->hold(MINT, verified_row(rig->rt, "BUY1", 1.0, 100.0));
    rig->quote(MINT, 0.98);
    state.ResumeTiming();
    int passes = 0;
    const auto start = std::chrono::steady_clock::now();
    while (rig->executor.orders().empty() && passes < 10) {
      rig->monitor->manage();
      ++passes;
    }
    pass_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / passes;
    delay_passes = passes - 1;
    state.PauseTiming();
    rig->monitor->drain_confirmations();
    rig.reset();
    state.ResumeTiming();
  }
  state.counters["stop_delay_passes"] = delay_passes;
  state.counters["pass_ms"] = pass_ms;
}
BENCHMARK(BM_StopDelayBehindThreePendingSells)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
