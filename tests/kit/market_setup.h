// Building blocks for a market service under test or under measurement: distinct well-formed
// mints, the options that point the service at a test's own clock, environment, folder and
// DexScreener fake, and the wiring of fake sub-objects the test keeps a handle on.
// Header-only and free of the test framework, so the benchmarks can use it as well.
// Thread-safety: plain functions; what they build belongs to the caller.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "market_data/live_market.h"

namespace tavrin::kit {

// A well-formed base58 mint, 44 characters: `prefix`, then '1's, then `index` in base58.
// Distinct indexes give distinct mints (a base58 numeral never starts with '1').
inline std::string numbered_mint(std::string_view prefix, int index) {
  static constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::string tail;
  int rest = index;
  do {
    tail.insert(tail.begin(), alphabet[static_cast<std::size_t>(rest % 58)]);
    rest /= 58;
  } while (rest > 0);
  std::string mint(prefix);
  mint.append(44 - mint.size() - tail.size(), '1');
  return mint + tail;
}

// Options for a market on `clock` and `env` keeping its price store in `data_dir`, asking
// DexScreener at `dexscreener_url` through `http`.
inline LiveMarketOptions market_options(const Clock& clock, EnvStore& env, const std::filesystem::path& data_dir,
                                        std::string dexscreener_url, HttpClient& http) {
  LiveMarketOptions options(clock, env, http, data_dir);
  options.dexscreener_url = std::move(dexscreener_url);
  return options;
}

// The market built from `options`, reading its settings from `settings` (which must outlive it).
inline std::unique_ptr<LiveMarket> open_market(LiveMarketOptions options, SharedSettings& settings) {
  auto market = std::make_unique<LiveMarket>(std::move(options));
  market->set_settings_getter([&settings]() -> SharedSettings& { return settings; });
  return market;
}

// Hands `fake` to the market's sub-object `slot` and returns it for the test to inspect; the
// market owns it from then on.
template <class Fake, class Slot>
Fake* install(std::unique_ptr<Slot>& slot, std::unique_ptr<Fake> fake = std::make_unique<Fake>()) {
  Fake* handle = fake.get();
  slot = std::move(fake);
  return handle;
}

}  // namespace tavrin::kit
