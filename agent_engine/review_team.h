// What a candidate review asks of the agent team, as one interface: the scout's scan, the
// context, crowd and levels bots, the risk and decision bots, the final gate and the three
// entry-team roles the review's first rooms run (setup, scale, rule restrictions).
// `BotReviewTeam` is the team itself; tests and benchmarks may script the verdicts to reach
// every end of a review without building the market evidence each bot needs.
//
// Thread-safety: implementations are called from many review threads at once, each with its
// own view and reports; `BotReviewTeam` holds only immutable configuration (the decision bot's
// calibration takes its own lock).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent_team/agents.h"
#include "agent_team/eight_bots.h"
#include "agent_team/final_decision.h"
#include "agent_team/market_source.h"
#include "agent_team/market_view.h"
#include "agent_team/probability_learning.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/config.h"
#include "trading_core/models.h"
#include "trading_core/team_tables.h"

namespace tavrin {

class ReviewTeam {
 public:
  virtual ~ReviewTeam() = default;

  virtual std::vector<Opportunity> scan(const MarketView& view, const Json& settings) const = 0;
  virtual ContextReport investigate(const MarketView& view, const Opportunity& opportunity) const = 0;
  virtual SentimentReport analyze(const MarketView& view, const Opportunity& opportunity) const = 0;
  virtual LevelReport map_levels(const MarketView& view, const Opportunity& opportunity) const = 0;
  virtual RiskDecision review_risk(const CityState& state, const ContextReport& context, const SentimentReport& crowd,
                                   LevelReport& levels, const Json& settings, const Opportunity& opportunity) const = 0;
  virtual TradeDecision decide(const Opportunity& opportunity, const ContextReport& context,
                               const SentimentReport& crowd, const LevelReport& levels, const RiskDecision& risk,
                               std::string_view account, const Json& minimum_confidence) const = 0;
  virtual FinalDecisionResult final_decision(const TradeDecision& decision, const RiskDecision& risk) const = 0;
  virtual Finding inspect_setup(const MarketSource& market, const std::string& mint, const Json& settings) const = 0;
  virtual Finding inspect_scale(const ScaleInputs& inputs) const = 0;
  virtual Finding restrictions(const Json& settings, const std::string& mint, const std::string& account) const = 0;
};

class BotReviewTeam final : public ReviewTeam {
 public:
  BotReviewTeam(const Config& config, const ProbabilityLearning& calibration, const Clock& clock)
      : clock_(clock), risk_(config, clock), decision_(config, calibration, clock), final_(clock) {}

  std::vector<Opportunity> scan(const MarketView& view, const Json& settings) const override {
    return setup_.scan(view, settings);
  }
  ContextReport investigate(const MarketView& view, const Opportunity& opportunity) const override {
    return context_.investigate(view, opportunity);
  }
  SentimentReport analyze(const MarketView& view, const Opportunity& opportunity) const override {
    return crowd_.analyze(view, opportunity);
  }
  LevelReport map_levels(const MarketView& view, const Opportunity& opportunity) const override {
    return levels_.map_levels(view, opportunity, clock_);
  }
  RiskDecision review_risk(const CityState& state, const ContextReport& context, const SentimentReport& crowd,
                           LevelReport& levels, const Json& settings, const Opportunity& opportunity) const override {
    return risk_.review(state, context, crowd, levels, settings, &opportunity);
  }
  TradeDecision decide(const Opportunity& opportunity, const ContextReport& context, const SentimentReport& crowd,
                       const LevelReport& levels, const RiskDecision& risk, std::string_view account,
                       const Json& minimum_confidence) const override {
    return decision_.decide(opportunity, context, crowd, levels, risk, account, minimum_confidence);
  }
  FinalDecisionResult final_decision(const TradeDecision& decision, const RiskDecision& risk) const override {
    return final_.evaluate(decision, risk);
  }
  Finding inspect_setup(const MarketSource& market, const std::string& mint, const Json& settings) const override {
    return setup_.inspect({.market = market, .mint = mint, .settings = settings, .now_ms = clock_.now_ms()});
  }
  Finding inspect_scale(const ScaleInputs& inputs) const override { return scale_.inspect(inputs); }
  Finding restrictions(const Json& settings, const std::string& mint, const std::string& account) const override {
    return rule_.restrictions({.settings = settings, .mint = mint, .account = account});
  }

 private:
  const Clock& clock_;
  Setup setup_;
  Bot2Context context_;
  Bot3Sentiment crowd_;
  Bot4Levels levels_;
  Bot5Risk risk_;
  Bot6Decision decision_;
  Bot7FinalDecision final_;
  Scale scale_;
  Rule rule_;
};

}  // namespace tavrin
