// The live publication over a real loopback socket: what a dashboard sees on
// "/api/live-updates" when it connects, when a trade lands, when it falls behind and when it
// goes away; and what one pass publishes from the paper account, the live account and the
// market's quotes.
#include "dashboard_server/live_publication.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dashboard_server/web_server.h"
#include "execution_and_paper/city.h"
#include "kit/market_fixture.h"
#include "kit/market_setup.h"
#include "kit/sse_client.h"
#include "platform/errors.h"
#include "trading_core/config.h"
#include "trading_core/quote_validation.h"

namespace tavrin {
namespace live_publication_test {
namespace {

using kit::SseClient;

// QUOTED gets both a registry record and an accepted observation in SetUp, AWAITING gets a record
// and no observation, and HELD gets neither. A position in HELD therefore has no quote, and the
// valuation test can price it only from a mark.
const std::string QUOTED = kit::numbered_mint("Quoted", 1);
const std::string AWAITING = kit::numbered_mint("Awaiting", 2);
const std::string HELD = kit::numbered_mint("Held", 3);

// Parsing throws on text that is not JSON, so a malformed frame fails the test that reads it
// instead of passing as an empty value.
Json data_of(const kit::SseEvent& event) { return Json::parse(event.data); }

// The frames among a stream's events (those with an id).
std::vector<Json> frames_of(const std::vector<kit::SseEvent>& events) {
  std::vector<Json> frames;
  for (const auto& event : events) {
    // Heartbeats carry no id, and a degraded one is a heartbeat too. Skipping them lets a test
    // count frames however many heartbeats happened to arrive in between.
    if (!event.id.empty()) {
      frames.push_back(data_of(event));
    }
  }
  return frames;
}

// The text of a gzip stream as far as it arrived (each write was flushed to a byte boundary,
// so what came is whole up to the last write); "<not gzip>" when the bytes are not gzip.
std::string gunzip_so_far(const std::string& packed) {
  z_stream zs{};
  // 15 is the largest window zlib knows, and adding 16 makes it insist on a gzip header. Plain
  // text or a bare zlib stream then ends in a data error, which is how a stream that was not
  // packed shows up as "<not gzip>".
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    return "<not gzip>";
  }
  // zlib declares its input pointer without const, although inflate only reads through it, so the
  // cast does not let the caller's string change.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buffer[8192];
  int status = Z_OK;
  // Each round hands inflate the whole buffer again and appends what it filled: with 8192 bytes
  // offered and 192 left over, 8000 are added. Text larger than the buffer comes out over several
  // rounds while there is input left.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof buffer;
    status = inflate(&zs, Z_SYNC_FLUSH);
    out.append(buffer, sizeof buffer - zs.avail_out);
  } while (status == Z_OK && zs.avail_in > 0);
  inflateEnd(&zs);
  // Z_BUF_ERROR means only that no progress was possible, as with an empty body, so a predicate
  // may call this before the first byte has come and gets an empty text. Z_OK is the usual result
  // for a stream still open, since its gzip trailer has not been sent.
  return status == Z_OK || status == Z_BUF_ERROR || status == Z_STREAM_END ? out : "<not gzip>";
}

// Waits (real time) until `done` holds; the publication and the server run on threads.
bool eventually(const std::function<bool()>& done, double seconds = 5.0) {
  // The deadline uses the steady clock and not the fixture's clock, which moves only when a test
  // advances it. The condition is tried before the deadline is looked at, so one that already
  // holds returns at once, and one that turns true during the last sleep still counts.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A market with one token quoted through the validator and one still awaiting its first
// quote, a paper account with cash, a live position row and wallet the test can change, and
// the publication served on a small loopback server (2 streams at most).
class LivePublicationTest : public kit::MarketTest<> {
 protected:
  // Market, observation and account are filled in before the publication exists, and the server
  // starts last, so the first pass a client causes finds a complete state. Tests that call
  // publish_once() themselves rely on the same starting point: one publishable quote and 1000.0 in
  // cash.
  void SetUp() override {
    open_market(market_options());
    token(QUOTED, 0.5, "validated");
    token(AWAITING, 0.7, "awaiting");
    {
      // The validator belongs to the market's recorder and is reached under the market's lock. The
      // scope ends before the city's lock is taken, so the two locks are not held together here.
      std::lock_guard guard(market->lock);
      // The observation is one second old, which leaves it fresh. It also supplies the pool name:
      // token() sets no pool on the record, so the "PoolA" in the frames comes from here.
      market->recorder().validator_locked().seed_accepted(QUOTED, 0.5, static_cast<double>(clock.now_ms() - 1000),
                                            SOURCE_DEXSCREENER, "PoolA");
    }
    {
      std::lock_guard guard(city->lock());
      city->state.cash = 1000.0;
      city->state.realized_pnl = 5.0;
    }
    PublicationSources sources = sources_of();
    PublicationOptions options;
    // The waits are kept small because many tests wait in real time for frames and heartbeats.
    // Larger values would bring those waits close to the limit of eventually() and make the fixed
    // sleeps too short to prove anything.
    options.period = 0.05;
    options.first_wait = 0.1;
    options.heartbeat_wait = 0.2;
    options.idle_wait = 0.1;
    // The ring is small on purpose: the test of a later client makes six fills, more than four
    // frames can hold, and so shows what a client gets when the early frames are gone.
    options.ring = 4;
    publication = std::make_unique<LivePublication>(std::move(sources), options);
    publication->register_routes(router);
    // The handler only chooses a status and never touches the publication. When the fill revision
    // rises after a 200, the rise therefore comes from the reply having been seen on its way out,
    // which is what the trade test is about.
    router.post("/api/trade", [](const web::Request& request) {
      return web::Reply::json(Json{{"ok", request.body == "ok"}}, request.body == "ok" ? 200 : 400);
    });
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
    // socket has to be bound before clients are made, because they ask server->port() for the
    // number.
    server = std::make_unique<WebServer>(router, "127.0.0.1", 0, 6, 2);
    ASSERT_TRUE(server->bind());
    server->start();
  }

  // What a publication reads: this market, account and the test's hooks.
  PublicationSources sources_of() {
    // Every call builds a new set of sources over the same market, account and hooks. That lets a
    // test run a second publication beside the fixture's own and compare the two. The hooks
    // capture the fixture, so no publication built from them may outlive it.
    PublicationSources sources;
    sources.clock = &clock;
    sources.settings = [this]() -> SharedSettings& { return settings; };
    sources.city = [this] { return city; };
    sources.market = market.get();
    // The publication calls the hooks from its own thread while a client is connected. Each hook
    // returns a copy made under the lock, so a test may change the value later without disturbing
    // a pass that is under way.
    sources.live_positions = [this] {
      std::lock_guard guard(hooks_lock);
      return live_rows;
    };
    sources.cached_wallet = [this] {
      std::lock_guard guard(hooks_lock);
      return wallet;
    };
    // The hook ignores which journal was asked for and counts its calls. The count is the only way
    // a test can see that a pass went without reading the journal again.
    sources.journal = [this](std::string_view) {
      std::lock_guard guard(hooks_lock);
      ++journal_reads;
      return std::make_shared<const Json>(journal);
    };
    return sources;
  }

  void TearDown() override {
    // The server goes first, because its routes call into the publication. The publication goes
    // next, because it holds a plain pointer to the market, which must still be there while a last
    // pass may be running. The base fixture is taken down after both.
    server.reset();
    publication.reset();
    kit::MarketTest<>::TearDown();
  }

  // Registers a record with a quote of its own, one second old, and no observation in the
  // validator. For such a token the record's own price, time and source are what gets published.
  // Tests call this between passes too, which is why it takes the market's lock itself.
  void token(const std::string& mint, double price, const std::string& status) {
    std::lock_guard guard(market->lock);
    TokenRecord record;
    record.mint = mint;
    record.symbol = mint.substr(0, 6);
    record.price = price;
    record.price_updated_at = clock.now_ms() - 1000;
    record.price_source = std::string(SOURCE_DEXSCREENER);
    record.quote_validation_status = status;
    market->tokens_locked().put(record);
  }

  // Switching the account makes the next pass send a reset frame. Several tests use it for that
  // alone: a reset frame carries every published quote, while an ordinary one shows only what
  // changed.
  void set_account(const std::string& account) {
    settings.update([&](Json& draft) { draft["account"] = account; });
  }

  // The post goes through the real server and not straight to the handler, since the fill revision
  // is raised along that path. The call returns once the answer is there.
  int post_trade(const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/trade";
    request.body = body;
    return http.perform(request).status;
  }

  // The data of the newest frame a pass put in the ring.
  Json last_frame() {
    // No text means the last pass had nothing to send in this form, and that becomes a null value.
    // A text holds one frame, so the first parsed event is the whole answer.
    const std::string text = publication->last_frame();
    const auto events = SseClient::parse(text);
    return events.empty() ? Json() : data_of(events.front());
  }

  std::shared_ptr<TavrinCity> city = std::make_shared<TavrinCity>(Config{}, 42);
  // Guards the hook values below against the publication's thread: the hooks copy them under this
  // lock, and tests change them under it.
  std::mutex hooks_lock;
  Json live_rows = Json::object();
  Json wallet = nullptr;
  Json journal = Json::array();
  int journal_reads = 0;
  web::Router router;
  // Declared before the server, so that member destruction too, which runs in reverse, would end
  // the server before the publication its routes use.
  std::unique_ptr<LivePublication> publication;
  std::unique_ptr<WebServer> server;
};

TEST_F(LivePublicationTest, StreamOpensWithRetryAndHeadersThenAResetFrameOfEveryQuote) {
  SseClient client(server->port(), "/api/live-updates");
  // Finding "id: " is not enough, because the rest of the frame may still be on its way. The blank
  // line after it ends the event, so once both are there the frame can be parsed.
  ASSERT_TRUE(client.read_until([](const std::string& body) { return body.find("id: ") != std::string::npos &&
                                                                     body.find("\n\n", body.find("id: ")) != std::string::npos; }));
  EXPECT_EQ(client.status(), 200);
  EXPECT_EQ(client.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(client.header("Cache-Control"), "no-cache, no-transform");
  EXPECT_EQ(client.header("X-Accel-Buffering"), "no");
  // rfind with position 0 tests only the start of the body, so the retry line has to be the very
  // first thing sent, ahead of any heartbeat.
  ASSERT_EQ(client.body().rfind("retry: 2000\n\n", 0), 0u) << client.body().substr(0, 80);

  const std::vector<Json> frames = frames_of(client.events());
  ASSERT_FALSE(frames.empty());
  const Json& first = frames.front();
  EXPECT_EQ(first["reset"], true);
  EXPECT_EQ(first["stream_epoch"], publication->epoch());
  EXPECT_EQ(first["account"], "paper");
  EXPECT_EQ(first["discovery_epoch"], market->discovery_epoch());
  ASSERT_EQ(first["quotes"].size(), 1u) << "a token neither observed nor validated is not published";
  const Json& quote = first["quotes"][0];
  EXPECT_EQ(quote["mint"], QUOTED);
  EXPECT_EQ(quote["price"], 0.5);
  EXPECT_EQ(quote["price_source"], SOURCE_DEXSCREENER);
  EXPECT_EQ(quote["quote_pool"], "PoolA");
  EXPECT_EQ(quote["quote_stale"], false);
  EXPECT_EQ(first["money"]["city"]["cash"], 1000.0);
  // Without positions equity is the cash alone. The realized 5.0 set in SetUp is not added on top,
  // which would give 1005.0.
  EXPECT_EQ(first["money"]["city"]["equity"], 1000.0);
  EXPECT_EQ(first["money"]["portfolio"], (Json{{"value", 1000.0}, {"partial", false}, {"pending", false}}));
}

TEST_F(LivePublicationTest, HeartbeatsUntilTheFirstPassPublishesAndDegradedWhileItFails) {
  {
    // This can be set after the server has started because no pass runs before a client connects.
    // The very first pass already meets the unreadable cash.
    std::lock_guard guard(city->lock());
    city->state.cash = std::numeric_limits<double>::quiet_NaN();
  }
  SseClient client(server->port(), "/api/live-updates");
  ASSERT_TRUE(client.read_until([](const std::string& body) { return body.find("\"degraded\":true") != std::string::npos; }));
  for (const auto& event : client.events()) {
    EXPECT_TRUE(event.id.empty()) << "no frame while the paper balances are unreadable";
  }
  EXPECT_EQ(publication->last_error(), "ValueError: Recorded paper balances are unavailable");

  {
    std::lock_guard guard(city->lock());
    city->state.cash = 900.0;
  }
  // The first good frame has number 1, so the failed passes before it used up no sequence numbers.
  // A client never sees a gap caused by an error.
  ASSERT_TRUE(client.read_until([](const std::string& body) { return body.find("id: 1\n") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return publication->last_error().empty(); }));
}

TEST_F(LivePublicationTest, SuccessfulTradePostRaisesTheFillRevisionAndSendsMoney) {
  SseClient client(server->port(), "/api/live-updates");
  ASSERT_TRUE(client.read_until([](const std::string& body) { return body.find("id: 1\n") != std::string::npos; }));
  const int64_t before = publication->fill_revision();

  EXPECT_EQ(post_trade("refused"), 400);
  EXPECT_EQ(publication->fill_revision(), before) << "a failed trade is no fill";

  EXPECT_EQ(post_trade("ok"), 200);
  // This is checked without waiting, so the revision must already be raised by the time the caller
  // has its answer. The frame that carries it comes later on the publication's thread and is
  // waited for.
  EXPECT_EQ(publication->fill_revision(), before + 1);
  ASSERT_TRUE(client.read_until([](const std::string& body) { return body.find("id: 2\n") != std::string::npos; }));
  const std::vector<Json> frames = frames_of(client.events());
  const Json& next = frames.back();
  EXPECT_EQ(next["reset"], false);
  EXPECT_EQ(next["fill_revision"], before + 1);
  EXPECT_TRUE(next["money"].is_object()) << "money comes with a fill even when no amount changed";
  EXPECT_EQ(next["quotes"], Json::array()) << "unchanged quotes are not sent again";
}

TEST_F(LivePublicationTest, OnlyChangedQuotesAndNothingWithoutChange) {
  // No client is connected in this test, so no background pass runs and each call here is the only
  // one. That makes the return value exact: true if the pass put out a frame, false if it found no
  // change.
  ASSERT_TRUE(publication->publish_once());
  EXPECT_FALSE(publication->publish_once()) << "a pass with no change publishes nothing";
  EXPECT_EQ(publication->seq(), 1);

  token(kit::numbered_mint("Second", 4), 2.0, "validated");
  {
    std::lock_guard guard(market->lock);
    // QUOTED already has an accepted observation, and seeding does not replace it. The checks
    // below show this: the frame holds one quote, the new token at 2.0, and nothing at 0.6.
    market->recorder().validator_locked().seed_accepted(QUOTED, 0.6, static_cast<double>(clock.now_ms()), SOURCE_DEXSCREENER, "PoolA");
  }
  ASSERT_TRUE(publication->publish_once());
  const Json frame = last_frame();
  EXPECT_EQ(frame["sequence"], 2);
  EXPECT_EQ(frame["money"], nullptr);
  ASSERT_EQ(frame["quotes"].size(), 1u) << frame["quotes"].dump();
  EXPECT_EQ(frame["quotes"][0]["price"], 2.0);

  // A record registered again moves to the end of the registry: same quote, nothing to send.
  {
    std::lock_guard guard(market->lock);
    // The record is copied out before it is put back, since put() reorders the registry that the
    // found pointer leads into.
    TokenRecord copy = *market->tokens_locked().find(QUOTED);
    market->tokens_locked().put(copy);
  }
  EXPECT_FALSE(publication->publish_once()) << "a new place in the registry is no change";

  // The accepted observation goes stale with time: the quote changes, its price does not.
  clock.advance_ms(20000);
  // Both quotes were one second old and are now 21 seconds old, past the 15 seconds for which a
  // quote counts as fresh. Both are therefore sent again with prices unchanged.
  ASSERT_TRUE(publication->publish_once());
  const Json later = last_frame();
  ASSERT_EQ(later["quotes"].size(), 2u);
  EXPECT_EQ(later["quotes"][0]["quote_stale"], true);
}

TEST_F(LivePublicationTest, TheTableFormCarriesTheShownFieldsOfQuotesWhoseShownFieldsChanged) {
  const auto table_frame = [this] {
    const auto events = SseClient::parse(publication->last_frame(StreamView::Table));
    return events.empty() ? Json() : data_of(events.front());
  };
  ASSERT_TRUE(publication->publish_once());
  const Json first = table_frame();
  EXPECT_EQ(first["reset"], true);
  EXPECT_EQ(first["sequence"], last_frame()["sequence"]) << "both forms number their frames alike";
  EXPECT_TRUE(first["money"].is_object());
  ASSERT_EQ(first["quotes"].size(), 1u);
  // The whole object is compared, so the check also fails when a member too many appears. Source
  // and pool must be missing, and so must market cap and liquidity, which this record does not
  // have.
  EXPECT_EQ(first["quotes"][0], (Json{{"mint", QUOTED},
                                      {"price", 0.5},
                                      {"price_updated_at", clock.now_ms() - 1000},
                                      {"quote_validation_status", "validated"},
                                      {"quote_stale", false},
                                      {"symbol", QUOTED.substr(0, 6)}}));

  // A field the page does not show changed: the full form sends the quote, the brief one
  // has nothing to send.
  {
    std::lock_guard guard(market->lock);
    // Daily volume is part of the full form only. One pass can thus yield a frame for one form and
    // none for the other, and the forms are compared separately to decide that.
    market->tokens_locked().find(QUOTED)->volume_24h_usd = 5.0;
  }
  ASSERT_TRUE(publication->publish_once());
  EXPECT_EQ(last_frame()["quotes"].size(), 1u);
  EXPECT_EQ(publication->last_frame(StreamView::Table), "");

  // A shown field changed: both forms send the quote.
  {
    std::lock_guard guard(market->lock);
    market->tokens_locked().find(QUOTED)->market_cap = 70000.0;
  }
  ASSERT_TRUE(publication->publish_once());
  const Json moved = table_frame();
  EXPECT_EQ(moved["reset"], false);
  EXPECT_EQ(moved["money"], nullptr);
  ASSERT_EQ(moved["quotes"].size(), 1u);
  EXPECT_EQ(moved["quotes"][0]["market_cap"], 70000.0);
  EXPECT_FALSE(moved["quotes"][0].contains("volume_24h_usd"));

  // A client of the brief form starts from a reset frame of every quote in that form.
  SseClient client(server->port(), "/api/live-updates?view=table");
  ASSERT_TRUE(client.read_until([](const std::string& body) {
    return body.find("id: ") != std::string::npos && body.find("\n\n", body.find("id: ")) != std::string::npos;
  }));
  const std::vector<Json> frames = frames_of(client.events());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front()["reset"], true);
  ASSERT_EQ(frames.front()["quotes"].size(), 1u);
  EXPECT_EQ(frames.front()["quotes"][0]["market_cap"], 70000.0);
  EXPECT_FALSE(frames.front()["quotes"][0].contains("price_source"));
}

// The brief table form of a quote's full form, as a mapping.
Json brief_mapping(const Json& quote) {
  static constexpr std::string_view SHOWN[] = {"mint",        "price",      "price_updated_at", "quote_validation_status",
                                               "quote_wait_reason", "quote_stale", "market_cap", "liquidity",
                                               "symbol",      "name"};
  Json out = Json::object();
  for (const std::string_view key : SHOWN) {
    // A member missing from the full form is left out here as well and not written as null. The
    // brief text has to make the same distinction to be equal.
    if (quote.contains(key)) {
      out[std::string(key)] = quote[std::string(key)];
    }
  }
  return out;
}

// A pass that writes no full text writes each quote's brief text from its fields: the same
// text as the brief mapping of its full form, absent and non-finite members included.
TEST(PublishedQuoteBriefText, IsTheBriefTextOfItsFullForm) {
  // The change is applied after the defaults, so a case can override them, as the ones without a
  // finite price or without a mint do. Cases that leave them alone share the same mint, price and
  // time.
  const auto quote_with = [](const std::function<void(PublishedQuote&)>& change) {
    PublishedQuote quote;
    quote.mint = std::string("MintBrief1");
    quote.quote_price = 0.25;
    quote.quote_time = 1700000000123;
    quote.stale = false;
    change(quote);
    return quote;
  };
  const struct {
    const char* name;
    PublishedQuote quote;
  } cases[] = {
      {"bare quote", quote_with([](PublishedQuote&) {})},
      {"every shown field", quote_with([](PublishedQuote& q) {
         q.quote_validation_status = std::string("validated");
         q.quote_wait_reason = std::string("");
         q.market_cap = 25000.0;
         q.liquidity = 0.0;
         q.symbol = std::string("SYM");
         // The name mixes a letter outside ASCII with quotes, a backslash and a line break. A
         // writer that builds the text by hand must escape these exactly as the JSON library does.
         q.name = std::string("N\u00e9 \"q\" \\ \n");
         q.stale = true;
       })},
      {"unshown fields only", quote_with([](PublishedQuote& q) {
         q.price = 0.3;
         q.price_source = std::string("dexscreener");
         q.image = std::string("https://example.test/i.png");
         q.volume_24h_usd = 5.0;
         q.quote_source = std::string("jupiter");
         q.quote_pool_used = std::string("PoolA");
       })},
      {"non-finite price and sizes", quote_with([](PublishedQuote& q) {
         // JSON has no NaN or infinity, and the library writes null for such a number. Negative
         // zero is finite and keeps its sign, so it must not be printed as a plain 0.
         q.quote_price = std::numeric_limits<double>::quiet_NaN();
         q.market_cap = std::numeric_limits<double>::infinity();
         q.liquidity = -0.0;
       })},
      {"no mint, whole numbers", quote_with([](PublishedQuote& q) {
         q.mint = Text();
         // The library prints the double 3.0 as 3.0 and 1e21 as 1e+21, while the integer time
         // prints as 0. A writer that treated whole doubles like integers would differ here.
         q.quote_price = 3.0;
         q.quote_time = 0;
         q.market_cap = 1e21;
       })},
  };
  for (const auto& c : cases) {
    // Texts are compared and not parsed values, so the order of members, the number format and the
    // escaping have to agree as well.
    EXPECT_EQ(c.quote.brief_text(), brief_mapping(c.quote.to_json()).dump()) << c.name;
  }
  // The byte 0xff never occurs in valid UTF-8, and the library refuses to write such a string.
  // Throwing keeps half-written or invalid text from reaching a client.
  const PublishedQuote broken = quote_with([](PublishedQuote& q) { q.name = std::string("bad \xff"); });
  EXPECT_THROW(broken.brief_text(), Json::type_error);
}

// While only clients of the brief form listen, no full text is written; a client of the full
// form that comes later starts from a reset frame of every quote as it is now, and from then on
// gets the full form of each change.
TEST_F(LivePublicationTest, AFullClientAfterBriefOnesGetsEveryQuoteAsItIsNow) {
  SseClient brief(server->port(), "/api/live-updates?view=table");
  ASSERT_TRUE(brief.read_until([](const std::string& body) { return body.find("id: ") != std::string::npos; }));
  {
    std::lock_guard guard(market->lock);
    TokenRecord* quoted = market->tokens_locked().find(QUOTED);
    // Volume is not shown in the brief form, so the brief client never hears of it. The market cap
    // changes along with it to make sure a brief frame is due. The full client must later get both
    // from its reset frame, although no full text was written when they changed.
    quoted->volume_24h_usd = 5.0;
    quoted->market_cap = 70000.0;
  }
  const int64_t moved = publication->seq() + 1;
  ASSERT_TRUE(eventually([&] { return publication->seq() >= moved; }));
  EXPECT_EQ(publication->last_frame(StreamView::Full), "") << "no full frame while no client follows that form";

  SseClient full(server->port(), "/api/live-updates");
  ASSERT_TRUE(full.read_until([](const std::string& body) {
    const std::size_t id = body.find("id: ");
    return id != std::string::npos && body.find("\n\n", id) != std::string::npos;
  }));
  std::vector<Json> frames = frames_of(full.events());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front()["reset"], true);
  ASSERT_EQ(frames.front()["quotes"].size(), 1u);
  const Json& quote = frames.front()["quotes"][0];
  EXPECT_EQ(quote["mint"], QUOTED);
  EXPECT_EQ(quote["volume_24h_usd"], 5.0);
  EXPECT_EQ(quote["market_cap"], 70000.0);
  EXPECT_EQ(quote["price_source"], std::string(SOURCE_DEXSCREENER));

  // The next change reaches the full client in its full form.
  {
    std::lock_guard guard(market->lock);
    market->tokens_locked().find(QUOTED)->volume_24h_usd = 6.0;
  }
  ASSERT_TRUE(full.read_until([](const std::string& body) { return body.find("\"volume_24h_usd\":6.0") != std::string::npos; }));
  EXPECT_NE(publication->last_frame(StreamView::Full), "");
}

TEST_F(LivePublicationTest, AClientThatAcceptsGzipGetsTheSameStreamPacked) {
  SseClient client(server->port(), "/api/live-updates", "Accept-Encoding: gzip\r\n");
  ASSERT_TRUE(client.read_until([](const std::string& body) {
    // A gzip stream can be read only from its beginning, so every call unpacks the whole body
    // received so far and not just the newest bytes.
    const std::string text = gunzip_so_far(body);
    return text.find("id: ") != std::string::npos && text.find("\n\n", text.find("id: ")) != std::string::npos;
  }));
  EXPECT_EQ(client.header("Content-Encoding"), "gzip");
  EXPECT_EQ(client.header("Content-Type"), "text/event-stream");
  const std::string text = gunzip_so_far(client.body());
  ASSERT_EQ(text.rfind("retry: 2000\n\n", 0), 0u) << text.substr(0, 80);
  const std::vector<Json> frames = frames_of(SseClient::parse(text));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front()["reset"], true);
  EXPECT_EQ(frames.front()["quotes"][0]["mint"], QUOTED);

  // Without gzip offered the stream is plain text, as before.
  SseClient plain(server->port(), "/api/live-updates");
  ASSERT_TRUE(plain.read_until([](const std::string& body) { return body.find("id: ") != std::string::npos; }));
  EXPECT_EQ(plain.header("Content-Encoding"), "");
}

// A pass keeps a token's published entry while nothing it publishes changed: a change of
// any published field of the record sends the quote again.
TEST_F(LivePublicationTest, AChangeOfAnyPublishedFieldSendsTheQuoteAgain) {
  const std::string SECOND = kit::numbered_mint("Second", 4);
  // SECOND has no accepted observation, so its record's own price, time, source and pool are
  // published. On QUOTED the observation would cover those fields, and the last cases of the table
  // would change nothing visible.
  token(SECOND, 2.0, "validated");
  struct Case {
    const char* name;
    std::function<void(TokenRecord&)> change;
    const char* key;
    Json shown;
  };
  // Every call builds a new object. The check after the loop uses this: windows with the same 2.5
  // must be compared by content, or each refresh of a record would look like a change.
  const auto windows = [](double m5) {
    WindowValues values;
    values.set("m5", m5);
    return values;
  };
  // The cases run in order on one record and their changes add up. Each value must differ from
  // what the record already holds, or the pass would rightly send nothing and the case would fail.
  const std::vector<Case> cases = {
      {"symbol", [](TokenRecord& r) { r.symbol = std::string("NEW"); }, "symbol", "NEW"},
      {"name", [](TokenRecord& r) { r.name = std::string("Renamed"); }, "name", "Renamed"},
      {"image", [](TokenRecord& r) { r.image = std::string("https://images.example/n.png"); }, "image",
       "https://images.example/n.png"},
      {"market cap", [](TokenRecord& r) { r.market_cap = 70000.0; }, "market_cap", 70000.0},
      {"liquidity", [](TokenRecord& r) { r.liquidity = 123.0; }, "liquidity", 123.0},
      {"daily volume", [](TokenRecord& r) { r.volume_24h_usd = 9.0; }, "volume_24h_usd", 9.0},
      {"quote revision", [](TokenRecord& r) { r.quote_revision = 7; }, "quote_revision", 7},
      {"wait reason", [](TokenRecord& r) { r.quote_wait_reason = std::string("Waiting"); }, "quote_wait_reason",
       "Waiting"},
      {"currency", [](TokenRecord& r) { r.quote_currency = std::string("SOL"); }, "quote_currency", "SOL"},
      {"last trade", [](TokenRecord& r) { r.last_trade_ts = 42; }, "last_trade_ts", 42},
      {"discovered at", [](TokenRecord& r) { r.discovered_at = 43; }, "discovered_at", 43},
      {"market data time", [](TokenRecord& r) { r.market_data_updated_at = 44; }, "market_data_updated_at", 44},
      {"price change", [&](TokenRecord& r) { r.price_change = windows(1.5); }, "price_change", Json{{"m5", 1.5}}},
      {"price change again", [&](TokenRecord& r) { r.price_change = windows(2.5); }, "price_change",
       Json{{"m5", 2.5}}},
      {"volume", [&](TokenRecord& r) { r.volume = windows(3.0); }, "volume", Json{{"m5", 3.0}}},
      {"the record's own price", [](TokenRecord& r) { r.price = 2.5; }, "price", 2.5},
      {"the record's quote time", [&](TokenRecord& r) { r.price_updated_at = clock.now_ms(); }, "price_updated_at",
       clock.now_ms()},
      {"the record's source", [](TokenRecord& r) { r.price_source = std::string("jupiter"); }, "price_source",
       "jupiter"},
      {"the record's pool", [](TokenRecord& r) { r.quote_pool = std::string("PoolB"); }, "quote_pool", "PoolB"},
  };
  ASSERT_TRUE(publication->publish_once());
  for (const Case& c : cases) {
    {
      std::lock_guard guard(market->lock);
      c.change(*market->tokens_locked().find(SECOND));
    }
    // Each case is checked three ways: the change is published, it is the only quote in the frame,
    // and the next pass is quiet again. The last one shows that the new value was remembered and
    // not just sent.
    ASSERT_TRUE(publication->publish_once()) << c.name;
    const Json quotes = last_frame()["quotes"];
    ASSERT_EQ(quotes.size(), 1u) << c.name << ": " << quotes.dump();
    EXPECT_EQ(quotes[0]["mint"], SECOND) << c.name;
    EXPECT_EQ(quotes[0][c.key], c.shown) << c.name;
    EXPECT_FALSE(publication->publish_once()) << c.name << ": published once, then unchanged";
  }

  // The same windows in a new list are no change.
  {
    std::lock_guard guard(market->lock);
    market->tokens_locked().find(SECOND)->price_change = windows(2.5);
  }
  EXPECT_FALSE(publication->publish_once()) << "equal windows in a new list";
}

// A pass passes over a record that no write reached and whose accepted quote is the same;
// every way a record or its quote changes must still be published after quiet passes: each
// way the registry hands a record out for writing, the validator accepting or forgetting a
// quote without the record being written, and a hidden record's mint becoming held.
TEST_F(LivePublicationTest, EveryWayARecordOrItsQuoteChangesIsPublishedAfterQuietPasses) {
  const std::string SECOND = kit::numbered_mint("Second", 4);
  token(SECOND, 2.0, "validated");
  // The observations of this test lie between 500 and 200 ms in the past. Each one for SECOND is
  // later than the one before, and none is ahead of the clock, so all of them are fresh.
  const double at = static_cast<double>(clock.now_ms() - 500);
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* key;
    Json shown;
  };
  // An ASSERT inside one of these functions leaves only that function and not the test. A change
  // that failed therefore also shows up in the loop below, where no frame or a wrong value
  // follows.
  const auto locked = [this](const std::function<void()>& work) {
    std::lock_guard guard(market->lock);
    work();
  };
  const auto validator = [this]() -> QuoteValidator& { return market->recorder().validator_locked(); };
  // The order matters, because each case starts from what the previous ones left. The price goes
  // 2.0, 2.2, 2.3, back to 2.0, then 2.4 and 2.45, and the reset frame checked after the loop must
  // hold the final name, symbol, market cap and price together.
  const std::vector<Case> cases = {
      {"a write through the registry's walk",
       [&] {
         locked([&] {
           for (TokenRecord& record : market->tokens_locked()) {
             if (record.mint == SECOND) {
               record.name = std::string("Walked");
             }
           }
         });
       },
       "name", "Walked"},
      {"a write through a look-up", [&] { locked([&] { market->tokens_locked().find(SECOND)->symbol = std::string("FOUND"); }); },
       "symbol", "FOUND"},
      {"a registration",
       [&] {
         TokenRecord record = *market->token_copy(SECOND);
         record.image = std::string("https://images.example/again.png");
         market->_remember(record);
       },
       "image", "https://images.example/again.png"},
      {"a pipeline status and a market cap through a stored record",
       [&] {
         market->set_status(SECOND, "Seen again");
         locked([&] { market->tokens_locked().find(SECOND)->market_cap = 81000.0; });
       },
       "market_cap", 81000.0},
      {"a first accepted quote, the record untouched",
       [&] { locked([&] { ASSERT_TRUE(validator().review(SECOND, 2.2, at, SOURCE_DEXSCREENER, "PoolA").accepted); }); },
       "price", 2.2},
      {"a later accepted quote, the record untouched",
       [&] { locked([&] { ASSERT_TRUE(validator().review(SECOND, 2.3, at + 100, SOURCE_DEXSCREENER, "PoolA").accepted); }); },
       "price", 2.3},
      {"the validator forgets the mint: the record's own quote again",
       [&] { locked([&] { validator().forget(SECOND); }); }, "price", 2.0},
      {"the mint seeded again", [&] { locked([&] { ASSERT_TRUE(validator().seed_accepted(SECOND, 2.4, at + 200, SOURCE_DEXSCREENER, "PoolA")); }); },
       "price", 2.4},
      // The table moves entries when one leaves: a kept place of this mint no longer tells.
      {"another mint forgotten, then a quote accepted",
       [&] {
         locked([&] {
           validator().forget(QUOTED);
           ASSERT_TRUE(validator().review(QUOTED, 0.5, at + 250, SOURCE_DEXSCREENER, "PoolA").accepted);
         });
         // QUOTED was forgotten and accepted again with a later time, so it has something to
         // publish itself. This pass sends it off first, and the frame checked by the loop then
         // holds SECOND alone.
         ASSERT_TRUE(publication->publish_once());
         locked([&] { ASSERT_TRUE(validator().review(SECOND, 2.45, at + 300, SOURCE_DEXSCREENER, "PoolA").accepted); });
       },
       "price", 2.45},
  };
  ASSERT_TRUE(publication->publish_once());
  for (const Case& c : cases) {
    EXPECT_FALSE(publication->publish_once()) << c.name << ": quiet before the change";
    c.change();
    ASSERT_TRUE(publication->publish_once()) << c.name;
    const Json quotes = last_frame()["quotes"];
    ASSERT_EQ(quotes.size(), 1u) << c.name << ": " << quotes.dump();
    EXPECT_EQ(quotes[0]["mint"], SECOND) << c.name;
    EXPECT_EQ(quotes[0][c.key], c.shown) << c.name;
  }

  // The published order took each change in place: a reset frame (here an account switch)
  // carries the newest form of every quote, in both forms of the stream.
  set_account("live");
  ASSERT_TRUE(publication->publish_once());
  const Json reset = last_frame();
  const auto events = SseClient::parse(publication->last_frame(StreamView::Table));
  ASSERT_FALSE(events.empty());
  const Json brief = data_of(events.front());
  EXPECT_EQ(reset["reset"], true);
  ASSERT_EQ(reset["quotes"].size(), 2u) << reset.dump();
  ASSERT_EQ(brief["quotes"].size(), 2u) << brief.dump();
  // The quotes of a reset frame follow the order of the registry. QUOTED was registered first,
  // AWAITING is not published, and so SECOND is at index 1 in both forms.
  EXPECT_EQ(reset["quotes"][1]["mint"], SECOND);
  EXPECT_EQ(reset["quotes"][1]["price"], 2.45);
  EXPECT_EQ(reset["quotes"][1]["symbol"], "FOUND");
  EXPECT_EQ(reset["quotes"][1]["market_cap"], 81000.0);
  EXPECT_EQ(brief["quotes"][1]["price"], 2.45);
  set_account("paper");
  ASSERT_TRUE(publication->publish_once());

  // Hidden, it leaves the list; once its mint is held (no write to the record) it is listed
  // again, hidden flag and all.
  locked([&] { market->tokens_locked().find(SECOND)->_discovery_hidden = true; });
  EXPECT_FALSE(publication->publish_once()) << "a token leaving is not announced";
  EXPECT_FALSE(publication->publish_once());
  {
    std::lock_guard guard(hooks_lock);
    // The account is "paper" again at this point, yet a live position is enough to count the mint
    // as held. The record itself is not touched, so a pass that looked only for written records
    // would miss this.
    live_rows[SECOND] = Json{{"quantity", 1.0}, {"price", 2.0}};
  }
  ASSERT_TRUE(publication->publish_once());
  const Json frame = last_frame();
  bool listed = false;
  for (const Json& quote : frame["quotes"]) {
    if (quote["mint"] == SECOND) {
      listed = true;
      EXPECT_EQ(quote["_discovery_hidden"], true);
    }
  }
  EXPECT_TRUE(listed) << frame.dump();
}

// An unchanged record keeps its published entry through the memo of its registry place,
// without the entry being read; the money priced from kept quotes and the quotes themselves
// must be what a fresh publication of the same market and account publishes, while held
// records stay, move to other places, leave (their mint held afterwards) and come back.
TEST_F(LivePublicationTest, KeptQuotesPriceTheMoneyAsAFreshPublicationDoesAsRecordsMove) {
  const std::string SECOND = kit::numbered_mint("Second", 4);
  const std::string THIRD = kit::numbered_mint("Third", 5);
  const std::string FOURTH = kit::numbered_mint("Fourth", 6);
  token(SECOND, 2.0, "validated");
  token(THIRD, 3.0, "validated");
  token(FOURTH, 4.0, "validated");
  const auto locked = [this](const std::function<void(TokenRegistry&)>& work) {
    std::lock_guard guard(market->lock);
    work(market->tokens_locked());
  };
  // The record leaves the registry's order and is put back at its end.
  const auto to_the_end = [&](const std::string& mint) {
    // The copy must come before the erase, which ends the life of the found record. Everything
    // happens under one hold of the lock, so no pass can see the registry without the mint.
    locked([&](TokenRegistry& tokens) {
      TokenRecord record = *tokens.find(mint);
      ASSERT_TRUE(tokens.erase(mint));
      tokens.put(record);
    });
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> held;
  };
  // The moves add up. The order starts as QUOTED, AWAITING, SECOND, THIRD, FOURTH; the second case
  // makes it QUOTED, SECOND, THIRD, FOURTH, AWAITING, and the third QUOTED, SECOND, FOURTH,
  // AWAITING, THIRD. Then SECOND leaves from the middle and finally returns at the end.
  const std::vector<Case> cases = {
      {"held records at their places", [] {}, {QUOTED, THIRD}},
      {"a record before them leaves and comes back: they move up a place", [&] { to_the_end(AWAITING); },
       {QUOTED, THIRD}},
      {"a held record goes to the end", [&] { to_the_end(THIRD); }, {QUOTED, THIRD, FOURTH}},
      {"a record leaves, its place taken by the next, and its mint is held afterwards",
       [&] { locked([&](TokenRegistry& tokens) { ASSERT_TRUE(tokens.erase(SECOND)); }); }, {QUOTED, THIRD, SECOND}},
      {"the record comes back", [&] { token(SECOND, 2.5, "validated"); }, {QUOTED, THIRD, SECOND}},
  };
  // Only quotes and money are compared. Sequence and stream epoch belong to one publication and
  // would differ between the two even when they publish the same state.
  const auto parts = [](const std::string& text) {
    const auto events = SseClient::parse(text);
    const Json frame = events.empty() ? Json() : data_of(events.front());
    return std::make_pair(frame["quotes"], frame["money"]);
  };
  const auto fresh = [&] {
    // A publication made here has kept nothing from earlier passes, so its first frame is computed
    // from the market and account as they are now. That makes it the measure for the one under
    // test.
    LivePublication whole(sources_of());
    EXPECT_TRUE(whole.publish_once());
    return parts(whole.last_frame());
  };
  ASSERT_TRUE(publication->publish_once());
  double cash = 1000.0;
  for (const Case& c : cases) {
    c.change();
    // The first pass decides each moved record again; the second keeps them all through the memos.
    publication->publish_once();
    publication->publish_once();
    {
      std::lock_guard guard(city->lock());
      city->state.positions.clear();
      for (const std::string& mint : c.held) {
        city->state.positions.push_back(Position(mint, 0.4, 10.0, 0.3, 0.6, 0.01));
      }
      // The cash grows by 1.0 in each case, so the money differs even when the held mints are the
      // same as before, as in the first two cases. Without that the pass asserted next might have
      // nothing to send.
      city->state.cash = (cash += 1.0);
    }
    ASSERT_TRUE(publication->publish_once()) << c.name;
    // Only the money is compared at this point: our frame lists changed quotes, while the fresh
    // one lists them all. The quotes follow below, after the account switch has forced a reset
    // frame.
    EXPECT_EQ(parts(publication->last_frame()).second, fresh().second) << c.name;
    // The published state whole, as a reset frame carries it.
    set_account("live");
    ASSERT_TRUE(publication->publish_once()) << c.name;
    const auto ours = parts(publication->last_frame());
    const auto theirs = fresh();
    EXPECT_EQ(ours.first, theirs.first) << c.name;
    EXPECT_EQ(ours.second, theirs.second) << c.name;
    set_account("paper");
    ASSERT_TRUE(publication->publish_once()) << c.name;
  }
}

// A quote's staleness moves with the clock alone, both ways, while neither the record nor the
// accepted quote changes: each step republishes exactly the quotes whose staleness turned.
TEST_F(LivePublicationTest, StalenessTurnsWithTheClockAloneAfterQuietPasses) {
  const std::string AHEAD = kit::numbered_mint("Ahead", 5);
  const std::string OLDER = kit::numbered_mint("Older", 6);
  const int64_t t0 = clock.now_ms();
  token(AHEAD, 2.0, "validated");
  token(OLDER, 3.0, "validated");
  {
    std::lock_guard guard(market->lock);
    // AHEAD has no accepted observation, so this time on its record decides. A quote time still to
    // come counts as stale, which is why the first step turns it fresh.
    market->tokens_locked().find(AHEAD)->price_updated_at = t0 + 3000;  // its own quote, ahead of the clock
    ASSERT_TRUE(market->recorder().validator_locked().seed_accepted(OLDER, 3.0, static_cast<double>(t0 - 5000),
                                                                    SOURCE_DEXSCREENER, "PoolB"));
  }
  ASSERT_TRUE(publication->publish_once());
  EXPECT_FALSE(publication->publish_once());
  struct Step {
    int64_t advance_ms;
    std::map<std::string, bool> turned;  // mint -> quote_stale; empty: no frame
  };
  // Quote times are t0+3000 for AHEAD, t0-5000 for OLDER and t0-1000 for QUOTED. At t0+10000 OLDER
  // is exactly 15000 ms old and still fresh, and one millisecond later it is stale. At t0+14001
  // QUOTED reaches 15001 ms, and at t0+34001 AHEAD is 31001 ms old. After that nothing is left to
  // turn.
  const std::vector<Step> steps = {
      {3000, {{AHEAD, false}}},   // reached: fresh
      {7000, {}},                 // OLDER exactly 15 s old: still fresh
      {1, {{OLDER, true}}},
      {4000, {{QUOTED, true}}},
      {20000, {{AHEAD, true}}},
      {60000, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    EXPECT_FALSE(publication->publish_once()) << "step " << i << ": quiet before the clock moves";
    clock.advance_ms(step.advance_ms);
    const bool published = publication->publish_once();
    ASSERT_EQ(published, !step.turned.empty()) << "step " << i;
    if (!published) {
      continue;
    }
    std::map<std::string, bool> seen;
    const Json frame = last_frame();
    for (const Json& quote : frame["quotes"]) {
      seen[quote["mint"].get<std::string>()] = quote["quote_stale"].get<bool>();
    }
    // Comparing whole maps also catches a quote sent without need, since a mint whose staleness
    // did not turn would be an extra entry.
    EXPECT_EQ(seen, step.turned) << "step " << i;
  }
}

// The accepted quote's texts count like its price: the same price and time from another pool
// or source is a new quote (texts too long to keep beside the entry included), the same texts
// again are none.
TEST_F(LivePublicationTest, AnAcceptedQuoteFromAnotherPoolOrSourceIsSentAgain) {
  const double at = static_cast<double>(clock.now_ms() - 1000);
  const std::string long_pool(80, 'P');
  struct Case {
    const char* name;
    std::string_view source;
    std::string pool;
    bool sent;
  };
  // Price and time stay the same throughout, so only the texts can tell two quotes apart. The
  // second long pool is the first 80 characters plus a "Q": comparing just a leading part would
  // take them for equal.
  const std::vector<Case> cases = {
      {"another pool", SOURCE_DEXSCREENER, "PoolB", true},
      {"the same again", SOURCE_DEXSCREENER, "PoolB", false},
      {"another source", SOURCE_HELIUS_TRADE, "PoolB", true},
      {"a long pool", SOURCE_HELIUS_TRADE, long_pool, true},
      {"the long pool again", SOURCE_HELIUS_TRADE, long_pool, false},
      {"another long pool", SOURCE_HELIUS_TRADE, long_pool + "Q", true},
      {"back to a short pool", SOURCE_DEXSCREENER, "PoolA", true},
  };
  ASSERT_TRUE(publication->publish_once());
  for (const Case& c : cases) {
    {
      std::lock_guard guard(market->lock);
      QuoteValidator& validator = market->recorder().validator_locked();
      // Seeding leaves an accepted observation in place, so the old one has to be dropped first;
      // the predicate keeps every other mint. Both steps happen between two passes, so reseeding
      // the same values must look like no change at all.
      validator.retain([](std::string_view mint) { return mint != QUOTED; });
      ASSERT_TRUE(validator.seed_accepted(QUOTED, 0.5, at, c.source, c.pool)) << c.name;
    }
    ASSERT_EQ(publication->publish_once(), c.sent) << c.name;
    if (c.sent) {
      const Json quotes = last_frame()["quotes"];
      ASSERT_EQ(quotes.size(), 1u) << c.name;
      EXPECT_EQ(quotes[0]["quote_pool"], c.pool) << c.name;
      EXPECT_EQ(quotes[0]["price_source"], c.source) << c.name;
    }
  }
}

// A token that leaves the list is not announced, but the next reset frame no longer
// carries it; when it returns it is published again.
TEST_F(LivePublicationTest, ATokenThatLeftIsMissingFromTheNextResetFrame) {
  const std::string SECOND = kit::numbered_mint("Second", 4);
  token(SECOND, 2.0, "validated");
  const auto mints = [](const Json& frame) {
    std::vector<std::string> out;
    for (const Json& quote : frame["quotes"]) {
      out.push_back(quote["mint"].get<std::string>());
    }
    return out;
  };
  ASSERT_TRUE(publication->publish_once());
  EXPECT_EQ(mints(last_frame()), (std::vector<std::string>{QUOTED, SECOND}));
  // Hiding leaves the record and its quote in the market and only takes the token off the
  // published list. Showing it again therefore brings back the very quote that was sent before.
  const auto hide = [this, &SECOND](bool hidden) {
    std::lock_guard guard(market->lock);
    market->tokens_locked().find(SECOND)->_discovery_hidden = hidden;
  };
  hide(true);
  EXPECT_FALSE(publication->publish_once()) << "a token leaving is not announced";
  set_account("live");
  ASSERT_TRUE(publication->publish_once());
  EXPECT_EQ(last_frame()["reset"], true);
  EXPECT_EQ(mints(last_frame()), (std::vector<std::string>{QUOTED}));

  hide(false);
  ASSERT_TRUE(publication->publish_once());
  // The returning token comes as an ordinary change and not through a reset, although its quote
  // equals the one sent earlier. What was last sent for a token may not be held against it once it
  // has left the list.
  EXPECT_EQ(last_frame()["reset"], false);
  EXPECT_EQ(mints(last_frame()), (std::vector<std::string>{SECOND})) << "published again as it returns";
  EXPECT_FALSE(publication->publish_once());
  set_account("paper");
  ASSERT_TRUE(publication->publish_once());
  EXPECT_EQ(mints(last_frame()), (std::vector<std::string>{QUOTED, SECOND}));
}

TEST_F(LivePublicationTest, ConflictWithAnAcceptedObservationStaysPublishedAsStale) {
  {
    std::lock_guard guard(market->lock);
    // Only the record's status changes; the validator keeps its accepted observation, which is one
    // second old. The quote is therefore stale because of the conflict and not because of its age.
    market->tokens_locked().find(QUOTED)->quote_validation_status = std::string("conflict");
  }
  ASSERT_TRUE(publication->publish_once());
  const Json frame = last_frame();
  ASSERT_EQ(frame["quotes"].size(), 1u);
  EXPECT_EQ(frame["quotes"][0]["quote_stale"], true);
  EXPECT_EQ(frame["quotes"][0]["quote_validation_status"], "conflict");
}

TEST_F(LivePublicationTest, PaperPositionValuation) {
  struct Case {
    const char* name;
    std::string mint;
    std::optional<double> mark;
    Json equity;
    bool partial;
    bool pending;
  };
  // The position holds 10 units beside 1000.0 in cash. A quote of 0.5 gives 1005.0, and a mark of
  // 0.25 gives 1002.5 but counts as partial. With neither, equity is null and pending: the 0.4 in
  // the position is not used as a substitute price.
  const std::vector<Case> cases = {
      {"quoted", QUOTED, std::nullopt, 1000.0 + 0.5 * 10.0, false, false},
      {"mark only", HELD, 0.25, 1000.0 + 0.25 * 10.0, true, false},
      {"neither quote nor mark", HELD, std::nullopt, nullptr, true, true},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard guard(city->lock());
      city->state.positions = {Position(c.mint, 0.4, 10.0, 0.3, 0.6, 0.01)};
      // The simulated market is replaced for each case, otherwise the 0.25 mark of the second case
      // would still be there for the third, which needs a position without any price.
      city->market = SimulatedMarket(0, 0, 1);
      if (c.mark) {
        Coin coin;
        coin.symbol = c.mint;
        coin.price = *c.mark;
        city->market.put(coin);
      }
    }
    ASSERT_TRUE(publication->publish_once()) << c.name;
    const Json money = last_frame()["money"];
    EXPECT_EQ(money["city"]["equity"], c.equity) << c.name;
    EXPECT_EQ(money["portfolio"]["value"], c.equity) << c.name;
    EXPECT_EQ(money["portfolio"]["partial"], c.partial) << c.name;
    EXPECT_EQ(money["portfolio"]["pending"], c.pending) << c.name;
    EXPECT_EQ(money["stale_positions"], c.mint == QUOTED ? 0 : 1) << c.name;
    const Json& position = money["city"]["positions"][0];
    EXPECT_EQ(position["paper_exit_estimate"], Json::object()) << c.name;
    EXPECT_EQ(position["estimated_pnl"], true) << c.name;
  }
}

TEST_F(LivePublicationTest, LiveMoneyFormAndAccountSwitchResets) {
  // The paper account is published first, so that the later switch to live is a real change within
  // a running stream and its reset cannot be mistaken for that of a first frame.
  ASSERT_TRUE(publication->publish_once());
  {
    std::lock_guard guard(hooks_lock);
    live_rows = Json{{QUOTED, {{"mint", QUOTED}, {"signature", "sig1"}, {"quantity", 100.0}, {"price", 0.4},
                               {"fill_accounting_version", 2}, {"cost_usd", 40.0}}}};
    wallet = Json{{"sol", 2.0}, {"tokens", Json::array({{{"mint", QUOTED}, {"amount", 100.0}}})}};
    // Only the confirmed CLOSE counts, which gives 3.5. The failed SELL of 100.0 and the profit
    // noted on an OPEN are left out; adding up all three would give 110.5.
    journal = Json::array({{{"action", "CLOSE"}, {"status", "confirmed"}, {"pnl_usd", 3.5}},
                           {{"action", "SELL"}, {"status", "failed"}, {"pnl_usd", 100.0}},
                           {{"action", "OPEN"}, {"pnl_usd", 7.0}}});
  }
  set_account("live");
  ASSERT_TRUE(publication->publish_once());
  Json frame = last_frame();
  EXPECT_EQ(frame["reset"], true) << "a switched account starts over";
  EXPECT_EQ(frame["account"], "live");
  Json money = frame["money"];
  EXPECT_EQ(money["live_realized_pnl"], 3.5);
  EXPECT_EQ(money["live_positions_view"][QUOTED]["current_price"], 0.5);
  EXPECT_EQ(money["live_positions_view"][QUOTED]["entry_price"], 0.4);
  EXPECT_EQ(money["live_positions_view"][QUOTED]["quote_stale"], false);
  EXPECT_EQ(money["portfolio"]["pending"], true) << "SOL held but no SOL price yet";
  EXPECT_EQ(money["portfolio"]["value"], nullptr);

  // The journal is read again only after a fill (or a change of positions, or 30 s).
  const int reads = journal_reads;
  // One second is well within the 30 seconds for which the journal is kept, and neither fills nor
  // positions have changed. Whether these passes send a frame does not matter here, only whether
  // they read the journal.
  clock.advance_ms(1000);
  publication->publish_once();
  EXPECT_EQ(journal_reads, reads);
  publication->fills_changed();
  publication->publish_once();
  EXPECT_EQ(journal_reads, reads + 1);
}

TEST_F(LivePublicationTest, WithoutAClientNoPassRuns) {
  // There is no event to wait for when nothing should happen, so the test sleeps for a fixed time
  // and then looks. A sequence still at 0 shows that no frame was made meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(publication->seq(), 0);
  {
    SseClient client(server->port(), "/api/live-updates");
    ASSERT_TRUE(client.read_until([](const std::string& body) { return body.find("id: 1\n") != std::string::npos; }));
  }
  // Leaving the scope closes the client's socket, but the server finds out only when a later write
  // fails. The count has to drop first, or a pass still owed to that client could raise the
  // sequence.
  ASSERT_TRUE(eventually([&] { return publication->clients() == 0; }));
  const int64_t seq = publication->seq();
  publication->fills_changed();  // a change that a listening client would see
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(publication->seq(), seq);
}

TEST_F(LivePublicationTest, LaterClientGetsOneResetFrameAtTheCurrentSequence) {
  SseClient first(server->port(), "/api/live-updates");
  ASSERT_TRUE(first.read_until([](const std::string& body) { return body.find("id: 1\n") != std::string::npos; }));
  for (int i = 0; i < 6; ++i) {  // more fills than the ring holds
    publication->fills_changed();
    const int64_t want = 2 + i;
    // Each fill is waited for before the next, since several fills between two passes could end up
    // in a single frame. The first frame is number 1, so the six fills lead to at least 7.
    ASSERT_TRUE(eventually([&] { return publication->seq() >= want; }));
  }
  const int64_t current = publication->seq();
  SseClient later(server->port(), "/api/live-updates");
  ASSERT_TRUE(later.read_until([&](const std::string& body) {
    return body.find("id: " + std::to_string(current) + "\n") != std::string::npos;
  }));
  const auto events = later.events();
  std::vector<kit::SseEvent> with_id;
  for (const auto& event : events) {
    if (!event.id.empty()) {
      with_id.push_back(event);
    }
  }
  // The later client gets the current state once and not the frames still in the ring. A replay of
  // the last four would show up here as more than one event with an id.
  ASSERT_EQ(with_id.size(), 1u);
  EXPECT_EQ(data_of(with_id[0])["reset"], true);
  EXPECT_EQ(data_of(with_id[0])["quotes"].size(), 1u);
  EXPECT_TRUE(data_of(with_id[0])["money"].is_object());

  ASSERT_TRUE(first.read_until([&](const std::string& body) {
    return body.find("id: " + std::to_string(current) + "\n") != std::string::npos;
  }));
  int64_t expected = 1;
  for (const Json& frame : frames_of(first.events())) {
    EXPECT_EQ(frame["sequence"], expected++) << "a client that keeps up sees every frame in order";
  }
}

TEST_F(LivePublicationTest, DisconnectedClientFreesItsWorkerAndStreamsBeyondTheCapAre503) {
  auto one = std::make_unique<SseClient>(server->port(), "/api/live-updates");
  SseClient two(server->port(), "/api/live-updates");
  // Two events on each connection prove that both streams are being served, so the places are
  // taken before the third client tries. Connecting alone would not show that.
  ASSERT_TRUE(one->read_events(2));
  ASSERT_TRUE(two.read_events(2));
  ASSERT_TRUE(eventually([&] { return publication->clients() == 2; }));

  SseClient third(server->port(), "/api/live-updates");
  ASSERT_TRUE(third.read_until([](const std::string& body) { return body.find('}') != std::string::npos; }));
  EXPECT_EQ(third.status(), 503);
  EXPECT_EQ(Json::parse(third.body())["error"], "Too many live streams are open. Close another dashboard window and try again.");

  one->close();
  // Both counts must fall: the publication's, which decides whether passes run, and the server's,
  // which decides whether another stream is let in. Opening the next stream earlier could still be
  // answered with 503.
  ASSERT_TRUE(eventually([&] { return publication->clients() == 1 && server->open_streams() == 1; }))
      << "the next heartbeat write notices the closed socket";
  SseClient again(server->port(), "/api/live-updates");
  ASSERT_TRUE(again.read_events(2));
  EXPECT_EQ(again.status(), 200);
  EXPECT_EQ(post_trade("ok"), 200) << "ordinary calls still find a worker";
}

}  // namespace
}  // namespace live_publication_test
}  // namespace tavrin
