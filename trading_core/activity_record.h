// The activity ledger: a durable, insert-only record of the entry team's room work, its
// consensus, every journaled fill, exit intentions and reviews, advisory reviews and
// selected engine events, in the SQLite file "eight_bot_activity.sqlite3" of the data
// folder. It is evidence for display, read back by the dashboard; nothing reads it to
// decide a trade.
//
// Thread-safe: appends of this process go through one writer connection (write-ahead log,
// 5 s busy time-out) and its prepared insert, one transaction per append (one for all the rows
// of `append_all`), queued on `append_lock_`; queueing there rather than on SQLite's lock
// also keeps one writer from starving past the busy time-out under heavy contention. Other
// processes append through their own connections and meet ours at SQLite's write lock.
// Reads take a connection from a small pool of readers (`readers_lock_` guards only the
// pool), so they run beside appends and beside each other. The writer also keeps the log's
// shared index alive between operations, so no reader opening or closing checkpoints the log
// or rebuilds its index.
// The writer never checkpoints the log itself: once a commit leaves the log at 1000 frames
// or more (SQLite's own threshold), a checkpoint thread of this ledger (started on the first
// such commit) copies the log back into the file through its own connection, so no append
// pays for the copy and its disk flushes. A log that appends kept from starting over is
// copied again each time it has grown by another 1000 frames; only once it holds 4000 does a
// checkpoint hold `append_lock_` while it copies the rest, and this process's appends wait
// from that commit on, so the log cannot grow without bound.
// No other component's lock is taken here.
//
// Also here: the review-phase cache of the exit records, with its own lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "platform/clock.h"
#include "platform/json.h"

namespace tavrin {

class ActivityRecord {
 public:
  // Opens the ledger at `path`: creates its folder, the table, the `workflow` column of
  // older files and the index. SQLite errors fail the constructor.
  ActivityRecord(std::filesystem::path path, const Clock& clock);
  ~ActivityRecord();
  ActivityRecord(const ActivityRecord&) = delete;
  ActivityRecord& operator=(const ActivityRecord&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }

  // A new connection to the file with a busy time-out of 5 s.
  SQLite::Database connect() const;

  // Shows that the ledger answers a query; SQLite errors reach the caller. Uses a pooled
  // reader, so it costs no connection of its own.
  void probe() const;

  // Appends one row and returns its id. `payload` is an object of the caller's fields; it
  // gets `workflow_version` 3 at its end unless it names its own. Refused with ValueError
  // "Unknown role or account" for a role outside ROLES or an account other than "paper" and
  // "live", and with ValueError when the payload is not an object or holds NaN or an
  // infinity; nothing is written then. SQLite errors reach the caller unchanged.
  int64_t append(std::string_view role, std::string_view kind, std::string_view account,
                 const std::optional<std::string>& mint = std::nullopt,
                 const std::optional<std::string>& correlation = std::nullopt,
                 const Json& payload = Json::object()) const;

  // A row checked, encoded and stamped (now) as `append` writes it, for `append_all`.
  struct PreparedRow {
    std::string role;
    std::string kind;
    std::string account;
    std::optional<std::string> mint;
    std::optional<std::string> correlation;
    std::string payload;  // the encoded payload, `workflow_version` included
    double ts = 0.0;
  };
  // Refuses what `append` refuses, with the same errors; writes nothing.
  PreparedRow prepare(std::string_view role, std::string_view kind, std::string_view account,
                      const std::optional<std::string>& mint = std::nullopt,
                      const std::optional<std::string>& correlation = std::nullopt,
                      const Json& payload = Json::object()) const;
  // Appends the rows in their order in one transaction (one commit): all of them are written
  // or, on a SQLite error (raised unchanged), none. Returns their ids.
  std::vector<int64_t> append_all(std::span<const PreparedRow> rows) const;

  // Rows of workflow 3 for the account in ascending id order: with `after` > 0 the first
  // `limit` rows after that id, else the newest `limit` rows. `limit` is clamped to 1..500.
  // Each row: {id, ts, account, mint, role, kind, correlation, payload}.
  Json since(std::string_view account, int64_t after = 0, int64_t limit = 250) const;
  // The newest `limit` rows of workflow 3 for the account, newest first (limit 1..500).
  // The ledger is insert-only, so rows read while the table's highest id is what it is now
  // are handed out again without reading them (the dashboard asks for the same newest rows
  // at every poll); any append, by any process, raises that id, and then only the rows
  // after the last one read are read.
  Json recent(std::string_view account, int64_t limit = 100) const;
  // The same rows, shared rather than copied: the list is the one kept for the next call,
  // and a list after an append shares the rows it still holds with the list before it, so
  // neither a repeated call nor an append copies a row. A list handed out never changes.
  using SharedRow = std::shared_ptr<const Json>;
  using RowList = std::vector<SharedRow>;
  std::shared_ptr<const RowList> recent_rows(std::string_view account, int64_t limit = 100) const;
  // The stage columns alone of the same newest rows (newest first): which role ran, with what
  // result, on which mint and when, as `recent` gives them (`mint` null when the row has
  // none). For a reader that shows only which stage ran last: the dashboard page asks every
  // few seconds, the review workers append faster than that, and reading and parsing every
  // row's payload again was most of its ledger read.
  struct StageRow {
    std::string role;
    std::string kind;
    Json mint;
    double ts = 0.0;
  };
  std::vector<StageRow> recent_stages(std::string_view account, int64_t limit = 100) const;

  // For tests: how many checkpoints the checkpoint thread has completed without an error.
  int64_t TEST_background_checkpoints() const;

 private:
  class ReaderLease;

  Json read_rows(SQLite::Statement& query) const;
  static Json read_row(SQLite::Statement& query);
  // Called by SQLite on the writer after each commit, with the frames now in the log.
  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  void request_checkpoint(int frames) const;  // caller holds append_lock_
  void checkpoint_loop() const;
  // `frames`: the log's size when the checkpoint was asked for.
  void checkpoint_pass(int frames) const;

  std::filesystem::path path_;
  const Clock& clock_;
  mutable std::mutex append_lock_;
  std::unique_ptr<SQLite::Database> writer_;     // guarded by append_lock_
  std::unique_ptr<SQLite::Statement> begin_;     // BEGIN IMMEDIATE on writer_
  std::unique_ptr<SQLite::Statement> insert_;    // the row insert on writer_
  std::unique_ptr<SQLite::Statement> commit_;    // COMMIT on writer_
  mutable int log_frames_ = 0;                   // after the writer's last commit; guarded by append_lock_
  mutable int checkpoint_at_ = 0;                // log frames that ask for a checkpoint; guarded by append_lock_
  // The last rows `recent` read for a few accounts and limits (callers name any account),
  // each with the highest id of the table when they were read; a new pair takes the place
  // of the one stored longest ago.
  struct RecentRows {
    std::string account;
    int64_t limit = 0;
    int64_t newest_id = 0;
    std::shared_ptr<const RowList> rows;
  };
  static constexpr std::size_t kRecentKept = 4;
  mutable std::mutex recent_lock_;  // guards the two below; taken alone, never across a read
  mutable std::vector<RecentRows> recent_;
  mutable std::size_t recent_next_ = 0;  // the place a new pair takes once all are used
  mutable std::mutex readers_lock_;
  mutable std::vector<std::unique_ptr<SQLite::Database>> idle_readers_;  // guarded by readers_lock_

  // The checkpoint thread's state; `checkpoint_lock_` is taken after `append_lock_`, never
  // before it.
  mutable std::mutex checkpoint_lock_;
  mutable std::condition_variable checkpoint_due_;
  mutable bool checkpoint_requested_ = false;              // guarded by checkpoint_lock_
  mutable bool stopping_ = false;                          // guarded by checkpoint_lock_
  mutable int64_t checkpoints_done_ = 0;                   // guarded by checkpoint_lock_
  mutable int requested_frames_ = 0;                       // guarded by checkpoint_lock_
  // Set by the commit that asks for a checkpoint holding the appends, cleared once that
  // checkpoint holds `append_lock_`; appends wait while it is set.
  mutable std::atomic<bool> hold_waiting_{false};
  mutable std::unique_ptr<SQLite::Database> checkpointer_;  // used by the checkpoint thread only
  mutable std::thread checkpoint_thread_;                  // started under append_lock_
};

// The last exit phase recorded per position, so that an exit review row is written only when
// the phase changes. At most `capacity` entries; an insertion beyond it drops the entry that
// was inserted earliest (changing an existing key's phase keeps its place). Memory only.
// Thread-safe: every method takes `lock_`.
class ReviewPhaseCache {
 public:
  // (exit state text, sign of the net return: 1, 0 or -1)
  using Phase = std::pair<std::string, int>;

  explicit ReviewPhaseCache(size_t capacity = 2048) : capacity_(capacity) {}

  // Stores `phase` for (account, mint) and returns true, unless that very phase is already
  // stored (then false: no row is due).
  bool remember(const std::string& account, const std::string& mint, const Phase& phase);
  std::optional<Phase> get(const std::string& account, const std::string& mint) const;
  size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;
  const size_t capacity_;
  mutable std::mutex lock_;
  std::map<Key, Phase> phases_;
  std::deque<Key> order_;  // insertion order of the keys in phases_
};

}  // namespace tavrin
