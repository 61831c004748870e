/*
 * Feeds a candidate outcomes store hand-made token records at chosen times and checks what it
 * keeps. Each pass through observe can do several jobs at once: sample the candidates, add
 * follow-up returns to earlier samples and drop samples past their retention. A decision then
 * labels a sample already stored, so it has to come after the pass that made the sample. Results
 * are read back in two ways, by SQL counts on the store's own database and through the JSON
 * export. Time comes only from the arguments, so no test waits.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <string>
#include <vector>

#include "kit/fake_service.h"
#include "kit/market_setup.h"
#include "market_data/candidate_outcomes.h"

namespace tavrin {
namespace candidate_outcomes_test {
namespace {

using ::testing::ElementsAre;

// This is 20 seconds into a clock minute. A sample refused at START + 59999 therefore shows that
// the minute runs from the previous sample, not from the clock's minute boundary.
constexpr int64_t START = 1'700'000'000'000;

std::string mint_of(int index) { return kit::numbered_mint("Outc", index); }

// The quote is one second old at the given time and validated, so it passes the sampling filter.
// Tests then spoil one property at a time. The score exists only inside the rank JSON.
TokenRecord fresh(int index, int64_t now, double price, double score) {
  TokenRecord token;
  token.mint = mint_of(index);
  token.price = price;
  token.price_updated_at = now - 1000;
  token.quote_validation_status = "validated";
  token.candidate_rank = share_json(Json{{"version", "candidate-rank-v1"}, {"score", score}});
  return token;
}

class CandidateOutcomesTest : public ::testing::Test {
 protected:
  // Reads the database directly, so it holds the store's lock during the query. The SQL must yield
  // a single integer value.
  int64_t count(const std::string& sql) {
    std::lock_guard guard(outcomes.lock());
    return outcomes.db().execAndGet(sql).getInt64();
  }
  // Declared before the store because members are destroyed in reverse order: the database is
  // closed before its directory object goes.
  kit::TempDir dir;
  CandidateOutcomes outcomes{dir.path() / "observed_prices.sqlite3"};
};

TEST_F(CandidateOutcomesTest, SamplesOncePerMinuteAndOnlyFreshQuotes) {
  TokenRecord stale = fresh(2, START, 1.0, 5);
  // Six seconds old is already too old to sample, while the one second of the other records is
  // accepted.
  stale.price_updated_at = START - 6000;
  TokenRecord conflict = fresh(3, START, 1.0, 5);
  conflict.quote_validation_status = "conflict";
  outcomes.observe({fresh(1, START, 1.0, 10), stale, conflict}, START);
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidate_samples"), 1);
  outcomes.observe({fresh(1, START + 59999, 1.0, 10)}, START + 59999);
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidate_samples"), 1);
  outcomes.observe({fresh(1, START + 60000, 1.0, 10)}, START + 60000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidate_samples"), 2);
}

TEST_F(CandidateOutcomesTest, FollowUpsLandOnlyInsideTheirMinute) {
  outcomes.observe({fresh(1, START, 2.0, 10)}, START);
  // Passes at 60 s and 300 s record those horizons; a pass at 361 s would be too late for 300.
  outcomes.observe({fresh(1, START + 60000, 2.2, 10)}, START + 60000);
  outcomes.observe({fresh(1, START + 300000, 3.0, 10)}, START + 300000);
  Json exported = outcomes.export_samples();
  // The export lists the newest sample first, so the one taken at START is at the back.
  const Json& oldest = exported["samples"].back();
  ASSERT_EQ(oldest["followups"].size(), 2u);
  EXPECT_EQ(oldest["followups"][0]["horizon_seconds"], 60);
  // From 2.0 to 2.2 is 10 percent, and the later 3.0 gives 50. Both are measured from the sample's
  // own price, not from the previous follow-up.
  EXPECT_NEAR(oldest["followups"][0]["return_pct"].get<double>(), 10.0, 1e-9);
  EXPECT_EQ(oldest["followups"][1]["horizon_seconds"], 300);
  EXPECT_NEAR(oldest["followups"][1]["return_pct"].get<double>(), 50.0, 1e-9);

  CandidateOutcomes late{dir.path() / "late.sqlite3"};
  late.observe({fresh(1, START, 2.0, 10)}, START);
  // This pass is also far too late for the 60 second horizon. A missed horizon stays empty and is
  // not filled with a later price.
  late.observe({fresh(1, START + 361000, 3.0, 10)}, START + 361000);
  exported = late.export_samples();
  EXPECT_TRUE(exported["samples"].back()["followups"].empty());
}

TEST_F(CandidateOutcomesTest, TopTwentyPlusARotatingWindowOfTheRest) {
  std::vector<TokenRecord> tokens;
  for (int i = 1; i <= 50; ++i) {
    tokens.push_back(fresh(i, START, 1.0, static_cast<double>(i)));
  }
  outcomes.observe(tokens, START);
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidate_samples"), 40);
  // Scores 31 to 50 are the top twenty. With 40 rows in total and 20 of them at 30 or below, the
  // whole top group must be there.
  EXPECT_EQ(count("SELECT MIN(score) FROM candidate_samples WHERE score > 30"), 31);
  // The rest (scores 1..30, by mint) rotate 20 at a time: 1..20, then 21..30 and 1..10.
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidate_samples WHERE score <= 30"), 20);
  // Without newer quote times the second pass would see quotes 61 seconds old and sample none of
  // them.
  for (auto& token : tokens) {
    token.price_updated_at = START + 59000;
  }
  outcomes.observe(tokens, START + 60000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidate_samples WHERE ts = " + std::to_string(START + 60000) +
                  " AND score BETWEEN 21 AND 30"),
            10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidate_samples WHERE ts = " + std::to_string(START + 60000) +
                  " AND score BETWEEN 1 AND 10"),
            10);
}

TEST_F(CandidateOutcomesTest, DecisionLabelsTheLastMinuteAndOldSamplesGoAfterSevenDays) {
  outcomes.observe({fresh(1, START, 1.0, 10)}, START);
  // One millisecond more than a minute after the sample, so the label does not reach it. At
  // exactly 60000 ms, below, it does.
  outcomes.decision(mint_of(1), START + 60001, "entered paper");
  EXPECT_EQ(outcomes.export_samples()["samples"][0]["inspection"], "not inspected");
  outcomes.decision(mint_of(1), START + 60000, "wait: stale quote");
  const Json exported = outcomes.export_samples();
  EXPECT_EQ(exported["version"], "candidate-outcomes-v1");
  EXPECT_EQ(exported["samples"][0]["inspection"], "wait: stale quote");
  EXPECT_EQ(exported["samples"][0]["signals"]["version"], "candidate-rank-v1");
  EXPECT_EQ(exported["samples"][0]["mint"], mint_of(1));
  EXPECT_EQ(exported["samples"][0]["timestamp_ms"], START);

  outcomes.observe({fresh(1, START + 60000, 1.1, 10)}, START + 60000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidate_followups"), 1);
  // The first sample is now one millisecond past retention, while the second, taken a minute
  // later, is still inside it.
  const int64_t week_later = START + CANDIDATE_RETENTION_MS + 1;
  // A pass without candidates still removes old samples, and their follow-ups go with them.
  outcomes.observe({}, week_later);
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidate_samples WHERE ts = " + std::to_string(START)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidate_followups"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidate_samples"), 1);
  EXPECT_EQ(outcomes.export_samples(1)["samples"].size(), 1u);
}

}  // namespace
}  // namespace candidate_outcomes_test
}  // namespace tavrin
