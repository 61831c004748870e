/*
 * Records what a trade stream reports and hands it out as copies. Counters and texts synchronise
 * themselves field by field, and per-mint counts change inside one guarded JSON object. The trade
 * stats rely on the caller holding the market lock.
 */
#include "market_data/trade_stream_status.h"

#include "platform/json_text.h"

namespace tavrin {

void TradeStreamStatus::show_feed_failure(const std::string& text, bool unless_connected) {
  if (unless_connected && connected_.load()) {
    return;
  }
  last_error_.set(text);
}

void TradeStreamStatus::message_received(int64_t at_ms) {
  messages_.fetch_add(1);
  last_message_at_.store(at_ms);
}

void TradeStreamStatus::trade_message(int64_t at_ms) {
  trade_events_.fetch_add(1);
  last_trade_at_.store(at_ms);
}

void TradeStreamStatus::provider_reply(std::string text, int64_t at_ms) {
  provider_reply_.set(std::move(text));
  provider_reply_at_.store(at_ms);
}

StreamCounters TradeStreamStatus::counters() const {
  // Each field is read on its own, so the copy can mix moments: a message arriving midway may show
  // in `trade_events` but not in `messages`.
  StreamCounters out;
  out.connected = connected_.load();
  out.last_message_at = last_message_at_.load();
  out.last_error = last_error_.get();
  out.messages = messages_.load();
  out.last_trade_at = last_trade_at_.load();
  out.trade_events = trade_events_.load();
  out.stream_error = stream_error_.get();
  out.provider_reply = provider_reply_.get();
  out.provider_reply_at = provider_reply_at_.load();
  out.parse_errors = parse_errors_.load();
  out.unhandled = unhandled_.load();
  return out;
}

namespace {

Json& counts_of(Json& counts, const std::string& mint) {
  Json& mine = counts[mint];
  // A mint's first count finds null here and starts from zeros, so the callers can read and add 1
  // at once: events 0 becomes 1.
  if (!mine.is_object()) {
    mine = Json{{"events", 0}, {"last_trade_at", 0}, {"price_updates", 0}};
  }
  return mine;
}

}  // namespace

void TradeStreamStatus::count_trade(const std::string& mint, int64_t at_ms) {
  token_counts_.update([&](Json& counts) {
    Json& mine = counts_of(counts, mint);
    mine["events"] = mine["events"].get<int64_t>() + 1;
    mine["last_trade_at"] = at_ms;
  });
}

void TradeStreamStatus::count_price_update(const std::string& mint) {
  token_counts_.update([&](Json& counts) {
    Json& mine = counts_of(counts, mint);
    mine["price_updates"] = mine["price_updates"].get<int64_t>() + 1;
  });
}

Json TradeStreamStatus::last_trade_at(std::string_view mint) const {
  // The local copy keeps the pointers found below valid until the value is returned.
  const Json counts = token_counts_.get();
  if (const Json* mine = find_member(counts, mint)) {
    if (const Json* at = find_member(*mine, "last_trade_at"); at != nullptr && at->is_number()) {
      return *at;
    }
  }
  return 0;
}

const TradeStats* TradeStreamStatus::find_stats_locked(const std::string& mint) const {
  const auto found = stats_.find(mint);
  // The pointer survives inserts of other mints, but not the erasure of this one by
  // `keep_only_locked`.
  return found == stats_.end() ? nullptr : &found->second;
}

void TradeStreamStatus::keep_only_locked(const KeptMint& kept) {
  for (auto it = stats_.begin(); it != stats_.end();) {
    // `erase` returns the next entry; the erased iterator must not be advanced.
    it = kept(it->first) ? std::next(it) : stats_.erase(it);
  }
}

}  // namespace tavrin
