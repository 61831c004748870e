// What the agent team reads from the engine and the paper account, as small interfaces that
// those later subsystems implement: the market view the analysis bots run on, the open position
// rows of an account, and the entry pricing of a paper fill.
//
// Market view. An ordered set of coins keyed by their symbol (a mint in live use, a ticker in the
// simulated market), plus `recent_candles`. Besides the `Coin` fields, the bots read these
// attached members (`Coin::extras`); an absent or unreadable member counts as absent. A live
// coin's strategy evidence is its typed `Coin::timeframes`.
//   dex                  text: the venue; a launchpad coin when it contains "pump" (any case)
//   ema_tf_signal        array [label, signal, ema9, ema21]: the first timeframe whose 9/21 EMA
//                        signal is "buy"
//   strat_tf_signal      array [label, signal, combo, trigger]: the first timeframe whose TheStrat
//                        signal is "buy"
//   pump_momentum_ratio, pump_buys_1m, pump_sells_1m, pump_buy_sol_1m, pump_sell_sol_1m: numbers
//   volatility_mode      flag
//   market_evidence      object {"buys", "sells", "quote_timestamp", "regime"}
//
// Thread-safety: a market view is built per call by its owner and handed to one review thread;
// it is read only and needs no lock. `ListedMarketView` is a plain value (copying it copies
// its coins; its pointers from `find` belong to that copy).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/json.h"
#include "trading_core/models.h"

namespace tavrin {

class MarketView {
 public:
  virtual ~MarketView() = default;

  // Every coin of the view, in the view's order; each coin's key is its `symbol`.
  virtual const std::vector<Coin>& coins() const = 0;

  // The coin of `symbol`, or nullptr.
  virtual const Coin* find(std::string_view symbol) const {
    for (const Coin& coin : coins()) {
      if (coin.symbol == symbol) {
        return &coin;
      }
    }
    return nullptr;
  }

  // The coin of `symbol`; a missing symbol raises a TavrinError of kind Key.
  const Coin& coin(std::string_view symbol) const {
    const Coin* found = find(symbol);
    if (found == nullptr) {
      throw TavrinError(ErrorKind::Key, "Unknown market symbol: " + std::string(symbol));
    }
    return *found;
  }

  // The last `count` candles of a coin (fewer when it has fewer; none for an unknown symbol).
  virtual std::vector<Candle> recent_candles(std::string_view symbol, std::size_t count) const {
    const Coin* found = find(symbol);
    if (found == nullptr) {
      return {};
    }
    const std::vector<Candle>& candles = found->candles;
    std::size_t from = candles.size() > count ? candles.size() - count : 0;
    return std::vector<Candle>(candles.begin() + static_cast<std::ptrdiff_t>(from), candles.end());
  }
};

// A market view over a list of coins that it owns. A later coin with the symbol of an earlier one
// replaces it in place.
class ListedMarketView final : public MarketView {
 public:
  ListedMarketView() = default;
  explicit ListedMarketView(std::vector<Coin> coins) {
    for (Coin& coin : coins) {
      add(std::move(coin));
    }
  }

  void add(Coin coin) {
    auto found = index_.find(coin.symbol);
    if (found != index_.end()) {
      coins_[found->second] = std::move(coin);
      return;
    }
    index_.emplace(coin.symbol, coins_.size());
    coins_.push_back(std::move(coin));
  }

  const std::vector<Coin>& coins() const override { return coins_; }

  // The coin of `symbol` to complete in place, or nullptr. Only the view's owner calls it,
  // before the view is handed on.
  Coin* find_for_update(std::string_view symbol) {
    auto found = index_.find(std::string(symbol));
    return found == index_.end() ? nullptr : &coins_[found->second];
  }

  const Coin* find(std::string_view symbol) const override {
    auto found = index_.find(std::string(symbol));
    return found == index_.end() ? nullptr : &coins_[found->second];
  }

 private:
  std::vector<Coin> coins_;
  std::unordered_map<std::string, std::size_t> index_;
};

// One open position as a JSON object: a live position row (the OPEN journal row with the fill
// accounting fields merged in), or a paper `Position` in its saved form (`to_json`, declared
// fields then attached members).
using PositionRow = Json;

// The open positions of one account, as the engine (live) or the paper account holder keeps them.
class OpenPositionRows {
 public:
  virtual ~OpenPositionRows() = default;
  virtual std::vector<PositionRow> open_position_rows() const = 0;
};

// Paper positions in their row form.
inline std::vector<PositionRow> position_rows(const std::vector<Position>& positions) {
  std::vector<PositionRow> rows;
  rows.reserve(positions.size());
  for (const Position& position : positions) {
    rows.push_back(Json(position));
  }
  return rows;
}

// How the paper market priced an entry, handed to the entry team. USD unless said otherwise.
struct EntryPricing {
  double cost = 0.0;               // order amount plus the estimated entry fee
  double quantity = 0.0;           // tokens the fill estimate gives
  double fill_price = 0.0;         // per token
  double fee = 0.0;                // estimated entry fee
  std::optional<double> proceeds;  // estimated immediate sell of that quantity after its fee
  double stop_budget = 0.0;        // the stop as a fraction of the fill price

  // {"cost", "quantity", "fill_price", "fee", "proceeds" (null when absent), "stop_budget"}.
  Json to_json() const {
    return Json{{"cost", cost},
                {"quantity", quantity},
                {"fill_price", fill_price},
                {"fee", fee},
                {"proceeds", proceeds ? Json(*proceeds) : Json(nullptr)},
                {"stop_budget", stop_budget}};
  }
};

}  // namespace tavrin
