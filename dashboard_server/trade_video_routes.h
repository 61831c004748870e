// GET "/api/trade-video": the replay of one trade of the selected account, as the trade
// recorder kept it, found by trade reference (`trade_id`), else journal id (`journal_id`, of
// which only the part after its last ":" counts), else `signature`; with `pending_frames`,
// true while the recorder's queue still holds unfinished captures. Nothing found answers 404.
//
// Thread-safety: the handler runs on request threads; the recorder and the settings record
// are thread-safe.
#pragma once

#include <string_view>

#include "dashboard_server/http_types.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class TradeRecorder;

inline constexpr std::string_view NO_TRADE_RECORDING =
    "No recording exists for this trade. Automatic recordings begin with this update.";

// Registers the route on `router`; `recorder` must outlive it.
void register_trade_video_routes(web::Router& router, const TradeRecorder& recorder, SettingsGetter settings);

}  // namespace tavrin
