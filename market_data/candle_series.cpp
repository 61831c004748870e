// The shared candle series and the candle-feed upkeep of the market service.
#include "market_data/candle_series.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "market_data/helius_market_data.h"
#include "market_data/live_market.h"
#include "market_data/mint.h"
#include "platform/errors.h"
#include "platform/json_text.h"
#include "trading_core/discovery_policy.h"

namespace tavrin {

namespace {

// Gaps are counted only among the newest 22 closed bars, which is at most 21 neighbouring pairs,
// so an old hole drops out of the count as new bars close.
constexpr std::size_t MISSING_WINDOW_BARS = 22;
// Compared with the age after rounding to a tenth of a second, and strictly: a bar that ended
// 90.04 s ago reads as 90.0 and is not yet stale.
constexpr double STALE_AFTER_SECONDS = 90.0;

// Read from the environment at every call. An unset variable gives 8, and a parsed number is held
// within 1 to 32: "0" gives 1, "100" gives 32.
int observation_slots(const EnvStore& env) {
  const auto raw = env.get("TAVRIN_CANDLE_OBSERVATION_SLOTS");
  int slots = 8;
  if (raw) {
    try {
      std::size_t used = 0;
      const long value = std::stol(*raw, &used);
      // Clamping while the value is still a long keeps the narrowing to int from changing it.
      slots = static_cast<int>(std::clamp<long>(value, 1, 32));
    } catch (const std::exception&) {
      // std::stol throws both for text without a leading number and for a number too large for a
      // long, so a twenty-digit value gives 8, not the upper bound of 32.
      slots = 8;
    }
  }
  return slots;
}

// Fills the state fields that follow from the bars alone.
void describe_bars(CandleState& state, const std::vector<Candle>& bars, int64_t width_ms, int64_t now_ms) {
  // Bars are in time order, so the closed ones are a prefix.
  const auto first_open = std::partition_point(bars.begin(), bars.end(),
                                               [&](const Candle& bar) { return bar.timestamp + width_ms <= now_ms; });
  // A bar that ends exactly now is closed. With one-minute bars and now at 180000, the bar
  // starting at 120000 counts and the one starting at 180000 does not.
  const auto closed = static_cast<std::size_t>(first_open - bars.begin());
  state.completed_bars = static_cast<int64_t>(closed);
  if (closed > 0) {
    const Candle& newest = bars[closed - 1];
    // Age runs from the bar's end, not its start, and cannot be negative because a closed bar
    // ended at or before now.
    const double age = static_cast<double>(now_ms - (newest.timestamp + width_ms)) / 1000.0;
    state.latest_completed_age_seconds = std::round(age * 10.0) / 10.0;
  } else {
    state.latest_completed_age_seconds.reset();
  }
  int64_t missing = 0;
  // With 30 closed bars this is 8, so the loop compares bars 9 to 29 each with its predecessor.
  // With no closed bar or one, the loop does not run.
  const std::size_t from = closed > MISSING_WINDOW_BARS ? closed - MISSING_WINDOW_BARS : 0;
  for (std::size_t i = from + 1; i < closed; ++i) {
    // One-minute bars at 0 and 180000 are three widths apart, so two bars are missing between
    // them. The time since the newest closed bar is not counted here; the age carries it.
    const int64_t gap = (bars[i].timestamp - bars[i - 1].timestamp) / width_ms;
    missing += std::max<int64_t>(0, gap - 1);
  }
  state.missing_intervals = missing;
  // The empty case must be tested first, since the age holds no value then and may not be
  // dereferenced.
  state.stale = closed == 0 || *state.latest_completed_age_seconds > STALE_AFTER_SECONDS;
  // Integer division cuts now down to the start of its minute: 185000 becomes 180000.
  const int64_t current_minute = now_ms / MINUTE_MS * MINUTE_MS;
  state.waiting_for_first_quote = bars.empty() || bars.back().timestamp < current_minute;
  state.forming = !bars.empty() && bars.back().timestamp + width_ms > now_ms;
}

// The time of each observed minute's latest observation, by the minute's start.
void observed_times(const ObservedCandleBuffer& buffer, ObservedAt& out) {
  for (const ObservedMinute& minute : buffer.minutes()) {
    // The end hint makes each insertion cheap while minutes arrive in ascending order. In any
    // other order the result is the same, only slower to build.
    out.emplace_hint(out.end(), minute.start, minute.last);
  }
}

}  // namespace

// ---- plain helpers ----------------------------------------------------------------------------

Json to_json(const CandleState& state) {
  Json out = Json::object();
  out["source"] = state.source;
  out["completed_bars"] = state.completed_bars;
  // Without a closed bar the member is still written, as null, so readers find the same set of
  // fields every time.
  out["latest_completed_age_seconds"] =
      state.latest_completed_age_seconds ? Json(*state.latest_completed_age_seconds) : Json(nullptr);
  out["missing_intervals"] = state.missing_intervals;
  out["stale"] = state.stale;
  out["waiting_for_first_quote"] = state.waiting_for_first_quote;
  out["queued"] = state.queued;
  out["inflight"] = state.inflight;
  out["forming"] = state.forming;
  out["coverage"] = state.coverage;
  return out;
}

Json to_json(const CandleSnapshot& snapshot) {
  Json bars = Json::array();
  for (const auto& bar : snapshot.bar_list()) {
    Json item;
    to_json(item, bar);
    bars.push_back(std::move(item));
  }
  Json out = Json::object();
  out["bars"] = std::move(bars);
  out["candle_state"] = to_json(snapshot.candle_state);
  out["candle_revision"] = snapshot.candle_revision;
  return out;
}

// Labels are matched exactly, including case. Callers divide by the result, so an unknown label
// has to throw and not return zero.
int64_t timeframe_width_ms(std::string_view label) {
  for (const auto& timeframe : TIMEFRAMES) {
    if (timeframe.label == label) {
      return timeframe.seconds * 1000;
    }
  }
  throw ValueError("Unknown candle timeframe: " + std::string(label));
}

// Leaves the read time alone, so checking whether a series is cached does not keep it from going
// idle.
const CandleCacheEntry* SharedCandleCache::find(const std::string& mint, std::string_view label,
                                                bool completed) const {
  const auto found = entries_.find(slot(mint, label, completed));
  return found == entries_.end() ? nullptr : &found->second;
}

// The pointer refers into the map and is good only until that entry is erased, which any later
// store may do. Use it under the same hold of the market lock.
const CandleCacheEntry* SharedCandleCache::read(const std::string& mint, std::string_view label, bool completed,
                                                double now_s) {
  const auto found = entries_.find(slot(mint, label, completed));
  if (found == entries_.end()) {
    return nullptr;
  }
  // The read time may only grow: trim_bars skips its walks on the strength of that.
  found->second.read_at = std::max(found->second.read_at, now_s);
  return &found->second;
}

// Fills the slot first and enforces the limits afterwards: long-idle entries, then the total of
// bars, then the number of entries. The caller must keep its own pointer to the bars, as the new
// entry itself may be dropped before this returns.
void SharedCandleCache::store(const std::string& mint, std::string_view label, bool completed, CandleCacheKey key,
                              SharedBars bars, double now_s, std::shared_ptr<const MinuteCarry> carry) {
  auto [it, inserted] = entries_.try_emplace(slot(mint, label, completed));
  if (inserted) {
    it->second.inserted = next_sequence_++;
  }
  const auto count = [](const SharedBars& held) { return held ? held->size() : std::size_t{0}; };
  // Must run before the new bars are moved into the entry, while the old ones can still be
  // counted. Replacing 990 bars with 1000 raises the total by 10.
  bars_ = bars_ - count(it->second.bars) + count(bars);
  it->second.key = std::move(key);
  it->second.bars = std::move(bars);
  it->second.carry = std::move(carry);
  it->second.read_at = std::max(it->second.read_at, now_s);
  // The slot now has a kept entry, so the older record of handed-out bars is obsolete. If the
  // entry leaves again below, hand_over writes a fresh record.
  handed_.erase(it->first);
  if (now_s >= forget_walk_at_) {
    // The entry just stored is exempt from this walk, so the iterator stays valid for the calls
    // that follow.
    forget_idle(it->first, now_s);
  }
  if (bars_ > CANDLE_CACHE_HIGH_BARS) {
    trim_bars(it->first, now_s);  // may drop `it`
  }
  if (entries_.size() > CANDLE_CACHE_HIGH_MARK) {
    // Keep the entries read last.
    using Recency = std::pair<double, uint64_t>;  // (read at, insertion)
    std::vector<Recency> recency;
    recency.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) {
      recency.emplace_back(entry.read_at, entry.inserted);
    }
    const auto cut = recency.end() - static_cast<std::ptrdiff_t>(CANDLE_CACHE_LOW_MARK);
    // With 12001 entries the cut is at index 4001, so 4001 entries sort below the threshold and
    // exactly 8000 stay. Insertion numbers are unique, so no two entries tie.
    std::nth_element(recency.begin(), cut, recency.end());
    const Recency threshold = *cut;
    std::erase_if(entries_, [&](const auto& item) {
      const bool leaves = Recency{item.second.read_at, item.second.inserted} < threshold;
      if (leaves) {
        // The entry has to be recorded before the predicate returns true, because erase_if then
        // destroys it.
        hand_over(item.first, item.second);
      }
      return leaves;
    });
    // The total is counted afresh from the survivors, which also covers the entries erased just
    // above.
    bars_ = 0;
    for (const auto& [name, entry] : entries_) {
      bars_ += count(entry.bars);
    }
  }
}

// Picks what leaves in two steps: idle entries, coldest first, then the stored entry if that was
// not enough. At 400500 bars with three idle entries of 1000 each, all three go and 397500 remain,
// so the stored entry stays. With nothing idle, the stored entry goes instead.
void SharedCandleCache::trim_bars(const std::string& stored, double now_s) {
  struct Idle {
    double read_at;
    uint64_t inserted;
    // Points at the map's own key, which stays in place until that entry is erased.
    const std::string* name;
    std::size_t bars;
  };
  std::vector<Idle> idle;
  // Read times only move forward, so no entry can fall idle before the oldest one seen by the
  // last walk that found none: until then the walk is skipped. While every entry is in use
  // the bars stay at the high mark, and each store past it would walk them all, under the
  // market lock.
  if (now_s >= idle_walk_at_) {
    double oldest = now_s;
    for (const auto& [name, entry] : entries_) {
      if (name == stored) {
        continue;
      }
      if (entry.read_at < now_s - CANDLE_CACHE_IDLE_S) {
        idle.push_back(Idle{entry.read_at, entry.inserted, &name, entry.bars ? entry.bars->size() : 0});
      } else {
        oldest = std::min(oldest, entry.read_at);
      }
    }
    // If the oldest entry in use was read at 500, none can be idle before 620, so walks resume
    // then. When idle entries were found the time is set to now, so the next store past the mark
    // looks again.
    idle_walk_at_ = idle.empty() ? oldest + CANDLE_CACHE_IDLE_S : now_s;
  }
  std::sort(idle.begin(), idle.end(), [](const Idle& a, const Idle& b) {
    return std::pair(a.read_at, a.inserted) < std::pair(b.read_at, b.inserted);
  });
  // Names are copied because the collected pointers, and `stored` as well, refer to keys that the
  // erasing loop below destroys.
  std::vector<std::string> leaving;
  std::size_t left = bars_;
  for (const Idle& entry : idle) {
    if (left <= CANDLE_CACHE_LOW_BARS) {
      break;
    }
    left -= entry.bars;
    leaving.push_back(*entry.name);
  }
  // This tests the high mark, not the low one: falling short of the low mark alone does not cost
  // the stored entry its place.
  if (left > CANDLE_CACHE_HIGH_BARS) {
    const auto found = entries_.find(stored);
    left -= found->second.bars ? found->second.bars->size() : 0;
    leaving.push_back(stored);
  }
  for (const std::string& name : leaving) {
    if (const auto found = entries_.find(name); found != entries_.end()) {
      hand_over(name, found->second);
      entries_.erase(found);
    }
  }
  bars_ = left;
}

// Runs only from a store, at most once in 120 s, and drops entries unread for more than 240 s. An
// entry can therefore outlast its limit by a walk interval, or longer while nothing is stored.
void SharedCandleCache::forget_idle(const std::string& stored, double now_s) {
  forget_walk_at_ = now_s + CANDLE_CACHE_IDLE_S;
  std::erase_if(entries_, [&](const auto& item) {
    const bool leaves = item.first != stored && item.second.read_at < now_s - CANDLE_CACHE_FORGET_S;
    if (leaves) {
      bars_ -= item.second.bars ? item.second.bars->size() : 0;
      hand_over(item.first, item.second);
    }
    return leaves;
  });
}

// Keeps only a weak pointer, so a record never prolongs the life of the bars. At 12000 records the
// expired ones are swept out, and if all are still held the table is emptied. That loses no data:
// the next read of such a series builds it again.
void SharedCandleCache::hand_over(const std::string& slot, const CandleCacheEntry& entry) {
  if (handed_.size() >= CANDLE_CACHE_HIGH_MARK) {
    std::erase_if(handed_, [](const auto& item) { return item.second.bars.expired(); });
    if (handed_.size() >= CANDLE_CACHE_HIGH_MARK) {
      handed_.clear();
    }
  }
  handed_[slot] = HandedBars{entry.key, entry.bars};
}

SharedBars SharedCandleCache::handed(const std::string& mint, std::string_view label, bool completed,
                                     const CandleCacheKey& key) {
  const auto found = handed_.find(slot(mint, label, completed));
  if (found == handed_.end()) {
    return nullptr;
  }
  // Locking takes a share of the bars in one step, so they cannot disappear between the check and
  // the return.
  SharedBars held = found->second.bars.lock();
  if (!held) {
    handed_.erase(found);
    return nullptr;
  }
  // On a key mismatch the record stays, as its bars are still alive; the next store to the slot
  // removes it.
  return found->second.key == key ? held : nullptr;
}

// Gives "<mint>|1m|1" for completed one-minute bars and "<mint>|1m|0" with the running minute. The
// two are cached apart, and the three extra reserved characters are the two separators and the
// digit.
std::string SharedCandleCache::slot(const std::string& mint, std::string_view label, bool completed) {
  std::string out;
  out.reserve(mint.size() + label.size() + 3);
  out += mint;
  out += '|';
  out += label;
  out += completed ? "|1" : "|0";
  return out;
}

// ---- sources ------------------------------------------------------------------------------------

CandleHistory* LiveMarket::candle_history() const { return dynamic_cast<CandleHistory*>(ohlcv_.get()); }

// Null both when the stream is off and when the object does not implement the overlay, so callers
// need a single test.
HeliusCandleOverlay* LiveMarket::helius_overlay() const {
  return helius_enabled() ? dynamic_cast<HeliusCandleOverlay*>(helius_data_.get()) : nullptr;
}

void LiveMarket::request_history(const std::string& mint, bool priority, const std::optional<std::string>& role) {
  if (auto* history_source = candle_history()) {
    history_source->request(mint, priority, role);
  }
}

std::vector<std::string> LiveMarket::priority_row_mints_locked() const {
  if (const auto* rows = dynamic_cast<const PriorityRows*>(volatile_watch_.get())) {
    return rows->row_mints();
  }
  return {};
}

std::vector<std::string> LiveMarket::leased_mints_locked(double now_s) const {
  std::vector<std::string> mints;
  if (observation_watchlist_) {
    for (const auto& lease : observation_watchlist_->leases()) {
      // A lease whose end equals the given time has already ended.
      if (lease.until > now_s) {
        mints.push_back(lease.mint);
      }
    }
  }
  return mints;
}

// ---- the candle series ------------------------------------------------------------------------

CandleSnapshot LiveMarket::candle_snapshot(const std::string& mint, std::string_view label, bool completed,
                                           std::optional<int64_t> now_arg) {
  const int64_t width = timeframe_width_ms(label);
  // Time is read once and passed down, so the bars, the state and a nested snapshot agree on which
  // bars have ended.
  const int64_t now_ms = now_arg ? *now_arg : clock_->now_ms();
  HeliusCandleOverlay* overlay = helius_overlay();

  if (overlay != nullptr && label != "1m") {
    // Wider bars are grouped from the overlaid minutes, so they include the stream's trades. The
    // nested call asks for "1m" and so cannot recurse further. It asks for unfinished minutes too;
    // the grouping applies `completed`.
    CandleSnapshot minute = candle_snapshot(mint, "1m", false, now_ms);
    auto grouped = aggregate(minute.bar_list(), width / 1000, completed, now_ms);
    // Only this count is redone for the wider width. The source, age, gaps, flags and revision
    // remain those of the one-minute series.
    minute.candle_state.completed_bars = std::count_if(grouped.begin(), grouped.end(), [&](const Candle& bar) {
      return bar.timestamp + width <= now_ms;
    });
    minute.bars = std::make_shared<const std::vector<Candle>>(std::move(grouped));
    return minute;
  }

  CandleSnapshot snapshot;
  snapshot.bars = series_bars(mint, label, completed, now_ms, overlay, snapshot.candle_revision);
  CandleHistory* history_source = candle_history();
  CandleState& state = snapshot.candle_state;
  std::optional<std::string> status = history_source ? history_source->status(mint) : std::nullopt;
  state.source = status ? *status : std::string(CANDLE_SOURCE_OBSERVED_ONLY);
  if (overlay != nullptr) {
    state.source += CANDLE_SOURCE_HELIUS_SUFFIX;
  }
  describe_bars(state, *snapshot.bars, width, now_ms);
  state.queued = history_source && history_source->queued(mint);
  state.inflight = history_source && history_source->inflight(mint);
  return snapshot;
}

// Works in stages: key and cache look-up under the lock, the build without it, the store under it
// again, then the overlay and the revision. Two threads may build the same series at once; the
// later store simply replaces the earlier one.
SharedBars LiveMarket::series_bars(const std::string& mint, std::string_view label, bool completed, int64_t now_ms,
                                   HeliusCandleOverlay* overlay, int64_t& revision) {
  const int64_t width = timeframe_width_ms(label);
  CandleHistory* history_source = candle_history();
  const int64_t minute_index = now_ms / MINUTE_MS;
  CandleCacheKey key;
  int64_t last_observation = 0;
  SharedBars bars;
  std::shared_ptr<const MinuteCarry> carry;
  std::vector<Candle> observed;
  ObservedAt observed_at;
  {
    std::lock_guard guard(lock);
    recorder_.hydrate(mint);
    const ObservedCandleBuffer* buffer = recorder_.candle_buffer_locked(mint);
    key.history_version = history_source ? history_source->version(mint) : 0;
    last_observation = buffer != nullptr ? buffer->last_timestamp : 0;
    // Observations only ever move forward, so once the newest is in the running minute (or
    // later), further ones change no bar that has ended: for the completed bars they are one
    // key, and the scan and the quality gates, which read every mint's completed bars each
    // second while its quotes arrive every few, build each series once a minute, not once a quote.
    key.last_observation = completed ? std::min(last_observation, minute_index * MINUTE_MS - 1) : last_observation;
    key.minute_index = minute_index;
    key.label = std::string(label);
    key.completed = completed;
    key.provider = history_source ? history_source->provider() : std::string();
    // The read counts even if the key turns out to be outdated, so a slot in regular use does not
    // go idle. `entry` stays visible in the branches below, where the last one takes its carry.
    if (const auto* entry = _shared_candle_cache.read(mint, label, completed, clock_->monotonic());
        entry && entry->key == key) {
      bars = entry->bars;
    } else if (SharedBars held = _shared_candle_cache.handed(mint, label, completed, key)) {
      bars = std::move(held);  // the same build, still held by a reader
    } else {
      if (entry != nullptr) {
        carry = entry->carry;
      }
      if (buffer != nullptr) {
        // The observations are copied while the lock is held, because the build below runs without
        // it.
        observed = buffer->candles("1m");
        observed_times(*buffer, observed_at);
      }
    }
  }

  if (!bars) {
    if (history_source != nullptr && completed && width == MINUTE_MS) {
      // The series every scan reads: built on the last one, not from the whole stored history.
      CompletedMinutes built = history_source->completed_minutes(mint, observed, now_ms, observed_at, carry.get());
      bars = std::move(built.bars);
      carry = std::move(built.carry);
    } else {
      std::vector<Candle> built = history_source
                                      ? history_source->bars(mint, observed, label, completed, now_ms, observed_at)
                                      : aggregate(observed, width / 1000, completed, now_ms);
      bars = std::make_shared<const std::vector<Candle>>(std::move(built));
      // Only completed one-minute builds use a carry, so no other slot keeps one.
      carry.reset();
    }
    std::lock_guard guard(lock);
    // Stored under the key taken before the build. If the inputs changed meanwhile, the next read
    // computes a different key and builds again.
    _shared_candle_cache.store(mint, label, completed, key, bars, clock_->monotonic(), std::move(carry));
  }

  int64_t helius_revision = 0;
  if (overlay != nullptr) {
    {
      std::lock_guard guard(lock);
      // The times are still empty when the bars came from the cache or from a reader, since only
      // the build path fills them; the overlay needs them in either case.
      if (const ObservedCandleBuffer* buffer = recorder_.candle_buffer_locked(mint); buffer != nullptr && observed_at.empty()) {
        observed_times(*buffer, observed_at);
      }
    }
    // The merge works on a copy, after the store, so the cache holds bars without the stream's
    // minutes and its key needs no stream revision.
    std::vector<Candle> merged = overlay->merge(mint, *bars, observed_at, now_ms);
    if (completed) {
      // The overlay can add the running minute, which has no place among completed bars.
      std::erase_if(merged, [&](const Candle& bar) { return bar.timestamp + width > now_ms; });
    }
    bars = std::make_shared<const std::vector<Candle>>(std::move(merged));
    helius_revision = overlay->revision(mint);
  }

  // Uses the uncapped observation time, unlike the cache key, so a new quote raises the revision
  // even when the completed bars are unchanged.
  const CandleRevisionKey revision_key{key.history_version, last_observation, minute_index, key.provider,
                                       helius_revision};
  std::lock_guard guard(lock);
  revision = note_revision_locked(mint, revision_key);
  return bars;
}

// One number per mint, shared by all labels. It starts at 1 and rises whenever the key differs
// from the last one noted, even if it returns to an earlier key, so equal numbers mean an
// unchanged key.
int64_t LiveMarket::note_revision_locked(const std::string& mint, const CandleRevisionKey& key) {
  auto [entry, inserted] = _candle_revisions.try_emplace(mint);
  if (inserted) {
    entry->second = CandleRevision{key, 1};
  } else if (!(entry->second.key == key)) {
    entry->second.key = key;
    ++entry->second.number;
  }
  return entry->second.number;
}

SharedBars LiveMarket::completed_minute_tail(const std::string& mint, int64_t now_ms, std::size_t count) {
  const auto last_of = [count](const std::vector<Candle>& all) {
    // Of 1000 bars with a count of 60, the copy starts at index 940; a shorter series is copied
    // whole.
    const std::size_t from = all.size() > count ? all.size() - count : 0;
    return std::make_shared<const std::vector<Candle>>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  };
  CandleHistory* history_source = candle_history();
  if (history_source == nullptr || helius_overlay() != nullptr) {
    // With the overlay on, the tail must come from the merged series, which the history's own tail
    // does not include.
    return last_of(*completed_bars(mint, "1m", now_ms));
  }
  const int64_t minute_index = now_ms / MINUTE_MS;
  CandleRevisionKey revision_key;
  std::vector<Candle> observed;
  ObservedAt observed_at;
  bool whole = false;
  {
    std::lock_guard guard(lock);
    // A series the cache holds, or one it still has room for, is read as every other reader
    // reads it (and kept). Past the bound a series read here would be built whole, from the
    // stored history, and handed over without being kept, at every read.
    whole = _shared_candle_cache.find(mint, "1m", true) != nullptr ||
            _shared_candle_cache.has_room(CANDLE_CACHE_SERIES_BARS);
    if (!whole) {
      recorder_.hydrate(mint);
      const ObservedCandleBuffer* buffer = recorder_.candle_buffer_locked(mint);
      revision_key.history_version = history_source->version(mint);
      // Built from the same uncapped inputs as in series_bars, with the stream revision left at 0.
      // Were the two keys to differ, alternating readers would raise the revision without any
      // change.
      revision_key.last_observation = buffer != nullptr ? buffer->last_timestamp : 0;
      revision_key.minute_index = minute_index;
      revision_key.provider = history_source->provider();
      if (buffer != nullptr) {
        observed = buffer->candles("1m");
        observed_times(*buffer, observed_at);
      }
    }
  }
  if (whole) {
    return last_of(*completed_bars(mint, "1m", now_ms));
  }
  auto tail = std::make_shared<const std::vector<Candle>>(
      history_source->completed_minute_tail(mint, observed, now_ms, observed_at, count));
  std::lock_guard guard(lock);
  note_revision_locked(mint, revision_key);
  return tail;
}

SharedBars LiveMarket::completed_bars(const std::string& mint, std::string_view label, int64_t now_ms) {
  HeliusCandleOverlay* overlay = helius_overlay();
  if (overlay != nullptr && label != "1m") {
    return candle_snapshot(mint, label, true, now_ms).bars;
  }
  int64_t revision = 0;
  return series_bars(mint, label, true, now_ms, overlay, revision);
}

std::vector<Candle> LiveMarket::candles_for(const std::string& mint, std::string_view label) {
  request_history(mint, false, candle_role(mint));
  return *completed_bars(mint, label, clock_->now_ms());
}

// Null means the overlay is on, so callers must check for it. The history request is queued in
// either case.
SharedBars LiveMarket::completed_minute_source(const std::string& mint) {
  request_history(mint, false, candle_role(mint));
  if (helius_overlay() != nullptr) {
    return nullptr;
  }
  return completed_bars(mint, "1m", clock_->now_ms());
}

std::vector<std::vector<Candle>> LiveMarket::completed_candles_for(const std::string& mint,
                                                                  std::span<const std::string_view> labels) {
  request_history(mint, false, candle_role(mint));
  // One time for all labels keeps a minute that ends during the loop from being closed in one
  // series and open in another.
  const int64_t now_ms = clock_->now_ms();
  std::vector<std::vector<Candle>> out;
  out.reserve(labels.size());
  if (helius_overlay() != nullptr) {
    // The stream's minutes are laid over each series as it is read: read each label itself.
    for (const std::string_view label : labels) {
      out.push_back(*completed_bars(mint, label, now_ms));
    }
    return out;
  }
  const SharedBars minutes = completed_bars(mint, "1m", now_ms);
  for (const std::string_view label : labels) {
    const int64_t width = timeframe_width_ms(label);
    // Every wider label is grouped from one read of the minutes, so this path fills no cache slot
    // per label. Results stand in the order of `labels`.
    out.push_back(width == MINUTE_MS ? *minutes : aggregate(*minutes, width / 1000, true, now_ms));
  }
  return out;
}

void LiveMarket::maintain_candle_feeds() {
  // Gathered under the lock and sent after it is released, so the history's request calls do not
  // run under this hold of it.
  std::vector<std::pair<std::string, std::string>> requests;
  {
    std::lock_guard guard(lock);
    const double now_s = clock_->now_seconds();
    MintSet active = watches_.active_locked(now_s);

    std::vector<std::string> cohort;
    // The setting is compared without regard to case, but only the word itself counts: "TRUE"
    // turns it on, "1" does not.
    const bool pump_stream_owns_leases =
        !helius_enabled() && lower_ascii(env_->get_or("TAVRIN_PUMP_TRADE_STREAM_ENABLED", "false")) == "true";
    if (pump_stream_owns_leases) {
      if (observation_watchlist_) {
        for (const auto& lease : observation_watchlist_->leases()) {
          if (lease.until > now_s) {
            cohort.push_back(lease.mint);
          }
        }
      }
    } else if (auto* leases = dynamic_cast<ObservationCohort*>(observation_watchlist_.get())) {
      // The same settings snapshot serves the scope verdicts and the cohort update, so both judge
      // by one set of values.
      const SettingsSnapshot settings_now = settings().versioned_snapshot();
      // The registry's records themselves, under the lock held here: copying every in-scope
      // record each pass was most of this loop's time with a full registry. Their scope
      // verdicts are the Scout's remembered ones.
      std::vector<const TokenRecord*> candidates;
      for (const auto& record : std::as_const(*this).tokens_locked()) {
        // The record's own fields first: the set look-up compares mint texts.
        if (record._discovery_hidden.value_or(false) || !(record.price.value_or(0.0) > 0) ||
            active.count(record.mint) > 0 || !screener_.scope_verdict_locked(record, settings_now).in_scope) {
          // A missing price counts as zero, and the negated comparison also rejects a NaN. Mints
          // already active are left out because they get their requests anyway.
          continue;
        }
        candidates.push_back(&record);
      }
      cohort = leases->update(candidates, settings_now.record, observation_slots(*env_), now_s);
    }

    // Runs even when neither branch above chose a cohort; the empty list then replaces the former
    // one. It comes before the roles are read below, so they reflect the new cohort.
    watches_.replace_observation_locked(cohort, active);
    // Joining the cohort to the active set gives a mint found in both a single request.
    active.insert(cohort.begin(), cohort.end());
    for (const auto& mint : active) {
      requests.emplace_back(mint, watches_.candle_role_locked(mint, now_s));
    }
  }
  for (const auto& [mint, role] : requests) {
    request_history(mint, false, role);
  }
}

}  // namespace tavrin
