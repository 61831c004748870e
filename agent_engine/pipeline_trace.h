// `PipelineTrace`: the engine's bounded in-memory record of the review stages each candidate
// run really entered, and, apart from it, the latest setup-watch row per (account, mint).
//
// A run starts at its "scout" entry and advances one stage at a time in `STAGES` order; an
// entry out of that order is refused and records nothing, so the trace never shows a stage
// that did not run. Finishing a run appends one closing event ("done" only when the run
// reached "final_decision", else "failed"). The newest 512 events are kept; at most 256
// setup rows are kept, dropping the row checked longest ago. Nothing is persisted.
//
// Thread-safety: thread-safe. One lock (`lock_`) guards every field; it is a leaf: nothing
// else is locked, called back or written to disk while it is held. Every read returns copies.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"

namespace tavrin {

// The review stages in their only valid order.
inline constexpr std::array<std::string_view, 7> STAGES = {"scout",    "context",  "crowd",         "levels",
                                                            "risk",     "decision", "final_decision"};

// The position of `stage` in STAGES, or nothing for an unknown stage.
std::optional<std::size_t> stage_index(std::string_view stage);

struct TraceEvent {
  int64_t seq = 0;
  std::string run_id;  // "<epoch>:<seq of the run's first event>"
  std::string mint;
  std::string stage;
  std::string kind;  // "enter", "done" or "failed"
  int64_t generation = 0;
  int64_t updated = 0;  // ms
  std::optional<std::string> reason;  // closing events only; at most 600 characters

  Json to_json() const;
};

class PipelineTrace {
 public:
  static constexpr std::size_t MAX_EVENTS = 512;
  static constexpr std::size_t MAX_SETUP_ROWS = 256;
  static constexpr std::size_t MAX_REASON = 600;

  explicit PipelineTrace(const Clock& clock);
  PipelineTrace(const PipelineTrace&) = delete;
  PipelineTrace& operator=(const PipelineTrace&) = delete;

  // Records the mint's entry into `stage`. "scout" starts a new run (replacing an unfinished
  // one of the mint without a closing event) with `generation`; any other stage must be the
  // next one of the mint's run, else RuntimeError "Out-of-order pipeline stage: <stage> for
  // <mint>" and nothing is recorded. Later stages keep the run's scout generation.
  void enter(std::string_view stage, const std::string& mint, int64_t generation = 0);
  // Closes the mint's run with a "done" or "failed" event carrying `reason` (cut to 600
  // characters); nothing when the mint has no run.
  void finish(const std::string& mint, bool failed = false, std::string_view reason = {});
  // Copies of the kept events, oldest first.
  std::vector<TraceEvent> snapshot() const;

  // Stores a copy of `row` as the latest setup-watch row of (its `account`, default "paper";
  // its `mint`), with `state_since` and `first_seen`, and returns whether its signature
  // (`state`, `policy`, `blockers`) differs from the stored row's (true when none was stored).
  // ValueError for a row without `checked_at`.
  bool observe_setup(Json row);
  // Copies of the stored setup rows in the order their keys were first stored.
  std::vector<Json> setup_snapshot() const;
  // The stored setup rows themselves, in the same order: shared and never changed in place
  // (a new row replaces the stored one), so listing them copies no row.
  std::vector<std::shared_ptr<const Json>> setup_rows() const;
  // A copy of the stored setup row of (account, mint), or nothing.
  std::optional<Json> setup_row(const std::string& account, const std::string& mint) const;
  // The stored setup row of (account, mint) itself (shared, never changed in place), or null.
  std::shared_ptr<const Json> stored_setup_row(const std::string& account, const std::string& mint) const;

  // The text that prefixes every run id of this trace.
  const std::string& epoch() const noexcept { return epoch_; }

 private:
  struct Run {
    std::string run_id;
    std::size_t index = 0;
    int64_t generation = 0;
  };
  using SetupKey = std::pair<std::string, std::string>;  // (account, mint)
  struct SetupEntry {
    SetupKey key;
    std::shared_ptr<const Json> row;  // never null
    double checked_at = 0.0;  // the row's `checked_at`, kept for the eviction order
    uint64_t stored = 0;      // when the key was first stored: its place in the list
  };
  using SetupList = std::list<SetupEntry>;
  // The eviction order: checked longest ago first, ties in list order.
  using EvictionKey = std::pair<double, uint64_t>;

  void append_locked(const std::string& run_id, const std::string& mint, std::size_t stage, std::string_view kind,
                     int64_t generation, std::optional<std::string> reason);

  const Clock& clock_;
  const std::string epoch_;

  // State below is guarded by lock_.
  mutable std::mutex lock_;
  std::deque<TraceEvent> events_;
  std::unordered_map<std::string, Run> current_;
  SetupList setup_rows_;  // first-stored order
  std::map<SetupKey, SetupList::iterator> setup_index_;
  std::map<EvictionKey, SetupList::iterator> setup_eviction_;
  uint64_t setup_stored_ = 0;
  int64_t seq_ = 0;
};

}  // namespace tavrin
