// Cost of one live publication pass, the work the "tavrin-ui-publication" thread does every
// 0.2 s while a dashboard listens: 5,000 visible tokens (half priced by the validator's
// accepted observation, half by their own validated quote), 20 open paper positions, and 200
// tokens whose quote changed since the last pass (budget 5 ms). Also the pass that finds
// nothing new, the full reset pass a new discovery run causes, and the longest market-lock
// hold of a pass (the copy of the published fields).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "dashboard_server/live_publication.h"
#include "execution_and_paper/city.h"
#include "market_data/live_market.h"
#include "platform/env_store.h"
#include "platform/http_client.h"
#include "tests/kit/market_setup.h"
#include "trading_core/config.h"
#include "trading_core/quote_validation.h"
#include "trading_core/shared_settings.h"

namespace {

using namespace tavrin;

constexpr int64_t T0 = 1'700'000'000'000;
constexpr int TOKENS = 5000;
constexpr int CHANGED = 200;

std::string numbered(const char* prefix, long long index) {
  std::string text(prefix);
  text += std::to_string(index);
  return text;
}

struct Publishing {
  std::filesystem::path root;
  ManualClock clock{T0};
  EnvStore env;
  CurlHttpClient http;
  SharedSettings settings{Json{{"account", "paper"}}};
  std::unique_ptr<LiveMarket> market;
  std::shared_ptr<TavrinCity> city = std::make_shared<TavrinCity>(Config{}, 42);
  std::unique_ptr<LivePublication> publication;
  int round = 0;

  Publishing() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-publication-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    market = kit::open_market(kit::market_options(clock, env, root / "data", "http://127.0.0.1:9", http), settings);
    {
      std::lock_guard guard(market->lock);
      for (int i = 0; i < TOKENS; ++i) {
        TokenRecord token;
        token.mint = kit::numbered_mint("Bench", i);
        token.symbol = numbered("T", i);
        token.name = numbered("Token ", i);
        token.image = std::string("https://images.example/") + numbered("t", i) + ".png";
        token.price = 0.001 * (1 + i % 17);
        token.price_updated_at = T0 - 1000;
        token.price_source = std::string(SOURCE_DEXSCREENER);
        token.quote_validation_status = std::string("validated");
        token.quote_revision = 1;
        token.market_cap = 50000.0 + i;
        token.liquidity = 20000.0;
        token.volume_24h_usd = 1000.0 + i;
        token.discovered_at = T0 - 3'600'000;
        WindowValues change;
        change.set("m5", 1.5);
        change.set("h1", -2.0);
        token.price_change = change;
        market->tokens_locked().put(token);
        if (i % 2 == 0) {
          market->recorder().validator_locked().seed_accepted(token.mint.str(), *token.price, static_cast<double>(T0 - 1000),
                                                SOURCE_DEXSCREENER, "Pool");
        }
      }
    }
    {
      std::lock_guard guard(city->lock());
      for (int i = 0; i < 20; ++i) {
        Position position(kit::numbered_mint("Bench", i * 7 + 1), 0.001, 1000.0, 0.0009, 0.0012, 0.01);
        position.extras.set("cost_usd", 1.0);
        city->state.positions.push_back(position);
      }
    }
    PublicationSources sources;
    sources.clock = &clock;
    sources.settings = [this]() -> SharedSettings& { return settings; };
    sources.city = [this] { return city; };
    sources.market = market.get();
    publication = std::make_unique<LivePublication>(std::move(sources));
    publication->publish_once();  // the first (reset) frame
  }
  ~Publishing() {
    publication.reset();
    market.reset();
    std::filesystem::remove_all(root);
  }

  // Moves the own quotes of CHANGED odd-numbered tokens (those without an observation).
  void change_quotes() {
    ++round;
    std::lock_guard guard(market->lock);
    for (int k = 0; k < CHANGED; ++k) {
      const int i = (k * 2 + 1 + round * 2 * CHANGED) % TOKENS | 1;
      TokenRecord* token = market->tokens_locked().find(kit::numbered_mint("Bench", i));
      token->price = *token->price * 1.001;
      token->quote_revision = *token->quote_revision + 1;
    }
  }
};

void BM_PublicationPass200Changed(benchmark::State& state) {
  Publishing world;
  std::size_t frame = 0;
  for (auto _ : state) {
    state.PauseTiming();
    world.change_quotes();
    state.ResumeTiming();
    benchmark::DoNotOptimize(world.publication->publish_once());
  }
  frame = world.publication->last_frame().size();
  state.counters["frame_bytes"] = static_cast<double>(frame);
}
BENCHMARK(BM_PublicationPass200Changed)->Unit(benchmark::kMillisecond);

void BM_PublicationPassNothingNew(benchmark::State& state) {
  Publishing world;
  for (auto _ : state) {
    benchmark::DoNotOptimize(world.publication->publish_once());
  }
}
BENCHMARK(BM_PublicationPassNothingNew)->Unit(benchmark::kMillisecond);

void BM_PublicationResetPass(benchmark::State& state) {
  Publishing world;
  bool live = false;
  for (auto _ : state) {
    state.PauseTiming();
    live = !live;
    world.settings.set("account", live ? "live" : "paper");
    state.ResumeTiming();
    benchmark::DoNotOptimize(world.publication->publish_once());
  }
  state.counters["frame_bytes"] = static_cast<double>(world.publication->last_frame().size());
}
BENCHMARK(BM_PublicationResetPass)->Unit(benchmark::kMillisecond);

void BM_PublicationMarketLockHold(benchmark::State& state) {
  // The capture holds the market lock only while it copies the published fields; a capture
  // without the paper account and its money work bounds that hold from above.
  Publishing world;
  world.city = nullptr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(world.publication->_capture());
  }
}
BENCHMARK(BM_PublicationMarketLockHold)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
