/*
 * Checks the token list and token feed routes by dispatching requests straight to a router, with a
 * TokenFeed built on the fixture's clock. Setup opens the market, empties its background hooks and
 * then registers the routes. Tests put tokens into the market under its lock and read them back as
 * JSON through a helper that also checks status and content type.
 */
#include "dashboard_server/token_routes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "kit/market_fixture.h"
#include "market_data/live_market.h"
#include "market_data/token_feed.h"

namespace tavrin {
namespace token_routes_test {
namespace {

// The whole text has to be a number: "7x" and " 4" are refused rather than read in part. -1 serves
// for both a missing and an unreadable version.
TEST(FeedSince, ReadsAWholeNumberElseMinusOne) {
  const struct {
    const char* text;
    int64_t since;
  } cases[] = {{"", -1}, {"3", 3}, {"0", 0}, {"-1", -1}, {"2.5", -1}, {"abc", -1}, {"7x", -1}, {" 4", -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(feed_since(c.text), c.since) << c.text;
  }
}

class TokenRoutesTest : public kit::MarketTest<> {
 protected:
  void SetUp() override {
    open_market(market_options());
    // With these hooks empty, no background loop can add or change tokens, so the counts below
    // depend on put() alone.
    market->scout_discovery_check_hook = nullptr;
    market->held_position_quotes_loop = nullptr;
    market->market_history_maintenance_loop = nullptr;
    market->discovery_loop = nullptr;
    market->pump_socket_loop = nullptr;
    feed = std::make_unique<TokenFeed>(clock);
    register_token_routes(router, *market, *feed);
  }

  void put(const std::string& mint, double price) {
    TokenRecord record;
    record.mint = mint;
    record.price = price;
    record.market_cap = 50000.0;
    // tokens_locked() expects the caller to hold this lock.
    std::lock_guard guard(market->lock);
    market->tokens_locked().put(std::move(record));
  }

  Json get(const std::string& path, const std::string& since = "", const std::string& view = "") {
    web::Request request;
    request.method = "GET";
    request.path = path;
    if (!since.empty()) {
      // An empty argument leaves the parameter out altogether, as a first request would.
      request.query.emplace("since", since);
    }
    if (!view.empty()) {
      request.query.emplace("view", view);
    }
    const web::Reply reply = router.dispatch(request);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.content_type, "application/json") << path;
    return reply.json_body().value_or(Json());
  }

  web::Router router;
  std::unique_ptr<TokenFeed> feed;
};

TEST_F(TokenRoutesTest, TokensListsOnlyInScopeTokensWithTheHealth) {
  const std::string in = kit::numbered_mint("Route", 1);
  const std::string out = kit::numbered_mint("Route", 2);
  put(in, 0.01);
  // A price of 0 keeps this token out of the list, yet it is still counted: two discovered, one of
  // them awaiting market data.
  put(out, 0.0);
  const Json reply = get("/api/tokens");
  ASSERT_EQ(reply["tokens"].size(), 1u);
  EXPECT_EQ(reply["tokens"][0]["mint"], in);
  EXPECT_EQ(reply["tokens"][0]["discovery_display_status"], "Queued for Scout");
  EXPECT_EQ(reply["feed"]["discovery_counts"]["discovered"], 2);
  EXPECT_EQ(reply["feed"]["discovery_counts"]["awaiting_market_data"], 1);
}

TEST_F(TokenRoutesTest, TokenFeedReadsSinceAndAnswersTheDelta) {
  put(kit::numbered_mint("Route", 1), 0.01);
  // Unreadable text becomes -1, so the answer is the full table rather than an error.
  const Json first = get("/api/token-feed", "garbage");
  EXPECT_EQ(first["full"], true);
  EXPECT_EQ(first["tokens"].size(), 1u);
  // Sending back the version just received, with nothing changed since, gives an empty delta. Both
  // lists must be present as arrays.
  const Json again = get("/api/token-feed", std::to_string(first["version"].get<int64_t>()));
  EXPECT_EQ(again["full"], false);
  EXPECT_EQ(again["tokens"], Json::array());
  EXPECT_EQ(again["removed"], Json::array());
}

TEST_F(TokenRoutesTest, TokenFeedViewTableAnswersTheBriefRowsAnyOtherViewTheFullOnes) {
  put(kit::numbered_mint("Route", 1), 0.01);
  const Json brief = get("/api/token-feed", "", "table");
  ASSERT_EQ(brief["tokens"].size(), 1u);
  EXPECT_EQ(brief["tokens"][0]["price"], 0.01);
  EXPECT_FALSE(brief["tokens"][0].contains("discovery_display_status"));
  // The view name is matched exactly: "TABLE" gets full rows, just like no view at all.
  for (const std::string view : {"", "TABLE", "full"}) {
    const Json full = get("/api/token-feed", "", view);
    ASSERT_EQ(full["tokens"].size(), 1u) << view;
    EXPECT_EQ(full["tokens"][0]["discovery_display_status"], "Queued for Scout") << view;
  }
}

}  // namespace
}  // namespace token_routes_test
}  // namespace tavrin
