// `LivePaperCollaborators`: the paper market's checks and records bound to the real
// components. The rotation rule and its cache (`TradeRotation`, account "paper"), the Scout's
// quality gate and the final entry gate over the market service, the seven-role entry team and
// its exit-intent rows (`BotTeam`), the calibration (`ProbabilityLearning`) and the paper exit
// brain (`PositionBrain`) and the trade recorder (`TradeCapture`, account "paper").
//
// Failures: a calibration save that fails is logged and the exit goes on; `forget` lets the
// brain's save error through, and the paper market turns it into the warning "Exit memory
// could not be saved: <kind>" and goes on with the exit.
//
// Thread-safety: no state of its own; every call goes to a component that takes its own lock
// (market lock, rotation lock, calibration lock, brain lock, storage lock) inside, so it may
// be called with the paper lock and the account holder's lock held, which is how the paper
// market calls it. The referenced components must outlive it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent_team/market_source.h"
#include "agent_team/position_brain.h"
#include "agent_team/probability_learning.h"
#include "execution_and_paper/paper_market.h"
#include "market_data/entry_market.h"
#include "platform/clock.h"
#include "trading_core/trade_rotation.h"
#include "trading_core/trade_video.h"

namespace tavrin {

class BotTeam;
class LiveMarket;

// The market service as the entry team and the exit brain read it: token copies, candle bars
// and the Scout's recent trades, each copied under the market lock.
class PaperTeamMarket final : public MarketSource {
 public:
  explicit PaperTeamMarket(LiveMarket& market) : market_(market) {}
  std::optional<TokenRecord> token_copy(std::string_view mint) const override;
  CandleBars candle_bars(const std::string& mint, std::string_view label, bool completed,
                         std::optional<int64_t> now_ms) const override;

 private:
  LiveMarket& market_;
};

struct PaperCollaboratorParts {
  LiveMarket& market;
  TradeRotation& rotation;
  const BotTeam& team;
  ProbabilityLearning& calibration;
  PositionBrain& brain;  // the "paper" account's brain
  const Clock& clock;
  // The trade recorder, which gets every held position on each monitor pass.
  TradeCapture& recorder;
};

class LivePaperCollaborators final : public PaperCollaborators {
 public:
  explicit LivePaperCollaborators(PaperCollaboratorParts parts);
  LivePaperCollaborators(const LivePaperCollaborators&) = delete;
  LivePaperCollaborators& operator=(const LivePaperCollaborators&) = delete;

  std::optional<std::string> rotation_block(const Json& settings, const std::string& mint,
                                            const Json& entry_brain) override;
  void rotation_invalidate() override;
  std::optional<std::string> quality_problem(TokenRecord& token) override;
  EntryGateResult entry_gate(const std::string& mint, const Json& approval, int64_t now_ms) override;
  std::string team_review(const PaperTeamRequest& request) override;
  void record_exit(const std::string& mint, const std::string& reason, double quantity,
                   double estimated_proceeds) noexcept override;
  void record_outcome(const Json& outcome) noexcept override;
  Json position_review(const Json& position, const TokenRecord& token, const PriceHistory& history,
                       double net_return, int64_t entry_ms) override;
  void forget(const std::string& trade_id) override;
  void capture(const Position& position) override;

  // The brain key of a held position: its trade id, else "paper:" + mint (the key the paper
  // market forgets on a full close).
  static std::string brain_key(const Json& position);

 private:
  PaperCollaboratorParts parts_;
  PaperTeamMarket source_;
  LiveMarketEntryReader entry_reader_;
};

}  // namespace tavrin
