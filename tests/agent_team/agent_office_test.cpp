/*
 * Exercises AgentControl from outside: chat messages become replies, change requests or token
 * scans, requests wait as pending until they are decided, and a snapshot supplies the evidence for
 * status replies and scores. A typical test builds an Office, gives it a message, request or
 * snapshot, then checks both the returned Json and the records read back with rows. Approving a
 * request runs the apply callback, which the fixture records or makes fail. Ages are measured
 * against the test runtime's clock, so tests create staleness by advancing it or by writing the
 * updated field. A scan needs a snapshot first, and decide needs the id that request_change or
 * chat returned.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_team/agent_office.h"
#include "kit/test_runtime.h"
#include "platform/errors.h"

namespace tavrin {
namespace agent_office_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* BATCH_REPLY =
    "I prepared a scan-batch change to 8. Review it on Agent Requests. Nothing has changed yet.";

// The office on a private data folder, with an apply callback that records its calls and can
// be told to refuse.
struct Office {
  // Member order matters: path and office are initialised from rt, and reverse destruction closes
  // the office while its data folder and clock still exist.
  kit::TestRuntime rt;
  std::vector<std::pair<std::string, int64_t>> applied;
  // While set, each approval that reaches the callback throws this text as a ValueError. It stays
  // set until a test clears it.
  std::optional<std::string> refuse;
  std::filesystem::path path = rt.data_dir() / "office" / std::string(AGENT_OFFICE_FILE);
  // The callback captures this, so an Office must stay where it was built; a copy or move would
  // leave the callback pointing at the old object.
  AgentControl office{path,
                      [this](const std::string& key, int64_t value) {
                        // Throws before recording, so applied holds just the changes that were
                        // accepted.
                        if (refuse) {
                          throw ValueError(*refuse);
                        }
                        applied.emplace_back(key, value);
                      },
                      rt.clock()};

  // A fresh token (quote 1 s old) with the given evidence.
  Json token(const std::string& symbol, double liquidity, double move, double price = 0.01) {
    // The time is fixed when the token is built, so advancing the clock afterwards ages the quote
    // beyond one second.
    return Json{{"symbol", symbol},
                {"price", price},
                {"liquidity", liquidity},
                {"move", move},
                {"updated", rt.clock().now_ms() - 1000}};
  }

  // Turns a ValueError into its text so that a test can compare it directly. Another exception
  // type passes through and fails the test, and a call that succeeds yields a text that matches no
  // expected refusal.
  std::string refusal(const std::function<void()>& call) {
    try {
      call();
    } catch (const ValueError& error) {
      return error.what();
    }
    return "no refusal";
  }

  // Counts rows in the database file through a second connection, because rows returns at most 100
  // records and so can't show what pruning left behind. SQLiteCpp opens read-only by default, so
  // the count can't alter the office. Parameters are numbered from 1 and columns from 0.
  int64_t stored(const std::string& kind) {
    SQLite::Database db(path.string());
    SQLite::Statement query(db, "SELECT COUNT(*) FROM records WHERE kind = ?");
    query.bind(1, kind);
    query.executeStep();
    return query.getColumn(0).getInt64();
  }
};

TEST(AgentOfficeChat, EachRuleGivesItsReplyAndRequest) {
  struct Case {
    const char* message;
    const char* reply_start;
    const char* key;  // the change request's key, null for none
    int64_t value;
  };
  // Order of rules shows in the overlaps: "scan status" gets the status reply and "rapid scan" the
  // rule-based one, although both contain "scan". With no snapshot here, a real scan would be
  // refused. The second case also shows that outer spaces, capitals and a filler word are
  // tolerated, and that concurrency_level is stored under the key scan_batch.
  const Case cases[] = {
      {"set scan batch to 8", BATCH_REPLY, "scan_batch", 8},
      {"  Set concurrency_level please to 3  ", "I prepared a scan-batch change to 3.", "scan_batch", 3},
      {"raise events to 5000",
       "I prepared a daily event allowance of 5000. Review it on Agent Requests before it is applied.",
       "daily_events", 5000},
      {"scan status", "UNKNOWN snapshot: auto entries OFF, 0 open positions;", nullptr, 0},
      {"rapid scan", "Rule-based trade execution does not require an AI API.", nullptr, 0},
      {"can it learn?", "Rule-based trade execution does not require an AI API.", nullptr, 0},
      {"please buy BONK", "Trades remain in Tavrin’s original execution engine.", nullptr, 0},
      {"hello", "I’m the local task agent; a general language model is not connected yet. Try “scan tokens”",
       nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new office for each case keeps the record counts below exact.
    Office o;
    const Json result = o.office.chat(c.message);
    EXPECT_THAT(result["message"]["text"].get<std::string>(), StartsWith(c.reply_start));
    EXPECT_EQ(result["message"]["role"], "agent");
    EXPECT_EQ(result["message"]["engine"], "local-task-agent");
    EXPECT_TRUE(result["task"].is_null());
    if (c.key == nullptr) {
      EXPECT_TRUE(result["request"].is_null());
      // A plain answer must leave no request behind in storage either, not merely omit it from the
      // result.
      EXPECT_TRUE(o.office.rows("requests").empty());
    } else {
      EXPECT_EQ(result["request"]["key"], c.key);
      EXPECT_EQ(result["request"]["value"], c.value);
      EXPECT_EQ(result["request"]["status"], "pending");
      EXPECT_EQ(result["request"]["reason"],
                "Agent proposes a configuration change. Review before applying.");
      EXPECT_EQ(o.office.rows("requests").size(), 1u);
    }
    const Json messages = o.office.rows("messages");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "agent");  // newest first
    EXPECT_EQ(messages[1]["role"], "user");
    EXPECT_FALSE(messages[1].contains("engine"));
  }
}

// The user's message is stored before the rule runs, so a refused command still leaves one record,
// while blank input is refused before anything is written.
TEST(AgentOfficeChat, RefusalKeepsTheUserMessageAndStoresNoReply) {
  // 12 is above the scan_batch limit of 8. The long number doesn't fit in int64_t and must end in
  // the ordinary refusal rather than a conversion error.
  const std::pair<const char*, const char*> cases[] = {
      {"set scan batch to 12", "Unsupported change or value"},
      {"events 99999999999999999999999", "Unsupported change or value"},
      {"scan tokens", "No token snapshot. Connect or import market evidence first."},
  };
  for (const auto& [message, refusal] : cases) {
    SCOPED_TRACE(message);
    Office o;
    EXPECT_EQ(o.refusal([&] { o.office.chat(message); }), refusal);
    const Json messages = o.office.rows("messages");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[0]["text"], message);
    EXPECT_TRUE(o.office.rows("requests").empty());
  }
  Office o;
  EXPECT_EQ(o.refusal([&] { o.office.chat("   "); }), "Type a message");
  EXPECT_TRUE(o.office.rows("messages").empty());
}

TEST(AgentOfficeChat, LongMessagesAreCutToTwoThousandCharacters) {
  Office o;
  std::string text;
  // 2100 characters of two bytes each make 4200 bytes, so a limit counted in bytes would give a
  // different size from one counted in characters.
  for (int i = 0; i < 2100; ++i) {
    text += "é";
  }
  o.office.chat(text);
  // Index 1 is the user's message, since the reply stored after it is newer and takes index 0.
  const std::string stored = o.office.rows("messages")[1]["text"].get<std::string>();
  EXPECT_EQ(stored.size(), 4000u);  // 2000 two-byte characters, none split
}

TEST(AgentOfficeChat, StatusReplyDescribesTheSnapshot) {
  Office o;
  // The positions cover three cases: a complete one, one without a symbol and with a text pnl,
  // which is shown by its mint as unavailable, and a string, which is skipped and not counted,
  // giving 2 open positions.
  o.office.update_snapshot(Json{{"account", "paper"},
                                {"botEnabled", true},
                                {"pnl", -0.03},
                                {"openPnl", 1.25},
                                {"readiness", {{"blockers", {"Buy pause active", "Outside trading hours"}}}},
                                {"positions",
                                 {{{"mint", "MintA"}, {"symbol", "AAA"}, {"pnl", 2.5}},
                                  {{"mint", "MintB"}, {"pnl", "n/a"}},
                                  "not a position"}}});
  EXPECT_EQ(o.office.chat("how is it doing?")["message"]["text"],
            "PAPER snapshot: auto entries ON, 2 open positions; open P&L $+1.2500, realized $-0.0300. "
            "Current blockers: "
            "Buy pause active; Outside trading hours. Positions: AAA $+2.5000; MintB unavailable. This "
            "describes the "
            "latest supplied account snapshot. I can screen cached evidence and propose bounded settings "
            "changes; order "
            "execution stays in the trading engine.");
  // "botEnabled" must be the boolean true; absent amounts are unavailable.
  o.office.update_snapshot(Json{{"botEnabled", "true"}});
  // "This describes" follows the amounts directly, so the blockers and positions sentences are
  // left out when there is nothing to list.
  EXPECT_THAT(
      o.office.chat("status")["message"]["text"].get<std::string>(),
      StartsWith("UNKNOWN snapshot: auto entries OFF, 0 open positions; open P&L unavailable, realized "
                 "unavailable. This describes"));
}

TEST(AgentOfficeRequests, ValuesMustBeWholeAndInsideTheBounds) {
  const double inf = std::numeric_limits<double>::infinity();
  // Both ends of each range are tried: 1 to 8 for scan_batch and 100 to 100000 for daily_events. A
  // whole double such as 8.0 is accepted, but true and "8" are not converted to numbers, and an
  // unknown key is refused whatever its value.
  const std::tuple<const char*, Json, std::optional<int64_t>> cases[] = {
      {"scan_batch", 8.0, 8},
      {"scan_batch", 1, 1},
      {"scan_batch", 8.5, std::nullopt},
      {"scan_batch", true, std::nullopt},
      {"scan_batch", inf, std::nullopt},
      {"scan_batch", "8", std::nullopt},
      {"scan_batch", 0, std::nullopt},
      {"scan_batch", 9, std::nullopt},
      {"daily_events", 100, 100},
      {"daily_events", 100000, 100000},
      {"daily_events", 99, std::nullopt},
      {"daily_events", 100001, std::nullopt},
      {"max_trade_sol", 1, std::nullopt},
  };
  for (const auto& [key, value, stored] : cases) {
    SCOPED_TRACE(std::string(key) + " " + value.dump());
    Office o;
    if (stored) {
      const Json request = o.office.request_change(key, value);
      // Json compares 8 and 8.0 as equal, so the type needs its own check to prove that the double
      // was stored as an integer.
      EXPECT_TRUE(request["value"].is_number_integer());
      EXPECT_EQ(request["value"], *stored);
      EXPECT_EQ(o.office.rows("requests")[0], request);
    } else {
      EXPECT_EQ(o.refusal([&] { o.office.request_change(key, value); }), "Unsupported change or value");
      EXPECT_TRUE(o.office.rows("requests").empty());
    }
  }
}

TEST(AgentOfficeRequests, ApprovalAppliesOnceAndRecordsTheSetting) {
  Office o;
  const std::string id = o.office.request_change("scan_batch", 8)["id"];
  // Moves the clock between request and decision, so that resolved can be told apart from the
  // creation time.
  o.rt.clock().advance_ms(2500);
  const Json approved = o.office.decide(id, "approve");
  EXPECT_EQ(approved["status"], "approved");
  EXPECT_EQ(approved["applied"], true);
  EXPECT_DOUBLE_EQ(approved["resolved"].get<double>(), o.rt.clock().now_seconds());
  // The callback has run once, with the key and value that were requested.
  EXPECT_EQ(o.applied, (std::vector<std::pair<std::string, int64_t>>{{"scan_batch", 8}}));
  EXPECT_EQ(o.office.rows("settings"), Json::array({{{"id", "scan_batch"}, {"value", 8}}}));
  // A resolved request is final: neither repeating the decision nor reversing it is accepted, and
  // the callback isn't run again.
  EXPECT_EQ(o.refusal([&] { o.office.decide(id, "approve"); }), "Request already resolved");
  EXPECT_EQ(o.refusal([&] { o.office.decide(id, "deny"); }), "Request already resolved");
  EXPECT_EQ(o.applied.size(), 1u);

  const std::string other = o.office.request_change("scan_batch", 4)["id"];
  // An unknown decision word must leave the request pending, because the same id is denied
  // successfully further down.
  EXPECT_EQ(o.refusal([&] { o.office.decide(other, "apply"); }), "Choose approve or deny");
  EXPECT_EQ(o.refusal([&] { o.office.decide("no-such-id", "approve"); }), "Request not found");
  // A settings record's id is not a request id.
  EXPECT_EQ(o.refusal([&] { o.office.decide("scan_batch", "approve"); }), "Request not found");
  const Json denied = o.office.decide(other, "deny");
  EXPECT_EQ(denied["status"], "denied");
  EXPECT_FALSE(denied.contains("applied"));
  // Denial neither runs the callback nor touches settings, so the earlier approval's single entry
  // remains in both.
  EXPECT_EQ(o.applied.size(), 1u);
  EXPECT_EQ(o.office.rows("settings").size(), 1u);
}

// A failed approval must change nothing: no resolved status and no settings record, so the request
// can be decided again.
TEST(AgentOfficeRequests, RefusedApplicationLeavesTheRequestPending) {
  Office o;
  const std::string id = o.office.request_change("daily_events", 900)["id"];
  o.refuse = "Allowance must exceed the exit reserve";
  EXPECT_EQ(o.refusal([&] { o.office.decide(id, "approve"); }), "Allowance must exceed the exit reserve");
  EXPECT_EQ(o.office.rows("requests")[0]["status"], "pending");
  EXPECT_TRUE(o.office.rows("settings").empty());
  // The callback would still refuse here, so this also shows that denying doesn't call it.
  EXPECT_EQ(o.office.decide(id, "deny")["status"], "denied");

  kit::TestRuntime rt;
  // A null callback still lets requests be made and stored; approving is what needs the
  // connection. The local rt is declared first so that it outlives this office.
  AgentControl unconnected(rt.data_dir() / "o.sqlite3", nullptr, rt.clock());
  const std::string lone = unconnected.request_change("scan_batch", 2)["id"];
  // Here o lends just its refusal helper; the call runs on the unconnected office.
  EXPECT_EQ(o.refusal([&] { unconnected.decide(lone, "approve"); }),
            "No application connection; request has not been applied");
  EXPECT_EQ(unconnected.rows("requests")[0]["status"], "pending");
}

TEST(AgentOfficeRequests, OldPendingRequestsStayDecidableAndResolvedOnesArePruned) {
  Office o;
  const std::string oldest = o.office.request_change("scan_batch", 2)["id"];
  // With the oldest request this creates OFFICE_KEEP_PER_KIND + 21 rows. Twenty denied ones are
  // pruned, leaving the newest OFFICE_KEEP_PER_KIND and the pending one.
  for (int i = 0; i < OFFICE_KEEP_PER_KIND + 20; ++i) {
    o.office.decide(o.office.request_change("scan_batch", 3)["id"], "deny");
  }
  EXPECT_EQ(o.office.rows("requests").size(), 100u);
  // The kind keeps its newest rows, and the old pending request besides.
  EXPECT_EQ(o.stored("requests"), OFFICE_KEEP_PER_KIND + 1);
  EXPECT_EQ(o.office.decide(oldest, "approve")["status"], "approved");

  // Each chat stores two messages, the user's and the reply. Messages have no pending state to
  // protect them, so the count falls to exactly the limit.
  for (int i = 0; i < OFFICE_KEEP_PER_KIND + 20; ++i) {
    o.office.chat("hello");
  }
  EXPECT_EQ(o.stored("messages"), OFFICE_KEEP_PER_KIND);
  EXPECT_EQ(o.office.rows("messages").size(), 100u);
}

TEST(AgentOfficeRequests, RecordsSurviveAReopen) {
  kit::TestRuntime rt;
  const auto path = rt.data_dir() / std::string(AGENT_OFFICE_FILE);
  std::string id;
  {
    // The inner scope destroys this office before the file is opened again, so what the second one
    // reads must have come from disk.
    AgentControl office(
        path, [](const std::string&, int64_t) {}, rt.clock());
    id = office.request_change("scan_batch", 5)["id"];
    office.put("messages", Json{{"id", "m1"}, {"text", "first"}});
    office.put("messages", Json{{"id", "m2"}, {"text", "second"}});
    office.put("messages", Json{{"id", "m1"}, {"text", "first, again"}});  // a replaced record is the newest
  }
  AgentControl office(
      path, [](const std::string&, int64_t) {}, rt.clock());
  const Json messages = office.rows("messages");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["text"], "first, again");
  // The pending request made before the reopen can still be decided by its id.
  EXPECT_EQ(office.decide(id, "approve")["status"], "approved");
}

TEST(AgentOfficeScreening, ScoresAndStatuses) {
  Office o;
  const int64_t now = o.rt.clock().now_ms();
  const std::string long_symbol(150, 'x');
  struct Case {
    const char* what;
    Json token;
    double score;
    const char* status;
  };
  // The expected scores fit 8 × log10(liquidity) plus move held to ±20: 100000 with move 5 gives
  // 40 + 5 = 45, 10000 with 30 gives 32 + 20 = 52, and 100000 with -30 gives 40 - 20 = 20. Stale
  // quotes and unusable numbers score 0. A missing price or shallow liquidity keeps its score but
  // changes the status. The demo flag excuses a missing quote time, not a missing price.
  const Case cases[] = {
      {"deep and moving", o.token("AAA", 100000, 5), 45, "Review candidate"},
      {"shallow, move clamped", o.token("BBB", 10000, 30), 52, "Insufficient evidence"},
      {"no price", o.token("CCC", 100000, -30, 0), 20, "Insufficient evidence"},
      {"quote 20 s old", Json{{"symbol", "OLD"}, {"liquidity", 100000}, {"updated", now - 20000}}, 0,
       "Stale or missing quote"},
      {"quote 6 s ahead", Json{{"symbol", "NEW"}, {"liquidity", 100000}, {"updated", now + 6000}}, 0,
       "Stale or missing quote"},
      {"no quote time", Json{{"symbol", "NONE"}, {"liquidity", 100000}}, 0, "Stale or missing quote"},
      {"demo token without a quote time",
       Json{{"symbol", "DEMO"}, {"liquidity", 100000}, {"move", 5}, {"demo", true}}, 45,
       "Insufficient evidence"},
      {"text that is a number",
       Json{{"symbol", "TXT"}, {"price", "0.5"}, {"liquidity", "100000"}, {"updated", now}}, 40,
       "Review candidate"},
      {"text that is not", Json{{"symbol", "BAD"}, {"price", "abc"}, {"updated", now}}, 0,
       "Invalid evidence"},
      {"infinite liquidity", Json{{"symbol", "INF"}, {"liquidity", "inf"}, {"updated", now}}, 0,
       "Invalid evidence"},
      {"a list as price", Json{{"symbol", "LST"}, {"price", Json::array()}, {"updated", now}}, 0,
       "Invalid evidence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Json result = o.office.evaluate(c.token);
    EXPECT_DOUBLE_EQ(result["score"].get<double>(), c.score);
    EXPECT_EQ(result["status"], c.status);
    // A reason comes just with the two statuses that carry a computed score. The std::string
    // wrappers make this compare text; bare const char* values would compare addresses.
    EXPECT_EQ(result.contains("reason"), std::string(c.status) == "Review candidate" ||
                                             std::string(c.status) == "Insufficient evidence");
  }
  EXPECT_EQ(o.office.evaluate(Json{{"updated", now}})["symbol"], "Unknown");
  EXPECT_EQ(
      o.office.evaluate(Json{{"symbol", long_symbol}, {"updated", now}})["symbol"].get<std::string>().size(),
      100u);
  // Shows rounding to two decimals: 8 × log10(12345) is about 32.732, and adding 1.234 gives
  // 33.966, reported as 33.97.
  EXPECT_DOUBLE_EQ(o.office.evaluate(o.token("R", 12345, 1.234))["score"].get<double>(), 33.97);
}

TEST(AgentOfficeScreening, ScanRanksTheSnapshotOnThePool) {
  Office o;
  Json tokens = Json::array();
  // Moves repeat 0 to 9, so each score from 40 to 49 is shared by five tokens, which makes ties
  // that test the ordering.
  for (int i = 0; i < 50; ++i) {
    tokens.push_back(o.token("T" + std::to_string(i), 100000, i % 10));
  }
  // Skipped by the scan, which is why the count stays at 50.
  tokens.push_back("not a token");
  o.office.update_snapshot(Json{{"tokens", tokens}, {"mode", "live"}});
  const Json result = o.office.chat("find opportunities");
  const Json& task = result["task"];
  EXPECT_EQ(result["message"]["text"],
            "Screened 50 tokens concurrently using four workers and cached evidence. Results are on Agent "
            "Tasks. This did "
            "not execute any trades.");
  EXPECT_EQ(task["status"], "complete");
  EXPECT_EQ(task["name"], "Concurrent token screening");
  EXPECT_EQ(task["source"], "live");
  EXPECT_EQ(task["count"], 50);
  // Results are capped at 40 while count gives the number screened. The ten tokens with moves 0
  // and 1 drop out.
  ASSERT_EQ(task["results"].size(), 40u);
  // Highest first; equal scores keep snapshot order (T9, T19, T29, T39, T49 score 49).
  EXPECT_EQ(task["results"][0]["symbol"], "T9");
  EXPECT_EQ(task["results"][1]["symbol"], "T19");
  EXPECT_EQ(task["results"][4]["symbol"], "T49");
  EXPECT_EQ(task["results"][5]["symbol"], "T8");
  EXPECT_EQ(o.office.rows("tasks").size(), 1u);  // the running record was replaced by the complete one
  EXPECT_EQ(o.office.rows("tasks")[0], task);
}

TEST(AgentOfficeScreening, SnapshotBoundsAndStaleness) {
  Office o;
  EXPECT_EQ(o.refusal([&] { o.office.update_snapshot(Json::array()); }), "Invalid snapshot");
  Json tokens = Json::array();
  // Five tokens over the limit of 3000; the excess is cut off rather than the snapshot being
  // refused.
  for (int i = 0; i < 3005; ++i) {
    tokens.push_back(o.token("T", 100000, 1));
  }
  Json blockers = Json::array();
  // Both limits are exceeded at once: 12 blockers are cut to 10, and each text of 500 characters
  // to 400.
  for (int i = 0; i < 12; ++i) {
    blockers.push_back(std::string(500, 'b'));
  }
  o.office.update_snapshot(Json{{"tokens", tokens}, {"readiness", {{"blockers", blockers}}}});
  EXPECT_EQ(o.office.scan()["count"], 3000);
  const std::string status = o.office.chat("status")["message"]["text"];
  EXPECT_THAT(status, HasSubstr("Current blockers: " + std::string(400, 'b') + "; "));
  // "positions; open P&L", 9 between the 10 blockers, "changes; order execution".
  EXPECT_EQ(std::count(status.begin(), status.end(), ';'), 1 + 9 + 1);
  // The same snapshot was scanned successfully before this step, so its age alone causes the
  // refusal.
  o.rt.clock().advance_ms(31000);
  EXPECT_EQ(o.refusal([&] { o.office.scan(); }), "Snapshot is stale. Refresh market evidence first.");
  // A tokens value that isn't a list is accepted but counts as no tokens. This snapshot is fresh,
  // so the refusal is about missing tokens and not staleness.
  o.office.update_snapshot(Json{{"tokens", "none"}});
  EXPECT_EQ(o.refusal([&] { o.office.scan(); }),
            "No token snapshot. Connect or import market evidence first.");
}

// Checks that no record is lost or applied twice when four threads share one office. The fixture's
// callback appends to applied without a lock, so the test relies on the office running approvals
// one at a time.
TEST(AgentOfficeConcurrency, ChatsScansAndDecisionsFromManyThreads) {
  Office o;
  Json tokens = Json::array();
  for (int i = 0; i < 200; ++i) {
    tokens.push_back(o.token("T" + std::to_string(i), 50000, 2));
  }
  o.office.update_snapshot(Json{{"tokens", tokens}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&o, t] {
      for (int i = 0; i < 10; ++i) {
        o.office.chat("scan tokens");
        // The value stays within 1 to 8: t = 3 and i = 4 give 8, and i = 5 wraps back to 1. A
        // refusal would throw out of the thread and end the program.
        const Json request = o.office.chat("set scan batch to " + std::to_string(1 + (t + i) % 8))["request"];
        // Each thread decides just the requests it made, so none is resolved twice. Threads 1 and
        // 3 approve, 0 and 2 deny.
        o.office.decide(request["id"], t % 2 ? "approve" : "deny");
        // Swaps the snapshot while other threads may be scanning. It keeps one token, because an
        // empty list would make their next scan throw.
        o.office.update_snapshot(Json{{"tokens", Json::array({Json{{"symbol", "S"}, {"updated", 0}}})}});
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Two approving threads with 10 rounds each give 20 applied changes; all four give 40 tasks and
  // 40 requests. The threads are joined first, so these reads can't race with the callback.
  EXPECT_EQ(o.applied.size(), 20u);
  EXPECT_EQ(o.stored("tasks"), 40);
  EXPECT_EQ(o.stored("requests"), 40);
}

}  // namespace
}  // namespace agent_office_test
}  // namespace tavrin
