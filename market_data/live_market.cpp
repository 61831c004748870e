#include "market_data/live_market.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>

#include "market_data/mint.h"
#include "market_data/provider_json.h"
#include "platform/redact.h"
#include "trading_core/storage.h"
#include "trading_core/number.h"

namespace tavrin {

// ---- registry ---------------------------------------------------------------------------

TokenRecord* TokenRegistry::find(std::string_view mint) {
  const auto found = index_.find(mint);
  return found == index_.end() ? nullptr : &*found->second;
}

const TokenRecord* TokenRegistry::find(std::string_view mint) const {
  const auto found = index_.find(mint);
  return found == index_.end() ? nullptr : &*found->second;
}

TokenRecord& TokenRegistry::put(TokenRecord record) {
  erase(record.mint);
  order_.push_back(std::move(record));
  auto last = std::prev(order_.end());
  index_.emplace(last->mint, last);
  return *last;
}

bool TokenRegistry::erase(std::string_view mint) {
  const auto found = index_.find(mint);
  if (found == index_.end()) {
    return false;
  }
  order_.erase(found->second);
  index_.erase(found);
  return true;
}

void TokenRegistry::clear() {
  index_.clear();
  order_.clear();
}

namespace {

using provider_json::member;
using provider_json::reply_pairs;
using provider_json::text_at;
using provider_json::whole_at;
using provider_json::window_txns;
using provider_json::window_values;

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_default_status(std::string_view status) {
  return status.empty() || status == "Sent to Scout" || status == "Waiting to send to Scout" ||
         status == STATUS_AWAITING_SCOUT;
}

std::string join_mints(const std::vector<std::string>& mints) {
  std::string out;
  for (const auto& mint : mints) {
    if (!out.empty()) {
      out += ',';
    }
    out += mint;
  }
  return out;
}

double pair_liquidity(const Json& pair) { return number_at(member(pair, "liquidity"), "usd"); }

std::string base_address(const Json& pair) {
  return text_at(member(pair, "baseToken"), "address").value_or("");
}

// The record of a search result built from a (provider or pseudo) pair.
TokenRecord result_from_pair(const Json& pair, int64_t now) {
  const Json& base = member(pair, "baseToken");
  TokenRecord record;
  record.mint = base_address(pair);
  const auto symbol = text_at(base, "symbol");
  record.symbol = symbol.value_or("?");
  record.name = text_at(base, "name").value_or(symbol.value_or("Unknown"));
  const double price = number(member(pair, "priceUsd"));
  record.price = price;
  record.price_source = price > 0 ? "dexscreener_priceUsd" : "unavailable";
  if (price > 0) {
    record.price_updated_at = now;
  }
  if (const auto cap = maybe_number(member(pair, "marketCap"))) {
    record.market_cap = *cap;
  }
  if (const auto fdv = maybe_number(member(pair, "fdv"))) {
    record.fdv = *fdv;
  }
  record.liquidity = pair_liquidity(pair);
  record.pair_created_at = whole_at(pair, "pairCreatedAt");
  if (record.pair_created_at) {
    record.age_ms = now - *record.pair_created_at;
  }
  if (const Json& holders = member(pair, "holders"); !holders.is_null()) {
    record.holders = share_json(holders);
  }
  record.url = text_at(pair, "url");
  record.image = text_at(member(pair, "info"), "imageUrl");
  record.txns = window_txns(member(pair, "txns"));
  record.volume = window_values(member(pair, "volume"));
  record.price_change = window_values(member(pair, "priceChange"));
  record.dex = text_at(pair, "dexId");
  record.pair = text_at(pair, "pairAddress");
  return record;
}

// A pair-shaped view of a registry record, for the local search fallback.
Json pseudo_pair(const TokenRecord& record) {
  const auto opt = [](const auto& value) -> Json {
    if (value) {
      return Json(*value);
    }
    return nullptr;
  };
  const Json full = to_json(record, TokenJson::Public);
  return Json{{"chainId", "solana"},
              {"baseToken", {{"address", record.mint}, {"symbol", opt(record.symbol)}, {"name", opt(record.name)}}},
              {"priceUsd", opt(record.price)},
              {"marketCap", opt(record.market_cap)},
              {"fdv", opt(record.fdv)},
              {"liquidity", {{"usd", opt(record.liquidity)}}},
              {"pairCreatedAt", opt(record.pair_created_at)},
              {"txns", member(full, "txns")},
              {"volume", member(full, "volume")},
              {"priceChange", member(full, "price_change")},
              {"dexId", opt(record.dex)},
              {"pairAddress", opt(record.pair)},
              {"info", {{"imageUrl", opt(record.image)}}}};
}

bool contains_ignoring_case(const OptText& haystack, const std::string& needle_lower) {
  return haystack && lower(*haystack).find(needle_lower) != std::string::npos;
}

// The service's start on its own clock, in nanoseconds: names this run of discovery.
std::string construction_epoch(const Clock& clock) { return std::to_string(clock.now_ms() * 1'000'000); }

}  // namespace

// ---- construction ------------------------------------------------------------------------

LiveMarket::LiveMarket(LiveMarketOptions options)
    : discovery_epoch(construction_epoch(options.clock)),
      volatile_watch(std::move(options.volatile_watch)),
      price_store(std::move(options.price_store)),
      stream_budget(std::move(options.stream_budget)),
      candidate_outcomes(std::move(options.candidate_outcomes)),
      observation_watchlist(std::move(options.observation_watchlist)),
      ohlcv(std::move(options.ohlcv)),
      helius_data(std::move(options.helius_data)),
      clock_(&options.clock),
      http_(&options.http),
      env_(&options.env),
      dexscreener_url_(options.dexscreener_url.empty()
                           ? endpoint(*env_, "TAVRIN_DEXSCREENER_URL", DEXSCREENER_DEFAULT_URL)
                           : options.dexscreener_url) {
  discovery_started_at = clock_->now_ms();
  if (!price_store) {
    price_store = std::make_unique<PriceStore>(std::nullopt, options.data_dir, *env_);
  }
  while (!dexscreener_url_.empty() && dexscreener_url_.back() == '/') {
    dexscreener_url_.pop_back();
  }

  // Tokens of unexpired observation leases come back with their saved fields; their price is
  // stale until a fresh quote arrives.
  if (observation_watchlist) {
    std::lock_guard guard(lock);
    const double now_s = clock_->now_seconds();
    static constexpr std::string_view kept[] = {"mint", "symbol", "name", "price", "market_cap", "liquidity",
                                                "dex",  "pair",   "chain", "url",  "discovered_at"};
    for (const auto& lease : observation_watchlist->leases()) {
      if (!(lease.until > now_s) || !lease.token.is_object()) {
        continue;
      }
      if (!is_valid_mint(lease.mint)) {
        reject_mint(lease.mint, "saved observation lease");
        continue;
      }
      Json saved = Json::object();
      for (const auto key : kept) {
        if (const auto found = lease.token.find(key); found != lease.token.end()) {
          saved[std::string(key)] = *found;
        }
      }
      TokenRecord record = token_from_json(saved);
      record.extras = Json();  // ill-typed leftovers of a damaged file are not kept
      record.mint = lease.mint;
      record.price_updated_at = 0;
      record.quote_validation_status = "awaiting";
      record.status = std::string(STATUS_RESTORED);
      tokens.put(std::move(record));
    }
  }
}

LiveMarket::~LiveMarket() {
  // The history worker and the stream thread may still be inside a request that ends in the
  // registry or the event list; they stop before any member is torn down.
  if (ohlcv) {
    ohlcv->stop();
  }
  if (helius_data) {
    helius_data->stop();
  }
  loop_signal.stop();
  std::lock_guard guard(threads_mutex_);
  for (auto& [name, thread] : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

// ---- settings -----------------------------------------------------------------------------

SharedSettings& LiveMarket::settings() const {
  if (settings_getter) {
    return settings_getter();
  }
  static SharedSettings empty;
  return empty;
}

SettingsGetter LiveMarket::settings_getter_proxy() const {
  return [this]() -> SharedSettings& { return settings(); };
}

// ---- events and copies --------------------------------------------------------------------

void LiveMarket::add_event(Json event) {
  std::lock_guard guard(lock);
  events.push_back(std::move(event));
  while (events.size() > MAX_MARKET_EVENTS) {
    events.pop_front();
  }
}

std::vector<Json> LiveMarket::recent_events(std::size_t count) const {
  std::lock_guard guard(lock);
  const std::size_t take = std::min(count, events.size());
  return std::vector<Json>(events.end() - static_cast<std::ptrdiff_t>(take), events.end());
}

std::optional<TokenRecord> LiveMarket::token_copy(std::string_view mint) const {
  std::lock_guard guard(lock);
  if (const auto* record = tokens.find(mint)) {
    return *record;
  }
  return std::nullopt;
}

std::vector<TokenRecord> LiveMarket::tokens_copy() const {
  std::lock_guard guard(lock);
  return std::vector<TokenRecord>(tokens.begin(), tokens.end());
}

void LiveMarket::reject_mint(std::string_view mint, std::string_view source) {
  const std::string shown = mint_excerpt(mint);
  add_event(Json{{"type", "rejected_mint"},
                 {"mint", shown},
                 {"source", std::string(source)},
                 {"ts", clock_->now_ms()},
                 {"message", "Ignored malformed mint address \"" + shown + "\" from " + std::string(source)}});
}

bool LiveMarket::helius_enabled() const { return helius_data && helius_data->enabled(); }

// ---- registration -------------------------------------------------------------------------

void LiveMarket::_remember(TokenRecord record, std::optional<int64_t> generation) {
  std::lock_guard guard(lock);
  if (!record.mint.empty() && !record.migration_observed_at) {
    if (const auto* existing = tokens.find(record.mint); existing && existing->migration_observed_at) {
      record.migration_observed_at = existing->migration_observed_at;
    }
  }
  if (record.mint.empty()) {
    return;
  }
  if (!is_valid_mint(record.mint)) {
    reject_mint(record.mint, "token registration");
    return;
  }
  if (generation && *generation != discovery_generation.load()) {
    return;
  }
  const int64_t now = clock_->now_ms();

  // A hidden record counts as no previous record. The previous record stays in the registry
  // until the new one replaces it, so a failing step below loses nothing.
  std::optional<TokenRecord> previous;
  if (const auto* existing = tokens.find(record.mint); existing && !existing->_discovery_hidden.value_or(false)) {
    previous = *existing;
  }

  if (!previous) {
    record._initial_price_pending = true;
    record._initial_lookup_at = 0.0;
  } else if (previous->_initial_price_pending.value_or(false)) {
    if (!record._initial_price_pending) {
      record._initial_price_pending = true;
    }
    if (!record._initial_lookup_at) {
      record._initial_lookup_at = previous->_initial_lookup_at.value_or(0.0);
    }
  }

  if (!record.discovered_at) {
    record.discovered_at = previous && previous->discovered_at ? *previous->discovered_at : now;
  }

  // A registration never replaces a live Helius price.
  if (previous && previous->helius_last_trade_at && now - *previous->helius_last_trade_at < 3000 &&
      helius_enabled()) {
    const auto carry = [](auto& target, const auto& source) {
      if (source) {
        target = source;
      }
    };
    carry(record.price, previous->price);
    carry(record.price_updated_at, previous->price_updated_at);
    carry(record.price_source, previous->price_source);
    carry(record.price_sol, previous->price_sol);
    carry(record.helius_trade_pool, previous->helius_trade_pool);
    carry(record.helius_last_trade_at, previous->helius_last_trade_at);
    carry(record.last_trade_ts, previous->last_trade_ts);
    carry(record.last_trade_side, previous->last_trade_side);
    carry(record.last_trade_sol, previous->last_trade_sol);
    carry(record.live_trade_provider, previous->live_trade_provider);
  }

  const std::string new_status(record.status ? trim(*record.status) : std::string_view());
  const std::string old_status(previous && previous->status ? trim(*previous->status) : std::string_view());
  if (previous && is_default_status(new_status) && !old_status.empty()) {
    record.status = previous->status;
    record.status_updated = previous->status_updated;
  } else if (new_status.empty() || new_status == "Waiting to send to Scout") {
    record.status = std::string(STATUS_AWAITING_SCOUT);
    record.status_updated = now;
  }
  if (!record.status_updated) {
    record.status_updated = now;
  }

  if (!record.volume_24h_usd) {
    record.volume_24h_usd = record.volume ? record.volume->get("h24").value_or(0.0) : 0.0;
  }

  if (previous) {
    const auto inherit = [](auto& target, const auto& source) {
      if (!target) {
        target = source;
      }
    };
    inherit(record.scout_checked_at, previous->scout_checked_at);
    inherit(record.scout_scope_eligible, previous->scout_scope_eligible);
    inherit(record.scout_scope_reason, previous->scout_scope_reason);
    inherit(record.scout_discovery_state, previous->scout_discovery_state);
    inherit(record.quality_eligible, previous->quality_eligible);
    inherit(record.quality_reason, previous->quality_reason);
  }

  if ((!record.scout_checked_at || record.scout_discovery_state == "awaiting_data") && scout_discovery_check_hook) {
    scout_discovery_check_hook(record);
  }

  TokenRecord& stored = tokens.put(std::move(record));

  if (volatile_watch && settings().flag("priority_entry_enabled", true)) {
    volatile_watch->observe(stored);
  }
  const std::string mint = stored.mint;
  history.try_emplace(mint);
  if (stored.price && *stored.price != 0.0 && record_price_hook) {
    record_price_hook(mint, *stored.price, stored.price_updated_at.value_or(now));
  }
}

// ---- discovery reset and research ---------------------------------------------------------

std::size_t LiveMarket::reset_discovery(const std::set<std::string, std::less<>>& protected_mints) {
  std::lock_guard guard(lock);
  std::vector<const TokenRecord*> visible;
  for (const auto& record : tokens) {
    if (!record._discovery_hidden.value_or(false)) {
      visible.push_back(&record);
    }
  }
  std::stable_sort(visible.begin(), visible.end(), [](const TokenRecord* a, const TokenRecord* b) {
    return a->discovered_at.value_or(0) < b->discovered_at.value_or(0);
  });

  discovery_generation.fetch_add(1);
  discovery_started_at = clock_->now_ms();

  std::unordered_set<std::string> queued(research_queue.begin(), research_queue.end());
  for (const auto* record : visible) {
    if (queued.insert(record->mint).second) {
      research_queue.push_back(record->mint);
    }
  }

  std::unordered_set<std::string> leased;
  if (observation_watchlist) {
    const double now_s = clock_->now_seconds();
    for (const auto& lease : observation_watchlist->leases()) {
      if (lease.until > now_s) {
        leased.insert(lease.mint);
      }
    }
  }
  const auto kept = [&](const std::string& mint) { return leased.count(mint) > 0 || protected_mints.count(mint) > 0; };

  TokenRegistry next;
  for (const auto& record : tokens) {
    if (!kept(record.mint)) {
      continue;
    }
    TokenRecord copy = record;
    if (leased.count(record.mint) > 0) {
      copy._discovery_hidden.reset();
    } else {
      copy._discovery_hidden = true;
    }
    next.put(std::move(copy));
  }
  const std::size_t count = visible.size();
  tokens = std::move(next);

  const auto filter = [&](auto& mapping) {
    for (auto it = mapping.begin(); it != mapping.end();) {
      it = kept(it->first) ? std::next(it) : mapping.erase(it);
    }
  };
  filter(history);
  filter(_candle_buffers);
  filter(trade_stats);
  for (auto it = _history_hydrated.begin(); it != _history_hydrated.end();) {
    it = kept(*it) ? std::next(it) : _history_hydrated.erase(it);
  }
  return count;
}

void LiveMarket::research_next_batch() {
  try {
    std::vector<std::string> batch;
    int64_t generation = 0;
    {
      std::lock_guard guard(lock);
      const double now = clock_->monotonic();
      if (now - _research_last < RESEARCH_SPACING_SECONDS || research_queue.empty()) {
        return;
      }
      _research_last = now;
      generation = discovery_generation.load();
      // Only registry mints are ever queued; anything else found here never reaches a URL.
      while (!research_queue.empty() && !is_valid_mint(research_queue.front())) {
        reject_mint(research_queue.front(), "research queue");
        research_queue.pop_front();
      }
      for (const auto& mint : research_queue) {
        if (batch.size() == RESEARCH_BATCH_SIZE) {
          break;
        }
        if (!is_valid_mint(mint)) {
          break;
        }
        batch.push_back(mint);
      }
      if (batch.empty()) {
        return;
      }
    }

    const Json reply = _fetch(dexscreener_url_ + std::string(DEX_BATCH_TOKENS) + join_mints(batch));
    std::unordered_map<std::string, Json> best;
    for (const auto& pair : reply_pairs(reply)) {
      const std::string address = base_address(pair);
      if (std::find(batch.begin(), batch.end(), address) == batch.end()) {
        continue;
      }
      const auto found = best.find(address);
      if (found == best.end()) {
        best.emplace(address, pair);
      } else if (pair_liquidity(pair) > pair_liquidity(found->second)) {
        found->second = pair;
      }
    }

    {
      std::lock_guard guard(lock);
      if (discovery_generation.load() != generation) {
        return;
      }
      for (std::size_t i = 0; i < batch.size() && !research_queue.empty(); ++i) {
        research_queue.pop_front();
      }
    }

    for (const auto& mint : batch) {
      std::lock_guard guard(lock);
      if (discovery_generation.load() != generation) {
        return;
      }
      const auto found = best.find(mint);
      if (found == best.end()) {
        continue;
      }
      const Json& pair = found->second;
      const Json& base = member(pair, "baseToken");
      TokenRecord record;
      record.mint = mint;
      record.symbol = text_at(base, "symbol").value_or("?");
      record.name = text_at(base, "name").value_or("Unknown token");
      record.price = number(member(pair, "priceUsd"));
      record.price_updated_at = clock_->now_ms();
      record.market_cap = number(member(pair, "marketCap"));
      record.liquidity = pair_liquidity(pair);
      record.volume = window_values(member(pair, "volume"));
      record.txns = window_txns(member(pair, "txns"));
      record.price_change = window_values(member(pair, "priceChange"));
      record.dex = text_at(pair, "dexId").value_or("Solana DEX");
      record.pair = text_at(pair, "pairAddress");
      record.url = text_at(pair, "url");
      record.image = text_at(member(pair, "info"), "imageUrl");
      record.status = std::string(STATUS_AWAITING_SCOUT);
      _remember(std::move(record), generation);
    }
  } catch (...) {
    // Research is best-effort: a failed fetch leaves the batch queued for the next call.
  }
}

// ---- search ---------------------------------------------------------------------------------

bool LiveMarket::_looks_like_mint(std::string_view text) {
  if (text.size() < 32 || text.size() > 50) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && std::isalnum(u) != 0;
  });
}

std::vector<TokenRecord> LiveMarket::search(std::string_view raw_query) {
  const std::string query(trim(raw_query));
  const bool mint_query = _looks_like_mint(query);
  std::vector<Json> pairs;
  if (mint_query) {
    if (!is_valid_mint(query)) {
      reject_mint(query, "token search");
    } else {
      try {
        pairs = reply_pairs(member(_fetch(dexscreener_url_ + std::string(DEX_TOKENS) + url_encode(query)), "pairs"));
      } catch (const std::exception&) {
        pairs.clear();  // an unknown or unreachable mint simply has no results
      }
    }
    return search_results(pairs, query, true, true);
  }
  pairs = reply_pairs(member(_fetch(dexscreener_url_ + std::string(DEX_SEARCH) + url_encode(query)), "pairs"));
  if (!pairs.empty()) {
    return search_results(pairs, query, false, true);
  }
  // DexScreener knows nothing: list the registry's own tokens that match.
  const std::string needle = lower(query);
  std::vector<Json> local;
  {
    std::lock_guard guard(lock);
    for (const auto& record : tokens) {
      if (contains_ignoring_case(record.symbol, needle) || contains_ignoring_case(record.name, needle) ||
          lower(record.mint).find(needle) != std::string::npos) {
        local.push_back(pseudo_pair(record));
      }
    }
  }
  return search_results(local, query, false, false);
}

std::vector<TokenRecord> LiveMarket::search_results(const std::vector<Json>& pairs, std::string_view query,
                                                    bool mint_query, bool register_results) {
  // The deepest Solana pool per base token, in order of first appearance.
  std::vector<std::string> order;
  std::unordered_map<std::string, const Json*> best;
  for (const auto& pair : pairs) {
    if (lower(text_at(pair, "chainId").value_or("")) != "solana") {
      continue;
    }
    const std::string address = base_address(pair);
    if (address.empty()) {
      continue;
    }
    if (!is_valid_mint(address)) {
      reject_mint(address, "DexScreener search");
      continue;
    }
    const auto found = best.find(address);
    if (found == best.end()) {
      best.emplace(address, &pair);
      order.push_back(address);
    } else if (pair_liquidity(pair) > pair_liquidity(*found->second)) {
      found->second = &pair;
    }
  }

  std::vector<TokenRecord> results;
  const int64_t now = clock_->now_ms();
  for (const auto& address : order) {
    if (mint_query && address != query) {
      continue;
    }
    TokenRecord result = result_from_pair(*best.at(address), now);
    if (register_results) {
      _remember(result);
    }
    results.push_back(std::move(result));
  }
  return results;
}

// ---- status ---------------------------------------------------------------------------------

void LiveMarket::set_status(std::string_view mint, std::string_view status) {
  if (mint.empty()) {
    return;
  }
  std::lock_guard guard(lock);
  if (auto* record = tokens.find(mint)) {
    record->status = std::string(status);
    record->status_updated = clock_->now_ms();
  }
}

// ---- fetching -------------------------------------------------------------------------------

Json LiveMarket::_fetch(const std::string& url) {
  RequestOptions options;
  options.user_agent = "Tavrin/2.0";
  options.connect_timeout = std::chrono::milliseconds(8000);
  options.timeout = std::chrono::milliseconds(8000);
  return http_->get_json(url, options);
}

// ---- threads --------------------------------------------------------------------------------

void LiveMarket::start_thread(const std::string& name, const MarketLoop& loop) {
  std::lock_guard guard(threads_mutex_);
  std::thread thread([this, loop] { loop(loop_signal); });
  if (name != "discovery" && name != "pump-socket") {
    // The system keeps 15 characters of a thread's name.
    pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
  }
  threads_.emplace_back(name, std::move(thread));
}

std::vector<std::string> LiveMarket::thread_names() const {
  std::lock_guard guard(threads_mutex_);
  std::vector<std::string> names;
  for (const auto& [name, thread] : threads_) {
    names.push_back(name);
  }
  return names;
}

void LiveMarket::start() {
  if (running.exchange(true)) {
    return;
  }
  if (ohlcv) {
    ohlcv->start();
  }
  if (helius_data) {
    helius_data->start();
  }
  if (held_position_quotes_loop) {
    start_thread("held-position-quotes", held_position_quotes_loop);
  }
  if (market_history_maintenance_loop) {
    start_thread("market-history-maintenance", market_history_maintenance_loop);
  }
  if (discovery_loop) {
    start_thread("discovery", discovery_loop);
  }
  if (!pump_socket_loop) {
    ws_last_error.set(
        "WebSocket client library is not installed; run the project installer to enable Pump launchpad "
        "discovery");
    return;
  }
  if (lower(env_->get_or("TAVRIN_PUMP_DISCOVERY_ENABLED", "true")) != "true") {
    ws_last_error.set(
        "Pump launchpad discovery is disabled by TAVRIN_PUMP_DISCOVERY_ENABLED; DexScreener discovery remains "
        "active");
    return;
  }
  start_thread("pump-socket", pump_socket_loop);
}

}  // namespace tavrin
