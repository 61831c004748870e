/*
 * Spaces background quote requests and turns loosely typed JSON from quotes, fills and confirmed
 * transactions into audit records. Optional figures pass through `quote_number` and end as null in
 * a record when they cannot be read, while a paper fill without its output or fee raises
 * ValueError. The record builders depend only on their arguments, so a caller supplies the earlier
 * estimate and the time stamp. Live rows reach storage through `record_live_exit_audit`, which
 * loads, replaces and saves them under one lock.
 */
#include "execution_and_paper/quote_audit.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"

namespace tavrin {

namespace {

// The first `limit` characters (UTF-8 code points) of `text`.
std::string cut(std::string_view text, std::size_t limit) {
  // Steps by the width each lead byte announces, so valid UTF-8 is never split: with a limit of 1,
  // the three bytes of "éa" give the two-byte "é".
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (chars == limit) {
      return std::string(text.substr(0, i));
    }
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t width = 1;
    if (lead >= 0xF0) {
      width = 4;
    } else if (lead >= 0xE0) {
      width = 3;
    } else if (lead >= 0xC0) {
      width = 2;
    }
    // The clamp keeps a character whose last bytes are missing from moving `i` past the end. A
    // stray continuation byte is below 0xC0 and counts as one character of one byte.
    i = std::min(text.size(), i + width);
    ++chars;
  }
  return std::string(text);
}

// A reply that is not an object, a missing key and a null all give the empty text. The limit
// applies to what `text_or_dump` returns, in characters rather than bytes.
std::string text_field(const Json& reply, const char* key, std::size_t limit) {
  if (!reply.is_object()) {
    return "";
  }
  const auto found = reply.find(key);
  if (found == reply.end() || found->is_null()) {
    return "";
  }
  return cut(text_or_dump(&*found), limit);
}

// Keeps the paper arithmetic from running on an assumed zero. `which` ("buy", "sell" or "exit")
// only serves the error text.
double required_number(const Json& fill, const char* key, const char* which) {
  const std::optional<double> value = quote_number(member_or_null(fill, key));
  if (!value) {
    throw ValueError(std::string("Paper ") + which + " fill has no numeric " + key);
  }
  return *value;
}

// A missing or non-string method becomes the empty text, which matches neither known method and so
// leads `round_trip` to the mixed pricing basis.
std::string method_of(const Json& fill) {
  const Json& method = member_or_null(fill, "method");
  return method.is_string() ? method.get<std::string>() : "";
}

}  // namespace

// The test and the recording share one lock hold, so two threads cannot both be granted the same
// slot. A refusal changes no time stamp, so repeated attempts do not push the next slot back. With
// a background quote at 9.0 s and a foreground one at 10.0 s, the next grant comes from 12.1 s on.
bool QuoteBudget::reserve_background_quote() {
  std::lock_guard guard(mutex_);
  const double now = clock_.monotonic();
  // A microsecond of slack: clock seconds are doubles, and 2.1 s measured between two large
  // time stamps may come out a hair short of 2.1.
  if (now - std::max(last_background_, last_foreground_) < SPACING_SECONDS - 1e-6) {
    return false;
  }
  last_background_ = now;
  return true;
}

// Moves the next background slot without asking whether the spacing has passed: after a background
// quote at 10.0 s, a foreground one at 11.0 s shifts that slot from 12.1 s to 13.1 s.
void QuoteBudget::note_foreground_quote() {
  std::lock_guard guard(mutex_);
  last_foreground_ = clock_.monotonic();
}

std::optional<double> quote_number(const Json& value) {
  if (value.is_number()) {
    const double number = value.get<double>();
    return std::isfinite(number) ? std::optional<double>(number) : std::nullopt;
  }
  if (value.is_string()) {
    return parse_decimal(value.get_ref<const std::string&>());
  }
  return std::nullopt;
}

Json numeric_json(const Json& value) { return optional_json(quote_number(value)); }

Json route_summary(const Json& reply) {
  Json venues = Json::array();
  const Json& plan = member_or_null(reply, "routePlan");
  if (plan.is_array()) {
    std::vector<std::string> seen;
    // Only the first 12 hops are read, which bounds the stored venue list however long the reply's
    // route is.
    const std::size_t hops = std::min<std::size_t>(plan.size(), 12);
    for (std::size_t i = 0; i < hops; ++i) {
      const Json& label = member_or_null(member_or_null(plan[i], "swapInfo"), "label");
      if (label.is_null()) {
        continue;
      }
      std::string text = cut(text_or_dump(&label), 80);
      // Venues keep the order of their first appearance. The comparison uses the cut text, so two
      // labels with the same first 80 characters count as one venue.
      if (!text.empty() && std::find(seen.begin(), seen.end(), text) == seen.end()) {
        seen.push_back(text);
        venues.push_back(text);
      }
    }
  }
  return Json{{"router", text_field(reply, "router", 40)},
              {"venues", std::move(venues)},
              {"price_impact_pct", numeric_json(member_or_null(reply, "priceImpactPct"))},
              {"route_fee_bps", numeric_json(member_or_null(reply, "feeBps"))},
              {"route_fee_mint", text_field(reply, "feeMint", 50)}};
}

Json pricing_reference(const Json& fill) {
  if (!fill.is_object()) {
    return nullptr;
  }
  // Copying by a fixed list keeps any other field of the fill out of the audit record. A listed
  // key that holds null is copied as null, while an absent one stays absent.
  static constexpr const char* KEYS[] = {
      "source",  "method", "quoted_at",    "requested_size",      "side",   "output",
      "fee_usd", "reference_price", "price", "slippage_pct", "route_fees_included", "router",
      "venues",  "route_fee_bps",   "price_impact_pct", "input_raw_amount", "output_raw_amount", "token_decimals"};
  Json out = Json::object();
  for (const char* key : KEYS) {
    const auto found = fill.find(key);
    if (found != fill.end()) {
      out[key] = *found;
    }
  }
  return out;
}

Json round_trip(const Json& buy, const Json& sell, double amount) {
  const double tokens = required_number(buy, "output", "buy");
  // The buy fee adds to the cost and the sell fee lowers the proceeds. Buying for 100 with a fee
  // of 1, then selling for 97 with a fee of 1, gives a cost of 101, proceeds of 96, a result of -5
  // and a round-trip cost of about 4.95 percent.
  const double cost = amount + required_number(buy, "fee_usd", "buy");
  const double proceeds = required_number(sell, "output", "sell") - required_number(sell, "fee_usd", "sell");
  const std::string buy_method = method_of(buy);
  const std::string sell_method = method_of(sell);
  // Stays in place unless both fills used the same known method, so one quoted side is not enough
  // to call the result quoted.
  std::string basis = "Mixed quote and approximation";
  if (buy_method == "route_quote" && sell_method == "route_quote") {
    basis = "Jupiter quotes";
  } else if (buy_method == "liquidity_estimate" && sell_method == "liquidity_estimate") {
    basis = "Paper approximation";
  }
  return Json{{"account", "paper"},
              {"estimated", true},
              {"confirmed", false},
              {"amount_usd", amount},
              {"token_quantity", tokens},
              {"cost_usd", cost},
              {"estimated_sell_proceeds_usd", proceeds},
              {"estimated_round_trip_pnl_usd", proceeds - cost},
              {"estimated_round_trip_cost_pct", cost != 0.0 ? Json((cost - proceeds) / cost * 100.0) : Json(nullptr)},
              {"pricing_basis", basis},
              {"buy_quote", pricing_reference(buy)},
              {"sell_quote", pricing_reference(sell)},
              {"network_fees_modeled", false},
              {"note", "Read-only preview. Paper fills are simulated; no live proceeds are guaranteed."}};
}

Json paper_exit_audit(const Json& previous, const Json& fill, double quantity, double cost, double recorded_at) {
  // The proceeds are net of the exit fee. This runs before the earlier estimate is looked at, so
  // an unusable fill throws whatever `previous` holds.
  const double recorded = required_number(fill, "output", "exit") - required_number(fill, "fee_usd", "exit");
  std::optional<double> estimated;
  Json quoted_at = nullptr;
  Json mark_value = nullptr;
  if (previous.is_object()) {
    const std::optional<double> previous_quantity = quote_number(member_or_null(previous, "quantity"));
    const std::optional<double> previous_proceeds = quote_number(member_or_null(previous, "proceeds_usd"));
    // A zero quantity would be a division by zero below. When the estimate cannot be used, its
    // quote time and mark value stay null with it, so the record shows no time for an estimate it
    // lacks.
    if (previous_quantity && *previous_quantity != 0.0 && previous_proceeds) {
      // Scales the earlier estimate in proportion to the quantity sold: 80 USD estimated for 1000
      // tokens becomes 20 USD for 250, and recorded proceeds of 19 USD then give a difference of
      // -1.
      estimated = *previous_proceeds * quantity / *previous_quantity;
      quoted_at = member_or_null(previous, "quoted_at");
      mark_value = member_or_null(previous, "mark_value_usd");
    }
  }
  return Json{{"account", "paper"},
              {"status", "simulated_fill"},
              {"confirmed", false},
              {"quantity", quantity},
              {"cost_usd", cost},
              {"estimated_proceeds_usd", optional_json(estimated)},
              {"recorded_proceeds_usd", recorded},
              {"difference_usd", estimated ? Json(recorded - *estimated) : Json(nullptr)},
              {"estimate_quoted_at", quoted_at},
              {"recorded_at", recorded_at},
              {"market_value_at_estimate_usd", mark_value},
              {"exit_quote", pricing_reference(fill)},
              {"note", "Comparison of simulated paper proceeds, not an on-chain execution."}};
}

Json live_exit_audit(const Json& reference, const Json& details, double recorded_at) {
  const Json& quote = member_or_null(reference, "quote");
  // Begins as a complete record for the case without a quote, so the early return below needs no
  // more fields; the later steps overwrite the status.
  Json audit{{"account", "live"},
             {"status", "quote_unavailable"},
             {"confirmed", true},
             {"execution_route", member_or_null(reference, "execution_route")},
             {"recorded_at", recorded_at},
             {"confirmed_net_proceeds_sol", numeric_json(member_or_null(details, "trade_cash_delta_sol"))},
             {"network_fee_sol", numeric_json(member_or_null(details, "fee_sol"))}};
  if (quote.is_null() || (quote.is_object() && quote.empty()) || !quote.is_object()) {
    // An empty or non-object quote is kept in the record as it came, whereas a null one leaves the
    // `quote` key out.
    if (!quote.is_null()) {
      audit["quote"] = quote;
    }
    return audit;
  }
  audit["quote"] = quote;

  const std::string mint = text_or_dump(&member_or_null(quote, "mint"));
  const std::optional<double> raw = quote_number(member_or_null(quote, "token_raw_amount"));
  const Json& decimals_value = member_or_null(quote, "token_decimals");
  std::optional<double> expected;
  // Decimals must be a JSON number without a fraction. A text such as "6" is refused here,
  // although `quote_number` may read one elsewhere.
  const bool whole_decimals = decimals_value.is_number() && std::isfinite(decimals_value.get<double>()) &&
                              std::floor(decimals_value.get<double>()) == decimals_value.get<double>();
  if (raw && *raw != 0.0 && whole_decimals) {
    // Brings the raw amount to token units: 2500000 with 6 decimals is 2.5 tokens.
    expected = *raw / std::pow(10.0, decimals_value.get<double>());
  }
  // A sell lowers the wallet's token balance, so the delta is negated to give a positive quantity.
  // A mint missing from the deltas counts as 0 and fails the `sold > 0.0` test below.
  const double sold = -quote_number(member_or_null(member_or_null(details, "token_deltas"), mint.c_str())).value_or(0.0);

  bool raw_mismatch = false;
  // When the details carry raw deltas, they must equal the quoted raw amount without tolerance.
  // Without them, only the token-unit comparison decides.
  if (details.is_object() && details.contains("token_raw_deltas")) {
    const double raw_sold = -quote_number(member_or_null(member_or_null(details, "token_raw_deltas"), mint.c_str())).value_or(0.0);
    raw_mismatch = raw_sold != raw.value_or(0.0);
  }
  // A quote for another quantity says nothing about this sell, so no difference is computed. The
  // tolerance is one millionth of the expected quantity and at least 1e-9: for 2.5 tokens it is
  // 0.0000025.
  if (raw_mismatch || !expected || !(sold > 0.0) ||
      std::fabs(sold - *expected) > std::max(1e-9, *expected * 1e-6)) {
    audit["status"] = "quantity_mismatch";
    audit["comparison_available"] = false;
    audit["sold_quantity"] = sold;
    audit["quoted_quantity"] = optional_json(expected);
    return audit;
  }

  const std::optional<double> out = quote_number(member_or_null(quote, "expected_sol"));
  const std::optional<double> net = quote_number(member_or_null(details, "trade_cash_delta_sol"));
  const std::optional<double> swap = quote_number(member_or_null(details, "swap_sol_delta"));
  const std::string route = text_or_dump(&member_or_null(reference, "execution_route"));
  // Only the quoted output and the net proceeds decide the status; a missing swap output is
  // recorded as null and does not lower it.
  audit["status"] = out && net ? "verified_comparison" : "metadata_unavailable";
  audit["quoted_output_sol"] = optional_json(out);
  audit["confirmed_net_proceeds_sol"] = optional_json(net);
  audit["confirmed_swap_output_sol"] = optional_json(swap);
  // Negative when the wallet received less than quoted: 0.95 SOL net against 1.0 quoted gives
  // -0.05.
  audit["difference_sol"] = out && net ? Json(*net - *out) : Json(nullptr);
  audit["network_fee_sol"] = numeric_json(member_or_null(details, "fee_sol"));
  audit["sold_quantity"] = sold;
  // A prefix test, so any route text that begins with "Jupiter" counts as the quote's own route.
  audit["same_route"] = route.rfind("Jupiter", 0) == 0;
  audit["note"] =
      "Net difference includes confirmed network fees. A Jupiter reference for a PumpPortal sell is a cross-route "
      "comparison.";
  return audit;
}

// Drops the old row of the signature before appending the new one, so recording a signature again
// also moves it to the newest place. The input list is left unchanged.
Json live_audit_rows_with(const Json& rows, const std::string& signature, const Json& audit) {
  Json out = Json::array();
  if (rows.is_array()) {
    for (const Json& row : rows) {
      if (row.is_object() && row.contains("signature") && row["signature"] == signature) {
        continue;
      }
      out.push_back(row);
    }
  }
  Json row{{"signature", signature}};
  if (audit.is_object()) {
    for (const auto& [key, value] : audit.items()) {
      // The argument decides the row's signature, even if the audit has a field of that name.
      if (key != "signature") {
        row[key] = value;
      }
    }
  }
  out.push_back(std::move(row));
  // The oldest rows stand at the front and go first: a list of 203 loses its first three.
  if (out.size() > MAX_LIVE_AUDIT_ROWS) {
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - MAX_LIVE_AUDIT_ROWS));
  }
  return out;
}

// The lock spans the load and the save; otherwise two recorders could start from the same rows and
// the later save would lose the other's row.
void record_live_exit_audit(Storage& storage, const std::string& signature, const Json& audit) {
  std::lock_guard guard(storage.LOCK());
  const Json rows = storage.load_json(QUOTE_AUDIT_LIVE_FILE, Json::array());
  storage.save_json(QUOTE_AUDIT_LIVE_FILE, live_audit_rows_with(rows, signature, audit));
}

}  // namespace tavrin
