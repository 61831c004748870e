#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/canned_replies.h"
#include "kit/fake_service.h"
#include "kit/market_setup.h"
#include "kit/test_runtime.h"
#include "market_data/ohlcv_history.h"
#include "platform/errors.h"

namespace tavrin {
namespace ohlcv_history_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int64_t MINUTE = 60000;
// A whole minute, plus 40 s.
constexpr int64_t START = 1'700'000'040'000 - 1'700'000'040'000 % MINUTE + 40000;

std::string mint_of(int index) { return kit::numbered_mint("Hist", index); }
const std::string POOL = kit::numbered_mint("Pair", 1);

Json row(int64_t start_ms, double open, double high, double low, double close, double volume = 10) {
  return Json::array({start_ms / 1000, open, high, low, close, volume});
}

// Observed minutes first..last after `base`, each first seen `seen_offset` s after its start
// (never after `now`), as the live market's observed buffer would hold them.
struct ObservedMinutes {
  std::vector<Candle> bars;
  ObservedAt seen;
};

ObservedMinutes observed_minutes(int64_t base, int first, int last, int64_t now, double seen_offset) {
  ObservedMinutes out;
  for (int i = first; i <= last; ++i) {
    const int64_t start = base + i * MINUTE;
    const double price = 1.2 + 0.02 * i;
    out.bars.push_back(Candle{start, price, price * 1.3, price * 0.7, price * 1.05, 0});
    out.seen[start] = std::min(now, start + static_cast<int64_t>(seen_offset * 1000));
  }
  return out;
}

TEST(OhlcvHistoryValidate, DropsBadRowsKeepsTheLastOfAMinute) {
  const int64_t now = START;
  const int64_t m = now - now % MINUTE - 5 * MINUTE;
  const Json rows = Json::array({
      row(m + 2 * MINUTE, 1.0, 1.2, 0.9, 1.1),            // kept, out of order
      row(m, 1.0, 1.05, 0.95, 1.1),                       // high below the close
      row(m + MINUTE, 0.0, 1.0, 0.9, 1.0),                // zero price
      row(now - now % MINUTE + MINUTE, 1, 1.1, 0.9, 1),   // future start
      Json::array({(m + 30000) / 1000.0, 1, 1.1, 0.9, 1, 1}),  // not a whole minute
      row(m + 3 * MINUTE, 1.0, 1.1, 0.9, 1.0, -1),        // negative volume
      row(m + 4 * MINUTE, 1.0, 0.8, 1.1, 1.0),            // low above high
      Json::array({(m + MINUTE) / 1000, "1", 1.1, 0.9, 1.0, 1}),  // text price
      Json::array({(m + MINUTE) / 1000, nullptr, 1.1, 0.9, 1.0, 1}),
      Json::array({(m + MINUTE) / 1000, 1.0, 1.1}),       // too short
      "garbage",
      row(m + 5 * MINUTE, 1.0, 1.3, 0.9, 1.2),            // the forming minute passes
      row(m + 2 * MINUTE, 2.0, 2.2, 1.9, 2.1),            // a later row of the same minute wins
      row(-MINUTE, 1, 1, 1, 1),
  });
  const auto candles = OHLCVHistory::validate(rows, now);
  ASSERT_EQ(candles.size(), 2u);
  EXPECT_EQ(candles[0].timestamp, m + 2 * MINUTE);
  EXPECT_EQ(candles[0].open, 2.0);
  EXPECT_EQ(candles[1].timestamp, m + 5 * MINUTE);
  EXPECT_TRUE(OHLCVHistory::validate(Json::object(), now).empty());
}

class OhlcvHistoryTest : public ::testing::Test {
 protected:
  OhlcvHistoryTest() : rt(START) { open(); }
  void open(std::size_t cache_candles = HISTORY_CACHE_CANDLES) {
    history.reset();
    OHLCVHistoryOptions options(http_json_fetch(http), rt.data_dir() / "observed_prices.sqlite3", rt.clock(), rt.env());
    options.cache_candles = cache_candles;
    options.gecko_url = gecko.base_url();
    options.sleep = [this](std::chrono::milliseconds wait) {
      std::lock_guard guard(sleeps_mutex);
      sleeps.push_back(wait.count());
      return true;
    };
    history = std::make_unique<OHLCVHistory>(std::move(options));
  }
  // The pool lookup of the mint, and `count` ended minutes up to the last one.
  void script(const std::string& mint, int count) {
    gecko.reply("GET", "/api/v2/networks/solana/tokens/.*/pools",
                FakeReply(kit::FakeReply::json(kit::gecko_pools_reply({kit::GeckoPoolFields{POOL, mint}}))));
    std::vector<kit::GeckoCandle> candles;
    const int64_t last = now_ms() - now_ms() % MINUTE - MINUTE;
    for (int i = 0; i < count; ++i) {
      const int64_t start = last - i * MINUTE;
      candles.push_back({start / 1000, 1.0, 1.2, 0.9, 1.1, 50});
    }
    gecko.reply("GET", "/api/v2/networks/solana/pools/.*/ohlcv/minute",
                kit::FakeReply::json(kit::gecko_ohlcv_reply(candles, mint)));
  }
  using FakeReply = kit::FakeReply;
  int64_t now_ms() { return rt.clock().now_ms(); }
  double now_s() { return rt.clock().now_seconds(); }

  kit::TestRuntime rt;
  kit::FakeService gecko;
  CurlHttpClient http;
  std::mutex sleeps_mutex;
  std::vector<int64_t> sleeps;
  std::unique_ptr<OHLCVHistory> history;
};

TEST_F(OhlcvHistoryTest, FetchLooksUpThePoolSpacesTheCallsAndSavesTheCandles) {
  const std::string mint = mint_of(1);
  script(mint, 30);
  ASSERT_TRUE(history->request(mint, false, "discovery"));
  EXPECT_EQ(history->status(mint), "Provider history queued");
  ASSERT_EQ(history->next_request(), mint);
  EXPECT_TRUE(history->inflight(mint));
  ASSERT_TRUE(history->fetch_once(mint));
  EXPECT_FALSE(history->inflight(mint));
  EXPECT_EQ(history->status(mint), "GeckoTerminal USD OHLCV: 30 candles");
  EXPECT_EQ(history->version(mint), 1);
  EXPECT_EQ(history->pool(mint), std::make_pair(POOL, std::string("base")));
  EXPECT_THAT(sleeps, ElementsAre(2200));

  const auto calls = gecko.requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].path, "/api/v2/networks/solana/tokens/" + mint + "/pools");
  EXPECT_EQ(calls[0].param("page"), "1");
  EXPECT_EQ(calls[1].path, "/api/v2/networks/solana/pools/" + POOL + "/ohlcv/minute");
  EXPECT_EQ(calls[1].param("limit"), "1000");
  EXPECT_EQ(calls[1].param("token"), "base");
  EXPECT_EQ(calls[1].param("currency"), "usd");
  EXPECT_EQ(calls[1].param("include_empty_intervals"), "false");
  EXPECT_EQ(history->bars(mint, {}, "1m", true, now_ms(), {}).size(), 30u);

  // Contiguous fresh history: the next job refreshes 5 candles with the known pool.
  rt.clock().advance_ms(MINUTE);
  script(mint, 5);
  gecko.clear_requests();
  ASSERT_TRUE(history->fetch_once(mint));
  ASSERT_EQ(gecko.requests().size(), 1u);
  EXPECT_EQ(gecko.requests()[0].param("limit"), "5");
}

TEST_F(OhlcvHistoryTest, StoredCandlesServeAcrossARestart) {
  const std::string mint = mint_of(1);
  script(mint, 12);
  ASSERT_TRUE(history->fetch_once(mint));
  open();
  gecko.clear_requests();
  const auto bars = history->bars(mint, {}, "1m", true, now_ms(), {});
  EXPECT_EQ(bars.size(), 12u);
  EXPECT_EQ(gecko.requests().size(), 0u);
  // Only the five-minute buckets wholly inside the twelve stored minutes are complete.
  const int64_t last = now_ms() - now_ms() % MINUTE - MINUTE;
  const int64_t first = last - 11 * MINUTE;
  std::size_t complete = 0;
  for (int64_t b = first - first % (5 * MINUTE); b <= last; b += 5 * MINUTE) {
    complete += b >= first && b + 4 * MINUTE <= last ? 1 : 0;
  }
  EXPECT_EQ(history->bars(mint, {}, "5m", true, now_ms(), {}).size(), complete);
}

// Each save's rows carry its own mint, table, minutes and receive time, whatever the save
// before it bound (a save binds what its rows share once).
TEST_F(OhlcvHistoryTest, SavedRowsCarryTheirOwnMintTableAndReceiveTime) {
  const int64_t last = now_ms() - now_ms() % MINUTE - MINUTE;
  const auto bars = [&](int count, double close) {
    std::vector<Candle> candles;
    for (int i = count - 1; i >= 0; --i) {
      candles.push_back(Candle{last - i * MINUTE, 1.0, 2.0, 0.5, close, 10});
    }
    return candles;
  };
  struct Save {
    int mint;
    const char* source;
    int count;
    double close;
  } saves[] = {{1, "GeckoTerminal", 3, 1.5}, {2, "Birdeye", 2, 2.5}, {3, "GeckoTerminal", 1, 3.5}};
  std::vector<int64_t> saved_at;
  for (const Save& save : saves) {
    history->_save_bars(mint_of(save.mint), bars(save.count, save.close), save.source);
    saved_at.push_back(now_ms());
    rt.clock().advance_ms(1000);
  }
  for (std::size_t i = 0; i < std::size(saves); ++i) {
    const Save& save = saves[i];
    const std::string table = std::string(save.source) == "Birdeye" ? "birdeye_candles" : "provider_candles";
    SCOPED_TRACE(mint_of(save.mint));
    SQLite::Statement rows(history->db(), "SELECT COUNT(*), MIN(ts), MAX(ts), MIN(c), MAX(c) FROM " + table + " WHERE mint = ?");
    rows.bind(1, mint_of(save.mint));
    ASSERT_TRUE(rows.executeStep());
    EXPECT_EQ(rows.getColumn(0).getInt64(), save.count);
    EXPECT_EQ(rows.getColumn(1).getInt64(), last - (save.count - 1) * MINUTE);
    EXPECT_EQ(rows.getColumn(2).getInt64(), last);
    EXPECT_EQ(rows.getColumn(3).getDouble(), save.close);
    EXPECT_EQ(rows.getColumn(4).getDouble(), save.close);
    SQLite::Statement marks(history->db(),
                            "SELECT COUNT(*), MIN(source), MAX(source), MIN(received), MAX(received) FROM candle_received "
                            "WHERE mint = ?");
    marks.bind(1, mint_of(save.mint));
    ASSERT_TRUE(marks.executeStep());
    EXPECT_EQ(marks.getColumn(0).getInt64(), save.count);
    EXPECT_EQ(marks.getColumn(1).getString(), table);
    EXPECT_EQ(marks.getColumn(2).getString(), table);
    EXPECT_EQ(marks.getColumn(3).getDouble(), static_cast<double>(saved_at[i]));
    EXPECT_EQ(marks.getColumn(4).getDouble(), static_cast<double>(saved_at[i]));
  }
}

// A full cache makes room only from series left unread for a while: one read in turn with
// the others (as the Scout's gate reads every token) is served from the file and not kept,
// so the kept ones keep being served from memory.
TEST_F(OhlcvHistoryTest, AFullCandleCacheKeepsTheSeriesStillReadAndDropsOnlyIdleOnes) {
  open(25);
  const int64_t last = now_ms() - now_ms() % MINUTE - MINUTE;
  const auto ten_minutes = [&](double close) {
    std::vector<Candle> candles;
    for (int i = 9; i >= 0; --i) {
      candles.push_back(Candle{last - i * MINUTE, 1.0, 2.0, 0.5, close, 10});
    }
    return candles;
  };
  const auto last_close = [&](int mint) { return history->bars(mint_of(mint), {}, "1m", true, now_ms(), {}).back().close; };
  for (int mint = 1; mint <= 3; ++mint) {
    history->_save_bars(mint_of(mint), ten_minutes(mint), "GeckoTerminal");
  }
  EXPECT_EQ(last_close(1), 1.0);
  EXPECT_EQ(last_close(2), 2.0);
  EXPECT_EQ(history->cached_candles(), 20u);
  EXPECT_EQ(last_close(3), 3.0);  // over the bound, nothing idle: served, not kept
  EXPECT_EQ(history->cached_candles(), 20u);

  // The stored rows change behind the cache: the kept series still show what they read, the
  // one not kept is read again each time.
  history->db().exec("UPDATE provider_candles SET c = c + 10");
  EXPECT_EQ(last_close(1), 1.0);
  EXPECT_EQ(last_close(2), 2.0);
  EXPECT_EQ(last_close(3), 13.0);
  EXPECT_EQ(history->cached_candles(), 20u);

  // Mint 2 goes unread for the idle time: the next series over the bound takes its place.
  rt.clock().advance_ms(static_cast<int64_t>(HISTORY_CACHE_IDLE_S * 1000) + 1000);
  EXPECT_EQ(last_close(1), 1.0);
  EXPECT_EQ(last_close(3), 13.0);
  EXPECT_EQ(history->cached_candles(), 20u);
  history->db().exec("UPDATE provider_candles SET c = c + 10");
  EXPECT_EQ(last_close(3), 13.0) << "kept now";
  EXPECT_EQ(last_close(2), 22.0) << "dropped, read again";
  EXPECT_EQ(last_close(1), 1.0);
  EXPECT_EQ(history->cached_candles(), 20u);
  // A save merges into its own cached series: the same minutes, the new values.
  history->_save_bars(mint_of(3), ten_minutes(30), "GeckoTerminal");
  EXPECT_EQ(history->cached_candles(), 20u);
  EXPECT_EQ(last_close(3), 30.0);
}

// Raising the versions keeps what was read; dropping the cache reads the file again, also
// through a connection opened anew (the statements of the old one are not reused).
TEST_F(OhlcvHistoryTest, RaisedVersionsKeepTheSeriesADropReadsTheFileAgain) {
  const std::string mint = mint_of(1);
  const int64_t last = now_ms() - now_ms() % MINUTE - MINUTE;
  const auto minutes = [&](int count, double close) {
    std::vector<Candle> candles;
    for (int i = count - 1; i >= 0; --i) {
      candles.push_back(Candle{last - i * MINUTE, 1.0, 2.0, 0.5, close, 10});
    }
    return candles;
  };
  const auto read = [&] { return history->bars(mint, {}, "1m", true, now_ms(), {}); };
  history->_save_bars(mint, minutes(4, 1.0), "GeckoTerminal");
  ASSERT_EQ(read().size(), 4u);
  const int64_t saved = history->version(mint);
  history->db().exec("UPDATE provider_candles SET c = c + 10");

  history->raise_versions();
  EXPECT_EQ(history->version(mint), saved + 1);
  EXPECT_EQ(read().back().close, 1.0) << "the series read before stays";
  EXPECT_EQ(history->cached_candles(), 4u);

  history->drop_cache();
  EXPECT_EQ(history->version(mint), saved + 2);
  EXPECT_EQ(read().back().close, 11.0);

  history->close_db();
  history->reopen_db();
  history->db().exec("UPDATE provider_candles SET c = c + 10");
  history->drop_cache();
  EXPECT_EQ(read().back().close, 21.0);
  history->_save_bars(mint, minutes(6, 5.0), "GeckoTerminal");
  history->drop_cache();
  const auto reread = read();
  ASSERT_EQ(reread.size(), 6u);
  EXPECT_EQ(reread.front().close, 5.0);
  EXPECT_EQ(reread.back().close, 5.0);
}

// Forgetting the series of the mints whose rows the cleanup deleted reads only those mints
// from the file again and raises only their versions; the other mints keep their series and
// versions, so their readers keep what they built.
TEST_F(OhlcvHistoryTest, ForgettingSomeMintsLeavesTheOthersSeriesAndVersions) {
  const int64_t last = now_ms() - now_ms() % MINUTE - MINUTE;
  const auto minutes = [&](double close) {
    std::vector<Candle> candles;
    for (int i = 2; i >= 0; --i) {
      candles.push_back(Candle{last - i * MINUTE, 1.0, 2.0, 0.5, close, 10});
    }
    return candles;
  };
  const auto last_close = [&](int mint) { return history->bars(mint_of(mint), {}, "1m", true, now_ms(), {}).back().close; };
  for (int mint = 1; mint <= 3; ++mint) {
    history->_save_bars(mint_of(mint), minutes(mint), "GeckoTerminal");
    ASSERT_EQ(last_close(mint), mint);
  }
  const std::array<int64_t, 3> saved = {history->version(mint_of(1)), history->version(mint_of(2)),
                                        history->version(mint_of(3))};
  history->db().exec("UPDATE provider_candles SET c = c + 10");

  history->forget_series({mint_of(2), mint_of(4)});
  EXPECT_EQ(history->version(mint_of(1)), saved[0]);
  EXPECT_EQ(history->version(mint_of(2)), saved[1] + 1);
  EXPECT_EQ(history->version(mint_of(3)), saved[2]);
  EXPECT_EQ(history->version(mint_of(4)), 1) << "a mint never saved here may still have rows in the file";
  EXPECT_EQ(history->cached_candles(), 6u) << "mint 2's series left the cache";
  EXPECT_EQ(last_close(1), 1.0);
  EXPECT_EQ(last_close(2), 12.0) << "read from the file again";
  EXPECT_EQ(last_close(3), 3.0);
  EXPECT_EQ(history->cached_candles(), 9u);
}

TEST_F(OhlcvHistoryTest, QueueOrderFollowsRoleAndWaiting) {
  ASSERT_TRUE(history->request(mint_of(1), false, "discovery"));
  ASSERT_TRUE(history->request(mint_of(2), false, "chart"));
  EXPECT_FALSE(history->request(mint_of(1), false, "position"));  // raises the rank, keeps its time
  EXPECT_FALSE(history->request("not/a mint", true, "position"));
  EXPECT_FALSE(history->request("PoolAddr1111111111111111111111111111111111", true, "position"));
  EXPECT_EQ(history->pending_count(), 2u);
  EXPECT_EQ(history->next_request(), mint_of(1));
  EXPECT_EQ(history->next_request(), mint_of(2));
  EXPECT_EQ(history->next_request(), std::nullopt);

  // A job that waited 2.5 minutes overtakes a chart request, never a position one.
  ASSERT_TRUE(history->request(mint_of(3), false, "discovery"));
  rt.clock().advance_ms(150000);
  ASSERT_TRUE(history->request(mint_of(4), false, "chart"));
  ASSERT_TRUE(history->request(mint_of(5), false, "position"));
  EXPECT_EQ(history->next_request(), mint_of(5));
  EXPECT_EQ(history->next_request(), mint_of(3));
}

TEST_F(OhlcvHistoryTest, IntervalSinceTheLastAttemptDependsOnTheRole) {
  const std::string mint = mint_of(1);
  gecko.reply("GET", ".*", FakeReply::json(Json::object(), 500));
  history->fetch_once(mint);  // fails: retry in 15 s
  rt.clock().advance_ms(16000);
  EXPECT_FALSE(history->request(mint, false, "chart"));
  EXPECT_TRUE(history->request(mint, false, "position"));
}

TEST_F(OhlcvHistoryTest, FailuresBackOffAndRateLimitsPauseEveryJob) {
  const std::string mint = mint_of(1);
  gecko.reply("GET", ".*", FakeReply::json(Json{{"errors", "boom"}}, 503));
  const std::vector<double> delays = {15, 30, 60, 120, 240, 300, 300};
  for (const double delay : delays) {
    SCOPED_TRACE(delay);
    EXPECT_FALSE(history->fetch_once(mint));
    EXPECT_DOUBLE_EQ(*history->retry_at(mint) - now_s(), delay);
    EXPECT_THAT(*history->status(mint), StartsWith("History unavailable: "));
    EXPECT_LE(history->status(mint)->size(), std::string("History unavailable: ").size() + 150 * 4);
  }
  EXPECT_EQ(history->blocked_until(), 0.0);
  EXPECT_FALSE(history->request(mint, true, "position"));

  gecko.reply("GET", ".*", FakeReply::json(Json{{"errors", "slow down"}}, 429));
  EXPECT_FALSE(history->fetch_once(mint_of(2)));
  EXPECT_DOUBLE_EQ(history->blocked_until() - now_s(), 30.0);
  ASSERT_TRUE(history->request(mint_of(3), false, "position"));
  EXPECT_EQ(history->next_request(), std::nullopt);
  rt.clock().advance_ms(30000);
  EXPECT_EQ(history->next_request(), mint_of(3));

  // A success clears the back-off.
  script(mint, 3);
  rt.clock().advance_ms(300000);
  EXPECT_TRUE(history->fetch_once(mint));
  EXPECT_EQ(history->failures(mint), 0);
  EXPECT_EQ(history->retry_at(mint), std::nullopt);
}

TEST_F(OhlcvHistoryTest, ProviderAnswersThatCannotBeUsed) {
  struct Case {
    std::string name;
    Json pools;
    Json candles;
    std::string status;
  };
  const std::string mint = mint_of(1);
  Json bad_address = kit::gecko_pools_reply({kit::GeckoPoolFields{"../../tokens/x?y=", mint}});
  const std::vector<Case> cases = {
      {"no pool of this token", kit::gecko_pools_reply({kit::GeckoPoolFields{POOL, mint_of(9)}}), Json::object(),
       "History unavailable: No supported pool matched this token; observed prices remain available"},
      {"pool address that is not base58", bad_address, Json::object(),
       "History unavailable: Provider pool address unavailable"},
      {"only bad rows", kit::gecko_pools_reply({kit::GeckoPoolFields{POOL, mint}}),
       kit::gecko_ohlcv_reply({{START / 1000 + 600, 1, 1, 1, 1, 1}, {0, 1, 1, 1, 1, 1}}),
       "History unavailable: Provider returned no historical candles"},
      {"reply without data", kit::gecko_pools_reply({kit::GeckoPoolFields{POOL, mint}}), Json::array(),
       "History unavailable: Provider returned no historical candles"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    gecko.clear_requests();
    gecko.reply("GET", "/api/v2/networks/solana/tokens/.*/pools", FakeReply::json(c.pools));
    gecko.reply("GET", "/api/v2/networks/solana/pools/.*", FakeReply::json(c.candles));
    EXPECT_FALSE(history->fetch_once(mint));
    EXPECT_EQ(history->status(mint), c.status);
    EXPECT_TRUE(history->bars(mint, {}, "1m", false, now_ms(), {}).empty());
    for (const auto& call : gecko.requests()) {
      EXPECT_THAT(call.path, ::testing::Not(HasSubstr("..")));
    }
  }
  // A seeded pool must be a base58 address too.
  open();
  history->seed_pool(mint, "../evil", "base");
  history->seed_pool(mint, POOL, "sideways");
  EXPECT_EQ(history->pool(mint), std::nullopt);
  history->seed_pool(mint, POOL, "quote");
  EXPECT_EQ(history->pool(mint), std::make_pair(POOL, std::string("quote")));
}

TEST_F(OhlcvHistoryTest, ObservedMinutesMergeByTheReceiveTime) {
  const std::string mint = mint_of(1);
  const int64_t minute = now_ms() - now_ms() % MINUTE;  // the forming minute, 40 s in
  rt.clock().set_ms(minute + 20000);
  history->_save_bars(mint, {Candle{minute, 1.0, 1.2, 0.9, 1.1, 77}}, "GeckoTerminal");
  const Candle seen{minute, 1.05, 1.4, 0.8, 1.3, 0};
  const ObservedAt later = {{minute, minute + 30000}};
  auto bars = history->bars(mint, {seen}, "1m", false, minute + 40000, later);
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0], (Candle{minute, 1.0, 1.4, 0.8, 1.3, 77}));
  // An observation older than the provider's keeps the provider's close.
  bars = history->bars(mint, {seen}, "1m", false, minute + 40000, {{minute, minute + 10000}});
  EXPECT_EQ(bars[0].close, 1.1);
  // Saved again after its minute ended, the provider candle counts alone.
  rt.clock().set_ms(minute + MINUTE + 5000);
  history->_save_bars(mint, {Candle{minute, 1.0, 1.25, 0.95, 1.2, 90}}, "GeckoTerminal");
  bars = history->bars(mint, {seen}, "1m", false, minute + MINUTE + 5000, later);
  EXPECT_EQ(bars[0], (Candle{minute, 1.0, 1.25, 0.95, 1.2, 90}));
  // Minutes only observed come through as they are.
  const Candle next{minute + MINUTE, 1.2, 1.3, 1.1, 1.25, 0};
  bars = history->bars(mint, {seen, next}, "1m", false, minute + MINUTE + 5000, later);
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[1], next);
}

// A save into a series already read must leave the same bars and receive times as reading
// the series back from the database. The first save comes while its first minute forms, so
// every stored minute counts as received early and its merge with the observed minute turns
// on its receive time; the second save, minutes later, gives its own minutes a later one.
TEST_F(OhlcvHistoryTest, ASaveIntoAReadSeriesGivesWhatTheDatabaseGives) {
  const int64_t minute = now_ms() - now_ms() % MINUTE;  // the forming minute
  const int64_t first = minute - 5 * MINUTE;
  const auto bar = [&](int64_t at_minute, double close) {
    return Candle{first + at_minute * MINUTE, 1.0, std::max(1.0, close) + 0.1, std::min(1.0, close) - 0.1, close, 10};
  };
  const struct {
    const char* name;
    std::vector<Candle> saved;
  } cases[] = {
      {"replaces a minute", {bar(2, 1.5)}},
      {"fills a gap", {bar(3, 1.3)}},
      {"appends the forming minute", {bar(5, 1.7)}},
      {"one start twice: the later counts", {bar(1, 1.2), bar(1, 1.4)}},
      {"unordered, old and new", {bar(5, 1.1), bar(0, 0.9), bar(4, 1.6)}},
      {"not finite", {Candle{first + 2 * MINUTE, 1.0, 1.2, 0.9, std::nan(""), 10}}},
  };
  // Every minute observed too, after the first save and before the second.
  std::vector<Candle> seen;
  ObservedAt at;
  for (int i = 0; i <= 5; ++i) {
    seen.push_back(Candle{first + i * MINUTE, 1.0, 1.9, 0.8, 1.8, 0});
    at[first + i * MINUTE] = first + 40000;
  }
  int index = 0;
  for (const auto& c : cases) {
    const std::string mint = mint_of(10 + index++);
    rt.clock().set_ms(first + 30000);
    history->_save_bars(mint, {bar(0, 1.0), bar(1, 1.1), bar(2, 1.2), bar(4, 1.4)}, "GeckoTerminal");
    const auto before = history->bars(mint, seen, "1m", false, minute + 40000, at);  // read once
    ASSERT_EQ(before.size(), 6u) << c.name;
    ASSERT_EQ(before[1].close, 1.8) << c.name << ": an early provider minute takes the later observed close";
    rt.clock().set_ms(minute + 20000);
    history->_save_bars(mint, c.saved, "GeckoTerminal");
    const auto kept = history->bars(mint, seen, "1m", false, minute + 40000, at);
    history->drop_cache();
    EXPECT_EQ(kept, history->bars(mint, seen, "1m", false, minute + 40000, at)) << c.name;
  }
}

// The completed minutes built on the last build give what a whole build gives, step after
// step, and build on it only while that is sound. The cache holds no series, so a whole build
// reads the file: each step builds once with the file closed, and that build must be on the
// last one exactly when `builds_on` says so (a whole build fails there).
TEST_F(OhlcvHistoryTest, CompletedMinutesBuiltOnTheLastBuildEqualAWholeBuild) {
  open(0);
  const int64_t base = now_ms() - now_ms() % MINUTE + 10 * MINUTE;
  const auto at = [base](double minutes) { return base + static_cast<int64_t>(minutes * MINUTE); };
  const auto stored = [base](int from, int to, double price) {
    std::vector<Candle> out;
    for (int i = from; i <= to; ++i) {
      out.push_back(Candle{base + i * MINUTE, price, price * 1.1, price * 0.9, price + 0.01 * i, 10.0 + i});
    }
    return out;
  };
  struct Step {
    double at;                   // minutes after `base`
    std::vector<Candle> saved;   // saved just before the build, received at `at`
    int first_observed;          // the observed minutes, as minutes after `base`
    int last_observed;           // below `first_observed`: none
    double seen_offset;          // seconds into each observed minute of its last observation
    bool builds_on;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"observed minutes only",
       {{10.5, {}, 5, 10, 30, false}, {11.2, {}, 5, 11, 30, true}, {12.1, {}, 5, 12, 30, true}}},
      {"stored minutes overlapping observed ones, the receive time deciding",
       {{8.5, stored(0, 8, 1.0), 6, 8, 25, false},  // minute 8 received while it formed
        {9.4, {}, 6, 9, 25, true},
        {9.6, {}, 6, 9, 10, true},  // its observation now older than the provider's row
        {10.2, {}, 6, 10, 40, true}}},
      {"a stored minute of the running minute ends",
       {{10.3, stored(0, 10, 2.0), 1, 0, 0, false}, {11.5, {}, 1, 0, 0, true}, {13.0, {}, 12, 12, 5, true}}},
      {"the stored history changes its version",
       {{5.5, stored(0, 5, 1.0), 4, 5, 20, false},
        {6.5, stored(5, 6, 1.5), 4, 6, 20, false},
        {7.5, {}, 4, 7, 20, true}}},
      {"observed minutes leave the buffer",
       {{6.5, stored(0, 6, 1.0), 2, 6, 50, false},
        {10.5, {}, 2, 10, 50, true},
        {11.5, {}, 4, 11, 50, true},   // minutes 2 and 3 overlapped stored ones
        {12.5, {}, 8, 12, 50, true}}}, // minute 7 was observed only
      {"the clock goes back", {{10.5, stored(0, 3, 1.0), 5, 10, 30, false}, {9.7, {}, 5, 9, 30, false}}},
      {"an observed minute before the boundary",
       {{10.5, stored(0, 3, 1.0), 5, 10, 30, false}, {11.5, {}, 3, 11, 30, false}, {12.5, {}, 3, 12, 30, true}}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    const std::string mint = mint_of(static_cast<int>(40 + c));
    std::shared_ptr<const MinuteCarry> carry;
    for (std::size_t s = 0; s < cases[c].steps.size(); ++s) {
      SCOPED_TRACE("step " + std::to_string(s));
      const Step& step = cases[c].steps[s];
      const int64_t now = at(step.at);
      rt.clock().set_ms(now);
      if (!step.saved.empty()) {
        history->_save_bars(mint, step.saved, "GeckoTerminal");
      }
      auto [observed, seen] = observed_minutes(base, step.first_observed, step.last_observed, now, step.seen_offset);
      const std::vector<Candle> whole = history->bars(mint, observed, "1m", true, now, seen);
      history->close_db();
      CompletedMinutes built;
      if (step.builds_on) {
        built = history->completed_minutes(mint, observed, now, seen, carry.get());
      } else if (carry) {
        EXPECT_THROW(history->completed_minutes(mint, observed, now, seen, carry.get()), RuntimeError);
      }
      history->reopen_db();
      if (!step.builds_on) {
        built = history->completed_minutes(mint, observed, now, seen, carry.get());
      }
      ASSERT_TRUE(built.bars);
      EXPECT_EQ(*built.bars, whole);
      carry = built.carry;
    }
  }
}

// The newest completed minutes read off the newest stored rows are the whole build's last
// ones, with and without the series in the history's cache; where those rows alone cannot
// give them all (minutes still running or in the future at the reader's clock) the whole
// series is read.
TEST_F(OhlcvHistoryTest, CompletedMinuteTailIsTheWholeBuildsLastMinutes) {
  const int64_t base = now_ms() - now_ms() % MINUTE + 60 * MINUTE;
  const auto stored = [base](int from, int to) {
    std::vector<Candle> out;
    for (int i = from; i <= to; ++i) {
      const double price = 1.0 + 0.01 * i;
      out.push_back(Candle{base + i * MINUTE, price, price * 1.1, price * 0.9, price + 0.001 * i, 10.0 + i});
    }
    return out;
  };
  struct Save {
    double at;  // minutes after `base`: the receive time
    std::vector<Candle> bars;
  };
  struct Case {
    const char* name;
    std::vector<Save> saves;
    int first_observed;  // minutes after `base`; above `last_observed`: none
    int last_observed;
    double seen_offset;  // seconds into each observed minute of its last observation
    double now;          // minutes after `base`
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"observed minutes only", {}, 20, 40, 30, 40.5, 10},
      {"fewer stored minutes than are read", {{12.5, stored(0, 12)}}, 10, 14, 20, 14.5, 10},
      {"many stored minutes, observed ones the receive time decides on",
       {{20.0, stored(0, 19)}, {35.2, stored(20, 35)}}, 30, 38, 25, 38.5, 6},
      {"observed minutes reaching back before the stored rows read",
       {{34.3, stored(0, 34)}}, 2, 39, 50, 39.7, 5},
      {"gaps among the newest stored minutes", {{50.5, [&] {
                                                    auto bars = stored(0, 30);
                                                    const auto more = stored(40, 50);
                                                    bars.insert(bars.end(), more.begin(), more.end());
                                                    return bars;
                                                  }()}},
       45, 52, 40, 52.5, 15},
      {"the running minute stored", {{30.4, stored(0, 30)}}, 31, 30, 0, 30.6, 8},
      {"the oldest stored row read received while it formed, and observed later",
       {{10.0, stored(0, 22)}, {23.5, stored(23, 40)}}, 20, 32, 45, 33.5, 10},
      {"a clock before the newest stored minutes", {{60.5, stored(0, 60)}}, 1, 0, 0, 45.5, 12},
  };
  for (const bool in_cache : {false, true}) {
    open(in_cache ? HISTORY_CACHE_CANDLES : 0);
    for (std::size_t c = 0; c < cases.size(); ++c) {
      const Case& test = cases[c];
      SCOPED_TRACE(std::string(test.name) + (in_cache ? ", series in the cache" : ", series in the file"));
      const std::string mint = mint_of(static_cast<int>(60 + c + (in_cache ? 20 : 0)));
      for (const Save& save : test.saves) {
        rt.clock().set_ms(base + static_cast<int64_t>(save.at * MINUTE));
        history->_save_bars(mint, save.bars, "GeckoTerminal");
      }
      const int64_t now = base + static_cast<int64_t>(test.now * MINUTE);
      rt.clock().set_ms(now);
      auto [observed, seen] = observed_minutes(base, test.first_observed, test.last_observed, now, test.seen_offset);
      if (in_cache) {
        history->bars(mint, {}, "1m", false, now, {});  // reads the series into the cache
      }
      const std::vector<Candle> whole = history->bars(mint, observed, "1m", true, now, seen);
      ASSERT_GT(whole.size(), test.count) << "the case reads fewer minutes than the series has";
      const std::vector<Candle> last(whole.end() - static_cast<std::ptrdiff_t>(test.count), whole.end());
      EXPECT_EQ(history->completed_minute_tail(mint, observed, now, seen, test.count), last);
      EXPECT_EQ(history->completed_minute_tail(mint, observed, now, seen, whole.size() + 5), whole);
    }
  }
}

TEST_F(OhlcvHistoryTest, HigherTimeframesNeedEveryMinute) {
  const std::string mint = mint_of(1);
  const int64_t bucket = now_ms() - now_ms() % (5 * MINUTE) - 5 * MINUTE;
  std::vector<Candle> minutes;
  for (int i = 0; i < 5; ++i) {
    if (i != 2) {
      minutes.push_back(Candle{bucket + i * MINUTE, 1, 1.1, 0.9, 1, 1});
    }
  }
  history->_save_bars(mint, minutes, "GeckoTerminal");
  EXPECT_TRUE(history->bars(mint, {}, "5m", true, now_ms(), {}).empty());
  EXPECT_EQ(history->bars(mint, {}, "5m", false, now_ms(), {}).size(), 1u);
  history->_save_bars(mint, {Candle{bucket + 2 * MINUTE, 1, 1.1, 0.9, 1, 1}}, "GeckoTerminal");
  EXPECT_EQ(history->bars(mint, {}, "5m", true, now_ms(), {}).size(), 1u);
}

TEST_F(OhlcvHistoryTest, ASlowProviderHoldsNoLock) {
  const std::string mint = mint_of(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  gecko.on("GET", "/api/v2/networks/solana/tokens/.*/pools", [&, released](const kit::RecordedRequest&) {
    released.wait();
    return FakeReply::json(Json{{"data", Json::array()}});
  });
  std::thread job([&] { history->fetch_once(mint); });
  while (gecko.count("/api/v2/networks/solana/tokens/.*") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The job is waiting on the network: the history answers everything else meanwhile.
  auto others = std::async(std::launch::async, [&] {
    history->request(mint_of(2), true, "position");
    history->version(mint);
    history->bars(mint_of(2), {}, "1m", true, now_ms(), {});
    return history->next_request();
  });
  const bool answered = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  job.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(others.get(), mint_of(2));
}

TEST_F(OhlcvHistoryTest, WorkerRunsQueuedJobsAndIdlesWhilePaused) {
  OHLCVHistoryOptions options(http_json_fetch(http), rt.data_dir() / "observed_prices.sqlite3", rt.clock(), rt.env());
  options.gecko_url = gecko.base_url();
  options.spacing = std::chrono::milliseconds(1);
  OHLCVHistory worker(std::move(options));
  const std::string mint = mint_of(1);
  script(mint, 4);
  worker.services_paused = true;
  worker.start();
  worker.start();
  ASSERT_TRUE(worker.request(mint, true, "position"));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(worker.version(mint), 0);
  worker.services_paused = false;
  for (int i = 0; i < 400 && worker.version(mint) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(worker.version(mint), 1);
  EXPECT_EQ(worker.provider(), "geckoterminal");
  rt.env().set("TAVRIN_HISTORY_PROVIDER", "birdeye");
  EXPECT_EQ(worker.provider(), "birdeye");
}

}  // namespace
}  // namespace ohlcv_history_test
}  // namespace tavrin
