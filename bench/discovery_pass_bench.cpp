// The discovery loop's feed pass at the load run's size: 5,000 registered tokens, and the four
// DexScreener feeds each listing all of them (about 1 MB a reply, the same pass after pass, as
// the load run's market sends them; the search reply and the enrichment batches are empty
// here, as their reading has its own bench in dex_reply_bench). Replies come from memory, not
// a socket. ms per pass:
//   * arg 0: the cycle as it ran before its repeated replies' rows were held as text: the
//     top-30 step, the pass's hints all built (`dex_discovery_profiles`) and registered, the
//     enrichment step;
//   * arg 1: one discovery cycle (`discovery_cycle`), whose repeated replies' rows are built
//     only for mints the registry lacks.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "market_data/live_market.h"
#include "platform/errors.h"
#include "tests/kit/market_setup.h"

namespace tavrin {
namespace {

constexpr int kTokens = 5000;
constexpr const char* kBase = "http://127.0.0.1:9";

std::string mint_of(int index) { return kit::numbered_mint("Mint", index); }

std::string feed_reply(bool boosts) {
  std::string text = "[";
  for (int i = 0; i < kTokens; ++i) {
    const std::string mint = mint_of(i);
    text += (i > 0 ? "," : "") + std::string(R"({"url":"https://dexscreener.com/solana/)") + mint +
            R"(","chainId":"solana","tokenAddress":")" + mint +
            R"(","description":"Scripted test token","links":[])" +
            (boosts ? R"(,"amount":10,"totalAmount":10})" : "}");
  }
  return text + "]";
}

// Answers every request from memory: the feeds their lists, everything else an empty list.
class MemoryDex final : public HttpClient {
 public:
  HttpResponse perform(const HttpRequest& request) override {
    HttpResponse reply;
    reply.status = 200;
    const std::string path = request.url.substr(std::string(kBase).size());
    if (path.starts_with("/token-profiles/")) {
      reply.body = profiles_;
    } else if (path.starts_with("/token-boosts/")) {
      reply.body = boosts_;
    } else if (path.starts_with("/latest/dex/search")) {
      reply.body = R"({"schemaVersion":"1.0.0","pairs":[]})";
    } else {
      reply.body = "[]";
    }
    return reply;
  }

 private:
  std::string profiles_ = feed_reply(false);
  std::string boosts_ = feed_reply(true);
};

struct BenchDataDir {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("discovery_pass_bench_" + std::to_string(::getpid()));
  BenchDataDir() { std::filesystem::create_directories(path); }
  ~BenchDataDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

void BM_FeedPass_Repeated(benchmark::State& state) {
  static const BenchDataDir data_dir;
  ManualClock clock;
  MemoryDex http;
  EnvStore env;
  env.set("TAVRIN_COINGECKO_URL", kBase);
  auto market = std::make_unique<LiveMarket>(kit::market_options(clock, env, data_dir.path, kBase, http));
  market->_discovery_cycle();  // registers the 5,000 tokens; every later pass repeats the replies
  for (auto _ : state) {
    clock.advance_ms(16000);  // past the feed pass spacing
    if (state.range(0) == 0) {
      market->discovery().refresh_top30();
      benchmark::DoNotOptimize(market->_register_discovery_hints(market->_dex_discovery_profiles()));
      market->discovery().enrich_registry();
    } else {
      benchmark::DoNotOptimize(market->_discovery_cycle());
    }
  }
  state.counters["registry"] = static_cast<double>(market->tokens_locked().size());
}
BENCHMARK(BM_FeedPass_Repeated)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
