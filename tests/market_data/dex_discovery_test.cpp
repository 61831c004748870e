/*
 * Drives the market's discovery work against fake DexScreener and CoinGecko services and a clock
 * moved by hand: feed rows become hints, hints become registry records with events, and batch
 * replies then price those records. Most tests script the replies, run one pass directly and read
 * back the registry, events, feed counts, cursors and error texts. The market carries poll times,
 * cursors and earlier replies from pass to pass, so the order of replies, clock moves and passes
 * inside a test decides its result. Manual refresh, the top-30 snapshot, the scoring functions and
 * the reply digest are covered too.
 */
#include "market_data/dex_discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kit/canned_replies.h"
#include "kit/fake_dexscreener_feeds.h"
#include "kit/fake_service.h"
#include "kit/market_fixture.h"
#include "market_data/live_market.h"
#include "platform/http_client.h"

namespace tavrin {
namespace dex_discovery_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using kit::DexFeed;

// The fixture's clock starts here, in milliseconds, and moves only through advance_ms, so
// timestamps can be expected exactly, such as T0 + 15001 after moves of 15000 and 1.
constexpr int64_t T0 = 1'700'000'000'000;

// Different numbers stand for different mints within a test. Tests reuse numbers freely, because
// SetUp opens a market for each of them.
std::string mint_of(int index) { return kit::numbered_mint("Disc", index); }

Json profile(const std::string& mint, const std::string& chain = "solana") { return kit::dex_profile(mint, chain); }

// Only the mint, price and liquidity vary here. The other fields keep the kit's defaults, which is
// where the enrichment test gets symbol "TEST", volume 60000 and dex "pumpswap" from.
Json pair_of(const std::string& mint, double price, double liquidity) {
  kit::DexPairFields fields;
  fields.mint = mint;
  fields.price_usd = price;
  fields.liquidity_usd = liquidity;
  return kit::dex_pair(fields);
}

// A Helius stream that opens nothing and reports itself enabled from a plain flag. It is off by
// default; the manual refresh test turns it on to have a Helius price kept.
class FakeHelius : public HeliusStream {
 public:
  bool on = false;
  void start() override {}
  void stop() override {}
  bool enabled() const override { return on; }
};

class DiscoveryTest : public kit::MarketTest<kit::FakeDexScreener> {
 protected:
  // The clock, the service addresses and the options are all set before open_market. `helius` is a
  // plain pointer to the fake placed in the options, taken before they are moved into the market.
  void SetUp() override {
    clock.set_ms(T0);
    env.set("TAVRIN_COINGECKO_URL", gecko.base_url());
    env.set("TAVRIN_PUMP_LAUNCHPAD_URL", "https://launchpad.example");
    LiveMarketOptions options = market_options();
    helius = kit::install<FakeHelius>(options.helius_data);
    open_market(std::move(options));
  }

  // Puts a record straight into the registry without any feed. The names "OLD" and "Old name" are
  // markers: a test can tell from them whether a later step overwrote the record or left it alone.
  void add_token(const std::string& mint) {
    TokenRecord record;
    record.mint = mint;
    record.symbol = "OLD";
    record.name = "Old name";
    market->_remember(std::move(record));
  }

  // Keeps the order of recent_events. The repeated-reply test relies on this, taking the entries
  // from an earlier size onward as the ones its latest cycle added.
  std::vector<Json> new_token_events() {
    std::vector<Json> out;
    for (const auto& event : market->recent_events()) {
      if (event.value("type", "") == "new_token") {
        out.push_back(event);
      }
    }
    return out;
  }

  // Lists the mints in registry order, the order that the enrichment window walks. Tests therefore
  // index into this list to say which mints a pass should ask for.
  std::vector<std::string> registry_mints() {
    std::vector<std::string> out;
    for (const auto& record : market->tokens_copy()) {
      out.push_back(record.mint);
    }
    return out;
  }

  // A missing mint is recorded as a failure, but the test goes on with a blank record, so the
  // field checks after the call never read an empty optional.
  TokenRecord record(const std::string& mint) {
    auto copy = market->token_copy(mint);
    EXPECT_TRUE(copy.has_value()) << mint;
    return copy.value_or(TokenRecord{});
  }

  kit::FakeCoinGecko gecko;
  FakeHelius* helius = nullptr;
};

// ---- the fetcher ------------------------------------------------------------------------------

TEST_F(DiscoveryTest, FetchParsesJsonWithItsUserAgentAndRaisesEveryFailure) {
  kit::FakeService service;
  service.reply("GET", "/ok", kit::FakeReply::json(Json{{"a", 1}}));
  service.reply("GET", "/list", kit::FakeReply::json(Json::array({1, 2})));
  service.reply("GET", "/status", kit::FakeReply::json(Json{{"error", "busy"}}, 503));
  service.reply("GET", "/text", kit::FakeReply::text("<html>"));
  // The bytes 0xff 0xfe are not valid UTF-8. The reply has status 200, a JSON content type and
  // balanced brackets, so only the check of the text itself can refuse it.
  service.reply("GET", "/utf8", kit::FakeReply::text("[\"\xff\xfe\"]", 200, "application/json"));

  EXPECT_EQ(market->_fetch(service.base_url() + "/ok"), (Json{{"a", 1}}));
  EXPECT_EQ(market->_fetch(service.base_url() + "/list"), Json::array({1, 2}));
  EXPECT_EQ(service.requests("/ok").at(0).header("user-agent"), "Tavrin/2.0");

  struct Case {
    std::string url;
    std::string kind;
  };
  // The 503 reply carries well-formed JSON and must still raise for its status, so a body that
  // parses does not excuse a failing status.
  const std::vector<Case> failures = {
      {service.base_url() + "/status", "HTTPError"},
      {service.base_url() + "/text", "JSONDecodeError"},
      {service.base_url() + "/utf8", "JSONDecodeError"},
      {"http://127.0.0.1:" + std::to_string(kit::closed_port()) + "/x", "ConnectionError"},
  };
  for (const auto& c : failures) {
    try {
      market->_fetch(c.url);
      ADD_FAILURE() << c.url << " did not raise";
    } catch (const std::exception& error) {
      // Failures are compared by kind name, not by C++ type. The same names reach the stored error
      // texts, as in "HTTPError: HTTP 429" in the top-30 test.
      EXPECT_EQ(kind_name_of(error), c.kind) << c.url;
    }
  }
}

// ---- the feed pass ----------------------------------------------------------------------------

TEST_F(DiscoveryTest, MintNamedByTwoFeedsIsRegisteredOnceWithTheEarlierFeedsSource) {
  // The overlap is the point: `a` is in recent_updates, boosts and top_boosts, `b` in boosts and
  // search, `c` in search alone. Feed order decides the source, so `a` goes to recent_updates and
  // `b` to boosts.
  const std::string a = mint_of(1), b = mint_of(2), c = mint_of(3);
  dex.feed(DexFeed::RecentUpdates, Json::array({profile(a)}));
  dex.feed(DexFeed::Boosts, Json::array({kit::dex_boost(b), kit::dex_boost(a)}));
  dex.feed(DexFeed::TopBoosts, Json::array({kit::dex_boost(a)}));
  // The search answer is tied to the query "pump", the first one a new market sends.
  dex.search("pump", {pair_of(b, 0.1, 10), pair_of(c, 0.1, 10)});

  ASSERT_TRUE(market->_discovery_cycle());

  const auto events = new_token_events();
  ASSERT_EQ(events.size(), 3u);
  // Keyed by mint, the map would hide a repeated event, so the count of three is asserted before
  // it is filled.
  std::map<std::string, std::string> sources;
  for (const auto& event : events) {
    sources[event.at("mint").get<std::string>()] = event.at("source").get<std::string>();
  }
  EXPECT_EQ(sources[a], "DexScreener recent_updates");
  EXPECT_EQ(sources[b], "DexScreener boosts");
  EXPECT_EQ(sources[c], "DexScreener search");
  EXPECT_THAT(registry_mints(), ElementsAre(a, b, c));
  // Every Solana row counts, repeats included.
  EXPECT_EQ(market->discovery().sources(),
            (Json{{"profiles", 0}, {"recent_updates", 1}, {"boosts", 2}, {"top_boosts", 1}, {"search", 2}}));
  EXPECT_EQ(market->discovery().error(), "");

  // The next pass finds nothing new and announces nothing again.
  clock.advance_ms(16000);
  // 16 seconds is past the 15 second wait, so a second feed pass is due. With a shorter step the
  // unchanged event count would prove nothing.
  ASSERT_TRUE(market->_discovery_cycle());
  EXPECT_EQ(new_token_events().size(), 3u);
}

TEST_F(DiscoveryTest, FeedRowsMatchTheChainInAnyCaseWhileSearchPairsMatchExactly) {
  struct Row {
    Json row;
    bool counted;
  };
  const std::vector<Row> rows = {
      {profile(mint_of(10), "Solana"), true},
      {profile(mint_of(11), "SOLANA"), true},
      {profile(mint_of(12), "ethereum"), false},
      {Json{{"chainId", "solana"}, {"description", "no address"}}, false},
      {Json{{"chainId", "solana"}, {"tokenAddress", "0OIl-not-base58-at-all-0OIl-0OIl"}}, false},
      {Json{{"chainId", "solana"}, {"tokenAddress", "../../admin?x=1"}}, false},
      {Json("a bare string"), false},
  };
  Json feed = Json::array();
  for (const auto& row : rows) {
    feed.push_back(row.row);
  }
  dex.feed(DexFeed::Profiles, feed);
  kit::DexPairFields capital;
  capital.mint = mint_of(20);
  capital.chain_id = "Solana";
  kit::DexPairFields exact;
  exact.mint = mint_of(21);
  // The same spelling, "Solana", that a feed row may use is refused on a search pair, so just one
  // of these two pairs is counted.
  dex.search("pump", {kit::dex_pair(capital), kit::dex_pair(exact)});

  const auto hints = market->_dex_discovery_profiles();
  std::vector<std::string> hinted;
  for (const auto& hint : hints) {
    hinted.push_back(hint.at("tokenAddress").get<std::string>());
  }
  EXPECT_THAT(hinted, ElementsAre(mint_of(10), mint_of(11), mint_of(21)));
  EXPECT_EQ(market->discovery().sources().at("profiles"), 2);
  EXPECT_EQ(market->discovery().sources().at("search"), 1);
  // A hint keeps the provider's row whole and names its feed.
  EXPECT_EQ(hints.at(0).at("chainId"), "Solana");
  EXPECT_EQ(hints.at(0).at("links").size(), 2u);
  EXPECT_EQ(hints.at(0).at("discovery_source"), "DexScreener profiles");
  // A search hit has no profile row behind it, so its hint is put together from the pair: chain,
  // mint, link and source. With no description in it, token_skeleton would name such a token
  // "Solana token".
  EXPECT_EQ(hints.at(2), (Json{{"chainId", "solana"},
                               {"tokenAddress", mint_of(21)},
                               {"url", kit::dex_pair(exact).at("url")},
                               {"discovery_source", "DexScreener search"}}));
}

TEST_F(DiscoveryTest, ReplyShapesAndFailingFeedsKeepTheirLastCount) {
  const std::string a = mint_of(30), b = mint_of(31), c = mint_of(32);
  dex.feed(DexFeed::Profiles, profile(a));                                          // one object
  dex.feed(DexFeed::RecentUpdates, Json{{"data", Json::array({profile(b)})}});      // wrapped list
  dex.feed(DexFeed::Boosts, Json{{"profiles", Json::array({kit::dex_boost(c)})}});  // wrapped list
  dex.feed(DexFeed::TopBoosts, Json{{"schemaVersion", "1.0.0"}});                   // nothing in it
  dex.search_reply(kit::FakeReply::json(Json{{"schemaVersion", "1.0.0"}, {"pairs", nullptr}}));

  // Three reply shapes give one row each: a bare object, a list under "data" and a list under
  // "profiles". The object holding none of these counts as an empty reply, with count 0 and no
  // error.
  EXPECT_EQ(market->_dex_discovery_profiles().size(), 3u);
  EXPECT_EQ(market->discovery().sources(),
            (Json{{"profiles", 1}, {"recent_updates", 1}, {"boosts", 1}, {"top_boosts", 0}, {"search", 0}}));
  EXPECT_EQ(market->discovery().error(), "");

  dex.feed_reply(DexFeed::RecentUpdates, kit::FakeReply::json(Json{{"error", "rate limited"}}, 429));
  // Here the list key is present but holds text, and the next feed answers a bare number. Both
  // make the feed unavailable, unlike the object without a list in the first pass, which was
  // merely empty.
  dex.feed(DexFeed::Boosts, Json{{"profiles", "not a list"}});
  dex.feed(DexFeed::TopBoosts, Json(42));
  dex.search_reply(kit::FakeReply::text("upstream down", 502));

  const auto hints = market->_dex_discovery_profiles();
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_EQ(hints.at(0).at("tokenAddress"), a);
  // Failures are gathered, not raised: the pass goes on to the next feed and joins the names in
  // feed order with "; ". The working profiles feed still delivers its hint.
  EXPECT_EQ(market->discovery().error(),
            "recent_updates unavailable; boosts unavailable; top_boosts unavailable; search unavailable");
  // A failed feed leaves its count alone, so recent_updates and boosts still show 1 from the first
  // pass although neither gave a hint in this one. The counts are thus those of each feed's last
  // good reply.
  EXPECT_EQ(market->discovery().sources(),
            (Json{{"profiles", 1}, {"recent_updates", 1}, {"boosts", 1}, {"top_boosts", 0}, {"search", 0}}));
}

TEST_F(DiscoveryTest, ListFeedsKeepOnlyTheirNewRowsAndABrokenListAddsNothing) {
  const std::string a = mint_of(50), b = mint_of(51), c = mint_of(52), d = mint_of(53);
  dex.feed(DexFeed::Profiles, Json::array({profile(a), profile(b)}));
  // A later feed lists what an earlier one had: counted, not kept again, and its own new
  // row is kept in its place.
  dex.feed(DexFeed::RecentUpdates, Json::array({profile(b), profile(c), profile(a)}));
  // A list that breaks part way counts as unavailable and adds none of the rows before the fault.
  dex.feed_reply(DexFeed::Boosts, kit::FakeReply::text("[" + profile(d).dump() + ",", 200, "application/json"));
  // An empty list is a good reply, so top_boosts does not appear in the error text beside boosts.
  dex.feed(DexFeed::TopBoosts, Json::array());
  dex.search_reply(kit::FakeReply::json(Json{{"schemaVersion", "1.0.0"}, {"pairs", nullptr}}));

  const auto hints = market->_dex_discovery_profiles();
  std::vector<std::string> hinted;
  for (const auto& hint : hints) {
    hinted.push_back(hint.at("tokenAddress").get<std::string>());
  }
  EXPECT_THAT(hinted, ElementsAre(a, b, c));
  EXPECT_EQ(hints.at(2).at("discovery_source"), "DexScreener recent_updates");
  // Counting comes before duplicates are dropped: `b`, `c` and `a` give 3, though `c` alone was
  // new.
  EXPECT_EQ(market->discovery().sources().at("recent_updates"), 3);
  // A failure writes no count. In this test boosts has never had a good reply, so its key is
  // absent, where an earlier success would have left an old number.
  EXPECT_FALSE(market->discovery().sources().contains("boosts"));
  EXPECT_EQ(market->discovery().error(), "boosts unavailable");
}

// Pass after pass the feeds mostly send the replies they sent before; what a feed keeps still
// follows from its reply and from the mints the feeds before it named in the same pass, and a
// reply of the same length with other rows is another reply.
TEST_F(DiscoveryTest, EachPassKeepsWhatItsRepliesGiveWhateverTheLastPassRead) {
  const std::string a = mint_of(60), b = mint_of(61), c = mint_of(62), d = mint_of(63), e = mint_of(64);
  const auto list = [](std::initializer_list<std::string> mints) {
    Json rows = Json::array();
    for (const std::string& mint : mints) {
      rows.push_back(profile(mint));
    }
    return rows;
  };
  dex.feed(DexFeed::Profiles, list({a, b, c}));
  dex.feed(DexFeed::RecentUpdates, list({b, c}));
  dex.feed(DexFeed::Boosts, list({d}));
  dex.feed(DexFeed::TopBoosts, Json::array());
  dex.search_reply(kit::FakeReply::json(Json{{"schemaVersion", "1.0.0"}, {"pairs", nullptr}}));
  // Each step changes at most one feed and states the whole outcome, and a change stays in force
  // for the steps after it, so their order matters. The telling case is `c`: recent_updates sends
  // {b, c} throughout, yet gives `c` only while profiles does not name it. What is remembered of a
  // reply therefore cannot be reused without looking at the mints met earlier in the pass.
  const struct {
    const char* step;
    std::function<void()> make;
    std::vector<std::pair<std::string, std::string>> hints;  // (mint, feed) in order
    Json counts;
    std::string error;
  } steps[] = {
      {"first pass", [] {}, {{a, "profiles"}, {b, "profiles"}, {c, "profiles"}, {d, "boosts"}},
       Json{{"profiles", 3}, {"recent_updates", 2}, {"boosts", 1}, {"top_boosts", 0}, {"search", 0}}, ""},
      {"an earlier feed no longer names a later one's mint", [&] { dex.feed(DexFeed::Profiles, list({a, b})); },
       {{a, "profiles"}, {b, "profiles"}, {c, "recent_updates"}, {d, "boosts"}},
       Json{{"profiles", 2}, {"recent_updates", 2}, {"boosts", 1}, {"top_boosts", 0}, {"search", 0}}, ""},
      {"and names it again", [&] { dex.feed(DexFeed::Profiles, list({a, b, c})); },
       {{a, "profiles"}, {b, "profiles"}, {c, "profiles"}, {d, "boosts"}},
       Json{{"profiles", 3}, {"recent_updates", 2}, {"boosts", 1}, {"top_boosts", 0}, {"search", 0}}, ""},
      {"and no longer does", [&] { dex.feed(DexFeed::Profiles, list({a, b})); },
       {{a, "profiles"}, {b, "profiles"}, {c, "recent_updates"}, {d, "boosts"}},
       Json{{"profiles", 2}, {"recent_updates", 2}, {"boosts", 1}, {"top_boosts", 0}, {"search", 0}}, ""},
      {"a reply of the same length naming another mint", [&] { dex.feed(DexFeed::Boosts, list({e})); },
       {{a, "profiles"}, {b, "profiles"}, {c, "recent_updates"}, {e, "boosts"}},
       Json{{"profiles", 2}, {"recent_updates", 2}, {"boosts", 1}, {"top_boosts", 0}, {"search", 0}}, ""},
      {"a reply of the same length whose row is on another chain",
       [&] { dex.feed(DexFeed::Boosts, Json::array({profile(e, "ethers")})); },
       {{a, "profiles"}, {b, "profiles"}, {c, "recent_updates"}},
       Json{{"profiles", 2}, {"recent_updates", 2}, {"boosts", 0}, {"top_boosts", 0}, {"search", 0}}, ""},
      {"and on Solana again", [&] { dex.feed(DexFeed::Boosts, list({e})); },
       {{a, "profiles"}, {b, "profiles"}, {c, "recent_updates"}, {e, "boosts"}},
       Json{{"profiles", 2}, {"recent_updates", 2}, {"boosts", 1}, {"top_boosts", 0}, {"search", 0}}, ""},
      {"a feed fails", [&] { dex.feed_reply(DexFeed::RecentUpdates, kit::FakeReply::json(Json{{"error", "busy"}}, 429)); },
       {{a, "profiles"}, {b, "profiles"}, {e, "boosts"}},
       Json{{"profiles", 2}, {"recent_updates", 2}, {"boosts", 1}, {"top_boosts", 0}, {"search", 0}},
       "recent_updates unavailable"},
      {"and answers its old reply again", [&] { dex.feed(DexFeed::RecentUpdates, list({b, c})); },
       {{a, "profiles"}, {b, "profiles"}, {c, "recent_updates"}, {e, "boosts"}},
       Json{{"profiles", 2}, {"recent_updates", 2}, {"boosts", 1}, {"top_boosts", 0}, {"search", 0}}, ""},
  };
  for (const auto& step : steps) {
    step.make();
    // The pass that meets a changed reply, and the one after it that meets the same replies.
    const std::vector<Json> first = market->_dex_discovery_profiles();
    // No clock move is needed between the two reads: the 15 second wait belongs to
    // _discovery_cycle, and this call asks the feeds whenever it is made.
    const std::vector<Json> again = market->_dex_discovery_profiles();
    std::vector<std::pair<std::string, std::string>> hinted;
    for (const Json& hint : first) {
      // Cuts the common prefix off the source, so "DexScreener boosts" is compared as "boosts",
      // the short form used in the table.
      hinted.emplace_back(hint.at("tokenAddress").get<std::string>(),
                          hint.at("discovery_source").get<std::string>().substr(std::string("DexScreener ").size()));
    }
    EXPECT_EQ(hinted, step.hints) << step.step;
    EXPECT_EQ(again, first) << step.step;
    // Both lengths bound the loop because the comparison above does not stop the test when it
    // fails; with differing lengths, one of the two lists would otherwise be read past its end.
    for (std::size_t i = 0; i < first.size() && i < step.hints.size(); ++i) {
      // Rebuilds the complete row that the feed sent and adds the source, so a hint taken from a
      // repeated reply may not have lost or changed any field.
      Json whole = profile(step.hints[i].first);
      whole["discovery_source"] = "DexScreener " + step.hints[i].second;
      EXPECT_EQ(first[i], whole) << step.step;
    }
    EXPECT_EQ(market->discovery().sources(), step.counts) << step.step;
    EXPECT_EQ(market->discovery().error(), step.error) << step.step;
  }
}

// A repeated reply's kept rows are built only for mints the registry lacks: what the loop
// registers from a reply it read before must be what it registered when the reply was new.
TEST_F(DiscoveryTest, ARepeatedReplyRegistersWhatItsFirstReadingRegistered) {
  const std::string a = mint_of(70), b = mint_of(71), c = mint_of(72), d = mint_of(73), e = mint_of(74);
  // Gives the row its own description and icon, which become the record's name and image. Rows
  // made by plain profile() all register as "A test token", so they could not show which row was
  // used.
  const auto described = [](const std::string& mint, const std::string& description) {
    Json row = profile(mint);
    row["description"] = description;
    row["icon"] = "https://cdn.example/" + mint + ".png";
    return row;
  };
  // `d` with its address written with escapes: where the mint is cannot be read off the text.
  const std::string escaped_d =
      "[{\"chainId\":\"solana\",\"tokenAddress\":\"\\u0044" + d.substr(1) + "\",\"description\":\"Escaped\"}]";
  // `b` is named twice: by profiles with the name "Coin B" and by recent_updates with the default
  // text. A record called "Coin B" therefore shows that the earlier feed's row was the one used.
  dex.feed(DexFeed::Profiles, Json::array({described(a, "Coin A"), described(b, "Coin B")}));
  dex.feed(DexFeed::RecentUpdates, Json::array({profile(b), described(c, "Coin C")}));
  dex.feed(DexFeed::TopBoosts, Json::array({profile(d)}));
  dex.search_reply(kit::FakeReply::json(Json{{"schemaVersion", "1.0.0"}, {"pairs", nullptr}}));

  // What one cycle registered: each new record's mint, name, links and event source.
  using Registered = std::vector<std::vector<std::string>>;
  // Runs one full cycle over a registry cut down to the kept mints and returns what it registered.
  // Without the reset, the mints of the previous cycle would be known already and nothing would be
  // registered.
  const auto cycle = [&](const std::set<std::string, std::less<>>& kept) {
    market->reset_discovery(kept);
    // Taken after the reset and before the cycle, so that the loop below sees only the events this
    // cycle added.
    const std::size_t before = new_token_events().size();
    // The poll time may stand from the cycle before; 16 seconds makes the feed pass due again.
    clock.advance_ms(16000);
    EXPECT_TRUE(market->_discovery_cycle());
    Registered out;
    const std::vector<Json> events = new_token_events();
    for (std::size_t i = before; i < events.size(); ++i) {
      const std::string mint = events[i].at("mint").get<std::string>();
      const TokenRecord made = record(mint);
      // The name goes in twice, once from the record and once from the event, so the two must
      // agree. An absent link or image becomes an empty string, which is how the expected rows
      // write it.
      out.push_back({mint, made.name.value_or(""), made.url.value_or(""), made.image.value_or(""),
                     events[i].at("source").get<std::string>(), events[i].at("name").get<std::string>()});
    }
    return out;
  };
  // Builds the expected entry for an ordinary profile row. Such a row brings its own https link,
  // so the record keeps the DexScreener page and not the launchpad page.
  const auto row_of = [](const std::string& mint, const std::string& name, const std::string& image,
                         const std::string& feed) {
    return std::vector<std::string>{mint, name, "https://dexscreener.com/solana/" + mint, image,
                                    "DexScreener " + feed, name};
  };
  const std::string icon_a = "https://cdn.example/" + a + ".png", icon_b = "https://cdn.example/" + b + ".png",
                    icon_c = "https://cdn.example/" + c + ".png", icon_test = "https://cdn.example.invalid/icon.png";
  // The escaped row has no link and no icon: the link falls back to the launchpad address from
  // SetUp followed by "/coin/" and the mint, and the image stays empty. Its source is boosts,
  // which is read before top_boosts.
  const std::vector<std::string> escaped_row = {d, "Escaped", "https://launchpad.example/coin/" + d, "",
                                                "DexScreener boosts", "Escaped"};
  using Hints = std::vector<std::pair<std::string, std::string>>;  // (mint, source) in order
  const auto hints_of = [](const std::vector<Json>& hints) {
    Hints out;
    for (const Json& hint : hints) {
      out.emplace_back(hint.at("tokenAddress").get<std::string>(), hint.at("discovery_source").get<std::string>());
    }
    return out;
  };
  const Hints first_hints = {{a, "DexScreener profiles"}, {b, "DexScreener profiles"},
                             {c, "DexScreener recent_updates"}, {d, "DexScreener top_boosts"}};
  // Once profiles names `c` as well, the same four mints come back in the same order, and only the
  // source of `c` moves from recent_updates to profiles.
  const Hints named_again = {{a, "DexScreener profiles"}, {b, "DexScreener profiles"},
                             {c, "DexScreener profiles"}, {d, "DexScreener top_boosts"}};
  const Hints escaped = {{a, "DexScreener profiles"}, {b, "DexScreener profiles"}, {c, "DexScreener profiles"},
                         {d, "DexScreener boosts"}};
  Hints escaped_then_new = escaped;
  escaped_then_new.emplace_back(e, "DexScreener top_boosts");
  // `hints` and `registered` differ on purpose. A feed pass returns a mint even when it is in the
  // registry, so the second step still expects four hints, while its cycle registers just `b` and
  // `d` because `a` and `c` are kept. A kept mint was registered by the step before. Feed changes
  // carry over from step to step.
  const struct {
    const char* step;
    std::function<void()> make;
    Hints hints;                              // of a pass over the replies
    std::set<std::string, std::less<>> kept;  // registered (hidden) when the cycle runs
    Registered registered;
  } steps[] = {
      {"first replies", [] {}, first_hints, {},
       {row_of(a, "Coin A", icon_a, "profiles"), row_of(b, "Coin B", icon_b, "profiles"),
        row_of(c, "Coin C", icon_c, "recent_updates"), row_of(d, "A test token", icon_test, "top_boosts")}},
      {"some of the kept mints still registered", [] {}, first_hints, {a, c},
       {row_of(b, "Coin B", icon_b, "profiles"), row_of(d, "A test token", icon_test, "top_boosts")}},
      {"a row's text changes", [&] { dex.feed(DexFeed::Profiles, Json::array({described(a, "Coin A2"), described(b, "Coin B")})); },
       first_hints, {}, {row_of(a, "Coin A2", icon_a, "profiles"), row_of(b, "Coin B", icon_b, "profiles"),
            row_of(c, "Coin C", icon_c, "recent_updates"), row_of(d, "A test token", icon_test, "top_boosts")}},
      {"an earlier feed names a later feed's mint", [&] { dex.feed(DexFeed::Profiles, Json::array({described(a, "Coin A2"), described(b, "Coin B"), described(c, "Coin C3")})); },
       named_again, {b}, {row_of(a, "Coin A2", icon_a, "profiles"), row_of(c, "Coin C3", icon_c, "profiles"),
             row_of(d, "A test token", icon_test, "top_boosts")}},
      {"a mint written with escapes, named again by a later feed",
       [&] {
         dex.feed_reply(DexFeed::Boosts, kit::FakeReply::text(escaped_d, 200, "application/json"));
       },
       escaped, {}, {row_of(a, "Coin A2", icon_a, "profiles"), row_of(b, "Coin B", icon_b, "profiles"),
                     row_of(c, "Coin C3", icon_c, "profiles"), escaped_row}},
      // The escaped row's reply repeats: the later feed, read anew, must still find its mint met.
      {"a later feed changes after the escaped one", [&] { dex.feed(DexFeed::TopBoosts, Json::array({profile(d), profile(e)})); },
       escaped_then_new, {}, {row_of(a, "Coin A2", icon_a, "profiles"), row_of(b, "Coin B", icon_b, "profiles"),
                              row_of(c, "Coin C3", icon_c, "profiles"), escaped_row,
                              row_of(e, "A test token", icon_test, "top_boosts")}},
  };
  for (const auto& step : steps) {
    step.make();
    // The pass that reads the changed replies, then passes that meet them again.
    const std::vector<Json> fresh = market->_dex_discovery_profiles();
    EXPECT_EQ(hints_of(fresh), step.hints) << step.step;
    EXPECT_EQ(market->_dex_discovery_profiles(), fresh) << step.step;
    const Registered first = cycle(step.kept);
    // The second cycle starts from the same kept mints and meets the same replies, so equal
    // results show that a record does not depend on how often its reply has been read.
    const Registered again = cycle(step.kept);
    EXPECT_EQ(first, step.registered) << step.step;
    EXPECT_EQ(again, first) << step.step;
  }
}

TEST_F(DiscoveryTest, SearchCyclesThroughItsFourQueries) {
  for (int pass = 0; pass < 5; ++pass) {
    market->_dex_discovery_profiles();
  }
  EXPECT_THAT(dex.search_queries(), ElementsAre("pump", "pumpswap", "SOL", "USDC", "pump"));
  // The cursor counts passes and does not wrap: after five it is 5, while the query is picked by
  // the remainder, so the fifth pass (index 4, 4 % 4 = 0) is back at "pump".
  EXPECT_EQ(market->discovery().search_cursor(), 5);
}

// ---- registration -----------------------------------------------------------------------------

TEST(TokenSkeleton, NamesLinksAndDefaults) {
  const std::string mint = mint_of(40);
  const std::string long_text(200, 'x');
  // The name is cut at 90 characters, not bytes. An accented letter takes two bytes, so this text
  // is 93 bytes long and the expected name is 89 + 2 = 91. Cutting at 90 bytes would split the
  // first accented letter.
  const std::string accented = std::string(89, 'a') + "\xc3\xa9\xc3\xa9";  // 91 characters
  struct Case {
    Json hint;
    std::string name;
    std::string url;
    std::optional<std::string> image;
  };
  const std::string page = "https://launchpad.example/coin/" + mint;
  // Links and images are taken only in https form; a script link, a link with a space, an http
  // icon and a data icon are treated as absent. A refused link is replaced by the launchpad page,
  // a refused image by nothing. The description is kept as sent, markup included, so whoever
  // displays the name has to escape it.
  const std::vector<Case> cases = {
      {{{"tokenAddress", mint}}, "Solana token", page, std::nullopt},
      {{{"tokenAddress", mint}, {"description", ""}}, "Solana token", page, std::nullopt},
      {{{"tokenAddress", mint}, {"description", long_text}}, std::string(90, 'x'), page, std::nullopt},
      {{{"tokenAddress", mint}, {"description", accented}}, std::string(89, 'a') + "\xc3\xa9", page, std::nullopt},
      {{{"tokenAddress", mint}, {"description", "<b>Hi</b>"}, {"url", "https://dexscreener.com/solana/x"},
        {"icon", "https://cdn.example/i.png"}},
       "<b>Hi</b>", "https://dexscreener.com/solana/x", "https://cdn.example/i.png"},
      {{{"tokenAddress", mint}, {"url", "javascript:alert(1)"}, {"icon", "http://cdn.example/i.png"}},
       "Solana token", page, std::nullopt},
      {{{"tokenAddress", mint}, {"url", "https://evil.example/a b"}, {"icon", "data:image/png;base64,AAAA"}},
       "Solana token", page, std::nullopt},
  };
  for (const auto& c : cases) {
    const TokenRecord record = token_skeleton(c.hint, T0, "https://launchpad.example");
    EXPECT_EQ(record.mint, mint);
    EXPECT_EQ(record.name, c.name) << c.hint.dump();
    EXPECT_EQ(record.url, c.url) << c.hint.dump();
    EXPECT_EQ(record.image, c.image) << c.hint.dump();
    EXPECT_EQ(record.symbol, "?");
    EXPECT_EQ(record.dex, "Solana profile");
    EXPECT_EQ(record.price, 0.0);
    EXPECT_EQ(record.market_cap, 0.0);
    EXPECT_EQ(record.liquidity, 0.0);
    EXPECT_EQ(record.volume_24h_usd, 0.0);
    // The prices above are zero, but the pair and its creation time are empty: a new record has no
    // pool until enrichment finds one.
    EXPECT_FALSE(record.pair_created_at.has_value());
    EXPECT_FALSE(record.pair.has_value());
    EXPECT_EQ(record.status, "Awaiting Scout inspection");
    EXPECT_EQ(record.status_updated, T0);
  }
}

// A pass takes a reply of the same size and digest as the last one for the same reply, so any
// change of its text, wherever it is, must change the digest; the same text always gives the same.
TEST(ReplyDigest, EveryChangeOfATextChangesItsDigest) {
  std::string base;
  // Grows past 70000 bytes so that the text crosses 64 KiB, which is 65536 bytes; the change at
  // index 65537 then lies beyond that boundary.
  for (int i = 0; base.size() < 70000; ++i) {
    base += profile(mint_of(i)).dump() + ",";
  }
  // Writes 'x', or 'y' where an 'x' already stands, so the byte really changes whatever it was.
  // Otherwise a case could compare the text with itself.
  const auto changed = [&](std::size_t at) {
    std::string text = base;
    text[at] = text[at] == 'x' ? 'y' : 'x';
    return text;
  };
  // The length and the set of bytes stay the same and only their order changes, which a plain sum
  // over the text would miss. The blocks must not overlap, must lie inside the text and must
  // differ from each other.
  const auto swapped = [&](std::size_t a, std::size_t b) {  // two 16-byte blocks change places
    std::string text = base;
    std::swap_ranges(text.begin() + static_cast<std::ptrdiff_t>(a), text.begin() + static_cast<std::ptrdiff_t>(a + 16),
                     text.begin() + static_cast<std::ptrdiff_t>(b));
    return text;
  };
  // Several cases alter the length and others keep it, so neither the size nor the content may be
  // ignored. The zero byte needs std::string(1, '\0'), since a plain "\0" literal would be read as
  // an empty string and append nothing.
  const struct {
    const char* change;
    std::string text;
  } cases[] = {
      {"the first byte", changed(0)},
      {"a byte in the middle", changed(base.size() / 2)},
      {"a byte past the first 64 KiB", changed(65537)},
      {"the last byte", changed(base.size() - 1)},
      {"a byte appended", base + "]"},
      {"a zero byte appended", base + std::string(1, '\0')},
      {"the last byte cut", base.substr(0, base.size() - 1)},
      {"two blocks swapped", swapped(1600, 32000)},
      {"emptied", ""},
  };
  const ReplyDigester digester;
  const std::optional<ReplyDigester::Digest> of_base = digester.digest(base);
  ASSERT_TRUE(of_base.has_value());
  // The copy lies at another address, so equality here means the digest depends on the text alone.
  // One digester handles all the calls, so nothing may carry over from one text to the next.
  EXPECT_EQ(digester.digest(std::string(base)), of_base);
  for (const auto& c : cases) {
    const std::optional<ReplyDigester::Digest> digest = digester.digest(c.text);
    ASSERT_TRUE(digest.has_value()) << c.change;
    EXPECT_NE(digest, of_base) << c.change;
    EXPECT_EQ(digester.digest(c.text), digest) << c.change;
  }
}

TEST_F(DiscoveryTest, KnownMintsVisibleOrHiddenRegisterNothing) {
  const std::string visible = mint_of(50), hidden = mint_of(51), fresh = mint_of(52);
  add_token(visible);
  add_token(hidden);
  market->reset_discovery({hidden});  // keeps `hidden` as a hidden record, drops `visible`
  // The reset has just dropped `visible`, so it is added again to have one visible and one hidden
  // record side by side.
  add_token(visible);
  ASSERT_TRUE(record(hidden)._discovery_hidden.value_or(false));

  Json hint_visible = profile(visible), hint_hidden = profile(hidden), hint_fresh = profile(fresh);
  hint_fresh["description"] = "Fresh coin";
  hint_fresh["discovery_source"] = "DexScreener boosts";
  // Hands the hints straight to registration, with no feed request. The return value counts new
  // records only: three hints, two of them known, give 1.
  EXPECT_EQ(market->_register_discovery_hints({hint_visible, hint_hidden, hint_fresh}), 1);

  // A hint for a known mint changes nothing: the record keeps its name, and the hidden one below
  // stays hidden and is not brought back by a feed that names it.
  EXPECT_EQ(record(visible).name, "Old name");
  EXPECT_TRUE(record(hidden)._discovery_hidden.value_or(false));
  const auto events = new_token_events();
  ASSERT_EQ(events.size(), 1u);
  // Comparing the whole event also rules out extra keys. The source is the hint's
  // discovery_source, and the name is the one made from its description.
  EXPECT_EQ(events.at(0), (Json{{"type", "new_token"},
                                {"mint", fresh},
                                {"symbol", "?"},
                                {"name", "Fresh coin"},
                                {"ts", T0},
                                {"source", "DexScreener boosts"}}));
  const TokenRecord made = record(fresh);
  EXPECT_EQ(made.dex, "Solana profile");
  EXPECT_EQ(made.discovered_at, T0);
  // The record is marked as waiting for its first price, since registration itself sets the price
  // to zero.
  EXPECT_TRUE(made._initial_price_pending.value_or(false));
}

// ---- the discovery loop -----------------------------------------------------------------------

TEST_F(DiscoveryTest, FeedPassRunsAtOnceThenOnlyAfterFifteenSeconds) {
  // A new market's last poll is 0, so by this clock the wait is long over and the first cycle
  // reads the feeds at once.
  ASSERT_TRUE(market->_discovery_cycle());
  EXPECT_EQ(dex.feed_requests(DexFeed::Profiles), 1u);
  EXPECT_EQ(market->discovery().last_poll(), T0);

  // Exactly 15000 ms is still too early, as the elapsed time must be greater than the wait. The
  // next millisecond, 15001, lets the pass run.
  clock.advance_ms(15000);
  market->_discovery_cycle();
  EXPECT_EQ(dex.feed_requests(DexFeed::Profiles), 1u);

  clock.advance_ms(1);
  market->_discovery_cycle();
  EXPECT_EQ(dex.feed_requests(DexFeed::Profiles), 2u);
  EXPECT_EQ(market->discovery().last_poll(), T0 + 15001);
}

TEST_F(DiscoveryTest, FailedRegistrationIsReportedAndThePassRepeatsNextCycle) {
  dex.feed(DexFeed::Profiles, Json::array({profile(mint_of(60))}));
  // Makes registration fail after the feeds were read well, so the error comes from the later half
  // of the pass.
  market->scout_discovery_check_hook = [](TokenRecord&) { throw ValueError("scope table unreadable"); };

  market->_discovery_cycle();
  EXPECT_EQ(market->discovery().error(), "Discovery fallback: ValueError: scope table unreadable");
  // The poll time is set only when the pass succeeds. It is still 0 here, which lets the cycle 2
  // seconds later read the feeds again without waiting 15 seconds.
  EXPECT_EQ(market->discovery().last_poll(), 0);

  clock.advance_ms(2000);
  market->scout_discovery_check_hook = nullptr;
  market->_discovery_cycle();
  EXPECT_EQ(dex.feed_requests(DexFeed::Profiles), 2u);
  // A good pass clears the earlier failure text, so the error describes the latest pass only.
  EXPECT_EQ(market->discovery().error(), "");
  EXPECT_THAT(registry_mints(), ElementsAre(mint_of(60)));
}

TEST_F(DiscoveryTest, LongFailureTextsAreCutTo240Characters) {
  dex.feed(DexFeed::Profiles, Json::array({profile(mint_of(61))}));
  market->scout_discovery_check_hook = [](TokenRecord&) { throw ValueError(std::string(400, 'e')); };
  market->_discovery_cycle();
  const std::string text = market->discovery().error();
  // The prefix "Discovery fallback: ValueError: " takes 32 characters, so the full text would have
  // 432, and the cut leaves 208 of the 400 letters.
  EXPECT_EQ(text.size(), 240u);
  EXPECT_THAT(text, StartsWith("Discovery fallback: ValueError: eee"));
}

TEST_F(DiscoveryTest, PausedServicesSendNothing) {
  // Gives enrichment a mint to ask about, so that silence on the wire comes from the pause and not
  // from an empty registry.
  add_token(mint_of(62));
  market->pause_services(true);
  EXPECT_FALSE(market->_discovery_cycle());
  EXPECT_THAT(dex.service().requests(), IsEmpty());
  EXPECT_THAT(gecko.market_requests(), IsEmpty());
}

TEST_F(DiscoveryTest, StartRunsTheDiscoveryThread) {
  dex.feed(DexFeed::Profiles, Json::array({profile(mint_of(63))}));
  market->start();
  // The discovery thread runs in real time, so the wait uses the steady clock and not the
  // fixture's, which stands still. Ten seconds is only the limit; the loop ends as soon as the
  // token appears.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!market->token_copy(mint_of(63)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(market->token_copy(mint_of(63)).has_value());
  EXPECT_GE(gecko.market_requests().size(), 1u);
  // Stopping here keeps the threads from outliving the fakes they call: `gecko` is a member of
  // this derived fixture and is destroyed before anything the base class holds.
  market.reset();  // stops and joins the threads
}

// ---- enrichment -------------------------------------------------------------------------------

TEST_F(DiscoveryTest, EnrichmentBatchesFollowPriorityAndTheRotatingWindow) {
  // An empty registry fetches nothing.
  market->_enrich_registry();
  EXPECT_THAT(dex.batch_requests(), IsEmpty());

  // Fewer mints than the window: each once.
  for (int i = 0; i < 3; ++i) {
    add_token(mint_of(100 + i));
  }
  market->_enrich_registry();
  // The window has room for 60 mints but the registry holds three, and it does not wrap round to
  // fill the room, so no mint is asked for twice.
  ASSERT_EQ(dex.batch_requests().size(), 1u);
  EXPECT_THAT(dex.batch_requests().at(0), ElementsAre(mint_of(100), mint_of(101), mint_of(102)));

  // 70 mints: two chunks of 30 per pass, the window carrying on where it stopped.
  for (int i = 3; i < 70; ++i) {
    add_token(mint_of(100 + i));
  }
  const auto all = registry_mints();
  // Drops the request of the three-mint pass, so the four counted below belong to the next two
  // passes.
  dex.service().clear_requests();
  market->_enrich_registry();
  market->_enrich_registry();
  const auto requests = dex.batch_requests();
  ASSERT_EQ(requests.size(), 4u);
  std::vector<std::string> expected;
  // After the 3-mint pass the cursor is 0, so the passes cover 0..59 then 60..69, 0..49.
  for (int i = 0; i < 60; ++i) {
    expected.push_back(all[static_cast<std::size_t>(i)]);
  }
  // The second pass starts at 60 and wraps at the registry's end: positions 60 to 119 modulo 70
  // are 60 to 69 and then 0 to 49.
  for (int i = 60; i < 120; ++i) {
    expected.push_back(all[static_cast<std::size_t>(i % 70)]);
  }
  std::vector<std::string> asked;
  for (const auto& request : requests) {
    EXPECT_LE(request.size(), 30u);
    asked.insert(asked.end(), request.begin(), request.end());
  }
  EXPECT_THAT(asked, ElementsAreArray(expected));
  // (60 + 60) % 70 = 50, the place where the next pass would start.
  EXPECT_EQ(market->discovery().enrich_cursor(), 50);
}

TEST_F(DiscoveryTest, PriorityMintsComeFirstAtMostTwenty) {
  for (int i = 0; i < 70; ++i) {
    add_token(mint_of(200 + i));
  }
  const auto all = registry_mints();
  {
    // The watches are changed under the market lock, and the block ends before the enrichment
    // pass, which takes and releases that lock for itself.
    std::lock_guard guard(market->lock);
    market->watches().TEST_add_priority(mint_of(9999));  // not in the registry: never asked
    // Offers 25 mints, five over the limit. Positions 40 to 59 are taken first, and 60 to 64 have
    // to wait for the window to reach them.
    for (int i = 40; i < 65; ++i) {
      market->watches().TEST_add_priority(all[static_cast<std::size_t>(i)]);
    }
  }
  market->_enrich_registry();
  std::vector<std::string> asked;
  for (const auto& request : dex.batch_requests()) {
    asked.insert(asked.end(), request.begin(), request.end());
  }
  std::vector<std::string> expected(all.begin() + 40, all.begin() + 60);  // the set's first 20
  // A pass asks for 60 mints in all. With 20 places given to priority mints, the window fills the
  // other 40 from the cursor, here positions 0 to 39.
  for (int i = 0; i < 40; ++i) {
    expected.push_back(all[static_cast<std::size_t>(i)]);
  }
  EXPECT_THAT(asked, ElementsAreArray(expected));
  // The cursor moves by the window's 40 mints and not by the 60 asked for; counting the priority
  // mints too would make the rotation skip tokens.
  EXPECT_EQ(market->discovery().enrich_cursor(), 40);
}

TEST_F(DiscoveryTest, EnrichmentTakesTheDeepestPairAndMapsItOntoTheRecord) {
  // One mint for each rule: `deep` for the choice between pairs, `fresh` and `stale` for either
  // side of the 3 second limit on stream trades, `bare` for a pair with most fields absent.
  const std::string deep = mint_of(300), fresh = mint_of(301), stale = mint_of(302), bare = mint_of(303);
  for (const auto& mint : {deep, fresh, stale, bare}) {
    add_token(mint);
  }
  {
    std::lock_guard guard(market->lock);
    market->tokens_locked().find(fresh)->last_trade_ts = T0 - 2900;  // a stream trade 2.9 s ago
    market->tokens_locked().find(fresh)->price = 0.5;
    market->tokens_locked().find(fresh)->price_source = "pumpportal_trade_usd_estimate";
    market->tokens_locked().find(fresh)->price_updated_at = T0 - 2900;
    // 3000 ms is exactly the limit and no longer protects the price, while 2900 ms does.
    market->tokens_locked().find(stale)->last_trade_ts = T0 - 3000;
    // Values set beforehand, to show which fields keep their old number when the pair gives none.
    market->tokens_locked().find(bare)->fdv = 777.0;
    market->tokens_locked().find(bare)->volume_24h_usd = 55.0;
  }
  // Equal liquidity: the first pair stays; strictly deeper: the later one wins.
  Json first = pair_of(deep, 0.010, 5000);
  first["pairAddress"] = "FirstPool";
  Json tie = pair_of(deep, 0.020, 5000);
  tie["pairAddress"] = "TiePool";
  dex.add_pair(first);
  dex.add_pair(tie);
  // The deeper pair comes second, so taking simply the first pair would give `fresh` the wrong
  // market cap and liquidity.
  Json shallow = pair_of(fresh, 0.9, 100);
  Json deeper = pair_of(fresh, 0.8, 9000);
  deeper["marketCap"] = 123456.0;
  dex.add_pair(shallow);
  dex.add_pair(deeper);
  dex.add_pair(pair_of(stale, 0.7, 1000));
  // What a young pool may look like: no market cap, fdv, liquidity, volume or counts.
  dex.add_pair(Json{{"chainId", "solana"},
                    {"pairAddress", "BarePool"},
                    {"baseToken", {{"address", bare}, {"symbol", "BARE"}}},
                    {"priceUsd", "0"},
                    {"url", "http://insecure.example/pair"}});
  int quality_runs = 0;
  // The hook builds its reason from the symbol, which shows when it runs: "checked TEST" means the
  // pair's fields were already on the record, as it began as "OLD".
  market->quality_check_hook = [&](TokenRecord& r) {
    ++quality_runs;
    return LiveMarket::QualityVerdict{r.mint == deep, "checked " + r.symbol.value_or("")};
  };

  market->_enrich_registry();
  // Six pairs came back for four mints. The check runs once for each record, on the chosen pair,
  // and not once for each pair.
  EXPECT_EQ(quality_runs, 4);

  const TokenRecord d = record(deep);
  EXPECT_EQ(d.pair, "FirstPool");
  EXPECT_EQ(d.price, 0.010);
  EXPECT_EQ(d.price_source, "dexscreener_priceUsd");
  EXPECT_EQ(d.price_updated_at, T0);
  EXPECT_EQ(d.symbol, "TEST");
  EXPECT_EQ(d.name, "Test Token");
  EXPECT_EQ(d.volume_24h_usd, 60000.0);
  EXPECT_EQ(d.dex, "pumpswap");
  EXPECT_EQ(d.quality_eligible, true);
  EXPECT_EQ(d.quality_reason, "checked TEST");
  EXPECT_TRUE(market->recorder().last_quote_write(deep).has_value());  // went through the recording step

  const TokenRecord f = record(fresh);
  // Price, source and time are kept together as one quote. Only these are protected; the market
  // cap, liquidity, counts and volumes below still come from the pair.
  EXPECT_EQ(f.price, 0.5);  // the stream's price stays
  EXPECT_EQ(f.price_source, "pumpportal_trade_usd_estimate");
  EXPECT_EQ(f.price_updated_at, T0 - 2900);
  EXPECT_EQ(f.market_cap, 123456.0);  // the rest comes from the deeper pair
  EXPECT_EQ(f.liquidity, 9000.0);
  ASSERT_TRUE(f.txns.has_value());
  EXPECT_EQ(f.txns->get("m5")->buys, 10);
  ASSERT_TRUE(f.volume.has_value());
  EXPECT_EQ(f.volume->get("h24"), 60000.0);

  const TokenRecord s = record(stale);
  EXPECT_EQ(s.price, 0.7);  // 3 s old is no longer fresh
  EXPECT_EQ(s.price_source, "dexscreener_priceUsd");

  const TokenRecord b = record(bare);
  // Absent fields do not all behave alike: market cap and liquidity fall to 0, while fdv and the
  // 24 hour volume keep the 777 and 55 set earlier. The name stays too, but the symbol, which the
  // pair does give, is replaced.
  EXPECT_EQ(b.market_cap, 0.0);
  EXPECT_EQ(b.liquidity, 0.0);
  EXPECT_EQ(b.fdv, 777.0);
  EXPECT_EQ(b.volume_24h_usd, 55.0);
  EXPECT_EQ(b.symbol, "BARE");
  EXPECT_EQ(b.name, "Old name");
  EXPECT_EQ(b.price_source, "unknown");
  EXPECT_EQ(b.pair, "BarePool");
  EXPECT_FALSE(b.url.has_value()) << "only https links are taken";
  // The pair's price is "0", so its source reads "unknown" and no quote is recorded, neither in
  // the store nor in the history in memory.
  EXPECT_FALSE(market->recorder().last_quote_write(bare).has_value());
  EXPECT_EQ(market->history_for(bare).size(), 0u);
}

// A pass prices many pairs; their store write must not stall every reader of the market, and
// no point may reach memory before its commit.
TEST_F(DiscoveryTest, EnrichmentWritesItsQuotesWithTheMarketLockReleased) {
  const std::string a = mint_of(350), b = mint_of(351);
  add_token(a);
  add_token(b);
  dex.add_pair(pair_of(a, 0.25, 1000));
  dex.add_pair(pair_of(b, 0.5, 1000));
  // Set by the hook on the pass's thread and read by this one, hence atomic.
  std::atomic<bool> writing{false};
  market->price_store().set_write_hooks(PriceStoreWriteHooks{[&](PriceStoreWrite) { writing = true; }, {}});
  // A second connection to the same database file. BEGIN IMMEDIATE takes SQLite's single write
  // lock, which holds the pass inside its store write for as long as the test needs.
  SQLite::Database other(market->price_store().path().string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");  // the pass's commit waits on this writer

  std::thread pass([&] { market->_enrich_registry(); });
  // Waits until the pass has reached the write. Trying the lock earlier, while the pass was still
  // fetching, would say nothing about the write.
  while (!writing.load()) {
    std::this_thread::yield();
  }
  const bool got_lock = kit::lock_within(market->lock, std::chrono::milliseconds(5000));
  EXPECT_TRUE(got_lock) << "the market lock was held through the store write";
  if (got_lock) {
    // The commit is still blocked, so points seen here would have reached memory before they were
    // stored.
    EXPECT_TRUE(market->history_for(a).empty());
    EXPECT_TRUE(market->history_for(b).empty());
    // lock_within leaves the lock held when it succeeds, so it is given back by hand; the pass
    // needs it to put its points into memory.
    market->lock.unlock();
  }
  // Has to come before the join: the pass waits for this write lock, and the join waits for the
  // pass.
  other.exec("ROLLBACK");
  pass.join();
  // The hook refers to the local `writing`, so it is taken out before that variable goes out of
  // scope.
  market->price_store().set_write_hooks({});

  // After the commit, memory and store hold the same single point for each mint, stamped with the
  // clock's T0.
  const std::vector<PricePoint> a_points = {{T0, 0.25}}, b_points = {{T0, 0.5}};
  EXPECT_EQ(market->history_for(a), a_points);
  EXPECT_EQ(market->price_store().recent(a), a_points);
  EXPECT_EQ(market->history_for(b), b_points);
  EXPECT_EQ(market->price_store().recent(b), b_points);
  // Enrichment failures are written to this text while the socket is down, so the untouched
  // starting text shows that the blocked write ended well.
  EXPECT_EQ(market->trade_stream().last_error(), "Waiting for WebSocket connection");
}

TEST_F(DiscoveryTest, FailedChunkIsSkippedAndOtherFailuresReachTheSocketErrorWhileItIsDown) {
  // 40 mints make two chunks, positions 0 to 29 and 30 to 39. The handler below fails the chunk
  // holding position 0, and the priced mint at 35 is in the other.
  for (int i = 0; i < 40; ++i) {
    add_token(mint_of(400 + i));
  }
  const auto all = registry_mints();
  dex.add_pair(pair_of(all[35], 0.3, 1000));
  const std::string failing = all[0];
  dex.service().on("GET", "/tokens/v1/solana/(.*)", [&, failing](const kit::RecordedRequest& request) {
    if (request.path.find(failing) != std::string::npos) {
      return kit::FakeReply::json(Json{{"error", "boom"}}, 500);
    }
    return kit::FakeReply::json(Json::array({pair_of(all[35], 0.3, 1000)}));
  });
  market->_enrich_registry();
  EXPECT_EQ(record(all[35]).price, 0.3);
  // A chunk that fails is passed over silently: its error does not replace the text, and the
  // second chunk is still asked for and applied.
  EXPECT_EQ(market->trade_stream().last_error(), "Waiting for WebSocket connection");

  // The return type is written out because the body only throws, and without it the lambda would
  // be taken to return void.
  market->quality_check_hook = [](TokenRecord&) -> LiveMarket::QualityVerdict {
    throw ValueError("bad setup table");
  };
  market->_enrich_registry();
  EXPECT_EQ(market->trade_stream().last_error(), "Token enrichment: ValueError: bad setup table");

  // The hook still throws on the next pass. With the socket connected, its own text has to
  // survive, so the enrichment error is not written over it.
  market->trade_stream().set_last_error("socket says hi");
  market->trade_stream().set_connected(true);
  market->_enrich_registry();
  EXPECT_EQ(market->trade_stream().last_error(), "socket says hi");
}

// ---- manual refresh ---------------------------------------------------------------------------

TEST_F(DiscoveryTest, FailingManualBatchRaisesAfterRegisteringTheNewTokens) {
  add_token(mint_of(500));
  dex.feed(DexFeed::Profiles, Json::array({profile(mint_of(501))}));
  // Makes the price request fail after the feed step. The background pass skips such a chunk, but
  // a manual refresh passes the error to its caller.
  dex.batch_reply(kit::FakeReply::json(Json{{"error", "bad gateway"}}, 502));

  EXPECT_THROW(market->refresh_now(), HttpError);

  EXPECT_TRUE(market->token_copy(mint_of(501)).has_value());
  const auto events = new_token_events();
  ASSERT_EQ(events.size(), 1u);
  // Tokens found by a manual refresh are announced under this source and not under the feed's
  // name.
  EXPECT_EQ(events.at(0).at("source"), "Manual market refresh");
  // The feed step had finished before the batch failed, so its poll time stands and the loop will
  // not repeat it at once.
  EXPECT_EQ(market->discovery().last_poll(), T0);
}

TEST_F(DiscoveryTest, ManualRefreshCountsAndKeepsOnlyLiveHeliusPrices) {
  // 35 tokens, more than one batch holds, so that the limit of a manual refresh shows: one request
  // for the first 30.
  for (int i = 0; i < 35; ++i) {
    add_token(mint_of(600 + i));
  }
  const auto all = registry_mints();
  const std::string helius_fresh = all[0], stream_only = all[1], no_volume = all[2];
  {
    std::lock_guard guard(market->lock);
    auto* h = market->tokens_locked().find(helius_fresh);
    h->helius_last_trade_at = T0 - 1000;
    h->price = 0.5;
    h->price_updated_at = T0 - 1000;
    h->price_source = "helius_trade_usd_estimate";
    auto* s = market->tokens_locked().find(stream_only);
    s->last_trade_ts = T0 - 1000;  // a PumpPortal trade: does not protect a manual refresh
    s->price = 0.5;
    auto* v = market->tokens_locked().find(no_volume);
    // The record has two figures for 24 hours, 321 in the window values and 5 beside them. Its
    // pair comes without volume, and the result must be 321, so the window value is the one fallen
    // back on.
    WindowValues volume;
    volume.set("h24", 321.0);
    v->volume = volume;
    v->volume_24h_usd = 5.0;
  }
  helius->on = true;
  dex.add_pair(pair_of(helius_fresh, 0.9, 1000));
  dex.add_pair(pair_of(stream_only, 0.9, 1000));
  Json without_volume = pair_of(no_volume, 0.9, 1000);
  without_volume.erase("volume");
  dex.add_pair(without_volume);
  dex.feed(DexFeed::Boosts, Json::array({kit::dex_boost(mint_of(700))}));

  const auto result = market->refresh_now();

  // `updated` counts the three records that got a pair. The Helius-priced one is among them,
  // though its price stays, because its other fields are still taken from the pair.
  EXPECT_EQ(result.to_json(), (Json{{"ok", true}, {"discovered", 1}, {"updated", 3}, {"refreshed_at", T0}}));
  ASSERT_EQ(dex.batch_requests().size(), 1u);
  EXPECT_THAT(dex.batch_requests().at(0), ElementsAreArray(std::vector<std::string>(all.begin(), all.begin() + 30)));
  // The manual refresh moves the same cursor that the background pass uses, so the next pass goes
  // on from position 30.
  EXPECT_EQ(market->discovery().enrich_cursor(), 30);
  // Both trades are one second old, yet the Helius price stays at 0.5 and the PumpPortal one gives
  // way to 0.9. A manual refresh is stricter than the background pass, which also spares fresh
  // stream trades.
  EXPECT_EQ(record(helius_fresh).price, 0.5);
  EXPECT_EQ(record(stream_only).price, 0.9);
  EXPECT_EQ(record(no_volume).volume_24h_usd, 321.0);
  EXPECT_EQ(market->discovery().last_poll(), T0);

  // The loop's next feed pass waits 15 s from the refresh.
  market->_discovery_cycle();
  EXPECT_EQ(dex.feed_requests(DexFeed::Profiles), 1u);
}

TEST_F(DiscoveryTest, ManualRefreshReportsAFailedFeedStepAndCarriesOn) {
  add_token(mint_of(800));
  dex.add_pair(pair_of(mint_of(800), 0.4, 1000));
  dex.feed(DexFeed::Profiles, Json::array({profile(mint_of(801))}));
  // Fails for the newly found mint alone, so that the refresh of the known token has nothing
  // against it.
  market->scout_discovery_check_hook = [](TokenRecord& r) {
    if (r.mint == mint_of(801)) {
      throw ValueError("scope table unreadable");
    }
  };

  const auto result = market->refresh_now();
  EXPECT_EQ(result.discovered, 0);
  // The feed step's failure is noted and the price step still runs, whereas a failing price batch
  // ends the refresh with an error.
  EXPECT_EQ(result.updated, 1);
  EXPECT_EQ(market->trade_stream().last_error(), "Manual discovery refresh: ValueError: scope table unreadable");
  // Left at 0 because the feed step did not finish, so the loop's next cycle may read the feeds at
  // once.
  EXPECT_EQ(market->discovery().last_poll(), 0);
}

// ---- top-30 snapshot --------------------------------------------------------------------------

TEST(Top30Scoring, StrengthFormulaAndItsClamps) {
  struct Case {
    double h1, h24, volume, cap, strength;
  };
  // The cases fit 50 + 3 x h1 + 0.6 x h24 + 100 x volume / cap, with the last term at most 10 and
  // the sum held between 0 and 100. For 2 and -1 that is 50 + 6 - 0.6 = 55.4. The result is
  // rounded to one decimal: 0.123 gives 50.369, so 50.4.
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 50.0},
      {2, -1, 5e9, 0, 55.4},     // no cap: no volume term
      {0, 0, 5e9, 1e11, 55.0},   // 100 x 0.05 = 5
      {0, 0, 9e11, 1e12, 60.0},  // 90 capped at 10
      {30, 0, 0, 1e12, 100.0},   // 140 clamped
      {-20, -10, 0, 1e12, 0.0},  // -16 clamped
      {0.123, 0, 0, 1e12, 50.4},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(top30_strength(c.h1, c.h24, c.volume, c.cap), c.strength)
        << c.h1 << " " << c.h24 << " " << c.volume << " " << c.cap;
  }
}

TEST(Top30Scoring, CoinFieldsAndMomentum) {
  struct Case {
    Json h1, h24;
    std::string momentum;
  };
  // Positive needs both changes above zero, negative needs neither above zero, and the rest is
  // mixed. Two zeros therefore count as negative, and a null change reads as 0, which beside 3.0
  // makes mixed.
  const std::vector<Case> cases = {
      {1.0, 2.0, "positive"}, {2.0, -1.0, "mixed"}, {-2.0, 1.0, "mixed"},
      {0.0, 0.0, "negative"}, {-1.0, -1.0, "negative"}, {nullptr, 3.0, "mixed"},
      {"abc", 3.0, "mixed"},  // an unreadable change counts as none
  };
  for (const auto& c : cases) {
    Json coin = kit::coingecko_coin({});
    coin["price_change_percentage_1h_in_currency"] = c.h1;
    coin["price_change_percentage_24h"] = c.h24;
    EXPECT_EQ(score_top30_coin(coin).at("momentum"), c.momentum) << c.h1 << " " << c.h24;
  }

  // The least a coin may bring. The symbol is put in capitals, the text price is passed on as text
  // and the missing rank stays null, while missing numbers become 0, giving the neutral strength
  // 50 and momentum "negative".
  const Json sparse = {{"id", "newcoin"}, {"symbol", "new"}, {"name", "New"}, {"current_price", "1.5"}};
  EXPECT_EQ(score_top30_coin(sparse), (Json{{"id", "newcoin"},
                                            {"symbol", "NEW"},
                                            {"name", "New"},
                                            {"rank", nullptr},
                                            {"price", "1.5"},
                                            {"market_cap", 0.0},
                                            {"volume_24h", 0.0},
                                            {"change_1h_pct", 0.0},
                                            {"change_24h_pct", 0.0},
                                            {"strength", 50.0},
                                            {"momentum", "negative"}}));
}

TEST_F(DiscoveryTest, Top30FetchesAtMostOncePerMinuteEvenAfterAFailure) {
  kit::CoinFields sol;
  sol.id = "solana";
  sol.symbol = "sol";
  sol.name = "Solana";
  sol.rank = 5;
  const Json rows = Json::array({kit::coingecko_coin({}), kit::coingecko_coin(sol)});
  gecko.markets(rows);

  // Before the first fetch the snapshot is empty and says so in its error, so a reader can tell
  // "not loaded yet" from a loaded list with no coins, whose error is empty.
  EXPECT_EQ(market->top30_snapshot().to_json(), (Json{{"coins", Json::array()},
                                                      {"updated_at", 0},
                                                      {"error", "Waiting for top-30 market snapshot"},
                                                      {"count", 0}}));
  market->_refresh_top30();
  clock.advance_ms(59999);
  market->_refresh_top30();
  ASSERT_EQ(gecko.market_requests().size(), 1u);
  const kit::RecordedRequest asked = gecko.market_requests().at(0);
  EXPECT_EQ(asked.query,
            "vs_currency=usd&order=market_cap_desc&per_page=30&page=1&sparkline=false&price_change_percentage=1h%2C24h");
  const auto snapshot = market->top30_snapshot();
  EXPECT_EQ(snapshot.count, 2u);
  EXPECT_EQ(snapshot.updated_at, T0);
  EXPECT_EQ(snapshot.error, "");
  EXPECT_EQ(snapshot.coins.at(1).symbol, "SOL");
  EXPECT_EQ(snapshot.coins.at(1).rank, Json(5));
  // The snapshot's rows are exactly what score_top30_coin gives for the reply's rows, in the
  // reply's order.
  EXPECT_EQ(snapshot.to_json(), (Json{{"coins", Json::array({score_top30_coin(rows[0]), score_top30_coin(rows[1])})},
                                      {"updated_at", T0},
                                      {"error", ""},
                                      {"count", 2}}));

  // This makes exactly 60000 ms since the first fetch, which is enough here, while the feed pass
  // needs more than its full wait.
  clock.advance_ms(1);
  gecko.markets_reply(kit::FakeReply::json(Json{{"status", {{"error_code", 429}}}}, 429));
  market->_refresh_top30();
  ASSERT_EQ(gecko.market_requests().size(), 2u);
  const auto failed = market->top30_snapshot();
  EXPECT_THAT(failed.error, StartsWith("Top-30 snapshot unavailable: HTTPError: HTTP 429"));
  // This error is cut to 180 characters, less than the 240 of the discovery error.
  EXPECT_LE(failed.error.size(), 180u);
  EXPECT_EQ(failed.count, 2u);  // the previous coins stay
  EXPECT_EQ(failed.updated_at, T0);

  clock.advance_ms(30000);
  market->_refresh_top30();
  // The snapshot's updated_at is now 90 seconds old, yet no request goes out. The wait counts from
  // the last attempt, 30 seconds ago, and not from the last success.
  EXPECT_EQ(gecko.market_requests().size(), 2u);  // the failure also waits its minute
}

TEST_F(DiscoveryTest, Top30ReplyThatIsNotAListEmptiesTheSnapshotWithoutError) {
  gecko.markets(Json::array({kit::coingecko_coin({})}));
  market->_refresh_top30();
  ASSERT_EQ(market->top30_snapshot().count, 1u);

  clock.advance_ms(60000);
  // An object in place of the list counts as an answer with no coins: the old coin goes, the error
  // stays empty and updated_at moves on. Only a failed fetch or a bad row keeps the old time.
  gecko.markets(Json{{"status", "ok"}});
  market->_refresh_top30();
  const auto snapshot = market->top30_snapshot();
  EXPECT_EQ(snapshot.count, 0u);
  EXPECT_EQ(snapshot.error, "");
  EXPECT_EQ(snapshot.updated_at, T0 + 60000);

  clock.advance_ms(60000);
  // One entry that is not an object fails the whole reply with a TypeError, even though the coin
  // before it is good.
  gecko.markets(Json::array({kit::coingecko_coin({}), "not a coin"}));
  market->_refresh_top30();
  EXPECT_THAT(market->top30_snapshot().error, StartsWith("Top-30 snapshot unavailable: TypeError: "));
}

}  // namespace
}  // namespace dex_discovery_test
}  // namespace tavrin
