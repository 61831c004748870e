// The scripted market with the live path's chain and swap fakes, as a process of its own, so
// that they outlive a tavrin-server killed in the middle of a trade: the scripted market's one
// token (climbing 0.8 % a minute over the last eight minutes to the swap fakes' own rate,
// 0.00015 USD at 150 USD a SOL, then flat: a completed breakout the entry team buys, filled at
// its market price; after the "turn" command it climbs 6 % within three seconds), a Solana cluster holding a funded test wallet, the
// PumpPortal fake, the PumpPortal data socket and one JSON-RPC address in front of both RPC
// fakes (the market's token supply reads go to the scripted market, everything else to the
// cluster).
//
// Prints one line of JSON on standard output, {"env": {name: value}, "mint", "wallet",
// "secret"} (the settings that point tavrin-server at the fakes, all on loopback, and the
// test wallet's address and secret), then reads commands, one a line, answering each with one
// line of JSON:
//   "state"          {"sends", "dropped", "buy_requests", "sell_requests" (PumpPortal's transaction
//                    requests by action), "lamports", "token_raw", "status_polls",
//                    "transaction_reads"}
//   "slow_reads <s>" getTransaction answers only after <s> seconds (0: at once)
//   "wallet_delta <signature>"  {"lamports"}: what the landed transaction changed the wallet's
//                    lamports by, fee included (null when it did not land)
//   "turn"           the token climbs 6 % from its price now, within three seconds
//   "processed_polls <n>"  a landed signature's status is "processed" for its first <n>
//                    polls before "confirmed" (a confirmation held back; 0: at once)
//   "drop_sends <n>" the next <n> sent transactions are answered with their signature but
//                    never land
//   "fail <method> <status>"  every call of the RPC method answers this HTTP status (0 clears)
//   "build_as honest|foreign_fee_payer"  how PumpPortal builds its transactions
//   "socket_garbage" the data socket sends malformed, binary and oversized messages ("ok"
//                    only when a client was connected)
//   "socket_open"    {"ok"}: a client is connected to the data socket now
// It ends when its input closes.
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

#include "kit/canned_replies.h"
#include "kit/fake_data_socket.h"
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
  kit::PricePath climbing;
  constexpr int64_t MINUTE = 60'000;
  // The swap fakes fill at 1 lamport per 1000 raw units: 1e-6 SOL a whole token.
  const double fill_usd = 1e-6 * kit::ScriptedMarket::SOL_USD;
  const double base = fill_usd / std::pow(1.008, 10);
  climbing.points.emplace_back(-180 * MINUTE, base);
  double price = base;
  for (int minute = -8; minute <= 2; ++minute) {
    climbing.points.emplace_back(static_cast<int64_t>(minute) * MINUTE, price);
    price *= 1.008;
  }
  kit::ScriptedToken token{kit::random_address(), "LIVE", "Live Token", climbing, std::nullopt};
  token.after_turn = kit::PricePath{{{0, 1.0}, {3000, 1.06}}};
  kit::ScriptedMarket market({token}, wall, wall.now_ms());
  kit::FakeSolanaCluster cluster;
  kit::FakePumpPortal pump(cluster);
  kit::FakeDataSocket data_socket;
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
  env["PUMPPORTAL_WS_URL"] = data_socket.url("/api/data");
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
      int buys = 0;
      int sells = 0;
      for (const kit::RecordedRequest& request : pump.recorded()) {
        const Json body = Json::parse(request.body, nullptr, false);
        const std::string action = body.is_object() ? body.value("action", "") : "";
        buys += action == "buy" ? 1 : 0;
        sells += action == "sell" ? 1 : 0;
      }
      std::cout << Json{{"sends", cluster.sent().size()},
                        {"dropped", cluster.dropped()},
                        {"buy_requests", buys},
                        {"sell_requests", sells},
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
    } else if (command == "wallet_delta") {
      std::string signature;
      words >> signature;
      const Json reply = cluster.transaction_reply(signature);
      Json delta = nullptr;
      if (reply.is_object() && reply.contains("meta")) {
        // The wallet pays the fee, so it is the first account.
        delta = reply["meta"]["postBalances"][0].get<int64_t>() - reply["meta"]["preBalances"][0].get<int64_t>();
      }
      std::cout << Json{{"lamports", delta}}.dump() << std::endl;
    } else if (command == "drop_sends") {
      int count = 0;
      words >> count;
      cluster.drop_next_sends(count);
      std::cout << "{\"ok\":true}" << std::endl;
    } else if (command == "turn") {
      market.turn();
      std::cout << "{\"ok\":true}" << std::endl;
    } else if (command == "processed_polls") {
      int polls = 0;
      words >> polls;
      cluster.processed_polls_before_confirmed(polls);
      std::cout << "{\"ok\":true}" << std::endl;
    } else if (command == "fail") {
      std::string method;
      int status = 0;
      words >> method >> status;
      cluster.fail_method(method, status, "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":429,\"message\":\"Too many requests\"}}");
      std::cout << "{\"ok\":true}" << std::endl;
    } else if (command == "build_as") {
      std::string form;
      words >> form;
      pump.build_as(form == "foreign_fee_payer" ? kit::BuiltTransaction::ForeignFeePayer : kit::BuiltTransaction::Honest);
      std::cout << "{\"ok\":true}" << std::endl;
    } else if (command == "socket_garbage") {
      const bool open = data_socket.open_connections() > 0;
      data_socket.send("{\"mint\": ");
      data_socket.send("not json at all \xff\xfe");
      data_socket.send_json(Json{{"txType", "create"}, {"mint", 42}, {"vSolInBondingCurve", "many"}});
      data_socket.send_json(Json::array({1, 2, 3}));
      data_socket.send(std::string(200000, '['));
      data_socket.send_binary(std::string(64, '\0'));
      data_socket.send_large(4 * 1024 * 1024);
      // Garbage nobody received proves nothing: ok only with a client connected.
      std::cout << Json{{"ok", open}, {"connections", data_socket.connections()}}.dump() << std::endl;
    } else if (command == "socket_open") {
      std::cout << Json{{"ok", data_socket.open_connections() > 0}, {"connections", data_socket.connections()}}.dump()
                << std::endl;
    } else {
      std::cout << "{\"error\":\"unknown command\"}" << std::endl;
    }
  }
  return 0;
}
