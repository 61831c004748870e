// The trade rotation: per account, which tokens were entered and left when, and on which
// strategy signals, drawn from the account's journal; and the re-entry rule that keeps the
// engine from buying the same token again on the same or an older signal.
//
// The history is rebuilt from the journal at most every 15 s per account (the engine asks
// for every candidate of every one-second scan); `invalidate` after each journaled fill keeps
// the rule exact for the trades that matter.
//
// Thread-safety: thread-safe. The rotation lock (re-entrant) guards the cache; a rebuild
// reads the journal (storage lock) under it; the order is in platform/lock_order.h. A cache
// hit holds the lock only to copy one
// shared pointer; the history it returns is immutable.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/clock.h"
#include "platform/json.h"

namespace tavrin {

class Storage;
class SharedSettings;

inline constexpr double ROTATION_CACHE_SECONDS = 15.0;

inline constexpr std::string_view ROTATION_WAIT_FOR_NEW_SETUP =
    "Token rotation: waiting for a new completed-candle setup after the last trade";
inline constexpr std::string_view ROTATION_SIGNAL_TRADED = "Token rotation: this strategy signal was already traded";

// What the rotation knows of one mint.
struct RotationEntry {
  double last_entry = 0.0;  // epoch seconds of the latest entry row, 0 when none
  double last_exit = 0.0;   // epoch seconds of the latest exit row, 0 when none
  // (strategy name, signal bar in ms) of the setups that led to entries. An absent name is
  // one fixed text, so two absent names match.
  std::set<std::pair<std::string, double>> signals;
};

// mint -> what the rotation knows of it.
using RotationHistory = std::unordered_map<std::string, RotationEntry>;

// A journal row's time in epoch seconds: its `timestamp`, else its `ts`. A number above
// 100000000000 is milliseconds; a text is ISO-8601 (a trailing "Z" or an offset, else local
// time); anything unreadable is 0.
double journal_row_seconds(const Json& row);

class TradeRotation {
 public:
  TradeRotation(Storage& storage, const Clock& clock);
  TradeRotation(const TradeRotation&) = delete;
  TradeRotation& operator=(const TradeRotation&) = delete;

  // The rotation history of `account` (the text is the cache key as given), rebuilt when the
  // cached one is 15 s old or older, or dated after `now_seconds` (default: the clock). A
  // journal that cannot be read raises (nothing is cached), so an unreadable journal never
  // looks like "never traded".
  std::shared_ptr<const RotationHistory> history(std::string_view account,
                                                 std::optional<double> now_seconds = std::nullopt);
  // Drops the cached history of `account`; called next to every journaled automatic fill.
  void invalidate(std::string_view account);

  // Why `mint` may not be entered on `setup` (the strategy setup about to be reviewed or
  // bought; null counts as empty) on `account`, or nothing when it may.
  std::optional<std::string> block_reason(std::string_view account, const std::string& mint, const Json& setup,
                                          std::optional<double> now_seconds = std::nullopt);
  // The same for the settings' `account` (default "paper").
  std::optional<std::string> block_reason(const SharedSettings& settings, const std::string& mint,
                                          const Json& setup, std::optional<double> now_seconds = std::nullopt);

 private:
  struct Cached {
    double built_at = 0.0;
    std::shared_ptr<const RotationHistory> history;
  };

  RotationHistory build(std::string_view account) const;

  Storage& storage_;
  const Clock& clock_;

  // State below is guarded by `lock_`.
  mutable std::recursive_mutex lock_;
  std::map<std::string, Cached, std::less<>> cache_;
};

}  // namespace tavrin
