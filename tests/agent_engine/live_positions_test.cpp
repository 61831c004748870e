// The live journal replay, the booking of confirmed buys and the pending live buy's polling.
#include "agent_engine/live_positions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "live_position_fakes.h"

namespace tavrin::live_position_test {
namespace {

// The given fields are copied last, so one named account, action or timestamp replaces the value
// set here.
Json row(const char* timestamp, const char* action, Json fields) {
  Json out{{"timestamp", timestamp}, {"account", "live"}, {"action", action}};
  for (const auto& [key, value] : fields.items()) {
    out[key] = value;
  }
  return out;
}

// ---- replay ------------------------------------------------------------------------------

TEST(LiveReplay, RowsRebuildThePositionsInTimeOrder) {
  // The three rows share mint A and lie five minutes apart, so the result depends on the order in
  // which they are applied.
  const Json open_a1 = row("2024-06-01T10:00:00+00:00", "OPEN", {{"mint", "A"}, {"signature", "S1"}, {"price", 1.0}});
  const Json close_a = row("2024-06-01T10:05:00+00:00", "CLOSE", {{"mint", "A"}, {"symbol", "A"}});
  const Json open_a2 = row("2024-06-01T10:10:00+00:00", "OPEN", {{"mint", "A"}, {"signature", "S2"}, {"price", 2.0}});
  struct Case {
    const char* name;
    Json rows;
    Json expected;  // mint -> signature (or a field check below)
  };
  // In the sorted case the file order is S2, S1, CLOSE. Applied as written, the CLOSE would come
  // last and leave nothing; by time it falls at 10:05 between the two opens, and S2 from 10:10
  // remains.
  const Case cases[] = {
      {"reopen after close", Json::array({open_a1, close_a, open_a2}), Json{{"A", "S2"}}},
      // The file's order does not matter: rows are sorted by their time stamp text.
      {"sorted by time", Json::array({open_a2, open_a1, close_a}), Json{{"A", "S2"}}},
      // Equal time stamps keep the file's order: the later OPEN wins.
      {"stable on equal stamps",
       Json::array({row("2024-06-01T10:00:00+00:00", "OPEN", {{"mint", "A"}, {"signature", "S1"}}),
                    row("2024-06-01T10:00:00+00:00", "OPEN", {{"mint", "A"}, {"signature", "S2"}})}),
       Json{{"A", "S2"}}},
      // A legacy CLOSE keyed by symbol drops the open row of that symbol whatever its mint.
      {"close by symbol",
       Json::array({row("2024-06-01T10:00:00+00:00", "OPEN", {{"mint", "M1"}, {"symbol", "BTC"}, {"signature", "S1"}}),
                    row("2024-06-01T10:01:00+00:00", "CLOSE", {{"symbol", "BTC"}})}),
       Json::object()},
      {"rows of another account and without key are skipped",
       Json::array({Json{{"timestamp", "2024-06-01T10:00:00+00:00"}, {"account", "paper"}, {"action", "OPEN"},
                         {"mint", "P"}, {"signature", "SP"}},
                    row("2024-06-01T10:00:00+00:00", "OPEN", {{"mint", "  "}, {"signature", "S0"}}),
                    row("2024-06-01T10:00:00+00:00", "open", {{"symbol", " B "}, {"signature", "SB"}})}),
       Json{{"B", "SB"}}},
  };
  for (const Case& c : cases) {
    const Json positions = replay_live_positions(c.rows);
    // Comparing the size first catches positions that should have been dropped, which the loop
    // over the expected mints would not notice. It also covers the cases that expect no position
    // at all.
    ASSERT_EQ(positions.size(), c.expected.size()) << c.name << " " << positions.dump();
    for (const auto& [mint, signature] : c.expected.items()) {
      ASSERT_TRUE(positions.contains(mint)) << c.name;
      EXPECT_EQ(positions[mint]["signature"], signature) << c.name;
      EXPECT_TRUE(positions[mint].contains("mint")) << c.name;
    }
  }
  // A row without a mint falls back to its symbol. The blanks around B are trimmed, the result
  // serves both as the key and as the mint field, and the lower-case action still counts as an
  // OPEN.
  EXPECT_EQ(replay_live_positions(Json::array({row("2024-06-01T10:00:00+00:00", "open", {{"symbol", " B "}})}))["B"]["mint"],
            "B");
}

TEST(LiveReplay, PartialSellsAndEditsApplyOnlyToTheirOwnEntry) {
  // The held entry is S2, opened at 10:00 after OLD was closed. Quantity goes from 1000 to 750
  // through the confirmed PARTIAL_CLOSE, and the submitted one after it must not bring it down to
  // 1. Rows that name OLD or a different trade_id must leave S2 alone, although they carry the
  // same mint.
  const Json rows = Json::array({
      row("2024-06-01T09:00:00+00:00", "OPEN", {{"mint", "A"}, {"signature", "OLD"}}),
      row("2024-06-01T09:30:00+00:00", "CLOSE", {{"mint", "A"}, {"symbol", "A"}}),
      row("2024-06-01T10:00:00+00:00", "OPEN", {{"mint", "A"}, {"signature", "S2"}, {"quantity", 1000}, {"stop", 0.9}}),
      // Of the older position: ignored.
      row("2024-06-01T10:01:00+00:00", "PARTIAL_SELL_SUBMITTED",
          {{"mint", "A"}, {"entry_signature", "OLD"}, {"partial_exit_signature", "P0"}}),
      row("2024-06-01T10:02:00+00:00", "PARTIAL_SELL_SUBMITTED",
          {{"mint", "A"}, {"entry_signature", "S2"}, {"partial_exit_signature", "P1"},
           {"partial_exit_reason", "MANUAL PARTIAL SELL"}}),
      row("2024-06-01T10:03:00+00:00", "PARTIAL_CLOSE",
          {{"mint", "A"}, {"entry_signature", "S2"}, {"status", "confirmed"},
           {"remaining_position", {{"quantity", 750}, {"partial_exit_signature", nullptr}}}}),
      // Not confirmed: ignored.
      row("2024-06-01T10:04:00+00:00", "PARTIAL_CLOSE",
          {{"mint", "A"}, {"entry_signature", "S2"}, {"status", "submitted"}, {"remaining_position", {{"quantity", 1}}}}),
      row("2024-06-01T10:05:00+00:00", "LIMIT_UPDATE",
          {{"mint", "A"}, {"entry_signature", "S2"}, {"trade_id", nullptr}, {"stop", 0}, {"target", 1.5}}),
      row("2024-06-01T10:06:00+00:00", "STOP_UPDATE", {{"mint", "A"}, {"entry_signature", "OLD"}, {"stop", 0.1}}),
      row("2024-06-01T10:07:00+00:00", "LIMIT_UPDATE",
          {{"mint", "A"}, {"trade_id", "another-trade"}, {"stop", 0.2}, {"target", 9.0}}),
  });
  const Json positions = replay_live_positions(rows);
  ASSERT_TRUE(positions.contains("A"));
  const Json& a = positions["A"];
  EXPECT_EQ(a["signature"], "S2");
  EXPECT_EQ(a["quantity"], 750);
  // P1 was pending until the PARTIAL_CLOSE, whose remaining_position carries an explicit null for
  // this field. The null has to overwrite the old value, or the position would still seem to have
  // a sell under way.
  EXPECT_TRUE(a["partial_exit_signature"].is_null());
  // remaining_position does not mention the reason, so the earlier value survives: its fields are
  // merged into the position and do not replace the whole row.
  EXPECT_EQ(a["partial_exit_reason"], "MANUAL PARTIAL SELL");
  // From the 10:05 edit, which names S2 and has a null trade_id. The 10:07 edit belongs to another
  // trade, so its target of 9.0 must not show up here.
  EXPECT_EQ(a["manual_target"], 1.5);
  EXPECT_EQ(a["target"], 1.5);
  // A stop of 0 in an edit does not count as a new stop: no manual_stop is stored and the original
  // 0.9 stays, while the target in the same row is still applied.
  EXPECT_FALSE(a.contains("manual_stop"));
  EXPECT_EQ(a["stop"], 0.9);

  // A failed partial sell clears the pending fields; a stop edit without entry applies.
  Json more = rows;
  // The earlier PARTIAL_CLOSE already set the signature to null, so a new pending sell is needed
  // first; without P2 the check on the failed row would pass even if that row did nothing.
  more.push_back(row("2024-06-01T10:08:00+00:00", "PARTIAL_SELL_SUBMITTED",
                     {{"mint", "A"}, {"entry_signature", "S2"}, {"partial_exit_signature", "P2"}}));
  more.push_back(row("2024-06-01T10:09:00+00:00", "PARTIAL_SELL_FAILED", {{"mint", "A"}, {"entry_signature", "S2"}}));
  // The stop is given as text and must come out as the number 0.95 in both stop and manual_stop.
  more.push_back(row("2024-06-01T10:10:00+00:00", "STOP_UPDATE", {{"mint", "A"}, {"stop", "0.95"}}));
  const Json after = replay_live_positions(more)["A"];
  EXPECT_TRUE(after["partial_exit_signature"].is_null());
  EXPECT_EQ(after["manual_stop"], 0.95);
  EXPECT_EQ(after["stop"], 0.95);
}

// ---- confirmed buys -----------------------------------------------------------------------

TransactionDetails buy_details(const std::string& signature, double wallet_delta, std::optional<double> swap,
                               double tokens) {
  TransactionDetails details;
  details.signature = signature;
  // The wallet and trade cash changes share one value, negative for a buy, so these details
  // describe a fill without a separate reserve amount.
  details.wallet_sol_delta = wallet_delta;
  details.trade_cash_delta_sol = wallet_delta;
  // May be empty. The entry price then comes from the whole wallet debit, and the fill is booked
  // with accounting version 1 in place of 2.
  details.swap_sol_delta = swap;
  details.fee_sol = 0.000005;
  details.token_deltas[MINT] = tokens;
  return details;
}

// The amounts fit the fake SOL price: 15.18 USD divided by 0.1012 SOL is 150 USD per SOL. Change
// one of the three and the expected prices below change too.
ConfirmedBuy confirmed(const std::string& signature, Json settings = Json::object()) {
  return ConfirmedBuy{MINT, 0.000016, signature, 15.18, 0.1012, std::move(settings)};
}

TEST(LiveConfirmedBuy, EntryPriceIsTheWalletDebitThenTheSwapPrice) {
  struct Case {
    const char* name;
    std::optional<double> swap;
    double price;
    int version;
  };
  // Without a swap delta, 0.1012 SOL at 150 USD is 15.18 USD, and over 1,000,000 tokens that is
  // 0.00001518. With a swap delta of -0.1 it is 15 USD and 0.000015. The quote of 0.000016 differs
  // from both, so an entry price taken from the quote would fail.
  const Case cases[] = {{"no swap delta: the whole debit per token", std::nullopt, 0.00001518, 1},
                        {"swap delta: fees and reserves excluded", -0.1, 0.000015, 2}};
  for (const Case& c : cases) {
    // Each case needs its own rig: both book BUY1, and a signature that is already booked is not
    // written again.
    LiveRig rig;
    rig.quote(MINT, 0.000016);
    rig.executor.details["BUY1"] = buy_details("BUY1", -0.1012, c.swap, 1'000'000);
    rig.buys->record_confirmed_buy(confirmed("BUY1", Json{{"_entry_strategy", "thestrat"}, {"_raw_probability", 0.6}}));
    const std::optional<Json> position = rig.position(MINT);
    ASSERT_TRUE(position) << c.name;
    EXPECT_NEAR((*position)["price"].get<double>(), c.price, 1e-12) << c.name;
    EXPECT_EQ((*position)["fill_accounting_version"], c.version) << c.name;
    // Stop and target follow the fill price and not the quote. For a fill at 0.000015 they are
    // 0.000014775 and 0.0000153, using the rig's default 1.5 and 2 percent.
    EXPECT_NEAR((*position)["stop"].get<double>(), c.price * 0.985, 1e-12) << c.name;
    EXPECT_NEAR((*position)["target"].get<double>(), c.price * 1.02, 1e-12) << c.name;
    EXPECT_EQ((*position)["ai_exit_point"], (*position)["target"]) << c.name;
    const Json journal = rig.journal();
    ASSERT_EQ(journal.size(), 1u) << c.name;
    // The journal row must hold the same price as the position in memory, because a restart
    // rebuilds the position from that row.
    EXPECT_NEAR(journal[0]["price"].get<double>(), c.price, 1e-12) << c.name;
    EXPECT_EQ(journal[0]["strategy"], "thestrat") << c.name;
    EXPECT_EQ(journal[0]["quantity"], 1'000'000.0) << c.name;
    EXPECT_EQ(journal[0]["price_verified"], true) << c.name;
    // One booking must notify the services once each; a second call here would mean the buy had
    // been handled twice.
    EXPECT_EQ(rig.services.buys.load(), 1) << c.name;
    EXPECT_EQ(rig.services.invalidated.load(), 1) << c.name;
    // The message shows the amounts passed with the buy, so it reads the same in both cases even
    // though the booked price differs.
    EXPECT_TRUE(rig.saw("LIVE BUY CONFIRMED " + std::string(MINT) + " \xE2\x80\xA2 $15.18 (0.101200 SOL)")) << c.name;
  }
}

TEST(LiveConfirmedBuy, TheOpenRowCarriesItsFieldsInOrder) {
  LiveRig rig;
  rig.quote(MINT, 0.000016);
  // No details are scripted for BUY1, so this is the row of a buy whose fill is not known yet. The
  // fill fields that need them, such as fill_accounting_version, are therefore missing from the
  // list below.
  rig.buys->record_confirmed_buy(confirmed("BUY1"));
  const Json journal = rig.journal();
  ASSERT_EQ(journal.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : journal[0].items()) {
    keys.push_back(key);
  }
  const std::vector<std::string> expected = {
      "id", "timestamp", "account", "action", "symbol", "token_ticker", "token_name", "price", "quote_source",
      "quote_pool", "quote_currency", "entry_market_cap", "quote_received_at", "quote_validation", "quantity", "pnl",
      "signature", "amount_sol", "status", "price_verified", "name", "image", "mint", "quote_price", "strategy",
      "raw_probability", "entry_probability", "entry_reason", "entry_sol_usd", "entry_plan", "entry_features",
      "entry_calibration", "entry_scenarios", "amount_usd", "buy_wallet_sol_delta", "buy_token_delta",
      "buy_fee_sol", "buy_tx_metadata_verified", "stop", "target", "position_direction", "ai_exit_point",
      "ai_exit_policy", "entry_confirmation", "autonomous"};
  // Compares two vectors, so an added, missing or moved field fails the test. Whoever changes the
  // row must update the list in the same order.
  EXPECT_EQ(keys, expected);
  // Without details: the quote price, nothing verified, the exit monitor waits for the fill.
  EXPECT_EQ(journal[0]["price"], 0.000016);
  EXPECT_EQ(journal[0]["price_verified"], false);
  EXPECT_EQ(journal[0]["buy_tx_metadata_verified"], false);
  EXPECT_TRUE(journal[0]["quantity"].is_null());
  // The buy came with empty settings, so these are the defaults: momentum as the strategy and 0.55
  // as the raw probability.
  EXPECT_EQ(journal[0]["strategy"], "momentum");
  EXPECT_EQ(journal[0]["raw_probability"], 0.55);
}

// A confirmed buy of a mint that is already held is a real fill: its row is written and it is
// merged into the held position, in memory and in the replay.
TEST(LiveConfirmedBuy, ABuyOfAHeldMintMergesIntoThePosition) {
  LiveRig rig;
  rig.quote(MINT, 0.000015);
  // Both fills are alike, so the merged figures are simple doubles: 2,000,000 tokens, -0.2024 SOL
  // of trade cash and 30.36 USD.
  rig.executor.details["BUY1"] = buy_details("BUY1", -0.1012, -0.1, 1'000'000);
  rig.executor.details["BUY2"] = buy_details("BUY2", -0.1012, -0.1, 1'000'000);
  rig.buys->record_confirmed_buy(confirmed("BUY1"));
  rig.buys->record_confirmed_buy(confirmed("BUY2"));
  const Json journal = rig.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["signature"], "BUY2");
  // The second row names the first buy's signature. This link marks it as an addition to a held
  // position and not as a new entry that would replace the first one.
  EXPECT_EQ(journal[1]["merged_into"], "BUY1");
  const Json position = *rig.position(MINT);
  // The position keeps the signature of its first buy, because later partial sells and limit edits
  // find their entry by that signature.
  EXPECT_EQ(position["signature"], "BUY1");
  EXPECT_DOUBLE_EQ(position["buy_token_delta"].get<double>(), 2'000'000.0);
  EXPECT_DOUBLE_EQ(position["buy_trade_cash_delta_sol"].get<double>(), -0.2024);
  EXPECT_DOUBLE_EQ(position["amount_usd"].get<double>(), 30.36);
  EXPECT_EQ(position["add_on_buys"].size(), 1u);
  // The restart's replay gives the same holding.
  const Json replayed = replay_live_positions(journal)[MINT];
  EXPECT_DOUBLE_EQ(replayed["buy_token_delta"].get<double>(), 2'000'000.0);
  EXPECT_DOUBLE_EQ(replayed["amount_usd"].get<double>(), 30.36);
  // The same buy recorded again (two paths) adds nothing.
  rig.buys->record_confirmed_buy(confirmed("BUY1"));
  EXPECT_EQ(rig.journal().size(), 2u);
}

// Journal first: a row that cannot be written leaves memory as it was and the buy pending.
TEST(LiveConfirmedBuy, AnUnwritableJournalChangesNothingInMemory) {
  LiveRig rig;
  // The state is put directly into memory, as if the buy had been sent and were now waiting to be
  // booked.
  rig.engine->entries().with([](EntryState& state) {
    state.pending_buy = Json{{"mint", MINT}, {"signature", "BUY1"}, {"price", 0.000016}};
    state.live_buy_pending = true;
  });
  // Written after the rig is built, so the engine itself started from a readable journal. The
  // temporary stream closes at the end of this statement, which puts the broken text on disk
  // before the booking below reads it.
  std::ofstream(rig.rt.data_dir() / "journal_live.json") << "{ not json";
  EXPECT_ANY_THROW(rig.buys->record_confirmed_buy(confirmed("BUY1")));
  const EntryState state = rig.state();
  EXPECT_FALSE(state.positions.contains(MINT));
  // The buy has to stay pending with its signature, so that a later poll can book it once the
  // journal can be written again.
  EXPECT_TRUE(state.live_buy_pending);
  EXPECT_EQ(state.pending_buy["signature"], "BUY1");
}

// ---- the pending live buy ---------------------------------------------------------------------

void pend(LiveRig& rig, const std::string& signature, double age_seconds) {
  // The clock counts in milliseconds while submitted_at is in seconds, hence the division. An age
  // of 5 places the submission five seconds before the rig's present.
  const double now = static_cast<double>(rig.rt.clock().now_ms()) / 1000.0;
  const Json pending{{"mint", MINT},         {"price", 0.000016},
                     {"signature", signature}, {"amount_usd", 15.18},
                     {"amount_sol", 0.1012},  {"settings", Json{{"_entry_strategy", "ema_9_21"}}},
                     {"submitted_at", now - age_seconds}};
  rig.engine->entries().with([&](EntryState& state) {
    state.pending_buy = pending;
    state.live_buy_pending = true;
  });
  // Saved to the file as well as to memory: the tests check that both are cleared together, and
  // build() has just the file to restore from.
  PendingBuyFile(rig.storage).save(pending);
}

TEST(LivePendingBuy, EachPollSettlesOrKeepsIt) {
  struct Case {
    const char* name;
    Confirm confirm;
    double age;
    bool details;
    bool booked;
    bool still_pending;
    const char* message;
  };
  // NotYet has three results. At 5 seconds the buy stays pending. One second past the bound the
  // chain's own record decides: without details the buy is dropped, with details it is booked. An
  // RPC error keeps the buy pending even past the bound, because a failed query does not prove
  // that the transaction is missing.
  const Case cases[] = {
      {"confirmed", Confirm::Confirmed, 5, false, true, false, "Pending BUY signature confirmed; recording position"},
      {"not yet", Confirm::NotYet, 5, false, false, true, "BUY confirmation still pending for "},
      {"failed on-chain", Confirm::OnChainFailure, 5, false, false, false, "LIVE BUY FAILED ON-CHAIN: Solana transaction failed on-chain"},
      {"RPC trouble", Confirm::RpcError, 5, false, false, true, "Could not yet verify pending BUY for "},
      // Past the blockhash's life: settled from the chain's own record.
      {"unknown after the bound", Confirm::NotYet, PENDING_BUY_SETTLE_SECONDS + 1, false, false, false,
       "LIVE BUY NOT FOUND ON-CHAIN: transaction BUY1 was not found on-chain"},
      {"landed after the bound", Confirm::NotYet, PENDING_BUY_SETTLE_SECONDS + 1, true, true, false,
       "Pending BUY signature found on-chain; recording position"},
      {"RPC trouble after the bound", Confirm::RpcError, PENDING_BUY_SETTLE_SECONDS + 1, false, false, true,
       "Could not yet verify pending BUY for "},
  };
  for (const Case& c : cases) {
    LiveRig rig;
    rig.quote(MINT, 0.000016);
    pend(rig, "BUY1", c.age);
    rig.executor.script("BUY1", c.confirm);
    // Only the case that landed late gets details. The plain confirmed case is booked without
    // them, so a confirmation alone is enough to record the position.
    if (c.details) {
      rig.executor.details["BUY1"] = buy_details("BUY1", -0.1012, -0.1, 1'000'000);
    }
    rig.buys->check_pending_buy();
    const EntryState state = rig.state();
    EXPECT_EQ(state.positions.contains(MINT), c.booked) << c.name;
    EXPECT_EQ(state.live_buy_pending, c.still_pending) << c.name;
    EXPECT_EQ(state.pending_buy.is_object(), c.still_pending) << c.name;
    // The file must agree with memory. A file left behind after settling would bring the finished
    // buy back at the next start, and one removed too early would lose a buy that may still land.
    EXPECT_EQ(PendingBuyFile(rig.storage).load().is_object(), c.still_pending) << c.name;
    EXPECT_TRUE(rig.saw(c.message)) << c.name;
    // Polling asks about the signature and must not send an order, since a second submission could
    // buy twice.
    EXPECT_TRUE(rig.executor.orders().empty()) << c.name;
    if (c.booked) {
      // The strategy comes from the settings saved with the pending buy, so the journal names the
      // strategy that placed the order and not the default one.
      EXPECT_EQ(rig.journal()[0]["strategy"], "ema_9_21") << c.name;
    }
  }
}

// The pending-buy file is read at start: the restarted engine settles the buy from its
// signature and never submits it again.
TEST(LivePendingBuy, ARestartPicksThePendingBuyUpAgain) {
  LiveRig rig;
  rig.quote(MINT, 0.000016);
  pend(rig, "BUY1", 3);
  // The old engine and its memory are gone after this, so the pending buy checked below can have
  // come from the file alone.
  rig.build();
  EntryState state = rig.state();
  ASSERT_TRUE(state.live_buy_pending);
  EXPECT_EQ(state.pending_buy["signature"], "BUY1");
  rig.executor.script("BUY1", Confirm::Confirmed);
  // Runs a whole monitor pass and does not call check_pending_buy directly, which shows that the
  // regular pass settles a restored buy.
  rig.pass();
  state = rig.state();
  EXPECT_TRUE(state.positions.contains(MINT));
  EXPECT_FALSE(state.live_buy_pending);
  EXPECT_TRUE(rig.executor.orders().empty());
  // And a second restart replays the booked position, with nothing pending.
  rig.build();
  state = rig.state();
  EXPECT_TRUE(state.positions.contains(MINT));
  EXPECT_FALSE(state.live_buy_pending);
}

TEST(LivePendingBuy, AManualBuyBeingBookedIsLeftToItsRoute) {
  LiveRig rig;
  rig.quote(MINT, 0.000016);
  // The reservation is made before any signature exists and already blocks a second buy, even one
  // of a different mint.
  ASSERT_TRUE(rig.buys->reserve_manual_buy(Json{{"mint", MINT}, {"price", 0.000016}, {"amount_usd", 5.0}}));
  // Nothing else goes out while it is reserved.
  EXPECT_FALSE(rig.buys->reserve_manual_buy(Json{{"mint", OTHER}}));
  // Adds the signature and writes the file, so a restart from this point on can still settle the
  // manual buy.
  rig.buys->hold_manual_pending("MAN1");
  EXPECT_EQ(PendingBuyFile(rig.storage).load()["signature"], "MAN1");
  // Scripted as confirmed on purpose: if the poll touched this buy it would book it at once, next
  // to the route that is already booking it. The empty list of confirmation requests shows that it
  // did not even ask.
  rig.executor.script("MAN1", Confirm::Confirmed);
  rig.buys->check_pending_buy();
  EXPECT_TRUE(rig.executor.confirms().empty());
  // The route's booking failed: the monitor takes it over and books it as a manual buy.
  rig.buys->end_manual_booking("MAN1", false);
  rig.buys->check_pending_buy();
  const std::optional<Json> position = rig.position(MINT);
  ASSERT_TRUE(position);
  // The buy stays marked as manual although the monitor booked it, and it carries no strategy or
  // autonomous flag that would make it look like one of the engine's own entries.
  EXPECT_EQ((*position)["manual"], true);
  EXPECT_FALSE(position->contains("autonomous"));
  EXPECT_FALSE(position->contains("strategy"));
  EXPECT_FALSE(rig.state().live_buy_pending);
  EXPECT_TRUE(PendingBuyFile(rig.storage).load().is_null());
}

}  // namespace
}  // namespace tavrin::live_position_test
