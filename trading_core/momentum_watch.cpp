/*
 * Judges whether a token shows short-term upward momentum, and keeps a bounded, locked book of the
 * tokens that do, for display and alerts rather than for entry approval. An update first aligns
 * the book with the current settings, records the fresh quote in the token's track, merges that
 * track with the supplied price history, and measures gain, direction, trade flow and volume into
 * a reading. The reading then creates, refreshes or cools the token's row and decides whether an
 * alert is due. Tracks hold the memory between updates (points, last alert, cleared mark), while
 * rows hold what a snapshot shows. Both belong to one settings scope and are emptied when it
 * changes. The closing merge function needs no book: it joins snapshot rows with strategy rows for
 * one list.
 */
#include "trading_core/momentum_watch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/json_text.h"
#include "trading_core/entry_fields.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

namespace {

using entry_fields::shortest;

constexpr std::string_view NEEDS_QUOTE = "Momentum watch needs a fresh validated quote";
constexpr std::string_view COOLING_STATE = "Cooling \u2014 momentum conditions no longer met";
constexpr std::string_view STALE_STATE = "Cooling \u2014 waiting for fresh quotes";
constexpr std::string_view STALE_REASON = "Latest accepted quote is older than 15 seconds";
constexpr std::string_view WAITING_ENTRY = "Waiting for selected-strategy entry confirmation";

// The token's accepted quote when it is validated and fresh at `now_ms`.
struct FreshQuote {
  double price = 0.0;
  double stamp = 0.0;
};

// Treats a non-finite number like an absent one, so the comparisons made on the result do not have
// to deal with NaN or infinity.
template <class T>
std::optional<double> typed_number(const std::optional<T>& value) {
  if (!value) {
    return std::nullopt;
  }
  const double real = static_cast<double>(*value);
  return std::isfinite(real) ? std::optional<double>(real) : std::nullopt;
}

// A quote counts when it is validated, has a positive price and is neither from the future nor too
// old. The age limit is inclusive: with a limit of 15000 ms and now at 100000, a stamp of 85000
// passes, 84999 is too old and 100001 is refused as future.
std::optional<FreshQuote> fresh_quote(const TokenRecord& token, int64_t now_ms, int64_t quote_age_ms) {
  const std::optional<double> price = typed_number(token.price);
  const std::optional<double> stamp = typed_number(token.price_updated_at);
  const double now = static_cast<double>(now_ms);
  if (token.quote_validation_status != "validated" || !price || !(*price > 0.0) || !stamp || !(now - *stamp >= 0.0) ||
      !(now - *stamp <= static_cast<double>(quote_age_ms))) {
    return std::nullopt;
  }
  return FreshQuote{*price, *stamp};
}

using TrackPoint = std::pair<int64_t, double>;
using Point = std::pair<double, double>;  // (time ms, price)

// Borrowed storage for the point list and its merge target. The caller owns both vectors and may
// pass the same pair again, so that repeated evaluations reuse their capacity; what they held
// before is discarded.
struct PointBuffers {
  std::vector<Point>& points;
  std::vector<Point>& merged;
};

// Points of the window by time, a later point of a time replacing an earlier one, then the
// quote itself at its stamp, written into `buffers.points`. `history` is oldest first, so the
// scan stops at the window's start; `extra` (also oldest first) follows it.
void window_points(std::span<const PricePoint> history, std::span<const TrackPoint> extra, const FreshQuote& quote,
                   int64_t now_ms, int64_t window_ms, PointBuffers buffers) {
  const double now = static_cast<double>(now_ms);
  const double window = static_cast<double>(window_ms);
  // Refusing points later than the quote's stamp is what makes the quote the last point of the
  // finished list. The positive price matters too, because a gain is later computed by dividing by
  // one of these prices.
  const auto usable = [&](double t, double p) {
    return std::isfinite(p) && p > 0.0 && now - t >= 0.0 && now - t <= window && t <= quote.stamp;
  };
  // Walks back from the newest entry to the first one outside the window, so a long history costs
  // no more than its recent part. An out-of-order old entry would end the scan early and hide the
  // usable ones before it.
  std::size_t from = history.size();
  while (from > 0 && now - static_cast<double>(history[from - 1].t) <= window) {
    --from;
  }
  std::vector<Point>& points = buffers.points;
  points.clear();
  points.reserve(history.size() - from + extra.size() + 1);
  for (std::size_t i = from; i < history.size(); ++i) {
    const double t = static_cast<double>(history[i].t);
    if (usable(t, history[i].p)) {
      points.emplace_back(t, history[i].p);
    }
  }
  // Marks where the history points end and the track's points begin; the merge below needs this
  // border.
  const std::size_t from_history = points.size();
  for (const auto& [t, p] : extra) {
    if (usable(static_cast<double>(t), p)) {
      points.emplace_back(static_cast<double>(t), p);
    }
  }
  // Appended last for now, whatever the order of the rest; the order checks below therefore stop
  // one short of the end to leave it out.
  points.emplace_back(quote.stamp, quote.price);
  // Both sources come oldest first, so a stable merge orders them (history before the track's
  // own points at equal times, so the track's point wins below); anything else is sorted.
  const auto by_time = [](const Point& a, const Point& b) { return a.first < b.first; };
  const auto history_end = points.begin() + static_cast<std::ptrdiff_t>(from_history);
  if (std::is_sorted(points.begin(), history_end, by_time) && std::is_sorted(history_end, points.end() - 1, by_time)) {
    // A merge is needed when both runs hold something. With 3 history points, 2 track points and
    // the quote, the size is 6 and 3 + 1 < 6 holds; with no track points the size is 4 and the
    // list is already in order.
    if (from_history > 0 && from_history + 1 < points.size()) {
      std::vector<Point>& merged = buffers.merged;
      merged.clear();
      merged.reserve(points.size());
      std::merge(points.begin(), history_end, history_end, points.end() - 1, std::back_inserter(merged), by_time);
      merged.push_back(points.back());
      // Swapping hands the old storage to the merge buffer instead of freeing it, so both
      // capacities remain for the next call.
      points.swap(merged);
    }
    // The quote goes after every point of its own time or earlier.
    const auto at = std::upper_bound(points.begin(), points.end() - 1, points.back(), by_time);
    std::rotate(at, points.end() - 1, points.end());
  } else {
    // Stability keeps the order history, track, quote among equal times, which the replacement
    // rule below relies on.
    std::stable_sort(points.begin(), points.end(), by_time);
  }
  // Compacts in place, the last point of a time overwriting the earlier ones. Times 10, 10, 20
  // leave two points, the second 10 and the 20. Afterwards times strictly increase, as the binary
  // search over look-backs requires.
  std::size_t write = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (write > 0 && points[write - 1].first == points[i].first) {
      points[write - 1] = points[i];
    } else {
      points[write++] = points[i];
    }
  }
  points.resize(write);
}

// Works in three stages: without a fresh quote the default reading is returned, with too little
// history a building one, otherwise a judged one with its blockers set. It changes nothing but the
// buffers, so remembering the outcome is left to the caller.
AttentionReading evaluate(const TokenRecord& token, std::span<const PricePoint> history,
                          std::span<const TrackPoint> extra, int64_t now_ms, const WatchPolicy& policy,
                          PointBuffers buffers) {
  AttentionReading reading;
  const std::optional<FreshQuote> quote = fresh_quote(token, now_ms, policy.quote_age_ms);
  if (!quote) {
    return reading;
  }
  window_points(history, extra, *quote, now_ms, policy.window_ms, buffers);
  const std::vector<Point>& points = buffers.points;

  // Look-backs: 30 s, 60 s, 120 s and the window, capped at the window, ascending.
  std::array<int64_t, 4> lookbacks{std::min<int64_t>(30000, policy.window_ms),
                                   std::min<int64_t>(60000, policy.window_ms),
                                   std::min<int64_t>(120000, policy.window_ms), policy.window_ms};
  std::sort(lookbacks.begin(), lookbacks.end());
  const auto lookbacks_end = std::unique(lookbacks.begin(), lookbacks.end());

  struct Candidate {
    std::size_t first = 0;  // index of the look-back's first point
    int64_t lookback = 0;
    double gain = 0.0;
    double span = 0.0;
  };
  std::optional<Candidate> best;
  for (auto lookback_at = lookbacks.begin(); lookback_at != lookbacks_end; ++lookback_at) {
    const int64_t lookback = *lookback_at;
    // Points are in strictly increasing time, so the ones within the look-back are a suffix.
    const auto first = std::partition_point(points.begin(), points.end(), [&](const Point& point) {
      return !(quote->stamp - point.first <= static_cast<double>(lookback));
    });
    const auto count = static_cast<std::size_t>(points.end() - first);
    // The quote itself is one of the three, so two earlier points at distinct times are the least
    // that will do.
    if (count < 3) {
      continue;
    }
    // Measured between real points, so it may be shorter than the look-back. Three quotes within a
    // moment would otherwise pass as a trend.
    const double span = quote->stamp - first->first;
    if (span < static_cast<double>(policy.min_span_ms)) {
      continue;
    }
    // The gain is a fraction here: 1.05 against a first price of 1.00 gives 0.05. It becomes a
    // percentage when the reading is filled.
    Candidate candidate{static_cast<std::size_t>(first - points.begin()), lookback, quote->price / first->second - 1.0,
                        span};
    // The strongest gain wins and, at equal gain, the longer span. If both are equal the shorter
    // look-back stays, because it was tried first.
    if (!best || candidate.gain > best->gain || (candidate.gain == best->gain && candidate.span > best->span)) {
      best = candidate;
    }
  }
  reading.quote_at = quote->stamp;
  // No look-back had enough points or span. The figures then describe the whole window, so a
  // reader can see how far the history has got.
  if (!best) {
    reading.stage = AttentionReading::Stage::Building;
    reading.observations = points.size();
    reading.span_ms = points.empty() ? 0.0 : quote->stamp - points.front().first;
    return reading;
  }
  reading.stage = AttentionReading::Stage::Judged;
  reading.observations = points.size() - best->first;
  reading.span_ms = best->span;
  reading.lookback_seconds = static_cast<double>(best->lookback) / 1000.0;
  reading.gain_pct = best->gain * 100.0;
  // Compares the quote with the point just before it. A chosen look-back guarantees at least three
  // points, so the index is valid here. An unchanged price counts as rising.
  const bool rising = quote->price >= points[points.size() - 2].second;

  // Measured flow: the one-minute counts, else the five-minute ones.
  std::optional<double> buys = typed_number(token.momentum_buys_1m);
  std::optional<double> sells = typed_number(token.momentum_sells_1m);
  int64_t minimum = policy.min_trades_1m;
  // If either one-minute count is missing, both are dropped, so buys and sells are not mixed from
  // different windows. The trade minimum changes along with the window.
  if (!buys || !sells) {
    buys.reset();
    sells.reset();
    reading.one_minute_flow = false;
    minimum = policy.min_trades_5m;
    if (token.txns) {
      if (auto counts = token.txns->get("m5")) {
        buys = typed_number(counts->buys);
        sells = typed_number(counts->sells);
      }
    }
  }
  // The divisor is at least 1, so no trades give a share of 0 rather than a division by zero. For
  // 12 buys and 8 sells the total is 20 and the share 0.6.
  const double total = buys.value_or(0.0) + sells.value_or(0.0);
  const double share = buys.value_or(0.0) / std::max(total, 1.0);
  // The sign checks are needed besides the total: counts of 30 and -5 would add up to a plausible
  // 25 with a share above 1.
  const bool flow_ready = buys && sells && *buys >= 0.0 && *sells >= 0.0 && total >= static_cast<double>(minimum) &&
                          share >= policy.buy_share;

  reading.observed_volume = token.observed_volume_1m_usd_estimate.value_or(0.0) > 0.0;
  reading.reported_volume = token.volume && token.volume->get("m5").value_or(0.0) > 0.0;
  reading.buy_share = share;
  reading.buys = buys;
  reading.sells = sells;
  reading.trades = total;
  // The small allowance keeps rounding from failing a gain that sits on the threshold:
  // 4.9999999999 against 5 becomes 5.0000000009 and is not low.
  reading.gain_low = reading.gain_pct + 1e-9 < policy.gain_pct;
  reading.falling = !rising;
  reading.flow_short = !flow_ready;
  reading.volume_missing = !(reading.observed_volume || reading.reported_volume);
  return reading;
}

AttentionFinding finding_of(const AttentionReading& reading, const WatchPolicy& policy) {
  AttentionFinding finding;
  finding.matches = reading.matches();
  finding.reason = reading.reason(policy);
  finding.evidence = reading.evidence();
  return finding;
}

// A missing or non-numeric time reads as 0, which the newest-first ordering of the merged list
// places last within its group.
double json_ms(const Json& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number()) {
    return 0.0;
  }
  return it->get<double>();
}

}  // namespace

// Text for the stage reached. A match is summarised with its figures, and a judged reading that
// fails lists its blockers joined by semicolons, so several can show at once. The match text
// itself says that no entry is approved.
std::string AttentionReading::reason(const WatchPolicy& policy) const {
  if (stage == Stage::NoQuote) {
    return std::string(NEEDS_QUOTE);
  }
  if (stage == Stage::Building) {
    return "Building momentum watch history: 3 distinct quotes spanning at least " +
           shortest(static_cast<double>(policy.min_span_ms) / 1000.0) + " seconds required";
  }
  if (matches()) {
    return "+" + fixed(gain_pct, 2) + "% over " + fixed(span_ms / 1000.0, 0) + "s \u00b7 " + fixed(buy_share * 100.0, 0) +
           "% buys (" + (one_minute_flow ? "1m" : "5m") + ", " + shortest(trades) +
           " trades) \u00b7 developing momentum; entry not approved";
  }
  std::string text;
  const auto add = [&text](std::string_view blocker) {
    if (!text.empty()) {
      text += "; ";
    }
    text += blocker;
  };
  if (gain_low) {
    add("price gain below " + shortest(policy.gain_pct) + "%");
  }
  if (falling) {
    add("latest observed price is falling");
  }
  if (flow_short) {
    add("insufficient measured buy pressure or trade count");
  }
  if (volume_missing) {
    add("measured volume unavailable");
  }
  return text;
}

// The members grow with the stage: none without a quote, counts and quote time while building, the
// full measurements once judged. Readers must therefore expect the later keys to be absent.
Json AttentionReading::evidence() const {
  Json out = Json::object();
  if (stage == Stage::NoQuote) {
    return out;
  }
  append_member(out, "observations", observations);
  append_member(out, "span_seconds", span_ms / 1000.0);
  if (stage == Stage::Building) {
    append_member(out, "quote_at", quote_at);
    return out;
  }
  append_member(out, "lookback_seconds", lookback_seconds);
  append_member(out, "quote_at", quote_at);
  append_member(out, "gain_pct", gain_pct);
  append_member(out, "buy_share", buy_share);
  append_member(out, "buys", optional_json(buys));
  append_member(out, "sells", optional_json(sells));
  append_member(out, "trades", trades);
  // "5m" also appears when no flow was found at all, since the one-minute flag is dropped before
  // the five-minute counts are looked up; the missing buys and sells tell the two cases apart.
  append_member(out, "flow_window", one_minute_flow ? "1m" : "5m");
  // When both volumes are present the observed one-minute estimate is the one named.
  append_member(out, "volume_source", observed_volume   ? "observed_1m_usd_estimate"
                            : reported_volume ? "reported_5m_usd"
                                              : "unavailable");
  return out;
}

std::optional<double> numeric(const Json& value) {
  if (!value.is_number()) {
    return std::nullopt;
  }
  const double real = value.get<double>();
  return std::isfinite(real) ? std::optional<double>(real) : std::nullopt;
}

// Judges from the given history alone, with buffers of its own, and neither reads nor changes a
// book. Its finding can therefore differ from the book's, which also has the points gathered by
// earlier updates.
AttentionFinding evaluate_attention(const TokenRecord& token, std::span<const PricePoint> history, int64_t now_ms,
                                    const WatchPolicy& policy) {
  std::vector<Point> points;
  std::vector<Point> merged;
  return finding_of(evaluate(token, history, std::span<const TrackPoint>{}, now_ms, policy, {points, merged}), policy);
}

// Unusable values fall back instead of failing: a non-object record gives the default settings, a
// non-text account reads as "paper" and a non-text strategy as empty. The two market cap limits
// are carried as raw JSON, null when missing, without being checked here.
WatchSettings WatchSettings::from_record(const Json& settings) {
  WatchSettings out;
  if (!settings.is_object()) {
    return out;
  }
  const auto value = [&settings](std::string_view key) {
    auto it = settings.find(key);
    return it == settings.end() ? Json(nullptr) : *it;
  };
  const Json account = value("account");
  out.account = account.is_string() ? account.get<std::string>() : "paper";
  const Json strategy = value("primary_strategy");
  out.primary_strategy = strategy.is_string() ? strategy.get<std::string>() : "";
  out.discovery_min_market_cap = value("discovery_min_market_cap");
  out.discovery_max_market_cap = value("discovery_max_market_cap");
  return out;
}

// The needed fields are copied out inside the callback, so the result holds no reference to the
// shared record.
WatchSettings WatchSettings::from_settings(const SharedSettings& settings) {
  return settings.read([](const Json& record) { return WatchSettings::from_record(record); });
}

// ---- the book -----------------------------------------------------------------------------

template <class Value>
Value* MomentumWatch::RecencyMap<Value>::find(const std::string& mint) {
  auto it = index.find(mint);
  return it == index.end() ? nullptr : &it->second->second;
}

template <class Value>
Value& MomentumWatch::RecencyMap<Value>::touch(const std::string& mint) {
  auto it = index.find(mint);
  if (it == index.end()) {
    order.emplace_back(mint, Value{});
    auto last = std::prev(order.end());
    index.emplace(mint, last);
    return last->second;
  }
  // Splicing moves the node to the newest end without copying it or invalidating iterators, so the
  // index entry still points to it and needs no update.
  order.splice(order.end(), order, it->second);
  return it->second->second;
}

template <class Value>
void MomentumWatch::RecencyMap<Value>::erase(const std::string& mint) {
  auto it = index.find(mint);
  if (it != index.end()) {
    // The list node goes first, while the index still holds its iterator; the index entry is then
    // removed by iterator, with no second look at the key.
    order.erase(it->second);
    index.erase(it);
  }
}

template <class Value>
void MomentumWatch::RecencyMap<Value>::clear() {
  order.clear();
  index.clear();
}

MomentumWatch::MomentumWatch(WatchPolicy policy) : policy_(policy) {}

// A book is valid for one set of settings, so a difference drops tracks as well as rows, and with
// them the alert cooldowns and cleared marks. The caller holds the lock.
void MomentumWatch::sync_locked(const WatchSettings& settings) {
  if (!scope_ || !(*scope_ == settings)) {
    scope_ = settings;
    tracks_.clear();
    rows_.clear();
  }
}

void MomentumWatch::sync(const WatchSettings& settings) {
  std::lock_guard guard(lock_);
  sync_locked(settings);
}

void MomentumWatch::forget_locked(const std::string& mint) {
  tracks_.erase(mint);
  rows_.erase(mint);
}

// Trims the book by age, then by size. The age limit is the larger of cooldown and window: with a
// cooldown of 600 s and a window of 300 s a track stays 600 s, since dropping it sooner would
// forget the last alert and let a repeat through. The caller holds the lock.
void MomentumWatch::bound_locked(int64_t now_ms) {
  const int64_t unseen_limit = std::max(policy_.alert_cooldown_ms, policy_.window_ms);
  // Every update moves its track to the newest end, so tracks are in the order they were last
  // seen and the stale ones lead.
  while (tracks_.size() > 0 && now_ms - tracks_.order.front().second.seen_at > unseen_limit) {
    // The key is copied because it lives inside the node about to be erased, and forgetting uses
    // it again for the rows after the track is gone.
    forget_locked(std::string(tracks_.order.front().first));
  }
  while (tracks_.size() > policy_.max_tracks) {
    forget_locked(std::string(tracks_.order.front().first));
  }
  // Rows are ordered by their last match, so the one that has gone longest without matching leaves
  // first. Its track stays, keeping its points and cooldown.
  while (rows_.size() > policy_.max_rows) {
    rows_.erase(std::string(rows_.order.front().first));
  }
}

// Feeds one token through the book and returns an alert when it has just begun to match and its
// cooldown permits; otherwise the result is absent, even if a row was changed. The lock is held
// throughout, which also covers the scratch buffers.
std::optional<Json> MomentumWatch::update(const TokenRecord& token, std::span<const PricePoint> history,
                                          const Json& setup, const WatchSettings& settings, int64_t now_ms,
                                          const WatchContext& context) {
  std::lock_guard guard(lock_);
  sync_locked(settings);
  if (token.mint.empty()) {
    return std::nullopt;
  }
  const std::string mint = token.mint.str();
  // A token that may not be watched loses its whole memory, not just its row, so if it comes back
  // it starts with no points, no cooldown and no cleared mark.
  if (!context.eligible || context.held || token._discovery_hidden.value_or(false) || token.blocked.value_or(false) ||
      token.blocklisted.value_or(false)) {
    forget_locked(mint);
    return std::nullopt;
  }

  Track& track = tracks_.touch(mint);
  track.seen_at = now_ms;
  auto& points = track.points;
  if (const auto quote = fresh_quote(token, now_ms, policy_.quote_age_ms)) {
    const auto stamp = static_cast<int64_t>(quote->stamp);
    // Inserting by time keeps the track sorted even when a quote arrives out of order. A stamp
    // already present keeps its first price here, though evaluation still uses the current quote
    // for that time.
    auto at = std::lower_bound(points.begin(), points.end(), stamp,
                               [](const TrackPoint& point, int64_t t) { return point.first < t; });
    if (at == points.end() || at->first != stamp) {
      points.insert(at, {stamp, quote->price});
    }
  }
  const auto old_end = std::find_if(points.begin(), points.end(),
                                    [&](const TrackPoint& point) { return now_ms - point.first <= policy_.window_ms; });
  points.erase(points.begin(), old_end);
  // Points later than now can remain after the caller's clock steps back; they sit at the end
  // because the track is sorted.
  while (!points.empty() && points.back().first > now_ms) {
    points.pop_back();
  }
  if (points.size() > WATCH_MAX_POINTS) {
    // Drops the oldest points, so the newest ones up to the limit remain.
    points.erase(points.begin(), points.end() - static_cast<std::ptrdiff_t>(WATCH_MAX_POINTS));
  }

  const AttentionReading reading = evaluate(token, history, points, now_ms, policy_, {scratch_.points, scratch_.merged});
  const bool matches = reading.matches();
  // The earlier state must be read before it is overwritten, as an alert depends on the change
  // from not matching to matching.
  const bool was_active = track.active;
  track.active = matches;

  Row* existing = rows_.find(mint);
  // With no row there is nothing to cool. The failed reading also lifts the cleared mark, so the
  // next match may be listed again.
  if (!matches && existing == nullptr) {
    track.cleared = false;
    bound_locked(now_ms);
    return std::nullopt;
  }
  // A token cleared from the list stays off it while it goes on matching; its conditions must fail
  // once before it can return.
  if (matches && track.cleared) {
    bound_locked(now_ms);
    return std::nullopt;
  }

  const auto setup_field = [&setup](std::string_view key) -> const Json* {
    if (!setup.is_object()) {
      return nullptr;
    }
    auto it = setup.find(key);
    return it == setup.end() ? nullptr : &*it;
  };
  const Json* triggered = setup_field("triggered");
  const Json* setup_strategy = setup_field("strategy");
  // A triggered setup confirms the entry just when it belongs to the selected strategy, and the
  // flag must be a real boolean.
  const bool confirmed = triggered != nullptr && triggered->is_boolean() && triggered->get<bool>() &&
                         setup_strategy != nullptr && setup_strategy->is_string() &&
                         setup_strategy->get_ref<const std::string&>() == settings.primary_strategy;
  const Json* setup_reason = setup_field("reason");
  std::string entry_reason = setup_reason != nullptr && setup_reason->is_string() &&
                                     !setup_reason->get_ref<const std::string&>().empty()
                                 ? setup_reason->get<std::string>()
                                 : std::string(WAITING_ENTRY);
  std::string reason = reading.reason(policy_);

  if (!matches) {
    track.cleared = false;
    Row& row = *existing;
    // The fade keeps the time of the first failure, so repeated failing updates do not prolong it.
    // With a cooling time of 60 s, a row faded at 100 s is removed by a failing update at 160 s or
    // later. Evidence and quote time are left as they were at the last match.
    if (!row.faded_at) {
      row.faded_at = now_ms;
    }
    row.cooling = true;
    row.priority_state = COOLING_STATE;
    row.watch_reason = std::move(reason);
    row.updated_at = now_ms;
    row.entry_reason = std::move(entry_reason);
    row.entry_confirmed = confirmed;
    if (static_cast<double>(now_ms) - static_cast<double>(*row.faded_at) >= static_cast<double>(policy_.cooling_ms)) {
      rows_.erase(mint);
    }
    bound_locked(now_ms);
    return std::nullopt;
  }

  Row& row = rows_.touch(mint);
  // An empty mint marks a row just created. The start time and scope are set this once, so a row
  // that cools and recovers keeps its original start.
  if (row.mint.empty()) {
    row.mint = mint;
    row.priority_since = now_ms;
    row.account = settings.account;
    row.strategy = settings.primary_strategy;
  }
  row.faded_at.reset();
  row.symbol = entry_fields::display_symbol(token);
  row.cooling = false;
  // A running review outranks a confirmed setup, which outranks the pending text.
  row.priority_state = std::string("Momentum watch \u2014 ") +
                       (context.reviewing  ? "entry review in progress"
                        : confirmed        ? "setup confirmed; awaiting entry review"
                                           : "entry confirmation pending");
  row.watch_reason = reason;
  row.priority_reason = reason;
  row.entry_reason = std::move(entry_reason);
  row.entry_confirmed = confirmed;
  row.evidence = reading;
  row.updated_at = now_ms;
  row.quote_at = token.price_updated_at;

  std::optional<Json> alert;
  // Two conditions limit alerts: the token was not matching before, and the cooldown has passed.
  // With a cooldown of 300 s and an alert at 0 s, a new match at 200 s is silent, and staying
  // matched past 300 s does not send it late; the match has to lapse and return.
  if (!was_active && (!track.last_alert || now_ms - *track.last_alert >= policy_.alert_cooldown_ms)) {
    track.last_alert = now_ms;
    alert = Json{{"mint", mint},
                 {"account", row.account},
                 {"strategy", row.strategy},
                 {"attention_only", true},
                 {"reason", std::move(reason)},
                 {"evidence", reading.evidence()},
                 {"entry_confirmed", confirmed}};
  }
  // Trimming comes after the last use of the track and row, because it may erase entries that
  // those references point into.
  bound_locked(now_ms);
  return alert;
}

Json MomentumWatch::Row::to_json() const {
  Json out = Json::object();
  // Room for exactly the members appended below, with one more for the fade time; adding a member
  // means raising both counts to keep a single allocation.
  out.get_ref<Json::object_t&>().reserve(faded_at ? 18 : 17);
  append_member(out, "mint", mint);
  append_member(out, "priority_since", priority_since);
  append_member(out, "account", account);
  append_member(out, "strategy", strategy);
  append_member(out, "symbol", symbol);
  // These three flags are constant, even for a row with a confirmed entry, so that a consumer
  // cannot take a watched token for a qualified signal or a review candidate.
  append_member(out, "attention_only", true);
  append_member(out, "qualified_signal", false);
  append_member(out, "review_candidate", false);
  append_member(out, "attention_state", cooling ? "cooling" : "watching");
  append_member(out, "priority_state", priority_state);
  append_member(out, "watch_reason", watch_reason);
  append_member(out, "priority_reason", priority_reason);
  append_member(out, "entry_reason", entry_reason);
  append_member(out, "entry_confirmed", entry_confirmed);
  append_member(out, "attention_evidence", evidence.evidence());
  append_member(out, "updated_at", updated_at);
  append_member(out, "quote_at", quote_at ? Json(*quote_at) : Json(nullptr));
  if (faded_at) {
    append_member(out, "faded_at", *faded_at);
  }
  return out;
}

// Lists the rows latest match first, and nothing when the book belongs to another account or
// strategy. It trims the book first, so reading can also remove old tracks and rows.
std::vector<Json> MomentumWatch::snapshot(const std::string& account, const std::string& strategy, int64_t now_ms) {
  std::lock_guard guard(lock_);
  std::vector<Json> visible;
  if (!scope_ || scope_->account != account || scope_->primary_strategy != strategy) {
    return visible;
  }
  bound_locked(now_ms);
  const double now = static_cast<double>(now_ms);
  const double cooling = static_cast<double>(policy_.cooling_ms);
  for (auto it = rows_.order.rbegin(); it != rows_.order.rend(); ++it) {
    const Row& row = it->second;
    // A row without a quote time gets an age counted from the epoch, which leaves it out below.
    const double quote_age = now - (row.quote_at ? static_cast<double>(*row.quote_at) : 0.0);
    if (now - static_cast<double>(row.updated_at) > cooling || quote_age > cooling ||
        (row.faded_at && now - static_cast<double>(*row.faded_at) >= cooling)) {
      continue;
    }
    // Between the two limits a row is shown as cooling. With 15 s and 60 s, a quote 20 s old is
    // shown as stale and one 61 s old is left out. The change is made on a copy, so the stored row
    // recovers by itself at the next matching update.
    if (quote_age > static_cast<double>(policy_.quote_age_ms)) {
      Row stale = row;
      stale.cooling = true;
      stale.priority_state = STALE_STATE;
      stale.watch_reason = STALE_REASON;
      visible.push_back(stale.to_json());
    } else {
      visible.push_back(row.to_json());
    }
  }
  return visible;
}

// Empties the list but keeps the tracks, so points and alert cooldowns survive, and returns the
// mints removed. With another account or strategy nothing is changed and the set is empty.
std::set<std::string> MomentumWatch::clear(const std::string& account, const std::string& strategy) {
  std::lock_guard guard(lock_);
  std::set<std::string> mints;
  if (!scope_ || scope_->account != account || scope_->primary_strategy != strategy) {
    return mints;
  }
  for (const auto& [mint, row] : rows_.order) {
    mints.insert(mint);
    if (Track* track = tracks_.find(mint)) {
      // Without this mark the next matching update would put the row straight back.
      track->cleared = true;
    }
  }
  rows_.clear();
  return mints;
}

// Strategy rows come first and unchanged; attention rows follow, apart from those of another
// scope, of held tokens or of tokens a strategy row already lists. The inputs are left untouched.
std::vector<Json> merge_priority_rows(const std::vector<Json>& strategy_rows, const std::vector<Json>& attention_rows,
                                      const std::unordered_map<std::string, Json>& tokens, const std::string& account,
                                      const std::string& strategy, const std::set<std::string>& held) {
  static const std::array<std::string_view, 9> refreshed = {"price",          "market_cap",    "liquidity",
                                                            "price_updated_at", "primary_setup", "status",
                                                            "price_change",   "symbol",        "name"};
  std::vector<Json> merged = strategy_rows;
  std::set<std::string> listed;
  for (const Json& row : strategy_rows) {
    if (row.is_object() && row.contains("mint") && row["mint"].is_string()) {
      listed.insert(row["mint"].get<std::string>());
    }
  }
  std::vector<Json> attention;
  for (const Json& row : attention_rows) {
    if (!row.is_object() || row.value("account", Json(nullptr)) != account ||
        row.value("strategy", Json(nullptr)) != strategy) {
      continue;
    }
    const std::string mint = row.value("mint", std::string());
    if (held.contains(mint) || listed.contains(mint)) {
      continue;
    }
    Json copy = row;
    auto found = tokens.find(mint);
    const Json token = found != tokens.end() && found->second.is_object() ? found->second : Json::object();
    // Current token values replace the row's own, and a key the token lacks is removed, so an old
    // price cannot pass as current. For an unknown token all nine keys go, and status and symbol
    // are then filled in again below.
    for (std::string_view key : refreshed) {
      auto value = token.find(key);
      if (value != token.end()) {
        copy[std::string(key)] = *value;
      } else {
        copy.erase(std::string(key));
      }
    }
    // Must follow the refresh, which has just put the token's own status, or nothing, under this
    // key.
    copy["status"] = row.value("priority_state", Json(nullptr));
    const auto text = [&token](std::string_view key) -> std::string {
      auto it = token.find(key);
      return it != token.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string symbol = text("symbol");
    if (symbol.empty()) {
      symbol = text("name");
    }
    // Falls back from the token's symbol to its name and then to the mint, so the row has a label
    // even when the token is unknown.
    copy["symbol"] = symbol.empty() ? mint : symbol;
    attention.push_back(std::move(copy));
  }
  // Watching rows come before cooling ones, and within each group the latest start comes first: a
  // cooling row started at 900 still follows a watching row started at 100. Equal rows keep the
  // order they were given in.
  std::stable_sort(attention.begin(), attention.end(), [](const Json& a, const Json& b) {
    const bool a_cooling = a.value("attention_state", std::string()) == "cooling";
    const bool b_cooling = b.value("attention_state", std::string()) == "cooling";
    if (a_cooling != b_cooling) {
      return !a_cooling;
    }
    return json_ms(a, "priority_since") > json_ms(b, "priority_since");
  });
  merged.insert(merged.end(), attention.begin(), attention.end());
  return merged;
}

}  // namespace tavrin
