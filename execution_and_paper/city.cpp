/*
 * Builds a table of random-walk coins and keeps a paper account whose equity is valued against it.
 * Incoming prices reach the table through set_reference_prices or put, and snapshot values the
 * positions from it before copying account and coins into JSON. TavrinCity's snapshot, event and
 * stop methods take its lock themselves, while the table's methods and remark_equity_locked rely
 * on the caller holding it.
 */
#include "execution_and_paper/city.h"

#include <algorithm>
#include <cctype>
#include <random>

#include "platform/env_store.h"
#include "platform/json_text.h"
#include "trading_core/number.h"

namespace tavrin {

namespace {

}  // namespace

// The same seed and counts repeat the same table only while the order of draws stays: a start
// price per coin, then move, upper wick, lower wick and volume per bar. Adding or reordering a
// draw changes every value after it. Negative counts become 0, and without bars a coin keeps its
// start price.
SimulatedMarket::SimulatedMarket(int coin_count, int candle_count, std::optional<uint64_t> seed) {
  std::mt19937_64 rng(seed ? *seed : std::random_device{}());
  std::uniform_real_distribution<double> start_price(0.5, 500.0);
  std::normal_distribution<double> move(0.0003, 0.008);
  std::uniform_real_distribution<double> wick(0.0, 0.004);
  std::uniform_real_distribution<double> volume(700.0, 1300.0);

  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(std::max(coin_count, 0)), std::size(TICKERS));
  const int bars = std::max(candle_count, 0);
  coins_.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    double price = start_price(rng);
    std::vector<Candle> candles;
    candles.reserve(static_cast<std::size_t>(bars));
    for (int i = 0; i < bars; ++i) {
      Candle bar;
      bar.timestamp = i;  // an index, not a time
      bar.open = price;
      // The floor keeps the close above zero, because the next bar opens at this close and the
      // normal distribution has no lower bound.
      bar.close = std::max(bar.open * (1.0 + move(rng)), 0.000001);
      bar.high = std::max(bar.open, bar.close) * (1.0 + wick(rng));
      bar.low = std::min(bar.open, bar.close) * (1.0 - wick(rng));
      bar.volume = volume(rng);
      price = bar.close;
      candles.push_back(bar);
    }
    coins_.emplace_back(std::string(TICKERS[k]), price, std::move(candles));
  }
}

void SimulatedMarket::set_reference_prices(const Json& prices, int64_t /*updated_at*/) {
  if (!prices.is_object()) {
    return;
  }
  // Filtering and upper-casing happen once here, before the loop over the coins. Only `price` is
  // overwritten below; the candles stay as built.
  std::vector<std::pair<std::string, double>> kept;
  for (const auto& [name, value] : prices.items()) {
    const std::optional<double> read = maybe_number(value);
    if (read && *read > 0.0) {
      kept.emplace_back(upper_ascii(name), *read);
    }
  }
  for (Coin& coin : coins_) {
    const std::string key = upper_ascii(coin.symbol);
    for (const auto& [name, value] : kept) {
      if (name == key) {
        coin.price = value;  // a later duplicate name wins, as in a mapping
      }
    }
  }
}

// Matches letter case exactly, unlike set_reference_prices. The pointer refers into the vector, so
// a put that appends may invalidate it; use it under the same hold of the lock.
const Coin* SimulatedMarket::find(std::string_view symbol) const {
  for (const Coin& coin : coins_) {
    if (coin.symbol == symbol) {
      return &coin;
    }
  }
  return nullptr;
}

std::optional<double> SimulatedMarket::price(std::string_view symbol) const {
  const Coin* coin = find(symbol);
  if (coin == nullptr) {
    return std::nullopt;
  }
  return coin->price;
}

void SimulatedMarket::put(Coin coin) {
  for (Coin& existing : coins_) {
    if (existing.symbol == coin.symbol) {
      existing = std::move(coin);
      return;
    }
  }
  coins_.push_back(std::move(coin));
}

TavrinCity::TavrinCity(const Config& config, std::optional<uint64_t> seed)
    : market(config.coin_count, config.candle_count, seed) {
  state.cash = config.starting_cash;
  state.equity = config.starting_cash;
}

// With cash 10 and 4 units entered at 2, a mark of 3 gives 10 + 12 = 22; without a mark the entry
// price gives 10 + 8 = 18.
void TavrinCity::remark_equity_locked() {
  double equity = state.cash;
  for (const Position& position : state.positions) {
    const std::optional<double> mark = market.price(position.symbol);
    equity += position.quantity * mark.value_or(position.entry);
  }
  state.equity = equity;
}

Json TavrinCity::snapshot() {
  std::lock_guard guard(lock_);
  remark_equity_locked();
  Json positions = Json::array();
  for (const Position& position : state.positions) {
    positions.push_back(position);
  }
  Json coins = Json::array();
  for (const Coin& coin : market.coins()) {
    // The change compares the closes of the last two candles, not `price`: 2.0 then 2.5 gives 25
    // percent. Fewer than two candles, or a previous close of zero, give 0.
    double change = 0.0;
    const std::size_t n = coin.candles.size();
    if (n >= 2) {
      const double previous = coin.candles[n - 2].close;
      change = previous != 0.0 ? (coin.candles[n - 1].close - previous) / previous * 100.0 : 0.0;
    }
    coins.push_back(Json{{"symbol", coin.symbol}, {"price", coin.price}, {"change", change}});
  }
  return Json{{"tick", state.tick},
              {"cash", state.cash},
              {"equity", state.equity},
              {"realized_pnl", state.realized_pnl},
              {"daily_loss", state.daily_loss},
              {"positions", std::move(positions)},
              {"pipeline", Json::object()},
              {"coins", std::move(coins)}};
}

void TavrinCity::append_event(Json event) {
  std::lock_guard guard(lock_);
  events.push_back(std::move(event));
  while (events.size() > MAX_EVENTS) {
    events.pop_front();
  }
}

std::vector<Json> TavrinCity::recent_events(std::size_t count) const {
  std::lock_guard guard(lock_);
  // Capping at the list's size keeps the start iterator inside the deque: asking for 10 of 3
  // events returns all 3.
  const std::size_t take = std::min(count, events.size());
  return std::vector<Json>(events.end() - static_cast<std::ptrdiff_t>(take), events.end());
}

// Only raises the flag that stopped() reports; the other methods here keep working afterwards.
void TavrinCity::stop() {
  std::lock_guard guard(lock_);
  stopped_ = true;
}

bool TavrinCity::stopped() const {
  std::lock_guard guard(lock_);
  return stopped_;
}

uint64_t sim_seed(const EnvStore& env) {
  const std::optional<std::string> text = env.get("SIM_SEED");
  if (!text) {
    return 42;
  }
  const std::optional<long long> value = parse_integer(*text);
  // Zero is a valid seed. A negative number falls back to 42, since the cast to unsigned would
  // turn it into a huge value.
  if (!value || *value < 0) {
    return 42;
  }
  return static_cast<uint64_t>(*value);
}

}  // namespace tavrin
