/*
 * Joins the paper market to the entry team, turning loose JSON fill figures into the typed request
 * the team expects. One function builds the shared, read-only team. The other two take that team
 * on each call: one asks for a review before a paper entry, the other notes an exit afterwards. No
 * state is kept here between calls.
 */
#include "execution_and_paper/paper_team_bridge.h"

#include <optional>

#include "agent_team/eight_bots.h"
#include "platform/json_text.h"
#include "trading_core/activity_record.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

}  // namespace

std::shared_ptr<const BotTeam> make_bot_team(const ActivityRecord& ledger, const Clock& clock,
                                             ReviewPhaseCache& phases) {
  // The ledger is reached through a callable; its explicit reference return type matters, because
  // a deduced one would copy the whole ActivityRecord on each call.
  return std::make_shared<const BotTeam>(
      BotTeamOptions{.ledger = [&ledger]() -> const ActivityRecord& { return ledger; },
                     .clock = clock,
                     .phases = phases});
}

std::string paper_team_entry(const BotTeam& team, const MarketSource& market, const PaperTeamCall& call) {
  // The request below holds a pointer to this local, so it is valid only while `entry` runs. The
  // request is also marked approved here, not by the team.
  EntryPricing pricing;
  pricing.cost = number(member_or_null(call.pricing, "cost"));
  pricing.quantity = number(member_or_null(call.pricing, "quantity"));
  pricing.fill_price = number(member_or_null(call.pricing, "fill_price"));
  pricing.fee = number(member_or_null(call.pricing, "fee"));
  pricing.proceeds = maybe_number(member_or_null(call.pricing, "proceeds"));
  pricing.stop_budget = number(member_or_null(call.pricing, "stop_budget"));
  std::optional<std::string> correlation;
  // Null, non-text and empty ids all leave the optional unset.
  if (call.correlation.is_string() && !call.correlation.get<std::string>().empty()) {
    correlation = call.correlation.get<std::string>();
  }
  // The decision carries its route only as data; the team opens a fresh route under the
  // decision's correlation id, so the review's ledger rows still line up with the scan's.
  return team.entry(EntryRequest{.market = market,
                                 .mint = call.mint,
                                 .settings = call.settings,
                                 .cash = call.cash,
                                 .equity = call.equity,
                                 .positions = call.held,
                                 .daily_loss = call.daily_loss,
                                 .approved = true,
                                 .pricing = &pricing,
                                 .holdings = &call.holdings,
                                 .correlation = correlation,
                                 .route = nullptr,
                                 .execution_evidence = nullptr});
}

void paper_team_record_exit(const BotTeam& team, const std::string& account, const std::string& mint,
                            const std::string& reason, double quantity, double estimated_proceeds) noexcept {
  // The function is noexcept, so an exception escaping from here would terminate the process.
  try {
    team.record_exit(account, mint, reason, Json{{"quantity", quantity}, {"estimated_proceeds", estimated_proceeds}});
  } catch (...) {
    // `record_exit` swallows its own failures; only building its fields could throw.
  }
}

}  // namespace tavrin
