// The dashboard's token routes: GET "/api/tokens" (the in-scope listing with the market
// health) and GET "/api/token-feed" (the versioned token feed; `since` is the client's
// version, -1 when missing or not a whole number). `view=table` asks for the feed's brief
// table rows instead of the full ones (the dashboard's own form, with its own versions: see
// market_data/token_feed.h); any other `view`, or none, gives the full rows.
//
// Thread-safety: the routes run on request threads at once; the market service and the feed
// synchronise themselves.
#pragma once

#include <cstdint>
#include <string_view>

#include "dashboard_server/http_types.h"

namespace tavrin {

class LiveMarket;
class TokenFeed;

// The `since` parameter: a whole number, else -1.
int64_t feed_since(std::string_view text);

web::Reply tokens_reply(const LiveMarket& market);
web::Reply token_feed_reply(const LiveMarket& market, TokenFeed& feed, const web::Request& request);

// Registers "/api/token-feed", then "/api/tokens"; both objects must outlive the router.
void register_token_routes(web::Router& router, const LiveMarket& market, TokenFeed& feed);

}  // namespace tavrin
