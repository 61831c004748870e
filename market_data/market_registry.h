// `MarketRegistry`: the market service's token registry. It holds the token records (mint ->
// record, in registration order), the discovery generations, the research queue and the
// market events, and implements registration (`remember`), discovery resets, research
// batches, token search and pipeline status texts. What a registration or a reset means for
// the rest of the service (the Scout's discovery check, the priority lists, quote recording,
// the per-mint price and trade state) it asks of the `RegistrationSteps` it is built with.
//
// Thread-safety: the registry owns no lock. It is guarded by the market lock
// (`LiveMarket::lock`, re-entrant), which the market service owns and passes in, because the
// same lock also guards the records' quote, candle and trade state kept by the other
// components, and one registration step reaches all of them. Operations without `_locked`
// take the lock themselves; `records_locked` needs it held by the caller, and the reference
// it gives is not kept across a release (a discovery reset replaces the records). The
// generation and its start time are atomics: read anywhere, changed only under the lock.
// Network calls never run under the lock. Lock order: platform/lock_order.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "market_data/dexscreener_reply.h"
#include "platform/json.h"
#include "trading_core/shared_text.h"
#include "trading_core/token_record.h"

namespace tavrin {

class Clock;
class MarketFetcher;
class ObservationLeases;

inline constexpr std::size_t MAX_MARKET_EVENTS = 200;
inline constexpr std::size_t RESEARCH_BATCH_SIZE = 30;
inline constexpr double RESEARCH_SPACING_SECONDS = 5.0;

// Status labels a registration treats as "no news".
inline constexpr std::string_view STATUS_AWAITING_SCOUT = "Awaiting Scout inspection";
inline constexpr std::string_view STATUS_RESTORED = "Restored observation; waiting for fresh data";

// The token records: mint -> record, iterated in registration order. Re-inserting a mint
// moves it to the end. Not thread-safe: used under the market lock only.
//
// Change stamps: every way to a record that allows writing it (`put`, the non-const `find`,
// the non-const iteration, which stamps each record it reaches) gives the record a new
// `change_stamp` before the caller sees it. Writers hold the market lock from that access to
// their last write, so a reader under the lock that finds a record's stamp as it kept it knows
// the record is as it was; readers use the const forms, which stamp nothing. A writing access
// that changes nothing only costs readers a closer look.
//
// Written records: once `take_written` has been called, the same writing accesses also note
// each record they reach the first time since the last call, so one reader that keeps a
// summary of every record (the idle-token check) can refresh just those instead of walking
// the whole registry.
class TokenRegistry {
 public:
  using List = std::list<TokenRecord>;
  class WriteIterator;

  // The non-const iteration: a list iterator that stamps the record it reaches.
  class WriteIterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = TokenRecord;
    using difference_type = std::ptrdiff_t;
    using pointer = TokenRecord*;
    using reference = TokenRecord&;

    WriteIterator() = default;
    WriteIterator(List::iterator at, TokenRegistry* owner) : at_(at), owner_(owner) {}
    TokenRecord& operator*() const {
      owner_->note_write(*at_);
      at_->change_stamp = next_change_stamp();
      return *at_;
    }
    TokenRecord* operator->() const { return &**this; }
    WriteIterator& operator++() {
      ++at_;
      return *this;
    }
    WriteIterator operator++(int) {
      WriteIterator before = *this;
      ++at_;
      return before;
    }
    WriteIterator& operator--() {
      --at_;
      return *this;
    }
    WriteIterator operator--(int) {
      WriteIterator before = *this;
      --at_;
      return before;
    }
    bool operator==(const WriteIterator& other) const { return at_ == other.at_; }
    // Read-only from here on.
    operator List::const_iterator() const { return at_; }

   private:
    List::iterator at_;
    TokenRegistry* owner_ = nullptr;
  };

  TokenRecord* find(std::string_view mint);
  const TokenRecord* find(std::string_view mint) const;
  bool contains(std::string_view mint) const { return find(mint) != nullptr; }
  // Stores `record` under its mint at the end of the order, replacing any record of that mint.
  TokenRecord& put(TokenRecord record);
  bool erase(std::string_view mint);
  void clear();
  // Takes `next`'s records in place of these (a discovery reset).
  void replace(TokenRegistry next);
  std::size_t size() const { return order_.size(); }
  // How many records have left the order (`erase`, `clear`, a replacing `put`) since
  // construction. Positions in the order stay valid, also across releases of the lock, while
  // it is unchanged.
  uint64_t removals() const { return removals_; }
  bool empty() const { return order_.empty(); }

  WriteIterator begin() { return WriteIterator(order_.begin(), this); }
  WriteIterator end() { return WriteIterator(order_.end(), this); }
  List::const_iterator begin() const { return order_.begin(); }
  List::const_iterator end() const { return order_.end(); }

  // Puts in `records` (emptied first) the records reached by a writing access since the
  // previous call, each once, and returns true; false when that cannot be told (the first
  // call, a record left the order meanwhile, or more were written than the note holds): then
  // any record may have changed. The pointers hold until a record leaves. One reader only:
  // each call starts the next note (and keeps `records`' room for it).
  bool take_written(std::vector<const TokenRecord*>& records);

  // A sliced walk of the records starts or ends (under the lock). While walks are under way,
  // the mints of the records that leave are held here, so that a walk may keep the addresses
  // of the mints it met, instead of a counted copy of each, across releases of the lock:
  // copying and dropping a mint's count for every record of every walk was a tenth of a walk.
  // A held mint is let go once every walk that began before it left has ended (walks of
  // several threads may overlap without end, so "when the last walk ends" would not do).
  // `begin_walk` gives the mark that the walk hands back to `end_walk`.
  uint64_t begin_walk() const;
  void end_walk(uint64_t mark) const;
  // How many mints are held for walks under way.
  std::size_t held_for_walks() const { return departed_.size(); }

 private:
  // Holds a leaving record's mint while a walk is under way.
  void depart(const Text& mint);
  // Called before a writing access stamps `record`: a stamp no newer than the note's start
  // means the record is not noted yet.
  void note_write(const TokenRecord& record) {
    if (noting_ && record.change_stamp.value <= noted_after_) {
      note(record);
    }
  }
  void note(const TokenRecord& record);

  List order_;
  std::unordered_map<Text, List::iterator, SharedTextHash, std::equal_to<>> index_;  // keys share the records' mints
  uint64_t removals_ = 0;
  // The note of written records; off until the first `take_written`.
  bool noting_ = false;
  uint64_t noted_after_ = 0;      // every stamp drawn after the note began is larger
  uint64_t noted_removals_ = 0;   // `removals_` when the note began
  std::vector<const TokenRecord*> written_;
  // The marks of the sliced walks under way, and the mints of the records that left while
  // one was, each with its number in the count of departures.
  mutable std::vector<uint64_t> walks_;
  mutable std::deque<std::pair<uint64_t, Text>> departed_;
  uint64_t departures_ = 0;
};

// Which mints a discovery reset keeps.
using KeptMint = std::function<bool(const std::string& mint)>;

// What registration and resets ask of the rest of the market service. Every call runs with
// the market lock held.
class RegistrationSteps {
 public:
  // Whether the Helius stream is on: a live Helius price then survives a registration.
  virtual bool live_trade_prices_enabled() const = 0;
  // The Scout's discovery check of a record about to be stored.
  virtual void scout_discovery_check(TokenRecord& record) = 0;
  // After a record is stored: the priority lists, the mint's price history, its price as a
  // quote (at `now_ms` when the record has no quote time).
  virtual void registered(const TokenRecord& stored, int64_t now_ms) = 0;
  // A reset keeps the per-mint state of the kept mints only.
  virtual void keep_only(const KeptMint& kept) = 0;

 protected:
  ~RegistrationSteps() = default;
};

class MarketRegistry {
 public:
  // `lock` is the market lock; `leases` may be null (no observation leases take part). All
  // must outlive the registry. Restores the tokens of the unexpired leases.
  MarketRegistry(std::recursive_mutex& lock, const Clock& clock, const MarketFetcher& fetcher,
                 const ObservationLeases* leases, RegistrationSteps& steps);
  MarketRegistry(const MarketRegistry&) = delete;
  MarketRegistry& operator=(const MarketRegistry&) = delete;

  // Registers a token: the one path by which records enter the registry. A registration
  // replaces the mint's record (carrying over what must survive) and moves it to the end.
  // With a generation that is no longer current nothing happens. A mint that is not a
  // well-formed base58 address is refused with a "rejected_mint" market event.
  void remember(TokenRecord record, std::optional<int64_t> generation = std::nullopt);

  // Starts a new discovery generation: visible tokens are queued for research, only the
  // protected and leased mints keep their records (protected ones hidden). Returns the number
  // of tokens that were visible before.
  std::size_t reset_discovery(const std::set<std::string, std::less<>>& protected_mints = {});

  // One research batch (at most 30 queued mints, at most once per 5 s). Never raises.
  void research_next_batch();

  // Looks a query up on DexScreener (a mint, or free text) and registers the provider's
  // results; free text that DexScreener does not know falls back to the registry. A failed
  // free-text search raises the fetch error; a failed mint look-up gives no results.
  std::vector<TokenRecord> search(std::string_view query);

  // Mint-shaped text: 32 to 50 characters, letters and digits only.
  static bool looks_like_mint(std::string_view text);

  // Pipeline status of a registered token; unknown and empty mints are ignored.
  void set_status(std::string_view mint, std::string_view status);

  std::optional<TokenRecord> token_copy(std::string_view mint) const;
  // Copies of the records in registration order (`tokens_copy_if`: only those that `keep`
  // accepts; it runs under the lock, so it only reads the record). The copies are made in
  // slices with the lock released between them, so quotes never wait for a whole registry:
  // each copy is a consistent record, a record that left the registry in between is skipped,
  // and a discovery reset in between makes the copy start over in one hold.
  std::vector<TokenRecord> tokens_copy() const;
  std::vector<TokenRecord> tokens_copy_if(const std::function<bool(const TokenRecord&)>& keep) const;
  // Runs `read` for every record in registration order, in one hold of the lock: it only
  // reads the record and takes what it keeps (shared parts cost no copy).
  void read_tokens(const std::function<void(const TokenRecord&)>& read) const;
  // The same walk a slice of 64 records per hold of the lock, for passes over the whole
  // registry that must not stall its other users. A record that arrives meanwhile is read in
  // turn; once a record left (a reset or a replacing registration) the rest is read in one
  // hold, each mint not met yet once. Not one frozen snapshot: a record that leaves or
  // arrives between slices may be missed or included.
  void read_tokens_sliced(const std::function<void(const TokenRecord&)>& read) const;

  // The newest `count` market events, oldest first.
  std::vector<Json> recent_events(std::size_t count = MAX_MARKET_EVENTS) const;
  // Appends a market event and keeps the newest 200.
  void add_event(Json event);
  // The "rejected_mint" event for a malformed mint from `source`.
  void reject_mint(std::string_view mint, std::string_view source);

  int64_t discovery_generation() const { return generation_.load(); }
  int64_t discovery_started_at() const { return started_at_.load(); }
  // Names this registry instance across restarts (the construction time in nanoseconds).
  const std::string& discovery_epoch() const { return epoch_; }

  // A copy of the research queue, head first.
  std::vector<std::string> research_queue() const;
  // Replaces the research queue (tests set up a queue without a reset this way).
  void TEST_set_research_queue(const std::vector<std::string>& mints);

  // The records themselves; the market lock must be held.
  TokenRegistry& records_locked() { return records_; }
  const TokenRegistry& records_locked() const { return records_; }

 private:
  void restore_leased_tokens();
  std::vector<TokenRecord> search_results(const std::vector<DexPair>& pairs, std::string_view query, bool mint_query,
                                          bool register_results);

  std::recursive_mutex& lock_;
  const Clock& clock_;
  const MarketFetcher& fetcher_;
  const ObservationLeases* leases_;
  RegistrationSteps& steps_;
  const std::string epoch_;

  // Read without the lock, changed under it.
  std::atomic<int64_t> generation_{0};
  std::atomic<int64_t> started_at_{0};

  // State below is guarded by the market lock.
  TokenRegistry records_;
  std::deque<std::string> research_queue_;
  double research_last_ = 0.0;  // monotonic seconds
  std::deque<Json> events_;
};

}  // namespace tavrin
