// The engine event sink and the rejection history.
//
// Every engine event of the backend ends in `add_live_event`: strategy signals of another
// account or strategy are dropped, signals, warnings and errors are mirrored into the
// activity ledger, trades wake the live publication, each event gets an `id`, the newest 500
// events are kept on the paper account holder (the state snapshot shows them) with the
// newest 300 strategy and momentum notifications, and final rejections are written to
// "rejections.json" ("rejection_alert_stats.json" counts them per account). The history is
// shown by GET "/api/rejections", emptied by POST "/api/rejections/clear" and emptied on a
// timer by `cleanup_rejections`.
//
// A capture decides its rows, counts and watchlist rejections at once, on the caller's
// thread, and hands the two files to the sink's writer thread ("rejection-write"), which
// writes and syncs them; several captures that come while a write is under way go to the
// disk together, as the last of them left the files. Whatever reads or replaces the files
// through the sink (the list, the clearing, the timed cleanup, `flush_rejections`) waits for
// the handed files to be on the disk first, and the sink's end writes what is left.
//
// Thread-safety: thread-safe; the sink runs on its callers' threads and holds no lock of its
// own between steps. Locks:
//   * the holder's re-entrant lock (through `EventListHolder::with_events`) guards the event
//     list; the sink may be entered with it already held. Inside it, `notifications_lock_`
//     (a leaf) guards the two notification lists, which outlive a paper reset;
//   * `rejection_lock_` (plain) guards both rejection files, the watermark writes that belong
//     to them and the last clearing time. Order: `rejection_lock_`, then the priority
//     watchlist's lock (inside the reject hook), then the storage lock. It is never taken
//     with the holder's lock held by the sink itself;
//   * `hooks_lock_` (leaf) guards the hook slots; hooks are copied out and called outside it.
//   The writer takes `rejection_lock_` only to take the files and to say they are written;
//   it writes (through the rejection guard) holding no lock of the sink.
// The sink never takes the engine's entry lock.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dashboard_server/http_types.h"
#include "platform/json.h"
#include "trading_core/storage.h"
#include "trading_core/shared_settings.h"

namespace spdlog {
class logger;
}

namespace tavrin {

class ActivityRecord;
class Clock;

inline constexpr size_t EVENT_LIST_LIMIT = 500;
inline constexpr size_t NOTIFICATION_LIMIT = 300;
inline constexpr size_t REJECTION_ROW_LIMIT = 1000;
inline constexpr std::string_view REJECTIONS_FILE = "rejections.json";
inline constexpr std::string_view REJECTION_STATS_FILE = "rejection_alert_stats.json";

// What the sink needs of the paper account holder: its event list under its lock.
class EventListHolder {
 public:
  virtual ~EventListHolder() = default;
  // Runs `fn` on the event list (oldest first) with the holder's re-entrant lock held.
  virtual void with_events(const std::function<void(std::deque<Json>& events)>& fn) = 0;
};

// An event list with a lock of its own, for a process without a paper account holder (the
// self-test) and for tests.
class OwnEventList final : public EventListHolder {
 public:
  void with_events(const std::function<void(std::deque<Json>& events)>& fn) override {
    std::lock_guard lock(lock_);
    fn(events_);
  }

 private:
  std::recursive_mutex lock_;
  std::deque<Json> events_;  // guarded by lock_
};

// The current holder (a paper reset replaces it, so it is looked up at every event).
using HolderGetter = std::function<std::shared_ptr<EventListHolder>()>;

// Runs a rejection-file operation, the capture or the timed cleanup, and returns its result;
// the storage maintenance installs one that turns a full disk into 0 and a storage notice.
using RejectionGuard = std::function<int(const std::function<int()>& operation)>;

struct EventSinkParts {
  const Clock& clock;
  Storage& storage;
  SettingsGetter settings;
  HolderGetter holder;
  // The activity ledger; null when it could not be opened (signals are then not mirrored).
  const ActivityRecord* ledger = nullptr;
  std::shared_ptr<spdlog::logger> log;
};

class LiveEventSink {
 public:
  explicit LiveEventSink(EventSinkParts parts);
  // Writes what the captures handed on, then ends the writer.
  ~LiveEventSink();
  LiveEventSink(const LiveEventSink&) = delete;
  LiveEventSink& operator=(const LiveEventSink&) = delete;

  // ---- hook points, looked up at every call ------------------------------------------
  // The live publication's `fills_changed`.
  void set_fills_changed(std::function<void()> hook);
  // The priority watchlist's `reject` (token, reason).
  void set_priority_reject(std::function<void(const std::string& token, const std::string& reason)> hook);
  void set_rejection_guard(RejectionGuard guard);

  // The sink. Errors of the rejection capture reach the caller (the engine's event function
  // catches them), those of its write are the writer's (logged, or the guard's); a failing
  // ledger mirror is logged and ignored.
  void add_live_event(const Json& event);

  static bool is_final_rejection(const Json& event);

  // Appends the final rejections among `events` (a list) to the history, through the
  // rejection guard; the writer writes it, through the guard too. Returns the number of rows
  // added.
  int capture_rejections(const Json& events);
  // Returns once every captured row is written and synced (or its write failed).
  void flush_rejections();
  // The timed cleanup through the rejection guard: the number of rows removed (0 when not
  // due or disabled).
  int cleanup_rejections();
  // GET "/api/rejections" and POST "/api/rejections/clear" bodies.
  Json rejections_view();
  Json clear_rejections();
  // Restarts the cleanup interval (the preferences route does so when it changes the
  // interval or the switch).
  void restart_cleanup_interval();

  // Copies of the notification lists, oldest first.
  Json strategy_notifications() const;
  Json momentum_notifications() const;

  void register_routes(web::Router& router);

 private:
  int capture_locked(const Json& events);
  // Until no handed files wait for the writer or are being written; `lock` holds
  // `rejection_lock_`.
  void await_written_locked(std::unique_lock<std::mutex>& lock);
  void write_rejections();
  int cleanup_unguarded();
  int guarded(const std::function<int()>& operation);
  void mirror_to_ledger(const Json& event, const Json& extra, const std::string& selected_account);

  const Clock& clock_;
  Storage& storage_;
  SettingsGetter settings_;
  HolderGetter holder_;
  const ActivityRecord* ledger_;
  std::shared_ptr<spdlog::logger> log_;

  // The notification lists outlive a paper reset, whose new holder has a new lock, so they
  // have a leaf lock of their own, taken inside the holder's lock.
  mutable std::mutex notifications_lock_;
  std::deque<Json> strategy_notifications_;  // guarded by notifications_lock_
  std::deque<Json> momentum_notifications_;  // guarded by notifications_lock_

  // The files as the last capture left them, while they are not all written.
  struct RejectionFiles {
    TextRows rows;
    Json stats;
  };

  std::mutex rejection_lock_;
  std::optional<double> last_clearing_;  // wall seconds; guarded by rejection_lock_
  // State below is guarded by rejection_lock_.
  std::optional<RejectionFiles> latest_;   // what a capture builds on while set
  std::optional<RejectionFiles> handed_;   // waiting for the writer
  bool writing_ = false;
  bool stopping_ = false;
  std::condition_variable handed_wake_;    // the writer: files handed, or the end
  std::condition_variable written_wake_;   // waiters: the writer went idle

  mutable std::mutex hooks_lock_;
  std::function<void()> fills_changed_;                                      // guarded by hooks_lock_
  std::function<void(const std::string&, const std::string&)> priority_reject_;  // guarded by hooks_lock_
  RejectionGuard rejection_guard_;                                           // guarded by hooks_lock_

  std::thread writer_;  // last: starts after the state above exists
};

}  // namespace tavrin
