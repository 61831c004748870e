// The paper market's calls into the seven-role entry team, behind a narrow interface so that
// the paper market's sources do not take in the team's headers.
//
// Thread-safety: as `BotTeam` (no state of its own; the team takes the ledger's and the
// review-phase cache's locks inside).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent_team/market_source.h"
#include "platform/clock.h"
#include "platform/json.h"

namespace tavrin {

class ActivityRecord;
class BotTeam;
class ReviewPhaseCache;

// A team writing to `ledger` on `clock` with its own phase cache; all three must outlive it.
std::shared_ptr<const BotTeam> make_bot_team(const ActivityRecord& ledger, const Clock& clock,
                                             ReviewPhaseCache& phases);

// The inputs of one paper entry review; `pricing` is {cost, quantity, fill_price, fee,
// proceeds, stop_budget}.
struct PaperTeamCall {
  const std::string& mint;
  const Json& settings;
  double cash = 0.0;
  double equity = 0.0;
  const std::vector<std::string>& held;
  double daily_loss = 0.0;
  const Json& pricing;
  const std::vector<Json>& holdings;
  const Json& correlation;  // a text id, else a fresh one
};

// `BotTeam::entry` on the paper fill estimate: the review id, or ValueError with the refusal.
std::string paper_team_entry(const BotTeam& team, const MarketSource& market, const PaperTeamCall& call);

// `BotTeam::record_exit` with {quantity, estimated_proceeds}; never fails.
void paper_team_record_exit(const BotTeam& team, const std::string& account, const std::string& mint,
                            const std::string& reason, double quantity, double estimated_proceeds) noexcept;

}  // namespace tavrin
