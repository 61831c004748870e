/*
 * Checks that an entry reader's copies for one token agree with each other: the record, its price
 * points and its finished minute bars. The test puts a record into the market, moves the clock by
 * hand while feeding quotes, then reads everything back at a chosen time.
 */
#include "market_data/entry_market.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "kit/market_fixture.h"

namespace tavrin {
namespace entry_market_test {
namespace {

const std::string MINT = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU";

class EntryMarketReaderTest : public kit::MarketTest<> {
 protected:
  void SetUp() override { open_market(market_options()); }

  // The record for MINT must be in the market before the first call, since the result of find is
  // dereferenced.
  void quote(double price, int64_t at) {
    clock.set_ms(at);
    std::lock_guard guard(market->lock);
    TokenRecord& record = *market->tokens_locked().find(MINT);
    record.price = price;
    record.price_updated_at = at;
    record.price_source = std::string(SOURCE_DEXSCREENER);
    market->_record_price(MINT, price, at);
  }
};

TEST_F(EntryMarketReaderTest, CopiesTheRecordCompletedBarsAndPointsTogether) {
  {
    std::lock_guard guard(market->lock);
    TokenRecord record;
    record.mint = MINT;
    record.symbol = "GATE";
    record.scout_checked_at = 1;
    market->tokens_locked().put(record);
  }
  // Starts at the next full minute, so the clock moves forward: from 90,000 ms this gives 120,000.
  const int64_t minute = (clock.now_ms() / 60'000 + 1) * 60'000;
  quote(1.00, minute + 1000);
  quote(1.01, minute + 30'000);
  quote(1.02, minute + 61'000);  // opens the next minute, still forming
  LiveMarketEntryReader reader(*market);
  const int64_t now = minute + 62'000;
  clock.set_ms(now);

  const EntryMarket::Copies copies = reader.entry_copies(MINT, now);
  EXPECT_EQ(copies.token.mint, MINT);
  EXPECT_EQ(copies.token.price, 1.02);
  EXPECT_EQ(copies.points.size(), 3u);
  // Three points but one bar: the quote at 61 s belongs to a minute that ends at 120 s, after now
  // at 62 s.
  ASSERT_EQ(copies.completed_bars.size(), 1u);
  EXPECT_EQ(copies.completed_bars[0].timestamp, minute);
  EXPECT_EQ(reader.completed_minute_bars(MINT, now), copies.completed_bars);

  const EntryMarket::Copies unknown = reader.entry_copies("UnknownMint", now);
  EXPECT_TRUE(unknown.token.mint.empty());
  EXPECT_TRUE(unknown.points.empty());
}

}  // namespace
}  // namespace entry_market_test
}  // namespace tavrin
