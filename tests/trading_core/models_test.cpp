/*
 * Checks the trading records and their JSON form: construction defaults, field order, attached
 * members, equality and error cases. Records are built by hand, turned into Json, read back with
 * get, and compared with ==, so a round trip passes only if writing, reading and equality agree.
 * Two of the trips also go through printed text and the parser, as a saved state would. The tests
 * share no state and can run in any order.
 */
#include "trading_core/models.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace tavrin {
namespace models_test {
namespace {

// Matching is exact and case-sensitive. Unknown text is reported in two ways: parse_action returns
// an empty optional, while reading an Action out of Json throws ValueError.
TEST(ActionTest, EqualsItsTextAndTravelsAsText) {
  EXPECT_TRUE(Action::BUY == "BUY");
  EXPECT_TRUE("SKIP" == Action::SKIP);
  EXPECT_FALSE(Action::WAIT == "wait");
  EXPECT_EQ(Json(Action::WAIT), Json("WAIT"));
  EXPECT_EQ(Json("SKIP").get<Action>(), Action::SKIP);
  EXPECT_EQ(parse_action("BUY"), Action::BUY);
  EXPECT_FALSE(parse_action("buy").has_value());
  EXPECT_THROW(Json("HOLD").get<Action>(), ValueError);
}

// The signal fields default to "none", but strat_combo defaults to an empty string, so code
// testing for a missing combo must not look for "none".
TEST(RecordsTest, OpportunityBuiltWithSixValuesHasQuietSignals) {
  const Opportunity found("MINT", 1.25, 1.5, 2.0, "volume spike", 0.7);
  EXPECT_EQ(found.ema_signal, "none");
  EXPECT_EQ(found.ema9, 0.0);
  EXPECT_EQ(found.ema21, 0.0);
  EXPECT_EQ(found.strat_signal, "none");
  EXPECT_EQ(found.strat_combo, "");
  EXPECT_EQ(found.strat_trigger, 0.0);
  EXPECT_TRUE(found.extras.empty());
}

// Comparing the dumped text pins key names, key order and number form together; cash, for example,
// must print as 10000.0 and not 10000.
TEST(RecordsTest, PositionalFieldsLandInTheirPlaces) {
  const RiskDecision verdict("MINT", true, 0.05, "within limits");
  EXPECT_EQ(Json(verdict).dump(),
            R"({"symbol":"MINT","approved":true,"position_pct":0.05,"reason":"within limits"})");
  const TradeDecision decision("MINT", Action::BUY, 0.8, "go");
  EXPECT_FALSE(decision.entry.has_value());
  EXPECT_EQ(decision.position_pct, 0.0);
  const CityState fresh;
  EXPECT_EQ(Json(fresh).dump(),
            R"({"tick":0,"cash":10000.0,"equity":10000.0,"realized_pnl":0.0,"daily_loss":0.0,"positions":[]})");
}

TEST(RecordsTest, AttachedMembersReadAbsentUntilAttached) {
  Coin coin("MINT", 2.0);
  EXPECT_EQ(coin.extras.find("volatility_mode"), nullptr);
  coin.extras.set("volatility_mode", true);
  coin.extras.set("dex", "pumpswap");
  // This has to be an ASSERT: the next line dereferences the pointer, and find gives nullptr for
  // an absent member.
  ASSERT_NE(coin.extras.find("volatility_mode"), nullptr);
  EXPECT_EQ(*coin.extras.find("volatility_mode"), true);
  EXPECT_TRUE(coin.extras.erase("dex"));
  EXPECT_FALSE(coin.extras.contains("dex"));
  EXPECT_FALSE(coin.extras.erase("dex"));
}

// A copy holds the same version of the members until either side changes; every way of
// changing them gives a version no other mapping has, even one with equal members.
TEST(RecordsTest, MembersVersionFollowsEveryChange) {
  Extras base;
  base.set("trade_id", "paper:1");
  base.set("exit_review", Json{{"state", "HOLD"}});
  // From here on neither base nor kept may really change, since the loop below uses kept as the
  // starting point and base as the witness that copies stay separate.
  const Extras kept = base;
  EXPECT_TRUE(kept.same_version(base));
  // Empty mappings are the exception to the rule above: two built apart still count as the same
  // version.
  EXPECT_TRUE(Extras().same_version(Extras()));
  EXPECT_FALSE(base.erase("missing"));
  EXPECT_TRUE(kept.same_version(base)) << "erasing nothing changes nothing";

  struct Case {
    const char* change;
    std::function<void(Extras&)> apply;
  };
  const Case cases[] = {
      {"member set to the value it had", [](Extras& e) { e.set("trade_id", "paper:1"); }},
      {"member replaced", [](Extras& e) { e.set("exit_review", Json{{"state", "EXIT"}}); }},
      {"member added", [](Extras& e) { e.set("manual_stop", 1.0); }},
      {"member erased", [](Extras& e) { e.erase("exit_review"); }},
      {"moved away", [](Extras& e) { Extras taken = std::move(e); }},
      {"moved away by assignment", [](Extras& e) { Extras taken; taken = std::move(e); }},
      {"assigned an equal mapping built apart",
       [](Extras& e) {
         // Same members, values and order as base, so only the version can tell the two apart.
         Extras twin;
         twin.set("trade_id", "paper:1");
         twin.set("exit_review", Json{{"state", "HOLD"}});
         e = twin;
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from a new copy of kept, so no change builds on the one before.
    Extras changed = kept;
    c.apply(changed);
    EXPECT_FALSE(changed.same_version(kept)) << c.change;
    EXPECT_TRUE(kept.mapping() == base.mapping()) << c.change << ": the copy is untouched";
  }
  Extras source = kept;
  const Extras moved_to = std::move(source);
  EXPECT_TRUE(moved_to.same_version(kept)) << "the version travels with the members";
}

// Mixes strings, numbers, booleans, a null and nested objects among the attached members, so that
// a save and restore meets each of these kinds.
Position paper_position() {
  Position position("MintA", 0.0012, 20833.3, 0.00118, 0.00126, 0.0025);
  position.extras.set("trade_id", "paper:5b1c");
  position.extras.set("mint", "MintA");
  position.extras.set("timestamp", "2025-03-01T10:00:00+00:00");
  position.extras.set("cost_usd", 25.05);
  position.extras.set("manual", false);
  position.extras.set("raw_probability", 0.55);
  position.extras.set("entry_features", Json{{"paper_fill", {{"quote_price", 0.0012}, {"quote_received_at", 17}}}});
  position.extras.set("manual_stop", nullptr);
  position.extras.set("exit_review", Json{{"state", "HOLD"}, {"reasons", {"trend intact"}}});
  position.extras.set("stop_exit_pending", true);
  return position;
}

TEST(RecordsTest, PaperAccountSurvivesSaveAndRestore) {
  CityState state;
  state.cash = 9975.0;
  state.daily_loss = 0.01;
  state.positions.push_back(paper_position());
  // Has no attached members, which lets the end of the test show that none leaked over from the
  // first position.
  state.positions.push_back(Position("MintB", 1.0, 2.0, 0.9, 1.1, 0.0002));

  // Going through text means the doubles must survive printing and parsing exactly, because the
  // comparison below is by equality.
  const CityState restored = Json::parse(Json(state).dump()).get<CityState>();
  EXPECT_EQ(restored, state);
  // Attached members keep their order too, after the declared fields.
  EXPECT_EQ(Json(restored.positions[0]).dump(), Json(state.positions[0]).dump());
  EXPECT_EQ(restored.positions[1].extras.find("trade_id"), nullptr);
}

TEST(RecordsTest, EveryRecordRoundTripsWithItsMembers) {
  Coin coin("MINT", 2.0, {Candle{60000, 1, 2, 0.5, 1.5, 3}}, {"news"}, {"a", "b"});
  coin.extras.set("dex", "Raydium");
  TimeframeResult minute;
  minute.candles = {Candle{60000, 1, 2, 0.5, 1.5, 3}, Candle{120000, 1.5, 2.5, 1, 2, 4}};
  minute.ema_signal = "buy";
  minute.ema9 = 1.9;
  minute.ema21 = 1.7;
  minute.strat_combo = "2-1-2 (1m)";
  minute.diagnostic = "confirmed_ema_cross";
  minute.completed_bars = 2;
  // The "3m" entry is left at its defaults, so a timeframe without candles has to survive the trip
  // too.
  coin.timeframes = std::make_shared<const TimeframeResults>(TimeframeResults{{"1m", minute}, {"3m", TimeframeResult{}}});
  const Json coin_json = Json(coin);
  // The timeframes are written after the attached members, in their own order.
  EXPECT_EQ(coin_json.rbegin().key(), "strategy_timeframes");
  EXPECT_EQ(coin_json["strategy_timeframes"].begin().key(), "1m");
  // Index 1 is the candle starting 120000, whose fifth value, the close, is 2.
  EXPECT_EQ(coin_json["strategy_timeframes"]["1m"]["candles"][1]["close"], 2.0);
  const Coin read_back = coin_json.get<Coin>();
  EXPECT_EQ(read_back, coin);
  // The reader moves this key into the timeframes field; left among the extras as well, it would
  // be held twice.
  EXPECT_FALSE(read_back.extras.contains("strategy_timeframes"));
  // Timeframes compare by value, not by who holds them.
  Coin copied = coin;
  copied.timeframes = std::make_shared<const TimeframeResults>(*coin.timeframes);
  EXPECT_EQ(copied, coin);
  // The shared results are const, so the change is made on a copy: the last "1m" close goes from 2
  // to 2.1 and nothing else differs.
  TimeframeResults changed = *coin.timeframes;
  changed[0].second.candles.back().close = 2.1;
  copied.timeframes = std::make_shared<const TimeframeResults>(std::move(changed));
  EXPECT_NE(copied, coin);
  copied.timeframes = nullptr;
  EXPECT_NE(copied, coin);
  // Unreadable timeframe entries are left out, and a non-object reads as none.
  Json odd = coin_json;
  // The object now has three entries, "1m", "3m" and "5m"; the string is skipped and two remain.
  odd["strategy_timeframes"]["5m"] = "bad";
  EXPECT_EQ(odd.get<Coin>().timeframes->size(), 2u);
  // The result here is a null pointer, not an empty list, so callers must test the pointer before
  // using it.
  odd["strategy_timeframes"] = Json::array();
  EXPECT_EQ(odd.get<Coin>().timeframes, nullptr);

  Opportunity found("MINT", 1.0, 2.0, 3.0, "why", 4.0, "buy", 1.1, 1.0, "buy", "2-1-2 (1m)", 1.2);
  found.extras.set("selected_setup", Json{{"score", 71}});
  EXPECT_EQ(Json(found).get<Opportunity>(), found);

  ContextReport context("MINT", "listing", "risk-on", "supportive", 0.6);
  context.extras.set("regime", "risk-on");
  EXPECT_EQ(Json(context).get<ContextReport>(), context);

  SentimentReport crowd("MINT", "bullish", 0.7, 0.3, 0.1, "buyers lead");
  crowd.extras.set("flow_balance", 0.4);
  EXPECT_EQ(Json(crowd).get<SentimentReport>(), crowd);

  LevelReport levels("MINT", "uptrend", 1.0, 0.9, 1.2, 0.1, 0.2, 2.0);
  levels.extras.set("plan", Json{{"version", "evidence-v2"}, {"ready", true}});
  EXPECT_EQ(Json(levels).get<LevelReport>(), levels);

  // Entry and target hold values while stop is empty, so the trip must keep an unset price unset
  // and not turn it into 0.
  TradeDecision decision("MINT", Action::BUY, 0.8, "go", 1.0, std::nullopt, 1.2, 0.05);
  decision.extras.set("strategy", "momentum_breakout");
  const TradeDecision restored = Json::parse(Json(decision).dump()).get<TradeDecision>();
  EXPECT_EQ(restored, decision);
  EXPECT_FALSE(restored.stop.has_value());
}

// A value that is not an object throws and does not yield a record filled with defaults.
TEST(RecordsTest, ReadingSomethingThatIsNotARecordIsRefused) {
  EXPECT_THROW(Json::array().get<Position>(), ValueError);
  EXPECT_THROW(Json("x").get<CityState>(), ValueError);
}

// Catching by the base class shows that ReviewStopped derives from std::runtime_error, and that
// kind_name_of finds the thrown type through a base reference. The describe text is that name, a
// colon and a space, then the message.
TEST(ReviewStoppedTest, IsARuntimeFailureOfItsOwnKind) {
  try {
    throw ReviewStopped("Agent analysis paused; position exits remain active");
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(kind_name_of(error), "ReviewStopped");
    EXPECT_EQ(describe(error), "ReviewStopped: Agent analysis paused; position exits remain active");
  }
}

}  // namespace
}  // namespace models_test
}  // namespace tavrin
