/*
 * Decides whether an incoming price for a mint may replace the one held, and whether a token's
 * quote supports an entry. `review` files each usable, in-order quote as its feed family's newest,
 * then accepts it or, when it jumps too far, parks it as pending until another family or a steady
 * repeat backs it. `conflict` and the accessors read the same per-mint entry, and cached places
 * are checked against epochs raised when entries come and go. The free functions further down
 * judge a token record and price history without that table. Times come from the callers in
 * milliseconds, and nothing here locks a validator's state.
 */
#include "trading_core/quote_validation.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <atomic>
#include <deque>
#include <unordered_map>

#include "trading_core/number.h"

namespace tavrin {

namespace {

// Windows and tolerances of the review, all on quote times (ms) and price ratios.
constexpr double kSameFeedWindowMs = 30000.0;
// Exceeding this counts only within kSameFeedWindowMs: with 1.00 held, 1.30 from the same feed 20
// s later is suspicious (0.30), while the same price 31 s later is accepted at once.
constexpr double kSameFeedJump = 0.25;
// Applies when the family or pool changes, however long ago the held quote was: 1.12 against a
// held 1.00 needs support, though the same feed may move that far freely.
constexpr double kSwitchJump = 0.10;
constexpr double kCorroborationWindowMs = 10000.0;
constexpr double kAgreement = 0.05;
// Shared by `review` and `conflict`, so both drop a pending quote at the same age; at exactly
// 15000 ms it is still alive.
constexpr double kPendingLifetimeMs = 15000.0;
constexpr double kStableMinMs = 1000.0;
constexpr double kTakeOverAgeMs = 15000.0;
constexpr double kDisagreementWindowMs = 15000.0;
constexpr double kDisagreement = 0.10;

// Not symmetric: 2.0 against 1.0 gives 1.0, but 1.0 against 2.0 gives 0.5, so the argument order
// matters. `reference` must not be zero; callers pass stored prices, which were checked to be
// positive before storing.
double relative_change(double price, double reference) { return std::abs(price / reference - 1.0); }

// Text kept inline up to 46 bytes (every base58 address fits), on the heap beyond, so the
// validator's per-mint state needs no allocation for mints and pools.
class CompactText {
 public:
  // Tied to the layout of `bytes_`: the size byte and the heap flag follow directly after the
  // inline text, so this cannot grow alone.
  static constexpr std::size_t kInline = 46;

  // All zero bytes mean an empty inline text. The other constructors start from this state because
  // `assign` and `release` read the heap flag first.
  CompactText() noexcept { std::memset(bytes_, 0, sizeof bytes_); }
  explicit CompactText(std::string_view text) : CompactText() { assign(text); }
  CompactText(const CompactText& other) : CompactText() { assign(other.view()); }
  CompactText(CompactText&& other) noexcept : CompactText() { take(other); }
  CompactText& operator=(const CompactText& other) {
    if (this != &other) {
      assign(other.view());
    }
    return *this;
  }
  CompactText& operator=(CompactText&& other) noexcept {
    // Without this test a self-move would free the block and then copy back zeroed bytes, losing
    // the text.
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~CompactText() { release(); }

  void assign(std::string_view text) {
    if (text.size() <= kInline) {
      char copy[kInline];
      std::memcpy(copy, text.data(), text.size());  // `text` may live in our own heap block
      release();
      std::memcpy(bytes_, copy, text.size());
      bytes_[kSizeAt] = static_cast<char>(text.size());
      return;
    }
    // A text held inline gives a capacity of 0 here, so a long text then allocates.
    Heap heap = on_heap() ? heap_part() : Heap{};
    if (heap.capacity < text.size()) {
      // The new block is filled before the old one is freed, as `text` may point into the old one;
      // if the allocation throws, the current text is still whole.
      char* fresh = new char[text.size()];
      std::memcpy(fresh, text.data(), text.size());
      release();
      heap = Heap{fresh, text.size(), text.size()};
    } else {
      // The block is reused when large enough, and `text` may overlap it, hence memmove. A 60-byte
      // block taking 50 bytes keeps capacity 60; a later text of 46 bytes or fewer frees it.
      std::memmove(heap.data, text.data(), text.size());
      heap.size = text.size();
    }
    std::memcpy(bytes_, &heap, sizeof heap);
    bytes_[kFlagAt] = 1;
  }

  std::string_view view() const noexcept {
    if (on_heap()) {
      const Heap heap = heap_part();
      return {heap.data, heap.size};
    }
    return {bytes_, static_cast<std::size_t>(static_cast<unsigned char>(bytes_[kSizeAt]))};
  }

  // Counts the allocated capacity, not the text length, as a reused block can be larger than its
  // text.
  std::size_t heap_bytes() const noexcept { return on_heap() ? heap_part().capacity : 0; }

 private:
  // Copied in and out of the front of `bytes_` with memcpy, so the char array is never accessed as
  // a Heap object. It must stay small enough not to reach the size and flag bytes.
  struct Heap {
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  static constexpr std::size_t kSizeAt = 46;
  static constexpr std::size_t kFlagAt = 47;

  bool on_heap() const noexcept { return bytes_[kFlagAt] != 0; }
  Heap heap_part() const noexcept {
    Heap heap;
    std::memcpy(&heap, bytes_, sizeof heap);
    return heap;
  }
  // Leaves a valid empty text, so a second call frees nothing.
  void release() noexcept {
    if (on_heap()) {
      delete[] heap_part().data;
    }
    std::memset(bytes_, 0, sizeof bytes_);
  }
  // Moves ownership by copying the raw bytes and zeroing the source, so one object alone frees the
  // block. The target must have been released first, or its own block would leak.
  void take(CompactText& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    std::memset(other.bytes_, 0, sizeof other.bytes_);
  }

  alignas(8) char bytes_[48];
};

// Lets both maps be searched with a string_view, without building a key. Every key type is hashed
// through its view, so a stored CompactText and the plain text looked up give the same hash;
// TextEqual must follow the same rule.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  std::size_t operator()(const CompactText& text) const noexcept { return (*this)(text.view()); }
};

struct TextEqual {
  using is_transparent = void;
  static std::string_view of(std::string_view text) { return text; }
  static std::string_view of(const CompactText& text) { return text.view(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return of(a) == of(b);
  }
};

// `source` and `family` are indexes into State's `sources`, so a stored quote has meaning only
// within its own validator.
struct StoredQuote {
  double price = 0.0;
  double timestamp = 0.0;
  uint32_t source = 0;
  uint32_t family = 0;
  CompactText pool;

  // Reuses the slot's pool text, so repeated quotes for a long pool address need no new block once
  // it is large enough.
  void set(double p, double t, uint32_t s, uint32_t f, std::string_view pool_text) {
    price = p;
    timestamp = t;
    source = s;
    family = f;
    pool.assign(pool_text);
  }
};

// Everything the validator knows about one mint. Three families cover the feeds that exist;
// a mint quoted by more spills into `latest_more`.
struct MintQuotes {
  StoredQuote accepted;
  // Holds old values once `has_pending` is false; clearing the flag is the whole removal, so test
  // it before reading this.
  StoredQuote pending;
  // One slot per family, in order of first appearance. Only the first `latest_count` are in use,
  // and slots are not freed until the whole entry goes.
  std::array<StoredQuote, 3> latest_inline;
  std::vector<StoredQuote> latest_more;
  uint8_t latest_count = 0;
  // Raised (from the process-wide epoch counter) with every change of `accepted`.
  uint64_t accepted_revision = 0;
  bool has_accepted = false;
  bool has_pending = false;

  // The pointer lasts until the next `add_latest`, which may move the quotes in `latest_more`.
  StoredQuote* find_latest(uint32_t family) {
    for (uint8_t i = 0; i < latest_count; ++i) {
      if (latest_inline[i].family == family) {
        return &latest_inline[i];
      }
    }
    for (StoredQuote& quote : latest_more) {
      if (quote.family == family) {
        return &quote;
      }
    }
    return nullptr;
  }

  // Does not look for an existing slot: call it only after `find_latest` returned null and set the
  // family straight away, or a family would hold two slots.
  StoredQuote& add_latest() {
    if (latest_count < latest_inline.size()) {
      return latest_inline[latest_count++];
    }
    return latest_more.emplace_back();
  }

  // Stops at the first quote for which `fn` returns true; an `fn` that returns false throughout
  // turns this into a visit of every family, as `latest` does.
  template <class Fn>
  bool any_latest(Fn&& fn) const {
    for (uint8_t i = 0; i < latest_count; ++i) {
      if (fn(latest_inline[i])) {
        return true;
      }
    }
    for (const StoredQuote& quote : latest_more) {
      if (fn(quote)) {
        return true;
      }
    }
    return false;
  }
};

struct SourceName {
  std::string name;
  uint32_t family = 0;
};

// Writes the shortest digits that read back as the same double, independent of locale: 2.5 gives
// "2.5" and 15.0 gives "15".
std::string shortest_number(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// For example, 15000 gives "entry needs an accepted quote within 15 seconds".
std::string quote_age_reason(int64_t max_age_ms) {
  return "entry needs an accepted quote within " + shortest_number(static_cast<double>(max_age_ms) / 1000.0) +
         " seconds";
}

// A numeric field of a token: the typed value, else a value of another type kept in
// `extras`, read leniently; 0 when absent or unreadable.
template <class T>
double token_number(const TokenRecord& token, const std::optional<T>& typed, std::string_view key) {
  // A typed value that is not finite gives 0 here; `extras` is consulted only when the typed
  // member is absent.
  if (typed) {
    return finite_or_zero(static_cast<double>(*typed));
  }
  return number(token.extra(key));
}

}  // namespace

// Feeds grouped here count as one voice: they share a newest-quote slot and cannot corroborate one
// another. Any other source is its own family, and a family name maps to itself, which ends the
// recursion in `intern`.
std::string_view source_family(std::string_view source) {
  if (source == SOURCE_PUMPPORTAL_TRADE || source == SOURCE_PUMP_BONDING_CURVE || source == SOURCE_HELIUS_TRADE) {
    return FAMILY_PUMPPORTAL;
  }
  return source;
}

// ---- validator state ----

namespace {
// Table epochs are drawn from one counter for the whole process, so a place found in one
// validator's table never passes for a place in another's.
uint64_t next_table_epoch() {
  // The first value handed out is 1, which leaves 0 free to mean that no quote is accepted.
  // Accepted revisions draw from this counter too, so a mint forgotten and added again never
  // repeats an earlier revision.
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}
}  // namespace

struct QuoteValidator::State {
  std::deque<SourceName> sources;  // a deque: `last_source_name` views into it
  std::unordered_map<std::string, uint32_t, TextHash, TextEqual> source_ids;
  std::unordered_map<CompactText, MintQuotes, TextHash, TextEqual> mints;
  uint32_t dexscreener = 0;
  uint32_t helius = 0;
  // One-entry cache: consecutive quotes mostly come from the same feed.
  std::string_view last_source_name;
  uint32_t last_source = 0;
  // Raised when a mint's entry is added (`added`) or removed (`removed`): entries are nodes of
  // `mints`, so a pointer to one stays valid until an entry is removed.
  uint64_t added = next_table_epoch();
  uint64_t removed = next_table_epoch();

  // Registers the known feeds up front and keeps the two ids that `review` compares against, so
  // its special cases are integer tests.
  State() {
    for (std::string_view name : {SOURCE_OBSERVED, SOURCE_DEXSCREENER, FAMILY_PUMPPORTAL, SOURCE_PUMPPORTAL_TRADE,
                                  SOURCE_PUMP_BONDING_CURVE, SOURCE_HELIUS_TRADE}) {
      intern(name);
    }
    dexscreener = intern(SOURCE_DEXSCREENER);
    helius = intern(SOURCE_HELIUS_TRADE);
  }

  // Source names are the code's own feed labels, so this table stays a handful of entries.
  uint32_t intern(std::string_view name) {
    // The emptiness test matters for an empty name before anything is registered: it would equal
    // the initial cached name and return an id with no entry behind it.
    if (name == last_source_name && !sources.empty()) {
      return last_source;
    }
    uint32_t id = 0;
    const auto found = source_ids.find(name);
    if (found != source_ids.end()) {
      id = found->second;
    } else {
      id = static_cast<uint32_t>(sources.size());
      const std::string_view family_name = source_family(name);
      uint32_t family = id;
      // The family is registered first and takes the next index, so the id for this name is read
      // again afterwards. With 7 sources and an unknown family, the family becomes 7 and this name
      // 8.
      if (family_name != name) {
        family = intern(family_name);
        id = static_cast<uint32_t>(sources.size());
      }
      sources.push_back(SourceName{std::string(name), family});
      source_ids.emplace(std::string(name), id);
    }
    // Views the stored name, not the caller's text, which may be gone by the next call.
    last_source_name = sources[id].name;
    last_source = id;
    return id;
  }

  MintQuotes* find(std::string_view mint) {
    const auto found = mints.find(mint);
    return found == mints.end() ? nullptr : &found->second;
  }
  const MintQuotes* find(std::string_view mint) const {
    const auto found = mints.find(mint);
    return found == mints.end() ? nullptr : &found->second;
  }
  // Only a real insertion raises `added`; that tells readers who cached "not found" to look again.
  MintQuotes& find_or_add(std::string_view mint) {
    if (MintQuotes* quotes = find(mint)) {
      return *quotes;
    }
    added = next_table_epoch();
    return mints.emplace(CompactText(mint), MintQuotes{}).first->second;
  }

  // Copies the texts, so the result outlives later changes to the entry.
  AcceptedQuote public_quote(const StoredQuote& quote) const {
    AcceptedQuote out;
    out.price = quote.price;
    out.timestamp = quote.timestamp;
    out.source = sources[quote.source].name;
    out.pool = std::string(quote.pool.view());
    return out;
  }
};

QuoteValidator::QuoteValidator() : state_(std::make_unique<State>()) {}
QuoteValidator::~QuoteValidator() = default;
QuoteValidator::QuoteValidator(QuoteValidator&&) noexcept = default;
QuoteValidator& QuoteValidator::operator=(QuoteValidator&&) noexcept = default;

QuoteReview QuoteValidator::review(std::string_view mint, double price, double stamp, std::string_view source,
                                   std::string_view pool) {
  // Non-finite input becomes 0 and is refused below, before the table is touched, so an invalid
  // quote leaves no entry behind.
  price = finite_or_zero(price);
  stamp = finite_or_zero(stamp);
  if (price <= 0.0 || stamp <= 0.0) {
    return {false, REASON_INVALID_QUOTE};
  }
  if (source.empty()) {
    source = SOURCE_OBSERVED;
  }
  State& s = *state_;
  const uint32_t source_id = s.intern(source);
  const uint32_t family = s.sources[source_id].family;
  MintQuotes& quotes = s.find_or_add(mint);

  // An equal time passes here and in the family test below, so two quotes in the same millisecond
  // are both judged.
  if (quotes.has_accepted && stamp < quotes.accepted.timestamp) {
    return {false, REASON_OUT_OF_ORDER_QUOTE};
  }
  StoredQuote* family_latest = quotes.find_latest(family);
  if (family_latest != nullptr && stamp < family_latest->timestamp) {
    return {false, REASON_OUT_OF_ORDER_QUOTE};
  }
  // Recorded before the jump test: a refused quote still is its family's newest word.
  if (family_latest == nullptr) {
    family_latest = &quotes.add_latest();
  }
  family_latest->set(price, stamp, source_id, family, pool);

  // Any acceptance drops the pending quote, even one from another feed, since it was suspicious
  // only against the price now replaced.
  const auto accept = [&]() -> QuoteReview {
    quotes.accepted.set(price, stamp, source_id, family, pool);
    quotes.accepted_revision = next_table_epoch();
    quotes.has_accepted = true;
    quotes.has_pending = false;
    return {true, REASON_VALIDATED_QUOTE};
  };
  if (!quotes.has_accepted) {
    return accept();
  }

  // A reference into the entry, not a copy: `accept` overwrites it, so nothing may read it as the
  // old quote afterwards.
  const StoredQuote& held = quotes.accepted;
  const double change = relative_change(price, held.price);
  const std::string_view held_pool = held.pool.view();
  // A pool change counts only when both pools are known; a quote without a pool is not a switch by
  // itself.
  const bool switched = family != held.family || (!pool.empty() && !held_pool.empty() && pool != held_pool);
  const double since_accepted = stamp - held.timestamp;
  const bool suspicious =
      switched ? change > kSwitchJump : (since_accepted <= kSameFeedWindowMs && change > kSameFeedJump);
  if (!suspicious) {
    return accept();
  }

  // The quote's own family must be left out: this quote was just recorded there and would confirm
  // itself. One other family within 5% and at most 10 s older is enough, even if its own quote was
  // refused.
  const bool corroborated = quotes.any_latest([&](const StoredQuote& other) {
    const double age = stamp - other.timestamp;
    return other.family != family && age >= 0.0 && age <= kCorroborationWindowMs &&
           relative_change(price, other.price) <= kAgreement;
  });

  // Expiry comes before the repeat tests, so an expired quote cannot help this one and is replaced
  // if this one is refused too.
  if (quotes.has_pending) {
    const double age = stamp - quotes.pending.timestamp;
    if (age > kPendingLifetimeMs || age < 0.0) {
      quotes.has_pending = false;
    }
  }
  const StoredQuote& waiting = quotes.pending;
  // Compares the exact source, not the family, so two feeds of one family cannot confirm each
  // other's jump.
  const bool same_feed_as_pending =
      quotes.has_pending && waiting.source == source_id && waiting.pool.view() == pool;
  const bool near_pending = quotes.has_pending && relative_change(price, waiting.price) <= kAgreement;
  const double pending_age = stamp - waiting.timestamp;
  // Example: 1.00 is held and 1.30 from the same feed becomes pending at 10000 ms. A 1.31 at 10500
  // is only 500 ms later and is refused; another at 11000 reaches 1000 ms and is stable.
  const bool stable =
      same_feed_as_pending && near_pending && pending_age >= kStableMinMs && pending_age <= kPendingLifetimeMs;

  bool confirmed = false;
  if (!switched) {
    // A Helius trade can be corroborated by another feed but never confirms itself.
    confirmed = stable && source_id != s.helius;
  } else if (source_id == s.dexscreener && since_accepted > kTakeOverAgeMs && stable) {
    // A switch confirms itself only for this one feed, after the held quote is over 15 s old, and
    // when no other family's recent quote differs by more than 10%. Any other switch needs
    // corroboration.
    const bool disagreed = quotes.any_latest([&](const StoredQuote& other) {
      const double age = stamp - other.timestamp;
      return other.family != family && age >= 0.0 && age <= kDisagreementWindowMs &&
             relative_change(price, other.price) > kDisagreement;
    });
    confirmed = !disagreed;
  }

  if (!corroborated && !confirmed) {
    // Keep an equivalent pending quote with its earlier time, so a later repeat can be stable.
    if (!(same_feed_as_pending && near_pending)) {
      // A different feed, pool or price level restarts the wait from this quote's time.
      quotes.pending.set(price, stamp, source_id, family, pool);
      quotes.has_pending = true;
    }
    return {false, REASON_INCONSISTENT_QUOTE};
  }
  return accept();
}

// Not a pure read: it also drops an expired pending quote. A mint without an accepted quote has
// nothing to conflict with and gives false.
bool QuoteValidator::conflict(std::string_view mint, double now_ms) {
  MintQuotes* quotes = state_->find(mint);
  if (quotes == nullptr || !quotes->has_accepted) {
    return false;
  }
  if (quotes->has_pending && now_ms - quotes->pending.timestamp > kPendingLifetimeMs) {
    quotes->has_pending = false;
  }
  const double accepted_price = quotes->accepted.price;
  // Includes the accepted quote's own family, whose newest quote may be a refused jump. With 1.00
  // accepted, a 1.30 seen within the last 15 s is a conflict even after the pending quote is gone.
  const bool disagreed = quotes->any_latest([&](const StoredQuote& other) {
    const double age = now_ms - other.timestamp;
    return age >= 0.0 && age <= kDisagreementWindowMs && relative_change(other.price, accepted_price) > kDisagreement;
  });
  return disagreed || quotes->has_pending;
}

// Sets a starting reference without the jump tests and never replaces an accepted quote. It is not
// filed as a family's newest, so it cannot corroborate or contradict later quotes; `review` only
// measures against it.
bool QuoteValidator::seed_accepted(std::string_view mint, double price, double timestamp, std::string_view source,
                                   std::string_view pool) {
  price = finite_or_zero(price);
  timestamp = finite_or_zero(timestamp);
  if (price <= 0.0 || timestamp <= 0.0) {
    return false;
  }
  if (const MintQuotes* existing = state_->find(mint); existing != nullptr && existing->has_accepted) {
    return false;
  }
  if (source.empty()) {
    source = SOURCE_OBSERVED;
  }
  const uint32_t source_id = state_->intern(source);
  MintQuotes& quotes = state_->find_or_add(mint);
  quotes.accepted.set(price, timestamp, source_id, state_->sources[source_id].family, pool);
  quotes.accepted_revision = next_table_epoch();
  quotes.has_accepted = true;
  return true;
}

std::optional<AcceptedQuote> QuoteValidator::accepted(std::string_view mint) const {
  const MintQuotes* quotes = state_->find(mint);
  if (quotes == nullptr || !quotes->has_accepted) {
    return std::nullopt;
  }
  return state_->public_quote(quotes->accepted);
}

// Avoids copying the pool text: the view points into the entry, so the next accepted quote or the
// mint's removal ends its validity.
std::optional<AcceptedQuoteView> QuoteValidator::accepted_view(std::string_view mint) const {
  const MintQuotes* quotes = state_->find(mint);
  if (quotes == nullptr || !quotes->has_accepted) {
    return std::nullopt;
  }
  const StoredQuote& quote = quotes->accepted;
  return AcceptedQuoteView{quote.price, quote.timestamp, state_->sources[quote.source].name, quote.pool.view()};
}

namespace {
// The mint's entry through the reader's place, found again when the table may have moved it.
template <class State>
const MintQuotes* entry_at(const State& state, std::string_view mint, QuotePlace& place) {
  // A found entry is a map node that only a removal can destroy, so additions do not matter to it.
  // A cached "not found" is the reverse: only an addition can make it wrong.
  const bool known = place.entry != nullptr ? place.removed == state.removed : place.added == state.added;
  if (!known) {
    place.entry = state.find(mint);
    place.added = state.added;
    place.removed = state.removed;
  }
  return static_cast<const MintQuotes*>(place.entry);
}
}  // namespace

// Has no mint to search with, so an outdated place gives nullopt and the caller must use
// `accepted_revision`. A result of 0 is a real answer: the mint is known to have no accepted
// quote.
std::optional<uint64_t> QuoteValidator::known_accepted_revision(const QuotePlace& place) const {
  const bool known = place.entry != nullptr ? place.removed == state_->removed : place.added == state_->added;
  if (!known) {
    return std::nullopt;
  }
  const auto* quotes = static_cast<const MintQuotes*>(place.entry);
  return quotes == nullptr || !quotes->has_accepted ? 0 : quotes->accepted_revision;
}

// Refreshes `place` when needed; an unchanged nonzero result means the accepted quote was not
// replaced since.
uint64_t QuoteValidator::accepted_revision(std::string_view mint, QuotePlace& place) const {
  const MintQuotes* quotes = entry_at(*state_, mint, place);
  return quotes == nullptr || !quotes->has_accepted ? 0 : quotes->accepted_revision;
}

std::optional<AcceptedQuoteView> QuoteValidator::accepted_view(std::string_view mint, QuotePlace& place) const {
  const MintQuotes* quotes = entry_at(*state_, mint, place);
  if (quotes == nullptr || !quotes->has_accepted) {
    return std::nullopt;
  }
  const StoredQuote& quote = quotes->accepted;
  return AcceptedQuoteView{quote.price, quote.timestamp, state_->sources[quote.source].name, quote.pool.view()};
}

// Does not apply the lifetime: an expired quote still shows until `review` or `conflict` drops it.
std::optional<AcceptedQuote> QuoteValidator::pending(std::string_view mint) const {
  const MintQuotes* quotes = state_->find(mint);
  if (quotes == nullptr || !quotes->has_pending) {
    return std::nullopt;
  }
  return state_->public_quote(quotes->pending);
}

// Pairs each family's name with its newest quote, refused ones included; the quote's own `source`
// may be another member of that family.
std::vector<std::pair<std::string, AcceptedQuote>> QuoteValidator::latest(std::string_view mint) const {
  std::vector<std::pair<std::string, AcceptedQuote>> out;
  const MintQuotes* quotes = state_->find(mint);
  if (quotes == nullptr) {
    return out;
  }
  quotes->any_latest([&](const StoredQuote& quote) {
    out.emplace_back(state_->sources[quote.family].name, state_->public_quote(quote));
    return false;
  });
  return out;
}

void QuoteValidator::forget(std::string_view mint) {
  const auto found = state_->mints.find(mint);
  if (found != state_->mints.end()) {
    state_->mints.erase(found);
    // Raised only when something was erased, so forgetting an unknown mint leaves cached places
    // valid.
    state_->removed = next_table_epoch();
  }
}

// `keep` gets a view of the map's own key, valid only during the call, and must not add or remove
// mints while the loop holds an iterator.
void QuoteValidator::retain(const std::function<bool(std::string_view mint)>& keep) {
  auto& mints = state_->mints;
  for (auto it = mints.begin(); it != mints.end();) {
    if (keep(it->first.view())) {
      ++it;
    } else {
      it = mints.erase(it);
      // Raised at each erase rather than once at the end, so places are outdated even if a later
      // `keep` throws.
      state_->removed = next_table_epoch();
    }
  }
}

std::size_t QuoteValidator::size() const { return state_->mints.size(); }

// Rehashing leaves map nodes where they are, so no epoch is raised.
void QuoteValidator::reserve(std::size_t mints) { state_->mints.reserve(mints); }

// ---- read-only checks ----

std::optional<std::string> paper_quote_problem(const TokenRecord& token, int64_t now_ms, int64_t max_age_ms) {
  if (!is_validated(token)) {
    const std::string reason = token.quote_wait_reason.value_or("");
    return reason.empty() ? std::string("Market quote is not validated") : reason;
  }
  const double price = token_number(token, token.price, "price");
  // A missing update time reads as 0, which makes the age the whole of `now_ms` and so normally
  // too old; a time in the future gives a negative age and is refused as well.
  const double age = static_cast<double>(now_ms) - token_number(token, token.price_updated_at, "price_updated_at");
  if (!(price > 0.0) || age < 0.0 || age > static_cast<double>(max_age_ms)) {
    return std::string("Waiting for a fresh positive market quote");
  }
  return std::nullopt;
}

namespace {

constexpr std::array<std::string_view, 23> kEvidenceFields{
    "source",         "observed_at",      "event_id",         "signature",      "slot",
    "mint",           "pool",             "side",             "raw_token_amount", "raw_quote_amount",
    "token_decimals", "quote_decimals",   "quote_mint",       "venue_program",  "venue_event",
    "price_basis",    "amount_source",    "timestamp_source", "amount",         "sol",
    "price_sol",      "sol_usd",          "price_usd"};

// A token field as JSON (null when absent), typed member first.
template <class Field>
Json token_field(const TokenRecord& token, const Field& typed, std::string_view key) {
  if (typed) {
    return Json(*typed);
  }
  const Json* extra = token.extra(key);
  return extra != nullptr ? *extra : Json(nullptr);
}

// A missing key and an explicit null give the same result, so the comparisons below treat them
// alike.
Json evidence_value(const Json& evidence, std::string_view key) {
  const auto found = evidence.find(key);
  return found == evidence.end() ? Json(nullptr) : *found;
}

}  // namespace

// Returns the evidence only if it describes the very quote the token shows: source, time, price,
// mint and pool must all be equal, with no tolerance. A field absent on both sides counts as
// equal.
std::optional<Json> matching_quote_evidence(const TokenRecord& token) {
  if (!token.price_evidence || !token.price_evidence->is_object()) {
    return std::nullopt;
  }
  const Json& evidence = *token.price_evidence;
  // The empty optional forces the lookup into `extras`, used when the typed mint is empty.
  const Json mint = token.mint.empty() ? token_field(token, std::optional<std::string>{}, "mint") : Json(token.mint);
  const bool same_observation =
      evidence_value(evidence, "source") == token_field(token, token.price_source, "price_source") &&
      evidence_value(evidence, "observed_at") == token_field(token, token.price_updated_at, "price_updated_at") &&
      evidence_value(evidence, "price_usd") == token_field(token, token.price, "price") &&
      evidence_value(evidence, "mint") == mint &&
      evidence_value(evidence, "pool") == token_field(token, token.quote_pool, "quote_pool");
  if (!same_observation) {
    return std::nullopt;
  }
  Json out = Json::object();
  // Copies only the listed keys: others are dropped, and a listed key the evidence lacks appears
  // as null, so the result has the same shape each time.
  for (std::string_view key : kEvidenceFields) {
    out[std::string(key)] = evidence_value(evidence, key);
  }
  return out;
}

QuoteCheck confirmed_entry_check(std::span<const PricePoint> history, const TokenRecord& token, int64_t now_ms,
                                 int64_t max_age_ms, int64_t recent_window_ms) {
  if (!is_validated(token)) {
    return {false, "validated, non-conflicting quote required"};
  }
  const double price = token_number(token, token.price, "price");
  const double quote_time = token_number(token, token.price_updated_at, "price_updated_at");
  const double now = static_cast<double>(now_ms);
  if (price <= 0.0 || now - quote_time < 0.0 || now - quote_time > static_cast<double>(max_age_ms)) {
    return {false, quote_age_reason(max_age_ms)};
  }

  // Points by time; the quote itself replaces any history point at its own time.
  std::vector<PricePoint> points;
  points.reserve(history.size() + 1);
  for (const PricePoint& point : history) {
    const double t = static_cast<double>(point.t);
    const double age = now - t;
    // The window is measured back from `now`, not from the quote. Points at or after the quote's
    // time are dropped because the quote is added as the last observation.
    if (std::isfinite(point.p) && point.p > 0.0 && age >= 0.0 && age <= static_cast<double>(recent_window_ms) &&
        t < quote_time) {
      points.push_back(point);
    }
  }
  std::stable_sort(points.begin(), points.end(), [](const PricePoint& a, const PricePoint& b) { return a.t < b.t; });
  std::size_t write = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    // The stable sort keeps history order within one time, so the later entry wins and a repeated
    // time counts as one observation.
    if (write > 0 && points[write - 1].t == points[i].t) {
      points[write - 1] = points[i];
    } else {
      points[write++] = points[i];
    }
  }
  points.resize(write);
  const double first_t = points.empty() ? quote_time : static_cast<double>(points.front().t);
  // The quote itself is the third observation: points at 1000 and 2000 ms with a quote at 3000
  // just pass. Beyond this test `points` has at least two elements, which the calls to `front`
  // rely on.
  if (points.size() + 1 < 3 || quote_time - first_t < 2000.0) {
    return {false, "entry needs 3 recent accepted observations spanning at least 2 seconds"};
  }

  double highest = price;
  double sum = price;
  for (const PricePoint& point : points) {
    highest = std::max(highest, point.p);
    sum += point.p;
  }
  // Scales with the price, so rounding noise is ignored alike for tiny and large prices.
  const double tolerance = highest * 1e-9;
  const double mean = sum / static_cast<double>(points.size() + 1);

  // Price changes only: flat polled quotes are one level.
  double last_kept = points.front().p;
  double kept_before = 0.0;
  std::size_t kept = 1;
  // Compares with the last kept price, not the previous point, so a drift of tiny steps still
  // registers once it adds up.
  const auto keep = [&](double p) {
    if (std::abs(p - last_kept) > tolerance) {
      kept_before = last_kept;
      last_kept = p;
      ++kept;
    }
  };
  for (std::size_t i = 1; i < points.size(); ++i) {
    keep(points[i].p);
  }
  keep(price);
  // For 1.0, 1.2, 1.1 and a quote of 1.1 the kept levels are 1.0, 1.2, 1.1: the flat repeat does
  // not hide the fall. An entirely flat series keeps one level and passes.
  if (kept >= 2 && last_kept < kept_before - tolerance) {
    return {false, "latest accepted price leg is falling; fresh strategy review required"};
  }
  // Catches a rebound that has not recovered: 1.2, 1.0 and a quote of 1.1 end on a rising leg, yet
  // 1.1 is below the first price.
  if (price < points.front().p - tolerance || price < mean - tolerance) {
    return {false, "current price is weakening; watching for recovery"};
  }
  return {true, "fresh quote preserves confirmed strategy; no immediate reversal"};
}

QuoteCheck fresh_entry_check(std::span<const PricePoint> history, const TokenRecord& token, int64_t now_ms,
                             int64_t max_age_ms, int64_t recent_window_ms, bool confirmed_strategy) {
  // A confirmed strategy only has to show no reversal, so flat prices pass there; the path below
  // demands a rise.
  if (confirmed_strategy) {
    return confirmed_entry_check(history, token, now_ms, max_age_ms, recent_window_ms);
  }
  if (token.quote_validation_status == "conflict") {
    return {false, "price data inconsistent; watching for confirmation"};
  }
  const double price = token_number(token, token.price, "price");
  const double now = static_cast<double>(now_ms);
  const double age = now - token_number(token, token.price_updated_at, "price_updated_at");
  if (price <= 0.0 || age < 0.0 || age > static_cast<double>(max_age_ms)) {
    return {false, quote_age_reason(max_age_ms)};
  }

  std::vector<PricePoint> points;
  points.reserve(history.size());
  for (const PricePoint& point : history) {
    // The fixed 30 s limit also caps the recent window, however large `recent_window_ms` is.
    if (point.t >= now_ms - 30000 && point.t <= now_ms && std::isfinite(point.p) && point.p > 0.0) {
      points.push_back(point);
    }
  }
  std::stable_sort(points.begin(), points.end(), [](const PricePoint& a, const PricePoint& b) { return a.t < b.t; });
  const PricePoint* last_anchor = nullptr;
  const PricePoint* first_recent = nullptr;
  std::size_t recent = 0;
  double recent_sum = 0.0;
  for (const PricePoint& point : points) {
    // Ends as the newest point at least 10 s old, since the points are in time order. The pointers
    // stay valid because `points` is not changed after sorting.
    if (point.t <= now_ms - 10000) {
      last_anchor = &point;
    }
    if (point.t >= now_ms - recent_window_ms) {
      if (first_recent == nullptr) {
        first_recent = &point;
      }
      ++recent;
      recent_sum += point.p;
    }
  }
  // At least two recent points also guarantee that `first_recent` is set for the test below.
  if (last_anchor == nullptr || recent < 2) {
    return {false, "watching for at least 10 seconds of fresh price evidence"};
  }
  if (price <= last_anchor->p) {
    return {false, "current 10-second price direction is not rising"};
  }
  // With recent points 1.05 and 1.03 (mean 1.04) and an anchor of 1.02, a price of 1.04 beats the
  // anchor but fails here against 1.05; 1.06 passes.
  if (price < first_recent->p || price < recent_sum / static_cast<double>(recent)) {
    return {false, "current price is weakening; watching for recovery"};
  }
  return {true, "fresh short-term price direction confirmed"};
}

}  // namespace tavrin
