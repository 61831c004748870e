/*
 * Runs the live entry services over a real market service, team, rotation, pause and storage, and
 * checks both what passes through and what is refused. The fixture builds the components in order
 * and hands them to the services as one set of parts. Tests then act on one side and look at the
 * other: a pause started directly must show through the services, and a pending buy saved through
 * the services must appear in storage. Calls with nothing behind them must throw or report not
 * ready, so that absence never reads as approval. A separate test pins the UTC day text.
 */
#include "agent_engine/entry_services_live.h"

#include <gtest/gtest.h>

#include "agent_engine/live_buy.h"
#include "agent_team/eight_bots.h"
#include "execution_and_paper/executor.h"
#include "execution_and_paper/paper_team_bridge.h"
#include "kit/fake_service.h"
#include "kit/market_setup.h"
#include "kit/test_runtime.h"
#include "market_data/live_market.h"
#include "platform/http_client.h"
#include "trading_core/activity_record.h"
#include "trading_core/entry_controls.h"
#include "trading_core/storage.h"
#include "trading_core/trade_rotation.h"

namespace tavrin {
namespace entry_services_live_test {
namespace {

const std::string MINT = kit::numbered_mint("Es", 1);

// The services over a real market service, entry team, rotation and buy pause, with the
// process's disabled executor.
class LiveEntryServicesTest : public ::testing::Test {
 protected:
  // The services come last because their parts are made by dereferencing the pointers filled above
  // them; moving that step up would dereference a null pointer.
  void SetUp() override {
    market = kit::open_market(kit::market_options(rt.clock(), env, rt.data_dir(), dex.base_url(), http), settings);
    storage = std::make_unique<Storage>(rt.root(), rt.clock());
    ledger = std::make_unique<ActivityRecord>(rt.root() / "activity.sqlite3", rt.clock());
    team = make_bot_team(*ledger, rt.clock(), phases);
    rotation = std::make_unique<TradeRotation>(*storage, rt.clock());
    pause = std::make_unique<EntryPause>(settings, rt.clock());
    services = std::make_unique<LiveEntryServices>(LiveEntryParts{
        .market = *market,
        .team = *team,
        .rotation = *rotation,
        .pause = *pause,
        .executor = executor,
        .storage = *storage,
        .env = env,
        .settings = [this]() -> SharedSettings& { return settings; },
        .clock = rt.clock()});
  }
  // The services were given the market, so they go first. The remaining members are destroyed in
  // reverse order of declaration.
  void TearDown() override {
    services.reset();
    market.reset();
  }

  kit::TestRuntime rt;
  kit::FakeService dex;
  CurlHttpClient http;
  EnvStore env;
  SharedSettings settings{Json{{"account", "live"}, {"bot_enabled", true}}};
  std::unique_ptr<LiveMarket> market;
  std::unique_ptr<Storage> storage;
  std::unique_ptr<ActivityRecord> ledger;
  ReviewPhaseCache phases;
  std::shared_ptr<const BotTeam> team;
  std::unique_ptr<TradeRotation> rotation;
  std::unique_ptr<EntryPause> pause;
  DisabledExecutor executor;
  std::unique_ptr<LiveEntryServices> services;
};

TEST_F(LiveEntryServicesTest, MissingLaterPartsRefuseInsteadOfPassing) {
  TokenRecord token;
  token.mint = MINT;
  // Written as a try block instead of EXPECT_THROW because the refusal text is compared as well as
  // the exception type.
  try {
    services->entry_evidence(MINT, 0.1, 250.0, settings.snapshot(), token);
    ADD_FAILURE() << "evidence passed without an evidence source";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), ENTRY_EVIDENCE_UNAVAILABLE);
  }
  EXPECT_THROW(services->record_confirmed_buy(ConfirmedBuy{MINT, 0.01, "sig", 25.0, 0.1, Json::object()}),
               RuntimeError);
  EXPECT_FALSE(services->metered_allowance_exhausted());
  EXPECT_EQ(services->paper_market(), nullptr);
}

TEST_F(LiveEntryServicesTest, WalletWithoutASnapshotIsNeverReady) {
  // A SOL price of 250 is supplied, so the price cannot be the reason for the not-ready answer.
  const Json risk = services->wallet_accounting(250.0);
  EXPECT_EQ(risk["ready"], false);
}

TEST_F(LiveEntryServicesTest, PauseRotationAndPendingFileReachTheRealComponents) {
  EXPECT_FALSE(services->entry_pause_running());
  pause->start(5.0);
  EXPECT_TRUE(services->entry_pause_running());

  EXPECT_FALSE(services->momentum_inputs(MINT).token.has_value());
  EXPECT_FALSE(services->rotation_block(MINT, Json::object()).has_value());

  const Json pending{{"signature", "sig-1"}, {"mint", MINT}, {"amount_sol", 0.1}, {"submitted_at", 1.5}};
  services->save_pending_buy(pending);
  // The saved record is read back twice, through PendingBuyFile and as raw JSON under its file
  // name, which pins both the wrapper and the storage key. After clearing, load gives null, not an
  // empty object.
  EXPECT_EQ(PendingBuyFile(*storage).load(), pending);
  EXPECT_EQ(storage->load_json(LIVE_PENDING_BUY_FILE, Json::object()), pending);
  services->clear_pending_buy();
  EXPECT_TRUE(PendingBuyFile(*storage).load().is_null());
}

TEST(LiveEntryServicesDay, UtcDate) {
  // 1'700'006'400'000 is exactly 19'676 days of 86'400'000 ms, the first millisecond of 15
  // November; one millisecond less still belongs to the 14th.
  EXPECT_EQ(utc_day(0), "1970-01-01");
  EXPECT_EQ(utc_day(1'700'000'000'000), "2023-11-14");
  EXPECT_EQ(utc_day(1'700'006'399'999), "2023-11-14");
  EXPECT_EQ(utc_day(1'700'006'400'000), "2023-11-15");
}

}  // namespace
}  // namespace entry_services_live_test
}  // namespace tavrin
