// The assembled application's dashboard fields read the components that know them: the
// engine's scan counts, reservations, review ends, live positions, entry blockers and
// trading-hours gate, the stage trace, the calibration, and the market service's Scout.
#include "dashboard_server/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent_engine/live_engine.h"
#include "execution_and_paper/city.h"
#include "execution_and_paper/paper_market.h"
#include "agent_engine/trading_hours.h"
#include "kit/assembled_app.h"
#include "kit/birdeye_replies.h"
#include "kit/fake_service.h"
#include "kit/market_setup.h"
#include "market_data/ohlcv_history.h"
#include "trading_core/activity_record.h"
#include "market_data/live_market.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {
namespace app_wiring_test {
namespace {

using kit::Assembled;

// Asks the state route and returns its parsed body. It uses EXPECT because the ASSERT macros
// cannot be used in a function that returns a value, so after a failure the caller goes on with
// whatever JSON came back, or with an empty object if there was none.
Json state_of(Assembled& assembled, const std::string& query = "") {
  const web::Reply reply = assembled.call("GET", "/api/state" + query);
  EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  const std::optional<Json> body = reply.json_body();
  return body ? *body : Json::object();
}

// The tests here share this mint, but each builds its own application, so nothing carries over
// between them.
constexpr const char* MINT = "WireMint11111111111111111111111111111111111";

// Values are planted directly in the market registry, the engine's entry state, the blocker list
// and the stage trace. One request then has to bring them all together, which shows that each
// field is connected to its source.
TEST(AssembledWiring, StateShowsTheEngineAndTheScout) {
  Assembled assembled;
  assembled.quoted_token(MINT, 0.002);
  LiveMarket& market = assembled.app->live_market();
  {
    // The block ends before the state is asked for, so the request does not run while the test
    // itself holds the market's lock.
    std::lock_guard guard(market.lock);
    // The find result is used unchecked because `quoted_token` has just put this mint into the
    // registry.
    TokenRecord& record = *market.tokens_locked().find(MINT);
    record.scout_checked_at = assembled.rt.clock().now_ms();
    record.quality_eligible = true;
    record.quality_reason = std::string("Scout passed");
  }
  LiveAgentEngine& engine = assembled.app->engine();
  {
    // `state_locked()` needs the engine's entry lock, a different one from the market's. The two
    // are taken one after the other and not nested.
    std::lock_guard entry(engine._entry_lock());
    EntryState& state = engine.entries().state_locked();
    state.pending_entries.insert(MINT);
    // Two mints with a scan time make `inspected` 2, while the single reservation above makes
    // `pending` 1. Different numbers show that the two counts are not mixed up.
    state.last_scan["OtherMint"] = 1.0;
    state.last_scan["ThirdMint"] = 2.0;
    // The raw probability is what the view needs to work out the `win_probability` checked at the
    // end.
    state.positions["LiveHeld111"] = Json{{"mint", "LiveHeld111"}, {"strategy", "momentum"}, {"price", 0.001},
                                          {"quantity", 10.0}, {"raw_probability", 0.6}};
  }
  engine.entry_blockers().record("paper", "Waiting for a fresh quote", MINT);
  engine.trace().enter("scout", MINT, market.discovery_generation());
  // This entry belongs to a generation seven ahead of the current one. It must be left out, so the
  // transitions hold one row and not two.
  engine.trace().enter("scout", "StaleGenMint", market.discovery_generation() + 7);

  const Json state = state_of(assembled);
  const Json& stats = state["pipeline_stats"];
  // The Json type compares integers and floating-point numbers by value, so 1.0 matches a count
  // stored either way.
  EXPECT_EQ(stats["discovered"], 1.0);
  EXPECT_EQ(stats["found"], 1.0);
  EXPECT_EQ(stats["scout_checked"], 1.0);
  EXPECT_EQ(stats["quality_eligible"], 1.0);
  EXPECT_EQ(stats["pending"], 1);
  EXPECT_EQ(stats["inspected"], 2);

  ASSERT_EQ(state["scout_screenings"].size(), 1u) << state["scout_screenings"];
  EXPECT_EQ(state["scout_screenings"][0]["mint"], MINT);
  EXPECT_EQ(state["scout_screenings"][0]["eligible"], true);

  // The one recorded blocker has to show up in both views, the blocker list and the readiness
  // summary.
  EXPECT_EQ(state["entry_blockers"]["recent"].size(), 1u) << state["entry_blockers"];
  EXPECT_EQ(state["entry_readiness"]["recent"].size(), 1u) << state["entry_readiness"];
  EXPECT_TRUE(state["entry_diagnostics"].contains("found")) << state["entry_diagnostics"];

  ASSERT_EQ(state["analysis_helper_transitions"].size(), 1u) << state["analysis_helper_transitions"];
  EXPECT_EQ(state["analysis_helper_transitions"][0]["mint"], MINT);

  ASSERT_TRUE(state["live_positions_view"].contains("LiveHeld111")) << state["live_positions_view"];
  const Json& live = state["live_positions_view"]["LiveHeld111"];
  ASSERT_TRUE(live["win_probability"].is_number()) << live;
  EXPECT_GT(live["win_probability"].get<double>(), 0.0);
  EXPECT_EQ(state["position_opened_at"].is_object(), true);
}

TEST(AssembledWiring, ReadinessFollowsTheEngineTradingHours) {
  Assembled assembled;
  const std::string now = local_hhmm(assembled.rt.clock().now_ms());
  // Picks a time that differs from the current minute: normally 03:33, but 04:44 when the clock
  // itself reads 03:33.
  const std::string other = now == "03:33" ? "04:44" : "03:33";
  // Searches the readiness blockers of a new state request for the trading-hours text. Other
  // blockers may be present and do not matter.
  const auto blocked = [&] {
    const Json readiness = state_of(assembled, "?compact=1")["entry_readiness"];
    for (const Json& text : readiness["blockers"]) {
      if (text == "Outside configured trading hours") {
        return true;
      }
    }
    return false;
  };
  // Round-the-clock trading has to be off, or the window would not count. With start and stop both
  // set to the current minute trading is allowed; with both at another time it is blocked. Equal
  // times therefore do not mean the whole day.
  assembled.app->settings().set("trading_24_7", false);
  assembled.app->settings().set("trading_start", now);
  assembled.app->settings().set("trading_stop", now);
  EXPECT_FALSE(blocked());
  assembled.app->settings().set("trading_start", other);
  assembled.app->settings().set("trading_stop", other);
  // A write was answered in between, so no earlier build is reused; settings changed in
  // place are seen once the reuse window has passed.
  assembled.rt.clock().advance_ms(2000);
  EXPECT_TRUE(blocked());
}

TEST(AssembledWiring, SettingsChangeRetargetsOpenPaperPositions) {
  Assembled assembled;
  assembled.quoted_token(MINT, 0.0100);
  Json entry{{"symbol", MINT}, {"strategy", "manual"}};
  assembled.app->paper_market()->open(entry, assembled.app->settings().snapshot(), 25.0);
  // Taken from the booked position and not from the quote, because the fill price need not equal
  // the quoted 0.0100.
  const double price = assembled.app->city()->snapshot()["positions"][0]["entry"].get<double>();

  // Both values are fractions of the entry price. For an entry of 0.0100 the target becomes 0.0120
  // and the stop 0.0095, although the position was opened under the earlier settings.
  const web::Reply reply =
      assembled.call("POST", "/api/settings", R"({"take_profit_pct": 0.2, "stop_loss_pct": 0.05})");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json position = assembled.app->city()->snapshot()["positions"][0];
  EXPECT_NEAR(position["target"].get<double>(), price * 1.2, 1e-12) << position;
  EXPECT_NEAR(position["stop"].get<double>(), price * 0.95, 1e-12) << position;
  // Saved with the wallet: the file carries the new targets.
  const Json wallet = Json::parse(kit::file_bytes(assembled.rt.data_dir() / PAPER_WALLET_FILE));
  // Searching the dumped text finds the setting wherever it sits in the wallet. The pattern has no
  // space after the colon because `dump()` without an indent writes none.
  EXPECT_NE(wallet.dump().find("\"take_profit_pct\":0.2"), std::string::npos) << wallet.dump().substr(0, 400);
}

TEST(AssembledWiring, StrategyChangeDropsStoredSetupsAndQualityKeys) {
  Assembled assembled;
  assembled.quoted_token(MINT, 0.0100);
  LiveMarket& market = assembled.app->live_market();
  // Takes the lock for each look and gives back two flags, whether a setup is stored and whether a
  // quality key is. No lock is therefore held while a settings request runs.
  const auto stored = [&] {
    std::lock_guard guard(market.lock);
    const TokenRecord& record = *market.tokens_locked().find(MINT);
    return std::make_pair(record.primary_setup != nullptr, record._quality_cache_key != nullptr);
  };
  const auto store = [&] {
    std::lock_guard guard(market.lock);
    TokenRecord& record = *market.tokens_locked().find(MINT);
    // The contents are placeholders for the check, which just asks whether the two pointers are
    // set.
    record.primary_setup = share_json(Json{{"strategy", "momentum_breakout"}, {"triggered", true}});
    record._quality_cache_key = share_json(Json::array({"digest", 1}));
  };
  store();
  // A change that is not about the strategy keeps them.
  ASSERT_EQ(assembled.call("POST", "/api/settings", R"({"max_open_positions": 3})").status, 200);
  EXPECT_EQ(stored(), std::make_pair(true, true));
  // Changing the strategy makes both stored results stale, since they were worked out under the
  // previous one, so both must be gone when the reply arrives.
  ASSERT_EQ(assembled.call("POST", "/api/settings", R"({"primary_strategy": "ema_cross"})").status, 200);
  EXPECT_EQ(stored(), std::make_pair(false, false));
}

TEST(AssembledWiring, AssemblyLeavesNoHookOfABuiltPartUnset) {
  Assembled assembled;
  // The message is evaluated only when the check fails. The list then has at least one name, so
  // `front()` is valid.
  EXPECT_TRUE(assembled.app->unwired().empty()) << assembled.app->unwired().front();
}

// Choosing Birdeye and saving its key takes effect on the assembled candle history: the
// status follows `reconfigure`, the history fetches from Birdeye and the connection test runs.
TEST(AssembledWiring, CandleHistoryUsesBirdeyeOnceChosenAndKeyed) {
  // Declared before the application, so it is destroyed after it and the address stays served for
  // the application's whole life.
  kit::FakeService birdeye;
  // The address is put into the environment by the constructor's callback, unlike the provider and
  // key, which are set later on the running application.
  Assembled assembled([&birdeye](EnvStore& env) { env.set("TAVRIN_BIRDEYE_URL", birdeye.base_url()); });
  OHLCVHistory& history = assembled.app->candle_history();
  // The Birdeye client exists from the start and merely counts as not configured until it has a
  // key.
  ASSERT_NE(history.birdeye(), nullptr);
  EXPECT_FALSE(history.birdeye()->configured());

  // Both values are set first and then picked up together by one `reconfigure()`. The status then
  // says that a key is saved, and it reports a connection once data has arrived.
  assembled.rt.env().set("TAVRIN_HISTORY_PROVIDER", "birdeye");
  assembled.rt.env().set("BIRDEYE_API_KEY", "birdeye-test-key");
  history.reconfigure();
  EXPECT_EQ(history.birdeye_status(), "Key saved; use Test Birdeye to verify access");

  const int64_t minute = 60000;
  // The start of the last completed minute: at 12:34:20 this is 12:33. The minute still running is
  // left out.
  const int64_t last = assembled.rt.clock().now_ms() - assembled.rt.clock().now_ms() % minute - minute;
  std::vector<kit::BirdeyeCandle> candles;
  // Counts down from 59 so that the 60 candles come oldest first and end at `last`. The service's
  // times are in seconds, hence the division.
  for (int i = 59; i >= 0; --i) {
    candles.push_back({(last - i * minute) / 1000, 1.0, 1.2, 0.9, 1.1, 5});
  }
  const std::string mint = kit::numbered_mint("Bird", 3);
  birdeye.reply("GET", "/defi/v3/ohlcv", kit::FakeReply::json(kit::birdeye_ohlcv_reply(candles, mint)));
  // The reply has to be registered before this call, which fetches at once on the test's own
  // thread.
  ASSERT_TRUE(history.fetch_once(mint));
  EXPECT_EQ(history.status(mint), "Birdeye USD OHLCV: 60 candles");
  EXPECT_EQ(history.birdeye_status(), "Connected; OHLCV data received");

  assembled.rt.clock().advance_ms(10000);
  // The connection test asks about wrapped SOL and not about the token above, so the canned reply
  // is replaced with one made out to that mint.
  birdeye.reply("GET", "/defi/v3/ohlcv",
                kit::FakeReply::json(kit::birdeye_ohlcv_reply(candles, "So11111111111111111111111111111111111111112")));
  EXPECT_EQ(history.birdeye()->test()["candles_received"], 60);
}

// The paper exit monitor's reviews of a held position reach the activity ledger.
TEST(AssembledWiring, PaperExitReviewsAreRecordedInTheLedger) {
  Assembled assembled;
  assembled.quoted_token(MINT, 0.0100);
  Json entry{{"symbol", MINT}, {"strategy", "momentum_breakout"}};
  const std::shared_ptr<PaperMarket> paper = assembled.app->paper_market();
  paper->open(entry, assembled.app->settings().snapshot(), 25.0);
  {
    // Held as an automatic entry would be: the exit brain reviews only those.
    const std::shared_ptr<TavrinCity> city = assembled.app->city();
    // The city's lock is held just for this change and released before the tick, which works on
    // the same positions.
    std::lock_guard guard(city->lock());
    city->state.positions.at(0).extras.set("manual", false);
  }
  // The tick gets a current price, one percent above the first. It is called by hand, so the
  // review has happened by the time the ledger is read.
  assembled.quoted_token(MINT, 0.0101);
  paper->tick();
  // A separate reader on the same file, so the rows found are the ones written to disk.
  const ActivityRecord ledger(assembled.rt.data_dir() / "eight_bot_activity.sqlite3", assembled.rt.clock());
  bool found = false;
  for (const Json& row : ledger.recent("paper")) {
    // The ledger can hold other rows for this account, so one matching review among them is
    // enough.
    found = found || (row["kind"] == "exit_review" && row["mint"] == MINT);
  }
  EXPECT_TRUE(found) << ledger.recent("paper").dump().substr(0, 600);
}

// The cleanup thread starts with the installed maintenance and follows the saved switch:
// switched off, no periodic pass runs, while a requested one still does.
TEST(AssembledWiring, CleanupThreadStartsWithMaintenanceAndFollowsItsSwitch) {
  Assembled assembled;
  // The reader reports 2^40 bytes free, so low space plays no part. The last argument, true,
  // starts the background thread; the tests that call `cleanup()` themselves pass false.
  StorageMaintenance& maintenance = assembled.app->install_storage_maintenance(
      [](const std::filesystem::path&) -> std::optional<std::uintmax_t> { return std::uintmax_t{1} << 40; }, true);
  const web::Reply saved = assembled.call("POST", "/api/storage/settings", R"({"enabled": false})");
  ASSERT_EQ(saved.status, 200) << saved.body;

  std::mutex lock;
  std::condition_variable changed;
  int runs = 0;
  // Replaces the real cleanup with a counter, so the test sees when the thread runs a pass without
  // any data being pruned.
  maintenance.set_cleanup_run([&] {
    std::lock_guard guard(lock);
    ++runs;
    changed.notify_all();
  });
  // Waits until a run has been counted or the time is up, then returns the count. The condition
  // also covers spurious wake-ups and a run that happened before the wait began.
  const auto runs_within = [&](std::chrono::milliseconds wait) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, wait, [&] { return runs > 0; });
    return runs;
  };
  // This wait lasts its full 600 ms, because no run is expected. The later one returns as soon as
  // the requested run is counted, and its ten seconds are just the upper limit.
  EXPECT_EQ(runs_within(std::chrono::milliseconds(600)), 0) << "a periodic pass ran while switched off";
  maintenance.request_cleanup();
  EXPECT_EQ(runs_within(std::chrono::seconds(10)), 1);
}

// A provider that does not answer is named in the state with its last error and its time.
TEST(AssembledWiring, StateNamesAProviderThatDoesNotAnswer) {
  Assembled assembled;
  // The list has to start empty, so the row found later comes from the call below.
  EXPECT_TRUE(state_of(assembled, "?compact=1")["provider_errors"].empty());
  // The discovery request is made directly, without the market's threads. It gets no answer here,
  // and the error it leaves behind is what the state has to show.
  assembled.app->live_market()._dex_discovery_profiles();
  // Moves past the time during which an earlier state build may be reused; otherwise the empty
  // list from the first request could come back.
  assembled.rt.clock().advance_ms(2000);
  const Json rows = state_of(assembled, "?compact=1")["provider_errors"];
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0]["provider"], "DexScreener");
  EXPECT_FALSE(rows[0]["error"].get<std::string>().empty());
  EXPECT_TRUE(rows[0]["at"].is_number()) << rows[0];
}


// Installing storage maintenance puts the priority review lifecycle around the engine's
// reviews, once: a second installation wraps nothing again.
TEST(AssembledWiring, MaintenanceAttachesThePriorityReviewsOnce) {
  Assembled assembled;
  ASSERT_FALSE(assembled.app->engine().reviewer().review_wrapped());
  // Reports a terabyte free, so both installations see a disk with room.
  const FreeSpaceReader plenty = [](const std::filesystem::path&) -> std::optional<std::uintmax_t> {
    return std::uintmax_t{1} << 40;
  };
  StorageMaintenance& first = assembled.app->install_storage_maintenance(plenty, false);
  EXPECT_TRUE(assembled.app->engine().reviewer().review_wrapped());
  EXPECT_TRUE(first.has_priority_reviews());
  // The addresses are compared: the second call must hand back the existing service and not build
  // another one around the same engine.
  EXPECT_EQ(&assembled.app->install_storage_maintenance(plenty, false), &first);
  // The marker refuses any further wrapper.
  EXPECT_FALSE(assembled.app->engine().reviewer().install_review_wrapper(
      [](const auto&, const Opportunity&, const Json&, const CandidateProcessing&) {}));
}


// The storage routes start the cache runs of the assembled application: compaction only with
// the market services stopped and nothing open, cleanup on request.
TEST(AssembledWiring, StorageRoutesStartCleanupAndCompaction) {
  Assembled assembled;
  StorageMaintenance& maintenance = assembled.app->install_storage_maintenance(
      [](const std::filesystem::path&) -> std::optional<std::uintmax_t> { return std::uintmax_t{1} << 40; }, false);
  const std::shared_ptr<TavrinCity> city = assembled.app->city();
  {
    std::lock_guard guard(city->lock());
    // The position is put straight into the state, without a quote or a fill, because compaction
    // just asks whether anything is open.
    city->state.positions.emplace_back("OpenMint1111111111111111111111111111111111", 0.001, 100.0, 0.0009, 0.002, 0.02);
  }
  EXPECT_FALSE(assembled.call("GET", "/api/storage").json_body().value()["can_compact"].get<bool>());
  const web::Reply refused = assembled.call("POST", "/api/storage/compact", "{}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json_body().value()["error"], "Stop market services with no positions open first");
  // The refusal must come before the run is marked as started, or later requests would find a
  // compaction that never ends.
  EXPECT_FALSE(maintenance.compacting.load());
  {
    std::lock_guard guard(city->lock());
    city->state.positions.clear();
  }
  EXPECT_TRUE(assembled.call("GET", "/api/storage").json_body().value()["can_compact"].get<bool>());
  // A 200 means that the compaction was started, not that it is done, which is why the progress is
  // polled below.
  const web::Reply started = assembled.call("POST", "/api/storage/compact", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  std::string progress;
  // Up to 500 looks 20 ms apart, about ten seconds. The loop also stops on the texts for a failed
  // or busy run, so a failure ends it early and appears in the message below.
  for (int i = 0; i < 500; ++i) {
    progress = assembled.call("GET", "/api/storage").json_body().value()["progress"].get<std::string>();
    if (progress.starts_with("Cache compacted") || progress.starts_with("Compaction not") || progress.starts_with("Cache busy")) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(progress.starts_with("Cache compacted \u00b7 reclaimed ")) << progress;

  // The route just files a request. No cleanup thread was started here, so the status stays at
  // running until the test performs the pass itself.
  const web::Reply cleanup = assembled.call("POST", "/api/storage/cleanup", "{}");
  EXPECT_EQ(cleanup.status, 200);
  EXPECT_EQ(cleanup.json_body().value(), (Json{{"ok", true}}));
  EXPECT_TRUE(maintenance.status()["running"].get<bool>()) << "a run was requested";
  const Json run = maintenance.cleanup();
  // A busy result would mean the call found another run in progress and did nothing.
  EXPECT_EQ(run["busy"], false) << run;
  EXPECT_TRUE(maintenance.status()["progress"].get<std::string>().starts_with("Pruned ")) << maintenance.status();
}


// Idle tokens leave the registry, at most 200 per run; a token without any time stamp and a
// protected one (held on paper) stay.
TEST(AssembledWiring, CleanupDropsIdleTokensButNotProtectedOrUnstamped) {
  Assembled assembled;
  StorageMaintenance& maintenance = assembled.app->install_storage_maintenance(
      [](const std::filesystem::path&) -> std::optional<std::uintmax_t> { return std::uintmax_t{1} << 40; }, false);
  LiveMarket& market = assembled.app->live_market();
  // 25 hours back, used as the discovery time of the tokens that count as idle.
  const int64_t old = assembled.rt.clock().now_ms() - 25 * 3600000;
  // Builds a distinct mint of 44 characters for each number: 7 gives "Idle7N" followed by 38 times
  // Z.
  const auto mint_of = [](int i) {
    std::string text = "Idle" + std::to_string(i) + "N";
    return text + std::string(44 - text.size(), 'Z');
  };
  {
    std::lock_guard guard(market.lock);
    // Writes a token with just the given stamps. It relies on the market lock taken at the top of
    // this block.
    const auto put = [&](const std::string& mint, std::optional<int64_t> discovered, std::optional<int64_t> priced) {
      TokenRecord record;
      record.mint = mint;
      record.discovered_at = discovered;
      record.price_updated_at = priced;
      market.tokens_locked().put(record);
    };
    put("Unstamped111111111111111111111111111111111", std::nullopt, std::nullopt);
    // As old as the idle tokens below and also without a price. What protects it is the paper
    // position added further down.
    put("HeldIdle1111111111111111111111111111111111", old, std::nullopt);
    // Discovered just as long ago but priced now, so the later stamp has to decide its age.
    put("FreshQuote11111111111111111111111111111111", old, assembled.rt.clock().now_ms());
    // Five more than one run may drop, so the limit shows: numbers 0 to 199 go in the first run,
    // and 200 to 204 wait for the second.
    for (int i = 0; i < 205; ++i) {
      put(mint_of(i), old, std::nullopt);
    }
  }
  {
    const std::shared_ptr<TavrinCity> city = assembled.app->city();
    std::lock_guard guard(city->lock());
    city->state.positions.emplace_back("HeldIdle1111111111111111111111111111111111", 0.001, 1.0, 0.0009, 0.002, 0.02);
  }
  const auto present = [&](const std::string& mint) { return market.token_copy(mint).has_value(); };
  // Confirms that the last idle token was stored, so its absence at the end is due to the cleanup.
  ASSERT_TRUE(present(mint_of(204)));
  const Json run = maintenance.cleanup();
  ASSERT_EQ(run["busy"], false) << run;
  EXPECT_TRUE(present("Unstamped111111111111111111111111111111111"));
  EXPECT_TRUE(present("HeldIdle1111111111111111111111111111111111"));
  EXPECT_TRUE(present("FreshQuote11111111111111111111111111111111"));
  EXPECT_FALSE(present(mint_of(0)));
  EXPECT_FALSE(present(mint_of(199)));
  EXPECT_TRUE(present(mint_of(200))) << "200 per run";
  // The limit applies to each run and not in total, so a second pass takes the five that were
  // left.
  maintenance.cleanup();
  EXPECT_FALSE(present(mint_of(204)));
}

}  // namespace
}  // namespace app_wiring_test
}  // namespace tavrin
