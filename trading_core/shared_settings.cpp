/*
 * Implements the reads and writes of the settings record around `mutex_`. Reads hold it shared and
 * hand back copies; content writes hold it exclusively and raise `revision_` before letting go, so
 * a record and a revision read under one lock belong together. `shared_snapshot` depends on that
 * pairing to tell whether its stored copy is still current.
 */
#include "trading_core/shared_settings.h"

#include <mutex>

#include "platform/errors.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

// Decides by stored type, never by what a text says: "0" and "false" are non-empty strings and so
// count as true, while the number 0 counts as false.
bool truth_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return true;
  }
}

}  // namespace

SharedSettings::SharedSettings() : record_(Json::object()) {}

SharedSettings::SharedSettings(Json initial, Saver saver)
    : record_(initial.is_object() ? std::move(initial) : Json::object()), saver_(std::move(saver)) {}

Json SharedSettings::snapshot() const {
  std::shared_lock lock(mutex_);
  return record_;
}

SettingsSnapshot SharedSettings::versioned_snapshot() const {
  std::shared_lock lock(mutex_);
  return SettingsSnapshot{record_, revision_};
}

std::shared_ptr<const Json> SharedSettings::shared_snapshot() const {
  std::shared_lock lock(mutex_);
  // The shared hold keeps `record_` and `revision_` still, but other readers may be here too; this
  // second lock lets one of them make the copy while the rest wait and reuse it. Take it after
  // `mutex_`, never before.
  std::lock_guard copy_guard(copy_lock_);
  // Both revisions start at 0, so the null test is what triggers the first copy of a record not
  // yet changed.
  if (!shared_copy_ || shared_revision_ != revision_) {
    shared_copy_ = std::make_shared<const Json>(record_);
    shared_revision_ = revision_;
  }
  return shared_copy_;
}

Json SharedSettings::get(std::string_view key, Json fallback) const {
  std::shared_lock lock(mutex_);
  auto it = record_.find(key);
  if (it == record_.end()) {
    return fallback;
  }
  return *it;
}

bool SharedSettings::contains(std::string_view key) const {
  std::shared_lock lock(mutex_);
  return record_.contains(key);
}

double SharedSettings::number_or(std::string_view key, double fallback) const {
  std::shared_lock lock(mutex_);
  auto it = record_.find(key);
  if (it == record_.end()) {
    return fallback;
  }
  return number(*it, fallback);
}

bool SharedSettings::flag(std::string_view key, bool fallback) const {
  std::shared_lock lock(mutex_);
  auto it = record_.find(key);
  if (it == record_.end()) {
    return fallback;
  }
  return truth_value(*it);
}

std::string SharedSettings::text(std::string_view key, std::string fallback) const {
  std::shared_lock lock(mutex_);
  auto it = record_.find(key);
  if (it == record_.end() || !it->is_string()) {
    return fallback;
  }
  return it->get<std::string>();
}

std::uint64_t SharedSettings::revision() const {
  std::shared_lock lock(mutex_);
  return revision_;
}

// The caller must already hold `mutex_` exclusively, as `update` does. The type check precedes the
// move, so a refused draft leaves record and revision untouched.
void SharedSettings::publish_locked(Json draft) {
  if (!draft.is_object()) {
    throw ValueError("The settings record must stay a JSON object.");
  }
  record_ = std::move(draft);
  ++revision_;
}

void SharedSettings::set(std::string_view key, Json value) {
  std::unique_lock lock(mutex_);
  record_[std::string(key)] = std::move(value);
  ++revision_;
}

bool SharedSettings::erase(std::string_view key) {
  std::unique_lock lock(mutex_);
  auto it = record_.find(key);
  if (it == record_.end()) {
    return false;
  }
  record_.erase(it);
  ++revision_;
  return true;
}

// Merging is shallow: {"a":{"x":1}} merged with {"a":{"y":2}} leaves {"a":{"y":2}}. A null is
// stored, not taken as a removal, and one call raises the revision once however many keys it
// carries.
void SharedSettings::merge(const Json& changes) {
  if (!changes.is_object()) {
    throw ValueError("Settings changes must be a JSON object.");
  }
  std::unique_lock lock(mutex_);
  for (const auto& [key, value] : changes.items()) {
    record_[key] = value;
  }
  ++revision_;
}

void SharedSettings::replace(Json record) {
  if (!record.is_object()) {
    throw ValueError("The settings record must be a JSON object.");
  }
  std::unique_lock lock(mutex_);
  record_ = std::move(record);
  ++revision_;
}

void SharedSettings::set_saver(Saver saver) {
  std::unique_lock lock(mutex_);
  saver_ = std::move(saver);
}

bool SharedSettings::has_saver() const {
  std::shared_lock lock(mutex_);
  return static_cast<bool>(saver_);
}

void SharedSettings::save() const {
  Saver saver;
  {
    std::shared_lock lock(mutex_);
    // Copied so that the lock is released before the call: the saver takes its own snapshot, which
    // locks `mutex_` again.
    saver = saver_;
  }
  if (saver) {
    saver(*this);
  }
}

}  // namespace tavrin
