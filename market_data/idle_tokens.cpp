#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "market_data/live_market.h"

namespace tavrin {

namespace {

// A record's last data time; none counts as fresh.
std::optional<int64_t> last_data_at(const TokenRecord& record) {
  return record.market_data_updated_at ? record.market_data_updated_at
         : record.price_updated_at     ? record.price_updated_at
                                       : record.discovered_at;
}

}  // namespace

// The cleanup runs every quarter second while a sweep of the market cache goes on, and its
// cutoff lies a day back: almost every call finds nothing to drop, and walking all records
// for that (under the market lock) was a third of the cleanup thread's time. So each walk
// keeps the earliest last data time of the records it left, apart from the idle ones the
// caller kept; a later call reads only the records written since (the registry notes them)
// and the kept ones, and walks again only when one of them, or that earliest time, could be
// before its cutoff. What leaves, and in what order, is what the walk alone would drop.
std::size_t LiveMarket::drop_idle_tokens(int64_t cutoff_ms, const std::function<bool(const std::string& mint)>& keep,
                                         std::size_t limit) {
  std::lock_guard guard(lock);
  TokenRegistry& records = tokens_locked();
  IdleFloor& known = idle_floor_;
  const bool told = records.take_written(known.written);
  if (known.valid && told) {
    for (const TokenRecord* record : known.written) {
      if (const std::optional<int64_t> seen = last_data_at(*record)) {
        known.floor = std::min(known.floor, *seen);
      }
    }
    // A kept record written since counts by its time from now on, as any other does (its
    // stamp tells it: no record has left, so the pointers hold).
    std::erase_if(known.kept, [](const IdleFloor::Kept& kept) { return !(kept.record->change_stamp == kept.stamp); });
    const bool all_kept = std::all_of(known.kept.begin(), known.kept.end(),
                                      [&](const IdleFloor::Kept& kept) { return keep && keep(kept.record->mint); });
    if (all_kept && (limit == 0 || cutoff_ms <= known.floor)) {
      return 0;
    }
  }

  known.valid = true;
  known.floor = std::numeric_limits<int64_t>::max();
  known.kept.clear();
  std::set<std::string, std::less<>> idle;
  for (const TokenRecord& record : std::as_const(records)) {
    const std::optional<int64_t> seen = last_data_at(record);
    if (!seen) {
      continue;
    }
    if (*seen >= cutoff_ms) {
      known.floor = std::min(known.floor, *seen);
      continue;
    }
    if (keep && keep(record.mint)) {
      known.kept.push_back({&record, record.change_stamp});
      continue;
    }
    if (idle.size() >= limit) {
      // More idle records than this call may drop: the next one walks again.
      known.valid = false;
      break;
    }
    idle.insert(record.mint);
  }
  for (const std::string& mint : idle) {
    records.erase(mint);
  }
  if (!idle.empty()) {
    keep_only([&](const std::string& mint) { return !idle.contains(mint); });
  }
  // The records are as this walk left them: the note starts here.
  records.take_written(known.written);
  return idle.size();
}

}  // namespace tavrin
