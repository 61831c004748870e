/*
 * Exercises the recorder that turns journal rows and market quotes into replayable trade
 * recordings in an SQLite file. A journal row opens a recording or adds a fill to it; capture
 * copies a quote on the calling thread and queues it, and a worker thread stores the price frame
 * and, once, the candles leading up to the entry; get reads a recording back. A test therefore
 * journals the opening first, sets quote and clock, captures, and calls wait_idle before reading
 * frames. The fake market is used by the test thread and the worker alike, so its maps and
 * counters are guarded by a mutex.
 */
#include "trading_core/trade_video.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "kit/log_capture.h"
#include "kit/test_runtime.h"
#include "trading_core/storage.h"

namespace tavrin {
namespace trade_video_test {
namespace {

using namespace std::chrono_literals;

const std::string MINT = "MintAAAAkpVgqNWtw1y9mPR2Ug7Zq7ZfdPuhszU6npump";
const std::string OTHER = "MintBBBBkpVgqNWtw1y9mPR2Ug7Zq7ZfdPuhszU6npump";

// 2024-06-11T08:15:02Z in milliseconds.
constexpr int64_t OPENED_MS = 1718093702000;
const std::string OPENED_ISO = "2024-06-11T08:15:02+00:00";

// Takes milliseconds like the rest of these tests; the formatter wants seconds.
std::string iso_at(int64_t ms) { return iso_utc_timestamp(static_cast<double>(ms) / 1000.0); }

// The market as the recorder reads it: quotes and candles set by the test. `hold_candles`
// makes the worker wait inside its candle read until `release` (a busy worker).
class FakeMarket final : public RecorderMarket {
 public:
  // Runs on the thread that calls capture, with the market's mutex held. An on_quote callback must
  // therefore not call the market's own locking methods, since this mutex is not recursive. An
  // unknown mint gives a default quote without a time, which the recorder drops.
  RecorderQuote quote_copy(const std::string& mint) override {
    std::unique_lock guard(mutex_);
    ++quote_reads;
    if (fail_quotes) {
      throw std::runtime_error("market unavailable");
    }
    if (on_quote) {
      on_quote();
    }
    const auto it = quotes_.find(mint);
    return it == quotes_.end() ? RecorderQuote{} : it->second;
  }
  std::vector<Candle> completed_minute_bars(const std::string& mint, int64_t) override {
    std::unique_lock guard(mutex_);
    // Counted before the wait, so that a test can see that the worker has arrived here while it is
    // being held.
    ++candle_reads;
    // Waiting on the condition variable gives the mutex up, which is why set_quote and
    // reads_of_candles keep working while the worker is stuck.
    held_.wait(guard, [this] { return !hold_candles; });
    const auto it = bars_.find(mint);
    return it == bars_.end() ? std::vector<Candle>{} : it->second;
  }

  // The time is that of the quote in milliseconds, not of the call. Market cap and source are
  // fixed values that the frame test expects to find again.
  void set_quote(const std::string& mint, double price, int64_t at, std::string status = "validated") {
    std::lock_guard guard(mutex_);
    RecorderQuote quote;
    quote.price = price;
    quote.price_updated_at = static_cast<double>(at);
    quote.market_cap = 120000.0;
    quote.price_source = "dexscreener";
    quote.quote_validation_status = std::move(status);
    quotes_[mint] = quote;
  }
  void set_bars(const std::string& mint, std::vector<Candle> bars) {
    std::lock_guard guard(mutex_);
    bars_[mint] = std::move(bars);
  }
  void hold() {
    std::lock_guard guard(mutex_);
    hold_candles = true;
  }
  void release() {
    {
      // The inner block gives the mutex up before the notification, so the woken worker can take
      // it straight away.
      std::lock_guard guard(mutex_);
      hold_candles = false;
    }
    held_.notify_all();
  }
  int reads_of_candles() {
    std::lock_guard guard(mutex_);
    return candle_reads;
  }

  // These switches are plain fields without a lock; the tests change them from their own thread
  // between captures.
  bool fail_quotes = false;
  std::function<void()> on_quote;
  int quote_reads = 0;

 private:
  std::mutex mutex_;
  std::condition_variable held_;
  bool hold_candles = false;
  int candle_reads = 0;
  std::map<std::string, RecorderQuote> quotes_;
  std::map<std::string, std::vector<Candle>> bars_;
};

class TradeVideo : public ::testing::Test {
 protected:
  TradeVideo() { rt.clock().set_ms(OPENED_MS); }
  // Ends the recorder while the market and the clock it refers to are still alive. The member
  // order below gives the same result, since the recorder is declared last and destroyed first.
  ~TradeVideo() override { recorder.reset(); }

  TradeRecorder& rec() { return *recorder; }
  std::filesystem::path file() const { return rt.data_dir() / TRADE_VIDEO_FILE; }

  // A paper entry of 25000 tokens at 0.001, which is 25 USD and matches paper_position. The symbol
  // field holds the mint, while the readable name is in token_ticker.
  Json paper_open(const std::string& trade_id, int id = 1, int64_t at = OPENED_MS) const {
    return Json{{"id", id},
                {"timestamp", iso_at(at)},
                {"account", "paper"},
                {"token_ticker", "TEST"},
                {"action", "OPEN"},
                {"symbol", MINT},
                {"mint", MINT},
                {"trade_id", trade_id},
                {"price", 0.001},
                {"quantity", 25000.0},
                {"amount_usd", 25.0},
                {"manual", false},
                {"strategy", "primary_ema_cross"}};
  }
  // Writes the profit into both pnl and pnl_usd, so a test that removes or spoils one of them can
  // tell which field was read.
  Json paper_exit(const std::string& action, const std::string& trade_id, double pnl, int id, int64_t at) const {
    return Json{{"id", id},          {"timestamp", iso_at(at)}, {"account", "paper"}, {"action", action},
                {"symbol", MINT},    {"mint", MINT},            {"trade_id", trade_id}, {"price", 0.0011},
                {"quantity", 100.0}, {"pnl", pnl},              {"pnl_usd", pnl}};
  }
  // A held paper position of `trade_id` (cost 25 USD for 25000 tokens).
  static CapturedPosition paper_position(const std::string& trade_id) {
    CapturedPosition position;
    position.trade_id = trade_id;
    position.quantity = 25000.0;
    position.cost_usd = 25.0;
    return position;
  }
  // One capture at the clock's time of a quote `age_ms` old, then the worker's writes.
  void capture_quote(const std::string& trade_id, double price, int64_t quote_ms, int64_t age_ms = 200) {
    market.set_quote(MINT, price, quote_ms);
    // The clock stands age_ms after the quote, so by default the quote is 200 ms old, well within
    // the limit of 15 seconds.
    rt.clock().set_ms(quote_ms + age_ms);
    rec().capture("paper", MINT, paper_position(trade_id), std::nullopt);
    // Frames are written by the worker, so reading without this wait would race with it. A failed
    // ASSERT leaves this helper, not the calling test.
    ASSERT_TRUE(rec().wait_idle(10s));
  }
  // Turns a missing recording into a Json null, so that callers can test with is_null or
  // is_object.
  Json recording(const std::string& ref, const std::string& account = "paper") {
    const std::optional<Json> found = rec().get(account, ref, "", "");
    return found ? *found : Json(nullptr);
  }
  // Opens its own connection for the count. A table name cannot be bound as a parameter in SQLite,
  // so it is joined into the text.
  int64_t count(const std::string& table) {
    SQLite::Database db = rec().connect();
    return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt64();
  }

  kit::TestRuntime rt;
  FakeMarket market;
  std::unique_ptr<TradeRecorder> recorder =
      std::make_unique<TradeRecorder>(rt.data_dir() / "recordings" / TRADE_VIDEO_FILE, market, rt.clock());
};

TEST_F(TradeVideo, CreatesItsFileInWriteAheadModeWithTablesAndIndex) {
  EXPECT_TRUE(std::filesystem::exists(rt.data_dir() / "recordings" / TRADE_VIDEO_FILE));
  // Write-ahead mode is stored in the database file, so a fresh connection reports it although it
  // did not set it.
  SQLite::Database db = rec().connect();
  EXPECT_EQ(db.execAndGet("PRAGMA journal_mode").getString(), "wal");
  for (const char* name : {"videos", "frames", "fills", "videos_open"}) {
    // SQLite lists tables and indexes in this one table, which lets the same query cover both.
    SQLite::Statement query(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = ?");
    query.bind(1, name);
    ASSERT_TRUE(query.executeStep());
    EXPECT_EQ(query.getColumn(0).getInt(), 1) << name;
  }
}

// The opening has no trade_id, so its signature becomes the identity and the reference is "live:"
// plus that signature. The close has a signature of its own and finds the recording because its
// trade_id and entry_signature repeat the one of the buy.
TEST_F(TradeVideo, LiveTradeIsKnownByItsBuySignature) {
  const std::string sig = "5xBuySignatureAAAA";
  rec().journal(Json{{"id", 4},
                     {"timestamp", OPENED_ISO},
                     {"account", "live"},
                     {"action", "OPEN"},
                     {"symbol", MINT},
                     {"token_ticker", "LIVE"},
                     {"price", 0.002},
                     {"quantity", 1000.0},
                     {"signature", sig},
                     {"status", "confirmed"},
                     {"mint", MINT}});
  rec().journal(Json{{"id", 5},
                     {"timestamp", iso_at(OPENED_MS + 60000)},
                     {"account", "live"},
                     {"action", "CLOSE"},
                     {"trade_id", sig},
                     {"symbol", MINT},
                     {"mint", MINT},
                     {"status", "confirmed"},
                     {"entry_signature", sig},
                     {"signature", "5xSellSignatureBBBB"},
                     {"pnl", 0.4},
                     {"pnl_usd", 0.4}});
  const Json found = recording(sig, "live");
  ASSERT_TRUE(found.is_object());
  EXPECT_EQ(found["ref"], "live:" + sig);
  EXPECT_EQ(found["complete"], true);
  EXPECT_EQ(found["kind"], "recorded_trade_replay");
  // The times come from the timestamps of the rows; the test clock stays at the opening
  // throughout.
  EXPECT_EQ(found["closed_at"], OPENED_MS + 60000);
  EXPECT_EQ(found["opened_at"], OPENED_MS);
  ASSERT_EQ(found["fills"].size(), 2u);
  EXPECT_EQ(found["fills"][0]["action"], "OPEN");
  EXPECT_EQ(found["fills"][1]["action"], "CLOSE");
  EXPECT_DOUBLE_EQ(found["pnl"].get<double>(), 0.4);
  // The shown symbol is the ticker "LIVE", not the mint held in the row's symbol field.
  EXPECT_EQ(found["meta"]["symbol"], "LIVE");
  EXPECT_EQ(found["meta"]["signature"], sig);
  EXPECT_EQ(found["meta"]["recorded_from_entry"], true);

  // The same recording by its full reference, by a fill's journal id, by either signature;
  // nothing on the other account, nothing for an unknown journal id without a signature.
  EXPECT_EQ(recording("live:" + sig, "live")["ref"], "live:" + sig);
  // Journal id 5 belongs to the close, so any recorded fill leads to its recording, not just the
  // opening.
  EXPECT_EQ(rec().get("live", "", "5", "").value_or(Json())["ref"], "live:" + sig);
  EXPECT_EQ(rec().get("live", "", "", "5xSellSignatureBBBB").value_or(Json())["ref"], "live:" + sig);
  EXPECT_EQ(rec().get("live", "", "", sig).value_or(Json())["ref"], "live:" + sig);
  // The account limits the search: the same signature finds nothing under "paper".
  EXPECT_FALSE(rec().get("paper", sig, "", "").has_value());
  EXPECT_FALSE(rec().get("live", "", "99", "").has_value());
  EXPECT_FALSE(rec().get("live", "", "", "").has_value());
}

TEST_F(TradeVideo, EntryWithoutIdentityIsKnownByJournalIdAndClosesOnlyWhileAlone) {
  Json open = paper_open("", 7);
  // Without trade_id and signature the journal id has to identify the trade, giving
  // "paper:journal:7". The shorter "journal:7" is accepted as well, with the account taken from
  // the call.
  open.erase("trade_id");
  rec().journal(open);
  ASSERT_TRUE(recording("paper:journal:7").is_object());
  EXPECT_EQ(recording("journal:7")["ref"], "paper:journal:7");

  // A second open recording of the mint: an exit without identity matches neither.
  Json second = paper_open("paper:second", 8, OPENED_MS + 1000);
  rec().journal(second);
  Json close = paper_exit("CLOSE", "", 1.0, 9, OPENED_MS + 5000);
  close.erase("trade_id");
  // Two recordings of the mint are open, so this exit could belong to either. Guessing would close
  // the wrong trade; the row is dropped, and the two fills counted below are the two entries.
  rec().journal(close);
  EXPECT_EQ(recording("paper:journal:7")["complete"], false);
  EXPECT_EQ(recording("paper:journal:7")["fills"].size(), 1u);
  EXPECT_EQ(count("fills"), 2);

  // Once the other is closed, the same kind of exit closes the one left.
  rec().journal(paper_exit("CLOSE", "paper:second", 1.0, 10, OPENED_MS + 6000));
  // A new journal id makes this a new row, but its time stays at 5 s, before the other recording's
  // close at 6 s. What counts is which recordings are open when the row arrives, not which were
  // open at its timestamp.
  close["id"] = 11;
  rec().journal(close);
  EXPECT_EQ(recording("paper:journal:7")["complete"], true);
  EXPECT_EQ(recording("paper:journal:7")["fills"].size(), 2u);
}

TEST_F(TradeVideo, ExitOfNoOpenRecordingIsNotRecorded) {
  rec().journal(paper_open("paper:t1", 1));
  struct Case {
    const char* name;
    Json row;
  };
  // Each row misses in one respect: the trade, the time or the account. An exit one second before
  // the opening is refused even though its trade_id matches.
  const std::vector<Case> cases = {
      {"other trade", paper_exit("CLOSE", "paper:t2", 1.0, 2, OPENED_MS + 1000)},
      {"before the opening", paper_exit("CLOSE", "paper:t1", 1.0, 3, OPENED_MS - 1000)},
      {"other account", [&] {
         Json row = paper_exit("CLOSE", "paper:t1", 1.0, 4, OPENED_MS + 1000);
         row["account"] = "live";
         return row;
       }()},
  };
  for (const Case& c : cases) {
    rec().journal(c.row);
    // The one fill is the entry itself; a refused exit must neither add a fill nor complete the
    // recording.
    EXPECT_EQ(count("fills"), 1) << c.name;
    EXPECT_EQ(recording("paper:t1")["complete"], false) << c.name;
  }
}

TEST_F(TradeVideo, EntryRecordedAgainChangesOnlyItsSummaryAndKeepsTheFillsPlace) {
  rec().journal(paper_open("paper:t1", 1));
  // Recorded between the two versions of the entry. If an update removed the fill and added it
  // again, the entry would now come second.
  rec().journal(paper_exit("PARTIAL_CLOSE", "paper:t1", 0.5, 2, OPENED_MS + 2000));
  // The same journal id marks this as the same fill recorded again, this time with a timestamp 30
  // seconds later that must not move opened_at.
  Json updated = paper_open("paper:t1", 1, OPENED_MS + 30000);
  updated["price"] = 0.0012;
  updated["token_ticker"] = "RENAMED";
  rec().journal(updated);

  const Json found = recording("paper:t1");
  EXPECT_EQ(found["opened_at"], OPENED_MS) << "the opening time stays";
  EXPECT_DOUBLE_EQ(found["meta"]["entry_price"].get<double>(), 0.0012);
  EXPECT_EQ(found["meta"]["symbol"], "RENAMED");
  ASSERT_EQ(found["fills"].size(), 2u);
  EXPECT_EQ(found["fills"][0]["action"], "OPEN") << "the updated fill keeps its place";
  EXPECT_DOUBLE_EQ(found["fills"][0]["price"].get<double>(), 0.0012);
  EXPECT_EQ(found["fills"][1]["action"], "PARTIAL_CLOSE");
}

// Profit is the sum over the exit fills, available while the trade is still open: 1.5 after the
// partial close, then 1.5 + 2.0 = 3.5. Any fill marked as an estimate marks the whole sum.
TEST_F(TradeVideo, TradeProfitSumsTheExitFills) {
  rec().journal(paper_open("paper:t1", 1));
  rec().journal(paper_exit("PARTIAL_CLOSE", "paper:t1", 1.5, 2, OPENED_MS + 1000));
  EXPECT_EQ(recording("paper:t1")["complete"], false);
  EXPECT_DOUBLE_EQ(recording("paper:t1")["pnl"].get<double>(), 1.5);
  rec().journal(paper_exit("CLOSE", "paper:t1", 2.0, 3, OPENED_MS + 2000));
  const Json found = recording("paper:t1");
  EXPECT_EQ(found["complete"], true);
  EXPECT_DOUBLE_EQ(found["pnl"].get<double>(), 3.5);
  EXPECT_EQ(found["estimated_pnl"], false);

  struct Case {
    const char* name;
    Json exit_fields;  // merged into the CLOSE of a fresh trade after a PARTIAL_CLOSE of 1.5
    Json pnl;
    bool estimated;
  };
  // In the last case pnl still holds 2.0, but pnl_usd is present and unreadable, so pnl does not
  // replace it. The result is then null instead of the 1.5 from the other fill, which would be an
  // incomplete sum shown as a total.
  const std::vector<Case> cases = {
      {"pnl when pnl_usd is missing", Json{{"pnl_usd", nullptr}, {"pnl", 2.0}}, 3.5, false},
      {"an estimate marks the sum", Json{{"estimated_pnl", true}}, 3.5, true},
      {"a fill without a number", Json{{"pnl_usd", "n/a"}}, nullptr, false},
  };
  int id = 10;
  for (const Case& c : cases) {
    // A trade of its own for each case, along with journal ids that keep counting up, prevents
    // fills of one case from being added to another.
    const std::string trade = std::string("paper:") + c.name;
    rec().journal(paper_open(trade, ++id));
    rec().journal(paper_exit("PARTIAL_CLOSE", trade, 1.5, ++id, OPENED_MS + 1000));
    Json close = paper_exit("CLOSE", trade, 2.0, ++id, OPENED_MS + 2000);
    for (const auto& [key, value] : c.exit_fields.items()) {
      // In this table a null pnl_usd means that the key is removed, not that it is stored as null.
      if (key == "pnl_usd" && value.is_null()) {
        close.erase("pnl_usd");
      } else {
        close[key] = value;
      }
    }
    rec().journal(close);
    const Json result = recording(trade);
    if (c.pnl.is_null()) {
      EXPECT_TRUE(result["pnl"].is_null()) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(result["pnl"].get<double>(), c.pnl.get<double>()) << c.name;
    }
    EXPECT_EQ(result["estimated_pnl"], c.estimated) << c.name;
  }
  // No exit fill: no profit.
  rec().journal(paper_open("paper:open-only", ++id));
  EXPECT_TRUE(recording("paper:open-only")["pnl"].is_null());
}

// Rows are skipped when their status is not final, their action is neither entry nor exit, or
// their time or mint cannot be read. Status is compared without regard to case, as "FAILED" shows.
// To leave a row without a mint both keys have to go, because the symbol is used when the mint is
// missing.
TEST_F(TradeVideo, UnfinishedOtherOrIncompleteRowsAreNotRecorded) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  const std::vector<Case> cases = {
      {"submitted", [](Json& r) { r["status"] = "submitted"; }},
      {"pending", [](Json& r) { r["status"] = "pending"; }},
      {"failed in capitals", [](Json& r) { r["status"] = "FAILED"; }},
      {"rejected", [](Json& r) { r["status"] = "rejected"; }},
      {"unconfirmed", [](Json& r) { r["status"] = "unconfirmed"; }},
      {"unknown", [](Json& r) { r["status"] = "unknown"; }},
      {"limit update", [](Json& r) { r["action"] = "LIMIT_UPDATE"; }},
      {"stop update", [](Json& r) { r["action"] = "STOP_UPDATE"; }},
      {"no time", [](Json& r) { r.erase("timestamp"); }},
      {"unreadable time", [](Json& r) { r["timestamp"] = "yesterday"; }},
      {"no mint", [](Json& r) {
         r.erase("mint");
         r.erase("symbol");
       }},
  };
  for (const Case& c : cases) {
    // Starts from a valid entry, so the single change is what keeps it out. The trade_id can be
    // reused because nothing is stored under it.
    Json row = paper_open("paper:skipped");
    c.change(row);
    rec().journal(row);
    EXPECT_EQ(count("videos"), 0) << c.name;
    EXPECT_EQ(count("fills"), 0) << c.name;
  }
  // The older action "BUY" and a lower-case action count as an entry; a confirmed status
  // and a missing mint with a symbol are fine.
  Json buy = paper_open("paper:buy");
  buy["action"] = "buy";
  buy["status"] = "Confirmed";
  buy.erase("mint");
  rec().journal(buy);
  EXPECT_EQ(recording("paper:buy")["mint"], MINT);
}

// The quote behind an entry becomes the first frame if it was received between 0 and 15000 ms
// before the fill, both ends included. One received even 1 ms after the fill cannot have led to it
// and is left out.
TEST_F(TradeVideo, EntryReferenceFrameNeedsAQuoteAtMostFifteenSecondsOld) {
  struct Case {
    const char* name;
    Json quote;  // fields merged into the entry row
    bool framed;
  };
  // In the last case the outer quote is 60 seconds old and priced 0.5, so it would give no frame.
  // The nested paper_fill quote is 2 seconds old, and its 0.00099 is the price expected in the
  // frame.
  const std::vector<Case> cases = {
      {"15000 ms before", Json{{"quote_price", 0.00099}, {"quote_received_at", OPENED_MS - 15000}}, true},
      {"15001 ms before", Json{{"quote_price", 0.00099}, {"quote_received_at", OPENED_MS - 15001}}, false},
      {"after the fill", Json{{"quote_price", 0.00099}, {"quote_received_at", OPENED_MS + 1}}, false},
      {"at the fill", Json{{"quote_price", 0.00099}, {"quote_received_at", OPENED_MS}}, true},
      {"no price", Json{{"quote_price", 0.0}, {"quote_received_at", OPENED_MS - 10}}, false},
      {"paper fill first",
       Json{{"quote_price", 0.5},
            {"quote_received_at", OPENED_MS - 60000},
            {"entry_features", {{"paper_fill", {{"quote_price", 0.00099}, {"quote_received_at", OPENED_MS - 2000}}}}}},
       true},
  };
  int id = 0;
  for (const Case& c : cases) {
    const std::string trade = std::string("paper:") + c.name;
    Json row = paper_open(trade, ++id);
    for (const auto& [key, value] : c.quote.items()) {
      row[key] = value;
    }
    rec().journal(row);
    const Json frames = recording(trade)["frames"];
    // Ends the test on a wrong size before the first element is read below.
    ASSERT_EQ(frames.size(), c.framed ? 1u : 0u) << c.name;
    if (c.framed) {
      EXPECT_EQ(frames[0]["source"], "Recorded entry reference") << c.name;
      EXPECT_DOUBLE_EQ(frames[0]["price"].get<double>(), 0.00099) << c.name;
      // The frame shows a reference price only, so it carries no profit.
      EXPECT_TRUE(frames[0]["pnl"].is_null()) << c.name;
      EXPECT_EQ(frames[0]["estimated"], true) << c.name;
    }
  }
}

TEST_F(TradeVideo, FillKeepsTheRowWithNonFiniteNumbersAsNull) {
  Json row = paper_open("paper:nan", 1);
  // JSON has no form for NaN or infinity. They must come back as null, nested fields included,
  // without losing the row or the values next to them.
  row["price"] = std::numeric_limits<double>::quiet_NaN();
  row["entry_features"] = Json{{"score", std::numeric_limits<double>::infinity()}, {"kept", "text"}};
  rec().journal(row);
  const Json found = recording("paper:nan");
  EXPECT_TRUE(found["meta"]["entry_price"].is_null());
  EXPECT_TRUE(found["fills"][0]["price"].is_null());
  EXPECT_TRUE(found["fills"][0]["entry_features"]["score"].is_null());
  EXPECT_EQ(found["fills"][0]["entry_features"]["kept"], "text");
}

TEST(TradeVideoTimes, JournalTimesReadAsMilliseconds) {
  struct Case {
    Json value;
    std::optional<double> ms;
  };
  // Numbers above 100000000000 are milliseconds; that value itself still counts as seconds and is
  // multiplied by 1000. Text without an offset is read as UTC here, whereas journal_row_seconds
  // reads it as local time. Fractions finer than a millisecond survive, and an impossible month,
  // trailing text or a boolean gives no time.
  const std::vector<Case> cases = {
      {Json(1718093702000.0), 1718093702000.0},
      {Json(100000000001), 100000000001.0},
      {Json(100000000000), 100000000000000.0},
      {Json(1718093702.5), 1718093702500.0},
      {Json("2024-06-11T08:15:02.125000+00:00"), 1718093702125.0},
      {Json("2024-06-11T08:15:02Z"), 1718093702000.0},
      {Json("2024-06-11T10:15:02+02:00"), 1718093702000.0},
      {Json("2024-06-11 08:15:02"), 1718093702000.0},
      {Json("2024-06-11T08:15:02.000123+00:00"), 1718093702000.123},
      {Json("not a time"), std::nullopt},
      {Json("2024-13-11T08:15:02Z"), std::nullopt},
      {Json("2024-06-11T08:15:02+00:00 trailing"), std::nullopt},
      {Json(true), std::nullopt},
      {Json(nullptr), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = trade_video_time_ms(c.value);
    ASSERT_EQ(got.has_value(), c.ms.has_value()) << c.value.dump();
    if (got) {
      // Neighbouring doubles at these sizes lie further apart than this tolerance, so it amounts
      // to asking for the exact value.
      EXPECT_NEAR(*got, *c.ms, 1e-6) << c.value.dump();
    }
  }
}

TEST_F(TradeVideo, CapturesOneFramePerSecondOfQuoteTime) {
  struct Case {
    int64_t gap_ms;
    std::size_t frames;
  };
  // The distance is measured between quote times: 999 ms is too close, 1000 ms is enough. A
  // repeated quote or one 5 seconds older than the last frame adds nothing.
  for (const Case& c : {Case{999, 1}, Case{1000, 2}, Case{0, 1}, Case{-5000, 1}}) {
    const std::string trade = "paper:gap" + std::to_string(c.gap_ms);
    // Opened a minute earlier, so that the quote at -5000 ms lies inside the trade and is refused
    // for its order, not for being before the opening.
    rec().journal(paper_open(trade, 1, OPENED_MS - 60000));
    capture_quote(trade, 0.0011, OPENED_MS);
    capture_quote(trade, 0.0012, OPENED_MS + c.gap_ms);
    const Json frames = recording(trade)["frames"];
    EXPECT_EQ(frames.size(), c.frames) << c.gap_ms;
    // Had the older quote been stored, it would not leave the first quote in front of the list.
    EXPECT_EQ(frames[0]["ts"], OPENED_MS) << c.gap_ms;
  }
}

TEST_F(TradeVideo, FrameCarriesPriceMarketCapEstimateAndSource) {
  rec().journal(paper_open("paper:t1", 1, OPENED_MS - 60000));
  capture_quote("paper:t1", 0.0011, OPENED_MS);
  const Json frames = recording("paper:t1")["frames"];
  ASSERT_EQ(frames.size(), 1u);
  // The estimate is the held quantity at the quote's price less the cost: 25000 x 0.0011 - 25 =
  // 2.5.
  const Json expected = Json{{"ts", OPENED_MS},   {"price", 0.0011},       {"market_cap", 120000.0},
                             {"pnl", 25000.0 * 0.0011 - 25.0}, {"estimated", true}, {"quantity", 25000.0},
                             {"source", "dexscreener"}};
  EXPECT_EQ(frames[0].dump(), expected.dump());
}

TEST_F(TradeVideo, StaleUnvalidatedOrUnpricedQuotesGiveNoFrame) {
  rec().journal(paper_open("paper:t1", 1, OPENED_MS - 60000));
  struct Case {
    const char* name;
    double price;
    int64_t age_ms;
    const char* status;
    std::size_t frames;
  };
  // The age limit of 15000 ms is inclusive, and a quote dated 1 ms ahead of the clock is refused.
  // The valid case comes last, so that a count of one proves the same setup records when nothing
  // is wrong.
  const std::vector<Case> cases = {
      {"15001 ms old", 0.0011, 15001, "validated", 0},
      {"conflict", 0.0011, 100, "conflict", 0},
      {"awaiting", 0.0011, 100, "awaiting", 0},
      {"no price", 0.0, 100, "validated", 0},
      {"from the future", 0.0011, -1, "validated", 0},
      {"15000 ms old", 0.0011, 15000, "validated", 1},
  };
  int64_t quote_ms = OPENED_MS;
  for (const Case& c : cases) {
    // Steps of five seconds keep the limit of one frame per second from being the reason for a
    // refusal.
    quote_ms += 5000;
    market.set_quote(MINT, c.price, quote_ms, c.status);
    rt.clock().set_ms(quote_ms + c.age_ms);
    rec().capture("paper", MINT, paper_position("paper:t1"), std::nullopt);
    ASSERT_TRUE(rec().wait_idle(10s));
    EXPECT_EQ(recording("paper:t1")["frames"].size(), c.frames) << c.name;
  }
}

TEST_F(TradeVideo, FramesOnlyBetweenTheOpeningAndTheClose) {
  rec().journal(paper_open("paper:t1", 1));
  capture_quote("paper:t1", 0.0011, OPENED_MS - 2000);  // before the opening
  EXPECT_EQ(recording("paper:t1")["frames"].size(), 0u);
  capture_quote("paper:t1", 0.0011, OPENED_MS + 1000);
  rec().journal(paper_exit("CLOSE", "paper:t1", 1.0, 2, OPENED_MS + 5000));
  // This capture reaches the recorder after the close was journaled and is still kept, because the
  // quote's time is compared with the close, which is included.
  capture_quote("paper:t1", 0.0012, OPENED_MS + 5000);  // at the close
  capture_quote("paper:t1", 0.0013, OPENED_MS + 6000);  // after it
  const Json frames = recording("paper:t1")["frames"];
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1]["ts"], OPENED_MS + 5000);
  // A capture of an unknown trade writes nothing.
  capture_quote("paper:nobody", 0.0011, OPENED_MS + 7000);
  // Counts the whole table, so a frame stored for the unknown trade under any recording would show
  // up.
  EXPECT_EQ(count("frames"), 2);
}

TEST_F(TradeVideo, PositionWithoutIdentityUsesTheNewestOpenRecordingOfItsMint) {
  Json open = paper_open("", 7);
  open.erase("trade_id");
  rec().journal(open);
  market.set_quote(MINT, 0.0011, OPENED_MS + 1000);
  rt.clock().set_ms(OPENED_MS + 1100);
  CapturedPosition position;
  position.quantity = 100.0;
  // The position has neither trade_id nor signature; account and mint lead to the open recording.
  // It has a quantity but no cost, which gives a frame without a profit.
  rec().capture("paper", MINT, position, std::nullopt);
  ASSERT_TRUE(rec().wait_idle(10s));
  const Json frames = recording("paper:journal:7")["frames"];
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0]["pnl"].is_null()) << "no cost, no estimate";
}

TEST_F(TradeVideo, ProfitEstimateUsesTheFillAccountingOfLivePositions) {
  int id = 0;
  // Hands the quote straight to sample, past the queue and the worker, so the frame can be read at
  // once without waiting. The signature identifies the row for both accounts, as in "paper:s5".
  const auto frame_pnl = [&](const std::string& account, const CapturedPosition& position) {
    const std::string ref = account + ":" + position.signature;
    rec().journal(Json{{"id", ++id},
                       {"timestamp", iso_at(OPENED_MS - 60000)},
                       {"account", account},
                       {"action", "OPEN"},
                       {"mint", MINT},
                       {"signature", position.signature}});
    RecorderQuote quote;
    quote.price = 0.002;
    quote.price_updated_at = static_cast<double>(OPENED_MS);
    quote.quote_validation_status = "validated";
    quote.captured_at = OPENED_MS + 10;
    rec().sample(account, MINT, position, quote, {});
    return recording(ref, account)["frames"][0]["pnl"];
  };
  struct Case {
    const char* name;
    std::string account;
    CapturedPosition position;
    Json pnl;
  };
  // Arguments follow the order of preference: quantity before token delta, cost before amount,
  // then the SOL cash with its rate.
  const auto position = [](std::string sig, std::optional<double> quantity, std::optional<double> delta,
                           std::optional<double> cost, std::optional<double> amount, std::optional<double> cash_sol,
                           std::optional<double> sol_usd) {
    CapturedPosition p;
    p.signature = std::move(sig);
    p.quantity = quantity;
    p.buy_token_delta = delta;
    p.cost_usd = cost;
    p.amount_usd = amount;
    p.buy_trade_cash_delta_sol = cash_sol;
    p.entry_sol_usd = sol_usd;
    return p;
  };
  // At a price of 0.002 the 1000 tokens are worth 2.0. For s4 the rate of zero makes the SOL cash
  // unusable, so the cost of 1.2 applies and the profit is 0.8. For s5 the cash would give 0.01 x
  // 150 = 1.5, but a paper position keeps its cost of 1.2. Without a quantity or a cost there is
  // no estimate at all.
  const std::vector<Case> cases = {
      {"quantity and cost", "live", position("s1", 1000.0, {}, 1.5, {}, {}, {}), 1000.0 * 0.002 - 1.5},
      {"token delta and amount", "live", position("s2", {}, 1000.0, {}, 1.5, {}, {}), 1000.0 * 0.002 - 1.5},
      {"cash at the fill's SOL rate", "live", position("s3", 1000.0, {}, 1.5, {}, -0.01, 150.0), 2.0 - 1.5},
      {"no SOL rate", "live", position("s4", 1000.0, {}, 1.2, {}, -0.01, 0.0), 2.0 - 1.2},
      {"paper ignores the SOL cash", "paper", position("s5", 1000.0, {}, 1.2, {}, -0.01, 150.0), 2.0 - 1.2},
      {"no quantity", "live", position("s6", {}, {}, 1.5, {}, {}, {}), nullptr},
      {"no cost", "live", position("s7", 1000.0, {}, {}, {}, {}, {}), nullptr},
  };
  for (const Case& c : cases) {
    const Json pnl = frame_pnl(c.account, c.position);
    if (c.pnl.is_null()) {
      EXPECT_TRUE(pnl.is_null()) << c.name;
    } else {
      ASSERT_TRUE(pnl.is_number()) << c.name;
      EXPECT_NEAR(pnl.get<double>(), c.pnl.get<double>(), 1e-12) << c.name;
    }
  }
}

TEST_F(TradeVideo, LeadInKeepsTheLastCompleteConsistentBarsOnce) {
  rec().journal(paper_open("paper:t1", 1));
  const int64_t minute = 60000;
  // The opening is at 08:15:02, so its minute starts at 08:15:00. The 70 bars end exactly there,
  // the last one starting at 08:14:00.
  const int64_t first = (OPENED_MS / minute) * minute - 70 * minute;
  std::vector<Candle> bars;
  for (int i = 0; i < 70; ++i) {
    const double base = 0.001 + i * 1e-6;
    bars.push_back(Candle{first + i * minute, base, base * 1.01, base * 0.99, base * 1.005, 10.0 + i});
  }
  // The high stays above this value, so the low being above the open is the one thing wrong with
  // the bar.
  bars[65].low = bars[65].open * 1.001;  // inconsistent: low above the open
  // The bar of the opening minute: not completed at the opening.
  bars.push_back(Candle{(OPENED_MS / minute) * minute, 0.0011, 0.0012, 0.0010, 0.0011, 5.0});
  market.set_bars(MINT, bars);
  capture_quote("paper:t1", 0.0011, OPENED_MS + 1000);
  const Json seed = recording("paper:t1")["seed"];
  // Of 70 bars one is inconsistent, leaving 69, and the newest 64 are kept. That drops the bars 0
  // to 4 and makes bar 5 the first, whose volume is 10 + 5 = 15.
  ASSERT_EQ(seed.size(), 64u);
  EXPECT_EQ(seed.back()["t"], first + 69 * minute) << "the opening minute is left out";
  for (const Json& bar : seed) {
    EXPECT_NE(bar["t"], first + 65 * minute) << "the inconsistent bar is left out";
    // A bar counts as complete when its full minute has passed by the opening.
    EXPECT_LE(bar["t"].get<int64_t>() + minute, OPENED_MS);
  }
  EXPECT_EQ(seed.front()["t"], first + 5 * minute);
  EXPECT_EQ(seed.front()["volume"], 15.0);

  // A later sample with other bars never replaces it.
  market.set_bars(MINT, {Candle{first, 0.5, 0.6, 0.4, 0.55, 1.0}});
  capture_quote("paper:t1", 0.0012, OPENED_MS + 2000);
  EXPECT_EQ(recording("paper:t1")["seed"], seed);
}

TEST_F(TradeVideo, LeadInWaitsForASampleWithValidBars) {
  rec().journal(paper_open("paper:t1", 1));
  // This bar ends 30 seconds after the opening. An empty result must not count as the one lead-in
  // a recording gets, or the valid bar below would come too late.
  market.set_bars(MINT, {Candle{OPENED_MS - 30000, 0.001, 0.0011, 0.0009, 0.001, 1.0}});  // not complete
  capture_quote("paper:t1", 0.0011, OPENED_MS + 1000);
  EXPECT_EQ(recording("paper:t1")["seed"].size(), 0u);
  market.set_bars(MINT, {Candle{OPENED_MS - 120000, 0.001, 0.0011, 0.0009, 0.001, 1.0}});
  capture_quote("paper:t1", 0.0011, OPENED_MS + 2000);
  EXPECT_EQ(recording("paper:t1")["seed"].size(), 1u);
}

TEST_F(TradeVideo, FullQueueDropsTheCaptureWithItsWarningAndGoesOnAtOnce) {
  kit::LogCapture log;
  // Holding the candle read rather than the quote read blocks the worker but leaves capture itself
  // free to run.
  market.hold();  // the worker takes the first item and stays busy with it
  // Runs one time more than the queue holds: the first item is with the worker and the other 256
  // fill the queue exactly.
  for (int i = 0; i <= static_cast<int>(TRADE_VIDEO_QUEUE_CAPACITY); ++i) {
    const std::string trade = "paper:q" + std::to_string(i);
    // The journal write happens on this thread and has to succeed while the worker is stuck. Each
    // trade gets its own recording, so the frames can be counted at the end.
    rec().journal(paper_open(trade, i + 1, OPENED_MS - 60000));
    market.set_quote(MINT, 0.0011, OPENED_MS);
    rec().capture("paper", MINT, paper_position(trade), std::nullopt);
    if (i == 0) {
      // The worker must have taken the first item before more are added. Otherwise that item would
      // still occupy a place, and the last capture of the loop could be dropped.
      while (market.reads_of_candles() == 0) {
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  EXPECT_TRUE(rec().pending_frames());
  const auto warnings = [&] {
    int n = 0;
    for (const std::string& line : log.lines()) {
      n += line == TRADE_VIDEO_QUEUE_FULL ? 1 : 0;
    }
    return n;
  };
  EXPECT_EQ(warnings(), 0) << "1 item in the worker and 256 in the queue fit";
  // The next capture returns while the worker is still stuck, and is dropped.
  rec().capture("paper", MINT, paper_position("paper:overflow"), std::nullopt);
  EXPECT_EQ(warnings(), 1);
  // Has to come before wait_idle, which cannot succeed while the worker is held.
  market.release();
  ASSERT_TRUE(rec().wait_idle(30s));
  EXPECT_FALSE(rec().pending_frames());
  // The 257 accepted captures are all written; only the one named overflow is lost.
  EXPECT_EQ(count("frames"), static_cast<int64_t>(TRADE_VIDEO_QUEUE_CAPACITY) + 1);
}

TEST_F(TradeVideo, SeenKeysAreTrimmedOldestInsertedFirst) {
  market.set_quote(MINT, 0.0011, OPENED_MS);
  rt.clock().set_ms(OPENED_MS + 100);
  // One key more than the map holds; the queue overflows on the way, which only drops items.
  kit::LogCapture quiet;
  // None of these trades was journaled, so no frames come of them. The number of candle reads
  // shows instead whether the worker handled an item.
  for (std::size_t i = 0; i <= TRADE_VIDEO_SEEN_LIMIT; ++i) {
    rec().capture("paper", MINT, paper_position("paper:k" + std::to_string(i)), std::nullopt);
  }
  ASSERT_TRUE(rec().wait_idle(30s));
  const int before = market.reads_of_candles();
  // The second key is still known: the same quote again is dropped.
  rec().capture("paper", MINT, paper_position("paper:k1"), std::nullopt);
  ASSERT_TRUE(rec().wait_idle(10s));
  EXPECT_EQ(market.reads_of_candles(), before);
  // The first was dropped from the map: the same quote is queued again.
  rec().capture("paper", MINT, paper_position("paper:k0"), std::nullopt);
  ASSERT_TRUE(rec().wait_idle(10s));
  EXPECT_EQ(market.reads_of_candles(), before + 1);
}

TEST_F(TradeVideo, CaptureCopiesTheQuoteWithoutHoldingTheRecordersLock) {
  // While the market copy runs, another thread must be able to take the recorder's lock.
  bool other_thread_got_in = false;
  // Called from inside quote_copy, in the middle of capture. The probe asks worker_started from
  // another thread; if capture held the recorder's lock at this point, the answer could not arrive
  // within the 5 seconds.
  market.on_quote = [&] {
    auto probe = std::async(std::launch::async, [&] { return rec().worker_started(); });
    other_thread_got_in = probe.wait_for(5s) == std::future_status::ready;
    if (other_thread_got_in) {
      probe.get();
    }
  };
  market.set_quote(MINT, 0.0011, OPENED_MS);
  rec().capture("paper", MINT, paper_position("paper:t1"), std::nullopt);
  EXPECT_TRUE(other_thread_got_in);
  // The callback refers to a local variable of this test, so it is taken out as soon as the
  // capture is done.
  market.on_quote = nullptr;
  ASSERT_TRUE(rec().wait_idle(10s));
}

TEST_F(TradeVideo, WorkerStartsWithTheFirstAcceptedCapture) {
  EXPECT_FALSE(rec().worker_started());
  // A quote without a time is rejected before anything is queued, so no thread is started for it.
  // No wait is needed before the checks, because capture decides this before it returns.
  rec().capture("paper", OTHER, paper_position("paper:t1"), std::nullopt);  // no quote time: dropped
  EXPECT_FALSE(rec().worker_started());
  market.set_quote(MINT, 0.0011, OPENED_MS);
  rec().capture("paper", MINT, paper_position("paper:t1"), std::nullopt);
  EXPECT_TRUE(rec().worker_started());
  ASSERT_TRUE(rec().wait_idle(10s));
}

TEST_F(TradeVideo, FailuresAreLoggedWithTheirTextsAndSwallowed) {
  kit::LogCapture log;
  const auto logged = [&](std::string_view text) {
    for (const std::string& line : log.lines()) {
      // Matches the start of the line, since the fixed text may be followed by details of the
      // error.
      if (line.rfind(text, 0) == 0) {
        return true;
      }
    }
    return false;
  };
  // A market that fails its copy.
  market.fail_quotes = true;
  // The quote is read on this thread, so the failure is logged by the time capture returns.
  rec().capture("paper", MINT, paper_position("paper:t1"), std::nullopt);
  EXPECT_TRUE(logged(TRADE_VIDEO_CAPTURE_FAILED));
  market.fail_quotes = false;

  // A database another connection holds locked: the journal row and the sample fail fast.
  rec().journal(paper_open("paper:t1", 1, OPENED_MS - 60000));
  SQLite::Database blocker = rec().connect();
  // Takes SQLite's write lock at once instead of at the first write, so other connections that
  // want to write find the database busy.
  blocker.exec("BEGIN IMMEDIATE");
  // Uses record_journal, the call that logs a failure and returns, because it runs as a hook
  // inside journal appends.
  rec().record_journal(paper_exit("CLOSE", "paper:t1", 1.0, 2, OPENED_MS));
  EXPECT_TRUE(logged(TRADE_VIDEO_JOURNAL_FAILED));
  market.set_quote(MINT, 0.0011, OPENED_MS);
  rt.clock().set_ms(OPENED_MS + 100);
  rec().capture("paper", MINT, paper_position("paper:t1"), std::nullopt);
  ASSERT_TRUE(rec().wait_idle(10s));
  EXPECT_TRUE(logged(TRADE_VIDEO_SAMPLE_FAILED));
  // Nothing was written in this transaction; rolling it back just gives the lock up.
  blocker.exec("ROLLBACK");
  // The close is not tried again after the lock is gone, so the recording keeps its entry alone.
  EXPECT_EQ(recording("paper:t1")["fills"].size(), 1u) << "the failed row is missing, nothing else";
  EXPECT_EQ(recording("paper:t1")["frames"].size(), 0u);
}

// The journal is the authority: a recorder that cannot write never fails an append.
TEST_F(TradeVideo, LockedRecordingsNeverFailAJournalAppend) {
  kit::LogCapture log;
  Storage storage(rt.root(), rt.clock());
  // The same connection between journal and recorder that an append goes through: storage calls
  // the hook with the row.
  storage.set_journal_recorder([this](const Json& row) { rec().record_journal(row); });
  SQLite::Database blocker = rec().connect();
  blocker.exec("BEGIN IMMEDIATE");
  const Json row = storage.journal_entry(Json{{"account", "paper"},
                                              {"action", "OPEN"},
                                              {"symbol", MINT},
                                              {"mint", MINT},
                                              {"trade_id", "paper:t1"},
                                              {"price", 0.001}});
  // The append returns its numbered row and the journal holds it, although the hook could not
  // write.
  EXPECT_EQ(row["id"], 1);
  EXPECT_EQ(storage.account_journal("paper").size(), 1u);
  blocker.exec("ROLLBACK");
  bool logged = false;
  for (const std::string& line : log.lines()) {
    logged = logged || line.rfind(TRADE_VIDEO_JOURNAL_FAILED, 0) == 0;
  }
  EXPECT_TRUE(logged);
  // Unlocked, the next append is recorded.
  storage.journal_entry(Json{{"account", "paper"},
                             {"action", "OPEN"},
                             {"symbol", MINT},
                             {"mint", MINT},
                             {"trade_id", "paper:t2"},
                             {"price", 0.001}});
  EXPECT_TRUE(recording("paper:t2").is_object());
  // A later success does not make up for the lost row: the first trade stays without a recording.
  EXPECT_TRUE(recording("paper:t1").is_null());
}

TEST(TradeVideoPositions, PaperAndLivePositionsGiveTheirIdentityAndAccounting) {
  Position paper("MintX", 0.001, 25000.0, 0.0009, 0.0012, 0.1);
  paper.extras.set("trade_id", "paper:abc");
  paper.extras.set("cost_usd", 25.075);
  // Position has a quantity member and also an extras entry of that name; the member's 25000 must
  // win over this 1.0. The trade id and the cost are read from the extras.
  paper.extras.set("quantity", 1.0);  // the record's own member wins
  const CapturedPosition from_paper = CapturedPosition::from_position(paper);
  EXPECT_EQ(from_paper.trade_id, "paper:abc");
  EXPECT_EQ(from_paper.signature, "");
  EXPECT_EQ(from_paper.quantity, 25000.0);
  EXPECT_EQ(from_paper.cost_usd, 25.075);

  // Rows from the journal may hold numbers as text or as integers, and both are read as doubles. A
  // null leaves the optional empty rather than zero, so a missing amount is not taken for a cost
  // of nothing.
  const CapturedPosition from_live = CapturedPosition::from_row(Json{{"signature", "5xSig"},
                                                                     {"quantity", "1000.5"},
                                                                     {"buy_token_delta", 1000},
                                                                     {"amount_usd", nullptr},
                                                                     {"buy_trade_cash_delta_sol", -0.01},
                                                                     {"entry_sol_usd", 151.5}});
  EXPECT_EQ(from_live.trade_id, "");
  EXPECT_EQ(from_live.signature, "5xSig");
  EXPECT_EQ(from_live.quantity, 1000.5);
  EXPECT_EQ(from_live.buy_token_delta, 1000.0);
  EXPECT_FALSE(from_live.amount_usd.has_value());
  EXPECT_EQ(from_live.buy_trade_cash_delta_sol, -0.01);
  EXPECT_EQ(from_live.entry_sol_usd, 151.5);
}

}  // namespace
}  // namespace trade_video_test
}  // namespace tavrin
