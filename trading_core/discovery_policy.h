// The one test of whether a token lies in the discovery scope: Solana, a positive price and
// a verified market cap inside the configured window. A token's FDV never stands in for its
// market cap.
//
// The refusals for missing data begin with "Missing valid" or "Missing verified": screening
// treats those tokens as waiting for market data rather than filtered. Keep the texts stable.
//
// Thread-safety: a pure function of its arguments (callers pass a copy of the token record).
#pragma once

#include <string>

#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

inline constexpr double DEFAULT_DISCOVERY_MIN_MARKET_CAP = 10000.0;
inline constexpr double DEFAULT_DISCOVERY_MAX_MARKET_CAP = 1000000.0;

struct ScopeCheck {
  bool in_scope = false;
  std::string reason;

  bool operator==(const ScopeCheck&) const = default;
};

// `settings` is the settings mapping (or a copy); it supplies `discovery_min_market_cap` and
// `discovery_max_market_cap` (USD, bounds included). Never throws on bad data.
ScopeCheck scope_check(const TokenRecord& token, const Json& settings);

// The market cap window of the scope, read from the settings once by a caller that tests
// thousands of tokens against the same settings (each read is a search of the settings).
struct ScopeWindow {
  explicit ScopeWindow(const Json& settings);
  double low = DEFAULT_DISCOVERY_MIN_MARKET_CAP;
  double high = DEFAULT_DISCOVERY_MAX_MARKET_CAP;
};

// `scope_check(token, settings).in_scope` for the settings `window` was read from, without
// writing the reason.
bool in_scope(const TokenRecord& token, const ScopeWindow& window);

// The tests of the scope in their order, each refusal by its kind: `scope_check`'s reason is a
// function of the kind and the window alone, so a reader that keeps a reason can tell whether
// it still holds without writing it again.
enum class ScopeVerdict { Blocked, OtherChain, Unreadable, NoPrice, NoMarketCap, OutsideWindow, InScope };
ScopeVerdict scope_verdict(const TokenRecord& token, const ScopeWindow& window);
// The `scope_check` outcome of a token whose verdict under `window` is `verdict`.
ScopeCheck scope_check(ScopeVerdict verdict, const ScopeWindow& window);

}  // namespace tavrin
