// The dashboard's small read routes: the agents' activity wall and control room, the priority
// signal list with its persistent ledger ("signal_lifecycle.json"), the wallet, the market
// refresh and coin search, the candidate-outcome export, the journal with today's statistics
// and the count of entries per local day in the user's time zone.
//
// The ledger keeps a listed priority signal listed (across restarts too) until the engine
// denies it (it leaves 10 s later) or the user clears the list; a signal bar that left is not
// listed again in its scope (account and strategy).
//
// Thread-safety: routes run on request threads at once and copy what they read under the
// owners' locks, one at a time. `ledger_lock_` (re-entrant) guards the ledger; it nests inside
// no other lock and takes only the storage lock inside it (to save the file).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard_server/http_types.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"
#include "trading_core/token_record.h"

namespace tavrin {

class ActivityRecord;
class JournalReadCache;
class LiveAgentEngine;
class LiveExecutor;
class LiveMarket;
class MomentumWatch;
class Runtime;
class SelectedPriorityBook;
class Storage;
class TavrinCity;

inline constexpr std::string_view SIGNAL_LEDGER_FILE = "signal_lifecycle.json";

struct DashboardReadParts {
  Runtime& runtime;
  Storage& storage;
  SettingsGetter settings;
  LiveMarket& market;
  SelectedPriorityBook& priorities;
  ActivityRecord& activity;
  LiveExecutor& executor;
  LiveAgentEngine& engine;
  JournalReadCache& journals;
  // The current paper account holder (a paper reset replaces it).
  std::function<std::shared_ptr<TavrinCity>()> city;
  // The wallet summary read with a forced refresh ("/api/wallet": RPC calls in the request).
  std::function<Json()> refreshed_wallet;
  // The live exit estimate of a held live position (mint, row, token record as JSON).
  std::function<Json(const std::string& mint, const Json& row, const Json& token)> held_exit_view;
  // The engine's momentum watch book as it stands (null while the engine has none).
  std::function<std::shared_ptr<MomentumWatch>()> momentum_watch;
};

// {account, date, timezone, count}: the confirmed entries ("OPEN"/"BUY") of `account` whose
// time falls on today's date in `zone`. Raises std::invalid_argument for a zone name that does
// not exist or is malformed.
Json trades_today(const Json& rows, const std::string& account, const std::string& zone, int64_t now_ms);

// {date, trades, wins, losses, win_rate, pnl, pnl_pct} over today's (UTC) "CLOSE" rows.
Json journal_stats(const Json& rows, int64_t now_ms);

class DashboardReads {
 public:
  explicit DashboardReads(DashboardReadParts parts);
  DashboardReads(const DashboardReads&) = delete;
  DashboardReads& operator=(const DashboardReads&) = delete;

  // "/api/bots/activity", "/api/priorities", "/api/control-room", "/api/trades/today".
  void register_early_routes(web::Router& router);
  // "/api/wallet", "/api/market/refresh", "/api/coins", "/api/candidate-outcomes",
  // "/api/journal", "/api/journal/stats". The ledger's scope is cleared by the position
  // controls' POST "/api/priorities/clear" through `clear_priority_ledger`.
  void register_routes(web::Router& router);

  // The priority signal rows of the selected account and strategy (also read by the state).
  Json _priority_snapshot_rows();
  // The momentum-watch rows.
  Json _momentum_snapshot_rows();
  // The user's clear of the priority list: the rows of the selected scope leave the ledger
  // and their signal bars are not listed again. Returns the mints that left.
  std::vector<std::string> clear_priority_ledger();

  web::Reply bots_activity(const web::Request& request);
  web::Reply priorities(const web::Request& request);
  web::Reply control_room(const web::Request& request);
  web::Reply trades_today_route(const web::Request& request);
  web::Reply wallet(const web::Request& request);
  web::Reply market_refresh(const web::Request& request);
  web::Reply coins(const web::Request& request);
  web::Reply candidate_outcomes(const web::Request& request);
  web::Reply journal(const web::Request& request);
  web::Reply journal_stats_route(const web::Request& request);

 private:
  std::string selected_account() const;
  std::vector<std::string> held_mints(const std::string& account);
  int64_t now_ms() const;

  DashboardReadParts parts_;
  std::recursive_mutex ledger_lock_;
  Json ledger_;  // guarded by ledger_lock_

  // Whether each record's setup reads as triggered, by the record's place in the registry and
  // kept with its change stamp: the priority list's walk passes over the untriggered records
  // on that look alone, and reading it from every record's setup on every call was most of
  // the walk. Read and written only by that walk, which holds the market lock throughout:
  // guarded by the market lock.
  struct SetupLook {
    Text mint;
    ChangeStamp stamp;  // 0: not looked at
    bool triggered = false;
  };
  std::vector<SetupLook> setup_looks_;
};

}  // namespace tavrin
