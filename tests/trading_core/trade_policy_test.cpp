/*
 * Checks the money arithmetic behind trading decisions: reading a percentage setting, turning
 * confirmed buy details into journal fields, marking a position to a price, naming the strategy of
 * an entry, and measuring the day's loss against wallet equity. The fields that live_fill_fields
 * writes for a buy, such as buy_token_delta, buy_trade_cash_delta_sol and entry_sol_usd, reappear
 * in the rows given to position_mark, so renaming one affects both groups. Several results are
 * compared as dumped text, which makes number types count as well as values. The wallet risk tests
 * share a fixture with one priced token, built anew for each test.
 */
#include "trading_core/trade_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tavrin {
namespace trade_policy_test {
namespace {

// Compared character by character below, so a change of wording in the policy has to be repeated
// here.
const char* const kRefusal = "Trading percentages must be greater than zero and below 100%.";

struct PercentageCase {
  Json value;
  Json fallback;
  double expected;
};

TEST(PercentageTest, ReadsFractionsAndPercents) {
  const std::vector<PercentageCase> cases = {
      {2, 0.05, 0.02},   {0.02, 0.05, 0.02}, {1.5, 0.05, 0.015}, {nullptr, 0.015, 0.015},
      {50, 0.05, 0.5},   {"3", 0.05, 0.03},  {" 0.1 ", 0.05, 0.1}, {99.9, 0.05, 0.999},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(percentage(c.value, c.fallback), c.expected) << c.value.dump();
  }
  // A null pointer takes the fallback too, just like the Json null in the table.
  EXPECT_DOUBLE_EQ(percentage(static_cast<const Json*>(nullptr), 0.015), 0.015);
}

TEST(PercentageTest, RefusesWhatIsNotAFractionBelowOne) {
  // The value 1 is refused because it already counts as a fraction, meaning 100%, unlike 1.5
  // above. 100 divides down to 1.0 and 250 to 2.5, both outside the range. "nan" and "inf" are
  // here because common number parsers accept them as text.
  const std::vector<Json> refused = {1, 0, -5, 100, 250, "abc", "nan", "inf", true, Json::array(), Json::object()};
  for (const auto& value : refused) {
    try {
      percentage(value, 0.05);
      ADD_FAILURE() << "accepted " << value.dump();
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), kRefusal) << value.dump();
    }
  }
  // With neither a value nor a fallback there is nothing to return, so the call must throw instead
  // of yielding zero.
  EXPECT_THROW(percentage(nullptr, nullptr), ValueError);
}

// A complete, verified buy, returned by value so that a test can alter its own copy. The wallet,
// trade cash and swap deltas differ slightly on purpose of the checks: using the wrong one changes
// the expected price or field. The second token shows that the amount is looked up by mint.
Json confirmed_details() {
  return Json{{"verified", true},
              {"wallet_sol_delta", -0.2523},
              {"token_deltas", {{"MintA", 1000.0}, {"Other", 5.0}}},
              {"trade_cash_delta_sol", -0.2503},
              {"account_reserve_delta_sol", -0.00203928},
              {"fee_sol", 0.000005},
              {"swap_sol_delta", -0.250305}};
}

// The price comes from the swap delta: 0.250305 SOL x 100 USD / 1000 tokens = 0.0250305 USD. The
// wallet delta would give 0.02523, because it also contains amounts that are not part of the swap.
TEST(LiveFillFieldsTest, AccountsAVerifiedBuy) {
  const Json fill = live_fill_fields(confirmed_details(), "MintA", 100.0);
  const Json expected = {{"price", 0.250305 * 100.0 / 1000.0},
                         {"quantity", 1000.0},
                         {"buy_token_delta", 1000.0},
                         {"buy_wallet_sol_delta", -0.2523},
                         {"buy_trade_cash_delta_sol", -0.2503},
                         {"buy_swap_sol_delta", -0.250305},
                         {"buy_account_reserve_delta_sol", -0.00203928},
                         {"buy_fee_sol", 0.000005},
                         {"entry_sol_usd", 100.0},
                         {"fill_accounting_version", 2},
                         {"buy_tx_metadata_verified", true},
                         {"price_verified", true},
                         {"status", "confirmed"}};
  // Json equality treats 1000 and 1000.0 as the same, but their dumps differ, so this also pins
  // integer against floating-point fields.
  EXPECT_EQ(fill.dump(), expected.dump());
}

// Without separate swap and cash deltas the wallet delta of -0.5 fills both fields, and the price
// is 0.5 x 80 / 250 = 0.16. Version 1 records that coarser basis. The missing reserve becomes 0.0,
// while the missing fee stays null because it is unknown.
TEST(LiveFillFieldsTest, OlderDetailsPriceWithTheWalletDebit) {
  Json details = {{"verified", true}, {"wallet_sol_delta", -0.5}, {"token_deltas", {{"MintA", 250}}}};
  const Json fill = live_fill_fields(details, "MintA", 80);
  EXPECT_DOUBLE_EQ(fill["price"].get<double>(), 0.5 * 80 / 250);
  EXPECT_EQ(fill["fill_accounting_version"], 1);
  EXPECT_EQ(fill["buy_swap_sol_delta"], -0.5);
  EXPECT_EQ(fill["buy_trade_cash_delta_sol"], -0.5);
  EXPECT_EQ(fill["buy_account_reserve_delta_sol"], 0.0);
  EXPECT_TRUE(fill["buy_fee_sol"].is_null());
}

TEST(LiveFillFieldsTest, UnverifiedOrInconsistentDetailsAreNotAccounted) {
  // Replaces one key of otherwise valid details, so that a case can fail for its named reason
  // alone.
  auto changed = [](const char* key, Json value) {
    Json details = confirmed_details();
    details[key] = std::move(value);
    return details;
  };
  struct Case {
    const char* name;
    Json details;
    Json sol_usd;
    const char* mint;
  };
  // The flag must be the boolean true, not text. A swap delta that is present but null rejects the
  // fill, whereas an absent one falls back to the wallet delta in the test above. The answer is an
  // empty object, not a partly filled one.
  const std::vector<Case> cases = {
      {"not verified", changed("verified", false), 100.0, "MintA"},
      {"verified as text", changed("verified", "true"), 100.0, "MintA"},
      {"wallet gained SOL", changed("wallet_sol_delta", 0.25), 100.0, "MintA"},
      {"no wallet change", changed("wallet_sol_delta", 0), 100.0, "MintA"},
      {"swap delta of zero", changed("swap_sol_delta", 0), 100.0, "MintA"},
      {"swap delta unreadable", changed("swap_sol_delta", nullptr), 100.0, "MintA"},
      {"mint not received", confirmed_details(), 100.0, "MintB"},
      {"no SOL price", confirmed_details(), nullptr, "MintA"},
      {"SOL price not a number", confirmed_details(), "n/a", "MintA"},
      {"absent details", nullptr, 100.0, "MintA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(live_fill_fields(c.details, c.mint, c.sol_usd), Json::object()) << c.name;
  }
}

// The entry estimate scales the amount by the price ratio: 25 x 1.5 / 1.0 = 37.5, a gain of 12.5.
// The percentage is a fraction, 0.5 for 50%, and the SOL price has no influence here.
TEST(PositionMarkTest, EstimatesFromTheEntryWithoutFillAccounting) {
  const Json row = {{"amount_usd", 25}, {"price", 1.0}};
  const Json mark = position_mark(row, 1.5, 100);
  EXPECT_EQ(mark.dump(), Json({{"pnl_usd", 12.5},
                               {"pnl_pct", 0.5},
                               {"position_value_usd", 37.5},
                               {"cost_usd", 25.0},
                               {"cost_source", "entry estimate"},
                               {"estimated", true}})
                             .dump());
}

TEST(PositionMarkTest, ConfirmedCashCostWinsOverTheEstimate) {
  Json row = {{"amount_usd", 25},
              {"price", 0.025},
              {"quote_price", 0.02},
              {"fill_accounting_version", 2},
              {"buy_tx_metadata_verified", true},
              {"buy_token_delta", 1000},
              {"buy_wallet_sol_delta", -0.2523},
              {"buy_trade_cash_delta_sol", -0.25},
              {"entry_sol_usd", 100}};
  const Json mark = position_mark(row, 0.03, 120);
  // Cost at the fill's SOL price, reserves excluded: 0.25 SOL x 100.
  EXPECT_DOUBLE_EQ(mark["cost_usd"].get<double>(), 25.0);
  // The received tokens at the new price: 1000 x 0.03 = 30, so the gain is 5 on a cost of 25. The
  // entry estimate would have given 25 x (0.03 - 0.02) / 0.02 = 12.5.
  EXPECT_DOUBLE_EQ(mark["position_value_usd"].get<double>(), 30.0);
  EXPECT_DOUBLE_EQ(mark["pnl_usd"].get<double>(), 5.0);
  EXPECT_DOUBLE_EQ(mark["pnl_pct"].get<double>(), 0.2);
  EXPECT_EQ(mark["cost_source"], "confirmed trade cash cost; reserves excluded");

  // Without the SOL price of the fill, the current one prices the cost: 0.25 x 120 = 30.
  row.erase("entry_sol_usd");
  EXPECT_DOUBLE_EQ(position_mark(row, 0.03, 120)["cost_usd"].get<double>(), 30.0);

  // A present but empty cash delta is not replaced by the wallet debit.
  row["buy_trade_cash_delta_sol"] = nullptr;
  EXPECT_EQ(position_mark(row, 0.03, 120)["cost_source"], "entry estimate");
}

// Version 1 is not enough for the confirmed cost, even with verified metadata and both deltas
// present. The estimate starts from quote_price, not price; with 0.025 as the entry the gain would
// be 4 instead of 10.
TEST(PositionMarkTest, UnconfirmedRowsUseTheQuotedEntry) {
  const Json row = {{"amount_usd", 20},
                    {"price", 0.025},
                    {"quote_price", 0.02},
                    {"fill_accounting_version", 1},
                    {"buy_tx_metadata_verified", true},
                    {"buy_token_delta", 1000},
                    {"buy_wallet_sol_delta", -0.2}};
  const Json mark = position_mark(row, 0.03, 100);
  EXPECT_EQ(mark["cost_source"], "entry estimate");
  EXPECT_DOUBLE_EQ(mark["pnl_usd"].get<double>(), 10.0);  // 20 x (0.03 - 0.02) / 0.02
  // A row without an entry price gives a profit of zero, not a division by a missing number.
  EXPECT_EQ(position_mark(Json{{"amount_usd", 20}}, 0.03, 100)["pnl_usd"], 0.0);
}

// A "sell" from the first signal does not veto the second: sell/buy still names the EMA. Momentum
// is the name left when neither signal says "buy".
TEST(EntryStrategyTest, TheStratWinsOverTheEma) {
  struct Case {
    const char* strat;
    const char* ema;
    std::string_view expected;
  };
  const Case cases[] = {
      {"buy", "buy", "thestrat"}, {"buy", "none", "thestrat"}, {"sell", "buy", "ema_9_21"},
      {"none", "none", "momentum"}, {"sell", "none", "momentum"},
  };
  for (const auto& c : cases) {
    Opportunity found("MINT", 1.0, 0.0, 1.0, "why", 1.0, c.ema);
    found.strat_signal = c.strat;
    EXPECT_EQ(entry_strategy(found), c.expected) << c.strat << "/" << c.ema;
  }
}

class DailyWalletRiskTest : public ::testing::Test {
 protected:
  // The defaults describe a row that counts toward the daily loss; a test changes one argument to
  // make it stop counting.
  static Json close_row(double pnl, const char* timestamp, const char* action = "CLOSE", bool verified = true) {
    return Json{{"account", "live"},       {"action", action},    {"pnl_verified", verified},
                {"timestamp", timestamp},  {"pnl_usd", pnl}};
  }
  std::map<std::string, TokenRecord> registry_;
  // The amount is used as it stands, without scaling by decimals: 400 x 0.1 makes the 40 in the
  // equity of 90.
  Json wallet_ = {{"sol", 0.5}, {"tokens", Json::array({{{"mint", "MintA"}, {"amount", 400}, {"decimals", 6}}})}};
  void SetUp() override {
    TokenRecord token;
    token.price = 0.1;
    registry_["MintA"] = token;
  }
};

TEST_F(DailyWalletRiskTest, TodaysVerifiedClosesMakeTheLossFraction) {
  // Cash 0.5 SOL x 100 = 50, holdings 400 x 0.1 = 40: equity 90 after a loss of 10.
  const Json rows = {close_row(-10, "2025-03-01T09:00:00+00:00"),
                     close_row(-50, "2025-02-28T23:59:00+00:00"),
                     close_row(-7, "2025-03-01T10:00:00+00:00", "PARTIAL_CLOSE"),
                     close_row(-7, "2025-03-01T11:00:00+00:00", "CLOSE", false),
                     Json{{"account", "paper"}, {"action", "CLOSE"}, {"pnl_verified", true},
                          {"timestamp", "2025-03-01T12:00:00+00:00"}, {"pnl_usd", -9}}};
  // The loss is set against the equity before it happened: 10 / (90 + 10) = 0.1. Yesterday's
  // close, the partial close, the unverified close and the paper close are left out, although
  // three of them carry today's date.
  const Json risk = daily_wallet_risk(wallet_, registry_, 100.0, rows, "2025-03-01");
  EXPECT_EQ(risk.dump(), Json({{"cash", 50.0}, {"equity", 90.0}, {"fraction", 0.1}, {"ready", true},
                               {"estimated", true}})
                             .dump());
}

// The day's net result counts: -20 + 5 = -15, and 15 / (90 + 15) gives the fraction. The second
// row has no pnl_usd, so its pnl is read instead. A day in profit gives 0.0, not a negative
// fraction.
TEST_F(DailyWalletRiskTest, ProfitsOffsetLossesAndPnlFallsBack) {
  const Json rows = {close_row(-20, "2025-03-01T09:00:00+00:00"),
                     Json{{"account", "live"}, {"action", "CLOSE"}, {"pnl_verified", true},
                          {"timestamp", "2025-03-01T10:00:00+00:00"}, {"pnl", 5}}};
  const Json risk = daily_wallet_risk(wallet_, registry_, 100.0, rows, "2025-03-01");
  EXPECT_DOUBLE_EQ(risk["fraction"].get<double>(), 15.0 / 105.0);
  const Json gains = {close_row(30, "2025-03-01T09:00:00+00:00")};
  EXPECT_EQ(daily_wallet_risk(wallet_, registry_, 100.0, gains, "2025-03-01")["fraction"], 0.0);
}

TEST_F(DailyWalletRiskTest, AWalletThatIsNotFreshIsNeverReady) {
  const Json rows = {close_row(-10, "2025-03-01T09:00:00+00:00")};
  auto with = [this](const char* key, Json value) {
    Json wallet = wallet_;
    wallet[key] = std::move(value);
    return wallet;
  };
  // For the wallet without equity, the loss of 10 alone would still allow 10 / (0 + 10) = 1. Even
  // so the result must be not ready with a null fraction, so that a caller cannot mistake it for a
  // measured loss.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"stale", with("stale", true)},
      {"pending", with("pending", true)},
      {"refresh error", with("error", "RPC timeout")},
      {"no equity", Json{{"sol", 0}, {"tokens", Json::array()}}},
  };
  for (const auto& [name, wallet] : cases) {
    const Json risk = daily_wallet_risk(wallet, registry_, 100.0, rows, "2025-03-01");
    EXPECT_EQ(risk["ready"], false) << name;
    EXPECT_TRUE(risk["fraction"].is_null()) << name;
  }
  EXPECT_EQ(daily_wallet_risk(with("error", ""), registry_, 100.0, rows, "2025-03-01")["ready"], true);
}

TEST_F(DailyWalletRiskTest, UnpricedHoldingsCountAsNothing) {
  Json wallet = wallet_;
  wallet["tokens"].push_back({{"mint", "Unknown"}, {"amount", 1e9}});
  // One holding is known but has no price, the other is missing from the registry. Both add
  // nothing, which leaves the cash of 0.5 x 100 = 50.
  registry_["MintA"].price.reset();
  const Json risk = daily_wallet_risk(wallet, registry_, 100.0, Json::array(), "2025-03-01");
  EXPECT_EQ(risk["equity"], 50.0);
}

}  // namespace
}  // namespace trade_policy_test
}  // namespace tavrin
