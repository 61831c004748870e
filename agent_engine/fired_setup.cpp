/*
 * Forwards to `triggered_setup`, so that callers need not include the selected priorities' header.
 */
#include "agent_engine/fired_setup.h"

#include "market_data/selected_priorities.h"

namespace tavrin {

std::optional<Json> fired_setup(const TokenRecord& token, const Json& settings, int64_t now_ms) {
  return triggered_setup(token, settings, now_ms);
}

}  // namespace tavrin
