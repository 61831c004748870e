#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kit/birdeye_replies.h"
#include "kit/canned_replies.h"
#include "kit/fake_service.h"
#include "kit/market_setup.h"
#include "kit/test_runtime.h"
#include "market_data/birdeye_data.h"
#include "market_data/ohlcv_history.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace birdeye_data_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr int64_t MINUTE = 60000;
// 40 seconds into a minute: 1'700'000'040'000 is already a whole minute, so START is
// 1'700'000'080'000. The running minute is therefore unfinished, and time_to can be told apart
// from a minute boundary.
constexpr int64_t START = 1'700'000'040'000 - 1'700'000'040'000 % MINUTE + 40000;
constexpr const char* KEY = "test-birdeye-key";

std::string mint_of(int index) { return kit::numbered_mint("Bird", index); }

class BirdeyeTest : public ::testing::Test {
 protected:
  BirdeyeTest() : rt(START), storage(rt.root(), rt.clock()) {
    rt.env().set("BIRDEYE_API_KEY", KEY);
    client = make_client();
  }
  // Can be called again within a test: the new client starts with fresh state of its own but works
  // on the same storage, clock and environment.
  std::unique_ptr<BirdeyeData> make_client() {
    BirdeyeOptions options(http, rt.env(), rt.clock(), storage);
    options.url = birdeye.base_url();
    // Records the requested wait and returns at once. The manual clock does not move, so a test
    // has to advance it itself.
    options.sleep = [this](std::chrono::milliseconds wait) { waits.push_back(wait.count()); };
    return std::make_unique<BirdeyeData>(std::move(options));
  }
  // Builds `count` consecutive one-minute candles, oldest first, ending with the last minute that
  // has fully passed. At START, minutes(3) gives unix times 1699999860, 1699999920 and 1699999980;
  // the running minute at 1700000040 is left out.
  std::vector<kit::BirdeyeCandle> minutes(int count) {
    std::vector<kit::BirdeyeCandle> out;
    const int64_t last = rt.clock().now_ms() - rt.clock().now_ms() % MINUTE - MINUTE;
    for (int i = count - 1; i >= 0; --i) {
      out.push_back({(last - i * MINUTE) / 1000, 1.0, 1.2, 0.9, 1.1, 5});
    }
    return out;
  }
  // Declaration order matters: storage is built from rt's folder and clock, and client comes last
  // so that it is destroyed first, while the objects it was given and the `waits` its sleep
  // callback writes to still exist.
  kit::TestRuntime rt;
  Storage storage;
  kit::FakeService birdeye;
  CurlHttpClient http;
  std::vector<int64_t> waits;
  std::unique_ptr<BirdeyeData> client;
};

TEST_F(BirdeyeTest, RequestFormSpacingAndBudget) {
  const std::string mint = mint_of(1);
  birdeye.reply("GET", "/defi/v3/ohlcv", kit::FakeReply::json(kit::birdeye_ohlcv_reply(minutes(3), mint)));
  EXPECT_EQ(client->candles(mint, 5000).size(), 3u);
  const auto call = birdeye.requests().at(0);
  EXPECT_EQ(call.header("x-api-key"), KEY);
  EXPECT_EQ(call.header("x-chain"), "solana");
  EXPECT_EQ(call.param("address"), mint);
  EXPECT_EQ(call.param("type"), "1m");
  // 5000 candles were asked for, but one request carries at most 1000.
  EXPECT_EQ(call.param("count_limit"), "1000");
  EXPECT_EQ(call.param("time_to"), std::to_string(START / 1000));
  EXPECT_EQ(call.param("ui_amount_mode"), "raw");
  EXPECT_EQ(client->usage()["requests"], 1);
  EXPECT_TRUE(waits.empty());
  rt.clock().advance_ms(4000);
  client->candles(mint, 5);
  // Requests are spaced 10 seconds apart: 4000 ms have passed since the first, so the client asks
  // to sleep the remaining 6000.
  EXPECT_THAT(waits, ElementsAre(6000));

  // The limit is read from the environment on use, so the existing client sees it. Two requests
  // are already counted, so the third call throws before sending and the service still has two.
  rt.env().set("BIRDEYE_DAILY_REQUEST_LIMIT", "2");
  EXPECT_EQ(client->usage()["limit"], 2);
  try {
    client->candles(mint, 5);
    FAIL() << "budget not enforced";
  } catch (const BirdeyeError& error) {
    EXPECT_EQ(std::string(error.what()), BIRDEYE_BUDGET_REACHED);
  }
  EXPECT_EQ(birdeye.requests().size(), 2u);
}

TEST_F(BirdeyeTest, FailuresCarryTheirTextAndPause) {
  struct Case {
    std::string name;
    kit::FakeReply reply;
    std::string message;
    // How long the client refuses further requests after this failure; 0 means the next call may
    // go out.
    int64_t pause_ms;
  };
  const std::string mint = mint_of(1);
  const std::vector<Case> cases = {
      {"401", kit::FakeReply::json(Json::object(), 401), "Birdeye rejected the API key. Check or replace it.", 300000},
      {"403", kit::FakeReply::json(Json::object(), 403), "Birdeye denied access. Check that your plan includes OHLCV V3.", 300000},
      {"429", kit::FakeReply::json(Json::object(), 429), "Birdeye rate or usage limit reached. Requests are temporarily paused.", 60000},
      {"502", kit::FakeReply::text("bad gateway", 502), "Birdeye returned a server error. Try again later.", 60000},
      {"not json", kit::FakeReply::text("<html>"), "Birdeye connection failed or returned invalid data. Check your internet connection.", 0},
      {"unsuccessful", kit::FakeReply::json(Json{{"success", false}}), "Birdeye request was unsuccessful. Check API access and the token address.", 0},
      {"items not a list", kit::FakeReply::json(Json{{"success", true}, {"data", {{"items", 3}}}}),
       "Birdeye returned an unexpected candle response.", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = make_client();
    birdeye.reply("GET", "/defi/v3/ohlcv", c.reply);
    // Lets the count below cover this case alone.
    birdeye.clear_requests();
    try {
      client->candles(mint, 5);
      ADD_FAILURE() << "no error";
    } catch (const BirdeyeError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
      EXPECT_THAT(std::string(error.what()), ::testing::Not(HasSubstr(KEY)));
    }
    // While paused, the next request fails at once without reaching Birdeye.
    birdeye.reply("GET", "/defi/v3/ohlcv", kit::FakeReply::json(kit::birdeye_ohlcv_reply(minutes(1), mint)));
    // A good reply is already scripted, so a throw here can only come from the client's own pause;
    // the count of 1 confirms that nothing was sent.
    if (c.pause_ms > 0) {
      EXPECT_THROW(client->candles(mint, 5), BirdeyeError);
      EXPECT_EQ(birdeye.requests().size(), 1u);
      rt.clock().advance_ms(c.pause_ms);
    }
    // Moves past the 10-second request spacing as well, after which the same client must recover
    // by itself.
    rt.clock().advance_ms(10000);
    EXPECT_EQ(client->candles(mint, 5).size(), 1u);
  }
}

TEST_F(BirdeyeTest, KeyChecksItemFilterAndTheConnectionTest) {
  const std::string mint = mint_of(1);
  rt.env().set("BIRDEYE_API_KEY", "  ");
  EXPECT_FALSE(client->configured());
  EXPECT_THROW(client->candles(mint), BirdeyeError);
  // A key with a space inside is refused locally, like a blank one, so neither reaches the
  // service.
  rt.env().set("BIRDEYE_API_KEY", "two words");
  EXPECT_THROW(client->candles(mint), BirdeyeError);
  EXPECT_TRUE(birdeye.requests().empty());

  rt.env().set("BIRDEYE_API_KEY", KEY);
  Json reply = kit::birdeye_ohlcv_reply(minutes(2), mint);
  // Adds four items that must be dropped: one for another mint, one of type "5m", one built with
  // "native", and one dated 120 seconds after START. Only the two original candles remain.
  reply["data"]["items"].push_back(kit::birdeye_ohlcv_reply(minutes(1), mint_of(2))["data"]["items"][0]);
  reply["data"]["items"].push_back(kit::birdeye_ohlcv_reply(minutes(1), mint, "5m")["data"]["items"][0]);
  reply["data"]["items"].push_back(kit::birdeye_ohlcv_reply(minutes(1), mint, "1m", "native")["data"]["items"][0]);
  reply["data"]["items"].push_back(Json{{"unix_time", START / 1000 + 120}, {"o", 1}, {"h", 1}, {"l", 1}, {"c", 1}, {"v", 1}});
  birdeye.reply("GET", "/defi/v3/ohlcv", kit::FakeReply::json(reply));
  EXPECT_EQ(client->candles(mint).size(), 2u);

  rt.clock().advance_ms(10000);
  // The connection test asks for wrapped SOL, so the scripted candles must carry that mint to pass
  // the item filter.
  birdeye.reply("GET", "/defi/v3/ohlcv",
                kit::FakeReply::json(kit::birdeye_ohlcv_reply(minutes(60), "So11111111111111111111111111111111111111112")));
  const Json result = client->test();
  EXPECT_EQ(result["message"], "Birdeye connected: 60 valid SOL/USD candles received.");
  EXPECT_EQ(result["candles_received"], 60);
}

class BirdeyeHistoryTest : public BirdeyeTest {
 protected:
  // Each history gets its own Birdeye client but opens the same database file under the data
  // folder, so a later history can read candles an earlier one stored.
  std::unique_ptr<OHLCVHistory> history_with_birdeye() {
    OHLCVHistoryOptions options(http_json_fetch(http), rt.data_dir() / "observed_prices.sqlite3", rt.clock(), rt.env());
    options.gecko_url = gecko.base_url();
    options.sleep = [](std::chrono::milliseconds) { return true; };
    options.birdeye = make_client();
    return std::make_unique<OHLCVHistory>(std::move(options));
  }
  // Scripts both GeckoTerminal steps, the pool lookup for the mint and then that pool's candles.
  // They close at 2.1 where Birdeye's close at 1.1, so a bar's close tells which provider it came
  // from.
  void script_gecko(const std::string& mint, int count) {
    gecko.reply("GET", "/api/v2/networks/solana/tokens/.*/pools",
                kit::FakeReply::json(kit::gecko_pools_reply({kit::GeckoPoolFields{kit::numbered_mint("Pair", 1), mint}})));
    std::vector<kit::GeckoCandle> rows;
    for (const auto& m : minutes(count)) {
      rows.push_back({m.unix_time, 2.0, 2.2, 1.9, 2.1, 9});
    }
    gecko.reply("GET", "/api/v2/networks/solana/pools/.*", kit::FakeReply::json(kit::gecko_ohlcv_reply(rows, mint)));
  }
  kit::FakeService gecko;
};

TEST_F(BirdeyeHistoryTest, BirdeyeFirstThenGeckoTerminalAsFallback) {
  const std::string mint = mint_of(1);
  rt.env().set("TAVRIN_HISTORY_PROVIDER", "birdeye");
  auto history = history_with_birdeye();
  birdeye.reply("GET", "/defi/v3/ohlcv", kit::FakeReply::json(kit::birdeye_ohlcv_reply(minutes(4), mint)));
  ASSERT_TRUE(history->fetch_once(mint));
  EXPECT_EQ(history->status(mint), "Birdeye USD OHLCV: 4 candles");
  EXPECT_EQ(history->birdeye_status(), "Connected; OHLCV data received");
  EXPECT_EQ(history->bars(mint, {}, "1m", true, rt.clock().now_ms(), {}).front().close, 1.1);
  EXPECT_EQ(gecko.requests().size(), 0u);

  // Budget used up: GeckoTerminal serves and the status says why.
  rt.env().set("BIRDEYE_DAILY_REQUEST_LIMIT", "1");
  script_gecko(mint, 5);
  rt.clock().advance_ms(MINUTE);
  ASSERT_TRUE(history->fetch_once(mint));
  EXPECT_EQ(history->status(mint),
            "Birdeye daily request budget reached. Public history fallback remains available. \u00b7 GeckoTerminal USD "
            "OHLCV: 5 candles (fallback)");
  EXPECT_EQ(history->bars(mint, {}, "1m", true, rt.clock().now_ms(), {}).back().close, 2.1);

  // Without a key the provider setting changes nothing: GeckoTerminal and its table.
  rt.env().set("BIRDEYE_API_KEY", "");
  auto plain = history_with_birdeye();
  birdeye.clear_requests();
  gecko.clear_requests();
  // The result is ignored because the scripted pool belongs to mint_of(1); what counts is that the
  // lookup went to GeckoTerminal.
  plain->fetch_once(mint_of(2));
  EXPECT_EQ(birdeye.requests().size(), 0u);
  EXPECT_EQ(gecko.count("/api/v2/networks/solana/tokens/" + mint_of(2) + "/pools"), 1u);
  // This history never fetched `mint`, so the bar comes from what the first history stored.
  EXPECT_EQ(plain->bars(mint, {}, "1m", true, rt.clock().now_ms(), {}).back().close, 2.1);
  plain->reconfigure();
  EXPECT_EQ(plain->birdeye_status(), "Not configured");
}

}  // namespace
}  // namespace birdeye_data_test
}  // namespace tavrin
