// The market service as the trade recorder reads it (`RecorderMarket` of
// trading_core/trade_video.h): a token's quote fields and its completed one-minute candles.
//
// Thread-safety: thread-safe; each call holds `LiveMarket::lock` only while it copies (the
// candle series call takes the same re-entrant lock). Never keeps references into the
// registry.
#pragma once

#include "market_data/live_market.h"
#include "trading_core/trade_video.h"

namespace tavrin {

class LiveMarketRecorderSource final : public RecorderMarket {
 public:
  explicit LiveMarketRecorderSource(LiveMarket& market) : market_(market) {}

  RecorderQuote quote_copy(const std::string& mint) override;
  std::vector<Candle> completed_minute_bars(const std::string& mint, int64_t now_ms) override;

 private:
  LiveMarket& market_;
};

}  // namespace tavrin
