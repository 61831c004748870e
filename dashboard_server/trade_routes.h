// POST "/api/trade": the user's manual buy or sell of one token on the selected account.
//
// Everything runs in the request thread: the manual-sell reservation (a live sell claims the
// mint in the engine's pending-exit set for the whole request), the order checks in their
// fixed order, the forced quote refresh, then the paper market or the live executor and the
// booking of what was submitted. A manual order bypasses the automatic-entry vetoes (bot
// switch, buy pause, rotation, agent review) but not the account's own checks.
//
// A live buy holds the engine's pending live buy from just before its submission; once the
// executor returned its signature that record carries it (in memory and in the pending-buy
// file) until the buy is booked. A submitted live order is also recorded as in flight as soon
// as the executor returned its signature. When the booking fails afterwards the record stays, the reply says the order
// was sent and is being confirmed, and a second identical order (same mint and side) is
// refused while it stands, so a failure after submission never invites a double order.
//
// Money-moving controls refuse cross-origin calls (see `cross_origin_money_call`); the
// desktop session guard of the web shell runs before every route.
//
// Thread-safety: thread-safe. Locks, each for a short section and never across a network
// call: the engine's entry lock (reservation, the tracked row, marking a pending sale), the
// market lock inside the market service's copies, and `inflight_lock_` (a leaf) for the
// in-flight orders.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "dashboard_server/http_types.h"
#include "execution_and_paper/executor.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class Clock;
class EntryBook;
class LiveBuyBook;
class EnvStore;
class LiveExitActions;
class LiveMarket;
class PaperMarket;
class Storage;

// The engine's event function: (kind, message, symbol, bot, extra); never fails.
using ControlEventFn = std::function<void(const std::string& kind, const std::string& message,
                                          const std::string& symbol, const std::string& bot, const Json& extra)>;
using CurrentPaperMarketFn = std::function<std::shared_ptr<PaperMarket>()>;
// The wallet read with a forced refresh (the live sell's balance check).
using WalletRefreshFn = std::function<WalletView()>;

inline constexpr const char* SAME_ORIGIN_CONTROLS = "Same-origin controls only";
inline constexpr const char* MANUAL_BUY_PENDING_TEXT =
    "Another live buy was sent and is being confirmed; no order sent. Check confirmation before submitting again.";

// True when a state-changing call comes from another site: an `Origin` or a `Referer` that
// is present and is not our own origin, or `Sec-Fetch-Site` "cross-site".
bool cross_origin_money_call(const web::Request& request);

// A provider's error text as it may be shown: the configured secrets (the RPC address, API
// keys, the wallet key) removed, web addresses omitted and labelled values redacted.
std::string redact_provider_text(const EnvStore& env, std::string_view text);

struct ManualTradeParts {
  const Clock& clock;
  const EnvStore& env;
  LiveMarket& market;
  LiveExecutor& executor;
  EntryBook& entries;  // the engine's entry lock, live positions and pending exits
  LiveBuyBook& live_buys;  // the pending live buy a manual buy holds until it is booked
  Storage& storage;
  SettingsGetter settings;
  CurrentPaperMarketFn paper_market;
  ControlEventFn event;
  LiveExitActions& exits;
  WalletRefreshFn refreshed_wallet;
};

class ManualTrades {
 public:
  explicit ManualTrades(ManualTradeParts parts);
  ManualTrades(const ManualTrades&) = delete;
  ManualTrades& operator=(const ManualTrades&) = delete;

  // POST "/api/trade", the reservation around the order.
  web::Reply trade(const web::Request& request);

  // Signatures of submitted orders whose booking failed, by "<mint>|<side>".
  std::map<std::string, std::string> inflight() const;

 private:
  web::Reply order(const Json& body);
  web::Reply paper_order(const Json& body, const std::string& action, const std::string& mint, double amount_usd);
  web::Reply live_order(Json body, const std::string& action, const std::string& mint, double amount_usd,
                        const Json& token);

  ManualTradeParts parts_;

  mutable std::mutex inflight_lock_;
  std::map<std::string, std::string> inflight_;  // guarded by inflight_lock_; "" while submitting
};

// Registers POST "/api/trade".
void register_trade_routes(web::Router& router, ManualTrades& trades);

}  // namespace tavrin
