// The token chart: which candles a chart stream frame carries, which journal rows become the
// entry and exit markers, and the two routes over a real loopback socket (the mint check
// before any lookup, the "SOL" alias, the first full frame and the one-candle update).
#include "dashboard_server/chart_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dashboard_server/web_server.h"
#include "kit/canned_replies.h"
#include "kit/market_fixture.h"
#include "kit/market_setup.h"
#include "kit/sse_client.h"
#include "market_data/live_market.h"
#include "trading_core/quote_validation.h"

namespace tavrin {
namespace chart_stream_test {
namespace {

using kit::SseClient;

constexpr int64_t HOUR = 1'700'002'800'000;  // exactly on an hour
const std::string MINT = kit::numbered_mint("Chart", 1);

CandleSnapshot snapshot_of(std::vector<Candle> bars, int64_t revision) {
  CandleSnapshot snapshot;
  snapshot.bars = std::make_shared<const std::vector<Candle>>(std::move(bars));
  snapshot.candle_revision = revision;
  snapshot.candle_state.source = "observed";
  return snapshot;
}

// Waits up to 10 s for `done`; the test's own checks tell what went wrong when it never is.
void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Candle bar(int minute, double close) { return Candle{HOUR + minute * 60000, close, close, close, close, 0.0}; }

TEST(ChartPublicationTest, SendsWholeSeriesFirstThenOnlyWhatChanged) {
  struct Step {
    const char* name;
    double now;
    double price;  // the coin's quote
    std::vector<Candle> bars;
    int64_t revision;
    std::optional<bool> full;        // none: no candles in the part
    std::size_t candles = 0;
    bool empty = false;              // nothing due at all
  };
  const std::vector<Step> steps = {
      {"first frame", 0.0, 1.0, {bar(0, 1.0), bar(1, 1.1), bar(2, 1.2)}, 1, true, 3},
      {"quiet and not due", 0.5, 1.0, {bar(0, 1.0), bar(1, 1.1), bar(2, 1.2)}, 1, std::nullopt, 0, true},
      {"new quote moves the forming bar", 0.6, 1.3, {bar(0, 1.0), bar(1, 1.1), bar(2, 1.3)}, 2, false, 1},
      {"due each second, nothing new", 1.0, 1.3, {bar(0, 1.0), bar(1, 1.1), bar(2, 1.3)}, 2, std::nullopt, 0},
      {"the window moved on: a sent bar vanished", 2.1, 1.3, {bar(1, 1.1), bar(2, 1.3), bar(3, 1.3)}, 3, true, 3},
      {"a new minute only", 3.2, 1.4, {bar(1, 1.1), bar(2, 1.3), bar(3, 1.3), bar(4, 1.4)}, 4, false, 1},
  };
  ChartPublication publication;
  for (const Step& step : steps) {
    const Json coin{{"price", step.price}, {"price_updated_at", HOUR + static_cast<int64_t>(step.price * 1000)}};
    int snapshots = 0;
    const Json part = publication.update(step.now, coin, [&] {
      ++snapshots;
      return snapshot_of(step.bars, step.revision);
    });
    if (step.empty) {
      EXPECT_EQ(part, Json::object()) << step.name;
      EXPECT_EQ(snapshots, 0) << step.name << ": no snapshot is taken when nothing is due";
      continue;
    }
    EXPECT_EQ(part["candle_revision"], step.revision) << step.name;
    EXPECT_EQ(part["chart_source"], "observed") << step.name;
    if (!step.full) {
      EXPECT_FALSE(part.contains("candles")) << step.name;
      continue;
    }
    EXPECT_EQ(part["candles_full"], *step.full) << step.name;
    ASSERT_EQ(part["candles"].size(), step.candles) << step.name;
    EXPECT_EQ(part["candles"].back()["t"], step.bars.back().timestamp) << step.name;
    EXPECT_EQ(part["candles"].back()["close"], step.bars.back().close) << step.name;
  }
}

Json row(const std::string& action, const std::string& at, double price, Json extra = Json::object()) {
  Json out{{"action", action}, {"mint", MINT}, {"timestamp", at}, {"price", price}};
  for (auto& [key, value] : extra.items()) {
    out[key] = value;
  }
  return out;
}

TEST(TradeMarkersTest, PairsEntryAndExitOfOneTrade) {
  const std::string t1 = "2026-12-15T10:00:00+00:00";
  const std::string t2 = "2026-12-15T10:05:00+00:00";
  const std::string t3 = "2026-12-15T10:07:00+00:00";
  const std::string t4 = "2026-12-15T10:09:00+00:00";
  const Json paper = Json::array({
      row("OPEN", t1, 1.0, {{"trade_id", "a"}}),
      row("CLOSE", t2, 9.0, {{"trade_id", "other"}}),
      row("CLOSE", t3, 1.5, {{"trade_id", "a"}}),
      row("OPEN", t4, 2.0, {{"trade_id", "b"}}),
      Json{{"action", "OPEN"}, {"mint", "SomeoneElse"}, {"timestamp", t4}, {"price", 3.0}},
  });
  const Json live_entry = row("OPEN", t1, 1.0, {{"signature", "s1"}, {"buy_tx_metadata_verified", true},
                                                {"fill_accounting_version", 2}});
  struct Case {
    const char* name;
    Json rows;
    std::optional<std::string> selector;
    std::string account;
    std::vector<std::pair<std::string, double>> expected;  // (side, price)
  };
  const std::vector<Case> cases = {
      {"newest is an open, no selector: entry only", paper, std::nullopt, "paper", {{"entry", 2.0}}},
      {"selector on the open: its own close", paper, t1, "paper", {{"entry", 1.0}, {"exit", 1.5}}},
      {"selector on the close: entry by trade id", paper, t3, "paper", {{"entry", 1.0}, {"exit", 1.5}}},
      {"unknown selector", paper, "2026-01-01T00:00:00+00:00", "paper", {}},
      {"paper price of 0", Json::array({row("OPEN", t1, 0.0)}), std::nullopt, "paper", {}},
      {"unverified paper price", Json::array({row("OPEN", t1, 1.0, {{"price_verified", false}})}), std::nullopt,
       "paper", {}},
      {"live exit without accounting version 2", Json::array({live_entry, row("SELL", t2, 1.4, {{"entry_signature", "s1"},
                                                                                                {"status", "confirmed"}})}),
       std::nullopt, "live", {{"entry", 1.0}}},
      {"live exit confirmed and accounted", Json::array({live_entry, row("SELL", t2, 1.4, {{"entry_signature", "s1"},
                                                                                            {"status", "confirmed"},
                                                                                            {"fill_accounting_version", 2}})}),
       t1, "live", {{"entry", 1.0}, {"exit", 1.4}}},
      {"live entry without verified metadata", Json::array({row("OPEN", t1, 1.0, {{"fill_accounting_version", 2}})}),
       std::nullopt, "live", {}},
  };
  for (const Case& c : cases) {
    const Json markers = trade_markers(c.rows, MINT, c.selector, c.account);
    ASSERT_EQ(markers.size(), c.expected.size()) << c.name << ": " << markers.dump();
    for (std::size_t i = 0; i < markers.size(); ++i) {
      EXPECT_EQ(markers[i]["side"], c.expected[i].first) << c.name;
      EXPECT_EQ(markers[i]["price"], c.expected[i].second) << c.name;
      EXPECT_EQ(markers[i]["label"], c.expected[i].first == "entry" ? "Avg entry price" : "Avg exit price") << c.name;
    }
  }
}

// The routes on a loopback server over a market whose token has observed candles; the
// journal rows are the test's.
class ChartRoutesTest : public kit::MarketTest<> {
 protected:
  void SetUp() override {
    clock.set_ms(HOUR + 150000);
    open_market(market_options());
    add(MINT);
    quote(MINT, 1.0, HOUR + 10000);
    quote(MINT, 1.1, HOUR + 70000);
    quote(MINT, 1.2, HOUR + 130000);
    ChartSources sources;
    sources.clock = &clock;
    sources.settings = [this]() -> SharedSettings& { return settings; };
    sources.market = market.get();
    sources.journal = [this](std::string_view) {
      std::lock_guard guard(journal_lock);
      return journal;
    };
    routes = std::make_unique<ChartRoutes>(std::move(sources));
    routes->register_routes(router);
    server = std::make_unique<WebServer>(router, "127.0.0.1", 0, 4, 2);
    ASSERT_TRUE(server->bind());
    server->start();
  }

  void TearDown() override {
    server.reset();
    routes.reset();  // its background search uses the market
    kit::MarketTest<>::TearDown();
  }

  void add(const std::string& mint) {
    std::lock_guard guard(market->lock);
    TokenRecord record;
    record.mint = mint;
    record.symbol = std::string("CHRT");
    record.price_source = std::string(SOURCE_DEXSCREENER);
    record.scout_checked_at = 1;
    record.market_cap = 50000;
    market->tokens_locked().put(record);
  }

  void quote(const std::string& mint, double price, int64_t at) {
    std::lock_guard guard(market->lock);
    TokenRecord& record = *market->tokens_locked().find(mint);
    record.price = price;
    record.price_updated_at = at;
    market->_record_price(mint, price, at);
  }

  HttpResponse get(const std::string& path) {
    HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(server->port()) + path;
    return http.perform(request);
  }

  // The data frames of a stream body.
  static std::vector<Json> frames(const SseClient& client) {
    std::vector<Json> out;
    for (const auto& event : client.events()) {
      if (!event.data.empty()) {
        out.push_back(Json::parse(event.data));
      }
    }
    return out;
  }

  std::mutex journal_lock;
  Json journal = Json::array();
  web::Router router;
  std::unique_ptr<ChartRoutes> routes;
  std::unique_ptr<WebServer> server;
};

TEST_F(ChartRoutesTest, MalformedMintsAreNotFoundBeforeAnyLookup) {
  for (const std::string path : {"/api/coin/not-a-mint", "/api/coin/0OIl111111111111111111111111111111111111111",
                                 "/api/coin/%27%3B--", "/api/chart-stream/a%20b", "/api/chart-stream/short"}) {
    const HttpResponse reply = get(path);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(Json::parse(reply.body), (Json{{"error", "Coin not found"}})) << path;
  }
  EXPECT_EQ(dex.requests().size(), 0u) << "nothing was looked up";
  const std::string unknown = kit::numbered_mint("Unknown", 9);
  EXPECT_EQ(get("/api/coin/" + unknown).status, 404) << "a well-formed mint nobody knows";
}

// A thousand requests for mints nobody knows are each answered at once from the registry;
// the provider sees one search per interval of the clock, never one per request, and what a
// search finds is there for the next request.
TEST_F(ChartRoutesTest, UnknownMintsAreSearchedInTheBackgroundAtALimitedRate) {
  const std::string findable = kit::numbered_mint("Found", 1);
  kit::DexPairFields pair;
  pair.mint = findable;
  dex.reply("GET", "/latest/dex/tokens/" + findable, kit::FakeReply::json(kit::dex_pairs_reply({kit::dex_pair(pair)})));
  EXPECT_EQ(get("/api/coin/" + findable).status, 404) << "not in the registry yet";
  for (int i = 0; i < 1000; ++i) {
    const HttpResponse reply = get("/api/coin/" + kit::numbered_mint("Made", i));
    ASSERT_EQ(reply.status, 404) << i;
    ASSERT_EQ(Json::parse(reply.body), (Json{{"error", "Coin not found"}})) << i;
  }
  auto searched = [this](const std::string& mint) { return dex.count(".*" + mint) > 0; };
  wait_until([&] { return searched(findable); });
  // The clock stood still: the first search ran, every other one waits for its interval.
  EXPECT_LE(dex.count("/latest/dex/.*"), 2u);
  // Searches go on at one per interval and stop at the queue's length.
  for (int second = 0; second < 40; ++second) {
    clock.advance_ms(1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  wait_until([&] { return dex.count("/latest/dex/.*") >= 1 + ChartOptions{}.search.max_queued; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(dex.count("/latest/dex/.*"), 2 * (1 + ChartOptions{}.search.max_queued));
  EXPECT_EQ(get("/api/coin/" + findable).status, 200) << "the background search registered it";
  // A mint searched a moment ago is not searched again at once.
  const std::size_t before = dex.count("/latest/dex/.*");
  EXPECT_EQ(get("/api/coin/" + kit::numbered_mint("Made", 0)).status, 404);
  clock.advance_ms(5000);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(dex.count("/latest/dex/.*"), before);
}

TEST_F(ChartRoutesTest, CoinCarriesTheWholeChartAndMarkersUnlessChartOnly) {
  {
    std::lock_guard guard(journal_lock);
    journal = Json::array({row("OPEN", "2026-12-15T10:00:00+00:00", 1.05, {{"trade_id", "t"}})});
  }
  const Json full = Json::parse(get("/api/coin/" + MINT).body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : full.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"coin", "history", "candles", "markers", "chart_source", "history_status",
                                            "candles_full", "candle_revision", "candle_state"}));
  EXPECT_EQ(full["coin"]["mint"], MINT);
  ASSERT_EQ(full["candles"].size(), 3u);
  EXPECT_EQ(full["candles"][2], (Json{{"t", HOUR + 120000}, {"open", 1.2}, {"high", 1.2}, {"low", 1.2}, {"close", 1.2},
                                      {"volume", full["candles"][2]["volume"]}}));
  EXPECT_EQ(full["history"][0], (Json{{"t", HOUR}, {"p", 1.0}}));
  EXPECT_EQ(full["candles_full"], true);
  EXPECT_EQ(full["history_status"], "Observed prices only; provider history queued");
  ASSERT_EQ(full["markers"].size(), 1u);
  EXPECT_EQ(full["markers"][0]["side"], "entry");

  EXPECT_EQ(Json::parse(get("/api/coin/" + MINT + "?chart=1").body)["markers"], Json::array());
  {
    std::lock_guard guard(market->lock);
    EXPECT_TRUE(market->watches().snapshot().chart.contains(MINT)) << "a charted token is watched";
  }
}

TEST_F(ChartRoutesTest, StreamStartsFullThenAFormingBarChangeSendsOneCandle) {
  SseClient client(server->port(), "/api/chart-stream/" + MINT);
  ASSERT_TRUE(client.read_until([](const std::string& body) { return body.find("data: ") != std::string::npos &&
                                                                     body.find("\n\n", body.find("data: ")) != std::string::npos; }));
  EXPECT_EQ(client.status(), 200);
  EXPECT_EQ(client.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(client.header("Cache-Control"), "no-cache, no-transform");
  const Json first = frames(client).front();
  EXPECT_EQ(first["candles_full"], true);
  EXPECT_EQ(first["candles"].size(), 3u);
  EXPECT_EQ(first["coin"]["price"], 1.2);
  EXPECT_EQ(first["subscribed"], false);
  EXPECT_EQ(first["last_trade_at"], 0);

  ASSERT_TRUE(client.read_until([](const std::string& body) { return body.find(": keepalive") != std::string::npos; }))
      << "a quiet stream sends a keepalive";
  quote(MINT, 1.25, HOUR + 140000);  // same minute as the forming bar
  ASSERT_TRUE(client.read_until([&](const std::string&) { return frames(client).size() >= 2; }));
  const Json next = frames(client)[1];
  EXPECT_EQ(next["candles_full"], false);
  ASSERT_EQ(next["candles"].size(), 1u);
  EXPECT_EQ(next["candles"][0]["close"], 1.25);
  EXPECT_EQ(next["coin"]["price"], 1.25);
}

TEST_F(ChartRoutesTest, SolStreamsTheWrappedSolMint) {
  {
    std::lock_guard guard(market->lock);
    TokenRecord record;
    record.mint = std::string(SOL_MINT);
    record.symbol = std::string("SOL");
    record.price = 142.5;
    market->tokens_locked().put(record);
  }
  SseClient client(server->port(), "/api/chart-stream/sol");
  ASSERT_TRUE(client.read_until([](const std::string& body) { return body.find("data: ") != std::string::npos &&
                                                                     body.find("\n\n", body.find("data: ")) != std::string::npos; }));
  EXPECT_EQ(frames(client).front()["coin"]["price"], 142.5);
  std::lock_guard guard(market->lock);
  EXPECT_TRUE(market->watches().snapshot().chart.contains(std::string(SOL_MINT)));
}

}  // namespace
}  // namespace chart_stream_test
}  // namespace tavrin
