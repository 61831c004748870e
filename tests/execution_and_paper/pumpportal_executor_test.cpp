/*
 * Runs live trades end to end against loopback fakes of PumpPortal, the Jupiter swap service and a
 * Solana cluster, and checks the accounting on replies written by hand. A trade validates keys and
 * order, obtains a transaction, checks it against the order, signs it and submits it; certain
 * PumpPortal refusals move it to the swap service. The returned signature is then passed to
 * confirm_signature and to transaction_details, which derives the balance changes and audits
 * sells. Configuration comes from a shared environment store, so a changed setting needs a reload.
 * Waiting moves a manual clock, which also governs cache ages and the quote budget.
 */
#include "execution_and_paper/pumpportal_executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "execution_and_paper/quote_audit.h"
#include "execution_and_paper/transaction_accounting.h"
#include "kit/solana_fakes.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace pumpportal_executor_test {
namespace {

using kit::BuiltTransaction;

const std::string MINT = "FqUwnBMN1shpeqKVm7W5fN73tvrjVr19TQFFgkoFFzhq";

// One wallet against the three loopback services, on a manual clock that the confirmation
// waits move forward.
struct LiveRig {
  // Declaration order is construction order: both service fakes need the cluster, and the executor
  // needs nearly all of it. Being last, the executor is destroyed first, while everything it
  // refers to still exists.
  kit::TempDir dir;
  ManualClock clock{1'700'000'000'000};
  EnvStore env;
  // Shared with the runtime through the factory below, so a test can tell the very client in use
  // to drop answers after the request has been delivered.
  std::shared_ptr<kit::AnswerLosingClient> transport = std::make_shared<kit::AnswerLosingClient>();
  Runtime runtime{clock, env, [this]() -> std::shared_ptr<HttpClient> { return transport; }, dir.path()};
  Storage storage{dir.path(), clock};
  QuoteBudget budget{clock};
  kit::FakeSolanaCluster cluster;
  kit::FakePumpPortal pump{cluster};
  kit::FakeSwapService swap{cluster};
  solana::Keypair wallet = kit::test_wallet();
  // Counts the waits the executor asks for; zero shows that an error was raised without a pause.
  std::atomic<int> sleeps{0};
  std::unique_ptr<PumpPortalExecutor> executor;

  // The environment is filled before the executor is built. Leaving out the swap key takes away
  // the fallback route without changing anything else.
  explicit LiveRig(bool with_jupiter_key = true) {
    env.set("LIVE_TRADING_ENABLED", "true");
    env.set("SOLANA_RPC_URL", cluster.url());
    env.set("PUMPPORTAL_TRADE_URL", pump.url());
    env.set("TAVRIN_JUPITER_URL", swap.url());
    if (with_jupiter_key) {
      env.set("JUPITER_API_KEY", "jup-test-key");
    }
    env.set("SOLANA_PUBLIC_KEY", wallet.public_key_base58());
    env.set("SOLANA_PRIVATE_KEY", wallet.secret_json());
    // Two SOL, at 10^9 lamports each.
    cluster.set_lamports(address(), 2'000'000'000);
    executor = std::make_unique<PumpPortalExecutor>(PumpPortalExecutorParts{
        runtime, storage, budget, [this](double seconds) {
          // A wait ends at once but counts as time passed: 1.25 seconds move the clock by 1250 ms.
          // Deadlines of 30 seconds can so be reached without real delay.
          ++sleeps;
          clock.advance_ms(static_cast<int64_t>(seconds * 1000));
        }});
  }
  std::string address() const { return wallet.public_key_base58(); }
  void reload() { executor->reload_from_env(); }
};

// The second argument is the cap in SOL; left out, the order carries none.
TradeOrder buy(double sol, std::optional<double> cap = std::nullopt) {
  return TradeOrder{MINT, "buy", sol, std::nullopt, cap};
}
// The amount is JSON because a sell takes either a token quantity or the text '100%'.
TradeOrder sell(Json amount) { return TradeOrder{MINT, "sell", std::move(amount), std::nullopt, std::nullopt}; }

// An empty result means that the trade went through, so an unexpected success shows up as a
// mismatch with the expected text. Errors of different types are caught alike.
std::string refusal_of(PumpPortalExecutor& executor, const TradeOrder& order) {
  try {
    executor.trade(order);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(ExecutorConfig, ReadsTheEnvironmentAsWritten) {
  struct Case {
    std::string url;
    std::string expected;
  } urls[] = {
      {"https://pp.example/api/trade", "https://pp.example/api/trade-local"},
      {" https://pp.example/api/trade/ ", "https://pp.example/api/trade-local"},
      {"https://pp.example/api/trade-local", "https://pp.example/api/trade-local"},
  };
  // The three spellings lead to one address: outer blanks and a trailing slash are removed, and
  // the ending is added only where it is not there yet.
  for (const auto& c : urls) {
    EXPECT_EQ(normalize_pumpportal_url(c.url), c.expected);
  }
  // Pool names are lowered in case; an unknown or empty name becomes auto and is not an error.
  const std::pair<const char*, const char*> pools[] = {{"RAYDIUM", "raydium"}, {"pump-amm", "pump-amm"},
                                                       {"orca", "auto"}, {"", "auto"}};
  for (const auto& [given, sent] : pools) {
    EnvStore env;
    env.set("PUMP_POOL", given);
    EXPECT_EQ(pool_name(read_executor_config(env)->pool), sent) << given;
  }
  EnvStore env;
  // Too small a cache time is raised to the minimum of 5 seconds, whereas the values below are
  // refused outright. The text nan needs care because common number parsers accept it, and 7.5
  // fails as it is not whole.
  env.set("WALLET_CACHE_SECONDS", "2");
  EXPECT_EQ(read_executor_config(env)->wallet_cache_seconds, 5);
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"PRIORITY_FEE_SOL", "abc"}, {"SLIPPAGE_PCT", "nan"}, {"WALLET_CACHE_SECONDS", "7.5"}}) {
    EnvStore bad;
    bad.set(name, value);
    EXPECT_THROW(read_executor_config(bad), ValueError) << name;
  }
}

TEST(ExecutorConfig, StatusShowsOnlyTheShortWalletAndTheRpcHost) {
  EnvStore env;
  env.set("SOLANA_PUBLIC_KEY", "4vJ9JU1bJJE96FWSJKvHsmmFADCg4gpZQff4P3bkLKi");
  // The path and the query of an RPC address can hold access keys, so the status reduces it to the
  // host, in lower case and without the port.
  env.set("SOLANA_RPC_URL", "https://RPC.Example.com:8899/v2/secret-path-key-0123456789?api-key=abc");
  const Json status = executor_status(*read_executor_config(env));
  EXPECT_EQ(status["configured"], false);
  EXPECT_EQ(status["keypair_valid"], false);
  EXPECT_EQ(status["private_key_loaded"], false);
  EXPECT_EQ(status["wallet"], "4vJ9JU...kLKi");
  EXPECT_EQ(status["rpc"], "rpc.example.com");

  // The private key may be given as base58 text or as a JSON array. The second key is readable as
  // well, but it belongs to another wallet, so the pair counts as invalid.
  const solana::Keypair wallet = kit::test_wallet();
  env.set("SOLANA_PUBLIC_KEY", wallet.public_key_base58());
  env.set("SOLANA_PRIVATE_KEY", wallet.secret_base58());
  EXPECT_EQ(executor_status(*read_executor_config(env))["keypair_valid"], true);
  env.set("SOLANA_PRIVATE_KEY", kit::test_wallet(9).secret_json());
  EXPECT_EQ(executor_status(*read_executor_config(env))["keypair_valid"], false);
}

TEST(PumpPortalExecutor, BuysThroughPumpPortalAndTheClusterSeesOneValidSignature) {
  LiveRig rig;
  const TradeResult result = rig.executor->trade(buy(0.1));
  EXPECT_EQ(result.route, "PumpPortal");
  EXPECT_FALSE(result.unconfirmed_submission);
  // One submission, and the signature returned to the caller is the one the cluster received.
  ASSERT_EQ(rig.cluster.sent().size(), 1u);
  EXPECT_EQ(result.signature, rig.cluster.sent()[0].signature_base58());
  ASSERT_EQ(rig.pump.requests(), 1u);
  const kit::RecordedRequest asked = rig.pump.recorded()[0];
  EXPECT_EQ(asked.header("user-agent"), "Tavrin/1.0");
  const Json body = asked.json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) {
    keys.push_back(key);
  }
  // The vectors are compared by position, so the order of the fields is fixed along with their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"publicKey", "action", "mint", "amount", "denominatedInSol", "slippage",
                                            "priorityFee", "pool"}));
  EXPECT_EQ(body["publicKey"], rig.address());
  // The flag is sent as text, not as a JSON boolean.
  EXPECT_EQ(body["denominatedInSol"], "true");
  EXPECT_EQ(body["slippage"], 15.0);
  EXPECT_EQ(body["pool"], "auto");
  // The swap service's key has no business in a request to PumpPortal.
  EXPECT_FALSE(asked.body.find("jup-test-key") != std::string::npos);
  // Preflight stays on, so the node simulates the transaction before passing it along. The
  // simulation errors that decide the route in later tests depend on this.
  EXPECT_EQ(rig.cluster.requests("sendTransaction")[0]["params"][1],
            (Json{{"encoding", "base64"}, {"skipPreflight", false}, {"preflightCommitment", "confirmed"}, {"maxRetries", 3}}));
}

TEST(PumpPortalExecutor, RefusesBeforeAnyRequestWithTheWrittenTexts) {
  LiveRig rig;
  // The mint has 44 characters; cut to 31 it is too short, and with 7 more it has 51 and is too
  // long. A sell takes no percentage other than '100%'.
  struct Case {
    TradeOrder order;
    std::string text;
  } cases[] = {
      {buy(0.010001, 0.01), "BUY blocked: 0.010001 SOL exceeds the configured safety cap of 0.010000 SOL."},
      {sell("50%"), "Sell amount must be a token quantity or '100%'."},
      {sell(0), "Sell token quantity must be greater than zero."},
      {buy(0), "Buy amount must be greater than zero."},
      {TradeOrder{MINT, "buy", "lots", std::nullopt, std::nullopt}, "Buy amount must be a valid SOL amount."},
      {TradeOrder{MINT, "hold", 1, std::nullopt, std::nullopt}, "action must be buy or sell"},
      {TradeOrder{MINT.substr(0, 31), "buy", 0.1, std::nullopt, std::nullopt},
       "Token mint address does not look like a valid Solana mint. Open the token details and copy its full "
       "contract address."},
      {TradeOrder{MINT + std::string(7, 'x'), "buy", 0.1, std::nullopt, std::nullopt},
       "Token mint address does not look like a valid Solana mint. Open the token details and copy its full "
       "contract address."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(*rig.executor, c.order), c.text);
  }
  EXPECT_EQ(rig.pump.requests(), 0u);
  // Within 10^-12 of the cap passes.
  EXPECT_EQ(rig.executor->trade(buy(0.0100000000001, 0.01)).route, "PumpPortal");
}

TEST(PumpPortalExecutor, AWrongKeyPairIsReportedBeforeTheMintAndTheKeyNeverAppears) {
  LiveRig rig;
  const solana::Keypair other = kit::test_wallet(9);
  rig.env.set("SOLANA_PRIVATE_KEY", other.secret_json());
  rig.reload();
  // The order also has a broken mint, but the answer names the key pair, which shows that the keys
  // are checked first.
  EXPECT_EQ(refusal_of(*rig.executor, TradeOrder{MINT.substr(0, 31), "buy", 0.1, std::nullopt, std::nullopt}),
            "SOLANA_PUBLIC_KEY does not match the configured private key. Live trade blocked.");
  const std::string garbage = "[1,2,3,not-a-key-but-a-secret-text]";
  rig.env.set("SOLANA_PRIVATE_KEY", garbage);
  rig.reload();
  // The whole text is compared, so nothing of the unreadable key can have slipped into the
  // message.
  EXPECT_EQ(refusal_of(*rig.executor, buy(0.1)), "Invalid SOLANA_PRIVATE_KEY format.");
  rig.env.set("SOLANA_PRIVATE_KEY", "");
  rig.reload();
  const std::string empty = refusal_of(*rig.executor, buy(0.1));
  EXPECT_NE(empty.find("SOLANA_PRIVATE_KEY is empty"), std::string::npos);
  EXPECT_NE(empty.find("Settings → AI & Wallet Connections"), std::string::npos);
  EXPECT_EQ(empty.find(".env"), std::string::npos);
  EXPECT_EQ(rig.executor->status().dump().find(rig.wallet.secret_json()), std::string::npos);
  EXPECT_EQ(rig.pump.requests(), 0u);
}

TEST(PumpPortalExecutor, DisabledRefusesEverything) {
  LiveRig rig;
  // Case does not matter for true, but no other word switches trading on: yes leaves it disabled.
  rig.env.set("LIVE_TRADING_ENABLED", "TRUE");
  rig.reload();
  EXPECT_TRUE(rig.executor->enabled());
  rig.env.set("LIVE_TRADING_ENABLED", "yes");
  rig.reload();
  EXPECT_EQ(refusal_of(*rig.executor, buy(0.1)), LIVE_TRADING_DISABLED_TEXT);
}

TEST(PumpPortalExecutor, AMalformedReloadKeepsTheRunningConfiguration) {
  LiveRig rig;
  rig.env.set("PRIORITY_FEE_SOL", "half a cent");
  // The values are read and checked before the running configuration is replaced. The old priority
  // fee remains, and the executor can still trade.
  EXPECT_THROW(rig.reload(), ValueError);
  EXPECT_EQ(rig.executor->priority_fee(), 0.0005);
  EXPECT_EQ(rig.executor->trade(buy(0.1)).route, "PumpPortal");
}

TEST(PumpPortalExecutor, PumpPortalFourHundredWithoutASwapKeyExplainsBoth) {
  LiveRig rig(false);
  // A 400 sends the order to the swap service, which cannot be used without its key. The error has
  // to tell both halves, or the user would not learn that a key would open the second route.
  rig.pump.refuse_next({{400, "Bad pool for this mint"}});
  const std::string text = refusal_of(*rig.executor, buy(0.1));
  // Searching backwards from position 0 can match only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(text.rfind("PumpPortal could not build this trade (HTTP 400: Bad pool for this mint). Jupiter fallback "
                       "also failed: PumpPortal rejected this token's quote mint (UnsupportedQuoteMint 6063).",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("Settings → AI & Wallet Connections"), std::string::npos);
  EXPECT_EQ(text.find(".env"), std::string::npos);  // keys are never to be typed into a file
  EXPECT_EQ(rig.swap.orders(), 0u);
  // A 503 does not bring the swap service into play, so the message speaks of PumpPortal alone.
  rig.pump.refuse_next({{503, ""}});
  EXPECT_EQ(refusal_of(*rig.executor, buy(0.1)), "PumpPortal transaction request failed (HTTP 503): Bad Request");
}

TEST(PumpPortalExecutor, PumpPortalFourHundredTakesTheSwapServiceRoute) {
  LiveRig rig;
  rig.pump.refuse_next({{400, ""}});
  const TradeResult result = rig.executor->trade(buy(0.25));
  EXPECT_EQ(result.route, "Jupiter Swap API v2");
  EXPECT_EQ(result.execution["status"], "Success");
  // A buy has no sell quote to be compared with later, so it carries no reference.
  EXPECT_TRUE(result.quote_audit_reference.is_null());
  const auto orders = rig.swap.service().requests("/swap/v2/order");
  ASSERT_EQ(orders.size(), 1u);
  // 0.25 SOL is asked for as 250000000 lamports of wrapped SOL. The query is compared as one text,
  // so the order of the parameters counts too.
  EXPECT_EQ(orders[0].query, "inputMint=So11111111111111111111111111111111111111112&outputMint=" + MINT +
                                 "&amount=250000000&taker=" + rig.address());
  EXPECT_EQ(orders[0].header("x-api-key"), "jup-test-key");
  // The swap service submits the signed transaction itself; a second copy from the executor would
  // show up here.
  EXPECT_EQ(rig.cluster.sent().size(), 1u);
  EXPECT_EQ(result.signature, rig.cluster.sent()[0].signature_base58());
}

TEST(PumpPortalExecutor, SendRefusalsRouteExactlyAsWritten) {
  // 0x17af is 4096 + 1792 + 160 + 15 = 6063, the unsupported quote mint in hexadecimal. Simulation
  // logs use this form, so looking for the decimal number alone would miss it.
  const Json quote_mint{{"code", -32002},
                        {"message", "Transaction simulation failed: Error processing Instruction 2: custom program "
                                    "error: 0x17af"}};
  const Json blockhash{{"code", -32002}, {"message", "Transaction simulation failed: Blockhash not found"},
                       {"data", {{"err", "BlockhashNotFound"}}}};
  const Json both{{"code", -32002}, {"message", "BlockhashNotFound and 6063"}};
  const Json funds{{"code", -32002}, {"message", "Transaction simulation failed: insufficient lamports"}};
  {
    LiveRig rig;
    // An unsupported quote mint cannot be cured by asking PumpPortal again, so the trade changes
    // to the other service after one request.
    rig.cluster.refuse_next_sends({quote_mint});
    EXPECT_EQ(rig.executor->trade(buy(0.1)).route, "Jupiter Swap API v2");
    EXPECT_EQ(rig.swap.orders(), 1u);
    EXPECT_EQ(rig.pump.requests(), 1u);
  }
  {
    LiveRig rig;
    // An expired blockhash only needs a newer transaction, so the same order goes to PumpPortal
    // once more. The body is unchanged; the user agent tells the retry from the first request.
    rig.cluster.refuse_next_sends({blockhash});
    const TradeResult result = rig.executor->trade(buy(0.1));
    EXPECT_EQ(result.route, "PumpPortal");
    ASSERT_EQ(rig.pump.requests(), 2u);
    EXPECT_EQ(rig.pump.recorded()[1].header("user-agent"), "Tavrin/2.0");
    EXPECT_EQ(rig.pump.recorded()[1].body, rig.pump.recorded()[0].body);
    EXPECT_EQ(rig.swap.orders(), 0u);
    EXPECT_EQ(result.signature, rig.cluster.sent().at(0).signature_base58());
  }
  {
    LiveRig rig;
    // With both signs in one message the quote mint wins, because a retry would meet the same
    // obstacle again.
    rig.cluster.refuse_next_sends({both});
    EXPECT_EQ(rig.executor->trade(buy(0.1)).route, "Jupiter Swap API v2");
    EXPECT_EQ(rig.pump.requests(), 1u);
  }
  {
    LiveRig rig;
    // An error of neither kind ends the trade: no retry, no other route, and the node's error is
    // handed on as it came.
    rig.cluster.refuse_next_sends({funds});
    EXPECT_EQ(refusal_of(*rig.executor, buy(0.1)), funds.dump());
    EXPECT_EQ(rig.swap.orders(), 0u);
    EXPECT_EQ(rig.pump.requests(), 1u);
  }
  {
    LiveRig rig;
    // There is one retry and no more; the second refusal is final even though it has the same
    // cause.
    rig.cluster.refuse_next_sends({blockhash, blockhash});
    EXPECT_EQ(refusal_of(*rig.executor, buy(0.1)), blockhash.dump());
    EXPECT_EQ(rig.pump.requests(), 2u);
  }
}

TEST(PumpPortalExecutor, BlockhashRetryWithoutAFreshTransactionSaysSo) {
  LiveRig rig;
  rig.cluster.refuse_next_sends({Json{{"code", -32002}, {"message", "BlockhashNotFound"}}});
  // The first request builds a transaction; the retry is answered with an error status.
  rig.pump.service().on("POST", "/api/trade-local", [&rig, first = std::make_shared<bool>(true)](
                                                        const kit::RecordedRequest& request) {
    // The flag lives behind a shared pointer because the handler is a const callable and may be
    // copied; a plain captured bool could not be changed here, and copies would not share it.
    if (*first) {
      *first = false;
      const Json body = request.json();
      // The transaction must match the order of 0.1 SOL, or 100000000 lamports, because it has to
      // pass the check before signing and reach the cluster, where the prepared refusal waits.
      kit::FakeSwapBuilder builder{rig.cluster};
      const solana::Bytes wire =
          builder.build(body["publicKey"].get<std::string>(), true, 100'000'000, "", body["mint"].get<std::string>(),
                        BuiltTransaction::Honest);
      return kit::FakeReply::text(std::string(wire.begin(), wire.end()), 200, "application/octet-stream");
    }
    return kit::FakeReply::text("overloaded", 502);
  });
  EXPECT_EQ(refusal_of(*rig.executor, buy(0.1)),
            "Blockhash expired; requesting a fresh PumpPortal transaction failed: HTTP 502: overloaded");
}

TEST(PumpPortalExecutor, SignsOnlyTransactionsThatKeepToTheOrder) {
  struct Case {
    BuiltTransaction form;
    std::string reason;
  } cases[] = {
      {BuiltTransaction::ForeignFeePayer, "does not name this wallet as its fee payer"},
      {BuiltTransaction::SecondSigner, "asks for 2 signatures; only this wallet's one signature is allowed"},
      {BuiltTransaction::DrainsWallet, "moves 0.500020 SOL from the wallet directly, above the order's bound of"},
      {BuiltTransaction::DelegatesTokens, "hands a token authority of this wallet to another account"},
  };
  // Both routes hand the executor a transaction built elsewhere, so each form is tried on each of
  // them. The check comes before the signature: once signed, such a transaction could be submitted
  // by whoever holds it.
  for (const auto& c : cases) {
    {
      LiveRig rig;
      rig.pump.build_as(c.form);
      const std::string text = refusal_of(*rig.executor, buy(0.1));
      EXPECT_EQ(text.rfind("Refused to sign: the transaction from PumpPortal " + c.reason, 0), 0u) << text;
      EXPECT_NE(text.find("Nothing was sent."), std::string::npos);
      // The refusal ends the trade. It is no reason to try the other service.
      EXPECT_EQ(rig.cluster.calls("sendTransaction"), 0u);
      EXPECT_EQ(rig.swap.orders(), 0u);
    }
    {
      LiveRig rig;
      // The 400 is needed to bring the order to the swap service, whose fake then builds the bad
      // form.
      rig.pump.refuse_next({{400, "no pool"}});
      rig.swap.build_as(c.form);
      const std::string text = refusal_of(*rig.executor, buy(0.1));
      EXPECT_NE(text.find("Refused to sign: the transaction from Jupiter " + c.reason), std::string::npos) << text;
      // A signed transaction would have been handed over by the execute call, so none may have
      // been made.
      EXPECT_EQ(rig.swap.executes(), 0u);
      EXPECT_TRUE(rig.cluster.sent().empty());
    }
  }
}

TEST(PumpPortalExecutor, ALostSendAnswerReturnsTheLocalSignatureAsUnconfirmed) {
  LiveRig rig;
  // The request arrives and only its answer is lost. The signature is known locally as soon as the
  // transaction is signed, so the result can name it while marking the outcome as open. A plain
  // failure would invite a second trade.
  rig.transport->lose_answers_to("sendTransaction");
  const TradeResult result = rig.executor->trade(buy(0.1));
  EXPECT_TRUE(result.unconfirmed_submission);
  EXPECT_EQ(result.to_json()["unconfirmed_submission"], true);
  ASSERT_EQ(rig.cluster.sent().size(), 1u);  // it did land
  EXPECT_EQ(result.signature, rig.cluster.sent()[0].signature_base58());
  EXPECT_TRUE(rig.executor->confirm_signature(result.signature, 1).confirmed);
  EXPECT_EQ(rig.pump.requests(), 1u);  // never asked again

  // The same on the swap service's execute.
  LiveRig jupiter;
  jupiter.pump.refuse_next({{400, ""}});
  // Here the execute call goes unanswered, so the service cannot supply the signature; it has to
  // come from the transaction signed locally.
  jupiter.transport->lose_answers_to("signedTransaction");
  const TradeResult routed = jupiter.executor->trade(buy(0.1));
  EXPECT_TRUE(routed.unconfirmed_submission);
  ASSERT_EQ(jupiter.cluster.sent().size(), 1u);
  EXPECT_EQ(routed.signature, jupiter.cluster.sent()[0].signature_base58());
}

TEST(PumpPortalExecutor, ASendThatNeverLeftIsAFailureNotASubmission) {
  LiveRig rig;
  // Nothing listens on this port, so the connection fails before any byte of the transaction is
  // out. That is certain knowledge, unlike a lost answer, and is reported as an error.
  rig.env.set("SOLANA_RPC_URL", "http://127.0.0.1:" + std::to_string(kit::closed_port()) + "/");
  rig.reload();
  const std::string text = refusal_of(*rig.executor, buy(0.1));
  EXPECT_EQ(text.rfind("Could not sign or submit transaction: ConnectionError: ", 0), 0u) << text;
  EXPECT_TRUE(rig.cluster.sent().empty());
}

TEST(PumpPortalExecutor, ProviderTextsNeverCarryTheRpcAddressOrKeys) {
  LiveRig rig;
  const std::string secret_url = rig.cluster.url() + "?api-key=rpc-secret-value-123";
  rig.env.set("SOLANA_RPC_URL", secret_url);
  rig.reload();
  // The provider's text repeats both the full address and the bare key, so removing the address
  // alone would not be enough.
  rig.cluster.fail_method("sendTransaction", 500, "upstream " + secret_url + " failed with key rpc-secret-value-123");
  const std::string text = refusal_of(*rig.executor, buy(0.1));
  EXPECT_EQ(text.rfind("HTTP 500: upstream ", 0), 0u) << text;
  EXPECT_EQ(text.find("rpc-secret-value-123"), std::string::npos) << text;
  EXPECT_EQ(text.find(rig.wallet.secret_json()), std::string::npos);
  rig.cluster.fail_method("getBalance", 503, "down at " + secret_url);
  // Unlike a trade, a wallet read returns its error inside the JSON, so that path has to be
  // cleared of secrets as well.
  const Json failed = rig.executor->wallet_summary(true);
  EXPECT_EQ(failed.dump().find("rpc-secret-value-123"), std::string::npos) << failed.dump();
}

TEST(PumpPortalExecutor, SwapServiceSellSumsEveryAccountOfTheMint) {
  LiveRig rig;
  // One mint can have accounts under both token programs. 300000000 and 200000000 must add up to
  // the 500000000 ordered below; reading one program would leave part of the holding unsold.
  rig.cluster.set_token_account(rig.address(), MINT, "300000000");
  rig.cluster.set_token_account(rig.address(), MINT, "200000000", 6, kit::TOKEN_2022_PROGRAM);
  rig.pump.refuse_next({{400, ""}});
  const TradeResult result = rig.executor->trade(sell("100%"));
  ASSERT_EQ(result.route, "Jupiter Swap API v2");
  const auto orders = rig.swap.service().requests("/swap/v2/order");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].param("amount"), "500000000");
  const Json reference = result.quote_audit_reference;
  EXPECT_EQ(reference["token_raw_amount"], 500000000);
  EXPECT_EQ(reference["token_decimals"], 6);
  // The fake pays one lamport per 1000 raw units: 500000000 become 500000 lamports, or 0.0005 SOL.
  EXPECT_EQ(reference["expected_sol"], 0.0005);
  EXPECT_EQ(reference["source"], "Jupiter execution order");
  EXPECT_EQ(reference["venues"], Json::array({"Pump.fun Amm"}));

  // A quantity is scaled exactly and truncated; more than the balance is refused.
  LiveRig part;
  part.cluster.set_token_account(part.address(), MINT, "300000000");
  // Two refusals, one for each of the two sells that follow.
  part.pump.refuse_next({{400, ""}, {400, ""}});
  // 123.4567899 tokens are 123456789.9 raw units, and the fraction is dropped. Rounding up could
  // ask for more than the wallet holds.
  EXPECT_EQ(part.executor->trade(sell(123.4567899)).route, "Jupiter Swap API v2");
  EXPECT_EQ(part.swap.service().requests("/swap/v2/order")[0].param("amount"), "123456789");
  EXPECT_NE(refusal_of(*part.executor, sell(1000)).find("Requested sell quantity is invalid or exceeds the wallet balance."),
            std::string::npos);
}

TEST(PumpPortalExecutor, SwapServiceExecuteMustReportSuccessWithASignature) {
  struct Case {
    Json reply;
    std::string text;
  } cases[] = {
      {Json{{"status", "Failed"}, {"error", "slippage"}},
       "Jupiter execution did not confirm success: {\"status\":\"Failed\",\"error\":\"slippage\"}"},
      {Json{{"status", "SUCCESS"}},
       "Jupiter reported success without a transaction signature; check Jupiter status before retrying."},
  };
  // A reply that arrives but does not prove success is an error, not an open submission. The
  // second case passes the status test in capitals and fails for want of a signature, so the
  // status is compared without regard to case.
  for (const auto& c : cases) {
    LiveRig rig;
    rig.pump.refuse_next({{400, ""}});
    rig.swap.answer_execute_with(kit::FakeReply::json(c.reply));
    EXPECT_NE(refusal_of(*rig.executor, buy(0.1)).find(c.text), std::string::npos);
  }
  LiveRig rig;
  rig.pump.refuse_next({{400, ""}});
  rig.swap.answer_orders_with(Json{{"error", "No routes found"}});
  EXPECT_NE(refusal_of(*rig.executor, buy(0.1)).find("Jupiter found no executable route for this token: "),
            std::string::npos);
}

// The getTransaction reply of a buy that opens the token account.
Json opening_buy_reply(const std::string& wallet, const std::string& mint) {
  // The numbers are made to add up: the wallet loses 102144280 lamports, which is 100000000 for
  // the swap, 105000 for the fee and 2039280 that now sit in the new token account. The account
  // keys mix objects and plain strings, since both forms must be read.
  return Json{{"slot", 321},
              {"blockTime", 1700000123},
              {"transaction", {{"message", {{"accountKeys", Json::array({Json{{"pubkey", wallet}}, "Pool1", "Curve1",
                                                                           Json{{"pubkey", "TokenAcct1"}}})}}}}},
              {"meta",
               {{"err", nullptr},
                {"fee", 105000},
                {"preBalances", {1000000000, 5, 7, 0}},
                {"postBalances", {897855720, 5, 7, 2039280}},
                {"preTokenBalances", Json::array()},
                {"postTokenBalances",
                 Json::array({Json{{"accountIndex", 3},
                                   {"mint", mint},
                                   {"owner", wallet},
                                   {"uiTokenAmount", {{"amount", "123456789000"}, {"uiAmountString", "123456.789"}}}}})}}}};
}

TEST(TransactionAccounting, TheOpeningBuyComesOutToTheLastDigit) {
  const std::string wallet = kit::test_wallet().public_key_base58();
  const auto details = account_transaction(opening_buy_reply(wallet, MINT), wallet, "sig1");
  ASSERT_TRUE(details.has_value());
  // The doubles are compared exactly. That holds when the sums are made in whole lamports and
  // divided once; adding SOL amounts as doubles could leave stray digits.
  EXPECT_EQ(details->wallet_sol_delta, -0.10214428);
  EXPECT_EQ(details->fee_sol, 0.000105);
  EXPECT_EQ(details->account_reserve_delta_sol, 0.00203928);
  // The reserve is added back, as it still belongs to the wallet: -102144280 + 2039280 =
  // -100105000 lamports. The next value also adds the fee back and leaves the swap's own -0.1 SOL.
  EXPECT_EQ(details->trade_cash_delta_sol, -0.100105);
  EXPECT_EQ(details->swap_sol_delta.value(), -0.1);
  EXPECT_EQ(details->token_deltas.at(MINT), 123456.789);
  // Raw amounts stay text, so large quantities lose no digits in a double.
  EXPECT_EQ(details->token_raw_deltas.at(MINT), "123456789000");
  EXPECT_EQ(details->slot, 321);
  EXPECT_EQ(details->block_time, 1700000123);
  EXPECT_EQ(details->to_json()["wallet_sol_delta"].dump(), "-0.10214428");
}

TEST(TransactionAccounting, ReservesFeesAndFailuresByTheWallet) {
  const std::string w = kit::test_wallet().public_key_base58();
  // A sell that closes its token account: the reserve comes back and is not trade cash.
  Json closing = opening_buy_reply(w, MINT);
  closing["meta"]["preBalances"] = {1000000000, 5, 7, 2039280};
  // The wallet gains 51934280 lamports, of which 2039280 are the returned reserve. That leaves
  // 49895000 as trade cash, and with the fee of 5000 added back 49900000 for the swap.
  closing["meta"]["postBalances"] = {1051934280, 5, 7, 0};
  closing["meta"]["fee"] = 5000;
  // The old balances must be copied before the next line empties them.
  closing["meta"]["preTokenBalances"] = closing["meta"]["postTokenBalances"];
  closing["meta"]["postTokenBalances"] = Json::array();
  const auto sold = account_transaction(closing, w, "s");
  ASSERT_TRUE(sold);
  EXPECT_EQ(sold->account_reserve_delta_sol, -0.00203928);
  EXPECT_EQ(sold->trade_cash_delta_sol, 0.049895);
  EXPECT_EQ(sold->swap_sol_delta.value(), 0.0499);
  EXPECT_EQ(sold->token_raw_deltas.at(MINT), "-123456789000");

  // Not the fee payer: no fee, the swap flow equals the trade cash.
  Json other = opening_buy_reply(w, MINT);
  // The first account key is the fee payer, and now that is someone else. The wallet moves to
  // index 1, while the token account keeps index 3, to which the token balance entry refers.
  other["transaction"]["message"]["accountKeys"] = Json::array({"Payer1", w, "Curve1", "TokenAcct1"});
  other["meta"]["preBalances"] = {5000000, 1000000000, 7, 0};
  other["meta"]["postBalances"] = {4895000, 897960720, 7, 2039280};
  const auto foreign = account_transaction(other, w, "s");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->fee_sol, 0.0);
  EXPECT_EQ(foreign->swap_sol_delta.value(), foreign->trade_cash_delta_sol);

  // Wrapped SOL moved through the wallet's own account is trade cash, not reserve.
  Json wrapped = opening_buy_reply(w, MINT);
  wrapped["meta"]["preBalances"] = {1000000000, 5, 7, 2039280};
  // The wallet's 100000000 lamports moved into its own wrapped SOL account. Counted as cash on
  // both sides they cancel out, so the 105000 of the fee are all that remains.
  wrapped["meta"]["postBalances"] = {899895000, 5, 7, 2039280 + 100000000};
  wrapped["meta"]["postTokenBalances"] = Json::array(
      {Json{{"accountIndex", 3}, {"mint", WRAPPED_SOL_MINT}, {"owner", w},
            {"uiTokenAmount", {{"amount", "100000000"}, {"uiAmountString", "0.1"}}}}});
  const auto wsol = account_transaction(wrapped, w, "s");
  ASSERT_TRUE(wsol);
  EXPECT_EQ(wsol->account_reserve_delta_sol, 0.0);
  EXPECT_EQ(wsol->trade_cash_delta_sol, -0.000105);

  Json failed = opening_buy_reply(w, MINT);
  failed["meta"]["err"] = Json{{"InstructionError", {2, {{"Custom", 6001}}}}};
  Json no_meta = opening_buy_reply(w, MINT);
  no_meta["meta"] = nullptr;
  // A failed transaction, missing metadata, a null reply and a reply of the wrong shape give no
  // result. None of them may look like a trade with zero change.
  const Json nulls[] = {failed, no_meta, Json(nullptr), Json::array()};
  for (const Json& reply : nulls) {
    EXPECT_FALSE(account_transaction(reply, w, "s").has_value()) << reply.dump();
  }
  // A wallet that is not among the account keys has no balances to compare.
  EXPECT_FALSE(account_transaction(opening_buy_reply(w, MINT), "SomeoneElse", "s").has_value());
}

TEST(PumpPortalExecutor, ConfirmsAndAccountsWhatTheClusterLanded) {
  LiveRig rig;
  const TradeResult result = rig.executor->trade(buy(0.1));
  const ConfirmationResult confirmed = rig.executor->confirm_signature(result.signature, 30);
  ASSERT_TRUE(confirmed.confirmed);
  EXPECT_EQ(confirmed.status["confirmationStatus"], "confirmed");
  const auto details = rig.executor->transaction_details(result.signature);
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->swap_sol_delta.value(), -0.1);
  EXPECT_EQ(details->account_reserve_delta_sol, 0.00203928);
  EXPECT_EQ(details->token_raw_deltas.at(MINT), "100000000000");
  EXPECT_TRUE(details->quote_audit.is_null());  // buys get no audit
  // The expected change comes from the cluster's own balance, which ties the accounting to what
  // was really taken and not just to numbers in a reply.
  const std::int64_t spent = 2'000'000'000 - rig.cluster.lamports(rig.address());
  EXPECT_EQ(details->wallet_sol_delta, -static_cast<double>(spent) / 1e9);
}

TEST(PumpPortalExecutor, ConfirmationPollsUntilConfirmedOrTheDeadline) {
  LiveRig rig;
  const std::string signature = rig.executor->trade(buy(0.1)).signature;
  // So many processed answers outlast either deadline below, so the polling ends by time.
  rig.cluster.processed_polls_before_confirmed(1000);
  const auto before = rig.cluster.calls("getSignatureStatuses");
  const ConfirmationResult one = rig.executor->confirm_signature(signature, 1);
  EXPECT_FALSE(one.confirmed);
  EXPECT_EQ(one.detail, "");
  EXPECT_EQ(rig.cluster.calls("getSignatureStatuses") - before, 1u);
  const auto thirty = rig.cluster.calls("getSignatureStatuses");
  EXPECT_FALSE(rig.executor->confirm_signature(signature, 30).confirmed);
  // 24 polls in 30 seconds come to 1.25 seconds each on average; the clock moves only through the
  // waits.
  EXPECT_EQ(rig.cluster.calls("getSignatureStatuses") - thirty, 24u);

  // A lost answer is retried and remembered; an unknown signature is simply not confirmed.
  rig.cluster.processed_polls_before_confirmed(0);
  // One lost answer costs a poll and no more, because the deadline leaves room for another try.
  rig.transport->lose_answers_to("getSignatureStatuses", 1);
  EXPECT_TRUE(rig.executor->confirm_signature(signature, 5).confirmed);
  // More losses than a 2 second deadline can use up, so no poll gets an answer and the last error
  // is reported with the result.
  rig.transport->lose_answers_to("getSignatureStatuses", 100);
  const ConfirmationResult lost = rig.executor->confirm_signature(signature, 2);
  EXPECT_FALSE(lost.confirmed);
  EXPECT_EQ(lost.detail, " Last RPC error: POST timed out");
  rig.transport->lose_answers_to("", 0);
  EXPECT_FALSE(rig.executor->confirm_signature("5VERYunknownSignature", 1).confirmed);
}

TEST(PumpPortalExecutor, ConfirmationRaisesAtOnceOnRpcErrorsAndChainFailures) {
  LiveRig rig;
  const std::string signature = rig.executor->trade(buy(0.1)).signature;
  // An error status is an answer, so it is raised at the first poll, unlike the lost answers
  // above, which are retried.
  rig.cluster.fail_method("getSignatureStatuses", 429, "Too many requests");
  const auto before = rig.cluster.calls("getSignatureStatuses");
  try {
    rig.executor->confirm_signature(signature, 30);
    ADD_FAILURE() << "an HTTP 429 must raise";
  } catch (const ExecutionError& error) {
    EXPECT_EQ(std::string(error.what()), "HTTP 429: Too many requests");
  }
  EXPECT_EQ(rig.cluster.calls("getSignatureStatuses") - before, 1u);
  EXPECT_EQ(rig.sleeps.load(), 0);

  LiveRig chain;
  chain.pump.service().on("POST", "/api/trade-local", [&chain](const kit::RecordedRequest& request) {
    const Json body = request.json();
    kit::FakeSwapBuilder builder{chain.cluster};
    const solana::Bytes wire =
        builder.build(body["publicKey"].get<std::string>(), true, 100'000'000, "", body["mint"].get<std::string>(),
                        BuiltTransaction::Honest);
    // Announce the same message again, now failing on chain.
    solana::Transaction tx = solana::Transaction::parse(wire);
    // Building the transaction announced an honest effect for the same message. This one is
    // registered afterwards, so the trade passes the signing check and the submission and fails
    // when it lands.
    kit::SwapEffect failing;
    failing.wallet = body["publicKey"].get<std::string>();
    failing.chain_error = Json{{"InstructionError", {2, {{"Custom", 6001}}}}};
    chain.cluster.expect(tx.message.serialize(), failing);
    return kit::FakeReply::text(std::string(wire.begin(), wire.end()), 200, "application/octet-stream");
  });
  // The trade itself returns normally; a failure on chain becomes known at confirmation.
  const std::string failed = chain.executor->trade(buy(0.1)).signature;
  try {
    chain.executor->confirm_signature(failed, 5);
    ADD_FAILURE() << "a failed transaction must raise";
  } catch (const ExecutionError& error) {
    EXPECT_EQ(std::string(error.what()), "Solana transaction failed on-chain: {\"InstructionError\":[2,{\"Custom\":6001}]}");
  }
  EXPECT_FALSE(chain.executor->transaction_details(failed).has_value());
}

TEST(PumpPortalExecutor, WalletReadsCacheByWalletAndRpcAndKeepTheLastGoodSnapshot) {
  LiveRig rig;
  // Nothing has been read yet. The flag keeps an unknown balance apart from a real zero.
  EXPECT_TRUE(rig.executor->cached_wallet_summary().pending);
  rig.cluster.set_token_account(rig.address(), MINT, "1500000");
  // An account with a zero balance is left out of the token list expected below.
  rig.cluster.set_token_account(rig.address(), "So11111111111111111111111111111111111111112", "0");
  const Json first = rig.executor->wallet_summary();
  EXPECT_EQ(first["sol"], 2.0);
  EXPECT_EQ(first["tokens"], Json::array({Json{{"mint", MINT}, {"amount", 1.5}, {"decimals", 6}}}));
  EXPECT_EQ(rig.cluster.calls("getBalance"), 1u);
  rig.executor->wallet_summary();
  EXPECT_EQ(rig.cluster.calls("getBalance"), 1u);  // cached
  // Ten seconds are enough to outlive the cached summary, so the next plain call asks the cluster
  // again.
  rig.clock.advance_ms(10'000);
  rig.executor->wallet_summary();
  EXPECT_EQ(rig.cluster.calls("getBalance"), 2u);
  // The argument forces a read although the cache is fresh.
  rig.executor->wallet_summary(true);
  EXPECT_EQ(rig.cluster.calls("getBalance"), 3u);

  WalletView view = rig.executor->cached_wallet_summary();
  EXPECT_FALSE(view.pending);
  EXPECT_EQ(view.sol, 2.0);
  ASSERT_EQ(view.tokens.size(), 1u);
  EXPECT_FALSE(view.stale);
  // At 16 seconds the view is marked as old but goes on showing its values; it starts no read of
  // its own.
  rig.clock.advance_ms(16'000);
  EXPECT_TRUE(rig.executor->cached_wallet_summary().stale);

  rig.cluster.fail_method("getBalance", 503, "maintenance");
  // A failed read returns the last good snapshot together with its error and a stale mark, so the
  // caller can see that 2.0 is not a current value.
  const Json stale = rig.executor->wallet_summary(true);
  EXPECT_EQ(stale["sol"], 2.0);
  EXPECT_EQ(stale["stale"], true);
  EXPECT_EQ(stale["error"], "HTTP 503: maintenance");
  EXPECT_EQ(rig.executor->cached_wallet_summary().sol, 2.0);  // the cache was not emptied

  // Another RPC address never serves the old snapshot.
  kit::FakeSolanaCluster second;
  // The snapshot belongs to a pair of wallet and RPC address. With the address changed there is
  // nothing to fall back on, so the failed read gives zero and no stale mark, since no earlier
  // value is being shown.
  rig.env.set("SOLANA_RPC_URL", second.url());
  rig.reload();
  EXPECT_TRUE(rig.executor->cached_wallet_summary().pending);
  second.fail_method("getBalance", 503, "down");
  const Json other = rig.executor->wallet_summary();
  EXPECT_EQ(other["sol"], 0);
  EXPECT_FALSE(other.contains("stale"));
  EXPECT_EQ(other["error"], "HTTP 503: down");

  // Without a wallet there is nothing to wait for: the summary is empty and has no error, and the
  // view is not pending.
  rig.env.set("SOLANA_PUBLIC_KEY", "");
  rig.reload();
  EXPECT_EQ(rig.executor->wallet_summary(), (Json{{"sol", 0}, {"tokens", Json::array()}}));
  EXPECT_FALSE(rig.executor->cached_wallet_summary().pending);
}

TEST(PumpPortalExecutor, CachedViewNeverWaitsForARefresh) {
  LiveRig rig;
  // A first read fills the cache, so the loop below has a value to find.
  rig.executor->wallet_summary();
  rig.cluster.delay_method("getBalance", std::chrono::milliseconds(800));
  std::thread refresh([&] { rig.executor->wallet_summary(true); });
  // Real time, like the delay itself: 100 ms let the other thread get inside the slow call before
  // the reads begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto started = std::chrono::steady_clock::now();
  // If the view shared a lock with the running refresh, the first read would block for the rest of
  // the 800 ms, and the time limit below would be missed.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(rig.executor->cached_wallet_summary().sol, 2.0);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  refresh.join();
  // The refresh sleeps 800 ms inside the RPC; the reads must not have waited for it.
  EXPECT_LT(took, std::chrono::milliseconds(500));
}

TEST(PumpPortalExecutor, SellQuotesOfTheWholeBalance) {
  LiveRig rig;
  // The lambda is called on the spot and turns the expected exception into its text, so the whole
  // message can be compared.
  EXPECT_EQ(std::string([&] {
              try {
                rig.executor->estimate_full_sell_sol(MINT);
              } catch (const ExecutionError& e) {
                return std::string(e.what());
              }
              return std::string();
            }()),
            "No confirmed token balance available for take-profit quote");
  rig.cluster.set_token_account(rig.address(), MINT, "2000000");
  rig.cluster.set_token_account(rig.address(), MINT, "1000000", 6, kit::TOKEN_2022_PROGRAM);
  const Json quote = rig.executor->estimate_full_sell_sol(MINT);
  EXPECT_EQ(quote["token_raw_amount"], 3000000);
  // 3000000 raw units from two accounts, at 1000 per lamport, are 3000 lamports.
  EXPECT_EQ(quote["expected_sol"], 0.000003);
  EXPECT_EQ(quote["source"], "Jupiter Swap v2 order");
  EXPECT_EQ(quote["router"], "iris");
  // The quote is also kept under its mint, where a later PumpPortal sell can find it for its
  // audit.
  EXPECT_EQ(rig.executor->stored_sell_quote(MINT), quote);
  EXPECT_EQ(rig.swap.service().requests("/swap/v2/order")[0].query,
            "inputMint=" + MINT + "&outputMint=So11111111111111111111111111111111111111112&amount=3000000&taker=" +
                rig.address());
  EXPECT_TRUE(rig.cluster.sent().empty());  // never signed, never executed
  EXPECT_EQ(rig.swap.executes(), 0u);

  // The background quote waits for the shared budget.
  EXPECT_THROW(rig.executor->estimate_full_sell_sol(MINT, true), ExecutionError);
  // The quotes above have used the shared slot, and 2.1 seconds are enough to free it. The
  // argument true marks a background quote; the direct call further down follows at once and is
  // not held back.
  rig.clock.advance_ms(2100);
  EXPECT_NO_THROW(rig.executor->estimate_full_sell_sol(MINT, true));

  // The reply claims an input of 1 where 3000000 was asked for, so it prices a different trade and
  // must not be taken.
  rig.swap.answer_orders_with(Json{{"transaction", "AAAA"}, {"requestId", "r"}, {"outAmount", "5"}, {"inAmount", "1"}});
  try {
    rig.executor->estimate_full_sell_sol(MINT);
    ADD_FAILURE();
  } catch (const ExecutionError& e) {
    EXPECT_EQ(std::string(e.what()), "Sell quote amount or mint mismatch");
  }
}

TEST(PumpPortalExecutor, WatchedMintsKeepTheHundredSmallestAndStartTheWorker) {
  LiveRig rig;
  std::vector<std::string> mints;
  // The names are added in descending order, so an ascending result can only come from sorting.
  // Three digits with leading zeros make text order agree with number order.
  for (int i = 149; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "mint-%03d", i);
    mints.push_back(name);
  }
  // The empty name and the repeated one would both sort to the front; if either were kept, the
  // hundredth entry would no longer be mint-099.
  mints.push_back("");
  mints.push_back("mint-000");
  rig.executor->watch_quote_audits(mints);
  const std::vector<std::string> watched = rig.executor->watched_mints();
  ASSERT_EQ(watched.size(), 100u);
  EXPECT_EQ(watched.front(), "mint-000");
  EXPECT_EQ(watched.back(), "mint-099");

  // The worker quotes the first watched mint in the background.
  LiveRig worker;
  worker.cluster.set_token_account(worker.address(), MINT, "4000000");
  worker.executor->watch_quote_audits({MINT});
  // The worker runs on a thread of its own, so this waits in real time, for about 2 seconds at
  // most, and stops as soon as a quote is stored.
  for (int i = 0; i < 200 && worker.executor->stored_sell_quote(MINT).is_null(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(worker.executor->stored_sell_quote(MINT)["token_raw_amount"], 4000000);
  worker.reload();  // stops the worker and empties the stored quotes
  EXPECT_TRUE(worker.executor->stored_sell_quote(MINT).is_null());
  EXPECT_TRUE(worker.executor->watched_mints().empty());
}

TEST(PumpPortalExecutor, AConfirmedSellIsAuditedOnceAndWrittenToItsFile) {
  LiveRig rig;
  rig.cluster.set_token_account(rig.address(), MINT, "300000000");
  // The refusal moves the sell to the swap service, whose execution order then serves as the quote
  // the result is compared with.
  rig.pump.refuse_next({{400, ""}});
  const TradeResult result = rig.executor->trade(sell("100%"));
  ASSERT_TRUE(rig.executor->confirm_signature(result.signature, 5).confirmed);
  const auto details = rig.executor->transaction_details(result.signature);
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(details->quote_audit["status"], "verified_comparison") << details->quote_audit.dump() << details->to_json().dump();
  EXPECT_EQ(details->quote_audit["execution_route"], "Jupiter Swap API v2");
  // 300000000 raw units at 1000 per lamport are 300000 lamports.
  EXPECT_EQ(details->quote_audit["quoted_output_sol"], 0.0003);
  // Asking again later must give the same audit and add no second row to the file; the single row
  // below shows that the first result was kept.
  rig.clock.advance_ms(5000);
  EXPECT_EQ(rig.executor->transaction_details(result.signature)->quote_audit, details->quote_audit);
  const Json rows = rig.storage.load_json(QUOTE_AUDIT_LIVE_FILE, Json::array());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["signature"], result.signature);
  EXPECT_EQ(rows[0]["status"], "verified_comparison");

  // A PumpPortal sell takes the stored quote (at most 15 s old) as its reference.
  LiveRig pump;
  pump.cluster.set_token_account(pump.address(), MINT, "300000000");
  // PumpPortal gives no quoted output for the audit, so one has to be stored beforehand. At 14
  // seconds it is still within the limit when the sell is made.
  pump.executor->estimate_full_sell_sol(MINT);
  pump.clock.advance_ms(14'000);
  const TradeResult sold = pump.executor->trade(sell("100%"));
  EXPECT_EQ(sold.route, "PumpPortal");
  const auto audited = pump.executor->transaction_details(sold.signature);
  ASSERT_TRUE(audited);
  // The quote came from the swap service and the trade went through PumpPortal. The comparison
  // still counts as verified but has to say that the routes differ.
  EXPECT_EQ(audited->quote_audit["same_route"], false);
  EXPECT_EQ(audited->quote_audit["status"], "verified_comparison") << audited->quote_audit.dump() << audited->to_json().dump();
}

}  // namespace
}  // namespace pumpportal_executor_test
}  // namespace tavrin
