/*
 * Checks the simulated market, the holder built around it and the seed setting that starts both.
 * The holder tests build a TavrinCity from a configuration and a seed, change its public state or
 * market directly, and read the outcome back through snapshot() or the event list. The market
 * tests drive SimulatedMarket alone and rely on its prices being a pure function of the seed. Code
 * that edits a holder's positions or coins takes its lock in a short scope that ends before the
 * next snapshot().
 */
#include "execution_and_paper/city.h"

#include <gtest/gtest.h>

#include "platform/env_store.h"

namespace tavrin {
namespace city_test {
namespace {

// The 80 candles matter below: the snapshot test reads indexes 78 and 79 as the last two closes.
Config twelve_by_eighty() {
  Config config;
  config.coin_count = 12;
  config.candle_count = 80;
  config.starting_cash = 2500.0;
  return config;
}

TEST(CityHolder, NewHolderSnapshotShowsStartingCashAndTwelveTickers) {
  TavrinCity city(twelve_by_eighty(), 42);
  const Json snap = city.snapshot();
  EXPECT_EQ(snap["tick"], 0);
  EXPECT_DOUBLE_EQ(snap["cash"].get<double>(), 2500.0);
  EXPECT_DOUBLE_EQ(snap["equity"].get<double>(), 2500.0);
  EXPECT_DOUBLE_EQ(snap["realized_pnl"].get<double>(), 0.0);
  EXPECT_DOUBLE_EQ(snap["daily_loss"].get<double>(), 0.0);
  EXPECT_TRUE(snap["positions"].empty());
  EXPECT_TRUE(snap["pipeline"].is_object() && snap["pipeline"].empty());
  ASSERT_EQ(snap["coins"].size(), 12u);
  // Compared as a sequence, so a reordered, missing or extra key fails too. Alphabetical order
  // would put cash first, so Json has to keep insertion order.
  const std::vector<std::string> keys = {"tick", "cash", "equity", "realized_pnl", "daily_loss", "positions",
                                         "pipeline", "coins"};
  std::vector<std::string> seen;
  for (const auto& item : snap.items()) {
    seen.push_back(item.key());
  }
  EXPECT_EQ(seen, keys);
  for (std::size_t i = 0; i < 12; ++i) {
    const Coin& coin = city.market.coins()[i];
    EXPECT_EQ(snap["coins"][i]["symbol"], std::string(SimulatedMarket::TICKERS[i]));
    // The change is a percentage over the last bar alone: closes of 100 and then 101 give 1.0.
    const double last = coin.candles[79].close;
    const double previous = coin.candles[78].close;
    EXPECT_DOUBLE_EQ(snap["coins"][i]["change"].get<double>(), (last - previous) / previous * 100.0);
    EXPECT_DOUBLE_EQ(snap["coins"][i]["price"].get<double>(), last);
  }
}

TEST(CityMarket, SyntheticBarsKeepTheirBounds) {
  SimulatedMarket market(3, 50, 7);
  ASSERT_EQ(market.coins().size(), 3u);
  for (const Coin& coin : market.coins()) {
    ASSERT_EQ(coin.candles.size(), 50u);
    EXPECT_GE(coin.candles.front().open, 0.5);
    EXPECT_LE(coin.candles.front().open, 500.0);
    for (std::size_t i = 0; i < coin.candles.size(); ++i) {
      const Candle& bar = coin.candles[i];
      EXPECT_EQ(bar.timestamp, static_cast<int64_t>(i));
      EXPECT_GE(bar.high, std::max(bar.open, bar.close));
      // The high may top the candle's body by at most 0.4 percent: a body top of 100 allows 100.4.
      // The tiny addend absorbs rounding.
      EXPECT_LE(bar.high, std::max(bar.open, bar.close) * 1.004 + 1e-12);
      EXPECT_LE(bar.low, std::min(bar.open, bar.close));
      EXPECT_GE(bar.volume, 700.0);
      EXPECT_LE(bar.volume, 1300.0);
      // No gaps between bars: each one opens exactly where the one before it closed.
      if (i > 0) {
        EXPECT_DOUBLE_EQ(bar.open, coin.candles[i - 1].close);
      }
    }
  }
  // A request for 20 coins is cut to 12 rather than refused.
  EXPECT_EQ(SimulatedMarket(20, 2, 1).coins().size(), 12u);
}

TEST(CityMarket, SameSeedGivesSamePricesOtherSeedOthers) {
  const SimulatedMarket a(12, 80, 42);
  const SimulatedMarket b(12, 80, 42);
  const SimulatedMarket c(12, 80, 43);
  EXPECT_EQ(a.coins(), b.coins());
  EXPECT_NE(a.coins().front().price, c.coins().front().price);
  TavrinCity one(twelve_by_eighty(), 42);
  TavrinCity two(twelve_by_eighty(), 42);
  EXPECT_EQ(one.snapshot()["coins"], two.snapshot()["coins"]);
}

TEST(CityMarket, ReferencePricesTakeOnlyPositiveReadableValues) {
  SimulatedMarket market(12, 5, 42);
  const double eth = *market.price("ETH");
  const double sol = *market.price("SOL");
  // Lower-case names match upper-case tickers and numeric text is read. Zero is not positive and
  // "abc" is not a number, so ETH and SOL keep their prices; an unknown name adds no coin.
  market.set_reference_prices(Json{{"btc", "2.5"}, {"eth", 0}, {"sol", "abc"}, {"xyz", 5}}, 1'700'000'000'000);
  EXPECT_DOUBLE_EQ(*market.price("BTC"), 2.5);
  EXPECT_DOUBLE_EQ(*market.price("ETH"), eth);
  EXPECT_DOUBLE_EQ(*market.price("SOL"), sol);
  EXPECT_EQ(market.find("XYZ"), nullptr);
  EXPECT_EQ(market.coins().size(), 12u);
  // Null and a list are ignored without throwing, and the earlier BTC price survives both.
  market.set_reference_prices(nullptr, 0);
  market.set_reference_prices(Json::array({1, 2}), 0);
  EXPECT_DOUBLE_EQ(*market.price("BTC"), 2.5);
}

TEST(CityHolder, PositionMarksRemarkEquityAndStayAfterClose) {
  TavrinCity city(twelve_by_eighty(), 42);
  const std::string mint = "Mint111111111111111111111111111111111111111";
  {
    std::lock_guard guard(city.lock());
    city.state.cash = 2000.0;
    Position position(mint, 0.01, 10000.0, 0.009, 0.012, 0.2);
    position.extras.set("trade_id", "t-1");
    city.state.positions.push_back(position);
    city.market.put(Coin(mint, 0.02));
  }
  Json snap = city.snapshot();
  // The position is valued at the market's 0.02, not at its own 0.01: 2000 + 10000 * 0.02 = 2200,
  // where the other price would give 2100.
  EXPECT_DOUBLE_EQ(snap["equity"].get<double>(), 2000.0 + 10000.0 * 0.02);
  EXPECT_DOUBLE_EQ(city.state.equity, 2200.0);
  // The added coin follows the twelve tickers, at index 12.
  ASSERT_EQ(snap["coins"].size(), 13u);
  EXPECT_EQ(snap["coins"][12]["symbol"], mint);
  EXPECT_DOUBLE_EQ(snap["coins"][12]["change"].get<double>(), 0.0);
  EXPECT_EQ(snap["positions"][0]["trade_id"], "t-1");

  snap["positions"][0]["quantity"] = 1.0;  // a copy: the position is unchanged
  EXPECT_DOUBLE_EQ(city.state.positions[0].quantity, 10000.0);

  {
    std::lock_guard guard(city.lock());
    city.state.positions.clear();
  }
  snap = city.snapshot();
  EXPECT_DOUBLE_EQ(snap["equity"].get<double>(), 2000.0);
  EXPECT_EQ(snap["coins"][12]["symbol"], mint);
  EXPECT_DOUBLE_EQ(snap["coins"][12]["price"].get<double>(), 0.02);
}

TEST(CityHolder, EventListKeepsTheNewestFiveHundred) {
  TavrinCity city(twelve_by_eighty(), 42);
  for (int i = 0; i < 520; ++i) {
    city.append_event(Json{{"id", i}});
  }
  // Ids 0 to 519 go in and the oldest 20 fall out, leaving 20 to 519. The last 120 of those are
  // 400 to 519, returned oldest first.
  EXPECT_EQ(city.events.size(), TavrinCity::MAX_EVENTS);
  EXPECT_EQ(city.events.front()["id"], 20);
  const std::vector<Json> recent = city.recent_events(120);
  ASSERT_EQ(recent.size(), 120u);
  EXPECT_EQ(recent.front()["id"], 400);
  EXPECT_EQ(recent.back()["id"], 519);
  EXPECT_EQ(city.recent_events(1000).size(), 500u);

  // A fresh holder (a paper reset) starts with an empty list; stopping keeps the old one's.
  city.stop();
  EXPECT_TRUE(city.stopped());
  EXPECT_EQ(city.events.size(), 500u);
  TavrinCity replacement(twelve_by_eighty(), 1'700'000'000);
  EXPECT_TRUE(replacement.recent_events(120).empty());
  EXPECT_DOUBLE_EQ(replacement.snapshot()["cash"].get<double>(), 2500.0);
}

TEST(CityHolder, SimSeedReadsWholeNumbersElse42) {
  // Surrounding blanks are trimmed, but the whole text must be an unsigned integer: "1.5" is not
  // cut to 1, and "-3" does not wrap to a huge value.
  const std::vector<std::pair<std::optional<std::string>, uint64_t>> cases = {
      {std::nullopt, 42}, {"7", 7}, {" 9 ", 9}, {"abc", 42}, {"1.5", 42}, {"-3", 42}};
  for (const auto& [text, expected] : cases) {
    EnvStore env;
    if (text) {
      env.set("SIM_SEED", *text);
    }
    EXPECT_EQ(sim_seed(env), expected) << text.value_or("<unset>");
  }
}

}  // namespace
}  // namespace city_test
}  // namespace tavrin
