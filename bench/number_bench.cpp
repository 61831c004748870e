// The lenient number reader runs on every quote, candle and journal row: measure it over a
// mix of the inputs it meets (plain numbers, numeric text, amount mappings, unreadable values).
#include <benchmark/benchmark.h>

#include <vector>

#include "trading_core/number.h"

namespace {

std::vector<tavrin::Json> mixed_inputs() {
  using tavrin::Json;
  return {
      Json(0.00001234),
      Json(42),
      Json(true),
      Json("1e3"),
      Json(" 0.000_012_5 "),
      Json("not a price"),
      Json(nullptr),
      Json{{"price", "2.5"}},
      Json{{"usd", 3.25}, {"source", "quote"}},
      Json{{"value", {{"amount", 7}}}},
      Json::array({1, 2}),
      Json("nan"),
  };
}

void BM_NumberMixed(benchmark::State& state) {
  const auto inputs = mixed_inputs();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrin::number(inputs[i], -1.0));
    i = i + 1 == inputs.size() ? 0 : i + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NumberMixed);

void BM_NumberOfReal(benchmark::State& state) {
  const tavrin::Json value(0.00001234);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrin::number(value));
  }
}
BENCHMARK(BM_NumberOfReal);

void BM_NumberOfText(benchmark::State& state) {
  const tavrin::Json value("0.000012345678");
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrin::number(value));
  }
}
BENCHMARK(BM_NumberOfText);

void BM_NumberOfMapping(benchmark::State& state) {
  const tavrin::Json value = {{"source", "jupiter"}, {"current", 1.5}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavrin::number(value));
  }
}
BENCHMARK(BM_NumberOfMapping);

}  // namespace

BENCHMARK_MAIN();
