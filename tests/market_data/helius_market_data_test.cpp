/*
 * Drives the Helius streaming client in two ways. Most tests call its steps by hand, with a
 * recording connection and a manual clock; the last group runs the real stream thread against a
 * loopback socket. The path is the same: the market's interest decides the subscriptions, an
 * acknowledgement binds an id to a mint, and notifications with that id become trades for the
 * market and rows of minute candles. Whole minutes are sealed, cached and merged with provider
 * bars. The fake market also watches the lock order, since it and the client call each other.
 */
#include "market_data/helius_market_data.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/fake_helius_socket.h"
#include "market_data/helius_endpoints.h"
#include "market_data/helius_events.h"
#include "platform/errors.h"
#include "platform/http_client.h"
#include "platform/solana.h"

namespace tavrin {
namespace helius_market_data_test {
namespace {

namespace wire = kit::helius_wire;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// 2026-12-16 12:00:30 UTC.
constexpr int64_t NOON_30 = 1'797'422'430'000;
constexpr int64_t MINUTE = 60000;
// The start of a whole minute. Candle tests count from here, so NOON + 5 * MINUTE is 12:05.
const int64_t NOON = NOON_30 - 30000;

// Appears in the socket address and is planted in an error message, where it has to be redacted.
const std::string KEY = "hEl1usS3cretKey";

// The offset keeps mints apart from the low-numbered keys used for users, pools and token
// accounts.
std::string mint(int index) { return wire::key(100 + index); }

// The market as the client sees it: watches, pairs and a trade hand-over that prices at
// 150 USD per SOL unless told otherwise.
class FakeMarket : public HeliusMarket {
 public:
  // Recursive, so methods that take the lock themselves can also be called on a thread that
  // already holds it.
  std::recursive_mutex& market_lock() override { return lock; }
  // The flag is read before the gate is looked at. A caller held here therefore returns the old
  // false even if the market has been started again meanwhile, which is the situation the late
  // start test needs.
  bool running() const override {
    const bool value = is_running.load();
    if (!value) {
      std::unique_lock hold(gate.mutex);
      if (gate.armed) {
        // Disarmed at once, so the gate catches a single caller and later looks pass straight
        // through.
        gate.armed = false;
        gate.holding = true;
        gate.changed.notify_all();
        // There is no timeout here: a test that arms the gate has to release it, or this thread
        // stays blocked.
        gate.changed.wait(hold, [this] { return gate.released; });
      }
    }
    return value;
  }
  bool services_paused() const override { return paused.load(); }
  // Called with the market lock held, as the suffix says. That is the direction allowed for the
  // two locks, provided the client's own lock is free, which is what the probe checks.
  Interest interest_locked(double) override {
    check_client_free();
    return interest;
  }
  std::optional<std::string> pair_locked(const std::string& m) override {
    const auto it = pairs.find(m);
    return it == pairs.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void note_trade_sources_locked(const std::string& m, const std::string& ts, const std::string& amount) override {
    sources.push_back(m + "|" + ts + "|" + amount);
  }
  // The fixed answer explains the ":position" ending in the recorded history requests.
  std::string candle_role(const std::string&) override {
    check_client_free();
    return "position";
  }
  // Takes the market lock itself, unlike the methods ending in _locked.
  void request_history(const std::string& m, const std::string& role) override {
    std::lock_guard guard(lock);
    history.push_back(m + ":" + role);
  }
  // Stands for pricing and accepting a trade. With refuse set it returns false and marks the
  // event, and the mark tells the client whether the trade waits for a rate or is invalid. applied
  // goes up before that decision, so it counts attempts and not successes.
  bool apply_helius_trade(Json& event) override {
    check_client_free();
    std::lock_guard guard(lock);
    ++applied;
    if (refuse == "waiting") {
      event["waiting_usd"] = true;
      return false;
    }
    if (refuse == "invalid") {
      event["validation_reason"] = "Invalid Helius amount or conversion evidence";
      return false;
    }
    // The default test trade has 0.001 SOL per token, so it is priced at 0.15 USD.
    event["price_usd"] = event["price_sol"].get<double>() * 150.0;
    event["sol_usd"] = 150.0;
    return true;
  }

  // Calls into the market must never come with the client's lock held: another thread must
  // be able to take it meanwhile.
  void check_client_free() {
    // Null until a test sets it, and then no probe runs. Tests that assert on lock_violations set
    // it first.
    HeliusMarketData* target = client.load();
    if (target == nullptr) {
      return;
    }
    // The probe needs another thread, because only there does a lock held by the calling thread
    // show. revision is used as a cheap call into the client; if it cannot finish within two
    // seconds, that counts as a violation.
    auto probe = std::async(std::launch::async, [target] { return target->revision("probe"); });
    if (probe.wait_for(2s) != std::future_status::ready) {
      lock_violations.fetch_add(1);
    }
    probe.wait();
  }

  // Armed, the next look that finds the market stopped waits inside `running` until
  // released, so a test can act while the stream thread is known to be on its way out.
  void hold_next_stop() {
    std::lock_guard hold(gate.mutex);
    // Has to be armed before is_running is cleared, otherwise the stream thread could see the stop
    // and leave without being held.
    gate.armed = true;
  }
  bool wait_until_held(std::chrono::milliseconds timeout) {
    std::unique_lock hold(gate.mutex);
    // The wait tests the flag, so a caller that was held before this wait began is noticed too.
    return gate.changed.wait_for(hold, timeout, [this] { return gate.holding; });
  }
  void release_stop() {
    std::lock_guard hold(gate.mutex);
    // Stays set, which makes the gate good for one use per market.
    gate.released = true;
    gate.changed.notify_all();
  }
  // The flags advance from armed to holding to released, and all of them are guarded by the mutex.
  struct StopGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool holding = false;
    bool released = false;
  };
  // Mutable because running is const but has to change the gate.
  mutable StopGate gate;

  std::recursive_mutex lock;
  std::atomic<bool> is_running{true};
  std::atomic<bool> paused{false};
  // interest and pairs are read from the stream thread in the socket tests, so they are changed
  // under the lock there.
  Interest interest;
  std::map<std::string, std::string> pairs;
  std::vector<std::string> sources;
  std::vector<std::string> history;
  // Empty accepts trades, "waiting" and "invalid" select the two refusals.
  std::string refuse;
  int applied = 0;
  // Atomic, as the stream thread reads it while the test thread sets it. It must be cleared before
  // the client is destroyed.
  std::atomic<HeliusMarketData*> client{nullptr};
  std::atomic<int> lock_violations{0};
};

// A connection that records what is sent and hands out queued frames.
class RecordingConnection : public WebSocketConnection {
 public:
  void send_text(std::string_view text) override {
    std::lock_guard guard(mutex);
    // Parsing here lets tests compare fields instead of text, and a frame that is not JSON would
    // fail at once.
    sent.push_back(Json::parse(text));
  }
  WebSocketMessage receive(std::chrono::milliseconds) override { return {}; }
  void close() override {}
  bool is_open() const override { return true; }
  int64_t pongs_received() const override { return 0; }

  std::vector<Json> take() {
    std::lock_guard guard(mutex);
    // A moved-from vector has no defined content, hence the explicit clear. Each call returns just
    // the frames sent since the previous one.
    std::vector<Json> out = std::move(sent);
    sent.clear();
    return out;
  }
  std::mutex mutex;
  std::vector<Json> sent;
};

// Gives each test its own folder, environment, clock and market, and a client without a socket
// that is driven through _sync, _handle, _seal and _flush. The client is declared last because it
// refers to the members above it and has to go before them.
class HeliusClientTest : public ::testing::Test {
 protected:
  // The process id keeps parallel test runs apart and the counter keeps tests within one process
  // apart, so no test finds another's cache file.
  HeliusClientTest() : folder(std::filesystem::temp_directory_path() / ("helius_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++))) {
    std::filesystem::create_directories(folder);
    env.set("TAVRIN_HELIUS_STREAM_ENABLED", "true");
    env.set("HELIUS_API_KEY", KEY);
    clock.set_ms(NOON_30);
    client = make();
  }
  ~HeliusClientTest() override {
    if (client) {
      // The order matters: the client stops first, then the market forgets it so that no probe
      // uses a dead object, then it is destroyed, and only then is the folder with its cache
      // removed.
      client->stop();
    }
    market.client = nullptr;
    client.reset();
    // The overload with an error code does not throw, which matters in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  static std::atomic<int>& counter() {
    static std::atomic<int> value{0};
    return value;
  }
  // Clients made in one test share the cache file. Calling this a second time therefore acts like
  // a restart that finds the data of the earlier client.
  std::unique_ptr<HeliusMarketData> make(std::shared_ptr<WebSocketClient> socket_client = nullptr) {
    HeliusMarketDataOptions options(market, clock, env, std::move(socket_client), folder / HELIUS_CACHE_FILE);
    options.pause_scale = 0.05;
    return std::make_unique<HeliusMarketData>(std::move(options));
  }

  // Subscribes `m` through the sync and an acknowledgement with subscription id `id`.
  void subscribe(const std::string& m, int64_t id) {
    {
      std::lock_guard guard(market.lock);
      // Adds the mint only once, so a test can subscribe it again after a disconnect without a
      // duplicate in the interest.
      if (std::find(market.interest.positions.begin(), market.interest.positions.end(), m) ==
          market.interest.positions.end()) {
        market.interest.positions.push_back(m);
      }
    }
    // The market lock is released before this call, so the client takes its locks in its own
    // order.
    client->_sync(connection);
    const auto sent = connection.take();
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0]["method"], "parsedTransactionSubscribe");
    // Two different numbers meet here: the request id is echoed from the frame just sent, and the
    // result becomes the subscription id that later notifications carry.
    client->_handle(connection, Json{{"jsonrpc", "2.0"}, {"id", sent[0]["id"]}, {"result", id}}.dump());
  }

  // A bonding-curve trade of `m` at `ts_ms` (whole seconds) for subscription `id`.
  Json trade_notification(const std::string& m, int64_t id, int64_t ts_ms, const std::string& signature = "sig",
                          Json context_slot = 1000, std::uint64_t lamports = 1'000'000'000) {
    // With the default amounts this is 1 SOL for 1000 tokens, or 0.001 SOL each, worth 0.15 USD at
    // the fake market's rate. Doubling lamports doubles the price and the volume.
    wire::Notification n;
    n.subscription = id;
    n.signature = signature;
    n.context_slot = std::move(context_slot);
    // A bonding-curve trade needs just the decimals of its mint, so the account names may stay
    // empty.
    n.transfers = {{m, 6, "", ""}};
    wire::Instruction instruction;
    instruction.program = std::string(helius::PUMP);
    instruction.raw_data = wire::event_instruction_data(wire::event(
        "TradeEvent", Json{{"mint", m},
                           {"sol_amount", lamports},
                           {"token_amount", 1'000'000'000},
                           {"is_buy", true},
                           {"user", wire::key(2)},
                           {"timestamp", ts_ms / 1000}}));
    n.instructions.push_back(instruction);
    return n.to_json();
  }

  // Serialises the frame first, because _handle takes text as it comes from a socket.
  void handle(const Json& frame) { client->_handle(connection, frame.dump()); }

  std::filesystem::path folder;
  ManualClock clock;
  EnvStore env;
  FakeMarket market;
  RecordingConnection connection;
  std::unique_ptr<HeliusMarketData> client;
};

// Two limits are read as integers from the environment and clamped to a range. Unset or unreadable
// values give the default.
TEST(HeliusSettings, NumbersFromTheEnvironment) {
  struct Case {
    std::optional<std::string> max_tokens;
    int64_t maximum;
    std::optional<std::string> daily;
    int64_t limit;
  };
  // The token limit runs from 1 to 25 with a default of 3, the daily limit from 100 to 10000000
  // with a default of 10000. "2.5" and "5.0" are not integers and give the defaults, while spaces
  // around a number are ignored. A number too large for 64 bits is still a number, so it is
  // clamped to 25 and does not fall back to 3.
  const std::vector<Case> cases = {
      {std::nullopt, 3, std::nullopt, 10000}, {"80", 25, "50", 100},      {"0", 1, "20000000", 10000000},
      {"2.5", 3, "5.0", 10000},                {"-4", 1, "abc", 10000},    {" 7 ", 7, "300", 300},
      {"99999999999999999999999", 25, "", 10000},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    EnvStore env;
    FakeMarket market;
    if (c.max_tokens) {
      env.set("TAVRIN_HELIUS_MAX_TOKENS", *c.max_tokens);
    }
    if (c.daily) {
      env.set("TAVRIN_HELIUS_DAILY_MESSAGES", *c.daily);
    }
    HeliusMarketData client(HeliusMarketDataOptions(market, clock, env, nullptr, "unused.sqlite3"));
    EXPECT_EQ(client.maximum(), c.maximum) << c.max_tokens.value_or("(unset)");
    EXPECT_EQ(client.limit(), c.limit) << c.daily.value_or("(unset)");
  }
  EnvStore env;
  ManualClock clock;
  FakeMarket market;
  // The variables are set after the client exists and still take effect, so both answers are read
  // from the environment on each call. "TRUE" counts regardless of case, and a key made of spaces
  // counts as missing.
  HeliusMarketData client(HeliusMarketDataOptions(market, clock, env, nullptr, "unused.sqlite3"));
  EXPECT_FALSE(client.enabled());
  EXPECT_FALSE(client.configured());
  env.set("TAVRIN_HELIUS_STREAM_ENABLED", "TRUE");
  env.set("HELIUS_API_KEY", "   ");
  EXPECT_TRUE(client.enabled());
  EXPECT_FALSE(client.configured());
}

// Plain ws and http are accepted for a loopback host and refused for others, so the key does not
// cross a network unencrypted.
TEST(HeliusSettings, EndpointsAreSettingsAndOnlyLoopbackMayGoUnencrypted) {
  EnvStore env;
  EXPECT_EQ(helius_ws_url(env), "wss://atlas-mainnet.helius-rpc.com");
  EXPECT_EQ(helius_rpc_url(env), "https://mainnet.helius-rpc.com");
  struct Case {
    std::string_view setting;
    std::string value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {HELIUS_WS_URL_SETTING, "ws://127.0.0.1:4000/", true},
      {HELIUS_WS_URL_SETTING, "wss://streams.example/", true},
      {HELIUS_WS_URL_SETTING, "ws://streams.example/", false},
      {HELIUS_WS_URL_SETTING, "https://streams.example/", false},
      {HELIUS_RPC_URL_SETTING, "https://rpc.example/?x=1", true},
      {HELIUS_RPC_URL_SETTING, "http://127.0.0.1:8899", true},
      {HELIUS_RPC_URL_SETTING, "http://[::1]:8899/", true},
      {HELIUS_RPC_URL_SETTING, "http://localhost", true},
      {HELIUS_RPC_URL_SETTING, "http://rpc.example", false},
      {HELIUS_RPC_URL_SETTING, "http://127.0.0.1.evil.example/", false},
      {HELIUS_RPC_URL_SETTING, "ftp://rpc.example", false},
      {HELIUS_RPC_URL_SETTING, "https://", false},
  };
  for (const Case& c : cases) {
    EnvStore one;
    one.set(c.setting, c.value);
    // Reads the setting under test through its own function, and delays the call so that the
    // macros below can observe an exception.
    const auto read = [&] {
      return c.setting == HELIUS_WS_URL_SETTING ? helius_ws_url(one) : helius_rpc_url(one);
    };
    if (c.accepted) {
      EXPECT_NO_THROW(read()) << c.value;
    } else {
      EXPECT_THROW(read(), ValueError) << c.value;
    }
  }
  // The key is form encoded, so a space becomes "+" and "&" becomes "%26". Unencoded, the "&"
  // would end the parameter early.
  EXPECT_EQ(helius_socket_url("wss://streams.example", "a b&c"), "wss://streams.example/?api-key=a+b%26c");
  // A key already present in the address is removed whatever its case, other parameters stay, and
  // the new key goes last.
  EXPECT_EQ(helius_socket_url("ws://127.0.0.1:9/?API-KEY=old&x=1", "new"), "ws://127.0.0.1:9/?x=1&api-key=new");
}

// First with more positions than the limit of 3, then with room for all, which shows the order of
// the groups.
TEST_F(HeliusClientTest, DesiredTokensFollowThePriorityOfTheirWatches) {
  {
    std::lock_guard guard(market.lock);
    market.interest.positions = {mint(4), mint(2), mint(3), mint(1)};
    market.interest.charts = {mint(9), mint(1)};
    market.pairs[mint(2)] = wire::key(50);
  }
  const auto want = client->desired();
  ASSERT_EQ(want.size(), 3u);
  // Within a group the mints are taken in text order, not in the order in which the market listed
  // them. The expected order is sorted here because the text order of the keys need not follow
  // their numbers.
  std::vector<std::string> sorted = {mint(1), mint(2), mint(3), mint(4)};
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(want[0].first, sorted[0]);
  EXPECT_EQ(want[1].first, sorted[1]);
  EXPECT_EQ(want[2].first, sorted[2]);
  // Four positions against a limit of three leave one uncovered. The charts get no place at all
  // here, since positions come first.
  EXPECT_EQ(client->snapshot()["positions_over_cap"], 1);

  env.set("TAVRIN_HELIUS_MAX_TOKENS", "10");
  {
    std::lock_guard guard(market.lock);
    // mint(2) and mint(5) each appear in two groups. They are listed once, at the place of the
    // higher group, which gives 2, 7, 6, 5, 8.
    market.interest.positions = {mint(2)};
    market.interest.charts = {mint(7), mint(2)};
    market.interest.analyses = {mint(6)};
    market.interest.priority_rows = {mint(5)};
    market.interest.leases = {mint(8), mint(5)};
  }
  std::vector<std::string> order;
  for (const auto& [m, pair] : client->desired()) {
    order.push_back(m);
    EXPECT_EQ(pair.has_value(), m == mint(2)) << m;
  }
  EXPECT_EQ(order, (std::vector<std::string>{mint(2), mint(7), mint(6), mint(5), mint(8)}));
  EXPECT_EQ(client->snapshot()["positions_over_cap"], 0);
}

// A bonding-curve trade is found through an address derived from the mint, so that address is part
// of the list with or without a known pair.
TEST_F(HeliusClientTest, SubscriptionAddressesAreTheBondingCurveAndThePair) {
  const auto mint_key = *solana::pubkey_from_base58(mint(1));
  const std::string seed = "bonding-curve";
  // Derives the address independently from the seed text, the mint's bytes and the program. The
  // spans only refer to seed and mint_key, so both have to outlive the call.
  const auto curve = solana::find_program_address(
      {std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()),
       std::span<const std::uint8_t>(mint_key)},
      *solana::pubkey_from_base58(helius::PUMP));
  ASSERT_TRUE(curve.has_value());
  const std::string curve_text = solana::base58_encode(curve->address);
  EXPECT_EQ(client->addresses(mint(1), std::nullopt), std::vector<std::string>{curve_text});
  EXPECT_EQ(client->addresses(mint(1), wire::key(50)), (std::vector<std::string>{curve_text, wire::key(50)}));
  // A pair equal to the curve is not listed twice, and an unreadable pair is ignored because the
  // curve alone is still useful. An unreadable mint throws, as nothing could be derived from it.
  EXPECT_EQ(client->addresses(mint(1), curve_text), std::vector<std::string>{curve_text});
  EXPECT_EQ(client->addresses(mint(1), "not-a-key"), std::vector<std::string>{curve_text});
  EXPECT_THROW(client->addresses("not-a-key", std::nullopt), ValueError);
  EXPECT_THROW(client->addresses(std::string(20000, 'z'), std::nullopt), ValueError);
}

// Checks the exact request and the rule of one open subscribe at a time. The rule keeps it clear
// which mint an answer belongs to, and an answer that never comes ends the connection.
TEST_F(HeliusClientTest, SubscriptionsGoOutOneAtATimeAndAckTimesOut) {
  {
    std::lock_guard guard(market.lock);
    market.interest.positions = {mint(1), mint(2)};
    market.pairs[mint(1)] = wire::key(50);
  }
  // Turns on the lock probe for this test; the last assertion reads its count.
  market.client = client.get();
  client->_sync(connection);
  auto sent = connection.take();
  ASSERT_EQ(sent.size(), 1u);
  // Positions go out in text order, so the smaller key is the one subscribed first.
  const std::string first = std::min(mint(1), mint(2));
  const Json expected_params = Json::array(
      {Json{{"programs", Json::array({helius::PUMP, helius::AMM})},
            {"accounts", Json{{"include", client->addresses(first, market.pairs.count(first) ? std::optional<std::string>(market.pairs[first]) : std::nullopt)}}},
            {"includeFailed", false},
            {"includeCpi", true}},
       Json{{"commitment", "confirmed"}, {"details", "full"}}});
  EXPECT_EQ(sent[0]["jsonrpc"], "2.0");
  EXPECT_EQ(sent[0]["id"], 1);
  EXPECT_EQ(sent[0]["params"], expected_params);
  std::vector<std::string> keys;
  for (const auto& [k, v] : sent[0].items()) {
    keys.push_back(k);
  }
  // Compares the key order too, which depends on a Json type that keeps insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"jsonrpc", "id", "method", "params"}));

  client->_sync(connection);
  EXPECT_TRUE(connection.take().empty()) << "nothing new while a subscribe awaits its answer";

  handle(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", 77}});
  EXPECT_EQ(client->active(), (std::map<std::string, int64_t>{{first, 77}}));
  // The acknowledgement also asks for the candle history of the mint, since the stream supplies
  // nothing from before it began.
  EXPECT_EQ(market.history, std::vector<std::string>{first + ":position"});
  EXPECT_EQ(client->snapshot()["pending_tokens"], 0);

  client->_sync(connection);
  sent = connection.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["id"], 2);
  // The second subscribe is now open and stays unanswered, which sets up the timeout.
  EXPECT_EQ(client->snapshot()["pending_tokens"], 1);
  // One millisecond past the 15 seconds allowed.
  clock.advance_ms(15001);
  try {
    client->_sync(connection);
    ADD_FAILURE() << "an unanswered subscribe must end the connection";
  } catch (const ConnectionError& error) {
    EXPECT_STREQ(error.what(), "subscription acknowledgement timed out");
  }
  EXPECT_EQ(market.lock_violations.load(), 0);
}

// Walks through three reasons to unsubscribe: the mint is no longer wanted, its pair changed, or
// the wish ended while the subscribe was still open.
TEST_F(HeliusClientTest, UnsubscribesFollowTheDesiredSet) {
  subscribe(mint(1), 70);
  ASSERT_EQ(client->active().size(), 1u);
  {
    std::lock_guard guard(market.lock);
    market.interest.positions.clear();
  }
  client->_sync(connection);
  auto sent = connection.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "parsedTransactionUnsubscribe");
  EXPECT_EQ(sent[0]["params"], Json::array({70}));
  // The mint leaves the active set when the request is sent, not when it is answered, so late
  // notifications for id 70 no longer count.
  EXPECT_TRUE(client->active().empty());
  handle(Json{{"jsonrpc", "2.0"}, {"id", sent[0]["id"]}, {"result", true}});

  // A changed pair resubscribes with the new addresses; a refused unsubscribe ends the connection.
  subscribe(mint(1), 71);
  {
    std::lock_guard guard(market.lock);
    market.pairs[mint(1)] = wire::key(51);
  }
  client->_sync(connection);
  sent = connection.take();
  // One frame only: the old subscription is ended first, and the subscribe with the new addresses
  // does not go out in the same pass.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"], Json::array({71}));
  // After a refused unsubscribe the client cannot know what the provider still sends, and a new
  // connection is the way back to a known state.
  EXPECT_THROW(handle(Json{{"jsonrpc", "2.0"}, {"id", sent[0]["id"]}, {"result", false}}), ConnectionError);

  // An acknowledgement for a mint no longer wanted is undone at once.
  client->_disconnected();
  {
    std::lock_guard guard(market.lock);
    market.interest.positions = {mint(2)};
  }
  client->_sync(connection);
  sent = connection.take();
  ASSERT_EQ(sent.size(), 1u);
  {
    std::lock_guard guard(market.lock);
    market.interest.positions.clear();
  }
  // By now nobody wants the mint. The answer still has to be used, because it is the only place
  // where id 90 becomes known and can be ended.
  handle(Json{{"jsonrpc", "2.0"}, {"id", sent[0]["id"]}, {"result", 90}});
  sent = connection.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "parsedTransactionUnsubscribe");
  EXPECT_EQ(sent[0]["params"], Json::array({90}));
  EXPECT_TRUE(client->active().empty());
  // Unsubscribes are held to the same 15 seconds as subscribes.
  clock.advance_ms(15001);
  EXPECT_THROW(client->_sync(connection), ConnectionError);
}

// A full provider is not a broken connection. Ending it would also lose the stream of mint(1),
// which works.
TEST_F(HeliusClientTest, CapacityRefusalKeepsTheConnectionAndWaitsAMinute) {
  subscribe(mint(1), 70);
  {
    std::lock_guard guard(market.lock);
    market.interest.positions.push_back(mint(2));
    market.interest.positions.push_back(mint(3));
  }
  client->_sync(connection);
  auto sent = connection.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NO_THROW(handle(Json{{"jsonrpc", "2.0"},
                              {"id", sent[0]["id"]},
                              {"error", {{"code", -32000}, {"message", "Too Many Subscriptions for this key"}}}}));
  EXPECT_EQ(client->snapshot()["error"],
            "Helius subscription capacity reached; keeping existing streams and retrying in 60 seconds");
  // The pause covers new subscribes in general: mint(3) was never refused, but it is not tried
  // either.
  client->_sync(connection);
  EXPECT_TRUE(connection.take().empty());
  clock.advance_ms(59000);
  client->_sync(connection);
  EXPECT_TRUE(connection.take().empty());
  // 59000 and 1000 ms make exactly 60 seconds, and the retry is allowed at that point.
  clock.advance_ms(1000);
  client->_sync(connection);
  // One request again, although two mints are waiting.
  EXPECT_EQ(connection.take().size(), 1u);
}

// The provider's text ends up in the status shown to the user, so keys and addresses are taken out
// of it before it is combined with a hint.
TEST_F(HeliusClientTest, RefusedSubscriptionsEndTheConnectionWithACleanText) {
  // A key of another service, to show that redaction covers more than the Helius key.
  env.set("BIRDEYE_API_KEY", "b1rdSecret");
  {
    std::lock_guard guard(market.lock);
    market.interest.positions = {mint(1)};
  }
  client->_sync(connection);
  const auto sent = connection.take();
  ASSERT_EQ(sent.size(), 1u);
  try {
    handle(Json{{"jsonrpc", "2.0"},
                {"id", sent[0]["id"]},
                {"error", {{"code", -32601}, {"message", "Method not found for " + KEY + " at wss://x.example/?api-key=" + KEY}}}});
    ADD_FAILURE() << "a refusal must end the connection";
  } catch (const std::exception& error) {
    const std::string text = error.what();
    EXPECT_EQ(text,
              "Helius subscription rejected (RPC -32601): Method not found for [redacted] at [endpoint] \u00b7 Method "
              "unavailable; check Parsed Streams endpoint and API access");
    // The kind differs from the ConnectionError of a timeout. The stream test below shows the
    // effect: a refusal is displayed with its own text, a ConnectionError with a general sentence.
    EXPECT_EQ(kind_name_of(error), "RuntimeError");
  }

  struct Case {
    Json error;
    std::string expected;
  };
  // The hint is chosen from the code or, failing that, from words in the message, so "Rate Limit
  // hit" with code 1 gets the same hint as 429. Runs of white space shrink to one space, a code
  // that is no number is left out, and a missing message is replaced by a standard sentence. Named
  // values are redacted whether they follow a colon or an equals sign.
  const std::vector<Case> cases = {
      {Json{{"code", -32602}, {"message", "bad   params\n here"}},
       "Helius subscription rejected (RPC -32602): bad params here \u00b7 Invalid parameters; the subscription "
       "request needs review"},
      {Json{{"message", "Upgrade your plan"}},
       "Helius subscription rejected: Upgrade your plan \u00b7 Check this API key\u2019s project plan and permissions"},
      {Json{{"code", 429}, {"message", "slow down"}},
       "Helius subscription rejected (RPC 429): slow down \u00b7 Provider rate limit reached"},
      {Json{{"code", 1}, {"message", "Rate Limit hit"}},
       "Helius subscription rejected (RPC 1): Rate Limit hit \u00b7 Provider rate limit reached"},
      {Json{{"code", "x"}}, "Helius subscription rejected: No valid subscription acknowledgement received"},
      {Json{{"message", "token: abc, Api-Key = def; authorization:ghi secret=jkl b1rdSecret"}},
       "Helius subscription rejected: token=[redacted], Api-Key=[redacted]; authorization=[redacted] "
       "secret=[redacted] [redacted]"},
      {Json{{"message", "see <https://docs.example/x>"}}, "Helius subscription rejected: see <[endpoint]>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subscription_rejection(c.error, env), c.expected) << c.error.dump();
  }
  // The provider's text is cut at 240 characters, so 500 become 240. The prefix is not part of
  // that count.
  const std::string long_text = subscription_rejection(Json{{"message", std::string(500, 'x')}}, env);
  EXPECT_EQ(long_text, "Helius subscription rejected: " + std::string(240, 'x'));
}

// Frames after which the connection cannot be continued, next to one that is merely of no
// interest.
TEST_F(HeliusClientTest, FramesThatEndTheConnection) {
  subscribe(mint(1), 70);
  struct Case {
    std::string text;
    const char* message;
  };
  // Empty text stands for a closed stream. A valid JSON array is malformed here, since a frame has
  // to be an object. The last one is an error for a request id the client never used, so it is
  // treated as an error of the connection.
  const std::vector<Case> cases = {
      {"", "stream closed"},
      {"{not json", "malformed frame"},
      {"[1,2]", "malformed frame"},
      {R"({"jsonrpc":"2.0","id":999,"error":{"code":-1,"message":"no"}})",
       "Helius RPC error; check access and request limits"},
  };
  for (const Case& c : cases) {
    try {
      client->_handle(connection, c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConnectionError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.text;
    }
  }
  EXPECT_NO_THROW(handle(Json{{"jsonrpc", "2.0"}, {"method", "slotNotification"}, {"params", Json::object()}}));
  // A method the client did not subscribe to is ignored and is not counted as a message.
  EXPECT_EQ(client->snapshot()["messages"], 0);
}

// The day's allowance is booked in blocks of 128 before it is used. A crash can then lose part of
// a block but cannot lead to more messages than were booked. With a limit of 300 the bookings are
// 128, 256 and 300, the last block being cut to 44.
TEST_F(HeliusClientTest, AllowanceIsReservedInChunksAndEndsTheDay) {
  env.set("TAVRIN_HELIUS_DAILY_MESSAGES", "300");
  // No subscription has id 4242, so the messages are charged without producing trades.
  const Json unknown = trade_notification(mint(1), 4242, NOON_30);
  const auto reserved = [&] { return client->allowance()["reserved_messages"]; };
  EXPECT_EQ(reserved(), 0);
  handle(unknown);
  EXPECT_EQ(reserved(), 128) << "every notification is charged, also one no subscription has";
  // Starts at 1 because one message has already been handled; after the loop the first block of
  // 128 is used up exactly.
  for (int i = 1; i < 128; ++i) {
    handle(unknown);
  }
  EXPECT_EQ(reserved(), 128);
  handle(unknown);
  EXPECT_EQ(reserved(), 256);
  for (int i = 129; i < 256; ++i) {
    handle(unknown);
  }
  // Message 257 needs a third block, and only 44 are left below the limit.
  handle(unknown);
  EXPECT_EQ(reserved(), 300);
  // Uses up messages 258 to 300. The booking was already at the limit, but the stream stays
  // allowed until the last booked message is spent.
  for (int i = 257; i < 300; ++i) {
    handle(unknown);
  }
  EXPECT_TRUE(client->allowance()["allowed"].get<bool>() == false);
  try {
    handle(unknown);
    ADD_FAILURE() << "the 301st notification must be refused";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Daily notification allowance reached; public quotes remain available");
  }
  const Json usage = client->snapshot()["usage"];
  EXPECT_EQ(usage, (Json{{"reserved_messages", 300},
                         {"daily_limit", 300},
                         {"allowed", false},
                         {"timezone", "UTC"},
                         {"hard_provider_billing_cap", false}}));
  // The refused message is included: it was received, even though it was not processed.
  EXPECT_EQ(client->snapshot()["messages"], 301);

  // A raised limit counts at once; the next day starts from nothing.
  env.set("TAVRIN_HELIUS_DAILY_MESSAGES", "1000");
  client->reconfigure();
  EXPECT_TRUE(client->allowance()["allowed"].get<bool>());
  handle(unknown);
  // The raised limit leaves room for a full block, so 300 becomes 428.
  EXPECT_EQ(reserved(), 428);
  // A whole day later the count reads 0 before any message arrives. Yesterday's booking is not
  // carried over.
  clock.advance_ms(86'400'000);
  EXPECT_EQ(reserved(), 0);
  handle(unknown);
  EXPECT_EQ(reserved(), 128);

  // A reservation survives a restart of the client.
  client = make();
  EXPECT_EQ(reserved(), 128);
  handle(unknown);
  // The new client cannot tell how much of the stored block was used and books another one. The
  // unused rest of the old block is given up, so the count can be too high but not too low.
  EXPECT_EQ(reserved(), 256);
}

// If the usage cannot be read, streaming is not allowed, as spending without a record could pass
// the limit unnoticed. The count is null and not 0, which would look like an unused day.
TEST_F(HeliusClientTest, UnreadableAccountingIsShown) {
  std::filesystem::create_directories(folder / "blocked");
  HeliusMarketDataOptions options(market, clock, env, nullptr, folder / "blocked");  // a folder, not a file
  HeliusMarketData broken(std::move(options));
  const Json usage = broken.allowance();
  EXPECT_TRUE(usage["reserved_messages"].is_null());
  EXPECT_FALSE(usage["allowed"].get<bool>());
  EXPECT_EQ(usage["error"], "Usage accounting unavailable");
}

// Follows one trade to the market and then tries six more messages that must not be applied: a
// repeat, an old one, one for another mint, one for an unknown id and two around a pause.
TEST_F(HeliusClientTest, TradesReachTheMarketOnceAndOnlyFresh) {
  market.client = client.get();
  subscribe(mint(1), 70);
  handle(trade_notification(mint(1), 70, NOON_30 - 2000, "sigA"));
  EXPECT_EQ(market.applied, 1);
  Json snap = client->snapshot();
  EXPECT_EQ(snap["trades"], 1);
  EXPECT_EQ(snap["messages"], 1);
  // The trade's own time in whole seconds, not the time it was received.
  EXPECT_EQ(snap["last_trade_at"], (NOON_30 - 2000) / 1000 * 1000);
  EXPECT_EQ(snap["timestamp_source"], "onchain_event");
  EXPECT_EQ(snap["status"], "Waiting / connecting");  // driven without a connection
  EXPECT_EQ(market.sources, std::vector<std::string>{mint(1) + "|onchain_event|venue_event"});

  // The same trade in another notification counts once.
  handle(trade_notification(mint(1), 70, NOON_30 - 2000, "sigA"));
  // Signature and event bytes are the same, so the event id is too, and the client remembers ids
  // it has seen.
  EXPECT_EQ(market.applied, 1);
  // A 16 s old trade is skipped without a rejection.
  handle(trade_notification(mint(1), 70, NOON_30 - 16000, "sigOld"));
  EXPECT_EQ(market.applied, 1);
  EXPECT_EQ(client->snapshot()["rejected_events"], 0);
  // Another mint's trade in this subscription's notification, and an unknown subscription.
  handle(trade_notification(mint(2), 70, NOON_30 - 1000, "sigOther"));
  handle(trade_notification(mint(1), 71, NOON_30 - 1000, "sigElsewhere"));
  EXPECT_EQ(market.applied, 1);
  // While the services are paused trades are remembered but not applied.
  market.paused = true;
  handle(trade_notification(mint(1), 70, NOON_30 - 1000, "sigPaused"));
  market.paused = false;
  // The trade was remembered during the pause, so repeating it afterwards has no effect. A paused
  // trade is not made up for later.
  handle(trade_notification(mint(1), 70, NOON_30 - 1000, "sigPaused"));
  EXPECT_EQ(market.applied, 1);
  EXPECT_EQ(market.lock_violations.load(), 0);
}

// Separates what is counted as rejected from what is only waiting, and checks that a bad
// notification does not end the connection.
TEST_F(HeliusClientTest, RejectedNotificationsAreCounted) {
  subscribe(mint(1), 70);
  const auto rejected = [&] { return client->snapshot()["rejected_events"].get<int>(); };
  // Slot 540 becomes the highest seen. 500 is 40 behind it and is rejected, 508 is exactly 32
  // behind and still passes.
  handle(trade_notification(mint(1), 70, NOON_30 - 1000, "s540", 540));
  EXPECT_EQ(rejected(), 0);
  handle(trade_notification(mint(1), 70, NOON_30 - 1000, "s500", 500));
  EXPECT_EQ(rejected(), 1) << "more than 32 slots behind the highest";
  handle(trade_notification(mint(1), 70, NOON_30 - 1000, "s508", 508));
  EXPECT_EQ(rejected(), 1);
  EXPECT_EQ(market.applied, 2);

  // A notification for a known subscription that yields no trade counts as rejected, because
  // something was expected in it.
  Json no_trade = trade_notification(mint(1), 70, NOON_30 - 1000, "empty");
  no_trade["params"]["result"]["value"]["instructions"] = Json::array();
  handle(no_trade);
  EXPECT_EQ(rejected(), 2);
  Json contradiction = trade_notification(mint(1), 70, NOON_30 - 1000, "bad");
  contradiction["params"]["result"]["value"]["transaction"]["tokenTransfers"].push_back(
      Json{{"mint", mint(1)}, {"decimals", 9}});
  // The same mint now has 6 and 9 decimals. The decoder throws, and the client turns the exception
  // into a count.
  handle(contradiction);
  EXPECT_EQ(rejected(), 3);

  // Refusals by the market: waiting for SOL/USD, or refused outright.
  market.refuse = "waiting";
  handle(trade_notification(mint(1), 70, NOON_30 - 1000, "w"));
  market.refuse = "invalid";
  handle(trade_notification(mint(1), 70, NOON_30 - 1000, "i"));
  const Json snap = client->snapshot();
  EXPECT_EQ(snap["waiting_usd"], 1);
  // The four are slot 500, the empty one, the contradiction and the market's refusal. The trade
  // that waits for a rate has its own counter.
  EXPECT_EQ(snap["rejected_events"], 4);
  EXPECT_EQ(snap["trades"], 2);
}

// A transaction that touches a subscribed address can contain swaps in other pools of the same
// mint. Their prices must not be mixed into this series.
TEST_F(HeliusClientTest, OnlyTheSubscribedPoolsCount) {
  {
    std::lock_guard guard(market.lock);
    market.pairs[mint(1)] = wire::key(50);
  }
  subscribe(mint(1), 70);
  // Two transfers tie the accounts in the event to the mint and to SOL. The pool is the only thing
  // that decides between the two calls below.
  const auto pool_trade = [&](const std::string& pool, const std::string& signature) {
    wire::Notification n;
    n.subscription = 70;
    n.signature = signature;
    n.transfers = {{mint(1), 6, wire::key(60), ""}, {std::string(helius::SOL), 9, wire::key(61), ""}};
    n.instructions.push_back({std::string(helius::AMM),
                              wire::event_instruction_data(wire::event(
                                  "BuyEvent", Json{{"timestamp", NOON_30 / 1000 - 1},
                                                   {"base_amount_out", 1000},
                                                   {"quote_amount_in", 1000},
                                                   {"pool", pool},
                                                   {"user_base_token_account", wire::key(60)},
                                                   {"user_quote_token_account", wire::key(61)}})),
                              Json(), Json(), 0, Json()});
    return n.to_json();
  };
  handle(pool_trade(wire::key(52), "other-pool"));
  EXPECT_EQ(market.applied, 0);
  handle(pool_trade(wire::key(50), "registered-pair"));
  EXPECT_EQ(market.applied, 1);
}

// A minute counts as whole only if the subscription was active from its first moment. Up to that
// point provider bars are needed; afterwards the client's own bar replaces them.
TEST_F(HeliusClientTest, MinutesSealOnlyWhenCoveredWhole) {
  // Acknowledged at 12:00:30: coverage from 12:01:00.
  subscribe(mint(1), 70);
  clock.set_ms(NOON + 40000);
  // Falls into the minute in which the subscription began, so this trade can never make a sealed
  // bar.
  handle(trade_notification(mint(1), 70, NOON + 40000, "t1"));
  clock.set_ms(NOON + MINUTE + 10000);
  // 2 SOL for 1000 tokens is 0.30 USD each, with a volume of 300 USD.
  handle(trade_notification(mint(1), 70, NOON + MINUTE + 10000, "t2", 1000, 2'000'000'000));
  const std::vector<Candle> provider = {Candle{NOON, 1, 1, 1, 1, 5}, Candle{NOON + MINUTE, 1, 1, 1, 1, 5}};

  // One millisecond before the minute ends, sealing must not happen yet.
  clock.set_ms(NOON + 2 * MINUTE - 1);
  client->_seal(clock.now_ms());
  auto bars = client->merge(mint(1), provider, {}, clock.now_ms());
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_DOUBLE_EQ(bars[0].close, 1.0) << "the 12:00 minute was seen only in part";
  // The forming 12:01 minute blends with the provider bar.
  EXPECT_DOUBLE_EQ(bars[1].open, 1.0);
  // The blend takes the provider's open, the higher high, the lower low and the close of the own
  // trade. The volume is the larger of 5 and 300, not their sum, since both count the same trades.
  EXPECT_DOUBLE_EQ(bars[1].high, 1.0);
  EXPECT_DOUBLE_EQ(bars[1].low, 0.3);
  EXPECT_DOUBLE_EQ(bars[1].close, 0.3);
  EXPECT_DOUBLE_EQ(bars[1].volume, 300.0);

  // Callers can use the revision to notice that merged candles have changed, so sealing has to
  // raise it.
  const int64_t before = client->revision(mint(1));
  clock.set_ms(NOON + 2 * MINUTE);
  client->_seal(clock.now_ms());
  EXPECT_GT(client->revision(mint(1)), before);
  bars = client->merge(mint(1), provider, {}, clock.now_ms());
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_DOUBLE_EQ(bars[0].close, 1.0);
  EXPECT_DOUBLE_EQ(bars[1].open, 0.3) << "a sealed minute replaces the provider's";
  EXPECT_DOUBLE_EQ(bars[1].volume, 300.0);

  // Sealed minutes reach the cache and come back in a new client; the partial one does not.
  clock.advance_ms(3000);
  // Writes the sealed minutes to the file that the client made next will read.
  client->_flush();
  client = make();
  bars = client->merge(mint(1), {}, {}, clock.now_ms());
  // With no provider bars passed in, what remains comes from the cache alone. The 12:00 minute is
  // absent because it was never sealed.
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].timestamp, NOON + MINUTE);
  EXPECT_DOUBLE_EQ(bars[0].close, 0.3);
}

// Two things make a minute unfit to replace the provider's bar: a trade in it that was refused,
// and trades from two different pools.
TEST_F(HeliusClientTest, APoolChangeOrARefusedTradeKeepsTheMinuteOpen) {
  subscribe(mint(1), 70);
  const int64_t five = NOON + 5 * MINUTE;
  clock.set_ms(five + 10000);
  // The refused trade falls at 12:05:10. It happened on chain but is missing from the row, so the
  // minute would be incomplete.
  market.refuse = "invalid";
  handle(trade_notification(mint(1), 70, five + 10000, "refused"));
  market.refuse.clear();
  handle(trade_notification(mint(1), 70, five + 20000, "accepted"));
  const int64_t six = five + MINUTE;
  clock.set_ms(six + 5000);
  // 12:06 has nothing against it and shows that sealing resumes with the next minute.
  handle(trade_notification(mint(1), 70, six + 5000, "next"));
  clock.set_ms(six + MINUTE);
  client->_seal(clock.now_ms());
  auto bars = client->merge(mint(1), {}, {}, clock.now_ms());
  ASSERT_EQ(bars.size(), 1u) << "12:05 stays unsealed after the refused trade, 12:06 seals";
  EXPECT_EQ(bars[0].timestamp, six);

  // Two pools in one minute: the row restarts with the second and never seals.
  {
    std::lock_guard guard(market.lock);
    // The pair is registered so that trades from this pool count as well as those from the curve.
    // The subscription has to be made again to include it.
    market.pairs[mint(1)] = wire::key(50);
  }
  client->_disconnected();
  subscribe(mint(1), 71);
  const int64_t eight = NOON + 8 * MINUTE;
  clock.set_ms(eight + 5000);
  handle(trade_notification(mint(1), 71, eight + 5000, "curve"));
  wire::Notification swap;
  swap.subscription = 71;
  swap.signature = "pool";
  swap.transfers = {{mint(1), 6, wire::key(60), ""}, {std::string(helius::SOL), 9, wire::key(61), ""}};
  // 5 SOL for one token is 750 USD, far from the 0.15 of the curve trade, so the two cannot be
  // confused in the bar.
  swap.instructions.push_back({std::string(helius::AMM),
                               wire::event_instruction_data(wire::event(
                                   "BuyEvent", Json{{"timestamp", (eight + 6000) / 1000},
                                                    {"base_amount_out", 1'000'000},
                                                    {"quote_amount_in", 5'000'000'000},
                                                    {"pool", wire::key(50)},
                                                    {"user_base_token_account", wire::key(60)},
                                                    {"user_quote_token_account", wire::key(61)}})),
                               Json(), Json(), 0, Json()});
  clock.set_ms(eight + 6000);
  handle(swap.to_json());
  bars = client->merge(mint(1), {}, {}, clock.now_ms());
  ASSERT_FALSE(bars.empty());
  // If the trades had been joined, the open would still be the 0.15 of the first one.
  EXPECT_DOUBLE_EQ(bars.back().open, 750.0) << "the row restarted with the pool's trade";
  clock.set_ms(eight + 2 * MINUTE);
  client->_seal(clock.now_ms());
  bars = client->merge(mint(1), {}, {}, clock.now_ms());
  // At 12:10 the 12:08 minute is long over but has not sealed, so 12:06 is still the latest.
  EXPECT_EQ(bars.back().timestamp, six);
}

// Observed quotes cover the same minute as the trades. Open, high, low and volume blend as usual,
// and the close goes to whichever was seen last.
TEST_F(HeliusClientTest, FormingMinuteBlendsWithObservedQuotes) {
  subscribe(mint(1), 70);
  const int64_t minute = NOON + 3 * MINUTE;
  clock.set_ms(minute + 20000);
  handle(trade_notification(mint(1), 70, minute + 20000, "f1"));  // 0.15 USD
  const std::vector<Candle> observed = {Candle{minute, 0.2, 0.25, 0.1, 0.22, 900}};
  // The pair gives the minute and the time of its last quote. That is ten seconds after the trade,
  // so the quote's 0.22 is the close.
  auto bars = client->merge(mint(1), observed, {{minute, minute + 30000}}, clock.now_ms());
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_DOUBLE_EQ(bars[0].open, 0.2);
  EXPECT_DOUBLE_EQ(bars[0].high, 0.25);
  EXPECT_DOUBLE_EQ(bars[0].low, 0.1);
  EXPECT_DOUBLE_EQ(bars[0].close, 0.22) << "the quote came after the last trade";
  EXPECT_DOUBLE_EQ(bars[0].volume, 900.0);
  // Now the quote is ten seconds older than the trade, and the trade's 0.15 wins. Without a quote
  // time the trade wins as well.
  bars = client->merge(mint(1), observed, {{minute, minute + 10000}}, clock.now_ms());
  EXPECT_DOUBLE_EQ(bars[0].close, 0.15);
  bars = client->merge(mint(1), observed, {}, clock.now_ms());
  EXPECT_DOUBLE_EQ(bars[0].close, 0.15);
}

// Rows are kept in memory per mint, and a stream that runs for days must not let them grow without
// end.
TEST_F(HeliusClientTest, MinuteRowsAreBounded) {
  subscribe(mint(1), 70);
  for (int i = 0; i < 300; ++i) {
    const int64_t at = NOON + static_cast<int64_t>(i) * MINUTE + 1000;
    clock.set_ms(at);
    // A separate signature per minute, so no trade is taken for a repeat.
    handle(trade_notification(mint(1), 70, at, "bound" + std::to_string(i)));
  }
  client->_seal(clock.now_ms());
  const auto bars = client->merge(mint(1), {}, {}, clock.now_ms());
  ASSERT_EQ(bars.size(), 240u) << "239 sealed minutes and the forming one";
  // Minutes 60 to 299 remain, which are 240 rows; the oldest 60 were dropped.
  EXPECT_EQ(bars.front().timestamp, NOON + 60 * MINUTE);
}

// Leaves a gap in the first five minutes and fills the second five, then compares the strict and
// the lenient mode.
TEST(HeliusAggregate, WiderCandlesNeedEveryMinute) {
  const int64_t start = 1'797'422'400'000;  // a whole 5 minutes
  std::vector<Candle> bars;
  for (int i = 0; i < 5; ++i) {
    // Minute 2 is missing, so the first group has four of its five bars.
    if (i == 2) {
      continue;
    }
    bars.push_back(Candle{start + i * MINUTE, 1.0 + i, 2.0 + i, 0.5 + i, 1.5 + i, 10});
  }
  for (int i = 5; i < 10; ++i) {
    bars.push_back(Candle{start + i * MINUTE, 1, 1, 1, 1, 1});
  }
  const int64_t later = start + 20 * MINUTE;
  // In completed mode a group needs all its minutes and has to be over. Only the second group
  // qualifies.
  auto groups = aggregate(bars, 300, true, later);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].timestamp, start + 5 * MINUTE);
  groups = aggregate(bars, 300, false, later);
  ASSERT_EQ(groups.size(), 2u);
  // The open is that of minute 0 and the close that of minute 4, 1.5 + 4 = 5.5. The high of 6.0
  // also comes from minute 4 and the low of 0.5 from minute 0. Four bars of 10 give a volume of
  // 40.
  EXPECT_DOUBLE_EQ(groups[0].open, 1.0);
  EXPECT_DOUBLE_EQ(groups[0].high, 6.0);
  EXPECT_DOUBLE_EQ(groups[0].low, 0.5);
  EXPECT_DOUBLE_EQ(groups[0].close, 5.5);
  EXPECT_DOUBLE_EQ(groups[0].volume, 40.0);
  // A group that has not ended is not completed.
  EXPECT_TRUE(aggregate(bars, 300, true, start + 10 * MINUTE - 1).empty());
  // The end belongs to the next group: at exactly ten minutes the group is over, one millisecond
  // earlier it is not.
  EXPECT_EQ(aggregate(bars, 300, true, start + 10 * MINUTE).size(), 1u);
}

// The grouped series are kept by the market's candle cache for as long as their minute lasts:
// they take no more room than the groups they hold, whatever the width and the gaps.
TEST(HeliusAggregate, GroupsTakeTheRoomTheyHold) {
  const int64_t start = 1'797'422'400'000;  // a whole hour
  std::vector<Candle> minutes;
  for (int i = 0; i < 1030; ++i) {
    minutes.push_back(Candle{start + i * MINUTE, 1, 1, 1, 1, 1});
  }
  std::vector<Candle> gapped;
  for (int i = 0; i < 1030; ++i) {
    // The same number of bars spread over three times the span, so room reserved by time span
    // would be too large.
    gapped.push_back(Candle{start + i * 3 * MINUTE, 1, 1, 1, 1, 1});
  }
  struct Case {
    const char* name;
    // Held by reference, so both vectors have to outlive the table.
    const std::vector<Candle>& bars;
    int64_t seconds;
    bool completed;
  };
  // Later than the last gapped bar at minute 3087, so the groups have all ended.
  const int64_t later = start + 4000 * MINUTE;
  for (const Case& c : {Case{"minutes as 1m", minutes, 60, true}, Case{"minutes as 1m, forming kept", minutes, 60, false},
                        Case{"minutes as 5m", minutes, 300, false}, Case{"minutes as 1h", minutes, 3600, false},
                        Case{"every third minute as 1m", gapped, 60, true},
                        Case{"every third minute as 15m", gapped, 900, false}}) {
    const std::vector<Candle> groups = aggregate(c.bars, c.seconds, c.completed, later);
    ASSERT_FALSE(groups.empty()) << c.name;
    // The margin of two allows for small rounding in an estimate. 1030 minutes make 18 hourly
    // groups, and room reserved for 1030 candles would fail here.
    EXPECT_LE(groups.capacity(), groups.size() + 2) << c.name;
  }
}

// ---- the stream thread over a loopback socket ------------------------------------------------

class HeliusStreamTest : public HeliusClientTest {
 protected:
  // The base class has already made a client without a socket. It is replaced after the address of
  // the loopback server is set, so the new client connects there.
  HeliusStreamTest() {
    env.set(std::string(HELIUS_WS_URL_SETTING), fake.url());
    client = make(std::make_shared<BeastWebSocketClient>());
    // Switches the lock probe on before the thread starts, so calls from the stream thread are
    // covered from the beginning.
    market.client = client.get();
    std::lock_guard guard(market.lock);
    market.interest.positions = {mint(1)};
  }
  ~HeliusStreamTest() override {
    // This cannot be left to the base destructor. The fake server is a member of this class and
    // would be gone by then, while the thread might still be talking to it. The base destructor
    // finds no client and skips its stop.
    client->stop();  // the stream thread ends before the market forgets the client
    market.client = nullptr;
    client.reset();
  }
  bool wait(const std::function<bool()>& ready, std::chrono::milliseconds timeout = 10s) {
    return kit::FakeDataSocket::wait_until(ready, timeout);
  }
  std::string status() { return client->snapshot()["status"].get<std::string>(); }

  kit::FakeHeliusSocket fake;
};

TEST_F(HeliusStreamTest, StreamsTradesAndFollowsReconfiguration) {
  client->start();
  // Waits for both sides: the server has seen the request, and the client has processed the
  // answer.
  ASSERT_TRUE(wait([&] { return !fake.subscribes().empty() && !client->active().empty(); }));
  const auto upgrades = fake.socket().upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].path, "/");
  EXPECT_EQ(upgrades[0].param("api-key"), KEY);
  EXPECT_EQ(status(), "Connected; awaiting trades");

  // The id was given out by the server, so the pushed trade has to carry it to be recognised.
  const int64_t id = *fake.subscription_id(0);
  fake.push(trade_notification(mint(1), id, NOON_30 - 1000, "live"));
  ASSERT_TRUE(wait([&] { return client->snapshot()["trades"] == 1; }));
  EXPECT_EQ(status(), "Receiving trades");

  // While the stream thread works, other threads read candles under the market lock, read the
  // status and reconfigure: the lock order holds and the reconfiguration is never lost.
  std::atomic<bool> done{false};
  // This thread takes the market lock first and the client's second. If the stream thread called
  // the market while holding the client's lock, the two could block each other, and the rounds
  // below would time out.
  std::thread reader([&] {
    while (!done) {
      std::lock_guard guard(market.lock);
      client->merge(mint(1), {}, {}, clock.now_ms());
      client->snapshot();
    }
  });
  for (int round = 0; round < 3; ++round) {
    // Read before the reconfiguration, so a fast reconnect is not missed.
    const std::size_t before = fake.socket().connections();
    client->reconfigure();
    ASSERT_TRUE(wait([&] { return fake.socket().connections() > before && !client->active().empty(); }))
        << "round " << round;
  }
  done = true;
  reader.join();
  // The first connection and one for each of the three rounds. A higher number would mean needless
  // reconnects.
  EXPECT_EQ(fake.socket().connections(), 4u);

  // Turning the stream off closes the socket within a pass.
  env.set("TAVRIN_HELIUS_STREAM_ENABLED", "false");
  // The socket closes first and the stream thread notes it after, so wait for both.
  ASSERT_TRUE(wait([&] {
    return fake.socket().open_connections() == 0 && !client->snapshot()["connected"].get<bool>();
  }, 5s));
  EXPECT_EQ(status(), "Off");
  EXPECT_EQ(market.lock_violations.load(), 0);
}

// Runs through the ways a connection can end, and checks that the client comes back each time and
// shows the right text in between.
TEST_F(HeliusStreamTest, RefusalsAndLostConnectionsBackOffAndReconnect) {
  // Applies to one subscribe, so the second connection succeeds. It has to be set before the
  // start, or the first request could slip through.
  fake.refuse_next_subscribe(Json{{"code", -32601}, {"message", "Method not found"}});
  client->start();
  ASSERT_TRUE(wait([&] { return status().find("Helius subscription rejected (RPC -32601)") != std::string::npos; }));
  ASSERT_TRUE(wait([&] { return fake.socket().connections() >= 2 && !client->active().empty(); }));
  EXPECT_TRUE(client->snapshot()["error"].is_null()) << "an acknowledgement clears the error";

  const std::size_t before = fake.socket().connections();
  fake.socket().drop_all();
  ASSERT_TRUE(wait([&] { return fake.socket().connections() > before && !client->active().empty(); }));

  // Subscriptions that stay unanswered end the connection after 15 s of the client's clock.
  fake.set_silent_subscribes(true);
  {
    std::lock_guard guard(market.lock);
    market.interest.positions.push_back(mint(2));
  }
  // The clock may be moved only once the request is open. Moved earlier, the 15 seconds would be
  // counted from the later time and would not run out.
  ASSERT_TRUE(wait([&] { return client->snapshot()["pending_tokens"] == 1; }));
  const std::size_t connections = fake.socket().connections();
  // The timeout follows the manual clock, so the test does not wait 15 real seconds.
  clock.advance_ms(16000);
  ASSERT_TRUE(wait([&] {
    return client->snapshot()["error"] == "Helius stream unavailable (ConnectionError); retrying with backoff";
  }));
  fake.set_silent_subscribes(false);
  clock.advance_ms(16000);  // a subscribe sent while the fake was silent times out too
  // Both mints have to be subscribed again, the new one and the one that was active before the
  // timeout.
  ASSERT_TRUE(wait([&] { return fake.socket().connections() > connections && client->active().size() == 2; }));

  // Stopping the market services parks the stream.
  market.paused = true;
  // A pause closes the socket without stopping the thread; the status then tells the user why
  // nothing arrives.
  ASSERT_TRUE(wait([&] { return fake.socket().open_connections() == 0; }, 5s));
  EXPECT_EQ(status(), "Market Scan stopped");
  client->stop();
}

// Recreates a race with the gate: the old thread has already read that the market stopped, but has
// not ended when the next start is requested. If that start merely saw a thread still present and
// returned, nobody would stream afterwards.
TEST_F(HeliusStreamTest, AStartWhileTheOldThreadIsEndingIsNotLost) {
  {
    std::lock_guard guard(market.lock);
    market.interest.positions.clear();  // the thread idles without a connection
  }
  client->start();
  // Armed before the flag is cleared, so the first look that sees the stop is the one held.
  market.hold_next_stop();
  market.is_running = false;
  ASSERT_TRUE(market.wait_until_held(5s)) << "the stream thread never saw the market stop";
  // The market runs again and starts its services before the old thread has ended.
  market.is_running = true;
  // At this moment the old thread is known to be inside running with false as its answer.
  client->start();
  market.release_stop();
  {
    std::lock_guard guard(market.lock);
    // Interest is added only now. A connection therefore proves that a working thread exists after
    // the release.
    market.interest.positions = {mint(1)};
  }
  ASSERT_TRUE(wait([&] { return fake.socket().connections() == 1u && !client->active().empty(); }))
      << "the start asked for while the thread was ending was dropped";
  EXPECT_EQ(status(), "Connected; awaiting trades");
}

// The allowance is checked before connecting, so a used-up day costs no connection at all.
TEST_F(HeliusStreamTest, WithoutAllowanceTheStreamWaits) {
  env.set("TAVRIN_HELIUS_DAILY_MESSAGES", "100");
  {
    // Today's allowance already reserved by an earlier run.
    auto first = make();
    Json unknown = trade_notification(mint(1), 1, NOON_30);
    // The limit of 100 is below the block size, so the first message books all 100 and the loop
    // spends them. The calls go to the separate client, whose booking stays in the shared cache
    // file after it is destroyed.
    for (int i = 0; i < 100; ++i) {
      first->_handle(connection, unknown.dump());
    }
  }
  client->start();
  ASSERT_TRUE(wait([&] {
    return status() == "Daily notification allowance reached or accounting unavailable; public quotes remain available";
  }));
  EXPECT_EQ(fake.socket().connections(), 0u);
  env.set("TAVRIN_HELIUS_DAILY_MESSAGES", "200");
  // Lets the waiting thread look at the new limit. 100 of the 200 are still free, and the stream
  // connects.
  client->reconfigure();
  ASSERT_TRUE(wait([&] { return fake.socket().connections() == 1u && !client->active().empty(); }));
}

}  // namespace
}  // namespace helius_market_data_test
}  // namespace tavrin
