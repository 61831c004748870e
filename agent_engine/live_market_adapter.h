// `LiveMarketAdapter`: the engine's view (`EngineMarket`) of the one `LiveMarket`.
//
// Thread-safety: as thread-safe as `LiveMarket`: every call copies under the market's lock.
// The priority marks are the ones installed with `set_priority_marks` (the watchlist's own
// adapter, wired at assembly before the engine starts; none means the market has no
// watchlist).
#pragma once

#include <atomic>

#include "agent_engine/engine_market.h"
#include "market_data/live_market.h"

namespace tavrin {

class LiveMarketAdapter final : public EngineMarket {
 public:
  explicit LiveMarketAdapter(LiveMarket& market) : market_(market) {}
  LiveMarketAdapter(const LiveMarketAdapter&) = delete;
  LiveMarketAdapter& operator=(const LiveMarketAdapter&) = delete;

  std::optional<TokenRecord> token_copy(std::string_view mint) const override;
  CandleBars candle_bars(const std::string& mint, std::string_view label, bool completed,
                         std::optional<int64_t> now_ms) const override;
  int64_t discovery_generation() const override;
  void set_status(std::string_view mint, std::string_view status) override;
  PriorityReviewMarks* priority_marks() override { return marks_.load(); }

  // Installs the watchlist's marks (once, at assembly).
  void set_priority_marks(PriorityReviewMarks* marks) { marks_.store(marks); }
  LiveMarket& market() const { return market_; }

 private:
  LiveMarket& market_;
  std::atomic<PriorityReviewMarks*> marks_{nullptr};
};

}  // namespace tavrin
