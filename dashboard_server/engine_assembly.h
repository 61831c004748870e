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

#include <functional>
#include <memory>
#include <string>

#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class LiveAgentEngine;
class LiveExecutor;
class LiveMarket;
class LiveMarketAdapter;
class PriorityWatchlist;
class Runtime;
class Storage;
struct Config;

struct EngineInputs {
  const Config& config;
  LiveMarket& market;
  LiveExecutor& executor;
  SettingsGetter settings;
  // The dashboard's sink (`add_live_event`).
  std::function<void(const Json& event)> sink;
  const Runtime& runtime;
  Storage& storage;
  // The market service's priority watchlist, whose review marks the engine sets; null: none.
  PriorityWatchlist* watchlist = nullptr;
};

class EngineAssembly {
 public:
  explicit EngineAssembly(EngineInputs inputs);
  ~EngineAssembly();
  EngineAssembly(const EngineAssembly&) = delete;
  EngineAssembly& operator=(const EngineAssembly&) = delete;

  LiveAgentEngine& engine() { return *engine_; }
  // Waits until every event published so far reached the sink.
  void flush_events();
  // Forgets the engine's last-scan marks (under its entry lock).
  void clear_scan_marks();
  // The engine's event function; an empty symbol or bot means none. Never fails.
  void publish(const std::string& kind, const std::string& message, const std::string& symbol,
               const std::string& bot, const Json& extra) noexcept;

 private:
  class WatchlistMarks;
  std::unique_ptr<LiveMarketAdapter> adapter_;
  std::unique_ptr<WatchlistMarks> marks_;
  std::unique_ptr<LiveAgentEngine> engine_;
};

}  // namespace tavrin
