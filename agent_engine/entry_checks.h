// The checks between a final BUY and an order: the fixed trade size and its fee floor, the
// submission settings (the review settings plus the entry keys that travel with a live buy),
// the current-price refresh (`_refresh_market_entry`), the momentum veto
// (`_momentum_entry_veto`) and the last synchronous veto before a live order
// (`_validate_submission`).
//
// Refusals are ValueError with the user-facing text; the review guard's stop is ReviewStopped.
// None of these checks calls the network except `fixed_trade_size`'s SOL price (cached up to
// 10 s); the submission veto runs under the engine's entry lock and makes no network call and
// no retry, because exits wait on that lock.
//
// Thread-safety: `EntryChecks` keeps no state of its own; calls from many review threads run
// at once, each on its own review. The market lock is taken inside the market's calls only
// (entry lock -> market lock when the caller holds the entry lock).
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent_engine/entry_handoff.h"
#include "agent_engine/entry_services.h"
#include "platform/json.h"
#include "trading_core/models.h"

namespace tavrin {

class LiveAgentEngine;

// `_fixed_trade_size`: the USD amount of every automatic live order, its SOL amount, the
// safety cap in SOL and the SOL price used.
struct FixedTradeSize {
  double amount_usd = 0.0;
  double amount_sol = 0.0;
  double cap_sol = 0.0;
  double sol_price = 0.0;
};

// The amount comes from `ai_trade_usd` (default 25) under the cap `max_ai_trade_usd` (default
// the amount), with a 1e-9 tolerance; never from the agents' position percentage. ValueError
// with the refusal text; `sol_price` is asked only once the amounts are valid.
FixedTradeSize fixed_trade_size(const Json& settings, const std::function<std::optional<double>()>& sol_price);

// The lowest take-profit fraction that pays one round trip's fees: two transactions' priority
// and base fees over the order's SOL, plus 1 %.
double fee_floor(double priority_fee_sol, double amount_sol);
// The refusal when the settings' take-profit does not clear the floor, else nothing.
// `percentage` of an unreadable take-profit raises its ValueError.
std::optional<std::string> fee_floor_refusal(const Json& settings, double priority_fee_sol, double amount_sol);

// The settings a live order is compared on: a change of any of them between the review and
// the submission cancels the order.
inline constexpr std::array<std::string_view, 29> SUBMISSION_COMPARED_KEYS = {
    "take_profit_pct",         "stop_loss_pct",           "min_risk_reward",          "min_confidence",
    "max_position_pct",        "max_daily_loss_pct",      "max_open_positions",       "ai_trade_usd",
    "ai_trade_sol",            "slippage_pct",            "primary_strategy",         "priority_entry_enabled",
    "enable_ema_strategy",     "enable_thestrat_strategy", "near_ema_cross_enabled",  "discovery_min_market_cap",
    "discovery_max_market_cap", "ai_entry_strictness",    "volatility_trade",         "require_uptrend",
    "reject_adverse_context",  "reject_bearish_crowd",    "trading_start",            "trading_stop",
    "trading_24_7",            "max_ai_trade_usd",        "token_reentry_minutes",    "token_max_entries_24h",
    "prefer_untraded_tokens"};
// The first compared key whose value differs (a missing key counts as a value), or nothing.
std::optional<std::string_view> changed_trading_setting(const Json& current, const Json& submission);

// The market-data mode: `TAVRIN_MARKET_DATA_MODE`, else "pumpportal_stream" when
// `TAVRIN_PUMP_TRADE_STREAM_ENABLED` is "true" in any case, else "public_first".
std::string market_data_mode(const std::function<std::optional<std::string>(std::string_view)>& env);

// The submission settings: a copy of the review settings with `_entry_strategy`,
// `_raw_probability`, `_entry_probability`, `_entry_reason`, `_entry_plan`, `_entry_features`,
// `_entry_calibration` and `_entry_scenarios` from the decision (and the opportunity's entry
// strategy when the decision names none).
Json submission_settings(const Json& review_settings, const TradeDecision& decision, const Opportunity& opp);
// Rewrites the entry keys the refresh renews (all but `_entry_strategy`).
void write_entry_keys(Json& submission, const TradeDecision& decision);

// Whether the review's primary strategy is confirmed on completed candles: a primary strategy
// is set and the opportunity's `selected_setup` names it with `triggered` exactly true.
bool confirmed_strategy(const Json& settings, const Opportunity& opp);

class EntryChecks {
 public:
  EntryChecks(LiveAgentEngine& engine, EntryServices& services);

  // The current-price refresh: a fresh quote, the whole final decision again at it, the price
  // direction and the momentum veto; returns the refreshed decision (also the review's own).
  // With `submission` its entry keys are rewritten from the refreshed decision.
  TradeDecision _refresh_market_entry(EntryReview& review, Json* submission = nullptr);
  // Only for the primary strategy "momentum_breakout": the last-moment momentum check on a
  // fresh token copy and its price points; publishes its verdict.
  void _momentum_entry_veto(EntryReview& review);
  // The last synchronous veto before a live order; the caller holds the entry lock.
  void _validate_submission(EntryReview& review, Json& submission);

 private:
  LiveAgentEngine& engine_;
  EntryServices& services_;
};

// Texts shared by the hand-off, the live buy and their tests.
inline constexpr std::string_view SETTINGS_CHANGED_TEXT = "BUY cancelled: trading settings changed after review";
inline constexpr std::string_view QUOTE_NOT_FRESH_TEXT = "Current-price entry declined: quote is not fresh";

}  // namespace tavrin
