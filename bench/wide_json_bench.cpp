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
  const std::string text = wide_object(80000);
  for (auto _ : state) {
    tavrin::Json value = tavrin::parse_state_json(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WideObject_StateFile)->Unit(benchmark::kMillisecond);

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
