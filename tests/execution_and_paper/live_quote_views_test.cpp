// Live entry evidence, the read-only round trip with its cache, the held position's live exit
// estimate and the preview queue, against the loopback cluster and swap service.
#include "execution_and_paper/live_quote_views.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "execution_and_paper/liquidity_routes.h"
#include "execution_and_paper/pumpportal_executor.h"
#include "execution_and_paper/quote_audit.h"
#include "kit/solana_fakes.h"
#include "platform/errors.h"
#include "trading_core/storage.h"
#include "trading_core/token_record.h"

namespace tavrin {
namespace live_quote_views_test {
namespace {

const std::string MINT = "FqUwnBMN1shpeqKVm7W5fN73tvrjVr19TQFFgkoFFzhq";

// One wallet against the cluster and the swap service on a manual clock.
struct QuoteRig {
  // Members are built in the order they stand here, and later ones take earlier ones: the runtime
  // uses the clock, the environment and the directory, the storage the directory and the clock,
  // and the swap service the cluster. Moving one above something it uses would hand it an object
  // that is not yet constructed.
  kit::TempDir dir;
  ManualClock clock{1'700'000'000'000};
  EnvStore env;
  Runtime runtime{clock, env, [this]() -> std::shared_ptr<HttpClient> { return make_http_client(env); }, dir.path()};
  Storage storage{dir.path(), clock};
  QuoteBudget budget{clock};
  kit::FakeSolanaCluster cluster;
  kit::FakeSwapService swap{cluster};
  solana::Keypair wallet = kit::test_wallet();
  std::unique_ptr<PumpPortalExecutor> executor;

  // The environment is filled before the executor is built, so the executor finds the loopback
  // addresses, the fee and the public key whether it reads them at construction or later. Passing
  // false leaves the key variable unset altogether, which is the case the keyless round trip
  // needs.
  explicit QuoteRig(bool with_key = true, std::string priority_fee = "0.0005") {
    env.set("SOLANA_RPC_URL", cluster.url());
    env.set("TAVRIN_JUPITER_URL", swap.url());
    if (with_key) {
      env.set("JUPITER_API_KEY", "jup-test-key");
    }
    env.set("PRIORITY_FEE_SOL", priority_fee);
    env.set("SOLANA_PUBLIC_KEY", wallet.public_key_base58());
    // The executor's sleep function moves the manual clock and returns at once: a wait of 0.5 s
    // becomes a jump of 500 ms. A wait inside the executor therefore costs no real time, but it
    // does age the quotes.
    executor = std::make_unique<PumpPortalExecutor>(
        PumpPortalExecutorParts{runtime, storage, budget, [this](double s) { clock.advance_ms(static_cast<int64_t>(s * 1000)); }});
  }
  // The age is subtracted from the clock, so 5100 gives a price 5.1 s old and -200 one stamped 0.2
  // s in the future. The stamp is fixed at the call, so advancing the clock afterwards ages the
  // record further.
  TokenRecord token(const std::string& status = "validated", int64_t age_ms = 0, double price = 0.0001) {
    TokenRecord record;
    record.mint = Text(MINT);
    record.price = price;
    record.price_updated_at = clock.now_ms() - age_ms;
    record.quote_validation_status = status;
    return record;
  }
  // Returns the text of the refusal, or an empty string when the evidence was accepted. An
  // exception other than ValueError passes through and fails the calling test.
  std::string refusal(const Json& settings, const TokenRecord& record, double sol = 0.1) {
    try {
      legacy_entry_evidence(*executor, MINT, sol, 200.0, settings, record, clock);
    } catch (const ValueError& error) {
      return error.what();
    }
    return "";
  }
};

TEST(LiveEntryEvidence, CarriesTheQuoteAsReadAndTheFeeBudget) {
  QuoteRig rig;
  // The price is 200 ms old, so its own stamp and the time of the evidence differ and the two
  // fields checked below cannot be mixed up unnoticed.
  const TokenRecord record = rig.token("validated", 200);
  const Json evidence =
      legacy_entry_evidence(*rig.executor, MINT, 0.1, 200.0, Json{{"take_profit_pct", 0.021}}, record, rig.clock);
  EXPECT_EQ(evidence["mode"], "legacy_route_checks");
  EXPECT_EQ(evidence["account"], "live");
  EXPECT_EQ(evidence["mint"], MINT);
  // The order value is the SOL size times the rate: 0.1 × 200 = 20 USD.
  EXPECT_DOUBLE_EQ(evidence["order_usd"].get<double>(), 20.0);
  EXPECT_DOUBLE_EQ(evidence["quoted_at"].get<double>(), rig.clock.now_seconds());
  EXPECT_EQ(evidence["quote_price"], 0.0001);
  EXPECT_EQ(evidence["price_updated_at"], *record.price_updated_at);
  // 2 × (0.0005 + 0.000005) / 0.1 + 0.01
  EXPECT_NEAR(evidence["fee_budget_fraction"].get<double>(), 0.0201, 1e-12);
  // No route was asked for at this stage, so the loss stays null instead of 0, which would read as
  // a measured loss of nothing.
  EXPECT_TRUE(evidence["round_trip_loss_fraction"].is_null());
  EXPECT_EQ(evidence["route_verified"], false);
  EXPECT_EQ(evidence["estimated"], true);
  EXPECT_EQ(evidence["source"],
            "Original market/plan/fee checks; execution route validated at submission; Jupiter preview optional");
}

TEST(LiveEntryEvidence, RefusesWithTheLiquidityTexts) {
  QuoteRig rig;
  const std::string fresh = "Liquidity: fresh validated market quote required";
  const std::string fees = "Liquidity: invalid fee/slippage configuration";
  const std::string target = "Liquidity: configured profit target does not cover the existing fee-budget estimate";
  TokenRecord other = rig.token();
  other.mint = Text("So1aMint11111111111111111111111111111111111");
  // The price is absent here, not zero; the case below expects the same refusal text as for a size
  // of 0.
  TokenRecord unpriced = rig.token();
  unpriced.price.reset();
  // An empty refusal marks a case that has to be accepted.
  struct Case {
    const char* name;
    Json settings;
    TokenRecord token;
    double sol;
    std::string refusal;
  };
  // At 0.1 SOL the fee budget is 0.0201, so a target of 0.021 covers it and 0.02, given or by
  // default, does not. The stale, unpriced, unsized, foreign-mint and bad-slippage rows leave the
  // target at that failing default, so their texts also pin the order: those checks come before
  // the target check.
  const Case cases[] = {
      {"fresh and covered", Json{{"take_profit_pct", 0.021}}, rig.token(), 0.1, ""},
      {"5.1 s old", Json::object(), rig.token("validated", 5100), 0.1, fresh},
      {"awaiting", Json::object(), rig.token("awaiting"), 0.1, fresh},
      {"0.2 s in the future", Json::object(), rig.token("validated", -200), 0.1, fresh},
      {"no price", Json::object(), unpriced, 0.1, "Liquidity: valid fixed size, price and SOL/USD rate required"},
      {"no size", Json::object(), rig.token(), 0.0, "Liquidity: valid fixed size, price and SOL/USD rate required"},
      {"another mint", Json::object(), other, 0.1, "Liquidity: token identity changed"},
      {"slippage 0", Json{{"slippage_pct", 0}}, rig.token(), 0.1, fees},
      {"slippage above 100", Json{{"slippage_pct", 100.5}}, rig.token(), 0.1, fees},
      {"slippage 100", Json{{"slippage_pct", 100}, {"take_profit_pct", 0.021}}, rig.token(), 0.1, ""},
      {"target equal to the fee budget floor", Json{{"take_profit_pct", 0.02}}, rig.token(), 0.1, target},
      {"default target 0.02 below it", Json::object(), rig.token(), 0.1, target},
      {"target as a percent", Json{{"take_profit_pct", 3}}, rig.token(), 0.1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig.refusal(c.settings, c.token, c.sol), c.refusal) << c.name;
  }
  // With this fee the sum would be 2 × (-0.001 + 0.000005) / 0.1 + 0.01 = -0.0099, a negative
  // budget that the 0.05 target would cover. The refusal has to come from the fee check itself,
  // before the target is compared.
  QuoteRig costly(true, "-0.001");
  EXPECT_EQ(costly.refusal(Json{{"take_profit_pct", 0.05}}, costly.token()), fees);
}

TEST(LiveRoundTrip, QuotesBuyThenSellOfWhatTheBuyReturns) {
  QuoteRig rig;
  RoundTripReader reader(rig.clock);
  const Json trip = reader.read_round_trip(*rig.executor, MINT, 0.1, 200.0, Json{{"slippage_pct", 15}});
  // The fake keeps requests in order of arrival, so index 0 is the buy and index 1 the sale. The
  // sale's amount has to be what the buy quote returned, which ties the second request to the
  // first reply.
  const auto orders = rig.swap.service().requests("/swap/v2/order");
  ASSERT_EQ(orders.size(), 2u);
  // The fake prices 1 lamport per 1000 raw units: 0.1 SOL buys 10^11 raw, which sell for 10^8 lamports.
  EXPECT_EQ(orders[0].query, "inputMint=So11111111111111111111111111111111111111112&outputMint=" + MINT +
                                 "&amount=100000000&slippageBps=1500");
  EXPECT_EQ(orders[1].query, "inputMint=" + MINT +
                                 "&outputMint=So11111111111111111111111111111111111111112&amount=100000000000&slippageBps=1500");
  // The key travels in a request header and appears in neither of the two query strings compared
  // above.
  EXPECT_EQ(orders[0].header("x-api-key"), "jup-test-key");
  EXPECT_EQ(trip["account"], "live");
  EXPECT_DOUBLE_EQ(trip["order_usd"].get<double>(), 20.0);
  EXPECT_DOUBLE_EQ(trip["input_sol"].get<double>(), 0.1);
  EXPECT_DOUBLE_EQ(trip["output_sol"].get<double>(), 0.1);
  // The reserve is two transactions at 0.0005 + 0.000005 SOL, plus 0.001 SOL, which is 1% of the
  // 0.1 SOL order: 0.00201 SOL in total.
  EXPECT_NEAR(trip["fee_reserve_sol"].get<double>(), 2 * 0.000505 + 0.001, 1e-15);
  // The fake returns as much SOL as went in, so the whole loss is the reserve: 0.00201 / 0.1 =
  // 0.0201, the same figure as the fee budget of the entry evidence.
  EXPECT_NEAR(trip["round_trip_loss_fraction"].get<double>(), (0.1 - 0.1 + 0.00201) / 0.1, 1e-12);
  EXPECT_EQ(trip["buy_router"], "iris");
  EXPECT_EQ(trip["sell_router"], "iris");
  EXPECT_EQ(trip["source"], "Jupiter quote-only round trip");
  // Nothing was sent to the cluster: both legs were quotes, and no transaction followed from them.
  EXPECT_TRUE(rig.cluster.sent().empty());

  // The smallest slippage still asks for one basis point.
  reader.read_round_trip(*rig.executor, MINT, 0.1, 200.0, Json{{"slippage_pct", 0.001}});
  // Index 2 is the buy of the second trip. 0.001% is a tenth of a basis point and would fall to 0
  // without a floor. The last 14 characters are exactly "&slippageBps=1", so a longer number such
  // as 10 would not match.
  const std::string query = rig.swap.service().requests("/swap/v2/order")[2].query;
  EXPECT_EQ(query.substr(query.size() - 14), "&slippageBps=1") << query;
}

TEST(LiveRoundTrip, ACachedTripServesForThreeSeconds) {
  QuoteRig rig;
  RoundTripReader reader(rig.clock);
  const Json settings{{"slippage_pct", 15}};
  const Json first = reader.read_round_trip(*rig.executor, MINT, 0.1, 200.0, settings);
  rig.clock.advance_ms(2900);
  // The whole object is compared, including its quote time, so a fresh trip 2.9 s later would
  // differ even at equal prices. The order count of 2 confirms it: one trip costs two orders.
  EXPECT_EQ(reader.read_round_trip(*rig.executor, MINT, 0.1, 200.0, settings), first);
  EXPECT_EQ(rig.swap.orders(), 2u);
  // Another rate is another key.
  reader.read_round_trip(*rig.executor, MINT, 0.1, 201.0, settings);
  EXPECT_EQ(rig.swap.orders(), 4u);
  rig.clock.advance_ms(200);  // 3.1 s after the first
  // The read at the other rate did not renew the first entry. That entry is now 2900 + 200 = 3100
  // ms old, past its three seconds, so this call makes a new trip with a later quote time.
  EXPECT_NE(reader.read_round_trip(*rig.executor, MINT, 0.1, 200.0, settings)["quoted_at"], first["quoted_at"]);
  EXPECT_EQ(rig.swap.orders(), 6u);
}

TEST(LiveRoundTrip, RefusesWithoutAKeyOrARouteThatMatches) {
  // A new reader for every call starts with an empty cache, so no case can be answered by a trip
  // that an earlier one stored.
  const auto refusal = [](QuoteRig& rig, double sol, const Json& settings) {
    RoundTripReader reader(rig.clock);
    try {
      reader.read_round_trip(*rig.executor, MINT, sol, 200.0, settings);
    } catch (const ValueError& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  QuoteRig keyless(false);
  EXPECT_EQ(refusal(keyless, 0.1, Json::object()),
            "Liquidity: Jupiter key is not loaded by the running executor; save it in API Keys or restart the rebuilt app");
  // The missing key is noticed before any request is made, so the service sees no order at all.
  EXPECT_EQ(keyless.swap.orders(), 0u);

  QuoteRig rig;
  EXPECT_EQ(refusal(rig, -1, Json::object()), "Liquidity: invalid fixed size or SOL/USD price");
  // 1e-10 SOL is positive and passes the first size check, but it is a tenth of a lamport and
  // leaves no whole unit to quote. Hence the second text, where -1 gets the first.
  EXPECT_EQ(refusal(rig, 1e-10, Json::object()), "Liquidity: invalid quote size, slippage or fee configuration");
  EXPECT_EQ(refusal(rig, 0.1, Json{{"slippage_pct", 101}}), "Liquidity: invalid quote size, slippage or fee configuration");
  struct Case {
    Json reply;
    std::string refusal;
  };
  // The replies fail at successive stages: an error field refuses even when an amount is present,
  // then the amounts have to be readable, then they have to fit the request. In the last two rows
  // the input amount and input mint are right, so the foreign output mint and the zero output are
  // what refuse them.
  const Case cases[] = {
      {Json{{"error", "no route"}}, "Liquidity: no usable read-only route quote"},
      {Json{{"errorCode", 1}, {"inAmount", "100000000"}}, "Liquidity: no usable read-only route quote"},
      {Json{{"inAmount", "x"}, {"outAmount", "5"}}, "Liquidity: route amounts unavailable"},
      {Json{{"inAmount", "100000000"},
            {"outAmount", "5"},
            {"inputMint", "So11111111111111111111111111111111111111112"},
            {"outputMint", "another"},
            {"router", "iris"}},
       "Liquidity: route identity/amount mismatch"},
      {Json{{"inAmount", "100000000"},
            {"outAmount", "0"},
            {"inputMint", "So11111111111111111111111111111111111111112"},
            {"outputMint", MINT},
            {"router", "iris"}},
       "Liquidity: route identity/amount mismatch"},
  };
  for (const Case& c : cases) {
    rig.swap.answer_orders_with(c.reply);
    EXPECT_EQ(refusal(rig, 0.1, Json::object()), c.refusal) << c.reply.dump();
  }
}

// ---- the held position's exit estimate -----------------------------------------------------

// A verified buy of 10^6 tokens (6 decimals) that cost 0.9 SOL at 100 USD per SOL; the fake
// quotes their sale at 1 SOL.
struct HeldRig : QuoteRig {
  // The cash delta is negative because SOL left the wallet: 0.9 SOL at the entry rate of 100 makes
  // a cost of 90 USD. The trade id is null on purpose, so the view has to fall back on the
  // signature.
  Json row{{"signature", "BuySig"},
           {"trade_id", nullptr},
           {"buy_tx_metadata_verified", true},
           {"fill_accounting_version", 2},
           {"buy_token_delta", 1000000.0},
           {"quantity", 1000000.0},
           {"buy_trade_cash_delta_sol", -0.9},
           {"entry_sol_usd", 100.0}};
  // The price stamp equals the clock's starting time, so the token's price is fresh until a test
  // moves the clock.
  Json token{{"mint", MINT}, {"price", 0.0001}, {"price_updated_at", 1'700'000'000'000}};

  // The balance has to be set first, because the estimate asks for a quote on the full holding.
  // The call is made for its side effect: it leaves behind the sell quote that the view reads
  // later. 10^12 raw units at 1000 per lamport give 10^9 lamports, which is 1 SOL.
  explicit HeldRig(const std::string& raw = "1000000000000") {
    cluster.set_token_account(wallet.public_key_base58(), MINT, raw);
    executor->estimate_full_sell_sol(MINT);
  }
  Json view(const Json& with_row, const Json& with_token) {
    return held_exit_view(*executor, MINT, with_row, with_token, 100.0, clock);
  }
};

TEST(HeldExitView, PricesTheHoldingFromTheStoredSellQuote) {
  HeldRig rig;
  const Json estimate = rig.view(rig.row, rig.token);
  // One sale costs the priority fee plus the base fee, 0.000505 SOL or 0.0505 USD. The buy's cost
  // is already in the cash delta, so the fee is not doubled here as it is for a round trip.
  const double fee = (0.0005 + 0.000005) * 100.0;
  EXPECT_EQ(estimate["account"], "live");
  EXPECT_EQ(estimate["trade_id"], "BuySig");
  EXPECT_EQ(estimate["quantity"], 1000000.0);
  EXPECT_NEAR(estimate["cost_usd"].get<double>(), 90.0, 1e-9);
  EXPECT_NEAR(estimate["gross_proceeds_usd"].get<double>(), 100.0, 1e-9);
  EXPECT_NEAR(estimate["exit_fee_usd"].get<double>(), fee, 1e-12);
  EXPECT_NEAR(estimate["proceeds_usd"].get<double>(), 100.0 - fee, 1e-9);
  EXPECT_NEAR(estimate["pnl_usd"].get<double>(), 10.0 - fee, 1e-9);
  // The percentage is a fraction of the cost: (10 - 0.0505) / 90, about 0.1106, and not 11.06.
  EXPECT_NEAR(estimate["pnl_pct"].get<double>(), (10.0 - fee) / 90.0, 1e-12);
  // At the mark of 0.0001 the million tokens are worth 100 USD, exactly what the route quotes, so
  // the price effect is 0 and the market profit is 100 - 90 = 10 USD before the fee.
  EXPECT_NEAR(estimate["price_effect_usd"].get<double>(), 0.0, 1e-9);
  EXPECT_NEAR(estimate["market_pnl_usd"].get<double>(), 10.0, 1e-9);
  EXPECT_EQ(estimate["mark_price"], 0.0001);
  EXPECT_EQ(estimate["mark_updated_at"], 1'700'000'000'000);
  EXPECT_EQ(estimate["pricing_available"], true);
  EXPECT_EQ(estimate["pricing_basis"], LIVE_EXIT_PRICING_BASIS);
  EXPECT_EQ(estimate["source"], "Jupiter Swap v2 order");
  EXPECT_EQ(estimate["method"], "route_quote");

  // Six seconds later the estimate stays, shown as unavailable.
  rig.clock.advance_ms(6000);
  const Json older = rig.view(rig.row, rig.token);
  EXPECT_EQ(older["pricing_available"], false);
  EXPECT_EQ(older["pnl_usd"], estimate["pnl_usd"]);
}

TEST(HeldExitView, GivesNoEstimateForWhatItCannotVouchFor) {
  HeldRig rig;
  // Copies the base and changes one field, so a case fails for that field alone. A null value
  // removes the key instead of storing null, which makes the last row a token that has no price
  // entry.
  const auto with = [](Json base, const char* key, Json value) {
    if (value.is_null()) {
      base.erase(key);
    } else {
      base[key] = std::move(value);
    }
    return base;
  };
  struct Case {
    const char* name;
    Json row;
    Json token;
  };
  // Each row has to give an empty object, not an exception, even for the unreadable rate. A delta
  // of 400000 no longer fits the 10^12 raw units that were quoted, and a positive cash delta would
  // mean the buy brought SOL in, so it gives no cost.
  const Case cases[] = {
      {"unverified buy metadata", with(rig.row, "buy_tx_metadata_verified", false), rig.token},
      {"version-1 accounting", with(rig.row, "fill_accounting_version", 1), rig.token},
      {"another quantity (a partial sale since)", with(rig.row, "buy_token_delta", 400000.0), rig.token},
      {"no confirmed cost", with(rig.row, "buy_trade_cash_delta_sol", 0.2), rig.token},
      {"an unreadable entry rate", with(rig.row, "entry_sol_usd", "fast"), rig.token},
      {"a token without a price", rig.row, with(rig.token, "price", nullptr)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rig.view(c.row, c.token), Json::object()) << c.name;
  }
  // The quantity falls back to `quantity` when the token delta is 0.
  EXPECT_FALSE(rig.view(with(rig.row, "buy_token_delta", 0), rig.token).empty());
  // A mint without a stored quote, and a quote from the future.
  EXPECT_EQ(held_exit_view(*rig.executor, "OtherMint", rig.row, rig.token, 100.0, rig.clock), Json::object());
  // Turning the clock back one second leaves the quote stored at construction ahead of the
  // present. Age is bounded on both sides, as for entry evidence.
  rig.clock.advance_ms(-1000);
  EXPECT_EQ(rig.view(rig.row, rig.token), Json::object());
}

TEST(HeldExitView, TheHeldQuantityMatchesTheRawAmountWithinItsTolerance) {
  HeldRig rig("1234567");
  struct Case {
    double quantity;
    bool matches;
  };
  // 1.234567 tokens are 1234567 raw units; one raw unit either way still matches.
  const Case cases[] = {{1.234567, true}, {1.234568, true}, {1.234566, true}, {1.234569, false}, {1.2345, false}};
  for (const Case& c : cases) {
    // Only the token delta is replaced; the quantity field stays at 10^6, far from this holding. A
    // match therefore shows that the delta is used in preference to it. 1.234569 is two raw units
    // away and already fails.
    Json row = rig.row;
    row["buy_token_delta"] = c.quantity;
    EXPECT_EQ(!rig.view(row, rig.token).empty(), c.matches) << c.quantity;
  }
}

TEST(StrictNumber, RefusesWhatIsNotAFiniteNumber) {
  struct Case {
    Json value;
    std::string refusal;
  };
  // Numeric text is accepted, but true is not taken as 1. "inf" does parse as a number and is
  // stopped by the separate finite check, hence its different text.
  const Case cases[] = {{nullptr, "Numeric observation required"}, {true, "Numeric observation required"},
                        {"abc", "Numeric observation required"},  {Json::array(), "Numeric observation required"},
                        {"inf", "Finite observation required"},   {"2.5", ""},
                        {7, ""}};
  for (const Case& c : cases) {
    std::string refusal;
    try {
      live_quote_views::number(c.value);
    } catch (const ValueError& error) {
      refusal = error.what();
    }
    EXPECT_EQ(refusal, c.refusal) << c.value.dump();
  }
  // Blanks around a numeric string are ignored.
  EXPECT_EQ(live_quote_views::number(" 2.5 "), 2.5);
}

// ---- the preview queue -------------------------------------------------------------------

// A round trip that waits until the test lets it go, and answers as scripted.
struct GatedTrip {
  // Guards the flag and the counter, which the worker thread and the test thread both use. The one
  // condition variable signals both ways: the worker announces a start, the test an opening.
  std::mutex lock;
  std::condition_variable changed;
  // Once set it stays set, so trips that start after the release run straight through.
  bool open = false;
  int started = 0;
  // Returns 95% of the size and reserves 1%, so the expected preview figures follow from the size
  // alone. Tests replace it to script a failure.
  std::function<Json(double sol)> answer = [](double sol) {
    return Json{{"output_sol", sol * 0.95}, {"fee_reserve_sol", sol * 0.01}, {"quoted_at", 1'700'000'000.0}};
  };

  // The returned function keeps a pointer to this object, so the gate has to outlive the service
  // that calls it. The tests declare the gate first for that reason.
  PreviewRoundTrip trip() {
    return [this](PumpPortalExecutor&, const std::string&, double sol, double, const Json&) {
      std::unique_lock guard(lock);
      // The start is counted before the wait, so a test can tell that a job has been taken while
      // it is still held. Waiting gives up the mutex, without which release() could not get in to
      // open the gate.
      ++started;
      changed.notify_all();
      changed.wait(guard, [this] { return open; });
      return answer(sol);
    };
  }
  void wait_started(int count) {
    std::unique_lock guard(lock);
    changed.wait(guard, [&] { return started >= count; });
  }
  void release() {
    std::lock_guard guard(lock);
    open = true;
    changed.notify_all();
  }
};

// Polls the service until the key's result is no longer pending.
Json finished(PreviewService& previews, PumpPortalExecutor& executor, double usd, const Json& settings) {
  for (int i = 0; i < 2000; ++i) {
    Json result = previews.get(executor, MINT, usd, 100.0, settings);
    if (result["state"] != "pending") {
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

TEST(LivePreviews, FourNewKeysWhileTheWorkerIsBusyLeaveTheFourthBusy) {
  QuoteRig rig;
  GatedTrip gate;
  PreviewService previews(rig.clock, gate.trip());
  const Json settings{{"max_ai_trade_usd", 25}, {"slippage_pct", 15}};
  // The worker starts with the first accepted request, not with the service.
  EXPECT_FALSE(previews.worker_started());
  EXPECT_EQ(previews.get(*rig.executor, MINT, 10, 100.0, settings),
            (Json{{"state", "pending"}, {"error", "Fetching a live read-only round-trip estimate"}}));
  EXPECT_TRUE(previews.worker_started());
  // Without this wait the first job might still sit in the queue, and one of the next three could
  // be refused in its place. Once the worker holds it, all three queue places are free.
  gate.wait_started(1);  // the worker holds the first job
  for (double usd : {11.0, 12.0, 13.0}) {
    EXPECT_EQ(previews.get(*rig.executor, MINT, usd, 100.0, settings)["state"], "pending") << usd;
  }
  EXPECT_EQ(previews.get(*rig.executor, MINT, 14, 100.0, settings),
            (Json{{"state", "busy"}, {"error", "Preview queue busy; no order sent"}}));
  // A key already pending stays pending without taking a place.
  EXPECT_EQ(previews.get(*rig.executor, MINT, 11, 100.0, settings)["state"], "pending");

  gate.release();
  const Json ready = finished(previews, *rig.executor, 10, settings);
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["account"], "live");
  EXPECT_EQ(ready["mint"], MINT);
  EXPECT_EQ(ready["amount_usd"], 10.0);
  EXPECT_EQ(ready["cost_usd"], 10.0);
  // 0.1 SOL: (0.095 - 0.001) × 100 = 9.4 USD back.
  EXPECT_NEAR(ready["estimated_sell_proceeds_usd"].get<double>(), 9.4, 1e-9);
  EXPECT_NEAR(ready["estimated_round_trip_pnl_usd"].get<double>(), -0.6, 1e-9);
  // This figure is in percent: 0.6 USD lost on 10 USD is 6.0. The held position's estimate gives a
  // fraction instead.
  EXPECT_NEAR(ready["estimated_round_trip_cost_pct"].get<double>(), 6.0, 1e-9);
  EXPECT_EQ(ready["pricing_basis"], LIVE_PREVIEW_PRICING_BASIS);
  EXPECT_TRUE(ready.contains("updated_at"));
  // The fourth, refused while busy, was never queued: once the three queued keys are done,
  // asking again queues it.
  for (double usd : {11.0, 12.0, 13.0}) {
    EXPECT_EQ(finished(previews, *rig.executor, usd, settings)["state"], "ready") << usd;
  }
  EXPECT_EQ(finished(previews, *rig.executor, 14, settings)["state"], "ready");

  // A stored result serves for 10 s, then the key is fetched again.
  const int runs = [&gate] {
    std::lock_guard guard(gate.lock);
    return gate.started;
  }();
  EXPECT_EQ(previews.get(*rig.executor, MINT, 10, 100.0, settings), ready);
  // Exactly 10 s is already too old. Waiting for one more start proves that the key was really
  // fetched again and not just reported as pending.
  rig.clock.advance_ms(10'000);
  EXPECT_EQ(previews.get(*rig.executor, MINT, 10, 100.0, settings)["state"], "pending");
  gate.wait_started(runs + 1);
}

TEST(LivePreviews, RefusesBadInputAndReportsFailuresAsResults) {
  QuoteRig rig;
  GatedTrip gate;
  // The gate is opened in advance, so no trip in this test waits.
  gate.release();
  PreviewService previews(rig.clock, gate.trip());
  const auto refusal = [&](const Json& usd, const Json& rate, const Json& settings) {
    try {
      previews.get(*rig.executor, MINT, usd, rate, settings);
    } catch (const ValueError& error) {
      return std::string(error.what());
    }
    return std::string();
  };
  // Bad input throws straight to the caller and is never queued, as the unstarted worker shows
  // below. With no cap configured 25.01 is already too much, and a configured cap applies as well.
  EXPECT_EQ(refusal(0, 100.0, Json::object()), "Positive USD amount and SOL/USD rate required");
  EXPECT_EQ(refusal(5, 0, Json::object()), "Positive USD amount and SOL/USD rate required");
  EXPECT_EQ(refusal("five", 100.0, Json::object()), "Numeric observation required");
  EXPECT_EQ(refusal(25.01, 100.0, Json::object()), "Preview amount exceeds configured order cap");
  EXPECT_EQ(refusal(30, 100.0, Json{{"max_ai_trade_usd", 20}}), "Preview amount exceeds configured order cap");
  EXPECT_FALSE(previews.worker_started());

  // The message has 11 + 300 = 311 characters and is cut to 240. A ValueError keeps its own text,
  // as those refusals are written to be shown.
  gate.answer = [](double) -> Json { throw ValueError("Liquidity: " + std::string(300, 'x')); };
  const Json refused = finished(previews, *rig.executor, 5, Json::object());
  EXPECT_EQ(refused["state"], "error");
  EXPECT_EQ(refused["error"].get<std::string>().size(), 240u);
  // An ExecutionError may carry details of the service's reply, so a fixed sentence replaces its
  // text. The amount is 6 this time because the stored error for 5 would be served again.
  gate.answer = [](double) -> Json { throw ExecutionError("Jupiter fallback HTTP 500: secret detail"); };
  EXPECT_EQ(finished(previews, *rig.executor, 6, Json::object()),
            (Json{{"state", "error"}, {"error", "Live quote unavailable; check Jupiter connection"},
                  {"updated_at", rig.clock.now_seconds()}}));
}

TEST(LivePreviews, TheRealRoundTripThroughTheQueue) {
  QuoteRig rig;
  // The lambda holds the reader by reference, so the reader is declared before the service and
  // destroyed after it.
  RoundTripReader reader(rig.clock);
  PreviewService previews(rig.clock, [&reader](PumpPortalExecutor& executor, const std::string& mint, double sol,
                                               double rate, const Json& settings) {
    return reader.read_round_trip(executor, mint, sol, rate, settings);
  });
  const Json ready = finished(previews, *rig.executor, 10, Json{{"slippage_pct", 15}});
  ASSERT_EQ(ready["state"], "ready") << ready.dump();
  // 0.1 SOL back for 0.1 SOL, less the 0.00201 SOL reserve, at 100 USD per SOL.
  EXPECT_NEAR(ready["estimated_sell_proceeds_usd"].get<double>(), 9.799, 1e-9);
  // However often the result was polled, one trip was made: a buy and a sale quote.
  EXPECT_EQ(rig.swap.orders(), 2u);
}

}  // namespace
}  // namespace live_quote_views_test
}  // namespace tavrin
