/*
 * Converts between journal time stamps and epoch time. Parsing works by fixed positions: the 19
 * characters of date and time first, then an optional fraction, then an optional offset, and text
 * left over after these makes the whole stamp invalid. Formatting goes the other way through the C
 * library's calendar functions.
 */
#include "agent_engine/journal_times.h"

#include <chrono>
#include <cstdint>
#include <ctime>

namespace tavrin {
namespace {

// Reads exactly `count` digits and checks the range itself, so callers may pass a position beyond
// the end. After a false result `value` may hold a partial number.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) {
    return false;
  }
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<double> parse_iso_timestamp(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test comes before the first direct index, and `||` stops at the first failure, so
  // no short text is read out of range.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || (text[10] != 'T' && text[10] != ' ') ||
      !digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the calendar lacks, such as 2023-02-29, and a leap second written as 60.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  double fraction = 0.0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    double scale = 0.1;
    const std::size_t begin = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // ".125" adds 0.1, 0.02 and 0.005. A dot with no digit after it is refused below.
      fraction += (text[at] - '0') * scale;
      scale /= 10.0;
      ++at;
    }
    if (at == begin) {
      return std::nullopt;
    }
  }
  int offset_seconds = 0;
  if (at < text.size()) {
    if (text[at] == 'Z' && at + 1 == text.size()) {
      ++at;
    } else if (text[at] == '+' || text[at] == '-') {
      int offset_hours = 0, offset_minutes = 0;
      // Only the form "+05:30" passes, and it must end the text; "+0530" fails at the colon.
      if (!digits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
          !digits(text, at + 4, 2, offset_minutes) || at + 6 != text.size() || offset_hours > 23 ||
          offset_minutes > 59) {
        return std::nullopt;
      }
      offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (text[at] == '-' ? -1 : 1);
      at = text.size();
    } else {
      return std::nullopt;
    }
  }
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  // Local time minus offset gives UTC: 08:15:02+02:00 is 29702 s into the day, less 7200 is 22502,
  // or 06:15:02.
  const int64_t seconds = static_cast<int64_t>(days) * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
  return static_cast<double>(seconds) + fraction;
}

std::string format_epoch_ms(int64_t epoch_ms, const char* format, TimeZone zone) {
  // Whole seconds only; the milliseconds are dropped.
  const std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  std::tm parts{};
  if (zone == TimeZone::Utc) {
    gmtime_r(&seconds, &parts);
  } else {
    localtime_r(&seconds, &parts);
  }
  char buffer[32];
  // `strftime` returns 0 when the output does not fit, which gives an empty string.
  const std::size_t written = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, written);
}

std::string utc_day(int64_t epoch_ms) { return format_epoch_ms(epoch_ms, "%Y-%m-%d", TimeZone::Utc); }

}  // namespace tavrin
