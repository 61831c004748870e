/*
 * Tests the life of a priority watchlist row around an agent review. A tick first sweeps rows that
 * are held or past their removal time, then reserves mints in the entry book and submits
 * re-reviews for the oldest rows. Submitted tasks wait in the fixture's queue until a test runs
 * them, and they reach the review step through the same wrapper that a scan's review uses. The
 * wrapper marks the row as in progress and afterwards approves, rejects, pauses or keeps it,
 * depending on positions, settings and market state. The last tests cover the thread that repeats
 * the tick.
 */
#include "agent_engine/priority_review_lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "kit/test_runtime.h"
#include "market_data/priority_watchlist.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace priority_review_lifecycle_test {
namespace {

using engine_test::FakeMarket;

constexpr const char* STRATEGY = "ema_cross";
constexpr int64_t BAR = 1'699'999'940'000;

// Settings under which the tick may schedule: automatic trading on and no pause key set. The tests
// switch single keys from here.
Json trading_settings() {
  return Json{{"primary_strategy", STRATEGY}, {"bot_enabled", true}, {"account", "paper"}};
}

// A watchlist row as the file keeps it.
Json priority_row(const std::string& mint, int64_t since, int64_t bar = BAR) {
  return Json{{"mint", mint},         {"qualified_signal", true}, {"strategy", STRATEGY},
              {"signal_bar", bar},    {"priority_since", since},  {"priority_state", "queued"}};
}

// Builds the lifecycle on a real watchlist, storage and entry book, with a fake market and
// switches that make callbacks fail. The callbacks capture this, so the object has to stay where
// it was built; its mutex already rules out copying and moving.
struct Lifecycle {
  explicit Lifecycle(const std::vector<Json>& rows = {}) : settings(trading_settings()) {
    Json file = {{"rows", Json::object()}};
    for (const Json& row : rows) {
      file["rows"][row["mint"].get<std::string>()] = row;
    }
    // The rows must be in the file before the watchlist is constructed on that storage, since the
    // fixture has no other step that hands them over.
    storage.save_json(PRIORITY_WATCHLIST_FILE, file);
    watchlist = std::make_unique<PriorityWatchlist>([this]() -> SharedSettings& { return settings; }, storage,
                                                    rt.clock());
    lifecycle = std::make_shared<PriorityReviewLifecycle>(PriorityReviewParts{
        .clock = rt.clock(),
        .entries = entries,
        .market = market,
        .watchlist = *watchlist,
        .settings = [this]() -> SharedSettings& { return settings; },
        .market_active = [this] { return market_active.load(); },
        .paper_mints =
            [this] {
              std::lock_guard guard(lock);
              return paper;
            },
        .submit =
            [this](std::function<void()> task) {
              if (refuse_submit) {
                throw std::runtime_error("pool closed");
              }
              std::lock_guard guard(lock);
              tasks.push_back(std::move(task));
            },
        .one_token_view = [this](const Json&, const std::string& mint) -> std::shared_ptr<const MarketView> {
          if (view_fails) {
            throw std::runtime_error("no view for " + mint);
          }
          // A null view is enough, as the review step in this fixture gets only the mint.
          return nullptr;
        },
        .process =
            [this](const std::shared_ptr<const MarketView>& view, const Opportunity& opportunity, const Json& s) {
              // As the engine does: through the wrapper, around the review.
              lifecycle->wrap(view, opportunity, s, [this](const auto&, const Opportunity& o, const Json& settings_copy) {
                // Written without the lock because re-reviews run in run_tasks on the test's own
                // thread; the thread test refuses submission and never gets here.
                reviewed.push_back(o);
                review_settings.push_back(settings_copy);
                if (review) {
                  review(o.symbol);
                }
              });
            },
        .event = [this](std::string_view type, std::string_view message, const std::optional<std::string>& symbol,
                        const std::optional<std::string>& bot, const Json& extra) {
          // The scheduling thread reports through this callback while the test polls the list,
          // hence the lock.
          std::lock_guard guard(lock);
          events.push_back(Json{{"type", std::string(type)},
                                {"message", std::string(message)},
                                {"symbol", symbol ? Json(*symbol) : Json()},
                                {"bot", bot ? Json(*bot) : Json()},
                                {"extra", extra}});
        },
    });
  }

  // Runs the handed-over re-reviews in order.
  void run_tasks() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard guard(lock);
        if (tasks.empty()) {
          return;
        }
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      // Called after the guard is gone: a task can take the same lock through the event or
      // paper_mints callback, and std::mutex is not recursive. Fetching one task per pass also
      // runs tasks that were added meanwhile.
      task();
    }
  }
  std::size_t queued() {
    std::lock_guard guard(lock);
    return tasks.size();
  }
  // The wrapper around a review dispatched by the scan, with the given review step.
  void review_once(const std::string& mint, std::function<void(const std::string&)> step, Json review_copy = trading_settings()) {
    // Calls the wrapper directly, past the tick and the process callback, so no reservation is
    // made and the reviewed list stays empty.
    review = std::move(step);
    lifecycle->wrap(nullptr, Opportunity(mint, 1.0, 0, 1, "scan", 0), review_copy,
                    [this](const auto&, const Opportunity& o, const Json&) { review(o.symbol); });
  }
  std::set<std::string, std::less<>> reserved() {
    return entries.with([](const EntryState& state) { return state.pending_entries; });
  }
  void reserve(const std::vector<std::string>& mints) {
    // Adds the mints without naming an owner in reservation_owner, which is how a reservation made
    // by another path looks to the re-review.
    entries.with([&](EntryState& state) { state.pending_entries.insert(mints.begin(), mints.end()); });
  }
  std::string state_of(const std::string& mint) {
    const std::optional<Json> row = watchlist->row(mint);
    return row ? (*row)["priority_state"].get<std::string>() : std::string("(no row)");
  }
  std::vector<Json> recorded_events() {
    std::lock_guard guard(lock);
    return events;
  }

  // Declared first because storage and the watchlist are built from its root and clock. Members
  // are destroyed in reverse, so the lifecycle at the end goes before everything its callbacks
  // read.
  kit::TestRuntime rt;
  Storage storage{rt.root(), rt.clock()};
  SharedSettings settings;
  std::unique_ptr<PriorityWatchlist> watchlist;
  EntryBook entries;
  FakeMarket market;
  std::atomic<bool> market_active{true};
  std::atomic<bool> refuse_submit{false};
  std::atomic<bool> view_fails{false};
  std::function<void(const std::string&)> review;
  std::vector<Opportunity> reviewed;
  std::vector<Json> review_settings;
  std::mutex lock;
  std::set<std::string, std::less<>> paper;  // guarded by lock
  std::deque<std::function<void()>> tasks;   // guarded by lock
  std::vector<Json> events;                  // guarded by lock
  std::shared_ptr<PriorityReviewLifecycle> lifecycle;
};

// ---- the wrapper ---------------------------------------------------------------------------

TEST(PriorityReviewWrapper, AReviewWithoutARowPassesThroughUntouched) {
  Lifecycle l(std::vector<Json>{priority_row("OtherMint", 1)});
  int calls = 0;
  l.review_once("NoRowMint", [&](const std::string&) { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(l.state_of("OtherMint"), "queued");
  EXPECT_TRUE(l.recorded_events().empty());
}

TEST(PriorityReviewWrapper, MarksTheRowWhileTheReviewRuns) {
  Lifecycle l(std::vector<Json>{priority_row("MintA", 1)});
  l.rt.clock().set_ms(1'700'000'123'000);
  std::optional<Json> during;
  // The row is copied inside the step, since the closing steps change it as soon as the step
  // returns.
  l.review_once("MintA", [&](const std::string& mint) { during = l.watchlist->row(mint); });
  ASSERT_TRUE(during);
  EXPECT_EQ((*during)["priority_state"], "Agent review in progress");
  EXPECT_EQ((*during)["review_started_at"], 1'700'000'123'000);
}

// How a review ends decides how the row ends.
TEST(PriorityReviewWrapper, ClosingStepsResolveTheRow) {
  struct Case {
    const char* name;
    std::function<void(Lifecycle&, const std::string& mint)> during;  // what happens in the review
    // The settings the review was started with. The closing steps compare them with the current
    // ones, so a case can differ in either.
    Json review_copy;
    const char* state;   // the row's state afterwards; "(no row)" when it left
    const char* reason;  // the rejection reason, or "" when not rejected
  };
  // The fixture's current settings stay on paper while this copy says live. The two cases that use
  // it still end as approved or submitted, so a live position or a pending buy outweighs the
  // account mismatch.
  const Json live = Json{{"primary_strategy", STRATEGY}, {"bot_enabled", true}, {"account", "live"}};
  const std::vector<Case> cases = {
      {"stopped waiting: the token's status is the reason",
       [](Lifecycle& l, const std::string& mint) {
         l.market.put(mint, Json{{"status", "Waiting \u2014 usable price data unavailable"}});
       },
       trading_settings(), "REJECTED", "Waiting \u2014 usable price data unavailable"},
      {"no status", [](Lifecycle&, const std::string&) {}, trading_settings(), "REJECTED",
       "Review completed without an approved buy"},
      {"bought on paper: approved",
       [](Lifecycle& l, const std::string& mint) {
         std::lock_guard guard(l.lock);
         l.paper.insert(mint);
       },
       trading_settings(), "(no row)", ""},
      {"bought live: approved",
       [](Lifecycle& l, const std::string& mint) {
         l.entries.with([&](EntryState& state) { state.positions[mint] = Json{{"mint", mint}}; });
       },
       live, "(no row)", ""},
      {"live buy awaiting confirmation",
       [](Lifecycle& l, const std::string& mint) {
         // A submitted buy is not a position yet, so the row stays listed with its own state and
         // is neither approved nor rejected.
         l.entries.with([&](EntryState& state) { state.pending_buy = Json{{"mint", mint}, {"signature", "sig"}}; });
       },
       live, "Buy submitted \u00b7 awaiting confirmation", ""},
      {"automatic trading paused mid-review",
       [](Lifecycle& l, const std::string&) { l.settings.set("auto_trading_paused", true); }, trading_settings(),
       "Review paused \u00b7 waiting for trading controls", ""},
      {"automatic trading turned off mid-review",
       [](Lifecycle& l, const std::string&) { l.settings.set("bot_enabled", false); }, trading_settings(),
       "Review paused \u00b7 waiting for trading controls", ""},
      {"analysis paused", [](Lifecycle& l, const std::string&) { l.settings.set("engine_analysis_paused", true); },
       trading_settings(), "Review paused \u00b7 waiting for trading controls", ""},
      {"account switched", [](Lifecycle& l, const std::string&) { l.settings.set("account", "live"); },
       trading_settings(), "Review paused \u00b7 waiting for trading controls", ""},
      {"discovery reset during the review", [](Lifecycle& l, const std::string&) { l.market.generation.store(3); },
       Json{{"account", "paper"}, {"_discovery_generation", 0}}, "Review paused \u00b7 waiting for trading controls",
       ""},
      {"a newer signal bar keeps the row",
       [](Lifecycle& l, const std::string& mint) {
         // One minute newer than the bar under review: the outcome belongs to the old bar, so the
         // closing steps leave the row to the new signal.
         l.watchlist->update_row(mint, [](Json& row) { row["signal_bar"] = BAR + 60'000; });
       },
       trading_settings(), "Agent review in progress", ""},
  };
  for (const Case& c : cases) {
    Lifecycle l(std::vector<Json>{priority_row("MintA", 1)});
    l.review_once("MintA", [&](const std::string& mint) { c.during(l, mint); }, c.review_copy);
    EXPECT_EQ(l.state_of("MintA"), c.state) << c.name;
    const std::vector<Json> events = l.recorded_events();
    // An empty reason covers approved, submitted, paused and superseded reviews: none of them may
    // report an event. Only a row that left the list must also have an approved record.
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(events.empty()) << c.name << ": " << Json(events).dump();
      if (std::string(c.state) == "(no row)") {
        EXPECT_TRUE(l.watchlist->approved_record("MintA")) << c.name;
      }
      continue;
    }
    EXPECT_EQ((*l.watchlist->row("MintA"))["rejection_reason"], c.reason) << c.name;
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0]["type"], "pipeline");
    EXPECT_EQ(events[0]["message"], std::string("Priority review rejected: ") + c.reason) << c.name;
    EXPECT_EQ(events[0]["bot"], "FINAL DECISION");
    EXPECT_EQ(events[0]["symbol"], "MintA");
    EXPECT_EQ(events[0]["extra"], (Json{{"outcome", "rejected"}, {"reason", c.reason}, {"mint", "MintA"}}));
  }
}

// A temporary reason still ends the row: the rejection is forced.
TEST(PriorityReviewWrapper, ATemporaryReasonStillRejects) {
  Lifecycle l(std::vector<Json>{priority_row("MintA", 1)});
  ASSERT_TRUE(transient_rejection("Waiting \u2014 stale quote"));
  l.review_once("MintA", [&](const std::string& mint) { l.market.put(mint, Json{{"status", "Waiting \u2014 stale quote"}}); });
  EXPECT_EQ(l.state_of("MintA"), "REJECTED");
}

TEST(PriorityReviewWrapper, ClosingStepsRunWhenTheReviewRaises) {
  Lifecycle l(std::vector<Json>{priority_row("MintA", 1)});
  // The exception passes through the wrapper to the caller, but only after the closing steps ran.
  // The row gets the general reason, not the exception's text.
  EXPECT_THROW(l.review_once("MintA", [](const std::string&) { throw std::runtime_error("bot crashed"); }),
               std::runtime_error);
  EXPECT_EQ(l.state_of("MintA"), "REJECTED");
  EXPECT_EQ((*l.watchlist->row("MintA"))["rejection_reason"], "Review completed without an approved buy");
}

// ---- the tick ------------------------------------------------------------------------------

std::vector<Json> rows_named(int count) {
  // Index and age agree: a count of 3 gives Mint2 at 1002, Mint1 at 1001 and Mint0 at 1000, so
  // Mint0 is the oldest.
  std::vector<Json> rows;
  for (int i = 0; i < count; ++i) {
    // Listed newest first, so the order must come from `priority_since`.
    rows.push_back(priority_row("Mint" + std::to_string(count - 1 - i), 1000 + (count - 1 - i)));
  }
  return rows;
}

TEST(PriorityReviewTick, ReservesUpToTheLimitWhateverPathReserved) {
  struct Case {
    int scan_reserved;
    std::size_t handed_over;
  };
  // The limit is 8 reservations, whoever made them. Seven leave room for one of the three rows, 9
  // must not turn into a negative or wrapped number of free slots, and with none reserved the rows
  // run out first.
  for (const Case c : {Case{8, 0}, Case{7, 1}, Case{9, 0}, Case{0, 3}}) {
    Lifecycle l(rows_named(3));
    std::vector<std::string> scans;
    for (int i = 0; i < c.scan_reserved; ++i) {
      scans.push_back("ScanMint" + std::to_string(i));
    }
    l.reserve(scans);
    l.lifecycle->tick();
    EXPECT_EQ(l.queued(), c.handed_over) << c.scan_reserved << " reserved by scans";
    EXPECT_EQ(l.reserved().size(), scans.size() + c.handed_over);
    if (c.handed_over == 1) {
      EXPECT_TRUE(l.reserved().contains("Mint0")) << "the oldest row comes first";
    }
  }
}

TEST(PriorityReviewTick, ConsidersTheEightOldestAndSkipsHeldOrReservedOnes) {
  Lifecycle l(rows_named(10));
  l.reserve({"Mint1"});
  {
    std::lock_guard guard(l.lock);
    l.paper.insert("Mint2");  // held on paper; the sweep approves it
  }
  l.lifecycle->tick();
  // The sweep approves the held Mint2 before the rows are read; of the rest Mint0, Mint1 and
  // Mint3..Mint8 are the 8 oldest, the reserved Mint1 is skipped and Mint9 is not looked at.
  EXPECT_EQ(l.state_of("Mint2"), "(no row)");
  EXPECT_EQ(l.reserved(), (std::set<std::string, std::less<>>{"Mint0", "Mint1", "Mint3", "Mint4", "Mint5", "Mint6",
                                                             "Mint7", "Mint8"}));
  EXPECT_EQ(l.queued(), 7u);
  l.run_tasks();
  ASSERT_EQ(l.reviewed.size(), 7u);
  const Opportunity& first = l.reviewed[0];
  EXPECT_EQ(first.symbol, "Mint0");
  EXPECT_EQ(first.reason, "Re-evaluate qualified priority through every agent");
  EXPECT_EQ(first.volume_ratio, 1.0);
  EXPECT_EQ(first.score, 0.0);
  // The market's discovery generation travels inside the settings copy; the wrapper needs it to
  // notice a reset during the review.
  EXPECT_EQ(l.review_settings[0]["_discovery_generation"], 0);
  EXPECT_EQ(l.review_settings[0]["primary_strategy"], STRATEGY);
  EXPECT_EQ(l.entries.with([](const EntryState& s) { return s.priority_reviewed_bar.at("Mint0"); }), BAR);
  EXPECT_EQ(l.reserved(), (std::set<std::string, std::less<>>{"Mint1"})) << "each re-review released its own";
}

TEST(PriorityReviewTick, SchedulesEveryFiveSecondsAndOnlyWhileTradingRuns) {
  Lifecycle l(rows_named(1));
  for (const char* key : {"engine_analysis_paused", "auto_trading_paused"}) {
    l.settings.set(key, true);
    l.lifecycle->tick();
    EXPECT_EQ(l.queued(), 0u) << key;
    l.settings.set(key, false);
    // Steps past the scheduling interval, so a zero at the next tick comes from the switch and not
    // from the wait.
    l.rt.clock().advance_ms(5000);
  }
  l.settings.set("bot_enabled", false);
  l.lifecycle->tick();
  EXPECT_EQ(l.queued(), 0u) << "automatic trading off";
  l.settings.set("bot_enabled", true);
  l.rt.clock().advance_ms(5000);
  l.market_active = false;
  l.lifecycle->tick();
  EXPECT_EQ(l.queued(), 0u) << "market stopped";
  l.market_active = true;
  l.rt.clock().advance_ms(1000);
  l.lifecycle->tick();
  EXPECT_EQ(l.queued(), 0u) << "the stopped tick still set the next scheduling 5 s on";
  // 1000 ms plus 4000 ms makes the full interval counted from the stopped tick, so the row is
  // handed over now.
  l.rt.clock().advance_ms(4000);
  l.lifecycle->tick();
  EXPECT_EQ(l.queued(), 1u);
}

TEST(PriorityReviewTick, SweepRunsEveryTickEvenWithTheMarketStopped) {
  Lifecycle l(std::vector<Json>{priority_row("HeldMint", 1), priority_row("LiveHeld", 2), priority_row("Other", 3)});
  l.market_active = false;
  // The forced rejection leaves the row listed as REJECTED until PRIORITY_REMOVAL_DELAY_MS has
  // passed; the sweep then removes it.
  l.watchlist->reject("Other", "Not tradable", true);
  {
    std::lock_guard guard(l.lock);
    l.paper.insert("HeldMint");
  }
  // The settings say paper, yet a live position approves the row too: the sweep looks at both
  // kinds of holding.
  l.entries.with([](EntryState& state) { state.positions["LiveHeld"] = Json::object(); });
  l.lifecycle->tick();
  EXPECT_EQ(l.state_of("HeldMint"), "(no row)");
  EXPECT_EQ(l.state_of("LiveHeld"), "(no row)");
  EXPECT_EQ(l.state_of("Other"), "REJECTED") << "not yet past its removal time";
  l.rt.clock().advance_ms(PRIORITY_REMOVAL_DELAY_MS);
  l.lifecycle->tick();
  EXPECT_EQ(l.state_of("Other"), "(no row)");
  EXPECT_EQ(l.queued(), 0u);
}

TEST(PriorityReviewTick, AFailedHandOverReleasesTheReservationAndEndsTheTick) {
  Lifecycle l(rows_named(2));
  l.refuse_submit = true;
  // The mint is reserved before the task is submitted, so a refused submission has to take the
  // reservation back before the error leaves the tick; otherwise the mint would stay blocked.
  EXPECT_THROW(l.lifecycle->tick(), std::runtime_error);
  EXPECT_TRUE(l.reserved().empty());
}

TEST(PriorityReviewTick, AFailingReReviewRejectsWithTheErrorAndReleases) {
  Lifecycle l(rows_named(1));
  l.view_fails = true;
  l.lifecycle->tick();
  l.run_tasks();
  // The view is built before the wrapper is entered, so the wrapper's closing steps cannot resolve
  // this row. The re-review rejects it itself, with the error's type and text.
  EXPECT_EQ((*l.watchlist->row("Mint0"))["rejection_reason"], "Review error: RuntimeError: no view for Mint0");
  EXPECT_TRUE(l.reserved().empty());
}

// The engine's review releases the mint at its end; a scan may reserve it again before the
// re-review's own release. That release must leave the scan's reservation alone.
TEST(PriorityReviewTick, ReReviewReleasesOnlyAReservationItStillOwns) {
  Lifecycle l(rows_named(1));
  l.review = [&](const std::string& mint) {
    // Erasing the owner entry is what marks the reservation as no longer the re-review's. The mint
    // inserted again has no owner, so the later release must pass it by.
    l.entries.with([&](EntryState& state) {
      state.pending_entries.erase(mint);  // the review's own release
      state.reservation_owner.erase(mint);
      state.pending_entries.insert(mint);  // a scan reserves it again meanwhile
    });
  };
  l.lifecycle->tick();
  l.run_tasks();
  EXPECT_TRUE(l.reserved().contains("Mint0")) << "the scan's reservation was released by the re-review";
}

// A failing tick is reported by the thread, which goes on ticking.
TEST(PriorityReviewThread, AFailingTickIsReportedAndRetried) {
  Lifecycle l(rows_named(1));
  l.refuse_submit = true;
  LoopSignal stop;
  {
    // The inner block ends the life of this object before the recorded events are checked, and
    // stop is declared outside so that it outlives it.
    PriorityReviews reviews(l.lifecycle, stop, true);
    ASSERT_TRUE(reviews.thread_running());
    // Real time, not the fixture's clock, since the thread runs by itself. The loop leaves at the
    // first event, so ten seconds pass only when none arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (l.recorded_events().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  const std::vector<Json> events = l.recorded_events();
  ASSERT_FALSE(events.empty());
  // Only the first event is examined, as the failing tick may have been retried and reported
  // again. The message names the error's type without its text.
  EXPECT_EQ(events[0]["type"], "warning");
  EXPECT_EQ(events[0]["bot"], "PIPELINE");
  EXPECT_EQ(events[0]["message"], "Priority review scheduling will retry: RuntimeError");
  EXPECT_TRUE(events[0]["symbol"].is_null());
}

TEST(PriorityReviewThread, WithoutStartNoThreadRuns) {
  Lifecycle l;
  LoopSignal stop;
  PriorityReviews reviews(l.lifecycle, stop, false);
  EXPECT_FALSE(reviews.thread_running());
}

}  // namespace
}  // namespace priority_review_lifecycle_test
}  // namespace tavrin
