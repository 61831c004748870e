// The one settings record of the backend, shared by every component for the life of the
// process.
//
// The dashboard server creates it at start (defaults and migrations), every engine holds a
// reference to it or a `SettingsGetter` that returns it, and several threads change it in
// place: the settings routes, the buy pause, the session loops. It is never replaced by a
// copy; components read what they need at the moment of use.
//
// Thread-safety: thread-safe. One reader/writer lock (`mutex_`) guards the record:
//   * readers (`snapshot`, `get`, `number_or`, `flag`, `text`, `read`) take the lock shared
//     and return values, never references into the record, so nobody sees a half-made
//     change;
//   * writers (`update`, `set`, `erase`, `merge`, `replace`) take it exclusively, apply the
//     change to a copy and publish it whole, so a mutator that throws leaves the record
//     unchanged; every change raises `revision()`;
//   * `save()` hands the record to the installed saver, which takes its own snapshot; the
//     saver decides where the bytes go and serialises saves (the dashboard's saver does so
//     under the storage lock, which keeps two concurrent saves from landing out of order).
// `mutex_` is a leaf lock: no callback, disk or network call runs while it is held, so it
// may be taken under any other lock of the backend. Mutators passed to `update`/`read` must
// not call back into the same object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/json.h"
#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {

class SharedSettings;

// The trading account a settings copy names: its "account" text, "paper" when that is missing,
// empty or not a text.
inline std::string account_of(const Json& settings) { return nonempty_string_at(settings, "account", "paper"); }

// Whether a settings copy names a primary strategy: a non-empty text, or any other set value.
inline bool has_primary_strategy(const Json& settings) {
  const Json& strategy = member_or_null(settings, "primary_strategy");
  return strategy.is_string() ? !strategy.get_ref<const std::string&>().empty() : is_set(&strategy);
}

// The getter handed to engines: returns the one record itself (never a copy).
using SettingsGetter = std::function<SharedSettings&()>;

// A consistent copy of the record with the revision it had.
struct SettingsSnapshot {
  Json record;
  std::uint64_t revision = 0;
};

class SharedSettings {
 public:
  // Writes the record somewhere durable. Called by `save()`; it reads the record through
  // `snapshot()` itself so that it can take the snapshot under its own serialising lock.
  using Saver = std::function<void(const SharedSettings&)>;

  // An empty record (a JSON object) without a saver.
  SharedSettings();
  // `initial` must be a JSON object (anything else is replaced by an empty object).
  explicit SharedSettings(Json initial, Saver saver = {});

  SharedSettings(const SharedSettings&) = delete;
  SharedSettings& operator=(const SharedSettings&) = delete;

  // ---- readers -------------------------------------------------------------------------

  // A copy of the whole record.
  Json snapshot() const;
  // A copy of the whole record with its revision, taken together.
  SettingsSnapshot versioned_snapshot() const;
  // The whole record as one shared copy, made once per revision: readers on hot paths (each
  // quality gate, each watchlist observation) share it instead of copying the record. The
  // copy never changes; a change of the record gives later callers a new one.
  std::shared_ptr<const Json> shared_snapshot() const;
  // The stored value of `key` (null included), or `fallback` when the key is absent.
  Json get(std::string_view key, Json fallback = nullptr) const;
  bool contains(std::string_view key) const;
  // The lenient number reading (`number` of trading_core/number.h) of `key`; `fallback`
  // when absent or unreadable.
  double number_or(std::string_view key, double fallback) const;
  // The truth value of `key`: false for null, false, 0, "" and empty lists or mappings,
  // true for anything else; `fallback` only when the key is absent.
  bool flag(std::string_view key, bool fallback) const;
  // The text of `key`; `fallback` when absent, null or not text.
  std::string text(std::string_view key, std::string fallback = {}) const;
  // Runs `reader` on the record under the shared lock and returns its result by value.
  // The reader must not keep references into the record.
  template <class Reader>
  auto read(Reader&& reader) const -> std::decay_t<std::invoke_result_t<Reader, const Json&>> {
    std::shared_lock lock(mutex_);
    return std::forward<Reader>(reader)(static_cast<const Json&>(record_));
  }
  // Raised by every change; readers compare it to notice that the record moved on.
  std::uint64_t revision() const;

  // ---- writers -------------------------------------------------------------------------

  // Applies `mutator` to a copy of the record under the exclusive lock and publishes the
  // copy whole when it returns (the result must still be a JSON object, else ValueError and
  // nothing changes). Returns the mutator's result. A throwing mutator changes nothing.
  template <class Mutator>
  auto update(Mutator&& mutator) -> std::invoke_result_t<Mutator, Json&> {
    std::unique_lock lock(mutex_);
    Json draft = record_;
    if constexpr (std::is_void_v<std::invoke_result_t<Mutator, Json&>>) {
      std::forward<Mutator>(mutator)(draft);
      publish_locked(std::move(draft));
    } else {
      auto result = std::forward<Mutator>(mutator)(draft);
      publish_locked(std::move(draft));
      return result;
    }
  }
  void set(std::string_view key, Json value);
  // Removes `key`; returns whether it was present (no revision change when it was not).
  bool erase(std::string_view key);
  // Overwrites each top-level key of `changes` (a JSON object) in the record.
  void merge(const Json& changes);
  // Replaces the whole content (a JSON object, else ValueError).
  void replace(Json record);

  // ---- persistence ---------------------------------------------------------------------

  // Installs the saver (once, at assembly, before other threads use the record).
  void set_saver(Saver saver);
  bool has_saver() const;
  // Saves the whole record through the saver; a record without a saver lives only in
  // memory. Saver failures reach the caller. Never call while holding `mutex_` (i.e. not
  // from inside `read`/`update`).
  void save() const;

 private:
  void publish_locked(Json draft);

  mutable std::shared_mutex mutex_;
  Json record_;
  std::uint64_t revision_ = 0;
  // The last shared copy and the revision it was made at. Under `copy_lock_`, a leaf taken
  // with `mutex_` held shared (readers may make the copy side by side).
  mutable std::mutex copy_lock_;
  mutable std::shared_ptr<const Json> shared_copy_;
  mutable std::uint64_t shared_revision_ = 0;
  Saver saver_;
};

}  // namespace tavrin
