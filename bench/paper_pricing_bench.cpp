// The paper fill model prices every paper entry, every exit-monitor pass of every paper
// position and every preview: `estimate` must answer in microseconds from the cache or the
// liquidity formula. The simulated minute reports how often fills are priced from a route
// quote when 20 held positions and 5 entries share the one background quote budget.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "execution_and_paper/paper_pricing.h"
#include "tests/kit/market_setup.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/runtime.h"

namespace {

using namespace tavrin;

// An in-process order endpoint: echoes the request's mints and amount, quotes 100 tokens per
// USDC and 0.01 USDC per token, and answers getTokenSupply with 6 decimals.
class EchoTransport final : public HttpClient {
 public:
  HttpResponse perform(const HttpRequest& request) override {
    HttpResponse response;
    response.status = 200;
    if (request.method == "POST") {
      response.body = R"({"jsonrpc":"2.0","id":1,"result":{"context":{"slot":1},"value":{"decimals":6}}})";
      return response;
    }
    const auto param = [&](const std::string& name) {
      const auto at = request.url.find(name + "=");
      const auto end = request.url.find('&', at);
      return request.url.substr(at + name.size() + 1, end == std::string::npos ? std::string::npos : end - at - name.size() - 1);
    };
    const std::string input = param("inputMint");
    const std::string output = param("outputMint");
    const unsigned long long amount = std::stoull(param("amount"));
    const bool buy = input == std::string(USDC_MINT);
    const unsigned long long out = buy ? amount * 100 : amount / 100;
    response.body = Json{{"inputMint", input},
                         {"outputMint", output},
                         {"inAmount", std::to_string(amount)},
                         {"outAmount", std::to_string(out)},
                         {"priceImpactPct", "0.001"},
                         {"routePlan", Json::array({{{"swapInfo", {{"label", "Pump.fun Amm"}}}}})},
                         {"router", "iris"},
                         {"transaction", nullptr}}
                        .dump();
    return response;
  }
};

struct Rig {
  ManualClock clock;
  EnvStore env;
  std::shared_ptr<HttpClient> transport = std::make_shared<EchoTransport>();
  Runtime runtime{clock, env, [this] { return transport; }, "/nonexistent"};
  QuoteBudget budget{clock};
  PaperPricing pricing{runtime, budget, PaperPricingOptions{false}};

  TokenRecord token(int index, double price) {
    TokenRecord record;
    record.mint = Text(kit::numbered_mint("Bench", index));
    record.price = price;
    record.price_updated_at = clock.now_ms();
    record.quote_validation_status = "validated";
    record.liquidity = 50000.0;
    record.set_extra("decimals", 6);
    return record;
  }
};

void BM_EstimateFromLiquidity(benchmark::State& state) {
  Rig rig;
  const PaperSide side = state.range(0) == 0 ? PaperSide::Buy : PaperSide::Sell;
  const TokenRecord token = rig.token(1, 0.01);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.pricing.estimate(side, token, 100.0, FillSettings{}));
  }
}
BENCHMARK(BM_EstimateFromLiquidity)->Arg(0)->Arg(1)->ArgName("sell");

void BM_EstimateFromCachedQuote(benchmark::State& state) {
  Rig rig;
  const PaperSide side = state.range(0) == 0 ? PaperSide::Buy : PaperSide::Sell;
  rig.pricing.start();
  TokenRecord token = rig.token(1, 0.01);
  rig.pricing.estimate(side, token, 100.0, FillSettings{});
  rig.pricing.work_once();
  if (rig.pricing.estimate(side, token, 100.0, FillSettings{}).method != FillMethod::RouteQuote) {
    state.SkipWithError("quote not cached");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.pricing.estimate(side, token, 100.0, FillSettings{}));
  }
}
BENCHMARK(BM_EstimateFromCachedQuote)->Arg(0)->Arg(1)->ArgName("sell");

// One simulated minute in 0.1 s steps: 20 held positions asked once a second for their sell
// (role "holding"), 5 entries each asking for a buy once a second for 5 s from their start,
// prices walking 0.05 % a second, and the worker stepped as its thread would be (a request,
// then 2.1 s of rest; else a retry every 0.1 s).
void BM_SimulatedMinuteHitRate(benchmark::State& state) {
  double hits = 0;
  double asks = 0;
  double requests = 0;
  for (auto _ : state) {
    Rig rig;
    rig.pricing.start();
    std::mt19937 rng(7);
    std::normal_distribution<double> walk(0.0, 0.0005);
    std::vector<double> prices(25, 0.01);
    double rest_until = 0.0;
    for (int tenth = 0; tenth < 600; ++tenth) {
      const double now = tenth / 10.0;
      if (tenth % 10 == 0) {
        for (int i = 0; i < 20; ++i) {
          prices[i] *= 1.0 + walk(rng);
          TokenRecord held = rig.token(i, prices[i]);
          held.set_extra("_quote_priority", "holding");
          hits += rig.pricing.estimate(PaperSide::Sell, held, 5000.0, FillSettings{}).method == FillMethod::RouteQuote;
          asks += 1;
        }
        for (int e = 0; e < 5; ++e) {
          const int start = 5 + e * 11;
          if (now >= start && now < start + 5) {
            prices[20 + e] *= 1.0 + walk(rng);
            const TokenRecord entry = rig.token(20 + e, prices[20 + e]);
            hits += rig.pricing.estimate(PaperSide::Buy, entry, 50.0, FillSettings{}).method == FillMethod::RouteQuote;
            asks += 1;
          }
        }
      }
      if (now >= rest_until && rig.pricing.work_once()) {
        requests += 1;
        rest_until = now + 2.1;
      }
      rig.clock.advance_ms(100);
    }
  }
  state.counters["route_quote_hit_pct"] = asks > 0 ? hits / asks * 100.0 : 0.0;
  state.counters["route_requests_per_minute"] =
      benchmark::Counter(requests / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_SimulatedMinuteHitRate)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
