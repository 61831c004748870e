/*
 * Turns settings and a final decision into the numbers, refusals and JSON keys that stand between
 * a BUY and an order. Sizing yields USD and SOL amounts, and the fee floor tests whether the
 * take-profit can pay for an order of that SOL size. The submission object starts as a copy of the
 * review settings, gains the decision's entry keys, and can later be compared key by key with the
 * current settings. The functions share no state; a refusal is either thrown as ValueError or
 * returned as text.
 */
#include "agent_engine/entry_checks.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/number.h"
#include "trading_core/trade_policy.h"

namespace tavrin {
namespace {

// A setting that is missing takes its default; one that is present but unreadable reads 0, so
// a broken amount refuses instead of trading the default.
double amount_setting(const Json& settings, std::string_view key, double fallback) {
  if (!settings.is_object()) {
    return fallback;
  }
  const auto found = settings.find(key);
  if (found == settings.end()) {
    return fallback;
  }
  // An unreadable "ai_trade_usd" therefore arrives as 0 and fails the greater-than-zero test in
  // `fixed_trade_size`.
  return number(*found, 0.0);
}

// A null extra counts as absent, so callers get the fallback for both.
Json extra_or(const TradeDecision& decision, std::string_view key, Json fallback) {
  const Json* value = decision.extras.find(key);
  return value == nullptr || value->is_null() ? std::move(fallback) : *value;
}

}  // namespace

FixedTradeSize fixed_trade_size(const Json& settings, const std::function<std::optional<double>()>& sol_price) {
  // Without its own setting the cap equals the amount, so the cap test then passes by
  // construction.
  const double amount = amount_setting(settings, "ai_trade_usd", 25.0);
  const double cap = amount_setting(settings, "max_ai_trade_usd", amount);
  // Written as a negated comparison so that NaN is refused along with zero and negative amounts.
  if (!(amount > 0.0)) {
    throw ValueError("AI trade amount must be greater than $0.");
  }
  if (!(cap > 0.0)) {
    throw ValueError("AI trade safety cap must be greater than $0.");
  }
  // The tolerance absorbs floating-point rounding: 25 under a cap of 25 passes, 25.01 is refused.
  if (amount > cap + 0.000000001) {
    throw ValueError("AI trade amount $" + fixed(amount, 2) + " exceeds the $" + fixed(cap, 2) + " safety cap.");
  }
  // An empty price function is treated like a missing price, and the trade is refused rather than
  // sized on a guess.
  const std::optional<double> price = sol_price ? sol_price() : std::nullopt;
  if (!price || !std::isfinite(*price) || !(*price > 0.0)) {
    throw ValueError("Could not get a current SOL/USD price; trade was blocked for safety.");
  }
  // With $25, a $50 cap and SOL at $200 this gives 0.125 SOL and a cap of 0.25 SOL.
  return FixedTradeSize{amount, amount / *price, cap / *price, *price};
}

// The fees are fixed per transaction, so a smaller order raises the floor. A priority fee of
// 0.000995 SOL on 0.1 SOL gives 2 * 0.001 / 0.1 + 0.01 = 0.03, or 3 %.
double fee_floor(double priority_fee_sol, double amount_sol) {
  return 2.0 * (priority_fee_sol + 0.000005) / amount_sol + 0.01;
}

std::optional<std::string> fee_floor_refusal(const Json& settings, double priority_fee_sol, double amount_sol) {
  const auto found = settings.is_object() ? settings.find("take_profit_pct") : settings.end();
  const double take_profit = percentage(found == settings.end() ? nullptr : &*found, Json(0.02));
  const double floor = fee_floor(priority_fee_sol, amount_sol);
  // A target equal to the floor is refused too, since it would only break even. The finite test
  // also catches a NaN floor, which the comparison alone would let through.
  if (take_profit <= floor || !std::isfinite(floor)) {
    return "BUY blocked: take-profit " + fixed(take_profit * 100.0, 1) +
           "% does not cover estimated minimum round-trip costs " + fixed(floor * 100.0, 1) +
           "%; review order size/fees and target.";
  }
  return std::nullopt;
}

std::optional<std::string_view> changed_trading_setting(const Json& current, const Json& submission) {
  for (std::string_view key : SUBMISSION_COMPARED_KEYS) {
    const bool in_current = current.is_object() && current.contains(key);
    const bool in_submission = submission.is_object() && submission.contains(key);
    // The presence test comes first, so `at` runs only when both sides hold the key. A non-object
    // counts as having none of the keys.
    if (in_current != in_submission || (in_current && current.at(key) != submission.at(key))) {
      return key;
    }
  }
  return std::nullopt;
}

std::string market_data_mode(const std::function<std::optional<std::string>(std::string_view)>& env) {
  // A mode set to an empty string falls through to the stream flag; any other value is returned as
  // written.
  if (std::optional<std::string> mode = env("TAVRIN_MARKET_DATA_MODE"); mode && !mode->empty()) {
    return *mode;
  }
  std::string stream = env("TAVRIN_PUMP_TRADE_STREAM_ENABLED").value_or("");
  for (char& c : stream) {
    // The cast matters because `tolower` is undefined for negative char values.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return stream == "true" ? "pumpportal_stream" : "public_first";
}

// Each key is assigned even when the decision lacks the extra, so a rewrite after a refresh leaves
// no value from the earlier decision behind.
void write_entry_keys(Json& submission, const TradeDecision& decision) {
  submission["_raw_probability"] = extra_or(decision, "raw_probability", Json(decision.confidence));
  submission["_entry_probability"] = decision.confidence;
  submission["_entry_reason"] = decision.reason;
  submission["_entry_plan"] = extra_or(decision, "plan", nullptr);
  submission["_entry_features"] = extra_or(decision, "features", Json::object());
  submission["_entry_calibration"] = extra_or(decision, "calibration", Json::object());
  submission["_entry_scenarios"] = extra_or(decision, "scenarios", Json::object());
}

Json submission_settings(const Json& review_settings, const TradeDecision& decision, const Opportunity& opp) {
  Json submission = review_settings.is_object() ? review_settings : Json::object();
  const Json strategy = extra_or(decision, "strategy", nullptr);
  // A strategy that is missing, not a string or empty is replaced by the one derived from the
  // opportunity.
  submission["_entry_strategy"] = strategy.is_string() && !strategy.get<std::string>().empty()
                                      ? strategy
                                      : Json(std::string(entry_strategy(opp)));
  write_entry_keys(submission, decision);
  return submission;
}

bool confirmed_strategy(const Json& settings, const Opportunity& opp) {
  const Json& primary = member_or_null(settings, "primary_strategy");
  // Without this exit, an unset primary strategy could equal a setup that names no strategy, both
  // being null.
  if (!is_set(&primary)) {
    return false;
  }
  const Json* setup = opp.extras.find("selected_setup");
  return setup != nullptr && member_or_null(*setup, "strategy") == primary && member_or_null(*setup, "triggered") == Json(true);
}

}  // namespace tavrin
