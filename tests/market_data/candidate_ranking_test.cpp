/*
 * Checks three steps that decide which candidates get looked at first. Scoring turns a token, its
 * price history and its trades into a JSON rank with components, raw readings and a list of
 * missing evidence. The review queue then orders opportunities by tier, by whether the mint was
 * entered before and by score, and can give one slot to the mint that has waited longest. The
 * quality budget splits a number of checks between the given order and the oldest checks. Time is
 * a fixed value passed in: milliseconds for scoring and quote times, seconds for the queue and its
 * scan times.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/market_setup.h"
#include "market_data/candidate_ranking.h"

namespace tavrin {
namespace candidate_ranking_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr int64_t NOW = 1'700'000'000'000;

std::string mint_of(int index) { return kit::numbered_mint("Rank", index); }

// Carries no price or quote time of its own. In the scoring tests freshness comes from the last
// usable point of the price history together with the validation status.
TokenRecord validated_token() {
  TokenRecord token;
  token.mint = mint_of(1);
  token.quote_validation_status = "validated";
  return token;
}

// Builds a trade that happened age_ms before NOW. A buyer can be named by wallet or by trader, and
// the cases below use both; leaving both empty makes an unnamed buyer.
ObservedTrade trade(int64_t age_ms, const std::string& side, double sol, std::string wallet = {},
                    std::string trader = {}) {
  ObservedTrade out;
  out.ts = NOW - age_ms;
  out.side = side;
  out.sol = sol;
  out.wallet = std::move(wallet);
  out.trader = std::move(trader);
  return out;
}

// Cases fill these fields by position, so a field added in the middle shifts the values of the
// whole table.
struct RankCase {
  std::string name;
  PriceHistory history;
  std::deque<ObservedTrade> trades;
  std::optional<TxnCounts> txns_m5;
  // Zero here and in volume_m5 means the token field is left unset, not set to zero.
  double liquidity = 0.0;
  double volume_m5 = 0.0;
  std::string status = "validated";
  // The expected total, which can be zero although the component named below it is not.
  double score = 0.0;
  std::string component;
  double component_value = 0.0;
  // Both lists are partial: a case names only the entries it cares about, and other missing
  // evidence does not fail it.
  std::vector<std::string> missing_has;
  std::vector<std::string> missing_lacks;
};

// A single point at NOW makes the price fresh but leaves nothing to measure a gain from, so
// momentum stays out of the other components' cases.
const PriceHistory FRESH_ONLY = {{NOW, 1.0}};

TEST(CandidateRankScore, ComponentsFollowTheirEvidence) {
  // The first case gains 0.25 percent over ten seconds (1.04 against 1.04 / 1.0025) and 4 percent
  // over sixty, worth 22.5 together. A stale or unvalidated price forces the total to 0 but leaves
  // the components readable, as with liquidity 10. Three SOL in the last minute against one in the
  // minute before is a ratio of 3, worth 20. Five named buyers add 5 for breadth to 20 from
  // elsewhere, and one unnamed buyer takes breadth back to 0.
  const std::vector<RankCase> cases = {
      {"ten and sixty second gains", {{NOW - 60000, 1.0}, {NOW - 10000, 1.04 / 1.0025}, {NOW, 1.04}}, {}, {}, 0, 0,
       "validated", 22.5, "momentum", 22.5, {"previous minute trade volume"}, {"10s price history", "fresh validated price"}},
      {"no ten second gain gives no momentum", {{NOW - 60000, 0.5}, {NOW - 10000, 1.0}, {NOW, 1.0}}, {}, {}, 0, 0,
       "validated", 0.0, "momentum", 0.0, {}, {"60s price history"}},
      {"six second old price scores nothing", {{NOW - 6000, 1.0}}, {}, {}, 20000, 0, "validated", 0.0, "liquidity",
       10.0, {"fresh validated price", "10s price history"}, {"liquidity"}},
      {"unvalidated quote is not fresh", FRESH_ONLY, {}, {}, 20000, 0, "conflict", 0.0, "liquidity", 10.0,
       {"fresh validated price"}, {}},
      {"five minute counts without trades", FRESH_ONLY, {}, TxnCounts{30, 10}, 0, 0, "validated", 5.0, "buy_pressure",
       5.0, {"complete buyer wallet coverage"}, {}},
      {"trades without an earlier minute", FRESH_ONLY, {trade(1000, "sell", 2.0)}, {}, 0, 0, "validated", 0.0,
       "acceleration", 0.0, {"previous minute trade volume"}, {}},
      {"three times the earlier minute", FRESH_ONLY, {trade(1000, "sell", 3.0), trade(70000, "sell", 1.0)}, {}, 0, 0,
       "validated", 20.0, "acceleration", 20.0, {}, {"previous minute trade volume"}},
      {"five distinct traders", FRESH_ONLY,
       {trade(1000, "buy", 1, "", "T1"), trade(2000, "buy", 1, "", "T2"), trade(3000, "buy", 1, "", "T3"),
        trade(4000, "buy", 1, "", "T4"), trade(5000, "buy", 1, "", "T5")},
       {}, 0, 0, "validated", 25.0, "breadth", 5.0, {}, {"complete buyer wallet coverage"}},
      {"an unnamed buyer hides breadth", FRESH_ONLY,
       {trade(1000, "buy", 1, "W1"), trade(2000, "buy", 1, "W2"), trade(3000, "buy", 1)}, {}, 0, 0, "validated", 20.0,
       "breadth", 0.0, {"complete buyer wallet coverage"}, {}},
      {"liquidity and five minute volume", FRESH_ONLY, {}, {}, 10000, 10000, "validated", 15.0, "activity", 10.0, {},
       {"liquidity", "5m USD volume"}},
      {"negative volume counts as nothing", FRESH_ONLY, {trade(1000, "buy", -5.0, "W1")}, {}, -1, 0, "validated", 0.0,
       "buy_pressure", 0.0, {"liquidity"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenRecord token = validated_token();
    token.quote_validation_status = c.status;
    // The counts exist on the token only when the case supplies them, since absent counts and zero
    // counts are different evidence.
    if (c.txns_m5) {
      token.txns = WindowTxns{};
      token.txns->set("m5", *c.txns_m5);
    }
    // Compared with zero rather than tested for being positive, so that the case with -1 really
    // hands over a negative liquidity.
    if (c.liquidity != 0) {
      token.liquidity = c.liquidity;
    }
    if (c.volume_m5 != 0) {
      token.volume = WindowValues{};
      token.volume->set("m5", c.volume_m5);
    }
    const Json rank = rank_candidate(token, c.history, c.trades, NOW);
    EXPECT_EQ(rank["version"], "candidate-rank-v1");
    EXPECT_DOUBLE_EQ(rank["score"].get<double>(), c.score);
    EXPECT_DOUBLE_EQ(rank["components"][c.component].get<double>(), c.component_value);
    for (const auto& text : c.missing_has) {
      EXPECT_THAT(rank["missing"], Contains(Json(text)));
    }
    for (const auto& text : c.missing_lacks) {
      EXPECT_THAT(rank["missing"], Not(Contains(Json(text))));
    }
  }
}

TEST(CandidateRankScore, ReadingsNameTheirWindowsAndNulls) {
  TokenRecord token = validated_token();
  // No point lies exactly ten seconds back, so the one from twenty seconds ago serves as the base:
  // 1.00 to 1.01 is 1 percent. Nothing is old enough for the sixty second gain, which is null
  // rather than 0. Without trades the flow window falls back to five minutes.
  const Json quiet = rank_candidate(token, {{NOW - 20000, 1.0}, {NOW, 1.01}}, {}, NOW);
  EXPECT_NEAR(quiet["readings"]["gain_10s_pct"].get<double>(), 1.0, 1e-9);
  EXPECT_TRUE(quiet["readings"]["gain_60s_pct"].is_null());
  EXPECT_TRUE(quiet["readings"]["buy_pressure"].is_null());
  EXPECT_EQ(quiet["readings"]["flow_window"], "5m");
  EXPECT_TRUE(quiet["readings"]["unique_buyers_1m"].is_null());
  EXPECT_EQ(quiet["description"], "Inspection priority; not a win probability");

  const Json busy = rank_candidate(token, FRESH_ONLY, {trade(1000, "buy", 3, "W1"), trade(2000, "sell", 1, "W2")}, NOW);
  EXPECT_EQ(busy["readings"]["flow_window"], "1m");
  // Weighed by SOL, 3 bought out of 4 traded. Counting trades would give 0.5.
  EXPECT_DOUBLE_EQ(busy["readings"]["buy_pressure"].get<double>(), 0.75);
  EXPECT_EQ(busy["readings"]["trades_1m"], 2);
  // W2 only sold, so it is no buyer. W1's share is likewise taken of the bought SOL alone, 3 of 3.
  EXPECT_EQ(busy["readings"]["unique_buyers_1m"], 1);
  EXPECT_DOUBLE_EQ(busy["readings"]["largest_buyer_share"].get<double>(), 1.0);

  // Points older than three minutes or in the future take no part.
  const Json old = rank_candidate(token, {{NOW - 181000, 0.5}, {NOW + 5000, 2.0}}, {}, NOW);
  // The first point is one second past the limit and the second lies five seconds ahead, so no
  // price is left at all. A future point does not pass as a fresh one.
  EXPECT_THAT(old["missing"], Contains(Json("fresh validated price")));
}

// ---- review queue --------------------------------------------------------------------------

class CandidateRankQueue : public ::testing::Test {
 protected:
  // Triggered puts a mint in the first tier, a review candidate in the second, neither in the
  // last. No scan time is set here, and a mint without one counts as the most overdue, so tests
  // must fill last_scan themselves.
  void add(int index, bool triggered, double score, bool review = false) {
    TokenRecord token;
    token.mint = mint_of(index);
    token.quote_validation_status = "validated";
    token.price_updated_at = NOW - 1000;
    token.primary_setup = share_json(Json{{"triggered", triggered}, {"review_candidate", review}});
    token.candidate_rank = share_json(Json{{"score", score}});
    tokens[mint_of(index)] = token;
    opportunities.emplace_back(mint_of(index), 1.0, 0.0, 0.0, "", 0.0);
  }
  // Returns the mints in queue order; each opportunity carries its mint as the symbol. Zero slots
  // turns off the place kept for an overdue mint and shows the plain order.
  std::vector<std::string> order(int64_t slots, const MintTimes& entries = {}, bool prefer_new = true) {
    std::vector<std::string> out;
    for (const auto& item : rank_queue(opportunities, tokens, last_scan, NOW / 1000.0, slots, entries, prefer_new)) {
      out.push_back(item.symbol);
    }
    return out;
  }
  std::unordered_map<std::string, TokenRecord> tokens;
  std::vector<Opportunity> opportunities;
  // In seconds, unlike the quote times on the tokens.
  MintTimes last_scan;
};

TEST_F(CandidateRankQueue, TiersThenNewThenScore) {
  add(1, false, 90);        // tier 2
  add(2, true, 10);         // tier 0
  add(3, false, 50, true);  // tier 1
  add(4, true, 40);         // tier 0, higher score
  // The same recent scan time for the four mints keeps waiting time out of the order.
  for (int i = 1; i <= 4; ++i) {
    last_scan[mint_of(i)] = NOW / 1000.0 - 5;
  }
  EXPECT_THAT(order(0), ElementsAre(mint_of(4), mint_of(2), mint_of(3), mint_of(1)));
  // An entered mint goes after the new ones of its tier, unless new tokens are not preferred.
  const MintTimes entered = {{mint_of(4), 123.0}, {mint_of(2), 0.0}};
  // Mint 2 has an entry time of 0, which counts as never entered. Only mint 4 moves back, despite
  // its higher score.
  EXPECT_THAT(order(0, entered), ElementsAre(mint_of(2), mint_of(4), mint_of(3), mint_of(1)));
  EXPECT_THAT(order(0, entered, false), ElementsAre(mint_of(4), mint_of(2), mint_of(3), mint_of(1)));
  // A stale quote drops a triggered token to the last tier.
  tokens[mint_of(4)].price_updated_at = NOW - 16000;
  // At 16 seconds old the quote no longer supports the trigger. In the last tier, score 40 then
  // falls behind mint 1 with 90.
  EXPECT_THAT(order(0), ElementsAre(mint_of(2), mint_of(3), mint_of(1), mint_of(4)));
}

TEST_F(CandidateRankQueue, MostOverdueTakesTheLastSlot) {
  for (int i = 1; i <= 4; ++i) {
    // Scores run from 99 down to 96, so the plain order is the index order.
    add(i, true, 100 - i);
    last_scan[mint_of(i)] = NOW / 1000.0 - 5;
  }
  add(5, false, 0);
  // Last by tier and by score, so only its 40 seconds without a scan can move this mint forward.
  last_scan[mint_of(5)] = NOW / 1000.0 - 40;
  // Two of the three slots go by rank and the third to mint 5. The mint it displaces follows
  // directly after the slots.
  EXPECT_THAT(order(3), ElementsAre(mint_of(1), mint_of(2), mint_of(5), mint_of(3), mint_of(4)));
  EXPECT_THAT(order(0), ElementsAre(mint_of(1), mint_of(2), mint_of(3), mint_of(4), mint_of(5)));
  // More slots than candidates: the overdue one goes last.
  EXPECT_THAT(order(10), ElementsAre(mint_of(1), mint_of(2), mint_of(3), mint_of(4), mint_of(5)));
  // A never scanned mint is the most overdue.
  last_scan.erase(mint_of(4));
  // Having no scan time beats the 40 seconds of mint 5, so mint 4 takes the second and last slot.
  EXPECT_THAT(order(2), ElementsAre(mint_of(1), mint_of(4), mint_of(2), mint_of(3), mint_of(5)));
}

TEST(CandidateQualityBudget, HalfByPolicyHalfByOldestCheck) {
  std::vector<TokenRecord> ordered;
  const std::vector<int64_t> checked = {900, 800, 700, 600, 100, 300, 100, 200};
  for (std::size_t i = 0; i < checked.size(); ++i) {
    TokenRecord token;
    token.mint = mint_of(static_cast<int>(i) + 1);
    token._quality_cache_at = checked[i];
    ordered.push_back(token);
  }
  ordered[6]._quality_cache_at.reset();  // never checked counts as 0
  // Five splits into three by the given order (mints 1, 2, 3) and two by age: mint 7 counting as
  // 0, then mint 5 at 100. Which comes first in the result is left open.
  EXPECT_THAT(quality_review_budget(ordered, 5), UnorderedElementsAre(mint_of(1), mint_of(2), mint_of(3), mint_of(7), mint_of(5)));
  EXPECT_THAT(quality_review_budget(ordered, 0), UnorderedElementsAre());
  EXPECT_THAT(quality_review_budget(ordered, -3), UnorderedElementsAre());
  EXPECT_EQ(quality_review_budget(ordered, 256).size(), ordered.size());
  // The odd check goes to the given order, so a budget of one never reaches the oldest.
  EXPECT_THAT(quality_review_budget(ordered, 1), UnorderedElementsAre(mint_of(1)));
}

}  // namespace
}  // namespace candidate_ranking_test
}  // namespace tavrin
