/*
 * Maps the token endpoints' query text to calls on the market service and the token feed and wraps
 * the results as JSON replies; the handlers hold only references and keep no state.
 */
#include "dashboard_server/token_routes.h"

#include <charconv>
#include <string>

#include "market_data/live_market.h"
#include "market_data/token_feed.h"

namespace tavrin {

int64_t feed_since(std::string_view text) {
  int64_t value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12" gives 12, while "12x", " 12" and a value too large
  // for 64 bits give -1.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return -1;
  }
  return value;
}

web::Reply tokens_reply(const LiveMarket& market) {
  Json tokens = Json::array();
  for (const TokenRecord& row : market.recent_tokens(0, true)) {
    tokens.push_back(to_json(row, TokenJson::Public));
  }
  return web::Reply::json(Json{{"tokens", std::move(tokens)}, {"feed", market.health()}});
}

web::Reply token_feed_reply(const LiveMarket& market, TokenFeed& feed, const web::Request& request) {
  const FeedView view = request.query_value("view") == "table" ? FeedView::Table : FeedView::Full;
  const TokenFeedReply reply = feed.response(market, feed_since(request.query_value("since")), view);
  // The feed reply renders its own JSON text, so it is sent as text with the JSON content type,
  // not as a Json value.
  return web::Reply::text(reply.to_text(), 200, "application/json");
}

void register_token_routes(web::Router& router, const LiveMarket& market, TokenFeed& feed) {
  router.get("/api/token-feed", [&market, &feed](const web::Request& request) {
    return token_feed_reply(market, feed, request);
  });
  router.get("/api/tokens", [&market](const web::Request&) { return tokens_reply(market); });
}

}  // namespace tavrin
