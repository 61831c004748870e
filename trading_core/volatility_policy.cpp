/*
 * Forces the shared strategy evaluator onto the chase strategy and condenses the setup it returns
 * into a yes/no verdict with selected details.
 */
#include "trading_core/volatility_policy.h"

#include <exception>
#include <vector>

#include "trading_core/entry_strategies.h"

namespace tavrin::volatility_policy {

namespace {

constexpr const char* CHASE = "volatility_chase";

}  // namespace

Verdict evaluate(const TokenRecord& token, std::span<const Candle> candles, const Json& settings, int64_t now_ms) {
  Verdict verdict;
  try {
    // Edits a copy, so the caller keeps its own primary strategy; non-object settings become an
    // empty object.
    Json chase_settings = settings.is_object() ? settings : Json::object();
    chase_settings["primary_strategy"] = CHASE;
    const std::vector<Candle> bars(candles.begin(), candles.end());
    const Json setup = evaluate_strategy(token, bars, chase_settings, now_ms);
    const auto triggered = setup.find("triggered");
    // Strict check: a missing key, 1 or "true" does not qualify.
    verdict.qualified = triggered != setup.end() && triggered->is_boolean() && triggered->get<bool>();
    for (const char* key : {"readings", "reason", "blockers", "score"}) {
      if (const auto found = setup.find(key); found != setup.end()) {
        verdict.details[key] = *found;
      }
    }
  } catch (const std::exception& failure) {
    // An exception while copying details can come after this was set to true, so it is reset.
    verdict.qualified = false;
    verdict.details = Json{{"error", failure.what()}};
  }
  return verdict;
}

}  // namespace tavrin::volatility_policy
