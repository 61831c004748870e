// The cleanup run and the compaction of `StorageMaintenance` (see storage_maintenance.h and
// cache_cleanup.h).
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "dashboard_server/storage_maintenance.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "trading_core/storage.h"
#include "trading_core/storage_policy.h"

namespace tavrin {

namespace fs = std::filesystem;

namespace cleanup_run_detail {
namespace {

std::string failure_text(const std::exception& error) {
  std::string text = error.what();
  if (text.size() > 180) {
    text.resize(180);
  }
  return kind_name_of(error) + ": " + text;
}

// Leftover temporary files of the state files `names` ("<name>.<random>.tmp") older than a
// day, found in one listing of the folder: a pass runs every quarter second while a sweep of
// the market cache goes on, and a listing per state file was most of its own time.
void remove_stale_temporaries(const fs::path& folder, const std::vector<std::string>& names, double now_s) {
  if (names.empty()) {
    return;
  }
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string file = it->path().filename().string();
    if (!file.ends_with(".tmp")) {
      continue;
    }
    const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& name) {
      return file.size() > name.size() + 5 && file.starts_with(name) && file[name.size()] == '.';
    });
    if (!named) {
      continue;
    }
    std::error_code entry_error;
    if (fs::is_symlink(it->symlink_status(entry_error)) || entry_error) {
      continue;
    }
    const auto written = fs::last_write_time(it->path(), entry_error);
    if (entry_error) {
      continue;
    }
    const double age = now_s - static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                                       std::chrono::file_clock::to_sys(written).time_since_epoch())
                                                       .count());
    if (age > 86400.0) {
      fs::remove(it->path(), entry_error);
    }
  }
}

}  // namespace
}  // namespace cleanup_run_detail

using namespace cleanup_run_detail;

MintSet StorageMaintenance::protected_mints() { return backend_ != nullptr ? backend_->protected_mints() : MintSet{}; }

std::unique_ptr<CacheAccess> StorageMaintenance::cache_access(bool hold_locks, MaintenanceConnection* kept) {
  if (backend_ == nullptr) {
    throw ValueError(std::string(CACHE_OUTSIDE_TEXT));
  }
  return std::make_unique<CacheAccess>(*backend_, storage_.DATA_DIR(), hold_locks, kept);
}

bool StorageMaintenance::can_compact() {
  if (backend_ == nullptr) {
    return false;
  }
  return backend_->compaction_allowed(false).value_or(false);
}

Json StorageMaintenance::cleanup() {
  std::unique_lock run(run_lock_, std::try_to_lock);
  if (!run.owns_lock()) {
    return Json{{"busy", true}};
  }
  const auto set_progress = [this](std::string text) {
    std::lock_guard lock(state_lock_);
    progress_ = std::move(text);
  };
  {
    std::lock_guard lock(state_lock_);
    errors_.clear();
    progress_ = "Cleaning disposable records";
  }
  const std::uintmax_t noted = file_status_locked_or_recompute().value("used_bytes", std::uintmax_t{0});
  try {
    const double now_s = clock_.now_seconds();
    std::vector<std::string> swept;  // the state files whose leftover temporaries go
    for (const auto& [name, cap] : DISPOSABLE) {
      const fs::path path = storage_.DATA_DIR() / std::string(name);
      std::error_code error;
      if (fs::is_symlink(fs::symlink_status(path, error))) {
        continue;
      }
      {
        std::lock_guard storage_lock(storage_.LOCK());
        if (fs::exists(path, error)) {
          const Json value = storage_.load_json(name, Json());
          const Json trimmed = trim_disposable(name, value, now_s, storage_.rejection_days());
          if (trimmed != value) {
            storage_.save_json(name, trimmed);
          }
        }
      }
      swept.emplace_back(name);
    }
    remove_stale_temporaries(storage_.DATA_DIR(), swept, now_s);

    bool unfinished = false;
    if (backend_ != nullptr) {
      set_progress("Trimming market cache in small batches");
      const MintSet protected_set = backend_->protected_mints();
      const auto& fills = fill_times_.current();
      Json policy = this->policy();
      const std::size_t batch = can_compact() ? BATCH_ROWS_IDLE : BATCH_ROWS_BUSY;
      BatchResult result;
      {
        std::unique_ptr<CacheAccess> access = cache_access(false, &connection_);
        result = run_batch_pass(*access,
                                cache_tables(policy["quote_days"].get<int64_t>(), policy["candle_days"].get<int64_t>()),
                                sweep_, batch, protected_set, fills, clock_.now_ms(),
                                [this] { return clock_.monotonic(); });
      }
      // Owners that keep built views drop those the deleted rows were in, when their lock is
      // free now. The rows of every other mint are as they were, and so are their views: a run
      // comes every couple of thousand writes, and rebuilding every series the scan, the Scout
      // and the charts read after each was most of the cost of a run.
      for (CacheOwner* owner : backend_->owners()) {
        if (owner == nullptr || !owner->keeps_cache()) {
          continue;
        }
        std::unique_lock owner_lock(owner->lock(), std::try_to_lock);
        if (owner_lock.owns_lock()) {
          owner->forget_deleted(result.deleted_mints);
        }
      }
      const int64_t cutoff = clock_.now_ms() - policy["inactive_hours"].get<int64_t>() * 3600000;
      backend_->drop_idle_tokens(cutoff, protected_set, IDLE_TOKENS_PER_RUN);
      unfinished = result.unfinished;
      set_progress("Pruned " + with_thousands(result.deleted) + " cache rows" +
                   (unfinished ? " \u00b7 continuing in background" : " \u00b7 ready for compaction"));
    }
    {
      std::lock_guard lock(state_lock_);
      last_run_ = clock_.now_seconds();
      file_status_at_.reset();
    }
    const std::uintmax_t fresh = file_status_locked_or_recompute().value("used_bytes", std::uintmax_t{0});
    const std::uintmax_t reclaimed = noted > fresh ? noted - fresh : 0;
    {
      std::lock_guard lock(state_lock_);
      reclaimed_ = reclaimed;
    }
    if (unfinished) {
      request_cleanup();
    }
    return Json{{"busy", false}, {"reclaimed_bytes", reclaimed}};
  } catch (const CacheBusy& busy) {
    set_progress(busy.what());
    request_cleanup();
    return Json{{"retry", true}};
  } catch (const std::exception& error) {
    const std::string text = failure_text(error);
    {
      std::lock_guard lock(state_lock_);
      errors_ = {text};
      progress_ = "Cleanup needs attention";
    }
    return Json{{"errors", Json::array({text})}};
  }
}

void StorageMaintenance::compact() {
  std::unique_lock run(run_lock_, std::try_to_lock);
  if (!run.owns_lock()) {
    return;
  }
  compacting.store(true);
  // The cleanup's kept connection closes first: the swap needs every connection closed.
  connection_.close();
  try {
    if (!can_compact()) {
      throw ValueError("Stop market services with no positions open before compacting");
    }
    {
      std::lock_guard lock(state_lock_);
      errors_.clear();
      progress_ = "Compacting retained cache data";
    }
    std::unique_ptr<CacheAccess> access = cache_access(true);
    // Checked again with every cache lock held; the engine's and the holder's locks are only
    // tried here, since they come before the market lock.
    const std::optional<bool> allowed = backend_->compaction_allowed(true);
    if (!allowed) {
      throw CacheBusy(std::string(CACHE_BUSY_TEXT));
    }
    if (!*allowed) {
      throw ValueError("Market services resumed; compaction cancelled");
    }
    const auto stop_mb = static_cast<std::uintmax_t>(policy()["stop_mb"].get<int64_t>());
    const CompactionSizes sizes = compact_cache_file(
        *access, stop_mb * static_cast<std::uintmax_t>(MB), [this] { return free_space_(root_); }, clock_, nullptr);
    for (CacheOwner* owner : access->owners()) {
      if (owner != nullptr && owner->keeps_cache()) {
        owner->drop_cache();
      }
    }
    access.reset();
    const std::uintmax_t reclaimed = sizes.before > sizes.after ? sizes.before - sizes.after : 0;
    char megabytes[32];
    std::snprintf(megabytes, sizeof(megabytes), "%.1f", static_cast<double>(reclaimed) / static_cast<double>(MB));
    std::lock_guard lock(state_lock_);
    reclaimed_ = reclaimed;
    file_status_at_.reset();
    last_run_ = clock_.now_seconds();
    progress_ = std::string("Cache compacted \u00b7 reclaimed ") + megabytes + " MB";
  } catch (const CacheBusy&) {
    std::lock_guard lock(state_lock_);
    progress_ = "Cache busy; stop services and retry compaction";
  } catch (const std::exception& error) {
    std::lock_guard lock(state_lock_);
    errors_ = {failure_text(error)};
    progress_ = "Compaction not completed; original data retained";
  }
  compacting.store(false);
}

int StorageMaintenance::start_compaction() {
  if (!can_compact()) {
    return 400;
  }
  {
    std::unique_lock run(run_lock_, std::try_to_lock);
    bool pending = false;
    {
      std::lock_guard lock(state_lock_);
      pending = pending_;
    }
    if (!run.owns_lock() || pending) {
      return 409;
    }
  }
  std::lock_guard lock(compact_thread_lock_);
  if (compact_thread_.joinable()) {
    compact_thread_.join();  // the previous compaction has ended (it held the service lock)
  }
  compact_thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "cache-compact");
    compact();
  });
  return 200;
}

}  // namespace tavrin
