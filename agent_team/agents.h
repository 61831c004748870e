// The analysis bots of a candidate's review. The first four run on a market view:
//   Bot1Scout      finds and scores opportunities across the whole view;
//   Bot2Context    describes the catalyst and the broad market of one coin;
//   Bot3Sentiment  classifies the measured trade flow of one coin;
//   Bot4Levels     sets entry, stop and target with the candidate's trade plan.
// The next two work on those four reports:
//   Bot5Risk       applies the risk vetoes and sizes the position (and charges the level report's
//                  plan with its net reward and loss, which later stages read);
//   Bot6Decision   takes the selected strategy's score as the raw score, calibrates it per account
//                  and strategy and weighs it against the estimated net expectancy.
// The final gate (Bot7FinalDecision) is in final_decision.h. Nothing here trades or keeps state
// between calls; refusals are results with their reason, never errors.
//
// Reason texts are part of the interface: the priority lists treat a refusal as transient by
// words in it ("maximum open positions", "daily loss", "portfolio exposure", "configured
// risk/reward", "estimated net risk/reward", "waiting for").
//
// The context and crowd reports carry a `source` text by which the engine recognises and reuses
// them, so those texts are part of the interface (CONTEXT_SOURCE, CROWD_SOURCE).
//
// Thread-safety: the bots hold only immutable configuration and take no lock of their own (the
// decision bot's calibration takes its own); any number of review threads may call them at once,
// each on its own market view and reports.
#pragma once

#include <string_view>
#include <vector>

#include "agent_team/market_view.h"
#include "agent_team/probability_learning.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/config.h"
#include "trading_core/models.h"

namespace tavrin {

inline constexpr std::string_view CONTEXT_SOURCE = "structured broad-market observations";
inline constexpr std::string_view CROWD_SOURCE =
    "measured trade counts; participants/concentration unverified";

// Reasons of the two scout cases that carry no signal of their own.
inline constexpr std::string_view SCOUT_DISCOVERY_REASON =
    "New Pump launchpad token discovered; examining early momentum and risk";
inline constexpr std::string_view SCOUT_QUEUED_REASON = "Token queued for full multi-agent review";

class Bot1Scout {
 public:
  static constexpr std::string_view name = "BOT 1 — SCOUT";

  // The opportunities of every usable coin, highest score first; equal scores keep the view's
  // order. `settings` is the settings mapping (or empty): `enable_ema_strategy` and
  // `enable_thestrat_strategy` (both default on) decide which timeframe signals count.
  std::vector<Opportunity> scan(const MarketView& market, const Json& settings = Json::object()) const;
};

class Bot2Context {
 public:
  static constexpr std::string_view name = "BOT 2 — CONTEXT";

  // The context of the opportunity's coin, with `regime` and `source` attached. A symbol that is
  // not in the view raises a TavrinError of kind Key.
  ContextReport investigate(const MarketView& market, const Opportunity& opportunity) const;
};

class Bot3Sentiment {
 public:
  static constexpr std::string_view name = "BOT 3 — CROWD";

  // The crowd report of the opportunity's coin from its measured one-minute buys and sells, with
  // `source` and `flow_balance` attached. Unknown symbol: TavrinError of kind Key.
  SentimentReport analyze(const MarketView& market, const Opportunity& opportunity) const;
};

class Bot4Levels {
 public:
  static constexpr std::string_view name = "BOT 4 — LEVELS";

  // Entry, stop and target with the trade plan attached as `plan`. A Trend Wave candidate (its
  // `selected_setup` has strategy "trend_wave") gets Trend Wave's plan and levels, whose
  // ValueError for an unusable setup reaches the caller. Unknown symbol: TavrinError of kind Key.
  LevelReport map_levels(const MarketView& market, const Opportunity& opportunity, const Clock& clock) const;
};

class Bot5Risk {
 public:
  static constexpr std::string_view name = "BOT 5 — RISK";

  // `clock` tells plan expiry.
  Bot5Risk(Config config, const Clock& clock);

  // The risk verdict; the first refusal wins. `state` is the account's risk state (daily loss as a
  // fraction, open positions, equity). `settings` is the review's copy of the settings (or empty);
  // `opportunity` may be absent. Rewrites `levels` from the settings' take-profit and stop-loss
  // when both are set, and writes required_gross_move, target, stop, net_reward and net_loss into
  // its plan. Raises ValueError for a take-profit or stop-loss outside 0..100 % and for a
  // `max_open_positions` that is no whole number.
  RiskDecision review(const CityState& state, const ContextReport& context, const SentimentReport& crowd,
                      LevelReport& levels, const Json& settings = Json::object(),
                      const Opportunity* opportunity = nullptr) const;

  const Config config;

 private:
  const Clock& clock_;
};

class Bot6Decision {
 public:
  static constexpr std::string_view name = "BOT 6 — DECISION";

  // `calibration` turns the raw score into the decision's confidence; `clock` tells plan expiry.
  Bot6Decision(Config config, const ProbabilityLearning& calibration, const Clock& clock);

  // BUY, WAIT or SKIP. A refused risk verdict gives SKIP with confidence 0.95 and nothing else;
  // otherwise the decision carries entry, stop and target of `levels`, the risk size and the
  // extras raw_probability, strategy, plan, features, calibration and scenarios.
  // `minimum_confidence` absent or unreadable means `config.min_confidence_to_trade`.
  TradeDecision decide(const Opportunity& opportunity, const ContextReport& context, const SentimentReport& crowd,
                       const LevelReport& levels, const RiskDecision& risk, std::string_view account = "paper",
                       const Json& minimum_confidence = Json()) const;

  const Config config;

 private:
  const ProbabilityLearning& calibration_;
  const Clock& clock_;
};

}  // namespace tavrin
