// The selected-priority book the dashboard shows: per (account, strategy), the tokens whose
// selected strategy has triggered on fresh data, when each signal bar was first seen, and
// the user's clear, which hides a token until its signal bar changes. `triggered_setup` is its
// test of a token (the engine's strategy alerts use it too). In memory only; never saved.
// A listed token is a signal for review, never permission to buy.
//
// Thread-safety: `lock_` guards the book. Callers pass copies of token records taken under
// the market lock and call without holding other locks.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json.h"
#include "trading_core/token_record.h"

namespace tavrin {

// How long after its signal bar closed a triggered setup is still taken as current, ms.
inline constexpr int64_t SIGNAL_CLOSE_WINDOW_MS = 90000;
inline constexpr std::size_t SELECTED_BOOK_HIGH_MARK = 4096;
inline constexpr std::size_t SELECTED_BOOK_KEEP = 2048;
inline constexpr std::string_view SELECTED_PRIORITY_STATE = "Strategy triggered \u2014 agent approval required";
inline constexpr std::string_view SELECTED_ENTRY_REASON =
    "Awaiting current agent/risk checks; a strategy signal is not permission to buy";

// The value as a finite number, else 0; true and false also give 0.
double priority_number(const Json& value) noexcept;

// The token's `primary_setup` when the selected strategy triggered on it with ready data, the
// near-EMA flags agree with the settings, the quote is validated and at most 15 s old and the
// signal bar closed at most 90 s ago; else absent.
std::optional<Json> triggered_setup(const TokenRecord& token, const Json& settings, int64_t now_ms);

class SelectedPriorityBook {
 public:
  SelectedPriorityBook() = default;
  SelectedPriorityBook(const SelectedPriorityBook&) = delete;
  SelectedPriorityBook& operator=(const SelectedPriorityBook&) = delete;

  // Selected priority rows of the current scope (account default "paper", primary strategy):
  // newest `priority_since` first, ties by mint.
  std::vector<Json> snapshot(const std::vector<TokenRecord>& tokens, const Json& settings,
                             const std::set<std::string, std::less<>>& held, int64_t now_ms);
  // Suppresses every active row of the scope at its signal bar; returns the cleared mints.
  std::set<std::string> clear(const std::string& account, const std::string& strategy, int64_t now_ms);
  // Time (ms) of the scope's last clear, 0 when never cleared.
  int64_t epoch(const std::string& account, const std::string& strategy) const;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;  // account, strategy, mint
  struct Active {
    Json row;
    int64_t signal_bar = 0;
    int64_t priority_since = 0;
    uint64_t sequence = 0;  // order of entry into the book
  };
  struct Suppressed {
    double signal_bar = 0.0;
    uint64_t sequence = 0;
  };
  template <typename Map>
  static void cap(Map& map);

  // Guarded by lock_.
  mutable std::mutex lock_;
  std::map<Key, Active> active_;
  std::map<Key, Suppressed> suppressed_;
  std::map<std::pair<std::string, std::string>, int64_t> epochs_;
  uint64_t next_sequence_ = 0;
};

}  // namespace tavrin
