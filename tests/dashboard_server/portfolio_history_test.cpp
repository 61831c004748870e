/*
 * Checks how account values become a stored curve, by feeding valuations to `PortfolioHistory` on
 * a test clock and then reading both its reply and `portfolio_history.json`. The fixture tests
 * cover recording, where point spacing and save spacing are separate limits, and the cleaning of
 * points already in the file. The two plain tests call the free functions `thin_for_display` and
 * `live_valuation` directly, with no storage. Time moves through `advance`, so the order of the
 * calls decides which points and saves are due.
 */
#include "dashboard_server/portfolio_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/test_runtime.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace portfolio_history_test {
namespace {

class PortfolioHistoryTest : public ::testing::Test {
 protected:
  // Declaration order matters: `storage` is built from `runtime`, and `history` from both, so each
  // must come after what it uses.
  kit::TestRuntime runtime;
  Storage storage{runtime.root(), runtime.clock()};
  std::unique_ptr<PortfolioHistory> history = std::make_unique<PortfolioHistory>(storage, runtime.clock());

  int64_t now() { return runtime.clock().now_ms(); }
  void advance(int64_t ms) { runtime.clock().advance_ms(ms); }
  Json file() { return storage.load_json("portfolio_history.json", Json(nullptr)); }
};

TEST_F(PortfolioHistoryTest, RecordsCleanValuationsAtTheirSpacing) {
  Json reply = history->history("paper", paper_valuation(1000.0));
  EXPECT_EQ(reply["history"].size(), 1u);
  EXPECT_EQ(reply["value"], 1000.0);
  EXPECT_EQ(reply["coverage_start"], now());
  EXPECT_EQ(reply["source"], "recorded account valuations");
  EXPECT_EQ(file()["paper"].size(), 1u) << "the first recording saves at once";

  advance(5000);
  EXPECT_EQ(history->history("paper", paper_valuation(1001.0))["history"].size(), 1u) << "5 s later: no new point";
  advance(5000);
  EXPECT_EQ(history->history("paper", paper_valuation(1002.0))["history"].size(), 2u);
  // The second point is in memory, but 10 s have passed since the first save, so the file still
  // holds one.
  EXPECT_EQ(file()["paper"].size(), 1u) << "saved at most every 30 s";

  // The "live" window records every 2 s.
  EXPECT_EQ(history->history("live:Wallet1", paper_valuation(5.0), "live")["history"].size(), 1u);
  advance(2000);
  EXPECT_EQ(history->history("live:Wallet1", paper_valuation(5.0), "live")["history"].size(), 2u);
  advance(30'000);
  history->history("live:Wallet1", paper_valuation(6.0), "live");
  const Json saved = file();
  // The live curve's third point sets off this save, yet the paper curve's second point is written
  // too: one save covers both curves.
  EXPECT_EQ(saved["paper"].size(), 2u);
  EXPECT_EQ(saved["live:Wallet1"].size(), 3u);

  // Pending or partial valuations are shown but never recorded.
  advance(60'000);
  // The two flags are `partial`, then `pending`. A minute has passed since the last call, so the
  // flag and not the spacing keeps this point out.
  reply = history->history("paper", Valuation{Json(2000.0), false, true});
  EXPECT_EQ(reply["pending"], true);
  EXPECT_EQ(reply["value"], 2000.0);
  EXPECT_EQ(reply["history"].size(), 2u);
  EXPECT_EQ(history->history("paper", Valuation{Json(2000.0), true, false})["history"].size(), 2u);
  EXPECT_EQ(history->history("paper", Valuation{Json(nullptr), false, false})["history"].size(), 2u);
}

TEST_F(PortfolioHistoryTest, StoredPointsAreCleanedAndThinnedByAge) {
  Json points = Json::array();
  // Two hours ago, every 10 s for 10 minutes: one-minute buckets keep one point per minute.
  const int64_t start = (now() - 2 * 3600 * 1000) / 60000 * 60000;
  // Six points fall in each minute, at offsets 0 to 50 s. Thinning keeps the one at 50 s, so 60
  // points become 10, and the new valuation makes 11.
  for (int i = 0; i < 60; ++i) {
    points.push_back(Json{{"t", start + i * 10'000}, {"p", 100 + i}});
  }
  points.push_back(Json{{"t", now() + 60'000}, {"p", 1}});        // in the future
  points.push_back(Json{{"t", now() - 1000}, {"p", -5}});         // negative
  points.push_back("garbage");                                     // not a point
  // The `LL` is needed: 400 days in milliseconds is 34,560,000,000, which overflows a 32-bit int.
  points.push_back(Json{{"t", now() - 400LL * 86400 * 1000}, {"p", 7}});  // older than 366 days
  storage.save_json("portfolio_history.json", Json{{"paper", points}, {"live:Old", Json::array({{{"t", 1}, {"p", 2}}})}});

  const Json reply = history->history("paper", paper_valuation(500.0), "all");
  const Json& kept = reply["history"];
  ASSERT_EQ(kept.size(), 11u) << kept.dump();
  for (std::size_t i = 0; i + 1 < 10; ++i) {
    EXPECT_EQ(kept[i]["t"].get<int64_t>() % 60000, 50'000) << "the last point of each minute";
  }
  EXPECT_EQ(kept.back()["p"], 500.0);
  EXPECT_EQ(file()["live:Old"], Json::array({{{"t", 1}, {"p", 2}}})) << "other curves stay in the file";

  const Json day = history->history("paper", paper_valuation(500.0), "2d");
  EXPECT_EQ(day["history"].size(), 11u) << "an unknown period reads as one day";
  // The stored points are about two hours old, outside the live window, so just the new valuation
  // is left.
  EXPECT_EQ(history->history("paper", paper_valuation(500.0), "live")["history"].size(), 1u);
  EXPECT_FALSE(is_portfolio_period("2d"));
  EXPECT_TRUE(is_portfolio_period("all"));
}

TEST(PortfolioHistoryDisplay, LargeWindowsAreReducedPerRun) {
  const auto series = [](int count) {
    Json points = Json::array();
    for (int i = 0; i < count; ++i) {
      // Each run of ten has its low at index 3 and its high at index 7. Keeping first, low, high
      // and last gives 4 of 10, so 5000 points become 2000.
      const double p = i % 10 == 3 ? 0.5 : i % 10 == 7 ? 2.0 : 1.0;
      points.push_back(Json{{"t", i}, {"p", p}});
    }
    return points;
  };
  EXPECT_EQ(thin_for_display(series(1200)), series(1200));
  const Json thinned = thin_for_display(series(5000));
  ASSERT_EQ(thinned.size(), 2000u);
  EXPECT_EQ(thinned[0]["t"], 0);
  EXPECT_EQ(thinned[1]["t"], 3);
  EXPECT_EQ(thinned[2]["t"], 7);
  EXPECT_EQ(thinned[3]["t"], 9);
  EXPECT_EQ(thinned[4]["t"], 10);
}

TEST(PortfolioHistoryValuation, LiveWallet) {
  constexpr int64_t NOW = 1'700'000'000'000;
  std::unordered_map<std::string, TokenRecord> tokens;
  TokenRecord fresh;
  fresh.price = 2.0;
  fresh.price_updated_at = NOW - 1000;
  tokens["Fresh"] = fresh;
  TokenRecord stale = fresh;
  stale.price_updated_at = NOW - 60'001;
  tokens["Stale"] = stale;

  const Json wallet = {{"sol", 1.5}, {"tokens", Json::array({{{"mint", "Fresh"}, {"amount", 10}}})}, {"updated_at", 1}};
  Valuation clean = live_valuation(wallet, tokens, 100.0, NOW);
  // 1.5 SOL at 100 is 150, plus 10 Fresh at 2.0 is 20, which makes 170.
  EXPECT_EQ(clean.value, 170.0);
  EXPECT_FALSE(clean.partial);
  EXPECT_FALSE(clean.pending);

  Json with_stale = wallet;
  with_stale["tokens"].push_back({{"mint", "Stale"}, {"uiAmount", 1}});
  EXPECT_TRUE(live_valuation(with_stale, tokens, 100.0, NOW).partial);
  Json unpriced = wallet;
  unpriced["tokens"].push_back({{"mint", "Unknown"}, {"amount", 3}});
  const Valuation skipped = live_valuation(unpriced, tokens, 100.0, NOW);
  EXPECT_TRUE(skipped.partial);
  // The token without a price record adds nothing to the value, and `partial` tells that the sum
  // is incomplete.
  EXPECT_EQ(skipped.value, 170.0);
  EXPECT_TRUE(live_valuation(wallet, tokens, 0.0, NOW).partial) << "SOL held but no SOL price";
  Json pending = wallet;
  pending["pending"] = true;
  EXPECT_TRUE(live_valuation(pending, tokens, 100.0, NOW).pending);
  EXPECT_TRUE(live_valuation(Json{{"sol", 0}, {"error", "RPC down"}}, tokens, 100.0, NOW).pending);
}

}  // namespace
}  // namespace portfolio_history_test
}  // namespace tavrin
