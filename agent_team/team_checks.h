// Three judgements of the seven-role entry team that only read evidence their callers gathered:
//   flow_check       is the measured buying pressure real (role "flow");
//   liquidity_check  do the estimated trading costs fit the stop and the target ("liquidity");
//   exit_check       are stop, target and time limit configured ("exit").
// Each returns a Finding whose reason lists every issue found, joined by "; ", and passes
// exactly when there is none. A check may refuse an entry; none authorises one.
//
// Values are read with the absent-tolerant `team_checks::number`: bad or missing values
// become issues, never errors. The one error a check raises is a ValueError for execution
// evidence whose `quoted_at` is text that is not a number.
//
// Arguments are passed as named fields of a struct: several of them share a type, and a
// swapped pair would silently judge the wrong evidence.
//
// Thread-safety: pure functions of their arguments; any number of threads may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_team/market_view.h"
#include "platform/json.h"
#include "trading_core/team_tables.h"

namespace tavrin {

namespace team_checks {

// The absent-tolerant number reader: a boolean or null is absent; a number, or text that
// reads as a decimal number, gives its value when finite; everything else is absent.
std::optional<double> number(const Json& value) noexcept;
// `number` of `mapping[key]`; absent when `mapping` is not a mapping or lacks the key.
std::optional<double> number_at(const Json& mapping, std::string_view key) noexcept;

// |a - b| <= max(1e-6 * max(|a|, |b|), 1e-6).
bool close(double a, double b) noexcept;

// The issues in order, joined by "; ".
std::string joined(const std::vector<std::string>& issues);
// The finding of `role`: passed with `pass_reason` when there are no issues, else failed with
// the issues joined.
Finding finding(std::string role, const std::vector<std::string>& issues, std::string_view pass_reason,
                Json evidence);

}  // namespace team_checks

struct FlowInputs {
  const Json& token;  // a copy of the token record as a mapping
  const Json& setup;  // the setup finding's evidence (the strategy setup)
};

// Measured buy/sell flow: one-minute counts, else the provider's five-minute counts, and,
// where the token's entry-flow detail is fresh, buyer concentration and volume acceleration.
Finding flow_check(const FlowInputs& in);

struct LiquidityInputs {
  const Json& token;     // a copy of the token record as a mapping (with `mint`)
  const Json& settings;  // `account`, `stop_loss_pct`, `take_profit_pct`, `ai_trade_usd`
  const EntryPricing* pricing = nullptr;        // the paper fill estimate, if any
  const Json* execution_evidence = nullptr;     // the live entry or round-trip evidence, if any
  int64_t now_ms;                                // the caller's clock
};

// Trading costs against the stop and target: the paper fill estimate on the paper account;
// on the live account the entry path's baseline evidence (mode "legacy_route_checks") or a
// read-only round-trip estimate.
Finding liquidity_check(const LiquidityInputs& in);

// Stop strictly between 0 and 1, a positive target and a time limit of 0.5..240 minutes.
Finding exit_check(const Json& settings);

}  // namespace tavrin
