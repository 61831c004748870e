// The live account's read-only quote views on the dashboard: GET "/api/live-quotes/preview"
// (a queued round-trip estimate of a live buy of some USD amount, nothing sent) and the
// wallet view of a freshly refreshed wallet summary (the manual sell's balance check).
//
// Thread-safety: the route runs on request threads at once; everything it touches (the
// settings record, the market service's cached SOL price, the preview service) is
// thread-safe on its own.
#pragma once

#include "dashboard_server/http_types.h"
#include "execution_and_paper/executor.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class LiveMarket;
class PreviewService;
class PumpPortalExecutor;

// The cached-view form of a wallet summary {sol, tokens, error?, stale?} taken `now_seconds`.
WalletView wallet_view_of(const Json& summary, double now_seconds);

struct LiveQuoteRouteParts {
  SettingsGetter settings;
  LiveMarket& market;           // the cached SOL/USD price
  PumpPortalExecutor& executor;
  PreviewService& previews;
};

// Registers GET "/api/live-quotes/preview".
void register_live_quote_routes(web::Router& router, LiveQuoteRouteParts parts);

}  // namespace tavrin
