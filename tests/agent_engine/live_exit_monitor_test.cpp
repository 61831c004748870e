// The live exit monitor: exit rules on fresh quotes, the full-sell quote of profit exits,
// pending sells, the exit accounting and its CLOSE row, and the manual close.
#include "agent_engine/live_exit_monitor.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <string>
#include <vector>

#include "live_position_fakes.h"

namespace tavrin::live_position_test {
namespace {

// Entry 1.0 per token, 100 tokens, SOL at 150 USD: cost 100 USD.
struct Held {
  // The simulated world of one test. The constructor puts the position into it, so a test only has
  // to set a quote and run a pass.
  LiveRig rig;
  // Extra holds row fields to add or replace. Settings replaces the default pair as a whole, so a
  // caller passing its own must give both the 2% take-profit and the 1.5% stop-loss if it relies
  // on them.
  explicit Held(Json extra = Json::object(), Json settings = Json{{"take_profit_pct", 0.02}, {"stop_loss_pct", 0.015}})
      : rig(std::move(settings)) {
    Json row = verified_row(rig.rt, "BUY1", 1.0, 100.0);
    // The overrides go in after the verified row is built and before it is held, so they win over
    // the defaults and the first pass already sees them.
    for (const auto& [key, value] : extra.items()) {
      row[key] = value;
    }
    rig.hold(MINT, row);
    // Together with the fixed 0.000005 SOL this makes the 0.000105 SOL that the net figures below
    // subtract, about 0.016 USD at 150.
    rig.executor.fee = 0.0001;
  }
  std::vector<TradeOrder> sells() { return rig.executor.orders(); }
};

// The result is the net proceeds over the cost, minus one: 101.47425 / 100 - 1 = 0.0147425. A 2%
// rise in price is therefore not yet a 2% return.
TEST(LiveNetReturn, CostsComeOffTheMark) {
  // 102 x 0.995 - (0.0001 + 0.000005) x 150 = 101.47425.
  EXPECT_NEAR(live_net_return(102.0, 100.0, 0.02, 0.0001, 150.0), 0.0147425, 1e-12);
  // The mark at which a 2% target is just met: 102.53 x 0.995 - 0.01575 = 102.0016. This is why
  // the rule table below expects no sell at 1.02 and a sell at 1.026.
  EXPECT_NEAR(live_net_return(102.53, 100.0, 0.02, 0.0001, 150.0), 0.02, 1e-4);
  // With a cost of zero there is nothing to divide by, so the third argument comes back unchanged.
  EXPECT_DOUBLE_EQ(live_net_return(50.0, 0.0, 0.3, 0.0001, 150.0), 0.3);
}

TEST(LiveExitRules, WhichQuotesSellAndWhy) {
  struct Case {
    const char* name;
    Json extra;    // row fields
    Json quote;    // price, age_ms, status
    const char* reason;  // nullptr: no sell
  };
  // The stop works on the plain price and includes its boundary: 1.0 x (1 - 0.015) = 0.985 sells.
  // The automatic target works on the net return: 1.026 nets about 0.0207, 1.02 only 0.0147. The
  // rows that refuse a quote use 0.5, far below the stop, so only the quote's age, status or time
  // relative to the buy can explain that nothing is sold.
  const Case cases[] = {
      {"stop at 0.985", {}, {{"price", 0.985}}, "STOP"},
      {"net 0.0147 is no target yet", {}, {{"price", 1.02}}, nullptr},
      {"net above the take-profit", {}, {{"price", 1.026}}, "TARGET"},
      {"manual target regardless of costs", {{"manual_target", 1.05}}, {{"price", 1.05}}, "TARGET"},
      {"manual stop", {{"manual_stop", 0.99}}, {{"price", 0.99}}, "STOP"},
      {"stale quote", {}, {{"price", 0.5}, {"age", 15001}}, nullptr},
      {"conflicting quote", {}, {{"price", 0.5}, {"status", "conflict"}}, nullptr},
      {"quote older than the buy", {{"timestamp", "2023-11-14T22:13:20+00:00"}}, {{"price", 0.5}, {"age", 5000}},
       nullptr},
      // Without verified fill accounting the stop still holds; the other rules wait.
      {"unverified row still stops", {{"price_verified", false}, {"fill_accounting_version", 1}}, {{"price", 0.98}},
       "STOP"},
      {"unverified row takes no profit", {{"price_verified", false}, {"fill_accounting_version", 1}},
       {{"price", 1.2}}, nullptr},
  };
  for (const Case& c : cases) {
    // Each case gets its own rig, so orders, messages and exits can't leak from one case into the
    // next. A case with empty extra leaves the row as it was built.
    Held held(c.extra);
    held.rig.services.quotes.key = false;
    // A case names only what differs from a fresh, validated quote of age 500.
    held.rig.quote(MINT, c.quote["price"].get<double>(), c.quote.value("age", 500),
                   c.quote.value("status", "validated").c_str());
    held.rig.pass();
    const std::vector<TradeOrder> sells = held.sells();
    // Leaves the loop body before the checks on the last recorded exit, because a case without a
    // sell may have none and back() on an empty vector is undefined.
    if (c.reason == nullptr) {
      EXPECT_TRUE(sells.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sells.size(), 1u) << c.name;
    EXPECT_EQ(sells[0].action, "sell") << c.name;
    EXPECT_EQ(sells[0].amount, "100%") << c.name;
    const Json exits = held.rig.services.exits.back();
    EXPECT_EQ(exits["reason"], c.reason) << c.name;
    EXPECT_TRUE(held.rig.saw(std::string("AUTO-SELL triggered: ") + c.reason)) << c.name;
  }
}

TEST(LiveExitRules, StrategySellsAndTheExitReviewSkipManualRows) {
  Held automatic;
  automatic.rig.services.review_report = Json{{"reason", "PROFIT_PROTECT"}, {"status", "Fading"}};
  automatic.rig.services.quotes.key = false;
  // At 1.005 the price is above the stop and the net return is slightly below zero, so neither
  // price rule fires. The sell can only come from the review's reason.
  automatic.rig.quote(MINT, 1.005);
  automatic.rig.pass();
  ASSERT_EQ(automatic.sells().size(), 1u);
  // The review is keyed by the mode and the entry signature, not by the mint.
  EXPECT_EQ(automatic.rig.services.reviews, std::vector<std::string>{"live:BUY1"});

  // Same price and same review reason as above; only the row's ownership differs, so the missing
  // sell is due to the manual flag.
  Held manual(Json{{"manual", true}, {"autonomous", nullptr}});
  manual.rig.services.review_report = Json{{"reason", "PROFIT_PROTECT"}};
  manual.rig.quote(MINT, 1.005);
  manual.rig.pass();
  EXPECT_TRUE(manual.sells().empty());
  EXPECT_TRUE(manual.rig.services.reviews.empty());
  // Skipping the review doesn't mean skipping the row: the pass still writes its levels and its
  // best result back. With an entry of 1.0 they are 0.985 and 1.02.
  const Json row = *manual.rig.position(MINT);
  EXPECT_NEAR(row["stop"].get<double>(), 0.985, 1e-12);
  EXPECT_NEAR(row["target"].get<double>(), 1.02, 1e-12);
  // The excursion is the plain price move, 1.005 / 1.0 - 1, with no costs taken off.
  EXPECT_NEAR(row["max_favorable_pnl_pct"].get<double>(), 0.005, 1e-9);
  EXPECT_EQ(row["hold_review_due"], false);
}

TEST(LiveExitRules, TheFullSellQuoteHoldsBackProfitExitsOnly) {
  struct Case {
    const char* name;
    const char* brain;  // the exit brain's reason, nullptr: none
    double price;
    std::optional<double> expected_sol;  // nothing: the quote fails
    bool sells;
  };
  // 100 tokens bought for 0.6667 SOL: a quote of 0.6807 SOL nets 0.019 after the fee.
  const double spent = 100.0 / 150.0;
  // The fees are added on top so that they cancel out in the net figure: the proceeds less
  // 0.000105 SOL, over the SOL spent, give 1.019. That is just short of the 2% take-profit.
  const double at_019 = spent * 1.019 + (0.0001 + 0.000005);
  // The mark of 1.03 nets about 0.0247, so the target rule fires and the quote alone holds it
  // back. The same quote lets PROFIT_PROTECT through, which shows that the required return depends
  // on the reason for the exit.
  const Case cases[] = {
      {"target below the take-profit is deferred", nullptr, 1.03, at_019, false},
      {"profit protection clears its floor", "PROFIT_PROTECT", 1.005, at_019, true},
      {"a failing quote defers the profit exit", nullptr, 1.03, std::nullopt, false},
      {"a stop never waits for a quote", nullptr, 0.98, std::nullopt, true},
  };
  for (const Case& c : cases) {
    Held held;
    if (c.brain != nullptr) {
      held.rig.services.review_report = Json{{"reason", c.brain}};
    }
    // Exactly one of the two is set: an amount makes the quote succeed, a failure text makes it
    // fail.
    if (c.expected_sol) {
      held.rig.services.quotes.expected_sol = *c.expected_sol;
    } else {
      held.rig.services.quotes.failure = "No executable Jupiter sell route";
    }
    held.rig.quote(MINT, c.price);
    held.rig.pass();
    EXPECT_EQ(held.sells().size(), c.sells ? 1u : 0u) << c.name;
    // The deferral message is expected only where the failed quote held a sell back. The stop case
    // has a failing quote too, but sells.
    if (!c.expected_sol && !c.sells) {
      EXPECT_TRUE(held.rig.saw("Profit-exit quote unavailable; profit exit deferred, stop monitoring continues: No "
                               "executable Jupiter sell route"))
          << c.name;
    }
    // Selling isn't enough proof for a stop: the quote must not even be requested, since waiting
    // for an answer would delay the exit.
    if (c.price < 1.0) {
      EXPECT_EQ(held.rig.services.quotes.quotes, 0) << c.name;
    }
  }
  // The audit gets the held mints on every pass.
  Held watched;
  // No price has been set for this rig, so the mint must be handed over whether or not an exit
  // rule has anything to decide.
  watched.rig.pass();
  EXPECT_EQ(watched.rig.services.quotes.watched, std::vector<std::string>{MINT});
  EXPECT_EQ(watched.rig.services.captured, std::vector<std::string>{MINT});
}

TEST(LiveExitRules, ADisabledExecutorSellsNothingAndSaysSoEachPass) {
  Held held;
  held.rig.executor.live = false;
  // The price stays under the stop of 0.985 for both passes, so the rule fires twice.
  held.rig.quote(MINT, 0.98);
  held.rig.pass();
  held.rig.pass();
  EXPECT_TRUE(held.sells().empty());
  int said = 0;
  for (const std::string& message : held.rig.messages()) {
    // The message gives the plain move, 0.98 / 1.0 - 1 = -2.00%; after costs it would be about
    // -2.5%. A count of two proves that a repeated warning isn't suppressed.
    said += message.starts_with("EXIT TRIGGERED (STOP) at -2.00% but live execution is disabled") ? 1 : 0;
  }
  EXPECT_EQ(said, 2);
}

// ---- pending sells ----------------------------------------------------------------------------

TEST(LivePendingSell, IsConfirmedNeverSoldTwiceAndFreedWhenItFailedOnChain) {
  Held held;
  held.rig.quote(MINT, 0.98);
  held.rig.pass();  // sells; its first wait does not confirm
  ASSERT_EQ(held.sells().size(), 1u);
  EXPECT_TRUE(held.rig.saw("SELL SUBMITTED BUT NOT CONFIRMED for " + std::string(MINT)));
  // The signature and reason are kept on the position row. The later passes depend on them: the
  // signature says which transaction to check, the reason is what the close is booked under.
  EXPECT_EQ((*held.rig.position(MINT))["exit_pending_signature"], "SellSig1");
  EXPECT_EQ((*held.rig.position(MINT))["exit_pending_reason"], "STOP");

  // The price is still below the stop, so without the pending signature this pass would sell
  // again. It asks for the confirmation instead.
  held.rig.pass();
  EXPECT_EQ(held.sells().size(), 1u);
  EXPECT_TRUE(held.rig.saw("EXIT CONFIRMATION PENDING for " + std::string(MINT)));
  EXPECT_EQ(held.rig.executor.confirms().back(), (std::pair<std::string, double>{"SellSig1", 2.0}));
  try {
    // The manual path obeys the same pending signature as the monitor. The refusal text is
    // compared as well, because a ValueError for another reason would prove nothing.
    held.rig.monitor->close_position(MINT, "MANUAL");
    ADD_FAILURE() << "a second sell was accepted";
  } catch (const ValueError& refusal) {
    EXPECT_STREQ(refusal.what(), SELL_ALREADY_PENDING_TEXT);
  }

  // Failed on-chain: nothing was sold, the rules protect the position again.
  held.rig.executor.script("SellSig1", Confirm::OnChainFailure);
  held.rig.pass();
  EXPECT_TRUE(held.rig.saw("LIVE EXIT FAILED: Solana transaction failed on-chain: "));
  // Clearing the signature is what lets the rules act again; while it is there the position is
  // only checked for confirmation.
  EXPECT_FALSE(held.rig.position(MINT)->contains("exit_pending_signature"));
  // The new signature and its result must be scripted before the next pass, which sells, confirms
  // and books in one go. The journal then has to show the second signature, not the failed one.
  held.rig.executor.signatures.push_back("SellSig2");
  held.rig.executor.script("SellSig2", Confirm::Confirmed);
  held.rig.pass();
  EXPECT_EQ(held.sells().size(), 2u);
  EXPECT_FALSE(held.rig.position(MINT));
  EXPECT_EQ(held.rig.journal().back()["signature"], "SellSig2");
}

// A sent sell is never forgotten: whatever fails after the send, the next pass confirms that
// sell instead of selling again, and books it once.
TEST(LivePendingSell, ASellSentIsBookedOnceWhateverFailsAfterTheSend) {
  struct Case {
    const char* name;
    bool confirmation_fails;  // RPC trouble on the first wait
    bool journal_fails;       // the first booking cannot be written
  };
  for (const Case c : {Case{"confirmation trouble", true, false}, Case{"booking failure", false, true}}) {
    Held held;
    held.rig.quote(MINT, 0.98);
    // The journal case has to confirm at once, since the booking is only reached after a
    // confirmation.
    held.rig.executor.script("SellSig1", c.confirmation_fails ? Confirm::RpcError : Confirm::Confirmed);
    const std::filesystem::path journal_file = held.rig.rt.data_dir() / "journal_live.json";
    if (c.journal_fails) {
      // An existing file that isn't valid JSON makes the booking fail. The temporary stream closes
      // at the end of the statement, so the content is on disk before the pass.
      std::ofstream(journal_file) << "{ not json";
    }
    held.rig.pass();
    ASSERT_EQ(held.sells().size(), 1u) << c.name;
    // The position must outlive the failure. If it were removed before the booking succeeded, the
    // signature would be lost and the close never journaled.
    ASSERT_TRUE(held.rig.position(MINT)) << c.name;
    EXPECT_EQ((*held.rig.position(MINT))["exit_pending_signature"], "SellSig1") << c.name;
    EXPECT_TRUE(held.rig.saw("LIVE EXIT FAILED: ")) << c.name;

    held.rig.executor.script("SellSig1", Confirm::Confirmed);
    if (c.journal_fails) {
      std::filesystem::remove(journal_file);
    }
    // The first of these passes finishes the pending sell; the second shows that a booked sell is
    // neither booked nor sold again.
    held.rig.pass();
    held.rig.pass();
    EXPECT_EQ(held.sells().size(), 1u) << c.name;
    EXPECT_FALSE(held.rig.position(MINT)) << c.name;
    const Json journal = held.rig.journal();
    ASSERT_EQ(journal.size(), 1u) << c.name;
    EXPECT_EQ(journal[0]["action"], "CLOSE") << c.name;
    // The reason survives the failed attempt, although the close is written by a later pass than
    // the one that triggered it.
    EXPECT_EQ(journal[0]["reason"], "STOP") << c.name;
  }
}

// Confirmations wait on the monitor's worker: while three pending sells wait, the pass still
// reaches the stop of another position and sells it.
TEST(LivePendingSell, SlowConfirmationsDoNotHoldUpOtherStops) {
  LiveRig rig;
  // The confirmation hook uses these three locals by reference, and they are destroyed before the
  // rig. Waiting confirmations must therefore be released and drained before the test ends.
  std::mutex gate_lock;
  std::condition_variable gate;
  bool open = false;
  rig.executor.on_confirm = [&] {
    std::unique_lock guard(gate_lock);
    // The predicate covers a confirmation that starts after the gate was opened, which then passes
    // straight through, as well as spurious wake-ups.
    gate.wait(guard, [&] { return open; });
  };
  for (int i = 0; i < 3; ++i) {
    const std::string mint = "Pend" + std::to_string(i);
    Json row = verified_row(rig.rt, "B" + std::to_string(i), 1.0, 100.0);
    row["mint"] = mint;
    // Marks the row as already sold, so the pass queues a confirmation for it and doesn't apply
    // the exit rules.
    row["exit_pending_signature"] = "S" + std::to_string(i);
    rig.hold(mint, row);
  }
  rig.hold(MINT, verified_row(rig.rt, "BUY1", 1.0, 100.0));
  rig.quote(MINT, 0.98);
  // Must return while the three confirmations are still blocked. If it waited for them, the gate
  // below would never open and the test would hang.
  rig.monitor->manage();
  // A failed EXPECT lets the test run on to open the gate; an ASSERT would return early and leave
  // the waiting confirmations with destroyed locals.
  EXPECT_EQ(rig.executor.orders().size(), 1u);
  EXPECT_EQ(rig.executor.orders()[0].mint, MINT);
  {
    std::lock_guard guard(gate_lock);
    open = true;
  }
  gate.notify_all();
  // Blocks until the worker has finished, so the check of the pending set doesn't race with it.
  rig.monitor->drain_confirmations();
  EXPECT_TRUE(rig.state().pending_exits.empty());
}

// ---- exit accounting ------------------------------------------------------------------------

TransactionDetails sell_details(double cash, double tokens, std::optional<double> swap) {
  TransactionDetails details;
  details.signature = "SellSig1";
  details.wallet_sol_delta = cash;
  details.trade_cash_delta_sol = cash;
  details.swap_sol_delta = swap;
  details.fee_sol = 0.000005;
  // Tokens leave the wallet, so the delta is negative while the SOL deltas are positive.
  details.token_deltas[MINT] = -tokens;
  return details;
}

TEST(LiveExitAccounting, VerifiedProfitComesFromBothLegs) {
  struct Case {
    const char* name;
    std::optional<double> sold;  // nothing: no sell details
    bool verified;
    double pnl_usd;
  };
  // Bought 100 tokens for -0.1 SOL at 150 USD; sold for +0.11 SOL at 160 USD.
  const Case cases[] = {
      {"verified", 100.0, true, 2.6},
      {"a hair over the holding still verifies", 100.00005, true, 2.6},
      {"clearly more than was bought falls back to the estimate", 100.0002, false, 15.0 * 0.02},
      {"without sell details the close is estimated", std::nullopt, false, 15.0 * 0.02},
  };
  // Each leg is valued at its own SOL price: 0.11 x 160 - 0.1 x 150 = 17.6 - 15 = 2.6 USD. One
  // price for both would give 1.6 at 160. The limit on overselling lies between 0.00005 and 0.0002
  // tokens for a holding of 100.
  for (const Case& c : cases) {
    LiveRig rig;
    Json row = verified_row(rig.rt, "BUY1", 0.15, 100.0);
    row["buy_trade_cash_delta_sol"] = -0.1;
    row["buy_wallet_sol_delta"] = -0.1;
    row["amount_usd"] = 15.0;
    row["amount_sol"] = 0.1;
    // Profit and cost from before the partial sales. They don't enter the CLOSE row's own profit,
    // only the outcome passed on for calibration.
    row["realized_trade_pnl"] = 0.4;
    row["original_cost_usd"] = 20.0;
    rig.hold(MINT, row);
    rig.services.sol_price = 160.0;
    if (c.sold) {
      rig.executor.details["SellSig1"] = sell_details(0.11, *c.sold, 0.1101);
    }
    // The last argument is the return at the trigger, 0.153 / 0.15 - 1 = 0.02. The estimate is
    // that times the remaining 15 USD, so 0.30 USD.
    rig.monitor->finalize_confirmed_exit(MINT, row, "SellSig1", 0.153, "TARGET", 0.02);
    const Json journal = rig.journal();
    ASSERT_EQ(journal.size(), 1u) << c.name;
    const Json& close = journal[0];
    EXPECT_EQ(close["pnl_verified"], c.verified) << c.name;
    EXPECT_EQ(close["estimated_pnl"], !c.verified) << c.name;
    EXPECT_NEAR(close["pnl_usd"].get<double>(), c.pnl_usd, 1e-9) << c.name;
    if (c.verified) {
      EXPECT_NEAR(close["pnl_sol"].get<double>(), 0.01, 1e-12) << c.name;
      EXPECT_NEAR(close["entry_cost_usd"].get<double>(), 15.0, 1e-12) << c.name;
      EXPECT_NEAR(close["exit_proceeds_usd"].get<double>(), 17.6, 1e-12) << c.name;
      EXPECT_NEAR(close["pnl_pct"].get<double>(), 0.1733, 1e-4) << c.name;
      // A verified close takes its price from the swap delta, 0.1101 x 160 / 100 = 0.17616, and
      // not from the cash delta or the 0.153 quote.
      EXPECT_NEAR(close["price"].get<double>(), 0.1101 * 160.0 / *c.sold, 1e-12) << c.name;
    } else {
      EXPECT_NEAR(close["pnl_pct"].get<double>(), 0.02, 1e-12) << c.name;
    }
    EXPECT_FALSE(rig.position(MINT)) << c.name;
    ASSERT_EQ(rig.services.outcomes.size(), 1u) << c.name;
    const ClosedTrade& outcome = rig.services.outcomes[0];
    EXPECT_EQ(outcome.verified, c.verified) << c.name;
    EXPECT_EQ(outcome.trade_id, "live:SellSig1") << c.name;
    // The calibration counts the partial sales' profit too, over the whole initial cost.
    EXPECT_NEAR(outcome.pnl.get<double>(), c.pnl_usd + 0.4, 1e-9) << c.name;
    // Verified this is (2.6 + 0.4) / 20 = 0.15, estimated (0.3 + 0.4) / 20 = 0.035. Dividing by
    // the remaining 15 USD would overstate the trade.
    EXPECT_NEAR(outcome.return_fraction.get<double>(), (c.pnl_usd + 0.4) / 20.0, 1e-9) << c.name;
    EXPECT_EQ(rig.services.forgotten, std::vector<std::string>{"live:BUY1"}) << c.name;
    const std::string label = c.verified ? "realized" : "ESTIMATED (transaction metadata unavailable)";
    EXPECT_TRUE(rig.saw("LIVE SELL CONFIRMED " + std::string(MINT) + " \xE2\x80\xA2 TARGET \xE2\x80\xA2 " + label))
        << c.name;
  }
}

TEST(LiveExitAccounting, TheCloseRowCarriesItsFieldsInOrder) {
  LiveRig rig;
  const Json row = verified_row(rig.rt, "BUY1", 1.0, 100.0);
  rig.hold(MINT, row);
  // Makes the clean-up after the close fail, to show that the booking and the removal of the
  // position don't depend on it.
  rig.services.forget_failure = "disk full";
  rig.monitor->finalize_confirmed_exit(MINT, row, "SellSig1", 0.98, "STOP", -0.02);
  const Json journal = rig.journal();
  ASSERT_EQ(journal.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : journal[0].items()) {
    keys.push_back(key);
  }
  const std::vector<std::string> expected = {
      "id", "timestamp", "account", "token_ticker", "token_name", "entry_market_cap", "exit_market_cap",
      "hold_seconds", "action", "trade_id", "symbol", "mint", "price", "quote_price", "quantity", "status",
      "price_verified", "fill_accounting_version", "exit_sol_usd", "sell_trade_cash_delta_sol",
      "sell_swap_sol_delta", "sell_account_reserve_delta_sol", "entry_signature", "name", "image", "pnl", "pnl_usd",
      "pnl_sol", "pnl_pct", "reason", "exit_review", "quote_audit", "signature", "estimated_pnl", "strategy",
      "raw_probability", "trigger_pnl_pct", "entry_price", "mark_source", "exit_quote_source",
      "exit_quote_validation", "entry_cost_usd", "exit_proceeds_usd", "network_fees_usd", "pnl_verified",
      "sell_wallet_sol_delta", "sell_fee_sol", "buy_wallet_sol_delta", "entry_features", "entry_plan",
      "entry_calibration", "max_favorable_pnl_pct", "max_adverse_pnl_pct"};
  // Compares names and order together, so adding, dropping or moving a field in the CLOSE row
  // fails here and the list above has to be changed with it.
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(journal[0]["hold_seconds"], 60.0);
  EXPECT_EQ(journal[0]["trade_id"], "BUY1");
  EXPECT_EQ(journal[0]["entry_signature"], "BUY1");
  // The sale's trade event names the entry it closed.
  bool named = false;
  for (const Json& event : rig.events()) {
    // The type is tested first so that extra is only read from trade events; other events may not
    // have it.
    named = named || (event.value("type", "") == "trade" && event["extra"].value("entry_signature", "") == "BUY1");
  }
  EXPECT_TRUE(named);
  // A failing exit-memory removal is reported and does not undo the close.
  EXPECT_TRUE(rig.saw("Exit memory could not be saved: "));
  EXPECT_FALSE(rig.position(MINT));
}

// ---- the manual close ---------------------------------------------------------------------------

TEST(LiveManualClose, ConfirmedPendingOrUntracked) {
  {
    LiveRig rig;
    // Without a tracked position there is nothing to book, so the result is empty, yet the exit is
    // still recorded once with its reason.
    EXPECT_FALSE(rig.monitor->close_position(MINT, "MANUAL"));
    ASSERT_EQ(rig.services.exits.size(), 1u);
    EXPECT_EQ(rig.services.exits[0]["reason"], "MANUAL");
  }
  {
    Held held;
    held.rig.quote(MINT, 1.1);
    held.rig.executor.script("SellSig1", Confirm::Confirmed);
    const std::optional<Json> result = held.rig.monitor->close_position(MINT, "CLOSE_ALL");
    ASSERT_TRUE(result);
    EXPECT_EQ((*result)["ok"], true);
    // No sell details are scripted, so the result comes from the quote: 1.1 / 1.0 - 1 = 0.1, which
    // is 10 USD on a cost of 100.
    EXPECT_EQ((*result)["estimated"], true);
    EXPECT_NEAR((*result)["pnl_pct"].get<double>(), 0.1, 1e-12);
    EXPECT_NEAR((*result)["pnl_usd"].get<double>(), 10.0, 1e-9);
    EXPECT_EQ((*result)["reason"], "CLOSE_ALL");
    EXPECT_FALSE(held.rig.position(MINT));
    EXPECT_EQ(held.rig.journal()[0]["reason"], "CLOSE_ALL");
    EXPECT_TRUE(held.rig.state().pending_exits.empty());
  }
  {
    Held held;
    // No confirmation is scripted this time, so the sell is sent but stays open after the first
    // wait.
    held.rig.quote(MINT, 1.1);
    const std::optional<Json> result = held.rig.monitor->close_position(MINT, "MANUAL");
    ASSERT_TRUE(result);
    // The whole object is compared, so a profit figure in a pending answer would fail the test.
    EXPECT_EQ(*result, (Json{{"ok", false},
                             {"pending_confirmation", true},
                             {"signature", "SellSig1"},
                             {"message", CLOSE_PENDING_MESSAGE}}));
    EXPECT_TRUE(held.rig.saw("MANUAL SELL SUBMITTED BUT NOT CONFIRMED for " + std::string(MINT)));
    EXPECT_EQ((*held.rig.position(MINT))["exit_pending_reason"], "MANUAL");
    // The exit monitor books it once it confirms.
    held.rig.executor.script("SellSig1", Confirm::Confirmed);
    // The price of 1.1 is above the target, but the pending sell takes precedence: the pass books
    // it under the stored MANUAL reason and sends no second order.
    held.rig.pass();
    EXPECT_FALSE(held.rig.position(MINT));
    EXPECT_EQ(held.rig.journal()[0]["reason"], "MANUAL");
    EXPECT_EQ(held.sells().size(), 1u);
  }
}

}  // namespace
}  // namespace tavrin::live_position_test
