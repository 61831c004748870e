// The live exit monitor: about once a second one pass (`manage`) over every live position. It
// polls the pending live buy, hands the held mints to the sell-quote audit, settles pending
// partial and full sells and applies the exit rules (stop, the net-of-cost target, bearish
// TheStrat and EMA 9/21 signals, the exit brain) to fresh validated quotes. A triggered exit
// sells the whole holding and is accounted only once the chain confirmed it
// (`finalize_confirmed_exit`): verified profit from both legs' transaction deltas, an
// explicitly estimated one otherwise, the live CLOSE row, the calibration feed, the rotation
// cache and the exit memory. `close_position` is the dashboard's manual full close.
//
// A sent sell is never forgotten: the pending-sell fields are set as soon as the executor
// returned a signature, so whatever fails afterwards (confirmation, accounting) the next pass
// confirms that sell instead of selling again, and books it. A CLOSE row already journaled for
// a sell signature is never written twice. A position whose fill accounting is not verified
// yet still gets its stop check on the quote; only the other exit rules wait for it.
//
// Confirmation waits of pending full sells and of sells the monitor just sent run on the
// monitor's confirmation worker ("live-exit-confirmations"), which holds the mint's claim
// until it is done: a slow confirmation never holds up the stop checks of other positions.
//
// Thread-safety: thread-safe. `manage` runs on the exit-monitor thread; `close_position` and
// `finalize_confirmed_exit` on request threads. One mint is handled at a time: every handler
// claims it in the engine's `pending_exits` under the entry lock first. Rows are read and
// written under the entry lock only; network calls run without it. The worker's queue is
// guarded by `queue_lock_` (a leaf).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent_engine/live_exits.h"
#include "platform/json.h"

namespace tavrin {

class LiveAgentEngine;
class LiveBuyBook;
class LivePositionServices;
class Storage;

inline constexpr const char* SELL_ALREADY_PENDING_TEXT =
    "A sell is already pending for this token. Check confirmation before submitting again.";
inline constexpr const char* CLOSE_PENDING_MESSAGE =
    "Sell submitted; confirmation pending. Position remains tracked; do not retry.";

// (expected proceeds - cost) / cost of the mark, with 0.5 % exit slippage and the sell's fee:
// sell fee USD = (priority fee + 0.000005) x SOL price; the profit fraction when the cost is
// not positive.
double live_net_return(double position_value_usd, double cost_usd, double profit_fraction, double priority_fee,
                       double sol_price);

class LiveExitMonitor final : public LiveExitActions {
 public:
  LiveExitMonitor(LiveAgentEngine& engine, LiveBuyBook& buys, LivePositionServices& services, Storage& storage);
  // Waits for the confirmation in progress, drops the queued ones (their claims released).
  ~LiveExitMonitor() override;
  LiveExitMonitor(const LiveExitMonitor&) = delete;
  LiveExitMonitor& operator=(const LiveExitMonitor&) = delete;

  // One exit-monitor pass.
  void manage();

  // LiveExitActions.
  void finalize_confirmed_exit(const std::string& mint, const Json& row, const std::string& signature, double price,
                               const std::string& reason, double pnl_pct) override;
  std::optional<Json> close_position(const std::string& mint, const std::string& reason) override;

  // Waits until the confirmation worker has nothing queued or running (tests, benches).
  void drain_confirmations();

 private:
  struct Confirmation {
    std::string mint;
    std::string signature;
    double timeout = 2.0;
    bool fresh = false;  // the sell was just sent (its first wait)
  };

  void handle(const std::string& mint, const Json& settings, bool& handed_over);
  // The pending full sell of `mint`: one confirmation wait, then finalise or clear.
  void confirm_pending_sell(const std::string& mint, const std::string& signature, double timeout, bool fresh);
  void release(const std::string& mint);
  void enqueue(Confirmation job);
  void worker();
  // Writes `fields` into the tracked row of `mint` when it is still the position of `signature`.
  void update_row(const std::string& mint, const std::string& signature, const Json& fields);
  void clear_pending_sell(const std::string& mint);

  LiveAgentEngine& engine_;
  LiveBuyBook& buys_;
  LivePositionServices& services_;
  Storage& storage_;

  std::mutex queue_lock_;
  std::condition_variable queue_cv_;
  std::deque<Confirmation> queue_;  // guarded by queue_lock_
  bool busy_ = false;               // guarded by queue_lock_
  bool stopping_ = false;           // guarded by queue_lock_
  std::thread worker_;
};

}  // namespace tavrin
