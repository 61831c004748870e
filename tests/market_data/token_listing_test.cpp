/*
 * Checks how stored token records become listing rows, health counts and the versioned replies of
 * a token feed. Tests write records into a market's registry under its lock, mostly with put() and
 * edit(), and read them back through recent_tokens(), health() or the feed. The feed runs on the
 * test clock: a reply already built is reused until the rebuild window has passed or the discovery
 * generation has changed, so a test advances the clock between a write and the call that must show
 * it. FeedClient applies replies in turn, and its rows are compared with the whole list. Record
 * comparison, row text and reply text are tested on plain values without a market.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kit/market_fixture.h"
#include "market_data/live_market.h"
#include "market_data/token_feed.h"
#include "market_data/token_listing.h"
#include "platform/json_text.h"

namespace tavrin {
namespace token_listing_test {
namespace {

// Gives each test number one fixed mint, so a record stored by index can be edited, erased and
// expected by the same index later.
std::string mint_of(int index) { return kit::numbered_mint("List", index); }

struct Spec {
  // Must be declared: the constructor below would otherwise suppress it, and `put(1, {})` relies
  // on it to get the member defaults.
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
  // The hook and the loop functions are members of the opened market, so they are cleared after
  // open_market() and not before it.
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
    // Differs by index and stays near 1000, so a test that sets a much larger time on one record
    // knows which record holds the maximum. It is also the same at each put() of an index, so
    // erasing a token and putting it again gives an equal record.
    record.price_updated_at = 1000 + index;
    if (wanted.status) {
      record.status = *wanted.status;
    }
    // The flag is left unset for a visible token rather than set to false, as it would be on a
    // record nobody has hidden.
    if (wanted.hidden) {
      record._discovery_hidden = true;
    }
    std::lock_guard guard(market->lock);
    market->tokens_locked().put(std::move(record));
  }

  // Runs `change` on the stored record itself, with the market lock held throughout. A missing
  // mint fails the test, but ASSERT_NE returns only from this helper: the calling test goes on
  // with the record unedited.
  void edit(int index, const std::function<void(TokenRecord&)>& change) {
    std::lock_guard guard(market->lock);
    TokenRecord* record = market->tokens_locked().find(mint_of(index));
    ASSERT_NE(record, nullptr);
    change(*record);
  }

  // Returns a reference into `rows`, so the caller must keep that vector alive and may not pass a
  // temporary. A missing mint is recorded as a failure and the first row is returned, so that the
  // caller still has something to read; this needs a list with at least one row.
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

// For rows from recent_tokens() only. extra() gives a null pointer for a name that is not set, and
// the registry's own records do not carry this one, so calling it on a token_copy() would
// dereference null.
std::string display(const TokenRecord& row) { return row.extra("discovery_display_status")->get<std::string>(); }

TEST_F(TokenListingTest, DisplayStatusFollowsPriceThenMarketCapThenScopeThenStatus) {
  put(1, Spec(0.0, 1e9));                   // no price, also out of scope
  put(2, Spec(0.01, 0.0));                  // price but no market cap
  put(3, Spec(0.01, 5e9));                  // outside the cap window
  put(4, Spec(0.01, 50000.0));              // in scope, no status
  put(5, Spec(0.01, 50000.0, "Scout reviewing"));
  put(6, Spec(std::nullopt, std::nullopt));  // nothing known yet
  // A limit of 0 lists everything, and `false` keeps tokens outside the trading filters. With
  // `true`, the call further down returns two rows instead of six.
  const std::vector<TokenRecord> rows = market->recent_tokens(0, false);
  ASSERT_EQ(rows.size(), 6u);
  // The first check a token fails names its status. Token 1 has a price of 0 and a market cap of
  // 1e9, so it would fail the scope check too, yet it reads as awaiting its price. Token 2 passes
  // the price check and stops at its market cap of 0. Token 6 shows that absent values read like
  // zeros. Tokens 4 and 5 pass them all: the stored status is shown if there is one, and the
  // queued text if not.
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
    // Fails only for a row that is not eligible and gives no reason; an eligible row may have a
    // reason or none.
    EXPECT_FALSE(row.discovery_reason.value_or("").empty() && !c.eligible) << c.index;
  }
  // Scoped: only the two in scope.
  const std::vector<TokenRecord> scoped = market->recent_tokens(0, true);
  ASSERT_EQ(scoped.size(), 2u);
  // The rows come in the order of registration, oldest first, so positions can be checked
  // directly.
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
    // Momentum is the change between the last two points: (2.5 - 2.0) / 2.0 is 25 percent.
    // Measured from the first point, 1.0, it would be 150, so the three points tell the two
    // readings apart.
    market->recorder().TEST_put_history_locked(mint_of(1), {{1, 1.0}, {2, 2.0}, {3, 2.5}});
    // One point gives nothing to compare with, and the result is 0 rather than an absent field.
    market->recorder().TEST_put_history_locked(mint_of(2), {{1, 2.0}});
    // The earlier price is 0, so a percentage would divide by zero; the row reports 0 instead.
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
  // The display fields are added to the copies that recent_tokens() returns. If they were written
  // into the stored record, a mere listing would count as a change of that record.
  EXPECT_EQ(market->token_copy(mint_of(1))->extra("discovery_display_status"), nullptr);
}

TEST_F(TokenListingTest, LimitTakesTheMostRecentlyRegisteredVisibleTokens) {
  for (int i = 1; i <= 8; ++i) {
    put(i, hidden_token(i == 8));
  }
  put(2, {});  // registered again: now the newest
  // After the second put of token 2 the registry order is 1, 3, 4, 5, 6, 7, 8, 2. Token 8 is
  // hidden and must be skipped before the limit is applied: the newest five visible ones are 4, 5,
  // 6, 7 and 2. Cutting to five first and then dropping token 8 would leave four. The limit picks
  // from the newest end, but the result still runs from oldest to newest.
  const std::vector<TokenRecord> rows = market->recent_tokens(5, true);
  std::vector<std::string> mints;
  for (const TokenRecord& row : rows) {
    mints.push_back(row.mint.str());
  }
  EXPECT_EQ(mints, (std::vector<std::string>{mint_of(4), mint_of(5), mint_of(6), mint_of(7), mint_of(2)}));

  // Without a limit the environment decides; 0, empty or unreadable mean all.
  env.set("PUMP_MARKET_LIST_LIMIT", "3");
  EXPECT_EQ(market->recent_tokens().size(), 3u);
  // Seven, not eight: even the unlimited list leaves out hidden token 8. The variable is set on an
  // open market, so its value is read again at each call.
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
  // The largest time among the visible tokens, which is what market_updated_at must report.
  edit(4, [](TokenRecord& record) { record.price_updated_at = 99999; });
  // Larger still, but on the hidden token. If hidden records were counted here, market_updated_at
  // would become 1234567.
  edit(5, [](TokenRecord& record) { record.price_updated_at = 1234567; });
  const Json health = market->health();
  // The three groups add up to the discovered count: 1 + 2 + 1 = 4. Token 1 has a market cap of 0,
  // which lies outside the filters as well, but it must be counted once, as awaiting data. Hidden
  // token 5 is in none of the four numbers and appears only in token_count below.
  EXPECT_EQ(health["discovery_counts"],
            (Json{{"discovered", 4}, {"matching", 1}, {"awaiting_market_data", 2}, {"outside_scope", 1}}));
  EXPECT_EQ(health["token_count"], 5);
  EXPECT_EQ(health["eligible_token_count"], 1);
  EXPECT_EQ(health["market_updated_at"], 99999);
  EXPECT_EQ(health["pump_discovery_enabled"], true);
  EXPECT_EQ(health["running"], false);
  EXPECT_EQ(health["quality_filters"]["min_txns_5m"], 4);
  // Collected in the order the object yields them. The expected list is not alphabetical, so the
  // test fixes the order in which the members are written as well as their names.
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

  // The case of the word does not matter, but "1" does not switch discovery on. The market stays
  // open between the rounds, so health() has to look at the variable each time.
  for (const auto& [text, on] : std::vector<std::pair<std::string, bool>>{{"TRUE", true}, {"false", false}, {"1", false}}) {
    env.set("TAVRIN_PUMP_DISCOVERY_ENABLED", text);
    EXPECT_EQ(market->health()["pump_discovery_enabled"], on) << text;
  }
}

// The dashboard state counts the registry in its own walk and builds the health and the
// Scout statistics from those counts: they must read as the market's own views do.
TEST_F(TokenListingTest, CountsTakenInAnotherWalkGiveTheSameHealthAndScoutStatistics) {
  put(1, Spec(0.01, 0.0));
  put(2, Spec(0.0, 50000.0));
  put(3, Spec(0.01, 5e9));
  put(4, {});
  put(5, hidden_token(true));
  edit(1, [](TokenRecord& record) { record.scout_checked_at = 5; });
  edit(4, [](TokenRecord& record) {
    record.price_updated_at = 99999;
    record.scout_checked_at = 6;
    record.quality_eligible = true;
  });
  edit(5, [](TokenRecord& record) {
    record.scout_checked_at = 7;  // hidden: counted by neither
    record.quality_eligible = true;
  });
  // Filled by a walk of this test and then handed to health(), which must give the same result as
  // when it counts for itself.
  MarketCounts counts;
  // Taken once, before the walk, so that each record is judged by the same settings.
  const Json settings = market->settings().snapshot();
  market->read_tokens_sliced([&](const TokenRecord& record) { counts.add(record, settings); });
  EXPECT_EQ(market->health(counts), market->health());
  EXPECT_EQ(counts.scout_statistics(), market->scout_statistics());
  // Compared with written numbers too, because two equal views could share a mistake. Tokens 1 to
  // 4 are found, tokens 1 and 4 have a check time, and only token 4 is eligible. Token 5 has both
  // marks but is hidden.
  EXPECT_EQ(counts.scout_statistics(), (Json{{"found", 4}, {"scout_checked", 2}, {"quality_eligible", 1}}));
}

TEST_F(TokenListingTest, HealthOfAnEmptyRegistryReportsZeroes) {
  // With no records there is no newest quote time to take; the field must still be there and read
  // 0.
  const Json health = market->health();
  EXPECT_EQ(health["market_updated_at"], 0);
  EXPECT_EQ(health["discovery_counts"]["discovered"], 0);
  EXPECT_EQ(health["websocket_connected"], false);
}

// ---- the token feed ---------------------------------------------------------------------------

class TokenFeedTest : public TokenListingTest {
 protected:
  // Keeps the order of the rows, so a comparison with a list of mints also checks the order in
  // which the feed sent them.
  static std::vector<std::string> mints(const Json& tokens) {
    std::vector<std::string> out;
    for (const Json& token : tokens) {
      out.push_back(token["mint"]);
    }
    return out;
  }
  // Asks for the full form, the default view. `since` is the version the client holds; -1 stands
  // for a client that holds nothing and gets the whole list.
  Json ask(int64_t since) { return feed.response(*market, since).to_json(); }

  // Uses the fixture's clock, so the rebuild window passes only when a test advances that clock.
  TokenFeed feed{clock};
};

TEST_F(TokenFeedTest, FullThenEmptyDeltaThenChangedRowsAndRemovedMints) {
  put(1, {});
  put(2, Spec(0.0, 50000.0));  // out of scope: the feed lists unscoped tokens too
  put(3, {});
  const Json first = ask(-1);
  EXPECT_EQ(first["full"], true);
  EXPECT_EQ(first["version"], 1);
  // Token 2 has no price and is listed all the same, in registration order with the others.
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

  // Long enough for the next call to rebuild. The window test below shows that 500 ms is still too
  // short and 750 ms is enough.
  clock.advance_ms(800);
  edit(1, [](TokenRecord& record) { record.price = 0.02; });
  {
    std::lock_guard guard(market->lock);
    market->tokens_locked().erase(mint_of(3));
  }
  const Json delta = ask(1);
  // The edit and the erase fall between the same two rebuilds, so they share one step from version
  // 1 to 2. The edited token comes as a row, the erased one only as a mint, and untouched token 2
  // not at all.
  EXPECT_EQ(delta["version"], 2);
  EXPECT_EQ(delta["full"], false);
  EXPECT_EQ(mints(delta["tokens"]), (std::vector<std::string>{mint_of(1)}));
  EXPECT_DOUBLE_EQ(delta["tokens"][0]["price"].get<double>(), 0.02);
  EXPECT_EQ(delta["removed"], (Json::array({mint_of(3)})));

  // Missed versions or a foreign version: the whole list.
  for (int64_t since : {-1, 0, 7}) {
    // The feed is at version 2 and can build a delta from version 1 only. A client at 0 is too far
    // behind, and 7 is a number this feed has not given out. `removed` stays empty because a full
    // reply replaces whatever the client held. The clock stands still, so these calls do not
    // rebuild.
    const Json full = ask(since);
    EXPECT_EQ(full["full"], true) << since;
    EXPECT_EQ(mints(full["tokens"]), (std::vector<std::string>{mint_of(1), mint_of(2)})) << since;
    EXPECT_EQ(full["removed"], Json::array()) << since;
  }
}

// A rebuild passes over a record whose change stamp its row was last found current with:
// a write by any way the registry hands a record out (a look-up, its walk, a registration)
// still reaches the next delta, in both forms, and a writing access that changed nothing
// sends no row.
TEST_F(TokenFeedTest, AWriteByAnyWayIntoTheRegistryReachesTheNextDelta) {
  put(1, {});
  put(2, {});
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* symbol;  // the row sent for mint 1; null: none
  };
  // The cases run in order on the same record. Each sets a symbol that differs from the one
  // before, so a row is due each time. The second pass, for the other view, starts with "STORED"
  // from the first pass, and "LOOKED" is a change again.
  const std::vector<Case> cases = {
      {"look-up", [&] { edit(1, [](TokenRecord& record) { record.symbol = "LOOKED"; }); }, "LOOKED"},
      {"walk",
       [&] {
         std::lock_guard guard(market->lock);
         // The loop hands out a writable reference to mint 2 as well, without writing to it. The
         // expected delta holds mint 1 alone, so access by itself must not send a row.
         for (TokenRecord& record : market->tokens_locked()) {
           if (record.mint == mint_of(1)) {
             record.symbol = "WALKED";
           }
         }
       },
       "WALKED"},
      {"registration",
       [&] {
         TokenRecord record = *market->token_copy(mint_of(1));
         record.symbol = "STORED";
         std::lock_guard guard(market->lock);
         market->tokens_locked().put(record);
       },
       "STORED"},
      {"a writing access that changes nothing", [&] { edit(1, [](TokenRecord&) {}); }, nullptr},
  };
  for (const FeedView view : {FeedView::Full, FeedView::Table}) {
    // Each view starts with a full reply, which gives the version that the first delta is asked
    // against.
    int64_t version = feed.response(*market, -1, view).version;
    for (const Case& c : cases) {
      clock.advance_ms(800);
      c.change();
      const Json delta = feed.response(*market, version, view).to_json();
      // Carried into the next case, so each case asks from exactly the state that the last one
      // left. Holding on to the first version would soon fall too far behind and bring full
      // replies.
      version = delta["version"];
      if (c.symbol == nullptr) {
        EXPECT_EQ(delta["tokens"], Json::array()) << c.name;
        continue;
      }
      ASSERT_EQ(mints(delta["tokens"]), (std::vector<std::string>{mint_of(1)})) << c.name;
      EXPECT_EQ(delta["tokens"][0]["symbol"], c.symbol) << c.name;
    }
  }
}

// Each form is rebuilt only when asked for: changes made while only the other form was
// followed still reach a client one version behind in the form asked for late.
TEST_F(TokenFeedTest, AFormNotAskedForMeanwhileStillDeliversItsDelta) {
  const auto ask_table = [this](int64_t since) { return feed.response(*market, since, FeedView::Table).to_json(); };
  put(1, {});
  put(2, {});
  // Both forms are asked for before the edit, so each has a first state without the new symbol to
  // compare with.
  const int64_t full_version = ask(-1)["version"];
  int64_t table_version = ask_table(-1)["version"];
  clock.advance_ms(800);
  edit(2, [](TokenRecord& record) { record.symbol = "RENAMED"; });
  // The first round delivers the rename to the table client. The other two let more windows pass
  // with nothing to send, while nobody asks for the full form.
  for (int round = 0; round < 3; ++round) {
    const Json table = ask_table(table_version);
    table_version = table["version"];
    clock.advance_ms(800);
  }
  EXPECT_EQ(ask_table(table_version)["tokens"], Json::array());
  // Several windows have passed since the full form was last asked for, but this client must still
  // get a delta with the renamed row. It would lose the change if the full form had silently moved
  // on by more than one version.
  const Json late = ask(full_version);
  EXPECT_EQ(late["full"], false);
  ASSERT_EQ(mints(late["tokens"]), (std::vector<std::string>{mint_of(2)}));
  EXPECT_EQ(late["tokens"][0]["symbol"], "RENAMED");
  EXPECT_EQ(feed.previous(), full_version);
}

TEST_F(TokenFeedTest, CallsWithinTheWindowShareOneRebuild) {
  put(1, {});
  ask(-1);
  clock.advance_ms(500);
  edit(1, [](TokenRecord& record) { record.price = 0.5; });
  // 500 ms after the build the old answer is reused: version 1 and no rows, although the price has
  // already changed in the registry. The client sees the edit later, not never.
  const Json within = ask(1);
  EXPECT_EQ(within["version"], 1);
  EXPECT_EQ(within["tokens"], Json::array());
  clock.advance_ms(250);
  // 750 ms after the build and 250 ms after the last call. The window therefore counts from the
  // rebuild: if each call restarted it, a client asking often enough would never see a change.
  const Json after = ask(1);
  EXPECT_EQ(after["version"], 2);
  EXPECT_EQ(mints(after["tokens"]), (std::vector<std::string>{mint_of(1)}));
}

TEST_F(TokenFeedTest, UnchangedRowsKeepTheVersionAndADiscoveryResetBumpsIt) {
  // No tokens at all, so no row can change: only the discovery generation moves the version.
  ask(-1);
  clock.advance_ms(1000);
  EXPECT_EQ(ask(1)["version"], 1);
  // The first build made version 1, so the version before it is 0.
  EXPECT_EQ(feed.previous(), 0);

  const int64_t before = market->discovery_generation();
  // No record exists, so the reset changes nothing but the generation. The clients still have to
  // learn of it, and the version must move though no row does.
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
  // Touches only what a feed row leaves out. Setting the hidden flag to false where it was unset
  // also makes no difference, since both mean visible.
  edit(1, [](TokenRecord& record) {
    record.candidate_rank = share_json(Json{{"score", 80}});
    record._quality_cache_at = 123;
    record._discovery_hidden = false;
    record.set_extras({{"quality_checks", Json::array({"a"})}, {"quality_missing", Json::array({"b"})}});
  });
  // Past the window, so the next call does compare the record again. The version stays at 1
  // because the rows are equal, not because the old reply was reused.
  clock.advance_ms(1000);
  const Json reply = ask(1);
  EXPECT_EQ(reply["version"], 1);
  EXPECT_EQ(reply["tokens"], Json::array());
  // The delta has no rows to look into, so the whole list is fetched to check that the fields are
  // missing from a row.
  const Json full = ask(-1);
  const Json& row = full["tokens"][0];
  for (const char* dropped : {"candidate_rank", "quality_checks", "quality_missing", "_quality_cache_at"}) {
    EXPECT_FALSE(row.contains(dropped)) << dropped;
  }
}

// Each brief row goes out as the compact text of its value, whichever way the text is written:
// with and without a setup, with a setup that has none of the shown members, quoted or not.
TEST_F(TokenFeedTest, TableRowsAreTheCompactTextOfTheirValue) {
  put(1, {});
  put(2, {});
  put(3, {});
  edit(1, [](TokenRecord& record) {
    // With the price of 0.01 from put(), this makes the row a streamed quote, whose text is
    // written without the four quote members. The other two rows are written with them.
    record.quote_validation_status = "validated";
    record.name = "N\u00e9 \"quoted\"";
    record.primary_setup = share_json(Json{{"reason", "ready"}, {"score", 0.25}, {"triggered", nullptr}});
  });
  edit(2, [](TokenRecord& record) { record.primary_setup = share_json(Json{{"ema_fast", 1.5}}); });
  const TokenFeedReply reply = feed.response(*market, -1, FeedView::Table);
  ASSERT_EQ(reply.tokens.size(), 3u);
  for (const FeedRow& row : reply.tokens) {
    // Parsing the text and writing it again must give the same bytes. This catches stray spaces,
    // other escapes and other number formats that a mere comparison of values would let through.
    EXPECT_EQ(Json::parse(*row).dump(), *row);
  }
  // The members come in the form's own order and not in the order they were set above. A member
  // whose value is null is kept, which is not the same as a member that is absent.
  EXPECT_EQ(Json::parse(*reply.tokens[0])["primary_setup"],
            (Json{{"triggered", nullptr}, {"score", 0.25}, {"reason", "ready"}}));
  // A setup without any shown member gives an empty object; only a record without a setup leaves
  // the member out.
  EXPECT_EQ(Json::parse(*reply.tokens[1])["primary_setup"], Json::object());
  EXPECT_FALSE(Json::parse(*reply.tokens[2]).contains("primary_setup"));
}

// The brief row of a listing row, taken from the row's whole JSON form: its shown members in
// their order (a streamed quote's four left out), the setup cut to its shown members.
std::string brief_of_whole_form(const TokenRecord& listing_row) {
  const Json whole = to_json(listing_row, TokenJson::Public);
  const Json* status = find_member(whole, "quote_validation_status");
  const Json* price = find_member(whole, "price");
  // All conditions must hold before the price is left to the stream. A status that is not the text
  // "validated", a price held as text such as "0.5", or a price of 0 keeps the quote members in
  // the row.
  const bool quoted = status != nullptr && *status == "validated" && price != nullptr && price->is_number() &&
                      price->get<double>() > 0.0;
  Json brief = Json::object();
  // The order of this list is the order of the members in the result. The result is compared as
  // text in one test, so moving a name here changes the outcome.
  for (const char* key : {"mint", "symbol", "name", "url", "pair_url", "quote_validation_status", "quote_wait_reason",
                          "price", "price_updated_at", "market_cap", "liquidity", "quality_eligible",
                          "scout_discovery_state", "quality_reason", "scout_scope_reason", "discovery_reason"}) {
    // Copied into a string because `==` on two `const char*` would compare addresses and not
    // characters.
    const std::string name = key;
    if (quoted && (name == "price" || name == "price_updated_at" || name == "market_cap" || name == "liquidity")) {
      continue;
    }
    if (const Json* value = find_member(whole, key)) {
      brief[name] = *value;
    }
  }
  // A setup that is no object, such as an array, is left out altogether instead of being written
  // as it is.
  if (const Json* setup = find_member(whole, "primary_setup"); setup != nullptr && setup->is_object()) {
    Json shown = Json::object();
    for (const char* key : {"triggered", "score", "available_bars", "required_bars", "reason"}) {
      if (const Json* value = find_member(*setup, key)) {
        shown[key] = *value;
      }
    }
    brief["primary_setup"] = shown;
  }
  // No indentation, and bytes that are not valid UTF-8 are replaced. With the default handler
  // dump() would throw on the cases that hold such bytes.
  return brief.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A brief row is written from the record's fields one by one; it is the text the record's whole
// JSON form gives, for typed fields, untyped leftovers of the shown names and odd values alike.
TEST(FeedTableRowText, IsTheBriefOfTheRecordsWholeForm) {
  // The mint is set before `change` runs, so a case can replace it or clear it, as two of them do.
  const auto with = [](const std::function<void(TokenRecord&)>& change) {
    TokenRecord row;
    row.mint = kit::numbered_mint("Brief", 1);
    change(row);
    return row;
  };
  const struct {
    const char* name;
    TokenRecord row;
  } cases[] = {
      {"quoted, every shown field", with([](TokenRecord& r) {
         r.symbol = "SYM";
         r.name = "N\u00e9 \"q\" \\";
         r.url = "https://example.test/t";
         r.quote_validation_status = "validated";
         // Set but empty: an empty text is a value and is written, unlike a field that is absent.
         r.quote_wait_reason = "";
         r.price = 0.25;
         r.price_updated_at = 1700000000123;
         r.market_cap = 25000.0;
         r.liquidity = 900.0;
         r.quality_eligible = false;
         r.scout_discovery_state = "review";
         r.quality_reason = "passed";
         r.scout_scope_reason = "in scope";
         r.discovery_reason = "In Solana target scope";
         // Given out of order and with one member that is not shown, so the writer has both to
         // sort and to cut.
         r.primary_setup = share_json(Json{{"reason", "ready"}, {"ema", 1.5}, {"score", 0.5}, {"triggered", true}});
         // pair_url is a shown name without a typed field, so it has to be picked from the untyped
         // ones, while labels must be passed over.
         r.set_extras({{"pair_url", "https://example.test/p"}, {"labels", Json::array({1})}});
       })},
      {"not quoted: its price shows", with([](TokenRecord& r) {
         r.quote_validation_status = "awaiting";
         r.price = 0.25;
         // Minus zero keeps its sign in JSON text, so a writer that takes it for a plain zero
         // would differ here.
         r.market_cap = -0.0;
         // JSON has no number for this value; the row has to write whatever the whole form writes.
         r.liquidity = std::numeric_limits<double>::quiet_NaN();
       })},
      {"validated without a price", with([](TokenRecord& r) {
         r.quote_validation_status = "validated";
         // The status says validated but the price is not above zero, so the quote is not a
         // streamed one and its members stay in the row.
         r.price = 0.0;
         r.price_updated_at = 5;
       })},
      {"a setup that is no mapping", with([](TokenRecord& r) { r.primary_setup = share_json(Json::array({1})); })},
      {"invalid text", with([](TokenRecord& r) { r.name = std::string("bad \xff name"); })},
      {"control, edge and escaped bytes", with([](TokenRecord& r) {
         // The mint needs escaping like any other text, though ordinary mints have no such
         // characters.
         r.mint = std::string("Mint\"Q\\");
         r.symbol = std::string("tab\tnl\n\x01\x1f end");
         // Next to the bytes that need escapes lie some that do not: 0x7f, the slash and the tilde
         // must pass unchanged.
         r.name = std::string(" del\x7f / ~ ");
         r.url = std::string("");
         // 0x7f is valid on its own, while 0x80 is a continuation byte with nothing before it and
         // has to be replaced.
         r.quality_reason = std::string("\x7f\x80");
       })},
      {"no mint", with([](TokenRecord& r) { r.mint = Text(); })},
      {"untyped leftovers", token_from_json(Json{{"mint", "LeftoverMint"},
                                                 {"price", "0.5"},
                                                 {"quote_validation_status", "validated"},
                                                 {"quality_eligible", "yes"},
                                                 {"market_cap", "big"},
                                                 {"pair_url", "https://example.test/p2"},
                                                 {"primary_setup", {{"score", 2}, {"available_bars", 3}}}})},
      {"untyped status of a priced quote", token_from_json(Json{{"mint", "LeftoverMint2"},
                                                                {"price", 0.5},
                                                                {"liquidity", 10},
                                                                {"quote_validation_status", 7}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feed_table_row_text(c.row), brief_of_whole_form(c.row)) << c.name;
  }
}

TEST_F(TokenFeedTest, TheTableFormKeepsTheShownFieldsAndLeavesStreamedQuotesToTheStream) {
  const auto ask_table = [this](int64_t since) { return feed.response(*market, since, FeedView::Table).to_json(); };
  put(1, {});  // validated below: its quote reaches the page through the live stream
  put(2, {});  // awaiting: the feed is the only source of its price
  // The price comes from put(), so the status is the one thing missing for the quote to count as
  // streamed.
  edit(1, [](TokenRecord& record) {
    record.quote_validation_status = "validated";
    record.liquidity = 9000.0;
    record.primary_setup = share_json(Json{{"triggered", true}, {"score", 0.8}, {"available_bars", 30},
                                           {"required_bars", 30}, {"reason", "ready"}, {"ema_fast", 1.5}});
  });
  edit(2, [](TokenRecord& record) {
    record.quote_validation_status = "awaiting";
    record.liquidity = 7000.0;
  });
  const Json first = ask_table(-1);
  ASSERT_EQ(first["full"], true);
  ASSERT_EQ(mints(first["tokens"]), (std::vector<std::string>{mint_of(1), mint_of(2)}));
  const Json& quoted = first["tokens"][0];
  const Json& awaiting = first["tokens"][1];
  EXPECT_EQ(quoted["symbol"], "T1");
  EXPECT_EQ(quoted["quote_validation_status"], "validated");
  EXPECT_EQ(quoted["primary_setup"], (Json{{"triggered", true}, {"score", 0.8}, {"available_bars", 30},
                                           {"required_bars", 30}, {"reason", "ready"}}));
  // Tested on both rows. The awaiting token must carry the same four members, because otherwise
  // their absence from the first row would prove nothing about streaming.
  for (const char* streamed : {"price", "price_updated_at", "market_cap", "liquidity"}) {
    EXPECT_FALSE(quoted.contains(streamed)) << streamed;
    EXPECT_TRUE(awaiting.contains(streamed)) << streamed;
  }
  // Fields the page never shows stay out of the brief rows.
  for (const char* unshown : {"discovery_display_status", "momentum_change_pct", "discovery_eligible"}) {
    EXPECT_FALSE(quoted.contains(unshown)) << unshown;
    // Looks the field up in the full form too. A misspelled or retired name would be missing from
    // the brief row in any case, and the check above would pass without meaning.
    EXPECT_TRUE(feed.response(*market, -1).to_json()["tokens"][0].contains(unshown)) << unshown;
  }
  const int64_t full_version = feed.version();

  // A new quote of the validated token changes its full row only; the awaiting one's shows.
  clock.advance_ms(800);
  // Three quote members move at once, and the brief row holds none of them. The market cap stays
  // inside the window, so the scope reason, which the row does show, does not move either.
  edit(1, [](TokenRecord& record) {
    record.price = 0.03;
    record.price_updated_at = 5000;
    record.market_cap = 60000.0;
  });
  edit(2, [](TokenRecord& record) { record.price = 0.04; });
  const Json moved = ask_table(first["version"].get<int64_t>());
  EXPECT_EQ(moved["full"], false);
  ASSERT_EQ(mints(moved["tokens"]), (std::vector<std::string>{mint_of(2)}));
  EXPECT_DOUBLE_EQ(moved["tokens"][0]["price"].get<double>(), 0.04);
  // The same two edits seen by a client of the full form, where the prices are part of both rows.
  // One change can be news in one form and nothing in the other.
  EXPECT_EQ(mints(feed.response(*market, full_version).to_json()["tokens"]),
            (std::vector<std::string>{mint_of(1), mint_of(2)}));

  // A shown field of the validated token, and a token leaving, are in the next delta; a quote
  // that stops being validated brings its price back into the row.
  clock.advance_ms(800);
  edit(1, [](TokenRecord& record) {
    record.quote_validation_status = "conflict";
    record.quote_wait_reason = "two pools disagree";
  });
  {
    std::lock_guard guard(market->lock);
    market->tokens_locked().erase(mint_of(2));
  }
  const Json changed = ask_table(moved["version"].get<int64_t>());
  EXPECT_EQ(changed["full"], false);
  ASSERT_EQ(mints(changed["tokens"]), (std::vector<std::string>{mint_of(1)}));
  EXPECT_EQ(changed["tokens"][0]["quote_wait_reason"], "two pools disagree");
  // 0.03 was set in the step before and was not sent then. When the quote stops being streamed,
  // the row has to bring the present price, as the client of this form has not had it from the
  // feed.
  EXPECT_DOUBLE_EQ(changed["tokens"][0]["price"].get<double>(), 0.03);
  EXPECT_EQ(changed["removed"], (Json::array({mint_of(2)})));

  // A change in a field the page does not show moves no brief row.
  clock.advance_ms(800);
  edit(1, [](TokenRecord& record) { record.volume_24h_usd = 123.0; });
  const Json same = ask_table(changed["version"].get<int64_t>());
  // The window has passed, so the row was compared and found equal; the version moves only with a
  // change that the form shows.
  EXPECT_EQ(same["version"], changed["version"]);
  EXPECT_EQ(same["tokens"], Json::array());
}

// The rows of a client that follows the feed as the dashboard does: a full reply replaces its
// rows, a delta drops the removed mints and puts the changed rows.
struct FeedClient {
  // Starts as a client that holds nothing, so its first request brings the whole list.
  int64_t version = -1;
  std::map<std::string, Json> rows;
  // Lets a test prove that a client stayed on deltas: the first reply accounts for one, and any
  // further one means it fell behind.
  int full_replies = 0;

  // The order matters: a full reply first empties the rows, then removed mints go, then new rows
  // are put. With the last two swapped, a mint named in both lists would end up missing. The
  // version is taken last, as the state the rows now stand for.
  void apply(const Json& reply) {
    if (reply["full"].get<bool>()) {
      rows.clear();
      ++full_replies;
    }
    for (const Json& mint : reply["removed"]) {
      rows.erase(mint.get<std::string>());
    }
    for (const Json& row : reply["tokens"]) {
      rows[row["mint"].get<std::string>()] = row;
    }
    version = reply["version"].get<int64_t>();
  }
};

// Brings a full reply into the shape of FeedClient::rows, so the two can be compared directly. The
// map sorts by mint, so the order of the list is no longer visible.
std::map<std::string, Json> rows_by_mint(const Json& full) {
  std::map<std::string, Json> out;
  for (const Json& row : full["tokens"]) {
    out[row["mint"].get<std::string>()] = row;
  }
  return out;
}

TEST_F(TokenFeedTest, EachChangeBetweenTwoRebuildsIsInTheNextDeltaOnce) {
  for (int i = 1; i <= 4; ++i) {
    put(i, {});
  }
  ask(-1);
  const auto erase = [&](int index) {
    std::lock_guard guard(market->lock);
    market->tokens_locked().erase(mint_of(index));
  };
  // Moves price points only and leaves the record alone. The row changes all the same, through its
  // momentum, so a feed that watched nothing but the records would miss it.
  const auto history = [&](int index, PriceHistory points) {
    std::lock_guard guard(market->lock);
    market->recorder().TEST_put_history_locked(mint_of(index), std::move(points));
  };
  // Puts an equal copy back in place of the record. The registry sees a write, but the row must
  // come out equal and not be sent.
  const auto register_again = [&](int index) {
    std::lock_guard guard(market->lock);
    TokenRecord same = *market->tokens_locked().find(mint_of(index));
    market->tokens_locked().put(std::move(same));
  };
  // `changed` lists the tokens whose rows are due, in the order the feed sends them, and `removed`
  // the mints that leave. The cases build on one another: the hidden token of one is made visible
  // in the next, and tokens erased or added stay so. Moving a case can change what later ones
  // expect.
  const struct {
    const char* change;
    std::function<void()> make;
    std::vector<int> changed;
    std::vector<int> removed;
  } cases[] = {
      {"price edited", [&] { edit(1, [](TokenRecord& r) { r.price = 0.02; }); }, {1}, {}},
      {"edited twice", [&] {
         edit(2, [](TokenRecord& r) { r.liquidity = 10.0; });
         // Only the last value matters: two edits between two rebuilds make one row and one
         // version.
         edit(2, [](TokenRecord& r) { r.liquidity = 20.0; });
       }, {2}, {}},
      {"only its price points moved", [&] { history(3, {{1, 1.0}, {2, 1.5}}); }, {3}, {}},
      {"two records at once", [&] {
         edit(1, [](TokenRecord& r) { r.status = "Scout reviewing"; });
         edit(4, [](TokenRecord& r) { r.symbol = "NEW"; });
       }, {1, 4}, {}},
      {"nested mapping replaced", [&] { edit(2, [](TokenRecord& r) { r.primary_setup = share_json(Json{{"score", 7}}); }); }, {2}, {}},
      {"equal nested mapping swapped in", [&] { edit(2, [](TokenRecord& r) { r.primary_setup = share_json(Json{{"score", 7}}); }); }, {}, {}},
      {"registered again unchanged", [&] { register_again(3); }, {}, {}},
      {"hidden", [&] { edit(4, [](TokenRecord& r) { r._discovery_hidden = true; }); }, {}, {4}},
      {"visible again", [&] { edit(4, [](TokenRecord& r) { r._discovery_hidden.reset(); }); }, {4}, {}},
      {"erased", [&] { erase(3); }, {}, {3}},
      {"new token", [&] { put(5, {}); }, {5}, {}},
      {"erased and back unchanged", [&] {
         erase(5);
         // put() builds the record from the index alone, so this one equals the erased one. The
         // feed sees the same row before and after, and sends neither a row nor a removal.
         put(5, {});
       }, {}, {}},
      {"erased, and another edited", [&] {
         erase(5);
         edit(1, [](TokenRecord& r) { r.price = 0.03; });
       }, {1}, {5}},
      // Tokens 1, 2 and 4 have a market cap of 50,000: out of the new window.
      {"settings narrow the scope", [&] { settings.set("discovery_min_market_cap", 60000.0); }, {1, 2, 4}, {}},
  };
  for (const auto& c : cases) {
    const int64_t before = feed.version();
    c.make();
    clock.advance_ms(800);
    const Json delta = ask(before);
    // One version step covers all that happened since the last rebuild, whether rows changed,
    // mints left or both. With neither, the version has to stay.
    const bool moved = !c.changed.empty() || !c.removed.empty();
    EXPECT_EQ(delta["version"], moved ? before + 1 : before) << c.change;
    EXPECT_EQ(delta["full"], false) << c.change;
    std::vector<std::string> changed;
    for (int index : c.changed) {
      changed.push_back(mint_of(index));
    }
    EXPECT_EQ(mints(delta["tokens"]), moved ? changed : std::vector<std::string>{}) << c.change;
    std::vector<std::string> removed;
    for (int index : c.removed) {
      removed.push_back(mint_of(index));
    }
    auto sent_removed = delta["removed"].get<std::vector<std::string>>();
    // Sorted because the order of the removed mints is not part of what is tested. The order of
    // the changed rows is: they are compared just as they were sent.
    std::sort(sent_removed.begin(), sent_removed.end());
    EXPECT_EQ(sent_removed, removed) << c.change;
    // The rows sent are the rows of the whole list.
    const std::map<std::string, Json> full = rows_by_mint(ask(-1));
    // Built as a delta or as a whole list, a row must be the same. A client that follows deltas
    // could otherwise drift away from one that has just connected.
    for (const Json& row : delta["tokens"]) {
      EXPECT_EQ(row, full.at(row["mint"].get<std::string>())) << c.change;
    }
    // The next rebuild without a change sends nothing more.
    clock.advance_ms(800);
    // A change must not be sent twice. The window has passed again, so this call compares the rows
    // afresh and finds them equal to those just delivered.
    const Json next = ask(delta["version"]);
    EXPECT_EQ(next["version"], delta["version"]) << c.change;
    EXPECT_EQ(next["tokens"], Json::array()) << c.change;
    EXPECT_EQ(next["removed"], Json::array()) << c.change;
  }
  // Token 1 was given the status "Scout reviewing" along the way, but its market cap of 50,000 is
  // now below the minimum of 60,000, and scope comes before the stored status.
  EXPECT_EQ(ask(-1)["tokens"][0]["discovery_display_status"], "Outside trading filters");
}

// A client following the brief form ends each step with the rows a feed built from nothing
// gives: a change in any field a brief row shows (its scope reason included, which a market
// cap crossing the window moves) is in the next delta, and a change only in fields it leaves
// out (a streamed quote's price, the fields the page never shows) sends nothing.
TEST_F(TokenFeedTest, TheBriefFormFollowsEveryShownFieldAndNothingElse) {
  const auto ask_table = [this](int64_t since) { return feed.response(*market, since, FeedView::Table).to_json(); };
  put(1, {});  // validated and priced below: its quote is streamed
  put(2, {});  // awaiting: its row carries its price
  edit(1, [](TokenRecord& r) {
    r.quote_validation_status = "validated";
    r.liquidity = 9000.0;
    r.primary_setup = share_json(Json{{"score", 0.5}, {"reason", "warming"}, {"ema_fast", 1.0}});
  });
  edit(2, [](TokenRecord& r) { r.quote_validation_status = "awaiting"; });
  FeedClient client;
  client.apply(ask_table(-1));
  // Builds a whole set of untyped fields to replace the present one. pair_url repeats the value
  // the token already has, so only the setup can make the row differ. `score` is a shown member
  // and `ema_fast` is not.
  const auto untyped_setup = [](int score, double ema) {
    return share_json(Json{{"pair_url", "https://example.test/p2"},
                           {"primary_setup", {{"score", score}, {"reason", "untyped"}, {"ema_fast", ema}}}});
  };
  const struct {
    const char* change;
    std::function<void()> make;
    std::vector<int> changed;
  } cases[] = {
      {"streamed quote moved", [&] {
         // All four streamed members move, but 70,000 is still inside the window, so nothing in
         // the brief row changes. The next case, with 5,000, leaves the window and does send the
         // row, because of its scope reason.
         edit(1, [](TokenRecord& r) {
           r.price = 0.02;
           r.price_updated_at = 9000;
           r.market_cap = 70000.0;
           r.liquidity = 9500.0;
         });
       }, {}},
      {"streamed quote's market cap left the window", [&] { edit(1, [](TokenRecord& r) { r.market_cap = 5000.0; }); }, {1}},
      {"and came back", [&] { edit(1, [](TokenRecord& r) { r.market_cap = 60000.0; }); }, {1}},
      {"unshown fields", [&] {
         edit(1, [](TokenRecord& r) {
           r.volume_24h_usd = 5.0;
           r.candidate_rank = share_json(Json{{"score", 3}});
           r.status = "Scout reviewing";
         });
       }, {}},
      {"unshown setup member", [&] {
         edit(1, [](TokenRecord& r) {
           // Only ema_fast differs, so the cut setup is the same as before although the record
           // holds a new object.
           r.primary_setup = share_json(Json{{"score", 0.5}, {"reason", "warming"}, {"ema_fast", 2.0}});
         });
       }, {}},
      {"shown setup member", [&] {
         edit(1, [](TokenRecord& r) {
           r.primary_setup = share_json(Json{{"score", 0.7}, {"reason", "warming"}, {"ema_fast", 2.0}});
         });
       }, {1}},
      {"equal setup swapped in", [&] {
         edit(1, [](TokenRecord& r) {
           // Equal in value but a different object. Comparing by identity would send a row here
           // for nothing.
           r.primary_setup = share_json(Json{{"score", 0.7}, {"reason", "warming"}, {"ema_fast", 2.0}});
         });
       }, {}},
      {"and one of its shown members moved", [&] {
         edit(1, [](TokenRecord& r) {
           r.primary_setup = share_json(Json{{"score", 0.7}, {"reason", "ready"}, {"ema_fast", 2.0}});
         });
       }, {1}},
      {"setup gone", [&] { edit(1, [](TokenRecord& r) { r.primary_setup.reset(); }); }, {1}},
      {"awaiting token's price", [&] { edit(2, [](TokenRecord& r) { r.price = 0.03; }); }, {2}},
      {"awaiting token's quote time", [&] { edit(2, [](TokenRecord& r) { r.price_updated_at = 7777; }); }, {2}},
      {"awaiting token's liquidity", [&] { edit(2, [](TokenRecord& r) { r.liquidity = 100.0; }); }, {2}},
      {"awaiting token's market cap", [&] { edit(2, [](TokenRecord& r) { r.market_cap = 80000.0; }); }, {2}},
      {"renamed", [&] {
         edit(1, [](TokenRecord& r) {
           r.symbol = "NEW";
           r.name = "New name";
         });
       }, {1}},
      {"address", [&] { edit(2, [](TokenRecord& r) { r.url = "https://example.test/t2"; }); }, {2}},
      {"untyped pair address", [&] { edit(2, [](TokenRecord& r) { r.set_extra("pair_url", "https://example.test/p2"); }); }, {2}},
      {"other untyped field", [&] { edit(2, [](TokenRecord& r) { r.set_extra("labels", Json::array({"x"})); }); }, {}},
      {"screening texts", [&] {
         edit(1, [](TokenRecord& r) {
           r.quality_eligible = true;
           r.quality_reason = "passed";
         });
         edit(2, [](TokenRecord& r) {
           r.scout_scope_reason = "too young";
           r.scout_discovery_state = "filtered";
         });
       }, {1, 2}},
      {"quote no longer validated brings its price back", [&] {
         edit(1, [](TokenRecord& r) {
           r.quote_validation_status = "conflict";
           r.quote_wait_reason = "pools disagree";
         });
       }, {1}},
      {"validated again", [&] { edit(1, [](TokenRecord& r) { r.quote_validation_status = "validated"; }); }, {1}},
      {"validated token lost its price", [&] { edit(1, [](TokenRecord& r) { r.price = 0.0; }); }, {1}},
      {"and got one", [&] { edit(1, [](TokenRecord& r) { r.price = 0.05; }); }, {1}},
      {"blocked", [&] { edit(1, [](TokenRecord& r) { r.blocked = true; }); }, {1}},
      // Read from JSON whose types did not fit: the leftovers show while the typed twins are empty.
      {"untyped leftovers of a price and a name", [&] {
         edit(2, [](TokenRecord& r) {
           // With the typed price and symbol empty, the leftovers of the same names become
           // visible. They have the wrong types, text for the price and a number for the symbol,
           // and are shown as they are.
           r.price.reset();
           r.symbol.reset();
           r.extras = token_from_json(Json{{"price", "0.5"}, {"symbol", 7}, {"pair_url", "https://example.test/p2"}}).extras;
         });
       }, {2}},
      {"typed twins set, leftovers kept", [&] {
         edit(2, [](TokenRecord& r) {
           // The typed values now hide the leftovers, which are still stored. That is why
           // replacing them in the next case sends nothing.
           r.price = 0.03;
           r.symbol = "T2";
         });
       }, {2}},
      {"leftover that a typed twin hides replaced", [&] {
         edit(2, [](TokenRecord& r) {
           r.extras = token_from_json(Json{{"price", "0.9"}, {"symbol", 8}, {"pair_url", "https://example.test/p2"}}).extras;
         });
       }, {}},
      // A setup held among the untyped fields shows while the typed one is empty; a row built
      // again for another field cuts it anew only when the untyped fields were replaced.
      {"untyped setup with a new price", [&] {
         edit(2, [&](TokenRecord& r) {
           r.price = 0.04;
           r.extras = untyped_setup(1, 1.0);
         });
       }, {2}},
      {"its shown member moved with the price", [&] {
         edit(2, [&](TokenRecord& r) {
           r.price = 0.05;
           r.extras = untyped_setup(2, 1.0);
         });
       }, {2}},
      {"its unshown member moved alone", [&] { edit(2, [&](TokenRecord& r) { r.extras = untyped_setup(2, 2.0); }); }, {}},
      {"its shown member moved alone", [&] { edit(2, [&](TokenRecord& r) { r.extras = untyped_setup(3, 2.0); }); }, {2}},
      {"a typed setup with a new price", [&] {
         edit(2, [](TokenRecord& r) {
           r.price = 0.06;
           // A typed setup takes precedence over the untyped one, which is still there underneath.
           r.primary_setup = share_json(Json{{"score", 4}, {"reason", "typed"}});
         });
       }, {2}},
      {"the price moved under the same typed setup", [&] { edit(2, [](TokenRecord& r) { r.price = 0.07; }); }, {2}},
      {"settings move the window", [&] { settings.set("discovery_max_market_cap", 70000.0); }, {2}},
  };
  // Each step is checked in three ways: the delta against the expected mints, the client's rows
  // against a new feed, and the same rows against brief_of_whole_form(). In the last case the
  // maximum drops to 70,000: token 2 has 80,000 and falls out, while token 1 has 60,000 and stays
  // as it was.
  for (const auto& c : cases) {
    const int64_t before = client.version;
    c.make();
    clock.advance_ms(800);
    const Json delta = ask_table(before);
    EXPECT_EQ(delta["full"], false) << c.change;
    std::vector<std::string> changed;
    for (int index : c.changed) {
      changed.push_back(mint_of(index));
    }
    EXPECT_EQ(mints(delta["tokens"]), changed) << c.change;
    EXPECT_EQ(delta["version"], changed.empty() ? before : before + 1) << c.change;
    client.apply(delta);
    // Has no earlier rows to reuse, so it writes each one from the record. A stale part that the
    // long-lived feed carried along would show up as a difference.
    TokenFeed fresh{clock};
    EXPECT_EQ(client.rows, rows_by_mint(fresh.response(*market, -1, FeedView::Table).to_json())) << c.change;
    // And the brief of each listing row's whole form, which no feed code writes.
    std::map<std::string, Json> listed;
    for (const TokenRecord& row : market->recent_tokens(0, false)) {
      listed[row.mint.str()] = Json::parse(brief_of_whole_form(row));
    }
    EXPECT_EQ(client.rows, listed) << c.change;
  }
}

TEST_F(TokenFeedTest, AClientTwoVersionsBehindGetsTheWholeListAsItIsNow) {
  put(1, {});
  put(2, {});
  FeedClient client;
  client.apply(ask(-1));
  // The loop takes the feed from version 1 to 3 while the client stays at 1. The ask() inside is
  // needed: without a call there is no rebuild, and both prices would merge into one version.
  for (const double price : {0.02, 0.03}) {
    edit(1, [&](TokenRecord& r) { r.price = price; });
    clock.advance_ms(800);
    ask(feed.version());
  }
  {
    std::lock_guard guard(market->lock);
    market->tokens_locked().erase(mint_of(2));
  }
  clock.advance_ms(800);
  // Removing token 2 makes another version, so a delta from the client's version is out of reach.
  // The full reply does not name the erased mint; the client loses it because apply() clears its
  // rows first.
  const Json reply = ask(client.version);
  ASSERT_EQ(reply["full"], true);
  client.apply(reply);
  ASSERT_EQ(client.rows.size(), 1u);
  EXPECT_DOUBLE_EQ(client.rows.at(mint_of(1))["price"].get<double>(), 0.03);
}

TEST_F(TokenFeedTest, ADiscoveryResetRemovesTheRowsOfEveryHiddenToken) {
  for (int i = 1; i <= 3; ++i) {
    put(i, {});
  }
  FeedClient client;
  client.apply(ask(-1));
  // The protected mint stays in the registry, hidden: it leaves the list too.
  market->reset_discovery({mint_of(2)});
  // The clock has not moved, so the reset alone causes the rebuild. It counts as one version step,
  // and a client that was up to date gets the removals as a delta and need not load the list
  // again.
  const Json reply = ask(client.version);
  EXPECT_EQ(reply["full"], false);
  EXPECT_EQ(reply["version"], client.version + 1);
  client.apply(reply);
  EXPECT_TRUE(client.rows.empty());
  EXPECT_EQ(ask(-1)["tokens"], Json::array());

  // A token registered under the new generation arrives as a changed row.
  put(4, {});
  // The generation has not changed since the last call, so this time the window has to pass before
  // the new token is seen.
  clock.advance_ms(800);
  const Json after = ask(client.version);
  EXPECT_EQ(mints(after["tokens"]), (std::vector<std::string>{mint_of(4)}));
}

// Writers change, add, hide and erase records and move price points under the market lock
// while one client follows the feed call after call (each call a rebuild) and another asks for
// the whole list meanwhile. The follower only ever gets deltas after its first call, and its
// rows end equal to the whole list. Run under TSan, it also shows that a rebuild reads the
// registry only under the lock.
TEST_F(TokenFeedTest, AClientFollowingTheFeedDuringConcurrentChangesEndsWithTheWholeList) {
  constexpr int kTokens = 40;
  for (int i = 0; i < kTokens; ++i) {
    put(i, {});
  }
  // Shared by the writers and the whole-list reader, and atomic because they read it while the
  // main thread sets it.
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    // `w` is captured by value: the loop changes its own variable while the thread is already
    // running.
    writers.emplace_back([&, w] {
      for (int round = 0; !stop.load(); ++round) {
        // Spreads the rounds over the 40 tokens so that the writers meet on the same ones. Writer
        // 0 erases token 7 in round 1 (7 % 40), and writer 1 registers it again in round 22: 22 *
        // 7 + 13 = 167, and 167 % 40 = 7.
        const int index = (round * 7 + w * 13) % kTokens;
        // Taken anew each round, so the feed calls of the other threads can get in between two
        // changes.
        std::lock_guard guard(market->lock);
        TokenRegistry& records = market->tokens_locked();
        switch (round % 5) {
          case 0:
            if (TokenRecord* record = records.find(mint_of(index))) {
              record->price = 0.01 + round * 1e-6;
            }
            break;
          case 1:
            records.erase(mint_of(index));
            break;
          case 2: {
            TokenRecord record;
            record.mint = mint_of(index);
            record.price = 0.01;
            record.market_cap = 50000.0;
            // Names the writer, so a token registered here differs from the one put at the start,
            // which had no status.
            record.status = "w" + std::to_string(w);
            records.put(std::move(record));
            break;
          }
          case 3:
            if (TokenRecord* record = records.find(mint_of(index))) {
              // This case comes up in rounds 3, 8, 13 and so on, which are odd and even in turn,
              // so tokens are both hidden and shown again.
              record->_discovery_hidden = round % 2 == 0;
            }
            break;
          default:
            // The second point is 1, 2 or 3, so the momentum of the row moves between 0, 100 and
            // 200 percent without a write to the record.
            market->recorder().TEST_put_history_locked(mint_of(index), {{1, 1.0}, {2, 1.0 + round % 3}});
        }
      }
    });
  }
  FeedClient follower;
  // Uses the same feed as the follower, so either thread may be the one that does a due rebuild.
  // The follower must get its delta in both cases.
  std::thread whole_lists([&] {
    while (!stop.load()) {
      const Json full = feed.response(*market, -1).to_json();
      EXPECT_EQ(full["full"], true);
    }
  });
  int deltas_with_rows = 0;
  for (int call = 0; call < 200; ++call) {
    // Only this thread moves the clock: every call of the follower finds a rebuild due, or
    // the whole-list reader has just done it.
    clock.advance_ms(800);
    // There is at most one rebuild for each advance of the clock, whichever thread does it. The
    // follower asks after each advance, so it is no more than one version behind and a delta can
    // serve it.
    const Json reply = feed.response(*market, follower.version).to_json();
    deltas_with_rows += !reply["full"].get<bool>() && !reply["tokens"].empty() ? 1 : 0;
    follower.apply(reply);
  }
  // Must come before the joins, as the other threads loop until they see it.
  stop = true;
  for (std::thread& writer : writers) {
    writer.join();
  }
  whole_lists.join();
  clock.advance_ms(800);
  // The writers have finished, so this last rebuild takes in whatever they changed after the
  // follower's previous call, and the comparison below has a fixed state to look at.
  follower.apply(ask(follower.version));
  EXPECT_EQ(follower.full_replies, 1);
  // Guards against an empty success: without any delta that carried rows, the test would not have
  // exercised the following at all.
  EXPECT_GT(deltas_with_rows, 0);

  const std::map<std::string, Json> whole = rows_by_mint(ask(-1));
  std::vector<std::string> listed;
  for (const TokenRecord& row : market->recent_tokens(0, false)) {
    listed.push_back(row.mint.str());
  }
  std::vector<std::string> sent;
  for (const auto& [mint, row] : whole) {
    sent.push_back(mint);
  }
  // recent_tokens() lists by registration while `whole` is sorted by mint, so one side has to be
  // sorted before the two can be compared.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(sent, listed);
  EXPECT_EQ(follower.rows, whole);
}

// ---- record comparison ------------------------------------------------------------------------

TEST(SameRecord, NoticesAChangeInAnyKindOfFieldAndSharedPartsCompareByValue) {
  // Holds at least one value of each kind the cases change: text, number, window lists, nested
  // mappings, an observation, a decision and an untyped field.
  TokenRecord base;
  base.mint = "Mint1111111111111111111111111111111111111";
  base.symbol = "A";
  base.price = 0.5;
  // Present and zero, so that one case can turn it into minus zero. The two are equal under `==`
  // but are written differently in JSON, so the comparison has to tell them apart.
  base.fdv = 0.0;
  base.volume = WindowValues{};
  base.volume->set("m5", 10.0);
  base.txns = WindowTxns{};
  base.txns->set("m5", TxnCounts{1, 2});
  base.primary_setup = share_json(Json{{"score", 1}});
  base._accepted_observation = AcceptedObservation{0.5, 10, Text("pump"), Text("pool")};
  base.signal_decision = SignalDecision{Text("paper"), Text("s"), Text("waiting"), Text("r"), 5};
  base.set_extra("chainId", "solana");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // `same`: all fields; `same_for_feed`: the fields that reach a feed row.
  const struct {
    const char* change;
    std::function<void(TokenRecord&)> make;
    // False with same_for_feed true means a change that is real but must not send a row, such as a
    // refreshed rank.
    bool same;
    bool same_for_feed;
  } cases[] = {
      {"nothing", [](TokenRecord&) {}, true, true},
      {"text", [](TokenRecord& r) { r.symbol = "B"; }, false, false},
      {"text set again to equal characters", [](TokenRecord& r) { r.symbol = std::string("A"); }, true, true},
      {"text cleared", [](TokenRecord& r) { r.symbol.reset(); }, false, false},
      {"number", [](TokenRecord& r) { r.price = 0.6; }, false, false},
      {"number set where absent", [](TokenRecord& r) { r.liquidity = 0.0; }, false, false},
      {"zero turned negative zero", [](TokenRecord& r) { r.fdv = -0.0; }, false, false},
      {"flag", [](TokenRecord& r) { r.blocked = false; }, false, false},
      {"window value", [](TokenRecord& r) { r.volume->set("m5", 11.0); }, false, false},
      {"window list rebuilt equal", [](TokenRecord& r) { r.volume->set("m5", 10.0); }, true, true},
      {"transaction count", [](TokenRecord& r) { r.txns->set("m5", TxnCounts{1, 3}); }, false, false},
      {"nested mapping", [](TokenRecord& r) { r.primary_setup = share_json(Json{{"score", 2}}); }, false, false},
      {"nested mapping rebuilt equal", [](TokenRecord& r) { r.primary_setup = share_json(Json{{"score", 1}}); }, true, true},
      {"decision time", [](TokenRecord& r) { r.signal_decision->at = 6; }, false, false},
      {"untyped field", [](TokenRecord& r) { r.set_extra("chainId", "base"); }, false, false},
      {"untyped field added", [](TokenRecord& r) { r.set_extra("note", 1); }, false, false},
      // What the feed drops.
      {"rank refreshed", [](TokenRecord& r) {
         // These two fields are refreshed without any effect on the row, so the full comparison
         // sees them and the one for the feed does not.
         r.candidate_rank = share_json(Json{{"score", 0.9}});
         r._candidate_rank_at = 99;
       }, false, true},
      {"internal cache times", [](TokenRecord& r) {
         r._quality_cache_at = 1;
         r._quality_cache_key = share_json(Json{{"k", 1}});
       }, false, true},
      {"internal observation", [](TokenRecord& r) { r._accepted_observation->pool = "other"; }, false, true},
      {"internal lookup state", [](TokenRecord& r) {
         r._initial_price_pending = true;
         r._initial_lookup_at = 5.0;
         r._initial_lookup_failures = 2;
       }, false, true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so no change leaks into the next one. Nested mappings are
    // replaced and not written through, which leaves those of `base` as they were.
    TokenRecord changed = base;
    c.make(changed);
    EXPECT_EQ(same_record(base, changed), c.same) << c.change;
    // The other way round as well: a value set on one side only must be noticed whichever record
    // comes first.
    EXPECT_EQ(same_record(changed, base), c.same) << c.change;
    EXPECT_EQ(same_feed_fields(base, changed), c.same_for_feed) << c.change;
  }
  // A price that is not a number equals itself: its row is not written again every time.
  TokenRecord odd = base;
  // By the rules of floating point NaN is unequal to itself, so a plain `==` on the price would
  // report a change at each rebuild.
  odd.price = nan;
  TokenRecord copy = odd;
  EXPECT_TRUE(same_record(odd, copy));
}

TEST(TokenFeedReplyText, WritesTheFieldsInOrderAsValidJson) {
  TokenFeedReply reply;
  reply.version = 4;
  reply.full = false;
  // A row is kept as finished JSON text and goes into the reply as it is. Escaping it again would
  // turn the object into a string.
  reply.tokens = {std::make_shared<const std::string>("{\"mint\":\"a\"}")};
  // A removed mint is plain text, in contrast, and its quote has to be escaped for the reply to
  // parse.
  reply.removed = {"x\"y"};
  reply.epoch = "e1";
  reply.generation = 3;
  const Json parsed = reply.to_json();
  // The parsed object keeps the order of its members, so writing it out again also shows the order
  // in which the reply wrote them.
  EXPECT_EQ(parsed.dump(),
            R"({"version":4,"full":false,"tokens":[{"mint":"a"}],"removed":["x\"y"],"epoch":"e1","generation":3})");
}

}  // namespace
}  // namespace token_listing_test
}  // namespace tavrin
