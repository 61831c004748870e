/*
 * Works out what a live buy would cost and returns it as JSON evidence, or refuses with a
 * ValueError. The entry check uses the token record, the settings and the clock, and compares the
 * profit target with a fee floor. The round trip asks for a buy quote, feeds its exact output
 * amount into a sell quote, and turns the difference plus a reserve into a loss fraction. Both
 * take fee and slippage from the same helper and leave checking them to the caller. Round-trip
 * results pass through a locked map, and a refused or failed quote leaves by exception before
 * anything is stored.
 */
#include "execution_and_paper/liquidity_routes.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "execution_and_paper/exact_amounts.h"
#include "execution_and_paper/executor_config.h"
#include "execution_and_paper/pumpportal_executor.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/redact.h"
#include "trading_core/number.h"
#include "trading_core/token_record.h"
#include "trading_core/trade_policy.h"

namespace tavrin {

namespace {

// In milliseconds, because it is compared with price_updated_at; the cache and expiry limits below
// are in clock seconds.
constexpr double ENTRY_QUOTE_FRESH_MS = 5000.0;
constexpr double CACHE_SECONDS = 3.0;
constexpr double ROUTE_EXPIRY_SECONDS = 5.0;
// Storing a 129th entry cuts the map back to 64, so at least 65 more new keys fit before the sort
// runs again.
constexpr std::size_t CACHE_LIMIT = 128;
constexpr std::size_t CACHE_KEEP = 64;
constexpr const char* ENTRY_SOURCE =
    "Original market/plan/fee checks; execution route validated at submission; Jupiter preview optional";

bool positive(double value) { return std::isfinite(value) && value > 0; }

// The priority fee and the slippage percent a quote or an order would use: the settings'
// `slippage_pct`, else the executor's, else 1. Not yet checked.
struct QuoteTerms {
  double fee = 0.0;
  double slippage = 1.0;
};

QuoteTerms quote_terms(const PumpPortalExecutor& executor, const Json& settings) {
  const std::shared_ptr<const ExecutorConfig> config = executor.config();
  QuoteTerms terms;
  terms.fee = config ? config->priority_fee : 0.0;
  // A null slippage_pct counts as not given, so the executor's own value applies.
  const Json* given = settings.is_object() && settings.contains("slippage_pct") && !settings["slippage_pct"].is_null()
                          ? &settings["slippage_pct"]
                          : nullptr;
  if (given != nullptr) {
    // A value that is there but cannot be read is a broken configuration, not a default.
    terms.slippage = given->is_boolean() ? NAN : maybe_number(*given).value_or(NAN);
  } else if (config) {
    terms.slippage = config->slippage;
  }
  return terms;
}

// Slippage is a percent here, so 1 means one percent. The finite test also refuses the NAN that
// quote_terms returns for an unreadable setting.
bool valid_slippage(double slippage) { return std::isfinite(slippage) && slippage > 0 && slippage <= 100; }

// One quote-only order: (outAmount, router) after the checks of its reply.
std::pair<std::string, std::string> route_quote(PumpPortalExecutor& executor, const std::string& input,
                                                const std::string& output, const std::string& amount,
                                                long long slippage_bps) {
  const Json reply = executor.jupiter_get("/swap/v2/order?inputMint=" + url_encode(input) +
                                          "&outputMint=" + url_encode(output) + "&amount=" + url_encode(amount) +
                                          "&slippageBps=" + std::to_string(slippage_bps));
  // An error field that is null, false or empty text does not count as an error. The object check
  // runs first in the condition below, so the lookups only happen on an object.
  const auto marked = [&](const char* key) {
    return reply.contains(key) && !reply[key].is_null() && reply[key] != false && reply[key] != "";
  };
  if (!reply.is_object() || marked("errorCode") || marked("error")) {
    throw ValueError("Liquidity: no usable read-only route quote");
  }
  // Raw amounts stay as text and are compared as integers, because a double would lose digits
  // above 2^53.
  const std::optional<std::string> in = decimal_text(reply.value("inAmount", Json(nullptr)));
  const std::optional<std::string> out = decimal_text(reply.value("outAmount", Json(nullptr)));
  if (!in || !out || !is_integer_text(*in) || !is_integer_text(*out)) {
    throw ValueError("Liquidity: route amounts unavailable");
  }
  const Json router = reply.value("router", Json(nullptr));
  // The reply must repeat the requested amount and both mints. Otherwise the two legs could price
  // different things and the loss computed from them would mean nothing.
  if (compare_integers(*in, amount) != 0 || compare_integers(*out, "0") <= 0 || reply.value("inputMint", Json()) != input ||
      reply.value("outputMint", Json()) != output || !router.is_string() || router.get<std::string>().empty()) {
    throw ValueError("Liquidity: route identity/amount mismatch");
  }
  return {*out, router.get<std::string>()};
}

}  // namespace

Json legacy_entry_evidence(const PumpPortalExecutor& executor, const std::string& mint, double amount_sol,
                           double sol_usd, const Json& settings, const TokenRecord& token, const Clock& clock) {
  const double size = amount_sol;
  const double rate = sol_usd;
  const double price = token.price.value_or(0.0);
  // A missing stamp becomes 0, which makes the age equal to the clock reading itself and so fails
  // the freshness check below.
  const int64_t stamp = token.price_updated_at.value_or(0);
  const double now = clock.now_seconds();
  if (!positive(size) || !positive(rate) || !positive(price)) {
    throw ValueError("Liquidity: valid fixed size, price and SOL/USD rate required");
  }
  // With the clock at 1000 s, a stamp of 996000 gives 4000 ms and passes, while 994000 gives 6000
  // ms and is refused. A stamp in the future gives a negative age and is refused too.
  const double age_ms = now * 1000.0 - static_cast<double>(stamp);
  if (token.quote_validation_status != std::string("validated") || !(age_ms >= 0 && age_ms <= ENTRY_QUOTE_FRESH_MS)) {
    throw ValueError("Liquidity: fresh validated market quote required");
  }
  if (!token.mint.empty() && token.mint.str() != mint) {
    throw ValueError("Liquidity: token identity changed");
  }
  const QuoteTerms terms = quote_terms(executor, settings);
  if (!std::isfinite(terms.fee) || terms.fee < 0 || !valid_slippage(terms.slippage)) {
    throw ValueError("Liquidity: invalid fee/slippage configuration");
  }
  // Two transactions' priority fee and base signature fee as a fraction of the order, plus
  // one percent.
  const double floor = 2 * (terms.fee + BASE_SIGNATURE_FEE_SOL) / size + 0.01;
  double target = NAN;
  // An unreadable target becomes NAN, so it ends in the same refusal as a target that is too low.
  try {
    const Json* take_profit = settings.is_object() && settings.contains("take_profit_pct") ? &settings["take_profit_pct"] : nullptr;
    target = percentage(take_profit, Json(0.02));
  } catch (const ValueError&) {
    target = NAN;
  }
  // The target must be strictly above the floor. With a fee of 0.0005 and a size of 0.1 SOL the
  // floor is 0.00101 / 0.1 + 0.01 = 0.0201, so a target of 0.02 is refused; at 0.2 SOL the floor
  // is 0.01505 and it passes.
  if (!std::isfinite(target) || !(target > floor)) {
    throw ValueError("Liquidity: configured profit target does not cover the existing fee-budget estimate");
  }
  Json evidence = Json::object();
  evidence["mode"] = "legacy_route_checks";
  evidence["account"] = "live";
  evidence["mint"] = mint;
  evidence["order_usd"] = size * rate;
  evidence["quoted_at"] = now;
  evidence["quote_price"] = price;
  evidence["price_updated_at"] = stamp;
  evidence["fee_budget_fraction"] = floor;
  // No route is quoted on this path, so the loss is null, meaning not measured, rather than 0.
  evidence["round_trip_loss_fraction"] = nullptr;
  evidence["route_verified"] = false;
  evidence["estimated"] = true;
  evidence["source"] = ENTRY_SOURCE;
  return evidence;
}

Json RoundTripReader::read_round_trip(PumpPortalExecutor& executor, const std::string& mint, double amount_sol, double sol_usd,
                           const Json& settings) {
  const double size = amount_sol;
  const double rate = sol_usd;
  if (!positive(size) || !positive(rate)) {
    throw ValueError("Liquidity: invalid fixed size or SOL/USD price");
  }
  const std::shared_ptr<const ExecutorConfig> config = executor.config();
  if (!config || config->jupiter_api_key.empty()) {
    throw ValueError(
        "Liquidity: Jupiter key is not loaded by the running executor; save it in API Keys or restart the rebuilt app");
  }
  // Nearest integer, ties to even (the default rounding mode).
  const double raw = std::nearbyint(size * 1e9);
  const QuoteTerms terms = quote_terms(executor, settings);
  // A size below half a lamport rounds to 0 and is refused. The upper bound keeps the cast to long
  // long below in range.
  if (!(raw > 0) || raw > 9e18 || !valid_slippage(terms.slippage) || !std::isfinite(terms.fee) || terms.fee < 0) {
    throw ValueError("Liquidity: invalid quote size, slippage or fee configuration");
  }
  const long long lamports = static_cast<long long>(raw);
  // Percent to basis points: 0.5 becomes 50. A tiny value such as 0.004 would round to 0, so it is
  // raised to 1.
  const long long slippage_bps = std::max(1LL, static_cast<long long>(std::nearbyint(terms.slippage * 100)));
  // Rate and fee are in the key because order_usd and fee_reserve_sol depend on them; a changed
  // rate must not return old figures.
  const Key key{&executor, config->public_key, mint, lamports, terms.slippage, terms.fee, rate};
  {
    std::lock_guard guard(cache_lock_);
    if (auto found = cache_.find(key); found != cache_.end()) {
      const double age = clock_.now_seconds() - number_at(found->second, "quoted_at");
      if (age >= 0 && age <= CACHE_SECONDS) {
        return found->second;
      }
    }
  }
  // This becomes quoted_at, so the cache age counts from before the first request. A fetch that
  // took 4 s is still returned to its caller but is already too old to be served from the cache.
  const double started = clock_.now_seconds();
  const std::pair<std::string, std::string> buy =
      route_quote(executor, WRAPPED_SOL_MINT, mint, std::to_string(lamports), slippage_bps);
  const std::pair<std::string, std::string> sell = route_quote(executor, mint, WRAPPED_SOL_MINT, buy.first, slippage_bps);
  const double received = clock_.now_seconds();

  const double reserve = 2 * (terms.fee + BASE_SIGNATURE_FEE_SOL) + size * 0.01;
  DecimalSum out;
  out.add(sell.first + "e-9", 1);
  const double output = out.to_double();
  // For 0.1 SOL in, 0.098 SOL out and a fee of 0.0005, the reserve is 0.00101 + 0.001 = 0.00201
  // and the loss is 0.00401 / 0.1 = 0.0401. A gain is reported as 0, not as a negative loss.
  const double loss = std::max(0.0, (size - output + reserve) / size);
  if (received - started > ROUTE_EXPIRY_SECONDS) {
    throw ValueError("Liquidity: route quotes expired during review");
  }
  Json evidence = Json::object();
  evidence["account"] = "live";
  evidence["mint"] = mint;
  evidence["order_usd"] = size * rate;
  evidence["quoted_at"] = started;
  evidence["received_at"] = received;
  evidence["input_sol"] = size;
  evidence["output_sol"] = output;
  evidence["fee_reserve_sol"] = reserve;
  evidence["round_trip_loss_fraction"] = loss;
  evidence["buy_router"] = buy.second;
  evidence["sell_router"] = sell.second;
  evidence["estimated"] = true;
  evidence["source"] = "Jupiter quote-only round trip";

  std::lock_guard guard(cache_lock_);
  cache_[key] = evidence;
  if (cache_.size() > CACHE_LIMIT) {
    // Keep the newest 64 by the time their quotes were taken.
    std::vector<std::pair<double, Key>> ages;
    ages.reserve(cache_.size());
    for (const auto& [entry_key, entry] : cache_) {
      ages.emplace_back(number_at(entry, "quoted_at"), entry_key);
    }
    std::sort(ages.begin(), ages.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The sum on the left avoids an unsigned subtraction that could wrap. With 129 entries, i runs
    // from 0 to 64 and the 65 oldest are erased.
    for (std::size_t i = 0; i + CACHE_KEEP < ages.size(); ++i) {
      cache_.erase(ages[i].second);
    }
  }
  return evidence;
}

// Counts expired entries as well, since age is only checked on lookup.
std::size_t RoundTripReader::cached_entries() const {
  std::lock_guard guard(cache_lock_);
  return cache_.size();
}

}  // namespace tavrin
