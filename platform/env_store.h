// The process environment as a store that many threads may read and change at once.
//
// Components read variables at the moment of use while others (connections, the agent
// office) change them at run time; getenv/setenv are not safe for that, so every read and
// write of the environment goes through an EnvStore. The program's start seeds its one store
// from the real process environment and passes it on; tests build their own stores.
// Thread-safe: every method takes `mutex_`.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class EnvStore {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  EnvStore() = default;
  explicit EnvStore(Map values) : values_(std::move(values)) {}
  EnvStore(const EnvStore&) = delete;
  EnvStore& operator=(const EnvStore&) = delete;

  // A store holding a copy of the real process environment.
  static Map from_process();

  std::optional<std::string> get(std::string_view name) const;
  // The value, or `fallback` when unset.
  std::string get_or(std::string_view name, std::string_view fallback) const;
  bool contains(std::string_view name) const;
  void set(std::string_view name, std::string_view value);
  void unset(std::string_view name);
  // A consistent copy of every variable.
  Map snapshot() const;
  void replace_all(Map values);

 private:
  mutable std::mutex mutex_;
  Map values_;
};

}  // namespace tavrin
