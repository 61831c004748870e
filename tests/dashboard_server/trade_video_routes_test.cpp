/*
 * Checks that the trade video route finds a recording by trade id, journal id or signature, within
 * the account selected in the settings. The fixture journals one paper and one live entry straight
 * into a TradeRecorder, then looks them up through a router while the selected account changes.
 * The last test uses the assembled application instead, where an entry written through storage has
 * to reach the recorder without the test's help.
 */
#include "dashboard_server/trade_video_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kit/assembled_app.h"
#include "kit/test_runtime.h"
#include "kit/web_calls.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"
#include "trading_core/trade_video.h"

namespace tavrin {
namespace trade_video_routes_test {
namespace {

const std::string MINT = "MintAAAAkpVgqNWtw1y9mPR2Ug7Zq7ZfdPuhszU6npump";

// Supplies no prices or bars, so a recording is built from its journal entry alone.
class NoMarket final : public RecorderMarket {
 public:
  RecorderQuote quote_copy(const std::string&) override { return {}; }
  std::vector<Candle> completed_minute_bars(const std::string&, int64_t) override { return {}; }
};

// The identity fields are merged last, so they can add to the row or replace its defaults. The
// caller decides whether a trade is known by trade_id or by signature.
Json entry(const std::string& account, int id, Json identity) {
  Json row{{"id", id},
           {"timestamp", "2024-06-11T08:15:02+00:00"},
           {"account", account},
           {"action", "OPEN"},
           {"symbol", MINT},
           {"mint", MINT},
           {"price", 0.001},
           {"quantity", 1000.0}};
  for (const auto& [key, value] : identity.items()) {
    row[key] = value;
  }
  return row;
}

class TradeVideoRoute : public ::testing::Test {
 protected:
  TradeVideoRoute() {
    // The route asks for the settings through this function, so an account changed between
    // requests applies to the next one.
    register_trade_video_routes(router, recorder, [this]() -> SharedSettings& { return settings; });
    // Both entries use journal id 3, so an id lookup has to rely on the account. The recording's
    // ref is the account plus the identity: "paper:" + "paper:abc", and "live:" + "5xBuy".
    recorder.journal(entry("paper", 3, Json{{"trade_id", "paper:abc"}}));
    recorder.journal(entry("live", 3, Json{{"signature", "5xBuy"}}));
  }
  web::Reply get(const std::string& query) { return kit::call(router, kit::web_request("GET", "/api/trade-video" + query)); }

  kit::TestRuntime rt;
  NoMarket market;
  // Built from rt and market, so both must be declared above it.
  TradeRecorder recorder{rt.data_dir() / TRADE_VIDEO_FILE, market, rt.clock()};
  SharedSettings settings{Json{{"account", "paper"}}};
  web::Router router;
};

TEST_F(TradeVideoRoute, FindsTheSelectedAccountsRecording) {
  struct Case {
    const char* account;
    std::string query;
    const char* ref;  // nullptr: 404
  };
  // A trade_id may be the bare id or the full ref, and it also finds a trade known by its
  // signature. For a journal_id the part after the last colon counts: "a:b:3" is read as 3. An
  // identity from the other account gives 404, as does an empty query.
  const std::vector<Case> cases = {
      {"paper", "?trade_id=paper:abc", "paper:paper:abc"},
      {"paper", "?trade_id=paper:paper:abc", "paper:paper:abc"},
      {"paper", "?journal_id=3", "paper:paper:abc"},
      {"paper", "?journal_id=paper:3", "paper:paper:abc"},
      {"paper", "?journal_id=a:b:3", "paper:paper:abc"},
      {"live", "?journal_id=live:3", "live:5xBuy"},
      {"live", "?signature=5xBuy", "live:5xBuy"},
      {"live", "?trade_id=5xBuy", "live:5xBuy"},
      {"paper", "?trade_id=5xBuy", nullptr},
      {"live", "?trade_id=paper:abc", nullptr},
      {"paper", "?journal_id=4", nullptr},
      {"paper", "", nullptr},
  };
  for (const Case& c : cases) {
    settings.set("account", c.account);
    const web::Reply reply = get(c.query);
    const std::optional<Json> body = reply.json_body();
    // Stops here if there is no JSON, since the body is dereferenced below. A 404 must carry JSON
    // too.
    ASSERT_TRUE(body.has_value()) << c.query;
    if (c.ref == nullptr) {
      EXPECT_EQ(reply.status, 404) << c.account << c.query;
      EXPECT_EQ(body->dump(), Json({{"error", std::string(NO_TRADE_RECORDING)}}).dump()) << c.query;
    } else {
      ASSERT_EQ(reply.status, 200) << c.account << c.query << " " << reply.body;
      EXPECT_EQ((*body)["ref"], c.ref) << c.query;
      EXPECT_EQ((*body)["kind"], "recorded_trade_replay");
      EXPECT_EQ((*body)["pending_frames"], false);
    }
  }
}

// The assembled program: a journal append reaches the recorder and the route replays it.
TEST(TradeVideoAssembled, JournalAppendsAreReplayedThroughTheRoute) {
  kit::Assembled assembled;
  Application& app = *assembled.app;
  const Json row = app.storage().journal_entry(Json{{"account", "paper"},
                                                    {"action", "OPEN"},
                                                    {"symbol", MINT},
                                                    {"mint", MINT},
                                                    {"trade_id", "paper:wired"},
                                                    {"price", 0.001},
                                                    {"quantity", 1000.0}});
  // The recording file is there as soon as journal_entry returns, so there is no need to wait
  // before asking the route.
  EXPECT_TRUE(std::filesystem::exists(app.storage().DATA_DIR() / TRADE_VIDEO_FILE));
  const web::Reply reply = assembled.call("GET", "/api/trade-video?trade_id=paper:wired");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = *reply.json_body();
  EXPECT_EQ(body["ref"], "paper:paper:wired");
  ASSERT_EQ(body["fills"].size(), 1u);
  EXPECT_EQ(body["fills"][0]["id"], row["id"]);
  // One opening fill and no closing one, so the trade is still incomplete.
  EXPECT_EQ(body["complete"], false);
  EXPECT_EQ(assembled.call("GET", "/api/trade-video?trade_id=paper:other").status, 404);
}

}  // namespace
}  // namespace trade_video_routes_test
}  // namespace tavrin
