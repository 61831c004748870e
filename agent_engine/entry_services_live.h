// `LiveEntryServices`: the entry hand-off's services bound to the real components: the market
// service (token copies, minute flow, quality gate, SOL price, the final gate's reads), the
// seven-role entry team (rule, flow and the unanimous check), the rotation rule and its cache,
// the buy pause, the executor's cached wallet with the live journal, and the pending-buy state
// file. Three parts come from the assembly as hook points: the live entry evidence (built on
// the swap executor's configuration), the recording of a confirmed buy and the stream
// allowance's snapshot. An unset evidence or recording hook refuses (a live buy is never made
// without them); an unset allowance hook means there is no metered allowance to exhaust.
//
// Thread-safety: no state of its own beyond the adapters; every call goes to a component that
// takes its own lock inside (market lock, rotation lock, pause lock, storage lock), so it may
// be called with the engine's entry lock held (entry lock -> market lock). The referenced
// components must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent_engine/entry_services.h"
#include "agent_engine/journal_times.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class BotTeam;
class EntryPause;
class LiveExecutor;
class LiveMarket;
class Storage;
class TradeRotation;

// The live entry evidence of a buy (ValueError "Liquidity: ..." refuses).
using EntryEvidenceHook = std::function<Json(const std::string& mint, double amount_sol, double sol_price,
                                             const Json& settings, const TokenRecord& token)>;
// Records a confirmed buy as a live position; raises when it could not.
using ConfirmedBuyHook = std::function<void(const ConfirmedBuy& buy)>;

inline constexpr const char* ENTRY_EVIDENCE_UNAVAILABLE = "Liquidity: live entry evidence unavailable";
inline constexpr const char* CONFIRMED_BUY_RECORDER_UNAVAILABLE = "Confirmed buy recording unavailable";

struct LiveEntryParts {
  LiveMarket& market;
  const BotTeam& team;
  TradeRotation& rotation;
  EntryPause& pause;
  LiveExecutor& executor;
  Storage& storage;
  const EnvStore& env;
  SettingsGetter settings;
  const Clock& clock;
  std::function<PaperMarket*()> paper_market = {};          // unset: no paper market attached
  std::function<bool()> metered_allowance_exhausted = {};   // unset: no allowance to exhaust
  EntryEvidenceHook entry_evidence = {};
  ConfirmedBuyHook record_confirmed_buy = {};
};

class LiveEntryServices final : public EntryServices {
 public:
  explicit LiveEntryServices(LiveEntryParts parts);
  ~LiveEntryServices() override;
  LiveEntryServices(const LiveEntryServices&) = delete;
  LiveEntryServices& operator=(const LiveEntryServices&) = delete;

  EntryMarket& entry_market() override;
  std::optional<double> sol_price_usd() override;
  double cached_sol_price_usd() override;
  MomentumInputs momentum_inputs(const std::string& mint) override;
  std::optional<std::string> quality_problem(TokenRecord& token) override;
  bool metered_allowance_exhausted() override;
  std::optional<std::string> env(std::string_view name) override;
  bool entry_pause_running() override;
  std::optional<std::string> rotation_block(const std::string& mint, const Json& setup) override;
  void invalidate_history(std::string_view account) override;
  PaperMarket* paper_market() override;
  Json wallet_accounting(double sol_price) override;
  Finding rule_room(const Json& settings, const std::string& mint, bool approved,
                    std::optional<double> daily_loss) override;
  Finding flow_room(const Json& token, const Json& setup) override;
  Json entry_evidence(const std::string& mint, double amount_sol, double sol_price, const Json& settings,
                      const TokenRecord& token) override;
  std::string team_entry(const LiveTeamCall& call) override;
  void record_confirmed_buy(const ConfirmedBuy& buy) override;
  void save_pending_buy(const Json& pending) override;
  void clear_pending_buy() override;

 private:
  struct Adapters;
  LiveEntryParts parts_;
  std::unique_ptr<Adapters> adapters_;
};

}  // namespace tavrin
