/*
 * Drives the watchlist of tokens queued for agent review, and the separate book of selected
 * priorities, against clocks the tests set by hand, so age limits can be probed to the
 * millisecond. A record built by qualifying() goes in through observe(), is moved on by review,
 * reject, approve or sweep calls, and is read back either from memory or from the saved file.
 * Saves happen on a background writer, so a test must flush before it reads the file. The book
 * tests pass the time in as an argument and share nothing with the watchlist except the record
 * builder.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "kit/market_setup.h"
#include "kit/test_runtime.h"
#include "market_data/priority_watchlist.h"
#include "market_data/selected_priorities.h"
#include "platform/state_json.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace priority_watchlist_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The same index gives the same mint on each call, so a test can look a row up again without
// keeping the record it observed.
std::string mint_of(int index) { return kit::numbered_mint("Prio", index); }

// A minute start whose bar closed `closed_ago_ms` before `now`.
int64_t bar_closed(int64_t now, int64_t closed_ago_ms) { return now - 60000 - closed_ago_ms; }

// Builds a record that is accepted as it stands: quote one second old and validated, some
// five-minute volume, and a setup that is triggered and has its data. Tests then spoil one
// property at a time. signal_bar is the start of a minute bar, not its close: bar_closed(now,
// 5000) gives now - 65000, a bar that ended five seconds ago.
TokenRecord qualifying(const std::string& mint, int64_t now, int64_t signal_bar, const std::string& strategy = "momentum_breakout") {
  TokenRecord token;
  token.mint = mint;
  token.symbol = "PRI";
  token.price = 0.002;
  token.market_cap = 80000.0;
  token.liquidity = 30000.0;
  token.price_updated_at = now - 1000;
  token.quote_validation_status = "validated";
  token.volume = WindowValues{};
  token.volume->set("m5", 1500.0);
  // The setup's name ends up in the text shown to users: "Momentum breakout" here becomes the
  // row's reason "Confirmed Momentum breakout". A test that changes it must change the expected
  // reason too.
  token.primary_setup = share_json(Json{{"strategy", strategy},
                                        {"name", "Momentum breakout"},
                                        {"triggered", true},
                                        {"data_ready", true},
                                        {"signal_bar", signal_bar}});
  return token;
}

// Member order matters. The storage is built from the runtime's root and clock, and the watchlist
// refers to the storage, the settings and the clock, so it is declared last and destroyed first.
class PriorityWatchlistTest : public ::testing::Test {
 protected:
  PriorityWatchlistTest() : storage(rt.root(), rt.clock()) {
    settings.set("primary_strategy", "momentum_breakout");
    open();
  }
  // Stands for a restart: the old watchlist is destroyed before the new one is constructed on the
  // same storage. The callback hands out the fixture's own settings by reference, so a later
  // settings.set() is seen without opening again.
  void open() {
    watchlist.reset();
    watchlist = std::make_unique<PriorityWatchlist>([this]() -> SharedSettings& { return settings; }, storage, rt.clock());
  }
  int64_t now() { return rt.clock().now_ms(); }
  // A missing row reads as null JSON, so a check on one of its fields fails as a plain mismatch
  // instead of reading an empty optional.
  Json row(int index) { return watchlist->row(mint_of(index)).value_or(Json()); }
  // flush() waits for writes already handed over but does not force a new one. A change held back
  // by the throttle is therefore absent from what this returns; tests that need it in the file
  // call persist(true) first.
  Json saved() {
    watchlist->flush();
    return storage.load_json(PRIORITY_WATCHLIST_FILE, Json());
  }

  kit::TestRuntime rt;
  Storage storage;
  SharedSettings settings;
  std::unique_ptr<PriorityWatchlist> watchlist;
};

// The phrases are found inside longer text and without regard to case: "Daily LOSS limit" counts,
// and so does "estimated net risk/reward 1.1" with its number. An empty reason is not temporary,
// so it would be treated as a real rejection.
TEST(PriorityTransientRejection, TemporaryPhrasesInAnyCase) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Maximum open positions reached", true},  {"Daily LOSS limit", true},
      {"stale quote", true},                     {"Waiting for candles", true},
      {"Verified pool liquidity missing", true}, {"estimated net risk/reward 1.1", true},
      {"Rug risk: mint authority", false},       {"", false},
      {"Bearish crowd", false},
  };
  for (const auto& [reason, transient] : cases) {
    EXPECT_EQ(transient_rejection(reason), transient) << reason;
  }
}

TEST_F(PriorityWatchlistTest, QualifiedSignalCreatesRowOnlyWhenFresh) {
  struct Case {
    std::string name;
    std::function<void(TokenRecord&)> change;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"fresh signal", [](TokenRecord&) {}, true},
      {"signal bar closed 100 s ago", [&](TokenRecord& t) {
         // The bar started 160 s ago and closed 100 s ago, while the quote is still one second
         // old, so the age of the signal alone must refuse the token.
         t.primary_setup = share_json(Json{{"strategy", "momentum_breakout"}, {"triggered", true}, {"data_ready", true},
                                           {"signal_bar", bar_closed(now(), 100000)}});
       }, false},
      {"quote 16 s old", [&](TokenRecord& t) { t.price_updated_at = now() - 16000; }, false},
      {"unvalidated quote", [](TokenRecord& t) { t.quote_validation_status = "conflict"; }, false},
      {"no activity", [](TokenRecord& t) { t.volume.reset(); }, false},
      {"other strategy", [&](TokenRecord& t) {
         // Everything but the strategy is in order here: the bar closed a second ago and the setup
         // is triggered. The refusal can only come from the mismatch with the selected strategy.
         t.primary_setup = share_json(Json{{"strategy", "ema_cross"}, {"triggered", true}, {"data_ready", true},
                                           {"signal_bar", bar_closed(now(), 1000)}});
       }, false},
      {"not triggered", [&](TokenRecord& t) {
         t.primary_setup = share_json(Json{{"strategy", "momentum_breakout"}, {"triggered", false}, {"data_ready", true},
                                           {"signal_bar", bar_closed(now(), 1000)}});
       }, false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own mint, so a row listed by one case cannot make another look accepted.
    // Counting starts at 1, which is why row(1) after the loop is the fresh signal.
    ++index;
    TokenRecord token = qualifying(mint_of(index), now(), bar_closed(now(), 5000));
    c.change(token);
    watchlist->observe(token);
    EXPECT_EQ(watchlist->row(mint_of(index)).has_value(), c.listed);
  }
  const Json first = row(1);
  EXPECT_EQ(first["priority_state"], "Qualified signal \u2192 queued for agent review");
  EXPECT_EQ(first["priority_reason"], "Confirmed Momentum breakout");
  EXPECT_EQ(first["strategy"], "momentum_breakout");
  EXPECT_EQ(first["review_count"], 0);
  EXPECT_EQ(first["priority_since"], now());
}

// Follows one row through a review, a temporary refusal and a final one. Only the final one sets a
// removal time, and the row stays visible as REJECTED until that time is reached.
TEST_F(PriorityWatchlistTest, TemporaryRefusalWaitsOtherRejectionIsRemovedAfterFiveSeconds) {
  const int64_t bar = bar_closed(now(), 1000);
  watchlist->observe(qualifying(mint_of(1), now(), bar));
  watchlist->start_review(mint_of(1));
  watchlist->review_stage(mint_of(1), "final_decision");
  EXPECT_EQ(row(1)["priority_state"], "Reviewing \u00b7 Final Decision");

  // The refusal is recognised in spite of its capitals, and the reason is shown as it was given.
  // The row keeps its place, with no rejected_at, so it can be reviewed again.
  watchlist->reject(mint_of(1), "Waiting for FRESH QUOTE");
  EXPECT_EQ(row(1)["priority_state"], "WAIT \u00b7 Waiting for FRESH QUOTE");
  EXPECT_EQ(row(1)["review_action"], "WAIT");
  EXPECT_TRUE(row(1)["rejected_at"].is_null());

  watchlist->reject(mint_of(1), "Rug risk");
  EXPECT_EQ(row(1)["priority_state"], "REJECTED");
  EXPECT_EQ(row(1)["remove_at"], now() + 5000);
  // The clock has not moved since the row was created, yet the rejection is expected in the file:
  // it does not wait for the five-second throttle. The bar is kept with it because the block
  // applies to that bar only.
  EXPECT_EQ(saved()["rejected"][mint_of(1)]["signal_bar"], bar);

  // Probes both sides of the limit: at 4999 ms the row must survive a sweep, and one millisecond
  // later, at exactly remove_at, it must be gone from memory and from the file.
  rt.clock().advance_ms(4999);
  watchlist->sweep();
  EXPECT_TRUE(watchlist->row(mint_of(1)));
  rt.clock().advance_ms(1);
  watchlist->sweep();
  EXPECT_FALSE(watchlist->row(mint_of(1)));
  EXPECT_FALSE(saved()["rows"].contains(mint_of(1)));
}

TEST_F(PriorityWatchlistTest, RejectedBarBlocksThatBarNotTheNext) {
  const int64_t bar = bar_closed(now(), 1000);
  watchlist->observe(qualifying(mint_of(1), now(), bar));
  watchlist->reject(mint_of(1), "Bearish crowd");
  rt.clock().advance_ms(5000);
  watchlist->sweep();
  // The bar closed only six seconds ago and would still count as fresh, so it is the rejection
  // record, not age, that keeps the token out.
  watchlist->observe(qualifying(mint_of(1), now(), bar));
  EXPECT_FALSE(watchlist->row(mint_of(1)));
  // A record of another strategy blocks nothing.
  settings.set("primary_strategy", "volatility_chase");
  watchlist->observe(qualifying(mint_of(1), now(), bar, "volatility_chase"));
  EXPECT_TRUE(watchlist->row(mint_of(1)));
  // Going back to the first strategy leaves the new row with the wrong one. The first sweep
  // rejects it and the second, five seconds later, removes it, so the last part of the test starts
  // with no row.
  settings.set("primary_strategy", "momentum_breakout");
  watchlist->sweep();
  rt.clock().advance_ms(5000);
  watchlist->sweep();

  // The clock is now 65 s past the start. The bar after the rejected one closed 59 s past the
  // start, so it is six seconds old: fresh, and not covered by the record of the earlier bar.
  rt.clock().advance_ms(55000);
  watchlist->observe(qualifying(mint_of(1), now(), bar + 60000));
  ASSERT_TRUE(watchlist->row(mint_of(1)));
  EXPECT_EQ(row(1)["signal_bar"], bar + 60000);
}

TEST_F(PriorityWatchlistTest, StrategyChangeForceRejectsAndHeldRowsAreApproved) {
  watchlist->observe(qualifying(mint_of(1), now(), bar_closed(now(), 1000)));
  watchlist->observe(qualifying(mint_of(2), now(), bar_closed(now(), 1000)));
  // The argument is the set of mints now held. A held token has no more need of review, so its row
  // turns into an approved record and leaves the list, while the other row is untouched.
  watchlist->sweep({mint_of(2)});
  EXPECT_FALSE(watchlist->row(mint_of(2)));
  ASSERT_TRUE(watchlist->approved_record(mint_of(2)));
  EXPECT_EQ((*watchlist->approved_record(mint_of(2)))["strategy"], "momentum_breakout");
  // The approved bar never returns.
  watchlist->observe(qualifying(mint_of(2), now(), bar_closed(now(), 1000)));
  EXPECT_FALSE(watchlist->row(mint_of(2)));

  // No sweep follows the change: snapshot() itself must notice that the row belongs to another
  // strategy. The rejected row is still returned because its five seconds have not passed.
  settings.set("primary_strategy", "ema_cross");
  const auto rows = watchlist->snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["priority_state"], "REJECTED");
  EXPECT_EQ(rows[0]["rejection_reason"],
            "Strategy selection changed; requires requalification for ema_cross");
}

TEST_F(PriorityWatchlistTest, EmaCandidateListedWithoutVolumeAndRejectedWhenItStopsQualifying) {
  settings.set("primary_strategy", "ema_cross");
  const int64_t bar = bar_closed(now(), 1000);
  TokenRecord token = qualifying(mint_of(1), now(), bar, "ema_cross");
  // Missing volume refuses an ordinary signal, as the "no activity" case shows. A candidate for
  // the EMA review is listed without it.
  token.volume.reset();
  // The setup is left untriggered, so whether the token is listed rests on the ema_review block
  // alone. The bar is the same in each version, which means a later change of outcome comes from
  // the candidate flag and not from a new signal.
  const auto setup_with = [&](bool candidate, bool ready) {
    return share_json(Json{{"strategy", "ema_cross"},
                           {"triggered", false},
                           {"data_ready", true},
                           {"signal_bar", bar},
                           {"ema_review",
                            {{"enabled", true},
                             {"data_ready", ready},
                             {"review_candidate", candidate},
                             {"phase", "approaching"},
                             {"cycle", 3},
                             {"reason", "9/21 gap narrowing"}}}});
  };
  token.primary_setup = setup_with(true, true);
  watchlist->observe(token);
  ASSERT_TRUE(watchlist->row(mint_of(1)));
  EXPECT_EQ(row(1)["priority_state"], "EMA approaching \u2192 queued for agent review");
  EXPECT_EQ(row(1)["ema_phase"], "approaching");
  EXPECT_EQ(row(1)["review_candidate"], true);

  // The same bar comes again with the candidate flag cleared. observe() must reject the existing
  // row at once rather than ignore the update or wait for a sweep.
  token.primary_setup = setup_with(false, true);
  watchlist->observe(token);
  EXPECT_EQ(row(1)["priority_state"], "REJECTED");
  EXPECT_EQ(row(1)["rejection_reason"], "EMA review completed: approach or crossover no longer qualifies");
}

TEST_F(PriorityWatchlistTest, RowsAndRecordsSurviveARestart) {
  watchlist->observe(qualifying(mint_of(1), now(), bar_closed(now(), 1000)));
  watchlist->observe(qualifying(mint_of(2), now(), bar_closed(now(), 1000)));
  watchlist->reject(mint_of(2), "Bearish crowd");
  // Forcing the save and then flushing puts the whole state on disk before the watchlist is
  // replaced; otherwise the throttle could hold some of it back and the test would depend on
  // timing.
  watchlist->persist(true);
  watchlist->flush();
  open();
  EXPECT_TRUE(watchlist->row(mint_of(1)));
  EXPECT_TRUE(watchlist->rejected_record(mint_of(2)));
  // A file whose parts are not objects starts empty.
  storage.save_json(PRIORITY_WATCHLIST_FILE, Json{{"rows", Json::array()}, {"rejected", 3}});
  open();
  EXPECT_TRUE(watchlist->snapshot().empty());
}

// ---- mends: failed saves, pruning, whole-file writes off the lock ---------------------------

TEST_F(PriorityWatchlistTest, FailedSaveKeepsStateLogsOncePerMinuteAndRetries) {
  // The sink keeps a reference to this stream, so the stream has to outlive the logger's use.
  // Capturing the log is the way to count how often a failure is reported.
  auto stream = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
  // The default logger belongs to the whole process. It is kept here and put back at the end so
  // that later tests do not write into this test's stream.
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("priority-test", sink));

  // A folder in the file's place makes every replace fail.
  const auto target = rt.data_dir() / std::string(PRIORITY_WATCHLIST_FILE);
  std::filesystem::create_directories(target / "blocker");
  const int64_t bar = bar_closed(now(), 1000);
  EXPECT_NO_THROW(watchlist->observe(qualifying(mint_of(1), now(), bar)));
  EXPECT_NO_THROW(watchlist->reject(mint_of(1), "Bearish crowd"));
  EXPECT_NO_THROW(watchlist->observe(qualifying(mint_of(2), now(), bar)));
  EXPECT_NO_THROW(watchlist->persist(true));
  watchlist->flush();
  // Only a lower bound is checked, since the number of separate write attempts depends on how the
  // background writer keeps up with the requests.
  EXPECT_GE(watchlist->writer().failures(), 1);
  EXPECT_TRUE(watchlist->writer().last_failed());
  EXPECT_EQ(row(1)["priority_state"], "REJECTED");
  EXPECT_TRUE(watchlist->row(mint_of(2)));
  const auto count_logs = [&] {
    const std::string text = stream->str();
    std::size_t count = 0;
    for (auto at = text.find("Could not save"); at != std::string::npos; at = text.find("Could not save", at + 1)) {
      ++count;
    }
    return count;
  };
  // Several saves were requested at the same clock time but only one line may be logged. Sixty
  // seconds later the next failure is reported again, which makes two.
  EXPECT_EQ(count_logs(), 1u);
  rt.clock().advance_ms(60000);
  watchlist->persist(true);
  watchlist->flush();
  EXPECT_EQ(count_logs(), 2u);

  // With the obstacle gone, the next save must bring the whole state to disk, including the
  // rejection made while saving was impossible. Nothing is observed or rejected again in between.
  std::filesystem::remove_all(target);
  watchlist->persist(true);
  const Json file = saved();
  EXPECT_FALSE(watchlist->writer().last_failed());
  EXPECT_TRUE(file["rows"].contains(mint_of(2)));
  EXPECT_EQ(file["rejected"][mint_of(1)]["reason"], "Bearish crowd");
  spdlog::set_default_logger(previous);
}

TEST_F(PriorityWatchlistTest, DecisionRecordsPastTheLookbackArePrunedAtSave) {
  const int64_t bar = bar_closed(now(), 1000);
  watchlist->observe(qualifying(mint_of(1), now(), bar));
  watchlist->reject(mint_of(1), "Bearish crowd");
  watchlist->observe(qualifying(mint_of(2), now(), bar));
  watchlist->approve(mint_of(2));
  EXPECT_TRUE(saved()["rejected"].contains(mint_of(1)));

  // Still within reach of a re-entry check: kept.
  rt.clock().set_ms(bar + PRIORITY_RECORD_LOOKBACK_MS);
  // The age is measured from the start of the signal bar. At exactly the lookback the records are
  // still kept; one millisecond more and both are dropped. The save is forced because pruning
  // takes place when saving.
  watchlist->persist(true);
  EXPECT_TRUE(saved()["rejected"].contains(mint_of(1)));
  EXPECT_TRUE(saved()["approved"].contains(mint_of(2)));

  rt.clock().set_ms(bar + PRIORITY_RECORD_LOOKBACK_MS + 1);
  watchlist->persist(true);
  const Json file = saved();
  EXPECT_TRUE(file["rejected"].empty());
  EXPECT_TRUE(file["approved"].empty());
  // A qualifying setup is always newer than a pruned record, so nothing it blocked returns.
  watchlist->sweep();
  ASSERT_FALSE(watchlist->row(mint_of(1)));
  // No record is left to block this bar, so it must be refused for its own age. This is what makes
  // it harmless to prune the record.
  watchlist->observe(qualifying(mint_of(1), now(), bar));
  EXPECT_FALSE(watchlist->row(mint_of(1)));
}

TEST_F(PriorityWatchlistTest, SaveReturnsWhileTheFileWriteWaitsForStorage) {
  watchlist->observe(qualifying(mint_of(1), now(), bar_closed(now(), 1000)));
  // Gets the first save out of the way, so the writer is idle when the other thread takes the
  // storage lock.
  watchlist->flush();
  // One promise tells the test that the lock is taken, the other tells the holder to let go.
  // Without the first, the save could run before the lock was busy and prove nothing.
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    std::lock_guard guard(storage.LOCK());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  // The storage lock is busy: a save that wrote the file itself could not return now.
  auto save = std::async(std::launch::async, [&] {
    watchlist->reject(mint_of(1), "Bearish crowd");
    watchlist->persist(true);
  });
  // The result is stored, not asserted on the spot: the holder must first be released and joined,
  // because destroying a thread that is still joinable ends the process.
  const bool returned = save.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  holder.join();
  save.wait();
  EXPECT_TRUE(returned);
  EXPECT_EQ(saved()["rows"][mint_of(1)]["priority_state"], "REJECTED");
}

TEST_F(PriorityWatchlistTest, OrdinaryChangesAreThrottledToFiveSeconds) {
  watchlist->observe(qualifying(mint_of(1), now(), bar_closed(now(), 1000)));
  EXPECT_TRUE(saved()["rows"].contains(mint_of(1)));
  rt.clock().advance_ms(1000);
  // One second after the first save this change stays in memory, so the file still shows a review
  // count of 0 even after a flush.
  watchlist->start_review(mint_of(1));
  EXPECT_EQ(saved()["rows"][mint_of(1)]["review_count"], 0);
  // Now 1000 + 4000 = 5000 ms have passed since the first save, so this change is written. The
  // count of 1 made by the earlier, held-back change goes out with it.
  rt.clock().advance_ms(4000);
  watchlist->complete_review(mint_of(1), "BUY", "ok", 250.0);
  const Json file = saved();
  EXPECT_EQ(file["rows"][mint_of(1)]["review_count"], 1);
  EXPECT_EQ(file["rows"][mint_of(1)]["priority_state"], "Approved \u00b7 awaiting execution");
  EXPECT_EQ(file["rows"][mint_of(1)]["review_duration_ms"], 250.0);
}

// ---- selected-priority book -----------------------------------------------------------------

class SelectedPriorityBookTest : public ::testing::Test {
 protected:
  // The setup is copied, extended and shared again. Of the three entry checks one is false, so
  // that tests can see it left out of the reason text.
  TokenRecord token(int index, int64_t bar) {
    TokenRecord t = qualifying(mint_of(index), now, bar);
    Json setup = *t.primary_setup;
    setup["readings"] = {{"entry_checks", {{"buy_pressure", true}, {"measured_volume", false}, {"price_trigger", true}}}};
    setup["reason"] = "Breakout above range";
    t.primary_setup = share_json(setup);
    return t;
  }
  std::vector<Json> snap(const std::vector<TokenRecord>& tokens, const std::set<std::string, std::less<>>& held = {}) {
    return book.snapshot(tokens, settings, held, now);
  }
  // A plain number that tests move forward; snap() passes its current value to the book on each
  // call.
  int64_t now = 1'700'000'000'000;
  Json settings = Json{{"primary_strategy", "momentum_breakout"}, {"account", "paper"}};
  SelectedPriorityBook book;
};

TEST_F(SelectedPriorityBookTest, TriggeredSetupChecks) {
  const int64_t bar = bar_closed(now, 1000);
  EXPECT_TRUE(triggered_setup(token(1, bar), settings, now));
  struct Case {
    std::string name;
    std::function<void(TokenRecord&, Json&)> change;
  };
  // Each entry breaks one condition of an accepted token. The two ages lie just past a limit: a
  // quote of 15001 ms and a bar closed 90001 ms ago. The text "true" must not pass for a boolean.
  const std::vector<Case> refused = {
      {"hidden", [](TokenRecord& t, Json&) { t._discovery_hidden = true; }},
      {"near-cross flag without the setting", [](TokenRecord&, Json& s) { s["near_ema_cross_enabled"] = true; }},
      {"attention only", [](TokenRecord&, Json& s) { s["attention_only"] = true; }},
      {"quote too old", [&](TokenRecord& t, Json&) { t.price_updated_at = now - 15001; }},
      {"bar closed too long ago", [&](TokenRecord&, Json& s) { s["signal_bar"] = bar_closed(now, 90001); }},
      {"no market cap", [](TokenRecord& t, Json&) { t.market_cap = 0.0; }},
      {"triggered as text", [](TokenRecord&, Json& s) { s["triggered"] = "true"; }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // The change works on a separate copy of the setup, which is put back only afterwards, so a
    // case can alter the record, the setup or both.
    TokenRecord t = token(1, bar);
    Json setup = *t.primary_setup;
    c.change(t, setup);
    t.primary_setup = share_json(setup);
    EXPECT_FALSE(triggered_setup(t, settings, now));
  }
  // The near-cross flag alone was refused above. It is accepted here because the setting is on as
  // well and the setup says the cross is confirmed.
  Json near = settings;
  near["near_ema_cross_enabled"] = true;
  TokenRecord confirmed = token(1, bar);
  Json setup = *confirmed.primary_setup;
  setup["near_ema_cross_enabled"] = true;
  setup["near_ema_confirmed"] = true;
  confirmed.primary_setup = share_json(setup);
  EXPECT_TRUE(triggered_setup(confirmed, near, now));
}

TEST_F(SelectedPriorityBookTest, FirstSeenPerBarClearAndEpoch) {
  const int64_t bar = bar_closed(now, 1000);
  auto rows = snap({token(1, bar)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["priority_since"], now);
  // Built from the setup's name, its reason and the checks that are true; measured_volume is false
  // and is left out. Underscores in check names become spaces.
  EXPECT_EQ(rows[0]["priority_reason"], "Momentum breakout: Breakout above range \u00b7 Checks: buy pressure, price trigger");
  EXPECT_EQ(rows[0]["status"], "Strategy triggered \u2014 agent approval required");
  const int64_t first = now;
  now += 10000;
  rows = snap({token(1, bar)});
  EXPECT_EQ(rows[0]["priority_since"], first);
  // Sixty seconds after the start, the next bar closed one second ago. A new bar counts as a new
  // signal, so its first-seen time starts again at the current time.
  now += 50000;
  rows = snap({token(1, bar + 60000)});
  EXPECT_EQ(rows[0]["priority_since"], now);
  // Held tokens are not listed.
  EXPECT_TRUE(snap({token(1, bar + 60000)}, {mint_of(1)}).empty());

  snap({token(1, bar + 60000), token(2, bar + 60000)});
  // Clearing returns the mints that were listed and stores the time as the epoch of this account
  // and strategy. The other account keeps its epoch of 0.
  EXPECT_EQ(book.clear("paper", "momentum_breakout", now), (std::set<std::string>{mint_of(1), mint_of(2)}));
  EXPECT_EQ(book.epoch("paper", "momentum_breakout"), now);
  EXPECT_EQ(book.epoch("live", "momentum_breakout"), 0);
  EXPECT_TRUE(snap({token(1, bar + 60000)}).empty());
  // The bar offered next closed a second before this new time, well after the clear, so the token
  // may be listed again. The bar that was on the list when it was cleared stays away.
  now += 60000;
  rows = snap({token(1, bar + 120000)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["mint"], mint_of(1));
}

TEST_F(SelectedPriorityBookTest, NewestFirstThenMint) {
  const int64_t bar = bar_closed(now, 1000);
  snap({token(3, bar)});
  // Mint 3 was first seen a second before the other two, so it must come last. Mints 1 and 2 share
  // a time and are ordered by mint, although the input has them the other way round.
  now += 1000;
  const auto rows = snap({token(3, bar), token(2, bar), token(1, bar)});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["mint"], mint_of(1));
  EXPECT_EQ(rows[1]["mint"], mint_of(2));
  EXPECT_EQ(rows[2]["mint"], mint_of(3));
}

}  // namespace
}  // namespace priority_watchlist_test
}  // namespace tavrin
