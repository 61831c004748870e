#include "agent_engine/stage_tracking.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "platform/errors.h"

namespace tavrin {
namespace {

thread_local std::optional<int64_t> thread_candidate_generation;

// Label of a token the registry has no name for: most candidates are young launchpad tokens.
constexpr std::string_view UNNAMED_TOKEN = "Pump launchpad token";

// What a stage or queue row shows of its token, read in place under the market lock.
struct TokenShown {
  bool found = false;
  bool hidden = false;
  std::string symbol;
  std::string name;
  double price = 0.0;
};

std::string symbol_of(const TokenShown& token, const std::string& mint) {
  return token.found && !token.symbol.empty() ? token.symbol : mint.substr(0, 10);
}

std::string name_of(const TokenShown& token, std::string_view fallback) {
  return token.found && !token.name.empty() ? token.name : std::string(fallback);
}

// The shown fields of each of `mints`, in one hold of the market's lock: a snapshot that took
// the lock once per row waited behind the scan's holds once per row.
std::vector<TokenShown> tokens_shown(const EngineMarket& market, const std::vector<std::string>& mints) {
  std::vector<TokenShown> shown(mints.size());
  market.read_tokens_of(mints, [&shown](std::size_t index, const TokenRecord& token) {
    TokenShown& row = shown[index];
    row.found = true;
    row.hidden = token._discovery_hidden.value_or(false);
    row.symbol = token.symbol ? std::string(*token.symbol) : std::string();
    row.name = token.name ? std::string(*token.name) : std::string();
    row.price = token.price.value_or(0.0);
  });
  return shown;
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

std::vector<Json> StageTracker::stage_snapshot(std::optional<std::size_t> newest) {
  const int64_t now = clock_.now_ms();
  struct Row {
    std::size_t stage;
    std::string mint;
    int64_t updated;
    bool active;
    std::optional<std::pair<double, double>> progress;  // analysis and minimum seconds
  };
  std::vector<Row> rows;
  // The rows are taken under the entry lock and their tokens read after it, so the reviews
  // never wait for the market lock through this snapshot. Every row is first noted in place
  // (its stage, where its mint is, its time), so that with `newest` only the rows kept have
  // their mint copied: the history holds far more rows than the newest few a page shows.
  {
    std::lock_guard guard(entries_.lock());
    EntryState& state = entries_.state_locked();
    struct Place {
      std::size_t stage;
      const std::string* mint;  // a key of the entry state's maps, alive under the lock
      int64_t updated;
      bool active;
    };
    std::vector<Place> places;
    std::set<std::pair<std::size_t, std::string_view>> active;
    for (std::size_t i = 0; i < STAGES.size(); ++i) {
      std::erase_if(state.stage_activity[i], [now](const auto& entry) { return now - entry.second > ACTIVE_STAGE_MS; });
      for (const auto& [mint, at] : state.stage_activity[i]) {
        places.push_back({i, &mint, at, true});
        active.emplace(i, mint);
      }
    }
    for (std::size_t i = 0; i < STAGES.size(); ++i) {
      std::erase_if(state.stage_history[i], [now](const auto& entry) { return now - entry.second > STAGE_HISTORY_MS; });
      for (const auto& [mint, at] : state.stage_history[i]) {
        if (!active.contains({i, mint})) {
          places.push_back({i, &mint, at, false});
        }
      }
    }
    std::vector<std::size_t> order(places.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
    }
    if (newest && places.size() > *newest) {
      // The latest by time, of two at one time the earlier in the list; then in list order.
      const auto later = [&places](std::size_t a, std::size_t b) {
        return places[a].updated > places[b].updated || (places[a].updated == places[b].updated && a < b);
      };
      std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(*newest), order.end(), later);
      order.resize(*newest);
      std::sort(order.begin(), order.end());
    }
    rows.reserve(order.size());
    for (const std::size_t at : order) {
      const Place& place = places[at];
      Row row{place.stage, *place.mint, place.updated, place.active, std::nullopt};
      if (place.active) {
        const auto progress = state.review_progress.find(*place.mint);
        if (progress != state.review_progress.end()) {
          row.progress.emplace(progress->second.analysis_seconds, progress->second.minimum_seconds);
        }
      }
      rows.push_back(std::move(row));
    }
  }
  std::vector<std::string> mints;
  mints.reserve(rows.size());
  for (const Row& row : rows) {
    mints.push_back(row.mint);
  }
  const std::vector<TokenShown> tokens = tokens_shown(market_, mints);
  std::vector<Json> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const TokenShown& token = tokens[i];
    Json item = Json::object();
    item["symbol"] = symbol_of(token, row.mint);
    item["mint"] = row.mint;
    item["name"] = name_of(token, UNNAMED_TOKEN);
    item["price"] = token.found ? token.price : 0.0;
    item["stage"] = std::string(STAGES[row.stage]);
    item["updated"] = row.updated;
    item["active"] = row.active;
    item["live"] = true;
    item["timed_review"] = true;
    if (row.progress) {
      item["analysis_seconds"] = row.progress->first;
      item["minimum_seconds"] = row.progress->second;
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<Json> StageTracker::queued_snapshot() {
  const int64_t now = clock_.now_ms();
  std::vector<std::string> mints;
  {
    std::lock_guard guard(entries_.lock());
    const EntryState& state = entries_.state_locked();
    for (const std::string& mint : state.pending_entries) {
      bool staged = false;
      for (const StageMap& activity : state.stage_activity) {
        staged = staged || activity.contains(mint);
      }
      if (!staged) {
        mints.push_back(mint);
      }
    }
  }
  const std::vector<TokenShown> tokens = tokens_shown(market_, mints);
  std::vector<Json> out;
  for (std::size_t i = 0; i < mints.size(); ++i) {
    const std::string& mint = mints[i];
    const TokenShown& token = tokens[i];
    if (token.hidden) {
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
