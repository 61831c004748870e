// Live quote views: what the dashboard shows of the live account's prices without sending
// anything.
//
// `held_exit_view` turns the executor's stored sell quote of a held position (kept fresh by
// its audit worker) into the position's live exit estimate: what selling the whole holding
// would return now, net of one transaction's fee, against the confirmed cost. It never calls
// the network and never raises: anything missing or inconsistent gives the empty mapping
// ("no estimate"), and a quote of another quantity than the one held gives none either.
//
// `PreviewService` runs the read-only round-trip previews behind the live preview route: one
// worker thread ("live-read-only-previews", started by the first preview) takes jobs from a
// queue of three; callers get "pending" at once and the finished result on a later call (kept
// for 10 s per key, at most 64 results).
//
// Thread-safety: `held_exit_view` and `number` are pure apart from copying the stored quote
// under the executor's audit lock. `PreviewService` is thread-safe: `lock_` (a leaf, see
// platform/lock_order.h) guards the pending keys, the queue and the results, and is never held
// while a round trip runs. The worker is stopped and joined when the service is destroyed.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/json.h"

namespace tavrin {

class Clock;
class PumpPortalExecutor;

namespace live_quote_views {

// A finite number from a JSON value. ValueError "Numeric observation required" for null or a
// true/false value, "Finite observation required" for a number that is not finite, and
// "Numeric observation required" for anything else that does not read as a number.
double number(const Json& value);

}  // namespace live_quote_views

inline constexpr const char* LIVE_EXIT_PRICING_BASIS = "Live Jupiter sell estimate · network/priority fee reserve included";
inline constexpr const char* LIVE_PREVIEW_PRICING_BASIS =
    "Live Jupiter round-trip estimate · fee and route-difference reserves included";
inline constexpr const char* LIVE_PREVIEW_PENDING = "Fetching a live read-only round-trip estimate";
inline constexpr const char* LIVE_PREVIEW_BUSY = "Preview queue busy; no order sent";
inline constexpr const char* LIVE_PREVIEW_UNAVAILABLE = "Live quote unavailable; check Jupiter connection";

// The live exit estimate of the live position `row` of `mint` (all money in USD), or {}.
// `token` is a copy of the token record in its JSON form, `sol_usd` the cached SOL/USD rate.
Json held_exit_view(const PumpPortalExecutor& executor, const std::string& mint, const Json& row, const Json& token,
                    double sol_usd, const Clock& clock);

// `held_exit_view` bound to the process's swap executor, its cached SOL/USD rate and clock: what
// the dashboard's position views call for each live position row.
using HeldExitViewFn = std::function<Json(const std::string& mint, const Json& row, const Json& token)>;

// The round trip a preview runs (the live round-trip evidence, or a ValueError refusal).
using PreviewRoundTrip = std::function<Json(PumpPortalExecutor& executor, const std::string& mint, double amount_sol,
                                            double sol_usd, const Json& settings)>;

class PreviewService {
 public:
  PreviewService(const Clock& clock, PreviewRoundTrip round_trip);
  ~PreviewService();
  PreviewService(const PreviewService&) = delete;
  PreviewService& operator=(const PreviewService&) = delete;

  // The live preview result for `usd` of `mint` at `rate`: a stored result of this key younger
  // than 10 s, else "pending" (the job queued) or "busy" (the queue is full). ValueError for
  // bad input ("Positive USD amount and SOL/USD rate required", "Preview amount exceeds
  // configured order cap", or the strict reader's texts).
  Json get(PumpPortalExecutor& executor, const std::string& mint, const Json& usd, const Json& rate,
           const Json& settings);

  // Whether the worker thread was started.
  bool worker_started() const;

 private:
  struct Job {
    std::string key;
    PumpPortalExecutor* executor;
    std::string mint;
    double usd;
    double rate;
    Json settings;
  };
  struct Stored {
    Json result;
    double stored_at;
  };

  void work();
  Json run(const Job& job);

  const Clock& clock_;
  const PreviewRoundTrip round_trip_;

  // State below is guarded by lock_.
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::set<std::string> pending_;
  std::deque<Job> queue_;
  std::map<std::string, Stored> results_;
  std::deque<std::string> result_order_;  // first inserted first
  bool started_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace tavrin
