// The trade recorder: what `capture` costs the exit monitor (a fresh quote into a full queue,
// with the drop's warning written to a log file as the server writes it; a repeated quote),
// how fast the worker turns captures into frames with 50 open positions sampled once a second
// (targets: under 5 us per capture on a full queue, at least 10x the 50 samples a second the
// positions produce), and one journal row. Every database lives in a temporary folder removed
// when the run ends.
#include <benchmark/benchmark.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "trading_core/storage.h"
#include "trading_core/trade_video.h"

namespace {

namespace fs = std::filesystem;
using tavrin::Json;

constexpr int64_t START_MS = 1'718'093'700'000;
constexpr int POSITIONS = 50;

fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "tavrin-trade-video-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

std::string mint_of(int i) { return "BenchMint" + std::to_string(1000 + i) + "kpVgqNWtw1y9mPR2Ug7Zq7pump"; }

// The market as the recorder reads it: a registry under one lock, 80 completed minutes per
// token. `hold` keeps the worker inside its candle read (a stuck worker, a full queue).
class BenchMarket final : public tavrin::RecorderMarket {
 public:
  BenchMarket() {
    for (int i = 0; i < POSITIONS; ++i) {
      std::vector<tavrin::Candle> bars;
      for (int m = 80; m > 0; --m) {
        const double p = 0.001 + m * 1e-6;
        bars.push_back(tavrin::Candle{START_MS - m * 60000 - 3600000, p, p * 1.01, p * 0.99, p * 1.002, 100.0});
      }
      bars_[mint_of(i)] = std::move(bars);
    }
  }
  tavrin::RecorderQuote quote_copy(const std::string& mint) override {
    std::lock_guard guard(lock_);
    const auto it = quotes_.find(mint);
    return it == quotes_.end() ? tavrin::RecorderQuote{} : it->second;
  }
  std::vector<tavrin::Candle> completed_minute_bars(const std::string& mint, int64_t) override {
    std::unique_lock guard(lock_);
    held_.wait(guard, [this] { return !hold_; });
    return bars_[mint];
  }
  void quote(const std::string& mint, int64_t at) {
    std::lock_guard guard(lock_);
    tavrin::RecorderQuote& q = quotes_[mint];
    q.price = 0.0011;
    q.price_updated_at = static_cast<double>(at);
    q.market_cap = 110000.0;
    q.price_source = "dexscreener";
    q.quote_validation_status = "validated";
  }
  void hold(bool on) {
    {
      std::lock_guard guard(lock_);
      hold_ = on;
    }
    held_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable held_;
  bool hold_ = false;
  std::unordered_map<std::string, tavrin::RecorderQuote> quotes_;
  std::unordered_map<std::string, std::vector<tavrin::Candle>> bars_;
};

struct Setup {
  explicit Setup(bool open_positions) : dir(temp_dir()) {
    clock.set_ms(START_MS);
    recorder = std::make_unique<tavrin::TradeRecorder>(dir / tavrin::TRADE_VIDEO_FILE, market, clock);
    for (int i = 0; open_positions && i < POSITIONS; ++i) {
      recorder->journal(Json{{"id", i + 1},
                             {"timestamp", tavrin::iso_utc_timestamp(static_cast<double>(START_MS - 60000) / 1000.0)},
                             {"account", "paper"},
                             {"action", "OPEN"},
                             {"symbol", mint_of(i)},
                             {"mint", mint_of(i)},
                             {"trade_id", "paper:bench-" + std::to_string(i)},
                             {"price", 0.001},
                             {"quantity", 25000.0}});
    }
  }
  Setup(const Setup&) = delete;
  Setup& operator=(const Setup&) = delete;
  ~Setup() {
    market.hold(false);
    recorder.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  tavrin::CapturedPosition position(int i) const {
    tavrin::CapturedPosition p;
    p.trade_id = "paper:bench-" + std::to_string(i);
    p.quantity = 25000.0;
    p.cost_usd = 25.0;
    return p;
  }

  fs::path dir;
  tavrin::ManualClock clock;
  BenchMarket market;
  std::unique_ptr<tavrin::TradeRecorder> recorder;
};

// The server's log: a rotating file, bare lines (or no sink at all).
struct FileLog {
  FileLog(const fs::path& dir, bool to_file) : previous(spdlog::default_logger()) {
    auto logger = to_file ? std::make_shared<spdlog::logger>(
                                "bench", std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
                                             (dir / "server.log").string(), 5 * 1024 * 1024, 9))
                          : std::make_shared<spdlog::logger>("bench");
    logger->set_pattern("%v");
    spdlog::set_default_logger(logger);
  }
  ~FileLog() { spdlog::set_default_logger(previous); }
  std::shared_ptr<spdlog::logger> previous;
};

// Each iteration is a new quote of one of 50 trades, so every capture passes the
// de-duplication and meets the full queue. Argument 1: the drop's warning goes to a log file
// as the server writes it; 0: to no sink (the capture's own cost).
void BM_CaptureIntoFullQueue(benchmark::State& state) {
  Setup setup(false);
  FileLog log(setup.dir, state.range(0) == 1);
  setup.market.hold(true);
  int64_t at = START_MS;
  for (int i = 0; i < 400; ++i) {  // the worker's item and a full queue
    setup.market.quote(mint_of(i % POSITIONS), at += 1000);
    setup.recorder->capture("paper", mint_of(i % POSITIONS), setup.position(i), std::nullopt);
  }
  std::vector<tavrin::CapturedPosition> positions;
  for (int i = 0; i < POSITIONS; ++i) {
    positions.push_back(setup.position(i));
  }
  int i = 0;
  for (auto _ : state) {
    // The fake registry's quote write is timed too (a lock and a few fields).
    const int k = i++ % POSITIONS;
    setup.market.quote(mint_of(k), at += 1000);
    setup.recorder->capture("paper", mint_of(k), positions[k], std::nullopt);
  }
  state.counters["pending"] = setup.recorder->pending_frames() ? 1 : 0;
}
BENCHMARK(BM_CaptureIntoFullQueue)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The monitor's usual pass: the quote has not moved since the last capture.
void BM_CaptureRepeatedQuote(benchmark::State& state) {
  Setup setup(false);
  setup.market.quote(mint_of(0), START_MS);
  const tavrin::CapturedPosition position = setup.position(0);
  setup.recorder->capture("paper", mint_of(0), position, std::nullopt);
  for (auto _ : state) {
    setup.recorder->capture("paper", mint_of(0), position, std::nullopt);
  }
  setup.recorder->wait_idle(std::chrono::seconds(10));
}
BENCHMARK(BM_CaptureRepeatedQuote)->Unit(benchmark::kMicrosecond);

// One iteration: a second of 50 held positions, each with a fresh quote, captured and
// written. samples/s is what the worker keeps up with.
void BM_WorkerFiftyPositions(benchmark::State& state) {
  Setup setup(true);
  int64_t at = START_MS;
  for (auto _ : state) {
    at += 1000;
    setup.clock.set_ms(at + 100);
    for (int i = 0; i < POSITIONS; ++i) {
      setup.market.quote(mint_of(i), at);
      setup.recorder->capture("paper", mint_of(i), setup.position(i), std::nullopt);
    }
    setup.recorder->wait_idle(std::chrono::seconds(60));
  }
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(state.iterations() * POSITIONS),
                                                   benchmark::Counter::kIsRate);
  state.counters["needed/s"] = POSITIONS;
}
BENCHMARK(BM_WorkerFiftyPositions)->Unit(benchmark::kMillisecond)->UseRealTime();

// One journal row (an exit of an open trade), as the journal append records it under the
// storage lock.
void BM_JournalRow(benchmark::State& state) {
  Setup setup(true);
  int id = 1000;
  for (auto _ : state) {
    setup.recorder->journal(Json{{"id", ++id},
                                 {"timestamp", tavrin::iso_utc_timestamp(static_cast<double>(START_MS) / 1000.0)},
                                 {"account", "paper"},
                                 {"action", "PARTIAL_CLOSE"},
                                 {"symbol", mint_of(id % POSITIONS)},
                                 {"mint", mint_of(id % POSITIONS)},
                                 {"trade_id", "paper:bench-" + std::to_string(id % POSITIONS)},
                                 {"price", 0.0011},
                                 {"quantity", 10.0},
                                 {"pnl", 0.001},
                                 {"pnl_usd", 0.001}});
  }
}
BENCHMARK(BM_JournalRow)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
