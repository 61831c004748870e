// Reading the time stamps of journal rows: ISO-8601 date and time with an optional fraction
// and offset ("2024-06-11T08:15:02.125000+00:00"; a trailing "Z" means +00:00; no offset is
// read as UTC, the form every journal writer uses), and the UTC day that the daily limits
// group journal rows by. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Epoch seconds of the time stamp, or nothing when the text is not one.
std::optional<double> parse_iso_timestamp(std::string_view text);

// Today's UTC date of `epoch_ms` as "YYYY-MM-DD".
std::string utc_day(int64_t epoch_ms);

// `epoch_ms` in the strftime `format` (at most 31 characters of output), in UTC or in the
// machine's local time.
enum class TimeZone { Utc, Local };
std::string format_epoch_ms(int64_t epoch_ms, const char* format, TimeZone zone);

}  // namespace tavrin
