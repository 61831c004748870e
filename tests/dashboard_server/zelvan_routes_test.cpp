/*
 * Drives the office's chat, approval, snapshot and trade-event routes in process, mostly on a bare
 * router and at the end through the assembled application. A chat message that asks for a change
 * leaves a pending request; approving it calls the env writer, and the state route then shows the
 * outcome. The stream tests run a reply's stream into a sink whose callback rewrites the journal
 * between passes, so writes and reads alternate in a fixed order without threads or waiting. The
 * office reaches storage, settings and the recorded writes through callbacks into the `Rig` that
 * owns them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dashboard_server/desktop_credentials.h"
#include "dashboard_server/frontend.h"
#include "dashboard_server/zelvan_routes.h"
#include "kit/assembled_app.h"
#include "kit/test_runtime.h"
#include "kit/web_calls.h"
#include "market_data/stream_budget.h"
#include "platform/errors.h"
#include "trading_core/shared_settings.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace zelvan_routes_test {
namespace {

using ::testing::HasSubstr;

// A stream sink that keeps what was written and lets the stream run `passes` passes.
class CountingSink final : public web::StreamSink {
 public:
  // `between` gets the number of passes finished so far and runs after each pass except the last.
  // With `passes` at 4 it is called with 1, 2 and 3, and a change made in call 1 can first show up
  // in `chunks[1]`.
  CountingSink(int passes, std::function<void(int)> between)
      : passes_(passes), between_(std::move(between)) {}
  bool write(std::string_view chunk) override {
    // The view is copied into an owned string, since the writer's buffer need not outlive the
    // call. It is stored before the count is checked, so the last chunk is kept too.
    chunks.emplace_back(chunk);
    if (static_cast<int>(chunks.size()) >= passes_) {
      return false;
    }
    between_(static_cast<int>(chunks.size()));
    return true;
  }
  // The stream is never told to stop from here; it ends only when `write` returns false. That
  // relies on each pass writing something, which the heartbeat ensures even when no row is new.
  bool stopping() const override { return false; }
  std::vector<std::string> chunks;

 private:
  int passes_;
  std::function<void(int)> between_;
};

// The office on a router of its own (no session guard), with a real stream allowance, a
// recording env writer and the journals of a private data folder.
struct Rig {
  // The order of members matters: storage and the allowance are built from the runtime's folders
  // and clock, so `rt` comes first. The office holds callbacks into the other members, so it comes
  // last and is destroyed first.
  kit::TestRuntime rt;
  Storage storage{rt.root(), rt.clock()};
  // The limit starts at 5000 events, and the 1000 beside it is the reserve that a new limit must
  // exceed.
  StreamBudget allowance{rt.data_dir() / std::string(STREAM_USAGE_FILE), 5000, 1000, rt.clock()};
  SharedSettings settings{Json{{"account", "paper"}}};
  std::vector<std::map<std::string, std::string>> writes;
  bool store_down = false;  // the env writer raises the credential store's error
  web::Router router;
  std::unique_ptr<ZelvanOffice> office;

  // The callbacks capture `this`, so a `Rig` has to stay where it was built; a copied or moved one
  // would leave the office calling into the old object.
  Rig() {
    office = register_zelvan(ZelvanParts{
        .runtime = rt.runtime(),
        .router = router,
        .allowance = allowance,
        .settings = [this]() -> SharedSettings& { return settings; },
        .write_env =
            [this](const std::map<std::string, std::string>& values) {
              // The error is thrown before the values are recorded, so a failed write leaves
              // `writes` unchanged.
              if (store_down) {
                throw CredentialError("Keychain unavailable");
              }
              writes.push_back(values);
            },
        .journal = [this](const std::string& account) { return storage.account_journal(account); },
        .journal_files =
            [this](const std::string& account) {
              // For "paper" this yields journal.json and journal_paper.json. The stream tests
              // rewrite the second of them and leave the first alone.
              return std::vector<std::string>{storage._path("journal.json").string(),
                                              storage._path("journal_" + account + ".json").string()};
            },
        .stream_interval = 0.0,
    });
  }

  // A null `Json`, as the approve and deny calls pass, is sent as the text "null" and not as an
  // empty body.
  web::Reply post(const std::string& path, const Json& body) {
    return kit::call(router, kit::web_request("POST", path, body.dump()));
  }
  // If the reply has no error text, the conversion to a string throws and the test fails there, so
  // this is for replies that are expected to be refusals.
  std::string error(const web::Reply& reply) {
    return reply.json_body().value_or(Json())["error"].get<std::string>();
  }

  // The chunks of one stream whose journal `between(pass)` changes between passes.
  std::vector<std::string> stream(int passes, const std::function<void(int)>& between) {
    // The office is asked directly, so neither the guard nor the router takes part. Running the
    // stream blocks until the sink refuses a chunk, and with an interval of zero there is no pause
    // between passes.
    web::Reply reply = office->trade_events();
    EXPECT_EQ(reply.content_type, "text/event-stream");
    EXPECT_EQ(reply.header("Cache-Control"), "no-cache");
    CountingSink sink(passes, between);
    reply.stream(sink);
    return sink.chunks;
  }
};

// The numeric id and the timestamp are the same in each row, so rows can be told apart only by
// trade id, action and symbol.
Json row(const std::string& action, const std::string& symbol, const std::string& status,
         const std::string& id) {
  return Json{{"id", 1},          {"action", action}, {"symbol", symbol},
              {"status", status}, {"trade_id", id},   {"timestamp", "2026-12-16T10:00:00+00:00"},
              {"pnl", 1.5}};
}

TEST(ZelvanGuard, OnlyLoopbackHostsAndOwnOrigins) {
  struct Case {
    const char* what;
    const char* remote;
    const char* host;
    const char* origin;  // null: no Origin header
    int status;
    const char* error;
  };
  // A loopback peer is not enough: the Host header must name this machine as well, and an Origin,
  // when there is one, must match the host including its port. Peer and host may belong to
  // different address families, as in the last row.
  const Case cases[] = {
      {"another machine's name", "127.0.0.1", "files.example.com:51874", nullptr, 403,
       "Local workspace only"},
      {"a remote peer", "192.168.1.20", "127.0.0.1:51874", nullptr, 403, "Local workspace only"},
      {"localhost, own origin", "127.0.0.1", "localhost:51874", "http://localhost:51874", 200, nullptr},
      {"localhost, origin on another port", "127.0.0.1", "localhost:51874", "http://localhost:3000", 403,
       "Cross-origin requests rejected"},
      {"a foreign site", "127.0.0.1", "127.0.0.1:51874", "https://evil.example", 403,
       "Cross-origin requests rejected"},
      {"[::1] with a port", "::1", "[::1]:51874", nullptr, 200, nullptr},
      {"[::1] from IPv4", "127.0.0.1", "[::1]:51874", nullptr, 200, nullptr},
  };
  Rig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* path : {"/zelvan-api/state", "/zelvan-api/trade-events"}) {
      web::Request request = kit::with_header(kit::web_request("GET", path), "Host", c.host);
      request.remote_addr = c.remote;
      // With a null origin the header is left out altogether, which differs from sending it empty.
      if (c.origin) {
        request = kit::with_header(request, "Origin", c.origin);
      }
      const web::Reply reply = kit::call(rig.router, request);
      EXPECT_EQ(reply.status, c.status) << path;
      // A refusal must not carry a stream callback either, or the event route could still send
      // trades after answering 403.
      if (c.error) {
        EXPECT_EQ(rig.error(reply), c.error);
        EXPECT_FALSE(reply.stream);
      }
    }
  }
  // Paths outside the office are none of its business.
  EXPECT_FALSE(
      zelvan_local_guard(kit::with_header(kit::web_request("GET", "/api/state"), "Host", "evil.example")));
}

TEST(ZelvanRoutes, ChatAChangeAndApproveItOnce) {
  Rig rig;
  const web::Reply chatted = rig.post("/zelvan-api/chat", Json{{"message", "set scan batch to 8"}});
  ASSERT_EQ(chatted.status, 200);
  const Json result = *chatted.json_body();
  EXPECT_EQ(result["message"]["text"],
            "I prepared a scan-batch change to 8. Review it on Agent Requests. Nothing has changed yet.");
  EXPECT_EQ(result["request"]["status"], "pending");
  EXPECT_EQ(result["request"]["value"], 8);
  EXPECT_TRUE(result["task"].is_null());

  // The value is turned down while chatting, so no request is created. The user's message is kept
  // all the same, which is why the state below holds three messages but one request.
  const web::Reply refused = rig.post("/zelvan-api/chat", Json{{"message", "set scan batch to 12"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(rig.error(refused), "Unsupported change or value");

  const std::string id = result["request"]["id"];
  const web::Reply approved = rig.post("/zelvan-api/requests/" + id + "/approve", Json());
  ASSERT_EQ(approved.status, 200);
  EXPECT_EQ((*approved.json_body())["status"], "approved");
  EXPECT_EQ(rig.writes,
            (std::vector<std::map<std::string, std::string>>{{{"PIPELINE_CANDIDATE_BATCH", "8"}}}));
  // A second approval must not reach the env writer again; the count of writes staying at one
  // proves it.
  const web::Reply again = rig.post("/zelvan-api/requests/" + id + "/approve", Json());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(rig.error(again), "Request already resolved");
  EXPECT_EQ(rig.writes.size(), 1u);

  const Json state = *kit::call(rig.router, kit::web_request("GET", "/zelvan-api/state")).json_body();
  EXPECT_EQ(state["messages"].size(), 3u);  // two user messages, one reply
  EXPECT_EQ(state["requests"].size(), 1u);
  EXPECT_EQ(state["tasks"], Json::array());
  EXPECT_EQ(state["settings"], Json::array({{{"id", "scan_batch"}, {"value", 8}}}));
}

TEST(ZelvanRoutes, AllowanceChangesRespectTheReserveAndApplyAtOnce) {
  Rig rig;
  // Chat accepts 900 and makes a request of it; the comparison with the reserve comes only on
  // approval. The refused approval changes neither the limit nor the environment and leaves the
  // request open, so it can still be denied afterwards.
  const Json low = *rig.post("/zelvan-api/chat", Json{{"message", "events 900"}}).json_body();
  const std::string low_id = low["request"]["id"];
  const web::Reply refused = rig.post("/zelvan-api/requests/" + low_id + "/approve", Json());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(rig.error(refused), "Allowance must exceed the exit reserve");
  EXPECT_TRUE(rig.writes.empty());
  EXPECT_EQ(rig.allowance.limit(), 5000);
  EXPECT_EQ((*rig.post("/zelvan-api/requests/" + low_id + "/deny", Json()).json_body())["status"], "denied");

  const Json high =
      *rig.post("/zelvan-api/chat", Json{{"message", "set event allowance to 20000"}}).json_body();
  const web::Reply approved =
      rig.post("/zelvan-api/requests/" + high["request"]["id"].get<std::string>() + "/approve", Json());
  EXPECT_EQ(approved.status, 200);
  // An approval works in two places: the running allowance takes the new limit at once, and the
  // same value goes to the env writer.
  EXPECT_EQ(rig.allowance.limit(), 20000);
  EXPECT_EQ(rig.writes,
            (std::vector<std::map<std::string, std::string>>{{{"TAVRIN_PUMP_DAILY_EVENTS", "20000"}}}));

  // This request is already denied, yet the answer is about the verb, so an unknown verb is
  // rejected before the request's status is looked at.
  const web::Reply bad = rig.post("/zelvan-api/requests/" + low_id + "/apply", Json());
  EXPECT_EQ(rig.error(bad), "Choose approve or deny");
  EXPECT_EQ(rig.error(rig.post("/zelvan-api/requests/nope/deny", Json())), "Request not found");
}

TEST(ZelvanRoutes, AStoreFailureReachesTheApplicationsHandlerAndTheRequestStaysPending) {
  Rig rig;
  // The web application answers the credential store's errors with 503 (its own handler).
  rig.router.on_error([](const web::Request&, const std::exception& error) -> std::optional<web::Reply> {
    // The cast gives null for exceptions outside the application's own family. Those, and its
    // errors of other kinds, return no reply and are left to the router.
    const auto* ours = dynamic_cast<const TavrinError*>(&error);
    if (ours != nullptr && ours->kind() == ErrorKind::Credential) {
      return web::Reply::json(Json{{"error", error.what()}}, 503);
    }
    return std::nullopt;
  });
  const Json chatted = *rig.post("/zelvan-api/chat", Json{{"message", "set scan batch to 4"}}).json_body();
  const std::string id = chatted["request"]["id"];
  // The write has to succeed before the request is marked approved. In the other order a store
  // failure would leave a request that looks approved, is not in force and cannot be tried again.
  rig.store_down = true;
  const web::Reply failed = rig.post("/zelvan-api/requests/" + id + "/approve", Json());
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(rig.error(failed), "Keychain unavailable");
  const Json state = *kit::call(rig.router, kit::web_request("GET", "/zelvan-api/state")).json_body();
  EXPECT_EQ(state["requests"][0]["status"], "pending");
  EXPECT_EQ(state["settings"], Json::array());
  rig.store_down = false;
  // The same id is approved once the store is back, so the failure cost the user nothing but a
  // retry.
  EXPECT_EQ((*rig.post("/zelvan-api/requests/" + id + "/approve", Json()).json_body())["status"], "approved");
}

TEST(ZelvanRoutes, SnapshotAndChatBodies) {
  Rig rig;
  // An empty body counts as an empty snapshot. An array is valid JSON but is refused with the same
  // text as a body that does not parse.
  const std::pair<std::string, int> snapshots[] = {{"", 200}, {"{}", 200}, {"[1,2]", 400}, {"not json", 400}};
  for (const auto& [body, status] : snapshots) {
    const web::Reply reply = kit::call(rig.router, kit::web_request("POST", "/zelvan-api/snapshot", body));
    EXPECT_EQ(reply.status, status) << body;
    if (status == 400) {
      EXPECT_EQ(rig.error(reply), "Invalid snapshot");
    } else {
      EXPECT_EQ(*reply.json_body(), (Json{{"ok", true}}));
    }
  }
  // A message of spaces only is treated like a missing one.
  for (const std::string body : {"", "{}", "{\"message\": \"  \"}"}) {
    const web::Reply reply = kit::call(rig.router, kit::web_request("POST", "/zelvan-api/chat", body));
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(rig.error(reply), "Type a message");
  }
  // A scan of a posted snapshot through the chat.
  const Json token = {{"symbol", "AAA"},
                      {"price", 0.01},
                      {"liquidity", 100000},
                      {"move", 5},
                      {"updated", rig.rt.clock().now_ms()}};
  // The scan works on the snapshot the office already holds, so this post must come before the
  // chat message. The token's time is taken from the test clock, which makes it current when the
  // scan runs.
  rig.post("/zelvan-api/snapshot", Json{{"tokens", {token}}, {"mode", "live"}});
  const Json scanned = *rig.post("/zelvan-api/chat", Json{{"message", "scan tokens"}}).json_body();
  EXPECT_EQ(scanned["task"]["results"][0]["score"], 45);
  EXPECT_EQ(scanned["task"]["results"][0]["status"], "Review candidate");
}

TEST(ZelvanTradeEvents, PaperStreamSendsOnlyRowsThatAppearWhileOpen) {
  Rig rig;
  rig.storage.save_json("journal_paper.json", Json::array({row("OPEN", "OLD", "filled", "paper:old")}));
  // After pass 1 the file gains the NEW and NOTE rows; after pass 2 a CLOSE row takes the place of
  // NOTE; after pass 3 nothing changes. The four chunks therefore show a quiet start, an open, a
  // close and a quiet end.
  const std::vector<std::string> chunks = rig.stream(4, [&rig](int pass) {
    if (pass == 1) {
      rig.storage.save_json("journal_paper.json", Json::array({row("OPEN", "OLD", "filled", "paper:old"),
                                                               row("OPEN", "NEW", "filled", "paper:new"),
                                                               row("NOTE", "SKIP", "filled", "paper:note")}));
    } else if (pass == 2) {
      rig.storage.save_json("journal_paper.json", Json::array({row("OPEN", "OLD", "filled", "paper:old"),
                                                               row("OPEN", "NEW", "filled", "paper:new"),
                                                               row("CLOSE", "NEW", "filled", "paper:new")}));
    }
  });
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[0], ": heartbeat\n\n");  // rows present at the start are never sent
  ASSERT_THAT(chunks[1], ::testing::StartsWith("data: "));
  // Skips the six characters of "data: " and stops before the blank line that ends the event,
  // which leaves the bare JSON.
  const Json event = Json::parse(chunks[1].substr(6, chunks[1].find("\n\n") - 6));
  // The comparison covers the whole object, so it fixes the set of fields: those the row lacks are
  // sent as null, and the row's numeric id is not sent at all.
  EXPECT_EQ(event, (Json{{"action", "OPEN"},
                         {"symbol", "NEW"},
                         {"mint", nullptr},
                         {"timestamp", "2026-12-16T10:00:00+00:00"},
                         {"status", "filled"},
                         {"signature", nullptr},
                         {"trade_id", "paper:new"},
                         {"pnl_usd", nullptr},
                         {"pnl", 1.5},
                         {"pnl_verified", nullptr},
                         {"estimated_pnl", nullptr},
                         {"strategy", nullptr},
                         {"account", nullptr}}));
  EXPECT_THAT(chunks[1], HasSubstr("\n\n: heartbeat\n\n"));
  EXPECT_EQ(chunks[1].find("SKIP"), std::string::npos);
  EXPECT_THAT(chunks[2], HasSubstr("\"action\":\"CLOSE\""));
  // The NEW row is still in the file on this pass, but it was sent on the one before and must not
  // be repeated.
  EXPECT_EQ(chunks[2].find("\"OPEN\""), std::string::npos);
  EXPECT_EQ(chunks[3], ": heartbeat\n\n");
  // Unchanged files are not read again: one read at the start and one per change; the first
  // change appended rows (only those were parsed), the second rewrote one.
  EXPECT_EQ(rig.office->feed().reads(), 3);
  // The CLOSE row replaced the NOTE row, so the new file is not the old one with rows added, and
  // it has to be parsed from the start.
  EXPECT_EQ(rig.office->feed().full_reads(), 2);
}

TEST(ZelvanTradeEvents, JournalAppendsAreReadAsAppendedRowsOnly) {
  Rig rig;
  OfficeTradeFeed& feed = rig.office->feed();
  // Even numbers open trade i / 2 and odd ones close it: 0 opens T0, 1 closes T0, 2 opens T1, and
  // 80 opens T40.
  const auto append = [&rig](int i) {
    rig.storage.journal_entry(Json{{"account", "paper"},
                                   {"action", i % 2 ? "CLOSE" : "OPEN"},
                                   {"symbol", "T" + std::to_string(i / 2)},
                                   {"trade_id", "paper:" + std::to_string(i / 2)}});
  };
  append(0);
  std::vector<OfficeTradeCursor> cursors(2);
  // A cursor's first look sends nothing and takes the rows already there as its starting point, so
  // the row appended above is never reported.
  for (OfficeTradeCursor& cursor : cursors) {
    EXPECT_EQ(cursor.frames(feed.current("paper")), "");
  }
  // More appends than the revision chain keeps before it flattens; the second cursor looks
  // only every third pass, so it meets revisions several appends apart.
  std::string seen_by_second;
  for (int i = 1; i <= 80; ++i) {
    append(i);
    const std::string frames = cursors[0].frames(feed.current("paper"));
    // An event ends with two newlines, so a count of two means exactly one event for the one row
    // just appended.
    EXPECT_EQ(std::count(frames.begin(), frames.end(), '\n'), 2) << i;
    EXPECT_THAT(frames, HasSubstr("\"trade_id\":\"paper:" + std::to_string(i / 2) + "\""));
    if (i % 3 == 0) {
      seen_by_second += cursors[1].frames(feed.current("paper"));
    }
  }
  // The last look inside the loop was at 78, so this one collects the rows of 79 and 80.
  seen_by_second += cursors[1].frames(feed.current("paper"));
  // Each of the 80 rows appended in the loop must reach the slower cursor once: fewer newlines
  // would mean a skipped revision, more a repeated row.
  EXPECT_EQ(std::count(seen_by_second.begin(), seen_by_second.end(), '\n'), 2 * 80);
  EXPECT_EQ(feed.full_reads(), 1);
  // One read for the first row and one for each of the 80 later appends. The second cursor's looks
  // add none, because the file has not changed since the first cursor's look.
  EXPECT_EQ(feed.reads(), 81);
  // The key joins trade id, action and symbol. The first and the last row are both looked up, to
  // show that flattening the chain loses neither end.
  EXPECT_EQ(feed.current("paper")->contains("paper:0:OPEN:T0"), true);
  EXPECT_EQ(feed.current("paper")->contains("paper:40:OPEN:T40"), true);
}

TEST(ZelvanTradeEvents, LiveStreamSendsOnlyConfirmedRows) {
  Rig rig;
  // The account is switched before the stream opens, so it follows the live journal from its first
  // pass.
  rig.settings.set("account", "live");
  const std::vector<std::string> chunks = rig.stream(3, [&rig](int pass) {
    if (pass == 1) {
      rig.storage.save_json("journal_live.json", Json::array({row("CLOSE", "LIVE", "confirmed", "sigA"),
                                                              row("CLOSE", "WAIT", "pending", "sigB")}));
    }
  });
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_THAT(chunks[1], HasSubstr("\"symbol\":\"LIVE\""));
  // Both rows appear in the same change, so the status alone keeps the pending one back.
  EXPECT_EQ(chunks[1].find("WAIT"), std::string::npos);
  EXPECT_EQ(chunks[2], ": heartbeat\n\n");
}

TEST(ZelvanTradeEvents, AnUnreadableJournalSendsNothingAndBringsNoOldRowsBack) {
  Rig rig;
  const Json rows =
      Json::array({row("OPEN", "A", "filled", "paper:a"), row("OPEN", "B", "filled", "paper:b")});
  rig.storage.save_json("journal_paper.json", rows);
  const std::vector<std::string> chunks = rig.stream(4, [&rig, &rows](int pass) {
    const auto path = rig.storage._path("journal_paper.json");
    if (pass == 1) {
      // Leaves a file that stops in the middle of an object, as a reader might find it during a
      // write. The stream has to stay open and send just its heartbeat.
      std::ofstream(path, std::ios::trunc) << "[{\"broken\"";
    } else if (pass == 2) {
      // The two old rows return unchanged beside the new one. If the unreadable pass had emptied
      // the cursor's memory, all three would now be sent as new.
      Json more = rows;
      more.push_back(row("CLOSE", "A", "filled", "paper:a"));
      rig.storage.save_json("journal_paper.json", more);
    }
  });
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_EQ(chunks[1], ": heartbeat\n\n");
  // Only the new row, not the two that were there before the file broke.
  EXPECT_EQ(std::count(chunks[2].begin(), chunks[2].end(), '\n'), 4);
  // Of the four newlines counted above, two end the event and two end the heartbeat, so there is
  // room for a single event.
  EXPECT_THAT(chunks[2], HasSubstr("\"action\":\"CLOSE\""));
}

TEST(ZelvanAssembled, OfficeRoutesNeedTheDesktopSessionAndApprovalsReachTheEnvironment) {
  kit::Assembled assembled;
  for (const char* path : {"/zelvan-api/state", "/zelvan-api/trade-events"}) {
    // Calling the router directly leaves out the desktop session that `assembled.call` supplies,
    // so the refusal carries the session's text and not that of the office's guard.
    const web::Reply refused = kit::call(assembled.app->router(), kit::web_request("GET", path));
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.json_body().value_or(Json())["error"], std::string(SESSION_REFUSED));
    EXPECT_FALSE(refused.stream);
  }
  // With the session, the office's own guard still refuses a foreign origin.
  web::Request foreign =
      kit::with_header(kit::web_request("GET", "/zelvan-api/state"), "Origin", "http://127.0.0.1:1");
  // The origin is a loopback address but has another port, and that is enough to make it foreign.
  EXPECT_EQ(assembled.call(foreign).json_body().value_or(Json())["error"], "Cross-origin requests rejected");

  const web::Reply chatted =
      assembled.call("POST", "/zelvan-api/chat", Json{{"message", "set scan batch to 8"}}.dump());
  ASSERT_EQ(chatted.status, 200);
  const std::string id = (*chatted.json_body())["request"]["id"];
  ASSERT_EQ(assembled.call("POST", "/zelvan-api/requests/" + id + "/approve").status, 200);
  // The approved value must be readable from the running environment and also be saved in the env
  // file. For the file only the setting's name is checked, not how its value is written.
  EXPECT_EQ(assembled.rt.env().get_or("PIPELINE_CANDIDATE_BATCH", ""), "8");
  EXPECT_THAT(kit::file_bytes(assembled.rt.root() / "e.env"), HasSubstr("PIPELINE_CANDIDATE_BATCH="));
  EXPECT_TRUE(std::filesystem::exists(assembled.rt.data_dir() / "zelvan_agents.sqlite3"));

  const Json allowance =
      *assembled.call("POST", "/zelvan-api/chat", Json{{"message", "events 8000"}}.dump()).json_body();
  ASSERT_EQ(
      assembled
          .call("POST", "/zelvan-api/requests/" + allowance["request"]["id"].get<std::string>() + "/approve")
          .status,
      200);
  // The limit is read from the live market's own allowance, which shows that the office changes
  // the object the market uses and not a copy of it.
  EXPECT_EQ(assembled.app->live_market().stream_allowance()->limit(), 8000);
  EXPECT_EQ(assembled.rt.env().get_or("TAVRIN_PUMP_DAILY_EVENTS", ""), "8000");
}

}  // namespace
}  // namespace zelvan_routes_test
}  // namespace tavrin
