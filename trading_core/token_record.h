// The token record: what the market service knows about one mint, and the price point.
//
// A record grows field by field as a token passes through discovery, quoting and screening,
// so every field is optional and every reader supplies its own default. Fields whose name
// begins with an underscore are internal and never leave the backend (`to_json` with
// `TokenJson::Public` drops them). Times are milliseconds since the epoch, except
// `_initial_lookup_at` (epoch seconds).
//
// Nested mappings that writers replace whole (setups, ranks, evidence) are held as shared
// immutable JSON, and texts as shared immutable `Text`/`OptText`, so copying a record out of
// the market lock is cheap and never shares anything a writer could change afterwards: a
// writer builds a new value and swaps the pointer.
// Fields written by components that have no typed field here travel in `extras`.
//
// Plain value type; not thread-safe. The market service guards the registry's records with its
// lock; everyone else holds copies.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "trading_core/shared_text.h"

namespace tavrin {

// Immutable shared JSON for nested mappings that are replaced, never edited in place.
using SharedJson = std::shared_ptr<const Json>;
inline SharedJson share_json(Json value) { return std::make_shared<const Json>(std::move(value)); }

// A note of which shared value a record held, for a reader that only asks later whether the
// record still holds the same one: unlike a kept SharedJson it does not keep a replaced tree
// (a setup, the untyped fields) alive until the next pass. While the note is held, no other
// value can take its place in memory, so the answer is never a false "the same".
using SharedJsonMark = std::weak_ptr<const Json>;
// Whether `mark` was taken from `current` (two empty ones count as the same).
inline bool same_shared(const SharedJsonMark& mark, const SharedJson& current) {
  return !mark.owner_before(current) && !current.owner_before(mark);
}

// A mint writes as its JSON string.
inline void to_json(Json& out, const Text& text) { out = text.str(); }

// One accepted USD price observation. Compact on purpose: a token keeps up to
// MAX_PRICE_POINTS of these in memory.
struct PricePoint {
  int64_t t = 0;   // ms since the epoch
  double p = 0.0;  // accepted USD price

  bool operator==(const PricePoint&) const = default;
};

inline constexpr std::size_t MAX_PRICE_POINTS = 2000;

Json to_json(const PricePoint& point);  // {"t": ..., "p": ...}

// An immutable shared list: copies share one vector, and every change builds a new one, so a
// copy never sees a later change and copying costs one count increment.
template <typename T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  SharedList() = default;
  explicit SharedList(std::vector<T> items)
      : items_(items.empty() ? nullptr : std::make_shared<const std::vector<T>>(std::move(items))) {}

  const std::vector<T>& items() const {
    static const std::vector<T> none;
    return items_ ? *items_ : none;
  }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t index) const { return items()[index]; }

  template <typename... Args>
  void emplace_back(Args&&... args) {
    std::vector<T> next;
    next.reserve(size() + 1);
    next = items();
    next.emplace_back(std::forward<Args>(args)...);
    items_ = std::make_shared<const std::vector<T>>(std::move(next));
  }
  void replace(std::size_t index, T value) {
    std::vector<T> next = items();
    next.at(index) = std::move(value);
    items_ = std::make_shared<const std::vector<T>>(std::move(next));
  }

 private:
  std::shared_ptr<const std::vector<T>> items_;
};

// Provider numbers per window ("m1", "m5", "h24", ...), in the provider's order.
class WindowValues {
 public:
  std::optional<double> get(std::string_view window) const;
  void set(const std::string& window, double value);
  bool empty() const { return entries.empty(); }

  SharedList<std::pair<std::string, double>> entries;
};

// Provider transaction counts of one window.
struct TxnCounts {
  std::optional<int64_t> buys;
  std::optional<int64_t> sells;
};

class WindowTxns {
 public:
  std::optional<TxnCounts> get(std::string_view window) const;
  void set(const std::string& window, const TxnCounts& counts);
  bool empty() const { return entries.empty(); }

  SharedList<std::pair<std::string, TxnCounts>> entries;
};

// The last accepted observation: (price, time ms, source, pool). Written as a 4-element array.
struct AcceptedObservation {
  double price = 0.0;
  int64_t time = 0;
  Text source;
  Text pool;
};

// Outcome of the last entry review of a mint.
struct SignalDecision {
  Text account;
  Text strategy;
  Text state;  // "denied" or "waiting"
  Text reason;
  int64_t at = 0;  // ms
};

// When a registry record was last reached for writing: a number drawn from one counter for
// the whole process, so a later write always shows a larger one, in any registry. The registry
// sets it on every way in for writing (see `TokenRegistry`); a reader that kept the stamp of a
// record knows the record is unchanged while its stamp is. Not a field of the token: it never
// reaches JSON, and record comparisons pass over it. 0: never stored in a registry.
struct ChangeStamp {
  uint64_t value = 0;

  bool operator==(const ChangeStamp&) const = default;
};

// A new stamp, larger than every one drawn before it.
ChangeStamp next_change_stamp();

struct TokenRecord {
  // Identity and provider description.
  Text mint;  // base58 mint, equal to the registry key; empty = none
  // Set by the registry that holds the record (copies keep the stamp they were taken with);
  // beside the mint, so a reader that only checks it touches one cache line of the record.
  ChangeStamp change_stamp;
  OptText symbol;
  OptText name;
  OptText url;
  OptText image;
  OptText dex;
  OptText pair;
  std::optional<int64_t> pair_created_at;
  std::optional<double> fdv;
  OptText chain;  // absent means Solana
  std::optional<int64_t> discovered_at;

  // Price.
  std::optional<double> price;
  OptText price_source;
  std::optional<int64_t> price_updated_at;
  std::optional<double> price_sol;
  OptText price_wait_reason;

  // Market size.
  std::optional<double> market_cap;
  std::optional<double> market_cap_sol;
  std::optional<double> liquidity;
  OptText liquidity_status;
  OptText liquidity_source;
  std::optional<int64_t> liquidity_updated_at;
  std::optional<int64_t> market_data_updated_at;
  std::optional<WindowValues> volume;
  std::optional<double> volume_24h_usd;
  std::optional<WindowTxns> txns;
  std::optional<WindowValues> price_change;
  std::optional<int64_t> migration_observed_at;

  // Quote state.
  OptText quote_validation_status;  // "awaiting", "validated", "conflict"
  OptText quote_wait_reason;
  OptText quote_pool;
  OptText quote_currency;
  std::optional<int64_t> quote_revision;
  std::optional<AcceptedObservation> _accepted_observation;
  SharedJson price_evidence;

  // Observed trades.
  OptText last_trade_side;
  std::optional<double> last_trade_sol;
  std::optional<int64_t> last_trade_ts;
  std::optional<int64_t> helius_last_trade_at;
  OptText helius_trade_pool;
  OptText live_trade_provider;
  OptText helius_timestamp_source;
  OptText helius_amount_source;
  std::optional<int64_t> momentum_buys_1m;
  std::optional<int64_t> momentum_sells_1m;
  std::optional<double> buy_sol_1m;
  std::optional<double> sell_sol_1m;
  std::optional<double> momentum_ratio;
  std::optional<double> observed_volume_1m_usd_estimate;
  OptText momentum_flow_source;

  // Pipeline and screening.
  OptText status;
  std::optional<int64_t> status_updated;
  std::optional<int64_t> scout_checked_at;
  std::optional<bool> scout_scope_eligible;
  OptText scout_scope_reason;
  OptText scout_discovery_state;  // "awaiting_data", "review", "filtered"
  std::optional<bool> discovery_eligible;
  OptText discovery_reason;
  std::optional<bool> quality_eligible;
  OptText quality_reason;
  SharedJson primary_setup;
  SharedJson candidate_rank;
  std::optional<int64_t> _candidate_rank_at;
  SharedJson _quality_cache_key;
  std::optional<int64_t> _quality_cache_at;
  std::optional<bool> _discovery_hidden;
  std::optional<bool> _initial_price_pending;
  std::optional<double> _initial_lookup_at;  // epoch seconds; 0 = never
  std::optional<int64_t> _initial_lookup_failures;
  std::optional<SignalDecision> signal_decision;
  std::optional<bool> blocked;
  std::optional<bool> blocklisted;

  // Carried by search results.
  std::optional<int64_t> age_ms;
  SharedJson holders;  // as the provider gives it

  // Every other field, by its JSON key: empty until the first one is set, else an object. It
  // holds a typed field's key only for a value read from JSON whose type did not fit (kept so
  // nothing is lost); the typed member wins on output. Shared between copies and never changed
  // in place (`set_extra` replaces it), so copying a record does not copy these rows: the
  // engine copies thousands of records a second. Use `extra` and `set_extra`.
  SharedJson extras;

  // Reads an untyped field; nullptr when absent.
  const Json* extra(std::string_view key) const;
  // Sets an untyped field. A key of a typed field is refused with ValueError, so a value can
  // never hide behind its typed twin.
  void set_extra(const std::string& key, Json value);
  // Sets several untyped fields with one copy of the others; refuses them all when any key is
  // a typed field's.
  void set_extras(std::span<std::pair<std::string, Json>> values);
  void set_extras(std::initializer_list<std::pair<std::string, Json>> values);
  // Drops every untyped field.
  void clear_extras() { extras.reset(); }
};

// A member of a record's untyped fields (`TokenRecord::extras`); nullptr when absent.
const Json* extra_of(const SharedJson& extras, std::string_view key);

// Whether the token's latest quote passed validation (its status reads "validated").
inline bool is_validated(const TokenRecord& token) { return token.quote_validation_status == "validated"; }

enum class TokenJson {
  Full,    // every field, internal ones included
  Public,  // drops fields whose name begins with an underscore
};

// JSON keys are the field names. Absent fields are left out.
Json to_json(const TokenRecord& record, TokenJson form = TokenJson::Full);
// Appends the text that dumping `to_json(record, form)` would give (compact, invalid UTF-8
// replaced), without building the tree: the dashboard writes thousands of records a second.
void append_json_text(std::string& out, const TokenRecord& record, TokenJson form = TokenJson::Full);

// The value that `to_json(record, form)` holds under `key`, without building the rest: a
// shared mapping in place, another typed field written into `scratch`, else the untyped field
// of that name; nullptr when the JSON form has no such member. Valid while the record and
// `scratch` stay as they are.
const Json* json_member(const TokenRecord& record, std::string_view key, Json& scratch,
                        TokenJson form = TokenJson::Full);

// Reads a JSON object into a record. Null reads as absent. A value whose JSON type does not fit
// its typed field (text for a number, ...) is kept under its key in `extras`, so nothing
// is lost, but typed readers see the field as absent. Non-object input raises ValueError.
TokenRecord token_from_json(const Json& value);

// True for the keys of the typed fields.
bool is_token_field(std::string_view key);
// Internal fields never leave the backend.
inline bool is_internal_field(std::string_view key) { return !key.empty() && key.front() == '_'; }

}  // namespace tavrin
