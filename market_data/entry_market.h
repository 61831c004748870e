// The market service as the entry checks read it (`EntryMarket` of trading_core/entry_gate.h):
// the token record, its completed one-minute bars and its accepted price points, copied
// together under the market lock.
//
// Thread-safety: thread-safe; each call holds `LiveMarket::lock` only while it copies (the
// candle series call takes the same re-entrant lock). Never keeps references into the
// registry.
#pragma once

#include "market_data/live_market.h"
#include "trading_core/entry_gate.h"

namespace tavrin {

class LiveMarketEntryReader final : public EntryMarket {
 public:
  explicit LiveMarketEntryReader(LiveMarket& market) : market_(market) {}

  std::vector<Candle> completed_minute_bars(const std::string& mint, int64_t now_ms) override;
  Copies entry_copies(const std::string& mint, int64_t now_ms) override;

 private:
  LiveMarket& market_;
};

}  // namespace tavrin
