// The paper side of the entry hand-off against a real paper market.
#include <gtest/gtest.h>

#include "agent_engine/entry_handoff.h"
#include "handoff_fakes.h"
#include "tests/kit/paper_market_fixture.h"

namespace tavrin::handoff_test {
namespace entry_paper_test {
namespace {

// Runs EntryHandoff against a paper rig and checks what a hand-off leaves on the outcome, the
// review route, the trade journal and the event stream. Each scenario gets its own fixture, alters
// at most one condition, then calls hand_off on a view of the review. An accepted entry must open
// a position through the paper service and place no executor order. A refusal must leave the route
// waiting with its cause, while a stopped review must come out as an exception.
const std::string MINT = "Mint3333333333333333333333333333333333333333";

struct PaperHandoffFixture {
  PaperHandoffFixture() : rig(T0), market(rig.rt.clock()), services(market, *rig.storage, rig.rt.env()) {
    market.rising(MINT);
    rig.quote(MINT, 0.01);
    services.paper = rig.paper.get();
    // The callback captures this, so the fixture must stay at one address while the engine can
    // still emit.
    engine = make_engine(market, executor, rig.settings, [this](const Json& e) { record(e); }, rig.rt.runtime(),
                         *rig.storage);
    handoff = std::make_unique<EntryHandoff>(*engine, services);
    review = std::make_unique<ReviewRig>(market, rig.settings, MINT, "paper");
  }
  HandoffOutcome run() {
    EntryReview view = review->view();
    return handoff->hand_off(view);
  }
  void record(const Json& event) {
    std::lock_guard guard(lock);
    events_.push_back(event);
  }
  std::vector<Json> events() {
    // Flush before locking: record takes the same non-recursive mutex, so flushing with it held
    // could deadlock.
    flush_events(*engine);
    std::lock_guard guard(lock);
    return events_;
  }

  // Declaration order matters: market and services are built from rig, and the engine, declared
  // after lock and events_, releases its reference before the two members its callback writes to
  // are destroyed.
  kit::PaperRig rig;
  HandoffMarket market;
  ScriptedExecutor executor;
  FakeServices services;
  std::mutex lock;
  std::vector<Json> events_;
  std::shared_ptr<LiveAgentEngine> engine;
  std::unique_ptr<EntryHandoff> handoff;
  std::unique_ptr<ReviewRig> review;
};

TEST(EntryHandoffPaper, AutomaticBuyOpensOnePaperPositionOnTheRefreshedDecision) {
  PaperHandoffFixture f;
  const HandoffOutcome out = f.run();
  ASSERT_EQ(out.end, HandoffEnd::PaperOpened) << out.reason;
  EXPECT_TRUE(out.entered_or_pending());
  EXPECT_EQ(out.paper_position["symbol"], MINT);
  EXPECT_EQ(f.review->resamples, 1);
  const std::vector<Json> opens = f.rig.journal_rows("OPEN");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["symbol"], MINT);
  ASSERT_EQ(f.rig.city->state.positions.size(), 1u);
  const Json& features = *f.rig.city->state.positions[0].extras.find("entry_features");
  EXPECT_EQ(features["room_work_id"], "work-1");
  EXPECT_EQ(*f.rig.city->state.positions[0].extras.find("strategy"), "momentum");
  ASSERT_TRUE(f.rig.team.last_team_request.has_value());
  // The id stored with the position must also reach the team request and its route, so all three
  // can be tied to one review.
  EXPECT_EQ(f.rig.team.last_team_request->correlation, "work-1");
  EXPECT_EQ(f.rig.team.last_team_request->route["correlation"], "work-1");
  EXPECT_EQ(f.services.invalidated, std::vector<std::string>{"paper"});
  EXPECT_TRUE(f.executor.orders().empty());
  const std::vector<Json> events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["message"], "CURRENT-PRICE ENTRY approved at $0.01; refreshed stop/target, costs and risk");
  EXPECT_EQ(events[0]["extra"]["account"], "paper");
}

TEST(EntryHandoffPaper, RefusalsWaitWithThePaperText) {
  const struct {
    const char* name;
    // Runs after the fixture is built, so it overrides one healthy default; the stale case, for
    // example, dates the quote 6000 ms before T0.
    std::function<void(PaperHandoffFixture&)> arrange;
    const char* text;
  } cases[] = {
      {"paper market refusal", [](PaperHandoffFixture& f) { f.rig.team.gate_refusal = "Entry gate: latest completed candle is stale"; },
       "Entry gate: latest completed candle is stale"},
      {"stale quote at the refresh",
       [](PaperHandoffFixture& f) { f.market.edit(MINT, [](TokenRecord& token) { token.price_updated_at = T0 - 6000; }); },
       "Current-price entry declined: quote is not fresh"},
      {"storage guard", [](PaperHandoffFixture& f) { f.rig.paper->set_entry_guard([] { throw ValueError("New entries paused: disk space is low"); }); },
       "New entries paused: disk space is low"},
  };
  for (const auto& c : cases) {
    PaperHandoffFixture f;
    c.arrange(f);
    const HandoffOutcome out = f.run();
    // The storage guard refuses by throwing ValueError, so this also proves that hand_off turns
    // that exception into a waiting outcome.
    EXPECT_EQ(out.end, HandoffEnd::PaperWaiting) << c.name;
    EXPECT_EQ(out.route_state, ROUTE_WAITING) << c.name;
    EXPECT_EQ(f.review->route.reason(), std::string("Paper entry waiting: ") + c.text) << c.name;
    EXPECT_TRUE(f.rig.journal_rows("OPEN").empty()) << c.name;
    // Copied by value because events() returns a temporary vector; a reference from back() would
    // dangle.
    const Json blocked = f.events().back();
    EXPECT_EQ(blocked["message"], std::string("Paper BUY blocked: ") + c.text) << c.name;
    EXPECT_EQ(blocked["bot"], "RISK") << c.name;
    EXPECT_EQ(blocked["extra"], Json({{"account", "paper"}, {"reason", c.text}})) << c.name;
    EXPECT_TRUE(f.services.invalidated.empty()) << c.name;
  }
}

TEST(EntryHandoffPaper, MissingPaperMarketAndReviewStopsEndTheHandoff) {
  {
    PaperHandoffFixture f;
    // Cleared after the hand-off was constructed, so the case depends on hand_off reading the
    // pointer at call time.
    f.services.paper = nullptr;
    const HandoffOutcome out = f.run();
    EXPECT_EQ(out.end, HandoffEnd::PaperUnavailable);
    EXPECT_EQ(f.review->route.reason(), "Paper execution adapter unavailable; restart with the paper service attached");
    // Unlike a refusal, a missing service emits no RISK event; the reason is only on the route.
    EXPECT_TRUE(f.events().empty());
  }
  {
    PaperHandoffFixture f;
    f.review->stop_reason = "Market services paused";
    // Built outside the expectation so that only hand_off itself can satisfy the throw.
    EntryReview view = f.review->view();
    EXPECT_THROW(f.handoff->hand_off(view), ReviewStopped);
    EXPECT_TRUE(f.rig.journal_rows("OPEN").empty());
  }
}

}  // namespace
}  // namespace entry_paper_test
}  // namespace tavrin::handoff_test
