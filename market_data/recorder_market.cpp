/*
 * Answers the trade recorder's reads by value under the market lock: quote fields come from the
 * registry record, bars from a one-minute candle snapshot.
 */
#include "market_data/recorder_market.h"

#include <mutex>
#include <utility>

namespace tavrin {

RecorderQuote LiveMarketRecorderSource::quote_copy(const std::string& mint) {
  RecorderQuote quote;
  std::lock_guard guard(market_.lock);
  // A mint the registry does not hold gives back the default-constructed quote, not an error.
  if (const TokenRecord* record = std::as_const(market_).tokens_locked().find(mint)) {
    quote.price = record->price;
    if (record->price_updated_at) {
      // Milliseconds stay exact in a double up to 2^53.
      quote.price_updated_at = static_cast<double>(*record->price_updated_at);
    }
    quote.market_cap = record->market_cap;
    if (record->price_source) {
      quote.price_source = *record->price_source;
    }
    if (record->quote_validation_status) {
      quote.quote_validation_status = *record->quote_validation_status;
    }
  }
  return quote;
}

std::vector<Candle> LiveMarketRecorderSource::completed_minute_bars(const std::string& mint, int64_t now_ms) {
  std::lock_guard guard(market_.lock);
  // The returned vector is built before the guard releases the lock.
  return market_.candle_snapshot(mint, "1m", true, now_ms).bar_list();
}

}  // namespace tavrin
