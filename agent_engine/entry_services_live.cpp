/*
 * Turns the questions of the entry hand-off into calls on the market, the entry team, the rotation
 * rule, the executor and storage. What it adds is what a caller would otherwise have to assemble:
 * one lock held over several reads, the argument structs of the team's rooms and the inputs of the
 * daily loss calculation. Optional hooks are tested at the moment of the call, so an unset one
 * leads to a fixed answer or an exception. Nothing is caught here: a component's failure reaches
 * the caller as it was raised.
 */
#include "agent_engine/entry_services_live.h"

#include <ctime>
#include <mutex>

#include "agent_engine/live_buy.h"
#include "agent_engine/live_market_adapter.h"
#include "agent_team/eight_bots.h"
#include "execution_and_paper/executor.h"
#include "market_data/entry_market.h"
#include "market_data/live_market.h"
#include "platform/errors.h"
#include "trading_core/entry_controls.h"
#include "trading_core/storage.h"
#include "trading_core/trade_policy.h"
#include "trading_core/trade_rotation.h"

namespace tavrin {

// Defined here so that users of the header do not pull in the adapters' headers. `entry_market()`
// hands out a reference to `reader`, which is valid only as long as the services object lives.
struct LiveEntryServices::Adapters {
  explicit Adapters(LiveMarket& market, Storage& storage) : reader(market), source(market), pending(storage) {}
  LiveMarketEntryReader reader;
  LiveMarketAdapter source;
  PendingBuyFile pending;
};

// The adapters are built from `parts_`, not from the moved-from argument, so `parts_` must stay
// declared before `adapters_` in the class.
LiveEntryServices::LiveEntryServices(LiveEntryParts parts)
    : parts_(std::move(parts)), adapters_(std::make_unique<Adapters>(parts_.market, parts_.storage)) {
  // `rotation_block` calls the getter without testing it, so a missing one is refused at
  // construction.
  if (!parts_.settings) {
    throw ValueError("The entry services need a settings getter");
  }
}

// Defaulted here, where `Adapters` is complete; `unique_ptr` could not delete it from the header.
LiveEntryServices::~LiveEntryServices() = default;

EntryMarket& LiveEntryServices::entry_market() { return adapters_->reader; }

std::optional<double> LiveEntryServices::sol_price_usd() { return parts_.market.sol_price_usd(); }

double LiveEntryServices::cached_sol_price_usd() { return parts_.market.cached_sol_price_usd(); }

MomentumInputs LiveEntryServices::momentum_inputs(const std::string& mint) {
  MomentumInputs inputs;
  // Held over all three steps, so that the token and its price points belong to the same market
  // state.
  std::lock_guard market_lock(parts_.market.lock);
  inputs.token = parts_.market.token_copy(mint);
  // An unknown mint skips the refresh only; its history is still read and returned beside the
  // empty token.
  if (inputs.token) {
    parts_.market._refresh_minute_flow(*inputs.token);
  }
  inputs.history = parts_.market.history_for(mint);
  return inputs;
}

std::optional<std::string> LiveEntryServices::quality_problem(TokenRecord& token) {
  const LiveMarket::QualityVerdict verdict = parts_.market._quality_check(token);
  if (verdict.eligible) {
    return std::nullopt;
  }
  return verdict.reason;
}

bool LiveEntryServices::metered_allowance_exhausted() {
  return parts_.metered_allowance_exhausted ? parts_.metered_allowance_exhausted() : false;
}

std::optional<std::string> LiveEntryServices::env(std::string_view name) { return parts_.env.get(name); }

bool LiveEntryServices::entry_pause_running() { return parts_.pause.blocked(); }

std::optional<std::string> LiveEntryServices::rotation_block(const std::string& mint, const Json& setup) {
  // The settings are fetched anew for each call, so a change applies from the next check on.
  return parts_.rotation.block_reason(parts_.settings(), mint, setup);
}

void LiveEntryServices::invalidate_history(std::string_view account) { parts_.rotation.invalidate(account); }

PaperMarket* LiveEntryServices::paper_market() { return parts_.paper_market ? parts_.paper_market() : nullptr; }

Json LiveEntryServices::wallet_accounting(double sol_price) {
  const Json wallet = parts_.executor.cached_wallet_summary().to_json();
  // An unreadable journal raises: a wallet whose day cannot be read is never reported safe.
  const Json rows = parts_.storage.account_journal("live");
  LiveMarket& market = parts_.market;
  return daily_wallet_risk(
      wallet,
      TokenPriceLookup([&market](const std::string& mint) -> std::optional<double> {
        // An unknown mint and a token without a price both answer nothing, so the risk calculation
        // sees a missing price and not a price of 0.
        std::optional<TokenRecord> token = market.token_copy(mint);
        return token ? token->price : std::nullopt;
      }),
      Json(sol_price), rows, utc_day(parts_.clock.now_ms()));
}

Finding LiveEntryServices::rule_room(const Json& settings, const std::string& mint, bool approved,
                                     std::optional<double> daily_loss) {
  const std::vector<Finding> none;
  return parts_.team.rule.inspect(RuleInputs{settings, none, approved, mint, std::string("live"), daily_loss});
}

Finding LiveEntryServices::flow_room(const Json& token, const Json& setup) {
  return parts_.team.flow.inspect(FlowInputs{token, setup});
}

Json LiveEntryServices::entry_evidence(const std::string& mint, double amount_sol, double sol_price,
                                       const Json& settings, const TokenRecord& token) {
  // `LiveBuy::run` asks for the evidence before it takes the entry lock, so this refusal ends the
  // buy with no order sent.
  if (!parts_.entry_evidence) {
    throw ValueError(ENTRY_EVIDENCE_UNAVAILABLE);
  }
  return parts_.entry_evidence(mint, amount_sol, sol_price, settings, token);
}

std::string LiveEntryServices::team_entry(const LiveTeamCall& call) {
  // Holdings, route and evidence go in as pointers to the caller's objects, which must stay alive
  // until `entry` returns.
  return parts_.team.entry(EntryRequest{.market = adapters_->source,
                                        .mint = call.mint,
                                        .settings = call.settings,
                                        .cash = call.cash,
                                        .equity = call.equity,
                                        .positions = call.held,
                                        .daily_loss = call.daily_loss,
                                        .approved = call.approved,
                                        .pricing = nullptr,
                                        .holdings = &call.holdings,
                                        .correlation = call.correlation,
                                        .route = &call.route,
                                        .execution_evidence = &call.execution_evidence});
}

void LiveEntryServices::record_confirmed_buy(const ConfirmedBuy& buy) {
  // By now the buy is already confirmed on-chain. `LiveBuy::run` catches this error and keeps the
  // buy as pending instead of reporting it as failed.
  if (!parts_.record_confirmed_buy) {
    throw RuntimeError(CONFIRMED_BUY_RECORDER_UNAVAILABLE);
  }
  parts_.record_confirmed_buy(buy);
}

void LiveEntryServices::save_pending_buy(const Json& pending) { adapters_->pending.save(pending); }

void LiveEntryServices::clear_pending_buy() { adapters_->pending.clear(); }

}  // namespace tavrin
