/*
 * Scores a token from its recent prices, trades and stored market figures, then uses such scores
 * to order the review queue and separately shares out quality checks. `rank_candidate` turns the
 * evidence into six capped parts adding up to at most 100, and returns them with the raw readings
 * and the gaps. `rank_queue` doesn't recompute that score; it reads the one already stored in each
 * token's `candidate_rank`, so a record must be ranked and saved beforehand for its score to
 * count. `quality_review_positions` ignores scores and works from the order it is handed plus the
 * age of each cached quality result. No state is kept between calls.
 */
#include "market_data/candidate_ranking.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "market_data/live_market.h"
#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

// Also bounds how old a gain's starting price may be: with sparse points, the 60 s gain can be
// measured from a price up to 180 s old.
constexpr int64_t PRICE_WINDOW_MS = 180000;
constexpr int64_t QUEUE_FRESH_QUOTE_MS = 15000;
constexpr double OVERDUE_SECONDS = 30.0;

double round2(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace

double num(const Json& value) noexcept {
  if (!value.is_number()) {
    return 0.0;
  }
  const double out = value.get<double>();
  return std::isfinite(out) ? out : 0.0;
}

double num(const Json* value) noexcept { return value == nullptr ? 0.0 : num(*value); }

Json rank_candidate(const TokenRecord& token, const PriceHistory& history, const std::deque<ObservedTrade>& trades,
                    int64_t now_ms) {
  // Price points of the last three minutes, in time order.
  std::vector<PricePoint> points;
  points.reserve(std::min<std::size_t>(history.size(), 512));
  bool ordered = true;
  for (const auto& point : history) {
    const int64_t age = now_ms - point.t;
    if (age >= 0 && age <= PRICE_WINDOW_MS && std::isfinite(point.p) && point.p > 0) {
      if (!points.empty() && point.t < points.back().t) {
        ordered = false;
      }
      points.push_back(point);
    }
  }
  // Sorting is skipped when the points already arrive in time order. The stable sort keeps points
  // with equal times in arrival order, so `points.back()` is the last one received for the newest
  // time.
  if (!ordered) {
    std::stable_sort(points.begin(), points.end(), [](const PricePoint& a, const PricePoint& b) { return a.t < b.t; });
  }
  // Needs both a recent point and a validated quote. Without it the gains, the momentum part and
  // the final score are all withheld.
  const bool fresh = !points.empty() && now_ms - points.back().t <= FRESH_PRICE_MS &&
                     token.quote_validation_status && *token.quote_validation_status == "validated";

  // Percent change from the newest point at least `seconds` old to the latest point. With points
  // aged 1, 8 and 14 s, gain(10) starts from the 14 s one; prices 1.00 then and 1.02 now give 2.0.
  // The division is sound because only prices above 0 were kept.
  const auto gain = [&](int64_t seconds) -> std::optional<double> {
    const PricePoint* anchor = nullptr;
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
      if (now_ms - it->t >= seconds * 1000) {
        anchor = &*it;
        break;
      }
    }
    if (anchor == nullptr) {
      return std::nullopt;
    }
    if (!fresh) {
      return std::nullopt;
    }
    return (points.back().p / anchor->p - 1.0) * 100.0;
  };
  // Asked separately from `gain`, which is also empty for a stale price; this way `missing` names
  // absent history only when the history really is absent.
  const auto has_anchor = [&](int64_t seconds) {
    return std::any_of(points.begin(), points.end(), [&](const PricePoint& p) { return now_ms - p.t >= seconds * 1000; });
  };
  const std::optional<double> gain_10 = gain(10);
  const std::optional<double> gain_60 = gain(60);

  // Up to 30 points, and none unless the 10 s gain is positive, however strong the minute was. A
  // 10 s gain of 0.5% and a 60 s gain of 2% each fill their 15; 0.25% and 1% give 7.5 + 7.5 = 15.
  double momentum = 0.0;
  if (fresh && gain_10 && *gain_10 > 0) {
    momentum = std::min(*gain_10 / 0.5, 1.0) * 15.0 + std::min(std::max(gain_60.value_or(0.0), 0.0) / 2.0, 1.0) * 15.0;
  }

  // Trades of the last minute and of the minute before.
  double last_volume = 0.0;
  double previous_volume = 0.0;
  double buy_volume = 0.0;
  int64_t trades_1m = 0;
  bool every_buy_named = true;
  // The keys are views into the trades' own text, so this map must not outlive `trades`.
  std::unordered_map<std::string_view, double> per_buyer;
  for (const auto& trade : trades) {
    const int64_t age = now_ms - trade.ts;
    const double sol = std::max(finite_or_zero(trade.sol), 0.0);
    // The windows are half-open so that no trade counts twice: one aged exactly 60000 ms belongs
    // to the previous minute. Trades stamped after `now_ms` fall in neither.
    if (age >= 0 && age < 60000) {
      ++trades_1m;
      last_volume += sol;
      if (trade.side == "buy") {
        buy_volume += sol;
        const std::string_view buyer = !trade.wallet.empty() ? std::string_view(trade.wallet) : std::string_view(trade.trader);
        if (buyer.empty()) {
          // One unnamed buy is enough to drop the largest-buyer share, since the unknown wallet
          // might hold the biggest part.
          every_buy_named = false;
        } else {
          per_buyer[buyer] += sol;
        }
      }
    } else if (age >= 60000 && age < 120000) {
      previous_volume += sol;
    }
  }

  std::optional<double> acceleration_ratio;
  if (previous_volume > 0) {
    acceleration_ratio = last_volume / previous_volume;
  }
  // Up to 20 points. A ratio of 2 gives 1 / 2 * 20 = 10 and a ratio of 3 or more gives 20; a
  // missing ratio counts as 1, which gives 0.
  const double acceleration = std::min(std::max(acceleration_ratio.value_or(1.0) - 1.0, 0.0), 2.0) / 2.0 * 20.0;

  std::optional<double> pressure;
  std::string flow_window = "1m";
  if (last_volume > 0) {
    pressure = buy_volume / last_volume;
  } else {
    // With no volume in the last minute, pressure falls back to the 5 minute counts of buys and
    // sells, which say nothing about trade size.
    flow_window = "5m";
    double buys = 0.0;
    double sells = 0.0;
    if (token.txns) {
      if (const auto counts = token.txns->get("m5")) {
        buys = static_cast<double>(std::max<int64_t>(counts->buys.value_or(0), 0));
        sells = static_cast<double>(std::max<int64_t>(counts->sells.value_or(0), 0));
      }
    }
    if (buys + sells > 0) {
      pressure = buys / (buys + sells);
    }
  }
  // Only the excess over an even split scores: 0.75 gives 0.25 * 40 = 10, and a missing pressure
  // gives 0. The count-based fallback is halved below, so it reaches 10 at most instead of 20.
  double buy_pressure = std::max(pressure.value_or(0.5) - 0.5, 0.0) * 40.0;
  if (flow_window == "5m") {
    buy_pressure /= 2.0;
  }

  std::optional<double> largest_share;
  if (buy_volume > 0 && every_buy_named) {
    double largest = 0.0;
    for (const auto& [buyer, sol] : per_buyer) {
      largest = std::max(largest, sol);
    }
    largest_share = largest / buy_volume;
  }
  const auto unique_buyers = static_cast<int64_t>(per_buyer.size());  // 0: no buy names its buyer
  // Eight buyers fill the count factor, and concentration scales it down: 4 buyers with a largest
  // share of 0.5 give 0.5 * 10 * 0.5 = 2.5. A lone buyer has share 1 and scores 0.
  const double breadth =
      largest_share ? std::min(static_cast<double>(unique_buyers) / 8.0, 1.0) * 10.0 * (1.0 - *largest_share) : 0.0;

  const double liquidity_usd = finite_or_zero(token.liquidity);
  const double liquidity = std::min(std::max(liquidity_usd, 0.0) / 20000.0, 1.0) * 10.0;
  const double volume_5m = token.volume ? finite_or_zero(token.volume->get("m5")) : 0.0;
  const double activity = std::min(std::max(volume_5m, 0.0) / 5000.0, 1.0) * 10.0;

  Json missing = Json::array();
  if (!has_anchor(10)) {
    missing.push_back("10s price history");
  }
  if (!has_anchor(60)) {
    missing.push_back("60s price history");
  }
  if (!acceleration_ratio) {
    missing.push_back("previous minute trade volume");
  }
  if (!largest_share) {
    missing.push_back("complete buyer wallet coverage");
  }
  if (!(liquidity_usd > 0)) {
    missing.push_back("liquidity");
  }
  if (!(volume_5m > 0)) {
    missing.push_back("5m USD volume");
  }
  const double total = momentum + acceleration + buy_pressure + breadth + liquidity + activity;
  if (!fresh) {
    missing.push_back("fresh validated price");
  }

  Json record = Json::object();
  record["version"] = CANDIDATE_RANK_VERSION;
  // Rounded from the unrounded sum, so the rounded components may differ from it by a few
  // hundredths. A stale token scores 0 while its other components keep their values.
  record["score"] = fresh ? round2(std::clamp(total, 0.0, 100.0)) : 0.0;
  Json components = Json::object();
  components["momentum"] = round2(momentum);
  components["acceleration"] = round2(acceleration);
  components["buy_pressure"] = round2(buy_pressure);
  components["breadth"] = round2(breadth);
  components["liquidity"] = round2(liquidity);
  components["activity"] = round2(activity);
  record["components"] = std::move(components);
  Json readings = Json::object();
  readings["gain_10s_pct"] = optional_json(gain_10);
  readings["gain_60s_pct"] = optional_json(gain_60);
  readings["volume_acceleration_1m"] = optional_json(acceleration_ratio);
  readings["buy_pressure"] = optional_json(pressure);
  readings["flow_window"] = flow_window;
  readings["trades_1m"] = trades_1m;
  readings["unique_buyers_1m"] = unique_buyers > 0 ? Json(unique_buyers) : Json(nullptr);
  readings["largest_buyer_share"] = optional_json(largest_share);
  record["readings"] = std::move(readings);
  record["missing"] = std::move(missing);
  record["description"] = CANDIDATE_RANK_DESCRIPTION;
  return record;
}

// ---- review queue ----------------------------------------------------------------------------

std::vector<Opportunity> rank_queue(std::vector<Opportunity> opportunities, const TokenLookup& tokens,
                                    const MintTimes& last_scan, double now, int64_t slots,
                                    const MintTimes& entry_times, bool prefer_new) {
  // A sort key per opportunity. `index` points back into `opportunities`, which therefore has to
  // stay in place until the final loop moves the entries out.
  struct Keyed {
    int tier = 2;
    int repeated = 0;
    double score = 0.0;
    double scanned = 0.0;
    bool ever_scanned = false;
    std::size_t index = 0;
  };
  std::vector<Keyed> keys(opportunities.size());
  // `price_updated_at` is compared in milliseconds, whereas `now` and the scan times are in
  // seconds.
  const double now_ms = now * 1000.0;
  for (std::size_t i = 0; i < opportunities.size(); ++i) {
    const std::string& mint = opportunities[i].symbol;
    Keyed& key = keys[i];
    key.index = i;
    // An empty lookup function is treated as finding nothing, because calling it would throw. An
    // unknown mint stays in the queue with tier 2 and score 0.
    if (const TokenRecord* token = tokens ? tokens(mint) : nullptr) {
      const bool fresh = token->quote_validation_status && *token->quote_validation_status == "validated" &&
                         token->price_updated_at && now_ms - static_cast<double>(*token->price_updated_at) >= 0 &&
                         now_ms - static_cast<double>(*token->price_updated_at) <= QUEUE_FRESH_QUOTE_MS;
      if (fresh && token->primary_setup) {
        if (flag_at(*token->primary_setup, "triggered", false)) {
          key.tier = 0;
        } else if (flag_at(*token->primary_setup, "review_candidate", false)) {
          key.tier = 1;
        }
      }
      if (token->candidate_rank && token->candidate_rank->is_object()) {
        const auto found = token->candidate_rank->find("score");
        key.score = found != token->candidate_rank->end() ? num(*found) : 0.0;
      }
    }
    if (prefer_new) {
      const auto entry = entry_times.find(mint);
      key.repeated = entry != entry_times.end() && entry->second != 0 ? 1 : 0;
    }
    if (const auto scan = last_scan.find(mint); scan != last_scan.end()) {
      // A non-finite time becomes 0 because a NaN would break the strict ordering that `std::sort`
      // requires.
      key.scanned = std::isfinite(scan->second) ? scan->second : 0.0;
      key.ever_scanned = true;
    }
  }
  std::sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) {
    if (a.tier != b.tier) {
      return a.tier < b.tier;
    }
    if (a.repeated != b.repeated) {
      return a.repeated < b.repeated;
    }
    if (a.score != b.score) {
      return a.score > b.score;
    }
    if (a.scanned != b.scanned) {
      return a.scanned < b.scanned;
    }
    const auto& ma = opportunities[a.index].symbol;
    const auto& mb = opportunities[b.index].symbol;
    // The index settles duplicate mints, so the result doesn't depend on how the unstable sort
    // treats equals.
    return ma != mb ? ma < mb : a.index < b.index;
  });

  // Keeps low-ranked mints from being starved by better-ranked ones that fill every pass.
  if (slots > 0 && !keys.empty()) {
    std::optional<std::size_t> overdue;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const Keyed& key = keys[i];
      if (key.ever_scanned && now - key.scanned < OVERDUE_SECONDS) {
        continue;
      }
      if (!overdue) {
        overdue = i;
        continue;
      }
      const Keyed& best = keys[*overdue];
      // Tier and score are left out on purpose: new mints come first, then the oldest scan, then
      // the mint. A never-scanned mint has time 0 and so goes ahead of those with a real scan
      // time.
      const auto rank = [&](const Keyed& k) {
        return std::tie(k.repeated, k.scanned, opportunities[k.index].symbol);
      };
      if (rank(key) < rank(best)) {
        overdue = i;
      }
    }
    if (overdue) {
      // Copied before the erase, which would otherwise invalidate it. With 3 slots and the overdue
      // entry at index 7, it lands at index 2 and the former third entry slips to index 3. The
      // minimum covers queues shorter than `slots`.
      const Keyed moved = keys[*overdue];
      keys.erase(keys.begin() + static_cast<std::ptrdiff_t>(*overdue));
      const std::size_t at = std::min(static_cast<std::size_t>(slots - 1), keys.size());
      keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(at), moved);
    }
  }

  std::vector<Opportunity> out;
  out.reserve(keys.size());
  for (const auto& key : keys) {
    // Each index occurs exactly once in `keys`, so no opportunity is moved from twice.
    out.push_back(std::move(opportunities[key.index]));
  }
  return out;
}

std::vector<Opportunity> rank_queue(std::vector<Opportunity> opportunities, const TokenRegistry& tokens,
                                    const MintTimes& last_scan, double now, int64_t slots,
                                    const MintTimes& entry_times, bool prefer_new) {
  return rank_queue(
      std::move(opportunities), [&tokens](std::string_view mint) { return tokens.find(mint); }, last_scan, now, slots,
      entry_times, prefer_new);
}

std::vector<Opportunity> rank_queue(std::vector<Opportunity> opportunities,
                                    const std::unordered_map<std::string, TokenRecord>& tokens,
                                    const MintTimes& last_scan, double now, int64_t slots,
                                    const MintTimes& entry_times, bool prefer_new) {
  return rank_queue(
      std::move(opportunities),
      [&tokens](std::string_view mint) -> const TokenRecord* {
        // The map is keyed by `std::string`, so the view is copied into one for the lookup.
        const auto found = tokens.find(std::string(mint));
        return found == tokens.end() ? nullptr : &found->second;
      },
      last_scan, now, slots, entry_times, prefer_new);
}

// ---- quality-check budget ------------------------------------------------------------------

std::vector<std::size_t> quality_review_positions(std::span<const TokenRecord* const> ordered, int64_t limit) {
  // A negative limit counts as 0 and selects nothing. A limit of 5 over 20 records gives 3 places
  // to the front and 2 to the records with the oldest checks.
  const std::size_t whole = static_cast<std::size_t>(std::max<int64_t>(limit, 0));
  const std::size_t front = std::min(ordered.size(), (whole + 1) / 2);
  std::vector<std::size_t> chosen(front);
  for (std::size_t i = 0; i < front; ++i) {
    chosen[i] = i;
  }
  const std::size_t places = whole - front;
  std::vector<std::size_t> rest;
  rest.reserve(ordered.size() - front);
  for (std::size_t i = front; i < ordered.size(); ++i) {
    rest.push_back(i);
  }
  const auto older = [&](std::size_t a, std::size_t b) {
    const int64_t at_a = ordered[a]->_quality_cache_at.value_or(0);
    const int64_t at_b = ordered[b]->_quality_cache_at.value_or(0);
    return at_a != at_b ? at_a < at_b : ordered[a]->mint < ordered[b]->mint;
  };
  // Only the set of oldest entries matters here, so a partial selection replaces a full sort. The
  // mint tie-break in `older` keeps that set the same from run to run when cache times are equal.
  if (rest.size() > places) {
    std::nth_element(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(places), rest.end(), older);
    rest.resize(places);
  }
  // Restores position order after the selection by age. All these positions lie beyond the front
  // block, so appending them keeps the whole result ascending.
  std::sort(rest.begin(), rest.end());
  chosen.insert(chosen.end(), rest.begin(), rest.end());
  return chosen;
}

std::set<std::string, std::less<>> quality_review_budget(std::span<const TokenRecord> ordered, int64_t limit) {
  std::vector<const TokenRecord*> pointers;
  pointers.reserve(ordered.size());
  for (const auto& record : ordered) {
    pointers.push_back(&record);
  }
  std::set<std::string, std::less<>> out;
  // `pointers` mirrors `ordered` one to one, so a position is valid in both. Repeated mints
  // collapse in the set, which can then hold fewer entries than positions chosen.
  for (const std::size_t position : quality_review_positions(pointers, limit)) {
    out.insert(ordered[position].mint.str());
  }
  return out;
}

}  // namespace tavrin
