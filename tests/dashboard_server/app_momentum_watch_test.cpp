// The assembled application reads the engine's momentum watch book: its rows of the selected
// scope are the dashboard's watch rows, and a discovery reset keeps their tokens. The live
// entry services see the stream allowance of the market service.
#include "dashboard_server/app.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_engine/entry_services_live.h"
#include "dashboard_server/engine_assembly.h"
#include "execution_and_paper/paper_market.h"
#include "kit/assembled_app.h"
#include "kit/market_setup.h"
#include "market_data/live_market.h"
#include "platform/json.h"
#include "trading_core/momentum_watch.h"
#include "trading_core/shared_settings.h"

namespace tavrin {
namespace app_momentum_watch_test {
namespace {

using kit::Assembled;

const std::string STRATEGY = "momentum_breakout";

// Feeds the engine's book (made through the dashboard's clear control, as the engine's own
// first use would) a token whose price and one-minute flow match the attention rule.
std::shared_ptr<MomentumWatch> watched(Assembled& assembled, const std::vector<std::string>& mints) {
  // The account is read from the settings at the time of the call, so a caller that wants the rows
  // under a certain account must feed the book before switching to another one.
  SharedSettings& settings = assembled.app->settings();
  assembled.app->engine_assembly().clear_momentum_watch(settings.text("account", "paper"), STRATEGY);
  std::shared_ptr<MomentumWatch> book = assembled.app->engine_assembly().momentum_watch_book();
  // Reported with ADD_FAILURE because the fatal ASSERT macros need a function returning void, and
  // this one returns the book.
  if (!book) {
    ADD_FAILURE() << "no momentum watch book after its first use";
    return book;
  }
  // One clock reading serves the quote time, the history points and the update, so their ages
  // relative to each other are exact.
  const int64_t now = assembled.rt.clock().now_ms();
  for (const std::string& mint : mints) {
    Json token{{"mint", mint},
               {"symbol", "FEED"},
               {"price", 1.0125},
               {"market_cap", 100000.0},
               {"price_updated_at", now},
               {"quote_validation_status", "validated"},
               {"observed_volume_1m_usd_estimate", 250.0},
               {"momentum_buys_1m", 6},
               {"momentum_sells_1m", 3}};
    // Both points lie within the last minute. Against them the price of 1.0125 is up 1.25% on 45
    // seconds ago and about 0.25% on 20 seconds ago, while buys outnumber sells 6 to 3.
    const std::vector<PricePoint> history = {{now - 45'000, 1.0}, {now - 20'000, 1.01}};
    // The strategy result handed in says "not triggered", which fits the pending confirmation that
    // the dashboard row is later expected to show.
    book->update(token_from_json(token), history, Json{{"strategy", STRATEGY}, {"triggered", false}},
                 WatchSettings::from_settings(settings), now);
  }
  // Checks the book itself before any dashboard request. Without it, a test that expects no rows
  // could pass merely because the feed had matched nothing.
  if (book->snapshot(settings.text("account", "paper"), STRATEGY, now).size() != mints.size()) {
    ADD_FAILURE() << "the fed tokens made no attention rows";
  }
  return book;
}

Json body_of(Assembled& assembled, const std::string& path) {
  const web::Reply reply = assembled.call("GET", path);
  EXPECT_EQ(reply.status, 200) << path << ": " << reply.body.substr(0, 300);
  const std::optional<Json> body = reply.json_body();
  return body ? *body : Json::object();
}

// Keeps the order of the rows, and a row without a mint becomes an empty string, so it still shows
// up as a mismatch when the lists are compared.
std::vector<std::string> mints_of(const Json& rows) {
  std::vector<std::string> mints;
  for (const Json& row : rows) {
    mints.push_back(row.value("mint", std::string()));
  }
  return mints;
}

TEST(AssembledMomentumWatch, WatchRowsComeFromTheEngineBook) {
  const std::string shown = kit::numbered_mint("Mw", 1);
  const std::string held = kit::numbered_mint("Mw", 2);
  struct Case {
    std::string name;
    bool enabled;
    std::string viewed_account;  // the account selected when the dashboard reads
    std::vector<std::string> rows;
  };
  // Each case assembles its own application, so no book, position or setting carries over from one
  // to the next. Only the first expects a row; the other two change one condition each.
  for (const Case& c : std::vector<Case>{
           {"watch on, same scope", true, "paper", {shown}},
           {"watch off", false, "paper", {}},
           {"another account", true, "live", {}},
       }) {
    Assembled assembled;
    SharedSettings& settings = assembled.app->settings();
    settings.set("primary_strategy", STRATEGY);
    settings.set("momentum_watch_enabled", c.enabled);
    assembled.quoted_token(shown, 0.0025);
    assembled.quoted_token(held, 0.0030);
    // Opens a paper position in the second mint. `watched()` still requires both tokens in the
    // book's snapshot, yet the expected rows hold only the first, so it is the dashboard's list
    // that must leave out a token already held.
    Json entry{{"symbol", held}, {"strategy", "manual"}};
    assembled.app->paper_market()->open(entry, settings.snapshot(), 25.0);
    watched(assembled, {shown, held});
    // Switched only after the book was fed. In the last case the rows therefore sit under the
    // earlier account while the dashboard looks at "live", and none may appear.
    settings.set("account", c.viewed_account);

    // Two endpoints expose the same list under different keys, and both must agree with the case.
    const Json priorities = body_of(assembled, "/api/priorities");
    EXPECT_EQ(mints_of(priorities["watch_rows"]), c.rows) << c.name << ": " << priorities["watch_rows"];
    const Json state = body_of(assembled, "/api/state?compact=1");
    EXPECT_EQ(mints_of(state["momentum_watch_tokens"]), c.rows) << c.name;
    if (!c.rows.empty()) {
      ASSERT_FALSE(priorities["watch_rows"].empty()) << c.name;
      // The row is refreshed from the market service's record, not the book's copy.
      const Json& row = priorities["watch_rows"][0];
      // The book was fed the symbol "FEED" at 1.0125, while the quoted token has the price 0.0025,
      // so these values tell which source the row was filled from.
      EXPECT_EQ(row["symbol"], "ASSY") << row;
      EXPECT_EQ(row["price"], 0.0025) << row;
      EXPECT_EQ(row["status"], "Momentum watch \u2014 entry confirmation pending") << row;
    }
  }
}

TEST(AssembledMomentumWatch, DiscoveryResetKeepsTheWatchedTokens) {
  Assembled assembled;
  // Set before the feed, so that the selected strategy is the same one the book's rows are stored
  // under.
  assembled.app->settings().set("primary_strategy", STRATEGY);
  const std::string watched_mint = kit::numbered_mint("Mr", 1);
  const std::string other = kit::numbered_mint("Mr", 2);
  // Both tokens are known to the market service and only the first enters the book, so being
  // watched is the difference that decides which one survives the reset.
  assembled.quoted_token(watched_mint, 0.0100);
  assembled.quoted_token(other, 0.0200);
  watched(assembled, {watched_mint});

  const web::Reply reply = assembled.call("POST", "/api/tokens/refresh");
  ASSERT_EQ(reply.status, 200) << reply.body;
  LiveMarket& market = assembled.app->live_market();
  // Taken after the refresh request has returned. The `_locked` lookups are made while holding
  // this lock, and both see the same state of the token table.
  std::lock_guard guard(market.lock);
  EXPECT_NE(market.tokens_locked().find(watched_mint), nullptr);
  EXPECT_EQ(market.tokens_locked().find(other), nullptr);
}

TEST(AssembledMomentumWatch, LiveEntriesSeeTheStreamAllowance) {
  // The limits go into the environment before the application is built. With 3 daily events and 1
  // held in reserve, 2 may be used before the allowance counts as exhausted.
  Assembled assembled([](EnvStore& env) {
    env.set("TAVRIN_PUMP_DAILY_EVENTS", "3");
    env.set("TAVRIN_PUMP_RESERVE_EVENTS", "1");
  });
  StreamAllowance* allowance = assembled.app->live_market().stream_allowance();
  ASSERT_NE(allowance, nullptr);
  LiveEntryServices& entries = assembled.app->engine_assembly().entry_services();
  EXPECT_FALSE(entries.metered_allowance_exhausted());
  // Events are recorded on the market service's object and the result is read through the entry
  // services, so the checks pass only if both look at the same count. After one event 2 of 3
  // remain, above the reserve of 1; after the second, 1 remains, which equals the reserve.
  ASSERT_TRUE(allowance->record());
  EXPECT_FALSE(entries.metered_allowance_exhausted()) << "one event of three, one kept in reserve";
  ASSERT_TRUE(allowance->record());
  EXPECT_TRUE(entries.metered_allowance_exhausted()) << "only the reserve is left";
}

}  // namespace
}  // namespace app_momentum_watch_test
}  // namespace tavrin
