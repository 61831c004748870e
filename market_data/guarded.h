// `Guarded<T>`: a value with its own small lock, for the market service's fields that are
// replaced whole from several threads (error texts, counters' mappings).
// Thread-safe: every access takes the value's own lock; never held while taking another.
#pragma once

#include <mutex>
#include <utility>

namespace tavrin {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard guard(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard guard(mutex_);
    value_ = std::move(value);
  }
  // Changes the value in place under its lock; `change` must not take another lock.
  template <typename F>
  void update(F&& change) {
    std::lock_guard guard(mutex_);
    change(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tavrin
