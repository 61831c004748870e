/*
 * Judges a candidate's buy flow, its trading costs and its exit settings, each as a Finding with a
 * verdict, a reason and the evidence used. JSON fields pass through small readers that turn
 * missing or unreadable values into an absent number, so the checks can tell unknown from zero.
 * The flow and liquidity checks collect issues as they go and pass when the list stays empty,
 * while the exit check makes one combined test. Failed findings carry evidence too, and calls
 * share no state.
 */
#include "agent_team/team_checks.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {

namespace team_checks {

// Booleans, null, arrays and objects have no numeric reading here, so true does not turn into 1.
// Text is accepted if parse_decimal can read it.
std::optional<double> number(const Json& value) noexcept {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return static_cast<double>(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<uint64_t>());
    case Json::value_t::number_float: {
      double v = value.get<double>();
      // Infinity and NaN count as absent; otherwise NaN would slip past tests such as x < 0, which
      // are false for it.
      return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    }
    case Json::value_t::string:
      return parse_decimal(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// A mapping that is not an object, a missing key and an unreadable value all give the same empty
// result, so callers need a single test.
std::optional<double> number_at(const Json& mapping, std::string_view key) noexcept {
  if (!mapping.is_object()) {
    return std::nullopt;
  }
  auto found = mapping.find(key);
  return found == mapping.end() ? std::nullopt : number(*found);
}

bool close(double a, double b) noexcept {
  // Relative tolerance of one millionth with an absolute floor of the same size. Near 100 the
  // allowed gap is 0.0001, so 100 and 100.00005 are close; near zero the floor takes over, where a
  // purely relative gap would shrink to nothing. NaN is close to nothing.
  return std::fabs(a - b) <= std::max(0.000001 * std::max(std::fabs(a), std::fabs(b)), 0.000001);
}

std::string joined(const std::vector<std::string>& issues) {
  std::string out;
  for (const std::string& issue : issues) {
    if (!out.empty()) {
      out += "; ";
    }
    out += issue;
  }
  return out;
}

// The verdict follows from the issue list alone, so adding an issue is enough to fail a check. A
// failed finding names all its issues, joined by "; ", and the pass text is used when there are
// none.
Finding finding(std::string role, const std::vector<std::string>& issues, std::string_view pass_reason,
                Json evidence) {
  Finding out;
  out.role = std::move(role);
  out.passed = issues.empty();
  out.reason = issues.empty() ? std::string(pass_reason) : joined(issues);
  out.evidence = std::move(evidence);
  return out;
}

}  // namespace team_checks

namespace {

std::optional<double> read(const Json& value) { return team_checks::number(value); }
std::optional<double> read_at(const Json& mapping, std::string_view key) { return team_checks::number_at(mapping, key); }

// The value of `key`, or null when absent.
Json raw(const Json& mapping, std::string_view key) {
  const Json* value = find_member(mapping, key);
  if (value == nullptr) {
    return nullptr;
  }
  // Evidence ends up in ledger rows, which refuse non-finite numbers.
  if (value->is_number_float() && !std::isfinite(value->get<double>())) {
    return nullptr;
  }
  return *value;
}

// A setting read with a default that applies only when the key is missing; a present value
// that does not read is absent.
std::optional<double> setting(const Json& settings, std::string_view key, double fallback) {
  const Json* value = find_member(settings, key);
  return value == nullptr ? std::optional<double>(fallback) : read(*value);
}

using team_checks::finding;

// Removes whitespace anywhere in the text and one leading sign, so " -Inf " becomes "inf" and can
// be compared with the plain words below.
std::string lowered_word(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) == 0) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  if (!out.empty() && (out.front() == '+' || out.front() == '-')) {
    out.erase(out.begin());
  }
  return out;
}

// Seconds since the epoch at which execution evidence was built; absent is 0. Text that is not
// a number is the one input these checks refuse to judge.
double quoted_at_seconds(const Json& evidence) {
  const Json* value = find_member(evidence, "quoted_at");
  if (value == nullptr || !value->is_string()) {
    // A missing or unreadable non-text value becomes 0, the epoch itself, which makes the evidence
    // decades old and fails the five-second window instead of raising.
    return value == nullptr ? 0.0 : read(*value).value_or(0.0);
  }
  const std::string& text = value->get_ref<const std::string&>();
  if (auto parsed = parse_decimal(text)) {
    return *parsed;
  }
  const std::string word = lowered_word(text);
  if (word == "nan" || word == "inf" || word == "infinity") {
    // NaN makes the computed age NaN, and within() is false for that, so the caller reports stale
    // evidence.
    return std::numeric_limits<double>::quiet_NaN();  // a number, but never a fresh one
  }
  // This leaves liquidity_check without a Finding, so its callers must be ready for the exception.
  throw ValueError("could not convert string to float: '" + text + "'");
}

// Both bounds are included, and a NaN value is outside every range because each comparison with it
// is false.
bool within(double value, double low, double high) { return value >= low && value <= high; }

}  // namespace

// ---- flow -------------------------------------------------------------------------------

Finding flow_check(const FlowInputs& in) {
  const Json& token = in.token;
  std::optional<double> buys = read_at(token, "momentum_buys_1m");
  std::optional<double> sells = read_at(token, "momentum_sells_1m");
  std::string window = "1m";
  // If either one-minute count is missing, both are taken from the five-minute window, so the
  // share is not computed from two different periods.
  if (!buys || !sells) {
    window = "5m";
    const Json* txns = find_member(token, "txns");
    const Json* m5 = txns != nullptr ? find_member(*txns, "m5") : nullptr;
    const Json empty = Json::object();
    const Json& counts = m5 != nullptr ? *m5 : empty;
    buys = read_at(counts, "buys");
    sells = read_at(counts, "sells");
  }

  std::vector<std::string> issues;
  std::optional<double> share;
  if (!buys || !sells || *buys < 0 || *sells < 0) {
    issues.emplace_back("Measured buy/sell flow unavailable or invalid");
  } else {
    const double total = *buys + *sells;
    // The floor of 1 avoids dividing zero by zero: with no trades the share is 0, and the minimum
    // count then raises the issue.
    share = *buys / std::max(total, 1.0);
    // The longer window needs more trades. Two buys and one sell pass in the 1m window, with total
    // 3 and share 0.67, but fail in the 5m window, where 12 trades are needed.
    const double minimum = window == "1m" ? 3.0 : 12.0;
    if (total < minimum || *share < 0.52 || *buys <= *sells) {
      issues.emplace_back("Buy pressure weakened below the entry-flow requirement");
    }
  }

  const Json* detail_field = find_member(token, "entry_flow");
  const Json detail = detail_field != nullptr && detail_field->is_object() ? *detail_field : Json::object();
  const bool fresh = is_true(find_member(detail, "fresh"));
  // Concentration needs fresh data that covers all wallets, as a partial list could overstate or
  // hide a large buyer. Acceleration needs freshness alone. Where the condition is not met the
  // value stays absent and raises no issue.
  const bool complete = fresh && is_true(find_member(detail, "complete_wallets"));
  std::optional<double> concentration = complete ? read_at(detail, "largest_buyer_share") : std::nullopt;
  std::optional<double> acceleration = fresh ? read_at(detail, "volume_acceleration") : std::nullopt;

  if (concentration) {
    if (!within(*concentration, 0.0, 1.0)) {
      issues.emplace_back("Buyer concentration evidence invalid");
    } else if (*concentration > 0.5) {
      // The limit is strict, so a largest buyer with exactly half of the volume passes.
      issues.emplace_back("One measured buyer represents more than 50% of buy volume");
    }
  }
  // A value of 1.0 passes; anything below it fails.
  if (acceleration && *acceleration < 1.0) {
    issues.emplace_back("Measured buy-volume acceleration has reversed");
  }

  const Json* readings = find_member(in.setup, "readings");
  Json evidence = Json::object();
  evidence["buys"] = optional_json(buys);
  evidence["sells"] = optional_json(sells);
  evidence["buy_share"] = optional_json(share);
  evidence["flow_window"] = window;
  // Recorded for the reader of the ledger and not judged by this check.
  evidence["relative_candle_volume"] =
      optional_json(readings != nullptr ? read_at(*readings, "relative_volume") : std::nullopt);
  evidence["volume_acceleration"] = optional_json(acceleration);
  evidence["largest_buyer_share"] = optional_json(concentration);
  evidence["wallet_coverage"] = complete ? "complete" : "unknown";
  // Can be "unknown" while coverage is "complete", when the wallets were all seen but the share
  // itself did not read as a number.
  evidence["concentration_status"] = concentration ? "measured" : "unknown";
  return finding("flow", issues, "Measured buy pressure holds; available concentration/acceleration checks passed",
                 std::move(evidence));
}

// ---- liquidity --------------------------------------------------------------------------

Finding liquidity_check(const LiquidityInputs& in) {
  // Takes one of three paths: a paper estimate, a live review in legacy_route_checks mode, or a
  // live round-trip estimate. The first and last set a loss that is compared with stop and target
  // at the end; the legacy path returns early without one.
  const Json& token = in.token;
  const Json& settings = in.settings;
  const int64_t now_ms = in.now_ms;
  // quoted_at is in seconds while price_updated_at is in milliseconds, so the two ages below use
  // different clocks and limits: 5.0 and 5000.
  const double now_seconds = static_cast<double>(now_ms) / 1000.0;

  const Json* account_field = find_member(settings, "account");
  // A missing account means paper. A value that is not text becomes empty, which is not "live" and
  // so takes the paper path too.
  const std::string account =
      account_field == nullptr ? "paper" : (account_field->is_string() ? account_field->get<std::string>() : "");
  const std::optional<double> stop = setting(settings, "stop_loss_pct", 0.04);
  const std::optional<double> target = setting(settings, "take_profit_pct", 0.02);
  // Has no default: both live paths raise an issue when the order size is missing, while the paper
  // path does not use it.
  const std::optional<double> order = read_at(settings, "ai_trade_usd");

  std::optional<double> depth;
  if (const Json* liquidity = find_member(token, "liquidity")) {
    // Liquidity may be an object with a usd field or a bare number. Depth is reported as evidence
    // and does not affect the verdict.
    depth = liquidity->is_object() ? read_at(*liquidity, "usd") : read(*liquidity);
  }

  Json evidence = Json::object();
  evidence["depth_usd"] = optional_json(depth);
  evidence["depth_status"] = depth && *depth > 0 ? "reported" : "unknown";
  evidence["executable_guarantee"] = false;
  std::optional<double> loss;
  std::string source = "unavailable";

  std::vector<std::string> issues;
  if (!stop || !(*stop > 0 && *stop < 1) || !target || *target <= 0) {
    issues.emplace_back("Valid stop and target required for cost review");
  }

  const Json empty = Json::object();
  // Evidence that is absent or not an object is read as empty. A live review then has no mode,
  // falls to the last path and fails there for want of a fresh estimate.
  const Json& execution = in.execution_evidence != nullptr && in.execution_evidence->is_object()
                              ? *in.execution_evidence
                              : empty;

  if (account != "live") {
    source = "paper model round-trip estimate";
    if (in.pricing == nullptr) {
      issues.emplace_back("Paper buy/sell round-trip estimate required");
    } else {
      const Json pricing = in.pricing->to_json();
      const auto cost = read_at(pricing, "cost");
      const auto proceeds = read_at(pricing, "proceeds");
      const auto quantity = read_at(pricing, "quantity");
      const auto fill_price = read_at(pricing, "fill_price");
      const auto fee = read_at(pricing, "fee");
      if (!cost || !proceeds || !quantity || !fill_price || !fee || *cost <= 0 || *proceeds <= 0 ||
          *quantity <= 0 || *fill_price <= 0 || *fee < 0) {
        issues.emplace_back("Paper exit route or cost evidence unavailable");
      } else {
        // The cost must include the fee: 10 units at 2.00 plus a fee of 0.50 has to come to about
        // 20.50. A mismatch adds an issue, but the loss is still worked out.
        if (!team_checks::close(*quantity * *fill_price + *fee, *cost)) {
          issues.emplace_back("Paper cost/quantity estimate inconsistent");
        }
        // A gain is clamped to zero loss. A cost of 100 with proceeds of 97 gives 0.03, which is
        // under the default stop of 0.04 but above the default target of 0.02, so the finding
        // fails on the target.
        loss = std::max(0.0, (*cost - *proceeds) / *cost);
        evidence["cost_usd"] = *cost;
        evidence["estimated_exit_usd"] = *proceeds;
        evidence["fee_usd"] = *fee;
      }
    }
  } else if (const Json* mode = find_member(execution, "mode"); mode != nullptr && *mode == "legacy_route_checks") {
    const double age = now_seconds - quoted_at_seconds(execution);
    if (raw(execution, "mint") != raw(token, "mint") || raw(execution, "account") != "live" ||
        !within(age, 0.0, 5.0)) {
      issues.emplace_back("Fresh baseline liquidity review required");
    }
    const auto price = read_at(token, "price");
    if (raw(token, "quote_validation_status") != "validated" || !price || *price <= 0) {
      issues.emplace_back("Validated positive market price required");
    }
    const auto stamp = read_at(token, "price_updated_at");
    // A missing stamp reads as 0 and gives an enormous age, so it is refused as expired.
    const double quote_age = static_cast<double>(now_ms) - stamp.value_or(0.0);
    // Price and stamp must equal the reviewed ones exactly, without tolerance: any newer quote
    // means the review described a different market.
    if (quote_age > 5000 || quote_age < 0 || price != read_at(execution, "quote_price") ||
        stamp != read_at(execution, "price_updated_at")) {
      issues.emplace_back("Market quote changed or expired; fresh review required");
    }
    const auto order_usd = read_at(execution, "order_usd");
    if (!order || !order_usd || !team_checks::close(*order, *order_usd)) {
      issues.emplace_back("Baseline review does not match fixed order size");
    }
    const auto fee_budget = read_at(execution, "fee_budget_fraction");
    // The budget must be strictly below the target; fees of 0.02 against a target of 0.02 would
    // leave no profit.
    if (!fee_budget || *fee_budget < 0 || !target || *fee_budget >= *target) {
      issues.emplace_back("Existing fee budget exceeds target");
    }
    evidence["source"] = raw(execution, "source");
    evidence["route_status"] = "validated by execution adapter at submission";
    // Marks the route as unverified and the loss as null, so that a pass on this path is not read
    // as a measured round trip.
    evidence["route_verified"] = false;
    evidence["round_trip_loss_fraction"] = nullptr;
    evidence["fee_budget_fraction"] = optional_json(fee_budget);
    evidence["jupiter_entry_prerequisite"] = false;
    // Returns before the loss comparisons, since this path measures no loss and sets its own
    // source.
    return finding("liquidity", issues, "Original market/fee checks passed; Jupiter preview is optional; no round-trip route guarantee",
                   std::move(evidence));
  } else {
    source = "read-only Jupiter round-trip route estimate";
    loss = read_at(execution, "round_trip_loss_fraction");
    const double age = now_seconds - quoted_at_seconds(execution);
    if (raw(execution, "mint") != raw(token, "mint") || raw(execution, "account") != "live" ||
        !within(age, 0.0, 5.0)) {
      issues.emplace_back("Fresh live buy/sell route estimate required (5 seconds)");
    }
    // A loss of 0 is accepted, while 1 would mean that nothing comes back.
    if (!loss || *loss < 0 || *loss >= 1) {
      issues.emplace_back("Live round-trip costs unavailable or invalid");
    }
    const auto order_usd = read_at(execution, "order_usd");
    if (!order || !order_usd || !team_checks::close(*order, *order_usd)) {
      issues.emplace_back("Live route estimate does not match fixed order size");
    }
    for (const char* key :
         {"quoted_at", "received_at", "input_sol", "output_sol", "fee_reserve_sol", "buy_router", "sell_router"}) {
      // Copied even when the checks above failed, with null for missing fields, so a refused
      // finding still shows which quote was judged.
      evidence[key] = raw(execution, key);
    }
  }

  // Reaching the limit is enough to fail: a loss of 0.04 against a stop of 0.04 leaves no room for
  // price movement. If the loss, stop or target is absent the comparison is skipped, because an
  // issue for that was already added.
  if (loss && stop && *loss >= *stop) {
    issues.emplace_back("Estimated round-trip loss consumes the stop-loss budget");
  }
  if (loss && target && *loss >= *target) {
    issues.emplace_back("Profit target does not cover estimated round-trip costs");
  }
  evidence["source"] = source;
  evidence["round_trip_loss_fraction"] = optional_json(loss);
  return finding("liquidity", issues, "Round-trip route/cost estimate fits configured stop and target; fills are not guaranteed",
                 std::move(evidence));
}

// ---- exit -------------------------------------------------------------------------------

Finding exit_check(const Json& settings) {
  // Uses the same stop and target defaults as the liquidity check; changing them in one place
  // would make the two findings judge different settings.
  const std::optional<double> stop = setting(settings, "stop_loss_pct", 0.04);
  const std::optional<double> target = setting(settings, "take_profit_pct", 0.02);
  const std::optional<double> hold = setting(settings, "max_hold_minutes", 20.0);
  // Stop is a fraction strictly between 0 and 1, target has no upper limit, and hold may run from
  // half a minute to 240 minutes, both included. A setting that is present but unreadable fails
  // here instead of falling back to its default.
  const bool valid = stop && *stop > 0 && *stop < 1 && target && *target > 0 && hold && within(*hold, 0.5, 240.0);
  Finding out;
  out.role = "exit";
  out.passed = valid;
  out.reason = valid ? "Stop, target, hold review and existing trailing/momentum exits configured"
                     : "Exit configuration invalid";
  out.evidence = Json::object();
  // Values are recorded as read even when out of range, and as null when unreadable, because the
  // single failure text does not say which setting was wrong.
  out.evidence["stop_loss_pct"] = optional_json(stop);
  out.evidence["take_profit_pct"] = optional_json(target);
  out.evidence["max_hold_minutes"] = optional_json(hold);
  out.evidence["protection"] = "existing execution/position engine; continuous and independent of room animation";
  return out;
}

}  // namespace tavrin
