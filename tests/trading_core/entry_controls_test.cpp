/*
 * Covers the controls that hold back automatic entries: a timed buy pause, a log of reasons why
 * entries waited, a readiness report, and a one-time repair of an old exit profile. The pause
 * keeps its state in SharedSettings, whose save callback writes settings.json, so the tests look
 * at both the returned snapshot and the file. The reason log keeps its state in memory and saves
 * it to entry_blockers.json at intervals or on flush. Time comes from the runtime's clock, which
 * the tests move by hand, or from the fixed NOW for the readiness report, so limits can be hit to
 * the millisecond.
 */
#include "trading_core/entry_controls.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/test_runtime.h"
#include "platform/errors.h"
#include "trading_core/number.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace entry_controls_test {
namespace {

// Gives the raw bytes, so a search sees the file as written; a file that cannot be opened gives an
// empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The settings record saved as "settings.json" of a private storage, as the server saves it.
class EntryPauseTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the pause goes before the settings it works on, and
  // the storage before the runtime whose root and clock it was given.
  kit::TestRuntime runtime;
  Storage storage{runtime.root(), runtime.clock()};
  std::unique_ptr<SharedSettings> settings;
  std::unique_ptr<EntryPause> pause;

  void SetUp() override { restart(); }
  // Builds the record and the pause again from the file, as a new process would.
  void restart() {
    // The pause works on the old settings object, which the assignment below destroys, so it has
    // to go first.
    pause.reset();
    // With no file yet the record starts as an empty object, as on a first start.
    Json stored = storage.load_json("settings.json", Json::object());
    Storage* store = &storage;
    // The snapshot is taken inside the lock. If it were taken before, a slower thread could write
    // an older state over a newer one.
    settings = std::make_unique<SharedSettings>(std::move(stored), [store](const SharedSettings& record) {
      std::lock_guard guard(store->LOCK());
      store->save_json("settings.json", record.snapshot());
    });
    pause = std::make_unique<EntryPause>(*settings, runtime.clock());
  }
  double now() { return runtime.clock().now_seconds(); }
  // Null stands for "no file", which keeps it apart from a saved empty object; the tests use this
  // to prove that nothing was written.
  Json file() { return storage.load_json("settings.json", Json(nullptr)); }
};

TEST_F(EntryPauseTest, StartAcceptsOnlyAPauseUpToADay) {
  // The range excludes 0 and includes 1440, so 1441 is the first whole number refused above it. A
  // boolean must not pass as the number 1.
  for (const Json& refused : {Json(0), Json(-5), Json(1441), Json("ten"), Json(true), Json(nullptr), Json("nan")}) {
    try {
      pause->start(refused);
      ADD_FAILURE() << "accepted " << refused.dump();
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Choose a pause between 0 and 1440 minutes.") << refused.dump();
    }
  }
  EXPECT_FALSE(settings->contains("buy_pause_until"));
  EXPECT_TRUE(file().is_null()) << "a refused start writes nothing";

  // The longest pause is 1440 minutes * 60 = 86400 seconds. The next start replaces it and does
  // not add to it: "0.5" is accepted as text and leaves 30 seconds.
  const BuyPauseSnapshot day = pause->start(Json(1440));
  EXPECT_DOUBLE_EQ(day.until, now() + 86400);
  EXPECT_DOUBLE_EQ(day.remaining_seconds, 86400);
  EXPECT_DOUBLE_EQ(pause->start(Json("0.5")).remaining_seconds, 30);
  EXPECT_DOUBLE_EQ(number_at(file(), "buy_pause_until"), now() + 30);
  EXPECT_TRUE(pause->blocked());
}

TEST_F(EntryPauseTest, StopWithoutAPauseWritesNothing) {
  const BuyPauseSnapshot snapshot = pause->stop();
  // A pause that was never started shows as zero with a null notice, and asking for a stop does
  // not create the settings file.
  EXPECT_EQ(snapshot.to_json(), (Json{{"until", 0}, {"remaining_seconds", 0.0}, {"notice", nullptr}}));
  EXPECT_TRUE(file().is_null());
}

TEST_F(EntryPauseTest, StopAndExpiryLeaveTheirNotices) {
  pause->start(10.0);
  runtime.clock().advance_ms(1000);
  const BuyPauseSnapshot stopped = pause->stop();
  EXPECT_EQ(stopped.until, 0);
  ASSERT_TRUE(stopped.notice.has_value());
  EXPECT_EQ((*stopped.notice)["message"], "Timer stopped, bot resuming...");
  EXPECT_EQ((*stopped.notice)["ts"], runtime.clock().now_ms());
  // The id is the millisecond time multiplied by 1,000,000, kept as text.
  EXPECT_EQ((*stopped.notice)["id"], std::to_string(runtime.clock().now_ms() * 1000000));
  // A second stop has nothing to stop and keeps the earlier notice.
  EXPECT_EQ(pause->stop().notice, stopped.notice);

  pause->start(1.0);
  // Exactly 60,000 ms after a one-minute start the pause is over, so the end moment itself no
  // longer blocks.
  runtime.clock().advance_ms(60'000);
  // There is no timer behind the pause: the call to blocked() notices the end, clears the time and
  // saves the notice, which is why the file is read only afterwards.
  EXPECT_FALSE(pause->blocked());
  const Json saved = file();
  EXPECT_EQ(saved["buy_pause_until"], 0);
  EXPECT_EQ(saved["buy_pause_notice"]["message"], "Times done, bot resuming...");
  // A stop after the run-out finds it already finished as expired.
  EXPECT_EQ((*pause->stop().notice)["message"], "Times done, bot resuming...");
}

TEST_F(EntryPauseTest, PauseSurvivesARestartAndEndsWhileDown) {
  pause->start(5.0);
  // The end is saved as a point in time and not as a duration, so a new process can pick up the
  // same pause.
  restart();
  EXPECT_TRUE(pause->blocked());
  EXPECT_NEAR(pause->snapshot().remaining_seconds, 300, 1e-6);

  // Ten minutes pass against a five-minute pause, and the first snapshot() after the restart has
  // to finish it and save the notice.
  runtime.clock().advance_ms(10 * 60'000);  // the backend was down when it ran out
  restart();
  const BuyPauseSnapshot first = pause->snapshot();
  EXPECT_EQ(first.until, 0);
  EXPECT_EQ((*first.notice)["message"], "Times done, bot resuming...");
  EXPECT_EQ(file()["buy_pause_notice"], *first.notice);
}

TEST_F(EntryPauseTest, OnBuyRestartsForThePostBuyInterval) {
  // An interval of 0 turns the pause after a buy off, so the running 60 minutes stay at 3600
  // seconds.
  settings->set("buy_interval_minutes", 0);
  pause->start(60.0);
  pause->on_buy();
  EXPECT_NEAR(pause->snapshot().remaining_seconds, 3600, 1e-6) << "no interval: the pause stays";

  settings->set("buy_interval_minutes", 5);
  // The new interval wins even when it is shorter: the 3600 seconds left become 5 * 60 = 300.
  pause->on_buy();
  EXPECT_NEAR(pause->snapshot().remaining_seconds, 300, 1e-6) << "replaced by the 5-minute interval";
  EXPECT_DOUBLE_EQ(number_at(file(), "buy_pause_until"), now() + 300);
}

TEST_F(EntryPauseTest, ConcurrentCallersAndOtherWritersKeepTheRecordWhole) {
  settings->set("buy_interval_minutes", 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // Three threads start, stop and renew the pause while a fourth writes another key of the same
    // record. If the pause saved a copy it had read earlier, it could undo that key.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 40; ++i) {
        if (t == 0) {
          pause->start(Json(5));
        } else if (t == 1) {
          pause->stop();
        } else {
          pause->on_buy();
        }
        // blocked() may itself change the record when a pause has ended, so it takes part in the
        // mix.
        pause->blocked();
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < 40; ++i) {
      settings->set("display_name", "writer " + std::to_string(i));
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(settings->get("display_name"), "writer 39") << "the pause never writes back a stale copy";
  const BuyPauseSnapshot last = pause->snapshot();
  // Which thread came last is not known, so only the rule is tested that time remains exactly when
  // an end is set. The clock stands still here, so a pause cannot run out in between.
  EXPECT_EQ(last.remaining_seconds > 0.0, last.until > 0.0);
  pause->stop();
  // The default of -1 tells a missing key from a saved 0.
  EXPECT_EQ(number_at(file(), "buy_pause_until", -1.0), 0.0);
}

TEST(EntryBlockerCategory, FirstMatchingCategoryWins) {
  // The words of one reason can point to several categories. "Pipeline error: KeyError: price"
  // mentions a price yet counts as an error, and a stale candle counts as price_readiness, so the
  // order of the tests inside category() matters.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Price data inconsistent; watching for confirmation", "quote_conflict"},
      {"latest completed candle is stale", "price_readiness"},
      {"Waiting for fresh price data", "price_readiness"},
      {"Waiting for strategy candles", "candle_readiness"},
      {"Waiting for fresh wallet accounting before sizing", "risk_or_capacity"},
      {"Pipeline error: KeyError: price", "error"},
      {"Final veto: selected primary strategy is not confirmed", "strategy_or_decision"},
  };
  for (const auto& [reason, expected] : cases) {
    EXPECT_EQ(category(reason), expected) << reason;
  }
}

class EntryBlockersTest : public ::testing::Test {
 protected:
  kit::TestRuntime runtime;
  Storage storage{runtime.root(), runtime.clock()};
  // Gives direct access to the file, so a test can check that it exists, read its bytes or damage
  // it without going through Storage.
  std::filesystem::path path() { return runtime.data_dir() / "entry_blockers.json"; }
};

TEST_F(EntryBlockersTest, KeepsTheNewestHundredAndShowsTen) {
  EntryBlockers blockers(storage, runtime.clock());
  for (int i = 0; i < 101; ++i) {
    blockers.record("paper", "Waiting for strategy candles " + std::to_string(i), "Mint" + std::to_string(i));
  }
  blockers.record("paper", "Pipeline error: KeyError: price", "MintX");
  const Json snapshot = blockers.snapshot("paper");
  // Counts cover all records ever made, 101 + 1, although the list of recent ones is trimmed.
  EXPECT_EQ(snapshot["counts"], (Json{{"candle_readiness", 101}, {"error", 1}}));
  ASSERT_EQ(snapshot["recent"].size(), 10u);
  EXPECT_EQ(snapshot["recent"].back()["reason"], "Pipeline error: KeyError: price");
  // The ten shown are the newest, oldest first: Mint92 to Mint100 are nine, and MintX is the
  // tenth.
  EXPECT_EQ(snapshot["recent"].front()["mint"], "Mint92");
  EXPECT_EQ(snapshot["description"], "Cumulative recorded inspection waits; repeated attempts are counted");
  // An account without records gets the same shape with empty parts, so a reader needs no special
  // case.
  EXPECT_EQ(blockers.snapshot("live"), (Json{{"counts", Json::object()}, {"recent", Json::array()},
                                             {"description", snapshot["description"]}}));

  // The clock has not moved, so without flush() the save interval would not have passed and there
  // would be no file to load.
  blockers.flush();
  const Json saved = storage.load_json("entry_blockers.json", Json(nullptr));
  ASSERT_EQ(saved["paper"]["recent"].size(), 100u);
  EXPECT_EQ(saved["paper"]["recent"].front()["mint"], "Mint2") << "the 101st and 102nd records dropped the oldest two";
}

TEST_F(EntryBlockersTest, ConcurrentRecordsAreAllCounted) {
  EntryBlockers blockers(storage, runtime.clock());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&blockers, t] {
      for (int i = 0; i < 100; ++i) {
        // Threads 0 and 2 write to "paper", 1 and 3 to "live", so each account must end at 2 * 100
        // = 200; a lost update shows as a smaller number.
        blockers.record(t % 2 == 0 ? "paper" : "live", "Waiting for strategy candles", "M" + std::to_string(i));
        if (i % 10 == 0) {
          blockers.snapshot("paper");
        }
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < 20; ++i) {
      // The steps add up to 40 seconds, more than the 30-second save interval, so a save can fall
      // between the concurrent records.
      runtime.clock().advance_ms(2000);
    }
  });
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(blockers.snapshot("paper")["counts"]["candle_readiness"], 200);
  EXPECT_EQ(blockers.snapshot("live")["counts"]["candle_readiness"], 200);
}

TEST_F(EntryBlockersTest, SavesLazilyEveryThirtySeconds) {
  EntryBlockers blockers(storage, runtime.clock());
  blockers.record("paper", "first", "A");
  EXPECT_FALSE(std::filesystem::exists(path()));
  // One millisecond short of the interval a record still does not save; the next step completes
  // 30,000 ms.
  runtime.clock().advance_ms(29'999);
  blockers.record("paper", "second", "B");
  EXPECT_FALSE(std::filesystem::exists(path()));
  runtime.clock().advance_ms(1);
  // Passing time alone writes nothing: the save is made by the first record() after the interval,
  // and it includes that record and both accounts.
  blockers.record("live", "third", "C");
  ASSERT_TRUE(std::filesystem::exists(path()));
  EntryBlockers reloaded(storage, runtime.clock());
  EXPECT_EQ(reloaded.snapshot("paper")["recent"].size(), 2u);
  // "third" matches no specific category and lands in strategy_or_decision, the category for
  // everything else.
  EXPECT_EQ(reloaded.snapshot("live")["counts"], (Json{{"strategy_or_decision", 1}}));
}

TEST_F(EntryBlockersTest, ReasonsAreRedactedAndCut) {
  // The callback supplies exact secret texts to remove. The value after api-key= is not in that
  // list, so it has to be recognised by its place in the address.
  EntryBlockers blockers(storage, runtime.clock(), [] { return std::vector<std::string>{"sk-live-4242"}; });
  blockers.record("paper",
                  "Pipeline error: HTTPError: GET https://api.example/v1?api-key=abc123XYZ&q=1 failed (key sk-live-4242)",
                  "A");
  blockers.record("paper", std::string(500, 'w') + "\u00e9", "B");
  blockers.flush();
  // The whole file is searched, so a secret left in a field other than the reason would be found
  // too.
  const std::string text = read_file(path());
  EXPECT_EQ(text.find("abc123XYZ"), std::string::npos);
  EXPECT_EQ(text.find("sk-live-4242"), std::string::npos);
  const Json recent = blockers.snapshot("paper")["recent"];
  EXPECT_EQ(recent[0]["reason"],
            "Pipeline error: HTTPError: GET https://api.example/v1?api-key=[redacted]&q=1 failed (key [redacted])");
  EXPECT_EQ(recent[0]["category"], "error");
  // The size counts bytes: 500 letters plus a two-byte character come down to 400.
  EXPECT_EQ(recent[1]["reason"].get<std::string>().size(), 400u);
}

TEST_F(EntryBlockersTest, UnusableFileStartsEmptyAndOldTextsAreRedactedOnLoad) {
  // The second text is valid JSON but not an object, so a parser that succeeds is not enough; the
  // shape has to be checked as well.
  for (const std::string content : {"not json", "[1, 2]"}) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the constructor below reads it.
    std::ofstream(path()) << content;
    EntryBlockers blockers(storage, runtime.clock());
    EXPECT_EQ(blockers.snapshot("paper")["counts"], Json::object()) << content;
  }
  // The stored count is 3 with only one recent entry, which shows that counts are loaded as they
  // are and not worked out again from the list.
  storage.save_json("entry_blockers.json",
                    Json{{"paper",
                          {{"counts", {{"error", 3}}},
                           {"recent", Json::array({{{"timestamp_ms", 1}, {"mint", "A"}, {"category", "error"},
                                                    {"reason", "Pipeline error: GET https://h/?token=s3cr3t"}}})}}}});
  EntryBlockers blockers(storage, runtime.clock());
  const Json snapshot = blockers.snapshot("paper");
  EXPECT_EQ(snapshot["counts"]["error"], 3);
  EXPECT_EQ(snapshot["recent"][0]["reason"], "Pipeline error: GET https://h/?token=[redacted]");
}

// ---- readiness ----------------------------------------------------------------------------

constexpr int64_t NOW = 1'700'000'000'000;

TokenRecord token(const Json& fields) {
  // The mint comes from the length of the field text, so tokens with fields of equal length share
  // it. The readiness counts below still take each token separately. A "mint" among the fields
  // replaces this one.
  Json record = {{"mint", "M" + std::to_string(fields.dump().size())}};
  record.update(fields);
  return token_from_json(record);
}

// A base that raises no blocker: 0.05 / 0.015 is about 3.33, above the required 1.5. Tests change
// single keys to bring out one blocker at a time.
Json ready_settings() {
  return Json{{"account", "paper"},      {"bot_enabled", true},     {"primary_strategy", "momentum_breakout"},
              {"take_profit_pct", 0.05}, {"stop_loss_pct", 0.015}, {"max_open_positions", 2}};
}

std::vector<TokenRecord> ready_tokens() {
  // One token that passes the token checks: its price is one second old and validated, and its
  // setup is triggered.
  return {token({{"price", 1.0}, {"price_updated_at", NOW - 1000}, {"quote_validation_status", "validated"},
                 {"primary_setup", {{"triggered", true}}}})};
}

ReadinessInputs running() {
  // Schedule and positions keep their defaults, which must mean open hours and no positions, or
  // the first check of the next test would not get an empty list.
  ReadinessInputs inputs;
  inputs.services_running = true;
  inputs.now_ms = NOW;
  return inputs;
}

TEST(EntryReadiness, BlockersInTheirFixedOrder) {
  Json settings = ready_settings();
  // The base has to be free of blockers first; otherwise the full list below would prove less.
  EXPECT_EQ(readiness(settings, ready_tokens(), running())["blockers"], Json::array());

  settings["engine_analysis_paused"] = true;
  settings["bot_enabled"] = false;
  settings["auto_trading_paused"] = true;
  settings["account"] = "live";
  // 0.02 / 0.015 = 1.333, shown as 1.33:1 and below 1.50:1.
  settings["take_profit_pct"] = 0.02;
  ReadinessInputs inputs;
  inputs.schedule_open = false;
  // Equal to max_open_positions, so reaching the limit already blocks.
  inputs.positions = 2;
  inputs.now_ms = NOW;
  EXPECT_EQ(readiness(settings, {}, inputs)["blockers"],
            Json::array({"Engine paused: new reviews and automatic entries are suspended; quotes and position exits remain active",
                         "Start Engine: market services are stopped",
                         "Start Auto Trading: new automatic entries are OFF", "Automatic entries are paused",
                         "Outside configured trading hours",
                         "Enable live execution after validating wallet connections",
                         "Take profit / stop loss 1.33:1 is below required 1.50:1; adjust the configured exit percentages",
                         "Maximum open positions reached", "Waiting for discovered tokens"}));
}

TEST(EntryReadiness, RiskRewardAndTokenBlockers) {
  struct Case {
    std::string name;
    Json changes;
    std::vector<TokenRecord> tokens;
    Json blockers;
  };
  // A stop loss of 0 would mean dividing by zero; the ratio is reported as 0.00 and so falls below
  // the minimum.
  const std::string rr_zero =
      "Take profit / stop loss 0.00:1 is below required 1.50:1; adjust the configured exit percentages";
  // A ratio equal to the minimum passes. A price 15,000 ms old is still fresh and one of 15,001 ms
  // is not, while a conflicting quote is not accepted however new it is. A token without a
  // validation status can still count as fresh, as the last row gets past the price blocker.
  const std::vector<Case> cases = {
      {"stop loss 0", {{"stop_loss_pct", 0}}, ready_tokens(), Json::array({rr_zero})},
      {"ratio exactly 1.5", {{"take_profit_pct", 0.03}, {"stop_loss_pct", 0.02}}, ready_tokens(), Json::array()},
      {"volatility mode uses its own minimum",
       {{"volatility_trade", true}, {"volatility_min_risk_reward", 2}, {"take_profit_pct", 0.03}, {"stop_loss_pct", 0.02}},
       ready_tokens(),
       Json::array({"Take profit / stop loss 1.50:1 is below required 2.00:1; adjust the configured exit percentages"})},
      {"only hidden tokens", Json::object(), {token({{"_discovery_hidden", true}, {"price", 1.0}})},
       Json::array({"Waiting for discovered tokens"})},
      {"no fresh quote",
       Json::object(),
       {token({{"price", 1.0}, {"price_updated_at", NOW - 15'001}}),
        token({{"price", 1.0}, {"price_updated_at", NOW}, {"quote_validation_status", "conflict"}})},
       Json::array({"No fresh accepted prices; check provider connectivity"})},
      {"fresh but nothing triggered",
       Json::object(),
       {token({{"price", 1.0}, {"price_updated_at", NOW - 15'000}, {"primary_setup", {{"triggered", false}}}})},
       Json::array({"Waiting for strategy candles / a qualifying setup; see token inspection reasons"})},
  };
  for (const Case& c : cases) {
    Json settings = ready_settings();
    settings.update(c.changes);
    EXPECT_EQ(readiness(settings, c.tokens, running())["blockers"], c.blockers) << c.name;
  }
}

TEST(EntryReadiness, CountsAndTokenWaits) {
  std::vector<TokenRecord> tokens = ready_tokens();
  // The price is 60 seconds old, so these tokens add to the waits but not to the fresh quotes.
  const auto waiting = [](const std::string& reason) {
    return token({{"price", 1.0}, {"price_updated_at", NOW - 60'000}, {"primary_setup", {{"reason", reason}}}});
  };
  // Waits are sorted by count, ties stay in the order first seen, and only five are reported. Both
  // b and a occur twice and b came first, so it leads; f is the sixth reason and drops out.
  for (const std::string reason : {"b", "a", "a", "c", "d", "e", "f", "b"}) {
    tokens.push_back(waiting(reason));
  }
  tokens.push_back(token({{"discovery_eligible", false}, {"discovery_reason", "Outside scope"}, {"primary_setup", {{"reason", "x"}}}}));
  tokens.push_back(token({{"quality_reason", "Thin liquidity"}}));
  // Hidden tokens are left out altogether, so the total is 1 ready + 8 waiting + 2 others = 11.
  tokens.push_back(token({{"_discovery_hidden", true}, {"quality_reason", "hidden"}}));
  ReadinessInputs inputs = running();
  // Same layout as a snapshot from EntryBlockers; the report passes on only the "recent" list.
  inputs.recent = Json{{"counts", Json::object()}, {"recent", Json::array({{{"reason", "r"}}})}};
  Json settings = ready_settings();
  settings["entry_profile_notice"] = "repaired";
  const Json report = readiness(settings, tokens, inputs);
  EXPECT_EQ(report["found"], 11);
  EXPECT_EQ(report["fresh_quotes"], 1);
  EXPECT_EQ(report["qualifying_setups"], 1);
  EXPECT_EQ(report["token_waits"], Json::array({{{"reason", "b"}, {"count", 2}},
                                                {{"reason", "a"}, {"count", 2}},
                                                {{"reason", "c"}, {"count", 1}},
                                                {{"reason", "d"}, {"count", 1}},
                                                {{"reason", "e"}, {"count", 1}}}));
  EXPECT_EQ(report["profile_notice"], "repaired");
  EXPECT_EQ(report["recent"], Json::array({{{"reason", "r"}}}));
  // The report carries the unrounded ratio; only the blocker text is cut to two decimals.
  EXPECT_NEAR(report["risk_reward"].get<double>(), 0.05 / 0.015, 1e-12);
  EXPECT_EQ(report["minimum_risk_reward"], 1.5);
}

TEST(EntryProfileRepair, OnlyTheOldBuiltInProfile) {
  struct Case {
    std::string name;
    Json settings;
    bool changed;
    double take_profit;
  };
  // Only a target of exactly 2% or 3% with a 1.5% stop is raised to 5%. A target of 2.5% is left
  // as it stands, and so are volatility mode and a record already at version 3.
  const std::vector<Case> cases = {
      {"2% target, 1.5% stop", {{"take_profit_pct", 0.02}, {"stop_loss_pct", 0.015}}, true, 0.05},
      {"3% target as text", {{"take_profit_pct", "0.03"}, {"stop_loss_pct", 0.015}}, true, 0.05},
      {"2.5% target", {{"take_profit_pct", 0.025}, {"stop_loss_pct", 0.015}}, false, 0.025},
      {"volatility mode", {{"take_profit_pct", 0.02}, {"stop_loss_pct", 0.015}, {"volatility_trade", true}}, false, 0.02},
      {"already version 3", {{"take_profit_pct", 0.02}, {"stop_loss_pct", 0.015}, {"entry_profile_version", 3}}, false, 0.02},
  };
  for (const Case& c : cases) {
    // The repair changes the record in place, so each row works on a copy.
    Json settings = c.settings;
    EXPECT_EQ(repair_default_profile(settings), c.changed) << c.name;
    EXPECT_DOUBLE_EQ(number_at(settings, "take_profit_pct"), c.take_profit) << c.name;
    // The version is set even when nothing else changes, so a later run will not touch a 2% target
    // that is entered afterwards.
    EXPECT_EQ(settings["entry_profile_version"], 3) << c.name;
    // The notice appears only after a real change; readiness() hands it on as profile_notice.
    EXPECT_EQ(settings.contains("entry_profile_notice"), c.changed) << c.name;
  }
}

}  // namespace
}  // namespace entry_controls_test
}  // namespace tavrin
