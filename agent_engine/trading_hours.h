// The trading-hours gate: whether the settings' clock window allows an automatic entry at a
// local wall-clock minute. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace tavrin {

// `trading_24_7` true allows every minute (it lifts only the clock window). Otherwise
// `trading_start` and `trading_stop` ("HH:MM"; empty or absent: "00:00" and "23:59") are
// compared with `now_hhmm` as texts, both ends included; a start after the stop is a window
// across midnight (allowed from the start on, or up to the stop).
bool trading_window_allows(const Json& settings, std::string_view now_hhmm);

// The local wall-clock time of `epoch_ms` as "HH:MM".
std::string local_hhmm(int64_t epoch_ms);

}  // namespace tavrin
