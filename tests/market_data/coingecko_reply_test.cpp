/*
 * Checks how one CoinGecko market row is decoded: the four numeric fields fall back to zero unless
 * they hold a finite number, while rank and price stay the JSON that was sent.
 */
#include "market_data/coingecko_reply.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace tavrin {
namespace coingecko_reply_test {
namespace {

TEST(CoinGeckoReply, MarketRowNumbersReadAsZeroUnlessFinite) {
  struct Case {
    const char* what;
    Json value;
    double expected;
  };
  const std::vector<Case> cases{
      {"number", 2.5, 2.5},
      {"text number", "-1.25", -1.25},
      {"missing", Json(), 0.0},
      {"NaN text", "NaN", 0.0},
      {"Infinity text", "Infinity", 0.0},
      {"NaN value", std::numeric_limits<double>::quiet_NaN(), 0.0},
      {"list", Json::array({1}), 0.0},
      {"nested value", {{"value", "4"}}, 4.0},
  };
  for (const Case& c : cases) {
    Json row = {{"id", "x"}};
    for (const char* key : {"price_change_percentage_1h_in_currency", "price_change_percentage_24h", "total_volume",
                            "market_cap"}) {
      // A null value means the key is left out altogether, so the "missing" case tests an absent
      // key and not an explicit null.
      if (!c.value.is_null()) {
        row[key] = c.value;
      }
    }
    const CoinGeckoMarket coin = decode_coingecko_market(row);
    EXPECT_EQ(coin.change_1h_pct, c.expected) << c.what;
    EXPECT_EQ(coin.change_24h_pct, c.expected) << c.what;
    EXPECT_EQ(coin.volume_24h, c.expected) << c.what;
    EXPECT_EQ(coin.market_cap, c.expected) << c.what;
  }
}

TEST(CoinGeckoReply, TextsRankAndPrice) {
  const Json row = {{"id", "bitcoin"},
                   {"symbol", "btc"},
                   {"name", 5},
                   {"market_cap_rank", 1},
                   {"current_price", std::numeric_limits<double>::infinity()}};
  const CoinGeckoMarket coin = decode_coingecko_market(row);
  EXPECT_EQ(coin.id, "bitcoin");
  EXPECT_EQ(coin.symbol, "btc");
  // A name that is not text reads as no name and does not fail the row.
  EXPECT_EQ(coin.name, std::nullopt);
  EXPECT_EQ(coin.rank, Json(1));
  EXPECT_TRUE(coin.price.is_null());  // an infinite price is refused, not kept
  // This row has neither id nor symbol and still decodes; the text price is not turned into a
  // number.
  EXPECT_EQ(decode_coingecko_market(Json{{"current_price", "1.5"}}).price, Json("1.5"));  // as sent

  // Bad fields are tolerated one by one, but a row that is not an object throws.
  EXPECT_THROW(decode_coingecko_market(Json("not a coin")), TavrinError);
}

}  // namespace
}  // namespace coingecko_reply_test
}  // namespace tavrin
