// The application assembly: the backend's composition root. Building an `Application` reads
// the environment files, builds the web application and exactly one instance of each engine
// that exists in this build, wires them with references, getters and callbacks, loads and
// migrates the settings record and registers every hook and route in the order the web shell
// relies on (before-hooks: session guard, setup guard; after-hooks: fresh-interface, timing
// and cache, guided setup).
//
// Parts that this build does not have yet are left out at the step where they belong, each
// with a comment naming what is wired there; their routes are absent and answer the web
// shell's 404.
//
// Thread-safety: construction runs on the launcher's thread before anything is served.
// Afterwards the object is shared by the request threads and background loops; every member
// is either immutable after construction or thread-safe itself. The paper account holder and
// the paper market are the only members replaced at run time (a paper reset replaces both),
// so they are reached through `city()` and `paper_market()`, guarded by `paper_lock_` (a leaf
// lock: only the pointer is read or swapped under it).
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dashboard_server/http_types.h"
#include "dashboard_server/storage_maintenance.h"
#include "trading_core/shared_settings.h"

namespace spdlog {
class logger;
}

namespace tavrin {

class ActivityRecord;
class AdvisoryService;
class ApplicationCache;
class ClearEpochs;
class ConnectionRoutes;
class DashboardReads;
class DesktopCredentials;
class DesktopSetup;
class EngineAssembly;
class EntryPause;
class FrontendApp;
class HeliusMonitor;
class ChartRoutes;
class HttpClient;
class LiveAgentEngine;
class LiveBuyBook;
class LiveEventSink;
class LiveExecutor;
class LiveMarket;
class LiveMarketRecorderSource;
class ManualTrades;
class PositionControls;
class PreviewService;
class LivePublication;
class MarketSession;
class OHLCVHistory;
class PaperMarket;
class PaperParts;
class PriorityWatchlist;
class PumpPortalExecutor;
class QuoteBudget;
class RoundTripReader;
class TradeRotation;
class TokenFeed;
class WhaleMarket;
class WhaleTracker;
struct PaperObjects;
class PortfolioHistory;
class Runtime;
class SecretStore;
class SelectedPriorityBook;
class SettingsEditLock;
class SettingsRecord;
class SessionServices;
class SettingsRoutes;
class StateReads;
class StateSnapshot;
class Storage;
class TavrinCity;
class TradeRecorder;
class ZelvanOffice;
struct Config;

struct AppOptions {
  // Where the interface folder is when VOSTREL_FRONTEND_DIR is not set.
  std::filesystem::path fallback_interface_dir;
  // The server log; null logs nothing (the self-test writes to the console instead).
  std::shared_ptr<spdlog::logger> log;
  // The desktop's secret store for the connection secrets; null on a system without one
  // (saving a secret is refused there, never written to a file).
  std::shared_ptr<SecretStore> secret_store = nullptr;
};

class Application {
 public:
  // The whole assembly. Raises FrontendError for an unusable interface folder and whatever
  // an engine's construction raises; nothing is served then.
  Application(Runtime& runtime, AppOptions options);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Attaches storage maintenance once: its routes and hooks, the entry guard on the
  // executor's buys and on the paper market's entries (a replacement paper market gets it
  // too), the write counting of the price store and the candle history, and the disk-full
  // guard of the rejection history. `start` starts its cleanup thread. A second call returns
  // the service already attached.
  StorageMaintenance& install_storage_maintenance(FreeSpaceReader free_space, bool start);
  StorageMaintenance* storage_maintenance() { return maintenance_.get(); }

  // Saves the settings record whole ("settings.json"); the launcher calls it once before
  // serving.
  void startup();

  web::Router& router();
  FrontendApp& web() { return *web_; }
  Runtime& runtime() { return runtime_; }
  Storage& storage() { return *storage_; }
  SharedSettings& settings();
  SettingsGetter settings_getter() const;
  LiveEventSink& events() { return *events_; }
  LiveExecutor& executor();
  // The swap executor itself (status, wallet reads, reload, sell quotes), behind the guard.
  PumpPortalExecutor& swap_executor();
  LiveMarket& live_market() { return *live_market_; }
  // The market service's candle history (its Birdeye client, status and `reconfigure`).
  OHLCVHistory& candle_history() { return *candle_history_; }
  TradeRecorder& trade_recorder() { return *recorder_; }
  LivePublication& live_publication() { return *money_stream_; }
  LiveAgentEngine& engine();
  // The engine with what the assembly bound to it (entry services, momentum watch book).
  EngineAssembly& engine_assembly() { return *engine_; }
  // The engine's live buys (confirmed buys, the pending live buy).
  LiveBuyBook& live_buys();
  AdvisoryService& advisory() { return *advisory_; }
  // The engine's event function (an empty symbol or bot means none); never fails.
  void publish_event(const std::string& kind, const std::string& message, const std::string& symbol = {},
                     const std::string& bot = {}, const Json& extra = nullptr) noexcept;
  // Waits until every engine event published so far reached the sink.
  void flush_events();
  EntryPause& entry_pause() { return *entry_pause_; }
  // The market-services session and what it does to the engines.
  MarketSession& session() { return *session_; }
  SessionServices& session_services() { return *services_; }
  // The market service's priority watchlist.
  PriorityWatchlist& priority_watchlist() { return *watchlist_; }
  // The wallet monitor and the whale tracker.
  HeliusMonitor& wallet_monitor() { return *helius_monitor_; }
  WhaleTracker& whale_tracker() { return *whale_tracker_; }
  // The current paper account holder and paper market (each keeps its account alive).
  std::shared_ptr<TavrinCity> city() const;
  std::shared_ptr<PaperMarket> paper_market() const;
  // The paper reset's swap: a new account holder (seeded with the current time) and paper
  // market over an empty wallet file, wired like the replaced pair (entry guard, pause flag,
  // started at once when the replaced market ran). The caller checked that it may happen.
  void replace_paper_account();
  // Whether "data/settings.json" existed before the settings were loaded.
  bool had_user_settings() const noexcept { return had_user_settings_; }
  // The credential-store error of the start ("" when none).
  std::string credential_error() const;
  // The hook points of built parts that the assembly left unset, by name; empty when every
  // one is wired. The start logs them and the self-test fails on them.
  const std::vector<std::string>& unwired() const noexcept { return unwired_; }

 private:
  Runtime& runtime_;
  std::shared_ptr<spdlog::logger> log_;
  bool had_user_settings_ = false;
  std::string credential_error_;
  std::vector<std::string> unwired_;
  std::shared_ptr<SecretStore> secret_store_;
  std::unique_ptr<DesktopCredentials> credentials_;

  std::unique_ptr<SelectedPriorityBook> selected_priorities_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<ActivityRecord> ledger_;
  std::unique_ptr<FrontendApp> web_;
  std::unique_ptr<Config> config_;
  std::shared_ptr<HttpClient> http_;
  std::unique_ptr<TradeRotation> paper_rotation_;
  std::unique_ptr<LiveMarket> live_market_;
  std::unique_ptr<TokenFeed> token_feed_;  // reads the market service at each call
  PriorityWatchlist* watchlist_ = nullptr;  // owned by the market service
  OHLCVHistory* candle_history_ = nullptr;  // owned by the market service
  // The trade recorder reads the market service, so it goes before it.
  std::unique_ptr<LiveMarketRecorderSource> recorder_source_;
  std::unique_ptr<TradeRecorder> recorder_;
  std::unique_ptr<QuoteBudget> quote_budget_;  // the process's one quote budget
  std::unique_ptr<GuardedExecutor> executor_;
  PumpPortalExecutor* swap_executor_ = nullptr;  // owned by executor_
  // The live read-only previews on the swap executor (they go before it).
  std::unique_ptr<RoundTripReader> round_trips_;
  std::unique_ptr<PreviewService> previews_;
  std::unique_ptr<SettingsRecord> settings_;
  std::unique_ptr<LiveEventSink> events_;
  // The advisory reviews (its worker records into the ledger and asks through its own client).
  std::unique_ptr<AdvisoryService> advisory_;
  std::unique_ptr<EngineAssembly> engine_;
  // The read-only wallet watchers (their threads end first, in the destructor).
  std::unique_ptr<HeliusMonitor> helius_monitor_;
  std::unique_ptr<WhaleMarket> whale_market_;
  std::unique_ptr<WhaleTracker> whale_tracker_;
  std::unique_ptr<EntryPause> entry_pause_;
  std::unique_ptr<PaperParts> paper_parts_;
  std::unique_ptr<SettingsEditLock> settings_edit_lock_;
  std::unique_ptr<ClearEpochs> strategy_epochs_;
  std::unique_ptr<ClearEpochs> momentum_epochs_;
  std::unique_ptr<SessionServices> services_;
  std::unique_ptr<MarketSession> session_;
  std::unique_ptr<SettingsRoutes> settings_routes_;
  std::unique_ptr<PortfolioHistory> portfolio_;
  std::unique_ptr<StateReads> state_reads_;
  std::unique_ptr<StateSnapshot> state_;
  std::unique_ptr<DesktopSetup> setup_;
  // The live publication (its streams reference the objects above, so it goes first) and the
  // chart routes.
  std::unique_ptr<LivePublication> money_stream_;
  std::unique_ptr<ChartRoutes> charts_;
  // The manual trade route and the position and account controls.
  std::unique_ptr<ManualTrades> trades_;
  std::unique_ptr<PositionControls> controls_;
  // The connection routes and status, and the dashboard's read routes.
  std::unique_ptr<ConnectionRoutes> connections_;
  std::unique_ptr<DashboardReads> reads_;
  // The agent office with its routes under "/zelvan-api/".
  std::unique_ptr<ZelvanOffice> office_;

  mutable std::mutex paper_lock_;
  std::shared_ptr<PaperObjects> paper_;  // guarded by paper_lock_
  // The storage guard every paper market gets (also one a paper reset builds later).
  std::function<void()> paper_entry_guard_;  // guarded by paper_lock_

  // What storage maintenance maintains of the market cache; outlives the service.
  std::unique_ptr<ApplicationCache> cache_backend_;
  // Last, so that it stops before the objects it guards go.
  std::unique_ptr<StorageMaintenance> maintenance_;
  // The write counter of the market cache's hooks, set once maintenance is installed.
  std::atomic<StorageMaintenance*> write_counter_{nullptr};
};

}  // namespace tavrin
