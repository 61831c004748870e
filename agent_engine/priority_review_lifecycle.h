// The priority review lifecycle: every qualified strategy signal on the priority watchlist
// gets a full agent review and then ends resolved: approved once the token is held, labelled
// while a live buy awaits confirmation or while the trading controls hold reviews back, and
// otherwise rejected with the review's last status. It adds no gate and lifts none; the
// review itself runs unchanged.
//
// Two halves:
//   * the review wrapper, installed once on the engine's candidate review
//     (`install_review_wrapper`), around every review whichever path dispatched it: it marks
//     the row "Agent review in progress" before the engine's own processing and resolves it
//     afterwards, also when that processing raised (the failure then goes on to the caller);
//   * the thread "priority-review-lifecycle": every second a sweep of the watchlist (held
//     rows approved, stale strategies rejected, expired rejections dropped), and every 5 s, while
//     the market runs unpaused and automatic trading is on, up to 8 of the oldest waiting rows
//     handed to the review pool as re-reviews, only while fewer than 8 reviews are reserved
//     (the scan's reservations count too).
//
// A re-review's reservation carries a token in `reservation_owner`; the engine's review drops
// it when it releases the mint, so the re-review's own release at its end happens only while
// the reservation it made is still the one in place: a scan that reserved the mint again in
// between keeps its reservation, and two reviews of one mint never run at once.
//
// Thread-safety: thread-safe. Locks, each taken alone: the watchlist's lock around row reads
// and writes (the forced rejection re-enters it), the entry lock around reservations and live
// position reads, the market lock (inside the market's calls) around token copies, and the
// paper account holder's lock around paper position reads. No lock is held while a review
// runs or an event is published.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "agent_engine/candidate_review.h"
#include "agent_engine/engine_loops.h"
#include "agent_engine/engine_market.h"
#include "agent_engine/entry_book.h"
#include "agent_team/market_view.h"
#include "market_data/market_interfaces.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class LiveAgentEngine;
class LiveMarket;
class PriorityWatchlist;
class TavrinCity;

inline constexpr std::string_view PRIORITY_REVIEW_THREAD = "priority-review-lifecycle";
inline constexpr std::string_view PRIORITY_IN_REVIEW = "Agent review in progress";
inline constexpr std::string_view PRIORITY_BUY_SUBMITTED = "Buy submitted \u00b7 awaiting confirmation";
inline constexpr std::string_view PRIORITY_REVIEW_PAUSED = "Review paused \u00b7 waiting for trading controls";
inline constexpr std::string_view PRIORITY_REREVIEW_REASON = "Re-evaluate qualified priority through every agent";
inline constexpr std::string_view PRIORITY_NO_APPROVED_BUY = "Review completed without an approved buy";
inline constexpr std::size_t PRIORITY_REVIEW_BATCH = 8;        // rows considered per scheduling
inline constexpr std::size_t PRIORITY_RESERVATION_LIMIT = 8;   // reviews reserved, all paths together
inline constexpr double PRIORITY_SCHEDULE_SECONDS = 5.0;
inline constexpr std::chrono::milliseconds PRIORITY_TICK{1000};

// What the lifecycle works with. Everything referenced must outlive every review.
struct PriorityReviewParts {
  const Clock& clock;
  EntryBook& entries;
  EngineMarket& market;  // token copies and the discovery generation
  PriorityWatchlist& watchlist;
  SettingsGetter settings;
  // The market service runs and its services are not paused.
  std::function<bool()> market_active;
  // The mints (`mint`, else `symbol`) of the current paper positions, read under the account
  // holder's lock.
  std::function<std::set<std::string, std::less<>>()> paper_mints;
  // Hands a task to the engine's review pool; raises when it cannot.
  std::function<void(std::function<void()>)> submit;
  // The one-token market view of a re-review.
  std::function<std::shared_ptr<const MarketView>(const Json& settings, const std::string& mint)> one_token_view;
  // The engine's candidate processing (with the wrapper around it).
  CandidateProcessing process;
  LoopEvent event;
};

// The wrapper and the tick; shared by the thread, the review pool's tasks and the wrapper
// installed on the engine, so it lives as long as the last of them.
class PriorityReviewLifecycle : public std::enable_shared_from_this<PriorityReviewLifecycle> {
 public:
  explicit PriorityReviewLifecycle(PriorityReviewParts parts);
  PriorityReviewLifecycle(const PriorityReviewLifecycle&) = delete;
  PriorityReviewLifecycle& operator=(const PriorityReviewLifecycle&) = delete;

  // The review wrapper (see the header comment).
  void wrap(const std::shared_ptr<const MarketView>& view, const Opportunity& opportunity, const Json& settings,
            const CandidateProcessing& inner);
  // One tick: the sweep, then (every 5 s) the scheduling. Raises what a step raised.
  void tick();
  // One re-review on the review pool, then the release of the reservation while `token` still
  // owns it.
  void rereview(const std::string& mint, const Json& bar, uint64_t token, const Opportunity& opportunity,
                const Json& snapshot);
  // Rejects the mint's row with `reason` (forced) when it is unrejected and still on `bar`,
  // and publishes "Priority review rejected: <reason>"; otherwise does nothing.
  void finish(const std::string& mint, const Json& bar, const std::string& reason);
  // The mint is held on `account`: live positions (entry lock) or paper positions.
  bool held(const std::string& mint, const std::string& account) const;

  // A failed tick: the PIPELINE warning "Priority review scheduling will retry: <kind>".
  void report_tick_failure(const std::string& kind);

  // Monotonic seconds of the next scheduling (0 until the first).
  double next_schedule() const { return next_schedule_.load(); }

 private:
  void release_if_owner(const std::string& mint, uint64_t token);

  PriorityReviewParts parts_;
  std::atomic<double> next_schedule_{0.0};
  std::atomic<uint64_t> next_token_{1};
};

// The running lifecycle: owns the thread (stopped and joined when destroyed, after `stop` is
// set) and keeps the shared state alive.
class PriorityReviews {
 public:
  PriorityReviews(std::shared_ptr<PriorityReviewLifecycle> lifecycle, LoopSignal& stop, bool start);
  ~PriorityReviews();
  PriorityReviews(const PriorityReviews&) = delete;
  PriorityReviews& operator=(const PriorityReviews&) = delete;

  PriorityReviewLifecycle& lifecycle() { return *lifecycle_; }
  bool thread_running() const { return thread_.joinable(); }

 private:
  void run();

  std::shared_ptr<PriorityReviewLifecycle> lifecycle_;
  LoopSignal& stop_;
  std::thread thread_;
};

// What `install_priority_reviews` is given of the web application.
struct PriorityReviewSources {
  LiveAgentEngine& live_engine;
  LiveMarket& live_market;
  PriorityWatchlist& watchlist;  // the market's `volatile_watch`
  // The current paper account holder, read at every use (a paper reset replaces it).
  std::function<std::shared_ptr<TavrinCity>()> city;
  SettingsGetter settings;
};

// Installs the lifecycle on the engine once: the wrapper goes around the engine's candidate
// processing and, with `start`, the thread "priority-review-lifecycle" starts, running until
// `stop` is set. A second installation on the same engine changes nothing and returns null.
std::unique_ptr<PriorityReviews> install_priority_reviews(const PriorityReviewSources& b, LoopSignal& stop,
                                                          bool start = true);

}  // namespace tavrin
