// Advisory reviews: a language model's short opinion (BUY, WAIT or SKIP with a reason and
// concerns) on a candidate that reached the entry team's rule room, stored beside the
// rule-based decision. The advisory is a shadow: it never approves, vetoes, sizes or delays
// an entry, the review never waits for it, and it reaches neither orders nor the executor.
//
// `AdvisoryService` is the one store and worker of the process:
//   * admission (`enqueue`, on the review's thread): a bounded snapshot of the measured
//     evidence, duplicates refused for 120 s (or for the same room review at any time), at
//     most 60 model calls per rolling hour and 3 waiting jobs, all decided and written in one
//     immediate transaction; a job is queued only after its row committed;
//   * the worker "claude-shadow-adviser" (started on first use) asks the model for each
//     job while the settings that produced it still hold, and records every state change in
//     the store and through the event sink (the activity ledger);
//   * `status` and `test_connection` for the dashboard.
// The store "claude_advisory.sqlite3" (write-ahead log) keeps at most 1000 reviews; reviews
// a previous process left queued or reviewing read "interrupted" once the store is opened.
//
// Thread-safety: thread-safe. `store_lock_` (re-entrant) serialises every use of the store
// and the queue's fullness test with its put; it is taken with no other lock of the backend
// held, and only the queue's and the arrivals' own locks (leaves) are taken under it.
// Admissions that arrive while another is being written wait for the lock and are then
// written together, in arrival order, in the next transaction (so 16 review threads pay
// for about two transactions, not sixteen). The event sink and the
// model request run with no lock held. The settings are read through the job's getter when
// it is processed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"

namespace SQLite {
class Database;
class Statement;
}

namespace tavrin {

class ActivityRecord;

inline constexpr std::string_view ADVISORY_FILE = "claude_advisory.sqlite3";
inline constexpr std::string_view ADVISORY_THREAD = "claude-shadow-adviser";
inline constexpr int ADVISORY_HOURLY_LIMIT = 60;
inline constexpr std::size_t ADVISORY_QUEUE_LIMIT = 3;
inline constexpr int ADVISORY_KEEP_REVIEWS = 1000;
inline constexpr int64_t ADVISORY_MAX_QUOTE_AGE_MS = 15000;
inline constexpr int64_t ADVISORY_DUPLICATE_MS = 120000;
inline constexpr std::size_t ADVISORY_REPLY_LIMIT = 262144;  // bytes; one more is read to tell
inline constexpr std::string_view ADVISORY_AUTHORITY = "ADVISORY ONLY \u2014 never approves or submits orders";
inline constexpr std::string_view ADVISORY_TEST_MESSAGE =
    "Claude connection test passed. Advisory has no order authority.";

// The fixed instruction sent with every advisory request.
extern const std::string SYSTEM;

// What the advisory reads of a review: the token record's copy, the review's settings copy,
// its account, mint and room review identity, and the setup finding's evidence.
struct AdvisoryCandidate {
  Json token = Json::object();
  Json settings = Json::object();
  std::string account;  // empty: the settings' account, else "paper"
  std::string mint;
  std::string room_work_id;
  Json advisory_setup = nullptr;  // null: the token's `primary_setup`
};

// The snapshot that is stored and sent: prices, flow, validation, setup state, the last 24
// closes, the setup readings and the trading limits, numbers read leniently (null for
// anything that is not a finite number).
Json advisory_snapshot(const AdvisoryCandidate& data, int64_t now_ms);

// The one operation the engine calls: queue an advisory review of a candidate when its
// settings turn the advisory on. Never fails its caller and never waits for the model.
class AdvisorySubmitter {
 public:
  virtual ~AdvisorySubmitter() = default;
  // The new review's id, or nothing.
  virtual std::optional<std::string> submit(const AdvisoryCandidate& data, const SettingsGetter& settings) noexcept = 0;
};

// How one advisory request is made.
struct AdvisoryRequestLimits {
  std::chrono::milliseconds timeout{12000};
  std::size_t reply_limit = ADVISORY_REPLY_LIMIT;
};

// One request to the Messages endpoint with `payload` as the user message: the advisory
// result {recommendation, reason, concerns, response_id, model, latency_ms, usage,
// authority}, or ValueError with a user-facing text. `model` empty: the configured one.
Json request_advice(HttpClient& http, const EnvStore& env, const Clock& clock, const Json& payload,
                    const std::string& model, const AdvisoryRequestLimits& limits = {});

// The operation that performs one request (payload, model) -> advisory result.
using AdvisoryTransport = std::function<Json(const Json& payload, const std::string& model)>;

// The review a state change belongs to.
struct AdvisoryReviewRef {
  std::string account;
  std::string mint;
  std::string correlation;
};

// Receives every state change the worker makes.
using AdvisoryEventSink =
    std::function<void(const AdvisoryReviewRef& review, const std::string& id, const std::string& state, const Json& result)>;

// The event sink of the process: appends the advisory activity row (role "rule", kind
// "claude_advisory") to the ledger. Ledger failures are swallowed.
void record_activity(const ActivityRecord& ledger, const AdvisoryReviewRef& review, const std::string& id,
                     const std::string& state, const Json& result) noexcept;

struct AdvisoryServiceParts {
  const Clock& clock;
  const EnvStore& env;  // ANTHROPIC_API_KEY, ANTHROPIC_MODEL, read at each use
  std::filesystem::path path;
  AdvisoryTransport transport;
  AdvisoryEventSink event_sink;
  // False: no worker thread; jobs wait until `process_next` (tests).
  bool start_worker = true;
};

class AdvisoryService final : public AdvisorySubmitter {
 public:
  // Opens nothing yet: the store is opened, and the worker started, on first use.
  explicit AdvisoryService(AdvisoryServiceParts parts);
  // Ends the worker after the job it is processing.
  ~AdvisoryService() override;
  AdvisoryService(const AdvisoryService&) = delete;
  AdvisoryService& operator=(const AdvisoryService&) = delete;

  std::optional<std::string> submit(const AdvisoryCandidate& data, const SettingsGetter& settings) noexcept override;
  // Admission; store errors reach the caller.
  std::optional<std::string> enqueue(const AdvisoryCandidate& data, const SettingsGetter& settings);
  // The advisory status for the settings' account and primary strategy, optionally of one
  // mint. Store errors reach the caller.
  Json status(const Json& settings, const std::optional<std::string>& mint = std::nullopt);
  // Stores a connection test's result (with `at` added) as the last one.
  void record_test(const Json& result);
  // Sends the fixed probe through the transport with the configured model, stores its result
  // and returns {ok, message, model, response_id, latency_ms}; ValueError with the text.
  Json test_connection();

  // Jobs waiting in the queue.
  std::size_t pending() const;
  // Takes the next waiting job and processes it on the calling thread; false when none
  // waited. For a service built without a worker.
  bool process_next();

 private:
  struct Job {
    std::string id;
    Json snapshot;
    std::string model;
    SettingsGetter settings;
  };

  // One admission on its way into the store; it lives on its caller's stack until decided.
  struct Admission {
    int64_t now = 0;
    Json snapshot;
    std::string model;
    std::string account;
    std::string strategy;
    std::string mint;
    std::string correlation;
    bool has_key = false;
    SettingsGetter settings;
    // Set under store_lock_ by whoever admitted it.
    bool decided = false;
    std::optional<std::string> id;
    std::exception_ptr failure;
  };

  // Admits the batch in one immediate transaction and queues its jobs after the commit.
  void admit_locked(const std::vector<Admission*>& batch);
  void open_locked();
  SQLite::Database& db_locked();
  // A prepared statement of the connection, reset and unbound.
  SQLite::Statement& statement_locked(const std::string& sql);
  // Forgets the connection after a failure; the next use connects again.
  void drop_connection_locked() noexcept;
  void start_worker_once();
  void work();
  void process(const Job& job);
  bool active(const Job& job) const;
  void update(const std::string& id, const std::string& state, const Json& result);

  AdvisoryServiceParts parts_;

  std::recursive_mutex store_lock_;
  // State below is guarded by store_lock_.
  std::unique_ptr<SQLite::Database> db_;
  std::map<std::string, std::unique_ptr<SQLite::Statement>> statements_;  // of db_
  std::optional<int64_t> review_count_;  // rows of `reviews`; unknown after a failure
  bool opened_ = false;

  std::mutex arrivals_lock_;  // a leaf
  std::vector<Admission*> arrivals_;  // guarded by arrivals_lock_: admissions not yet taken

  mutable std::mutex queue_lock_;  // a leaf
  std::condition_variable queue_ready_;
  // State below is guarded by queue_lock_.
  std::deque<Job> queue_;
  bool stopping_ = false;

  std::once_flag worker_once_;
  std::thread worker_;
};

}  // namespace tavrin
