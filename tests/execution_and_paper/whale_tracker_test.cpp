// The whale tracker: the address test, swap inference from a confirmed transaction, the
// wallet list and its file, swap polling against the loopback cluster through the executor's
// own RPC call (baseline, catch-up in passes of 8, rows not yet available, failed rows, the
// history gap, a removal while a poll runs), the DexScreener name lookup and the balance
// reconciliation behind the snapshot's positions.
#include "execution_and_paper/whale_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "execution_and_paper/pumpportal_executor.h"
#include "execution_and_paper/quote_audit.h"
#include "kit/solana_fakes.h"
#include "kit/test_runtime.h"
#include "platform/errors.h"
#include "trading_core/storage.h"

namespace whale_tracker_test {
namespace {

using namespace tavrin;

const std::string USDC = std::string(STABLES[0]);
const std::string WSOL = WRAPPED_SOL_MINT;
// In milliseconds. The test runtime's clock also starts here, which is why a wallet added at once
// is expected to have this added_at.
constexpr int64_t NOW = 1'700'000'000'000;

// raw is the amount in the token's smallest unit, kept as text: "1000000000" with 6 decimals means
// 1000 whole tokens.
Json token_balance(const std::string& owner, const std::string& mint, const std::string& raw, int decimals) {
  return Json{{"accountIndex", 3},
              {"mint", mint},
              {"owner", owner},
              {"uiTokenAmount", Json{{"amount", raw}, {"decimals", decimals}}}};
}

// A getTransaction (jsonParsed) result of a wallet's swap.
struct SwapTx {
  // By default the balances before and after are equal, so a test must set post_lamports itself,
  // including the fee if the wallet pays it.
  std::string wallet;
  std::size_t index = 0;  // the wallet's place among the account keys (0: the fee payer)
  bool signer = true;
  std::vector<std::string> logs = {"Program 6EF8 invoke [1]", "Program log: Instruction: Buy"};
  int64_t pre_lamports = 10'000'000'000;
  int64_t post_lamports = 10'000'000'000;
  int64_t fee = 5000;
  std::vector<Json> pre_tokens;
  std::vector<Json> post_tokens;
  Json err = nullptr;
  // In seconds, 100 s after NOW; the parsed event is expected to carry it in milliseconds.
  Json block_time = 1'700'000'100;

  Json reply() const {
    Json keys = Json::array();
    Json pre = Json::array();
    Json post = Json::array();
    // At least three accounts are written, and more if the wallet sits further back. The key list
    // and both balance lists grow together, because a balance belongs to the key with the same
    // index.
    for (std::size_t i = 0; i <= std::max<std::size_t>(index, 2); ++i) {
      const bool ours = i == index;
      keys.push_back(Json{{"pubkey", ours ? wallet : kit::random_address()},
                          {"signer", ours ? signer : i == 0},
                          {"writable", true},
                          {"source", "transaction"}});
      // Other accounts hold the same lamports before and after, so only the wallet's own balance
      // moves.
      pre.push_back(ours ? pre_lamports : 2'039'280);
      post.push_back(ours ? post_lamports : 2'039'280);
    }
    return Json{{"blockTime", block_time},
                {"meta",
                 {{"err", err},
                  {"fee", fee},
                  {"logMessages", logs},
                  {"preBalances", pre},
                  {"postBalances", post},
                  {"preTokenBalances", pre_tokens},
                  {"postTokenBalances", post_tokens}}},
                {"slot", 1},
                {"transaction", {{"message", {{"accountKeys", keys}}}, {"signatures", Json::array({"sig"})}}}};
  }
};

// A buy of 1000 whole tokens of `mint` paid with 0.5 SOL by the fee-paying wallet.
SwapTx sol_buy(const std::string& wallet, const std::string& mint) {
  SwapTx tx;
  tx.wallet = wallet;
  // 10,000,000,000 - 500,000,000 - 5,000 leaves 9,499,995,000 lamports. Adding the fee back must
  // give exactly 0.5 SOL as the price paid.
  tx.post_lamports = tx.pre_lamports - 500'000'000 - tx.fee;
  tx.post_tokens = {token_balance(wallet, mint, "1000000000", 6)};
  return tx;
}

// A surplus event is reported as a failure, but the first is still returned. The result is empty
// when there was no event, so check it before dereferencing where that can happen.
std::optional<Json> one(const std::vector<Json>& events) {
  EXPECT_LE(events.size(), 1u);
  return events.empty() ? std::nullopt : std::optional<Json>(events.front());
}

TEST(WhaleAddress, AValidAddressDecodesToExactly32Bytes) {
  // The length of the text does not decide validity, the decoded size does. In Base58 each leading
  // '1' stands for one zero byte, and '0' is not in the alphabet, which rules out the 32-character
  // text ending in it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"11111111111111111111111111111111", true},     // 32 zero bytes
      {std::string(44, 'z'), false},                  // 44 characters, 33 bytes
      {std::string(43, 'z'), true},                   // 43 characters, 32 bytes
      {std::string(33, '1'), false},                  // 33 zero bytes
      {std::string(31, '1'), false},
      {kit::test_wallet(9).public_key_base58(), true},
      {std::string(31, '1') + "0", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(valid_address(text), valid) << text;
  }
}

TEST(WhaleSwaps, TheConsiderationPricesTheTradedAsset) {
  const std::string wallet = kit::test_wallet(5).public_key_base58();
  const std::string mint = kit::random_address();
  struct Case {
    const char* what;
    SwapTx tx;
    double sol_usd;
    const char* status;
    std::optional<double> amount_usd;
    const char* basis;
  };
  SwapTx usdc = sol_buy(wallet, mint);
  // SOL falls by the fee alone, so after adding it back nothing was paid in SOL and the 25 USDC
  // that left the wallet (100 down to 75) is the whole price.
  usdc.post_lamports = usdc.pre_lamports - usdc.fee;
  usdc.pre_tokens = {token_balance(wallet, USDC, "100000000", 6)};
  usdc.post_tokens = {token_balance(wallet, USDC, "75000000", 6), token_balance(wallet, mint, "1000000000", 6)};

  SwapTx not_payer = sol_buy(wallet, mint);
  not_payer.index = 2;  // someone else paid the fee: nothing to add back
  not_payer.post_lamports = not_payer.pre_lamports - 500'000'000;

  SwapTx wrapped = sol_buy(wallet, mint);
  // The native balance loses only the fee. The 0.5 SOL is paid from the wrapped balance, 0.8 down
  // to 0.3, and must be valued at the same SOL rate.
  wrapped.post_lamports = wrapped.pre_lamports - wrapped.fee;
  wrapped.pre_tokens = {token_balance(wallet, WSOL, "800000000", 9)};
  wrapped.post_tokens = {token_balance(wallet, WSOL, "300000000", 9), token_balance(wallet, mint, "1000000000", 6)};

  SwapTx sell;
  sell.wallet = wallet;
  sell.logs = {"Program log: Instruction: Sell"};
  sell.pre_tokens = {token_balance(wallet, mint, "1000000000", 6)};
  // 600 of 1000 tokens are sold and 400 kept, so the quantity must come from the change in balance
  // and not from what was held before.
  sell.post_tokens = {token_balance(wallet, mint, "400000000", 6)};
  sell.post_lamports = sell.pre_lamports + 200'000'000 - sell.fee;

  // The same sale of 600 tokens, now paid in USDC: the balance rises from 1 to 13.5, giving 12.5
  // USD, and the SOL rate of 100 must not enter into it.
  SwapTx stable_sell = sell;
  stable_sell.post_lamports = stable_sell.pre_lamports - stable_sell.fee;
  stable_sell.pre_tokens.push_back(token_balance(wallet, USDC, "1000000", 6));
  stable_sell.post_tokens.push_back(token_balance(wallet, USDC, "13500000", 6));

  const std::vector<Case> cases = {
      {"25 USDC paid", usdc, 150, "BUY", 25.0, "Stablecoin consideration (USD approximation)"},
      {"0.5 SOL at 150, fee added back", sol_buy(wallet, mint), 150, "BUY", 75.0,
       "Estimated from net SOL balance and current SOL/USD; rent can affect this estimate"},
      {"0.5 SOL without a rate", sol_buy(wallet, mint), 0, "BUY", std::nullopt, "Unavailable"},
      {"0.5 SOL, another fee payer", not_payer, 150, "BUY", 75.0,
       "Estimated from net SOL balance and current SOL/USD; rent can affect this estimate"},
      {"0.5 wrapped SOL", wrapped, 150, "BUY", 75.0,
       "Estimated from net SOL balance and current SOL/USD; rent can affect this estimate"},
      {"a sell for 0.2 SOL", sell, 100, "SELL", 20.0,
       "Estimated from net SOL balance and current SOL/USD; rent can affect this estimate"},
      {"a sell for 12.5 USDC", stable_sell, 100, "SELL", 12.5, "Stablecoin consideration (USD approximation)"},
  };
  for (const Case& c : cases) {
    // A rate of 0 means that no SOL price is known. The swap is still reported, but with a null
    // amount and price instead of zeros.
    const std::optional<Json> event = one(parse_swap(c.tx.reply(), wallet, "Sig1", c.sol_usd, {}, NOW));
    ASSERT_TRUE(event) << c.what;
    EXPECT_EQ((*event)["status"], c.status) << c.what;
    EXPECT_EQ((*event)["mint"], mint) << c.what;
    EXPECT_EQ((*event)["price_basis"], c.basis) << c.what;
    const double quantity = (*event)["quantity"].get<double>();
    EXPECT_DOUBLE_EQ(quantity, std::string(c.status) == "BUY" ? 1000.0 : 600.0) << c.what;
    if (c.amount_usd) {
      EXPECT_NEAR((*event)["amount_usd"].get<double>(), *c.amount_usd, 1e-9) << c.what;
      // The unit price is the consideration divided by the traded quantity: 25 USD for 1000 tokens
      // gives 0.025.
      EXPECT_NEAR((*event)["price_usd"].get<double>(), *c.amount_usd / quantity, 1e-12) << c.what;
    } else {
      EXPECT_TRUE((*event)["amount_usd"].is_null()) << c.what;
      EXPECT_TRUE((*event)["price_usd"].is_null()) << c.what;
    }
  }
}

TEST(WhaleSwaps, TransactionsThatAreNoSingleSwapOfTheWalletGiveNoEvent) {
  const std::string wallet = kit::test_wallet(5).public_key_base58();
  const std::string mint = kit::random_address();
  struct Case {
    const char* what;
    SwapTx tx;
  };
  // Each case below spoils one condition of a buy or sell that would otherwise count, so an empty
  // result points to that condition.
  SwapTx not_signer = sol_buy(wallet, mint);
  not_signer.signer = false;
  SwapTx transfer = sol_buy(wallet, mint);
  // The second line contains "swap", but not as the name after "Instruction:", so a plain search
  // for the word would wrongly accept this transfer.
  transfer.logs = {"Program log: Instruction: Transfer", "Program log: swapped? no"};
  SwapTx no_logs = sol_buy(wallet, mint);
  no_logs.logs = {};
  SwapTx two_assets = sol_buy(wallet, mint);
  // With two mints gained there is no telling which one the SOL paid for, so neither is reported.
  two_assets.post_tokens.push_back(token_balance(wallet, kit::random_address(), "5", 0));
  SwapTx unpaid_sell;
  unpaid_sell.wallet = wallet;
  unpaid_sell.logs = {"Program log: Instruction: Sell"};
  unpaid_sell.pre_tokens = {token_balance(wallet, mint, "1000000000", 6)};
  unpaid_sell.post_tokens = {token_balance(wallet, mint, "0", 6)};
  // SOL drops by 0.03, far more than the fee, so a falling token balance alone does not make a
  // sale.
  unpaid_sell.post_lamports = unpaid_sell.pre_lamports - 30'000'000;  // SOL went down: nothing received
  SwapTx free_buy = sol_buy(wallet, mint);
  // Once the fee is added back the SOL change is zero. Tokens that arrive without payment are not
  // a buy.
  free_buy.post_lamports = free_buy.pre_lamports - free_buy.fee;  // nothing paid at all
  SwapTx failed = sol_buy(wallet, mint);
  failed.err = Json{{"InstructionError", Json::array({2, Json{{"Custom", 6001}}})}};
  SwapTx other_owner = sol_buy(wallet, mint);
  // Token rows are matched by owner, so another account's gain in the same transaction is not
  // credited to the wallet.
  other_owner.post_tokens = {token_balance(kit::random_address(), mint, "1000000000", 6)};

  const std::vector<Case> cases = {
      {"not a signer", not_signer},       {"no swap instruction", transfer}, {"no logs", no_logs},
      {"two traded assets", two_assets},  {"a sell with no SOL received", unpaid_sell},
      {"nothing paid", free_buy},         {"failed on chain", failed},       {"tokens of another owner", other_owner},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(parse_swap(c.tx.reply(), wallet, "Sig1", 150, {}, NOW).empty()) << c.what;
  }
  // A null result, as given for a transaction that the node does not have, yields no event and
  // must not throw.
  EXPECT_TRUE(parse_swap(nullptr, wallet, "Sig1", 150, {}, NOW).empty());
}

TEST(WhaleSwaps, TheInstructionPatternIsCaseInsensitiveOverTheJoinedLogs) {
  const std::string wallet = kit::test_wallet(5).public_key_base58();
  const std::string mint = kit::random_address();
  // The word after "Instruction:" may go on past the match, as in BuyExactIn, but "Rebuy" shows
  // that it must start with it. Extra blanks and other letter case are accepted.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"Program log: Instruction: SwapBaseIn"}, true},
      {{"Program log: instruction:   route_swap_v2"}, true},
      {{"Program log: Instruction:", "Buy"}, true},  // joined with a blank
      {{"Program log: Instruction: BuyExactIn"}, true},
      {{"Program log: Instruction: Sell"}, true},
      {{"Program log: Instruction: CloseAccount"}, false},
      {{"Program log: Instruction: Rebuy"}, false},
  };
  for (const auto& [logs, swap] : cases) {
    // The balances always describe a valid buy, so the logs alone decide the outcome.
    SwapTx tx = sol_buy(wallet, mint);
    tx.logs = logs;
    EXPECT_EQ(parse_swap(tx.reply(), wallet, "Sig1", 150, {}, NOW).size(), swap ? 1u : 0u) << logs.front();
  }
}

TEST(WhaleSwaps, TheEventCarriesItsIdentityNamesAndTimes) {
  const std::string wallet = kit::test_wallet(5).public_key_base58();
  const std::string mint = kit::random_address();
  SwapTx tx = sol_buy(wallet, mint);
  const TokenNamesLookup named = [&mint](const std::string& asked) -> std::optional<TokenNames> {
    if (asked == mint) {
      return TokenNames{"Whale Food", "FOOD"};
    }
    return std::nullopt;
  };
  Json event = *one(parse_swap(tx.reply(), wallet, "SigA", 150, named, NOW));
  // The id joins signature and mint, so it stays the same however often the same transaction is
  // parsed.
  EXPECT_EQ(event["id"], "SigA:" + mint);
  EXPECT_EQ(event["wallet"], wallet);
  EXPECT_EQ(event["signature"], "SigA");
  EXPECT_EQ(event["name"], "Whale Food");
  EXPECT_EQ(event["symbol"], "FOOD");
  // The block time of 1,700,000,100 seconds becomes milliseconds, while observed_at keeps the
  // caller's own time.
  EXPECT_EQ(event["timestamp"], 1'700'000'100'000);
  EXPECT_EQ(event["observed_at"], NOW);
  EXPECT_EQ(event["classification"], "Swap inferred from signed transaction logs and wallet balance changes");

  const TokenNamesLookup symbol_only = [](const std::string&) { return TokenNames{"", "SYM"}; };
  // Without a block time the event falls back to the time of observation, so it still has a usable
  // timestamp.
  tx.block_time = nullptr;
  event = *one(parse_swap(tx.reply(), wallet, "SigA", 150, symbol_only, NOW));
  EXPECT_EQ(event["name"], "SYM");
  EXPECT_EQ(event["timestamp"], NOW);
  // The name falls back in steps: the token's name, then its symbol, then the mint itself. An
  // empty lookup function is allowed and goes straight to the mint, leaving the symbol blank.
  event = *one(parse_swap(tx.reply(), wallet, "SigA", 150, {}, NOW));
  EXPECT_EQ(event["name"], mint);
  EXPECT_EQ(event["symbol"], "");
}

// ---- the tracker ------------------------------------------------------------------------------

class FakeMarket final : public WhaleMarket {
 public:
  // Atomic because the tracker's own thread may read the rate while a test is running; the names
  // and the DexScreener data are guarded by the mutex instead.
  double cached_sol_price_usd() const override { return sol_usd.load(); }
  std::optional<TokenNames> token_names(const std::string& mint) const override {
    std::lock_guard guard(mutex);
    auto found = names.find(mint);
    return found == names.end() ? std::nullopt : std::optional<TokenNames>(found->second);
  }
  Json dexscreener(const std::string& path) override {
    std::lock_guard guard(mutex);
    // The path is recorded before the reply is chosen, so lookups that fail are counted too.
    paths.push_back(path);
    // A null reply, which is the default, stands for an unreachable service.
    if (dex_reply.is_null()) {
      throw std::runtime_error("DexScreener unreachable");
    }
    return dex_reply;
  }

  std::atomic<double> sol_usd{150.0};
  mutable std::mutex mutex;
  std::map<std::string, TokenNames> names;
  Json dex_reply = nullptr;
  std::vector<std::string> paths;
};

// Wires a real tracker and a real executor to a fake cluster and a fake market. Tests add history
// with swap, drive polls by hand, then compare the snapshot with the saved file.
struct Rig {
  kit::TestRuntime rt;
  Storage storage{rt.root(), rt.clock(), true};
  QuoteBudget budget{rt.clock()};
  kit::FakeSolanaCluster cluster;
  FakeMarket market;
  std::atomic<bool> running{true};
  std::unique_ptr<PumpPortalExecutor> executor;
  // Declared after the storage, market, flag and executor that it refers to, so it is destroyed
  // before them.
  std::unique_ptr<WhaleTracker> tracker;
  std::string whale = kit::test_wallet(11).public_key_base58();
  std::string mint = kit::random_address();
  int next_signature = 0;

  Rig() {
    // Set before the executor is created, so that its RPC calls go to the loopback cluster.
    rt.env().set("SOLANA_RPC_URL", cluster.url());
    executor = std::make_unique<PumpPortalExecutor>(
        PumpPortalExecutorParts{rt.runtime(), storage, budget, [](double) {}});
    build();
  }
  void build() {
    // Each call makes a new tracker over the same storage, which is how tests imitate a restart.
    // Reset the old one first if it must be gone before the new one loads, since the assignment
    // destroys it only after the new one is built.
    tracker = std::make_unique<WhaleTracker>(WhaleTrackerParts{
        .clock = rt.clock(),
        .storage = storage,
        .rpc = [this](const std::string& method, const Json& params) { return executor->rpc(method, params); },
        .enabled = [this] { return running.load(); },
        .market = market,
    });
  }
  // A swap of the whale in the cluster's history; returns its signature.
  std::string swap(Json err = nullptr, bool available = true) {
    // The counter makes every signature distinct and predictable: the first is "Sig1" followed by
    // 60 x's. With available false the signature is listed in the history, but asking for its
    // transaction gives null.
    const std::string signature = "Sig" + std::to_string(++next_signature) + std::string(60, 'x');
    cluster.record_transaction(signature, {whale}, available ? sol_buy(whale, mint).reply() : Json(nullptr),
                               std::move(err));
    return signature;
  }
  Json wallet_row() const {
    const Json snapshot = tracker->snapshot();
    for (const Json& row : snapshot["wallets"]) {
      if (row["address"] == whale) {
        return row;
      }
    }
    // Null means that the wallet is not tracked.
    return nullptr;
  }
  // Reads the file and not the tracker's memory, so it shows what a restart would find, including
  // the cursor and queue that the snapshot leaves out.
  Json saved() const { return storage.load_json(WHALE_TRACKING_FILE, nullptr); }
};

// Returns the message of a ValueError, or an empty string if the action finished. Other exceptions
// pass through and fail the test.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ValueError& error) {
    return error.what();
  }
  return "";
}

TEST(WhaleWallets, AtMostTenWalletsAndAReAddChangesNothing) {
  Rig rig;
  EXPECT_EQ(failure_of([&] { rig.tracker->add("not-an-address", "x"); }), "Enter a valid 32-byte Solana wallet address");
  EXPECT_EQ(failure_of([&] { rig.tracker->add(std::string(44, 'z')); }), "Enter a valid 32-byte Solana wallet address");
  // The label is 109 characters long and is expected to be cut to 80.
  rig.tracker->add(rig.whale, "Big fish " + std::string(100, 'f'));
  // Nine more wallets beside the whale reach the limit of ten exactly.
  for (uint8_t i = 0; i < 9; ++i) {
    rig.tracker->add(kit::test_wallet(static_cast<uint8_t>(40 + i)).public_key_base58());
  }
  EXPECT_EQ(failure_of([&] { rig.tracker->add(kit::test_wallet(60).public_key_base58()); }),
            "Track at most 10 wallets per client");
  rig.rt.clock().advance_ms(5000);
  // The list is full here, so this passes only if a wallet already tracked is recognised before
  // the limit is applied.
  EXPECT_EQ(failure_of([&] { rig.tracker->add(rig.whale, "New label"); }), "");
  const Json row = rig.wallet_row();
  EXPECT_EQ(row["label"].get<std::string>().size(), 80u);
  EXPECT_EQ(row["label"].get<std::string>().substr(0, 8), "Big fish");
  // Still the time of the first add, although the clock has moved on 5000 ms; the old label is
  // kept as well.
  EXPECT_EQ(row["added_at"], NOW);
  EXPECT_EQ(row["status"], "Waiting for market scan; existing history will be baselined");
  EXPECT_EQ(row["last_checked"], 0);
  EXPECT_FALSE(row.contains("cursor"));
  EXPECT_FALSE(row.contains("queue"));
  EXPECT_EQ(rig.saved()["wallets"].size(), 10u);
  // A null cursor marks a wallet that has no baseline yet. That differs from the empty string,
  // which is the cursor after a baseline of an empty history.
  EXPECT_TRUE(rig.saved()["wallets"][rig.whale]["cursor"].is_null());

  rig.tracker->remove(rig.whale);
  rig.tracker->remove(rig.whale);  // not tracked: no error
  EXPECT_TRUE(rig.wallet_row().is_null());
  EXPECT_EQ(rig.saved()["wallets"].size(), 9u);
}

TEST(WhaleWallets, TheFileCarriesWalletsAcrossARestartAndAMalformedOneGivesNone) {
  Rig rig;
  rig.swap();
  rig.tracker->add(rig.whale, "Fish");
  rig.tracker->poll_wallet(rig.whale);
  rig.tracker.reset();
  rig.build();
  EXPECT_EQ(rig.wallet_row()["label"], "Fish");
  EXPECT_EQ(rig.saved()["wallets"][rig.whale]["cursor"], "Sig1" + std::string(60, 'x'));

  // Three shapes of damage: not an object at all, wallets of the wrong type, and events of the
  // wrong type. Building the tracker must survive each of them.
  for (const Json& bad : {Json("text"), Json{{"wallets", Json::array()}}, Json{{"wallets", Json::object()}, {"events", 5}}}) {
    rig.storage.save_json(WHALE_TRACKING_FILE, bad);
    rig.tracker.reset();
    rig.build();
    EXPECT_TRUE(rig.tracker->snapshot()["wallets"].empty()) << bad.dump();
  }
}

TEST(WhaleWallets, TheFileKeepsTheNewest1000EventsAndTheSnapshotShows500NewestFirst) {
  Rig rig;
  Json events = Json::array();
  for (int i = 0; i < 1200; ++i) {
    events.push_back(Json{{"id", "S" + std::to_string(i) + ":m"}, {"wallet", rig.whale}, {"mint", "m"}});
  }
  // Written straight to storage with 200 events over the limit, oldest first, so that the next
  // tracker has to load them.
  rig.storage.save_json(WHALE_TRACKING_FILE, Json{{"wallets", Json::object()}, {"events", events}});
  rig.build();
  const Json snapshot = rig.tracker->snapshot();
  ASSERT_EQ(snapshot["events"].size(), 500u);
  EXPECT_EQ(snapshot["events"][0]["id"], "S1199:m");
  // 500 entries counted back from S1199 end at S700.
  EXPECT_EQ(snapshot["events"][499]["id"], "S700:m");
  // Adding a wallet makes the tracker write its file, and the trim shows there: of 1200 events the
  // oldest 200 are gone, so S200 comes first. The file runs oldest first, the snapshot newest
  // first.
  rig.tracker->add(rig.whale);
  const Json saved = rig.saved()["events"];
  ASSERT_EQ(saved.size(), 1000u);
  EXPECT_EQ(saved[0]["id"], "S200:m");
}

TEST(WhalePolling, TheFirstPollBaselinesAndLaterSwapsBecomeEvents) {
  Rig rig;
  rig.swap();
  rig.swap();
  rig.tracker->add(rig.whale, "Fish");
  rig.rt.clock().advance_ms(1000);
  // The baseline only notes the newest signature as the cursor. The two swaps made before tracking
  // began give no events, and their transactions are not even requested.
  rig.tracker->poll_wallet(rig.whale);
  Json row = rig.wallet_row();
  EXPECT_EQ(row["status"], "Tracking new confirmed swaps");
  EXPECT_EQ(row["last_checked"], NOW + 1000);
  EXPECT_TRUE(rig.tracker->snapshot()["events"].empty());
  EXPECT_EQ(rig.cluster.calls("getTransaction"), 0u);
  const Json baseline = rig.saved()["wallets"][rig.whale]["cursor"];
  EXPECT_EQ(baseline, "Sig2" + std::string(60, 'x'));

  const std::string first = rig.swap();
  const std::string failed = rig.swap(Json{{"InstructionError", Json::array({0, "x"})}});
  const std::string last = rig.swap();
  rig.tracker->poll_wallet(rig.whale);
  const Json events = rig.tracker->snapshot()["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["signature"], last);  // newest first
  EXPECT_EQ(events[1]["signature"], first);
  EXPECT_NEAR(events[0]["amount_usd"].get<double>(), 75.0, 1e-9);
  // The failed row was dropped without asking for its transaction.
  EXPECT_EQ(rig.cluster.calls("getTransaction"), 2u);
  // The cursor ends on the newest signature that was handled, so the next poll starts after it.
  EXPECT_EQ(rig.saved()["wallets"][rig.whale]["cursor"], last);
  EXPECT_EQ(rig.saved()["events"].size(), 2u);
  // The catch-up asked only for signatures newer than the cursor.
  const Json asked = rig.cluster.requests("getSignaturesForAddress").back()["params"][1];
  EXPECT_EQ(asked["until"], baseline);
  EXPECT_EQ(asked["limit"], 100);
  // The first page starts from the newest signature; a "before" value would belong only to a later
  // page.
  EXPECT_FALSE(asked.contains("before"));
  EXPECT_FALSE(events[0].dump().find(failed) != std::string::npos);
}

TEST(WhalePolling, TwelveQueuedRowsTakeTwoPassesOfAtMostEight) {
  Rig rig;
  rig.tracker->add(rig.whale);
  rig.tracker->poll_wallet(rig.whale);  // baseline of an empty history: cursor ""
  for (int i = 0; i < 12; ++i) {
    rig.swap();
  }
  rig.tracker->poll_wallet(rig.whale);
  // Eight of the twelve rows are handled in this pass, which leaves 12 - 8 = 4 in the queue.
  EXPECT_EQ(rig.wallet_row()["status"], "Catching up · 4 transactions pending");
  EXPECT_EQ(rig.tracker->snapshot()["events"].size(), 8u);
  // The remainder is in the file as well, so a restart between passes would not lose it.
  EXPECT_EQ(rig.saved()["wallets"][rig.whale]["queue"].size(), 4u);
  rig.tracker->poll_wallet(rig.whale);
  EXPECT_EQ(rig.wallet_row()["status"], "Tracking new confirmed swaps");
  EXPECT_EQ(rig.tracker->snapshot()["events"].size(), 12u);
  // One request for each swap over both passes: rows handled in the first are not fetched again in
  // the second.
  EXPECT_EQ(rig.cluster.calls("getTransaction"), 12u);
}

TEST(WhalePolling, ARowNotYetAvailableStaysFirstUntilItIs) {
  Rig rig;
  rig.tracker->add(rig.whale);
  rig.tracker->poll_wallet(rig.whale);
  // The older of the two swaps is the one that cannot be fetched yet.
  const std::string pending = rig.swap(nullptr, false);
  rig.swap();
  rig.tracker->poll_wallet(rig.whale);
  // Both rows stay pending although the second could be read. Work stops at the first row that is
  // unavailable, so events keep their order and the older swap is not skipped.
  EXPECT_EQ(rig.wallet_row()["status"], "Catching up · 2 transactions pending");
  EXPECT_TRUE(rig.tracker->snapshot()["events"].empty());
  rig.cluster.set_transaction_reply(pending, sol_buy(rig.whale, rig.mint).reply());
  rig.tracker->poll_wallet(rig.whale);
  EXPECT_EQ(rig.tracker->snapshot()["events"].size(), 2u);
  EXPECT_EQ(rig.wallet_row()["status"], "Tracking new confirmed swaps");
}

TEST(WhalePolling, MoreThan1000NewSignaturesAreAHistoryGapUntilTheWalletIsReAdded) {
  Rig rig;
  rig.tracker->add(rig.whale);
  // One swap before the baseline gives a real signature as the cursor, which the paging below then
  // looks for.
  rig.swap();
  rig.tracker->poll_wallet(rig.whale);
  for (int i = 0; i < 1001; ++i) {
    rig.swap(nullptr, false);
  }
  // Ten pages of 100 signatures do not reach the cursor when 1001 are new. The poll refuses to go
  // on, because storing what it had would silently drop the oldest swap.
  EXPECT_EQ(failure_of([&] { rig.tracker->poll_wallet(rig.whale); }),
            "History gap exceeds 1000 signatures; use a higher-capacity RPC and re-add wallet");
  EXPECT_EQ(rig.cluster.calls("getSignaturesForAddress"), 11u);  // the baseline, then ten pages
  rig.tracker->poll_wallet_reported(rig.whale);
  // poll_wallet lets the error out, whereas poll_wallet_reported catches it and puts its kind in
  // the wallet's status.
  EXPECT_EQ(rig.wallet_row()["status"], "RPC delayed / unavailable · ValueError");
  // The signatures already collected are not queued, so a failed catch-up leaves no partial work
  // behind.
  EXPECT_EQ(rig.saved()["wallets"][rig.whale]["queue"].size(), 0u);
  // Removed and added again: a new baseline, and tracking resumes.
  rig.tracker->remove(rig.whale);
  // The removal has to come first: adding a wallet that is still tracked changes nothing and would
  // keep the old cursor.
  rig.tracker->add(rig.whale);
  rig.tracker->poll_wallet(rig.whale);
  EXPECT_EQ(rig.wallet_row()["status"], "Tracking new confirmed swaps");
}

TEST(WhalePolling, AnRpcErrorAnswerShowsItsKindAndKeepsCursorAndQueue) {
  Rig rig;
  rig.tracker->add(rig.whale);
  rig.tracker->poll_wallet(rig.whale);
  rig.swap();
  const Json before = rig.saved()["wallets"][rig.whale];
  // Listing signatures still works and only the fetch fails, so this tests a failure after new
  // rows have been found.
  rig.cluster.fail_method("getTransaction", 500, "{\"error\":\"busy\"}");
  rig.tracker->poll_wallet_reported(rig.whale);
  EXPECT_EQ(rig.wallet_row()["status"], "RPC delayed / unavailable · ExecutionError");
  EXPECT_EQ(rig.saved()["wallets"][rig.whale]["cursor"], before["cursor"]);
  // The queue is still as it was before the poll, so nothing is half done, and the next poll finds
  // the swap again through the unchanged cursor.
  EXPECT_EQ(rig.saved()["wallets"][rig.whale]["queue"], before["queue"]);
  // A status of 0 lifts the failure.
  rig.cluster.fail_method("getTransaction", 0);
  rig.tracker->poll_wallet_reported(rig.whale);
  EXPECT_EQ(rig.tracker->snapshot()["events"].size(), 1u);
}

TEST(WhalePolling, ARemovalDuringAPollDropsItsEventsAndWritesNothingBack) {
  Rig rig;
  rig.tracker->add(rig.whale);
  rig.tracker->poll_wallet(rig.whale);
  rig.swap();
  rig.cluster.delay_method("getTransaction", std::chrono::milliseconds(400));
  std::thread poll([&rig] { rig.tracker->poll_wallet(rig.whale); });
  // The transaction reply takes 400 ms, so after 150 ms the poll is expected to be waiting for it
  // when the wallet is removed.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  rig.tracker->remove(rig.whale);
  poll.join();
  EXPECT_TRUE(rig.tracker->snapshot()["events"].empty());
  // The poll has to notice, once its reply arrives, that the wallet is gone. Storing its result
  // regardless would bring the removed wallet back.
  EXPECT_FALSE(rig.saved()["wallets"].contains(rig.whale));
  EXPECT_TRUE(rig.saved()["events"].empty());
}

TEST(WhalePolling, UnnamedTokensAreLookedUpOnDexScreenerAndAFailedLookupChangesNothing) {
  Rig rig;
  rig.tracker->add(rig.whale);
  rig.tracker->poll_wallet(rig.whale);
  rig.swap();
  rig.tracker->poll_wallet(rig.whale);
  Json event = rig.tracker->snapshot()["events"][0];
  // The lookup threw, yet the swap is recorded all the same, with the mint in place of a name.
  EXPECT_EQ(event["name"], rig.mint);
  EXPECT_EQ(event["symbol"], "");
  ASSERT_EQ(rig.market.paths.size(), 1u);
  EXPECT_EQ(rig.market.paths[0], "/latest/dex/tokens/" + rig.mint);

  // The first pair belongs to another token. Its names must be skipped, so the pair is chosen by
  // address and not by position.
  rig.market.dex_reply = Json{{"pairs", Json::array({Json{{"baseToken", {{"address", "other"}, {"name", "No"}, {"symbol", "NO"}}}},
                                                     Json{{"baseToken", {{"address", rig.mint}, {"name", "<b>Fish</b>"}, {"symbol", "FSH"}}}}})}};
  rig.swap();
  rig.tracker->poll_wallet(rig.whale);
  event = rig.tracker->snapshot()["events"][0];
  EXPECT_EQ(event["name"], "<b>Fish</b>");  // kept as text; the page escapes it
  EXPECT_EQ(event["symbol"], "FSH");

  // A token the registry knows needs no lookup.
  rig.market.names[rig.mint] = TokenNames{"Registry Fish", "RFSH"};
  rig.swap();
  rig.tracker->poll_wallet(rig.whale);
  EXPECT_EQ(rig.tracker->snapshot()["events"][0]["symbol"], "RFSH");
  // Still two lookups, one for each of the first two swaps; the third was named from the registry.
  EXPECT_EQ(rig.market.paths.size(), 2u);
}

TEST(WhalePositions, WithoutWalletsThePositionsAreConfirmedEmpty) {
  Rig rig;
  const Json snapshot = rig.tracker->snapshot();
  // With no wallets there is nothing left to check, so "no open position" is a confirmed answer
  // here and not an unknown one.
  EXPECT_EQ(snapshot["positions_verified"], true);
  EXPECT_EQ(snapshot["position_open"], false);
  EXPECT_EQ(snapshot["position_status"], "confirmed");
  EXPECT_EQ(snapshot["open_positions"], Json::array());
  EXPECT_EQ(snapshot["interval_seconds"], 5);
  EXPECT_EQ(snapshot["running"], true);
  // The flag is read through a callback for every snapshot, so the change shows without any call
  // to the tracker.
  rig.running = false;
  EXPECT_EQ(rig.tracker->snapshot()["running"], false);
}

TEST(WhalePositions, ReconciledBalancesOfTradedMintsShowForTwentySeconds) {
  Rig rig;
  rig.tracker->add(rig.whale);
  rig.tracker->poll_wallet(rig.whale);
  rig.swap();
  rig.tracker->poll_wallet(rig.whale);
  // This raw amount has 19 significant digits, more than a double can hold. The quantity is
  // therefore expected as exact decimal text, 1.500000000000000001.
  rig.cluster.set_token_account(rig.whale, rig.mint, "1500000000000000001", 18);
  rig.cluster.set_token_account(rig.whale, kit::random_address(), "7", 0);  // never traded: not a position
  rig.tracker->reconcile_positions(rig.whale);
  Json snapshot = rig.tracker->snapshot();
  EXPECT_EQ(snapshot["positions_verified"], true);
  EXPECT_EQ(snapshot["position_open"], true);
  ASSERT_EQ(snapshot["open_positions"].size(), 1u);
  EXPECT_EQ(snapshot["open_positions"][0]["wallet"], rig.whale);
  EXPECT_EQ(snapshot["open_positions"][0]["mint"], rig.mint);
  EXPECT_EQ(snapshot["open_positions"][0]["quantity"], "1.500000000000000001");
  EXPECT_EQ(snapshot["open_positions"][0]["position_open"], true);
  EXPECT_EQ(rig.wallet_row()["tracked_mints"], Json::array({rig.mint}));

  // One millisecond past the twenty seconds for which a reconciliation counts.
  rig.rt.clock().advance_ms(20001);
  snapshot = rig.tracker->snapshot();
  EXPECT_EQ(snapshot["positions_verified"], false);
  // Null and not false: with stale balances, whether a position is open is unknown, and false
  // would claim that there is none.
  EXPECT_TRUE(snapshot["position_open"].is_null());
  EXPECT_EQ(snapshot["open_positions"], Json::array());
  EXPECT_EQ(snapshot["position_status"], "unavailable / checking");

  // A failed reconciliation keeps the old positions but leaves them unverified.
  rig.cluster.fail_method("getTokenAccountsByOwner", 503);
  rig.tracker->reconcile_positions(rig.whale);
  const Json row = rig.wallet_row();
  EXPECT_EQ(row["positions_verified"], false);
  EXPECT_EQ(row["positions_error"], "ExecutionError");
  // The wallet's own row still lists the last known position, while the snapshot's combined list
  // left it out as soon as it was stale.
  EXPECT_EQ(row["open_positions"].size(), 1u);
  // A later success verifies again.
  rig.cluster.fail_method("getTokenAccountsByOwner", 0);
  rig.tracker->reconcile_positions(rig.whale);
  EXPECT_EQ(rig.tracker->snapshot()["positions_verified"], true);
}

TEST(WhaleThreads, TheTrackerThreadPollsWhileTheSessionRuns) {
  Rig rig;
  // Switched off before the threads start, so a signature request cannot slip through early.
  rig.running = false;
  rig.tracker->add(rig.whale);
  rig.tracker->start();
  rig.tracker->start();  // both alive: nothing new
  // The balance thread runs regardless of the session.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The threads run in real time, so the test waits for a result with a 10 second limit instead of
  // moving the fake clock.
  while (rig.cluster.calls("getTokenAccountsByOwner") < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(rig.cluster.calls("getTokenAccountsByOwner"), 2u);
  // Two balance requests have gone out by now and still no request for signatures, which shows
  // that swap polling waits for the session.
  EXPECT_EQ(rig.cluster.calls("getSignaturesForAddress"), 0u);
  rig.running = true;
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // If the time runs out the loop just ends, and the check after it reports the failure.
  while (rig.wallet_row()["status"] != "Tracking new confirmed swaps" && std::chrono::steady_clock::now() < later) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(rig.wallet_row()["status"], "Tracking new confirmed swaps");
}

}  // namespace
}  // namespace whale_tracker_test
