// Three small controls around automatic entries:
//   * `EntryPause`, the persistent buy pause kept in the settings record: while it runs,
//     automatic buys of both accounts are held back; its expiry only ends the pause and
//     never turns trading on or bypasses another check;
//   * `EntryBlockers`, per-account counts of why automatic entries waited, by category, with
//     the latest reasons, in "entry_blockers.json" (diagnostics only, saved lazily);
//   * the one-time repair of the old built-in exit profile at load (`repair_default_profile`)
//     and the readiness report that tells the dashboard why no automatic entry happens.
//
// Thread-safety:
//   * `EntryPause`: thread-safe; its re-entrant lock serialises its operations. It changes
//     the settings record only through the record's own lock (`SharedSettings::update`,
//     never a reference kept into the record) and saves the whole record through the record's
//     saver (the storage lock), both taken under the pause lock (platform/lock_order.h).
//   * `EntryBlockers`: thread-safe; its re-entrant lock guards the counts, and a save from
//     `record` happens under it.
//   * `category`, `repair_default_profile` and `readiness` are pure; `readiness` reads the
//     copies it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

class SharedSettings;
class Storage;

// ---- buy pause ----------------------------------------------------------------------------

inline constexpr double MAX_PAUSE_MINUTES = 1440.0;
inline constexpr std::string_view PAUSE_RANGE_ERROR = "Choose a pause between 0 and 1440 minutes.";
inline constexpr std::string_view PAUSE_STOPPED_NOTICE = "Timer stopped, bot resuming...";
inline constexpr std::string_view PAUSE_EXPIRED_NOTICE = "Times done, bot resuming...";

// {`until` (pause end, epoch seconds, 0 when none), `remaining_seconds` (0 or more),
// `notice` (the last end-of-pause notice {`id`, `ts`, `message`}, null when none)}.
struct BuyPauseSnapshot {
  double until = 0.0;
  double remaining_seconds = 0.0;
  std::optional<Json> notice;

  Json to_json() const;
};

class EntryPause {
 public:
  // `settings` is the one settings record; saving goes through its installed saver
  // ("settings.json" under the storage lock).
  EntryPause(SharedSettings& settings, const Clock& clock);
  EntryPause(const EntryPause&) = delete;
  EntryPause& operator=(const EntryPause&) = delete;

  // The pause as it stands; a pause whose end has come is first finished as expired (notice
  // "Times done, bot resuming...", saved).
  BuyPauseSnapshot snapshot();
  // True while the pause has time remaining.
  bool blocked();
  // Starts (or replaces) a pause of `minutes` (0 < minutes <= 1440; text is read as a
  // decimal number) and saves. Anything else raises ValueError "Choose a pause between 0 and
  // 1440 minutes." before anything changes.
  BuyPauseSnapshot start(const Json& minutes);
  BuyPauseSnapshot start(double minutes);
  // Ends a running pause as stopped by the user (notice "Timer stopped, bot resuming...",
  // saved). Without a running pause nothing is written.
  BuyPauseSnapshot stop();
  // Restarts the pause for `buy_interval_minutes` when that setting is above 0.
  //
  // Contract: the paper entry and the live entry call this only after the entry's journal row
  // has been written, so a failed journal write never leaves a pause behind an entry that
  // does not exist, and a pause never precedes the row that explains it.
  void on_buy();

 private:
  // Sets `buy_pause_until` 0 and a new notice, then saves. Pause lock held.
  void finish_locked(bool manual);
  // Finishes an expired pause; returns the snapshot. Pause lock held.
  BuyPauseSnapshot snapshot_locked();

  SharedSettings& settings_;
  const Clock& clock_;
  std::recursive_mutex lock_;
};

// ---- entry blockers -----------------------------------------------------------------------

inline constexpr std::string_view ENTRY_BLOCKERS_FILE = "entry_blockers.json";
inline constexpr std::size_t BLOCKER_RECENT_KEPT = 100;
inline constexpr std::size_t BLOCKER_RECENT_SHOWN = 10;
inline constexpr std::size_t BLOCKER_REASON_CHARS = 400;
inline constexpr double BLOCKER_SAVE_SECONDS = 30.0;
inline constexpr std::string_view BLOCKER_DESCRIPTION = "Cumulative recorded inspection waits; repeated attempts are counted";

// The wait category of a reason: the first of "quote_conflict", "price_readiness",
// "candle_readiness", "risk_or_capacity", "error" whose words occur in the lower-cased
// text, else "strategy_or_decision".
std::string_view category(std::string_view reason);

class EntryBlockers {
 public:
  // Secret values to remove from recorded reasons (connection keys); called per record.
  using SecretsSource = std::function<std::vector<std::string>()>;

  // Loads "entry_blockers.json" of `storage` (empty when missing, unreadable or not an
  // object). Reasons are redacted when recorded and when loaded.
  EntryBlockers(Storage& storage, const Clock& clock, SecretsSource secrets = {});
  EntryBlockers(const EntryBlockers&) = delete;
  EntryBlockers& operator=(const EntryBlockers&) = delete;

  // Counts one wait of `account` (its reason redacted, cut to 400 characters, the newest 100
  // kept) and saves when 30 s or more passed since the last save. A failed save raises; the
  // record stays in memory.
  void record(const std::string& account, std::string_view reason, const std::string& mint);
  // Writes the file now.
  void flush();
  // {`counts`, `recent` (the last 10 records), `description`}.
  Json snapshot(const std::string& account) const;

 private:
  std::string clean(std::string_view text) const;

  Storage& storage_;
  const Clock& clock_;
  SecretsSource secrets_;

  // State below is guarded by `lock_`.
  mutable std::recursive_mutex lock_;
  Json data_;  // account -> {"counts": {...}, "recent": [...]}
  double last_save_ = 0.0;
};

// ---- profile repair and readiness -------------------------------------------------------

// Notice shown once after the entry-profile repair changed the take profit.
inline constexpr std::string_view ENTRY_PROFILE_NOTICE =
    "Built-in entry profile repaired: take profit 5%, stop loss 1.5%. Previous 2\u20133% defaults could not "
    "pass the required risk/reward after cost reserves. Custom profiles were preserved.";
inline constexpr int ENTRY_PROFILE_VERSION = 3;

// The one-time repair of the old built-in exit profile: while `entry_profile_version` is
// below 3 and volatility mode is off, a take profit of 0.02 or 0.03 with a stop loss of 0.015
// becomes 0.05 with the notice; the version becomes 3 in every case. Returns whether the take
// profit changed. Never saves.
bool repair_default_profile(Json& settings);

// What `readiness` is given besides the settings and the token copies.
struct ReadinessInputs {
  bool services_running = false;
  std::int64_t positions = 0;         // the account's open positions
  bool live_enabled = false;          // live execution enabled
  std::optional<Json> recent;         // the account's entry blocker snapshot
  bool schedule_open = true;          // trading hours allow entries now
  std::int64_t now_ms = 0;
};

// The readiness report: {`token_waits`, `blockers` (in their fixed order), `found`,
// `fresh_quotes`, `qualifying_setups`, `risk_reward`, `minimum_risk_reward`,
// `profile_notice`, `recent`}.
Json readiness(const Json& settings, const std::vector<TokenRecord>& tokens, const ReadinessInputs& inputs);

// The report's counts over the token records, one record at a time: a caller can count the
// records where they are (under the market lock) instead of copying them first.
class ReadinessTally {
 public:
  explicit ReadinessTally(std::int64_t now_ms) : now_ms_(now_ms) {}
  void add(const TokenRecord& token) { add(facts_of(token)); }

  // What a record gives the tally, apart from the clock: a reader that keeps these for a
  // record no write has reached since adds them again without reading the record.
  struct Facts {
    bool hidden = true;
    bool quote_ok = false;    // a positive price, and a quote not in conflict
    double quote_time = 0.0;  // its time as the tally reads it (ms)
    bool qualifying = false;  // the setup triggered
    std::string reason;       // what the token waits for; "" for none
  };
  static Facts facts_of(const TokenRecord& token);
  void add(const Facts& facts);

 private:
  friend Json readiness(const Json& settings, const ReadinessTally& tally, const ReadinessInputs& inputs);
  std::int64_t now_ms_ = 0;
  std::int64_t visible_ = 0;
  std::int64_t fresh_ = 0;
  std::int64_t qualifying_ = 0;
  std::vector<std::pair<std::string, std::int64_t>> waits_;  // in the order first met
  std::map<std::string, std::size_t, std::less<>> wait_index_;
};
// The same report from counts already taken (`inputs.now_ms` is not read: the tally's is).
Json readiness(const Json& settings, const ReadinessTally& tally, const ReadinessInputs& inputs);

}  // namespace tavrin
