// One candidate review that passes every stage, on a warm market of 2,000 tokens whose price
// points and candles are cached (no network). The team runs the real bots for every call and
// then passes their verdicts on (so the CPU of the whole chain is measured on the path that
// reaches the final BUY: seven recorded stages, three rooms, the level evidence and the final
// re-sample). Reported per review: CPU milliseconds (target under 5 ms with 16 reviews at
// once) and the time the entry lock was held (target under 200 us in total).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "idle_advisory.h"
#include "no_network.h"
#include "agent_engine/live_engine.h"

namespace {

namespace fs = std::filesystem;
using tavrin::Json;

constexpr int TOKENS = 2000;

std::string mint_of(int index) {
  // Pads each name to 44 characters, so index 7 gives Bench7 followed by 38 x. The subtraction is
  // unsigned and needs a name of at most 44; an int adds no more than 11 characters to the
  // prefix's 5.
  std::string mint = "Bench" + std::to_string(index);
  mint.append(44 - mint.size(), 'x');
  return mint;
}

// 2,000 tokens with 600 accepted price points each and completed candles for every timeframe.
class WarmMarket final : public tavrin::EngineMarket {
 public:
  explicit WarmMarket(const tavrin::Clock& clock) : clock_(clock) {
    const int64_t now = clock.now_ms();
    for (int i = 0; i < TOKENS; ++i) {
      const std::string mint = mint_of(i);
      tokens_[mint] = tavrin::token_from_json(Json{{"mint", mint},
                                                   {"price", 1.0},
                                                   {"price_updated_at", now},
                                                   {"quote_validation_status", "validated"},
                                                   {"market_cap", 250000.0},
                                                   {"chain", "solana"},
                                                   {"dex", "pumpswap"},
                                                   {"price_source", "bench"},
                                                   {"momentum_buys_1m", 12},
                                                   {"momentum_sells_1m", 4},
                                                   {"momentum_ratio", 2.5}});
      tavrin::PriceHistory history;
      for (int p = 0; p < 600; ++p) {
        // Points run oldest first, half a second apart: p = 0 lies 300,000 ms back and p = 599
        // lies 500 ms back. The slow rise adds about 0.012 by the last point.
        history.push_back({now - (600 - p) * 500, 1.0 + 0.001 * std::sin(p * 0.1) + 0.00002 * p});
      }
      histories_[mint] = std::move(history);
    }
    for (const auto& [label, seconds] : std::vector<std::pair<std::string, int64_t>>{
             {"1m", 60}, {"2m", 120}, {"3m", 180}, {"5m", 300}, {"15m", 900}, {"30m", 1800}, {"1h", 3600}}) {
      std::vector<tavrin::Candle> bars;
      const int64_t step = seconds * 1000;
      // Start of the newest completed bar. Integer division finds the start of the bar still
      // forming and one more step back leaves it out: with a step of 60,000 and now at 125,000
      // this gives 120,000 - 60,000 = 60,000.
      const int64_t last = (now / step) * step - step;
      for (int b = 0; b < 80; ++b) {
        const double close = 1.0 + 0.002 * b + 0.003 * std::sin(b * 0.4);
        bars.push_back({last - (79 - b) * step, close * 0.998, close * 1.004, close * 0.995, close, 1000.0 + b});
      }
      bars_[label] = std::make_shared<const std::vector<tavrin::Candle>>(std::move(bars));
    }
  }

  // Returns a copy made under the lock, because set_status may change the same record from another
  // review thread.
  std::optional<tavrin::TokenRecord> token_copy(std::string_view mint) const override {
    std::lock_guard guard(lock_);
    const auto found = tokens_.find(std::string(mint));
    return found == tokens_.end() ? std::nullopt : std::optional(found->second);
  }
  // Ignores the mint, the flag and the time, so all tokens share one series per timeframe. No lock
  // is needed because bars_ is not written after the constructor. An unknown label gives an empty
  // series, not a null pointer, since candles_for dereferences the result.
  tavrin::CandleBars candle_bars(const std::string&, std::string_view label, bool, std::optional<int64_t>) const override {
    const auto found = bars_.find(std::string(label));
    return found == bars_.end() ? std::make_shared<const std::vector<tavrin::Candle>>() : found->second;
  }
  std::vector<tavrin::Candle> candles_for(const std::string& mint, std::string_view label) override {
    return *candle_bars(mint, label, true, clock_.now_ms());
  }
  tavrin::PriceHistory history_for(const std::string& mint) override {
    std::lock_guard guard(lock_);
    const auto found = histories_.find(mint);
    return found == histories_.end() ? tavrin::PriceHistory{} : found->second;
  }
  int64_t discovery_generation() const override { return 0; }
  void set_status(std::string_view mint, std::string_view status) override {
    std::lock_guard guard(lock_);
    const auto found = tokens_.find(std::string(mint));
    if (found != tokens_.end()) {
      found->second.status = std::string(status);
    }
  }
  tavrin::PriorityReviewMarks* priority_marks() override { return nullptr; }

 private:
  const tavrin::Clock& clock_;
  mutable std::mutex lock_;
  std::map<std::string, tavrin::TokenRecord> tokens_;
  std::map<std::string, tavrin::PriceHistory> histories_;
  std::map<std::string, tavrin::CandleBars> bars_;
};

// Runs each real bot, then passes its verdict on.
class PassingTeam final : public tavrin::ReviewTeam {
 public:
  explicit PassingTeam(const tavrin::ReviewTeam& real) : real_(real) {}
  // Returns at least one opportunity. When the real scan finds none, one is made from the first
  // coin, so the view must not be empty then. The first entry is always marked as a buy.
  std::vector<tavrin::Opportunity> scan(const tavrin::MarketView& view, const Json& settings) const override {
    std::vector<tavrin::Opportunity> found = real_.scan(view, settings);
    if (found.empty()) {
      const tavrin::Coin& coin = view.coins().front();
      found.emplace_back(coin.symbol, coin.price, 2.0, 1.6, "bench", 70);
    }
    found.front().ema_signal = "buy";
    return found;
  }
  tavrin::ContextReport investigate(const tavrin::MarketView& view, const tavrin::Opportunity& o) const override {
    return real_.investigate(view, o);
  }
  tavrin::SentimentReport analyze(const tavrin::MarketView& view, const tavrin::Opportunity& o) const override {
    return real_.analyze(view, o);
  }
  // Keeps the rest of the real report but replaces three prices, so the trade risks 2% to gain 6%.
  // At a price of 1.0 the stop is 0.98 and the target 1.06, a reward of three times the risk.
  tavrin::LevelReport map_levels(const tavrin::MarketView& view, const tavrin::Opportunity& o) const override {
    tavrin::LevelReport levels = real_.map_levels(view, o);
    levels.entry = o.price;
    levels.stop = o.price * 0.98;
    levels.target = o.price * 1.06;
    return levels;
  }
  // The real verdict is computed and dropped; DoNotOptimize keeps the compiler from treating it as
  // unused. The level report is a mutable reference, so a change the real bot makes to it stays
  // visible to the caller.
  tavrin::RiskDecision review_risk(const tavrin::CityState& state, const tavrin::ContextReport& c,
                                   const tavrin::SentimentReport& s, tavrin::LevelReport& l, const Json& settings,
                                   const tavrin::Opportunity& o) const override {
    benchmark::DoNotOptimize(real_.review_risk(state, c, s, l, settings, o));
    return tavrin::RiskDecision(o.symbol, true, 0.05, "Risk approved");
  }
  tavrin::TradeDecision decide(const tavrin::Opportunity& o, const tavrin::ContextReport& c,
                               const tavrin::SentimentReport& s, const tavrin::LevelReport& l,
                               const tavrin::RiskDecision& r, std::string_view account,
                               const Json& minimum) const override {
    tavrin::TradeDecision decision = real_.decide(o, c, s, l, r, account, minimum);
    decision.action = tavrin::Action::BUY;
    return decision;
  }
  tavrin::FinalDecisionResult final_decision(const tavrin::TradeDecision& d, const tavrin::RiskDecision& r) const override {
    benchmark::DoNotOptimize(real_.final_decision(d, r));
    return {tavrin::Action::BUY, true, "All gates passed", d.confidence};
  }
  // Forces the pass flag and leaves the rest of the real finding. In contrast, inspect_scale and
  // restrictions are forwarded unchanged, so a refusal from either would still stand.
  tavrin::Finding inspect_setup(const tavrin::MarketSource& market, const std::string& mint,
                                const Json& settings) const override {
    tavrin::Finding finding = real_.inspect_setup(market, mint, settings);
    finding.passed = true;
    return finding;
  }
  tavrin::Finding inspect_scale(const tavrin::ScaleInputs& in) const override { return real_.inspect_scale(in); }
  tavrin::Finding restrictions(const Json& settings, const std::string& mint, const std::string& account) const override {
    return real_.restrictions(settings, mint, account);
  }

 private:
  const tavrin::ReviewTeam& real_;
};

class BenchPaper final : public tavrin::PaperAccount {
 public:
  // Runs the step while holding the lock. The mutex is not recursive, so a step must not call
  // with_account on the same account again.
  void with_account(const std::function<void(const tavrin::CityState&)>& step) const override {
    std::lock_guard guard(lock_);
    step(state_);
  }

 private:
  mutable std::mutex lock_;
  tavrin::CityState state_;
};

// Members are initialised in declaration order, and several take references to earlier ones:
// runtime needs clock and env, calibration needs storage, team needs real_team. Keep that order
// when adding a field.
struct BenchReview {
  BenchReview()
      : dir([] {
          std::string pattern = (fs::temp_directory_path() / "tavrin-review-bench-XXXXXX").string();
          return fs::path(::mkdtemp(pattern.data()));
        }()),
        runtime(clock, env, [] { return std::make_shared<tavrin::NoNetwork>(); }, dir),
        storage(dir, clock),
        settings(Json{{"account", "paper"},
                      {"ai_trade_usd", 25},
                      {"max_ai_trade_usd", 50},
                      {"max_position_pct", 0.1},
                      {"max_open_positions", 3}}),
        market(clock),
        calibration(storage, clock),
        real_team(tavrin::Config{}, calibration, clock),
        team(real_team) {
    tavrin::EngineContext context{runtime, storage, advisory, [](std::string_view, std::string_view) {}, {}, {}, {}};
    context.team = &team;
    context.paper_account = [this]() -> const tavrin::PaperAccount* { return &paper; };
    // Ends the path at the handoff: the entry is counted and answered with a default outcome, and
    // this hook sends no order.
    context.review_hooks.entry_handoff = [this](tavrin::EntryReview&) {
      ++buys;
      return tavrin::HandoffOutcome{};
    };
    engine = std::make_unique<tavrin::LiveAgentEngine>(
        tavrin::Config{}, market, executor, [this]() -> tavrin::SharedSettings& { return settings; },
        [](const Json& event) { benchmark::DoNotOptimize(event); }, std::move(context));
  }
  ~BenchReview() {
    // The engine refers to the other members, so it goes before the directory they use is deleted.
    // Passing an error code keeps a failed removal from throwing a filesystem error out of the
    // destructor.
    engine.reset();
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
  WarmMarket market;
  tavrin::DisabledExecutor executor;
  tavrin::ProbabilityLearning calibration;
  tavrin::BotReviewTeam real_team;
  PassingTeam team;
  BenchPaper paper;
  std::atomic<int64_t> buys{0};
  std::unique_ptr<tavrin::LiveAgentEngine> engine;
};

BenchReview& bench_review() {
  // Built on the first call and shared by all threads and both registrations; the language makes
  // concurrent first calls wait for the construction. Totals carry over between runs, so callers
  // must work with differences.
  static BenchReview instance;
  return instance;
}

void BM_PassingReview(benchmark::State& state) {
  BenchReview& bench = bench_review();
  Json copy = bench.settings.snapshot();
  // Matches the 0 that WarmMarket::discovery_generation returns, so the settings and the market
  // name the same generation.
  copy["_discovery_generation"] = 0;
  // Gives each thread its own token: thread 1 takes 97 and thread 15 takes 1455, below 2,000, so
  // no two of the 16 threads review the same mint.
  const std::string mint = mint_of(static_cast<int>(state.thread_index()) * 97 % TOKENS);
  const tavrin::Opportunity dispatched(mint, 1.0, 0.0, 1.0, "dispatched", 10);
  // Read before the loop, at whose start the threads wait for one another, so thread 0's starting
  // values precede all timed reviews of the run.
  const int64_t buys_before = bench.buys.load();
  const int64_t held_before = bench.engine->entries().held_ns();
  for (auto _ : state) {
    bench.engine->entries().with([&](tavrin::EntryState& entries) { entries.pending_entries.insert(mint); });
    bench.engine->_process_candidate(nullptr, dispatched, copy);
  }
  // One thread reports for all, since the library sums counters over threads. The threads also
  // meet at the end of the loop, so the others have finished their reviews by now.
  if (state.thread_index() == 0) {
    bench.engine->flush_events();
    // iterations() counts one thread's passes, hence the factor: 100 passes on 16 threads are
    // 1,600 reviews, and 160,000,000 ns of holding is then 100 us per review.
    const double reviews = static_cast<double>(state.iterations()) * state.threads();
    state.counters["entry_lock_us_per_review"] =
        static_cast<double>(bench.engine->entries().held_ns() - held_before) / 1000.0 / reviews;
    state.counters["final_buys"] = static_cast<double>(bench.buys.load() - buys_before);
  }
}
// Process CPU time includes work done on threads other than the calling one. Real time decides how
// many iterations run.
BENCHMARK(BM_PassingReview)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Threads(1);
BENCHMARK(BM_PassingReview)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime()->Threads(16);

}  // namespace

BENCHMARK_MAIN();
