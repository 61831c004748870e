/*
 * Tests the live trade stream from its text helpers up to a real socket against a local fake
 * server. A message is parsed, counted against the daily allowance if it is a trade, checked for a
 * usable mint, and then turned into trade statistics, prices and events in the market. The
 * subscription plan decides which mints to follow from held positions, charts and an observation
 * cohort, within that allowance. Earlier tests hand messages straight to the market; the last
 * group runs the connection thread, so it has to poll for results and take the market lock for
 * shared data.
 */
#include "market_data/pump_stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/fake_data_socket.h"
#include "kit/market_fixture.h"
#include "market_data/live_market.h"
#include "market_data/mint.h"
#include "market_data/stream_budget.h"
#include "platform/errors.h"
#include "trading_core/quote_validation.h"

namespace tavrin {
namespace pump_stream_test {
namespace {

using namespace std::chrono_literals;
using kit::FakeDataSocket;
namespace pump = kit::pump;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string mint_of(int index) { return pump::mint(index); }
// A recognisable text: tests search status output and error messages for it to make sure the key
// is not shown there.
const std::string KEY = "k3yS3cr3tValue";

// An observation cohort that offers its own mints, records the slots it was given and fails
// on request (as a lease store that cannot save would).
class FakeCohort : public ObservationCohort {
 public:
  std::vector<std::string> offer;
  std::vector<int> slots_seen;
  bool fail = false;
  // The slots are noted before the failure is raised, so tests can count attempts that failed as
  // well. The offer is cut to the slots given: ten offered mints and three slots return the first
  // three.
  std::vector<std::string> update(const std::vector<const TokenRecord*>&, const Json&, int slots, double) override {
    slots_seen.push_back(slots);
    if (fail) {
      throw std::runtime_error("disk full while saving leases");
    }
    std::vector<std::string> out(offer.begin(), offer.begin() + std::min<std::size_t>(offer.size(), slots));
    return out;
  }
  std::vector<ObservationLease> leases() const override { return {}; }
};

// ---- pure helpers ------------------------------------------------------------------------------

TEST(PumpReservePrice, ReservesElsePriceUnlessQuotedInAnotherToken) {
  struct Case {
    const char* name;
    Json message;
    double expected;
  };
  // The price is SOL divided by tokens, so 30 SOL against 1e9 tokens gives 3e-8. Curve fields win
  // over pool fields. With no usable reserves, a zero token count included, the plain price is
  // taken, but only when it is quoted in SOL or names no quote token. A result of 0 means no
  // price.
  const std::vector<Case> cases = {
      {"curve reserves", {{"vTokensInBondingCurve", 1e9}, {"vSolInBondingCurve", 30.0}}, 30.0 / 1e9},
      {"pool reserves", {{"tokensInPool", 2e8}, {"solInPool", 100.0}}, 100.0 / 2e8},
      {"curve names win", {{"vTokensInBondingCurve", 1e9}, {"vSolInBondingCurve", 30.0}, {"tokensInPool", 1.0}, {"solInPool", 1.0}},
       30.0 / 1e9},
      {"no reserves, a price", {{"price", 0.0000025}}, 0.0000025},
      {"no reserves, SOL quote", {{"price", 0.5}, {"quoteMint", "SOL"}}, 0.5},
      {"no reserves, wrapped SOL quote", {{"price", 0.5}, {"quoteMint", std::string(SOL_MINT)}}, 0.5},
      {"no reserves, another quote token", {{"price", 0.5}, {"quoteMint", "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v"}}, 0.0},
      {"zero tokens", {{"vTokensInBondingCurve", 0}, {"vSolInBondingCurve", 30.0}, {"price", 0.25}}, 0.25},
      {"negative price", {{"price", -1.0}}, 0.0},
      {"text reserves read leniently", {{"vTokensInBondingCurve", "abc"}, {"vSolInBondingCurve", 30.0}}, 0.0},
      {"nothing", Json::object(), 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(LiveMarket::_price_from_pump(c.message), c.expected) << c.name;
  }
}

TEST(PumpSocketUrl, TheKeyIsAddedOnceAndOtherParametersKeepTheirPlace) {
  struct Case {
    const char* base;
    const char* key;
    const char* expected;
  };
  // Existing api-key parameters are dropped in any letter case and the new one goes at the end,
  // while the others keep their order and their exact encoding. The key itself is form-encoded: "k
  // y/+" becomes "k+y%2F%2B". An empty key leaves the address as it was.
  const std::vector<Case> cases = {
      {"wss://stream.example/api/data", "", "wss://stream.example/api/data"},
      {"wss://stream.example/api/data", "abc", "wss://stream.example/api/data?api-key=abc"},
      {"wss://stream.example/api/data?api-key=old", "abc", "wss://stream.example/api/data?api-key=abc"},
      {"wss://stream.example/api/data?API-Key=old&x=1&api-key=older&blank=", "abc",
       "wss://stream.example/api/data?x=1&blank=&api-key=abc"},
      {"wss://stream.example/api/data?q=a+b%21", "k y/+", "wss://stream.example/api/data?q=a+b%21&api-key=k+y%2F%2B"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pump_socket_url(c.base, c.key), c.expected) << c.base;
  }
}

TEST(RedactProviderText, KeysLabelledValuesAndLongTokensBecomeRedacted) {
  EnvStore env;
  // Stored with spaces around it on purpose: the key must be trimmed before it is searched for, or
  // the bare key in a message would slip through.
  env.set("PUMPPORTAL_API_KEY", " " + KEY + " ");
  env.set("HELIUS_API_KEY", "heliusKeyValue");
  struct Case {
    std::string in;
    std::string out;
  };
  // Three rules are covered: known key values, values that follow a label, and long unbroken runs.
  // A labelled value ends at a space or "&", so "API-KEY: abc def" keeps "def". A run of 64
  // characters is hidden and one of 59 is kept. "Invalid API key" has no separator after the label
  // and stays readable.
  const std::vector<Case> cases = {
      {"Invalid API key", "Invalid API key"},
      {"bad key " + KEY + " given", "bad key [redacted] given"},
      {"helius heliusKeyValue leaked", "helius [redacted] leaked"},
      {"api_key=abc&x=1", "api_key=[redacted]&x=1"},
      {"API-KEY: abc def", "API-KEY: [redacted] def"},
      {"token = xyz", "token = [redacted]"},
      {"privatekey:zzz", "privatekey:[redacted]"},
      {"secret:=q w", "secret:=[redacted] w"},
      {"sig " + std::string(64, 'A') + " end", "sig [redacted] end"},
      {"short " + std::string(59, 'A'), "short " + std::string(59, 'A')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_provider_text(c.in, env), c.out) << c.in;
  }
}

TEST(PumpStreamStatusText, FirstMatchingRuleWins) {
  struct Case {
    bool provider_error, enabled, key;
    int64_t last_trade_at;
    bool connected;
    const char* expected;
  };
  const int64_t now = 1'700'000'100'000;
  // The rows follow the order of precedence: a provider error hides everything else, then the
  // switch, then the key. A trade 14999 ms old still reads as receiving even without a connection,
  // while at 15000 ms the connection decides.
  const std::vector<Case> cases = {
      {true, false, false, 0, false, "Provider error"},
      {false, false, true, now, true, "Off"},
      {false, true, false, now, true, "API key required"},
      {false, true, true, now - 14999, false, "Receiving trades"},
      {false, true, true, now - 15000, true, "Connected; awaiting trades"},
      {false, true, true, 0, false, "Connecting / offline"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PumpStream::status_text(c.provider_error, c.enabled, c.key, c.last_trade_at, now, c.connected), c.expected);
  }
}

// ---- the allowance ------------------------------------------------------------------------------

class StreamBudgetTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir.path() / std::string(STREAM_USAGE_FILE); }
  // Uses its own read-only connection, so it sees only what has been committed. A day without a
  // row gives -1, which differs from a stored count of 0.
  int64_t stored_events(const std::string& day) {
    SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
    SQLite::Statement read(db, "SELECT events FROM stream_daily WHERE day=?");
    read.bind(1, day);
    return read.executeStep() ? read.getColumn(0).getInt64() : -1;
  }
  kit::TempDir dir;
  ManualClock clock{1'700'000'000'000};  // 2023-11-14 22:13:20 UTC
  EnvStore env;
};

TEST_F(StreamBudgetTest, OptionalSubscriptionsEndWhenTheCountReachesAllowanceLessReserve) {
  StreamBudget budget(file(), 5000, 1000, clock);
  EXPECT_EQ(budget.snapshot().events, 0);
  // The allowance of 5000 less the reserve of 1000 leaves 4000 events. After 3999 optional
  // subscriptions are still allowed; the next event ends them.
  for (int i = 0; i < 3999; ++i) {
    ASSERT_TRUE(budget.record());
  }
  StreamAllowanceSnapshot snapshot = budget.snapshot();
  EXPECT_EQ(snapshot.events, 3999);
  EXPECT_TRUE(snapshot.optional_allowed);
  ASSERT_TRUE(budget.record());
  snapshot = budget.snapshot();
  EXPECT_EQ(snapshot.events, 4000);
  EXPECT_FALSE(snapshot.optional_allowed);
  // Held positions go on counting past the limit: it is not a billing cap.
  for (int i = 0; i < 1500; ++i) {
    ASSERT_TRUE(budget.record());
  }
  // 4000 + 1500 = 5500 events, above the daily 5000, and still counted in full. At 0.000001 SOL
  // each that is an estimate of 0.0055 SOL.
  const Json shown = to_json(budget.snapshot());
  EXPECT_EQ(shown["day"], "2023-11-14");
  EXPECT_EQ(shown["timezone"], "UTC");
  EXPECT_EQ(shown["events"], 5500);
  EXPECT_DOUBLE_EQ(shown["estimated_sol"].get<double>(), 5500 * 0.000001);
  EXPECT_EQ(shown["hard_billing_cap"], false);
  EXPECT_EQ(shown["policy"], "Held-position streams remain active; allowance may be exceeded");
}

TEST_F(StreamBudgetTest, CountsAreCommittedSoonAndAtStopAndANewUtcDayStartsAtZero) {
  {
    // The inner block destroys the budget at its end. The third event is recorded after the
    // writer's commit was seen, so the stop must not lose it.
    StreamBudget budget(file(), 5000, 1000, clock);
    budget.record();
    budget.record();
    // The writer commits without a stop.
    EXPECT_TRUE(FakeDataSocket::wait_until([&] { return stored_events("2023-11-14") == 2; }, 5000ms));
    budget.record();
  }
  EXPECT_EQ(stored_events("2023-11-14"), 3);
  // The clock moves on by 6,400 seconds, from 22:13:20 to midnight UTC. The new day has a row of
  // its own, so the count starts at 0 and the three events of the day before stay stored.
  clock.set_ms(1'700'006'400'000);  // 2023-11-15 00:00:00 UTC
  StreamBudget reopened(file(), 5000, 1000, clock);
  EXPECT_EQ(reopened.snapshot().events, 0);
  EXPECT_EQ(reopened.snapshot().day, "2023-11-15");
  reopened.record();
  EXPECT_TRUE(reopened.flush());
  EXPECT_EQ(stored_events("2023-11-15"), 1);
  EXPECT_EQ(stored_events("2023-11-14"), 3);
}

TEST_F(StreamBudgetTest, InvalidAllowanceSettingsBlockOptionalSubscriptions) {
  struct Case {
    const char* daily;
    const char* reserve;
    int64_t limit;
    int64_t kept;
    bool invalid;
  };
  // Unset values take the defaults and spaces around a number are ignored. The limit must be a
  // positive whole number and the reserve at least 0 and below the limit, so 5000 with 5000 is
  // invalid. Invalid settings still report the default numbers.
  const std::vector<Case> cases = {
      {nullptr, nullptr, 5000, 1000, false}, {"100", "10", 100, 10, false}, {" 7 ", "0", 7, 0, false},
      {"abc", nullptr, 5000, 1000, true},    {"5000", "5000", 5000, 1000, true}, {"0", "0", 5000, 1000, true},
      {"10.5", "1", 5000, 1000, true},       {"10", "-1", 5000, 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.daily ? c.daily : "-") + "/" + (c.reserve ? c.reserve : "-"));
    // The environment is shared by the cases, so both values are removed first; otherwise a case
    // that leaves one unset would inherit it from the case before.
    env.unset("TAVRIN_PUMP_DAILY_EVENTS");
    env.unset("TAVRIN_PUMP_RESERVE_EVENTS");
    if (c.daily) env.set("TAVRIN_PUMP_DAILY_EVENTS", c.daily);
    if (c.reserve) env.set("TAVRIN_PUMP_RESERVE_EVENTS", c.reserve);
    auto budget = StreamBudget::from_env(file(), env, clock);
    EXPECT_EQ(budget->limit(), c.limit);
    EXPECT_EQ(budget->reserve(), c.kept);
    const StreamAllowanceSnapshot snapshot = budget->snapshot();
    // Bad settings do not throw here. The budget exists but refuses to record, allows no optional
    // subscriptions and reports its count as unknown, not as zero.
    if (c.invalid) {
      EXPECT_EQ(snapshot.error, STREAM_ALLOWANCE_SETTINGS_INVALID);
      EXPECT_FALSE(snapshot.optional_allowed);
      EXPECT_FALSE(snapshot.events.has_value());
      EXPECT_FALSE(budget->record());
    } else {
      EXPECT_EQ(snapshot.error, "");
      EXPECT_TRUE(snapshot.optional_allowed);
    }
  }
  // Unlike from_env(), the constructor and set_limit() throw on bad numbers. With a reserve of 4,
  // a new limit of 4 is refused because nothing would be left for optional use, and 20 is
  // accepted.
  EXPECT_THROW(StreamBudget(file(), 5000, 5000, clock), ValueError);
  EXPECT_THROW(StreamBudget(file(), 0, 0, clock), ValueError);
  EXPECT_THROW(StreamBudget(file(), 10, -1, clock), ValueError);
  StreamBudget budget(file(), 10, 4, clock);
  EXPECT_THROW(budget.set_limit(4), ValueError);
  budget.set_limit(20);
  EXPECT_EQ(budget.snapshot().daily_events, 20);
}

TEST_F(StreamBudgetTest, AStoreThatCannotBeOpenedBlocksForGood) {
  std::filesystem::create_directories(file());  // a folder where the file should be
  StreamBudget budget(file(), 5000, 1000, clock);
  // The failure to open the store is not thrown: recording returns false, and both the count and
  // the cost are left unknown, which appears as null in the JSON.
  EXPECT_FALSE(budget.record());
  const StreamAllowanceSnapshot snapshot = budget.snapshot();
  EXPECT_EQ(snapshot.error, STREAM_ACCOUNTING_UNAVAILABLE);
  EXPECT_FALSE(snapshot.optional_allowed);
  EXPECT_FALSE(snapshot.estimated_sol.has_value());
  EXPECT_TRUE(to_json(snapshot)["events"].is_null());
}

// ---- the market with the stream ------------------------------------------------------------------

class PumpStreamTest : public kit::MarketTest<> {
 protected:
  void SetUp() override { build(); }

  // Can be called again within a test to start from a new market. The old one goes first; the
  // budget and cohort pointers are then set to the newly installed objects, so copies of the
  // earlier pointers must not be used afterwards.
  void build() {
    market.reset();
    LiveMarketOptions options = market_options();
    budget = kit::install(options.stream_budget,
                          std::make_unique<StreamBudget>(data.path() / std::string(STREAM_USAGE_FILE), 5000, 1000, clock));
    cohort = kit::install(options.observation_watchlist, std::make_unique<FakeCohort>());
    options.websocket_client = std::make_shared<BeastWebSocketClient>();
    open_market(std::move(options));
    // Clears the hook and the loops that have nothing to do with the stream, so that in these
    // tests no other background work changes tokens or events.
    market->scout_discovery_check_hook = nullptr;
    market->held_position_quotes_loop = nullptr;
    market->market_history_maintenance_loop = nullptr;
    market->discovery_loop = nullptr;
  }

  // Skips the socket but not the parser: the message is turned into text and read again as if it
  // had arrived over the wire.
  void handle(const Json& message) { market->_handle_ws(message.dump()); }

  std::vector<Json> events_of(const std::string& type) {
    std::vector<Json> out;
    for (const Json& event : market->recent_events()) {
      if (event.value("type", "") == type) {
        out.push_back(event);
      }
    }
    return out;
  }

  // A missing token marks the test as failed and returns an empty record, so the checks that
  // follow can still run.
  TokenRecord record(const std::string& mint) {
    auto copy = market->token_copy(mint);
    EXPECT_TRUE(copy.has_value()) << mint;
    return copy.value_or(TokenRecord{});
  }

  // The switch and the key are both needed before any trade subscription is planned. "True" and,
  // in another test, "true" are both accepted.
  void enable_trades() {
    env.set("TAVRIN_PUMP_TRADE_STREAM_ENABLED", "True");
    env.set("PUMPPORTAL_API_KEY", KEY);
  }

  StreamBudget* budget = nullptr;
  FakeCohort* cohort = nullptr;
};

TEST_F(PumpStreamTest, AWrappedBuyIsCountedFirstThenFlowsIntoTheTradeStatsAndTheEvents) {
  market->TEST_set_sol_usd(150.0, clock.monotonic());
  const std::string mint = mint_of(1);
  // The trade comes inside an envelope and with its side in capitals; the stored trade must show
  // the unwrapped fields and "buy" in lower case.
  handle(pump::wrapped(pump::trade(mint, "BUY", 0.25, pump::Reserves{1e9, 30.0}, "Buyer1111111111111111111111111111111111111")));

  EXPECT_EQ(budget->snapshot().events, 1);
  const std::vector<ObservedTrade> trades = market->recent_trades(mint);
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].side, "buy");
  EXPECT_DOUBLE_EQ(trades[0].sol, 0.25);
  EXPECT_EQ(trades[0].wallet, "Buyer1111111111111111111111111111111111111");
  const auto market_trades = events_of("market_trade");
  ASSERT_EQ(market_trades.size(), 1u);
  EXPECT_EQ(market_trades[0]["message"], "Pump buy \xE2\x80\xA2 SOL 0.2500");
  EXPECT_EQ(market_trades[0]["mint"], mint);

  const Json counts = market->trade_stream().token_counts()[mint];
  EXPECT_EQ(counts["events"], 1);
  EXPECT_EQ(counts["last_trade_at"], clock.now_ms());
  EXPECT_EQ(counts["price_updates"], 1);
  EXPECT_EQ(market->trade_stream().last_trade_at(mint), clock.now_ms());

  // The unknown mint starts from the short skeleton and is priced through the validator.
  const TokenRecord token = record(mint);
  EXPECT_EQ(token.dex, std::string(PUMP_DEX_LABEL));
  EXPECT_EQ(token.name, "Pump token");
  EXPECT_EQ(token.momentum_buys_1m, 1);
  EXPECT_EQ(token.momentum_sells_1m, 0);
  // There are no sells yet, so the divisor is a floor of 0.000001 in place of zero: 0.25 SOL of
  // buys gives a ratio of 250000.
  EXPECT_DOUBLE_EQ(token.momentum_ratio.value_or(0), 0.25 / 0.000001);
  // Reserves give 30 / 1e9 = 3e-8 SOL for a token; at 150 dollars for a SOL that is 0.0000045
  // dollars. The market cap is converted the same way: 31 SOL make 4650 dollars.
  EXPECT_DOUBLE_EQ(token.price_sol.value_or(0), 30.0 / 1e9);
  EXPECT_DOUBLE_EQ(token.price.value_or(0), 30.0 / 1e9 * 150.0);
  EXPECT_EQ(token.price_source, std::string(SOURCE_PUMPPORTAL_TRADE));
  EXPECT_EQ(token.quote_validation_status, "validated");
  EXPECT_EQ(token.last_trade_side, "buy");
  EXPECT_DOUBLE_EQ(token.market_cap.value_or(0), 31.0 * 150.0);

  // A sell a minute and a half later: only trades of the last minute make the flow.
  clock.advance_ms(90000);
  handle(pump::trade(mint, "sell", 0.5));
  const TokenRecord later = record(mint);
  // The buy is 90 s old, outside the one-minute flow but still in the list of recent trades, so
  // the two windows must be kept apart.
  EXPECT_EQ(later.momentum_buys_1m, 0);
  EXPECT_EQ(later.momentum_sells_1m, 1);
  EXPECT_EQ(market->recent_trades(mint).size(), 2u);
  EXPECT_EQ(budget->snapshot().events, 2);
  // Five minutes on, the first trade has left the window.
  clock.advance_ms(250000);
  // The first trade is now 340 s old and drops out of the five-minute window. The sell is 250 s
  // old and stays, so with the new buy the list again holds two.
  handle(pump::trade(mint, "buy", 0.1));
  EXPECT_EQ(market->recent_trades(mint).size(), 2u);
}

TEST_F(PumpStreamTest, TradesWithoutAMintOrWithABadOneAreCountedButGoNoFurther) {
  Json no_mint = pump::trade(mint_of(2), "buy", 1.0);
  no_mint.erase("mint");
  handle(no_mint);
  // The allowance counts the trade before the mint is looked at, while the stream's own trade
  // counter moves only for a trade that can be used.
  EXPECT_EQ(budget->snapshot().events, 1);
  EXPECT_TRUE(market->tokens_copy().empty());
  EXPECT_EQ(market->trade_stream().counters().trade_events, 0);

  // A malformed mint is dropped with one event, however often it comes: text outside base58,
  // too short, or base58 of more than 32 bytes.
  const std::string too_long = kit::numbered_mint("zzzz", 1);
  // These two checks secure the premise: the text passes the general mint check but not the
  // stricter one of the stream. If both refused it, the test would not show the difference.
  ASSERT_TRUE(is_valid_mint(too_long));
  ASSERT_FALSE(is_stream_mint(too_long));
  for (const std::string bad : {"0OIl-not-base58-0OIl-not-base58-0OIl", "0OIl-not-base58-0OIl-not-base58-0OIl"}) {
    handle(pump::trade(bad, "sell", 1.0));
  }
  handle(pump::new_token("short", "SHRT", "Short"));
  handle(pump::trade(too_long, "buy", 1.0));
  handle(pump::migration(too_long));
  // One trade without a mint, two with the same malformed one and one with the long one make four.
  // The new-token and migration messages are not trades and cost nothing.
  EXPECT_EQ(budget->snapshot().events, 4);
  EXPECT_TRUE(market->tokens_copy().empty());
  // Three different bad mints were sent, one of them in two messages and another in both a trade
  // and a migration, so repeats do not add events.
  EXPECT_EQ(events_of("rejected_mint").size(), 3u);
  EXPECT_TRUE(events_of("market_trade").empty());
}

TEST_F(PumpStreamTest, MessagesOfNoUseAreCountedByKind) {
  market->_handle_ws("not json {");
  market->_handle_ws("[1, 2, 3]");
  handle(Json{{"txType", "airdrop"}, {"mint", mint_of(3)}});
  handle(pump::reply("Successfully subscribed to keys."));
  const StreamCounters counters = market->trade_stream().counters();
  EXPECT_EQ(counters.messages, 4);
  EXPECT_EQ(counters.parse_errors, 1);
  // The JSON array and the unknown transaction type make two. Text that is no JSON counts as a
  // parse error instead, and the provider's plain reply belongs to neither group. None of the four
  // uses up the allowance.
  EXPECT_EQ(counters.unhandled, 2);
  EXPECT_EQ(counters.provider_reply, "Successfully subscribed to keys.");
  EXPECT_EQ(counters.stream_error, "");
  EXPECT_EQ(budget->snapshot().events, 0);
}

TEST_F(PumpStreamTest, ProviderErrorsShowAsProviderErrorWithTheKeyRedacted) {
  enable_trades();
  struct Case {
    Json message;
    std::string shown;
    bool error;
  };
  // An error is recognised from a dedicated error field, and also from the wording of an ordinary
  // reply, inside an envelope as well. A reply that reports success is stored as text without
  // becoming an error.
  const std::vector<Case> cases = {
      {pump::errors("Invalid API key"), "Invalid API key", true},
      {pump::error("quota reached for " + KEY), "quota reached for [redacted]", true},
      {pump::reply("Subscription rejected: minimum balance"), "Subscription rejected: minimum balance", true},
      {pump::wrapped(pump::reply("Unauthorized key " + KEY)), "Unauthorized key [redacted]", true},
      {pump::reply("Successfully subscribed"), "Successfully subscribed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.dump());
    // Cleared before each case, so that an error left by the case before cannot be mistaken for
    // the result of the last one, which must set none.
    market->trade_stream().set_stream_error("");
    handle(c.message);
    const StreamCounters counters = market->trade_stream().counters();
    EXPECT_EQ(counters.provider_reply, c.shown);
    EXPECT_EQ(counters.provider_reply_at, clock.now_ms());
    EXPECT_EQ(counters.stream_error, c.error ? c.shown : "");
    const Json status = market->trade_stream_status();
    EXPECT_EQ(status["status"], c.error ? "Provider error" : "Connecting / offline");
    // The whole status is searched, not only the error field, since the key could turn up in any
    // text the status carries.
    EXPECT_EQ(status.dump().find(KEY), std::string::npos);
  }
}

TEST_F(PumpStreamTest, NewTokensAndMigrationsRegisterTheLaunchpadSkeleton) {
  const std::string fresh = mint_of(10);
  // Sent without reserves, so there is no price to work out. The token must still appear, with
  // price 0, the reason for waiting and the flag for a pending first price.
  handle(pump::new_token(fresh, "NEWT", "New thing", std::nullopt, 28.0, "https://ipfs.example/img.png"));
  TokenRecord token = record(fresh);
  EXPECT_EQ(token.symbol, "NEWT");
  EXPECT_EQ(token.name, "New thing");
  EXPECT_EQ(token.price_source, "awaiting_reserve_data");
  EXPECT_EQ(token.price_wait_reason, "Pump event lacks usable reserve data; immediate DexScreener lookup queued");
  EXPECT_EQ(token.price, 0.0);
  EXPECT_EQ(token.market_cap_sol, 28.0);
  EXPECT_EQ(token.image, "https://ipfs.example/img.png");
  EXPECT_EQ(token.status, "Awaiting Scout inspection");
  EXPECT_THAT(*token.url, HasSubstr("/coin/" + fresh));
  EXPECT_EQ(token._initial_price_pending, true);
  ASSERT_EQ(events_of("new_token").size(), 1u);
  EXPECT_EQ(events_of("new_token")[0]["symbol"], "NEWT");
  EXPECT_FALSE(events_of("new_token")[0].contains("source"));

  // With reserves: SOL price only, then converted with SOL/USD.
  const std::string reserved = mint_of(11);
  // This message has reserves, but no SOL/USD rate is known yet: the SOL price is stored and the
  // dollar price has to wait. The next token arrives after the rate is set and gets 3e-8 x 100 =
  // 0.000003 dollars.
  handle(pump::new_token(reserved, "RSV", "Reserved"));
  EXPECT_EQ(record(reserved).price_source, "awaiting_usd_conversion");
  EXPECT_DOUBLE_EQ(record(reserved).price_sol.value_or(0), 30.0 / 1e9);
  market->TEST_set_sol_usd(100.0, clock.monotonic());
  const std::string priced = mint_of(12);
  handle(pump::new_token(priced, "PRC", "Priced"));
  token = record(priced);
  EXPECT_EQ(token.price_source, std::string(SOURCE_PUMP_BONDING_CURVE));
  EXPECT_DOUBLE_EQ(token.price.value_or(0), 30.0 / 1e9 * 100.0);
  EXPECT_DOUBLE_EQ(token.market_cap.value_or(0), 3000.0);

  // A migration of a known token stamps it and starts its market data again.
  {
    // The record is edited in place, so the market lock must be held. The block ends before the
    // migration is handled, because that works on the same records.
    std::lock_guard guard(market->lock);
    TokenRecord& known = *market->tokens_locked().find(priced);
    known.liquidity = 50000.0;
    WindowTxns txns;
    txns.set("m5", TxnCounts{4, 2});
    known.txns = txns;
  }
  clock.advance_ms(5000);
  handle(pump::migration(priced));
  token = record(priced);
  EXPECT_EQ(token.migration_observed_at, clock.now_ms());
  // Liquidity and transaction counts set before the migration describe the old market and are
  // reset. The counts become an empty set rather than a missing one.
  EXPECT_EQ(token.liquidity, 0.0);
  EXPECT_TRUE(token.txns && token.txns->empty());
  EXPECT_EQ(token.name, "New Token");  // the migration message names nothing
  // Three launches and the migration make four: a migration is reported as a new_token event as
  // well.
  EXPECT_EQ(events_of("new_token").size(), 4u);
}

TEST_F(PumpStreamTest, CreatorTextIsTakenAsTextAndTheImageOnlyFromHttps) {
  struct Case {
    Json name;
    Json symbol;
    Json uri;
    std::string shown_name;
    std::string shown_symbol;
    std::optional<std::string> image;
  };
  // A name that is not text falls back to the symbol, and if neither is text the placeholders are
  // shown. Control characters are removed, so a line break joins the two halves. An image address
  // must start with https and contain no space; otherwise there is no image.
  const std::vector<Case> cases = {
      {"Fine", "FINE", "https://cdn.example/a.png", "Fine", "FINE", "https://cdn.example/a.png"},
      {"Plain", "PLN", "http://cdn.example/a.png", "Plain", "PLN", std::nullopt},
      {"Ipfs", "IPF", "ipfs://bafy/x", "Ipfs", "IPF", std::nullopt},
      {"Script", "SCR", "javascript:alert(1)", "Script", "SCR", std::nullopt},
      {"Spaced", "SPC", "https://cdn.example/a b.png", "Spaced", "SPC", std::nullopt},
      {Json{{"html", "<b>x</b>"}}, "OBJ", 5, "OBJ", "OBJ", std::nullopt},
      {42, Json::array({"A"}), nullptr, "New Token", "?", std::nullopt},
      {"Line\nbreak\x01", "BRK", "https://cdn.example/b.png", "Linebreak", "BRK", "https://cdn.example/b.png"},
  };
  int index = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown_name);
    const std::string mint = mint_of(index++);
    // A valid message is built first and its fields are then replaced with raw JSON, which allows
    // wrong types that the builder's text arguments could not express.
    Json message = pump::new_token(mint, "x", "x");
    message["name"] = c.name;
    message["symbol"] = c.symbol;
    message["uri"] = c.uri;
    handle(message);
    const TokenRecord token = record(mint);
    EXPECT_EQ(token.name, c.shown_name);
    EXPECT_EQ(token.symbol, c.shown_symbol);
    EXPECT_EQ(token.image, c.image);
  }
}

TEST_F(PumpStreamTest, WithoutSolUsdATradeKeepsAValidatedPriceAndStillCountsItsFlow) {
  const std::string mint = mint_of(20);
  TokenRecord listed;
  listed.mint = mint;
  listed.symbol = "VAL";
  listed.price = 0.002;
  listed.price_source = std::string(SOURCE_DEXSCREENER);
  listed.price_updated_at = clock.now_ms();
  market->_remember(listed);
  ASSERT_EQ(record(mint).quote_validation_status, "validated");
  // Kept to show later that a trade without a dollar price does not renew the quote's time.
  // Otherwise an old price would look fresh.
  const int64_t quoted_at = clock.now_ms();

  clock.advance_ms(2000);
  handle(pump::trade(mint, "buy", 1.5));
  TokenRecord token = record(mint);
  EXPECT_DOUBLE_EQ(token.price.value_or(0), 0.002);
  EXPECT_EQ(token.price_source, std::string(SOURCE_DEXSCREENER));
  EXPECT_EQ(token.price_updated_at, quoted_at);
  EXPECT_EQ(token.quote_validation_status, "validated");
  // The SOL price from the reserves is stored and the trade adds to the flow, even though the
  // dollar price, its source and its time stay as they were. That is why price_updates remains 0
  // while events becomes 1.
  EXPECT_DOUBLE_EQ(token.price_sol.value_or(0), 30.0 / 1e9);
  EXPECT_EQ(token.momentum_buys_1m, 1);
  EXPECT_EQ(market->trade_stream().token_counts()[mint]["events"], 1);
  EXPECT_EQ(market->trade_stream().token_counts()[mint]["price_updates"], 0);
  EXPECT_EQ(budget->snapshot().events, 1);
  EXPECT_DOUBLE_EQ(market->history_for(mint).back().p, 0.002);

  // A token without any price waits for the conversion instead.
  const std::string bare = mint_of(21);
  handle(pump::trade(bare, "buy", 0.1));
  token = record(bare);
  EXPECT_EQ(token.price, 0.0);
  EXPECT_EQ(token.price_source, "awaiting_usd_conversion");
  EXPECT_EQ(token.price_wait_reason, "SOL/USD conversion pending");
}

TEST_F(PumpStreamTest, AQuoteInAnotherTokenLeavesThePriceAndAPlainPriceIsTaken) {
  market->TEST_set_sol_usd(200.0, clock.monotonic());
  const std::string mint = mint_of(30);
  // Without reserves the price field is all there is. It is quoted in another token here, and
  // reading 0.5 as SOL would be far off, so no SOL price may be stored.
  Json other = pump::trade(mint, "buy", 0.3, std::nullopt);
  other["price"] = 0.5;
  other["quoteMint"] = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
  handle(other);
  EXPECT_FALSE(record(mint).price_sol.has_value());
  EXPECT_EQ(market->trade_stream().token_counts()[mint]["price_updates"], 0);
  // The same trade without a quote token is read as a SOL price: 0.00000004 x 200 = 0.000008
  // dollars.
  Json plain = pump::trade(mint, "buy", 0.3, std::nullopt);
  plain["price"] = 0.00000004;
  handle(plain);
  EXPECT_DOUBLE_EQ(record(mint).price_sol.value_or(0), 0.00000004);
  EXPECT_DOUBLE_EQ(record(mint).price.value_or(0), 0.00000004 * 200.0);
}

// ---- the subscription plan -------------------------------------------------------------------------

TEST_F(PumpStreamTest, TwoHeldAndAChartLeaveRoomForThreeObservedMints) {
  enable_trades();
  market->set_priority_mints({mint_of(2), mint_of(1)});
  market->watch_chart(mint_of(3));
  for (int i = 40; i < 50; ++i) {
    cohort->offer.push_back(mint_of(i));
  }
  const auto desired = market->desired_trade_subscriptions();
  EXPECT_EQ(desired.size(), 6u);
  ASSERT_FALSE(cohort->slots_seen.empty());
  // Ten mints are on offer, but the cohort is asked for only three. Two held mints, one chart and
  // three observed ones make the six subscriptions.
  EXPECT_EQ(cohort->slots_seen.back(), 3);
  for (const std::string& mint : {mint_of(1), mint_of(2), mint_of(3), mint_of(40), mint_of(41), mint_of(42)}) {
    EXPECT_TRUE(desired.contains(mint)) << mint;
  }
  EXPECT_EQ(market->watches().snapshot().observation, (MintSet{mint_of(40), mint_of(41), mint_of(42)}));
}

TEST_F(PumpStreamTest, HeldMintsComeFirstAndAloneOnceTheAllowanceIsSpent) {
  enable_trades();
  std::vector<std::string> held;
  for (int i = 1; i <= 12; ++i) {
    held.push_back(mint_of(i));
  }
  market->set_priority_mints(held);
  cohort->offer = {mint_of(60)};
  auto desired = market->desired_trade_subscriptions();
  EXPECT_EQ(desired.size(), 10u);
  // Twelve mints are held and ten fit, so the plan takes the first ten in mint order, not in the
  // order they were given. No slot is left for the cohort.
  std::vector<std::string> sorted = held;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::vector<std::string>(desired.begin(), desired.end()),
            std::vector<std::string>(sorted.begin(), sorted.begin() + 10));
  EXPECT_EQ(cohort->slots_seen.back(), 0);

  // Reaches 5000 - 1000 = 4000, where optional subscriptions end. The plan then has all twelve
  // held mints, past the ten allowed before, and no observed ones.
  for (int i = 0; i < 4000; ++i) {
    budget->record();
  }
  desired = market->desired_trade_subscriptions();
  EXPECT_EQ(desired.size(), 12u);
  EXPECT_TRUE(market->watches().snapshot().observation.empty());
}

TEST_F(PumpStreamTest, NoSubscriptionsWithoutTheSwitchTheKeyOrWithHeliusOn) {
  market->set_priority_mints({mint_of(1)});
  EXPECT_TRUE(market->desired_trade_subscriptions().empty());  // switch off
  env.set("TAVRIN_PUMP_TRADE_STREAM_ENABLED", "true");
  EXPECT_TRUE(market->desired_trade_subscriptions().empty());  // no key
  env.set("PUMPPORTAL_API_KEY", "   ");
  EXPECT_TRUE(market->desired_trade_subscriptions().empty());  // a blank key is none
  env.set("PUMPPORTAL_API_KEY", KEY);
  EXPECT_EQ(market->desired_trade_subscriptions().size(), 1u);
  // The limit of 0 is treated as 1 and the held mint takes that place, so the cohort's mint is
  // left out despite 50 slots. The status goes on showing the configured numbers, not the ones in
  // force.
  env.set("TAVRIN_PUMP_STREAM_MAX_TOKENS", "0");  // clamped to 1
  env.set("TAVRIN_PUMP_SCOUT_SLOTS", "50");
  cohort->offer = {mint_of(70)};
  EXPECT_EQ(market->desired_trade_subscriptions().size(), 1u);
  const Json status = market->trade_stream_status();
  EXPECT_EQ(status["max_tokens"], 0);  // as configured
  EXPECT_EQ(status["scout_slots"], 50);
  EXPECT_EQ(status["observation_policy"], "strategy_window");
}

TEST_F(PumpStreamTest, AFailingCohortKeepsTheMandatoryMintsAndRetriesNextTime) {
  enable_trades();
  market->set_priority_mints({mint_of(1)});
  cohort->offer = {mint_of(80), mint_of(81)};
  EXPECT_EQ(market->desired_trade_subscriptions().size(), 3u);
  cohort->fail = true;
  std::set<std::string, std::less<>> desired;
  // An error from the cohort must not escape from the planning. The held mint and the cohort's
  // previous choice are used again, so subscriptions do not flap on a short failure.
  EXPECT_NO_THROW(desired = market->desired_trade_subscriptions());
  // The previous cohort stays.
  EXPECT_EQ(desired, (std::set<std::string, std::less<>>{mint_of(1), mint_of(80), mint_of(81)}));
  cohort->fail = false;
  cohort->offer = {mint_of(82)};
  desired = market->desired_trade_subscriptions();
  EXPECT_TRUE(desired.contains(mint_of(82)));
  // Three plans made three attempts, the failed one included. The cohort is asked again on the
  // very next plan, without a waiting time.
  EXPECT_EQ(cohort->slots_seen.size(), 3u);
}

// ---- the socket loop against the fake ----------------------------------------------------------------

class PumpSocketLoopTest : public PumpStreamTest {
 protected:
  // The address has to be in the environment before start(), since the connection thread begins
  // with it.
  void start(const std::string& url) {
    env.set("PUMPPORTAL_WS_URL", url);
    market->start();
  }
  // Polls in real time, because the socket runs on its own thread. Advancing the manual clock only
  // makes timed work due; the thread still needs a moment to do it.
  bool wait(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5000ms) {
    return FakeDataSocket::wait_until(ready, limit);
  }
  std::vector<Json> sent_with(const std::string& method) {
    std::vector<Json> out;
    for (const Json& message : fake.received_json()) {
      if (message.value("method", "") == method) {
        out.push_back(message);
      }
    }
    return out;
  }
  void TearDown() override {
    // The market goes first, while the server it is connected to still exists. The fake is a
    // member of the derived class and would otherwise be destroyed before the market in the base
    // class.
    market.reset();
    fake.stop();
  }

  FakeDataSocket fake;
};

TEST_F(PumpSocketLoopTest, ConnectsWithTheKeyOnceSubscribesAndFollowsTheHeldMints) {
  enable_trades();
  market->set_priority_mints({mint_of(2), mint_of(1)});
  start(fake.url("/api/data?api-key=old&x=1"));
  ASSERT_TRUE(wait([&] { return sent_with("subscribeTokenTrade").size() == 1; }));
  const kit::SocketUpgrade upgrade = fake.upgrades().at(0);
  EXPECT_EQ(upgrade.path, "/api/data");
  EXPECT_EQ(upgrade.count_param("api-key"), 1u);
  EXPECT_EQ(upgrade.param("api-key"), KEY);
  EXPECT_EQ(upgrade.param("x"), "1");
  const std::vector<Json> sent = fake.received_json();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].dump(), R"({"method":"subscribeNewToken"})");
  EXPECT_EQ(sent[1].dump(), R"({"method":"subscribeMigration"})");
  // The keys are sent in mint order although the held mints were set the other way round, and only
  // after the two general subscriptions.
  EXPECT_EQ(sent[2]["keys"], Json::array({mint_of(1), mint_of(2)}));
  EXPECT_TRUE(market->trade_stream().connected());
  EXPECT_EQ(market->trade_stream().last_error(), "");

  // Streamed tokens and trades reach the market.
  fake.send_json(pump::new_token(mint_of(5), "STRM", "Streamed"));
  fake.send_json(pump::wrapped(pump::trade(mint_of(1), "BUY", 0.25)));
  // The allowance counts a message as it arrives, the stream's own counters once it is handled.
  ASSERT_TRUE(wait([&] {
    return market->token_copy(mint_of(5)).has_value() && budget->snapshot().events == 1 &&
           market->trade_stream_status()["events_this_session"] == 1;
  }));
  Json status = market->trade_stream_status();
  EXPECT_EQ(status["status"], "Receiving trades");
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["requested_tokens"], 2);
  EXPECT_EQ(status["subscriptions"][0]["mint"], mint_of(1));
  EXPECT_EQ(status["subscriptions"][0]["events"], 1);
  EXPECT_EQ(status["events_this_session"], 1);
  EXPECT_EQ(status["budget"]["events"], 1);

  // A position closed: the next sync unsubscribes it.
  market->set_priority_mints({mint_of(1)});
  // The plan is synchronised at intervals of the manual clock, so without this step the closed
  // position would stay subscribed.
  clock.advance_ms(600);
  ASSERT_TRUE(wait([&] { return sent_with("unsubscribeTokenTrade").size() == 1; }));
  EXPECT_EQ(sent_with("unsubscribeTokenTrade")[0]["keys"], Json::array({mint_of(2)}));
  EXPECT_TRUE(wait([&] { return market->trade_stream().subscriptions() == MintSet{mint_of(1)}; }));
  // The change of subscriptions went over the open socket; a second connection here would mean
  // that it had reconnected.
  EXPECT_EQ(fake.connections(), 1u);
}

TEST_F(PumpSocketLoopTest, ReconnectsAtOnceAfterACleanCloseAndThreeSecondsAfterALoss) {
  start(fake.url());
  ASSERT_TRUE(wait([&] { return sent_with("subscribeMigration").size() == 1; }));
  const auto closed_at = std::chrono::steady_clock::now();
  fake.close_all();
  ASSERT_TRUE(wait([&] { return sent_with("subscribeMigration").size() == 2; }));
  // Well below the three-second delay after a loss, so a clean close cannot have gone through that
  // wait. Real time is measured here, as the delay does not follow the manual clock.
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 2500ms);

  const auto dropped_at = std::chrono::steady_clock::now();
  fake.drop_all();
  ASSERT_TRUE(wait([&] { return !market->trade_stream().connected(); }));
  EXPECT_THAT(market->trade_stream().last_error(), HasSubstr("ConnectionError"));
  ASSERT_TRUE(wait([&] { return sent_with("subscribeMigration").size() == 3; }, 8000ms));
  // Slightly under three seconds to allow for timing differences. The wait above has a limit of
  // eight seconds so that the delay itself does not make it fail.
  EXPECT_GE(std::chrono::steady_clock::now() - dropped_at, 2900ms);
  EXPECT_TRUE(wait([&] { return market->trade_stream().connected(); }));
  EXPECT_EQ(market->trade_stream().last_error(), "");
}

TEST_F(PumpSocketLoopTest, ProviderErrorsOverTheSocketShowWithTheKeyRedacted) {
  enable_trades();
  market->set_priority_mints({mint_of(1)});
  // Only the first trade subscription is refused. After the reconnect the same request gets no
  // error, so the cleared state can be observed. The counter is shared with the handler and atomic
  // because the handler is run outside the test's thread.
  auto refusals = std::make_shared<std::atomic<int>>(0);
  fake.on_message([refusals](const std::string& text) {
    if (text.find("subscribeTokenTrade") != std::string::npos && refusals->fetch_add(1) == 0) {
      return std::vector<std::string>{pump::errors("Invalid API key " + KEY).dump()};
    }
    return std::vector<std::string>{};
  });
  start(fake.url());
  ASSERT_TRUE(wait([&] { return market->trade_stream_status()["status"] == "Provider error"; }));
  const Json status = market->trade_stream_status();
  EXPECT_EQ(status["error"], "Invalid API key [redacted]");
  EXPECT_EQ(status["provider_reply"], "Invalid API key [redacted]");
  EXPECT_EQ(status.dump().find(KEY), std::string::npos);
  // The error stays shown until the next successful connect clears it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(market->trade_stream_status()["status"], "Provider error");
  fake.close_all();
  ASSERT_TRUE(wait([&] { return fake.connections() == 2u; }));
  EXPECT_TRUE(wait([&] { return market->trade_stream_status()["error"] == ""; }));
  EXPECT_EQ(market->trade_stream_status()["status"], "Connected; awaiting trades");
}

TEST_F(PumpSocketLoopTest, RefusedAddressesAndConnectionsNeverShowTheKey) {
  enable_trades();
  start("ws://stream.example/api/data?api-key=" + KEY);
  ASSERT_TRUE(wait([&] { return market->trade_stream().last_error().find("ValueError") != std::string::npos; }));
  EXPECT_THAT(market->trade_stream().last_error(), HasSubstr("wss://"));
  EXPECT_EQ(market->trade_stream().last_error().find(KEY), std::string::npos);
  EXPECT_FALSE(market->trade_stream().connected());

  build();
  enable_trades();
  // Unencrypted access to the local machine is accepted, so this attempt gets as far as connecting
  // and fails because nothing listens on the port.
  start("ws://127.0.0.1:" + std::to_string(kit::closed_port()) + "/api/data");
  ASSERT_TRUE(wait([&] { return market->trade_stream().last_error().find("ConnectionError") != std::string::npos; }));
  EXPECT_EQ(market->trade_stream().last_error().find(KEY), std::string::npos);
  EXPECT_LE(market->trade_stream().last_error().size(), STREAM_TEXT_LIMIT);
}

TEST_F(PumpSocketLoopTest, APauseClosesTheSocketAndTheLoopWaitsForTheResume) {
  start(fake.url());
  ASSERT_TRUE(wait([&] { return fake.open_connections() == 1u; }));
  // The pause comes before the close. After a clean close the loop reconnects at once, so in the
  // other order it could open a new socket before it saw the pause.
  market->pause_services(true);
  market->close_pump_socket();
  ASSERT_TRUE(wait([&] { return fake.open_connections() == 0u && !market->trade_stream().connected(); }));
  // Half a second of real time gives the loop the chance to reconnect wrongly; the number of
  // connections must still be one.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fake.connections(), 1u);
  market->pause_services(false);
  ASSERT_TRUE(wait([&] { return fake.connections() == 2u; }, 8000ms));
  EXPECT_TRUE(wait([&] { return market->trade_stream().connected(); }));
}

TEST_F(PumpSocketLoopTest, AFailingCohortDoesNotDropTheSocketOrTheHeldSubscriptions) {
  enable_trades();
  market->set_priority_mints({mint_of(1)});
  cohort->fail = true;
  // The socket thread runs the cohort under the market lock; the test reads it the same way.
  const auto tries = [&] {
    std::lock_guard guard(market->lock);
    return cohort->slots_seen.size();
  };
  start(fake.url());
  ASSERT_TRUE(wait([&] { return sent_with("subscribeTokenTrade").size() == 1; }));
  EXPECT_EQ(sent_with("subscribeTokenTrade")[0]["keys"], Json::array({mint_of(1)}));
  for (int i = 0; i < 3; ++i) {
    // The count is read before the clock moves, so the wait ends only after a further attempt.
    // This way three more failures really happen before the connection is checked.
    const std::size_t tried = tries();
    clock.advance_ms(600);
    ASSERT_TRUE(wait([&] { return tries() > tried; }));
  }
  EXPECT_EQ(fake.connections(), 1u);
  EXPECT_TRUE(market->trade_stream().connected());
  EXPECT_EQ(market->trade_stream().last_error(), "");
  // Once the cohort works again it joins the subscriptions.
  {
    std::lock_guard guard(market->lock);
    cohort->offer = {mint_of(90)};
    cohort->fail = false;
  }
  clock.advance_ms(600);
  ASSERT_TRUE(wait([&] { return sent_with("subscribeTokenTrade").size() == 2; }));
  // Only the mint that was added is sent. The held one is subscribed already and is not repeated.
  EXPECT_EQ(sent_with("subscribeTokenTrade")[1]["keys"], Json::array({mint_of(90)}));
}

}  // namespace
}  // namespace pump_stream_test
}  // namespace tavrin
