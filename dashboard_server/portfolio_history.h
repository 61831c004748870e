// The account's valuation over time, in "portfolio_history.json" ({scope: [{t, p}, ...]}; the
// scope is "paper" or "live:" + the wallet's public key, so each wallet keeps its own curve),
// and its windows for the dashboard's chart.
//
// A point is recorded only for a clean valuation (neither partial nor pending), at least 10 s
// after the scope's last one (2 s for the "live" window). Recorded points are thinned by age
// (2 s buckets for the last 30 minutes, 1 minute buckets for the last day, hourly beyond,
// nothing older than 366 days); a window of more than 1200 points is reduced for display.
//
// Thread-safety: thread-safe. One re-entrant lock guards the in-memory copy of the file and
// the time of the last save; the file is saved under it (platform/lock_order.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

class Storage;

inline constexpr std::string_view PORTFOLIO_HISTORY_FILE = "portfolio_history.json";
inline constexpr std::string_view UNKNOWN_PORTFOLIO_PERIOD = "Unknown portfolio period";

// The window of a period in seconds: "live" 1800, "1d" 86400, "1w" 604800, "1m" 2592000,
// "3m" 7776000, "1y" 31536000; "all" is unbounded (nothing). Another text is not a period.
bool is_portfolio_period(std::string_view period);
std::optional<int64_t> period_window_seconds(std::string_view period);

// (value, partial, pending): `partial` when part of the holdings has no fresh price, `pending`
// when the wallet balance itself is not known yet. Such a valuation is shown, never recorded.
struct Valuation {
  Json value;  // a number, or null
  bool partial = false;
  bool pending = false;
};

// The paper account: its equity as last marked.
Valuation paper_valuation(double equity);
// The live account from the wallet summary ({`sol`, `tokens`: [{`mint`, `amount` or
// `uiAmount`}], `pending`, `stale`, `error`, `updated_at`}), the token records by mint and the
// SOL price; a price stamp missing or older than 60 s makes the result partial.
Valuation live_valuation(const Json& wallet, const std::unordered_map<std::string, TokenRecord>& tokens,
                         double sol_price, int64_t now_ms);

class PortfolioHistory {
 public:
  PortfolioHistory(Storage& storage, const Clock& clock);
  PortfolioHistory(const PortfolioHistory&) = delete;
  PortfolioHistory& operator=(const PortfolioHistory&) = delete;

  // Records a point when due and returns the window reply {`history`, `period`, `partial`,
  // `pending`, `value`, `coverage_start`, `source`}. A period outside the table reads as one
  // day. A failed save is logged and the points stay in memory (recording is display only).
  Json history(const std::string& scope, const Valuation& valuation, std::string_view period = "1d");

 private:
  struct Point {
    int64_t t = 0;
    double p = 0.0;
  };
  std::vector<Point>& scope_points_locked(const std::string& scope, int64_t now_ms);
  void save_locked();

  Storage& storage_;
  const Clock& clock_;

  // State below is guarded by `lock_`.
  std::recursive_mutex lock_;
  bool loaded_ = false;
  Json file_ = Json::object();  // scopes not yet touched, as read
  std::unordered_map<std::string, std::vector<Point>> scopes_;
  std::optional<double> last_save_;  // clock seconds
};

// The window's points reduced for display when more than 1200: runs of max(1, count / 500)
// points, each kept as its first, lowest, highest and last point (in time order, no repeats).
Json thin_for_display(const Json& points);

}  // namespace tavrin
