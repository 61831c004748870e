/*
 * Keeps one-minute USD candles per mint in SQLite and serves them merged with minutes the caller
 * observed. Callers queue mints with request(); one worker thread takes them by rank, asks Birdeye
 * or GeckoTerminal, and saves the rows with their receive times. Readers get a stored series
 * through a cache of immutable shared blocks, so merging runs outside lock_. Each save raises the
 * mint's version, which tells completed_minutes() whether an earlier build can be extended.
 * Methods ending in _locked expect lock_ to be held; as statement_locked() and drop_cache() lock
 * it again through other methods, it has to be a recursive mutex.
 */
#include "market_data/ohlcv_history.h"

#include "market_data/provider_json.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <span>

#include "market_data/candle_reply.h"
#include "market_data/helius_market_data.h"
#include "market_data/mint.h"
#include "platform/errors.h"
#include "platform/redact.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

// Least time between two backfills of one mint that has data. A gap the provider has no candles
// for never closes, and without this pause every job would ask for the full count again.
constexpr double BACKFILL_SECONDS = 300.0;
// Counted from the end of the newest stored minute, not its start: a candle that began exactly six
// minutes ago is at the limit and not yet stale.
constexpr int64_t STALE_HISTORY_MS = 300000;
constexpr std::size_t STATUS_DETAIL_CHARS = 150;
// The table names also serve as the `source` value in candle_received and as half of the cache
// key, so renaming one loses the link to receive times already saved.
constexpr const char* PROVIDER_TABLE = "provider_candles";
constexpr const char* BIRDEYE_TABLE = "birdeye_candles";

using provider_json::member;

struct RoleRule {
  int rank;
  double interval;
};

// Gives the queue rank and the least seconds between attempts. `priority` counts only when the
// role is none of the four names: a discovery request with priority set still gets rank 0 and 300
// seconds.
RoleRule role_rule(const std::optional<std::string>& role, bool priority) {
  if (role == "position") {
    return {3, 15.0};
  }
  if (role == "chart") {
    return {2, 20.0};
  }
  if (role == "review") {
    return {1, 20.0};
  }
  if (role == "discovery") {
    return {0, 300.0};
  }
  return priority ? RoleRule{1, 20.0} : RoleRule{0, 300.0};
}

// A kept statement left mid-read would hold its read snapshot open (and the write-ahead log
// could not be checkpointed past it); every use ends with a reset, also when it raises.
class ResetOnExit {
 public:
  explicit ResetOnExit(SQLite::Statement& statement) : statement_(statement) {}
  // Unbound too: a save binds texts without copying them.
  ~ResetOnExit() {
    // tryReset gives back an error code where reset would throw, and this destructor may run while
    // another exception unwinds.
    statement_.tryReset();
    statement_.clearBindings();
  }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  SQLite::Statement& statement_;
};

// Every (ts, o, h, l, c, v) row the query gives, in its order.
std::vector<Candle> stored_rows(SQLite::Statement& query) {
  std::vector<Candle> rows;
  while (query.executeStep()) {
    rows.push_back(Candle{query.getColumn(0).getInt64(), query.getColumn(1).getDouble(),
                          query.getColumn(2).getDouble(), query.getColumn(3).getDouble(),
                          query.getColumn(4).getDouble(), query.getColumn(5).getDouble()});
  }
  return rows;
}

// Every (ts, received) row the query gives, in its order.
std::vector<std::pair<int64_t, double>> received_rows(SQLite::Statement& query) {
  std::vector<std::pair<int64_t, double>> rows;
  while (query.executeStep()) {
    rows.emplace_back(query.getColumn(0).getInt64(), query.getColumn(1).getDouble());
  }
  return rows;
}

// A provider's failure as the history shows it.
class JobFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string saved_text(const std::string& source, std::size_t count) {
  return source + " USD OHLCV: " + std::to_string(count) + " candles";
}

// The first `limit` characters of a UTF-8 text, never cutting a character.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  std::size_t at = 0;
  while (at < text.size() && chars < limit) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte gives the length: below 0x80 one byte, 0xC2 two, 0xE2 three. A text ending
    // inside a character pushes `at` past its end, which the min below takes back.
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++chars;
  }
  return text.substr(0, std::min(at, text.size()));
}

}  // namespace

JsonFetch http_json_fetch(HttpClient& http) {
  return [&http](const std::string& url) {
    RequestOptions options;
    options.user_agent = "Tavrin/2.0";
    options.connect_timeout = std::chrono::milliseconds(8000);
    options.timeout = std::chrono::milliseconds(8000);
    return http.get_json(url, options);
  };
}

OHLCVHistory::OHLCVHistory(OHLCVHistoryOptions options)
    : fetch_(std::move(options.fetch)),
      path_(options.path),
      clock_(options.clock),
      env_(options.env),
      gecko_url_(options.gecko_url.empty() ? endpoint(options.env, "TAVRIN_GECKOTERMINAL_URL", GECKOTERMINAL_DEFAULT_URL)
                                           : options.gecko_url),
      spacing_(options.spacing),
      sleep_(std::move(options.sleep)),
      birdeye_(std::move(options.birdeye)),
      on_saved_(std::move(options.on_saved)),
      cache_limit_(options.cache_candles) {
  while (!gecko_url_.empty() && gecko_url_.back() == '/') {
    gecko_url_.pop_back();
  }
  // SQLite creates a missing database file but not a missing directory.
  if (options.path.has_parent_path()) {
    std::filesystem::create_directories(options.path.parent_path());
  }
  db_ = std::make_unique<SQLite::Database>(options.path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 5000);
  // Set before the transaction opens: SQLite cannot switch to write-ahead logging inside one.
  db_->exec("PRAGMA journal_mode=WAL");
  SQLite::Transaction transaction(*db_);
  for (const char* table : {PROVIDER_TABLE, BIRDEYE_TABLE}) {
    // The key on (mint, ts) makes INSERT OR REPLACE overwrite a minute saved before, and lets
    // reads of a mint in ts order follow the index.
    db_->exec(std::string("CREATE TABLE IF NOT EXISTS ") + table +
              " (mint TEXT, ts INTEGER, o REAL, h REAL, l REAL, c REAL, v REAL, PRIMARY KEY (mint, ts))");
  }
  db_->exec(
      "CREATE TABLE IF NOT EXISTS candle_received (mint TEXT, source TEXT, ts INTEGER, received REAL, "
      "PRIMARY KEY (mint, source, ts))");
  transaction.commit();
}

OHLCVHistory::~OHLCVHistory() { stop(); }

// Waits for the job in progress, which can take as long as its requests do. A later call finds
// nothing to join. The worker must not call it, as it would be joining itself.
void OHLCVHistory::stop() {
  {
    std::lock_guard guard(stop_mutex_);
    // Set under the mutex wait() sleeps on; otherwise the flag could change between its check and
    // its sleep, and the notification would be lost.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (worker_.joinable()) {
    worker_.join();
  }
}

// True when the time ran out and work may go on, false once stopping. An injected sleep replaces
// both the delay and that answer.
bool OHLCVHistory::wait(std::chrono::milliseconds duration) {
  if (sleep_) {
    return sleep_(duration);
  }
  std::unique_lock guard(stop_mutex_);
  return !stop_cv_.wait_for(guard, duration, [this] { return stopping_; });
}

void OHLCVHistory::start() {
  // Nothing here sets running_ back, so a second start() does nothing, also after stop().
  if (running_.exchange(true)) {
    return;
  }
  worker_ = std::thread([this] { run(); });
  pthread_setname_np(worker_.native_handle(), "ohlcv-history");
}

void OHLCVHistory::run() {
  while (true) {
    {
      std::lock_guard guard(stop_mutex_);
      if (stopping_) {
        return;
      }
    }
    if (services_paused.load()) {
      if (!wait(std::chrono::milliseconds(250))) {
        return;
      }
      continue;
    }
    const std::optional<std::string> job = next_request();
    if (!job) {
      if (!wait(std::chrono::milliseconds(500))) {
        return;
      }
      continue;
    }
    fetch_once(*job);
    if (!wait(spacing_)) {
      return;
    }
  }
}

// ---- queue ----------------------------------------------------------------------------------

bool OHLCVHistory::request(const std::string& mint, bool priority, const std::optional<std::string>& role) {
  if (!is_valid_mint(mint)) {
    return false;  // never reaches a provider path
  }
  const RoleRule rule = role_rule(role, priority);
  const double now = clock_.now_seconds();
  std::lock_guard guard(lock_);
  // A mint is in flight, queued or neither, and only the last case can queue it, so the worker
  // never gets the same mint twice. True is returned only when this call added it.
  if (inflight_.count(mint) > 0) {
    return false;
  }
  if (const auto queued = queue_meta_.find(mint); queued != queue_meta_.end()) {
    // A repeated request can raise the rank but not lower it, and queued_at stays, so the mint
    // keeps the waiting time it has built up.
    queued->second.rank = std::max(queued->second.rank, rule.rank);
    if (priority || rule.rank > 0) {
      priority_pending_.insert(mint);
    }
    return false;
  }
  if (const auto retry = retry_at_.find(mint); retry != retry_at_.end() && now < retry->second) {
    return false;
  }
  // The interval is that of the role asking now: 18 seconds after an attempt a position request
  // (15) gets through while a chart request (20) is refused.
  if (const auto last = attempts_.find(mint); last != attempts_.end() && now - last->second < rule.interval) {
    return false;
  }
  if (pending_.size() >= HISTORY_QUEUE_LIMIT) {
    status_[mint] = HISTORY_QUEUE_BUSY;
    return false;
  }
  pending_.push_back(mint);
  queue_meta_[mint] = QueueMeta{rule.rank, now};
  if (rule.rank > 0) {
    priority_pending_.insert(mint);
  }
  status_[mint] = HISTORY_QUEUED;
  return true;
}

std::optional<std::string> OHLCVHistory::next_request() {
  const double now = clock_.now_seconds();
  std::lock_guard guard(lock_);
  // blocked_until_ holds back the whole queue after a rate limit, not just the mint that met it.
  if (pending_.empty() || now < blocked_until_) {
    return std::nullopt;
  }
  std::size_t best = 0;
  double best_rank = -1.0;
  double best_queued = 0.0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const QueueMeta& meta = queue_meta_[pending_[i]];
    // Waiting earns rank, one point a minute up to 2.5. A discovery mint (0) queued for 90 seconds
    // counts 1.5 and passes a fresh review (1); after 150 seconds it passes a fresh chart (2), but
    // the cap keeps it behind a position (3).
    const double waited = std::min(std::max(now - meta.queued_at, 0.0) / 60.0, 2.5);
    const double effective = std::max(static_cast<double>(meta.rank), waited);
    if (effective > best_rank || (effective == best_rank && meta.queued_at < best_queued)) {
      best = i;
      best_rank = effective;
      best_queued = meta.queued_at;
    }
  }
  std::string mint = pending_[best];
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(best));
  priority_pending_.erase(mint);
  queue_meta_.erase(mint);
  // Marked under the same lock that takes it off the queue, so request() cannot queue the mint
  // again in between. fetch_once() clears the mark.
  inflight_.insert(mint);
  return mint;
}

void OHLCVHistory::seed_pool(const std::string& mint, const std::string& address, const std::string& side) {
  if (!is_valid_mint(address) || address.size() < 32 || address.size() > 50 || (side != "base" && side != "quote")) {
    return;
  }
  std::lock_guard guard(lock_);
  const auto known = pools_.find(mint);
  // Only a new or changed pool clears the last attempt, letting the next request skip the
  // interval; doing so for the same pool would defeat the pacing. A retry time set by a failure
  // still holds.
  if (known == pools_.end() || known->second != std::make_pair(address, side)) {
    pools_[mint] = {address, side};
    attempts_.erase(mint);
  }
}

// ---- one job --------------------------------------------------------------------------------

bool OHLCVHistory::fetch_once(const std::string& mint) {
  // Runs one job to its end and tells whether candles were saved. Provider failures end up in the
  // status and the retry time, not with the caller.
  const double started = clock_.now_seconds();
  bool ok = false;
  std::string birdeye_issue;
  try {
    if (!is_valid_mint(mint)) {
      throw JobFailure("Token address is not a valid Solana address");
    }
    // How much to ask for.
    const int64_t now_ms = clock_.now_ms();
    // Only the newest backfill's worth is looked at: viewed in place, not shifted to the front.
    const std::vector<Candle> series = bars(mint, {}, "1m", true, now_ms, {});
    const std::span<const Candle> stored =
        std::span<const Candle>(series).last(std::min(series.size(), HISTORY_BACKFILL_COUNT));
    // Repair means the newest stretch is missing, old or has a hole. Stored minutes 10:00, 10:01
    // and 10:03 differ by 120000 ms at the last step, so they need it.
    bool repair = stored.empty() || now_ms - (stored.back().timestamp + MINUTE_MS) > STALE_HISTORY_MS;
    for (std::size_t i = 1; !repair && i < stored.size(); ++i) {
      repair = stored[i].timestamp - stored[i - 1].timestamp != MINUTE_MS;
    }
    bool backfill = stored.empty();
    std::optional<std::pair<std::string, std::string>> known_pool;
    {
      std::lock_guard guard(lock_);
      if (!backfill && repair) {
        const auto last = last_backfill_.find(mint);
        backfill = last == last_backfill_.end() || started - last->second >= BACKFILL_SECONDS;
      }
      if (const auto found = pools_.find(mint); found != pools_.end()) {
        known_pool = found->second;
      }
    }
    const std::size_t count = backfill ? HISTORY_BACKFILL_COUNT : HISTORY_REFRESH_COUNT;

    // Birdeye first when it is the chosen provider; its issues fall back to GeckoTerminal.
    if (birdeye_in_use()) {
      // A ValueError or an empty reply leads on to GeckoTerminal; an exception of another kind
      // goes to the handlers at the end and fails the job.
      try {
        const std::vector<Candle> candles = birdeye_->candles(mint, static_cast<int64_t>(count));
        if (!candles.empty()) {
          _save_bars(mint, candles, "Birdeye");
          std::lock_guard guard(lock_);
          birdeye_status_ = "Connected; OHLCV data received";
          failures_.erase(mint);
          retry_at_.erase(mint);
          if (backfill) {
            last_backfill_[mint] = clock_.now_seconds();
          }
          // This return skips the common ending below, so the in-flight mark and the attempt time
          // are settled here. A mark left behind would make request() refuse the mint from then
          // on.
          inflight_.erase(mint);
          attempts_[mint] = clock_.now_seconds();
          return true;
        }
        birdeye_issue = "No Birdeye candles for this token";
      } catch (const ValueError& error) {
        birdeye_issue = error.what();
      }
      std::lock_guard guard(lock_);
      birdeye_status_ = birdeye_issue;
    }

    // The pool, looked up when none is known.
    if (!known_pool) {
      const std::vector<GeckoPool> pools =
          decode_gecko_pools(fetch_(gecko_url_ + "/api/v2/networks/solana/tokens/" + url_encode(mint) + "/pools?page=1"));
      // Keeps the pool lookup and the candle request that follows as far apart as two jobs.
      wait(spacing_);
      const std::string token_id = "solana_" + mint;
      const GeckoPool* best = nullptr;
      std::string best_side;
      double best_reserve = 0.0;
      for (const GeckoPool& pool : pools) {
        std::string side;
        if (pool.base_token_id == token_id) {
          side = "base";
        } else if (pool.quote_token_id == token_id) {
          side = "quote";
        } else {
          continue;
        }
        const double reserve = pool.reserve_usd.value_or(0.0);
        // The largest reserve wins, the first one listed on a tie. A missing reserve counts as 0,
        // and the null check still lets such a pool be chosen when nothing better matches.
        if (best == nullptr || reserve > best_reserve) {
          best = &pool;
          best_side = side;
          best_reserve = reserve;
        }
      }
      if (best == nullptr) {
        throw JobFailure(std::string(NO_POOL_MATCHED));
      }
      if (!best->address || !is_valid_mint(*best->address)) {
        throw JobFailure(std::string(NO_POOL_ADDRESS));
      }
      known_pool = std::make_pair(*best->address, best_side);
      std::lock_guard guard(lock_);
      pools_[mint] = *known_pool;
    }

    // The candles: fetched, parsed and cleaned outside every lock.
    const std::vector<CandleRow> rows = decode_gecko_candles(
        fetch_(gecko_url_ + "/api/v2/networks/solana/pools/" + url_encode(known_pool->first) +
               "/ohlcv/minute?aggregate=1&limit=" + std::to_string(count) + "&currency=usd&token=" +
               known_pool->second + "&include_empty_intervals=false"));
    const std::vector<Candle> candles = validate(rows, clock_.now_ms());
    if (candles.empty()) {
      throw JobFailure(std::string(NO_PROVIDER_CANDLES));
    }
    _save_bars(mint, candles, "GeckoTerminal");
    std::lock_guard guard(lock_);
    // _save_bars() has already written a plain success status; this replaces it so that the reason
    // for the fallback stays visible.
    if (!birdeye_issue.empty()) {
      status_[mint] = birdeye_issue + " \u00b7 " + saved_text("GeckoTerminal", candles.size()) + " (fallback)";
    }
    failures_.erase(mint);
    retry_at_.erase(mint);
    if (backfill) {
      last_backfill_[mint] = clock_.now_seconds();
    }
    ok = true;
  } catch (const HttpError& error) {
    std::lock_guard guard(lock_);
    fail_locked(mint, describe(error), error.status() == 429, clock_.now_seconds());
    if (!birdeye_issue.empty()) {
      status_[mint] = birdeye_issue + " \u00b7 " + status_[mint];
    }
  } catch (const std::exception& error) {
    std::lock_guard guard(lock_);
    fail_locked(mint, dynamic_cast<const JobFailure*>(&error) ? std::string(error.what()) : describe(error), false,
                clock_.now_seconds());
    if (!birdeye_issue.empty()) {
      status_[mint] = birdeye_issue + " \u00b7 " + status_[mint];
    }
  }
  std::lock_guard guard(lock_);
  // Reached after a GeckoTerminal success and after failures. The attempt is dated at the end of
  // the job, so the role intervals count from there and not from when it was queued.
  inflight_.erase(mint);
  attempts_[mint] = clock_.now_seconds();
  return ok;
}

void OHLCVHistory::fail_locked(const std::string& mint, const std::string& message, bool rate_limited, double now) {
  const int64_t failures = ++failures_[mint];
  // The wait doubles: 15, 30, 60, 120, 240 seconds, then the sixth failure's 480 is cut to 300.
  // The count starts over after a success or reconfigure().
  double delay = std::min(15.0 * std::pow(2.0, static_cast<double>(std::min<int64_t>(failures - 1, 5))), 300.0);
  if (rate_limited) {
    // A first failure alone would wait 15 seconds; a rate limit makes it at least 30. The max on
    // the next line keeps a shorter wait from ending a longer pause early.
    delay = std::max(delay, 30.0);
    blocked_until_ = std::max(blocked_until_, now + delay);
  }
  retry_at_[mint] = now + delay;
  status_[mint] = std::string(HISTORY_UNAVAILABLE) + first_chars(message, STATUS_DETAIL_CHARS);
}

// ---- rows and saving ------------------------------------------------------------------------

std::vector<Candle> OHLCVHistory::validate(const Json& rows, int64_t now_ms) {
  return validate(decode_candle_rows(rows), now_ms);
}

std::vector<Candle> OHLCVHistory::validate(const std::vector<CandleRow>& rows, int64_t now_ms) {
  // Sorts by start and keeps one candle per minute; of several valid rows with the same start the
  // last one stays.
  std::map<int64_t, Candle> by_start;
  for (const CandleRow& row : rows) {
    const double start_ms = row.start_seconds * 1000.0;
    // The negated test also drops NaN. Up to 9.0e15, which is below 2 to the 53rd, whole
    // milliseconds are exact in a double, so the remainder can be trusted to be 0 for a full
    // minute: start 1700000040 s passes, 1700000041 s does not. The minute still running passes
    // too.
    if (!(start_ms > 0) || start_ms > static_cast<double>(now_ms) || start_ms > 9.0e15 ||
        std::fmod(start_ms, static_cast<double>(MINUTE_MS)) != 0.0) {
      continue;
    }
    const double open = row.open, high = row.high, low = row.low, close = row.close, volume = row.volume;
    if (!(open > 0) || !(high > 0) || !(low > 0) || !(close > 0) || volume < 0) {
      continue;
    }
    if (high < std::max(open, close) || low > std::min(open, close) || low > high) {
      continue;
    }
    const auto start = static_cast<int64_t>(start_ms);
    by_start[start] = Candle{start, open, high, low, close, volume};
  }
  std::vector<Candle> out;
  out.reserve(by_start.size());
  for (const auto& [start, candle] : by_start) {
    out.push_back(candle);
  }
  return out;
}

namespace {

// Receive times are equal when both are the same time or both are none (NaN).
bool same_time(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Appends one candle's receive time to `runs`.
void add_received(ReceivedRuns& runs, double at) {
  // `end` is one past a run's last position. Times 7, 7, none become (end 2, 7) and (end 3, NaN),
  // so a thousand candles saved at once need one run.
  if (!runs.empty() && same_time(runs.back().at, at)) {
    ++runs.back().end;
  } else {
    runs.push_back(ReceivedRun{runs.empty() ? 1 : runs.back().end + 1, at});
  }
}

// The runs of `candles` (sorted by start) from receive marks (minute start, time) sorted by
// start: a candle takes the mark of its start (NaN without one); marks of no candle are left
// out, as no reader asks for them and a later save of their minute writes its own.
ReceivedRuns received_runs(const std::vector<Candle>& candles, const std::vector<std::pair<int64_t, double>>& marks) {
  ReceivedRuns runs;
  auto mark = marks.begin();
  for (const Candle& candle : candles) {
    // Both lists rise by start, so one pass serves all candles and no mark is looked at again from
    // the front.
    while (mark != marks.end() && mark->first < candle.timestamp) {
      ++mark;
    }
    add_received(runs, mark != marks.end() && mark->first == candle.timestamp ? mark->second : std::nan(""));
  }
  runs.shrink_to_fit();
  return runs;
}

// The receive time of each candle in order, read off `runs` one position after another.
class ReceivedWalk {
 public:
  explicit ReceivedWalk(const ReceivedRuns& runs) : run_(runs.begin()), end_(runs.end()) {}
  // The time of the candle at `position` (positions never go back); NaN when none.
  double at(std::size_t position) {
    // Runs ending at or before the position are left for good, which is why positions may not go
    // back. With ends 2 and 3, position 2 belongs to the second run.
    while (run_ != end_ && run_->end <= position) {
      ++run_;
    }
    return run_ == end_ ? std::nan("") : run_->at;
  }

 private:
  ReceivedRuns::const_iterator run_;
  ReceivedRuns::const_iterator end_;
};

// The saved rows taken into a series already read, as the table's upsert on (mint, ts) takes
// them: reading the whole series back after every save (saves come every few seconds per
// mint) made the next candle reader on the scan pay two queries for it. False, and nothing
// changed, when a value is one the database would not give back as it is (not finite).
bool merge_saved_bars(std::shared_ptr<const std::vector<Candle>>& series, std::shared_ptr<const ReceivedRuns>& marks,
                      const std::vector<Candle>& candles, double received) {
  const bool exact = std::all_of(candles.begin(), candles.end(), [](const Candle& c) {
    return std::isfinite(c.open) && std::isfinite(c.high) && std::isfinite(c.low) && std::isfinite(c.close) &&
           std::isfinite(c.volume);
  });
  if (!series || !marks || !exact) {
    return false;
  }
  std::vector<Candle> saved = candles;
  // The stable sort leaves rows of the same start in the order given, so the last one wins below,
  // as it does with repeated INSERT OR REPLACE in the table.
  std::stable_sort(saved.begin(), saved.end(), [](const Candle& a, const Candle& b) { return a.timestamp < b.timestamp; });
  std::vector<Candle> latest;  // one row per start, the last saved one
  latest.reserve(saved.size());
  for (const Candle& candle : saved) {
    if (!latest.empty() && latest.back().timestamp == candle.timestamp) {
      latest.back() = candle;
    } else {
      latest.push_back(candle);
    }
  }
  // `latest` laid over the old rows, a start in both taking the latest row; every saved minute
  // takes this save's receive time, the others keep theirs.
  const std::vector<Candle>& old = *series;
  std::vector<Candle> merged;
  merged.reserve(old.size() + latest.size());
  ReceivedRuns times;
  ReceivedWalk old_times(*marks);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < old.size() || j < latest.size()) {
    // Old minutes 1, 2, 3 and saved 3, 4 give 1 and 2 with their old times, then 3 and 4 with
    // `received`; the old 3 is stepped over.
    if (j == latest.size() || (i < old.size() && old[i].timestamp < latest[j].timestamp)) {
      add_received(times, old_times.at(i));
      merged.push_back(old[i++]);
    } else {
      if (i < old.size() && old[i].timestamp == latest[j].timestamp) {
        ++i;
      }
      add_received(times, received);
      merged.push_back(latest[j++]);
    }
  }
  times.shrink_to_fit();
  // New blocks: readers keep the ones they took.
  series = std::make_shared<const std::vector<Candle>>(std::move(merged));
  marks = std::make_shared<const ReceivedRuns>(std::move(times));
  return true;
}

}  // namespace

void OHLCVHistory::_save_bars(const std::string& mint, const std::vector<Candle>& candles, const std::string& source) {
  const std::string table = source == "Birdeye" ? BIRDEYE_TABLE : PROVIDER_TABLE;
  // Milliseconds, the unit of candle starts, since merge_minutes() compares the two.
  const double received = static_cast<double>(clock_.now_ms());
  {
    std::lock_guard guard(lock_);
    // Candles and their receive times go in together or not at all. An exception before the commit
    // rolls both back, with cache, version and status not yet touched.
    SQLite::Transaction transaction(db());
    SQLite::Statement& upsert =
        statement_locked("INSERT OR REPLACE INTO " + table + " (mint, ts, o, h, l, c, v) VALUES (?, ?, ?, ?, ?, ?, ?)");
    SQLite::Statement& mark =
        statement_locked("INSERT OR REPLACE INTO candle_received (mint, source, ts, received) VALUES (?, ?, ?, ?)");
    const ResetOnExit reset_upsert(upsert);
    const ResetOnExit reset_mark(mark);
    // What every row shares is bound once (a reset keeps the bindings), without copies: the
    // texts outlive the statements' use here. A backfill saves a thousand rows in each table.
    upsert.bindNoCopy(1, mint);
    mark.bindNoCopy(1, mint);
    mark.bindNoCopy(2, table);
    mark.bind(4, received);
    for (const auto& candle : candles) {
      upsert.bind(2, candle.timestamp);
      upsert.bind(3, candle.open);
      upsert.bind(4, candle.high);
      upsert.bind(5, candle.low);
      upsert.bind(6, candle.close);
      upsert.bind(7, candle.volume);
      upsert.exec();
      // SQLite refuses new bindings on a statement that has run and was not reset.
      upsert.reset();
      mark.bind(3, candle.timestamp);
      mark.exec();
      mark.reset();
    }
    transaction.commit();
    const auto key = std::make_pair(mint, table);
    // Done after the commit, so the cache takes no row the file might still lose. A series that is
    // not cached is left alone; the next full read loads it.
    if (const auto found = cache_.find(key); found != cache_.end()) {
      StoredSeries& stored = found->second;
      const std::size_t before = stored.candles ? stored.candles->size() : 0;
      if (merge_saved_bars(stored.candles, stored.received, candles, received)) {
        cached_candles_ = cached_candles_ - before + stored.candles->size();
        if (cached_candles_ > cache_limit_) {
          // This may erase the entry `stored` refers to, so nothing may use it afterwards.
          trim_cache_locked(key);
        }
      } else {
        // Dropped when it could not be merged, or readers would go on getting the series without
        // this save.
        forget_cached_locked(key);
      }
    }
    ++version_[mint];
    // Readers follow the last save: one that fell back to GeckoTerminal switches them to the
    // provider table even while Birdeye is chosen, until the next Birdeye save or reconfigure().
    active_sources_[mint] = table;
    status_[mint] = saved_text(source, candles.size());
  }
  if (on_saved_) {
    on_saved_(candles.size());
  }
}

// Starts over after a change of settings: waits, failures, the pause and the choice of table are
// dropped, while the queue, known pools and backfill times stay.
void OHLCVHistory::reconfigure() {
  if (birdeye_) {
    birdeye_->reset();  // its lock is released before the history's is taken
  }
  const bool configured = birdeye_ && birdeye_->configured();
  const std::string chosen = provider();
  std::lock_guard guard(lock_);
  attempts_.clear();
  cache_.clear();
  cached_candles_ = 0;
  active_sources_.clear();
  retry_at_.clear();
  failures_.clear();
  blocked_until_ = 0.0;
  // The same mint may now be read from the other table, so builds carried from before must not be
  // extended.
  for (auto& [mint, version] : version_) {
    ++version;
  }
  birdeye_status_ = !configured                  ? "Not configured"
                   : chosen == "geckoterminal" ? "Saved key; inactive while GeckoTerminal is selected"
                                               : "Key saved; use Test Birdeye to verify access";
}

// ---- reading --------------------------------------------------------------------------------

bool OHLCVHistory::birdeye_in_use() const { return birdeye_ && provider() == "birdeye" && birdeye_->configured(); }

// With Birdeye in use and no save since the start or the last reconfigure(), the table with the
// newer last candle is read. Birdeye wins a tie, but not when both are empty (0 and 0).
std::string OHLCVHistory::table_for_locked(const std::string& mint) {
  if (!birdeye_in_use()) {
    return PROVIDER_TABLE;
  }
  if (const auto active = active_sources_.find(mint); active != active_sources_.end()) {
    return active->second;
  }
  const auto newest = [&](const char* table) {
    SQLite::Statement& query = statement_locked(std::string("SELECT COALESCE(MAX(ts), 0) FROM ") + table + " WHERE mint = ?");
    const ResetOnExit reset_query(query);
    query.bind(1, mint);
    return query.executeStep() ? query.getColumn(0).getInt64() : int64_t{0};
  };
  const int64_t birdeye_newest = newest(BIRDEYE_TABLE);
  return birdeye_newest != 0 && birdeye_newest >= newest(PROVIDER_TABLE) ? BIRDEYE_TABLE : PROVIDER_TABLE;
}

OHLCVHistory::StoredSeries OHLCVHistory::cached_locked(const std::string& mint, const std::string& table) {
  const std::pair<std::string, std::string> slot_key{mint, table};
  // Creates the entry when there is none. If a query below raises, it stays with null candles and
  // the next call tries again. The result is a copy sharing the blocks, so it outlives the entry.
  StoredSeries& series = cache_[slot_key];
  series.used = clock_.monotonic();
  if (!series.candles) {  // also after a read that failed
    SQLite::Statement& query = statement_locked("SELECT ts, o, h, l, c, v FROM " + table + " WHERE mint = ? ORDER BY ts");
    const ResetOnExit reset_query(query);
    query.bind(1, mint);
    std::vector<Candle> loaded = stored_rows(query);
    SQLite::Statement& marks =
        statement_locked("SELECT ts, received FROM candle_received WHERE mint = ? AND source = ? ORDER BY ts");
    const ResetOnExit reset_marks(marks);
    marks.bind(1, mint);
    marks.bind(2, table);
    const std::vector<std::pair<int64_t, double>> times = received_rows(marks);
    loaded.shrink_to_fit();
    cached_candles_ += loaded.size();
    series.received = std::make_shared<const ReceivedRuns>(received_runs(loaded, times));
    series.candles = std::make_shared<const std::vector<Candle>>(std::move(loaded));
    if (cached_candles_ > cache_limit_) {
      StoredSeries read = series;  // the trim may drop the entry itself
      trim_cache_locked(slot_key);
      return read;
    }
  }
  return series;
}

SQLite::Statement& OHLCVHistory::statement_locked(const std::string& sql) {
  SQLite::Database& conn = db();
  // Held through a pointer, so a reference handed out stays good while other statements are added.
  // Asking again for the same text resets the statement, so two uses of one text must not overlap.
  std::unique_ptr<SQLite::Statement>& kept = statements_[sql];
  if (!kept) {
    kept = std::make_unique<SQLite::Statement>(conn, sql);
  } else {
    kept->reset();
    kept->clearBindings();
  }
  return *kept;
}

void OHLCVHistory::forget_cached_locked(const std::pair<std::string, std::string>& slot) {
  if (const auto found = cache_.find(slot); found != cache_.end()) {
    cached_candles_ -= found->second.candles ? found->second.candles->size() : 0;
    cache_.erase(found);
  }
}

void OHLCVHistory::trim_cache_locked(const std::pair<std::string, std::string>& keep) {
  // Coldest first; a series a reader still merges stays alive through its shared pointer.
  const double now = clock_.monotonic();
  std::vector<std::pair<double, const std::pair<std::string, std::string>*>> idle;
  // Read times only move forward, so no series can fall idle before the oldest one seen by the
  // last walk that found none: until then the walk is skipped.
  if (now >= idle_walk_at_) {
    double oldest = now;
    for (const auto& [slot, series] : cache_) {
      if (slot == keep || !series.candles || series.candles->empty()) {
        continue;
      }
      if (series.used < now - HISTORY_CACHE_IDLE_S) {
        idle.emplace_back(series.used, &slot);
      } else {
        oldest = std::min(oldest, series.used);
      }
    }
    idle_walk_at_ = idle.empty() ? oldest + HISTORY_CACHE_IDLE_S : now;
  }
  std::sort(idle.begin(), idle.end());
  // Copies, because the pointers in `idle` lead to keys inside cache_, which erasing destroys.
  std::vector<std::pair<std::string, std::string>> evicted;
  std::size_t held = cached_candles_;
  for (const auto& [used, slot] : idle) {
    if (held <= cache_limit_) {
      break;
    }
    held -= cache_.at(*slot).candles->size();
    evicted.push_back(*slot);
  }
  // With the idle ones counted out and the total still too high, the series of this call gives way
  // rather than one in recent use. Limit 1000, held 1300, idle 200: 1100 is left, so `keep` is
  // dropped.
  if (held > cache_limit_) {
    evicted.push_back(keep);
  }
  for (const auto& slot : evicted) {
    forget_cached_locked(slot);
  }
}

namespace {

bool earlier(const Candle& a, const Candle& b) { return a.timestamp < b.timestamp; }

// `observed` in time order: itself when it is, else a sorted copy kept in `sorted`.
const std::vector<Candle>& in_time_order(const std::vector<Candle>& observed, std::vector<Candle>& sorted) {
  // May return either argument by reference, so both must stay alive while the result is used.
  if (std::is_sorted(observed.begin(), observed.end(), earlier)) {
    return observed;
  }
  sorted = observed;
  std::stable_sort(sorted.begin(), sorted.end(), earlier);
  return sorted;
}

// The stored minutes (with their receive times) merged with the observed ones (in time order),
// minute by minute: what a minute becomes depends only on that minute's rows, its receive time,
// its last observation and, while it is still forming, the clock.
std::vector<Candle> merge_minutes(std::span<const Candle> provider, const ReceivedRuns& received,
                                  const std::vector<Candle>& minutes, const ObservedAt& observed_at, int64_t now_ms) {
  std::vector<Candle> merged;
  merged.reserve(provider.size() + minutes.size());
  // Both maps are walked in time order alongside the minutes, so each lookup is a short step.
  ReceivedWalk marks(received);
  auto seen_at = observed_at.begin();
  auto p = provider.begin();
  auto o = minutes.begin();
  while (p != provider.end() || o != minutes.end()) {
    if (o == minutes.end() || (p != provider.end() && p->timestamp < o->timestamp)) {
      merged.push_back(*p++);
      continue;
    }
    if (p == provider.end() || o->timestamp < p->timestamp) {
      if (!merged.empty() && merged.back().timestamp == o->timestamp) {
        merged.back() = *o;  // a repeated observed minute: the later one counts
      } else {
        merged.push_back(*o);
      }
      ++o;
      continue;
    }
    // The same minute from both sources.
    const double mark = marks.at(static_cast<std::size_t>(p - provider.begin()));
    const bool has_mark = !std::isnan(mark);
    // A row received before its minute ended is only part of it. For a minute from 600000 to
    // 660000, a mark of 640000 is early and the observed row is mixed in; with 661000 the stored
    // row stands alone. Without a mark the clock decides.
    const bool early = has_mark ? mark < static_cast<double>(p->timestamp + MINUTE_MS)
                                : now_ms < p->timestamp + MINUTE_MS;
    if (!early) {
      merged.push_back(*p);
    } else {
      const double provider_received = has_mark ? mark : 0.0;
      while (seen_at != observed_at.end() && seen_at->first < o->timestamp) {
        ++seen_at;
      }
      const bool has_seen = seen_at != observed_at.end() && seen_at->first == o->timestamp;
      // A missing observation time counts as now. A missing mark counts as 0, so the observed
      // close then wins.
      const double last_observed = static_cast<double>(has_seen ? seen_at->second : now_ms);
      // Open and volume stay the provider's, the range widens to cover both sources, and the close
      // comes from the one heard last: with the mark 640000 and an observation at 655000, the
      // observed one.
      Candle minute = *p;
      minute.high = std::max(p->high, o->high);
      minute.low = std::min(p->low, o->low);
      minute.close = last_observed > provider_received ? o->close : p->close;
      merged.push_back(minute);
    }
    const int64_t start = p->timestamp;
    ++p;
    ++o;
    while (o != minutes.end() && o->timestamp == start) {
      ++o;
    }
  }
  return merged;
}

// The runs of the candles from `from` on, by their positions from there.
ReceivedRuns received_from(const ReceivedRuns& runs, std::size_t from) {
  ReceivedRuns out;
  for (const ReceivedRun& run : runs) {
    // With ends 4 and 9 and `from` 6, the first run is gone and the second now ends at 3.
    if (run.end > from) {
      out.push_back(ReceivedRun{run.end - from, run.at});
    }
  }
  return out;
}

// What a build of the completed minutes keeps for the next: see `completed_minutes`.
struct StoredMinuteCarry final : MinuteCarry {
  // Saves, forget_series(), drop_cache() and reconfigure() raise it. The table is compared as
  // well, since a changed provider setting can switch it without a new version.
  int64_t version = 0;
  std::string table;
  int64_t built_at = 0;   // the build's clock (ms)
  int64_t boundary = 0;   // the bars before it are final while the stored series stays
  SharedBars bars;        // what the build gave
  std::vector<Candle> stored;  // the stored minutes from `boundary` on
  ReceivedRuns received;       // their receive times, by position in `stored`
};

}  // namespace

std::vector<Candle> OHLCVHistory::bars(const std::string& mint, const std::vector<Candle>& observed,
                                       std::string_view label, bool completed, int64_t now_ms,
                                       const ObservedAt& observed_at) {
  const int64_t width = timeframe_width_ms(label);
  std::shared_ptr<const std::vector<Candle>> provider;
  std::shared_ptr<const ReceivedRuns> received;
  {
    std::lock_guard guard(lock_);
    const StoredSeries series = cached_locked(mint, table_for_locked(mint));
    // The blocks are not changed once built and these pointers keep them alive, so the merge needs
    // no lock.
    provider = series.candles;
    received = series.received;
  }

  // Outside the lock: merge the observed minutes into the provider's.
  std::vector<Candle> sorted_observed;
  const std::vector<Candle>& minutes = in_time_order(observed, sorted_observed);
  return aggregate(merge_minutes(*provider, *received, minutes, observed_at, now_ms), width / 1000, completed,
                   now_ms);
}

CompletedMinutes OHLCVHistory::completed_minutes(const std::string& mint, const std::vector<Candle>& observed,
                                                 int64_t now_ms, const ObservedAt& observed_at,
                                                 const MinuteCarry* previous) {
  std::vector<Candle> sorted_observed;
  const std::vector<Candle>& minutes = in_time_order(observed, sorted_observed);
  const int64_t first_observed =
      minutes.empty() ? std::numeric_limits<int64_t>::max() : minutes.front().timestamp;

  const auto* carried = dynamic_cast<const StoredMinuteCarry*>(previous);
  auto carry = std::make_shared<StoredMinuteCarry>();
  std::shared_ptr<const std::vector<Candle>> provider;
  std::shared_ptr<const ReceivedRuns> received;
  {
    std::lock_guard guard(lock_);
    carry->table = table_for_locked(mint);
    const auto found = version_.find(mint);
    carry->version = found == version_.end() ? 0 : found->second;
    // Before the boundary a bar is one no observed minute touched (the last build saw none
    // there, and observations only move forward) and that had ended, so it is the stored one
    // while the stored series stays.
    const bool builds_on = carried != nullptr && carried->bars && carried->version == carry->version &&
                           carried->table == carry->table && now_ms >= carried->built_at &&
                           first_observed >= carried->boundary;
    // An earlier clock or an observed minute before the boundary also ends the reuse, as either
    // could change bars taken as final.
    if (!builds_on) {
      carried = nullptr;
      const StoredSeries series = cached_locked(mint, carry->table);
      provider = series.candles;
      received = series.received;
    }
  }

  // When building on a carry, `stored` and `marks` point into `previous`, which the caller has to
  // keep alive through the call.
  const std::span<const Candle> stored = carried != nullptr ? std::span<const Candle>(carried->stored)
                                                            : std::span<const Candle>(*provider);
  const ReceivedRuns& marks = carried != nullptr ? carried->received : *received;
  std::vector<Candle> tail = aggregate(merge_minutes(stored, marks, minutes, observed_at, now_ms), 60, true, now_ms);
  std::vector<Candle> built;
  if (carried != nullptr) {
    const std::vector<Candle>& before = *carried->bars;
    // Bars before the old boundary are copied, later ones rebuilt. If the last build at 12:07:30
    // had its first observation at 12:03, its bars up to 12:02 stay and `tail` supplies the rest.
    const auto kept_end = std::partition_point(before.begin(), before.end(), [&](const Candle& bar) {
      return bar.timestamp < carried->boundary;
    });
    built.reserve(static_cast<std::size_t>(kept_end - before.begin()) + tail.size());
    built.assign(before.begin(), kept_end);
    built.insert(built.end(), tail.begin(), tail.end());
  } else {
    built = std::move(tail);
  }

  carry->built_at = now_ms;
  // The running minute can still change, so the boundary lies no later than its start: at 12:07:30
  // with nothing observed it is 12:07.
  carry->boundary = std::min(first_observed, now_ms / MINUTE_MS * MINUTE_MS);
  const auto from = std::partition_point(stored.begin(), stored.end(), [&](const Candle& bar) {
    return bar.timestamp < carry->boundary;
  });
  carry->stored.assign(from, stored.end());
  carry->received = received_from(marks, static_cast<std::size_t>(from - stored.begin()));
  carry->bars = std::make_shared<const std::vector<Candle>>(std::move(built));
  // Braces evaluate left to right, so `bars` is copied before `carry` is moved from.
  return {carry->bars, std::move(carry)};
}

std::vector<Candle> OHLCVHistory::completed_minute_tail(const std::string& mint, const std::vector<Candle>& observed,
                                                       int64_t now_ms, const ObservedAt& observed_at,
                                                       std::size_t count) {
  // A few stored minutes beyond `count`: the running minute and a gap or two need not send
  // the read to the whole series.
  constexpr std::size_t SPARE_MINUTES = 8;
  const auto last_of = [count](std::vector<Candle> bars) {
    if (bars.size() > count) {
      bars.erase(bars.begin(), bars.end() - static_cast<std::ptrdiff_t>(count));
    }
    return bars;
  };
  std::vector<Candle> sorted_observed;
  const std::vector<Candle>& minutes = in_time_order(observed, sorted_observed);
  std::shared_ptr<const std::vector<Candle>> kept;
  std::shared_ptr<const ReceivedRuns> kept_marks;
  std::vector<Candle> newest;
  ReceivedRuns newest_marks;
  bool whole = true;
  {
    std::lock_guard guard(lock_);
    const std::string table = table_for_locked(mint);
    if (const auto found = cache_.find(std::make_pair(mint, table)); found != cache_.end() && found->second.candles) {
      found->second.used = clock_.monotonic();
      kept = found->second.candles;
      kept_marks = found->second.received;
    } else {
      const std::size_t limit = count + SPARE_MINUTES;
      SQLite::Statement& query =
          statement_locked("SELECT ts, o, h, l, c, v FROM " + table + " WHERE mint = ? ORDER BY ts DESC LIMIT ?");
      const ResetOnExit reset_query(query);
      query.bind(1, mint);
      query.bind(2, static_cast<int64_t>(limit));
      newest = stored_rows(query);
      std::reverse(newest.begin(), newest.end());
      // Fewer rows than asked for means the table has no older ones. For 30 bars the limit is 38:
      // 20 rows are the whole series, while 38 may not be.
      whole = newest.size() < limit;
      std::vector<std::pair<int64_t, double>> times;
      if (!newest.empty()) {
        SQLite::Statement& marks = statement_locked(
            "SELECT ts, received FROM candle_received WHERE mint = ? AND source = ? AND ts >= ? ORDER BY ts");
        const ResetOnExit reset_marks(marks);
        marks.bind(1, mint);
        marks.bind(2, table);
        marks.bind(3, newest.front().timestamp);
        times = received_rows(marks);
      }
      newest_marks = received_runs(newest, times);
      if (newest.empty()) {
        // Nothing stored: remembered as `cached_locked` remembers it, so the next read asks the
        // file nothing.
        StoredSeries& none = cache_[std::make_pair(mint, table)];
        none.used = clock_.monotonic();
        none.candles = std::make_shared<const std::vector<Candle>>();
        none.received = std::make_shared<const ReceivedRuns>();
      }
    }
  }

  if (kept) {
    return last_of(aggregate(merge_minutes(*kept, *kept_marks, minutes, observed_at, now_ms), 60, true, now_ms));
  }
  std::vector<Candle> built = aggregate(merge_minutes(newest, newest_marks, minutes, observed_at, now_ms), 60, true, now_ms);
  if (!whole) {
    // Before the oldest stored minute read, a minute may lack its stored row (or an observed
    // one its merge with it); from it on every minute is as a whole build makes it.
    const int64_t from = newest.front().timestamp;
    const auto first = std::partition_point(built.begin(), built.end(),
                                            [from](const Candle& bar) { return bar.timestamp < from; });
    // Too few dependable bars: the whole series is read after all, through the cache.
    if (static_cast<std::size_t>(built.end() - first) < count) {
      return last_of(bars(mint, observed, "1m", true, now_ms, observed_at));
    }
  }
  return last_of(std::move(built));
}

// ---- views ----------------------------------------------------------------------------------

int64_t OHLCVHistory::version(const std::string& mint) const {
  std::lock_guard guard(lock_);
  const auto found = version_.find(mint);
  return found == version_.end() ? 0 : found->second;
}

std::optional<std::string> OHLCVHistory::status(const std::string& mint) const {
  std::lock_guard guard(lock_);
  const auto found = status_.find(mint);
  return found == status_.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::string OHLCVHistory::provider() const {
  // Read from the settings at each call. Only the exact text "birdeye" chooses Birdeye; unset or
  // anything else means GeckoTerminal.
  const auto chosen = env_.get("TAVRIN_HISTORY_PROVIDER");
  return chosen && *chosen == "birdeye" ? "birdeye" : "geckoterminal";
}

bool OHLCVHistory::queued(const std::string& mint) const {
  std::lock_guard guard(lock_);
  return queue_meta_.count(mint) > 0;
}

bool OHLCVHistory::inflight(const std::string& mint) const {
  std::lock_guard guard(lock_);
  return inflight_.count(mint) > 0;
}

std::size_t OHLCVHistory::pending_count() const {
  std::lock_guard guard(lock_);
  return pending_.size();
}

std::optional<double> OHLCVHistory::retry_at(const std::string& mint) const {
  std::lock_guard guard(lock_);
  // The time found may already be past, since only a success or reconfigure() removes it.
  const auto found = retry_at_.find(mint);
  return found == retry_at_.end() ? std::nullopt : std::optional<double>(found->second);
}

int64_t OHLCVHistory::failures(const std::string& mint) const {
  std::lock_guard guard(lock_);
  const auto found = failures_.find(mint);
  return found == failures_.end() ? 0 : found->second;
}

double OHLCVHistory::blocked_until() const {
  std::lock_guard guard(lock_);
  return blocked_until_;
}

std::optional<std::pair<std::string, std::string>> OHLCVHistory::pool(const std::string& mint) const {
  std::lock_guard guard(lock_);
  const auto found = pools_.find(mint);
  return found == pools_.end() ? std::nullopt : std::optional<std::pair<std::string, std::string>>(found->second);
}

std::string OHLCVHistory::birdeye_status() const {
  std::lock_guard guard(lock_);
  return birdeye_status_;
}

SQLite::Database& OHLCVHistory::db() {
  // Callers here already hold lock_ and take it a second time. The reference is good only while
  // they keep it, since close_db() and reopen_db() destroy the connection.
  std::lock_guard guard(lock_);
  if (!db_) {
    throw RuntimeError("Candle history database is closed");
  }
  return *db_;
}

void OHLCVHistory::close_db() {
  std::lock_guard guard(lock_);
  // Statements go first: they belong to the connection, and SQLite does not fully close one that
  // still has some.
  statements_.clear();
  db_.reset();
}

// Replaces only the connection: the cache stays as it is, and the tables are created by the
// constructor alone. If opening fails, db_ stays empty and db() raises until a later call
// succeeds.
void OHLCVHistory::reopen_db(std::chrono::milliseconds busy_timeout) {
  std::lock_guard guard(lock_);
  statements_.clear();
  db_.reset();
  db_ = std::make_unique<SQLite::Database>(path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                           static_cast<int>(busy_timeout.count()));
  db_->exec("PRAGMA journal_mode=WAL");
}

void OHLCVHistory::drop_cache() {
  std::lock_guard guard(lock_);
  cache_.clear();
  cached_candles_ = 0;
  // New versions make completed_minutes() read the stored rows anew instead of extending an
  // earlier build.
  raise_versions();
}

void OHLCVHistory::raise_versions() {
  std::lock_guard guard(lock_);
  for (auto& [mint, version] : version_) {
    ++version;
  }
}

void OHLCVHistory::forget_series(const std::set<std::string, std::less<>>& mints) {
  std::lock_guard guard(lock_);
  for (const std::string& mint : mints) {
    // The cache is sorted by mint, then table, so this starts at the mint's first entry and the
    // loop covers both tables.
    for (auto it = cache_.lower_bound(std::make_pair(mint, std::string())); it != cache_.end() && it->first.first == mint;) {
      cached_candles_ -= it->second.candles ? it->second.candles->size() : 0;
      it = cache_.erase(it);
    }
    // Raised also without a cached entry, as a caller may still hold a build made from the old
    // rows.
    ++version_[mint];
  }
}

std::size_t OHLCVHistory::cached_candles() const {
  std::lock_guard guard(lock_);
  return cached_candles_;
}

std::size_t OHLCVHistory::inflight_count() const {
  std::lock_guard guard(lock_);
  return inflight_.size();
}

std::vector<std::string> OHLCVHistory::inflight_mints() const {
  std::lock_guard guard(lock_);
  return std::vector<std::string>(inflight_.begin(), inflight_.end());
}

}  // namespace tavrin
