#include "market_data/token_feed.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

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

constexpr std::string_view TABLE_FIELDS[] = {
    "mint",           "symbol",         "name",         "url",
    "pair_url",       "quote_validation_status",        "quote_wait_reason",
    "price",          "price_updated_at",               "market_cap",
    "liquidity",      "quality_eligible",               "scout_discovery_state",
    "quality_reason", "scout_scope_reason",             "discovery_reason"};
// Left out of a quoted row: the live stream carries them.
constexpr std::string_view TABLE_QUOTED[] = {"price", "price_updated_at", "market_cap", "liquidity"};
constexpr std::string_view TABLE_SETUP_FIELDS[] = {"triggered", "score", "available_bars", "required_bars", "reason"};

// Whether the row's quote reaches the page through the live stream: validated and priced. As
// the row's JSON form has them: a typed field present, else its untyped leftover.
bool table_row_quoted(const TokenRecord& row) {
  bool validated = false;
  if (row.quote_validation_status) {
    validated = *row.quote_validation_status == "validated";
  } else if (const Json* status = extra_of(row.extras, "quote_validation_status"); status != nullptr) {
    validated = *status == Json("validated");
  }
  if (!validated) {
    return false;
  }
  if (row.price) {
    return *row.price > 0.0;
  }
  const Json* price = extra_of(row.extras, "price");
  return price != nullptr && price->is_number() && price->get<double>() > 0.0;
}

bool same_json_member(const Json* a, const Json* b) { return a == b || (a != nullptr && b != nullptr && *a == *b); }

bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
  return a.has_value() == b.has_value() && (!a || std::memcmp(&*a, &*b, sizeof(double)) == 0);
}

}  // namespace

bool same_table_row_fields(const TokenRecord& a, ScopeVerdict a_verdict, const TokenRecord& b,
                           ScopeVerdict b_verdict) {
  // The fields are those `make_listing_row` and `feed_table_row_text` read: the typed ones
  // compared here, the untyped ones of the shown names below (a typed field left empty shows
  // its untyped twin), and the scope verdict, whose reason text follows from its kind under
  // one set of settings.
  if (a_verdict != b_verdict || !(a.mint == b.mint) || a.symbol != b.symbol || a.name != b.name || a.url != b.url ||
      a.quote_validation_status != b.quote_validation_status || a.quote_wait_reason != b.quote_wait_reason ||
      a.quality_eligible != b.quality_eligible || a.scout_discovery_state != b.scout_discovery_state ||
      a.quality_reason != b.quality_reason || a.scout_scope_reason != b.scout_scope_reason) {
    return false;
  }
  const bool quoted = table_row_quoted(a);
  if (quoted != table_row_quoted(b)) {
    return false;
  }
  if (!quoted && (!same_bits(a.price, b.price) || a.price_updated_at != b.price_updated_at ||
                  !same_bits(a.market_cap, b.market_cap) || !same_bits(a.liquidity, b.liquidity))) {
    return false;
  }
  if (a.extras != b.extras) {
    for (const std::string_view key : TABLE_FIELDS) {
      if (quoted && std::find(std::begin(TABLE_QUOTED), std::end(TABLE_QUOTED), key) != std::end(TABLE_QUOTED)) {
        continue;
      }
      if (!same_json_member(extra_of(a.extras, key), extra_of(b.extras, key))) {
        return false;
      }
    }
    if (!same_json_member(extra_of(a.extras, "primary_setup"), extra_of(b.extras, "primary_setup"))) {
      return false;
    }
  }
  if (a.primary_setup != b.primary_setup) {
    const Json* left = a.primary_setup.get();
    const Json* right = b.primary_setup.get();
    const bool left_shown = left != nullptr && left->is_object();
    if (left == nullptr || right == nullptr || left_shown != right->is_object()) {
      return false;
    }
    if (left_shown) {
      for (const std::string_view key : TABLE_SETUP_FIELDS) {
        if (!same_json_member(find_member(*left, key), find_member(*right, key))) {
          return false;
        }
      }
    } else if (!(*left == *right)) {
      return false;
    }
  }
  return true;
}

std::string feed_table_row_text(const TokenRecord& listing_row) {
  // A validated, priced quote reaches the page through the live stream, which carries these.
  const bool quoted = table_row_quoted(listing_row);
  // Written member by member as the brief mapping's compact text would be, without the
  // mapping, each typed field straight from the record (else its untyped leftover, as the
  // record's JSON form has it): a moving price rebuilds hundreds of rows per poll.
  std::string out;
  JsonMemberWriter row(out);
  const auto untyped = [&](std::string_view key) {
    if (const Json* value = extra_of(listing_row.extras, key); value != nullptr) {
      row.member(key, *value);
    }
  };
  const auto text = [&](std::string_view key, const OptText& value) {
    if (value) {
      row.member(key, Json(*value));
    } else {
      untyped(key);
    }
  };
  const auto typed = [&](std::string_view key, const auto& value) {
    if (value) {
      row.member(key, Json(*value));
    } else {
      untyped(key);
    }
  };
  if (!listing_row.mint.empty()) {
    row.member("mint", Json(listing_row.mint.str()));
  } else {
    untyped("mint");
  }
  text("symbol", listing_row.symbol);
  text("name", listing_row.name);
  text("url", listing_row.url);
  untyped("pair_url");
  text("quote_validation_status", listing_row.quote_validation_status);
  text("quote_wait_reason", listing_row.quote_wait_reason);
  if (!quoted) {
    typed("price", listing_row.price);
    typed("price_updated_at", listing_row.price_updated_at);
    typed("market_cap", listing_row.market_cap);
    typed("liquidity", listing_row.liquidity);
  }
  typed("quality_eligible", listing_row.quality_eligible);
  text("scout_discovery_state", listing_row.scout_discovery_state);
  text("quality_reason", listing_row.quality_reason);
  text("scout_scope_reason", listing_row.scout_scope_reason);
  text("discovery_reason", listing_row.discovery_reason);
  const Json* setup =
      listing_row.primary_setup ? listing_row.primary_setup.get() : extra_of(listing_row.extras, "primary_setup");
  if (setup != nullptr && setup->is_object()) {
    row.key("primary_setup");
    JsonMemberWriter shown(out);
    for (const std::string_view key : TABLE_SETUP_FIELDS) {
      if (const Json* value = find_member(*setup, key); value != nullptr) {
        shown.member(key, *value);
      }
    }
    shown.close();
  }
  row.close();
  return out;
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
  const uint64_t build = ++form.rebuilds;
  struct Fresh {
    std::size_t at;  // place in the listing order
    std::shared_ptr<const TokenRecord> source;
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
    for (const TokenRecord& record : records) {
      if (!listing_visible(record)) {
        continue;
      }
      // The brief rows do not show the momentum: only the full ones read it (and follow it).
      const double momentum =
          view == FeedView::Full ? listing_momentum_pct(market.recorder().history_locked(record.mint.str())) : 0.0;
      // A brief row reads a few of the record's fields, none of its prices while its quote is
      // streamed: a moved record is compared in those alone, and only one whose brief row
      // would differ is copied.
      std::optional<ScopeVerdict> verdict;
      const auto kept = form.rows.find(record.mint.str());
      if (kept != form.rows.end()) {
        Kept& row = kept->second;
        row.seen = build;
        ++met;
        bool same = false;
        if (rebuild_all) {
          same = false;
        } else if (view == FeedView::Table) {
          same = row.stamp == record.change_stamp;
          if (!same) {
            verdict = scope_verdict(record, window);
            same = same_table_row_fields(*row.source, row.verdict, record, *verdict);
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
      if (!verdict) {
        verdict = view == FeedView::Table ? scope_verdict(record, window) : ScopeVerdict::InScope;
      }
      fresh.push_back({order.size(), std::make_shared<const TokenRecord>(record), momentum, *verdict});
      order.emplace_back();
    }
  }

  std::vector<FeedRow> changed;
  std::vector<std::pair<std::string, Kept>> updates;
  updates.reserve(fresh.size());
  for (Fresh& item : fresh) {
    TokenRecord row = *item.source;
    // The brief rows show neither the display status nor the momentum.
    make_listing_row(row, item.momentum, settings, view == FeedView::Full);
    auto text = std::make_shared<const std::string>(view == FeedView::Table ? feed_table_row_text(row)
                                                                            : feed_row_text(std::move(row)));
    std::string mint = item.source->mint.str();
    const auto kept = form.rows.find(mint);
    // The same text as before: keep the one clients were sent.
    if (kept == form.rows.end() || *kept->second.row != *text) {
      changed.push_back(text);
    } else {
      text = kept->second.row;
    }
    order[item.at] = text;
    const ChangeStamp stamp = item.source->change_stamp;
    updates.emplace_back(std::move(mint),
                         Kept{std::move(item.source), stamp, item.momentum, item.verdict, std::move(text), build});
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
  for (auto& [mint, kept] : updates) {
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
