// `PreliminaryReports`: the short-lived cache of the pre-trigger analysis's context and crowd
// reports, so the review that follows a trigger can reuse them instead of running those bots
// again. An entry is keyed by (account, mint, kind) and guarded by a fingerprint of every
// input the report depends on (settings, generations, exposure, cash, the coin's evidence):
// a report is reused only within `ttl` seconds of the moment its analysis began, and only
// while nothing in its fingerprint input changed. Reports stay advisory; nothing here
// approves an order.
//
// `report_fingerprint` is the lower-case hexadecimal SHA-256 of the input's canonical JSON
// text (keys sorted at every level, no spaces). A not-a-number or infinite number anywhere in
// the input raises ValueError: such an input can never be compared, so it is never cached.
//
// Thread-safety: thread-safe. `lock_` (re-entrant) guards the entries and is a leaf: nothing
// else is locked or called while it is held. `get` and `put` copy reports in and out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "platform/clock.h"
#include "platform/json.h"

namespace tavrin {

inline constexpr std::size_t PRELIMINARY_LIMIT = 64;
inline constexpr double PRELIMINARY_TTL_SECONDS = 5.0;

// The canonical text of a fingerprint input: keys sorted, no whitespace. ValueError for a
// non-finite number.
std::string canonical_json(const Json& payload);
// Lower-case hexadecimal SHA-256 of `canonical_json(payload)`.
std::string report_fingerprint(const Json& payload);

class PreliminaryReports {
 public:
  using Key = std::tuple<std::string, std::string, std::string>;  // (account, mint, kind)

  PreliminaryReports(const Clock& clock, std::size_t limit = PRELIMINARY_LIMIT, double ttl = PRELIMINARY_TTL_SECONDS);
  PreliminaryReports(const PreliminaryReports&) = delete;
  PreliminaryReports& operator=(const PreliminaryReports&) = delete;

  static std::string fingerprint(const Json& payload) { return report_fingerprint(payload); }

  // Stores a copy of `reports` as the newest entry of `key` unless more than `ttl` seconds
  // passed since `started` (monotonic seconds; default now); evicts the oldest entries beyond
  // `limit`. True when stored.
  bool put(const Key& key, const std::string& fingerprint, const Json& reports,
           std::optional<double> started = std::nullopt);
  // A copy of the stored report when its fingerprint matches and it is 0..ttl seconds old;
  // otherwise null, and a mismatched or expired entry is removed.
  Json get(const Key& key, const std::string& fingerprint);

  // Whether an entry of `key` is stored (whatever its age or fingerprint).
  bool contains(const Key& key) const;
  std::size_t size() const;
  std::size_t limit() const noexcept { return limit_; }
  double ttl() const noexcept { return ttl_; }

 private:
  struct Entry {
    Key key;
    std::string fingerprint;
    double started = 0.0;
    Json reports;
  };
  using Entries = std::list<Entry>;  // oldest first

  const Clock& clock_;
  const std::size_t limit_;
  const double ttl_;

  // State below is guarded by lock_.
  mutable std::recursive_mutex lock_;
  Entries entries_;
  std::map<Key, Entries::iterator> index_;
};

}  // namespace tavrin
