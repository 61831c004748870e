// The first four analysis bots of a candidate's review, run on a market view:
//   Bot1Scout      finds and scores opportunities across the whole view;
//   Bot2Context    describes the catalyst and the broad market of one coin;
//   Bot3Sentiment  classifies the measured trade flow of one coin;
//   Bot4Levels     sets entry, stop and target with the candidate's trade plan.
// Nothing here trades, vetoes or keeps state between calls.
//
// The context and crowd reports carry a `source` text by which the engine recognises and reuses
// them, so those texts are part of the interface (CONTEXT_SOURCE, CROWD_SOURCE).
//
// Thread-safety: the bots have no fields and take no lock; any number of review threads may call
// them at once, each on its own market view.
#pragma once

#include <string_view>
#include <vector>

#include "agent_team/market_view.h"
#include "platform/clock.h"
#include "platform/json.h"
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
  LevelReport map_levels(const MarketView& market, const Opportunity& opportunity,
                         const Clock& clock = system_clock()) const;
};

}  // namespace tavrin
