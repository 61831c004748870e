// The dashboard's read routes: the day count in the user's zone, today's journal statistics,
// the control room's cursor, the journal's account choice and the priority signal ledger.
#include <gtest/gtest.h>

#include "dashboard_server/dashboard_reads.h"
#include "kit/connections_app.h"
#include "market_data/live_market.h"
#include "trading_core/shared_settings.h"

namespace dashboard_reads_test {
namespace {

using namespace tavrin;
using kit::ConnectionsApp;

// 2025-12-16 23:45 UTC.
constexpr int64_t LATE_EVENING_MS = 1765928700000;

// Builds a confirmed paper entry that counts by default, so a case spells out only what sets it
// apart. Keys in extra replace the defaults of the same name: {"account", "live"} turns the row
// into another account's entry, while {"trade_id", "t1"} adds a key the defaults lack.
Json open_row(const std::string& stamp, Json extra = Json::object()) {
  Json row = {{"action", "OPEN"}, {"account", "paper"}, {"timestamp", stamp}, {"mint", "M1"},
              {"quantity", 1}, {"price", 2}};
  for (auto& [key, value] : extra.items()) {
    row[key] = value;
  }
  return row;
}

// Each case fixes the clock at 23:45 UTC on 16 December and varies only the rows and the zone. The
// same instant is 00:45 on 17 December in Berlin, so both the day asked for and the day of each
// row must be worked out in the user's zone.
TEST(TradesToday, CountsConfirmedEntriesOnTheirLocalDate) {
  struct Case {
    std::string name;
    Json rows;
    std::string zone;
    int64_t count;
    std::string date;
  };
  // Some expected values need working out. The entry at 00:30+02:00 on the 17th is 22:30 UTC on
  // the 16th, so it counts for the 16th. In the trade id case the two t1 rows make one, and the
  // row that has a signature but no trade id or account makes the second. An unreadable time such
  // as "yesterday" drops its row without failing the whole count.
  const std::vector<Case> cases = {
      {"23:30 UTC is tomorrow in Berlin", Json::array({open_row("2025-12-16T23:30:00Z")}), "Europe/Berlin", 1,
       "2025-12-17"},
      {"and today in UTC", Json::array({open_row("2025-12-16T23:30:00Z")}), "UTC", 1, "2025-12-16"},
      {"a time without zone reads as UTC", Json::array({open_row("2025-12-16T23:30:00.250")}), "UTC", 1,
       "2025-12-16"},
      {"an offset is honoured", Json::array({open_row("2025-12-17T00:30:00+02:00")}), "UTC", 1, "2025-12-16"},
      {"yesterday does not count", Json::array({open_row("2025-12-15T23:30:00Z")}), "UTC", 0, "2025-12-16"},
      {"unconfirmed buys do not count",
       Json::array({open_row("2025-12-16T10:00:00Z", {{"confirmed", false}}),
                    open_row("2025-12-16T10:00:00Z", {{"status", "Pending"}, {"trade_id", "p"}})}),
       "UTC", 0, "2025-12-16"},
      {"one trade id counts once",
       Json::array({open_row("2025-12-16T10:00:00Z", {{"trade_id", "t1"}}),
                    open_row("2025-12-16T11:00:00Z", {{"trade_id", "t1"}}),
                    Json{{"action", "buy"}, {"time", "2025-12-16T12:00:00Z"}, {"signature", "s"}}}),
       "UTC", 2, "2025-12-16"},
      {"other accounts, exits and bad times are left out",
       Json::array({open_row("2025-12-16T10:00:00Z", {{"account", "live"}}),
                    open_row("2025-12-16T10:00:00Z", {{"action", "CLOSE"}}), open_row("yesterday")}),
       "UTC", 0, "2025-12-16"},
  };
  for (const Case& c : cases) {
    const Json day = trades_today(c.rows, "paper", c.zone, LATE_EVENING_MS);
    EXPECT_EQ(day["count"], c.count) << c.name;
    EXPECT_EQ(day["date"], c.date) << c.name;
    EXPECT_EQ(day["timezone"], c.zone) << c.name;
  }
  // A zone that cannot be used throws instead of falling back to UTC, even when there are no rows
  // to count. Path-like names are refused too, including one that ends in a real zone's name.
  for (const std::string bad : {"Mars/Olympus", "", "../../etc/passwd", "/usr/share/zoneinfo/UTC", "UTC; rm"}) {
    EXPECT_THROW(trades_today(Json::array(), "paper", bad, LATE_EVENING_MS), std::invalid_argument) << bad;
  }
}

// The expected cost is 100 * 1 = 100 from quantity and price plus |-50| = 50 from amount_sol, so
// 150 in all. The profit is 10 - 4 = 6, which gives a pnl_pct of 6 / 150 = 0.04, a fraction and
// not a number out of a hundred.
TEST(JournalStats, SumsTodaysExitsWithTheirCost) {
  const Json rows = Json::array({
      Json{{"action", "CLOSE"}, {"timestamp", "2025-12-16T01:00:00Z"}, {"pnl", 10}, {"quantity", 100}, {"price", 1}},
      Json{{"action", "CLOSE"}, {"timestamp", "2025-12-16T02:00:00Z"}, {"pnl", -4}, {"amount_sol", -50}},
      Json{{"action", "CLOSE"}, {"timestamp", "2025-12-16T03:00:00Z"}},
      Json{{"action", "CLOSE"}, {"timestamp", "2025-12-15T03:00:00Z"}, {"pnl", 99}},
      Json{{"action", "OPEN"}, {"timestamp", "2025-12-16T03:00:00Z"}, {"pnl", 99}},
  });
  // Three of the five rows count: yesterday's exit and the OPEN row fall away, and with them both
  // profits of 99. The exit without a pnl still counts as a trade but is neither a win nor a loss,
  // so the win rate is 1/3 and not 1/2.
  const Json stats = journal_stats(rows, LATE_EVENING_MS);
  EXPECT_EQ(stats["date"], "2025-12-16");
  EXPECT_EQ(stats["trades"], 3);
  EXPECT_EQ(stats["wins"], 1);
  EXPECT_EQ(stats["losses"], 1);
  EXPECT_DOUBLE_EQ(stats["pnl"].get<double>(), 6.0);
  EXPECT_DOUBLE_EQ(stats["pnl_pct"].get<double>(), 6.0 / 150.0);
  EXPECT_DOUBLE_EQ(stats["win_rate"].get<double>(), 1.0 / 3.0);
  // Without any cost the mean of the rows' own percentages.
  const Json pct = journal_stats(Json::array({Json{{"action", "CLOSE"}, {"timestamp", "2025-12-16T01:00:00Z"},
                                                   {"pnl", 1}, {"pnl_pct", 0.2}},
                                              Json{{"action", "CLOSE"}, {"timestamp", "2025-12-16T01:00:00Z"},
                                                   {"pnl", 1}, {"pnl_pct", 0.4}}}),
                                 LATE_EVENING_MS);
  // These two rows carry no quantity, price or amount, so there is no cost to divide by and the
  // result is (0.2 + 0.4) / 2 = 0.3.
  EXPECT_DOUBLE_EQ(pct["pnl_pct"].get<double>(), 0.3);
  // A day without exits must report a rate of zero; dividing wins by trades would be 0 / 0 here.
  EXPECT_EQ(journal_stats(Json::array(), LATE_EVENING_MS)["win_rate"], 0.0);
}

// Runs the read routes on one application. The checks pin down which bad inputs are refused with a
// 400 and which are tolerated, because the routes differ in this for the same timezone parameter.
TEST(DashboardReadRoutes, CursorZoneAndAccountInputs) {
  ConnectionsApp t(nullptr);
  const auto status = [&t](const std::string& path) { return t.call("GET", path).status; };
  // A cursor that is not a number is an error, whereas the negative one below is accepted and
  // answered with cursor 0.
  EXPECT_EQ(status("/api/control-room?after=x"), 400);
  EXPECT_EQ(t.call("GET", "/api/control-room?after=x").json_body().value_or(Json())["error"], "Invalid activity cursor");
  // The control room still answers with its full content when the zone is unknown; the day count
  // route further down refuses the same zone with a 400.
  const Json room = t.call("GET", "/api/control-room?after=-5&timezone=Mars/Olympus").json_body().value_or(Json());
  EXPECT_EQ(room["cursor"], 0);
  EXPECT_EQ(room["workflow_version"], 3);
  EXPECT_EQ(room["pending_order"], false);
  EXPECT_EQ(room["metrics"]["pnl_label"], "Exit P&L");
  EXPECT_EQ(status("/api/trades/today?timezone=Mars/Olympus"), 400);
  EXPECT_EQ(t.call("GET", "/api/trades/today?timezone=Mars/Olympus").json_body().value_or(Json())["error"],
            "Choose a valid timezone");
  EXPECT_EQ(status("/api/trades/today?timezone=Europe/Berlin"), 200);

  // The live journal by any spelling of "live"; updates of stops and limits are left out.
  kit::write_text(t.rt.data_dir() / "journal_live.json",
                  Json::array({Json{{"id", 1}, {"account", "live"}, {"action", "OPEN"}},
                               Json{{"id", 2}, {"account", "live"}, {"action", "STOP_UPDATE"}}})
                      .dump());
  // The upper-case spelling must reach the file just written. Of its two rows only the OPEN one
  // comes back, so the size check also proves that the STOP_UPDATE row was dropped.
  const Json live = t.call("GET", "/api/journal?account=LIVE").json_body().value_or(Json());
  ASSERT_TRUE(live.is_array()) << live.dump();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["id"], 1);
  // No paper journal was written in this test, and the route answers with an empty array, not with
  // null or an error.
  EXPECT_EQ(t.call("GET", "/api/journal?account=paper").json_body().value_or(Json()), Json::array());

  const Json wallet = t.call("GET", "/api/wallet").json_body().value_or(Json());
  EXPECT_EQ(wallet["error"], "Wallet is not configured.");
  EXPECT_EQ(t.call("GET", "/api/coins?q=").json_body().value_or(Json()), (Json{{"coins", Json::array()}}));
  const web::Reply outcomes = t.call("GET", "/api/candidate-outcomes");
  EXPECT_EQ(outcomes.status, 200);
  // The header names a file, so a browser saves the outcomes as a download instead of showing
  // them.
  EXPECT_NE(outcomes.header("Content-Disposition").find("tavrin_candidate_outcomes.json"), std::string::npos);
  const Json activity = t.call("GET", "/api/bots/activity").json_body().value_or(Json());
  ASSERT_EQ(activity["roles"].size(), 7u);
  EXPECT_EQ(activity["roles"][0]["name"], "Setup");
  EXPECT_EQ(activity["restriction_coverage"], "Operator-configured rules only");
}

// One application with helpers that write straight into its live market, in place of a data feed.
// Tests set the market first and then call rows(), since it is the request to the priorities route
// that brings the ledger up to date.
struct LedgerFixture {
  ConnectionsApp t{nullptr};
  std::string strategy;
  std::filesystem::path file;

  LedgerFixture() {
    t.build();
    // Signals must carry the strategy the application itself uses, and the ledger file is keyed by
    // account and strategy, as in "paper:" + strategy. Reading it from the settings keeps both in
    // step if the default changes.
    strategy = t.app->settings().text("primary_strategy", "momentum_breakout");
    file = t.rt.data_dir() / std::string(SIGNAL_LEDGER_FILE);
  }

  // A token whose setup fired on the bar that closed a second ago, freshly quoted.
  void signal(const std::string& mint, int64_t bar) {
    LiveMarket& market = t.app->live_market();
    std::lock_guard lock(market.lock);
    TokenRecord record;
    // An existing record is copied first, so that signalling a token again keeps what signal()
    // does not set, such as an earlier signal_decision.
    if (const TokenRecord* existing = market.tokens_locked().find(mint)) {
      record = *existing;
    }
    record.mint = mint;
    record.symbol = "SIG";
    record.price = 1.5;
    record.market_cap = 100000.0;
    record.liquidity = 50000.0;
    record.quote_validation_status = std::string("validated");
    // The quote is stamped with the current test time. After advancing the clock, tests call
    // signal() again with the same bar, which renews the quote without making a new signal.
    record.price_updated_at = t.rt.clock().now_ms();
    record.primary_setup = share_json(Json{{"strategy", strategy}, {"triggered", true}, {"data_ready", true},
                                           {"signal_bar", bar}});
    market.tokens_locked().put(record);
  }
  // Call signal() for the mint first, because the record that find() returns is used without a
  // check. The reason text is the same for each state, so a row showing "Spread too wide" proves
  // that the decision was taken up, not which state it had.
  void decide(const std::string& mint, const std::string& state, int64_t at) {
    LiveMarket& market = t.app->live_market();
    std::lock_guard lock(market.lock);
    market.tokens_locked().find(mint)->signal_decision =
        SignalDecision{std::string("paper"), strategy, state, std::string("Spread too wide"), at};
  }
  Json rows() { return t.call("GET", "/api/priorities").json_body().value_or(Json())["rows"]; }
};

// Follows one denied signal through its life: listed, shown with its reason, gone after ten
// seconds, kept away for the same bar and listed again for a later one.
TEST(PrioritySignalLedger, ADeniedSignalShowsItsReasonThenLeavesForItsBar) {
  LedgerFixture f;
  // With one-minute bars, a bar that opened 61000 ms ago closed 1000 ms ago.
  const int64_t bar = f.t.rt.clock().now_ms() - 61000;
  f.signal("MintA", bar);
  Json rows = f.rows();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  // Kept for two later checks: a decision must be no older than this moment to matter, and a
  // denial must not move it.
  const int64_t since = rows[0]["priority_since"].get<int64_t>();
  // The first read alone has to save the ledger; no separate save is called. Removing the file
  // afterwards turns its existence into a sign of whether the next read wrote it again.
  ASSERT_TRUE(std::filesystem::exists(f.file));

  // Reading again without a change leaves the file alone.
  std::filesystem::remove(f.file);
  EXPECT_EQ(f.rows().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.file));

  // A decision older than the listing changes nothing.
  f.decide("MintA", "denied", since - 1);
  EXPECT_FALSE(f.rows()[0].contains("denied_at"));

  // Moving the clock puts the new decision clearly after the listing. The quote is then renewed
  // for the same bar, so the decision is the only news about this signal.
  f.t.rt.clock().advance_ms(1000);
  f.signal("MintA", bar);
  f.decide("MintA", "denied", f.t.rt.clock().now_ms());
  rows = f.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "Spread too wide");
  EXPECT_EQ(rows[0]["rejection_reason"], "Spread too wide");
  EXPECT_EQ(rows[0]["priority_since"], since);

  // Ten seconds after the denial the row is gone, although the setup still fires and its quote was
  // renewed just now.
  f.t.rt.clock().advance_ms(10000);
  f.signal("MintA", bar);
  EXPECT_EQ(f.rows().size(), 0u);
  EXPECT_EQ(f.rows().size(), 0u);  // the same bar stays away
  const Json saved = Json::parse(kit::read_text(f.file));
  // The ledger remembers the bar and not just the mint. That is what lets a later bar of the same
  // token through while this one stays hidden.
  EXPECT_EQ(saved["paper:" + f.strategy]["suppressed"]["MintA"], bar);

  // A later bar of the same token is listed again.
  f.t.rt.clock().advance_ms(60000);
  // The clock has moved 1000 + 10000 + 60000 ms since the start, so this bar lies 71000 ms after
  // the suppressed one.
  f.signal("MintA", f.t.rt.clock().now_ms() - 61000);
  EXPECT_EQ(f.rows().size(), 1u);
}

// The list follows a setup written in place between two reads, either way, while a record
// beside it stays as it was.
TEST(PrioritySignalLedger, ASetupWrittenBetweenTwoReadsIsSeenByTheSecond) {
  LedgerFixture f;
  const int64_t bar = f.t.rt.clock().now_ms() - 61000;
  f.signal("MintQuiet", bar);
  f.signal("MintE", bar);
  // Changes the setup of the record already in the table through find(), without calling put().
  // The list therefore has to notice a change that did not arrive as a whole new record.
  const auto set_setup = [&](const Json& setup) {
    LiveMarket& market = f.t.app->live_market();
    std::lock_guard lock(market.lock);
    market.tokens_locked().find("MintE")->primary_setup = share_json(setup);
  };
  const Json fired{{"strategy", f.strategy}, {"triggered", true}, {"data_ready", true}, {"signal_bar", bar}};
  Json quiet = fired;
  quiet["triggered"] = false;
  {
    LiveMarket& market = f.t.app->live_market();
    std::lock_guard lock(market.lock);
    market.tokens_locked().find("MintQuiet")->primary_setup = share_json(quiet);
  }
  // Both tokens are quiet before the first read, so neither has been listed and nothing from the
  // ledger can explain the row that appears after the second.
  set_setup(quiet);
  EXPECT_EQ(f.rows().size(), 0u);
  set_setup(fired);
  const Json rows = f.rows();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["mint"], "MintE");
}

// A listing outlives the setup that caused it. The setup is replaced by one holding only the
// strategy, the clock moves two minutes on, and the row must remain, first in the same application
// and then in a second one.
TEST(PrioritySignalLedger, AListedSignalStaysAfterItsSetupStopsAndAcrossARestart) {
  LedgerFixture f;
  f.signal("MintB", f.t.rt.clock().now_ms() - 61000);
  ASSERT_EQ(f.rows().size(), 1u);
  {
    LiveMarket& market = f.t.app->live_market();
    std::lock_guard lock(market.lock);
    market.tokens_locked().find("MintB")->primary_setup = share_json(Json{{"strategy", f.strategy}});
  }
  f.t.rt.clock().advance_ms(120000);
  ASSERT_EQ(f.rows().size(), 1u);
  // Its setup no longer fires, yet the listed row still follows its token's price and the
  // engine's decision.
  {
    LiveMarket& market = f.t.app->live_market();
    std::lock_guard lock(market.lock);
    market.tokens_locked().find("MintB")->price = 1.75;
  }
  f.decide("MintB", "waiting", f.t.rt.clock().now_ms());
  const Json followed = f.rows();
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_EQ(followed[0]["price"], 1.75);
  EXPECT_EQ(followed[0]["status"], "Spread too wide");
  // A second assembly on the same data folder reads the ledger back.
  Application again(f.t.rt.runtime(), AppOptions{f.t.folder.root(), nullptr});
  web::Request request = kit::web_request("GET", "/api/priorities");
  const Json rows = again.router().dispatch(request).json_body().value_or(Json())["rows"];
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["mint"], "MintB");
}

// Clearing must do more than empty the list: the same signal is still in the market and would come
// back on the next read. Its bar is therefore saved as suppressed, and signalling it again with
// that bar lists nothing.
TEST(PrioritySignalLedger, TheUsersClearEmptiesTheScopeForItsBars) {
  LedgerFixture f;
  const int64_t bar = f.t.rt.clock().now_ms() - 61000;
  f.signal("MintC", bar);
  ASSERT_EQ(f.rows().size(), 1u);
  const web::Reply cleared = f.t.call("POST", "/api/priorities/clear", "{}");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  f.signal("MintC", bar);
  EXPECT_EQ(f.rows().size(), 0u);
  const Json saved = Json::parse(kit::read_text(f.file));
  EXPECT_EQ(saved["paper:" + f.strategy]["rows"], Json::object());
  EXPECT_EQ(saved["paper:" + f.strategy]["suppressed"]["MintC"], bar);
}

TEST(PrioritySignalLedger, TheClearCountsRowsOnlyTheLedgerStillLists) {
  LedgerFixture f;
  f.signal("MintD", f.t.rt.clock().now_ms() - 61000);
  ASSERT_EQ(f.rows().size(), 1u);
  // After a restart the selected-priority book is empty; the ledger still lists the signal.
  Application again(f.t.rt.runtime(), AppOptions{f.t.folder.root(), nullptr});
  web::Request clear = kit::web_request("POST", "/api/priorities/clear", "{}");
  const web::Reply cleared = again.router().dispatch(clear);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // The count must include the row known only from the ledger; counting the empty book alone would
  // report 0.
  EXPECT_EQ(*cleared.json_body(), (Json{{"ok", true}, {"cleared", 1}}));
  web::Request list = kit::web_request("GET", "/api/priorities");
  EXPECT_EQ(again.router().dispatch(list).json_body().value_or(Json())["rows"], Json::array());
}

}  // namespace
}  // namespace dashboard_reads_test
