/*
 * Does the money arithmetic around a trade on loosely typed JSON: it normalizes percentages, turns
 * a verified transaction into fill fields, marks a position to the current price and measures the
 * day's realized loss against the wallet. The fill fields are the input of the later mark, which
 * picks its cost basis by their accounting version and verification flag, so the keys must stay in
 * step. Bad input is handled in two ways: a bad percentage throws, while the other functions
 * return an empty object, an estimate or a null fraction. No state is shared between calls.
 */
#include "trading_core/trade_policy.h"

#include <algorithm>
#include <cmath>

#include "platform/json_text.h"

namespace tavrin {
namespace {

constexpr std::string_view kPercentageRefusal = "Trading percentages must be greater than zero and below 100%.";

// The type test must come first: get_ref throws on a value of another type, and an exception
// leaving a noexcept function ends the process.
bool is_text(const Json* value, std::string_view text) noexcept {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A real that may be unreadable: NaN stands for "not a finite number", so the finiteness
// tests below refuse it.
double real_or_nan(const Json* value) noexcept {
  return maybe_number(value).value_or(std::nan(""));
}

}  // namespace

// Accepts a fraction or a percentage, as a number or text, and returns a fraction strictly between
// 0 and 1. The fallback replaces only a null value, and it passes through the same checks.
double percentage(const Json& value, const Json& fallback) {
  const Json& chosen = value.is_null() ? fallback : value;
  double fraction = 0.0;
  switch (chosen.type()) {
    // Both booleans end in a refusal, because 1.0 and 0.0 lie outside the open range tested below.
    case Json::value_t::boolean: fraction = chosen.get<bool>() ? 1.0 : 0.0; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: fraction = chosen.get<double>(); break;
    case Json::value_t::string: {
      auto parsed = parse_decimal(chosen.get_ref<const std::string&>());
      if (!parsed) {
        throw ValueError(std::string(kPercentageRefusal));
      }
      fraction = *parsed;
      break;
    }
    default: throw ValueError(std::string(kPercentageRefusal));
  }
  // Values above 1 are read as percentages: 25 becomes 0.25 and 1.5 becomes 0.015. Exactly 1 is
  // not divided and is refused, so one percent has to be given as 0.01; 100 becomes 1.0 and is
  // refused too.
  if (fraction > 1.0) {
    fraction /= 100.0;
  }
  if (!(std::isfinite(fraction) && 0.0 < fraction && fraction < 1.0)) {
    throw ValueError(std::string(kPercentageRefusal));
  }
  return fraction;
}

double percentage(const Json* value, const Json& fallback) {
  return value == nullptr ? percentage(Json(nullptr), fallback) : percentage(*value, fallback);
}

// Deltas are signed from the wallet's side: a buy has positive tokens and negative SOL. Any other
// sign, an unreadable number or an unverified transaction yields an empty object, so callers must
// test for that before using the fields.
Json live_fill_fields(const Json& details, std::string_view mint, const Json& sol_usd) {
  const Json* deltas = find_member(details, "token_deltas");
  const Json* token_delta = deltas != nullptr ? find_member(*deltas, mint) : nullptr;
  const Json* wallet_delta = find_member(details, "wallet_sol_delta");
  const double quantity = token_delta != nullptr ? real_or_nan(token_delta) : 0.0;
  const double debit = wallet_delta != nullptr ? real_or_nan(wallet_delta) : 0.0;
  const double rate = sol_usd.is_null() ? 0.0 : real_or_nan(&sol_usd);
  if (!is_true(find_member(details, "verified")) || !std::isfinite(quantity) || !std::isfinite(debit) ||
      !std::isfinite(rate) || !(quantity > 0.0) || !(debit < 0.0) || !(rate > 0.0)) {
    return Json::object();
  }
  const Json* swap_delta = find_member(details, "swap_sol_delta");
  // An absent swap delta falls back to the wallet debit, but one that is present and unreadable
  // refuses the whole fill.
  const double swap = swap_delta != nullptr ? real_or_nan(swap_delta) : debit;
  if (!std::isfinite(swap) || !(swap < 0.0)) {
    return Json::object();
  }
  // The cash effect is reported as it stands; without a readable one the wallet debit is
  // the best figure we have.
  const double cash = maybe_number(find_member(details, "trade_cash_delta_sol")).value_or(debit);

  // Price in USD per token: a swap of -0.5 SOL at 150 USD for 1000 tokens gives 0.075. The version
  // is 2 only when the transaction had its own swap delta; a version 1 row is later marked by the
  // entry estimate.
  return Json{{"price", -swap * rate / quantity},
              {"quantity", quantity},
              {"buy_token_delta", quantity},
              {"buy_wallet_sol_delta", debit},
              {"buy_trade_cash_delta_sol", cash},
              {"buy_swap_sol_delta", swap},
              {"buy_account_reserve_delta_sol", number(find_member(details, "account_reserve_delta_sol"))},
              {"buy_fee_sol", optional_json(maybe_number(find_member(details, "fee_sol")))},
              {"entry_sol_usd", rate},
              {"fill_accounting_version", swap_delta != nullptr ? 2 : 1},
              {"buy_tx_metadata_verified", true},
              {"price_verified", true},
              {"status", "confirmed"}};
}

Json position_mark(const Json& row, const Json& price_value, const Json& sol_value) {
  const double price = number(price_value);
  const double sol_usd = number(sol_value);
  const bool version_two = number(find_member(row, "fill_accounting_version")) == 2.0;

  double entry = 0.0;
  if (version_two) {
    entry = number(find_member(row, "price"));
  } else {
    const double quote = number(find_member(row, "quote_price"));
    entry = quote != 0.0 ? quote : number(find_member(row, "price"));
  }
  const double amount = number(find_member(row, "amount_usd"));
  double quantity = number(find_member(row, "buy_token_delta"));
  if (quantity == 0.0) {
    quantity = number(find_member(row, "quantity"));
  }
  const Json* cash_delta = find_member(row, "buy_trade_cash_delta_sol");
  // The wallet delta is used only when the cash delta is absent. An unreadable cash delta leaves
  // no debit, which sends the row to the estimate below.
  const std::optional<double> debit =
      cash_delta != nullptr ? maybe_number(cash_delta) : maybe_number(find_member(row, "buy_wallet_sol_delta"));

  if (is_true(find_member(row, "buy_tx_metadata_verified")) && version_two && debit && *debit < 0.0 &&
      quantity > 0.0 && sol_usd > 0.0) {
    double rate = number(find_member(row, "entry_sol_usd"));
    // Without a stored entry rate the cost is converted at the current SOL price, so the cost in
    // USD then moves with SOL.
    if (rate == 0.0) {
      rate = sol_usd;
    }
    // A debit of -0.52 SOL at 150 costs 78 USD. 1000 tokens at 0.09 are worth 90, so the profit is
    // 12 USD, or about 15.4%.
    const double cost = -*debit * rate;
    const double value = quantity * price;
    return Json{{"pnl_usd", value - cost},
                {"pnl_pct", (value - cost) / cost},
                {"position_value_usd", value},
                {"cost_usd", cost},
                {"cost_source", "confirmed trade cash cost; reserves excluded"},
                {"estimated", true}};
  }
  // Scales the ordered USD amount by the price move: 25 USD entered at 0.05 and now at 0.06 gains
  // 5, or 20%. Without a positive entry price the result is 0 instead of a division by zero.
  const double pnl = entry > 0.0 ? amount * (price - entry) / entry : 0.0;
  return Json{{"pnl_usd", pnl},
              {"pnl_pct", amount > 0.0 ? pnl / amount : 0.0},
              {"position_value_usd", amount + pnl},
              {"cost_usd", amount},
              {"cost_source", "entry estimate"},
              {"estimated", true}};
}

std::string_view entry_strategy(const Opportunity& opportunity) noexcept {
  // The order sets the precedence: when both signals say buy, the first one names the strategy.
  if (opportunity.strat_signal == "buy") {
    return "thestrat";
  }
  if (opportunity.ema_signal == "buy") {
    return "ema_9_21";
  }
  return "momentum";
}

Json daily_wallet_risk(const Json& wallet, const TokenPriceLookup& price_of, const Json& sol_usd, const Json& rows,
                       std::string_view day) {
  const double cash = number(find_member(wallet, "sol")) * number(sol_usd);
  double equity = cash;
  if (const Json* holdings = find_member(wallet, "tokens"); holdings != nullptr && holdings->is_array()) {
    for (const auto& holding : *holdings) {
      const Json* mint = find_member(holding, "mint");
      if (mint == nullptr || !mint->is_string()) {
        continue;
      }
      std::optional<double> price = price_of ? price_of(mint->get<std::string>()) : std::nullopt;
      // A holding without a finite price counts as zero, so it lowers the equity instead of
      // turning the whole sum into NaN.
      const double usd = price && std::isfinite(*price) ? *price : 0.0;
      equity += number(find_member(holding, "amount")) * usd;
    }
  }

  double net = 0.0;
  if (rows.is_array()) {
    for (const auto& row : rows) {
      const Json* stamp = find_member(row, "timestamp");
      // Counts only live, verified closes whose timestamp text begins with the day, so the day
      // must be written in the same format as the timestamps.
      if (!is_text(find_member(row, "account"), "live") || !is_text(find_member(row, "action"), "CLOSE") ||
          !is_true(find_member(row, "pnl_verified")) || stamp == nullptr || !stamp->is_string() ||
          !std::string_view(stamp->get_ref<const std::string&>()).starts_with(day)) {
        continue;
      }
      const Json* pnl_usd = find_member(row, "pnl_usd");
      net += pnl_usd != nullptr && !pnl_usd->is_null() ? number(pnl_usd) : number(find_member(row, "pnl"));
    }
  }

  const bool ready = std::isfinite(equity) && equity > 0.0 && !is_set(find_member(wallet, "pending")) &&
                     !is_set(find_member(wallet, "stale")) && !is_set(find_member(wallet, "error"));
  Json fraction = nullptr;
  if (ready) {
    // Equity minus the day's net result restores the equity before those closes: equity 90 after a
    // net loss of 10 gives 10 / 100 = 0.1. A net gain gives 0, and the floor keeps the divisor
    // positive when the gain reaches the equity. When the wallet is not ready the fraction stays
    // null, which keeps an unknown risk distinct from no loss.
    fraction = std::max(0.0, -net) / std::max(equity - net, 1e-12);
  }
  return Json{{"cash", cash}, {"equity", equity}, {"fraction", fraction}, {"ready", ready}, {"estimated", true}};
}

}  // namespace tavrin
