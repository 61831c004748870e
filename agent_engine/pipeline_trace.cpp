#include "agent_engine/pipeline_trace.h"

#include <algorithm>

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

std::string nanosecond_epoch(const Clock& clock) { return std::to_string(clock.now_ms() * 1'000'000LL); }

Json signature_of(const Json& row) {
  const Json* blockers = row.is_object() && row.contains("blockers") ? &row["blockers"] : nullptr;
  return Json::array({row.value("state", Json()), row.value("policy", Json()),
                      (blockers == nullptr || blockers->is_null()) ? Json::array() : *blockers});
}

double checked_at_of(const Json& row) {
  const auto found = row.find("checked_at");
  return (found != row.end() && found->is_number()) ? found->get<double>() : 0.0;
}

}  // namespace

PipelineTrace::PipelineTrace(const Clock& clock) : clock_(clock), epoch_(nanosecond_epoch(clock)) {}

void PipelineTrace::append_locked(const std::string& run_id, const std::string& mint, std::size_t stage,
                                  std::string_view kind, int64_t generation, std::optional<std::string> reason) {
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
    Run run{epoch_ + ":" + std::to_string(seq_ + 1), 0, generation};
    current_[mint] = run;
    append_locked(run.run_id, mint, 0, "enter", run.generation, std::nullopt);
    return;
  }
  const auto found = current_.find(mint);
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
  const Run run = found->second;
  current_.erase(found);
  const bool done = !failed && run.index + 1 == STAGES.size();
  append_locked(run.run_id, mint, run.index, done ? "done" : "failed", run.generation,
                std::string(reason.substr(0, MAX_REASON)));
}

std::vector<TraceEvent> PipelineTrace::snapshot() const {
  std::lock_guard guard(lock_);
  return {events_.begin(), events_.end()};
}

bool PipelineTrace::observe_setup(const Json& row) {
  if (!row.is_object() || !row.contains("checked_at") || row["checked_at"].is_null()) {
    throw ValueError("Setup-watch row needs checked_at");
  }
  const Json& account_value = row.contains("account") ? row["account"] : Json();
  std::string account = account_value.is_string() && !account_value.get_ref<const std::string&>().empty()
                            ? account_value.get<std::string>()
                            : std::string("paper");
  std::string mint = row.value("mint", Json()).is_string() ? row["mint"].get<std::string>() : std::string();
  SetupKey key{std::move(account), std::move(mint)};

  Json stored = row;
  std::lock_guard guard(lock_);
  const auto found = setup_index_.find(key);
  const Json* previous = found == setup_index_.end() ? nullptr : found->second->row.get();
  const bool changed = previous == nullptr || signature_of(*previous) != signature_of(row);
  if (changed || !previous->contains("state_since")) {
    stored["state_since"] = row["checked_at"];
  } else {
    stored["state_since"] = (*previous)["state_since"];
  }
  stored["first_seen"] = (previous != nullptr && previous->contains("first_seen")) ? (*previous)["first_seen"]
                                                                                  : row["checked_at"];
  const double checked_at = checked_at_of(stored);
  if (found == setup_index_.end()) {
    setup_rows_.push_back(SetupEntry{key, std::make_shared<const Json>(std::move(stored)), checked_at});
    setup_index_.emplace(key, std::prev(setup_rows_.end()));
  } else {
    found->second->row = std::make_shared<const Json>(std::move(stored));
    found->second->checked_at = checked_at;
  }
  while (setup_rows_.size() > MAX_SETUP_ROWS) {
    auto oldest = std::min_element(setup_rows_.begin(), setup_rows_.end(),
                                   [](const SetupEntry& a, const SetupEntry& b) { return a.checked_at < b.checked_at; });
    setup_index_.erase(oldest->key);
    setup_rows_.erase(oldest);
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
  std::vector<std::shared_ptr<const Json>> rows;
  rows.reserve(setup_rows_.size());
  for (const SetupEntry& entry : setup_rows_) {
    rows.push_back(entry.row);
  }
  return rows;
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
