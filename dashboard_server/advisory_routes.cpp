/*
 * Serves one read-only route: the handler fetches the current settings at each request, and the
 * reply function checks the caller, then lays the advisory status over the account and strategy
 * fields.
 */
#include "dashboard_server/advisory_routes.h"

#include <optional>
#include <string>
#include <utility>

#include "agent_team/claude_advisory.h"
#include "dashboard_server/connections.h"
#include "platform/json_text.h"

namespace tavrin {

web::Reply claude_advisory_reply(const web::Request& request, AdvisoryService& advisory,
                                 const SharedSettings& settings) {
  if (!_local_only(request)) {
    return web::Reply::json(Json{{"error", "Local dashboard only"}}, 403);
  }
  try {
    // One snapshot feeds both the header fields and the status query, so a concurrent settings
    // change cannot mix two accounts.
    const Json record = settings.snapshot();
    std::optional<std::string> mint;
    // An empty value leaves the filter unset.
    if (std::string wanted = request.query_value("mint"); !wanted.empty()) {
      mint = std::move(wanted);
    }
    Json reply = Json{{"account", account_of(record)},
                      {"strategy", text_or_dump(find_member(record, "primary_strategy"))}};
    Json status = advisory.status(record, mint);
    // A status key named like a field above replaces it.
    for (auto item = status.begin(); item != status.end(); ++item) {
      reply[item.key()] = std::move(item.value());
    }
    return web::Reply::json(std::move(reply));
  } catch (...) {
    return web::Reply::json(Json{{"error", "Claude advisory status is temporarily unavailable"}}, 503);
  }
}

void register_advisory_routes(web::Router& router, AdvisoryService& advisory, SettingsGetter settings) {
  // The service is captured by reference and must outlive the router's handlers.
  router.get("/api/claude-advisory", [&advisory, settings = std::move(settings)](const web::Request& request) {
    return claude_advisory_reply(request, advisory, settings());
  });
}

}  // namespace tavrin
