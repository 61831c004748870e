// The position and account controls through the assembled application's router: detail,
// stop and limits edits, closes, the buy pause, the paper reset and the priority clear.
#include "dashboard_server/position_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_engine/entry_book.h"
#include "agent_engine/live_engine.h"
#include "agent_engine/live_exits.h"
#include "dashboard_server/app.h"
#include "dashboard_server/frontend.h"
#include "dashboard_server/paper_objects.h"
#include "dashboard_server/settings_routes.h"
#include "execution_and_paper/city.h"
#include "execution_and_paper/paper_market.h"
#include "kit/assembled_app.h"
#include "kit/web_calls.h"
#include "market_data/live_market.h"
#include "market_data/selected_priorities.h"
#include "platform/errors.h"
#include "trading_core/entry_controls.h"
#include "trading_core/storage.h"
#include "trading_core/storage_policy.h"

namespace tavrin {
namespace position_controls_test {
namespace {

using kit::Assembled;

constexpr const char* MINT = "So1aMint11111111111111111111111111111111111";
constexpr const char* OTHER = "So1bMint11111111111111111111111111111111111";

// Gives an empty string when the body is not JSON or has no text under `error`, so a comparison
// fails with a readable message instead of throwing.
std::string error_of(const web::Reply& reply) {
  const std::optional<Json> body = reply.json_body();
  return body && body->contains("error") && (*body)["error"].is_string() ? (*body)["error"].get<std::string>() : "";
}

// Sets the validation status and age of a quote without touching its price. The mint must already
// have a record, from `quoted_token` or `paper_buy`, because the lookup result is dereferenced
// unchecked. The market lock is held for the lookup and both writes.
void set_quote(Assembled& assembled, const std::string& mint, const std::string& status, int64_t age_ms = 0) {
  LiveMarket& market = assembled.app->live_market();
  std::lock_guard guard(market.lock);
  TokenRecord& record = *market.tokens_locked().find(mint);
  record.quote_validation_status = status;
  record.price_updated_at = assembled.rt.clock().now_ms() - age_ms;
}

// A paper position bought through the route; returns its trade id.
std::string paper_buy(Assembled& assembled, const std::string& mint, double price = 1.0) {
  // The buy needs a priced token, so the quote comes first.
  assembled.quoted_token(mint, price);
  const web::Reply reply =
      assembled.call("POST", "/api/trade", Json{{"action", "buy"}, {"mint", mint}, {"amount_usd", 20}}.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  // Stamps the quote as validated and brand new, so a test starts from a usable price and spoils
  // it only where it means to.
  set_quote(assembled, mint, "validated");
  return (*reply.json_body())["trade_id"].get<std::string>();
}

web::Reply post(Assembled& assembled, const std::string& path, const Json& body) {
  return assembled.call("POST", path, body.dump());
}

TEST(PositionDetail, ShowsAPaperPositionAndAnswers404Otherwise) {
  Assembled assembled;
  const std::string trade_id = paper_buy(assembled, MINT);
  const web::Reply reply = assembled.call("GET", std::string("/api/position/") + MINT);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = *reply.json_body();
  EXPECT_EQ(body["account"], "paper");
  const Json& position = body["position"];
  EXPECT_EQ(position["mint"], MINT);
  EXPECT_EQ(position["trade_id"], trade_id);
  EXPECT_GT(position["quantity"].get<double>(), 0.0);
  EXPECT_GT(position["cost_usd"].get<double>(), 0.0);
  EXPECT_EQ(position["simulated"], false);
  EXPECT_TRUE(position.contains("candles"));
  // OTHER was not bought, so the route has no position to show and answers 404.
  EXPECT_EQ(assembled.call("GET", std::string("/api/position/") + OTHER).status, 404);
}

// Runs the single-stop route against a position whose price is 1.0. Each row spoils one thing in
// an otherwise good request: the account, the level or the age of the quote.
TEST(StopEdit, NeedsTheAccountAndAFreshPriceAboveIt) {
  Assembled assembled;
  paper_buy(assembled, MINT);
  const std::string path = std::string("/api/position/") + MINT + "/stop";
  struct Case {
    const char* name;
    Json body;
    // Age given to the quote before the request. 30001 ms is refused here, and the accepted edit
    // after the loop uses 30000 ms, so the limit itself still counts as fresh.
    int64_t quote_age_ms;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no account", {{"stop", 0.9}}, 0, 409, "Account changed; review the stop again"},
      {"other account", {{"stop", 0.9}, {"expected_account", "live"}}, 0, 409,
       "Account changed; review the stop again"},
      {"above price", {{"stop", 1.5}, {"expected_account", "paper"}}, 0, 400,
       "Stop must be positive and below a fresh current price"},
      {"zero", {{"stop", 0}, {"expected_account", "paper"}}, 0, 400,
       "Stop must be positive and below a fresh current price"},
      {"stale quote", {{"stop", 0.9}, {"expected_account", "paper"}}, 30001, 400,
       "Stop must be positive and below a fresh current price"},
  };
  for (const Case& c : cases) {
    // The status is `awaiting` in each row, and the edit that succeeds later has it too, so it
    // cannot be the cause of these refusals.
    set_quote(assembled, MINT, "awaiting", c.quote_age_ms);
    const web::Reply reply = post(assembled, path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(error_of(reply), c.error) << c.name;
  }
  // Any validation status up to 30 s old will do.
  set_quote(assembled, MINT, "awaiting", 30000);
  const web::Reply done = post(assembled, path, {{"stop", 0.9}, {"expected_account", "paper"}});
  ASSERT_EQ(done.status, 200) << done.body;
  // Reads the wallet file and not the reply, which shows that the accepted stop reached the disk.
  const Json wallet = Json::parse(kit::file_bytes(assembled.rt.data_dir() / "solana_paper_wallet.json"));
  EXPECT_NE(wallet.dump().find("\"manual_stop\":0.9"), std::string::npos);
  EXPECT_EQ(post(assembled, std::string("/api/position/") + OTHER + "/stop", {{"stop", 0.9}, {"expected_account", "paper"}})
                .status,
            400);  // no quote for an unknown mint
}

// Runs the route that edits stop and target together. It asks for more than the stop route does:
// the trade id must match, and the quote must be validated as well as fresh.
TEST(LimitsEdit, RefusalsInOrder) {
  Assembled assembled;
  const std::string trade_id = paper_buy(assembled, MINT);
  const std::string path = std::string("/api/position/") + MINT + "/limits";
  // Holds the account and trade id but no level, so sent alone it reaches the "Supply a stop or
  // target" refusal.
  const Json base{{"expected_account", "paper"}, {"expected_trade_id", trade_id}};
  // Copies `base` and lays the extra keys over it, so one row's levels do not leak into the next.
  auto with = [&](Json extra) {
    Json body = base;
    for (const auto& [key, value] : extra.items()) {
      body[key] = value;
    }
    return body;
  };
  struct Case {
    const char* name;
    std::string body;
    // Validation status the quote is given before the request; `code` below is the HTTP status
    // expected back.
    std::string status;
    int code;
    std::string error;
  };
  // A JSON `true` and the text "2" are both refused as levels, so neither is converted to a
  // number. The comparisons are strict: at a price of 1.0, a stop or a target of exactly 1.0 is
  // refused. The last row has an acceptable stop, so the 409 can come only from the wrong trade
  // id.
  const std::vector<Case> cases = {
      {"not an object", "[1]", "validated", 400, "Expected a position-level object"},
      {"account", Json{{"stop", 0.9}, {"expected_trade_id", trade_id}}.dump(), "validated", 409,
       "Account changed; reopen this position"},
      {"identity", Json{{"stop", 0.9}, {"expected_account", "paper"}}.dump(), "validated", 400,
       "Position identity required"},
      {"flag", with({{"stop", true}}).dump(), "validated", 400, "Levels must be positive finite prices"},
      {"text", with({{"target", "2"}}).dump(), "validated", 400, "Levels must be positive finite prices"},
      {"negative", with({{"stop", -1}}).dump(), "validated", 400, "Levels must be positive finite prices"},
      {"none", base.dump(), "validated", 400, "Supply a stop or target"},
      {"unvalidated", with({{"stop", 0.9}}).dump(), "awaiting", 400,
       "Wait for a fresh accepted quote before changing levels"},
      {"stop at price", with({{"stop", 1.0}}).dump(), "validated", 400, "Stop must be below the current price"},
      {"target at price", with({{"target", 1.0}}).dump(), "validated", 400, "Target must be above the current price"},
      {"other trade", Json{{"stop", 0.9}, {"expected_account", "paper"}, {"expected_trade_id", "x"}}.dump(),
       "validated", 409, "Position changed; reopen it before editing"},
  };
  for (const Case& c : cases) {
    // Set again for each row, because the `awaiting` of one row would otherwise carry over to the
    // rows after it.
    set_quote(assembled, MINT, c.status);
    const web::Reply reply = assembled.call("POST", path, c.body);
    EXPECT_EQ(reply.status, c.code) << c.name;
    EXPECT_EQ(error_of(reply), c.error) << c.name;
  }
  set_quote(assembled, MINT, "validated");
  const web::Reply done = post(assembled, path, with({{"stop", 0.95}, {"target", 1.2}}));
  ASSERT_EQ(done.status, 200) << done.body;
  // Compares the whole body, so an added or missing key fails as well as a wrong level.
  EXPECT_EQ(*done.json_body(), (Json{{"ok", true}, {"account", "paper"}, {"stop", 0.95}, {"target", 1.2}}));
}

// Makes the wallet save fail after a valid edit and checks that the position in memory keeps its
// old levels. Otherwise the running account and the file would disagree until a restart.
TEST(LimitsEdit, AFailedWalletSaveLeavesTheLevelsAsTheyWere) {
  Assembled assembled;
  const std::string trade_id = paper_buy(assembled, MINT);
  const Json before = assembled.app->city()->snapshot()["positions"][0];
  // A folder in the wallet file's place: the save cannot replace it.
  const std::filesystem::path wallet = assembled.rt.data_dir() / "solana_paper_wallet.json";
  // The file has to go first, since a folder cannot be created where a regular file stands. The
  // inner folder keeps the outer one from being empty, so it cannot simply be removed or replaced
  // either.
  std::filesystem::remove(wallet);
  std::filesystem::create_directories(wallet / "blocker");
  set_quote(assembled, MINT, "validated");
  const web::Reply reply = post(assembled, std::string("/api/position/") + MINT + "/limits",
                                {{"expected_account", "paper"}, {"expected_trade_id", trade_id}, {"stop", 0.95},
                                 {"target", 1.3}});
  // The levels are valid, so the failure is the server's own and is reported as a 5xx, not as a
  // bad request.
  EXPECT_GE(reply.status, 500);
  EXPECT_EQ(assembled.app->city()->snapshot()["positions"][0], before);
}

// Covers both edit routes on the live account: first two states in which a sale is in progress and
// edits are refused, then one accepted edit on each route.
TEST(LiveLevelEdits, JournalTheirRowsAndRefuseWhileASellIsHandled) {
  Assembled assembled;
  assembled.app->settings().set("account", "live");
  assembled.quoted_token(MINT, 1.0);
  set_quote(assembled, MINT, "validated");
  EntryBook& entries = assembled.app->engine().entries();
  // Puts the position straight into the entry book, so no live purchase is needed. Its `trade_id`
  // is null, and the limits request below identifies the position by its signature "S1" instead.
  entries.with([](EntryState& state) {
    state.positions[MINT] = Json{{"signature", "S1"}, {"trade_id", nullptr}, {"price", 1.0}, {"stop", 0.8}};
  });
  const std::string stop_path = std::string("/api/position/") + MINT + "/stop";
  const std::string limits_path = std::string("/api/position/") + MINT + "/limits";
  const Json stop_body{{"stop", 0.9}, {"expected_account", "live"}};
  const Json limits_body{{"target", 1.4}, {"expected_account", "live"}, {"expected_trade_id", "S1"}};

  // First way a sale holds the levels: the mint is in `pending_exits`. Both requests are valid
  // apart from that, so the same bodies succeed once the mark is gone.
  entries.with([](EntryState& state) { state.pending_exits.insert(MINT); });
  for (const auto& [path, body] : {std::pair{stop_path, stop_body}, std::pair{limits_path, limits_body}}) {
    const web::Reply refused = post(assembled, path, body);
    EXPECT_EQ(refused.status, 409) << path;
    EXPECT_EQ(error_of(refused), "Open position unavailable or selling") << path;
  }
  entries.with([](EntryState& state) { state.pending_exits.clear(); });
  // A full sell that was sent and waits for confirmation holds the levels the same way.
  entries.with([](EntryState& state) { state.positions[MINT]["exit_pending_signature"] = "X"; });
  for (const auto& [path, body] : {std::pair{stop_path, stop_body}, std::pair{limits_path, limits_body}}) {
    const web::Reply refused = post(assembled, path, body);
    EXPECT_EQ(refused.status, 409) << path;
    EXPECT_EQ(error_of(refused), "Open position unavailable or selling") << path;
  }
  // Both sale marks must be cleared by now, or the edits below would still get 409.
  entries.with([](EntryState& state) { state.positions[MINT].erase("exit_pending_signature"); });

  ASSERT_EQ(post(assembled, stop_path, stop_body).status, 200);
  ASSERT_EQ(post(assembled, limits_path, limits_body).status, 200);
  const Json journal = assembled.app->storage().account_journal("live");
  // Two rows for two accepted edits, so the four refused requests left nothing in the journal.
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0]["action"], "STOP_UPDATE");
  EXPECT_EQ(journal[0]["stop"], 0.9);
  EXPECT_EQ(journal[0]["entry_signature"], "S1");
  EXPECT_EQ(journal[1]["action"], "LIMIT_UPDATE");
  EXPECT_EQ(journal[1]["target"], 1.4);
  // The request gave a target alone, so the row has no `stop` key. A reader of the journal can
  // tell a level that was not edited from one that was.
  EXPECT_FALSE(journal[1].contains("stop"));
  // The lambda returns by value, so `row` is a copy that the checks can read after `with` has
  // returned.
  const Json row = entries.with([](EntryState& state) { return state.positions[MINT]; });
  // The stop from the first edit is still there after the limits edit, which changed the target
  // alone.
  EXPECT_EQ(row["manual_stop"], 0.9);
  EXPECT_EQ(row["manual_target"], 1.4);
}

// The account check on a close is optional: a request without a body goes through, while one that
// names a different account gets 409 and sells nothing.
TEST(ClosePosition, AClosesWithoutTheAccountButNotWithAnotherOne) {
  Assembled assembled;
  paper_buy(assembled, MINT);
  const std::string path = std::string("/api/position/") + MINT + "/close";
  const web::Reply wrong = post(assembled, path, {{"expected_account", "live"}});
  EXPECT_EQ(wrong.status, 409);
  EXPECT_EQ(error_of(wrong), "Account changed; review sale again");
  const web::Reply closed = assembled.call("POST", path);
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ((*closed.json_body())["action"], "CLOSE");
  // The first close removed the position, so repeating it gives 404 and not a second sale.
  EXPECT_EQ(assembled.call("POST", path).status, 404);
  // A live close reaches the engine's exit monitor, whose sale the executor refuses while live
  // trading is off: the position stays.
  assembled.app->settings().set("account", "live");
  // The live position is written directly into the entry book. Its sale is refused before anything
  // is sent, so the row needs no more than a signature.
  assembled.app->engine().entries().with([](EntryState& state) { state.positions[MINT] = Json{{"signature", "S"}}; });
  const web::Reply live = assembled.call("POST", path);
  EXPECT_EQ(live.status, 502);
  EXPECT_EQ(error_of(live), LIVE_TRADING_DISABLED_TEXT);
  // A refused sale must not drop the row, or a token still held would no longer be tracked.
  EXPECT_TRUE(assembled.app->engine().entries().with([](EntryState& state) { return state.positions.contains(MINT); }));
}

TEST(CloseAll, ClosesEveryPaperPosition) {
  Assembled assembled;
  // Raised limits leave room for both buys, so two positions are open when close-all runs.
  assembled.app->settings().set("max_open_positions", 5);
  assembled.app->settings().set("max_position_pct", 0.5);
  paper_buy(assembled, MINT);
  paper_buy(assembled, OTHER);
  const web::Reply reply = assembled.call("POST", "/api/positions/close-all");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = *reply.json_body();
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["closed"].size(), 2u);
  EXPECT_TRUE(body["failed"].empty());
  // Checks the account itself as well as the reply's list of closed mints.
  EXPECT_TRUE(assembled.app->city()->snapshot()["positions"].empty());
}

// Live close-all: a failing sale is reported and the others still close.
class ScriptedExits final : public LiveExitActions {
 public:
  void finalize_confirmed_exit(const std::string&, const Json&, const std::string&, double, const std::string&,
                               double) override {}
  // Plays the two outcomes the close-all test needs: MINT throws, and OTHER returns a sale that
  // was sent but is not yet confirmed.
  std::optional<Json> close_position(const std::string& mint, const std::string& reason) override {
    EXPECT_EQ(reason, "CLOSE_ALL");
    if (mint == MINT) {
      // The message holds a URL with a key in its query, so the test can see whether it is removed
      // before the reply goes out.
      throw ExecutionError("sale refused by https://rpc.example.net/?api-key=K9");
    }
    return Json{{"ok", false}, {"pending_confirmation", true}, {"signature", "P"}};
  }
};

// Builds `PositionControls` by hand so that the scripted exits can stand in for the engine's,
// while the market, entries, storage and settings come from the assembled application.
TEST(CloseAll, ReportsFailuresAndCountsPendingSalesAsClosed) {
  Assembled assembled;
  assembled.app->settings().set("account", "live");
  Application& app = *assembled.app;
  app.engine().entries().with([](EntryState& state) {
    state.positions[MINT] = Json{{"signature", "A"}};
    state.positions[OTHER] = Json{{"signature", "B"}};
  });
  // Declared before `controls`, so these objects are destroyed after it and outlive its use of
  // them.
  ScriptedExits exits;
  SelectedPriorityBook book;
  ClearEpochs epochs;
  // Designated initializers must follow the order in which the struct declares its fields. The
  // paper market and city are passed as callbacks because a paper reset replaces those objects,
  // and a stored pointer would keep naming the old ones.
  PositionControls controls(PositionControlParts{
      .clock = assembled.rt.clock(),
      .env = assembled.rt.env(),
      .market = app.live_market(),
      .entries = app.engine().entries(),
      .storage = app.storage(),
      .settings = app.settings_getter(),
      .paper_market = [&app] { return app.paper_market(); },
      .city = [&app] { return app.city(); },
      .exits = exits,
      .pause = app.entry_pause(),
      .chart_payload = [](const std::string&) { return Json::object(); },
      .session_state = [] { return std::string("stopped"); },
      .replace_paper_account = [] {},
      .watchlist = app.priority_watchlist(),
      .selected_priorities = book,
      .momentum_epochs = epochs,
      .held_exit_view = [](const std::string&, const Json&, const Json&) { return Json::object(); },
      .refresh_signal_ledger = [] {},
      .clear_signal_ledger = [] { return std::vector<std::string>{}; },
      .clear_momentum_watch = [](const std::string&, const std::string&) { return std::set<std::string>{}; },
  });
  // Calls the handler directly, so the application's router takes no part in this request.
  const web::Reply reply = controls.close_all(kit::web_request("POST", "/api/positions/close-all"));
  const Json body = *reply.json_body();
  // One failed sale makes the whole reply `ok: false`, even though the other position was sold.
  EXPECT_EQ(body["ok"], false);
  // The sale of OTHER came back with `ok` false but `pending_confirmation` true, and that counts
  // as closed.
  EXPECT_EQ(body["closed"], Json::array({OTHER}));
  ASSERT_EQ(body["failed"].size(), 1u);
  // The entry row has no symbol, so the mint is shown in its place. The URL in the exception text
  // is replaced, which keeps the key in its query out of the reply.
  EXPECT_EQ(body["failed"][0], (Json{{"symbol", MINT}, {"error", "sale refused by [URL omitted]"}}));
}

TEST(BuyPause, AcceptsUpToADayAndAlwaysCarriesItsNotice) {
  Assembled assembled;
  struct Case {
    Json body;
    int status;
  };
  // The accepted range ends at 1440 minutes. A `minutes` of null is refused, but a body without
  // the key is accepted and still starts a pause.
  const std::vector<Case> cases = {
      {{{"minutes", 1441}}, 400}, {{{"minutes", 0}}, 400}, {{{"minutes", "soon"}}, 400},
      {{{"minutes", nullptr}}, 400}, {{{"minutes", 1440}}, 200}, {Json::object(), 200},
  };
  for (const Case& c : cases) {
    const web::Reply reply = post(assembled, "/api/buy-pause", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump();
    if (c.status == 400) {
      EXPECT_EQ(error_of(reply), "Enter a valid pause of up to 1440 minutes.");
    } else {
      const Json snapshot = *reply.json_body();
      EXPECT_TRUE(snapshot.contains("notice"));
      EXPECT_GT(snapshot["remaining_seconds"].get<double>(), 0.0);
    }
  }
  const Json fresh = *post(assembled, "/api/buy-pause", {{"minutes", 10}}).json_body();
  // 10 minutes is 600 seconds. The day-long pause set in the loop is still running, so this also
  // shows that a new pause replaces the old one and is not added to it.
  EXPECT_NEAR(fresh["remaining_seconds"].get<double>(), 600.0, 1.0);
  const Json stopped = *post(assembled, "/api/buy-pause", {{"stop", true}}).json_body();
  // Stopping sets `until` to 0 and still answers with a notice.
  EXPECT_EQ(stopped["until"], 0);
  EXPECT_EQ(stopped["notice"]["message"], "Timer stopped, bot resuming...");
  // Reads the pause object itself, which shows that the notice is kept there and not just added to
  // the route's reply.
  EXPECT_TRUE(assembled.app->entry_pause().snapshot().to_json().contains("notice"));
}

// Walks through the refusals in the order the route checks them, removing one obstacle at a time,
// and then resets. The rows share one application, so they cannot be reordered or run singly.
TEST(PaperReset, RefusesUntilItIsSafeThenStartsAnEmptyAccount) {
  Assembled assembled;
  paper_buy(assembled, MINT);
  struct Case {
    const char* name;
    std::string body;
    // Runs before the row's request, and its changes stay for the later rows. For example, the
    // account set to live in the third row has to be set back to paper in the fourth.
    std::function<void()> setup;
    int status;
    std::string error;
  };
  Application& app = *assembled.app;
  // The number 1 is refused like a missing key: `confirm` must be the JSON value true.
  const std::vector<Case> cases = {
      {"no confirmation", "{}", [] {}, 400, "Explicit paper reset confirmation required"},
      {"truthy is not true", R"({"confirm":1})", [] {}, 400, "Explicit paper reset confirmation required"},
      {"live account", R"({"confirm":true})", [&] { app.settings().set("account", "live"); }, 409,
       "Switch to the paper account before resetting"},
      {"trading on", R"({"confirm":true})",
       [&] {
         app.settings().set("account", "paper");
         app.settings().set("bot_enabled", true);
       },
       409, "Stop market services and automatic trading before resetting"},
      {"holding", R"({"confirm":true})", [&] { app.settings().set("bot_enabled", false); }, 409,
       "Close paper positions and wait for pending exits before resetting"},
  };
  for (const Case& c : cases) {
    c.setup();
    const web::Reply reply = assembled.call("POST", "/api/paper/reset", c.body);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(error_of(reply), c.error) << c.name;
  }
  // Closes the position that caused the last refusal; with trading already off, nothing blocks the
  // reset any more.
  ASSERT_EQ(assembled.call("POST", std::string("/api/position/") + MINT + "/close").status, 200);
  // These shared pointers keep the old objects alive past the reset. The test can then ask whether
  // they were stopped, and a new city cannot reuse the old one's address and make the comparison
  // below misleading.
  const std::shared_ptr<TavrinCity> old_city = app.city();
  std::shared_ptr<PaperMarket> old_market = app.paper_market();
  // Started on purpose, so the test can see that a reset stops a running market and leaves its
  // replacement running.
  start_paper_market(*old_market);
  const web::Reply reset = post(assembled, "/api/paper/reset", {{"confirm", true}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(*reset.json_body(), (Json{{"ok", true}}));
  // The wallet file is an empty object at this point, while the new city below already reports
  // 2500 in cash, so that starting sum does not come from the file.
  EXPECT_EQ(Json::parse(kit::file_bytes(assembled.rt.data_dir() / "solana_paper_wallet.json")), Json::object());
  EXPECT_NE(app.city(), old_city);
  EXPECT_TRUE(old_city->stopped());
  EXPECT_FALSE(paper_running(*old_market));
  EXPECT_TRUE(paper_running(*app.paper_market()));
  // The new city must point to the application's own pause. Without that link, a buy pause set
  // through the route would not reach the new account.
  EXPECT_EQ(app.city()->entry_pause, &app.entry_pause());
  EXPECT_DOUBLE_EQ(app.city()->snapshot()["cash"].get<double>(), 2500.0);
  // The paper journal is kept.
  EXPECT_FALSE(app.storage().account_journal("paper").empty());
}

// A reset builds a new paper account, which has to be connected to the disk space check again. The
// test resets first and then tries a buy with little space left.
TEST(PaperReset, TheReplacementPassesTheStorageGuard) {
  Assembled assembled;
  assembled.install();
  ASSERT_EQ(post(assembled, "/api/paper/reset", {{"confirm", true}}).status, 200);
  // Lowered only after the reset, so the reset itself runs without a shortage and the refusal
  // belongs to the new account's buy.
  assembled.free_mb->store(100);
  assembled.quoted_token(MINT, 1.0);
  const web::Reply refused =
      assembled.call("POST", "/api/trade", Json{{"action", "buy"}, {"mint", MINT}, {"amount_usd", 20}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_of(refused), LOW_DISK_TEXT);
}

// Clearing is repeatable: the second call still answers `ok` and counts 0, because the first left
// nothing to clear.
TEST(ClearPriorities, ASecondClearFindsNothing) {
  Assembled assembled;
  const web::Reply first = assembled.call("POST", "/api/priorities/clear");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ((*first.json_body())["ok"], true);
  const web::Reply second = assembled.call("POST", "/api/priorities/clear");
  EXPECT_EQ(*second.json_body(), (Json{{"ok", true}, {"cleared", 0}}));
}

// Sends each control route a request from another machine and one from a foreign page. Nothing is
// held and the body is empty, so other checks would answer 400 or 404; a 403 shows that the guard
// comes before them.
TEST(ControlGuards, LocalAndSameOriginRoutesRefuseOthers) {
  Assembled assembled;
  struct Case {
    std::string path;
    // True for routes that answer only to the local machine. For the two close routes it is false,
    // and their answer to the remote address is not checked.
    bool local;
  };
  const std::vector<Case> cases = {
      {std::string("/api/position/") + MINT + "/stop", true}, {std::string("/api/position/") + MINT + "/limits", true},
      {"/api/buy-pause", true},           {"/api/paper/reset", true},
      {"/api/priorities/clear", true},    {std::string("/api/position/") + MINT + "/close", false},
      {"/api/positions/close-all", false},
  };
  for (const Case& c : cases) {
    web::Request remote = kit::web_request("POST", c.path, "{}");
    // A private network address that is not loopback, so the local test must refuse it.
    remote.remote_addr = "10.0.0.7";
    const web::Reply far = assembled.call(remote);
    if (c.local) {
      EXPECT_EQ(far.status, 403) << c.path;
      EXPECT_EQ(error_of(far), std::string(LOCAL_ONLY_REFUSED)) << c.path;
    }
    if (c.path == "/api/buy-pause") {
      continue;  // the pause moves no money and is guarded by the local test alone
    }
    // This request keeps the default sender address and differs by its `Referer`, so the refusal
    // comes from the same-origin test and not from the local one.
    const web::Reply foreign =
        assembled.call(kit::with_header(kit::web_request("POST", c.path, "{}"), "Referer", "https://evil.example/x"));
    EXPECT_EQ(foreign.status, 403) << c.path;
    EXPECT_EQ(error_of(foreign), SAME_ORIGIN_CONTROLS) << c.path;
  }
}

}  // namespace
}  // namespace position_controls_test
}  // namespace tavrin
