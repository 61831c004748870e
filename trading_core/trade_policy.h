// Money rules shared by the live and paper paths: the reading of exit percentages, the fill
// accounting of a confirmed live buy, the mark of an open live position, the name of an
// opportunity's entry strategy and the live wallet's daily loss guard.
//
// Every function but `percentage` falls back on missing or unreadable fields instead of
// failing; output mappings are ordered JSON whose key order the journals and the dashboard
// show. Pure functions; thread-safe (reentrant). `daily_wallet_risk` reads token prices
// through the lookup it is given: a caller passing the market registry holds the market
// service's lock while it runs, or passes a copy of the prices it needs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/number.h"
#include "trading_core/token_record.h"

namespace tavrin {

// A trading percentage as a fraction strictly between 0 and 1. An absent (null or missing)
// value takes `fallback`; a value above 1 is a percent (50 means 50 %, 1.5 means 1.5 %),
// exactly 1 stays 1. Anything that is not such a fraction, text that is not a number
// included, raises ValueError "Trading percentages must be greater than zero and below 100%."
double percentage(const Json& value, const Json& fallback);
double percentage(const Json* value, const Json& fallback);

// The fill accounting fields of a confirmed live buy of `mint` from the executor's
// transaction details (null counts as an empty mapping), or an empty mapping when the
// details are unverified or inconsistent (a fill not yet accounted). Keys in order: price,
// quantity, buy_token_delta, buy_wallet_sol_delta, buy_trade_cash_delta_sol,
// buy_swap_sol_delta, buy_account_reserve_delta_sol, buy_fee_sol, entry_sol_usd,
// fill_accounting_version, buy_tx_metadata_verified, price_verified, status.
Json live_fill_fields(const Json& details, std::string_view mint, const Json& sol_usd);

// The mark of an open live position (its OPEN journal row with fill fields) at `price` USD
// and the current SOL price: pnl_usd, pnl_pct, position_value_usd, cost_usd, cost_source,
// estimated.
Json position_mark(const Json& row, const Json& price, const Json& sol_usd);

// "thestrat", "ema_9_21" or "momentum": TheStrat wins over the EMA signal.
std::string_view entry_strategy(const Opportunity& opportunity) noexcept;

// The USD price of a mint in the market registry, or absent when it has none.
using TokenPriceLookup = std::function<std::optional<double>(const std::string& mint)>;

// The live wallet's daily loss guard: cash, equity, fraction (the day's realised loss over
// the equity before it; null when not ready), ready, estimated. Not ready whenever the wallet
// snapshot is pending, stale or in error, or shows no positive equity: a wallet that is not
// fresh is never reported as safe. `rows` is the live account journal, `day` the current UTC
// date as "YYYY-MM-DD".
Json daily_wallet_risk(const Json& wallet, const TokenPriceLookup& price_of, const Json& sol_usd, const Json& rows,
                       std::string_view day);

// The same, reading prices from a registry mapping (mint to TokenRecord, any map type with
// `find`).
template <typename Registry>
  requires requires(const Registry& tokens, const std::string& mint) {
    tokens.find(mint) == tokens.end();
    std::optional<double>(tokens.find(mint)->second.price);
  }
Json daily_wallet_risk(const Json& wallet, const Registry& tokens, const Json& sol_usd, const Json& rows,
                       std::string_view day) {
  return daily_wallet_risk(
      wallet,
      TokenPriceLookup([&tokens](const std::string& mint) -> std::optional<double> {
        auto found = tokens.find(mint);
        if (found == tokens.end()) {
          return std::nullopt;
        }
        return found->second.price;
      }),
      sol_usd, rows, day);
}

}  // namespace tavrin
