/*
 * Keeps the market's token records in arrival order with an index by mint, and feeds them from
 * saved leases, registrations, batched research and search. Provider pairs become records that go
 * through `remember`, which merges them with the previous record before `put` replaces it. One
 * recursive lock guards the shared state, so methods holding it may call others that take it
 * again; HTTP fetches run without it. `generation_` rises on a discovery reset, and work begun
 * under an older value is dropped. Long reads release the lock between slices and use the removal
 * count and generation to detect that their place is lost.
 */
#include "market_data/market_registry.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "market_data/dexscreener_reply.h"
#include "market_data/market_fetcher.h"
#include "market_data/market_interfaces.h"
#include "market_data/mint.h"
#include "market_data/provider_json.h"
#include "platform/clock.h"
#include "platform/json_text.h"
#include "platform/lock_handoff.h"
#include "platform/redact.h"
#include "trading_core/number.h"

namespace tavrin {

// ---- registry ---------------------------------------------------------------------------

TokenRecord* TokenRegistry::find(std::string_view mint) {
  // A mutable lookup counts as a write even if the caller changes nothing: the record is noted and
  // gets a new change stamp. Code that only reads should go through the const overload, or readers
  // of changes will see records that did not change.
  const auto found = index_.find(mint);
  if (found == index_.end()) {
    return nullptr;
  }
  // The note is taken while the record still carries its previous stamp; the new stamp follows.
  note_write(*found->second);
  found->second->change_stamp = next_change_stamp();
  return &*found->second;
}

const TokenRecord* TokenRegistry::find(std::string_view mint) const {
  const auto found = index_.find(mint);
  return found == index_.end() ? nullptr : &*found->second;
}

// Replaces any record of the same mint, and the new one goes to the end of the order. A
// replacement counts as a removal, so pointers and references to the old record end here. The
// returned reference stays good until this mint is erased or replaced or the registry is emptied,
// as list nodes do not move.
TokenRecord& TokenRegistry::put(TokenRecord record) {
  erase(record.mint);
  record.change_stamp = next_change_stamp();
  order_.push_back(std::move(record));
  auto last = std::prev(order_.end());
  index_.emplace(last->mint, last);
  // A record put here may carry any stamp (a copy taken after the note began): noted always.
  if (noting_) {
    note(*last);
  }
  return *last;
}

void TokenRegistry::note(const TokenRecord& record) {
  // More notes than records: rewrites come faster than the reader takes them, and a walk of
  // the registry costs the reader less than the note would.
  if (written_.size() > order_.size()) {
    // With 3 records, notes are stored while the list holds 0 to 3 entries; the fifth finds 4 and
    // ends the noting. The next `take_written` then returns false, which tells the reader to walk
    // everything.
    noting_ = false;
    written_.clear();
    return;
  }
  written_.push_back(&record);
}

// Hands over the records written since the previous call and starts a new note. False means the
// list cannot be relied on and comes back empty: noting was not under way, or a record was removed
// since, which could leave a dangling pointer among the notes. The pointers handed out are good
// only until the next removal.
bool TokenRegistry::take_written(std::vector<const TokenRecord*>& records) {
  const bool told = noting_ && removals_ == noted_removals_;
  records.clear();
  if (told) {
    records.swap(written_);
  }
  written_.clear();
  noting_ = true;
  // A fresh stamp marks where this note begins, so every record stamped later was written after
  // it.
  noted_after_ = next_change_stamp().value;
  noted_removals_ = removals_;
  return told;
}

bool TokenRegistry::erase(std::string_view mint) {
  const auto found = index_.find(mint);
  if (found == index_.end()) {
    return false;
  }
  // The mint is recorded as departed before its record and index entry go, because a walk under
  // way may still hold the address of its text.
  depart(found->first);
  order_.erase(found->second);
  index_.erase(found);
  ++removals_;
  return true;
}

// Opens a walk and returns its mark, the number of departures so far. Mints leaving from now on
// are numbered from that mark upwards and are held until `end_walk` gets the same mark. Each call
// needs exactly one matching `end_walk`, or departed mints pile up.
uint64_t TokenRegistry::begin_walk() const {
  walks_.push_back(departures_);
  return departures_;
}

void TokenRegistry::end_walk(uint64_t mark) const {
  // Walks begun with no departure between them share a mark, so only one entry is removed and the
  // others stay open.
  if (const auto found = std::find(walks_.begin(), walks_.end(), mark); found != walks_.end()) {
    walks_.erase(found);
  }
  // The mints that left before the oldest walk still under way began are no walk's.
  const uint64_t oldest = walks_.empty() ? departures_ : *std::min_element(walks_.begin(), walks_.end());
  // Departures are numbered in rising order, so dropping from the front is enough. For example,
  // with walks marked 5 and 8, ending the first frees departures 5 to 7 and keeps 8 onwards for
  // the second.
  while (!departed_.empty() && departed_.front().first < oldest) {
    departed_.pop_front();
  }
}

void TokenRegistry::depart(const Text& mint) {
  if (!walks_.empty()) {
    // Copying the `Text` shares its characters, so an address taken from the record's mint stays
    // readable after the record is gone. With no walk open nothing is held; only the count goes
    // up.
    departed_.emplace_back(departures_, mint);
  }
  ++departures_;
}

void TokenRegistry::replace(TokenRegistry next) {
  // The walks under way go on over the new records; the mints they met stay held.
  for (const auto& [mint, at] : index_) {
    depart(mint);
  }
  // The assignment below overwrites every member, including the walks, the held mints and the
  // departure count. They are set aside and put back, since open walks must still find their marks
  // and their mints. The removal count does come from `next`, so a walk must also compare the
  // discovery generation to notice a replacement.
  std::vector<uint64_t> walks = std::move(walks_);
  std::deque<std::pair<uint64_t, Text>> held = std::move(departed_);
  const uint64_t departures = departures_;
  *this = std::move(next);
  walks_ = std::move(walks);
  departed_ = std::move(held);
  departures_ = departures;
}

void TokenRegistry::clear() {
  for (const auto& [mint, at] : index_) {
    depart(mint);
  }
  // Each record counts as a removal, so a walk or a note under way sees that its iterators and
  // pointers are void.
  removals_ += order_.size();
  index_.clear();
  order_.clear();
}

namespace {

using provider_json::member;

// Returns a view into the caller's text, which must outlive it. The cast to unsigned char is
// needed because `std::isspace` is undefined for negative values, which bytes of non-ASCII text
// can be.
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

// Statuses that carry no verdict of their own: in `remember` an incoming one of these gives way to
// the status already stored.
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

// The record of a search result built from a (provider or pseudo) pair.
TokenRecord result_from_pair(const DexPair& pair, int64_t now) {
  TokenRecord record;
  record.mint = pair.base_address.value_or("");
  record.symbol = pair.base_symbol.value_or("?");
  record.name = pair.base_name ? pair.base_name : OptText(pair.base_symbol.value_or("Unknown"));
  const double price = pair.price_usd.value_or(0.0);
  record.price = price;
  record.price_source = price > 0 ? "dexscreener_priceUsd" : "unavailable";
  if (price > 0) {
    record.price_updated_at = now;
  }
  record.market_cap = pair.market_cap;
  record.fdv = pair.fdv;
  record.liquidity = pair.liquidity();
  record.pair_created_at = pair.pair_created_at;
  if (record.pair_created_at) {
    record.age_ms = now - *record.pair_created_at;
  }
  record.holders = pair.holders;
  record.url = pair.url;
  record.image = pair.image_url;
  record.txns = pair.txns.value_or(WindowTxns{});
  record.volume = pair.volume.value_or(WindowValues{});
  record.price_change = pair.price_change.value_or(WindowValues{});
  record.dex = pair.dex_id;
  record.pair = pair.pair_address;
  return record;
}

// A pair-shaped view of a registry record, for the local search fallback. The record's values
// pass the checks a provider's pass: texts count when non-empty, numbers when finite.
DexPair pseudo_pair(const TokenRecord& record) {
  // Dropping empty texts and non-finite numbers here lets the defaults of `result_from_pair` apply
  // to local records as they do to a provider's pairs.
  const auto text = [](const OptText& value) { return value && !value->empty() ? value : OptText(); };
  const auto finite = [](const std::optional<double>& value) {
    return value && std::isfinite(*value) ? value : std::nullopt;
  };
  const auto finite_windows = [](const std::optional<WindowValues>& windows) {
    WindowValues out;
    if (windows) {
      for (const auto& [window, value] : windows->entries) {
        if (std::isfinite(value)) {
          out.set(window, value);
        }
      }
    }
    return out;
  };
  DexPair pair;
  // `search_results` skips pairs of any other chain, so without this no local match would be
  // listed.
  pair.chain_id = "solana";
  pair.base_address = text(OptText(record.mint.str()));
  pair.base_symbol = text(record.symbol);
  pair.base_name = text(record.name);
  pair.price_usd = finite(record.price);
  pair.market_cap = finite(record.market_cap);
  pair.fdv = finite(record.fdv);
  pair.liquidity_usd = finite(record.liquidity);
  pair.pair_created_at = record.pair_created_at;
  pair.txns = record.txns.value_or(WindowTxns{});
  pair.volume = finite_windows(record.volume);
  pair.price_change = finite_windows(record.price_change);
  pair.dex_id = text(record.dex);
  pair.pair_address = text(record.pair);
  pair.image_url = text(record.image);
  return pair;
}

// The needle must already be lower case; only the haystack is lowered here. An absent haystack
// never matches, while an empty needle matches any present text.
bool contains_ignoring_case(const OptText& haystack, const std::string& needle_lower) {
  return haystack && lower_ascii(*haystack).find(needle_lower) != std::string::npos;
}

// The registry's start on its own clock, in nanoseconds: names this run of discovery.
std::string construction_epoch(const Clock& clock) { return std::to_string(clock.now_ms() * 1'000'000); }

}  // namespace

// ---- construction ------------------------------------------------------------------------

MarketRegistry::MarketRegistry(std::recursive_mutex& lock, const Clock& clock, const MarketFetcher& fetcher,
                               const ObservationLeases* leases, RegistrationSteps& steps)
    : lock_(lock), clock_(clock), fetcher_(fetcher), leases_(leases), steps_(steps), epoch_(construction_epoch(clock)) {
  // The start time is set before the restore, which puts records into the registry directly. None
  // of the registration steps is called during construction.
  started_at_ = clock_.now_ms();
  restore_leased_tokens();
}

void MarketRegistry::restore_leased_tokens() {
  // Tokens of unexpired observation leases come back with their saved fields; their price is
  // stale until a fresh quote arrives.
  if (leases_ != nullptr) {
    std::lock_guard guard(lock_);
    const double now_s = clock_.now_seconds();
    static constexpr std::string_view kept[] = {"mint", "symbol", "name", "price", "market_cap", "liquidity",
                                                "dex",  "pair",   "chain", "url",  "discovered_at"};
    for (const auto& lease : leases_->leases()) {
      // Written as a negated comparison so that an end time that is not a number is skipped too. A
      // lease that ends exactly now has already expired.
      if (!(lease.until > now_s) || !lease.token.is_object()) {
        continue;
      }
      if (!is_valid_mint(lease.mint)) {
        reject_mint(lease.mint, "saved observation lease");
        continue;
      }
      // Only the listed keys are copied, so state such as Scout verdicts or trade times in an old
      // snapshot does not come back.
      Json saved = Json::object();
      for (const auto key : kept) {
        if (const auto found = lease.token.find(key); found != lease.token.end()) {
          saved[std::string(key)] = *found;
        }
      }
      TokenRecord record = token_from_json(saved);
      record.clear_extras();  // ill-typed leftovers of a damaged file are not kept
      // The lease's own mint, checked above, overrides whatever the snapshot holds, so the index
      // key is a valid address.
      record.mint = lease.mint;
      // Zero makes the saved price look as old as possible, while the price itself stays available
      // for display.
      record.price_updated_at = 0;
      record.quote_validation_status = "awaiting";
      record.status = std::string(STATUS_RESTORED);
      records_.put(std::move(record));
    }
  }
}

// ---- events and copies --------------------------------------------------------------------

void MarketRegistry::add_event(Json event) {
  std::lock_guard guard(lock_);
  // The newest event goes to the back and the oldest fall off the front, so the list stays within
  // MAX_MARKET_EVENTS.
  events_.push_back(std::move(event));
  while (events_.size() > MAX_MARKET_EVENTS) {
    events_.pop_front();
  }
}

// Returns the newest `count` events, oldest first, or all of them when fewer are kept: asking for
// 50 of 20 gives 20.
std::vector<Json> MarketRegistry::recent_events(std::size_t count) const {
  std::lock_guard guard(lock_);
  const std::size_t take = std::min(count, events_.size());
  return std::vector<Json>(events_.end() - static_cast<std::ptrdiff_t>(take), events_.end());
}

std::optional<TokenRecord> MarketRegistry::token_copy(std::string_view mint) const {
  std::lock_guard guard(lock_);
  if (const auto* record = records_.find(mint)) {
    return *record;
  }
  return std::nullopt;
}

std::vector<TokenRecord> MarketRegistry::tokens_copy() const { return tokens_copy_if({}); }

// Copies the wanted records in registry order without one long hold: first the mints are listed,
// then records are copied 256 at a time, so 600 mints take holds of 256, 256 and 88. The result is
// not a picture of one instant. Records added after the listing are left out unless a reset forces
// a fresh copy. `keep` runs under the lock.
std::vector<TokenRecord> MarketRegistry::tokens_copy_if(const std::function<bool(const TokenRecord&)>& keep) const {
  constexpr std::size_t slice = 256;  // about 0.3 ms of copying per hold
  const auto wanted = [&](const TokenRecord& record) { return !keep || keep(record); };
  // Listing the mints is cheap (shared text); the copies are the costly part.
  std::vector<Text> mints;
  int64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    generation = generation_.load();
    mints.reserve(records_.size());
    for (const TokenRecord& record : records_) {
      if (wanted(record)) {
        mints.push_back(record.mint);
      }
    }
  }
  std::vector<TokenRecord> out;
  out.reserve(mints.size());
  bool sleepers = false;
  for (std::size_t from = 0; from < mints.size(); from += slice) {
    // Called between holds with what the last hold saw, so that threads waiting for the lock get a
    // turn before the next slice.
    let_sleepers_in(lock_, sleepers);
    std::lock_guard guard(lock_);
    if (generation_.load() != generation) {
      // The records were replaced meanwhile: the new ones, whole.
      out.clear();
      // A reset replaces every record, so mixing old copies with new ones would give a list that
      // never existed. This one hold covers the whole registry.
      for (const TokenRecord& record : records_) {
        if (wanted(record)) {
          out.push_back(record);
        }
      }
      return out;
    }
    const std::size_t to = std::min(mints.size(), from + slice);
    for (std::size_t i = from; i < to; ++i) {
      // Looked up again because the record may have left since the listing, and tested again
      // because it may no longer satisfy `keep`.
      const TokenRecord* record = records_.find(mints[i].str());
      if (record != nullptr && wanted(*record)) {
        out.push_back(*record);
      }
    }
    sleepers = lock_has_sleepers(lock_);
  }
  return out;
}

// Reads every record in one hold, so the records agree with each other, but other users of the
// lock wait for the whole pass. `read` must not add or remove records, and must not keep the
// reference.
void MarketRegistry::read_tokens(const std::function<void(const TokenRecord&)>& read) const {
  std::lock_guard guard(lock_);
  for (const TokenRecord& record : records_) {
    read(record);
  }
}

// Reads the registry in holds of 64 records, each mint at most once while mints stay in the
// registry. `read` runs under the lock and may change the registry through it, as the lock is
// recursive; that is why the place is checked after each call. Fields read in different slices may
// come from different moments.
void MarketRegistry::read_tokens_sliced(const std::function<void(const TokenRecord&)>& read) const {
  // A slice is a few dozen microseconds of reading: a reader that keeps a few fields of each
  // record spends 0.2 to 0.5 microseconds on one, but on a loaded host one slice in some
  // thousands takes ten times its usual length (a lost cache, a fault), and a waiter waits
  // for that whole slice.
  constexpr std::size_t slice = 64;
  // The walk keeps its place in the registry's order between holds; the place stays valid
  // while no record leaves (records arriving meanwhile are appended and read in turn). The
  // addresses of the mints met are kept for the rare pass that must go on another way: the
  // registry holds the mints of records that leave while the walk is under way, so each
  // address stays readable until the walk ends.
  std::vector<const std::string*> met;
  TokenRegistry::List::const_iterator at;
  uint64_t removals = 0;
  int64_t generation = 0;
  bool started = false;
  bool sleepers = false;
  std::size_t listed = 0;  // the registry's size at the first hold
  uint64_t walk = 0;       // the walk's mark (see `TokenRegistry::begin_walk`)
  try {
    while (true) {
      if (listed > met.capacity()) {
        // Laid out and touched between holds: filling fresh pages would fault them in under
        // the lock.
        const std::size_t kept = met.size();
        met.resize(listed);
        met.resize(kept);
      }
      let_sleepers_in(lock_, sleepers);
      std::lock_guard guard(lock_);
      // Either count alone would miss a case: an erase or replacement raises the removals but not
      // the generation, and a discovery reset swaps in a registry with its own removal count but
      // always raises the generation.
      const auto changed = [&] { return records_.removals() != removals || discovery_generation() != generation; };
      if (!started) {
        started = true;
        walk = records_.begin_walk();
        at = records_.begin();
        removals = records_.removals();
        generation = discovery_generation();
        listed = records_.size();
        // The first hold makes room for one slice at most; the rest is laid out before the second
        // hold, without the lock.
        met.reserve(std::min(listed, slice));
      }
      bool moved = changed();
      for (std::size_t n = 0; !moved && n < slice && at != records_.end(); ++n) {
        // Noted as met before `read` runs, so the record is not read again if `read` itself causes
        // a change.
        met.push_back(&at->mint.str());
        read(*at);
        moved = changed();
        // The iterator advances only when nothing left: if `read` removed this very record,
        // stepping from it would be undefined.
        if (!moved) {
          ++at;
        }
      }
      // The saved iterator may point to a freed node, so it is not used from here on.
      if (moved) {
        // Records left meanwhile (a discovery reset, a registration replacing a record): the
        // rest of the pass is the records whose mints it has not met yet, in this hold.
        std::unordered_set<std::string_view> seen;
        seen.reserve(met.size());
        for (const std::string* mint : met) {
          seen.insert(*mint);
        }
        for (const TokenRecord& record : records_) {
          if (!seen.contains(record.mint.str())) {
            read(record);
          }
        }
        records_.end_walk(walk);
        return;
      }
      if (at == records_.end()) {
        records_.end_walk(walk);
        return;
      }
      sleepers = lock_has_sleepers(lock_);
    }
  } catch (...) {
    // Unwinding has already released the slice's guard, so the lock is taken afresh. The walk is
    // closed even when `read` throws, or its mark would hold departed mints for good.
    if (started) {
      std::lock_guard guard(lock_);
      records_.end_walk(walk);
    }
    throw;
  }
}

// Leaves only an event in the log, with the address shortened by `mint_excerpt`. Callers may
// already hold the lock.
void MarketRegistry::reject_mint(std::string_view mint, std::string_view source) {
  const std::string shown = mint_excerpt(mint);
  add_event(Json{{"type", "rejected_mint"},
                 {"mint", shown},
                 {"source", std::string(source)},
                 {"ts", clock_.now_ms()},
                 {"message", "Ignored malformed mint address \"" + shown + "\" from " + std::string(source)}});
}

// ---- registration -------------------------------------------------------------------------

void MarketRegistry::remember(TokenRecord record, std::optional<int64_t> generation) {
  // The whole merge happens in one hold, so no other thread can change the previous record between
  // reading and replacing it. A `generation` is passed by work that began earlier, and a mismatch
  // drops the record; without one the record is always considered.
  std::lock_guard guard(lock_);
  if (!record.mint.empty() && !record.migration_observed_at) {
    // Looks at hidden records too, unlike the lookup further down, so a migration time once
    // observed survives a reset that hid the token.
    if (const auto* existing = std::as_const(records_).find(record.mint); existing && existing->migration_observed_at) {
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
  if (generation && *generation != generation_.load()) {
    return;
  }
  const int64_t now = clock_.now_ms();

  // A hidden record counts as no previous record. The previous record stays in the registry
  // until the new one replaces it, so a failing step below loses nothing.
  std::optional<TokenRecord> previous;
  if (const auto* existing = std::as_const(records_).find(record.mint); existing && !existing->_discovery_hidden.value_or(false)) {
    previous = *existing;
  }

  if (!previous) {
    // A token new to discovery waits for its first price, and a lookup time of 0 says none has
    // been tried.
    record._initial_price_pending = true;
    record._initial_lookup_at = 0.0;
  } else if (previous->_initial_price_pending.value_or(false)) {
    // While the previous record still waits, the new one goes on waiting unless its source set the
    // flag itself. The last lookup time comes along, so a re-registration does not restart the
    // lookups.
    if (!record._initial_price_pending) {
      record._initial_price_pending = true;
    }
    if (!record._initial_lookup_at) {
      record._initial_lookup_at = previous->_initial_lookup_at.value_or(0.0);
    }
  }

  if (!record.discovered_at) {
    // The first discovery time is kept across registrations; a record returning from hidden counts
    // as discovered now unless it brings its own time.
    record.discovered_at = previous && previous->discovered_at ? *previous->discovered_at : now;
  }

  // A registration never replaces a live Helius price.
  if (previous && previous->helius_last_trade_at && now - *previous->helius_last_trade_at < 3000 &&
      steps_.live_trade_prices_enabled()) {
    // Here the previous record wins wherever it has a value: a trade 2,999 ms old still holds its
    // price, one 3,000 ms old does not. Price, source and trade fields move together so that they
    // describe the same quote.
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
  // A default status never overwrites one already stored, and the stored update time comes with
  // it. For example, an empty status arriving over "Watching" leaves "Watching"; a non-default one
  // replaces it. With no previous status, "Sent to Scout" is kept as given.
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
    // The opposite direction of `carry`: the new record's own value wins and the previous one only
    // fills gaps.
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

  // Tested after the inheritance, so a token already checked is not checked again on every
  // registration, while one that lacked data is retried each time. The check runs before the
  // record enters the registry.
  if (!record.scout_checked_at || record.scout_discovery_state == "awaiting_data") {
    steps_.scout_discovery_check(record);
  }

  TokenRecord& stored = records_.put(std::move(record));

  // Runs under the lock on the stored record, with the same `now` that stamped it.
  steps_.registered(stored, now);
}


// ---- discovery reset and research ---------------------------------------------------------

std::size_t MarketRegistry::reset_discovery(const std::set<std::string, std::less<>>& protected_mints) {
  // Queues every visible token for research, then keeps only leased and protected records. Leased
  // ones stay visible; those only protected are kept but hidden. All of it is one hold, so readers
  // see the registry before or after the reset. Returns how many tokens were visible before it.
  std::lock_guard guard(lock_);
  std::vector<const TokenRecord*> visible;
  for (const auto& record : std::as_const(records_)) {
    if (!record._discovery_hidden.value_or(false)) {
      visible.push_back(&record);
    }
  }
  std::stable_sort(visible.begin(), visible.end(), [](const TokenRecord* a, const TokenRecord* b) {
    // Oldest discoveries are researched first; a record without a time counts as 0 and leads. The
    // sort is stable, so equal times keep the registry's order.
    return a->discovered_at.value_or(0) < b->discovered_at.value_or(0);
  });

  // From here on, registrations and research batches begun earlier no longer match and are
  // dropped, so they cannot bring back tokens the reset removed.
  generation_.fetch_add(1);
  started_at_ = clock_.now_ms();

  std::unordered_set<std::string> queued(research_queue_.begin(), research_queue_.end());
  for (const auto* record : visible) {
    // Tokens still queued from an earlier reset keep their place and are not queued twice.
    if (queued.insert(record->mint).second) {
      research_queue_.push_back(record->mint);
    }
  }

  std::unordered_set<std::string> leased;
  if (leases_ != nullptr) {
    const double now_s = clock_.now_seconds();
    for (const auto& lease : leases_->leases()) {
      if (lease.until > now_s) {
        leased.insert(lease.mint);
      }
    }
  }
  // Refers to the local lease set and the caller's set, so it is usable only during this call.
  const KeptMint kept = [&](const std::string& mint) { return leased.count(mint) > 0 || protected_mints.count(mint) > 0; };

  TokenRegistry next;
  for (const auto& record : std::as_const(records_)) {
    if (!kept(record.mint)) {
      continue;
    }
    TokenRecord copy = record;
    // The lease is tested first: a mint both leased and protected stays visible.
    if (leased.count(record.mint) > 0) {
      copy._discovery_hidden.reset();
    } else {
      copy._discovery_hidden = true;
    }
    next.put(std::move(copy));
  }
  const std::size_t count = visible.size();
  // The pointers in `visible` dangle after this; only their number is used.
  records_.replace(std::move(next));

  steps_.keep_only(kept);
  return count;
}

// Takes one batch from the front of the queue, fetches it without the lock and registers what came
// back. Each later hold checks the generation again, since a reset may have happened during the
// fetch.
void MarketRegistry::research_next_batch() {
  try {
    std::vector<std::string> batch;
    int64_t generation = 0;
    {
      std::lock_guard guard(lock_);
      const double now = clock_.monotonic();
      if (now - research_last_ < RESEARCH_SPACING_SECONDS || research_queue_.empty()) {
        return;
      }
      // Set before the fetch, so a failing provider is retried at the same spacing and not at
      // once.
      research_last_ = now;
      generation = generation_.load();
      // Only registry mints are ever queued; anything else found here never reaches a URL.
      while (!research_queue_.empty() && !is_valid_mint(research_queue_.front())) {
        reject_mint(research_queue_.front(), "research queue");
        research_queue_.pop_front();
      }
      for (const auto& mint : research_queue_) {
        if (batch.size() == RESEARCH_BATCH_SIZE) {
          break;
        }
        if (!is_valid_mint(mint)) {
          // Stopping here, and not skipping, keeps the batch an unbroken front part of the queue,
          // so removing `batch.size()` entries later removes exactly these mints. The bad entry
          // reaches the front in a later call and is rejected there.
          break;
        }
        batch.push_back(mint);
      }
      if (batch.empty()) {
        return;
      }
    }

    const Json reply = fetcher_.get(fetcher_.dexscreener_url() + std::string(DEX_BATCH_TOKENS) + join_mints(batch));
    std::unordered_map<std::string, DexPair> best;
    for (auto& pair : decode_dex_pairs(reply)) {
      const std::string address = pair.base_address.value_or("");
      // The reply may hold pairs of tokens that were not asked for; they are ignored.
      if (std::find(batch.begin(), batch.end(), address) == batch.end()) {
        continue;
      }
      const auto found = best.find(address);
      if (found == best.end()) {
        best.emplace(address, std::move(pair));
      } else if (pair.liquidity() > found->second.liquidity()) {
        found->second = std::move(pair);
      }
    }

    {
      std::lock_guard guard(lock_);
      if (generation_.load() != generation) {
        return;
      }
      // Removed only once the reply has been fetched and decoded. Mints without a pair in the
      // reply leave the queue too and are not asked for again.
      for (std::size_t i = 0; i < batch.size() && !research_queue_.empty(); ++i) {
        research_queue_.pop_front();
      }
    }

    for (const auto& mint : batch) {
      // One hold per mint lets other threads in between registrations; `remember` takes the lock
      // again inside it.
      std::lock_guard guard(lock_);
      if (generation_.load() != generation) {
        return;
      }
      const auto found = best.find(mint);
      if (found == best.end()) {
        continue;
      }
      const DexPair& pair = found->second;
      TokenRecord record;
      record.mint = mint;
      record.symbol = pair.base_symbol.value_or("?");
      record.name = pair.base_name.value_or("Unknown token");
      record.price = pair.price_usd.value_or(0.0);
      record.price_updated_at = clock_.now_ms();
      record.market_cap = pair.market_cap.value_or(0.0);
      record.liquidity = pair.liquidity();
      record.volume = pair.volume.value_or(WindowValues{});
      record.txns = pair.txns.value_or(WindowTxns{});
      record.price_change = pair.price_change.value_or(WindowValues{});
      record.dex = pair.dex_id.value_or("Solana DEX");
      record.pair = pair.pair_address;
      record.url = pair.url;
      record.image = pair.image_url;
      record.status = std::string(STATUS_AWAITING_SCOUT);
      remember(std::move(record), generation);
    }
  } catch (...) {
    // Research is best-effort: a failed fetch leaves the batch queued for the next call.
  }
}

// ---- search ---------------------------------------------------------------------------------

bool MarketRegistry::looks_like_mint(std::string_view text) {
  // A cheap test of shape, looser than `is_valid_mint`: 32 to 50 ASCII letters and digits. It
  // decides only whether a query is treated as an address or as words.
  if (text.size() < 32 || text.size() > 50) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x80 && std::isalnum(u) != 0;
  });
}

// An address is looked up directly, and its failures give an empty result. Words go to the text
// search, whose fetch errors reach the caller; when that yields no pairs, the registry is searched
// by symbol, name and mint. The lock is held only while local matches are copied.
std::vector<TokenRecord> MarketRegistry::search(std::string_view raw_query) {
  const std::string query(trim(raw_query));
  const bool mint_query = looks_like_mint(query);
  std::vector<DexPair> pairs;
  if (mint_query) {
    if (!is_valid_mint(query)) {
      reject_mint(query, "token search");
    } else {
      try {
        pairs = decode_dex_pairs(
            member(fetcher_.get(fetcher_.dexscreener_url() + std::string(DEX_TOKENS) + url_encode(query)), "pairs"));
      } catch (const std::exception&) {
        pairs.clear();  // an unknown or unreachable mint simply has no results
      }
    }
    return search_results(pairs, query, true, true);
  }
  pairs = decode_dex_pairs(
      member(fetcher_.get(fetcher_.dexscreener_url() + std::string(DEX_SEARCH) + url_encode(query)), "pairs"));
  if (!pairs.empty()) {
    return search_results(pairs, query, false, true);
  }
  // DexScreener knows nothing: list the registry's own tokens that match.
  const std::string needle = lower_ascii(query);
  std::vector<DexPair> local;
  {
    std::lock_guard guard(lock_);
    for (const auto& record : std::as_const(records_)) {
      if (contains_ignoring_case(record.symbol, needle) || contains_ignoring_case(record.name, needle) ||
          lower_ascii(record.mint).find(needle) != std::string::npos) {
        local.push_back(pseudo_pair(record));
      }
    }
  }
  // Not registered: these pairs were made from the registry's own records, and registering them
  // would replace fuller records with reduced copies.
  return search_results(local, query, false, false);
}

std::vector<TokenRecord> MarketRegistry::search_results(const std::vector<DexPair>& pairs, std::string_view query,
                                                    bool mint_query, bool register_results) {
  // The deepest Solana pool per base token, in order of first appearance.
  std::vector<std::string> order;
  // Points into `pairs`, which must stay unchanged while the results are built.
  std::unordered_map<std::string, const DexPair*> best;
  for (const auto& pair : pairs) {
    if (lower_ascii(pair.chain_id.value_or("")) != "solana") {
      continue;
    }
    const std::string address = pair.base_address.value_or("");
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
    } else if (pair.liquidity() > found->second->liquidity()) {
      found->second = &pair;
    }
  }

  std::vector<TokenRecord> results;
  const int64_t now = clock_.now_ms();
  for (const auto& address : order) {
    // For an address query only pools whose base token is that very address count; a pool may name
    // it merely as the other side of the pair.
    if (mint_query && address != query) {
      continue;
    }
    TokenRecord result = result_from_pair(*best.at(address), now);
    if (register_results) {
      // The registry gets a copy. The returned result keeps the provider's values, without what
      // `remember` merged in from the previous record.
      remember(result);
    }
    results.push_back(std::move(result));
  }
  return results;
}

// ---- status ---------------------------------------------------------------------------------

void MarketRegistry::set_status(std::string_view mint, std::string_view status) {
  // An empty or unknown mint changes nothing. The mutable `find` also stamps the record, so
  // readers of changes see the new status.
  if (mint.empty()) {
    return;
  }
  std::lock_guard guard(lock_);
  if (auto* record = records_.find(mint)) {
    record->status = std::string(status);
    record->status_updated = clock_.now_ms();
  }
}

std::vector<std::string> MarketRegistry::research_queue() const {
  std::lock_guard guard(lock_);
  return std::vector<std::string>(research_queue_.begin(), research_queue_.end());
}

// Takes the mints unchecked, so malformed entries can be queued to exercise the checks in
// `research_next_batch`.
void MarketRegistry::TEST_set_research_queue(const std::vector<std::string>& mints) {
  std::lock_guard guard(lock_);
  research_queue_.assign(mints.begin(), mints.end());
}

}  // namespace tavrin
