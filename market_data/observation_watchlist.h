// Observation leases (`observation_watchlist` of the market service): the few places among
// the closely followed tokens (priority mints, trade-stream subscriptions) are handed out as
// leases long enough for the selected strategy to collect the completed one-minute bars it
// needs. Half of the slots (rounded up) are a coverage lane rotating through the tokens that
// waited longest and were not traded recently; the rest are a signal lane for the most
// promising ones. Leases survive a restart in "observation_watchlist.json". A lease grants
// attention only, never permission to enter.
//
// Saving: at most every 30 s, through a background writer, so no file write runs under the
// market lock; a failed write is logged at most once a minute and retried at the next save,
// and never reaches `update`'s caller.
//
// Thread-safety: none of its own. The market service's lock is held around `update` and
// every read (`leases`, `summary`); readers copy what they keep. Inside `update` the recent
// entries reader may take the trade rotation's lock and the storage lock, in that order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "market_data/candidate_ranking.h"
#include "market_data/candle_series.h"
#include "market_data/state_file_writer.h"
#include "platform/clock.h"
#include "platform/env_store.h"
#include "platform/json.h"
#include "market_data/registry_order_cache.h"

namespace tavrin {

class Storage;
class TradeRotation;

inline constexpr std::string_view OBSERVATION_WATCHLIST_FILE = "observation_watchlist.json";
inline constexpr double OBSERVATION_SAVE_SECONDS = 30.0;
inline constexpr double RECENT_ENTRIES_CACHE_SECONDS = 30.0;
inline constexpr double OBSERVATION_SEEN_SECONDS = 86400.0;
inline constexpr int64_t OBSERVATION_MAX_SECONDS = 3600;

// The account's last entry time (epoch seconds) per mint, from the trade rotation's history;
// may raise when the history cannot be read.
using RecentEntriesReader = std::function<MintTimes(const std::string& account, double now_seconds)>;

// The reader over the trade rotation's history: every mint with a last entry above 0. The
// rotation must outlive the reader. A journal that cannot be read raises.
RecentEntriesReader recent_entries_from(TradeRotation& rotation);

// Completed one-minute bars the selected strategy needs (with the enabled confirmations).
int64_t required_bars(const Json& settings);
// Lease length in seconds: (bars + 2) minutes, lengthened (never shortened) by
// TAVRIN_PUMP_SCOUT_SECONDS up to an hour.
int64_t observation_seconds(const Json& settings, const EnvStore& env);

class ObservationWatchlist final : public ObservationCohort {
 public:
  // Loads the file; starts nothing. Without a reader no mint counts as recently entered.
  ObservationWatchlist(Storage& storage, const EnvStore& env, const Clock& clock, RecentEntriesReader recent_entries);
  ObservationWatchlist(const ObservationWatchlist&) = delete;
  ObservationWatchlist& operator=(const ObservationWatchlist&) = delete;

  // Renews, grants and ends leases among the candidate records and returns the leased mints
  // in lease order.
  std::vector<std::string> update(const std::vector<const TokenRecord*>& candidates, const Json& settings,
                                  int slots, double now_seconds) override;
  using ObservationCohort::update;
  // Every lease in lease order (readers filter by `until`).
  std::vector<ObservationLease> leases() const override { return rows_; }
  // The summary of the last update (empty before the first).
  const Json& summary() const { return summary_; }

  // Waits until the saves so far have been written (or have failed).
  void flush() { writer_.flush(); }
  const StateFileWriter& writer() const { return writer_; }

 private:
  const MintTimes& recent_entries(const Json& settings, double now);
  Json file_json() const;

  const EnvStore& env_;
  const Clock& clock_;
  RecentEntriesReader reader_;

  // Since when a current candidate waits, with the pass that last listed it and its place
  // among that pass's candidates: one look-up per candidate and pass both keeps the times and
  // tells the current candidates apart, with no set of them built each pass.
  struct Waiting {
    double since = 0.0;
    uint64_t pass = 0;
    std::size_t at = 0;
    uint64_t leased_pass = 0;  // the pass that found it holding a lease
  };

  std::vector<ObservationLease> rows_;
  Json policy_;  // null until the first update or a saved one
  std::unordered_map<std::string, double> seen_;
  std::unordered_map<std::string, Waiting> waiting_since_;
  // The last pass's candidates (they come in registry order) with their waiting entries, so
  // that most are found without hashing the mint. The entries were all listed by that pass,
  // so none of them was dropped since; a pointer (not an iterator) survives rehashing.
  using WaitingEntry = std::pair<const std::string, Waiting>;
  RegistryOrderCache<WaitingEntry*> last_order_;
  uint64_t pass_ = 0;
  Json summary_ = Json::object();

  // Recent entries cache.
  MintTimes entries_;
  std::string entries_account_;
  double entries_read_at_ = 0.0;
  bool entries_valid_ = false;
  double last_save_ = 0.0;
  std::shared_ptr<const Json> saved_;  // the content of the last save submitted

  StateFileWriter writer_;
};

}  // namespace tavrin
