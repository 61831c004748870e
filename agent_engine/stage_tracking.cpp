#include "agent_engine/stage_tracking.h"

#include <set>
#include <utility>

#include "platform/errors.h"

namespace tavrin {
namespace {

thread_local std::optional<int64_t> thread_candidate_generation;

// Label of a token the registry has no name for: most candidates are young launchpad tokens.
constexpr std::string_view UNNAMED_TOKEN = "Pump launchpad token";

std::string symbol_of(const std::optional<TokenRecord>& token, const std::string& mint) {
  if (token && token->symbol && !token->symbol->empty()) {
    return *token->symbol;
  }
  return mint.substr(0, 10);
}

std::string name_of(const std::optional<TokenRecord>& token, std::string_view fallback) {
  if (token && token->name && !token->name->empty()) {
    return *token->name;
  }
  return std::string(fallback);
}

}  // namespace

std::optional<int64_t> candidate_generation() { return thread_candidate_generation; }

CandidateGenerationScope::CandidateGenerationScope(int64_t generation) : previous_(thread_candidate_generation) {
  thread_candidate_generation = generation;
}

CandidateGenerationScope::~CandidateGenerationScope() { thread_candidate_generation = previous_; }

std::string_view stage_status_text(std::string_view stage) {
  if (stage == "scout") return "Setup: checking candidate";
  if (stage == "context") return "Setup: checking market context";
  if (stage == "crowd") return "Setup: checking observed flow";
  if (stage == "levels") return "Setup: mapping price levels";
  if (stage == "risk") return "Rule: reviewing risk";
  if (stage == "decision") return "Rule: evaluating recommendation";
  if (stage == "final_decision") return "Rule: final approval review";
  return "Analyzing";
}

void StageTracker::check_generation() const {
  const std::optional<int64_t> generation = thread_candidate_generation;
  if (generation && *generation != market_.discovery_generation()) {
    throw RuntimeError("Discovery refreshed; stale inspection cancelled");
  }
}

void StageTracker::enter(std::string_view stage, const std::string& mint) {
  check_generation();
  const int64_t generation = thread_candidate_generation.value_or(market_.discovery_generation());
  observer_.run("stage trace", [&] { trace_.enter(stage, mint, generation); });
  try {
    market_.set_status(mint, stage_status_text(stage));
  } catch (...) {
    // The status text is display only.
  }
  const int64_t now = clock_.now_ms();
  const std::optional<std::size_t> index = stage_index(stage);
  entries_.with([&](EntryState& state) {
    check_generation();
    for (StageMap& activity : state.stage_activity) {
      activity.erase(mint);
    }
    if (index) {
      state.stage_history[*index][mint] = now;
      state.stage_activity[*index][mint] = now;
    }
  });
}

std::vector<Json> StageTracker::stage_snapshot() {
  const int64_t now = clock_.now_ms();
  std::lock_guard guard(entries_.lock());
  EntryState& state = entries_.state_locked();
  struct Row {
    std::size_t stage;
    std::string mint;
    int64_t updated;
    bool active;
  };
  std::vector<Row> rows;
  std::set<std::pair<std::size_t, std::string>> active;
  for (std::size_t i = 0; i < STAGES.size(); ++i) {
    std::erase_if(state.stage_activity[i], [now](const auto& entry) { return now - entry.second > ACTIVE_STAGE_MS; });
    for (const auto& [mint, at] : state.stage_activity[i]) {
      rows.push_back({i, mint, at, true});
      active.emplace(i, mint);
    }
  }
  for (std::size_t i = 0; i < STAGES.size(); ++i) {
    std::erase_if(state.stage_history[i], [now](const auto& entry) { return now - entry.second > STAGE_HISTORY_MS; });
    for (const auto& [mint, at] : state.stage_history[i]) {
      if (!active.contains({i, mint})) {
        rows.push_back({i, mint, at, false});
      }
    }
  }
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    const std::optional<TokenRecord> token = market_.token_copy(row.mint);
    Json item = Json::object();
    item["symbol"] = symbol_of(token, row.mint);
    item["mint"] = row.mint;
    item["name"] = name_of(token, UNNAMED_TOKEN);
    item["price"] = (token && token->price) ? *token->price : 0.0;
    item["stage"] = std::string(STAGES[row.stage]);
    item["updated"] = row.updated;
    item["active"] = row.active;
    item["live"] = true;
    item["timed_review"] = true;
    if (row.active) {
      const auto progress = state.review_progress.find(row.mint);
      if (progress != state.review_progress.end()) {
        item["analysis_seconds"] = progress->second.analysis_seconds;
        item["minimum_seconds"] = progress->second.minimum_seconds;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<Json> StageTracker::queued_snapshot() {
  const int64_t now = clock_.now_ms();
  std::lock_guard guard(entries_.lock());
  const EntryState& state = entries_.state_locked();
  std::vector<Json> out;
  for (const std::string& mint : state.pending_entries) {
    bool staged = false;
    for (const StageMap& activity : state.stage_activity) {
      staged = staged || activity.contains(mint);
    }
    if (staged) {
      continue;
    }
    const std::optional<TokenRecord> token = market_.token_copy(mint);
    if (token && token->_discovery_hidden.value_or(false)) {
      continue;
    }
    Json item = Json::object();
    item["mint"] = mint;
    item["symbol"] = symbol_of(token, mint);
    item["name"] = name_of(token, "Token");
    item["stage"] = "scout";
    item["updated"] = now;
    item["active"] = false;
    item["queued"] = true;
    item["status"] = "Found / queued for analysis";
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tavrin
