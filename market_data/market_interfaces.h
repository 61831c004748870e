// The seams between the market service (`LiveMarket`) and the sub-objects it owns, whose
// components are built separately: the priority lists, the observation leases, the candle
// history worker, the Helius stream client, the PumpPortal stream allowance and the candidate
// outcomes. The market service holds each behind one of these small interfaces; an absent
// sub-object simply takes no part (its loop is not started, its checks pass over it).
//
// Also here: the per-mint trade stats and the price history container the registry keeps.
//
// The market service's `lock` may be held while any of these takes its own lock, never the
// reverse; the whole order is in platform/lock_order.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

// What a picker reads of one candidate to choose among them: a class flag and a score.
struct CandidateKey {
  bool ready = false;
  double score = 0.0;
};

// Picks which of a candidate list to copy, so that only the few kept are copied. `key` reads
// a candidate's key with the market lock held (it only reads the record); `choose` runs
// without the lock, on the candidates' mints and keys in the market's order, and returns the
// positions to copy in the order wanted.
struct CandidatePick {
  std::function<CandidateKey(const TokenRecord& candidate)> key;
  std::function<std::vector<std::size_t>(std::span<const Text> mints, std::span<const CandidateKey> keys)> choose;
};

// What `pick` chooses among `count` candidates, as positions below `count`, each once, in
// its order.
inline std::vector<std::size_t> chosen_positions(const CandidatePick& pick, std::span<const Text> mints,
                                                 std::span<const CandidateKey> keys) {
  const std::size_t count = std::min(mints.size(), keys.size());
  std::vector<char> taken(count, 0);
  std::vector<std::size_t> out;
  for (const std::size_t position : pick.choose(mints, keys)) {
    if (position < count && taken[position] == 0) {
      taken[position] = 1;
      out.push_back(position);
    }
  }
  return out;
}

// The records of `copies` that `pick` picks, in its order.
inline std::vector<TokenRecord> pick_candidates(std::vector<TokenRecord> copies, const CandidatePick& pick) {
  std::vector<Text> mints;
  std::vector<CandidateKey> keys;
  mints.reserve(copies.size());
  keys.reserve(copies.size());
  for (const TokenRecord& record : copies) {
    mints.push_back(record.mint);
    keys.push_back(pick.key(record));
  }
  std::vector<TokenRecord> picked;
  for (const std::size_t position : chosen_positions(pick, mints, keys)) {
    picked.push_back(std::move(copies[position]));
  }
  return picked;
}

// Accepted price points of one mint, oldest first, at most MAX_PRICE_POINTS. Contiguous so
// that chart code can read it as a span.
using PriceHistory = std::vector<PricePoint>;

// How many points a growing history makes room for at a time once it is long (1 KiB).
inline constexpr std::size_t PRICE_HISTORY_GROWTH = 64;
// The room a history's first point takes (256 bytes).
inline constexpr std::size_t PRICE_HISTORY_FIRST = 16;

// Appends a point and drops the oldest beyond MAX_PRICE_POINTS. The oldest go first, so a
// full history never grows its buffer past the cap. Every listed token keeps one, growing a
// point every few seconds for hours: room is added a step at a time, as doubling left a
// quarter to a half of each buffer empty (a growth copies at most MAX_PRICE_POINTS points, a
// few dozen times in a history's life). A short history doubles from PRICE_HISTORY_FIRST up to
// that step: most of the thousands of listed tokens are quoted only now and then and hold a
// dozen points after ten minutes, and a first step of 64 left some 4 MB empty at 5,000 tokens.
inline void append_price_point(PriceHistory& history, const PricePoint& point) {
  if (history.size() >= MAX_PRICE_POINTS) {
    history.erase(history.begin(),
                  history.begin() + static_cast<std::ptrdiff_t>(history.size() - MAX_PRICE_POINTS + 1));
  } else if (history.size() == history.capacity()) {
    const std::size_t step = std::clamp(history.size(), PRICE_HISTORY_FIRST, PRICE_HISTORY_GROWTH);
    history.reserve(std::min(MAX_PRICE_POINTS, history.size() + step));
  }
  history.push_back(point);
}

// One observed trade of the last 300 s. Readers take `wallet`, else `trader`.
struct ObservedTrade {
  int64_t ts = 0;    // ms
  std::string side;  // "buy" or "sell"
  double sol = 0.0;
  std::string wallet;
  std::string trader;
  Json extras = Json::object();  // fields only some venues' trades carry
};

// Recent observed trades of one mint: cumulative counts and the last 300 s (at most 4096).
struct TradeStats {
  static constexpr std::size_t MAX_TRADES = 4096;
  int64_t buys = 0;
  int64_t sells = 0;
  double buy_sol = 0.0;
  double sell_sol = 0.0;
  std::deque<ObservedTrade> trades;
};

// ---- sub-objects ---------------------------------------------------------------------------

// One observation lease: the token is watched until `until` (epoch seconds).
struct ObservationLease {
  std::string mint;
  double started = 0.0;  // epoch seconds
  double until = 0.0;    // epoch seconds
  std::string lane;      // "coverage" or "signal"
  Json token;            // saved snapshot of the token's main fields; null when none
};

// `observation_watchlist`. Has no lock of its own: used only under the market lock.
class ObservationLeases {
 public:
  virtual ~ObservationLeases() = default;
  // Every lease, in lease order (callers filter by `until`).
  virtual std::vector<ObservationLease> leases() const = 0;
};

// `volatile_watch`, the priority lists. May take its own lock (and the storage lock) while the
// market lock is held.
class PriorityLists {
 public:
  virtual ~PriorityLists() = default;
  // Offers a freshly registered or screened token; may add or refresh its priority.
  virtual void observe(const TokenRecord& token) = 0;
};

// `ohlcv`, the provider candle history and its worker thread "ohlcv-history".
class CandleHistoryWorker {
 public:
  virtual ~CandleHistoryWorker() = default;
  virtual void start() = 0;
  // Stops and joins the worker; safe to call twice. The market calls it first at shutdown,
  // before any of the members the worker may reach are destroyed.
  virtual void stop() = 0;
  // Set while the user has stopped market services; the worker idles.
  std::atomic<bool> services_paused{false};
};

// `helius_data`, the Helius stream client and its thread "helius-token-data".
class HeliusStream {
 public:
  virtual ~HeliusStream() = default;
  virtual void start() = 0;
  // Stops and joins the stream's thread; safe to call twice. Called first at market shutdown.
  virtual void stop() = 0;
  // Whether Helius token data is switched on; may take the client's lock.
  virtual bool enabled() const = 0;
};

// What the stream allowance reports for today (UTC).
struct StreamAllowanceSnapshot {
  std::string day;                      // "YYYY-MM-DD"
  std::optional<int64_t> events;        // today's count; absent on an accounting error
  int64_t daily_events = 0;             // the allowance
  int64_t reserve_events = 0;           // the part kept for held positions
  bool optional_allowed = false;        // no error and today's count below allowance - reserve
  std::optional<double> estimated_sol;  // today's count x 0.000001 SOL; absent on an error
  std::string error;
};

// The snapshot as the dashboard and the engine read it ("timezone", "hard_billing_cap" and
// "policy" included).
Json to_json(const StreamAllowanceSnapshot& snapshot);

// `stream_budget`, the PumpPortal stream allowance: the trade events delivered per UTC day,
// counted against a daily allowance with a reserve for held positions. Its lock is never
// taken under the market lock.
class StreamAllowance {
 public:
  virtual ~StreamAllowance() = default;
  // Counts one delivered event for today; false when accounting is blocked or failed.
  virtual bool record() = 0;
  virtual StreamAllowanceSnapshot snapshot() = 0;
  virtual int64_t limit() const = 0;
  virtual int64_t reserve() const = 0;
  // A new daily allowance; raises ValueError unless it exceeds the reserve.
  virtual void set_limit(int64_t limit) = 0;
};

// `candidate_outcomes`, the candidate samples and follow-ups. Its operations belong to the
// candidate ranking.
class CandidateOutcomeStore {
 public:
  virtual ~CandidateOutcomeStore() = default;
};

// The Scout's quality verdict (pass flag, reason).
struct QualityVerdict {
  bool eligible = false;
  std::string reason;
};

// ---- background loops -----------------------------------------------------------------------

// What a background loop sleeps on, so that stopping the process wakes it at once.
class LoopSignal {
 public:
  // Sleeps up to `wait`; false when the service is shutting down.
  bool sleep_for(std::chrono::milliseconds wait) {
    std::unique_lock guard(mutex_);
    return !cv_.wait_for(guard, wait, [this] { return stopping_; });
  }
  bool stopping() const {
    std::lock_guard guard(mutex_);
    return stopping_;
  }
  void stop() {
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

}  // namespace tavrin
