// The shared candle series of the market service: the candle snapshot every consumer of a
// token's candles reads (charts, strategy evaluation, agents, exit brain, trade recorder), and
// what the series needs of the sub-objects that feed it.
//
// A snapshot merges the provider candle history's stored minutes with the minutes observed
// from accepted quotes (and, when that stream is on, Helius trade minutes). A minute that no
// source has stays missing and is never interpolated; a higher-timeframe bar counts as
// completed only when every one of its minutes is present.
//
// The sub-object seams below extend the market service's small interfaces with what the
// series, the watches and the feed maintenance call. A sub-object that only implements the
// base interface (or none at all) simply contributes nothing: no stored provider minutes, no
// Helius overlay, no lease cohort, no priority-list rows.
//
// Minutes are grouped into wider bars by `aggregate` (helius_market_data.h), the one grouping
// rule of the series, the candle history and the Helius stream.
//
// Thread-safety: the types here are plain values. The snapshot operations themselves are
// `LiveMarket` members and follow its lock rules.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "market_data/market_interfaces.h"
#include "platform/json.h"
#include "trading_core/models.h"
#include "trading_core/token_record.h"

namespace tavrin {

inline constexpr std::string_view CANDLE_SOURCE_OBSERVED_ONLY = "Awaiting provider history; observed quotes only";
inline constexpr std::string_view CANDLE_SOURCE_HELIUS_SUFFIX = " \u00b7 Helius SOL trade candles (USD estimate)";
inline constexpr std::string_view CANDLE_COVERAGE =
    "Provider OHLCV merged with accepted quote observations; observed-only volume is unknown";

// Bounds of the shared candle cache: past the high mark only the low-mark entries read last
// stay.
inline constexpr std::size_t CANDLE_CACHE_HIGH_MARK = 12000;
inline constexpr std::size_t CANDLE_CACHE_LOW_MARK = 8000;
// The same for the bars the entries hold together: a token with provider history holds a
// thousand one-minute bars per entry, so the entry count alone does not bound the memory.
inline constexpr std::size_t CANDLE_CACHE_HIGH_BARS = 400000;
inline constexpr std::size_t CANDLE_CACHE_LOW_BARS = 300000;
// Past the high mark of bars only entries nobody read for this long (monotonic seconds) make
// room. The scan and the quality gates read every in-scope token's completed bars each
// second: dropping by first insertion dropped exactly those, to build them again (from the
// file, once the history's own cache is full) a second later, over and over. When every entry
// is still being read, the entry just stored is handed to its reader without being kept, so
// the readers beyond the bound pay for their own series and the others keep theirs.
inline constexpr double CANDLE_CACHE_IDLE_S = 120.0;
// Entries nobody read for this long (monotonic seconds) leave even below the high mark of
// bars, at most once per CANDLE_CACHE_IDLE_S: a series the review or a chart read once and
// never again would otherwise stay until the bars reach the high mark, a thousand bars for
// each backfilled token.
inline constexpr double CANDLE_CACHE_FORGET_S = 2 * CANDLE_CACHE_IDLE_S;
// The bars of a token's series with a provider backfill: whether the cache has room for one.
inline constexpr std::size_t CANDLE_CACHE_SERIES_BARS = 1000;

// Minute start (ms) -> time (ms) of the last observation folded into that minute.
using ObservedAt = std::map<int64_t, int64_t>;

// Bars shared between the cache and the snapshots that read it; never changed once built.
using SharedBars = std::shared_ptr<const std::vector<Candle>>;

struct CandleState {
  std::string source;
  int64_t completed_bars = 0;
  std::optional<double> latest_completed_age_seconds;  // null without closed bars
  int64_t missing_intervals = 0;
  bool stale = true;
  bool waiting_for_first_quote = true;
  bool queued = false;
  bool inflight = false;
  bool forming = false;
  std::string coverage = std::string(CANDLE_COVERAGE);

  bool operator==(const CandleState&) const = default;
};

struct CandleSnapshot {
  SharedBars bars = std::make_shared<const std::vector<Candle>>();  // oldest first
  CandleState candle_state;
  int64_t candle_revision = 1;

  // The bars themselves (never null).
  const std::vector<Candle>& bar_list() const { return *bars; }
};

// {"bars": [...], "candle_state": {...}, "candle_revision": n}, fields in that order.
Json to_json(const CandleState& state);
Json to_json(const CandleSnapshot& snapshot);

// Width of a `TIMEFRAMES` label in ms; raises ValueError for an unknown label.
int64_t timeframe_width_ms(std::string_view label);

// ---- what the series needs of its sources -------------------------------------------------

// What one build of a mint's completed one-minute bars leaves for the next build of them; only
// the candle history that made it reads what it holds.
struct MinuteCarry {
  virtual ~MinuteCarry() = default;
};

struct CompletedMinutes {
  SharedBars bars;                           // never null
  std::shared_ptr<const MinuteCarry> carry;  // null: the next build starts over
};

// The provider candle history as the series, the watches and the recording step use it.
class CandleHistory : public CandleHistoryWorker {
 public:
  // Change counter of the mint's stored candles (0 when none).
  virtual int64_t version(const std::string& mint) const = 0;
  // The mint's history status text, when it has one.
  virtual std::optional<std::string> status(const std::string& mint) const = 0;
  // The provider in use ("geckoterminal" or "birdeye").
  virtual std::string provider() const = 0;
  virtual bool queued(const std::string& mint) const = 0;
  virtual bool inflight(const std::string& mint) const = 0;
  // Queues the mint; true when it was newly queued. `role` is the mint's candle role.
  virtual bool request(const std::string& mint, bool priority, const std::optional<std::string>& role) = 0;
  // Remembers the pool to use for a mint ("base" or "quote" side).
  virtual void seed_pool(const std::string& mint, const std::string& address, const std::string& side) = 0;
  // Stored provider minutes merged with the observed ones, grouped into the label's width;
  // with `completed`, only ended buckets that hold all their minutes.
  virtual std::vector<Candle> bars(const std::string& mint, const std::vector<Candle>& observed,
                                   std::string_view label, bool completed, int64_t now_ms,
                                   const ObservedAt& observed_at) = 0;
  // The completed one-minute bars, exactly as `bars(mint, observed, "1m", true, now_ms,
  // observed_at)` gives them, built on `previous` (what the last such build of the mint left,
  // or null) where that saves work. The scan reads them for every in-scope token once a
  // minute. This one builds them whole and leaves nothing.
  virtual CompletedMinutes completed_minutes(const std::string& mint, const std::vector<Candle>& observed,
                                             int64_t now_ms, const ObservedAt& observed_at,
                                             const MinuteCarry* previous) {
    (void)previous;
    return {std::make_shared<const std::vector<Candle>>(bars(mint, observed, "1m", true, now_ms, observed_at)),
            nullptr};
  }
  // The last `count` of those completed one-minute bars (all of them when there are fewer),
  // for a reader of the newest bars alone. This one takes them off a whole build.
  virtual std::vector<Candle> completed_minute_tail(const std::string& mint, const std::vector<Candle>& observed,
                                                    int64_t now_ms, const ObservedAt& observed_at,
                                                    std::size_t count) {
    std::vector<Candle> all = bars(mint, observed, "1m", true, now_ms, observed_at);
    if (all.size() > count) {
      all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(count));
    }
    return all;
  }
};

// The Helius stream's trade minutes as an overlay on the series.
class HeliusCandleOverlay : public HeliusStream {
 public:
  // Counter raised at every change of the mint's minute rows (0 when none).
  virtual int64_t revision(const std::string& mint) const = 0;
  // The one-minute bars with the stream's minutes laid over them, sorted by time.
  virtual std::vector<Candle> merge(const std::string& mint, const std::vector<Candle>& bars,
                                    const ObservedAt& observed_at, int64_t now_ms) = 0;
};

// The observation leases' cohort selection for the candle feeds.
class ObservationCohort : public ObservationLeases {
 public:
  // Renews, grants and ends leases among `candidates` (the registry's own records, read
  // under the market lock and not kept past the call) and returns the mints of the cohort,
  // at most `slots`. Runs under the market lock.
  virtual std::vector<std::string> update(const std::vector<const TokenRecord*>& candidates, const Json& settings,
                                          int slots, double now_seconds) = 0;
  // The same over records the caller holds.
  std::vector<std::string> update(const std::vector<TokenRecord>& candidates, const Json& settings, int slots,
                                  double now_seconds) {
    std::vector<const TokenRecord*> records;
    records.reserve(candidates.size());
    for (const TokenRecord& record : candidates) {
      records.push_back(&record);
    }
    return update(records, settings, slots, now_seconds);
  }
};

// The mints of the priority lists' rows.
class PriorityRows : public PriorityLists {
 public:
  virtual std::vector<std::string> row_mints() const = 0;
};

// ---- cache and revisions (kept by the market service under its lock) ----------------------

struct CandleCacheKey {
  int64_t history_version = 0;
  int64_t last_observation = 0;
  int64_t minute_index = 0;
  std::string label;
  bool completed = false;
  std::string provider;

  bool operator==(const CandleCacheKey&) const = default;
};

struct CandleCacheEntry {
  CandleCacheKey key;
  SharedBars bars;
  uint64_t inserted = 0;  // insertion sequence, the order among entries read at one time
  double read_at = 0.0;   // monotonic seconds of the last read or store
  // What the build of the bars left for the next one of the slot (completed "1m" only).
  std::shared_ptr<const MinuteCarry> carry;
};

struct CandleRevisionKey {
  int64_t history_version = 0;
  int64_t last_observation = 0;
  int64_t minute_index = 0;
  std::string provider;
  int64_t helius_revision = 0;

  bool operator==(const CandleRevisionKey&) const = default;
};

struct CandleRevision {
  CandleRevisionKey key;
  int64_t number = 0;
};

// (mint, label, completed) -> cached merged bars.
class SharedCandleCache {
 public:
  // The entry of the slot, if any, without counting as a read.
  const CandleCacheEntry* find(const std::string& mint, std::string_view label, bool completed) const;
  // The same, counted as a read at `now_s` (monotonic seconds).
  const CandleCacheEntry* read(const std::string& mint, std::string_view label, bool completed, double now_s);
  // Stores bars under the key, as read at `now_s`; an existing entry keeps its insertion
  // place. Past the high mark of entries only the low-mark entries read last stay (of one read
  // time, the ones inserted last). Past the high mark of bars the entries idle for
  // CANDLE_CACHE_IDLE_S leave, the coldest first, until the rest hold at most the low mark of
  // bars; when they are not enough, the entry just stored leaves too (its reader still has
  // the bars).
  void store(const std::string& mint, std::string_view label, bool completed, CandleCacheKey key, SharedBars bars,
             double now_s, std::shared_ptr<const MinuteCarry> carry = nullptr);
  // The bars last handed over without being kept (see `store`) under `key`, while a reader
  // still holds them; null otherwise.
  SharedBars handed(const std::string& mint, std::string_view label, bool completed, const CandleCacheKey& key);
  std::size_t size() const { return entries_.size(); }
  // Whether an entry of `bars` more would be kept without any entry leaving.
  bool has_room(std::size_t bars) const { return bars_ + bars <= CANDLE_CACHE_HIGH_BARS; }
  // The bars the entries hold together.
  std::size_t bar_count() const { return bars_; }

 private:
  static std::string slot(const std::string& mint, std::string_view label, bool completed);
  void trim_bars(const std::string& stored, double now_s);
  // Remembers what a leaving entry handed out, without holding it.
  void hand_over(const std::string& slot, const CandleCacheEntry& entry);
  std::unordered_map<std::string, CandleCacheEntry> entries_;
  // Bars of entries that left, by slot, while readers hold them: past the bound the review's
  // two reads of one series in a row (and its memo of the signals, which keeps the bars and
  // compares them by address) would otherwise build it whole from the stored history each time.
  struct HandedBars {
    CandleCacheKey key;
    std::weak_ptr<const std::vector<Candle>> bars;
  };
  std::unordered_map<std::string, HandedBars> handed_;
  uint64_t next_sequence_ = 0;
  std::size_t bars_ = 0;
  double idle_walk_at_ = 0.0;  // monotonic seconds before which no entry can be idle
  double forget_walk_at_ = 0.0;  // monotonic seconds of the next walk for long-idle entries
  // Drops the entries unread for CANDLE_CACHE_FORGET_S (never `stored`).
  void forget_idle(const std::string& stored, double now_s);
};

}  // namespace tavrin
