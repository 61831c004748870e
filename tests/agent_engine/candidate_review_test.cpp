#include "agent_engine/candidate_review.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "agent_engine/live_engine.h"
#include "engine_fakes.h"
#include "kit/fake_messages.h"
#include "kit/recording_advisory.h"
#include "kit/test_runtime.h"
#include "trading_core/activity_record.h"
#include "trading_core/storage.h"

namespace candidate_review_test {
namespace {

using tavrin::Action;
using tavrin::Json;
using tavrin::Opportunity;
using tavrin::engine_test::FakeMarket;
using tavrin::engine_test::Recorder;

constexpr int64_t NOW = 1'700'000'000'000;
const std::string MINT = "Mint1111111111111111111111111111111111111111";

// A market with price histories and a record of the review's writes.
class ReviewMarket final : public tavrin::EngineMarket {
 public:
  std::optional<tavrin::TokenRecord> token_copy(std::string_view mint) const override { return base.token_copy(mint); }
  tavrin::CandleBars candle_bars(const std::string& mint, std::string_view label, bool completed,
                                 std::optional<int64_t> now) const override {
    return base.candle_bars(mint, label, completed, now);
  }
  int64_t discovery_generation() const override { return base.generation.load(); }
  void set_status(std::string_view mint, std::string_view status) override { base.set_status(mint, status); }
  tavrin::PriorityReviewMarks* priority_marks() override { return with_watchlist ? &watchlist : nullptr; }
  std::vector<tavrin::Candle> candles_for(const std::string& mint, std::string_view label) override {
    std::lock_guard guard(lock);
    const auto found = bars.find(mint + "/" + std::string(label));
    return found == bars.end() ? std::vector<tavrin::Candle>{} : found->second;
  }
  std::vector<tavrin::Top30Coin> top30_coins() const override { return top30; }
  // As a market's series cache does: the same shared list while the one-minute bars stay as
  // they are, another one once they changed.
  tavrin::CandleBars completed_minute_source(const std::string& mint) override {
    std::lock_guard guard(lock);
    const auto found = bars.find(mint + "/1m");
    if (found == bars.end()) {
      return nullptr;
    }
    tavrin::CandleBars& kept = minute_sources[mint];
    if (!kept || *kept != found->second) {
      kept = std::make_shared<const std::vector<tavrin::Candle>>(found->second);
    }
    return kept;
  }
  tavrin::PriceHistory history_for(const std::string& mint) override {
    std::lock_guard guard(lock);
    const auto found = histories.find(mint);
    return found == histories.end() ? tavrin::PriceHistory{} : found->second;
  }
  void set_signal_decision(const std::string& mint, const tavrin::SignalDecision& decision) override {
    std::lock_guard guard(lock);
    decisions[mint] = decision;
  }
  std::optional<tavrin::SignalDecision> decision_of(const std::string& mint) {
    std::lock_guard guard(lock);
    const auto found = decisions.find(mint);
    return found == decisions.end() ? std::nullopt : std::optional(found->second);
  }

  // The priority watchlist's rows, as its snapshot gives them.
  class Watchlist final : public tavrin::PriorityReviewMarks {
   public:
    void complete_review(const std::string&, const std::string&, const std::string&, std::optional<double>) override {}
    void reject(const std::string&, const std::string&, bool) override {}
    std::vector<Json> snapshot() override { return rows; }
    std::vector<Json> rows;
  };

  FakeMarket base;
  std::mutex lock;
  std::map<std::string, tavrin::PriceHistory> histories;
  std::map<std::string, tavrin::SignalDecision> decisions;
  std::map<std::string, std::vector<tavrin::Candle>> bars;  // "<mint>/<label>" -> completed bars
  std::map<std::string, tavrin::CandleBars> minute_sources;  // the last list handed out per mint
  std::vector<tavrin::Top30Coin> top30;
  bool with_watchlist = false;
  Watchlist watchlist;
};

// The team's verdicts as the test sets them; counts the calls that matter.
class ScriptedTeam final : public tavrin::ReviewTeam {
 public:
  std::vector<Opportunity> scan(const tavrin::MarketView& view, const Json&) const override {
    ++scan_calls;
    if (view.coins().empty()) {
      return {};
    }
    const tavrin::Coin& coin = view.coins().front();
    Opportunity found(coin.symbol, coin.price, 2.0, 1.6, "EMA 9/21 cross", 70, ema_signal);
    return {found};
  }
  tavrin::ContextReport investigate(const tavrin::MarketView&, const Opportunity& o) const override {
    return tavrin::ContextReport(o.symbol, "flow", "mixed", "supportive", 0.7);
  }
  tavrin::SentimentReport analyze(const tavrin::MarketView&, const Opportunity& o) const override {
    return tavrin::SentimentReport(o.symbol, "bullish", 0.7, 0.1, 0.2, "buyers");
  }
  tavrin::LevelReport map_levels(const tavrin::MarketView&, const Opportunity& o) const override {
    return tavrin::LevelReport(o.symbol, trend, o.price, o.price * 0.98, o.price * 1.05, 0.02, 0.05, 2.5);
  }
  tavrin::RiskDecision review_risk(const tavrin::CityState& state, const tavrin::ContextReport&,
                                   const tavrin::SentimentReport&, tavrin::LevelReport&, const Json&,
                                   const Opportunity& o) const override {
    ++risk_calls;
    seen_cash = state.cash;
    return tavrin::RiskDecision(o.symbol, risk_reason.empty(), risk_reason.empty() ? 0.05 : 0.0,
                                risk_reason.empty() ? "Risk approved" : risk_reason);
  }
  tavrin::TradeDecision decide(const Opportunity& o, const tavrin::ContextReport&, const tavrin::SentimentReport&,
                               const tavrin::LevelReport&, const tavrin::RiskDecision& risk, std::string_view,
                               const Json&) const override {
    if (!risk.approved) {
      return tavrin::TradeDecision(o.symbol, Action::SKIP, 0.95, risk.reason);
    }
    return tavrin::TradeDecision(o.symbol, decision, 0.8, "Momentum confirmed");
  }
  tavrin::FinalDecisionResult final_decision(const tavrin::TradeDecision& d, const tavrin::RiskDecision& r) const override {
    ++final_calls;
    if (!r.approved) {
      return {Action::SKIP, false, "Risk refused: " + r.reason, d.confidence};
    }
    return {d.action, d.action == Action::BUY, d.action == Action::BUY ? "All gates passed" : d.reason, d.confidence};
  }
  tavrin::Finding inspect_setup(const tavrin::MarketSource&, const std::string&, const Json&) const override {
    return {"setup", true, "Setup confirmed", Json{{"strategy", "ema_cross"}}};
  }
  tavrin::Finding inspect_scale(const tavrin::ScaleInputs& in) const override {
    return {"scale", in.cash >= 25.0, in.cash >= 25.0 ? "Size fits" : "Order exceeds cash", Json{{"cash", in.cash}}};
  }
  tavrin::Finding restrictions(const Json&, const std::string&, const std::string&) const override {
    return {"rule", true, "No platform restrictions", Json{{"policy_configured", false}}};
  }

  std::string ema_signal = "buy";
  std::string trend = "uptrend";
  std::string risk_reason;  // empty: approved
  Action decision = Action::BUY;
  mutable std::atomic<int> scan_calls{0};
  mutable std::atomic<int> risk_calls{0};
  mutable std::atomic<int> final_calls{0};
  mutable std::atomic<double> seen_cash{0.0};
};

class FakePaper final : public tavrin::PaperAccount {
 public:
  void with_account(const std::function<void(const tavrin::CityState&)>& step) const override {
    std::lock_guard guard(lock);
    step(state);
  }
  mutable std::mutex lock;
  tavrin::CityState state;
};

Json fresh_token(int64_t quoted_at = NOW - 1000) {
  return Json{{"price", 1.0},          {"price_updated_at", quoted_at}, {"quote_validation_status", "validated"},
              {"market_cap", 50000.0}, {"chain", "solana"},            {"price_source", "dexscreener"}};
}

struct ReviewFixture {
  explicit ReviewFixture(Json settings_record = Json{{"account", "paper"}})
      : rt(NOW),
        storage(rt.root(), rt.clock()),
        ledger(rt.root() / "eight_bot_activity.sqlite3", rt.clock()),
        settings(std::move(settings_record)) {
    market.base.put(MINT, fresh_token());
    market.histories[MINT] = {{NOW - 3000, 1.0}};
    tavrin::EngineContext context{rt.runtime(), storage, advisory,
                                  [this](std::string_view logger, std::string_view line) { recorder.log(logger, line); }, {}, {}, {}};
    context.team = &team;
    context.ledger = [this]() -> const tavrin::ActivityRecord& { return ledger; };
    context.paper_account = [this]() -> const tavrin::PaperAccount* { return attach_paper ? &paper : nullptr; };
    engine = std::make_unique<tavrin::LiveAgentEngine>(
        tavrin::Config{}, market, executor, [this]() -> tavrin::SharedSettings& { return settings; },
        tavrin::EventSink([this](const Json& e) { recorder.event(e); }), std::move(context));
  }

  // The review of MINT as a scan dispatches it (reservation included).
  void review() {
    Json copy = settings.snapshot();
    copy["_discovery_generation"] = market.base.generation.load();
    engine->entries().with([](tavrin::EntryState& state) { state.pending_entries.insert(MINT); });
    engine->_process_candidate(nullptr, Opportunity(MINT, 1.0, 0.0, 1.0, "dispatched", 10), copy);
  }
  std::vector<Json> events() {
    engine->flush_events();
    return recorder.events();
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const Json& event : events()) {
      out.push_back(event["message"].get<std::string>());
    }
    return out;
  }
  const Json* find_event(const std::string& prefix) {
    static Json found;
    for (const Json& event : events()) {
      if (event["message"].get<std::string>().rfind(prefix, 0) == 0) {
        found = event;
        return &found;
      }
    }
    return nullptr;
  }

  tavrin::kit::TestRuntime rt;
  tavrin::kit::RecordingAdvisory advisory;
  tavrin::Storage storage;
  tavrin::ActivityRecord ledger;
  tavrin::SharedSettings settings;
  ReviewMarket market;
  tavrin::DisabledExecutor executor;
  Recorder recorder;
  ScriptedTeam team;
  FakePaper paper;
  bool attach_paper = true;
  std::unique_ptr<tavrin::LiveAgentEngine> engine;
};

// ---- level evidence ---------------------------------------------------------------------------

TEST(CandidateReviewLevels, ObservedPricesAndWindowDecideTheBlockers) {
  const std::string weakened = "Levels did not pass: price weakened beyond the selected loss tolerance during observation";
  const struct {
    const char* name;
    std::vector<tavrin::LevelSample> samples;
    tavrin::PriceHistory history;
    std::vector<std::string> expected;
  } cases[] = {
      {"drop to 0.984 breaks a 1.5 % stop",
       {},
       {{NOW - 3000, 1.000}, {NOW - 2000, 0.990}, {NOW - 1000, 0.984}},
       {weakened}},
      {"drop to 0.986 stays inside it", {}, {{NOW - 3000, 1.000}, {NOW - 2000, 0.990}, {NOW - 1000, 0.986}}, {}},
      {"a sample exactly at the window edge counts", {{NOW - 5000, 1.0}, {NOW, 1.0}}, {}, {}},
      {"one distinct stamp waits",
       {{NOW - 1000, 1.0}},
       {{NOW - 1000, 1.2}},
       {"Levels waiting: 1/2 distinct accepted quotes in recent market history; public quotes selected; Pump "
        "launchpad trade subscription not required; latest price source dexscreener"}},
      {"future and stale stamps are dropped",
       {{NOW + 1, 1.0}, {NOW - 5001, 1.0}, {std::nullopt, 1.0}, {NOW - 100, 1.0}},
       {},
       {"Levels waiting: 1/2 distinct accepted quotes in recent market history; public quotes selected; Pump "
        "launchpad trade subscription not required; latest price source dexscreener"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewFixture f;
    f.market.histories[MINT] = c.history;
    tavrin::ReviewData data = f.engine->reviewer().start_data(Opportunity(MINT, 1.0, 0, 1, "", 0), f.settings.snapshot());
    data.level_samples = c.samples;
    data.levels = tavrin::LevelReport(MINT, "uptrend", 1.0, 0.98, 1.05, 0.02, 0.05, 2.5);
    data.token = f.market.token_copy(MINT);
    EXPECT_EQ(f.engine->reviewer().level_blockers(data), c.expected);
  }
}

TEST(CandidateReviewLevels, SampleKeepsItsStampOverHistoryAndInvalidLevelsAreNamed) {
  ReviewFixture f;
  f.market.histories[MINT] = {{NOW - 2000, 0.5}, {NOW - 1000, 1.0}};
  tavrin::ReviewData data = f.engine->reviewer().start_data(Opportunity(MINT, 1.0, 0, 1, "", 0), f.settings.snapshot());
  data.level_samples = {{NOW - 2000, 1.0}};
  data.levels = tavrin::LevelReport(MINT, "uptrend", 1.0, 1.2, 1.05, 0.02, 0.05, 2.5);
  const std::vector<std::string> blockers = f.engine->reviewer().level_blockers(data);
  ASSERT_EQ(blockers.size(), 1u);  // no weakening: the sample's 1.0 was kept at NOW - 2000
  EXPECT_EQ(blockers[0],
            "Levels did not pass: invalid levels; entry 1, stop 1.2, target 1.05; require 0 < stop < entry < target");
  ASSERT_EQ(data.level_samples.size(), 2u);
  EXPECT_EQ(data.level_samples[0].price, 1.0);
}

// ---- the guard --------------------------------------------------------------------------------

TEST(CandidateReviewGuard, StopsOnDecisionRelevantChangesOnly) {
  const struct {
    const char* name;
    std::function<void(ReviewFixture&)> change;
    const char* reason;  // null: the review goes on
  } cases[] = {
      {"near-EMA switch", [](ReviewFixture& f) { f.settings.set("near_ema_cross_enabled", true); },
       "Discovery or aggressiveness settings changed; fresh review required"},
      {"take profit", [](ReviewFixture& f) { f.settings.set("take_profit_pct", 0.08); }, nullptr},
      {"services paused", [](ReviewFixture& f) { f.engine->services_paused = true; }, "Market services paused"},
      {"services restarted", [](ReviewFixture& f) { ++f.engine->service_generation; },
       "Market services changed; fresh review required"},
      {"engine stopped", [](ReviewFixture& f) { f.engine->_review_stop = true; }, "agent engine stopped"},
      {"discovery reset", [](ReviewFixture& f) { ++f.market.base.generation; }, "tokens refreshed; restart at Scout"},
      {"analysis paused", [](ReviewFixture& f) { f.settings.set("engine_analysis_paused", true); },
       "Agent analysis paused; position exits remain active"},
      {"volatility mode", [](ReviewFixture& f) { f.settings.set("volatility_trade", true); },
       "Volatility mode changed; restart inspection at Scout"},
      {"account", [](ReviewFixture& f) { f.settings.set("account", "live"); }, "account changed; fresh inspection required"},
      {"hidden token",
       [](ReviewFixture& f) {
         Json token = fresh_token();
         token["_discovery_hidden"] = true;
         f.market.base.put(MINT, token);
       },
       "token removed or blocked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewFixture f;
    const tavrin::ReviewData data =
        f.engine->reviewer().start_data(Opportunity(MINT, 1.0, 0, 1, "", 0), f.settings.snapshot());
    c.change(f);
    if (c.reason == nullptr) {
      EXPECT_NO_THROW(f.engine->_review_check(data));
      continue;
    }
    try {
      f.engine->_review_check(data);
      ADD_FAILURE() << "no stop";
    } catch (const tavrin::ReviewStopped& stop) {
      EXPECT_STREQ(stop.what(), c.reason);
    }
  }
}

// What a guard says of `data`: "" when it lets the review go on, else its stop message.
static std::string outcome(ReviewFixture& f, const tavrin::ReviewData& data) {
  try {
    f.engine->_review_check(data);
    return "";
  } catch (const tavrin::ReviewStopped& stop) {
    return stop.what();
  }
}

// The guard keeps only the policy members of the dispatched settings; it must judge every
// change as the whole dispatched record would: a member dropped from the kept ones, or one
// kept that the guard does not compare, shows here.
TEST(CandidateReviewGuard, PolicyMembersJudgeChangesAsTheWholeDispatchedSettings) {
  const char* changed = "Discovery or aggressiveness settings changed; fresh review required";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, Json>> dispatched;  // set before the review starts
    std::vector<std::pair<std::string, Json>> later;       // null: the key is removed
    const char* reason;
  };
  std::vector<Case> cases;
  for (std::string_view key : tavrin::REVIEW_POLICY_KEYS) {
    const std::string name(key);
    cases.push_back({name + " changed", {{name, 1}}, {{name, 2}}, changed});
    cases.push_back({name + " set again alike", {{name, 1}}, {{name, 1}}, nullptr});
    cases.push_back({name + " added", {}, {{name, 1}}, changed});
    cases.push_back({name + " removed", {{name, 1}}, {{name, nullptr}}, changed});
  }
  cases.push_back({"other key changed", {{"take_profit_pct", 0.05}}, {{"take_profit_pct", 0.08}}, nullptr});
  cases.push_back({"other key removed", {{"take_profit_pct", 0.05}}, {{"take_profit_pct", nullptr}}, nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewFixture f;
    for (const auto& [key, value] : c.dispatched) {
      f.settings.set(key, value);
    }
    const Json dispatched = f.settings.snapshot();
    const tavrin::ReviewData data = f.engine->reviewer().start_data(Opportunity(MINT, 1.0, 0, 1, "", 0), dispatched);
    tavrin::ReviewData whole = data;
    whole.policy_snapshot = dispatched;
    for (const auto& [key, value] : c.later) {
      if (value.is_null()) {
        f.settings.erase(key);
      } else {
        f.settings.set(key, value);
      }
    }
    EXPECT_EQ(outcome(f, data), c.reason == nullptr ? "" : c.reason);
    EXPECT_EQ(outcome(f, data), outcome(f, whole));
  }
}

TEST(CandidateReviewGuard, PolicyMembersKeepThePolicyKeysInTheirOrder) {
  const struct {
    const char* name;
    Json settings;
    Json kept;
  } cases[] = {
      {"policy keys among others",
       Json{{"account", "paper"}, {"primary_strategy", "ema_cross"}, {"take_profit_pct", 0.05},
            {"ai_entry_strictness", "strict"}, {"priority_entry_enabled", false}},
       Json{{"primary_strategy", "ema_cross"}, {"ai_entry_strictness", "strict"}, {"priority_entry_enabled", false}}},
      {"no policy key", Json{{"account", "paper"}}, Json::object()},
      {"a null policy value is kept", Json{{"near_ema_cross_enabled", nullptr}}, Json{{"near_ema_cross_enabled", nullptr}}},
      {"not an object", Json::array({1, 2}), Json::array({1, 2})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tavrin::policy_members(c.settings), c.kept) << c.name;
    EXPECT_EQ(tavrin::policy_members(c.settings).dump(), c.kept.dump()) << c.name << " (order)";
  }
}

// A guard that passed keeps that finding only while the settings keep their revision: after
// any change it must stop (or go on) exactly as a guard that never ran before, and one stop
// does not make the next guard pass.
TEST(CandidateReviewGuard, AGuardThatPassedJudgesEveryLaterChangeAsAFirstGuard) {
  const std::string changed = "Discovery or aggressiveness settings changed; fresh review required";
  struct Case {
    std::string name;
    std::function<void(tavrin::SharedSettings&)> change;
    std::string reason;  // empty: the review goes on
  };
  std::vector<Case> cases = {
      {"nothing changed", [](tavrin::SharedSettings&) {}, ""},
      {"another key", [](tavrin::SharedSettings& s) { s.set("take_profit_pct", 0.08); }, ""},
      {"analysis paused", [](tavrin::SharedSettings& s) { s.set("engine_analysis_paused", true); },
       "Agent analysis paused; position exits remain active"},
      {"volatility mode", [](tavrin::SharedSettings& s) { s.set("volatility_trade", true); },
       "Volatility mode changed; restart inspection at Scout"},
      {"account", [](tavrin::SharedSettings& s) { s.set("account", "live"); },
       "account changed; fresh inspection required"},
      {"whole record replaced alike but for one policy member",
       [](tavrin::SharedSettings& s) {
         Json record = s.snapshot();
         record["primary_strategy"] = "momentum_breakout";
         s.replace(record);
       },
       changed},
  };
  for (std::string_view key : tavrin::REVIEW_POLICY_KEYS) {
    const std::string name(key);
    cases.push_back({name + " changed", [name](tavrin::SharedSettings& s) { s.set(name, 2); }, changed});
    cases.push_back({name + " removed", [name](tavrin::SharedSettings& s) { s.erase(name); }, changed});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewFixture f;
    f.settings.set("volatility_trade", false);
    for (std::string_view key : tavrin::REVIEW_POLICY_KEYS) {
      f.settings.set(std::string(key), 1);
    }
    f.settings.set("primary_strategy", "ema_cross");
    const tavrin::ReviewData data =
        f.engine->reviewer().start_data(Opportunity(MINT, 1.0, 0, 1, "", 0), f.settings.snapshot());
    ASSERT_EQ(outcome(f, data), "");
    ASSERT_EQ(outcome(f, data), "");
    c.change(f.settings);
    const tavrin::ReviewData first_guard = data;  // a copy carries no guard finding
    EXPECT_EQ(outcome(f, first_guard), c.reason);
    EXPECT_EQ(outcome(f, data), c.reason);
    EXPECT_EQ(outcome(f, data), c.reason) << "a second guard after the change";
  }
}

// ---- samples ----------------------------------------------------------------------------------

// Minute bars ending `last_end` ms, one a minute, rising.
std::vector<tavrin::Candle> minute_bars(int count, int64_t last_end) {
  std::vector<tavrin::Candle> out;
  for (int i = 0; i < count; ++i) {
    const double close = 1.0 + 0.01 * i;
    out.push_back(tavrin::Candle{last_end - (count - i) * tavrin::MINUTE_MS, close - 0.005, close + 0.01, close - 0.01,
                                 close, 100.0 + i});
  }
  return out;
}

tavrin::Top30Coin reference_coin(double strength, tavrin::Top30Momentum momentum) {
  tavrin::Top30Coin coin;
  coin.id = "ref";
  coin.symbol = "REF";
  coin.strength = strength;
  coin.momentum = momentum;
  return coin;
}

// What a sample leaves in the review data for the later stages to read.
void expect_same_sample(const tavrin::ReviewData& kept, const tavrin::ReviewData& fresh) {
  ASSERT_TRUE(kept.market && fresh.market);
  EXPECT_EQ(kept.market->coins(), fresh.market->coins());
  EXPECT_EQ(kept.opp, fresh.opp);
  ASSERT_TRUE(kept.token && fresh.token);
  EXPECT_EQ(tavrin::to_json(*kept.token), tavrin::to_json(*fresh.token));
  EXPECT_EQ(kept.settings, fresh.settings);
  EXPECT_EQ(kept.input_blockers, fresh.input_blockers);
}

TEST(CandidateReviewSamples, AKeptViewIsTheViewAFreshSampleBuildsAndGoesWhenItsReadingMoves) {
  // The 1m bars end 30 s before NOW: stale once the clock passes NOW + 30 s.
  const struct {
    const char* name;
    std::function<void(ReviewFixture&, tavrin::ReviewData&)> change;
    bool view_kept;
    bool scan_again;
  } cases[] = {
      {"nothing moved", [](ReviewFixture&, tavrin::ReviewData&) {}, true, false},
      {"time passes inside the bars' freshness", [](ReviewFixture& f, tavrin::ReviewData&) { f.rt.clock().advance_ms(20'000); },
       true, false},
      {"time makes the last bar stale", [](ReviewFixture& f, tavrin::ReviewData&) { f.rt.clock().advance_ms(31'000); },
       false, true},
      {"a new price point",
       [](ReviewFixture& f, tavrin::ReviewData&) { f.market.histories[MINT].push_back({NOW - 500, 1.02}); }, false, true},
      {"the record's price",
       [](ReviewFixture& f, tavrin::ReviewData&) {
         Json token = fresh_token();
         token["price"] = 1.03;
         f.market.base.put(MINT, token);
       },
       false, true},
      {"the record's minute flow",
       [](ReviewFixture& f, tavrin::ReviewData&) {
         Json token = fresh_token();
         token["momentum_buys_1m"] = 7;
         f.market.base.put(MINT, token);
       },
       false, true},
      {"a record field the coin does not show",
       [](ReviewFixture& f, tavrin::ReviewData&) {
         Json token = fresh_token();
         token["market_cap"] = 51000.0;
         f.market.base.put(MINT, token);
       },
       true, false},
      {"a newer completed bar",
       [](ReviewFixture& f, tavrin::ReviewData&) { f.market.bars[MINT + "/1m"] = minute_bars(30, NOW); }, false, true},
      {"the watchlist takes the mint",
       [](ReviewFixture& f, tavrin::ReviewData&) { f.market.watchlist.rows = {Json{{"mint", MINT}}}; }, false, true},
      {"the top-30 regime turns",
       [](ReviewFixture& f, tavrin::ReviewData&) {
         f.market.top30 = {reference_coin(60.0, tavrin::Top30Momentum::Positive)};
       },
       false, true},
      {"a setting only the scout reads", [](ReviewFixture& f, tavrin::ReviewData&) { f.settings.set("take_profit_pct", 0.08); },
       true, true},
      {"the review's own settings copy edited",
       [](ReviewFixture&, tavrin::ReviewData& data) { data.settings["_raw_probability"] = 0.9; }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewFixture f;
    f.market.with_watchlist = true;
    f.market.watchlist.rows = {Json{{"mint", "Other111111111111111111111111111111111111111"}}};
    f.market.bars[MINT + "/1m"] = minute_bars(30, NOW - 30'000);
    f.market.top30 = {reference_coin(40.0, tavrin::Top30Momentum::Negative)};
    f.market.histories[MINT] = {{NOW - 3000, 1.0}, {NOW - 2000, 1.01}};
    tavrin::CandidateReviewer& reviewer = f.engine->reviewer();
    tavrin::ReviewData data = reviewer.start_data(Opportunity(MINT, 1.0, 0, 1, "dispatched", 0), f.settings.snapshot());
    reviewer.review_inputs(data);
    const std::shared_ptr<const tavrin::MarketView> first = data.market;
    const int scans = f.team.scan_calls.load();

    c.change(f, data);
    tavrin::ReviewData fresh = data;
    fresh.sample_reuse.reset();
    reviewer.review_inputs(data);
    EXPECT_EQ(data.market == first, c.view_kept);
    EXPECT_EQ(f.team.scan_calls.load() - scans, c.scan_again ? 1 : 0);

    reviewer.review_inputs(fresh);
    expect_same_sample(data, fresh);
    // And the one-coin view is the one the builder makes of the market for that mint.
    tavrin::MarketViewBuilder builder(f.rt.clock(), f.market);
    EXPECT_EQ(fresh.market->coins(), builder.build(fresh.settings, MINT)->coins());
  }
}

// ---- whole reviews ----------------------------------------------------------------------------

TEST(CandidateReviewRun, PassingReviewPublishesEvidenceInOrderThenTheFinalBuy) {
  ReviewFixture f;
  f.review();
  std::vector<std::string> seen;
  for (const std::string& message : f.messages()) {
    if (message.find("supporting evidence updated") != std::string::npos || message.rfind("FINAL DECISION", 0) == 0) {
      seen.push_back(message);
    }
  }
  const std::vector<std::string> expected = {
      "Setup supporting evidence updated", "Setup supporting evidence updated", "Setup supporting evidence updated",
      "Setup supporting evidence updated", "Rule supporting evidence updated",  "Rule supporting evidence updated",
      "Rule supporting evidence updated",  "FINAL DECISION: BUY \u2014 All gates passed"};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(f.team.final_calls.load(), 2);  // the recorded stage and the re-sample
  const Json* final_event = f.find_event("FINAL DECISION");
  ASSERT_NE(final_event, nullptr);
  EXPECT_EQ((*final_event)["bot"], "FINAL DECISION");
  EXPECT_EQ((*final_event)["extra"]["approved"], true);
  // Nothing took the BUY further: the route waits, the reservation is released.
  EXPECT_NE(f.find_event("NO ENTRY: Rule \u2014 Review completed without an order; awaiting fresh review"), nullptr);
  f.engine->entries().with([](const tavrin::EntryState& state) {
    EXPECT_FALSE(state.pending_entries.contains(MINT));
    EXPECT_TRUE(state.last_scan.contains(MINT));
    EXPECT_FALSE(state.review_progress.contains(MINT));
  });
  // The route's held rows reached the ledger when the review ended, its wait last.
  const Json rows = f.ledger.since("paper", 0, 500);
  ASSERT_FALSE(rows.empty());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["payload"]["sequence"], static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ(rows.back()["kind"], "candidate_wait");
}

// The advisory is handed a copy of the candidate in the rule room only when the review's
// settings turn it on; it gates nothing, and the language-model decision client the engine
// keeps is never asked.
TEST(CandidateReviewRun, TheAdvisoryGetsTheCandidateOnlyWhenTurnedOnAndTheDecisionClientIsNeverAsked) {
  ReviewFixture off;
  off.review();
  EXPECT_TRUE(off.advisory.submitted().empty());

  ReviewFixture on(Json{{"account", "paper"}, {"claude_advisory_enabled", true}});
  tavrin::kit::FakeMessages model;
  on.rt.env().set("ANTHROPIC_API_KEY", "sk-ant-review-path");
  on.rt.env().set("TAVRIN_ANTHROPIC_URL", model.base_url());
  EXPECT_TRUE(on.engine->claude.configured());
  on.review();
  const auto submitted = on.advisory.submitted();
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0].mint, MINT);
  EXPECT_EQ(submitted[0].account, "paper");
  EXPECT_FALSE(submitted[0].room_work_id.empty());
  EXPECT_EQ(submitted[0].advisory_setup, (Json{{"strategy", "ema_cross"}}));
  EXPECT_EQ(submitted[0].token["price"], 1.0);
  EXPECT_EQ(submitted[0].settings["claude_advisory_enabled"], true);
  EXPECT_TRUE(on.advisory.had_getter());
  EXPECT_NE(on.find_event("FINAL DECISION: BUY"), nullptr);
  EXPECT_EQ(model.count(), 0u);
}

TEST(CandidateReviewRun, BuyGoesToTheEntryHandoffWhichEndsTheRoute) {
  ReviewFixture f;
  int handed = 0;
  f.engine->set_entry_handoff([&](tavrin::EntryReview& review) {
    ++handed;
    EXPECT_EQ(review.final_result.action, Action::BUY);
    EXPECT_EQ(review.decision.reason, "All gates passed");
    EXPECT_NO_THROW(review.calls.check());
    const int before = f.team.final_calls.load();
    EXPECT_EQ(review.calls.resample_final().action, Action::BUY);
    EXPECT_EQ(f.team.final_calls.load(), before + 1);
    for (const char* role : {"rule", "flow", "liquidity", "exit", "audit"}) {
      review.route.begin(role);
      review.route.finish(tavrin::Finding{role, true, "passed", Json::object()});
    }
    review.route.head();
    tavrin::HandoffOutcome outcome;
    outcome.route_state = review.route.state();
    return outcome;
  });
  f.review();
  EXPECT_EQ(handed, 1);
  for (const std::string& message : f.messages()) {
    EXPECT_EQ(message.rfind("NO ENTRY", 0), std::string::npos) << message;
  }
}

// The route's rows of a review are held and written together, but all of them are in the
// ledger, in step order, before the hand-off acts; the hand-off's own rows are written at once.
TEST(CandidateReviewRun, TheRouteRowsAreInTheLedgerBeforeTheHandoffAndTheHandoffWritesAtOnce) {
  ReviewFixture f;
  const auto sequences = [&f](const std::string& correlation) {
    std::vector<int64_t> out;
    for (const Json& row : f.ledger.since("paper", 0, 500)) {
      if (row["correlation"] == correlation) {
        out.push_back(row["payload"]["sequence"].get<int64_t>());
      }
    }
    return out;
  };
  std::string correlation;
  std::vector<int64_t> at_handoff;
  std::optional<int64_t> pending_id;
  int64_t pending_sequence = 0;
  f.engine->set_entry_handoff([&](tavrin::EntryReview& review) {
    correlation = review.route.correlation();
    at_handoff = sequences(correlation);
    pending_id = review.route.emit("rule", "order_pending", Json{{"signature", "sig"}});
    pending_sequence = review.route.sequence();
    tavrin::HandoffOutcome outcome;
    outcome.route_state = review.route.state();
    return outcome;
  });
  f.review();
  ASSERT_FALSE(correlation.empty());
  // Setup room, seven stage notes, the setup, scale and rule rooms and the restrictions note.
  ASSERT_GE(at_handoff.size(), 14u);
  for (std::size_t i = 0; i < at_handoff.size(); ++i) {
    EXPECT_EQ(at_handoff[i], static_cast<int64_t>(i + 1));
  }
  ASSERT_TRUE(pending_id.has_value());
  EXPECT_EQ(pending_sequence, static_cast<int64_t>(at_handoff.size()) + 1);
  const std::vector<int64_t> all = sequences(correlation);
  ASSERT_GT(all.size(), at_handoff.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i], static_cast<int64_t>(i + 1));
  }
}

// A paper entry leaves the review's own route untouched (the paper market's entry team works on
// a route of its own): the review still ends as an entry, without a wait stop, a NO ENTRY
// record, a blocker or a status of its own.
TEST(CandidateReviewRun, PaperEntryOutcomeEndsTheReviewAsAnEntry) {
  ReviewFixture f;
  f.engine->set_entry_handoff([&](tavrin::EntryReview& review) {
    f.market.base.set_status(MINT, "Paper position opened");
    tavrin::HandoffOutcome outcome;
    outcome.end = tavrin::HandoffEnd::PaperOpened;
    outcome.route_state = review.route.state();
    return outcome;
  });
  f.review();
  for (const std::string& message : f.messages()) {
    EXPECT_EQ(message.rfind("NO ENTRY", 0), std::string::npos) << message;
  }
  EXPECT_EQ(f.market.base.status(MINT), "Paper position opened");
  EXPECT_TRUE(f.engine->entry_blockers().snapshot("paper")["recent"].empty());
}

TEST(CandidateReviewRun, BlockersRefuseWithoutTheRiskBotAndTheFinalActionWaits) {
  ReviewFixture f;
  f.market.histories[MINT] = {};  // one distinct stamp: the levels stage's own sample
  Json token = fresh_token();
  token["quote_validation_status"] = "conflict";
  token["primary_setup"] = {{"triggered", true},
                            {"watcher", {{"mint", MINT}, {"account", "paper"}, {"state", "TRIGGERED"},
                                         {"checks", Json::array({{{"condition", "ema_cross"}, {"passed", true}}})}}}};
  f.market.base.put(MINT, token);
  f.review();
  EXPECT_EQ(f.team.risk_calls.load(), 0);
  // The setup-watch row carries the review's blockers and, from the risk stage on, the verdict.
  const std::vector<Json> rows = f.engine->trace().setup_snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["review_stage"], "final_decision");
  // The watcher's members keep their places; the review's are added after them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : rows[0].items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"mint", "account", "state", "checks", "checked_at", "blockers", "review_stage",
                                            "state_since", "first_seen"}));
  std::vector<std::string> conditions;
  for (const Json& check : rows[0]["checks"]) {
    conditions.push_back(check["condition"]);
  }
  EXPECT_EQ(conditions, (std::vector<std::string>{"ema_cross", "review_blocker_0", "review_blocker_1", "risk_approved"}));
  EXPECT_EQ(rows[0]["blockers"], (Json{"review_blocker_0", "review_blocker_1", "risk_approved"}));
  const Json* final_event = f.find_event("FINAL DECISION");
  ASSERT_NE(final_event, nullptr);
  EXPECT_EQ((*final_event)["extra"]["action"], "WAIT");
  const std::string reason = (*final_event)["extra"]["reason"];
  EXPECT_NE(reason.find("Risk refused: Levels waiting: 1/2 distinct accepted quotes"), std::string::npos) << reason;
  EXPECT_NE(reason.find("; Watching \u2014 price data inconsistent; fresh confirmation required"), std::string::npos)
      << reason;
  const Json* no_entry = f.find_event("NO ENTRY: Rule");
  ASSERT_NE(no_entry, nullptr);
  EXPECT_EQ((*no_entry)["extra"]["outcome"], "waiting");
  EXPECT_EQ(f.market.decision_of(MINT)->state.str(), "waiting");
}

TEST(CandidateReviewRun, RiskRefusalsEndAsSkipOrWaitByTheirReason) {
  const struct {
    const char* reason;
    const char* action;
    const char* outcome;
    const char* route_state;
    const char* signal_state;
  } cases[] = {
      {"crowd sentiment is bearish", "SKIP", "rejected", "blocked", "denied"},
      {"maximum open positions reached", "WAIT", "waiting", "waiting", "waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    ReviewFixture f;
    f.team.risk_reason = c.reason;
    f.review();
    const Json* final_event = f.find_event("FINAL DECISION");
    ASSERT_NE(final_event, nullptr);
    EXPECT_EQ((*final_event)["extra"]["action"], c.action);
    EXPECT_EQ((*final_event)["extra"]["reason"], std::string("Risk refused: ") + c.reason);
    const Json* no_entry = f.find_event("NO ENTRY: Rule");
    ASSERT_NE(no_entry, nullptr);
    EXPECT_EQ((*no_entry)["extra"]["outcome"], c.outcome);
    EXPECT_EQ(f.market.base.status(MINT), std::string("Rule: ") + c.route_state + " \u2014 Risk refused: " + c.reason);
    EXPECT_EQ(f.market.decision_of(MINT)->state.str(), c.signal_state);
  }
}

TEST(CandidateReviewRun, StopsAndFailuresEndWithTheirEventsAndRecords) {
  // A guard stop: NO ENTRY (waiting), then "Inspection stopped", the reason recorded twice.
  {
    ReviewFixture f;
    f.engine->services_paused = true;
    f.review();
    const std::vector<std::string> messages = f.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "NO ENTRY: Setup \u2014 Market services paused");
    EXPECT_EQ(messages[1], "Inspection stopped: Market services paused");
    EXPECT_EQ(f.market.base.status(MINT), "Waiting \u2014 Market services paused");
    const Json blockers = f.engine->entry_blockers().snapshot("paper");
    EXPECT_EQ(blockers["recent"].size(), 2u);
  }
  // A discovery reset between stages: no "Pipeline failed" error, last_scan untouched.
  {
    ReviewFixture f;
    Json copy = f.settings.snapshot();
    copy["_discovery_generation"] = 0;
    ++f.market.base.generation;
    f.engine->_process_candidate(nullptr, Opportunity(MINT, 1.0, 0, 1, "", 0), copy);
    for (const std::string& message : f.messages()) {
      EXPECT_EQ(message.find("Pipeline failed"), std::string::npos) << message;
    }
    f.engine->entries().with([](const tavrin::EntryState& state) { EXPECT_FALSE(state.last_scan.contains(MINT)); });
  }
  // A paper account without a paper market: the scale room refuses.
  {
    ReviewFixture f;
    f.attach_paper = false;
    f.review();
    const Json* no_entry = f.find_event("NO ENTRY: Scale");
    ASSERT_NE(no_entry, nullptr);
    EXPECT_EQ((*no_entry)["message"], "NO ENTRY: Scale \u2014 Paper execution adapter unavailable");
    EXPECT_EQ((*no_entry)["extra"]["outcome"], "rejected");
  }
}

TEST(CandidateReviewRun, ConcurrentReviewsOnThePoolEachEndAndReleaseTheirReservation) {
  ReviewFixture f;
  std::vector<std::string> mints;
  for (int i = 0; i < 12; ++i) {
    std::string mint = "Pool" + std::to_string(i) + "x";
    mint.append(44 - mint.size(), '1');
    f.market.base.put(mint, fresh_token());
    f.market.histories[mint] = {{NOW - 3000, 1.0}};
    mints.push_back(mint);
  }
  Json copy = f.settings.snapshot();
  copy["_discovery_generation"] = 0;
  for (const std::string& mint : mints) {
    f.engine->entries().with([&](tavrin::EntryState& state) { state.pending_entries.insert(mint); });
    f.engine->pipeline_workers().submit([&f, mint, copy] {
      f.engine->_process_candidate(nullptr, Opportunity(mint, 1.0, 0, 1, "", 0), copy);
    });
  }
  for (int wait = 0; wait < 500; ++wait) {
    if (f.engine->entries().with([](const tavrin::EntryState& state) { return state.pending_entries.empty(); })) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::set<std::string> decided;
  for (const Json& event : f.events()) {
    if (event["message"] == "FINAL DECISION: BUY \u2014 All gates passed") {
      decided.insert(event["symbol"].get<std::string>());
    }
  }
  EXPECT_EQ(decided, std::set<std::string>(mints.begin(), mints.end()));
  f.engine->entries().with([&](const tavrin::EntryState& state) {
    EXPECT_TRUE(state.pending_entries.empty());
    EXPECT_EQ(state.last_scan.size(), mints.size());
  });
}

// ---- risk and decision reviews -----------------------------------------------------------------

TEST(CandidateReviewDecision, BuyNeedsAStrongConfirmation) {
  const struct {
    const char* name;
    Json settings;
    std::string ema_signal;
    Json setup;
    const char* action;
  } cases[] = {
      {"strategy signal confirms", Json{{"account", "paper"}}, "buy", Json(), "BUY"},
      {"no confirmation waits", Json{{"account", "paper"}}, "none", Json(), "WAIT"},
      {"primary strategy, triggered setup", Json{{"account", "paper"}, {"primary_strategy", "ema_cross"}}, "none",
       Json{{"triggered", true}}, "BUY"},
      {"primary strategy, untriggered setup", Json{{"account", "paper"}, {"primary_strategy", "ema_cross"}}, "buy",
       Json{{"triggered", false}}, "WAIT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReviewFixture f(c.settings);
    tavrin::ReviewData data = f.engine->reviewer().start_data(Opportunity(MINT, 1.0, 0, 1, "", 0), c.settings);
    data.settings = c.settings;
    data.opp.ema_signal = c.ema_signal;
    if (!c.setup.is_null()) {
      data.opp.extras.set("selected_setup", c.setup);
    }
    data.token = f.market.token_copy(MINT);
    data.context = tavrin::ContextReport(MINT, "", "", "supportive", 0.7);
    data.sentiment = tavrin::SentimentReport(MINT, "bullish", 0.7, 0.1, 0.2, "");
    data.levels = tavrin::LevelReport(MINT, "downtrend", 1.0, 0.98, 1.05, 0.02, 0.05, 2.5);
    data.risk = tavrin::RiskDecision(MINT, true, 0.05, "ok");
    const tavrin::TradeDecision decision = f.engine->_review_decision(data);
    EXPECT_EQ(tavrin::action_text(decision.action), c.action);
    if (std::string(c.action) == "WAIT") {
      EXPECT_EQ(decision.reason, tavrin::WAIT_INSUFFICIENT_CONFIRMATION);
    }
  }
}

TEST(CandidateReviewRisk, LiveAccountWithoutAFreshWalletWaitsAndRefuses) {
  ReviewFixture f(Json{{"account", "live"}});
  tavrin::ReviewData data = f.engine->reviewer().start_data(Opportunity(MINT, 1.0, 0, 1, "", 0), f.settings.snapshot());
  data.settings = f.settings.snapshot();
  data.token = f.market.token_copy(MINT);
  data.context = tavrin::ContextReport(MINT, "", "", "supportive", 0.7);
  data.sentiment = tavrin::SentimentReport(MINT, "bullish", 0.7, 0.1, 0.2, "");
  data.levels = tavrin::LevelReport(MINT, "uptrend", 1.0, 0.98, 1.05, 0.02, 0.05, 2.5);

  const tavrin::Finding scale = f.engine->_candidate_scale(data);
  EXPECT_FALSE(scale.passed);
  EXPECT_EQ(scale.reason, "Waiting for fresh wallet accounting before sizing");
  EXPECT_EQ(scale.evidence, (Json{{"waiting", true}}));

  const tavrin::RiskDecision risk = f.engine->_review_risk(data);
  EXPECT_FALSE(risk.approved);
  EXPECT_EQ(risk.reason, "daily-loss guard needs a fresh confirmed wallet snapshot");
  EXPECT_EQ(f.team.risk_calls.load(), 1);

  data.entry_blockers = {"Levels waiting: 1/2"};
  data.input_blockers = {"Price data is stale; wait for fresh quotes"};
  const tavrin::RiskDecision blocked = f.engine->_review_risk(data);
  EXPECT_EQ(blocked.reason, "Levels waiting: 1/2; Price data is stale; wait for fresh quotes");
  EXPECT_EQ(blocked.position_pct, 0.0);
  EXPECT_EQ(f.team.risk_calls.load(), 1);  // not asked again
}

}  // namespace
}  // namespace candidate_review_test
