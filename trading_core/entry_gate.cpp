/*
 * Decides whether an approved automatic entry may still go ahead at the moment it would be made.
 * An approval is captured with its token, time, bars and entry zone, and is later checked against
 * a new copy of the market; the first failed condition ends the check with a refusal. That check
 * calls the smart entry test for current price behaviour. The momentum test is a separate check on
 * the last ten seconds of prices and on buy pressure. The gate and the momentum test also return
 * the evidence they gathered, so a refusal shows how far it came.
 */
#include "trading_core/entry_gate.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "trading_core/entry_fields.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

using entry_fields::lenient;
using entry_fields::shortest;

// The latest bar that has completed at `now_ms`, or nothing.
const Candle* latest_completed(const std::vector<Candle>& bars, int64_t now_ms) {
  // A bar is stamped with its start, so one stamped 12:00:00 counts from 12:01:00 on. The scan
  // does not rely on the bars being sorted. The result points into the caller's vector, which must
  // outlive it unchanged.
  const Candle* latest = nullptr;
  for (const Candle& bar : bars) {
    if (bar.timestamp + MINUTE_MS <= now_ms && (latest == nullptr || bar.timestamp > latest->timestamp)) {
      latest = &bar;
    }
  }
  return latest;
}

// A typed optional as JSON, else the raw value kept in `extras`, else null.
template <class T>
Json raw_field(const TokenRecord& token, const std::optional<T>& typed, std::string_view key) {
  // Evidence shows the value as it was received, even one the numeric readers would reject, so a
  // refusal can be understood from the record itself.
  if (typed) {
    return Json(*typed);
  }
  const Json* extra = token.extra(key);
  return extra != nullptr ? *extra : Json(nullptr);
}

Json raw_text_field(const TokenRecord& token, const OptText& typed, std::string_view key) {
  if (typed) {
    return Json(*typed);
  }
  const Json* extra = token.extra(key);
  return extra != nullptr ? *extra : Json(nullptr);
}

// A numeric field read as a finite real; nothing when absent or unreadable.
template <class T>
std::optional<double> finite_field(const TokenRecord& token, const std::optional<T>& typed, std::string_view key) {
  if (typed) {
    const double value = static_cast<double>(*typed);
    // A typed value that is not finite gives nothing and does not fall through to the extras.
    // Unlike lenient, which returns 0 by default, this keeps an absent value apart from a real
    // zero.
    return std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
  }
  return maybe_number(token.extra(key));
}

std::string age_limit_text(int64_t limit_ms) { return shortest(static_cast<double>(limit_ms) / 1000.0) + " seconds"; }

// Moves the evidence into the result, so the caller's object must not be used afterwards; callers
// return the result directly.
EntryGateResult refuse(Json& evidence, const std::string& reason) {
  evidence["reason"] = reason;
  return EntryGateResult{false, std::string(ENTRY_GATE_PREFIX) + reason, std::move(evidence)};
}

}  // namespace

// Records what the decision was based on, for validate_entry to compare later. It does not raise:
// on an exception the approval holds only token and time, with no bars for the later comparison to
// match, so a failed capture does not turn into an entry.
Json capture_approval(EntryMarket& market, const std::string& mint, const TradeDecision& decision, int64_t now_ms) {
  try {
    const std::vector<Candle> bars = market.completed_minute_bars(mint, now_ms);
    const Candle* latest = latest_completed(bars, now_ms);

    Json brain = Json::object();
    if (const Json* features = decision.extras.find("features"); features != nullptr && features->is_object()) {
      auto found = features->find("entry_brain");
      if (found != features->end() && found->is_object()) {
        brain = *found;
      }
    }

    Json approval = Json::object();
    approval["mint"] = mint;
    if (auto strategy = brain.find("strategy"); strategy != brain.end() && !strategy->is_null()) {
      approval["strategy"] = *strategy;
    }
    auto readings = brain.find("readings");
    // Step 11 of validate_entry reads entry_min and entry_max from here. An empty object means
    // there is no zone, and the confirmed close is used as the floor instead.
    approval["entry_zone"] = readings != brain.end() && readings->is_object() ? *readings : Json::object();
    approval["approved_at"] = now_ms;
    if (latest != nullptr) {
      approval["completed_bar"] = latest->timestamp;
    }
    // The strategy's own signal bar has priority over the latest one. If it names an older bar
    // than the latest completed one, the approval cannot pass, since validate_entry wants both to
    // be the same bar.
    if (auto signal = brain.find("signal_bar"); signal != brain.end() && !signal->is_null()) {
      approval["signal_bar"] = *signal;
    } else if (latest != nullptr) {
      approval["signal_bar"] = latest->timestamp;
    }
    return approval;
  } catch (...) {
    return Json{{"mint", mint}, {"approved_at", now_ms}};
  }
}

// Runs its steps in a fixed order and fills in the evidence before each test that uses it, so a
// refusal carries the measured values that led to it. Passing needs every step; no step makes up
// for another.
EntryGateResult validate_entry(EntryMarket& market, const std::string& mint, const Json& approval, int64_t now_ms) {
  Json evidence = Json::object();
  evidence["checked_at"] = now_ms;
  evidence["mint"] = mint;
  evidence["passed"] = false;
  try {
    // 1. An approval of this very token.
    if (!approval.is_object()) {
      return refuse(evidence, "fresh strategy approval required");
    }
    auto approved_mint = approval.find("mint");
    if (approved_mint == approval.end() || !approved_mint->is_string() || approved_mint->get_ref<const std::string&>() != mint) {
      return refuse(evidence, "fresh strategy approval required");
    }

    // 2. At most 10 s old, and not from the future.
    const auto field = [&approval](std::string_view key) {
      auto it = approval.find(key);
      return it == approval.end() ? Json(nullptr) : *it;
    };
    evidence["approved_at"] = field("approved_at");
    evidence["signal_bar"] = field("signal_bar");
    evidence["reviewed_bar"] = field("completed_bar");
    const double age = static_cast<double>(now_ms) - number_at(approval, "approved_at");
    evidence["approval_to_check_ms"] = age;
    // The negated form also refuses an age that is NaN. Both limits are included: an approval
    // exactly 10000 ms old still passes, one of 10001 ms does not.
    if (!(age >= 0.0 && age <= static_cast<double>(APPROVAL_MAX_AGE_MS))) {
      return refuse(evidence, "approval expired; fresh agent review required");
    }

    // 3. Copies of what the remaining steps read.
    EntryMarket::Copies copies;
    try {
      // All later steps read this one set of copies, so a price update that arrives meanwhile
      // cannot make two steps judge different quotes. The bar pointer taken below points into
      // these copies as well.
      copies = market.entry_copies(mint, now_ms);
    } catch (...) {
      return refuse(evidence, "entry evidence unavailable; fresh review required");
    }
    const TokenRecord& token = copies.token;

    // 4. A validated quote.
    evidence["quote_price"] = raw_field(token, token.price, "price");
    evidence["quote_source"] = raw_text_field(token, token.price_source, "price_source");
    evidence["quote_received_at"] = raw_field(token, token.price_updated_at, "price_updated_at");
    // For the evidence only. A missing time reads as 0, which makes the age as large as the clock
    // itself; the limit on the quote's age is enforced in step 10.
    evidence["quote_age_ms"] = static_cast<double>(now_ms) - lenient(token, token.price_updated_at, "price_updated_at");
    if (!is_validated(token)) {
      return refuse(evidence, "validated, non-conflicting quote required");
    }

    // 5. The latest completed one-minute bar.
    const Candle* last = latest_completed(copies.completed_bars, now_ms);
    if (last == nullptr) {
      return refuse(evidence, "completed one-minute candle required");
    }
    evidence["latest_completed_bar"] = last->timestamp;
    evidence["candle_open"] = last->open;
    evidence["candle_close"] = last->close;

    // 6. to 8. A sound, green bar that ended less than a minute ago.
    const auto positive = [](double value) { return std::isfinite(value) && value > 0.0; };
    if (!positive(last->open) || !positive(last->high) || !positive(last->low) || !positive(last->close)) {
      return refuse(evidence, "invalid completed candle");
    }
    if (!(last->close > last->open)) {
      return refuse(evidence, "latest completed candle is red or flat; wait for a bullish setup");
    }
    // Time since the bar closed. A bar stamped 12:00:00 is accepted from 12:01:00.000 to
    // 12:01:59.999; at 12:02:00.000 the next bar should have completed, so this one is stale.
    const int64_t since_end = now_ms - (last->timestamp + MINUTE_MS);
    if (!(since_end >= 0 && since_end < MINUTE_MS)) {
      return refuse(evidence, "latest completed candle is stale");
    }

    // 9. Still the bar the agents reviewed and the signal came from.
    const double start = static_cast<double>(last->timestamp);
    // Both must equal the start of the latest bar. An approval given at 12:01:58 for the 12:00 bar
    // is refused at 12:02:01 if the 12:01 bar is already there, although it is only three seconds
    // old. Millisecond times are exact in a double, so plain comparison works.
    if (number_at(approval, "completed_bar") != start || number_at(approval, "signal_bar") != start) {
      return refuse(evidence, "another candle has closed since the signal; fresh strategy review required");
    }

    // 10. Price behaviour right now.
    auto strategy = approval.find("strategy");
    // A named strategy changes the next test: it allows an older quote and checks continuity of
    // the signal in place of the ten-second price movement.
    const bool confirmed = strategy != approval.end() && strategy->is_string() && !strategy->get_ref<const std::string&>().empty();
    const QuoteCheck smart = smart_entry_check(token, copies.points, now_ms, confirmed);
    if (!smart.passed) {
      return refuse(evidence, smart.reason);
    }

    // 11. Inside the approved entry zone, else not below the confirmed close.
    const Json zone = field("entry_zone");
    const double lo = number_at(zone, "entry_min");
    const double hi = number_at(zone, "entry_max");
    const double price = lenient(token, token.price, "price");
    // A zone counts only with a positive lower bound and an upper bound not below it, and its
    // edges are inside. For a zone of 1.00 to 1.05 a price of 1.06 is refused; without a zone and
    // with a close of 1.02, a price of 1.01 is refused and 1.02 passes.
    if (lo > 0.0 && hi >= lo) {
      if (price < lo || price > hi) {
        return refuse(evidence, "current price left the approved strategy entry zone");
      }
    } else if (price < last->close) {
      return refuse(evidence, "current price fell below the confirmed candle close");
    }

    // 12.
    evidence["passed"] = true;
    evidence["reason"] = ENTRY_GATE_PASS_REASON;
    return EntryGateResult{true, std::string(ENTRY_GATE_PASSED), std::move(evidence)};
  } catch (...) {
    // The gate never raises: anything unexpected is a refusal on the evidence so far.
    return refuse(evidence, "entry evidence unavailable; fresh review required");
  }
}

// Looks for reasons not to buy at this second: an old quote, fading movement, a spike or sellers
// in the lead. The spike and flow tests apply with or without a confirmed strategy, and both are
// skipped when there is too little data to judge.
QuoteCheck smart_entry_check(const TokenRecord& token, std::span<const PricePoint> history, int64_t now_ms,
                             bool confirmed_strategy) {
  const double now = static_cast<double>(now_ms);
  const double price = lenient(token, token.price, "price");
  const double stamp = lenient(token, token.price_updated_at, "price_updated_at");
  const int64_t limit = confirmed_strategy ? 15000 : 5000;
  const double age = now - stamp;
  // A missing price or time reads as 0 and fails here, so the divisions and comparisons below work
  // with a positive price.
  if (price <= 0.0 || age < 0.0 || age > static_cast<double>(limit)) {
    return {false, "Smart Entry: current quote must be no older than " + age_limit_text(limit)};
  }
  if (token.quote_validation_status && !is_validated(token)) {
    return {false, "Smart Entry: quote is unvalidated or conflicting"};
  }

  std::vector<PricePoint> points;
  for (const PricePoint& point : history) {
    const int64_t point_age = now_ms - point.t;
    if (std::isfinite(point.p) && point.p > 0.0 && point_age >= 0 && point_age <= 60000) {
      points.push_back(point);
    }
  }
  // Sorting by time matters for the loops below: they overwrite their result as they go, so the
  // last match is the newest one, and the first recent price is the oldest of its window.
  std::stable_sort(points.begin(), points.end(), [](const PricePoint& a, const PricePoint& b) { return a.t < b.t; });

  if (confirmed_strategy) {
    const QuoteCheck continuity = confirmed_entry_check(history, token, now_ms);
    if (!continuity.passed) {
      return {false, "Smart Entry: " + continuity.reason};
    }
  } else {
    std::optional<double> anchor;
    std::vector<double> recent;
    for (const PricePoint& point : points) {
      // The anchor is the newest price at least 10 seconds old, and the recent window is the last
      // 5 seconds; prices in between serve neither. With points 15, 11, 4 and 1 seconds old, the
      // anchor is the one at 11 and the window holds two.
      if (point.t <= now_ms - 10000) {
        anchor = point.p;
      }
      if (point.t >= now_ms - 5000) {
        recent.push_back(point.p);
      }
    }
    if (!anchor || recent.size() < 2) {
      return {false, "Smart Entry: watching for 10 seconds of confirmed price movement"};
    }
    if (price <= *anchor) {
      return {false, "Smart Entry: price is not recovering above its 10-second anchor"};
    }
    double sum = 0.0;
    for (double p : recent) {
      sum += p;
    }
    const double mean = sum / static_cast<double>(recent.size());
    // The price must hold both the start of the window and its average. For recent prices 1.00,
    // 1.04 and 1.03 the mean is about 1.023, so a price of 1.02 is refused although it is above
    // the first one.
    if (price < recent.front() || price < mean) {
      return {false, "Smart Entry: immediate price momentum is weakening"};
    }
  }

  std::optional<double> old;
  for (const PricePoint& point : points) {
    // Finds the newest price between 30 and 60 seconds old. From 1.00 a rise to 1.19 is refused.
    // With no such price the spike test is skipped, not failed.
    if (point.t <= now_ms - 30000) {
      old = point.p;
    }
  }
  if (old && price / *old > 1.18) {
    return {false, "Smart Entry: price rose over 18% in 30 seconds; watching instead of chasing"};
  }

  const double buys = lenient(token, token.momentum_buys_1m, "momentum_buys_1m");
  const double sells = lenient(token, token.momentum_sells_1m, "momentum_sells_1m");
  // Fewer than six trades say too little and are let through. Of larger counts, 8 buys to 7 sells
  // is 1.14 and refused, while 7 to 6 is 1.17 and passes. The floor of 1 avoids dividing by zero
  // when nobody sold.
  if (buys + sells >= 6.0 && (buys <= sells || buys / std::max(sells, 1.0) < 1.15)) {
    return {false, "Smart Entry: recent sell transactions outweigh buy confirmation"};
  }
  return {true, "Smart Entry: fresh rising price, no immediate reversal or excessive spike"};
}

// Judges distinct price levels rather than raw points, so repeated reports of one price do not
// count as movement. Missing trade counts refuse the entry here, whereas smart_entry_check lets
// them pass.
MomentumEntryResult check_momentum_entry(std::span<const PricePoint> history, const TokenRecord& token,
                                         int64_t now_ms, bool confirmed_strategy) {
  MomentumEntryResult result;
  Json& evidence = result.evidence;
  const auto refuse_with = [&result](std::string reason) {
    result.passed = false;
    result.reason = std::move(reason);
    return result;
  };
  const double now = static_cast<double>(now_ms);

  // 1. A validated, fresh quote.
  const std::optional<double> price = finite_field(token, token.price, "price");
  const std::optional<double> stamp = finite_field(token, token.price_updated_at, "price_updated_at");
  evidence["checked_at"] = now_ms;
  evidence["quote_at"] = stamp ? Json(*stamp) : Json(nullptr);
  evidence["price"] = price ? Json(*price) : Json(nullptr);
  const int64_t limit = confirmed_strategy ? 15000 : 5000;
  if (!is_validated(token) || !price || !(*price > 0.0) || !stamp || !(now - *stamp >= 0.0) ||
      !(now - *stamp <= static_cast<double>(limit))) {
    return refuse_with("Momentum entry needs a validated quote within " + age_limit_text(limit));
  }

  // 2. Recent observations by time, the quote itself at its own time.
  std::map<double, double> observed;
  for (const PricePoint& point : history) {
    const double t = static_cast<double>(point.t);
    // Points later than the quote are left out, so the quote is the last entry of the map and the
    // newest price judged. Points with the same time become one, and the quote replaces a point at
    // its own time.
    if (std::isfinite(point.p) && point.p > 0.0 && now - t >= 0.0 && now - t <= 10000.0 && t <= *stamp) {
      observed[t] = point.p;
    }
  }
  observed[*stamp] = *price;
  evidence["observation_count"] = observed.size();
  // Counts different times, not different prices. Observations 3000, 1500 and 0 ms before the
  // quote are enough; three within 1900 ms are not.
  if (observed.size() < 3 || observed.rbegin()->first - observed.begin()->first < 2000.0) {
    return refuse_with("Momentum entry needs 3 distinct recent observations spanning at least 2 seconds");
  }

  // 3. Price levels: consecutive repeats are one level.
  double highest = *price;
  for (const auto& [t, p] : observed) {
    highest = std::max(highest, p);
  }
  // Scaled to the price, so tokens quoted at tiny fractions are treated like expensive ones and
  // only rounding noise counts as equal.
  const double tolerance = highest * 1e-9;
  std::vector<std::pair<double, double>> levels;
  for (const auto& [t, p] : observed) {
    if (levels.empty() || std::abs(p - levels.back().second) > tolerance) {
      levels.emplace_back(t, p);
    }
  }
  // Keeps the last three levels, so at most two changes are judged. Prices 1.00, 1.00, 1.03, 1.01,
  // 1.02 form four levels, and the changes looked at are -0.02 and +0.01. At least one level
  // exists because observed is not empty.
  const std::size_t from = levels.size() > 3 ? levels.size() - 3 : 0;
  Json quotes = Json::array();
  Json changes = Json::array();
  std::vector<double> differences;
  for (std::size_t i = from; i < levels.size(); ++i) {
    quotes.push_back(Json{{"t", levels[i].first}, {"p", levels[i].second}});
    if (i > from) {
      differences.push_back(levels[i].second - levels[i - 1].second);
      changes.push_back(differences.back());
    }
  }
  evidence["quotes"] = std::move(quotes);
  evidence["last_observation_at"] = observed.rbegin()->first;
  evidence["price_changes"] = std::move(changes);

  if (!confirmed_strategy) {
    // 4. Rising, not falling or flat.
    for (double difference : differences) {
      // One falling step is enough to refuse, even if the price has risen again since: in the
      // example above the -0.02 decides.
      if (difference < -tolerance) {
        return refuse_with("Momentum entry cancelled: latest accepted prices are falling; awaiting renewed strength");
      }
    }
    // An unmoving price forms a single level with no changes, so the loop above finds nothing and
    // the refusal comes from here.
    if (*price - levels[from].second <= tolerance) {
      return refuse_with("Momentum entry cancelled: recent prices are flat, not rising");
    }
  } else {
    // 5. The confirmed signal holds without a new falling leg.
    evidence["confirmed_strategy"] = true;
    const QuoteCheck continuity = confirmed_entry_check(history, token, now_ms);
    if (!continuity.passed) {
      return refuse_with("Momentum entry cancelled: " + continuity.reason);
    }
  }

  // 6. Measured buy pressure: the one-minute flow, else the five-minute counts.
  const std::optional<double> buys_1m = finite_field(token, token.momentum_buys_1m, "momentum_buys_1m");
  const std::optional<double> sells_1m = finite_field(token, token.momentum_sells_1m, "momentum_sells_1m");
  bool have_buys = false;
  bool have_sells = false;
  double buys = 0.0;
  double sells = 0.0;
  std::string window = "1m";
  // The one-minute counts are used only as a pair. If either is missing both come from the
  // five-minute window, so buys and sells from different periods are not compared.
  if (buys_1m && sells_1m) {
    have_buys = have_sells = true;
    buys = *buys_1m;
    sells = *sells_1m;
  } else {
    window = "5m";
    if (token.txns) {
      if (auto counts = token.txns->get("m5")) {
        have_buys = counts->buys.has_value();
        have_sells = counts->sells.has_value();
        buys = static_cast<double>(counts->buys.value_or(0));
        sells = static_cast<double>(counts->sells.value_or(0));
      }
    }
  }
  evidence["buys"] = have_buys ? Json(buys) : Json(nullptr);
  evidence["sells"] = have_sells ? Json(sells) : Json(nullptr);
  evidence["flow_window"] = window;
  // Buys must outnumber sells and make up at least 52% of the trades: 53 to 47 passes, 51 to 49 is
  // refused. A count that is absent refuses too, as there is then no measured pressure to rely on.
  if (!have_buys || !have_sells || buys < 0.0 || sells < 0.0 || !(buys > sells) ||
      buys / std::max(buys + sells, 1.0) < 0.52) {
    return refuse_with("Momentum entry cancelled: measured buy pressure no longer qualifies");
  }

  // 7.
  result.passed = true;
  result.reason = confirmed_strategy
                      ? "Momentum entry confirmed: confirmed strategy held without an immediate reversal with measured buy pressure"
                      : "Momentum entry confirmed: recent prices rising with measured buy pressure";
  return result;
}

}  // namespace tavrin
