/*
 * Tests the dashboard's state reply end to end: a fixture sets up a paper account, opens a
 * snapshot over it and reads the reply through a router or straight from the snapshot object. Many
 * tests change one input between two reads of the same snapshot, so anything it keeps from an
 * earlier build has to follow the change. Others compare two ways to the same reply, such as route
 * and tree, compact and page form, or a long-used snapshot and a new one. The clock comes from the
 * test runtime and moves only when a test advances it, which makes portfolio points, ages and the
 * reuse window exact. The threaded tests cover shared builds, packed replies and a market registry
 * that changes during a build.
 */
#include "dashboard_server/state_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "execution_and_paper/city.h"
#include "kit/idle_state_reads.h"
#include "kit/market_setup.h"
#include "kit/test_runtime.h"
#include "kit/web_calls.h"
#include "trading_core/activity_record.h"
#include "trading_core/config.h"
#include "trading_core/entry_controls.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace state_snapshot_test {
namespace {

// The snapshot over a paper account holder with one position, the buy pause and the entry
// blockers; the market service and the engine are not built (their fields take their empty
// forms), the token listing comes from a hook.
class StateSnapshotTest : public ::testing::Test {
 protected:
  // Stays the first member: the ones below are built from its root and clock, and members are
  // destroyed in reverse order, so it outlives them.
  kit::TestRuntime runtime;
  Storage storage{runtime.root(), runtime.clock()};
  // The account and strategy named here are also the ones the notification test puts into its
  // notes.
  SharedSettings settings{Json{{"account", "paper"},
                               {"primary_strategy", "momentum_breakout"},
                               {"take_profit_pct", 0.05},
                               {"stop_loss_pct", 0.015},
                               {"max_open_positions", 2}}};
  PortfolioHistory portfolio{storage, runtime.clock()};
  ClearEpochs strategy_epochs;
  ClearEpochs momentum_epochs;
  TavrinCity city{Config{}, 42};
  EntryPause pause{settings, runtime.clock()};
  EntryBlockers blockers{storage, runtime.clock()};
  std::vector<Json> strategy_notes;
  std::function<Json()> listing;  // when set, the token listing hook answers with it
  // The three counts come back in pipeline_stats: 7 as both discovered and found, 5 as
  // scout_checked and 2 as quality_eligible.
  kit::IdleStateReads reads{blockers, Json{{"found", 7}, {"scout_checked", 5}, {"quality_eligible", 2}}};
  // Declared after everything its sources point to, so it is destroyed before them.
  std::unique_ptr<StateSnapshot> snapshot;
  std::unique_ptr<web::Router> router;

  // The position cost 20 (10 at 2.0) and cash is 980, so the account is worth 1000 as long as the
  // position is valued at its entry price.
  void SetUp() override {
    {
      // The inner scope gives the city's lock back before the snapshot is opened.
      std::lock_guard guard(city.lock());
      Position position("PaperMint", 2.0, 10.0, 1.9, 2.2, 0.01);
      position.extras.set("cost_usd", 20.0);
      position.extras.set("timestamp", "2026-12-15T10:00:00+00:00");
      city.state.positions.push_back(position);
      city.state.cash = 980.0;
    }
    open_snapshot(base_sources());
  }

  // Pointers to the fixture's own members, returned by value so that a test can add a market, a
  // ledger or a reuse window and pass the result to open_snapshot(). What is not set here keeps
  // its default.
  StateSources base_sources() {
    StateSources sources;
    sources.settings = &settings;
    sources.storage = &storage;
    sources.clock = &runtime.clock();
    sources.portfolio = &portfolio;
    sources.strategy_epochs = &strategy_epochs;
    sources.momentum_epochs = &momentum_epochs;
    sources.city = [this] { return &city; };
    sources.entry_pause = &pause;
    return sources;
  }

  // A new snapshot over `sources`, with the fixture's hooks, on a fresh router.
  void open_snapshot(StateSources sources) {
    StateHooks hooks;
    // Captures the fixture and not the current value of `listing`, so a test may set or replace
    // `listing` after the snapshot is open and the next build uses it.
    hooks.token_listing = [this] {
      // Without `listing` there are two rows and only A is eligible, which is why the tests expect
      // two discovered tokens and one live token.
      const Json rows = listing ? listing()
                                : Json::array({{{"mint", "A"}, {"discovery_eligible", true}},
                                               {{"mint", "B"}, {"discovery_eligible", false}}});
      std::vector<TokenRecord> records;
      for (const Json& row : rows) {
        records.push_back(token_from_json(row));
      }
      return records;
    };
    hooks.strategy_notifications = [this] { return strategy_notes; };
    // Replacing the snapshot destroys the old one, whose routes are still in the old router. The
    // router is therefore replaced right after it, before a call can be made.
    snapshot = std::make_unique<StateSnapshot>(std::move(sources), reads, std::move(hooks));
    router = std::make_unique<web::Router>();
    snapshot->register_routes(*router);
  }

  web::Reply get(const std::string& path) { return kit::call(*router, kit::web_request("GET", path)); }
  // `query` carries its own question mark. The checks are EXPECT because ASSERT can't be used in a
  // function that returns a value; a body that does not parse is reported by its first 200
  // characters and becomes an empty object.
  Json state(const std::string& query = "") {
    const web::Reply reply = get("/api/state" + query);
    EXPECT_EQ(reply.status, 200);
    const auto body = reply.json_body();
    EXPECT_TRUE(body.has_value()) << reply.body.substr(0, 200);
    return body.value_or(Json::object());
  }
};

TEST_F(StateSnapshotTest, EveryFieldInItsOrder) {
  // The expected names are not in alphabetical order, so the comparison holds only while the reply
  // keeps its members in the order they were added.
  const Json reply = state();
  std::vector<std::string> keys;
  for (const auto& [key, value] : reply.items()) {
    keys.push_back(key);
  }
  const std::vector<std::string> expected = {
      "portfolio", "city", "buy_pause", "market_pipeline", "discovery_epoch", "discovery_started_at",
      "discovery_generation", "pipeline_health", "pipeline_transitions", "analysis_helper_transitions",
      "scout_screenings", "pipeline_queue", "pipeline_stats", "live_realized_pnl", "paper_open_pnl", "live_open_pnl",
      "live_positions_view", "events", "strategy_events", "rejection_count", "rejection_alert_total",
      "priority_rejections", "live", "settings", "live_events", "live_tokens", "discovered_tokens", "top30_market",
      "market_feed", "entry_diagnostics", "entry_blockers", "entry_readiness", "priority_tokens",
      "momentum_watch_tokens", "strategy_clear_epoch", "momentum_events", "momentum_clear_epoch", "live_positions",
      "pipeline", "agent_counts", "bot_activity", "position_opened_at", "bot_authority", "live_wallet",
      "sol_price_usd", "market_updated_at", "onchain_monitor", "connections", "provider_errors"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(reply["pipeline_stats"], (Json{{"matching_filters", 0.0}, {"discovered", 7.0}, {"found", 7.0},
                                           {"scout_checked", 5.0}, {"quality_eligible", 2.0}, {"scout_eligible", 0},
                                           {"pending", 0}, {"inspected", 0}}));
  // No market service is among the sources, so this blocker comes first.
  EXPECT_EQ(reply["entry_readiness"]["blockers"][0], "Start Engine: market services are stopped");
  EXPECT_EQ(reply["buy_pause"], (Json{{"until", 0}, {"remaining_seconds", 0.0}, {"notice", nullptr}}));
  // The opening time is the `timestamp` extra that SetUp() stored with the position, keyed by
  // mint.
  EXPECT_EQ(reply["position_opened_at"], (Json{{"PaperMint", "2026-12-15T10:00:00+00:00"}}));
  EXPECT_EQ(reply["agent_counts"].size(), 7u);
}

// With no market source there is no price to mark against, so the entry price 2.0 stands in: 10 at
// 2.0 is 20, less the cost of 20 gives a gain of 0, and 980 cash plus 20 gives 1000. The result is
// flagged as estimated.
TEST_F(StateSnapshotTest, PaperPositionWithoutAMarketPriceIsValuedAtItsEntry) {
  const Json reply = state();
  const Json& position = reply["city"]["positions"][0];
  EXPECT_EQ(position["current_price"], 2.0);
  EXPECT_EQ(position["pnl_usd"], 0.0);
  EXPECT_EQ(position["pnl_pct"], 0.0);
  EXPECT_EQ(position["estimated_pnl"], true);
  EXPECT_EQ(position["paper_exit_estimate"], Json::object());
  EXPECT_EQ(reply["city"]["equity"], 1000.0);
  EXPECT_EQ(reply["portfolio"]["value"], 1000.0);
}

TEST_F(StateSnapshotTest, PaperPositionShowsTheExitEstimateTheMonitorKept) {
  // The numbers agree with the fixture's position: proceeds of 19.6 less the cost of 20 are -0.4.
  const Json estimate{{"pricing_available", true}, {"trade_id", "paper:t1"}, {"pnl_usd", -0.4}, {"proceeds_usd", 19.6}};
  {
    // The lock must be released before state() is called, since the reply is built from the same
    // city.
    std::lock_guard guard(city.lock());
    city.state.positions[0].extras.set("paper_exit_estimate", estimate);
  }
  EXPECT_EQ(state()["city"]["positions"][0]["paper_exit_estimate"], estimate);
  // The compact form drops token lists, not position details, so the estimate has to come through
  // there too.
  EXPECT_EQ(state("?compact=1")["city"]["positions"][0]["paper_exit_estimate"], estimate);
}

TEST_F(StateSnapshotTest, CompactLeavesOutBothTokenLists) {
  const Json full = state();
  EXPECT_EQ(full["discovered_tokens"].size(), 2u);
  // The live list is the eligible part of the listing. Row A also shows that a record made from
  // two fields is written back with just those two.
  EXPECT_EQ(full["live_tokens"], Json::array({{{"mint", "A"}, {"discovery_eligible", true}}}));
  const Json compact = state("?compact=1");
  EXPECT_EQ(compact["discovered_tokens"], Json::array());
  EXPECT_EQ(compact["live_tokens"], Json::array());
  // A value such as "yes" does not select the compact form; the reply is still the full one.
  EXPECT_EQ(state("?compact=yes")["discovered_tokens"].size(), 2u);
}

TEST_F(StateSnapshotTest, PortfolioPointsAndPeriods) {
  // The first call records a point at 0 s. The second comes 5 s later, too soon for another, so
  // the history still has one.
  state();
  runtime.clock().advance_ms(5000);
  EXPECT_EQ(state()["portfolio"]["history"].size(), 1u) << "two snapshots 5 s apart record one point";

  const web::Reply unknown = get("/api/portfolio/history?period=2d");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(*unknown.json_body(), (Json{{"error", "Unknown portfolio period"}}));
  // Now 10 s after the first point. No state reply is asked for in between, so the second point in
  // the week's history comes with the history request itself.
  runtime.clock().advance_ms(5000);
  const web::Reply week = get("/api/portfolio/history?period=1w");
  ASSERT_EQ(week.status, 200);
  EXPECT_EQ((*week.json_body())["account"], "paper");
  EXPECT_EQ((*week.json_body())["period"], "1w");
  EXPECT_EQ((*week.json_body())["history"].size(), 2u);
}

TEST_F(StateSnapshotTest, EventsAndNotificationsFollowTheirFilters) {
  city.append_event(Json{{"ts", 1}, {"type", "trade"}, {"message", "real"}, {"extra", Json::object()}});
  city.append_event(Json{{"ts", 2}, {"type", "trade"}, {"message", "sim"}, {"extra", {{"simulation_only", true}}}});
  EXPECT_EQ(state()["events"].size(), 2u);
  // The same snapshot object is read again, so the setting has to be looked up on each build and
  // not once at the start.
  settings.set("show_paper_sim_alerts", false);
  const Json events = state()["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "real");

  const int64_t now = runtime.clock().now_ms();
  // Account, strategy and trigger match the fixture's settings in each note; only the age and
  // `near_ema_confirmed` vary, so these two decide what is shown.
  const auto note = [](int64_t ts, bool near) {
    return Json{{"ts", ts},
                {"extra", {{"account", "paper"}, {"strategy", "momentum_breakout"}, {"strategy_triggered", true},
                           {"near_ema_confirmed", near}}}};
  };
  // The notes are 1 s, 2 s and 400 s old, and exactly one of them may pass the filters.
  strategy_notes = {note(now - 1000, false), note(now - 2000, true), note(now - 400'000, false)};
  EXPECT_EQ(state()["strategy_events"].size(), 1u);
  // The epoch is 0.5 s before now, later than all three notes, so the one that was shown must go
  // as well.
  strategy_epochs.set("paper", "momentum_breakout", now - 500);
  EXPECT_EQ(state()["strategy_events"].size(), 0u) << "recorded before the user cleared the selected priorities";
}

// The rejection files are kept between polls while they stay the same: every change of
// either file, its removal included, shows on the next snapshot.
TEST_F(StateSnapshotTest, RejectionFieldsFollowEveryChangeOfTheirFiles) {
  // Mints are numbered from M0, so the last mint also tells how many rows were written: 250 rows
  // end in M249.
  const auto rows = [](int count) {
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
      list.push_back(Json{{"mint", "M" + std::to_string(i)}, {"reason", "Spread too wide"}});
    }
    return list;
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::size_t count;
    double alerts;
    Json last;  // the mint of the newest row shown
  };
  // The cases run in order over one snapshot and one directory, and each starts from the files the
  // last one left. The alert counts case still expects 250 rows because the grown file is in
  // place.
  const std::vector<Case> cases = {
      {"no files yet", [] {}, 0, 0.0, nullptr},
      {"one row", [&] { storage.save_json("rejections.json", rows(1)); }, 1, 0.0, "M0"},
      {"rewritten with the same size",
       [&] {
         // "N0" is as long as "M0", so the file keeps its length. A check of the size alone would
         // go on showing the old row.
         Json list = rows(1);
         list[0]["mint"] = "N0";
         storage.save_json("rejections.json", list);
       },
       1, 0.0, "N0"},
      {"grown", [&] { storage.save_json("rejections.json", rows(250)); }, 250, 0.0, "M249"},
      {"alert counts", [&] { storage.save_json("rejection_alert_stats.json", Json{{"paper", 4}, {"live", 9}}); }, 250,
       4.0, "M249"},
      {"removed",
       [&] {
         // Both files go in one step, and the reply must return to its empty values and not keep
         // the last rows it read.
         std::filesystem::remove(storage._path("rejections.json"));
         std::filesystem::remove(storage._path("rejection_alert_stats.json"));
       },
       0, 0.0, nullptr},
  };
  for (const Case& c : cases) {
    c.change();
    const Json reply = state();
    EXPECT_EQ(reply["rejection_count"], c.count) << c.name;
    // The list holds at most 200 rows while the count covers them all: with 250 rows the count is
    // 250 and the list has 200, ending with M249.
    EXPECT_EQ(reply["priority_rejections"].size(), std::min<std::size_t>(c.count, 200)) << c.name;
    // The stats file has 4 for paper and 9 for live. The settings select the paper account, so the
    // total is 4 and not 13.
    EXPECT_EQ(reply["rejection_alert_total"], c.alerts) << c.name;
    const Json& shown = reply["priority_rejections"];
    // back() needs a list that is not empty, so an empty one is compared as null, which is what
    // `last` holds in those cases.
    EXPECT_EQ(shown.empty() ? Json() : shown.back()["mint"], c.last) << c.name;
  }
}

TEST_F(StateSnapshotTest, RepliesAreStrictJson) {
  // JSON has no way to write NaN, so a setting with that value has to reach the reply as null.
  settings.set("take_profit_pct", std::numeric_limits<double>::quiet_NaN());
  const web::Reply reply = get("/api/state");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content().find("NaN"), std::string::npos);
  // Parsing the text is the real check: a bare NaN anywhere in it would make the parser reject the
  // whole reply.
  const Json parsed = Json::parse(reply.content());
  EXPECT_TRUE(parsed["settings"]["take_profit_pct"].is_null());
}

TEST_F(StateSnapshotTest, RouteWritesTheSameReplyAsTheSnapshot) {
  state();  // records this moment's portfolio point, so both forms below see the same history
  for (const bool compact : {false, true}) {
    // The text and the tree come from two separate calls, so this holds only if both forms write
    // the same fields with the same number formats. The clock stands still between them.
    EXPECT_EQ(snapshot->state_body(compact), web::Reply::json(snapshot->state(compact)).body) << "compact " << compact;
  }
}

// The full form keeps each token's text while its listing row stays the same: after each kind
// of change to the listing, the route's text is still the one that dumping the reply's tree
// gives (the rows' texts written afresh). Nested values that are equal but write otherwise
// (1 and 1.0, 0.0 and -0.0, members in another order) count as changes.
TEST_F(StateSnapshotTest, FullFormFollowsEveryChangeOfTheListing) {
  // Rows 0 and 2 start as eligible and rows 1 and 3 do not, so the later cases can move a token in
  // either direction between the lists.
  Json rows = Json::array();
  for (int i = 0; i < 4; ++i) {
    rows.push_back(Json{{"mint", kit::numbered_mint("Listed", i)},
                        {"symbol", "S" + std::to_string(i)},
                        {"price", 0.001 * (i + 1)},
                        {"discovery_eligible", i % 2 == 0},
                        {"discovery_reason", "In scope"},
                        {"primary_setup", {{"triggered", false}, {"score", 1}, {"floor", 0.0}, {"reason", "Waiting"}}},
                        {"quality_checks", {{"liquidity", true}}},
                        {"_quality_cache_at", 5}});
  }
  // Holds `rows` by reference: an edit shows on the next build without opening a new snapshot,
  // which would lose the kept texts this test is about.
  listing = [&rows] { return rows; };
  // The changes add up, and their order matters: the twin is the last row when it is taken away,
  // and the swap and the removal act on rows that earlier cases have edited.
  const struct {
    const char* change;
    std::function<void()> make;
  } cases[] = {
      {"nothing", [] {}},
      {"a price", [&] { rows[1]["price"] = 0.25; }},
      {"a setup's whole number written as a fraction", [&] { rows[0]["primary_setup"]["score"] = 1.0; }},
      {"a setup's zero made negative", [&] { rows[2]["primary_setup"]["floor"] = -0.0; }},
      {"a setup's members in another order",
       [&] { rows[3]["primary_setup"] = Json{{"score", 1}, {"triggered", false}, {"floor", 0.0}, {"reason", "Waiting"}}; }},
      {"an untyped field", [&] { rows[3]["quality_checks"]["liquidity"] = false; }},
      {"a new untyped field", [&] { rows[2]["note"] = "watch"; }},
      {"a field dropped", [&] { rows[1].erase("symbol"); }},
      {"out of the live list", [&] { rows[0]["discovery_eligible"] = false; }},
      {"into the live list", [&] { rows[1]["discovery_eligible"] = true; }},
      {"two tokens swapped", [&] { std::swap(rows[0], rows[3]); }},
      {"a token gone", [&] { rows.erase(1); }},
      {"a new token", [&] { rows.push_back(Json{{"mint", "NewMint"}, {"discovery_eligible", true}}); }},
      {"a mint twice with other fields", [&] {
         // Two rows now share a mint but not a price. A text kept by mint alone would be written
         // for both of them.
         Json twin = rows[0];
         twin["price"] = 9.0;
         rows.push_back(std::move(twin));
       }},
      {"the twin gone", [&] { rows.erase(rows.size() - 1); }},
      {"an empty listing", [&] { rows = Json::array(); }},
  };
  state();  // records this moment's portfolio point, so both forms below see the same history
  for (const auto& c : cases) {
    c.make();
    // The text is asked for first, so it is built on what the previous case left behind, and the
    // tree is built afterwards for comparison.
    const std::string body = snapshot->state_body(false);
    EXPECT_EQ(body, web::Reply::json(snapshot->state(false)).body) << c.change;
  }
}

// The page's form is the compact reply with the unread lists emptied and two cut down.
TEST_F(StateSnapshotTest, PageFormIsTheCompactReplyWithoutWhatThePageNeverReads) {
  state();  // records this moment's portfolio point, so both replies below see the same history
  const Json compact = Json::parse(get("/api/state?compact=1").content());
  const Json page = Json::parse(get("/api/state?compact=1&view=page").content());
  // page_form() cuts a finished compact reply down, while the route answers a request of its own.
  // Equality ties the route's result to that function.
  EXPECT_EQ(page, StateSnapshot::page_form(compact));
  ASSERT_EQ(page.size(), compact.size()) << "every field stays";
  // These fields must come through whole, whatever is emptied or cut down elsewhere.
  for (const char* unchanged : {"city", "settings", "events", "priority_tokens", "entry_readiness", "pipeline"}) {
    EXPECT_EQ(page[unchanged], compact[unchanged]) << unchanged;
  }
  // Without `compact`, `view` changes nothing.
  EXPECT_EQ(Json::parse(get("/api/state?view=page").content()).size(), compact.size());
  EXPECT_TRUE(Json::parse(get("/api/state?view=page").content()).contains("discovered_tokens"));
}

// The page reads only the stage columns of the ledger's newest rows: its pipeline and agent
// counts must be the ones the compact reply builds from the whole rows, whatever the ledger holds.
TEST_F(StateSnapshotTest, PagePipelineIsTheCompactOnesWhateverTheLedgerHolds) {
  // The fixture's sources have no ledger, so the snapshot has to be opened again with this one.
  ActivityRecord ledger(runtime.root() / "activity.sqlite3", runtime.clock());
  StateSources sources = base_sources();
  sources.activity = &ledger;
  open_snapshot(std::move(sources));
  // Each step adds to the same ledger or moves the clock, so the replies are compared on a history
  // that keeps growing.
  const struct {
    const char* step;
    std::function<void()> make;
  } steps[] = {
      {"an empty ledger", [] {}},
      {"one row with a mint", [&] { ledger.append("flow", "reviewing", "paper", "MintA", "r-1", Json{{"reason", "x"}}); }},
      {"a newer row of the same role without one", [&] { ledger.append("flow", "rejected", "paper"); }},
      {"rows of other roles and of the live account",
       [&] {
         // The row for the live account goes in among the paper rows, so both forms have to treat
         // it alike.
         ledger.append("liquidity", "approved", "paper", "MintB");
         ledger.append("exit", "exit_request", "live", "MintC");
       }},
      {"the rows no longer active", [&] { runtime.clock().advance_ms(5000); }},
      {"rows of two roles after them, fewer than the newest read",
       [&] {
         // With the four rows from the earlier steps this makes 154, still under the 200 newest
         // that are read, so the older roles remain in view.
         for (int i = 0; i < 150; ++i) {
           ledger.append(i % 2 == 0 ? "setup" : "rule", "step", "paper", "Mint" + std::to_string(i));
         }
       }},
      {"a role pushed out of the newest rows",
       [&] {
         // Sixty more rows make 214. The newest 200 are then Mint10 to Mint209, and the four rows
         // of the first steps fall out.
         for (int i = 150; i < 210; ++i) {
           ledger.append(i % 2 == 0 ? "setup" : "rule", "step", "paper", "Mint" + std::to_string(i));
         }
       }},
  };
  for (const auto& step : steps) {
    step.make();
    state();  // this moment's portfolio point, so both replies below see the same history
    const Json compact = Json::parse(get("/api/state?compact=1").content());
    const Json page = Json::parse(get("/api/state?compact=1&view=page").content());
    EXPECT_EQ(page["pipeline"], compact["pipeline"]) << step.step;
    EXPECT_EQ(page["agent_counts"], compact["agent_counts"]) << step.step;
  }
  const Json page = Json::parse(get("/api/state?compact=1&view=page").content());
  ASSERT_EQ(page["pipeline"].size(), 2u);  // the older roles' rows are past the newest 200
  // Newest first: Mint209 is odd and belongs to "rule", Mint208 is even and belongs to "setup".
  EXPECT_EQ(page["pipeline"][0]["stage"], "rule");
  EXPECT_EQ(page["pipeline"][1]["mint"], "Mint208");
}

TEST(StatePageForm, EmptiesTheUnreadListsAndKeepsTheFortyNewestStagesWithTheirShownFields) {
  // Five rows more than the forty that are kept, so exactly the five oldest have to go.
  Json stages = Json::array();
  for (int i = 0; i < 45; ++i) {
    // Rows 0..4 are the oldest; the others are newer, in no order (rows 5 and 6 tie).
    const int updated = i < 5 ? i : 200 - (i == 6 ? 5 : i);
    // Worked values: rows 0 to 4 get 0 to 4, rows 5 and 6 both get 195, row 7 gets 193 and row 44
    // gets 156. The newest rows stand early in the list, so taking the last forty by `updated`
    // differs from reading the list backwards.
    stages.push_back(Json{{"mint", "M" + std::to_string(i)}, {"symbol", "S"}, {"stage", "scout"},
                          {"status", "reviewing"}, {"active", false}, {"updated", updated},
                          {"setup", {{"score", 1}}}});
  }
  // Each list holds a number of its own, so a list that was not emptied, or was mixed up with
  // another, shows in the failure.
  const Json reply{{"analysis_helper_transitions", Json::array({1})}, {"bot_activity", Json::array({2})},
                   {"pipeline_transitions", Json::array({3})}, {"scout_screenings", Json::array({4})},
                   {"pipeline_health", {{"running", true}, {"paused", false}, {"last_scan", {{"ms", 5}}}}},
                   {"market_pipeline", stages}, {"pipeline_queue", Json::array({5})}};
  const Json page = StateSnapshot::page_form(reply);
  for (const char* unread : {"analysis_helper_transitions", "bot_activity", "pipeline_transitions", "scout_screenings"}) {
    EXPECT_EQ(page[unread], Json::array()) << unread;
  }
  // Only the two flags stay; the nested `last_scan` is dropped.
  EXPECT_EQ(page["pipeline_health"], (Json{{"running", true}, {"paused", false}}));
  // A list that is not among the unread ones passes through as it is.
  EXPECT_EQ(page["pipeline_queue"], reply["pipeline_queue"]);
  const Json& kept = page["market_pipeline"];
  ASSERT_EQ(kept.size(), 40u);
  // In list order: rows 5..44 (their updated values are all above the five oldest).
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // Choosing by age must not reorder the rows: the result keeps the order of the input, so place
    // 0 holds M5 and place 39 holds M44.
    EXPECT_EQ(kept[i]["mint"], "M" + std::to_string(i + 5)) << i;
    EXPECT_FALSE(kept[i].contains("setup")) << i;
    // Seven fields went in and `setup` is the one left out.
    EXPECT_EQ(kept[i].size(), 6u) << i;
  }
}

// A caller that accepts gzip gets the same text packed; others get it as it is.
TEST_F(StateSnapshotTest, RoutePacksTheTextForCallersThatAcceptGzip) {
  state();  // records this moment's portfolio point, so the replies below see the same history
  for (const bool compact : {false, true}) {
    const std::string path = compact ? "/api/state?compact=1" : "/api/state";
    const web::Reply plain = get(path);
    web::Request request = kit::web_request("GET", path);
    request.headers.emplace("Accept-Encoding", "gzip, deflate, br");
    const web::Reply packed = kit::call(*router, request);
    ASSERT_EQ(packed.status, 200);
    EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
    EXPECT_EQ(packed.content_type, "application/json");
    EXPECT_FALSE(plain.has_header("Content-Encoding"));
    // The comparison is made on the unpacked text, because the contract is the same reply and not
    // particular compressed bytes.
    EXPECT_EQ(web::gunzip(packed.content()), plain.content()) << path;
    EXPECT_EQ(plain.content(), snapshot->state_body(compact)) << path;
  }
}

// With a reuse window a finished build answers later callers until the window ends or a
// call that changes state is answered; without one (the other tests) every call builds.
TEST_F(StateSnapshotTest, RecentBuildAnswersLaterCallersUntilItAgesOrAWriteIsAnswered) {
  StateSources sources = base_sources();
  sources.reuse_ms = 1000;
  open_snapshot(std::move(sources));
  int builds = 0;
  // Runs once per build and puts the build's number in the mint, so the mint in a reply tells
  // which build it came from.
  listing = [&builds] {
    ++builds;
    return Json::array({{{"mint", "B" + std::to_string(builds)}, {"discovery_eligible", true}}});
  };
  // Added to the router the snapshot is registered on, so that a call answered by another route
  // can end the reuse. The path has only a POST handler, which is why the GET further down is
  // answered with 405.
  router->post("/api/write", [](const web::Request&) { return web::Reply::json(Json{{"ok", true}}); });
  const auto shown = [this] { return state()["discovered_tokens"][0]["mint"].get<std::string>(); };

  EXPECT_EQ(shown(), "B1");
  runtime.clock().advance_ms(999);
  EXPECT_EQ(shown(), "B1") << "inside the window";
  // 999 ms and 1 ms make exactly 1000: a build of that age is no longer reused.
  runtime.clock().advance_ms(1);
  EXPECT_EQ(shown(), "B2") << "the window has ended";
  EXPECT_EQ(kit::call(*router, kit::web_request("POST", "/api/write", "{}")).status, 200);
  // The clock has not moved since B2, so age can't explain the new build; only the answered POST
  // does.
  EXPECT_EQ(shown(), "B3") << "a write was answered since B2 started";
  EXPECT_EQ(shown(), "B3");
  EXPECT_EQ(kit::call(*router, kit::web_request("GET", "/api/write")).status, 405);
  EXPECT_EQ(shown(), "B3") << "a read changes nothing";
  // Six replies came from three builds: two from B1, one from B2 and three from B3.
  EXPECT_EQ(builds, 3);
}

// Pollers that accept gzip at the same moment: whichever build each gets, its packed bytes
// are whole and unpack to a reply.
TEST_F(StateSnapshotTest, ConcurrentGzipPollersEachGetAWholePackedReply) {
  // Sized before the threads start, so each thread writes to an element of its own and no
  // reference is lost to a reallocation.
  std::vector<std::string> bodies(6);
  std::vector<std::thread> pollers;
  for (std::string& body : bodies) {
    pollers.emplace_back([&body, this] {
      web::Request request = kit::web_request("GET", "/api/state");
      request.headers.emplace("Accept-Encoding", "gzip");
      body = kit::call(*router, request).content();
    });
  }
  // All threads are joined before the bodies are read, and the checks run on the test's own
  // thread.
  for (std::thread& poller : pollers) {
    poller.join();
  }
  for (const std::string& body : bodies) {
    // Bytes cut short or mixed from two builds would fail to unpack or to parse here.
    const Json reply = Json::parse(web::gunzip(body));
    EXPECT_EQ(reply["city"]["positions"].size(), 1u);
  }
}

// Three pollers that ask while a build runs wait for the next build and share it: two
// builds for four replies, and none of the three gets the reply assembled before it asked.
TEST_F(StateSnapshotTest, PollersArrivingDuringABuildShareTheNextOne) {
  // Guards `release`, `builds` and `version`, which the building threads and the test share. The
  // listing hook serves as a gate that holds the first build open.
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  int builds = 0;
  int version = 1;
  listing = [&] {
    std::unique_lock guard(lock);
    const int build = ++builds;
    // Read before the wait, so the first build still returns V1 even though `version` is 2 by the
    // time it goes on.
    const int seen = version;
    changed.notify_all();
    if (build == 1) {
      // Waiting gives the mutex back, so the test can see the build count and later set `release`.
      // Only the first build stops here; the next one runs straight through.
      changed.wait(guard, [&] { return release; });
    }
    return Json::array({{{"mint", "V" + std::to_string(seen)}, {"discovery_eligible", true}}});
  };
  std::string first;
  std::thread running([&] { first = snapshot->state_body(false); });
  {
    std::unique_lock guard(lock);
    // The pollers may start only once the first build is inside the hook. Otherwise one of them
    // could become the first builder.
    changed.wait(guard, [&] { return builds == 1; });
  }
  std::vector<std::string> later(3);
  std::vector<std::thread> pollers;
  for (std::string& body : later) {
    pollers.emplace_back([&body, this] { body = snapshot->state_body(false); });
  }
  // A limit on the wait, so that a poller that never queues up ends in a failed check and not in a
  // test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (snapshot->waiting_for_build(false) < later.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Taken before the release, because the waiters leave as soon as the builds go on.
  const std::size_t waiting = snapshot->waiting_for_build(false);
  {
    std::lock_guard guard(lock);
    // Set together with `release` under the mutex, so the second build is sure to see version 2.
    version = 2;
    release = true;
  }
  changed.notify_all();
  // Every join comes before the first ASSERT: a failed ASSERT returns at once, and destroying a
  // thread that was not joined ends the program.
  running.join();
  for (std::thread& poller : pollers) {
    poller.join();
  }
  ASSERT_EQ(waiting, later.size());
  // One held build and one shared by the three waiters. This count means something only if all
  // three were waiting, which is checked first.
  EXPECT_EQ(builds, 2);
  EXPECT_NE(first.find("\"V1\""), std::string::npos);
  for (const std::string& body : later) {
    EXPECT_NE(body.find("\"V2\""), std::string::npos);
    EXPECT_EQ(body.find("\"V1\""), std::string::npos);
  }
  // No reuse window is set here, so a finished build is not handed to a caller that comes after
  // it.
  EXPECT_EQ(snapshot->state_body(false).find("\"V1\""), std::string::npos) << "a later poller starts a build";
  EXPECT_EQ(builds, 3);
}

// The same snapshot over a market service with a varied registry: the compact form copies
// only what the readiness report reads, so both forms must still report the same readiness
// and value the held position at the same market price.
class StateSnapshotMarketTest : public StateSnapshotTest {
 protected:
  // Declared before the market that is opened with it, so it is destroyed after it.
  CurlHttpClient http;
  std::unique_ptr<LiveMarket> market;

  // The base SetUp() fills the account and opens a snapshot without a market; that one is then
  // replaced by one that has the market as a source.
  void SetUp() override {
    StateSnapshotTest::SetUp();
    market = kit::open_market(kit::market_options(runtime.clock(), runtime.env(), runtime.data_dir(),
                                                  "http://127.0.0.1:9", http),
                              settings);
    StateSources sources = base_sources();
    sources.market = market.get();
    open_snapshot(std::move(sources));
  }

  // Every use of tokens_locked() in these tests holds the market's lock, as here. A caller must
  // not hold that lock already, since this takes it.
  void put(TokenRecord record) {
    std::lock_guard guard(market->lock);
    market->tokens_locked().put(std::move(record));
  }
};

TEST_F(StateSnapshotMarketTest, CompactFormReportsTheSameReadinessAndMarks) {
  const int64_t now = runtime.clock().now_ms();
  TokenRecord held;
  held.mint = "PaperMint";
  held.price = 2.5;
  held.price_updated_at = now;
  held.quote_validation_status = "validated";
  held.discovery_eligible = true;
  held.primary_setup = share_json(Json{{"triggered", true}, {"reason", "Selected setup confirmed"}});
  put(held);
  // Has a price and a current quote time, so the hidden flag is what keeps it out of the counts.
  TokenRecord hidden;
  hidden.mint = "HiddenMint";
  hidden.price = 1.0;
  hidden.price_updated_at = now;
  hidden._discovery_hidden = true;
  put(hidden);
  // Price and quote time that did not fit their typed fields, kept untyped.
  put(token_from_json(Json{{"mint", "UntypedMint"}, {"price", "0.5"}, {"price_updated_at", std::to_string(now)},
                           {"quality_reason", "Waiting for data"}}));
  // Its wait is reported from `discovery_reason`, while the stale and the untyped record report
  // `quality_reason` and the held one the reason in its setup.
  TokenRecord conflict;
  conflict.mint = "ConflictMint";
  conflict.price = 1.0;
  conflict.price_updated_at = now;
  conflict.quote_validation_status = "conflict";
  conflict.discovery_eligible = false;
  conflict.discovery_reason = "Outside Solana market scope";
  put(conflict);
  TokenRecord stale;
  stale.mint = "StaleMint";
  stale.price = 1.0;
  // A minute old, so it still counts as found though its quote is no longer current.
  stale.price_updated_at = now - 60000;
  stale.quality_reason = "Waiting for data";
  put(stale);

  const Json full = snapshot->state(false);
  const Json compact = snapshot->state(true);
  const Json& readiness = full["entry_readiness"];
  // Five records went in and the hidden one is not counted. The waits below add up to the same
  // four: 2 + 1 + 1, the largest count first.
  EXPECT_EQ(readiness["found"], 4);
  EXPECT_EQ(readiness["fresh_quotes"], 2);
  EXPECT_EQ(readiness["qualifying_setups"], 1);
  EXPECT_EQ(readiness["token_waits"],
            (Json::array({{{"reason", "Waiting for data"}, {"count", 2}},
                          {{"reason", "Selected setup confirmed"}, {"count", 1}},
                          {{"reason", "Outside Solana market scope"}, {"count", 1}}})));
  EXPECT_EQ(compact["entry_readiness"], readiness);
  // The market's 2.5 now takes the place of the entry price 2.0 that is used when there is no
  // market.
  EXPECT_EQ(full["city"]["positions"][0]["current_price"], 2.5);
  EXPECT_EQ(compact["city"]["positions"][0]["current_price"], 2.5);
  EXPECT_EQ(compact["city"]["positions"][0]["price_updated_at"], now);
}

// Between two snapshots, a record that changed in any way the readiness report or the market
// counts read, a new scope window, a record gone or new, and the clock alone moving: each
// snapshot reports what a snapshot that never saw the registry before reports.
TEST_F(StateSnapshotMarketTest, ReportsFollowEveryChangeBetweenSnapshots) {
  const int64_t now = runtime.clock().now_ms();
  // Every record starts out validated, eligible and inside the scope window, so each case below
  // moves one thing away from a common start.
  const auto record = [now](const std::string& mint) {
    TokenRecord token;
    token.mint = mint;
    token.price = 1.0;
    token.market_cap = 50000.0;
    token.price_updated_at = now;
    token.quote_validation_status = "validated";
    token.discovery_eligible = true;
    token.quality_reason = "Waiting for data";
    return token;
  };
  for (const char* mint : {"MintA", "MintB", "MintC", "PaperMint"}) {
    put(record(mint));
  }
  // Changes the record in place, without a put(), so the snapshot has to notice a change for which
  // nothing was registered anew. The ASSERT leaves only this lambda, so the test goes on to its
  // comparison.
  const auto edit = [this](const std::string& mint, const std::function<void(TokenRecord&)>& change) {
    std::lock_guard guard(market->lock);
    TokenRecord* token = market->tokens_locked().find(mint);
    ASSERT_NE(token, nullptr) << mint;
    change(*token);
  };
  // Picks the parts that depend on the registry, so the rest of the reply, such as the portfolio,
  // plays no part in the comparison.
  const auto reports = [](const Json& reply) {
    return Json{{"entry_readiness", reply["entry_readiness"]},
                {"discovery_counts", reply["market_feed"]["discovery_counts"]},
                {"market_updated_at", reply["market_feed"]["market_updated_at"]},
                {"token_count", reply["market_feed"]["token_count"]},
                {"eligible_token_count", reply["market_feed"]["eligible_token_count"]},
                {"pipeline_stats", reply["pipeline_stats"]}};
  };
  // The changes add up over one registry. Narrowing the window to 40000 puts records with a cap of
  // 50000 outside it without touching a single record, so watching the records alone would miss
  // it.
  const struct {
    const char* change;
    std::function<void()> make;
  } cases[] = {
      {"nothing", [] {}},
      {"price and quote time", [&] {
         edit("MintA", [&](TokenRecord& t) {
           t.price = 2.0;
           t.price_updated_at = now + 5;
         });
       }},
      {"market cap out of the window", [&] { edit("MintB", [](TokenRecord& t) { t.market_cap = 5000.0; }); }},
      {"a narrower window", [&] { settings.set("discovery_max_market_cap", 40000.0); }},
      {"the window back", [&] { settings.set("discovery_max_market_cap", 1000000.0); }},
      {"setup triggered", [&] {
         edit("MintC", [](TokenRecord& t) { t.primary_setup = share_json(Json{{"triggered", true}, {"reason", "Ready"}}); });
       }},
      {"another wait", [&] { edit("MintA", [](TokenRecord& t) { t.quality_reason = "Thin liquidity"; }); }},
      {"out of scope", [&] {
         edit("MintA", [](TokenRecord& t) {
           t.discovery_eligible = false;
           t.discovery_reason = "Outside Solana market scope";
         });
       }},
      {"quote conflict", [&] { edit("MintB", [](TokenRecord& t) { t.quote_validation_status = "conflict"; }); }},
      {"checked and eligible", [&] {
         edit("MintC", [&](TokenRecord& t) {
           t.scout_checked_at = now;
           t.quality_eligible = true;
         });
       }},
      {"hidden", [&] { edit("MintC", [](TokenRecord& t) { t._discovery_hidden = true; }); }},
      {"erased and another new", [&] {
         {
           // The inner scope ends the lock because put() takes it again. One record goes and one
           // comes, so the number of records stays the same and can't reveal the change.
           std::lock_guard guard(market->lock);
           market->tokens_locked().erase("MintA");
         }
         put(record("MintD"));
       }},
      {"quotes age past fresh", [&] { runtime.clock().advance_ms(20000); }},
  };
  for (const auto& c : cases) {
    c.make();
    // The long-used snapshot answers first, with whatever it kept from the cases before.
    const Json kept = reports(snapshot->state(true));
    StateSources sources = base_sources();
    sources.market = market.get();
    // Built anew for each case, so it has nothing kept and reads the registry as it now stands.
    StateSnapshot fresh(std::move(sources), reads, StateHooks{});
    EXPECT_EQ(kept, reports(fresh.state(true))) << c.change;
  }
}

// Snapshots built while the market service registers, reprices, hides and drops tokens: the
// registry is read a slice at a time, so every reply must still be whole and consistent
// (each record read as one copy). Run under ThreadSanitizer for the races.
TEST_F(StateSnapshotMarketTest, SnapshotsDuringRegistryUpdatesStayWhole) {
  const int64_t now = runtime.clock().now_ms();
  const auto record = [now](int i, double price) {
    TokenRecord token;
    token.mint = kit::numbered_mint("Busy", i);
    token.price = price;
    token.price_updated_at = now;
    token.quote_validation_status = "validated";
    token.discovery_eligible = i % 2 == 0;
    return token;
  };
  // The held token has a name outside the numbered ones, so the writer never erases it and its
  // lookup always succeeds.
  TokenRecord held = record(0, 2.0);
  held.mint = "PaperMint";
  put(held);
  for (int i = 1; i <= 600; ++i) {
    put(record(i, 1.0));
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Each round changes one numbered token and the held one under a single lock. As 600 is a
    // multiple of both 3 and 5, a token's number fixes whether it is erased or hidden, while its
    // price differs from lap to lap.
    for (int round = 0; !done.load(); ++round) {
      std::lock_guard guard(market->lock);
      const int i = 1 + round % 600;
      if (round % 3 == 0) {
        market->tokens_locked().erase(kit::numbered_mint("Busy", i));
      } else {
        TokenRecord token = record(i, 1.0 + round % 7);
        token._discovery_hidden = round % 5 == 0;
        market->tokens_locked().put(std::move(token));
      }
      TokenRecord* paper = market->tokens_locked().find("PaperMint");
      // Only these two values are ever written, so any other price in a reply would mean a record
      // that was not read as one copy.
      paper->price = round % 2 == 0 ? 2.0 : 3.0;
    }
  });
  for (int i = 0; i < 12; ++i) {
    // Odd rounds ask for the compact form, so both forms are built while the writer runs.
    const bool compact = i % 2 == 1;
    const Json reply = Json::parse(snapshot->state_body(compact));
    const double price = reply["city"]["positions"][0]["current_price"].get<double>();
    EXPECT_TRUE(price == 2.0 || price == 3.0) << price;
    const int64_t found = reply["entry_readiness"]["found"].get<int64_t>();
    // The held token is always there and never hidden, so at least one is found; with the 600
    // numbered ones there can't be more than 601.
    EXPECT_GE(found, 1);
    EXPECT_LE(found, 601);
    if (!compact) {
      EXPECT_LE(reply["discovered_tokens"].size(), 601u);
      for (const Json& token : reply["live_tokens"]) {
        EXPECT_EQ(token["discovery_eligible"], true);
      }
    }
  }
  // The checks above are EXPECT, so a failed one does not leave the test before the writer is told
  // to stop and is joined.
  done = true;
  writer.join();
}

TEST(StateJournalCache, ReadsAgainOnlyWhenAFileChanged) {
  kit::TestRuntime runtime;
  Storage storage(runtime.root(), runtime.clock());
  JournalReadCache cache(storage);
  storage.journal_entry(Json{{"action", "OPEN"}, {"mint", "A"}, {"account", "live"}});
  // Kept until the end of the test, so its address can't be used again and equal pointers really
  // mean the same rows. Asking for "LIVE" and then "live" also shows that the account's case does
  // not matter.
  const auto first = cache.rows("LIVE");
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(cache.rows("live").get(), first.get()) << "unchanged files: the cached rows";
  storage.journal_entry(Json{{"action", "CLOSE"}, {"mint", "A"}, {"account", "live"}});
  EXPECT_EQ(cache.rows("live")->size(), 2u);
  // Both entries belong to the live account, so the paper account has no rows.
  EXPECT_EQ(cache.rows("paper")->size(), 0u);
  storage.save_json("journal.json", Json::array({{{"action", "OPEN"}, {"mint", "B"}, {"account", "live"}}}));
  // Two rows from the entries above and one from the combined file make three.
  EXPECT_EQ(cache.rows("live")->size(), 3u) << "the older combined journal is part of the fingerprint";
}

}  // namespace
}  // namespace state_snapshot_test
}  // namespace tavrin
