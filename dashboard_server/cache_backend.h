// The market cache as the assembled application holds it, for storage maintenance: the
// market lock, the three cache owners (price store, candle history, candidate outcomes), the
// protected mints and the compaction precondition, read from the application's current
// objects at each call (a paper reset replaces the paper account holder and market).
//
// Thread-safety: thread-safe; each call takes the locks it names in cache_cleanup.h.
#pragma once

#include <array>
#include <memory>

#include "dashboard_server/cache_cleanup.h"

namespace tavrin {

class Application;

class ApplicationCache final : public MaintenanceBackend {
 public:
  explicit ApplicationCache(Application& app);
  ~ApplicationCache() override;
  ApplicationCache(const ApplicationCache&) = delete;
  ApplicationCache& operator=(const ApplicationCache&) = delete;

  std::recursive_mutex& market_lock() override;
  std::array<CacheOwner*, 3> owners() override;
  std::filesystem::path cache_path() override;
  MintSet protected_mints() override;
  std::optional<bool> compaction_allowed(bool try_locks) override;
  std::size_t drop_idle_tokens(int64_t cutoff_ms, const MintSet& protected_mints, std::size_t limit) override;

 private:
  Application& app_;
  std::array<std::unique_ptr<CacheOwner>, 3> owners_;
};

}  // namespace tavrin
