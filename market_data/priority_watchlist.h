// The priority watchlist (`volatile_watch` of the market service): qualified strategy signals
// kept until the token is actually held or the priority is rejected. It records each row's
// review states as the engine works through it, turns temporary refusals into waits
// (`transient_rejection`), remembers the signal bar of every rejection and approval so that
// the same signal never returns, and saves itself as "priority_watchlist.json". A priority
// grants attention only, never permission to buy.
//
// Saving: ordinary changes are written at most every 5 s, rejections, approvals and removals
// at once. The file is written by a background writer: a save only hands over a request; the
// writer copies the rows' cached written pieces under `lock()` and joins and writes them
// outside it, so no whole-file write runs under the market lock or this one. A failed write is logged at most once a minute and retried at the next save;
// no operation fails because of it. Decision records that no re-entry check can still need
// are dropped at save (see PRIORITY_RECORD_LOOKBACK_MS).
//
// Thread-safety: `lock()` (re-entrant) guards the rows, the decision records and the save
// time. It is taken while the market lock is held (`observe`, `snapshot`), never the reverse;
// the storage lock is never taken inside it (the writer takes it after releasing `lock()`). The
// settings getter must not take a lock that callers of `observe` or `snapshot` may hold.
// Outside writers (the priority review lifecycle, the dashboard's clear) use `update_row`,
// `remember_rejection` and `erase_row`, grouping several under `lock()` where they must.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "market_data/candle_series.h"
#include "market_data/state_file_writer.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/shared_settings.h"
#include "trading_core/token_record.h"

namespace tavrin {

class Storage;

inline constexpr std::string_view PRIORITY_WATCHLIST_FILE = "priority_watchlist.json";
inline constexpr int64_t PRIORITY_SAVE_INTERVAL_MS = 5000;
inline constexpr int64_t PRIORITY_REMOVAL_DELAY_MS = 5000;
// A setup qualifies only while its signal bar closed at most 90 s ago (start + 60 s + 90 s),
// so a decision record whose bar started earlier than this can never block a setup again.
inline constexpr int64_t PRIORITY_RECORD_LOOKBACK_MS = 150000;

inline constexpr std::string_view PRIORITY_STATE_QUALIFIED = "Qualified signal \u2192 queued for agent review";
inline constexpr std::string_view PRIORITY_STATE_REVIEWING = "Reviewing";
inline constexpr std::string_view PRIORITY_STATE_APPROVED = "Approved \u00b7 awaiting execution";
inline constexpr std::string_view PRIORITY_STATE_REJECTED = "REJECTED";
inline constexpr std::string_view STRATEGY_CHANGED_REASON = "Strategy selection changed; requires requalification for ";
inline constexpr std::string_view EMA_REVIEW_ENDED_REASON = "EMA review completed: approach or crossover no longer qualifies";

// True when the lower-cased reason names a temporary condition (capacity, loss limits,
// risk/reward, stale or missing data), so a refusal for it is a wait, not a rejection.
bool transient_rejection(std::string_view reason);

class PriorityWatchlist final : public PriorityRows {
 public:
  // Loads the file. `settings` is read at each use.
  PriorityWatchlist(SettingsGetter settings, Storage& storage, const Clock& clock);
  ~PriorityWatchlist() override;
  PriorityWatchlist(const PriorityWatchlist&) = delete;
  PriorityWatchlist& operator=(const PriorityWatchlist&) = delete;

  // Force-rejects the unrejected rows whose strategy is not the selected one. Without
  // settings, the getter's.
  void sync_strategy(const std::optional<Json>& settings = std::nullopt);
  // May add or refresh the token's priority (a registry record or a copy).
  void observe(const TokenRecord& token) override;

  // Review states; each ignores a mint without a row, and all but `approve` a rejected row.
  void start_review(std::string_view mint);
  void review_stage(std::string_view mint, std::string_view stage);
  void complete_review(std::string_view mint, std::string_view action, std::string_view reason,
                       std::optional<double> duration_ms = std::nullopt);
  void reject(std::string_view mint, std::string_view reason, bool force = false);
  void approve(std::string_view mint);

  // Strategy check, approval of held mints, removal of rejected rows past their time.
  void sweep(const std::set<std::string, std::less<>>& held = {});
  // Saves the file: at most every 5 s unless forced.
  void persist(bool force = false);
  // Copies of all rows (rejected rows awaiting removal included), after the strategy check.
  std::vector<Json> snapshot();
  std::vector<std::string> row_mints() const override;

  // ---- outside writers ------------------------------------------------------------------
  std::recursive_mutex& lock() const { return lock_; }
  std::optional<Json> row(std::string_view mint) const;
  // Applies `edit` to the mint's row under the lock (throttled save); false without a row.
  bool update_row(std::string_view mint, const std::function<void(Json& row)>& edit);
  // Stores a rejected record {reason, at, signal_bar, strategy} for the mint; saved at once.
  void remember_rejection(std::string_view mint, Json record);
  // Removes the mint's row; saved at once. False without a row.
  bool erase_row(std::string_view mint);
  std::optional<Json> rejected_record(std::string_view mint) const;
  std::optional<Json> approved_record(std::string_view mint) const;

  // Waits until every save so far has been written (or has failed). Never call it while
  // holding `lock()`: the writer needs that lock to copy the rows.
  void flush();
  const StateFileWriter& writer() const { return writer_; }

 private:
  // A value with its cached written form ("key":value), rendered at save when missing.
  struct Entry {
    Json value;
    std::shared_ptr<const std::string> text;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

  // The settings record's shared copy (an empty object without a getter).
  std::shared_ptr<const Json> settings_now() const;
  void sync_locked(const Json& settings);
  void reject_locked(Entries::iterator row, std::string_view reason, bool force);
  void complete_locked(Entry& row, std::string_view action, std::string_view reason, std::optional<double> duration_ms);
  void approve_locked(Entries::iterator row);
  void save_locked(bool force);
  // The whole file's text; runs on the writer thread and takes `lock_` only to copy.
  std::string render_file();
  void prune_records_locked(int64_t now_ms);
  static const std::shared_ptr<const std::string>& rendered(const std::string& key, Entry& entry);

  SettingsGetter settings_;
  const Clock& clock_;

  // Guarded by lock_.
  mutable std::recursive_mutex lock_;
  Entries rows_;
  Entries rejected_;
  Entries approved_;
  int64_t last_save_ms_ = 0;

  StateFileWriter writer_;
};

}  // namespace tavrin
