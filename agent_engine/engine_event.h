// The engine's one event function (`_event`) and the isolation of display steps.
//
// Every publisher (the engine's own steps, the paper market, the wallet monitor, the priority
// review lifecycle, the web application) calls `EventPublisher::publish`, which never fails
// and never waits on another component's lock. It runs four isolated steps, in order:
//   1. submission trace: an EXECUTION "submitting order" event of a mint turns that mint's
//      live setup-watch row to "SUBMITTING";
//   2. entry diagnostic log: one redacted "ENTRY DIAGNOSTIC" line per key per minute for the
//      categories DIAGNOSTICS, FINAL DECISION, RISK, EXECUTION and MOMENTUM ENTRY;
//   3. priority-watch update: review marks on the priority watchlist;
//   4. publication: the engine event handed to the sink.
// Steps 1 and 2 and the redaction of the published event run in the caller's thread (so
// redaction on many threads runs in parallel). Steps 3 and 4 run on the delivery thread
// "engine-events", in publication order, holding no lock of ours.
//
// Locks (the whole order, publication included: platform/lock_order.h). Callers publish
// while holding the paper and account holder's locks or the entry lock, and the sink takes
// the account holder's lock; so that none of these can wait on another, the sink and the
// watchlist never run in a publisher's thread: `publish` only takes leaf locks (the stage
// trace's, the diagnostic throttle's, the observer warnings', the delivery queue's), each
// held for a copy or a push, never across a call out, and the delivery thread calls the
// watchlist and the sink with no lock of ours held.
//
// Thread-safety: thread-safe; `publish` may be called from any thread, also from inside the
// sink (the event is queued behind the current one).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "agent_engine/engine_market.h"
#include "agent_engine/pipeline_trace.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace tavrin {

// The dashboard's sink (`add_live_event`): receives each engine event
// {ts, type, message, symbol, bot, extra}.
using EventSink = std::function<void(const Json& event)>;
// One warning line for a named logger ("tavrin.entry"); must not throw.
using EntryLog = std::function<void(std::string_view logger, std::string_view line)>;
// The real log: spdlog's logger of that name, else its default logger.
EntryLog spdlog_entry_log();

inline constexpr std::string_view ENTRY_LOGGER = "tavrin.entry";

// `_entry_observer`: runs recording and display steps so that their failure is swallowed and
// leaves at most one warning per label per 30 s.
// Thread-safety: thread-safe; `lock_` guards the warning times and is a leaf.
class EntryObserver {
 public:
  EntryObserver(const Clock& clock, EntryLog log) : clock_(clock), log_(std::move(log)) {}
  EntryObserver(const EntryObserver&) = delete;
  EntryObserver& operator=(const EntryObserver&) = delete;

  // Runs `step`; its result, or nothing when it failed. A void step gives true when it ran.
  template <class Step>
  auto run(std::string_view label, Step&& step) noexcept {
    using Result = std::invoke_result_t<Step>;
    if constexpr (std::is_void_v<Result>) {
      try {
        std::forward<Step>(step)();
        return true;
      } catch (const std::exception& error) {
        warn(label, kind_name_of(error));
      } catch (...) {
        warn(label, "RuntimeError");
      }
      return false;
    } else {
      try {
        return std::optional<Result>(std::forward<Step>(step)());
      } catch (const std::exception& error) {
        warn(label, kind_name_of(error));
      } catch (...) {
        warn(label, "RuntimeError");
      }
      return std::optional<Result>();
    }
  }

  // "Entry observer unavailable: <label> (<kind>)", at most once per label per 30 s.
  void warn(std::string_view label, std::string_view kind) noexcept;

 private:
  const Clock& clock_;
  EntryLog log_;

  // State below is guarded by lock_.
  std::mutex lock_;
  std::unordered_map<std::string, double> last_warning_;  // label -> monotonic seconds
};

// The diagnostic log's throttle: key -> monotonic seconds of its last line.
// Thread-safety: thread-safe; `lock_` guards the map and is a leaf.
class DiagnosticThrottle {
 public:
  static constexpr double INTERVAL_SECONDS = 60.0;
  static constexpr std::size_t PRUNE_ABOVE = 2000;

  // Whether a line for `key` may be written at `now` (monotonic seconds); stores `now` when so.
  // Above 2000 keys, keys whose last line is 60 s old or older are dropped first.
  bool admit(const std::string& key, double now);
  std::size_t size() const;

 private:
  mutable std::mutex lock_;
  std::unordered_map<std::string, double> last_;
};

struct EventPublisherParts {
  const Clock& clock;
  SettingsGetter settings;
  EntryLog log;
  EntryObserver& observer;
  PipelineTrace& trace;
  EngineMarket& market;
  EventSink sink;
};

class EventPublisher {
 public:
  // Events queued beyond this drop the oldest event that is not a "trade" (a sink that
  // stopped answering must not make publishers run out of memory; a fill is never lost).
  static constexpr std::size_t MAX_QUEUED = 10000;

  explicit EventPublisher(EventPublisherParts parts);
  // Delivers what is queued, then ends the delivery thread.
  ~EventPublisher();
  EventPublisher(const EventPublisher&) = delete;
  EventPublisher& operator=(const EventPublisher&) = delete;

  // `_event`: publishes one engine event. Never fails and never waits on a lock that is held
  // across a call out.
  void publish(std::string_view kind, std::string_view message, const std::optional<std::string>& symbol,
               const std::optional<std::string>& bot, const Json& extra) noexcept;

  // Waits until every event published before the call has been delivered (tests, shutdown).
  void flush();
  // Events dropped because the queue was full.
  std::size_t dropped() const;

 private:
  struct Queued {
    Json event;  // {ts, type, message, symbol, bot, extra}, redacted
    std::string category;
    std::string symbol;
    bool trade = false;  // a "trade" event: never dropped
  };
  void submission_trace(const std::string& symbol) noexcept;
  void diagnostic_log(const std::string& category, const std::string& message, const std::string& symbol,
                      const Json& details) noexcept;
  void priority_update(const Queued& item);
  void deliver_loop();

  EventPublisherParts parts_;
  DiagnosticThrottle throttle_;

  // State below is guarded by queue_lock_ (a leaf: held only to push or pop).
  mutable std::mutex queue_lock_;
  std::condition_variable queue_wake_;
  std::condition_variable queue_drained_;
  std::deque<Queued> queue_;
  uint64_t queued_total_ = 0;     // events ever queued
  uint64_t delivered_total_ = 0;  // events taken off the queue and finished (or dropped)
  std::size_t dropped_ = 0;
  bool stopping_ = false;

  std::thread delivery_;  // last: starts after the state above exists
};

}  // namespace tavrin
