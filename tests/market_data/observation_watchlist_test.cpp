/*
 * Checks how a watchlist hands a limited number of timed observation leases to candidate tokens
 * and how it keeps them across passes, restarts and failed saves. The fixture joins the watchlist
 * to a clock that is moved by hand, a storage and a history callback whose answers the test sets.
 * A test passes candidates and a slot count to update, then looks at the leases, the summary or
 * the saved file. State builds up from pass to pass, so the order of updates and clock steps is
 * part of each scenario, and flush comes before the file is examined. The table of lease lengths
 * stands apart and needs no watchlist.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/market_setup.h"
#include "kit/test_runtime.h"
#include "market_data/observation_watchlist.h"
#include "trading_core/storage.h"
#include "trading_core/trade_rotation.h"

namespace tavrin {
namespace observation_watchlist_test {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::string mint_of(int index) { return kit::numbered_mint("Lease", index); }

TEST(ObservationLeaseLength, FollowsTheStrategyAndTheConfiguredLength) {
  struct Case {
    std::string strategy;
    bool ema;
    bool strat;
    std::string configured;
    int64_t bars;
    int64_t seconds;
  };
  // The floor in these rows is (bars + 2) * 60: 7 bars give 540, 22 give 1440 and 64 give 3960. A
  // configured whole number, blanks around it allowed, is capped at 3600 but never goes below the
  // floor: 120 becomes 540, 5000 becomes 3600, and trend_wave with 3600 still ends at 3960. "12.5"
  // and "soon" do not count and leave the floor. For trend_wave the two flags make no difference.
  const std::vector<Case> cases = {
      {"momentum_breakout", true, true, "", 7, 540},
      {"momentum_breakout", true, true, "120", 7, 540},
      {"momentum_breakout", true, true, " 1200 ", 7, 1200},
      {"momentum_breakout", true, true, "5000", 7, 3600},
      {"momentum_breakout", true, true, "12.5", 7, 540},
      {"momentum_breakout", true, true, "soon", 7, 540},
      {"momentum_breakout", true, false, "", 22, 1440},
      {"momentum_breakout", false, false, "", 7, 540},
      {"trend_wave", false, false, "600", 64, 3960},
      {"trend_wave", true, true, "3600", 64, 3960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.strategy + " '" + c.configured + "'");
    // A new store for each row, so a length set by one row cannot reach the next; an empty entry
    // leaves the variable unset.
    EnvStore env;
    if (!c.configured.empty()) {
      env.set("TAVRIN_PUMP_SCOUT_SECONDS", c.configured);
    }
    const Json settings = {{"primary_strategy", c.strategy}, {"enable_ema_strategy", c.ema}, {"enable_thestrat_strategy", c.strat}};
    EXPECT_EQ(required_bars(settings), c.bars);
    EXPECT_EQ(observation_seconds(settings, env), c.seconds);
  }
}

class ObservationWatchlistTest : public ::testing::Test {
 protected:
  ObservationWatchlistTest() : storage(rt.root(), rt.clock()) { open(); }
  // Also serves as a restart: the fixture's settings, entries and counters stay, while the
  // watchlist begins again from what storage holds.
  void open() {
    // The old watchlist must be gone before the new one is built on the same storage. The
    // assignment alone would construct the new one first and destroy the old one after it.
    leases.reset();
    leases = std::make_unique<ObservationWatchlist>(storage, rt.env(), rt.clock(),
                                                    [this](const std::string& account, double) {
                                                      // Counted before the throw, so a failed read shows
                                                      // up in reads as well.
                                                      ++reads;
                                                      if (history_fails) {
                                                        throw std::runtime_error("journal unreadable");
                                                      }
                                                      // Read through the captured fixture at call time, so
                                                      // a test may change entries after open. Settings
                                                      // without an account are looked up as "paper"; other
                                                      // accounts have no entries.
                                                      return account == "paper" ? entries : MintTimes{};
                                                    });
  }
  // Candidate i ranked by score i; every candidate waiting since the first update.
  std::vector<TokenRecord> candidates(int count) {
    std::vector<TokenRecord> out;
    for (int i = 1; i <= count; ++i) {
      TokenRecord token;
      token.mint = mint_of(i);
      token.symbol = "L" + std::to_string(i);
      token.price = 0.01;
      token.candidate_rank = share_json(Json{{"score", static_cast<double>(i)}});
      out.push_back(token);
    }
    return out;
  }
  std::vector<std::string> update(const std::vector<TokenRecord>& tokens, int slots) {
    return leases->update(tokens, settings, slots, now());
  }
  double now() { return rt.clock().now_seconds(); }
  // Keeps the order of leases(), which the ElementsAre checks depend on.
  std::vector<std::string> lane(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& lease : leases->leases()) {
      if (lease.lane == name) {
        out.push_back(lease.mint);
      }
    }
    return out;
  }

  // Declaration order matters: storage is built from rt, and leases, declared last, is destroyed
  // first, while the storage, clock and environment it was given still exist.
  kit::TestRuntime rt;
  Storage storage;
  Json settings = {{"primary_strategy", "momentum_breakout"}};
  MintTimes entries;
  bool history_fails = false;
  int reads = 0;
  std::unique_ptr<ObservationWatchlist> leases;
};

TEST_F(ObservationWatchlistTest, EightSlotsSplitIntoCoverageAndSignal) {
  auto tokens = candidates(12);
  // Waiting order: tokens 9..12 have waited longest; token 10 was entered recently.
  entries = {{mint_of(10), 1000.0}};
  // With zero slots nothing is leased, but the waiting time of tokens 9 to 12 starts here, one
  // second before that of tokens 1 to 8.
  update({tokens.begin() + 8, tokens.end()}, 0);
  rt.clock().advance_ms(1000);
  // Half of the eight slots go to coverage. Tokens 9, 11 and 12 come first; token 10 falls back
  // because of its entry, so token 1, the first of the equally long waiting rest, takes the fourth
  // place. Tokens 2 to 5 stay waiting, and token 10 is the one active lease with a recent entry,
  // hence 7 without.
  const auto leased = update(tokens, 8);
  EXPECT_EQ(leased.size(), 8u);
  // Coverage: the longest waiting without a recent entry first (token 10 was entered).
  EXPECT_THAT(lane("coverage"), ElementsAre(mint_of(9), mint_of(11), mint_of(12), mint_of(1)));
  // Signal: the best ranked of the rest.
  EXPECT_THAT(lane("signal"), ElementsAre(mint_of(10), mint_of(8), mint_of(7), mint_of(6)));
  const Json& summary = leases->summary();
  EXPECT_EQ(summary["slots"], 8);
  EXPECT_EQ(summary["active"], 8);
  EXPECT_EQ(summary["coverage_lanes"], 4);
  EXPECT_EQ(summary["waiting"], 4);
  EXPECT_EQ(summary["active_without_recent_entry"], 7);
  EXPECT_EQ(summary["warmup_seconds"], 540);

  // Without the preference the entered token is covered like any other.
  settings["prefer_untraded_tokens"] = false;
  ObservationWatchlist fresh(storage, rt.env(), rt.clock(), [this](const std::string&, double) { return entries; });
  // Passing now() - 1 gives these four tokens their one second lead without moving the clock.
  fresh.update(std::vector<TokenRecord>(tokens.begin() + 8, tokens.end()), settings, 0, now() - 1);
  fresh.update(tokens, settings, 2, now());
  EXPECT_EQ(fresh.leases().front().mint, mint_of(9));
}

TEST_F(ObservationWatchlistTest, OneSlotIsCoverageAndNoSlotsEndsEveryLease) {
  auto tokens = candidates(3);
  EXPECT_EQ(update(tokens, 1).size(), 1u);
  EXPECT_EQ(lane("coverage").size(), 1u);
  EXPECT_TRUE(update(tokens, 0).empty());
  EXPECT_TRUE(leases->leases().empty());
}

TEST_F(ObservationWatchlistTest, LeasesEndRenewAndShrink) {
  auto tokens = candidates(10);
  update(tokens, 8);
  const auto first = leases->leases();
  // Cutting the slots keeps the oldest leases.
  rt.clock().advance_ms(1000);
  // Leaves out token 10, which has the best rank and so held a signal lease. Its slot is filled
  // again in the same pass, which is why there are still eight leases, the replacement being one
  // second younger.
  update({tokens.begin(), tokens.begin() + 9}, 8);
  ASSERT_EQ(leases->leases().size(), 8u);
  std::vector<std::string> before;
  for (const auto& lease : leases->leases()) {
    before.push_back(lease.mint);
  }
  // The first three in lease order are the ones that stay, so leases() must list older leases
  // before younger ones.
  const auto kept = update(tokens, 3);
  EXPECT_THAT(kept, ElementsAre(before[0], before[1], before[2]));

  // A token that stops being a candidate loses its lease at once.
  std::vector<TokenRecord> without_first(tokens.begin(), tokens.end());
  std::erase_if(without_first, [&](const TokenRecord& t) { return t.mint.str() == kept[0]; });
  EXPECT_THAT(update(without_first, 3), ::testing::Not(::testing::Contains(kept[0])));

  // An expired lease goes back to the pool behind tokens never leased.
  rt.clock().advance_ms(541000);
  // 541 seconds is one more than the 540 second lease, so even the youngest lease has run out. An
  // end of now() + 540 on all three shows that none was carried over.
  const auto renewed = update(tokens, 3);
  EXPECT_EQ(renewed.size(), 3u);
  for (const auto& lease : leases->leases()) {
    EXPECT_DOUBLE_EQ(lease.until, now() + 540);
  }
}

TEST_F(ObservationWatchlistTest, PolicyChangeOnlyLengthensRunningLeases) {
  auto tokens = candidates(2);
  update(tokens, 2);
  const double started = leases->leases().front().started;
  // Raises the need from 7 to 22 bars, and so the lease from 540 to 1440 seconds.
  settings["enable_ema_strategy"] = true;
  rt.clock().advance_ms(60000);
  update(tokens, 2);
  for (const auto& lease : leases->leases()) {
    // The longer end is counted from the start of the lease, not from the pass that noticed the
    // change; otherwise it would lie 60 seconds later.
    EXPECT_DOUBLE_EQ(lease.until, started + 1440);
  }
  // The required length drops back to 540 seconds, yet a running lease keeps the end it was
  // already given.
  settings["enable_ema_strategy"] = false;
  update(tokens, 2);
  for (const auto& lease : leases->leases()) {
    EXPECT_DOUBLE_EQ(lease.until, started + 1440);
  }
}

TEST_F(ObservationWatchlistTest, RecentEntriesAreCachedAndSurviveAReadFailure) {
  auto tokens = candidates(3);
  entries = {{mint_of(1), 500.0}};
  update(tokens, 2);
  EXPECT_EQ(reads, 1);
  // At 29 seconds the cached history is still used; the further second below makes it 30, and the
  // callback is asked again.
  rt.clock().advance_ms(29000);
  update(tokens, 2);
  EXPECT_EQ(reads, 1);
  history_fails = true;
  rt.clock().advance_ms(1000);
  update(tokens, 2);
  EXPECT_EQ(reads, 2);
  // Tokens 2 and 3 hold the two leases, so the one waiting is token 1, whose entry is known only
  // from the cache once the read has failed.
  EXPECT_EQ(leases->summary()["waiting"], 1);
  EXPECT_EQ(leases->summary()["waiting_without_recent_entry"], 0);  // the cached entry still counts
  // Another account's failure starts from nothing.
  settings["account"] = "live";
  // The clock has not moved, so it is the change of account that forces this read. It fails too,
  // and the entries of "paper" must not be used for "live", so token 1 now counts as untraded.
  update(tokens, 2);
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(leases->summary()["waiting_without_recent_entry"], 1);
}

TEST_F(ObservationWatchlistTest, LeasesSurviveARestartAndFailedSavesStayInside) {
  auto tokens = candidates(2);
  update(tokens, 2);
  leases->flush();
  open();
  ASSERT_EQ(leases->leases().size(), 2u);
  // The token snapshot is stored with the lease, so the symbol is there before any update has
  // passed in candidates.
  EXPECT_EQ(leases->leases().front().token["symbol"], "L1");

  const auto target = rt.data_dir() / std::string(OBSERVATION_WATCHLIST_FILE);
  std::filesystem::remove(target);
  // A directory that is not empty now stands where the file belongs, so the save cannot put its
  // file there.
  std::filesystem::create_directories(target / "blocker");
  rt.clock().advance_ms(30000);
  // The failure is visible only through the writer's last_failed; update does not throw and the
  // leases in memory stay as they are.
  EXPECT_NO_THROW(update(tokens, 2));
  leases->flush();
  EXPECT_TRUE(leases->writer().last_failed());
  EXPECT_EQ(leases->leases().size(), 2u);
  std::filesystem::remove_all(target);
  // Another 30 seconds let the next update save again, now that the path is free. With one slot a
  // single row is left in the file.
  rt.clock().advance_ms(30000);
  update(tokens, 1);
  leases->flush();
  EXPECT_FALSE(leases->writer().last_failed());
  const Json file = storage.load_json(OBSERVATION_WATCHLIST_FILE, Json());
  EXPECT_EQ(file["rows"].size(), 1u);
  EXPECT_TRUE(file["seen"].contains(mint_of(1)));

  // A damaged file starts empty.
  storage.save_json(OBSERVATION_WATCHLIST_FILE, Json{{"rows", Json::array()}, {"seen", 5}});
  open();
  EXPECT_TRUE(leases->leases().empty());
}

// The file as the watchlist wrote it before its objects were built in place: every object
// keyed in mint order.
Json reference_file(const ObservationWatchlist& leases, const Json& policy, const std::map<std::string, double>& seen,
                    const std::map<std::string, double>& waiting) {
  Json rows = Json::object();
  for (const auto& lease : leases.leases()) {
    rows[lease.mint] = Json{{"started", lease.started}, {"until", lease.until}, {"lane", lease.lane}, {"token", lease.token}};
  }
  Json seen_json = Json::object();
  for (const auto& [mint, at] : seen) {
    seen_json[mint] = at;
  }
  Json waiting_json = Json::object();
  for (const auto& [mint, at] : waiting) {
    waiting_json[mint] = at;
  }
  return Json{{"policy", policy}, {"rows", rows}, {"seen", seen_json}, {"waiting_since", waiting_json}};
}

// Reads the file directly instead of through storage. If it cannot be opened the result is an
// empty string.
std::string file_text(const kit::TestRuntime& rt) {
  std::ifstream in(rt.data_dir() / std::string(OBSERVATION_WATCHLIST_FILE));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A save keeps the file's form; a save whose content did not change is not written again,
// and the next change is.
TEST_F(ObservationWatchlistTest, SavesKeepTheFormAndOnlyChangedContentIsWritten) {
  auto tokens = candidates(40);
  std::reverse(tokens.begin(), tokens.end());  // the registry's order is not the mints' order
  const double first = now();
  update(tokens, 4);
  leases->flush();
  std::map<std::string, double> seen;
  std::map<std::string, double> waiting;
  // All forty candidates have a waiting time in the file, those holding a lease included; seen has
  // only the leased mints.
  for (const auto& token : tokens) {
    waiting[token.mint.str()] = first;
  }
  for (const auto& lease : leases->leases()) {
    seen[lease.mint] = first;
  }
  // The saved policy is the strategy, the two strategy flags and the lease length. Both flags are
  // false because the fixture's settings do not name them.
  const Json policy = Json::array({"momentum_breakout", false, false, observation_seconds(settings, rt.env())});
  EXPECT_EQ(Json::parse(file_text(rt)).dump(), reference_file(*leases, policy, seen, waiting).dump());

  // Nothing changed: the next save writes nothing (a stand-in text shows it stayed).
  storage.save_json(OBSERVATION_WATCHLIST_FILE, Json{{"marker", true}});
  rt.clock().advance_ms(30000);
  // Starts, ends and waiting times are saved as points in time, not as ages, so 30 seconds passing
  // does not change the content by itself.
  update(tokens, 4);
  leases->flush();
  EXPECT_EQ(Json::parse(file_text(rt)), (Json{{"marker", true}}));

  // A changed quote changes a lease's token snapshot, and a candidate that left is forgotten.
  for (auto& token : tokens) {
    token.price = 0.02;
  }
  // The list was reversed, so the last element is token 1. Its waiting time is dropped from the
  // expected content, while seen is not trimmed.
  const std::string gone = tokens.back().mint.str();
  tokens.pop_back();
  waiting.erase(gone);
  rt.clock().advance_ms(30000);
  update(tokens, 4);
  leases->flush();
  for (const auto& lease : leases->leases()) {
    // A mint leased earlier keeps its first time, since try_emplace leaves existing keys alone;
    // one leased in this pass gets the current time.
    seen.try_emplace(lease.mint, now());
    EXPECT_EQ(lease.token["price"], 0.02);
  }
  EXPECT_EQ(Json::parse(file_text(rt)).dump(), reference_file(*leases, policy, seen, waiting).dump());
}

// Each candidate keeps its own waiting time while the registry's order shifts between passes:
// tokens leave, one moves to the end, one arrives, and a mint comes as a new record of its own.
TEST_F(ObservationWatchlistTest, WaitingTimesFollowTheirMintsAcrossOrderChanges) {
  auto tokens = candidates(8);
  const double first = now();
  update(tokens, 0);
  rt.clock().advance_ms(1000);
  const double second = now();
  // Mints 1, 3, 5, 6, 7 and 4: number 2 is gone and number 4 has moved behind 7, so a waiting time
  // matched by position would land on the wrong mint.
  std::vector<TokenRecord> shifted = {tokens[0], tokens[2], tokens[4], tokens[5], tokens[6], tokens[3]};
  TokenRecord renewed = tokens[7];
  renewed.mint = Text(mint_of(8));  // the same mint in a block of its own
  shifted.push_back(renewed);
  TokenRecord arrival;
  arrival.mint = mint_of(9);
  arrival.price = 0.01;
  shifted.push_back(arrival);
  update(shifted, 0);
  rt.clock().advance_ms(30000);
  // By now all eight mints are known, so this later pass must leave their times unchanged.
  update(shifted, 0);
  leases->flush();
  std::map<std::string, double> waiting;  // the file keys its objects in mint order
  // Mint 2 is missing because it left. Mint 8 keeps the first time although its record was
  // replaced, so the text of the mint decides; mint 9 starts at the second pass.
  for (const int i : {1, 3, 4, 5, 6, 7, 8}) {
    waiting[mint_of(i)] = first;
  }
  waiting[mint_of(9)] = second;
  Json expected = Json::object();
  for (const auto& [mint, at] : waiting) {
    expected[mint] = at;
  }
  const Json saved = Json::parse(file_text(rt))["waiting_since"];
  EXPECT_EQ(saved, expected) << saved.dump();
}

TEST_F(ObservationWatchlistTest, RotationHistoryGivesTheEnteredMints) {
  storage.save_json("journal_paper.json",
                    Json::array({Json{{"id", 1}, {"action", "BUY"}, {"mint", mint_of(1)}, {"account", "paper"},
                                      {"timestamp", "2023-11-14T22:13:00+00:00"}},
                                 Json{{"id", 2}, {"action", "SELL"}, {"mint", mint_of(2)}, {"account", "paper"},
                                      {"timestamp", "2023-11-14T22:13:00+00:00"}}}));
  TradeRotation rotation(storage, rt.clock());
  // Only the BUY row counts as an entry; the SELL of mint 2 leaves that mint untraded.
  const MintTimes entered = recent_entries_from(rotation)("paper", now());
  ASSERT_EQ(entered.size(), 1u);
  EXPECT_GT(entered.at(mint_of(1)), 0.0);

  // Wired into the leases, the entered mint waits behind the untraded one in the coverage lane.
  ObservationWatchlist wired(storage, rt.env(), rt.clock(), recent_entries_from(rotation));
  auto tokens = candidates(2);
  // A single slot belongs to coverage, so the better rank of token 2 does not decide. Both tokens
  // have waited equally long and token 1 is listed first, so it is the journal entry that puts
  // token 2 ahead.
  wired.update(tokens, settings, 1, now());
  EXPECT_EQ(wired.leases().front().mint, mint_of(2));
}

}  // namespace
}  // namespace observation_watchlist_test
}  // namespace tavrin
