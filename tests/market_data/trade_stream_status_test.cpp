/*
 * Pins down what the trade stream status reports once it has been fed by hand, with no socket
 * involved. Each test builds its own status, pushes events or count rows in through the setters,
 * and reads the result back through the getters. The three tests share no state, but within a test
 * the order of calls matters, because a later event can replace or yield to an earlier one.
 */
#include "market_data/trade_stream_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace trade_stream_status_test {
namespace {

// The chart stream shows this time beside a subscribed token; a count row of another shape
// must read as "no trade yet", never fail the frame.
TEST(TradeStreamStatus, LastTradeTimeOfAMintReadsOnlyANumber) {
  // `expected` is Json so it compares directly with the value returned. Zero stands for "no trade
  // yet", so text "1700" gives 0 while the number 1700 gives 1700.
  struct Case {
    const char* what;
    Json counts;
    Json expected;
  };
  const std::vector<Case> cases{
      {"the mint's time", {{"M1", {{"events", 3}, {"last_trade_at", 1700}}}}, 1700},
      {"another mint only", {{"M2", {{"last_trade_at", 1700}}}}, 0},
      {"no time in the row", {{"M1", {{"events", 3}}}}, 0},
      {"a time that is text", {{"M1", {{"last_trade_at", "1700"}}}}, 0},
      {"a row that is not a mapping", {{"M1", 1700}}, 0},
      {"counts that are not a mapping", Json::array({1700}), 0},
  };
  for (const Case& c : cases) {
    TradeStreamStatus status;
    status.set_token_counts(c.counts);
    EXPECT_EQ(status.last_trade_at("M1"), c.expected) << c.what;
  }
}

TEST(TradeStreamStatus, FeedFailureYieldsToAConnectedSocket) {
  TradeStreamStatus status;
  EXPECT_EQ(status.last_error(), "Waiting for WebSocket connection");
  // With true, the feed's text gives way to a connected socket. With false, as below, it replaces
  // the socket's text even then.
  status.show_feed_failure("feed down", true);
  EXPECT_EQ(status.last_error(), "feed down");
  status.set_connected(true);
  status.set_last_error("socket text");
  status.show_feed_failure("feed down again", true);
  EXPECT_EQ(status.last_error(), "socket text") << "the socket's own text stays while it is up";
  status.show_feed_failure("manual refresh failed", false);
  EXPECT_EQ(status.last_error(), "manual refresh failed");
}

TEST(TradeStreamStatus, CountersFollowTheSocketsEvents) {
  TradeStreamStatus status;
  EXPECT_FALSE(status.trades_seen());
  status.message_received(100);
  status.message_received(200);
  // Times are kept apart: a trade at 150 leaves the last message at 200 and the message count at
  // 2.
  status.trade_message(150);
  status.parse_error();
  status.unhandled_message();
  status.provider_reply("subscribed", 210);
  const StreamCounters counters = status.counters();
  EXPECT_EQ(counters.messages, 2);
  EXPECT_EQ(counters.last_message_at, 200);
  EXPECT_EQ(counters.trade_events, 1);
  EXPECT_EQ(counters.last_trade_at, 150);
  EXPECT_EQ(counters.parse_errors, 1);
  EXPECT_EQ(counters.unhandled, 1);
  EXPECT_EQ(counters.provider_reply, "subscribed");
  EXPECT_EQ(counters.provider_reply_at, 210);
  EXPECT_TRUE(status.trades_seen());
}

}  // namespace
}  // namespace trade_stream_status_test
}  // namespace tavrin
