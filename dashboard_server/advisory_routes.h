// GET "/api/claude-advisory": the advisory reviews of the selected account and strategy (the
// latest 20, optionally of one mint) with the advisory's configuration and its last
// connection test, for the dashboard's review views. Callers on this computer only.
//
// Thread-safety: the handler runs on request threads at once; the service is thread-safe.
#pragma once

#include "dashboard_server/http_types.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class AdvisoryService;

void register_advisory_routes(web::Router& router, AdvisoryService& advisory, SettingsGetter settings);

// The route's reply: {account, strategy, then the advisory status} for the settings record,
// 403 "Local dashboard only" for a caller elsewhere, 503 when the store cannot answer.
web::Reply claude_advisory_reply(const web::Request& request, AdvisoryService& advisory, const SharedSettings& settings);

}  // namespace tavrin
