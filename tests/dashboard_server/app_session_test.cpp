// The market-services session on the assembled application: the first start starts the
// engines and the dashboard's loops once, a stop pauses every service and turns automatic
// trading off, the agents' pause reaches the engine and the settings file, and start, stop
// and pause hammered from 8 threads neither deadlock nor duplicate a thread.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_engine/live_engine.h"
#include "dashboard_server/app.h"
#include "dashboard_server/market_session.h"
#include "dashboard_server/paper_objects.h"
#include "dashboard_server/session_services.h"
#include "kit/assembled_app.h"
#include "kit/market_setup.h"
#include "market_data/live_market.h"

namespace tavrin {
namespace app_session_test {
namespace {

using namespace std::chrono_literals;
using kit::Assembled;

// How many threads of this process carry `name` (as the kernel keeps it, cut to 15).
int threads_named(const std::string& name) {
  int count = 0;
  // Linux lists one directory per thread of the process here, named by thread id.
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) {
    return -1;
  }
  while (const dirent* entry = ::readdir(tasks)) {
    // Skips the "." and ".." entries, which are not threads.
    if (entry->d_name[0] == '.') {
      continue;
    }
    // A thread can end between the listing and this open. The read then leaves `line` empty, which
    // matches no name being looked for, so the thread is simply not counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    std::getline(comm, line);
    // The wanted name is cut the same way before comparing: "live-position-exits" is looked up as
    // "live-position-e". Two names that share their first 15 characters would be counted together.
    if (line == name.substr(0, 15)) {
      ++count;
    }
  }
  ::closedir(tasks);
  return count;
}

// The same once at least one such thread exists (a thread names itself just after it starts,
// so right after a start it may not carry its name yet); waits up to 2 s.
int named_threads_once_started(const std::string& name) {
  int count = threads_named(name);
  // 400 rounds of 5 ms make the 2 s limit. The loop ends at the first count of 1 or more and
  // returns that count unclamped, so a duplicate already visible shows up as 2.
  for (int i = 0; i < 400 && count < 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = threads_named(name);
  }
  return count;
}

// Reads the state with GET; the requests that change it go to the same path as POST with an
// action.
Json state_of(Assembled& assembled) {
  return (*assembled.call("GET", "/api/session/start").json_body())["state"];
}

void wait_running(Assembled& assembled) {
  // Polls up to 1000 times with 5 ms pauses, so about 5 s plus the time of the calls. The state is
  // then asked for once more, so a timeout fails with the state actually reached.
  for (int i = 0; i < 1000 && state_of(assembled) != "running"; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(state_of(assembled), "running");
}

Json saved_settings(Assembled& assembled) {
  // Parsing with exceptions turned off gives a discarded value for malformed text instead of
  // throwing.
  return Json::parse(kit::file_bytes(assembled.rt.data_dir() / "settings.json"), nullptr, false);
}

// Compared as a whole with `loop_names()`, so order and count matter: a loop that was registered
// twice would fail the equality. The stress test also uses these as thread names.
const std::vector<std::string> LOOPS = {"token-refresh", "token-research", "entry-pause-clock",
                                        "dashboard-balances", "paper-spot-price-sync"};

TEST(AssembledSession, FirstStartStopAndResume) {
  Assembled assembled;
  Application& app = *assembled.app;
  LiveAgentEngine& engine = app.engine();
  // Turned on first so that the stop has something to turn off; the saved false checked later is
  // then a real change.
  app.settings().set("bot_enabled", true);

  const web::Reply started = assembled.call("POST", "/api/session/start", R"({"action": "start"})");
  ASSERT_EQ(started.status, 200) << started.body;
  // The first start answers before it is complete, so the test has to wait for "running" before
  // looking at the engine and the loops.
  EXPECT_EQ((*started.json_body())["state"], "starting");
  wait_running(assembled);
  EXPECT_TRUE(engine.running());
  EXPECT_EQ(app.session_services().loop_names(), LOOPS);
  EXPECT_EQ(named_threads_once_started("token-refresh"), 1);
  EXPECT_FALSE(app.live_market().services_are_paused());

  // Read once the services run, so the difference checked after the stop belongs to the stop
  // alone, which must raise it by exactly one.
  const int64_t generation = engine.service_generation.load();
  const web::Reply stopped = assembled.call("POST", "/api/session/start", R"({"action": "stop"})");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(*stopped.json_body(), (Json{{"ok", true}, {"state", "stopped"}, {"error", nullptr}}));
  // The pause is held in separate flags by the market service, its candle worker, the engine and
  // the paper market. Each is checked, since one left unset would keep that service going.
  EXPECT_TRUE(app.live_market().services_are_paused());
  EXPECT_TRUE(app.live_market().candle_history_worker()->services_paused.load());
  EXPECT_TRUE(engine.services_paused.load());
  EXPECT_TRUE(paper_paused(*app.paper_market()));
  EXPECT_TRUE(engine._review_stop.load());
  EXPECT_EQ(engine.service_generation.load(), generation + 1);
  // Read from the file on disk, so the change must have been saved and not just made in memory.
  EXPECT_EQ(saved_settings(assembled)["bot_enabled"], false);

  // Resume only: running at once, no loop or engine thread started twice, trading stays off.
  const web::Reply resumed = assembled.call("POST", "/api/session/start", "{}");
  // An empty object, with no action named, also starts the session. This time the reply is
  // "running" straight away, with no "starting" phase to wait for.
  EXPECT_EQ((*resumed.json_body())["state"], "running");
  EXPECT_FALSE(engine.services_paused.load());
  EXPECT_FALSE(engine._review_stop.load());
  EXPECT_EQ(app.session_services().loop_names(), LOOPS);
  EXPECT_EQ(named_threads_once_started("token-refresh"), 1);
  EXPECT_EQ(named_threads_once_started("live-position-exits"), 1);
  // The fallback is true, so a missing setting would fail here; only a stored false passes.
  EXPECT_EQ(app.settings().flag("bot_enabled", true), false);
}

TEST(AssembledSession, AnalysisPauseReachesTheEngineAndSurvivesInTheFile) {
  Assembled assembled;
  Application& app = *assembled.app;
  LiveAgentEngine& engine = app.engine();
  // Before the first start the pause request is refused with 409.
  EXPECT_EQ(assembled.call("POST", "/api/engine/pause", R"({"paused": true})").status, 409);
  app.session().ensure_market_services();
  wait_running(assembled);

  const int64_t generation = engine.service_generation.load();
  // Pausing twice is accepted, and the second request does its work again: the generation rises
  // once per request, hence the + 2 below.
  for (int i = 0; i < 2; ++i) {
    const web::Reply paused = assembled.call("POST", "/api/engine/pause", R"({"paused": true})");
    ASSERT_EQ(paused.status, 200) << paused.body;
    EXPECT_EQ(*paused.json_body(), (Json{{"ok", true}, {"paused", true}, {"exits_monitored", true}}));
  }
  EXPECT_TRUE(engine._review_stop.load());
  EXPECT_EQ(engine.service_generation.load(), generation + 2);
  EXPECT_EQ(saved_settings(assembled)["engine_analysis_paused"], true);
  EXPECT_EQ(app.settings().get("engine_analysis_paused"), Json(true));

  // Resuming clears the review stop only while the services run.
  assembled.call("POST", "/api/session/start", R"({"action": "stop"})");
  // The stop and start happen with the pause still saved, so the request that lifts it acts on
  // services that have been resumed.
  assembled.call("POST", "/api/session/start", R"({"action": "start"})");
  ASSERT_EQ(assembled.call("POST", "/api/engine/pause", R"({"paused": false})").status, 200);
  EXPECT_FALSE(engine._review_stop.load());
  EXPECT_EQ(saved_settings(assembled)["engine_analysis_paused"], false);
}

// The timed reset never waits for the entry lock: while an automatic buy holds it the turn
// gives up, and the next free turn resets.
TEST(AssembledSession, TimedDiscoveryResetWaitsForAFreeEntryLock) {
  Assembled assembled;
  Application& app = *assembled.app;
  SessionServices& services = app.session_services();
  // A due time of 0 lies in the past, so the entry lock is all that can hold back the first turn.
  app.settings().set("token_refresh_due", 0);
  const int64_t generation = app.live_market().discovery_generation();
  {
    // `held` reports that the buyer owns the lock, and `done` tells it to let go. Without the
    // first, the turn could run before the lock was taken and reset at once.
    std::promise<void> held;
    std::promise<void> done;
    std::thread buyer([&] {
      std::lock_guard entry(app.engine()._entry_lock());
      held.set_value();
      done.get_future().wait();
    });
    held.get_future().wait();
    // Runs on this thread while the buyer holds the lock. The buyer is released only after this
    // call returns, so a turn that waited for the lock would hang the test.
    services.token_refresh_turn();
    EXPECT_EQ(app.live_market().discovery_generation(), generation);
    EXPECT_FALSE(app.settings().contains("token_refresh_notice"));
    done.set_value();
    // Joined before the next turn, which guarantees that the lock is free again.
    buyer.join();
  }
  services.token_refresh_turn();
  EXPECT_EQ(app.live_market().discovery_generation(), generation + 1);
  EXPECT_EQ(app.settings().get("token_refresh_notice")["automatic"], true);
  // A completed reset sets the next one 900 seconds ahead, which is why the turn that follows must
  // leave the generation alone.
  EXPECT_DOUBLE_EQ(app.settings().number_or("token_refresh_due", 0), assembled.rt.clock().now_seconds() + 900);
  // Not due again yet.
  services.token_refresh_turn();
  EXPECT_EQ(app.live_market().discovery_generation(), generation + 1);
}

TEST(AssembledSession, BalancesTurnMakesHeldMintsThePriorityMints) {
  Assembled assembled;
  Application& app = *assembled.app;
  const std::string mint = kit::numbered_mint("Bh", 1);
  {
    // The position is written straight into the engine's state under the entry lock, without a
    // trade. The inner block releases that lock before the balances turn runs.
    std::lock_guard entry(app.engine()._entry_lock());
    app.engine().entries().state_locked().positions[mint] = Json{{"mint", mint}};
  }
  app.session_services().balances_turn();
  std::lock_guard market(app.live_market().lock);
  EXPECT_EQ(app.live_market().watches().priority_locked().count(mint), 1u);
}

TEST(AssembledSession, EightThreadsOfStartStopAndPause) {
  Assembled assembled;
  std::atomic<bool> stop{false};
  std::atomic<int> unknown_states{0};
  auto worker = [&](unsigned seed) {
    // Each worker has its own generator, as sharing one between threads would be a data race. The
    // seeds 77 to 84 fix the sequence of choices per thread, though not how the threads
    // interleave.
    std::mt19937 random(seed);
    while (!stop.load()) {
      switch (random() % 4) {
        case 0:
          assembled.call("POST", "/api/session/start", R"({"action": "start"})");
          break;
        case 1:
          assembled.call("POST", "/api/session/start", R"({"action": "stop"})");
          break;
        case 2:
          assembled.call("POST", "/api/engine/pause",
                         random() % 2 ? R"({"paused": true})" : R"({"paused": false})");
          break;
        default: {
          const Json state = state_of(assembled);
          // While other threads change the session any of these four states is legitimate, so only
          // a value outside the set is counted. The count is checked after the workers have
          // finished.
          if (state != "stopped" && state != "starting" && state != "running" && state != "failed") {
            ++unknown_states;
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    }
  };
  // The workers are run and joined from a separate task so that the test can put a time limit on
  // them: 3 s of calls against a wait of 60 s. Joining them here directly would block without
  // limit on a deadlock.
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 8; ++i) {
      threads.emplace_back(worker, 77 + i);
    }
    std::this_thread::sleep_for(3s);
    stop = true;
    for (auto& thread : threads) {
      thread.join();
    }
  });
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "session calls deadlocked";
  EXPECT_EQ(unknown_states.load(), 0);
  for (const std::string& name : LOOPS) {
    // An upper bound rather than an equality, because this looks for duplicates and not for
    // presence. The workers have been joined by now, so no request is starting or stopping
    // anything during the count.
    EXPECT_LE(threads_named(name), 1) << name;
  }
  EXPECT_LE(threads_named("live-position-exits"), 1);
  EXPECT_LE(threads_named(SESSION_THREAD_NAME), 1);
}

}  // namespace
}  // namespace app_session_test
}  // namespace tavrin
