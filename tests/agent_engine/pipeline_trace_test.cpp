/*
 * Drives a pipeline trace on a manual clock and checks its two records. The first is an event log:
 * entering a stage or finishing a run appends an event, stages must come in the order of STAGES,
 * and entering scout opens a run. The second is a table of setup rows keyed by account and mint,
 * where a signature of state, policy and blockers decides whether an observation counts as a
 * change. Both have a fixed capacity, 512 events and 256 rows, so some tests fill them one past
 * the limit and look at what was dropped.
 */
#include "agent_engine/pipeline_trace.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/errors.h"

namespace pipeline_trace_test {
namespace {

using tavrin::Json;
using tavrin::ManualClock;
using tavrin::PipelineTrace;
using tavrin::STAGES;

// last_stage is an index and is included, so 3 makes four entries, STAGES[0] to STAGES[3].
// Starting from index 0 matters, because a stage is refused unless the one before it was entered.
void run_to(PipelineTrace& trace, const std::string& mint, std::size_t last_stage, int64_t generation = 0) {
  for (std::size_t i = 0; i <= last_stage; ++i) {
    trace.enter(STAGES[i], mint, generation);
  }
}

TEST(PipelineTraceStages, OutOfOrderEntryIsRefusedAndRecordsNothing) {
  ManualClock clock;
  PipelineTrace trace(clock);
  try {
    trace.enter("context", "MintA");
    FAIL() << "context without scout was accepted";
  } catch (const tavrin::RuntimeError& error) {
    EXPECT_EQ(std::string(error.what()), "Out-of-order pipeline stage: context for MintA");
  }
  EXPECT_TRUE(trace.snapshot().empty());

  trace.enter("scout", "MintA");
  EXPECT_THROW(trace.enter("crowd", "MintA"), tavrin::RuntimeError);  // skips context
  EXPECT_THROW(trace.enter("scout-ish", "MintA"), tavrin::RuntimeError);
  trace.enter("context", "MintA");
  EXPECT_THROW(trace.enter("context", "MintA"), tavrin::RuntimeError);  // no repeats
  // Five calls, two events: the three refused entries left nothing, and the first two refusals did
  // not disturb the run, which still accepted context after them.
  ASSERT_EQ(trace.snapshot().size(), 2u);
  EXPECT_EQ(trace.snapshot().back().stage, "context");
}

TEST(PipelineTraceStages, RunsKeepTheirIdAndScoutGeneration) {
  ManualClock clock;
  PipelineTrace trace(clock);
  trace.enter("scout", "MintA", 7);
  // The 9 given here is ignored: a run takes its generation from its scout entry, so this event
  // carries 7.
  trace.enter("context", "MintA", 9);
  trace.enter("scout", "MintA", 8);  // a new run; the first leaves no closing event
  const auto events = trace.snapshot();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].run_id, trace.epoch() + ":1");
  EXPECT_EQ(events[1].run_id, events[0].run_id);
  EXPECT_EQ(events[1].generation, 7);
  // The id is the epoch and the number of the event that opened the run. This is the second run
  // but the third event, hence 3 and not 2.
  EXPECT_EQ(events[2].run_id, trace.epoch() + ":3");
  EXPECT_EQ(events[2].generation, 8);
  for (const auto& event : events) {
    EXPECT_EQ(event.kind, "enter");
  }
}

TEST(PipelineTraceStages, FinishingClosesTheRunByTheStageItReached) {
  // The run closes as done only when it reached index 6 and was not marked failed; stopping
  // earlier counts as failed even with the flag false.
  const struct {
    const char* name;
    std::size_t reached;
    bool failed;
    const char* kind;
  } cases[] = {
      {"levels not failed", 3, false, "failed"},
      {"final decision not failed", 6, false, "done"},
      {"final decision failed", 6, true, "failed"},
      {"scout failed", 0, true, "failed"},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    PipelineTrace trace(clock);
    run_to(trace, "MintA", c.reached, 4);
    trace.finish("MintA", c.failed, "outcome");
    const auto events = trace.snapshot();
    // There are reached + 1 entries and one closing event: a run stopped at index 3 leaves five.
    ASSERT_EQ(events.size(), c.reached + 2) << c.name;
    EXPECT_EQ(events.back().kind, c.kind) << c.name;
    EXPECT_EQ(events.back().stage, STAGES[c.reached]) << c.name;
    EXPECT_EQ(events.back().generation, 4) << c.name;
    EXPECT_EQ(events.back().reason, std::optional<std::string>("outcome")) << c.name;
    trace.finish("MintA");  // the run is gone
    EXPECT_EQ(trace.snapshot().size(), c.reached + 2) << c.name;
  }
}

TEST(PipelineTraceStages, LongReasonIsCutTo600) {
  ManualClock clock;
  PipelineTrace trace(clock);
  trace.finish("Nobody", true, "x");
  EXPECT_TRUE(trace.snapshot().empty());
  trace.enter("scout", "MintA");
  trace.finish("MintA", true, std::string(700, 'r'));
  EXPECT_EQ(trace.snapshot().back().reason->size(), 600u);
}

TEST(PipelineTraceStages, RingKeepsTheNewest512Events) {
  ManualClock clock;
  PipelineTrace trace(clock);
  for (int i = 0; i < 513; ++i) {
    // Every mint opens its own run here, so 513 entries are 513 events; the ring drops number 1
    // and starts at number 2.
    trace.enter("scout", "Mint" + std::to_string(i));
  }
  const auto events = trace.snapshot();
  ASSERT_EQ(events.size(), 512u);
  EXPECT_EQ(events.front().seq, 2);
  EXPECT_EQ(events.back().seq, 513);
}

Json setup_row(const std::string& mint, int64_t checked_at, const std::string& state = "WATCHING",
               const char* account = "paper") {
  return Json{{"mint", mint}, {"account", account}, {"state", state}, {"policy", "p1"},
              {"checked_at", checked_at}, {"blockers", Json::array({"volume"})}};
}

TEST(PipelineTraceSetupRows, SignatureDecidesChangeAndKeepsStateSince) {
  ManualClock clock;
  PipelineTrace trace(clock);
  EXPECT_TRUE(trace.observe_setup(setup_row("MintA", 1000)));
  Json later = setup_row("MintA", 2000);
  later["reason"] = "new reason";  // not part of the signature
  // False means the signature is the same, not that the row was dropped: the new checked_at and
  // reason are stored, while state_since stays at 1000.
  EXPECT_FALSE(trace.observe_setup(later));
  auto rows = trace.setup_snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["checked_at"], 2000);
  EXPECT_EQ(rows[0]["reason"], "new reason");
  EXPECT_EQ(rows[0]["state_since"], 1000);
  EXPECT_EQ(rows[0]["first_seen"], 1000);

  // The rows build on each other: the policy row keeps PREPARED and the blockers row keeps p2, so
  // each differs from the row stored before it in one signature part.
  const struct {
    const char* name;
    Json row;
  } changes[] = {
      {"state", setup_row("MintA", 3000, "PREPARED")},
      {"policy", [] { Json r = setup_row("MintA", 4000, "PREPARED"); r["policy"] = "p2"; return r; }()},
      {"blockers", [] { Json r = setup_row("MintA", 5000, "PREPARED"); r["policy"] = "p2"; r.erase("blockers"); return r; }()},
  };
  for (const auto& c : changes) {
    EXPECT_TRUE(trace.observe_setup(c.row)) << c.name;
    rows = trace.setup_snapshot();
    EXPECT_EQ(rows[0]["state_since"], c.row["checked_at"]) << c.name;
    EXPECT_EQ(rows[0]["first_seen"], 1000) << c.name;
  }
  // Absent and empty blockers are the same signature.
  Json empty = setup_row("MintA", 6000, "PREPARED");
  empty["policy"] = "p2";
  empty["blockers"] = Json::array();
  EXPECT_FALSE(trace.observe_setup(empty));
}

TEST(PipelineTraceSetupRows, AccountsAreSeparateKeysAndOrderIsFirstStored) {
  ManualClock clock;
  PipelineTrace trace(clock);
  trace.observe_setup(setup_row("MintA", 1, "WATCHING", "live"));
  trace.observe_setup(setup_row("MintB", 2));
  Json no_account = setup_row("MintA", 3);
  no_account.erase("account");
  trace.observe_setup(no_account);                             // "paper" by default
  trace.observe_setup(setup_row("MintA", 4, "TRIGGERED", "live"));  // replaced in place
  const auto rows = trace.setup_snapshot();
  // Four observations, three rows: live MintA is replaced where it stood, and the row without an
  // account is a separate paper MintA at the end.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["state"], "TRIGGERED");
  EXPECT_EQ(rows[1]["mint"], "MintB");
  EXPECT_EQ(rows[2]["mint"], "MintA");
  EXPECT_THROW(trace.observe_setup(Json{{"mint", "MintC"}}), tavrin::ValueError);
}

TEST(PipelineTraceSetupRows, The257thKeyEvictsTheOldestCheck) {
  ManualClock clock;
  PipelineTrace trace(clock);
  // Checked times out of insertion order: the oldest check is the tenth key stored.
  for (int i = 0; i < 256; ++i) {
    // Only i = 9 gets the time 5; the rest run from 1000 to 1255, so eviction by position would
    // take Mint0 and eviction by time takes Mint9.
    trace.observe_setup(setup_row("Mint" + std::to_string(i), i == 9 ? 5 : 1000 + i));
  }
  trace.observe_setup(setup_row("MintNew", 9999));
  const auto rows = trace.setup_snapshot();
  ASSERT_EQ(rows.size(), 256u);
  for (const auto& row : rows) {
    EXPECT_NE(row["mint"], "Mint9");
  }
  EXPECT_EQ(rows.front()["mint"], "Mint0");
  EXPECT_EQ(rows.back()["mint"], "MintNew");
}

TEST(PipelineTraceSetupRows, EvictionFollowsTheLatestCheckThenTheStoredOrder) {
  ManualClock clock;
  PipelineTrace trace(clock);
  // Every key checked at the same time: the first stored goes first. A later check of a key
  // keeps its place in the list but not its place in the eviction order.
  for (int i = 0; i < 256; ++i) {
    trace.observe_setup(setup_row("Mint" + std::to_string(i), 1000));
  }
  // Mint0 now has the time 2000, so among the 255 keys still at 1000 Mint1 is the first stored and
  // the next to go.
  trace.observe_setup(setup_row("Mint0", 2000));
  trace.observe_setup(setup_row("MintNew", 3000));
  const auto rows = trace.setup_snapshot();
  ASSERT_EQ(rows.size(), 256u);
  EXPECT_EQ(rows.front()["mint"], "Mint0");
  EXPECT_EQ(rows.front()["checked_at"], 2000);
  EXPECT_EQ(rows[1]["mint"], "Mint2");
  EXPECT_FALSE(trace.setup_row("paper", "Mint1").has_value());
  EXPECT_EQ(trace.stored_setup_row("paper", "Mint2")->value("mint", ""), "Mint2");
  EXPECT_EQ(trace.stored_setup_row("paper", "Mint1"), nullptr);
  // The evicted key stored again is a new key at the end; the next eviction takes the oldest
  // check, in stored order among equals.
  trace.observe_setup(setup_row("Mint1", 4000));
  // Storing Mint1 again makes 257 keys once more, and Mint2 is now the first stored of those at
  // 1000.
  EXPECT_EQ(trace.setup_snapshot().back()["mint"], "Mint1");
  EXPECT_FALSE(trace.setup_row("paper", "Mint2").has_value());
  EXPECT_TRUE(trace.setup_row("paper", "Mint3").has_value());
}

}  // namespace
}  // namespace pipeline_trace_test
