#include "market_data/token_feed.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "market_data/live_market.h"
#include "market_data/token_listing.h"
#include "platform/json_text.h"
#include "trading_core/discovery_policy.h"

namespace tavrin {

namespace token_feed_parts {

void feed_append_quoted(std::string& out, const std::string& text) { out += Json(text).dump(); }

void feed_append_rows(std::string& out, const std::vector<FeedRow>& rows) {
  out += '[';
  bool first = true;
  for (const FeedRow& row : rows) {
    if (!first) {
      out += ',';
    }
    first = false;
    out += *row;
  }
  out += ']';
}

}  // namespace token_feed_parts

using namespace token_feed_parts;

std::string feed_row_text(TokenRecord row) {
  // The row is this call's own copy: the dropped fields go from it in place.
  row.candidate_rank.reset();
  const Json* checks = row.extra("quality_checks");
  const Json* missing = row.extra("quality_missing");
  if (checks != nullptr || missing != nullptr) {
    Json extras = *row.extras;
    extras.erase("quality_checks");
    extras.erase("quality_missing");
    row.extras = share_json(std::move(extras));
  }
  std::string out;
  append_json_text(out, row, TokenJson::Public);
  return out;
}

namespace {

// The shown names, in the order a brief row writes them; `TableField` names their places.
constexpr std::string_view TABLE_FIELDS[] = {
    "mint",           "symbol",         "name",         "url",
    "pair_url",       "quote_validation_status",        "quote_wait_reason",
    "price",          "price_updated_at",               "market_cap",
    "liquidity",      "quality_eligible",               "scout_discovery_state",
    "quality_reason", "scout_scope_reason",             "discovery_reason"};
enum TableField : uint8_t {
  kMint,
  kSymbol,
  kName,
  kUrl,
  kPairUrl,
  kQuoteStatus,
  kQuoteWait,
  kPrice,
  kPriceUpdatedAt,
  kMarketCap,
  kLiquidity,
  kQualityEligible,
  kDiscoveryState,
  kQualityReason,
  kScopeReason,
  kDiscoveryReason,
  kTableFieldCount
};
static_assert(std::size(TABLE_FIELDS) == kTableFieldCount);
// How many registry places ahead a rebuild asks for what it will read there.
constexpr std::size_t READ_AHEAD = 8;

constexpr std::string_view TABLE_SETUP_FIELDS[] = {"triggered", "score", "available_bars", "required_bars", "reason"};

// Whether the typed field at a shown name's place holds a value (which then shows instead of
// an untyped member of that name). The source and the record have the same typed fields.
template <typename Fields>
bool typed_set(const Fields& f, uint8_t field) {
  switch (field) {
    case kMint:
      return !f.mint.empty();
    case kSymbol:
      return f.symbol.has_value();
    case kName:
      return f.name.has_value();
    case kUrl:
      return f.url.has_value();
    case kPairUrl:
      return false;
    case kQuoteStatus:
      return f.quote_validation_status.has_value();
    case kQuoteWait:
      return f.quote_wait_reason.has_value();
    case kPrice:
      return f.price.has_value();
    case kPriceUpdatedAt:
      return f.price_updated_at.has_value();
    case kMarketCap:
      return f.market_cap.has_value();
    case kLiquidity:
      return f.liquidity.has_value();
    case kQualityEligible:
      return f.quality_eligible.has_value();
    case kDiscoveryState:
      return f.scout_discovery_state.has_value();
    case kQualityReason:
      return f.quality_reason.has_value();
    case kScopeReason:
      return f.scout_scope_reason.has_value();
    case kDiscoveryReason:
      return f.discovery_reason.has_value();
    default:
      return false;
  }
}

const Json* untyped_of(const TableRowSource& source, uint8_t field) {
  for (const auto& [at, value] : source.untyped) {
    if (at == field) {
      return &value;
    }
  }
  return nullptr;
}

// Whether the row's quote reaches the page through the live stream: validated and priced. As
// the row's JSON form has them: a typed field present, else its untyped leftover.
bool quoted_by(const OptText& status, const Json* untyped_status, const std::optional<double>& price,
               const Json* untyped_price) {
  bool validated = false;
  if (status) {
    validated = *status == "validated";
  } else if (untyped_status != nullptr) {
    validated = *untyped_status == Json("validated");
  }
  if (!validated) {
    return false;
  }
  if (price) {
    return *price > 0.0;
  }
  return untyped_price != nullptr && untyped_price->is_number() && untyped_price->get<double>() > 0.0;
}

bool table_row_quoted(const TokenRecord& row) {
  return quoted_by(row.quote_validation_status, extra_of(row.extras, "quote_validation_status"), row.price,
                   extra_of(row.extras, "price"));
}

bool table_row_quoted(const TableRowSource& source) {
  return quoted_by(source.quote_validation_status, untyped_of(source, kQuoteStatus), source.price,
                   untyped_of(source, kPrice));
}

bool same_json_member(const Json* a, const Json* b) { return a == b || (a != nullptr && b != nullptr && *a == *b); }

bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof(double)) == 0);
}

// The setup a row shows: the typed one, else its untyped leftover; nullptr for none.
const Json* shown_setup(const TokenRecord& record) {
  return record.primary_setup ? record.primary_setup.get() : extra_of(record.extras, "primary_setup");
}

}  // namespace

TableRowSource TableRowSource::of(const TokenRecord& record, const TableRowSource* before) {
  TableRowSource source;
  source.mint = record.mint;
  source.symbol = record.symbol;
  source.name = record.name;
  source.url = record.url;
  source.quote_validation_status = record.quote_validation_status;
  source.quote_wait_reason = record.quote_wait_reason;
  source.price = record.price;
  source.price_updated_at = record.price_updated_at;
  source.market_cap = record.market_cap;
  source.liquidity = record.liquidity;
  source.quality_eligible = record.quality_eligible;
  source.scout_discovery_state = record.scout_discovery_state;
  source.quality_reason = record.quality_reason;
  source.scout_scope_reason = record.scout_scope_reason;
  source.discovery_reason = record.discovery_reason;
  if (record.extras) {
    for (uint8_t field = 0; field < kTableFieldCount; ++field) {
      if (typed_set(record, field)) {
        continue;
      }
      if (const Json* value = extra_of(record.extras, TABLE_FIELDS[field]); value != nullptr) {
        source.untyped.emplace_back(field, *value);
      }
    }
  }
  if (before != nullptr && before->setup_agreed(record)) {
    source.setup = before->setup;
  } else if (const Json* setup = shown_setup(record); setup != nullptr && setup->is_object()) {
    Json shown = Json::object();
    for (const std::string_view key : TABLE_SETUP_FIELDS) {
      if (const Json* value = find_member(*setup, key); value != nullptr) {
        shown[std::string(key)] = *value;
      }
    }
    source.setup = share_json(std::move(shown));
  }
  source.agreed_with(record);
  return source;
}

bool TableRowSource::same_row_fields(const TokenRecord& record) const {
  // The typed fields first: they decide which untyped members could show.
  if (!(mint == record.mint) || symbol != record.symbol || name != record.name || url != record.url ||
      quote_validation_status != record.quote_validation_status || quote_wait_reason != record.quote_wait_reason ||
      quality_eligible != record.quality_eligible || scout_discovery_state != record.scout_discovery_state ||
      quality_reason != record.quality_reason || scout_scope_reason != record.scout_scope_reason ||
      price.has_value() != record.price.has_value() ||
      price_updated_at.has_value() != record.price_updated_at.has_value() ||
      market_cap.has_value() != record.market_cap.has_value() ||
      liquidity.has_value() != record.liquidity.has_value()) {
    return false;
  }
  const bool extras_agreed = same_shared(extras_from, record.extras);
  if (!extras_agreed) {
    std::size_t at = 0;
    if (record.extras) {
      for (uint8_t field = 0; field < kTableFieldCount; ++field) {
        if (typed_set(record, field)) {
          continue;
        }
        const Json* value = extra_of(record.extras, TABLE_FIELDS[field]);
        if (value == nullptr) {
          continue;
        }
        if (at == untyped.size() || untyped[at].first != field || !(untyped[at].second == *value)) {
          return false;
        }
        ++at;
      }
    }
    if (at != untyped.size()) {
      return false;
    }
  }
  const bool quoted = table_row_quoted(*this);
  if (quoted != table_row_quoted(record)) {
    return false;
  }
  if (!quoted && (!same_bits(price, record.price) || price_updated_at != record.price_updated_at ||
                  !same_bits(market_cap, record.market_cap) || !same_bits(liquidity, record.liquidity))) {
    return false;
  }
  if (setup_agreed(record)) {
    return true;
  }
  const Json* current = shown_setup(record);
  if (current == nullptr || !current->is_object()) {
    return setup == nullptr;
  }
  if (setup == nullptr) {
    return false;
  }
  for (const std::string_view key : TABLE_SETUP_FIELDS) {
    if (!same_json_member(find_member(*setup, key), find_member(*current, key))) {
      return false;
    }
  }
  return true;
}

namespace {

// Appends a text member as `row.member(name, Json(text))` would: printable ASCII without a
// quote or backslash goes out as it is, anything else through the serializer (its escapes and
// UTF-8 check), so the common text costs no copy into a JSON value. `out` is `row`'s text.
void text_member(JsonMemberWriter& row, std::string& out, std::string_view name, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte <= 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    row.member(name, Json(text));
    return;
  }
  row.key(name);
  out += '"';
  out += text;
  out += '"';
}

}  // namespace

namespace {

// Appends the brief row of `source` to `out` (the text `table_row_text` returns).
void append_table_row(std::string& out, const TableRowSource& source, std::optional<std::string_view> listing_reason) {
  // A validated, priced quote reaches the page through the live stream, which carries these.
  const bool quoted = table_row_quoted(source);
  // Written member by member as the brief mapping's compact text would be, without the
  // mapping, each typed field straight from the source (else its untyped leftover, as the
  // record's JSON form has it): a moving price rebuilds hundreds of rows per poll.
  JsonMemberWriter row(out);
  const auto field = [&](uint8_t at, const auto& value) {
    if (value) {
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, OptText>) {
        text_member(row, out, TABLE_FIELDS[at], *value);
      } else {
        row.member(TABLE_FIELDS[at], Json(*value));
      }
    } else if (const Json* untyped = untyped_of(source, at); untyped != nullptr) {
      row.member(TABLE_FIELDS[at], *untyped);
    }
  };
  if (!source.mint.empty()) {
    text_member(row, out, "mint", source.mint.str());
  } else if (const Json* untyped = untyped_of(source, kMint); untyped != nullptr) {
    row.member("mint", *untyped);
  }
  field(kSymbol, source.symbol);
  field(kName, source.name);
  if (listing_reason && (!source.url || source.url->empty())) {
    row.member("url", Json(std::string(LISTING_COIN_PAGE) + source.mint.str()));
  } else {
    field(kUrl, source.url);
  }
  field(kPairUrl, std::optional<bool>());
  field(kQuoteStatus, source.quote_validation_status);
  field(kQuoteWait, source.quote_wait_reason);
  if (!quoted) {
    field(kPrice, source.price);
    field(kPriceUpdatedAt, source.price_updated_at);
    field(kMarketCap, source.market_cap);
    field(kLiquidity, source.liquidity);
  }
  field(kQualityEligible, source.quality_eligible);
  field(kDiscoveryState, source.scout_discovery_state);
  field(kQualityReason, source.quality_reason);
  field(kScopeReason, source.scout_scope_reason);
  if (listing_reason) {
    row.member("discovery_reason", Json(*listing_reason));
  } else {
    field(kDiscoveryReason, source.discovery_reason);
  }
  if (source.setup != nullptr) {
    row.key("primary_setup");
    JsonMemberWriter shown(out);
    for (const auto& [key, value] : source.setup->items()) {
      shown.member(key, value);
    }
    shown.close();
  }
  row.close();
}

}  // namespace

std::string table_row_text(const TableRowSource& source, std::optional<std::string_view> listing_reason) {
  std::string out;
  append_table_row(out, source, listing_reason);
  return out;
}

std::string feed_table_row_text(const TokenRecord& listing_row) {
  return table_row_text(TableRowSource::of(listing_row));
}

std::string TokenFeedReply::to_text() const {
  std::string out;
  std::size_t size = 96 + epoch.size();
  for (const FeedRow& row : tokens) {
    size += row->size() + 1;
  }
  out.reserve(size);
  out += "{\"version\":";
  out += std::to_string(version);
  out += ",\"full\":";
  out += full ? "true" : "false";
  out += ",\"tokens\":";
  feed_append_rows(out, tokens);
  out += ",\"removed\":[";
  for (std::size_t i = 0; i < removed.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    feed_append_quoted(out, removed[i]);
  }
  out += "],\"epoch\":";
  feed_append_quoted(out, epoch);
  out += ",\"generation\":";
  out += std::to_string(generation);
  out += '}';
  return out;
}

int64_t TokenFeed::version(FeedView view) const {
  std::lock_guard guard(lock_);
  return form_of(view).version;
}

int64_t TokenFeed::previous(FeedView view) const {
  std::lock_guard guard(lock_);
  return form_of(view).previous;
}

void TokenFeed::rebuild(Form& form, FeedView view, const LiveMarket& market, const std::pair<std::string, int64_t>& pair,
                        double now) {
  // The rows, the versions and the lists change only at the end (the walk marks the mints it
  // meets, nothing else), so a rebuild that raises leaves the feed as it was.
  Json settings = market.settings().snapshot();
  const bool rebuild_all = !form.settings || *form.settings != settings;
  const bool brief = view == FeedView::Table;
  const uint64_t build = ++form.rebuilds;
  struct Fresh {
    std::size_t at;  // place in the listing order
    Kept* kept;      // the mint's kept row; null for a mint new to the form
    std::shared_ptr<const TokenRecord> source;  // full rows
    TableRowSource fields;                      // brief rows
    ChangeStamp stamp;
    double momentum;
    ScopeVerdict verdict;
  };
  const ScopeWindow window(settings);
  std::vector<FeedRow> order;
  std::vector<Fresh> fresh;
  std::size_t met = 0;  // kept mints still in the registry
  {
    std::lock_guard guard(market.lock);
    const TokenRegistry& records = market.registry().records_locked();
    order.reserve(records.size());
    std::size_t index = 0;
    for (const TokenRecord& record : records) {
      if (index >= form.places.size()) {
        form.places.resize(index + 1);
      }
      if (index + READ_AHEAD < form.places.size()) {
        const Place& ahead = form.places[index + READ_AHEAD];
        __builtin_prefetch(ahead.record);
        __builtin_prefetch(ahead.hidden_at);
        __builtin_prefetch(ahead.stamp_at, 1);
      }
      Place& place = form.places[index++];
      place.record = &record;
      place.hidden_at = &record._discovery_hidden;
      if (!listing_visible(record)) {
        continue;
      }
      // The brief rows do not show the momentum: only the full ones read it (and follow it).
      const double momentum =
          brief ? 0.0 : listing_momentum_pct(market.recorder().history_locked(record.mint.str()));
      // A brief row reads a few of the record's fields, none of its prices while its quote is
      // streamed: a moved record is compared in those alone, and only one whose brief row
      // would differ has them copied.
      std::optional<ScopeVerdict> verdict;
      if (place.kept == nullptr || !(place.mint == record.mint)) {
        const auto found = form.rows.find(record.mint.str());
        place.mint = record.mint;
        place.kept = found != form.rows.end() ? &found->second : nullptr;
      }
      if (place.kept != nullptr) {
        Kept& row = *place.kept;
        place.stamp_at = &row.stamp;
        row.seen = build;
        ++met;
        bool same = false;
        if (rebuild_all) {
          same = false;
        } else if (brief) {
          same = row.stamp == record.change_stamp;
          if (!same) {
            verdict = scope_verdict(record, window);
            same = row.verdict == *verdict && row.brief.same_row_fields(record);
            if (same) {
              row.brief.agreed_with(record);
            }
          }
        } else {
          same = std::memcmp(&row.momentum, &momentum, sizeof momentum) == 0 &&
                 (row.stamp == record.change_stamp || same_feed_fields(*row.source, record));
        }
        if (same) {
          row.stamp = record.change_stamp;
          order.push_back(row.row);
          continue;
        }
      }
      if (brief) {
        if (!verdict) {
          verdict = scope_verdict(record, window);
        }
        fresh.push_back({order.size(), place.kept, nullptr,
                         TableRowSource::of(record, place.kept != nullptr ? &place.kept->brief : nullptr),
                         record.change_stamp, momentum, *verdict});
      } else {
        fresh.push_back({order.size(), place.kept, std::make_shared<const TokenRecord>(record), {}, record.change_stamp,
                         momentum, ScopeVerdict::InScope});
      }
      order.emplace_back();
    }
  }

  // The scope reason of each verdict under these settings, written once per rebuild.
  std::optional<std::string> reasons[static_cast<std::size_t>(ScopeVerdict::InScope) + 1];
  std::vector<FeedRow> changed;
  // The rows of mints the form holds are replaced where they are kept (a map's elements stay
  // where they are while others come and go); only new mints are looked up by name.
  std::vector<std::pair<Kept*, Kept>> updates;
  std::vector<std::pair<std::string, Kept>> added;
  updates.reserve(fresh.size());
  // A brief row is written here first: the kept text is taken again when it is the same, and
  // a new row's text is allocated at its size (a string grown while writing keeps its slack).
  std::string scratch;
  for (Fresh& item : fresh) {
    std::shared_ptr<const std::string> text;
    if (brief) {
      std::optional<std::string>& reason = reasons[static_cast<std::size_t>(item.verdict)];
      if (!reason) {
        reason = scope_check(item.verdict, window).reason;
      }
      scratch.clear();
      append_table_row(scratch, item.fields, *reason);
      if (item.kept != nullptr && *item.kept->row == scratch) {
        text = item.kept->row;
      } else {
        text = std::make_shared<const std::string>(scratch);
      }
    } else {
      TokenRecord row = *item.source;
      make_listing_row(row, item.momentum, settings);
      text = std::make_shared<const std::string>(feed_row_text(std::move(row)));
    }
    // The same text as before: keep the one clients were sent.
    if (item.kept == nullptr || (item.kept->row != text && *item.kept->row != *text)) {
      changed.push_back(text);
    } else {
      text = item.kept->row;
    }
    order[item.at] = text;
    Kept row{std::move(item.source), std::move(item.fields), item.stamp, item.momentum, item.verdict, std::move(text),
             build};
    if (item.kept != nullptr) {
      updates.emplace_back(item.kept, std::move(row));
    } else {
      std::string mint = brief ? row.brief.mint.str() : row.source->mint.str();
      added.emplace_back(std::move(mint), std::move(row));
    }
  }
  std::vector<std::string> removed;
  if (met != form.rows.size()) {
    for (const auto& [mint, kept] : form.rows) {
      if (kept.seen != build) {
        removed.push_back(mint);
      }
    }
  }

  for (const std::string& mint : removed) {
    form.rows.erase(mint);
  }
  if (!removed.empty()) {
    form.places.clear();  // some places' rows are gone
  }
  for (auto& [place, kept] : updates) {
    *place = std::move(kept);
  }
  for (auto& [mint, kept] : added) {
    form.rows.insert_or_assign(std::move(mint), std::move(kept));
  }
  const bool pair_changed = !form.generation || *form.generation != pair;
  if (!changed.empty() || !removed.empty() || pair_changed) {
    form.previous = form.version;
    ++form.version;
    form.changed = std::move(changed);
    form.removed = std::move(removed);
  }
  form.order = std::move(order);
  form.generation = pair;
  form.settings = std::move(settings);
  form.updated = now;
}

TokenFeedReply TokenFeed::response(const LiveMarket& market, int64_t since, FeedView view) {
  std::lock_guard guard(lock_);
  const std::pair<std::string, int64_t> pair{market.discovery_epoch(), market.discovery_generation()};
  const double now = clock_.monotonic();
  Form& form = form_of(view);
  if (now - form.updated >= TOKEN_FEED_REBUILD_S || !form.generation || *form.generation != pair) {
    rebuild(form, view, market, pair, now);
  }
  TokenFeedReply reply;
  reply.version = form.version;
  reply.full = since != form.version && since != form.previous;
  if (reply.full) {
    reply.tokens = form.order;
  } else if (since == form.previous) {
    reply.tokens = form.changed;
    reply.removed = form.removed;
  }
  reply.epoch = pair.first;
  reply.generation = pair.second;
  return reply;
}

}  // namespace tavrin
