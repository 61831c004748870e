// The engine's event function from many threads at once: 1,000-character messages that need
// redaction (web addresses, labelled keys, an authorization header, quoted JSON keys), in a
// category that also writes the throttled diagnostic log. Reports microseconds per event as
// the publishing thread sees it; redaction runs in each publisher's own thread, so the figure
// should stay flat from 1 to 16 threads. A second case publishes what a review publishes at its
// stages: short texts that need no redaction.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "idle_advisory.h"
#include "no_network.h"
#include "agent_engine/live_engine.h"

namespace {

namespace fs = std::filesystem;
using tavrin::Json;

class NoMarket final : public tavrin::EngineMarket {
 public:
  std::optional<tavrin::TokenRecord> token_copy(std::string_view) const override { return std::nullopt; }
  tavrin::CandleBars candle_bars(const std::string&, std::string_view, bool, std::optional<int64_t>) const override {
    return std::make_shared<const std::vector<tavrin::Candle>>();
  }
  int64_t discovery_generation() const override { return 0; }
  void set_status(std::string_view, std::string_view) override {}
  tavrin::PriorityReviewMarks* priority_marks() override { return nullptr; }
};

std::string message_needing_redaction() {
  std::string text =
      "Provider reply failed at https://rpc.example/v1?api-key=abcdef0123456789 with Authorization: Bearer "
      "tok_9f8e7d6c5b4a; body {\"api_key\": \"k-123\", \"secret\":\"s-456\"} private_key=5Jxyz ";
  while (text.size() < 1000) {
    text += "quote stale for mint 7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU, retrying; ";
  }
  text.resize(1000);
  return text;
}

struct BenchEngine {
  BenchEngine()
      : dir([] {
          std::string pattern = (fs::temp_directory_path() / "tavrin-event-bench-XXXXXX").string();
          return fs::path(::mkdtemp(pattern.data()));
        }()),
        runtime(clock, env, [] { return std::make_shared<tavrin::NoNetwork>(); }, dir),
        storage(dir, clock),
        engine(tavrin::Config{}, market, executor, [this]() -> tavrin::SharedSettings& { return settings; },
               [](const Json& event) { benchmark::DoNotOptimize(event); },
               tavrin::EngineContext{runtime, storage, advisory, [](std::string_view, std::string_view) {}, {}, {}, {}}) {}
  ~BenchEngine() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  fs::path dir;
  tavrin::SystemClock clock;
  tavrin::IdleAdvisory advisory;
  tavrin::EnvStore env;
  tavrin::Runtime runtime;
  tavrin::Storage storage;
  tavrin::SharedSettings settings;
  NoMarket market;
  tavrin::DisabledExecutor executor;
  tavrin::LiveAgentEngine engine;
};

BenchEngine& bench_engine() {
  static BenchEngine instance;
  return instance;
}

void BM_EventWithRedaction(benchmark::State& state) {
  BenchEngine& bench = bench_engine();
  const std::string message = message_needing_redaction();
  const Json extra = {{"account", "live"}, {"reason", message.substr(0, 200)}};
  const std::optional<std::string> symbol("7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU");
  const std::optional<std::string> bot("DIAGNOSTICS");
  for (auto _ : state) {
    bench.engine._event("warning", message, symbol, bot, extra);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    bench.engine.flush_events();
  }
}
BENCHMARK(BM_EventWithRedaction)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The events a candidate review publishes at each stage and at its final decision: short
// texts with nothing to redact, in categories that go through the throttled diagnostic log.
void BM_ReviewStageEvents(benchmark::State& state) {
  BenchEngine& bench = bench_engine();
  const std::optional<std::string> symbol("7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU");
  const std::optional<std::string> rule("RULE");
  const std::optional<std::string> final_category("FINAL DECISION");
  const Json stage_extra = {{"duration_seconds", 0.004},
                            {"minimum_seconds", 0},
                            {"review_mode", "evidence_driven"},
                            {"pretrigger_reports_reused", false}};
  const Json final_extra = {{"approved", false},
                            {"confidence", 0.62},
                            {"action", "WAIT"},
                            {"reason", "Risk declined: momentum ratio below the entry minimum for this setup"},
                            {"volatility_score", 41.5},
                            {"pipeline_duration_ms", 12.4}};
  for (auto _ : state) {
    bench.engine._event("performance", "Rule supporting evidence updated", symbol, rule, stage_extra);
    bench.engine._event("pipeline", "FINAL DECISION: WAIT \u2014 Risk declined: momentum ratio below the entry minimum",
                        symbol, final_category, final_extra);
  }
  state.SetItemsProcessed(state.iterations() * 2);
  if (state.thread_index() == 0) {
    bench.engine.flush_events();
  }
}
BENCHMARK(BM_ReviewStageEvents)->Threads(1)->Threads(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
