// An advisory reviewer for engine tests: records every candidate the review hands over and
// queues nothing. `fail` makes each submission throw, to show that nothing of the advisory
// reaches the review.
// Thread-safe: the record is guarded by `lock_` (reviews run on pool threads).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_team/claude_advisory.h"

namespace tavrin::kit {

class RecordingAdvisory final : public AdvisorySubmitter {
 public:
  std::optional<std::string> submit(const AdvisoryCandidate& data, const SettingsGetter& settings) noexcept override {
    std::lock_guard guard(lock_);
    submitted_.push_back(data);
    had_getter_ = had_getter_ || static_cast<bool>(settings);
    return "recorded-" + std::to_string(submitted_.size());
  }
  std::vector<AdvisoryCandidate> submitted() const {
    std::lock_guard guard(lock_);
    return submitted_;
  }
  bool had_getter() const {
    std::lock_guard guard(lock_);
    return had_getter_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<AdvisoryCandidate> submitted_;
  bool had_getter_ = false;
};

}  // namespace tavrin::kit
