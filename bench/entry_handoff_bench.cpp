// The live buy's submission section: the momentum veto and the submission veto, run under the
// engine's entry lock as the live buy runs them. Exits wait on this lock, so the section must
// stay in microseconds (target: under 500 us together). The token keeps a full price history
// (2000 points); the review's own risk review and the quality check are the test fakes, so the
// figure is the engine's share of the section.
#include <benchmark/benchmark.h>

#include <mutex>

#include "idle_advisory.h"
#include "agent_engine/entry_checks.h"
#include "agent_engine/live_engine.h"
#include "tests/agent_engine/handoff_fakes.h"
#include "tests/kit/test_runtime.h"

namespace tavrin::handoff_test {

std::shared_ptr<LiveAgentEngine> make_engine(EngineMarket& market, LiveExecutor& executor, SharedSettings& settings,
                                             std::function<void(const Json&)> sink, Runtime& runtime,
                                             Storage& storage) {
  static IdleAdvisory advisory;
  EngineContext context{runtime, storage, advisory, [](std::string_view, std::string_view) {}, {}, {}, {}};
  return std::make_shared<LiveAgentEngine>(Config{}, market, executor,
                                           [&settings]() -> SharedSettings& { return settings; }, std::move(sink),
                                           std::move(context));
}

void flush_events(LiveAgentEngine& engine) { engine.flush_events(); }

namespace {

const std::string MINT = "Mint1111111111111111111111111111111111111111";

struct SubmissionRig {
  SubmissionRig()
      : rt(T0), storage(rt.root(), rt.clock()), settings(momentum_settings()), market(rt.clock()),
        services(market, storage, rt.env()) {
    market.rising(MINT);
    PriceHistory points = market.history_for(MINT);
    PriceHistory full;
    for (int i = 0; i < 2000 - static_cast<int>(points.size()); ++i) {
      full.push_back(PricePoint{T0 - 600'000 + i * 250, 0.008 + 0.000001 * i});
    }
    full.insert(full.end(), points.begin(), points.end());
    market.set_history(MINT, std::move(full));
    engine = make_engine(market, executor, settings, [](const Json&) {}, rt.runtime(), storage);
    review = std::make_unique<ReviewRig>(market, settings, MINT, "live");
    review->approval = capture_approval(market, MINT, review->decision, T0);
    submission = submission_settings(review->settings, review->decision, review->opp);
  }
  static Json momentum_settings() {
    Json settings = live_settings();
    settings["primary_strategy"] = "momentum_breakout";
    return settings;
  }

  kit::TestRuntime rt;
  Storage storage;
  SharedSettings settings;
  HandoffMarket market;
  ScriptedExecutor executor;
  FakeServices services;
  std::shared_ptr<LiveAgentEngine> engine;
  std::unique_ptr<ReviewRig> review;
  Json submission;
};

void BM_SubmissionSectionUnderEntryLock(benchmark::State& state) {
  SubmissionRig rig;
  EntryChecks checks(*rig.engine, rig.services);
  EntryReview view = rig.review->view();
  for (auto _ : state) {
    Json submission = rig.submission;
    std::lock_guard entry_lock(rig.engine->entries().lock());
    checks._momentum_entry_veto(view);
    checks._validate_submission(view, submission);
    benchmark::DoNotOptimize(submission);
  }
  rig.engine->flush_events();
}
BENCHMARK(BM_SubmissionSectionUnderEntryLock)->Unit(benchmark::kMicrosecond);

void BM_MomentumVeto(benchmark::State& state) {
  SubmissionRig rig;
  EntryChecks checks(*rig.engine, rig.services);
  EntryReview view = rig.review->view();
  for (auto _ : state) {
    checks._momentum_entry_veto(view);
  }
  rig.engine->flush_events();
}
BENCHMARK(BM_MomentumVeto)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrin::handoff_test

BENCHMARK_MAIN();
