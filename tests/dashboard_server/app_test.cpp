// The assembled application, built as the launcher builds it, answering the dashboard's state
// and settings routes through its own router.
#include "dashboard_server/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "dashboard_server/frontend.h"
#include "dashboard_server/portfolio_history.h"
#include "dashboard_server/storage_maintenance.h"
#include "execution_and_paper/city.h"
#include "execution_and_paper/paper_market.h"
#include "kit/assembled_app.h"
#include "kit/interface_folder.h"
#include "kit/market_setup.h"
#include "kit/test_runtime.h"
#include "kit/web_calls.h"
#include "market_data/live_market.h"
#include "market_data/ohlcv_history.h"
#include "platform/errors.h"
#include "trading_core/activity_record.h"
#include "trading_core/storage.h"
#include "platform/json.h"
#include "trading_core/storage_policy.h"

namespace tavrin {
namespace app_test {
namespace {

using kit::Assembled;
using kit::file_bytes;

// Full and compact state are both asked of one application, and each must show the same opening
// cash of 2500, so the compact form cannot lose or rescale the figure.
TEST(AssembledApp, StateRouteShowsThePaperAccount) {
  Assembled assembled;
  for (const std::string path : {"/api/state", "/api/state?compact=1"}) {
    const web::Reply reply = assembled.call("GET", path);
    ASSERT_EQ(reply.status, 200) << path << ": " << reply.body;
    const std::optional<Json> body = reply.json_body();
    // Asserted before indexing, because `[]` on a constant value that is not an object has no
    // valid result.
    ASSERT_TRUE(body && body->is_object()) << path;
    EXPECT_DOUBLE_EQ((*body)["city"]["cash"].get<double>(), 2500.0) << path;
  }
  // "2d" is not an accepted period. The refusal is compared with the shared constant, so a change
  // of wording there needs no change here.
  const web::Reply history = assembled.call("GET", "/api/portfolio/history?period=2d");
  EXPECT_EQ(history.status, 400);
  EXPECT_NE(history.body.find(std::string(UNKNOWN_PORTFOLIO_PERIOD)), std::string::npos) << history.body;
}

// The row goes in through the application's storage and is read back by a second ActivityRecord
// opened on the same file. That shows it reached the disk and not just the application's memory.
// The OPEN action arrives as a `fill_record`, with the trade id as its correlation.
TEST(AssembledApp, JournalRowsReachTheActivityLedgerInTheDataFolder) {
  Assembled assembled;
  assembled.app->storage().journal_entry(Json{{"action", "OPEN"}, {"mint", "M"}, {"trade_id", "paper:x"}});
  const ActivityRecord ledger(assembled.rt.data_dir() / "eight_bot_activity.sqlite3", assembled.rt.clock());
  const Json rows = ledger.recent("paper");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["kind"], "fill_record");
  EXPECT_EQ(rows[0]["correlation"], "paper:x");
}

TEST(AssembledApp, SettingsRoutesAreAssembled) {
  Assembled assembled;
  const std::filesystem::path settings_file = assembled.rt.data_dir() / "settings.json";
  const std::string before = file_bytes(settings_file);
  // Without this check, the later "file unchanged" comparison would also hold for two empty reads.
  ASSERT_FALSE(before.empty());

  // Percentages travel as fractions, so 1 means 100%, which is the excluded upper bound. The
  // refusal must leave the settings file identical byte for byte.
  const web::Reply refused = assembled.call("POST", "/api/settings", R"({"stop_loss_pct": 1})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("stop_loss_pct must be positive and finite and below 100%"), std::string::npos) << refused.body;
  EXPECT_EQ(file_bytes(settings_file), before);

  // The paper account needs no wallet, so the toggle turns automatic trading on and saves it.
  const web::Reply toggle = assembled.call("POST", "/api/bot/toggle", R"({"enabled": true})");
  ASSERT_EQ(toggle.status, 200) << toggle.body;
  // The spaces around the name are there to be trimmed: the saved value must be "Desk".
  const web::Reply preferences = assembled.call("POST", "/api/preferences", R"({"display_name": "  Desk  "})");
  ASSERT_EQ(preferences.status, 200) << preferences.body;
  // With exceptions switched off, a torn or invalid file gives a discarded value, which the object
  // check then reports as an ordinary test failure.
  const Json saved = Json::parse(file_bytes(settings_file), nullptr, false);
  ASSERT_TRUE(saved.is_object());
  // Reading with a null default makes a missing key fail the comparison instead of throwing.
  EXPECT_EQ(saved.value("bot_enabled", Json()), Json(true));
  EXPECT_EQ(saved.value("display_name", Json()), Json("Desk"));
}

TEST(AssembledApp, QuotePreviewRouteIsAssembledOnTheCurrentPaperMarket) {
  Assembled assembled;
  const std::string mint = kit::numbered_mint("Qp", 1);
  struct Case {
    std::string path;
    std::string remote;
    int status;
    std::string error;
  };
  // Each case is stopped by a different check. The first and third share a valid amount and differ
  // in the caller's address, so the 403 comes from the address. The third gets past address and
  // amount and ends in 409, because no price was ever quoted for this mint.
  const std::vector<Case> cases = {
      {"/api/quotes/preview?mint=" + mint + "&amount_usd=25", "10.0.0.8", 403, "Local dashboard only"},
      {"/api/quotes/preview?mint=" + mint + "&amount_usd=-1", "127.0.0.1", 400,
       "Valid token and positive amount required"},
      {"/api/quotes/preview?mint=" + mint + "&amount_usd=25", "127.0.0.1", 409,
       "Waiting for a fresh accepted market price"},
  };
  for (const Case& c : cases) {
    // The request is built by hand because the caller's address has to be set on it before it is
    // routed.
    web::Request request = kit::web_request("GET", c.path);
    request.remote_addr = c.remote;
    const web::Reply reply = assembled.call(std::move(request));
    EXPECT_EQ(reply.status, c.status) << c.path << " " << reply.body;
    const std::optional<Json> body = reply.json_body();
    ASSERT_TRUE(body && body->is_object()) << reply.body;
    EXPECT_EQ(body->value("error", ""), c.error) << c.path;
  }
}

TEST(AssembledApp, EngineEventsReachTheCurrentHoldersList) {
  Assembled assembled;
  assembled.app->publish_event("warning", "Assembly check", "", "SYSTEM");
  // Flushing before the read keeps the check independent of when a published event is handed on.
  assembled.app->flush_events();
  const std::vector<Json> events = assembled.app->city()->recent_events(10);
  ASSERT_FALSE(events.empty());
  // The newest event is expected at the end of the list.
  EXPECT_EQ(events.back().value("message", ""), "Assembly check");
  EXPECT_EQ(events.back().value("bot", ""), "SYSTEM");
  EXPECT_TRUE(events.back().contains("id"));
}

// Low disk refuses new paper entries and live buys with the guard's text while sells and
// closes go on; nothing booked is lost.
TEST(AssembledApp, LowDiskRefusesEntriesAndBuysButNotExits) {
  Assembled assembled;
  assembled.install();
  const std::string mint = kit::numbered_mint("Ld", 1);
  assembled.quoted_token(mint, 0.0100);
  const std::shared_ptr<PaperMarket> paper = assembled.app->paper_market();
  ASSERT_TRUE(paper);
  const Json settings = assembled.app->settings().snapshot();
  Json first{{"symbol", mint}, {"strategy", "manual"}};
  // This position is opened while the disk still has room, so that there is something to close
  // once space runs out.
  paper->open(first, settings, 25.0);
  ASSERT_EQ(assembled.app->city()->snapshot()["positions"].size(), 1u);

  // From here on the free space reads as 100 MB. The installed maintenance stays the same and just
  // sees the new figure.
  assembled.free_mb->store(100);
  Json second{{"symbol", mint}, {"strategy", "manual"}};
  try {
    paper->open(second, settings, 25.0);
    // Records a failure if no exception came, but lets the test go on to the buy, the sell and the
    // close.
    ADD_FAILURE() << "paper entry passed on a low disk";
  } catch (const ValueError& error) {
    // ValueError is a general type, so the text is compared as well to tie the refusal to the disk
    // guard and not to some other rule.
    EXPECT_EQ(std::string(error.what()), LOW_DISK_TEXT);
  }
  TradeOrder buy;
  buy.mint = mint;
  buy.action = "buy";
  try {
    assembled.app->executor().trade(buy);
    ADD_FAILURE() << "buy passed on a low disk";
  } catch (const ValueError& error) {
    EXPECT_EQ(std::string(error.what()), LOW_DISK_TEXT);
  }
  // A sell passes the guard and reaches the executor, which (live trading off) refuses it
  // with its own error.
  TradeOrder sell = buy;
  // The sell is a copy of the refused buy with the action changed, so the different outcome comes
  // from the action alone.
  sell.action = "sell";
  EXPECT_THROW(assembled.app->executor().trade(sell), ExecutionError);

  // A new quote gives the close a current price, 0.0101 against the earlier 0.0100. The close must
  // succeed although the disk is still low.
  assembled.quoted_token(mint, 0.0101);
  const std::optional<Json> closed = paper->close(mint, "MANUAL");
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(assembled.app->city()->snapshot()["positions"].empty());
  // Closing the position does not lift the block: the status still reports it, with the same text
  // the refusals carried.
  const Json status = assembled.app->storage_maintenance()->status();
  EXPECT_TRUE(status["entries_blocked"].get<bool>());
  EXPECT_EQ(status["warning"], Json(LOW_DISK_TEXT));
}

// Price points and candle saves count toward the cleanup request (2000 writes).
TEST(AssembledApp, MarketCacheWritesAreCounted) {
  Assembled assembled;
  StorageMaintenance& service = assembled.install();
  // If a run were already requested here, the final check would prove nothing.
  ASSERT_FALSE(service.status()["running"].get<bool>());
  // `_save_bars` is called on the concrete history class, so the worker handed out by the market
  // is cast down first. A different worker would give null and stop the test.
  auto* history = dynamic_cast<OHLCVHistory*>(assembled.app->live_market().candle_history_worker());
  ASSERT_NE(history, nullptr);
  const std::string mint = kit::numbered_mint("Wc", 1);
  std::vector<Candle> bars;
  // Rounds the clock down to a whole minute and goes back 3000 minutes. The last of the 1998 bars
  // then starts 1003 minutes before the current one, so the bars have distinct start times, all in
  // the past.
  const int64_t start = (assembled.rt.clock().now_ms() / 60000 - 3000) * 60000;
  for (int i = 0; i < 1998; ++i) {
    bars.push_back(Candle{start + i * 60000LL, 1.0, 1.1, 0.9, 1.0, 5.0});
  }
  history->_save_bars(mint, bars, "GeckoTerminal");  // 1998 bars and one more
  EXPECT_FALSE(service.status()["running"].get<bool>());
  // The bars count 1998 and their save one more, which makes 1999 and no request yet. This single
  // price point is write number 2000 and tips it over.
  assembled.app->live_market().price_store().append(mint, assembled.rt.clock().now_ms(), 1.0);
  EXPECT_TRUE(service.status()["running"].get<bool>());
}

// The manual discovery reset keeps held tokens, drops the others, hides what remains and
// stores the notice, which counts the tokens visible before.
TEST(AssembledApp, TokenRefreshKeepsHoldingsAndStoresTheNotice) {
  Assembled assembled;
  const std::string held = kit::numbered_mint("Tr", 1);
  const std::string other = kit::numbered_mint("Tr", 2);
  // Both tokens are quoted and visible before the reset, which is where the notice's count of 2
  // comes from.
  assembled.quoted_token(held, 0.0100);
  assembled.quoted_token(other, 0.0200);
  Json entry{{"symbol", held}, {"strategy", "manual"}};
  assembled.app->paper_market()->open(entry, assembled.app->settings().snapshot(), 25.0);
  LiveMarket& market = assembled.app->live_market();
  // Read before the reset, so the reply can be checked for exactly one step forward.
  const int64_t generation = market.discovery_generation();

  const web::Reply reply = assembled.call("POST", "/api/tokens/refresh");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = *reply.json_body();
  EXPECT_EQ(body["ok"], true);
  // The held token is still in the registry but hidden, so it does not count as found.
  EXPECT_EQ(body["count"], 0);
  EXPECT_EQ(body["generation"], generation + 1);
  EXPECT_EQ(body["message"],
            "Scout discovery reset: 0 found tokens. Holdings and their price monitoring are retained; new "
            "discoveries will arrive with Engine running.");
  const Json& notice = body["notice"];
  EXPECT_EQ(notice["count"], 2);
  EXPECT_EQ(notice["message"], "2 Tokens has been refreshed");
  EXPECT_EQ(notice["automatic"], false);
  EXPECT_EQ(notice["ts"], assembled.rt.clock().now_ms());

  {
    // `tokens_locked()` is used with the market's lock held. The lock is taken after the route has
    // answered, not around the call.
    std::lock_guard guard(market.lock);
    ASSERT_NE(market.tokens_locked().find(held), nullptr);
    EXPECT_EQ(market.tokens_locked().find(held)->_discovery_hidden, std::optional<bool>(true));
    EXPECT_EQ(market.tokens_locked().find(other), nullptr);
  }
  const Json saved = Json::parse(file_bytes(assembled.rt.data_dir() / "settings.json"), nullptr, false);
  EXPECT_EQ(saved["token_refresh_notice"], notice);
  // The notice's own time is in milliseconds, while the due time is in seconds: 900 seconds after
  // the test clock, which has not moved since the request.
  EXPECT_DOUBLE_EQ(saved["token_refresh_due"].get<double>(), assembled.rt.clock().now_seconds() + 15 * 60);
}

}  // namespace
}  // namespace app_test
}  // namespace tavrin
