#include "dashboard_server/engine_assembly.h"

#include <optional>
#include <utility>

#include "agent_engine/engine_scan_wiring.h"
#include "agent_engine/entry_handoff.h"
#include "agent_engine/entry_services_live.h"
#include "agent_engine/live_engine.h"
#include "agent_engine/live_market_adapter.h"
#include "agent_engine/paper_account.h"
#include "market_data/priority_watchlist.h"
#include "platform/runtime.h"
#include "trading_core/activity_record.h"
#include "trading_core/volatility_policy.h"

namespace tavrin {

namespace {

// The engine's collaborators that come from elsewhere. Each stays unset until its owner is
// built, and the engine does nothing for an unset one:
//   * `replay_positions`: the live journal replay (confirmed buys and partial fills);
//   * `exit_pass`: one pass of the live exit monitor, built with `inputs.trade_capture` so
//     that it records each held position as it passes.
// The advisory review is the assembly's advisory service.
// The volatility policy is the catalog's chase setup on the token's candles.
// The scan's collaborators, the pre-trigger analysis's review steps and the entry hand-off
// are bound by `attach_entries`, once the paper parts exist.
EngineContext engine_context(const EngineInputs& inputs) {
  EngineContext context{.runtime = inputs.runtime,
                        .storage = inputs.storage,
                        .advisory = inputs.advisory,
                        .log = spdlog_entry_log(),
                        .replay_positions = {},
                        .exit_pass = {},
                        .scan_hooks = {}};
  context.volatility_policy = [&clock = inputs.runtime.clock()](const TokenRecord& token, std::span<const Candle> candles,
                                                               const Json& settings) {
    return volatility_policy::evaluate(token, candles, settings, clock.now_ms()).qualified;
  };
  if (inputs.ledger != nullptr) {
    context.ledger = [ledger = inputs.ledger]() -> const ActivityRecord& { return *ledger; };
  }
  if (inputs.paper_market) {
    // The account is read while the current paper market is held by the application, which
    // keeps it until a paper reset has replaced it.
    context.paper_account = current_paper_account(
        [current = inputs.paper_market]() -> const PaperMarket* { return current().get(); });
  }
  return context;
}

}  // namespace

EngineAssembly::EngineAssembly(EngineInputs inputs) {
  adapter_ = std::make_unique<LiveMarketAdapter>(inputs.market);
  if (inputs.watchlist != nullptr) {
    marks_ = std::make_unique<WatchlistReviewMarks>(*inputs.watchlist);
    adapter_->set_priority_marks(marks_.get());
  }
  EngineContext context = engine_context(inputs);
  // The review reuses the reports the setup watch's pre-trigger analysis cached; the watch is
  // built by `attach_entries`, so until then there is nothing to reuse.
  context.review_hooks.pretrigger_reports = [this](const ReviewData& data) {
    EngineScanWiring* wiring = pretrigger_source_.load();
    return wiring != nullptr ? wiring->pretrigger_reports(data) : PretriggerReports{};
  };
  engine_ = std::make_unique<LiveAgentEngine>(inputs.config, *adapter_, inputs.executor, inputs.settings,
                                              std::move(inputs.sink), std::move(context));
}

EngineAssembly::~EngineAssembly() {
  engine_.reset();
  pretrigger_source_.store(nullptr);
  scan_wiring_.reset();
  handoff_.reset();
  entry_services_.reset();
}

void EngineAssembly::attach_entries(EngineEntryInputs inputs) {
  const auto paper_market = inputs.paper_market;
  entry_services_ = std::make_unique<LiveEntryServices>(LiveEntryParts{
      .market = inputs.market,
      .team = inputs.team,
      .rotation = inputs.rotation,
      .pause = inputs.pause,
      .executor = inputs.executor,
      .storage = inputs.storage,
      .env = inputs.env,
      .settings = inputs.settings,
      .clock = engine_->clock(),
      .paper_market = [paper_market]() -> PaperMarket* { return paper_market().get(); },
  });
  handoff_ = std::make_unique<EntryHandoff>(*engine_, *entry_services_);
  engine_->set_entry_handoff([handoff = handoff_.get()](EntryReview& review) { return handoff->hand_off(review); });
  scan_wiring_ = std::make_unique<EngineScanWiring>(
      *engine_, ScanWiringSources{.market = inputs.market,
                                  .rotation = &inputs.rotation,
                                  .ledger = &inputs.ledger,
                                  .paper_entry_times = std::move(inputs.paper_entry_times),
                                  .city = inputs.city,
                                  .review_check = pretrigger_review_check(*engine_),
                                  .review_risk = pretrigger_review_risk(*engine_)});
  pretrigger_source_.store(scan_wiring_.get());
}

void EngineAssembly::flush_events() { engine_->flush_events(); }

void EngineAssembly::clear_scan_marks() {
  std::lock_guard entry(engine_->_entry_lock());
  engine_->entries().state_locked().last_scan.clear();
}

void EngineAssembly::drop_momentum_watch() {
  if (scan_wiring_) {
    scan_wiring_->setup_watch().drop_momentum_watch();
  }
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
