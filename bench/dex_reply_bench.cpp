// Reading DexScreener's pair replies as discovery gets them, in their wire form: the token
// batch reply of the enrichment pass (30 full pairs, about 30 KB, two a pass every 2 s) and the
// search reply of the feed pass (here 5,000 full pairs, about 4 MB, as the load run's market
// sends it; once per 15 s pass):
//   * BatchReply/tree: the reply parsed whole (`HttpResponse::json`, its nesting check
//     included) and its pairs decoded from the tree, as the manual refresh reads it.
//   * BatchReply/text: `decode_dex_pairs_text`, the pairs' read members built from the text,
//     as the enrichment pass reads it.
//   * SearchLinks/one_walk: `decode_search_pair_links`, one walk of the text.
#include <benchmark/benchmark.h>

#include <string>

#include "market_data/dexscreener_reply.h"
#include "platform/http_client.h"
#include "platform/state_json.h"

namespace {

// One pair as DexScreener sends it, with the members no reader takes.
std::string wire_pair(std::size_t i) {
  const std::string n = std::to_string(i);
  const std::string mint = "Mint" + std::string(40 - n.size(), '1') + n;
  const std::string pair = "Pair" + std::string(40 - n.size(), '2') + n;
  return R"({"chainId":"solana","dexId":"pumpswap","url":"https://dexscreener.com/solana/)" + pair +
         R"(","pairAddress":")" + pair + R"(","labels":["v4"],"baseToken":{"address":")" + mint +
         R"(","name":"Load token )" + n + R"(","symbol":"L)" + n +
         R"("},"quoteToken":{"address":"So11111111111111111111111111111111111111112","name":"Wrapped SOL","symbol":"SOL"},)"
         R"("priceNative":"0.000006667","priceUsd":"0.001012",)"
         R"("txns":{"m5":{"buys":40,"sells":12},"h1":{"buys":300,"sells":150},"h6":{"buys":1200,"sells":600},"h24":{"buys":3000,"sells":2000}},)"
         R"("volume":{"h24":90000,"h6":30000,"h1":8000,"m5":1500},"priceChange":{"m5":2.5,"h1":6,"h6":12,"h24":30},)"
         R"("liquidity":{"usd":40000,"base":100000000,"quote":90},"fdv":150000,"marketCap":150000,"pairCreatedAt":1765000000000,)"
         R"("info":{"imageUrl":"https://dd.dexscreener.com/ds-data/tokens/solana/)" + mint +
         R"(.png","websites":[{"label":"Website","url":"https://example.invalid/)" + n +
         R"("}],"socials":[{"type":"twitter","url":"https://x.invalid/)" + n + R"("}]},"boosts":{"active":10}})";
}

std::string pair_list(std::size_t count) {
  std::string text = "[";
  for (std::size_t i = 0; i < count; ++i) {
    text += (i > 0 ? "," : "") + wire_pair(i);
  }
  return text + "]";
}

void BM_BatchReply_Tree(benchmark::State& state) {
  tavrin::HttpResponse reply;
  reply.status = 200;
  reply.body = pair_list(30);
  for (auto _ : state) {
    auto pairs = tavrin::decode_dex_pairs(reply.json("reply to GET"));
    benchmark::DoNotOptimize(pairs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.body.size()));
}
BENCHMARK(BM_BatchReply_Tree)->Unit(benchmark::kMicrosecond);

void BM_BatchReply_Text(benchmark::State& state) {
  const std::string text = pair_list(30);
  for (auto _ : state) {
    auto pairs = tavrin::decode_dex_pairs_text(text);
    benchmark::DoNotOptimize(pairs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_BatchReply_Text)->Unit(benchmark::kMicrosecond);

std::string search_reply() { return R"({"schemaVersion":"1.0.0","pairs":)" + pair_list(5000) + "}"; }

void BM_SearchLinks_OneWalk(benchmark::State& state) {
  const std::string text = search_reply();
  for (auto _ : state) {
    auto pairs = tavrin::decode_search_pair_links(text);
    benchmark::DoNotOptimize(pairs);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SearchLinks_OneWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
