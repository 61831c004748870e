/*
 * Drives the momentum watch with fixed timestamps instead of a clock, so time limits can be hit to
 * the millisecond. quoted() builds a token as JSON, which token_from_json turns into a record;
 * that goes either into evaluate_attention, which judges one token against its price history, or
 * into MomentumWatch::update, which may return an alert and keeps rows that snapshot() reads back.
 * Each book test keeps one MomentumWatch through a series of feeds, so its later steps depend on
 * the earlier ones. The last test gives merge_priority_rows hand-written rows and needs no book.
 */
#include "trading_core/momentum_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tavrin {
namespace momentum_watch_test {
namespace {

constexpr int64_t T0 = 1'700'000'000'000;
const std::string MINT = "WatchMint1111111111111111111111111111111pump";

// A token with a validated quote at `stamp` and the given one-minute flow.
Json quoted(double price, int64_t stamp, Json flow = Json{{"momentum_buys_1m", 6}, {"momentum_sells_1m", 3}}) {
  // The default flow of 6 buys and 3 sells gives 9 trades at 67% buys, enough to match. A caller's
  // flow replaces that default as a whole, so a test passing just "txns" leaves the token with no
  // one-minute counts.
  Json token = {{"mint", MINT},
                {"symbol", "WAVE"},
                {"price", price},
                {"price_updated_at", stamp},
                {"quote_validation_status", "validated"},
                {"observed_volume_1m_usd_estimate", 250.0}};
  // Top-level keys of the flow are added to the token or overwrite those set above.
  token.update(flow);
  return token;
}

AttentionFinding attention(const Json& token, const std::vector<PricePoint>& history, int64_t now) {
  return evaluate_attention(token_from_json(token), history, now);
}

// Two recorded points and the token's own quote make the three observations. The gain runs from
// 1.0 to 1.0125 over 45 s, which is +1.25%, and 6 buys of 9 trades round to 67%.
TEST(MomentumWatchAttention, MatchReasonAndEvidence) {
  const int64_t now = T0;
  const AttentionFinding finding = attention(quoted(1.0125, now), {{now - 45'000, 1.0}, {now - 20'000, 1.01}}, now);
  ASSERT_TRUE(finding.matches) << finding.reason;
  EXPECT_EQ(finding.reason, "+1.25% over 45s \u00b7 67% buys (1m, 9 trades) \u00b7 developing momentum; entry not approved");
  EXPECT_EQ(finding.evidence["observations"], 3);
  EXPECT_EQ(finding.evidence["lookback_seconds"], 60.0) << "the 30 s look-back holds only two points";
  EXPECT_EQ(finding.evidence["flow_window"], "1m");
  EXPECT_EQ(finding.evidence["volume_source"], "observed_1m_usd_estimate");
}

// Each row moves one input across a limit and leaves the others good, apart from the last, which
// fails three at once to pin the order and the "; " between the reasons.
TEST(MomentumWatchAttention, Thresholds) {
  const int64_t now = T0;
  // The first price is 1.0, so a token price reads directly as the gain: 1.004 is +0.4%. The
  // second, 1.002, is the point before the quote, so a price of 0.99 both misses the gain and
  // counts as falling.
  const std::vector<PricePoint> base = {{now - 30'000, 1.0}, {now - 15'000, 1.002}};
  struct Case {
    std::string name;
    Json token;
    std::vector<PricePoint> history;
    std::string reason;  // empty: matches
  };
  // One text covers two failures: too few trades (5 in one minute, 11 in five minutes) and too low
  // a share of buys (5 of 9 is 56%).
  const std::string no_flow = "insufficient measured buy pressure or trade count";
  const std::vector<Case> cases = {
      {"a gain of exactly 0.4%", quoted(1.004, now, {{"momentum_buys_1m", 6}, {"momentum_sells_1m", 0}}), base, ""},
      {"a gain of 0.39%", quoted(1.0039, now, {{"momentum_buys_1m", 6}, {"momentum_sells_1m", 0}}), base,
       "price gain below 0.4%"},
      {"five one-minute trades, all buys", quoted(1.01, now, {{"momentum_buys_1m", 5}, {"momentum_sells_1m", 0}}), base,
       no_flow},
      {"eleven five-minute trades", quoted(1.01, now, {{"txns", {{"m5", {{"buys", 11}, {"sells", 0}}}}}}), base, no_flow},
      {"twelve five-minute trades", quoted(1.01, now, {{"txns", {{"m5", {{"buys", 12}, {"sells", 0}}}}}}), base, ""},
      {"buy share under 60%", quoted(1.01, now, {{"momentum_buys_1m", 5}, {"momentum_sells_1m", 4}}), base, no_flow},
      {"latest price below the point before", quoted(1.008, now), {{now - 30'000, 1.0}, {now - 15'000, 1.01}},
       "latest observed price is falling"},
      {"no measured volume",
       [&] {
         // quoted() sets a volume on its tokens, so this row has to take it out again; the lambda
         // is called on the spot to yield the changed token.
         Json token = quoted(1.01, now);
         token.erase("observed_volume_1m_usd_estimate");
         return token;
       }(),
       base, "measured volume unavailable"},
      {"several blockers together", quoted(0.99, now, Json{{"momentum_buys_1m", 1}, {"momentum_sells_1m", 1}}), base,
       "price gain below 0.4%; latest observed price is falling; " + no_flow},
  };
  for (const Case& c : cases) {
    const AttentionFinding finding = attention(c.token, c.history, now);
    EXPECT_EQ(finding.matches, c.reason.empty()) << c.name << ": " << finding.reason;
    // A match has a reason too, the summary text checked in the test above, so the text is
    // compared here just for refusals.
    if (!c.reason.empty()) {
      EXPECT_EQ(finding.reason, c.reason) << c.name;
    }
  }
}

TEST(MomentumWatchAttention, NeedsAFreshQuoteAndEnoughHistory) {
  const int64_t now = T0;
  // Three observations are enough in number, but they run from 19 s ago to now, one second short
  // of the required 20.
  const AttentionFinding short_span = attention(quoted(1.01, now), {{now - 19'000, 1.0}, {now - 9000, 1.005}}, now);
  EXPECT_FALSE(short_span.matches);
  EXPECT_EQ(short_span.reason, "Building momentum watch history: 3 distinct quotes spanning at least 20 seconds required");
  EXPECT_EQ(short_span.evidence, (Json{{"observations", 3}, {"span_seconds", 19.0}, {"quote_at", static_cast<double>(now)}}));

  const std::string needs_quote = "Momentum watch needs a fresh validated quote";
  // A JSON flag must not pass for a number: read as 1, `true` would be a plausible price. The two
  // flag tokens are therefore refused just like a stale or unvalidated quote.
  Json flag_price = quoted(1.01, now);
  flag_price["price"] = true;
  Json flag_stamp = quoted(1.01, now);
  flag_stamp["price_updated_at"] = false;
  // One millisecond beyond 15 s.
  Json stale = quoted(1.01, now - 15'001);
  Json awaiting = quoted(1.01, now);
  awaiting["quote_validation_status"] = "awaiting";
  for (const Json& token : {flag_price, flag_stamp, stale, awaiting}) {
    const AttentionFinding finding = attention(token, {{now - 30'000, 1.0}, {now - 15'000, 1.002}}, now);
    EXPECT_EQ(finding.reason, needs_quote) << token.dump();
    // Evidence stays an empty object, not null, when the quote itself is refused, unlike the short
    // history above, which still reports what it measured.
    EXPECT_EQ(finding.evidence, Json::object());
  }
  EXPECT_FALSE(numeric(Json(true)).has_value());
  EXPECT_EQ(numeric(Json(2.5)), 2.5);
}

// ---- the book -----------------------------------------------------------------------------

WatchSettings scope(std::string account = "paper", std::string strategy = "momentum_breakout") {
  // The market-cap window matters to the book: feeding it settings with another window empties it,
  // so tests that want continuity must keep passing these same values.
  return WatchSettings::from_record(Json{{"account", account},
                                  {"primary_strategy", strategy},
                                  {"discovery_min_market_cap", 10000},
                                  {"discovery_max_market_cap", 1000000}});
}

// Feeds the book a token that matches at `now` (hot) or one whose flow has gone (cold).
struct Feeder {
  // Held by reference, so several feeders with different mints can drive one book; the book must
  // outlive them.
  MomentumWatch& watch;
  std::string mint = MINT;

  // Hot and cold tokens share the same price and the same history, placed relative to `now`, so
  // the flow alone decides: 6 buys to 3 sells matches, 0 to 9 does not. The result is the alert,
  // if this update raised one; rows have to be read through snapshot().
  std::optional<Json> feed(int64_t now, bool hot, WatchContext context = {}, const WatchSettings& settings = scope()) {
    Json token = hot ? quoted(1.0125, now) : quoted(1.0125, now, {{"momentum_buys_1m", 0}, {"momentum_sells_1m", 9}});
    token["mint"] = mint;
    const std::vector<PricePoint> history = {{now - 45'000, 1.0}, {now - 20'000, 1.01}};
    // The strategy result says "not triggered", so what appears in the book comes from the
    // attention rules and not from an entry signal.
    return watch.update(token_from_json(token), history, Json{{"strategy", "momentum_breakout"}, {"triggered", false}},
                        settings, now, context);
  }
};

// Follows one mint through three episodes. A row lives by the 60 s cooling time, an alert by the
// 300 s interval, and the feeds are placed so that the two can be told apart.
TEST(MomentumWatchBook, EpisodesAlertsAndCooling) {
  MomentumWatch watch;
  Feeder feeder{watch};
  const std::optional<Json> alert = feeder.feed(T0, true);
  ASSERT_TRUE(alert.has_value());
  EXPECT_EQ((*alert)["account"], "paper");
  EXPECT_EQ((*alert)["strategy"], "momentum_breakout");
  EXPECT_EQ((*alert)["attention_only"], true);
  EXPECT_FALSE(feeder.feed(T0 + 1000, true).has_value()) << "the same episode alerts once";

  std::vector<Json> rows = watch.snapshot("paper", "momentum_breakout", T0 + 1000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["attention_state"], "watching");
  EXPECT_EQ(rows[0]["priority_state"], "Momentum watch \u2014 entry confirmation pending");
  EXPECT_EQ(rows[0]["symbol"], "WAVE");
  EXPECT_EQ(rows[0]["priority_since"], T0);

  // The flow goes: the row cools, stays visible, and is gone 60 s after it began to cool.
  EXPECT_FALSE(feeder.feed(T0 + 2000, false).has_value());
  rows = watch.snapshot("paper", "momentum_breakout", T0 + 2000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["attention_state"], "cooling");
  EXPECT_EQ(rows[0]["priority_state"], "Cooling \u2014 momentum conditions no longer met");
  EXPECT_EQ(rows[0]["faded_at"], T0 + 2000);
  // The row began to cool at 2,000 ms, so here it has cooled for 59 s and is still shown; at
  // 62,000 ms the 60 s are full. This further cold feed must not restart the count, or the row
  // would outlast the next check.
  feeder.feed(T0 + 61'000, false);
  EXPECT_EQ(watch.snapshot("paper", "momentum_breakout", T0 + 61'000).size(), 1u);
  feeder.feed(T0 + 62'000, false);
  EXPECT_TRUE(watch.snapshot("paper", "momentum_breakout", T0 + 62'000).empty());

  // A new episode within 300 s of the first alert makes a row but no alert; after 300 s it alerts.
  EXPECT_FALSE(feeder.feed(T0 + 100'000, true).has_value());
  rows = watch.snapshot("paper", "momentum_breakout", T0 + 100'000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["priority_since"], T0 + 100'000) << "a new row, the cooled one was removed";
  // Fades the second episode, so that the match at 300,000 ms opens a third; a continuing episode
  // would not alert again.
  feeder.feed(T0 + 101'000, false);
  // Exactly 300 s after the alert at T0 is late enough. The silent episode at 100,000 ms did not
  // restart the interval, since just 200 s have passed from there.
  EXPECT_TRUE(feeder.feed(T0 + 300'000, true).has_value());
}

// Nothing is fed after T0, so the changes come from the time given to snapshot() alone: 20 s
// without a quote turns the row to cooling, and past 60 s it is no longer returned.
TEST(MomentumWatchBook, StaleQuotesCoolThenHide) {
  MomentumWatch watch;
  Feeder feeder{watch};
  feeder.feed(T0, true);
  std::vector<Json> rows = watch.snapshot("paper", "momentum_breakout", T0 + 20'000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["attention_state"], "cooling");
  EXPECT_EQ(rows[0]["priority_state"], "Cooling \u2014 waiting for fresh quotes");
  EXPECT_EQ(rows[0]["watch_reason"], "Latest accepted quote is older than 15 seconds");
  EXPECT_TRUE(watch.snapshot("paper", "momentum_breakout", T0 + 60'001).empty());
}

TEST(MomentumWatchBook, ScopeClearAndHeldTokens) {
  MomentumWatch watch;
  Feeder feeder{watch};
  feeder.feed(T0, true);
  EXPECT_TRUE(watch.snapshot("live", "momentum_breakout", T0).empty());
  EXPECT_TRUE(watch.snapshot("paper", "ema_cross", T0).empty());
  // Clearing another scope reports no mints and leaves the paper row in place, as the next clear
  // shows by returning it.
  EXPECT_TRUE(watch.clear("live", "momentum_breakout").empty());

  // The returned set names the mints whose rows were removed. A cleared mint stays out while it
  // goes on matching and needs one cold feed before a match can bring it back.
  EXPECT_EQ(watch.clear("paper", "momentum_breakout"), std::set<std::string>{MINT});
  EXPECT_FALSE(feeder.feed(T0 + 1000, true).has_value());
  EXPECT_TRUE(watch.snapshot("paper", "momentum_breakout", T0 + 1000).empty()) << "cleared while it keeps matching";
  feeder.feed(T0 + 2000, false);
  feeder.feed(T0 + 3000, true);
  EXPECT_EQ(watch.snapshot("paper", "momentum_breakout", T0 + 3000).size(), 1u) << "back after fading once";

  WatchContext held;
  held.held = true;
  // Still a hot token, so it is the held flag that removes the row.
  feeder.feed(T0 + 4000, true, held);
  EXPECT_TRUE(watch.snapshot("paper", "momentum_breakout", T0 + 4000).empty());
  // The track went too: the next match is a new episode with its own row.
  feeder.feed(T0 + 5000, true);
  EXPECT_EQ(watch.snapshot("paper", "momentum_breakout", T0 + 5000).size(), 1u);

  // A new market-cap window empties the book.
  WatchSettings wider = scope();
  wider.discovery_max_market_cap = 2000000;
  Feeder other{watch, "OtherMint"};
  // A cold feed of a different mint cannot add a row of its own, so the empty result shows that
  // the changed window alone removed the row of the first mint.
  other.feed(T0 + 6000, false, {}, wider);
  EXPECT_TRUE(watch.snapshot("paper", "momentum_breakout", T0 + 6000).empty());
}

TEST(MomentumWatchBook, BoundsDropTheOldestTracksAndRows) {
  // With four mints, three tracks and two rows, both limits are exceeded.
  WatchPolicy policy;
  policy.max_tracks = 3;
  policy.max_rows = 2;
  MomentumWatch watch(policy);
  for (int i = 0; i < 4; ++i) {
    Feeder feeder{watch, "Mint" + std::to_string(i)};
    // Times one millisecond apart make the age order definite: Mint3 is newest, and the snapshot
    // lists newest first.
    feeder.feed(T0 + i, true);
  }
  const std::vector<Json> rows = watch.snapshot("paper", "momentum_breakout", T0 + 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["mint"], "Mint3");
  EXPECT_EQ(rows[1]["mint"], "Mint2");
  // Tracks not seen for 300 s go with their rows.
  Feeder late{watch, "Late"};
  // Mint3, the last of the four, was seen at 3 ms, so it is 300,001 ms old here and the older ones
  // a little more.
  late.feed(T0 + 300'004, true);
  EXPECT_EQ(watch.snapshot("paper", "momentum_breakout", T0 + 300'004).size(), 1u);
}

// The interleaving differs from run to run, so the test asserts just what must hold in any order:
// rows belong to the asked scope and their number stays within the limit. Data races themselves
// would show best under a thread sanitizer.
TEST(MomentumWatchBook, ScanAndDashboardThreadsShareTheBook) {
  MomentumWatch watch;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([&watch, t] {
      for (int i = 0; i < 200; ++i) {
        // The first thread uses Mint0 to Mint49 and the second Mint1000 to Mint1049, so the
        // writers share the book but no mint. Each mint returns every 50 turns, and one turn in
        // seven is cold, so rows both appear and fade.
        Feeder feeder{watch, "Mint" + std::to_string(t * 1000 + i % 50)};
        feeder.feed(T0 + i * 100, i % 7 != 0);
      }
    });
  }
  threads.emplace_back([&watch] {
    for (int i = 0; i < 100; ++i) {
      for (const Json& row : watch.snapshot("paper", "momentum_breakout", T0 + i * 200)) {
        EXPECT_EQ(row["account"], "paper");
      }
      if (i % 25 == 0) {
        watch.clear("paper", "momentum_breakout");
      }
    }
  });
  for (std::thread& thread : threads) {
    // The threads use the local book by reference, so they must end before the final snapshot and
    // before the book is destroyed.
    thread.join();
  }
  EXPECT_LE(watch.snapshot("paper", "momentum_breakout", T0 + 20'000).size(), watch.policy().max_rows);
}

TEST(MomentumWatchRows, MergeForTheDashboard) {
  // H and L have the highest priority_since, 9, so they would lead the list if the held set or the
  // account did not drop them. A is newer than B and C but cooling, so it must still come last.
  const std::vector<Json> attention = {
      {{"mint", "A"}, {"account", "paper"}, {"strategy", "s"}, {"attention_state", "cooling"}, {"priority_since", 5},
       {"priority_state", "Cooling"}},
      {{"mint", "B"}, {"account", "paper"}, {"strategy", "s"}, {"attention_state", "watching"}, {"priority_since", 1},
       {"priority_state", "Watching B"}},
      {{"mint", "C"}, {"account", "paper"}, {"strategy", "s"}, {"attention_state", "watching"}, {"priority_since", 3},
       {"priority_state", "Watching C"}},
      {{"mint", "H"}, {"account", "paper"}, {"strategy", "s"}, {"attention_state", "watching"}, {"priority_since", 9}},
      {{"mint", "L"}, {"account", "live"}, {"strategy", "s"}, {"attention_state", "watching"}, {"priority_since", 9}},
  };
  // B alone has a live token. Its price is taken over and its name serves as the symbol; C has
  // none, so its mint stands in as the symbol and no price key is made up.
  const std::unordered_map<std::string, Json> tokens = {
      {"B", {{"price", 2.0}, {"name", "Bee"}, {"market_cap", 50000}}},
  };
  const std::vector<Json> rows = merge_priority_rows({}, attention, tokens, "paper", "s", {"H"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["mint"], "C");
  EXPECT_EQ(rows[1]["mint"], "B");
  EXPECT_EQ(rows[2]["mint"], "A");
  EXPECT_EQ(rows[1]["price"], 2.0);
  EXPECT_EQ(rows[1]["symbol"], "Bee");
  EXPECT_EQ(rows[1]["status"], "Watching B");
  EXPECT_EQ(rows[0]["symbol"], "C");
  EXPECT_FALSE(rows[0].contains("price"));
}

}  // namespace
}  // namespace momentum_watch_test
}  // namespace tavrin
