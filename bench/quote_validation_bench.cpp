// Quote validation throughput on a mixed stream over many tokens, and the validator's memory
// per token.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "trading_core/quote_validation.h"

namespace tavrin {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Takes 44 draws from the caller's generator, so with a fixed seed the addresses repeat from run
// to run, and an extra call shifts every value drawn later.
std::string address(std::mt19937_64& rng) {
  std::string out(44, '1');
  for (char& c : out) {
    c = kAlphabet[rng() % 58];
  }
  return out;
}

// `token` indexes both `mints` and `pools` of the stream. `source` is a view that owns no text, so
// what it points to must outlive the quote.
struct StreamQuote {
  uint32_t token;
  double price;
  double offset_ms;
  std::string_view source;
  uint8_t pool;  // 0 none, 1 or 2: one of the token's pools
};

// `mints` and `pools` run in parallel, one entry per token. `span_ms` is how far a replay must
// shift its timestamps to follow the previous pass.
struct Stream {
  std::vector<std::string> mints;
  std::vector<std::array<std::string, 2>> pools;
  std::vector<StreamQuote> quotes;
  double span_ms = 0;
};

// Every token is quoted in turn by a random feed, about every 200 ms of quote time; prices
// wander by up to 2 % and one quote in fifty jumps by 30 %, so every rule of the review runs.
Stream make_stream(std::size_t tokens, std::size_t quotes) {
  std::mt19937_64 rng(42);
  Stream stream;
  std::vector<double> price(tokens);
  for (std::size_t i = 0; i < tokens; ++i) {
    stream.mints.push_back(address(rng));
    stream.pools.push_back({address(rng), address(rng)});
    price[i] = 0.00001 * static_cast<double>(1 + rng() % 1000);
  }
  std::uniform_real_distribution<double> wander(-0.02, 0.02);
  const std::string_view sources[] = {SOURCE_DEXSCREENER, SOURCE_PUMPPORTAL_TRADE, SOURCE_PUMP_BONDING_CURVE,
                                      SOURCE_HELIUS_TRADE};
  const double step_ms = 200.0 / static_cast<double>(tokens);
  for (std::size_t i = 0; i < quotes; ++i) {
    const auto token = static_cast<uint32_t>(rng() % tokens);
    double p = price[token] * (1.0 + wander(rng));
    // A jump is not stored back, so it stays a lone outlier and the token's next quote starts from
    // the old level; ordinary moves do accumulate.
    if (rng() % 50 == 0) {
      p *= 1.3;
    } else {
      price[token] = p;
    }
    const std::string_view source = sources[rng() % 4];
    const uint8_t pool = source == SOURCE_PUMP_BONDING_CURVE ? 0 : static_cast<uint8_t>(1 + rng() % 2);
    // The token count cancels out: quote i lies at i * 200 / 5000 = 0.04 ms * i. With 5,000
    // tokens, one token therefore comes up every 200 ms on average.
    stream.quotes.push_back({token, p, static_cast<double>(i) * step_ms * static_cast<double>(tokens) / 5000.0,
                             source, pool});
  }
  // The extra second separates the last quote from a replay's first. `back()` needs at least one
  // quote.
  stream.span_ms = stream.quotes.back().offset_ms + 1000.0;
  return stream;
}

// Building the stream and reserving room happen before the timed loop. The validator keeps its
// state across iterations, so most reviews meet a token with earlier quotes.
void BM_Review(benchmark::State& state) {
  const auto tokens = static_cast<std::size_t>(state.range(0));
  const Stream stream = make_stream(tokens, 1 << 20);
  QuoteValidator validator;
  validator.reserve(tokens);
  std::size_t i = 0;
  double base = 1'700'000'000'000.0;
  std::size_t accepted = 0;
  for (auto _ : state) {
    const StreamQuote& q = stream.quotes[i];
    const std::string_view pool = q.pool == 0 ? std::string_view() : std::string_view(stream.pools[q.token][q.pool - 1]);
    const QuoteReview verdict = validator.review(stream.mints[q.token], q.price, base + q.offset_ms, q.source, pool);
    accepted += verdict.accepted ? 1 : 0;
    benchmark::DoNotOptimize(verdict);
    // Moving `base` on by the span at each wrap keeps quote times rising; without it, the second
    // pass would jump back about 42 seconds.
    if (++i == stream.quotes.size()) {
      i = 0;
      base += stream.span_ms;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["accepted_share"] = static_cast<double>(accepted) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Review)->Arg(5000);

// Fills the validator untimed with 262,144 quotes, about 52 per token, then times only the
// conflict lookups, going round the tokens.
void BM_Conflict(benchmark::State& state) {
  const Stream stream = make_stream(5000, 1 << 18);
  QuoteValidator validator;
  for (const StreamQuote& q : stream.quotes) {
    validator.review(stream.mints[q.token], q.price, 1'700'000'000'000.0 + q.offset_ms, q.source,
                     q.pool == 0 ? std::string_view() : std::string_view(stream.pools[q.token][q.pool - 1]));
  }
  // One second after the last quote in the stream, and fixed for all lookups.
  const double now = 1'700'000'000'000.0 + stream.span_ms;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(validator.conflict(stream.mints[i], now));
    i = (i + 1) % stream.mints.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Conflict);

// Memory of the validator's state for 50,000 tokens, each quoted by three families with a
// pending quote (the largest state a token reaches in practice).
void BM_MemoryPerToken(benchmark::State& state) {
  constexpr std::size_t kTokens = 50000;
  std::mt19937_64 rng(7);
  std::vector<std::string> mints;
  std::vector<std::string> pools;
  for (std::size_t i = 0; i < kTokens; ++i) {
    mints.push_back(address(rng));
    pools.push_back(address(rng));
  }
  double per_token = 0;
  for (auto _ : state) {
    // Read after the address strings are allocated, so their own heap use stays out of the
    // difference.
    const std::size_t before = mallinfo2().uordblks;
    {
      QuoteValidator validator;
      for (std::size_t i = 0; i < kTokens; ++i) {
        const double t = 1'700'000'000'000.0;
        validator.review(mints[i], 1.0, t, SOURCE_DEXSCREENER, pools[i]);
        validator.review(mints[i], 1.01, t + 100, SOURCE_PUMPPORTAL_TRADE, pools[i]);
        validator.review(mints[i], 1.01, t + 200, SOURCE_OBSERVED, "");
        validator.review(mints[i], 1.5, t + 300, SOURCE_DEXSCREENER, pools[i]);  // held as pending
      }
      // Must be read inside this block, while the validator is alive; past the brace its memory
      // would already be released.
      const std::size_t after = mallinfo2().uordblks;
      per_token = static_cast<double>(after - before) / static_cast<double>(kTokens);
      benchmark::DoNotOptimize(validator.size());
    }
  }
  state.counters["bytes_per_token"] = per_token;
}
BENCHMARK(BM_MemoryPerToken)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
