// `MarketWatches`: what the market service watches closely. The held mints (live and paper
// positions, wallet tokens), the charted and analysed mints with their expiry times (and the
// "warm" analysis releases that linger a little), the observation cohort, and the priority set
// that joins them with the priority lists' rows and the leased mints. From these follow a
// mint's candle role (which orders the provider history queue) and the order in which a
// priority polling pass asks for quotes. `LiveMarket` owns one and delegates its watch
// operations to it.
//
// Thread-safety: the watches own no lock. They are guarded by the market lock
// (`LiveMarket::lock`, re-entrant) they are given, since the feed maintenance and the polling
// pass read them together with the registry in one hold. Operations without `_locked` take
// the lock themselves; those ending in `_locked` need it held, and the references they give are
// not kept across its release. A new watch asks for the mint's provider history after the lock
// is released. Lock order: platform/lock_order.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin {

class Clock;
class MarketRegistry;

// Watch lengths, seconds.
inline constexpr double ANALYSIS_WATCH_SECONDS = 15.0;
inline constexpr double WARM_ANALYSIS_SECONDS = 15.0;
inline constexpr double CHART_WATCH_SECONDS = 30.0;
inline constexpr std::size_t MAX_WARM_ANALYSIS = 16;

using MintSet = std::set<std::string, std::less<>>;

// What the watches read from the rest of the market service. Calls ending in `_locked` run
// with the market lock held.
class WatchSources {
 public:
  // The mints of the priority lists' rows; none without lists that keep rows.
  virtual std::vector<std::string> priority_row_mints_locked() const = 0;
  // The mints of the observation leases that run past `now_s` (epoch seconds).
  virtual std::vector<std::string> leased_mints_locked(double now_s) const = 0;
  // Queues the mint's provider candle history under its candle role (market lock not held).
  virtual void request_history(const std::string& mint, bool priority, const std::optional<std::string>& role) = 0;

 protected:
  ~WatchSources() = default;
};

// A copy of every watch, expired entries included (mint -> expiry, epoch seconds).
struct WatchState {
  std::map<std::string, double> chart;
  std::map<std::string, double> analysis;
  std::map<std::string, double> warm_analysis;
  MintSet priority;
  MintSet positions;
  MintSet observation;
};

class MarketWatches {
 public:
  // `lock` is the market lock. Everything passed in must outlive the watches.
  MarketWatches(std::recursive_mutex& lock, const Clock& clock, MarketRegistry& registry, WatchSources& sources);
  MarketWatches(const MarketWatches&) = delete;
  MarketWatches& operator=(const MarketWatches&) = delete;

  // The held mints: replaces the positions (empty texts skipped, malformed mints refused with
  // a "rejected_mint" event) and rebuilds the priority set from the priority lists' rows, the
  // positions, the unexpired chart and analysis watches and the leased mints.
  void set_positions(const std::vector<std::string>& mints);
  // Watches the mint's analysis for 15 s (a warm release of it ends) and makes it a priority
  // mint; queues its history first in line. A malformed mint is refused.
  void watch_analysis(const std::string& mint);
  // Ends the analysis watch; the mint leaves the priority set unless it is held or charted.
  // With `keep_warm` the watch stays 15 s longer instead, for at most 16 warm mints: beyond
  // them the one expiring first is released for good.
  void release_analysis(const std::string& mint, bool keep_warm = false);
  // Watches the mint's chart for 30 s and makes it a priority mint; queues its history first
  // in line. A malformed mint is refused.
  void watch_chart(const std::string& mint);
  // "position", "chart", "review" (analysed or a priority mint) or "discovery", in this
  // order of precedence.
  std::string candle_role(const std::string& mint) const;
  WatchState snapshot() const;

  // ---- under the market lock ----------------------------------------------------------------

  std::string candle_role_locked(const std::string& mint, double now_s) const;
  const MintSet& priority_locked() const { return priority_; }
  const MintSet& positions_locked() const { return positions_; }
  bool is_priority_locked(std::string_view mint) const { return priority_.count(mint) > 0; }
  // The held mints and the unexpired chart and analysis watches.
  MintSet active_locked(double now_s) const;
  // Replaces the observation cohort: the previous cohort leaves the priority set unless
  // `active` or the priority lists' rows hold it, the new one joins it.
  void replace_observation_locked(const std::vector<std::string>& cohort, const MintSet& active);
  // The mints of one priority polling pass, each once: the held mints, then the unexpired
  // chart watches and then the analysis watches (each group sorted), then as many of the other
  // priority mints as `batch_size` leaves room for, rotating on from where the previous pass
  // stopped. While paused: the held mints only.
  std::vector<std::string> polling_order_locked(double now_s, bool paused, std::size_t batch_size);

  // Test hooks: a priority mint without any watch behind it, and a chart watch that skips
  // the mint checks (text that reached a watch set some other way).
  void TEST_add_priority(const std::string& mint);
  void TEST_set_chart_watch(const std::string& text, double until);

 private:
  // Ends the mint's priority unless it is held or charted (lock held).
  void drop_from_priority_locked(const std::string& mint, double now_s);

  std::recursive_mutex& lock_;
  const Clock& clock_;
  MarketRegistry& registry_;
  WatchSources& sources_;

  // State below is guarded by the market lock.
  std::unordered_map<std::string, double> chart_;     // mint -> expiry, epoch s
  std::unordered_map<std::string, double> analysis_;  // mint -> expiry, epoch s
  std::unordered_map<std::string, double> warm_;      // mint -> expiry, epoch s
  MintSet priority_;
  MintSet positions_;
  MintSet observation_;
  int64_t polling_cursor_ = 0;
};

}  // namespace tavrin
