// The assembled application with the launchpad socket pointed at the loopback fake: a token the
// stream announces shows in the dashboard's token list, its trades in the market events, and
// the stop of market services closes the socket.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kit/assembled_app.h"
#include "kit/fake_data_socket.h"
#include "market_data/live_market.h"
#include "market_data/stream_budget.h"

namespace tavrin {
namespace pump_stream_app_test {
namespace {

using namespace std::chrono_literals;
using kit::FakeDataSocket;
namespace pump = kit::pump;

Json state(kit::Assembled& assembled) {
  const web::Reply reply = assembled.call("GET", "/api/state");
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.json_body().value_or(Json::object());
}

const Json* listed(const Json& reply, const std::string& mint) {
  const auto list = reply.find("discovered_tokens");
  if (list == reply.end() || !list->is_array()) {
    return nullptr;
  }
  for (const Json& token : *list) {
    if (token.value("mint", "") == mint) {
      return &token;
    }
  }
  return nullptr;
}

TEST(AssembledPumpStream, AStreamedTokenReachesTheTokenListAndAStopClosesTheSocket) {
  FakeDataSocket fake;
  kit::Assembled assembled;
  assembled.rt.env().set("PUMPPORTAL_WS_URL", fake.url());
  Application& app = *assembled.app;
  // The allowance sits beside the market cache.
  ASSERT_NE(app.live_market().stream_allowance(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(app.live_market().price_store().path().parent_path() /
                                      std::string(STREAM_USAGE_FILE)));

  ASSERT_EQ(assembled.call("POST", "/api/session/start", R"({"action": "start"})").status, 200);
  ASSERT_TRUE(FakeDataSocket::wait_until([&] { return fake.received().size() >= 2; }, 10000ms));
  EXPECT_EQ(fake.received_json()[0]["method"], "subscribeNewToken");
  EXPECT_EQ(fake.received_json()[1]["method"], "subscribeMigration");

  const std::string mint = pump::mint(7);
  fake.send_json(pump::new_token(mint, "STRM", "Streamed Token"));
  fake.send_json(pump::trade(mint, "buy", 0.75));
  ASSERT_TRUE(FakeDataSocket::wait_until([&] { return app.live_market().token_copy(mint).has_value(); }, 10000ms));
  // The dashboard reuses a state build for a moment; time moves on between reads.
  Json reply;
  ASSERT_TRUE(FakeDataSocket::wait_until(
      [&] {
        assembled.rt.clock().advance_ms(2000);
        reply = state(assembled);
        return listed(reply, mint) != nullptr;
      },
      10000ms));
  const Json& token = *listed(reply, mint);
  EXPECT_EQ(token["symbol"], "STRM");
  EXPECT_EQ(token["name"], "Streamed Token");
  EXPECT_EQ(token["dex"], std::string(PUMP_DEX_LABEL));
  ASSERT_TRUE(FakeDataSocket::wait_until(
      [&] {
        assembled.rt.clock().advance_ms(2000);
        for (const Json& event : state(assembled).value("live_events", Json::array())) {
          if (event.value("type", "") == "market_trade" && event.value("mint", "") == mint) {
            return event.value("message", "") == "Pump buy \xE2\x80\xA2 SOL 0.7500";
          }
        }
        return false;
      },
      5000ms));
  // The trade was metered.
  EXPECT_EQ(app.live_market().stream_allowance()->snapshot().events, 1);
  EXPECT_EQ(app.live_market().trade_stream_status()["connected"], true);

  // Stopping market services closes the socket; the loop idles until they resume.
  ASSERT_EQ(assembled.call("POST", "/api/session/start", R"({"action": "stop"})").status, 200);
  EXPECT_TRUE(FakeDataSocket::wait_until([&] { return fake.open_connections() == 0; }, 5000ms));
  EXPECT_FALSE(app.live_market().trade_stream().connected());
}

}  // namespace
}  // namespace pump_stream_app_test
}  // namespace tavrin
