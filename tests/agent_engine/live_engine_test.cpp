/*
 * Checks the engine's outer behaviour through fakes and a clock moved by hand: trading hours,
 * event publishing and redaction, stage rows, the scan and exit loops, start-up and the worker
 * pool. An event call reaches the sink on a delivery thread, the watchlist marks and a throttled
 * diagnostic log, so tests flush before reading what was delivered. Loop tests call single cycles
 * and read the wait they return, without sleeping. Tests that do involve real threads poll with an
 * upper limit or hold the sink on a condition variable.
 */
#include "agent_engine/live_engine.h"

#include <gtest/gtest.h>

#include <mutex>

#include <algorithm>

#include <condition_variable>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent_engine/journal_times.h"
#include "agent_engine/trading_hours.h"
#include "engine_fakes.h"
#include "kit/recording_advisory.h"
#include "kit/test_runtime.h"

namespace live_engine_test {
namespace {

using tavrin::Json;
using tavrin::engine_test::FakeMarket;
using tavrin::engine_test::Recorder;

// An engine over fakes, with every log line and, unless a test passes its own sink, every event
// kept in the recorder. The engine is the last member, so it is destroyed first, while the
// storage, market and recorder it uses still exist.
struct EngineFixture {
  explicit EngineFixture(Json settings_record = Json::object(), std::function<void(const Json&)> sink = {})
      : storage(rt.root(), rt.clock()), settings(std::move(settings_record)) {
    build(std::move(sink));
  }
  // Can be called again. What the engine reads in its constructor, such as the environment, the
  // journal or the hooks, takes effect only if it is set before this call.
  void build(std::function<void(const Json&)> sink = {}) {
    // The old engine ends before the new one is made, so two never share the market and the
    // storage.
    engine.reset();
    tavrin::EngineContext context{rt.runtime(), storage, advisory,
                                  [this](std::string_view logger, std::string_view line) { recorder.log(logger, line); }, {}, {}, {}};
    context.scan_hooks = hooks;
    // Settings are passed as a function returning the shared record, so later changes in a test
    // reach the engine without a rebuild.
    engine = std::make_unique<tavrin::LiveAgentEngine>(
        tavrin::Config{}, market, executor, [this]() -> tavrin::SharedSettings& { return settings; },
        sink ? tavrin::EventSink(std::move(sink)) : tavrin::EventSink([this](const Json& e) { recorder.event(e); }),
        std::move(context));
  }
  std::vector<Json> events() {
    // Delivery runs on another thread; without the flush, the recorder could be read before the
    // last event has arrived.
    engine->flush_events();
    return recorder.events();
  }

  tavrin::kit::TestRuntime rt;
  tavrin::kit::RecordingAdvisory advisory;
  tavrin::Storage storage;
  tavrin::SharedSettings settings;
  FakeMarket market;
  tavrin::DisabledExecutor executor;
  Recorder recorder;
  tavrin::ScanHooks hooks;
  std::unique_ptr<tavrin::LiveAgentEngine> engine;
};

// ---- trading hours ------------------------------------------------------------------------

TEST(LiveEngineTradingHours, WindowIncludesBothEndsAndWrapsMidnight) {
  // The start is later than the stop, so the window wraps: 23:30 and 05:59 are inside, 12:00 is
  // outside. With 09:30 to 16:00 the start comes first and the window lies within one day.
  const Json overnight = {{"trading_start", "22:00"}, {"trading_stop", "06:00"}};
  const Json day = {{"trading_start", "09:30"}, {"trading_stop", "16:00"}};
  const struct {
    const char* name;
    Json settings;
    const char* now;
    bool allowed;
  } cases[] = {
      {"overnight late evening", overnight, "23:30", true},
      {"overnight before stop", overnight, "05:59", true},
      {"overnight at stop", overnight, "06:00", true},
      {"overnight midday", overnight, "12:00", false},
      {"overnight just before start", overnight, "21:59", false},
      {"day at start", day, "09:30", true},
      {"day after stop", day, "16:01", false},
      {"defaults last minute", Json::object(), "23:59", true},
      {"defaults first minute", Json::object(), "00:00", true},
      {"empty texts are the defaults", Json{{"trading_start", ""}, {"trading_stop", ""}}, "13:37", true},
      {"24/7 lifts the window", Json{{"trading_24_7", true}, {"trading_start", "22:00"}, {"trading_stop", "06:00"}},
       "12:00", true},
      {"24/7 off keeps it", Json{{"trading_24_7", false}, {"trading_start", "22:00"}, {"trading_stop", "06:00"}},
       "12:00", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tavrin::trading_window_allows(c.settings, c.now), c.allowed) << c.name;
  }
}

TEST(LiveEngineTradingHours, EngineReadsTheSettingsAtEachCall) {
  EngineFixture f;
  // The clock moves only when a test moves it, so the minute cannot change between this reading
  // and the check.
  const std::string now = tavrin::local_hhmm(f.rt.clock().now_ms());
  // Start and stop in the same minute leave a window of that one minute, which allows trading
  // because both ends are included.
  f.settings.merge(Json{{"trading_start", now}, {"trading_stop", now}});
  EXPECT_TRUE(f.engine->_allowed_time());
  // Picks a minute that is certainly not the current one: 03:00, or 04:00 when it is 03:00 now.
  const std::string other = now == "03:00" ? "04:00" : "03:00";
  f.settings.merge(Json{{"trading_start", other}, {"trading_stop", other}});
  EXPECT_FALSE(f.engine->_allowed_time());
}

// ---- event function -----------------------------------------------------------------------

TEST(LiveEngineEvent, PublishesTheEventRecordWithDefaults) {
  EngineFixture f;
  f.engine->_event("scout", "Found one", std::string("MintA"), std::string("SCOUT"), Json{{"score", 3}});
  // Called without symbol, bot or details: both names must be published as null and the details as
  // an empty object, so a consumer finds the same six keys in either event.
  f.engine->_event("system", "Hello");
  const auto events = f.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["ts"], f.rt.clock().now_ms());
  EXPECT_EQ(events[0]["type"], "scout");
  EXPECT_EQ(events[0]["message"], "Found one");
  EXPECT_EQ(events[0]["symbol"], "MintA");
  EXPECT_EQ(events[0]["bot"], "SCOUT");
  EXPECT_EQ(events[0]["extra"], (Json{{"score", 3}}));
  EXPECT_TRUE(events[1]["symbol"].is_null());
  EXPECT_TRUE(events[1]["bot"].is_null());
  EXPECT_EQ(events[1]["extra"], Json::object());
  const std::vector<std::string> keys = {"ts", "type", "message", "symbol", "bot", "extra"};
  std::vector<std::string> order;
  // Walks the keys in stored order, as the order of the record's fields is part of what is pinned,
  // not just their presence.
  for (const auto& item : events[0].items()) {
    order.push_back(item.key());
  }
  EXPECT_EQ(order, keys);
}

TEST(LiveEngineEvent, DiagnosticLogIsThrottledPerKeyButEveryEventIsPublished) {
  EngineFixture f(Json{{"account", "live"}});
  // The throttle key is the account and the upper-cased stage, not the mint. This line logs at 0
  // s; the next, at 59 s, is held back although its mint and the spelling of its stage differ.
  f.engine->_event("trade", "Order one", std::string("MintA"), std::string("Execution"));
  f.rt.clock().advance_ms(59'000);
  f.engine->_event("trade", "Order two", std::string("MintB"), std::string("EXECUTION"));
  EXPECT_EQ(f.recorder.lines_containing("ENTRY DIAGNOSTIC"), 1u);
  EXPECT_EQ(f.recorder.lines()[0], "tavrin.entry | ENTRY DIAGNOSTIC account=live stage=EXECUTION: Order one");
  // Now 60 s after the first line, the limit has passed and the same key logs again.
  f.rt.clock().advance_ms(1'000);
  f.engine->_event("trade", "Order three", std::string("MintB"), std::string("EXECUTION"));
  EXPECT_EQ(f.recorder.lines_containing("ENTRY DIAGNOSTIC"), 2u);
  // Another account is another key; categories outside the list never log.
  f.engine->_event("trade", "Paper order", std::string("MintB"), std::string("EXECUTION"), Json{{"account", "paper"}});
  f.engine->_event("scout", "Scout says", std::string("MintB"), std::string("SCOUT"));
  EXPECT_EQ(f.recorder.lines_containing("ENTRY DIAGNOSTIC"), 3u);
  EXPECT_EQ(f.recorder.lines_containing("account=paper stage=EXECUTION: Paper order"), 1u);
  // All five calls were published although three were logged: the throttle applies to the log
  // alone.
  EXPECT_EQ(f.events().size(), 5u);
}

TEST(LiveEngineEvent, MomentumEntryKeysOnMintAndApproval) {
  EngineFixture f;
  const Json evidence = {{"ratio", 2.5}};
  // Three events at the same instant give two lines. The approved and the refused one have
  // different keys; the third repeats the refused key and is dropped.
  f.engine->_event("momentum_watch", "Momentum ok", std::string("MintA"), std::string("MOMENTUM ENTRY"),
                   Json{{"approved", true}, {"momentum_entry", evidence}});
  f.engine->_event("momentum_watch", "Momentum no", std::string("MintA"), std::string("MOMENTUM ENTRY"),
                   Json{{"approved", false}});
  f.engine->_event("momentum_watch", "Momentum again", std::string("MintA"), std::string("MOMENTUM ENTRY"),
                   Json{{"approved", false}});
  const auto lines = f.recorder.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "tavrin.entry | ENTRY DIAGNOSTIC account=paper stage=MOMENTUM ENTRY: Momentum ok mint=MintA "
            "evidence={\"ratio\":2.5}");
  // An event without `momentum_entry` still logs an evidence field, as an empty object. The
  // account reads as paper because the settings name none.
  EXPECT_EQ(lines[1],
            "tavrin.entry | ENTRY DIAGNOSTIC account=paper stage=MOMENTUM ENTRY: Momentum no mint=MintA evidence={}");
}

TEST(LiveEngineEvent, LogLineIsFlattenedRedactedAndCut) {
  const struct {
    const char* category;
    std::string message;
    std::string logged;
  } cases[] = {
      {"DIAGNOSTICS", "fetch https://api.example/x?api-key=k1 failed;\nretry", "fetch [URL omitted] failed; retry"},
      {"RISK", "api_key: abc123, next", "api_key: [redacted], next"},
      {"EXECUTION", "PRIVATE KEY=xyz\rsecret = s3 Authorization: Bearer tok end",
       "PRIVATE KEY=[redacted] secret = [redacted] Authorization: [redacted] end"},
      {"FINAL DECISION", R"(reply {"api_key": "x", "secret":"y"})", R"(reply {"api_key": "[redacted]", "secret":"[redacted]"})"},
  };
  for (const auto& c : cases) {
    // A new engine per case, so the throttle of one case cannot hide the line of the next.
    EngineFixture f;
    f.engine->_event("warning", c.message, std::nullopt, std::string(c.category));
    const auto lines = f.recorder.lines();
    ASSERT_EQ(lines.size(), 1u) << c.category;
    EXPECT_EQ(lines[0], std::string("tavrin.entry | ENTRY DIAGNOSTIC account=paper stage=") + c.category + ": " + c.logged)
        << c.category;
  }
  EngineFixture f;
  // 1500 characters are cut to 1000. The limit covers the message alone; the prefix comes on top.
  f.engine->_event("warning", std::string(1500, 'a'), std::nullopt, std::string("DIAGNOSTICS"));
  const std::string prefix = "tavrin.entry | ENTRY DIAGNOSTIC account=paper stage=DIAGNOSTICS: ";
  EXPECT_EQ(f.recorder.lines()[0], prefix + std::string(1000, 'a'));
}

TEST(LiveEngineEvent, PublishedEventIsRedactedWhole) {
  EngineFixture f;
  // Three rules meet in the details: a secret inside a text is replaced in place, a value under a
  // secret's key is replaced whole whatever its text, and a number passes unchanged.
  f.engine->_event("error", "Provider said Authorization: Bearer abc", std::string("MintA"), std::string("CITY"),
                   Json{{"reason", R"(body {"api_key": "x"})"}, {"private_key", "5Jsecret"}, {"count", 2}});
  const auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "Provider said Authorization: [redacted]");
  EXPECT_EQ(events[0]["extra"]["reason"], R"(body {"api_key": "[redacted]"})");
  EXPECT_EQ(events[0]["extra"]["private_key"], "[redacted]");
  EXPECT_EQ(events[0]["extra"]["count"], 2);
}

// Every secret form on every path a published event takes: its message, a text of its
// details, a nested text and a text in a list, the reason and the fallback message the
// watchlist is given, and the diagnostic log line. Texts with nothing to redact pass unchanged.
TEST(LiveEngineEvent, SecretFormsAreRedactedOnEveryPath) {
  const struct {
    std::string text;
    std::string shown;   // the published and watchlist form
    std::string logged;  // the diagnostic log's form
  } cases[] = {
      {"GET https://rpc.example/v1?api-key=zz&x=1", "GET https://rpc.example/v1?api-key=[redacted]&x=1",
       "GET [URL omitted]"},
      {"see https://a.example/?access_token=t1 then secret: s2",
       "see https://a.example/?access_token=[redacted] then secret: [redacted]", "see [URL omitted] then secret: [redacted]"},
      {"Authorization: Bearer abc", "Authorization: [redacted]", "Authorization: [redacted]"},
      {R"(reply {"api_key": "x"})", R"(reply {"api_key": "[redacted]"})", R"(reply {"api_key": "[redacted]"})"},
      {"private key=5Jabc", "private key=[redacted]", "private key=[redacted]"},
      {"Waiting for fresh quote; x=1&y=2", "Waiting for fresh quote; x=1&y=2", "Waiting for fresh quote; x=1&y=2"},
  };
  for (const auto& c : cases) {
    EngineFixture f;
    // Puts the same text in the message, the reason, and a list inside an object. The 3 beside it
    // shows that values other than texts survive the walk.
    f.engine->_event("pipeline", c.text, std::string("MintA"), std::string("RISK"),
                     Json{{"outcome", "waiting"}, {"reason", c.text}, {"nested", {{"list", {c.text, 3}}}}});
    // Has an outcome but no reason, so the watchlist gets the message instead. Its stage is not
    // one that logs, which is why one line is expected below for two events.
    f.engine->_event("pipeline", c.text, std::string("MintB"), std::string("PIPELINE"), Json{{"outcome", "waiting"}});
    const auto events = f.events();
    ASSERT_EQ(events.size(), 2u) << c.text;
    // The published form keeps the address and replaces only the secret parameter's value, while
    // the log drops the whole address.
    EXPECT_EQ(events[0]["message"], c.shown) << c.text;
    EXPECT_EQ(events[0]["extra"],
              (Json{{"outcome", "waiting"}, {"reason", c.shown}, {"nested", {{"list", {c.shown, 3}}}}}))
        << c.text;
    EXPECT_EQ(events[1]["message"], c.shown) << c.text;
    EXPECT_EQ(f.market.marks.calls(),
              (std::vector<std::string>{"complete MintA WAIT " + c.shown, "complete MintB WAIT " + c.shown}))
        << c.text;
    const auto lines = f.recorder.lines();
    ASSERT_EQ(lines.size(), 1u) << c.text;
    EXPECT_EQ(lines[0], "tavrin.entry | ENTRY DIAGNOSTIC account=paper stage=RISK: " + c.logged) << c.text;
  }
}

TEST(LiveEngineEvent, FailingSinkNeverReachesTheCallerAndWatchUpdateStillRuns) {
  // Atomic because the sink runs on the delivery thread while the test reads the count.
  std::atomic<int> attempts{0};
  EngineFixture f(Json::object(), [&](const Json&) {
    attempts.fetch_add(1);
    throw std::runtime_error("sink down");
  });
  EXPECT_NO_THROW(f.engine->_event("pipeline", "Waiting", std::string("MintA"), std::string("PIPELINE"),
                                   Json{{"outcome", "waiting"}, {"reason", "Waiting for fresh quote"}}));
  // Without an outcome this event leaves no watch mark, so one mark is expected from two events.
  EXPECT_NO_THROW(f.engine->_event("pipeline", "Again", std::string("MintA"), std::string("PIPELINE")));
  // Both failures must have happened before the clock moves below; otherwise the second could fall
  // into the next warning period.
  f.engine->flush_events();
  EXPECT_EQ(attempts.load(), 2);
  // The mark is made although the sink threw for the same event, so a broken sink cannot hold up
  // the watchlist.
  EXPECT_EQ(f.market.marks.calls(), std::vector<std::string>{"complete MintA WAIT Waiting for fresh quote"});
  // One warning per label per 30 s.
  EXPECT_EQ(f.recorder.lines_containing("Entry observer unavailable: activity publication (RuntimeError)"), 1u);
  f.rt.clock().advance_ms(30'000);
  f.engine->_event("pipeline", "Later", std::string("MintA"), std::string("PIPELINE"));
  f.engine->flush_events();
  EXPECT_EQ(f.recorder.lines_containing("Entry observer unavailable: activity publication (RuntimeError)"), 2u);
}

// A sink that stopped answering fills the queue: the oldest events that are not fills are
// dropped, a fill never is.
TEST(LiveEngineEvent, FullQueueDropsTheOldestNonTradeEventsAndKeepsEveryFill) {
  // Declared before the fixture and so destroyed after it: the sink on the delivery thread uses
  // these until the engine has ended.
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  std::vector<std::string> delivered;
  EngineFixture f(Json::object(), [&](const Json& event) {
    std::unique_lock guard(lock);
    // Holds the delivery thread until the test opens it, so the queue must overflow no matter how
    // fast that thread is.
    opened.wait(guard, [&] { return open; });
    delivered.push_back(event["message"].get<std::string>());
  });
  // The first event occupies the delivery thread; the queue then holds the rest.
  f.engine->_event("info", "first");
  f.engine->_event("trade", "fill 1");
  // Say the thread has already taken "first" and the queue holds MAX_QUEUED. Then fill 1,
  // MAX_QUEUED + 5 notes and fill 2 are 7 too many, and notes 0 to 6 are dropped. If "first" is
  // still queued, it goes before note 0.
  const std::size_t others = tavrin::EventPublisher::MAX_QUEUED + 5;
  for (std::size_t i = 0; i < others; ++i) {
    f.engine->_event("info", "note " + std::to_string(i));
  }
  f.engine->_event("trade", "fill 2");
  {
    // The lock is released again before the flush. The sink needs it for each delivery, so
    // flushing while holding it would never finish.
    std::lock_guard guard(lock);
    open = true;
  }
  opened.notify_all();
  f.engine->flush_events();
  // Taken again because `delivered` is shared with the delivery thread.
  std::lock_guard guard(lock);
  EXPECT_NE(std::find(delivered.begin(), delivered.end(), "fill 1"), delivered.end());
  EXPECT_NE(std::find(delivered.begin(), delivered.end(), "fill 2"), delivered.end());
  EXPECT_EQ(std::find(delivered.begin(), delivered.end(), "note 0"), delivered.end()) << "the oldest note is dropped";
  // The last event queued is also the last delivered, so dropping notes does not change the order
  // of what remains.
  EXPECT_EQ(delivered.back(), "fill 2");
  // One event in delivery plus a full queue is the most that can have survived.
  EXPECT_LE(delivered.size(), tavrin::EventPublisher::MAX_QUEUED + 1);
}

TEST(LiveEngineEvent, PriorityWatchMarksFollowCategoryAndOutcome) {
  const struct {
    const char* name;
    const char* bot;
    const char* message;
    Json extra;
    std::vector<std::string> calls;
  } cases[] = {
      {"final buy", "FINAL DECISION", "Approved", Json{{"action", "BUY"}, {"reason", "All good"}, {"pipeline_duration_ms", 1200}},
       {"complete MintA BUY All good 1200"}},
      {"final skip completes then rejects", "FINAL DECISION", "Skipped", Json{{"action", "SKIP"}, {"reason", "Risk"}},
       {"complete MintA SKIP Risk", "reject MintA Risk"}},
      {"final without action waits, reason from message", "FINAL DECISION", "No call", Json::object(),
       {"complete MintA WAIT No call"}},
      {"final lower-case skip is not a skip", "final decision", "s", Json{{"action", "skip"}}, {"complete MintA skip s"}},
      {"rejected outcome", "RISK", "Too risky", Json{{"outcome", "rejected"}}, {"reject MintA Too risky"}},
      {"waiting outcome", "RULE", "Hold", Json{{"outcome", "waiting"}, {"reason", ""}}, {"complete MintA WAIT Hold"}},
      {"no outcome", "RULE", "Note", Json::object(), {}},
  };
  // In the table, a final decision completes the mint with its action, and SKIP also rejects it.
  // The stage name is matched in any case but the action is not: "skip" completes without a
  // rejection. An empty reason counts as none and the message takes its place.
  for (const auto& c : cases) {
    EngineFixture f;
    f.engine->_event("pipeline", c.message, std::string("MintA"), std::string(c.bot), c.extra);
    f.engine->flush_events();
    EXPECT_EQ(f.market.marks.calls(), c.calls) << c.name;
  }
  // Two final decisions that must leave no mark: one without a mint, one while the market has no
  // watchlist.
  EngineFixture f;
  f.engine->_event("pipeline", "No mint", std::nullopt, std::string("FINAL DECISION"), Json{{"action", "SKIP"}});
  // Flushed before the watchlist is switched off, so the first event is handled while there still
  // is one and the absent mint alone explains the empty result.
  f.engine->flush_events();
  f.market.with_watchlist = false;
  f.engine->_event("pipeline", "No list", std::string("MintA"), std::string("FINAL DECISION"), Json{{"action", "SKIP"}});
  f.engine->flush_events();
  EXPECT_TRUE(f.market.marks.calls().empty());
}

TEST(LiveEngineEvent, SubmittingOrderTurnsOnlyTheLiveSetupRow) {
  EngineFixture f;
  const Json live = {{"mint", "MintA"}, {"account", "live"}, {"state", "TRIGGERED"}, {"checked_at", 5},
                     {"policy", "p"}, {"plan", {{"entry", 1.0}}}};
  // The same mint on the other account: the mint alone must not be enough to pick the row.
  Json paper = live;
  paper["account"] = "paper";
  f.engine->trace().observe_setup(paper);
  f.engine->trace().observe_setup(live);
  // Moves time on so that the new `checked_at` and `state_since` can be told from the values
  // stored before.
  f.rt.clock().advance_ms(1000);
  f.engine->_event("trade", "Submitting order for MintA", std::string("MintA"), std::string("EXECUTION"));
  // There is no setup row for this mint, and the row count below shows that an order does not
  // create one.
  f.engine->_event("trade", "submitting order elsewhere", std::string("MintB"), std::string("EXECUTION"));
  const auto rows = f.engine->trace().setup_snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["account"], "paper");
  EXPECT_EQ(rows[0]["state"], "TRIGGERED");
  EXPECT_EQ(rows[1]["state"], "SUBMITTING");
  // The plan of the triggered setup is cleared once its order is being submitted.
  EXPECT_TRUE(rows[1]["plan"].is_null());
  EXPECT_EQ(rows[1]["checked_at"], f.rt.clock().now_ms());
  EXPECT_EQ(rows[1]["state_since"], f.rt.clock().now_ms());
}

// ---- stages -------------------------------------------------------------------------------

TEST(LiveEngineStages, StageEntryMovesTheMintAndSetsItsStatus) {
  EngineFixture f;
  f.market.put("MintA", Json{{"symbol", "AAA"}, {"name", "Alpha"}, {"price", 0.5}});
  f.engine->_stage("scout", "MintA");
  f.rt.clock().advance_ms(1000);
  // Moves the mint on: the scout entry becomes an inactive history row, and the status text is set
  // from the new stage.
  f.engine->_stage("context", "MintA");
  EXPECT_EQ(f.market.status("MintA"), "Setup: checking market context");
  // Review progress belongs to the entry state and is changed under its lock. Its first number
  // appears as `analysis_seconds` on the active row and is absent from the history row.
  f.engine->entries().with([](tavrin::EntryState& state) {
    state.review_progress["MintA"] = {2.5, 0.0};
  });
  const auto rows = f.engine->stage_snapshot();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["stage"], "context");
  EXPECT_EQ(rows[0]["active"], true);
  EXPECT_EQ(rows[0]["symbol"], "AAA");
  EXPECT_EQ(rows[0]["name"], "Alpha");
  EXPECT_EQ(rows[0]["price"], 0.5);
  EXPECT_EQ(rows[0]["analysis_seconds"], 2.5);
  EXPECT_EQ(rows[1]["stage"], "scout");
  EXPECT_EQ(rows[1]["active"], false);
  EXPECT_FALSE(rows[1].contains("analysis_seconds"));
  // The trace keeps its own list in order of entry, separate from the dashboard rows above, which
  // put the active stage first.
  const auto trace = f.engine->trace().snapshot();
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[1].stage, "context");
}

// The newest rows alone are the rows of the whole snapshot that are latest by entry time (of
// two entered at once the earlier in the snapshot), in the whole snapshot's order and as full.
TEST(LiveEngineStages, TheNewestRowsAreTheLatestOfTheWholeSnapshotInItsOrder) {
  // The entry times are chosen to give one tie, MintB and MintC at 1000 ms, and two active rows.
  // At the final 21500 ms the tied pair is 20.5 s old, so inactive but still listed.
  EngineFixture f;
  f.engine->_stage("scout", "MintA");  // t = 0
  f.rt.clock().advance_ms(1000);
  f.engine->_stage("scout", "MintB");  // t = 1000, with MintC
  f.engine->_stage("scout", "MintC");
  f.rt.clock().advance_ms(1000);
  f.engine->_stage("context", "MintA");  // t = 2000
  f.rt.clock().advance_ms(19000);
  f.engine->_stage("risk", "MintD");  // t = 21000
  f.rt.clock().advance_ms(500);
  // Active: context A, risk D; then the scout history: A, B, C (B and C no longer active).
  const std::vector<Json> whole = f.engine->stage_snapshot();
  const auto rows_of = [](const std::vector<Json>& rows) {
    std::vector<std::string> out;
    for (const Json& row : rows) {
      out.push_back(row["stage"].get<std::string>() + " " + row["mint"].get<std::string>());
    }
    return out;
  };
  ASSERT_EQ(rows_of(whole), (std::vector<std::string>{"context MintA", "risk MintD", "scout MintA", "scout MintB",
                                                      "scout MintC"}));
  const struct {
    std::size_t newest;
    std::vector<std::string> rows;
  } cases[] = {
      {0, {}},
      {1, {"risk MintD"}},
      {2, {"context MintA", "risk MintD"}},
      {3, {"context MintA", "risk MintD", "scout MintB"}},
      {4, {"context MintA", "risk MintD", "scout MintB", "scout MintC"}},
      {5, rows_of(whole)},
      {9, rows_of(whole)},
  };
  for (const auto& c : cases) {
    const std::vector<Json> newest = f.engine->stage_snapshot(c.newest);
    EXPECT_EQ(rows_of(newest), c.rows) << c.newest;
    for (const Json& row : newest) {
      // Whole rows are compared, not just stage and mint, so a short list with fewer fields would
      // fail. This works because the clock does not move between the two snapshots.
      EXPECT_NE(std::find(whole.begin(), whole.end(), row), whole.end()) << c.newest << ": " << row.dump();
    }
  }
}

TEST(LiveEngineStages, ActiveFor20SecondsThenInactiveUntil30) {
  EngineFixture f;
  f.engine->_stage("scout", "MintLongName12345");
  // 21 s after entry the row is inactive but still listed; 9.001 s more makes 30.001 s and it is
  // gone.
  f.rt.clock().advance_ms(21'000);
  auto rows = f.engine->stage_snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["active"], false);
  // The market does not know this mint, so the first ten characters of the mint stand in for the
  // symbol, and the price is 0.
  EXPECT_EQ(rows[0]["symbol"], "MintLongNa");
  EXPECT_EQ(rows[0]["price"], 0.0);
  f.rt.clock().advance_ms(9'001);
  EXPECT_TRUE(f.engine->stage_snapshot().empty());
}

TEST(LiveEngineStages, StaleCandidateGenerationCancelsTheStage) {
  EngineFixture f;
  {
    // Marks this thread's work as belonging to generation 0, which is also the market's, so the
    // first stage is accepted. Raising the market to 1 makes the same scope stale.
    tavrin::CandidateGenerationScope scope(0);
    EXPECT_NO_THROW(f.engine->_stage("scout", "MintA"));
    f.market.generation = 1;
    try {
      f.engine->_stage("context", "MintA");
      FAIL() << "stale stage accepted";
    } catch (const tavrin::ReviewStopped&) {
      FAIL() << "stale stage must not read as a stopped review";
    } catch (const tavrin::RuntimeError& error) {
      EXPECT_EQ(std::string(error.what()), "Discovery refreshed; stale inspection cancelled");
    }
  }
  // Leaving the scope must clear the mark, or later work on this thread would be cancelled as
  // stale.
  EXPECT_FALSE(tavrin::candidate_generation().has_value());
  EXPECT_NO_THROW(f.engine->_stage("context", "MintA"));  // unset counts as current
}

TEST(LiveEngineStages, OutOfOrderTraceEntryIsSwallowedWithOneWarning) {
  EngineFixture f;
  // A first stage of "risk" breaks the order the trace demands, so the trace throws. The error
  // must not stop the trading path that reported the stage, and the second one falls into the
  // warning's throttle.
  EXPECT_NO_THROW(f.engine->_stage("risk", "MintA"));
  EXPECT_NO_THROW(f.engine->_stage("risk", "MintB"));
  EXPECT_TRUE(f.engine->trace().snapshot().empty());
  EXPECT_EQ(f.recorder.lines_containing("Entry observer unavailable: stage trace (RuntimeError)"), 1u);
  EXPECT_EQ(f.engine->stage_snapshot().size(), 2u);  // the dashboard still shows the stage
}

TEST(LiveEngineStages, QueuedRowsAreReservedMintsOutsideEveryStage) {
  EngineFixture f;
  f.market.put("MintHidden", Json{{"_discovery_hidden", true}});
  f.market.put("MintQ", Json{{"symbol", "QQ"}});
  f.engine->entries().with([](tavrin::EntryState& state) {
    // Four reserved mints, two of which must be left out: one is hidden from discovery and one is
    // already in a stage. The mint unknown to the market is kept, with its first ten characters as
    // symbol.
    state.pending_entries = {"MintQ", "MintHidden", "MintStaged", "MintUnknown1234"};
  });
  f.engine->_stage("scout", "MintStaged");
  auto rows = f.engine->queued_snapshot();
  ASSERT_EQ(rows.size(), 2u);
  // Looked up by mint because the order of the reservations is not part of what is tested.
  std::map<std::string, Json> by_mint;
  for (const auto& row : rows) {
    by_mint[row["mint"]] = row;
  }
  EXPECT_EQ(by_mint["MintQ"]["symbol"], "QQ");
  EXPECT_EQ(by_mint["MintQ"]["name"], "Token");
  EXPECT_EQ(by_mint["MintQ"]["status"], "Found / queued for analysis");
  EXPECT_EQ(by_mint["MintQ"]["queued"], true);
  EXPECT_EQ(by_mint["MintUnknown1234"]["symbol"], "MintUnknow");
}

// ---- loops --------------------------------------------------------------------------------

struct LoopFixture {
  tavrin::ManualClock clock;
  tavrin::SharedSettings settings;
  std::atomic<bool> paused{false};
  tavrin::ScanHealth health;
  int scans = 0;
  // The loop calls this through its own lambda, so a test can assign another scan after the loop
  // has been built.
  std::function<void()> scan = [this] { ++scans; };
  std::vector<Json> events;
  // Declared last because it is given the clock, the pause flag and the health record above, which
  // must exist before it and outlive it.
  tavrin::ScanLoop loop{tavrin::ScanLoopParts{
      clock, [this]() -> tavrin::SharedSettings& { return settings; }, paused, health, [this] { scan(); },
      [this](std::string_view type, std::string_view message, const std::optional<std::string>& symbol,
             const std::optional<std::string>& bot, const Json& extra) {
        // An absent symbol or bot is stored as null, so a test can tell it from an empty text.
        events.push_back(Json{{"type", type}, {"message", message}, {"symbol", symbol ? Json(*symbol) : Json()},
                              {"bot", bot ? Json(*bot) : Json()}, {"extra", extra}});
      }}};
};

TEST(LiveEngineScanLoop, PausesSkipScansAndKeepTheirPace) {
  LoopFixture f;
  // A cycle returns how long to wait before the next. The scan took no clock time, so the full
  // interval of 1 s remains.
  EXPECT_DOUBLE_EQ(f.loop.cycle(1.0), 1.0);
  EXPECT_EQ(f.scans, 1);
  f.paused = true;
  // The engine's own pause waits 0.25 s whatever the interval, 1.0 or 0.1, so resuming is noticed
  // quickly.
  EXPECT_DOUBLE_EQ(f.loop.cycle(1.0), 0.25);
  EXPECT_DOUBLE_EQ(f.loop.cycle(0.1), 0.25);
  EXPECT_EQ(f.scans, 1);
  f.paused = false;
  f.settings.set("engine_analysis_paused", true);
  // Pausing analysis through the settings also skips the scan, but keeps the interval the caller
  // gave.
  EXPECT_DOUBLE_EQ(f.loop.cycle(0.5), 0.5);
  EXPECT_EQ(f.scans, 1);
  EXPECT_EQ(f.health.copy()["phase"], "idle");
  f.settings.set("engine_analysis_paused", false);
  // The scan uses 0.97 s of the 1 s, leaving 0.03 s, which is raised to the minimum of 0.05 s. At
  // 0.4 s the remainder of 0.6 s is returned as it is.
  f.scan = [&] { f.clock.advance_ms(970); };  // a slow scan leaves the minimum wait
  EXPECT_DOUBLE_EQ(f.loop.cycle(1.0), 0.05);
  f.scan = [&] { f.clock.advance_ms(400); };
  EXPECT_NEAR(f.loop.cycle(1.0), 0.6, 1e-6);
}

int failing_line = 0;
void fail_in_scan() {
  // Stores the number of the line right after it, so the throw must stay directly below: anything
  // put between the two breaks the location check.
  failing_line = __LINE__ + 1;
  throw tavrin::ValueError("bad reply api_key=zzz from provider");
}

TEST(LiveEngineScanLoop, FailureSetsErrorPhaseAndPublishesItsSource) {
  LoopFixture f;
  f.scan = [] { fail_in_scan(); };
  f.loop.cycle(1.0);
  const Json health = f.health.copy();
  EXPECT_EQ(health["phase"], "error");
  // The health record gets the type and the redacted text; the event adds the place of the throw.
  EXPECT_EQ(health["last_error"], "ValueError: bad reply api_key=[redacted] from provider");
  ASSERT_EQ(f.events.size(), 1u);
  const Json& event = f.events[0];
  EXPECT_EQ(event["type"], "error");
  EXPECT_EQ(event["bot"], "CITY");
  EXPECT_TRUE(event["symbol"].is_null());
  // The function's name is spelled the way GCC prints it, with {anonymous}; another compiler may
  // write the namespace differently.
  const std::string location = "live_engine_test.cpp:" + std::to_string(failing_line) + " in void live_engine_test::{anonymous}::fail_in_scan()";
  EXPECT_EQ(event["extra"]["location"], location);
  EXPECT_EQ(event["extra"]["error_type"], "ValueError");
  EXPECT_EQ(event["message"], "ValueError: bad reply api_key=[redacted] from provider · at " + location);
  EXPECT_NE(event["extra"]["traceback"].get<std::string>().find(location), std::string::npos);

  // A standard exception carries no source location, so the event says "unknown source", and its
  // type is reported as ValueError. The health record cuts the text to 300 characters while the
  // event keeps all 400.
  f.scan = [] { throw std::out_of_range(std::string(400, 'x')); };
  f.loop.cycle(1.0);
  EXPECT_EQ(f.health.copy()["last_error"], "ValueError: " + std::string(300, 'x'));
  EXPECT_EQ(f.events[1]["extra"]["location"], "unknown source");
  EXPECT_EQ(f.events[1]["message"], "ValueError: " + std::string(400, 'x') + " · at unknown source");
}

TEST(LiveEngineExitMonitor, FailedPassPublishesAndPaces) {
  tavrin::ManualClock clock;
  std::vector<std::string> messages;
  // Called through a reference from the loop's lambda, so assigning `pass` later changes what the
  // next cycle does.
  std::function<void()> pass = [] { throw tavrin::ValueError("x"); };
  tavrin::ExitMonitorLoop loop{tavrin::ExitMonitorParts{
      clock, [&] { pass(); },
      [&](std::string_view type, std::string_view message, const std::optional<std::string>& symbol,
          const std::optional<std::string>& bot, const Json&) {
        messages.push_back(std::string(type) + "|" + std::string(message) + "|" + symbol.value_or("-") + "|" +
                           bot.value_or("-"));
      }}};
  EXPECT_DOUBLE_EQ(loop.cycle(), 1.0);
  // The message carries the exception's type and not its text, and the failed pass still waits the
  // full second, so a lasting failure cannot spin.
  EXPECT_EQ(messages, std::vector<std::string>{"error|Live position monitor: ValueError|-|EXECUTION"});
  pass = [&] { clock.advance_ms(300); };
  // The pass took 0.3 s of the 1 s period, which leaves 0.7 s. The message count stays at one
  // because a good pass publishes nothing.
  EXPECT_NEAR(loop.cycle(), 0.7, 1e-6);
  EXPECT_EQ(messages.size(), 1u);
}

TEST(LiveEngineLifecycle, StartRunsOnceAndTheLoopScans) {
  EngineFixture f;
  EXPECT_FALSE(f.engine->running());
  // Set beforehand to show that starting clears an earlier stop request. It is set again before
  // the second start, where it must survive, as that is the visible sign that nothing ran twice.
  f.engine->_review_stop = true;
  f.engine->start(0.1);
  EXPECT_TRUE(f.engine->running());
  EXPECT_FALSE(f.engine->_review_stop.load());
  f.engine->_review_stop = true;
  f.engine->start(0.1);  // a second start changes nothing
  EXPECT_TRUE(f.engine->_review_stop.load());
  // The loop runs on a real thread, so the test polls for the first completed scan for up to about
  // 3 s. The clock by hand does not advance meanwhile, so `last_started` can be compared exactly.
  for (int i = 0; i < 300 && f.engine->scan_health().value("last_completed", 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Json health = f.engine->scan_health();
  EXPECT_EQ(health["phase"], "idle");
  EXPECT_EQ(health["last_started"], f.rt.clock().now_ms());
  EXPECT_EQ(health.value("review_workers", Json()), f.engine->review_capacity().workers);
  f.engine.reset();  // destruction ends both loops
}

TEST(LiveEngineConstruction, BuildsPoolsAndReadsLastLiveEntries) {
  EngineFixture f;
  f.rt.env().set("TAVRIN_REVIEW_WORKERS", "3");
  // Written before the rebuild because the engine reads the journal and the worker count in its
  // constructor; the fixture's first engine saw neither.
  f.storage.save_json("journal_live.json", Json::array({
      Json{{"action", "OPEN"}, {"mint", "MintA"}, {"timestamp", "2024-06-11T08:15:02.125000+00:00"}},
      Json{{"action", "OPEN"}, {"mint", "MintA"}, {"timestamp", "2024-06-11T09:15:02Z"}},
      Json{{"action", "OPEN"}, {"mint", "MintA"}, {"timestamp", "2024-06-10T09:15:02Z"}},
      Json{{"action", "OPEN"}, {"symbol", "MintB"}, {"timestamp", "2024-06-11T10:00:00+02:00"}},
      Json{{"action", "OPEN"}, {"mint", "MintC"}, {"timestamp", "yesterday"}},
      Json{{"action", "CLOSE"}, {"mint", "MintD"}, {"timestamp", "2024-06-11T09:15:02Z"}},
  }));
  f.build();
  EXPECT_EQ(f.engine->review_capacity().workers, 3);
  EXPECT_EQ(f.engine->pipeline_workers().thread_names(),
            (std::vector<std::string>{"city-agent-pipeline_0", "city-agent-pipeline_1", "city-agent-pipeline_2"}));
  EXPECT_EQ(f.engine->preflight_pool().thread_names().size(), 2u);
  const auto entries = f.engine->last_entry_by_mint();
  ASSERT_EQ(entries.size(), 2u);
  // Of three opens of MintA the latest counts, 09:15:02 UTC, although it stands second in the
  // list. MintB is named by `symbol` alone, and 10:00 at +02:00 is 08:00 UTC. An unreadable time
  // and a CLOSE give no entry.
  EXPECT_DOUBLE_EQ(entries.at("MintA"), 1718097302.0);
  EXPECT_DOUBLE_EQ(entries.at("MintB"), 1718092800.0);
  // The exact starting record: `review_workers` is not in it, as no scan has run yet.
  EXPECT_EQ(f.engine->scan_health(), (Json{{"phase", "idle"}, {"last_started", 0}, {"last_completed", 0},
                                          {"last_error", ""}, {"candidates", 0}, {"submitted", 0}}));
}

TEST(LiveEngineJournalTimes, ReadsIsoTimestamps) {
  const struct {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00+00:00", 0.0},
      {"1970-01-01T00:00:01.5Z", 1.5},
      {"1970-01-01T01:00:00+01:00", 0.0},
      {"1970-01-01T00:00:00-00:30", 1800.0},
      {"1970-01-01 00:01:00", 60.0},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-06-11T25:00:00Z", std::nullopt},
      {"2024-06-11T08:15:02.Z", std::nullopt},
      {"2024-06-11T08:15:02+0000", std::nullopt},
      {"2024-06-11", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Offsets are subtracted, so midnight at -00:30 is 1800 s after the epoch, and a time without
    // an offset counts as UTC. Impossible dates, a dot without digits, an offset without a colon
    // and a bare date give no value instead of a guess.
    EXPECT_EQ(tavrin::parse_iso_timestamp(c.text), c.seconds) << c.text;
  }
}

TEST(LiveEngineWorkerPool, RunsTasksOnNamedThreadsAndSurvivesFailures) {
  tavrin::WorkerPool pool("setup-preflight", 2);
  std::atomic<int> done{0};
  std::mutex names_lock;
  std::set<std::string> names;
  // Goes first, so one of the two threads meets the exception early; the eight tasks after it show
  // that the pool keeps working.
  pool.submit([] { throw std::runtime_error("task failed"); });
  for (int i = 0; i < 8; ++i) {
    pool.submit([&] {
      // Linux thread names hold 15 characters and the closing zero. "setup-preflight" is exactly
      // 15 long, so a suffix added to it has no room, and the check below compares the prefix.
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::lock_guard guard(names_lock);
        names.insert(name);
      }
      // Raised after the name is stored, so once the count reads 8 all names are in and the set
      // can be read without the lock.
      done.fetch_add(1);
    });
  }
  // Waits at most about 1 s, so a pool that lost a thread fails the count below instead of hanging
  // the test.
  for (int i = 0; i < 500 && done.load() < 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(done.load(), 8);
  for (const std::string& name : names) {
    EXPECT_EQ(name.rfind("setup-preflight", 0), 0u) << name;
  }
}


// The review wrapper is a hook point of the engine: every `_process_candidate` passes through
// it, it is given the engine's own processing, and a second one is refused.
TEST(LiveEngineReviewWrapper, WrapsEveryCandidateProcessingOnce) {
  EngineFixture f;
  std::vector<std::string> seen;
  // Checked first, since the install that follows succeeds only while no wrapper is in place.
  ASSERT_FALSE(f.engine->reviewer().review_wrapped());
  ASSERT_TRUE(f.engine->reviewer().install_review_wrapper(
      [&](const std::shared_ptr<const tavrin::MarketView>& view, const tavrin::Opportunity& opportunity,
          const Json& settings, const tavrin::CandidateProcessing& inner) {
        seen.push_back("before " + opportunity.symbol);
        inner(view, opportunity, settings);
        seen.push_back("after " + opportunity.symbol);
      }));
  // The refusal is reported by the return value, and the first wrapper stays active: "second
  // wrapper" must not appear in `seen`.
  EXPECT_FALSE(f.engine->reviewer().install_review_wrapper(
      [&](const auto&, const tavrin::Opportunity&, const Json&, const tavrin::CandidateProcessing&) {
        seen.push_back("second wrapper");
      }));
  // Reserves the mint as a queued candidate would be. Its absence afterwards proves that calling
  // `inner` reached the engine's own processing and not an empty function.
  f.engine->entries().with([](tavrin::EntryState& state) { state.pending_entries.insert("WrappedMint"); });
  f.engine->_process_candidate(nullptr, tavrin::Opportunity("WrappedMint", 1.0, 0, 1, "test", 0), Json::object());
  EXPECT_EQ(seen, (std::vector<std::string>{"before WrappedMint", "after WrappedMint"}));
  EXPECT_FALSE(f.engine->entries().with([](const tavrin::EntryState& s) { return s.pending_entries.contains("WrappedMint"); }))
      << "the engine's own processing ran inside and released the reservation";
}

}  // namespace
}  // namespace live_engine_test
