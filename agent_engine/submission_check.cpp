// The last synchronous veto before a live order. It runs under the engine's entry lock, so it
// reads only copies and cached values: no network call, no retry.
#include <cmath>

#include "agent_engine/entry_checks.h"
#include "agent_engine/live_engine.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/discovery_policy.h"
#include "trading_core/entry_gate.h"
#include "trading_core/number.h"
#include "trading_core/trade_planning.h"

namespace tavrin {
namespace {

// Prefix put on the vetoes thrown through cancel. Steps 2 and 6 throw their text as it stands,
// without it.
constexpr std::string_view CANCELLED = "BUY cancelled: ";

[[noreturn]] void cancel(std::string_view reason) { throw ValueError(std::string(CANCELLED) + std::string(reason)); }

// A mint the market has no record of gives a record holding only the mint, so the steps need no
// branch for it: its absent price reads as 0.0 and cannot pass the price test of step 9.
TokenRecord fresh_copy(EngineMarket& market, const std::string& mint) {
  std::optional<TokenRecord> copy = market.token_copy(mint);
  if (copy) {
    return std::move(*copy);
  }
  TokenRecord empty;
  empty.mint = Text(mint);
  return empty;
}

}  // namespace

// Returning normally is the approval; the first step that fails throws ValueError and the later
// ones do not run. The submission is also written to, since step 14 adds the gate's evidence to
// it.
void EntryChecks::_validate_submission(EntryReview& review, Json& submission) {
  const std::string& mint = review.mint;
  // 1.
  review.calls.check();
  // One settings snapshot serves steps 3, 6, 8 and 13, so a setting changed during the check
  // cannot make them judge by different values.
  const Json current = engine_.settings().snapshot();
  const Json* setup_ptr = review.opp.extras.find("selected_setup");
  const Json setup = setup_ptr != nullptr && setup_ptr->is_object() ? *setup_ptr : Json::object();
  // 2.
  if (std::optional<std::string> reason = services_.rotation_block(mint, setup)) {
    throw ValueError(*reason);
  }
  // 3.
  const Json& account = member_or_null(current, "account");
  // An account that is absent or not a string counts as "paper" and cancels. The bot flag must be
  // exactly true, while the pause flag blocks only when it is exactly true.
  if ((account.is_string() ? account.get<std::string>() : std::string("paper")) != "live" ||
      member_or_null(current, "bot_enabled") != Json(true) || member_or_null(current, "auto_trading_paused") == Json(true)) {
    cancel("live auto-execution is not enabled");
  }
  // 4.
  if (!engine_.executor().enabled()) {
    cancel("executor disabled");
  }
  // 5.
  if (market_data_mode([this](std::string_view name) { return services_.env(name); }) == "pumpportal_stream" &&
      services_.metered_allowance_exhausted()) {
    cancel("selected metered data allowance exhausted; choose public-first or wait for allowance renewal");
  }
  // 6.
  if (changed_trading_setting(current, submission)) {
    throw ValueError(std::string(SETTINGS_CHANGED_TEXT));
  }
  // 7.
  if (!engine_._allowed_time()) {
    cancel("outside configured trading hours");
  }
  // 8.
  {
    const TokenRecord token = fresh_copy(engine_.market(), mint);
    const ScopeCheck scope = scope_check(token, current);
    if (!scope.in_scope) {
      cancel(scope.reason);
    }
    // 9.
    const double price = token.price.value_or(0.0);
    // A missing update time reads as 0, which makes the age far larger than the limit. A stamp 3 s
    // ahead of the clock gives -3000 and passes; one 31 s old gives 31000 and cancels.
    const int64_t age = engine_.clock().now_ms() - token.price_updated_at.value_or(0);
    if (!std::isfinite(price) || !(price > 0.0) || age < -5000 || age > 30000) {
      cancel("fresh price required");
    }
  }
  // 10.
  _refresh_market_entry(review, &submission);
  // 11.
  TokenRecord token = fresh_copy(engine_.market(), mint);
  // The token is read again after step 10, so the plan, quality and risk steps share this later
  // record. The plan check takes its time in seconds, hence the division.
  if (std::optional<std::string> problem =
          plan_problem(member_or_null(submission, "_entry_plan"), token.price,
                       static_cast<double>(engine_.clock().now_ms()) / 1000.0)) {
    cancel(*problem);
  }
  // 12.
  {
    // The quality check gets its own copy, which keeps the token as read for the risk step.
    TokenRecord checked = token;
    if (std::optional<std::string> reason = services_.quality_problem(checked)) {
      cancel(*reason);
    }
  }
  // 13. The risk review at the fresh quote, on a copy: the review's own risk stays.
  {
    LevelReport levels = review.levels;
    challenge_plan(levels, token, current, Json(engine_.executor().priority_fee()),
                   Json(services_.cached_sol_price_usd()), engine_.clock());
    const RiskDecision risk = review.calls.risk_on_copy(current, token, levels);
    if (!risk.approved) {
      cancel(risk.reason);
    }
  }
  // 14.
  const EntryGateResult gate =
      validate_entry(services_.entry_market(), mint, review.entry_approval, engine_.clock().now_ms());
  // Indexing a missing key creates a null, which this turns into an object. The evidence is stored
  // and the event sent before the verdict is tested, so a refusal leaves its trace too.
  if (!submission["_entry_features"].is_object()) {
    submission["_entry_features"] = Json::object();
  }
  submission["_entry_features"]["entry_gate"] = gate.evidence;
  engine_._event("pipeline", gate.message, mint, "EXECUTION", Json{{"account", "live"}, {"entry_gate", gate.evidence}});
  if (!gate.passed) {
    cancel(gate.message);
  }
  // 15.
  _momentum_entry_veto(review);
}

}  // namespace tavrin
