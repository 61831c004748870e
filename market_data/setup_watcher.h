// The setup watcher: turns a token's evaluated strategy setup into an advisory setup-watch row
// (named checks with what was observed and what is required, a state telling how close the
// setup is to an entry, and for the momentum breakout an advisory plan), and fingerprints the
// trading settings a prepared row depends on (`policy_key`). It works only from evidence at
// hand, fetches nothing, keeps nothing, and never approves an order: every row and plan says
// `execution_approved` false.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/token_record.h"

namespace tavrin {

inline constexpr int64_t SETUP_WATCH_VALID_MS = 15000;
inline constexpr std::string_view WATCH_WATCHING = "WATCHING";
inline constexpr std::string_view WATCH_FORMING = "FORMING";
inline constexpr std::string_view WATCH_PREPARED = "PREPARED";
inline constexpr std::string_view WATCH_TRIGGERED = "TRIGGERED";
inline constexpr std::string_view PLAN_COST_STATUS = "Fresh execution quote and final risk/sizing still required";

// The value as a finite number, else `fallback` (booleans and text included).
double n(const Json& value, double fallback = 0.0) noexcept;

// 20 lower-case hexadecimal digits of the SHA-256 of [generation, the 18 trading settings a
// prepared row depends on]; any change of one of them or of the generation changes the key.
std::string policy_key(const Json& settings, int64_t generation);

// The setup-watch row of a token from its completed one-minute bars (the newest 100), the
// settings and the setup just evaluated.
Json inspect_setup(const TokenRecord& token, const std::vector<Candle>& bars, const Json& settings, const Json& setup,
                   int64_t now_ms, int64_t generation = 0);

}  // namespace tavrin
