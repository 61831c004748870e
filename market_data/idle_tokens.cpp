#include <set>
#include <string>
#include <utility>
#include <vector>

#include "market_data/live_market.h"

namespace tavrin {

std::size_t LiveMarket::drop_idle_tokens(int64_t cutoff_ms, const std::function<bool(const std::string& mint)>& keep,
                                         std::size_t limit) {
  std::lock_guard guard(lock);
  TokenRegistry& records = tokens_locked();
  std::set<std::string, std::less<>> idle;
  for (const TokenRecord& record : std::as_const(records)) {
    if (idle.size() >= limit) {
      break;
    }
    const std::optional<int64_t> seen = record.market_data_updated_at  ? record.market_data_updated_at
                                        : record.price_updated_at     ? record.price_updated_at
                                                                      : record.discovered_at;
    if (!seen || *seen >= cutoff_ms || (keep && keep(record.mint))) {
      continue;
    }
    idle.insert(record.mint);
  }
  for (const std::string& mint : idle) {
    records.erase(mint);
  }
  if (!idle.empty()) {
    keep_only([&](const std::string& mint) { return !idle.contains(mint); });
  }
  return idle.size();
}

}  // namespace tavrin
