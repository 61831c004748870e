/*
 * Copies the process's environment block into a map, then answers lookups and edits from a map
 * held under the lock, so later changes on either side do not reach the other. Lookups return
 * copies made while the lock is held, so a result stays valid after another thread overwrites or
 * removes the variable.
 */
#include "platform/env_store.h"

#include <unistd.h>

extern char** environ;

namespace tavrin {

EnvStore::Map EnvStore::from_process() {
  Map values;
  // The block ends with a null pointer, and `environ` itself can be null once the environment has
  // been cleared.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) {
      continue;
    }
    // Splits at the first '=', so "A=b=c" gives "A" and "b=c"; for a repeated name, emplace keeps
    // the first entry.
    values.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return values;
}

std::optional<std::string> EnvStore::get(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::string EnvStore::get_or(std::string_view name, std::string_view fallback) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  return it == values_.end() ? std::string(fallback) : it->second;
}

bool EnvStore::contains(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return values_.find(name) != values_.end();
}

void EnvStore::set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it == values_.end()) {
    values_.emplace(std::string(name), std::string(value));
  } else {
    it->second.assign(value);
  }
}

void EnvStore::unset(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(name);
  if (it != values_.end()) {
    values_.erase(it);
  }
}

EnvStore::Map EnvStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void EnvStore::replace_all(Map values) {
  std::lock_guard lock(mutex_);
  values_ = std::move(values);
}

}  // namespace tavrin
