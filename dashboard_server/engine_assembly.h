// The agent engine as the application builds it: the engine's view of the market service,
// the priority watchlist's review marks and `LiveAgentEngine` itself, with the engine's
// collaborators bound at one place (`engine_context`).
//
// The engine's headers stay out of this one (they declare the agents' pricing interface,
// whose name the paper fill model shares), so the assembly can include both sides.
//
// Thread-safety: built once at assembly; afterwards `engine()` and `publish` may be called
// from any thread (the engine is thread-safe).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class ActivityRecord;
class AdvisorySubmitter;
class BotTeam;
class EngineScanWiring;
class EntryHandoff;
class EntryPause;
class EnvStore;
class LiveAgentEngine;
class LiveEntryServices;
class LiveBuyBook;
class LiveExecutor;
class LiveExitActions;
class LiveExitMonitor;
class LiveMarket;
class LivePositionBinding;
class LiveSellQuotes;
class MomentumWatch;
class ProbabilityLearning;
class PumpPortalExecutor;
class LiveMarketAdapter;
class PaperMarket;
class PriorityWatchlist;
class Runtime;
class Storage;
class TavrinCity;
class TradeCapture;
class TradeRotation;
class WatchlistReviewMarks;
struct Config;
struct TokenRecord;

struct EngineInputs {
  const Config& config;
  LiveMarket& market;
  LiveExecutor& executor;
  SettingsGetter settings;
  // The dashboard's sink (`add_live_event`).
  std::function<void(const Json& event)> sink;
  const Runtime& runtime;
  Storage& storage;
  // The trade recorder: the live exit monitor hands it every held position on each pass
  // (account "live", `CapturedPosition::from_row` of the position row, no profit).
  TradeCapture& trade_capture;
  // The advisory reviews the engine hands each candidate in the rule room.
  AdvisorySubmitter& advisory;
  // The market service's priority watchlist, whose review marks the engine sets; null: none.
  PriorityWatchlist* watchlist = nullptr;
  // The agents' activity ledger, where review routes and readiness records go; null: none.
  const ActivityRecord* ledger = nullptr;
  // The current paper market (a paper reset replaces it); unset: no paper account attached.
  std::function<std::shared_ptr<PaperMarket>()> paper_market = {};
};

// What the scan and the entry hand-off need beyond the engine, available once the paper
// parts are built.
struct EngineEntryInputs {
  LiveMarket& market;
  const BotTeam& team;
  TradeRotation& rotation;
  EntryPause& pause;
  LiveExecutor& executor;
  Storage& storage;
  const EnvStore& env;
  SettingsGetter settings;
  const ActivityRecord& ledger;
  std::function<std::shared_ptr<PaperMarket>()> paper_market;
  // The current paper market's automatic entry times (mint -> epoch s).
  std::function<std::map<std::string, double>()> paper_entry_times;
  std::function<std::shared_ptr<TavrinCity>()> city;
  // The live entry evidence of a buy (the executor's fee and slippage against the token
  // record as read); ValueError "Liquidity: ..." refuses it.
  std::function<Json(const std::string& mint, double amount_sol, double sol_price, const Json& settings,
                     const TokenRecord& token)>
      entry_evidence;
  // The score calibration every closed live trade feeds.
  ProbabilityLearning& calibration;
  // The swap executor behind `executor`, for its read-only sell quotes and their audit.
  PumpPortalExecutor& swap_executor;
};

class EngineAssembly {
 public:
  explicit EngineAssembly(EngineInputs inputs);
  ~EngineAssembly();
  EngineAssembly(const EngineAssembly&) = delete;
  EngineAssembly& operator=(const EngineAssembly&) = delete;

  LiveAgentEngine& engine() { return *engine_; }
  // The live exits (the exit monitor's accounting and the manual close) and the live buys
  // (confirmed buys, the pending buy); built by `attach_entries`.
  LiveExitActions& live_exits();
  LiveBuyBook& live_buys();
  // The live entry services the final-decision checks consult; built by `attach_entries`.
  LiveEntryServices& entry_services() { return *entry_services_; }
  // Binds the scan's collaborators (ranking, triggered setups, rotation, setup watch), the
  // entry hand-off of a final BUY to the paper market or the executor, the live buys (the
  // pending-buy file is read here) and the live exit monitor. Once, before the engine starts.
  void attach_entries(EngineEntryInputs inputs);
  // Waits until every event published so far reached the sink.
  void flush_events();
  // Forgets the engine's last-scan marks (under its entry lock).
  void clear_scan_marks();
  // Drops the engine's momentum watch book; the next use builds a fresh one. Nothing before
  // `attach_entries`.
  void drop_momentum_watch();
  // Clears the momentum watch's rows of (account, strategy); returns their mints. Nothing
  // before `attach_entries`.
  std::set<std::string> clear_momentum_watch(const std::string& account, const std::string& strategy);
  // The engine's momentum watch book as it stands: null before `attach_entries` and while
  // none was made (reading it never makes one).
  std::shared_ptr<MomentumWatch> momentum_watch_book();
  // The engine's event function; an empty symbol or bot means none. Never fails.
  void publish(const std::string& kind, const std::string& message, const std::string& symbol,
               const std::string& bot, const Json& extra) noexcept;

 private:
  TradeCapture& trade_capture_;
  std::unique_ptr<LiveMarketAdapter> adapter_;
  std::unique_ptr<WatchlistReviewMarks> marks_;
  std::unique_ptr<LiveAgentEngine> engine_;
  // Built by `attach_entries`; they refer to the engine and go after it.
  std::unique_ptr<LiveEntryServices> entry_services_;
  std::unique_ptr<EntryHandoff> handoff_;
  std::unique_ptr<EngineScanWiring> scan_wiring_;
  std::unique_ptr<LiveSellQuotes> sell_quotes_;
  std::unique_ptr<LivePositionBinding> position_services_;
  std::unique_ptr<LiveBuyBook> live_buys_;
  std::unique_ptr<LiveExitMonitor> exit_monitor_;
  // The engine's exit pass runs the monitor under this lock, so the monitor is never dropped
  // in the middle of a pass.
  std::mutex pass_lock_;
  LiveExitMonitor* pass_target_ = nullptr;  // guarded by pass_lock_
  // The scan wiring once built, for the review's reuse of pre-trigger reports (the review
  // pool reads it).
  std::atomic<EngineScanWiring*> pretrigger_source_{nullptr};
};

}  // namespace tavrin
