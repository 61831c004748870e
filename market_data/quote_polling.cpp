// Quote polling and recording of the market service: the one recording step every quote goes
// through, history loading, the DexScreener priority polling pass and its loop, the SOL/USD
// price and the maintenance loop, the Helius trade intake and the token look-up.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "market_data/live_market.h"
#include "market_data/mint.h"
#include "market_data/dexscreener_reply.h"
#include "market_data/provider_json.h"
#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

using provider_json::member;

constexpr std::size_t POLL_BATCH_SIZE = 30;
constexpr int64_t FUTURE_TOLERANCE_MS = 5000;
constexpr int64_t DUPLICATE_WINDOW_MS = 2000;
constexpr int64_t FRESH_TOKEN_MS = 15000;
constexpr double SOL_CACHE_SECONDS = 10.0;
constexpr double HELIUS_SOL_MAX_AGE_SECONDS = 30.0;
constexpr int64_t HELIUS_TRADE_MAX_AGE_MS = 15000;
constexpr int64_t TRADE_WINDOW_MS = 300000;

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

bool is_solana_pair(const DexPair& pair) { return lower_ascii(pair.chain_id.value_or("")) == "solana"; }

// A negative depth counts as none when pools are ranked and when it is recorded.
double pair_liquidity(const DexPair& pair) { return std::max(0.0, pair.liquidity()); }

double usd_price_of(const DexPair& pair) { return pair.price_usd.value_or(0.0); }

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

// Seconds an initial look-up waits after `failures` failed ones: 5, 5, 10, 20, 40, then 60.
double initial_lookup_backoff(int64_t failures) {
  const int64_t exponent = std::min<int64_t>(4, std::max<int64_t>(0, failures - 1));
  return std::min(60.0, 5.0 * static_cast<double>(int64_t{1} << exponent));
}

std::string four_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

void append_unique(std::vector<std::string>& out, std::unordered_set<std::string>& seen, const std::string& mint) {
  if (seen.insert(mint).second) {
    out.push_back(mint);
  }
}

// Paces a loop: sleeps what is left of `period` after `started`, at least `floor`. False when
// the service is shutting down.
bool pace(LoopSignal& signal, const Clock& clock, double started, double period, double floor) {
  const double left = std::max(floor, period - (clock.monotonic() - started));
  return signal.sleep_for(std::chrono::milliseconds(static_cast<int64_t>(left * 1000.0)));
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

// ---- wiring -----------------------------------------------------------------------------------

LiveMarket::QuotePollingWiring::QuotePollingWiring(LiveMarket& market) {
  market.record_price_hook = [&market](const std::string& mint, double price, int64_t quote_time_ms) {
    market._record_price(mint, price, quote_time_ms);
  };
  market.held_position_quotes_loop = [&market](LoopSignal& signal) { market._priority_price_loop(signal); };
  market.market_history_maintenance_loop = [&market](LoopSignal& signal) { market._aux_market_loop(signal); };
}

// ---- recording ----------------------------------------------------------------------------

void LiveMarket::_show_accepted_quote(TokenRecord& record) {
  if (const auto accepted = quote_validator.accepted(record.mint)) {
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

void LiveMarket::_record_price(const std::string& mint, double raw_price, int64_t raw_time) {
  std::lock_guard guard(lock);
  record_step(mint, raw_price, raw_time, nullptr);
}

void LiveMarket::record_step(const std::string& mint, double raw_price, int64_t raw_time, HeldQuotes* held) {
  TokenRecord* record = tokens_locked().find(mint);
  if (record == nullptr) {
    return;
  }
  const double price = std::isfinite(raw_price) ? raw_price : 0.0;
  const int64_t quote_time = raw_time;
  if (!(price > 0.0) || quote_time <= 0 || quote_time > clock_->now_ms() + FUTURE_TOLERANCE_MS) {
    return;
  }
  const std::string source = record->price_source.value_or(std::string(SOURCE_OBSERVED));
  const std::string pool = quote_pool_of(*record, source);

  QuoteReview review;
  try {
    if (!quote_validator.accepted(mint)) {
      if (auto stored = price_store->last_validated_quote(mint)) {
        quote_validator.seed_accepted(mint, stored->price, stored->timestamp, stored->source, stored->pool);
      }
    }
  } catch (...) {
    // Without the stored quote this one cannot be judged; the caller's unreviewed price must
    // not stay on the record.
    _show_accepted_quote(*record);
    throw;
  }
  review = quote_validator.review(mint, price, static_cast<double>(quote_time), source, pool);
  const std::string reason(review.reason);

  // The record follows the verdict before anything is written, so a failing write below
  // never leaves an unreviewed price showing.
  if (!review.accepted) {
    const bool has_accepted = quote_validator.accepted(mint).has_value();
    _show_accepted_quote(*record);
    if (has_accepted && review.reason == REASON_OUT_OF_ORDER_QUOTE) {
      const bool conflict = quote_validator.conflict(mint, static_cast<double>(clock_->now_ms()));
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
    const bool conflict = quote_validator.conflict(mint, static_cast<double>(quote_time));
    record->quote_validation_status = conflict ? "conflict" : "validated";
    record->quote_wait_reason = conflict ? "Price data inconsistent; waiting for feeds to agree" : "";
    const AcceptedObservation observation{price, quote_time, source, pool};
    const auto& previous = record->_accepted_observation;
    if (!previous || previous->price != observation.price || previous->time != observation.time ||
        previous->source != observation.source || previous->pool != observation.pool) {
      ++_quote_revision;
      record->quote_revision = _quote_revision;
      record->_accepted_observation = observation;
    }
    if (source == SOURCE_DEXSCREENER && !pool.empty()) {
      if (auto* history_source = candle_history()) {
        history_source->seed_pool(mint, pool, "base");
      }
    }
  }

  // Audit every decision once; a repeat of the same decision within 2 s is not audited again.
  // The row is written together with the quote's price point when it has one (one commit),
  // else on its own; the mint's mark moves once the row is committed (in a session at once,
  // and back again should the session's write fail).
  const auto mark = _last_quote_write.find(mint);
  const bool duplicate = mark != _last_quote_write.end() && mark->second.price == price &&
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
      if (mark != _last_quote_write.end()) {
        quote.previous_mark = mark->second;
      }
      held->quotes.push_back(std::move(quote));
      _last_quote_write[mint] = written;
      return;
    }
    price_store->record_quote(audit, point);
    _last_quote_write[mint] = written;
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
    record = tokens_locked().find(mint);
    if (record != nullptr && (!record->scout_checked_at || record->scout_discovery_state == "awaiting_data") &&
        scout_discovery_check_hook) {
      scout_discovery_check_hook(*record);
    }
    if (duplicate) {
      return;
    }
    _hydrate_history(mint);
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

void LiveMarket::quality_recheck_locked(const std::string& mint) {
  if (settings().flag("volatility_trade", false) && quality_check_hook) {
    if (TokenRecord* record = tokens_locked().find(mint)) {
      const QualityVerdict verdict = quality_check_hook(*record);
      record->quality_eligible = verdict.eligible;
      record->quality_reason = verdict.reason;
    }
  }
}

int64_t LiveMarket::newest_point_locked(const std::string& mint, const HeldQuotes* held) const {
  int64_t newest = 0;
  if (const auto found = _candle_buffers.find(mint); found != _candle_buffers.end()) {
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

void LiveMarket::append_point_locked(const std::string& mint, const PricePoint& point) {
  ObservedCandleBuffer& buffer = _candle_buffers[mint];
  if (point.t <= buffer.last_timestamp) {
    return;  // already loaded back from the store by a later hydration
  }
  buffer.append(static_cast<double>(point.t), point.p);
  append_price_point(history[mint], point);
}

void LiveMarket::settle_locked(HeldQuotes& held) {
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
      if (quote.write.point && tokens_locked().contains(quote.mint)) {
        // A mint dropped meanwhile gets its stored points back when it is hydrated again.
        append_point_locked(quote.mint, *quote.write.point);
        quote.recheck = true;
      }
      continue;
    }
    const auto mark = _last_quote_write.find(quote.mint);
    if (mark != _last_quote_write.end() && mark->second == quote.mark) {
      if (quote.previous_mark) {
        mark->second = *quote.previous_mark;
      } else {
        _last_quote_write.erase(mark);
      }
    }
  }
}

// ---- recording sessions -------------------------------------------------------------------

LiveMarket::QuoteSession::QuoteSession(LiveMarket& market)
    : market_owner_(market),
      recording_(market.recording_lock_),
      market_(market.lock),
      held_(std::make_unique<HeldQuotes>()) {}

LiveMarket::QuoteSession::~QuoteSession() {
  try {
    commit();
  } catch (...) {
    // The error belonged to a caller that left without committing; memory stays in step.
  }
}

void LiveMarket::QuoteSession::record(const std::string& mint, double price, int64_t quote_time_ms) {
  market_owner_.record_step(mint, price, quote_time_ms, held_.get());
}

void LiveMarket::QuoteSession::commit() {
  LiveMarket& market = market_owner_;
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
      reserved.emplace(*market.price_store, std::move(writes));
    } catch (...) {
      held.outcome.store(HeldQuotes::FAILED);
      market.settle_locked(held);
      throw;
    }
    market.in_flight_ = &held;
    market_.unlock();
    try {
      reserved->commit(&held.outcome);
    } catch (...) {
      error = std::current_exception();
    }
  }
  market_.lock();
  market.in_flight_ = nullptr;
  market.settle_locked(held);
  for (auto& quote : held.quotes) {
    if (quote.recheck) {
      quote.recheck = false;
      market.quality_recheck_locked(quote.mint);
    }
  }
  if (error) {
    std::rethrow_exception(error);
  }
}


void LiveMarket::_hydrate_history(const std::string& mint) {
  std::lock_guard guard(lock);
  if (_history_hydrated.count(mint) > 0) {
    return;
  }
  const std::vector<PricePoint> stored = price_store->recent(mint, MAX_PRICE_POINTS, true);
  std::map<int64_t, double> merged;
  for (const auto& point : stored) {
    merged[point.t] = point.p;
  }
  if (const auto found = history.find(mint); found != history.end()) {
    for (const auto& point : found->second) {
      merged[point.t] = point.p;  // what this run observed wins over the stored copy
    }
  }
  if (merged.empty() && !tokens_locked().contains(mint)) {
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
  history[mint] = std::move(points);
  _candle_buffers[mint] = std::move(buffer);
  _history_hydrated.insert(mint);
}

// ---- priority polling -----------------------------------------------------------------------

std::unordered_map<std::string, DexPair> LiveMarket::_priced_pairs(const Json& reply,
                                                                   const std::vector<std::string>& mints) {
  const std::unordered_set<std::string> wanted(mints.begin(), mints.end());
  std::unordered_map<std::string, DexPair> chosen;
  std::unordered_map<std::string, std::pair<bool, double>> best;
  for (auto& pair : decode_dex_pairs(reply)) {
    if (!is_solana_pair(pair) || !pair.base_address) {
      continue;
    }
    const std::string address = *pair.base_address;
    if (wanted.count(address) == 0) {
      continue;  // a pool where the mint is the quote token would invert the price
    }
    const std::pair<bool, double> score{usd_price_of(pair) > 0.0, pair_liquidity(pair)};
    const auto found = best.find(address);
    if (found == best.end() || score > found->second) {
      best[address] = score;
      chosen[address] = std::move(pair);
    }
  }
  return chosen;
}

void LiveMarket::_refresh_priority_prices() {
  std::vector<std::string> to_poll;
  std::unordered_set<std::string> initial_set;
  int64_t generation = 0;
  {
    std::lock_guard guard(lock);
    const double now_s = clock_->now_seconds();
    const bool paused = services_paused_.load();

    struct Due {
      double looked_up;
      int64_t discovered;
      std::string mint;
    };
    std::vector<Due> due;
    if (!paused) {
      for (const auto& record : tokens_locked()) {
        const bool wants_lookup =
            record._initial_price_pending.value_or(false) || record.scout_discovery_state == "awaiting_data";
        if (!wants_lookup || record.blocked.value_or(false) || record.blocklisted.value_or(false)) {
          continue;
        }
        const double looked_up = record._initial_lookup_at.value_or(0.0);
        if (now_s - looked_up < initial_lookup_backoff(record._initial_lookup_failures.value_or(0))) {
          continue;
        }
        due.push_back(Due{looked_up, record.discovered_at.value_or(0), record.mint});
      }
      std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
        return a.looked_up != b.looked_up ? a.looked_up < b.looked_up : a.discovered < b.discovered;
      });
      if (due.size() > POLL_BATCH_SIZE) {
        due.resize(POLL_BATCH_SIZE);
      }
      for (const auto& item : due) {
        tokens_locked().find(item.mint)->_initial_lookup_at = now_s;
      }
    }

    std::unordered_set<std::string> seen;
    for (const auto& mint : watches_.polling_order_locked(now_s, paused, POLL_BATCH_SIZE)) {
      append_unique(to_poll, seen, mint);
    }
    if (!paused) {
      for (const auto& item : due) {
        initial_set.insert(item.mint);
        append_unique(to_poll, seen, item.mint);
      }
    }
    // Last guard before the request path: text that reached a watch set without the entry
    // checks is dropped here, so it can neither rewrite the request nor fail the whole batch.
    std::erase_if(to_poll, [this](const std::string& mint) {
      if (is_valid_mint(mint)) {
        return false;
      }
      reject_mint(mint, "quote batch");
      return true;
    });
    generation = discovery_generation();
  }

  for (std::size_t offset = 0; offset < to_poll.size(); offset += POLL_BATCH_SIZE) {
    const std::vector<std::string> batch(
        to_poll.begin() + static_cast<std::ptrdiff_t>(offset),
        to_poll.begin() + static_cast<std::ptrdiff_t>(std::min(to_poll.size(), offset + POLL_BATCH_SIZE)));
    Json reply;
    try {
      reply = _fetch(dexscreener_url() + std::string(DEX_BATCH_TOKENS) + join(batch, ","));
    } catch (const std::exception& error) {
      // Noted and skipped; the batch's initial look-ups simply wait for their back-off again.
      quote_fetch_failures.fetch_add(1);
      quote_fetch_error.set(error.what());
      continue;
    }
    const auto pairs = _priced_pairs(reply, batch);

    // The batch's quotes are reviewed under the market lock and written to the store in one
    // transaction with the market lock released (QuoteSession).
    QuoteSession session(*this);
    if (discovery_generation() != generation) {
      return;
    }
    const int64_t stamp = clock_->now_ms();
    const bool pump_stream_seen = trade_stream_.trades_seen();
    const bool helius_on = helius_enabled();
    for (const auto& mint : batch) {
      const auto found = pairs.find(mint);
      if (found == pairs.end()) {
        if (initial_set.count(mint) > 0) {
          if (TokenRecord* record = tokens_locked().find(mint)) {
            record->_initial_lookup_failures = record->_initial_lookup_failures.value_or(0) + 1;
            record->price_wait_reason = "Provider has not returned a pool; retry queued";
          }
        }
        continue;
      }
      TokenRecord* record = tokens_locked().find(mint);
      if (record == nullptr) {
        continue;
      }
      const DexPair& pair = found->second;
      const double pair_price = usd_price_of(pair);
      const double market_cap = pair.market_cap.value_or(0.0);
      const double liquidity = pair_liquidity(pair);
      record->pair = pair.pair_address;
      record->market_data_updated_at = stamp;
      record->market_cap = market_cap;
      record->liquidity = liquidity;
      record->liquidity_updated_at = stamp;
      record->liquidity_status = liquidity > 0 ? "verified" : "unavailable";
      record->liquidity_source = liquidity > 0 ? "dexscreener_pool" : "unavailable";
      record->txns = pair.txns.value_or(WindowTxns{});
      record->volume = pair.volume.value_or(WindowValues{});
      record->price_change = pair.price_change.value_or(WindowValues{});

      if (pair_price > 0 && market_cap > 0 && liquidity > 0) {
        record->_initial_price_pending = false;
        record->_initial_lookup_failures = 0;
        record->price_wait_reason = "";
      } else {
        std::vector<std::string> missing;
        if (!(pair_price > 0)) {
          missing.emplace_back("price");
        }
        if (!(market_cap > 0)) {
          missing.emplace_back("market cap");
        }
        if (!(liquidity > 0)) {
          missing.emplace_back("pool liquidity");
        }
        record->_initial_price_pending = true;
        record->_initial_lookup_failures = record->_initial_lookup_failures.value_or(0) + 1;
        record->price_wait_reason = "Provider data missing: " + join(missing, ", ") + "; retry queued";
      }

      const std::string current_source = record->price_source.value_or("");
      const auto fresh_before_stamp = [stamp](const std::optional<int64_t>& at) {
        return at && stamp - *at >= 0 && stamp - *at < STREAM_FRESH_MS;
      };
      const bool pump_fresh = (current_source == SOURCE_PUMP_BONDING_CURVE || current_source == SOURCE_PUMPPORTAL_TRADE) &&
                              pump_stream_seen && fresh_before_stamp(record->last_trade_ts);
      const bool helius_fresh = helius_on && fresh_before_stamp(record->helius_last_trade_at);
      if (pump_fresh || helius_fresh) {
        if ((!record->scout_checked_at || record->scout_discovery_state == "awaiting_data") &&
            scout_discovery_check_hook) {
          scout_discovery_check_hook(*record);
        }
        continue;
      }
      if (!(pair_price > 0)) {
        continue;
      }
      record->price = pair_price;
      record->price_source = std::string(SOURCE_DEXSCREENER);
      record->price_updated_at = stamp;
      session.record(mint, pair_price, stamp);
    }
    session.commit();
  }
}

void LiveMarket::_priority_price_loop(LoopSignal& signal) {
  while (running_.load() && !signal.stopping()) {
    bool idle = false;
    if (services_paused_.load()) {
      std::lock_guard guard(lock);
      idle = watches_.positions_locked().empty();
    }
    if (idle) {
      if (!signal.sleep_for(std::chrono::milliseconds(250))) {
        return;
      }
      continue;
    }
    const double started = clock_->monotonic();
    try {
      _refresh_priority_prices();
    } catch (...) {
      // One failed pass must not end the quotes of held positions.
    }
    if (!pace(signal, *clock_, started, 1.0, 0.1)) {
      return;
    }
  }
}

// ---- SOL/USD and the maintenance loop ------------------------------------------------------

std::optional<double> LiveMarket::registry_sol_price() const {
  std::lock_guard guard(lock);
  if (const TokenRecord* record = tokens_locked().find(SOL_MINT); record != nullptr && record->price && *record->price > 0) {
    return *record->price;
  }
  return std::nullopt;
}

std::optional<double> LiveMarket::sol_price_usd() {
  const auto [cached, fetched_at] = sol_usd_cache_.get();
  const double now = clock_->monotonic();
  if (cached > 0 && now - fetched_at < SOL_CACHE_SECONDS) {
    return cached;
  }
  try {
    // The token endpoint answers with a mapping whose `pairs` holds them.
    const Json reply = _fetch(dexscreener_url() + std::string(DEX_TOKENS) + std::string(SOL_MINT));
    std::vector<DexPair> pairs = decode_dex_pairs(member(reply, "pairs"));
    std::erase_if(pairs, [](const DexPair& pair) { return !is_solana_pair(pair); });
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const DexPair& a, const DexPair& b) { return pair_liquidity(a) > pair_liquidity(b); });
    for (const auto& pair : pairs) {
      const double price = usd_price_of(pair);
      if (price > 0) {
        sol_usd_cache_.set({price, clock_->monotonic()});
        return price;
      }
    }
  } catch (const std::exception&) {
    // Falls back to the registry below.
  }
  return registry_sol_price();
}

double LiveMarket::cached_sol_price_usd() const {
  const double price = sol_usd_cache_.get().first;
  return price > 0 ? price : 0.0;
}

void LiveMarket::_aux_market_loop(LoopSignal& signal) {
  while (running_.load() && !signal.stopping()) {
    if (services_paused_.load()) {
      if (!signal.sleep_for(std::chrono::milliseconds(250))) {
        return;
      }
      continue;
    }
    const double started = clock_->monotonic();
    try {
      const auto sol_usd = sol_price_usd();
      if (sol_usd && *sol_usd > 0) {
        std::lock_guard guard(lock);
        std::vector<std::string> converted;
        for (auto& record : tokens_locked()) {
          if (record.price_source == "awaiting_usd_conversion" && record.price_sol && *record.price_sol > 0) {
            record.price = *record.price_sol * *sol_usd;
            record.market_cap = record.market_cap_sol.value_or(0.0) * *sol_usd;
            record.price_source = std::string(SOURCE_PUMP_BONDING_CURVE);
            record.price_wait_reason = "";
            converted.push_back(record.mint);
          }
        }
        for (const auto& mint : converted) {
          if (const TokenRecord* record = tokens_locked().find(mint)) {
            _record_price(mint, record->price.value_or(0.0), record->price_updated_at.value_or(0));
          }
        }
      }
    } catch (...) {
      // A conversion failure waits for the next cycle.
    }
    try {
      maintain_candle_feeds();
    } catch (...) {
      // The candle feeds are retried next cycle.
    }
    try {
      checkpoint_price_store();
    } catch (...) {
      // The log keeps growing until a later cycle's checkpoint gets through.
    }
    if (!pace(signal, *clock_, started, 1.0, 0.1)) {
      return;
    }
  }
}

// ---- Helius trades ----------------------------------------------------------------------

bool LiveMarket::apply_helius_trade(Json& event) {
  const auto [sol_usd, fetched_at] = sol_usd_cache_.get();
  const double age = clock_->monotonic() - fetched_at;
  if (!std::isfinite(sol_usd) || !(sol_usd > 0) || age > HELIUS_SOL_MAX_AGE_SECONDS || age < 0) {
    event["waiting_usd"] = true;
    return false;
  }
  const auto stamp = to_int64(number(member(event, "ts")));
  const int64_t now = clock_->now_ms();
  if (!stamp || *stamp < now - HELIUS_TRADE_MAX_AGE_MS || *stamp > now) {
    return false;
  }
  const int64_t trade_time = *stamp;
  const std::string mint = text_of(member(event, "mint"));

  std::lock_guard guard(lock);
  TokenRecord* record = tokens_locked().find(mint);
  if (record == nullptr) {
    return false;  // Helius trades never register tokens
  }
  Json evidence;
  try {
    if (!usd_price_evidence_hook) {
      throw std::invalid_argument("no price evidence check");
    }
    evidence = usd_price_evidence_hook(event, sol_usd);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    event["validation_reason"] = "Invalid Helius amount or conversion evidence";
    return false;
  }
  const double price = number(member(evidence, "price_usd"));
  record->price = price;
  record->price_source = std::string(SOURCE_HELIUS_TRADE);
  record->price_updated_at = trade_time;
  record->helius_trade_pool = text_of(member(event, "pool"));
  _record_price(mint, price, trade_time);

  const auto accepted = quote_validator.accepted(mint);
  if (!accepted || accepted->source != SOURCE_HELIUS_TRADE || accepted->timestamp != static_cast<double>(trade_time) ||
      accepted->price != price) {
    return false;
  }
  record = tokens_locked().find(mint);
  if (record == nullptr) {
    return false;
  }
  record->price_evidence = share_json(evidence);

  const std::string side = text_of(member(event, "side"));
  const double sol = number(member(event, "sol"));
  TradeStats& stats = trade_stream_.stats_locked(mint);
  ObservedTrade trade;
  trade.ts = trade_time;
  trade.side = side;
  trade.sol = sol;
  trade.trader = text_of(member(event, "user"));
  trade.extras = Json{{"event_id", member(event, "event_id")}};
  stats.trades.push_back(std::move(trade));
  while (stats.trades.size() > TradeStats::MAX_TRADES) {
    stats.trades.pop_front();
  }
  std::erase_if(stats.trades, [now](const ObservedTrade& kept) { return now - kept.ts > TRADE_WINDOW_MS; });
  if (side == "buy") {
    ++stats.buys;
    stats.buy_sol += sol;
  } else {
    ++stats.sells;
    stats.sell_sol += sol;
  }

  record->last_trade_side = side;
  record->last_trade_sol = sol;
  record->last_trade_ts = trade_time;
  record->helius_last_trade_at = trade_time;
  record->live_trade_provider = "Helius";
  if (const auto price_sol = maybe_number(member(event, "price_sol"))) {
    record->price_sol = *price_sol;
  }
  if (minute_flow_hook) {
    minute_flow_hook(*record);
  }
  add_event(Json{{"type", "market_trade"},
                 {"mint", mint},
                 {"symbol", record->symbol ? Json(*record->symbol) : Json(nullptr)},
                 {"ts", trade_time},
                 {"message", "Helius " + side + " \u00b7 SOL " + four_decimals(sol)}});
  event["price_usd"] = price;
  event["sol_usd"] = sol_usd;
  return true;
}

// ---- token look-up ----------------------------------------------------------------------

std::optional<TokenRecord> LiveMarket::token(std::string_view raw_mint, bool force_refresh) {
  std::string mint(raw_mint);
  if (lower_ascii(mint) == "sol") {
    mint = std::string(SOL_MINT);
  }
  if (!force_refresh) {
    std::lock_guard guard(lock);
    if (const TokenRecord* record = tokens_locked().find(mint)) {
      const int64_t age = clock_->now_ms() - record->price_updated_at.value_or(0);
      if (record->price.value_or(0.0) > 0 && record->quote_validation_status != "conflict" && age >= 0 &&
          age <= FRESH_TOKEN_MS) {
        return *record;
      }
    }
  }
  const std::vector<TokenRecord> results = search(mint);
  std::lock_guard guard(lock);
  if (const TokenRecord* record = tokens_locked().find(mint)) {
    return *record;
  }
  if (!results.empty()) {
    const auto deepest = std::max_element(results.begin(), results.end(), [](const TokenRecord& a, const TokenRecord& b) {
      return a.liquidity.value_or(0.0) < b.liquidity.value_or(0.0);
    });
    return *deepest;
  }
  return std::nullopt;
}

}  // namespace tavrin
