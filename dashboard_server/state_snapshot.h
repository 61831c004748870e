// GET "/api/state", the one route the dashboard polls for nearly everything it shows, and GET
// "/api/portfolio/history"; with the journal read cache that serves the journals to the
// dashboard without re-reading unchanged files.
//
// The snapshot is assembled in the request thread from in-memory state and caches; it makes
// no network call and sends no order. It reads the components that exist today directly (the
// settings record, the storage, the paper account holder, the market service, the buy pause,
// the entry blockers, the activity ledger, the portfolio history) and everything else through
// `StateHooks`; a hook left unset answers that field's empty or "not configured" form.
//
// Thread-safety: thread-safe. The snapshot takes, each in turn and none inside another, the
// paper account holder's lock, the engine's entry lock (inside its hooks), the market lock
// (a slice of the registry per hold), the journal cache lock, the rejection files' cache
// locks, its own realised-profit lock and the portfolio history lock, copying before it
// releases each.
// Concurrent requests for the same form of the reply share one build (see `state_body`); the
// build's own lock is held only to hand out and collect builds, never while building.
// `JournalReadCache` holds its lock across a file read, so concurrent readers of one account
// wait for the first and then share its rows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dashboard_server/http_types.h"
#include "dashboard_server/portfolio_history.h"
#include "dashboard_server/settings_routes.h"
#include "dashboard_server/state_reads.h"
#include "market_data/token_listing.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/entry_controls.h"
#include "trading_core/token_record.h"

namespace tavrin {

class ActivityRecord;
class EntryPause;
class LiveMarket;
class SharedSettings;
class Storage;
class TavrinCity;

// A file's identity: modification time in nanoseconds, size in bytes and inode number. A
// whole-file replace gives the file a new inode, so any write changes it.
struct FileIdentity {
  int64_t mtime_ns = 0;
  int64_t size = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of a file; none when it cannot be read.
std::optional<FileIdentity> file_identity(const std::string& path);

// The journals as the dashboard reads them: per account the rows of `account_journal`, kept
// while neither "journal.json" nor the account's own file changed (modification time in
// nanoseconds, size and inode). A file replaced during a read is read again next time.
class JournalReadCache {
 public:
  explicit JournalReadCache(Storage& storage);
  JournalReadCache(const JournalReadCache&) = delete;
  JournalReadCache& operator=(const JournalReadCache&) = delete;

  // "live" in any case is the live account, anything else the paper account. An unreadable
  // journal reads as the rows that could be read (never raised to the dashboard).
  std::shared_ptr<const Json> rows(std::string_view account);

 private:
  using Identity = FileIdentity;
  using Fingerprint = std::pair<std::optional<Identity>, std::optional<Identity>>;
  Fingerprint fingerprint(const std::string& account) const;

  Storage& storage_;
  std::mutex lock_;  // guards entries_; held across a read
  std::map<std::string, std::pair<Fingerprint, std::shared_ptr<const Json>>> entries_;
};

// What the snapshot reads of components whose owners are not all part of this build. Each hook
// may be unset (its field then answers its empty form); what built components know comes
// through the required `StateReads` instead.
struct StateHooks {
  // Market services session: running. Unset: false.
  std::function<bool()> services_running;
  // Market service extras: feed health, the enriched token listing (records, each shown in
  // its public form). Unset: {}, the registry's visible records. With a market service among
  // the sources its health is built from the counts of the snapshot's own registry walk and
  // `feed_health` is not called.
  std::function<Json()> feed_health;
  std::function<std::vector<TokenRecord>()> token_listing;
  // Executor: status record, cached wallet summary, enabled flag, the sell-quote view of a
  // held position. Unset: {"enabled": false, "configured": false}, none, false, {}.
  std::function<Json()> executor_status;
  std::function<Json()> cached_wallet;
  // The configured wallet's public key (names the live curve); unset: "".
  std::function<std::string()> wallet_public_key;
  std::function<bool()> live_execution_enabled;
  std::function<Json(const std::string& mint, const Json& row, const Json& token)> held_exit_view;
  // Event sink: strategy and momentum notifications; unset: [].
  std::function<std::vector<Json>()> strategy_notifications;
  std::function<std::vector<Json>()> momentum_notifications;
  // Priority signal rows and momentum-watch rows of the priority view; unset: [].
  std::function<Json()> priority_tokens;
  std::function<Json()> momentum_watch_tokens;
  // Wallet monitor snapshot and connection status; unset: {}.
  std::function<Json()> onchain_monitor;
  std::function<Json()> connections;
};

// The objects the snapshot reads directly. Pointers may be null while a component is not
// built (its fields then answer their empty forms).
struct StateSources {
  SharedSettings* settings = nullptr;  // required
  Storage* storage = nullptr;          // required
  const Clock* clock = nullptr;        // required
  PortfolioHistory* portfolio = nullptr;  // required
  ClearEpochs* strategy_epochs = nullptr;
  ClearEpochs* momentum_epochs = nullptr;
  // The current paper account holder (a paper reset replaces it).
  std::function<TavrinCity*()> city;
  LiveMarket* market = nullptr;
  EntryPause* entry_pause = nullptr;
  const ActivityRecord* activity = nullptr;
  // A finished build younger than this (milliseconds from its start) also answers callers
  // that arrive after it, unless a call that changes state (any method but GET and HEAD)
  // was answered since it started: many dashboards polling at once then share one build a
  // window instead of keeping a build running back to back. 0: every caller gets a build
  // that started after it arrived.
  int64_t reuse_ms = 0;
};

class StateSnapshot {
 public:
  // `reads` outlives the snapshot.
  StateSnapshot(StateSources sources, StateReads& reads, StateHooks hooks);
  StateSnapshot(const StateSnapshot&) = delete;
  StateSnapshot& operator=(const StateSnapshot&) = delete;

  // GET "/api/state" and GET "/api/portfolio/history".
  void register_routes(web::Router& router);

  // The reply of GET "/api/state"; `compact` leaves out the two token lists.
  Json state(bool compact);
  // The dashboard page's own form, GET "/api/state?compact=1&view=page": the compact reply
  // with every field, but with what the page never reads left empty ([] for
  // `analysis_helper_transitions`, `bot_activity`, `pipeline_transitions` and
  // `scout_screenings`), `pipeline_health` cut to `running` and `paused`, and
  // `market_pipeline` cut to the 40 newest rows by `updated` (the page shows the 40 newest of
  // it and the queue together), each with only `mint`, `symbol`, `stage`, `status`, `active`
  // and `updated`. Those lists are most of the compact reply's bytes. Any other `view` gives
  // the reply above.
  static Json page_form(Json compact_reply);
  // The same reply as the route sends it: the text of `state(compact)` as a JSON reply
  // writes it, made without building the token lists as JSON trees (each token's text serves
  // both lists, and is kept for the next build while its listing row stays the same).
  // With a whole registry the full reply is tens of megabytes, and every dashboard polls it:
  // callers that arrive while a build runs wait for the next build, which starts after they
  // arrived, and all of them get its text. No caller gets a reply assembled before it asked,
  // and at most one build per form runs at a time, however many pollers there are (with
  // `reuse_ms` set, a recent build also answers later callers; see StateSources). The route
  // sends a build's text without copying it, and to callers that accept gzip packed (once per
  // build, the packed bytes shared by all of them).
  std::string state_body(bool compact);
  // Callers waiting for a shared build of that form (read by tests).
  std::size_t waiting_for_build(bool compact);
  web::Reply portfolio_route(const web::Request& request);

  JournalReadCache& journals() { return journals_; }

 private:
  struct ListTexts;
  // The reply; with `texts`, the two token lists are left empty in it and written into
  // `texts` instead.
  // `page`: the page form's lists that `page_form` empties are not read at all.
  Json assemble(bool compact, ListTexts* texts, bool page = false);
  std::string build_body(bool compact);
  enum Form : std::size_t { FULL = 0, COMPACT = 1, PAGE = 2 };
  // The account's scope in the history file: "paper", or "live:" + the wallet's public key.
  std::string scope_for(const std::string& account, const Json& wallet) const;

  StateSources sources_;
  StateReads& reads_;
  StateHooks hooks_;
  JournalReadCache journals_;
  // One per form of the reply: [0] full, [1] compact, [2] the page's. Builds of a form are numbered in
  // the order they start; only one runs at a time.
  // One finished build: its text, and the same text packed with gzip once a caller that
  // accepts gzip asks (packed once, then shared by every such caller of this build).
  struct Built {
    std::string text;
    std::once_flag packing;
    std::shared_ptr<const std::string> packed;  // written once, inside `packing`
  };
  struct SharedBuild {
    std::mutex lock;  // guards the members below; never held while building
    std::condition_variable finished_cv;
    bool building = false;
    uint64_t started = 0;   // number of the newest build started
    uint64_t finished = 0;  // number of the newest build finished; `built` is its reply
    std::size_t waiting = 0;
    std::shared_ptr<Built> built;
    double built_started = 0.0;  // monotonic seconds at which `built` started
    uint64_t built_writes = 0;   // `writes_` when `built` started
  };
  // Calls that change state answered so far (counted after they are answered).
  std::atomic<uint64_t> writes_{0};
  // The build `state_body` describes, shared rather than copied.
  std::shared_ptr<Built> shared_build(bool compact) { return shared_build(compact ? COMPACT : FULL); }
  std::shared_ptr<Built> shared_build(Form form);
  SharedBuild builds_[3];
  std::mutex realized_lock_;  // guards the two below; taken alone, never inside another lock
  std::shared_ptr<const Json> realized_rows_;  // the live journal rows the sum was taken from
  double realized_sum_ = 0.0;

  // What the registry walk took from each record for the readiness report and the market
  // counts, by the record's place in the registry: a record whose change stamp is still the
  // one kept (under the same scope window) gives its kept facts without being read again,
  // and between two snapshots most records see no write. A snapshot only tries
  // `facts_lock_` (one that finds it taken reads every record itself), so the lock is held
  // across the walk, and the market lock taken inside it, without anyone waiting for it.
  struct RecordFacts {
    Text mint;
    ChangeStamp stamp;  // of the record when its facts were taken; 0: none taken
    double window_low = 0.0;
    double window_high = 0.0;
    ReadinessTally::Facts readiness;
    MarketCounts::Facts counts;
  };
  std::mutex facts_lock_;
  std::vector<RecordFacts> facts_;  // under `facts_lock_`

  // The full form's token texts, by mint, each beside the listing row it was written from: a
  // row that holds the same values in every field as the kept one (nested mappings and
  // untyped fields compared exactly, type by type, as their texts differ) gives the kept
  // text without writing it again. Most rows do not change between two builds, and writing
  // thousands of them was most of a build. Only the mints of the newest listing are kept.
  // `listed_lock_` is a leaf: nothing else is taken while it is held.
  struct ListedText {
    TokenRecord row;
    std::shared_ptr<const std::string> text;
    uint64_t seen = 0;  // the last listing that held the mint
  };
  std::mutex listed_lock_;
  std::unordered_map<std::string, ListedText> listed_;  // under `listed_lock_`
  uint64_t listings_ = 0;                               // under `listed_lock_`
};

}  // namespace tavrin
