/*
 * Drives the work route, the setup watch status and the wall of entered positions through fixed
 * inputs, and compares states, reasons and written rows exactly. A route is given a writer
 * function, and its calls become rows that share one rising sequence number; the in-memory Ledger
 * collects them, while two tests store them in an ActivityRecord on disk. Order matters: head()
 * needs all seven roles passed and a route that has not stopped, and mark_pending() needs head()
 * before it. The later tests hand in the time, positions and journal rows as arguments and look at
 * the returned JSON.
 */
#include "agent_team/room_workflow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "trading_core/activity_record.h"
#include "trading_core/team_tables.h"

namespace tavrin {
namespace room_workflow_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One captured writer call. The members stand in the order of the writer's parameters, which the
// brace initialisation in Ledger::writer relies on: five are strings, so a swap would still
// compile and silently mix up the fields.
struct Row {
  std::string role;
  std::string kind;
  std::string account;
  std::string mint;
  std::string correlation;
  Json payload;
};

// Records every row; throws on the calls whose 1-based number is in `fail_on`.
struct Ledger {
  // Holds successful writes only; a call that throws leaves no row, so the size can fall behind
  // `calls`.
  std::vector<Row> rows;
  std::set<int> fail_on;
  // Counts failed calls too, so the numbers in `fail_on` keep their meaning whatever failed
  // before.
  int calls = 0;

  // The returned function keeps a pointer to this Ledger, so the Ledger has to outlive the route
  // that uses it. The tests declare it before the route, which also destroys it afterwards.
  RouteWriter writer() {
    return [this](const std::string& role, const std::string& kind, const std::string& account,
                  const std::string& mint, const std::string& correlation,
                  const Json& payload) -> std::optional<int64_t> {
      // Counted before the check, so numbering starts at 1: with fail_on = {2} the first call is
      // stored and the second throws before anything is pushed.
      calls += 1;
      if (fail_on.count(calls) > 0) {
        throw std::runtime_error("database is locked");
      }
      rows.push_back({role, kind, account, mint, correlation, payload});
      // The size after the push serves as the row id, so the first stored row returns 1.
      return static_cast<int64_t>(rows.size());
    };
  }

  // Kinds in write order. Comparing the whole list catches an extra or missing row as well as a
  // wrong one.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Row& row : rows) {
      out.push_back(row.kind);
    }
    return out;
  }
  // Index i here and in kinds() describes the same row. The endings table needs both, because a
  // recheck and the block it causes are booked in different rooms.
  std::vector<std::string> roles() const {
    std::vector<std::string> out;
    for (const Row& row : rows) {
      out.push_back(row.role);
    }
    return out;
  }
};

Finding pass(const std::string& role) {
  return Finding{role, true, role + " ok", Json{{"checked", role}}};
}
// The reason is repeated in the evidence under "issue", so payload tests can tell whether a row
// carries the finding's text, its evidence or both.
Finding fail(const std::string& role, const std::string& reason) {
  return Finding{role, false, reason, Json{{"issue", reason}}};
}

// Walks every role the way the entry review does: enter the room, record its first pass.
void pass_all_roles(WorkRoute& route) {
  // On a fresh route each role costs three rows (handoff, work_started, work_completed), so seven
  // roles use sequence numbers 1 to 21. The order of ROLES also decides which room is current
  // afterwards.
  for (std::string_view role : ROLES) {
    route.begin(std::string(role));
    route.finish(pass(std::string(role)));
  }
}

// A fresh route has no earlier room, so its first handoff names "discovery" as the source. One
// begin() writes two rows with consecutive numbers.
TEST(WorkRoute, FirstRoomHandoffComesFromDiscoveryAndCarriesTheRouteIdentity) {
  Ledger ledger;
  WorkRoute route(ledger.writer(), "live", "MintA", "review-1");
  route.begin("setup");

  ASSERT_THAT(ledger.kinds(), ElementsAre("handoff", "work_started"));
  const Row& handoff = ledger.rows[0];
  EXPECT_EQ(handoff.role, "setup");
  EXPECT_EQ(handoff.account, "live");
  EXPECT_EQ(handoff.mint, "MintA");
  EXPECT_EQ(handoff.correlation, "review-1");
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(handoff.payload.dump(),
            R"({"sequence":1,"source":"discovery","destination":"setup","token_state":"in_review",)"
            R"("reason":"Review evidence transferred"})");
  EXPECT_EQ(ledger.rows[1].payload.dump(), R"({"sequence":2,"reason":"Inspecting current evidence"})");
  EXPECT_EQ(route.current(), "setup");
  EXPECT_EQ(route.previous(), "discovery");
  // The route's own state is spelled "review", while the handoff payload above says "in_review";
  // both spellings are checked.
  EXPECT_EQ(route.state(), "review");
}

TEST(WorkRoute, BeginSkipsTheCurrentRoomAndRolesThatPassed) {
  Ledger ledger;
  WorkRoute route(ledger.writer(), "paper", "MintA", "r");
  route.begin("setup");
  route.begin("setup");  // the current room
  route.finish(pass("setup"));
  route.begin("setup");  // already passed
  ASSERT_THAT(ledger.kinds(), ElementsAre("handoff", "work_started", "work_completed"));

  // Three rows exist so far. Entering scale adds a handoff and a work_started at indexes 3 and 4,
  // so the handoff to rule below lands at index 5.
  route.begin("scale");
  ASSERT_EQ(ledger.rows.size(), 5u);
  EXPECT_EQ(ledger.rows[3].kind, "handoff");
  EXPECT_EQ(ledger.rows[3].payload["source"], "setup");
  EXPECT_EQ(ledger.rows[3].payload["destination"], "scale");

  // A hand-off's source is the last room whose first pass was recorded, not the last room entered.
  route.begin("rule");
  EXPECT_EQ(ledger.rows[5].payload["source"], "setup");
}

// One table for the ways a route ends, with the rows each leaves behind.
struct EndingCase {
  const char* name;
  // Acts on a route whose setup room has already passed; a finish() for setup is therefore a
  // recheck, not a first result.
  std::function<void(WorkRoute&)> steps;
  std::string state;
  // Empty while the route is still in review.
  std::string reason;
  std::vector<std::string> kinds;  // rows after the setup room was entered and passed
  // Same length and order as `kinds`.
  std::vector<std::string> roles;
};

TEST(WorkRoute, EndingsTable) {
  // The first halt decides the ending. A failed finding or stop(..., true) gives "blocked", a stop
  // without the flag gives "waiting", and whatever comes later changes neither state nor reason.
  const std::vector<EndingCase> cases = {
      {"failed first pass halts as blocked without a block row",
       [](WorkRoute& r) {
         // The failed first result halts the route through its own work_completed row, so no block
         // row follows it; a failed recheck, further down, does add one.
         r.begin("scale");
         r.finish(fail("scale", "Order exceeds cash"));
       },
       "blocked",
       "Order exceeds cash",
       {"handoff", "work_started", "work_completed"},
       {"scale", "scale", "scale"}},
      {"stop after a failed finding writes nothing and keeps the first reason",
       [](WorkRoute& r) {
         // scale was not entered, yet its finding is booked under scale as a first result. Both
         // stops arrive after the halt, so neither the waiting nor the blocking one leaves a
         // trace.
         r.finish(fail("scale", "Order exceeds cash"));
         r.stop("Review completed without an order; awaiting fresh review");
         r.stop("blocked later", true);
       },
       "blocked",
       "Order exceeds cash",
       {"work_completed"},
       {"scale"}},
      {"failed recheck writes recheck then a block in the current room",
       [](WorkRoute& r) {
         r.begin("scale");
         // The recheck row goes to setup, the role that was examined again, while the block goes
         // to scale, the room the route is in. The stored reason gains the prefix "Setup recheck:
         // ".
         r.finish(fail("setup", "setup no longer triggered"));
       },
       "blocked",
       "Setup recheck: setup no longer triggered",
       {"handoff", "work_started", "recheck", "block"},
       {"scale", "scale", "setup", "scale"}},
      {"passing recheck leaves the route in review",
       [](WorkRoute& r) { r.finish(pass("setup")); },
       "review",
       "",
       {"recheck"},
       {"setup"}},
      {"non-blocking stop waits in the current room",
       [](WorkRoute& r) {
         // Without the blocking flag the stop is written as candidate_wait in the room just
         // entered.
         r.begin("scale");
         r.stop("Waiting for fresh wallet accounting before sizing", false, Json{{"waiting", true}});
       },
       "waiting",
       "Waiting for fresh wallet accounting before sizing",
       {"handoff", "work_started", "candidate_wait"},
       {"scale", "scale", "scale"}},
      {"after a halt findings become diagnostics and notes, rooms and stops write nothing",
       [](WorkRoute& r) {
         // This stop halts the route in setup. The finding that follows is still kept, as a
         // diagnostic under its own role, but it does not move the route on.
         r.stop("Setup not triggered");
         r.finish(pass("scale"));
         r.diagnostic("risk", "Supporting chart/risk evidence updated");
         r.begin("rule");
         r.stop("again", true);
       },
       "waiting",
       "Setup not triggered",
       {"candidate_wait", "diagnostic"},
       {"setup", "scale"}},
  };
  for (const EndingCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ledger ledger;
    WorkRoute route(ledger.writer(), "paper", "MintA", "r");
    route.begin("setup");
    route.finish(pass("setup"));
    // Drops the three setup rows so that each case lists just its own. The route is not reset: its
    // state and sequence carry on.
    ledger.rows.clear();
    c.steps(route);
    EXPECT_EQ(route.state(), c.state);
    EXPECT_EQ(route.reason(), c.reason);
    // halted() has to agree with state(): true for blocked and waiting, false for review.
    EXPECT_EQ(route.halted(), c.state == "blocked" || c.state == "waiting");
    EXPECT_THAT(ledger.kinds(), ElementsAreArray(c.kinds));
    EXPECT_THAT(ledger.roles(), ElementsAreArray(c.roles));
  }
}

// No write fails here, so index and sequence run in step: index 5 holds number 6. Setup takes
// indexes 0 to 2 and scale 3 and 4; recheck, block and the late finding follow.
TEST(WorkRoute, RowsOfRefusalsCarryTheirFields) {
  Ledger ledger;
  WorkRoute route(ledger.writer(), "paper", "MintA", "r");
  route.begin("setup");
  route.finish(pass("setup"));
  route.begin("scale");
  route.finish(fail("setup", "stale"));
  route.finish(fail("flow", "weak demand"));  // after the halt

  const Row& recheck = ledger.rows[5];
  EXPECT_EQ(recheck.payload.dump(),
            R"({"sequence":6,"passed":false,"reason":"stale","evidence":{"issue":"stale"}})");
  // The block wraps the recheck's evidence one level deeper: the inner "evidence" is a key inside
  // the block's own evidence object.
  const Row& block = ledger.rows[6];
  EXPECT_EQ(
      block.payload.dump(),
      R"({"sequence":7,"passed":false,"reason":"Setup recheck: stale","evidence":{"evidence":{"issue":"stale"}}})");
  // A finding after the halt keeps its verdict and reason, but its evidence does not go into the
  // row.
  const Row& late = ledger.rows[7];
  EXPECT_EQ(late.kind, "diagnostic");
  EXPECT_EQ(late.role, "flow");
  EXPECT_EQ(late.payload.dump(), R"({"sequence":8,"passed":false,"reason":"weak demand"})");
}

// The helper's name goes into the payload, while the row's role is a room. A note does not enter
// that room: setup still gets its full three rows afterwards, so the total is 1 + 3 + 2 + 1 = 7.
TEST(WorkRoute, DiagnosticNotesGoToTheCurrentRoomOrSetup) {
  Ledger ledger;
  WorkRoute route(ledger.writer(), "live", "MintA", "r");
  route.diagnostic("scout", "Supporting chart/risk evidence updated", Json{{"duration_seconds", 0.25}});
  route.begin("setup");
  route.finish(pass("setup"));
  route.begin("scale");
  route.diagnostic("platform_restrictions", "allowed");

  ASSERT_EQ(ledger.rows.size(), 7u);
  EXPECT_EQ(ledger.rows[0].role, "setup");
  EXPECT_EQ(ledger.rows[0].payload.dump(),
            R"({"sequence":1,"helper":"scout","reason":"Supporting chart/risk evidence updated",)"
            R"("evidence":{"duration_seconds":0.25}})");
  EXPECT_EQ(ledger.rows[6].role, "scale");
  // Evidence left out of the call is written as an empty object, so the key is still present.
  EXPECT_EQ(ledger.rows[6].payload["evidence"], Json::object());
}

// One route lacks the exit role, the other passed all seven and was then blocked. Both must be
// refused before anything changes, so that a caller who catches the error finds the route as it
// was.
TEST(WorkRoute, HeadRefusesAnIncompleteOrHaltedRouteAndWritesNothing) {
  for (bool halt : {false, true}) {
    SCOPED_TRACE(halt ? "halted" : "six of seven");
    Ledger ledger;
    WorkRoute route(ledger.writer(), "paper", "MintA", "r");
    if (halt) {
      pass_all_roles(route);
      route.stop("quote moved", true);
    } else {
      for (std::string_view role : ROLES) {
        if (role != "exit") {
          route.begin(std::string(role));
          route.finish(pass(std::string(role)));
        }
      }
    }
    // Taken just before head(), so the comparisons below measure that call alone. The sequence is
    // included because a number could be used up without a row appearing.
    const std::size_t before = ledger.rows.size();
    const std::string state = route.state();
    const int64_t sequence = route.sequence();
    // A plain try block rather than EXPECT_THROW, because the message is checked too. FAIL()
    // leaves the test if head() returns normally.
    try {
      route.head();
      FAIL() << "head accepted the route";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Incomplete or blocked candidate cannot be delivered to Head of the floor");
    }
    EXPECT_EQ(ledger.rows.size(), before);
    EXPECT_EQ(route.state(), state);
    EXPECT_EQ(route.sequence(), sequence);
  }
}

// One route goes from ready to pending to blocked, a second from ready to waiting. mark_pending()
// tells by its result whether it took effect: false before head(), true from ready, false once
// blocked.
TEST(WorkRoute, HeadThenStopsAndPendingAreRecordedInRule) {
  Ledger ledger;
  WorkRoute route(ledger.writer(), "live", "MintA", "r");
  pass_all_roles(route);
  EXPECT_FALSE(route.mark_pending());  // not yet handed to Head
  route.head();
  EXPECT_EQ(route.state(), "ready");
  // head() books its row under rule but does not move the route: audit, the room entered last,
  // stays current.
  EXPECT_EQ(route.current(), "audit");
  const Row& head = ledger.rows.back();
  EXPECT_EQ(head.role, "rule");
  EXPECT_EQ(head.kind, "head_ready");
  // Seven roles wrote 21 rows, so this is number 22. The row reports passed checks and no order,
  // hence both submitted and filled are false.
  EXPECT_EQ(head.payload.dump(),
            R"({"sequence":22,"source":"audit","destination":"head",)"
            R"("reason":"All seven roles passed; execution adapter must still submit and confirm",)"
            R"("submitted":false,"filled":false,"passed":true})");

  // emit() writes the row the caller describes; moving the route to pending is the separate call
  // after it.
  route.emit(
      "rule", "order_pending",
      Json{{"reason", "Buy submitted; awaiting confirmation"}, {"submitted", true}, {"filled", false}});
  EXPECT_TRUE(route.mark_pending());
  EXPECT_EQ(route.state(), "pending");

  route.stop("Buy not confirmed", true);
  EXPECT_EQ(route.state(), "blocked");
  EXPECT_FALSE(route.mark_pending());
  EXPECT_EQ(route.state(), "blocked");
  EXPECT_EQ(ledger.rows.back().kind, "block");
  EXPECT_EQ(ledger.rows.back().role, "audit");  // a stop after "pending" stays in the room entered last

  // A fresh route, since the first one is halted. A stop from ready, before mark_pending(), is
  // booked in rule and makes rule the current room, unlike the stop from pending above.
  Ledger after_head;
  WorkRoute ready(after_head.writer(), "live", "MintA", "r2");
  pass_all_roles(ready);
  ready.head();
  ready.stop("Current-price entry declined: quote too old");
  EXPECT_EQ(ready.state(), "waiting");
  EXPECT_EQ(ready.current(), "rule");
  EXPECT_EQ(after_head.rows.back().kind, "candidate_wait");
  EXPECT_EQ(after_head.rows.back().role, "rule");
}

TEST(WorkRoute, SequenceSkipsTheNumberOfAFailedWrite) {
  Ledger ledger;
  ledger.fail_on = {2};
  WorkRoute route(ledger.writer(), "paper", "MintA", "r");
  // The second row (work_started) fails: the error reaches the caller, the number stays used.
  EXPECT_THROW(route.begin("setup"), std::runtime_error);
  EXPECT_EQ(route.sequence(), 2);
  // The room is current although its work_started row is missing, so the caller can carry on with
  // finish().
  EXPECT_EQ(route.current(), "setup");
  route.finish(pass("setup"));
  route.begin("scale");

  std::vector<int64_t> numbers;
  for (const Row& row : ledger.rows) {
    numbers.push_back(row.payload["sequence"].get<int64_t>());
  }
  // Number 2 went to the refused row. The finding takes 3 and entering scale takes 4 and 5; using
  // 2 again would hide the loss.
  EXPECT_THAT(numbers, ElementsAre(1, 3, 4, 5));
  EXPECT_EQ(route.state(), "review");
  EXPECT_EQ(route.completed(), std::set<std::string>{"setup"});
}

// The writer's result is passed through unchanged, including nullopt from a writer that has no id
// to give. No room has to be entered before emit().
TEST(WorkRoute, EmitReturnsTheWritersResult) {
  WorkRoute route([](const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, const Json&) -> std::optional<int64_t> { return std::nullopt; },
                  "paper", "MintA", "r");
  EXPECT_EQ(route.emit("rule", "order_pending"), std::nullopt);
  Ledger ledger;
  WorkRoute counted(ledger.writer(), "paper", "MintA", "r");
  EXPECT_EQ(counted.emit("rule", "order_pending"), 1);
  EXPECT_EQ(counted.emit("rule", "order_pending"), 2);
}

// A private folder removed after the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device seed;
    // Two random numbers in the name make it unlikely that runs side by side share a folder.
    path = std::filesystem::temp_directory_path() /
           ("tavrin-route-" + std::to_string(seed()) + std::to_string(seed()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload reports a failure through its argument instead of throwing, which
    // matters in a destructor: an exception leaving it would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

TEST(WorkRoute, RowsReachTheActivityLedgerAndARefusedRowLeavesAGap) {
  // Declared first, so it is destroyed last, after the record whose file lies inside it.
  TempDir dir;
  ManualClock clock;
  ActivityRecord ledger(dir.path / "eight_bot_activity.sqlite3", clock);
  WorkRoute route(ledger_writer(ledger), "paper", "MintA", "review-9");
  route.begin("setup");
  // The ledger refuses a non-finite number: the error reaches the caller and the finding is not taken.
  Finding unencodable{"setup", true, "ok", Json{{"ratio", std::numeric_limits<double>::quiet_NaN()}}};
  // The refused write has already taken number 3, so the repeated finish() gets 4 and the stop
  // gets 5.
  EXPECT_THROW(route.finish(unencodable), ValueError);
  EXPECT_TRUE(route.completed().empty());
  route.finish(pass("setup"));
  route.stop("Review completed without an order; awaiting fresh review");

  Json rows = ledger.since("paper");
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> kinds;
  std::vector<int64_t> numbers;
  for (const Json& row : rows) {
    kinds.push_back(row["kind"].get<std::string>());
    numbers.push_back(row["payload"]["sequence"].get<int64_t>());
    EXPECT_EQ(row["correlation"], "review-9");
    EXPECT_EQ(row["mint"], "MintA");
    EXPECT_EQ(row["role"], "setup");
    // The payload dumps in the tests above hold no workflow_version, so it is added after the
    // route has handed the row over.
    EXPECT_EQ(row["payload"]["workflow_version"], 3);
  }
  EXPECT_THAT(kinds, ElementsAre("handoff", "work_started", "work_completed", "candidate_wait"));
  EXPECT_THAT(numbers, ElementsAre(1, 2, 4, 5));
  EXPECT_TRUE(ledger.since("live").empty());
}

// A route written through the held writer leaves the same rows as one written row by row
// (fields, payloads, the step's own time), but none of them before the flush; a refused row
// still fails at its own step; rows after the flush are written at once.
TEST(HeldRouteWriter, HoldsTheRowsUntilTheFlushAndWritesWhatTheRowByRowWriterWrites) {
  TempDir dir;
  ManualClock clock;
  ActivityRecord direct(dir.path / "direct.sqlite3", clock);
  ActivityRecord held(dir.path / "held.sqlite3", clock);
  // The trailing return type is needed: without it the lambda would return an ActivityRecord by
  // value. The captured reference also means that `held` has to outlive the writer.
  HeldRouteWriter writer = held_ledger_writer([&held]() -> const ActivityRecord& { return held; });
  WorkRoute by_row(ledger_writer(direct), "paper", "MintA", "review-9");
  WorkRoute holding(writer.write, "paper", "MintA", "review-9");

  // Seven rows result: two for entering setup, the note, the finding, two for entering scale and
  // the stop. The refused finding adds none but takes number 7, so the stop carries 8 on both
  // routes.
  const std::vector<std::function<void(WorkRoute&)>> steps = {
      [](WorkRoute& r) { r.begin("setup"); },
      [](WorkRoute& r) { r.diagnostic("scout", "Supporting chart/risk evidence updated", Json{{"duration_seconds", 0.2}}); },
      [](WorkRoute& r) { r.finish(pass("setup")); },
      [](WorkRoute& r) { r.begin("scale"); },
      [](WorkRoute& r) {
        Finding unencodable{"scale", true, "ok", Json{{"ratio", std::numeric_limits<double>::quiet_NaN()}}};
        EXPECT_THROW(r.finish(unencodable), ValueError);
      },
      [](WorkRoute& r) { r.stop("Review completed without an order; awaiting fresh review"); },
  };
  for (const auto& step : steps) {
    // Both routes see the same time within a step, and each step has a different one. A flush that
    // stamped rows with its own time would give all seven the last step's time and fail the ts
    // comparison.
    clock.advance_ms(250);
    step(by_row);
    step(holding);
  }
  EXPECT_TRUE(held.since("paper").empty());

  writer.flush();
  const Json written = held.since("paper");
  const Json expected = direct.since("paper");
  ASSERT_EQ(written.size(), 7u);
  ASSERT_EQ(written.size(), expected.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    // The id is not in this list: it belongs to each record's own numbering.
    for (const char* field : {"ts", "account", "mint", "role", "kind", "correlation", "payload"}) {
      EXPECT_EQ(written[i][field], expected[i][field]) << "row " << i << " field " << field;
    }
  }

  const std::optional<int64_t> id = holding.emit("rule", "order_pending", Json{{"signature", "sig"}});
  ASSERT_TRUE(id.has_value());
  // The second argument is the id to start after, so the query returns only what was written since
  // the flush.
  const Json after = held.since("paper", written.back()["id"].get<int64_t>());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["id"], *id);
  EXPECT_EQ(after[0]["kind"], "order_pending");
  writer.flush();  // nothing held: writes nothing more
  EXPECT_EQ(held.since("paper").size(), 8u);
}

// ------------------------------------------------------------------------------------------

TokenRecord quoted(std::optional<std::string> status, std::optional<int64_t> updated_at) {
  TokenRecord token;
  token.mint = "MintA";
  // Both optionals are passed on as they are, so a missing status or stamp stays distinct from an
  // empty text or 0.
  token.quote_validation_status = std::move(status);
  token.price_updated_at = updated_at;
  return token;
}

// Quote status is judged first, then the age of its stamp, then the trigger. The waiting cases all
// use a triggered setup, so it is the quote alone that holds them back.
TEST(SetupWatchStatus, ReadinessTable) {
  // In milliseconds, like the stamps. An age of 15,000 is still accepted and 15,001 is not; a
  // stamp one millisecond ahead gives a negative age and is refused as well.
  const int64_t now = 1'700'000'100'000;
  const Json triggered = {{"triggered", true}, {"reason", "EMA cross confirmed"}};
  const Json forming = {{"triggered", false}, {"reason", "Waiting for crossover"}};
  struct Case {
    const char* name;
    TokenRecord token;
    Json setup;
    bool passed;
    std::string state;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"conflict", quoted("conflict", now), triggered, false, "WAITING",
       "Waiting for a validated quote — conflicting price sources"},
      {"awaiting", quoted("awaiting", now), triggered, false, "WAITING", "Waiting for a validated quote"},
      {"no status yet", quoted(std::nullopt, now), triggered, false, "WAITING",
       "Waiting for a validated quote"},
      {"exactly 15 s old", quoted("validated", now - 15000), triggered, true, "QUALIFIED",
       "EMA cross confirmed · awaiting review"},
      {"15 s and 1 ms old", quoted("validated", now - 15001), triggered, false, "WAITING",
       "Waiting for a fresh accepted quote (within 15 seconds)"},
      {"stamped in the future", quoted("validated", now + 1), triggered, false, "WAITING",
       "Waiting for a fresh accepted quote (within 15 seconds)"},
      {"missing stamp", quoted("validated", std::nullopt), triggered, false, "WAITING",
       "Waiting for a fresh accepted quote (within 15 seconds)"},
      {"fresh, not triggered", quoted("validated", now - 2000), forming, false, "WATCHING",
       "Waiting for crossover"},
      {"setup without reason", quoted("validated", now), Json::object(), false, "WATCHING",
       "Waiting for selected-strategy chart evidence"},
      {"triggered given as text is not a trigger", quoted("validated", now),
       Json{{"triggered", "true"}, {"reason", "x"}}, false, "WATCHING", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json status = setup_watch_status(c.token, c.setup, now);
    EXPECT_EQ(status, (Json{{"passed", c.passed}, {"state", c.state}, {"reason", c.reason}}));
  }
}

TEST(SetupWatchStatus, UnreadableStampIsStale) {
  TokenRecord token = token_from_json(
      Json{{"mint", "MintA"}, {"quote_validation_status", "validated"}, {"price_updated_at", "soon"}});
  // With now at 1,000 ms, a stamp read as 0 would be one second old and count as fresh. The stale
  // result shows that "soon" is treated as no stamp, not as zero.
  Json status = setup_watch_status(token, Json{{"triggered", true}}, 1'000);
  EXPECT_EQ(status["state"], "WAITING");
  EXPECT_EQ(status["reason"], "Waiting for a fresh accepted quote (within 15 seconds)");
}

// ------------------------------------------------------------------------------------------

Json open_row(const std::string& mint, const std::string& trade_id, const std::string& timestamp,
              double price) {
  // Quantity, ticker and strategy differ from those in paper_position(), so a test can tell which
  // side a wall value came from.
  return Json{{"account", "paper"},   {"action", "OPEN"},       {"mint", mint},
              {"trade_id", trade_id}, {"timestamp", timestamp}, {"price", price},
              {"quantity", 100.0},    {"token_ticker", "ROW"},  {"strategy", "primary_ema_cross"}};
}

Json paper_position(const std::string& mint, const std::string& trade_id) {
  // symbol repeats the mint, while token_ticker holds a readable name. A wall entry showing "AAA"
  // therefore proves that the ticker goes ahead of the symbol.
  return Json{{"symbol", mint},
              {"mint", mint},
              {"trade_id", trade_id},
              {"quantity", 50.0},
              {"real_market", true},
              {"token_ticker", "AAA"},
              {"strategy", "primary_momentum_breakout"}};
}

// Keeps the order of the wall, so the result can be used to check sorting.
std::vector<std::string> mints_of(const std::vector<Json>& wall) {
  std::vector<std::string> out;
  for (const Json& entry : wall) {
    out.push_back(entry["mint"].get<std::string>());
  }
  return out;
}

// Both rows carry the trade id; the one from 10:05 is newer and supplies the entry time and the
// price 2.0. The position's own quantity 50, ticker and strategy win over the row's values.
TEST(EnteredPositions, WallEntryFieldsComeFromThePositionThenTheNewestMatchingRow) {
  std::vector<Json> rows = {open_row("M1", "paper:1", "2024-05-01T10:00:00.000000+00:00", 1.0),
                            open_row("M1", "paper:1", "2024-05-01T10:05:00.000000+00:00", 2.0)};
  Json position = paper_position("M1", "paper:1");
  std::vector<Json> wall = entered_positions({position}, rows, "paper");
  ASSERT_EQ(wall.size(), 1u);
  EXPECT_EQ(wall[0].dump(),
            R"({"mint":"M1","trade_id":"paper:1","signature":null,"symbol":"AAA",)"
            R"("entered_at":"2024-05-01T10:05:00.000000+00:00","entry_price":2.0,"quantity":50.0,)"
            R"("strategy":"primary_momentum_breakout","status":"entered","manual":false})");

  // Without its own fields the position borrows the row's; a null quantity stays on the wall.
  Json bare = Json{{"mint", "M1"}, {"trade_id", "paper:1"}, {"real_market", true}, {"quantity", nullptr}};
  // The null quantity is kept and not replaced by the row's 100. A quantity key that is missing
  // altogether is filled from the row, as the live test below shows.
  wall = entered_positions({bare}, rows, "paper");
  ASSERT_EQ(wall.size(), 1u);
  EXPECT_EQ(wall[0]["symbol"], "ROW");
  EXPECT_EQ(wall[0]["strategy"], "primary_ema_cross");
  EXPECT_TRUE(wall[0]["quantity"].is_null());
}

TEST(EnteredPositions, LeftOffTable) {
  const std::vector<Json> rows = {open_row("M1", "paper:1", "2024-05-01T10:00:00Z", 1.0)};
  struct Case {
    const char* name;
    // Edits one of the two, so the other side stays a valid partner and cannot be the cause of the
    // empty wall.
    std::function<void(Json& position, Json& row)> change;
  };
  // Status text is matched without regard to case, as "Pending" and "CANCELLED" show. A flag is no
  // quantity, although true could be read as 1.
  const std::vector<Case> cases = {
      {"paper position not on the real market", [](Json& p, Json&) { p["real_market"] = false; }},
      {"paper position without real_market", [](Json& p, Json&) { p.erase("real_market"); }},
      {"manual position", [](Json& p, Json&) { p["manual"] = true; }},
      {"pending position", [](Json& p, Json&) { p["status"] = "Pending"; }},
      {"journal entry pending", [](Json&, Json& r) { r["status"] = "pending"; }},
      {"journal entry cancelled", [](Json&, Json& r) { r["status"] = "CANCELLED"; }},
      {"journal entry unconfirmed", [](Json&, Json& r) { r["confirmed"] = false; }},
      {"manual journal entry", [](Json&, Json& r) { r["manual"] = true; }},
      {"journal entry of the other account", [](Json&, Json& r) { r["account"] = "live"; }},
      {"journal row is a close", [](Json&, Json& r) { r["action"] = "CLOSE"; }},
      {"no row with its trade id", [](Json& p, Json&) { p["trade_id"] = "paper:2"; }},
      {"quantity 0", [](Json& p, Json&) { p["quantity"] = 0; }},
      {"quantity negative", [](Json& p, Json&) { p["quantity"] = -3.0; }},
      {"quantity unreadable text", [](Json& p, Json&) { p["quantity"] = "lots"; }},
      {"quantity a flag", [](Json& p, Json&) { p["quantity"] = true; }},
      {"position without mint or symbol",
       [](Json& p, Json&) {
         // Both keys have to go: removing just the mint would leave the same value in symbol.
         p.erase("mint");
         p.erase("symbol");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json position = paper_position("M1", "paper:1");
    // Copied for each case, so one change does not leak into the next.
    Json row = rows[0];
    c.change(position, row);
    EXPECT_TRUE(entered_positions({position}, {row}, "paper").empty());
  }
  // The unchanged fixture does stand on the wall, so each case above tests its own change.
  EXPECT_EQ(entered_positions({paper_position("M1", "paper:1")}, rows, "paper").size(), 1u);
}

TEST(EnteredPositions, LivePositionsMatchBySignatureOrTimestampAndSortNewestFirst) {
  // BUY opens a position just as OPEN does, and the third row names its token by symbol alone.
  // Without a signature, that row can be matched only by its time.
  std::vector<Json> rows = {
      {{"account", "live"},
       {"action", "BUY"},
       {"mint", "L1"},
       {"signature", "sig1"},
       {"timestamp", "2024-05-01T09:00:00Z"},
       {"price", 0.5},
       {"status", "confirmed"},
       {"quantity", "12.5"}},
      {{"account", "live"},
       {"action", "OPEN"},
       {"mint", "L2"},
       {"signature", "sig2"},
       {"timestamp", "2024-05-01T11:00:00Z"},
       {"price", 0.7}},
      {{"account", "live"},
       {"action", "OPEN"},
       {"symbol", "L3"},
       {"timestamp", "2024-05-01T10:00:00Z"},
       {"price", 0.9}},
  };
  // The last position has the time of the L2 row but another signature, and it gets no entry of
  // its own: four positions give three entries.
  std::vector<Json> positions = {
      {{"mint", "L1"}, {"signature", "sig1"}},  // quantity from the row (numeric text)
      {{"mint", "L3"}, {"timestamp", "2024-05-01T10:00:00Z"}, {"quantity", 3}},
      {{"mint", "L2"}, {"signature", "sig2"}, {"quantity", 4}, {"token_name", "Two"}},
      {{"mint", "L2"}, {"timestamp", "2024-05-01T11:00:00Z"}, {"signature", "other"}, {"quantity", 1}},
  };
  std::vector<Json> wall = entered_positions(positions, rows, "live");
  EXPECT_THAT(mints_of(wall), ElementsAre("L2", "L3", "L1"));
  EXPECT_EQ(wall[0]["symbol"], "Two");
  EXPECT_EQ(wall[0]["signature"], "sig2");
  EXPECT_EQ(wall[1]["symbol"], "L3");
  // Borrowed from the row and left as text; it is not converted to a number on the way to the
  // wall.
  EXPECT_EQ(wall[2]["quantity"], "12.5");
  EXPECT_EQ(wall[2]["entry_price"], 0.5);
  // Live positions need no real_market flag.
  EXPECT_TRUE(entered_positions(positions, rows, "paper").empty());
}

}  // namespace
}  // namespace room_workflow_test
}  // namespace tavrin
