/*
 * Converts token records to and from JSON and keeps the untyped fields that arrive beside the
 * typed ones. One static table of codecs drives both directions: `token_from_json` offers a value
 * to the codec of its key and puts what has no codec, or does not fit, into `extras`;
 * `for_each_member` walks the same table and then `extras`, feeding both `to_json` and
 * `append_json_text`. `json_member` follows the same precedence for a single key. Extras are
 * shared between record copies, so a change builds a new object and swaps it in.
 */
#include "trading_core/token_record.h"

#include "platform/json_text.h"
#include "trading_core/number.h"
#include "trading_core/packed_json.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <unordered_map>

#include "platform/errors.h"

namespace tavrin {

Json to_json(const PricePoint& point) { return Json{{"t", point.t}, {"p", point.p}}; }

ChangeStamp next_change_stamp() {
  // One counter for the process: a registry replaced by a discovery reset keeps drawing larger
  // stamps, so a reader's kept stamp never matches a newer record by chance.
  static std::atomic<uint64_t> counter{0};
  // The first stamp is 1, so 0 is not handed out. Relaxed order is enough because the atomic add
  // alone makes stamps distinct and increasing; a stamp does not publish any other memory to the
  // thread that reads it.
  return ChangeStamp{counter.fetch_add(1, std::memory_order_relaxed) + 1};
}

// Nothing means that the window has no entry, which differs from a stored 0.0.
std::optional<double> WindowValues::get(std::string_view window) const {
  for (const auto& [key, value] : entries) {
    if (key == window) {
      return value;
    }
  }
  return std::nullopt;
}

// A known window is replaced at its own index and a new one goes to the end, so updates do not
// reorder the JSON that `encode` writes from this list.
void WindowValues::set(const std::string& window, double value) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first == window) {
      entries.replace(i, {window, value});
      return;
    }
  }
  entries.emplace_back(window, value);
}

std::optional<TxnCounts> WindowTxns::get(std::string_view window) const {
  for (const auto& [key, value] : entries) {
    if (key == window) {
      return value;
    }
  }
  return std::nullopt;
}

void WindowTxns::set(const std::string& window, const TxnCounts& counts) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first == window) {
      entries.replace(i, {window, counts});
      return;
    }
  }
  entries.emplace_back(window, counts);
}

namespace {

// ---- decoding of single JSON values; false when the JSON type does not fit ----

bool decode_int(const Json& in, int64_t& out) {
  // is_number_integer is also true for unsigned values, so these are kept out here and
  // range-checked below. Without that, 2^63 would come out as a negative number.
  if (in.is_number_integer() && !in.is_number_unsigned()) {
    out = in.get<int64_t>();
    return true;
  }
  if (in.is_number_unsigned()) {
    const auto value = in.get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    out = static_cast<int64_t>(value);
    return true;
  }
  if (in.is_number_float()) {
    const double value = in.get<double>();
    // Providers send whole numbers as 1.7e12 now and then; keep them, refuse what is not a time.
    const auto whole = to_int64(value);
    if (!whole) {
      return false;
    }
    out = *whole;
    return true;
  }
  return false;
}

// Integers are accepted as well as floats, but a number written as text is not.
bool decode_double(const Json& in, double& out) {
  if (!in.is_number()) {
    return false;
  }
  out = in.get<double>();
  return true;
}

bool decode(const Json& in, Text& out) {
  if (!in.is_string()) {
    return false;
  }
  out = in.get_ref<const std::string&>();
  return true;
}
bool decode(const Json& in, int64_t& out) { return decode_int(in, out); }
bool decode(const Json& in, double& out) { return decode_double(in, out); }
bool decode(const Json& in, bool& out) {
  if (!in.is_boolean()) {
    return false;
  }
  out = in.get<bool>();
  return true;
}

// Null windows are dropped: {"5m": 1.5, "1h": null} gives one entry. A single value of another
// type refuses the whole object. Entries are gathered aside, so `out` is unchanged when this
// returns false; the composite decoders below keep the same rule.
bool decode(const Json& in, WindowValues& out) {
  if (!in.is_object()) {
    return false;
  }
  std::vector<std::pair<std::string, double>> entries;
  for (const auto& [key, value] : in.items()) {
    if (value.is_null()) {
      continue;
    }
    double number = 0.0;
    if (!decode_double(value, number)) {
      return false;
    }
    entries.emplace_back(key, number);
  }
  out = WindowValues{};
  out.entries = SharedList<std::pair<std::string, double>>(std::move(entries));
  return true;
}

bool decode(const Json& in, WindowTxns& out) {
  if (!in.is_object()) {
    return false;
  }
  std::vector<std::pair<std::string, TxnCounts>> entries;
  for (const auto& [key, value] : in.items()) {
    if (value.is_null()) {
      continue;
    }
    if (!value.is_object()) {
      return false;
    }
    TxnCounts counts;
    // Pairs each JSON key with the count it fills. A missing or null side stays unset rather than
    // becoming 0: {"buys": 3, "sells": null} sets buys to 3 and leaves sells empty, and `encode`
    // then writes buys alone.
    for (const auto& [side, slot] : {std::pair{"buys", &counts.buys}, std::pair{"sells", &counts.sells}}) {
      const auto found = value.find(side);
      if (found == value.end() || found->is_null()) {
        continue;
      }
      int64_t number = 0;
      if (!decode_int(*found, number)) {
        return false;
      }
      *slot = number;
    }
    // A window given as {} is still stored, with both sides unset, and is written back as {}.
    entries.emplace_back(key, counts);
  }
  out = WindowTxns{};
  out.entries = SharedList<std::pair<std::string, TxnCounts>>(std::move(entries));
  return true;
}

bool decode(const Json& in, AcceptedObservation& out) {
  // The form is positional: price, time, source, pool. Price and time must be present and fit,
  // while source and pool may be null and then keep their defaults. The `encode` overload for this
  // type has to use the same order.
  if (!in.is_array() || in.size() != 4) {
    return false;
  }
  AcceptedObservation observation;
  if (!decode_double(in[0], observation.price) || !decode_int(in[1], observation.time)) {
    return false;
  }
  if (!in[2].is_null() && !decode(in[2], observation.source)) {
    return false;
  }
  if (!in[3].is_null() && !decode(in[3], observation.pool)) {
    return false;
  }
  out = std::move(observation);
  return true;
}

bool decode(const Json& in, SignalDecision& out) {
  if (!in.is_object()) {
    return false;
  }
  SignalDecision decision;
  // True for a key that is absent or null, leaving the slot at its default, so false is left for a
  // value of the wrong type.
  const auto text = [&in](const char* key, Text& slot) {
    const auto found = in.find(key);
    return found == in.end() || found->is_null() || decode(*found, slot);
  };
  if (!text("account", decision.account) || !text("strategy", decision.strategy) ||
      !text("state", decision.state) || !text("reason", decision.reason)) {
    return false;
  }
  const auto at = in.find("at");
  if (at != in.end() && !at->is_null() && !decode_int(*at, decision.at)) {
    return false;
  }
  out = std::move(decision);
  return true;
}

// ---- encoding ----

Json encode(int64_t value) { return value; }
Json encode(double value) { return value; }
Json encode(bool value) { return value; }

Json encode(const WindowValues& values) {
  Json out = Json::object();
  for (const auto& [key, value] : values.entries) {
    out[key] = value;
  }
  return out;
}

// An unset side is left out instead of written as 0, so decoding the result gives back the same
// unset side.
Json encode(const WindowTxns& txns) {
  Json out = Json::object();
  for (const auto& [key, counts] : txns.entries) {
    Json window = Json::object();
    if (counts.buys) {
      window["buys"] = *counts.buys;
    }
    if (counts.sells) {
      window["sells"] = *counts.sells;
    }
    out[key] = std::move(window);
  }
  return out;
}

Json encode(const AcceptedObservation& observation) {
  return Json::array({observation.price, observation.time, observation.source, observation.pool});
}

Json encode(const SignalDecision& decision) {
  return Json{{"account", decision.account},
              {"strategy", decision.strategy},
              {"state", decision.state},
              {"reason", decision.reason},
              {"at", decision.at}};
}

// ---- the field table ----

// The field table's keys are unique and `to_json` writes them into a fresh object, so its
// members are appended without a look-up (`append_member`).

struct FieldCodec {
  // The table's index holds views of this string, so it must not change or move once the index is
  // built.
  std::string key;
  // Writes the field into `out` (an object without it) when present.
  std::function<void(const TokenRecord&, Json& out)> put;
  // Reads a non-null value; false when its type does not fit.
  std::function<bool(TokenRecord&, const Json&)> take;
  // For a shared JSON field: its value in place (null when absent), so that it can be
  // written out without a copy. Unset for the other fields.
  std::function<const Json*(const TokenRecord&)> shared = nullptr;
};

// Serves the optional members whose type T has both a `decode` and an `encode` overload; a new
// field type needs the two together. The value is decoded into a local first, so a refused one
// leaves the member as it was.
template <typename T>
FieldCodec field(const char* key, std::optional<T> TokenRecord::*member) {
  return FieldCodec{
      key,
      [key, member](const TokenRecord& record, Json& out) {
        if (const auto& value = record.*member) {
          append_member(out, key, encode(*value));
        }
      },
      [member](TokenRecord& record, const Json& in) {
        T value{};
        if (!decode(in, value)) {
          return false;
        }
        record.*member = std::move(value);
        return true;
      }};
}

// Text fields take this overload, which appends the text directly instead of going through
// `encode`. A value that is not a string is refused and so ends up in the extras.
FieldCodec field(const char* key, OptText TokenRecord::*member) {
  return FieldCodec{key,
                    [key, member](const TokenRecord& record, Json& out) {
                      if (const auto& value = record.*member) {
                        append_member(out, key, *value);
                      }
                    },
                    [member](TokenRecord& record, const Json& in) {
                      if (!in.is_string()) {
                        return false;
                      }
                      record.*member = in.get_ref<const std::string&>();
                      return true;
                    }};
}

// Any JSON type fits such a field, so reading never refuses. The fourth function hands out a
// pointer into the record, which lets `for_each_member` and `json_member` skip the copy that `put`
// makes. It stays valid only while something still holds that shared value.
FieldCodec field(const char* key, SharedJson TokenRecord::*member) {
  return FieldCodec{key,
                    [key, member](const TokenRecord& record, Json& out) {
                      if (const auto& value = record.*member) {
                        append_member(out, key, *value);
                      }
                    },
                    [member](TokenRecord& record, const Json& in) {
                      record.*member = share_json(in);
                      return true;
                    },
                    [member](const TokenRecord& record) { return (record.*member).get(); }};
}

// The mint is a plain member, not an optional one, so an empty string stands for absent and is not
// written.
FieldCodec mint_field() {
  return FieldCodec{"mint",
                    [](const TokenRecord& record, Json& out) {
                      if (!record.mint.empty()) {
                        append_member(out, "mint", record.mint);
                      }
                    },
                    [](TokenRecord& record, const Json& in) { return decode(in, record.mint); }};
}

// The index maps a key to its position in `fields`. Its keys are views of the strings stored
// there, so the two belong together and `fields` must not grow afterwards.
struct FieldTable {
  std::vector<FieldCodec> fields;
  std::unordered_map<std::string_view, std::size_t> index;
};

// Built once, on first use, which the language makes safe between threads, and read without a lock
// afterwards. The order of the list below is the order of the typed members in the JSON output, so
// moving a line changes that output.
const FieldTable& field_table() {
  static const FieldTable table = [] {
    using R = TokenRecord;
    FieldTable t;
    t.fields = {
        mint_field(),
        field("symbol", &R::symbol),
        field("name", &R::name),
        field("url", &R::url),
        field("image", &R::image),
        field("dex", &R::dex),
        field("pair", &R::pair),
        field("pair_created_at", &R::pair_created_at),
        field("fdv", &R::fdv),
        field("chain", &R::chain),
        field("discovered_at", &R::discovered_at),
        field("price", &R::price),
        field("price_source", &R::price_source),
        field("price_updated_at", &R::price_updated_at),
        field("price_sol", &R::price_sol),
        field("price_wait_reason", &R::price_wait_reason),
        field("market_cap", &R::market_cap),
        field("market_cap_sol", &R::market_cap_sol),
        field("liquidity", &R::liquidity),
        field("liquidity_status", &R::liquidity_status),
        field("liquidity_source", &R::liquidity_source),
        field("liquidity_updated_at", &R::liquidity_updated_at),
        field("market_data_updated_at", &R::market_data_updated_at),
        field("volume", &R::volume),
        field("volume_24h_usd", &R::volume_24h_usd),
        field("txns", &R::txns),
        field("price_change", &R::price_change),
        field("migration_observed_at", &R::migration_observed_at),
        field("quote_validation_status", &R::quote_validation_status),
        field("quote_wait_reason", &R::quote_wait_reason),
        field("quote_pool", &R::quote_pool),
        field("quote_currency", &R::quote_currency),
        field("quote_revision", &R::quote_revision),
        field("_accepted_observation", &R::_accepted_observation),
        field("price_evidence", &R::price_evidence),
        field("last_trade_side", &R::last_trade_side),
        field("last_trade_sol", &R::last_trade_sol),
        field("last_trade_ts", &R::last_trade_ts),
        field("helius_last_trade_at", &R::helius_last_trade_at),
        field("helius_trade_pool", &R::helius_trade_pool),
        field("live_trade_provider", &R::live_trade_provider),
        field("helius_timestamp_source", &R::helius_timestamp_source),
        field("helius_amount_source", &R::helius_amount_source),
        field("momentum_buys_1m", &R::momentum_buys_1m),
        field("momentum_sells_1m", &R::momentum_sells_1m),
        field("buy_sol_1m", &R::buy_sol_1m),
        field("sell_sol_1m", &R::sell_sol_1m),
        field("momentum_ratio", &R::momentum_ratio),
        field("observed_volume_1m_usd_estimate", &R::observed_volume_1m_usd_estimate),
        field("momentum_flow_source", &R::momentum_flow_source),
        field("status", &R::status),
        field("status_updated", &R::status_updated),
        field("scout_checked_at", &R::scout_checked_at),
        field("scout_scope_eligible", &R::scout_scope_eligible),
        field("scout_scope_reason", &R::scout_scope_reason),
        field("scout_discovery_state", &R::scout_discovery_state),
        field("discovery_eligible", &R::discovery_eligible),
        field("discovery_reason", &R::discovery_reason),
        field("quality_eligible", &R::quality_eligible),
        field("quality_reason", &R::quality_reason),
        field("primary_setup", &R::primary_setup),
        field("candidate_rank", &R::candidate_rank),
        field("_candidate_rank_at", &R::_candidate_rank_at),
        field("_quality_cache_key", &R::_quality_cache_key),
        field("_quality_cache_at", &R::_quality_cache_at),
        field("_discovery_hidden", &R::_discovery_hidden),
        field("_initial_price_pending", &R::_initial_price_pending),
        field("_initial_lookup_at", &R::_initial_lookup_at),
        field("_initial_lookup_failures", &R::_initial_lookup_failures),
        field("signal_decision", &R::signal_decision),
        field("blocked", &R::blocked),
        field("blocklisted", &R::blocklisted),
        field("age_ms", &R::age_ms),
        field("holders", &R::holders),
    };
    // This has to follow the complete list: a growing vector would relocate the key strings and
    // leave the views dangling. Returning the table is harmless, since moving a vector hands over
    // its buffer and the strings stay where they are.
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      t.index.emplace(t.fields[i].key, i);
    }
    return t;
  }();
  return table;
}

}  // namespace

bool is_token_field(std::string_view key) { return field_table().index.count(key) > 0; }

// The pointer leads into the shared object and is good while that object is held. The value comes
// back as stored, so it may still be packed; `json_member` is the route that unpacks it. Null
// means no such key, whereas a stored JSON null gives a non-null pointer.
const Json* extra_of(const SharedJson& extras, std::string_view key) {
  if (!extras || !extras->is_object()) {
    return nullptr;
  }
  const auto found = extras->find(key);
  return found == extras->end() ? nullptr : &*found;
}

const Json* TokenRecord::extra(std::string_view key) const { return extra_of(extras, key); }

// Passes a list of one, so the key check and the replacement of the shared object are the same as
// for many.
void TokenRecord::set_extra(const std::string& key, Json value) {
  std::pair<std::string, Json> one{key, std::move(value)};
  set_extras(std::span<std::pair<std::string, Json>>(&one, 1));
}

void TokenRecord::set_extras(std::span<std::pair<std::string, Json>> values) {
  // All keys are checked before anything is changed or moved, so an exception leaves both the
  // record and the caller's values intact. A typed key is refused because a present typed value
  // would hide the untyped one on output.
  for (const auto& [key, value] : values) {
    if (is_token_field(key)) {
      throw ValueError("Token field " + key + " has a typed member");
    }
  }
  // Other copies of the record may share the current rows: a new object replaces them. Its
  // room is laid out first: an ordered object that grows copies every member (their keys are
  // const, so nothing moves), nested rows included, and the engine adds to the untyped fields
  // of hundreds of record copies a second.
  Json updated = Json::object();
  Json::object_t& members = updated.get_ref<Json::object_t&>();
  const Json::object_t* current = (extras && extras->is_object()) ? &extras->get_ref<const Json::object_t&>() : nullptr;
  // An upper bound, counting a replaced key twice: 10 current members and 2 new values, one of
  // them known, reserve 12 places and use 11.
  members.reserve((current != nullptr ? current->size() : 0) + values.size());
  if (current != nullptr) {
    // Appending without a look-up is correct here because keys in the current object are already
    // unique. The members are copied, not moved, since other records may still read them.
    for (const auto& member : *current) {
      members.emplace_back(member.first, member.second);
    }
  }
  // A known key is overwritten at its old position and a new one is added at the end. If a key
  // occurs twice in `values`, the later value wins. The caller's values are moved from afterwards.
  for (auto& [key, value] : values) {
    updated[key] = std::move(value);
  }
  extras = share_json(std::move(updated));
}

void TokenRecord::set_extras(std::initializer_list<std::pair<std::string, Json>> values) {
  // Elements of an initializer list are const, so they are copied into a vector that the span
  // overload can move from.
  std::vector<std::pair<std::string, Json>> owned(values);
  set_extras(std::span<std::pair<std::string, Json>>(owned));
}

namespace {

// Every member of the record's JSON form, in order: the typed fields present (a shared one in
// place, a plain one through a one-member scratch object), then the untyped ones that no
// typed value hides.
void for_each_member(const TokenRecord& record, TokenJson form,
                     const std::function<void(const std::string& key, const Json& value)>& visit) {
  const auto& table = field_table();
  const bool drop_internal = form == TokenJson::Public;
  Json scratch = Json::object();
  Json::object_t& scratch_members = scratch.get_ref<Json::object_t&>();
  // Marks the typed fields that were really visited, by table position. The pass over the extras
  // needs this, because a key in the table may still have its value there.
  std::vector<char> written(table.fields.size(), 0);
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    const FieldCodec& codec = table.fields[i];
    if (drop_internal && is_internal_field(codec.key)) {
      continue;
    }
    // An absent shared value is left unmarked and skips the scratch path, so an untyped value of
    // the same key can still appear below.
    if (codec.shared) {
      if (const Json* value = codec.shared(record)) {
        visit(codec.key, *value);
        written[i] = 1;
      }
      continue;
    }
    // `append_member` does not look for existing keys, so a leftover would stay in front and be
    // visited under the wrong key. Because the scratch object is reused, a visitor must copy what
    // it wants to keep before it returns.
    scratch_members.clear();
    codec.put(record, scratch);
    if (!scratch_members.empty()) {
      visit(codec.key, scratch_members.front().second);
      written[i] = 1;
    }
  }
  if (record.extras && record.extras->is_object()) {
    for (const auto& [key, value] : record.extras->items()) {
      if (drop_internal && is_internal_field(key)) {
        continue;
      }
      // A typed value wins over a leftover of the same key.
      const auto typed = table.index.find(key);
      // A record read from {"mint": 5} has no typed mint, since the codec refuses a number. Its
      // mark is still 0, so the 5 is visited here, after the typed fields.
      if (typed == table.index.end() || written[typed->second] == 0) {
        visit(key, value);  // may be packed (trading_core/packed_json.h)
      }
    }
  }
}

}  // namespace

// The result points into the record or into `scratch`, so it holds until either of them changes.
// Null means that the key is absent or is internal and hidden from the public form.
const Json* json_member(const TokenRecord& record, std::string_view key, Json& scratch, TokenJson form) {
  if (form == TokenJson::Public && is_internal_field(key)) {
    return nullptr;
  }
  // As `for_each_member` has it: a typed value present wins, else the untyped field.
  const auto& table = field_table();
  if (const auto typed = table.index.find(key); typed != table.index.end()) {
    const FieldCodec& codec = table.fields[typed->second];
    if (codec.shared) {
      if (const Json* value = codec.shared(record)) {
        return value;
      }
    } else {
      // `put` appends nothing for an absent field, so an empty object here means falling through
      // to the extras, where a value of an unfitting type is kept.
      scratch = Json::object();
      codec.put(record, scratch);
      Json::object_t& members = scratch.get_ref<Json::object_t&>();
      if (!members.empty()) {
        return &members.front().second;
      }
    }
  }
  const Json* extra = extra_of(record.extras, key);
  return extra != nullptr ? &unpacked_json(*extra, scratch) : nullptr;
}

Json to_json(const TokenRecord& record, TokenJson form) {
  Json out = Json::object();
  // Growing an ordered object copies its members (their keys are const, so they cannot be
  // moved), nested mappings included; room for a well-filled record avoids most of that.
  Json::object_t& members = out.get_ref<Json::object_t&>();
  members.reserve(48);
  Json unpacked;
  for_each_member(record, form, [&](const std::string& key, const Json& value) {
    // Appending without a look-up relies on `for_each_member` visiting a key once. The value is
    // copied at once, because `unpacked` is used again for the next member.
    members.emplace_back(key, unpacked_json(value, unpacked));
  });
  return out;
}

// Adds to whatever text `out` already holds and writes member by member, without building the
// whole JSON object first.
void append_json_text(std::string& out, const TokenRecord& record, TokenJson form) {
  JsonTextWriter writer(out);
  bool first = true;
  for_each_member(record, form, [&](const std::string& key, const Json& value) {
    // The opening brace comes with the first member, so a record with none has written nothing yet
    // and gets its "{}" at the end.
    out += first ? '{' : ',';
    first = false;
    // Going through the writer quotes and escapes the key, which can be arbitrary text when it
    // comes from the extras.
    writer.write(Json(key));
    out += ':';
    if (value.is_binary()) {
      out += packed_text(value);  // a packed value's text is the one `dump` writes
    } else {
      writer.write(value);
    }
  });
  out += first ? "{}" : "}";
}

TokenRecord token_from_json(const Json& value) {
  if (!value.is_object()) {
    throw ValueError("A token record must be a JSON object");
  }
  const auto& table = field_table();
  TokenRecord record;
  // Starts as null and becomes an object at the first assignment by key, so a record without
  // leftovers gets no extras object at all.
  Json extras;
  for (const auto& [key, item] : value.items()) {
    const auto found = table.index.find(key);
    if (found == table.index.end()) {
      // An unknown key is kept with its value unchanged, null included. This bypasses the key
      // check of `set_extras`, as does the refused typed value below.
      extras[key] = item;
      continue;
    }
    // Null for a typed field counts as absent: it is dropped, and writing the record again leaves
    // the key out.
    if (item.is_null()) {
      continue;
    }
    if (!table.fields[found->second].take(record, item)) {
      // A value that does not fit is kept rather than lost: the typed member stays absent, and
      // `for_each_member` later writes the original value from here.
      extras[key] = item;
    }
  }
  if (!extras.is_null()) {
    record.extras = share_json(std::move(extras));
  }
  return record;
}

}  // namespace tavrin
