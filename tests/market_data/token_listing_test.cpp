#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/market_fixture.h"
#include "market_data/live_market.h"
#include "market_data/token_feed.h"

namespace tavrin {
namespace token_listing_test {
namespace {

std::string mint_of(int index) { return kit::numbered_mint("List", index); }

struct Spec {
  Spec() = default;
  Spec(std::optional<double> price, std::optional<double> market_cap = 50000.0,
       std::optional<std::string> status = std::nullopt, bool hidden = false)
      : price(price), market_cap(market_cap), status(std::move(status)), hidden(hidden) {}

  std::optional<double> price = 0.01;
  std::optional<double> market_cap = 50000.0;
  std::optional<std::string> status;
  bool hidden = false;
};

Spec hidden_token(bool hidden) { return Spec(0.01, 50000.0, std::nullopt, hidden); }

class TokenListingTest : public kit::MarketTest<> {
 protected:
  void SetUp() override {
    LiveMarketOptions options = market_options();
    open_market(std::move(options));
    market->scout_discovery_check_hook = nullptr;
    market->held_position_quotes_loop = nullptr;
    market->market_history_maintenance_loop = nullptr;
    market->discovery_loop = nullptr;
    market->pump_socket_loop = nullptr;
  }

  // Stores the record as it is: registration would replace its price by the validator's.
  void put(int index, const Spec& wanted) {
    TokenRecord record;
    record.mint = mint_of(index);
    record.symbol = "T" + std::to_string(index);
    record.price = wanted.price;
    record.market_cap = wanted.market_cap;
    record.price_updated_at = 1000 + index;
    if (wanted.status) {
      record.status = *wanted.status;
    }
    if (wanted.hidden) {
      record._discovery_hidden = true;
    }
    std::lock_guard guard(market->lock);
    market->tokens_locked().put(std::move(record));
  }

  void edit(int index, const std::function<void(TokenRecord&)>& change) {
    std::lock_guard guard(market->lock);
    TokenRecord* record = market->tokens_locked().find(mint_of(index));
    ASSERT_NE(record, nullptr);
    change(*record);
  }

  const TokenRecord& row_of(const std::vector<TokenRecord>& rows, int index) {
    for (const TokenRecord& row : rows) {
      if (row.mint == mint_of(index)) {
        return row;
      }
    }
    ADD_FAILURE() << "no row for " << index;
    return rows.front();
  }
};

std::string display(const TokenRecord& row) { return row.extra("discovery_display_status")->get<std::string>(); }

TEST_F(TokenListingTest, DisplayStatusFollowsPriceThenMarketCapThenScopeThenStatus) {
  put(1, Spec(0.0, 1e9));                   // no price, also out of scope
  put(2, Spec(0.01, 0.0));                  // price but no market cap
  put(3, Spec(0.01, 5e9));                  // outside the cap window
  put(4, Spec(0.01, 50000.0));              // in scope, no status
  put(5, Spec(0.01, 50000.0, "Scout reviewing"));
  put(6, Spec(std::nullopt, std::nullopt));  // nothing known yet
  const std::vector<TokenRecord> rows = market->recent_tokens(0, false);
  ASSERT_EQ(rows.size(), 6u);
  const struct {
    int index;
    const char* status;
    bool eligible;
  } cases[] = {
      {1, "Awaiting price", false},          {2, "Awaiting market cap", false},
      {3, "Outside trading filters", false}, {4, "Queued for Scout", true},
      {5, "Scout reviewing", true},          {6, "Awaiting price", false},
  };
  for (const auto& c : cases) {
    const TokenRecord& row = row_of(rows, c.index);
    EXPECT_EQ(display(row), c.status) << c.index;
    EXPECT_EQ(row.discovery_eligible, c.eligible) << c.index;
    EXPECT_FALSE(row.discovery_reason.value_or("").empty() && !c.eligible) << c.index;
  }
  // Scoped: only the two in scope.
  const std::vector<TokenRecord> scoped = market->recent_tokens(0, true);
  ASSERT_EQ(scoped.size(), 2u);
  EXPECT_EQ(scoped[0].mint, mint_of(4));
  EXPECT_EQ(scoped[1].mint, mint_of(5));
}

TEST_F(TokenListingTest, MomentumComesFromTheLastTwoPricePointsAndUrlDefaultsToTheCoinPage) {
  put(1, {});
  put(2, {});
  put(3, {});
  edit(3, [](TokenRecord& record) { record.url = "https://example.test/own"; });
  {
    std::lock_guard guard(market->lock);
    market->recorder().TEST_put_history_locked(mint_of(1), {{1, 1.0}, {2, 2.0}, {3, 2.5}});
    market->recorder().TEST_put_history_locked(mint_of(2), {{1, 2.0}});
    market->recorder().TEST_put_history_locked(mint_of(3), {{1, 0.0}, {2, 3.0}});
  }
  const std::vector<TokenRecord> rows = market->recent_tokens(0, false);
  EXPECT_DOUBLE_EQ(row_of(rows, 1).extra("momentum_change_pct")->get<double>(), 25.0);
  EXPECT_DOUBLE_EQ(row_of(rows, 2).extra("momentum_change_pct")->get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(row_of(rows, 3).extra("momentum_change_pct")->get<double>(), 0.0);
  EXPECT_EQ(row_of(rows, 1).url, "https://pump.fun/coin/" + mint_of(1));
  EXPECT_EQ(row_of(rows, 3).url, "https://example.test/own");
  // The registry's own records are untouched.
  EXPECT_FALSE(market->token_copy(mint_of(1))->url.has_value());
  EXPECT_EQ(market->token_copy(mint_of(1))->extra("discovery_display_status"), nullptr);
}

TEST_F(TokenListingTest, LimitTakesTheMostRecentlyRegisteredVisibleTokens) {
  for (int i = 1; i <= 8; ++i) {
    put(i, hidden_token(i == 8));
  }
  put(2, {});  // registered again: now the newest
  const std::vector<TokenRecord> rows = market->recent_tokens(5, true);
  std::vector<std::string> mints;
  for (const TokenRecord& row : rows) {
    mints.push_back(row.mint.str());
  }
  EXPECT_EQ(mints, (std::vector<std::string>{mint_of(4), mint_of(5), mint_of(6), mint_of(7), mint_of(2)}));

  // Without a limit the environment decides; 0, empty or unreadable mean all.
  env.set("PUMP_MARKET_LIST_LIMIT", "3");
  EXPECT_EQ(market->recent_tokens().size(), 3u);
  for (const char* none : {"0", "", "-2", "many"}) {
    env.set("PUMP_MARKET_LIST_LIMIT", none);
    EXPECT_EQ(market->recent_tokens().size(), 7u) << none;
  }
}

TEST_F(TokenListingTest, HealthCountsVisibleTokensAndHiddenOnlyInTheTotal) {
  put(1, Spec(0.01, 0.0));   // awaiting market data, not outside scope
  put(2, Spec(0.0, 50000.0));  // awaiting
  put(3, Spec(0.01, 5e9));   // outside scope
  put(4, {});                                   // matching
  put(5, hidden_token(true));                     // in scope but hidden
  edit(4, [](TokenRecord& record) { record.price_updated_at = 99999; });
  edit(5, [](TokenRecord& record) { record.price_updated_at = 1234567; });
  const Json health = market->health();
  EXPECT_EQ(health["discovery_counts"],
            (Json{{"discovered", 4}, {"matching", 1}, {"awaiting_market_data", 2}, {"outside_scope", 1}}));
  EXPECT_EQ(health["token_count"], 5);
  EXPECT_EQ(health["eligible_token_count"], 1);
  EXPECT_EQ(health["market_updated_at"], 99999);
  EXPECT_EQ(health["pump_discovery_enabled"], true);
  EXPECT_EQ(health["running"], false);
  EXPECT_EQ(health["quality_filters"]["min_txns_5m"], 4);
  std::vector<std::string> keys;
  for (const auto& [key, value] : health.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "discovery_provider", "market_updated_at", "discovery_counts", "pump_discovery_enabled",
                      "discovery_sources", "discovery_error", "history_provider", "trade_stream",
                      "helius_trade_stream", "websocket_connected", "websocket_last_message", "websocket_error",
                      "token_count", "eligible_token_count", "top30_count", "top30_updated_at", "top30_error",
                      "quality_filters", "last_discovery_poll", "running"}));

  for (const auto& [text, on] : std::vector<std::pair<std::string, bool>>{{"TRUE", true}, {"false", false}, {"1", false}}) {
    env.set("TAVRIN_PUMP_DISCOVERY_ENABLED", text);
    EXPECT_EQ(market->health()["pump_discovery_enabled"], on) << text;
  }
}

TEST_F(TokenListingTest, HealthOfAnEmptyRegistryReportsZeroes) {
  const Json health = market->health();
  EXPECT_EQ(health["market_updated_at"], 0);
  EXPECT_EQ(health["discovery_counts"]["discovered"], 0);
  EXPECT_EQ(health["websocket_connected"], false);
}

// ---- the token feed ---------------------------------------------------------------------------

class TokenFeedTest : public TokenListingTest {
 protected:
  static std::vector<std::string> mints(const Json& tokens) {
    std::vector<std::string> out;
    for (const Json& token : tokens) {
      out.push_back(token["mint"]);
    }
    return out;
  }
  Json ask(int64_t since) { return feed.response(*market, since).to_json(); }

  TokenFeed feed{clock};
};

TEST_F(TokenFeedTest, FullThenEmptyDeltaThenChangedRowsAndRemovedMints) {
  put(1, {});
  put(2, Spec(0.0, 50000.0));  // out of scope: the feed lists unscoped tokens too
  put(3, {});
  const Json first = ask(-1);
  EXPECT_EQ(first["full"], true);
  EXPECT_EQ(first["version"], 1);
  EXPECT_EQ(mints(first["tokens"]), (std::vector<std::string>{mint_of(1), mint_of(2), mint_of(3)}));
  EXPECT_EQ(first["removed"], Json::array());
  EXPECT_EQ(first["epoch"], market->discovery_epoch());
  EXPECT_EQ(first["generation"], market->discovery_generation());
  // A listing row carries its display fields.
  EXPECT_EQ(first["tokens"][1]["discovery_display_status"], "Awaiting price");

  // At the current version: nothing to send.
  const Json current = ask(1);
  EXPECT_EQ(current["full"], false);
  EXPECT_EQ(current["tokens"], Json::array());
  EXPECT_EQ(current["removed"], Json::array());

  clock.advance_ms(800);
  edit(1, [](TokenRecord& record) { record.price = 0.02; });
  {
    std::lock_guard guard(market->lock);
    market->tokens_locked().erase(mint_of(3));
  }
  const Json delta = ask(1);
  EXPECT_EQ(delta["version"], 2);
  EXPECT_EQ(delta["full"], false);
  EXPECT_EQ(mints(delta["tokens"]), (std::vector<std::string>{mint_of(1)}));
  EXPECT_DOUBLE_EQ(delta["tokens"][0]["price"].get<double>(), 0.02);
  EXPECT_EQ(delta["removed"], (Json::array({mint_of(3)})));

  // Missed versions or a foreign version: the whole list.
  for (int64_t since : {-1, 0, 7}) {
    const Json full = ask(since);
    EXPECT_EQ(full["full"], true) << since;
    EXPECT_EQ(mints(full["tokens"]), (std::vector<std::string>{mint_of(1), mint_of(2)})) << since;
    EXPECT_EQ(full["removed"], Json::array()) << since;
  }
}

TEST_F(TokenFeedTest, CallsWithinTheWindowShareOneRebuild) {
  put(1, {});
  ask(-1);
  clock.advance_ms(500);
  edit(1, [](TokenRecord& record) { record.price = 0.5; });
  const Json within = ask(1);
  EXPECT_EQ(within["version"], 1);
  EXPECT_EQ(within["tokens"], Json::array());
  clock.advance_ms(250);
  const Json after = ask(1);
  EXPECT_EQ(after["version"], 2);
  EXPECT_EQ(mints(after["tokens"]), (std::vector<std::string>{mint_of(1)}));
}

TEST_F(TokenFeedTest, UnchangedRowsKeepTheVersionAndADiscoveryResetBumpsIt) {
  // No tokens at all, so no row can change: only the discovery generation moves the version.
  ask(-1);
  clock.advance_ms(1000);
  EXPECT_EQ(ask(1)["version"], 1);
  EXPECT_EQ(feed.previous(), 0);

  const int64_t before = market->discovery_generation();
  market->reset_discovery();
  ASSERT_NE(market->discovery_generation(), before);
  // Within the window: the new generation rebuilds at once.
  const Json reset = ask(1);
  EXPECT_EQ(reset["version"], 2);
  EXPECT_EQ(reset["full"], false);
  EXPECT_EQ(reset["tokens"], Json::array());
  EXPECT_EQ(reset["generation"], market->discovery_generation());
  EXPECT_EQ(feed.previous(), 1);
}

TEST_F(TokenFeedTest, ChangesOnlyInDroppedFieldsDoNotCountAsChanged) {
  put(1, {});
  ask(-1);
  edit(1, [](TokenRecord& record) {
    record.candidate_rank = share_json(Json{{"score", 80}});
    record._quality_cache_at = 123;
    record._discovery_hidden = false;
    record.set_extras({{"quality_checks", Json::array({"a"})}, {"quality_missing", Json::array({"b"})}});
  });
  clock.advance_ms(1000);
  const Json reply = ask(1);
  EXPECT_EQ(reply["version"], 1);
  EXPECT_EQ(reply["tokens"], Json::array());
  const Json full = ask(-1);
  const Json& row = full["tokens"][0];
  for (const char* dropped : {"candidate_rank", "quality_checks", "quality_missing", "_quality_cache_at"}) {
    EXPECT_FALSE(row.contains(dropped)) << dropped;
  }
}

TEST(TokenFeedReplyText, WritesTheFieldsInOrderAsValidJson) {
  TokenFeedReply reply;
  reply.version = 4;
  reply.full = false;
  reply.tokens = {std::make_shared<const std::string>("{\"mint\":\"a\"}")};
  reply.removed = {"x\"y"};
  reply.epoch = "e1";
  reply.generation = 3;
  const Json parsed = reply.to_json();
  EXPECT_EQ(parsed.dump(),
            R"({"version":4,"full":false,"tokens":[{"mint":"a"}],"removed":["x\"y"],"epoch":"e1","generation":3})");
}

}  // namespace
}  // namespace token_listing_test
}  // namespace tavrin
