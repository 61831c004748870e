// The paper account holder `TavrinCity` and its mark table `SimulatedMarket`.
//
// The holder owns the paper account (`CityState`), the mark table of the paper positions and
// of a dozen synthetic tickers, a pointer to the shared buy pause and the dashboard's event
// list (the newest 500 engine events). It trades nothing and runs no thread: the paper market
// changes the account, the event sink appends events, and the routes, the live publication,
// the engine and the storage maintenance read it.
//
// Thread-safety: `lock()` is re-entrant and guards every public data member below (`state`,
// every attribute of every paper position, `market`, `events`, `entry_pause`). Readers take
// it, copy what they need and release it. The paper market takes its own lock first, then
// this one. Locks that may be taken while this one is held: the market service's lock, the
// buy pause's lock, the storage lock. `snapshot`, `append_event` and `recent_events` take it
// themselves. `SimulatedMarket` has no lock of its own: the holder's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "trading_core/config.h"
#include "trading_core/models.h"

namespace tavrin {

class EntryPause;

// The mark table: symbol -> Coin, in insertion order. The synthetic tickers come first (built
// at construction, their bars never change), then one entry per mint a paper position has
// held, replaced whole at each new mark and never removed.
class SimulatedMarket {
 public:
  // The synthetic ticker names, in order; a larger count gives these twelve.
  static constexpr std::string_view TICKERS[] = {"BTC", "ETH", "SOL",  "XRP", "DOGE", "AVAX",
                                                  "LINK", "SUI", "PEPE", "ARB", "OP",   "APT"};

  // Builds min(coin_count, 12) tickers with `candle_count` seeded synthetic bars each; without
  // a seed the draws differ from run to run.
  explicit SimulatedMarket(int coin_count = 12, int candle_count = 40, std::optional<uint64_t> seed = std::nullopt);

  // Sets the prices of the tickers named in `prices` (names in any letter case, values read
  // leniently; unreadable, zero and negative values are skipped). A null or non-object map
  // counts as empty. `updated_at` (ms) is the feed's time stamp and changes nothing here.
  void set_reference_prices(const Json& prices, int64_t updated_at);

  // The coin under `symbol`, or nullptr.
  const Coin* find(std::string_view symbol) const;
  // The price under `symbol`, or absent.
  std::optional<double> price(std::string_view symbol) const;
  // Replaces the entry whole, or appends it at the end of the table.
  void put(Coin coin);

  const std::vector<Coin>& coins() const noexcept { return coins_; }

 private:
  std::vector<Coin> coins_;
};

class TavrinCity {
 public:
  static constexpr std::size_t MAX_EVENTS = 500;

  // The account starts with `config.starting_cash`; the mark table is
  // SimulatedMarket(config.coin_count, config.candle_count, seed). The assembly passes SIM_SEED
  // (default 42, `sim_seed`), a paper reset the current time in whole seconds.
  TavrinCity(const Config& config, std::optional<uint64_t> seed);
  TavrinCity(const TavrinCity&) = delete;
  TavrinCity& operator=(const TavrinCity&) = delete;

  std::recursive_mutex& lock() const noexcept { return lock_; }

  // ---- guarded by lock() ----
  CityState state;
  SimulatedMarket market;
  std::deque<Json> events;  // oldest first, at most MAX_EVENTS once the sink has trimmed
  EntryPause* entry_pause = nullptr;

  // Under the lock: re-marks `state.equity` (cash plus quantity times the mark of each
  // position's symbol; a position without a mark counts at its entry price) and returns the
  // city snapshot {tick, cash, equity, realized_pnl, daily_loss, positions (copies of the
  // whole attribute mappings), pipeline {}, coins [{symbol, price, change}]}.
  Json snapshot();

  // Re-marks `state.equity` from the mark table; the caller holds the lock.
  void remark_equity_locked();

  // Appends one event and trims the list to the newest MAX_EVENTS; takes the lock.
  void append_event(Json event);
  // Copies of the newest `count` events, oldest first; takes the lock.
  std::vector<Json> recent_events(std::size_t count) const;

  // Leaves the account, the marks and the events as they are; called on a holder that a
  // paper reset replaces.
  void stop();
  bool stopped() const;

 private:
  mutable std::recursive_mutex lock_;
  bool stopped_ = false;  // guarded by lock_
};

// SIM_SEED as a whole number; 42 when unset or unreadable.
uint64_t sim_seed(const EnvStore& env);

}  // namespace tavrin
