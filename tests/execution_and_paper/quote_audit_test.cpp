/*
 * Pins down the quote audit helpers with hand-worked figures: quote spacing, number parsing, route
 * summaries, paper and live trade comparisons, and the saved list of live audits. The helpers
 * mostly take JSON and return JSON, so the cases build small documents, with fill and
 * sell_reference supplying the repeated shapes, and check single keys of the result. Time comes
 * from a ManualClock that moves only when a test advances it, so the spacing cases need no
 * sleeping. Storage is touched only at the end, inside a temporary directory.
 */
#include "execution_and_paper/quote_audit.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kit/fake_service.h"
#include "platform/clock.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace quote_audit_test {
namespace {

TEST(QuoteAuditBudget, BackgroundQuotesAreSpacedByTwoPointOneSeconds) {
  ManualClock clock(1'000'000);
  QuoteBudget budget(clock);
  EXPECT_TRUE(budget.reserve_background_quote());   // t = 0: the first of the process
  clock.advance_ms(2000);
  // A refused request must not restart the wait: the grant 100 ms later is still measured from t =
  // 0, not from this attempt.
  EXPECT_FALSE(budget.reserve_background_quote());  // t = 2.0
  clock.advance_ms(100);
  EXPECT_TRUE(budget.reserve_background_quote());   // t = 2.1
}

TEST(QuoteAuditBudget, ForegroundQuotePushesTheNextBackgroundQuoteBack) {
  ManualClock clock(1'000'000);
  QuoteBudget budget(clock);
  ASSERT_TRUE(budget.reserve_background_quote());
  clock.advance_ms(10'000);
  // By now the first grant is 10 s old and a background quote would be free to go. The foreground
  // quote restarts the 2.1 s wait from t = 10.0, so 12.0 is refused and 12.1 granted. Two notes at
  // the same instant do not add up to a longer wait.
  budget.note_foreground_quote();  // never refused, and the old grant no longer counts
  budget.note_foreground_quote();
  clock.advance_ms(2000);
  EXPECT_FALSE(budget.reserve_background_quote());
  clock.advance_ms(100);
  EXPECT_TRUE(budget.reserve_background_quote());
}

TEST(QuoteAuditNumeric, ReadsNumbersAndNumericTextsOnly) {
  // Text is accepted when it holds a finite number, with surrounding spaces ignored. "NaN" and
  // "inf" give no value, so they cannot leak into later arithmetic, and true is not read as 1.
  const std::vector<std::pair<Json, std::optional<double>>> cases = {
      {Json(1.5), 1.5},      {Json("0.0123"), 0.0123}, {Json(" 7 "), 7.0}, {Json("NaN"), std::nullopt},
      {Json("inf"), std::nullopt}, {Json("abc"), std::nullopt}, {Json(true), std::nullopt},
      {Json(nullptr), std::nullopt}, {Json::object(), std::nullopt}, {Json(3), 3.0}};
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(quote_number(value), expected) << value.dump();
  }
}

TEST(QuoteAuditRouteSummary, KeepsDistinctLabelsOfTheFirstTwelveHops) {
  Json plan = Json::array();
  for (int i = 0; i < 15; ++i) {
    plan.push_back({{"swapInfo", {{"label", "Venue" + std::to_string(i % 4)}}}});
  }
  plan[1] = {{"swapInfo", Json::object()}};      // no label: skipped
  plan[2] = {{"swapInfo", {{"label", ""}}}};      // empty: skipped
  plan[13] = {{"swapInfo", {{"label", "Late"}}}};  // beyond hop 12: not read
  const std::string long_label(100, 'x');
  plan[5] = {{"swapInfo", {{"label", long_label}}}};
  const Json reply{{"routePlan", plan},
                   {"router", std::string(60, 'r')},
                   {"priceImpactPct", "0.0123"},
                   {"feeBps", 10},
                   {"feeMint", std::string(70, 'm')}};
  const Json summary = route_summary(reply);
  // Venues keep the order in which they first appear. Hops 1 and 2 are blanked, so Venue2 first
  // shows at index 6 and Venue1 at index 9, both after the long label at index 5, which is cut to
  // 80 characters. Repeats such as Venue0 at index 4 add nothing.
  EXPECT_EQ(summary["venues"], Json::array({"Venue0", "Venue3", std::string(80, 'x'), "Venue2", "Venue1"}));
  EXPECT_EQ(summary["router"], std::string(40, 'r'));
  EXPECT_DOUBLE_EQ(summary["price_impact_pct"].get<double>(), 0.0123);
  EXPECT_DOUBLE_EQ(summary["route_fee_bps"].get<double>(), 10.0);
  EXPECT_EQ(summary["route_fee_mint"], std::string(50, 'm'));

  // Missing text becomes an empty string, while a missing or unreadable number becomes null, so an
  // unknown fee or impact is never shown as zero.
  const Json bare = route_summary(Json{{"priceImpactPct", "NaN"}});
  EXPECT_TRUE(bare["venues"].empty());
  EXPECT_EQ(bare["router"], "");
  EXPECT_TRUE(bare["price_impact_pct"].is_null());
  EXPECT_TRUE(bare["route_fee_bps"].is_null());
}

// Output is a token count when used as the buy side and dollars when used as the sell side. The
// extra key is there to prove that audits copy chosen fields instead of the whole fill.
Json fill(const std::string& method, double output, double fee) {
  return Json{{"source", "s"}, {"method", method}, {"output", output}, {"fee_usd", fee}, {"extra_key", 1}};
}

TEST(QuoteAuditRoundTrip, FiguresAndPricingBasis) {
  // The buy fee is added to the cost, 100 + 0.3 = 100.3, and the sell fee is taken from the
  // proceeds, 96.154 - 0.288 = 95.866. That is a loss of 4.434, or about 4.42 percent of the cost.
  const Json audit = round_trip(fill("liquidity_estimate", 9803.92, 0.3), fill("liquidity_estimate", 96.154, 0.288), 100);
  EXPECT_EQ(audit["account"], "paper");
  EXPECT_DOUBLE_EQ(audit["cost_usd"].get<double>(), 100.3);
  EXPECT_DOUBLE_EQ(audit["token_quantity"].get<double>(), 9803.92);
  EXPECT_NEAR(audit["estimated_sell_proceeds_usd"].get<double>(), 95.866, 1e-9);
  EXPECT_NEAR(audit["estimated_round_trip_pnl_usd"].get<double>(), 95.866 - 100.3, 1e-9);
  EXPECT_NEAR(audit["estimated_round_trip_cost_pct"].get<double>(), (100.3 - 95.866) / 100.3 * 100, 1e-9);
  EXPECT_EQ(audit["pricing_basis"], "Paper approximation");
  EXPECT_FALSE(audit["buy_quote"].contains("extra_key"));
  EXPECT_EQ(audit["network_fees_modeled"], false);

  const std::vector<std::tuple<std::string, std::string, std::string>> bases = {
      {"route_quote", "route_quote", "Jupiter quotes"},
      {"route_quote", "liquidity_estimate", "Mixed quote and approximation"},
      {"liquidity_estimate", "route_quote", "Mixed quote and approximation"}};
  for (const auto& [buy, sell, basis] : bases) {
    EXPECT_EQ(round_trip(fill(buy, 1, 0), fill(sell, 1, 0), 1)["pricing_basis"], basis);
  }
  // With a zero amount and no fee the cost is 0, so the percentage has no divisor and is reported
  // as null.
  EXPECT_TRUE(round_trip(fill("route_quote", 1, 0), fill("route_quote", 1, 0), 0)["estimated_round_trip_cost_pct"].is_null());
  // A buy fill holding only an output is rejected with an exception instead of having its other
  // fields defaulted.
  EXPECT_THROW(round_trip(Json{{"output", 1}}, fill("route_quote", 1, 0), 1), ValueError);
  EXPECT_TRUE(pricing_reference(Json("text")).is_null());
}

TEST(QuoteAuditPaperExit, ScalesThePreviousEstimateToTheQuantitySold) {
  const Json none = paper_exit_audit(nullptr, fill("route_quote", 2.5, 0.1), 400, 1.0, 1700.0);
  EXPECT_TRUE(none["estimated_proceeds_usd"].is_null());
  EXPECT_TRUE(none["difference_usd"].is_null());
  EXPECT_DOUBLE_EQ(none["recorded_proceeds_usd"].get<double>(), 2.4);
  EXPECT_EQ(none["status"], "simulated_fill");

  // The estimate covered 1000 tokens but only 400 are sold, so it is scaled to 5.0 * 400 / 1000 =
  // 2.0. The recorded proceeds are 2.5 - 0.1 = 2.4, which makes the difference +0.4, recorded
  // minus estimated. The market value and quote time are carried over unscaled.
  const Json previous{{"quantity", 1000}, {"proceeds_usd", 5.0}, {"quoted_at", 1699.0}, {"mark_value_usd", 5.5}};
  const Json audit = paper_exit_audit(previous, fill("route_quote", 2.5, 0.1), 400, 1.0, 1700.0);
  EXPECT_DOUBLE_EQ(audit["estimated_proceeds_usd"].get<double>(), 2.0);
  EXPECT_NEAR(audit["difference_usd"].get<double>(), 0.4, 1e-12);
  EXPECT_DOUBLE_EQ(audit["estimate_quoted_at"].get<double>(), 1699.0);
  EXPECT_DOUBLE_EQ(audit["market_value_at_estimate_usd"].get<double>(), 5.5);

  // A previous quantity of zero cannot be scaled from, so the estimate is null, just as when there
  // is no previous estimate.
  const Json zero_quantity{{"quantity", 0}, {"proceeds_usd", 5.0}};
  EXPECT_TRUE(paper_exit_audit(zero_quantity, fill("route_quote", 2.5, 0.1), 400, 1.0, 0)["estimated_proceeds_usd"].is_null());
}

const std::string MINT = "Mint111111111111111111111111111111111111111";

// The raw amount is in the token's smallest units: 1000000000 with 6 decimals means 1000 tokens.
// It is stored as a floating-point number, while the raw deltas in the test below are integers, so
// the comparison has to work across both.
Json sell_reference(double raw, int decimals) {
  return Json{{"execution_route", "Jupiter Swap API v2"},
              {"quote", {{"mint", MINT}, {"expected_sol", 0.5}, {"token_raw_amount", raw}, {"token_decimals", decimals}}}};
}

TEST(QuoteAuditLiveExit, StatusFollowsQuoteAndQuantities) {
  // The sold quantity differs from the quoted 1000 by 0.0005 tokens, which passes only because the
  // comparison without raw deltas allows a tolerance.
  const Json details{{"token_deltas", {{MINT, -1000.0005}}}, {"trade_cash_delta_sol", 0.495}, {"fee_sol", 0.000005},
                     {"swap_sol_delta", 0.496}};
  struct Case {
    const char* name;
    Json reference;
    Json details;
    const char* status;
  };
  Json raw_off = details;
  // Once raw deltas are present they decide the match exactly, so a single unit of difference is a
  // mismatch even though the token deltas alone would have passed.
  raw_off["token_raw_deltas"] = {{MINT, -999999999}};
  Json raw_exact = details;
  raw_exact["token_raw_deltas"] = {{MINT, -1000000000}};
  Json raw_empty = details;
  // An empty set of raw deltas still counts as present: the result is a mismatch, with no fallback
  // to the tolerant comparison.
  raw_empty["token_raw_deltas"] = Json::object();
  Json no_cash = details;
  no_cash.erase("trade_cash_delta_sol");
  const std::vector<Case> cases = {
      {"no reference", nullptr, details, "quote_unavailable"},
      {"tolerance compares", sell_reference(1000000000, 6), details, "verified_comparison"},
      {"raw one unit off", sell_reference(1000000000, 6), raw_off, "quantity_mismatch"},
      {"raw exact", sell_reference(1000000000, 6), raw_exact, "verified_comparison"},
      {"raw deltas empty", sell_reference(1000000000, 6), raw_empty, "quantity_mismatch"},
      {"no proceeds", sell_reference(1000000000, 6), no_cash, "metadata_unavailable"},
      {"no decimals", Json{{"quote", {{"mint", MINT}, {"token_raw_amount", 5}}}}, details, "quantity_mismatch"},
  };
  for (const Case& c : cases) {
    const Json audit = live_exit_audit(c.reference, c.details, 1700.0);
    EXPECT_EQ(audit["status"], c.status) << c.name;
    EXPECT_EQ(audit["account"], "live") << c.name;
    EXPECT_EQ(audit["confirmed"], true) << c.name;
  }
  const Json compared = live_exit_audit(sell_reference(1000000000, 6), details, 1700.0);
  // The difference is the trade cash delta minus the expected amount, 0.495 - 0.5 = -0.005. Using
  // the swap delta of 0.496 would give -0.004, and the fee is not applied again.
  EXPECT_NEAR(compared["difference_sol"].get<double>(), -0.005, 1e-12);
  EXPECT_DOUBLE_EQ(compared["confirmed_swap_output_sol"].get<double>(), 0.496);
  EXPECT_EQ(compared["same_route"], true);
  EXPECT_FALSE(live_exit_audit(nullptr, details, 0).contains("quote"));
  Json pump = sell_reference(1000000000, 6);
  pump["execution_route"] = "PumpPortal";
  EXPECT_EQ(live_exit_audit(pump, details, 0)["same_route"], false);
  // A mismatch withholds the comparison but still reports the quoted quantity in whole tokens, so
  // the two sides can be examined.
  const Json mismatch = live_exit_audit(sell_reference(1000000000, 6), raw_off, 0);
  EXPECT_EQ(mismatch["comparison_available"], false);
  EXPECT_DOUBLE_EQ(mismatch["quoted_quantity"].get<double>(), 1000.0);
}

TEST(QuoteAuditLiveFile, OneRowPerSignatureNewestLastAtMostTwoHundred) {
  Json rows = Json::array();
  for (int i = 0; i < 205; ++i) {
    rows = live_audit_rows_with(rows, "sig" + std::to_string(i), Json{{"status", "quote_unavailable"}});
  }
  ASSERT_EQ(rows.size(), 200u);
  // Of sig0 to sig204 the oldest five are dropped, leaving sig5 at the front.
  EXPECT_EQ(rows.front()["signature"], "sig5");
  // Recording a known signature again replaces its row and moves it to the end, so the size stays
  // at 200.
  rows = live_audit_rows_with(rows, "sig10", Json{{"status", "verified_comparison"}});
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.back()["signature"], "sig10");
  EXPECT_EQ(rows.back()["status"], "verified_comparison");
  // The size alone would not reveal a leftover duplicate, because trimming also holds it at 200;
  // hence the explicit count.
  int count = 0;
  for (const Json& row : rows) {
    count += row["signature"] == "sig10" ? 1 : 0;
  }
  EXPECT_EQ(count, 1);

  kit::TempDir dir;
  ManualClock clock;
  Storage storage(dir.path(), clock);
  record_live_exit_audit(storage, "a", Json{{"status", "quote_unavailable"}});
  record_live_exit_audit(storage, "b", Json{{"status", "quantity_mismatch"}});
  const Json saved = storage.load_json(QUOTE_AUDIT_LIVE_FILE, nullptr);
  // These checks stop the test before it indexes into a file that was not written or is too short.
  ASSERT_TRUE(saved.is_array());
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1]["signature"], "b");
  EXPECT_EQ(saved[1].begin().key(), "signature");
}

}  // namespace
}  // namespace quote_audit_test
}  // namespace tavrin
