// The storage policy: the default cleanup policy, the row caps of disposable list files and
// market cache tables, and `trim_disposable`, which every save of a state file passes through.
// Constants are immutable and the functions pure. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/json.h"

namespace tavrin {

inline constexpr int64_t MB = 1048576;

// The default storage policy, in order.
struct StoragePolicyDefaults {
  bool enabled = true;        // periodic cleanup on
  int interval_minutes = 30;  // cleanup period
  int rejection_days = 7;     // age limit of rejection rows
  int quote_days = 7;         // age limit of stored prices and quote events
  int candle_days = 14;       // age limit of stored candles
  int inactive_hours = 24;    // a token without data for this long leaves the registry
  int warning_mb = 2048;      // free disk space below which a warning is shown
  int stop_mb = 512;          // free disk space below which new entries are refused

  // The policy as an ordered JSON object (the fields above, in this order).
  Json to_json() const;
};
inline constexpr StoragePolicyDefaults DEFAULTS{};

// Row caps of disposable list files, by file name.
inline constexpr std::array<std::pair<std::string_view, size_t>, 3> DISPOSABLE = {{
    {"rejections.json", 2000},
    {"activity.json", 5000},
    {"events.json", 5000},
}};

// Row caps of the market cache tables of "observed_prices.sqlite3".
inline constexpr std::array<std::pair<std::string_view, int64_t>, 5> LIMITS = {{
    {"prices", 100000},
    {"quote_events", 100000},
    {"provider_candles", 200000},
    {"birdeye_candles", 200000},
    {"candle_received", 400000},
}};

// The cap of a disposable file name, or nothing for any other name.
std::optional<size_t> disposable_cap(std::string_view name) noexcept;

// The value to store for `name`: for a disposable name and a list value, the object
// elements whose time stamp (`ts`, else `timestamp_ms`, in ms; 0 or unreadable means none)
// is missing or within the age limit, at most the newest cap of them; anything else as
// given. `now` is seconds since the epoch. The age limit is `rejection_days` for
// "rejections.json" (the storage policy's `rejection_days`, kept by `Storage`) and 7 days for
// the other lists.
Json trim_disposable(std::string_view name, const Json& value, double now, int rejection_days);

// The rule of `trim_disposable` for one element: the oldest time (seconds since the epoch)
// that rows of the disposable list `name` may carry, and whether one element stays by age.
double disposable_oldest(std::string_view name, double now, int rejection_days);
bool disposable_row_fresh(const Json& item, double oldest);

}  // namespace tavrin
