// The whale tracker's route: GET "/api/whales" answers the tracker's snapshot; POST adds or
// removes a tracked wallet ({action "add" or "remove", address, label}) and answers the
// snapshot with `ok`.
//
// Guards: the desktop session guard of the web shell runs before it; both methods refuse
// other peers ("Local dashboard only"), and the POST also refuses cross-origin calls ("Same-
// origin controls only", see `cross_origin_money_call`).
//
// Thread-safety: thread-safe; the tracker guards its own state.
#pragma once

#include "dashboard_server/http_types.h"

namespace tavrin {

class WhaleTracker;

web::Reply api_whales(WhaleTracker& tracker, const web::Request& request);

// GET and POST "/api/whales".
void register_whale_routes(web::Router& router, WhaleTracker& tracker);

}  // namespace tavrin
