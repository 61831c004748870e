/*
 * Hands the entry checks their own copies of a mint's market data, so later market updates cannot
 * change what a check is working on.
 */
#include "market_data/entry_market.h"

#include <mutex>
#include <utility>

namespace tavrin {

std::vector<Candle> LiveMarketEntryReader::completed_minute_bars(const std::string& mint, int64_t now_ms) {
  std::lock_guard guard(market_.lock);
  return market_.candle_snapshot(mint, "1m", true, now_ms).bar_list();
}

EntryMarket::Copies LiveMarketEntryReader::entry_copies(const std::string& mint, int64_t now_ms) {
  std::lock_guard guard(market_.lock);
  Copies copies;
  // A mint without a record leaves `token` as constructed; bars and points are still read.
  if (const TokenRecord* record = std::as_const(market_).tokens_locked().find(mint)) {
    copies.token = *record;
  }
  copies.completed_bars = market_.candle_snapshot(mint, "1m", true, now_ms).bar_list();
  copies.points = market_.history_for(mint);
  return copies;
}

}  // namespace tavrin
