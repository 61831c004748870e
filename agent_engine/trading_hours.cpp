/*
 * Decides whether a local "HH:MM" minute lies in the settings' trading window, comparing
 * fixed-width texts, whose alphabetical order is their time order.
 */
#include "agent_engine/trading_hours.h"

#include "agent_engine/journal_times.h"

namespace tavrin {
namespace {

std::string window_edge(const Json& settings, const char* key, const char* fallback) {
  const auto found = settings.find(key);
  if (found == settings.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return fallback;
  }
  return found->get<std::string>();
}

}  // namespace

bool trading_window_allows(const Json& settings, std::string_view now_hhmm) {
  // Settings that are not an object restrict nothing.
  if (!settings.is_object()) {
    return true;
  }
  const auto all_day = settings.find("trading_24_7");
  if (all_day != settings.end() && all_day->is_boolean() && all_day->get<bool>()) {
    return true;
  }
  const std::string start = window_edge(settings, "trading_start", "00:00");
  const std::string stop = window_edge(settings, "trading_stop", "23:59");
  const std::string now(now_hhmm);
  if (start <= stop) {
    return start <= now && now <= stop;
  }
  // With a window from 22:00 to 06:00, 23:30 passes the first test, 05:00 the second, and 12:00
  // neither.
  return now >= start || now <= stop;
}

std::string local_hhmm(int64_t epoch_ms) { return format_epoch_ms(epoch_ms, "%H:%M", TimeZone::Local); }

}  // namespace tavrin
