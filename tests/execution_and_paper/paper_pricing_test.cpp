/*
 * Prices simulated trades against loopback fakes of the quote service and the RPC node, on a clock
 * the tests move by hand. An estimate takes a cached route quote when one is usable and otherwise
 * falls back to a liquidity formula; once the model is started, it also queues a request for the
 * exact size. A worker step takes a queued entry, finds the token's decimals, fetches an order and
 * caches it, so a later estimate for the same size can use it. The order of calls therefore
 * matters: start, estimate, step, estimate again. Queue, cache and request budget are the state
 * these tests watch.
 */
#include "execution_and_paper/paper_pricing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kit/canned_replies.h"
#include "kit/fake_service.h"
#include "kit/market_setup.h"
#include "kit/paper_quote_fakes.h"
#include "kit/test_runtime.h"
#include "platform/errors.h"

namespace tavrin {
namespace paper_pricing_test {
namespace {

const std::string MINT = kit::numbered_mint("Pap", 1);

// The price is stamped one second before the clock's present time, so a token built just before an
// estimate passes the freshness check. A test that moves the clock far must build a new token or
// restamp the old one.
TokenRecord fresh_token(const kit::TestRuntime& rt, double price, std::optional<double> liquidity) {
  TokenRecord token;
  token.mint = Text(MINT);
  token.price = price;
  token.price_updated_at = const_cast<kit::TestRuntime&>(rt).clock().now_ms() - 1000;
  token.quote_validation_status = "validated";
  token.liquidity = liquidity;
  return token;
}

// A fill model on a test runtime, its worker stepped by hand, asking loopback fakes.
class PaperPricingTest : public ::testing::Test {
 protected:
  // The members below are built before this body runs, so the model already exists when its
  // addresses are set. The tests rely on it reading them later than its construction.
  PaperPricingTest() {
    rt.env().set("TAVRIN_JUPITER_URL", jupiter.base_url());
    rt.env().set("SOLANA_RPC_URL", rpc.base_url() + "/rpc");
    // The blanks around the key are deliberate: the worker test expects the header to carry the
    // trimmed text.
    rt.env().set("JUPITER_API_KEY", "  key-123  ");
    // This node knows the decimals of one mint. Tests that send other mints through the worker put
    // decimals on the token record or install a handler of their own.
    rpc.on("POST", "/rpc", kit::rpc_handler({{"getTokenSupply", kit::token_supply_method({{MINT, 6}})}}));
    // 1 USDC buys 100 tokens; 1 token sells for 0.01 USDC.
    jupiter.on("GET", "/swap/v2/order", kit::jupiter_order_echo([](const kit::RecordedRequest& request) {
                 // The rate is applied to raw units, which works because both sides have 6
                 // decimals here: 25 USDC is 25000000 raw, times 100 gives 2500000000 raw, or 2500
                 // tokens.
                 const long double amount = std::stold(request.param("amount"));
                 const bool buy = request.param("inputMint") == std::string(USDC_MINT);
                 return std::to_string(static_cast<unsigned long long>(buy ? amount * 100 : amount / 100));
               }));
  }

  // Advances the clock past the budget's spacing and steps the worker once.
  bool step() {
    rt.clock().advance_ms(2100);
    return pricing.work_once();
  }
  TokenRecord token(double price = 0.01, std::optional<double> liquidity = 10000.0) {
    return fresh_token(rt, price, liquidity);
  }

  // Order matters: the budget and the model use the runtime, so it is declared first. Destruction
  // runs backwards, which removes the model before the budget, the fakes and the runtime it works
  // with.
  kit::TestRuntime rt;
  kit::FakeService jupiter;
  kit::FakeService rpc;
  QuoteBudget budget{rt.clock()};
  // With false, start() lets estimates queue requests but leaves the fetching to work_once(), so
  // the queue counts in these tests cannot change behind their back.
  PaperPricing pricing{rt.runtime(), budget, PaperPricingOptions{false}};
  FillSettings fees;
};

TEST_F(PaperPricingTest, LiquidityEstimateOfABuyAndItsSell) {
  // The expected numbers follow from 100 USD against half of the 10000 USD liquidity: 100 / 5000
  // is 2 % slippage, so the price is 0.01 * 1.02 = 0.0102 and the output 100 / 0.0102 = 9803.92
  // tokens. The 0.3 % fee comes on top of the size, hence a cost of 100.30.
  const PaperFill buy = pricing.estimate(PaperSide::Buy, token(), 100.0, fees);
  EXPECT_EQ(buy.method, FillMethod::LiquidityEstimate);
  EXPECT_NEAR(buy.output, 9803.92, 0.005);
  EXPECT_NEAR(buy.fee_usd, 0.30, 1e-12);
  EXPECT_NEAR(buy.price, 0.0102, 1e-12);
  EXPECT_NEAR(buy.slippage_pct, 2.0, 1e-9);
  EXPECT_NEAR(buy.cost_usd(), 100.3, 1e-12);

  // Selling those tokens is worth 98.04 USD at the mark. Slippage is 98.04 / 5000 = 1.96 %, and
  // the value is divided by 1.0196, giving 96.154. The fee of 0.288 is taken out of the proceeds
  // here, where the buy added it to the cost.
  const PaperFill sell = pricing.estimate(PaperSide::Sell, token(), buy.output, fees);
  EXPECT_NEAR(sell.output, 96.154, 0.0005);
  EXPECT_NEAR(sell.fee_usd, 0.288, 0.0005);
  EXPECT_NEAR(sell.proceeds_usd(), 95.865, 0.0005);

  const Json json = buy.to_json();
  EXPECT_EQ(json["method"], "liquidity_estimate");
  EXPECT_EQ(json["route_fees_included"], false);
  EXPECT_DOUBLE_EQ(json["liquidity_usd"].get<double>(), 10000.0);
  EXPECT_EQ(json["side"], "buy");
  EXPECT_DOUBLE_EQ(json["additional_network_fee_usd"].get<double>(), 0.0);
  EXPECT_TRUE(pricing.pending().empty());  // the worker does not run: nothing is queued
}

TEST_F(PaperPricingTest, LiquidityGivenAsAMappingIsRead) {
  // The record goes through JSON because the typed field holds a plain number; the nested form can
  // be met only while parsing.
  Json record = to_json(token(0.01, std::nullopt));
  record["liquidity"] = {{"usd", 8000}};  // as some providers send it
  const TokenRecord mapped = token_from_json(record);
  EXPECT_DOUBLE_EQ(pricing.estimate(PaperSide::Buy, mapped, 100.0, fees).liquidity_usd, 8000.0);
}

TEST_F(PaperPricingTest, RefusalsCarryTheirMessages) {
  TokenRecord stale = token();
  stale.price_updated_at = rt.clock().now_ms() - 16000;
  TokenRecord conflict = token();
  // A conflict brings its own reason, which takes the place of the general waiting text behind the
  // same prefix.
  conflict.quote_validation_status = "conflict";
  conflict.quote_wait_reason = "Sources disagree";
  struct Case {
    const char* name;
    TokenRecord token;
    double size;
    double fee_pct;
    std::string message;
  };
  // NaN needs its own case because every ordered comparison with it is false, so a plain test for
  // size <= 0 would let it pass. The fee range leaves out its upper end: 100 percent is refused
  // like a negative fee.
  const std::vector<Case> cases = {
      {"stale", stale, 100, 0.3, "Paper pricing waiting for verified market data: Waiting for a fresh positive market quote"},
      {"conflict", conflict, 100, 0.3, "Paper pricing waiting for verified market data: Sources disagree"},
      {"zero size", token(), 0, 0.3, "Positive price and order size required for paper pricing"},
      {"nan size", token(), std::nan(""), 0.3, "Positive price and order size required for paper pricing"},
      {"no liquidity", token(0.01, std::nullopt), 100, 0.3,
       "Paper fill needs a fresh route quote or positive pool liquidity; no fixed slippage assumed"},
      {"fee 100", token(), 100, 100, "Paper fee must be between 0 and 100 percent"},
      {"negative fee", token(), 100, -1, "Paper fee must be between 0 and 100 percent"},
  };
  // An estimate that returns is recorded as a failure and the loop goes on, so one run reports
  // each case that misbehaves.
  for (const Case& c : cases) {
    try {
      pricing.estimate(PaperSide::Buy, c.token, c.size, FillSettings{c.fee_pct});
      ADD_FAILURE() << c.name << ": no refusal";
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), c.message) << c.name;
    }
  }
  // Settings may hold the fee as text, which is parsed; a missing key gives the default of 0.3
  // percent.
  EXPECT_DOUBLE_EQ(fill_settings(Json{{"paper_fee_pct", "0.5"}}).paper_fee_pct, 0.5);
  EXPECT_DOUBLE_EQ(fill_settings(Json::object()).paper_fee_pct, 0.3);
}

TEST(PaperPricingRawAmount, ExactShortestDecimalFlooredWithinBounds) {
  // The result must fit an unsigned 64-bit integer and be at least 1; anything else gives no
  // amount. Doubles just below 2^64 lie 2048 apart, so 1.8446744073709550e19 is stored as 2^64 -
  // 2048, and that integer is the expected text.
  const std::vector<std::tuple<double, int, std::optional<std::string>>> cases = {
      {25.0, 6, "25000000"},
      {1.5, 6, "1500000"},
      {1.005, 3, "1005"},  // 1.005 * 1000 in binary is 1004.999...: the decimal text decides
      {0.1, 9, "100000000"},
      {1.23456789, 6, "1234567"},  // floored
      {1e-7, 6, std::nullopt},     // rounds down to zero
      {18446744073709551615.0, 0, std::nullopt},  // the double is 2^64, one past the bound
      {1.8446744073709550e19, 0, "18446744073709549568"},
      {1e300, 6, std::nullopt},
      {0.0, 6, std::nullopt},
      {-1.0, 6, std::nullopt},
  };
  for (const auto& [size, decimals, expected] : cases) {
    EXPECT_EQ(raw_order_amount(size, decimals), expected) << size << " at " << decimals;
  }
}

TEST_F(PaperPricingTest, WorkerFetchesExactSizeQuotesAndTheCacheServesThem) {
  // Estimates queue nothing until the model is started, even when no thread is involved.
  pricing.start();
  TokenRecord held = token();
  // The first estimate finds an empty cache, so it answers from liquidity at once and leaves a
  // request behind. It does not wait for the network.
  EXPECT_EQ(pricing.estimate(PaperSide::Buy, held, 25.0, fees).method, FillMethod::LiquidityEstimate);
  ASSERT_EQ(pricing.pending().size(), 1u);
  ASSERT_TRUE(step());

  const std::vector<kit::RecordedRequest> orders = jupiter.requests("/swap/v2/order");
  ASSERT_EQ(orders.size(), 1u);
  const kit::RecordedRequest& order = orders[0];
  EXPECT_EQ(order.param("inputMint"), std::string(USDC_MINT));
  EXPECT_EQ(order.param("outputMint"), MINT);
  EXPECT_EQ(order.param("amount"), "25000000");
  EXPECT_EQ(order.params.size(), 3u);  // no taker, no slippage
  EXPECT_EQ(order.header("user-agent"), "Tavrin paper quotes");
  EXPECT_EQ(order.header("x-api-key"), "key-123");
  EXPECT_EQ(order.header("accept"), "application/json");

  const std::vector<kit::RecordedRequest> supply = rpc.requests("/rpc");
  ASSERT_EQ(supply.size(), 1u);
  EXPECT_EQ(supply[0].json()["method"], "getTokenSupply");
  EXPECT_EQ(supply[0].json()["params"], Json::parse(R"([")" + MINT + R"(", {"commitment": "confirmed"}])"));
  // The quote service's key must not travel to the RPC node.
  EXPECT_EQ(supply[0].header("x-api-key"), "");

  // The buy is now priced by the route quote; the step above took 2.1 s, so it is still fresh.
  held.price_updated_at = rt.clock().now_ms();
  // The size has to be the same 25.0 as before, since a quote is fetched for an exact size.
  // 2500000000 raw units at 6 decimals are 2500 tokens, and 25 / 2500 gives the price of 0.01. A
  // route quote gets no paper fee on top.
  const PaperFill buy = pricing.estimate(PaperSide::Buy, held, 25.0, fees);
  ASSERT_EQ(buy.method, FillMethod::RouteQuote);
  EXPECT_DOUBLE_EQ(buy.output, 2500.0);
  EXPECT_DOUBLE_EQ(buy.fee_usd, 0.0);
  EXPECT_DOUBLE_EQ(buy.price, 0.01);
  const Json json = buy.to_json();
  EXPECT_EQ(json["source"], "Jupiter read-only exact-size quote");
  EXPECT_EQ(json["input_raw_amount"], "25000000");
  EXPECT_EQ(json["output_raw_amount"], "2500000000");
  EXPECT_EQ(json["token_decimals"], 6);
  EXPECT_EQ(json["venues"], Json::array({"Pump.fun Amm"}));

  // A sell of 1.5 tokens asks for 1.5 * 10^6 raw units; decimals come from the cache now.
  pricing.estimate(PaperSide::Sell, held, 1.5, fees);
  ASSERT_TRUE(step());
  EXPECT_EQ(jupiter.requests("/swap/v2/order").back().param("amount"), "1500000");
  EXPECT_EQ(jupiter.requests("/swap/v2/order").back().param("outputMint"), std::string(USDC_MINT));
  // Still one call after two worker steps: the decimals learned for the buy also served the sell.
  EXPECT_EQ(rpc.count("/rpc"), 1u);
}

TEST_F(PaperPricingTest, DecimalsOfTheTokenRecordSkipTheRpc) {
  pricing.start();
  TokenRecord with_decimals = token();
  // Nine decimals on the record overrule what the node would have said: 2 tokens become 2 * 10^9
  // raw units, where the node's 6 would give 2000000.
  with_decimals.set_extra("decimals", 9);
  pricing.estimate(PaperSide::Sell, with_decimals, 2.0, fees);
  ASSERT_TRUE(step());
  EXPECT_EQ(rpc.count("/rpc"), 0u);
  EXPECT_EQ(jupiter.requests("/swap/v2/order").back().param("amount"), "2000000000");

  TokenRecord boolean_decimals = token();
  boolean_decimals.set_extra("decimals", true);  // not a number of decimals: asked over RPC
  pricing.estimate(PaperSide::Sell, boolean_decimals, 3.0, fees);
  ASSERT_TRUE(step());
  EXPECT_EQ(rpc.count("/rpc"), 1u);
  // Three tokens at the node's 6 decimals. Had true been taken for the number 1, the amount would
  // have been 30.
  EXPECT_EQ(jupiter.requests("/swap/v2/order").back().param("amount"), "3000000");
}

TEST_F(PaperPricingTest, CachedQuoteUsabilityByAgeAndMarkMove) {
  struct Case {
    const char* name;
    int64_t age_ms;
    double price;
    bool used;
    bool queues_refresh;
  };
  // Being usable and being due for a refresh are separate decisions. At 3 s with an unmoved mark
  // the quote still prices the fill but is asked for again; at 4 s a move of 0.3 % already rules
  // it out, and at 6 s age alone does.
  const std::vector<Case> cases = {
      {"4 s old, moved 0.3 %", 4000, 0.01003, false, true},
      {"1 s old, moved 0.1 %", 1000, 0.01001, true, false},
      {"3 s old, unmoved", 3000, 0.01, true, true},
      {"6 s old", 6000, 0.01, false, true},
  };
  for (const Case& c : cases) {
    // A model of its own per case, its quote fetched at t0.
    QuoteBudget own_budget(rt.clock());
    PaperPricing model(rt.runtime(), own_budget, PaperPricingOptions{false});
    model.start();
    model.estimate(PaperSide::Buy, token(), 10.0, fees);
    // The time is read just before the fetch, so setting the clock to t0 + age_ms later gives the
    // cached quote exactly that age.
    const int64_t t0 = rt.clock().now_ms();
    ASSERT_TRUE(model.work_once()) << c.name;
    ASSERT_EQ(model.cached_count(), 1u) << c.name;
    rt.clock().set_ms(t0 + c.age_ms);
    // The token is built after the clock has moved, so its own price is one second old in each
    // case. What varies is the age of the quote and the distance between the marks.
    const PaperFill fill = model.estimate(PaperSide::Buy, token(c.price), 10.0, fees);
    EXPECT_EQ(fill.method == FillMethod::RouteQuote, c.used) << c.name;
    EXPECT_EQ(model.pending().size(), c.queues_refresh ? 1u : 0u) << c.name;
    if (c.used) {
      // The fill reports the mark at which the quote was fetched: in the second case the token
      // stands at 0.01001, but 0.01 is expected.
      EXPECT_DOUBLE_EQ(fill.to_json()["mark_price"].get<double>(), 0.01) << c.name;
    }
    rt.clock().set_ms(t0 + 60'000);
  }
}

TEST_F(PaperPricingTest, FailedKeyWaitsFifteenSeconds) {
  // A step returns true even when the fetch fails, since it did take an entry and use the budget;
  // the empty cache is what shows the failure.
  jupiter.reply("GET", "/swap/v2/order", kit::FakeReply::json(kit::jupiter_error(-1, "Route not found"), 400));
  pricing.start();
  pricing.estimate(PaperSide::Buy, token(), 10.0, fees);
  ASSERT_TRUE(step());
  EXPECT_EQ(pricing.cached_count(), 0u);
  const int64_t failed_at = rt.clock().now_ms();
  // The token is built anew for each estimate, because one price stamp would grow too old over
  // these 15 seconds and the estimate would be refused for that instead.
  rt.clock().set_ms(failed_at + 10'000);
  pricing.estimate(PaperSide::Buy, token(), 10.0, fees);
  EXPECT_TRUE(pricing.pending().empty());
  // The waiting time includes its end: at exactly 15 s the same key may be queued again.
  rt.clock().set_ms(failed_at + 15'000);
  pricing.estimate(PaperSide::Buy, token(), 10.0, fees);
  EXPECT_EQ(pricing.pending().size(), 1u);
}

TEST_F(PaperPricingTest, MalformedOrRefusedRepliesNeverPriceAFill) {
  struct Case {
    const char* name;
    std::function<Json(const kit::RecordedRequest&)> reply;
  };
  // A well-formed answer that echoes the request. The cases below spoil it in one place each, so a
  // rejection can be traced to that field; the last case replaces the whole reply.
  auto base = [](const kit::RecordedRequest& request) {
    kit::JupiterOrderFields order;
    order.input_mint = request.param("inputMint");
    order.output_mint = request.param("outputMint");
    order.in_amount = request.param("amount");
    order.out_amount = "1000000";
    return kit::jupiter_order(order);
  };
  auto with = [base](const char* key, Json value) {
    return [base, key, value](const kit::RecordedRequest& request) {
      Json reply = base(request);
      // A discarded value marks a key to be removed. Null would not do as the marker, because a
      // key present with null is a different reply from a missing key.
      if (value.is_discarded()) {
        reply.erase(key);
      } else {
        reply[key] = value;
      }
      return reply;
    };
  };
  const std::vector<Case> cases = {
      {"transaction present", with("transaction", "AQAB")},
      {"error code", with("errorCode", 1)},
      {"in amount differs", with("inAmount", "24999999")},
      {"in amount missing", with("inAmount", Json(Json::value_t::discarded))},
      {"input mint differs", with("inputMint", kit::WSOL_MINT)},
      {"output mint differs", with("outputMint", kit::WSOL_MINT)},
      {"out amount missing", with("outAmount", Json(Json::value_t::discarded))},
      {"out amount not numeric", with("outAmount", "12abc")},
      {"out amount fractional", with("outAmount", "1.5")},
      {"out amount zero", with("outAmount", "0")},
      {"out amount negative", with("outAmount", "-5")},
      {"out amount negative number", with("outAmount", -5)},
      {"out amount absurd", with("outAmount", "999999999999999999999999999999")},
      {"not an object", [](const kit::RecordedRequest&) { return Json::array(); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Each case gets its own runtime, clock and budget, so neither a reserved budget slot nor the
    // waiting time of a failed key carries over from the case before.
    kit::TestRuntime local;
    local.env().set("TAVRIN_JUPITER_URL", jupiter.base_url());
    local.env().set("SOLANA_RPC_URL", rpc.base_url() + "/rpc");
    jupiter.on("GET", "/swap/v2/order", [reply = c.reply](const kit::RecordedRequest& request) {
      return kit::FakeReply::json(reply(request));
    });
    QuoteBudget local_budget(local.clock());
    PaperPricing model(local.runtime(), local_budget, PaperPricingOptions{false});
    model.start();
    // Without liquidity the formula is out of reach, so a rejected quote must surface as an error
    // and cannot hide behind a fallback. The decimals on the record keep the RPC node out of it.
    TokenRecord bare = fresh_token(local, 0.01, std::nullopt);
    bare.set_extra("decimals", 6);
    // The refusal still queues the request; otherwise the worker step below would have nothing to
    // do.
    EXPECT_THROW(model.estimate(PaperSide::Buy, bare, 25.0, fees), ValueError) << c.name;
    const std::size_t before = jupiter.count("/swap/v2/order");
    ASSERT_TRUE(model.work_once()) << c.name;
    // The fake is shared by the cases and its count keeps growing, hence the difference. One more
    // request shows that the quote was fetched and then rejected for its content.
    EXPECT_EQ(jupiter.count("/swap/v2/order"), before + 1) << c.name;
    EXPECT_EQ(model.cached_count(), 0u) << c.name;
    try {
      model.estimate(PaperSide::Buy, bare, 25.0, fees);
      ADD_FAILURE() << c.name << ": priced without a route quote or liquidity";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Paper fill needs a fresh route quote or positive pool liquidity; no fixed slippage assumed")
          << c.name;
    }
  }
}

TEST_F(PaperPricingTest, QueueKeepsThirtyTwoAndHoldingEntriesDisplaceOthers) {
  pricing.start();
  // Thirty-two different mints, because entries of the same side, mint and role would replace each
  // other and the queue would not fill.
  for (int i = 0; i < 32; ++i) {
    TokenRecord other = token();
    other.mint = Text(kit::numbered_mint("Que", i));
    pricing.estimate(PaperSide::Buy, other, 10.0, fees);
  }
  ASSERT_EQ(pricing.pending().size(), 32u);
  const std::string first = pricing.pending().front().mint;

  TokenRecord holding = token();
  holding.set_extra("_quote_priority", "holding");
  // A full queue gives up its front entry for a holding, which joins at the back.
  pricing.estimate(PaperSide::Sell, holding, 100.0, fees);
  std::vector<PaperPricing::PendingView> queued = pricing.pending();
  ASSERT_EQ(queued.size(), 32u);
  EXPECT_NE(queued.front().mint, first);
  EXPECT_EQ(queued.back().role, QuoteRole::Holding);

  TokenRecord late = token();
  late.mint = Text(kit::numbered_mint("Late", 1));
  // An ordinary entry has no such right: with the queue full it is dropped, and what was waiting
  // stays.
  pricing.estimate(PaperSide::Buy, late, 10.0, fees);
  queued = pricing.pending();
  EXPECT_EQ(queued.size(), 32u);
  for (const auto& entry : queued) {
    EXPECT_NE(entry.mint, late.mint.str());
  }

  // A newer size of the same side, mint and role replaces the older one; another role stays.
  pricing.estimate(PaperSide::Sell, holding, 90.0, fees);
  int holding_sells = 0;
  for (const auto& entry : pricing.pending()) {
    if (entry.mint == MINT && entry.side == PaperSide::Sell) {
      ++holding_sells;
      EXPECT_DOUBLE_EQ(entry.size, 90.0);
    }
  }
  EXPECT_EQ(holding_sells, 1);
}

TEST_F(PaperPricingTest, WorkerServesHoldingFirstButLetsOneOtherThroughAfterThree) {
  pricing.start();
  std::vector<std::string> asked_for;
  jupiter.on("GET", "/swap/v2/order", [](const kit::RecordedRequest& request) {
    kit::JupiterOrderFields order;
    order.input_mint = request.param("inputMint");
    order.output_mint = request.param("outputMint");
    order.in_amount = request.param("amount");
    return kit::FakeReply::json(kit::jupiter_order(order));
  });
  // The ordinary buys are queued first, so serving in order of arrival would send them out before
  // the holdings.
  for (int i = 0; i < 2; ++i) {
    TokenRecord entry = token();
    entry.mint = Text(kit::numbered_mint("Ent", i));
    pricing.estimate(PaperSide::Buy, entry, 10.0, fees);
  }
  for (int i = 0; i < 5; ++i) {
    TokenRecord held = token();
    held.mint = Text(kit::numbered_mint("Keep", i));
    held.set_extra("_quote_priority", "holding");
    held.set_extra("decimals", 6);
    pricing.estimate(PaperSide::Sell, held, 10.0, fees);
  }
  // The buys carry no decimals, so the node must answer for their mints too; this handler gives 6
  // for whatever mint it is asked about.
  rpc.on("POST", "/rpc", kit::rpc_handler({{"getTokenSupply", [](const Json&) -> Json {
                                             return kit::rpc_context_value(Json{{"decimals", 6}});
                                           }}}));
  ASSERT_EQ(pricing.pending().size(), 7u);
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(step()) << "step " << i << " pending " << pricing.pending().size();
    const std::vector<kit::RecordedRequest> orders = jupiter.requests("/swap/v2/order");
    ASSERT_EQ(orders.size(), static_cast<std::size_t>(i + 1));
    const kit::RecordedRequest& last = orders.back();
    // A buy has USDC as its input, so the token is on the output side; a sell is the reverse.
    const std::string mint =
        last.param("inputMint") == std::string(USDC_MINT) ? last.param("outputMint") : last.param("inputMint");
    asked_for.push_back(mint.substr(0, 3));
  }
  // After three holdings in a row the first buy gets its turn. The two holdings left come next,
  // and the second buy goes last because no holding remains.
  const std::vector<std::string> expected = {"Kee", "Kee", "Kee", "Ent", "Kee", "Kee", "Ent"};
  EXPECT_EQ(asked_for, expected);
}

TEST_F(PaperPricingTest, BudgetRefusalLeavesTheQueueAlone) {
  pricing.start();
  // Taking the slot by hand stands for the other user of the shared budget. The clock is not moved
  // afterwards, so the worker finds no slot, returns false and keeps its entry for a later step.
  ASSERT_TRUE(budget.reserve_background_quote());  // another consumer just quoted
  pricing.estimate(PaperSide::Buy, token(), 10.0, fees);
  EXPECT_FALSE(pricing.work_once());
  EXPECT_EQ(pricing.pending().size(), 1u);
  EXPECT_EQ(jupiter.count("/swap/v2/order"), 0u);
}

TEST_F(PaperPricingTest, PreviewPricesBuyThenTheSellOfItsTokens) {
  // The sell side gets the quantity the buy produced, not the 100 USD: 9803.92 tokens bring back
  // 95.865 after slippage and fee.
  const Json audit = pricing.preview_round_trip(token(), 100.0, fees);
  EXPECT_EQ(audit["pricing_basis"], "Paper approximation");
  EXPECT_NEAR(audit["token_quantity"].get<double>(), 9803.92, 0.005);
  EXPECT_NEAR(audit["estimated_sell_proceeds_usd"].get<double>(), 95.865, 0.0005);
  EXPECT_EQ(audit["buy_quote"]["method"], "liquidity_estimate");
}

TEST(PaperPricingThread, StartedWorkerFetchesInTheBackground) {
  kit::TestRuntime rt;
  kit::FakeService jupiter;
  rt.env().set("TAVRIN_JUPITER_URL", jupiter.base_url());
  jupiter.on("GET", "/swap/v2/order",
             kit::jupiter_order_echo([](const kit::RecordedRequest&) { return std::string("5000000"); }));
  QuoteBudget budget(rt.clock());
  // Default options let start() run a real thread. The decimals are set on the token because this
  // test has no RPC fake.
  PaperPricing pricing(rt.runtime(), budget);
  TokenRecord token = fresh_token(rt, 0.01, 10000.0);
  token.set_extra("decimals", 6);
  pricing.start();
  pricing.start();  // once only
  EXPECT_TRUE(pricing.running());
  pricing.estimate(PaperSide::Buy, token, 10.0, FillSettings{});
  // The deadline uses the system's steady clock, since the runtime's clock stands still here and
  // would never reach it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (pricing.cached_count() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(pricing.cached_count(), 1u);
  // The runtime's clock has not moved since the fetch, so the quote is still fresh however long
  // the wait took. 5000000 raw units at 6 decimals are 5 tokens.
  const PaperFill fill = pricing.estimate(PaperSide::Buy, token, 10.0, FillSettings{});
  EXPECT_EQ(fill.method, FillMethod::RouteQuote);
  EXPECT_DOUBLE_EQ(fill.output, 5.0);
}

}  // namespace
}  // namespace paper_pricing_test
}  // namespace tavrin
