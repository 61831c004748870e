/*
 * Answers both methods of "/api/whales" through one function. A call passes the local-client check
 * first; then anything but a POST gets the tracker's snapshot, while a POST goes through the
 * origin check, the action check, the change itself and a tracker start before the new snapshot is
 * answered. The route handlers hold the tracker by reference, so it must outlive the router's
 * calls.
 */
#include "dashboard_server/whale_routes.h"

#include <optional>
#include <string>

#include "dashboard_server/frontend.h"
#include "dashboard_server/trade_routes.h"
#include "execution_and_paper/whale_tracker.h"
#include "platform/errors.h"
#include "platform/json_text.h"

namespace tavrin {

namespace {

web::Reply whale_refusal(const std::string& text, int status) {
  return web::Reply::json(Json{{"error", text}}, status);
}

// A text field of the body; anything but text counts as empty.
std::string whale_text_field(const Json& body, std::string_view name) {
  const Json* value = find_member(body, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

web::Reply api_whales(WhaleTracker& tracker, const web::Request& request) {
  if (!is_local_client(request)) {
    return whale_refusal(std::string(LOCAL_ONLY_REFUSED), 403);
  }
  if (request.method != "POST") {
    return web::Reply::json(tracker.snapshot());
  }
  if (cross_origin_money_call(request)) {
    return whale_refusal(SAME_ORIGIN_CONTROLS, 403);
  }
  const std::optional<Json> body = request.json_body();
  // No body, or one that is not an object, gives an empty action, which the next check refuses;
  // past that check `*body` is known to hold an object.
  const std::string action = body && body->is_object() ? whale_text_field(*body, "action") : std::string();
  if (action != "add" && action != "remove") {
    return whale_refusal("Choose add or remove", 400);
  }
  // Only a ValueError becomes a 400; after one, the start below is skipped.
  try {
    if (action == "add") {
      tracker.add(whale_text_field(*body, "address"), whale_text_field(*body, "label"));
    } else {
      tracker.remove(whale_text_field(*body, "address"));
    }
  } catch (const ValueError& refused) {
    return whale_refusal(refused.what(), 400);
  }
  // Its two threads start again when either is not alive.
  tracker.start();
  Json reply{{"ok", true}};
  const Json snapshot = tracker.snapshot();
  // Copied after `ok`, so a snapshot key of that name would replace it.
  for (const auto& [key, value] : snapshot.items()) {
    reply[key] = value;
  }
  return web::Reply::json(std::move(reply));
}

void register_whale_routes(web::Router& router, WhaleTracker& tracker) {
  router.get("/api/whales", [&tracker](const web::Request& request) { return api_whales(tracker, request); });
  router.post("/api/whales", [&tracker](const web::Request& request) { return api_whales(tracker, request); });
}

}  // namespace tavrin
