// Reading a wide JSON object: one of 80,000 keys (about 870 KB), as a caller's request body
// and as a provider's reply. Target: each read, accepted or refused, well under 100 ms (the
// ordered object's own insert made such a body cost about 100 s).
//   * state_file: our own files keep no member limit, so the whole object is built.
//   * request_body: `Request::json_body` refuses it at the member limit.
//   * provider_reply: `HttpResponse::json` refuses it at the member limit.
//   * at_the_limit: the widest object outside input may carry, read whole.
#include <benchmark/benchmark.h>

#include <string>

#include "dashboard_server/http_types.h"
#include "platform/http_client.h"
#include "platform/state_json.h"

namespace {

std::string wide_object(std::size_t keys) {
  std::string text = "{";
  for (std::size_t i = 0; i < keys; ++i) {
    text += (i > 0 ? ",\"key" : "\"key") + std::to_string(i) + "\":1";
  }
  return text + "}";
}

void BM_WideObject_StateFile(benchmark::State& state) {
  const std::string text = wide_object(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    tavrin::Json value = tavrin::parse_state_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// The growth from 10,000 to 80,000 keys shows the read is linear.
BENCHMARK(BM_WideObject_StateFile)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);

// A quote batch reply as the market's price poll reads it: thirty pairs of some twenty
// members each, with nested objects (tokens, trades, volumes, changes, liquidity, info).
std::string pair_batch(std::size_t pairs) {
  std::string text = R"({"schemaVersion":"1.0.0","pairs":[)";
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::string n = std::to_string(i);
    text += (i > 0 ? "," : "") + std::string(R"({"chainId":"solana","dexId":"pumpswap","url":"https://dex.example/solana/pair)") +
            n + R"(","pairAddress":"Pair)" + n + R"(AbCdEfGhJkLmNpQrStUvWxYz123456789","labels":["v2"],)" +
            R"("baseToken":{"address":"Mint)" + n + R"(AbCdEfGhJkLmNpQrStUvWxYz123456789ab","name":"Load token )" + n +
            R"(","symbol":"L)" + n + R"("},"quoteToken":{"address":"So11111111111111111111111111111111111111112","name":"Wrapped SOL","symbol":"SOL"},)" +
            R"("priceNative":"0.00000712","priceUsd":"0.001068",)" +
            R"("txns":{"m5":{"buys":12,"sells":9},"h1":{"buys":140,"sells":121},"h6":{"buys":800,"sells":760},"h24":{"buys":3000,"sells":2900}},)" +
            R"("volume":{"h24":120000.5,"h6":30000.25,"h1":5000.75,"m5":400.5},)" +
            R"("priceChange":{"m5":0.5,"h1":-1.25,"h6":3.5,"h24":10.75},)" +
            R"("liquidity":{"usd":45000.5,"base":21000000,"quote":150.25},"fdv":1068000,"marketCap":1068000,)" +
            R"("pairCreatedAt":1700000000000,"info":{"imageUrl":"https://img.example/)" + n +
            R"(.png","websites":[{"label":"Website","url":"https://site.example"}],"socials":[{"type":"twitter","url":"https://x.example"}]}})";
  }
  return text + "]}";
}

void BM_QuoteBatch_ProviderReply(benchmark::State& state) {
  tavrin::HttpResponse reply;
  reply.status = 200;
  reply.body = pair_batch(30);
  for (auto _ : state) {
    tavrin::Json value = reply.json("reply");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.body.size()));
}
BENCHMARK(BM_QuoteBatch_ProviderReply)->Unit(benchmark::kMicrosecond);

void BM_WideObject_RequestBody(benchmark::State& state) {
  tavrin::web::Request request;
  request.body = wide_object(80000);
  for (auto _ : state) {
    auto value = request.json_body();
    if (value) {
      state.SkipWithError("the wide body was accepted");
    }
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_WideObject_RequestBody)->Unit(benchmark::kMillisecond);

void BM_WideObject_ProviderReply(benchmark::State& state) {
  tavrin::HttpResponse reply;
  reply.status = 200;
  reply.body = wide_object(80000);
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(reply.json("reply"));
      state.SkipWithError("the wide reply was accepted");
    } catch (const tavrin::JsonDecodeError&) {
    }
  }
}
BENCHMARK(BM_WideObject_ProviderReply)->Unit(benchmark::kMillisecond);

void BM_WideObject_AtTheLimit(benchmark::State& state) {
  const std::string text = wide_object(tavrin::OUTSIDE_JSON_MAX_MEMBERS);
  for (auto _ : state) {
    tavrin::Json value = tavrin::parse_outside_json(text);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_WideObject_AtTheLimit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
