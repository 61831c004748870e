// Observed price store: an accepted quote's audit row and price point as two commits and as
// the recording step's one transaction, and the history read that restores a token after a
// restart. The store's connection never checkpoints by itself; the checkpoint benchmark is
// what the maintenance thread pays once a second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/checkpoint_pacing.h"
#include "market_data/price_store.h"

namespace {

std::filesystem::path temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::abort();
  }
  return pattern;
}

void BM_AuditAndAppend(benchmark::State& state) {
  const auto dir = temp_folder();
  {
    tavrin::PriceStore store(dir / "prices.sqlite3");
    int64_t ts = 1'700'000'000'000;
    int64_t quotes = 0;
    for (auto _ : state) {
      store.audit_quote("MintBench", ts, 1.0, "dexscreener_priceUsd", std::string("Pool"), true, "");
      store.append("MintBench", ts, 1.0);
      ts += 1000;
      count_quote_and_checkpoint_off_the_clock(state, quotes, [&] { store.checkpoint(); });
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AuditAndAppend)->Unit(benchmark::kMicrosecond);

void BM_RecordQuoteOneTransaction(benchmark::State& state) {
  const auto dir = temp_folder();
  {
    tavrin::PriceStore store(dir / "prices.sqlite3");
    int64_t ts = 1'700'000'000'000;
    int64_t quotes = 0;
    for (auto _ : state) {
      store.record_quote(tavrin::QuoteAuditRow{"MintBench", ts, 1.0, "dexscreener_priceUsd", std::string("Pool"), true, ""},
                         tavrin::PricePoint{ts, 1.0});
      ts += 1000;
      count_quote_and_checkpoint_off_the_clock(state, quotes, [&] { store.checkpoint(); });
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordQuoteOneTransaction)->Unit(benchmark::kMicrosecond);

// One checkpoint after a second of quotes at a steady 20 per second.
void BM_CheckpointAfterTwentyQuotes(benchmark::State& state) {
  const auto dir = temp_folder();
  {
    tavrin::PriceStore store(dir / "prices.sqlite3");
    int64_t ts = 1'700'000'000'000;
    for (auto _ : state) {
      state.PauseTiming();
      for (int i = 0; i < 20; ++i, ts += 1000) {
        store.record_quote(tavrin::QuoteAuditRow{"MintBench", ts, 1.0, "observed", std::nullopt, true, ""},
                           tavrin::PricePoint{ts, 1.0});
      }
      state.ResumeTiming();
      benchmark::DoNotOptimize(store.checkpoint());
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CheckpointAfterTwentyQuotes)->Unit(benchmark::kMicrosecond);

void BM_RecentValidated(benchmark::State& state) {
  const auto dir = temp_folder();
  {
    tavrin::PriceStore store(dir / "prices.sqlite3");
    const int64_t points = state.range(0);
    for (int64_t i = 0; i < points; ++i) {
      const int64_t ts = 1'700'000'000'000 + i * 1000;
      store.audit_quote("MintBench", ts, 1.0 + static_cast<double>(i), "observed", std::nullopt, true, "");
      store.append("MintBench", ts, 1.0 + static_cast<double>(i));
    }
    for (auto _ : state) {
      benchmark::DoNotOptimize(store.recent("MintBench", 2000, true));
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecentValidated)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
