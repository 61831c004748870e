/*
 * Runs a LiveMarket against a fake HTTP service and a hand-moved clock, and checks how price
 * quotes are recorded, polled, converted from trades and looked up. A quote is first written on
 * the token record and then judged; an accepted one must agree in four places: the record, the
 * audit table, the stored points, and the history and candle buffer in memory. Two locks are in
 * play, the market's for records and memory and the price store's for its database, and the
 * threaded tests check which is held when. Polling tests preset the fake's reply, run one pass and
 * read back the recorded request paths.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "kit/canned_replies.h"
#include "kit/fake_service.h"
#include "kit/market_fixture.h"
#include "market_data/live_market.h"
#include "market_data/mint.h"
#include "platform/http_client.h"

namespace tavrin {
namespace quote_polling_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Equal indexes give equal mints. Table-driven tests give each case its own index, because the
// quotes accepted for a mint decide how its next quote is judged.
std::string mint_of(int index) { return kit::numbered_mint("Qmnt", index); }

// A zero price stands for an unpriced pair, and a zero liquidity or cap for missing data. The
// defaults give a pair that is complete in all three.
kit::DexPairFields pair_fields(const std::string& mint, double price = 0.001, double liquidity = 25000,
                           double market_cap = 100000) {
  kit::DexPairFields fields;
  fields.mint = mint;
  fields.price_usd = price;
  fields.liquidity_usd = liquidity;
  fields.market_cap = market_cap;
  // The pool name takes the mint's last six characters, so different test mints get different
  // pools. A mint shorter than six characters would wrap the subtraction and make substr throw.
  fields.pair_address = "Pool" + mint.substr(mint.size() - 6);
  return fields;
}

// The mints asked for in one batch request path.
std::vector<std::string> batch_mints(const kit::RecordedRequest& request) {
  // The prefix is cut off by length without being compared, so requests must already be filtered
  // by the batch path pattern.
  const std::string prefix = "/tokens/v1/solana/";
  std::vector<std::string> out;
  std::string rest = request.path.substr(prefix.size());
  std::size_t start = 0;
  // "A,B" gives "A" with start moving to 2, then "B" and the break. The bound is <= so that a
  // trailing comma yields an empty last element; a stray separator in a batch therefore shows up
  // in the comparison instead of being hidden.
  while (start <= rest.size()) {
    const auto comma = rest.find(',', start);
    out.push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
  return out;
}

// Tests reach the market by two routes: through quote(), which acts as a price source, and through
// polling or trade calls that end in the same recording step. The read helpers take the lock that
// belongs to the data they read, so a test calls them without holding one.
class QuotePollingTest : public kit::MarketTest<> {
 protected:
  void SetUp() override { build(); }

  // Kept apart from SetUp so that a test can call it again halfway through and get a second market
  // that starts from what the first one stored.
  void build() { open_market(market_options()); }

  // A registered token with no price yet (as discovery leaves it).
  void add(const std::string& mint, std::optional<std::string> source = std::string(SOURCE_DEXSCREENER)) {
    // The record goes straight into the registry under the market lock, without a quote. A second
    // add() for the same mint puts a blank record in place, with no price on it.
    std::lock_guard guard(market->lock);
    TokenRecord record;
    record.mint = mint;
    record.symbol = "TST";
    record.price_source = source;
    // This pool name is what accepted quotes later show as quote_pool, unless the quote brings a
    // pool of its own.
    record.pair = "PoolA";
    record.scout_checked_at = 1;  // screened already: the Scout takes no part here
    market->tokens_locked().put(record);
  }

  // A quote as every source hands it in: written on the record, then recorded.
  void quote(const std::string& mint, double price, int64_t at, std::string_view source = SOURCE_DEXSCREENER) {
    // The lock is held over both steps, so no other recorder can change the record between writing
    // the price and judging it.
    std::lock_guard guard(market->lock);
    // The result of find is used unchecked, so add() must have registered the mint first.
    TokenRecord& record = *market->tokens_locked().find(mint);
    record.price = price;
    record.price_updated_at = at;
    record.price_source = std::string(source);
    // The candidate price is already on the record when it is judged. If it is refused, this call
    // has to put the last accepted quote back, which the refusal tests below rely on.
    market->_record_price(mint, price, at);
  }

  // Returned by value, so a test can go on comparing the fields after the lock is released. The
  // mint must be registered, since the result is dereferenced unchecked.
  TokenRecord record(const std::string& mint) { return *market->token_copy(mint); }

  // Counts refused quotes as well as accepted ones, so it can differ from the number of history
  // points. A quote that is unusable or a mere repeat adds no row.
  int64_t audit_rows(const std::string& mint) {
    std::lock_guard guard(market->price_store().lock());
    SQLite::Statement query(market->price_store().db(), "SELECT COUNT(*) FROM quote_events WHERE mint = ?");
    query.bind(1, mint);
    query.executeStep();
    return query.getColumn(0).getInt64();
  }

  // Time of the newest observation in the mint's candle buffer (0 without one).
  int64_t buffer_newest(const std::string& mint) {
    // The buffer belongs to the recorder and is reached by pointer, so its field is read before
    // the lock is let go.
    std::lock_guard guard(market->lock);
    const ObservedCandleBuffer* buffer = market->recorder().candle_buffer_locked(mint);
    return buffer == nullptr ? 0 : buffer->last_timestamp;
  }

  // Each call replaces the held list. Tests that loop over cases depend on this, as they expect
  // the next batch to carry the newest held mint alone.
  void set_positions(const std::vector<std::string>& mints) { market->set_priority_mints(mints); }

  // Fixed base time in milliseconds. Quotes are placed at offsets from it, so the gap between two
  // quotes can be read directly from the code.
  const int64_t t0 = 1'700'000'000'000;
};

// ---- recording ---------------------------------------------------------------------------------

TEST_F(QuotePollingTest, UnusableQuotesChangeNothingAndWriteNoAuditRow) {
  struct Case {
    const char* name;
    double price;
    int64_t at_offset;  // from now
  };
  // Each case is bad in one way: the first three have a good time and a bad price, the last a good
  // price and a time 1 ms past the tolerance.
  const std::vector<Case> cases = {
      {"zero price", 0.0, 0},
      {"negative price", -1.0, 0},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 0},
      {"more than 5 s in the future", 1.0, 5001},
  };
  int index = 1;
  for (const auto& c : cases) {
    const std::string mint = mint_of(index++);
    add(mint);
    quote(mint, c.price, clock.now_ms() + c.at_offset);
    const auto after = record(mint);
    // An absent status means the quote was dropped before validation. A quote that is judged and
    // refused gets a status and an audit row instead.
    EXPECT_FALSE(after.quote_validation_status.has_value()) << c.name;
    EXPECT_EQ(audit_rows(mint), 0) << c.name;
    EXPECT_THAT(market->history_for(mint), IsEmpty()) << c.name;
  }
  // The edge of the tolerance is still a quote.
  const std::string edge = mint_of(index);
  // The loop leaves index at 5, one past the mints of the four cases, so this quote has no earlier
  // one to be compared with.
  add(edge);
  quote(edge, 1.0, clock.now_ms() + 5000);
  EXPECT_EQ(record(edge).quote_validation_status, "validated");
}

TEST_F(QuotePollingTest, AcceptedQuoteReachesRecordStoreBufferAndHistoryAlike) {
  const std::string mint = mint_of(1);
  add(mint);
  // The two quotes lie 2000 ms and one percent apart, so the second is neither a repeat nor a jump
  // and both must be written.
  quote(mint, 1.0, t0 - 3000);
  quote(mint, 1.01, t0 - 1000);
  const auto after = record(mint);
  EXPECT_EQ(after.price, 1.01);
  EXPECT_EQ(after.price_updated_at, t0 - 1000);
  EXPECT_EQ(after.quote_pool, "PoolA");
  EXPECT_EQ(after.quote_currency, "USD");
  EXPECT_EQ(after.quote_validation_status, "validated");
  EXPECT_EQ(after.quote_wait_reason, "");
  const std::vector<PricePoint> expected = {{t0 - 3000, 1.0}, {t0 - 1000, 1.01}};
  // One expected list is compared with the history in memory and with the rows read from the
  // store, so a point missing from either side, or out of order, fails here.
  EXPECT_EQ(market->history_for(mint), expected);
  EXPECT_EQ(market->price_store().recent(mint), expected);
  EXPECT_EQ(buffer_newest(mint), t0 - 1000);
  EXPECT_EQ(audit_rows(mint), 2);
}

TEST_F(QuotePollingTest, RepeatWithinTwoSecondsRefreshesTheRecordButWritesNothing) {
  struct Case {
    int64_t gap_ms;
    double price;
    bool written;
  };
  // A repeat needs both an equal price and a gap under 2000 ms. The first two cases sit on either
  // side of that limit, and the third is well inside it but has a new price, which is enough to be
  // written.
  const std::vector<Case> cases = {{1999, 1.0, false}, {2000, 1.0, true}, {500, 1.001, true}};
  int index = 1;
  for (const auto& c : cases) {
    const std::string mint = mint_of(index++);
    add(mint);
    quote(mint, 1.0, t0 - 5000);
    // The revision must grow even when nothing is written, because the record has still taken the
    // newer quote time.
    const int64_t revision = *record(mint).quote_revision;
    quote(mint, c.price, t0 - 5000 + c.gap_ms);
    const auto after = record(mint);
    EXPECT_EQ(after.price_updated_at, t0 - 5000 + c.gap_ms) << c.gap_ms;
    EXPECT_GT(*after.quote_revision, revision) << c.gap_ms;
    EXPECT_EQ(audit_rows(mint), c.written ? 2 : 1) << c.gap_ms;
    EXPECT_EQ(market->history_for(mint).size(), c.written ? 2u : 1u) << c.gap_ms;
  }
}

TEST_F(QuotePollingTest, RefusedQuotesNeverShowOnTheRecord) {
  // A jump: the previous accepted quote comes back, in conflict.
  const std::string jump = mint_of(1);
  add(jump);
  quote(jump, 1.0, t0 - 4000);
  // The price triples within one second. The refused 3.0 was on the record for a moment, so the
  // checks below cover price, time, source and pool: the whole accepted quote has to return, not
  // just the number.
  quote(jump, 3.0, t0 - 3000);
  auto after = record(jump);
  EXPECT_EQ(after.price, 1.0);
  EXPECT_EQ(after.price_updated_at, t0 - 4000);
  EXPECT_EQ(after.price_source, SOURCE_DEXSCREENER);
  EXPECT_EQ(after.quote_pool, "PoolA");
  EXPECT_EQ(after.quote_validation_status, "conflict");
  EXPECT_EQ(after.quote_wait_reason, REASON_INCONSISTENT_QUOTE);
  EXPECT_EQ(after.quality_eligible, false);
  EXPECT_EQ(audit_rows(jump), 2);  // the refusal is audited
  // One point against two audit rows: the refused quote is kept for the audit but does not enter
  // the price history.
  EXPECT_EQ(market->history_for(jump).size(), 1u);

  // Out of order: the accepted quote stays and no other feed disagrees.
  const std::string late = mint_of(2);
  add(late);
  quote(late, 1.0, t0 - 2000);
  // The price equals the accepted one and only the time runs backwards, so the refusal is about
  // order and must not mark the token as in conflict.
  quote(late, 1.0, t0 - 4000);
  after = record(late);
  EXPECT_EQ(after.price_updated_at, t0 - 2000);
  EXPECT_EQ(after.quote_validation_status, "validated");
  EXPECT_EQ(after.quote_wait_reason, "");

  // Nothing accepted to put back: the record shows no price rather than the refused one.
  const std::string fresh = mint_of(3);
  add(fresh);
  {
    std::lock_guard guard(market->lock);
    // The state is set up by hand because quote() would accept 7.0 as a first quote. The restore
    // step is then called directly, under the lock it needs for the record.
    TokenRecord& shown = *market->tokens_locked().find(fresh);
    shown.price = 7.0;
    shown.price_updated_at = t0;
    shown.quote_pool = "PoolA";
    market->_show_accepted_quote(shown);
  }
  after = record(fresh);
  // Price, time and pool are cleared together, so no reader can pair an old time or pool with a
  // missing price.
  EXPECT_FALSE(after.price.has_value());
  EXPECT_FALSE(after.price_updated_at.has_value());
  EXPECT_FALSE(after.quote_pool.has_value());
}

TEST_F(QuotePollingTest, AcceptedQuoteAtTheNewestPointsTimeUpdatesTheRecordOnly) {
  const std::string mint = mint_of(1);
  add(mint);
  quote(mint, 1.0, t0 - 1000);
  // The quote is newer by arrival but not by time. The record takes 1.02, while the history keeps
  // the 1.0 it already has for that millisecond, so a timestamp stands for one point.
  quote(mint, 1.02, t0 - 1000);
  EXPECT_EQ(record(mint).price, 1.02);
  EXPECT_EQ(market->history_for(mint), (std::vector<PricePoint>{{t0 - 1000, 1.0}}));
}

TEST_F(QuotePollingTest, AfterARestartTheStoredQuoteJudgesTheFirstOneAndHistoryComesBack) {
  const std::string mint = mint_of(1);
  add(mint);
  quote(mint, 1.0, t0 - 60000);
  quote(mint, 1.01, t0 - 59000);
  build();  // a new process on the same data folder
  // The token is registered again without a price. Whatever price the new market shows later must
  // therefore come from the store and not from this record.
  add(mint);
  EXPECT_EQ(market->history_for(mint), (std::vector<PricePoint>{{t0 - 60000, 1.0}, {t0 - 59000, 1.01}}));
  // The newest stored price is 1.01 and the new market has seen no quote yet. Without the stored
  // quote as a reference, 5.0 would pass as a first quote.
  quote(mint, 5.0, t0 - 58000);
  EXPECT_EQ(record(mint).quote_validation_status, "conflict");
  // 1.01 was not written on this record since the restart, so this shows that the accepted quote
  // itself was restored and not just the chart points.
  EXPECT_EQ(record(mint).price, 1.01);
}

TEST_F(QuotePollingTest, PriceStoreFailureLeavesMemoryAndStoreInStep) {
  const std::string mint = mint_of(1);
  add(mint);
  quote(mint, 1.0, t0 - 3000);
  bool refuse = true;
  // The hook reads the flag by reference, so clearing it later lets writes through without
  // installing new hooks. Other kinds of write pass even while it is set, which makes the append
  // the failing step.
  market->price_store().set_write_hooks(PriceStoreWriteHooks{
      [&refuse](PriceStoreWrite write) {
        if (refuse && write == PriceStoreWrite::Append) {
          throw RuntimeError("disk full");
        }
      },
      {}});
  // The failure reaches the caller. It must not be swallowed, since the quote has then been
  // recorded nowhere but on the record.
  EXPECT_THROW(quote(mint, 1.01, t0 - 2000), RuntimeError);
  EXPECT_EQ(market->history_for(mint), market->price_store().recent(mint));
  EXPECT_EQ(buffer_newest(mint), t0 - 3000);

  refuse = false;
  // The lost quote is not made up for: 1.01 is missing from both lists, and recording goes on from
  // the next quote.
  quote(mint, 1.02, t0 - 1000);
  const std::vector<PricePoint> expected = {{t0 - 3000, 1.0}, {t0 - 1000, 1.02}};
  EXPECT_EQ(market->history_for(mint), expected);
  EXPECT_EQ(market->price_store().recent(mint), expected);
}

// A store write that fails in SQLite itself (another writer holds the file past the busy
// time-out): the quote is refused by the store as a whole, no point reaches memory, and the
// next quote records normally.
TEST_F(QuotePollingTest, LockedDatabaseKeepsMemoryAndStoreInStep) {
  const std::string mint = mint_of(1);
  add(mint);
  quote(mint, 1.0, t0 - 3000);
  // A short busy time-out makes the blocked write give up after 50 ms, which keeps the test quick.
  market->price_store().reopen_db(std::chrono::milliseconds(50));
  SQLite::Database other(market->price_store().path().string(), SQLite::OPEN_READWRITE);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without any change to the data, so the
  // store's next write cannot start until this connection rolls back.
  other.exec("BEGIN IMMEDIATE");
  EXPECT_THROW(quote(mint, 1.01, t0 - 2000), SQLite::Exception);
  other.exec("ROLLBACK");
  const std::vector<PricePoint> before = {{t0 - 3000, 1.0}};
  EXPECT_EQ(market->history_for(mint), before);
  EXPECT_EQ(market->price_store().recent(mint), before);
  EXPECT_EQ(buffer_newest(mint), t0 - 3000);
  // The audit row is checked too: it must fail together with the point, or the audit would list a
  // quote that the history does not have.
  EXPECT_EQ(audit_rows(mint), 1);

  quote(mint, 1.02, t0 - 1000);
  const std::vector<PricePoint> expected = {{t0 - 3000, 1.0}, {t0 - 1000, 1.02}};
  EXPECT_EQ(market->history_for(mint), expected);
  EXPECT_EQ(market->price_store().recent(mint), expected);
  EXPECT_EQ(audit_rows(mint), 2);
}

// Recorders on several threads, two recording under the market lock and two in sessions
// (four quotes a session, written with the market lock released), their quotes arriving out
// of time order: the audit rows in store order, replayed through a fresh validator, give the
// verdicts that were stored, and the accepted points are the history, in the same order.
TEST_F(QuotePollingTest, ConcurrentRecordersStoreVerdictsInTheOrderTheyWereGiven) {
  const std::string mint = mint_of(1);
  add(mint);
  constexpr int THREADS = 4;
  constexpr int QUOTES = 40;
  constexpr int PER_SESSION = 4;
  std::vector<std::thread> recorders;
  // Even-numbered threads record single quotes under the market lock and odd ones use sessions, so
  // both ways of writing compete for the same mint.
  for (int t = 0; t < THREADS; ++t) {
    recorders.emplace_back([&, t] {
      // Each thread walks forward through its own slots of the same time line: whenever one
      // thread is a round ahead of another, the other's quotes arrive out of order.
      const auto slot = [t](int i) { return static_cast<int64_t>(i) * THREADS + t; };
      // Each slot has its own price, so no quote is dropped as a repeat and each leaves an audit
      // row. The steps are tiny: 159 slots add 0.000159 in total, too little for a jump, which
      // leaves time order as the reason for a refusal.
      const auto price_at = [](int64_t n) { return 1.0 + 1e-6 * static_cast<double>(n); };
      // The counter moves inside the body, by one or by a whole session. QUOTES must stay a
      // multiple of PER_SESSION (40 is ten sessions of 4), or the last session would run past the
      // thread's slots.
      for (int i = 0; i < QUOTES;) {
        if (t % 2 == 0) {
          // For thread 1 at i = 2 the slot is 2 * 4 + 1 = 9, which gives a price of 1.000009 at
          // nine seconds into the time line.
          const int64_t n = slot(i++);
          quote(mint, price_at(n), t0 - 400'000 + n * 1000);
          continue;
        }
        // Here the session takes the place of a lock guard: the records below are changed without
        // locking the market separately, so they must be changed before commit().
        LiveMarket::QuoteSession session(*market);
        for (int k = 0; k < PER_SESSION; ++k) {
          const int64_t n = slot(i++);
          TokenRecord& record = *market->tokens_locked().find(mint);
          record.price = price_at(n);
          record.price_updated_at = t0 - 400'000 + n * 1000;
          record.price_source = std::string(SOURCE_DEXSCREENER);
          session.record(mint, price_at(n), t0 - 400'000 + n * 1000);
        }
        session.commit();
      }
    });
  }
  // The rows are read after the last thread has finished; earlier, the store and the memory could
  // differ by writes still under way.
  for (auto& recorder : recorders) {
    recorder.join();
  }

  struct Row {
    int64_t ts;
    double price;
    bool accepted;
    std::string reason;
  };
  std::vector<Row> rows;
  {
    std::lock_guard guard(market->price_store().lock());
    // Sorted by rowid, the order of insertion. Sorting by ts would hide the very thing under test,
    // as late quotes would slide back into place.
    SQLite::Statement query(market->price_store().db(),
                            "SELECT ts, price, accepted, reason FROM quote_events WHERE mint = ? ORDER BY rowid");
    query.bind(1, mint);
    while (query.executeStep()) {
      rows.push_back(Row{query.getColumn(0).getInt64(), query.getColumn(1).getDouble(),
                         query.getColumn(2).getInt() == 1, query.getColumn(3).getString()});
    }
  }
  // 4 threads times 40 quotes make 160 rows. A missing row would make the replay below start from
  // a different past and report misleading differences.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(THREADS * QUOTES));
  // A verdict depends on the quotes reviewed before it. A validator with no past, fed the rows in
  // stored order, repeats the stored verdicts only if that was also the order of judging.
  QuoteValidator replay;
  std::vector<PricePoint> accepted_points;
  bool some_refused = false;
  for (const auto& row : rows) {
    const QuoteReview verdict = replay.review(mint, row.price, static_cast<double>(row.ts), SOURCE_DEXSCREENER, "PoolA");
    ASSERT_EQ(verdict.accepted, row.accepted) << "at " << row.ts;
    ASSERT_EQ(std::string(verdict.reason), row.reason) << "at " << row.ts;
    if (row.accepted) {
      accepted_points.push_back(PricePoint{row.ts, row.price});
    } else {
      some_refused = true;
    }
  }
  EXPECT_EQ(market->history_for(mint), accepted_points);
  EXPECT_EQ(market->price_store().recent(mint), accepted_points);
  // If the threads happened to run in step, each quote would be in order and the comparisons above
  // would hold without proving anything, so such a run counts as a failure.
  EXPECT_TRUE(some_refused) << "no thread overtook another: the order was never put to the test";
}

// A session writes with the market lock released, yet keeps its place: a quote recorded
// under the market lock while the session's rows wait for the database comes after them in
// the store and in memory. A session whose write fails adds no point and gives its audit
// marks back, so the same quote is audited when it comes again.
TEST_F(QuotePollingTest, SessionWritesWithoutTheMarketLockAndKeepsItsPlace) {
  const std::string mint = mint_of(1);
  add(mint);
  SQLite::Database other(market->price_store().path().string(), SQLite::OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE");  // the session's commit waits on this writer

  // Raised after the session has recorded its quote. If the main thread tried the market lock
  // earlier, it could get it before the session began and the check would mean nothing.
  std::atomic<bool> committing{false};
  std::thread session_thread([&] {
    LiveMarket::QuoteSession session(*market);
    TokenRecord& record = *market->tokens_locked().find(mint);
    record.price = 1.0;
    record.price_updated_at = t0 - 3000;
    session.record(mint, 1.0, t0 - 3000);
    committing = true;
    session.commit();
  });
  while (!committing.load()) {
    std::this_thread::yield();
  }
  // The market lock comes free while the session's rows are still waiting for the database.
  const bool got_lock = kit::lock_within(market->lock, std::chrono::milliseconds(5000));
  ASSERT_TRUE(got_lock) << "the session wrote the store holding the market lock";
  EXPECT_TRUE(market->history_for(mint).empty());  // nothing in memory before the commit
  market->lock.unlock();

  // This quote is newer in time and is recorded while the session's rows wait, so it may neither
  // overtake them nor be judged without them.
  std::thread inline_thread([&] { quote(mint, 1.001, t0 - 2000); });
  // Gives the second recorder time to queue up behind the session. The expected order does not
  // depend on it: a slower start merely makes the contest weaker.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  other.exec("ROLLBACK");
  session_thread.join();
  inline_thread.join();

  std::vector<int64_t> audit_order;
  {
    std::lock_guard guard(market->price_store().lock());
    SQLite::Statement query(market->price_store().db(), "SELECT ts FROM quote_events WHERE mint = ? ORDER BY rowid");
    query.bind(1, mint);
    while (query.executeStep()) {
      audit_order.push_back(query.getColumn(0).getInt64());
    }
  }
  // Had the inline quote been stored first, the rows would be swapped, and the session's quote,
  // one second older, would have arrived out of order.
  EXPECT_EQ(audit_order, (std::vector<int64_t>{t0 - 3000, t0 - 2000}));
  const std::vector<PricePoint> expected = {{t0 - 3000, 1.0}, {t0 - 2000, 1.001}};
  EXPECT_EQ(market->history_for(mint), expected);
  EXPECT_EQ(market->price_store().recent(mint), expected);

  // A failed session write: nothing in memory or store, and the mark is given back.
  market->price_store().reopen_db(std::chrono::milliseconds(50));
  other.exec("BEGIN IMMEDIATE");
  {
    // From here on the database is blocked again and the store gives up after 50 ms, so commit()
    // throws. The block ends the session's life before the quote is sent a second time.
    LiveMarket::QuoteSession session(*market);
    TokenRecord& record = *market->tokens_locked().find(mint);
    record.price = 1.002;
    record.price_updated_at = t0 - 1000;
    session.record(mint, 1.002, t0 - 1000);
    EXPECT_THROW(session.commit(), SQLite::Exception);
  }
  other.exec("ROLLBACK");
  EXPECT_EQ(market->history_for(mint), expected);
  EXPECT_EQ(market->price_store().recent(mint), expected);
  EXPECT_EQ(buffer_newest(mint), t0 - 2000);
  // Same price and time as the failed one. With the audit mark still set it would pass for a
  // repeat and write nothing.
  quote(mint, 1.002, t0 - 1000);  // the same quote again: no longer a repeat of an audited one
  // Two rows from the first half and one from the retry; the failed session left none.
  EXPECT_EQ(audit_rows(mint), 3);
  EXPECT_EQ(market->price_store().recent(mint).back(), (PricePoint{t0 - 1000, 1.002}));
}

// The record-price operation of a caller that holds no lock (the Helius intake, the SOL/USD
// conversions) writes its rows with the market lock released, as a one-quote session; a
// caller that holds the market lock (a registration, an enrichment) keeps it throughout.
// Either way the point reaches memory only once the store has it.
TEST_F(QuotePollingTest, RecordPriceWritesWithoutTheMarketLockUnlessTheCallerHoldsIt) {
  struct Case {
    const char* name;
    bool caller_holds_lock;
    bool lock_free_during_write;
  };
  // The second case is the counterpart: a caller's own lock must not be released behind its back,
  // because it may be in the middle of changing records.
  const std::vector<Case> cases = {
      {"caller holds no lock", false, true},
      {"caller holds the market lock", true, false},
  };
  int index = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mint = mint_of(index++);
    add(mint);
    // index has already moved on, so the first case runs at t0 - 8000 and the second at t0 - 7000.
    const int64_t at = t0 - 10000 + index * 1000;
    std::atomic<bool> writing{false};
    // The hook signals that the store has been reached. Waiting for it below means the lock is
    // tested during the write and not before the recorder has started.
    market->price_store().set_write_hooks(PriceStoreWriteHooks{[&](PriceStoreWrite) { writing = true; }, {}});
    SQLite::Database other(market->price_store().path().string(), SQLite::OPEN_READWRITE);
    other.exec("BEGIN IMMEDIATE");  // the write waits on this writer

    std::thread recorder([&] {
      if (c.caller_holds_lock) {
        quote(mint, 1.0, at);
        return;
      }
      {
        // The guard ends with this block, so the recording call after it is made with no lock
        // held. That is the difference from the quote() branch above.
        std::lock_guard guard(market->lock);
        TokenRecord& record = *market->tokens_locked().find(mint);
        record.price = 1.0;
        record.price_updated_at = at;
      }
      market->_record_price(mint, 1.0, at);
    });
    while (!writing.load()) {
      std::this_thread::yield();
    }
    // The long limit is a ceiling that a free lock does not use up. The short one is waited out in
    // full, as there the lock is expected to stay taken.
    const auto limit = c.lock_free_during_write ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(200);
    const bool got_lock = kit::lock_within(market->lock, limit);
    EXPECT_EQ(got_lock, c.lock_free_during_write);
    if (got_lock) {
      EXPECT_TRUE(market->history_for(mint).empty());  // nothing in memory before the commit
      market->lock.unlock();
    }
    other.exec("ROLLBACK");
    recorder.join();
    // The hook refers to this round's flag, so it is removed before the flag goes out of scope.
    market->price_store().set_write_hooks({});

    const std::vector<PricePoint> expected = {{at, 1.0}};
    EXPECT_EQ(market->history_for(mint), expected);
    EXPECT_EQ(market->price_store().recent(mint), expected);
    EXPECT_EQ(record(mint).price, 1.0);
  }
}

// The recording step leaves the write-ahead log to the maintenance step: many quotes grow it
// past SQLite's automatic threshold untouched, and the market's checkpoint copies all of it.
TEST_F(QuotePollingTest, CheckpointsRunOffTheRecordingPath) {
  const std::string mint = mint_of(1);
  add(mint);
  // Each price differs from the last by 0.000001, so none of the 400 quotes is a repeat and each
  // adds pages to the log.
  for (int64_t i = 0; i < 400; ++i) {
    quote(mint, 1.0 + 1e-6 * static_cast<double>(i), t0 - 500'000 + i * 1000);
  }
  const WalCheckpoint done = market->checkpoint_price_store();
  // SQLite's default automatic checkpoint comes at 1000 pages. A log beyond that shows that no
  // recording call paid for a checkpoint on its way.
  EXPECT_GT(done.log_frames, 1100);
  // Equal counts mean the checkpoint was complete; a reader or writer in the way would leave some
  // frames uncopied.
  EXPECT_EQ(done.checkpointed_frames, done.log_frames);
  EXPECT_EQ(market->price_store().recent(mint).size(), 400u);
}

// ---- pair choice ----------------------------------------------------------------------------

TEST_F(QuotePollingTest, PairChoicePrefersPricedBaseSidePoolsOnSolana) {
  const std::string mint = mint_of(1);
  auto fields = [&](std::string pool, double price, double liquidity) {
    auto s = pair_fields(mint, price, liquidity);
    s.pair_address = std::move(pool);
    return s;
  };
  // Here the mint is the token paid with, so the pool's price belongs to the other token. The huge
  // liquidity makes sure that this pool would win if depth alone decided.
  auto quote_side = fields("QuoteSide", 1.0, 9e9);
  quote_side.mint = "So11111111111111111111111111111111111111112";
  quote_side.quote_mint = mint;
  auto other_chain = fields("OtherChain", 1.0, 9e9);
  other_chain.chain_id = "ethereum";

  struct Case {
    const char* name;
    std::vector<kit::DexPairFields> pairs;
    std::string chosen;  // empty: none
  };
  // The order of the rules shows in the numbers: a priced pool with 1000 of liquidity beats an
  // unpriced one with 900000, depth decides among priced pools, and reply order settles a tie.
  const std::vector<Case> cases = {
      {"priced beats deeper unpriced", {fields("Unpriced", 0, 900000), fields("Priced", 0.5, 1000)}, "Priced"},
      {"deepest priced wins", {fields("Shallow", 0.5, 1000), fields("Deep", 0.5, 5000)}, "Deep"},
      {"first wins a tie", {fields("First", 0.5, 1000), fields("Second", 0.5, 1000)}, "First"},
      {"quote-token pools and other chains never count", {quote_side, other_chain}, ""},
  };
  for (const auto& c : cases) {
    std::vector<Json> pairs;
    for (const auto& p : c.pairs) {
      pairs.push_back(kit::dex_pair(p));
    }
    const auto chosen = LiveMarket::_priced_pairs(kit::dex_batch_reply(pairs), {mint});
    // A mint without a usable pool is absent from the map, so callers have to look it up before
    // reading a pair.
    if (c.chosen.empty()) {
      EXPECT_EQ(chosen.count(mint), 0u) << c.name;
    } else {
      ASSERT_EQ(chosen.count(mint), 1u) << c.name;
      EXPECT_EQ(chosen.at(mint).pair_address, c.chosen) << c.name;
    }
  }
  // A reply of the wrong shape counts as no pairs and does not throw.
  EXPECT_TRUE(LiveMarket::_priced_pairs(Json("not pairs"), {mint}).empty());
}

// ---- polling passes -------------------------------------------------------------------------

TEST_F(QuotePollingTest, ThirtyOneHeldMintsFetchAsThirtyAndOneWithoutRotation) {
  // One more than fits in a batch of 30, which forces a second request.
  std::vector<std::string> held;
  for (int i = 0; i < 31; ++i) {
    held.push_back(mint_of(100 + i));
  }
  set_positions(held);
  {
    std::lock_guard guard(market->lock);
    // The second batch has 29 free places and still must not carry this mint: room for rotating
    // mints is counted over the pass, and the held ones have used it up.
    market->watches().TEST_add_priority(mint_of(500));  // a rotating mint that finds no room
  }
  dex.reply("GET", "/tokens/v1/solana/.*", kit::FakeReply::json(kit::dex_batch_reply({})));
  market->_refresh_priority_prices();
  const auto asked = dex.requests("/tokens/v1/solana/.*");
  ASSERT_EQ(asked.size(), 2u);
  // Batches follow sorted order, whatever order the held list came in, so the expected lists are
  // sorted first.
  std::vector<std::string> sorted = held;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(batch_mints(asked[0]), std::vector<std::string>(sorted.begin(), sorted.begin() + 30));
  EXPECT_THAT(batch_mints(asked[1]), ElementsAre(sorted[30]));
}

TEST_F(QuotePollingTest, PriorityMintsBeyondTheRoomTakeTurns) {
  set_positions({mint_of(1), mint_of(2)});
  std::vector<std::string> rotating;
  {
    std::lock_guard guard(market->lock);
    // Two held mints leave 28 of the 30 places, so 40 rotating mints cannot fit into one pass.
    for (int i = 0; i < 40; ++i) {
      market->watches().TEST_add_priority(mint_of(200 + i));
      rotating.push_back(mint_of(200 + i));
    }
  }
  std::sort(rotating.begin(), rotating.end());
  dex.reply("GET", "/tokens/v1/solana/.*", kit::FakeReply::json(kit::dex_batch_reply({})));
  market->_refresh_priority_prices();
  market->_refresh_priority_prices();
  const auto asked = dex.requests("/tokens/v1/solana/.*");
  ASSERT_EQ(asked.size(), 2u);
  const auto first = batch_mints(asked[0]);
  const auto second = batch_mints(asked[1]);
  ASSERT_EQ(first.size(), 30u);
  ASSERT_EQ(second.size(), 30u);
  // Held mints come first in the batch and are skipped by the offset of 2; the rotating ones
  // follow in sorted order.
  EXPECT_EQ(std::vector<std::string>(first.begin() + 2, first.end()),
            std::vector<std::string>(rotating.begin(), rotating.begin() + 28));
  // The second pass goes on from where the first stopped and wraps round.
  std::vector<std::string> expected(rotating.begin() + 28, rotating.end());
  // The first pass used positions 0 to 27. The second takes the remaining 12, from 28 to 39, and
  // then 16 from the start, which again makes 28.
  expected.insert(expected.end(), rotating.begin(), rotating.begin() + 16);
  EXPECT_EQ(std::vector<std::string>(second.begin() + 2, second.end()), expected);
}

TEST_F(QuotePollingTest, InitialLookupWithoutPoolBacksOffUpToAMinute) {
  const std::string mint = mint_of(1);
  TokenRecord fresh;
  fresh.mint = mint;
  fresh.symbol = "NEW";
  market->_remember(fresh);
  dex.reply("GET", "/tokens/v1/solana/.*", kit::FakeReply::json(kit::dex_batch_reply({})));
  std::vector<int64_t> fetched_at;
  const int64_t start = clock.now_ms();
  for (int second = 0; second <= 200; ++second) {
    // A pass may decide not to fetch, so the request count before and after tells whether this one
    // did.
    const std::size_t before = dex.count("/tokens/v1/solana/.*");
    market->_refresh_priority_prices();
    if (dex.count("/tokens/v1/solana/.*") > before) {
      fetched_at.push_back((clock.now_ms() - start) / 1000);
    }
    // The clock moves after the pass, so the first pass runs at second 0 and each later one
    // exactly a second on.
    clock.advance_ms(1000);
  }
  // The gaps are 5, 10, 20, 40, 60 and 60 seconds: doubling after each empty answer until capped
  // at a minute. The next look-up would fall at 255, past the end of the loop.
  EXPECT_THAT(fetched_at, ElementsAre(0, 5, 15, 35, 75, 135, 195));
  EXPECT_EQ(record(mint).price_wait_reason, "Provider has not returned a pool; retry queued");
}

TEST_F(QuotePollingTest, FailedBatchIsSkippedAndCountsNoLookupFailure) {
  std::vector<std::string> held;
  for (int i = 0; i < 31; ++i) {
    held.push_back(mint_of(100 + i));
    add(held.back());
  }
  set_positions(held);
  std::vector<std::string> sorted = held;
  std::sort(sorted.begin(), sorted.end());
  const std::string last = sorted[30];
  // The batch is told apart by its size: the full one fails and the one with the single remaining
  // mint succeeds, so one pass covers both results.
  dex.on("GET", "/tokens/v1/solana/.*", [&, last](const kit::RecordedRequest& request) {
    if (batch_mints(request).size() == 30) {
      return kit::FakeReply::json(Json{{"error", "busy"}}, 500);
    }
    return kit::FakeReply::json(kit::dex_batch_reply({kit::dex_pair(pair_fields(last, 0.002))}));
  });
  market->_refresh_priority_prices();
  EXPECT_EQ(market->quote_fetch_failure_count(), 1);
  EXPECT_FALSE(market->last_quote_fetch_error().empty());
  // The failure of the first batch must not end the pass, or this mint would miss its quote.
  EXPECT_EQ(record(last).price, 0.002);
  EXPECT_FALSE(record(sorted[0]).price.has_value());
  // An error says nothing about whether the token has a pool. Counting it as a failed look-up
  // would slow down later attempts for a fault of the provider.
  EXPECT_FALSE(record(sorted[0])._initial_lookup_failures.has_value());
}

TEST_F(QuotePollingTest, PolledPairsRefreshMarketDataAndPriceUnlessAStreamIsFresh) {
  struct Case {
    const char* name;
    double price, liquidity, market_cap;
    std::string source_before;
    int64_t last_trade_age_ms;  // -1: no stream trade
    double expected_price;
    std::string expected_wait;
  };
  // Stream prices win while the last trade is young: at 2000 ms the polled 0.00102 is ignored, at
  // 3000 ms it replaces 0.001. Missing fields are named in the wait reason, and an unpriced pair
  // leaves the old price standing.
  const std::vector<Case> cases = {
      {"complete data", 0.00102, 30000, 90000, "observed", -1, 0.00102, ""},
      {"missing cap and liquidity", 0.00102, 0, 0, "observed", -1, 0.00102,
       "Provider data missing: market cap, pool liquidity; retry queued"},
      {"unpriced pair keeps the price", 0, 30000, 90000, "observed", -1, 0.001,
       "Provider data missing: price; retry queued"},
      {"stream price 2 s old is kept", 0.00102, 30000, 90000, std::string(SOURCE_PUMPPORTAL_TRADE), 2000, 0.001, ""},
      {"stream price 3 s old is replaced", 0.00102, 30000, 90000, std::string(SOURCE_PUMPPORTAL_TRADE), 3000, 0.00102,
       ""},
  };
  market->trade_stream().trade_message(clock.now_ms());
  int index = 1;
  for (const auto& c : cases) {
    const std::string mint = mint_of(index++);
    add(mint, c.source_before);
    // Gives the token an accepted price five seconds old. The polled 0.00102 is two percent
    // higher, near enough not to be refused as a jump.
    quote(mint, 0.001, clock.now_ms() - 5000, c.source_before);
    if (c.last_trade_age_ms >= 0) {
      std::lock_guard guard(market->lock);
      market->tokens_locked().find(mint)->last_trade_ts = clock.now_ms() - c.last_trade_age_ms;
    }
    set_positions({mint});
    dex.reply("GET", "/tokens/v1/solana/.*",
              kit::FakeReply::json(kit::dex_batch_reply({kit::dex_pair(pair_fields(mint, c.price, c.liquidity,
                                                                                 c.market_cap))})));
    market->_refresh_priority_prices();
    const auto after = record(mint);
    EXPECT_EQ(after.price, c.expected_price) << c.name;
    EXPECT_EQ(after.price_wait_reason.value_or(""), c.expected_wait) << c.name;
    // Liquidity and cap are taken from the poll in every case, zeros included, even when the price
    // is kept from the stream.
    EXPECT_EQ(after.liquidity, c.liquidity) << c.name;
    EXPECT_EQ(after.market_cap, c.market_cap) << c.name;
    EXPECT_EQ(after.liquidity_status, c.liquidity > 0 ? "verified" : "unavailable") << c.name;
    EXPECT_EQ(after.market_data_updated_at, clock.now_ms()) << c.name;
    // The token stays pending exactly as long as there is a wait reason, so both must be set and
    // cleared together.
    EXPECT_EQ(after._initial_price_pending, !c.expected_wait.empty()) << c.name;
  }
}

TEST_F(QuotePollingTest, GenerationChangeDuringAPassDropsItsResults) {
  const std::string mint = mint_of(1);
  add(mint);
  set_positions({mint});
  // The handler runs while the pass waits for its reply, which places the reset between sending
  // the request and using the answer.
  dex.on("GET", "/tokens/v1/solana/.*", [this, mint](const kit::RecordedRequest&) {
    market->reset_discovery({mint});
    return kit::FakeReply::json(kit::dex_batch_reply({kit::dex_pair(pair_fields(mint, 0.002))}));
  });
  market->_refresh_priority_prices();
  // The reply carried a valid price for a mint that is still registered, so an empty price shows
  // that the results were dropped because of the reset.
  EXPECT_FALSE(record(mint).price.has_value());
  EXPECT_FALSE(record(mint).market_data_updated_at.has_value());
}

// Watches and held lists come from the dashboard and the engine: text that is not a mint must
// never reach the batch path, where it could rewrite the request or fail the whole batch and
// so stop the quotes of held positions.
TEST_F(QuotePollingTest, MalformedWatchMintsNeverReachTheBatchAndHeldPositionsKeepTheirQuotes) {
  enum class Entry { Chart, Analysis, Held };
  struct Case {
    const char* name;
    Entry entry;
    std::string text;
    const char* source;  // of the "rejected_mint" event
  };
  const std::string traversal = "../../../x?y=1#";
  const std::string blank = "So1111111111111111111 1111111111111111111112";
  const std::string not_base58 = std::string(40, '1') + "0OIl";
  const std::vector<Case> cases = {
      {"chart watch with a path", Entry::Chart, traversal, "chart watch"},
      {"chart watch with a blank", Entry::Chart, blank, "chart watch"},
      {"analysis watch with a path", Entry::Analysis, traversal, "analysis watch"},
      {"analysis watch outside base58", Entry::Analysis, not_base58, "analysis watch"},
      {"held list with a blank", Entry::Held, blank, "held positions"},
      {"held list with a path", Entry::Held, traversal, "held positions"},
  };
  int index = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string held = mint_of(index++);
    add(held);
    // Requests and replies are set afresh for each case, so the count of one batch below refers to
    // this case alone.
    dex.clear_requests();
    dex.reply("GET", "/tokens/v1/solana/.*",
              kit::FakeReply::json(kit::dex_batch_reply({kit::dex_pair(pair_fields(held, 0.0031))})));
    switch (c.entry) {
      case Entry::Chart:
        set_positions({held});
        market->watch_chart(c.text);
        break;
      case Entry::Analysis:
        set_positions({held});
        market->watch_analysis(c.text);
        break;
      case Entry::Held:
        // The bad entry arrives in the same call as a good one. Refusing the whole list would stop
        // the quotes of the held mint.
        set_positions({held, c.text});
        break;
    }
    {
      std::lock_guard guard(market->lock);
      const WatchState watches = market->watches().snapshot();
      // All four sets are checked, since text kept in any of them could be picked up by a later
      // pass.
      EXPECT_EQ(watches.chart.count(c.text), 0u);
      EXPECT_EQ(watches.analysis.count(c.text), 0u);
      EXPECT_EQ(watches.priority.count(c.text), 0u);
      EXPECT_EQ(watches.positions.count(c.text), 0u);
    }
    market->_refresh_priority_prices();
    const auto asked = dex.requests("/tokens/v1/solana/.*");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_THAT(batch_mints(asked[0]), ElementsAre(held));
    EXPECT_EQ(record(held).price, 0.0031);
    const auto events = market->recent_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "rejected_mint");
    EXPECT_EQ(events.back()["source"], c.source);
    // The event carries an excerpt and not the raw text, so the expected value goes through the
    // same function.
    EXPECT_EQ(events.back()["mint"], mint_excerpt(c.text));
  }

  // Text that got into a watch set some other way is still dropped by the batch builder.
  const std::string held = mint_of(index++);
  add(held);
  set_positions({held});
  {
    std::lock_guard guard(market->lock);
    // Bypasses the check made by watch_chart. The expiry lies 60 seconds ahead, so the watch is
    // still live when the batch is built.
    market->watches().TEST_set_chart_watch(traversal, clock.now_seconds() + 60);
  }
  dex.clear_requests();
  dex.reply("GET", "/tokens/v1/solana/.*",
            kit::FakeReply::json(kit::dex_batch_reply({kit::dex_pair(pair_fields(held, 0.0042))})));
  market->_refresh_priority_prices();
  const auto asked = dex.requests("/tokens/v1/solana/.*");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(batch_mints(asked[0]), ElementsAre(held));
  EXPECT_EQ(record(held).price, 0.0042);
  const auto events = market->recent_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["type"], "rejected_mint");
  EXPECT_EQ(events.back()["source"], "quote batch");
}

TEST_F(QuotePollingTest, WhilePausedOnlyHeldMintsAreQuotedEverySecond) {
  const std::string held = mint_of(1);
  add(held);
  add(mint_of(2));
  set_positions({held});
  market->watch_chart(mint_of(2));
  // Paused before the start, so the background loops find the paused state on their first round.
  market->pause_services(true);
  dex.reply("GET", "/tokens/v1/solana/.*", kit::FakeReply::json(kit::dex_batch_reply({})));
  dex.reply("GET", "/latest/dex/tokens/.*", kit::FakeReply::json(kit::dex_pairs_reply({})));
  market->start();
  EXPECT_THAT(market->thread_names(), ::testing::IsSupersetOf({"held-position-quotes", "market-history-maintenance"}));
  // Measured on the real clock because the market's own threads are running. The loop ends as soon
  // as two requests are seen, and the limit keeps a stalled thread from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (dex.count("/tokens/v1/solana/.*") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const auto& request : dex.requests("/tokens/v1/solana/.*")) {
    // The chart watch on the second mint is active but must not be fetched while paused.
    EXPECT_THAT(batch_mints(request), ElementsAre(held));
  }
  EXPECT_GE(dex.count("/tokens/v1/solana/.*"), 2u);
  EXPECT_EQ(dex.count("/latest/dex/tokens/.*"), 0u);  // the maintenance loop idles
  // Destroys the market while the fixture's other members are certainly still there for its
  // threads to use.
  market.reset();
}

// ---- SOL/USD ---------------------------------------------------------------------------------

TEST_F(QuotePollingTest, SolPriceComesFromTheCacheTheProviderOrTheRegistry) {
  // An empty cache reads as 0.0, while sol_price_usd() reports a missing price as an empty
  // optional.
  EXPECT_EQ(market->cached_sol_price_usd(), 0.0);
  auto sol = [](double price, double liquidity, std::string chain = "solana") {
    kit::DexPairFields s;
    s.mint = kit::WSOL_MINT;
    s.quote_mint = "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v";
    s.price_usd = price;
    s.liquidity_usd = liquidity;
    s.chain_id = std::move(chain);
    return kit::dex_pair(s);
  };
  // Each rival of the 151 pool fails on one point: 150 has less liquidity, the deepest Solana pool
  // has no price, and 999 is on another chain.
  dex.reply("GET", "/latest/dex/tokens/.*",
            kit::FakeReply::json(kit::dex_pairs_reply({sol(150, 1000), sol(0, 9e9), sol(151, 5e6),
                                                        sol(999, 9e10, "ethereum")})));
  EXPECT_EQ(market->sol_price_usd(), 151.0);
  EXPECT_EQ(market->cached_sol_price_usd(), 151.0);
  clock.advance_ms(9000);
  EXPECT_EQ(market->sol_price_usd(), 151.0);
  // Nine seconds on, the answer still comes from the cache, as the request count has not moved.
  EXPECT_EQ(dex.count("/latest/dex/tokens/.*"), 1u);

  clock.advance_ms(2000);
  dex.reply("GET", "/latest/dex/tokens/.*", kit::FakeReply::json(Json{{"error", "down"}}, 503));
  // Eleven seconds after the fetch the cached 151 is too old. With the provider down and no SOL
  // record yet, the result is empty and not the old price.
  EXPECT_EQ(market->sol_price_usd(), std::nullopt);
  {
    std::lock_guard guard(market->lock);
    TokenRecord record;
    record.mint = kit::WSOL_MINT;
    record.price = 149.0;
    market->tokens_locked().put(record);
  }
  EXPECT_EQ(market->sol_price_usd(), 149.0);
  EXPECT_EQ(market->cached_sol_price_usd(), 151.0);  // the fallback is not cached
}

// ---- Helius trades -----------------------------------------------------------------------------

TEST_F(QuotePollingTest, HeliusTradesBecomePricesOnlyWithFreshConversionAndEvidence) {
  const std::string mint = mint_of(1);
  add(mint, std::nullopt);
  // Replaces the evidence calculation with plain arithmetic and throws for an amount of zero, so
  // that one case can fail at this step.
  market->usd_price_evidence_hook = [](const Json& event, double sol_usd) {
    if (event.value("sol", 0.0) <= 0) {
      throw ValueError("trade amount and price evidence disagree");
    }
    return Json{{"price_sol", event.value("price_sol", 0.0)},
                {"sol_usd", sol_usd},
                {"price_usd", event.value("price_sol", 0.0) * sol_usd}};
  };
  // A negative age puts the trade in the future. The amount and the mint can be changed to make
  // one field bad at a time.
  auto trade = [&](int64_t age_ms, double sol = 0.5, std::string on_mint = "") {
    return Json{{"mint", on_mint.empty() ? mint : on_mint},
                {"ts", clock.now_ms() - age_ms},
                {"pool", "HelPool"},
                {"side", "buy"},
                {"sol", sol},
                {"user", "Trader1"},
                {"event_id", "ev1"},
                {"price_sol", 0.00001}};
  };

  Json no_conversion = trade(100);
  EXPECT_FALSE(market->apply_helius_trade(no_conversion));
  // The trade is marked in place, so a caller can tell one that waits for a conversion rate from
  // one that is refused for good.
  EXPECT_EQ(no_conversion.value("waiting_usd", false), true);

  market->TEST_set_sol_usd(100.0, clock.monotonic());
  // Moves the clock 31 seconds past the conversion. The trade itself is 100 ms old, so the age of
  // the rate is what holds it back.
  clock.advance_ms(31000);
  Json stale_conversion = trade(100);
  EXPECT_FALSE(market->apply_helius_trade(stale_conversion));
  EXPECT_EQ(stale_conversion.value("waiting_usd", false), true);
  EXPECT_FALSE(record(mint).price.has_value());

  market->TEST_set_sol_usd(100.0, clock.monotonic());
  struct Refused {
    const char* name;
    Json event;
  };
  // Unlike plain quotes, which may lie up to 5 seconds ahead, a trade 1 ms in the future is
  // already refused.
  const std::vector<Refused> refused = {
      {"older than 15 s", trade(15001)},
      {"from the future", trade(-1)},
      {"unregistered mint", trade(100, 0.5, mint_of(9))},
  };
  // Iterates over copies because applying a trade can write to its event.
  for (auto c : refused) {
    EXPECT_FALSE(market->apply_helius_trade(c.event)) << c.name;
    EXPECT_FALSE(c.event.contains("waiting_usd")) << c.name;
  }
  Json bad_evidence = trade(100, 0.0);
  EXPECT_FALSE(market->apply_helius_trade(bad_evidence));
  EXPECT_EQ(bad_evidence.value("validation_reason", ""), "Invalid Helius amount or conversion evidence");
  EXPECT_FALSE(record(mint).price.has_value());

  Json good = trade(100);
  ASSERT_TRUE(market->apply_helius_trade(good));
  // 0.00001 SOL at 100 USD per SOL gives 0.001 USD.
  EXPECT_DOUBLE_EQ(good.value("price_usd", 0.0), 0.001);
  EXPECT_EQ(good.value("sol_usd", 0.0), 100.0);
  const auto after = record(mint);
  EXPECT_DOUBLE_EQ(*after.price, 0.001);
  EXPECT_EQ(after.price_source, SOURCE_HELIUS_TRADE);
  // The trade's own pool replaces the PoolA that the token was registered with.
  EXPECT_EQ(after.quote_pool, "HelPool");
  EXPECT_EQ(after.live_trade_provider, "Helius");
  EXPECT_EQ(after.last_trade_side, "buy");
  ASSERT_NE(after.price_evidence, nullptr);
  {
    std::lock_guard guard(market->lock);
    ASSERT_NE(market->trade_stream().find_stats_locked(mint), nullptr);
    const TradeStats& stats = *market->trade_stream().find_stats_locked(mint);
    // Exactly one buy: the trades refused above must not have been counted in the statistics.
    EXPECT_EQ(stats.buys, 1);
    EXPECT_EQ(stats.buy_sol, 0.5);
    ASSERT_EQ(stats.trades.size(), 1u);
    EXPECT_EQ(stats.trades[0].trader, "Trader1");
  }
  const auto events = market->recent_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().value("message", ""), "Helius buy \u00b7 SOL 0.5000");

  // A trade the validator refuses leaves the record on its accepted quote.
  Json jump = trade(50);
  // Ten times the accepted price, 0.01 USD after conversion, so the validator refuses it although
  // the conversion and the evidence are in order.
  jump["price_sol"] = 0.0001;
  EXPECT_FALSE(market->apply_helius_trade(jump));
  EXPECT_DOUBLE_EQ(*record(mint).price, 0.001);
}

// ---- token look-up ----------------------------------------------------------------------------

TEST_F(QuotePollingTest, TokenLookupSearchesOnlyWhenTheQuoteIsStaleOrInConflict) {
  struct Case {
    const char* name;
    int64_t age_ms;
    std::string status;
    bool forced;
    bool searched;
  };
  // The limit for a stale quote lies between 14 and 16 seconds. The last two cases are one second
  // old, so the conflict or the force flag alone causes the search.
  const std::vector<Case> cases = {
      {"fresh", 14000, "validated", false, false},
      {"16 s old", 16000, "validated", false, true},
      {"in conflict", 1000, "conflict", false, true},
      {"forced", 1000, "validated", true, true},
  };
  int index = 1;
  for (const auto& c : cases) {
    const std::string mint = mint_of(index++);
    add(mint);
    {
      std::lock_guard guard(market->lock);
      // Written directly on the record, without the validator, so that any pairing of age and
      // status can be set up.
      TokenRecord& record = *market->tokens_locked().find(mint);
      record.price = 0.5;
      record.price_updated_at = clock.now_ms() - c.age_ms;
      record.quote_validation_status = c.status;
    }
    dex.clear_requests();
    dex.reply("GET", "/latest/dex/tokens/.*", kit::FakeReply::json(kit::dex_pairs_reply({})));
    const auto found = market->token(mint, c.forced);
    // The search returns no pairs, yet the registered token is still handed back: an empty search
    // does not discard what is known.
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(found->mint, mint) << c.name;
    EXPECT_EQ(dex.count("/latest/dex/tokens/.*"), c.searched ? 1u : 0u) << c.name;
  }
  dex.clear_requests();
  // The symbol is matched whatever its case and turned into the wrapped SOL mint for the request.
  // With no pair found and no such token registered, the result is empty.
  EXPECT_EQ(market->token("sOl"), std::nullopt);
  const auto asked = dex.requests("/latest/dex/tokens/.*");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_THAT(asked[0].path, HasSubstr(kit::WSOL_MINT));
}

}  // namespace
}  // namespace quote_polling_test
}  // namespace tavrin
