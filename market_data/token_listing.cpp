// The dashboard's token listing and the market health of the market service. Both read the
// registry under the market lock with the settings copied beforehand, and hand out copies.
// Also the record comparison by which the token feed tells which rows to build again.
#include "market_data/token_listing.h"

#include <boost/pfr/core.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "market_data/helius_market_data.h"
#include "market_data/live_market.h"
#include "trading_core/discovery_policy.h"

namespace tavrin {

namespace token_listing_parts {

constexpr std::string_view LISTING_DISCOVERY_PROVIDER = "DexScreener + Pump launchpad";

// An absent value, 0, a negative number and NaN all fail here, so the display status and the
// health counts agree on what still waits for market data.
bool listing_positive(const std::optional<double>& value) { return value && *value > 0.0; }

// PUMP_MARKET_LIST_LIMIT: a whole number; empty, unreadable, 0 or less all mean no limit.
int64_t listing_limit(const EnvStore& env) {
  const std::string text = env.get_or("PUMP_MARKET_LIST_LIMIT", "0");
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `from_chars` stops at the first character it cannot use and skips no leading blanks, so the
  // test of `end` turns "50k" or "50 " into no limit instead of 50. A number too large for 64 bits
  // sets `error` and ends the same way. A negative number is returned as it is; the caller tests
  // for above 0.
  if (error != std::errc() || end != text.data() + text.size()) {
    return 0;
  }
  return value;
}

// The first match wins, so the order is the rule: a record without a price shows "Awaiting price"
// even when it is also out of scope, and its own `status` shows only once price, market cap and
// scope have all passed.
std::string listing_display_status(const TokenRecord& record, const ScopeCheck& scope) {
  if (!listing_positive(record.price)) {
    return "Awaiting price";
  }
  if (!listing_positive(record.market_cap)) {
    return "Awaiting market cap";
  }
  if (!scope.in_scope) {
    return "Outside trading filters";
  }
  if (record.status && !record.status->empty()) {
    return std::string(*record.status);
  }
  return "Queued for Scout";
}

// ---- field-by-field comparison -------------------------------------------------------------

template <typename T>
struct is_std_optional : std::false_type {};
template <typename T>
struct is_std_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_shared_list : std::false_type {};
template <typename T>
struct is_shared_list<SharedList<T>> : std::true_type {};
template <typename T>
struct is_std_pair : std::false_type {};
template <typename A, typename B>
struct is_std_pair<std::pair<A, B>> : std::true_type {};

// Declared ahead because `same_fields` and `same_value` call each other. For plain types such as
// `bool` or `int64_t`, a definition further down would not be found from inside the template.
template <typename T>
bool same_value(const T& a, const T& b);

template <typename T>
using FieldMask = std::array<bool, boost::pfr::tuple_size_v<T>>;

// Compares every field whose place in `skipped` is false.
template <typename T>
bool same_fields(const T& a, const T& b, const FieldMask<T>* skipped = nullptr) {
  // The ties hold references, so nothing is copied. A member added to a compared type takes part
  // in the comparison by itself.
  const auto left = boost::pfr::structure_tie(a);
  const auto right = boost::pfr::structure_tie(b);
  // The fold stops at the first difference. The mask is tested before the values, so a skipped
  // field is not compared at all.
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (((skipped != nullptr && (*skipped)[I]) || same_value(std::get<I>(left), std::get<I>(right))) && ...);
  }(std::make_index_sequence<boost::pfr::tuple_size_v<T>>{});
}

// The places of the record's fields that never reach a feed row: the internal ones (their
// names begin with an underscore) and `candidate_rank`. Found once from the members' addresses
// in one record; a constant of the record's layout.
const FieldMask<TokenRecord>& fields_off_the_feed() {
  static const FieldMask<TokenRecord> mask = [] {
    const TokenRecord probe;
    // Listed by member, not by position, so the mask stays right when fields are moved or
    // inserted. A new internal field has to be added here by hand; otherwise a change of it alone
    // makes `same_feed_fields` report a difference.
    const void* const dropped[] = {&probe.candidate_rank,         &probe._accepted_observation,
                                   &probe._candidate_rank_at,     &probe._quality_cache_key,
                                   &probe._quality_cache_at,      &probe._discovery_hidden,
                                   &probe._initial_price_pending, &probe._initial_lookup_at,
                                   &probe._initial_lookup_failures};
    const auto fields = boost::pfr::structure_tie(probe);
    // Starts all false, which means "compare"; the fold below sets true where a member's address
    // is among the dropped ones. Addresses are compared as `const void*` since the members have
    // different types.
    FieldMask<TokenRecord> out{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((out[I] = std::find(std::begin(dropped), std::end(dropped), static_cast<const void*>(&std::get<I>(fields))) !=
                 std::end(dropped)),
       ...);
    }(std::make_index_sequence<boost::pfr::tuple_size_v<TokenRecord>>{});
    return out;
  }();
  return mask;
}

// Picks the comparison by type at compile time; a nested record goes back through `same_fields`,
// so the two walk a token record to its leaves.
template <typename T>
bool same_value(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, ChangeStamp>) {
    return true;  // when the registry last handed the record out for writing, not its content
  } else if constexpr (std::is_floating_point_v<T>) {
    // Compares bits, not numbers: a NaN equals its own copy, where `==` would make a record
    // holding one differ from its copy at every comparison. The price is that 0.0 and -0.0 count
    // as different.
    return std::memcmp(&a, &b, sizeof(T)) == 0;
  } else if constexpr (is_std_optional<T>::value) {
    // Two empty optionals are equal. Once `has_value` agrees, testing `a` alone is enough before
    // both are read.
    return a.has_value() == b.has_value() && (!a || same_value(*a, *b));
  } else if constexpr (std::is_same_v<T, SharedJson>) {
    // Two records sharing one tree are settled by the pointer; only separate trees are compared by
    // content. Null on one side only is a difference.
    return a == b || (a && b && *a == *b);
  } else if constexpr (is_shared_list<T>::value) {
    // Lists with the same storage are equal without a look at their elements.
    if (&a.items() == &b.items()) {
      return true;
    }
    // Must come before the loop, which indexes `b` by the size of `a`.
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) {
        return false;
      }
    }
    return true;
  } else if constexpr (is_std_pair<T>::value) {
    return same_value(a.first, b.first) && same_value(a.second, b.second);
  } else if constexpr (std::is_same_v<T, Text> || std::is_same_v<T, OptText> || std::is_same_v<T, std::string> ||
                       std::is_integral_v<T>) {
    return a == b;
  } else {
    // The small records inside a token record (observations, decisions, window lists, counts).
    static_assert(std::is_aggregate_v<T>, "a field type the comparison does not know");
    // No mask is passed on: skipping applies to the outer record's own fields only.
    return same_fields(a, b);
  }
}

Json listing_counters_json(const StreamCounters& counters, std::size_t subscriptions) {
  return Json{{"connected", counters.connected},
              {"last_message_at", counters.last_message_at},
              {"last_error", counters.last_error},
              {"messages", counters.messages},
              {"last_trade_at", counters.last_trade_at},
              {"trade_events", counters.trade_events},
              {"stream_error", counters.stream_error},
              {"provider_reply", counters.provider_reply},
              {"provider_reply_at", counters.provider_reply_at},
              {"parse_errors", counters.parse_errors},
              {"unhandled", counters.unhandled},
              {"subscriptions", subscriptions}};
}

}  // namespace token_listing_parts

using namespace token_listing_parts;

// A record whose hidden flag was never set is visible.
bool listing_visible(const TokenRecord& record) { return !record._discovery_hidden.value_or(false); }

// Percent change from the last but one price point to the last: 2.0 then 2.5 gives (2.5 / 2.0 - 1)
// * 100 = 25. No history or a single point gives 0.
double listing_momentum_pct(const PriceHistory* history) {
  if (history == nullptr || history->size() < 2) {
    return 0.0;
  }
  const double before = (*history)[history->size() - 2].p;
  // Dividing by 0 would put infinity or NaN into the row.
  if (before == 0.0) {
    return 0.0;
  }
  return (history->back().p / before - 1.0) * 100.0;
}

// Writes into the record it is given, replacing its discovery verdict and reason, so it must get a
// copy and not the registry's own record.
void make_listing_row(TokenRecord& copy, double momentum_pct, const Json& settings, bool display_extras) {
  const ScopeCheck scope = scope_check(copy, settings);
  std::string display = display_extras ? listing_display_status(copy, scope) : std::string();
  copy.discovery_eligible = scope.in_scope;
  copy.discovery_reason = scope.reason;
  if (!copy.url || copy.url->empty()) {
    copy.url = std::string(LISTING_COIN_PAGE) + copy.mint.str();
  }
  if (display_extras) {
    copy.set_extras({{"discovery_display_status", std::move(display)}, {"momentum_change_pct", momentum_pct}});
  }
}

// Compares internal fields too; only change stamps are passed over.
bool same_record(const TokenRecord& a, const TokenRecord& b) { return same_fields(a, b); }

bool same_feed_fields(const TokenRecord& a, const TokenRecord& b) { return same_fields(a, b, &fields_off_the_feed()); }

std::vector<TokenRecord> LiveMarket::recent_tokens(std::optional<int64_t> limit, bool scoped) const {
  // A limit given by the caller, even 0, takes precedence over the environment; 0 or less lists
  // everything.
  const int64_t wanted = limit ? *limit : listing_limit(*env_);
  // One copy serves both the scope filter and the verdicts written into the rows, so a settings
  // change during the call cannot make them disagree.
  const Json current = settings().snapshot();
  std::vector<TokenRecord> rows;
  std::vector<double> momentum;
  {
    // Held for the two reservations only. The registry may grow before the walk; the vectors then
    // simply grow as well.
    std::lock_guard guard(lock);
    rows.reserve(registry_.records_locked().size());
    momentum.reserve(registry_.records_locked().size());
  }
  // A slice of the registry per hold of the lock, so copying the whole listing never keeps
  // quotes and the engine waiting for the whole registry. Under it only the copies and the
  // momentum (it reads the price points in place); the scope verdict and the display fields
  // are added to the copies afterwards.
  const ScopeWindow window(current);
  registry_.read_tokens_sliced([&](const TokenRecord& record) {
    if (!listing_visible(record) || (scoped && !in_scope(record, window))) {
      return;
    }
    // Both vectors are pushed together, so equal indexes belong to the same token until `rows` is
    // trimmed.
    rows.push_back(record);
    momentum.push_back(listing_momentum_pct(recorder_.history_locked(record.mint.str())));
  });
  std::size_t first = 0;
  if (wanted > 0 && rows.size() > static_cast<std::size_t>(wanted)) {
    // Keeps the end of the walk: with 120 rows and a limit of 50, `first` is 70 and the first 70
    // rows go.
    first = rows.size() - static_cast<std::size_t>(wanted);
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(first));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // `momentum` was not trimmed, hence the offset: in that example row 0 takes entry 70.
    make_listing_row(rows[i], momentum[first + i], current);
  }
  return rows;
}

// A hidden record returns at once with its other facts at their defaults, and `add` reads none of
// them.
MarketCounts::Facts MarketCounts::facts_of(const TokenRecord& record, const ScopeWindow& window) {
  Facts facts;
  facts.visible = listing_visible(record);
  if (!facts.visible) {
    return facts;
  }
  facts.updated_at = record.price_updated_at.value_or(0);
  facts.awaiting = !listing_positive(record.price) || !listing_positive(record.market_cap);
  // Matching excludes awaiting, so no token is counted in both; the outside-scope figure in
  // `health` is a subtraction that relies on this.
  facts.matching = !facts.awaiting && in_scope(record, window);
  facts.scout_checked = record.scout_checked_at.has_value();
  facts.quality_eligible = record.quality_eligible.value_or(false);
  return facts;
}

void MarketCounts::add(const Facts& facts) {
  // Hidden records count here and nowhere else, so `token_count` can exceed `discovered`.
  ++all;
  if (!facts.visible) {
    return;
  }
  ++discovered;
  updated_at = std::max(updated_at, facts.updated_at);
  awaiting += facts.awaiting ? 1 : 0;
  matching += facts.matching ? 1 : 0;
  scout_checked += facts.scout_checked ? 1 : 0;
  quality_eligible += facts.quality_eligible ? 1 : 0;
}

Json MarketCounts::scout_statistics() const {
  Json out = Json::object();
  out["found"] = discovered;
  out["scout_checked"] = scout_checked;
  out["quality_eligible"] = quality_eligible;
  return out;
}

Json LiveMarket::health() const {
  // Without a settings getter the scope window is built from an empty object, so health can still
  // be reported.
  const Json current = settings_getter_ ? settings().snapshot() : Json::object();
  MarketCounts counts;
  const ScopeWindow window(current);
  // Counted a slice of the registry per hold of the lock, as the listing is copied.
  registry_.read_tokens_sliced([&](const TokenRecord& record) { counts.add(record, window); });
  return health(counts);
}

Json LiveMarket::health(const MarketCounts& counts) const {
  // Read after the counts: these parts keep their own state.
  const StreamCounters counters = trade_stream_.counters();
  const Top30Snapshot top30 = feeds_.top30_snapshot();
  std::string history_provider;
  if (const CandleHistory* history = candle_history()) {
    history_provider = history->provider();
  }
  const bool helius_on = helius_data_ != nullptr && helius_data_->enabled();
  std::string discovery_enabled = env_->get_or("TAVRIN_PUMP_DISCOVERY_ENABLED", "true");
  // Taken as `unsigned char` because `std::tolower` is undefined for negative values. Only "true"
  // in any letter case reports enabled; "1" or "yes" reports false, and an unset variable counts
  // as "true".
  std::transform(discovery_enabled.begin(), discovery_enabled.end(), discovery_enabled.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  Json out = Json::object();
  out["discovery_provider"] = LISTING_DISCOVERY_PROVIDER;
  out["market_updated_at"] = counts.updated_at;
  // What is neither matching nor awaiting is outside scope: 100 discovered, 30 matching and 20
  // awaiting leave 50.
  out["discovery_counts"] =
      Json{{"discovered", counts.discovered},
           {"matching", counts.matching},
           {"awaiting_market_data", counts.awaiting},
           {"outside_scope", std::max<int64_t>(0, counts.discovered - counts.matching - counts.awaiting)}};
  out["pump_discovery_enabled"] = discovery_enabled == "true";
  out["discovery_sources"] = feeds_.sources();
  out["discovery_error"] = feeds_.error();
  out["history_provider"] = history_provider;
  out["trade_stream"] = listing_counters_json(counters, trade_stream_.subscriptions().size());
  // The cast gives null both when there is no client and when it is of another type; the reply
  // then carries the enabled flag alone.
  if (auto* client = dynamic_cast<HeliusMarketData*>(helius_data_.get())) {
    out["helius_trade_stream"] = client->snapshot();
  } else {
    out["helius_trade_stream"] = Json{{"enabled", helius_on}};
  }
  out["websocket_connected"] = counters.connected;
  out["websocket_last_message"] = counters.last_message_at;
  out["websocket_error"] = counters.last_error;
  out["token_count"] = counts.all;
  out["eligible_token_count"] = counts.matching;
  out["top30_count"] = top30.count;
  out["top30_updated_at"] = top30.updated_at;
  out["top30_error"] = top30.error;
  out["quality_filters"] = Json{{"min_market_cap_usd", quality_filters_.min_market_cap},
                                {"min_liquidity_usd", quality_filters_.min_liquidity},
                                {"min_volume_5m_usd", quality_filters_.min_volume_5m},
                                {"min_txns_5m", quality_filters_.min_txns_5m},
                                {"min_move_5m_pct", quality_filters_.min_move_5m_pct}};
  out["last_discovery_poll"] = feeds_.last_poll();
  out["running"] = running_.load();
  return out;
}

}  // namespace tavrin
