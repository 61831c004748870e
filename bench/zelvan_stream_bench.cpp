// Cost of the agent office's trade-event streams: three open streams (a dashboard with the
// office in three windows) over a paper journal of 10,000 rows, one pass each per second.
// Budget: under 5 % of a core, i.e. one round of three passes under 50 ms of CPU time.
// `core_pct` reports a round's CPU time as the share of the second it stands for.
//
// - Idle: the journal does not change (the usual case): each pass checks the file status only.
// - OneTradePerSecond: a row is appended through the journal writer before every round (a
//   busier day than any real one): the feed parses only the appended row, once for all three
//   streams, and each stream looks up only that row's identity. The append itself (the
//   writer's cost) is outside the measured time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "dashboard_server/zelvan_routes.h"
#include "platform/clock.h"
#include "trading_core/storage.h"

namespace {

using namespace tavrin;

constexpr int ROWS = 10000;
constexpr int STREAMS = 3;

Json journal_row(int i) {
  return Json{{"id", i},
              {"timestamp", "2026-12-16T10:00:00.000000+00:00"},
              {"account", "paper"},
              {"action", i % 2 ? "CLOSE" : "OPEN"},
              {"symbol", "TOK" + std::to_string(i / 2)},
              {"mint", "Mint" + std::to_string(i / 2) + "1111111111111111111111111111111"},
              {"trade_id", "paper:" + std::to_string(i / 2) + "-0000-4000-8000-000000000000"},
              {"status", "filled"},
              {"price", 0.00123},
              {"quantity", 123456.0},
              {"amount_usd", 25.0},
              {"pnl", i % 2 ? 1.25 : 0.0},
              {"pnl_usd", i % 2 ? 1.25 : 0.0},
              {"reason", "Target reached"},
              {"strategy", "primary_trend_wave"}};
}

struct Journal {
  std::filesystem::path root;
  SystemClock clock;
  Storage storage;
  Json rows = Json::array();
  OfficeTradeFeed feed;

  static std::filesystem::path make_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-office-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
  }

  Journal()
      : root(make_root()),
        storage(root, clock),
        feed([this](const std::string& account) { return storage.account_journal(account); },
             [this](const std::string& account) {
               return std::vector<std::string>{storage._path("journal.json").string(),
                                               storage._path("journal_" + account + ".json").string()};
             }) {
    for (int i = 0; i < ROWS; ++i) {
      rows.push_back(journal_row(i));
    }
    storage.save_json("journal_paper.json", rows);
  }
  ~Journal() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  // One trade through the journal's own writer (it splices the row into the file).
  void append() {
    Json row = journal_row(static_cast<int>(rows.size()));
    rows.push_back(row);
    row.erase("id");
    row.erase("timestamp");
    storage.journal_entry(row);
  }
};

// One second of the streams: each takes the current revision, builds its frames and a heartbeat.
size_t round(OfficeTradeFeed& feed, std::vector<OfficeTradeCursor>& cursors) {
  size_t bytes = 0;
  for (OfficeTradeCursor& cursor : cursors) {
    std::string chunk = cursor.frames(feed.current("paper"));
    chunk += ": heartbeat\n\n";
    bytes += chunk.size();
  }
  return bytes;
}

// CPU seconds of the measured rounds (paused parts excluded) x 100 / rounds: the percent of a
// core the streams take when one round runs each second.
class CoreShare {
 public:
  void start() { begin_ = std::clock(); }
  void stop() { spent_ += std::clock() - begin_; }
  void report(benchmark::State& state) const {
    state.counters["core_pct"] =
        100.0 * static_cast<double>(spent_) / CLOCKS_PER_SEC / static_cast<double>(state.iterations());
  }

 private:
  std::clock_t begin_ = 0;
  std::clock_t spent_ = 0;
};

void BM_OfficeStreamsIdle(benchmark::State& state) {
  Journal journal;
  std::vector<OfficeTradeCursor> cursors(STREAMS);
  round(journal.feed, cursors);
  CoreShare share;
  for (auto _ : state) {
    share.start();
    benchmark::DoNotOptimize(round(journal.feed, cursors));
    share.stop();
  }
  share.report(state);
}
BENCHMARK(BM_OfficeStreamsIdle)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void BM_OfficeStreamsOneTradePerSecond(benchmark::State& state) {
  Journal journal;
  std::vector<OfficeTradeCursor> cursors(STREAMS);
  journal.append();  // the writer's first append indexes the file; later ones splice
  round(journal.feed, cursors);
  CoreShare share;
  for (auto _ : state) {
    state.PauseTiming();
    journal.append();
    state.ResumeTiming();
    share.start();
    benchmark::DoNotOptimize(round(journal.feed, cursors));
    share.stop();
  }
  share.report(state);
  state.counters["whole_reads"] = static_cast<double>(journal.feed.full_reads());
}
BENCHMARK(BM_OfficeStreamsOneTradePerSecond)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
