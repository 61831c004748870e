// `StreamBudget`: the launchpad trade stream's daily allowance, kept in the SQLite file
// "pump_stream_usage.sqlite3" beside the market cache (one row per UTC day: `day`, `events`;
// rows are never deleted).
//
// Every delivered trade counts one event for today. While today's count stays below
// `limit - reserve` optional subscriptions are allowed; past it only held positions stay
// subscribed (and go on counting: the allowance is not a billing cap). A day starts at 0 at
// 00:00 UTC. An accounting error (the store cannot be opened or written, or the allowance
// settings are invalid) is sticky: it blocks optional subscriptions for the life of the object.
//
// Counts are committed in batches: `record` adds to today's pending count at once (so the
// snapshot is exact at every moment) and a writer thread commits what is pending at most
// `commit_spacing` after the first uncommitted event, and at destruction. One durable commit
// per trade (the store uses `synchronous` FULL) costs a disk flush each and cannot keep up with
// a busy stream; the file's form is the same either way.
//
// Thread-safe: `lock_` (plain, not re-entrant) guards the connection, the pending counts and
// the error; the writer thread commits under it. Never taken under the market lock. `limit`
// is one whole-number write, read under the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "market_data/market_interfaces.h"

namespace SQLite {
class Database;
}

namespace tavrin {

class Clock;
class EnvStore;

inline constexpr std::string_view STREAM_USAGE_FILE = "pump_stream_usage.sqlite3";
inline constexpr int64_t DEFAULT_DAILY_EVENTS = 5000;
inline constexpr int64_t DEFAULT_RESERVE_EVENTS = 1000;
inline constexpr double SOL_PER_EVENT = 0.000001;
inline constexpr std::chrono::milliseconds STREAM_COMMIT_SPACING{250};

inline constexpr std::string_view STREAM_ALLOWANCE_INVALID = "Stream allowance must be positive and reserve below allowance";
inline constexpr std::string_view STREAM_ACCOUNTING_UNAVAILABLE =
    "Stream accounting unavailable; optional subscriptions blocked";
inline constexpr std::string_view STREAM_ACCOUNTING_FAILED = "Stream accounting failed; optional subscriptions blocked";
inline constexpr std::string_view STREAM_ALLOWANCE_SETTINGS_INVALID =
    "Invalid stream allowance; optional subscriptions blocked";

// The UTC calendar date of `epoch_ms`, "YYYY-MM-DD".
std::string utc_date(int64_t epoch_ms);

class StreamBudget final : public StreamAllowance {
 public:
  // Raises ValueError "Stream allowance must be positive and reserve below allowance" for a
  // limit below 1, a negative reserve or a reserve not below the limit. A store that cannot be
  // opened leaves the error "Stream accounting unavailable; ...". `clock` gives the day.
  StreamBudget(std::filesystem::path path, int64_t daily_events, int64_t reserve_events, const Clock& clock,
               std::chrono::milliseconds commit_spacing = STREAM_COMMIT_SPACING);
  // Commits what is pending.
  ~StreamBudget() override;
  StreamBudget(const StreamBudget&) = delete;
  StreamBudget& operator=(const StreamBudget&) = delete;

  // From TAVRIN_PUMP_DAILY_EVENTS and TAVRIN_PUMP_RESERVE_EVENTS (defaults 5000 and 1000);
  // values that are not whole numbers or an invalid pair give 5000/1000 with the error
  // "Invalid stream allowance; ...". Never raises.
  static std::unique_ptr<StreamBudget> from_env(const std::filesystem::path& path, const EnvStore& env,
                                                const Clock& clock,
                                                std::chrono::milliseconds commit_spacing = STREAM_COMMIT_SPACING);

  bool record() override;
  StreamAllowanceSnapshot snapshot() override;
  int64_t limit() const override { return limit_.load(); }
  int64_t reserve() const override { return reserve_; }
  void set_limit(int64_t limit) override;

  // Commits what is pending now; false when the commit failed (the error is then set).
  bool flush();
  std::string error() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  void open_store();
  // Sets the sticky error (the first one stays).
  void block(std::string_view error);
  bool commit_locked();
  void writer_loop();

  const std::filesystem::path path_;
  std::atomic<int64_t> limit_;
  const int64_t reserve_;
  const Clock& clock_;
  const std::chrono::milliseconds commit_spacing_;

  // State below is guarded by lock_.
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::unique_ptr<SQLite::Database> db_;
  std::string error_;
  std::map<std::string, int64_t> pending_;  // day -> events not committed yet
  std::chrono::steady_clock::time_point first_pending_{};
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace tavrin
