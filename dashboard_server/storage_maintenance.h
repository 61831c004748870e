// The storage maintenance service: the storage policy ("storage_policy.json"), the disk-space
// entry guard, the storage status, the write counter, and `install`, which attaches the
// service to the application: GET "/api/storage" and POST "/api/storage/settings", the guard
// against restarting market services during a compaction, the disk-error replies (507 for a
// full disk), the entry guard slot of the executor's buys (`GuardedExecutor`) and the
// disk-full guard around the rejection history.
//
// The cleanup run (`cleanup`: disposable files, one batch pass over the market cache, idle
// tokens), the market-cache access and the compaction (`compact`, on the thread
// "cache-compact") are in storage_cleanup_run.cpp over the cache upkeep of cache_cleanup.h;
// POST "/api/storage/cleanup" and "/api/storage/compact" start them.
//
// Thread-safety: thread-safe. `state_lock_` (a leaf) guards the policy, the errors, the
// status cache and the run fields; the free-space reader and the file walk run outside it.
// `run_lock_` is only ever tried, never waited on (held by a cleanup or compaction run).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dashboard_server/cache_cleanup.h"
#include "dashboard_server/http_types.h"
#include "execution_and_paper/executor.h"
#include "market_data/market_interfaces.h"
#include "platform/json.h"

namespace spdlog {
class logger;
}

namespace tavrin {

class Application;
class Clock;
class PriorityReviews;
class Storage;

inline constexpr std::string_view STORAGE_POLICY_FILE = "storage_policy.json";
inline constexpr std::string_view DISK_FULL_TEXT = "Disk full. Free space before buying or saving records.";
inline constexpr std::string_view LOW_DISK_TEXT = "New entries paused: low disk space. Free space before buying.";
inline constexpr std::string_view DISK_UNKNOWN_TEXT = "New entries paused: disk space cannot be checked";
inline constexpr std::string_view COMPACTING_TEXT = "New entries paused while cache compaction finishes";
inline constexpr std::string_view REJECTIONS_DISK_FULL_TEXT = "Disk full: rejection records could not be saved";

// Free bytes of the file system holding a path; nullopt when it cannot be read.
using FreeSpaceReader = std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)>;
std::optional<std::uintmax_t> free_space_of(const std::filesystem::path& path);

// Whether an error (text or exception) is the file system's "no space left on device" or
// "disk quota exceeded".
bool is_disk_full(const std::exception& error);

struct EntryCheck {
  bool allowed = true;
  std::string reason;
};

class StorageMaintenance {
 public:
  // `backend` is what the service maintains of the application (null: no market cache; the
  // cleanup then trims the disposable files only and compaction is never allowed).
  StorageMaintenance(const Clock& clock, Storage& storage, std::filesystem::path root, FreeSpaceReader free_space,
                     std::shared_ptr<spdlog::logger> log, MaintenanceBackend* backend);
  ~StorageMaintenance();
  StorageMaintenance(const StorageMaintenance&) = delete;
  StorageMaintenance& operator=(const StorageMaintenance&) = delete;

  // The validated subset of policy keys, or ValueError ("Invalid settings", "Expected on/off",
  // "Invalid <key>", "Outside allowed range: <key>", "Unknown setting: <key>").
  static Json validate(const Json& values);
  // Validates, merges, checks the two thresholds, saves "storage_policy.json", applies.
  void save_policy(const Json& values);
  Json policy() const;

  EntryCheck entry_check() const;
  // ValueError with the reason when new entries are refused.
  void assert_entry() const;

  // The status record (its file part cached for 15 s).
  Json status();

  void note_write(int count = 1);
  void request_cleanup();
  // The disk-full guard around a rejection-file operation.
  int guard_rejections(const std::function<int()>& operation);

  // ---- the cache cleanup and compaction ----
  // The protected set (`protected`): mints whose cache rows stay whatever their age or rank.
  MintSet protected_mints();
  // The scoped access to the market cache (`cache_access`); raises CacheBusy or ValueError.
  // With `kept`, the scope works on that connection and leaves it open.
  std::unique_ptr<CacheAccess> cache_access(bool hold_locks, MaintenanceConnection* kept = nullptr);
  // One cleanup run: {busy: true} while another run holds the service lock, {busy: false,
  // reclaimed_bytes} after a run, {retry: true} when the cache was busy, {errors} after a failure.
  Json cleanup();
  bool can_compact();
  // One compaction; its outcome is in the status (`progress`, `errors`, `reclaimed_bytes`).
  void compact();
  // The compaction route's decision: 400 while compaction is not allowed, 409 while a run
  // holds the service lock or one is pending, else the thread "cache-compact" starts (200).
  int start_compaction();

  // The run the cleanup thread makes (the assembly attaches `cleanup`).
  void set_cleanup_run(std::function<void()> run);
  // Starts the thread "storage-cleanup" once (false when it already runs): a pass at once,
  // then one every `interval_minutes` (read anew each pass) or when woken by
  // `request_cleanup`. A pass runs the cleanup when it was requested or the policy is
  // `enabled`. Until a run is attached the thread waits for one; its first pass comes when it is.
  bool start();
  std::atomic<bool> compacting{false};

  // The stop event shared by the cleanup loop's companions (the priority review lifecycle);
  // nothing sets it before the service ends.
  LoopSignal& stop_event() { return stop_event_; }
  // Keeps the priority review lifecycle's thread, which ends with the service.
  void attach_priority_reviews(std::unique_ptr<PriorityReviews> reviews);
  bool has_priority_reviews() const { return priority_reviews_ != nullptr; }

  // The routes, the compaction guard and the disk-error replies on `router`.
  void register_on(web::Router& router);

 private:
  Json file_status_locked_or_recompute();
  void cleanup_loop();

  const Clock& clock_;
  Storage& storage_;
  std::filesystem::path root_;
  FreeSpaceReader free_space_;
  std::shared_ptr<spdlog::logger> log_;
  std::mutex run_lock_;

  // The run holds `run_lock_` and then takes `state_lock_` briefly; `state_lock_` is never
  // held while waiting for `run_lock_` (it is only tried).
  mutable std::mutex state_lock_;
  Json policy_;                          // guarded by state_lock_
  std::vector<std::string> errors_;      // guarded by state_lock_
  std::optional<double> last_run_;       // guarded by state_lock_
  std::uintmax_t reclaimed_ = 0;         // guarded by state_lock_
  std::string progress_ = "Idle";        // guarded by state_lock_
  bool pending_ = false;                 // guarded by state_lock_
  int writes_ = 0;                       // guarded by state_lock_
  Json file_status_;                     // guarded by state_lock_
  std::optional<double> file_status_at_; // guarded by state_lock_ (monotonic)
  std::function<void()> cleanup_run_;    // guarded by state_lock_
  bool stopping_ = false;                // guarded by state_lock_
  bool first_pass_ = true;               // guarded by state_lock_; the first pass with a run not yet made
  std::condition_variable wake_;         // waits on state_lock_
  std::thread thread_;
  LoopSignal stop_event_;
  std::unique_ptr<PriorityReviews> priority_reviews_;  // set once at installation

  MaintenanceBackend* const backend_;
  // Used only by the run that holds `run_lock_`.
  SweepState sweep_;
  FillTimes fill_times_;
  MaintenanceConnection connection_;
  std::mutex compact_thread_lock_;  // a leaf: guards only the thread handle
  std::thread compact_thread_;
};

// The executor every caller reaches: buys pass the entry guard slot first, sells never do.
// The slot is empty until storage maintenance is installed (every buy passes then).
// Thread-safety: as the wrapped executor; `guard_lock_` (a leaf) guards only the slot, and the
// guard runs outside it.
class GuardedExecutor final : public LiveExecutor {
 public:
  explicit GuardedExecutor(std::unique_ptr<LiveExecutor> inner) : inner_(std::move(inner)) {}
  GuardedExecutor(const GuardedExecutor&) = delete;
  GuardedExecutor& operator=(const GuardedExecutor&) = delete;

  // The check a buy must pass; it refuses by raising (ValueError with the reason).
  void set_entry_guard(std::function<void()> guard);

  bool enabled() const override { return inner_->enabled(); }
  double priority_fee() const override { return inner_->priority_fee(); }
  TradeResult trade(const TradeOrder& order) override;
  ConfirmationResult confirm_signature(const std::string& signature, double timeout_seconds) override {
    return inner_->confirm_signature(signature, timeout_seconds);
  }
  std::optional<TransactionDetails> transaction_details(const std::string& signature) override {
    return inner_->transaction_details(signature);
  }
  WalletView cached_wallet_summary() const override { return inner_->cached_wallet_summary(); }

 private:
  std::unique_ptr<LiveExecutor> inner_;
  mutable std::mutex guard_lock_;
  std::function<void()> guard_;  // guarded by guard_lock_
};

}  // namespace tavrin
