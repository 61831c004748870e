// The selected priorities' test of a fired strategy, reachable from translation units that
// also see the entry controls' number readers (the two headers cannot meet in one unit).
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

// `triggered_setup` of the selected priorities: the token's primary setup when its selected
// strategy fired on ready data with a fresh validated quote and a recent signal bar.
std::optional<Json> fired_setup(const TokenRecord& token, const Json& settings, int64_t now_ms);

}  // namespace tavrin
