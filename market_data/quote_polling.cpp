// Quote polling of the market service: the DexScreener priority polling pass and its loop, the
// SOL/USD price and the maintenance loop, the Helius trade intake and the token look-up. Every
// quote they take is recorded by the QuoteRecorder (quote_recorder.cpp).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "market_data/live_market.h"
#include "market_data/mint.h"
#include "market_data/dexscreener_reply.h"
#include "market_data/provider_json.h"
#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

using provider_json::member;

// The same size bounds three things: the initial look-ups taken per pass, the limit passed to the
// watch sets' polling order, and the mints put into one request. A pass can therefore hold more
// mints than one batch and then sends several requests.
constexpr std::size_t POLL_BATCH_SIZE = 30;
constexpr int64_t FRESH_TOKEN_MS = 15000;
// The SOL/USD price is fetched again after 10 s, but a Helius trade may use it until it is 30 s
// old. The gap lets trades go on while a few refreshes fail.
constexpr double SOL_CACHE_SECONDS = 10.0;
constexpr double HELIUS_SOL_MAX_AGE_SECONDS = 30.0;
constexpr int64_t HELIUS_TRADE_MAX_AGE_MS = 15000;
constexpr int64_t TRADE_WINDOW_MS = 300000;

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// A pair without a chain id counts as not on Solana, so it is never used for a price.
bool is_solana_pair(const DexPair& pair) { return lower_ascii(pair.chain_id.value_or("")) == "solana"; }

// A negative depth counts as none when pools are ranked and when it is recorded.
double pair_liquidity(const DexPair& pair) { return std::max(0.0, pair.liquidity()); }

double usd_price_of(const DexPair& pair) { return pair.price_usd.value_or(0.0); }

// Seconds an initial look-up waits after `failures` failed ones: 5, 5, 10, 20, 40, then 60.
double initial_lookup_backoff(int64_t failures) {
  // The exponent is held to 0..4, which keeps the shift in range for any count. With 3 failures it
  // is 2, giving 5 * 4 = 20 s; with 9 it is 4, giving 80 s, which the cap brings down to 60.
  const int64_t exponent = std::min<int64_t>(4, std::max<int64_t>(0, failures - 1));
  return std::min(60.0, 5.0 * static_cast<double>(int64_t{1} << exponent));
}

std::string four_decimals(double value) {
  char text[64];
  // 1.5 becomes "1.5000". snprintf never writes past the buffer; a longer text would be cut.
  std::snprintf(text, sizeof text, "%.4f", value);
  return text;
}

// Keeps the order of first appearance, so a mint named by two sources is polled once, at its
// earlier place.
void append_unique(std::vector<std::string>& out, std::unordered_set<std::string>& seen, const std::string& mint) {
  if (seen.insert(mint).second) {
    out.push_back(mint);
  }
}

// Paces a loop: sleeps what is left of `period` after `started`, at least `floor`. False when
// the service is shutting down.
bool pace(LoopSignal& signal, const Clock& clock, double started, double period, double floor) {
  // With a period of 1.0 and a floor of 0.1, a pass that took 0.25 s sleeps 750 ms. One that took
  // 1.4 s still sleeps 100 ms, so slow passes never run back to back without a pause.
  const double left = std::max(floor, period - (clock.monotonic() - started));
  return signal.sleep_for(std::chrono::milliseconds(static_cast<int64_t>(left * 1000.0)));
}

}  // namespace
// ---- wiring -----------------------------------------------------------------------------------

LiveMarket::QuotePollingWiring::QuotePollingWiring(LiveMarket& market) {
  // The three callbacks capture the market by reference, so they must not be called after it is
  // destroyed.
  market.record_price_hook = [&market](const std::string& mint, double price, int64_t quote_time_ms) {
    market._record_price(mint, price, quote_time_ms);
  };
  market.held_position_quotes_loop = [&market](LoopSignal& signal) { market._priority_price_loop(signal); };
  market.market_history_maintenance_loop = [&market](LoopSignal& signal) { market._aux_market_loop(signal); };
}

// ---- priority polling -----------------------------------------------------------------------

std::unordered_map<std::string, DexPair> LiveMarket::_priced_pairs(const Json& reply,
                                                                   const std::vector<std::string>& mints) {
  // Picks one pool per requested mint from a reply that may list many pools for each. A mint
  // without a usable pool is simply absent from the result, which the caller treats as a failed
  // look-up.
  const std::unordered_set<std::string> wanted(mints.begin(), mints.end());
  // The chosen pair's score is read off the pair itself, so one map (one look-up per pair)
  // holds both.
  const auto score_of = [](const DexPair& pair) {
    // Pairs compare by their first member first, so having a price outranks depth: a priced pool
    // with no depth beats an unpriced one with 50000. Depth decides only between pools that are
    // equal in that respect.
    return std::pair<bool, double>{usd_price_of(pair) > 0.0, pair_liquidity(pair)};
  };
  std::unordered_map<std::string, DexPair> chosen;
  for (auto& pair : decode_dex_pairs(reply)) {
    if (!is_solana_pair(pair) || !pair.base_address) {
      continue;
    }
    const Text address = *pair.base_address;  // shares the pair's text, which the move below takes
    if (wanted.count(address.str()) == 0) {
      continue;  // a pool where the mint is the quote token would invert the price
    }
    const auto [found, inserted] = chosen.try_emplace(address.str());
    // The new slot holds an empty pair, so the first pool is taken without comparing; an unpriced
    // pool without depth would not score above that empty pair. On a tie the earlier pool stays.
    if (inserted || score_of(pair) > score_of(found->second)) {
      found->second = std::move(pair);
    }
  }
  return chosen;
}

// One polling pass: the mints are chosen under the market lock, each batch is fetched with no lock
// held here, and the reply is applied under the session's lock. Since records can change during
// the fetch, everything is looked up again afterwards.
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
    // The sort keys and the mint are copied out, so sorting and cutting the list never touches the
    // registry's records.
    std::vector<Due> due;
    if (!paused) {
      for (const auto& record : std::as_const(*this).tokens_locked()) {
        const bool wants_lookup =
            record._initial_price_pending.value_or(false) || record.scout_discovery_state == "awaiting_data";
        if (!wants_lookup || record.blocked.value_or(false) || record.blocklisted.value_or(false)) {
          continue;
        }
        // A record never looked up counts as looked up at time 0 and is due at once. The time is
        // in epoch seconds, like `now_s`, not on the monotonic clock used to pace the loops.
        const double looked_up = record._initial_lookup_at.value_or(0.0);
        if (now_s - looked_up < initial_lookup_backoff(record._initial_lookup_failures.value_or(0))) {
          continue;
        }
        due.push_back(Due{looked_up, record.discovered_at.value_or(0), record.mint});
      }
      // The longest-waiting look-ups go first, and equal times are settled by the earlier
      // discovery. Records cut off by the batch limit keep their old time, so they move ahead of
      // those served now.
      std::stable_sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
        return a.looked_up != b.looked_up ? a.looked_up < b.looked_up : a.discovered < b.discovered;
      });
      if (due.size() > POLL_BATCH_SIZE) {
        due.resize(POLL_BATCH_SIZE);
      }
      for (const auto& item : due) {
        // The attempt is stamped before the request, so a fetch that fails also waits for its
        // back-off. The look-up cannot be null, because the mints were read from the registry
        // under this same lock.
        tokens_locked().find(item.mint)->_initial_lookup_at = now_s;
      }
    }

    std::unordered_set<std::string> seen;
    // Watched mints are added before the initial look-ups, so they fill the first request. While
    // paused, this order is the only source of mints.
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
    // Read under the same lock as the selection, to be compared after each fetch.
    generation = discovery_generation();
  }

  for (std::size_t offset = 0; offset < to_poll.size(); offset += POLL_BATCH_SIZE) {
    // 45 mints give a batch of 30 and a batch of 15; the `min` keeps the last range inside the
    // list.
    const std::vector<std::string> batch(
        to_poll.begin() + static_cast<std::ptrdiff_t>(offset),
        to_poll.begin() + static_cast<std::ptrdiff_t>(std::min(to_poll.size(), offset + POLL_BATCH_SIZE)));
    Json reply;
    try {
      reply = _fetch(dexscreener_url() + std::string(DEX_BATCH_TOKENS) + join(batch, ","));
    } catch (const std::exception& error) {
      // Noted and skipped; the batch's initial look-ups simply wait for their back-off again.
      quote_fetch_failures_.fetch_add(1);
      quote_fetch_error_.set(error.what());
      continue;
    }
    const auto pairs = _priced_pairs(reply, batch);

    // The batch's quotes are reviewed under the market lock and written to the store in one
    // transaction with the market lock released (QuoteSession).
    QuoteSession session(*this);
    // A changed generation means the selection no longer belongs to the current discovery state.
    // The pass ends here, dropping this reply and the batches not yet sent.
    if (discovery_generation() != generation) {
      return;
    }
    const int64_t stamp = clock_->now_ms();
    const bool pump_stream_seen = trade_stream_.trades_seen();
    const bool helius_on = helius_enabled();
    for (const auto& mint : batch) {
      const auto found = pairs.find(mint);
      if (found == pairs.end()) {
        // Only mints chosen for an initial look-up count the missing pool as a failure, which
        // lengthens their back-off. For a mint polled just because it is watched, the record stays
        // as it was.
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
      // Pool data is stored before the price source is considered, so depth, volume and market cap
      // stay current even when a live trade stream supplies the price.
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

      // The initial look-up is finished only when price, market cap and depth are all positive. A
      // pool with a price but no depth stays pending, yet its price can still be recorded further
      // down.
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
        // A trade time later than `stamp` gives a negative age and does not count as fresh, so a
        // time in the future cannot hold back polled quotes.
        return at && stamp - *at >= 0 && stamp - *at < STREAM_FRESH_MS;
      };
      // A recent trade from a stream takes precedence over the polled price. The launchpad case
      // also needs the record's present price to come from that stream, while the Helius case
      // needs only the provider switched on and a fresh trade.
      const bool pump_fresh = (current_source == SOURCE_PUMP_BONDING_CURVE || current_source == SOURCE_PUMPPORTAL_TRADE) &&
                              pump_stream_seen && fresh_before_stamp(record->last_trade_ts);
      const bool helius_fresh = helius_on && fresh_before_stamp(record->helius_last_trade_at);
      if (pump_fresh || helius_fresh) {
        // The quote is skipped, but the pool data above is new, so a record not yet checked or
        // still awaiting data gets its discovery check here.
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
    // Reached once per batch, so the quotes of earlier batches are already committed if a later
    // fetch fails.
    session.commit();
  }
}

void LiveMarket::_priority_price_loop(LoopSignal& signal) {
  while (running_.load() && !signal.stopping()) {
    bool idle = false;
    if (services_paused_.load()) {
      std::lock_guard guard(lock);
      // A pause stops this loop only while no position is held; with one open, passes go on at the
      // usual pace.
      idle = watches_.positions_locked().empty();
    }
    if (idle) {
      if (!signal.sleep_for(std::chrono::milliseconds(250))) {
        return;
      }
      continue;
    }
    // Taken before the pass, so its duration is deducted from the period and passes start about a
    // second apart.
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
  if (const TokenRecord* record = std::as_const(*this).tokens_locked().find(SOL_MINT); record != nullptr && record->price && *record->price > 0) {
    return *record->price;
  }
  return std::nullopt;
}

// Tries the cache, then the provider, then the registry's own SOL record. No lock is taken here
// across the fetch.
std::optional<double> LiveMarket::sol_price_usd() {
  const auto [cached, fetched_at] = sol_usd_cache_.get();
  const double now = clock_->monotonic();
  // The check for a positive price keeps an unfilled cache from being served, whatever its time.
  if (cached > 0 && now - fetched_at < SOL_CACHE_SECONDS) {
    return cached;
  }
  try {
    // The token endpoint answers with a mapping whose `pairs` holds them.
    const Json reply = _fetch(dexscreener_url() + std::string(DEX_TOKENS) + std::string(SOL_MINT));
    std::vector<DexPair> pairs = decode_dex_pairs(member(reply, "pairs"));
    std::erase_if(pairs, [](const DexPair& pair) { return !is_solana_pair(pair); });
    // The deepest pool with a price wins: if the deepest has none and the second quotes 150, the
    // result is 150.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const DexPair& a, const DexPair& b) { return pair_liquidity(a) > pair_liquidity(b); });
    for (const auto& pair : pairs) {
      const double price = usd_price_of(pair);
      if (price > 0) {
        // The clock is read again after the fetch, so the cached age does not include the time the
        // request took.
        sol_usd_cache_.set({price, clock_->monotonic()});
        return price;
      }
    }
  } catch (const std::exception&) {
    // Falls back to the registry below.
  }
  // The registry price is returned but not cached. The next call therefore tries the provider
  // again, and `apply_helius_trade`, which reads only the cache, does not convert with it.
  return registry_sol_price();
}

// Never fetches and does not check the age, so the price can be old; 0.0 means there is none.
double LiveMarket::cached_sol_price_usd() const {
  const double price = sol_usd_cache_.get().first;
  return price > 0 ? price : 0.0;
}

// Each cycle does three jobs, each in its own try block, so a failure in one does not keep the
// others from running. Fetching the SOL price here also renews the cache that Helius trades depend
// on; during a pause this loop does not renew it.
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
        // The converted quotes are written in one store transaction with the market lock
        // released (QuoteSession).
        QuoteSession session(*this);
        std::vector<std::string> converted;
        // Found on the read-only walk, then written through a look-up: a writing walk would
        // mark every record as changed for the registry's readers.
        for (const auto& record : std::as_const(*this).tokens_locked()) {
          if (record.price_source == "awaiting_usd_conversion" && record.price_sol && *record.price_sol > 0) {
            converted.push_back(record.mint);
          }
        }
        for (const auto& mint : converted) {
          TokenRecord& record = *tokens_locked().find(mint);
          // With a price of 0.00002 SOL and SOL at 150 USD, the record gets 0.003 USD. An absent
          // market cap in SOL gives 0.
          record.price = *record.price_sol * *sol_usd;
          record.market_cap = record.market_cap_sol.value_or(0.0) * *sol_usd;
          // Changing the source takes the record out of the waiting state, so the next cycle does
          // not convert it again.
          record.price_source = std::string(SOURCE_PUMP_BONDING_CURVE);
          record.price_wait_reason = "";
        }
        for (const auto& mint : converted) {
          if (const TokenRecord* record = std::as_const(*this).tokens_locked().find(mint)) {
            // The quote keeps the time already on the record, not the time of conversion, so a
            // late conversion does not make an old price look new.
            session.record(mint, record->price.value_or(0.0), record->price_updated_at.value_or(0));
          }
        }
        session.commit();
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
    // Marks a refusal caused by the missing or outdated SOL price, as distinct from a fault in the
    // trade itself.
    event["waiting_usd"] = true;
    return false;
  }
  const auto stamp = to_int64(number(member(event, "ts")));
  const int64_t now = clock_->now_ms();
  // With `now` at 100000, times from 85000 to 100000 pass; older, future or unreadable ones are
  // refused.
  if (!stamp || *stamp < now - HELIUS_TRADE_MAX_AGE_MS || *stamp > now) {
    return false;
  }
  const int64_t trade_time = *stamp;
  const std::string mint = text_of(member(event, "mint"));

  // The quote's rows are written with the market lock released (QuoteSession); the lock is
  // held again once `commit` returns.
  QuoteSession session(*this);
  TokenRecord* record = tokens_locked().find(mint);
  if (record == nullptr) {
    return false;  // Helius trades never register tokens
  }
  Json evidence;
  try {
    // Without an evidence check no trade is accepted: the throw leads to the same refusal as bad
    // evidence.
    if (!usd_price_evidence_hook) {
      throw std::invalid_argument("no price evidence check");
    }
    evidence = usd_price_evidence_hook(event, sol_usd);
  } catch (const std::bad_alloc&) {
    // Running out of memory says nothing about the trade, so it is passed on and not reported as
    // invalid evidence.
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
  session.record(mint, price, trade_time);
  session.commit();

  // Recording is only a proposal, and other threads may have acted while `commit` had the lock
  // released. The trade goes on only if the accepted quote matches it in source, time and price;
  // otherwise it must not enter the statistics.
  const auto accepted = recorder_.accepted_quote_locked(mint);
  if (!accepted || accepted->source != SOURCE_HELIUS_TRADE || accepted->timestamp != static_cast<double>(trade_time) ||
      accepted->price != price) {
    return false;
  }
  // The earlier pointer may be stale after the lock was released, so the record is found again.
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
  // The whole list is scanned, since trades need not arrive in time order. Trimming it leaves the
  // buy and sell counts and sums below unchanged, so those are running totals, not figures for the
  // five-minute window.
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
  // An event without a SOL price leaves the record's previous one in place.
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
  // The conversion results are handed back through the event only after full acceptance.
  event["price_usd"] = price;
  event["sol_usd"] = sol_usd;
  return true;
}

// ---- token look-up ----------------------------------------------------------------------

std::optional<TokenRecord> LiveMarket::token(std::string_view raw_mint, bool force_refresh) {
  // "sol" in any letter case stands for the SOL mint; other text is used as given.
  std::string mint(raw_mint);
  if (lower_ascii(mint) == "sol") {
    mint = std::string(SOL_MINT);
  }
  if (!force_refresh) {
    std::lock_guard guard(lock);
    if (const TokenRecord* record = std::as_const(*this).tokens_locked().find(mint)) {
      const int64_t age = clock_->now_ms() - record->price_updated_at.value_or(0);
      // A registry record answers without a search only if it has a price, is not in conflict and
      // is 0 to 15000 ms old. The caller receives a copy, so it needs no lock to read it.
      if (record->price.value_or(0.0) > 0 && record->quote_validation_status != "conflict" && age >= 0 &&
          age <= FRESH_TOKEN_MS) {
        return *record;
      }
    }
  }
  // The search runs without the lock taken here. The registry is then read again and preferred,
  // even if its record is not fresh.
  const std::vector<TokenRecord> results = search(mint);
  std::lock_guard guard(lock);
  if (const TokenRecord* record = std::as_const(*this).tokens_locked().find(mint)) {
    return *record;
  }
  if (!results.empty()) {
    // Used only when the registry lacks the mint: the result with the most liquidity is returned,
    // an unknown depth counting as 0.
    const auto deepest = std::max_element(results.begin(), results.end(), [](const TokenRecord& a, const TokenRecord& b) {
      return a.liquidity.value_or(0.0) < b.liquidity.value_or(0.0);
    });
    return *deepest;
  }
  return std::nullopt;
}

}  // namespace tavrin
