// The balances loop's live entry-fill check: which rows it reads, how many per turn, how it
// merges the confirmed fill and leaves the user's own levels alone.
#include "dashboard_server/live_fill_check.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "agent_engine/entry_book.h"
#include "execution_and_paper/executor.h"
#include "kit/fake_service.h"
#include "platform/clock.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace live_fill_check_test {
namespace {

// Answers transaction details from a table and records the signatures asked for.
class DetailsExecutor final : public LiveExecutor {
 public:
  std::map<std::string, TransactionDetails> details;
  std::vector<std::string> asked;

  bool enabled() const override { return true; }
  double priority_fee() const override { return 0.0005; }
  TradeResult trade(const TradeOrder&) override { throw ExecutionError("no trades here"); }
  ConfirmationResult confirm_signature(const std::string& signature, double) override {
    ConfirmationResult result;
    result.signature = signature;
    return result;
  }
  std::optional<TransactionDetails> transaction_details(const std::string& signature) override {
    asked.push_back(signature);
    const auto found = details.find(signature);
    return found == details.end() ? std::nullopt : std::optional<TransactionDetails>(found->second);
  }
  WalletView cached_wallet_summary() const override { return {}; }
};

TransactionDetails bought(const std::string& mint, double tokens, double swap_sol) {
  TransactionDetails details;
  details.wallet_sol_delta = swap_sol - 0.002;
  details.swap_sol_delta = swap_sol;
  details.trade_cash_delta_sol = swap_sol - 0.0005;
  details.fee_sol = 0.0005;
  details.token_deltas[mint] = tokens;
  return details;
}

TEST(LiveEntryFillCheck, ReadsTwoUnaccountedRowsPerTurnAndMergesTheConfirmedFill) {
  kit::TempDir dir;
  ManualClock clock;
  Storage storage(dir.path(), clock);
  EntryBook entries;
  DetailsExecutor executor;
  storage.journal_entry(Json{{"account", "live"}, {"action", "OPEN"}, {"mint", "M1"}, {"signature", "S1"},
                             {"price", 0.02}, {"status", "submitted"}});
  entries.with([](EntryState& state) {
    // M1: a manual buy booked before its metadata, with the user's own stop.
    state.positions["M1"] = Json{{"signature", "S1"}, {"price", 0.02}, {"stop", 0.5}, {"manual_stop", 0.5},
                                 {"target", 0.03}, {"entry_sol_usd", 100.0}, {"buy_tx_metadata_verified", false}};
    state.positions["M2"] = Json{{"price", 0.02}};  // no signature: nothing to read, yet it takes a place
    state.positions["M3"] = Json{{"signature", "S3"}, {"price", 0.02}};
    state.positions["M4"] = Json{{"signature", "S4"}, {"buy_tx_metadata_verified", true}, {"fill_accounting_version", 2}};
  });
  executor.details["S1"] = bought("M1", 1000.0, -0.1);
  const LiveFillCheck check{entries, executor, storage};
  const Json settings{{"take_profit_pct", 0.03}};

  check_live_entry_fills(check, settings, 150.0, 1000.0);
  EXPECT_EQ(executor.asked, (std::vector<std::string>{"S1"}));
  const Json row = entries.with([](EntryState& state) { return state.positions["M1"]; });
  EXPECT_NEAR(row["price"].get<double>(), 0.1 * 100.0 / 1000.0, 1e-12);  // at the row's own entry rate
  EXPECT_EQ(row["buy_tx_metadata_verified"], true);
  EXPECT_EQ(row["fill_accounting_version"], 2);
  EXPECT_EQ(row["stop"], 0.5);  // the user's stop stays
  EXPECT_NEAR(row["target"].get<double>(), 0.01 * 1.03, 1e-12);
  const Json journal = storage.account_journal("live");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_NEAR(journal[0]["price"].get<double>(), 0.01, 1e-12);
  EXPECT_EQ(journal[0]["buy_tx_metadata_verified"], true);

  // The next turn reaches M3, whose metadata is not there yet; within 10 s it is not read again.
  check_live_entry_fills(check, settings, 150.0, 1001.0);
  EXPECT_EQ(executor.asked, (std::vector<std::string>{"S1", "S3"}));
  check_live_entry_fills(check, settings, 150.0, 1009.0);
  EXPECT_EQ(executor.asked.size(), 2u);
  executor.details["S3"] = bought("M3", 500.0, -0.05);
  check_live_entry_fills(check, settings, 150.0, 1011.5);
  EXPECT_EQ(executor.asked.back(), "S3");
  const Json third = entries.with([](EntryState& state) { return state.positions["M3"]; });
  // Without an entry rate of its own the cached SOL price is used; the default stop applies.
  EXPECT_NEAR(third["price"].get<double>(), 0.05 * 150.0 / 500.0, 1e-12);
  EXPECT_NEAR(third["stop"].get<double>(), third["price"].get<double>() * (1 - 0.015), 1e-12);
}

TEST(LiveEntryFillCheck, AMintThatHoldsAnotherPositionByNowIsLeftAlone) {
  kit::TempDir dir;
  ManualClock clock;
  Storage storage(dir.path(), clock);
  EntryBook entries;
  // The transaction read replaces the row with another buy, as a close and a new buy would.
  class Replacing final : public LiveExecutor {
   public:
    EntryBook& entries;
    explicit Replacing(EntryBook& book) : entries(book) {}
    bool enabled() const override { return true; }
    double priority_fee() const override { return 0.0; }
    TradeResult trade(const TradeOrder&) override { throw ExecutionError("no"); }
    ConfirmationResult confirm_signature(const std::string&, double) override { return {}; }
    std::optional<TransactionDetails> transaction_details(const std::string&) override {
      entries.with([](EntryState& state) { state.positions["M1"] = Json{{"signature", "Other"}}; });
      return bought("M1", 1000.0, -0.1);
    }
    WalletView cached_wallet_summary() const override { return {}; }
  } executor(entries);
  entries.with([](EntryState& state) { state.positions["M1"] = Json{{"signature", "S1"}, {"entry_sol_usd", 100.0}}; });
  check_live_entry_fills(LiveFillCheck{entries, executor, storage}, Json::object(), 100.0, 50.0);
  EXPECT_EQ(entries.with([](EntryState& state) { return state.positions["M1"]; }), (Json{{"signature", "Other"}}));
}

}  // namespace
}  // namespace live_fill_check_test
}  // namespace tavrin
