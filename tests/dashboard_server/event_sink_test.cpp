/*
 * Exercises LiveEventSink from the outside: events go in through add_live_event or
 * capture_rejections, and the tests read back what reached the event list, the activity ledger,
 * the settings, the log and the JSON files. SinkWorld builds one sink on a clock that is moved by
 * hand, so ages and watermarks are exact numbers. Rejections take a longer path: a capture decides
 * its rows at once and a writer thread stores them later, so a test has to flush or end the sink
 * before it reads the files. The writer tests use the rejection guard to hold that thread at
 * chosen points.
 */
#include "dashboard_server/event_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/test_runtime.h"
#include "kit/web_calls.h"
#include "trading_core/activity_record.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace event_sink_test {
namespace {

using ::testing::HasSubstr;

// Members are destroyed in reverse order of declaration, so the sink goes before the storage,
// ledger and settings it was built on. Its end still writes pending rows to that storage, so keep
// sink declared after them.
struct SinkWorld {
  kit::TestRuntime rt;
  Storage storage{rt.root(), rt.clock()};
  ActivityRecord ledger{rt.data_dir() / "eight_bot_activity.sqlite3", rt.clock()};
  // Receives one settings snapshot per save, so a test can count how often the sink saved.
  std::shared_ptr<std::vector<Json>> saved = std::make_shared<std::vector<Json>>();
  std::shared_ptr<SharedSettings> settings;
  std::shared_ptr<OwnEventList> holder = std::make_shared<OwnEventList>();
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
  std::unique_ptr<LiveEventSink> sink;
  int fills = 0;
  std::vector<std::pair<std::string, std::string>> rejected;

  explicit SinkWorld(Json extra_settings = Json::object()) {
    Json record = {{"account", "paper"}, {"primary_strategy", "ema_cross"}};
    // A test case written as {} arrives as a null Json, which update() refuses with an exception,
    // so only an object is merged. Keys given by the test replace the defaults: an account of
    // "live" takes the place of "paper".
    if (extra_settings.is_object()) {
      record.update(extra_settings);
    }
    auto saves = saved;
    settings = std::make_shared<SharedSettings>(record, [saves](const SharedSettings& s) {
      saves->push_back(s.snapshot());
    });
    // The callbacks below hold their own shared_ptr copies instead of this, so the settings and
    // the list live at least as long as the sink can ask for them.
    auto shared = settings;
    auto events = holder;
    sink = std::make_unique<LiveEventSink>(EventSinkParts{
        rt.clock(), storage, [shared]() -> SharedSettings& { return *shared; },
        [events]() -> std::shared_ptr<EventListHolder> { return events; }, &ledger,
        std::make_shared<spdlog::logger>("sink-test", lines)});
    // This callback does capture this, so a SinkWorld has to stay at the address where it was
    // built.
    sink->set_priority_reject([this](const std::string& token, const std::string& reason) {
      rejected.emplace_back(token, reason);
    });
  }

  Json events() {
    Json out = Json::array();
    // Copies the events out while with_events has the list, so the result can still be compared
    // after later events have changed it.
    holder->with_events([&](std::deque<Json>& list) {
      for (const auto& e : list) {
        out.push_back(e);
      }
    });
    return out;
  }
  Json ledger_rows(const std::string& account = "paper") { return ledger.recent(account, 500); }
  // The history files as the disk holds them once the captured rows are written.
  Json rejections() {
    // Captured rows may still be waiting for the writer, and without the flush the file could be
    // read before they are in it. The default is null, so a history that was never written can be
    // told from an empty list.
    sink->flush_rejections();
    return storage.load_json("rejections.json", Json());
  }
  Json rejection_stats() {
    sink->flush_rejections();
    return storage.load_json("rejection_alert_stats.json", Json());
  }
  int64_t now() { return rt.clock().now_ms(); }
  // Carries no id, so the sink has to supply one. The time comes from the hand-moved clock: two
  // events built without moving it are equal.
  Json event(const std::string& type, Json extra = Json::object(), std::string bot = "SCAN") {
    return Json{{"ts", now()}, {"type", type}, {"message", type + " message"}, {"symbol", "MintA"},
                {"bot", bot}, {"extra", std::move(extra)}};
  }
  // Qualifies as a final rejection twice over, by the SKIP action and by the message, so a test
  // may pass an extra without an action and still get a rejection.
  Json final_skip(const std::string& symbol = "MintA", Json extra = Json{{"action", "SKIP"}}) {
    return Json{{"ts", now()}, {"type", "decision"}, {"message", "Final decision: SKIP"}, {"symbol", symbol},
                {"bot", "FINAL DECISION"}, {"extra", std::move(extra)}};
  }
};

// Each case sends one event into a fresh world and checks three places together: the event list,
// the ledger and the notifications. A signal that is filtered out must be missing from all of
// them.
TEST(EventSinkFilter, SignalsOfOtherAccountsOrStrategiesLeaveNoTrace) {
  struct Case {
    std::string name;
    Json settings;
    std::string type;
    Json extra;
    bool kept;
  };
  const Json triggered = {{"strategy", "ema_cross"}, {"strategy_triggered", true}};
  // Takes base by value, so the shared triggered object stays as it is from one case to the next.
  auto with = [](Json base, const Json& changes) {
    base.update(changes);
    return base;
  };
  // The trigger has to be the boolean true; a 1 is refused just like false. An event that names no
  // account counts for the selected one, and the momentum switch counts as off when the setting is
  // missing.
  const std::vector<Case> cases = {
      {"triggered signal", {}, "strategy_signal", triggered, true},
      {"trigger missing", {}, "strategy_signal", Json{{"strategy", "ema_cross"}}, false},
      {"trigger false", {}, "strategy_signal", with(triggered, {{"strategy_triggered", false}}), false},
      {"trigger truthy but not true", {}, "strategy_signal", with(triggered, {{"strategy_triggered", 1}}), false},
      {"other account", {}, "strategy_signal", with(triggered, {{"account", "live"}}), false},
      {"selected account named", {}, "strategy_signal", with(triggered, {{"account", "paper"}}), true},
      {"live selected, live event", {{"account", "live"}}, "strategy_signal", with(triggered, {{"account", "live"}}),
       true},
      {"other strategy", {}, "strategy_signal", with(triggered, {{"strategy", "trend_wave"}}), false},
      {"momentum, switch missing", {}, "momentum_watch", Json{{"strategy", "ema_cross"}}, false},
      {"momentum, switch false", {{"momentum_watch_enabled", false}}, "momentum_watch", Json{{"strategy", "ema_cross"}},
       false},
      {"momentum, switch on", {{"momentum_watch_enabled", true}}, "momentum_watch", Json{{"strategy", "ema_cross"}},
       true},
  };
  for (const auto& c : cases) {
    SinkWorld world(c.settings.is_object() ? c.settings : Json::object());
    world.sink->add_live_event(world.event(c.type, c.extra));
    // Rows are filed under the event's account, so the live case would find nothing under "paper".
    const std::string account = world.settings->text("account");
    EXPECT_EQ(world.events().size(), c.kept ? 1u : 0u) << c.name;
    EXPECT_EQ(world.ledger_rows(account).size(), c.kept ? 1u : 0u) << c.name;
    const Json notifications = c.type == "strategy_signal" ? world.sink->strategy_notifications()
                                                           : world.sink->momentum_notifications();
    EXPECT_EQ(notifications.size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(EventSinkLedger, SignalsAndNoticesAreMirroredWithTheirFields) {
  SinkWorld world;
  world.sink->add_live_event(world.event(
      "strategy_signal", Json{{"strategy", "ema_cross"}, {"strategy_triggered", true}, {"approved", true}}, "SETUP"));
  world.sink->add_live_event(world.event("error", Json{{"account", "live"}}));
  world.sink->add_live_event(world.event("warning"));
  world.sink->add_live_event(world.event("trade"));

  // Of the four events, the signal and the warning name no account and go to paper, and the error
  // goes to live. The trade is listed but not mirrored, which is why the list ends with four
  // events and the ledger with three rows.
  const Json paper = world.ledger_rows("paper");
  ASSERT_EQ(paper.size(), 2u);
  // The newest row comes first, so the warning stands before the signal that was sent earlier.
  const Json warning = paper[0];
  const Json signal = paper[1];
  EXPECT_EQ(signal["role"], "setup");
  EXPECT_EQ(signal["kind"], "strategy_signal");
  EXPECT_EQ(signal["mint"], "MintA");
  const Json& payload = signal["payload"];
  EXPECT_EQ(payload["message"], "strategy_signal message");
  EXPECT_EQ(payload["source"], "SETUP");
  EXPECT_EQ(payload["approved"], true);
  // Fields the event did not carry differ in their fallback: action and evidence are stored as
  // null, attention_only and priority as false.
  EXPECT_TRUE(payload["action"].is_null());
  EXPECT_EQ(payload["strategy"], "ema_cross");
  EXPECT_EQ(payload["attention_only"], false);
  EXPECT_EQ(payload["priority"], false);
  EXPECT_EQ(payload["strategy_triggered"], true);
  EXPECT_TRUE(payload["evidence"].is_null());
  EXPECT_EQ(warning["role"], "audit");
  EXPECT_EQ(warning["kind"], "system_notice");

  // An error of the other account is still mirrored (to that account) and listed.
  const Json live = world.ledger_rows("live");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["kind"], "system_notice");
  EXPECT_EQ(world.events().size(), 4u);
}

TEST(EventSinkLedger, FailureIsLoggedAndTheEventGoesOn) {
  SinkWorld world;
  // The account "demo" makes the recording fail. That costs the mirrored row and leaves a log
  // line, but the event itself must still be listed.
  world.sink->add_live_event(world.event("error", Json{{"account", "demo"}}));
  EXPECT_EQ(world.events().size(), 1u);
  ASSERT_FALSE(world.lines->last_formatted().empty());
  EXPECT_THAT(world.lines->last_formatted().back(), HasSubstr("Shared activity recording unavailable"));
}

TEST(EventSinkList, IdsAndLimits) {
  SinkWorld world;
  Json with_id = world.event("info");
  with_id["id"] = "given-id";
  world.sink->add_live_event(with_id);
  world.sink->add_live_event(world.event("info"));
  world.sink->add_live_event(world.event("info"));
  Json events = world.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["id"], "given-id");
  // The pattern of a version 4 UUID: the third group begins with 4 and the fourth with 8, 9, a or
  // b.
  const RE2 uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(RE2::FullMatch(events[1]["id"].get<std::string>(), uuid4)) << events[1]["id"];
  EXPECT_NE(events[1]["id"], events[2]["id"]);
  // The other fields are unchanged.
  Json stripped = events[1];
  // The clock has not moved, so a newly built event has the same time and the id is the one
  // difference left to remove.
  stripped.erase("id");
  EXPECT_EQ(stripped, world.event("info"));

  // Three events are already listed, so 500 more make 503. The list keeps 500 and drops from the
  // front: the three early ones go and n0 becomes the first.
  for (int i = 0; i < 500; ++i) {
    Json e = world.event("info");
    e["message"] = "n" + std::to_string(i);
    world.sink->add_live_event(e);
  }
  events = world.events();
  ASSERT_EQ(events.size(), 500u);
  EXPECT_EQ(events.front()["message"], "n0");
  EXPECT_EQ(events.back()["message"], "n499");

  const Json signal = {{"strategy", "ema_cross"}, {"strategy_triggered", true}};
  // The notifications have a smaller limit of their own. With 301 signals against 300 places, s0
  // is dropped and s1 moves to the front.
  for (int i = 0; i < 301; ++i) {
    Json e = world.event("strategy_signal", signal);
    e["message"] = "s" + std::to_string(i);
    world.sink->add_live_event(e);
  }
  const Json notifications = world.sink->strategy_notifications();
  ASSERT_EQ(notifications.size(), 300u);
  EXPECT_EQ(notifications.front()["message"], "s1");
}

TEST(EventSinkFills, TradeEventsWakeThePublication) {
  SinkWorld world;
  world.sink->add_live_event(world.event("trade"));  // no publication yet: skipped
  // The trade sent before this call is not made up for later: one more trade and an info event
  // bring the count to 1, not 2.
  world.sink->set_fills_changed([&] { ++world.fills; });
  world.sink->add_live_event(world.event("trade"));
  world.sink->add_live_event(world.event("info"));
  EXPECT_EQ(world.fills, 1);
  EXPECT_EQ(world.events().size(), 3u);
}

TEST(EventSinkRejection, FinalRejectionRule) {
  struct Case {
    Json event;
    bool rejection;
  };
  // There are two ways to qualify. FINAL DECISION is matched in either case, by a SKIP action or
  // by the skip text in the message. PIPELINE needs the outcome spelled exactly "rejected", and a
  // SKIP action does not help it. An extra that is not an object is passed over without an error.
  const std::vector<Case> cases = {
      {{{"bot", "FINAL DECISION"}, {"extra", {{"action", "SKIP"}}}}, true},
      {{{"bot", "final decision"}, {"extra", {{"action", "skip"}}}}, true},
      {{{"bot", "FINAL DECISION"}, {"message", "final decision: skip (weak)"}}, true},
      {{{"bot", "FINAL DECISION"}, {"extra", {{"action", "WAIT"}}}, {"message", "Final decision: WAIT"}}, false},
      {{{"bot", "PIPELINE"}, {"extra", {{"outcome", "rejected"}}}}, true},
      {{{"bot", "PIPELINE"}, {"extra", {{"outcome", "Rejected"}}}}, false},
      {{{"bot", "PIPELINE"}, {"extra", {{"action", "SKIP"}}}}, false},
      {{{"message", "Final decision: SKIP"}}, false},
      {{{"bot", "FINAL DECISION"}, {"extra", "not a mapping"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LiveEventSink::is_final_rejection(c.event), c.rejection) << c.event.dump();
  }
}

TEST(EventSinkRejection, CapturedRowsWithDefaultsStatsAndWatchlist) {
  SinkWorld world;
  // The reason is taken from the first source that has one: extra ("Weak volume"), then the
  // message ("Risk rejected"), then a fixed text. The account comes from extra too, or else from
  // the selected account.
  world.sink->add_live_event(world.final_skip("MintA", Json{{"action", "SKIP"}, {"reason", "Weak volume"}}));
  Json pipeline = world.event("review", Json{{"outcome", "rejected"}, {"account", "live"}}, "PIPELINE");
  pipeline["message"] = "Risk rejected";
  world.sink->add_live_event(pipeline);
  // Has no symbol, message or reason, so the row must be filled from the fixed texts.
  Json bare = Json{{"type", "decision"}, {"bot", "FINAL DECISION"}, {"ts", world.now()}, {"extra", {{"action", "SKIP"}}}};
  world.sink->add_live_event(bare);

  const Json rows = world.rejections();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["symbol"], "MintA");
  EXPECT_EQ(rows[0]["reason"], "Weak volume");
  EXPECT_EQ(rows[0]["message"], "Final decision: SKIP");
  EXPECT_EQ(rows[0]["bot"], "FINAL DECISION");
  EXPECT_EQ(rows[0]["account"], "paper");
  EXPECT_EQ(rows[0]["extra"], (Json{{"action", "SKIP"}, {"reason", "Weak volume"}}));
  // The row keeps the id that the sink gave to the listed event, and a later rescan recognises the
  // event by it.
  EXPECT_EQ(rows[0]["event_id"], world.events()[0]["id"]);
  EXPECT_EQ(rows[1]["bot"], "PIPELINE");
  EXPECT_EQ(rows[1]["reason"], "Risk rejected");
  EXPECT_EQ(rows[1]["account"], "live");
  EXPECT_EQ(rows[2]["symbol"], "Unknown token");
  EXPECT_EQ(rows[2]["reason"], "Final decision rejected this token");
  EXPECT_EQ(rows[2]["message"], "Final decision rejected this token");

  // The first and third events name no account and count for paper, the second names live, which
  // gives 2 and 1.
  EXPECT_EQ(world.rejection_stats(), (Json{{"paper", 2}, {"live", 1}}));
  ASSERT_EQ(world.rejected.size(), 3u);
  EXPECT_EQ(world.rejected[0], (std::pair<std::string, std::string>{"MintA", "Weak volume"}));
  EXPECT_EQ(world.rejected[1], (std::pair<std::string, std::string>{"MintA", "Risk rejected"}));
}

TEST(EventSinkRejection, WindowWatermarkAndRescans) {
  struct Case {
    std::string name;
    Json settings;
    int64_t age_ms;
    bool recorded;
  };
  // With automatic clearing on, an event may be as old as the interval. The default is two
  // minutes, so 120,001 ms is too old, while five minutes (300,000 ms) let 200,000 in. The
  // watermark must be exceeded: an age of 5,000 lands exactly on it and is refused, 4,999 is one
  // millisecond newer and is taken. This works only while the test clock starts at the literal
  // 1'700'000'000'000.
  const std::vector<Case> cases = {
      {"fresh, auto clear on", {}, 0, true},
      {"older than the feed interval", {}, 120'001, false},
      {"older than the interval, auto clear off", {{"auto_clear_rejections", false}}, 120'001, true},
      {"not newer than the watermark, auto clear off",
       {{"auto_clear_rejections", false}, {"rejections_cleared_before", 1'700'000'000'000 - 5'000}}, 5'000, false},
      {"newer than the watermark", {{"rejections_cleared_before", 1'700'000'000'000 - 5'000}}, 4'999, true},
      {"interval of five minutes", {{"rejection_feed_reset_interval_minutes", 5}}, 200'000, true},
  };
  for (const auto& c : cases) {
    SinkWorld world(c.settings);
    Json event = world.final_skip();
    event["ts"] = world.now() - c.age_ms;
    world.sink->add_live_event(event);
    EXPECT_EQ(world.rejections().is_array() ? world.rejections().size() : 0u, c.recorded ? 1u : 0u) << c.name;
  }

  // The housekeeping rescan offers the same events again: each is recorded once, an event
  // without id recognised by its time, token and message.
  SinkWorld world;
  world.sink->add_live_event(world.final_skip("MintA"));
  const Json listed = world.events();
  Json market_event = world.final_skip("MintB");
  market_event.erase("id");
  Json rescan = listed;
  rescan.push_back(market_event);
  // MintA was captured when it was published, so MintB alone is new and the first call returns 1.
  // The second call knows both and returns 0, and the statistics stay at 2.
  EXPECT_EQ(world.sink->capture_rejections(rescan), 1);
  EXPECT_EQ(world.sink->capture_rejections(rescan), 0);
  EXPECT_EQ(world.rejections().size(), 2u);
  EXPECT_EQ(world.rejection_stats(), (Json{{"paper", 2}}));
}

TEST(EventSinkRejection, HistoryKeepsTheNewestThousand) {
  SinkWorld world(Json{{"auto_clear_rejections", false}});
  Json rows = Json::array();
  // Fills the history to its limit in ascending time, from 100,000 to 99,001 ms before now. The
  // new row has the current time and goes to the end, which makes 1001 rows, so old-0 has to
  // leave.
  for (int i = 0; i < 1000; ++i) {
    rows.push_back(Json{{"event_id", "old-" + std::to_string(i)}, {"ts", world.now() - 100'000 + i}});
  }
  world.storage.save_json("rejections.json", rows);
  world.sink->add_live_event(world.final_skip());
  const Json kept = world.rejections();
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front()["event_id"], "old-1");
  EXPECT_EQ(kept.back()["symbol"], "MintA");
}

// New rows go in time order, after stored rows of the same time; a stored history out of
// order is put in order whole; a stored id that is not text still keeps its event out.
TEST(EventSinkRejection, NewRowsTakeTheirPlaceInTimeOrder) {
  struct Case {
    std::string name;
    std::vector<std::pair<Json, int64_t>> stored;  // event id, time offset
    std::vector<std::pair<std::string, int64_t>> offered;
    std::vector<std::string> order;  // event ids as stored afterwards
  };
  // Times are offsets in milliseconds from a common base. In the unordered history, a at 30, b at
  // 10 and c at 20 together with x at 15 become b, x, c, a. With the stored number 7, the offered
  // text "7" counts as the same id; otherwise a second 7 would show up in the result.
  const std::vector<Case> cases = {
      {"after the stored row of the same time",
       {{"a", 10}, {"b", 20}, {"c", 30}},
       {{"x", 20}},
       {"a", "b", "x", "c"}},
      {"two new rows of one time before every stored one, in the order offered",
       {{"a", 10}, {"b", 20}},
       {{"x", 5}, {"y", 5}},
       {"x", "y", "a", "b"}},
      {"new rows offered out of order", {{"a", 10}}, {{"y", 30}, {"x", 20}}, {"a", "x", "y"}},
      {"a stored history out of order", {{"a", 30}, {"b", 10}, {"c", 20}}, {{"x", 15}}, {"b", "x", "c", "a"}},
      {"a stored id that is a number", {{7, 10}}, {{"7", 20}, {"x", 30}}, {"7", "x"}},
      {"an id offered twice in one call", {{"a", 10}}, {{"x", 20}, {"x", 25}}, {"a", "x"}},
      // Many events at once are checked against a set of the stored ids instead of scans.
      {"a large call with a stored number id and an id offered twice",
       {{7, 10}, {"a", 15}},
       {{"7", 20}, {"x", 30}, {"a", 35}, {"y", 40}, {"x", 45}, {"z", 50}},
       {"7", "a", "x", "y", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SinkWorld world(Json{{"auto_clear_rejections", false}});
    // One minute back, so the offered times, at most 50 ms later, all lie before now.
    const int64_t base = world.now() - 60'000;
    Json rows = Json::array();
    for (const auto& [id, at] : c.stored) {
      rows.push_back(Json{{"event_id", id}, {"ts", base + at}});
    }
    world.storage.save_json("rejections.json", rows);
    Json events = Json::array();
    for (const auto& [id, at] : c.offered) {
      Json event = world.final_skip();
      event["id"] = id;
      event["ts"] = base + at;
      events.push_back(event);
    }
    world.sink->capture_rejections(events);
    std::vector<std::string> order;
    for (const Json& row : world.rejections()) {
      // dump() turns the number 7 into the text 7, so both kinds of id fit into one list of
      // strings.
      order.push_back(row["event_id"].is_string() ? row["event_id"].get<std::string>()
                                                  : row["event_id"].dump());
    }
    EXPECT_EQ(order, c.order);
  }
}

TEST(EventSinkRoutes, TimedCleanupThroughTheListRoute) {
  SinkWorld world;
  web::Router router;
  world.sink->register_routes(router);
  world.sink->add_live_event(world.final_skip("MintA"));
  world.sink->add_live_event(world.final_skip("MintB"));

  Json first = kit::call(router, kit::web_request("GET", "/api/rejections")).json_body().value();
  EXPECT_EQ(first["removed"], 0);
  ASSERT_EQ(first["rows"].size(), 2u);
  EXPECT_EQ(world.saved->size(), 0u);

  // The list route runs the timed cleanup before it answers. At 119,000 ms nothing is due; the
  // next 1,000 reach the default interval of 120,000 exactly, and that already clears both rows.
  world.rt.clock().advance_ms(119'000);
  EXPECT_EQ(kit::call(router, kit::web_request("GET", "/api/rejections")).json_body().value()["removed"], 0);

  world.rt.clock().advance_ms(1'000);
  Json due = kit::call(router, kit::web_request("GET", "/api/rejections")).json_body().value();
  EXPECT_EQ(due, (Json{{"rows", Json::array()}, {"removed", 2}}));
  EXPECT_EQ(world.settings->get("rejections_cleared_before"), world.now());
  const Json notice = world.settings->get("rejection_cleanup_notice");
  EXPECT_EQ(notice["removed"], 2);
  EXPECT_EQ(notice["ts"], world.now());
  EXPECT_TRUE(notice["id"].is_string());
  // The watermark and the notice go out together in a single save.
  EXPECT_EQ(world.saved->size(), 1u);
  // Counts only grow.
  EXPECT_EQ(world.rejection_stats(), (Json{{"paper", 2}}));

  // Newest first; an event from before the clearing is not brought back by a rescan.
  Json late = world.final_skip("MintC");
  world.rt.clock().advance_ms(10);
  world.sink->add_live_event(world.final_skip("MintD"));
  world.sink->capture_rejections(Json::array({late}));
  Json after = kit::call(router, kit::web_request("GET", "/api/rejections")).json_body().value();
  ASSERT_EQ(after["rows"].size(), 1u);
  EXPECT_EQ(after["rows"][0]["symbol"], "MintD");

  // Switched off: nothing runs.
  world.settings->set("auto_clear_rejections", false);
  world.rt.clock().advance_ms(600'000);
  EXPECT_EQ(world.sink->cleanup_rejections(), 0);
}

TEST(EventSinkRoutes, ClearEmptiesTheHistoryAndMovesTheWatermark) {
  SinkWorld world;
  web::Router router;
  world.sink->register_routes(router);
  auto clear = [&] { return kit::call(router, kit::web_request("POST", "/api/rejections/clear")); };

  // No history file exists yet. The clearing still succeeds, leaves an empty list on disk and
  // saves the watermark, but unlike the timed cleanup it sets no notice.
  auto missing = clear();
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.json_body().value(), (Json{{"ok", true}, {"removed", 0}, {"rows", Json::array()}}));
  EXPECT_EQ(world.rejections(), Json::array());
  EXPECT_EQ(world.settings->get("rejections_cleared_before"), world.now());
  EXPECT_EQ(world.saved->size(), 1u);
  EXPECT_FALSE(world.settings->contains("rejection_cleanup_notice"));

  // Without this step the next events would carry the watermark's own time and be refused.
  world.rt.clock().advance_ms(5);
  world.sink->add_live_event(world.final_skip("MintA"));
  world.sink->add_live_event(world.final_skip("MintB"));
  EXPECT_EQ(clear().json_body().value()["removed"], 2);
  EXPECT_EQ(world.rejection_stats(), (Json{{"paper", 2}}));

  // Works with automatic clearing off as well, and on a file that holds no list.
  world.settings->set("auto_clear_rejections", false);
  world.storage.save_json("rejections.json", Json{{"not", "a list"}});
  EXPECT_EQ(clear().json_body().value()["removed"], 0);
}

TEST(EventSinkRejection, GuardWrapsCaptureAndCleanup) {
  SinkWorld world;
  int guarded_calls = 0;
  // The guard gets the work as a function and decides whether it runs. Here an exception becomes a
  // result of 0, so it does not travel on into the sink.
  world.sink->set_rejection_guard([&](const std::function<int()>& operation) {
    ++guarded_calls;
    try {
      return operation();
    } catch (const std::exception&) {
      return 0;
    }
  });
  world.sink->add_live_event(world.final_skip());
  // Makes sure the writer has made its guarded call before the count is checked. The cleanup goes
  // through the guard even though the row is too fresh to be removed.
  world.sink->flush_rejections();
  world.sink->cleanup_rejections();
  EXPECT_EQ(guarded_calls, 3);  // the capture, its write and the cleanup
  // A failing write inside the guard does not reach the event's publisher.
  std::filesystem::remove_all(world.rt.data_dir());
  // A folder with something in it now has the name of the history file, so a write to that path
  // cannot succeed.
  std::filesystem::create_directories(world.rt.data_dir() / "rejections.json" / "blocked");
  EXPECT_NO_THROW(world.sink->add_live_event(world.final_skip("MintZ")));
  EXPECT_EQ(world.events().size(), 2u);
}


// The rows a capture decides are written by the sink's writer; what reads or replaces the
// history comes after them.
TEST(EventSinkRejectionWriter, CapturesDuringAWriteBuildOnItAndTheClearingWaitsForIt) {
  SinkWorld world;
  std::mutex hold_lock;
  std::condition_variable released;
  bool held = true;
  const std::thread::id test_thread = std::this_thread::get_id();
  // The writes (on the writer's thread) wait until released; the captures go through.
  world.sink->set_rejection_guard([&](const std::function<int()>& operation) {
    // A capture calls the guard on the test thread and the writer calls it on its own, so the
    // thread id tells them apart. If captures waited here too, the test would block itself,
    // because the same thread has to release the hold.
    if (std::this_thread::get_id() != test_thread) {
      std::unique_lock lock(hold_lock);
      released.wait(lock, [&] { return !held; });
    }
    return operation();
  });
  for (const char* mint : {"MintA", "MintB", "MintC"}) {
    world.sink->add_live_event(world.final_skip(mint));
  }
  // Decided at once: the watchlist hears of each while the first write still waits.
  EXPECT_EQ(world.rejected.size(), 3u);

  // Runs on a second thread because it is expected to block while the write is held, and the test
  // thread must stay free to release it.
  std::future<Json> cleared = std::async(std::launch::async, [&] { return world.sink->clear_rejections(); });
  EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  {
    std::lock_guard lock(hold_lock);
    held = false;
  }
  released.notify_all();
  EXPECT_EQ(cleared.get()["removed"], 3);  // all three were on the disk when it cleared
  EXPECT_EQ(world.rejections(), Json::array());
  // Clearing empties the history but leaves the counts.
  EXPECT_EQ(world.rejection_stats(), (Json{{"paper", 3}}));
}

// A write that fails while later captures wait for the writer: those captures, and those
// that come before the writer reaches them, still land.
TEST(EventSinkRejectionWriter, AFailedWriteKeepsTheRowsHandedAfterIt) {
  SinkWorld world;
  std::mutex gate_lock;
  std::condition_variable gate;
  // Write n may go on once writes_released is at least n. Both counters are guarded by gate_lock
  // and share one condition variable, so a change wakes all waiters and each checks its own
  // number.
  int writes_begun = 0;
  int writes_released = 0;
  const std::thread::id test_thread = std::this_thread::get_id();
  // The writer's writes wait until released, one by one; the first one fails.
  world.sink->set_rejection_guard([&](const std::function<int()>& operation) {
    if (std::this_thread::get_id() == test_thread) {
      return operation();
    }
    int number = 0;
    {
      std::unique_lock lock(gate_lock);
      number = ++writes_begun;
      gate.notify_all();
      gate.wait(lock, [&] { return writes_released >= number; });
    }
    // Returning 0 without running the operation plays the failed write: nothing of it reaches the
    // disk.
    return number == 1 ? 0 : operation();
  });
  const auto await_write = [&](int number) {
    std::unique_lock lock(gate_lock);
    // The time limit turns a write that never begins into a failed assertion instead of a hanging
    // test.
    return gate.wait_for(lock, std::chrono::seconds(20), [&] { return writes_begun >= number; });
  };
  const auto release_write = [&] {
    std::lock_guard lock(gate_lock);
    ++writes_released;
    gate.notify_all();
  };
  world.sink->add_live_event(world.final_skip("MintA"));
  ASSERT_TRUE(await_write(1));
  world.sink->add_live_event(world.final_skip("MintB"));  // handed while the first write is under way
  release_write();                                         // the first write fails
  ASSERT_TRUE(await_write(2));
  world.sink->add_live_event(world.final_skip("MintC"));  // before the writer takes the second
  release_write();
  ASSERT_TRUE(await_write(3));
  release_write();
  world.sink->flush_rejections();
  const Json rows = world.storage.load_json("rejections.json", Json());
  ASSERT_TRUE(rows.is_array());
  std::set<std::string> mints;
  for (const Json& row : rows) {
    mints.insert(row.value("symbol", ""));
  }
  // MintA is expected although its own write never ran, so its row has to arrive with a later one.
  // The clock stands still and the rows share one time, so they are compared as a set.
  EXPECT_EQ(mints, (std::set<std::string>{"MintA", "MintB", "MintC"}));
  EXPECT_EQ(world.storage.load_json("rejection_alert_stats.json", Json()), (Json{{"paper", 3}}));
}

TEST(EventSinkRejectionWriter, TheSinksEndWritesWhatWasHanded) {
  SinkWorld world;
  world.sink->add_live_event(world.final_skip("MintA"));
  world.sink->add_live_event(world.final_skip("MintB"));
  // Destroying the sink must finish the pending writes. The files are then read straight from
  // storage, because rejections() would call the sink that is gone.
  world.sink.reset();
  const Json rows = world.storage.load_json("rejections.json", Json());
  ASSERT_TRUE(rows.is_array());
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(world.storage.load_json("rejection_alert_stats.json", Json()), (Json{{"paper", 2}}));
}

}  // namespace
}  // namespace event_sink_test
}  // namespace tavrin
