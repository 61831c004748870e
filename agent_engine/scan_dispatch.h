// `Scanner`: one scan of the engine (`scan_once`): the setup watch, the market view, the
// scout's opportunities plus every token whose selected strategy fired, the scan's notices
// (strategy alerts, coverage report, capacity and review-stall warnings), the filter and
// waiting order, the free review slots and the dispatch of reservations to the review pool.
//
// Ordering only decides which token is looked at first: nothing here qualifies a signal or
// admits an order. A reservation (`pending_entries`) keeps a second review of the same mint,
// and so a duplicate order, out until the review releases it.
//
// Collaborators that other components provide are hook points (`ScanHooks`); an unset hook
// takes no part: no setup watch, waiting order kept as the final order, no rotation rule, no
// paper holdings.
//
// Thread-safety: runs on the scan loop thread only; its bookkeeping (inclusion stamps, alert
// keys, notice times) belongs to that thread. Reservations, review times and live positions
// are read and changed under the entry lock; paper holdings are read through their hook
// before the entry lock is taken, never inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "agent_engine/engine_loops.h"
#include "agent_engine/engine_market.h"
#include "agent_engine/entry_book.h"
#include "agent_engine/market_view_builder.h"
#include "market_data/registry_order_cache.h"
#include "agent_engine/worker_pool.h"
#include "agent_team/eight_bots.h"
#include "agent_team/market_view.h"
#include "trading_core/config.h"
#include "trading_core/models.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

using MintTimes = std::unordered_map<std::string, double>;
using TokenMap = std::unordered_map<std::string, TokenRecord>;

// The candidate review handed to the pool: the scan's view, the opportunity and a copy of
// the settings carrying `_discovery_generation`. It releases the reservation when it ends.
using ReviewTask = std::function<void(std::shared_ptr<const MarketView> view, Opportunity opportunity, Json settings)>;

struct ScanHooks {
  std::function<void(const Json& settings)> watch_setups;
  // The candidate ranking's final order (tiers, untraded first, rank, last review, overdue slot).
  std::function<std::vector<Opportunity>(std::vector<Opportunity> waiting, const TokenMap& tokens,
                                         const MintTimes& last_scan, double now_s, int64_t slots,
                                         const MintTimes& rotation_times, bool prefer_new)>
      rank_queue;
  // The token's primary setup when its selected strategy fired on a fresh validated quote.
  // Nothing for a token whose stored primary setup is not triggered: a scan copies only the
  // triggered ones for it.
  std::function<std::optional<Json>(const TokenRecord& token, const Json& settings, int64_t now_ms)> triggered_setup;
  // mint -> last entry (epoch s) of the account's rotation history.
  std::function<MintTimes(const std::string& account, double now_s)> rotation_entries;
  // Why the rotation rule refuses the mint's setup, or nothing.
  std::function<std::optional<std::string>(const Json& settings, const std::string& mint, const Json& setup, double now_s)>
      rotation_block;
  // The paper market's automatic entry times and the mints of open paper positions.
  std::function<MintTimes()> paper_entry_times;
  std::function<std::set<std::string, std::less<>>()> paper_held_mints;
  ReviewTask review;
};

using ScanEvent = LoopEvent;

struct ScannerParts {
  const Clock& clock;
  EngineMarket& market;
  EntryBook& entries;
  ScanHealth& health;
  const ReviewCapacity& capacity;
  WorkerPool& pool;
  ScanEvent event;
  SettingsGetter settings;
  ScanHooks hooks;
};

// Which of the ordered opportunities a scan may reserve this time (steps of the slot rule):
// the free slots, with the signal-waiting one of the oldest review first; with no free slot
// one signal-waiting opportunity beyond the pending limit, never beyond the worker count.
struct SlotPlan {
  std::vector<Opportunity> order;
  int64_t available = 0;
};
SlotPlan plan_slots(std::vector<Opportunity> ordered, const std::vector<Opportunity>& signal_waiting,
                    const MintTimes& last_scan, std::size_t reserved, const ReviewCapacity& capacity);

class Scanner {
 public:
  explicit Scanner(ScannerParts parts) : parts_(std::move(parts)), views_(parts_.clock, parts_.market) {}
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // One scan; failures reach the scan loop.
  void scan_once();

  // The scout's list plus every view token whose selected strategy fired.
  std::vector<Opportunity> selected_opportunities(const MarketView& view, std::vector<Opportunity> scout,
                                                  const Json& settings);
  void emit_strategy_alerts(const Json& settings);
  // Once a minute: the strategy coverage of the whole registry.
  void report_strategy_blockers(const Json& settings);
  // The alerts over registry copies the caller already holds (one copy serves a whole scan).
  void emit_strategy_alerts(const Json& settings, const std::vector<TokenRecord>& registry);
  void emit_strategy_alerts(const Json& settings, const std::vector<const TokenRecord*>& registry);

  int64_t scout_eligible_count() const noexcept { return scout_eligible_count_.load(); }
  // The collaborators; the assembly fills them in before the scan loop starts.
  ScanHooks& hooks() noexcept { return parts_.hooks; }
  MarketViewBuilder& views() noexcept { return views_; }

 private:
  void event(std::string_view type, const std::string& message, const std::optional<std::string>& symbol,
             const char* bot, const Json& extra);

  // A registry record's stored setup and whether it fired, kept from one scan to the next:
  // the stored setups are shared and never changed in place, so the flag holds while the
  // record keeps the same setup. Only a mark of the setup is kept, not the setup itself.
  struct FiredFlag {
    SharedJsonMark setup;
    bool fired = false;
  };

  ScannerParts parts_;
  MarketViewBuilder views_;
  Setup scout_;
  RegistryOrderCache<FiredFlag> fired_flags_;  // the last scan's registry pass

  // Scan-loop bookkeeping.
  // Read by the dashboard's request threads.
  std::atomic<int64_t> scout_eligible_count_{0};
  std::map<std::tuple<std::string, std::string, std::string, double>, double> strategy_alert_last_;
  double last_strategy_diagnostic_ = 0.0;  // wall s
  double last_capacity_notice_ = 0.0;      // wall s
  double last_review_stall_notice_ = 0.0;  // monotonic s
  bool stall_noticed_ = false;
  bool capacity_noticed_ = false;
  bool diagnostic_reported_ = false;
};

}  // namespace tavrin
