// The dashboard's controls over what is held and over the account: one position's detail,
// manual stop and target edits, closing one or all positions, the buy pause, the paper
// account reset and the clearing of the priority lists. Each acts on the selected account:
// the paper market and its account holder, or the engine's tracked live positions.
//
// Guards: the desktop session guard of the web shell runs before every route; the routes
// marked local refuse other peers ("Local dashboard only"); every route that moves money or
// changes a position or the account also refuses cross-origin calls ("Same-origin controls
// only", see `cross_origin_money_call`).
//
// Thread-safety: thread-safe. Locks, each for a short section: the paper market's lock then
// the account holder's lock (paper edits), the engine's entry lock (live rows), the market
// lock inside the market service's copies, the priority watchlist's lock. A live close runs
// its sale's network work in the request thread with none of them held.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dashboard_server/http_types.h"
#include "dashboard_server/trade_routes.h"
#include "execution_and_paper/live_quote_views.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class ClearEpochs;
class Clock;
class EntryBook;
class EntryPause;
class EnvStore;
class LiveExecutor;
class LiveExitActions;
class LiveMarket;
class PriorityWatchlist;
class SelectedPriorityBook;
class Storage;
class TavrinCity;

struct PositionControlParts {
  const Clock& clock;
  const EnvStore& env;  // the secrets kept out of echoed failure texts
  LiveMarket& market;
  EntryBook& entries;
  Storage& storage;
  SettingsGetter settings;
  CurrentPaperMarketFn paper_market;
  std::function<std::shared_ptr<TavrinCity>()> city;
  LiveExitActions& exits;
  EntryPause& pause;
  // The chart payload fields of a mint (history, candles, markers, ...).
  std::function<Json(const std::string& mint)> chart_payload;
  // The market-services session state ("stopped", "starting", "running", "failed").
  std::function<std::string()> session_state;
  // Replaces the paper account holder and the paper market (the reset's swap).
  std::function<void()> replace_paper_account;
  PriorityWatchlist& watchlist;
  SelectedPriorityBook& selected_priorities;
  ClearEpochs& momentum_epochs;
  // The live exit estimate of a held live position (mint, row, token record as JSON).
  HeldExitViewFn held_exit_view;
  // The priority signal ledger: bring it up to date with the current priorities, then clear
  // the selected scope (returns the mints that left it).
  std::function<void()> refresh_signal_ledger;
  std::function<std::vector<std::string>()> clear_signal_ledger;
  // The engine's momentum watch, cleared for (account, strategy); returns the mints cleared.
  std::function<std::set<std::string>(const std::string& account, const std::string& strategy)> clear_momentum_watch;
};

class PositionControls {
 public:
  explicit PositionControls(PositionControlParts parts);
  PositionControls(const PositionControls&) = delete;
  PositionControls& operator=(const PositionControls&) = delete;

  web::Reply position(const web::Request& request);
  web::Reply update_stop(const web::Request& request);
  web::Reply update_limits(const web::Request& request);
  web::Reply close(const web::Request& request);
  web::Reply close_all(const web::Request& request);
  web::Reply buy_pause(const web::Request& request);
  web::Reply reset_paper(const web::Request& request);
  web::Reply clear_priorities(const web::Request& request);

 private:
  std::string account() const;

  PositionControlParts parts_;
};

// Registers the position routes, "/api/positions/close-all", "/api/buy-pause",
// "/api/paper/reset" and "/api/priorities/clear".
void register_position_routes(web::Router& router, PositionControls& controls);

}  // namespace tavrin
