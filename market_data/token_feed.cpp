#include "market_data/token_feed.h"

#include <unordered_set>

#include "market_data/live_market.h"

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

int64_t TokenFeed::version() const {
  std::lock_guard guard(lock_);
  return version_;
}

int64_t TokenFeed::previous() const {
  std::lock_guard guard(lock_);
  return previous_;
}

void TokenFeed::rebuild(const LiveMarket& market, const std::pair<std::string, int64_t>& pair, double now) {
  std::unordered_map<std::string, FeedRow> rows;
  std::vector<FeedRow> order;
  std::vector<FeedRow> changed;
  for (TokenRecord& record : market.recent_tokens(0, false)) {
    const std::string mint = record.mint.str();
    auto text = std::make_shared<const std::string>(feed_row_text(std::move(record)));
    const auto stored = rows_.find(mint);
    if (stored == rows_.end() || *stored->second != *text) {
      changed.push_back(text);
    }
    order.push_back(text);
    rows.insert_or_assign(mint, std::move(text));
  }
  std::vector<std::string> removed;
  for (const auto& [mint, row] : rows_) {
    if (!rows.contains(mint)) {
      removed.push_back(mint);
    }
  }
  const bool pair_changed = !generation_ || *generation_ != pair;
  if (!changed.empty() || !removed.empty() || pair_changed) {
    previous_ = version_;
    ++version_;
    changed_ = std::move(changed);
    removed_ = std::move(removed);
  }
  rows_ = std::move(rows);
  order_ = std::move(order);
  generation_ = pair;
  updated_ = now;
}

TokenFeedReply TokenFeed::response(const LiveMarket& market, int64_t since) {
  std::lock_guard guard(lock_);
  const std::pair<std::string, int64_t> pair{market.discovery_epoch(), market.discovery_generation()};
  const double now = clock_.monotonic();
  if (now - updated_ >= TOKEN_FEED_REBUILD_S || !generation_ || *generation_ != pair) {
    rebuild(market, pair, now);
  }
  TokenFeedReply reply;
  reply.version = version_;
  reply.full = since != version_ && since != previous_;
  if (reply.full) {
    reply.tokens = order_;
  } else if (since == previous_) {
    reply.tokens = changed_;
    reply.removed = removed_;
  }
  reply.epoch = pair.first;
  reply.generation = pair.second;
  return reply;
}

}  // namespace tavrin
