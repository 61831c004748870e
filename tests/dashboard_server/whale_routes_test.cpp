// The wallet watchers as the assembled application wires them: "/api/whales" with its guards
// and refusals, the whale tracker over the executor's RPC and the market service's DexScreener
// fetch, the wallet monitor in the state and the connection status, its reconfiguration when a
// watch address is saved, its connection test, and the session's pause flag and restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dashboard_server/frontend.h"
#include "dashboard_server/session_services.h"
#include "dashboard_server/trade_routes.h"
#include "execution_and_paper/helius_monitor.h"
#include "execution_and_paper/whale_tracker.h"
#include "kit/assembled_app.h"
#include "kit/solana_fakes.h"

namespace whale_routes_test {
namespace {

using namespace tavrin;

// A reply without a JSON body and a JSON object without the key both give an empty text, so a
// comparison with a refusal text fails with a readable mismatch.
std::string error_of(const web::Reply& reply) {
  const std::optional<Json> body = reply.json_body();
  return body ? body->value("error", "") : "";
}

// The application with the Solana RPC and the Helius RPC on two loopback clusters and
// DexScreener on a fake.
struct Rig {
  // The fakes and the watched address are declared before `app` because the callback given to
  // `app` reads them, and members are built in declaration order. Destruction runs the other way,
  // so the application goes first, while the servers it calls still exist.
  kit::FakeSolanaCluster solana;
  kit::FakeSolanaCluster helius;
  kit::FakeService dexscreener;
  std::string watched = kit::test_wallet(21).public_key_base58();
  // The two RPC addresses point at separate clusters, so a balance or a failure set on `helius`
  // does not touch what the whale tracker reads from `solana`.
  kit::Assembled app{[this](EnvStore& env) {
    env.set("SOLANA_RPC_URL", solana.url());
    env.set("TAVRIN_HELIUS_RPC_URL", helius.service().base_url());
    env.set("TAVRIN_DEXSCREENER_URL", dexscreener.base_url());
    env.set("HELIUS_API_KEY", "helius-route-key");
    env.set("HELIUS_WATCH_ADDRESS", watched);
  }};

  // A wrong status is recorded but does not end the test; the caller still gets the reply. A body
  // that is not JSON comes back as a null value.
  Json post(const Json& body, int status = 200) {
    const web::Reply reply = app.call("POST", "/api/whales", body.dump());
    EXPECT_EQ(reply.status, status) << reply.body;
    return reply.json_body().value_or(Json());
  }
  // The reply is dereferenced unchecked, so this suits only tests in which the state route answers
  // with JSON.
  Json state() {
    app.rt.clock().advance_ms(2000);  // past the state's and the connection status's reuse
    return *app.call("GET", "/api/state").json_body();
  }
};

TEST(WhaleRoute, AddAndRemoveAnswerTheSnapshotAndRefusalsCarryTheirTexts) {
  Rig rig;
  Json snapshot = *rig.app.call("GET", "/api/whales").json_body();
  EXPECT_EQ(snapshot["wallets"], Json::array());
  EXPECT_EQ(snapshot["position_status"], "confirmed");
  EXPECT_EQ(snapshot["running"], false);  // market services are stopped

  const std::string whale = kit::test_wallet(30).public_key_base58();
  // The label must come back character for character, markup included: the answer holds the raw
  // text and not an HTML-escaped form of it.
  Json reply = rig.post(Json{{"action", "add"}, {"address", whale}, {"label", "<script>alert(1)</script>"}});
  EXPECT_EQ(reply["ok"], true);
  ASSERT_EQ(reply["wallets"].size(), 1u);
  EXPECT_EQ(reply["wallets"][0]["address"], whale);
  EXPECT_EQ(reply["wallets"][0]["label"], "<script>alert(1)</script>");
  EXPECT_EQ(reply["interval_seconds"], 5);
  // Without a label.
  reply = rig.post(Json{{"action", "add"}, {"address", kit::test_wallet(31).public_key_base58()}});
  EXPECT_EQ(reply["wallets"][1]["label"], "");

  // Forty-four 'z' characters have a plausible length for base58 but decode to 58^44 - 1, which is
  // above 2^256 and so needs 33 bytes. The other rows leave out the address, name an unknown
  // action, send an array instead of an object, or leave out the action.
  const std::vector<std::pair<Json, std::string>> refusals = {
      {Json{{"action", "add"}, {"address", std::string(44, 'z')}}, "Enter a valid 32-byte Solana wallet address"},
      {Json{{"action", "add"}}, "Enter a valid 32-byte Solana wallet address"},
      {Json{{"action", "rename"}, {"address", whale}}, "Choose add or remove"},
      {Json::array({"add"}), "Choose add or remove"},
      {Json{{"address", whale}}, "Choose add or remove"},
  };
  for (const auto& [body, text] : refusals) {
    EXPECT_EQ(rig.post(body, 400).value("error", ""), text) << body.dump();
  }
  EXPECT_EQ(rig.app.call("POST", "/api/whales", "not json").status, 400);
  // Two wallets are tracked already, so these eight bring the count to exactly ten. Had one of the
  // refused calls above stored a wallet, the last of these would hit the limit and fail the 200
  // check inside `post`.
  for (uint8_t i = 0; i < 8; ++i) {
    rig.post(Json{{"action", "add"}, {"address", kit::test_wallet(static_cast<uint8_t>(40 + i)).public_key_base58()}});
  }
  EXPECT_EQ(rig.post(Json{{"action", "add"}, {"address", kit::test_wallet(60).public_key_base58()}}, 400)["error"],
            "Track at most 10 wallets per client");

  // Ten less one is nine, which also shows that the refused eleventh wallet was not stored.
  reply = rig.post(Json{{"action", "remove"}, {"address", whale}});
  EXPECT_EQ(reply["wallets"].size(), 9u);
  EXPECT_EQ(rig.app.rt.env().get_or("HELIUS_API_KEY", ""), "helius-route-key");
}

TEST(WhaleRoute, OtherPeersAndCrossOriginPostsAreRefused) {
  Rig rig;
  // The peer's address alone decides here: a read is refused just as a change is, and with the
  // same text.
  for (const char* method : {"GET", "POST"}) {
    web::Request far = kit::web_request(method, "/api/whales", R"({"action":"remove","address":"x"})");
    far.remote_addr = "10.0.0.7";
    const web::Reply reply = rig.app.call(far);
    EXPECT_EQ(reply.status, 403) << method;
    EXPECT_EQ(error_of(reply), std::string(LOCAL_ONLY_REFUSED)) << method;
  }
  const std::string add = Json{{"action", "add"}, {"address", kit::test_wallet(30).public_key_base58()}}.dump();
  // Either header is enough on its own to refuse the change, so each is sent without the other.
  // The body is a valid addition, which leaves the header as the only ground for refusal.
  for (const auto& [header, value] : std::vector<std::pair<std::string, std::string>>{
           {"Referer", "https://evil.example/x"}, {"Sec-Fetch-Site", "cross-site"}}) {
    const web::Reply reply =
        rig.app.call(kit::with_header(kit::web_request("POST", "/api/whales", add), header, value));
    EXPECT_EQ(reply.status, 403) << header;
    EXPECT_EQ(error_of(reply), SAME_ORIGIN_CONTROLS) << header;
  }
  // A same-origin page may read it.
  EXPECT_EQ(rig.app.call(kit::with_header(kit::web_request("GET", "/api/whales"), "Origin", "https://evil.example")).status,
            200);
  // Asking the tracker itself catches a route that answers 403 but has already stored the wallet.
  EXPECT_EQ(rig.app.app->whale_tracker().snapshot()["wallets"], Json::array());
}

TEST(WhaleRoute, TheAssembledTrackerReadsTheExecutorsRpcAndNamesTokensThroughTheMarketService) {
  Rig rig;
  const std::string whale = kit::test_wallet(30).public_key_base58();
  const std::string mint = kit::random_address();
  // The fake is told about this mint before the trade exists, so the lookup made for the new event
  // finds a name and a symbol.
  rig.dexscreener.reply("GET", "/latest/dex/tokens/" + mint,
                        kit::FakeReply::json(Json{{"pairs", Json::array({Json{{"baseToken",
                                                                               {{"address", mint},
                                                                                {"name", "Deep Fish"},
                                                                                {"symbol", "DEEP"}}}}})}}));
  rig.post(Json{{"action", "add"}, {"address", whale}, {"label", "Whale"}});
  WhaleTracker& tracker = rig.app.app->whale_tracker();
  tracker.poll_wallet(whale);  // the baseline (the session is stopped, so the thread does not poll)
  // The wallet's balance falls by 250,005,000 lamports, which is 0.25 SOL plus the fee of 5,000.
  // It held no tokens before and holds 42,000,000 base units after; with 6 decimals that is the
  // quantity of 42.0 expected below.
  Json tx{{"blockTime", 1'700'000'500},
          {"meta",
           {{"err", nullptr},
            {"fee", 5000},
            {"logMessages", Json::array({"Program log: Instruction: Buy"})},
            {"preBalances", Json::array({5'000'000'000})},
            {"postBalances", Json::array({4'749'995'000})},
            {"preTokenBalances", Json::array()},
            {"postTokenBalances",
             Json::array({Json{{"owner", whale}, {"mint", mint}, {"uiTokenAmount", {{"amount", "42000000"}, {"decimals", 6}}}}})}}},
          {"transaction", {{"message", {{"accountKeys", Json::array({Json{{"pubkey", whale}, {"signer", true}}})}}}}}};
  // The transaction is recorded after the baseline poll, so the second poll meets it as new
  // activity.
  rig.solana.record_transaction("WhaleSig" + std::string(70, 'q'), {whale}, tx);
  tracker.poll_wallet(whale);
  const Json snapshot = *rig.app.call("GET", "/api/whales").json_body();
  ASSERT_EQ(snapshot["events"].size(), 1u);
  const Json& event = snapshot["events"][0];
  EXPECT_EQ(event["name"], "Deep Fish");
  EXPECT_EQ(event["symbol"], "DEEP");
  EXPECT_EQ(event["status"], "BUY");
  EXPECT_DOUBLE_EQ(event["quantity"].get<double>(), 42.0);
  // The token is looked up once for the whole run; neither the second poll nor the snapshot route
  // asks again.
  EXPECT_EQ(rig.dexscreener.count("/latest/dex/tokens/.*"), 1u);
}

TEST(WalletMonitorWiring, TheStateAndTheConnectionStatusShowTheMonitorsSnapshot) {
  Rig rig;
  // The balance is on the cluster from the start, yet the first state must not show it: nothing is
  // read until `poll_once` runs. Then 4,000,000,000 lamports appear as 4.0 SOL.
  rig.helius.set_lamports(rig.watched, 4'000'000'000);
  Json state = rig.state();
  EXPECT_EQ(state["onchain_monitor"]["status"], "Waiting for first confirmed wallet snapshot");
  EXPECT_EQ(state["onchain_monitor"]["watch_address"], rig.watched);
  rig.app.app->wallet_monitor().poll_once();
  state = rig.state();
  EXPECT_EQ(state["onchain_monitor"]["status"], "Monitoring");
  EXPECT_DOUBLE_EQ(state["onchain_monitor"]["sol"].get<double>(), 4.0);
  EXPECT_EQ(state["connections"]["helius_monitor"]["status"], "Monitoring");
  EXPECT_EQ(state["connections"]["helius_configured"], true);
  // No reply carries the key.
  EXPECT_EQ(state.dump().find("helius-route-key"), std::string::npos);

  // Saving a new watch address reconfigures the monitor: the old wallet's fields go at once.
  const std::string other = kit::test_wallet(22).public_key_base58();
  const web::Reply saved = rig.app.call("POST", "/api/connections", Json{{"helius_watch_address", other}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  state = rig.state();
  EXPECT_EQ(state["onchain_monitor"]["status"], "Waiting for first confirmed wallet snapshot");
  EXPECT_EQ(state["onchain_monitor"]["watch_address"], other);
  // The field must be absent, not just zero: a balance left over from the old wallet would be
  // shown under the new address.
  EXPECT_FALSE(state["onchain_monitor"].contains("sol"));
}

TEST(WalletMonitorWiring, TheHeliusConnectionTestAsksTheMonitor) {
  Rig rig;
  web::Reply reply = rig.app.call("POST", "/api/connections/test", R"({"target":"helius"})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ((*reply.json_body())["message"], "Helius mainnet RPC connected. Wallet monitoring is read-only.");
  // The 429 from the RPC is not passed on as it is. The route answers 502, and the text tells the
  // user about the rate limit.
  rig.helius.fail_method("getHealth", 429);
  reply = rig.app.call("POST", "/api/connections/test", R"({"target":"helius"})");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(error_of(reply), "Helius rate or credit limit reached; monitoring is temporarily paused.");
}

TEST(WalletMonitorWiring, TheSessionPausesAndResumesTheMonitor) {
  Rig rig;
  SessionServices& services = rig.app.app->session_services();
  // The flag is set through the session services and read from the monitor itself, so the test
  // covers the link between the two. Both directions are checked, because a flag that could only
  // be set would leave the monitor paused after a restart.
  services.pause_market_services(true);
  EXPECT_TRUE(rig.app.app->wallet_monitor().services_paused());
  services.pause_market_services(false);
  EXPECT_FALSE(rig.app.app->wallet_monitor().services_paused());
}

}  // namespace
}  // namespace whale_routes_test
