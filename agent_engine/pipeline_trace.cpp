/*
 * Keeps two independent records under one lock: a numbered event log of stage runs, and the latest
 * setup row per key. `enter` and `finish` move a mint's entry in `current_` and log through
 * `append_locked`, which expects the lock to be held. Setup rows live in a list, with one map
 * finding them by key and another ordering them for eviction; both maps hold iterators into that
 * list, so the three must change together.
 */
#include "agent_engine/pipeline_trace.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/errors.h"

namespace tavrin {

std::optional<std::size_t> stage_index(std::string_view stage) {
  for (std::size_t i = 0; i < STAGES.size(); ++i) {
    if (STAGES[i] == stage) {
      return i;
    }
  }
  return std::nullopt;
}

Json TraceEvent::to_json() const {
  Json out = Json::object();
  out["seq"] = seq;
  out["run_id"] = run_id;
  out["mint"] = mint;
  out["stage"] = stage;
  out["kind"] = kind;
  out["generation"] = generation;
  out["updated"] = updated;
  if (reason) {
    out["reason"] = *reason;
  }
  return out;
}

namespace {

// Milliseconds are padded to nanosecond digits without gaining precision: 1700 ms gives
// "1700000000". Two traces made in the same millisecond share an epoch.
std::string nanosecond_epoch(const Clock& clock) { return std::to_string(clock.now_ms() * 1'000'000LL); }

// A member of a row; null when absent.
const Json& row_member(const Json& row, const char* key) {
  static const Json none;
  const auto found = row.find(key);
  // The result points into `row` or at the static null, so it must not outlive `row`.
  return found == row.end() ? none : *found;
}

// Whether two rows have the same signature: `state`, `policy` and `blockers` (absent or null
// blockers read as none).
bool same_signature(const Json& a, const Json& b) {
  if (row_member(a, "state") != row_member(b, "state") ||
      row_member(a, "policy") != row_member(b, "policy")) {
    return false;
  }
  static const Json no_blockers = Json::array();
  const Json& blockers_a = row_member(a, "blockers");
  const Json& blockers_b = row_member(b, "blockers");
  return (blockers_a.is_null() ? no_blockers : blockers_a) == (blockers_b.is_null() ? no_blockers : blockers_b);
}

// A row's `checked_at` for the eviction order (a NaN one is evicted last).
double checked_at_of(const Json& row) {
  const auto found = row.find("checked_at");
  // A missing or non-numeric time counts as 0.0, which puts the row ahead of those with positive
  // times in the eviction order.
  const double at = (found != row.end() && found->is_number()) ? found->get<double>() : 0.0;
  // NaN compares false with everything and would break the ordering of the eviction map's keys, so
  // infinity stands in for it.
  return std::isnan(at) ? std::numeric_limits<double>::infinity() : at;
}

}  // namespace

PipelineTrace::PipelineTrace(const Clock& clock) : clock_(clock), epoch_(nanosecond_epoch(clock)) {}

void PipelineTrace::append_locked(const std::string& run_id, const std::string& mint, std::size_t stage,
                                  std::string_view kind, int64_t generation, std::optional<std::string> reason) {
  // The number goes up before the event is built, so the first event is 1 and numbers keep rising
  // even after old events are dropped.
  ++seq_;
  TraceEvent event;
  event.seq = seq_;
  event.run_id = run_id;
  event.mint = mint;
  event.stage = std::string(STAGES[stage]);
  event.kind = std::string(kind);
  event.generation = generation;
  event.updated = clock_.now_ms();
  event.reason = std::move(reason);
  events_.push_back(std::move(event));
  while (events_.size() > MAX_EVENTS) {
    events_.pop_front();
  }
}

void PipelineTrace::enter(std::string_view stage, const std::string& mint, int64_t generation) {
  const std::optional<std::size_t> position = stage_index(stage);
  std::lock_guard guard(lock_);
  if (position && *position == 0) {
    // `append_locked` is about to raise `seq_`, so `seq_ + 1` is the number of this run's first
    // event. With `seq_` at 41 the run id ends in ":42" and the event carries seq 42.
    Run run{epoch_ + ":" + std::to_string(seq_ + 1), 0, generation};
    current_[mint] = run;
    append_locked(run.run_id, mint, 0, "enter", run.generation, std::nullopt);
    return;
  }
  const auto found = current_.find(mint);
  // After "context" (index 1) the one accepted position is 2, "crowd"; a repeated "context" fails
  // because 2 != 1. The check precedes every change, so a refused entry leaves the run where it
  // was.
  if (!position || found == current_.end() || found->second.index + 1 != *position) {
    throw RuntimeError("Out-of-order pipeline stage: " + std::string(stage) + " for " + mint);
  }
  found->second.index = *position;
  append_locked(found->second.run_id, mint, *position, "enter", found->second.generation, std::nullopt);
}

void PipelineTrace::finish(const std::string& mint, bool failed, std::string_view reason) {
  std::lock_guard guard(lock_);
  const auto found = current_.find(mint);
  if (found == current_.end()) {
    return;
  }
  // Copied because the erase below destroys the map's run, while its id, index and generation are
  // still needed for the closing event.
  const Run run = found->second;
  current_.erase(found);
  // With seven stages the last index is 6, so 6 + 1 == 7 allows "done". A run closed at "decision"
  // (index 5) is logged as "failed" even when `failed` is false.
  const bool done = !failed && run.index + 1 == STAGES.size();
  append_locked(run.run_id, mint, run.index, done ? "done" : "failed", run.generation,
                std::string(reason.substr(0, MAX_REASON)));
}

std::vector<TraceEvent> PipelineTrace::snapshot() const {
  std::lock_guard guard(lock_);
  return {events_.begin(), events_.end()};
}

bool PipelineTrace::observe_setup(Json row) {
  if (!row.is_object() || !row.contains("checked_at") || row["checked_at"].is_null()) {
    throw ValueError("Setup-watch row needs checked_at");
  }
  const Json& account_value = row.contains("account") ? row["account"] : Json();
  std::string account = account_value.is_string() && !account_value.get_ref<const std::string&>().empty()
                            ? account_value.get<std::string>()
                            : std::string("paper");
  // A missing or non-text mint becomes the empty string, so such rows of one account share a
  // single key and replace each other.
  std::string mint = row.value("mint", Json()).is_string() ? row["mint"].get<std::string>() : std::string();
  SetupKey key{std::move(account), std::move(mint)};

  // Rows replaced or evicted are released after the lock: freeing a whole row tree kept every
  // other reader and writer of the trace waiting.
  std::shared_ptr<const Json> replaced;
  std::vector<std::shared_ptr<const Json>> evicted;
  bool changed = false;
  {
    std::lock_guard guard(lock_);
    const auto found = setup_index_.find(key);
    const Json* previous = found == setup_index_.end() ? nullptr : found->second->row.get();
    changed = previous == nullptr || !same_signature(*previous, row);
    const Json checked = row["checked_at"];
    // When `changed` is false, `previous` cannot be null, so the right-hand side may dereference
    // it.
    if (changed || !previous->contains("state_since")) {
      row["state_since"] = checked;
    } else {
      row["state_since"] = (*previous)["state_since"];
    }
    // Unlike `state_since`, this survives a change of signature. A row checked at 100 and again,
    // with a new state, at 200 has `first_seen` 100 and `state_since` 200.
    row["first_seen"] = (previous != nullptr && previous->contains("first_seen")) ? (*previous)["first_seen"] : checked;
    const double checked_at = checked_at_of(row);
    if (found == setup_index_.end()) {
      // The counter makes eviction keys unique, so two rows with an equal `checked_at` can both be
      // in the map.
      const uint64_t stored = ++setup_stored_;
      setup_rows_.push_back(SetupEntry{key, std::make_shared<const Json>(std::move(row)), checked_at, stored});
      const auto entry = std::prev(setup_rows_.end());
      setup_index_.emplace(std::move(key), entry);
      setup_eviction_.emplace(EvictionKey{checked_at, stored}, entry);
    } else {
      SetupEntry& entry = *found->second;
      replaced = std::move(entry.row);
      entry.row = std::make_shared<const Json>(std::move(row));
      // The old key must be erased before `entry.checked_at` is overwritten, or the stale entry
      // could no longer be found. `stored` stays the same, so the row keeps its place in the list.
      setup_eviction_.erase(EvictionKey{entry.checked_at, entry.stored});
      entry.checked_at = checked_at;
      setup_eviction_.emplace(EvictionKey{checked_at, entry.stored}, found->second);
    }
    while (setup_rows_.size() > MAX_SETUP_ROWS) {
      // The row just stored can be the one evicted, if its `checked_at` is the smallest.
      const auto oldest = setup_eviction_.begin()->second;
      setup_eviction_.erase(setup_eviction_.begin());
      // The key is read from the list node, so the node itself has to be erased last.
      setup_index_.erase(oldest->key);
      evicted.push_back(std::move(oldest->row));
      setup_rows_.erase(oldest);
    }
  }
  return changed;
}

std::vector<Json> PipelineTrace::setup_snapshot() const {
  std::lock_guard guard(lock_);
  std::vector<Json> rows;
  rows.reserve(setup_rows_.size());
  for (const SetupEntry& entry : setup_rows_) {
    rows.push_back(*entry.row);
  }
  return rows;
}

std::vector<std::shared_ptr<const Json>> PipelineTrace::setup_rows() const {
  std::lock_guard guard(lock_);
  // Copies pointers, which keeps the lock short; a caller's row stays alive after being replaced
  // or evicted here.
  std::vector<std::shared_ptr<const Json>> rows;
  rows.reserve(setup_rows_.size());
  for (const SetupEntry& entry : setup_rows_) {
    rows.push_back(entry.row);
  }
  return rows;
}

std::shared_ptr<const Json> PipelineTrace::stored_setup_row(const std::string& account, const std::string& mint) const {
  std::lock_guard guard(lock_);
  const auto found = setup_index_.find(SetupKey{account, mint});
  return found == setup_index_.end() ? nullptr : found->second->row;
}

std::optional<Json> PipelineTrace::setup_row(const std::string& account, const std::string& mint) const {
  std::lock_guard guard(lock_);
  const auto found = setup_index_.find(SetupKey{account, mint});
  if (found == setup_index_.end()) {
    return std::nullopt;
  }
  return *found->second->row;
}


}  // namespace tavrin
