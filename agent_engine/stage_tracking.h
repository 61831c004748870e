// Stage tracking of candidate reviews: `_stage` (a review entering one of the seven stages),
// and the dashboard's stage and queue snapshots.
//
// A review dispatched at one discovery generation carries it on its pool thread (the
// candidate generation); when discovery has been reset since, its next stage entry fails with
// "Discovery refreshed; stale inspection cancelled". Recording the stage in the trace is an
// isolated observer step; the token's status text is best effort.
//
// Thread-safety: thread-safe. The stage maps live in the `EntryBook` under the entry lock;
// snapshots take their rows under it and read the rows' tokens after releasing it, in one hold
// of the market lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_engine/engine_event.h"
#include "agent_engine/engine_market.h"
#include "agent_engine/entry_book.h"
#include "agent_engine/pipeline_trace.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace tavrin {

// The discovery generation at which the review running on this thread was dispatched.
std::optional<int64_t> candidate_generation();

// Sets the calling thread's candidate generation for its lifetime and unsets it after.
class CandidateGenerationScope {
 public:
  explicit CandidateGenerationScope(int64_t generation);
  ~CandidateGenerationScope();
  CandidateGenerationScope(const CandidateGenerationScope&) = delete;
  CandidateGenerationScope& operator=(const CandidateGenerationScope&) = delete;

 private:
  std::optional<int64_t> previous_;
};

// The status text a token shows while its review stands in `stage`.
std::string_view stage_status_text(std::string_view stage);

inline constexpr int64_t ACTIVE_STAGE_MS = 20000;
inline constexpr int64_t STAGE_HISTORY_MS = 30000;

class StageTracker {
 public:
  StageTracker(const Clock& clock, EngineMarket& market, EntryBook& entries, PipelineTrace& trace,
               EntryObserver& observer)
      : clock_(clock), market_(market), entries_(entries), trace_(trace), observer_(observer) {}
  StageTracker(const StageTracker&) = delete;
  StageTracker& operator=(const StageTracker&) = delete;

  // `_stage`: marks `mint` as entering `stage`. RuntimeError "Discovery refreshed; stale
  // inspection cancelled" when this thread's candidate generation is set and differs from
  // the market's discovery generation (checked before and again under the entry lock).
  void enter(std::string_view stage, const std::string& mint);

  // Active rows (stage entries younger than 20 s), then inactive rows (history entries younger
  // than 30 s that gave no active row); older entries are removed from the maps. With `newest`,
  // only that many rows, the latest by their entry time (of two at the same time the earlier in
  // that order), in the same order: a reader that shows only those has no other row built.
  std::vector<Json> stage_snapshot(std::optional<std::size_t> newest = std::nullopt);
  // Reserved mints that stand in no stage and whose token is not hidden from discovery.
  std::vector<Json> queued_snapshot();

 private:
  void check_generation() const;

  const Clock& clock_;
  EngineMarket& market_;
  EntryBook& entries_;
  PipelineTrace& trace_;
  EntryObserver& observer_;
};

}  // namespace tavrin
