// The scripted market with the live path's chain and swap fakes, as a process of its own, so
// that they outlive a tavrin-server killed in the middle of a trade: the scripted market's one
// token (flat at 0.001 USD), a Solana cluster holding a funded test wallet, the PumpPortal
// fake and one JSON-RPC address in front of both RPC fakes (the market's token supply reads go
// to the scripted market, everything else to the cluster).
//
// Prints one line of JSON on standard output, {"env": {name: value}, "mint", "wallet",
// "secret"} (the settings that point tavrin-server at the fakes, all on loopback, and the
// test wallet's address and secret), then reads commands, one a line, answering each with one
// line of JSON:
//   "state"          {"sends", "lamports", "token_raw", "status_polls", "transaction_reads"}
//   "slow_reads <s>" getTransaction answers only after <s> seconds (0: at once)
// It ends when its input closes.
#include <httplib.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "kit/canned_replies.h"
#include "kit/scripted_market.h"
#include "kit/solana_fakes.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace {

using tavrin::Json;
namespace kit = tavrin::kit;

// Forwards one JSON-RPC body to a fake at `url` ("http://127.0.0.1:<port>/").
kit::FakeReply forward(const std::string& url, const std::string& body) {
  const std::string rest = url.substr(std::string("http://").size());
  const std::size_t colon = rest.find(':');
  const std::size_t slash = rest.find('/', colon);
  const int port = std::stoi(rest.substr(colon + 1, slash - colon - 1));
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(60, 0);
  const httplib::Result result = client.Post("/", body, "application/json");
  if (!result) {
    return kit::FakeReply::json(Json{{"error", "forward failed"}}, 502);
  }
  return kit::FakeReply::text(result->body, result->status, "application/json");
}

}  // namespace

int main() {
  tavrin::SystemClock wall;
  // A mint that is a real public key, as PumpPortal asks.
  kit::ScriptedToken token{kit::random_address(), "LIVE", "Live Token",
                           kit::PricePath::flat(0.0010), std::nullopt};
  kit::ScriptedMarket market({token}, wall, wall.now_ms());
  kit::FakeSolanaCluster cluster;
  kit::FakePumpPortal pump(cluster);
  const tavrin::solana::Keypair wallet = kit::test_wallet(11);
  cluster.set_lamports(wallet.public_key_base58(), 5'000'000'000);

  // The SOL/USD price the live sizing and accounting read (DexScreener's SOL pairs).
  market.dexscreener().on("GET", "/latest/dex/tokens/So11111111111111111111111111111111111111112",
                          [](const kit::RecordedRequest&) {
                            kit::DexPairFields sol;
                            sol.mint = "So11111111111111111111111111111111111111112";
                            sol.symbol = "SOL";
                            sol.name = "Wrapped SOL";
                            sol.price_usd = kit::ScriptedMarket::SOL_USD;
                            sol.price_native = kit::ScriptedMarket::SOL_USD;
                            sol.quote_mint = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
                            sol.quote_symbol = "USDC";
                            sol.liquidity_usd = 50'000'000;
                            return kit::FakeReply::json(kit::dex_pairs_reply({kit::dex_pair(sol)}));
                          });
  const std::string market_rpc = market.environment().at("SOLANA_RPC_URL");
  const std::string cluster_rpc = cluster.url();
  kit::FakeService router;
  router.on("POST", "/", [&](const kit::RecordedRequest& request) {
    std::string method;
    try {
      method = request.json().value("method", "");
    } catch (const std::exception&) {
    }
    return forward(method == "getTokenSupply" ? market_rpc : cluster_rpc, request.body);
  });

  Json env = Json::object();
  for (const auto& [name, value] : market.environment()) {
    env[name] = value;
  }
  env["SOLANA_RPC_URL"] = router.base_url() + "/";
  env["PUMPPORTAL_TRADE_URL"] = pump.url();
  std::cout << Json{{"env", env},
                    {"mint", token.mint},
                    {"wallet", wallet.public_key_base58()},
                    {"secret", wallet.secret_base58()}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "state") {
      std::cout << Json{{"sends", cluster.sent().size()},
                        {"lamports", cluster.lamports(wallet.public_key_base58())},
                        {"token_raw", cluster.token_raw(wallet.public_key_base58(), token.mint)},
                        {"status_polls", cluster.calls("getSignatureStatuses")},
                        {"transaction_reads", cluster.calls("getTransaction")}}
                       .dump()
                << std::endl;
    } else if (command == "slow_reads") {
      double seconds = 0;
      words >> seconds;
      cluster.delay_method("getTransaction", std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)));
      std::cout << "{\"ok\":true}" << std::endl;
    } else {
      std::cout << "{\"error\":\"unknown command\"}" << std::endl;
    }
  }
  return 0;
}
