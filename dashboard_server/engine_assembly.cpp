#include "dashboard_server/engine_assembly.h"

#include <optional>
#include <utility>

#include "agent_engine/engine_scan_wiring.h"
#include "agent_engine/entry_handoff.h"
#include "agent_engine/entry_services_live.h"
#include "agent_engine/live_exit_monitor.h"
#include "agent_engine/live_position_services_live.h"
#include "agent_engine/live_positions.h"
#include "agent_engine/live_engine.h"
#include "agent_engine/live_market_adapter.h"
#include "agent_engine/paper_account.h"
#include "trading_core/momentum_watch.h"
#include "market_data/live_market.h"
#include "market_data/priority_watchlist.h"
#include "platform/runtime.h"
#include "trading_core/activity_record.h"
#include "trading_core/volatility_policy.h"

namespace tavrin {

namespace {

// The engine's collaborators that come from elsewhere:
//   * `replay_positions`: the live journal replay (confirmed buys, partial fills, edits);
//   * `exit_pass` (set by the assembly): one pass of the live exit monitor, built by
//     `attach_entries` with `inputs.trade_capture` so that it records each held position as
//     it passes.
// The advisory review is the assembly's advisory service.
// The volatility policy is the catalog's chase setup on the token's candles.
// The scan's collaborators, the pre-trigger analysis's review steps and the entry hand-off
// are bound by `attach_entries`, once the paper parts exist.
EngineContext engine_context(const EngineInputs& inputs) {
  EngineContext context{.runtime = inputs.runtime,
                        .storage = inputs.storage,
                        .advisory = inputs.advisory,
                        .log = spdlog_entry_log(),
                        .replay_positions = replay_live_positions,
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

EngineAssembly::EngineAssembly(EngineInputs inputs) : trade_capture_(inputs.trade_capture) {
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
  context.exit_pass = [this] {
    std::lock_guard pass(pass_lock_);
    if (pass_target_ != nullptr) {
      pass_target_->manage();
    }
  };
  engine_ = std::make_unique<LiveAgentEngine>(inputs.config, *adapter_, inputs.executor, inputs.settings,
                                              std::move(inputs.sink), std::move(context));
}

EngineAssembly::~EngineAssembly() {
  // The monitor goes first, after its last pass (its worker still reaches the engine).
  {
    std::lock_guard pass(pass_lock_);
    pass_target_ = nullptr;
  }
  exit_monitor_.reset();
  engine_.reset();
  live_buys_.reset();
  position_services_.reset();
  sell_quotes_.reset();
  pretrigger_source_.store(nullptr);
  scan_wiring_.reset();
  handoff_.reset();
  entry_services_.reset();
}

LiveExitActions& EngineAssembly::live_exits() { return *exit_monitor_; }

LiveBuyBook& EngineAssembly::live_buys() { return *live_buys_; }

void EngineAssembly::attach_entries(EngineEntryInputs inputs) {
  const auto paper_market = inputs.paper_market;
  sell_quotes_ = std::make_unique<PumpPortalSellQuotes>(inputs.swap_executor);
  position_services_ = std::make_unique<LivePositionBinding>(LivePositionParts{.market = inputs.market,
                                                                               .team = inputs.team,
                                                                               .calibration = inputs.calibration,
                                                                               .rotation = inputs.rotation,
                                                                               .pause = inputs.pause,
                                                                               .capture = trade_capture_,
                                                                               .storage = inputs.storage,
                                                                               .clock = engine_->clock(),
                                                                               .sell_quotes = sell_quotes_.get()});
  live_buys_ = std::make_unique<LiveBuyBook>(*engine_, *position_services_, inputs.storage);
  exit_monitor_ = std::make_unique<LiveExitMonitor>(*engine_, *live_buys_, *position_services_, inputs.storage);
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
      // The launchpad stream's daily allowance: once only its reserve is left, a live buy in
      // the stream mode would spend data the user did not budget for.
      .metered_allowance_exhausted =
          [&market = inputs.market] {
            StreamAllowance* allowance = market.stream_allowance();
            return allowance != nullptr && !allowance->snapshot().optional_allowed;
          },
      .entry_evidence = std::move(inputs.entry_evidence),
      .record_confirmed_buy = [buys = live_buys_.get()](const ConfirmedBuy& buy) { buys->record_confirmed_buy(buy); },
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
  std::lock_guard pass(pass_lock_);
  pass_target_ = exit_monitor_.get();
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

std::set<std::string> EngineAssembly::clear_momentum_watch(const std::string& account, const std::string& strategy) {
  if (!scan_wiring_) {
    return {};
  }
  return scan_wiring_->setup_watch().momentum_watch()->clear(account, strategy);
}

std::shared_ptr<MomentumWatch> EngineAssembly::momentum_watch_book() {
  if (!scan_wiring_) {
    return nullptr;
  }
  return scan_wiring_->setup_watch().current_momentum_watch();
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
