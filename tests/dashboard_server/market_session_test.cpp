#include "dashboard_server/market_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/web_calls.h"
#include "platform/errors.h"

namespace tavrin {
namespace market_session_test {
namespace {

using namespace std::chrono_literals;

// Steps that record what the session asked for; the first start waits for `release` when
// `hold` is set, so a test can look at the session while it is starting.
struct Steps {
  std::mutex mutex;
  std::condition_variable cv;
  bool hold = false;
  bool released = false;
  std::atomic<int> first_starts{0};
  std::atomic<int> in_first_start{0};
  // High-water mark of in_first_start. It stays at 1 as long as two first starts never overlap,
  // which the eight-thread test relies on.
  std::atomic<int> most_at_once{0};
  // One-shot switch: a nonzero value makes the next first start to reach its check throw, and that
  // check clears it. Setting it several times before then still gives one failure.
  std::atomic<int> fail_next{0};
  std::atomic<int> pauses{0};
  std::atomic<int> resumes{0};
  std::atomic<int> stops{0};
  std::atomic<int> saves{0};
  std::vector<bool> analysis;       // guarded by mutex
  std::vector<std::string> logged;  // guarded by mutex

  // The callbacks capture this, so the Steps object has to outlive the session that holds them.
  // Counters are atomic and the vectors are filled under the mutex, because callbacks may run on a
  // different thread from the test that reads them.
  SessionSteps make() {
    return SessionSteps{
        .first_start =
            [this] {
              const int now = ++in_first_start;
              int seen = most_at_once.load();
              // Raises the maximum without losing a concurrent update. A failed exchange reloads
              // seen, so with now at 2 and seen at 1 it stores 2, but if another thread has
              // already stored 3 the loop ends and leaves 3.
              while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
              }
              ++first_starts;
              {
                std::unique_lock lock(mutex);
                cv.wait(lock, [this] { return !hold || released; });
              }
              // Lowered before the possible throw below, so a failed first start does not stay
              // counted as in progress.
              --in_first_start;
              if (fail_next.exchange(0) != 0) {
                throw ValueError("bad start");
              }
            },
        .pause_services = [this](bool paused) { ++(paused ? pauses : resumes); },
        .stop_trading = [this] { ++stops; },
        .save_settings = [this] { ++saves; },
        .analysis_pause =
            [this](bool paused) {
              std::lock_guard lock(mutex);
              analysis.push_back(paused);
            },
        .refresh_tokens =
            [] {
              return Json{{"ok", true}};
            },
        .log =
            [this](const std::string& line) {
              std::lock_guard lock(mutex);
              logged.push_back(line);
            },
    };
  }
  void release() {
    {
      // Set under the mutex so a waiter cannot check the predicate, miss the change and then sleep
      // through the notify. The flag is never cleared, so later first starts pass without waiting.
      std::lock_guard lock(mutex);
      released = true;
    }
    cv.notify_all();
  }
};

struct Fixture {
  Steps steps;
  std::unique_ptr<MarketSession> session;
  web::Router router;

  explicit Fixture(bool hold = false) {
    // Set before the session exists, so no callback can be reading hold yet and no lock is needed.
    steps.hold = hold;
    session = std::make_unique<MarketSession>(steps.make());
    session->register_routes(router);
    session->register_refresh_route(router);
  }
  ~Fixture() {
    // A test may end while a first start is still held. Releasing it first lets that call finish,
    // so tearing down the session cannot get stuck behind it.
    steps.release();
    // Ends the session while steps and router are both still alive. Left to member order, the
    // router would be destroyed before the session.
    session.reset();
  }
  web::Reply call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return kit::call(router, kit::web_request(method, path, body));
  }
  // Polls up to 500 times with 2 ms sleeps, so it allows at least about a second before the
  // assertion reports the state it found.
  void wait_for(SessionState state) {
    for (int i = 0; i < 500 && session->status().state != state; ++i) {
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(session->status().state, state);
  }
};

// A reply without a JSON body gives a default Json, so the comparison in the test fails instead of
// reading an empty optional.
Json body_of(const web::Reply& reply) {
  const std::optional<Json> body = reply.json_body();
  return body ? *body : Json();
}

TEST(MarketSessionStart, StartsOnceAnswersStartingAndRunsAfterTheFirstStart) {
  // With the first start held, the session cannot leave Starting until release(), which makes the
  // checks below independent of timing. The POST must also answer without waiting for the first
  // start.
  Fixture f(true);
  const web::Reply started = f.call("POST", "/api/session/start", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(body_of(started),
            (Json{{"ok", true},
                  {"state", "starting"},
                  {"error", nullptr},
                  {"message", "Market services starting. Automatic entries are unchanged."}}));
  // A second start while starting changes nothing and starts no second thread.
  const web::Reply again = f.call("POST", "/api/session/start", R"({"action": "start"})");
  EXPECT_EQ(body_of(again)["state"], "starting");
  // A stop while starting is refused and leaves the state.
  const web::Reply stop = f.call("POST", "/api/session/start", R"({"action": "stop"})");
  EXPECT_EQ(stop.status, 409);
  EXPECT_EQ(body_of(stop), (Json{{"error", std::string(STARTUP_IN_PROGRESS)}}));
  EXPECT_EQ(f.session->status().state, SessionState::Starting);
  EXPECT_EQ(f.steps.stops.load(), 0);

  f.steps.release();
  f.wait_for(SessionState::Running);
  EXPECT_EQ(body_of(f.call("GET", "/api/session/start")),
            (Json{{"ok", true}, {"state", "running"}, {"error", nullptr}}));
  EXPECT_EQ(f.steps.first_starts.load(), 1);

  // Stop, then start: resumed at once, no second first start; the stop turned trading off and
  // saved after pausing.
  const web::Reply stopped = f.call("POST", "/api/session/start", R"({"action": "stop"})");
  EXPECT_EQ(body_of(stopped), (Json{{"ok", true}, {"state", "stopped"}, {"error", nullptr}}));
  EXPECT_EQ(f.steps.stops.load(), 1);
  EXPECT_EQ(f.steps.pauses.load(), 1);
  EXPECT_EQ(f.steps.saves.load(), 1);
  // An empty body counts as a start, just like an empty object or an explicit start action.
  const web::Reply resumed = f.call("POST", "/api/session/start", "");
  EXPECT_EQ(body_of(resumed)["state"], "running");
  EXPECT_EQ(body_of(resumed)["message"], "Market services running. Automatic entries are unchanged.");
  EXPECT_EQ(f.steps.first_starts.load(), 1);
}

TEST(MarketSessionStart, FailedFirstStartIsReportedAndRunsAgainOnTheNextStart) {
  Fixture f;
  f.steps.fail_next = 1;
  f.session->ensure_market_services();
  f.wait_for(SessionState::Failed);
  // The status gives only the error type, while the message text "bad start" is expected in the
  // log.
  EXPECT_EQ(f.session->status().error,
            std::optional<std::string>("ValueError during startup; check local logs and retry"));
  {
    // The inner scope drops this lock before the next start, whose first_start callback needs the
    // same mutex to get through.
    std::lock_guard lock(f.steps.mutex);
    ASSERT_EQ(f.steps.logged.size(), 1u);
    EXPECT_NE(f.steps.logged[0].find("bad start"), std::string::npos);
  }
  // Failed leaves the services running (no pause); the next start runs the first start again.
  EXPECT_EQ(f.steps.pauses.load(), 0);
  // The failure switch was used up by the first attempt, so this one succeeds. Failed attempts
  // count too, which makes the total 2.
  EXPECT_EQ(f.session->ensure_market_services().state, SessionState::Starting);
  f.wait_for(SessionState::Running);
  EXPECT_EQ(f.steps.first_starts.load(), 2);
}

TEST(MarketSessionRoutes, RefusalsOfTheSessionAndPauseRoutes) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string remote;
    std::string origin;
    int status;
    std::string error;
  };
  const std::string own = "http://127.0.0.1:" + std::to_string(kit::WEB_PORT);
  // An empty origin means no Origin header is sent. The session is stopped throughout, so the
  // order of checks shows: a remote address or foreign origin gets 403 and a bad paused value gets
  // 400, and only a well-formed local pause reaches the 409 for the state.
  const std::vector<Case> cases = {
      {"GET", "/api/session/start", "", "10.1.1.1", "", 403, "Local dashboard only"},
      {"POST", "/api/session/start", "{}", "10.1.1.1", "", 403, "Local dashboard only"},
      {"POST", "/api/tokens/refresh", "", "10.1.1.1", "", 403, "Local dashboard only"},
      {"POST", "/api/session/start", "{}", "127.0.0.1", "http://evil.example", 403,
       "Same-origin controls only"},
      {"POST", "/api/session/start", "[1]", "127.0.0.1", own, 400, "JSON object required"},
      {"POST", "/api/session/start", R"({"action": "restart"})", "127.0.0.1", "", 400,
       "Choose start or stop"},
      {"POST", "/api/engine/pause", R"({"paused": true})", "::2", "", 403, "Local dashboard only"},
      {"POST", "/api/engine/pause", R"({"paused": true})", "127.0.0.1", "http://evil.example", 403,
       "Same-origin controls only"},
      {"POST", "/api/engine/pause", R"({"paused": "yes"})", "127.0.0.1", "", 400,
       "paused must be true or false"},
      {"POST", "/api/engine/pause", "{}", "127.0.0.1", "", 400, "paused must be true or false"},
      {"POST", "/api/engine/pause", R"({"paused": true})", "127.0.0.1", "", 409,
       "Start market scan before pausing or resuming agent activity"},
  };
  // One fixture serves every case, so the checks after the loop show that none of the refusals
  // started anything or moved the state.
  Fixture f;
  for (const Case& c : cases) {
    web::Request request = kit::web_request(c.method, c.path, c.body);
    request.remote_addr = c.remote;
    if (!c.origin.empty()) {
      request.headers.emplace("Origin", c.origin);
    }
    const web::Reply reply = kit::call(f.router, std::move(request));
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << c.body;
    EXPECT_EQ(body_of(reply), (Json{{"error", c.error}})) << c.path << " " << c.body;
  }
  EXPECT_EQ(f.steps.first_starts.load(), 0);
  EXPECT_EQ(f.session->status().state, SessionState::Stopped);
  // A cross-site fetch is refused as well; a same-origin one goes through.
  web::Request cross = kit::web_request("POST", "/api/session/start", R"({"action": "stop"})");
  cross.headers.emplace("Sec-Fetch-Site", "cross-site");
  EXPECT_EQ(kit::call(f.router, std::move(cross)).status, 403);
  // Stopping a session that is already stopped still answers 200, so this request tests the origin
  // check without running a first start.
  web::Request same = kit::web_request("POST", "/api/session/start", R"({"action": "stop"})");
  same.headers.emplace("Origin", own);
  EXPECT_EQ(kit::call(f.router, std::move(same)).status, 200);
}

TEST(MarketSessionRoutes, PauseWhileRunningReachesTheEngineAndAnswersTheSameEachTime) {
  Fixture f;
  f.session->ensure_market_services();
  // Pausing is refused with 409 before the session has started, so the loop has to wait for
  // Running.
  f.wait_for(SessionState::Running);
  for (int i = 0; i < 2; ++i) {
    const web::Reply reply = f.call("POST", "/api/engine/pause", R"({"paused": true})");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(body_of(reply), (Json{{"ok", true}, {"paused", true}, {"exits_monitored", true}}));
  }
  EXPECT_EQ(body_of(f.call("POST", "/api/engine/pause", R"({"paused": false})"))["paused"], false);
  std::lock_guard lock(f.steps.mutex);
  // The repeated pause is passed on rather than swallowed: two true requests and one false give
  // three entries, in order.
  EXPECT_EQ(f.steps.analysis, (std::vector<bool>{true, true, false}));
}

// Start, stop and pause from 8 threads: the status is always one of its states, no first
// start ever runs twice at once, and nothing deadlocks (a watchdog ends the test).
TEST(MarketSessionHammer, EightThreadsOfStartStopAndPause) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::atomic<int> bad_states{0};
  // Fixed seeds 1000 to 1007 give each thread its own repeatable sequence of choices, though how
  // the threads interleave still varies between runs.
  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    while (!stop.load()) {
      switch (random() % 4) {
        case 0:
          f.session->ensure_market_services();
          break;
        case 1:
          f.session->stop_market_services();
          break;
        case 2:
          f.call("POST", "/api/engine/pause", random() % 2 ? R"({"paused": true})" : R"({"paused": false})");
          break;
        default: {
          const Json state = body_of(f.call("GET", "/api/session/start"))["state"];
          if (state != "stopped" && state != "starting" && state != "running" && state != "failed") {
            ++bad_states;
          }
        }
      }
      // About one turn in 16 arms a failure, so the mix also includes failed first starts and the
      // retries after them.
      if (random() % 16 == 0) {
        f.steps.fail_next = 1;
      }
    }
  };
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 8; ++i) {
      threads.emplace_back(worker, 1000 + i);
    }
    std::this_thread::sleep_for(2s);
    stop = true;
    for (auto& thread : threads) {
      thread.join();
    }
  });
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << "session calls deadlocked";
  EXPECT_EQ(bad_states.load(), 0);
  // The two bounds work together: at least one first start must have run, or a maximum of 0 would
  // pass without proving anything about overlap.
  EXPECT_LE(f.steps.most_at_once.load(), 1);
  EXPECT_GE(f.steps.first_starts.load(), 1);
}

}  // namespace
}  // namespace market_session_test
}  // namespace tavrin
