// The live account's quote views through the assembled application, with the swap executor
// pointed at the loopback cluster and swap service: the held position's live exit estimate in
// the position detail and the state, the live preview route, and the manual sell's fresh
// wallet read.
#include "dashboard_server/live_quote_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "agent_engine/entry_book.h"
#include "agent_engine/live_engine.h"
#include "execution_and_paper/live_quote_views.h"
#include "execution_and_paper/pumpportal_executor.h"
#include "kit/assembled_app.h"
#include "kit/solana_fakes.h"
#include "market_data/live_market.h"

namespace tavrin {
namespace live_quote_routes_test {
namespace {

// Drives the quote routes of an application on the live account, with a fake cluster and a fake
// swap service in place of the network. A desk sets balances and the SOL rate, plants quotes and
// positions straight in the market and the engine, then sends requests and compares the JSON
// replies with sums worked out by hand. The fakes are shared state: a balance changed between two
// requests shows whether the second one read the wallet again.
const std::string MINT = "FqUwnBMN1shpeqKVm7W5fN73tvrjVr19TQFFgkoFFzhq";

// Gives an empty string when the body is no JSON, has no error or holds one that is not text. The
// contains test must come first, since operator[] on a const Json may not be used with a missing
// key.
std::string error_of(const web::Reply& reply) {
  const std::optional<Json> body = reply.json_body();
  return body && body->contains("error") && (*body)["error"].is_string() ? (*body)["error"].get<std::string>() : "";
}

// The assembled application on the live account against the loopback wallet services.
struct LiveDashboard {
  // The environment callback below reads the cluster, the swap service and the wallet, so these
  // three stay declared before the assembled application; app refers into assembled and follows
  // it.
  kit::FakeSolanaCluster cluster;
  kit::FakeSwapService swap{cluster};
  solana::Keypair wallet = kit::test_wallet();
  kit::Assembled assembled{[this](EnvStore& env) {
    env.set("LIVE_TRADING_ENABLED", "true");
    env.set("SOLANA_RPC_URL", cluster.url());
    env.set("TAVRIN_JUPITER_URL", swap.url());
    env.set("JUPITER_API_KEY", "jup-test-key");
    env.set("SOLANA_PUBLIC_KEY", wallet.public_key_base58());
    env.set("SOLANA_PRIVATE_KEY", wallet.secret_json());
  }};
  Application& app = *assembled.app;

  LiveDashboard() {
    app.settings().set("account", "live");
    app.live_market().TEST_set_sol_usd(100.0, assembled.rt.clock().monotonic());
    cluster.set_lamports(wallet.public_key_base58(), 2'000'000'000);
  }
  // The quote is planted first because the result of find() is dereferenced unchecked, so the
  // record must exist by then. Status and time are then written under market.lock, which makes the
  // price a validated one of this very moment on the test clock.
  void fresh_quote(double price) {
    assembled.quoted_token(MINT, price);
    LiveMarket& market = app.live_market();
    std::lock_guard guard(market.lock);
    TokenRecord& record = *market.tokens_locked().find(MINT);
    record.quote_validation_status = "validated";
    record.price_updated_at = assembled.rt.clock().now_ms();
  }
  web::Reply get(const std::string& path) { return assembled.call("GET", path); }
};

// A verified buy of 10^6 tokens for 0.9 SOL at 100 USD per SOL, held in the wallet.
Json verified_row() {
  // The cost is 0.9 SOL times 100 = 90 USD, or 0.00009 USD for one of the 1000000 tokens, so the
  // price agrees with the cash.
  return Json{{"signature", "BuySig"},
              {"mint", MINT},
              {"price", 0.00009},
              {"amount_sol", 0.9},
              {"buy_tx_metadata_verified", true},
              {"fill_accounting_version", 2},
              {"buy_token_delta", 1000000.0},
              {"quantity", 1000000.0},
              {"buy_trade_cash_delta_sol", -0.9},
              {"entry_sol_usd", 100.0}};
}

TEST(LiveExitEstimate, ThePositionDetailAndTheStateShowTheStoredSellQuote) {
  LiveDashboard desk;
  desk.fresh_quote(0.0001);
  desk.app.engine().entries().with([](EntryState& state) { state.positions[MINT] = verified_row(); });
  const std::string path = "/api/position/" + MINT;

  // Before the executor has a sell quote there is no estimate.
  web::Reply detail = desk.get(path);
  ASSERT_EQ(detail.status, 200) << detail.body;
  EXPECT_EQ((*detail.json_body())["position"]["live_exit_estimate"], Json::object());

  // 10^12 base units at 6 decimals are the 1000000 tokens of the row, so the wallet and the
  // tracked position agree.
  desk.cluster.set_token_account(desk.wallet.public_key_base58(), MINT, "1000000000000");
  // The result is dropped; the call is made for the quote it leaves behind, which the next request
  // for the detail shows.
  desk.app.swap_executor().estimate_full_sell_sol(MINT);
  // 0.000505 SOL at 100 USD is 0.0505 USD. Proceeds of 100 less the cost of 90 and this fee give
  // 9.9495.
  const double fee = (0.0005 + 0.000005) * 100.0;
  detail = desk.get(path);
  const Json estimate = (*detail.json_body())["position"]["live_exit_estimate"];
  EXPECT_EQ(estimate["trade_id"], "BuySig");
  EXPECT_NEAR(estimate["gross_proceeds_usd"].get<double>(), 100.0, 1e-9);
  EXPECT_NEAR(estimate["pnl_usd"].get<double>(), 10.0 - fee, 1e-9);
  EXPECT_EQ(estimate["pricing_available"], true);

  const web::Reply state = desk.get("/api/state");
  ASSERT_EQ(state.status, 200);
  const Json shown = (*state.json_body())["live_positions"][MINT]["live_exit_estimate"];
  EXPECT_EQ(shown["pnl_usd"], estimate["pnl_usd"]);
  // The control room's open result is the sum of the estimates.
  const web::Reply room = desk.get("/api/control-room");
  ASSERT_EQ(room.status, 200) << room.body;
  EXPECT_EQ((*room.json_body())["metrics"]["open_pnl"], estimate["pnl_usd"]);
}

TEST(LiveWalletRoute, ReadsTheWalletAfreshOnEveryCall) {
  LiveDashboard desk;
  EXPECT_EQ((*desk.get("/api/wallet").json_body())["sol"], 2.0);
  // Within the wallet cache's 10 s a cached read would still say 2 SOL.
  desk.cluster.set_lamports(desk.wallet.public_key_base58(), 500'000'000);
  desk.cluster.set_token_account(desk.wallet.public_key_base58(), MINT, "2000000");
  const Json wallet = *desk.get("/api/wallet").json_body();
  EXPECT_EQ(wallet["sol"], 0.5);
  ASSERT_EQ(wallet["tokens"].size(), 1u);
  EXPECT_EQ(wallet["tokens"][0]["mint"], MINT);
  // Two requests, two balance calls: neither was answered from a cache, and nothing else asked the
  // cluster for the balance.
  EXPECT_EQ(desk.cluster.calls("getBalance"), 2u);
}

TEST(LivePreviewRoute, RefusesAsWrittenThenAnswersTheQueuedRoundTrip) {
  LiveDashboard desk;
  const std::string path = "/api/live-quotes/preview?mint=" + MINT + "&amount_usd=10";
  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string error;
  };
  // A missing amount gets past the number check and fails as not positive, while "ten" fails as no
  // number. The overlong mint has 65 characters and is answered like a missing one.
  const Case cases[] = {
      {"no mint", "/api/live-quotes/preview?amount_usd=10", 400, "Token mint required"},
      {"a mint too long", "/api/live-quotes/preview?mint=" + std::string(65, 'A'), 400, "Token mint required"},
      {"an amount that is no number", "/api/live-quotes/preview?mint=" + MINT + "&amount_usd=ten", 400,
       "Numeric observation required"},
      {"no amount", "/api/live-quotes/preview?mint=" + MINT, 400, "Positive USD amount and SOL/USD rate required"},
      {"above the order cap", "/api/live-quotes/preview?mint=" + MINT + "&amount_usd=25.5", 400,
       "Preview amount exceeds configured order cap"},
  };
  for (const Case& c : cases) {
    const web::Reply reply = desk.get(c.path);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(error_of(reply), c.error) << c.name;
  }
  web::Request remote = kit::web_request("GET", path);
  remote.remote_addr = "10.0.0.8";
  EXPECT_EQ(desk.assembled.call(std::move(remote)).status, 403);

  const web::Reply first = desk.get(path);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(*first.json_body(), (Json{{"account", "live"},
                                      {"mint", MINT},
                                      {"state", "pending"},
                                      {"error", "Fetching a live read-only round-trip estimate"}}));
  // An empty object has no state, so the loop makes at least one request. Its 2000 tries, 2 ms
  // apart, give the queued estimate at least 4 seconds before the assertion fails and prints the
  // last reply.
  Json ready = Json::object();
  for (int i = 0; i < 2000 && ready.value("state", "") != "ready"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ready = *desk.get(path).json_body();
  }
  ASSERT_EQ(ready["state"], "ready") << ready.dump();
  EXPECT_EQ(ready["account"], "live");
  EXPECT_EQ(ready["mint"], MINT);
  // The proceeds expected below are 10 less 0.201 USD, which is the reserve at 100 USD per SOL.
  EXPECT_EQ(ready["amount_usd"], 10.0);
  // 0.1 SOL buys and sells back 0.1 SOL at the fake's price; the reserve of 0.00201 SOL stays.
  EXPECT_NEAR(ready["estimated_sell_proceeds_usd"].get<double>(), 9.799, 1e-9);
  EXPECT_TRUE(desk.cluster.sent().empty());

  // A finished estimate exists for this path by now, yet after the switch of account the route
  // must refuse instead of showing it.
  desk.app.settings().set("account", "paper");
  const web::Reply paper = desk.get(path);
  EXPECT_EQ(paper.status, 409);
  EXPECT_EQ(error_of(paper), "Account changed; select live again");
}

TEST(ManualLiveSellWallet, EverySellReadsTheWalletAfreshAndHidesTheRpcAddress) {
  LiveDashboard desk;
  desk.fresh_quote(1.0);
  const auto sell = [&desk](double usd) {
    return desk.assembled.call("POST", "/api/trade",
                               Json{{"action", "sell"}, {"mint", MINT}, {"amount_usd", usd}, {"full_position", false}}.dump());
  };
  web::Reply reply = sell(1.0);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(error_of(reply),
            "No positive on-chain token balance was found for this mint in the connected wallet. Confirm the selected "
            "wallet and refresh balances.");

  // A balance that arrived a moment later is seen at once: the sell never reads the cache.
  desk.cluster.set_token_account(desk.wallet.public_key_base58(), MINT, "2000000");
  // 2000000 base units are 2 tokens, worth 2 USD at the price of 1.0, so a sale of 5 USD is too
  // much.
  reply = sell(5.0);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(error_of(reply),
            "Sell amount exceeds the estimated wallet holding value ($2.00000000). Refresh balances and try again.");

  // The error body carries the cluster's address; without it the check below that the reply hides
  // the address would prove nothing.
  desk.cluster.fail_method("getBalance", 503, "{\"error\":\"overloaded at " + desk.cluster.url() + "\"}");
  reply = sell(1.0);
  EXPECT_EQ(reply.status, 502);
  const std::string text = error_of(reply);
  EXPECT_EQ(text.rfind("RPC balance refresh failed; sell blocked until a fresh balance is available: ", 0), 0u) << text;
  EXPECT_EQ(text.find(desk.cluster.url()), std::string::npos) << text;
  EXPECT_TRUE(desk.cluster.sent().empty());
}

}  // namespace
}  // namespace live_quote_routes_test
}  // namespace tavrin
