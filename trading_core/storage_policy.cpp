/*
 * Trims list files by age and then by row count before they are stored. The trim works out one
 * cutoff time per call, tests each element against it, and cuts the survivors from the front down
 * to the cap. Cutoffs are in seconds and row stamps in milliseconds, so the row test does the
 * conversion.
 */
#include "trading_core/storage_policy.h"

#include <charconv>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace tavrin {

Json StoragePolicyDefaults::to_json() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["interval_minutes"] = interval_minutes;
  out["rejection_days"] = rejection_days;
  out["quote_days"] = quote_days;
  out["candle_days"] = candle_days;
  out["inactive_hours"] = inactive_hours;
  out["warning_mb"] = warning_mb;
  out["stop_mb"] = stop_mb;
  return out;
}

std::optional<size_t> disposable_cap(std::string_view name) noexcept {
  for (const auto& [file, cap] : DISPOSABLE) {
    if (file == name) {
      return cap;
    }
  }
  return std::nullopt;
}

namespace {

// A time stamp read as a real; anything unreadable counts as 0.
double stamp_of(const Json& value) {
  if (value.is_number()) {
    return value.get<double>();
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    double out = 0.0;
    size_t start = 0;
    size_t end = text.size();
    while (start < end && text[start] == ' ') {
      ++start;
    }
    while (end > start && text[end - 1] == ' ') {
      --end;
    }
    // The number must fill the whole trimmed text: "12x" parses as 12 but stops early, so it falls
    // through to 0.
    auto res = std::from_chars(text.data() + start, text.data() + end, out);
    if (res.ec == std::errc() && res.ptr == text.data() + end) {
      return out;
    }
  }
  return 0.0;
}

}  // namespace

double disposable_oldest(std::string_view name, double now, int rejection_days) {
  const int days = name == "rejections.json" ? rejection_days : 7;
  return now - static_cast<double>(days) * 86400.0;
}

bool disposable_row_fresh(const Json& item, double oldest) {
  if (!item.is_object()) {
    return false;
  }
  double stamp = 0.0;
  // A null `ts` falls back to `timestamp_ms`, but a `ts` that is present and unreadable gives 0
  // without trying the other key.
  if (auto it = item.find("ts"); it != item.end() && !it->is_null()) {
    stamp = stamp_of(*it);
  } else if (auto it2 = item.find("timestamp_ms"); it2 != item.end()) {
    stamp = stamp_of(*it2);
  }
  // The bound is inclusive. With `oldest` at 395200, a stamp of 395200000 stays and 395199999
  // goes.
  return stamp == 0.0 || stamp / 1000.0 >= oldest;
}

Json trim_disposable(std::string_view name, const Json& value, double now, int rejection_days) {
  const auto cap = disposable_cap(name);
  if (!cap || !value.is_array()) {
    return value;
  }
  const double oldest = disposable_oldest(name, now, rejection_days);
  // Pointers into `value` avoid copying rows that the cap will drop.
  std::vector<const Json*> kept;
  kept.reserve(value.size());
  for (const auto& item : value) {
    if (disposable_row_fresh(item, oldest)) {
      kept.push_back(&item);
    }
  }
  // Rows are taken to run from oldest to newest. With a cap of 2000 and 2003 fresh rows, the first
  // 3 are skipped. The comparison keeps the unsigned subtraction from wrapping.
  const size_t skip = kept.size() > *cap ? kept.size() - *cap : 0;
  Json out = Json::array();
  for (size_t i = skip; i < kept.size(); ++i) {
    out.push_back(*kept[i]);
  }
  return out;
}

}  // namespace tavrin
