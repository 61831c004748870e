// `AgentControl`: the agent office, a local rule-based task agent behind the dashboard's office
// scene. It answers chat messages with fixed texts, screens the tokens of the last snapshot the
// dashboard posted on its own pool of 4 workers, and turns requests for two bounded settings
// ("scan_batch" 1..8, "daily_events" 100..100000) into change requests that take effect only
// when the user approves them. It trades nothing and signs nothing; apart from an approved
// change (applied through the callback it is given) it only reads.
//
// Records live in "zelvan_agents.sqlite3" (write-ahead log; table `records`: id, kind, body as
// JSON). Writing a record replaces any record of the same id and counts as the newest write;
// each kind's view is its newest 100 writes. So that the file stays bounded, each kind keeps
// its newest OFFICE_KEEP_PER_KIND rows; pending change requests are never pruned, and an
// approval or denial finds a pending request by its id however old it is.
//
// Thread-safety: every method may run on many request threads. `lock_` (re-entrant) guards the
// connection and the snapshot: `rows` and `put` hold it per statement, `decide` from the lookup
// through the apply callback to the final write (approvals never overlap; the callback takes
// the env writer's locks under it, see platform/lock_order.h), `update_snapshot` and `scan`
// only to replace or copy the snapshot. Screening runs outside the lock on the pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"

namespace SQLite {
class Database;
}

namespace tavrin {

inline constexpr std::string_view AGENT_OFFICE_FILE = "zelvan_agents.sqlite3";
inline constexpr int OFFICE_VIEW_ROWS = 100;
inline constexpr int OFFICE_KEEP_PER_KIND = 500;
inline constexpr int OFFICE_WORKERS = 4;
inline constexpr std::string_view OFFICE_ENGINE = "local-task-agent";

inline constexpr std::string_view OFFICE_UNSUPPORTED_CHANGE = "Unsupported change or value";
inline constexpr std::string_view OFFICE_CHOOSE_DECISION = "Choose approve or deny";
inline constexpr std::string_view OFFICE_REQUEST_NOT_FOUND = "Request not found";
inline constexpr std::string_view OFFICE_ALREADY_RESOLVED = "Request already resolved";
inline constexpr std::string_view OFFICE_NO_APPLY = "No application connection; request has not been applied";
inline constexpr std::string_view OFFICE_INVALID_SNAPSHOT = "Invalid snapshot";
inline constexpr std::string_view OFFICE_EMPTY_MESSAGE = "Type a message";
inline constexpr std::string_view OFFICE_NO_TOKENS =
    "No token snapshot. Connect or import market evidence first.";
inline constexpr std::string_view OFFICE_STALE_SNAPSHOT = "Snapshot is stale. Refresh market evidence first.";

// Applies an approved change (key, whole value); raises to refuse it (the request stays pending).
using OfficeApply = std::function<void(const std::string& key, int64_t value)>;

class AgentControl {
 public:
  // Opens (creating folder and file when missing) the record store at `db_path`. `apply` may be
  // empty: approvals are then refused with OFFICE_NO_APPLY. Starts the 4 screening workers.
  AgentControl(std::filesystem::path db_path, OfficeApply apply, const Clock& clock);
  ~AgentControl();
  AgentControl(const AgentControl&) = delete;
  AgentControl& operator=(const AgentControl&) = delete;

  // The newest 100 records of a kind ("messages", "requests", "tasks", "settings"), newest first.
  Json rows(std::string_view kind) const;
  // Stores `row` under its `id` (a text; ValueError otherwise) and returns it.
  Json put(std::string_view kind, Json row);
  // Replaces the snapshot from a posted object; ValueError "Invalid snapshot" for any other value.
  void update_snapshot(const Json& raw);
  // Stores a pending change request. ValueError "Unsupported change or value" unless `key` is one
  // of the two and `value` a finite number (not a boolean), whole, within the key's bounds.
  Json request_change(const std::string& key, const Json& value);
  // Approves or denies a pending request and returns it; every refusal is a ValueError, and an
  // error of the apply callback passes through with the request still pending.
  Json decide(const std::string& id, const std::string& decision);
  // The screening result of one snapshot token (reads only the clock).
  Json evaluate(const Json& token) const;
  // Screens the whole snapshot on the pool and returns the completed task.
  Json scan();
  // Stores the user's message, acts on it and returns {message, request, task}.
  Json chat(const Json& message);

 private:
  struct Snapshot {
    Json tokens = Json::array();
    Json positions = Json::array();
    std::vector<std::string> blockers;
    bool bot_enabled = false;
    Json pnl;
    Json open_pnl;
    Json account;
    Json mode;
    double received = 0.0;  // seconds; 0 before the first post
  };

  Snapshot snapshot_copy() const;
  std::string status_reply() const;
  Json agent_message(const std::string& text);
  // Runs `work(i)` for i in [0, count) on the pool and waits for all of them.
  void run_on_pool(size_t count, const std::function<void(size_t)>& work);
  void worker_loop();

  const Clock& clock_;
  const OfficeApply apply_;

  // State below is guarded by lock_.
  mutable std::recursive_mutex lock_;
  std::unique_ptr<SQLite::Database> db_;
  Snapshot snapshot_;

  // The screening pool; its queue has its own leaf lock.
  std::mutex pool_lock_;
  std::condition_variable pool_wake_;
  std::deque<std::function<void()>> jobs_;  // guarded by pool_lock_
  bool stopping_ = false;                   // guarded by pool_lock_
  std::vector<std::thread> workers_;
};

}  // namespace tavrin
