// `LivePositionBinding`: the live position handling's services bound to the real components:
// the market service (SOL price, fresh quotes, price points, recent trades), the live exit
// brain ("position_brain_live.json", owned here), the entry team's exit-intent and review
// rows, the score calibration, the rotation cache, the buy pause, the trade recorder and the
// swap executor's read-only sell quotes (`PumpPortalSellQuotes`).
//
// Thread-safety: no state of its own beyond the brain (which has its lock); every call goes to
// a component that takes its own lock inside. The referenced components must outlive it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "agent_engine/live_position_services.h"
#include "agent_team/position_brain.h"

namespace tavrin {

class BotTeam;
class Clock;
class EntryPause;
class LiveMarket;
class PumpPortalExecutor;
class Storage;
class TradeCapture;
class TradeRotation;

class PumpPortalSellQuotes final : public LiveSellQuotes {
 public:
  explicit PumpPortalSellQuotes(PumpPortalExecutor& executor) : executor_(executor) {}
  bool has_quote_key() const override;
  Json estimate_full_sell_sol(const std::string& mint) override;
  void watch_quote_audits(const std::vector<std::string>& mints) override;

 private:
  PumpPortalExecutor& executor_;
};

struct LivePositionParts {
  LiveMarket& market;
  const BotTeam& team;
  ProbabilityLearning& calibration;
  TradeRotation& rotation;
  EntryPause& pause;
  TradeCapture& capture;
  Storage& storage;
  const Clock& clock;
  LiveSellQuotes* sell_quotes;  // null: the executor offers none
};

class LivePositionBinding final : public LivePositionServices {
 public:
  explicit LivePositionBinding(LivePositionParts parts);
  LivePositionBinding(const LivePositionBinding&) = delete;
  LivePositionBinding& operator=(const LivePositionBinding&) = delete;

  std::optional<double> sol_price_usd() override;
  std::optional<TokenRecord> fresh_token(const std::string& mint) override;
  Json exit_review(const LiveExitReviewCall& call) override;
  void forget_exit_memory(const std::string& key) override;
  void record_exit(const std::string& mint, const std::string& reason, const Json& fields) noexcept override;
  void record_outcome(const ClosedTrade& trade) noexcept override;
  void invalidate_live_history() override;
  void on_buy() override;
  void capture(const std::string& mint, const Json& row) noexcept override;
  LiveSellQuotes* sell_quotes() override { return parts_.sell_quotes; }

 private:
  LivePositionParts parts_;
  std::unique_ptr<MarketSource> source_;
  PositionBrain brain_;
};

}  // namespace tavrin
