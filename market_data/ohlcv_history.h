// The candle history: one-minute USD candles of the tokens of interest from an outside
// provider (GeckoTerminal's public API), so charts and strategies need not wait until the
// market service has observed enough quotes of its own. It owns a prioritised request queue,
// the worker thread "ohlcv-history", the tables `provider_candles`, `birdeye_candles` and
// `candle_received` in the market cache file, and the merge of stored provider minutes with
// the minutes observed from accepted quotes. A minute no source has stays missing; a
// higher-timeframe bar is complete only with all of its minutes.
//
// Outside input: mints and pool addresses go into provider URL paths only after the base58
// check (and percent-encoding); provider rows are cleaned by `validate` before anything is
// stored. A failed job (429 and 5xx answers included) only sets its back-off and status; a
// 429 pauses every job for a while. None of this ever holds a lock across a network call.
//
// Thread-safety: `lock_` (re-entrant) guards the queue, the back-off state, pools, statuses,
// the candle cache, versions and the connection. It is held only to pick a job, save, read
// stored candles and close a job; never across a fetch or a sleep. Merging and grouping run
// outside it on copies. The market lock may be held when `lock_` is taken, never the reverse;
// nothing here takes another component's lock. Storage maintenance uses `lock()` and `db()`.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "market_data/birdeye_data.h"
#include "market_data/candle_reply.h"
#include "market_data/candle_series.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/http_client.h"
#include "platform/json.h"

namespace SQLite {
class Database;
class Statement;
}

namespace tavrin {

inline constexpr std::string_view GECKOTERMINAL_DEFAULT_URL = "https://api.geckoterminal.com";
inline constexpr std::size_t HISTORY_QUEUE_LIMIT = 2000;
// The market-cache tables the candle history owns.
inline constexpr std::array<std::string_view, 3> CANDLE_TABLES = {"provider_candles", "birdeye_candles",
                                                                  "candle_received"};
inline constexpr std::size_t HISTORY_BACKFILL_COUNT = 1000;
inline constexpr std::size_t HISTORY_REFRESH_COUNT = 5;
// The most stored candles the history keeps read into memory at once (about 20 tokens'
// backfills, some 1 MiB). The market's candle cache builds each token's completed minutes on
// its last build and keeps the few stored minutes that build needs, so a whole series is read
// only after a save changed it and for the other labels (the charts open, a position's
// bars): a kept series saves one read of the file, a millisecond, for those. Kept for every
// read token, each series sat here a second time beside the completed minutes made of it.
inline constexpr std::size_t HISTORY_CACHE_CANDLES = 20000;
// A full cache makes room only by dropping series nobody read for this long (monotonic
// seconds); while every kept series is still being read, a series read beyond the bound is
// handed to its reader without being kept. The Scout's gate walks every in-scope token in
// turn, a cycle of seconds: dropping the least recently read series instead, as a plain
// least-recently-used cache does, would drop each series just before its next read once more
// tokens have history than the bound holds, and every read would go to the file (and sort the
// whole cache to pick what leaves).
inline constexpr double HISTORY_CACHE_IDLE_S = 300.0;
inline constexpr std::string_view HISTORY_QUEUED = "Provider history queued";
inline constexpr std::string_view HISTORY_QUEUE_BUSY = "History queue busy; retrying later";
inline constexpr std::string_view HISTORY_UNAVAILABLE = "History unavailable: ";
inline constexpr std::string_view NO_POOL_MATCHED = "No supported pool matched this token; observed prices remain available";
inline constexpr std::string_view NO_POOL_ADDRESS = "Provider pool address unavailable";
inline constexpr std::string_view NO_PROVIDER_CANDLES = "Provider returned no historical candles";

// The JSON GET the history uses: the parsed body, raising on failure (HttpError carries the
// status).
using JsonFetch = std::function<Json(const std::string& url)>;
// A fetch over `http` with the market service's request form (User-Agent "Tavrin/2.0", 8 s).
JsonFetch http_json_fetch(HttpClient& http);

// The required parts are constructor arguments, so that a forgotten one is a compile error.
struct OHLCVHistoryOptions {
  OHLCVHistoryOptions(JsonFetch fetch, std::filesystem::path path, const Clock& clock, const EnvStore& env)
      : fetch(std::move(fetch)), path(std::move(path)), clock(clock), env(env) {}
  JsonFetch fetch;
  std::filesystem::path path;  // the market cache file
  const Clock& clock;
  const EnvStore& env;         // TAVRIN_HISTORY_PROVIDER, TAVRIN_GECKOTERMINAL_URL
  std::string gecko_url;            // default: TAVRIN_GECKOTERMINAL_URL, else the public host
  std::chrono::milliseconds spacing{2200};  // between jobs, and between pool lookup and candles
  // Waits `wait`; false when the history is shutting down. Default: a wait the destructor ends.
  std::function<bool(std::chrono::milliseconds wait)> sleep;
  // The keyed Birdeye client, used when TAVRIN_HISTORY_PROVIDER is "birdeye" and a key is set;
  // absent: GeckoTerminal only.
  std::unique_ptr<BirdeyeData> birdeye;
  // Called after each committed bar save with the number of bars saved, outside the lock
  // (storage maintenance counts the cache's writes with it); absent: nothing is called.
  std::function<void(std::size_t bars)> on_saved;
  // How many stored candles the history keeps read into memory at once.
  std::size_t cache_candles = HISTORY_CACHE_CANDLES;
};

// The receive times (ms) of a stored series' candles, by position: run i covers the candles
// from the end of run i - 1 (0 for the first) up to, not including, `end`, all received at
// `at`; NaN for candles with no receive time stored (a received time is a finite clock value,
// and the database gives no NaN back).
struct ReceivedRun {
  std::size_t end = 0;
  double at = 0.0;

  bool operator==(const ReceivedRun&) const = default;
};
using ReceivedRuns = std::vector<ReceivedRun>;

class OHLCVHistory final : public CandleHistory {
 public:
  // Opens the connection, creates the three tables; starts nothing.
  explicit OHLCVHistory(OHLCVHistoryOptions options);
  // Stops and joins the worker.
  ~OHLCVHistory() override;
  OHLCVHistory(const OHLCVHistory&) = delete;
  OHLCVHistory& operator=(const OHLCVHistory&) = delete;

  // ---- CandleHistory ----
  // Starts the worker thread once.
  void start() override;
  void stop() override;
  int64_t version(const std::string& mint) const override;
  std::optional<std::string> status(const std::string& mint) const override;
  // "birdeye" when TAVRIN_HISTORY_PROVIDER is exactly that, else "geckoterminal".
  std::string provider() const override;
  bool queued(const std::string& mint) const override;
  bool inflight(const std::string& mint) const override;
  // Queues the mint for its role ("position", "chart", "review", "discovery"; anything else
  // counts as absent); true when newly queued. A mint that is not a base58 address is refused.
  bool request(const std::string& mint, bool priority, const std::optional<std::string>& role) override;
  // Remembers the pool (32 to 50 base58 characters; side "base" or "quote").
  void seed_pool(const std::string& mint, const std::string& address, const std::string& side) override;
  std::vector<Candle> bars(const std::string& mint, const std::vector<Candle>& observed, std::string_view label,
                           bool completed, int64_t now_ms, const ObservedAt& observed_at) override;
  // Built on `previous` while the mint's stored series is the one it was built from (same
  // version and table), the clock has not gone back and no observed minute lies before what it
  // kept: the bars before its boundary (the older of the first observed minute and the
  // running minute of that build) stay as they were, and only the stored minutes from the
  // boundary on, which it keeps (a few, not the thousand of a backfill), are merged again. So
  // the minute-by-minute builds of the scan's series need neither this cache nor the file.
  CompletedMinutes completed_minutes(const std::string& mint, const std::vector<Candle>& observed, int64_t now_ms,
                                     const ObservedAt& observed_at, const MinuteCarry* previous) override;
  // Read from the newest stored minutes alone (a few more than `count`) when the history keeps
  // no series of the mint: the minutes from the oldest of them on are what a whole build
  // makes of them, so when they alone give `count` bars those are the whole build's last ones;
  // otherwise the whole series is read. The scan asks this of every token it gates, and past
  // the candle cache's bound a whole read of a backfilled token's thousand minutes cost about
  // ten times as much.
  std::vector<Candle> completed_minute_tail(const std::string& mint, const std::vector<Candle>& observed,
                                            int64_t now_ms, const ObservedAt& observed_at,
                                            std::size_t count) override;

  // ---- worker steps ----
  std::optional<std::string> next_request();
  // One job for the mint: fetch, clean, save; false on failure (back-off and status set).
  bool fetch_once(const std::string& mint);
  // Upserts the candles of `source` ("GeckoTerminal" or "Birdeye") with their receive times.
  void _save_bars(const std::string& mint, const std::vector<Candle>& candles, const std::string& source);
  // Forgets provider state after the provider changed; the queue, pools and statuses stay.
  void reconfigure();

  // Provider rows [start s, open, high, low, close, volume] as clean candles sorted by start:
  // unreadable, future, not whole-minute, non-finite, non-positive, negative-volume and
  // inconsistent rows dropped; of one start the last row counts.
  static std::vector<Candle> validate(const std::vector<CandleRow>& rows, int64_t now_ms);
  // The same for rows as the provider sends them (decoded by `decode_candle_rows`).
  static std::vector<Candle> validate(const Json& rows, int64_t now_ms);

  // ---- views ----
  std::size_t pending_count() const;
  std::optional<double> retry_at(const std::string& mint) const;  // epoch seconds
  int64_t failures(const std::string& mint) const;
  double blocked_until() const;  // epoch seconds, 0 when not blocked
  std::optional<std::pair<std::string, std::string>> pool(const std::string& mint) const;
  std::string birdeye_status() const;
  BirdeyeData* birdeye() const { return birdeye_.get(); }

  // ---- storage maintenance ----
  std::recursive_mutex& lock() const { return lock_; }
  SQLite::Database& db();
  // Closes the connection; operations that need it raise until `reopen_db`.
  void close_db();
  // Opens a new connection on the cache file (write-ahead logging).
  void reopen_db(std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(5000));
  // Drops the built candle cache and raises every mint's version by 1, so readers rebuild.
  void drop_cache();
  // Raises every mint's version by 1 and keeps the cache (it still holds what the file holds).
  void raise_versions();
  // Drops the cached series of `mints` (of both candle tables) and raises their versions by
  // 1, so their readers rebuild: some of their rows left the file. Every other mint's series
  // still holds what the file holds, and its readers keep what they built.
  void forget_series(const std::set<std::string, std::less<>>& mints);
  // How many fetches are running now, and for which mints.
  // Stored candles held in memory now (at most `cache_candles` once a read is done).
  std::size_t cached_candles() const;
  std::size_t inflight_count() const;
  std::vector<std::string> inflight_mints() const;

 private:
  struct QueueMeta {
    int rank = 0;
    double queued_at = 0.0;
  };
  bool wait(std::chrono::milliseconds duration);
  void run();
  void fail_locked(const std::string& mint, const std::string& message, bool rate_limited, double now);
  std::string table_for_locked(const std::string& mint);
  bool birdeye_in_use() const;
  // A mint's stored candles of one table in time order, and the receive time (ms) of each of
  // them: numbers in flat vectors, shared with the readers that merge them outside the lock.
  // The receive times are kept as runs over the candles' positions, since every minute of one
  // save shares its time: a backfill of a thousand minutes is one run, where a time per minute
  // cost a third as much again as the candles themselves.
  struct StoredSeries {
    std::shared_ptr<const std::vector<Candle>> candles;
    std::shared_ptr<const ReceivedRuns> received;
    double used = 0.0;  // monotonic time of the last read
  };
  // The stored series of (mint, table): the cached one, else read from the database (and kept
  // when the cache has room, see HISTORY_CACHE_IDLE_S).
  StoredSeries cached_locked(const std::string& mint, const std::string& table);
  // Over the bound: drops series idle for HISTORY_CACHE_IDLE_S, coldest first, until the cache
  // holds at most `cache_limit_` candles; when that is not enough, `keep` (the series that
  // just grew or arrived) leaves instead.
  void trim_cache_locked(const std::pair<std::string, std::string>& keep);
  void forget_cached_locked(const std::pair<std::string, std::string>& slot);
  // The statement of `sql` on the open connection, prepared once and kept until the
  // connection closes; reset and unbound when returned.
  SQLite::Statement& statement_locked(const std::string& sql);

  JsonFetch fetch_;
  const std::filesystem::path path_;
  const Clock& clock_;
  const EnvStore& env_;
  std::string gecko_url_;
  const std::chrono::milliseconds spacing_;
  std::function<bool(std::chrono::milliseconds)> sleep_;
  const std::unique_ptr<BirdeyeData> birdeye_;
  const std::function<void(std::size_t)> on_saved_;
  const std::size_t cache_limit_;

  // Guarded by lock_.
  mutable std::recursive_mutex lock_;
  std::unique_ptr<SQLite::Database> db_;
  // Prepared on db_, so they go before it does (close_db, reopen_db, the destructor).
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
  std::deque<std::string> pending_;
  std::set<std::string> priority_pending_;
  std::unordered_map<std::string, QueueMeta> queue_meta_;
  std::set<std::string> inflight_;
  std::unordered_map<std::string, double> attempts_;
  std::unordered_map<std::string, double> retry_at_;
  std::unordered_map<std::string, int64_t> failures_;
  double blocked_until_ = 0.0;
  std::unordered_map<std::string, double> last_backfill_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> pools_;
  std::unordered_map<std::string, std::string> status_;
  // A cache of what the database holds, so it is bounded: every token's series would keep
  // its thousand minutes in memory for the life of the process.
  std::map<std::pair<std::string, std::string>, StoredSeries> cache_;
  std::size_t cached_candles_ = 0;  // candles held by cache_
  double idle_walk_at_ = 0.0;       // monotonic time before which no cached series can be idle
  std::unordered_map<std::string, int64_t> version_;
  std::unordered_map<std::string, std::string> active_sources_;
  std::string birdeye_status_ = "Not configured";

  // The worker and its stop signal.
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::atomic<bool> running_{false};
  std::thread worker_;
};

}  // namespace tavrin
