#include "agent_engine/live_market_adapter.h"

#include <memory>
#include <vector>

namespace tavrin {

std::optional<TokenRecord> LiveMarketAdapter::token_copy(std::string_view mint) const {
  return market_.token_copy(mint);
}

CandleBars LiveMarketAdapter::candle_bars(const std::string& mint, std::string_view label, bool completed,
                                          std::optional<int64_t> now_ms) const {
  CandleSnapshot snapshot = market_.candle_snapshot(mint, label, completed, now_ms);
  return snapshot.bars ? snapshot.bars : std::make_shared<const std::vector<Candle>>();
}

int64_t LiveMarketAdapter::discovery_generation() const { return market_.discovery_generation.load(); }

void LiveMarketAdapter::set_status(std::string_view mint, std::string_view status) {
  market_.set_status(mint, status);
}

}  // namespace tavrin
