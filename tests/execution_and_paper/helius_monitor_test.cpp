// The wallet monitor against a loopback Solana JSON-RPC fake standing in for Helius: the
// settings it reads, the four allowed methods and their error texts, the token balances, the
// silent baseline and one event per new signature, the retained snapshot on failures, the
// reconfiguration that drops a poll in flight, and the bounded seen-signature set.
#include "execution_and_paper/helius_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/fake_service.h"
#include "kit/solana_fakes.h"
#include "kit/test_runtime.h"
#include "trading_core/storage.h"

namespace helius_monitor_test {
namespace {

using namespace tavrin;

// The plus and slash are deliberate test material: an unescaped plus in a query is commonly
// decoded as a space, so the key only arrives intact if it was URL-encoded.
constexpr const char* KEY = "helius-k+y/1";

// One call of the monitor's event sink, copied so that a test can inspect it after the poll has
// returned.
struct Event {
  std::string kind;
  std::string message;
  std::string symbol;
  std::string bot;
  Json extra;
};

// Everything one monitor needs, wired together. The monitor is the last member, so it is destroyed
// first, while the storage, fake cluster, event list and mutex it works with still exist. Its
// callbacks hold the rig's address, so a rig has to stay where it was built.
struct Rig {
  kit::TestRuntime rt;
  kit::FakeSolanaCluster helius;
  Storage storage{rt.root(), rt.clock(), true};
  std::string wallet = kit::test_wallet(3).public_key_base58();
  std::string default_wallet;  // what the executor's getter answers
  std::mutex events_mutex;
  std::vector<Event> events;
  std::unique_ptr<HeliusMonitor> monitor;

  explicit Rig(std::size_t seen_limit = 5000, const std::string& base = {}) {
    rt.env().set("HELIUS_API_KEY", KEY);
    // With no base given the monitor talks to the fake cluster; tests that need malformed replies
    // pass the address of a ScriptedRpc instead.
    rt.env().set("TAVRIN_HELIUS_RPC_URL", base.empty() ? helius.service().base_url() : base);
    default_wallet = wallet;
    // The getter reads default_wallet on every call, so a test can change the executor's wallet
    // after construction.
    monitor = std::make_unique<HeliusMonitor>(HeliusMonitorParts{
        .runtime = rt.runtime(),
        .storage = storage,
        .wallet_getter = [this] { return default_wallet; },
        .event_sink =
            [this](const std::string& kind, const std::string& message, const std::string& symbol,
                   const std::string& bot, const Json& extra) {
              // Some tests run polls on another thread, so the list is guarded both here and in
              // sent().
              std::lock_guard guard(events_mutex);
              events.push_back(Event{kind, message, symbol, bot, extra});
            },
        .seen_limit = seen_limit,
    });
  }

  // Returns a copy made under the lock, so callers can iterate while the monitor may still be
  // adding events.
  std::vector<Event> sent() {
    std::lock_guard guard(events_mutex);
    return events;
  }

  // A confirmed (or failed) transaction of the watched wallet, newest in the history.
  std::string transaction(Json err = nullptr) {
    // Base58 text of a signature's length; only its uniqueness matters here.
    const std::string signature = kit::random_address() + kit::random_address();
    helius.record_transaction(signature, {wallet}, nullptr, std::move(err));
    return signature;
  }
};

// A JSON-RPC endpoint answering each method with a scripted reply body (or status).
struct ScriptedRpc {
  kit::FakeService service;
  std::map<std::string, kit::FakeReply> replies;
  std::mutex mutex;

  ScriptedRpc() {
    // The method named in the request body selects the reply. An unscripted method gets a
    // well-formed envelope with a null result, not an HTTP error, so a test has to script whatever
    // its poll depends on.
    service.on("POST", "/", [this](const kit::RecordedRequest& request) {
      const std::string method = request.json().value("method", "");
      std::lock_guard guard(mutex);
      auto found = replies.find(method);
      return found != replies.end() ? found->second : kit::FakeReply::json(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", nullptr}});
    });
  }
  // Wraps the value in a successful JSON-RPC envelope. Use answer() when the envelope itself or
  // the HTTP status is what has to be wrong.
  void result(const std::string& method, Json result) {
    std::lock_guard guard(mutex);
    replies[method] = kit::FakeReply::json(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", std::move(result)}});
  }
  void answer(const std::string& method, kit::FakeReply reply) {
    std::lock_guard guard(mutex);
    replies[method] = std::move(reply);
  }
  // A wallet with 1 SOL, no tokens and no transactions.
  void healthy_wallet() {
    // Balances are in lamports, a billion to one SOL, so this reads as 1.0 in the snapshot.
    result("getBalance", Json{{"context", {{"slot", 1}}}, {"value", 1000000000}});
    result("getTokenAccountsByOwner", Json{{"context", {{"slot", 1}}}, {"value", Json::array()}});
    result("getSignaturesForAddress", Json::array());
  }
};

// Two rules meet here. A readable whole number is clamped, so 5 and -4 become 15 and 7200 becomes
// 3600. Text that is not one gives the default of 60, and that includes the twenty nines: they
// overflow and count as unreadable rather than as very large, so they do not end up at 3600.
TEST(HeliusMonitorSettings, PollIntervalIsAWholeNumberClampedTo15Through3600) {
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {"5", 15}, {"7200", 3600}, {"abc", 60}, {std::nullopt, 60}, {"90", 90}, {" 120 ", 120}, {"15.5", 60}, {"", 60},
      {"-4", 15}, {"99999999999999999999", 60}};
  // One monitor serves all cases without reconfigure(), which shows that interval() reads the
  // setting anew each time.
  Rig rig;
  for (const auto& [text, expected] : cases) {
    if (text) {
      rig.rt.env().set("HELIUS_POLL_SECONDS", *text);
    } else {
      // The case before left a value behind, so the unset case has to remove it explicitly.
      rig.rt.env().unset("HELIUS_POLL_SECONDS");
    }
    EXPECT_EQ(rig.monitor->interval(), expected) << text.value_or("(unset)");
  }
}

TEST(HeliusMonitorSettings, WalletAddressesAre32To44Base58Characters) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(32, '1'), true},
      {std::string(44, 'z'), true},
      {std::string(31, '1'), false},
      {std::string(45, '1'), false},
      {std::string(31, '1') + "0", false},
      {std::string(31, '1') + "O", false},
      {std::string(31, '1') + "I", false},
      {std::string(31, '1') + "l", false},
      {"", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(HeliusMonitor::valid_wallet(text), valid) << text;
  }
}

TEST(HeliusMonitorSettings, TheWatchAddressOverridesTheExecutorsWalletAndTheKeyDecidesConfigured) {
  Rig rig;
  EXPECT_EQ(rig.monitor->wallet(), rig.wallet);
  // The blanks around the address are trimmed before it is used. Without trimming, it would fail
  // the address check.
  rig.rt.env().set("HELIUS_WATCH_ADDRESS", "  " + std::string(32, '1') + " ");
  EXPECT_EQ(rig.monitor->wallet(), std::string(32, '1'));
  EXPECT_TRUE(rig.monitor->configured());
  // A key of blanks counts as no key, even though the variable is set.
  rig.rt.env().set("HELIUS_API_KEY", "   ");
  EXPECT_FALSE(rig.monitor->configured());
  EXPECT_EQ(rig.monitor->snapshot()["status"], "Not configured");
}

// Builds one entry in the nesting of Solana's parsed token account replies. Amount and decimals
// are plain Json, so that a test can pass values of the wrong range or type.
Json account(const std::string& mint, Json amount, Json decimals) {
  Json info{{"mint", mint}, {"tokenAmount", Json{{"amount", amount}, {"decimals", decimals}}}};
  return Json{{"account", Json{{"data", Json{{"parsed", Json{{"info", info}}}}}}}};
}

TEST(HeliusMonitorBalances, AccountsOfOneMintAreSummedInRawUnitsAndOddOnesSkipped) {
  const std::string a = "MintA" + std::string(39, '1');
  const std::string b = "MintB" + std::string(39, '1');
  const std::string c = "MintC" + std::string(39, '1');
  // Mint b adds up to 1500000 + 2500000 = 4000000 raw units, or 4.0 at 6 decimals. Its account
  // with 2 decimals is left out, since raw units of different scales cannot be added. For mint c,
  // zero, negative, non-numeric and 31-decimal accounts are all dropped, as is the entry without
  // account data.
  const Json spl{{"value", Json::array({account(b, "1500000", 6), account(a, "900000000000000000001", 9),
                                        account(b, "2500000", 6), account(b, "7", 2),  // other decimals: skipped
                                        account(c, "0", 6), account(c, "-5", 6), account(c, "5", 31),
                                        account(c, "x", 6), Json{{"account", nullptr}}})}};
  // Mint a continues its sum from the first list. Mint c is first accepted here, with 1 decimal:
  // the dropped accounts above did not fix its scale at 6, so 3 raw units give 0.3.
  const Json token_2022{{"value", Json::array({account(a, "1", 9), account(c, "3", 1)})}};
  // The third reply has no list as its value and adds nothing, without an exception. The result
  // follows the order in which mints are first accepted: b, a, c.
  const Json tokens = HeliusMonitor::token_balances({spl, token_2022, Json{{"value", "not a list"}}});
  ASSERT_EQ(tokens.size(), 3u) << tokens.dump();
  EXPECT_EQ(tokens[0]["mint"], b);
  EXPECT_EQ(tokens[0]["raw_amount"], "4000000");
  EXPECT_DOUBLE_EQ(tokens[0]["amount"].get<double>(), 4.0);
  EXPECT_EQ(tokens[0]["decimals"], 6);
  EXPECT_EQ(tokens[1]["mint"], a);
  EXPECT_EQ(tokens[1]["raw_amount"], "900000000000000000002");  // beyond 64 bits, exact
  // The double cannot hold the trailing 2 of the raw amount, which is why raw_amount is kept as
  // text beside it.
  EXPECT_DOUBLE_EQ(tokens[1]["amount"].get<double>(), 900000000000.0);
  EXPECT_EQ(tokens[2]["mint"], c);
  EXPECT_EQ(tokens[2]["raw_amount"], "3");
  EXPECT_DOUBLE_EQ(tokens[2]["amount"].get<double>(), 0.3);
}

TEST(HeliusMonitorPolls, TheFirstPollIsASilentBaselineAndLaterPollsSendOneEventPerNewSignature) {
  Rig rig;
  rig.helius.set_lamports(rig.wallet, 2'500'000'000);
  const std::string mint = kit::random_address();
  rig.helius.set_token_account(rig.wallet, mint, "1234500", 6);
  // These two exist before the first poll. They have to show up in the snapshot's transactions but
  // never as events, or every start would report old history as new activity.
  rig.transaction();
  rig.transaction();
  rig.monitor->poll_once();
  EXPECT_TRUE(rig.sent().empty());
  Json view = rig.monitor->snapshot();
  EXPECT_EQ(view["status"], "Monitoring");
  EXPECT_EQ(view["wallet"], rig.wallet);
  EXPECT_DOUBLE_EQ(view["sol"].get<double>(), 2.5);
  ASSERT_EQ(view["tokens"].size(), 1u);
  EXPECT_EQ(view["tokens"][0]["raw_amount"], "1234500");
  EXPECT_EQ(view["transactions"].size(), 2u);
  EXPECT_EQ(view["stale"], false);
  EXPECT_EQ(view["source"], "Helius mainnet RPC");
  EXPECT_EQ(view["commitment"], "confirmed");
  // The file holds the confirmed snapshot.
  EXPECT_EQ(rig.storage.load_json(HELIUS_MONITOR_FILE, nullptr)["wallet"], rig.wallet);

  const std::string first = rig.transaction();
  const std::string failed = rig.transaction(Json{{"InstructionError", Json::array({0, "Custom"})}});
  const std::string last = rig.transaction();
  rig.monitor->poll_once();
  const std::vector<Event> events = rig.sent();
  // Three, not five: the two baseline transactions are still in the history the RPC returns and
  // must not be reported now.
  ASSERT_EQ(events.size(), 3u);
  // In the order the RPC lists them: newest first.
  EXPECT_EQ(events[0].extra["signature"], last);
  EXPECT_EQ(events[1].extra["signature"], failed);
  EXPECT_EQ(events[2].extra["signature"], first);
  // A transaction that failed on chain is still activity of the wallet, so it is reported once
  // like the others and differs in its message and its failed flag.
  EXPECT_EQ(events[1].message, "Helius observed failed wallet transaction");
  EXPECT_EQ(events[1].extra["failed"], true);
  for (const Event& event : events) {
    EXPECT_EQ(event.kind, "chain_activity");
    EXPECT_EQ(event.symbol, rig.wallet);
    EXPECT_EQ(event.bot, "HELIUS");
    EXPECT_EQ(event.extra["monitoring_only"], true);
  }
  EXPECT_EQ(events[0].message, "Helius observed confirmed wallet transaction");
  view = rig.monitor->snapshot();
  EXPECT_EQ(view["transactions"][0]["signature"], last);
  EXPECT_EQ(view["transactions"][1]["failed"], true);
  EXPECT_EQ(view["transactions"][0]["confirmation"], "confirmed");

  // Nothing new: nothing sent.
  rig.monitor->poll_once();
  EXPECT_EQ(rig.sent().size(), 3u);
}

TEST(HeliusMonitorPolls, ARejectedKeyKeepsTheSnapshotWhichTurnsStaleAfter90Seconds) {
  Rig rig;
  rig.helius.set_lamports(rig.wallet, 1'000'000'000);
  rig.monitor->poll_once();
  rig.helius.fail_method("getBalance", 401, "{\"error\":\"unauthorized\"}");
  // The clock moves before the failing poll, so the age of 30 seconds below can only be counted
  // from the last successful poll, not from the latest attempt.
  rig.rt.clock().advance_ms(30000);
  rig.monitor->poll_once();
  Json view = rig.monitor->snapshot();
  EXPECT_EQ(view["status"], "Helius rejected the API key.");
  EXPECT_DOUBLE_EQ(view["sol"].get<double>(), 1.0);
  EXPECT_EQ(view["stale"], false);
  EXPECT_DOUBLE_EQ(view["age_seconds"].get<double>(), 30.0);
  // The total is now 90001 ms since the success, just past the limit. Had the failed poll
  // refreshed the snapshot, its age would be about 60 seconds and it would not be stale. Staleness
  // is worked out on reading: no poll runs in between, and the error text stays.
  rig.rt.clock().advance_ms(60001);
  view = rig.monitor->snapshot();
  EXPECT_EQ(view["stale"], true);
  EXPECT_EQ(view["status"], "Helius rejected the API key.");
  // A later success clears the error.
  rig.helius.fail_method("getBalance", 0);
  rig.monitor->poll_once();
  EXPECT_EQ(rig.monitor->snapshot()["status"], "Monitoring");
}

TEST(HeliusMonitorRpc, EachFailureHasItsTextAndNoneCarriesTheKeyOrTheAddress) {
  // The text is compared in full, so anything taken over from the reply would fail the case. That
  // matters most for the error member case, where the server's own message contains the key.
  struct Case {
    const char* what;
    kit::FakeReply reply;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"401", kit::FakeReply::json(Json{{"error", "no"}}, 401), "Helius rejected the API key."},
      {"403", kit::FakeReply::json(Json{{"error", "no"}}, 403), "Helius access denied. Check your account permissions."},
      {"429", kit::FakeReply::json(Json{{"error", "slow"}}, 429),
       "Helius rate or credit limit reached; monitoring is temporarily paused."},
      {"503", kit::FakeReply::text("down", 503), "Helius returned a server error."},
      {"not JSON", kit::FakeReply::text("<html>ok</html>", 200), "Helius connection failed or returned invalid JSON."},
      {"error member", kit::FakeReply::json(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32000}, {"message", KEY}}}}),
       "Helius RPC request failed. Check your key, credits and wallet address."},
      {"no result", kit::FakeReply::json(Json{{"jsonrpc", "2.0"}, {"id", 1}}),
       "Helius RPC request failed. Check your key, credits and wallet address."},
      {"not a mapping", kit::FakeReply::json(Json::array({1, 2})),
       "Helius RPC request failed. Check your key, credits and wallet address."},
  };
  ScriptedRpc rpc;
  Rig rig(5000, rpc.service.base_url());
  for (const Case& c : cases) {
    // Replaces the previous case's reply, so a single service and monitor can serve the whole
    // table.
    rpc.answer("getBalance", c.reply);
    try {
      rig.monitor->rpc("getBalance", Json::array({rig.wallet}));
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": no error";
    } catch (const HeliusError& error) {
      EXPECT_STREQ(error.what(), c.text) << c.what;
    }
  }
  // The key rode in the query, URL-encoded.
  const std::vector<kit::RecordedRequest> sent = rpc.service.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().param("api-key"), KEY);
  EXPECT_EQ(sent.back().header("user-agent"), "Tavrin/2.0");

  // Nothing answers: the connection text.
  Rig closed(5000, "http://127.0.0.1:" + std::to_string(kit::closed_port()));
  try {
    closed.monitor->rpc("getHealth", Json::array());
    ADD_FAILURE() << "no error";
  } catch (const HeliusError& error) {
    EXPECT_STREQ(error.what(), "Helius connection failed or returned invalid JSON.");
  }
}

TEST(HeliusMonitorRpc, OnlyTheFourMonitoringMethodsAreSentAndOnlyWithAKey) {
  Rig rig;
  // The check works from a list of permitted methods, not from a ban on writes: getTransaction
  // only reads and is refused as well. The empty request list afterwards shows the refusal comes
  // before anything is sent.
  for (const char* method : {"sendTransaction", "getTransaction", "requestAirdrop"}) {
    try {
      rig.monitor->rpc(method, Json::array());
      ADD_FAILURE() << method;
    } catch (const HeliusError& error) {
      EXPECT_STREQ(error.what(), "Monitoring method is not permitted.");
    }
  }
  EXPECT_TRUE(rig.helius.service().requests().empty());
  EXPECT_EQ(rig.monitor->rpc("getHealth", Json::array()), "ok");
  // The key is looked up on each call, so removing it stops the very next one. The count stays at
  // 1, from the getHealth call made while the key was present.
  rig.rt.env().unset("HELIUS_API_KEY");
  try {
    rig.monitor->rpc("getHealth", Json::array());
    ADD_FAILURE() << "sent without a key";
  } catch (const HeliusError& error) {
    EXPECT_STREQ(error.what(), "Save a Helius API key first.");
  }
  EXPECT_EQ(rig.helius.service().requests().size(), 1u);
}

TEST(HeliusMonitorRpc, TheConnectionTestNeedsAHealthyAnswer) {
  ScriptedRpc rpc;
  Rig rig(5000, rpc.service.base_url());
  // The result has to be the string "ok". The later "behind" arrives in an equally well-formed
  // reply, so rpc() has no reason to fail and it is test() that turns it into an error.
  rpc.result("getHealth", "ok");
  const Json reply = rig.monitor->test();
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["message"], "Helius mainnet RPC connected. Wallet monitoring is read-only.");
  rpc.result("getHealth", "behind");
  try {
    rig.monitor->test();
    ADD_FAILURE() << "an unhealthy answer passed";
  } catch (const HeliusError& error) {
    EXPECT_STREQ(error.what(), "Helius RPC is not reporting healthy status.");
  }
}

// A poll is accepted as a whole or not at all. When only the signatures are malformed, the good
// balance of that same poll is not shown with old transactions; everything stays as the previous
// poll left it.
TEST(HeliusMonitorPolls, AnIncompleteWalletReplyKeepsThePreviousSnapshot) {
  const std::vector<std::pair<const char*, std::function<void(ScriptedRpc&)>>> cases = {
      {"negative balance", [](ScriptedRpc& r) { r.result("getBalance", Json{{"value", -1}}); }},
      {"balance not a number", [](ScriptedRpc& r) { r.result("getBalance", Json{{"value", "1"}}); }},
      {"signatures not a list", [](ScriptedRpc& r) { r.result("getSignaturesForAddress", Json::object()); }},
      {"token value not a list", [](ScriptedRpc& r) { r.result("getTokenAccountsByOwner", Json{{"value", nullptr}}); }},
  };
  for (const auto& [what, spoil] : cases) {
    // A fresh service and monitor per case, so that neither the status nor the snapshot can be
    // left over from the case before.
    ScriptedRpc rpc;
    Rig rig(5000, rpc.service.base_url());
    rpc.healthy_wallet();
    rig.monitor->poll_once();
    spoil(rpc);
    rig.monitor->poll_once();
    const Json view = rig.monitor->snapshot();
    EXPECT_EQ(view["status"], "Helius wallet response is incomplete; previous snapshot retained.") << what;
    // The fallback of 0.0 turns a lost snapshot into a readable mismatch instead of an exception
    // for a missing key.
    EXPECT_DOUBLE_EQ(view.value("sol", 0.0), 1.0) << what;
  }
}

TEST(HeliusMonitorPolls, AnInvalidWalletIsAFailureWithoutAnyCall) {
  Rig rig;
  // The address is checked before the first request, so an empty one costs no call but does change
  // the status.
  rig.default_wallet = "";
  rig.monitor->poll_once();
  EXPECT_EQ(rig.monitor->snapshot()["status"], "Set a valid public wallet address for Helius monitoring.");
  EXPECT_TRUE(rig.helius.service().requests().empty());
  // Not configured: no poll at all, and no status change.
  rig.rt.env().unset("HELIUS_API_KEY");
  // The wallet is valid again, which leaves the missing key as the only reason for not polling.
  rig.default_wallet = rig.wallet;
  rig.monitor->poll_once();
  EXPECT_TRUE(rig.helius.service().requests().empty());
}

TEST(HeliusMonitorReconfigure, ANewWatchAddressDropsTheOldWalletAtOnceAndStartsWithASilentBaseline) {
  Rig rig;
  rig.helius.set_lamports(rig.wallet, 1'000'000'000);
  rig.transaction();
  rig.monitor->poll_once();
  const std::string other = kit::test_wallet(4).public_key_base58();
  rig.helius.set_lamports(other, 3'000'000'000);
  rig.rt.env().set("HELIUS_WATCH_ADDRESS", other);
  // The environment alone does not replace what is already held; reconfigure() discards the
  // snapshot without waiting for a poll. The missing sol member below is the point: the old
  // wallet's balance must not appear under the new address.
  rig.monitor->reconfigure();
  Json view = rig.monitor->snapshot();
  EXPECT_EQ(view["status"], "Waiting for first confirmed wallet snapshot");
  EXPECT_FALSE(view.contains("sol"));
  EXPECT_EQ(view["watch_address"], other);
  EXPECT_EQ(view["stale"], true);
  EXPECT_TRUE(view["age_seconds"].is_null());
  // The other wallet's history is a baseline; only its later transactions are events.
  rig.helius.record_transaction("5" + std::string(86, 'x'), {other}, nullptr);
  rig.monitor->poll_once();
  EXPECT_TRUE(rig.sent().empty());
  EXPECT_DOUBLE_EQ(rig.monitor->snapshot()["sol"].get<double>(), 3.0);
  // The new wallet has its baseline by now, so this second signature is the first to count as
  // news.
  rig.helius.record_transaction("6" + std::string(86, 'x'), {other}, nullptr);
  rig.monitor->poll_once();
  ASSERT_EQ(rig.sent().size(), 1u);
  EXPECT_EQ(rig.sent()[0].symbol, other);
}

TEST(HeliusMonitorReconfigure, APollOvertakenByAReconfigurationDropsItsResult) {
  Rig rig;
  rig.helius.set_lamports(rig.wallet, 1'000'000'000);
  // The delay holds the first poll open after its balance has been fetched. At 150 ms the main
  // thread acts while the signatures request is still waiting for its 400 ms, so the poll
  // completes only after the reconfiguration. Shortening the delay or lengthening the sleep would
  // let the poll finish first and test nothing.
  rig.helius.delay_method("getSignaturesForAddress", std::chrono::milliseconds(400));
  std::thread poll([&rig] { rig.monitor->poll_once(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // A second poll while the first runs returns at once.
  rig.monitor->poll_once();
  rig.monitor->reconfigure();
  poll.join();
  // One call in all: the overlapping poll neither sent its own requests nor queued up behind the
  // first.
  EXPECT_EQ(rig.helius.calls("getBalance"), 1u);
  EXPECT_EQ(rig.monitor->snapshot()["status"], "Waiting for first confirmed wallet snapshot");
  // The dropped result must not reach the disk either. With nothing saved, load_json returns the
  // null passed as its default, which is not an object.
  EXPECT_FALSE(rig.storage.load_json(HELIUS_MONITOR_FILE, nullptr).is_object());

  // A failure overtaken the same way belongs to the old configuration: it shows nowhere.
  rig.helius.fail_method("getSignaturesForAddress", 401);
  std::thread failing([&rig] { rig.monitor->poll_once(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  rig.monitor->reconfigure();
  failing.join();
  // The second call proves that the failing poll really ran, and so that the dropped one before it
  // had released its claim on polling.
  EXPECT_EQ(rig.helius.calls("getBalance"), 2u);
  EXPECT_EQ(rig.monitor->snapshot()["status"], "Waiting for first confirmed wallet snapshot");
}

// With a limit of 20, the baseline of 5 and three rounds of 10 make 35 signatures, so some have to
// be forgotten. Forgetting one that the RPC still lists would report it again on the next poll.
TEST(HeliusMonitorSeen, TheSeenSetStaysBoundedWithoutReportingASignatureTwice) {
  Rig rig(20);
  for (int i = 0; i < 5; ++i) {
    rig.transaction();
  }
  rig.monitor->poll_once();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) {
      rig.transaction();
    }
    rig.monitor->poll_once();
    EXPECT_LE(rig.monitor->seen_count(), 20u);
  }
  const std::vector<Event> events = rig.sent();
  EXPECT_EQ(events.size(), 30u);
  // A count of 30 could hide one duplicate making up for one missed signature; 30 distinct values
  // rule that out.
  std::set<std::string> distinct;
  for (const Event& event : events) {
    distinct.insert(event.extra["signature"].get<std::string>());
  }
  EXPECT_EQ(distinct.size(), 30u);
  // A last poll without new transactions shows that trimming the set did not make an old signature
  // look new.
  rig.monitor->poll_once();
  EXPECT_EQ(rig.sent().size(), 30u);
}

TEST(HeliusMonitorLoop, TheLoopPollsAtOnceAndIdlesWhileServicesArePaused) {
  Rig rig;
  // Paused before start(), because the loop polls as soon as it runs and a later pause could come
  // after that first request.
  rig.monitor->set_services_paused(true);
  rig.monitor->start();
  rig.monitor->start();  // once
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(rig.helius.calls("getBalance"), 0u);
  rig.monitor->set_services_paused(false);
  // Waits in small steps up to a deadline, so a slow machine gets its time and a fast one moves on
  // at once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rig.helius.calls("getBalance") == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly one is a sound expectation: no interval is set, so the default of 60 seconds applies
  // and the next poll is not due within the ten-second wait.
  EXPECT_EQ(rig.helius.calls("getBalance"), 1u);
}

}  // namespace
}  // namespace helius_monitor_test
