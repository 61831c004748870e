// The recording step, the recording sessions and the loading of a mint's history from the
// price store.
#include "market_data/quote_recorder.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <iterator>
#include <map>
#include <utility>

#include "market_data/candle_series.h"
#include "platform/clock.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

constexpr int64_t FUTURE_TOLERANCE_MS = 5000;
constexpr int64_t DUPLICATE_WINDOW_MS = 2000;

// The pool a recorded quote is attributed to, by its source.
std::string quote_pool_of(const TokenRecord& record, std::string_view source) {
  if (source == SOURCE_HELIUS_TRADE) {
    return record.helius_trade_pool.value_or("");
  }
  if (source == SOURCE_DEXSCREENER) {
    return record.pair.value_or("");
  }
  if (source == SOURCE_PUMPPORTAL_TRADE || source == SOURCE_PUMP_BONDING_CURVE) {
    return "pump:" + record.mint;
  }
  return {};
}

}  // namespace

// The rows of one recording session, held back for one store write.
struct HeldQuote {
  std::string mint;
  QuoteWrite write;
  QuoteWriteMark mark;                         // the mint's audit mark this quote set
  std::optional<QuoteWriteMark> previous_mark;  // what it replaced, put back when the write fails
  bool settled = false;                        // memory follows the write's outcome
  bool recheck = false;                        // the Scout's quality re-check is due
};

struct HeldQuotes {
  static constexpr int IN_FLIGHT = 0;  // not written yet, or being written
  static constexpr int COMMITTED = 1;
  static constexpr int FAILED = 2;
  std::vector<HeldQuote> quotes;
  // Set under the store's lock, read under the market lock after taking the store's lock.
  std::atomic<int> outcome{IN_FLIGHT};
};


// ---- construction ---------------------------------------------------------------------

QuoteRecorder::QuoteRecorder(std::recursive_mutex& lock, const Clock& clock, MarketRegistry& registry,
                             RecordingSteps& steps, std::unique_ptr<PriceStore> store)
    : lock_(lock), clock_(clock), registry_(registry), steps_(steps), store_(std::move(store)) {}

// ---- recording ----------------------------------------------------------------------------

void QuoteRecorder::show_accepted_quote_locked(TokenRecord& record) const {
  if (const auto accepted = validator_.accepted(record.mint)) {
    record.price = accepted->price;
    record.price_updated_at = to_int64(accepted->timestamp, 0);
    record.price_source = accepted->source;
    record.quote_pool = accepted->pool;
    record.quote_currency = "USD";
    return;
  }
  // Nothing accepted yet: the refused price must not stay on the record as if it were one.
  record.price.reset();
  record.price_updated_at.reset();
  record.quote_pool.reset();
  record.quote_currency.reset();
}

void QuoteRecorder::record(const std::string& mint, double raw_price, int64_t raw_time) {
  std::unique_lock<std::mutex> recording;
  if (recording_thread_.load() != std::this_thread::get_id()) {
    // Tried, never waited for: the caller may hold the market lock, which comes after it.
    recording = std::unique_lock<std::mutex>(recording_lock_, std::try_to_lock);
  }
  if (!recording.owns_lock()) {
    // A session is recording: this quote's rows follow its rows through the store's lock.
    std::lock_guard guard(lock_);
    record_step(mint, raw_price, raw_time, nullptr);
    return;
  }
  Session session(*this, std::move(recording));
  session.record(mint, raw_price, raw_time);
  session.commit();
}

void QuoteRecorder::record_step(const std::string& mint, double raw_price, int64_t raw_time, HeldQuotes* held) {
  TokenRecord* record = registry_.records_locked().find(mint);
  if (record == nullptr) {
    return;
  }
  const double price = std::isfinite(raw_price) ? raw_price : 0.0;
  const int64_t quote_time = raw_time;
  if (!(price > 0.0) || quote_time <= 0 || quote_time > clock_.now_ms() + FUTURE_TOLERANCE_MS) {
    return;
  }
  const std::string source = record->price_source.value_or(std::string(SOURCE_OBSERVED));
  const std::string pool = quote_pool_of(*record, source);

  QuoteReview review;
  try {
    if (!validator_.accepted(mint)) {
      if (auto stored = store_->last_validated_quote(mint)) {
        validator_.seed_accepted(mint, stored->price, stored->timestamp, stored->source, stored->pool);
      }
    }
  } catch (...) {
    // Without the stored quote this one cannot be judged; the caller's unreviewed price must
    // not stay on the record.
    show_accepted_quote_locked(*record);
    throw;
  }
  review = validator_.review(mint, price, static_cast<double>(quote_time), source, pool);
  const std::string reason(review.reason);

  // The record follows the verdict before anything is written, so a failing write below
  // never leaves an unreviewed price showing.
  if (!review.accepted) {
    const bool has_accepted = validator_.accepted(mint).has_value();
    show_accepted_quote_locked(*record);
    if (has_accepted && review.reason == REASON_OUT_OF_ORDER_QUOTE) {
      const bool conflict = validator_.conflict(mint, static_cast<double>(clock_.now_ms()));
      record->quote_validation_status = conflict ? "conflict" : "validated";
      record->quote_wait_reason = conflict ? "Waiting for feeds to agree" : "";
    } else {
      record->quote_validation_status = "conflict";
      record->quote_wait_reason = reason;
      record->quality_eligible = false;
      record->quality_reason = reason;
    }
  } else {
    record->price = price;
    record->price_updated_at = quote_time;
    record->price_source = source;
    record->price_evidence.reset();
    record->quote_pool = pool;
    record->quote_currency = "USD";
    const bool conflict = validator_.conflict(mint, static_cast<double>(quote_time));
    record->quote_validation_status = conflict ? "conflict" : "validated";
    record->quote_wait_reason = conflict ? "Price data inconsistent; waiting for feeds to agree" : "";
    const AcceptedObservation observation{price, quote_time, source, pool};
    const auto& previous = record->_accepted_observation;
    if (!previous || previous->price != observation.price || previous->time != observation.time ||
        previous->source != observation.source || previous->pool != observation.pool) {
      ++quote_revision_;
      record->quote_revision = quote_revision_;
      record->_accepted_observation = observation;
    }
    if (source == SOURCE_DEXSCREENER && !pool.empty()) {
      if (auto* history_source = steps_.candle_history()) {
        history_source->seed_pool(mint, pool, "base");
      }
    }
  }

  // Audit every decision once; a repeat of the same decision within 2 s is not audited again.
  // The row is written together with the quote's price point when it has one (one commit),
  // else on its own; the mint's mark moves once the row is committed (in a session at once,
  // and back again should the session's write fail).
  const auto mark = last_quote_write_.find(mint);
  const bool duplicate = mark != last_quote_write_.end() && mark->second.price == price &&
                         mark->second.source == source && mark->second.pool == pool &&
                         mark->second.accepted == review.accepted && mark->second.reason == reason &&
                         quote_time - mark->second.quote_time >= 0 &&
                         quote_time - mark->second.quote_time < DUPLICATE_WINDOW_MS;
  const QuoteAuditRow audit{mint, quote_time, price, source, pool, review.accepted, reason};
  const QuoteWriteMark written{price, source, pool, review.accepted, reason, quote_time};
  const auto write_quote = [&](const std::optional<PricePoint>& point) {
    if (held != nullptr) {
      // Held back for the session's one write; the mark moves now (so a repeat meanwhile is
      // still a repeat) and is put back should that write fail.
      HeldQuote quote{mint, QuoteWrite{audit, point}, written, std::nullopt};
      if (mark != last_quote_write_.end()) {
        quote.previous_mark = mark->second;
      }
      held->quotes.push_back(std::move(quote));
      last_quote_write_[mint] = written;
      return;
    }
    store_->record_quote(audit, point);
    last_quote_write_[mint] = written;
  };
  if (!review.accepted) {
    if (!duplicate) {
      write_quote(std::nullopt);
    }
    return;
  }

  // Until the store write below the verdict is unaudited: a failure on the way (the Scout's
  // check, loading the history) still audits it alone before it propagates. A failed store
  // write itself is not retried, so a stalled database never stalls the caller twice.
  bool store_written = duplicate;
  try {
    record = registry_.records_locked().find(mint);
    if (record != nullptr && (!record->scout_checked_at || record->scout_discovery_state == "awaiting_data")) {
      steps_.scout_discovery_check(*record);
    }
    if (duplicate) {
      return;
    }
    hydrate(mint);
    if (quote_time <= newest_point_locked(mint, held)) {
      store_written = true;
      write_quote(std::nullopt);
      return;  // points are only ever appended in increasing time
    }
    // The store first, audit row and point in one commit: when it fails nothing is appended
    // in memory, so the candle buffer, the history and the store never disagree about a point.
    store_written = true;
    write_quote(PricePoint{quote_time, price});
    if (held != nullptr) {
      return;  // into memory, and re-checked, once the session's write is committed
    }
    if (in_flight_ != nullptr) {
      // A session's rows went to the store before ours (the store's lock saw to that): its
      // committed points go into memory first, so memory keeps the store's order.
      settle_locked(*in_flight_);
    }
    append_point_locked(mint, PricePoint{quote_time, price});
  } catch (...) {
    if (!store_written) {
      store_written = true;
      write_quote(std::nullopt);
    }
    throw;
  }

  quality_recheck_locked(mint);
}

void QuoteRecorder::quality_recheck_locked(const std::string& mint) {
  if (steps_.settings().flag("volatility_trade", false)) {
    if (TokenRecord* record = registry_.records_locked().find(mint)) {
      if (const auto verdict = steps_.quality_check(*record)) {
        record->quality_eligible = verdict->eligible;
        record->quality_reason = verdict->reason;
      }
    }
  }
}

int64_t QuoteRecorder::newest_point_locked(const std::string& mint, const HeldQuotes* held) const {
  int64_t newest = 0;
  if (const auto found = candle_buffers_.find(mint); found != candle_buffers_.end()) {
    newest = found->second.last_timestamp;
  }
  for (const HeldQuotes* rows : {held, static_cast<const HeldQuotes*>(in_flight_)}) {
    if (rows == nullptr || rows->outcome.load() == HeldQuotes::FAILED) {
      continue;
    }
    for (const auto& quote : rows->quotes) {
      if (!quote.settled && quote.write.point && quote.mint == mint) {
        newest = std::max(newest, quote.write.point->t);
      }
    }
  }
  return newest;
}

void QuoteRecorder::append_point_locked(const std::string& mint, const PricePoint& point) {
  ObservedCandleBuffer& buffer = candle_buffers_[mint];
  if (point.t <= buffer.last_timestamp) {
    return;  // already loaded back from the store by a later hydration
  }
  buffer.append(static_cast<double>(point.t), point.p);
  append_price_point(history_[mint], point);
}

void QuoteRecorder::settle_locked(HeldQuotes& held) {
  const int outcome = held.outcome.load();
  if (outcome == HeldQuotes::IN_FLIGHT) {
    return;
  }
  for (auto& quote : held.quotes) {
    if (quote.settled) {
      continue;
    }
    quote.settled = true;
    if (outcome == HeldQuotes::COMMITTED) {
      if (quote.write.point && registry_.records_locked().contains(quote.mint)) {
        // A mint dropped meanwhile gets its stored points back when it is hydrated again.
        append_point_locked(quote.mint, *quote.write.point);
        quote.recheck = true;
      }
      continue;
    }
    const auto mark = last_quote_write_.find(quote.mint);
    if (mark != last_quote_write_.end() && mark->second == quote.mark) {
      if (quote.previous_mark) {
        mark->second = *quote.previous_mark;
      } else {
        last_quote_write_.erase(mark);
      }
    }
  }
}

// ---- recording sessions -------------------------------------------------------------------

QuoteRecorder::Session::Session(QuoteRecorder& recorder)
    : Session(recorder, std::unique_lock<std::mutex>(recorder.recording_lock_)) {}

QuoteRecorder::Session::Session(QuoteRecorder& recorder, std::unique_lock<std::mutex> recording)
    : recorder_(recorder),
      recording_(std::move(recording)),
      market_(recorder.lock_),
      held_(std::make_unique<HeldQuotes>()) {
  recorder_.recording_thread_.store(std::this_thread::get_id());
}

QuoteRecorder::Session::~Session() {
  try {
    commit();
  } catch (...) {
    // The error belonged to a caller that left without committing; memory stays in step.
  }
  recorder_.recording_thread_.store(std::thread::id());
}

void QuoteRecorder::Session::record(const std::string& mint, double price, int64_t quote_time_ms) {
  recorder_.record_step(mint, price, quote_time_ms, held_.get());
}

void QuoteRecorder::Session::commit() {
  QuoteRecorder& recorder = recorder_;
  HeldQuotes& held = *held_;
  if (held.quotes.empty() || held.outcome.load() != HeldQuotes::IN_FLIGHT) {
    return;
  }
  std::vector<QuoteWrite> writes;
  writes.reserve(held.quotes.size());
  for (const auto& quote : held.quotes) {
    writes.push_back(quote.write);
  }
  std::exception_ptr error;
  {
    std::optional<PriceStore::ReservedWrite> reserved;
    try {
      // The store's lock is taken here, with the market lock still held: whoever records after
      // this point writes after these rows.
      reserved.emplace(*recorder.store_, std::move(writes));
    } catch (...) {
      held.outcome.store(HeldQuotes::FAILED);
      recorder.settle_locked(held);
      throw;
    }
    recorder.in_flight_ = &held;
    market_.unlock();
    try {
      reserved->commit(&held.outcome);
    } catch (...) {
      error = std::current_exception();
    }
  }
  market_.lock();
  recorder.in_flight_ = nullptr;
  recorder.settle_locked(held);
  for (auto& quote : held.quotes) {
    if (quote.recheck) {
      quote.recheck = false;
      recorder.quality_recheck_locked(quote.mint);
    }
  }
  if (error) {
    std::rethrow_exception(error);
  }
}


void QuoteRecorder::hydrate(const std::string& mint) {
  std::lock_guard guard(lock_);
  if (history_hydrated_.count(mint) > 0) {
    return;
  }
  const std::vector<PricePoint> stored = store_->recent(mint, MAX_PRICE_POINTS, true);
  std::map<int64_t, double> merged;
  for (const auto& point : stored) {
    merged[point.t] = point.p;
  }
  if (const auto found = history_.find(mint); found != history_.end()) {
    for (const auto& point : found->second) {
      merged[point.t] = point.p;  // what this run observed wins over the stored copy
    }
  }
  if (merged.empty() && !registry_.records_locked().contains(mint)) {
    return;  // nothing to load for a mint the registry does not hold; keep no state for it
  }
  PriceHistory points;
  points.reserve(std::min(merged.size(), MAX_PRICE_POINTS));
  auto first = merged.begin();
  if (merged.size() > MAX_PRICE_POINTS) {
    std::advance(first, static_cast<std::ptrdiff_t>(merged.size() - MAX_PRICE_POINTS));
  }
  ObservedCandleBuffer buffer;
  for (auto it = first; it != merged.end(); ++it) {
    points.push_back(PricePoint{it->first, it->second});
    buffer.append(static_cast<double>(it->first), it->second);
  }
  history_[mint] = std::move(points);
  candle_buffers_[mint] = std::move(buffer);
  history_hydrated_.insert(mint);
}

// ---- reads and upkeep ------------------------------------------------------------------------

const PriceHistory* QuoteRecorder::hydrated_history_locked(const std::string& mint) {
  hydrate(mint);
  const auto points = history_.find(mint);
  return points == history_.end() ? nullptr : &points->second;
}

PriceHistory QuoteRecorder::history_copy(const std::string& mint) {
  std::lock_guard guard(lock_);
  const PriceHistory* points = hydrated_history_locked(mint);
  return points == nullptr ? PriceHistory{} : *points;
}

const ObservedCandleBuffer* QuoteRecorder::candle_buffer_locked(const std::string& mint) const {
  const auto found = candle_buffers_.find(mint);
  return found == candle_buffers_.end() ? nullptr : &found->second;
}

std::optional<QuoteWriteMark> QuoteRecorder::last_quote_write(const std::string& mint) const {
  std::lock_guard guard(lock_);
  const auto found = last_quote_write_.find(mint);
  return found == last_quote_write_.end() ? std::nullopt : std::optional<QuoteWriteMark>(found->second);
}

void QuoteRecorder::keep_only_locked(const KeptMint& kept) {
  const auto filter = [&](auto& mapping) {
    for (auto it = mapping.begin(); it != mapping.end();) {
      it = kept(it->first) ? std::next(it) : mapping.erase(it);
    }
  };
  filter(history_);
  filter(candle_buffers_);
  filter(last_quote_write_);
  validator_.retain([&](std::string_view mint) { return kept(std::string(mint)); });
  for (auto it = history_hydrated_.begin(); it != history_hydrated_.end();) {
    it = kept(*it) ? std::next(it) : history_hydrated_.erase(it);
  }
}

std::vector<std::string> QuoteRecorder::TEST_history_mints_locked() const {
  std::vector<std::string> mints;
  for (const auto& [mint, points] : history_) {
    mints.push_back(mint);
  }
  return mints;
}

void QuoteRecorder::TEST_put_observations_locked(const std::string& mint, ObservedCandleBuffer buffer) {
  candle_buffers_[mint] = std::move(buffer);
  history_hydrated_.insert(mint);
}

}  // namespace tavrin
