// The quote recording benches checkpoint the write-ahead log every thousand quotes, as the
// maintenance thread does, with the timer paused: the figure is the recording path's own.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>

template <typename Checkpoint>
void count_quote_and_checkpoint_off_the_clock(benchmark::State& state, int64_t& quotes, Checkpoint&& checkpoint) {
  if (++quotes % 1000 == 0) {
    state.PauseTiming();
    std::forward<Checkpoint>(checkpoint)();
    state.ResumeTiming();
  }
}
