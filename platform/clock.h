// Wall and monotonic clocks behind one small interface, so that time-window rules can be
// tested at their exact edges. The program's start builds one `SystemClock` and hands it to
// every component (through `Runtime`); nothing falls back to a clock of its own.
// Thread-safe: implementations hold no mutable state, or guard it themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tavrin {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the epoch.
  virtual int64_t now_ms() const = 0;
  // Seconds since the epoch, with fraction.
  virtual double now_seconds() const { return static_cast<double>(now_ms()) / 1000.0; }
  // Monotonic seconds for loop pacing.
  virtual double monotonic() const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t now_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  double now_seconds() const override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  double monotonic() const override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
};

// A clock that only moves when told to; for tests.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t start_ms = 1'700'000'000'000) : ms_(start_ms) {}
  int64_t now_ms() const override { return ms_.load(); }
  double monotonic() const override { return static_cast<double>(ms_.load()) / 1000.0; }
  void set_ms(int64_t ms) { ms_.store(ms); }
  void advance_ms(int64_t delta) { ms_.fetch_add(delta); }

 private:
  std::atomic<int64_t> ms_;
};

}  // namespace tavrin
