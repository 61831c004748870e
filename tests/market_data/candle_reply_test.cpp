/*
 * Hands decoders of candle replies well-formed and damaged JSON and checks what survives. Candle
 * rows are strict: one bad number drops the whole row, but the rows around it stay. GeckoTerminal
 * pools are looser, keeping an entry with its unusable fields empty. Birdeye replies are first
 * sorted by the shape of the body, and their items may then keep their labels even when the candle
 * itself is unusable. Rows are compared as short text, so a failed check prints the candles in
 * readable form.
 */
#include "market_data/candle_reply.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin {
namespace candle_reply_test {
namespace {

// Gives start:open/high/low/close/volume. Numbers use the stream's default six significant digits,
// so values in the cases must differ within that precision to be told apart.
std::string shown(const CandleRow& row) {
  std::ostringstream out;
  out << row.start_seconds << ':' << row.open << '/' << row.high << '/' << row.low << '/' << row.close << '/'
      << row.volume;
  return out.str();
}

// Puts a space after each row, the last included, so expected texts end in a space and an empty
// text means no rows.
std::string shown(const std::vector<CandleRow>& rows) {
  std::string out;
  for (const auto& row : rows) {
    out += shown(row) + " ";
  }
  return out;
}

TEST(CandleReply, RowsNeedSixFiniteJsonNumbers) {
  // JSON text cannot express NaN or infinity, so these values are placed directly into the JSON
  // objects.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Json rows;
    std::string expected;
  };
  // Lists are written with Json::array because a plain brace list of pairs that start with text
  // would turn into an object.
  const std::vector<Case> cases{
      {"rows in order, extra members ignored",
       Json::array({Json::array({120, 1, 2, 0.5, 1.5, 10, "x"}), Json::array({60, 1, 1, 1, 1, 0})}),
       "120:1/2/0.5/1.5/10 60:1/1/1/1/0 "},
      // Unlike the lenient readers, a candle takes no text numbers and no flags.
      {"text number", Json::array({Json::array({60, "1", 1, 1, 1, 1})}), ""},
      {"flag", Json::array({Json::array({60, true, 1, 1, 1, 1})}), ""},
      {"null", Json::array({Json::array({60, 1, nullptr, 1, 1, 1})}), ""},
      {"NaN value", Json::array({Json::array({60, 1, 1, nan, 1, 1})}), ""},
      {"nested junk", Json::array({Json::array({60, {{"value", 1}}, 1, 1, 1, 1}), Json::array({Json::array({1})})}),
       ""},
      {"too short", Json::array({Json::array({60, 1, 1, 1, 1})}), ""},
      {"row not a list", Json::array({"garbage", 7, Json::object()}), ""},
      {"rows not a list", Json{{"0", Json::array({60, 1, 1, 1, 1, 1})}}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(decode_candle_rows(c.rows)), c.expected) << c.what;
  }
  const double inf = std::numeric_limits<double>::infinity();
  // An infinity at either end of the number range, in the open or in the volume, drops its own row
  // only. The good row after them is still returned.
  EXPECT_EQ(shown(decode_candle_rows(Json::array({Json::array({60, inf, 1, 1, 1, 1}), Json::array({120, 1, 1, 1, 1, -inf}),
                                                  Json::array({180, 1, 1, 1, 1, 2})}))),
            "180:1/1/1/1/2 ");
}

TEST(CandleReply, GeckoTerminalPoolsAndCandles) {
  const Json pools = Json::parse(R"({"data": [
      {"attributes": {"address": "P1", "reserve_in_usd": "1500.5"},
       "relationships": {"base_token": {"data": {"id": "solana_M"}}, "quote_token": {"data": {"id": "solana_Q"}}}},
      {"attributes": {"address": 5, "reserve_in_usd": "NaN"}, "relationships": {"base_token": "junk"}},
      {"attributes": {"address": "", "reserve_in_usd": "1e400"}},
      "not a pool"]})");
  const std::vector<GeckoPool> decoded = decode_gecko_pools(pools);
  // The bare text entry also yields a pool, one with no fields, so positions in the result match
  // those in the reply.
  ASSERT_EQ(decoded.size(), 4u);
  EXPECT_EQ(decoded[0].base_token_id, "solana_M");
  EXPECT_EQ(decoded[0].quote_token_id, "solana_Q");
  EXPECT_EQ(decoded[0].address, "P1");
  // The reserve arrives as text and is read as a number, which a candle value would not be.
  EXPECT_EQ(decoded[0].reserve_usd, 1500.5);
  // Each damaged field reads as absent: a number or an empty text as address, a token that is not
  // an object, and reserves of NaN or 1e400, which is too large for a double.
  for (std::size_t i = 1; i < decoded.size(); ++i) {
    EXPECT_EQ(decoded[i].base_token_id, std::nullopt) << i;
    EXPECT_EQ(decoded[i].quote_token_id, std::nullopt) << i;
    EXPECT_EQ(decoded[i].address, std::nullopt) << i;
    EXPECT_EQ(decoded[i].reserve_usd, std::nullopt) << i;
  }
  // Data that is an object instead of a list, or a reply that is itself a list, gives no pools and
  // does not throw.
  EXPECT_TRUE(decode_gecko_pools(Json{{"data", {{"id", "x"}}}}).empty());
  EXPECT_TRUE(decode_gecko_pools(Json::array()).empty());

  // The rows sit three levels down, under data, attributes and ohlcv_list. When a level has the
  // wrong type, as in the check after this one, the result is empty.
  const Json candles = {{"data", {{"attributes", {{"ohlcv_list", Json::array({Json::array({60, 1, 2, 1, 2, 3})})}}}}}};
  EXPECT_EQ(shown(decode_gecko_candles(candles)), "60:1/2/1/2/3 ");
  EXPECT_EQ(shown(decode_gecko_candles(Json{{"data", "none"}})), "");
}

TEST(CandleReply, BirdeyeBodyShapesAndItems) {
  struct Case {
    const char* what;
    Json body;
    BirdeyeCandles::Shape shape;
  };
  // Success is judged first and must be the JSON value true; the text "true" and the number 1 fail
  // even with a proper items list. Only after that does a missing or mistyped list count as
  // unexpected. An empty list is still a valid answer.
  const std::vector<Case> cases{
      {"not a mapping", Json::array(), BirdeyeCandles::Shape::Unsuccessful},
      {"success missing", Json{{"data", {{"items", Json::array()}}}}, BirdeyeCandles::Shape::Unsuccessful},
      {"success as text", Json{{"success", "true"}, {"data", {{"items", Json::array()}}}},
       BirdeyeCandles::Shape::Unsuccessful},
      {"success as 1", Json{{"success", 1}, {"data", {{"items", Json::array()}}}}, BirdeyeCandles::Shape::Unsuccessful},
      {"items missing", Json{{"success", true}, {"data", Json::object()}}, BirdeyeCandles::Shape::Unexpected},
      {"items not a list", Json{{"success", true}, {"data", {{"items", "x"}}}}, BirdeyeCandles::Shape::Unexpected},
      {"items", Json{{"success", true}, {"data", {{"items", Json::array()}}}}, BirdeyeCandles::Shape::Items},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_birdeye_candles(c.body).shape, c.shape) << c.what;
  }

  // The first item is complete. The second has a text open, an empty currency, a number as address
  // and no type, to show that each field is judged separately. The third is no object.
  const Json body = {{"success", true},
                     {"data",
                      {{"items",
                        Json::array({{{"unix_time", 60}, {"o", 1}, {"h", 2}, {"l", 1}, {"c", 2}, {"v", 3},
                                      {"currency", "usd"}, {"address", "M"}, {"type", "1m"}},
                                     {{"unix_time", 120}, {"o", "1"}, {"h", 2}, {"l", 1}, {"c", 2}, {"v", 3},
                                      {"currency", ""}, {"address", 7}},
                                     "not an item"})}}}};
  const BirdeyeCandles decoded = decode_birdeye_candles(body);
  ASSERT_EQ(decoded.items.size(), 2u);  // the text item is left out
  // The row is present only when the time and the five values are usable numbers, so it has to be
  // checked before it is read.
  ASSERT_TRUE(decoded.items[0].row.has_value());
  EXPECT_EQ(shown(*decoded.items[0].row), "60:1/2/1/2/3");
  EXPECT_EQ(decoded.items[0].currency, "usd");
  EXPECT_EQ(decoded.items[0].address, "M");
  EXPECT_EQ(decoded.items[0].type, "1m");
  // A text open is no open; an empty currency text is kept (it names no currency the caller
  // accepts), a number where the address belongs is no address.
  EXPECT_FALSE(decoded.items[1].row.has_value());
  EXPECT_EQ(decoded.items[1].currency, "");
  EXPECT_EQ(decoded.items[1].address, std::nullopt);
  // A label that is absent from the item gives the same empty result as one of the wrong type.
  EXPECT_EQ(decoded.items[1].type, std::nullopt);
}

}  // namespace
}  // namespace candle_reply_test
}  // namespace tavrin
