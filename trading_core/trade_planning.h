// The evidence-based trade plan of a candidate: built from completed bars (`chart_plan`),
// charged with its execution costs (`challenge_plan`) and tested before use (`plan_problem`).
//
// A plan is an ordered JSON mapping attached to a LevelReport as its `plan` member; its key
// order is what the dashboard and the journals show. The levels bot derives entry, stop and
// target from its `invalidation`; the risk bot, the decision bot and the final gate ask
// `plan_problem` whether it may still be used.
//
// Pure functions; the only clock read is the one passed in (the wall clock by default).
// Thread-safe: reentrant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/number.h"
#include "trading_core/token_record.h"

namespace tavrin {

// The version text of plans built here.
inline constexpr std::string_view VERSION = "evidence-v2";

// A new plan for `coin` at `price`.
//
// In volatility mode (the coin's attached `volatility_mode`) the plan reads 1m bars and needs
// 2 of them, else 3m bars and 4. A live coin (one that carries `timeframes`) reads the
// completed candles of that timeframe and ignores `candles`; it is ready only when its newest
// bars are consecutive and its last bar ended at most two bar widths ago. Other coins use
// `candles` (simulator candles).
Json chart_plan(const Coin& coin, const std::vector<Candle>& candles, double price, const Clock& clock);

// Charges the plan of `levels` with the costs of one round trip of the configured order size
// (settings `ai_trade_usd`, default 25, else `ai_trade_sol`, default 0.05, times the SOL
// price), replaces `levels.plan` by the result and returns it. Without a plan (absent or not
// a mapping) returns absent and changes nothing. A note already on the plan is not repeated,
// so challenging a challenged plan again keeps one copy of each note.
std::optional<Json> challenge_plan(LevelReport& levels, const TokenRecord& token, const Json& settings,
                                   const Json& priority_fee_sol, const Json& sol_usd, const Clock& clock);

// Why the plan may not be used now, or absent when it may. `price`, when given, is tested
// against the reviewed entry band and the invalidation; `now` is seconds since the epoch.
// Anything but a mapping is no plan and yields absent.
std::optional<std::string> plan_problem(const Json& plan, std::optional<double> price, double now);

}  // namespace tavrin
