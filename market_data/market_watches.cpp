/*
 * Keeps expiry times for watched mints and derives from them, and from the held mints, a candle
 * role, a priority set and a polling order. Expiry is judged when a watch is read, against a
 * `now_s` taken once per operation, so a map entry may outlive its watch. `priority_` is stored
 * rather than derived on reading: new watches and cohorts add to it, releases and cohort changes
 * take from it, and `set_positions` rebuilds it, which is where mints whose watches merely ran out
 * drop off.
 */
#include "market_data/market_watches.h"

#include <algorithm>
#include <unordered_set>

#include "market_data/market_registry.h"
#include "market_data/mint.h"
#include "platform/clock.h"

namespace tavrin {

namespace {

template <typename Mapping>
void drop_expired(Mapping& watches, double now_s) {
  // An entry expiring exactly at `now_s` goes too, matching `live`: with `now_s` 100, an expiry of
  // 100 is over and 100.5 still runs.
  std::erase_if(watches, [now_s](const auto& item) { return !(item.second > now_s); });
}

bool live(const std::unordered_map<std::string, double>& watches, const std::string& mint, double now_s) {
  const auto found = watches.find(mint);
  return found != watches.end() && found->second > now_s;
}

}  // namespace

MarketWatches::MarketWatches(std::recursive_mutex& lock, const Clock& clock, MarketRegistry& registry,
                             WatchSources& sources)
    : lock_(lock), clock_(clock), registry_(registry), sources_(sources) {}

// ---- roles -------------------------------------------------------------------------------------

std::string MarketWatches::candle_role_locked(const std::string& mint, double now_s) const {
  if (positions_.count(mint) > 0) {
    return "position";
  }
  if (live(chart_, mint, now_s)) {
    return "chart";
  }
  // Priority membership alone is enough, so a mint whose chart watch ran out reads as "review"
  // until it leaves `priority_`.
  if (live(analysis_, mint, now_s) || priority_.count(mint) > 0) {
    return "review";
  }
  return "discovery";
}

std::string MarketWatches::candle_role(const std::string& mint) const {
  std::lock_guard guard(lock_);
  return candle_role_locked(mint, clock_.now_seconds());
}

// ---- watches -------------------------------------------------------------------------------------

void MarketWatches::set_positions(const std::vector<std::string>& mints) {
  std::lock_guard guard(lock_);
  const double now_s = clock_.now_seconds();
  drop_expired(chart_, now_s);
  positions_.clear();
  for (const auto& mint : mints) {
    if (mint.empty()) {
      continue;
    }
    if (!is_valid_mint(mint)) {
      // Called with the lock held, which works because the market lock is re-entrant.
      registry_.reject_mint(mint, "held positions");
      continue;
    }
    positions_.insert(mint);
  }
  // Chart and analysis entries are now both pruned against the same `now_s`, so the joins below
  // can take every key without checking its expiry.
  drop_expired(analysis_, now_s);

  MintSet next;
  for (auto& mint : sources_.priority_row_mints_locked()) {
    next.insert(std::move(mint));
  }
  next.insert(positions_.begin(), positions_.end());
  for (const auto& [mint, until] : chart_) {
    next.insert(mint);
  }
  for (const auto& [mint, until] : analysis_) {
    next.insert(mint);
  }
  for (auto& mint : sources_.leased_mints_locked(now_s)) {
    next.insert(std::move(mint));
  }
  priority_ = std::move(next);
}

void MarketWatches::watch_analysis(const std::string& mint) {
  if (!is_valid_mint(mint)) {
    registry_.reject_mint(mint, "analysis watch");
    return;
  }
  std::string role;
  {
    std::lock_guard guard(lock_);
    const double now_s = clock_.now_seconds();
    // A leftover warm entry would let a later warm eviction in `release_analysis` erase this fresh
    // watch.
    warm_.erase(mint);
    analysis_[mint] = now_s + ANALYSIS_WATCH_SECONDS;
    priority_.insert(mint);
    role = candle_role_locked(mint, now_s);
  }
  // The role was worked out under the lock, but the request goes out after the block has released
  // it, as `request_history` requires.
  sources_.request_history(mint, true, role);
}

void MarketWatches::drop_from_priority_locked(const std::string& mint, double now_s) {
  // Only positions and a live chart watch are consulted; a mint that a priority row or a lease
  // still names returns with the next `set_positions`.
  if (positions_.count(mint) == 0 && !live(chart_, mint, now_s)) {
    priority_.erase(mint);
  }
}

void MarketWatches::release_analysis(const std::string& mint, bool keep_warm) {
  std::lock_guard guard(lock_);
  const double now_s = clock_.now_seconds();
  if (!keep_warm) {
    analysis_.erase(mint);
    drop_from_priority_locked(mint, now_s);
    return;
  }
  // Expired entries go first so that they don't count towards the limit and push out a warm mint
  // that is still running.
  drop_expired(warm_, now_s);
  warm_[mint] = now_s + WARM_ANALYSIS_SECONDS;
  analysis_[mint] = now_s + WARM_ANALYSIS_SECONDS;
  while (warm_.size() > MAX_WARM_ANALYSIS) {
    const auto first = std::min_element(warm_.begin(), warm_.end(), [](const auto& a, const auto& b) {
      // Equal expiries are settled by the mint text, so the choice doesn't depend on hash order;
      // on such a tie even the mint just released can be the one evicted.
      return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    // Copied because erasing the entry destroys the key that `first` refers to.
    const std::string evicted = first->first;
    warm_.erase(first);
    analysis_.erase(evicted);
    drop_from_priority_locked(evicted, now_s);
  }
}

void MarketWatches::watch_chart(const std::string& mint) {
  if (!is_valid_mint(mint)) {
    registry_.reject_mint(mint, "chart watch");
    return;
  }
  std::string role;
  {
    std::lock_guard guard(lock_);
    const double now_s = clock_.now_seconds();
    // A repeated call restarts the full length: watched at 100 the chart runs to 130, watched
    // again at 120 it runs to 150.
    chart_[mint] = now_s + CHART_WATCH_SECONDS;
    priority_.insert(mint);
    role = candle_role_locked(mint, now_s);
  }
  sources_.request_history(mint, true, role);
}

WatchState MarketWatches::snapshot() const {
  std::lock_guard guard(lock_);
  return WatchState{{chart_.begin(), chart_.end()},
                    {analysis_.begin(), analysis_.end()},
                    {warm_.begin(), warm_.end()},
                    priority_,
                    positions_,
                    observation_};
}

// ---- feed maintenance and polling ------------------------------------------------------------

MintSet MarketWatches::active_locked(double now_s) const {
  MintSet active(positions_.begin(), positions_.end());
  for (const auto* watches : {&chart_, &analysis_}) {
    for (const auto& [mint, until] : *watches) {
      if (until > now_s) {
        active.insert(mint);
      }
    }
  }
  return active;
}

void MarketWatches::replace_observation_locked(const std::vector<std::string>& cohort, const MintSet& active) {
  MintSet protected_mints = active;
  for (auto& mint : sources_.priority_row_mints_locked()) {
    protected_mints.insert(std::move(mint));
  }
  // The old cohort is taken out before the new one is added, so a mint in both stays: going from
  // {A, B} to {B, C} with nothing protected removes only A.
  for (const auto& mint : observation_) {
    if (protected_mints.count(mint) == 0) {
      priority_.erase(mint);
    }
  }
  observation_.clear();
  for (const auto& mint : cohort) {
    priority_.insert(mint);
    observation_.insert(mint);
  }
}

std::vector<std::string> MarketWatches::polling_order_locked(double now_s, bool paused, std::size_t batch_size) {
  // A paused pass ignores `batch_size` and leaves the cursor alone, so the rotation resumes where
  // it stopped.
  if (paused) {
    return std::vector<std::string>(positions_.begin(), positions_.end());
  }
  std::vector<std::string> order(positions_.begin(), positions_.end());
  std::unordered_set<std::string> seen(positions_.begin(), positions_.end());
  for (const auto* watches : {&chart_, &analysis_}) {
    std::vector<std::string> group;
    for (const auto& [mint, until] : *watches) {
      if (until > now_s) {
        group.push_back(mint);
      }
    }
    std::sort(group.begin(), group.end());
    for (const auto& mint : group) {
      if (seen.insert(mint).second) {
        order.push_back(mint);
      }
    }
  }
  const std::size_t protected_count = order.size();

  std::vector<std::string> rotating_pool;
  for (const auto& mint : priority_) {
    // `seen` holds only held mints and live watches, so a priority mint whose watch has expired
    // takes its turn in the rotation.
    if (seen.count(mint) == 0) {
      rotating_pool.push_back(mint);  // the set is already sorted
    }
  }
  const auto count = static_cast<int64_t>(rotating_pool.size());
  // The cursor counts mints handed out and is reduced to the current pool size on each pass. With
  // 5 in the pool, room for 3 and the cursor at 4, this pass takes indexes 4, 0, 1 and the next
  // starts at 7 % 5 = 2. The maximum avoids a modulo by zero when the pool is empty.
  const int64_t start = polling_cursor_ % std::max<int64_t>(1, count);
  std::vector<std::string> rotated;
  rotated.reserve(rotating_pool.size());
  rotated.insert(rotated.end(), rotating_pool.begin() + start, rotating_pool.end());
  rotated.insert(rotated.end(), rotating_pool.begin(), rotating_pool.begin() + start);
  // Held and watched mints are never cut, so the result can exceed `batch_size`; the comparison
  // keeps the unsigned subtraction from wrapping.
  const std::size_t room = protected_count >= batch_size ? 0 : batch_size - protected_count;
  if (rotated.size() > room) {
    rotated.resize(room);
  }
  polling_cursor_ += static_cast<int64_t>(rotated.size());
  order.insert(order.end(), rotated.begin(), rotated.end());
  return order;
}

// ---- test hooks ------------------------------------------------------------------------------------

void MarketWatches::TEST_add_priority(const std::string& mint) {
  std::lock_guard guard(lock_);
  priority_.insert(mint);
}

void MarketWatches::TEST_set_chart_watch(const std::string& text, double until) {
  std::lock_guard guard(lock_);
  // `until` is an absolute epoch second, and `priority_` is left untouched; polling still finds
  // the text through `chart_`.
  chart_[text] = until;
}

}  // namespace tavrin
