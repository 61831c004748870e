// What the market-services session does to the engines, and the dashboard's own background
// loops: the pause and resume of the services, the first start (`_start_session_engines`),
// the agents' analysis pause, the discovery reset (`_refresh_tokens`, manual and timed) and
// the five loops "token-refresh", "token-research", "entry-pause-clock", "dashboard-balances"
// and "paper-spot-price-sync", plus the one-shot "initial-reference-prices".
//
// Thread-safety: thread-safe. `refresh_lock_` (the discovery-reset lock, re-entrant) is taken
// before the engine's entry lock, which is taken before the market lock; the analysis pause
// takes the entry lock, then the paper lock, then the storage lock. Paper and engine position
// sets are copied one owner's lock at a time, never the holder's lock inside the entry lock.
// The momentum watch's rows are read (its own leaf lock) before the entry lock is taken.
// `loops_lock_` (a leaf) guards the loop threads' handles. The pause flags, the service
// generation and the review stop are atomics of their owners.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "market_data/market_interfaces.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class EntryPause;
class HeliusMonitor;
class LiveAgentEngine;
class LiveExecutor;
class LiveMarket;
class MomentumWatch;
class PaperMarket;
class PriorityWatchlist;
class Runtime;
class Storage;
class TavrinCity;
class WhaleTracker;

struct SessionServiceParts {
  const Runtime& runtime;
  LiveMarket& market;
  LiveAgentEngine& engine;
  LiveExecutor& executor;
  SharedSettings& settings;
  Storage& storage;
  EntryPause& entry_pause;
  PriorityWatchlist* watchlist = nullptr;
  // The current paper objects (a paper reset replaces them).
  std::function<std::shared_ptr<TavrinCity>()> city;
  std::function<std::shared_ptr<PaperMarket>()> paper_market;
  // The rejection capture and the timed cleanup, looked up at each call.
  std::function<void(const Json& events)> capture_rejections;
  std::function<void()> cleanup_rejections;
  // The engine's event function: (kind, message, bot, extra).
  std::function<void(const std::string& kind, const std::string& message, const std::string& bot,
                     const Json& extra)>
      event;
  // The executor status's `configured` (a wallet is set up); null: never.
  std::function<bool()> wallet_configured;
  // The live wallet summary read through its cache (the balances loop on the live account);
  // null: no wallet to refresh.
  std::function<void()> refresh_wallet;
  // false: the first start starts no loop thread (tests drive the turns themselves).
  bool spawn_loops = true;
  // Started by the first start and paused with the services.
  HeliusMonitor& wallet_monitor;
  // Restarted (its threads that are not alive) on every resume.
  WhaleTracker& whale_tracker;
  // The engine's momentum watch book as it stands (null while the engine has none): its rows
  // of the current scope survive a discovery reset.
  std::function<std::shared_ptr<MomentumWatch>()> momentum_watch;
};

class SessionServices {
 public:
  explicit SessionServices(SessionServiceParts parts);
  // Ends the loops (the process end; tests).
  ~SessionServices();
  SessionServices(const SessionServices&) = delete;
  SessionServices& operator=(const SessionServices&) = delete;

  // `_pause_market_services`.
  void pause_market_services(bool paused);
  // `_start_session_engines`; raises what a step raises.
  void start_session_engines();
  // Holding the entry lock and then the paper lock: stores `engine_analysis_paused` (a copy
  // saved first; a failed save raises and changes nothing), raises the service generation and
  // sets or clears the review stop.
  void analysis_pause(bool paused);
  // `_refresh_tokens`: the notice, or nothing when an automatic reset found the entry lock
  // busy (tried again next turn).
  std::optional<Json> refresh_tokens(bool automatic);
  // The reply of POST "/api/tokens/refresh".
  Json refresh_route();

  // One turn of each loop (the loops call them; tests too).
  void token_refresh_turn();
  void research_turn();
  void entry_pause_turn();
  void balances_turn();
  void reference_prices_turn();

  // The discovery-reset lock (the preferences route holds it while it merges).
  std::recursive_mutex& refresh_lock() { return refresh_lock_; }

  // Names of the loop threads started so far, in start order.
  std::vector<std::string> loop_names() const;

 private:
  void start_loops();
  void spawn(const std::string& name, std::chrono::milliseconds period, bool idles_while_paused,
             std::function<void()> turn);
  bool market_paused() const;

  SessionServiceParts parts_;
  std::recursive_mutex refresh_lock_;  // the discovery-reset lock
  LoopSignal stop_;

  mutable std::mutex loops_lock_;
  // ---- guarded by loops_lock_ ----
  bool loops_started_ = false;
  std::vector<std::pair<std::string, std::thread>> threads_;
  std::thread initial_prices_;
};

// A thread name cut to the length the operating system keeps (15 characters).
void name_current_thread(const std::string& name);

}  // namespace tavrin
