// The current-price refresh and the momentum veto: no stale price may fill, so every entry
// first recomputes the whole final decision at the current quote.
#include <cmath>
#include <cstdio>

#include "agent_engine/entry_checks.h"
#include "agent_engine/live_engine.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/entry_gate.h"
#include "trading_core/number.h"
#include "trading_core/quote_validation.h"

namespace tavrin {
namespace {

constexpr std::string_view DECLINED = "Current-price entry declined: ";

// Twelve significant digits without trailing zeros: 0.5 prints as "0.5", and a small price such as
// 0.0000123 as "1.23e-05".
std::string general12(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.12g", value);
  return buffer;
}

bool has_primary(const Json& settings) {
  if (!settings.is_object()) {
    return false;
  }
  const auto found = settings.find("primary_strategy");
  return found != settings.end() && is_set(&*found);
}

// The quote's age in ms, or nothing when the token has no usable price.
std::optional<int64_t> quote_age(const TokenRecord& token, int64_t now_ms) {
  // A missing price becomes 0.0 and fails the same test as a zero, negative or non-finite one. The
  // age returned may be negative when the stamp lies ahead of the clock, so callers have to check
  // its sign.
  const double price = token.price.value_or(0.0);
  if (!std::isfinite(price) || !(price > 0.0) || !token.price_updated_at) {
    return std::nullopt;
  }
  return now_ms - *token.price_updated_at;
}

// The limit itself still passes, while a quote stamped in the future does not.
bool fresh_within(const TokenRecord& token, int64_t now_ms, int64_t limit_ms) {
  const std::optional<int64_t> age = quote_age(token, now_ms);
  return age && *age >= 0 && *age <= limit_ms;
}

}  // namespace

EntryChecks::EntryChecks(LiveAgentEngine& engine, EntryServices& services) : engine_(engine), services_(services) {}

// A refusal leaves by a ValueError carrying the reason; a normal return means the entry was
// approved. The steps run in this order because the later ones judge the token stored in the
// first.
TradeDecision EntryChecks::_refresh_market_entry(EntryReview& review, Json* submission) {
  // 1. A fresh quote, within 15 s with a primary strategy, else 5 s.
  {
    std::optional<TokenRecord> fresh = engine_.market().token_copy(review.mint);
    if (!fresh) {
      throw ValueError(std::string(QUOTE_NOT_FRESH_TEXT));
    }
    review.token = std::move(*fresh);
  }
  if (review.token.quote_validation_status.value_or("") == "conflict") {
    throw ValueError(std::string(DECLINED) + "quote sources disagree");
  }
  // A quote 6 s old passes with a primary strategy and fails without one.
  if (!fresh_within(review.token, engine_.clock().now_ms(), has_primary(review.settings) ? 15000 : 5000)) {
    throw ValueError(std::string(QUOTE_NOT_FRESH_TEXT));
  }
  // 2. The whole final decision again at this quote.
  const FinalDecisionResult final_result = review.calls.resample_final();
  // Approval alone is not enough: an approved result with another action than BUY is refused too.
  if (!final_result.approved || final_result.action != Action::BUY) {
    throw ValueError(std::string(DECLINED) + final_result.reason);
  }
  // 3. Price direction (the settings are the re-sample's).
  const bool primary = has_primary(review.settings);
  {
    const PriceHistory history = engine_.market().history_for(review.mint);
    const QuoteCheck direction =
        fresh_entry_check(history, review.token, engine_.clock().now_ms(), primary ? 15000 : 5000,
                          primary ? 10000 : 5000, confirmed_strategy(review.settings, review.opp));
    if (!direction.passed) {
      throw ValueError(std::string(DECLINED) + direction.reason);
    }
  }
  // 4.
  _momentum_entry_veto(review);
  // 5.
  review.decision.action = final_result.action;
  review.decision.reason = final_result.reason;
  // 6. The price that fills: at most 15 s old for every strategy.
  const int64_t now_ms = engine_.clock().now_ms();
  // The clock is read again because the re-sample and the checks above took time. A quote that was
  // young enough in step 1 may have aged past the limit by now.
  if (!fresh_within(review.token, now_ms, 15000)) {
    throw ValueError(std::string(QUOTE_NOT_FRESH_TEXT));
  }
  // Both dereferences rely on the test just above, which passes only with a positive price and a
  // stamp. The age uses the same `now_ms`, so the reported value is the one that was tested.
  const double price = *review.token.price;
  const int64_t age = *quote_age(review.token, now_ms);
  // 7.
  if (submission != nullptr) {
    write_entry_keys(*submission, review.decision);
  }
  // 8.
  engine_._event("pipeline",
                 "CURRENT-PRICE ENTRY approved at $" + general12(price) +
                     "; refreshed stop/target, costs and risk",
                 review.mint, "EXECUTION",
                 Json{{"account", review.account},
                      {"entry_price", price},
                      {"quote_age_seconds", round_to(static_cast<double>(age) / 1000.0, 3)},
                      {"stop", review.levels.stop},
                      {"target", review.levels.target}});
  return review.decision;
}

// Acts only on the momentum breakout strategy; for others it returns without reading inputs or
// recording an event.
void EntryChecks::_momentum_entry_veto(EntryReview& review) {
  if (string_at(review.settings, "primary_strategy") != "momentum_breakout") {
    return;
  }
  MomentumInputs inputs = services_.momentum_inputs(review.mint);
  // Without a token record the check still runs, on an empty record that carries just the mint, so
  // its outcome is recorded like any other.
  TokenRecord token = inputs.token ? std::move(*inputs.token) : TokenRecord{};
  if (!inputs.token) {
    token.mint = Text(review.mint);
  }
  const MomentumEntryResult result = check_momentum_entry(inputs.history, token, engine_.clock().now_ms(),
                                                          confirmed_strategy(review.settings, review.opp));
  // Recorded before the throw below, so a refused entry leaves its evidence in the event log as
  // well.
  engine_._event("pipeline", result.reason, review.mint, "MOMENTUM ENTRY",
                 Json{{"account", review.account},
                      {"mint", review.mint},
                      {"momentum_entry", result.evidence},
                      {"approved", result.passed}});
  if (!result.passed) {
    // The reason goes out as the check gave it, without the prefix that `_refresh_market_entry`
    // puts before its own refusals.
    throw ValueError(result.reason);
  }
}

}  // namespace tavrin
