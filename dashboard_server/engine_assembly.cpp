#include "dashboard_server/engine_assembly.h"

#include <optional>
#include <utility>

#include "agent_engine/live_engine.h"
#include "agent_engine/live_market_adapter.h"
#include "market_data/priority_watchlist.h"

namespace tavrin {

namespace {

// The engine's collaborators that come from elsewhere. Each stays unset until its owner is
// built, and the engine does nothing for an unset one:
//   * `replay_positions`: the live journal replay (confirmed buys and partial fills);
//   * `exit_pass`: one pass of the live exit monitor;
//   * `scan_hooks`: the scan's collaborators (the review queue order, the triggered-setup
//     test, the rotation entries and block, the paper entry times and held mints, the setup
//     watch), bound by the engine's scan wiring right after the engine is built (it is kept
//     as long as the engine, in this object), and `scan_hooks.review`, the candidate review
//     with its entry hand-off to the current paper market or the executor.
EngineContext engine_context(const EngineInputs& inputs) {
  return EngineContext{.runtime = inputs.runtime,
                       .storage = inputs.storage,
                       .log = spdlog_entry_log(),
                       .replay_positions = {},
                       .exit_pass = {},
                       .scan_hooks = {}};
}

}  // namespace

// The priority watchlist's review marks as the engine sets them.
class EngineAssembly::WatchlistMarks final : public PriorityReviewMarks {
 public:
  explicit WatchlistMarks(PriorityWatchlist& watchlist) : watchlist_(watchlist) {}
  void complete_review(const std::string& mint, const std::string& action, const std::string& reason,
                       std::optional<double> duration_ms) override {
    watchlist_.complete_review(mint, action, reason, duration_ms);
  }
  void reject(const std::string& mint, const std::string& reason, bool force) override {
    watchlist_.reject(mint, reason, force);
  }
  std::vector<Json> snapshot() override { return watchlist_.snapshot(); }

 private:
  PriorityWatchlist& watchlist_;
};

EngineAssembly::EngineAssembly(EngineInputs inputs) {
  adapter_ = std::make_unique<LiveMarketAdapter>(inputs.market);
  if (inputs.watchlist != nullptr) {
    marks_ = std::make_unique<WatchlistMarks>(*inputs.watchlist);
    adapter_->set_priority_marks(marks_.get());
  }
  engine_ = std::make_unique<LiveAgentEngine>(inputs.config, *adapter_, inputs.executor, inputs.settings,
                                              std::move(inputs.sink), engine_context(inputs));
}

EngineAssembly::~EngineAssembly() { engine_.reset(); }

void EngineAssembly::flush_events() { engine_->flush_events(); }

void EngineAssembly::clear_scan_marks() {
  std::lock_guard entry(engine_->_entry_lock());
  engine_->entries().state_locked().last_scan.clear();
}

void EngineAssembly::publish(const std::string& kind, const std::string& message, const std::string& symbol,
                             const std::string& bot, const Json& extra) noexcept {
  const auto given = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
  };
  try {
    engine_->_event(kind, message, given(symbol), given(bot), extra);
  } catch (...) {
    // The event function never fails its caller; building the optionals is all that could.
  }
}

}  // namespace tavrin
