// Advisory admission as the review pool makes it: `enqueue` from 16 review threads at once on
// one service (target: under 1 ms a call, waiting for the other threads included). Every call
// is a fresh candidate, so each one decides its state and writes its row in one immediate
// transaction; the queue is full after the first three and the store soon holds its 1000
// reviews, so the trimming runs on every call as in a long session. The store lives in a
// temporary folder removed at the end of the run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "agent_team/claude_advisory.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "trading_core/shared_settings.h"

namespace {

namespace fs = std::filesystem;
using tavrin::Json;

struct AdvisoryBench {
  AdvisoryBench()
      : dir([] {
          std::string pattern = (fs::temp_directory_path() / "tavrin-advisory-bench-XXXXXX").string();
          return fs::path(::mkdtemp(pattern.data()));
        }()),
        settings(Json{{"claude_advisory_enabled", true}, {"account", "paper"}, {"primary_strategy", "momentum_breakout"}}),
        service(tavrin::AdvisoryServiceParts{
            clock, env, dir / std::string(tavrin::ADVISORY_FILE),
            [](const Json&, const std::string&) -> Json { throw tavrin::ValueError("no model in the bench"); },
            [](const tavrin::AdvisoryReviewRef&, const std::string&, const std::string&, const Json&) {}, false}) {
    env.set("ANTHROPIC_API_KEY", "sk-ant-bench");
  }
  ~AdvisoryBench() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  tavrin::AdvisoryCandidate candidate(int64_t n) const {
    tavrin::AdvisoryCandidate data;
    data.token = Json{{"price", 0.0012},
                      {"market_cap", 90000},
                      {"liquidity", {{"usd", 25000}}},
                      {"price_updated_at", clock.now_ms() - 800},
                      {"quote_validation_status", "validated"}};
    data.settings = settings.snapshot();
    data.account = "paper";
    data.mint = "BenchMint" + std::to_string(n);
    data.room_work_id = "room-" + std::to_string(n);
    data.advisory_setup = Json{{"triggered", true}, {"chart_close_tail", Json::array({1, 2, 3, 4, 5, 6})},
                               {"readings", {{"rsi", 60}, {"atr", 0.0001}}}};
    return data;
  }

  fs::path dir;
  tavrin::SystemClock clock;
  tavrin::EnvStore env;
  tavrin::SharedSettings settings;
  tavrin::AdvisoryService service;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> slowest_ns{0};
  std::atomic<int64_t> total_ns{0};
  std::atomic<int64_t> calls{0};
};

AdvisoryBench& bench() {
  static AdvisoryBench instance;
  return instance;
}

void BM_EnqueueFromReviewThreads(benchmark::State& state) {
  AdvisoryBench& b = bench();
  const tavrin::SettingsGetter getter = [&b]() -> tavrin::SharedSettings& { return b.settings; };
  if (state.thread_index() == 0) {
    // Fill the store to its limit first, so every measured call also trims it.
    for (int i = 0; i < tavrin::ADVISORY_KEEP_REVIEWS; ++i) {
      b.service.enqueue(b.candidate(b.next.fetch_add(1)), getter);
    }
    b.slowest_ns.store(0);
    b.total_ns.store(0);
    b.calls.store(0);
  }
  for (auto _ : state) {
    const tavrin::AdvisoryCandidate data = b.candidate(b.next.fetch_add(1));
    const auto started = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(b.service.enqueue(data, getter));
    const int64_t took =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    b.total_ns.fetch_add(took);
    b.calls.fetch_add(1);
    int64_t seen = b.slowest_ns.load();
    while (took > seen && !b.slowest_ns.compare_exchange_weak(seen, took)) {
    }
  }
  if (state.thread_index() == 0) {
    // Counters are added over the threads; only this one sets them.
    state.counters["mean_us"] = static_cast<double>(b.total_ns.load()) / 1000.0 / static_cast<double>(std::max<int64_t>(1, b.calls.load()));
    state.counters["slowest_us"] = static_cast<double>(b.slowest_ns.load()) / 1000.0;
  }
}
BENCHMARK(BM_EnqueueFromReviewThreads)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
// One thread alone: the cost of one admission with nobody to wait for.
BENCHMARK(BM_EnqueueFromReviewThreads)->Threads(1)->UseRealTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
