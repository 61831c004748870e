// `EntryBook`: the engine's entry lock and everything it guards: live positions, the
// reservations of candidates for review, the sells being handled, review progress, last
// review times, the stage maps, the live buy in flight and the queued pre-trigger analyses.
//
// Thread-safety: every read and write of `EntryState`, membership tests included, holds
// `lock()` (re-entrant). Network calls run outside it, except the automatic live buy's
// submission, which holds it from its last capacity check to the executor's reply so that
// automatic live buys never overlap. The entry lock's place in the order: platform/lock_order.h.
// Paper positions are never read while it is held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "agent_engine/pipeline_trace.h"
#include "platform/json.h"

namespace tavrin {

struct ReviewProgress {
  double analysis_seconds = 0.0;
  double minimum_seconds = 0.0;
};

using StageMap = std::map<std::string, int64_t>;  // mint -> ms

struct EntryState {
  Json positions = Json::object();                                // mint -> live position row
  std::set<std::string, std::less<>> pending_entries;             // reserved or under review
  std::set<std::string, std::less<>> pending_exits;               // sells being handled
  std::unordered_map<std::string, double> pending_review_started;  // mint -> monotonic s
  std::unordered_map<std::string, ReviewProgress> review_progress;
  std::unordered_map<std::string, double> last_scan;              // mint -> wall-clock s of its last review end
  std::unordered_map<std::string, int64_t> priority_reviewed_bar;  // mint -> signal bar ms
  // mint -> the token of the priority re-review whose reservation it is; absent for a scan's
  // reservation. Whoever releases a reservation drops its entry, so a re-review can tell
  // whether the reservation it made is still the one in place.
  std::unordered_map<std::string, uint64_t> reservation_owner;
  std::array<StageMap, STAGES.size()> stage_activity;  // a mint stands in one stage at a time
  std::array<StageMap, STAGES.size()> stage_history;   // last entry per stage
  bool live_buy_pending = false;
  Json pending_buy = nullptr;
  std::set<std::pair<std::string, std::string>> preflight_pending;  // (account, mint)
  std::map<std::pair<std::string, std::string>, double> preflight_started;  // monotonic s
  std::unordered_map<std::string, double> last_entry_by_mint;  // mint -> epoch s of its last live OPEN
};

class EntryBook {
 public:
  EntryBook() = default;
  EntryBook(const EntryBook&) = delete;
  EntryBook& operator=(const EntryBook&) = delete;

  // The entry lock itself, for callers that hold it across several steps.
  std::recursive_mutex& lock() const noexcept { return lock_; }
  // The guarded state; the caller holds `lock()`.
  EntryState& state_locked() noexcept { return state_; }
  const EntryState& state_locked() const noexcept { return state_; }

  // Runs `step` on the state under the lock and returns its result. The time spent inside
  // is added to `held_ns` (steady clock; a measurement, never a decision).
  template <class Step>
  auto with(Step&& step) {
    std::lock_guard guard(lock_);
    const HoldTimer timer(held_ns_);
    return std::forward<Step>(step)(state_);
  }
  template <class Step>
  auto with(Step&& step) const {
    std::lock_guard guard(lock_);
    const HoldTimer timer(held_ns_);
    return std::forward<Step>(step)(static_cast<const EntryState&>(state_));
  }
  // Nanoseconds the lock was held inside `with`, since construction.
  int64_t held_ns() const noexcept { return held_ns_.load(std::memory_order_relaxed); }

 private:
  class HoldTimer {
   public:
    explicit HoldTimer(std::atomic<int64_t>& total) : total_(total), start_(std::chrono::steady_clock::now()) {}
    ~HoldTimer() {
      total_.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count(),
                       std::memory_order_relaxed);
    }
    HoldTimer(const HoldTimer&) = delete;
    HoldTimer& operator=(const HoldTimer&) = delete;

   private:
    std::atomic<int64_t>& total_;
    std::chrono::steady_clock::time_point start_;
  };

  mutable std::atomic<int64_t> held_ns_{0};
  mutable std::recursive_mutex lock_;  // the entry lock
  EntryState state_;                   // guarded by lock_
};

}  // namespace tavrin
