// The scripted market of the end-to-end runs, checked through the real HTTP client and the
// real market service: its paths follow the script over time, its replies have the shapes
// our clients read, and a malformed mint that only the feeds carry never comes back in a
// request.
#include "kit/scripted_market.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kit/canned_replies.h"
#include "kit/fake_service.h"
#include "kit/market_setup.h"
#include "market_data/live_market.h"
#include "market_data/mint.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/http_client.h"
#include "trading_core/shared_settings.h"

namespace tavrin {
namespace scripted_market_test {
namespace {

constexpr int64_t T0 = 1'760'000'040'000;  // a whole minute
constexpr int64_t MINUTE = 60'000;

TEST(ScriptedMarketPricePath, StraightLinesBetweenPointsAndFlatOutside) {
  // At 5'000 the price is halfway between 1.0 and 2.0, so 1.5; from 10'000 to 20'000 both ends are
  // 2.0 and nothing moves. Outside the points the nearest end price holds, so -5'000 and 90'000
  // both give 1.0.
  const kit::PricePath path{{{0, 1.0}, {10'000, 2.0}, {20'000, 2.0}, {30'000, 1.0}}};
  struct Case {
    int64_t at;
    double price;
  };
  const Case cases[] = {{-5'000, 1.0}, {0, 1.0}, {5'000, 1.5}, {10'000, 2.0}, {15'000, 2.0},
                        {25'000, 1.5}, {30'000, 1.0}, {90'000, 1.0}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(path.at(c.at), c.price) << "at " << c.at;
  }
  // A path without points answers 0.0 instead of reading a first point that isn't there.
  EXPECT_EQ(kit::PricePath{}.at(0), 0.0);
  EXPECT_EQ(kit::PricePath::flat(3.0).at(123), 3.0);
}

TEST(ScriptedMarketPaperLoopScript, TrendsFallsConflictsAndCarriesOneMalformedMint) {
  // The wire tests lean on these properties. Were the malformed mint to pass the mint check, its
  // absence from the requests would no longer show that it had been filtered out.
  const auto script = kit::paper_loop_script();
  EXPECT_TRUE(is_valid_mint(script.trending.mint));
  EXPECT_TRUE(is_valid_mint(script.falling.mint));
  EXPECT_TRUE(is_valid_mint(script.conflicting.mint));
  EXPECT_FALSE(is_valid_mint(script.malformed_mint));
  EXPECT_GT(script.trending.price.at(16 * MINUTE), script.trending.price.at(0) * 1.05);
  EXPECT_LT(script.falling.price.at(7 * MINUTE), script.falling.price.at(0) * 0.95);
  // ASSERT ends the test here when there is no swap price, because the next line dereferences it.
  // The swap quote of 0.0036 against the pool price of 0.0030 is a ratio of 1.2, above the 1.1
  // asked for.
  ASSERT_TRUE(script.conflicting.swap_price.has_value());
  EXPECT_GT(script.conflicting.swap_price->at(0), script.conflicting.price.at(0) * 1.1);
  // Split pools farther apart than the 10 % a pool switch may move without confirmation.
  EXPECT_GT(script.conflicting.pool_spread, 0.1);
}

// Members are built in the order they are declared, so the script and the clock have to stay above
// the market made from them. The market keeps reading the clock afterwards: a test moves time with
// set_ms, and the next reply shows the script at clock time minus T0.
class ScriptedMarketWire : public ::testing::Test {
 protected:
  ScriptedMarketWire()
      : script(kit::paper_loop_script()), clock(T0), market(script.tokens(), clock, T0, {script.malformed_mint}) {}

  // Addresses are looked up by the name of the environment variable that would carry them; at()
  // throws on an unknown name, so a misspelt one fails the test at once.
  std::string url(const std::string& name) const { return market.environment().at(name); }

  kit::PaperLoopScript script;
  ManualClock clock;
  kit::ScriptedMarket market;
  CurlHttpClient http;
};

TEST_F(ScriptedMarketWire, DexScreenerBatchPricesFollowTheClock) {
  // Three mints are asked for but only two are scripted. The unknown one is left out of the reply
  // rather than returned as an empty row, so the rows below can be read by position.
  const std::string batch = url("TAVRIN_DEXSCREENER_URL") + "/tokens/v1/solana/" + script.trending.mint + "," +
                            script.falling.mint + ",UnknownMint1111111111111111111111111111111";
  const Json first = http.get_json(batch);
  ASSERT_TRUE(first.is_array());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]["baseToken"]["address"], script.trending.mint);
  // Prices travel as text, and here the text itself is compared: "0.0010" would fail although it
  // is the same number.
  EXPECT_EQ(first[0]["priceUsd"], "0.001");
  EXPECT_EQ(first[1]["priceUsd"], "0.002");

  clock.set_ms(T0 + 13 * MINUTE);
  const Json later = http.get_json(batch);
  // Thirteen minutes in, the riser stands 4 % above 0.001 and the faller 6 % below 0.002. The text
  // is turned into a number first, so trailing digits don't matter here.
  EXPECT_NEAR(std::stod(later[0]["priceUsd"].get<std::string>()), 0.00104, 1e-12);
  EXPECT_NEAR(std::stod(later[1]["priceUsd"].get<std::string>()), 0.00188, 1e-12);
}

TEST_F(ScriptedMarketWire, FeedsListEveryScriptedMintAndTheMalformedOne) {
  const Json profiles = http.get_json(url("TAVRIN_DEXSCREENER_URL") + "/token-profiles/latest/v1");
  std::vector<std::string> mints;
  for (const auto& row : profiles) {
    mints.push_back(row["tokenAddress"].get<std::string>());
  }
  // ElementsAre also fixes the order and the length, so a mint listed twice or a row too many
  // fails.
  EXPECT_THAT(mints, ::testing::ElementsAre(script.trending.mint, script.falling.mint, script.conflicting.mint,
                                            script.malformed_mint));
  // Listing a mint in a reply is not a request about it.
  EXPECT_EQ(market.requests_mentioning(script.malformed_mint), 0u);
}

TEST_F(ScriptedMarketWire, SwapQuotesBuyAndSellAgainstUsdcAtTheSwapPrice) {
  struct Case {
    std::string input, output, amount;
    double expected_out;
  };
  const std::string usdc = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
  // Amounts are raw units written as text, and each token here counts with 6 decimals: "25000000"
  // is 25 USDC.
  const Case cases[] = {
      // $25 buys 25,000 tokens at $0.001, 6 decimals.
      {usdc, script.trending.mint, "25000000", 25.0 / 0.0010 * 1e6},
      // The conflicting token is quoted at its swap price, not its DexScreener price.
      {usdc, script.conflicting.mint, "25000000", 25.0 / 0.0036 * 1e6},
      // 150,000 tokens at $0.002 are $300.
      {script.falling.mint, usdc, "150000000000", 300e6},
      // What the paper fill model never asks (SOL legs) gets no route.
      {kit::WSOL_MINT, script.trending.mint, "1000000000", 0.0},
  };
  for (const auto& c : cases) {
    const Json order = http.get_json(url("TAVRIN_JUPITER_URL") + "/swap/v2/order?inputMint=" + c.input +
                                     "&outputMint=" + c.output + "&amount=" + c.amount);
    EXPECT_EQ(order["inAmount"], c.amount);
    // An expected amount can have a fraction: 25 / 0.0036 * 1e6 is 6,944,444,444.4, so one raw
    // unit of slack covers the rounding. Quoted at the pool price of 0.0030 it would be about
    // 8,333,333,333, far outside that slack.
    EXPECT_NEAR(std::stod(order["outAmount"].get<std::string>()), c.expected_out, 1.0) << c.output;
  }
}

TEST_F(ScriptedMarketWire, AfterTheTurnPricesMoveByTheirFactorFromWhereTheyStood) {
  kit::ScriptedToken riser = script.trending;
  // The values are factors, not prices, and their times count from the turn, not from T0.
  riser.after_turn = kit::PricePath{{{0, 1.0}, {10'000, 1.05}}};
  kit::ScriptedMarket turned({riser, script.falling}, clock, T0);
  clock.set_ms(T0 + 13 * MINUTE);
  // The price has to be read before the turn, since it is the base the factors apply to: 0.00104
  // here, and 0.00104 * 1.05 = 0.001092 ten seconds later. What the script itself would have done
  // in those seconds no longer counts.
  const double at_turn = turned.dex_price(riser.mint);
  // The clock must stand at the wanted moment before this call, which starts the factor path at
  // zero.
  turned.turn();
  clock.set_ms(T0 + 13 * MINUTE + 10'000);
  EXPECT_NEAR(turned.dex_price(riser.mint), at_turn * 1.05, 1e-12);
  // A token without a path after the turn keeps its script.
  EXPECT_DOUBLE_EQ(turned.dex_price(script.falling.mint), script.falling.price.at(13 * MINUTE + 10'000));
  // Only the first turn counts.
  turned.turn();
  EXPECT_NEAR(turned.dex_price(riser.mint), at_turn * 1.05, 1e-12);
}

TEST_F(ScriptedMarketWire, SplitPoolsDisagreeAboveAndBelowEachOnANewPool) {
  const std::string batch = url("TAVRIN_DEXSCREENER_URL") + "/tokens/v1/solana/" + script.conflicting.mint;
  const Json before = http.get_json(batch);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_NEAR(std::stod(before[0]["priceUsd"].get<std::string>()), 0.0030, 1e-12);
  market.split_pools();
  // The list starts with the pool seen before the split, so the first split reply has to name a
  // new pool as well.
  std::vector<std::string> pools{before[0]["pairAddress"].get<std::string>()};
  for (int i = 0; i < 4; ++i) {
    // Each request for this mint moves on to the next pool, so the parity of i matches the side
    // only while nothing else asks for its price inside the loop. The candle request below doesn't
    // advance it.
    const Json reply = http.get_json(batch);
    ASSERT_EQ(reply.size(), 1u);
    // Even passes get the upper price and odd ones the lower: 0.0036 and 0.0024 lie 20 % either
    // side of 0.0030.
    EXPECT_NEAR(std::stod(reply[0]["priceUsd"].get<std::string>()), i % 2 == 0 ? 0.0036 : 0.0024, 1e-12) << i;
    const std::string pool = reply[0]["pairAddress"].get<std::string>();
    EXPECT_TRUE(is_valid_mint(pool)) << pool;
    EXPECT_THAT(pools, ::testing::Not(::testing::Contains(pool)));
    pools.push_back(pool);
    // The candle history answers for every pool of the token.
    const Json candles = http.get_json(url("TAVRIN_GECKOTERMINAL_URL") + "/api/v2/networks/solana/pools/" + pool +
                                       "/ohlcv/minute?limit=2");
    EXPECT_EQ(candles["data"]["attributes"]["ohlcv_list"].size(), 2u) << pool;
  }
  // The other tokens keep one pool.
  const Json trending = http.get_json(url("TAVRIN_DEXSCREENER_URL") + "/tokens/v1/solana/" + script.trending.mint);
  EXPECT_NEAR(std::stod(trending[0]["priceUsd"].get<std::string>()), 0.0010, 1e-12);
}

TEST_F(ScriptedMarketWire, CandleHistoryIsTheScriptedPathNewestFirst) {
  // Half a minute into minute 16, so the bar of that minute is still open and must not be listed.
  clock.set_ms(T0 + 16 * MINUTE + 30'000);
  const Json pools = http.get_json(url("TAVRIN_GECKOTERMINAL_URL") + "/api/v2/networks/solana/tokens/" +
                                   script.trending.mint + "/pools");
  ASSERT_EQ(pools["data"].size(), 1u);
  // The candle address needs a pool, not a mint, so the pool is looked up first, in two steps.
  const std::string pool = pools["data"][0]["attributes"]["address"].get<std::string>();
  const Json candles =
      http.get_json(url("TAVRIN_GECKOTERMINAL_URL") + "/api/v2/networks/solana/pools/" + pool + "/ohlcv/minute?limit=20");
  // Row 0 starts at minute 15 and each later row one minute earlier, so row 19 starts four minutes
  // before T0, where the path holds its first price.
  const Json& rows = candles["data"]["attributes"]["ohlcv_list"];
  ASSERT_EQ(rows.size(), 20u);
  // The newest completed bar started one minute before the current one.
  EXPECT_EQ(rows[0][0].get<int64_t>(), (T0 + 15 * MINUTE) / 1000);
  // Index 4 is the close. The bar ends one millisecond before minute 16, so that is where the path
  // is read.
  EXPECT_NEAR(rows[0][4].get<double>(), script.trending.price.at(16 * MINUTE - 1), 1e-12);
  // Bars before the breakout are flat at the base.
  EXPECT_DOUBLE_EQ(rows[19][1].get<double>(), 0.0010);
  EXPECT_GT(rows[0][0].get<int64_t>(), rows[1][0].get<int64_t>());
}

TEST_F(ScriptedMarketWire, RpcAnswersTokenSupplyOfScriptedMintsOnly) {
  const Json known = http.post_json(url("SOLANA_RPC_URL"),
                                    Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "getTokenSupply"},
                                         {"params", Json::array({script.trending.mint})}});
  // The same 6 decimals underlie the raw amounts of the swap quotes; the two have to agree.
  EXPECT_EQ(known["result"]["value"]["decimals"], 6);
  const Json unknown = http.post_json(url("SOLANA_RPC_URL"),
                                      Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "getTokenSupply"},
                                           {"params", Json::array({"UnknownMint1111111111111111111111111111111"})}});
  // The refusal comes as an error object inside a normal reply, so post_json returns it and the
  // code can be read.
  EXPECT_EQ(unknown["error"]["code"], -32602);
}

TEST(ScriptedMarketDiscovery, TheMarketServiceRegistersScriptedTokensAndNeverAsksForTheMalformedMint) {
  const auto script = kit::paper_loop_script();
  ManualClock clock(T0);
  kit::ScriptedMarket scripted(script.tokens(), clock, T0, {script.malformed_mint});
  kit::TempDir data;
  CurlHttpClient http;
  EnvStore env;
  SharedSettings settings;
  // Declared last and therefore destroyed first, while the clock, the client, the settings and the
  // scripted server it was opened with still exist.
  auto market = kit::open_market(kit::market_options(clock, env, data.path(), scripted.base_url(), http), settings);

  const auto result = market->refresh_now();
  EXPECT_TRUE(result.ok);
  {
    // The token table is read under the market's lock. The inner block releases it before the
    // refreshes further down.
    std::lock_guard guard(market->lock);
    for (const auto* token : {&script.trending, &script.falling, &script.conflicting}) {
      const auto* record = market->tokens_locked().find(token->mint);
      ASSERT_NE(record, nullptr) << token->symbol;
      ASSERT_TRUE(record->price.has_value()) << token->symbol;
      EXPECT_DOUBLE_EQ(*record->price, token->price.at(0)) << token->symbol;
    }
    EXPECT_EQ(market->tokens_locked().find(script.malformed_mint), nullptr);
  }
  // Shows that token prices really were requested; without this the zero count on the next line
  // could hold simply because nothing was asked.
  EXPECT_GT(scripted.dexscreener().count("/tokens/v1/solana/.*"), 0u);
  EXPECT_EQ(scripted.requests_mentioning(script.malformed_mint), 0u);

  // Once its pools split, the conflicting token's quotes disagree with the accepted one: the
  // market service keeps them out and holds the token in conflict, however often it asks.
  scripted.split_pools();
  for (int pass = 1; pass <= 6; ++pass) {
    // The clock moves before each refresh, from 2 s to 12 s after T0, so every pass runs at a new
    // time.
    clock.set_ms(T0 + pass * 2'000);
    market->refresh_now();
    std::lock_guard guard(market->lock);
    const auto* conflicting = market->tokens_locked().find(script.conflicting.mint);
    ASSERT_NE(conflicting, nullptr);
    // value_or turns a missing status into an empty text, which fails the comparison instead of
    // dereferencing an empty optional.
    EXPECT_EQ(conflicting->quote_validation_status.value_or(""), "conflict") << "pass " << pass;
    // The accepted price must stay at the 0.0030 from before the split: neither 0.0036 nor 0.0024
    // may replace it, nor may the price be dropped, which would read as 0.0.
    EXPECT_DOUBLE_EQ(conflicting->price.value_or(0.0), script.conflicting.price.at(0)) << "pass " << pass;
    EXPECT_EQ(market->tokens_locked().find(script.trending.mint)->quote_validation_status.value_or(""), "validated");
  }
}

}  // namespace
}  // namespace scripted_market_test
}  // namespace tavrin
