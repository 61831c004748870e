// The engine's two loops, one cycle at a time: the scan loop (every `interval`, skipped while
// the market services or the agents' analysis are paused) and the live exit monitor (about
// once a second). Each `cycle` runs one turn and returns how long the loop sleeps before the
// next; the engine's threads sleep that long on a stop signal that only the engine's
// destruction raises, so pause flags never shorten a sleep.
//
// Also here: `ScanHealth`, the scan status record the scan loop writes and request threads
// read.
//
// Thread-safety: a loop's `cycle` runs on its own thread only. `ScanHealth` is thread-safe:
// `lock_` guards the record and is a leaf.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

class ScanHealth {
 public:
  ScanHealth();
  // A consistent copy.
  Json copy() const;
  // Applies `change` to the record under the lock; `change` must not call out.
  template <class Change>
  void update(Change&& change) {
    std::lock_guard guard(lock_);
    std::forward<Change>(change)(record_);
  }

 private:
  mutable std::mutex lock_;
  Json record_;  // guarded by lock_
};

// How an engine loop publishes: (type, message, symbol, category, extra).
using LoopEvent = std::function<void(std::string_view type, std::string_view message,
                                     const std::optional<std::string>& symbol, const std::optional<std::string>& bot,
                                     const Json& extra)>;

// The scan failure's texts: "<kind>: <first 300 characters>" for `last_error`, and the event's
// message "<kind>: <text> · at <location>" with its extra {error_type, location, traceback}.
// Texts are redacted before they leave.
struct ScanFailure {
  std::string last_error;
  std::string message;
  Json extra;
};
ScanFailure describe_scan_failure(const std::exception& error);

struct ScanLoopParts {
  const Clock& clock;
  SettingsGetter settings;
  const std::atomic<bool>& services_paused;
  ScanHealth& health;
  std::function<void()> scan;  // one scan pass; may throw
  LoopEvent event;
};

class ScanLoop {
 public:
  static constexpr double PAUSED_SLEEP_SECONDS = 0.25;
  static constexpr double MINIMUM_SLEEP_SECONDS = 0.05;

  explicit ScanLoop(ScanLoopParts parts) : parts_(std::move(parts)) {}

  // One cycle: while the market services are paused, nothing and 0.25 s; else one scan
  // unless `engine_analysis_paused` is set, and max(0.05, interval - the cycle's duration).
  double cycle(double interval);

 private:
  ScanLoopParts parts_;
};

struct ExitMonitorParts {
  const Clock& clock;
  std::function<void()> pass;  // one exit-monitor pass; may throw
  LoopEvent event;
};

class ExitMonitorLoop {
 public:
  explicit ExitMonitorLoop(ExitMonitorParts parts) : parts_(std::move(parts)) {}
  // One pass; a failure publishes "Live position monitor: <kind>". Returns max(0.05, 1 s - the
  // pass's duration).
  double cycle();

 private:
  ExitMonitorParts parts_;
};

}  // namespace tavrin
