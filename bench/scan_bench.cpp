// One engine scan (`scan_once`) at a realistic size: a registry of 5,000 tokens of which 128
// are trade candidates, each with 2,000 price points, through the real market service, the
// setup watch (32 tokens a pass), the market view, the scout, the strategy alerts and the
// dispatch. Reported: milliseconds per scan (target under 15 ms; the scan runs every second)
// and the longest a thread asking for the market lock waited during the scans (target under
// 2 ms), both after a warm-up that brings every record to the state of a running engine.
//
// The wait is measured from outside: a probe thread asks for the market lock again and again
// and records its longest wait, which bounds the longest hold by anyone (the scan is the only
// other user here), and counts a walk that takes the lock back at once after each slice as the
// one hold it is to a waiter; the time the probe, woken, waited for a core is not the lock's
// and is left out (the wait with it is reported beside, `max_wait_with_probe_queue_ms`).
// Also reported: the scan thread's CPU time per scan (wall time on a busy machine includes
// waiting for a core).
//
// The candidate list is the 128 chosen records copied under the lock; the market's own
// candidate gate (the Scout's quality pass) is not part of this figure.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "idle_advisory.h"
#include "agent_engine/engine_scan_wiring.h"
#include "agent_engine/live_engine.h"
#include "agent_engine/live_market_adapter.h"
#include "execution_and_paper/executor.h"
#include "market_data/live_market.h"
#include "tests/kit/market_setup.h"
#include "tests/kit/test_runtime.h"
#include "trading_core/storage.h"
#include "bench_records.h"
#include "no_network.h"

namespace tavrin {
namespace {

constexpr int kTokens = 5000;
constexpr int kCandidates = 128;
constexpr int64_t kStart = 1'700'000'000'000;

// The engine's view of the market with a fixed candidate list.
class CandidateMarket final : public EngineMarket {
 public:
  CandidateMarket(LiveMarket& market, std::vector<std::string> candidates)
      : market_(market), adapter_(market), candidates_(std::move(candidates)) {}
  std::optional<TokenRecord> token_copy(std::string_view mint) const override { return adapter_.token_copy(mint); }
  CandleBars candle_bars(const std::string& mint, std::string_view label, bool completed,
                         std::optional<int64_t> now_ms) const override {
    return adapter_.candle_bars(mint, label, completed, now_ms);
  }
  int64_t discovery_generation() const override { return adapter_.discovery_generation(); }
  void set_status(std::string_view mint, std::string_view status) override { adapter_.set_status(mint, status); }
  PriorityReviewMarks* priority_marks() override { return nullptr; }
  std::vector<TokenRecord> trade_candidates() override {
    std::vector<TokenRecord> out;
    std::lock_guard guard(market_.lock);
    for (const std::string& mint : candidates_) {
      if (const TokenRecord* token = market_.tokens_locked().find(mint)) {
        out.push_back(*token);
      }
    }
    return out;
  }
  std::vector<TokenRecord> tokens_copy() const override { return adapter_.tokens_copy(); }
  std::vector<TokenRecord> tokens_copy_if(const std::function<bool(const TokenRecord&)>& keep) const override {
    return adapter_.tokens_copy_if(keep);
  }
  void read_tokens(const std::function<void(const TokenRecord&)>& read) const override { adapter_.read_tokens(read); }
  void read_tokens_sliced(const std::function<void(const TokenRecord&)>& read) const override {
    adapter_.read_tokens_sliced(read);
  }
  bool read_token(std::string_view mint, const std::function<void(const TokenRecord&)>& read) const override {
    return adapter_.read_token(mint, read);
  }
  PriceHistory history_for(const std::string& mint) override { return adapter_.history_for(mint); }
  PriceHistory history_tail(const std::string& mint, std::size_t count) override {
    return adapter_.history_tail(mint, count);
  }
  std::vector<Candle> candles_for(const std::string& mint, std::string_view label) override {
    return adapter_.candles_for(mint, label);
  }
  CandleBars completed_minute_source(const std::string& mint) override { return adapter_.completed_minute_source(mint); }
  std::vector<Top30Coin> top30_coins() const override { return adapter_.top30_coins(); }
  std::set<std::string, std::less<>> priority_mints() const override { return adapter_.priority_mints(); }
  Json observation_summary() const override { return adapter_.observation_summary(); }

 private:
  LiveMarket& market_;
  LiveMarketAdapter adapter_;
  std::vector<std::string> candidates_;
};

TokenRecord record(const std::string& mint, int64_t now_ms, bool candidate) {
  TokenRecord r = bench::listed_record(mint, now_ms - 2000);
  r.volume = WindowValues{};
  for (const char* w : {"m5", "h1", "h6", "h24"}) {
    r.volume->set(w, 1000);
  }
  r.quality_eligible = candidate;
  r.quality_reason = candidate ? "Passed quality checks" : "Awaiting measured trade flow";
  r.momentum_buys_1m = 12;
  r.momentum_sells_1m = 4;
  r.buy_sol_1m = 3.5;
  r.sell_sol_1m = 1.25;
  r.momentum_ratio = 2.8;
  r.primary_setup = share_json(Json{{"strategy", "momentum_breakout"}, {"triggered", false}, {"score", 42},
                                    {"reason", "Waiting for breakout"}, {"data_ready", candidate}});
  r.candidate_rank = share_json(Json{{"score", candidate ? 60.0 : 10.0}});
  return r;
}

void BM_ScanOnce(benchmark::State& state) {
  kit::TestRuntime rt(kStart);
  NoNetwork http;
  SharedSettings settings(Json{{"account", "paper"}, {"primary_strategy", "momentum_breakout"},
                               {"bot_enabled", false}, {"momentum_watch_enabled", true}});
  auto market = kit::open_market(kit::market_options(rt.clock(), rt.env(), rt.data_dir(), "http://127.0.0.1:9", http),
                                 settings);
  std::vector<std::string> candidates;
  for (int i = 0; i < kTokens; ++i) {
    const std::string mint = kit::numbered_mint("Scan", i);
    const bool candidate = i % (kTokens / kCandidates) == 0 && static_cast<int>(candidates.size()) < kCandidates;
    market->_remember(record(mint, kStart, candidate));
    if (candidate) {
      candidates.push_back(mint);
    }
  }
  {
    std::lock_guard guard(market->lock);
    for (const std::string& mint : candidates) {
      PriceHistory history;
      const int64_t points = static_cast<int64_t>(MAX_PRICE_POINTS);
      for (int64_t p = 0; p < points; ++p) {
        history.push_back(PricePoint{kStart - (points - p) * 1000, 0.001 + 0.000001 * static_cast<double>(p % 97)});
      }
      market->recorder().TEST_put_history_locked(mint, std::move(history));
    }
  }
  CandidateMarket engine_market(*market, candidates);
  Storage storage(rt.root(), rt.clock(), true);
  DisabledExecutor executor;
  IdleAdvisory advisory;
  EngineContext context{rt.runtime(), storage, advisory, [](std::string_view, std::string_view) {}, {}, {}, {}};
  LiveAgentEngine engine(Config{}, engine_market, executor, [&]() -> SharedSettings& { return settings; },
                         [](const Json&) {}, std::move(context));
  EngineScanWiring wiring(engine, ScanWiringSources{*market, nullptr, nullptr, {}, {}, {}, {}});
  // No reviews: the scan is the only user of the market lock besides the probe, so a wait the
  // probe sees is the scan's own hold (a review thread that lost its core while holding the
  // lock would show as a hold of a whole scheduler tick). Dispatched reservations are released
  // at once.
  engine.scanner().hooks().review = {};

  // CPU time of a thread (the scan thread's own: what a scan costs apart from waiting for a
  // core on a busy machine).
  const auto cpu_ns = [](clockid_t clock) {
    timespec at{};
    clock_gettime(clock, &at);
    return static_cast<int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
  };
  clockid_t scan_clock{};
  pthread_getcpuclockid(pthread_self(), &scan_clock);
  std::atomic<bool> probing{true};
  std::atomic<int64_t> longest_ns{0};
  std::atomic<int64_t> longest_with_queue_ns{0};
  std::atomic<int64_t> unmeasured_spans{0};
  std::atomic<bool> measuring{false};
  std::thread probe([&] {
    // The probe asks for the lock as the dashboard's and the market's threads do, asleep until
    // it is granted, every 100 microseconds or so: its wait bounds what any other thread waits,
    // including a walk that lets go between slices but takes the lock again before a waiter
    // gets it. On a busy machine a thread loses its core for milliseconds at a time, so a wait
    // is counted only when the scan thread (the only other user of the lock here) ran through
    // it, within 0.2 ms; how many were left out is reported. Nor is the time the probe itself,
    // woken, waited for a core (its run-queue time, from the kernel's schedstat): that is the
    // machine's load too, and no hand-over of the lock shortens it.
    const int schedstat = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    const auto queued_ns = [schedstat]() -> int64_t {
      char text[128] = {};
      if (schedstat < 0 || ::pread(schedstat, text, sizeof(text) - 1, 0) <= 0) {
        return 0;
      }
      long long ran = 0;
      long long queued = 0;
      return std::sscanf(text, "%lld %lld", &ran, &queued) == 2 ? queued : 0;
    };
    while (probing.load()) {
      const int64_t scan_at = cpu_ns(scan_clock);
      const int64_t queued_at = queued_ns();
      const auto asked = std::chrono::steady_clock::now();
      market->lock.lock();
      const auto granted = std::chrono::steady_clock::now();
      market->lock.unlock();
      const int64_t waited = std::chrono::duration_cast<std::chrono::nanoseconds>(granted - asked).count();
      if (measuring.load() && waited > 50'000) {
        const int64_t queued = queued_ns() - queued_at;
        if (waited - (cpu_ns(scan_clock) - scan_at) > 200'000) {
          unmeasured_spans.fetch_add(1);
        } else {
          longest_ns.store(std::max(longest_ns.load(), waited - queued));
          longest_with_queue_ns.store(std::max(longest_with_queue_ns.load(), waited));
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    if (schedstat >= 0) {
      ::close(schedstat);
    }
  });
  int64_t scan_cpu_ns = 0;
  int64_t scans = 0;

  // Warm-up to the steady state: the setup watch takes 32 tokens a pass, so only after every
  // token has been watched once do all records carry their setup-watch row and the trace its
  // full set of rows (a cold scan is cheaper than the scans of a running engine).
  const int warm_scans = kTokens / 32 + 10;
  for (int i = 0; i < warm_scans; ++i) {
    rt.clock().advance_ms(1000);
    engine.scan_once();
    engine.entries().with([](EntryState& entries) {
      entries.pending_entries.clear();
      entries.pending_review_started.clear();
    });
  }
  for (auto _ : state) {
    rt.clock().advance_ms(1000);
    measuring.store(true);
    const int64_t cpu_before = cpu_ns(scan_clock);
    engine.scan_once();
    scan_cpu_ns += cpu_ns(scan_clock) - cpu_before;
    ++scans;
    measuring.store(false);
    // Reviews are not wired here: dispatched ones release their reservations at once.
    state.PauseTiming();
    engine.entries().with([](EntryState& entries) {
      entries.pending_entries.clear();
      entries.pending_review_started.clear();
    });
    state.ResumeTiming();
  }
  probing.store(false);
  probe.join();
  const Json health = engine.scan_health();
  state.counters["max_market_lock_wait_ms"] = static_cast<double>(longest_ns.load()) / 1e6;
  state.counters["max_wait_with_probe_queue_ms"] = static_cast<double>(longest_with_queue_ns.load()) / 1e6;
  state.counters["unmeasured_lock_spans"] = static_cast<double>(unmeasured_spans.load());
  state.counters["scan_thread_cpu_ms"] = scans > 0 ? static_cast<double>(scan_cpu_ns) / 1e6 / static_cast<double>(scans) : 0.0;
  state.counters["candidates"] = health.value("candidates", 0);
  state.counters["submitted"] = health.value("submitted", 0);
}
// Hundreds of scans: a figure that held only for the first minute would hide a cost that grows.
BENCHMARK(BM_ScanOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(400);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
