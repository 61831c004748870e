/*
 * Drives a LiveMarket on a manual clock and checks how it screens tokens: the scope check, the
 * quality gate, the strategy setup, candidate selection and the dashboard counts. A typical test
 * puts records straight into the registry, calls trade_candidates() for one pass, and reads copies
 * of the records back. A pass brings scope verdicts up to date, gates a limited number of due
 * records and returns the visible ones in scope. Registry, trades and observations are shared
 * state under market->lock. Gates depend on elapsed time, so tests move the clock before a pass
 * when its stamps must differ from the last.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "kit/fake_service.h"
#include "kit/market_setup.h"
#include "market_data/candle_series.h"
#include "market_data/helius_market_data.h"
#include "market_data/live_market.h"
#include "platform/errors.h"
#include "platform/json_text.h"

namespace tavrin {
namespace scout_screening_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// This instant lies 20 s into a minute, since 1,700,000,000,000 modulo 60,000 is 20,000. Tests
// with candles therefore round down to whole minutes before they lay out bars.
constexpr int64_t START_MS = 1'700'000'000'000;

// Tests call this again with the same index to find a record they stored earlier, so one index
// must give the same mint each time.
std::string mint_of(int index) { return kit::numbered_mint("Scout", index); }

// A token inside the default discovery window with a fresh validated quote.
TokenRecord scoped_token(const std::string& mint, int64_t now_ms, double liquidity = 20000.0) {
  // The figures pass the default limits: a market cap of 50,000 lies between $10,000 and
  // $1,000,000, and 20,000 of liquidity is above the balanced floor of $10,000. All three times
  // equal now_ms, so the quote starts with age zero; a test that wants an older quote passes an
  // earlier time. No candles come with the record, so the default strategy reports that it is
  // still building history.
  TokenRecord record;
  record.mint = mint;
  record.symbol = "TST";
  record.name = "Test token";
  record.price = 0.001;
  record.price_updated_at = now_ms;
  record.market_cap = 50000.0;
  record.liquidity = liquidity;
  record.quote_validation_status = "validated";
  record.discovered_at = now_ms;
  record.status_updated = now_ms;
  return record;
}

// Candle history that records requests and can be told to fail, merging nothing of its own.
class FakeCandleHistory : public CandleHistory {
 public:
  void start() override {}
  void stop() override {}
  // A constant version means this fake announces no new candles. Tests change the bars through the
  // market's own observations instead.
  int64_t version(const std::string&) const override { return 0; }
  std::optional<std::string> status(const std::string&) const override { return std::nullopt; }
  std::string provider() const override { return "fake"; }
  bool queued(const std::string&) const override { return false; }
  bool inflight(const std::string&) const override { return false; }
  // The role is kept beside the mint, with an empty text when none was given, so a test can tell
  // why history was asked for. The third argument is dropped, and true is returned even for a
  // repeated mint.
  bool request(const std::string& mint, bool, const std::optional<std::string>& role) override {
    std::lock_guard guard(mutex);
    requests.emplace_back(mint, role.value_or(""));
    return true;
  }
  void seed_pool(const std::string&, const std::string&, const std::string&) override {}
  // Bars come only from the observations the market hands in, so a test fully controls them
  // through the observation buffer. The width is divided by 1000 because aggregate takes seconds:
  // a one-minute timeframe of 60,000 ms becomes 60.
  std::vector<Candle> bars(const std::string&, const std::vector<Candle>& observed, std::string_view label,
                           bool completed, int64_t now_ms, const ObservedAt&) override {
    if (fail) {
      throw RuntimeError("candle store offline");
    }
    return aggregate(observed, timeframe_width_ms(label) / 1000, completed, now_ms);
  }

  // A copy is returned so that the caller can look through it after the mutex is released, even if
  // another request arrives.
  std::vector<std::pair<std::string, std::string>> history_requests() {
    std::lock_guard guard(mutex);
    return requests;
  }

  // Makes bars() throw, which stands for a broken candle store. It is read without the mutex, so
  // set it before the call that evaluates a token.
  bool fail = false;

 private:
  // Guards requests only.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> requests;
};

// Hands out the rows exactly as a test wrote them, ended leases included, so leaving those out is
// up to the market under test.
class FakeLeases : public ObservationLeases {
 public:
  std::vector<ObservationLease> rows;
  std::vector<ObservationLease> leases() const override { return rows; }
};

// Priority lists whose observation can run a test action: it runs inside the gate, which is
// where a concurrent writer could change the registry.
class FakePriorityLists : public PriorityLists {
 public:
  // Runs synchronously inside observe(). Assign nullptr to stop it, otherwise it fires again at
  // the next gate that observes a token.
  std::function<void(const TokenRecord&)> on_observe;
  std::vector<std::string> observed;
  // The mint is recorded before the action runs, so the list is right even when the action changes
  // the registry or throws.
  void observe(const TokenRecord& token) override {
    observed.push_back(token.mint);
    if (on_observe) {
      on_observe(token);
    }
  }
};

// Wires one market per test from fakes and shared test objects. Tests steer it through the clock,
// the settings and the three fakes, and look at it through record copies.
class ScoutScreeningTest : public ::testing::Test {
 protected:
  ScoutScreeningTest() : clock(START_MS) {
    // Nothing listens at that DexScreener address: any request fails at once.
    LiveMarketOptions options = kit::market_options(clock, env, data.path(), "http://127.0.0.1:9", http);
    // The fakes have to be installed while options is still ours, because open_market takes it by
    // move below. The returned pointers are kept only to steer the fakes; the fixture does not
    // delete them.
    candles = kit::install<FakeCandleHistory>(options.ohlcv);
    leases = kit::install<FakeLeases>(options.observation_watchlist);
    priority = kit::install<FakePriorityLists>(options.volatile_watch);
    market = kit::open_market(std::move(options), settings);
    // Gives all tests the same starting strategy. A test about another one sets it again before
    // its first evaluation.
    settings.set("primary_strategy", "momentum_breakout");
  }

  // Puts a record straight into the registry (fixtures skip registration on purpose).
  void put(TokenRecord record) {
    // tokens_locked() expects the caller to hold this lock. Because registration is skipped, no
    // scope check has run yet and the scout fields stay unset until the first pass or direct call.
    std::lock_guard guard(market->lock);
    market->tokens_locked().put(std::move(record));
  }

  // Returns a copy, so editing the result does not touch the registry. An unknown mint fails the
  // test but still yields an empty record, which lets the remaining expectations report instead of
  // crashing on an empty optional.
  TokenRecord record_of(const std::string& mint) {
    auto copy = market->token_copy(mint);
    EXPECT_TRUE(copy.has_value()) << mint;
    return copy.value_or(TokenRecord{});
  }

  // The age counts back from the manual clock: with age_ms 61000 the trade is stamped 61 s before
  // now. Advancing the clock afterwards makes the same trade older.
  void add_trade(const std::string& mint, int64_t age_ms, const std::string& side, double sol,
                 const std::string& wallet = "", const std::string& trader = "") {
    std::lock_guard guard(market->lock);
    ObservedTrade trade;
    trade.ts = clock.now_ms() - age_ms;
    trade.side = side;
    trade.sol = sol;
    trade.wallet = wallet;
    trade.trader = trader;
    market->trade_stream().stats_locked(mint).trades.push_back(trade);
  }

  // Keeps the input order, since several tests compare the order of the selection and not just its
  // members.
  static std::vector<std::string> mints_of(const std::vector<TokenRecord>& records) {
    std::vector<std::string> out;
    for (const auto& record : records) {
      out.push_back(record.mint);
    }
    return out;
  }

  kit::TempDir data;
  ManualClock clock;
  EnvStore env;
  CurlHttpClient http;
  SharedSettings settings;
  FakeCandleHistory* candles = nullptr;
  FakeLeases* leases = nullptr;
  FakePriorityLists* priority = nullptr;
  // Declared last, so it is destroyed first, while the clock, settings and HTTP client it was
  // built with still exist. Keep it below them when adding members.
  std::unique_ptr<LiveMarket> market;
};

// ---- scope check ---------------------------------------------------------------------------

TEST_F(ScoutScreeningTest, ScopeCheckSetsStateAndStatusByWhatIsMissing) {
  // A null price or market cap means the record carries none. Only the row that passes the scope
  // may ask for candle history, so the last column also gives the expected discovery_eligible.
  struct Case {
    std::optional<double> price;
    std::optional<double> market_cap;
    const char* state;
    const char* status;
    bool history_requested;
  };
  const Case cases[] = {
      {std::nullopt, 50000.0, "awaiting_data", "Scout \u00b7 awaiting market data: Missing valid price", false},
      {0.001, std::nullopt, "awaiting_data",
       "Scout \u00b7 awaiting market data: Missing verified market cap; FDV alone is insufficient", false},
      {0.001, 5'000'000.0, "filtered", "Scout \u00b7 filtered: Outside target market cap $10,000\u2013$1,000,000",
       false},
      {0.001, 50000.0, "review", "Scout \u00b7 scope passed; strategy review pending", true},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string mint = mint_of(++index);
    TokenRecord record;
    record.mint = mint;
    record.price = c.price;
    record.market_cap = c.market_cap;
    // Moving the clock for each case ties both stamps to this call; a stamp left from an earlier
    // case would be 10 ms short.
    clock.advance_ms(10);
    // Called directly on a local record, so the results are read from that record and the registry
    // stays empty.
    market->_scout_on_discovery(record);
    EXPECT_EQ(record.scout_discovery_state, c.state) << index;
    EXPECT_EQ(record.status, c.status) << index;
    EXPECT_EQ(record.status_updated, clock.now_ms()) << index;
    EXPECT_EQ(record.scout_checked_at, clock.now_ms()) << index;
    EXPECT_EQ(record.discovery_eligible, c.history_requested) << index;
    // Passing the scope is not yet a pass of the quality gate, so this flag is false in all four
    // cases.
    EXPECT_EQ(record.quality_eligible, false) << index;
    // Comparing the last request with this case's mint keeps a request made for an earlier case
    // from counting here.
    const bool requested = !candles->history_requests().empty() && candles->history_requests().back().first == mint;
    EXPECT_EQ(requested, c.history_requested) << index;
  }
  EXPECT_EQ(candles->history_requests().back().second, "discovery");
}

TEST_F(ScoutScreeningTest, AwaitingTokenEntersReviewWithItsNextAcceptedQuote) {
  const std::string mint = mint_of(1);
  TokenRecord fresh;
  fresh.mint = mint;
  fresh.symbol = "NEW";
  // Unlike put(), this goes through registration, which runs the first scope check. With neither
  // price nor market cap, the price is the reason reported.
  market->_remember(fresh);
  TokenRecord registered = record_of(mint);
  EXPECT_EQ(registered.scout_discovery_state, "awaiting_data");
  EXPECT_EQ(registered.status, "Scout \u00b7 awaiting market data: Missing valid price");
  EXPECT_EQ(registered.quality_reason, "Missing valid price");
  EXPECT_TRUE(candles->history_requests().empty());

  {
    // The market cap is written behind the market's back, so this step triggers no check. The
    // token leaves the waiting state only when the quote below is recorded.
    std::lock_guard guard(market->lock);
    market->tokens_locked().find(mint)->market_cap = 60000.0;
  }
  clock.advance_ms(1000);
  market->_record_price(mint, 0.002, clock.now_ms());
  registered = record_of(mint);
  EXPECT_EQ(registered.scout_discovery_state, "review");
  EXPECT_EQ(registered.status, "Scout \u00b7 scope passed; strategy review pending");
  EXPECT_EQ(registered.scout_checked_at, clock.now_ms());
  // Exactly one request shows that history is asked for on entering review and not while the token
  // was waiting.
  EXPECT_THAT(candles->history_requests(), ElementsAre(std::make_pair(mint, std::string("discovery"))));
}

// A token waiting for market data is checked again on every pass, from the verdict the pass
// remembers for its scope inputs: each pass must leave the state and status of the inputs as
// they are then, and stamp the check, whatever another writer put in the status meanwhile.
TEST_F(ScoutScreeningTest, AwaitingTokenIsCheckedAgainOnEveryPassWithItsCurrentInputs) {
  const std::string mint = mint_of(1);
  TokenRecord record;
  record.mint = mint;
  record.discovered_at = clock.now_ms();
  put(record);
  const std::string awaiting = "Scout \u00b7 awaiting market data: ";
  // Steps build on each other: each change is applied to the record as the previous step left it,
  // so their order matters.
  struct Step {
    const char* name;
    std::function<void(TokenRecord&)> change;
    const char* state;
    std::string status;
    std::string reason;
  };
  // The three rewritten statuses differ from the right one in ways a shortcut would overlook: one
  // has the same length, one the same ending and one the same beginning. A pass that compared only
  // length, tail or head would leave the wrong text in place.
  const std::vector<Step> steps = {
      {"first pass", [](TokenRecord&) {}, "awaiting_data", awaiting + "Missing valid price", "Missing valid price"},
      {"nothing changed", [](TokenRecord&) {}, "awaiting_data", awaiting + "Missing valid price",
       "Missing valid price"},
      {"status rewritten, same length", [&](TokenRecord& r) { r.status = awaiting + "Missing valid PRICE"; },
       "awaiting_data", awaiting + "Missing valid price", "Missing valid price"},
      {"status rewritten, same ending", [&](TokenRecord& r) { r.status = "Note: " + awaiting + "Missing valid price"; },
       "awaiting_data", awaiting + "Missing valid price", "Missing valid price"},
      {"status rewritten, same opening", [&](TokenRecord& r) { r.status = awaiting + "Missing valid"; },
       "awaiting_data", awaiting + "Missing valid price", "Missing valid price"},
      {"scope reason rewritten", [](TokenRecord& r) { r.scout_scope_reason = "stale"; }, "awaiting_data",
       awaiting + "Missing valid price", "Missing valid price"},
      {"price arrived", [](TokenRecord& r) { r.price = 0.001; }, "awaiting_data",
       awaiting + "Missing verified market cap; FDV alone is insufficient",
       "Missing verified market cap; FDV alone is insufficient"},
      {"market cap arrived", [](TokenRecord& r) { r.market_cap = 50000.0; }, "review",
       "Scout \u00b7 scope passed; strategy review pending", "In Solana target scope; awaiting execution checks"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    {
      std::lock_guard guard(market->lock);
      step.change(*market->tokens_locked().find(mint));
    }
    // A later time for each step shows that the check was stamped again even where the verdict is
    // the same as before.
    clock.advance_ms(1000);
    market->trade_candidates();
    const TokenRecord after = record_of(mint);
    EXPECT_EQ(after.scout_discovery_state, step.state);
    EXPECT_EQ(after.status, step.status);
    EXPECT_EQ(after.scout_scope_reason, step.reason);
    EXPECT_EQ(after.discovery_reason, step.reason);
    EXPECT_EQ(after.scout_checked_at, clock.now_ms());
    EXPECT_EQ(after.status_updated, clock.now_ms());
  }
}

TEST_F(ScoutScreeningTest, FilteredTokenIsSelectedOnceItDriftsIntoScopeWhileItsStateStays) {
  const std::string mint = mint_of(1);
  TokenRecord record = scoped_token(mint, clock.now_ms());
  // 3,000,000 is above the default upper limit of $1,000,000, so the first pass files the token as
  // filtered.
  record.market_cap = 3'000'000.0;
  put(record);
  EXPECT_TRUE(market->trade_candidates().empty());
  EXPECT_EQ(record_of(mint).scout_discovery_state, "filtered");

  {
    std::lock_guard guard(market->lock);
    market->tokens_locked().find(mint)->market_cap = 80000.0;
  }
  clock.advance_ms(1000);
  EXPECT_THAT(mints_of(market->trade_candidates()), ElementsAre(mint));
  const TokenRecord after = record_of(mint);
  // Two sets of fields part ways here. The scout state and scout_scope_eligible keep the first
  // decision, while discovery_eligible follows the present inputs and is what selection goes by.
  // With 80,000 inside the window the token is selected although its state still reads filtered.
  EXPECT_EQ(after.scout_discovery_state, "filtered");
  EXPECT_EQ(after.scout_scope_eligible, false);
  EXPECT_EQ(after.discovery_eligible, true);
}

// The verdicts are remembered between passes; each input of the scope check, changed in
// place between two passes (and a settings change), must still move the token out of scope.
TEST_F(ScoutScreeningTest, EveryScopeInputChangedBetweenPassesIsCheckedAgain) {
  struct Case {
    const char* name;
    std::function<void(TokenRecord&, SharedSettings&)> change;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"price", [](TokenRecord& r, SharedSettings&) { r.price = 0.0; }, "Missing valid price"},
      {"market cap", [](TokenRecord& r, SharedSettings&) { r.market_cap = 5'000'000.0; },
       "Outside target market cap $10,000\xE2\x80\x93$1,000,000"},
      {"chain", [](TokenRecord& r, SharedSettings&) { r.chain = "ethereum"; }, "Outside Solana market scope"},
      {"blocked", [](TokenRecord& r, SharedSettings&) { r.blocked = true; }, "Token blocked by safety checks"},
      {"blocklisted", [](TokenRecord& r, SharedSettings&) { r.blocklisted = true; }, "Token blocked by safety checks"},
      {"untyped flag", [](TokenRecord& r, SharedSettings&) { r.set_extra("chainId", "base"); },
       "Outside Solana market scope"},
      {"settings", [](TokenRecord&, SharedSettings& s) { s.set("discovery_max_market_cap", 50000.0); },
       "Outside target market cap $10,000\xE2\x80\x93$50,000"},
  };
  int index = 0;
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    // A new mint for each case means no verdict remembered from an earlier case can answer for
    // this one.
    const std::string mint = mint_of(100 + index++);
    TokenRecord record = scoped_token(mint, clock.now_ms());
    // 80,000 fits the default window but lies above the 50,000 limit set by the last case, so the
    // settings change alone pushes the token out.
    record.market_cap = 80000.0;
    put(record);
    // The first pass must accept the token, since only then is there a favourable verdict that the
    // second pass could wrongly reuse.
    ASSERT_THAT(mints_of(market->trade_candidates()), Contains(mint));
    {
      std::lock_guard guard(market->lock);
      item.change(*market->tokens_locked().find(mint), settings);
    }
    clock.advance_ms(1000);
    EXPECT_THAT(mints_of(market->trade_candidates()), Not(Contains(mint)));
    const TokenRecord after = record_of(mint);
    EXPECT_EQ(after.discovery_eligible, false);
    EXPECT_EQ(after.discovery_reason, item.reason);
    std::lock_guard guard(market->lock);
    // The record and the changed limit are both removed, so the next case starts again with the
    // default window.
    market->tokens_locked().erase(mint);
    settings.erase("discovery_max_market_cap");
  }
}

// Every pass's stored verdicts equal a fresh scope check of each record with the settings of
// that pass, through settings changes that move the window (or back to an earlier one) and
// changes that leave it where it was, with records whose own inputs move in between.
TEST_F(ScoutScreeningTest, StoredVerdictsEqualAFreshScopeCheckThroughSettingsChanges) {
  // The values spread around the bounds used below, so moving a bound changes the verdict of some
  // records and not of others. Lowering the upper bound to 100,000, for example, drops 250,000 and
  // 900,000 but leaves 60,000 in.
  const std::vector<double> caps = {5'000.0, 10'000.0, 30'000.0, 60'000.0, 250'000.0, 900'000.0, 3'000'000.0};
  std::vector<std::string> mints;
  for (std::size_t i = 0; i < caps.size(); ++i) {
    mints.push_back(mint_of(200 + static_cast<int>(i)));
    TokenRecord record = scoped_token(mints.back(), clock.now_ms());
    record.market_cap = caps[i];
    put(record);
  }
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps are cumulative. After the two bounds are narrowed to 40,000 and 100,000, the record
  // at 30,000 is out; moving it to 45,000 brings it back in without a settings change. The
  // unrelated setting changes the settings but not the window.
  const std::vector<Step> steps = {
      {"defaults", [] {}},
      {"upper bound lowered", [&] { settings.set("discovery_max_market_cap", 100'000.0); }},
      {"lower bound raised", [&] { settings.set("discovery_min_market_cap", 40'000.0); }},
      {"a record moves under the narrowed window",
       [&] {
         std::lock_guard guard(market->lock);
         market->tokens_locked().find(mints[2])->market_cap = 45'000.0;
       }},
      {"unrelated setting", [&] { settings.set("volatility_trade", false); }},
      {"bounds widened past every record",
       [&] {
         settings.set("discovery_min_market_cap", 1'000.0);
         settings.set("discovery_max_market_cap", 10'000'000.0);
       }},
      {"back to the defaults",
       [&] {
         settings.erase("discovery_min_market_cap");
         settings.erase("discovery_max_market_cap");
       }},
      {"a price goes missing",
       [&] {
         std::lock_guard guard(market->lock);
         market->tokens_locked().find(mints[3])->price = 0.0;
       }},
      {"upper bound lowered again", [&] { settings.set("discovery_max_market_cap", 100'000.0); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    clock.advance_ms(1000);
    market->trade_candidates();
    // Taken after the pass with the settings unchanged since, so the fresh check works from the
    // same values as the pass did.
    const Json current = settings.snapshot();
    for (const std::string& mint : mints) {
      SCOPED_TRACE(mint);
      const TokenRecord after = record_of(mint);
      const ScopeCheck fresh = scope_check(after, current);
      EXPECT_EQ(after.discovery_eligible, fresh.in_scope);
      EXPECT_EQ(after.discovery_reason, fresh.reason);
      // The verdict is returned by reference, so the lock is held until both comparisons are done.
      // It is released at the end of each round, before the next record is copied.
      std::lock_guard guard(market->lock);
      const ScopeCheck& stored = market->screener().scope_verdict_locked(after, settings.versioned_snapshot());
      EXPECT_EQ(stored.in_scope, fresh.in_scope);
      EXPECT_EQ(stored.reason, fresh.reason);
    }
  }
}

// The remembered verdict tells replaced untyped fields by a mark, without keeping them: with
// every record's fields replaced between passes, keeping them held a second generation of
// every token's fields in memory.
TEST_F(ScoutScreeningTest, RememberedScopeVerdictDoesNotKeepReplacedFields) {
  const std::string mint = mint_of(200);
  TokenRecord record = scoped_token(mint, clock.now_ms());
  record.set_extra("note", Json::array({"first"}));
  // The record is moved in, not copied: a local copy would share the untyped fields and keep them
  // alive, and the expiry check below would fail for the wrong reason.
  put(std::move(record));
  ASSERT_THAT(mints_of(market->trade_candidates()), Contains(mint));
  // A weak pointer watches the old fields without owning them, so it expires as soon as the last
  // real owner lets go.
  std::weak_ptr<const Json> replaced;
  {
    std::lock_guard guard(market->lock);
    TokenRecord& stored = *market->tokens_locked().find(mint);
    replaced = stored.extras;
    // Writing a field gives the record a new fields object. The old one can then survive only if
    // something besides the record still holds it.
    stored.set_extra("note", Json::array({"second"}));
  }
  EXPECT_TRUE(replaced.expired());
  clock.advance_ms(1000);
  EXPECT_THAT(mints_of(market->trade_candidates()), Contains(mint));
}

// ---- minute flow and entry flow ----------------------------------------------------------

TEST_F(ScoutScreeningTest, MinuteFlowUsesObservedTradesElseProviderCounts) {
  // With SOL at $150 the dollar estimates can be followed by hand: 0.4 + 0.6 SOL gives 150.0, and
  // 0.5 SOL gives 75.0.
  market->TEST_set_sol_usd(150.0, 1.0);
  struct Case {
    const char* name;
    std::vector<std::tuple<int64_t, std::string, double>> trades;  // age ms, side, SOL
    Json txns;
    std::optional<int64_t> buys, sells;
    std::optional<double> ratio, usd;
    const char* source;
  };
  // A trade exactly 60,000 ms old still counts and one of 61,000 ms does not. Provider counts for
  // one minute fill in buys and sells but give no ratio or volume, and five-minute counts fill in
  // neither. The ratio divides SOL volumes, not trade counts: with no sells the divisor is held at
  // 0.000001, so 0.5 SOL of buys gives 500,000.
  const Case cases[] = {
      {"trades 61 s old fall back to provider m1", {{61000, "buy", 1.0}},
       {{"m1", {{"buys", 3}, {"sells", 2}}}}, 3, 2, std::nullopt, std::nullopt, "provider 1m transactions"},
      {"only m5 counts", {}, {{"m5", {{"buys", 9}, {"sells", 4}}}}, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, "provider 5m fallback"},
      {"nothing at all", {}, Json(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, "unavailable"},
      {"only sells", {{1000, "sell", 0.4}, {60000, "sell", 0.6}}, Json(), 0, 2, 0.0, 150.0, "observed 1m trades"},
      {"only buys", {{500, "buy", 0.5}}, Json(), 1, 0, 0.5 / 0.000001, 75.0, "observed 1m trades"},
  };
  int index = 0;
  for (const auto& c : cases) {
    // Trades are kept by mint, so a separate mint for each case keeps the earlier trades out of
    // this one's minute.
    const std::string mint = mint_of(++index);
    for (const auto& [age, side, sol] : c.trades) {
      add_trade(mint, age, side, sol, "wallet");
    }
    Json in = {{"mint", mint}};
    if (!c.txns.is_null()) {
      in["txns"] = c.txns;
    }
    TokenRecord token = token_from_json(in);
    market->_refresh_minute_flow(token);
    EXPECT_EQ(token.momentum_buys_1m, c.buys) << c.name;
    EXPECT_EQ(token.momentum_sells_1m, c.sells) << c.name;
    // The comparison is exact, which is why the expected ratio in the table is written as a
    // division rather than as a rounded number.
    EXPECT_EQ(token.momentum_ratio, c.ratio) << c.name;
    if (c.usd) {
      ASSERT_TRUE(token.observed_volume_1m_usd_estimate) << c.name;
      EXPECT_DOUBLE_EQ(*token.observed_volume_1m_usd_estimate, *c.usd) << c.name;
    } else {
      EXPECT_FALSE(token.observed_volume_1m_usd_estimate) << c.name;
    }
    EXPECT_EQ(token.momentum_flow_source, c.source) << c.name;
    // SOL volume is present just when the ratio is, so a reader can tell observed trades from
    // provider counts.
    EXPECT_EQ(token.buy_sol_1m.has_value(), c.ratio.has_value()) << c.name;
  }
}

TEST_F(ScoutScreeningTest, EntryFlowMeasuresBuyersFreshnessAndAcceleration) {
  Json captured;
  // The hook takes the place of the watcher and sees the evidence the market prepared. Copying
  // entry_flow from there tests the flow as the watcher receives it, without exposing it in the
  // setup.
  market->screener().inspect_setup_hook = [&](const TokenRecord& evidence, const std::vector<Candle>&, const Json&, const Json&,
                                   int64_t, int64_t) {
    captured = *evidence.extra("entry_flow");
    return Json{{"state", "WATCHING"}};
  };
  struct Case {
    const char* name;
    std::vector<std::tuple<int64_t, std::string, double, std::string, std::string>> trades;
    Json expected;
  };
  // In the first case the buyers hold 1 and 3 of 4 SOL, so the largest share is 3/4 = 0.75; the
  // last minute's 4 SOL over the older 2 SOL gives an acceleration of 2.0. The old sell does not
  // lower the buy share. The trader name stands in when the wallet is empty. In the second case
  // the buy without a buyer still counts in the total, giving 1/2 = 0.5, and the negative sell is
  // ignored.
  const Case cases[] = {
      {"two named buyers of 1 and 3 SOL, older volume 2 SOL",
       {{4000, "buy", 1.0, "walletA", ""}, {10000, "buy", 3.0, "", "traderB"}, {90000, "sell", 2.0, "x", ""}},
       {{"fresh", true}, {"complete_wallets", true}, {"unique_buyers", 2}, {"largest_buyer_share", 0.75},
        {"volume_acceleration", 2.0}, {"buy_volume_share", 1.0}}},
      {"a buy without buyer, newest 6 s old",
       {{6000, "buy", 1.0, "", ""}, {7000, "buy", 1.0, "walletA", ""}, {8000, "sell", -2.0, "walletA", ""}},
       {{"fresh", false}, {"complete_wallets", false}, {"unique_buyers", 1}, {"largest_buyer_share", 0.5},
        {"volume_acceleration", nullptr}, {"buy_volume_share", 1.0}}},
      {"no trades",
       {},
       {{"fresh", false}, {"complete_wallets", false}, {"unique_buyers", 0}, {"largest_buyer_share", nullptr},
        {"volume_acceleration", nullptr}, {"buy_volume_share", nullptr}}},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string mint = mint_of(++index);
    for (const auto& [age, side, sol, wallet, trader] : c.trades) {
      add_trade(mint, age, side, sol, wallet, trader);
    }
    const Json setup = market->primary_setup(scoped_token(mint, clock.now_ms()));
    EXPECT_EQ(captured, c.expected) << c.name;
    EXPECT_EQ(setup.at("watcher"), (Json{{"state", "WATCHING"}})) << c.name;
  }
}

// ---- the quality gate ----------------------------------------------------------------------

TEST_F(ScoutScreeningTest, LiquidityFloorFollowsStrictness) {
  // Strictness and liquidity are JSON values so that unset, misspelled and oddly typed inputs can
  // be tried as they would arrive.
  struct Case {
    Json strictness;  // null: not set
    Json liquidity;   // as the record carries it; null: absent
    const char* reason;  // nullptr: the gate goes on to the strategy verdict
    const char* liquidity_status;
  };
  const char* waiting =
      "Waiting for verified pool liquidity data; market cap does not establish executable liquidity";
  // The floors are $5,000 for aggressive, $10,000 for balanced and $15,000 for conservative; an
  // unset or unknown word counts as balanced. A value equal to the floor passes. Numeric text and
  // an object with usd are read as amounts, while zero, negative numbers, booleans and other
  // objects count as no data, which gives the waiting text instead of a below-floor text.
  const Case cases[] = {
      {"balanced", 9999.99, "Pool liquidity $9,999.99 below required $10,000", "verified"},
      {"balanced", 10000.0, nullptr, "verified"},
      {nullptr, 9999.99, "Pool liquidity $9,999.99 below required $10,000", "verified"},
      {"aggressive", 9999.99, nullptr, "verified"},
      {"aggressive", 4999.5, "Pool liquidity $4,999.50 below required $5,000", "verified"},
      {"conservative", 14999.99, "Pool liquidity $14,999.99 below required $15,000", "verified"},
      {"conservative", 1234567.891, nullptr, "verified"},
      {"reckless", 9999.99, "Pool liquidity $9,999.99 below required $10,000", "verified"},
      {"balanced", Json{{"usd", 20000}}, nullptr, "verified"},
      {"conservative", "12500.5", "Pool liquidity $12,500.50 below required $15,000", "verified"},
      {"balanced", nullptr, waiting, "unavailable"},
      {"balanced", 0.0, waiting, "unavailable"},
      {"balanced", -5.0, waiting, "unavailable"},
      {"balanced", true, waiting, "unavailable"},
      {"balanced", Json{{"base", 20000}}, waiting, "unavailable"},
  };
  int index = 0;
  for (const auto& c : cases) {
    ++index;
    if (c.strictness.is_null()) {
      settings.erase("ai_entry_strictness");
    } else {
      settings.set("ai_entry_strictness", c.strictness);
    }
    // The token takes a trip through JSON because a typed record could not carry a text, a boolean
    // or an object as its liquidity.
    Json in = to_json(scoped_token(mint_of(index), clock.now_ms()));
    if (c.liquidity.is_null()) {
      in.erase("liquidity");
    } else {
      in["liquidity"] = c.liquidity;
    }
    TokenRecord token = token_from_json(in);
    const auto verdict = market->_quality_check(token);
    // The setup is evaluated even when liquidity is what refuses the token, so the dashboard can
    // still show the strategy's progress.
    ASSERT_TRUE(token.primary_setup) << index;
    if (c.reason != nullptr) {
      EXPECT_FALSE(verdict.eligible) << index;
      EXPECT_EQ(verdict.reason, c.reason) << index;
    } else {
      // Past the floor the strategy decides; without candles it is still building history.
      EXPECT_EQ(verdict.eligible, token.primary_setup->at("triggered").get<bool>()) << index;
      EXPECT_EQ(verdict.reason, token.primary_setup->at("reason")) << index;
      EXPECT_THAT(verdict.reason, StartsWith("Building strategy history")) << index;
    }
    EXPECT_EQ(token.liquidity_status, c.liquidity_status) << index;
  }
}

// The priority lists observe a gated token unless the setting switches them off, read as
// the settings read a flag; a pass and a single gate read it alike.
TEST_F(ScoutScreeningTest, PriorityListsObserveGatedTokensUnlessSwitchedOff) {
  struct Case {
    Json value;  // null: not set
    bool observed;
  };
  // Numbers count as flags as well: 0 switches the lists off and 1 leaves them on. With no setting
  // at all they are on.
  const Case cases[] = {{nullptr, true}, {true, true}, {false, false}, {0, false}, {1, true}};
  int index = 0;
  for (const Case& c : cases) {
    ++index;
    if (c.value.is_null()) {
      settings.erase("priority_entry_enabled");
    } else {
      settings.set("priority_entry_enabled", c.value);
    }
    const std::string mint = mint_of(index);
    put(scoped_token(mint, clock.now_ms()));
    // Cleared before each of the two gates, so that each one is judged by its own observations.
    priority->observed.clear();
    clock.advance_ms(1000);
    market->trade_candidates();
    // Proves that this pass really gated the token. Without it, an absent observation could merely
    // mean that the gate did not run.
    ASSERT_EQ(record_of(mint)._quality_cache_at, clock.now_ms()) << index;
    // Looks for this case's mint only, because tokens of earlier cases stay registered and are
    // gated in the same pass.
    const auto seen = [&] { return std::count(priority->observed.begin(), priority->observed.end(), mint) > 0; };
    EXPECT_EQ(seen(), c.observed) << index << " in a pass";
    priority->observed.clear();
    TokenRecord single = record_of(mint);
    market->_quality_check(single);
    EXPECT_EQ(seen(), c.observed) << index << " in a single gate";
  }
}

TEST_F(ScoutScreeningTest, GateRefusesOutOfScopeBeforeEvaluating) {
  TokenRecord token = scoped_token(mint_of(1), clock.now_ms());
  // Scope comes first: 2,000,000 exceeds the upper limit, so the gate returns before any strategy
  // work and leaves the token without a setup. A liquidity refusal, by contrast, does leave one.
  token.market_cap = 2'000'000.0;
  const auto verdict = market->_quality_check(token);
  EXPECT_FALSE(verdict.eligible);
  EXPECT_EQ(verdict.reason, "Outside target market cap $10,000\u2013$1,000,000");
  EXPECT_FALSE(token.primary_setup);
}

TEST_F(ScoutScreeningTest, FailedEvaluationBecomesTheErrorSetup) {
  // The exception comes from bars(), deep in the evaluation. The gate has to turn it into a
  // refusal with a complete setup object, since an exception that got out would end the whole
  // pass.
  candles->fail = true;
  settings.set("primary_strategy", "ema_cross");
  TokenRecord token = scoped_token(mint_of(1), clock.now_ms());
  const auto verdict = market->_quality_check(token);
  EXPECT_FALSE(verdict.eligible);
  EXPECT_EQ(verdict.reason, "Strategy evaluation error: RuntimeError: candle store offline");
  ASSERT_TRUE(token.primary_setup);
  EXPECT_EQ(*token.primary_setup, (Json{{"strategy", "ema_cross"},
                                        {"triggered", false},
                                        {"score", 0.0},
                                        {"reason", "Strategy evaluation error: RuntimeError: candle store offline"}}));
}

// The gate lends its token to the setup as the evidence (flow and review among the untyped
// fields) and must hand the token back with its own untyped fields, also when the setup fails
// after the evidence was added.
TEST_F(ScoutScreeningTest, GateHandsTheTokenBackWithItsOwnUntypedFields) {
  const struct {
    const char* name;
    bool watcher_fails;
  } cases[] = {{"setup evaluated", false}, {"watcher raised", true}};
  for (const auto& c : cases) {
    bool saw_flow = false;
    market->screener().inspect_setup_hook = [&](const TokenRecord& evidence, const std::vector<Candle>&, const Json&,
                                                 const Json&, int64_t, int64_t) -> Json {
      // All three must be there at once: the two fields the gate adds and the token's own labels.
      // This shows that the evidence extends the token's fields and does not replace them.
      saw_flow = evidence.extra("entry_flow") != nullptr && evidence.extra("_current_ema_review") != nullptr &&
                 evidence.extra("labels") != nullptr;
      if (c.watcher_fails) {
        throw RuntimeError("watcher offline");
      }
      return Json{{"state", "WATCHING"}};
    };
    TokenRecord token = scoped_token(mint_of(1), clock.now_ms());
    token.set_extra("labels", Json::array({"pump"}));
    token.set_extra("setup_watch", Json{{"state", "FORMING"}});
    // Holding the original pointer lets the later comparison test identity. Fields rebuilt with
    // equal content would fail it.
    const SharedJson own = token.extras;
    const auto verdict = market->_quality_check(token);
    EXPECT_TRUE(saw_flow) << c.name;
    EXPECT_EQ(token.extras, own) << c.name;
    EXPECT_FALSE(token.extra("entry_flow")) << c.name;
    EXPECT_EQ(token.liquidity_status, "verified") << c.name;
    ASSERT_TRUE(token.primary_setup) << c.name;
    // A watcher that throws costs the whole setup its result: the error setup has no watcher
    // entry.
    EXPECT_EQ(token.primary_setup->contains("watcher"), !c.watcher_fails) << c.name;
    if (c.watcher_fails) {
      EXPECT_EQ(verdict.reason, "Strategy evaluation error: RuntimeError: watcher offline") << c.name;
    }
  }
}

TEST_F(ScoutScreeningTest, ConflictingQuoteHoldsTheGateUntilTheValidatorClearsIt) {
  const std::string mint = mint_of(1);
  // An accepted quote is planted in the validator only where accept_quote is set; quote_age_ms is
  // then its age at the moment of the gate.
  struct Case {
    const char* name;
    bool accept_quote;
    int64_t quote_age_ms;
    const char* wait_reason;
    bool cleared;
    const char* reason;
  };
  // The limit includes 15,000 ms, so a quote of 15,001 ms no longer settles the conflict. While
  // the conflict stands, the token's own wait reason is reported, and the general text is used
  // when that reason is empty.
  const Case cases[] = {
      {"no accepted quote, own wait reason", false, 0, "Waiting for feeds to agree", false,
       "Waiting for feeds to agree"},
      {"no accepted quote, no wait reason", false, 0, "", false, "Price data inconsistent"},
      {"accepted quote 15001 ms old", true, 15001, "", false, "Price data inconsistent"},
      {"fresh accepted quote", true, 15000, "Waiting for feeds to agree", true, nullptr},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string case_mint = mint_of(++index);
    if (c.accept_quote) {
      std::lock_guard guard(market->lock);
      // The quote is back-dated instead of moving the clock, so the token itself keeps a fresh
      // price and only the validator's quote differs in age.
      const double stamp = static_cast<double>(clock.now_ms() - c.quote_age_ms);
      ASSERT_TRUE(market->recorder().validator_locked().review(case_mint, 0.001, stamp, "dexscreener_priceUsd", "Pool").accepted);
    }
    TokenRecord token = scoped_token(case_mint, clock.now_ms());
    token.quote_validation_status = "conflict";
    token.quote_wait_reason = c.wait_reason;
    const auto verdict = market->_quality_check(token);
    EXPECT_FALSE(verdict.eligible) << c.name;
    if (c.cleared) {
      EXPECT_EQ(token.quote_validation_status, "validated") << c.name;
      EXPECT_EQ(token.quote_wait_reason, "") << c.name;
      // Once the conflict is cleared the gate carries on to the strategy, which refuses for want
      // of candles. The token is still ineligible, but for a different reason.
      EXPECT_THAT(verdict.reason, StartsWith("Building strategy history")) << c.name;
    } else {
      EXPECT_EQ(token.quote_validation_status, "conflict") << c.name;
      EXPECT_EQ(verdict.reason, c.reason) << c.name;
      // No setup means the gate stopped at the conflict and did not evaluate the strategy.
      EXPECT_FALSE(token.primary_setup) << c.name;
    }
  }
}

TEST(QualityNumber, OnlyFiniteNumbersCount) {
  struct Case {
    Json value;
    std::optional<double> expected;
  };
  // Text is parsed with surrounding spaces and exponents allowed, but "nan" and "inf" are turned
  // down even though they parse as floating-point numbers. Booleans are not taken as 0 or 1. Zero
  // is a valid number here; treating it as absent liquidity is left to the gate.
  const Case cases[] = {
      {12.5, 12.5},      {0, 0.0},           {"20000", 20000.0}, {" 1e3 ", 1000.0}, {true, std::nullopt},
      {false, std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}, {"abc", std::nullopt},
      {nullptr, std::nullopt}, {Json::array({1}), std::nullopt}, {Json{{"usd", 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LiveMarket::_quality_number(c.value), c.expected) << c.value.dump();
  }
}

// ---- primary setup -------------------------------------------------------------------------

TEST_F(ScoutScreeningTest, ApproachingEmaCrossShowsAsFormingWatcher) {
  settings.set("primary_strategy", "ema_cross");
  const std::string mint = mint_of(1);
  // 32 flat minutes, 4 falling and 4 rising by 0.3 %: EMA 9 climbs back towards EMA 21.
  const int64_t now = clock.now_ms();
  // Forty whole minutes that end just before the current one, so the last bar, at first + 39
  // minutes, is already closed and can be the signal bar.
  const int64_t first = (now / 60000 - 40) * 60000;
  double price = 1.0;
  {
    ObservedCandleBuffer buffer;
    // Two observations a minute are enough to give each bar a separate open and close, 0.1 %
    // apart. Four falls of 0.3 % followed by four rises bring the price back to about 0.99996,
    // which leaves the averages close together but not yet crossed.
    for (int i = 0; i < 40; ++i) {
      if (i >= 32) {
        price *= i < 36 ? 0.997 : 1.003;
      }
      buffer.append(static_cast<double>(first + i * 60000 + 1), price);
      buffer.append(static_cast<double>(first + i * 60000 + 2), price * 1.001);
    }
    // The buffer is built first and moved in under the lock, which keeps the locked part short.
    std::lock_guard guard(market->lock);
    market->recorder().TEST_put_observations_locked(mint, std::move(buffer));
  }
  TokenRecord token = scoped_token(mint, now);
  // Equal to the last close, so the live price adds no jump of its own to the pattern.
  token.price = price * 1.001;
  // Returns a watcher that is merely watching and has a plan. The expectations below can then show
  // which of these entries the approaching cross overrides.
  market->screener().inspect_setup_hook = [](const TokenRecord&, const std::vector<Candle>& bars, const Json&, const Json&,
                                  int64_t, int64_t) {
    return Json{{"state", "WATCHING"}, {"bars", bars.size()}, {"execution_approved", false}, {"plan", {{"x", 1}}}};
  };
  const Json setup = market->primary_setup(token);
  const Json& review = setup.at("ema_review");
  ASSERT_EQ(review.at("phase"), "approaching");
  EXPECT_EQ(setup.at("triggered"), false);
  EXPECT_EQ(setup.at("review_candidate"), true);
  EXPECT_EQ(setup.at("signal_bar"), first + 39 * 60000);
  // The state becomes FORMING, the plan is dropped and the reason is taken from the EMA result,
  // while the number of bars and the approval flag pass through. Nothing here may look ready to
  // execute before the cross has happened.
  EXPECT_EQ(setup.at("watcher"), (Json{{"state", "FORMING"},
                                       {"bars", 40},
                                       {"execution_approved", false},
                                       {"plan", nullptr},
                                       {"reason", review.at("reason")}}));

  // The setup does not change the token it was given.
  EXPECT_FALSE(token.extra("entry_flow"));
  EXPECT_FALSE(token.primary_setup);

  // Another strategy has no review candidate flag and keeps the watcher's own row.
  settings.set("primary_strategy", "momentum_breakout");
  const Json other = market->primary_setup(token);
  EXPECT_FALSE(other.contains("review_candidate"));
  EXPECT_EQ(other.at("watcher").at("state"), "WATCHING");
  EXPECT_EQ(other.at("ema_review").at("enabled"), false);
}

// Settings handed in by value read as the same settings made current: a setup that fell back
// to the current record, or kept an earlier caller's, would show in the cases that differ.
TEST_F(ScoutScreeningTest, GivenSettingsGiveTheSetupOfTheSameSettingsMadeCurrent) {
  const std::string mint = mint_of(7);
  // Rounds down to the minute before going back forty, so the bars line up with whole minutes and
  // the last one is closed.
  const int64_t first = clock.now_ms() / 60000 * 60000 - 40 * 60000;
  {
    ObservedCandleBuffer buffer;
    double price = 1.0;
    for (int i = 0; i < 40; ++i) {
      price *= i < 30 ? 1.002 : 0.999;
      buffer.append(static_cast<double>(first + i * 60000 + 1), price);
      buffer.append(static_cast<double>(first + i * 60000 + 2), price * 1.001);
    }
    std::lock_guard guard(market->lock);
    market->recorder().TEST_put_observations_locked(mint, std::move(buffer));
  }
  add_trade(mint, 3000, "buy", 1.0, "walletA");
  const TokenRecord token = scoped_token(mint, clock.now_ms());
  // The empty case checks that passing the current settings changes nothing. The others each alter
  // values that a setup reads.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, Json>> edits;
  } cases[] = {
      {"as current", {}},
      {"other strategy", {{"primary_strategy", "ema_cross"}}},
      {"live account", {{"account", "live"}}},
      {"EMA confirmation off", {{"enable_ema_strategy", false}, {"enable_thestrat_strategy", false}}},
      {"sized plan", {{"ai_trade_usd", 20}, {"max_ai_trade_usd", 40}, {"stop_loss_pct", 0.02}, {"take_profit_pct", 0.05}}},
  };
  const Json before = settings.snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the saved settings each time, so a case holds its own edits and none from the
    // case before.
    Json given = before;
    for (const auto& [key, value] : c.edits) {
      given[key] = value;
    }
    // Evaluated before the edits are made current. At this point the given and the current
    // settings differ, so a wrong read of the current ones shows up in the comparison below. The
    // clock stands still throughout, so time cannot cause a difference.
    const Json from_given = market->primary_setup(token, given);
    for (const auto& [key, value] : c.edits) {
      settings.set(key, value);
    }
    EXPECT_EQ(from_given, market->primary_setup(token));
    EXPECT_EQ(from_given, market->primary_setup(token, std::optional<Json>(given)));
    for (const auto& [key, value] : c.edits) {
      // Puts back a saved value, or erases a key that was not set before. If an edit stayed, the
      // next case would compare against settings other than those in before.
      if (const auto kept = before.find(key); kept != before.end()) {
        settings.set(key, *kept);
      } else {
        settings.erase(key);
      }
    }
  }
}

// ---- candidate selection ---------------------------------------------------------------

// What the gate stores must be, at every pass, what a fresh evaluation of the record at that
// moment gives: a gate that kept anything of an earlier pass (a setup, a bar list, a window
// of the clock) would show here. Each strategy goes through the same changes: passes a second
// apart, the clock carrying the quote past 5 and 15 s and the last bar past its freshness, a
// new quote, a trade, a new minute, untyped fields (the watch's own row, which the evidence
// leaves out, and another one) and settings edits, among them each one the strategy reads.
TEST_F(ScoutScreeningTest, GateSetupEqualsAFreshEvaluationThroughEveryChange) {
  // Trade size, stop and target are set to fixed values so that the watcher has what a plan needs
  // and the fixture can reach the PREPARED state.
  settings.set("ai_trade_usd", 10.0);
  settings.set("max_ai_trade_usd", 20.0);
  settings.set("stop_loss_pct", 0.05);
  settings.set("take_profit_pct", 0.1);
  settings.set("enable_ema_strategy", true);
  settings.set("enable_thestrat_strategy", true);

  struct Step {
    const char* name;
    int64_t advance_ms;
    std::function<void(const std::string& mint)> change;
  };
  const auto edit = [&](const std::string& mint, const std::function<void(TokenRecord&)>& change) {
    std::lock_guard guard(market->lock);
    change(*market->tokens_locked().find(mint));
  };
  // Shared between put_minutes, which writes it, and the steps that set a new quote. Bars must
  // therefore be put before the price is read.
  double last_price = 0.0;
  // Minutes of rising closes up to the one before the clock's, highs at the closes, so that the
  // price sits at the breakout level: the watcher prepares a plan on fresh bars and quote.
  const auto put_minutes = [&](const std::string& mint, int64_t first, int count) {
    ObservedCandleBuffer buffer;
    double price = 0.001;
    for (int i = 0; i < count; ++i) {
      price *= 1.0 + 0.001 * ((i % 3) + 1);
      buffer.append(static_cast<double>(first + i * 60000 + 1000), price * 0.999);
      buffer.append(static_cast<double>(first + i * 60000 + 50000), price);
    }
    last_price = price;
    std::lock_guard guard(market->lock);
    market->recorder().TEST_put_observations_locked(mint, std::move(buffer));
  };
  // The first advances add up to quote ages of 0, 1, 5, 6, 15 and 16 s, so each limit is met once
  // exactly and once exceeded. The steps up to the new minute take 24 s in all and stay within one
  // minute. The volume floors of 5000 lie above the record's 2500, so raising them matters.
  const std::vector<Step> steps = {
      {"first gate", 0, [](const std::string&) {}},
      {"a second later, nothing changed", 1000, [](const std::string&) {}},
      {"quote 5 s old", 4000, [](const std::string&) {}},
      {"quote past 5 s", 1000, [](const std::string&) {}},
      {"quote 15 s old", 9000, [](const std::string&) {}},
      {"quote past 15 s", 1000, [](const std::string&) {}},
      {"a new quote",
       1000,
       [&](const std::string& mint) {
         edit(mint, [&](TokenRecord& r) {
           r.price = last_price * 1.0005;
           r.price_updated_at = clock.now_ms();
         });
       }},
      {"a trade", 1000, [&](const std::string& mint) { add_trade(mint, 0, "buy", 0.5, "wallet-a"); }},
      {"the watch's own row stored",
       1000,
       [&](const std::string& mint) {
         edit(mint, [](TokenRecord& r) { r.set_extra("setup_watch", Json{{"state", "WATCHING"}}); });
       }},
      {"another untyped field", 1000,
       [&](const std::string& mint) { edit(mint, [](TokenRecord& r) { r.set_extra("narrative", "new"); }); }},
      {"a setting edited", 1000, [&](const std::string&) { settings.set("ai_trade_usd", 15.0); }},
      // What the strategy reads of the settings is read once per pass: each pass must read it anew.
      {"the strategy's confirmations switched off",
       1000,
       [&](const std::string&) {
         settings.set("enable_ema_strategy", false);
         settings.set("enable_thestrat_strategy", false);
       }},
      {"the near-cross option on", 1000, [&](const std::string&) { settings.set("near_ema_cross_enabled", true); }},
      {"the volume floors raised",
       1000,
       [&](const std::string&) {
         settings.set("scout_volume_5m", 5000.0);
         settings.set("scout_volume_1m", 5000.0);
       }},
      {"a new minute with its bar",
       0,
       [&](const std::string& mint) {
         const int64_t now = clock.now_ms();
         clock.advance_ms(60000 - now % 60000 + 2000);
         put_minutes(mint, (clock.now_ms() / 60000 - 70) * 60000, 70);
         edit(mint, [&](TokenRecord& r) {
           r.price = last_price;
           r.price_updated_at = clock.now_ms();
         });
       }},
      {"a second later again", 1000, [](const std::string&) {}},
      {"the last bar no longer fresh", 90000, [](const std::string&) {}},
  };

  const char* strategies[] = {"momentum_breakout", "ema_cross", "trend_wave", "volatility_chase"};
  int index = 0;
  for (const char* strategy : strategies) {
    // Settings changed by the previous strategy's steps are put back first; otherwise this
    // strategy would start with its confirmations off and its floors raised.
    settings.set("primary_strategy", strategy);
    settings.set("ai_trade_usd", 10.0);
    settings.set("enable_ema_strategy", true);
    settings.set("enable_thestrat_strategy", true);
    for (const char* key : {"near_ema_cross_enabled", "scout_volume_5m", "scout_volume_1m"}) {
      settings.erase(key);
    }
    const std::string mint = mint_of(++index);
    // Moves to 2 s past the next minute. From 20 s into a minute, for instance, this is 60,000 -
    // 20,000 + 2,000 = 42,000 ms. It leaves room for the small steps before the minute ends.
    clock.advance_ms(60000 - clock.now_ms() % 60000 + 2000);
    put_minutes(mint, (clock.now_ms() / 60000 - 70) * 60000, 70);
    TokenRecord token = scoped_token(mint, clock.now_ms());
    token.price = last_price;
    token.txns = WindowTxns{};
    token.txns->set("m5", TxnCounts{40, 25});
    token.volume = WindowValues{};
    token.volume->set("m5", 2500);
    put(token);
    bool prepared = false;
    for (const auto& step : steps) {
      // Time first, then the change, then the pass: a change that stamps a quote or trade with the
      // clock uses the same instant as the gate.
      clock.advance_ms(step.advance_ms);
      step.change(mint);
      market->trade_candidates();
      const TokenRecord record = record_of(mint);
      ASSERT_TRUE(record.primary_setup) << strategy << ": " << step.name;
      // Makes sure the setup was written by this pass. An old setup could otherwise agree with the
      // fresh one by chance.
      ASSERT_EQ(record._quality_cache_at, clock.now_ms()) << strategy << ": " << step.name;
      const Json fresh = market->primary_setup(record);
      // Comparing the text also catches differences in the order of the keys, which the JSON here
      // keeps.
      EXPECT_EQ(record.primary_setup->dump(), fresh.dump()) << strategy << ": " << step.name;
      const Json* watcher = find_member(*record.primary_setup, "watcher");
      prepared = prepared || (watcher != nullptr && watcher->value("state", "") == "PREPARED");
    }
    // Guards the test itself: without a prepared plan, the comparison would not cover the part of
    // a setup that carries times.
    if (std::string_view(strategy) == "momentum_breakout") {
      EXPECT_TRUE(prepared) << "the fixture should reach a plan, whose times each pass renews";
    }
  }
}


// The gates' buffer is handed from pass to pass: between passes it holds none of the records
// it copied nor the setups the records gave up, and what a pass writes is the same as a gate
// of the record as it stands (a pass that fills fewer jobs than the last one included).
TEST_F(ScoutScreeningTest, GateBufferKeepsNothingOfAPassAndEveryPassGatesAfresh) {
  const std::vector<std::string> mints = {mint_of(1), mint_of(2), mint_of(3)};
  for (const std::string& mint : mints) {
    put(scoped_token(mint, clock.now_ms()));
  }
  struct Step {
    const char* name;
    int gated;  // in scope, so gated by the pass
    std::function<void()> change;
  };
  const auto edit = [&](const std::string& mint, const std::function<void(TokenRecord&)>& change) {
    std::lock_guard guard(market->lock);
    change(*market->tokens_locked().find(mint));
  };
  // A market cap of 1e12 puts the third token out of scope, so that pass gates two tokens after
  // one that gated three. A leftover third job would then show. The last step brings the token
  // back.
  const std::vector<Step> steps = {
      {"first pass", 3, [] {}},
      {"trades on two tokens", 3, [&] {
         add_trade(mints[0], 1000, "buy", 0.7, "wallet-a");
         add_trade(mints[1], 2000, "sell", 0.2, "wallet-b");
       }},
      {"a token out of scope: fewer gates than the last pass", 2, [&] {
         edit(mints[2], [](TokenRecord& r) { r.market_cap = 1e12; });
       }},
      {"a new quote and a setting", 2, [&] {
         edit(mints[0], [&](TokenRecord& r) { r.price_updated_at = clock.now_ms(); });
         settings.set("ai_entry_strictness", "conservative");
       }},
      {"back in scope", 3, [&] { edit(mints[2], [](TokenRecord& r) { r.market_cap = 50000.0; }); }},
  };
  for (const Step& step : steps) {
    clock.advance_ms(1000);
    step.change();
    // Weak pointers to the setups as they are before the pass. The record copies they come from
    // are temporaries and are gone by the time the pass runs. On the first pass there is no setup
    // yet, so these pointers are empty.
    std::vector<std::weak_ptr<const Json>> setups;
    for (const std::string& mint : mints) {
      setups.push_back(record_of(mint).primary_setup);
    }
    market->trade_candidates();
    int gated = 0;
    for (std::size_t i = 0; i < mints.size(); ++i) {
      const TokenRecord record = record_of(mints[i]);
      if (record._quality_cache_at != clock.now_ms()) {
        continue;  // not gated in this pass
      }
      ++gated;
      // The pass gave the record a new setup, so nothing should own the old one any more.
      EXPECT_TRUE(setups[i].expired()) << step.name << ": the replaced setup of " << i << " is still held";
      // The check writes to the token it is given, so it works on a copy and record still holds
      // what the pass stored.
      TokenRecord fresh = record;
      const QualityVerdict verdict = market->_quality_check(fresh);
      EXPECT_EQ(record.quality_eligible, verdict.eligible) << step.name << ": " << i;
      EXPECT_EQ(record.quality_reason, verdict.reason) << step.name << ": " << i;
      EXPECT_EQ(record.primary_setup->dump(), fresh.primary_setup->dump()) << step.name << ": " << i;
      EXPECT_EQ(record.momentum_buys_1m, fresh.momentum_buys_1m) << step.name << ": " << i;
      EXPECT_EQ(record.momentum_sells_1m, fresh.momentum_sells_1m) << step.name << ": " << i;
      EXPECT_EQ(record.buy_sol_1m, fresh.buy_sol_1m) << step.name << ": " << i;
      EXPECT_EQ(record.momentum_flow_source, fresh.momentum_flow_source) << step.name << ": " << i;
    }
    EXPECT_EQ(gated, step.gated) << step.name;
    // The records' untyped fields replaced after the pass: the buffer keeps no copy of a
    // record, so the old fields are freed at once.
    std::vector<std::weak_ptr<const Json>> fields;
    // Each round leaves a fields object behind for the next round to replace, so the check is
    // repeated after passes of different sizes.
    for (const std::string& mint : mints) {
      edit(mint, [&](TokenRecord& r) {
        fields.push_back(r.extras);
        r.set_extra("step", step.name);
      });
    }
    for (std::size_t i = 0; i < mints.size(); ++i) {
      EXPECT_TRUE(fields[i].expired()) << step.name << ": the untyped fields of " << i << " are still held";
    }
  }
}

TEST_F(ScoutScreeningTest, BudgetReachesEveryTokenAcrossTwoPasses) {
  for (int i = 0; i < 300; ++i) {
    put(scoped_token(mint_of(i + 1), clock.now_ms()));
  }
  // Picks out the records that one particular pass gated, since the gate stamps them with the time
  // of the pass.
  const auto gated_at = [&](int64_t at) {
    std::set<std::string> out;
    for (const auto& record : market->tokens_copy()) {
      if (record._quality_cache_at == at) {
        out.insert(record.mint);
      }
    }
    return out;
  };
  const int64_t first = clock.now_ms();
  // The budget limits gating, not selection: all 300 are returned although only 256 have been
  // through the gate.
  EXPECT_EQ(market->trade_candidates().size(), 300u);
  const std::set<std::string> first_pass = gated_at(first);
  EXPECT_EQ(first_pass.size(), 256u);

  // At 100 ms the first 256 are not yet due again, so the second pass has room for the remaining
  // 300 - 256 = 44.
  clock.advance_ms(100);
  market->trade_candidates();
  const std::set<std::string> second_pass = gated_at(clock.now_ms());
  EXPECT_EQ(second_pass.size(), 44u);
  for (const auto& mint : second_pass) {
    EXPECT_EQ(first_pass.count(mint), 0u) << mint;
  }
  for (const auto& record : market->tokens_copy()) {
    EXPECT_TRUE(record._quality_cache_at.has_value()) << record.mint;
    EXPECT_EQ(record.scout_checked_at, record._quality_cache_at) << record.mint;
  }
}

// The live publication and the token feed pass over records whose change stamp they kept:
// a pass must reach for writing only the records it changes, and every one it changes.
TEST_F(ScoutScreeningTest, APassRenewsTheChangeStampsOfTheRecordsItWritesOnly) {
  for (int i = 0; i < 300; ++i) {
    put(scoped_token(mint_of(i + 1), clock.now_ms()));
  }
  // Read through copies, so looking at the stamps does not itself touch the registry for writing.
  const auto stamps = [&] {
    std::map<std::string, uint64_t> out;
    for (const auto& record : market->tokens_copy()) {
      out[record.mint] = record.change_stamp.value;
    }
    return out;
  };
  market->trade_candidates();  // scope checks for all, the gate for the first 256
  clock.advance_ms(100);
  // Taken after the first pass, so the scope checks of all 300 records do not count as changes of
  // the second.
  const auto before = stamps();
  market->trade_candidates();  // the gate for the other 44 only
  const auto after = stamps();
  std::set<std::string> renewed;
  for (const auto& [mint, stamp] : after) {
    if (stamp != before.at(mint)) {
      renewed.insert(mint);
    }
  }
  std::set<std::string> gated;
  for (const auto& record : market->tokens_copy()) {
    if (record._quality_cache_at == clock.now_ms()) {
      gated.insert(record.mint);
    }
  }
  EXPECT_EQ(gated.size(), 44u);
  EXPECT_EQ(renewed, gated);

  clock.advance_ms(100);
  // Only 200 ms have passed since the first gates, so no record is due and the pass must leave
  // every stamp as it is.
  const auto quiet = stamps();
  market->trade_candidates();
  EXPECT_EQ(stamps(), quiet) << "nothing due, nothing written";

  // A record whose scope verdict changes is written, and only that one.
  const std::string moved = mint_of(7);
  {
    std::lock_guard guard(market->lock);
    market->tokens_locked().find(moved)->market_cap = 1.0;
  }
  clock.advance_ms(100);
  // Taken after the market cap was edited, so that the edit's own stamp is not mistaken for a
  // write by the pass.
  const auto before_move = stamps();
  market->trade_candidates();
  const auto after_move = stamps();
  EXPECT_GT(after_move.at(moved), before_move.at(moved));
  EXPECT_EQ(record_of(moved).discovery_eligible, false);
  for (const auto& [mint, stamp] : after_move) {
    if (mint != moved) {
      EXPECT_EQ(stamp, before_move.at(mint)) << mint;
    }
  }
}

TEST_F(ScoutScreeningTest, PriorityMintsComeFirstInTheBudget) {
  for (int i = 0; i < 300; ++i) {
    put(scoped_token(mint_of(i + 1), clock.now_ms()));
  }
  // Without priority the last registered mints fall outside both halves of the budget (the
  // coverage half takes the lowest mint texts among equally old records).
  const std::string late = mint_of(300);
  {
    std::lock_guard guard(market->lock);
    market->watches().TEST_add_priority(late);
  }
  market->trade_candidates();
  // One priority place and 255 coverage places make up the 256, so the last covered mint is number
  // 255 and number 256 waits.
  EXPECT_EQ(record_of(late)._quality_cache_at, clock.now_ms());
  // The priority mint took a front place: the coverage half now ends one mint earlier.
  EXPECT_EQ(record_of(mint_of(255))._quality_cache_at, clock.now_ms());
  EXPECT_FALSE(record_of(mint_of(256))._quality_cache_at);
  EXPECT_FALSE(record_of(mint_of(299))._quality_cache_at);
}

// Which records take a priority place depends only on whether their mint is in the priority
// set, however the set relates to the registry: mints without a record, records out of scope
// or hidden, and a set as large as the registry itself.
TEST_F(ScoutScreeningTest, PriorityPlacesGoToTheInScopeRecordsOfPriorityMints) {
  for (int i = 0; i < 300; ++i) {
    put(scoped_token(mint_of(i + 1), clock.now_ms()));
  }
  {
    std::lock_guard guard(market->lock);
    market->tokens_locked().find(mint_of(298))->market_cap = 1e12;
    market->tokens_locked().find(mint_of(297))->_discovery_hidden = true;
  }
  // These mints exist only in the priority set. They must not use up places that registered
  // records could take.
  std::vector<std::string> unregistered;
  for (int i = 0; i < 300; ++i) {
    unregistered.push_back(kit::numbered_mint("Gone", i));
  }
  struct Case {
    const char* name;
    std::vector<std::string> priority;
    std::vector<int> first;  // the priority records that take a front place
  };
  std::vector<std::string> with_unregistered = unregistered;
  with_unregistered.push_back(mint_of(300));
  // The last set has 301 mints against 300 records, so it is larger than the registry, yet only
  // mint 300 has a record. Mints 298 and 297 are registered but out of scope or hidden, so they
  // gain nothing from their priority.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one late mint", {mint_of(300)}, {300}},
      {"two late mints", {mint_of(299), mint_of(300)}, {299, 300}},
      {"a mint without a record", {unregistered[0], mint_of(300)}, {300}},
      {"out of scope and hidden records", {mint_of(298), mint_of(297), mint_of(296)}, {296}},
      {"a set larger than the registry", with_unregistered, {300}},
  };
  // Remembers the last case's mints so that their priority can be ended before the next set is
  // added; otherwise the sets would pile up.
  const std::vector<std::string>* previous = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (previous != nullptr) {
      for (const std::string& mint : *previous) {
        market->watches().release_analysis(mint);  // ends a priority that no watch holds
      }
    }
    previous = &c.priority;
    {
      std::lock_guard guard(market->lock);
      // Clearing the gate's stamp and key makes all records equally due, so coverage starts again
      // from the first mint in each case.
      for (auto& record : market->tokens_locked()) {
        record._quality_cache_at.reset();
        record._quality_cache_key.reset();
      }
    }
    for (const std::string& mint : c.priority) {
      market->watches().TEST_add_priority(mint);
    }
    clock.advance_ms(1000);
    market->trade_candidates();
    std::set<int> gated;
    for (int i = 1; i <= 300; ++i) {
      if (record_of(mint_of(i))._quality_cache_at == clock.now_ms()) {
        gated.insert(i);
      }
    }
    // The 256 places: the priority records, then the coverage from the first registered.
    std::set<int> expected(c.first.begin(), c.first.end());
    // Fills up to 256 with the lowest numbers not already in the set. With priority for 299 and
    // 300, for example, coverage ends at 254.
    for (int i = 1; expected.size() < 256; ++i) {
      if (i != 297 && i != 298) {
        expected.insert(i);
      }
    }
    EXPECT_EQ(gated, expected);
  }
}

TEST_F(ScoutScreeningTest, UnchangedInputsAreNotRegatedWithinOneSecond) {
  const std::string mint = mint_of(1);
  put(scoped_token(mint, clock.now_ms()));
  const int64_t first = clock.now_ms();
  market->trade_candidates();
  struct Step {
    const char* name;
    int64_t advance_ms;
    std::function<void()> change;
    bool regated;
  };
  // Changed inputs are gated at once, even 0 or 10 ms after a run, while unchanged ones wait until
  // a full 1000 ms have passed. The waiting time counts from the last run, which is at 1009 ms
  // when the final step begins.
  const Step steps[] = {
      {"nothing changed, 999 ms later", 999, [] {}, false},
      {"a setting changed", 0, [&] { settings.set("ai_entry_strictness", "aggressive"); }, true},
      {"status text updated", 10, [&] { market->set_status(mint, "Agent review in progress"); }, true},
      {"nothing changed, 1000 ms after the last run", 1000, [] {}, true},
  };
  // When a step does not gate, the stamp must still show the earlier run, so this moves on only
  // after an expected gate.
  int64_t last_run = first;
  for (const auto& step : steps) {
    clock.advance_ms(step.advance_ms);
    step.change();
    market->trade_candidates();
    const TokenRecord record = record_of(mint);
    if (step.regated) {
      last_run = clock.now_ms();
    }
    EXPECT_EQ(record._quality_cache_at, last_run) << step.name;
  }
}

TEST_F(ScoutScreeningTest, CandidatesAreVisibleInScopeRecordsOldestDiscoveryFirst) {
  const int64_t now = clock.now_ms();
  TokenRecord newer = scoped_token(mint_of(1), now);
  newer.discovered_at = now - 1000;
  TokenRecord older = scoped_token(mint_of(2), now);
  older.discovered_at = now - 5000;
  TokenRecord undated = scoped_token(mint_of(3), now);
  undated.discovered_at.reset();
  TokenRecord hidden = scoped_token(mint_of(4), now);
  hidden._discovery_hidden = true;
  // Set on purpose here and on the outside record: a favourable gate result must not bring a
  // hidden or out-of-scope token into the list.
  hidden.quality_eligible = true;
  TokenRecord outside = scoped_token(mint_of(5), now);
  outside.market_cap = 9000.0;
  outside.quality_eligible = true;
  for (const auto& record : {newer, older, undated, hidden, outside}) {
    put(record);
  }
  const auto selection = market->trade_candidates();
  EXPECT_THAT(mints_of(selection), ElementsAre(mint_of(3), mint_of(2), mint_of(1)));
  // A pick is offered the same list under the lock and only what it picks is copied, in its
  // order; positions past the end or picked twice are ignored.
  std::vector<std::string> offered;
  std::vector<double> scores;
  CandidatePick pick;
  pick.key = [](const TokenRecord& candidate) {
    // An undated record scores -1, below any real time here, which agrees with its place at the
    // front of the list.
    return CandidateKey{false, static_cast<double>(candidate.discovered_at.value_or(-1))};
  };
  pick.choose = [&](std::span<const Text> mints, std::span<const CandidateKey> keys) {
    for (std::size_t i = 0; i < mints.size(); ++i) {
      offered.push_back(mints[i]);
      scores.push_back(keys[i].score);
    }
    // Against the offered order 3, 2, 1, position 2 is mint 1 and position 0 is mint 3. Position 7
    // does not exist and the second 2 is a repeat, so the result is mint 1 followed by mint 3.
    return std::vector<std::size_t>{2, 0, 7, 2};
  };
  const auto picked = market->trade_candidates(&pick);
  EXPECT_THAT(offered, ElementsAre(mint_of(3), mint_of(2), mint_of(1)));
  // Each key belongs to its own candidate, whatever the sorting did.
  EXPECT_THAT(scores, ElementsAre(-1.0, static_cast<double>(now - 5000), static_cast<double>(now - 1000)));
  EXPECT_THAT(mints_of(picked), ElementsAre(mint_of(1), mint_of(3)));
  EXPECT_EQ(record_of(mint_of(5)).discovery_eligible, false);
  EXPECT_EQ(record_of(mint_of(5)).discovery_reason, "Outside target market cap $10,000\u2013$1,000,000");
  // The hidden record is neither screened nor scope-checked by the Scout.
  EXPECT_FALSE(record_of(mint_of(4)).scout_checked_at);
}

// The verdicts follow their records while the registry's order shifts between passes: a token
// leaves, one comes back as a new record out of scope, one arrives.
TEST_F(ScoutScreeningTest, ScopeVerdictsFollowTheirRecordsAcrossOrderChanges) {
  const int64_t now = clock.now_ms();
  const auto dated = [&](int i, double market_cap) {
    TokenRecord record = scoped_token(mint_of(i), now);
    // Each record is one millisecond younger than the one before it, so the expected order is
    // simply the order of the numbers.
    record.discovered_at = now - 10000 + i;
    record.market_cap = market_cap;
    return record;
  };
  for (int i = 1; i <= 6; ++i) {
    put(dated(i, 80000.0));
  }
  ASSERT_THAT(mints_of(market->trade_candidates()),
              ElementsAre(mint_of(1), mint_of(2), mint_of(3), mint_of(4), mint_of(5), mint_of(6)));
  {
    std::lock_guard guard(market->lock);
    // Removing two records from the middle shifts the ones behind them. A verdict matched by
    // position would now be read for the wrong token.
    market->tokens_locked().erase(mint_of(2));
    market->tokens_locked().erase(mint_of(4));
  }
  put(dated(4, 5'000'000.0));
  put(dated(7, 80000.0));
  // The first pass meets the changed registry, the second works from what the first remembered,
  // and both must give the same answer.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    clock.advance_ms(1000);
    EXPECT_THAT(mints_of(market->trade_candidates()),
                ElementsAre(mint_of(1), mint_of(3), mint_of(5), mint_of(6), mint_of(7)));
    EXPECT_EQ(record_of(mint_of(4)).discovery_eligible, false);
    EXPECT_EQ(record_of(mint_of(4)).discovery_reason, "Outside target market cap $10,000\u2013$1,000,000");
    EXPECT_EQ(record_of(mint_of(6)).discovery_eligible, true);
  }
}

TEST_F(ScoutScreeningTest, VolatilityOrdersByRankAndReusesYoungRanks) {
  settings.set("volatility_trade", true);
  const int64_t now = clock.now_ms();
  for (int i = 1; i <= 3; ++i) {
    put(scoped_token(mint_of(i), now));
  }
  // Without a ranker the selection keeps registry order.
  market->screener().rank_candidate_hook = nullptr;
  EXPECT_THAT(mints_of(market->trade_candidates()), ElementsAre(mint_of(1), mint_of(2), mint_of(3)));

  std::map<std::string, double> scores = {{mint_of(1), 10}, {mint_of(2), 90}, {mint_of(3), 50}};
  std::vector<std::string> ranked;
  std::vector<std::size_t> sampled;
  // Counts its calls through ranked, which is how the test can tell a reused rank from a newly
  // computed one.
  market->screener().rank_candidate_hook = [&](const TokenRecord& token, const PriceHistory&, const std::deque<ObservedTrade>&,
                                    int64_t) {
    ranked.push_back(token.mint);
    return Json{{"score", scores[token.mint]}};
  };
  market->screener().sample_candidates_hook = [&](const std::vector<TokenRecord>& selection, int64_t) {
    sampled.push_back(selection.size());
  };
  auto selection = market->trade_candidates();
  EXPECT_THAT(mints_of(selection), ElementsAre(mint_of(2), mint_of(3), mint_of(1)));
  EXPECT_EQ(selection.front().candidate_rank->at("score"), 90);
  EXPECT_EQ(record_of(mint_of(2))._candidate_rank_at, now);
  EXPECT_EQ(ranked.size(), 3u);

  // The new score must stay unseen while the old rank is young. At 2999 ms the order still follows
  // 90, 50, 10; at 3000 ms the ranks are renewed and 99 puts mint 1 first.
  scores[mint_of(1)] = 99;
  clock.advance_ms(2999);
  EXPECT_THAT(mints_of(market->trade_candidates()), ElementsAre(mint_of(2), mint_of(3), mint_of(1)));
  EXPECT_EQ(ranked.size(), 3u);
  clock.advance_ms(1);
  EXPECT_THAT(mints_of(market->trade_candidates()), ElementsAre(mint_of(1), mint_of(2), mint_of(3)));
  EXPECT_EQ(ranked.size(), 6u);
  // The sampler is called once per pass, also when the ranks are reused. The pass before the hook
  // was installed is not counted.
  EXPECT_THAT(sampled, ElementsAre(3u, 3u, 3u));
  // With sampling, the sampler still reads the whole ranked list and the pick chooses from it.
  CandidatePick last;
  last.key = [](const TokenRecord&) { return CandidateKey{}; };
  last.choose = [](std::span<const Text> mints, std::span<const CandidateKey>) {
    // The last of the ranked list is mint 3, with a score of 50. The pick sees the order by rank,
    // not the order of registration.
    return std::vector<std::size_t>{mints.size() - 1};
  };
  const auto picked = market->trade_candidates(&last);
  EXPECT_THAT(mints_of(picked), ElementsAre(mint_of(3)));
  EXPECT_THAT(sampled, ElementsAre(3u, 3u, 3u, 3u));
}

TEST_F(ScoutScreeningTest, GateResultsOfAnOlderGenerationAreDropped) {
  const std::string mint = mint_of(1);
  put(scoped_token(mint, clock.now_ms()));
  // Resets discovery while the gate for this token is still running. Its result then belongs to
  // the time before the reset, and storing it would bring old data back onto a hidden record.
  priority->on_observe = [&](const TokenRecord&) { market->reset_discovery({mint}); };
  EXPECT_TRUE(market->trade_candidates().empty());
  const TokenRecord kept = record_of(mint);
  EXPECT_EQ(kept._discovery_hidden, true);
  EXPECT_FALSE(kept._quality_cache_at);
  EXPECT_FALSE(kept.primary_setup);
}

TEST_F(ScoutScreeningTest, GateResultDoesNotOverwriteAConflictThatArrivedMeanwhile) {
  const std::string mint = mint_of(1);
  // A liquidity of 5 makes the gate itself refuse the token for a different reason, so the final
  // text shows whose verdict was kept.
  put(scoped_token(mint, clock.now_ms(), 5.0));
  priority->on_observe = [&](const TokenRecord&) {
    std::lock_guard guard(market->lock);
    TokenRecord* record = market->tokens_locked().find(mint);
    record->quote_validation_status = "conflict";
    record->quality_eligible = false;
    record->quality_reason = "price data inconsistent: source/pool transition or large unconfirmed move";
  };
  market->trade_candidates();
  const TokenRecord after = record_of(mint);
  EXPECT_EQ(after.quote_validation_status, "conflict");
  EXPECT_EQ(after.quality_reason, "price data inconsistent: source/pool transition or large unconfirmed move");
  // No stamp was stored for the dropped result, so the record is still due and is gated only 10 ms
  // later, well before the usual second has passed.
  EXPECT_FALSE(after._quality_cache_at);

  // The next pass reviews it and the conflict verdict stands.
  priority->on_observe = nullptr;
  clock.advance_ms(10);
  market->trade_candidates();
  EXPECT_EQ(record_of(mint).quality_eligible, false);
  EXPECT_EQ(record_of(mint)._quality_cache_at, clock.now_ms());
}

TEST_F(ScoutScreeningTest, SweepGetsTheHeldMints) {
  std::vector<std::set<std::string, std::less<>>> sweeps;
  market->screener().sweep_priorities_hook = [&](const std::set<std::string, std::less<>>& held) { sweeps.push_back(held); };
  // The mint has no record in the registry. It reaches the sweep because it is held, not because
  // it is a candidate.
  market->set_priority_mints({mint_of(7)});
  market->trade_candidates();
  ASSERT_EQ(sweeps.size(), 1u);
  EXPECT_THAT(sweeps[0], ElementsAre(mint_of(7)));
}

TEST_F(ScoutScreeningTest, SelectionRunsBesideQuoteRecordingAndStatusWrites) {
  for (int i = 1; i <= 40; ++i) {
    put(scoped_token(mint_of(i), clock.now_ms()));
  }
  std::atomic<bool> done{false};
  // Writes quotes, statuses and trades for the same 40 tokens that the passes read and gate. The
  // prices move only between 0.001 and 0.001006.
  std::thread writer([&] {
    int round = 0;
    while (!done.load()) {
      const std::string mint = mint_of(round % 40 + 1);
      market->_record_price(mint, 0.001 + 0.000001 * (round % 7), clock.now_ms());
      market->set_status(mint, round % 2 == 0 ? "Agent review in progress" : "Waiting");
      add_trade(mint, 0, round % 3 == 0 ? "sell" : "buy", 0.1, "wallet" + std::to_string(round % 5));
      ++round;
    }
  });
  for (int pass = 0; pass < 20; ++pass) {
    clock.advance_ms(500);
    for (const auto& candidate : market->trade_candidates()) {
      // Uses EXPECT because an ASSERT would leave the test before the join, and destroying a
      // running std::thread ends the program.
      EXPECT_EQ(candidate.discovery_eligible, true);
    }
    TokenRecord copy = scoped_token(mint_of(pass % 40 + 1), clock.now_ms());
    market->_quality_check(copy);
  }
  // The flag must be set before join(), or the writer would loop for ever. Joining also has to
  // come before the fixture destroys the market the thread uses.
  done = true;
  writer.join();
  EXPECT_EQ(market->scout_statistics().at("found"), 40);
}

// ---- dashboard views -----------------------------------------------------------------------

TEST_F(ScoutScreeningTest, ScreeningsAgeOutAtExactlyThirtySeconds) {
  const int64_t now = clock.now_ms();
  struct Case {
    int64_t age_ms;
    bool listed;
  };
  // The limit itself is out: 29,999 ms is listed and 30,000 ms is not.
  const Case cases[] = {{0, true}, {29999, true}, {30000, false}, {45000, false}};
  int index = 0;
  for (const auto& c : cases) {
    TokenRecord record;
    record.mint = mint_of(++index);
    record.scout_checked_at = now - c.age_ms;
    put(record);
  }
  TokenRecord never;
  never.mint = mint_of(99);
  put(never);

  std::set<std::string> listed;
  for (const auto& row : market->scout_screenings()) {
    listed.insert(row.at("mint"));
  }
  index = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(listed.count(mint_of(++index)), c.listed ? 1u : 0u) << c.age_ms;
  }
  EXPECT_EQ(listed.count(mint_of(99)), 0u);
  // With false there is no age limit, so all four cases and the record that was not checked at all
  // are returned.
  EXPECT_EQ(market->scout_screenings(false).size(), 5u);
}

TEST_F(ScoutScreeningTest, ScreeningRowsFallBackToMintAndWaitingTexts) {
  const int64_t now = clock.now_ms();
  struct Case {
    std::optional<std::string> symbol, name;
    std::optional<bool> discovery_eligible, quality_eligible;
    std::optional<std::string> discovery_reason, quality_reason;
    Json expected_symbol;
    const char* expected_name;
    bool expected_eligible;
    const char* expected_reason;
  };
  // The discovery reason is shown only when discovery_eligible is explicitly false; when it is
  // true or unset the quality reason is used, and an empty one becomes "Waiting for data".
  // Eligibility follows the quality flag alone, as the first case shows. An empty symbol or name
  // is treated like an absent one.
  const Case cases[] = {
      {"ABC", "Abc coin", false, true, "Missing valid price", "passed", "ABC", "Abc coin", true,
       "Missing valid price"},
      {std::nullopt, std::nullopt, true, false, "in scope", "Pool liquidity $1.00 below required $10,000", nullptr,
       "New token", false, "Pool liquidity $1.00 below required $10,000"},
      {"", "", std::nullopt, std::nullopt, "ignored", "", nullptr, "New token", false, "Waiting for data"},
  };
  int index = 0;
  for (const auto& c : cases) {
    TokenRecord record;
    record.mint = mint_of(++index);
    record.symbol = c.symbol;
    record.name = c.name;
    record.discovery_eligible = c.discovery_eligible;
    record.quality_eligible = c.quality_eligible;
    record.discovery_reason = c.discovery_reason;
    record.quality_reason = c.quality_reason;
    record.scout_checked_at = now;
    put(record);
  }
  const auto rows = market->scout_screenings();
  ASSERT_EQ(rows.size(), 3u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Rows come back in the order the records were put, so a row and its case share an index.
    const auto& c = cases[i];
    const Json& row = rows[i];
    std::vector<std::string> keys;
    for (const auto& item : row.items()) {
      keys.push_back(item.key());
    }
    // The keys are compared in sequence, so the order of the fields in a row is part of what is
    // checked.
    EXPECT_THAT(keys, ElementsAre("mint", "symbol", "name", "updated", "score", "checks", "eligible", "reason"));
    const std::string mint = mint_of(static_cast<int>(i) + 1);
    // A null in the table stands for the fallback, the first ten characters of the mint.
    EXPECT_EQ(row.at("symbol"), c.expected_symbol.is_null() ? Json(mint.substr(0, 10)) : c.expected_symbol) << i;
    EXPECT_EQ(row.at("name"), c.expected_name) << i;
    EXPECT_EQ(row.at("updated"), now) << i;
    EXPECT_EQ(row.at("score"), 0) << i;
    EXPECT_EQ(row.at("checks"), Json::object()) << i;
    EXPECT_EQ(row.at("eligible"), c.expected_eligible) << i;
    EXPECT_EQ(row.at("reason"), c.expected_reason) << i;
  }
}

TEST_F(ScoutScreeningTest, StatisticsAndDiagnosticsCountVisibleRecords) {
  const int64_t now = clock.now_ms();
  // This bar opened 80 s and closed 20 s before the start time, well within the limit for a
  // signal.
  const int64_t closed_bar = (now / 60000 - 1) * 60000;  // closed less than 90 s ago
  TokenRecord ready = scoped_token(mint_of(1), now - 1000);
  ready.discovery_eligible = true;
  ready.scout_checked_at = now;
  ready.quality_eligible = true;
  ready.primary_setup = share_json(
      {{"triggered", true}, {"data_ready", true}, {"signal_bar", closed_bar}, {"available_bars", 30},
       {"required_bars", 22}, {"reason", "Setup confirmed"}});
  TokenRecord stale_signal = scoped_token(mint_of(2), now);
  stale_signal.discovery_eligible = true;
  // A one-minute bar opened 151 s ago closed 91 s ago, one second too late. The token counts as
  // having history but not as ready.
  stale_signal.primary_setup = share_json({{"triggered", true}, {"data_ready", true}, {"signal_bar", now - 151000}});
  TokenRecord conflicted = scoped_token(mint_of(3), now - 20000);
  conflicted.discovery_eligible = true;
  conflicted.quote_validation_status = "conflict";
  conflicted.scout_checked_at = now;
  // Its quote is fresh and its setup complete, yet being out of scope keeps it from all counts
  // except found.
  TokenRecord outside = scoped_token(mint_of(4), now);
  outside.discovery_eligible = false;
  outside.primary_setup = share_json({{"triggered", true}, {"data_ready", true}, {"signal_bar", closed_bar}});
  TokenRecord hidden = scoped_token(mint_of(5), now);
  hidden.discovery_eligible = true;
  hidden._discovery_hidden = true;
  hidden.quality_eligible = true;
  hidden.scout_checked_at = now;
  for (const auto& record : {ready, stale_signal, conflicted, outside, hidden}) {
    put(record);
  }
  // The first lease has 12.7 s left and is reported as 12, the second belongs to a mint without a
  // record, and the third has already ended and must be left out.
  leases->rows = {
      {mint_of(1), 0.0, clock.now_seconds() + 12.7, "signal", Json()},
      {mint_of(6), 0.0, clock.now_seconds() + 40.0, "coverage", Json()},
      {mint_of(7), 0.0, clock.now_seconds() - 1.0, "coverage", Json()},
  };
  market->trade_stream().set_subscriptions({mint_of(1)});
  market->screener().observation_summary_hook = [] { return Json{{"slots", 8}, {"active", 2}}; };

  // Four visible records are found. The hidden one was checked and is eligible, but it adds to
  // none of the three counts.
  EXPECT_EQ(market->scout_statistics(), (Json{{"found", 4}, {"scout_checked", 2}, {"quality_eligible", 1}}));
  const Json diagnostics = market->entry_diagnostics();
  std::vector<std::string> keys;
  for (const auto& item : diagnostics.items()) {
    keys.push_back(item.key());
  }
  EXPECT_THAT(keys, ElementsAre("observation_rotation", "observation_watchlist", "history_ready", "found", "in_scope",
                                "fresh_prices", "quote_conflicts", "primary_ready"));
  EXPECT_EQ(diagnostics.at("observation_rotation"), (Json{{"slots", 8}, {"active", 2}}));
  EXPECT_EQ(diagnostics.at("history_ready"), 2);
  EXPECT_EQ(diagnostics.at("found"), 4);
  EXPECT_EQ(diagnostics.at("in_scope"), 3);
  EXPECT_EQ(diagnostics.at("fresh_prices"), 2);
  EXPECT_EQ(diagnostics.at("quote_conflicts"), 1);
  EXPECT_EQ(diagnostics.at("primary_ready"), 1);
  const Json& watchlist = diagnostics.at("observation_watchlist");
  ASSERT_EQ(watchlist.size(), 2u);
  EXPECT_EQ(watchlist[0], (Json{{"mint", mint_of(1)},
                                {"symbol", "TST"},
                                {"subscribed", true},
                                {"remaining_seconds", 12},
                                {"available_bars", 30},
                                {"required_bars", 22},
                                {"data_ready", true},
                                {"reason", "Setup confirmed"}}));
  // With no record to take a symbol from, the row falls back to the first eight characters of the
  // mint, no bars and a waiting text.
  EXPECT_EQ(watchlist[1].at("symbol"), mint_of(6).substr(0, 8));
  EXPECT_EQ(watchlist[1].at("subscribed"), false);
  EXPECT_EQ(watchlist[1].at("available_bars"), 0);
  EXPECT_EQ(watchlist[1].at("reason"), "Collecting price/candle evidence");

  // Call after call the counts follow the clock (quotes and signals age without a write) and
  // every write to a record, an erased record's place taken by the next included.
  const auto edit = [&](const std::string& mint, const std::function<void(TokenRecord&)>& change) {
    std::lock_guard guard(market->lock);
    TokenRecord* record = market->tokens_locked().find(mint);
    // An ASSERT inside a lambda returns from the lambda only, but it does prevent the null record
    // from being used below.
    ASSERT_NE(record, nullptr) << mint;
    change(*record);
  };
  const struct {
    const char* step;
    std::function<void()> make;
    Json counts;  // history_ready, found, in_scope, fresh_prices, quote_conflicts, primary_ready
  } steps[] = {
      {"the first quote ages past fresh", [&] { clock.advance_ms(14500); }, Json::array({2, 4, 3, 1, 1, 0})},
      {"the conflict is settled by a new quote", [&] {
         edit(mint_of(3), [&](TokenRecord& r) {
           r.quote_validation_status = "validated";
           r.price_updated_at = clock.now_ms();
         });
       }, Json::array({2, 4, 3, 2, 0, 0})},
      {"the first token quoted again with a newly closed signal", [&] {
         const int64_t at = clock.now_ms();
         edit(mint_of(1), [&](TokenRecord& r) {
           r.price_updated_at = at;
           r.primary_setup = share_json({{"triggered", true}, {"data_ready", true}, {"signal_bar", (at / 60000 - 1) * 60000}});
         });
       }, Json::array({2, 4, 3, 3, 0, 1})},
      {"the hidden token shown", [&] { edit(mint_of(5), [](TokenRecord& r) { r._discovery_hidden.reset(); }); },
       Json::array({2, 5, 4, 4, 0, 1})},
      {"a token erased", [&] {
         std::lock_guard guard(market->lock);
         market->tokens_locked().erase(mint_of(2));
       }, Json::array({1, 4, 3, 3, 0, 1})},
  };
  for (const auto& step : steps) {
    step.make();
    // Asked for again after each step, so counts kept from the previous call would show up as a
    // mismatch.
    const Json now = market->entry_diagnostics();
    Json counts = Json::array();
    for (const char* key : {"history_ready", "found", "in_scope", "fresh_prices", "quote_conflicts", "primary_ready"}) {
      counts.push_back(now.at(key));
    }
    EXPECT_EQ(counts, step.counts) << step.step;
  }
}

}  // namespace
}  // namespace scout_screening_test
}  // namespace tavrin
