// The assembled application on the live account reads the swap executor's wallet: the guided
// setup sees the configured wallet, and the dashboard state and the portfolio curve value the
// executor's cached wallet summary under the wallet's own public key.
#include "dashboard_server/app.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>

#include "execution_and_paper/executor_config.h"
#include "execution_and_paper/pumpportal_executor.h"
#include "kit/assembled_app.h"
#include "kit/solana_fakes.h"
#include "market_data/live_market.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace app_live_wallet_test {
namespace {

const std::string MINT = "HeldWalletMint1111111111111111111111111111";

// Member order matters here. The lambda runs while `assembled` is being built and reads `cluster`
// and `wallet` through `this`, so both must be declared above it. Destruction runs in reverse, so
// the application goes away before the fake cluster whose URL it was given.
struct LiveWallet {
  kit::FakeSolanaCluster cluster;
  solana::Keypair wallet = kit::test_wallet();
  kit::Assembled assembled{[this](EnvStore& env) {
    env.set("LIVE_TRADING_ENABLED", "true");
    env.set("SOLANA_RPC_URL", cluster.url());
    env.set("SOLANA_PUBLIC_KEY", wallet.public_key_base58());
    env.set("SOLANA_PRIVATE_KEY", wallet.secret_json());
  }};
  Application& app = *assembled.app;

  // Runs once the application is assembled. It selects the live account and fixes the numbers the
  // valuation test relies on: 2'000'000'000 lamports are 2 SOL, worth $200 at $100 each.
  LiveWallet() {
    app.settings().set("account", "live");
    app.live_market().TEST_set_sol_usd(100.0, assembled.rt.clock().monotonic());
    cluster.set_lamports(wallet.public_key_base58(), 2'000'000'000);
  }
  // A status other than 200 is recorded as a failure without ending the test, and a body that is
  // not JSON comes back as an empty object.
  Json get(const std::string& path) {
    const web::Reply reply = assembled.call("GET", path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body.substr(0, 300);
    const std::optional<Json> body = reply.json_body();
    return body ? *body : Json::object();
  }
};

TEST(AssembledLiveWallet, GuidedSetupSeesTheWalletAndFinishesAfterTheWalletTest) {
  LiveWallet desk;
  const Json status = desk.get("/api/setup");
  EXPECT_EQ(status["wallet"], short_wallet(desk.wallet.public_key_base58())) << status;

  // The same body is posted twice, so the only thing that differs between the refused and the
  // accepted attempt is the wallet test run in between.
  const std::string finish = R"({"acknowledge": true})";
  // Without a wallet test the configured wallet is still refused.
  web::Reply done = desk.assembled.call("POST", "/api/setup/complete", finish);
  EXPECT_EQ(done.status, 400) << done.body;
  EXPECT_EQ(done.json_body().value_or(Json())["error"],
            "Save your wallet and run Test wallet & RPC before finishing live setup.");

  const web::Reply tested = desk.assembled.call("POST", "/api/connections/test", R"({"target": "wallet"})");
  // Fatal checks, because finishing the setup can only succeed once this wallet test has passed.
  ASSERT_EQ(tested.status, 200) << tested.body;
  ASSERT_EQ(tested.json_body().value_or(Json())["ok"], true) << tested.body;
  EXPECT_EQ(desk.get("/api/setup")["wallet_tested"], true);
  done = desk.assembled.call("POST", "/api/setup/complete", finish);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json_body().value_or(Json())["account"], "live");
}

TEST(AssembledLiveWallet, StateAndCurveValueTheCachedWalletUnderItsPublicKey) {
  LiveWallet desk;
  // The held token needs a quote as well as a balance; without a price it could add nothing to the
  // portfolio value checked further down.
  desk.assembled.quoted_token(MINT, 0.001);
  desk.cluster.set_token_account(desk.wallet.public_key_base58(), MINT, "5000000");
  // The session's wallet refresh fills the executor's cache; the dashboard reads only that.
  desk.app.swap_executor().wallet_summary(true);
  // Taken after the forced refresh, so it already includes that refresh's own reads and serves as
  // the baseline for the two dashboard requests.
  const std::size_t balance_reads = desk.cluster.calls("getBalance");

  const Json state = desk.get("/api/state");
  EXPECT_EQ(state["live_wallet"]["sol"], 2.0) << state["live_wallet"];
  // Fatal, since the next line indexes the first element.
  ASSERT_EQ(state["live_wallet"]["tokens"].size(), 1u) << state["live_wallet"];
  EXPECT_EQ(state["live_wallet"]["tokens"][0]["mint"], MINT);

  const Json curve = desk.get("/api/portfolio/history?period=live");
  EXPECT_EQ(curve["account"], "live");
  // The SOL part is 2.0 × $100 = $200. What is left after subtracting it must come from the token,
  // so a curve that counted SOL alone would give 0 and fail the check below.
  const double tokens_usd = curve["value"].get<double>() - 200.0;
  EXPECT_GT(tokens_usd, 0.0) << curve;
  // An unchanged count shows that neither the state nor the curve request asked the cluster for
  // the SOL balance again.
  EXPECT_EQ(desk.cluster.calls("getBalance"), balance_reads) << "the dashboard made an RPC call";

  // The null default makes a file that was never written fail the object check, instead of passing
  // as an empty history.
  const Json file = desk.app.storage().load_json("portfolio_history.json", Json(nullptr));
  ASSERT_TRUE(file.is_object()) << file;
  EXPECT_TRUE(file.contains("live:" + desk.wallet.public_key_base58())) << file;
  // A key ending at the colon would mean the curve was stored without its wallet, so histories of
  // different wallets would share one entry.
  EXPECT_FALSE(file.contains("live:")) << file;
}

}  // namespace
}  // namespace app_live_wallet_test
}  // namespace tavrin
