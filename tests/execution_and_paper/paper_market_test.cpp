/*
 * Drives the paper trading market through a rig of settings, quotes, team answers, clock and
 * storage, and checks what an entry, an exit or a monitor tick leaves behind. A booking has to
 * agree in three places: the account in memory, the wallet file and the paper journal. The wallet
 * may carry a pending journal row, which a restart appends if the journal lacks it and drops if it
 * is there. Calling open() on the rig stands for that restart, so state is copied or persisted
 * before it and compared after. The later tests break the journal, limit file size or kill a
 * forked child to show that a booking is either whole or absent.
 */
#include "execution_and_paper/paper_market.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

#include "platform/state_json.h"
#include "tests/kit/paper_market_fixture.h"
#include "trading_core/entry_controls.h"
#include "trading_core/number.h"

namespace tavrin {
namespace paper_market_test {
namespace {

const std::string MINT = kit::numbered_mint("Pm", 1);
const std::string OTHER = kit::numbered_mint("Pm", 2);

// Turns a ValueError into its text so that a refusal can be compared as a string. When the action
// succeeds, the marker text is returned and the comparison fails readably. Other exception types,
// such as JournalUnreadable, pass through and fail the test.
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const ValueError& error) {
    return error.what();
  }
  return "<no refusal>";
}

TEST(PaperMarketEntry, ManualEntryBooksEverythingAndSurvivesARestart) {
  kit::PaperRig rig;
  rig.quote(MINT, 0.01);
  const Position position = rig.manual(MINT, 25.0);
  const double cost = number(position.extras.find("cost_usd"));
  // The 25 USD amount plus a fee of 0.075, which is 0.3 % of it. Cash must fall by this full cost
  // and not by the bare amount.
  EXPECT_NEAR(cost, 25.075, 1e-9);
  EXPECT_DOUBLE_EQ(rig.city->state.cash, 10000.0 - cost);
  ASSERT_EQ(rig.city->state.positions.size(), 1u);
  ASSERT_NE(rig.city->market.find(MINT), nullptr);
  EXPECT_DOUBLE_EQ(rig.city->market.find(MINT)->price, 0.01);
  const std::vector<Json> opens = rig.journal_rows("OPEN");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["trade_id"], position.extras.find("trade_id")->get<std::string>());
  EXPECT_EQ(opens[0]["manual"], true);
  EXPECT_EQ(opens[0]["quote_pool"], "Pool1111111111111111111111111111111111111111");
  EXPECT_TRUE(position.extras.find("win_probability")->is_null());
  EXPECT_EQ(*position.extras.find("strategy"), "manual");
  EXPECT_EQ(rig.paper->last_auto_entry().size(), 0u);  // manual entries do not count
  const Json wallet = rig.storage->load_json(PAPER_WALLET_FILE, nullptr);
  ASSERT_TRUE(wallet.contains("pending_journal"));  // already journaled: matched by fill_id
  // The wallet is written with the row it owes, and the shared fill_id is what later tells a
  // restart that the journal has it already.
  EXPECT_EQ(wallet["pending_journal"][0]["fill_id"], opens[0]["fill_id"]);
  EXPECT_EQ(wallet["positions"][0], Json(rig.city->state.positions[0]));

  // A copy of the whole state, so that the account restored from the files can be compared with
  // the one from before the restart.
  const CityState before = rig.city->state;
  rig.open();  // restart
  // Still one row: the pending row in the wallet was recognised as journaled and was dropped, not
  // appended again.
  EXPECT_EQ(rig.journal_rows("OPEN").size(), 1u);
  EXPECT_FALSE(rig.storage->load_json(PAPER_WALLET_FILE, nullptr).contains("pending_journal"));
  EXPECT_DOUBLE_EQ(rig.city->state.cash, before.cash);
  EXPECT_EQ(rig.city->state.positions, before.positions);
  EXPECT_EQ(rig.paper->day(), "2023-11-14");
  EXPECT_DOUBLE_EQ(rig.paper->start_equity(), 10000.0);
}

TEST(PaperMarketEntry, AutomaticEntryRecordsReviewAndEntryTime) {
  kit::PaperRig rig;
  rig.quote(MINT, 0.01);
  // Kept in a variable because the decision is inspected after open returns: it must hold the id
  // of its approval and the price that the gate saw.
  Json decision = rig.automatic_decision(MINT);
  const Position position = rig.paper->open(decision, rig.settings.snapshot());
  EXPECT_EQ(decision["bot_review_id"], "review-1");
  EXPECT_EQ(decision["features"]["entry_gate"]["quote_price"], 0.01);
  EXPECT_EQ(*position.extras.find("strategy"), "momentum_breakout");
  // The raw and the final probability are stored side by side, 0.66 and 0.7, so neither may
  // overwrite the other. A manual entry has null for the latter.
  EXPECT_DOUBLE_EQ(number(position.extras.find("raw_probability")), 0.66);
  EXPECT_DOUBLE_EQ(number(position.extras.find("win_probability")), 0.7);
  const Json& features = *position.extras.find("entry_features");
  EXPECT_EQ(features["room_work_id"], "work-1");
  EXPECT_TRUE(features["entry_cost_check"].is_object());
  EXPECT_EQ(features["round_trip_audit"]["pricing_basis"], "Paper approximation");
  EXPECT_TRUE(features["entry_gate"].contains("entry_fee_usd"));
  EXPECT_EQ(rig.paper->last_auto_entry().count(MINT), 1u);
  // The entry time goes to its own file as well as to memory, since a restart has to bring it
  // back.
  EXPECT_EQ(rig.storage->load_json(PAPER_ENTRY_TIMES_FILE, nullptr).count(MINT), 1u);
  ASSERT_TRUE(rig.team.last_team_request.has_value());
  // The team is asked about the cost with the fee included, the same 25.075 that a 25 USD entry
  // books.
  EXPECT_NEAR(number_at(rig.team.last_team_request->pricing, "cost"), 25.075, 1e-9);
  EXPECT_EQ(rig.team.invalidations, 1);
  ASSERT_FALSE(rig.events.empty());
  EXPECT_EQ(rig.events.back()["message"], "PAPER BUY TKN · $25.00");
}

// The entry times file is the dump of every mint's last automatic entry in mint order,
// wherever a new mint falls among the stored ones; a mint entered again keeps one time.
TEST(PaperMarketEntry, EntryTimesFileHoldsEachMintsLastEntryInOrder) {
  kit::PaperRig rig;
  const std::string again = kit::numbered_mint("Pm", 9);
  // The order covers each way a time can enter the file: 5 is first, 9 goes behind it, 1 in front,
  // 7 between two stored mints, and the second 9 replaces a time already there. Five entries
  // therefore leave four mints.
  const std::vector<std::string> entries = {kit::numbered_mint("Pm", 5), again, kit::numbered_mint("Pm", 1),
                                            kit::numbered_mint("Pm", 7), again};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    // Moves the clock between entries so that the times differ. Without it, a second entry that
    // kept the old time of its mint would go unnoticed.
    rig.rt.clock().advance_ms(1500);
    rig.quote(entries[i], 0.01);
    // The last mint is still held from its first entry, so that holding is sold before it is
    // bought again.
    if (i + 1 == entries.size()) {
      ASSERT_TRUE(rig.paper->close(again).has_value());
    }
    rig.automatic(entries[i]);
    // The expected text is built anew from the times in memory and compared as text, so key order
    // and number format have to match too.
    Json expected = Json::object();
    for (const auto& [mint, at] : rig.paper->last_auto_entry()) {
      expected[mint] = at;
    }
    EXPECT_EQ(rig.paper->last_auto_entry().at(entries[i]), rig.rt.clock().now_seconds());
    EXPECT_EQ(rig.storage->load_text(PAPER_ENTRY_TIMES_FILE), dump_state_json(expected));
  }
  EXPECT_EQ(rig.paper->last_auto_entry().size(), 4u);
  const auto before = rig.paper->last_auto_entry();
  rig.open();  // restart
  EXPECT_EQ(rig.paper->last_auto_entry(), before);
}

TEST(PaperMarketEntry, GatesRefuseInOrderWithTheirTexts) {
  // One way to have an entry refused. The change in arrange is applied to a rig that already has a
  // good quote at 0.01; manual_amount matters for manual cases alone, and message is the start of
  // the expected text.
  struct Case {
    const char* name;
    std::function<void(kit::PaperRig&)> arrange;
    bool automatic;
    double manual_amount;
    std::string message;
  };
  // Several cases sit close to a limit. Equity of 9,700 against 10,000 is a loss of 3 %, and
  // reaching the limit is enough to refuse. A gate price of 0.01 / 1.003 puts the mark 0.3 % above
  // the gate, past the 0.25 % allowed. A quote stamped 50 ms ahead of the clock is refused just
  // like one that is 16 s old, so a negative age does not pass as fresh.
  const std::vector<Case> cases = {
      {"automatic while trading is paused", [](kit::PaperRig& r) { r.settings.set("auto_trading_paused", true); },
       true, 0, "Paper entry disabled or paused"},
      {"live account", [](kit::PaperRig& r) { r.settings.set("account", "live"); }, false, 25,
       "Paper entry disabled or paused"},
      {"take profit changed under review", [](kit::PaperRig& r) { r.settings.set("take_profit_pct", 0.05); }, true, 0,
       "Settings changed; fresh paper review required"},
      {"rotation", [](kit::PaperRig& r) { r.team.rotation = "Recently traded"; }, true, 0, "Recently traded"},
      {"conflict", [](kit::PaperRig& r) { r.market.edit(MINT, [](TokenRecord& t) { t.quote_validation_status = "conflict"; }); },
       false, 25, "Price data inconsistent; watching for confirmation"},
      {"quote 16 s old",
       [](kit::PaperRig& r) { r.market.edit(MINT, [&](TokenRecord& t) { t.price_updated_at = r.rt.clock().now_ms() - 16000; }); },
       false, 25, "Fresh quote required for a paper fill"},
      {"quote from the future",
       [](kit::PaperRig& r) { r.market.edit(MINT, [&](TokenRecord& t) { t.price_updated_at = r.rt.clock().now_ms() + 50; }); },
       false, 25, "Fresh quote required for a paper fill"},
      {"quality", [](kit::PaperRig& r) { r.team.quality = "Liquidity too thin"; }, true, 0, "Liquidity too thin"},
      {"capacity", [](kit::PaperRig& r) { r.settings.set("max_open_positions", 0); }, false, 25,
       "Paper position capacity reached"},
      {"fee 100 %", [](kit::PaperRig& r) { r.settings.set("paper_fee_pct", 100); }, false, 25,
       "Paper fee percentage must be between 0 and 100"},
      {"manual 30 over the cap of 25", [](kit::PaperRig&) {}, false, 30, "Paper sizing or cash limit exceeded"},
      {"manual zero", [](kit::PaperRig&) {}, false, 0, "Paper sizing or cash limit exceeded"},
      {"day loss exactly at the limit", [](kit::PaperRig& r) { r.city->state.equity = 10000.0 * 0.97; }, false, 25,
       "Paper loss guard reached"},
      {"entry gate", [](kit::PaperRig& r) { r.team.gate_refusal = "Entry gate: stale approval"; }, true, 0,
       "Entry gate: stale approval"},
      {"mark moved 0.3 % since the gate", [](kit::PaperRig& r) { r.team.gate_price = 0.01 / 1.003; }, true, 0,
       "Paper entry quote moved over 0.25% since final gate; fresh review required"},
      {"no liquidity", [](kit::PaperRig& r) { r.quote(MINT, 0.01, 0.0); }, false, 25,
       "Paper fill needs a fresh route quote or positive pool liquidity; no fixed slippage assumed"},
      {"thin pool: immediate exit too costly", [](kit::PaperRig& r) { r.quote(MINT, 0.01, 1000.0); }, true, 0,
       "Paper entry costs exceed stop-loss budget"},
      {"team refuses", [](kit::PaperRig& r) { r.team.team_refusal = "No unanimous entry approval"; }, true, 0,
       "No unanimous entry approval"},
  };
  for (const Case& c : cases) {
    // A new rig for each case, so that one arranged fault cannot cause the refusal expected of the
    // next.
    kit::PaperRig rig;
    rig.quote(MINT, 0.01);
    // Taken before arrange runs. An automatic entry is opened with this earlier snapshot, which is
    // how the take profit case gets settings that differ from the live ones.
    const Json reviewed = rig.settings.snapshot();
    c.arrange(rig);
    const std::string message = refusal([&] {
      Json decision = c.automatic ? rig.automatic_decision(MINT) : Json{{"symbol", MINT}, {"strategy", "manual"}};
      if (c.automatic) {
        rig.paper->open(decision, c.arrange ? reviewed : rig.settings.snapshot());
      } else {
        // A manual entry is given the settings as they are now, so it cannot be refused for
        // settings that changed since an approval.
        rig.paper->open(decision, rig.settings.snapshot(), c.manual_amount);
      }
    });
    // Compares the beginning only, because a message may go on with figures, as the stop-loss
    // budget text does.
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name;
    // A refusal must come before anything is booked: no position, no cash spent and no journal
    // row.
    EXPECT_TRUE(rig.city->state.positions.empty()) << c.name;
    EXPECT_DOUBLE_EQ(rig.city->state.cash, 10000.0) << c.name;
    EXPECT_TRUE(rig.journal_rows("OPEN").empty()) << c.name;
  }
}

TEST(PaperMarketEntry, ManualEntryFillsAtTheNewMarkAndTenSecondQuotePasses) {
  kit::PaperRig rig;
  rig.quote(MINT, 0.01);
  // Ten seconds of age still passes, while the refusal table has 16 seconds failing. Together the
  // two tests enclose the age limit.
  rig.market.edit(MINT, [&](TokenRecord& t) { t.price_updated_at = rig.rt.clock().now_ms() - 10000; });
  rig.team.gate_price = 0.02;  // a manual entry has no gate price to hold it to
  EXPECT_NO_THROW(rig.manual(MINT));
  EXPECT_EQ(rig.city->state.positions.size(), 1u);
}

TEST(PaperMarketEntry, CostCheckFiguresAndRefusals) {
  // Worked figures: the mark is 0.175 below the cost, and 0.175 / 25.075 is 0.70 %, within the 1.5
  // % stop. Selling at once for 24.6 loses about 0.475, or 1.89 %, which is over it. The exit
  // estimate alone is thus enough to refuse.
  EXPECT_EQ(refusal([] { PaperMarket::validate_paper_entry_cost(25.075, 24.9 - 25.075, 24.6, 0.015); }),
            "Paper entry costs exceed stop-loss budget: marked loss 0.70%; immediate Exit P&L -0.47 USD (-1.89%); "
            "stop 1.50%; no order recorded");
  // The stop is a fraction, so 1.2 means 120 %. That and the negative value below are refused
  // before any costs are weighed against them.
  EXPECT_EQ(refusal([] { PaperMarket::validate_paper_entry_cost(25, 0, 24.9, 1.2); }),
            "A positive stop-loss budget below 100% is required for automatic paper entries");
  EXPECT_EQ(refusal([] { PaperMarket::validate_paper_entry_cost(25, 0, 24.9, -0.01); }),
            "A positive stop-loss budget below 100% is required for automatic paper entries");
  EXPECT_EQ(refusal([] { PaperMarket::validate_paper_entry_cost(0, 0, 24.9, 0.015); }),
            "Valid paper entry cost and mark required; no order recorded");
  // A missing exit estimate has a refusal of its own and is not taken as a sale for nothing or as
  // one without loss.
  EXPECT_EQ(refusal([] { PaperMarket::validate_paper_entry_cost(25, 0, std::nullopt, 0.015); }),
            "Paper entry waiting for a valid immediate exit estimate; no order recorded");
  // The accepted case: the mark loses 0.1 and an immediate sale 0.125, about 0.4 % and 0.5 % of
  // the cost. The fractions that went in come back as percentages.
  const Json ok = PaperMarket::validate_paper_entry_cost(25.075, -0.1, 24.95, 0.015);
  EXPECT_NEAR(ok["initial_mark_loss_pct"].get<double>(), 0.1 / 25.075 * 100, 1e-9);
  EXPECT_NEAR(ok["stop_budget_pct"].get<double>(), 1.5, 1e-12);
}

// Two equal holdings, one of which gets a target set by hand. A change of the take profit setting
// may move the target of the first but not of the second.
TEST(PaperMarketLevels, TakeProfitSyncMovesDerivedTargetsOnly) {
  kit::PaperRig rig;
  rig.quote(MINT, 0.01);
  rig.quote(OTHER, 0.01);
  rig.manual(MINT);
  rig.manual(OTHER);
  // Writing the extra does not move the target by itself; the sync that follows copies it over,
  // which is why that call reports a change.
  rig.city->state.positions[1].extras.set("manual_target", 0.5);
  EXPECT_TRUE(rig.paper->sync_take_profit());  // applies the manual target
  Json changed = rig.settings.snapshot();
  changed["take_profit_pct"] = 0.05;
  EXPECT_TRUE(rig.paper->sync_take_profit(&changed, true));
  const Position& derived = rig.city->state.positions[0];
  EXPECT_DOUBLE_EQ(derived.target, derived.entry * 1.05);
  EXPECT_DOUBLE_EQ(rig.city->state.positions[1].target, 0.5);
  // The new percentage is recorded on the pinned position as well, though its target stays at 0.5.
  EXPECT_DOUBLE_EQ(number(rig.city->state.positions[1].extras.find("take_profit_pct")), 0.05);
  // The same settings a second time alter nothing, and the return value says so.
  EXPECT_FALSE(rig.paper->sync_take_profit(&changed, true));
  // The moved target must be in the wallet file too, or a restart would bring the old one back.
  EXPECT_DOUBLE_EQ(rig.storage->load_json(PAPER_WALLET_FILE, nullptr)["positions"][0]["target"].get<double>(),
                   derived.entry * 1.05);
  changed["take_profit_pct"] = 0;
  EXPECT_EQ(refusal([&] { rig.paper->sync_take_profit(&changed); }), "Take profit must be a positive finite fraction");
  // Take profit is made valid again so that the stop loss is the one bad value left. A stop of 1
  // is 100 %, and that bound itself is excluded.
  changed["take_profit_pct"] = 0.05;
  changed["stop_loss_pct"] = 1;
  EXPECT_EQ(refusal([&] { rig.paper->sync_take_profit(&changed); }), "Stop loss must be between 0 and 100 percent");
}

// A position of 1000 tokens at 1.00 with the given cost, injected as a restore would.
void hold(kit::PaperRig& rig, const std::string& mint, double quantity, double cost, bool manual, double entry = 1.0) {
  std::lock_guard guard(rig.city->lock());
  Position position(mint, entry, quantity, entry * 0.985, entry * 1.02, 0.01);
  position.extras.set("trade_id", "paper:" + mint);
  position.extras.set("timestamp", iso_utc_timestamp(rig.rt.clock().now_seconds() - 60));
  position.extras.set("cost_usd", cost);
  position.extras.set("entry_fee_usd", 0.075);
  position.extras.set("original_cost_usd", cost);
  position.extras.set("realized_trade_pnl", 0.0);
  position.extras.set("manual", manual);
  position.extras.set("strategy", manual ? "manual" : "momentum_breakout");
  rig.city->state.positions.push_back(position);
  rig.city->state.cash -= cost;
}

TEST(PaperMarketExit, HalfSaleThenFullSaleFeedsCalibrationOnce) {
  kit::PaperRig rig;
  // The third argument is the pool liquidity. At 1e12 a sale hardly moves the price, which leaves
  // the fee as the main cost of the exit.
  rig.quote(MINT, 1.0, 1e12);
  hold(rig, MINT, 1000, 1000.0, false);
  // Sells by fraction, with no quantity given: 0.5 of 1000 tokens. Cost and entry fee are split in
  // the same proportion, 1000 to 500 and 0.075 to 0.0375, so that the second sale does not count
  // them again.
  const std::optional<Json> half = rig.paper->close(MINT, "MANUAL", std::nullopt, 0.5);
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ((*half)["action"], "PARTIAL_CLOSE");
  EXPECT_DOUBLE_EQ((*half)["quantity"].get<double>(), 500.0);
  // Refers into the positions vector, so it may be read only until the next close removes the
  // element.
  const Position& rest = rig.city->state.positions.at(0);
  EXPECT_DOUBLE_EQ(rest.quantity, 500.0);
  EXPECT_DOUBLE_EQ(number(rest.extras.find("cost_usd")), 500.0);
  EXPECT_DOUBLE_EQ(number(rest.extras.find("entry_fee_usd")), 0.0375);
  EXPECT_LT(number(rest.extras.find("realized_trade_pnl")), 0.0);  // the exit fee
  // Calibration waits for the end of the trade; a partial sale reports no outcome.
  EXPECT_TRUE(rig.team.outcomes.empty());
  ASSERT_EQ(rig.journal_rows("PARTIAL_CLOSE").size(), 1u);

  const std::optional<Json> full = rig.paper->close(MINT);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ((*full)["action"], "CLOSE");
  EXPECT_TRUE(rig.city->state.positions.empty());
  ASSERT_EQ(rig.team.outcomes.size(), 1u);
  // The single outcome carries the result of both sales. It equals the realized profit of the
  // account because this is the one trade in it.
  EXPECT_NEAR(rig.team.outcomes[0]["pnl"].get<double>(), rig.city->state.realized_pnl, 1e-9);
  EXPECT_EQ(rig.team.forgotten, std::vector<std::string>{"paper:" + MINT});
  EXPECT_EQ(rig.journal_rows("CLOSE").size(), 1u);
  EXPECT_FALSE(rig.paper->close(MINT).has_value());  // nothing held any more
}

TEST(PaperMarketExit, RefusalsSellNothing) {
  kit::PaperRig rig;
  rig.quote(MINT, 1.0, 1e12);
  hold(rig, MINT, 1000, 1000.0, true);
  // The last argument names the trade the caller believes is held. Here it is "paper:" plus the
  // mint, so "paper:old" is taken for an earlier holding and the sale is refused.
  EXPECT_EQ(refusal([&] { rig.paper->close(MINT, "MANUAL", std::nullopt, std::nullopt, std::string("paper:old")); }),
            "Position changed; inspect the current holding before selling.");
  // Asking for a millionth of a token too many is refused and not cut down to the holding. A
  // quantity of zero gets the same text.
  EXPECT_EQ(refusal([&] { rig.paper->close(MINT, "MANUAL", 1000.0 + 1e-6); }), "Sell amount exceeds paper holding");
  EXPECT_EQ(refusal([&] { rig.paper->close(MINT, "MANUAL", 0.0); }), "Sell amount exceeds paper holding");
  EXPECT_EQ(rig.city->state.positions.at(0).quantity, 1000.0);
  EXPECT_TRUE(rig.journal_rows("CLOSE").empty());
  const std::optional<Json> some = rig.paper->close(MINT, "MANUAL", 100.0);
  ASSERT_TRUE(some.has_value());
  EXPECT_DOUBLE_EQ((*some)["quantity"].get<double>(), 100.0);
}

TEST(PaperMarketMonitor, StopAtTheCrossedLevelStaysPendingUntilSold) {
  kit::PaperRig rig;
  hold(rig, MINT, 25, 25.0, true);
  // The stop lies at 0.985, so 0.984 crosses it.
  rig.quote(MINT, 0.984, 0.0);  // crossed, but no liquidity: the sale cannot be priced
  rig.paper->tick();
  ASSERT_EQ(rig.city->state.positions.size(), 1u);
  const Position& waiting = rig.city->state.positions[0];
  // The crossing is remembered on the position. The next tick depends on this flag, since by then
  // the price alone would no longer call for an exit.
  EXPECT_EQ(*waiting.extras.find("stop_exit_pending"), true);
  EXPECT_EQ((*waiting.extras.find("exit_review"))["status"], "Stop crossed; attempting paper exit");
  EXPECT_EQ(rig.events.back()["type"], "error");
  // 1.01 lies between the stop at 0.985 and the target at 1.02, so neither level can explain the
  // sale on this tick.
  rig.quote(MINT, 1.01, 1e12);  // recovered above the stop: the stop exit still goes ahead
  rig.paper->tick();
  EXPECT_TRUE(rig.city->state.positions.empty());
  ASSERT_EQ(rig.journal_rows("CLOSE").size(), 1u);
  EXPECT_EQ(rig.journal_rows("CLOSE")[0]["reason"], "STOP");
}

TEST(PaperMarketMonitor, StopTargetAndReviewRules) {
  struct Case {
    const char* name;
    double price;
    double fee_pct;
    bool manual;
    std::optional<std::string> review;
    std::optional<std::string> exit_reason;  // absent: still held
  };
  // Cost 25.075 for 25 tokens at 1.00.
  const std::vector<Case> cases = {
      {"mark return -1.89 % above the stop price", 24.6 / 25.0, 0.0, true, std::nullopt, "STOP"},
      {"net -1.6 % with mark -1.0 %", 24.824 / 25.0, 0.6, true, std::nullopt, "STOP"},
      {"net +2.09 %", 25.60 / 25.0 / 0.996, 0.4, true, std::nullopt, "TARGET"},
      {"net +1.69 % with mark above +2 %", 25.50 / 25.0 / 0.996, 0.4, true, std::nullopt, std::nullopt},
      {"automatic: review protects profit", 25.30 / 25.0, 0.0, false, "PROFIT_PROTECT", "PROFIT_PROTECT"},
      {"automatic: review sees fading momentum", 25.10 / 25.0, 0.0, false, "MOMENTUM_FADE_RISK", "MOMENTUM_FADE_RISK"},
      {"manual: never reviewed", 25.30 / 25.0, 0.0, true, "PROFIT_PROTECT", std::nullopt},
  };
  for (const Case& c : cases) {
    kit::PaperRig rig;
    rig.settings.set("paper_fee_pct", c.fee_pct);
    // The answer the team will give if asked. The manual case is handed PROFIT_PROTECT too, to
    // show that it has no effect there.
    rig.team.review_reason = c.review;
    hold(rig, MINT, 25, 25.075, c.manual);
    rig.quote(MINT, c.price, 1e12);
    rig.paper->tick();
    const std::vector<Json> closes = rig.journal_rows("CLOSE");
    if (c.exit_reason) {
      ASSERT_EQ(closes.size(), 1u) << c.name;
      EXPECT_EQ(closes[0]["reason"], *c.exit_reason) << c.name;
    } else {
      EXPECT_TRUE(closes.empty()) << c.name;
      ASSERT_EQ(rig.city->state.positions.size(), 1u) << c.name;
      // A position that stays held still gets its exit priced on the tick.
      EXPECT_EQ((*rig.city->state.positions[0].extras.find("paper_exit_estimate"))["pricing_available"], true);
    }
    // Equality in both directions: automatic positions must have been put to the team, and manual
    // ones must not.
    EXPECT_EQ(rig.team.reviewed.empty(), c.manual) << c.name;
  }
}

TEST(PaperMarketMonitor, ManualTargetExitsAtItsPrice) {
  kit::PaperRig rig;
  hold(rig, MINT, 1000, 10.075, true, 0.01);
  // The target from hold would be 0.0102. At 0.0119 the position is far beyond that and still
  // held, so the manual target replaces the derived one; at 0.012 exactly, it sells.
  rig.city->state.positions[0].extras.set("manual_target", 0.012);
  rig.quote(MINT, 0.0119, 1e12);
  rig.paper->tick();
  EXPECT_EQ(rig.city->state.positions.size(), 1u);
  rig.quote(MINT, 0.012, 1e12);
  rig.paper->tick();
  ASSERT_EQ(rig.journal_rows("CLOSE").size(), 1u);
  EXPECT_EQ(rig.journal_rows("CLOSE")[0]["reason"], "TARGET");
}

TEST(PaperMarketMonitor, ConflictWaitsWithOneWarningPerStatus) {
  kit::PaperRig rig;
  hold(rig, MINT, 25, 25.075, true);
  rig.quote(MINT, 1.0, 1e12);
  rig.market.edit(MINT, [](TokenRecord& t) {
    t.quote_validation_status = "conflict";
    t.quote_wait_reason = "Sources disagree";
  });
  // Two ticks with the same status. The warning is tied to a change of status, so the second tick
  // adds none and a lasting conflict does not flood the events.
  rig.paper->tick();
  rig.paper->tick();
  int warnings = 0;
  for (const Json& event : rig.events) {
    warnings += event["type"] == "warning" ? 1 : 0;
  }
  EXPECT_EQ(warnings, 1);
  const Json& review = *rig.city->state.positions[0].extras.find("exit_review");
  EXPECT_EQ(review["exit_state"], "WAITING_FOR_DATA");
  EXPECT_EQ(review["status"], "Paper exit waiting for verified market data: Sources disagree");
}

TEST(PaperMarketMonitor, DayRollsOverAtUtcMidnight) {
  kit::PaperRig rig;
  hold(rig, MINT, 1000, 10.0, true, 0.01);
  rig.quote(MINT, 0.009, 1e12);
  rig.paper->tick();  // same day: the loss counts against the stored day equity
  EXPECT_GT(rig.city->state.daily_loss, 0.0);
  // Equity as the last tick of the old day leaves it. This becomes the base of the new day, so
  // yesterday's loss no longer counts towards the daily loss.
  const double marked = rig.city->state.equity;
  rig.rt.clock().set_ms(1'700'006'400'000);  // 2023-11-15 00:00 UTC
  // Quoted again after the clock jump, so that the tick works with a fresh price.
  rig.quote(MINT, 0.009, 1e12);
  rig.paper->tick();
  EXPECT_EQ(rig.paper->day(), "2023-11-15");
  EXPECT_DOUBLE_EQ(rig.paper->day_equity(), marked);
  EXPECT_DOUBLE_EQ(rig.city->state.daily_loss, 0.0);
  EXPECT_EQ(rig.storage->load_json(PAPER_WALLET_FILE, nullptr)["day"], "2023-11-15");
}

TEST(PaperMarketMonitor, PausedServicesIdleOnlyWithoutPositions) {
  kit::PaperRig rig;
  rig.paper->services_paused = true;
  PaperMarketOptions options;
  options.pricing.spawn_worker = false;
  // A second market over the rig's own city and storage, with a monitor thread of its own. It is
  // declared after the rig and so is destroyed before the objects it works on.
  PaperMarket threaded(*rig.city, rig.market, [&rig]() -> SharedSettings& { return rig.settings; }, nullptr, rig.team,
                       *rig.storage, rig.rt.runtime(), rig.budget, options);
  threaded.services_paused = true;
  // A held position has to be watched even while services are paused, or its stop would go
  // unnoticed.
  hold(rig, MINT, 25, 25.0, true);
  rig.quote(MINT, 0.5, 1e12);  // far below the stop
  threaded.start();
  // A second start on a running monitor must do no harm.
  threaded.start();
  // Measured in real time, because the monitor runs in a real thread. The deadline keeps a monitor
  // that does not sell from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      // The monitor changes the positions from its own thread. The lock is given up before the
      // sleep so that the thread can get in.
      std::lock_guard guard(rig.city->lock());
      if (rig.city->state.positions.empty()) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopped before the check below, which reads the positions without the lock.
  threaded.stop_monitor();
  EXPECT_TRUE(rig.city->state.positions.empty());
}

// ---- booking failures --------------------------------------------------------------------

void break_journal(kit::PaperRig& rig) {
  std::ofstream(rig.rt.data_dir() / "journal_paper.json") << "{ not a journal";
}

// The wallet file after every kind of change holds the account exactly as memory has it, in
// its written form: a position changed in place between two writes is written anew, an
// unchanged one as before, a sold one no more.
TEST(PaperMarketBooking, WalletFileFollowsEveryPositionChange) {
  kit::PaperRig rig;
  const std::string third = kit::numbered_mint("Pm", 3);
  for (const std::string& mint : {MINT, OTHER, third}) {
    rig.quote(mint, 0.01);
  }
  auto stored_matches_memory = [&](const std::string& step) {
    const std::optional<std::string> bytes = rig.storage->load_text(PAPER_WALLET_FILE);
    ASSERT_TRUE(bytes.has_value()) << step;
    // Reads the file past Storage as well, so that load_text cannot pass by returning something
    // the disk does not hold.
    std::ifstream in(rig.storage->_path(PAPER_WALLET_FILE), std::ios::binary);
    const std::string on_disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(*bytes, on_disk) << step;
    const Json wallet = parse_state_json(on_disk);
    // Parsing and dumping again must give the same bytes, which shows that the file is in the
    // normal form even where parts of it were reused.
    EXPECT_EQ(dump_state_json(wallet), on_disk) << step << ": not in the written form";
    Json positions = Json::array();
    for (const Position& position : rig.city->state.positions) {
      positions.push_back(position);
    }
    EXPECT_EQ(wallet["positions"], positions) << step;
    EXPECT_DOUBLE_EQ(wallet["cash"].get<double>(), rig.city->state.cash) << step;
    // Byte for byte the file that writing the whole account from memory gives, including
    // changes that == does not see (an integer for a real, -0.0 for 0.0).
    Json whole{{"cash", rig.city->state.cash},
               {"realized_pnl", rig.city->state.realized_pnl},
               {"start_equity", rig.paper->start_equity()},
               {"day", rig.paper->day()},
               {"day_equity", rig.paper->day_equity()},
               {"positions", positions}};
    // Pending rows are taken from the file itself, as the account state in memory has nothing to
    // build them from.
    if (wallet.contains("pending_journal")) {
      whole["pending_journal"] = wallet["pending_journal"];
    }
    EXPECT_EQ(dump_state_json(whole), on_disk) << step;
  };
  rig.manual(MINT);
  rig.manual(OTHER);
  stored_matches_memory("two entries");
  {
    std::lock_guard guard(rig.city->lock());
    // Changed without a save. The entry of the third mint has to write these two positions anew
    // along with its own.
    rig.city->state.positions[0].extras.set("exit_review", Json{{"status", "changed in place"}});
    rig.city->state.positions[1].stop = 0.005;
  }
  rig.manual(third);
  stored_matches_memory("third entry after in-place changes");
  {
    // Equal under ==, written differently.
    std::lock_guard guard(rig.city->lock());
    rig.city->state.positions[0].extras.set("manual_stop", 1);
    rig.city->state.positions[1].extras.set("manual_stop", 1);
  }
  // Saves the integer form first, so that the next block is a change of written form alone and not
  // of value.
  rig.paper->persist();
  {
    std::lock_guard guard(rig.city->lock());
    rig.city->state.positions[0].extras.set("manual_stop", 1.0);
    rig.city->state.positions[1].extras.set("realized_trade_pnl", -0.0);
  }
  rig.paper->persist();
  stored_matches_memory("a real for an integer, -0.0 for 0.0");
  {
    std::lock_guard guard(rig.city->lock());
    // Removing a member has to show in the file just as setting one does.
    rig.city->state.positions[0].extras.erase("exit_review");
  }
  rig.paper->persist();
  stored_matches_memory("a member erased");
  {
    // Members handed over whole from another mapping.
    std::lock_guard guard(rig.city->lock());
    Position copy = rig.city->state.positions[1];
    copy.extras.set("exit_review", Json{{"status", "moved in"}});
    // Replaces the whole mapping at once. No set() runs on the held position, so noticing changes
    // must not depend on such calls.
    rig.city->state.positions[1].extras = std::move(copy.extras);
  }
  rig.paper->persist();
  stored_matches_memory("members moved in");
  rig.paper->close(OTHER);
  stored_matches_memory("middle position sold");
  rig.paper->close(MINT, "MANUAL", std::nullopt, 0.5);
  stored_matches_memory("half of the first sold");
  rig.paper->persist();
  stored_matches_memory("plain save");
  // The sales before left rows to settle; a plain save writes the wallet without them.
  EXPECT_FALSE(rig.storage->load_json(PAPER_WALLET_FILE, nullptr).contains("pending_journal"));

  const CityState before = rig.city->state;
  rig.open();  // restart
  EXPECT_EQ(rig.city->state.positions, before.positions);
}

// Closing several positions books them all at once, each exactly as a close of its own would.
TEST(PaperMarketBooking, CloseManyBooksEverySaleTogether) {
  kit::PaperRig rig;
  const std::string unquoted = kit::numbered_mint("Pm", 3);
  rig.quote(MINT, 1.0, 1e12);
  rig.quote(OTHER, 1.1, 1e12);
  hold(rig, MINT, 1000, 1000.0, false);
  hold(rig, OTHER, 500, 500.0, true);
  hold(rig, unquoted, 100, 100.0, true);
  const double cash = rig.city->state.cash;

  const std::vector<PaperCloseOutcome> outcomes =
      rig.paper->close_many({MINT, unquoted, OTHER, kit::numbered_mint("Pm", 4), MINT}, "CLOSE_ALL");
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_FALSE(outcomes[4].result.has_value() || outcomes[4].error.has_value()) << "sold once";
  EXPECT_EQ(outcomes[0].mint, MINT);
  ASSERT_TRUE(outcomes[0].result.has_value());
  EXPECT_EQ((*outcomes[0].result)["action"], "CLOSE");
  EXPECT_FALSE(outcomes[1].result.has_value()) << "no usable quote: still held";
  EXPECT_FALSE(outcomes[1].error.has_value());
  ASSERT_TRUE(outcomes[2].result.has_value());
  EXPECT_FALSE(outcomes[3].result.has_value() || outcomes[3].error.has_value()) << "not held";

  ASSERT_EQ(rig.city->state.positions.size(), 1u);
  EXPECT_EQ(rig.city->state.positions[0].symbol, unquoted);
  const std::vector<Json> closes = rig.journal_rows("CLOSE");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0]["mint"], MINT);
  EXPECT_EQ(closes[1]["mint"], OTHER);
  EXPECT_EQ(closes[0]["reason"], "CLOSE_ALL");
  const double proceeds = closes[0]["proceeds_usd"].get<double>() + closes[1]["proceeds_usd"].get<double>();
  // Cash must grow by the sum of both journaled proceeds, which would show a sale credited twice
  // or left out.
  EXPECT_NEAR(rig.city->state.cash, cash + proceeds, 1e-9);
  EXPECT_DOUBLE_EQ((*outcomes[2].result)["pnl"].get<double>(), closes[1]["pnl"].get<double>());
  ASSERT_EQ(rig.team.outcomes.size(), 1u) << "only the automatic position feeds calibration";

  // A restart finds the account as memory has it, nothing pending.
  const CityState after = rig.city->state;
  rig.open();
  EXPECT_EQ(rig.city->state.positions, after.positions);
  EXPECT_DOUBLE_EQ(rig.city->state.cash, after.cash);
  EXPECT_EQ(rig.journal_rows("CLOSE").size(), 2u);
}

TEST(PaperMarketBooking, CloseManyWithAnUnwritableJournalSellsNothing) {
  kit::PaperRig rig;
  rig.quote(MINT, 1.0, 1e12);
  rig.quote(OTHER, 1.0, 1e12);
  hold(rig, MINT, 1000, 1000.0, false);
  hold(rig, OTHER, 500, 500.0, true);
  // The injected holdings are not on disk yet. Saving them first gives the wallet file something
  // that must stay unchanged.
  rig.paper->persist();
  const std::optional<std::string> wallet = rig.storage->load_text(PAPER_WALLET_FILE);
  const CityState before = rig.city->state;
  break_journal(rig);
  const std::vector<PaperCloseOutcome> outcomes = rig.paper->close_many({MINT, OTHER}, "CLOSE_ALL");
  ASSERT_EQ(outcomes.size(), 2u);
  // Unlike close, which throws, close_many reports the failure in the outcome of each position.
  // The sales are booked together, so one unreadable journal stops them all.
  for (const PaperCloseOutcome& outcome : outcomes) {
    EXPECT_FALSE(outcome.result.has_value()) << outcome.mint;
    ASSERT_TRUE(outcome.error.has_value()) << outcome.mint;
    EXPECT_NE(outcome.error->find("cannot be read"), std::string::npos) << *outcome.error;
  }
  EXPECT_EQ(rig.city->state, before);
  EXPECT_EQ(rig.storage->load_text(PAPER_WALLET_FILE), wallet);
  EXPECT_TRUE(rig.team.outcomes.empty());
}

TEST(PaperMarketBooking, UnwritableJournalLeavesEntryUnbooked) {
  kit::PaperRig rig;
  rig.settings.set("buy_interval_minutes", 5);
  EntryPause pause(rig.settings, rig.rt.clock());
  rig.city->entry_pause = &pause;
  rig.quote(MINT, 0.01);
  rig.quote(OTHER, 0.01);
  // One entry that succeeds, which starts the buy pause and gives the wallet file content to
  // compare.
  rig.automatic(OTHER);
  // Lifts the pause from the entry above. Otherwise the next one could be held back by the pause
  // and not reach the journal.
  pause.stop();
  const Json wallet = rig.storage->load_json(PAPER_WALLET_FILE, nullptr);
  const CityState before = rig.city->state;
  break_journal(rig);
  EXPECT_THROW(rig.automatic(MINT), JournalUnreadable);
  EXPECT_EQ(rig.city->state, before);
  EXPECT_EQ(rig.storage->load_json(PAPER_WALLET_FILE, nullptr), wallet);
  // The failed entry must leave none of its side effects: no entry time, no new pause and no quote
  // placed in the city's market.
  EXPECT_EQ(rig.paper->last_auto_entry().count(MINT), 0u);
  EXPECT_FALSE(pause.blocked());  // no pause behind an entry that does not exist
  EXPECT_EQ(rig.city->market.find(MINT), nullptr);
  // The pause is a local declared after the rig and is destroyed first, so the city must not be
  // left pointing to it.
  rig.city->entry_pause = nullptr;
}

// The buy pause restarts after an entry; when its save fails, the entry stands and the failure
// is reported as a warning.
TEST(PaperMarketBooking, UnsavableBuyPauseLeavesTheEntryStandingWithAWarning) {
  kit::PaperRig rig;
  // Settings whose save callback throws. Only the buy pause uses them; the rig trades with its own
  // settings.
  SharedSettings unsavable(Json{{"buy_interval_minutes", 5}},
                           [](const SharedSettings&) { throw std::runtime_error("settings disk full"); });
  EntryPause pause(unsavable, rig.rt.clock());
  rig.city->entry_pause = &pause;
  rig.quote(MINT, 0.01);
  EXPECT_NO_THROW(rig.automatic(MINT));
  EXPECT_EQ(rig.city->state.positions.size(), 1u);
  EXPECT_EQ(rig.journal_rows("OPEN").size(), 1u);
  bool warned = false;
  {
    // Events have their own mutex, which is held while the list is searched.
    std::lock_guard guard(rig.events_mutex);
    for (const Json& event : rig.events) {
      warned = warned || (event["type"] == "warning" &&
                          event["message"] == "Buy pause could not be saved: settings disk full");
    }
  }
  EXPECT_TRUE(warned);
  rig.city->entry_pause = nullptr;
}

TEST(PaperMarketBooking, UnwritableJournalKeepsThePositionHeld) {
  kit::PaperRig rig;
  rig.quote(MINT, 1.0, 1e12);
  hold(rig, MINT, 1000, 1000.0, false);
  rig.paper->persist();
  const Json wallet = rig.storage->load_json(PAPER_WALLET_FILE, nullptr);
  const CityState before = rig.city->state;
  break_journal(rig);
  EXPECT_THROW(rig.paper->close(MINT), JournalUnreadable);
  EXPECT_EQ(rig.city->state.cash, before.cash);
  EXPECT_EQ(rig.city->state.positions.size(), 1u);
  EXPECT_EQ(rig.storage->load_json(PAPER_WALLET_FILE, nullptr), wallet);
  EXPECT_TRUE(rig.team.outcomes.empty());
}

TEST(PaperMarketBooking, EntryGuardRunsFirst) {
  kit::PaperRig rig;
  rig.quote(MINT, 0.01);
  // The entry would otherwise be accepted, so the refusal comes from the guard, and its text must
  // reach the caller unchanged.
  rig.paper->set_entry_guard([] { throw ValueError("Disk space low; new entries are paused"); });
  EXPECT_EQ(refusal([&] { rig.manual(MINT); }), "Disk space low; new entries are paused");
  EXPECT_TRUE(rig.city->state.positions.empty());
}

// In a child process whose files may not grow beyond their present size (a full disk), runs
// `action`; the parent then restarts from the files and checks they equal what was there.
// The wallet without its pending row: a row the journal already holds, which a restart drops.
Json settled(Json wallet) {
  wallet.erase("pending_journal");
  return wallet;
}

// The child gets copies of the rig's memory but shares its files. Whatever the failed action does
// in memory ends with the child, and the parent sees only what reached the disk. The expected
// wallet is taken without its pending row, because the restart below drops it.
void with_full_disk(kit::PaperRig& rig, const std::function<void(kit::PaperRig&)>& action) {
  const Json wallet = settled(rig.storage->load_json(PAPER_WALLET_FILE, nullptr));
  const Json journal = rig.storage->account_journal("paper");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal ends the process at the first write past the limit. Ignored, the
    // write fails with an error that the booking has to handle.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 64;  // bytes: every state file write fails
    setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    try {
      action(rig);
      // Reached when the action returned normally. An exception is the expected end and gives 0,
      // so a booking that hides a failed write is caught by the exit code.
      code = 2;  // the booking claimed success
    } catch (const std::exception&) {
      code = 0;
    }
    // Leaves at once, without running destructors or exit handlers that belong to the parent's
    // test run.
    _exit(code);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Rules out a child ended by a signal, for which the exit status would have no meaning.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  rig.open();
  EXPECT_EQ(rig.storage->load_json(PAPER_WALLET_FILE, nullptr), wallet);
  EXPECT_EQ(rig.storage->account_journal("paper"), journal);
}

TEST(PaperMarketBooking, FullDiskDuringEntryAndCloseChangesNothing) {
  kit::PaperRig rig;
  rig.quote(MINT, 0.01);
  rig.quote(OTHER, 1.0, 1e12);
  rig.manual(MINT);
  const CityState before = rig.city->state;
  with_full_disk(rig, [](kit::PaperRig& r) { r.manual(OTHER); });
  // The helper has restarted the rig by now, so this compares the account as read back from the
  // files.
  EXPECT_EQ(rig.city->state.positions, before.positions);
  EXPECT_DOUBLE_EQ(rig.city->state.cash, before.cash);
  with_full_disk(rig, [](kit::PaperRig& r) { r.paper->close(MINT); });
  EXPECT_EQ(rig.city->state.positions, before.positions);
  EXPECT_DOUBLE_EQ(rig.city->state.cash, before.cash);
}

TEST(PaperMarketBooking, RestartFinishesABookingCutOffBeforeItsJournalRow) {
  kit::PaperRig rig;
  rig.quote(MINT, 1.0, 1e12);
  hold(rig, MINT, 1000, 1000.0, true);
  rig.paper->persist();
  // The journal as it was before the sale, put back further down to undo the append.
  const Json journal_before = rig.storage->account_journal("paper");
  ASSERT_TRUE(rig.paper->close(MINT).has_value());
  // Cut the process off between the wallet write and the journal append: the wallet holds
  // the account after the sale and the row it owes, the journal does not have the row yet.
  Json row = rig.storage->account_journal("paper").back();
  // The journaled row carries these two members; the owed row is written without them and is
  // recognised by its fill_id.
  for (const char* key : {"id", "timestamp"}) {
    row.erase(key);
  }
  Json wallet = rig.storage->load_json(PAPER_WALLET_FILE, nullptr);
  wallet["pending_journal"] = Json::array({row});
  rig.storage->save_json(PAPER_WALLET_FILE, wallet);
  rig.storage->save_json("journal_paper.json", journal_before);
  // A new Storage over the same root, so that the restart works from the two files as rewritten
  // here.
  rig.storage = std::make_unique<Storage>(rig.rt.root(), rig.rt.clock());

  rig.open();
  ASSERT_EQ(rig.journal_rows("CLOSE").size(), 1u);
  // The same fill_id shows that the restart appended the owed row itself and did not sell the
  // position a second time.
  EXPECT_EQ(rig.journal_rows("CLOSE")[0]["fill_id"], row["fill_id"]);
  EXPECT_TRUE(rig.city->state.positions.empty());
  EXPECT_FALSE(rig.storage->load_json(PAPER_WALLET_FILE, nullptr).contains("pending_journal"));
  rig.open();  // the row is not appended twice
  EXPECT_EQ(rig.journal_rows("CLOSE").size(), 1u);

  // A pending row the journal already holds is dropped without a second row.
  wallet = rig.storage->load_json(PAPER_WALLET_FILE, nullptr);
  wallet["pending_journal"] = Json::array({row});
  rig.storage->save_json(PAPER_WALLET_FILE, wallet);
  rig.open();
  EXPECT_EQ(rig.journal_rows("CLOSE").size(), 1u);
}

TEST(PaperMarketBooking, KilledWhileClosingEveryPositionIsHeldOrClosedOnce) {
  // A fixed seed repeats the same waits from run to run, though where the child is when it dies
  // still depends on scheduling.
  std::mt19937 rng(20261215);
  for (int round = 0; round < 6; ++round) {
    kit::PaperRig rig;
    std::vector<std::string> mints;
    for (int i = 0; i < 8; ++i) {
      mints.push_back(kit::numbered_mint("Kill", i));
      hold(rig, mints.back(), 100, 100.0, true);
      rig.quote(mints.back(), 0.5, 1e12);  // every position is below its stop
    }
    // The parent restarts from the files, so the eight holdings have to be there before the child
    // begins to sell.
    rig.paper->persist();
    const double cash_before = rig.city->state.cash;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      rig.paper->tick();
      _exit(0);
    }
    // Up to 60 ms, so that the kill can fall before, between or after the writes of the tick.
    std::uniform_int_distribution<int> wait_us(0, 60000);
    usleep(static_cast<useconds_t>(wait_us(rng)));
    // SIGKILL cannot be caught, so no cleanup runs in the child. If it has finished already, it
    // stays unreaped until waitpid and its process id cannot have gone to another process.
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);

    rig.open();  // restart: a pending booking is finished
    const std::vector<Json> closes = rig.journal_rows("CLOSE");
    double credited = 0.0;
    for (const std::string& mint : mints) {
      int rows = 0;
      for (const Json& row : closes) {
        if (row["mint"] == mint) {
          ++rows;
          credited += row["proceeds_usd"].get<double>();
        }
      }
      const bool held = find_if(rig.city->state.positions.begin(), rig.city->state.positions.end(),
                                [&](const Position& p) { return p.symbol == mint; }) != rig.city->state.positions.end();
      // Held with no row or sold with one. Held with a row would mean a sale that a later tick
      // repeats; sold without one would be a sale lost from the journal.
      EXPECT_TRUE((held && rows == 0) || (!held && rows == 1)) << "round " << round << " " << mint << " held " << held
                                                               << " rows " << rows;
    }
    // Ties the cash to the journal: it may have grown by the proceeds of the rows found and by
    // nothing else, however many sales got through.
    EXPECT_NEAR(rig.city->state.cash, cash_before + credited, 1e-6) << "round " << round;
  }
}

}  // namespace
}  // namespace paper_market_test
}  // namespace tavrin
