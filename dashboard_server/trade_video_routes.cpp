/*
 * Answers a replay lookup by handing the query's identifiers to the recorder and adding its queue
 * state to the record found.
 */
#include "dashboard_server/trade_video_routes.h"

#include <optional>
#include <string>
#include <utility>

#include "trading_core/trade_video.h"

namespace tavrin {

void register_trade_video_routes(web::Router& router, const TradeRecorder& recorder, SettingsGetter settings) {
  router.get("/api/trade-video", [&recorder, settings = std::move(settings)](const web::Request& request) {
    // Any value except exactly "live", or a missing one, selects the paper recordings.
    const std::string account = settings().text("account", "paper") == "live" ? "live" : "paper";
    std::string journal_id = request.query_value("journal_id");
    // "a:b:17" becomes "17"; an id without a colon stays whole, and a trailing colon leaves it
    // empty.
    if (const auto cut = journal_id.rfind(':'); cut != std::string::npos) {
      journal_id.erase(0, cut + 1);
    }
    std::optional<Json> found =
        recorder.get(account, request.query_value("trade_id"), journal_id, request.query_value("signature"));
    if (!found) {
      return web::Reply::json(Json{{"error", NO_TRADE_RECORDING}}, 404);
    }
    (*found)["pending_frames"] = recorder.pending_frames();
    return web::Reply::json(std::move(*found));
  });
}

}  // namespace tavrin
