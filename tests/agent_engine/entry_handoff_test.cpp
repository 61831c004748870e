/*
 * Drives a reviewed BUY through the entry hand-off and checks what comes out: the outcome, the
 * route state, the published events, the orders sent and the pending-buy record. HandoffFixture
 * joins a real LiveAgentEngine, Storage and EntryHandoff to a fake market, a scripted executor and
 * fake services; a test changes those fakes or the settings, calls run() and then reads
 * messages(), state() and the executor's orders. The tests follow the path of a buy: trade size
 * and fee floor, the waiting gates, the live order with its confirmation and recording, and last
 * the refresh at the current price. The rule that recurs is that a submitted buy of unknown fate
 * stays pending and blocks another one, while a buy that failed for certain frees the way.
 */
#include "agent_engine/entry_handoff.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent_engine/entry_checks.h"
#include "agent_engine/live_buy.h"
#include "agent_engine/live_engine.h"
#include "agent_engine/trading_hours.h"
#include "handoff_fakes.h"
#include "kit/recording_advisory.h"
#include "kit/test_runtime.h"

namespace tavrin::handoff_test {

// Builds an engine that publishes its events to `sink`. The settings are captured by reference, so
// they must outlive the engine, which asks for them anew through the callback; a test can
// therefore change them after construction and the next read sees it.
std::shared_ptr<LiveAgentEngine> make_engine(EngineMarket& market, LiveExecutor& executor, SharedSettings& settings,
                                             std::function<void(const Json&)> sink, Runtime& runtime,
                                             Storage& storage) {
  // Static so that it outlives the engines built here. They all share this one instance, so a test
  // must not rely on what it has recorded.
  static kit::RecordingAdvisory advisory;
  EngineContext context{runtime, storage, advisory, [](std::string_view, std::string_view) {}, {}, {}, {}};
  return std::make_shared<LiveAgentEngine>(Config{}, market, executor,
                                           [&settings]() -> SharedSettings& { return settings; }, std::move(sink),
                                           std::move(context));
}

void flush_events(LiveAgentEngine& engine) { engine.flush_events(); }

namespace entry_handoff_test {
namespace {

const std::string MINT = "Mint1111111111111111111111111111111111111111";

// Everything one hand-off needs, on a clock that starts at T0. Settings go in through the
// constructor when the review must already know them; a change made to `settings` after review()
// was first called counts as a change made after the review.
struct HandoffFixture {
  explicit HandoffFixture(Json settings_record = live_settings())
      : rt(T0),
        storage(rt.root(), rt.clock()),
        settings(std::move(settings_record)),
        market(rt.clock()),
        services(market, storage, rt.env()) {
    // The quote history comes first: without a rising price the current-price refresh would
    // decline the entry before an order is reached.
    market.rising(MINT);
    engine = make_engine(market, executor, settings, [this](const Json& e) { record(e); }, rt.runtime(), storage);
    handoff = std::make_unique<EntryHandoff>(*engine, services);
  }
  // Creates the review on first use and hands out the same one afterwards. The delay lets a test
  // arrange the market first, and calling it early, as the refusal table does, fixes the reviewed
  // settings before they are changed. The account is read at that first call too.
  ReviewRig& review() {
    if (!rig) {
      rig = std::make_unique<ReviewRig>(market, settings, MINT, settings.text("account", "paper"));
    }
    return *rig;
  }
  // Runs the hand-off on the calling thread, so the outcome is final when this returns. The view
  // is built from the shared rig, which is why tests can read the route, the approval and the
  // review rows from review() afterwards.
  HandoffOutcome run() {
    EntryReview view = review().view();
    return handoff->hand_off(view);
  }
  // The engine's event sink. It takes the lock because events may be delivered on a thread other
  // than the test's.
  void record(const Json& event) {
    std::lock_guard guard(lock);
    events_.push_back(event);
  }
  std::vector<Json> events() {
    // Flushing has to come before locking: record() takes this same non-recursive mutex, so a
    // flush made while holding it could never finish.
    engine->flush_events();
    std::lock_guard guard(lock);
    return events_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const Json& event : events()) {
      out.push_back(event["message"].get<std::string>());
    }
    return out;
  }
  // Finds the first event whose message starts with `prefix`, or nothing. Tests that dereference
  // the result directly depend on the event being there; where a message occurs twice, as the
  // momentum confirmation does, this is the earlier one.
  std::optional<Json> event_with(std::string_view prefix) {
    for (const Json& event : events()) {
      if (event["message"].get<std::string>().rfind(prefix, 0) == 0) {
        return event;
      }
    }
    return std::nullopt;
  }
  // Returns a copy taken inside with(), so assertions compare a snapshot and a later hand-off does
  // not alter it. The unconfirmed-buy test uses this to compare the state before and after a
  // second attempt.
  EntryState state() {
    return engine->entries().with([](const EntryState& s) { return s; });
  }

  // Declaration order matters. The runtime comes first because storage, market and services are
  // built from its root, clock and environment. The engine, hand-off and rig come last, so they
  // are destroyed first, while the mutex and event list used by the sink still exist.
  kit::TestRuntime rt;
  Storage storage;
  SharedSettings settings;
  HandoffMarket market;
  ScriptedExecutor executor;
  FakeServices services;
  std::mutex lock;
  std::vector<Json> events_;
  std::shared_ptr<LiveAgentEngine> engine;
  std::unique_ptr<EntryHandoff> handoff;
  std::unique_ptr<ReviewRig> rig;
};

// Matches the whole message, unlike count_prefix() and event_with(), which compare only its
// beginning.
bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

std::size_t count_prefix(const std::vector<std::string>& list, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), [&](const std::string& message) {
    return message.rfind(prefix, 0) == 0;
  }));
}

// Turns a throwing check into a comparable value: the exception's text, or the marker "<no
// refusal>" when the action returns. One EXPECT_EQ can then cover passing and refused rows of a
// table. Anything not derived from std::exception goes through and fails the test.
std::string refusal(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no refusal>";
}

// ---- size, fee floor and compared settings ------------------------------------------------

TEST(EntryHandoffTradeSize, AmountCapAndSolPrice) {
  // A fixed price of 250 USD per SOL keeps the amounts round. In the table below, 25.0000000005
  // against a cap of 25 passes as rounding noise, while 25.01 is refused. Without a cap setting
  // the amount serves as its own cap, so 40 passes.
  const auto price = []() -> std::optional<double> { return 250.0; };
  const struct {
    const char* name;
    Json settings;
    const char* error;  // empty: passes
  } cases[] = {
      {"defaults", Json::object(), ""},
      {"within the tolerance", Json{{"ai_trade_usd", 25.0000000005}, {"max_ai_trade_usd", 25}}, ""},
      {"a cent above the cap", Json{{"ai_trade_usd", 25.01}, {"max_ai_trade_usd", 25}},
       "AI trade amount $25.01 exceeds the $25.00 safety cap."},
      {"zero amount", Json{{"ai_trade_usd", 0}}, "AI trade amount must be greater than $0."},
      {"unreadable amount reads 0", Json{{"ai_trade_usd", "lots"}}, "AI trade amount must be greater than $0."},
      {"zero cap", Json{{"ai_trade_usd", 10}, {"max_ai_trade_usd", 0}}, "AI trade safety cap must be greater than $0."},
      {"cap defaults to the amount", Json{{"ai_trade_usd", 40}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal([&] { fixed_trade_size(c.settings, price); }), std::string(*c.error ? c.error : "<no refusal>"))
        << c.name;
  }
  // Both figures are converted at the same price: 25 / 250 = 0.1 SOL for the order and 50 / 250 =
  // 0.2 SOL for the cap.
  const FixedTradeSize size = fixed_trade_size(Json{{"ai_trade_usd", 25}, {"max_ai_trade_usd", 50}}, price);
  EXPECT_DOUBLE_EQ(size.amount_usd, 25.0);
  EXPECT_DOUBLE_EQ(size.amount_sol, 0.1);
  EXPECT_DOUBLE_EQ(size.cap_sol, 0.2);
  EXPECT_DOUBLE_EQ(size.sol_price, 250.0);
  // A missing, a zero and a negative price end in the same refusal. Dividing by zero would give an
  // infinite amount, and a negative price would give a negative one.
  for (std::optional<double> bad : {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-3.0)}) {
    EXPECT_EQ(refusal([&] { fixed_trade_size(Json::object(), [bad] { return bad; }); }),
              "Could not get a current SOL/USD price; trade was blocked for safety.");
  }
}

TEST(EntryHandoffTradeSize, FeeFloorRefusesTargetsThatDoNotPayTheRoundTrip) {
  // The floor for these inputs is 1.21 %. A target of 1.2 % lies just below it and is refused,
  // 1.25 % lies above and passes. The message rounds to one decimal, which is why target and cost
  // both read 1.2% there.
  EXPECT_NEAR(fee_floor(0.0001, 0.1), 0.0121, 1e-12);
  EXPECT_EQ(fee_floor_refusal(Json{{"take_profit_pct", 0.012}}, 0.0001, 0.1).value_or(""),
            "BUY blocked: take-profit 1.2% does not cover estimated minimum round-trip costs 1.2%; review order "
            "size/fees and target.");
  EXPECT_FALSE(fee_floor_refusal(Json{{"take_profit_pct", 0.0125}}, 0.0001, 0.1).has_value());
  EXPECT_FALSE(fee_floor_refusal(Json::object(), 0.0001, 0.1).has_value());  // default 2 %
}

TEST(EntryHandoffSettings, EveryComparedKeyCancelsAndOthersDoNot) {
  const Json base = live_settings();
  // Walks the list the code itself compares, so a key added to it is covered without touching this
  // test. The value "changed" differs from the base record whether the key was there before or
  // not, and the result must name exactly that key.
  for (std::string_view key : SUBMISSION_COMPARED_KEYS) {
    Json changed = base;
    changed[std::string(key)] = "changed";
    EXPECT_EQ(changed_trading_setting(changed, base).value_or(""), key);
    Json removed = changed;
    removed.erase(std::string(key));
    // A key missing from the base record and then erased again leaves both records equal: absent
    // on both sides is no change. For keys the base does contain, removal is not asserted here.
    if (!base.contains(key)) {
      EXPECT_FALSE(changed_trading_setting(removed, base).has_value()) << key;
    }
  }
  // Keys outside the compared list, including the underscore keys that carry the decision, must
  // not cancel a buy, since they can differ without the trade being a different one.
  Json other = base;
  other["claude_advisory_enabled"] = true;
  other["_entry_reason"] = "x";
  EXPECT_FALSE(changed_trading_setting(other, base).has_value());
}

TEST(EntryHandoffSettings, MarketDataMode) {
  // An explicit mode wins over the stream switch, so "public_first" with the stream set to "true"
  // stays public first. With no mode given, the switch decides: "TRUE" in capitals turns the
  // stream on, while "yes" does not count and leaves the default.
  const struct {
    std::optional<std::string> mode;
    std::optional<std::string> stream;
    const char* expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "public_first"},
      {std::nullopt, "TRUE", "pumpportal_stream"},
      {std::nullopt, "yes", "public_first"},
      {"public_first", "true", "public_first"},
      {"pumpportal_stream", std::nullopt, "pumpportal_stream"},
  };
  for (const auto& c : cases) {
    // Answers the mode for its own variable name and the stream value for any other name, so this
    // test does not pin down the name of the second variable.
    const auto env = [&](std::string_view name) -> std::optional<std::string> {
      return name == "TAVRIN_MARKET_DATA_MODE" ? c.mode : c.stream;
    };
    EXPECT_EQ(market_data_mode(env), c.expected);
  }
}

TEST(EntryHandoffSettings, SubmissionSettingsCarryTheDecision) {
  // The decision carries no strategy of its own at first, so the strategy name falls back to the
  // opportunity's strat signal and becomes "thestrat". With no calibration present the raw and the
  // entry probability are both 0.7, a missing plan is stored as null and a missing calibration as
  // an empty object.
  TradeDecision decision("M", Action::BUY, 0.7, "Setup confirmed");
  decision.extras.set("features", Json{{"volatility_score", 5}});
  Opportunity opp;
  opp.strat_signal = "buy";
  const Json submission = submission_settings(Json{{"account", "live"}}, decision, opp);
  EXPECT_EQ(submission["account"], "live");
  EXPECT_EQ(submission["_entry_strategy"], "thestrat");
  EXPECT_EQ(submission["_raw_probability"], 0.7);
  EXPECT_EQ(submission["_entry_probability"], 0.7);
  EXPECT_EQ(submission["_entry_reason"], "Setup confirmed");
  EXPECT_TRUE(submission["_entry_plan"].is_null());
  EXPECT_EQ(submission["_entry_features"], Json({{"volatility_score", 5}}));
  EXPECT_EQ(submission["_entry_calibration"], Json::object());
  // A strategy named by the decision takes precedence over the strat signal, which is still set on
  // the opportunity.
  decision.extras.set("strategy", "momentum_breakout");
  EXPECT_EQ(submission_settings(Json::object(), decision, opp)["_entry_strategy"], "momentum_breakout");
}

// ---- gates ---------------------------------------------------------------------------------

TEST(EntryHandoffGates, EachGateStopsAsWaitingWithItsEvent) {
  // Each row switches one gate against otherwise passing live settings. `pause` and `live_enabled`
  // go to the fakes, not to the settings, because the entry timer and the executor decide these
  // two. The route reason and the published message are different texts and are checked
  // separately.
  const struct {
    const char* name;
    Json settings;
    bool pause;
    bool live_enabled;
    HandoffEnd end;
    const char* route_reason;
    const char* message;
    const char* type;
  } cases[] = {
      {"auto trading off", Json{{"bot_enabled", false}}, false, true, HandoffEnd::AutoTradingOff,
       "Strategy qualified; automatic trading is OFF", "BUY signal recorded; auto trading is OFF, no order sent",
       "pipeline"},
      {"paused", Json{{"auto_trading_paused", true}}, false, true, HandoffEnd::Paused,
       "Automatic entries paused; candidate will be re-evaluated on resume",
       "BUY decision queued; Pause Auto Trading is ON, no order sent. Candidate will be re-evaluated when trading "
       "resumes.",
       "pipeline"},
      {"entry timer", Json::object(), true, true, HandoffEnd::Paused,
       "Automatic entries paused; candidate will be re-evaluated on resume",
       "BUY decision queued; Pause Auto Trading is ON, no order sent. Candidate will be re-evaluated when trading "
       "resumes.",
       "pipeline"},
      {"live disabled", Json::object(), false, false, HandoffEnd::LiveDisabled, "Live execution is disabled",
       "LIVE BUY NOT SUBMITTED: live execution is disabled. Enable it in Settings, then restart/re-enable the agent.",
       "error"},
      {"outside hours (live)", Json{{"trading_24_7", false}, {"trading_start", "03:00"}, {"trading_stop", "03:00"}},
       false, true, HandoffEnd::OutsideHours, "Outside configured trading hours; automatic re-evaluation continues",
       "LIVE BUY NOT SUBMITTED: outside configured trading hours; signal will be re-evaluated automatically when the "
       "schedule allows trading.",
       "warning"},
      {"outside hours (paper)",
       Json{{"account", "paper"}, {"trading_24_7", false}, {"trading_start", "03:00"}, {"trading_stop", "03:00"}},
       false, true, HandoffEnd::OutsideHours, "Outside configured trading hours; automatic re-evaluation continues",
       "LIVE BUY NOT SUBMITTED: outside configured trading hours; signal will be re-evaluated automatically when the "
       "schedule allows trading.",
       "warning"},
  };
  for (const auto& c : cases) {
    Json settings = live_settings();
    settings.merge_patch(c.settings);
    // Equal start and stop times leave a window that does not cover T0, unless the machine's local
    // time at T0 happens to read 03:00. The window then moves to 04:00, so the outside-hours rows
    // hold in any time zone.
    if (c.settings.contains("trading_start") && local_hhmm(T0) == "03:00") {
      settings["trading_start"] = settings["trading_stop"] = "04:00";
    }
    HandoffFixture f(settings);
    f.services.pause_running = c.pause;
    f.executor.live = c.live_enabled;
    const HandoffOutcome out = f.run();
    EXPECT_EQ(out.end, c.end) << c.name;
    EXPECT_EQ(out.route_state, ROUTE_WAITING) << c.name;
    EXPECT_EQ(out.reason, c.route_reason) << c.name;
    EXPECT_EQ(f.review().route.reason(), c.route_reason) << c.name;
    EXPECT_TRUE(f.executor.orders().empty()) << c.name;
    EXPECT_TRUE(f.review().approval.is_object()) << c.name;  // the approval is captured first
    const std::vector<Json> events = f.events();
    // Exactly one event: the hand-off stops at the first closed gate, so neither the size message
    // nor a later gate's message may appear.
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0]["message"], c.message) << c.name;
    EXPECT_EQ(events[0]["type"], c.type) << c.name;
    // A waiting candidate has not claimed the pending flag. If it had, it would block buys
    // although no order exists.
    EXPECT_FALSE(f.state().live_buy_pending) << c.name;
  }
}

TEST(EntryHandoffGates, SignalExtrasSayWhichAccountTheSignalIsFor) {
  for (const char* account : {"live", "paper"}) {
    Json settings = live_settings();
    settings["account"] = account;
    // Switching automatic trading off ends the run at its first gate, so the signal is the single
    // event and at(0) finds it for both accounts.
    settings["bot_enabled"] = false;
    HandoffFixture f(settings);
    f.run();
    const Json event = f.events().at(0);
    EXPECT_EQ(event["bot"], "DECISION");
    EXPECT_EQ(event["extra"]["paper_signal"], std::string(account) == "paper");
    EXPECT_EQ(event["extra"]["confidence"], 0.7);
    EXPECT_EQ(event["extra"]["reason"], "Setup confirmed");
  }
}

// ---- the live buy --------------------------------------------------------------------------

TEST(EntryHandoffLiveBuy, ConfirmedBuyIsRecordedWithItsEventsInOrder) {
  HandoffFixture f;
  const HandoffOutcome out = f.run();
  ASSERT_EQ(out.end, HandoffEnd::LiveConfirmed) << out.reason;
  EXPECT_EQ(out.route_state, ROUTE_READY);
  EXPECT_TRUE(out.entered_or_pending());
  EXPECT_EQ(out.signature, f.executor.signature);
  // Compares the complete list, so a missing, additional or reordered event fails. The order shows
  // the path: size first, then the refresh at the current price, then the gate, and the submission
  // only after all of these passed.
  EXPECT_EQ(f.messages(),
            (std::vector<std::string>{"Fixed size locked: $25.00 \xE2\x89\x88 0.100000 SOL",
                                      "CURRENT-PRICE ENTRY approved at $0.01; refreshed stop/target, costs and risk",
                                      "Entry gate passed",
                                      "LIVE BUY: submitting order to PumpPortal; awaiting transaction signature",
                                      "LIVE BUY: transaction submitted; waiting for confirmed on-chain status"}));
  const std::vector<TradeOrder> orders = f.executor.orders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].mint, MINT);
  EXPECT_EQ(orders[0].action, "buy");
  // The order is sized in SOL, not dollars: 25 USD is 0.1 SOL here. The same 0.1 is passed as the
  // most the buy may spend.
  EXPECT_DOUBLE_EQ(orders[0].amount.get<double>(), 0.1);
  EXPECT_EQ(orders[0].slippage_pct, 12.0);
  EXPECT_EQ(orders[0].max_buy_sol, 0.1);
  // Confirmation was asked for once, with a limit of one second. A buy not confirmed by then takes
  // the pending path and does not hold up the hand-off.
  EXPECT_EQ(f.executor.confirm_timeouts(), std::vector<double>{1.0});
  ASSERT_EQ(f.services.recorded.size(), 1u);
  const ConfirmedBuy& buy = f.services.recorded[0];
  EXPECT_EQ(buy.signature, f.executor.signature);
  EXPECT_DOUBLE_EQ(buy.amount_usd, 25.0);
  EXPECT_DOUBLE_EQ(buy.price, 0.01);
  // The recorded settings carry the review's work id and the gate's verdict along with the
  // decision, so the journal entry can be traced to the review that caused it.
  EXPECT_EQ(buy.settings["_entry_features"]["room_work_id"], "work-1");
  EXPECT_TRUE(buy.settings["_entry_features"]["entry_gate"]["passed"].get<bool>());
  EXPECT_EQ(buy.settings["_entry_reason"], "Setup confirmed");
  // Once the buy is recorded, all three traces of it must go: the flag, the in-memory record and
  // the file. One left behind would keep blocking buys or make a restart look for a finished
  // transaction. The entry time is kept in seconds, hence T0 / 1000.
  const EntryState state = f.state();
  EXPECT_FALSE(state.live_buy_pending);
  EXPECT_TRUE(state.pending_buy.is_null());
  EXPECT_DOUBLE_EQ(state.last_entry_by_mint.at(MINT), static_cast<double>(T0) / 1000.0);
  EXPECT_TRUE(f.services.pending_file().is_null());
  EXPECT_EQ(f.market.status(MINT), "Buy submitted \xE2\x80\x94 waiting for on-chain confirmation");
  const Json submitting = *f.event_with("LIVE BUY: submitting");
  EXPECT_EQ(submitting["extra"]["slippage_pct"], 12.0);
  EXPECT_EQ(submitting["bot"], "EXECUTION");
  const Json submitted = *f.event_with("LIVE BUY: transaction submitted");
  EXPECT_EQ(submitted["extra"]["status"], "submitted_not_confirmed");
}

TEST(EntryHandoffLiveBuy, MomentumPrimaryAddsItsVetoBeforeAndAfterTheGate) {
  Json settings = live_settings();
  settings["primary_strategy"] = "momentum_breakout";
  HandoffFixture f(settings);
  const HandoffOutcome out = f.run();
  ASSERT_EQ(out.end, HandoffEnd::LiveConfirmed) << out.reason;
  // The momentum check appears twice: before the refresh, and again after the gate immediately
  // ahead of the order, because the measurements can turn while the other checks run. Only the
  // beginnings of the messages are compared, since some go on with amounts and prices.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"RISK", "Fixed size locked: "},
      {"MOMENTUM ENTRY", "Momentum entry confirmed"},
      {"EXECUTION", "CURRENT-PRICE ENTRY approved at "},
      {"EXECUTION", "Entry gate passed"},
      {"MOMENTUM ENTRY", "Momentum entry confirmed"},
      {"EXECUTION", "LIVE BUY: submitting order"},
      {"EXECUTION", "LIVE BUY: transaction submitted"}};
  const std::vector<Json> events = f.events();
  ASSERT_EQ(events.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i]["bot"], expected[i].first) << i;
    EXPECT_EQ(events[i]["message"].get<std::string>().rfind(expected[i].second, 0), 0u) << events[i]["message"];
  }
  const Json veto = *f.event_with("Momentum entry");
  EXPECT_EQ(veto["extra"]["approved"], true);
  EXPECT_EQ(veto["extra"]["account"], "live");
  EXPECT_TRUE(veto["extra"]["momentum_entry"].contains("observation_count"));
}

TEST(EntryHandoffLiveBuy, UnconfirmedAfterOneSecondStaysPendingAndIsNeverResubmitted) {
  // A timeout and an RPC error mean the same for the buy: the transaction was sent and may still
  // land. Both must end as pending, never as failed, or a second buy could follow the first.
  for (Confirm confirm : {Confirm::NotYet, Confirm::RpcError}) {
    HandoffFixture f;
    f.executor.confirm = confirm;
    const HandoffOutcome out = f.run();
    ASSERT_EQ(out.end, HandoffEnd::LivePending) << out.reason;
    EXPECT_EQ(out.route_state, ROUTE_PENDING);
    EXPECT_TRUE(out.entered_or_pending());
    const std::string text = "transaction " + f.executor.signature +
                             " was submitted but is not confirmed yet. Tavrin will keep checking this signature and "
                             "will not submit a duplicate buy.";
    const std::vector<std::string> messages = f.messages();
    EXPECT_TRUE(contains(messages, "LIVE BUY SUBMITTED BUT NOT YET CONFIRMED: " + text));
    EXPECT_EQ(count_prefix(messages, "LIVE BUY NOT EXECUTED"), 0u);
    const Json warning = *f.event_with("LIVE BUY SUBMITTED BUT NOT YET CONFIRMED");
    EXPECT_EQ(warning["type"], "warning");
    EXPECT_EQ(warning["extra"]["stage"], "confirmation_unknown");
    EXPECT_EQ(warning["extra"]["do_not_resubmit"], true);
    // The extra detail exists only when the confirmation call itself reported an error; a plain
    // timeout has nothing to add.
    EXPECT_EQ(warning["extra"].contains("detail"), confirm == Confirm::RpcError);
    // The review's own record must say the same as the events: submitted but not filled. A reader
    // who took it for a fill would count a position that may never exist.
    const Json pending_row = f.review().rows.back();
    EXPECT_EQ(pending_row["kind"], "order_pending");
    EXPECT_EQ(pending_row["payload"]["reason"], "BUY_CONFIRMATION_PENDING: " + text);
    EXPECT_EQ(pending_row["payload"]["submitted"], true);
    EXPECT_EQ(pending_row["payload"]["filled"], false);
    // The status line holds at most 170 characters of the text, so the expected value is cut the
    // same way.
    EXPECT_EQ(f.market.status(MINT), "Buy pending confirmation \xE2\x80\x94 " + first_characters(text, 170));
    // The flag blocks further buys, and the record keeps what is needed to finish this one later:
    // the signature, the amount and the submission settings with the decision in them.
    const EntryState state = f.state();
    EXPECT_TRUE(state.live_buy_pending);
    EXPECT_EQ(state.pending_buy["signature"], f.executor.signature);
    EXPECT_EQ(state.pending_buy["amount_usd"], 25.0);
    EXPECT_EQ(state.pending_buy["settings"]["_entry_strategy"], "momentum");
    // Written before the submission's outcome was known, so a restart finds it.
    const Json file = f.services.pending_file();
    EXPECT_EQ(file["signature"], f.executor.signature);
    EXPECT_EQ(file["mint"], MINT);
    EXPECT_DOUBLE_EQ(file["amount_sol"].get<double>(), 0.1);
    EXPECT_DOUBLE_EQ(file["submitted_at"].get<double>(), static_cast<double>(T0) / 1000.0);
    EXPECT_TRUE(f.services.recorded.empty());

    // A second automatic buy of another review is refused and the first stays pending.
    f.market.rising("Mint2222222222222222222222222222222222222222");
    ReviewRig second(f.market, f.settings, "Mint2222222222222222222222222222222222222222", "live");
    EntryReview view = second.view();
    // Room for two positions keeps the capacity limit out of the way, so the refusal below can
    // come only from the pending buy. The review is renewed afterwards so that the changed setting
    // does not cancel it first.
    f.settings.merge(Json{{"max_open_positions", 2}});
    second.renew();
    const HandoffOutcome again = f.handoff->hand_off(view);
    EXPECT_EQ(again.end, HandoffEnd::LiveFailed);
    EXPECT_EQ(again.reason, LIVE_BUY_PENDING_BLOCK);
    EXPECT_EQ(f.executor.orders().size(), 1u);
    // The refused attempt must leave the first buy's state and file exactly as they were. Clearing
    // or overwriting them would lose the signature still being waited for.
    const EntryState after = f.state();
    EXPECT_TRUE(after.live_buy_pending);
    EXPECT_EQ(after.pending_buy, state.pending_buy);
    EXPECT_EQ(f.services.pending_file(), file);
  }
}

TEST(EntryHandoffLiveBuy, OnlyADefiniteOnChainFailureFailsASubmittedBuy) {
  HandoffFixture f;
  // A failure reported by the chain is final, unlike a timeout: nothing was bought and nothing can
  // still arrive. The flag, the record and the file are therefore cleared and the next buy may go
  // ahead.
  f.executor.confirm = Confirm::OnChainFailure;
  const HandoffOutcome out = f.run();
  EXPECT_EQ(out.end, HandoffEnd::LiveFailed);
  EXPECT_EQ(out.route_state, ROUTE_BLOCKED);
  const std::string text = "Solana transaction failed on-chain: {\"InstructionError\":[2,\"Custom\"]}";
  EXPECT_TRUE(contains(f.messages(), "LIVE BUY NOT EXECUTED: " + text));
  const EntryState state = f.state();
  EXPECT_FALSE(state.live_buy_pending);
  EXPECT_TRUE(state.pending_buy.is_null());
  EXPECT_TRUE(f.services.pending_file().is_null());
  EXPECT_EQ(f.market.status(MINT), "Buy failed \xE2\x80\x94 " + first_characters(text, 180));
}

TEST(EntryHandoffLiveBuy, SubmissionFailuresPublishBothErrorsAndFreeTheNextBuy) {
  // The executor can answer with a refusal or throw. Both must take the same path, so every check
  // in the loop is shared and only the source of the text differs.
  const struct {
    const char* name;
    std::optional<std::string> refusal;
    std::optional<std::string> crash;
  } cases[] = {
      {"refused", "New entries paused: disk space is low", std::nullopt},
      {"raising", std::nullopt, "connection reset by peer"},
  };
  for (const auto& c : cases) {
    HandoffFixture f;
    f.executor.refusal = c.refusal;
    f.executor.crash = c.crash;
    const HandoffOutcome out = f.run();
    const std::string text = c.refusal ? *c.refusal : *c.crash;
    EXPECT_EQ(out.end, HandoffEnd::LiveFailed) << c.name;
    EXPECT_EQ(out.reason, text) << c.name;
    EXPECT_EQ(out.route_state, ROUTE_BLOCKED) << c.name;
    const std::vector<std::string> messages = f.messages();
    EXPECT_TRUE(contains(messages, "LIVE BUY FAILED during order submission: " + text)) << c.name;
    EXPECT_TRUE(contains(messages, "LIVE BUY NOT EXECUTED: " + text)) << c.name;
    // One failure gives two events with different stages: the submission step reports that sending
    // failed, then the outer handler reports that the buy as a whole did not take place.
    EXPECT_EQ(f.event_with("LIVE BUY FAILED")->at("extra")["stage"], "submit/sign/send") << c.name;
    EXPECT_EQ(f.event_with("LIVE BUY NOT EXECUTED")->at("extra")["stage"], "precheck_or_submission") << c.name;
    EXPECT_FALSE(f.state().live_buy_pending) << c.name;
    // No signature came back, so there is nothing to ask the chain about and nothing worth finding
    // after a restart.
    EXPECT_TRUE(f.executor.confirm_timeouts().empty()) << c.name;
    EXPECT_TRUE(f.services.pending_file().is_null()) << c.name;
  }
}

TEST(EntryHandoffLiveBuy, ConfirmedBuyWhoseRecordingFailsIsReportedExecutedAndKept) {
  HandoffFixture f;
  // The purchase is real here, only its journal entry fails. Reporting it as not executed would
  // hide tokens that were paid for, so the outcome still counts as entered and the error names
  // both the signature and the cause.
  f.services.record_failure = "journal is not writable";
  const HandoffOutcome out = f.run();
  EXPECT_EQ(out.end, HandoffEnd::LiveRecordFailed);
  EXPECT_TRUE(out.entered_or_pending());
  const std::vector<std::string> messages = f.messages();
  EXPECT_EQ(count_prefix(messages, "LIVE BUY NOT EXECUTED"), 0u);
  const std::optional<Json> error = f.event_with("LIVE BUY EXECUTED, RECORDING FAILED: ");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ((*error)["type"], "error");
  EXPECT_EQ((*error)["extra"]["signature"], f.executor.signature);
  EXPECT_NE((*error)["message"].get<std::string>().find(f.executor.signature), std::string::npos);
  EXPECT_NE((*error)["message"].get<std::string>().find("journal is not writable"), std::string::npos);
  const EntryState state = f.state();
  EXPECT_TRUE(state.live_buy_pending);  // no second buy while it is unrecorded
  // The `confirmed` mark tells this record apart from one whose fate is unknown: what remains is
  // the recording, not the confirmation. The file keeps the signature for the same purpose.
  EXPECT_EQ(state.pending_buy["confirmed"], true);
  EXPECT_EQ(f.services.pending_file()["signature"], f.executor.signature);
}

TEST(EntryHandoffLiveBuy, PendingFileFailureIsReportedAndTheBuyGoesOn) {
  HandoffFixture f;
  f.services.pending_save_failure = "disk full";
  // Leaving the buy unconfirmed keeps it pending, which shows that the flag in memory still blocks
  // a second buy even though the file could not be written.
  f.executor.confirm = Confirm::NotYet;
  EXPECT_EQ(f.run().end, HandoffEnd::LivePending);
  EXPECT_TRUE(contains(f.messages(), "Pending live buy could not be saved: disk full"));
  EXPECT_TRUE(f.state().live_buy_pending);
}

TEST(EntryHandoffLiveBuy, RefusalsBeforeTheOrderLeaveNoOrder) {
  // Each row breaks one condition after the review was made and names the beginning of the refusal
  // it must cause. The shared checks then hold for all of them: no order, a blocked route, the
  // pending flag free again and the same reason in the event.
  const struct {
    const char* name;
    std::function<void(HandoffFixture&)> arrange;
    const char* reason;
  } cases[] = {
      {"fee floor",
       [](HandoffFixture& f) {
         // Renewing the review makes the low target part of what was reviewed. Without that, the
         // comparison of settings could cancel the buy before the fee floor gets to answer.
         f.settings.merge(Json{{"take_profit_pct", 0.012}});
         f.review().renew();
       },
       "BUY blocked: take-profit 1.2% does not cover estimated minimum round-trip costs 1.2%; review order "
       "size/fees and target."},
      {"wallet not ready", [](HandoffFixture& f) { f.services.wallet["ready"] = false; },
       "Fresh wallet accounting required for route review"},
      {"rule room", [](HandoffFixture& f) { f.services.rule_refusal = "Daily loss budget used"; },
       "Daily loss budget used"},
      {"flow room", [](HandoffFixture& f) { f.services.flow_refusal = "Sell flow dominates"; }, "Sell flow dominates"},
      {"liquidity room", [](HandoffFixture& f) { f.services.liquidity_refusal = "Liquidity: pool too thin"; },
       "Liquidity: pool too thin"},
      {"discovery refreshed", [](HandoffFixture& f) { f.market.generation = 7; },
       "BUY cancelled: token discovery was refreshed; fresh inspection required."},
      {"entry timer started after the gates", [](HandoffFixture& f) { f.services.pause_at_submission = true; },
       "BUY paused by entry timer; no order sent."},
      {"rotation", [](HandoffFixture& f) { f.services.rotation = "Token traded recently; re-entry after 30 minutes"; },
       "Token traded recently; re-entry after 30 minutes"},
      {"settings changed after review", [](HandoffFixture& f) { f.settings.merge(Json{{"token_max_entries_24h", 3}}); },
       "BUY cancelled: trading settings changed after review"},
      {"account switched", [](HandoffFixture& f) { f.settings.merge(Json{{"bot_enabled", false}}); },
       "BUY cancelled: live auto-execution is not enabled"},
      {"quality", [](HandoffFixture& f) { f.services.quality = "Scout: holder concentration too high"; },
       "BUY cancelled: Scout: holder concentration too high"},
      {"risk at the fresh quote", [](HandoffFixture& f) { f.review().risk_now = RiskDecision("", false, 0.0, "crowd sentiment is bearish"); },
       "BUY cancelled: crowd sentiment is bearish"},
      {"final decision at the fresh quote",
       [](HandoffFixture& f) { f.review().resample = FinalDecisionResult{Action::WAIT, false, "Plan expired", 0.5}; },
       "Current-price entry declined: Plan expired"},
      {"review guard", [](HandoffFixture& f) { f.review().stop_reason = "tokens refreshed; restart at Scout"; },
       "tokens refreshed; restart at Scout"},
      {"entry team", [](HandoffFixture& f) { f.services.team_refusal = "Audit: wallet holds an unknown token"; },
       "Audit: wallet holds an unknown token"},
      {"entry gate",
       [](HandoffFixture& f) {
         // An awaiting quote is not in conflict, so the refresh lets it pass and the entry gate,
         // which demands a validated quote, is the check that refuses it.
         f.market.edit(MINT, [](TokenRecord& token) { token.quote_validation_status = "awaiting"; });
       },
       "BUY cancelled: Entry gate: validated, non-conflicting quote required"},
  };
  for (const auto& c : cases) {
    HandoffFixture f;
    // Builds the review before the arrangement, so that what `arrange` alters happens after the
    // review. Were it created lazily inside run(), a changed setting would already be part of it
    // and the row for changed settings would find nothing to cancel.
    f.review();
    c.arrange(f);
    const HandoffOutcome out = f.run();
    EXPECT_EQ(out.end, HandoffEnd::LiveFailed) << c.name;
    EXPECT_EQ(out.reason.rfind(c.reason, 0), 0u) << c.name << ": " << out.reason;
    EXPECT_EQ(out.route_state, ROUTE_BLOCKED) << c.name;
    EXPECT_TRUE(f.executor.orders().empty()) << c.name;
    EXPECT_FALSE(f.state().live_buy_pending) << c.name;
    EXPECT_TRUE(contains(f.messages(), "LIVE BUY NOT EXECUTED: " + out.reason)) << c.name;
  }
}

TEST(EntryHandoffLiveBuy, CapacityPreCheckStopsAsWaiting) {
  HandoffFixture f;
  // The held position is this very mint and the limit is one, so both halves of the route reason
  // apply. The buy stops as waiting, not as failed: the candidate may be tried again when a place
  // is free, and no "NOT EXECUTED" error is published.
  f.engine->entries().with([](EntryState& state) { state.positions[MINT] = Json{{"mint", MINT}}; });
  const HandoffOutcome out = f.run();
  EXPECT_EQ(out.end, HandoffEnd::CapacityBlocked);
  EXPECT_EQ(out.route_state, ROUTE_WAITING);
  EXPECT_EQ(f.review().route.reason(), "Position capacity reached or token already held");
  EXPECT_EQ(f.messages(), std::vector<std::string>{"BUY blocked: max open positions is 1"});
}

TEST(EntryHandoffLiveBuy, FailureBeforeOwningThePendingFlagLeavesAnotherReviewsFlag) {
  HandoffFixture f;
  // Stands for another review whose buy is under way. This hand-off fails before it has claimed
  // the flag, so its cleanup must not clear it: that would let a second order out while the first
  // is still open.
  f.engine->entries().with([](EntryState& state) { state.live_buy_pending = true; });
  const HandoffOutcome out = f.run();
  EXPECT_EQ(out.reason, LIVE_BUY_PENDING_BLOCK);
  EXPECT_TRUE(f.state().live_buy_pending);
}

TEST(EntryHandoffLiveBuy, EntryLockIsHeldAcrossTheTradeCallAndFreeAfter) {
  HandoffFixture f;
  // Starts as true so that the test also fails if the hook is never called.
  std::atomic<bool> free_during_trade{true};
  f.executor.during_trade = [&] {
    // The probe needs its own thread because the mutex is recursive: the thread that holds it
    // could lock it again and would see it as free. Joining inside the hook makes sure the attempt
    // falls within the trade call.
    std::thread other([&] {
      std::recursive_mutex& lock = f.engine->entries().lock();
      if (lock.try_lock()) {
        lock.unlock();
      } else {
        free_during_trade = false;
      }
    });
    other.join();
  };
  ASSERT_EQ(f.run().end, HandoffEnd::LiveConfirmed);
  EXPECT_FALSE(free_during_trade.load());
  std::atomic<bool> free_after{false};
  // Probes from a fresh thread once more, for the same reason: a lock still held by the test's
  // thread would go unnoticed if that thread tried it.
  std::thread after([&] {
    std::recursive_mutex& lock = f.engine->entries().lock();
    if (lock.try_lock()) {
      free_after = true;
      lock.unlock();
    }
  });
  after.join();
  EXPECT_TRUE(free_after.load());
}

TEST(EntryHandoffLiveBuy, ConcurrentReviewsNeverSubmitTwoBuys) {
  Json settings = live_settings();
  // Four places for four reviews, so capacity refuses none of them and the pending flag alone must
  // hold back the other three.
  settings["max_open_positions"] = 4;
  HandoffFixture f(settings);
  // The winning buy has to stay unconfirmed. If it were confirmed, the flag would be released and
  // the next review could rightly submit an order of its own.
  f.executor.confirm = Confirm::NotYet;
  std::vector<std::unique_ptr<ReviewRig>> rigs;
  for (int i = 0; i < 4; ++i) {
    // Every review gets its own mint, so none can be refused because its token is already held.
    // Quotes and rigs are complete before the first thread starts.
    const std::string mint = "Mint" + std::to_string(i) + std::string(40, '9');
    f.market.rising(mint);
    rigs.push_back(std::make_unique<ReviewRig>(f.market, f.settings, mint, "live"));
  }
  // Sized in advance so that each thread writes to its own slot; no lock is needed, and the
  // results are read after the joins.
  std::vector<HandoffOutcome> outcomes(rigs.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < rigs.size(); ++i) {
    // The index is captured by value: by reference, a thread could see it after the loop had moved
    // on and use the wrong rig.
    threads.emplace_back([&, i] {
      EntryReview view = rigs[i]->view();
      outcomes[i] = f.handoff->hand_off(view);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(f.executor.orders().size(), 1u);
  std::size_t pending = 0;
  for (const HandoffOutcome& out : outcomes) {
    if (out.end == HandoffEnd::LivePending) {
      ++pending;
    } else {
      // The losers must fail because of the pending buy and for no other reason. Another text
      // would mean that a different check stopped them and that the race was not tested.
      EXPECT_EQ(out.reason, LIVE_BUY_PENDING_BLOCK);
    }
  }
  EXPECT_EQ(pending, 1u);
  EXPECT_TRUE(f.state().live_buy_pending);
}

TEST(EntryHandoffLiveBuy, MeteredAllowanceCancelsOnlyInStreamMode) {
  // The allowance is used up in both rows; only the data mode differs. It matters when the metered
  // stream is the selected source, so an explicit "public_first" lets the buy through even with
  // the stream switch on.
  const struct {
    const char* name;
    std::optional<std::string> mode;
    std::optional<std::string> stream;
    HandoffEnd end;
  } cases[] = {
      {"stream switched on in capitals", std::nullopt, "TRUE", HandoffEnd::LiveFailed},
      {"public first", "public_first", "TRUE", HandoffEnd::LiveConfirmed},
  };
  for (const auto& c : cases) {
    HandoffFixture f;
    // The environment is changed after the engine and the hand-off were built, so the mode has to
    // be read during the buy for these rows to differ.
    if (c.mode) {
      f.rt.env().set("TAVRIN_MARKET_DATA_MODE", *c.mode);
    }
    if (c.stream) {
      f.rt.env().set("TAVRIN_PUMP_TRADE_STREAM_ENABLED", *c.stream);
    }
    f.services.metered_exhausted = true;
    const HandoffOutcome out = f.run();
    EXPECT_EQ(out.end, c.end) << c.name << ": " << out.reason;
    if (c.end == HandoffEnd::LiveFailed) {
      EXPECT_EQ(out.reason,
                "BUY cancelled: selected metered data allowance exhausted; choose public-first or wait for allowance "
                "renewal");
    }
  }
}

// ---- the current-price refresh -------------------------------------------------------------

TEST(EntryHandoffRefresh, QuoteAgeLimitDependsOnThePrimaryStrategy) {
  // The same age is judged differently: six seconds is too old without a primary strategy but
  // acceptable with one, where sixteen is too old. A negative age, here a quote stamped 10 ms
  // after T0, is refused as well and does not pass as especially fresh.
  const struct {
    const char* name;
    Json primary;
    int64_t age_ms;
    const char* error;
  } cases[] = {
      {"6 s without a primary strategy", nullptr, 6000, "Current-price entry declined: quote is not fresh"},
      {"6 s with a primary strategy", "ema_9_21", 6000, ""},
      {"4 s without a primary strategy", nullptr, 4000, ""},
      {"16 s with a primary strategy", "ema_9_21", 16000, "Current-price entry declined: quote is not fresh"},
      {"from the future", nullptr, -10, "Current-price entry declined: quote is not fresh"},
  };
  for (const auto& c : cases) {
    Json settings = live_settings();
    if (!c.primary.is_null()) {
      settings["primary_strategy"] = c.primary;
    }
    HandoffFixture f(settings);
    f.market.edit(MINT, [&](TokenRecord& token) { token.price_updated_at = T0 - c.age_ms; });
    EntryChecks checks(*f.engine, f.services);
    EntryReview view = f.review().view();
    const std::string got = refusal([&] { checks._refresh_market_entry(view); });
    EXPECT_EQ(got, *c.error ? std::string(c.error) : std::string("<no refusal>")) << c.name;
    // The quote is checked before the final decision is computed again, so a refused one costs no
    // resample and an accepted one costs exactly one.
    EXPECT_EQ(f.review().resamples, *c.error ? 0 : 1) << c.name;
  }
}

TEST(EntryHandoffRefresh, ConflictAndDirectionDeclineAndTheSubmissionKeysAreRewritten) {
  {
    HandoffFixture f;
    f.market.edit(MINT, [](TokenRecord& token) { token.quote_validation_status = "conflict"; });
    EntryChecks checks(*f.engine, f.services);
    EntryReview view = f.review().view();
    EXPECT_EQ(refusal([&] { checks._refresh_market_entry(view); }),
              "Current-price entry declined: quote sources disagree");
  }
  {
    HandoffFixture f;
    f.market.edit(MINT, [](TokenRecord& token) { token.price = 0.0089; });  // below the 10-second anchor
    EntryChecks checks(*f.engine, f.services);
    EntryReview view = f.review().view();
    EXPECT_EQ(refusal([&] { checks._refresh_market_entry(view); }),
              "Current-price entry declined: current 10-second price direction is not rising");
  }
  {
    HandoffFixture f;
    EntryChecks checks(*f.engine, f.services);
    // Changes the decision's text and confidence from the fixture's defaults, so that values
    // carried over from the original review would be noticed.
    f.review().resample = FinalDecisionResult{Action::BUY, true, "Refreshed setup", 0.8};
    f.review().decision.confidence = 0.8;
    EntryReview view = f.review().view();
    Json submission = submission_settings(f.review().settings, f.review().decision, f.review().opp);
    // Puts a stale reason into the submission to prove that the refresh overwrites it in place.
    // Without this step the order could be recorded with the reasoning of the older price.
    submission["_entry_reason"] = "old";
    const TradeDecision refreshed = checks._refresh_market_entry(view, &submission);
    EXPECT_EQ(refreshed.reason, "Refreshed setup");
    EXPECT_EQ(f.review().decision.reason, "Refreshed setup");
    EXPECT_EQ(submission["_entry_reason"], "Refreshed setup");
    EXPECT_EQ(submission["_entry_probability"], 0.8);
    // The event describes the refreshed entry: a price of 0.01 from a quote one second old, with
    // the stop at 0.0098, which is 2 % below that price.
    const Json event = f.events().back();
    EXPECT_EQ(event["extra"]["entry_price"], 0.01);
    EXPECT_EQ(event["extra"]["quote_age_seconds"], 1.0);
    EXPECT_EQ(event["extra"]["stop"], 0.0098);
  }
}

TEST(EntryHandoffRefresh, MomentumVetoOnlyForMomentumBreakout) {
  for (const char* primary : {"momentum_breakout", "ema_9_21"}) {
    Json settings = live_settings();
    settings["primary_strategy"] = primary;
    HandoffFixture f(settings);
    // The same surge of sells is set for both strategies, so the difference in the result comes
    // from the primary strategy alone.
    f.market.edit(MINT, [](TokenRecord& token) { token.momentum_sells_1m = 30.0; });
    EntryChecks checks(*f.engine, f.services);
    EntryReview view = f.review().view();
    const std::string got = refusal([&] { checks._momentum_entry_veto(view); });
    if (std::string(primary) == "momentum_breakout") {
      EXPECT_EQ(got, "Momentum entry cancelled: measured buy pressure no longer qualifies");
      // A veto publishes its event with `approved` false before it throws, so the refusal is
      // visible with the strategy check that caused it.
      const Json event = f.events().at(0);
      EXPECT_EQ(event["bot"], "MOMENTUM ENTRY");
      EXPECT_EQ(event["extra"]["approved"], false);
    } else {
      EXPECT_EQ(got, "<no refusal>");
      // For another primary strategy the check does nothing at all: it neither throws nor
      // publishes an approval that would suggest momentum had been measured.
      EXPECT_TRUE(f.events().empty());
    }
  }
}

}  // namespace
}  // namespace entry_handoff_test
}  // namespace tavrin::handoff_test
