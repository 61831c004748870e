// What the entry hand-off and the live buy ask of components outside the engine: the market
// service's copies and checks, the buy pause, the rotation rule, the paper market, the wallet
// accounting, the entry team's rooms, the live entry evidence, the recording of a confirmed
// buy and the pending-buy state file. The assembly binds them to the real components; the
// engine's tests answer them with fakes. Every method must be answered (nothing passes by
// default).
//
// Thread-safety: implementations are called from review threads at once, some of them with
// the engine's entry lock held (the submission veto, the entry team, the confirmed buy's
// bookkeeping): they may take the market lock, the rotation lock, the storage lock and
// their own locks inside, never the entry lock or the paper lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "market_data/market_interfaces.h"
#include "platform/json.h"
#include "trading_core/entry_gate.h"
#include "trading_core/models.h"
#include "trading_core/team_tables.h"
#include "trading_core/token_record.h"

namespace tavrin {

class PaperMarket;
class WorkRoute;

// A token copy (its one-minute flow refreshed on the copy) and the mint's price points, taken
// under one hold of the market lock. `token` is absent when the market does not know the mint.
struct MomentumInputs {
  std::optional<TokenRecord> token;
  PriceHistory history;
};

// The inputs of the entry team's unanimous check of a live buy.
struct LiveTeamCall {
  const std::string& mint;
  const Json& settings;  // the current settings mapping
  double cash = 0.0;
  double equity = 0.0;
  const std::vector<std::string>& held;   // mints of the live positions
  std::optional<double> daily_loss;       // the day's loss fraction
  bool approved = false;                  // the review's risk approved and action BUY
  const std::vector<Json>& holdings;      // the live position rows
  const std::string& correlation;         // the review's room_work_id
  WorkRoute& route;                       // the review route
  const Json& execution_evidence;         // the live entry evidence
};

// A buy confirmed on-chain, to be recorded as a live position.
struct ConfirmedBuy {
  std::string mint;
  double price = 0.0;  // the opportunity's price
  std::string signature;
  double amount_usd = 0.0;
  double amount_sol = 0.0;
  Json settings;  // the submission settings
  bool manual = false;  // a manual buy taken over from the trade route (no review fields)
};

class EntryServices {
 public:
  virtual ~EntryServices() = default;

  // ---- market service ----------------------------------------------------------------------

  // The final gate's and the entry approval's reads.
  virtual EntryMarket& entry_market() = 0;
  // The current SOL price in USD (cached up to 10 s; may fetch), or nothing.
  virtual std::optional<double> sol_price_usd() = 0;
  // The cached SOL price without fetching (0 when none).
  virtual double cached_sol_price_usd() = 0;
  virtual MomentumInputs momentum_inputs(const std::string& mint) = 0;
  // The execution-eligibility check on a token copy: a reason, or nothing.
  virtual std::optional<std::string> quality_problem(TokenRecord& token) = 0;
  // The stream allowance's snapshot says optional (metered) data is not allowed now.
  virtual bool metered_allowance_exhausted() = 0;
  // The environment value of a name (the market-data mode switches).
  virtual std::optional<std::string> env(std::string_view name) = 0;

  // ---- controls ------------------------------------------------------------------------------

  // The buy pause has time remaining.
  virtual bool entry_pause_running() = 0;
  // Why `mint` may not be entered now on `setup` with the current settings, or nothing.
  virtual std::optional<std::string> rotation_block(const std::string& mint, const Json& setup) = 0;
  // Drops the cached trade history of an account after an entry.
  virtual void invalidate_history(std::string_view account) = 0;

  // ---- paper ---------------------------------------------------------------------------------

  // The paper market now (a paper reset replaces it), or null when none is attached. The
  // storage guard is installed on the object itself.
  virtual PaperMarket* paper_market() = 0;

  // ---- live ----------------------------------------------------------------------------------

  // The live wallet's daily loss guard (`daily_wallet_risk` of the cached wallet summary, the
  // registry's prices, `sol_price`, the live journal and today's UTC date).
  virtual Json wallet_accounting(double sol_price) = 0;
  // The entry team's rule room on the submission settings (no findings so far).
  virtual Finding rule_room(const Json& settings, const std::string& mint, bool approved,
                            std::optional<double> daily_loss) = 0;
  // The entry team's flow room on a token mapping and the opportunity's setup.
  virtual Finding flow_room(const Json& token, const Json& setup) = 0;
  // The live entry evidence of a buy of `amount_sol`; ValueError ("Liquidity: ...") refuses.
  virtual Json entry_evidence(const std::string& mint, double amount_sol, double sol_price, const Json& settings,
                              const TokenRecord& token) = 0;
  // The seven roles' unanimous check: the correlation, or ValueError with the refusal.
  virtual std::string team_entry(const LiveTeamCall& call) = 0;
  // Records a confirmed buy as a live position (journal row, position row); raises when it
  // could not be recorded.
  virtual void record_confirmed_buy(const ConfirmedBuy& buy) = 0;
  // The pending-buy state file: written once a buy's signature exists, cleared when the buy
  // is settled; a failure raises.
  virtual void save_pending_buy(const Json& pending) = 0;
  virtual void clear_pending_buy() = 0;
};

}  // namespace tavrin
