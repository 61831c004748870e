/*
 * Checks how quote_preview answers a paper-order preview: which clients may ask, which inputs
 * pass, and when the token's data is good enough to price. The fixture starts with a request and a
 * token that are accepted, and the tests change one condition at a time and read the status and
 * body. Each call goes through ask, which hands over the settings, a token lookup, the paper
 * pricing and the fixture's clock, so the age of a price is measured on that clock.
 */
#include "execution_and_paper/quote_preview.h"

#include <gtest/gtest.h>

#include "kit/market_setup.h"
#include "kit/test_runtime.h"

namespace tavrin {
namespace quote_preview_test {
namespace {

const std::string MINT = kit::numbered_mint("Prev", 1);
const std::string ORIGIN = "http://127.0.0.1:51874";

class QuotePreviewTest : public ::testing::Test {
 protected:
  QuotePreviewTest() {
    token.mint = Text(MINT);
    token.price = 0.01;
    // Two seconds old, well inside the 15000 ms limit that the last test probes.
    token.price_updated_at = rt.clock().now_ms() - 2000;
    token.quote_validation_status = "validated";
    token.liquidity = 10000.0;
  }

  PreviewRequest request(std::string amount = "100") const {
    PreviewRequest out;
    out.client_address = "127.0.0.1";
    out.server_origin = ORIGIN;
    out.mint = MINT;
    out.amount_usd = std::move(amount);
    return out;
  }
  PreviewReply ask(const PreviewRequest& req, const Json& settings = Json{{"account", "paper"}}) {
    // The lookup reads known and token when it is called, so a test can change either between two
    // asks without rebuilding anything.
    const TokenCopyLookup lookup = [this](const std::string& mint) -> std::optional<TokenRecord> {
      if (!known || mint != MINT) {
        return std::nullopt;
      }
      TokenRecord copy = token;
      copy.mint = Text();  // the route sets the mint on its copy itself
      return copy;
    };
    return quote_preview(req, settings, lookup, pricing, rt.clock());
  }

  kit::TestRuntime rt;
  // Members are initialised in declaration order: the budget needs rt's clock, and the pricing
  // needs both rt and the budget, so these three must keep this order.
  QuoteBudget budget{rt.clock()};
  PaperPricing pricing{rt.runtime(), budget, PaperPricingOptions{false}};
  TokenRecord token;
  bool known = true;
};

TEST_F(QuotePreviewTest, AnswersTheRoundTripWithMintAndRequestTime) {
  const PreviewReply reply = ask(request());
  ASSERT_EQ(reply.status, 200) << reply.body.dump();
  EXPECT_EQ(reply.body["mint"], MINT);
  // The request time is in seconds, whereas price_updated_at on the token is in milliseconds.
  EXPECT_DOUBLE_EQ(reply.body["quote_requested_at"].get<double>(), rt.clock().now_seconds());
  EXPECT_EQ(reply.body["pricing_basis"], "Paper approximation");
  // Of the 100 USD put in, about 95.865 comes back from an immediate sale, so the simulated round
  // trip costs about 4.135.
  EXPECT_NEAR(reply.body["estimated_sell_proceeds_usd"].get<double>(), 95.865, 0.0005);
  EXPECT_EQ(reply.body["note"], "Read-only preview. Paper fills are simulated; no live proceeds are guaranteed.");
}

TEST_F(QuotePreviewTest, RefusesClientsThatAreNotLocalOrSameOrigin) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::optional<std::string> origin;
    std::optional<std::string> fetch_site;
    int status;
    const char* error;
  };
  // Access depends on a literal loopback address and, when the headers are present, on their
  // values too. The origin is matched as exact text, so a trailing slash is enough to refuse it,
  // while a request with neither header passes.
  const std::vector<Case> cases = {
      {"no address is not local", std::nullopt, std::nullopt, std::nullopt, 403, "Local dashboard only"},
      {"lan address", "192.168.1.20", std::nullopt, std::nullopt, 403, "Local dashboard only"},
      {"loopback name", "localhost", std::nullopt, std::nullopt, 403, "Local dashboard only"},
      {"ipv6 loopback", "::1", std::nullopt, std::nullopt, 200, nullptr},
      {"cross-site", "127.0.0.1", std::nullopt, "cross-site", 403, "Same-origin preview only"},
      {"same-site fetch", "127.0.0.1", std::nullopt, "same-origin", 200, nullptr},
      {"other origin", "127.0.0.1", "http://evil.example", std::nullopt, 403, "Same-origin preview only"},
      {"origin with slash", "127.0.0.1", ORIGIN + "/", std::nullopt, 403, "Same-origin preview only"},
      {"own origin", "127.0.0.1", ORIGIN, std::nullopt, 200, nullptr},
  };
  for (const Case& c : cases) {
    PreviewRequest req = request();
    req.client_address = c.address;
    req.origin = c.origin;
    req.sec_fetch_site = c.fetch_site;
    const PreviewReply reply = ask(req);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // Accepted cases have no error text, so only their status is checked.
    if (c.error != nullptr) {
      EXPECT_EQ(reply.body, Json({{"error", c.error}})) << c.name;
    }
  }
}

TEST_F(QuotePreviewTest, LiveAccountAndBadInputs) {
  EXPECT_EQ(ask(request(), Json{{"account", "live"}}).status, 409);
  EXPECT_EQ(ask(request(), Json{{"account", "live"}}).body["error"], "This preview is for paper orders");
  // Settings without an account are refused just like a live one: a missing value does not count
  // as paper.
  EXPECT_EQ(ask(request(), Json::object()).status, 409);

  // Either field can fail alone, and both give the same message. "nan" needs its own case because
  // a number parser may accept it, and range comparisons with NaN are false.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> bad = {
      {MINT, "0"}, {MINT, "100001"}, {MINT, "abc"}, {MINT, "-5"}, {MINT, "nan"}, {MINT, std::nullopt},
      {std::string(51, 'A'), "100"}, {"", "100"}, {std::nullopt, "100"}};
  for (const auto& [mint, amount] : bad) {
    PreviewRequest req = request();
    req.mint = mint;
    req.amount_usd = amount;
    const PreviewReply reply = ask(req);
    EXPECT_EQ(reply.status, 400) << mint.value_or("<none>") << " " << amount.value_or("<none>");
    EXPECT_EQ(reply.body["error"], "Valid token and positive amount required");
  }
  // The upper bound is inclusive: 100000 passes, while 100001 above is refused.
  EXPECT_EQ(ask(request("100000")).status, 200);
}

TEST_F(QuotePreviewTest, WaitsForAFreshAcceptedPriceThenForQuoteOrLiquidity) {
  const std::string stale_price = "Waiting for a fresh accepted market price";
  known = false;
  EXPECT_EQ(ask(request()).body["error"], stale_price);
  known = true;
  token.quote_validation_status = "awaiting";
  EXPECT_EQ(ask(request()).body["error"], stale_price);
  token.quote_validation_status = "validated";
  // One millisecond past the limit. The same token at exactly 15000 ms gets through the age check
  // further down.
  token.price_updated_at = rt.clock().now_ms() - 15001;
  EXPECT_EQ(ask(request()).status, 409);
  token.price_updated_at.reset();  // a missing time counts as 0: far too old
  EXPECT_EQ(ask(request()).body["error"], stale_price);
  token.price_updated_at = rt.clock().now_ms() + 10;  // from the future
  EXPECT_EQ(ask(request()).body["error"], stale_price);

  // At exactly 15000 ms the price still counts as fresh, so the refusal moves on to the missing
  // liquidity. The different error text proves that the price check came first and passed.
  token.price_updated_at = rt.clock().now_ms() - 15000;
  token.liquidity.reset();
  const PreviewReply reply = ask(request());
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(reply.body["error"], "Waiting for a route quote or pool liquidity");
}

}  // namespace
}  // namespace quote_preview_test
}  // namespace tavrin
