/*
 * Checks the market's token registry end to end: how records are parsed and written as JSON,
 * registered, searched, reset, researched and dropped, and how the market starts and shuts down.
 * Most tests run on a fixture that builds a market with fake leases, a fake trade stream and fake
 * priority lists, sets canned provider replies, then drives the market through its methods and
 * reads copies back. Time comes from the fixture's clock, so ages and waits are exact to the
 * millisecond. Calls ending in `_locked` are made while holding the market's lock. The fakes are
 * reached through plain pointers that hold good only as long as the market they were installed in.
 */
#include "market_data/live_market.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kit/canned_replies.h"
#include "kit/fake_service.h"
#include "kit/market_fixture.h"
#include "market_data/mint.h"
#include "market_data/token_listing.h"
#include "platform/http_client.h"

namespace tavrin {
namespace live_market_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Equal indexes must give equal text and different indexes different text: tests name a token by
// its index again and again instead of keeping the string.
std::string mint_of(int index) { return kit::numbered_mint("Mint", index); }

// Only the mint is set, so the remaining values are the kit's defaults. Tests lean on those: the
// research test expects the exchange "pumpswap" without setting it, and the free-text search test
// sets a chain only on the pair that must be left out.
kit::DexPairFields fields(const std::string& mint) {
  kit::DexPairFields out;
  out.mint = mint;
  return out;
}

// Leaves price, times and status unset, so whatever a stored copy shows there was filled in by
// registration. The name follows the symbol, "DOGE" giving "DOGE token".
TokenRecord token(const std::string& mint, const std::string& symbol = "TST") {
  TokenRecord record;
  record.mint = mint;
  record.symbol = symbol;
  record.name = symbol + " token";
  return record;
}

// The rows stay open to change after the market has been built, which lets a test grant a lease
// between construction and a reset. Each call hands out a copy of the current rows.
class FakeLeases : public ObservationLeases {
 public:
  std::vector<ObservationLease> rows;
  std::vector<ObservationLease> leases() const override { return rows; }
};

// Reports itself disabled unless a test sets `on`. Starting only counts, so a second start of the
// market would show as a count of 2.
class FakeHelius : public HeliusStream {
 public:
  bool on = false;
  std::atomic<int> starts{0};
  void start() override { ++starts; }
  void stop() override {}
  bool enabled() const override { return on; }
};

// Keeps one entry per call, repeats included, so the length of the list tells how many
// registrations reached it.
class FakePriorityLists : public PriorityLists {
 public:
  std::vector<std::string> observed;
  void observe(const TokenRecord& record) override { observed.push_back(record.mint); }
};

// Every test gets a market of its own with the background loops and the Scout hook cleared. A test
// that needs one of them assigns it after the build and, for loops, before `start()`.
class LiveMarketTest : public kit::MarketTest<> {
 protected:
  void SetUp() override { build(); }

  // Also called from within tests to start over with a new market. Leases have to be passed in
  // here when the constructor should see them, because it restores leased tokens while it is being
  // built; rows added later only count for later calls.
  void build(std::unique_ptr<FakeLeases> leases = nullptr) {
    market.reset();
    LiveMarketOptions options = market_options();
    // The parameter hides the member of the same name, so `this->` is needed to set the pointer
    // the tests use.
    this->leases =
        kit::install(options.observation_watchlist, leases ? std::move(leases) : std::make_unique<FakeLeases>());
    helius = kit::install<FakeHelius>(options.helius_data);
    priority = kit::install<FakePriorityLists>(options.volatile_watch);
    // The options are moved away here, so the fakes have to be installed before this line.
    open_market(std::move(options));
    // These rules are the registry's own: the Scout's screening and the background loops are
    // left out, so each test shows only what registration, search and resets do.
    market->scout_discovery_check_hook = nullptr;
    market->held_position_quotes_loop = nullptr;
    market->market_history_maintenance_loop = nullptr;
    market->discovery_loop = nullptr;
    market->pump_socket_loop = nullptr;
  }

  // Keeps the order of the registry copy, which is why tests can compare with `ElementsAre` and so
  // check positions as well as membership.
  std::vector<std::string> registry_mints() {
    std::vector<std::string> mints;
    for (const auto& record : market->tokens_copy()) {
      mints.push_back(record.mint);
    }
    return mints;
  }

  // Tells only that some mint was rejected since this market was built, not which one. An event
  // without a type reads as an empty text and is passed over.
  bool has_rejection_event() {
    for (const auto& event : market->recent_events()) {
      if (event.value("type", "") == "rejected_mint") {
        return true;
      }
    }
    return false;
  }

  // Not owned by the fixture. They are renewed by `build()` and must not be used once the market
  // has been reset.
  FakeLeases* leases = nullptr;
  FakeHelius* helius = nullptr;
  FakePriorityLists* priority = nullptr;
};

// ---- the token record -----------------------------------------------------------------------

// The registry holds the mints of records that leave while sliced walks are under way (the
// walks keep only the addresses of the mints they met), and lets each go once no walk that
// began before it left is still under way, also while walks of several threads overlap.
TEST(TokenRegistryWalks, HeldMintsGoOnceNoWalkThatBeganBeforeTheyLeftIsUnderWay) {
  // A bare registry without a market or a lock is enough, since every step runs on this one
  // thread.
  TokenRegistry registry;
  const auto mint = [](int i) { return kit::numbered_mint("Walk", i); };
  for (int i = 0; i < 6; ++i) {
    TokenRecord record;
    record.mint = mint(i);
    registry.put(std::move(record));
  }
  // Holds what `begin_walk` returned under the walk's letter, so that a later step can end that
  // same walk. The steps capture this map by reference and therefore depend on running in order.
  std::map<std::string, uint64_t> walks;
  struct Step {
    const char* what;
    std::function<void()> run;
    std::size_t held;  // mints held after the step
  };
  // Traced over records 0 to 5: 0 leaves unheld, then 1, the old 2 and 3 leave during A, giving 3
  // held. Ending A frees 1 and 2, which left before B began, and keeps 3. The reset then pushes
  // out 2, 4 and 5, giving 1 + 3. Ending B frees 3, and ending C the last three.
  const std::vector<Step> steps{
      {"a record leaves with no walk under way", [&] { registry.erase(mint(0)); }, 0},
      {"walk A begins", [&] { walks["A"] = registry.begin_walk(); }, 0},
      {"a record leaves during A", [&] { registry.erase(mint(1)); }, 1},
      {"a replacing registration during A", [&] {
         TokenRecord record;
         record.mint = mint(2);
         registry.put(std::move(record));
       }, 2},
      {"walk B begins", [&] { walks["B"] = registry.begin_walk(); }, 2},
      {"a record leaves during A and B", [&] { registry.erase(mint(3)); }, 3},
      {"A ends: what left before B began goes", [&] { registry.end_walk(walks["A"]); }, 1},
      {"walk C begins", [&] { walks["C"] = registry.begin_walk(); }, 1},
      {"a reset's new records replace the five left", [&] { registry.replace(TokenRegistry()); }, 1 + 3},
      {"B ends: what C still needs stays", [&] { registry.end_walk(walks["B"]); }, 3},
      {"C ends", [&] { registry.end_walk(walks["C"]); }, 0},
  };
  // The steps share one registry, so the first one reported is the one to look at; later counts
  // build on it.
  for (const Step& step : steps) {
    step.run();
    EXPECT_EQ(registry.held_for_walks(), step.held) << step.what;
  }
}

TEST(TokenRecordJson, RoundTripKeepsTypedFieldsNestedMappingsAndExtras) {
  // The JSON library turns a braced list into an object when each item is a pair starting with
  // text, and into an array otherwise. So "volume" becomes an object, while
  // "_accepted_observation" becomes a list of four whose last item is read back as the pool.
  const Json in = {
      {"mint", mint_of(1)},
      {"symbol", "ABC"},
      {"price", 0.25},
      {"price_updated_at", 1700000000123},
      {"volume", {{"m5", 500.5}, {"h24", 9000}}},
      {"txns", {{"m5", {{"buys", 3}, {"sells", 2}}}}},
      {"_accepted_observation", {0.25, 1700000000123, "dexscreener_priceUsd", "Pool1"}},
      {"primary_setup", {{"triggered", true}, {"score", 71}}},
      {"signal_decision", {{"account", "paper"}, {"strategy", "primary_x"}, {"state", "waiting"},
                           {"reason", "r"}, {"at", 5}}},
      {"_discovery_hidden", true},
      {"discovery_display_status", "Watching"},
  };
  const TokenRecord record = token_from_json(in);
  // These reads go through typed members, which shows that the values were really parsed and not
  // just carried along as extras.
  EXPECT_EQ(record.price, 0.25);
  EXPECT_EQ(record.volume->get("h24"), 9000.0);
  EXPECT_EQ(record.txns->get("m5")->buys, 3);
  EXPECT_EQ(record._accepted_observation->pool, "Pool1");
  EXPECT_EQ((*record.primary_setup)["score"], 71);
  EXPECT_EQ(record.signal_decision->state, "waiting");
  // A key without a typed member is reached through `extra`, which gives a null pointer for a key
  // it does not hold.
  ASSERT_NE(record.extra("discovery_display_status"), nullptr);

  // Every key comes back with its value.
  const Json out = to_json(record);
  // Goes through the input's keys only, so further keys in the output would pass. Numbers compare
  // by value: "h24" went in as the integer 9000, is held as 9000.0 and still counts as equal.
  for (const auto& [key, value] : in.items()) {
    EXPECT_EQ(out.at(key), value) << key;
  }
}

TEST(TokenRecordJson, PublicFormDropsInternalFieldsIncludingUntypedOnes) {
  // Covers two typed internal members and two extras. Of the extras, the one whose name starts
  // with an underscore must go and the other must stay, so for untyped keys the name alone
  // decides.
  TokenRecord record = token(mint_of(2));
  record._discovery_hidden = true;
  record._initial_lookup_at = 12.5;
  record.set_extra("_private_note", "x");
  record.set_extra("listing_note", "y");
  const Json out = to_json(record, TokenJson::Public);
  EXPECT_FALSE(out.contains("_discovery_hidden"));
  EXPECT_FALSE(out.contains("_initial_lookup_at"));
  EXPECT_FALSE(out.contains("_private_note"));
  EXPECT_EQ(out.at("listing_note"), "y");
}

// A value of the wrong kind must not be lost or converted: it is kept as an extra under its own
// key and written out again unchanged, while the typed member stays empty.
TEST(TokenRecordJson, IllTypedValuesAreKeptButNotTyped) {
  struct Case {
    const char* key;
    Json value;
  };
  // The last case holds two items where the round-trip test above uses four, so a list of the
  // right kind but the wrong length is refused as a whole.
  const std::vector<Case> cases = {
      {"price", "0.5"},            // text where a number belongs
      {"discovered_at", true},     // flag where a time belongs
      {"volume", Json::array()},   // list where a mapping belongs
      {"scout_scope_eligible", 1}, // number where a flag belongs
      {"_accepted_observation", {1.0, 2}},  // too short
  };
  for (const auto& c : cases) {
    const TokenRecord record = token_from_json(Json{{"mint", mint_of(3)}, {c.key, c.value}});
    ASSERT_NE(record.extra(c.key), nullptr) << c.key;
    EXPECT_EQ(to_json(record).at(c.key), c.value) << c.key;
  }
  // The text "0.5" is not read as a number, and an explicit null leaves the price empty just as a
  // missing key would.
  EXPECT_FALSE(token_from_json(Json{{"price", "0.5"}}).price.has_value());
  EXPECT_FALSE(token_from_json(Json{{"price", nullptr}}).price.has_value());
  EXPECT_THROW(token_from_json(Json::array()), ValueError);
  // A key that has a typed member is refused as an extra by the setter; otherwise one record could
  // hold two values for the same key.
  TokenRecord record;
  EXPECT_THROW(record.set_extra("price", 1.0), ValueError);
}

// The newest points stay, and a growing history never holds much more room than its points.
TEST(PriceHistoryCap, KeepsTheNewestPoints) {
  PriceHistory history;
  std::size_t most_room = 0;
  // Appends five points more than the cap, with times counted from 0. The points 0 to 4 are pushed
  // out, so the front is 5 and the back is the cap plus 4.
  for (int i = 0; i < static_cast<int>(MAX_PRICE_POINTS) + 5; ++i) {
    append_price_point(history, PricePoint{i, 1.0});
    // Measured after each append, because spare room in the middle of the growth would not show in
    // the final capacity.
    most_room = std::max(most_room, history.capacity() - history.size());
  }
  EXPECT_LT(most_room, PRICE_HISTORY_GROWTH);
  // The capacity must end exactly at the cap, so a full history carries no spare room at all.
  EXPECT_EQ(history.capacity(), MAX_PRICE_POINTS);
  ASSERT_EQ(history.size(), MAX_PRICE_POINTS);
  EXPECT_EQ(history.front().t, 5);
  EXPECT_EQ(history.back().t, static_cast<int64_t>(MAX_PRICE_POINTS) + 4);
}

// A short history holds little room beyond its points (thousands of listed tokens hold a few
// points each), a long one less than a step, and a history loaded from the store (as long as
// its points) grows by at most a step too; the points stay in order.
TEST(PriceHistoryCap, RoomFollowsTheLength) {
  struct Case {
    std::size_t loaded;  // points the history starts with, room for exactly those
    std::size_t added;
  };
  // The cases with nothing loaded follow growth from empty, with neighbouring counts such as 16
  // and 17 or 64 and 65 on either side of a possible growth step. The loaded ones start without
  // spare room, so their first append has to grow the list.
  const Case cases[] = {{0, 1},   {0, 12},  {0, 16},  {0, 17},   {0, 40},   {0, 64},
                        {0, 65},  {0, 129}, {0, 700}, {300, 1},  {1000, 1}, {1999, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("loaded " + std::to_string(c.loaded) + ", added " + std::to_string(c.added));
    PriceHistory history;
    for (std::size_t i = 0; i < c.loaded; ++i) {
      history.push_back(PricePoint{static_cast<int64_t>(i), 1.0});
    }
    // `push_back` leaves spare room behind; giving it up puts the list in the state of one loaded
    // from the store, with room for just its points.
    history.shrink_to_fit();
    for (std::size_t i = 0; i < c.added; ++i) {
      // The times carry on from the loaded points, so each point's time equals its place in the
      // full sequence, and the front and back times show which points were kept.
      append_price_point(history, PricePoint{static_cast<int64_t>(c.loaded + i), 2.0});
    }
    // For 1999 loaded and 3 added, 2002 points were seen in all: the last time is 2001, and the
    // first one is 2002 less the number kept.
    const std::size_t kept = std::min(MAX_PRICE_POINTS, c.loaded + c.added);
    ASSERT_EQ(history.size(), kept);
    // The three limits matter at different lengths: a very short history may hold the first fixed
    // room, a longer one stays within a growth step of its size, and none may go past the cap.
    EXPECT_LE(history.capacity(), std::max(PRICE_HISTORY_FIRST, 2 * history.size()));
    EXPECT_LT(history.capacity() - history.size(), PRICE_HISTORY_GROWTH);
    EXPECT_LE(history.capacity(), MAX_PRICE_POINTS);
    EXPECT_EQ(history.back().t, static_cast<int64_t>(c.loaded + c.added - 1));
    EXPECT_EQ(history.front().t, static_cast<int64_t>(c.loaded + c.added - kept));
  }
}

// ---- mint rules -----------------------------------------------------------------------------

TEST(MintRules, WellFormedBase58AndMintShape) {
  // The two answers are separate. Mint-shaped text is handled as a mint by the search, while only
  // a valid mint may be registered or put in a request, so a text can have the shape and still be
  // refused.
  struct Case {
    std::string text;
    bool valid_mint;
    bool mint_shaped;
  };
  // This sample has 44 characters. The cases cut from it below replace characters without changing
  // that length, so they test the character rules alone, while the runs of 'A' test the length
  // limits alone.
  const std::string pump = "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr";
  const std::vector<Case> cases = {
      {pump, true, true},
      {std::string(SOL_MINT), true, true},
      {std::string(32, 'A'), true, true},
      {std::string(31, 'A'), false, false},
      {std::string(44, 'A'), true, true},
      {std::string(45, 'A'), false, true},        // mint-shaped, too long for an address
      {std::string(50, 'A'), false, true},
      {std::string(51, 'A'), false, false},
      {pump.substr(0, 40) + "0OIl", false, true},  // letters and digits outside base58
      {pump.substr(0, 20) + " " + pump.substr(21), false, false},
      {pump.substr(0, 40) + "/../", false, false},
      {pump.substr(0, 40) + "%2F.", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_mint(c.text), c.valid_mint) << c.text;
    EXPECT_EQ(LiveMarket::_looks_like_mint(c.text), c.mint_shaped) << c.text;
  }
}

// ---- search ---------------------------------------------------------------------------------

TEST_F(LiveMarketTest, MintQueryAsksTheTokenPathAndReturnsOnlyThatMint) {
  const std::string wanted = mint_of(10);
  const std::string other = mint_of(11);
  // The deeper pair is listed second in the reply, so taking simply the first pair of the wanted
  // mint would fail the check on the pool.
  auto deep = fields(wanted);
  deep.liquidity_usd = 90000;
  deep.pair_address = "DeepPool";
  auto shallow = fields(wanted);
  shallow.liquidity_usd = 100;
  dex.reply("GET", "/latest/dex/tokens/.*",
            kit::FakeReply::json(kit::dex_pairs_reply(
                {kit::dex_pair(shallow), kit::dex_pair(deep), kit::dex_pair(fields(other))})));
  // A registered token that does not match must not turn up among the results of a mint query.
  market->_remember(token(mint_of(12), "LOCAL"));

  // The blanks around the mint must be gone both when the query is recognised as a mint and when
  // the path is built; the count on the exact path below shows the latter.
  const auto results = market->search("  " + wanted + " ");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].mint, wanted);
  EXPECT_EQ(results[0].pair, "DeepPool");
  EXPECT_EQ(results[0].price_source, "dexscreener_priceUsd");
  EXPECT_EQ(dex.count("/latest/dex/tokens/" + wanted), 1u);
  EXPECT_EQ(dex.count("/latest/dex/search"), 0u);
  // The provider's result is registered.
  EXPECT_TRUE(market->token_copy(wanted).has_value());
}

TEST_F(LiveMarketTest, FailedMintLookupGivesNoResultsAndNoRegistryTokens) {
  dex.reply("GET", "/latest/dex/tokens/.*", kit::FakeReply::json(Json{{"error", "down"}}, 500));
  const std::string mint = mint_of(13);
  // The mint is already registered, so an empty result proves that a failed lookup does not fall
  // back on the registry.
  market->_remember(token(mint));
  EXPECT_THAT(market->search(mint), IsEmpty());
}

TEST_F(LiveMarketTest, FreeTextQueryAsksSearchWithTheEncodedQuery) {
  const std::string found = mint_of(20);
  auto solana = fields(found);
  auto elsewhere = fields(mint_of(21));
  // The foreign pair comes first in the reply and has to be passed over by its chain.
  elsewhere.chain_id = "ethereum";
  dex.reply("GET", "/latest/dex/search",
            kit::FakeReply::json(kit::dex_pairs_reply({kit::dex_pair(elsewhere), kit::dex_pair(solana)})));

  // The ampersand matters: left as it is, it would end the parameter early and the provider would
  // be asked for "dog " only.
  const auto results = market->search("dog & cat");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].mint, found);
  const auto asked = dex.requests("/latest/dex/search");
  ASSERT_EQ(asked.size(), 1u);
  // The parameter is compared after decoding, and the raw query is searched for blanks, so both
  // the meaning and the encoding are covered.
  EXPECT_EQ(asked[0].param("q"), "dog & cat");
  EXPECT_THAT(asked[0].query, ::testing::Not(::testing::HasSubstr(" ")));
}

TEST_F(LiveMarketTest, FreeTextWithoutProviderPairsListsMatchingRegistryTokensWithoutReRegistering) {
  dex.reply("GET", "/latest/dex/search", kit::FakeReply::json(kit::dex_pairs_reply({})));
  TokenRecord doge = token(mint_of(30), "DOGE");
  doge.price = 0.5;
  market->_remember(doge);
  market->_remember(token(mint_of(31), "CAT"));
  market->set_status(mint_of(30), "Scout: watching");
  // Taken after the two set-up registrations, so any rise from here on comes from the search
  // itself.
  const std::size_t observed_before = priority->observed.size();

  // The mixed case must still match "DOGE", and "CAT" must stay out.
  const auto results = market->search("dOg");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].mint, mint_of(30));
  EXPECT_EQ(results[0].price, 0.5);
  EXPECT_EQ(priority->observed.size(), observed_before);  // not registered again
  EXPECT_EQ(market->token_copy(mint_of(30))->status, "Scout: watching");
}

TEST_F(LiveMarketTest, FailedFreeTextSearchRaises) {
  dex.reply("GET", "/latest/dex/search", kit::FakeReply::json(Json{{"error", "busy"}}, 503));
  // Unlike a failed mint lookup, which gives an empty list, a failed free-text search throws, so
  // callers have to be ready for both outcomes.
  EXPECT_THROW(market->search("doge"), HttpError);
}

// ---- unsafe input ---------------------------------------------------------------------------

TEST_F(LiveMarketTest, MalformedMintsNeverReachTheRegistryOrARequest) {
  // Answers every path, so a request that slips out would be counted.
  dex.reply("GET", ".*", kit::FakeReply::json(kit::dex_pairs_reply({})));
  // At 44 characters this has the shape of a mint but contains characters outside base58. The
  // search must stop there and not carry on with it as free text, which the count of zero requests
  // over all paths shows.
  const std::string shaped_not_base58 = std::string(40, 'A') + "0OIl";

  EXPECT_THAT(market->search(shaped_not_base58), IsEmpty());
  EXPECT_EQ(dex.requests().size(), 0u);
  EXPECT_TRUE(has_rejection_event());

  // One text that is too short, one that would climb out of a URL path, and one that is a single
  // character too long.
  for (const std::string& bad : std::vector<std::string>{"short", "../../token-profiles/latest/v1", std::string(45, 'A')}) {
    market->_remember(token(bad));
    EXPECT_FALSE(market->token_copy(bad).has_value()) << bad;
  }

  // A queued entry that is not a mint is dropped before the batch URL is built.
  market->registry().TEST_set_research_queue({"x/../../y", mint_of(40)});
  dex.reply("GET", "/tokens/v1/solana/.*", kit::FakeReply::json(kit::dex_batch_reply({})));
  market->research_next_batch();
  const auto asked = dex.requests("/tokens/v1/solana/.*");
  // Exactly one request goes out with only the valid mint in its path, so a bad entry neither
  // blocks the batch nor leaves a stray comma behind.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/tokens/v1/solana/" + mint_of(40));
}

TEST_F(LiveMarketTest, ProviderPairsWithMalformedBaseAddressesAreSkipped) {
  // The slashes and dots would alter any URL built from this address. The good pair after it must
  // still be used, so one bad pair does not spoil the whole reply.
  auto bad = fields("Bad/Mint/../../../../../../../../../../../x");
  auto good = fields(mint_of(41));
  dex.reply("GET", "/latest/dex/search",
            kit::FakeReply::json(kit::dex_pairs_reply({kit::dex_pair(bad), kit::dex_pair(good)})));
  const auto results = market->search("anything");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].mint, mint_of(41));
  EXPECT_THAT(registry_mints(), ElementsAre(mint_of(41)));
  EXPECT_TRUE(has_rejection_event());
}

// ---- registration -----------------------------------------------------------------------------

TEST_F(LiveMarketTest, ReRegisteringAVisibleMintCarriesWhatMustSurvive) {
  const std::string mint = mint_of(50);
  TokenRecord first = token(mint);
  first.migration_observed_at = 111;
  first.scout_checked_at = 222;
  first.scout_discovery_state = "review";
  first.quality_eligible = true;
  first.primary_setup = share_json(Json{{"triggered", true}});
  market->_remember(first);
  market->set_status(mint, "Scout: eligible");
  // A snapshot to compare with: the stored record is replaced by the second registration below.
  const auto before = *market->token_copy(mint);
  // With a second token behind it, the move of the first one to the end becomes visible in the
  // order of the registry.
  market->_remember(token(mint_of(51)));

  // Without this step, a discovery or status time stamped anew would be equal to the old one and
  // the checks below could not tell them apart.
  clock.advance_ms(10000);
  TokenRecord again = token(mint);
  // The status that comes with the repeated registration has to give way to the one already
  // stored.
  again.status = "Sent to Scout";
  market->_remember(again);

  const auto after = *market->token_copy(mint);
  EXPECT_EQ(after.discovered_at, before.discovered_at);
  EXPECT_EQ(after.status, "Scout: eligible");
  EXPECT_EQ(after.status_updated, before.status_updated);
  EXPECT_EQ(after.migration_observed_at, 111);
  EXPECT_EQ(after.scout_checked_at, 222);
  EXPECT_EQ(after.quality_eligible, true);
  EXPECT_EQ(after.primary_setup, nullptr);  // a registration replaces, it does not merge
  EXPECT_THAT(registry_mints(), ElementsAre(mint_of(51), mint));  // moved to the end
}

TEST_F(LiveMarketTest, LiveHeliusTradeFieldsSurviveRegistrationOnlyWhileFreshAndEnabled) {
  struct Case {
    bool enabled;
    int64_t age_ms;
    bool carried;
  };
  // The limit lies at 3000 ms and is exclusive: an age of 2999 is carried over and 3000 is not.
  // The last case is fresh enough but fails because the stream is disabled.
  const std::vector<Case> cases = {{true, 2999, true}, {true, 3000, false}, {false, 100, false}};
  int index = 60;
  for (const auto& c : cases) {
    // A new mint for each case keeps an earlier case's record from supplying the fields.
    const std::string mint = mint_of(index++);
    helius->on = c.enabled;
    TokenRecord live = token(mint);
    live.helius_last_trade_at = clock.now_ms() - c.age_ms;
    live.live_trade_provider = "Helius";
    live.last_trade_side = "buy";
    market->_remember(live);
    // The second registration brings no trade fields, so any that are found afterwards were
    // carried over from the first.
    market->_remember(token(mint));
    const auto after = *market->token_copy(mint);
    EXPECT_EQ(after.helius_last_trade_at.has_value(), c.carried) << c.enabled << " " << c.age_ms;
    EXPECT_EQ(after.live_trade_provider.has_value(), c.carried) << c.enabled << " " << c.age_ms;
    EXPECT_EQ(after.last_trade_side.has_value(), c.carried) << c.enabled << " " << c.age_ms;
  }
}

TEST_F(LiveMarketTest, RegistrationDefaultsAndHooks) {
  std::vector<std::pair<std::string, double>> recorded;
  // Takes the place of real price recording. Only the token that came with a price may show up
  // here, although two are registered.
  market->record_price_hook = [&](const std::string& mint, double price, int64_t) { recorded.emplace_back(mint, price); };
  int scout_checks = 0;
  // The hook receives the record itself and may write to it, so registration has to cope with a
  // record changed at this point.
  market->scout_discovery_check_hook = [&](TokenRecord& record) {
    ++scout_checks;
    record.scout_checked_at = 1;
  };
  TokenRecord priced = token(mint_of(70));
  priced.price = 0.01;
  priced.volume = WindowValues{};
  priced.volume->set("h24", 1234.0);
  // With its blanks trimmed, this status is replaced by the same text a registration without a
  // status ends up with.
  priced.status = "  Waiting to send to Scout ";
  market->_remember(priced);
  market->_remember(token(mint_of(71)));

  const auto stored = *market->token_copy(mint_of(70));
  EXPECT_EQ(stored.status, "Awaiting Scout inspection");
  EXPECT_EQ(stored.volume_24h_usd, 1234.0);
  // The first price counts as pending even though the record arrived with one, and a lookup time
  // of 0 marks that no lookup has been made.
  EXPECT_EQ(stored._initial_price_pending, true);
  EXPECT_EQ(stored._initial_lookup_at, 0.0);
  EXPECT_EQ(stored.discovered_at, clock.now_ms());
  EXPECT_EQ(scout_checks, 2);
  EXPECT_THAT(recorded, ElementsAre(std::pair<std::string, double>{mint_of(70), 0.01}));
  EXPECT_EQ(priority->observed.size(), 2u);

  // Switching the setting off stops the priority lists only: the count stays at 2, while the third
  // token still gets its entry in the price history.
  settings.set("priority_entry_enabled", false);
  market->_remember(token(mint_of(72)));
  EXPECT_EQ(priority->observed.size(), 2u);
  std::lock_guard guard(market->lock);
  EXPECT_THAT(market->recorder().TEST_history_mints_locked(), Contains(mint_of(72)));
}

TEST_F(LiveMarketTest, SetStatusIgnoresUnknownAndEmptyMints) {
  // A status for a mint that is not registered must not create a record, and nothing may be
  // thrown.
  market->set_status(mint_of(80), "Reviewing");
  market->set_status("", "Reviewing");
  EXPECT_THAT(registry_mints(), IsEmpty());
  market->_remember(token(mint_of(80)));
  // Moves the clock past the registration time, so the check on the status time proves that
  // `set_status` stamped it.
  clock.advance_ms(5);
  market->set_status(mint_of(80), "Reviewing");
  EXPECT_EQ(market->token_copy(mint_of(80))->status, "Reviewing");
  EXPECT_EQ(market->token_copy(mint_of(80))->status_updated, clock.now_ms());
}

TEST_F(LiveMarketTest, EventsKeepTheNewest200) {
  for (int i = 0; i < 250; ++i) {
    market->add_event(Json{{"type", "new_token"}, {"n", i}});
  }
  const auto events = market->recent_events();
  ASSERT_EQ(events.size(), 200u);
  // Events are numbered 0 to 249. The newest 200 begin at 50 and the newest 120 at 130, with the
  // oldest of them first.
  EXPECT_EQ(events.front()["n"], 50);
  EXPECT_EQ(market->recent_events(120).front()["n"], 130);
}

// ---- generations, reset, research ------------------------------------------------------------

TEST_F(LiveMarketTest, RegistryCopiesKeepRegistrationOrderAcrossSlicesAndWhileRecordsMove) {
  // More records than one copy slice holds; every third one is marked.
  constexpr int count = 700;
  // Both expected lists are filled in the order of registration, so the comparisons below check
  // order as well as content.
  std::vector<std::string> all;
  std::vector<std::string> marked;
  for (int i = 0; i < count; ++i) {
    TokenRecord record;
    record.mint = mint_of(i);
    record.symbol = i % 3 == 0 ? "MARKED" : "PLAIN";
    market->_remember(record);
    all.push_back(mint_of(i));
    if (i % 3 == 0) {
      marked.push_back(mint_of(i));
    }
  }
  const auto mints = [](const std::vector<TokenRecord>& records) {
    std::vector<std::string> out;
    for (const TokenRecord& record : records) {
      out.push_back(record.mint);
    }
    return out;
  };
  EXPECT_EQ(mints(market->tokens_copy()), all);
  EXPECT_EQ(mints(market->tokens_copy_if([](const TokenRecord& r) { return r.symbol == "MARKED"; })), marked);

  // Re-registering moves records to the end between slices: a copy still holds every record
  // once, each whole.
  std::atomic<bool> stop{false};
  // Registers the same mints round and round, each time moving one to the end. The set of mints
  // never changes, so every copy should hold exactly `count` different ones.
  std::thread writer([&] {
    for (int i = 0; !stop.load(); i = (i + 1) % count) {
      TokenRecord record;
      record.mint = mint_of(i);
      record.symbol = i % 3 == 0 ? "MARKED" : "PLAIN";
      market->_remember(record);
    }
  });
  // Nothing in this loop may leave the test early: destroying a thread that has not been joined
  // ends the whole program, so a failed check must only be noted.
  for (int round = 0; round < 20; ++round) {
    const std::vector<TokenRecord> copy = market->tokens_copy();
    std::vector<std::string> seen = mints(copy);
    // Sorting brings duplicates side by side. No duplicates together with the full count means
    // that no record was missed or met twice while records moved.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
  }
  // The writer runs until it sees this flag, so joining before setting it would wait forever.
  stop.store(true);
  writer.join();
}

// Readers pass over a record whose change stamp is the one they kept, so every way the
// registry hands a record out for writing must give it a newer stamp, and the read-only ways
// none (a stamp that moves without a write only costs readers a closer look, but one that
// stays through a write would hide the write).
TEST_F(LiveMarketTest, EveryWayToWriteARecordGivesItANewerChangeStampAndReadingGivesNone) {
  const std::string mint = mint_of(60), other = mint_of(61);
  market->_remember(token(mint));
  market->_remember(token(other));
  // Reads through a const market on purpose: the writing look-up would draw a new stamp of its own
  // and spoil the measurement.
  const auto stamp = [this](const std::string& m) {
    std::lock_guard guard(market->lock);
    return std::as_const(*market).tokens_locked().find(m)->change_stamp.value;
  };
  struct Case {
    const char* name;
    std::function<void()> access;
    bool writes;
  };
  // Runs the work on the writing view of the registry under the lock. Which overload is then
  // picked, reading or writing, depends on whether the case turns it into a const reference.
  const auto locked = [this](const std::function<void(TokenRegistry&)>& work) {
    std::lock_guard guard(market->lock);
    work(market->tokens_locked());
  };
  // The "store" case fetches its record through a const view, so that look-up draws no stamp and
  // the rise has to come from `put`.
  const std::vector<Case> cases = {
      {"registration", [&] { market->_remember(token(mint, "AGAIN")); }, true},
      {"pipeline status", [&] { market->set_status(mint, "Checked"); }, true},
      {"look-up for writing", [&] { locked([&](TokenRegistry& r) { r.find(mint)->liquidity = 5.0; }); }, true},
      {"walk for writing",
       [&] {
         // The loop variable is not const, so this picks the writing iteration, which has to stamp
         // the records it hands out.
         locked([&](TokenRegistry& r) {
           for (TokenRecord& record : r) {
             record.fdv = 7.0;
           }
         });
       },
       true},
      {"store", [&] { locked([&](TokenRegistry& r) { r.put(*std::as_const(r).find(mint)); }); }, true},
      {"copies and reads",
       [&] {
         (void)market->token_copy(mint);
         (void)market->tokens_copy();
         market->registry().read_tokens([](const TokenRecord&) {});
         market->registry().read_tokens_sliced([](const TokenRecord&) {});
         locked([&](TokenRegistry& r) {
           // The const reference selects the reading look-up and iteration, though the registry
           // behind it is the same writable one.
           const TokenRegistry& read = r;
           (void)read.find(mint);
           (void)r.contains(mint);
           for (const TokenRecord& record : read) {
             (void)record;
           }
         });
       },
       false},
  };
  for (const Case& c : cases) {
    // Read anew for each case, since the cases before it have already moved the stamp.
    const uint64_t before = stamp(mint);
    ASSERT_NE(before, 0u) << c.name;
    c.access();
    if (c.writes) {
      EXPECT_GT(stamp(mint), before) << c.name;
    } else {
      EXPECT_EQ(stamp(mint), before) << c.name;
    }
  }
  // The stamp is no field of the token, and record comparisons pass over it.
  const std::optional<TokenRecord> copy = market->token_copy(mint);
  // Only the stamp differs between the two records, so any difference found would mean that the
  // stamp leaks into the JSON or the comparison.
  TokenRecord restamped = *copy;
  restamped.change_stamp = next_change_stamp();
  EXPECT_EQ(to_json(restamped), to_json(*copy));
  EXPECT_TRUE(same_record(restamped, *copy));

  // A discovery reset builds a new registry: its records draw stamps newer than any before.
  const uint64_t newest = std::max(stamp(mint), stamp(other));
  market->reset_discovery({mint});
  EXPECT_GT(stamp(mint), newest);
}

TEST_F(LiveMarketTest, RegistrationOfAnOlderGenerationChangesNothing) {
  // The caller of a slow lookup would note the generation like this before it starts. Once a reset
  // has moved it on, a registration with the old number is ignored without an error.
  const int64_t noted = market->discovery_generation();
  market->reset_discovery();
  market->_remember(token(mint_of(90)), noted);
  EXPECT_THAT(registry_mints(), IsEmpty());
  market->_remember(token(mint_of(90)), market->discovery_generation());
  EXPECT_THAT(registry_mints(), ElementsAre(mint_of(90)));
}

TEST_F(LiveMarketTest, ResetQueuesVisibleTokensAndKeepsOnlyProtectedAndLeased) {
  const std::string older = mint_of(100), held = mint_of(101), leased = mint_of(102), plain = mint_of(103);
  // Registration order and discovery times run opposite ways. The research queue must follow the
  // times, 10 first and 40 last, while the surviving records keep their registration order, held
  // before leased.
  for (const auto& [mint, at] : std::vector<std::pair<std::string, int64_t>>{{plain, 40}, {held, 30}, {leased, 20}, {older, 10}}) {
    TokenRecord record = token(mint);
    record.discovered_at = at;
    market->_remember(record);
    std::lock_guard guard(market->lock);
    // Every token gets a price history and trade counts, so the checks after the reset can tell
    // whether these left together with the record.
    market->recorder().TEST_put_history_locked(mint, PriceHistory{PricePoint{1, 1.0}});
    market->trade_stream().stats_locked(mint).buys = 1;
  }
  // Added after the market was built, so the reset has to ask for the current leases instead of
  // relying on those seen at construction.
  leases->rows.push_back(ObservationLease{leased, 0, clock.now_seconds() + 60, "signal", nullptr});
  leases->rows.push_back(ObservationLease{plain, 0, clock.now_seconds() - 1, "signal", nullptr});  // expired

  // All four tokens were visible, so all four are counted and queued, including the two that stay
  // registered.
  EXPECT_EQ(market->reset_discovery({held}), 4u);
  EXPECT_EQ(market->discovery_generation(), 1);
  EXPECT_THAT(market->registry().research_queue(), ElementsAre(older, leased, held, plain));
  EXPECT_THAT(registry_mints(), ElementsAre(held, leased));
  // A protected token stays but is hidden, while a leased one stays visible. That difference
  // decides what the next reset counts and what a later registration carries over.
  EXPECT_EQ(market->token_copy(held)->_discovery_hidden, true);
  EXPECT_FALSE(market->token_copy(leased)->_discovery_hidden.value_or(false));
  {
    std::lock_guard guard(market->lock);
    EXPECT_THAT(market->recorder().TEST_history_mints_locked(), UnorderedElementsAre(held, leased));
    EXPECT_EQ(market->trade_stream().find_stats_locked(plain), nullptr);
  }

  // A second reset counts only the visible (leased) token and queues nothing twice.
  EXPECT_EQ(market->reset_discovery({held}), 1u);
  EXPECT_EQ(market->registry().research_queue().size(), 4u);

  // The hidden token, registered again, starts over as new.
  clock.advance_ms(1000);
  // A visible mint registered again would keep its discovery time and status. This one was hidden
  // by the reset, so nothing of the old record may come through.
  market->_remember(token(held));
  const auto fresh = *market->token_copy(held);
  EXPECT_EQ(fresh.discovered_at, clock.now_ms());
  EXPECT_EQ(fresh._initial_price_pending, true);
  EXPECT_EQ(fresh.status, "Awaiting Scout inspection");
}

TEST_F(LiveMarketTest, ResearchTakesThirtyAtATimeEveryFiveSeconds) {
  std::vector<std::string> queued;
  for (int i = 0; i < 35; ++i) {
    queued.push_back(mint_of(200 + i));
  }
  market->registry().TEST_set_research_queue(queued);
  // Two pairs of the same mint, with the shallower one first, so the batch lookup has to choose by
  // liquidity and not by position.
  auto shallow = fields(queued[0]);
  shallow.liquidity_usd = 10;
  shallow.pair_address = "Shallow";
  auto deep = fields(queued[0]);
  deep.liquidity_usd = 5000;
  deep.pair_address = "Deep";
  deep.price_usd = 0.002;
  dex.reply("GET", "/tokens/v1/solana/.*",
            kit::FakeReply::json(kit::dex_batch_reply({kit::dex_pair(shallow), kit::dex_pair(deep)})));

  market->research_next_batch();
  auto asked = dex.requests("/tokens/v1/solana/.*");
  ASSERT_EQ(asked.size(), 1u);
  std::string joined;
  // The first 30 mints are expected in queue order, joined by commas without one at the front.
  for (int i = 0; i < 30; ++i) {
    joined += (i ? "," : "") + queued[static_cast<std::size_t>(i)];
  }
  EXPECT_EQ(asked[0].path, "/tokens/v1/solana/" + joined);
  // Mints without a pair leave the queue too; only the one with a pair is registered.
  EXPECT_EQ(market->registry().research_queue().size(), 5u);
  EXPECT_THAT(registry_mints(), ElementsAre(queued[0]));
  const auto record = *market->token_copy(queued[0]);
  EXPECT_EQ(record.pair, "Deep");
  EXPECT_EQ(record.price, 0.002);
  EXPECT_EQ(record.dex, "pumpswap");

  // One millisecond short of five seconds the call does nothing, not even for a queue that still
  // has entries; at exactly 5000 ms the last five are asked for.
  clock.advance_ms(4999);
  market->research_next_batch();
  EXPECT_EQ(dex.count("/tokens/v1/solana/.*"), 1u);
  clock.advance_ms(1);
  market->research_next_batch();
  EXPECT_EQ(dex.count("/tokens/v1/solana/.*"), 2u);
  EXPECT_THAT(market->registry().research_queue(), IsEmpty());
}

TEST_F(LiveMarketTest, FailedResearchFetchKeepsTheBatchQueued) {
  market->registry().TEST_set_research_queue({mint_of(300), mint_of(301)});
  dex.reply("GET", "/tokens/v1/solana/.*", kit::FakeReply::json(Json{{"error", "x"}}, 500));
  // The failure must not reach the caller, and the two mints stay in their order so that a later
  // call can try them again.
  market->research_next_batch();
  EXPECT_THAT(market->registry().research_queue(), ElementsAre(mint_of(300), mint_of(301)));
}

TEST_F(LiveMarketTest, ResearchResultOfAnOlderGenerationIsDropped) {
  // Registering a token and then resetting is how a mint gets into the research queue without the
  // test hook.
  market->_remember(token(mint_of(400)));
  market->reset_discovery();  // queues mint 400
  // The handler runs in the middle of the fetch and moves the generation on, so the reply for mint
  // 400 belongs to a generation that has passed by the time it arrives.
  dex.on("GET", "/tokens/v1/solana/.*", [this](const kit::RecordedRequest&) {
    // A reset lands while the fetch is in flight.
    market->_remember(token(mint_of(401)));
    market->reset_discovery();
    return kit::FakeReply::json(kit::dex_batch_reply({kit::dex_pair(fields(mint_of(400)))}));
  });
  market->research_next_batch();
  EXPECT_FALSE(market->token_copy(mint_of(400)).has_value());
  // The batch was not taken off the queue; the second reset appended its own token.
  EXPECT_THAT(market->registry().research_queue(), ElementsAre(mint_of(400), mint_of(401)));
}

// ---- construction and start -------------------------------------------------------------------

TEST_F(LiveMarketTest, ConstructorRestoresUnexpiredLeasedTokensAsStale) {
  // Filled before the market is built, because the constructor itself reads the leases.
  auto rows = std::make_unique<FakeLeases>();
  const double now_s = clock.now_seconds();
  // Only this row can be restored. The next one ran out a second ago, the third carries no saved
  // token, and the last one's mint is malformed.
  rows->rows.push_back({mint_of(500), now_s - 10, now_s + 60, "coverage",
                        Json{{"symbol", "KEEP"}, {"price", 0.3}, {"mint", "ignored"}, {"extra", 1}}});
  rows->rows.push_back({mint_of(501), now_s - 90, now_s - 1, "coverage", Json{{"symbol", "OLD"}}});
  rows->rows.push_back({mint_of(502), now_s - 10, now_s + 60, "signal", nullptr});
  rows->rows.push_back({"not a mint", now_s - 10, now_s + 60, "signal", Json{{"symbol", "BAD"}}});
  build(std::move(rows));

  EXPECT_THAT(registry_mints(), ElementsAre(mint_of(500)));
  // The mint comes from the lease and not from the saved token, whose own "mint" says something
  // else. The price returns but with a time of 0, so it cannot pass for a fresh quote, and the
  // untyped key is left behind.
  const auto restored = *market->token_copy(mint_of(500));
  EXPECT_EQ(restored.symbol, "KEEP");
  EXPECT_EQ(restored.price, 0.3);
  EXPECT_EQ(restored.price_updated_at, 0);
  EXPECT_EQ(restored.quote_validation_status, "awaiting");
  EXPECT_EQ(restored.status, "Restored observation; waiting for fresh data");
  EXPECT_EQ(restored.extra("extra"), nullptr);
}

TEST_F(LiveMarketTest, StartRunsOnceAndOnlyTheLoopsThatExist) {
  // Counted on the loop's thread and read on this one.
  std::atomic<int> runs{0};
  market->held_position_quotes_loop = [&](LoopSignal& signal) {
    ++runs;
    // A loop has to leave once `sleep_for` returns false; otherwise the reset below would wait for
    // it without end.
    while (signal.sleep_for(std::chrono::milliseconds(50))) {
    }
  };
  market->start();
  market->start();
  // Read while the market still exists, since the fake goes with it.
  EXPECT_EQ(helius->starts, 1);
  EXPECT_THAT(market->thread_names(), ElementsAre("held-position-quotes"));
  // A missing socket loop is not an error for `start()`; it is only noted as the trade stream's
  // last error.
  EXPECT_THAT(market->trade_stream().last_error(), ::testing::HasSubstr("not installed"));
  market.reset();  // stops and joins the loop
  // The thread has been joined by now, so the count is final: the second start did not launch
  // another loop.
  EXPECT_EQ(runs, 1);
}

TEST_F(LiveMarketTest, StartWithLaunchpadDiscoveryOffKeepsTheSocketClosed) {
  env.set("TAVRIN_PUMP_DISCOVERY_ENABLED", "False");
  // A loop is installed here, so the empty list of threads can only come from the setting.
  market->pump_socket_loop = [](LoopSignal&) {};
  market->start();
  EXPECT_THAT(market->thread_names(), IsEmpty());
  EXPECT_THAT(market->trade_stream().last_error(), ::testing::HasSubstr("disabled"));

  // The first market has already been started and a second start would do nothing, so the other
  // value needs a new one. The build also clears the loop, which is why it is assigned again.
  build();
  // Set after the build, so the value has to be looked up when the market starts. "TRUE" here and
  // "False" above also show that letter case does not matter.
  env.set("TAVRIN_PUMP_DISCOVERY_ENABLED", "TRUE");
  market->pump_socket_loop = [](LoopSignal&) {};
  market->start();
  EXPECT_THAT(market->thread_names(), ElementsAre("pump-socket"));
}

// What happened at shutdown, in order, shared by the fakes and outliving the market.
struct ShutdownLog {
  // Guards the adding only. The test reads the steps without it, once the market and its threads
  // are gone.
  std::mutex mutex;
  std::vector<std::string> steps;
  void add(std::string step) {
    std::lock_guard guard(mutex);
    steps.push_back(std::move(step));
  }
};

// A stream whose thread keeps reading the market until it is stopped, as a real stream client
// does when a trade arrives during shutdown.
class ReadingHelius : public HeliusStream {
 public:
  explicit ReadingHelius(std::shared_ptr<ShutdownLog> log) : log_(std::move(log)) {}
  // Calls `stop()` again, because a thread still joinable when its object goes would end the
  // program. After an earlier stop this adds no second entry to the log.
  ~ReadingHelius() override {
    stop();
    log_->add("helius destroyed");
  }
  // Has to be called before `start()`, as the thread uses the pointer without checking it. The
  // market is not owned here and must outlive the thread.
  void bind(const LiveMarket* market) { market_ = market; }
  void start() override {
    thread_ = std::thread([this] {
      while (!stopping_) {
        (void)market_->recent_events(5);
        (void)market_->tokens_copy();
      }
    });
  }
  // May be called more than once: the exchange lets only the first call write to the log, and the
  // join is skipped when the thread was never started or has already been joined. On return the
  // market is no longer being read.
  void stop() override {
    if (!stopping_.exchange(true)) {
      log_->add("helius stopped");
    }
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  bool enabled() const override { return true; }

 private:
  std::shared_ptr<ShutdownLog> log_;
  const LiveMarket* market_ = nullptr;
  // Written by the stopping thread while the reading thread polls it, hence atomic.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Has no thread of its own; it only notes when it is stopped and destroyed. Its destructor stops
// it too, so a market that forgot to stop it would show the wrong order in the log.
class LoggingHistoryWorker : public CandleHistoryWorker {
 public:
  explicit LoggingHistoryWorker(std::shared_ptr<ShutdownLog> log) : log_(std::move(log)) {}
  ~LoggingHistoryWorker() override {
    stop();
    log_->add("history destroyed");
  }
  void start() override {}
  void stop() override {
    if (!stopped_) {
      stopped_ = true;
      log_->add("history stopped");
    }
  }

 private:
  std::shared_ptr<ShutdownLog> log_;
  bool stopped_ = false;
};

// The history worker and the stream thread must be stopped before any sub-object goes: the
// stream thread reads the event list and registry, which are torn down first otherwise (the
// sanitizer builds also report that read).
TEST_F(LiveMarketTest, ShutdownStopsTheWorkerThreadsBeforeAnySubObjectGoes) {
  // Whether a read falls into the teardown depends on timing, so several rounds give a wrong order
  // more chances to show.
  for (int round = 0; round < 10; ++round) {
    auto log = std::make_shared<ShutdownLog>();
    LiveMarketOptions options = market_options();
    // The market takes over the stream, and this pointer is kept only to bind it, which has to
    // wait until the market exists.
    auto* stream = kit::install(options.helius_data, std::make_unique<ReadingHelius>(log));
    kit::install(options.ohlcv, std::make_unique<LoggingHistoryWorker>(log));
    open_market(std::move(options));
    market->held_position_quotes_loop = nullptr;
    market->market_history_maintenance_loop = nullptr;
    market->discovery_loop = nullptr;
    market->pump_socket_loop = nullptr;
    // Must come between building and starting: before there is no market to point to, and
    // afterwards the thread is already using the pointer.
    stream->bind(market.get());
    market->start();
    market.reset();
    // Both stops have to come before either destruction, and each "stopped" may appear only once
    // although the destructors stop again.
    EXPECT_THAT(log->steps, testing::ElementsAre("history stopped", "helius stopped", "helius destroyed",
                                                 "history destroyed"))
        << "round " << round;
  }
}

// Tokens leave the registry all the time (idle ones are dropped, a discovery reset keeps only
// the protected ones); the quote state of a token that left must go with it, or the validator
// and the audit marks grow with every token ever seen.
TEST_F(LiveMarketTest, ATokenThatLeavesTakesItsQuoteStateWithIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string& kept)> drop;
  };
  const std::vector<Case> cases{
      {"idle tokens dropped",
       [&](const std::string& kept) {
         // The cutoff lies one millisecond ahead of now, so every record with a time counts as
         // idle and only the keep rule saves one. The limit of 100 is far above the number of
         // tokens.
         market->drop_idle_tokens(clock.now_ms() + 1, [&](const std::string& mint) { return mint == kept; }, 100);
       }},
      {"discovery reset", [&](const std::string& kept) { market->reset_discovery({kept}); }},
  };
  int index = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New mints for each case, since the market is shared and the token kept in the first case is
    // still registered in the second.
    const std::string gone = mint_of(index++), kept = mint_of(index++);
    for (const std::string& mint : {gone, kept}) {
      TokenRecord record = token(mint);
      record.discovered_at = clock.now_ms() - 1000;
      market->_remember(record);
      // Gives each token quote state in two places, the time of its last quote write and the
      // validator. Both are checked before and after the drop.
      market->_record_price(mint, 0.002, clock.now_ms());
    }
    // Without state to begin with, the checks after the drop would pass without proving anything.
    ASSERT_TRUE(market->recorder().last_quote_write(gone).has_value());
    {
      std::lock_guard guard(market->lock);
      ASSERT_TRUE(market->recorder().validator_locked().pending(gone) ||
                  market->recorder().validator_locked().accepted(gone));
    }
    // The lambda limits the lock to this one read, so it is free again when the drop runs.
    const std::size_t before = [&] {
      std::lock_guard guard(market->lock);
      return market->recorder().validator_locked().size();
    }();

    c.drop(kept);

    EXPECT_FALSE(market->recorder().last_quote_write(gone).has_value());
    EXPECT_TRUE(market->recorder().last_quote_write(kept).has_value());
    std::lock_guard guard(market->lock);
    QuoteValidator& validator = market->recorder().validator_locked();
    EXPECT_FALSE(validator.pending(gone) || validator.accepted(gone));
    EXPECT_TRUE(validator.pending(kept) || validator.accepted(kept));
    // The size is compared as well, to catch entries that the look-ups by mint would not show.
    EXPECT_LT(validator.size(), before);
  }
}

// The idle-token check keeps what its last walk learned and walks again only when a record
// could be past the cutoff; what leaves must be what a plain walk of the registry would drop
// at every call, through records written meanwhile by every writing way in, the caller's kept
// mints changing, the limit and a discovery reset.
TEST_F(LiveMarketTest, IdleTokensDroppedAreThoseAWalkOfTheRegistryFinds) {
  using Keep = std::set<std::string, std::less<>>;
  const int64_t t = clock.now_ms();
  // The plain walk: the first `limit` records in registry order with a last data time
  // before the cutoff whose mint is not kept.
  const std::function<std::vector<std::string>(int64_t, const Keep&, std::size_t)> walk =
      [&](int64_t cutoff, const Keep& keep, std::size_t limit) {
    std::vector<std::string> out;
    std::lock_guard guard(market->lock);
    // Goes through a const view because the writing iteration would stamp every record. The market
    // would then have a reason to look again each time, and its shortcut would go untested.
    for (const TokenRecord& record : std::as_const(*market).tokens_locked()) {
      // Checked before the record is looked at, so a limit of 0 gives an empty list.
      if (out.size() >= limit) {
        break;
      }
      // Takes the first time that is present and not the latest one: a record with old market data
      // counts as old even if its price is newer.
      const std::optional<int64_t> seen = record.market_data_updated_at ? record.market_data_updated_at
                                          : record.price_updated_at     ? record.price_updated_at
                                                                        : record.discovered_at;
      // A time equal to the cutoff is not idle yet, and a record with no time at all is passed
      // over.
      if (seen && *seen < cutoff && !keep.contains(record.mint.str())) {
        out.push_back(record.mint);
      }
    }
    return out;
  };
  // A local struct cannot use the fixture's members, so they are passed in. The market is held as
  // a reference to the owning pointer and therefore follows when a case gets a new market.
  struct Script {
    std::unique_ptr<LiveMarket>& market;
    const std::function<std::vector<std::string>(int64_t, const Keep&, std::size_t)>& walk;
    const std::function<std::vector<std::string>()>& mints;
    int step = 0;

    static std::string mint(const std::string& name) { return kit::numbered_mint("Idle" + name, 1); }
    // Puts the record straight into the registry, because registering it would fill in a missing
    // discovery time and the case of a record without any time could not be made.
    void add(const std::string& name, std::optional<int64_t> seen) {
      TokenRecord record = token(mint(name));
      record.discovered_at = seen;
      std::lock_guard guard(market->lock);
      market->tokens_locked().put(std::move(record));
    }
    void found(const std::string& name, int64_t seen) {  // the writing `find`
      std::lock_guard guard(market->lock);
      // Sets the time that is looked at first, so it overrides the discovery time given in `add`.
      // The name must have been added before, as the result is not checked.
      market->tokens_locked().find(mint(name))->market_data_updated_at = seen;
    }
    void walked(const std::string& name, int64_t seen) {  // the writing iteration
      std::lock_guard guard(market->lock);
      for (TokenRecord& record : market->tokens_locked()) {
        if (record.mint == mint(name)) {
          record.price_updated_at = seen;
        }
      }
    }
    void copied(const std::string& from, const std::string& name, int64_t seen) {  // a copy put as a new mint
      std::lock_guard guard(market->lock);
      // This look-up is a writing one as well, so the source record gets a new stamp too, although
      // only the copy is changed.
      TokenRecord copy = *market->tokens_locked().find(mint(from));
      copy.mint = mint(name);
      copy.market_data_updated_at = seen;
      market->tokens_locked().put(std::move(copy));
    }
    void drop(int64_t cutoff, const Keep& kept_names, std::size_t limit, const std::vector<std::string>& names) {
      SCOPED_TRACE("drop " + std::to_string(++step));
      Keep keep;
      for (const std::string& name : kept_names) {
        keep.insert(mint(name));
      }
      std::vector<std::string> expected;
      for (const std::string& name : names) {
        expected.push_back(mint(name));
      }
      // Compares the plain walk with the names written in the case first, so a mistake in the
      // script shows up as such. It has to run before the drop, which changes the registry.
      ASSERT_EQ(walk(cutoff, keep, limit), expected);
      const std::vector<std::string> before = mints();
      const std::size_t count = market->drop_idle_tokens(
          cutoff, [&](const std::string& m) { return keep.contains(m); }, limit);
      const std::vector<std::string> after = mints();
      std::vector<std::string> gone;
      // Works out what left by comparing the lists before and after, in registry order, so it does
      // not rely on the count the market reports; that is checked separately.
      std::copy_if(before.begin(), before.end(), std::back_inserter(gone),
                   [&](const std::string& m) { return std::find(after.begin(), after.end(), m) == after.end(); });
      EXPECT_EQ(gone, expected);
      EXPECT_EQ(count, expected.size());
    }
  };
  // Kept as a named function object because the script holds a reference to it; a temporary made
  // in the script's initializer would not be a dependable target for one.
  const std::function<std::vector<std::string>()> mints = [&] { return registry_mints(); };
  struct Case {
    const char* name;
    std::function<void(Script&)> run;
  };
  const std::vector<Case> cases{
      {"a record found for writing turns idle",
       [&](Script& s) {
         s.add("a", t);
         s.add("b", t);
         s.add("c", t);
         // A first call that finds nothing gives the market something to remember. The write that
         // follows must make it look again, since t - 500 lies before the cutoff of t - 100.
         s.drop(t - 100, {}, 200, {});
         s.found("b", t - 500);
         s.drop(t - 100, {}, 200, {"b"});
         s.drop(t - 100, {}, 200, {});
       }},
      {"a record written in the iteration turns idle",
       [&](Script& s) {
         s.add("a", t);
         s.add("b", t);
         s.drop(t - 100, {}, 200, {});
         s.walked("a", t - 500);
         s.drop(t - 100, {}, 200, {"a"});
       }},
      {"a copy with an old time is put as a new mint",
       [&](Script& s) {
         s.add("a", t);
         s.drop(t - 100, {}, 200, {});
         s.found("a", t);  // the copy carries a stamp drawn after the last walk
         s.copied("a", "b", t - 500);
         s.drop(t - 100, {}, 200, {"b"});
       }},
      {"the cutoff passes the earliest time with nothing written",
       [&](Script& s) {
         s.add("a", t - 300);
         s.add("b", t - 100);
         s.add("c", t);
         // Nothing is written between these calls; only the cutoff moves. At t - 200 the record at
         // t - 300 goes and the one at t - 100 stays, and at t - 50 that one goes too.
         s.drop(t - 400, {}, 200, {});
         s.drop(t - 200, {}, 200, {"a"});
         s.drop(t - 200, {}, 200, {});
         s.drop(t - 50, {}, 200, {"b"});
       }},
      {"a kept idle record is dropped once no longer kept",
       [&](Script& s) {
         s.add("a", t - 500);
         s.add("b", t - 500);
         s.add("c", t);
         // The idle records are held back only by the caller's keep rule, so the market must
         // remember that they are idle: no write will announce the change when the rule lets go of
         // them.
         s.drop(t - 100, {"a", "b"}, 200, {});
         s.drop(t - 100, {"a", "b"}, 200, {});
         s.drop(t - 100, {"a"}, 200, {"b"});
         s.drop(t - 100, {}, 200, {"a"});
       }},
      {"a kept record written fresh stays after it is no longer kept",
       [&](Script& s) {
         s.add("a", t - 500);
         s.add("b", t);
         s.drop(t - 100, {"a"}, 200, {});
         // The fresh time has to replace what was remembered about this record while it was kept;
         // otherwise the next call would drop it on the strength of its old time.
         s.found("a", t);
         s.drop(t - 100, {}, 200, {});
         s.found("a", t - 500);
         s.drop(t - 100, {}, 200, {"a"});
       }},
      {"more idle records than the limit leave in registry order, a limit at a time",
       [&](Script& s) {
         s.add("a", t - 500);
         s.add("b", t);
         s.add("c", t - 500);
         s.add("d", t - 500);
         s.add("e", t - 500);
         // The kept "c" does not use up the limit, so the two that leave are "a" and "d", and "e"
         // waits for the next call even though the cutoff stays the same.
         s.drop(t - 100, {"c"}, 2, {"a", "d"});
         s.drop(t - 100, {"c"}, 2, {"e"});
         s.drop(t - 100, {"c"}, 2, {});
         // With a limit of 0 nothing may leave, but "c" is idle and no longer kept, so the market
         // must not conclude from this call that nothing is left to drop.
         s.drop(t - 100, {}, 0, {});
         s.drop(t - 100, {}, 2, {"c"});
       }},
      {"a record without any time is never idle",
       [&](Script& s) {
         s.add("a", std::nullopt);
         s.add("b", t);
         s.drop(t + 1000, {}, 200, {"b"});
         s.drop(t + 1000, {}, 200, {});
         // Gaining its first time makes the record eligible: t lies before the cutoff of t + 1000.
         s.found("a", t);
         s.drop(t + 1000, {}, 200, {"a"});
       }},
      {"a discovery reset between the calls",
       [&](Script& s) {
         s.add("a", t - 500);
         s.add("b", t);
         s.add("c", t);
         s.drop(t - 100, {"a"}, 200, {});
         // The reset replaces the registry and drops "c". The two protected records keep their
         // times, so "a" is still idle afterwards and whatever was remembered about the old
         // registry must not hide it.
         market->reset_discovery({Script::mint("a"), Script::mint("b")});
         s.drop(t - 100, {"a"}, 200, {});
         s.drop(t - 100, {}, 200, {"a"});
         s.drop(t + 1000, {}, 200, {"b"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty registry and from a market that has not remembered anything
    // yet.
    build();
    Script script{market, walk, mints};
    c.run(script);
  }
}

}  // namespace
}  // namespace live_market_test
}  // namespace tavrin
