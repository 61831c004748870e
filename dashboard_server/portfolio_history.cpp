/*
 * Values a paper or live account, records the clean valuations as a series per scope and answers
 * the chart's windows of that series. The two valuation functions produce the input; history does
 * the rest under one lock: it loads the file on first use, appends a point when due, thins by age,
 * saves from time to time, then cuts the window and reduces it for display. A scope moves from the
 * raw file copy to a parsed vector when first asked for, and a save writes both, so scopes nobody
 * has opened survive.
 */
#include "dashboard_server/portfolio_history.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>

#include <spdlog/spdlog.h>

#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/number.h"
#include "trading_core/storage.h"

namespace tavrin {

namespace {

// A month counts as 30 days, three months as 90 and a year as 365. "all" has no length, so both
// lookups handle it before the table.
constexpr std::array<std::pair<std::string_view, int64_t>, 6> PERIODS = {{
    {"live", 1800}, {"1d", 86400}, {"1w", 604800}, {"1m", 2592000}, {"3m", 7776000}, {"1y", 31536000},
}};

// One day longer than the longest bounded window, so a "1y" chart does not ask for points already
// dropped.
constexpr int64_t MAX_AGE_MS = 31622400LL * 1000;  // 366 days
// Points recorded sooner than this after a save wait in memory for a later recording, so a process
// end can lose them.
constexpr double SAVE_SECONDS = 30.0;
constexpr std::size_t DISPLAY_LIMIT = 1200;

}  // namespace

bool is_portfolio_period(std::string_view period) {
  return period == "all" || std::any_of(PERIODS.begin(), PERIODS.end(), [&](const auto& row) { return row.first == period; });
}

// Nothing means unbounded, not unknown: an unknown text gets one day, so a caller that wants to
// refuse it must ask is_portfolio_period first.
std::optional<int64_t> period_window_seconds(std::string_view period) {
  if (period == "all") {
    return std::nullopt;
  }
  for (const auto& [name, seconds] : PERIODS) {
    if (name == period) {
      return seconds;
    }
  }
  return 86400;
}

// An equity that is not finite becomes null, which history shows but does not record.
Valuation paper_valuation(double equity) {
  return Valuation{std::isfinite(equity) ? Json(equity) : Json(nullptr), false, false};
}

Valuation live_valuation(const Json& wallet, const std::unordered_map<std::string, TokenRecord>& tokens,
                         double sol_price, int64_t now_ms) {
  Valuation valuation;
  // An error alone does not make the balance pending: once updated_at is there, the last known
  // balance still counts.
  valuation.pending = flag_at(wallet, "pending", false) || flag_at(wallet, "stale", false) ||
                      (flag_at(wallet, "error", false) && find_member(wallet, "updated_at") == nullptr);
  const double sol = number_at(wallet, "sol");
  const bool priced_sol = std::isfinite(sol_price) && sol_price > 0.0;
  // Unpriced SOL adds nothing and marks the result partial. For example, 2 SOL at 150 plus 1000
  // tokens at 0.01 give 300 + 10 = 310.
  double total = priced_sol ? sol * sol_price : 0.0;
  valuation.partial = sol > 0.0 && !priced_sol;
  const Json* holdings = find_member(wallet, "tokens");
  if (holdings != nullptr && holdings->is_array()) {
    for (const Json& holding : *holdings) {
      double quantity = number_at(holding, "amount");
      if (find_member(holding, "amount") == nullptr) {
        quantity = number_at(holding, "uiAmount");
      }
      // Written as a negation so that a quantity that is not a number is skipped too. An empty
      // holding does not make the result partial.
      if (!(quantity > 0.0)) {
        continue;
      }
      const Json* mint = find_member(holding, "mint");
      const TokenRecord* token = nullptr;
      if (mint != nullptr && mint->is_string()) {
        auto found = tokens.find(mint->get<std::string>());
        token = found == tokens.end() ? nullptr : &found->second;
      }
      const double price = token != nullptr && token->price ? *token->price : 0.0;
      if (!(std::isfinite(price) && price > 0.0)) {
        valuation.partial = true;
        continue;
      }
      total += quantity * price;
      // An old price still counts towards the total; it only marks the result partial, which keeps
      // it out of the record.
      if (!token->price_updated_at || now_ms - *token->price_updated_at > 60000) {
        valuation.partial = true;
      }
    }
  }
  valuation.value = std::isfinite(total) ? Json(total) : Json(nullptr);
  return valuation;
}

PortfolioHistory::PortfolioHistory(Storage& storage, const Clock& clock) : storage_(storage), clock_(clock) {}

// The caller must hold lock_ and have loaded file_. The returned reference stays valid when other
// scopes are added, since an unordered_map does not move its elements.
std::vector<PortfolioHistory::Point>& PortfolioHistory::scope_points_locked(const std::string& scope, int64_t now_ms) {
  auto found = scopes_.find(scope);
  if (found == scopes_.end()) {
    // The map sorts the stored points by time and lets the last of several with the same time win;
    // the thinning relies on that order.
    std::map<int64_t, double> by_time;
    const Json* stored = find_member(file_, scope);
    if (stored != nullptr && stored->is_array()) {
      for (const Json& point : *stored) {
        const std::optional<double> p = point.is_object() ? maybe_number_at(point, "p") : std::nullopt;
        const std::optional<double> t = point.is_object() ? maybe_number_at(point, "t") : std::nullopt;
        // The upper bound keeps the cast within int64_t and in the range where a double still
        // holds whole milliseconds exactly.
        if (p && *p >= 0.0 && t && *t > 0.0 && std::fabs(*t) < 9e15) {
          by_time[static_cast<int64_t>(*t)] = *p;
        }
      }
    }
    std::vector<Point> points;
    points.reserve(by_time.size());
    for (const auto& [t, p] : by_time) {
      points.push_back({t, p});
    }
    // From here on the parsed vector is the scope's one copy; save_locked puts it back beside the
    // untouched scopes.
    if (file_.is_object() && file_.contains(scope)) {
      file_.erase(scope);
    }
    found = scopes_.emplace(scope, std::move(points)).first;
  }
  // Points dated after now are dropped whenever the scope is read.
  std::vector<Point>& points = found->second;
  // The points are in time order, so checking the tail is enough. If the clock is set back, a
  // later point left here would hold up recording until the clock passed it again.
  while (!points.empty() && points.back().t > now_ms) {
    points.pop_back();
  }
  return points;
}

void PortfolioHistory::save_locked() {
  Json whole = file_.is_object() ? file_ : Json::object();
  for (const auto& [scope, points] : scopes_) {
    Json list = Json::array();
    for (const Point& point : points) {
      list.push_back(Json{{"t", point.t}, {"p", point.p}});
    }
    whole[scope] = std::move(list);
  }
  storage_.save_json(PORTFOLIO_HISTORY_FILE, whole);
}

Json PortfolioHistory::history(const std::string& scope, const Valuation& valuation, std::string_view period) {
  const int64_t now_ms = clock_.now_ms();
  std::lock_guard guard(lock_);
  if (!loaded_) {
    Json stored = storage_.load_json(PORTFOLIO_HISTORY_FILE, Json::object());
    file_ = stored.is_object() ? std::move(stored) : Json::object();
    // Set after the load, so a load that throws is tried again on the next call.
    loaded_ = true;
  }
  std::vector<Point>& points = scope_points_locked(scope, now_ms);

  const std::optional<double> value = maybe_number(valuation.value);
  const int64_t spacing = period == "live" ? 2000 : 10000;
  if (!valuation.pending && !valuation.partial && value && *value >= 0.0 &&
      (points.empty() || now_ms - points.back().t >= spacing)) {
    points.push_back({now_ms, *value});
    // Thin by age: the last point of each bucket stands for it.
    std::vector<Point> thinned;
    thinned.reserve(points.size());
    std::optional<int64_t> last_bucket;
    for (const Point& point : points) {
      const int64_t age = now_ms - point.t;
      if (age > MAX_AGE_MS) {
        continue;
      }
      const int64_t width = age < 1800 * 1000 ? 2000 : age < 86400 * 1000 ? 60000 : 3600000;
      // The bucket's start, told apart by its width (an hourly bucket may start where a
      // two-second one does).
      const int64_t key = (point.t / width) * width * 4 + (width == 2000 ? 0 : width == 60000 ? 1 : 2);
      // Points of one bucket are neighbours because of the time order, so comparing with the
      // previous key is enough.
      if (last_bucket && *last_bucket == key && !thinned.empty()) {
        thinned.back() = point;
      } else {
        thinned.push_back(point);
      }
      last_bucket = key;
    }
    points = std::move(thinned);
    const double now_s = clock_.now_seconds();
    // The first recorded point is saved at once. A failed save leaves last_save_ as it was, so the
    // next recorded point tries again.
    if (!last_save_ || now_s - *last_save_ >= SAVE_SECONDS) {
      try {
        save_locked();
        last_save_ = now_s;
      } catch (const std::exception& error) {
        spdlog::warn("Portfolio history could not be saved: {}", describe(error));
      }
    }
  }

  const std::optional<int64_t> window = period_window_seconds(period);
  Json in_window = Json::array();
  for (const Point& point : points) {
    if (!window || point.t >= now_ms - *window * 1000) {
      in_window.push_back(Json{{"t", point.t}, {"p", point.p}});
    }
  }
  Json reply = Json::object();
  reply["history"] = thin_for_display(in_window);
  reply["period"] = std::string(period);
  reply["partial"] = valuation.partial;
  reply["pending"] = valuation.pending;
  reply["value"] = value ? Json(*value) : Json(nullptr);
  // The oldest point of the whole scope, not of the window, so the chart can tell how far back the
  // record reaches.
  reply["coverage_start"] = points.empty() ? Json(nullptr) : Json(points.front().t);
  reply["source"] = "recorded account valuations";
  return reply;
}

// Keeping the extremes of each run preserves spikes that plain sampling would lose. With 5000
// points the stride is 10, which makes 500 runs of at most four points, so at most 2000 remain.
Json thin_for_display(const Json& points) {
  if (!points.is_array() || points.size() <= DISPLAY_LIMIT) {
    return points;
  }
  const std::size_t stride = std::max<std::size_t>(1, points.size() / 500);
  Json kept = Json::array();
  for (std::size_t start = 0; start < points.size(); start += stride) {
    const std::size_t end = std::min(points.size(), start + stride);
    std::size_t lowest = start;
    std::size_t highest = start;
    for (std::size_t i = start; i < end; ++i) {
      if (number_at(points[i], "p") < number_at(points[lowest], "p")) {
        lowest = i;
      }
      if (number_at(points[i], "p") > number_at(points[highest], "p")) {
        highest = i;
      }
    }
    // The lowest point may come after the highest, so the indexes are sorted back into time order;
    // in a flat run both equal the start and collapse into it.
    std::vector<std::size_t> picks = {start, lowest, highest, end - 1};
    std::sort(picks.begin(), picks.end());
    picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
    for (std::size_t index : picks) {
      kept.push_back(points[index]);
    }
  }
  return kept;
}

}  // namespace tavrin
